// The portable constant-time AES and GHASH.
#include <gtest/gtest.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_aes_internal.h"
#include "lib/crypto/crypto_aes_portable.h"
#include "lib/crypto/crypto_random.h"

using namespace cryptoa_test;

// Reference S-box from its definition: multiplicative inverse in GF(2^8), then the affine map.
static u8 gf_mul_ref(u8 a, u8 b) {
  u8 p = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) p ^= a;
    // The top bit must be saved before the shift, since the u8 loses it. When it was set, x^8 is
    // replaced by 0x1B: 0x80 doubles to 0x1B.
    u8 hi = a & 0x80;
    a <<= 1;
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

// Finds the inverse by trying every nonzero c. Zero has no inverse; the loop condition skips the
// search and leaves inv at 0, so the result is the constant 0x63.
static u8 sbox_ref(u8 x) {
  u8 inv = 0;
  for (int c = 1; c < 256 && x; c++) {
    if (gf_mul_ref(x, (u8)c) == 1) inv = (u8)c;
  }
  u8 s = 0x63;
  for (int i = 0; i < 8; i++) {
    // Each output bit is the XOR of five inverse bits, with indexes wrapping at 8. For x = 1 the
    // inverse is 1, bits 0 to 4 come out set, and 0x63 ^ 0x1F gives 0x7C.
    u8 bit = ((inv >> i) ^ (inv >> ((i + 4) & 7)) ^ (inv >> ((i + 5) & 7)) ^ (inv >> ((i + 6) & 7)) ^ (inv >> ((i + 7) & 7))) & 1;
    s ^= (u8)(bit << i);
  }
  return s;
}

TEST(AesPortable, SboxCircuitMapsAllByteValues) {
  // Two known S-box entries check the reference itself before the circuit is compared with it.
  EXPECT_EQ(sbox_ref(0x00), 0x63);
  EXPECT_EQ(sbox_ref(0x53), 0xED);
  for (u32 w = 0; w < 256; w += 4) {
    // Four consecutive values go in with the highest byte first, so w = 4 gives 0x04050607, and 64
    // calls cover all 256 inputs. The shift 24 - 8 * i reads the results back in the same order.
    u32 word = (w << 24) | ((w + 1) << 16) | ((w + 2) << 8) | (w + 3);
    u32 s = aes_portable_subword(word);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ((u8)(s >> (24 - 8 * i)), sbox_ref((u8)(w + i))) << (w + i);
  }
}

TEST(AesPortable, BitslicedBlocksInEveryPositionMatchFips197) {
  Bytes pt = unhex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key, ct;
  } cases[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
  TestBytes t;
  for (const Case& c : cases) {
    AesKey key;
    Bytes k = unhex(c.key);
    ASSERT_EQ(aes_expand_key(&key, k.data(), k.size(), 0), 1);
    ASSERT_EQ(key.hardware, 0u);
    u64 schedule[AES_BITSLICED_SCHEDULE_WORDS];
    aes_bitsliced_expand(schedule, &key);
    for (u32 count = 1; count <= 4; count++) {
      for (u32 pos = 0; pos < count; pos++) {
        // The other blocks hold random data, so a bit leaking between the blocks processed
        // together would spoil the known answer at pos.
        Bytes in = t.bytes(64), out(64, 0xEE);
        memcpy(in.data() + 16 * pos, pt.data(), 16);
        aes_bitsliced_encrypt_blocks(schedule, key.rounds, in.data(), out.data(), count);
        EXPECT_EQ(hexs(out.data() + 16 * pos, 16), c.ct) << count << " " << pos;
        // With four blocks the 64-byte buffer is full and out[64] would be out of range.
        if (count < 4) {
          EXPECT_EQ(out[16 * count], 0xEE);  // nothing past count blocks
        }
      }
    }
  }
}

TEST(AesPortable, CounterModeMatchesSingleBlocks) {
  TestBytes t;
  AesKey key;
  ASSERT_EQ(aes_expand_key(&key, t.bytes(32).data(), 32, 0), 1);
  Bytes nonce = t.bytes(12), in = t.bytes(16 * 9), out(16 * 9);
  // The counters run 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 up to 6, so the wrap falls inside the first four
  // blocks. The nonce bytes must not take a carry.
  aes_portable_ctr(&key, nonce.data(), 0xFFFFFFFEu, in.data(), out.data(), 9);  // counter wraps mod 2^32
  for (u32 b = 0; b < 9; b++) {
    u8 ctr[16], ks[16];
    memcpy(ctr, nonce.data(), 12);
    u32 c = 0xFFFFFFFEu + b;
    ctr[12] = (u8)(c >> 24);
    ctr[13] = (u8)(c >> 16);
    ctr[14] = (u8)(c >> 8);
    ctr[15] = (u8)c;
    aes_portable_encrypt_block(&key, ctr, ks);
    for (int i = 0; i < 16; i++) ASSERT_EQ(out[16 * b + i], in[16 * b + i] ^ ks[i]) << b;
  }
}

TEST(GhashPortable, Clmul32MatchesBitByBit) {
  // Without carries, bit k is the parity of the number of partial products that reach it: one at
  // bit 0, two at bit 1, three at bit 2. Only even bits survive, hence the 5s.
  EXPECT_EQ(clmul32_portable(0xFFFFFFFFu, 0xFFFFFFFFu), 0x5555555555555555ull);
  TestBytes t;
  for (int i = 0; i < 2000; i++) {
    u32 a = (u32)t.next(), b = (u32)t.next();
    u64 ref = 0;
    for (int k = 0; k < 32; k++) {
      if ((b >> k) & 1) ref ^= (u64)a << k;
    }
    ASSERT_EQ(clmul32_portable(a, b), ref) << a << " " << b;
  }
}

// SP 800-38D multiplication of two blocks, bit by bit, as the reference.
static void gf128_mul_ref(const u8 x[16], const u8 y[16], u8 out[16]) {
  u8 z[16] = {0}, v[16];
  memcpy(v, y, 16);
  for (int i = 0; i < 128; i++) {
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int k = 0; k < 16; k++) z[k] ^= v[k];
    }
    // The last bit is read before the shift drops it. Bytes are shifted from 15 down so that v[k -
    // 1] still holds its old value, and a dropped bit is folded back as 0xE1 in byte 0.
    int lsb = v[15] & 1;
    for (int k = 15; k > 0; k--) v[k] = (u8)((v[k] >> 1) | (v[k - 1] << 7));
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xE1;
  }
  memcpy(out, z, 16);
}

// Reads the block as one big-endian 128-bit number with the high half in w[1]: bytes 00 to 0f give
// w[1] = 0x0001020304050607 and w[0] = 0x08090a0b0c0d0e0f.
static void to_words(const u8 b[16], u64 w[2]) {
  w[1] = w[0] = 0;
  for (int i = 0; i < 8; i++) {
    w[1] = (w[1] << 8) | b[i];
    w[0] = (w[0] << 8) | b[8 + i];
  }
}

TEST(GhashPortable, MultiplicationAgreesWithTheReferenceAndTheCarrylessPath) {
  TestBytes t;
  bool clmul = (crypto_cpu_features() & CRYPTO_CPU_CLMUL) != 0;
  for (int i = 0; i < 200; i++) {
    Bytes xb = t.bytes(16), hb = t.bytes(16);
    u8 ref[16];
    gf128_mul_ref(xb.data(), hb.data(), ref);
    // H' = H·x^-1: shift left by one in the reflected integer, folding the bit that falls out.
    u64 h[2], x[2], r[2];
    to_words(hb.data(), h);
    // All ones when the top bit is set, otherwise 0, so the folding needs no branch. For h = {0, 1
    // << 63} the next line gives {1, 0xC200000000000000}.
    u64 carry = 0 - (h[1] >> 63);
    u64 hp[2] = {(h[0] << 1) ^ (carry & 1), ((h[1] << 1) | (h[0] >> 63)) ^ (carry & 0xC200000000000000ull)};
    to_words(xb.data(), x);
    to_words(ref, r);
    // The multiplication overwrites its first argument, so each path gets its own copy of x.
    u64 p[2] = {x[0], x[1]};
    ghash_mul_portable(p, hp);
    ASSERT_EQ(p[0], r[0]) << i;
    ASSERT_EQ(p[1], r[1]) << i;
    if (clmul) {
      u64 q[2] = {x[0], x[1]};
      ghash_clmul_mul(q, hp);
      ASSERT_EQ(q[0], r[0]) << i;
      ASSERT_EQ(q[1], r[1]) << i;
    }
  }
}
