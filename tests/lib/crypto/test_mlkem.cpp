// ML-KEM-768: FIPS 203 known answers (Wycheproof), round trips, implicit rejection and refusals.
#include <gtest/gtest.h>

#include "crypto_test_b.h"
#include "lib/crypto/crypto_mlkem.h"
#include "lib/crypto/crypto_sha3.h"
#include "vector_json.h"

using namespace cryptob_test;

// Derives the key pair from each 64-byte seed, compares it with the vector, then decapsulates the
// vector's ciphertext with it. Cases marked valid must return 1 and give the expected secret; the
// others must return 0.
TEST(MlKem768, WycheproofKeygenAndDecaps) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, testdata_path("mlkem_768_test.json").c_str()));
  int valid = 0;
  for (const VectorJson* group : doc.root()["testGroups"].items()) {
    for (const VectorJson* t : (*group)["tests"].items()) {
      auto seed = hex((*t)["seed"].str());
      auto ek = hex((*t)["ek"].str());
      auto c = hex((*t)["c"].str());
      auto k = hex((*t)["K"].str());
      std::string result = (*t)["result"].str();
      long long id = (*t)["tcId"].integer();
      // The spare 64 bytes keep the buffer large enough when a seed that is too long is turned
      // into a decapsulation key length above MLKEM768_DK_BYTES.
      std::vector<u8> ek_out(MLKEM768_EK_BYTES), dk(MLKEM768_DK_BYTES + 64);
      u8 secret[32];
      if (seed.size() != 64) {
        // A private seed of the wrong size: our keys are decapsulation keys, so the same fault
        // is a decapsulation key that is as much too short or too long.
        ASSERT_EQ(result, "invalid");
        std::vector<u8> good_seed(64, 7);
        mlkem768_keygen_internal(good_seed.data(), ek_out.data(), dk.data());
        // The size difference carries over one to one: a 63-byte seed gives a key length one byte
        // short, a 65-byte seed one byte too many.
        u32 len = (u32)(MLKEM768_DK_BYTES + seed.size() - 64);
        EXPECT_EQ(mlkem768_decaps(dk.data(), len, c.data(), (u32)c.size(), secret), 0) << id;
        continue;
      }
      mlkem768_keygen_internal(seed.data(), ek_out.data(), dk.data());
      if (!ek.empty()) {
        EXPECT_EQ(to_hex(ek_out), to_hex(ek)) << id;
      }
      // The key is laid out as 1152 bytes of secret vector, 1184 of public key, 32 of its hash and
      // 32 of z, so z starts at 1152 + 1184 + 32 = 2368. It is copied unchanged from the second
      // half of the seed.
      EXPECT_EQ(to_hex(dk.data() + 2368, 32), to_hex(seed.data() + 32, 32)) << id;  // z
      int ok = mlkem768_decaps(dk.data(), MLKEM768_DK_BYTES, c.data(), (u32)c.size(), secret);
      if (result == "valid") {
        EXPECT_EQ(ok, 1) << id;
        EXPECT_EQ(to_hex(secret, 32), to_hex(k)) << id;
        valid++;
      } else {
        EXPECT_EQ(ok, 0) << id << " " << c.size();
      }
    }
  }
  EXPECT_GT(valid, 100);
}

// The internal form takes the message m from the vector instead of a generator, so ciphertext and
// secret are reproducible and can be compared exactly.
TEST(MlKem768, WycheproofEncaps) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, testdata_path("mlkem_768_encaps_test.json").c_str()));
  int valid = 0, refused = 0;
  for (const VectorJson* group : doc.root()["testGroups"].items()) {
    for (const VectorJson* t : (*group)["tests"].items()) {
      auto m = hex((*t)["m"].str());
      auto ek = hex((*t)["ek"].str());
      long long id = (*t)["tcId"].integer();
      u8 ct[MLKEM768_CT_BYTES], secret[32];
      int ok = mlkem768_encaps_internal(ek.data(), (u32)ek.size(), m.data(), ct, secret);
      if ((*t)["result"].str() == "valid") {
        ASSERT_EQ(ok, 1) << id;
        EXPECT_EQ(to_hex(ct, sizeof(ct)), (*t)["c"].str()) << id;
        EXPECT_EQ(to_hex(secret, 32), (*t)["K"].str()) << id;
        valid++;
      } else {
        EXPECT_EQ(ok, 0) << id;
        refused++;
      }
    }
  }
  EXPECT_GT(valid, 100);
  // Both counters are needed: an encapsulation that refused everything, or a file with one kind of
  // case only, would otherwise go unnoticed.
  EXPECT_GT(refused, 100);
}

// Each round makes a new key pair from the same generator, checks that both sides reach the same
// secret, then damages the ciphertext in several places.
TEST(MlKem768, RoundTripAndImplicitRejection) {
  CryptoRng rng;
  seeded_rng(&rng, 5);
  std::vector<u8> ek(MLKEM768_EK_BYTES), dk(MLKEM768_DK_BYTES);
  for (int round = 0; round < 4; round++) {
    mlkem768_keygen(&rng, ek.data(), dk.data());
    u8 ct[MLKEM768_CT_BYTES], k1[32], k2[32];
    ASSERT_EQ(mlkem768_encaps(&rng, ek.data(), (u32)ek.size(), ct, k1), 1);
    ASSERT_EQ(mlkem768_decaps(dk.data(), (u32)dk.size(), ct, sizeof(ct), k2), 1);
    EXPECT_EQ(to_hex(k1, 32), to_hex(k2, 32));
    // The stored H(ek) is right.
    u8 h[32];
    sha3_256(ek.data(), ek.size(), h);
    EXPECT_EQ(to_hex(h, 32), to_hex(dk.data() + 2336, 32));

    // Any changed ciphertext byte still gives 1, with SHAKE256(z || c) as the secret.
    for (u32 pos : {0u, 500u, 959u, 960u, 1087u}) {
      // The first 960 bytes encode the vector part (3 * 256 coefficients of 10 bits) and the last
      // 128 the other polynomial (256 of 4 bits). The positions touch both ends of each part.
      u8 bad[MLKEM768_CT_BYTES];
      memcpy(bad, ct, sizeof(bad));
      // The mask runs from 1 to 4 over the rounds and is never zero, so the byte really changes.
      bad[pos] ^= (u8)(1 + round);
      u8 got[32], want[32];
      ASSERT_EQ(mlkem768_decaps(dk.data(), (u32)dk.size(), bad, sizeof(bad), got), 1);
      KeccakState s;
      sha3_init(&s, SHAKE256_RATE, SHAKE_SUFFIX);
      // Absorbing z and then the ciphertext equals absorbing their concatenation. It must be the
      // damaged ciphertext, not the original.
      sha3_absorb(&s, dk.data() + 2368, 32);
      sha3_absorb(&s, bad, sizeof(bad));
      sha3_squeeze(&s, want, 32);
      EXPECT_EQ(to_hex(got, 32), to_hex(want, 32)) << pos;
      EXPECT_NE(to_hex(got, 32), to_hex(k1, 32));
    }
  }
}

TEST(MlKem768, Refusals) {
  CryptoRng rng;
  seeded_rng(&rng, 6);
  // One byte more than a key needs, so the calls that claim a length one too large still point at
  // memory that exists.
  std::vector<u8> ek(MLKEM768_EK_BYTES + 1), dk(MLKEM768_DK_BYTES + 1);
  mlkem768_keygen(&rng, ek.data(), dk.data());
  u8 ct[MLKEM768_CT_BYTES + 1] = {0}, k[32];
  memset(k, 0x5A, sizeof(k));
  EXPECT_EQ(mlkem768_encaps(&rng, ek.data(), MLKEM768_EK_BYTES - 1, ct, k), 0);
  EXPECT_EQ(mlkem768_encaps(&rng, ek.data(), MLKEM768_EK_BYTES + 1, ct, k), 0);
  EXPECT_EQ(k[0], 0x5A);  // nothing written

  // First 12-bit coefficient set to 3329 (0xD01).
  std::vector<u8> bad_ek(ek.begin(), ek.begin() + MLKEM768_EK_BYTES);
  bad_ek[0] = 0x01;
  // Two coefficients share three bytes. The first is byte 0 plus the low nibble of byte 1 times
  // 256, here 0x01 + 0xD00 = 3329; the high nibble belongs to the second coefficient and is kept.
  bad_ek[1] = (u8)((bad_ek[1] & 0xF0) | 0x0D);
  EXPECT_EQ(mlkem768_encaps(&rng, bad_ek.data(), MLKEM768_EK_BYTES, ct, k), 0);

  // A good ciphertext is needed here so that each refusal below comes from the one argument that
  // was altered.
  ASSERT_EQ(mlkem768_encaps(&rng, ek.data(), MLKEM768_EK_BYTES, ct, k), 1);
  EXPECT_EQ(mlkem768_decaps(dk.data(), MLKEM768_DK_BYTES - 1, ct, MLKEM768_CT_BYTES, k), 0);
  EXPECT_EQ(mlkem768_decaps(dk.data(), MLKEM768_DK_BYTES, ct, MLKEM768_CT_BYTES - 1, k), 0);
  EXPECT_EQ(mlkem768_decaps(dk.data(), MLKEM768_DK_BYTES, ct, MLKEM768_CT_BYTES + 1, k), 0);

  // The embedded public key changed after generation: its hash no longer matches.
  std::vector<u8> bad_dk(dk.begin(), dk.begin() + MLKEM768_DK_BYTES);
  // The embedded public key starts at offset 1152, so this changes its byte 100 and leaves the
  // stored hash at 2336 as it was.
  bad_dk[1152 + 100] ^= 0x01;
  EXPECT_EQ(mlkem768_decaps(bad_dk.data(), MLKEM768_DK_BYTES, ct, MLKEM768_CT_BYTES, k), 0);
  // A secret coefficient above 3328.
  bad_dk.assign(dk.begin(), dk.begin() + MLKEM768_DK_BYTES);
  bad_dk[0] = 0xFF;
  // Together with the 0xFF before it this makes the first coefficient 0xFFF = 4095. The key was
  // copied afresh, so its hash still matches and only the range check can refuse it.
  bad_dk[1] |= 0x0F;
  EXPECT_EQ(mlkem768_decaps(bad_dk.data(), MLKEM768_DK_BYTES, ct, MLKEM768_CT_BYTES, k), 0);
}

TEST(MlKem768, CompressRoundsToNearest) {
  // Compress_d(x) = round(2^d x / q) mod 2^d, checked against the exact rational rounding.
  for (u32 d : {1u, 4u, 10u}) {
    MlkemPoly p;
    // Steps through the inputs 256 at a time. The 14th block starts at 3328 and wraps to 0, so
    // every value below q is covered.
    for (u32 x0 = 0; x0 < MLKEM_Q; x0 += MLKEM_N) {
      for (u32 i = 0; i < MLKEM_N; i++) p.c[i] = (u16)((x0 + i) % MLKEM_Q);
      // Compression works in place; p keeps the inputs for the comparison.
      MlkemPoly c = p;
      mlkem_compress(&c, d);
      for (u32 i = 0; i < MLKEM_N; i++) {
        u64 num = ((u64)p.c[i] << d) * 2 + MLKEM_Q;  // round(a / q) = floor((2a + q) / 2q)
        // For d = 1, 832 gives 6657 / 6658 = 0 and 833 gives 6661 / 6658 = 1. The mask matters at
        // the top: 3328 gives 16641 / 6658 = 2, which wraps to 0.
        u32 want = (u32)((num / (2 * MLKEM_Q)) & ((1u << d) - 1));
        ASSERT_EQ(c.c[i], want) << d << " " << p.c[i];
      }
    }
  }
}
