// Bit allocation of CELT (RFC 6716 section 4.3.3): the split of a frame's bits into band shapes,
// fine energy and the final refinement priority, identical in encoder and decoder.
#pragma once

#include "lib/codec/opus/celt_mode.h"

struct RangeCoder;

// cap[i]: the largest allocation of band i in 1/8 bit.
void celt_alloc_caps(const CeltConfig* mode, i32* cap, i32 LM, i32 ch);
// Returns the number of coded bands. intensity and dual_stereo are in (encoder wishes) and out;
// prev_coded and signal_bandwidth matter only when encoding (the decoder passes 0).
i32 celt_alloc_compute(const CeltConfig* mode, i32 start, i32 end, const i32* offsets, const i32* cap, i32 trim,
                       i32* intensity, i32* dual_stereo, i32 total, i32* balance, i32* pulses, i32* fine_quant,
                       i32* fine_priority, i32 ch, i32 LM, RangeCoder* coder, i32 encode, i32 prev_coded,
                       i32 signal_bandwidth);
