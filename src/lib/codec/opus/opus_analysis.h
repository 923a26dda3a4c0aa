// The encoder's signal analysis: every 20 ms of input, at half rate, yields tonality, noise and
// activity measures, the audio bandwidth in use, per-band leakage boosts and a small recurrent
// classifier's music and activity probabilities, kept in a ring of 100 results.
#pragma once

#include "lib/codec/opus/celt_encoder.h"

struct Arena;

#define OPUS_ANALYSIS_RING 100
#define OPUS_ANALYSIS_BUFFER 720
#define OPUS_ANALYSIS_BANDS 18

#define OPUS_ANALYSIS_FEATURES 25

struct OpusAnalysisLayer {
  const i8* bias;
  const i8* input_weights;
  const i8* recurrent_weights;  // null for dense layers
  i32 inputs;
  i32 outputs;
  i32 sigmoid;                  // dense layers: 1 sigmoid, 0 tanh
};

// The music/activity classifier: a dense layer (25 -> 32, tanh), a gated recurrent layer (32 -> 24)
// and a dense layer (24 -> 2, sigmoid): output 0 the music probability, output 1 the activity.
struct OpusAnalysisClassifier {
  OpusAnalysisLayer dense_in, gru, dense_out;
};

// The built-in weights (trained by tools/opus_classifier) and an all-zero set whose outputs are 0.5.
extern const OpusAnalysisClassifier opus_analysis_classifier_trained;
extern const OpusAnalysisClassifier opus_analysis_classifier_zero;

struct OpusAnalysisState {
  i32 rate;
  f32 phase[240];
  f32 phase_delta[240];
  f32 phase_dd[240];
  f32 buffer[OPUS_ANALYSIS_BUFFER];
  i32 fill;
  f32 last_band_tonality[OPUS_ANALYSIS_BANDS];
  f32 last_tonality;
  i32 last_bandwidth;
  f32 energy_hist[8][OPUS_ANALYSIS_BANDS];
  f32 log_energy_hist[8][OPUS_ANALYSIS_BANDS];
  f32 low_energy[OPUS_ANALYSIS_BANDS];
  f32 high_energy[OPUS_ANALYSIS_BANDS];
  f32 mean_energy[OPUS_ANALYSIS_BANDS + 1];
  f32 cepstrum_mem[32];
  f32 cepstrum_mean[8];
  f32 feature_var[9];
  f32 loudness_tracker;
  f32 low_energy_count;
  i32 hist_index;
  i32 count;
  i32 input_offset, read_index, read_subcount;
  i32 write_index;
  f32 hp_energy;
  i32 initialised;
  f32 classifier_state[32];
  f32 halfband_state[3];
  OpusAnalysisResult results[OPUS_ANALYSIS_RING];
  const OpusAnalysisClassifier* classifier;  // null: opus_analysis_classifier_trained
  f32 features[OPUS_ANALYSIS_FEATURES];      // the classifier's input at the latest analysed step
};


// Adds len input frames (at most 960) from offset; writes a result when 20 ms are complete.
// ch_b: -1 only ch_a, -2 all channels summed.
void opus_analysis_step(Arena* arena, OpusAnalysisState* st, const CeltConfig* mode, const f32* pcm, i32 len,
                        i32 offset, i32 ch_a, i32 ch_b, i32 channels, i32 depth_bits);
// The result that applies to a frame of frame_size samples about to be coded.
void opus_analysis_read(OpusAnalysisState* st, OpusAnalysisResult* info, i32 frame_size);

// Per-bin tonality (240 bins) from the step's 480-point spectrum, moving the phase memories on;
// unsmoothed (may be null) receives the values before the neighbour smoothing.
void opus_analysis_bin_tonality(OpusAnalysisState* st, const f32* spectrum, f32* bin_tonal, f32* bin_noise,
                                f32* unsmoothed);
f32 opus_analysis_feed(Arena* arena, const f32* pcm, f32* out, f32* halfband_state, i32 n, i32 offset, i32 ch_a,
                       i32 ch_b, i32 channels);
void opus_analysis_downmix(const f32* pcm, f32* out, i32 n, i32 offset, i32 ch_a, i32 ch_b, i32 channels);
f32 opus_analysis_halfband(f32* state, f32* out, const f32* in, i32 n);
f32 opus_atan2_approx(f32 y, f32 x);
void opus_analysis_dense_layer(const OpusAnalysisLayer* layer, f32* out, const f32* in);
void opus_analysis_gru_layer(Arena* arena, const OpusAnalysisLayer* layer, f32* state, const f32* in);
void opus_analysis_matvec_add(f32* out, const i8* weights, i32 rows, i32 cols, i32 stride, const f32* x);
