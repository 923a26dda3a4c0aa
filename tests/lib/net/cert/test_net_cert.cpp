/*
 * Drives a certificate store through self-signed, file and environment sources and checks which
 * identity it serves, announces and frees. Each test builds a NetCert on the fixture's counting
 * heap and moves time by hand through net_cert_tick. A tick takes two clocks: microseconds pace
 * the file polls and the delayed freeing, wall-clock seconds decide rotation. A store has to be
 * freed before the heap count is compared with zero. The last test runs openssl clients against
 * real sockets, with a small echo server answering them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/cert/net_cert.h"
#include "lib/net/x509/x509_test_util.h"
#include "os/net/os_tcp_listener.h"

using namespace x509test;

namespace {

// A heap allocator over malloc that counts live blocks, so tests see identities being freed.
struct CountingHeap {
  // Goes up per block handed out and down per non-null free; zero at the end of a test means that
  // the store gave everything back.
  i64 live = 0;
};
void* heap_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  ((CountingHeap*)ctx)->live++;
  // A 16-byte header precedes the caller's bytes and keeps them 16-aligned; align itself is not
  // consulted. aligned_alloc wants a multiple of the alignment, so the total is rounded up: size
  // 20 gives 51 / 16 * 16 = 48.
  u64* p = (u64*)aligned_alloc(16, (size + 16 + 15) / 16 * 16);
  p[0] = size;
  if (zero) memset(p + 2, 0, size);
  return p + 2;
}
void heap_free(void* ctx, void* ptr) {
  // Null must return before the count drops, or live would fall below the number of real blocks.
  if (!ptr) return;
  ((CountingHeap*)ctx)->live--;
  free((u64*)ptr - 2);
}
void* heap_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  // Always moves to a new block. With zero set the whole block is cleared before the copy, so a
  // grown tail reads as zeros. The count ends unchanged for a move and one higher when ptr is
  // null.
  void* n = heap_alloc(ctx, size, 16, zero);
  if (ptr) {
    // Two u64 back from the caller's pointer is the header word in which heap_alloc stored the
    // size.
    u64 old = ((u64*)ptr)[-2];
    memcpy(n, ptr, old < size ? old : size);
    heap_free(ctx, ptr);
  }
  return n;
}

struct Fixture : ::testing::Test {
  CountingHeap heap;
  Allocator allocator{};
  TempDir dir;
  void SetUp() override {
    // The allocator points at this fixture's own heap member, so a store must not outlive the test
    // that made it.
    allocator.alloc = heap_alloc;
    allocator.realloc = heap_realloc;
    allocator.free = heap_free;
    allocator.ctx = &heap;
  }
  std::string f(const char* name) { return dir.file(name); }
  std::string src(const std::string& rel) { return std::string(QX_SOURCE_DIR) + "/tests/data/x509/" + rel; }
  // Writes stem.key and a self-signed P-256 certificate stem.crt into the temporary directory. It
  // returns void because ASSERT_EQ can only be used in such functions.
  void make_ec(const char* stem, const char* cn = "localhost") {
    std::string out;
    ASSERT_EQ(sh(dir, std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") + stem +
                          ".key -subj /CN=" + cn + " -days 30 -out " + stem + ".crt",
                 &out),
              0)
        << out;
  }
  NetCert* files_store(const std::string& cert, const std::string& key) {
    NetCertConfig config{};
    config.mode = NET_CERT_FILES;
    config.cert_path = cert.c_str();
    config.key_path = key.c_str();
    // Starts at 1000000 us and at the wall time T; the tests of file polling count their tick
    // times from this 1000000.
    return net_cert_init(&config, &allocator, 1000000, 1800000000);
  }
};

std::string digest_hex(const u8* d) { return hex(d, 32); }

const u64 T = 1800000000;  // wall-clock seconds of the fake clock

TEST_F(Fixture, SelfSignedTimeline) {
  NetCertConfig config{};
  config.mode = NET_CERT_SELF_SIGNED;
  NetCert* c = net_cert_init(&config, &allocator, 1000000, T);
  ASSERT_NE(c, nullptr);
  // The config left both at zero, so these are the defaults: four days and ten minutes.
  EXPECT_EQ(c->config.rotate_s, 345600u);
  EXPECT_EQ(c->config.overlap_s, 600u);
  ASSERT_TRUE(net_cert_has_identity(c));
  NetCertIdentity* a = c->current;
  EXPECT_EQ(a->not_before, T - 60);
  EXPECT_EQ(a->not_after, T + NET_CERT_SELF_SIGNED_LIFETIME_S);
  EXPECT_EQ(c->generation, 1u);
  u8 d[4][32];
  ASSERT_EQ(net_cert_fingerprint(c, d, 4), 1u);
  EXPECT_EQ(digest_hex(d[0]), digest_hex(a->digest));
  u8 leaf_digest[32];
  // The published fingerprint is the SHA-256 of the leaf's DER bytes, with the leaf at chain[0].
  sha256(a->chain[0].data, a->chain[0].length, leaf_digest);
  EXPECT_EQ(digest_hex(leaf_digest), digest_hex(a->digest));

  // An endpoint takes A.
  NetEndpointCert e{};
  e.cert = c;
  net_endpoint_refresh_cert(&e);
  EXPECT_EQ(e.cert_identity, a);
  EXPECT_EQ(a->refs, 1u);
  EXPECT_EQ(e.tls_cert_count, 1u);
  EXPECT_EQ(e.tls_p256_key, a->p256_key);
  EXPECT_EQ(e.tls_rsa_key, nullptr);
  // A refresh while the same identity is current takes no second reference; otherwise one release
  // would not be enough to let it go.
  net_endpoint_refresh_cert(&e);
  EXPECT_EQ(a->refs, 1u);

  // Stays fixed through the whole rotation below, which shows that only the wall clock moves it.
  u64 us = 2000000;
  u64 renew = a->not_after - 345600 + 1;  // the first second at which less than rotate_s remains
  // Here exactly 345600 s remain, which is not yet less than rotate_s; one second later 345599
  // remain and the successor is made.
  net_cert_tick(c, us, renew - 1);
  EXPECT_EQ(c->pending, nullptr);
  net_cert_tick(c, us, renew);
  ASSERT_NE(c->pending, nullptr);
  NetCertIdentity* b = c->pending;
  ASSERT_EQ(net_cert_fingerprint(c, d, 4), 2u);  // successor first, then the current one
  EXPECT_EQ(digest_hex(d[0]), digest_hex(b->digest));
  EXPECT_EQ(digest_hex(d[1]), digest_hex(a->digest));
  // With room for one digest the successor takes it, though the current identity is still the one
  // served.
  ASSERT_EQ(net_cert_fingerprint(c, d, 1), 1u);
  EXPECT_EQ(digest_hex(d[0]), digest_hex(b->digest));
  EXPECT_EQ(c->current, a);

  // The successor is announced for overlap_s (600 s) before it is served, and the old digest stays
  // announced for another 600 s after the switch, so it disappears at renew + 1200.
  net_cert_tick(c, us, renew + 599);
  EXPECT_EQ(c->current, a);
  net_cert_tick(c, us, renew + 600);  // switch
  EXPECT_EQ(c->current, b);
  EXPECT_EQ(c->generation, b->id);
  ASSERT_EQ(net_cert_fingerprint(c, d, 4), 2u);
  EXPECT_EQ(digest_hex(d[0]), digest_hex(b->digest));
  EXPECT_EQ(digest_hex(d[1]), digest_hex(a->digest));
  net_cert_tick(c, us, renew + 1199);
  EXPECT_EQ(net_cert_fingerprint(c, d, 4), 2u);
  net_cert_tick(c, us, renew + 1200);
  ASSERT_EQ(net_cert_fingerprint(c, d, 4), 1u);
  EXPECT_EQ(digest_hex(d[0]), digest_hex(b->digest));

  // A lives while the endpoint holds it, then 30 s after the endpoint let go.
  net_cert_tick(c, us + 100000000, renew + 1300);
  EXPECT_EQ(c->identity_count, 2u);
  net_endpoint_refresh_cert(&e);
  EXPECT_EQ(e.cert_identity, b);
  EXPECT_EQ(b->refs, 1u);
  u64 released = us + 200000000;
  // The refresh has no clock, so the 30 s count from the first tick that finds the identity
  // without references. The tick before this one was 100 s earlier, and yet the identity is still
  // there.
  net_cert_tick(c, released, renew + 1400);
  EXPECT_EQ(c->identity_count, 2u);
  net_cert_tick(c, released + 29999999, renew + 1500);
  EXPECT_EQ(c->identity_count, 2u);
  net_cert_tick(c, released + 30000000, renew + 1500);
  EXPECT_EQ(c->identity_count, 1u);
  EXPECT_EQ(c->identities[0], b);
  // The endpoint still counts a reference on b here; the heap check expects the store to free it
  // all the same, so e must not be used afterwards.
  net_cert_free(c);
  EXPECT_EQ(heap.live, 0);
}

TEST_F(Fixture, RotationSettingsAreRulesOfUse) {
  struct Case {
    u32 rotate, overlap;
    bool dies;
  } cases[] = {
      {600, 300, true},
      {1209600, 600, true},
      {NET_CERT_SELF_SIGNED_LIFETIME_S, 600, true},  // would renew every overlap_s for ever
      {1209599, 600, true},
      {NET_CERT_SELF_SIGNED_LIFETIME_S - 1, 600, false},
      {0, 0, false},
  };
  // 600 fails because it equals twice 300 instead of exceeding it. 1209599 fails although it is
  // under 14 days, while the lifetime minus one passes: the effective bound is the certificate
  // lifetime. Zeros select the defaults.
  for (auto& k : cases) {
    NetCertConfig config{};
    config.mode = NET_CERT_SELF_SIGNED;
    config.rotate_s = k.rotate;
    config.overlap_s = k.overlap;
    if (k.dies) {
      // The statement runs in a child process, so the aborted init leaves this process's heap
      // count alone.
      EXPECT_DEATH(net_cert_init(&config, &allocator, 1, T),
                   "assert triggered: net cert: rotate_s must exceed twice overlap_s and stay under 14 days")
          << k.rotate;
    } else {
      NetCert* c = net_cert_init(&config, &allocator, 1, T);
      ASSERT_NE(c, nullptr);
      // Near the bound a fresh certificate is not renewed at once.
      net_cert_tick(c, 2, T + 1);
      // With rotate_s one below the lifetime, exactly rotate_s seconds remain at T + 1, so nothing
      // is due. A rotate_s equal to the lifetime would already be due at this tick.
      EXPECT_EQ(c->pending, nullptr) << k.rotate;
      net_cert_free(c);
    }
  }
}

TEST_F(Fixture, FilesReloadOnlyWhenBytesChange) {
  make_ec("a");
  NetCert* c = files_store(f("a.crt"), f("a.key"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->served_count, 1u);
  EXPECT_EQ(c->current->chain_count, 1u);
  std::vector<u8> leaf = pem_file(f("a.crt"), "CERTIFICATE");
  u8 digest[32];
  sha256(leaf.data(), (u32)leaf.size(), digest);
  EXPECT_EQ(digest_hex(c->current->digest), digest_hex(digest));
  u64 nb, na;
  // openssl stamps the real date rather than the fake T, so the expected end is read from the
  // certificate itself.
  ASSERT_TRUE(x509_cert_validity(leaf.data(), (u32)leaf.size(), &nb, &na));
  EXPECT_EQ(c->current->not_after, na);

  // Rewritten with the same bytes: nothing rebuilt.
  std::string key = read_file(f("a.key"));
  write_file(f("a.key"), key);
  // Files are polled every 5 s counted from init, so this tick does read them; the polls that
  // follow fall at 10, 15 and 20 s.
  net_cert_tick(c, 1000000 + 5000000, T + 5);
  EXPECT_EQ(c->served_count, 1u);
  // One byte more, before the poll time: not seen yet; at the poll: a new identity.
  write_file(f("a.key"), key + "\n");
  net_cert_tick(c, 1000000 + 9000000, T + 9);
  EXPECT_EQ(c->served_count, 1u);
  net_cert_tick(c, 1000000 + 10000000, T + 10);
  EXPECT_EQ(c->served_count, 2u);
  EXPECT_EQ(c->generation, 2u);
  // A broken file keeps the current identity and retries at every poll.
  write_file(f("a.key"), "nothing");
  net_cert_tick(c, 1000000 + 15000000, T + 15);
  EXPECT_EQ(c->generation, 2u);
  EXPECT_STREQ(c->last_error, "the PEM holds no certificate or no private key");
  // These are the bytes of the first load, but they differ from the newline version now served, so
  // a third identity is built. The failed poll used up no generation number.
  write_file(f("a.key"), key);
  net_cert_tick(c, 1000000 + 20000000, T + 20);
  EXPECT_EQ(c->generation, 3u);
  net_cert_free(c);
  EXPECT_EQ(heap.live, 0);
}

TEST_F(Fixture, EnvironmentModeIsReadOnce) {
  make_ec("e");
  setenv("QX_TEST_CERT_PEM", read_file(f("e.crt")).c_str(), 1);
  setenv("QX_TEST_KEY_PEM", read_file(f("e.key")).c_str(), 1);
  NetCertConfig config{};
  config.mode = NET_CERT_FILES;
  config.cert_env = "QX_TEST_CERT_PEM";
  config.key_env = "QX_TEST_KEY_PEM";
  NetCert* c = net_cert_init(&config, &allocator, 1, T);
  ASSERT_NE(c, nullptr);
  setenv("QX_TEST_KEY_PEM", (read_file(f("e.key")) + "\n").c_str(), 1);
  // A minute covers many file poll intervals, so a source that was read again would have been
  // noticed by now.
  net_cert_tick(c, 1 + 60000000, T + 60);
  EXPECT_EQ(c->served_count, 1u);
  net_cert_free(c);
  unsetenv("QX_TEST_KEY_PEM");
  // The certificate variable is still set: one missing half is enough to fail, and the heap check
  // below shows that a failed init keeps no blocks.
  EXPECT_EQ(net_cert_init(&config, &allocator, 1, T), nullptr);
  unsetenv("QX_TEST_CERT_PEM");
  EXPECT_EQ(heap.live, 0);
}

TEST_F(Fixture, ChainsAndKeyBlocks) {
  make_ec("leaf");
  make_ec("other", "other");
  std::string chain = read_file(f("leaf.crt"));
  // One leaf and eight more make nine; the store keeps the first eight and drops the last instead
  // of refusing the file.
  for (int i = 0; i < 8; i++) chain += read_file(f("other.crt"));
  write_file(f("nine.crt"), chain);
  // The EC PRIVATE KEY block wins over a PRIVATE KEY block even when it comes second.
  std::string out;
  ASSERT_EQ(sh(dir, "openssl ec -in leaf.key -out leaf.sec1.pem", &out), 0) << out;
  // If the first block won, the key would belong to the other certificate and init would return
  // null, so a non-null store proves the choice.
  write_file(f("both.key"), read_file(f("other.key")) + read_file(f("leaf.sec1.pem")));
  NetCert* c = files_store(f("nine.crt"), f("both.key"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->current->chain_count, 8u);
  std::vector<u8> other = pem_file(f("other.crt"), "CERTIFICATE");
  EXPECT_EQ(std::vector<u8>(c->current->chain[7].data, c->current->chain[7].data + c->current->chain[7].length), other);
  net_cert_free(c);
  // The other order of blocks in the key file: the same choice.
  write_file(f("both2.key"), read_file(f("leaf.sec1.pem")) + read_file(f("other.key")));
  c = files_store(f("leaf.crt"), f("both2.key"));
  ASSERT_NE(c, nullptr);
  net_cert_free(c);
  // A key of another certificate is refused.
  EXPECT_EQ(files_store(f("leaf.crt"), f("other.key")), nullptr);
  EXPECT_EQ(heap.live, 0);
}

TEST_F(Fixture, RsaIdentities) {
  std::string good_crt = src("rsa2048.crt"), good_key = src("rsa2048.key");
  write_file(f("c.crt"), read_file(good_crt));
  write_file(f("c.key"), read_file(good_key));
  NetCert* c = files_store(f("c.crt"), f("c.key"));
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->current->rsa_key, nullptr);
  EXPECT_EQ(c->current->rsa_key->bits, 2048u);
  NetEndpointCert e{};
  e.cert = c;
  net_endpoint_refresh_cert(&e);
  EXPECT_EQ(e.tls_p256_key, nullptr);
  EXPECT_EQ(e.tls_rsa_key, c->current->rsa_key);
  // The endpoint's reference keeps this identity allocated, so a later one cannot get the same
  // address and the pointer comparisons below hold.
  NetCertIdentity* first = c->current;
  struct Case {
    const char* crt;
    const char* key;
  } refused[] = {{"rsa1024.crt", "rsa1024.key"}, {"rsa8192.crt", "rsa8192.key"}, {"rsa2048.crt", "rsa3072.key"}};
  u64 us = 1000000;
  // One key below the size range, one above it, and one of an accepted size that belongs to
  // another certificate; all give the same error and leave the current identity in place.
  for (auto& k : refused) {
    write_file(f("c.crt"), read_file(src(k.crt)));
    write_file(f("c.key"), read_file(src(k.key)));
    // Moves exactly one poll interval on, so that the tick reads the new pair.
    us += 5000000;
    net_cert_tick(c, us, T);
    EXPECT_STREQ(c->last_error, "the key is not the leaf certificate's (P-256 or RSA 2048-4096)") << k.key;
    EXPECT_EQ(c->current, first);
  }
  for (const char* bits : {"3072", "4096"}) {
    write_file(f("c.crt"), read_file(src(std::string("rsa") + bits + ".crt")));
    write_file(f("c.key"), read_file(src(std::string("rsa") + bits + ".key")));
    us += 5000000;
    net_cert_tick(c, us, T);
    EXPECT_NE(c->current, first) << bits;
    EXPECT_EQ(c->current->rsa_key->bits, (u32)atoi(bits));
  }
  // The endpoint was never refreshed again and still holds the first identity; its reference is
  // dropped by hand before the store goes.
  e.cert_identity->refs--;
  net_cert_free(c);
  EXPECT_EQ(heap.live, 0);
}

// Accepts TLS connections and answers each first line upper-cased; connections stay open
// across calls of run until the server is destroyed.
struct EchoServer {
  struct Peer {
    TcpConnection* c;
    std::string in;
    bool answered;
  };
  TcpListener* l;
  std::vector<Peer> peers;
  template <typename F>
  void run(u32 timeout_ms, F done) {
    char buf[4096];
    // The condition does the serving itself: each evaluation accepts, reads and answers, then asks
    // done(). A timeout is not reported, so callers check their result again afterwards.
    nettest::wait_until(
        [&] {
          while (TcpConnection* c = os_tcp_accept(l)) peers.push_back({c, "", false});
          for (Peer& p : peers) {
            // The receive fills buf before append runs, and its return value is the number of
            // bytes to add. A partial line waits in p.in for the next round.
            p.in.append(buf, os_tcp_recv(p.c, buf, sizeof(buf), nullptr));
            size_t nl = p.in.find('\n');
            if (!p.answered && nl != std::string::npos) {
              std::string reply = p.in.substr(0, nl + 1);
              // The cast keeps bytes above 127 from reaching toupper as negative values, which is
              // undefined.
              for (char& ch : reply) ch = (char)toupper((unsigned char)ch);
              os_tcp_send(p.c, reply.data(), (u32)reply.size());
              p.answered = true;
            }
          }
          return done();
        },
        timeout_ms);
  }
  ~EchoServer() {
    for (Peer& p : peers) os_tcp_close(p.c);
  }
};

// The SHA-256 of the first certificate s_client printed.
std::string leaf_digest_of(const std::string& path) {
  std::vector<u8> leaf = pem_file(path, "CERTIFICATE");
  // No certificate gives an empty string, which matches no digest, instead of the hash of zero
  // bytes.
  if (leaf.empty()) return "";
  u8 d[32];
  sha256(leaf.data(), (u32)leaf.size(), d);
  return digest_hex(d);
}

TEST_F(Fixture, ListenersServeTheCurrentIdentity) {
  // Writing to a client that has already exited would otherwise kill the test process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  NetCertConfig config{};
  config.mode = NET_CERT_SELF_SIGNED;
  u64 now = (u64)time(nullptr);
  NetCert* c = net_cert_init(&config, &allocator, 1, now);
  ASSERT_NE(c, nullptr);
  // Port 0 lets the system pick a free port, which is read back for the clients.
  TcpListener* l = net_cert_tls_listen(c, "127.0.0.1", 0);
  ASSERT_NE(l, nullptr);
  std::string port = std::to_string(os_tcp_listener_port(l));
  std::string first_digest = digest_hex(c->current->digest);

  nettest::Child one;
  ASSERT_TRUE(one.start({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-showcerts", "-ign_eof"},
                        f("one.out"), true));
  EchoServer server{l, {}};
  // s_client prints this line after the certificates, so once it appears the leaf can be read from
  // the output.
  server.run(10000, [&] { return read_file(f("one.out")).find("Verify return code") != std::string::npos; });
  EXPECT_EQ(leaf_digest_of(f("one.out")), first_digest);

  // Rotate: successor announced, then served.
  u64 renew = c->current->not_after - 345600 + 1;
  // The first tick creates the successor, the second, 600 s later on the wall clock, switches to
  // it. The listener stays open and must pick up the change by itself.
  net_cert_tick(c, 2, renew);
  net_cert_tick(c, 3, renew + 600);
  std::string second_digest = digest_hex(c->current->digest);
  ASSERT_NE(second_digest, first_digest);
  nettest::Child two;
  ASSERT_TRUE(two.start({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-showcerts", "-ign_eof"},
                        f("two.out"), true));
  two.write_stdin("second\n");
  // This client connected before the rotation; its answer shows that a session begun with the old
  // identity keeps working in both directions.
  one.write_stdin("first still open\n");
  // The clients send lower case, so the upper-case text can only have come back from the server.
  server.run(10000, [&] {
    return read_file(f("two.out")).find("SECOND") != std::string::npos &&
           read_file(f("one.out")).find("FIRST STILL OPEN") != std::string::npos;
  });
  EXPECT_NE(read_file(f("one.out")).find("FIRST STILL OPEN"), std::string::npos) << read_file(f("one.out"));
  EXPECT_NE(read_file(f("two.out")).find("SECOND"), std::string::npos) << read_file(f("two.out"));
  EXPECT_EQ(leaf_digest_of(f("two.out")), second_digest);
  one.kill_now();
  two.kill_now();

  // Eight listeners at most.
  for (int i = 1; i < 8; i++) EXPECT_NE(net_cert_tls_listen(c, "127.0.0.1", 0), nullptr) << i;
  EXPECT_EQ(net_cert_tls_listen(c, "127.0.0.1", 0), nullptr);
  net_cert_free(c);
}

}  // namespace
