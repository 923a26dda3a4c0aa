// DTLS 1.2 against OpenSSL's libssl over memory BIOs, both roles: suites x groups x srtp
// profiles x MTU (fragmentation) x with and without the cookie exchange; the master secret is
// compared with OpenSSL's key log. Then the refusals a real peer brings about.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>
#include <unistd.h>

#include "lib/net/dtls/dtls_peer_util.h"

using namespace dtlstest;

namespace {

// Runs the DTLS stack under test against OpenSSL inside one process, handing datagrams across as
// byte vectors. OsslIdentity supplies a key, a self-signed certificate and the SHA-256 fingerprint
// that tests copy into our connection's config, and OsslPeer wraps an SSL object over two memory
// BIOs. pump() alternates the two ends on a virtual clock, while the lossy relay test uses real
// time because OpenSSL runs its own timers. Secrets logged by OpenSSL collect in the global
// g_keylog, which has to be cleared before a handshake whose log is searched. One test skips
// OpenSSL and feeds a handmade ServerHello to the message handler.
struct OsslIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  u8 fingerprint[32] = {};
  explicit OsslIdentity(bool rsa = false) {
    key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Validity is given as offsets in seconds from now: from one hour ago until one day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"peer", -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // The name, dates and public key must be in place before X509_sign, since the signature covers
    // them.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free below. The
    // fingerprint covers the whole encoded certificate including the signature, so it has to be
    // taken after signing.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    sha256(der, (u64)n, fingerprint);
    OPENSSL_free(der);
  }
  // An OsslPeer's SSL_CTX holds its own references to the key and certificate, so either object
  // may be destroyed first.
  ~OsslIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Shared by every OsslPeer, because the key log callback is a plain function without a user
// pointer. OpenSSL passes each line without a newline.
std::string g_keylog;
void keylog(const SSL*, const char* line) { g_keylog += std::string(line) + "\n"; }
// Returning 1 accepts any chain, so self-signed certificates pass without a CA store.
int accept_any(int, X509_STORE_CTX*) { return 1; }
// A constant cookie is enough here: the memory BIOs have no peer address to bind it to.
int cookie_make(SSL*, unsigned char* cookie, unsigned int* len) {
  memcpy(cookie, "cookie-123", 10);
  *len = 10;
  return 1;
}
// The length is compared first, so memcmp does not read past a shorter cookie.
int cookie_check(SSL*, const unsigned char* cookie, unsigned int len) {
  return len == 10 && memcmp(cookie, "cookie-123", 10) == 0;
}

struct OsslPeer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // rbio holds what give() puts in and wbio what take() fetches. SSL_set_bio passes ownership of
  // both to ssl, so they are not freed separately.
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  bool server;
  OsslPeer(bool is_server, const OsslIdentity* id, const char* ciphers, const char* groups, const char* srtp, u32 mtu,
           bool cookies, bool verify = true) : server(is_server) {
    ctx = SSL_CTX_new(DTLS_method());
    // Equal minimum and maximum pin OpenSSL to DTLS 1.2, whatever our side offers.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL_CTX_set1_groups_list(ctx, groups);
    if (srtp) {
      // This call returns 0 on success, unlike most of the OpenSSL API.
      EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, srtp), 0);
    }
    // A null identity gives a peer that has no certificate to present.
    if (id) {
      SSL_CTX_use_certificate(ctx, id->cert);
      SSL_CTX_use_PrivateKey(ctx, id->key);
    }
    // On a server SSL_VERIFY_PEER is what makes OpenSSL send a CertificateRequest; with verify
    // false it asks for none. accept_any then approves whatever arrives.
    if (verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
    SSL_CTX_set_keylog_callback(ctx, keylog);
    if (cookies) {
      SSL_CTX_set_cookie_generate_cb(ctx, cookie_make);
      SSL_CTX_set_cookie_verify_cb(ctx, cookie_check);
    }
    ssl = SSL_new(ctx);
    // The callbacks alone change nothing: this option makes the server answer the first
    // ClientHello with a HelloVerifyRequest.
    if (cookies) SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
    // A memory BIO has no path MTU to query, so the query is switched off and the sizes are set by
    // hand. SSL_set_mtu gets 28 bytes less than the link MTU, for example 272 for 300.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, mtu - 28);
    DTLS_set_link_mtu(ssl, mtu);
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    // An empty BIO must report -1, meaning retry later. A return of 0 would look like end of file
    // and end the connection instead of leaving OpenSSL waiting for the next datagram.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    if (server) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
  }
  ~OsslPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // The result is ignored because stopping to wait for input is the normal outcome; tests judge
  // the handshake by the state of both ends afterwards. Once the handshake is finished this does
  // nothing, and SSL_read has to process further records.
  void step() {
    if (!SSL_is_init_finished(ssl)) SSL_do_handshake(ssl);
  }
  // Everything OpenSSL wrote since the last call (records back to back).
  Datagram take() {
    // A memory BIO keeps no datagram boundaries, so a flight of several fragments comes out as one
    // Datagram that may be longer than the MTU.
    Datagram d(BIO_ctrl_pending(wbio));
    if (!d.empty()) BIO_read(wbio, d.data(), (int)d.size());
    return d;
  }
  void give(const Datagram& d) { BIO_write(rbio, d.data(), (int)d.size()); }
};

// Alternates the two ends until neither has anything more to say.
void pump(DtlsConn* ours, OsslPeer* peer, std::vector<std::string>* from_peer = nullptr) {
  // Virtual time in microseconds. It restarts at 0 in each call and moves only by jumping to our
  // next deadline.
  u64 now = 0;
  // The cap ends a handshake that never settles; the caller's assertions then report the state
  // reached.
  for (int round = 0; round < 40; ++round) {
    bool moved = false;
    peer->step();
    Datagram d = peer->take();
    if (!d.empty()) {
      moved = true;
      deliver(ours, d, now);
    }
    // The peer answers after each datagram rather than after the whole flight, so its reply can
    // reach us before our next datagram reaches it.
    for (Datagram& o : drain(ours)) {
      moved = true;
      peer->give(o);
      peer->step();
      Datagram back = peer->take();
      if (!back.empty()) deliver(ours, back, now);
    }
    // Application data is readable only after the handshake. SSL_read returns one record per call
    // and a value of 0 or less once nothing is left.
    if (SSL_is_init_finished(peer->ssl) && from_peer) {
      char buf[2048];
      int n;
      while ((n = SSL_read(peer->ssl, buf, sizeof buf)) > 0) from_peer->push_back(std::string(buf, n));
    }
    if (!moved) {
      // Let a lost or withheld flight go out again.
      if (dtls_state(ours) == DTLS_STATE_HANDSHAKING && dtls_next_timeout(ours) != ~0ull) {
        // Both ends are quiet, so time jumps straight to the deadline instead of sleeping.
        now = dtls_next_timeout(ours);
        dtls_check_timeout(ours, now);
        if (drain(ours).empty() && round > 30) break;
        continue;
      }
      break;
    }
  }
}

// Returns 0 when no profile was negotiated, the same value the matrix expects from
// dtls_srtp_profile. The cast is there because the OpenSSL function takes a non-const SSL.
u16 openssl_srtp(const SSL* ssl) {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile((SSL*)ssl);
  return p ? (u16)p->id : 0;
}

// Writes the high nibble first, two digits per byte: 0xA5 becomes "A5".
std::string hexs(const u8* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

TEST(DtlsOpenSsl, Dtls12MatrixBothRoles) {
  LaneContext lane;
  Identities ids;
  OsslIdentity peer_id;
  struct Suite {
    const char* name;
    u16 id;
  } suites[] = {{"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B}, {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9}};
  struct Group {
    // The names configure OpenSSL's preference list, and id is the group expected to win: 29 is
    // X25519 although P-256 is offered too.
    const char* name;
    u16 id;
  } groups[] = {{"X25519:P-256", 29}, {"P-256", 23}};  // the certificates are P-256 keys
  struct Srtp {
    const char* name;
    u16 id;
  } srtps[] = {{nullptr, 0}, {"SRTP_AES128_CM_SHA1_80", 1}, {"SRTP_AEAD_AES_128_GCM", 7}};
  int runs = 0;
  for (int ours_server = 0; ours_server < 2; ++ours_server)
    for (const Suite& s : suites)
      for (const Group& g : groups)
        for (const Srtp& p : srtps)
          for (u32 mtu : {1200u, 300u})
            for (bool cookies : {false, true}) {
              if (ours_server && cookies) continue;  // the cookie exchange is the OpenSSL server's
              SCOPED_TRACE(testing::Message() << "ours_server " << ours_server << " " << s.name << " " << g.name << " "
                                              << (p.name ? p.name : "no srtp") << " mtu " << mtu << " cookies "
                                              << cookies);
              g_keylog.clear();
              DtlsConfig cfg{};
              cfg.role = (u32)ours_server;
              cfg.versions = ours_server ? 3 : 0;
              cfg.mtu = mtu;
              PeerConn ours(cfg, ours_server ? &ids.server : &ids.client, &ids.server, 3);
              // The constructor was given ids.server as the peer, but the far end presents
              // OpenSSL's certificate. Without this copy the handshake would end in the
              // fingerprint mismatch that Refusals checks.
              memcpy(ours.c->config.peer_fingerprint, peer_id.fingerprint, 32);
              OsslPeer peer(!ours_server, &peer_id, s.name, g.name, p.name, mtu, cookies);
              std::vector<std::string> got;
              pump(ours.c, &peer, &got);
              ASSERT_EQ(dtls_state(ours.c), DTLS_STATE_CONNECTED) << dtls_error_text(ours.c);
              ASSERT_TRUE(SSL_is_init_finished(peer.ssl));
              EXPECT_EQ(dtls_version(ours.c), 12u);
              EXPECT_EQ(SSL_version(peer.ssl), DTLS1_2_VERSION);
              EXPECT_EQ(ours.c->suite, s.id);
              EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(peer.ssl)), s.id);
              EXPECT_EQ(ours.c->group, g.id);
              EXPECT_EQ(dtls_srtp_profile(ours.c), p.id);
              EXPECT_EQ(openssl_srtp(peer.ssl), p.id);
              // A key log entry is the label, the client random and the 48-byte master secret in
              // hex. Finding it shows that both ends derived the same secret; upper-casing both
              // strings keeps the case of the hex digits out of the comparison.
              std::string line = "CLIENT_RANDOM " + hexs(ours.c->client_random, 32) + " " + hexs(ours.c->master_secret, 48);
              std::string log = g_keylog;
              for (char& ch : log) ch = (char)toupper(ch);
              for (char& ch : line) ch = (char)toupper(ch);
              EXPECT_NE(log.find(line), std::string::npos) << g_keylog;
              // A server that supports 1.3 but settles on 1.2 marks the last 8 of its 32 random
              // bytes, hence offset 24.
              if (ours_server) {
                u8 sr[32];
                SSL_get_server_random(peer.ssl, sr, 32);
                EXPECT_EQ(0, memcmp(sr + 24, "DOWNGRD\x01", 8));
              }
              // Data both ways.
              std::string big(mtu == 300 ? 200 : 1100, 'q');
              for (const std::string& m : {std::string("from ours"), big}) peer.give(seal(ours.c, m));
              got.clear();
              pump(ours.c, &peer, &got);
              ASSERT_EQ(got.size(), 2u);
              EXPECT_EQ(got[0], "from ours");
              EXPECT_EQ(got[1], big);
              ASSERT_EQ(SSL_write(peer.ssl, "from openssl", 12), 12);
              deliver(ours.c, peer.take(), 0);
              ASSERT_EQ(ours.sink.data.size(), 1u);
              EXPECT_EQ(text_of(ours.sink.data[0]), "from openssl");
              runs++;
            }
  // As client 2 suites x 2 groups x 3 profiles x 2 MTUs x 2 cookie settings give 48 runs; as
  // server, without cookies, 24 more.
  EXPECT_EQ(runs, 72);
}

TEST(DtlsOpenSsl, Refusals) {
  LaneContext lane;
  Identities ids;
  OsslIdentity peer_id;
  const char* ecdsa = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305";
  {  // Our client was given another fingerprint: bad_certificate.
    // The expected fingerprint stays that of ids.server, while OpenSSL presents peer_id.
    PeerConn ours(DtlsConfig{}, &ids.client, &ids.server, 3);
    OsslPeer peer(true, &peer_id, ecdsa, "X25519:P-256", nullptr, 1200, false);
    pump(ours.c, &peer);
    EXPECT_STREQ(dtls_error_text(ours.c), "peer certificate does not match its fingerprint");
    EXPECT_EQ(ours.c->last_alert, 42);
    EXPECT_NE(SSL_get_error(peer.ssl, -1), SSL_ERROR_NONE);
  }
  {  // An OpenSSL client without a certificate: certificate_required.
    DtlsConfig cfg{};
    cfg.role = 1;
    PeerConn ours(cfg, &ids.server, &ids.client, 3);
    OsslPeer peer(false, nullptr, ecdsa, "X25519:P-256", nullptr, 1200, false);
    pump(ours.c, &peer);
    EXPECT_STREQ(dtls_error_text(ours.c), "peer sent no certificate");
    EXPECT_EQ(ours.c->last_alert, 116);
  }
  {  // RSA-only suites.
    DtlsConfig cfg{};
    cfg.role = 1;
    PeerConn ours(cfg, &ids.server, &ids.client, 3);
    // The cipher list shares nothing with the ECDSA suites, so our server has nothing to choose
    // from the ClientHello.
    OsslPeer peer(false, &peer_id, "ECDHE-RSA-AES128-GCM-SHA256", "X25519:P-256", nullptr, 1200, false);
    pump(ours.c, &peer);
    EXPECT_STREQ(dtls_error_text(ours.c), "no common cipher suite");
  }
  for (int ours_server = 0; ours_server < 2; ++ours_server) {  // no extended master secret
    DtlsConfig cfg{};
    cfg.role = (u32)ours_server;
    PeerConn ours(cfg, ours_server ? &ids.server : &ids.client, &ids.server, 3);
    memcpy(ours.c->config.peer_fingerprint, peer_id.fingerprint, 32);
    OsslPeer peer(!ours_server, &peer_id, ecdsa, "X25519:P-256", nullptr, 1200, false);
    // Has to be set before the first step, since the hello messages carry the extension.
    SSL_set_options(peer.ssl, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    pump(ours.c, &peer);
    EXPECT_STREQ(dtls_error_text(ours.c),
                 ours_server ? "client lacks extended master secret" : "server lacks extended master secret");
  }
  {  // A server that asks for no certificate gets none.
    PeerConn ours(DtlsConfig{}, &ids.client, &ids.server, 3);
    memcpy(ours.c->config.peer_fingerprint, peer_id.fingerprint, 32);
    // The last argument turns verification off, so the server sends no CertificateRequest.
    OsslPeer peer(true, &peer_id, ecdsa, "P-256", nullptr, 1200, false, false);
    pump(ours.c, &peer);
    ASSERT_EQ(dtls_state(ours.c), DTLS_STATE_CONNECTED) << dtls_error_text(ours.c);
    EXPECT_FALSE(ours.c->certificate_requested);
    // SSL_get1 returns a reference the caller must release; X509_free accepts the null expected
    // here.
    X509* got = SSL_get1_peer_certificate(peer.ssl);
    EXPECT_EQ(got, nullptr);
    X509_free(got);
  }
  {  // An RSA client certificate under the fingerprint the server was given: OpenSSL withholds it
     // from a request for ECDSA certificates, so the server sees none (the key check itself is
     // in the identity tests).
    OsslIdentity rsa(true);
    DtlsConfig cfg{};
    cfg.role = 1;
    PeerConn ours(cfg, &ids.server, &ids.client, 3);
    // The fingerprint matches the RSA certificate, so a mismatch cannot be the cause of the
    // refusal.
    memcpy(ours.c->config.peer_fingerprint, rsa.fingerprint, 32);
    OsslPeer peer(false, &rsa, ecdsa, "X25519:P-256", nullptr, 1200, false);
    pump(ours.c, &peer);
    const char* text = dtls_error_text(ours.c);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "peer sent no certificate");
  }
}

TEST(DtlsOpenSsl, Dtls13OnlyClientRefusesADtls12ServerHello) {
  LaneContext lane;
  Identities ids;
  DtlsConfig cfg{};
  cfg.versions = 2;
  PeerConn ours(cfg, &ids.client, &ids.server, 3);
  // ServerHello body: version 0xFEFD, 32 random bytes, empty session id, suite 0xC02B, null
  // compression, then 4 bytes of extensions holding an empty extended_master_secret (23). There is
  // no supported_versions extension, so it selects DTLS 1.2.
  std::vector<u8> sh = {0xFE, 0xFD};
  sh.resize(2 + 32, 0x42);
  sh.insert(sh.end(), {0, 0xC0, 0x2B, 0, 0, 4, 0, 23, 0, 0});
  dtls_handshake_message(ours.c, 2, 0, sh.data(), (u32)sh.size(), 0, 0);
  EXPECT_STREQ(dtls_error_text(ours.c), "server picked a version we did not offer");
  // Alert 70 is protocol_version.
  EXPECT_EQ(ours.c->alert_to_send, 70);
}

}  // namespace

namespace {

// Microseconds on a clock that does not step when the wall time is changed.
u64 real_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000 + (u64)ts.tv_nsec / 1000;
}

// OpenSSL passes 0 when it first arms the timer, then the last value, so the timeouts run 20, 40,
// 80 ms and so on.
unsigned int short_timer(SSL*, unsigned int previous) { return previous ? previous * 2 : 20000; }

// Handshakes with OpenSSL through a relay that drops 10 %, duplicates 1 % and reorders. OpenSSL
// keeps its own time, so both ends run on the monotonic clock here with first timeouts of 20 ms. Then data both ways: what arrives is accepted once and intact.
TEST(DtlsOpenSsl, ThroughALossyRelay) {
  LaneContext lane;
  Identities ids;
  OsslIdentity peer_id;
  for (int ours_server = 0; ours_server < 2; ++ours_server)
    for (u64 seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "ours_server " << ours_server << " seed " << seed);
      DtlsConfig cfg{};
      cfg.role = (u32)ours_server;
      cfg.mtu = 300;
      cfg.initial_timeout = 20000;
      PeerConn ours(cfg, ours_server ? &ids.server : &ids.client, &ids.server, (u8)seed);
      memcpy(ours.c->config.peer_fingerprint, peer_id.fingerprint, 32);
      OsslPeer peer(!ours_server, &peer_id, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519:P-256", nullptr, 300, false);
      DTLS_set_timer_cb(peer.ssl, short_timer);
      Shuffler net(seed);
      net.loss_pct = 10;
      net.dup_pct = 1;
      u64 start = real_us(), now = 0;
      std::vector<std::pair<int, Datagram>> queue;  // 0 to ours, 1 to OpenSSL
      // Loss is drawn first, so a dropped datagram is never duplicated. One time in four the two
      // newest entries swap, which may also exchange datagrams of opposite directions.
      auto relay = [&](int to, const Datagram& d) {
        if (net.next() % 100 < net.loss_pct) return;
        queue.emplace_back(to, d);
        if (net.next() % 100 < net.dup_pct) queue.emplace_back(to, d);
        if (queue.size() > 1 && net.next() % 4 == 0) std::swap(queue[queue.size() - 1], queue[queue.size() - 2]);
      };
      std::vector<std::string> got;
      for (int round = 0; round < 20000; ++round) {
        peer.step();
        // Neither side sends application data before this loop ends, so discarding buf loses none
        // of the messages counted later.
        if (SSL_is_init_finished(peer.ssl)) {  // reads (and answers) resent handshake records
          char buf[256];
          SSL_read(peer.ssl, buf, sizeof buf);
        }
        Datagram d = peer.take();
        if (!d.empty()) relay(0, d);
        for (Datagram& o : drain(ours.c)) relay(1, o);
        if (!queue.empty()) {
          // The entry is copied out before erase shifts the queue. One datagram is delivered per
          // round, and timers are looked at only when the queue is empty.
          auto [to, q] = queue.front();
          queue.erase(queue.begin());
          if (to == 0) deliver(ours.c, q, now);
          else peer.give(q);
          continue;
        }
        // Waiting for sending to clear lets our last flight leave completely. A state beyond
        // CONNECTED also ends the loop, and the assertion below prints its error.
        bool done = dtls_state(ours.c) == DTLS_STATE_CONNECTED && SSL_is_init_finished(peer.ssl) && !ours.c->sending;
        if (done || dtls_state(ours.c) > DTLS_STATE_CONNECTED) break;
        struct timeval tv;
        // A remaining time of zero means OpenSSL's timer has expired; DTLSv1_handle_timeout then
        // resends its flight.
        if (DTLSv1_get_timeout(peer.ssl, &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) DTLSv1_handle_timeout(peer.ssl);
        usleep(1000);
        // The clock for our side advances on idle rounds only; deliveries in between reuse the
        // last value.
        now = real_us() - start;
        if (dtls_next_timeout(ours.c) <= now) dtls_check_timeout(ours.c, now);
      }
      ASSERT_EQ(dtls_state(ours.c), DTLS_STATE_CONNECTED)
          << dtls_error_text(ours.c) << " hs " << ours.c->handshake_state << " openssl " << SSL_state_string_long(peer.ssl)
          << " timeout " << dtls_next_timeout(ours.c) << " now " << now << " sending " << ours.c->sending;
      ASSERT_TRUE(SSL_is_init_finished(peer.ssl));
      // Application data is not retransmitted, so whatever the relay drops here stays lost.
      for (int i = 0; i < 50; ++i) relay(1, seal(ours.c, "r" + std::to_string(i), now));
      for (int i = 0; i < 50; ++i) {
        std::string m = "o" + std::to_string(i);
        SSL_write(peer.ssl, m.data(), (int)m.size());
        relay(0, peer.take());
      }
      for (auto& [to, q] : queue) {
        if (to == 0) {
          deliver(ours.c, q, now);
        } else {
          peer.give(q);
          char buf[256];
          int n;
          while ((n = SSL_read(peer.ssl, buf, sizeof buf)) > 0) got.emplace_back(buf, n);
        }
      }
      std::vector<std::string> ours_got;
      for (auto& v : ours.sink.data) ours_got.push_back(text_of(v));
      // Sorting puts equal strings side by side, so std::unique finds any message accepted twice.
      // About 45 of 50 should survive 10 % loss; more than 30 leaves a wide margin.
      for (auto* list : {&got, &ours_got}) {
        std::sort(list->begin(), list->end());
        EXPECT_EQ(std::unique(list->begin(), list->end()), list->end());
        EXPECT_GT(list->size(), 30u);
      }
      // The first letter names the sender, so neither end accepted a message of its own.
      for (auto& g : got) EXPECT_EQ(g[0], 'r');
      for (auto& g : ours_got) EXPECT_EQ(g[0], 'o');
    }
}

}  // namespace
