// The UI's content hash: wyhash (final version 4, its standard secret), the same value as
// `wyhash` of lib/algo, computed with a shorter dependency chain from the seed to the result.
//
// wyhash is a chain of 128-bit products: each step multiplies (block word ^ previous value),
// where the previous value is the product's low half xor its high half. The high half comes out
// of the multiplier a cycle after the low half, so each step here folds the low half into the
// next block word first and the high half last; values between steps stay split as (x, h) with
// value x ^ h. A step then costs the multiply and one xor after the high half instead of two.
// The layer walk chains a few small hashes behind each item's first one (its clip chain, paints,
// texture and scissor), so the step latency is part of every item's cost.
#include "engine/ui/ui_draw.h"

#include <string.h>

namespace {

constexpr u64 kSecret0 = 0xa0761d6478bd642full, kSecret1 = 0xe7037ed1a0b428dbull, kSecret2 = 0x8ebc6af09c88c6e3ull,
              kSecret3 = 0x589965cc75374cc3ull;

// A value kept as x ^ h (h, a product's high half, is the part that comes last).
struct Split {
  u64 x, h;
};

// Keeps the compiler from merging the xors back into (x ^ h) first: the order is the point.
inline __attribute__((always_inline)) u64 pinned(u64 v) {
  __asm__("" : "+r"(v));
  return v;
}

// b ^ value, the early half first.
inline __attribute__((always_inline)) u64 xor_split(u64 b, Split s) { return pinned(b ^ s.x) ^ s.h; }

inline __attribute__((always_inline)) Split product(u64 a, u64 b) {
  const __uint128_t r = (__uint128_t)a * b;
  return Split{(u64)r, (u64)(r >> 64)};
}

inline __attribute__((always_inline)) u64 read8(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}
inline __attribute__((always_inline)) u64 read4(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

u64 ui_hash_bytes(u64 seed, const void* bytes, u64 n) {
  const u8* p = (const u8*)bytes;
  // seed ^= mix(seed ^ secret0, secret1)
  const Split m = product(seed ^ kSecret0, kSecret1);
  Split s = {pinned(seed ^ m.x), m.h};
  u64 a, b;
  if (n <= 16) {
    if (n >= 4) {
      a = (read4(p) << 32) | read4(p + ((n >> 3) << 2));
      b = (read4(p + n - 4) << 32) | read4(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      a = ((u64)p[0] << 16) | ((u64)p[n >> 1] << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    u64 i = n;
    if (i > 48) {
      Split s1 = s, s2 = s;
      do {
        const Split n0 = product(read8(p) ^ kSecret1, xor_split(read8(p + 8), s));
        const Split n1 = product(read8(p + 16) ^ kSecret2, xor_split(read8(p + 24), s1));
        const Split n2 = product(read8(p + 32) ^ kSecret3, xor_split(read8(p + 40), s2));
        s = n0, s1 = n1, s2 = n2;
        p += 48;
        i -= 48;
      } while (i > 48);
      // seed ^= see1 ^ see2
      s = Split{pinned(pinned(s.x ^ s1.x) ^ s2.x), pinned(s.h ^ s1.h) ^ s2.h};
    }
    while (i > 16) {
      s = product(read8(p) ^ kSecret1, xor_split(read8(p + 8), s));
      i -= 16;
      p += 16;
    }
    a = read8(p + i - 16);
    b = read8(p + i - 8);
  }
  const Split f = product(a ^ kSecret1, xor_split(b, s));
  const Split g = product(f.x ^ (kSecret0 ^ n), f.h ^ kSecret1);
  return g.x ^ g.h;
}
