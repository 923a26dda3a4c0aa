// HTTP/3 against outside peers on 127.0.0.1: ngtcp2's gtlsclient (nghttp3 inside) fetches a file
// from our QUIC server with its HTTP/3 session under each option, and our client with its
// HTTP/3 and QPACK writers fetches from gtlsserver and tries a WebTransport CONNECT there.
#include <stdlib.h>

#include "lib/quic/h3/h3_udp_driver.h"

namespace {

using namespace h3test;

// Runs our QUIC and HTTP/3 code over loopback UDP against peers started as child processes, and
// judges the outcome from our own session state together with the peer's log or the downloaded
// file. The fixture owns a temporary folder for certificates, served files, downloads and logs,
// which must be read before TearDown removes it. For our client, the peer starts first on a probed
// port and its new certificate is pinned; a loop then turns the endpoint, handles events, clears
// them, acts and flushes. For our server, the loop turns a ServerDriver until the child exits or a
// deadline passes.
struct Peers : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  std::string dir;
  void SetUp() override {
    crypto_rng_init(&rng);
    dir = temp_dir();
    // A fatal failure here keeps the test body from running, so the tests can rely on the folder
    // being there.
    ASSERT_EQ(system(("mkdir -p " + dir + "/htdocs").c_str()), 0);
  }
  // The logs go with the folder, which is why failing expectations print them. The negation is
  // needed because GCC still warns about an ignored result under a plain cast to void.
  void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }
};

// Loads the whole file into memory and returns its 32-byte digest. The size pointer is written
// unconditionally, so it must not be null.
std::vector<u8> sha256_file(const std::string& path, u64* size) {
  std::string s = read_text(path);
  *size = s.size();
  std::vector<u8> d(32);
  sha256(s.data(), s.size(), d.data());
  return d;
}

TEST_F(Peers, GtlsclientFetchesFromOurServer) {
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  // The args are extra client options, size is the length of the served file, validation goes to
  // ServerDriver::open (1 makes the test expect a Retry), and requests is the exact number of
  // requests the server must see. A requests value of 0 selects the Version Negotiation checks
  // instead of the download checks.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    u64 size;
    u32 validation;
    u64 requests;
  } cases[] = {
      {"default", {}, 1 << 20, 2, 1},
      {"ChaCha20", {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}, 1 << 20, 2, 1},
      {"P-256", {"--groups=-GROUP-ALL:+GROUP-SECP256R1"}, 1 << 20, 2, 1},
      // gtlsclient takes the Version Negotiation and stops (it does not start over with version 1).
      {"unknown version", {"-v", "0x0a0a0a0a"}, 0, 2, 0},
      {"Retry always", {}, 1 << 20, 1, 1},
      {"300 streams", {"-n", "300"}, 1000, 2, 300},
      {"key update", {"--key-update=10ms"}, 16 << 20, 2, 1},
      {"change local address", {"--change-local-addr=10ms"}, 8 << 20, 2, 1},
      {"10% loss", {"-t", "0.1", "-r", "0.1"}, 1 << 20, 2, 1},
      {"100 MB", {}, 100ull << 20, 2, 1},
  };
  // Limits the run to one case by its exact name, for example QX_H3_CASE="10% loss". A name that
  // matches no case skips them all, and the test then passes without checking anything.
  const char* only = getenv("QX_H3_CASE");
  for (const Case& c : cases) {
    if (only && std::string(only) != c.name) continue;
#if defined(__SANITIZE_ADDRESS__)
    // The comparison is strict, so the 16 MB key update case still runs here.
    if (c.size > (16u << 20)) continue;  // the sanitizer build leaves the 100 MB run to the release build
#endif
    // A new server for each case starts its counters afresh, which the exact comparisons below
    // depend on.
    ServerDriver s;
    s.open(&rng, id, c.size, c.validation);
    std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/file";
    std::vector<std::string> argv = {"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "--no-http-dump",
                                     "--download=" + dir + "/dl"};
    // The options of the case must come before the three positional arguments: host, port and URL.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(s.port()), url});
    (void)!system(("rm -rf " + dir + "/dl && mkdir -p " + dir + "/dl").c_str());
    Child client(argv, dir + "/client.log");
    u64 t0 = wall_us(), end = t0 + 60000000;
    int code = -1;
    // Server and test share this thread, so the server makes progress only while turn() is called.
    // If the client has not exited after 60 seconds, code is still -1 and the exit check below
    // reports it.
    while (wall_us() < end) {
      s.turn();
      if ((code = client.wait(0)) >= 0) break;
    }
    for (int i = 0; i < 20; i++) s.turn(1000);  // let the close go out
    // The time covers the handshake and the closing turns as well, so the printed rate is somewhat
    // below the pure transfer rate.
    double secs = (wall_us() - t0) / 1e6;
    EXPECT_EQ(code, 0) << c.name << "\n" << read_text(dir + "/client.log").substr(0, 2000);
    EXPECT_EQ(s.requests, c.requests) << c.name;
    EXPECT_EQ(s.responses_done, c.requests) << c.name;
    u64 got = 0;
    // With 300 streams the same URL is fetched each time, so one file, dl/file, is compared; the
    // number of fetches is proved by the request and response counts above.
    if (c.requests) {
      std::vector<u8> digest = sha256_file(dir + "/dl/file", &got);
      std::vector<u8> want(32);
      sha256(s.blob.data(), s.blob.size(), want.data());
      EXPECT_EQ(got, c.size) << c.name;
      EXPECT_EQ(digest, want) << c.name;
    } else {
      // 0x0a0a0a0a fits the pattern QUIC reserves for forcing version negotiation, so no server
      // may accept it. One answer and no accepted connection show that the packet was refused
      // before a connection was set up.
      EXPECT_EQ(s.server.counters.version_negotiations_sent, 1u);
      EXPECT_EQ(s.server.counters.accepted, 0u);
      // Leaving out the first letter lets the search match both "Version" and "version".
      EXPECT_NE(read_text(dir + "/client.log").find("ersion"), std::string::npos);
    }
    if (c.validation == 1) {
      // Exactly one Retry, together with the finished download, shows that the client's second
      // attempt was let in and not sent back again.
      EXPECT_EQ(s.server.counters.retries_sent, 1u);
      EXPECT_EQ(s.retries_seen, 1u);
    }
    for (auto& [conn, sess] : s.sessions) EXPECT_EQ(sess->error_code, 0u) << c.name << " " << sess->error_message;
    // The driver's own count is only part of the total; connections still in the server's table
    // are added from their own counters.
    u64 key_updates = s.key_updates;
    for (u32 i = 0; i < s.server.connection_count; i++) key_updates += s.server.connections[i]->key_updates;
    if (std::string(c.name) == "key update") { EXPECT_GE(key_updates, 1u); }
    if (std::string(c.name) == "change local address") { EXPECT_GE(s.path_changes, 1u); }
    printf("  %-22s %6.2f s  %llu B", c.name, secs, (unsigned long long)got);
    // Of the cases above, only the 100 MB one is large enough to print a rate. The unit is
    // decimal: 104,857,600 bytes in 1 second prints as 105 MB/s.
    if (c.size >= (64u << 20)) printf("  %.0f MB/s", got / secs / 1e6);
    printf("\n");
  }
}

}  // namespace

namespace {

using namespace h3test;

// Our client with its HTTP/3 session against gtlsserver: a GET written with our HEADERS and
// QPACK writers returns the file, and the WebTransport CONNECT fails with 0x101 because nghttp3
// offers neither extended CONNECT nor WebTransport.
TEST_F(Peers, OurClientAgainstGtlsserver) {
  // -nodes leaves the key without a passphrase, so the server can load it with nobody there to
  // type one.
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/p256.key -out " + dir + "/p256.crt -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  // 3 MB is 48 times the 64 KB read buffer below, so the body must arrive through many reads.
  std::vector<u8> body(3 << 20);
  for (size_t i = 0; i < body.size(); i++) body[i] = body_byte(i * 7);
  FILE* f = fopen((dir + "/htdocs/file").c_str(), "wb");
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  std::vector<u8> want(32);
  sha256(body.data(), body.size(), want.data());
  // Binding a probe endpoint yields a free port number. The inner scope ends the probe before the
  // server is started on that same port.
  u16 port;
  {
    UdpEndpoint probe;
    probe.open();
    port = probe.port();
  }
  Child server({"gtlsserver", "-q", "-d", dir + "/htdocs", "127.0.0.1", std::to_string(port), dir + "/p256.key",
                dir + "/p256.crt"},
               dir + "/server.log");
  // Gives the server time to listen before our first packet is sent.
  usleep(150000);
  UdpEndpoint c;
  ASSERT_TRUE(c.open());
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  Tls13Config& t = cfg.tls;
  t.alpn[0] = NetBytes{(const u8*)"h3", 2};
  t.alpn_count = 1;
  t.server_name = "localhost";
  std::vector<u8> leaf = x509test::pem_file(dir + "/p256.crt", "CERTIFICATE");
  // The certificate is self-signed and made anew in each run, so its SHA-256 digest is given to
  // the client as the one pinned digest.
  sha256(leaf.data(), leaf.size(), t.pinned_digests[0]);
  t.pinned_count = 1;
  // Zeroing the address first means that setting bytes 0 and 3 is enough to give 127.0.0.1.
  NetAddress to = {};
  to.family = NET_FAMILY_IPV4;
  to.address[0] = 127;
  to.address[3] = 1;
  to.port = port;
  c.conn = quic_conn_create_client(&cfg, tlstest::heap(), &rng, nullptr, &to, wall_us());
  H3SessionConfig hc;
  h3_session_defaults(&hc);
  H3Session s{};
  bool up = false, connect_tried = false;
  // QUIC_NONE doubles as the mark that the GET has not been sent yet; no event carries the
  // request's id before then.
  u64 request = QUIC_NONE;
  H3Reader reader;
  Sha256Ctx hash;
  sha256_init(&hash);
  u32 fin_seen = 0;
  u64 end = wall_us() + 20000000;
  // Sends the first handshake packets now, since the loop flushes only at the end of a pass.
  c.flush(wall_us());
  while (wall_us() < end && c.conn->state < QUIC_STATE_CLOSING) {
    c.turn();
    QuicConn* q = c.conn;
    // Standing ahead of the event loop, this lets stream events from the very turn that finished
    // the handshake find a session ready.
    if (!up && q->state == QUIC_STATE_ESTABLISHED) {
      h3_session_init(&s, q, tlstest::heap(), 0, &hc);
      ASSERT_TRUE(h3_session_open_control_streams(&s));
      up = true;
    }
    for (const QuicEvent& e : c.events) {
      if (!up || (e.kind != QUIC_EVENT_STREAM_READABLE && e.kind != QUIC_EVENT_STREAM_OPENED)) continue;
      // The peer's control and QPACK streams belong to the session. The request stream is read
      // here instead, so that the reader can separate the DATA payload from the frame headers.
      if (e.value != request) {
        h3_session_on_stream_data(&s, e.value);
        continue;
      }
      static u8 buf[1 << 16];
      u32 fin = 0, n;
      // The end of the stream can arrive with no bytes, so fin alone must also enter the body. The
      // break is then required, because fin stays set and the loop would not end.
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
        reader.feed(buf, n, [&](const u8* p, u32 k) { sha256_update(&hash, p, k); });
        if (fin) {
          fin_seen = 1;
          break;
        }
      }
    }
    c.events.clear();
    // Waiting for the peer's SETTINGS also ensures that the later CONNECT attempt is judged on
    // what the peer really offered.
    if (up && s.peer_settings_seen && request == QUIC_NONE) {
      ASSERT_TRUE(quic_conn_open_stream(q, 1, &request));
      // Each field is name, value, name length, value length: ":method" is 7 bytes and "GET" is 3.
      // The lengths exclude the terminating zero and must be changed along with the text.
      QpackField fields[4] = {{(const u8*)":method", (const u8*)"GET", 7, 3},
                              {(const u8*)":scheme", (const u8*)"https", 7, 5},
                              {(const u8*)":authority", (const u8*)"localhost", 10, 9},
                              {(const u8*)":path", (const u8*)"/file", 5, 5}};
      ASSERT_GT(h3_send_headers(&s, request, fields, 4, 1), 0u);
    }
    // The CONNECT is expected to fail and set the session's error, so it waits until the whole
    // file has been read.
    if (fin_seen && !connect_tried) {
      h3_session_try_connect(&s);
      connect_tried = true;
    }
    if (connect_tried) break;
    c.flush(wall_us());
  }
  EXPECT_TRUE(fin_seen);
  EXPECT_EQ(reader.headers, 1u);
  // Counts DATA payload alone; frame headers would make it larger than the body.
  EXPECT_EQ(reader.data_bytes, body.size());
  std::vector<u8> digest(32);
  sha256_final(&hash, digest.data());
  EXPECT_EQ(digest, want);
  EXPECT_TRUE(s.peer_settings_seen);
  EXPECT_FALSE(s.peer_webtransport);
  EXPECT_EQ(s.error_code, H3_GENERAL_PROTOCOL_ERROR);
  EXPECT_STREQ(s.error_message ? s.error_message : "", "server does not offer WebTransport");
  // The session exists only once the handshake is done. The close has to be flushed before
  // leaving, or the peer would not learn the error code.
  if (up) {
    quic_conn_close(c.conn, s.error_code, s.error_message);
    c.flush(wall_us());
    h3_session_free(&s);
  }
  server.stop();
}

}  // namespace

namespace {

using namespace h3test;

// Builds the quic-go WebTransport peer (Debian's golang-go and golang-github-lucas-clemente-
// quic-go-dev, GOPATH mode); empty when Go or quic-go is missing.
std::string build_go_peer(const std::string& dir) {
  // The source is copied so that the build writes into the test's folder and not the source tree.
  // GO111MODULE=off makes Go look for imports under GOPATH.
  std::string src = std::string(QX_SOURCE_DIR) + "/tests/lib/quic/h3/go/wtpeer.go";
  // The build cache outlives the test's folder so that later runs build in well under a second.
  std::string cmd = "cd " + dir + " && cp " + src + " . && GO111MODULE=off GOPATH=/usr/share/gocode " +
                    "GOCACHE=/tmp/qx_h3_gocache go build -o wtpeer wtpeer.go > build.log 2>&1";
  // The steps are joined by &&, so a failure in any of them returns the empty path, which callers
  // turn into a skipped test.
  if (system(cmd.c_str()) != 0) return "";
  return dir + "/wtpeer";
}

// Our client's WebTransport session against quic-go's HTTP/3 (draft-02 settings, datagrams with
// its 0xFFD277 setting): CONNECT to /qx, a stream each way in both directions, a datagram with
// the quarter stream id echoed, and the CLOSE capsule read by the peer.
TEST_F(Peers, WebTransportWithQuicGo) {
  std::string peer = build_go_peer(dir);
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed: " << read_text(dir + "/build.log").substr(0, 400);
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/k.pem -out " + dir + "/c.pem -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  u16 port;
  {
    UdpEndpoint probe;
    probe.open();
    port = probe.port();
  }
  Child go({peer, std::to_string(port), dir + "/c.pem", dir + "/k.pem"}, dir + "/go.log");
  // Polls the log every 20 ms for up to 60 seconds, as a first build or a slow start can take a
  // while. Running out of time is not reported here; the checks at the end will fail.
  for (int i = 0; i < 3000 && read_text(dir + "/go.log").find("READY") == std::string::npos; i++) usleep(20000);
  usleep(100000);
  UdpEndpoint c;
  ASSERT_TRUE(c.open());
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  cfg.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  cfg.tls.alpn_count = 1;
  cfg.tls.server_name = "localhost";
  std::vector<u8> leaf = x509test::pem_file(dir + "/c.pem", "CERTIFICATE");
  sha256(leaf.data(), leaf.size(), cfg.tls.pinned_digests[0]);
  cfg.tls.pinned_count = 1;
  NetAddress to = {};
  to.family = NET_FAMILY_IPV4;
  to.address[0] = 127;
  to.address[3] = 1;
  to.port = port;
  c.conn = quic_conn_create_client(&cfg, tlstest::heap(), &rng, nullptr, &to, wall_us());
  H3SessionConfig hc;
  h3_session_defaults(&hc);
  H3Session s{};
  bool up = false, sent = false, closed = false;
  std::map<u64, std::string> incoming;  // WebTransport streams: bytes read so far
  // 1 means the peer has ended the stream, 2 that we have also sent our reply on it.
  std::map<u64, u32> done;
  std::vector<std::string> dgrams;
  u64 mine_bidi = QUIC_NONE;
  u64 end = wall_us() + 20000000;
  c.flush(wall_us());
  static u8 buf[1 << 16];
  while (wall_us() < end && c.conn->state < QUIC_STATE_CLOSING) {
    c.turn();
    QuicConn* q = c.conn;
    if (!up && q->state == QUIC_STATE_ESTABLISHED) {
      h3_session_init(&s, q, tlstest::heap(), 0, &hc);
      ASSERT_TRUE(h3_session_open_control_streams(&s));
      up = true;
    }
    // The early continue also bypasses events.clear(), so this loop itself discards no event
    // before a session exists to handle it.
    if (!up) {
      c.flush(wall_us());
      continue;
    }
    for (const QuicEvent& e : c.events) {
      if (e.kind == QUIC_EVENT_DATAGRAM) {
        u32 n;
        // One event may stand for several datagrams, so the queue is read until it is empty.
        while ((n = quic_conn_recv_datagram(q, buf, sizeof buf)) > 0) {
          u32 pre;
          // pre is the length of the quarter stream id in front of the payload. For a session on
          // stream 0 the id is one zero byte, so a payload of 5 bytes arrives as n = 6 with pre =
          // 1.
          if (h3_parse_quarter_id(&s, buf, n, &pre)) dgrams.push_back(std::string((char*)buf + pre, n - pre));
        }
        continue;
      }
      if (e.kind != QUIC_EVENT_STREAM_READABLE && e.kind != QUIC_EVENT_STREAM_OPENED) continue;
      // A stream not yet known goes to the session, which reads its opening bytes and tells
      // whether it is a WebTransport stream. Only then are the remaining bytes collected raw.
      // HTTP/3's own streams never enter the map and keep going to the session. The stream we
      // opened is exempt, because the peer's answer on it has no such opening.
      if (!incoming.count(e.value) && e.value != mine_bidi) {
        u32 r = h3_session_on_stream_data(&s, e.value);
        if (r != H3_RESULT_WT_BIDI && r != H3_RESULT_WT_UNI) continue;
        incoming[e.value] = "";
      }
      u32 fin = 0, n;
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
        incoming[e.value].append((char*)buf, n);
        if (fin) {
          done[e.value] = 1;
          break;
        }
      }
    }
    c.events.clear();
    // Tried on every pass, since the peer's settings may arrive on any turn; the sent flag keeps
    // the block below to a single run.
    h3_session_try_connect(&s);
    if (s.state == H3_SESSION_ESTABLISHED && !sent) {
      ASSERT_TRUE(h3_session_open_stream(&s, 1, &mine_bidi));
      quic_conn_stream_write(q, mine_bidi, "ping", 4, 1);
      u64 uni;
      ASSERT_TRUE(h3_session_open_stream(&s, 0, &uni));
      quic_conn_stream_write(q, uni, "u1", 2, 1);
      // A QUIC variable-length integer takes at most 8 bytes.
      u8 qid[8];
      u32 qn = h3_session_put_quarter_id(&s, qid);
      quic_conn_send_datagram(q, qid, qn, "hi", 2);
      sent = true;
    }
    // The peer's own bidirectional stream gets our reply once its text is in.
    for (auto& [id, text] : incoming) {
      // The two low bits of a stream id give its kind: 1 is a bidirectional stream opened by the
      // server. Setting done to 2 stops the reply from being written again on the next pass.
      if ((id & 3) == 1 && done.count(id) && done[id] == 1 && text == "hello from go") {
        quic_conn_stream_write(q, id, "reply", 5, 1);
        done[id] = 2;
      }
    }
    // The three finished streams are our own with its echo, the peer's bidirectional one and the
    // peer's unidirectional one. Closing earlier could cut off one of them.
    bool all = incoming.count(mine_bidi) && done.count(mine_bidi) && !dgrams.empty() && done.size() >= 3;
    if (all && !closed) {
      h3_session_close(&s, 5, "done", 4);
      closed = true;
      // Leaves at most half a second for the peer to log the close, and never extends the original
      // deadline.
      end = std::min(end, wall_us() + 500000);
    }
    if (closed && read_text(dir + "/go.log").find("CLOSE 5 done") != std::string::npos) break;
    c.flush(wall_us());
  }
  // The break above skips the flush at the end of the loop, so anything still queued is sent here.
  c.flush(wall_us());
  usleep(100000);
  std::string log = read_text(dir + "/go.log");
  EXPECT_EQ(s.error_code, 0u) << (s.error_message ? s.error_message : "");
  EXPECT_TRUE(s.peer_webtransport && s.peer_h3_datagrams && s.peer_extended_connect);
  EXPECT_EQ(s.response_status, 200u);
  EXPECT_EQ(incoming[mine_bidi], "echo:ping");
  bool got_uni = false, got_bidi = false;
  for (auto& [id, text] : incoming) {
    // Low bits of 3 mark a unidirectional stream opened by the server, on which the peer returns
    // our "u1" with a prefix.
    got_uni |= (id & 3) == 3 && text == "uni:u1";
    got_bidi |= (id & 3) == 1 && text == "hello from go";
  }
  EXPECT_TRUE(got_uni);
  EXPECT_TRUE(got_bidi);
  ASSERT_FALSE(dgrams.empty());
  EXPECT_EQ(dgrams[0], "dg:hi");
  EXPECT_NE(log.find("CONNECT webtransport-h3 /qx"), std::string::npos) << log;
  EXPECT_NE(log.find("BIDI 0 ping"), std::string::npos) << log;
  EXPECT_NE(log.find("UNI 0 u1"), std::string::npos) << log;
  EXPECT_NE(log.find("DATAGRAM hi"), std::string::npos) << log;
  EXPECT_NE(log.find("BIDI-REPLY reply"), std::string::npos) << log;
  EXPECT_NE(log.find("CLOSE 5 done"), std::string::npos) << log;
  if (up) h3_session_free(&s);
  go.stop();
}

}  // namespace

namespace {

using namespace h3test;

// quic-go's HTTP/3 client against our server: its extended CONNECT opens the session, its
// streams are echoed or read, its datagram is echoed with the quarter stream id, our server's
// own stream is echoed back, and its CLOSE capsule ends the session with code and reason.
TEST_F(Peers, QuicGoClientAgainstOurServer) {
  std::string peer = build_go_peer(dir);
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed";
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  ServerDriver s;
  // No file is fetched in this test, hence the size of 0.
  s.open(&rng, id, 0, 2);
  std::map<u64, std::string> got;
  std::vector<std::string> dgrams;
  u64 ours = QUIC_NONE;
  H3Session* session = nullptr;
  static u8 buf[1 << 16];
  // Runs inside s.turn(). A sid of QUIC_NONE announces datagrams; otherwise it names a stream to
  // read. The lambda holds references to the locals above, and session is set nowhere else.
  s.on_wt = [&](QuicConn* c, H3Session* h, u64 sid) {
    session = h;
    if (sid == QUIC_NONE) {
      u32 n;
      while ((n = quic_conn_recv_datagram(c, buf, sizeof buf)) > 0) {
        u32 pre;
        if (!h3_parse_quarter_id(h, buf, n, &pre)) continue;
        dgrams.push_back(std::string((char*)buf + pre, n - pre));
        std::string echo = "dg:" + dgrams.back();
        // The payload has already been copied out, so the first pre bytes of buf still hold the
        // received quarter stream id and serve as the prefix of the echo.
        quic_conn_send_datagram(c, buf, pre, echo.data(), (u32)echo.size());
      }
      return;
    }
    u32 fin = 0, n;
    while ((n = quic_conn_stream_read(c, sid, buf, sizeof buf, &fin)) > 0 || fin) {
      // Text gathers here over several calls, because one message may be split; the echo waits for
      // the end of the stream.
      got[sid].append((char*)buf, n);
      if (fin) break;
    }
    // Low bits of 0 mean bidirectional and opened by the client. The stream we open has low bits
    // of 1, so its returned echo is not echoed once more.
    if (fin && (sid & 3) == 0) {  // the client's bidirectional stream: echoed
      std::string echo = "echo:" + got[sid];
      quic_conn_stream_write(c, sid, echo.data(), (u32)echo.size(), 1);
    }
  };
  Child go({peer, "client", std::to_string(s.port())}, dir + "/go.log");
  u64 end = wall_us() + 15000000;
  while (wall_us() < end) {
    s.turn();
    // The order matters: the null check guards the access to state, and the stream is opened only
    // when all earlier conditions hold, so at most one is written to.
    if (session && session->state == H3_SESSION_ESTABLISHED && ours == QUIC_NONE &&
        h3_session_open_stream(session, 1, &ours)) {
      quic_conn_stream_write(session->conn, ours, "hello from qx", 13, 1);
      // Makes the driver pass this stream to on_wt, the one place where got[ours] is filled.
      s.wt_streams.insert({session->conn, ours});
    }
    if (go.wait(0) >= 0) break;
  }
  // The client may exit right after its last packets, so a few more turns let the CLOSE capsule be
  // processed before the state is checked.
  for (int i = 0; i < 20; i++) s.turn(1000);
  std::string log = read_text(dir + "/go.log");
  EXPECT_EQ(go.status, 0) << log;
  ASSERT_NE(session, nullptr) << log;
  EXPECT_EQ(session->error_code, 0u) << (session->error_message ? session->error_message : "");
  EXPECT_NE(log.find("STATUS 200"), std::string::npos) << log;
  EXPECT_NE(log.find("ECHO echo:go ping"), std::string::npos) << log;
  EXPECT_NE(log.find("DATAGRAM dg:go dg"), std::string::npos) << log;
  EXPECT_NE(log.find("BIDI 0 hello from qx"), std::string::npos) << log;
  EXPECT_NE(log.find("DONE"), std::string::npos) << log;
  bool uni = false;
  // Low bits of 2 mark a unidirectional stream from the client, which we can read but not answer.
  for (auto& [sid, text] : got) uni |= (sid & 3) == 2 && text == "go uni";
  EXPECT_TRUE(uni);
  EXPECT_EQ(got[ours], "echo:hello from qx");
  ASSERT_EQ(dgrams.size(), 1u);
  EXPECT_EQ(dgrams[0], "go dg");
  EXPECT_EQ(session->state, (u32)H3_SESSION_ENDED);
  EXPECT_EQ(session->close_code, 9u);
  EXPECT_EQ(std::string((char*)session->close_reason, session->close_reason_len), "gone");
}

}  // namespace

namespace {

using namespace h3test;

// 200 MB from quic-go's server to our client's HTTP/3 GET: quic-go updates its keys every
// 100 000 packets, so our client follows at least one peer key update on the way.
TEST_F(Peers, LargeDownloadFromQuicGoFollowsItsKeyUpdate) {
  std::string peer = build_go_peer(dir);
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed";
#if defined(__SANITIZE_ADDRESS__)
  const u64 size = 8ull << 20;  // the sanitizer build checks the path, the release build the key update
#else
  // 200 MB is 209,715,200 bytes, or about 2,097 bytes for each of 100,000 packets. Packets of
  // roughly 1,200 to 1,450 bytes therefore pass that count well before the end. Lowering the size
  // could remove the key update this test is for.
  const u64 size = 200ull << 20;
#endif
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/k.pem -out " + dir + "/c.pem -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  u16 port;
  {
    UdpEndpoint probe;
    probe.open();
    port = probe.port();
  }
  Child go({peer, std::to_string(port), dir + "/c.pem", dir + "/k.pem"}, dir + "/go.log");
  for (int i = 0; i < 3000 && read_text(dir + "/go.log").find("READY") == std::string::npos; i++) usleep(20000);
  usleep(100000);
  UdpEndpoint c;
  ASSERT_TRUE(c.open());
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  cfg.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  cfg.tls.alpn_count = 1;
  cfg.tls.server_name = "localhost";
  std::vector<u8> leaf = x509test::pem_file(dir + "/c.pem", "CERTIFICATE");
  sha256(leaf.data(), leaf.size(), cfg.tls.pinned_digests[0]);
  cfg.tls.pinned_count = 1;
  NetAddress to = {};
  to.family = NET_FAMILY_IPV4;
  to.address[0] = 127;
  to.address[3] = 1;
  to.port = port;
  c.conn = quic_conn_create_client(&cfg, tlstest::heap(), &rng, nullptr, &to, wall_us());
  H3SessionConfig hc;
  h3_session_defaults(&hc);
  H3Session s{};
  bool up = false;
  u64 request = QUIC_NONE, offset = 0, wrong = 0;
  H3Reader reader;
  u32 fin_seen = 0;
  u64 t0 = wall_us(), end = t0 + 90000000;
  static u8 buf[1 << 16];
  // Declared outside the loop because the :path field points into this string. For 200 MB it is
  // "/big?n=209715200", 16 bytes long.
  std::string path = "/big?n=" + std::to_string(size);
  c.flush(wall_us());
  while (wall_us() < end && !fin_seen && c.conn->state < QUIC_STATE_CLOSING) {
    c.turn(0);
    QuicConn* q = c.conn;
    if (!up && q->state == QUIC_STATE_ESTABLISHED) {
      h3_session_init(&s, q, tlstest::heap(), 0, &hc);
      h3_session_open_control_streams(&s);
      up = true;
    }
    for (const QuicEvent& e : c.events) {
      if (!up || (e.kind != QUIC_EVENT_STREAM_READABLE && e.kind != QUIC_EVENT_STREAM_OPENED)) continue;
      if (e.value != request) {
        h3_session_on_stream_data(&s, e.value);
        continue;
      }
      u32 fin = 0, n;
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
        reader.feed(buf, n, [&](const u8* p, u32 k) {
          // The expected byte depends on the position in the whole body, not in the chunk: at 37
          // it is 259 cut to 8 bits, which is 3. Checking on the fly avoids storing the body. The
          // pattern repeats every 256 bytes, so the data_bytes check is needed as well to notice a
          // missing block of that length.
          for (u32 i = 0; i < k; i++) wrong += p[i] != (u8)((offset + i) * 7);
          offset += k;
        });
        if (fin) {
          fin_seen = 1;
          break;
        }
      }
    }
    c.events.clear();
    // Opening the stream is part of the condition, so if it is refused no headers are sent on this
    // pass.
    if (up && s.peer_settings_seen && request == QUIC_NONE && quic_conn_open_stream(q, 1, &request)) {
      QpackField f[4] = {{(const u8*)":method", (const u8*)"GET", 7, 3},
                         {(const u8*)":scheme", (const u8*)"https", 7, 5},
                         {(const u8*)":authority", (const u8*)"localhost", 10, 9},
                         {(const u8*)":path", (const u8*)path.data(), 5, (u32)path.size()}};
      h3_send_headers(&s, request, f, 4, 1);
    }
    c.flush(wall_us());
  }
  double secs = (wall_us() - t0) / 1e6;
  printf("  %llu MB from quic-go in %.2f s, %llu peer key updates\n", (unsigned long long)(size >> 20), secs,
         (unsigned long long)c.conn->key_updates);
  EXPECT_TRUE(fin_seen);
  EXPECT_EQ(reader.data_bytes, size);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(s.error_code, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // The 8 MB sanitizer run amounts to only some 7,000 packets, too few for a key update, so this
  // check is left out there.
  EXPECT_GE(c.conn->key_updates, 1u);
#endif
  if (up) h3_session_free(&s);
  go.stop();
}

}  // namespace
