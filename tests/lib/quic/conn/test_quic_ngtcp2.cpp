// ngtcp2 (Debian's ngtcp2-client and ngtcp2-server on GnuTLS) as the independent peer over
// 127.0.0.1: our client fetches files from gtlsserver through a minimal HTTP/3 under each group,
// suite, identity, Retry and loss, with GnuTLS's key log compared to ours; gtlsclient fetches
// from our server-side connection.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "lib/quic/conn/quic_udp_harness.h"
#include "lib/quic/conn/quic_vectors.h"

namespace {

using namespace quictest;

// Each test gets its own temporary directory, and whatever its child processes read or write
// (served files, keys, logs, captures) is put there, so that TearDown can remove it with one
// command. The rng is seeded once per test and lent by pointer to the connections and identities
// the test makes.
struct Ngtcp2 : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  std::string dir;
  void SetUp() override {
    crypto_rng_init(&rng);
    dir = temp_dir();
    ASSERT_EQ(system(("mkdir -p " + dir + "/htdocs").c_str()), 0);
  }
  // The negation before the void cast is there for GCC, which still warns about an ignored
  // system() result when it is merely cast to void.
  void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

  // A file of n pseudo-random bytes in htdocs; returns its SHA-256.
  std::vector<u8> make_file(const std::string& name, u64 n) {
    std::vector<u8> data(n);
    // An xorshift generator whose seed depends on the length alone, so a given size yields the
    // same bytes on every run. A zero state would stay zero for good, which the constant prevents
    // for any size used here. Each step contributes its low byte.
    u64 x = 0x9E3779B97F4A7C15ull ^ n;
    for (u64 i = 0; i < n; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      data[i] = (u8)x;
    }
    FILE* f = fopen((dir + "/htdocs/" + name).c_str(), "wb");
    fwrite(data.data(), 1, n, f);
    fclose(f);
    std::vector<u8> digest(32);
    sha256(data.data(), n, digest.data());
    return digest;
  }
  // The number is read from an endpoint opened just for this. The server binds it later by number
  // and nothing reserves it in between, so callers start the server straight after asking.
  u16 free_port() {
    UdpEndpoint probe;
    probe.open();
    return probe.port();
  }
};

// Collects the secrets our TLS stack reports. The map key is built exactly like the start of a
// line in an SSLKEYLOGFILE, label then client random in hex, so it can be searched for as it
// stands in the text GnuTLS writes.
struct KeyLog {
  std::map<std::string, std::string> secrets;  // "LABEL client_random" -> hex secret
  // Static because the TLS config takes a plain function pointer; the object travels through the
  // user pointer. A repeated label for the same client random overwrites the earlier secret.
  static void fn(void* user, const char* label, const u8 random[32], const u8* secret, u32 n) {
    ((KeyLog*)user)->secrets[std::string(label) + " " + hex(random, 32)] = hex(secret, n);
  }
};

struct ClientRun {
  // Counts the payload of DATA frames as H3Reader reports it, not the raw stream bytes, so it can
  // be compared directly with the file's size.
  u64 got = 0;
  u32 fin = 0;
  std::vector<u8> digest;
  u16 group = 0, suite = 0;
  u64 lost = 0, retry = 0;
  i32 state = 0;
};

// Fetches /name from an HTTP/3 server on port with our client; gives up after limit_ms.
ClientRun fetch(CryptoRng* rng, u16 port, const std::string& name, QuicConfig cfg, u64 limit_ms = 20000) {
  ClientRun out;
  UdpEndpoint c;
  EXPECT_TRUE(c.open());
  NetAddress server = {};
  server.family = NET_FAMILY_IPV4;
  server.address[0] = 127;
  server.address[3] = 1;
  server.port = port;
  c.conn = quic_conn_create_client(&cfg, tlstest::heap(), rng, nullptr, &server, wall_us());
  Sha256Ctx hash;
  sha256_init(&hash);
  H3Reader reader;
  // Stays at the sentinel until the request stream is opened, so an earlier event on a stream of
  // the server cannot be mistaken for the response.
  u64 request = QUIC_NONE;
  u64 end = wall_us() + limit_ms * 1000;
  u32 opened = 0;
  c.flush(wall_us());
  // Three ways out: the response's FIN arrived, time ran out, or the connection began to close.
  // The last test relies on the closing states being ordered after the working ones. Callers tell
  // the cases apart by fin and state.
  while (wall_us() < end && !out.fin && c.conn->state < QUIC_STATE_CLOSING) {
    c.turn();
    QuicConn* q = c.conn;
    // HTTP/3 wants a control stream from each side, beginning with SETTINGS. The three bytes are
    // the stream type 0x00 (control), the frame type 0x04 (SETTINGS) and a length of 0, which
    // leaves every setting at its default.
    if (!opened && q->state == QUIC_STATE_ESTABLISHED) {
      u64 control;
      EXPECT_EQ(quic_conn_open_stream(q, 0, &control), 1);
      const u8 settings[] = {0x00, 0x04, 0x00};
      // The last argument is 0, so the stream is left open: HTTP/3 treats the end of a control
      // stream as a connection error.
      quic_conn_stream_write(q, control, settings, 3, 0);
      EXPECT_EQ(quic_conn_open_stream(q, 1, &request), 1);
      std::vector<u8> req = h3_request("/" + name);
      // The request goes out in one write together with the FIN, since a GET has no body. The
      // check on the returned count matters because nothing here would send a remainder.
      EXPECT_EQ(quic_conn_stream_write(q, request, req.data(), (u32)req.size(), 1), req.size());
      opened = 1;
    }
    for (const QuicEvent& e : c.events) {
      if (e.kind != QUIC_EVENT_STREAM_READABLE) continue;
      static u8 buf[1 << 16];
      u32 fin = 0, n;
      // The "or fin" part lets a FIN that comes without data enter the loop once; the break then
      // ends it, since fin stays set and the condition would hold for good. Streams other than the
      // request are read as well, and their bytes are dropped.
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
        // The reader strips the HTTP/3 framing and hands over DATA payload in pieces. Where the
        // pieces are cut does not matter, because the hash is incremental, so the body never has
        // to be held in memory.
        if (e.value == request) reader.feed(buf, n, [&](const u8* p, u32 k) { sha256_update(&hash, p, k); });
        if (fin) {
          if (e.value == request) out.fin = 1;
          break;
        }
      }
    }
    c.events.clear();
    c.flush(wall_us());
  }
  // The results are copied before the close that follows, so state tells how the loop ended and
  // not that we closed afterwards.
  out.got = reader.data_bytes;
  out.digest.resize(32);
  sha256_final(&hash, out.digest.data());
  out.group = c.conn->tls.group;
  out.suite = c.conn->tls.suite;
  out.lost = c.conn->packets_lost;
  out.retry = c.conn->retry_accepted;
  out.state = c.conn->state;
  quic_conn_close(c.conn, 0x100, "done");  // H3_NO_ERROR
  // Gives the close a chance to leave the socket before the endpoint goes out of scope, so the
  // server learns that the connection is over.
  c.flush(wall_us());
  return out;
}

TEST_F(Ngtcp2, OurClientFetchesFromGtlsserver) {
  // P-256 and RSA identities for the server.
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/p256.key -out " + dir + "/p256.crt -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  std::string data = std::string(QX_SOURCE_DIR) + "/tests/data/x509/";
  std::vector<u8> want = make_file("file", 4 << 20);
  // A zero in only_group or only_suite keeps the client's default list, and a zero in want_group
  // or want_suite means the outcome is not checked. To force an outcome, a row sets both, as
  // "P-256 only" does.
  struct Case {
    const char* name;
    const char* key;
    const char* crt;
    std::vector<std::string> server_args;
    u16 only_group, only_suite;
    u16 want_group, want_suite;
    u32 retry;
  } cases[] = {
      {"default (HelloRetryRequest to X25519)", "p256.key", "p256.crt", {}, 0, 0, TLS13_GROUP_X25519, 0, 0},
      {"P-256 only", "p256.key", "p256.crt", {}, TLS13_GROUP_SECP256R1, 0, TLS13_GROUP_SECP256R1, 0, 0},
      {"ChaCha20 only", "p256.key", "p256.crt", {}, 0, TLS13_CHACHA20_POLY1305_SHA256, 0, TLS13_CHACHA20_POLY1305_SHA256, 0},
      {"RSA-2048", "rsa2048.key", "rsa2048.crt", {}, 0, 0, 0, 0, 0},
      {"RSA-4096", "rsa4096.key", "rsa4096.crt", {}, 0, 0, 0, 0, 0},
      {"Retry", "p256.key", "p256.crt", {"-V"}, 0, 0, 0, 0, 1},
      {"10% loss each way", "p256.key", "p256.crt", {"-t", "0.1", "-r", "0.1"}, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    // The first letter of the name picks the directory: "rsa2048.key" comes from the source tree's
    // x509 data, "p256.key" from the temporary directory where openssl has just put it. A new
    // identity has to follow this naming.
    std::string key = (k.key[0] == 'r' ? data : dir + "/") + k.key;
    std::string crt = (k.crt[0] == 'r' ? data : dir + "/") + k.crt;
    u16 port = free_port();
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir + "/htdocs"};
    argv.insert(argv.end(), k.server_args.begin(), k.server_args.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), key, crt});
    std::string keylog = dir + "/keylog.txt";
    // The environment entry makes GnuTLS write its secrets to the file. All cases use the same
    // path, but each lookup below includes the client random, so lines of another connection
    // cannot match.
    Child server(argv, dir + "/server.log", {"SSLKEYLOGFILE=" + keylog});
    // A fixed wait for gtlsserver to load its key and bind the port, as nothing here tells when it
    // is ready.
    usleep(150000);
    QuicConfig cfg;
    quic_config_defaults(&cfg);
    Tls13Config& t = cfg.tls;
    t.alpn[0] = NetBytes{(const u8*)"h3", 2};
    t.alpn_count = 1;
    t.server_name = "localhost";
    // The client is given the SHA-256 of the very certificate file the server loads, so each case
    // pins its own identity and no CA has to vouch for it.
    std::vector<u8> leaf = x509test::pem_file(crt, "CERTIFICATE");
    sha256(leaf.data(), leaf.size(), t.pinned_digests[0]);
    t.pinned_count = 1;
    // Overwriting the first entry and setting the count to 1 is enough to restrict the offer;
    // entries left over from the defaults lie beyond the count.
    if (k.only_group) {
      t.groups[0] = k.only_group;
      t.group_count = 1;
    }
    if (k.only_suite) {
      t.suites[0] = k.only_suite;
      t.suite_count = 1;
    }
    // The config keeps a pointer to this object, so it has to live until fetch returns.
    KeyLog ours;
    t.key_log = KeyLog::fn;
    t.key_log_user = &ours;
    ClientRun r = fetch(&rng, port, "file", cfg);
    // A short pause lets the server handle our close. It is then stopped before its log and key
    // log are read.
    usleep(50000);
    server.stop();
    EXPECT_EQ(r.fin, 1u) << k.name << ": " << r.got << " bytes, state " << r.state << "\n"
                         << read_text(dir + "/server.log").substr(0, 2000);
    EXPECT_EQ(r.got, 4u << 20) << k.name;
    EXPECT_EQ(hex(r.digest.data(), 32), hex(want.data(), 32)) << k.name;
    if (k.want_group) {
      EXPECT_EQ(r.group, k.want_group) << k.name;
    }
    if (k.want_suite) {
      EXPECT_EQ(r.suite, k.want_suite) << k.name;
    }
    // The count is compared when Retry was asked for with "-V", where it must be 1, and when the
    // server runs without extra arguments, where it must be 0. That leaves out the loss case.
    if (k.retry || k.server_args.empty()) {  // under loss gtlsserver may also answer with a Retry
      EXPECT_EQ(r.retry, k.retry) << k.name;
    }
    // Every secret GnuTLS logged for this connection equals ours.
    std::string theirs = read_text(keylog);
    u32 compared = 0;
    for (auto& [label, secret] : ours.secrets) {
      // The key already holds label and random, so the secret starts right after the following
      // space. A label GnuTLS did not log is skipped here.
      size_t at = theirs.find(label + " ");
      if (at == std::string::npos) continue;
      EXPECT_EQ(theirs.substr(at + label.size() + 1, secret.size()), secret) << k.name << " " << label;
      compared++;
    }
    // Because missing labels are skipped, an empty key log would pass without this count.
    EXPECT_EQ(compared, 4u) << k.name << " key log:\n" << theirs;
  }
}

// A long transfer, 104857600 bytes, with the limit raised to 60 s. The printed time covers
// connection setup as well, and nothing is asserted about speed; size and hash decide the result.
TEST_F(Ngtcp2, HundredMegabytesFromGtlsserver) {
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/p256.key -out " + dir + "/p256.crt -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  std::vector<u8> want = make_file("big", 100ull << 20);
  u16 port = free_port();
  Child server({"gtlsserver", "-q", "-d", dir + "/htdocs", "127.0.0.1", std::to_string(port), dir + "/p256.key",
                dir + "/p256.crt"},
               dir + "/server.log");
  usleep(150000);
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  cfg.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  cfg.tls.alpn_count = 1;
  std::vector<u8> leaf = x509test::pem_file(dir + "/p256.crt", "CERTIFICATE");
  sha256(leaf.data(), leaf.size(), cfg.tls.pinned_digests[0]);
  cfg.tls.pinned_count = 1;
  u64 t0 = wall_us();
  ClientRun r = fetch(&rng, port, "big", cfg, 60000);
  printf("  100 MB from gtlsserver in %.2f s\n", (wall_us() - t0) / 1e6);
  EXPECT_EQ(r.got, 100ull << 20);
  EXPECT_EQ(hex(r.digest.data(), 32), hex(want.data(), 32));
}

// Our server-side connection answering every HTTP/3 request with `size` bytes of DATA.
struct ServerRun {
  // The fields max_datagram and probes_seen are maxima sampled once per turn of the loop in serve.
  // Despite its name, probes_seen holds the size in bytes of the largest path probe found in
  // flight, not a number of probes.
  u64 requests = 0, responses_done = 0, path_changed = 0, key_updates = 0, max_datagram = 0, largest_sent = 0;
  u64 probes_seen = 0;
  int exit_code = -1;
  i32 state = 0;
};

// The body is a pure function of the position, so a download can be checked byte by byte without
// the original at hand. Byte 0 is 0; byte 1 is the low byte of 0x9E3779B1 >> 11, which is 0xEF.
u8 body_byte(u64 i) { return (u8)((i * 0x9E3779B1u) >> 11); }

ServerRun serve(CryptoRng* rng, const Identity& id, const std::vector<std::string>& client_args, u64 size,
                const std::string& dir, u64 limit_ms = 20000) {
  ServerRun out;
  UdpEndpoint s;
  EXPECT_TRUE(s.open());
  s.server = 1;
  s.rng = rng;
  quic_config_defaults(&s.config);
  Tls13Config& t = s.config.tls;
  t.alpn[0] = NetBytes{(const u8*)"h3", 2};
  t.alpn_count = 1;
  // The config points into id, so the identity must outlive the endpoint; the caller owns it.
  t.cert_chain = id.entries.data();
  t.cert_count = (u32)id.entries.size();
  t.ecdsa_key = id.p256;
  std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/file";
  std::vector<u8> blob(size);
  for (u64 i = 0; i < size; i++) blob[i] = body_byte(i);
  // With --exit-on-all-streams-close the client ends by itself once its requests are finished, and
  // that exit is what normally ends the loop below. Options have to come before the host, port and
  // URL.
  std::vector<std::string> argv = {"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "--no-http-dump", "--download=" + dir + "/dl"};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(s.port()), url});
  Child client(argv, dir + "/client.log");
  // Progress of one response. It is kept across turns because the connection may accept just a
  // part of the body at a time.
  struct Resp {
    u64 sent = 0;
    u32 header_sent = 0, fin = 0;
  };
  std::map<u64, Resp> resp;
  u32 control_open = 0;
  u64 end = wall_us() + limit_ms * 1000;
  while (wall_us() < end) {
    s.turn(5000);
    // Until a client's first packet has produced a connection there is nothing to drive. If
    // gtlsclient exits in that phase, waiting for the time limit would be pointless.
    if (!s.conn) {
      if (client.wait(0) >= 0) break;
      continue;
    }
    QuicConn* q = s.conn;
    if (!control_open && q->state == QUIC_STATE_ESTABLISHED) {
      u64 control;
      // A failed open leaves control_open at 0, so it is tried again on the next turn.
      if (quic_conn_open_stream(q, 0, &control)) {
        const u8 settings[] = {0x00, 0x04, 0x00};
        quic_conn_stream_write(q, control, settings, 3, 0);
        control_open = 1;
      }
    }
    for (const QuicEvent& e : s.events) {
      if (e.kind == QUIC_EVENT_PATH_CHANGED) out.path_changed++;
      if (e.kind != QUIC_EVENT_STREAM_READABLE) continue;
      static u8 buf[1 << 16];
      u32 fin = 0;
      // Request bytes are dropped unparsed, as every request gets the same answer. The loop ends
      // when nothing is left to read or the FIN is seen, including a FIN that comes with no bytes.
      while (quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin) > 0 && !fin) {
      }
      // Bit 1 of a stream id marks unidirectional streams: ids 0, 4 and 8 are requests, while 2, 6
      // and 10 are the client's control and QPACK streams. Waiting for the FIN means a POST is
      // answered after its whole body has arrived, and the lookup keeps a stream from being
      // answered twice.
      if (fin && (e.value & 2) == 0 && !resp.count(e.value)) {
        resp[e.value] = Resp{};
        out.requests++;
      }
    }
    s.events.clear();
    for (auto& [sid, r] : resp) {
      // Finished entries remain in the map, since the lookup above needs them to recognise a
      // stream already answered.
      if (r.fin) continue;
      if (!r.header_sent) {
        std::vector<u8> h;
        h3_frame(&h, 0x01, {0x00, 0x00, 0xD9});  // :status 200
        u8 hdr[16];
        WireWriter w = wire_writer(hdr, sizeof hdr);
        // One DATA frame announces the whole body, so what follows on the stream is the plain
        // blob. For a size of 1000 this header is 00 43 e8, for 1 MB it is 00 80 10 00 00.
        wire_write_varint(&w, 0x00);
        wire_write_varint(&w, size);
        h.insert(h.end(), hdr, w.pos);
        if (quic_conn_stream_write(q, sid, h.data(), (u32)h.size(), 0) != h.size()) continue;
        r.header_sent = 1;
      }
      while (r.sent < size) {
        // Offers at most 64 KB at a time and sets the FIN on the piece that reaches the end. A
        // 1000-byte body needs one call with the FIN; 1 MB needs 16 if each is taken in full. A
        // return of 0 means no room for now, and the next turn resumes at r.sent.
        u32 k = quic_conn_stream_write(q, sid, blob.data() + r.sent, (u32)std::min<u64>(size - r.sent, 1 << 16),
                                       r.sent + std::min<u64>(size - r.sent, 1 << 16) == size);
        r.sent += k;
        if (!k) break;
      }
      if (r.sent == size) {
        r.fin = 1;
        out.responses_done++;
      }
    }
    s.flush(wall_us());
    out.max_datagram = std::max<u64>(out.max_datagram, q->path.max_datagram_size);
    if (q->path.probe_in_flight) out.probes_seen = std::max<u64>(out.probes_seen, q->path.probe_size);
    if (client.wait(0) >= 0) break;
  }
  // Allows a client that is still running a little more time to exit; the result is then judged by
  // the caller.
  out.exit_code = client.wait(2000);
  if (s.conn) {
    out.key_updates = s.conn->key_updates;
    out.state = s.conn->state;
  }
  return out;
}

TEST_F(Ngtcp2, GtlsclientFetchesFromOurServer) {
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  // The options of a row shape what the transfer must survive. With
  // --max-stream-data-bidi-local=8192, a 1 MB response takes at least 128 windows, so the server
  // has to stop and resume over and over. The 10ms options need transfers that outlast 10 ms,
  // hence the 16 MB bodies.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    u64 size;
    u64 requests;
  } cases[] = {
      {"plain", {}, 1 << 20, 1},
      {"key update", {"--key-update=10ms"}, 16 << 20, 1},
      {"300 streams", {"-n", "300"}, 1000, 300},
      {"small max-data", {"--max-data=16384", "--max-stream-data-bidi-local=8192"}, 1 << 20, 1},
      {"payload size 1452", {"--max-udp-payload-size=1452"}, 2 << 20, 1},
      {"change local address", {"--change-local-addr=10ms"}, 16 << 20, 1},
      {"NAT rebinding (upload)", {"--change-local-addr=10ms", "--nat-rebinding", "-m", "POST", "-d", "UPLOAD"}, 1000, 1},
      {"10% loss", {"-t", "0.1", "-r", "0.1"}, 1 << 20, 1},
  };
  const char* only = getenv("QX_QUIC_CASE");  // runs one case by name when set
  std::string upload = dir + "/upload.bin";
  {
    std::vector<u8> big(16 << 20, 0x5a);
    FILE* f = fopen(upload.c_str(), "wb");
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
  }
  for (Case& k : cases) {
    if (only && std::string(only) != k.name) continue;
    // "UPLOAD" stands for a path that is known only at run time, so it is replaced just before the
    // client starts.
    for (std::string& a : k.args) {
      if (a == "UPLOAD") a = upload;
    }
    (void)!system(("rm -rf " + dir + "/dl && mkdir -p " + dir + "/dl").c_str());
    u64 t0 = wall_us();
    ServerRun r = serve(&rng, id, k.args, k.size, dir);
    printf("  %-22s %6.0f ms\n", k.name, (wall_us() - t0) / 1000.0);
    std::string log = read_text(dir + "/client.log");
    // Keeps the log of a single chosen case, since TearDown deletes the directory.
    if (only) (void)!system(("cp " + dir + "/client.log /tmp/qx_quic_client.log").c_str());
    EXPECT_EQ(r.exit_code, 0) << k.name << "\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(r.requests, k.requests) << k.name;
    EXPECT_EQ(r.responses_done, k.requests) << k.name;
    std::string got = read_text(dir + "/dl/file");
    EXPECT_EQ(got.size(), k.size) << k.name;
    // Comparing sizes first keeps the loop from reading past the end of a short download.
    bool same = got.size() == k.size;
    for (u64 i = 0; same && i < k.size; i++) same = (u8)got[i] == body_byte(i);
    EXPECT_TRUE(same) << k.name;
    std::string name = k.name;
    if (name == "key update") {
      EXPECT_GE(r.key_updates, 1u);
    }
    if (name == "change local address" || name == "NAT rebinding (upload)") {
      EXPECT_EQ(r.path_changed, 1u) << k.name;
    }
    if (std::string(k.name) == "payload size 1452") {
      // The path must have probed above the 1200 bytes QUIC starts from and ended up larger, yet
      // without passing the 1452 bytes the client said it accepts.
      EXPECT_GE(r.probes_seen, 1326u);
      EXPECT_LE(r.max_datagram, 1452u);
      EXPECT_GT(r.max_datagram, 1200u);
    }
  }
}

TEST_F(Ngtcp2, OurClientThroughALossyJitteryRelay) {
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/p256.key -out " + dir + "/p256.crt -subj /CN=localhost -days 2 2>/dev/null")
                       .c_str()),
            0);
  // ngtcp2 is the sender here and slows to ~50 KB/s under this reordering (2 MB took 40 s), so
  // the test moves 128 KB; the in-memory relay test moves 2 MB each way ours with ours.
  const u64 size = 128 << 10;
  std::vector<u8> want = make_file("file", size);
  u16 port = free_port();
  Child server({"gtlsserver", "-q", "-d", dir + "/htdocs", "127.0.0.1", std::to_string(port), dir + "/p256.key",
                dir + "/p256.crt"},
               dir + "/server.log");
  Relay relay;  // 10% loss, 0-200 ms jitter, 1% duplicates
  // The relay gets the server's port and returns its own. The client connects to the relay, so
  // both directions pass through it.
  u16 relay_port = relay.open(port);
  usleep(150000);
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  cfg.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  cfg.tls.alpn_count = 1;
  std::vector<u8> leaf = x509test::pem_file(dir + "/p256.crt", "CERTIFICATE");
  sha256(leaf.data(), leaf.size(), cfg.tls.pinned_digests[0]);
  cfg.tls.pinned_count = 1;
  u64 t0 = wall_us();
  ClientRun r = fetch(&rng, relay_port, "file", cfg, 60000);
  printf("  %llu KB through the relay in %.1f s: %llu forwarded, %llu dropped, %llu duplicated, %llu lost by us\n",
         (unsigned long long)(size >> 10), (wall_us() - t0) / 1e6, (unsigned long long)relay.forwarded, (unsigned long long)relay.dropped,
         (unsigned long long)relay.duplicated, (unsigned long long)r.lost);
  EXPECT_EQ(r.fin, 1u);
  EXPECT_EQ(r.got, size);
  EXPECT_EQ(hex(r.digest.data(), 32), hex(want.data(), 32));
  // Proves that the relay really dropped something; otherwise a clean run would count as a pass.
  EXPECT_GT(relay.dropped, 0u);
}

// A loopback capture (dumpcap) of ours with ours, read by tshark with our key log: every packet
// decrypts, none is malformed and no expert error is raised.
TEST_F(Ngtcp2, TsharkReadsOurCapture) {
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  UdpEndpoint s, c;
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(c.open());
  s.segmented = c.segmented = false;
  std::string cap = dir + "/quic.pcapng", keys = dir + "/keys.txt";
  // The server's port is an endpoint of every packet in both directions, so one port is enough for
  // the filter. This is why the sockets are opened before the capture starts.
  Child dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "udp port " + std::to_string(s.port()), "-w", cap},
                dir + "/dumpcap.log");
  // Polls for at most 100 times 20 ms for the line dumpcap prints once it is capturing. The
  // handshake must be in the file, as tshark cannot follow the connection without it.
  for (int i = 0; i < 100 && read_text(dir + "/dumpcap.log").find("File:") == std::string::npos; i++) usleep(20000);
  usleep(100000);
  s.server = 1;
  s.rng = &rng;
  quic_config_defaults(&s.config);
  s.config.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  s.config.tls.alpn_count = 1;
  s.config.tls.cert_chain = id.entries.data();
  s.config.tls.cert_count = 1;
  s.config.tls.ecdsa_key = id.p256;
  QuicConfig cc;
  quic_config_defaults(&cc);
  cc.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  cc.tls.alpn_count = 1;
  memcpy(cc.tls.pinned_digests[0], id.digest, 32);
  cc.tls.pinned_count = 1;
  FILE* kf = fopen(keys.c_str(), "w");
  // Writes the usual key log line: label, client random, secret. The lambda captures nothing, so
  // it converts to the plain function pointer, and the file arrives through the user pointer.
  cc.tls.key_log = [](void* user, const char* label, const u8 random[32], const u8* secret, u32 n) {
    fprintf((FILE*)user, "%s %s %s\n", label, hex(random, 32).c_str(), hex(secret, n).c_str());
  };
  cc.tls.key_log_user = kf;
  NetAddress to = os_net_local_address(s.sock);
  c.conn = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &to, wall_us());
  std::vector<u8> blob(200000, 0x61);
  u64 sid = 0, got = 0, t_end = wall_us() + 10000000;
  u32 opened = 0, fin = 0, dgrams = 0;
  c.flush(wall_us());
  while (!fin && wall_us() < t_end) {
    c.turn(1000);
    s.turn(1000);
    if (!opened && c.conn->state == QUIC_STATE_ESTABLISHED) {
      quic_conn_open_stream(c.conn, 1, &sid);
      quic_conn_stream_write(c.conn, sid, blob.data(), (u32)blob.size(), 1);
      // Adding up the return values shows how many of the 20 datagrams were accepted for sending.
      for (u32 i = 0; i < 20; i++) dgrams += quic_conn_send_datagram(c.conn, blob.data(), 500, nullptr, 0);
      opened = 1;
    }
    if (s.conn) {
      static u8 buf[1 << 16];
      u32 f = 0, n;
      // Stream 0 is the first bidirectional stream a client opens. It is polled on every turn, so
      // the events of both sides are simply cleared.
      while ((n = quic_conn_stream_read(s.conn, 0, buf, sizeof buf, &f)) > 0 || f) {
        got += n;
        if (f) {
          fin = 1;
          break;
        }
      }
    }
    c.events.clear();
    s.events.clear();
    if (s.conn) s.flush(wall_us());
    c.flush(wall_us());
  }
  quic_conn_close(c.conn, 0, "bye");
  c.flush(wall_us());
  // The key callback writes to this file, so it is closed after the last turn of the client, and
  // before tshark reads it. The pause that follows lets dumpcap pick up the final packets.
  fclose(kf);
  usleep(200000);
  dumpcap.stop();
  EXPECT_EQ(got, blob.size());
  EXPECT_EQ(dgrams, 20u);
  std::string tshark = "tshark -n -r " + cap + " -o tls.keylog_file:" + keys + " -d udp.port==" +
                       std::to_string(s.port()) + ",quic ";
  // One pass: every packet's details (for the frame type names) and, at the end, how many
  // packets match each display filter (tshark's io,stat table over one interval).
  const char* filters[] = {"quic",
                           "quic.stream.stream_id",
                           "quic.frame_type == 0x31",
                           "quic.decryption_failed || quic.remaining_payload",
                           "_ws.malformed",
                           "_ws.expert.severity >= error"};
  std::string stat = "io,stat,0";
  // The order of the filters fixes the order of the columns, and so the meaning of counts[0] to
  // counts[5].
  for (const char* f : filters) stat += std::string(",") + f;
  std::string out = dir + "/tshark.txt";
  (void)!system((tshark + "-V -z '" + stat + "' > " + out + " 2>/dev/null").c_str());
  std::string text = read_text(out);
  // The table's one row: "| 0.000 <> 0.027 |  189 | 248853 |  155 | ..." (frames and bytes per filter).
  int counts[6] = {-1, -1, -1, -1, -1, -1};
  // The table comes after all the packet details, so the search runs from the end.
  size_t row = text.rfind(" <> ");
  if (row != std::string::npos) {
    size_t eol = text.find('\n', row);
    std::string cells = text.substr(row, eol == std::string::npos ? std::string::npos : eol - row);
    std::vector<int> numbers;
    // Takes the number after each bar. Nothing follows the last bar, so strtol does not advance
    // and no entry is added.
    for (size_t bar = cells.find('|'); bar != std::string::npos; bar = cells.find('|', bar + 1)) {
      const char* at = cells.c_str() + bar + 1;
      char* end = nullptr;
      long v = strtol(at, &end, 10);
      if (end != at) numbers.push_back((int)v);
    }
    // Each filter has two cells, frames and bytes, and just the frames are wanted: from 189,
    // 248853, 155 come counts[0] = 189 and counts[1] = 155. Cells that are missing leave -1, which
    // fails the checks for 0 as well as those for a minimum.
    for (u32 i = 0; i < 6 && 2 * i < numbers.size(); i++) counts[i] = numbers[2 * i];
  }
  int packets = counts[0], stream = counts[1], datagram = counts[2], undecrypted = counts[3], malformed = counts[4],
      errors = counts[5];
  printf("  tshark: %d QUIC datagrams, %d with STREAM, %d with DATAGRAM, %d undecrypted, %d malformed, %d expert "
         "errors\n", packets, stream, datagram, undecrypted, malformed, errors);
  EXPECT_GT(packets, 100);
  EXPECT_GT(stream, 50);
  EXPECT_GT(datagram, 0);
  EXPECT_EQ(undecrypted, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(errors, 0);
  // tshark 4.0 names every frame type this program sends, ACK_FREQUENCY (0xaf) and TIME_STAMP
  // (0x2f5) included: none may read as unknown.
  std::map<std::string, int> types;
  // Goes through the output line by line and counts each distinct "Frame Type: " line, ignoring
  // its indentation. On a blank line the first non-space character is the newline itself, so name
  // is not below eol and the line is skipped.
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    size_t name = text.find_first_not_of(' ', at);
    if (name < eol && text.compare(name, 12, "Frame Type: ") == 0) types[text.substr(name, eol - name)]++;
    at = eol + 1;
  }
  // Without any frame types the search for "Unknown" would find nothing and pass.
  EXPECT_FALSE(types.empty()) << "no frame type in tshark's details";
  std::string listed;
  for (const auto& [type, n] : types) listed += std::to_string(n) + " " + type + "\n";
  size_t at = 0;
  int unknown_other = 0;
  // Jumping to the end of the line counts each unknown type once, however often it occurred.
  while ((at = listed.find("Unknown", at)) != std::string::npos) {
    size_t eol = listed.find('\n', at);
    unknown_other++;
    at = eol;
  }
  EXPECT_EQ(unknown_other, 0) << listed;
  if (malformed || errors || undecrypted)
    (void)!system((tshark + "-Y '_ws.malformed || _ws.expert.severity >= error || quic.decryption_failed' -V | "
                            "grep -E 'Expert|Malformed|Unknown|frame_type|Frame Type' | sort | uniq -c | head -20")
                      .c_str());
}

}  // namespace
