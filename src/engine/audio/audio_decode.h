// The two clip formats the sound engine plays. WAV files are parsed in place into a PCM
// description whose samples point into the file (logging refusals on "lib"); QOA files ("qoaf":
// frames of up to 5,120 samples per channel, 8-byte slices of 20 samples, a 4-tap LMS predictor
// per channel) are decoded one frame at a time through a stream, or whole. The QOA functions log
// nothing: they return 0 / false / null and their callers report.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 QOA_MAX_CHANNELS = 8;
static constexpr u32 QOA_FRAME_SAMPLES = 5120;
static constexpr u32 QOA_SLICE_SAMPLES = 20;
static constexpr u32 QOA_HEADER_BYTES = 8;
// Bytes of a full frame per channel: 16 bytes of LMS state and 256 slices of 8 bytes.
static constexpr u32 QOA_FRAME_CHANNEL_BYTES = 2064;

// A WAV file's format and data as stored (the first 16 bytes are the format chunk's fields).
struct AudioPcmClip {
  u16 format_tag;
  u16 channels;
  u32 sample_rate;
  u32 avg_bytes_per_sec;
  u16 block_align;
  u16 bits_per_sample;
  const u8* samples;  // the data chunk inside the file's memory (not copied)
  u32 data_bytes;     // the data chunk's size, cut to the bytes present
  u32 frames;         // data_bytes / (bits_per_sample / 8 * channels)
  u32 ok;
};

struct QoaLms {
  i32 history[4];
  i32 weights[4];
};

// What a QOA frame is decoded against: the stream's channels and rate and the LMS per channel.
struct QoaDecoderState {
  u32 channels;
  u32 sample_rate;
  QoaLms lms[QOA_MAX_CHANNELS];
};

struct QoaHeader {
  u32 channels;
  u32 sample_rate;
  u32 samples;  // per channel
};

struct QoaStream {
  const u8* data;
  u32 size;
  u32 position;     // byte offset of the next frame
  u32 channels;
  u32 sample_rate;
  u32 samples;      // per channel
  u32 frame_count;  // ceil(samples / 5,120)
  u32 frame_index;  // next frame
  u32 frame_bytes;  // channels * 2,064 + 8: every frame but the last
  QoaLms lms[QOA_MAX_CHANNELS];
};

// ---------------------------------------------------------------------------------------------
// WAV

// Parses a RIFF/WAVE file in place; false (with a WARN on "lib") when it is refused.
bool wav_decode(const u8* data, u32 size, AudioPcmClip* out);
// Converts a decoded PCM clip of 8, 16, 24 or 32 bits per sample to interleaved 16-bit samples
// (8-bit unsigned recentred, deeper samples rounded to 16 bits and clamped); frames * channels
// samples into `out`. False for another depth.
bool wav_to_s16(const AudioPcmClip* clip, i16* out);

// ---------------------------------------------------------------------------------------------
// QOA

// 8 (the file header's size) with the header filled, or 0 when refused.
i32 qoa_read_header(const u8* data, i32 size, QoaHeader* out);
// Decodes one frame into interleaved samples; the bytes consumed, or 0 (nothing decoded).
u32 qoa_read_frame(const u8* frame, u32 bytes_available, QoaDecoderState* state, i16* out, u32* out_frames);
bool qoa_stream_open(QoaStream* s, const u8* data, i32 size);
// Frames per channel decoded into `out`, or 0 (end, no room for 5,120 frames, or a bad frame).
u32 qoa_stream_decode_frame(QoaStream* s, i16* out, u32 room_frames);
bool qoa_stream_seek(QoaStream* s, u32 frame);
// The whole file decoded into frame_count * 5,120 * channels zeroed samples from `allocator`;
// out_frames is what decoded (fewer when a frame fails). Null when the header is refused.
i16* qoa_decode_all(const u8* data, i32 size, Allocator* allocator, u32* out_frames, u32* out_channels,
                    u32* out_sample_rate);
