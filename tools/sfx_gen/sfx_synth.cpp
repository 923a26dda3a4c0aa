// Cue synthesis: every clip is a sum of events (a noise burst through a band filter, a set of
// decaying sinusoidal modes) placed in time by a seeded generator, then peak-normalised.
#include "sfx_synth.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr double k_pi = 3.14159265358979323846;

// A row's position is its cue index and also feeds the seed in sfx_render, so moving a row changes
// how the clip sounds. The first number is the kind, which picks the length and the synthesis
// function; 12 is the loop. Names become file stems in the generator and have to stay unique.
const SfxCue k_cues[SFX_CUE_COUNT] = {
    {"card_flick_01", 0, 0},   {"card_flick_02", 0, 1},   {"card_flick_03", 0, 2},   {"card_slide_01", 1, 0},
    {"card_slide_02", 1, 1},   {"card_slide_03", 1, 2},   {"card_flip_01", 2, 0},    {"card_flip_02", 2, 1},
    {"card_shuffle_01", 3, 0}, {"card_shuffle_02", 3, 1}, {"die_felt_01", 4, 0},     {"die_felt_02", 4, 1},
    {"die_felt_03", 4, 2},     {"dice_clatter_01", 5, 0}, {"dice_clatter_02", 5, 1}, {"dice_clatter_03", 5, 2},
    {"die_rail_01", 6, 0},     {"die_rail_02", 6, 1},     {"chip_clack_01", 7, 0},   {"chip_clack_02", 7, 1},
    {"chip_clack_03", 7, 2},   {"pawn_wood_01", 8, 0},    {"pawn_wood_02", 8, 1},    {"pawn_wood_03", 8, 2},
    {"bag_in_01", 9, 0},       {"bag_in_02", 9, 1},       {"bag_out_01", 10, 0},     {"bag_out_02", 10, 1},
    {"coin_flip_01", 11, 0},   {"coin_flip_02", 11, 1},   {"table_ambience", 12, 0},
};

// A small seeded generator (xorshift64*), so every run makes the same clips.
struct Rng {
  // Must not be zero: the shifts and xors would then give zero forever.
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    // The multiplication shapes only the returned value; the state keeps the unmultiplied one.
    return s * 0x2545F4914F6CDD1Dull;
  }
  // The top 53 bits over 2^53, as many as a double holds exactly, so 1 is never reached.
  double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  // Every call advances the generator by one step. Adding, removing or reordering a draw therefore
  // changes all later sound in the same clip.
  double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double noise() { return uniform() * 2.0 - 1.0; }
};

// A biquad band-pass (constant peak gain), from the usual audio-filter cookbook forms.
struct Biquad {
  // Until band or low is called the filter passes its input through unchanged. The last four
  // values are the signal history and start silent.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  // Gain is 1 at hz and falls off on both sides, faster for a larger q. The b values sum to 0, so
  // a constant offset is removed.
  void band(double hz, double q) {
    double w = 2 * k_pi * hz / SFX_RATE, alpha = sin(w) / (2 * q), a0 = 1 + alpha;
    b0 = alpha / a0;
    b1 = 0;
    b2 = -alpha / a0;
    a1 = -2 * cos(w) / a0;
    a2 = (1 - alpha) / a0;
  }
  // A low-pass with gain 1 at 0 Hz: the b values sum to 2(1 - c)/a0, the same as 1 + a1 + a2.
  void low(double hz, double q) {
    double w = 2 * k_pi * hz / SFX_RATE, alpha = sin(w) / (2 * q), c = cos(w), a0 = 1 + alpha;
    b0 = (1 - c) / 2 / a0;
    b1 = (1 - c) / a0;
    b2 = b0;
    a1 = -2 * c / a0;
    a2 = (1 - alpha) / a0;
  }
  double run(double x) {
    double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older value has to be moved before the newer one overwrites it.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

using Buf = std::vector<double>;

// Seconds to a sample index, rounded down. The time must not be negative, as the result is
// unsigned.
size_t at(double seconds) { return (size_t)(seconds * SFX_RATE); }

// A noise burst through a band filter: attack then exponential decay (time constant `tau`).
void burst(Buf& out, Rng& r, double start, double length, double attack, double tau, double hz, double q,
           double gain) {
  Biquad f;
  f.band(hz, q);
  size_t s0 = at(start), n = at(length);
  // Sound past the end of the buffer is dropped. That also ends the noise draws early, so a change
  // of clip length can alter the events that follow.
  for (size_t i = 0; i < n && s0 + i < out.size(); ++i) {
    double t = (double)i / SFX_RATE;
    // Rises in a straight line to 1, then falls to about 0.37 after each further tau. The first
    // burst of card_flick, with tau 0.012, is down to about 0.0006 when its 0.09 s are over.
    double env = t < attack ? t / attack : exp(-(t - attack) / tau);
    out[s0 + i] += gain * env * f.run(r.noise());
  }
}

// A swelled band of noise (friction, cloth): a raised-sine envelope over `length`.
void swell(Buf& out, Rng& r, double start, double length, double hz, double q, double gain, double wobble) {
  Biquad f;
  f.band(hz, q);
  size_t s0 = at(start), n = at(length);
  // The rate counts cycles over the whole swell, not per second, because t below runs from 0 to 1.
  double phase = r.range(0, 2 * k_pi), rate = r.range(7, 13);
  for (size_t i = 0; i < n && s0 + i < out.size(); ++i) {
    double t = (double)i / n;
    // The squared sine is zero at the start and fades to zero at the end, so a swell needs no
    // attack. The wobble only lowers the level: 0.35 moves it between 0.65 and 1.
    double env = sin(k_pi * t) * sin(k_pi * t) * (1 - wobble + wobble * (0.5 + 0.5 * sin(phase + 2 * k_pi * rate * t)));
    out[s0 + i] += gain * env * f.run(r.noise());
  }
}

// Decaying sinusoidal modes struck at `start`: frequencies, relative amplitudes and time constants.
struct Mode {
  // The frequency is in Hz and tau in seconds; the amplitude is multiplied by the gain of the
  // strike.
  double hz, amp, tau;
};
void strike(Buf& out, Rng& r, double start, const Mode* modes, int count, double detune, double gain) {
  size_t s0 = at(start);
  for (int m = 0; m < count; ++m) {
    // Detune is a fraction: 0.02 puts a 1,000 Hz mode between 980 and 1,020. It is drawn anew per
    // strike, so repeated hits with the same modes differ a little.
    double hz = modes[m].hz * (1 + r.range(-detune, detune));
    double ph = r.range(0, 2 * k_pi);
    // After seven time constants a mode is at about 0.0009 of its level, so stopping there is not
    // heard.
    size_t n = at(modes[m].tau * 7);
    for (size_t i = 0; i < n && s0 + i < out.size(); ++i) {
      double t = (double)i / SFX_RATE;
      // The random phase can start the sine away from zero; this 0.8 ms ramp keeps that from
      // clicking.
      double attack = t < 0.0008 ? t / 0.0008 : 1.0;
      out[s0 + i] += gain * modes[m].amp * attack * exp(-t / modes[m].tau) * sin(ph + 2 * k_pi * hz * t);
    }
  }
}

void card_flick(Buf& o, Rng& r) {
  burst(o, r, 0.002, 0.09, 0.0015, 0.012, r.range(2600, 3600), 0.9, 1.0);
  burst(o, r, 0.004, 0.06, 0.001, 0.006, r.range(6000, 8000), 1.2, 0.5);
  // Braced lists are evaluated left to right, so these draws come in a fixed order.
  const Mode m[] = {{r.range(900, 1200), 0.25, 0.01}, {r.range(1800, 2300), 0.15, 0.008}};
  strike(o, r, 0.003, m, 2, 0.02, 1.0);
}

void card_slide(Buf& o, Rng& r) {
  double len = r.range(0.28, 0.38);
  swell(o, r, 0.0, len, r.range(2500, 3500), 0.6, 1.0, 0.35);
  swell(o, r, 0.0, len, r.range(900, 1300), 1.0, 0.4, 0.2);
  // Starts just before the swells end, so the stop overlaps them. At the longest, 0.38 s, it is
  // over at 0.42 s, inside the 0.45 s clip.
  burst(o, r, len - 0.01, 0.05, 0.001, 0.008, 2400, 1.0, 0.35);
}

void card_flip(Buf& o, Rng& r) {
  burst(o, r, 0.003, 0.06, 0.001, 0.008, r.range(3000, 4000), 1.0, 0.8);
  swell(o, r, 0.01, 0.09, 1800, 0.7, 0.35, 0.0);
  // Shared by the burst and the strike below, so the landing is heard as one hit.
  double t = r.range(0.09, 0.12);
  burst(o, r, t, 0.08, 0.0015, 0.014, r.range(1800, 2600), 0.9, 1.0);
  const Mode m[] = {{r.range(600, 800), 0.3, 0.012}, {r.range(1400, 1700), 0.2, 0.009}};
  strike(o, r, t, m, 2, 0.02, 1.0);
}

void card_shuffle(Buf& o, Rng& r) {
  // The 0.12 s kept free hold the closing burst, which starts 0.01 s after end and lasts 0.1 s.
  double t = 0.01, end = (double)o.size() / SFX_RATE - 0.12;
  while (t < end) {
    double u = t / end;
    // Level over the riffle: 0.35 at the edges, 1 in the middle.
    double g = 0.35 + 0.65 * sin(k_pi * u);
    burst(o, r, t, 0.03, 0.0008, r.range(0.003, 0.006), r.range(2500, 5000), 1.2, g * r.range(0.5, 1.0));
    t += r.range(0.012, 0.03);
  }
  burst(o, r, end + 0.01, 0.1, 0.002, 0.02, 1500, 0.8, 0.9);
}

void die_felt(Buf& o, Rng& r) {
  Biquad lp;
  lp.low(r.range(500, 800), 0.7);
  size_t n = at(0.05);
  for (size_t i = 0; i < n; ++i) {
    double t = (double)i / SFX_RATE;
    // Written without a bounds check, unlike burst and strike, so the buffer must hold at least
    // 0.052 s. The two kinds that come here have 0.2 s and 0.55 s or more.
    o[at(0.002) + i] += 2.5 * (t < 0.001 ? t / 0.001 : exp(-(t - 0.001) / 0.008)) * lp.run(r.noise());
  }
  const Mode m[] = {{r.range(160, 210), 0.6, 0.018}, {r.range(380, 460), 0.35, 0.012}, {r.range(900, 1200), 0.15, 0.006}};
  strike(o, r, 0.002, m, 3, 0.03, 1.0);
  // The small second bounce.
  double b = r.range(0.07, 0.11);
  // The same modes again at 0.3 of the level. A late bounce can ring past the 0.2 s clip; strike
  // cuts it and the fade in sfx_render smooths the cut.
  strike(o, r, b, m, 3, 0.03, 0.3);
}

// Used by both dice_clatter and die_rail, each with its own scaling, so an edit here changes both
// sounds.
const Mode k_die_modes[] = {{2300, 0.6, 0.012}, {3500, 0.45, 0.009}, {5200, 0.3, 0.006}, {7100, 0.2, 0.004}};

void dice_clatter(Buf& o, Rng& r) {
  double t = 0.005, g = 1.0, end = (double)o.size() / SFX_RATE - 0.08;
  // Ends on time or on level, whichever comes first. Even with the fastest decay, 0.72 per hit,
  // the level needs ten hits to fall under 0.05.
  while (t < end && g > 0.05) {
    Mode m[4];
    double scale = r.range(0.85, 1.2);
    // One scale for all four modes keeps their ratios, so each hit sounds like the same kind of
    // body at another pitch.
    for (int i = 0; i < 4; ++i) m[i] = {k_die_modes[i].hz * scale, k_die_modes[i].amp, k_die_modes[i].tau};
    strike(o, r, t, m, 4, 0.04, g);
    burst(o, r, t, 0.02, 0.0005, 0.003, 4000, 0.8, 0.4 * g);
    t += r.range(0.025, 0.09);
    g *= r.range(0.72, 0.9);
  }
  // Adds its thud at 0.002 s and its bounce by 0.11 s, so both lie under the first hits rather
  // than after the last.
  die_felt(o, r);
}

void die_rail(Buf& o, Rng& r) {
  const Mode m[] = {{r.range(320, 400), 0.7, 0.03}, {r.range(850, 980), 0.5, 0.02},
                    {r.range(1600, 1850), 0.35, 0.012}, {r.range(2900, 3300), 0.2, 0.006}};
  strike(o, r, 0.002, m, 4, 0.01, 1.0);
  burst(o, r, 0.002, 0.03, 0.0005, 0.004, 3000, 0.7, 0.6);
  Mode d[4];
  for (int i = 0; i < 4; ++i) d[i] = {k_die_modes[i].hz * 0.9, k_die_modes[i].amp, k_die_modes[i].tau};
  strike(o, r, 0.003, d, 4, 0.03, 0.5);
}

void chip_clack(Buf& o, Rng& r) {
  const Mode m[] = {{r.range(2600, 3000), 0.7, 0.02}, {r.range(3900, 4400), 0.5, 0.014},
                    {r.range(6000, 6700), 0.3, 0.008}, {r.range(8500, 9200), 0.15, 0.005}};
  strike(o, r, 0.002, m, 4, 0.01, 1.0);
  burst(o, r, 0.002, 0.02, 0.0004, 0.002, 5000, 0.8, 0.5);
  // A second, quieter contact: the chip settling on the stack.
  strike(o, r, r.range(0.03, 0.05), m, 4, 0.02, 0.35);
}

void pawn_wood(Buf& o, Rng& r) {
  const Mode m[] = {{r.range(550, 680), 0.7, 0.025}, {r.range(1400, 1600), 0.5, 0.015},
                    {r.range(2500, 2800), 0.3, 0.008}};
  strike(o, r, 0.002, m, 3, 0.01, 1.0);
  burst(o, r, 0.002, 0.03, 0.0006, 0.004, 1800, 0.8, 0.5);
}

void bag_in(Buf& o, Rng& r) {
  swell(o, r, 0.0, r.range(0.22, 0.3), r.range(700, 1000), 0.7, 0.8, 0.5);
  swell(o, r, 0.02, 0.2, 3000, 0.8, 0.3, 0.5);
  // Falls after the first swell's peak, which lies between 0.11 and 0.15 s, so the contents land
  // as the cloth noise fades.
  double t = r.range(0.16, 0.22);
  const Mode m[] = {{r.range(400, 520), 0.6, 0.012}, {r.range(1000, 1200), 0.3, 0.008}};
  strike(o, r, t, m, 2, 0.02, 0.7);
}

void bag_out(Buf& o, Rng& r) {
  swell(o, r, 0.0, r.range(0.3, 0.38), r.range(800, 1200), 0.7, 0.9, 0.5);
  swell(o, r, 0.05, 0.25, 3500, 0.9, 0.3, 0.6);
}

void coin_flip(Buf& o, Rng& r) {
  // The lowest mode would ring for 0.25 * 7 = 1.75 s, longer than the 0.9 s clip, so strike cuts
  // it at the buffer's end.
  const Mode ring[] = {{r.range(2300, 2600), 0.5, 0.25}, {r.range(5600, 6100), 0.35, 0.15},
                       {r.range(8600, 9200), 0.2, 0.08}};
  strike(o, r, 0.002, ring, 3, 0.003, 0.8);
  burst(o, r, 0.002, 0.02, 0.0004, 0.002, 6000, 0.8, 0.4);
  // The landing: a few bounces, closer and closer.
  double t = r.range(0.42, 0.5), gap = 0.07, g = 0.7;
  // The bounces come 0.07, 0.042, 0.025 and 0.015 s apart, with gains from 0.7 down to about 0.09.
  // The last starts at most 0.66 s in.
  for (int i = 0; i < 5; ++i) {
    strike(o, r, t, ring, 3, 0.005, g);
    t += gap;
    gap *= 0.6;
    g *= 0.6;
  }
}

// The room tone: brown-ish noise with slow swells and a faint hum, made seamless by fading a second
// longer render's tail into its head.
void ambience(Buf& o, Rng& r) {
  // The clip must be at least as long as the fade, as the fade loop below writes to o without a
  // check; 8 s against 1 s here.
  size_t n = o.size(), fade = at(1.0);
  Buf x(n + fade, 0.0);
  Biquad lp, lp2;
  lp.low(420, 0.6);
  lp2.low(2200, 0.7);
  double br = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double t = (double)i / SFX_RATE;
    // A leaky sum of noise, which favours low frequencies. The 0.995 lets old values die away, so
    // the sum stays within 10 instead of drifting.
    br = 0.995 * br + 0.05 * r.noise();
    // The two slow sines move the level between 0.6 and 1.
    double slow = 0.8 + 0.2 * sin(2 * k_pi * 0.11 * t) * sin(2 * k_pi * 0.043 * t + 1.0);
    x[i] = slow * (lp.run(br) * 1.5 + 0.05 * lp2.run(r.noise())) + 0.004 * sin(2 * k_pi * 100 * t);
  }
  for (size_t i = 0; i < n; ++i) o[i] = x[i];
  for (size_t i = 0; i < fade; ++i) {
    double w = (double)i / fade;
    // At i = 0 the output is x[n], the sample that follows the clip's last one, x[n - 1], so the
    // loop point has no jump. The sine and cosine weights have squares that sum to 1, which keeps
    // the noise at an even loudness through the fade.
    o[i] = x[i] * sin(0.5 * k_pi * w) + x[n + i] * cos(0.5 * k_pi * w);
  }
}

// Kinds 3 and 5 draw from the generator, so this has to run before the synthesis for a clip to
// stay the same.
double length_of(uint32_t kind, Rng& r) {
  switch (kind) {
    case 0: return 0.12;
    case 1: return 0.45;
    case 2: return 0.25;
    case 3: return r.range(0.7, 0.9);
    case 4: return 0.2;
    case 5: return r.range(0.55, 0.7);
    case 6: return 0.25;
    case 7: return 0.2;
    case 8: return 0.22;
    case 9: return 0.4;
    case 10: return 0.45;
    case 11: return 0.9;
    default: return 8.0;
  }
}

}  // namespace

// Points to the static table of SFX_CUE_COUNT rows; the caller does not free it.
const SfxCue* sfx_cues() { return k_cues; }

std::vector<int16_t> sfx_render(uint32_t index) {
  // An index past the table gives an empty clip.
  if (index >= SFX_CUE_COUNT) return {};
  const SfxCue& c = k_cues[index];
  // The multiplier is odd, so different indexes always give different seeds. Clips do not depend
  // on each other and can be rendered in any order.
  Rng r{0x5EED0000ull + 0x9E3779B97F4A7C15ull * (index + 1)};
  for (int i = 0; i < 4; ++i) r.next();
  Buf o(at(length_of(c.kind, r)), 0.0);
  switch (c.kind) {
    case 0: card_flick(o, r); break;
    case 1: card_slide(o, r); break;
    case 2: card_flip(o, r); break;
    case 3: card_shuffle(o, r); break;
    case 4: die_felt(o, r); break;
    case 5: dice_clatter(o, r); break;
    case 6: die_rail(o, r); break;
    case 7: chip_clack(o, r); break;
    case 8: pawn_wood(o, r); break;
    case 9: bag_in(o, r); break;
    case 10: bag_out(o, r); break;
    case 11: coin_flip(o, r); break;
    default: ambience(o, r); break;
  }
  // A short fade at the end of every one-shot, so no clip stops on a click.
  bool loop = c.kind == 12;
  if (!loop) {
    size_t f = std::min(o.size(), at(0.01));
    // Counts back from the end: the last sample is multiplied by 0 and the factor rises towards 1
    // over 10 ms. The loop is left out, as a fade would break its seam.
    for (size_t i = 0; i < f; ++i) o[o.size() - 1 - i] *= (double)i / f;
  }
  double peak = 0;
  for (double v : o) peak = std::max(peak, fabs(v));
  // One-shots peak at -3 dBFS; the room tone sits far lower, under the table's sounds.
  double target = (loop ? 0.08 : 0.708) * 32767.0;
  // A silent clip stays silent instead of dividing by zero.
  double g = peak > 0 ? target / peak : 0;
  std::vector<int16_t> out(o.size());
  for (size_t i = 0; i < o.size(); ++i) {
    double v = o[i] * g;
    out[i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : lrint(v));
  }
  return out;
}

namespace {

void put_le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}
// High byte first, as QOA stores its fields; the WAV writer uses the other order.
void put_be(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back((uint8_t)(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> sfx_wav_bytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b;
  uint32_t data = (uint32_t)s.size() * 2;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The size of everything after this field: 4 + 8 + 16 + 8 header bytes and the samples. 100
  // samples give 236 in a file of 244 bytes.
  put_le(b, 36 + data, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(b, 16, 4);
  put_le(b, 1, 2);  // PCM
  put_le(b, 1, 2);  // mono
  put_le(b, SFX_RATE, 4);
  put_le(b, SFX_RATE * 2, 4);
  put_le(b, 2, 2);
  put_le(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_le(b, data, 4);
  for (int16_t v : s) put_le(b, (uint16_t)v, 2);
  return b;
}

// QOA: frames of up to 5120 samples, slices of 20, a 4-tap sign-sign LMS predictor per channel;
// each slice takes the scale factor with the least squared error.
std::vector<uint8_t> sfx_qoa_bytes(const std::vector<int16_t>& pcm, std::vector<int16_t>* recon) {
  // Dequantised residuals by scale factor and 3-bit code, built on the first call and kept.
  static int deq[16][8];
  static bool ready = false;
  if (!ready) {
    const double f[8] = {0.75, -0.75, 2.5, -2.5, 4.5, -4.5, 7, -7};
    for (int s = 0; s < 16; ++s) {
      // Gives 1, 7, 21 for the first three scale factors.
      int sf = (int)floor(pow(s + 1, 2.75) + 0.5);
      for (int q = 0; q < 8; ++q) {
        double x = sf * f[q];
        // Rounds halves away from zero, so each pair of codes stays symmetric: scale 1 gives 1,
        // -1, 3, -3, 5, -5, 7, -7.
        deq[s][q] = (int)floor(fabs(x) + 0.5) * (x >= 0 ? 1 : -1);
      }
    }
    ready = true;
  }
  auto clamp16 = [](int64_t v) { return (int)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
  uint32_t n = (uint32_t)pcm.size();
  std::vector<uint8_t> out = {'q', 'o', 'a', 'f'};
  put_be(out, n, 4);
  // Optional output of the samples a decoder would produce. It must not be the input vector, which
  // this would clear.
  if (recon) recon->assign(n, 0);
  // After the shift by 13 these weights are 0, 0, -1 and 2, so prediction starts as a straight
  // line: 100 then 110 predicts 120.
  int h[4] = {0, 0, 0, 0}, w[4] = {0, 0, -(1 << 13), 1 << 14};
  for (uint32_t start = 0; start < n; start += 5120) {
    uint32_t fl = std::min<uint32_t>(5120, n - start);
    uint32_t slices = (fl + 19) / 20;
    // The frame header, the predictor state and 8 bytes per slice: a full frame has 256 slices and
    // 2,072 bytes.
    uint32_t fsize = 8 + 16 + slices * 8;
    out.push_back(1);
    put_be(out, SFX_RATE, 3);
    put_be(out, fl, 2);
    put_be(out, fsize, 2);
    for (int i = 0; i < 4; ++i) put_be(out, (uint16_t)(int16_t)h[i], 2);
    for (int i = 0; i < 4; ++i) {
      // Weights are stored in 16 bits, so the encoder has to go on with the clamped values too;
      // otherwise its predictions would part from the decoder's.
      w[i] = clamp16(w[i]);
      put_be(out, (uint16_t)(int16_t)w[i], 2);
    }
    for (uint32_t si = start; si < start + fl; si += 20) {
      uint32_t sl = std::min<uint32_t>(20, start + fl - si);
      int64_t best_err = -1;
      int best_sf = 0, best_q[20] = {}, best_rec[20] = {}, best_h[4] = {}, best_w[4] = {};
      for (int sf = 0; sf < 16; ++sf) {
        int th[4], tw[4], q[20], rec[20];
        // Every scale factor is tried from the same starting state, so the trials work on copies.
        memcpy(th, h, sizeof th);
        memcpy(tw, w, sizeof tw);
        int64_t err = 0;
        uint32_t k = 0;
        for (; k < sl; ++k) {
          int pred = (int)(((int64_t)tw[0] * th[0] + (int64_t)tw[1] * th[1] + (int64_t)tw[2] * th[2] +
                            (int64_t)tw[3] * th[3]) >> 13);
          int res = pcm[si + k] - pred;
          int bq = 0;
          for (int i = 1; i < 8; ++i)
            if (abs(res - deq[sf][i]) < abs(res - deq[sf][bq])) bq = i;
          int r = deq[sf][bq];
          // From here on the steps follow the decoder: history takes the reconstructed sample, not
          // the original, so that both sides predict alike.
          int s = clamp16((int64_t)pred + r);
          int d = r >> 4;
          // Uses the history the prediction was made from, so it must come before the shift below.
          for (int i = 0; i < 4; ++i) tw[i] += th[i] < 0 ? -d : d;
          th[0] = th[1];
          th[1] = th[2];
          th[2] = th[3];
          th[3] = s;
          int64_t e = (int64_t)pcm[si + k] - s;
          err += e * e;
          q[k] = bq;
          rec[k] = s;
          // The error can only grow, so a trial that reaches the best one is given up. That leaves
          // k short of sl, which the test below takes as a rejection. The first scale factor
          // always runs to its end.
          if (best_err >= 0 && err >= best_err) break;
        }
        if (k == sl && (best_err < 0 || err < best_err)) {
          best_err = err;
          best_sf = sf;
          memcpy(best_q, q, sizeof q);
          memcpy(best_rec, rec, sizeof rec);
          memcpy(best_h, th, sizeof th);
          memcpy(best_w, tw, sizeof tw);
        }
      }
      uint64_t word = (uint64_t)best_sf << 60;
      // Four bits of scale factor, then 20 codes of 3 bits: the first at bit 57, the last at bit
      // 0. A short final slice leaves its unused codes at 0.
      for (uint32_t k = 0; k < sl; ++k) word |= (uint64_t)best_q[k] << (57 - 3 * k);
      put_be(out, word, 8);
      if (recon)
        for (uint32_t k = 0; k < sl; ++k) (*recon)[si + k] = (int16_t)best_rec[k];
      // The winner's state starts the next slice and, at a frame boundary, goes into the next
      // frame's header.
      memcpy(h, best_h, sizeof h);
      memcpy(w, best_w, sizeof w);
    }
  }
  return out;
}
