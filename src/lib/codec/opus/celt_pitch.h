// Pitch analysis and linear prediction of the CELT layer: the 2:1 decimator with whitening, the
// two-stage lag search, pitch-doubling removal, and the LPC tools of the concealment.
#pragma once

#include "lib/base/base_types.h"

struct Arena;

void celt_lpc_autocorrelate(Arena* arena, const f32* x, f32* ac, const f32* window, i32 overlap, i32 lag, i32 n);
void celt_lpc_levinson(f32* lpc, const f32* ac, i32 p);
// y[i] = x[i] + sum a[k-1] x[i-k]; x needs `order` samples of history; y differs from x.
void celt_lpc_fir(const f32* x, const f32* a, f32* y, i32 n, i32 order);
// y[i] = x[i] - sum a[k-1] y[i-k] with mem holding the samples before; x and y may be the same.
void celt_lpc_synthesize(const f32* x, const f32* a, f32* y, i32 n, i32 order, f32* mem);
void celt_pitch_whiten5(f32* x, const f32* b, i32 n);
void celt_pitch_correlate(const f32* x, const f32* y, f32* xcorr, i32 len, i32 max_pitch);
void celt_pitch_best_two(const f32* xcorr, const f32* y, i32 len, i32 max_pitch, i32* best);
// Decimates (factor 2) the channels' sum into len samples and whitens them.
void celt_pitch_decimate(Arena* arena, const f32* const* x, f32* x_lp, i32 len, i32 ch, i32 factor);
void celt_pitch_lag_search(Arena* arena, const f32* x_lp, const f32* y, i32 len, i32 max_pitch, i32* pitch);
f32 celt_pitch_undouble(Arena* arena, const f32* x, i32 max_period, i32 min_period, i32 n, i32* period,
                        i32 prev_period, f32 prev_gain);
void celt_inner_product_pair(const f32* x, const f32* y1, const f32* y2, i32 n, f32* xy1, f32* xy2);
