// The audio track encoder of a recording: interleaved float PCM pushed each frame from the main
// thread is encoded on a worker thread into AAC-LC (libavcodec's "aac" encoder) or Opus (the
// engine's own encoder) packets, which the recorder takes back each frame. It never resamples:
// the mix's rate and channel count must fit the codec. Messages go to the channel "video".
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct Mp4Buffer;
struct VideoAudioEncoder;

// ---------------------------------------------------------------------------------------------
// Records

enum VideoAudioCodec : u32 {
  VIDEO_AUDIO_AUTO = 0,  // AAC
  VIDEO_AUDIO_AAC = 1,
  VIDEO_AUDIO_OPUS = 2,
};

static constexpr u32 VIDEO_AUDIO_AAC_FRAME = 1024;
static constexpr u32 VIDEO_AUDIO_OPUS_FRAME = 960;
static constexpr u32 VIDEO_AUDIO_OPUS_ROLL_PACKETS = 4;

struct VideoAudioEncoderDesc {
  u32 codec;        // VideoAudioCodec
  u32 sample_rate;  // the mix's
  u32 channels;     // the mix's
  u32 bitrate;      // bits per second
};

// What the encoder makes, known once it is created.
struct VideoAudioFormat {
  u32 codec;  // automatic resolved to AAC
  u32 rate;
  u32 channels;
  u32 bitrate;
  u32 frame_samples;  // per packet: AAC 1024, Opus 960
  u32 timescale;      // = rate
  u32 encoder_delay;  // samples the codec primes (hidden by the file's edit list)
  u32 roll_packets;   // packets to decode before a random access point (AAC 0, Opus 4)
  u8 audio_specific_config[2];  // AAC only
  u32 audio_specific_config_length;
};

// A growing array of packet sizes (doubling from 8, capped at max_capacity when set).
struct VideoU32Array {
  u32* data;
  u32 count;
  u32 capacity;
  u32 max_capacity;  // 0 = none
  Allocator* allocator;
};

// ---------------------------------------------------------------------------------------------
// Functions

// Checks the mix against the codec (mono or stereo; Opus at 48000 Hz; AAC at 44100 or 48000 Hz).
// Logs the refusal and returns false.
bool video_audio_check_mix(const VideoAudioEncoderDesc* desc);
// The AudioSpecificConfig of AAC-LC at the rate and channel count (2 bytes).
void video_audio_aac_config(u32 rate, u32 channels, u8 out[2]);
// Returns after the worker has opened the codec; null (logged) when it cannot.
VideoAudioEncoder* video_audio_create(const VideoAudioEncoderDesc* desc);
// Appends `count` frames (null: silence) for the worker to encode.
void video_audio_push(VideoAudioEncoder* encoder, const f32* frames, u32 count);
// Moves every queued packet into the caller's arrays; returns the number moved (0 when the
// arrays cannot grow, leaving the packets queued).
u32 video_audio_take_packets(VideoAudioEncoder* encoder, Mp4Buffer* bytes, VideoU32Array* sizes);
// Encodes what is left, drains the codec and ends the worker.
void video_audio_stop(VideoAudioEncoder* encoder);
// Stops the worker when still running and frees everything.
void video_audio_destroy(VideoAudioEncoder* encoder);
const VideoAudioFormat* video_audio_format(const VideoAudioEncoder* encoder);
// True once a codec step has failed (sticky).
bool video_audio_failed(const VideoAudioEncoder* encoder);
// Frames pushed so far.
u64 video_audio_frames_fed(const VideoAudioEncoder* encoder);
