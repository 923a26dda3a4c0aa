// Whole ACME issuances against Pebble (Debian's pebble package) on 127.0.0.1: its listener has a
// certificate made with openssl here and trusted through SSL_CERT_FILE; pebble-challtestsrv
// answers its DNS lookups with 127.0.0.1 and runs no challenge servers of its own, so the
// HTTP-01 challenge reaches the client's own responder on Pebble's httpPort.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_core.h"
#include "os/http/os_http.h"
#include "os/net/net_test_util.h"
#include "os/net/os_tls.h"

using nettest::read_file;
using nettest::TempDir;
using nettest::write_file;

namespace {

struct Pebble {
  TempDir dir;
  nettest::Child challtestsrv, pebble;
  u16 base = (u16)(30000 + (getpid() * 7) % 20000);
  u16 port_acme() const { return base; }
  u16 port_management() const { return base + 1; }
  u16 port_http01() const { return base + 2; }
  u16 port_tls() const { return base + 3; }
  u16 port_dns() const { return base + 4; }
  u16 port_chall() const { return base + 5; }
  bool ok = false;

  int sh(const std::string& cmd, std::string* out = nullptr) {
    std::string log = dir.file("sh.out");
    int rc = nettest::run({"/bin/sh", "-c", "cd '" + dir.path + "' && " + cmd}, log, 60000);
    if (out) *out = read_file(log);
    return rc;
  }

  explicit Pebble(const char* nonce_reject = "0") {
    std::string out;
    if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem "
           "-days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost",
           &out) != 0) {
      ADD_FAILURE() << out;
      return;
    }
    write_file(dir.file("pebble.json"),
               "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(port_acme()) +
                   "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(port_management()) +
                   "\", \"certificate\": \"" + dir.file("cert.pem") + "\", \"privateKey\": \"" + dir.file("key.pem") +
                   "\", \"httpPort\": " + std::to_string(port_http01()) + ", \"tlsPort\": " + std::to_string(port_tls()) +
                   ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}");
    challtestsrv.start({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                        "127.0.0.1:" + std::to_string(port_dns()), "-http01", "", "-https01", "", "-tlsalpn01", "",
                        "-management", "127.0.0.1:" + std::to_string(port_chall())},
                       dir.file("challtestsrv.log"), false);
    setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    setenv("PEBBLE_WFE_NONCEREJECT", nonce_reject, 1);
    pebble.start({"/usr/bin/pebble", "-config", dir.file("pebble.json"), "-dnsserver",
                  "127.0.0.1:" + std::to_string(port_dns())},
                 dir.file("pebble.log"), false);
    // The client trusts Pebble's listener the way it trusts any server: through the trust store.
    setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
    std::string pem = read_file(dir.file("cert.pem"));
    os_tls_client_trust_pem(pem.data(), (u32)pem.size());
    for (int i = 0; i < 300 && !ok; i++) {
      ok = sh("curl -s --cacert cert.pem -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(port_acme()) +
              "/dir | grep -q 200") == 0;
      if (!ok) usleep(20000);
    }
    if (!ok) ADD_FAILURE() << "pebble did not start: " << read_file(dir.file("pebble.log"));
  }
  std::string directory() const { return "https://127.0.0.1:" + std::to_string(port_acme()) + "/dir"; }
};

struct Store {
  Arena* arena = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  NetCert* cert = nullptr;
  u64 now_us = 5000000000ull;
  u64 now_s = (u64)time(nullptr);
  Store() { arena_allocator(&alloc, arena); }
  ~Store() {
    net_cert_free(cert);
    arena_destroy(arena);
    http_pool_clear();  // parked keep-alive connections to Pebble
  }
  bool start(const Pebble& p, const std::string& folder, const char* name, u16 http01_port) {
    NetCertConfig c = {};
    c.mode = NET_CERT_ACME;
    c.name = name;
    std::string dir = p.directory();
    c.acme_directory = dir.c_str();
    c.acme_store = folder.c_str();
    c.http01_address = "127.0.0.1";
    c.http01_port = http01_port;
    cert = net_cert_init(&c, &alloc, now_us, now_s);
    return cert != nullptr;
  }
  // Ticks on a clock that runs 20 times faster than the wall (polls come after whole seconds)
  // until done() or the step bound.
  template <typename F>
  bool run(F done, u32 steps = 6000) {
    for (u32 i = 0; i < steps; i++) {
      net_cert_tick(cert, now_us, now_s);
      if (done()) return true;
      usleep(5000);
      now_us += 100000;
    }
    return false;
  }
};

std::string hex(const u8* d, u32 n) {
  std::string s;
  char b[3];
  for (u32 i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(AcmePebble, IssuesStoresServesAndRenewsLater) {
  Pebble p;
  ASSERT_TRUE(p.ok);
  std::string folder = p.dir.file("store");
  {
    Store s;
    ASSERT_TRUE(s.start(p, folder, "acme.test", p.port_http01()));
    ASSERT_TRUE(s.run([&] { return s.cert->acme_issued == 1; })) << s.cert->last_error << "\n"
                                                                     << read_file(p.dir.file("pebble.log"));
    NetAcme* a = (NetAcme*)s.cert->acme;
    EXPECT_NE(a->account_url, nullptr);  // created once with "jwk"; Pebble took "kid" for the rest
    EXPECT_EQ(a->state, (u32)ACME_IDLE);
    EXPECT_EQ(s.cert->acme_failures, 0u);
    // cert.pem verifies against Pebble's root and the served digest is the leaf's.
    std::string out;
    ASSERT_EQ(p.sh("curl -s --cacert cert.pem https://127.0.0.1:" + std::to_string(p.port_management()) +
                       "/roots/0 > root.pem && openssl verify -CAfile root.pem -untrusted store/cert.pem store/cert.pem",
                   &out),
              0)
        << out;
    ASSERT_EQ(p.sh("openssl x509 -in store/cert.pem -outform DER | sha256sum | cut -c1-64", &out), 0);
    ASSERT_NE(s.cert->current, nullptr);
    EXPECT_EQ(out.substr(0, 64), hex(s.cert->current->digest, 32));
    for (const char* f : {"account.key", "cert.key"}) {
      struct stat st;
      ASSERT_EQ(stat((folder + "/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // Idle until renewal: a third of the lifetime before not_after.
    const NetCertIdentity* id = s.cert->current;
    u64 renew_at = id->not_after - (id->not_after - id->not_before) / 3;
    EXPECT_EQ(a->next_time, s.now_us + (renew_at - s.now_s) * 1000000);
  }
  // A restart serves the saved certificate at once and waits for the renewal time.
  Store again;
  ASSERT_TRUE(again.start(p, folder, "acme.test", p.port_http01()));
  EXPECT_TRUE(net_cert_has_identity(again.cert));
  NetAcme* a = (NetAcme*)again.cert->acme;
  EXPECT_GT(a->next_time, again.now_us + 86400ull * 1000000);
}

TEST(AcmePebble, IpIdentifiersAndNonceRejects) {
  // Pebble refuses a quarter of the nonces: badNonce resends carry the orders through. Four refusals
  // of one request in a row end an attempt (about one attempt in twenty here); at 40 % that was one
  // in four, and all four attempts the test waits for failed about once in two hundred runs.
  Pebble p("25");
  ASSERT_TRUE(p.ok);
  Store s;
  ASSERT_TRUE(s.start(p, p.dir.file("store"), "127.0.0.1", p.port_http01()));
  ASSERT_TRUE(s.run([&] { return s.cert->acme_issued == 1 || s.cert->acme_failures > 3; })) << s.cert->last_error;
  EXPECT_EQ(s.cert->acme_issued, 1u) << s.cert->last_error;
  std::string out;
  ASSERT_EQ(p.sh("openssl x509 -in store/cert.pem -noout -ext subjectAltName", &out), 0);
  EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
}

TEST(AcmePebble, AFailedChallengeStartsANewOrderNextTime) {
  Pebble p;
  ASSERT_TRUE(p.ok);
  Store s;
  // The responder listens where Pebble does not look: the authorization fails.
  ASSERT_TRUE(s.start(p, p.dir.file("store"), "acme.test", (u16)(p.port_http01() + 10)));
  ASSERT_TRUE(s.run([&] { return s.cert->acme_failures == 1; })) << s.cert->last_error;
  EXPECT_STREQ(s.cert->last_error, "ACME: the authorization failed");
  NetAcme* a = (NetAcme*)s.cert->acme;
  EXPECT_EQ(a->last_url, nullptr);
  // After the back-off the next attempt orders anew (nonce, then a new order), not a poll.
  s.now_us = a->next_time;
  net_cert_tick(s.cert, s.now_us, s.now_s);
  EXPECT_EQ(a->state, (u32)ACME_NONCE);
  ASSERT_TRUE(s.run([&] { return a->state == ACME_AUTHORIZATION || s.cert->acme_failures == 2; }));
  EXPECT_EQ(a->state, (u32)ACME_AUTHORIZATION);
}

}  // namespace
