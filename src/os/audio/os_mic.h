// The process-wide microphone capture: mono 32-bit float samples gathered by a capture thread into
// a ring of 128,000 samples that the caller's thread drains with os_mic_read; when the ring is full
// a new sample replaces the oldest. Linux has no voice-capture DSP (echo cancellation, noise
// suppression, gain) in the system, so capture always takes the plain path: the ALSA PCM named by
// QX_AUDIO_CAPTURE_DEVICE (else "default"), opened for mono FLOAT_LE near 48,000 Hz with a 200 ms
// buffer. Logs on "os".
#pragma once

#include "lib/base/base_types.h"

// What os_mic_start asks for; a null desc means all three on. Each flag only chooses whether the
// DSP path is tried first.
struct OsMicDesc {
  u32 echo_cancellation;
  u32 noise_suppression;
  u32 gain_control;
};

static constexpr u32 OS_MIC_RING_SAMPLES = 128000;

// Starts capture (true at once when it already runs). False, with a WARN naming the ALSA error,
// when no capture device can be opened.
bool os_mic_start(const OsMicDesc* desc);
// Ends the capture thread, closes the device and frees the ring; nothing when not started.
void os_mic_stop(void);
bool os_mic_is_active(void);
// The ring's rate (the device's), 0 when not active.
u32 os_mic_sample_rate(void);
// Moves up to count of the oldest captured samples to out; returns how many (0 when not active).
i32 os_mic_read(float* out, i32 count);
