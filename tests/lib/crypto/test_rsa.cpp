// RSA: PSS signing and checking and PKCS#1 v1.5 token checking against Wycheproof and OpenSSL,
// key-load refusals and the size rules.
#include <gtest/gtest.h>

// Has to stand before the OpenSSL headers. The low-level RSA_ calls used below are marked
// deprecated there, and this macro silences those warnings.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto_test_b.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_rsa.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/core/os_thread_context.h"
#include "vector_json.h"

using namespace cryptob_test;

namespace {

// One OpenSSL key and its parts as big-endian byte strings.
struct TestKey {
  // Lives as long as the cached key, which test_key never frees. It stays null when the PEM file
  // could not be opened.
  RSA* rsa = nullptr;
  std::vector<u8> n, e, p, q, dp, dq, qinv;
  u64 e_value = 0;
};

// The length comes from BN_num_bytes, so the result has no leading zero byte and a value of zero
// gives an empty vector. A CRT part that happens to be small can therefore be shorter than its
// prime.
std::vector<u8> bn_bytes(const BIGNUM* b) {
  std::vector<u8> out((size_t)BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  return out;
}

// Fixed keys made once with `openssl genrsa` (tests/lib/crypto/data), loaded once per process.
TestKey* test_key(int bits) {
  // Indexed by the bit count itself, so 4096 is the largest size that fits.
  static TestKey* keys[4097] = {};
  if (keys[bits]) return keys[bits];
  TestKey* k = new TestKey;
  std::string path = std::string(QX_SOURCE_DIR) + "/tests/lib/crypto/data/rsa_" + std::to_string(bits) + ".pem";
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  // The EXPECT above reports the missing file without stopping the test. The empty key is not
  // cached, so a later call tries the file again.
  if (!f) return k;
  k->rsa = PEM_read_RSAPrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  EXPECT_NE(k->rsa, nullptr) << path;
  EXPECT_EQ(RSA_bits(k->rsa), bits);
  const BIGNUM *n, *ee, *d, *p, *q, *dp, *dq, *qinv;
  // The get0 calls lend pointers that still belong to the RSA object, so the values are copied out
  // and not freed. d is fetched but not kept, because key loading here is given only the CRT
  // parts.
  RSA_get0_key(k->rsa, &n, &ee, &d);
  RSA_get0_factors(k->rsa, &p, &q);
  RSA_get0_crt_params(k->rsa, &dp, &dq, &qinv);
  k->n = bn_bytes(n);
  k->e = bn_bytes(ee);
  k->p = bn_bytes(p);
  k->q = bn_bytes(q);
  k->dp = bn_bytes(dp);
  k->dq = bn_bytes(dq);
  k->qinv = bn_bytes(qinv);
  // The verify calls take the exponent as a number, while key loading takes it as bytes, so both
  // forms are kept.
  k->e_value = BN_get_word(ee);
  keys[bits] = k;
  return k;
}

// The result only borrows the vectors inside the TestKey, so the key must outlive it. Tests take a
// fresh copy and redirect one pointer and length to build a broken or padded key without touching
// the shared one.
RsaKeyParts parts_of(const TestKey* k) {
  RsaKeyParts p;
  p.n = k->n.data();
  p.n_length = (u32)k->n.size();
  p.e = k->e.data();
  p.e_length = (u32)k->e.size();
  p.p = k->p.data();
  p.p_length = (u32)k->p.size();
  p.q = k->q.data();
  p.q_length = (u32)k->q.size();
  p.dp = k->dp.data();
  p.dp_length = (u32)k->dp.size();
  p.dq = k->dq.data();
  p.dq_length = (u32)k->dq.size();
  p.qinv = k->qinv.data();
  p.qinv_length = (u32)k->qinv.size();
  return p;
}

// Raw private operation with OpenSSL (for hand-built encodings).
std::vector<u8> ossl_raw_sign(const TestKey* k, const std::vector<u8>& em) {
  // Without padding OpenSSL takes an input exactly as long as the modulus and numerically below
  // it, so em must already be a full-length encoding. The signature has that same length.
  std::vector<u8> sig(k->n.size());
  EXPECT_EQ(RSA_private_encrypt((int)em.size(), em.data(), sig.data(), k->rsa, RSA_NO_PADDING), (int)sig.size());
  return sig;
}

// Signing needs a lane's temporary arena: give the test thread a context for its duration.
class RsaTest : public ::testing::Test {
 protected:
  // The thread is pointed at ctx_ itself, not at a copy, so the fixture must stay alive until
  // TearDown clears the pointer.
  void SetUp() override {
    tctx_create(&ctx_, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx_);
  }
  // The current context is cleared first, so the thread never points at a context whose arenas are
  // already destroyed.
  void TearDown() override {
    tctx_set_current(nullptr);
    arena_destroy(ctx_.temp[0]);
    arena_destroy(ctx_.temp[1]);
  }
  ThreadContext ctx_;
};

}  // namespace

TEST_F(RsaTest, SignsAndChecksAgainstOpenSsl) {
  CryptoRng rng;
  seeded_rng(&rng, 12);
  // 2049 bits is the odd case: the modulus takes 257 bytes, but a PSS encoding covers one bit less
  // than the modulus, 2048 bits or 256 bytes. The encoded message then has a zero byte in front,
  // which signing and checking must both handle.
  for (int bits : {2048, 2049, 3072, 4096}) {
    TestKey* k = test_key(bits);
    RsaKeyParts parts = parts_of(k);
    RsaKey key;
    ASSERT_EQ(rsa_key_load(&key, &parts), 1) << bits;
    u32 kbytes = rsa_modulus_bytes(&key);
    ASSERT_EQ(kbytes, (u32)k->n.size());
    u8 digest[32];
    crypto_rng_fill(&rng, digest, 32);

    // Ours: two signatures differ (fresh salt) and both check with ours and with OpenSSL.
    std::vector<u8> s1(512), s2(512);
    // A capacity one byte below the modulus length is refused with 0. The next two calls show that
    // an exact capacity and a larger one both return the modulus length.
    EXPECT_EQ(rsa_sign(&key, digest, &rng, s1.data(), kbytes - 1), 0u);
    ASSERT_EQ(rsa_sign(&key, digest, &rng, s1.data(), kbytes), kbytes);
    ASSERT_EQ(rsa_sign(&key, digest, &rng, s2.data(), 512), kbytes);
    // Cut the 512-byte buffers down to the signature, so the comparisons and checks below see only
    // bytes that belong to it.
    s1.resize(kbytes);
    s2.resize(kbytes);
    EXPECT_NE(to_hex(s1), to_hex(s2));
    for (auto* s : {&s1, &s2}) {
      EXPECT_EQ(rsa_verify(k->n.data(), kbytes, k->e_value, digest, s->data(), kbytes), 1) << bits;
      std::vector<u8> em(kbytes);
      // The raw public operation recovers the encoded message, and OpenSSL's PSS check then runs
      // on that. Its last argument demands a salt of exactly 32 bytes.
      ASSERT_EQ(RSA_public_decrypt((int)kbytes, s->data(), em.data(), k->rsa, RSA_NO_PADDING), (int)kbytes);
      EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(k->rsa, digest, EVP_sha256(), EVP_sha256(), em.data(), 32), 1) << bits;
    }

    // OpenSSL's PSS signature with a 32-byte salt checks with ours; a 20-byte salt does not.
    for (int salt : {32, 20}) {
      std::vector<u8> em(kbytes);
      ASSERT_EQ(RSA_padding_add_PKCS1_PSS_mgf1(k->rsa, em.data(), digest, EVP_sha256(), EVP_sha256(), salt), 1);
      auto sig = ossl_raw_sign(k, em);
      EXPECT_EQ(rsa_verify(k->n.data(), kbytes, k->e_value, digest, sig.data(), kbytes), salt == 32 ? 1 : 0);
    }

    // PKCS#1 v1.5 (RS256) from OpenSSL checks with the token check, and not as PSS.
    std::vector<u8> tok(kbytes);
    unsigned int len = 0;
    ASSERT_EQ(RSA_sign(NID_sha256, digest, 32, tok.data(), &len, k->rsa), 1);
    EXPECT_EQ(rsa_verify_token(k->n.data(), kbytes, k->e_value, digest, tok.data(), len), 1);
    EXPECT_EQ(rsa_verify(k->n.data(), kbytes, k->e_value, digest, tok.data(), len), 0);
    EXPECT_EQ(rsa_verify_token(k->n.data(), kbytes, k->e_value, digest, s1.data(), kbytes), 0);
    // One flipped digest bit must make both signatures that passed above fail, which shows that
    // the checks depend on the digest.
    digest[0] ^= 1;
    EXPECT_EQ(rsa_verify_token(k->n.data(), kbytes, k->e_value, digest, tok.data(), len), 0);
    EXPECT_EQ(rsa_verify(k->n.data(), kbytes, k->e_value, digest, s1.data(), kbytes), 0);
    crypto_wipe(&key, sizeof(key));
  }
}

// Every path this processor can take (AVX-512 IFMA, BMI2/ADX, portable; the lesser ones by hiding
// features from the thread) makes the same signature bytes from the same salt, and OpenSSL checks
// them; our check takes OpenSSL's signature on every path.
TEST_F(RsaTest, EveryProcessorPathSignsAlike) {
  const u32 all = crypto_cpu_features_probe();
  // Bits are only ever cleared, so no pass asks for an instruction the processor lacks. Where a
  // feature is absent, two or all three masks are equal and the same path simply runs again.
  const u32 paths[3] = {all, all & ~(u32)CRYPTO_CPU_IFMA, all & ~(u32)(CRYPTO_CPU_IFMA | CRYPTO_CPU_MULX)};
  for (int bits : {2048, 3072}) {
    TestKey* k = test_key(bits);
    RsaKeyParts parts = parts_of(k);
    u8 digest[32] = {(u8)bits, 7, 9};
    std::vector<u8> em(k->n.size());
    ASSERT_EQ(RSA_padding_add_PKCS1_PSS_mgf1(k->rsa, em.data(), digest, EVP_sha256(), EVP_sha256(), 32), 1);
    auto theirs = ossl_raw_sign(k, em);
    std::string first;
    for (u32 features : paths) {
      // Set before the key is loaded, so that loading, signing and checking all run under the same
      // feature set.
      crypto_cpu_features_set(features);
      RsaKey key;
      ASSERT_EQ(rsa_key_load(&key, &parts), 1);
      u32 kbytes = rsa_modulus_bytes(&key);
      CryptoRng rng;
      // Seeded afresh on every pass so that each signature draws the same salt. With one generator
      // running on through the loop, the PSS bytes would differ between paths even when the
      // arithmetic agrees.
      seeded_rng(&rng, 31);
      std::vector<u8> sig(kbytes);
      ASSERT_EQ(rsa_sign(&key, digest, &rng, sig.data(), kbytes), kbytes) << bits << " " << features;
      // The first pass, with the full feature set, supplies the reference that the later passes
      // must match byte for byte.
      if (first.empty()) first = to_hex(sig);
      EXPECT_EQ(to_hex(sig), first) << bits << " features " << features;
      std::vector<u8> out(kbytes);
      ASSERT_EQ(RSA_public_decrypt((int)kbytes, sig.data(), out.data(), k->rsa, RSA_NO_PADDING), (int)kbytes);
      EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(k->rsa, digest, EVP_sha256(), EVP_sha256(), out.data(), 32), 1);
      EXPECT_EQ(rsa_verify(k->n.data(), kbytes, k->e_value, digest, theirs.data(), kbytes), 1);
    }
  }
  // Puts the probed features back, so tests that run later are not left on the portable path.
  crypto_cpu_features_set(all);
}

// One good signature is made first. The checks after it change the modulus form, the signature or
// the exponent, and all but the zero-padded modulus must return 0.
TEST_F(RsaTest, SizeAndRangeRules) {
  TestKey* k = test_key(2048);
  u32 kb = (u32)k->n.size();
  CryptoRng rng;
  seeded_rng(&rng, 13);
  RsaKeyParts parts = parts_of(k);
  RsaKey key;
  ASSERT_EQ(rsa_key_load(&key, &parts), 1);
  u8 digest[32] = {7};
  std::vector<u8> sig(kb);
  ASSERT_EQ(rsa_sign(&key, digest, &rng, sig.data(), kb), kb);

  // Leading zero bytes in front of the modulus are ignored.
  std::vector<u8> padded_n(3, 0);
  // The modulus now takes 259 bytes while the signature stays at 256, so the required signature
  // length has to come from the modulus after its zeros are stripped.
  padded_n.insert(padded_n.end(), k->n.begin(), k->n.end());
  EXPECT_EQ(rsa_verify(padded_n.data(), (u32)padded_n.size(), k->e_value, digest, sig.data(), kb), 1);
  // Signature one byte shorter (not left-padded) or longer; numerically >= n; bad exponents.
  std::vector<u8> longer(1, 0);
  // A zero in front leaves the number unchanged, so it is the length rule alone that refuses this
  // signature.
  longer.insert(longer.end(), sig.begin(), sig.end());
  EXPECT_EQ(rsa_verify(k->n.data(), kb, k->e_value, digest, sig.data() + 1, kb - 1), 0);
  EXPECT_EQ(rsa_verify(k->n.data(), kb, k->e_value, digest, longer.data(), kb + 1), 0);
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, longer.data(), kb + 1), 0);
  // n itself is the smallest value out of range, and it has the right length of 256 bytes, so the
  // length rule does not catch it.
  EXPECT_EQ(rsa_verify(k->n.data(), kb, k->e_value, digest, k->n.data(), kb), 0);
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, k->n.data(), kb), 0);
  // An exponent of 1 would make the public operation return the signature unchanged. The others
  // are even, and an even e has no inverse modulo p - 1, so no RSA key can have it.
  for (u64 e : {1ull, 2ull, 4ull, 65536ull}) {
    EXPECT_EQ(rsa_verify(k->n.data(), kb, e, digest, sig.data(), kb), 0) << e;
    EXPECT_EQ(rsa_verify_token(k->n.data(), kb, e, digest, sig.data(), kb), 0) << e;
  }
  // 2047- and 4097-bit moduli are refused (the checks come before any arithmetic).
  std::vector<u8> n2047(256, 0xff), n4097(513, 0xff);
  // A first byte of 7f gives 7 + 255 * 8 = 2047 bits, and a first byte of 01 before 512 more gives
  // 1 + 512 * 8 = 4097 bits. Both numbers end in ff and are odd, so evenness is not what refuses
  // them.
  n2047[0] = 0x7f;
  n4097[0] = 0x01;
  EXPECT_EQ(rsa_verify(n2047.data(), 256, 65537, digest, sig.data(), 256), 0);
  // This has the length of n4097 and is below it, since its second byte is 01 against ff. Neither
  // the length rule nor the range rule applies, which leaves the size limit.
  std::vector<u8> big_sig(513, 1);
  EXPECT_EQ(rsa_verify(n4097.data(), 513, 65537, digest, big_sig.data(), 513), 0);
  EXPECT_EQ(rsa_verify_token(n4097.data(), 513, 65537, digest, big_sig.data(), 513), 0);
}

TEST_F(RsaTest, KeyLoadRefusals) {
  TestKey* k = test_key(2048);
  RsaKey key;
  // Takes the parts by value, so each case can go on editing its own copy. A refused load must
  // return 0 and leave a key that is all zero bytes, reports a modulus length of 0 and cannot
  // sign.
  auto expect_refused = [&](RsaKeyParts p, const char* what) {
    // Filled with a nonzero pattern first, so the zeros found afterwards must have been written by
    // rsa_key_load.
    memset(&key, 0x5A, sizeof(key));
    EXPECT_EQ(rsa_key_load(&key, &p), 0) << what;
    EXPECT_EQ(rsa_modulus_bytes(&key), 0u) << what;
    std::vector<u8> zero(sizeof(key), 0);
    EXPECT_EQ(memcmp(&key, zero.data(), sizeof(key)), 0) << what;
    CryptoRng rng;
    seeded_rng(&rng, 1);
    u8 digest[32] = {0}, out[512];
    EXPECT_EQ(rsa_sign(&key, digest, &rng, out, sizeof(out)), 0u) << what;
  };
  RsaKeyParts p = parts_of(k);
  std::vector<u8> bad_p = k->p;
  // Flipping the low bit of the second-to-last byte moves p by 256. It stays odd and keeps its
  // length, so only its relation to the other parts is broken.
  bad_p[bad_p.size() - 2] ^= 1;
  p.p = bad_p.data();
  expect_refused(p, "p q != n");
  p = parts_of(k);
  // p has the smallest value that breaks the rule qinv < p.
  p.qinv = k->p.data();
  p.qinv_length = (u32)k->p.size();
  expect_refused(p, "qinv >= p");
  // The three values are 65536, 1 and 2^64 + 1. The last is odd and needs nine bytes; cut to 64
  // bits it would read as 1.
  const u8 e_even[] = {0x01, 0x00, 0x00}, e_one[] = {0x01}, e_long[] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  p = parts_of(k);
  p.e = e_even;
  p.e_length = sizeof(e_even);
  expect_refused(p, "even e");
  p.e = e_one;
  p.e_length = 1;
  expect_refused(p, "e = 1");
  p.e = e_long;
  p.e_length = sizeof(e_long);
  expect_refused(p, "e longer than 8 bytes");
  std::vector<u8> even_n = k->n;
  // Gives n - 1, because n is odd. Montgomery arithmetic needs an odd modulus.
  even_n.back() &= 0xFE;
  p = parts_of(k);
  p.n = even_n.data();
  expect_refused(p, "even n");
  // The extra byte is 1 and not 0, since leading zeros are accepted, as the last case shows. p
  // grows from 128 to 129 bytes, or 1025 bits, one more than its 16 limbs of 64 bits can hold.
  std::vector<u8> long_p(1, 1);
  long_p.insert(long_p.end(), k->p.begin(), k->p.end());
  p = parts_of(k);
  p.p = long_p.data();
  p.p_length = (u32)long_p.size();
  expect_refused(p, "p longer than h limbs");
  // Leading zeros in the parts are fine.
  std::vector<u8> zp(4, 0);
  zp.insert(zp.end(), k->q.begin(), k->q.end());
  p = parts_of(k);
  p.q = zp.data();
  p.q_length = (u32)zp.size();
  EXPECT_EQ(rsa_key_load(&key, &p), 1);
}

TEST_F(RsaTest, TokenCheckRefusesNearMisses) {
  TestKey* k = test_key(2048);
  u32 kb = (u32)k->n.size();
  u8 digest[32];
  sha256("token", 5, digest);
  const u8 info256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const u8 info256_no_null[] = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  const u8 info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // Builds a full-length PKCS#1 v1.5 encoding, 00 01 FF.. 00 and then info and hash. Signing it
  // raw gives signatures that are arithmetically correct, so a refusal can come only from the
  // check of the encoding.
  auto build = [&](const u8* info, size_t info_len, size_t hash_len, size_t ff_less) {
    std::vector<u8> em(kb, 0);
    size_t t = info_len + hash_len;
    em[0] = 0;
    em[1] = 1;
    // For the 256-byte modulus, the 19-byte info and the 32-byte hash, t is 51 and ff is 202. The
    // separator then sits at index 204 and info starts at 205. With ff_less at 1, index 203
    // becomes zero as well.
    size_t ff = kb - 3 - t;
    memset(em.data() + 2, 0xff, ff - ff_less);
    // With fewer 0xFF bytes the rest of the padding is zero (still "00 01 FF.. 00 T" shaped).
    em[2 + ff] = 0;
    memcpy(em.data() + 3 + ff, info, info_len);
    memcpy(em.data() + 3 + ff + info_len, digest, hash_len);
    return em;
  };
  // The correct encoding has to pass first; otherwise the refusals below could come from a mistake
  // in build.
  auto ok = ossl_raw_sign(k, build(info256, sizeof(info256), 32, 0));
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, ok.data(), kb), 1);
  // This info is two bytes shorter, so build adds two more FF bytes and the total length stays
  // right.
  auto no_null = ossl_raw_sign(k, build(info256_no_null, sizeof(info256_no_null), 32, 0));
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, no_null.data(), kb), 0);
  // The hash here is the first 20 bytes of the same SHA-256 digest, so a check that compared only
  // as many bytes as the encoding claims would accept it.
  auto sha1 = ossl_raw_sign(k, build(info_sha1, sizeof(info_sha1), 20, 0));
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, sha1.data(), kb), 0);
  auto fewer = ossl_raw_sign(k, build(info256, sizeof(info256), 32, 1));
  EXPECT_EQ(rsa_verify_token(k->n.data(), kb, k->e_value, digest, fewer.data(), kb), 0);
}

// The fixed-size Montgomery kernels (portable, and the BMI2/ADX build where the processor has it)
// agree with the general loops on random odd moduli, edge operands included; R^2 mod m from
// bn_mont_rr is the value OpenSSL computes.
// Both CRT halves at once on AVX-512 IFMA beside OpenSSL's BN_mod_exp, on 1024-bit and shorter
// odd moduli, with bases 0, 1, m - 1 and random ones and exponents 0, all ones and random ones.
TEST(RsaKernels, IfmaPairAgreesWithOpenSsl) {
  if (!(crypto_cpu_features() & CRYPTO_CPU_IFMA)) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  // Start of a xorshift generator. It is fixed, so a failing round can be repeated, and it must
  // not be zero, because a zero state would stay zero.
  u64 state = 0x13198A2E03707344ull;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  BN_CTX* ctx = BN_CTX_new();
  // Recomputes base^e mod m with OpenSSL and compares it with the kernel's result. All numbers are
  // 16 limbs of 64 bits, which is 128 bytes.
  auto expect = [&](const u64* base, const u64* e, const u64* m, const u64* got, int round) {
    u8 bb[128], eb[128], mb[128], want[128], have[128];
    bn_to_bytes(base, 16, bb, 128);
    bn_to_bytes(e, 16, eb, 128);
    bn_to_bytes(m, 16, mb, 128);
    BIGNUM *b = BN_bin2bn(bb, 128, nullptr), *x = BN_bin2bn(eb, 128, nullptr), *n = BN_bin2bn(mb, 128, nullptr);
    BIGNUM* r = BN_new();
    BN_mod_exp(r, b, x, n, ctx);
    // Pads on the left to 128 bytes, so small results such as 0 or 1 line up with the fixed-width
    // bytes from bn_to_bytes.
    BN_bn2binpad(r, want, 128);
    bn_to_bytes(got, 16, have, 128);
    EXPECT_EQ(memcmp(want, have, 128), 0) << "round " << round;
    BN_free(b), BN_free(x), BN_free(n), BN_free(r);
  };
  for (int round = 0; round < 12; round++) {
    // The first index selects one of two unrelated problems, standing in for the two CRT halves of
    // a key.
    u64 m[2][16], base[2][16], e[2][16], rr[2][16], rr2[2][16], out[2][16];
    for (int s = 0; s < 2; s++) {
      for (u32 i = 0; i < 16; i++) m[s][i] = next(), base[s][i] = next(), e[s][i] = next();
      m[s][0] |= 1;
      // Rounds 2, 5, 8 and 11 shift the top limb right by 1 to 62 bits. The other rounds set the
      // top bit, which makes the modulus exactly 1024 bits long.
      if (round % 3 == 2) m[s][15] >>= 1 + (u32)(next() % 62);  // a shorter modulus
      else m[s][15] |= 1ull << 63;
      // With its top limb cleared, base is below m whenever the top limb of m is not zero.
      base[s][15] = 0;
      if (round == 0) memset(base[s], 0, sizeof(base[s]));
      if (round == 1) memset(base[s], 0, sizeof(base[s])), base[s][0] = 1;
      // Gives m - 1. The low limb of m is odd, so subtracting 1 there never borrows from the next
      // limb.
      if (round == 2) memcpy(base[s], m[s], sizeof(m[s])), base[s][0] -= 1;
      if (round == 3) memset(e[s], 0, sizeof(e[s]));
      if (round == 4) memset(e[s], 0xFF, sizeof(e[s]));
      // The order matters: rsa_ifma_rr works from the value bn_mont_rr has just produced, and the
      // pair kernel is given the converted one.
      bn_mont_rr(rr[s], m[s], 16);
      rsa_ifma_rr(rr2[s], rr[s], m[s]);
    }
    // One call takes both problems, each with its own base, exponent, modulus and constants.
    // Checking the outputs separately shows a mix-up between the halves.
    rsa_exp_pair_ifma(out[0], base[0], e[0], m[0], rr2[0], bn_mont_n0(m[0][0]), out[1], base[1], e[1], m[1], rr2[1],
                      bn_mont_n0(m[1][0]));
    for (int s = 0; s < 2; s++) expect(base[s], e[s], m[s], out[s], round);
  }
  BN_CTX_free(ctx);
}

TEST(RsaKernels, AgreeWithTheGeneralLoops) {
  u64 state = 0x243F6A8885A308D3ull;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  // These are 1024, 1536 and 2048 bits, the prime sizes of 2048-, 3072- and 4096-bit keys.
  for (u32 count : {16u, 24u, 32u}) {
    for (int round = 0; round < 20; round++) {
      u64 m[64], a[64], b[64], want_mul[64], want_sqr[64], got_mul[64], got_sqr[64], rr[64];
      for (u32 i = 0; i < count; i++) m[i] = next(), a[i] = next(), b[i] = next();
      m[0] |= 1;
      if (round % 2 == 0) m[count - 1] |= 1ull << 63;  // full top limb, or a shorter modulus
      else m[count - 1] >>= (u32)(next() % 60);
      // The shift above can leave the top limb zero. Setting its low bit keeps m larger than the
      // operands, whose top limb is cleared next.
      m[count - 1] |= 1;
      // Operands below m: the top limb cleared, or m - 1 at round 3.
      a[count - 1] = 0, b[count - 1] = 0;
      // Restores all limbs from m, the top one included, and then subtracts 1; m[0] is odd, so
      // nothing is borrowed.
      if (round == 3) memcpy(a, m, count * 8), a[0] -= 1;
      u64 m0 = bn_mont_n0(m[0]);
      bn_mont_mul(want_mul, a, b, m, count, m0);
      bn_mont_mul(want_sqr, a, a, m, count, m0);
      for (int mulx : {0, 1}) {
        // A zero return means that this build cannot run here, which is allowed for mulx 1 only.
        if (!rsa_mont_kernel_check(count, mulx, a, b, m, got_mul, got_sqr)) {
          EXPECT_EQ(mulx, 1);  // only the BMI2/ADX build may be missing
          continue;
        }
        ASSERT_EQ(memcmp(got_mul, want_mul, count * 8), 0) << count << " " << round << " " << mulx;
        ASSERT_EQ(memcmp(got_sqr, want_sqr, count * 8), 0) << count << " " << round << " " << mulx;
      }
      // R^2 mod m beside OpenSSL's.
      bn_mont_rr(rr, m, count);
      std::vector<u8> mb(count * 8), want(count * 8), got(count * 8);
      bn_to_bytes(m, count, mb.data(), count * 8);
      BN_CTX* ctx = BN_CTX_new();
      BIGNUM *bm = BN_bin2bn(mb.data(), (int)mb.size(), nullptr), *r2 = BN_new();
      // R is 2^(64 * count), so R^2 is a single set bit at 128 * count, for example bit 2048 for
      // 16 limbs.
      BN_set_bit(r2, 128 * count);
      BN_mod(r2, r2, bm, ctx);
      BN_bn2binpad(r2, want.data(), (int)want.size());
      bn_to_bytes(rr, count, got.data(), count * 8);
      EXPECT_EQ(got, want) << count << " " << round;
      BN_free(bm);
      BN_free(r2);
      BN_CTX_free(ctx);
    }
  }
}

TEST_F(RsaTest, Wycheproof) {
  const char* files[] = {"rsa_pss_2048_sha256_mgf1_32_test.json", "rsa_pss_3072_sha256_mgf1_32_test.json",
                         "rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha256_test.json",
                         "rsa_signature_4096_sha256_test.json"};
  for (const char* name : files) {
    bool pss = strstr(name, "pss") != nullptr;
    VectorJson doc;
    ASSERT_TRUE(vector_json_load(&doc, testdata_path(name).c_str()));
    int valid = 0, total = 0;
    for (const VectorJson* group : doc.root()["testGroups"].items()) {
      auto n = hex((*group)["publicKey"]["modulus"].str());
      auto e_bytes = hex((*group)["publicKey"]["publicExponent"].str());
      u64 e = 0;
      // Folds the big-endian bytes into a number: 01 00 01 goes through 1 and 256 to 65537.
      for (u8 b : e_bytes) e = (e << 8) | b;
      for (const VectorJson* t : (*group)["tests"].items()) {
        auto msg = hex((*t)["msg"].str());
        auto sig = hex((*t)["sig"].str());
        std::string result = (*t)["result"].str();
        u8 digest[32];
        sha256(msg.data(), msg.size(), digest);
        int ok = pss ? rsa_verify(n.data(), (u32)n.size(), e, digest, sig.data(), (u32)sig.size())
                     : rsa_verify_token(n.data(), (u32)n.size(), e, digest, sig.data(), (u32)sig.size());
        // "acceptable" here is only the DigestInfo without NULL parameters, which the exact
        // encoding check refuses.
        EXPECT_EQ(ok, result == "valid" ? 1 : 0) << name << " tcId " << (*t)["tcId"].integer();
        valid += result == "valid";
        total++;
      }
    }
    // Without these two checks a file that yielded no groups or no tests would pass unnoticed.
    EXPECT_GT(valid, 0) << name;
    EXPECT_GT(total, 100) << name;
  }
}
