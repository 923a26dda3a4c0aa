// The one CELT mode of the codec (48000 samples per second, 21 bands, overlap 120), its constant
// tables and the small helpers that several codec files share.
#pragma once

#include "lib/base/base_types.h"

#define CELT_BANDS 21
#define CELT_OVERLAP 120
#define CELT_SHORT_MDCT 120
#define CELT_MAX_LM 3
#define CELT_MAX_FRAME 960
#define CELT_MAX_FINE_BITS 8
#define CELT_BITRES 3

// One complex FFT size (480, 240, 120 or 60 points).
struct CeltFftState {
  i32 points;
  f32 scale;               // 1 / points
  i32 shift;               // log2 of the step through the shared twiddles; -1 for 480 points
  i16 factors[16];         // pairs (radix, remaining length), ending with remaining length 1
  const i16* digit_reversal;
  const f32* twiddles;     // interleaved (re, im), 480 entries
};

struct CeltMdctTables {
  i32 longest;                    // 1920
  i32 largest_shift;              // 3
  const CeltFftState* fft[4];     // indexed by shift
  const f32* rotations;           // celt_mdct_trig
};

struct CeltPulseCache {
  i32 size;          // 392
  const i16* index;  // 5 x 21: (LM + 1, band) -> row start, -1 when none
  const u8* bits;    // rows: Kmax, then the cost of 1..Kmax pulses in 1/8 bit minus 1
  const u8* caps;    // 4 x 2 x 21
};

struct CeltConfig {
  i32 sample_rate;
  i32 overlap;
  i32 band_count;
  i32 effective_bands;
  f32 preemphasis[4];
  const i16* band_edges;
  i32 max_lm;
  i32 short_mdct_count;
  i32 short_mdct_size;
  i32 alloc_vector_count;
  const u8* alloc_vectors;
  const i16* log_n;
  const f32* window;
  CeltMdctTables mdct;
  CeltPulseCache pulse_cache;
};

// The static mode.
const CeltConfig* celt_mode_get(void);

// Tables
extern const i16 celt_band_edges[22];
extern const i16 celt_band_log_sizes[21];
extern const u8 celt_alloc_vectors[11 * 21];
extern const f32 celt_band_means[25];
extern const f32 celt_mdct_window[120];
extern const f32 celt_mdct_trig[1800];
extern const f32 celt_fft_twiddles[960];
extern const i16 celt_fft_rev480[480];
extern const i16 celt_fft_rev240[240];
extern const i16 celt_fft_rev120[120];
extern const i16 celt_fft_rev60[60];
extern const u32 celt_pvq_counts[1272];
extern const i16 celt_pulse_cache_index[105];
extern const u8 celt_pulse_cache_bits[392];
extern const u8 celt_pulse_cache_caps[168];
extern const u8 celt_log2_frac[24];
extern const u8 celt_energy_prob_model[4][2][42];
extern const f32 celt_energy_pred_coef[4];
extern const f32 celt_energy_beta_coef[4];
extern const f32 celt_energy_beta_intra;
extern const u8 celt_icdf_small_energy[3];
extern const u8 celt_icdf_tapset[3];
extern const u8 celt_icdf_spread[4];
extern const u8 celt_icdf_trim[11];
extern const i8 celt_tf_select_table[4][8];
extern const f32 celt_comb_taps[3][3];

extern const i16 celt_pvq_row_starts[15];
// Row r of U: U(r, m) = U(m, r) = row[m] for m >= r.
static inline const u32* celt_pvq_row(i32 r) { return celt_pvq_counts + celt_pvq_row_starts[r]; }
// U(N, K): the PVQ codebook size term of RFC 6716 section 4.3.4.2 (min(N, K) <= 14).
static inline u32 celt_pvq_u(i32 n, i32 k) {
  i32 lo = n < k ? n : k, hi = n < k ? k : n;
  return celt_pvq_row(lo)[hi];
}
// V(N, K) = U(N, K) + U(N, K + 1): the number of vectors with K unit pulses in N dimensions.
static inline u32 celt_pvq_v(i32 n, i32 k) { return celt_pvq_u(n, k) + celt_pvq_u(n, k + 1); }

// Helpers
// 2^x by a polynomial; 0 below -50.
f32 celt_pow2_approx(f32 x);
// The noise generator: 1664525 * seed + 1013904223 mod 2^32.
static inline u32 celt_lcg_next(u32 seed) { return 1664525u * seed + 1013904223u; }
// Every pair (a, b) of each of `stride` interleaved sequences becomes ((a+b)/sqrt2, (a-b)/sqrt2).
void celt_haar_step(f32* x, i32 count, i32 stride);
// Scales x[0..n) to norm `gain`.
void celt_band_renormalise(f32* x, i32 n, f32 gain);
