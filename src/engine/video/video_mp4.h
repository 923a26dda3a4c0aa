// The fragmented MP4 writer: one header (ftyp and a moov with empty sample tables plus mvex), then
// one movie fragment (moof and the mdat header) per group of pictures. A file written this way
// plays up to its last whole fragment even when the program stops mid-recording. This is the one
// place where the file format is spelled out; callers write the bytes built here followed by the
// sample bytes.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---------------------------------------------------------------------------------------------
// Records

// Audio codecs of the audio track.
enum Mp4AudioCodec : u32 {
  MP4_AUDIO_AAC = 1,
  MP4_AUDIO_OPUS = 2,
};

// A growing byte buffer. Appending doubles the capacity from 8 until the bytes fit, capped at
// max_capacity when that is set (0 = no cap); an append that does not fit changes nothing.
struct Mp4Buffer {
  u8* data;
  u32 size;
  u32 capacity;
  u32 max_capacity;      // 0 = none
  Allocator* allocator;  // grows data
};

// What the header describes.
struct Mp4TrackInfo {
  u32 width, height;
  u32 video_timescale;
  const u8* sps;  // one NAL unit without start code
  u32 sps_length;
  const u8* pps;  // one NAL unit without start code
  u32 pps_length;
  u32 has_audio;
  u32 audio_codec;  // Mp4AudioCodec
  u32 sample_rate;  // also the audio timescale
  u32 channels;
  u32 bitrate;  // bits per second
  const u8* audio_specific_config;  // AAC only
  u32 audio_specific_config_length;
  u32 audio_delay;  // encoder delay in samples, hidden by the edit list
};

// One sample of a fragment.
struct Mp4Sample {
  u32 size;
  u32 duration;
  u32 sync;  // non-zero for a sync sample
};

// One track's part of a fragment.
struct Mp4FragmentTrack {
  u64 base_media_decode_time;  // in the track's timescale
  const Mp4Sample* samples;
  u32 sample_count;
  i16 roll_distance;  // negative: samples to decode before this track's are right; 0: none
};

// ---------------------------------------------------------------------------------------------
// Buffer operations (each returns false and changes nothing when the buffer cannot grow)

void mp4_buffer_init(Mp4Buffer* buffer, u32 capacity, u32 max_capacity, Allocator* allocator);
void mp4_buffer_release(Mp4Buffer* buffer);
// Makes room for `extra` more bytes.
bool mp4_buffer_reserve(Mp4Buffer* buffer, u32 extra);
bool mp4_append_u8(Mp4Buffer* buffer, u8 value);
bool mp4_append_u16(Mp4Buffer* buffer, u16 value);
bool mp4_append_u32(Mp4Buffer* buffer, u32 value);
bool mp4_append_u64(Mp4Buffer* buffer, u64 value);
bool mp4_append_bytes(Mp4Buffer* buffer, const void* bytes, u32 size);
bool mp4_append_zeros(Mp4Buffer* buffer, u32 count);
// Writes the size of the box that starts at `position` (its distance to the current end).
void mp4_patch_box_size(Mp4Buffer* buffer, u32 position);

// ---------------------------------------------------------------------------------------------
// Header and fragments

// Appends ftyp and moov. False (the buffer cut back to where it was) when the buffer cannot grow
// or the SPS is shorter than 4 bytes or either parameter set is longer than 65535 bytes.
bool mp4_write_header(Mp4Buffer* buffer, const Mp4TrackInfo* info);
// Appends moof and the mdat header for the video track and, when it has samples, the audio
// track; the caller appends the payload (all video sample bytes, then all audio sample bytes).
// False (the buffer cut back) when the buffer cannot grow.
bool mp4_write_fragment(Mp4Buffer* buffer, u32 sequence_number, const Mp4FragmentTrack* video,
                        const Mp4FragmentTrack* audio);
