// The device behind the output: a record of operations that the render thread calls, one per
// backend ("alsa", and the clocked "null" and "wav:<path>"). Internal to src/os/audio.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct OsAudioOpenArgs {
  u32 sample_rate;
  u32 num_channels;
  u32 buffer_frames;
  const char* target;  // the PCM name (alsa) or the file path (wav); may be null
  Arena* arena;        // the output's arena: device state and its staging memory
};

struct OsAudioBackend {
  const char* name;
  // Opens the device; null on failure (logged). *dst_buffer_frames = the device buffer size.
  void* (*open)(const OsAudioOpenArgs* args, u32* dst_buffer_frames);
  // Waits until the device wants data: 1 when it does, 0 on time-out.
  i32 (*wait)(void* device, u32 timeout_ms);
  // Frames still queued in the device; false when the device cannot say.
  bool (*padding)(void* device, u32* out);
  // A writable area of n frames (interleaved float), null on failure.
  float* (*get_buffer)(void* device, u32 frames);
  // Hands the n frames of that area to the device.
  void (*release_buffer)(void* device, u32 frames);
  bool (*start)(void* device);
  bool (*stop)(void* device);
  // Silences (or restores) what the device plays.
  void (*set_mute)(void* device, bool muted);
  void (*close)(void* device);
};

extern const OsAudioBackend os_audio_backend_alsa;
// The clocked device: null_backend plays nothing, wav_backend appends what it plays to a file.
extern const OsAudioBackend os_audio_backend_null;
extern const OsAudioBackend os_audio_backend_wav;
