// Key derivation against OpenSSL's KDFs (TLS1-PRF, TLS13-KDF with the "dtls13" prefix), the
// HelloRetryRequest transcript, and the identity: fingerprints against the openssl command and
// the peer-certificate check.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "lib/net/dtls/dtls_test_util.h"

using namespace dtlstest;

namespace {

// OpenSSL's TLS1-PRF has no separate label parameter, so callers put the label in front of the
// seed. A failed derivation is recorded by EXPECT and the output buffer is still returned.
std::vector<u8> openssl_prf(const u8* secret, size_t secret_len, const std::string& seed, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Length 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)"SHA256", 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, (void*)secret, secret_len),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, (void*)seed.data(), seed.size()),
                         OSSL_PARAM_construct_end()};
  std::vector<u8> out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), length, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// dtls12_prf is compared directly first; then the master secret and Finished of a connected pair
// of keys are recomputed with the same OpenSSL function, which covers the labels and hashes the
// connection feeds into it.
TEST(DtlsKeys, PrfMatchesOpenSsl) {
  u8 secret[48];
  for (int i = 0; i < 48; ++i) secret[i] = (u8)(i * 3 + 1);
  u8 s1[32], s2[32];
  memset(s1, 0xA1, 32);
  memset(s2, 0xB2, 32);
  // The output is built from 32-byte HMAC blocks. These lengths cover less than one block, exactly
  // one, and partial last blocks, up to 100, which is three blocks and 4 bytes.
  for (u32 length : {12u, 32u, 40u, 48u, 88u, 100u}) {
    std::vector<u8> ours(length);
    dtls12_prf(secret, 48, "key expansion", s1, 32, s2, 32, ours.data(), length);
    std::string seed = "key expansion" + std::string((char*)s1, 32) + std::string((char*)s2, 32);
    EXPECT_EQ(ours, openssl_prf(secret, 48, seed, length)) << length;
  }
  // The extended master secret over the session hash, and the Finished values.
  Conn c(0);
  connect(c.c, DTLS_VERSION_12, 0);
  u8 shared[32], hash[32];
  // These bytes have to equal the shared secret that connect() uses, or the master secrets cannot
  // agree.
  memset(shared, 0x5A, 32);
  dtls_transcript_hash(c.c, hash);
  std::vector<u8> ms = openssl_prf(shared, 32, "extended master secret" + std::string((char*)hash, 32), 48);
  EXPECT_EQ(0, memcmp(ms.data(), c.c->master_secret, 48));
  u8 fin[12];
  // The argument 1 selects the client's label, as the expected value below shows.
  dtls12_finished(c.c, 1, hash, fin);
  EXPECT_EQ(std::vector<u8>(fin, fin + 12), openssl_prf(c.c->master_secret, 48, "client finished" + std::string((char*)hash, 32), 12));
  EXPECT_EQ(c.c->send_app.epoch, 1u);
  EXPECT_TRUE(c.c->recv_cur.installed);
}

// After a retry the first ClientHello enters the transcript only as its hash, wrapped in a made-up
// message. The test builds that byte string by hand, hashes it with OpenSSL and then uses the
// result for the Finished check.
TEST(DtlsKeys, HelloRetryTranscriptAndFinished) {
  Conn c(0);
  c.c->version = DTLS_VERSION_13;
  dtls_transcript_restart(c.c);
  u8 ch[40];
  memset(ch, 3, sizeof ch);
  dtls_transcript_add(c.c, 1, 0, ch, sizeof ch);
  dtls13_transcript_hrr(c.c);
  u8 hrr[20];
  memset(hrr, 4, sizeof hrr);
  dtls_transcript_add(c.c, 2, 0, hrr, sizeof hrr);
  // Independently: message_hash(ClientHello) ‖ HelloRetryRequest in the TLS form.
  u8 first[32];
  // The TLS form of the header is type and 3-byte length only; the DTLS message number and
  // fragment fields stay out of the hash.
  std::vector<u8> m = {1, 0, 0, 40};
  m.insert(m.end(), ch, ch + 40);
  EVP_Digest(m.data(), m.size(), first, nullptr, EVP_sha256(), nullptr);
  // Type 254 (message_hash) with a length of 32, which stands in for the whole first hello.
  std::vector<u8> t = {0xFE, 0, 0, 0x20};
  t.insert(t.end(), first, first + 32);
  t.insert(t.end(), {2, 0, 0, 20});
  t.insert(t.end(), hrr, hrr + 20);
  u8 expect[32], ours[32];
  EVP_Digest(t.data(), t.size(), expect, nullptr, EVP_sha256(), nullptr);
  dtls_transcript_hash(c.c, ours);
  EXPECT_EQ(0, memcmp(expect, ours, 32));
  // Finished = HMAC(Expand-Label(secret, "finished"), hash) under "dtls13".
  u8 secret[32], fin[32];
  memset(secret, 7, 32);
  dtls13_finished(secret, ours, fin);
  u8 key[32];
  // Only the outer HMAC is independent here; the finished key comes from our own expand-label
  // function.
  tls13_hkdf_expand_label("dtls13", secret, "finished", nullptr, 0, key, 32);
  unsigned int n = 0;
  u8 mac[32];
  HMAC(EVP_sha256(), key, 32, ours, 32, mac, &n);
  EXPECT_EQ(0, memcmp(mac, fin, 32));
}

// What one role sends with, the other must receive with, for handshake and application keys alike.
// The receiver also holds the secret of epoch 4 in advance, derived from the peer's current
// sending secret, before any KeyUpdate arrives.
TEST(DtlsKeys, ApplicationKeysPrepareTheNextEpoch) {
  Conn a(0), b(1);
  connect(a.c, DTLS_VERSION_13, 0);
  connect(b.c, DTLS_VERSION_13, 0);
  EXPECT_EQ(0, memcmp(a.c->send_app.secret, b.c->recv_cur.secret, 32));
  EXPECT_EQ(0, memcmp(a.c->send_handshake.secret, b.c->recv_handshake.secret, 32));
  u8 next[32];
  dtls13_next_secret(b.c->send_app.secret, next);
  EXPECT_EQ(0, memcmp(next, a.c->recv_next.secret, 32));
  EXPECT_EQ(a.c->recv_next.epoch, 4u);
}

TEST(DtlsIdentity, FingerprintTextsAndTheOpensslCommand) {
  LaneContext lane;
  CryptoRng rng;
  u8 seed[32] = {9};
  // A fixed seed makes the key and certificate the same on each run.
  crypto_rng_init_seed(&rng, seed);
  DtlsIdentity id;
  ASSERT_TRUE(dtls_make_self_signed(&id, &rng, 1800000000, 2592000));
  char text[96];
  // 32 bytes as two hex digits each plus 31 colons make 95 characters.
  ASSERT_EQ(dtls_fingerprint_hex(id.fingerprint, text), 95u);
  TempDir dir;
  write_file(dir.file("c.pem"), pem_text("CERTIFICATE", std::vector<u8>(id.certificate, id.certificate + id.certificate_length)));
  std::string out;
  ASSERT_EQ(sh(dir, "openssl x509 -in c.pem -noout -fingerprint -sha256 -subject -enddate", &out), 0);
  // The equals sign before and the newline after make sure the whole printed value matches, not
  // just a part of it.
  EXPECT_NE(out.find(std::string("=") + text + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = WebRTC"), std::string::npos) << out;
  u8 back[32];
  ASSERT_TRUE(dtls_parse_fingerprint(text, 95, back));
  EXPECT_EQ(0, memcmp(back, id.fingerprint, 32));
  std::string lower = text;
  for (char& ch : lower) ch = (char)tolower(ch);
  ASSERT_TRUE(dtls_parse_fingerprint(lower.data(), 95, back));
  EXPECT_EQ(0, memcmp(back, id.fingerprint, 32));
  // One character short, one too many, a wrong separator after the first byte, and a digit that is
  // not hex.
  std::string bad[] = {lower.substr(0, 94), lower + ":", lower.substr(0, 2) + ";" + lower.substr(3),
                       "g" + lower.substr(1)};
  for (const std::string& b : bad) EXPECT_FALSE(dtls_parse_fingerprint(b.data(), (u32)b.size(), back)) << b;
}

// The table walks the check in order: a certificate must be present, match the fingerprint, and
// hold a P-256 key. On success the public key is kept in peer_key.
TEST(DtlsIdentity, PeerCertificateCheck) {
  LaneContext lane;
  CryptoRng rng;
  u8 seed[32] = {5};
  crypto_rng_init_seed(&rng, seed);
  DtlsIdentity id;
  ASSERT_TRUE(dtls_make_self_signed(&id, &rng, 1800000000, 2592000));
  Identity rsa;
  // Used twice: its digest is a wrong fingerprint for the ECDSA certificate, and its own
  // certificate has a matching fingerprint, so that row gets as far as the key type.
  make_rsa_identity(&rsa, 2048);
  struct CheckCase {
    u32 role;
    const u8* der;
    u32 length;
    const u8* fingerprint;
    const char* failure;
    // The alert for a missing certificate depends on the role: a server sends 116
    // (certificate_required) and a client 42 (bad_certificate).
    u8 alert;
  } cases[] = {
      {0, id.certificate, id.certificate_length, id.fingerprint, nullptr, 0},
      {1, nullptr, 0, id.fingerprint, "peer sent no certificate", 116},
      {0, nullptr, 0, id.fingerprint, "peer sent no certificate", 42},
      {0, id.certificate, id.certificate_length, rsa.digest, "peer certificate does not match its fingerprint", 42},
      {1, rsa.chain[0].data(), (u32)rsa.chain[0].size(), rsa.digest, "peer certificate key is not ECDSA P-256", 42},
  };
  for (const CheckCase& t : cases) {
    Conn c(t.role);
    memcpy(c.c->config.peer_fingerprint, t.fingerprint, 32);
    EXPECT_EQ(dtls_check_peer_certificate(c.c, t.der, t.length), t.failure ? 0 : 1);
    EXPECT_STREQ(dtls_error_text(c.c), t.failure);
    if (t.failure) EXPECT_EQ(c.c->alert_to_send, t.alert);
    else EXPECT_EQ(0, memcmp(c.c->peer_key, id.public_key, 65));
  }
}

}  // namespace
