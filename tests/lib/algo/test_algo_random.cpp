#include <gtest/gtest.h>
#include <math.h>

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
