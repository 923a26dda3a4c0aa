#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "lib/algo/algo_random.h"

namespace {

TEST(Random, Pcg32ReferenceSequence) {
  // The published pcg32 demo: seed 42, sequence 54.
  Pcg32 rng;
  pcg32_seed(&rng, 42, 54);
  EXPECT_EQ(rng.inc, 109u);
  EXPECT_EQ(rng.state, 1753877967969059832ull);
  const u32 want[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (u32 w : want) EXPECT_EQ(pcg32_next(&rng), w);
}

TEST(Random, HashMixIsSplitMix64) {
  // SplitMix64 started at 0 outputs mix(k * gamma) for k = 1, 2, 3...; hash_u64 adds one gamma.
  const u64 want[] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full};
  for (u64 k = 0; k < 3; k++) EXPECT_EQ(hash_u64(k * HASH_U64_GAMMA), want[k]) << k;
}

TEST(Random, Mulberry32StateAndDeterminism) {
  u32 s = 0;
  rng_next_u32(&s);
  EXPECT_EQ(s, 0x6D2B79F5u);
  u32 a = 12345, b = 12345;
  for (u32 i = 0; i < 100; i++) EXPECT_EQ(rng_next_u32(&a), rng_next_u32(&b));
  // The float form consumes the same step and agrees with the integer output.
  u32 c = 99, d = 99;
  for (u32 i = 0; i < 1000; i++) {
    u32 x = rng_next_u32(&c);
    f32 f = rng_next_f32(&d);
    EXPECT_EQ(c, d);
    EXPECT_NEAR(f, (f64)x / 4294967296.0, 1e-7);
  }
}

TEST(Random, FloatStaysBelowOne) {
  // From this state the next output is 0xFFFFFFEB, which in double-then-float arithmetic would
  // round to exactly 1.0.
  const u32 state = 52078625;
  u32 s = state;
  ASSERT_GE(rng_next_u32(&s), 0xFFFFFF80u);
  s = state;
  f32 r = rng_next_f32(&s);
  EXPECT_LT(r, 1.0f);
  EXPECT_EQ(r, 0x1.fffffep-1f);
  // floor(r * n) stays a valid index for any table size.
  for (u32 n : {1u, 2u, 3u, 6u, 52u, 1000u, 1u << 20}) EXPECT_LT((u32)floorf(r * (f32)n), n) << n;
  // Over many draws every value lies in [0, 1).
  u32 t = 1;
  for (u32 i = 0; i < 1000000; i++) {
    f32 v = rng_next_f32(&t);
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

}  // namespace

// wyhash in its published form: the 64x64 -> 128-bit product folded to low ^ high after every step.
static u64 plain_mix(u64 a, u64 b) {
  const __uint128_t r = (__uint128_t)a * b;
  return (u64)r ^ (u64)(r >> 64);
}
static u64 plain_r8(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}
static u64 plain_r4(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
static u64 plain_wyhash(const u8* p, u64 len, u64 seed) {
  const u64 s0 = 0xa0761d6478bd642full, s1 = 0xe7037ed1a0b428dbull, s2 = 0x8ebc6af09c88c6e3ull,
            s3 = 0x589965cc75374cc3ull;
  seed ^= plain_mix(seed ^ s0, s1);
  u64 a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      a = (plain_r4(p) << 32) | plain_r4(p + ((len >> 3) << 2));
      b = (plain_r4(p + len - 4) << 32) | plain_r4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = ((u64)p[0] << 16) | ((u64)p[len >> 1] << 8) | p[len - 1];
    }
  } else {
    u64 i = len;
    if (i > 48) {
      u64 see1 = seed, see2 = seed;
      do {
        seed = plain_mix(plain_r8(p) ^ s1, plain_r8(p + 8) ^ seed);
        see1 = plain_mix(plain_r8(p + 16) ^ s2, plain_r8(p + 24) ^ see1);
        see2 = plain_mix(plain_r8(p + 32) ^ s3, plain_r8(p + 40) ^ see2);
        p += 48, i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    for (; i > 16; i -= 16, p += 16) seed = plain_mix(plain_r8(p) ^ s1, plain_r8(p + 8) ^ seed);
    a = plain_r8(p + i - 16);
    b = plain_r8(p + i - 8);
  }
  const __uint128_t r = (__uint128_t)(a ^ s1) * (b ^ seed);
  return plain_mix((u64)r ^ s0 ^ len, (u64)(r >> 64) ^ s1);
}

// The library's wyhash keeps products split between steps; it gives the published form's value at
// every length of each branch (empty, 1-3, 4-16, 17-48, the 48-byte rounds and their 16-byte
// tails), every alignment and seeds at the extremes. Seed 0's first mix is the profiler's
// documented 0x1ff5c2923a788d2c.
TEST(Random, WyhashIsThePublishedFormAtEveryLengthAndAlignment) {
  EXPECT_EQ(0 ^ plain_mix(0 ^ 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull), 0x1ff5c2923a788d2cull);
  std::vector<u8> bytes(512 + 8);
  u64 x = 0x2545F4914F6CDD1Dull;
  for (u8& b : bytes) x ^= x << 13, x ^= x >> 7, x ^= x << 17, b = (u8)x;
  const u64 seeds[] = {0, 1, 0x9E3779B97F4A7C15ull, ~0ull};
  for (u64 seed : seeds)
    for (u32 at = 0; at < 8; at++)
      for (u64 n = 0; n <= 512; n++)
        ASSERT_EQ(wyhash(&bytes[at], n, seed), plain_wyhash(&bytes[at], n, seed)) << "length " << n << " at +" << at;
}
