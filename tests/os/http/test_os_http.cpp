#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "http_test_util.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/http/os_http_internal.h"
#include "os/net/os_tls.h"
#include "os/system/os_files.h"

// The scripted server, started once for the program.
struct HttpServers {
  FILE* pipe = nullptr;
  int a = 0, b = 0, tls = 0;
  std::string cert;
  bool started = false;
};
static HttpServers g_servers;

static HttpServers& servers() {
  if (!g_servers.started) {
    g_servers.started = true;
    std::string line = http_test_start_server("http_server.py", &g_servers.pipe);
    char cert[512] = {0};
    if (sscanf(line.c_str(), "PORTS %d %d %d %511s", &g_servers.a, &g_servers.b, &g_servers.tls, cert) == 4) {
      g_servers.cert = cert;
      std::string pem = http_test_read_file(g_servers.cert);
      os_tls_client_trust_pem(pem.data(), (u32)pem.size());
    }
  }
  EXPECT_NE(g_servers.a, 0) << "scripted server did not start";
  return g_servers;
}

static std::string url(const std::string& path, int port = 0, bool tls = false) {
  if (!port) port = tls ? servers().tls : servers().a;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

struct Result {
  u32 state = 0;
  u32 error = 0;
  i32 status = -1;
  std::string body;
  std::string conn;  // X-Conn of the response
};

static Result finish(HttpRequest* r, bool release = true) {
  Result out;
  if (!r) return out;
  out.state = http_test_wait([&] { return os_http_poll(r); }, HTTP_STATE_RUNNING);
  out.error = os_http_error(r);
  out.status = os_http_status(r);
  char value[64];
  if (os_http_header(r, "x-conn", value, sizeof(value))) out.conn = value;
  if (out.state == HTTP_STATE_DONE && release && !r->d->download) {
    HttpTestArena a;
    ByteBuffer body{};
    EXPECT_TRUE(os_http_take_body(r, &body, &a.allocator));
    EXPECT_TRUE(body.ok);
    if (body.size) out.body.assign((const char*)body.data, body.size);
  } else if (release) {
    os_http_release(r);
  }
  return out;
}

static Result get(const std::string& u) { return finish(os_http_get(u.c_str())); }

static Result request(u32 method, const std::string& u, std::vector<HttpHeaderPair> headers = {},
                      const std::string& body = "", u32 idle_timeout = 0) {
  HttpRequestDesc d{};
  d.method = method;
  std::string copy = u;
  d.url = copy.c_str();
  d.headers = headers.data();
  d.header_count = (u32)headers.size();
  d.body = body.data();
  d.body_size = (u32)body.size();
  d.idle_timeout_s = idle_timeout;
  return finish(os_http_request(&d));
}

TEST(OsHttp, UrlParse) {
  struct Case {
    const char* url;
    bool ok, tls;
    const char* host;
    u16 port;
    const char* path;
  } cases[] = {
      {"http://example.test:8080", true, false, "example.test", 8080, "/"},
      {"https://example.test:443/a?b=c", true, true, "example.test", 443, "/a?b=c"},
      {"https://h/x", true, true, "h", 443, "/x"},
      {"ws://h:9/p", true, false, "h", 9, "/p"},
      {"wss://h", true, true, "h", 443, "/"},
      {"http://:80/x", false, false, "", 80, "/x"},
      {"ftp://h/x", false, false, "", 0, ""},
      {"http://h:8x/y", true, false, "h", 8, "x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    bool tls = false;
    u16 port = 0;
    char host[256], path[256];
    EXPECT_EQ(os_url_parse(c.url, &tls, host, sizeof(host), &port, path, sizeof(path)), c.ok);
    if (!c.ok && c.port == 0) continue;
    EXPECT_EQ(tls, c.tls);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(path, c.path);
  }
  // Location values against https://h:8443/a/b?q.
  struct Loc {
    const char* location;
    bool ok;
    const char* expect;  // tls host port path
  } locs[] = {
      {"/x#frag", true, "1 h 8443 /x"},
      {"c", true, "1 h 8443 /a/c"},
      {"//other:9/p", true, "1 other 9 /p"},
      {"http://o/p", true, "0 o 80 /p"},
      {"mailto:x", false, ""},
      {"#only", false, ""},
  };
  for (const Loc& l : locs) {
    SCOPED_TRACE(l.location);
    bool tls = false;
    u16 port = 0;
    char host[256], path[256];
    bool ok = http_resolve_location(l.location, (u32)strlen(l.location), true, "h", 8443, "/a/b?q", &tls, host,
                                    sizeof(host), &port, path, sizeof(path));
    EXPECT_EQ(ok, l.ok);
    if (ok) {
      EXPECT_EQ(std::to_string(tls) + " " + host + " " + std::to_string(port) + " " + path, l.expect);
    }
  }
}

TEST(OsHttp, RequestFormatAndRefusals) {
  std::vector<HttpHeaderPair> h = {{"X-One", "1"}, {"X-Two", "two"}};
  Result r = request(HTTP_POST, url("/echo"), h, "payload");
  ASSERT_EQ(r.status, 200);
  std::string host = "Host: 127.0.0.1:" + std::to_string(servers().a) + "\r\n";
  std::string expect = "POST\nPOST /echo HTTP/1.1\r\n" + host +
                       "X-One: 1\r\nX-Two: two\r\nContent-Length: 7\r\nUser-Agent: qx-engine/1.0\r\nAccept: */*\r\n"
                       "Connection: keep-alive\n\npayload";
  EXPECT_EQ(r.body, expect);
  // A POST with an empty body sends no Content-Length.
  r = request(HTTP_POST, url("/echo"));
  EXPECT_EQ(r.body.find("Content-Length"), std::string::npos);
  // Header names and values with CR or LF, and URLs with spaces or control bytes, are refused.
  HttpRequestDesc d{};
  std::string u = url("/echo");
  d.url = u.c_str();
  HttpHeaderPair bad[] = {{"X-Evil", "a\r\nInjected: 1"}};
  d.headers = bad;
  d.header_count = 1;
  EXPECT_EQ(os_http_request(&d), nullptr);
  HttpHeaderPair bad_name[] = {{"X\nY", "a"}};
  d.headers = bad_name;
  EXPECT_EQ(os_http_request(&d), nullptr);
  EXPECT_EQ(os_http_get((url("/echo") + " HTTP/1.1\r\nX: y").c_str()), nullptr);
  EXPECT_EQ(os_http_get(""), nullptr);
  EXPECT_EQ(os_http_get("gopher://x/"), nullptr);
  EXPECT_EQ(os_http_poll(nullptr), HTTP_STATE_FAILED);
  EXPECT_EQ(os_http_error(nullptr), HTTP_ERROR_NOT_CONNECTED);
}

TEST(OsHttp, Framing) {
  for (int n : {0, 1, 100000}) {
    Result r = get(url("/len/" + std::to_string(n)));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == http_test_body(n)) << n << " got " << r.body.size();
  }
  Result r = get(url("/close/5000"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, http_test_body(5000));
  // A chunked body sent one byte at a time, and one sent whole.
  r = get(url("/chunked/60?slow=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, http_test_body(60));
  std::string slow_conn = r.conn;
  // The trailer and the final empty line were read: the parked connection serves the next one.
  r = get(url("/chunked/300000"));
  EXPECT_EQ(r.conn, slow_conn);
  {
    std::string want = http_test_body(300000);
    size_t at = 0;
    while (at < r.body.size() && at < want.size() && r.body[at] == want[at]) at++;
    EXPECT_TRUE(r.body == want) << r.body.size() << " first difference at " << at;
  }
  // HEAD, 204 and 304 end at their head even with a Content-Length, and the connection is reused.
  r = request(HTTP_HEAD, url("/head/1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  std::string conn = r.conn;
  for (int status : {204, 304}) {
    r = get(url("/status/" + std::to_string(status)));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.conn, conn);
  }
  r = get(url("/len/3"));
  EXPECT_EQ(r.body, http_test_body(3));
  EXPECT_EQ(r.conn, conn);
  // A close-delimited response's connection is not pooled.
  u32 before = http_pool_count();
  HttpRequest* q = os_http_get(url("/close/10", servers().b).c_str());
  Result c = finish(q, false);
  EXPECT_EQ(c.state, HTTP_STATE_DONE);
  os_http_release(q);
  EXPECT_EQ(http_pool_count(), before);
}

TEST(OsHttp, Redirects) {
  Result r = get(url("/redirect/5"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  r = get(url("/redirect/6"));
  EXPECT_EQ(r.state, HTTP_STATE_FAILED);
  EXPECT_EQ(r.error, HTTP_ERROR_REDIRECT);
  // Method rules.
  r = request(HTTP_POST, url("/r302"), {}, "data");
  EXPECT_EQ(r.body.substr(0, 4), "GET\n");
  EXPECT_EQ(r.body.find("data"), std::string::npos);
  r = request(HTTP_POST, url("/r307"), {}, "data");
  EXPECT_EQ(r.body.substr(0, 5), "POST\n");
  EXPECT_NE(r.body.find("\n\ndata"), std::string::npos);
  r = request(HTTP_HEAD, url("/r303"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, 4), "GET\n");
  r = get(url("/relative"));
  EXPECT_EQ(r.body.substr(0, 14), "GET\nGET /echo ");
  // Credentials go to the same origin only.
  std::vector<HttpHeaderPair> creds = {{"AUTHORIZATION", "Bearer x"}, {"cookie", "c=1"}, {"X-Keep", "k"}};
  r = request(HTTP_GET, url("/cross?port=" + std::to_string(servers().b)), creds);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("Bearer"), std::string::npos);
  EXPECT_EQ(r.body.find("c=1"), std::string::npos);
  EXPECT_NE(r.body.find("X-Keep: k"), std::string::npos);
  EXPECT_NE(r.body.find("Host: 127.0.0.1:" + std::to_string(servers().b)), std::string::npos);
  r = request(HTTP_GET, url("/same"), creds);
  EXPECT_NE(r.body.find("AUTHORIZATION: Bearer x"), std::string::npos);
  EXPECT_NE(r.body.find("cookie: c=1"), std::string::npos);
}

TEST(OsHttp, KeepAliveAndDeadPooledConnection) {
  http_pool_clear();
  int port = servers().b;
  Result first = get(url("/len/10", port));
  Result second = get(url("/len/20", port));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.conn, second.conn);  // one TCP connection for both
  EXPECT_EQ(http_pool_count(), 1u);
  // A request turns done only after the worker let go of the connection, so every request in a
  // row takes the parked connection back, however the threads are scheduled.
  for (int i = 0; i < 40; i++) {
    Result again = get(url("/len/" + std::to_string(i), port));
    ASSERT_EQ(again.conn, first.conn) << "request " << i;
  }
  // The server closes the connection after answering: the next GET is retried once on a fresh one.
  Result closing = get(url("/closeafter/5", port));
  EXPECT_EQ(closing.conn, first.conn);
  usleep(50000);
  Result retried = get(url("/len/30", port));
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, http_test_body(30));
  EXPECT_NE(retried.conn, first.conn);
  // A POST never rides on a parked connection, so a dead one cannot make it fail or repeat.
  get(url("/closeafter/5", port));
  usleep(50000);
  std::string count_before = get(url("/count?path=/echo", port)).body;
  Result post = request(HTTP_POST, url("/echo", port), {}, "once");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(std::stoi(get(url("/count?path=/echo", port)).body), std::stoi(count_before) + 1);
  http_pool_clear();
  EXPECT_EQ(http_pool_count(), 0u);
}

// Responses that break their framing fail; nothing short or malformed is handed over as done.
TEST(OsHttp, BrokenBodiesFail) {
  struct Case {
    const char* path;
    const char* what;
  } cases[] = {
      {"/truncated", "the server closes after 40 of 100 declared bytes"},
      {"/badchunk", "chunk data followed by X LF instead of CR LF"},
  };
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      Result r = get(url(c.path, 0, tls));
      EXPECT_EQ(r.state, HTTP_STATE_FAILED) << c.what << (tls ? " (TLS)" : "");
      EXPECT_EQ(r.error, HTTP_ERROR_CONNECTION) << c.what << (tls ? " (TLS)" : "");
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
}

// 1xx responses before the final one are read and dropped; the final response is this request's,
// and the next request on the same connection gets its own.
TEST(OsHttp, InterimResponsesAreSkipped) {
  http_pool_clear();
  int port = servers().b;
  for (const char* query : {"", "?split=1"}) {
    SCOPED_TRACE(query);
    Result r = get(url(std::string("/interim") + query, port));
    EXPECT_EQ(r.state, HTTP_STATE_DONE);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "final");
    Result next = get(url("/len/7", port));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, http_test_body(7));
    EXPECT_EQ(next.conn, r.conn);
  }
  http_pool_clear();
}

// A server that answers before reading the request body: the response is handed over at once, the
// unsent rest of the request is dropped with its connection.
TEST(OsHttp, EarlyResponseToAnUnreadUpload) {
  std::string upload(16u << 20, 'u');
  Result r = request(HTTP_POST, url("/early"), {}, upload);
  EXPECT_EQ(r.state, HTTP_STATE_DONE) << "error " << r.error;
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "big!");
}

// A response head line over 64 KiB or a head over 256 KiB fails the request, and its connection
// is closed rather than parked.
TEST(OsHttp, OversizedResponseHeadsAreRefused) {
  int port = servers().b;
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/longline/" + std::to_string(HTTP_MAX_HEAD_LINE - 8), true},  // "X-Long: " + value = 64 KiB
      {"/longline/" + std::to_string(HTTP_MAX_HEAD_LINE - 7), false},
      {"/longhead", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http_pool_clear();
    Result r = get(url(c.path, port));
    if (c.ok) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
      http_pool_clear();
    } else {
      EXPECT_EQ(r.state, HTTP_STATE_FAILED);
      EXPECT_EQ(r.error, HTTP_ERROR_TOO_LARGE);
      EXPECT_EQ(http_pool_count(), 0u);
    }
    // The server saw the connection closed.
    std::string key = "/count?path=closed:" + c.path;
    u32 seen = http_test_wait([&] { return (u32)std::stoi(get(url(key, servers().a)).body); }, 0);
    EXPECT_GE(seen, 1u);
  }
}

TEST(OsHttp, TimeoutsAndCancel) {
  // The server stalls for 3 s, then closes: the error says the 1 s timeout ended it, not the server.
  Result r = request(HTTP_GET, url("/stall"), {}, "", 1);
  EXPECT_EQ(r.state, HTTP_STATE_FAILED);
  EXPECT_EQ(r.error, HTTP_ERROR_TIMED_OUT);
  r = request(HTTP_GET, url("/hang"), {}, "", 1);
  EXPECT_EQ(r.error, HTTP_ERROR_TIMED_OUT);
  HttpRequest* q = os_http_get(url("/hang").c_str());
  ASSERT_NE(q, nullptr);
  usleep(20000);
  os_http_cancel(q);
  EXPECT_EQ(os_http_poll(q), HTTP_STATE_FAILED);
  EXPECT_EQ(os_http_error(q), HTTP_ERROR_CANCELLED);
  os_http_release(q);
  // Nothing listens here: no address could be connected.
  Result refused = get("http://127.0.0.1:1/x");
  EXPECT_EQ(refused.error, HTTP_ERROR_NOT_CONNECTED);
}

TEST(OsHttp, Downloads) {
  char folder[] = "/tmp/qx_http_dlXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/file.bin";
  HttpRequestDesc d{};
  std::string u = url("/download/300000");
  d.url = u.c_str();
  HttpRequest* r = os_http_start(&d, path.c_str());
  Result res = finish(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(http_test_read_file(path), http_test_body(300000));
  bool exists = true;
  http_test_read_file(path + ".part", &exists);
  EXPECT_FALSE(exists);
  // Chunked into a file.
  std::string chunked = std::string(folder) + "/chunked.bin";
  u = url("/chunked/200000");
  d.url = u.c_str();
  EXPECT_EQ(finish(os_http_start(&d, chunked.c_str())).status, 200);
  EXPECT_EQ(http_test_read_file(chunked), http_test_body(200000));
  // A 404 creates no file.
  std::string missing = std::string(folder) + "/missing.bin";
  u = url("/notfound");
  d.url = u.c_str();
  EXPECT_EQ(finish(os_http_start(&d, missing.c_str())).status, 404);
  http_test_read_file(missing, &exists);
  EXPECT_FALSE(exists);
  http_test_read_file(missing + ".part", &exists);
  EXPECT_FALSE(exists);
  // A failed download never replaces the target and leaves no part file.
  std::string kept = std::string(folder) + "/kept.bin";
  FILE* f = fopen(kept.c_str(), "wb");
  fputs("old", f);
  fclose(f);
  u = url("/stall");
  d.url = u.c_str();
  d.idle_timeout_s = 1;
  Result failed = finish(os_http_start(&d, kept.c_str()));
  EXPECT_EQ(failed.error, HTTP_ERROR_TIMED_OUT);
  EXPECT_EQ(http_test_read_file(kept), "old");
  http_test_read_file(kept + ".part", &exists);
  EXPECT_FALSE(exists);
  // A download is not taken as a body.
  u = url("/download/10");
  d.url = u.c_str();
  HttpRequest* q = os_http_start(&d, path.c_str());
  http_test_wait([&] { return os_http_poll(q); }, HTTP_STATE_RUNNING);
  HttpTestArena a;
  ByteBuffer b{};
  EXPECT_FALSE(os_http_take_body(q, &b, &a.allocator));
  os_http_release(q);
  std::string cmd = std::string("rm -rf ") + folder;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(OsHttp, Tls) {
  Result r = get(url("/len/70000", 0, true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, http_test_body(70000));
  r = get(url("/chunked/30000", 0, true));
  EXPECT_EQ(r.body, http_test_body(30000));
  // Reuse over TLS.
  Result again = get(url("/len/5", 0, true));
  EXPECT_EQ(again.conn, r.conn);
  // From https to http is refused.
  r = get(url("/cross?port=" + std::to_string(servers().a), 0, true));
  EXPECT_EQ(r.state, HTTP_STATE_FAILED);
  EXPECT_EQ(r.error, HTTP_ERROR_REDIRECT);
  // A name the certificate does not carry fails the handshake.
  r = get("https://localhost:" + std::to_string(servers().tls) + "/len/1");
  EXPECT_EQ(r.state, HTTP_STATE_FAILED);
  EXPECT_TRUE(r.error == HTTP_ERROR_TLS || r.error == HTTP_ERROR_NOT_CONNECTED) << r.error;
  http_pool_clear();
}

// The stream's layers (TCP, TLS) mark it failed before the request's worker names the error or
// starts its retry: in between, a poll still sees the request running, never failed without its
// error (that window, held open here on a request the server never answers, once gave a refused TLS handshake error 0).
TEST(OsHttp, AStreamMarkedFailedIsFailedOnlyOnceTheRequestNamesItsError) {
  HttpRequest* q = os_http_get(url("/hang").c_str());
  ASSERT_NE(q, nullptr);
  http_test_wait([&] { return __atomic_load_n(&q->connected, __ATOMIC_ACQUIRE) ? 1u : 0u; }, 0u);
  __atomic_store_n(&q->stream.failed, 1u, __ATOMIC_RELEASE);
  EXPECT_EQ(os_http_poll(q), HTTP_STATE_RUNNING);
  EXPECT_EQ(os_http_error(q), 0u);
  __atomic_store_n(&q->error, HTTP_ERROR_TLS, __ATOMIC_RELEASE);
  EXPECT_EQ(os_http_poll(q), HTTP_STATE_FAILED);
  EXPECT_EQ(os_http_error(q), HTTP_ERROR_TLS);
  os_http_release(q);
}

// curl fetching the same URLs gets the same status and body hash.
TEST(OsHttp, SameAsCurl) {
  std::vector<std::string> urls = {url("/len/12345"), url("/chunked/77777"), url("/close/4321"), url("/notfound"),
                                   url("/redirect/3"), url("/status/204"), url("/len/40000", 0, true)};
  char tmp[] = "/tmp/qx_http_curlXXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  std::string out = std::string(tmp) + "/body";
  for (const std::string& u : urls) {
    SCOPED_TRACE(u);
    std::string cmd = "curl -s -L --cacert '" + servers().cert + "' -o '" + out + "' -w '%{http_code}' '" + u + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char code[16] = {0};
    ASSERT_NE(fgets(code, sizeof(code), p), nullptr);
    pclose(p);
    std::string theirs = http_test_read_file(out);
    unlink(out.c_str());
    Result ours = get(u);
    EXPECT_EQ(ours.status, atoi(code));
    u8 a[32], b[32];
    sha256(ours.body.data(), ours.body.size(), a);
    sha256(theirs.data(), theirs.size(), b);
    EXPECT_EQ(0, memcmp(a, b, 32));
  }
  rmdir(tmp);
  http_pool_clear();
}
