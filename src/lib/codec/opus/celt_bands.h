// Band shape coding of CELT (RFC 6716 section 4.3.4): PVQ codewords, splits, stereo angles,
// spreading, folding and time-frequency changes, in both directions; and the denormalisation of
// shapes into an MDCT spectrum.
#pragma once

#include "lib/codec/opus/celt_mode.h"

struct Arena;
struct RangeCoder;

enum CeltSpread : i32 {
  CELT_SPREAD_NONE = 0,
  CELT_SPREAD_LIGHT = 1,
  CELT_SPREAD_NORMAL = 2,
  CELT_SPREAD_AGGRESSIVE = 3,
};

struct CeltBandContext {
  i32 encode;
  i32 reconstruct;
  const CeltConfig* mode;
  i32 band;
  i32 intensity;
  i32 spread;
  i32 tf_change;
  RangeCoder* coder;
  i32 bits_left;                 // 1/8 bit
  const f32* band_amplitudes;    // encoder only: channel 0 then channel 1, 21 each
  u32 seed;
  i32 angle_rounding;            // -1, 0, +1
  i32 disable_inversion;
  i32 guard_split_noise;
  Arena* arena;
};

struct CeltSplitResult {
  i32 inversion;
  i32 mid_q15;
  i32 side_q15;
  i32 split_bias;
  i32 angle;
  i32 bits_spent;
};

// Codes every band of a frame in one direction. Y is null for mono. tf_res holds the per-band tf
// changes; collapse masks are written at [band * ch + c]; seed is in and out.
void celt_quant_bands(Arena* arena, i32 encode, const CeltConfig* mode, i32 start, i32 end, f32* X, f32* Y,
                      u8* collapse_masks, const f32* band_amplitudes, const i32* pulses, i32 short_blocks,
                      i32 spread, i32 dual_stereo, i32 intensity, const i32* tf_res, i32 total_bits, i32 balance,
                      RangeCoder* coder, i32 LM, i32 coded_bands, u32* seed, i32 complexity, i32 disable_inversion);

// Scales unit-norm shapes by the band energies (log2 units without the band means).
void celt_bands_to_spectrum(const CeltConfig* mode, const f32* X, f32* out, const f32* band_log, i32 start, i32 end,
                            i32 M, i32 downsample, i32 silence);

f32 celt_inner_product(const f32* x, const f32* y, i32 n);
// y[i] = u[i] + a * y[i - 1] for i in [0, m), with y[-1] = y0 (a first-order recursive filter),
// computed four values at a time; rounding may differ from the one-by-one loop.
void celt_first_order_scan(const f32* u, f32* y, i32 m, f32 a, f32 y0);

// PVQ pieces, exposed for the encoder and the tests.
// Expands codeword index i of V(N, K) into y; returns the squared norm.
f32 celt_pvq_decode_codeword(i32 n, i32 k, u32 i, i32* y);
// The codeword index of y (sum |y| = K).
u32 celt_pvq_encode_codeword(const i32* y, i32 n);
// Finds K pulses best matching X (overwritten with |X|) into y, which has room for N rounded up to
// a multiple of four; returns the squared norm of y.
f32 celt_pulse_search(Arena* arena, f32* X, i32* y, i32 K, i32 N);
void celt_spread_rotation(f32* X, i32 len, i32 dir, i32 stride, i32 K, i32 spread);
u32 celt_collapse_mask(const i32* y, i32 N, i32 B);
i32 celt_exact_cos(i32 x);
i32 celt_exact_log2_tan(i32 isin, i32 icos);
u32 celt_int_sqrt(u32 v);
