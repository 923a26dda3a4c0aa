// P-256: key derivation edge cases, point checks, ECDH against Wycheproof and OpenSSL.
#include <gtest/gtest.h>

#include "crypto_openssl_b.h"
#include "crypto_test_b.h"
#include "lib/crypto/crypto_p256.h"
#include "vector_json.h"

using namespace cryptob_test;

namespace {

const char* kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char* kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const char* kPHex = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const char* kNHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// OpenSSL's public point for a private key (the reference multiplication).
std::string ossl_public_hex(const u8 priv[32]) {
  EC_KEY* key = ossl_p256_key(priv);
  u8 pub[65];
  ossl_p256_public(key, pub);
  EC_KEY_free(key);
  return to_hex(pub, 65);
}

std::vector<u8> n_minus(u32 k) {
  auto n = hex(kNHex);
  u32 borrow = k;
  for (int i = 31; i >= 0 && borrow; i--) {
    u32 v = n[i];
    n[i] = (u8)(v - borrow);
    borrow = v < borrow ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(P256, PublicKeyEdgeCases) {
  u8 pub[65];
  std::vector<u8> one(32, 0);
  one[31] = 1;
  ASSERT_EQ(p256_public_key(one.data(), pub), 1);
  EXPECT_EQ(to_hex(pub, 65), std::string("04") + kGx + kGy);

  // n - 1 gives (Gx, p - Gy).
  auto nm1 = n_minus(1);
  ASSERT_EQ(p256_public_key(nm1.data(), pub), 1);
  EXPECT_EQ(to_hex(pub + 1, 32), kGx);
  EXPECT_EQ(to_hex(pub, 65), ossl_public_hex(nm1.data()));

  // Zero, n and above n are refused with nothing written.
  std::vector<u8> zero(32, 0), n = hex(kNHex), above = hex(kNHex), max(32, 0xff);
  above[31]++;
  for (auto* k : {&zero, &n, &above, &max}) {
    memset(pub, 0x5A, sizeof(pub));
    EXPECT_EQ(p256_public_key(k->data(), pub), 0);
    EXPECT_EQ(pub[0], 0x5A);
    u8 shared[32];
    u8 g[65];
    p256_public_key(one.data(), g);
    EXPECT_EQ(p256_ecdh(k->data(), g, shared), 0);
  }
}

TEST(P256, ScalarsAgreeWithOpenSsl) {
  // Scalars near n, with long runs of zero or one nibbles, and random ones.
  std::vector<std::vector<u8>> scalars = {n_minus(2), n_minus(3), n_minus(16), n_minus(0x10000)};
  std::vector<u8> s(32, 0);
  s[0] = 0x80;
  scalars.push_back(s);
  s.assign(32, 0);
  s[31] = 0x10;
  s[16] = 0x01;
  scalars.push_back(s);
  s.assign(32, 0x0f);
  scalars.push_back(s);
  s.assign(32, 0);
  s[3] = 0xf0;
  scalars.push_back(s);
  CryptoRng rng;
  seeded_rng(&rng, 7);
  for (int i = 0; i < 40; i++) {
    crypto_rng_fill(&rng, s.data(), 32);
    s[0] &= 0x7f;
    scalars.push_back(s);
  }
  for (auto& k : scalars) {
    u8 pub[65];
    ASSERT_EQ(p256_public_key(k.data(), pub), 1);
    EXPECT_EQ(to_hex(pub, 65), ossl_public_hex(k.data())) << to_hex(k);
  }
}

TEST(P256, PointDecodeRefusals) {
  u8 pub[65];
  std::vector<u8> one(32, 0);
  one[31] = 1;
  p256_public_key(one.data(), pub);
  EXPECT_EQ(p256_public_key_check(pub), 1);
  u8 bad[65];
  for (u8 first : {0x00, 0x02, 0x03, 0x05}) {
    memcpy(bad, pub, 65);
    bad[0] = first;
    EXPECT_EQ(p256_public_key_check(bad), 0);
  }
  // A coordinate equal to p, and a point off the curve.
  memcpy(bad, pub, 65);
  memcpy(bad + 1, hex(kPHex).data(), 32);
  EXPECT_EQ(p256_public_key_check(bad), 0);
  memcpy(bad, pub, 65);
  memcpy(bad + 33, hex(kPHex).data(), 32);
  EXPECT_EQ(p256_public_key_check(bad), 0);
  memcpy(bad, pub, 65);
  bad[64] ^= 1;
  EXPECT_EQ(p256_public_key_check(bad), 0);
  u8 shared[32];
  EXPECT_EQ(p256_ecdh(one.data(), bad, shared), 0);
  memset(bad, 0, 65);
  bad[0] = 4;
  EXPECT_EQ(p256_public_key_check(bad), 0);  // (0, 0)
}

TEST(P256, KeygenAndEcdhAgreeWithOpenSsl) {
  CryptoRng rng;
  seeded_rng(&rng, 8);
  for (int i = 0; i < 24; i++) {
    u8 a[32], pa[65], b[32], pb[65], s1[32], s2[32];
    ASSERT_EQ(p256_keygen(&rng, a, pa), 1);
    ASSERT_EQ(p256_keygen(&rng, b, pb), 1);
    EXPECT_EQ(to_hex(pa, 65), ossl_public_hex(a));
    ASSERT_EQ(p256_ecdh(a, pb, s1), 1);
    ASSERT_EQ(p256_ecdh(b, pa, s2), 1);
    EXPECT_EQ(to_hex(s1, 32), to_hex(s2, 32));

    EC_KEY* ka = ossl_p256_key(a);
    EC_KEY* kb = ossl_p256_public_key(pb);
    u8 theirs[32];
    ASSERT_EQ(ECDH_compute_key(theirs, 32, EC_KEY_get0_public_key(kb), ka, nullptr), 32);
    EXPECT_EQ(to_hex(s1, 32), to_hex(theirs, 32));
    EC_KEY_free(ka);
    EC_KEY_free(kb);
  }
}

TEST(P256, WycheproofEcdh) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, testdata_path("ecdh_secp256r1_test.json").c_str()));
  // Keys come as SubjectPublicKeyInfo; the DER reader of certificates is not part of this
  // library, so only the plain P-256 encoding is taken apart here.
  const std::string prefix = "3059301306072a8648ce3d020106082a8648ce3d030107034200";
  int strict = 0;
  for (const VectorJson* group : doc.root()["testGroups"].items()) {
    for (const VectorJson* t : (*group)["tests"].items()) {
      const std::string& pub_hex = (*t)["public"].str();
      std::string result = (*t)["result"].str();
      long long id = (*t)["tcId"].integer();
      auto priv = hex((*t)["private"].str());
      // Private keys may carry a leading zero byte or be shorter than 32 bytes.
      while (priv.size() > 32 && priv[0] == 0) priv.erase(priv.begin());
      ASSERT_LE(priv.size(), 32u) << id;
      while (priv.size() < 32) priv.insert(priv.begin(), 0);
      u8 shared[32];
      if (pub_hex.size() == prefix.size() + 130 && pub_hex.compare(0, prefix.size(), prefix) == 0) {
        auto point = hex(pub_hex.substr(prefix.size()));
        int ok = p256_ecdh(priv.data(), point.data(), shared);
        // Valid cases succeed, invalid ones are refused; an "acceptable" one (a damaged
        // encoding) may go either way but must not give a wrong secret.
        if (result == "invalid") {
          EXPECT_EQ(ok, 0) << id;
        } else if (result == "valid") {
          ASSERT_EQ(ok, 1) << id;
        }
        if (ok) {
          EXPECT_EQ(to_hex(shared, 32), (*t)["shared"].str()) << id;
        }
        strict++;
      } else if (pub_hex.size() >= 130 && pub_hex.compare(pub_hex.size() - 132, 2, "04") == 0) {
        // Other encodings: when the point itself decodes, the secret must still be right.
        auto point = hex(pub_hex.substr(pub_hex.size() - 130));
        if (p256_ecdh(priv.data(), point.data(), shared) && result != "invalid") {
          EXPECT_EQ(to_hex(shared, 32), (*t)["shared"].str()) << id;
        }
      }
    }
  }
  EXPECT_GT(strict, 340);
}
