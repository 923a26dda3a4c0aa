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
// wyhash (final version 4, standard secret), seeded: profiler zone names, font pages, table maps,
// the UI's content hash
//
// wyhash is a chain of 128-bit products: each step multiplies (block word ^ previous value),
// where the previous value is the product's low half xor its high half. The high half comes out
// of the multiplier a cycle after the low half, so each step here folds the low half into the
// next block word first and the high half last; values between steps stay split as (x, h) with
// value x ^ h. A step then costs the multiply and one xor after the high half instead of two.
// Callers that chain small hashes (the UI's layer walk hashes each item's clip chain, paints,
// texture and scissor behind its first hash) pay that step latency on every item.

static constexpr u64 WY_SECRET[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                     0x589965cc75374cc3ull};

// A value kept as x ^ h (h, a product's high half, is the part that comes last).
struct WySplit {
  u64 x, h;
};

// Keeps the compiler from merging the xors back into (x ^ h) first: the order is the point.
static inline __attribute__((always_inline)) u64 wy_pinned(u64 v) {
  __asm__("" : "+r"(v));
  return v;
}
// b ^ value, the early half first.
static inline __attribute__((always_inline)) u64 wy_xor_split(u64 b, WySplit s) { return wy_pinned(b ^ s.x) ^ s.h; }
static inline __attribute__((always_inline)) WySplit wy_product(u64 a, u64 b) {
  const __uint128_t r = (__uint128_t)a * b;
  return WySplit{(u64)r, (u64)(r >> 64)};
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

u64 wyhash(const void* data, u64 length, u64 seed) {
  const u8* p = (const u8*)data;
  // seed ^= mix(seed ^ secret0, secret1)
  const WySplit m = wy_product(seed ^ WY_SECRET[0], WY_SECRET[1]);
  WySplit s = {wy_pinned(seed ^ m.x), m.h};
  u64 a, b;
  if (length <= 16) {
    if (length >= 4) {
      a = (wy_r4(p) << 32) | wy_r4(p + ((length >> 3) << 2));
      b = (wy_r4(p + length - 4) << 32) | wy_r4(p + length - 4 - ((length >> 3) << 2));
    } else if (length > 0) {
      a = ((u64)p[0] << 16) | ((u64)p[length >> 1] << 8) | p[length - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    u64 i = length;
    if (i > 48) {
      WySplit s1 = s, s2 = s;
      do {
        const WySplit n0 = wy_product(wy_r8(p) ^ WY_SECRET[1], wy_xor_split(wy_r8(p + 8), s));
        const WySplit n1 = wy_product(wy_r8(p + 16) ^ WY_SECRET[2], wy_xor_split(wy_r8(p + 24), s1));
        const WySplit n2 = wy_product(wy_r8(p + 32) ^ WY_SECRET[3], wy_xor_split(wy_r8(p + 40), s2));
        s = n0, s1 = n1, s2 = n2;
        p += 48;
        i -= 48;
      } while (i > 48);
      // seed ^= see1 ^ see2
      s = WySplit{wy_pinned(wy_pinned(s.x ^ s1.x) ^ s2.x), wy_pinned(s.h ^ s1.h) ^ s2.h};
    }
    while (i > 16) {
      s = wy_product(wy_r8(p) ^ WY_SECRET[1], wy_xor_split(wy_r8(p + 8), s));
      i -= 16;
      p += 16;
    }
    a = wy_r8(p + i - 16);
    b = wy_r8(p + i - 8);
  }
  const WySplit f = wy_product(a ^ WY_SECRET[1], wy_xor_split(b, s));
  const WySplit g = wy_product(f.x ^ (WY_SECRET[0] ^ length), f.h ^ WY_SECRET[1]);
  return g.x ^ g.h;
}
