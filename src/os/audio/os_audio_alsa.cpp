// The ALSA device: a PCM ("default", or the name given) opened for interleaved 32-bit float
// playback with a buffer of buffer_frames frames in periods of a quarter of it. The render
// thread's "wants data" event is snd_pcm_wait, its padding is buffer - snd_pcm_avail_update, and
// its writable area is a staging chunk written with snd_pcm_writei. An underrun (EPIPE) is
// recovered with snd_pcm_prepare. PCMs have no mute: a muted device is written zeros.
//
// A device may grant a larger buffer than asked (a dmix or a sound server's PCM often does). Only
// buffer_frames frames are kept queued in it all the same: the wake-up threshold is raised by the
// surplus, so the device wakes the thread when at most buffer_frames − period frames are left in
// it, and the padding is the true queued count. Filling the whole granted buffer would put its
// surplus in front of every sound (hundreds of milliseconds on some machines).
#include "os/audio/os_audio_backend.h"

#include "os/core/os_log.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

struct AlsaDevice {
  snd_pcm_t* pcm;
  u32 channels;
  snd_pcm_uframes_t buffer_size;  // granted by the device
  float* area;
  u32 area_frames;                // the most kept queued: min(asked, granted)
  u32 muted;
  u32 failed;                     // a wait failed for a reason other than an underrun (logged once)
};

void* alsa_open(const OsAudioOpenArgs* a, u32* dst) {
  const char* name = a->target && a->target[0] ? a->target : "default";
  snd_pcm_t* pcm = nullptr;
  i32 err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    LOG_ERROR("os", "alsa: failed to open device '%': %", name, snd_strerror(err));
    return nullptr;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  u32 rate = a->sample_rate;
  snd_pcm_uframes_t buffer = a->buffer_frames;
  snd_pcm_uframes_t period = a->buffer_frames / 4 ? a->buffer_frames / 4 : 1;
  const char* step = "hw_params_any";
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) goto fail;
  step = "access";
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) goto fail;
  step = "format";
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0) goto fail;
  step = "channels";
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, a->num_channels)) < 0) goto fail;
  step = "rate";
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) goto fail;
  step = "buffer size";
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) goto fail;
  step = "period size";
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0) goto fail;
  step = "hw_params";
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) goto fail;
  if ((err = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0 ||
      (err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr)) < 0) {
    LOG_ERROR("os", "alsa: failed to get buffer size: %", snd_strerror(err));
    snd_pcm_close(pcm);
    return nullptr;
  }
  {
    u32 keep = (u32)(buffer < a->buffer_frames ? buffer : a->buffer_frames);
    if (period > keep) period = keep;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    step = "sw_params";
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) goto fail;
    // The device starts once the first chunk is in and wakes the thread when a period of the
    // kept frames has played.
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, keep)) < 0) goto fail;
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, (buffer - keep) + period)) < 0) goto fail;
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) goto fail;
    AlsaDevice* d = (AlsaDevice*)arena_alloc(a->arena, sizeof(AlsaDevice), 16, 1);
    d->pcm = pcm;
    d->channels = a->num_channels;
    d->buffer_size = buffer;
    d->area_frames = keep;
    d->area = (float*)arena_alloc(a->arena, (u64)d->area_frames * a->num_channels * 4, 16, 1);
    *dst = d->area_frames;
    LOG_INFO("os", "alsa: '%' buffer % frames in periods of %, % kept queued", name, (u64)buffer, (u64)period,
             keep);
    return d;
  }
fail:
  LOG_ERROR("os", "alsa: failed to initialize audio client (%): %", step, snd_strerror(err));
  snd_pcm_close(pcm);
  return nullptr;
}

i32 alsa_wait(void* device, u32 timeout_ms) {
  AlsaDevice* d = (AlsaDevice*)device;
  i32 r = snd_pcm_wait(d->pcm, (int)timeout_ms);
  if (r == -EPIPE || r == -ESTRPIPE) {
    if (r == -ESTRPIPE) {
      // Suspended (the machine slept): resume, or start over when the device cannot.
      for (u32 i = 0; i < 10 && snd_pcm_resume(d->pcm) == -EAGAIN; ++i) usleep(10000);
    }
    snd_pcm_prepare(d->pcm);
    return 1;
  }
  if (r < 0) {
    // A device that went away (unplugged) fails every wait at once: report it once and let the
    // thread sleep out its slice instead of spinning on the failure.
    if (!d->failed) LOG_ERROR("os", "alsa: waiting for the device failed: %", snd_strerror(r));
    d->failed = 1;
    usleep(timeout_ms * 1000u);
    return 0;
  }
  d->failed = 0;
  return r > 0 ? 1 : 0;
}

bool alsa_padding(void* device, u32* out) {
  AlsaDevice* d = (AlsaDevice*)device;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(d->pcm);
  if (avail == -EPIPE) {
    snd_pcm_prepare(d->pcm);
    avail = snd_pcm_avail_update(d->pcm);
  }
  if (avail < 0) return false;
  snd_pcm_uframes_t queued = (snd_pcm_uframes_t)avail >= d->buffer_size ? 0 : d->buffer_size - (snd_pcm_uframes_t)avail;
  *out = (u32)queued;
  return true;
}

float* alsa_get_buffer(void* device, u32 frames) {
  AlsaDevice* d = (AlsaDevice*)device;
  return frames <= d->area_frames ? d->area : nullptr;
}

void alsa_release(void* device, u32 frames) {
  AlsaDevice* d = (AlsaDevice*)device;
  if (__atomic_load_n(&d->muted, __ATOMIC_ACQUIRE)) memset(d->area, 0, (u64)frames * d->channels * 4);
  const float* p = d->area;
  u32 left = frames;
  for (u32 tries = 0; left && tries < 4; ++tries) {
    snd_pcm_sframes_t n = snd_pcm_writei(d->pcm, p, left);
    if (n == -EPIPE || n == -ESTRPIPE) {
      snd_pcm_prepare(d->pcm);
      continue;
    }
    if (n == -EAGAIN) continue;
    if (n < 0) {
      LOG_ERROR("os", "alsa: write failed: %", snd_strerror((i32)n));
      return;
    }
    p += (u64)n * d->channels;
    left -= (u32)n;
  }
}

bool alsa_start(void* device) {
  AlsaDevice* d = (AlsaDevice*)device;
  snd_pcm_state_t s = snd_pcm_state(d->pcm);
  if (s == SND_PCM_STATE_SETUP) snd_pcm_prepare(d->pcm);
  if (snd_pcm_state(d->pcm) == SND_PCM_STATE_PREPARED && snd_pcm_avail_update(d->pcm) < (snd_pcm_sframes_t)d->buffer_size)
    return snd_pcm_start(d->pcm) >= 0;
  return true;
}

bool alsa_stop(void* device) {
  AlsaDevice* d = (AlsaDevice*)device;
  i32 err = snd_pcm_drop(d->pcm);
  snd_pcm_prepare(d->pcm);
  return err >= 0;
}

void alsa_mute(void* device, bool muted) {
  __atomic_store_n(&((AlsaDevice*)device)->muted, muted ? 1u : 0u, __ATOMIC_RELEASE);
}

void alsa_close(void* device) {
  AlsaDevice* d = (AlsaDevice*)device;
  if (d->pcm) snd_pcm_close(d->pcm);
  d->pcm = nullptr;
  // The configuration tree ALSA cached for the process goes with the last device.
  snd_config_update_free_global();
}

}  // namespace

const OsAudioBackend os_audio_backend_alsa = {"alsa",         alsa_open,  alsa_wait,  alsa_padding, alsa_get_buffer,
                                              alsa_release,   alsa_start, alsa_stop,  alsa_mute,    alsa_close};
