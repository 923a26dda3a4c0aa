// The engine's Opus encoder: interleaved float samples at 48000 per second into CELT-only Opus
// packets (one frame of 2.5, 5, 10 or 20 ms each), always with variable bit rate, choosing per
// packet mono or stereo coding and the audio bandwidth.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_encoder.h"
#include "lib/codec/opus/opus_analysis.h"

enum OpusEncBandwidth : i32 {
  OPUS_ENC_NARROWBAND = 1101,
  OPUS_ENC_MEDIUMBAND = 1102,
  OPUS_ENC_WIDEBAND = 1103,
  OPUS_ENC_SUPERWIDEBAND = 1104,
  OPUS_ENC_FULLBAND = 1105,
};

#define OPUS_ENC_LOOKAHEAD 120
#define OPUS_ENC_MODE_CELT 1002

struct OpusEncoderDesc {
  u32 channels;         // 1 or 2
  i32 bitrate;          // 6000 .. 510000 * channels bits per second
  u32 complexity;       // 0..10; 0 selects 10
  i32 constrained_vbr;  // nonzero: constrained VBR
};

// One encoder per stream, used by one thread at a time.
struct OpusEncoder {
  Allocator allocator;
  Arena* scratch;            // reset at the start of every encode call
  CeltEncoderState celt;
  OpusAnalysisState analysis;  // runs at complexity 7 and above
  i32 channels;
  i32 stream_channels;
  i32 complexity;
  i32 bitrate;
  i32 frame_bitrate;
  i32 constrained_vbr;
  i32 voice_share;           // percent, -1 when not estimated
  i32 bandwidth;             // OpusEncBandwidth of the current packet
  i32 rate_bandwidth;        // bandwidth from the rate alone; reference of the hysteresis
  i32 previous_mode;
  i32 first_frame;
  i32 stereo_width;          // Q14
  f32 dc_memory[4];
  OpusAnalysisResult info;   // the analysis result of the current frame (not valid below complexity 7)
};

// Null (after an ERROR line on "opus") for bad arguments or when memory cannot be had.
OpusEncoder* opus_encoder_create(const OpusEncoderDesc* desc, const Allocator* allocator);
void opus_encoder_destroy(OpusEncoder* encoder);
// Encodes frame_size (120, 240, 480 or 960) samples per channel into one packet of at most
// min(capacity, 1276) bytes. Returns its length, -1 for invalid arguments, -3 when the frame coder fails.
i32 opus_encode_f32(OpusEncoder* encoder, const f32* pcm, i32 frame_size, u8* out, u32 capacity);
// Samples of delay through the codec: encode this many zero samples after the end to hear it all.
i32 opus_encoder_lookahead(const OpusEncoder* encoder);

// Pieces of the encoder, exposed for the tests.
void opus_dc_reject(const f32* in, f32 cutoff, f32* out, f32* memory, i32 n, i32 channels, i32 rate);
void opus_stereo_width_fade(const f32* in, f32* out, f32 width_from, f32 width_to, i32 overlap, i32 n, i32 channels,
                            const f32* window, i32 rate);
