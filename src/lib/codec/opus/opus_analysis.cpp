// The encoder's signal analysis (see opus_analysis.h).
#include "lib/codec/opus/opus_analysis.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_mdct.h"

// Estimates how tonal, active, wide and music-like the input is. opus_analysis_step gathers
// half-rate samples until its buffer is full, transforms two overlapping frames at once, derives
// band statistics and 25 features, runs a small recurrent classifier and stores one entry in a
// ring of results. opus_analysis_read walks the same ring at the pace of the coded frames and
// merges neighbouring entries into one answer. Both share the state, where write_index marks the
// end of the written entries. Audio must arrive in order, since filter, phase, history and
// classifier memories all carry over from step to step.
static const i32 opus_analysis_bands[19] = {4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240};

// An all-zero classifier (signed bytes / 128): both outputs 0.5. The trained set is in
// opus_analysis_weights.cpp.
static const i8 opus_analysis_zero[32 * 72] = {0};
// One zero array serves every matrix because 32 * 72 is the largest needed: the recurrent layer's
// 32 inputs by three groups of 24 units.
const OpusAnalysisClassifier opus_analysis_classifier_zero = {
    {opus_analysis_zero, opus_analysis_zero, nullptr, 25, 32, 0},
    {opus_analysis_zero, opus_analysis_zero, opus_analysis_zero, 32, 24, 0},
    {opus_analysis_zero, opus_analysis_zero, nullptr, 24, 2, 1}};

static inline f32 fmin2(f32 a, f32 b) { return a < b ? a : b; }
static inline f32 fmax2(f32 a, f32 b) { return a > b ? a : b; }

static f32 round6(f64 v) { return (f32)(floor(v * 1e6 + 0.5) / 1e6); }

// A ratio of odd and even polynomials. For large x it grows like 0.05 * x instead of levelling
// off, so the clamp is what bounds it.
static f32 opus_tanh_approx(f32 x) {
  f32 z = x * x;
  f32 t = x * (952.52802f + z * (96.392357f + 0.60863042f * z)) / (952.724f + z * (413.36801f + 11.886009f * z));
  return t < -1.f ? -1.f : (t > 1.f ? 1.f : t);
}
static f32 opus_sigmoid_approx(f32 x) { return 0.5f + 0.5f * opus_tanh_approx(0.5f * x); }

// Weights lie by input: column j starts at j * stride. A stride larger than rows lets the caller
// pick one gate from a combined matrix by offsetting w. The result is added, so out must already
// hold the bias.
void opus_analysis_matvec_add(f32* out, const i8* w, i32 rows, i32 cols, i32 stride, const f32* x) {
  for (i32 i = 0; i < rows; i++) {
    f32 s = 0;
    for (i32 j = 0; j < cols; j++) s += (f32)w[j * stride + i] * x[j];
    out[i] += s;
  }
}

void opus_analysis_dense_layer(const OpusAnalysisLayer* l, f32* out, const f32* in) {
  for (i32 i = 0; i < l->outputs; i++) out[i] = (f32)l->bias[i];
  opus_analysis_matvec_add(out, l->input_weights, l->outputs, l->inputs, l->outputs, in);
  for (i32 i = 0; i < l->outputs; i++)
    out[i] = l->sigmoid ? opus_sigmoid_approx(out[i] / 128.f) : opus_tanh_approx(out[i] / 128.f);
}

// Each weight column holds N entries for the update gate z, then N for the reset gate r, then N
// for the candidate c. The old state s must stay intact until the last loop, which blends it with
// the candidate: z = 0.75, s = 0.4 and c = -0.4 give 0.2.
void opus_analysis_gru_layer(Arena* arena, const OpusAnalysisLayer* l, f32* s, const f32* in) {
  const i32 N = l->outputs, M = l->inputs, stride = 3 * N;
  f32* z = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  f32* r = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  f32* c = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  f32* sr = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  for (i32 i = 0; i < N; i++) {
    z[i] = (f32)l->bias[i];
    r[i] = (f32)l->bias[N + i];
    c[i] = (f32)l->bias[2 * N + i];
  }
  opus_analysis_matvec_add(z, l->input_weights, N, M, stride, in);
  opus_analysis_matvec_add(z, l->recurrent_weights, N, N, stride, s);
  opus_analysis_matvec_add(r, l->input_weights + N, N, M, stride, in);
  opus_analysis_matvec_add(r, l->recurrent_weights + N, N, N, stride, s);
  for (i32 i = 0; i < N; i++) {
    z[i] = opus_sigmoid_approx(z[i] / 128.f);
    r[i] = opus_sigmoid_approx(r[i] / 128.f);
    sr[i] = s[i] * r[i];
  }
  opus_analysis_matvec_add(c, l->input_weights + 2 * N, N, M, stride, in);
  opus_analysis_matvec_add(c, l->recurrent_weights + 2 * N, N, N, stride, sr);
  for (i32 i = 0; i < N; i++) c[i] = opus_tanh_approx(c[i] / 128.f);
  for (i32 i = 0; i < N; i++) s[i] = z[i] * s[i] + (1.f - z[i]) * c[i];
}

// Dividing by the larger of the two squares keeps the fraction accurate in every octant. When x is
// negative and y is not zero, the two sgn terms add pi with the sign of y; otherwise they cancel.
// The negated test returns 0 for a tiny vector and for NaN.
f32 opus_atan2_approx(f32 y, f32 x) {
  const f32 k1 = 0.43157974f, k2 = 0.67848402f, k3 = 0.085955419f, h = 1.5707964f;
  f32 x2 = x * x, y2 = y * y;
  if (!(x2 + y2 >= 1e-18f)) return 0;
  auto sgn = [&](f32 v) { return v < 0 ? -h : h; };
  if (y2 <= x2) return x * y * (x2 + k1 * y2) / ((x2 + k2 * y2) * (x2 + k3 * y2)) + sgn(y) - sgn(x * y);
  return -x * y * (y2 + k1 * x2) / ((y2 + k2 * x2) * (y2 + k3 * x2)) + sgn(y);
}

// Offsets count sample frames, not single values. A ch_b of -2 adds channels 1 and up, which is
// the full sum when ch_a is 0; other negative values leave ch_a alone.
void opus_analysis_downmix(const f32* pcm, f32* out, i32 n, i32 offset, i32 ch_a, i32 ch_b, i32 channels) {
  for (i32 j = 0; j < n; j++) out[j] = 32768.f * pcm[(j + offset) * channels + ch_a];
  if (ch_b >= 0) {
    for (i32 j = 0; j < n; j++) out[j] += 32768.f * pcm[(j + offset) * channels + ch_b];
  } else if (ch_b == -2) {
    for (i32 c = 1; c < channels; c++)
      for (i32 j = 0; j < n; j++) out[j] += 32768.f * pcm[(j + offset) * channels + c];
  }
}

// Even and odd samples pass through separate all-pass sections; their sum is the low half and
// their difference the high half. A settled constant 1000 yields out = 1000 and hi = 0. S[0]
// serves both halves, S[1] the low and S[2] the high, and all must persist between calls.
f32 opus_analysis_halfband(f32* S, f32* out, const f32* in, i32 n) {
  f32 energy = 0;
  for (i32 k = 0; k < n; k++) {
    f32 a = in[2 * k], b = in[2 * k + 1];
    f32 X = 0.6074371f * (a - S[0]);
    f32 lo = S[0] + X;
    S[0] = a + X;
    f32 hi = lo;
    X = 0.15063f * (b - S[1]);
    lo += S[1] + X;
    S[1] = b + X;
    X = 0.15063f * (-b - S[2]);
    hi += S[2] + X;
    S[2] = -b + X;
    energy += hi * hi;
    out[k] = 0.5f * lo;
  }
  return energy;
}

// Here n and offset count output samples, so twice as many input frames are read. The final
// factor, 2^-30, undoes the squared 32768 scale in the energy.
f32 opus_analysis_feed(Arena* arena, const f32* pcm, f32* out, f32* halfband_state, i32 n, i32 offset, i32 ch_a,
                       i32 ch_b, i32 channels) {
  if (n <= 0) return 0;
  f32* tmp = (f32*)arena_alloc(arena, sizeof(f32) * 2 * n, 16, 0);
  opus_analysis_downmix(pcm, tmp, 2 * n, 2 * offset, ch_a, ch_b, channels);
  if (ch_b >= 0 || (ch_b == -2 && channels == 2))
    for (i32 i = 0; i < 2 * n; i++) tmp[i] *= 0.5f;
  return opus_analysis_halfband(halfband_state, out, tmp, n) * (1.f / 1073741824.f);
}

// Per-bin tonality and noise from the phase of two half-overlapping frames packed into one
// complex FFT of 480 points: a bin whose phase advances steadily from step to step is tonal. The
// phase memories of the state move on; unsmoothed (may be null) receives the values before the
// neighbour smoothing.
void opus_analysis_bin_tonality(OpusAnalysisState* st, const f32* out, f32* bin_tonal, f32* bin_noise,
                                f32* unsmoothed) {
  const i32 N = 480;
  auto re = [&](i32 i) { return out[2 * i]; };
  auto im = [&](i32 i) { return out[2 * i + 1]; };
  f32 quick_tonal[240];
  bin_tonal[0] = bin_noise[0] = quick_tonal[0] = 0;
  for (i32 i = 1; i < 240; i++) {
    // Two real frames share one transform, so the symmetric and antisymmetric parts of bins i and
    // N - i separate them: x1 is the earlier frame, x2 the later.
    f32 x1r = re(i) + re(N - i), x1i = im(i) - im(N - i);
    f32 x2r = im(i) + im(N - i), x2i = re(N - i) - re(i);
    // Phases are kept in turns, so subtracting the nearest integer below removes whole rotations:
    // a second difference of 0.98 becomes -0.02.
    f32 a1 = 0.15915494f * opus_atan2_approx(x1i, x1r);
    f32 a2 = 0.15915494f * opus_atan2_approx(x2i, x2r);
    f32 d1 = a1 - st->phase[i];
    f32 dd1 = d1 - st->phase_delta[i];
    f32 d2 = a2 - a1;
    f32 dd2 = d2 - d1;
    f32 m1 = dd1 - nearbyintf(dd1), m2 = dd2 - nearbyintf(dd2);
    bin_noise[i] = fabsf(m1) + fabsf(m2);
    m1 = m1 * m1 * m1 * m1;
    m2 = m2 * m2 * m2 * m2;
    // The fourth powers barely punish small errors. With no deviation the result is 0.985; m2 from
    // a deviation of 0.1 alone lowers it to about 0.23.
    bin_tonal[i] = 1.f / (1.f + 15585.457f * (st->phase_dd[i] + m1) + 31170.914f * m2) - 0.015f;
    quick_tonal[i] = 1.f / (1.f + 62341.83f * m2) - 0.015f;
    st->phase[i] = a2;
    st->phase_delta[i] = d2;
    st->phase_dd[i] = m2;
  }
  if (unsmoothed) memcpy(unsmoothed, bin_tonal, sizeof(f32) * 240);
  for (i32 i = 2; i < 239; i++) {
    // A bin gains from a tonal neighbour only up to its own quick value: 0.8 beside 0.9 gives 0.8,
    // and a bin_tonal of 0.5 then becomes 0.9 * 0.7 = 0.63.
    f32 t = fmin2(quick_tonal[i], fmax2(quick_tonal[i - 1], quick_tonal[i + 1]));
    bin_tonal[i] = 0.9f * fmax2(bin_tonal[i], t - 0.1f);
  }
}

// Takes len and offset at the input rate and halves them at once. A call that does not fill the
// buffer only stores samples. A filling call claims a ring slot, refills the buffer with the
// leftover input and then analyses, so the windowed copy must be made before the refill.
void opus_analysis_step(Arena* arena, OpusAnalysisState* st, const CeltConfig* mode, const f32* pcm, i32 len,
                        i32 offset, i32 ch_a, i32 ch_b, i32 channels, i32 depth_bits) {
  len /= 2;
  offset /= 2;
  if (!st->initialised) {
    st->fill = 240;
    st->initialised = 1;
  }
  const i32 count = st->count;
  // The weights start as a running mean and settle into a fixed decay: a10 is 1, 1/2, 1/3 and so
  // on down to 1/10.
  f32 a10 = 1.f / (f32)(count + 1 < 10 ? count + 1 : 10);
  f32 a25 = 1.f / (f32)(count + 1 < 25 ? count + 1 : 25);
  f32 a100 = count <= 1 ? 1.f : 1.f / (f32)(count + 1 < 100 ? count + 1 : 100);
  i32 take = OPUS_ANALYSIS_BUFFER - st->fill < len ? OPUS_ANALYSIS_BUFFER - st->fill : len;
  st->hp_energy += opus_analysis_feed(arena, pcm, st->buffer + st->fill, st->halfband_state, take, offset, ch_a, ch_b,
                                      channels);
  if (st->fill + len < OPUS_ANALYSIS_BUFFER) {
    st->fill += len;
    return;
  }
  f32 hp = st->hp_energy;
  OpusAnalysisResult* info = &st->results[st->write_index];
  st->write_index = (st->write_index + 1) % OPUS_ANALYSIS_RING;

  f32 peak = 0;
  for (i32 i = 0; i < OPUS_ANALYSIS_BUFFER; i++) peak = fmax2(peak, fabsf(st->buffer[i]));
  i32 silent = peak <= 1.f / (f32)(1 << depth_bits);

  f32 w[240];
  for (i32 i = 0; i < 240; i++) w[i] = round6(0.5 - 0.5 * cos(2 * M_PI * (i + 1) / 480.0));
  f32* in = (f32*)arena_alloc(arena, sizeof(f32) * 960, 16, 0);
  f32* out = (f32*)arena_alloc(arena, sizeof(f32) * 960, 16, 0);
  // Samples 0 to 479 go into the real part and 240 to 719 into the imaginary part, with the
  // symmetric window applied from both ends.
  for (i32 i = 0; i < 240; i++) {
    in[2 * i] = w[i] * st->buffer[i];
    in[2 * i + 1] = w[i] * st->buffer[240 + i];
    in[2 * (479 - i)] = w[i] * st->buffer[479 - i];
    in[2 * (479 - i) + 1] = w[i] * st->buffer[719 - i];
  }
  // Keeping the last 240 samples puts the next first frame 240 after this second one, the even
  // spacing that the phase differences rely on.
  memcpy(st->buffer, st->buffer + 480, sizeof(f32) * 240);
  i32 remaining = len - (OPUS_ANALYSIS_BUFFER - st->fill);
  st->hp_energy = opus_analysis_feed(arena, pcm, st->buffer + 240, st->halfband_state, remaining,
                                     offset + OPUS_ANALYSIS_BUFFER - st->fill, ch_a, ch_b, channels);
  st->fill = 240 + remaining;
  // Silence repeats the previous entry, two back because write_index has already advanced, and
  // leaves phases, histories and count as they were.
  if (silent) {
    *info = st->results[(st->write_index + OPUS_ANALYSIS_RING - 2) % OPUS_ANALYSIS_RING];
    return;
  }
  celt_fft(mode->mdct.fft[0], in, out);
  if (out[0] != out[0]) {
    info->valid = 0;
    return;
  }
  const i32 N = 480;
  auto re = [&](i32 i) { return out[2 * i]; };
  auto im = [&](i32 i) { return out[2 * i + 1]; };
  f32 bin_tonal[240], bin_noise[240];
  opus_analysis_bin_tonality(st, out, bin_tonal, bin_noise, nullptr);
  info->activity = 0;
  if (count == 0)
    for (i32 b = 0; b < OPUS_ANALYSIS_BANDS; b++) {
      st->low_energy[b] = 1e10f;
      st->high_energy[b] = -1e10f;
    }
  auto bin_energy = [&](i32 i) { return re(i) * re(i) + re(N - i) * re(N - i) + im(i) * im(i) + im(N - i) * im(N - i); };
  f32 half_log2[19];
  {
    // Bin 0 is its own mirror, so its parts are doubled instead of being paired with another bin.
    f32 E = (2 * re(0)) * (2 * re(0)) + (2 * im(0)) * (2 * im(0)) + bin_energy(1) + bin_energy(2) + bin_energy(3);
    // The factor is half of log2(e), so one unit means a doubling of amplitude.
    half_log2[0] = 0.7213475f * logf(E * (1.f / 1073741824.f) + 1e-10f);
  }
  const f32 s30 = 1.f / 1073741824.f, s29 = 1.f / 536870912.f;
  f32 run = 0, max_tonality = 0, tilt = 0, relative = 0, stationarity_sum = 0, noise_sum = 0, loudness = 0;
  f32 logE[OPUS_ANALYSIS_BANDS], tonal_band[OPUS_ANALYSIS_BANDS];
  for (i32 b = 0; b < OPUS_ANALYSIS_BANDS; b++) {
    f32 E = 0, tonal_e = 0, noise_e = 0;
    for (i32 i = opus_analysis_bands[b]; i < opus_analysis_bands[b + 1]; i++) {
      f32 be = bin_energy(i);
      E += s30 * be;
      tonal_e += s30 * be * fmax2(0.f, bin_tonal[i]);
      // With s29 twice s30, a bin counts fully at bin_noise 0, not at all at 0.5 and negatively
      // above, so noise_sum is high for steady phases.
      noise_e += s29 * be * (0.5f - bin_noise[i]);
    }
    // The negated test catches NaN too. hist_index has not moved yet, so the next analysed step
    // overwrites this history row.
    if (!(E < 1e9f)) {
      info->valid = 0;
      return;
    }
    st->energy_hist[st->hist_index][b] = E;
    noise_sum += noise_e / (1e-15f + E);
    loudness += sqrtf(E + 1e-10f);
    logE[b] = logf(E + 1e-10f);
    half_log2[b + 1] = 0.7213475f * logE[b];
    st->log_energy_hist[st->hist_index][b] = logE[b];
    f32 high = st->high_energy[b], low = st->low_energy[b];
    if (count == 0) high = low = logE[b];
    // Extremes more than 7.5 apart creep together, the one farther from the current level moving,
    // so an old peak or dip fades.
    if (high > low + 7.5f) {
      if (high - logE[b] > logE[b] - low) high -= 0.01f;
      else low += 0.01f;
    }
    if (logE[b] > high) {
      high = logE[b];
      low = fmax2(high - 15.f, low);
    } else if (logE[b] < low) {
      low = logE[b];
      high = fmin2(low + 15.f, high);
    }
    st->high_energy[b] = high;
    st->low_energy[b] = low;
    relative += (logE[b] - low) / (1e-5f + high - low);
    f32 root_sum = 0, sum_e = 0;
    for (i32 r = 0; r < 8; r++) {
      root_sum += sqrtf(st->energy_hist[r][b]);
      sum_e += st->energy_hist[r][b];
    }
    // Equal energy in all eight rows gives a ratio of 1, capped at 0.99; energy in a single row
    // gives 0.354, or 1/64 after the fourth power.
    f32 stn = fmin2(0.99f, root_sum / sqrtf(1e-15f + 8.f * sum_e));
    stn = stn * stn * stn * stn;
    stationarity_sum += stn;
    tonal_band[b] = fmax2(tonal_e / (1e-15f + E), stn * st->last_band_tonality[b]);
    run += tonal_band[b];
    if (b >= 9) run -= tonal_band[b - 9];
    // run sums the latest nine bands, and the weight favours higher positions, from 0.46 at b = 0
    // to 0.97 at b = 17.
    max_tonality = fmax2(max_tonality, (1.f + 0.03f * (f32)(b - 18)) * run);
    tilt += tonal_band[b] * (f32)(b - 8);
    st->last_band_tonality[b] = tonal_band[b];
  }
  // Leakage boosts.
  {
    f32 from[19], to[19];
    auto step = [&](i32 b) { return 0.5f * (f32)(opus_analysis_bands[b] - opus_analysis_bands[b - 1]); };
    from[0] = half_log2[0];
    to[0] = half_log2[0] - 2.5f;
    // One pass up and one down spread each level with a slope of half a unit per bin. Take two
    // bands at 10 and 3 with a step of 2: to rises to 5.5 in the weak band and from falls to 5 in
    // the strong one, so each exceeds its limit by 2.5 and gets a boost of 160.
    for (i32 b = 1; b < 19; b++) {
      from[b] = fmin2(from[b - 1] + step(b), half_log2[b]);
      to[b] = fmax2(to[b - 1] - step(b), half_log2[b] - 2.5f);
    }
    for (i32 b = 16; b >= 0; b--) {
      from[b] = fmin2(from[b + 1] + step(b + 1), from[b]);
      to[b] = fmax2(to[b + 1] - step(b + 1), to[b]);
    }
    for (i32 b = 0; b < 19; b++) {
      f32 v = floorf(0.5f + 64.f * (fmax2(0.f, to[b] - half_log2[b]) + fmax2(0.f, half_log2[b] - (from[b] + 2.5f))));
      info->leakage_boost[b] = (u8)(v > 255.f ? 255.f : v);
    }
  }
  // Spectral variability.
  f32 variability;
  {
    f32 total = 0;
    // Each spectrum is compared with its closest match among the other seven, so a sound that
    // recurs within the history scores low even if it alternates.
    for (i32 r = 0; r < 8; r++) {
      f32 best = 1e15f;
      for (i32 q = 0; q < 8; q++) {
        if (q == r) continue;
        f32 d = 0;
        for (i32 k = 0; k < OPUS_ANALYSIS_BANDS; k++) {
          f32 t = st->log_energy_hist[r][k] - st->log_energy_hist[q][k];
          d += t * t;
        }
        best = fmin2(best, d);
      }
      total += best;
    }
    variability = sqrtf(total / (8.f * 18.f));
  }
  // Bandwidth.
  i32 bandwidth = 0;
  {
    f32 fl = 0.00057f / (f32)(1u << (depth_bits - 8 > 0 ? depth_bits - 8 : 0));
    f32 floor_level = fl * fl;
    f32 mask = 0, pk = 0, below = 0, above = 0;
    i32 masked[19];
    for (i32 b = 0; b < OPUS_ANALYSIS_BANDS; b++) {
      i32 width = opus_analysis_bands[b + 1] - opus_analysis_bands[b];
      f32 E = 0;
      for (i32 i = opus_analysis_bands[b]; i < opus_analysis_bands[b + 1]; i++) E += s30 * bin_energy(i);
      pk = fmax2(pk, E);
      if (opus_analysis_bands[b] < 64) below += E;
      else above += E;
      st->mean_energy[b] = fmax2((1.f - a100) * st->mean_energy[b], E);
      f32 Em = fmax2(E, st->mean_energy[b]);
      if (E * 1e9f > pk && (Em > 3.f * floor_level * (f32)width || E > floor_level * (f32)width)) bandwidth = b + 1;
      // The threshold depends on the last bandwidth to prevent flicker: against a mask of 100, an
      // energy of 3 is masked in a band that was outside it, but not in one that was inside.
      masked[b] = E < (st->last_bandwidth >= b + 1 ? 0.01f : 0.05f) * mask;
      mask = fmax2(0.05f * mask, E);
    }
    f32 E = hp / 3600.f;
    f32 ratio = st->last_bandwidth == 20 ? 10.f : 30.f;
    above += E;
    st->mean_energy[18] = fmax2((1.f - a100) * st->mean_energy[18], E);
    f32 Em = fmax2(E, st->mean_energy[18]);
    if (Em > 3.f * ratio * floor_level * 160.f || E > ratio * floor_level * 160.f) bandwidth = 20;
    masked[18] = E < (st->last_bandwidth == 20 ? 0.01f : 0.05f) * mask;
    info->low_band_ratio = above > below ? below / above : 1.f;
    if (bandwidth == 20 && masked[18]) bandwidth = 18;
    else if (bandwidth > 0 && bandwidth <= 18 && masked[bandwidth - 1]) bandwidth -= 1;
    if (count <= 2) bandwidth = 20;
  }
  // Loudness.
  f32 L = 20.f * log10f(loudness);
  st->loudness_tracker = fmax2(st->loudness_tracker - 0.003f, L);
  st->low_energy_count = (1.f - a25) * st->low_energy_count + (L < st->loudness_tracker - 30.f ? a25 : 0.f);
  // Cepstra.
  f32 cep[8], mid[8];
  for (i32 k = 0; k < 8; k++) {
    cep[k] = mid[k] = 0;
    for (i32 b = 0; b < 16; b++) {
      f32 d = k == 0 ? 0.25f : round6(0.35355339 * cos(M_PI * k * (2 * b + 1) / 32.0));
      cep[k] += d * logE[b];
      mid[k] += d * 0.5f * (st->high_energy[b] + st->low_energy[b]);
    }
  }
  stationarity_sum /= 18.f;
  relative = count < 10 ? 0.5f : relative / 18.f;
  noise_sum /= 18.f;
  f32 activity = noise_sum + (1.f - noise_sum) * relative;
  f32 tonality = fmax2(max_tonality / 9.f, 0.8f * st->last_tonality);
  st->last_tonality = tonality;
  f32 tonality_tilt = tilt / 64.f;
  st->hist_index = (st->hist_index + 1) % 8;
  st->count = count + 1 < 10000 ? count + 1 : 10000;

  f32 f[25];
  f32* m = st->cepstrum_mem;
  f32* cm = st->cepstrum_mean;
  // m holds the four previous cepstra, newest first. The smoothing weights add up to the factor on
  // cm, so a steady cepstrum gives 0 once the mean has caught up.
  for (i32 k = 0; k < 4; k++) {
    f[k] = -0.12299f * (cep[k] + m[k + 24]) + 0.49195f * (m[k] + m[k + 16]) + 0.69693f * m[k + 8] - 1.4349f * cm[k];
    cm[k] = (1.f - a10) * cm[k] + a10 * cep[k];
  }
  for (i32 k = 0; k < 4; k++) f[4 + k] = 0.63246f * (cep[k] - m[k + 24]) + 0.31623f * (m[k] - m[k + 16]);
  for (i32 k = 0; k < 3; k++) f[8 + k] = 0.53452f * (cep[k] + m[k + 24]) - 0.26726f * (m[k] + m[k + 16]) - 0.53452f * m[k + 8];
  if (st->count > 5)
    for (i32 k = 0; k < 9; k++) st->feature_var[k] = (1.f - a10) * st->feature_var[k] + a10 * f[k] * f[k];
  // f[0] to f[3] change meaning here; the variances above needed the smoothed values first.
  for (i32 k = 0; k < 4; k++) f[k] = cep[k] - mid[k];
  for (i32 k = 0; k < 8; k++) {
    // The oldest group moves first, or newer values would be overwritten before being copied.
    m[k + 24] = m[k + 16];
    m[k + 16] = m[k + 8];
    m[k + 8] = m[k];
    m[k] = cep[k];
  }
  static const f32 bias[9] = {5.684947f, 3.475288f, 1.770634f, 1.599784f, 3.773215f,
                              2.163313f, 1.260756f, 1.116868f, 1.918795f};
  for (i32 k = 0; k < 9; k++) f[11 + k] = sqrtf(st->feature_var[k]) - bias[k];
  // Must follow the loop above, which also writes f[18]; the classifier sees this later value.
  f[18] = variability - 0.78f;
  f[20] = tonality - 0.154723f;
  f[21] = activity - 0.724643f;
  f[22] = stationarity_sum - 0.743717f;
  f[23] = tonality_tilt + 0.069216f;
  f[24] = st->low_energy_count - 0.06793f;

  memcpy(st->features, f, sizeof(f));
  const OpusAnalysisClassifier* net = st->classifier ? st->classifier : &opus_analysis_classifier_trained;
  f32 h[32], p[2];
  opus_analysis_dense_layer(&net->dense_in, h, f);
  opus_analysis_gru_layer(arena, &net->gru, st->classifier_state, h);
  opus_analysis_dense_layer(&net->dense_out, p, st->classifier_state);

  info->tonality = tonality;
  info->tonality_tilt = tonality_tilt;
  info->noise_level = noise_sum;
  info->activity = activity;
  info->music_prob = p[0];
  info->active_probability = p[1];
  info->bandwidth = bandwidth;
  info->valid = 1;
  st->last_bandwidth = bandwidth;
}

// Time advances in units of 1/400 second, eight to an entry: at a rate of 48000, 960 samples move
// read_index by one and 480 by one every second call. The entry is chosen from the position before
// that advance, which happens even when the entry is invalid.
void opus_analysis_read(OpusAnalysisState* st, OpusAnalysisResult* info, i32 frame_size) {
  const i32 R = OPUS_ANALYSIS_RING;
  i32 lookahead = st->write_index - st->read_index;
  if (lookahead < 0) lookahead += R;
  i32 pos = st->read_index;
  st->read_subcount += frame_size / (st->rate / 400);
  while (st->read_subcount >= 8) {
    st->read_subcount -= 8;
    st->read_index++;
  }
  if (st->read_index >= R) st->read_index -= R;
  if (frame_size > st->rate / 50 && pos != st->write_index) pos = (pos + 1) % R;
  // Nothing is written at write_index yet, so the newest finished entry stands in.
  if (pos == st->write_index) pos--;
  if (pos < 0) pos = R - 1;
  *info = st->results[pos];
  if (!info->valid) return;
  // Tonality over a few entries around pos, and the widest bandwidth seen.
  f32 tmax = info->tonality, tsum = info->tonality;
  i32 tcount = 1;
  i32 ahead = 0;
  i32 p = pos;
  for (i32 k = 0; k < 3; k++) {
    p = (p + 1) % R;
    if (p == st->write_index) break;
    tmax = fmax2(tmax, st->results[p].tonality);
    tsum += st->results[p].tonality;
    tcount++;
    if (st->results[p].bandwidth > info->bandwidth) info->bandwidth = st->results[p].bandwidth;
    ahead++;
  }
  p = pos;
  for (i32 k = 0; k < 6 - ahead; k++) {
    p = (p + R - 1) % R;
    if (p == st->write_index) break;
    if (st->results[p].bandwidth > info->bandwidth) info->bandwidth = st->results[p].bandwidth;
  }
  // A single strong entry still counts: 0.9 with three of 0.3 averages 0.45, but 0.7 is reported.
  info->tonality = fmax2(tsum / (f32)tcount, tmax - 0.2f);
  // Music probability with its bounds.
  i32 mpos = pos, vpos = pos;
  if (lookahead > 15) {
    mpos = (pos + 5) % R;
    vpos = (pos + 1) % R;
  }
  f32 vad = st->results[vpos].active_probability;
  f32 weight = fmax2(0.1f, vad);
  f32 total = weight;
  f32 average = weight * st->results[mpos].music_prob;
  f32 low = 1.f, high = 0.f;
  for (;;) {
    mpos = (mpos + 1) % R;
    vpos = (vpos + 1) % R;
    if (mpos == st->write_index || vpos == st->write_index) break;
    f32 a = st->results[vpos].active_probability;
    // Uses the sums before this entry joins them. A coming drop in activity widens the bounds,
    // which leaves room to postpone a switch until then; a rise pulls them the other way.
    low = fmin2(low, (average - 10.f * (vad - a)) / total);
    high = fmax2(high, (average + 10.f * (vad - a)) / total);
    weight = fmax2(0.1f, a);
    total += weight;
    average += weight * st->results[mpos].music_prob;
  }
  info->music_prob = average / total;
  low = fmax2(0.f, fmin2(low, info->music_prob));
  high = fmin2(1.f, fmax2(high, info->music_prob));
  // With little lookahead, past probabilities stand in for the future. Their share is 0.6 at a
  // lookahead of 4, and they can only widen the range.
  if (lookahead < 10) {
    f32 plow = low, phigh = high;
    i32 back = st->count - 1 < 15 ? st->count - 1 : 15;
    p = pos;
    for (i32 k = 0; k < back; k++) {
      p = (p + R - 1) % R;
      plow = fmin2(plow, st->results[p].music_prob);
      phigh = fmax2(phigh, st->results[p].music_prob);
    }
    plow = fmax2(0.f, plow - 0.1f * vad);
    phigh = fmin2(1.f, phigh + 0.1f * vad);
    f32 fr = 1.f - 0.1f * (f32)lookahead;
    low += fr * (plow - low);
    high += fr * (phigh - high);
  }
  info->music_prob_min = low;
  info->music_prob_max = high;
}
