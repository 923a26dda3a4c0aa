// The microphone reader over the OS capture: reads the captured ring at the rate the caller wants,
// converting with a windowed-sinc resampler (16 taps a side, Blackman window) when the device runs
// at another rate; and a small automatic gain control for voice levels. One capture per process.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

static constexpr i32 AUDIO_RESAMPLER_HALF_TAPS = 16;
static constexpr i32 AUDIO_RESAMPLER_CAPACITY = 4136;  // input samples of history
static constexpr i32 MICROPHONE_SCRATCH = 4096;        // device samples per slice

// A streaming sample-rate converter; position counts input samples from the start of history.
struct AudioResampler {
  f32 in_rate;
  f32 out_rate;
  f64 step;    // in_rate / out_rate
  f32 cutoff;  // 0.5 * min(out_rate / in_rate, 1), a fraction of the input rate
  i32 half_taps;
  // Kept in f64: an f32 position rounds every step by up to half an ulp at the far end of the
  // history, and the errors add up to a drift of whole samples within a second.
  f64 position;
  float* history;
  i32 capacity;
  i32 count;
  u32 passthrough;
};

// Voice gain control; its caller owns it and chooses target_level and max_gain.
struct AudioAgc {
  f32 sample_rate;
  f32 target_level;  // RMS
  f32 max_gain;
  f32 gain;
  f32 level;  // smoothed RMS of speech
};

// A null desc means all zero: the device rate and every voice feature wanted.
struct MicrophoneDesc {
  i32 sample_rate;  // 0 or less: the device rate
  u32 disable_echo_cancellation;
  u32 disable_noise_suppression;
  u32 disable_gain_control;
  u32 reserved0;
  u32 reserved1;
};

// Caller storage; cleared by microphone_open apart from its memory.
struct Microphone {
  u32 open;
  u32 started;
  i32 wanted_rate;
  u32 direct;  // the device rate is the wanted rate
  u32 device_rate;
  u32 rate;  // delivered to the caller
  f32 ratio;  // device_rate / wanted_rate
  AudioResampler resampler;
  float* scratch;
  Allocator* allocator;
  u32 resampler_valid;
  u32 resampler_in_rate;
  u32 resampler_out_rate;
  u32 arena_made;
  Arena* arena;
  Allocator embedded;
};

// Starts the OS capture for the record; false when capture cannot start.
bool microphone_open(Microphone* mic, const MicrophoneDesc* desc);
// Learns the device rate and sets up the conversion on first use; false when it cannot start.
bool microphone_ensure_started(Microphone* mic);
// Up to frames samples at the record's rate; 0 when nothing was captured yet or it cannot start.
i32 microphone_read(Microphone* mic, float* out, i32 frames);
// The rate delivered to the caller; 0 when it cannot start.
u32 microphone_sample_rate(Microphone* mic);
bool microphone_is_active(const Microphone* mic);
bool microphone_supported(void);
void microphone_poll(void);
// Stops the OS capture; the record keeps its memory for the next open.
void microphone_close(Microphone* mic);

// Converts input_count samples (appended to the history) into at most output_count outputs;
// returns the outputs written.
i32 audio_resampler_process(AudioResampler* r, const float* input, i32 input_count, float* output, i32 output_count);
// Applies the voice gain to count samples in place.
void audio_agc_process(AudioAgc* agc, float* samples, i32 count);
