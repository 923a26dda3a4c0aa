/*
 * Cleans microphone sound with a spectral noise suppressor, a speech gate and automatic gain.
 * Samples are collected into half-overlapping frames of 512; each frame is transformed, scaled bin
 * by bin, transformed back and added to the tail of the one before. voice_dsp_init must succeed
 * first, as the ready flag it sets guards processing and reset. Noise levels, gains and the speech
 * decision carry over from block to block, so one VoiceDsp serves one continuous stream. Output
 * passes through a queue and lags the input by two hops.
 */
#include "tabletop/voice/voice_dsp.h"

#include <math.h>
#include <string.h>

#include "lib/records/records_agc.h"


// Sets up a fresh gain state in a local and copies it field by field, so the gain learned from
// earlier speech is forgotten.
static void voice_agc_reset(VoiceDsp* dsp) {
  AgcState s;
  voice_agc_init(&s, 48000.0f, 0.14f, 4.5f);
  dsp->agc.sample_rate = s.sample_rate;
  dsp->agc.target_level = s.target_level;
  dsp->agc.max_gain = s.max_gain;
  dsp->agc.gain = s.gain;
  dsp->agc.level = s.level;
}

// On a failed allocation it returns with ready still 0 from the memset, so later calls to process
// or reset do nothing.
bool voice_dsp_init(VoiceDsp* dsp, const Allocator* allocator) {
  memset(dsp, 0, sizeof(*dsp));
  f32** tables[] = {&dsp->window, &dsp->frame_re, &dsp->frame_im, &dsp->in_buf, &dsp->overlap};
  for (f32** t : tables) {
    *t = (f32*)allocator->alloc(allocator->ctx, VOICE_FFT_SIZE * sizeof(f32), 64, 1);
    if (!*t) return false;
  }
  f32** halves[] = {&dsp->twiddle_cos, &dsp->twiddle_sin};
  for (f32** t : halves) {
    *t = (f32*)allocator->alloc(allocator->ctx, (VOICE_FFT_SIZE / 2) * sizeof(f32), 64, 1);
    if (!*t) return false;
  }
  f32** bins[] = {&dsp->noise, &dsp->prev_snr, &dsp->prev_gain, &dsp->raw_gain, &dsp->smooth_gain};
  for (f32** t : bins) {
    *t = (f32*)allocator->alloc(allocator->ctx, VOICE_BINS * sizeof(f32), 64, 1);
    if (!*t) return false;
  }
  dsp->out_queue = (f32*)allocator->alloc(allocator->ctx, VOICE_OUT_QUEUE * sizeof(f32), 64, 1);
  dsp->bitrev = (u16*)allocator->alloc(allocator->ctx, VOICE_FFT_SIZE * sizeof(u16), 64, 1);
  if (!dsp->out_queue || !dsp->bitrev) return false;

  for (u32 j = 0; j < VOICE_FFT_SIZE; ++j) {
    // The window is the root of a Hann window because it is applied twice, before and after the
    // transform. The two squares of overlapping frames add up to 1: at j = 128 and j = 384 the
    // window is 0.7071, and 0.5 + 0.5 = 1.
    f64 h = (1.0 - cos(2.0 * 3.14159265358979323846 * j / VOICE_FFT_SIZE)) * 0.5;
    dsp->window[j] = (f32)sqrt(h > 0 ? h : 0);
    u32 r = 0;
    // Reverses the 9 bits of the index for the transform's input order: 1 becomes 256 and 3
    // becomes 384.
    for (u32 b = 0; b < 9; ++b) r |= ((j >> b) & 1u) << (8 - b);
    dsp->bitrev[j] = (u16)r;
  }
  for (u32 j = 0; j < VOICE_FFT_SIZE / 2; ++j) {
    f64 a = -2.0 * 3.14159265358979323846 * j / VOICE_FFT_SIZE;
    dsp->twiddle_cos[j] = (f32)cos(a);
    dsp->twiddle_sin[j] = (f32)sin(a);
  }
  dsp->hp_b0 = VOICE_HP_B0;
  dsp->hp_b1 = VOICE_HP_B1;
  dsp->hp_b2 = VOICE_HP_B2;
  dsp->hp_a1 = VOICE_HP_A1;
  dsp->hp_a2 = VOICE_HP_A2;
  // Must be set before the reset, which returns at once while it is 0.
  dsp->ready = 1;
  voice_dsp_reset(dsp);
  return true;
}

void voice_dsp_reset(VoiceDsp* dsp) {
  if (!dsp->ready) return;
  dsp->hp_x1 = dsp->hp_x2 = dsp->hp_y1 = dsp->hp_y2 = 0;
  memset(dsp->in_buf, 0, VOICE_FFT_SIZE * sizeof(f32));
  memset(dsp->overlap, 0, VOICE_FFT_SIZE * sizeof(f32));
  memset(dsp->out_queue, 0, VOICE_HOP * sizeof(f32));
  dsp->in_fill = 0;
  // One hop of silence is queued in advance, so calls smaller than a hop have output to take
  // before the first block is done.
  dsp->out_count = VOICE_HOP;
  for (u32 k = 0; k < VOICE_BINS; ++k) {
    dsp->noise[k] = 1e-6f;
    dsp->prev_snr[k] = 1.0f;
    dsp->prev_gain[k] = 1.0f;
    dsp->raw_gain[k] = 1.0f;
    dsp->smooth_gain[k] = 1.0f;
  }
  dsp->blocks = 0;
  dsp->gate = 0;
  dsp->snr_db = 0;
  dsp->speech_rms = 0;
  dsp->noise_rms = 0;
  dsp->speech = 0;
  voice_agc_reset(dsp);
}

void voice_fft_512(const VoiceDsp* dsp, f32* re, f32* im, bool inverse) {
  const u32 n = VOICE_FFT_SIZE;
  for (u32 i = 0; i < n; ++i) {
    u32 j = dsp->bitrev[i];
    // Swapping only when j is larger handles each pair once; a second swap would undo the first.
    if (j > i) {
      f32 t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  const f32 sign = inverse ? -1.0f : 1.0f;
  for (u32 size = 2; size <= n; size <<= 1) {
    u32 half = size >> 1;
    // All stages share one twiddle table, read with a stride: at size 8 the step is 64, at size
    // 512 it is 1.
    u32 step = n / size;
    for (u32 start = 0; start < n; start += size) {
      for (u32 j = 0; j < half; ++j) {
        f32 wr = dsp->twiddle_cos[j * step];
        f32 wi = sign * dsp->twiddle_sin[j * step];
        u32 a = start + j, b = a + half;
        f32 tr = wr * re[b] - wi * im[b];
        f32 ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  if (inverse) {
    const f32 s = 1.0f / (f32)n;
    for (u32 i = 0; i < n; ++i) {
      re[i] *= s;
      im[i] *= s;
    }
  }
}

// Values up to 0.85 pass unchanged; beyond that the curve flattens towards 0.99 without reaching
// it. For 1.0, d is 0.15 and the result is 0.85 + 0.14 / 2 = 0.92.
f32 voice_soft_limit(f32 x) {
  f32 m = fabsf(x);
  if (m <= 0.85f) return x;
  f32 d = m - 0.85f;
  f32 y = 0.85f + 0.93333334f * d / (6.6666665f * d + 1.0f);
  return x < 0 ? -y : y;
}

static f32 voice_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

void voice_dsp_block(VoiceDsp* dsp, bool suppress) {
  f32* re = dsp->frame_re;
  f32* im = dsp->frame_im;
  for (u32 j = 0; j < VOICE_FFT_SIZE; ++j) {
    re[j] = dsp->in_buf[j] * dsp->window[j];
    im[j] = 0;
  }
  voice_fft_512(dsp, re, im, false);
  dsp->blocks += 1;

  f32 band_power = 0, band_noise = 0;
  for (u32 k = 0; k < VOICE_BINS; ++k) {
    f32 p = re[k] * re[k] + im[k] * im[k];
    f32 n = dsp->noise[k];
    f32 next;
    // The first 20 blocks take a running mean, so the first one replaces the starting value
    // entirely. After that the estimate moves slowly, and more slowly or not at all when a bin
    // stands well above it, so that a voice is not learned as noise. The speech flag read here is
    // the previous block's.
    if (dsp->blocks <= 20) {
      next = n + (p - n) / (f32)dsp->blocks;
    } else if (p < n) {
      next = 0.96f * n + 0.04f * p;
    } else {
      f32 r = p / (n > 1e-10f ? n : 1e-10f);
      if (!dsp->speech && !(r >= 4.5f)) next = 0.96f * n + 0.04f * p;
      else if (r < 2.2f) next = 0.975f * n + 0.025f * p;
      else if (r >= 4.0f) next = n;
      else next = 0.996f * n + 0.004f * p;
    }
    dsp->noise[k] = next > 1e-10f ? next : 1e-10f;
    f32 gamma = p / dsp->noise[k];
    if (gamma > 200.0f) gamma = 200.0f;
    // Mixes the previous block's result (96%) with the current excess over noise (4%), which keeps
    // gains from flickering. With previous gain and ratio both 1 and gamma 11, xi is 0.96 + 0.4 =
    // 1.36 and g is 1.36 / 2.71, about 0.5.
    f32 xi = dsp->prev_gain[k] * dsp->prev_gain[k] * 0.96f * dsp->prev_snr[k] +
             (1.0f - 0.96f) * (gamma - 1.0f > 0 ? gamma - 1.0f : 0.0f);
    f32 g = xi / (xi + 1.35f);
    if (k < 2) g *= 0.2f;
    g = voice_clampf(g, 0.025f, 1.0f);
    dsp->raw_gain[k] = suppress ? g : 1.0f;
    dsp->prev_snr[k] = gamma;
    dsp->prev_gain[k] = g;
    // At 48000 samples per second a bin is 93.75 Hz wide, so bins 2 to 46 cover about 190 to 4300
    // Hz, the range used to judge speech.
    if (k >= 2 && k <= 46) {
      band_power += p;
      band_noise += dsp->noise[k];
    }
  }
  // Needs its own loop, since each gain is blended with the raw gains of both neighbours. The
  // first and last bins stand in for the neighbour they lack.
  for (u32 k = 0; k < VOICE_BINS; ++k) {
    if (!suppress) {
      dsp->smooth_gain[k] = 1.0f;
      continue;
    }
    const f32* g = dsp->raw_gain;
    f32 lo = k == 0 ? g[0] : g[k - 1];
    f32 hi = k == VOICE_BINS - 1 ? g[k] : g[k + 1];
    dsp->smooth_gain[k] = voice_clampf(0.6f * g[k] + 0.2f * (lo + hi), 0.025f, 1.0f);
  }

  f32 ratio = band_power / (band_noise > 1e-9f ? band_noise : 1e-9f);
  // Smoothed over blocks: a steady 10 dB starting from 0 gives 3.5, then 5.8, so the 5 dB mark is
  // passed on the second block.
  dsp->snr_db = 0.35f * 10.0f * log10f(ratio > 1e-4f ? ratio : 1e-4f) + 0.65f * dsp->snr_db;
  // 131072 is 512 * 512 / 2: the transform is unscaled and these bins are only one half of a
  // mirrored spectrum.
  dsp->speech_rms = sqrtf(band_power / 131072.0f);
  dsp->noise_rms = sqrtf(band_noise / 131072.0f);
  dsp->speech = ((dsp->snr_db > 5.0f && dsp->speech_rms > 0.0045f) || dsp->speech_rms > 0.032f) ? 1u : 0u;

  f32 target = (!suppress || dsp->speech) ? 1.0f : 0.0f;
  // Opens fast and closes slowly: 0.55 then 0.80 going up, 0.94 then 0.88 going down. This keeps
  // word beginnings and lets endings fade.
  f32 rate = target > dsp->gate ? 0.55f : 0.06f;
  dsp->gate += (target - dsp->gate) * rate;
  if (dsp->gate < 0.002f) dsp->gate = 0;

  const f32 gate = dsp->gate;
  re[0] *= gate * dsp->smooth_gain[0];
  im[0] = 0;
  re[256] *= gate * dsp->smooth_gain[256];
  im[256] = 0;
  // Mirrored bins get the same factor; otherwise the inverse transform would no longer give a real
  // signal.
  for (u32 k = 1; k < 256; ++k) {
    f32 s = gate * dsp->smooth_gain[k];
    re[k] *= s;
    im[k] *= s;
    re[VOICE_FFT_SIZE - k] *= s;
    im[VOICE_FFT_SIZE - k] *= s;
  }
  voice_fft_512(dsp, re, im, true);
  for (u32 j = 0; j < VOICE_FFT_SIZE; ++j) dsp->overlap[j] += re[j] * dsp->window[j];

  // With the queue full this hop is dropped, but the overlap below still moves on so that the next
  // frame lines up.
  if (dsp->out_count + VOICE_HOP <= VOICE_OUT_QUEUE) {
    for (u32 j = 0; j < VOICE_HOP; ++j) dsp->out_queue[dsp->out_count + j] = voice_soft_limit(dsp->overlap[j]);
    dsp->out_count += VOICE_HOP;
  }
  memmove(dsp->overlap, dsp->overlap + VOICE_HOP, VOICE_HOP * sizeof(f32));
  memset(dsp->overlap + VOICE_HOP, 0, VOICE_HOP * sizeof(f32));
}

// Works in place and keeps its last two inputs and outputs in dsp, so filtering one sample per
// call gives the same result as a whole buffer.
void voice_dsp_highpass(VoiceDsp* dsp, f32* samples, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    f32 x = samples[i];
    f32 y = dsp->hp_b0 * x + dsp->hp_b1 * dsp->hp_x1 + dsp->hp_b2 * dsp->hp_x2 - dsp->hp_a1 * dsp->hp_y1 -
            dsp->hp_a2 * dsp->hp_y2;
    dsp->hp_x2 = dsp->hp_x1;
    dsp->hp_x1 = x;
    dsp->hp_y2 = dsp->hp_y1;
    dsp->hp_y1 = y;
    samples[i] = y;
  }
}

void voice_dsp_process(VoiceDsp* dsp, f32* samples, u32 count, bool suppress, bool apply_gain) {
  if (!dsp->ready) return;
  for (u32 i = 0; i < count; ++i) {
    f32 y = samples[i];
    if (suppress) voice_dsp_highpass(dsp, &y, 1);
    // New samples fill the second half of the frame; the first half holds the previous hop, moved
    // there after each block.
    dsp->in_buf[VOICE_HOP + dsp->in_fill] = y;
    dsp->in_fill += 1;
    if (dsp->in_fill == VOICE_HOP) {
      voice_dsp_block(dsp, suppress);
      memmove(dsp->in_buf, dsp->in_buf + VOICE_HOP, VOICE_HOP * sizeof(f32));
      dsp->in_fill = 0;
    }
  }
  if (dsp->out_count >= count) {
    memcpy(samples, dsp->out_queue, count * sizeof(f32));
    memmove(dsp->out_queue, dsp->out_queue + count, (dsp->out_count - count) * sizeof(f32));
    dsp->out_count -= count;
  } else {
    // When too little is queued, silence goes in front: with 100 queued and 160 asked for, 60
    // zeros come before the 100 samples.
    u32 lead = count - dsp->out_count;
    memset(samples, 0, lead * sizeof(f32));
    memcpy(samples + lead, dsp->out_queue, dsp->out_count * sizeof(f32));
    dsp->out_count = 0;
  }
  // Gain is applied only while the latest block was judged speech, so background noise in pauses
  // is not raised.
  if (apply_gain && dsp->speech) {
    audio_agc_process(&dsp->agc, samples, (i32)count);
    for (u32 i = 0; i < count; ++i) samples[i] = voice_clampf(samples[i], -0.98f, 0.98f);
  }
}
