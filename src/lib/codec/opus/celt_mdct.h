// The complex FFT and the MDCT pair of the CELT layer (RFC 6716 section 4.3.7).
#pragma once

#include "lib/codec/opus/celt_mode.h"

struct Arena;

// Forward FFT, out of place: out[k] = (1/points) sum in[n] e^(-2 pi i k n / points); values are
// interleaved (re, im).
void celt_fft(const CeltFftState* state, const f32* in, f32* out);
// The butterfly stages in place over data already in digit-reversed order; no scaling.
void celt_fft_stages(const CeltFftState* state, f32* buffer);
// Forward MDCT of N = 1920 >> shift: reads N/2 + overlap samples, writes N/2 coefficients at
// out[k * stride]. Scratch comes from the arena.
void celt_mdct(Arena* arena, const CeltMdctTables* lookup, const f32* in, f32* out, const f32* window,
               i32 overlap, i32 shift, i32 stride);
// Inverse MDCT with the windowed overlap-add, in place in out[0 .. N/2 + overlap/2): on entry
// out[0 .. overlap/2) holds the previous call's raw tail; on return out[0 .. N/2) is finished.
void celt_imdct(const CeltMdctTables* lookup, const f32* in, f32* out, const f32* window, i32 overlap, i32 shift,
                i32 stride);
