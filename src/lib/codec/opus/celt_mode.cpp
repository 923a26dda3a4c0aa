// The static CELT mode and the tables of RFC 6716 for 48000 samples per second.
#include "lib/codec/opus/celt_mode.h"

#include <math.h>
#include <string.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif

// Holds the constant data of the single CELT mode and three small numeric helpers. celt_mode_get
// returns a pointer to one static CeltConfig that ties the tables together, so nothing is built at
// run time and there is nothing to free. The four FFT states share one 480-entry twiddle table and
// differ in size, factors, digit reversal and the step through that table. The helpers keep no
// state between calls.
const i16 celt_band_edges[22] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};
// log2 of each band's width in 1/8 bit, rounded up: width 6 gives 8 * 2.585 = 20.7, stored as 21.
// It must follow any change of celt_band_edges.
const i16 celt_band_log_sizes[21] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 16, 16, 16, 21, 21, 24, 29, 34, 36};

// The static allocation table of RFC 6716 section 4.3.3 (1/32 bit per bin per 2.5 ms block).
const u8 celt_alloc_vectors[11 * 21] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    90,  80,  75,  69,  63,  56,  49,  40,  34,  29,  20,  18,  10,  0,   0,   0,   0,   0,   0,   0,   0,
    110, 100, 90,  84,  78,  71,  65,  58,  51,  45,  39,  32,  26,  20,  12,  0,   0,   0,   0,   0,   0,
    118, 110, 103, 93,  86,  80,  75,  70,  65,  59,  53,  47,  40,  31,  23,  15,  4,   0,   0,   0,   0,
    126, 119, 112, 104, 95,  89,  83,  78,  72,  66,  60,  54,  47,  39,  32,  25,  17,  12,  1,   0,   0,
    134, 127, 120, 114, 103, 97,  91,  85,  78,  72,  66,  60,  54,  47,  41,  35,  29,  23,  16,  10,  1,
    144, 137, 130, 124, 113, 107, 101, 95,  88,  82,  76,  70,  64,  57,  51,  45,  39,  33,  26,  15,  1,
    152, 145, 138, 132, 123, 117, 111, 105, 98,  92,  86,  80,  74,  67,  61,  55,  49,  43,  36,  20,  1,
    162, 155, 148, 142, 133, 127, 121, 115, 108, 102, 96,  90,  84,  77,  71,  65,  59,  53,  46,  30,  1,
    172, 165, 158, 152, 143, 137, 131, 125, 118, 112, 106, 100, 94,  87,  81,  75,  69,  63,  56,  45,  20,
    200, 200, 200, 200, 200, 200, 200, 200, 198, 193, 188, 183, 178, 173, 168, 163, 158, 153, 148, 129, 104,
};

// Mean band energies in log2 units (RFC 6716 section 4.3.2).
const f32 celt_band_means[25] = {6.4375f, 6.25f,  5.75f,  5.3125f, 5.0625f, 4.8125f, 4.5f,   4.375f, 4.875f,
                                 4.6875f, 4.5625f, 4.4375f, 4.875f, 4.625f,  4.3125f, 4.5f,   4.375f, 4.625f,
                                 4.75f,   4.4375f, 3.75f,  3.75f,  3.75f,   3.75f,   3.75f};

// Laplace model of the coarse energy (RFC 6716 section 4.3.2.1): per LM, inter then intra, 21
// pairs (probability of zero << 7, decay << 6).
const u8 celt_energy_prob_model[4][2][42] = {
    {{72, 127, 65, 129, 66, 128, 65, 128, 64, 128, 62, 128, 64, 128, 64, 128, 92, 78, 92, 79, 92,
      78, 90, 79, 116, 41, 115, 40, 114, 40, 132, 26, 132, 26, 145, 17, 161, 12, 176, 10, 177, 11},
     {24, 179, 48, 138, 54, 135, 54, 132, 53, 134, 56, 133, 55, 132, 55, 132, 61, 114, 70, 96, 74,
      88, 75, 88, 87, 74, 89, 66, 91, 67, 100, 59, 108, 50, 120, 40, 122, 37, 97, 43, 78, 50}},
    {{83, 78, 84, 81, 88, 75, 86, 74, 87, 71, 90, 73, 93, 74, 93, 74, 109, 40, 114, 36, 117,
      34, 117, 34, 143, 17, 145, 18, 146, 19, 162, 12, 165, 10, 178, 7, 189, 6, 190, 8, 177, 9},
     {23, 178, 54, 115, 63, 102, 66, 98, 69, 99, 74, 89, 71, 91, 73, 91, 78, 89, 86, 80, 92,
      66, 93, 64, 102, 59, 103, 60, 104, 60, 117, 52, 123, 44, 138, 35, 133, 31, 97, 38, 77, 45}},
    {{61, 90, 93, 60, 105, 42, 107, 41, 110, 45, 116, 38, 113, 38, 112, 38, 124, 26, 132, 27, 136,
      19, 140, 20, 155, 14, 159, 16, 158, 18, 170, 13, 177, 10, 187, 8, 192, 6, 175, 9, 159, 10},
     {21, 178, 59, 110, 71, 86, 75, 85, 84, 83, 91, 66, 88, 73, 87, 72, 92, 75, 98, 72, 105,
      58, 107, 54, 115, 52, 114, 55, 112, 56, 129, 51, 132, 40, 150, 33, 140, 29, 98, 35, 77, 42}},
    {{42, 121, 96, 66, 108, 43, 111, 40, 117, 44, 123, 32, 120, 36, 119, 33, 127, 33, 134, 34, 139,
      21, 147, 23, 152, 20, 158, 25, 154, 26, 166, 21, 173, 16, 184, 13, 184, 10, 150, 13, 139, 15},
     {22, 178, 63, 114, 74, 82, 84, 83, 92, 82, 103, 62, 96, 72, 96, 67, 101, 73, 107, 72, 113,
      55, 118, 52, 125, 52, 118, 52, 117, 55, 135, 49, 137, 39, 157, 32, 145, 29, 97, 33, 77, 40}},
};

const f32 celt_energy_pred_coef[4] = {29440 / 32768.f, 26112 / 32768.f, 21248 / 32768.f, 16384 / 32768.f};
const f32 celt_energy_beta_coef[4] = {30147 / 32768.f, 22282 / 32768.f, 12124 / 32768.f, 6554 / 32768.f};
// Intra frames use this one value, about 0.15, at any LM, and take no prediction from the previous
// frame.
const f32 celt_energy_beta_intra = 4915 / 32768.f;

// Row r stores only columns m >= r, and its start is biased by r so that the column indexes it
// directly. Row 1 starts at 176 but its first entry is 176 + 1 = 177, just after entries 0 to 176
// of row 0; row 14 ends at 1257 + 14 = 1271, the last of the 1272.
const i16 celt_pvq_row_starts[15] = {0, 176, 351, 525, 698, 870, 1041, 1131, 1178, 1207, 1226, 1240, 1248, 1254, 1257};

// In these four inverse cumulative tables an entry is what remains of the total after its symbol,
// so the last is 0. With a total of 32 the spread symbols have weights 32 - 25 = 7, 2, 21 and 2.
const u8 celt_icdf_small_energy[3] = {2, 1, 0};
const u8 celt_icdf_tapset[3] = {2, 1, 0};
const u8 celt_icdf_spread[4] = {25, 23, 2, 0};
const u8 celt_icdf_trim[11] = {126, 124, 119, 109, 87, 41, 19, 9, 4, 2, 0};

// RFC 6716 section 4.3.4.5: [LM][4 * transient + 2 * tf_select + tf_change].
const i8 celt_tf_select_table[4][8] = {
    {0, -1, 0, -1, 0, -1, 0, -1},
    {0, -1, 0, -2, 1, 0, 1, -1},
    {0, -2, 0, -3, 2, 0, 1, -1},
    {0, -2, 0, -3, 3, 0, 1, -1},
};

// RFC 6716 section 4.3.7.1: the three tap sets of the comb filter.
const f32 celt_comb_taps[3][3] = {
    {0.3066406250f, 0.2170410156f, 0.1296386719f},
    {0.4638671875f, 0.2680664062f, 0.f},
    {0.7998046875f, 0.1000976562f, 0.f},
};

// Each factor pair is a radix and the length left after it: 480 / 5 = 96, / 3 = 32, / 4 = 8, / 2 =
// 4, / 4 = 1. A radix 2 must be paired with 4, since fft_radix2 assumes that length.
static const CeltFftState celt_fft480 = {480, 1.f / 480, -1, {5, 96, 3, 32, 4, 8, 2, 4, 4, 1}, celt_fft_rev480, celt_fft_twiddles};
static const CeltFftState celt_fft240 = {240, 1.f / 240, 1, {5, 48, 3, 16, 4, 4, 4, 1}, celt_fft_rev240, celt_fft_twiddles};
static const CeltFftState celt_fft120 = {120, 1.f / 120, 2, {5, 24, 3, 8, 2, 4, 4, 1}, celt_fft_rev120, celt_fft_twiddles};
static const CeltFftState celt_fft60 = {60, 1.f / 60, 3, {5, 12, 3, 4, 4, 1}, celt_fft_rev60, celt_fft_twiddles};

// Initialised by position, so the order must match the fields of CeltConfig. The fft pointers are
// indexed by MDCT shift: a transform of 1920 >> shift uses a quarter as many points, 480 down to
// 60.
static const CeltConfig celt_mode_48000 = {
    48000,
    CELT_OVERLAP,
    CELT_BANDS,
    CELT_BANDS,
    {0.85000610f, 0.f, 1.f, 1.f},
    celt_band_edges,
    CELT_MAX_LM,
    8,
    CELT_SHORT_MDCT,
    11,
    celt_alloc_vectors,
    celt_band_log_sizes,
    celt_mdct_window,
    {1920, 3, {&celt_fft480, &celt_fft240, &celt_fft120, &celt_fft60}, celt_mdct_trig},
    {392, celt_pulse_cache_index, celt_pulse_cache_bits, celt_pulse_cache_caps},
};

const CeltConfig* celt_mode_get(void) { return &celt_mode_48000; }

// Splits x into floor and fraction f. The polynomial gives 2^f, and adding the floor to the
// exponent bits multiplies by that power of two: for x = -1.5 the floor is -2, f is 0.5 and the
// result 1.4142 / 4 = 0.3536.
f32 celt_pow2_approx(f32 x) {
  f32 fi = floorf(x);
  if (!(fi >= -50.f)) return 0.f;  // also NaN
  if (fi > 127.f) fi = 127.f;
  i32 i = (i32)fi;
  f32 f = x - fi;
  f32 p = 0.99999994f +
          f * (0.69315308f + f * (0.24015361f + f * (0.055826318f + f * (0.0089893397f + f * 0.0018775767f))));
  u32 bits;
  memcpy(&bits, &p, 4);
  bits = (bits + ((u32)i << 23)) & 0x7fffffffu;
  f32 r;
  memcpy(&r, &bits, 4);
  return r;
}

// Pair by pair: a pair's two rows are contiguous runs of stride values, taken four at a time (for
// a stride of one, four interleaved pairs are split into their halves); every value is computed
// as in the one-by-one form.
void celt_haar_step(f32* x, i32 count, i32 stride) {
  const f32 s = 0.70710677f;
  count >>= 1;
  i32 i = 0;
#ifdef __SSE__
  const __m128 vs = _mm_set1_ps(s);
  if (stride == 1) {
    for (; i + 4 <= count; i += 4) {
      __m128 v0 = _mm_loadu_ps(x + 2 * i), v1 = _mm_loadu_ps(x + 2 * i + 4);
      __m128 a = _mm_shuffle_ps(v0, v1, 0x88), b = _mm_shuffle_ps(v0, v1, 0xDD);
      __m128 sum = _mm_mul_ps(_mm_add_ps(a, b), vs);
      // Kept as a * s - b * s, not (a - b) * s, because the two can round differently and the
      // scalar loop uses the first form.
      __m128 diff = _mm_sub_ps(_mm_mul_ps(a, vs), _mm_mul_ps(b, vs));
      _mm_storeu_ps(x + 2 * i, _mm_unpacklo_ps(sum, diff));
      _mm_storeu_ps(x + 2 * i + 4, _mm_unpackhi_ps(sum, diff));
    }
  }
#endif
  for (; i < count; i++) {
    f32* p = x + stride * 2 * i;
    f32* q = p + stride;
    i32 j = 0;
#ifdef __SSE__
    for (; j + 4 <= stride; j += 4) {
      __m128 a = _mm_loadu_ps(p + j), b = _mm_loadu_ps(q + j);
      _mm_storeu_ps(p + j, _mm_mul_ps(_mm_add_ps(a, b), vs));
      _mm_storeu_ps(q + j, _mm_sub_ps(_mm_mul_ps(a, vs), _mm_mul_ps(b, vs)));
    }
#endif
    for (; j < stride; j++) {
      f32 a = p[j], b = q[j];
      p[j] = (a + b) * s;
      q[j] = a * s - b * s;
    }
  }
}

void celt_band_renormalise(f32* x, i32 n, f32 gain) {
  if (n < 1) return;
  f32 e = 0;
  for (i32 i = 0; i < n; i++) e += x[i] * x[i];
  // The small constant avoids a division by zero; a band of zeros stays zero, so it does not reach
  // the wanted norm.
  f32 g = gain / sqrtf(e + 1e-15f);
  for (i32 i = 0; i < n; i++) x[i] *= g;
}
