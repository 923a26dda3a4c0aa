#include "lib/algo/algo_random.h"

#include <string.h>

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

// ---------------------------------------------------------------------------------------------
// wyhash (final version 4, standard secret), seeded: profiler zone names, font pages, table maps

static constexpr u64 WY_SECRET[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                     0x589965cc75374cc3ull};
static inline void wy_mum(u64* a, u64* b) {
  __uint128_t r = (__uint128_t)*a * *b;
  *a = (u64)r;
  *b = (u64)(r >> 64);
}
static inline u64 wy_mix(u64 a, u64 b) {
  wy_mum(&a, &b);
  return a ^ b;
}
static inline u64 wy_r8(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}
static inline u64 wy_r4(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
static inline u64 wy_r3(const u8* p, u64 k) { return ((u64)p[0] << 16) | ((u64)p[k >> 1] << 8) | p[k - 1]; }

u64 wyhash(const void* data, u64 length, u64 seed) {
  const u8* p = (const u8*)data;
  seed ^= wy_mix(seed ^ WY_SECRET[0], WY_SECRET[1]);
  u64 a, b;
  if (length <= 16) {
    if (length >= 4) {
      a = (wy_r4(p) << 32) | wy_r4(p + ((length >> 3) << 2));
      b = (wy_r4(p + length - 4) << 32) | wy_r4(p + length - 4 - ((length >> 3) << 2));
    } else if (length > 0) {
      a = wy_r3(p, length);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    u64 i = length;
    if (i > 48) {
      u64 see1 = seed, see2 = seed;
      do {
        seed = wy_mix(wy_r8(p) ^ WY_SECRET[1], wy_r8(p + 8) ^ seed);
        see1 = wy_mix(wy_r8(p + 16) ^ WY_SECRET[2], wy_r8(p + 24) ^ see1);
        see2 = wy_mix(wy_r8(p + 32) ^ WY_SECRET[3], wy_r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wy_mix(wy_r8(p) ^ WY_SECRET[1], wy_r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = wy_r8(p + i - 16);
    b = wy_r8(p + i - 8);
  }
  a ^= WY_SECRET[1];
  b ^= seed;
  wy_mum(&a, &b);
  return wy_mix(a ^ WY_SECRET[0] ^ length, b ^ WY_SECRET[1]);
}
