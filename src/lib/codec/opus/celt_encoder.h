// The CELT frame encoder (RFC 6716 section 4.3 from the writing side) and the analyses it runs
// before coding: tone detection and the pitch pre-filter, transient and time-frequency decisions,
// band boosts, spreading, dual stereo and the allocation trim.
#pragma once

#include "lib/codec/opus/celt_mode.h"

struct Arena;
struct RangeCoder;

// Floats of the encoder history per input channel: input tail, pitch history, band log, energy error.
#define CELT_ENC_TAIL 120
#define CELT_ENC_PITCH_HISTORY 1024
#define CELT_ENC_HISTORY_FLOATS (CELT_ENC_TAIL + CELT_ENC_PITCH_HISTORY + 2 * CELT_BANDS)
#define CELT_PREEMPHASIS 0.85000610f

// What the signal analysis tells the encoder about a frame; not valid when the analysis did not run.
struct OpusAnalysisResult {
  i32 valid;
  f32 tonality;
  f32 tonality_tilt;
  f32 noise_level;
  f32 activity;
  f32 music_prob;
  f32 music_prob_min;      // written by the reader of the analysis ring, not by the analysis
  f32 music_prob_max;
  i32 bandwidth;           // 1 + the highest active analysis band, or 20 with energy above 12 kHz
  f32 active_probability;
  f32 low_band_ratio;      // share of energy below 3200 Hz, capped at 1
  u8 leakage_boost[19];    // 1/64 of a log2 unit
};

struct CeltEncoderState {
  const CeltConfig* mode;
  f32* history;            // CELT_ENC_HISTORY_FLOATS * channels, laid out channel by channel per part
  i32 channels;
  i32 stream_channels;
  i32 complexity;
  i32 end_band;
  i32 bitrate;
  i32 constrained_vbr;
  u32 seed;
  i32 spread;
  f32 intra_distortion;
  i32 shape_average;
  i32 coded_bands_last;
  i32 high_band_average;
  i32 tap_set;
  i32 pf_period;
  f32 pf_gain;
  i32 pf_tap_set;
  i32 transient_run;
  OpusAnalysisResult analysis;
  f32 emphasis_memory[2];
  i32 rate_reservoir;
  i32 rate_drift;
  i32 rate_offset;
  i32 rate_frame_count;
  f32 overlap_peak;
  f32 mid_side_saving;
  i32 intensity;
  f32 spectral_average;
};

// History views (ich = the state's channels).
static inline f32* celt_enc_input_tail(const CeltEncoderState* st, i32 c) { return st->history + c * CELT_ENC_TAIL; }
static inline f32* celt_enc_pitch_history(const CeltEncoderState* st, i32 c) {
  return st->history + st->channels * CELT_ENC_TAIL + c * CELT_ENC_PITCH_HISTORY;
}
static inline f32* celt_enc_band_log(const CeltEncoderState* st) {
  return st->history + st->channels * (CELT_ENC_TAIL + CELT_ENC_PITCH_HISTORY);
}
static inline f32* celt_enc_energy_error(const CeltEncoderState* st) {
  return celt_enc_band_log(st) + st->channels * CELT_BANDS;
}

// Creation values; history must hold CELT_ENC_HISTORY_FLOATS * channels zero floats.
void celt_encoder_init(CeltEncoderState* st, f32* history, i32 channels, i32 complexity);

// Codes one frame into coder (opened by the caller just after the TOC byte). pcm: frame_size * ich
// interleaved floats at +-1.0. Returns the frame length in bytes, -1 for bad arguments, -3 when the
// coder ran out of room.
i32 celt_encode_frame(Arena* scratch, CeltEncoderState* st, const f32* pcm, i32 frame_size, i32 max_bytes,
                      RangeCoder* coder);

// Pieces of the frame encoder.
f32 celt_max_abs(const f32* x, i32 n);
f32 celt_log2_approx(f32 x);
void celt_preemphasize(const f32* pcm, f32* out, i32 n, i32 stride, f32 coef, f32* memory, i32 clip);
void celt_compute_mdcts(Arena* scratch, const CeltConfig* mode, i32 short_blocks, const f32* in, f32* out, i32 ch,
                        i32 ich, i32 LM);
void celt_band_energies(const CeltConfig* mode, const f32* spectrum, f32* amplitudes, i32 end, i32 ch, i32 LM);
void celt_band_log_energies(const CeltConfig* mode, i32 end, const f32* amplitudes, f32* log_energies, i32 ch);
void celt_normalise_bands(const CeltConfig* mode, const f32* spectrum, f32* X, const f32* amplitudes, i32 end, i32 ch,
                          i32 M);
i32 celt_vbr_target(const CeltConfig* mode, const OpusAnalysisResult* analysis, i32 base_target, i32 LM,
                    i32 equiv_rate, i32 coded_bands_last, i32 ch, i32 intensity, i32 constrained_vbr,
                    f32 mid_side_saving, i32 total_boost, f32 tf_estimate, i32 pitch_change, f32 max_depth,
                    f32 temporal_vbr);
// Intensity band by hysteresis on equiv_rate / 1000.
i32 celt_intensity_decide(i32 equiv_rate, i32 previous, i32 end);

// Tone detection and the pitch pre-filter.
f32 celt_tone_detect(Arena* scratch, const f32* in, i32 ich, i32 n, f32* toneishness);
i32 celt_tone_lpc(const f32* x, i32 n, i32 delay, f32* lpc);
struct CeltPrefilterResult {
  i32 on;
  i32 pitch;
  f32 gain;
  i32 qg;
};
CeltPrefilterResult celt_prefilter(Arena* scratch, CeltEncoderState* st, f32* in, i32 ich, i32 N, i32 tap_in,
                                   i32 enabled, f32 tf_estimate, i32 available, f32 tone_freq, f32 toneishness);

// Transients and time-frequency resolution.
i32 celt_transient_detect(Arena* scratch, const f32* in, i32 n, i32 ich, f32 tone_freq, f32 toneishness,
                          f32* tf_estimate, i32* tf_chan);
i32 celt_transient_patch_check(const f32* new_log, const f32* old_log, i32 start, i32 end, i32 ch);
f32 celt_tf_l1_metric(const f32* x, i32 n, i32 lm, f32 bias);
i32 celt_tf_analysis(Arena* scratch, const CeltConfig* mode, i32 bands, i32 is_transient, i32* tf_res, i32 lambda,
                     const f32* X, i32 N, i32 LM, f32 tf_estimate, i32 tf_chan, const i32* importance);
void celt_tf_write(i32 start, i32 end, i32 is_transient, i32* tf_res, i32 LM, i32 tf_select, RangeCoder* coder);

// Band decisions.
struct CeltBoostResult {
  f32 max_depth;
  i32 total_boost;
};
CeltBoostResult celt_band_boost_analysis(Arena* scratch, const CeltConfig* mode, const f32* log1, const f32* log2,
                                         const f32* band_log, i32 start, i32 end, i32 ch, i32 lsb_depth,
                                         i32 is_transient, i32 constrained_vbr, i32 LM, i32 effective_bytes,
                                         const OpusAnalysisResult* analysis, f32 tone_freq, f32 toneishness,
                                         i32* offsets, i32* importance, i32* spread_weight);
i32 celt_spread_decide(const CeltConfig* mode, const f32* X, i32* shape_average, i32 last, i32* high_band_average,
                       i32* tap_set, i32 update_tap_set, i32 end, i32 ch, i32 M, const i32* spread_weight);
i32 celt_dual_stereo_decide(const CeltConfig* mode, const f32* X, i32 LM, i32 N);
i32 celt_trim_decide(const CeltConfig* mode, const f32* X, const f32* log1, i32 end, i32 LM, i32 ch, i32 N,
                     const OpusAnalysisResult* analysis, f32* mid_side_saving, f32 tf_estimate, i32 intensity,
                     i32 equiv_rate);
