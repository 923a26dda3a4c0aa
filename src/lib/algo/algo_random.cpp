#include "lib/algo/algo_random.h"

// The largest float below 1.0 (1 - 2^-24).
static constexpr f32 RNG_F32_BELOW_ONE = 0x1.fffffep-1f;

u32 rng_next_u32(u32* state) {
  *state += RNG_MULBERRY_INCREMENT;
  u32 t = *state;
  t = (t ^ (t >> 15)) * (t | 1u);
  t ^= t + (t ^ (t >> 7)) * (t | 61u);
  return t ^ (t >> 14);
}

f32 rng_next_f32(u32* state) {
  u32 x = rng_next_u32(state);
  // x * 2^-32 in double, rounded to float: the outputs from 2^32 - 128 on round up to exactly 1.0,
  // which would make floor(r * n) reach n. They become the largest float below 1 instead; every
  // other output is unchanged, so seeded sequences replay as before.
  f32 r = (f32)((f64)x * (1.0 / 4294967296.0));
  return r < 1.0f ? r : RNG_F32_BELOW_ONE;
}

void pcg32_seed(Pcg32* rng, u64 initial_state, u64 sequence) {
  rng->inc = (sequence << 1) | 1u;
  rng->state = (rng->inc + initial_state) * PCG32_MULTIPLIER + rng->inc;
}

u32 pcg32_next(Pcg32* rng) {
  u64 old = rng->state;
  rng->state = old * PCG32_MULTIPLIER + rng->inc;
  u32 x = (u32)(((old >> 18) ^ old) >> 27);
  u32 r = (u32)(old >> 59);
  return (x >> r) | (x << ((32u - r) & 31u));
}

u64 hash_u64(u64 value) {
  u64 z = value + HASH_U64_GAMMA;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
