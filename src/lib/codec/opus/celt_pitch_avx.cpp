// The pitch correlation's wide kernel, built with AVX and used only where the processor has it.
// Every lag still sums its products in order of j with separate multiplies and additions, so the
// results equal the 128-bit and scalar paths bit for bit.
#include <immintrin.h>

#include "lib/codec/opus/celt_pitch_internal.h"

// Sixty-four lags per pass in eight 256-bit sums; returns how many lags it did (a multiple of 64).
i32 celt_pitch_correlate_avx(const f32* x, const f32* y, f32* xcorr, i32 len, i32 max_pitch) {
  i32 i = 0;
  for (; i + 64 <= max_pitch; i += 64) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const f32* yp = y + i;
    for (i32 j = 0; j < len; j++, yp++) {
      __m256 xj = _mm256_set1_ps(x[j]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(xj, _mm256_loadu_ps(yp)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 24)));
      a4 = _mm256_add_ps(a4, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 32)));
      a5 = _mm256_add_ps(a5, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 40)));
      a6 = _mm256_add_ps(a6, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 48)));
      a7 = _mm256_add_ps(a7, _mm256_mul_ps(xj, _mm256_loadu_ps(yp + 56)));
    }
    _mm256_storeu_ps(xcorr + i, a0);
    _mm256_storeu_ps(xcorr + i + 8, a1);
    _mm256_storeu_ps(xcorr + i + 16, a2);
    _mm256_storeu_ps(xcorr + i + 24, a3);
    _mm256_storeu_ps(xcorr + i + 32, a4);
    _mm256_storeu_ps(xcorr + i + 40, a5);
    _mm256_storeu_ps(xcorr + i + 48, a6);
    _mm256_storeu_ps(xcorr + i + 56, a7);
  }
  _mm256_zeroupper();
  return i;
}
