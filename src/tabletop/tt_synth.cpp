// Procedural table sounds: eight clips and three looping ambience stems synthesised at 44.1 kHz
// mono, and the finishing that turns them into 16-bit samples.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Computes the table's sounds from sine tones, decaying envelopes and filtered pseudo-random
// noise. A clip or stem is first written as raw doubles into a scratch buffer, where its level
// does not matter yet. tt_audio_finish_pcm then cleans and scales that buffer and allocates the
// 16-bit result from the caller's allocator. Clips get faded ends, while stems are crossfaded into
// a loop beforehand and skip the fades. The noise state is local to a call and seeded from the
// clip or stem number, so calls share nothing and repeat the same sound.
const f64 kPi = 3.14159265358979323846;
const f64 kRate = 44100.0;

// Lengths are in samples: 20286 samples last 0.46 s, and a fade-in of 176 takes about 4 ms. The
// rms is a target relative to full scale 1.
struct ClipSpec {
  u32 samples, fade_in, fade_out;
  f64 rms;
};
// Indexed by clip number, so the rows must stay in the order of the clip enum.
const ClipSpec kClips[TT_CLIP_COUNT] = {{20286, 176, 1320, 0.18}, {14112, 44, 880, 0.18}, {11466, 132, 880, 0.16},
                                        {17640, 88, 880, 0.17},   {8820, 48, 660, 0.17},   {1852, 24, 264, 0.17},
                                        {11466, 40, 720, 0.17},   {23814, 88, 660, 0.18}};

f64 sn(f64 f, f64 t) { return sin(2 * kPi * f * t); }

// Takes the upper 24 bits of a draw and maps them to -1 up to just below 1.
f64 noise(u32* state) { return (f64)(rng_next_u32(state) >> 8) * (1.0 / 8388608.0) - 1.0; }

void synth_clip(u32 clip, f64* x, u32 n) {
  u32 rng = clip * 0x9E3779B9u ^ 0x54544300u;
  switch (clip) {
    case TT_CLIP_TURN:
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate;
        // Subtracting a fast decay from a slow one gives an envelope that is 0 at t = 0, rises
        // within milliseconds and then dies away, so the note starts without a click. The second
        // note restarts its own time u at 0.105 s for the same reason.
        f64 a = (sn(523.25, t) + 0.28 * sn(1046.5, t) + 0.15 * sn(261.63, t) + 0.16 * sn(783.99, t)) *
                (exp(-7.5 * t) - exp(-147.5 * t));
        f64 b = 0;
        if (t >= 0.105) {
          f64 u = t - 0.105;
          b = (sn(783.99, u) + 0.14 * sn(1174.66, u) + 0.24 * sn(1567.98, u)) * (exp(-6.8 * u) - exp(-166.8 * u));
        }
        x[i] = 0.65 * a + 0.72 * b;
      }
      break;
    case TT_CLIP_PING: {
      f64 phi = 0;
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate;
        // The pitch glides from 902 to 880 Hz, so phase is summed sample by sample; sin(2 pi f t)
        // with a changing f would give the wrong pitch.
        phi += 2 * kPi * (880 + 22 * exp(-180 * t)) / kRate;
        f64 tone = sin(phi) + 0.2 * sin(2 * phi) + 0.08 * sin(3.01 * phi);
        x[i] = tone * (exp(-8.5 * t) - exp(-388.5 * t)) + 0.25 * exp(-140 * t) * sn(2640, t);
      }
      break;
    }
    case TT_CLIP_SWOOSH: {
      f64 prev = 0, h = 0, l = 0, phi = 0;
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate, u = t / 0.26;
        f64 nz = noise(&rng);
        // A one-pole high-pass on the noise, followed by a low-pass whose coefficient opens from
        // 0.12 to 0.38 and closes again with the half sine k. The tone below falls from 195 to 130
        // Hz within the first 0.12 s.
        h = 0.92 * (nz - prev + h);
        prev = nz;
        f64 k = sin(kPi * u);
        l += (0.12 + 0.26 * k) * (h - l);
        phi += 2 * kPi * (195 - 65 * fmin(fmax(2.2 * u, 0.0), 1.0)) / kRate;
        x[i] = (0.65 + 0.35 * sin(3.6 * kPi * u)) * k * l + 0.2 * exp(-26 * t) * sin(phi);
      }
      break;
    }
    case TT_CLIP_RATTLE: {
      // The hits are added into the buffer, which arrives uninitialised, so it must be zeroed
      // first.
      memset(x, 0, n * sizeof(f64));
      f64 m = 0, e = 0;
      for (u32 a = 0; a < 11; ++a) {
        u32 r = rng_next_u32(&rng);
        // Hits start 1323 samples (30 ms) apart, the first after 12.5 ms, with up to 5 ms of
        // random delay. The clamp keeps the start index inside the buffer.
        f64 onset = 551.25 + 1323.0 * a + (f64)(r >> 8) * 220.5 / 16777216.0;
        onset = fmin(fmax(onset, 0.0), (f64)(n - 1));
        u32 o = (u32)onset;
        f64 f = 950 + (f64)((173 * a) % 420);
        // Loudness swells across the eleven hits, from about 0.61 at a = 0 to 1.0 at a = 5 and
        // back down.
        f64 loud = 0.55 + 0.45 * sin(kPi * (2 * a + 1) / 22.0);
        for (u32 h = 0; h < 1058 && o + h < n; ++h) {
          f64 nz = noise(&rng);
          f64 d = nz - m + e;
          e = 0.8 * d;
          m = nz;
          f64 value = 0.576 * d + 0.35 * sin(2 * kPi * f * h / kRate);
          f64 tau = h / kRate;
          x[o + h] += value * loud * (exp(-115 * tau) - exp(-535 * tau));
        }
      }
      break;
    }
    case TT_CLIP_RANDOMIZE:
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate;
        x[i] = 0.55 * (0.3 * sn(990, t) + sn(660, t)) * (exp(-14 * t) - exp(-234 * t)) +
               (0.32 * sn(1050, t) + sn(420, t)) * exp(-28 * t);
      }
      break;
    case TT_CLIP_TICK: {
      f64 phi = 0;
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate;
        phi += 2 * kPi * (360 + 1120 * exp(-210 * t)) / kRate;
        x[i] = (exp(-85 * t) - exp(-685 * t)) * sin(phi) + 0.22 * exp(-320 * t) * sn(2850, t);
      }
      break;
    }
    case TT_CLIP_DIE_REST:
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate;
        f64 v = (0.35 * sn(1260, t) + sn(540, t)) * exp(-46 * t);
        if (t >= 0.062) {
          f64 u = t - 0.062;
          v += 0.85 * (0.28 * sn(1410, u) + sn(620, u)) * exp(-42 * u) +
               0.42 * (sn(1046.5, u) + 0.3 * sn(1567.98, u)) * (exp(-13 * u) - exp(-233 * u));
        }
        x[i] = v;
      }
      break;
    case TT_CLIP_TIMER:
      for (u32 i = 0; i < n; ++i) {
        f64 t = i / kRate, env = 0;
        const f64 lengths[3] = {0.125, 0.125, 0.17};
        for (u32 k = 0; k < 3; ++k) {
          // Three beeps start at 0, 0.175 and 0.35 s. Raised cosines open each over 8 ms and close
          // it over its last 16 ms; the factor 0.25 makes the product of both peak at 1.
          f64 start = 0.175 * k, len = lengths[k];
          if (t >= start && t <= start + len) {
            f64 xx = t - start;
            env = 0.25 * (1 - cos(kPi * fmin(fmax(125 * xx, 0.0), 1.0))) *
                  (1 - cos(kPi * fmin(fmax(62.5 * (len - xx), 0.0), 1.0)));
            break;
          }
        }
        x[i] = env * (0.35 * sn(1480, t) + sn(740, t) + 0.18 * sn(2220, t) + 0.25 * sn(748, t));
      }
      break;
  }
}

}  // namespace

u32 tt_audio_clip_samples(u32 clip) { return clip < TT_CLIP_COUNT ? kClips[clip].samples : 0; }

bool tt_audio_finish_pcm(f64* x, u32 d, u32 fade_in, u32 fade_out, f64 target_rms, bool shape, Allocator* allocator,
                         i16** out) {
  for (u32 i = 0; i < d; ++i)
    if (isnan(x[i]) || x[i] < -1000000.0 || x[i] > 1000000.0) x[i] = 0;
  if (shape && d) {
    f64 mean = 0;
    for (u32 i = 0; i < d; ++i) mean += x[i];
    mean /= d;
    for (u32 i = 0; i < d; ++i) x[i] -= mean;
    // Fades are cut to a third and a half of the buffer so they cannot overlap in short ones. The
    // mean is removed before them, so the first and last samples really end at 0.
    u32 F = fade_in < d / 3 ? fade_in : d / 3, G = fade_out < d / 2 ? fade_out : d / 2;
    for (u32 j = 0; j < F; ++j) x[j] *= (1 - cos(kPi * j / F)) / 2;
    for (u32 j = 0; j < G; ++j) x[d - 1 - j] *= (1 - cos(kPi * j / G)) / 2;
  }
  f64 peak = 0, sum = 0;
  for (u32 i = 0; i < d; ++i) {
    peak = fmax(peak, fabs(x[i]));
    sum += x[i] * x[i];
  }
  f64 rms = d ? sqrt(sum / d) : 0;
  if (peak < 0.000001 || rms < 0.000001) return false;
  f64 g = target_rms / rms;
  // The peak limit wins over the loudness target. With rms 0.1, peak 0.8 and target 0.18 the gain
  // would be 1.8 and the peak 1.44, so it drops to 1.15 and the rms ends at 0.115.
  if (g * peak > 0.92) g = 0.92 / peak;
  i16* s = (i16*)allocator_alloc(allocator, (u64)d * sizeof(i16));
  for (u32 i = 0; i < d; ++i) {
    f64 v = round(g * x[i] * 32767.0);
    s[i] = (i16)fmin(fmax(v, -32767.0), 32767.0);
  }
  *out = s;
  return true;
}

bool tt_audio_synth_clip(u32 clip, Allocator* allocator, i16** out, u32* count) {
  if (clip >= TT_CLIP_COUNT) return false;
  const ClipSpec& c = kClips[clip];
  f64* x = (f64*)malloc(c.samples * sizeof(f64));
  synth_clip(clip, x, c.samples);
  bool ok = tt_audio_finish_pcm(x, c.samples, c.fade_in, c.fade_out, c.rms, true, allocator, out);
  free(x);
  *count = ok ? c.samples : 0;
  return ok;
}

bool tt_audio_synth_stem(u32 stem, Allocator* allocator, i16** out, u32* count) {
  if (stem >= TT_STEM_COUNT) return false;
  // The 88200 samples of the loop plus 6615 extra (0.15 s) that feed the crossfade at its start.
  const u32 total = 94815;
  f64* g = (f64*)malloc(total * sizeof(f64));
  u32 rng = stem * 0x85EBCA6Bu ^ 0x414D4200u;
  f64 lo = 0, mid = 0, prev = 0, h = 0;
  for (u32 i = 0; i < total; ++i) {
    f64 t = i / kRate;
    if (stem == TT_STEM_ROOM) {
      f64 nz = noise(&rng);
      // Drawn for each sample whether it crackles or not; about 6 samples in 10000 pass the
      // threshold, some 26 a second.
      f64 c = (f64)(rng_next_u32(&rng) >> 8) / 16777216.0;
      f64 crackle = c > 0.9994 ? 0.35 * nz : 0.0;
      lo += 0.012 * (nz - lo);
      mid += 0.06 * (nz - mid);
      g[i] = 0.08 * sn(82.5, t) + 0.14 * sn(55, t) + 0.3 * (mid - lo) + 0.85 * lo + crackle;
    } else if (stem == TT_STEM_AIR) {
      f64 nz = noise(&rng);
      f64 swell = 0.85 + 0.15 * sn(0.5, t);
      h = 0.96 * (nz - prev + h);
      prev = nz;
      lo += 0.045 * (h - lo);
      g[i] = swell * lo + 0.04 * sn(110, t);
    } else {
      f64 nz = noise(&rng);
      f64 swell = 0.85 + 0.15 * sn(0.5, t);
      lo += 0.02 * (nz - lo);
      g[i] = swell * (0.24 * sn(196, t) + 0.32 * sn(130.5, t) + 0.14 * sn(261.5, t)) + 0.22 * lo;
    }
  }
  f64* loop = (f64*)malloc(TT_STEM_SAMPLES * sizeof(f64));
  for (u32 k = 0; k < TT_STEM_SAMPLES; ++k) {
    // The head fades in over the surplus tail. At k = 0 the loop holds g[88200], the natural
    // successor of its last sample g[88199], so the wrap has no jump. Cosine and sine weights keep
    // the power of the noise even.
    if (k < 6615) {
      f64 th = (kPi / 2) * k / 6615.0;
      loop[k] = cos(th) * g[TT_STEM_SAMPLES + k] + sin(th) * g[k];
    } else {
      loop[k] = g[k];
    }
  }
  f64 mean = 0;
  for (u32 k = 0; k < TT_STEM_SAMPLES; ++k) mean += loop[k];
  mean /= (f64)TT_STEM_SAMPLES;
  // Done here because finishing with shape false skips both mean removal and fades; fades would
  // leave a dip at each repeat.
  for (u32 k = 0; k < TT_STEM_SAMPLES; ++k) loop[k] -= mean;
  bool ok = tt_audio_finish_pcm(loop, TT_STEM_SAMPLES, 0, 0, 0.1, false, allocator, out);
  free(g);
  free(loop);
  *count = ok ? (u32)TT_STEM_SAMPLES : 0u;
  return ok;
}
