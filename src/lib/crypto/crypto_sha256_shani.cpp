// SHA-256 compression on the processor's SHA instructions (compiled with -msha).
#include <immintrin.h>

#include "lib/crypto/crypto_sha256.h"

// Compresses 64-byte blocks into a SHA-256 state with the x86 SHA instructions, using the constant
// table of the portable build. The state is repacked once into the ABEF and CDGH order that the
// round instruction takes, stays so across all blocks and is unpacked at the end. Four registers
// hold the latest 16 schedule words, and the oldest group is replaced in place before the rounds
// that use it.
extern const u32 SHA256_K[64];

// Four rounds with the message words m (already in schedule form) and the next 4 constants.
#define SHA_ROUNDS4(m, i)                                                                    \
  do {                                                                                       \
    __m128i wk = _mm_add_epi32(m, _mm_loadu_si128((const __m128i*)&SHA256_K[4 * (i)]));     \
    state1 = _mm_sha256rnds2_epu32(state1, state0, wk);                                      \
    wk = _mm_shuffle_epi32(wk, 0x0E);                                                        \
    state0 = _mm_sha256rnds2_epu32(state0, state1, wk);                                      \
  } while (0)

// Next schedule group from the previous four: W[i] from W[i-4..i-1].
#define SHA_SCHEDULE(m0, m1, m2, m3)                               \
  do {                                                             \
    m0 = _mm_sha256msg1_epu32(m0, m1);                             \
    m0 = _mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4));            \
    m0 = _mm_sha256msg2_epu32(m0, m3);                             \
  } while (0)

void sha256_transform_shani(Sha256Ctx* ctx, const u8* blocks, u64 count) {
  // Reverses the bytes within each 32-bit word, as the message is big-endian: 61 62 63 80 loads as
  // 0x61626380.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128((const __m128i*)&ctx->state[0]);
  __m128i state1 = _mm_loadu_si128((const __m128i*)&ctx->state[4]);
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  // Must come before the blend below, which overwrites the EF half still needed here.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);   // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);        // CDGH
  for (u64 b = 0; b < count; b++, blocks += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 0)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 48)), mask);
    // Each use runs two rounds twice, and the two state registers swap roles in between, so state0
    // is ABEF again afterwards. The first 16 rounds take the message words unchanged.
    SHA_ROUNDS4(m0, 0);
    SHA_ROUNDS4(m1, 1);
    SHA_ROUNDS4(m2, 2);
    SHA_ROUNDS4(m3, 3);
    // m0 goes from W[0..3] to W[16..19], matched with constants 16..19. The arguments then rotate
    // by one per line because the oldest group is now in m1; the lines cannot be reordered.
    SHA_SCHEDULE(m0, m1, m2, m3); SHA_ROUNDS4(m0, 4);
    SHA_SCHEDULE(m1, m2, m3, m0); SHA_ROUNDS4(m1, 5);
    SHA_SCHEDULE(m2, m3, m0, m1); SHA_ROUNDS4(m2, 6);
    SHA_SCHEDULE(m3, m0, m1, m2); SHA_ROUNDS4(m3, 7);
    SHA_SCHEDULE(m0, m1, m2, m3); SHA_ROUNDS4(m0, 8);
    SHA_SCHEDULE(m1, m2, m3, m0); SHA_ROUNDS4(m1, 9);
    SHA_SCHEDULE(m2, m3, m0, m1); SHA_ROUNDS4(m2, 10);
    SHA_SCHEDULE(m3, m0, m1, m2); SHA_ROUNDS4(m3, 11);
    SHA_SCHEDULE(m0, m1, m2, m3); SHA_ROUNDS4(m0, 12);
    SHA_SCHEDULE(m1, m2, m3, m0); SHA_ROUNDS4(m1, 13);
    SHA_SCHEDULE(m2, m3, m0, m1); SHA_ROUNDS4(m2, 14);
    SHA_SCHEDULE(m3, m0, m1, m2); SHA_ROUNDS4(m3, 15);
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the packing; tmp keeps the FE half that the last step needs after state0 is
  // overwritten.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128((__m128i*)&ctx->state[0], state0);
  _mm_storeu_si128((__m128i*)&ctx->state[4], state1);
}
