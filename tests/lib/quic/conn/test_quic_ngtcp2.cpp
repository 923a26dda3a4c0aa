// ngtcp2 (Debian's ngtcp2-client and ngtcp2-server on GnuTLS) as the independent peer over
// 127.0.0.1: our client fetches files from gtlsserver through a minimal HTTP/3 under each group,
// suite, identity, Retry and loss, with GnuTLS's key log compared to ours; gtlsclient fetches
// from our server-side connection.
#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "lib/quic/conn/quic_udp_harness.h"
#include "lib/quic/conn/quic_vectors.h"

namespace {

using namespace quictest;

struct Ngtcp2 : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  std::string dir;
  void SetUp() override {
    crypto_rng_init(&rng);
    dir = temp_dir();
    ASSERT_EQ(system(("mkdir -p " + dir + "/htdocs").c_str()), 0);
  }
  void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

  // A file of n pseudo-random bytes in htdocs; returns its SHA-256.
  std::vector<u8> make_file(const std::string& name, u64 n) {
    std::vector<u8> data(n);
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
  u16 free_port() {
    UdpEndpoint probe;
    probe.open();
    return probe.port();
  }
};

struct KeyLog {
  std::map<std::string, std::string> secrets;  // "LABEL client_random" -> hex secret
  static void fn(void* user, const char* label, const u8 random[32], const u8* secret, u32 n) {
    ((KeyLog*)user)->secrets[std::string(label) + " " + hex(random, 32)] = hex(secret, n);
  }
};

struct ClientRun {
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
  u64 request = QUIC_NONE;
  u64 end = wall_us() + limit_ms * 1000;
  u32 opened = 0;
  c.flush(wall_us());
  while (wall_us() < end && !out.fin && c.conn->state < QUIC_STATE_CLOSING) {
    c.turn();
    QuicConn* q = c.conn;
    if (!opened && q->state == QUIC_STATE_ESTABLISHED) {
      u64 control;
      EXPECT_EQ(quic_conn_open_stream(q, 0, &control), 1);
      const u8 settings[] = {0x00, 0x04, 0x00};
      quic_conn_stream_write(q, control, settings, 3, 0);
      EXPECT_EQ(quic_conn_open_stream(q, 1, &request), 1);
      std::vector<u8> req = h3_request("/" + name);
      EXPECT_EQ(quic_conn_stream_write(q, request, req.data(), (u32)req.size(), 1), req.size());
      opened = 1;
    }
    for (const QuicEvent& e : c.events) {
      if (e.kind != QUIC_EVENT_STREAM_READABLE) continue;
      static u8 buf[1 << 16];
      u32 fin = 0, n;
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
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
  out.got = reader.data_bytes;
  out.digest.resize(32);
  sha256_final(&hash, out.digest.data());
  out.group = c.conn->tls.group;
  out.suite = c.conn->tls.suite;
  out.lost = c.conn->packets_lost;
  out.retry = c.conn->retry_accepted;
  out.state = c.conn->state;
  quic_conn_close(c.conn, 0x100, "done");  // H3_NO_ERROR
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
    std::string key = (k.key[0] == 'r' ? data : dir + "/") + k.key;
    std::string crt = (k.crt[0] == 'r' ? data : dir + "/") + k.crt;
    u16 port = free_port();
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir + "/htdocs"};
    argv.insert(argv.end(), k.server_args.begin(), k.server_args.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), key, crt});
    std::string keylog = dir + "/keylog.txt";
    Child server(argv, dir + "/server.log", {"SSLKEYLOGFILE=" + keylog});
    usleep(150000);
    QuicConfig cfg;
    quic_config_defaults(&cfg);
    Tls13Config& t = cfg.tls;
    t.alpn[0] = NetBytes{(const u8*)"h3", 2};
    t.alpn_count = 1;
    t.server_name = "localhost";
    std::vector<u8> leaf = x509test::pem_file(crt, "CERTIFICATE");
    sha256(leaf.data(), leaf.size(), t.pinned_digests[0]);
    t.pinned_count = 1;
    if (k.only_group) {
      t.groups[0] = k.only_group;
      t.group_count = 1;
    }
    if (k.only_suite) {
      t.suites[0] = k.only_suite;
      t.suite_count = 1;
    }
    KeyLog ours;
    t.key_log = KeyLog::fn;
    t.key_log_user = &ours;
    ClientRun r = fetch(&rng, port, "file", cfg);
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
    EXPECT_EQ(r.retry, k.retry) << k.name;
    // Every secret GnuTLS logged for this connection equals ours.
    std::string theirs = read_text(keylog);
    u32 compared = 0;
    for (auto& [label, secret] : ours.secrets) {
      size_t at = theirs.find(label + " ");
      if (at == std::string::npos) continue;
      EXPECT_EQ(theirs.substr(at + label.size() + 1, secret.size()), secret) << k.name << " " << label;
      compared++;
    }
    EXPECT_EQ(compared, 4u) << k.name << " key log:\n" << theirs;
  }
}

}  // namespace
