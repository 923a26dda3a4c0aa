// The CELT frame decoder (RFC 6716 section 4.3) with its packet-loss concealment, the pitch comb
// filter and the de-emphasis.
#pragma once

#include "lib/codec/opus/celt_mode.h"

struct Arena;
struct RangeCoder;

#define CELT_HISTORY 2048
#define CELT_HISTORY_STRIDE (CELT_HISTORY + CELT_OVERLAP)  // floats of history per output channel
#define CELT_LPC_ORDER 24
#define CELT_LOSS_CAP 10000
#define CELT_PLC_NOISE_AFTER 40
// Floats of the state buffer for a number of output channels.
#define CELT_STATE_FLOATS(och) (2192 * (och) + 168)

enum CeltFrameKind : i32 {
  CELT_FRAME_NONE = 0,
  CELT_FRAME_DECODED = 1,
  CELT_FRAME_NOISE = 2,
  CELT_FRAME_PERIODIC = 3,
};

struct CeltDecoderState {
  const CeltConfig* mode;
  f32* state;                // CELT_STATE_FLOATS(channels) floats, owned by the Opus decoder
  Arena* scratch;            // per-call scratch of the Opus decoder
  i32 overlap;
  i32 channels;              // output channels
  i32 stream_channels;       // channels coded in the current frame
  i32 start_band;
  i32 end_band;
  i32 disable_inversion;
  u32 rng;
  i32 last_pitch;
  i32 loss_duration;         // 2.5 ms units, capped at CELT_LOSS_CAP
  i32 last_frame_kind;
  i32 skip_periodic;
  i32 pf_period, pf_period_old;
  f32 pf_gain, pf_gain_old;
  i32 pf_tapset, pf_tapset_old;
  i32 fold_pending;
  f32 deemph_mem[2];
};

// Views into the state buffer.
static inline f32* celt_history(const CeltDecoderState* st, i32 c) { return st->state + c * CELT_HISTORY_STRIDE; }
static inline f32* celt_band_log(const CeltDecoderState* st) { return st->state + st->channels * CELT_HISTORY_STRIDE; }
static inline f32* celt_prev_log(const CeltDecoderState* st) { return celt_band_log(st) + 2 * CELT_BANDS; }
static inline f32* celt_prev2_log(const CeltDecoderState* st) { return celt_band_log(st) + 4 * CELT_BANDS; }
static inline f32* celt_background_log(const CeltDecoderState* st) { return celt_band_log(st) + 6 * CELT_BANDS; }
static inline f32* celt_lpc(const CeltDecoderState* st, i32 c) { return celt_band_log(st) + 8 * CELT_BANDS + c * CELT_LPC_ORDER; }

// Sets the creation values (the state buffer must be zero or is cleared here).
void celt_decoder_init(CeltDecoderState* st, f32* state, Arena* scratch, i32 channels);

// Decodes one frame (or conceals it when frame is null or shorter than 2 bytes) into frame_size
// interleaved samples per output channel. Returns frame_size, -1 for bad arguments, -3 when the
// frame used more bits than it holds (its samples are still written).
i32 celt_decode_frame(CeltDecoderState* st, const u8* frame, i32 length, f32* pcm, i32 frame_size, RangeCoder* coder);

void celt_tf_read(i32 start, i32 end, i32 is_transient, i32* tf_res, i32 LM, RangeCoder* coder);
void celt_collapse_fill(const CeltConfig* mode, f32* X, const u8* collapse_masks, i32 LM, i32 ch, i32 N, i32 start,
                        i32 end, const f32* band_log, const f32* prev_log, const f32* prev2_log, const i32* pulses,
                        u32 seed);
void celt_synthesize(Arena* arena, const CeltConfig* mode, const f32* X, f32* const* out, const f32* band_log,
                     i32 start, i32 end, i32 ch, i32 och, i32 is_transient, i32 LM, i32 silence);
// The comb filter; y and x may be the same buffer (then it is recursive); x needs T + 2 samples of
// history before its start.
void celt_pitch_filter(f32* y, const f32* x, i32 T0, i32 T1, i32 n, f32 g0, f32 g1, i32 tapset0, i32 tapset1,
                       const f32* window, i32 overlap);
void celt_pitch_filter_steady(f32* y, const f32* x, i32 T, i32 n, f32 g10, f32 g11, f32 g12);
void celt_deemphasize(f32* const* in, f32* pcm, i32 N, i32 och, f32 coef, f32* mem);

// Concealment
void celt_conceal_frame(CeltDecoderState* st, i32 N, i32 LM);
void celt_fold_concealed(CeltDecoderState* st, i32 N);
