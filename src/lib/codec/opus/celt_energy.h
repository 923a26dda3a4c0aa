// Band energy quantisation of CELT (RFC 6716 section 4.3.2): coarse Laplace-coded values with
// prediction, fine raw bits and the final one-bit refinements, in both directions.
#pragma once

#include "lib/codec/opus/celt_mode.h"

// Declares both directions of band energy coding. A frame goes through the coarse, fine and final
// steps in that order. They share band_log, which each step refines, and one range coder, so
// encoder and decoder must be given the same band range and the same fine_quant and fine_priority
// values to stay in step. The encoder also hands error, what is still left to code, from one step
// to the next.
struct Arena;
struct RangeCoder;

// Decoder
void celt_energy_coarse_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, i32 intra, RangeCoder* coder,
                               i32 ch, i32 LM);
void celt_energy_fine_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, const i32* fine_quant,
                             RangeCoder* coder, i32 ch);
void celt_energy_final_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, const i32* fine_quant,
                              const i32* fine_priority, i32 bits_left, RangeCoder* coder, i32 ch);
// fs is the probability of zero out of 32768. The pair (72, 127) of celt_energy_prob_model becomes
// fs = 72 << 7 = 9216 and decay = 127 << 6 = 8128.
i32 celt_laplace_decode(RangeCoder* coder, u32 fs, i32 decay);

// Encoder
void celt_energy_coarse_encode(Arena* arena, const CeltConfig* mode, i32 start, i32 end, i32 eff_end,
                               const f32* energies, f32* band_log, u32 budget, f32* error, RangeCoder* coder, i32 ch,
                               i32 LM, i32 available_bytes, i32 force_intra, f32* delayed_intra, i32 two_pass,
                               i32 loss_rate, i32 lfe);
i32 celt_energy_coarse_pass(const CeltConfig* mode, i32 start, i32 end, const f32* energies, f32* band_log,
                            u32 budget, i32 tell, const u8* model, f32* error, RangeCoder* coder, i32 ch, i32 LM,
                            i32 intra, f32 max_decay, i32 lfe);
void celt_energy_fine_encode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, f32* error,
                             const i32* fine_quant, RangeCoder* coder, i32 ch);
void celt_energy_final_encode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, f32* error,
                              const i32* fine_quant, const i32* fine_priority, i32 bits_left, RangeCoder* coder,
                              i32 ch);
void celt_laplace_encode(RangeCoder* coder, i32* value, u32 fs, i32 decay);
