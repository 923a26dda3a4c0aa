// SHA-3 and SHAKE: FIPS 202 values, piecewise absorbing, agreement with OpenSSL at every length.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_b.h"
#include "lib/crypto/crypto_sha3.h"

using namespace cryptob_test;

namespace {

// Checks the one-shot SHA-3 and SHAKE functions against fixed digests and against OpenSSL, then
// checks that the incremental init, absorb and squeeze calls give the same bytes however the input
// and output are cut. The helper here produces the OpenSSL side: the digest's XOF flag picks the
// finaliser, so one function serves both fixed-length hashes and SHAKE. For a fixed-length hash,
// out_len must be at least the digest size, because EVP_DigestFinal_ex writes the full digest
// without knowing the buffer length.
std::vector<u8> openssl_digest(const EVP_MD* md, const u8* data, size_t len, size_t out_len) {
  std::vector<u8> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data, len);
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) EVP_DigestFinalXOF(ctx, out.data(), out_len);
  else EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Sha3, Fips202EmptyAndAbc) {
  u8 d256[32], d512[64];
  sha3_256(nullptr, 0, d256);
  sha3_512(nullptr, 0, d512);
  EXPECT_EQ(to_hex(d256, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(to_hex(d512, 64),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  sha3_256("abc", 3, d256);
  EXPECT_EQ(to_hex(d256, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  u8 s[32];
  shake128(nullptr, 0, s, 32);
  EXPECT_EQ(to_hex(s, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Sha3, AgreesWithOpenSslAtEveryLength) {
  CryptoRng rng;
  seeded_rng(&rng, 3);
  std::vector<u8> msg(1000);
  crypto_rng_fill(&rng, msg.data(), (u32)msg.size());
  std::vector<size_t> lengths;
  // The largest block here is SHAKE128's 168 bytes, so lengths 0 to 300 put the padding at every
  // offset within a block for all four functions, including exactly full blocks.
  for (size_t i = 0; i <= 300; i++) lengths.push_back(i);
  lengths.push_back(999);
  for (size_t len : lengths) {
    // The SHAKE outputs exceed one block (200 > 168 and 300 > 2 * 136), so squeezing has to
    // permute again between output blocks.
    u8 d256[32], d512[64], s128[200], s256[300];
    sha3_256(msg.data(), len, d256);
    sha3_512(msg.data(), len, d512);
    shake128(msg.data(), len, s128, sizeof(s128));
    shake256(msg.data(), len, s256, sizeof(s256));
    ASSERT_EQ(to_hex(d256, 32), to_hex(openssl_digest(EVP_sha3_256(), msg.data(), len, 32))) << len;
    ASSERT_EQ(to_hex(d512, 64), to_hex(openssl_digest(EVP_sha3_512(), msg.data(), len, 64))) << len;
    ASSERT_EQ(to_hex(s128, sizeof(s128)), to_hex(openssl_digest(EVP_shake128(), msg.data(), len, sizeof(s128)))) << len;
    ASSERT_EQ(to_hex(s256, sizeof(s256)), to_hex(openssl_digest(EVP_shake256(), msg.data(), len, sizeof(s256)))) << len;
  }
}

TEST(Sha3, PiecewiseAbsorbAndSqueeze) {
  std::vector<u8> msg(500);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (u8)(i * 7 + 1);
  // Each row adds up to 500. The rows cover empty pieces, 1 + 135 filling a 136-byte block
  // exactly, and pieces that end one byte before or after a block edge.
  const size_t splits[][3] = {{0, 0, 500}, {1, 135, 364}, {136, 0, 364}, {71, 72, 357}, {137, 200, 163}};
  for (u32 rate : {(u32)SHA3_256_RATE, (u32)SHA3_512_RATE, (u32)SHAKE128_RATE}) {
    u8 whole[100];
    KeccakState s;
    sha3_init(&s, rate, SHA3_SUFFIX);
    sha3_absorb(&s, msg.data(), msg.size());
    sha3_squeeze(&s, whole, sizeof(whole));
    for (auto& sp : splits) {
      u8 parts[100];
      sha3_init(&s, rate, SHA3_SUFFIX);
      size_t pos = 0;
      for (size_t n : sp) {
        sha3_absorb(&s, msg.data() + pos, n);
        pos += n;
      }
      // The pieces add up to 100. At the 72-byte rate the second call stops at byte 71, so the
      // third takes the block's last byte and then crosses into the next block.
      sha3_squeeze(&s, parts, 1);
      sha3_squeeze(&s, parts + 1, 70);
      sha3_squeeze(&s, parts + 71, 29);
      EXPECT_EQ(to_hex(parts, 100), to_hex(whole, 100)) << rate;
    }
  }
}
