// Voice capture processing: an 85 Hz high-pass biquad, spectral noise suppression over 512-point
// blocks with a 256-sample hop (square-root Hann analysis and synthesis windows), a speech detector
// with a gate, a soft limiter and automatic gain on speech. All state lives in one record whose
// buffers come from the caller's allocator; nothing is allocated per frame.
#pragma once

#include "engine/audio/microphone.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

static constexpr u32 VOICE_FFT_SIZE = 512;
static constexpr u32 VOICE_HOP = 256;
static constexpr u32 VOICE_BINS = 257;
static constexpr u32 VOICE_OUT_QUEUE = 2048;

// The 85 Hz second-order Butterworth high-pass at 48000 samples per second (bilinear form).
static constexpr f32 VOICE_HP_B0 = 0.99216324f;
static constexpr f32 VOICE_HP_B1 = -1.98432648f;
static constexpr f32 VOICE_HP_B2 = 0.99216324f;
static constexpr f32 VOICE_HP_A1 = -1.98426509f;
static constexpr f32 VOICE_HP_A2 = 0.98438793f;

struct VoiceDsp {
  u32 ready;
  f32 hp_b0, hp_b1, hp_b2, hp_a1, hp_a2;
  f32 hp_x1, hp_x2, hp_y1, hp_y2;
  f32* window;       // 512, square-root Hann
  f32* frame_re;     // 512
  f32* frame_im;     // 512
  f32* twiddle_cos;  // 256: cos(-2*pi*j/512)
  f32* twiddle_sin;  // 256: sin(-2*pi*j/512)
  u16* bitrev;       // 512
  f32* in_buf;       // 512: the previous hop, then the hop being collected
  u32 in_fill;
  f32* overlap;      // 512
  f32* out_queue;    // 2048
  u32 out_count;
  f32* noise;        // 257
  f32* prev_snr;     // 257
  f32* prev_gain;    // 257
  f32* raw_gain;     // 257
  f32* smooth_gain;  // 257
  u32 blocks;
  f32 gate;
  f32 snr_db;
  f32 speech_rms;
  f32 noise_rms;
  u32 speech;
  AudioAgc agc;
};

// Allocates the buffers from the allocator and sets the initial values; false when memory runs out.
bool voice_dsp_init(VoiceDsp* dsp, const Allocator* allocator);
// Back to the initial values without reallocating.
void voice_dsp_reset(VoiceDsp* dsp);
// Processes count samples in place (the high-pass and suppression when suppress is set, the gain
// control on speech when apply_gain is set). The output lags the input by the block pipeline.
void voice_dsp_process(VoiceDsp* dsp, f32* samples, u32 count, bool suppress, bool apply_gain);
// The 85 Hz high-pass over count samples in place (the state's biquad history carries on).
void voice_dsp_highpass(VoiceDsp* dsp, f32* samples, u32 count);
// One analysis block over in_buf; appends 256 processed samples to out_queue when they fit.
void voice_dsp_block(VoiceDsp* dsp, bool suppress);
// In-place radix-2 complex FFT of 512 points; the inverse is scaled by 1/512.
void voice_fft_512(const VoiceDsp* dsp, f32* re, f32* im, bool inverse);
// Soft limiter: unchanged up to 0.85, then bending toward 0.99.
f32 voice_soft_limit(f32 x);
