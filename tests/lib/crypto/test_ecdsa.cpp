// ECDSA P-256: RFC 6979 nonces, Wycheproof (raw and DER), OpenSSL both ways, DER edge cases.
#include <gtest/gtest.h>

#include "crypto_openssl_b.h"
#include "crypto_test_b.h"
#include "lib/crypto/crypto_ecdsa.h"
#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_sha256.h"
#include "vector_json.h"

using namespace cryptob_test;

namespace {

// The order n of the P-256 group, big-endian. negate_mod_n subtracts from it, and the refusal test
// uses it as the smallest value that is too large for r, s or a private key.
const char* kNHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Signing and verification take a 32-byte digest rather than a message, so the raw Wycheproof
// messages are hashed here first.
void digest_of(const std::vector<u8>& msg, u8 out[32]) { sha256(msg.data(), msg.size(), out); }

// n - s (s below n, nonzero), big-endian.
void negate_mod_n(u8 s[32]) {
  auto n = hex(kNHex);
  int borrow = 0;
  for (int i = 31; i >= 0; i--) {
    // Schoolbook subtraction from the last byte up. With s[31] = 0x60 the first step is 0x51 -
    // 0x60 = -15, so 241 is stored and 1 is borrowed from byte 30. As s is below n, no borrow is
    // left after byte 0.
    int v = (int)n[i] - s[i] - borrow;
    borrow = v < 0;
    s[i] = (u8)(v + (borrow ? 256 : 0));
  }
}

}  // namespace

// Known answers are possible because a null generator makes the nonce depend on the key and the
// digest alone. The public key is checked first, so a wrong scalar multiplication shows up before
// any signature is compared.
TEST(Ecdsa, Rfc6979DeterministicNonces) {
  auto d = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  u8 pub[65];
  ASSERT_EQ(p256_public_key(d.data(), pub), 1);
  EXPECT_EQ(to_hex(pub, 65),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  struct Case {
    const char* msg;
    const char* r;
    const char* s;
  } cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (auto& c : cases) {
    u8 digest[32], sig[64], sig2[64];
    sha256(c.msg, strlen(c.msg), digest);
    ASSERT_EQ(ecdsa_p256_sign(d.data(), digest, nullptr, sig), 1);
    EXPECT_EQ(to_hex(sig, 32), c.r);
    EXPECT_EQ(to_hex(sig + 32, 32), c.s);
    // Signing again must repeat all 64 bytes: nothing carried over from the first call may reach
    // the nonce.
    ASSERT_EQ(ecdsa_p256_sign(d.data(), digest, nullptr, sig2), 1);
    EXPECT_EQ(to_hex(sig2, 64), to_hex(sig, 64));
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, sig), 1);
  }
}

// Signs one digest twice with the same key. Only the generator has moved on between the calls, so
// a difference between the signatures comes from the randomness mixed into the nonce.
TEST(Ecdsa, HedgedSignaturesDifferAndVerify) {
  CryptoRng rng;
  seeded_rng(&rng, 9);
  u8 d[32], pub[65], digest[32], s1[64], s2[64];
  ASSERT_EQ(p256_keygen(&rng, d, pub), 1);
  memset(digest, 0xff, 32);  // reduced mod n before use
  ASSERT_EQ(ecdsa_p256_sign(d, digest, &rng, s1), 1);
  ASSERT_EQ(ecdsa_p256_sign(d, digest, &rng, s2), 1);
  EXPECT_NE(to_hex(s1, 64), to_hex(s2, 64));
  EXPECT_EQ(ecdsa_p256_verify(pub, digest, s1), 1);
  EXPECT_EQ(ecdsa_p256_verify(pub, digest, s2), 1);
  // (r, n - s) verifies too; a changed digest does not.
  negate_mod_n(s1 + 32);
  // Negating s negates the point that verification computes, and a point and its negative share
  // the x coordinate that is compared with r.
  EXPECT_EQ(ecdsa_p256_verify(pub, digest, s1), 1);
  // The changed digest starts with 0xfe and is already below n, while the all-ones digest reduces
  // to a value starting with four zero bytes, so the two still differ after reduction.
  digest[0] ^= 1;
  EXPECT_EQ(ecdsa_p256_verify(pub, digest, s1), 0);
}

TEST(Ecdsa, RefusesOutOfRangeAndBadKeys) {
  CryptoRng rng;
  seeded_rng(&rng, 10);
  u8 d[32], pub[65], digest[32] = {1}, sig[64];
  ASSERT_EQ(p256_keygen(&rng, d, pub), 1);
  ASSERT_EQ(ecdsa_p256_sign(d, digest, &rng, sig), 1);
  auto n = hex(kNHex);
  // Half 0 overwrites r (bytes 0 to 31) and half 1 overwrites s (bytes 32 to 63). The other half
  // keeps its valid value, so each refusal is due to the half under test.
  for (int half = 0; half < 2; half++) {
    u8 bad[64];
    memcpy(bad, sig, 64);
    memset(bad + 32 * half, 0, 32);
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, bad), 0);
    // n is congruent to zero and is the first value past the allowed range [1, n - 1]; the
    // all-ones value below is the largest that 32 bytes can hold.
    memcpy(bad + 32 * half, n.data(), 32);
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, bad), 0);
    memset(bad + 32 * half, 0xff, 32);
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, bad), 0);
  }
  u8 off_curve[65];
  memcpy(off_curve, pub, 65);
  // Changes the lowest bit of y and keeps the 0x04 prefix and x, so only the curve equation can
  // expose the point.
  off_curve[64] ^= 1;
  EXPECT_EQ(ecdsa_p256_verify(off_curve, digest, sig), 0);
  // Private keys 0 and n are refused and nothing is written.
  u8 zero[32] = {0}, out[64];
  memset(out, 0x5A, 64);
  EXPECT_EQ(ecdsa_p256_sign(zero, digest, nullptr, out), 0);
  EXPECT_EQ(ecdsa_p256_sign(n.data(), digest, nullptr, out), 0);
  EXPECT_EQ(out[0], 0x5A);
}

TEST(Ecdsa, AgreesWithOpenSslBothWays) {
  CryptoRng rng;
  seeded_rng(&rng, 11);
  for (int i = 0; i < 16; i++) {
    u8 d[32], pub[65], digest[32], sig[64];
    ASSERT_EQ(p256_keygen(&rng, d, pub), 1);
    crypto_rng_fill(&rng, digest, 32);
    EC_KEY* key = ossl_p256_key(d);

    // Ours -> OpenSSL, through the DER form.
    ASSERT_EQ(ecdsa_p256_sign(d, digest, i % 2 ? &rng : nullptr, sig), 1);
    // 72 bytes is the longest DER form: a 2-byte SEQUENCE header and two INTEGERs of 2 header
    // bytes, 1 pad byte and 32 value bytes, 2 + 2 * 35.
    u8 der[72];
    u32 der_len = ecdsa_sig_to_der(sig, der);
    // ECDSA_verify returns 1 for a good signature, 0 for a bad one and -1 on an error, so the
    // result is compared with 1 and not just tested for nonzero.
    EXPECT_EQ(ECDSA_verify(0, digest, 32, der, (int)der_len, key), 1);

    // OpenSSL -> ours.
    u8 theirs[80];
    unsigned int len = sizeof(theirs);
    // ECDSA_sign stores the real length in len. DER lengths vary with the values of r and s, which
    // is why the decoder gets len and not the buffer size.
    ASSERT_EQ(ECDSA_sign(0, digest, 32, theirs, &len, key), 1);
    u8 raw[64];
    ASSERT_EQ(ecdsa_sig_from_der(theirs, len, raw), 1);
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, raw), 1);
    digest[31] ^= 0x80;
    EXPECT_EQ(ecdsa_p256_verify(pub, digest, raw), 0);
    EC_KEY_free(key);
  }
}

TEST(Ecdsa, WycheproofRawAndDer) {
  struct File {
    const char* name;
    // Chooses the signature form: DER when true, otherwise r and s as 32 bytes each, back to back.
    bool der;
  } files[] = {{"ecdsa_secp256r1_sha256_p1363_test.json", false}, {"ecdsa_secp256r1_sha256_test.json", true}};
  for (auto& f : files) {
    VectorJson doc;
    ASSERT_TRUE(vector_json_load(&doc, testdata_path(f.name).c_str()));
    int valid = 0;
    for (const VectorJson* group : doc.root()["testGroups"].items()) {
      auto pub = hex((*group)["publicKey"]["uncompressed"].str());
      ASSERT_EQ(pub.size(), 65u);
      for (const VectorJson* t : (*group)["tests"].items()) {
        auto msg = hex((*t)["msg"].str());
        auto sig = hex((*t)["sig"].str());
        std::string result = (*t)["result"].str();
        long long id = (*t)["tcId"].integer();
        // Some Wycheproof files have a third verdict that permits either outcome. The check below
        // counts everything but "valid" as a refusal, so such a case must stop the test.
        ASSERT_NE(result, "acceptable") << id;
        u8 digest[32], raw[64];
        digest_of(msg, digest);
        int ok;
        if (f.der) {
          // raw is filled only by a successful decode, so the && keeps verification from reading
          // it uninitialised.
          ok = ecdsa_sig_from_der(sig.data(), (u32)sig.size(), raw) && ecdsa_p256_verify(pub.data(), digest, raw);
          if (ok) {
            u8 back[72];  // valid DER round-trips exactly
            u32 n = ecdsa_sig_to_der(raw, back);
            EXPECT_EQ(to_hex(back, n), to_hex(sig)) << id;
          }
        } else {
          // The verifier takes no length and expects 64 bytes, so the size is tested first.
          ok = sig.size() == 64 && ecdsa_p256_verify(pub.data(), digest, sig.data());
        }
        EXPECT_EQ(ok, result == "valid" ? 1 : 0) << f.name << " tcId " << id;
        valid += result == "valid";
      }
    }
    // Guards against an empty or misread file, with which the loops would pass without checking
    // anything.
    EXPECT_GT(valid, 100) << f.name;
  }
}

TEST(Ecdsa, DerEncodingRules) {
  u8 sig[64], der[72], back[64];
  // r with the top bit set gets a pad byte; s with leading zeros gets shorter.
  memset(sig, 0, 64);
  sig[0] = 0x80;
  sig[31] = 1;
  sig[63] = 0x7f;
  u32 len = ecdsa_sig_to_der(sig, der);
  // r takes 33 bytes with its pad (0x21) and s takes one, so the SEQUENCE holds 2 + 33 + 2 + 1 =
  // 38 bytes, 0x26.
  EXPECT_EQ(to_hex(der, len), "3026022100" + to_hex(sig, 32) + "02017f");
  ASSERT_EQ(ecdsa_sig_from_der(der, len, back), 1);
  EXPECT_EQ(to_hex(back, 64), to_hex(sig, 64));
  memset(sig, 0xAB, 64);
  len = ecdsa_sig_to_der(sig, der);
  // Both halves start with 0xAB and need a pad, which gives the maximum length.
  EXPECT_EQ(len, 72u);
  ASSERT_EQ(ecdsa_sig_from_der(der, len, back), 1);
  EXPECT_EQ(to_hex(back, 64), to_hex(sig, 64));

  struct Case {
    const char* der;
    int ok;
  } cases[] = {
      {"3006020101020102", 1},
      {"300602010102010200", 0},          // bytes after the SEQUENCE
      {"3007020101020102", 0},            // SEQUENCE length differs from the input
      {"308106020101020102", 0},          // long-form length
      {"3003020101", 0},                  // missing second INTEGER
      {"3006020181020102", 0},            // negative INTEGER
      {"300702020001020102", 0},          // leading zero before a byte below 0x80
      {"30070202008102010200", 0},        // trailing garbage inside
      {"300702020081020102", 1},          // 0x00 before 0x81 is minimal
      {"3006020100020102", 1},            // one-byte zero reads as zero (verify refuses it)
      {"3006020001020102", 0},            // INTEGER of length 0
      {"3006030101020102", 0},            // wrong tag
  };
  for (auto& c : cases) {
    auto d = hex(c.der);
    EXPECT_EQ(ecdsa_sig_from_der(d.data(), (u32)d.size(), back), c.ok) << c.der;
  }
  // A magnitude of 33 bytes without the pad is refused; 0x00 + 32 bytes with the top bit is read.
  std::string big = "3046022201" + std::string(64, '1') + "020101";
  auto d = hex(big);
  d[1] = (u8)(d.size() - 2);
  EXPECT_EQ(ecdsa_sig_from_der(d.data(), (u32)d.size(), back), 0);
  std::string padded = "302502210080" + std::string(62, '1') + "020101";
  d = hex(padded);
  // The array has 2 + 2 + 33 + 3 = 40 bytes, so the outer length becomes 38. It must match the
  // input, or the SEQUENCE check would refuse the case before the INTEGER is read.
  d[1] = (u8)(d.size() - 2);
  EXPECT_EQ(ecdsa_sig_from_der(d.data(), (u32)d.size(), back), 1);
}
