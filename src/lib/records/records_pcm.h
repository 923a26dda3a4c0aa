// PCM sound descriptions: the record the audio engine takes for in-memory sound and that its
// WAVE decoder fills from a file. The first six fields are the PCM "fmt " chunk of a RIFF WAVE file.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Format tag of integer PCM.
static constexpr u16 PCM_FORMAT_INTEGER = 1;

struct AudioPcmDesc {
  u16 format_tag;       // PCM_FORMAT_INTEGER
  u16 channels;
  u32 sample_rate;      // frames per second
  u32 byte_rate;        // bytes per second
  u16 block_align;      // bytes per frame
  u16 bits_per_sample;
  const void* samples;  // interleaved samples (not owned)
  u32 byte_size;        // bytes of sample data
  u32 frame_count;      // frames of sample data
  u64 valid;            // 1 in a filled description
};

// ---------------------------------------------------------------------------------------------
// Descriptions

// Describes 16-bit mono samples; returns `out`.
AudioPcmDesc* pcm16_mono_desc(AudioPcmDesc* out, const i16* samples, u32 frame_count, u32 sample_rate);
