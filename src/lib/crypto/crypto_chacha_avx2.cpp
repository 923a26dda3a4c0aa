// ChaCha20 eight blocks at a time on AVX2 (this file is compiled with -mavx2).
#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_chacha_internal.h"

// Produces ChaCha20 keystream eight consecutive blocks at a time by giving each of the sixteen
// state words its own vector, where lane b belongs to block b. For each 512-byte group,
// chacha20_blocks8_avx2 spreads the state over the lanes, runs ten double rounds through
// CHACHA_QR_V8, adds the starting words back and transposes words into blocks. The 32-byte block
// halves then go through xor_store32. Between lanes only the block counter differs, and only whole
// groups are produced.
static inline __m256i rotl_v8(__m256i x, int n) { return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n)); }

// Rotations by 16 and 8 move whole bytes, so one shuffle does each; 12 and 7 need the shift pair.
// The macro expects rot16 and rot8 in the scope that expands it.
#define CHACHA_QR_V8(a, b, c, d)                                                         \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot16); \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c); b = rotl_v8(b, 12);             \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot8);  \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c); b = rotl_v8(b, 7);

// Reads in before it writes out, so both may be the same address; neither needs alignment.
static inline void xor_store32(u8* out, const u8* in, __m256i k) {
  if (in) k = _mm256_xor_si256(k, _mm256_loadu_si256((const __m256i*)in));
  _mm256_storeu_si256((__m256i*)out, k);
}

void chacha20_blocks8_avx2(const u32 state[16], u64 ctr, u64 groups, u8* out, const u8* in) {
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                        13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  // Indices run from the highest byte down: result byte 0 takes source byte 3, and bytes 1 to 3
  // take 0 to 2, which rotates each word left by 8.
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,
                                       14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  for (u64 g = 0; g < groups; g++, ctr += 8) {
    __m256i s[16];
    _Pragma("GCC unroll 16") for (int i = 0; i < 12; i++) s[i] = _mm256_set1_epi32((int)state[i]);
    // The counter is split after the 64-bit addition so that a carry reaches word 13: ctr
    // 0xFFFFFFFF gives lane 1 lo = 0 and hi = 1. state[12] and state[13] are never read.
    u32 lo[8], hi[8];
    for (int i = 0; i < 8; i++) {
      lo[i] = (u32)(ctr + i);
      hi[i] = (u32)((ctr + i) >> 32);
    }
    s[12] = _mm256_loadu_si256((const __m256i*)lo);
    s[13] = _mm256_loadu_si256((const __m256i*)hi);
    s[14] = _mm256_set1_epi32((int)state[14]);
    s[15] = _mm256_set1_epi32((int)state[15]);
    __m256i x[16];
    _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) x[i] = s[i];
    for (int r = 0; r < 10; r++) {
      CHACHA_QR_V8(x[0], x[4], x[8], x[12]);
      CHACHA_QR_V8(x[1], x[5], x[9], x[13]);
      CHACHA_QR_V8(x[2], x[6], x[10], x[14]);
      CHACHA_QR_V8(x[3], x[7], x[11], x[15]);
      // Diagonal rounds need no lane shuffles, because picking other word vectors is enough.
      CHACHA_QR_V8(x[0], x[5], x[10], x[15]);
      CHACHA_QR_V8(x[1], x[6], x[11], x[12]);
      CHACHA_QR_V8(x[2], x[7], x[8], x[13]);
      CHACHA_QR_V8(x[3], x[4], x[9], x[14]);
    }
    _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], s[i]);
    // Transpose: lane b of word w belongs to block b at byte 4w. Words 0-7 then 8-15 form the
    // two 32-byte halves of each block.
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; half++) {
      __m256i* w = x + 8 * half;
      __m256i t0 = _mm256_unpacklo_epi32(w[0], w[1]), t1 = _mm256_unpackhi_epi32(w[0], w[1]);
      __m256i t2 = _mm256_unpacklo_epi32(w[2], w[3]), t3 = _mm256_unpackhi_epi32(w[2], w[3]);
      __m256i t4 = _mm256_unpacklo_epi32(w[4], w[5]), t5 = _mm256_unpackhi_epi32(w[4], w[5]);
      __m256i t6 = _mm256_unpacklo_epi32(w[6], w[7]), t7 = _mm256_unpackhi_epi32(w[6], w[7]);
      __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
      __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
      __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
      __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
      // u0: block0 words 0-3 | block4 words 0-3; u4: block0 words 4-7 | block4 words 4-7 ...
      __m256i blk[8];
      blk[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
      blk[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
      blk[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
      blk[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
      blk[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
      blk[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
      blk[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
      blk[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
      _Pragma("GCC unroll 8") for (int b = 0; b < 8; b++) {
        u64 off = 64 * (u64)b + 32 * (u64)half;
        xor_store32(out + off, in ? in + off : nullptr, blk[b]);
      }
      // Writing through volatile keeps the compiler from dropping the wipe of a dead local.
      volatile __m256i* vb = blk;
      for (int b = 0; b < 8; b++) vb[b] = _mm256_setzero_si256();
    }
    volatile __m256i* vx = x;
    volatile __m256i* vs = s;
    _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) {
      vx[i] = _mm256_setzero_si256();
      vs[i] = _mm256_setzero_si256();
    }
    out += 512;
    if (in) in += 512;
  }
}
