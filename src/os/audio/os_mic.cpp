// Microphone capture over ALSA: a capture thread waits on the PCM (200 ms at most), reads what is
// available and appends it to the ring under the lock; an overrun (EPIPE) is recovered with
// snd_pcm_prepare and other failures are retried on the next pass.
#include "os/audio/os_mic.h"

#include "lib/base/base_memory.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr u32 kDefaultRate = 48000;
constexpr u32 kReadChunk = 1024;

struct MicState {
  u32 initialised;
  u32 active;
  u32 dsp;
  u32 stop;
  Mutex lock;
  float* ring;
  u32 capacity;
  u32 start;
  u32 count;
  u32 sample_rate;
  OsThread* thread;
  snd_pcm_t* pcm;
  float chunk[kReadChunk];
};

MicState g_mic;
// Voice capture retries a microphone that will not open on every frame: the failure is reported
// once, and again only after a capture has started since (outside MicState, which is cleared).
u32 g_mic_failure_reported;

void report_failure(const char* name, const char* step, i32 err) {
  if (g_mic_failure_reported) return;
  g_mic_failure_reported = 1;
  if (step) LOG_WARN("os", "mic: capture could not start (%: %: %)", name, step, snd_strerror(err));
  else if (name) LOG_WARN("os", "mic: capture could not start (%: %)", name, snd_strerror(err));
  else LOG_WARN("os", "mic: capture could not start (no thread for it)");
}

// Appends samples to the ring, replacing the oldest when it is full. Called with the lock held.
void ring_append(const float* samples, u32 n) {
  MicState& m = g_mic;
  if (n >= m.capacity) {
    samples += n - m.capacity;
    n = m.capacity;
  }
  for (u32 i = 0; i < n; ++i) {
    u32 end = (m.start + m.count) % m.capacity;
    m.ring[end] = samples[i];
    if (m.count < m.capacity) {
      m.count++;
    } else {
      m.start = (m.start + 1) % m.capacity;
    }
  }
}

// The system has no voice-capture DSP here: this path never opens, and capture goes plain.
bool dsp_open(const OsMicDesc*) { return false; }

// Opens the capture PCM for mono float samples; the rate is the device's nearest to 48,000.
bool plain_open(void) {
  const char* env = getenv("QX_AUDIO_CAPTURE_DEVICE");
  const char* name = env && env[0] ? env : "default";
  snd_pcm_t* pcm = nullptr;
  i32 err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, 0);
  if (err < 0) {
    report_failure(name, nullptr, err);
    return false;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  u32 rate = kDefaultRate;
  snd_pcm_uframes_t buffer = kDefaultRate / 5;  // 200 ms
  const char* step = "hw_params_any";
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) goto fail;
  step = "access";
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) goto fail;
  step = "format";
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0) goto fail;
  step = "channels";
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0) goto fail;
  step = "rate";
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) goto fail;
  buffer = rate / 5;
  step = "buffer size";
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) goto fail;
  step = "hw_params";
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) goto fail;
  step = "start";
  if ((err = snd_pcm_start(pcm)) < 0 && err != -EBADFD) goto fail;
  g_mic.pcm = pcm;
  g_mic.sample_rate = rate ? rate : kDefaultRate;
  return true;
fail:
  report_failure(name, step, err);
  snd_pcm_close(pcm);
  return false;
}

void plain_thread(void*) {
  MicState& m = g_mic;
  while (!__atomic_load_n(&m.stop, __ATOMIC_ACQUIRE)) {
    i32 ready = snd_pcm_wait(m.pcm, 200);
    if (ready == 0) continue;  // timed out: look at the stop flag again
    snd_pcm_sframes_t got = snd_pcm_readi(m.pcm, m.chunk, kReadChunk);
    if (got == -EPIPE) {
      snd_pcm_prepare(m.pcm);
      snd_pcm_start(m.pcm);
      continue;
    }
    if (got == -EAGAIN) continue;
    if (got <= 0) {
      // End of a file-fed stream or a failing device: try again a little later.
      os_sleep_precise(5000);
      continue;
    }
    mutex_lock(m.lock);
    ring_append(m.chunk, (u32)got);
    mutex_unlock(m.lock);
  }
}

void release_state(void) {
  MicState& m = g_mic;
  if (m.pcm) snd_pcm_close(m.pcm);
  if (m.ring) os_mem_free(m.ring, (u64)m.capacity * sizeof(float));
  if (m.lock) mutex_destroy(m.lock);
  memset(&m, 0, sizeof(m));
}

}  // namespace

bool os_mic_start(const OsMicDesc* desc) {
  MicState& m = g_mic;
  if (m.active) return true;
  memset(&m, 0, sizeof(m));
  m.lock = mutex_create();
  m.initialised = 1;
  m.capacity = OS_MIC_RING_SAMPLES;
  m.ring = (float*)os_mem_alloc((u64)m.capacity * sizeof(float));
  if (!m.ring) {
    release_state();
    return false;
  }
  OsMicDesc all = {1, 1, 1};
  if (!desc) desc = &all;
  bool opened = false;
  if (desc->echo_cancellation || desc->noise_suppression || desc->gain_control) {
    m.dsp = 1;
    opened = dsp_open(desc);
    if (!opened) m.dsp = 0;
  }
  if (!opened) opened = plain_open();
  if (opened) {
    m.thread = os_thread_start(plain_thread, nullptr);
    if (!m.thread) report_failure(nullptr, nullptr, 0);
  }
  if (!opened || !m.thread) {
    release_state();
    return false;
  }
  os_thread_set_name(m.thread, "mic capture");
  m.active = 1;
  g_mic_failure_reported = 0;
  LOG_INFO("os", "mic: capture started (% %hz)", m.dsp ? "DSP" : "raw", m.sample_rate);
  return true;
}

void os_mic_stop(void) {
  MicState& m = g_mic;
  if (!m.initialised) return;
  __atomic_store_n(&m.stop, 1u, __ATOMIC_RELEASE);
  if (m.thread) os_thread_join(m.thread, 0);
  release_state();
}

bool os_mic_is_active(void) { return g_mic.active != 0; }

u32 os_mic_sample_rate(void) { return g_mic.active ? g_mic.sample_rate : 0; }

i32 os_mic_read(float* out, i32 count) {
  MicState& m = g_mic;
  if (!m.active || !out || count <= 0) return 0;
  mutex_lock(m.lock);
  u32 n = m.count < (u32)count ? m.count : (u32)count;
  for (u32 i = 0; i < n; ++i) out[i] = m.ring[(m.start + i) % m.capacity];
  m.start = (m.start + n) % m.capacity;
  m.count -= n;
  mutex_unlock(m.lock);
  return (i32)n;
}
