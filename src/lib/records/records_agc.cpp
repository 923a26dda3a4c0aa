#include "lib/records/records_agc.h"

void voice_agc_init(AgcState* state, f32 sample_rate, f32 target_level, f32 max_gain) {
  // Comparisons with NaN are false, so NaN settings fall back to the defaults as well.
  state->sample_rate = sample_rate > 0.0f ? sample_rate : AGC_DEFAULT_SAMPLE_RATE;
  state->target_level = target_level > 0.0f ? target_level : AGC_DEFAULT_TARGET_LEVEL;
  state->max_gain = max_gain > 1.0f ? max_gain : AGC_DEFAULT_MAX_GAIN;
  state->gain = 1.0f;
  state->level = state->target_level;
}
