// X25519: RFC 7748 vectors, edge cases, Wycheproof and OpenSSL agreement.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "crypto_test_b.h"
#include "lib/crypto/crypto_x25519.h"
#include "vector_json.h"

using namespace cryptob_test;

namespace {

// Tests X25519 multiplication with RFC 7748 values, special u-coordinates, the Wycheproof list and
// OpenSSL as a second implementation, then compares the two ladders directly. The helper turns hex
// into bytes, runs one multiplication and drops the return value, so it fits cases where only the
// bytes matter. Scalars and u-coordinates are 32-byte little-endian strings, which is why the base
// point 9 is written as {9}. Tests that need random scalars seed their own generator, so they
// share no state.
std::string x25519_hex(const char* k, const char* u) {
  u8 out[32];
  x25519_shared(out, hex(k).data(), hex(u).data());
  return to_hex(out, 32);
}

}  // namespace

TEST(X25519, Rfc7748SingleMultiplications) {
  EXPECT_EQ(x25519_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                       "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(x25519_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                       "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST(X25519, Rfc7748IteratedTo1000) {
  u8 k[32] = {9}, u[32] = {9}, r[32];
  for (int i = 1; i <= 1000; i++) {
    x25519_shared(r, k, u);
    // The old scalar becomes the next u-coordinate and the result becomes the next scalar. This
    // copy has to come first, because the next one overwrites k.
    memcpy(u, k, 32);
    memcpy(k, r, 32);
    // Checking the first step separately tells a broken multiplication from an error that only
    // some later input brings out.
    if (i == 1) {
      EXPECT_EQ(to_hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  u8 pa[32], pb[32], s1[32], s2[32];
  x25519_public_key(pa, a.data());
  x25519_public_key(pb, b.data());
  EXPECT_EQ(to_hex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both orders must reach
  // the same point. A return of 1 means the secret is not all zero.
  EXPECT_EQ(x25519_shared(s1, a.data(), pb), 1);
  EXPECT_EQ(x25519_shared(s2, b.data(), pa), 1);
  EXPECT_EQ(to_hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(s2, 32), to_hex(s1, 32));
}

TEST(X25519, EdgeCases) {
  CryptoRng rng;
  seeded_rng(&rng, 1);
  u8 k[32], out[32], ref[32], pub[32], base[32] = {9};
  crypto_rng_fill(&rng, k, 32);
  // Clamping changes the low three bits of byte 0, so this byte is where clamping done in the
  // caller's buffer would show.
  const u8 k_copy0 = k[0];

  // All-zero and small-order peer keys give zero and 0.
  u8 zero[32] = {0};
  // The 0xAA fill makes the zero comparison meaningful: it passes only if the function writes the
  // output even when it returns 0.
  memset(out, 0xAA, 32);
  EXPECT_EQ(x25519_shared(out, k, zero), 0);
  EXPECT_EQ(to_hex(out, 32), std::string(64, '0'));
  // Clamping clears the low three bits, so every scalar is a multiple of 8 and takes a point whose
  // order divides 8 to the identity, encoded as zero. The same holds for u = 1 below, a point of
  // order 4.
  auto order8 = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_EQ(x25519_shared(out, k, order8.data()), 0);
  u8 one[32] = {1};
  EXPECT_EQ(x25519_shared(out, k, one), 0);

  // Bit 255 of the peer key is ignored; p + 9 behaves as 9.
  x25519_shared(ref, k, base);
  u8 high[32] = {9};
  high[31] = 0x80;
  x25519_shared(out, k, high);
  EXPECT_EQ(to_hex(out, 32), to_hex(ref, 32));
  // In little-endian form p starts with 0xed, and 0xed + 9 = 0xf6 without a carry. The value stays
  // below 2^255, so masking the top bit does not change it; only reduction modulo p turns it into
  // 9.
  auto p_plus_9 = hex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // 2^255 - 19 + 9
  x25519_shared(out, k, p_plus_9.data());
  EXPECT_EQ(to_hex(out, 32), to_hex(ref, 32));

  // Clamped bits do not matter; the caller's key is untouched; public key = shared with 9.
  x25519_public_key(pub, k);
  EXPECT_EQ(to_hex(pub, 32), to_hex(ref, 32));
  EXPECT_EQ(k[0], k_copy0);
  u8 k2[32];
  memcpy(k2, k, 32);
  // These masks flip bits 0 to 2 and bits 254 and 255, the five bits that clamping forces to fixed
  // values, so both keys clamp to the same scalar.
  k2[0] ^= 0x07;
  k2[31] ^= 0xC0;
  x25519_public_key(out, k2);
  EXPECT_EQ(to_hex(out, 32), to_hex(pub, 32));
}

TEST(X25519, Wycheproof) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, testdata_path("x25519_test.json").c_str()));
  int count = 0;
  for (const VectorJson* group : doc.root()["testGroups"].items()) {
    for (const VectorJson* t : (*group)["tests"].items()) {
      auto priv = hex((*t)["private"].str());
      auto pub = hex((*t)["public"].str());
      auto shared = hex((*t)["shared"].str());
      std::string result = (*t)["result"].str();
      // x25519_shared takes a bare pointer and reads 32 bytes, so the length has to be settled
      // before the call.
      ASSERT_EQ(pub.size(), 32u);
      u8 out[32];
      int ok = x25519_shared(out, priv.data(), pub.data());
      bool zero = shared == std::vector<u8>(32, 0);
      // Valid and acceptable cases compute the listed value; an all-zero secret is reported as 0.
      EXPECT_NE(result, "invalid") << (*t)["tcId"].num();
      EXPECT_EQ(to_hex(out, 32), to_hex(shared)) << "tcId " << (*t)["tcId"].num();
      EXPECT_EQ(ok, zero ? 0 : 1) << "tcId " << (*t)["tcId"].num();
      count++;
    }
  }
  // Missing JSON members read as empty lists, so a file with an unexpected shape would skip both
  // loops without a failure. The count rules that out.
  EXPECT_GT(count, 500);
}

TEST(X25519, AgreesWithOpenSsl) {
  CryptoRng rng;
  seeded_rng(&rng, 2);
  for (int i = 0; i < 64; i++) {
    u8 a[32], b[32], pa[32], pb[32], ours[32], theirs[32];
    crypto_rng_fill(&rng, a, 32);
    crypto_rng_fill(&rng, b, 32);
    x25519_public_key(pa, a);
    x25519_public_key(pb, b);
    ASSERT_EQ(x25519_shared(ours, a, pb), 1);

    // OpenSSL plays the other party: it holds private key b and receives pa, while our side used a
    // and pb. Equal secrets therefore also confirm the public keys that were exchanged.
    EVP_PKEY* ka = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, b, 32);
    EVP_PKEY* kb = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pa, 32);
    u8 ossl_pub[32];
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(ka, ossl_pub, &len), 1);
    EXPECT_EQ(to_hex(ossl_pub, 32), to_hex(pb, 32));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ka, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, kb), 1);
    // EVP_PKEY_derive reads len as the buffer size and then overwrites it with the length written,
    // so it is set again before the call.
    len = 32;
    ASSERT_EQ(EVP_PKEY_derive(ctx, theirs, &len), 1);
    EXPECT_EQ(to_hex(ours, 32), to_hex(theirs, 32));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(ka);
    EVP_PKEY_free(kb);
  }
}

// The BMI2/ADX ladder (four limbs below 2^256) and the portable one (five 51-bit limbs) give the
// same bytes for random scalars over every bit count and for u-coordinates at the ends of the
// field: 0, 1, p - 1, p, p + 1, 2^255 - 1 and with bit 255 set, and random ones.
TEST(X25519, AdxAndPortableLaddersAgree) {
  // This test has to come before the first call of the ADX ladder, since MULX and ADX instructions
  // fault on a processor that lacks them.
  if (!(crypto_cpu_features() & CRYPTO_CPU_MULX)) GTEST_SKIP() << "the processor has no BMI2/ADX";
  std::vector<std::vector<u8>> us;
  // Takes a number in the usual big-endian notation and reverses it into the byte order the
  // ladders read, so a value ending in ec gets 0xec as its first byte.
  auto le = [](const char* be_hex) {
    auto v = hex(be_hex);
    std::reverse(v.begin(), v.end());
    return v;
  };
  us.push_back(std::vector<u8>(32, 0));
  us.push_back(le("0000000000000000000000000000000000000000000000000000000000000001"));
  us.push_back(le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec"));
  us.push_back(le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed"));
  us.push_back(le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee"));
  us.push_back(le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  us.push_back(std::vector<u8>(32, 0xFF));
  us.push_back(le("8000000000000000000000000000000000000000000000000000000000000009"));
  CryptoRng rng;
  seeded_rng(&rng, 3);
  for (int i = 0; i < 200; i++) {
    std::vector<u8> u(32);
    crypto_rng_fill(&rng, u.data(), 32);
    us.push_back(u);
  }
  int round = 0;
  for (const auto& u : us) {
    for (u32 bits : {255u, 256u, 64u, 1u}) {
      u8 k[32], ours_adx[32], ours_portable[32];
      crypto_rng_fill(&rng, k, 32);
      // Seven shares no factor with the four bit counts, so the all-ones scalar visits each of
      // them: rounds 0, 7, 14 and 21 use 255, 1, 64 and 256 bits.
      if (round % 7 == 0) memset(k, 0xFF, 32);
      x25519_ladder_adx(ours_adx, k, u.data(), bits);
      x25519_ladder_portable(ours_portable, k, u.data(), bits);
      ASSERT_EQ(to_hex(ours_adx, 32), to_hex(ours_portable, 32)) << "u " << to_hex(u.data(), 32) << " bits " << bits;
      round++;
    }
  }
}
