// The microphone reader, its resampler and the voice gain control.
#include "engine/audio/microphone.h"

#include "os/audio/os_mic.h"

#include <math.h>
#include <string.h>

namespace {

constexpr f64 kPiD = 3.14159265358979323846;

// One output sample at position b: the windowed-sinc taps k = floor(b) - half_taps + 1 ..
// floor(b) + half_taps, each weighted by sinc(2 pi cutoff x) x Blackman(x) with x = k - b, normalised
// by the weights' sum. The sines and cosines of consecutive taps come from rotations by fixed angles
// (rot holds cos and sin of 2 pi cutoff and of pi / half_taps), so a sample costs four sines and
// cosines instead of three per tap.
f32 resampler_sample(const AudioResampler* r, f64 b, const f64 rot[4]) {
  const i32 c = (i32)floor(b), first = c - r->half_taps + 1;
  const f64 alpha = 2.0 * kPiD * r->cutoff, beta = kPiD / r->half_taps, two_cutoff = 2.0 * r->cutoff;
  f64 x = (f64)first - b;
  f64 sa = sin(alpha * x), ca = cos(alpha * x), sb = sin(beta * x), cb = cos(beta * x);
  f64 sum = 0, weights = 0;
  for (i32 k = first; k <= c + r->half_taps; ++k, x += 1.0) {
    if (k >= 0) {
      f64 arg = alpha * x;
      f64 sinc = fabs(arg) < 0.000001 ? two_cutoff : two_cutoff * sa / arg;
      f64 w = sinc * (0.42 + 0.5 * cb + 0.08 * (2.0 * cb * cb - 1.0));
      sum += w * r->history[k];
      weights += w;
    }
    f64 s2 = sa * rot[0] + ca * rot[1];
    ca = ca * rot[0] - sa * rot[1];
    sa = s2;
    s2 = sb * rot[2] + cb * rot[3];
    cb = cb * rot[2] - sb * rot[3];
    sb = s2;
  }
  return fabs(weights) < 0.000001 ? 0.0f : (f32)(sum / weights);
}

void resampler_reset(AudioResampler* r) {
  if (r->history) memset(r->history, 0, (u64)r->capacity * sizeof(float));
  r->count = 0;
  r->position = r->half_taps;
}

// Drops the n oldest history samples, moving position back by as many.
void resampler_drop_front(AudioResampler* r, i32 n) {
  if (n <= 0) return;
  if (n > r->count) n = r->count;
  memmove(r->history, r->history + n, (u64)(r->count - n) * sizeof(float));
  r->count -= n;
  r->position -= n;
}

}  // namespace

i32 audio_resampler_process(AudioResampler* r, const float* input, i32 input_count, float* output, i32 output_count) {
  if (input_count < 0) input_count = 0;
  if (output_count <= 0) return 0;
  if (r->passthrough) {
    i32 n = input_count < output_count ? input_count : output_count;
    if (n > 0) memcpy(output, input, (u64)n * sizeof(float));
    return n;
  }
  if (input_count > r->capacity) {  // only the newest samples can be held
    input += input_count - r->capacity;
    input_count = r->capacity;
  }
  i32 over = r->count + input_count - r->capacity;
  if (over > 0) {
    f64 keep = r->position;
    resampler_drop_front(r, over);
    r->position = keep - over < r->half_taps ? r->half_taps : keep - over;
  }
  if (input_count > 0) memcpy(r->history + r->count, input, (u64)input_count * sizeof(float));
  r->count += input_count;
  i32 written = 0;
  const f64 alpha = 2.0 * kPiD * r->cutoff, beta = kPiD / r->half_taps;
  const f64 rot[4] = {cos(alpha), sin(alpha), cos(beta), sin(beta)};
  while (written < output_count) {
    f64 b = r->position;
    if ((i32)floor(b) + r->half_taps >= r->count) break;  // not enough samples ahead
    output[written++] = resampler_sample(r, b, rot);
    r->position += r->step;
  }
  i32 used = (i32)floor(r->position) - r->half_taps;
  if (used > 0) resampler_drop_front(r, used);
  return written;
}

void audio_agc_process(AudioAgc* agc, float* samples, i32 count) {
  if (!agc || !samples || count <= 0 || !(agc->sample_rate > 0)) return;
  f64 energy = 0;
  for (i32 i = 0; i < count; ++i) energy += (f64)samples[i] * samples[i];
  f32 rms = (f32)sqrt(energy / count);
  f32 t = (f32)count / agc->sample_rate;
  if (rms > 0.003f) {
    f32 a = expf(-5 * t);
    agc->level = a * agc->level + (1 - a) * rms;
  }
  f32 gain = agc->target_level / (agc->level > 0.00001f ? agc->level : 0.00001f);
  f32 rise = agc->gain * expf(1.38156f * t);
  f32 fall = agc->gain * expf(-4.6052f * t);
  if (gain > rise) gain = rise;
  if (gain < fall) gain = fall;
  if (gain > agc->max_gain) gain = agc->max_gain;
  if (gain < 0.05f) gain = 0.05f;
  agc->gain = gain;
  f32 peak = 0;
  for (i32 i = 0; i < count; ++i) {
    samples[i] *= gain;
    f32 m = fabsf(samples[i]);
    if (m > peak) peak = m;
  }
  if (peak > 0.97f) {
    f32 s = 0.97f / peak;
    for (i32 i = 0; i < count; ++i) samples[i] *= s;
    agc->gain *= s;
  }
}

bool microphone_open(Microphone* mic, const MicrophoneDesc* desc) {
  if (!mic) return false;
  if (!mic->arena_made) {
    mic->arena = ARENA_CREATE(256 << 10, 64 << 10);
    arena_allocator(&mic->embedded, mic->arena);
    mic->arena_made = 1;
  }
  // Cleared apart from the memory it keeps: the resampler's history, the scratch buffer, the
  // rates the resampler was built for and the arena.
  Microphone keep = *mic;
  memset(mic, 0, sizeof(*mic));
  mic->resampler = keep.resampler;
  mic->resampler_valid = keep.resampler_valid;
  mic->scratch = keep.scratch;
  mic->resampler_in_rate = keep.resampler_in_rate;
  mic->resampler_out_rate = keep.resampler_out_rate;
  mic->arena_made = keep.arena_made;
  mic->arena = keep.arena;
  mic->embedded = keep.embedded;
  mic->allocator = &mic->embedded;
  MicrophoneDesc none = {};
  if (!desc) desc = &none;
  mic->wanted_rate = desc->sample_rate;
  OsMicDesc os = {desc->disable_echo_cancellation ? 0u : 1u, desc->disable_noise_suppression ? 0u : 1u,
                  desc->disable_gain_control ? 0u : 1u};
  if (!os_mic_start(&os)) return false;
  mic->open = 1;
  return true;
}

bool microphone_ensure_started(Microphone* mic) {
  if (!mic) return false;
  if (mic->started) return true;
  if (!mic->open) return false;
  u32 device = os_mic_sample_rate();
  if (!device) return false;
  mic->device_rate = device;
  if (mic->wanted_rate <= 0) {
    mic->rate = device;
    mic->direct = 1;
  } else {
    mic->rate = (u32)mic->wanted_rate;
    mic->direct = mic->rate == device;
  }
  if (!mic->direct) {
    mic->ratio = (f32)device / (f32)mic->wanted_rate;
    AudioResampler* r = &mic->resampler;
    if (mic->resampler_valid && mic->resampler_in_rate == device && mic->resampler_out_rate == mic->rate) {
      resampler_reset(r);
    } else {
      float* history = r->history;
      memset(r, 0, sizeof(*r));
      r->in_rate = (f32)device;
      r->out_rate = (f32)mic->rate;
      r->step = (f64)r->in_rate / r->out_rate;
      f32 ratio = r->out_rate / r->in_rate;
      r->cutoff = 0.5f * (ratio < 1 ? ratio : 1);
      r->half_taps = AUDIO_RESAMPLER_HALF_TAPS;
      r->capacity = AUDIO_RESAMPLER_CAPACITY;
      r->history = history ? history
                           : (float*)mic->allocator->alloc(mic->allocator->ctx, (u64)r->capacity * sizeof(float), 16, 1);
      resampler_reset(r);
      r->passthrough = r->in_rate == r->out_rate;
      mic->resampler_valid = 1;
      mic->resampler_in_rate = device;
      mic->resampler_out_rate = mic->rate;
    }
    if (!mic->scratch) {
      mic->scratch = (float*)mic->allocator->alloc(mic->allocator->ctx, MICROPHONE_SCRATCH * sizeof(float), 16, 1);
    }
  }
  mic->started = 1;
  return true;
}

i32 microphone_read(Microphone* mic, float* out, i32 frames) {
  if (!mic || !out || frames <= 0 || !microphone_ensure_started(mic)) return 0;
  if (mic->direct) return os_mic_read(out, frames);
  i32 done = 0;
  for (;;) {
    i32 want = (i32)((f32)(frames - done) * mic->ratio) + 2 * mic->resampler.half_taps + 1;
    if (want > MICROPHONE_SCRATCH) want = MICROPHONE_SCRATCH;
    // Never more than the history has room for: a slice that overflowed it would push out
    // samples not yet converted (a jump in the caller's sound).
    i32 room = mic->resampler.capacity - mic->resampler.count;
    if (want > room) want = room;
    i32 got = os_mic_read(mic->scratch, want);
    if (got <= 0) return done;
    done += audio_resampler_process(&mic->resampler, mic->scratch, got, out + done, frames - done);
    if (got < want || done >= frames) return done;
  }
}

u32 microphone_sample_rate(Microphone* mic) { return microphone_ensure_started(mic) ? mic->rate : 0; }

bool microphone_is_active(const Microphone* mic) { return mic && mic->open && os_mic_is_active(); }

bool microphone_supported(void) { return true; }

void microphone_poll(void) {}

// The record keeps its arena and resampler, so reopening at the same rates only resets it.
void microphone_close(Microphone* mic) {
  if (!mic) return;
  if (mic->open) os_mic_stop();
  mic->open = 0;
  mic->started = 0;
}
