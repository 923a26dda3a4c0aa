// Automatic gain control state of the voice path: a gain steering the block RMS level toward a
// target, bounded by a maximum gain. The processing routine belongs to the audio engine.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr f32 AGC_DEFAULT_SAMPLE_RATE = 48000.0f;
static constexpr f32 AGC_DEFAULT_TARGET_LEVEL = 0.12f;
static constexpr f32 AGC_DEFAULT_MAX_GAIN = 30.0f;

struct AgcState {
  f32 sample_rate;   // samples per second
  f32 target_level;  // the RMS level aimed at
  f32 max_gain;      // largest gain allowed
  f32 gain;          // current gain
  f32 level;         // smoothed RMS level of recent blocks
};

// ---------------------------------------------------------------------------------------------
// Set-up

// Settings outside their range (sample rate and target not above 0, maximum gain not above 1,
// NaN) take the defaults; gain starts at 1 and level at the target.
void voice_agc_init(AgcState* state, f32 sample_rate, f32 target_level, f32 max_gain);
