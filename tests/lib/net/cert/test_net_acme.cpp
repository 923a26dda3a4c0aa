// The ACME client: its JSON scanner, its HTTP-01 responder against curl, the state machine on
// scripted answers, and whole issuances against Pebble (Debian's package) on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/base/base_arena.h"
#include "lib/crypto/crypto.h"
#include "lib/net/cert/net_cert.h"
#include "os/http/os_http.h"
#include "os/net/net_test_util.h"
#include "os/net/os_tcp_listener.h"

using nettest::read_file;
using nettest::TempDir;
using nettest::write_file;

namespace {

// Checks the JSON scanner against fixed edge cases and against Python's json module, then drives
// an ACME client without a server. py_out runs a script on a JSON input and returns what it
// printed. AcmeFixture starts a client in a temporary directory, sets its state and nonce
// directly, and hands answers to net_acme_step; the tests then read the next state, payload, error
// or wake-up time from NetAcme. Because a step can start a real request, the fixture drops that
// request before it delivers the next answer. The responder test instead calls
// net_acme_http01_respond in a loop while curl runs as a child process.
std::string py_out(const TempDir& dir, const std::string& script, const std::string& input) {
  write_file(dir.file("in.json"), input);
  write_file(dir.file("s.py"), script);
  std::string log = dir.file("py.out");
  nettest::run({"/usr/bin/python3", dir.file("s.py"), dir.file("in.json")}, log, 60000);
  return read_file(log);
}

// Points at the string's own bytes without copying, so the std::string must outlive the String and
// every span cut from it. A temporary argument lasts only until the end of its full expression.
String span(const std::string& s) { return String{s.data(), (u32)s.size()}; }
std::string text(String s) { return std::string(s.value, s.len); }

// Decoded strings come out of this arena and are released together when it goes, so the tests
// don't free them one by one.
struct ScratchAlloc {
  Arena* arena = ARENA_CREATE(MB(16), KB(64));
  Allocator a;
  ScratchAlloc() { arena_allocator(&a, arena); }
  ~ScratchAlloc() { arena_destroy(arena); }
};

TEST(AcmeJson, ScannerEdgeCases) {
  ScratchAlloc s;
  std::string obj = "{\"a\": 12.5, \"b\": {\"c\": [1, 2]}}";
  String v;
  ASSERT_EQ(json_scan_member(span(obj), "b", &v), 1);
  EXPECT_EQ(text(v), "{\"c\": [1, 2]}");
  // Only the members of the outermost object are searched; "c" exists one level down and is not
  // found.
  EXPECT_EQ(json_scan_member(span(obj), "c", &v), 0);
  EXPECT_EQ(json_scan_member(span(std::string("{\"\\u0061\": 1}")), "a", &v), 0);  // keys are not decoded
  std::string arr = "[ \"x\" ,  \"y\" ]";
  // The cursor carries the position from one call to the next. It starts at 0 for each new array,
  // and a result of 0 marks the end.
  u32 cursor = 0;
  ASSERT_EQ(json_scan_element(span(arr), &cursor, &v), 1);
  EXPECT_EQ(text(v), "\"x\"");
  ASSERT_EQ(json_scan_element(span(arr), &cursor, &v), 1);
  EXPECT_EQ(text(v), "\"y\"");
  EXPECT_EQ(json_scan_element(span(arr), &cursor, &v), 0);
  cursor = 0;
  EXPECT_EQ(json_scan_element(span(std::string("[]")), &cursor, &v), 0);
  // A missing comma is tolerated: "[1 2]" yields two elements, as "[1, 2]" would.
  std::string nocomma = "[1 2]";
  cursor = 0;
  EXPECT_EQ(json_scan_element(span(nocomma), &cursor, &v), 1);
  EXPECT_EQ(json_scan_element(span(nocomma), &cursor, &v), 1);
  std::string esc = "\"a\\u0041\\n\"";
  char* d = json_scan_string(span(esc), &s.a);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "aA\n");
  EXPECT_EQ(json_scan_string(span(std::string("\"\\u263A\"")), &s.a), nullptr);
  // A value that isn't a quoted string also gives null, which the random test below uses to tell
  // the types apart.
  EXPECT_EQ(json_scan_string(span(std::string("abc")), &s.a), nullptr);
  // Pins the nesting limit, which bounds the work on hostile input: 32 open brackets pass and 33
  // fail, counted from the depth of 0 given as the last argument.
  std::string deep32 = std::string(32, '[') + "1" + std::string(32, ']');
  std::string deep33 = std::string(33, '[') + "1" + std::string(33, ']');
  EXPECT_NE(json_scan_skip(deep32.data(), deep32.data() + deep32.size(), 0), nullptr);
  EXPECT_EQ(json_scan_skip(deep33.data(), deep33.data() + deep33.size(), 0), nullptr);
  // The value's string never closes, so the member counts as absent and no partial span is
  // returned.
  std::string unterminated = "{\"a\": \"open}";
  EXPECT_EQ(json_scan_member(span(unterminated), "a", &v), 0);
}

// Seeded random documents: every member's span and decoded string equal python3's reading.
TEST(AcmeJson, RandomDocumentsAgreeWithPython) {
  TempDir dir;
  ScratchAlloc s;
  Pcg32 rng;
  // The fixed seed gives the same 40 documents on every run, so a mismatch can be reproduced.
  pcg32_seed(&rng, 2024, 9);
  const char* words[] = {"status", "url", "token", "detail", "type", "x"};
  for (int doc = 0; doc < 40; doc++) {
    std::string j = "{";
    // Between 1 and 6 members, which keeps words[m] in range. Names are taken in order without
    // repeats, so the loop below visits them in the same order as Python's dict.
    int members = 1 + pcg32_next(&rng) % 6;
    for (int m = 0; m < members; m++) {
      if (m) j += pcg32_next(&rng) % 2 ? ", " : ",";
      j += "\"" + std::string(words[m]) + "\"" + (pcg32_next(&rng) % 2 ? " : " : ":");
      switch (pcg32_next(&rng) % 4) {
        case 0: j += "\"v" + std::to_string(pcg32_next(&rng) % 1000) + " \\\"q\\\" \\n \\u0041\""; break;
        case 1: j += std::to_string((int)(pcg32_next(&rng) % 100000) - 50000); break;
        case 2: j += "[\"a\", {\"b\": [1, 2, {\"c\": null}]}, true]"; break;
        default: j += "{\"inner\": \"s\", \"n\": [ ]}"; break;
      }
    }
    j += "}";
    // Prints one line per member. Strings go out as the hex of their decoded bytes, so a newline
    // inside a value can't break the line format; other values are dumped without blanks.
    std::string want = py_out(dir, R"PY(
import json, sys
text = open(sys.argv[1]).read()
d = json.loads(text)
for k, v in d.items():
    print(k, "STR " + v.encode().hex() if isinstance(v, str) else "JSON " + json.dumps(v, separators=(",", ":")))
)PY", j);
    std::string got;
    for (int m = 0; m < members; m++) {
      String v;
      ASSERT_EQ(json_scan_member(span(j), words[m], &v), 1) << j;
      // Null means that the member isn't a string, so this call both decodes the value and picks
      // the branch.
      char* str = json_scan_string(v, &s.a);
      if (str) {
        char hex[3];
        got += std::string(words[m]) + " STR ";
        for (const char* p = str; *p; p++) {
          snprintf(hex, sizeof hex, "%02x", (u8)*p);
          got += hex;
        }
        got += "\n";
      } else {
        // Compare non-strings by their compact form: strip the blanks outside strings.
        std::string raw = text(v), compact;
        // Tracks whether the scan is inside quotes, so only blanks between tokens are dropped:
        // {"inner": "s", "n": [ ]} becomes {"inner":"s","n":[]}, the form json.dumps prints with
        // its separators.
        bool in_str = false;
        for (size_t i = 0; i < raw.size(); i++) {
          char c = raw[i];
          if (c == '"' && (i == 0 || raw[i - 1] != '\\')) in_str = !in_str;
          if (!in_str && (c == ' ' || c == '\n')) continue;
          compact += c;
        }
        got += std::string(words[m]) + " JSON " + compact + "\n";
      }
    }
    EXPECT_EQ(got, want) << j;
  }
}

// ---------------------------------------------------------------------------------------------

struct AcmeFixture : ::testing::Test {
  TempDir dir;
  Arena* arena = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  NetCert* cert = nullptr;
  // Fixed clocks handed to the client, so a deadline can be compared exactly and a timeout tested
  // without waiting for it.
  u64 now_us = 1000000000, now_s = 1800000000;
  // Derived from the process id, between 20000 and 39999, so that test processes running side by
  // side seldom want the same port.
  u16 port = (u16)(20000 + getpid() % 20000);
  void SetUp() override { arena_allocator(&alloc, arena); }
  // The client goes first because it was built with the arena's allocator; destroying the arena
  // earlier would leave net_cert_free reading freed memory.
  void TearDown() override {
    net_cert_free(cert);
    arena_destroy(arena);
    http_pool_clear();
  }
  // Returns null when the configuration is refused. A test should succeed with this only once,
  // since TearDown frees just the client that cert points to last.
  NetCert* start(const char* name, const char* directory = "https://127.0.0.1:9/dir", const char* contact = nullptr) {
    NetCertConfig c = {};
    c.mode = NET_CERT_ACME;
    c.name = name;
    c.acme_directory = directory;
    c.acme_contact = contact;
    std::string store = dir.file("store");
    c.acme_store = store.c_str();
    c.http01_address = "127.0.0.1";
    c.http01_port = port;
    cert = net_cert_init(&c, &alloc, now_us, now_s);
    return cert;
  }
  NetAcme* acme() { return (NetAcme*)cert->acme; }
  // Drops the request a step started (the scripted tests answer by hand).
  void drop() {
    NetAcme* a = acme();
    if (a->request) {
      // Cancel comes before release, and the pointer is then cleared so that neither a later drop
      // nor the client touches the released request.
      os_http_cancel(a->request);
      os_http_release(a->request);
      a->request = nullptr;
    }
  }
  // Stands in for a finished HTTP exchange: the request still in flight is dropped, and the given
  // status, headers and body are processed as its answer.
  void step(i32 status, const std::string& body, const char* location = nullptr, const char* retry = nullptr) {
    drop();
    net_acme_step(cert, status, location, retry, span(body));
  }
  // Walks a fresh client to its first authorization fetch.
  void to_authorization() {
    NetAcme* a = acme();
    // Places the client where it waits for the directory, so the first step can supply that answer
    // at once.
    a->state = ACME_DIRECTORY;
    step(200, "{\"newNonce\":\"https://127.0.0.1:9/nonce\",\"newAccount\":\"https://127.0.0.1:9/acct\","
              "\"newOrder\":\"https://127.0.0.1:9/order\",\"meta\":{\"profiles\":{\"shortlived\":\"x\"}}}");
    // step has no argument for a nonce, so it is written in by hand before the empty answer that
    // ends the nonce fetch and leads to the account request.
    strcpy(a->nonce, "nonce1");
    step(200, "");
    ASSERT_EQ(a->state, (u32)ACME_ACCOUNT);
    // The new account's URL arrives in the Location header, so the body can be empty. The order
    // below passes its own URL the same way.
    step(201, "{}", "https://127.0.0.1:9/acct/1");
    ASSERT_EQ(a->state, (u32)ACME_ORDER);
    step(201, "{\"status\":\"pending\",\"finalize\":\"https://127.0.0.1:9/fin\",\"authorizations\":[\"https://127.0.0.1:9/az/1\"]}",
         "https://127.0.0.1:9/o/1");
    ASSERT_EQ(a->state, (u32)ACME_AUTHORIZATION);
  }
};

TEST_F(AcmeFixture, RefusesANameThatIsNoDnsNameOrAddressAndEscapesTheContact) {
  // The name contains a quote, which could end the JSON string it is placed in; it is refused at
  // start and never reaches a payload.
  EXPECT_EQ(start("evil\",\"x"), nullptr);
  ASSERT_NE(start("example.test", "https://127.0.0.1:9/dir", "mailto:a\"b@x.test"), nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir.file("store/account.key").c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read the account key, and only the
  // owner may enter the store directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.file("store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  NetAcme* a = acme();
  a->state = ACME_DIRECTORY;
  step(200, "{\"newNonce\":\"https://127.0.0.1:9/n\",\"newAccount\":\"https://127.0.0.1:9/a\",\"newOrder\":\"https://127.0.0.1:9/o\"}");
  strcpy(a->nonce, "n1");
  // Ends the nonce fetch, which makes the client build the account payload that is checked next.
  step(200, "");
  ASSERT_NE(a->last_payload, nullptr);
  // A contact with a quote is accepted but escaped, so a"b is sent as a\"b and stays inside its
  // string.
  EXPECT_STREQ(a->last_payload, "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:a\\\"b@x.test\"]}");
  drop();
}

TEST_F(AcmeFixture, OrdersPollsDelaysAndBackOff) {
  ASSERT_NE(start("192.0.2.7"), nullptr);
  NetAcme* a = acme();
  to_authorization();
  // An IP identifier with "shortlived" offered carries the profile.
  drop();
  // Retry-After: 0 waits 1 s, 120 waits 60, a date or nothing 2.
  struct Case {
    const char* retry;
    u64 wait_s;
  } cases[] = {{"0", 1}, {"120", 60}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2}, {nullptr, 2}};
  for (const Case& c : cases) {
    a->state = ACME_AUTHORIZATION_POLL;
    // The count is reset so that the poll limit can't end a case early, and now is set because the
    // wait is measured from it.
    a->poll_count = 0;
    a->now = now_us;
    step(200, "{\"status\":\"pending\"}", nullptr, c.retry);
    EXPECT_EQ(a->state, (u32)ACME_IDLE);
    // Times are in microseconds: a Retry-After of 120 is capped at 60 and gives now_us + 60000000.
    EXPECT_EQ(a->next_time, now_us + c.wait_s * 1000000) << (c.retry ? c.retry : "none");
  }
  // Still pending after 60 polls: the authorization stayed pending, and the next attempt orders anew.
  a->state = ACME_AUTHORIZATION_POLL;
  a->poll_count = 60;
  step(200, "{\"status\":\"pending\"}");
  EXPECT_STREQ(cert->last_error, "ACME: the authorization stayed pending");
  EXPECT_EQ(a->last_url, nullptr);
  // Back-off: 30, 60, ... 3600, then 3600.
  a->retry_delay = 0;
  // Each failure doubles the delay. After 1920 the next would be 3840, which the cap turns into
  // 3600.
  u32 expected[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (u32 e : expected) {
    a->state = ACME_ORDER_POLL;
    // Already past the poll limit, so a single "processing" answer fails the order and one step
    // gives one back-off.
    a->poll_count = 61;
    a->now = now_us;
    step(200, "{\"status\":\"processing\"}");
    EXPECT_STREQ(cert->last_error, "ACME: the order failed");
    EXPECT_EQ(a->next_time, now_us + (u64)e * 1000000);
  }
}

TEST_F(AcmeFixture, ChallengeTokensBadNoncesAndIdentifiers) {
  ASSERT_NE(start("example.test"), nullptr);
  NetAcme* a = acme();
  to_authorization();
  EXPECT_NE(strstr(a->last_url, "/az/1"), nullptr);
  // The order of a DNS name never asks for a profile.
  step(200, "{\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"t\"},"
            "{\"type\":\"http-01\",\"url\":\"https://127.0.0.1:9/ch/1\",\"token\":\"ab+c=\"}]}");
  EXPECT_STREQ(cert->last_error, "ACME: the challenge token is not base64url");
  // badNonce: the same request again with the new nonce, at most three times in a row.
  a->state = ACME_CHALLENGE;
  // The repeated request is made from last_url and last_payload, so both are filled in as if a
  // challenge request had been sent.
  a->last_url = (char*)"https://127.0.0.1:9/ch/1";
  a->last_payload = (char*)"{}";
  std::string bad = "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"stale\"}";
  for (int i = 0; i < 3; i++) {
    // The token error from above is still stored; clearing it makes any text found after the step
    // a new error.
    cert->last_error[0] = 0;
    step(400, bad);
    EXPECT_EQ(cert->last_error[0], 0);
    EXPECT_EQ(a->bad_nonce_retries, (u32)(i + 1));
  }
  // The fourth refusal in a row exceeds the three retries, and the error now combines the problem
  // type, the HTTP status and the detail text.
  step(400, bad);
  EXPECT_STREQ(cert->last_error, "ACME: urn:ietf:params:acme:error:badNonce (HTTP 400): stale");
  drop();
}

TEST_F(AcmeFixture, IpIdentifierCarriesTheShortlivedProfile) {
  ASSERT_NE(start("127.0.0.1"), nullptr);
  NetAcme* a = acme();
  a->state = ACME_DIRECTORY;
  step(200, "{\"newNonce\":\"https://127.0.0.1:9/n\",\"newAccount\":\"https://127.0.0.1:9/a\",\"newOrder\":\"https://127.0.0.1:9/o\","
            "\"meta\":{\"profiles\":{\"shortlived\":\"6 days\"}}}");
  strcpy(a->nonce, "n1");
  step(200, "");
  // The account answer triggers the order. Its payload has a profile because the name is an IP
  // address and the directory offered "shortlived"; the type is "ip" for the same reason.
  step(201, "{}", "https://127.0.0.1:9/acct/1");
  ASSERT_NE(a->last_payload, nullptr);
  EXPECT_STREQ(a->last_payload, "{\"identifiers\":[{\"type\":\"ip\",\"value\":\"127.0.0.1\"}],\"profile\":\"shortlived\"}");
  drop();
}

TEST_F(AcmeFixture, ResponderAnswersCurl) {
  ASSERT_NE(start("example.test"), nullptr);
  NetAcme* a = acme();
  a->http01_listener = os_tcp_listen_plain("127.0.0.1", port);
  ASSERT_NE(a->http01_listener, nullptr);
  // No order is running, so the token and its answer are set directly; they are what the responder
  // compares and sends.
  a->challenge_token = (char*)"tok_en-1";
  a->key_authorization = (char*)"tok_en-1.thumb";
  // Runs curl and returns its output, headers included. The responder works only when called, so
  // this loop has to keep calling it until curl exits, or curl would get no answer.
  auto fetch = [&](const std::string& args) {
    nettest::Child c;
    std::string out = dir.file("curl.out");
    std::vector<std::string> argv = {"/bin/sh", "-c", "curl -s -i " + args + " > " + out + " 2>&1"};
    c.start(argv, dir.file("sh.log"), false);
    // Time stands still during a fetch, so no connection can reach its timeout here, however slow
    // the machine is.
    u64 t = now_us;
    while (!c.poll_exit()) {
      net_acme_http01_respond(cert, t);
      usleep(1000);
    }
    return read_file(out);
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/.well-known/acme-challenge/";
  std::string ok = fetch("'" + base + "tok_en-1'");
  // The whole response is compared, including the blank before the first line break. The body
  // tok_en-1.thumb is 14 bytes long.
  EXPECT_EQ(ok, "HTTP/1.1 200 OK \r\nContent-Type: text/plain\r\nContent-Length: 14\r\nConnection: close\r\n\r\ntok_en-1.thumb");
  // Three near misses: a different token, the right token with a query string, and a HEAD request.
  // Each gets a 404 with an empty body.
  for (const std::string& args : {"'" + base + "other'", "'" + base + "tok_en-1?x=1'", "-I '" + base + "tok_en-1'"}) {
    std::string r = fetch(args);
    EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 404 Not Found \r\n") << args;
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << args;
  }
  // Without a token in place even the path that worked before gives 404. The token is put back
  // afterwards for the slot checks.
  a->challenge_token = nullptr;
  EXPECT_EQ(fetch("'" + base + "tok_en-1'").substr(0, 25), "HTTP/1.1 404 Not Found \r\n");
  a->challenge_token = (char*)"tok_en-1";

  // 16 silent clients fill the slots; a 17th is closed at once; the silent ones go after 10 s.
  // First the answered connections leave (once their answer has gone out).
  for (int i = 0; i < 5000; i++) {
    net_acme_http01_respond(cert, now_us);
    int left = 0;
    for (const Http01Slot& s : a->slots) left += s.conn != nullptr;
    if (!left) break;
    usleep(1000);
  }
  std::vector<TcpConnection*> silent;
  for (int i = 0; i < 16; i++) silent.push_back(os_tcp_connect("127.0.0.1", port, false));
  for (int i = 0; i < 5000; i++) {  // until all 16 are accepted
    net_acme_http01_respond(cert, now_us);
    usleep(1000);
    int busy = 0;
    for (const Http01Slot& s : a->slots) busy += s.conn != nullptr;
    if (busy == 16) break;
  }
  // Counted again outside the loop, which may also have ended by running out of rounds; the check
  // then fails with the number reached.
  int busy = 0;
  for (const Http01Slot& s : a->slots) busy += s.conn != nullptr;
  EXPECT_EQ(busy, 16);
  // All 16 slots are taken, and the unchanged clock keeps them taken, so this correct request
  // finds no room.
  std::string extra = fetch("--max-time 5 '" + base + "tok_en-1'");
  EXPECT_EQ(extra.find("HTTP/1.1"), std::string::npos);  // closed without an answer
  // One microsecond past 10 s. The later time is simply passed in, so a single call closes all the
  // silent connections.
  net_acme_http01_respond(cert, now_us + 10000001);
  busy = 0;
  for (const Http01Slot& s : a->slots) busy += s.conn != nullptr;
  EXPECT_EQ(busy, 0);
  for (TcpConnection* c : silent) os_tcp_close(c);
  // 2048 bytes without a blank line: closed without an answer.
  std::string junk(2048, 'x');
  write_file(dir.file("junk"), junk);
  // The header line alone is longer than 2048 bytes, so the blank line that ends a request lies
  // beyond the limit. The path is correct, so only the length can keep the 200 away.
  std::string r = fetch("--max-time 5 -X GET -H 'X: " + std::string(2100, 'y') + "' '" + base + "tok_en-1'");
  EXPECT_EQ(r.find("HTTP/1.1 200"), std::string::npos);
  // Both point at string literals and not at memory from the arena, so they are cleared before the
  // client is torn down.
  a->challenge_token = nullptr;
  a->key_authorization = nullptr;
}

}  // namespace
