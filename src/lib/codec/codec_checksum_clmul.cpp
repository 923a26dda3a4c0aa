// CRC-32 by carry-less multiplication (PCLMULQDQ folding for the reflected polynomial). This file
// alone is built with -mpclmul -msse4.2; crc32 calls it only when the processor reports
// PCLMULQDQ together with SSSE3 and SSE4.1.
//
// The data is folded as 128-bit lanes: a lane D bits before another is carried forward by
// multiplying its halves with x^(D+32) and x^(D-32) modulo the polynomial (bit-reflected,
// shifted left by one) and xoring the products into the later lane. The last lane is reduced to
// 64 bits, then to 32 with a Barrett reduction for the polynomial 0x1DB710641.
#include "lib/codec/codec_checksum.h"

#include <immintrin.h>

// {x^(D+32), x^(D-32)} mod P for the fold distances D, reflected.
alignas(16) static const u64 crc_fold_1024[2] = {0x1e88ef372ull, 0x14a7fe880ull};
alignas(16) static const u64 crc_fold_512[2] = {0x154442bd4ull, 0x1c6e41596ull};
alignas(16) static const u64 crc_fold_256[2] = {0x0f1da05aaull, 0x15a546366ull};
alignas(16) static const u64 crc_fold_128[2] = {0x1751997d0ull, 0x0ccaa009eull};
// x^64 mod P, and the Barrett pair {P', mu} with P' = 0x1DB710641 reflected and mu = x^64 / P.
alignas(16) static const u64 crc_k5[2] = {0x163cd6124ull, 0};
alignas(16) static const u64 crc_barrett[2] = {0x1db710641ull, 0x1f7011641ull};

// Shuffle masks for the final 1 to 15 bytes: loading 16 bytes at (16 + r) gives "shift the lane
// down by r bytes", at r gives "shift the lane up by 16 − r bytes" (0x80 entries clear a byte).
alignas(16) static const u8 crc_shuffle[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

static inline __m128i crc_fold(__m128i lane, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

static inline __m128i crc_load(const u8* p) { return _mm_loadu_si128((const __m128i*)p); }

// The lane followed by r more bytes (1..15): tail holds 16 bytes whose last r are the new ones.
// The lane's first r bytes are folded over the following 16, which become the new lane.
static inline __m128i crc_fold_partial(__m128i lane, __m128i tail, u32 r) {
  __m128i down = _mm_loadu_si128((const __m128i*)(crc_shuffle + 16 + r));
  __m128i up = _mm_loadu_si128((const __m128i*)(crc_shuffle + r));
  __m128i head = _mm_shuffle_epi8(lane, up);    // lane bytes 0..r-1 at the top of a lane
  __m128i rest = _mm_shuffle_epi8(lane, down);  // lane bytes r..15 at the bottom
  __m128i next = _mm_blendv_epi8(tail, rest, up);
  return crc_fold(head, _mm_load_si128((const __m128i*)crc_fold_128), next);
}

// 128 bits → 32 bits.
static inline u32 crc_reduce(__m128i x) {
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i k = _mm_load_si128((const __m128i*)crc_fold_128);
  // 128 → 96: fold the low 64 bits onto the high ones.
  __m128i t = _mm_clmulepi64_si128(x, k, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  // 96 → 64.
  __m128i k5 = _mm_load_si128((const __m128i*)crc_k5);
  t = _mm_srli_si128(x, 4);
  x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00);
  x = _mm_xor_si128(x, t);
  // Barrett reduction 64 → 32.
  __m128i b = _mm_load_si128((const __m128i*)crc_barrett);
  t = _mm_and_si128(x, mask32);
  t = _mm_clmulepi64_si128(t, b, 0x10);
  t = _mm_and_si128(t, mask32);
  t = _mm_clmulepi64_si128(t, b, 0x00);
  x = _mm_xor_si128(x, t);
  return (u32)_mm_extract_epi32(x, 1);
}

// Folds the 16-byte steps and the final 1..15 bytes onto one lane; p..end is what follows it.
static inline u32 crc_finish(__m128i x, const u8* p, const u8* end) {
  __m128i k128 = _mm_load_si128((const __m128i*)crc_fold_128);
  while (end - p >= 16) {
    x = crc_fold(x, k128, crc_load(p));
    p += 16;
  }
  u32 r = (u32)(end - p);
  if (r) x = crc_fold_partial(x, crc_load(end - 16), r);
  return crc_reduce(x);
}

// Four lanes (64 bytes) folded to one.
static inline __m128i crc_reduce4(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  __m128i k256 = _mm_load_si128((const __m128i*)crc_fold_256);
  __m128i k128 = _mm_load_si128((const __m128i*)crc_fold_128);
  x2 = crc_fold(x0, k256, x2);
  x3 = crc_fold(x1, k256, x3);
  return crc_fold(x2, k128, x3);
}

u32 crc32_update_clmul(u32 state, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  const u8* end = p + length;
  if (length < 16) return crc32_update_table(state, data, length);

  __m128i k512 = _mm_load_si128((const __m128i*)crc_fold_512);
  __m128i k128 = _mm_load_si128((const __m128i*)crc_fold_128);
  __m128i first = _mm_xor_si128(crc_load(p), _mm_cvtsi32_si128((int)state));
  p += 16;

  if (length < 128) {
    __m128i x;
    if (length >= 64) {
      __m128i x0 = first, x1 = crc_load(p), x2 = crc_load(p + 16), x3 = crc_load(p + 32);
      p += 48;
      while (end - p >= 64) {
        x0 = crc_fold(x0, k512, crc_load(p));
        x1 = crc_fold(x1, k512, crc_load(p + 16));
        x2 = crc_fold(x2, k512, crc_load(p + 32));
        x3 = crc_fold(x3, k512, crc_load(p + 48));
        p += 64;
      }
      x = crc_reduce4(x0, x1, x2, x3);
    } else if (length >= 32) {
      x = crc_fold(first, k128, crc_load(p));
      p += 16;
    } else {
      x = first;
    }
    return crc_finish(x, p, end);
  }

  // Long inputs: align the reads first (the head folded in with the shuffle masks).
  __m128i x0 = first;
  u32 misalign = (u32)((uintptr_t)(const u8*)data & 15);
  if (length > 65536 && misalign) {
    u32 head = 16 - misalign;
    x0 = crc_fold_partial(first, crc_load(p - 16 + head), head);
    p += head;
  }
  // Eight lanes over the first 128 bytes, then 128 bytes per step.
  __m128i x1 = crc_load(p), x2 = crc_load(p + 16), x3 = crc_load(p + 32), x4 = crc_load(p + 48);
  __m128i x5 = crc_load(p + 64), x6 = crc_load(p + 80), x7 = crc_load(p + 96);
  p += 112;
  __m128i k1024 = _mm_load_si128((const __m128i*)crc_fold_1024);
  while (end - p >= 128) {
    x0 = crc_fold(x0, k1024, crc_load(p));
    x1 = crc_fold(x1, k1024, crc_load(p + 16));
    x2 = crc_fold(x2, k1024, crc_load(p + 32));
    x3 = crc_fold(x3, k1024, crc_load(p + 48));
    x4 = crc_fold(x4, k1024, crc_load(p + 64));
    x5 = crc_fold(x5, k1024, crc_load(p + 80));
    x6 = crc_fold(x6, k1024, crc_load(p + 96));
    x7 = crc_fold(x7, k1024, crc_load(p + 112));
    p += 128;
  }
  // Eight lanes to four, one more 64-byte step when there is one, four to one.
  x4 = crc_fold(x0, k512, x4);
  x5 = crc_fold(x1, k512, x5);
  x6 = crc_fold(x2, k512, x6);
  x7 = crc_fold(x3, k512, x7);
  if (end - p >= 64) {
    x4 = crc_fold(x4, k512, crc_load(p));
    x5 = crc_fold(x5, k512, crc_load(p + 16));
    x6 = crc_fold(x6, k512, crc_load(p + 32));
    x7 = crc_fold(x7, k512, crc_load(p + 48));
    p += 64;
  }
  (void)k128;
  return crc_finish(crc_reduce4(x4, x5, x6, x7), p, end);
}
