// SHA-1 compression on the processor's SHA instructions (compiled with -msha). Four rounds per
// SHA1RNDS4; the message schedule runs three groups ahead with SHA1MSG1, XOR and SHA1MSG2, and
// SHA1NEXTE carries E (rotated A) into the next group.
#include <immintrin.h>

#include "lib/crypto/crypto_sha1.h"

// One group of four rounds: E_CUR takes the group's words, E_NEXT keeps A for the next group.
#define SHA1_GROUP(E_CUR, E_NEXT, M, F)           \
  do {                                            \
    E_CUR = _mm_sha1nexte_epu32(E_CUR, M);        \
    E_NEXT = abcd;                                \
    abcd = _mm_sha1rnds4_epu32(abcd, E_CUR, F);   \
  } while (0)

void sha1_transform_shani(Sha1Ctx* ctx, const u8* blocks, u64 count) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)ctx->state), 0x1B);
  __m128i e0 = _mm_set_epi32((int)ctx->state[4], 0, 0, 0);
  for (u64 b = 0; b < count; b++, blocks += 64) {
    const __m128i abcd_saved = abcd, e_saved = e0;
    __m128i e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 0)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 48)), mask);

    // Rounds 0-3: E is added directly.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // Rounds 4-15.
    SHA1_GROUP(e1, e0, m1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    SHA1_GROUP(e0, e1, m2, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    m0 = _mm_sha1msg2_epu32(m0, m3);
    SHA1_GROUP(e1, e0, m3, 0);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 16-63: each group finishes the next group's words, adds to the one after and starts
    // the one after that.
#define SHA1_SCHEDULED(E_CUR, E_NEXT, M, M1, M2, M3, F) \
  do {                                                 \
    M1 = _mm_sha1msg2_epu32(M1, M);                    \
    SHA1_GROUP(E_CUR, E_NEXT, M, F);                   \
    M3 = _mm_sha1msg1_epu32(M3, M);                    \
    M2 = _mm_xor_si128(M2, M);                         \
  } while (0)
    SHA1_SCHEDULED(e0, e1, m0, m1, m2, m3, 0);  // 16-19
    SHA1_SCHEDULED(e1, e0, m1, m2, m3, m0, 1);  // 20-23
    SHA1_SCHEDULED(e0, e1, m2, m3, m0, m1, 1);
    SHA1_SCHEDULED(e1, e0, m3, m0, m1, m2, 1);
    SHA1_SCHEDULED(e0, e1, m0, m1, m2, m3, 1);
    SHA1_SCHEDULED(e1, e0, m1, m2, m3, m0, 1);  // 36-39
    SHA1_SCHEDULED(e0, e1, m2, m3, m0, m1, 2);  // 40-43
    SHA1_SCHEDULED(e1, e0, m3, m0, m1, m2, 2);
    SHA1_SCHEDULED(e0, e1, m0, m1, m2, m3, 2);
    SHA1_SCHEDULED(e1, e0, m1, m2, m3, m0, 2);
    SHA1_SCHEDULED(e0, e1, m2, m3, m0, m1, 2);  // 56-59
    SHA1_SCHEDULED(e1, e0, m3, m0, m1, m2, 3);  // 60-63
#undef SHA1_SCHEDULED
    // Rounds 64-79: the schedule winds down.
    m1 = _mm_sha1msg2_epu32(m1, m0);
    SHA1_GROUP(e0, e1, m0, 3);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    SHA1_GROUP(e1, e0, m1, 3);
    m3 = _mm_xor_si128(m3, m1);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    SHA1_GROUP(e0, e1, m2, 3);
    SHA1_GROUP(e1, e0, m3, 3);

    e0 = _mm_sha1nexte_epu32(e0, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128((__m128i*)ctx->state, _mm_shuffle_epi32(abcd, 0x1B));
  ctx->state[4] = (u32)_mm_extract_epi32(e0, 3);
}
