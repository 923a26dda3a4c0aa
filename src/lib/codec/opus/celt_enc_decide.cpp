// The encoder's analyses before and around coding a CELT frame: single-tone detection, the pitch
// pre-filter, the transient detector with its tf estimate, the per-band time-frequency search,
// band boosts with importance and spreading weights, the spreading decision, dual stereo and trim.
#include <math.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/celt_decoder.h"
#include "lib/codec/opus/celt_encoder.h"
#include "lib/codec/opus/celt_pitch.h"
#include "lib/codec/opus/opus_range.h"

// Measures a CELT frame and turns the measurements into coding choices, using caller-owned arrays
// and temporary buffers from a scratch arena. In celt_encode_frame the tone estimate feeds the
// transient detector and then the pitch filter, which rewrites the input in place and updates the
// history buffers of the encoder state. The later analyses read spectra and log energies made from
// that filtered input. The boost analysis must run before the time-frequency search and the
// spreading decision, because it fills the importance and weight arrays they read. The search
// yields raw 0/1 flags, which celt_tf_write codes and replaces with table values.
static inline f32 fmin2(f32 a, f32 b) { return a < b ? a : b; }
static inline f32 fmax2(f32 a, f32 b) { return a > b ? a : b; }
static inline i32 imin2(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax2(i32 a, i32 b) { return a > b ? a : b; }
static inline f32 fclamp(f32 x, f32 lo, f32 hi) { return x < lo ? lo : (x > hi ? hi : x); }

// ---- tone detection ----

i32 celt_tone_lpc(const f32* x, i32 n, i32 d, f32* lpc) {
  // Least-squares fit of x[i + 2d] from x[i + d] and x[i], combined with the mirrored fit
  // backwards in time. lpc[0] weighs the middle sample and lpc[1] the far one, so a pure tone of w
  // radians per sample gives 2 cos(w d) and -1. n has to exceed 2 * d, or the sums are empty.
  i32 m = n - 2 * d;
  // The three correlations over the first m samples in one pass, each in eight partial sums.
  f32 r00 = 0, r01 = 0, r02 = 0;
  i32 i = 0;
#ifdef __SSE2__
  {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0;
    for (; i + 8 <= m; i += 8) {
      __m128 x0 = _mm_loadu_ps(x + i), x1 = _mm_loadu_ps(x + i + 4);
      a0 = _mm_add_ps(a0, _mm_mul_ps(x0, x0));
      a1 = _mm_add_ps(a1, _mm_mul_ps(x1, x1));
      b0 = _mm_add_ps(b0, _mm_mul_ps(x0, _mm_loadu_ps(x + i + d)));
      b1 = _mm_add_ps(b1, _mm_mul_ps(x1, _mm_loadu_ps(x + i + d + 4)));
      c0 = _mm_add_ps(c0, _mm_mul_ps(x0, _mm_loadu_ps(x + i + 2 * d)));
      c1 = _mm_add_ps(c1, _mm_mul_ps(x1, _mm_loadu_ps(x + i + 2 * d + 4)));
    }
    f32 l[4];
    _mm_storeu_ps(l, _mm_add_ps(a0, a1));
    r00 = (l[0] + l[1]) + (l[2] + l[3]);
    _mm_storeu_ps(l, _mm_add_ps(b0, b1));
    r01 = (l[0] + l[1]) + (l[2] + l[3]);
    _mm_storeu_ps(l, _mm_add_ps(c0, c1));
    r02 = (l[0] + l[1]) + (l[2] + l[3]);
  }
#endif
  for (; i < m; i++) {
    r00 += x[i] * x[i];
    r01 += x[i] * x[i + d];
    r02 += x[i] * x[i + 2 * d];
  }
  // The other correlations are the first ones with their window moved by d or 2d samples, so each
  // is derived by adding the d products that enter and subtracting the d that leave, instead of
  // running over the signal again.
  f32 r11 = r00, r22, r12 = r01;
  for (i32 j = 0; j < d; j++) r11 += x[m + j] * x[m + j] - x[j] * x[j];
  r22 = r11;
  for (i32 j = 0; j < d; j++) r22 += x[n - d + j] * x[n - d + j] - x[d + j] * x[d + j];
  for (i32 j = 0; j < d; j++) r12 += x[n - d + j] * x[m + j] - x[d + j] * x[j];
  f32 A = r00 + r22, B = 2 * r11, R = r01 + r12, S = 2 * r02;
  f32 den = A * B - R * R;
  // A nearly singular system has no usable solution and reports failure; a constant signal ends
  // here because its den is about 0. The negated comparison also sends NaN this way. Digital
  // silence passes (0 >= 0), but then gets lpc[1] = 1, which celt_tone_detect rejects.
  if (!(den >= 0.001f * A * B)) return 1;
  f32 num1 = S * B - R * R;
  if (num1 >= den) lpc[1] = 1.f;
  else if (num1 > -den) lpc[1] = num1 / den;
  else lpc[1] = -1.f;
  f32 num0 = A * R - S * R;
  // The limits are tested before dividing, so den = 0 never reaches a division. Staying just
  // inside +-2 keeps the acosf argument in celt_tone_detect strictly between -1 and 1.
  if (0.5f * num0 >= den) lpc[0] = 1.999999f;
  else if (0.5f * num0 > -den) lpc[0] = num0 / den;
  else lpc[0] = -1.999999f;
  return 0;
}

// Returns the frequency in radians per sample, or -1 with a toneishness of 0 when no tone is
// found. Channel c is read at in + c * n, and two channels are summed into a scratch copy, so the
// input stays unchanged.
f32 celt_tone_detect(Arena* scratch, const f32* in, i32 ich, i32 n, f32* toneishness) {
  f32* x = (f32*)arena_alloc(scratch, sizeof(f32) * n, 16, 0);
  memcpy(x, in, sizeof(f32) * n);
  if (ich == 2)
    for (i32 i = 0; i < n; i++) x[i] += in[n + i];
  f32 lpc[2] = {0, 0};
  i32 delay = 1;
  i32 fail = celt_tone_lpc(x, n, 1, lpc);
  // lpc[0] > 1 means the phase advances less than 60 degrees over the delay, too little for a
  // precise angle, so the delay doubles. For 0.1 rad per sample, lpc[0] is 1.99, 1.96, 1.84 and
  // 1.39 at delays 1 to 8, then -0.06 at 16, which ends the loop. The last delay tried can be 32,
  // so n must be above 64.
  while (delay <= 16 && (fail || (lpc[0] > 1.f && lpc[1] < 0.f))) {
    delay *= 2;
    fail = celt_tone_lpc(x, n, delay, lpc);
  }
  // The predictor oscillates only if its roots are complex, that is if lpc[0]^2 + 4 lpc[1] is
  // negative. Near a low tone both terms are close to 4, so the difference is taken in double.
  if (fail || (f64)lpc[0] * lpc[0] + 3.999999 * (f64)lpc[1] >= 0) {
    *toneishness = 0;
    return -1.f;
  }
  *toneishness = -lpc[1];
  // acosf gives the phase step over the whole delay; dividing by the delay brings it back to one
  // sample.
  return acosf(0.5f * lpc[0]) / (f32)delay;
}

// ---- pitch pre-filter ----

CeltPrefilterResult celt_prefilter(Arena* scratch, CeltEncoderState* st, f32* in, i32 ich, i32 N, i32 tap_in,
                                   i32 enabled, f32 tf_estimate, i32 available, f32 tone_freq, f32 toneishness) {
  const CeltConfig* mode = st->mode;
  const i32 stride = N + CELT_OVERLAP;
  f32* pre[2];
  for (i32 c = 0; c < ich; c++) {
    // pre holds the unfiltered history followed by the unfiltered new samples. It is the filter's
    // source, so filtering is not recursive, and it is also the copy from which a cancelled frame
    // is restored.
    pre[c] = (f32*)arena_alloc(scratch, sizeof(f32) * (CELT_ENC_PITCH_HISTORY + N), 16, 0);
    memcpy(pre[c], celt_enc_pitch_history(st, c), sizeof(f32) * CELT_ENC_PITCH_HISTORY);
    memcpy(pre[c] + CELT_ENC_PITCH_HISTORY, in + c * stride + CELT_OVERLAP, sizeof(f32) * N);
  }
  i32 pitch;
  f32 gain;
  if (!enabled) {
    pitch = 15;
    gain = 0;
  } else if (toneishness > 0.99f) {
    f32 f = tone_freq;
    if (f >= 0.39f) {
      // One period of a high tone would be shorter than the minimum lag of 15, so the smallest
      // suitable multiple is used. For f = 1.0 the loop stops at k = 3 (1.0 < 1.17) and the lag is
      // round(18.85) = 19.
      i32 k = 2;
      while (!(f < 0.39f * (f32)k)) k++;
      pitch = imin2((i32)floorf(6.2831855f * (f32)k / f + 0.5f), 1022);
    } else if (f > 0.006148f) {
      pitch = imin2((i32)floorf(6.2831855f / f + 0.5f), 1022);
    } else {
      pitch = 15;
    }
    gain = 0.75f;
  } else if (st->complexity < 5) {
    pitch = 15;
    gain = 0;
  } else {
    // The search runs on a half-rate mix, hence the halved length and history offset. It reports
    // an offset into the history, so the period is the distance from there to the frame start. The
    // previous period and gain are handed to the refinement that follows.
    i32 len = (CELT_ENC_PITCH_HISTORY + N) >> 1;
    f32* d = (f32*)arena_alloc(scratch, sizeof(f32) * len, 16, 0);
    celt_pitch_decimate(scratch, (const f32* const*)pre, d, len, ich, 2);
    i32 lag = 0;
    celt_pitch_lag_search(scratch, d + (CELT_ENC_PITCH_HISTORY >> 1), d, N, CELT_ENC_PITCH_HISTORY - 3 * 15, &lag);
    pitch = CELT_ENC_PITCH_HISTORY - lag;
    gain = celt_pitch_undouble(scratch, d, CELT_ENC_PITCH_HISTORY, 15, N, &pitch, st->pf_period, st->pf_gain);
    if (pitch > 1022) pitch = 1022;
    gain *= 0.7f;
  }
  if (st->analysis.valid) gain *= st->analysis.low_band_ratio;

  f32 thr;
  // A lag more than 10% away from the previous one counts as a new pitch and needs a higher gain
  // to switch on. With a pitch of 110, a previous 100 is still continuous (100 > 110 fails), while
  // a previous 98 is not (120 > 110).
  if (abs(pitch - st->pf_period) * 10 > pitch) {
    thr = 0.4f;
    if (tf_estimate > 0.98f) gain = 0;
  } else {
    thr = 0.2f;
  }
  // Small packets raise the threshold, since the filter parameters cost bits; a strong filter in
  // the previous frame lowers it, which avoids toggling. It never drops below 0.2.
  if (available < 25) thr += 0.2f;
  else if (available < 35) thr += 0.1f;
  if (st->pf_gain > 0.4f) thr -= 0.1f;
  if (st->pf_gain > 0.55f) thr -= 0.1f;
  thr = fmax2(thr, 0.2f);

  CeltPrefilterResult r = {0, pitch, 0, 0};
  if (gain < thr) {
    gain = 0;
  } else {
    // A gain within 0.1 of the previous one reuses the old value, so small fluctuations don't
    // change the coded index. The index counts steps of 3/32: a gain of 0.5 gives floor(5.83) - 1
    // = 4, decoded as 5 * 0.09375 = 0.469. The filter must use this rounded gain, because the
    // decoder knows no other.
    f32 g = fabsf(gain - st->pf_gain) < 0.1f ? st->pf_gain : gain;
    i32 qg = (i32)floorf(g * 10.666667f + 0.5f) - 1;
    r.qg = qg < 0 ? 0 : (qg > 7 ? 7 : qg);
    gain = 0.09375f * (f32)(r.qg + 1);
    r.on = 1;
  }

  // A freshly initialised state has period 0, which is below the minimum lag of the filter.
  if (st->pf_period < 15) st->pf_period = 15;
  f32 before[2] = {0, 0}, after[2] = {0, 0};
  for (i32 c = 0; c < ich; c++) {
    f32* frame = in + c * stride + CELT_OVERLAP;
    // The overlap in front of the frame is replaced by the filtered end of the previous frame, so
    // the transform sees one continuous filtered signal. The caller had put unfiltered samples
    // there for its earlier analyses.
    memcpy(in + c * stride, celt_enc_input_tail(st, c), sizeof(f32) * CELT_OVERLAP);
    // L1 norms before and after the filter, in four partial sums (the metric without its bias).
    before[c] = celt_tf_l1_metric(frame, N, 0, 0.f);
    // The negative gains subtract the pitch component. The filter fades from the old period, gain
    // and tap set to the new ones over the overlap, so this call is needed even when the new gain
    // is 0.
    celt_pitch_filter(frame, pre[c] + CELT_ENC_PITCH_HISTORY, st->pf_period, pitch, N, -st->pf_gain, -gain,
                      st->pf_tap_set, tap_in, mode->window, CELT_OVERLAP);
    after[c] = celt_tf_l1_metric(frame, N, 0, 0.f);
  }
  i32 cancel;
  if (ich == 2) {
    // Stereo filtering is dropped if either channel's L1 norm grows by more than its threshold, or
    // if neither shrinks by at least that much. With gain 0.4 and norms of 1000 and 200 the
    // thresholds are 102 and 30. Mono only requires that the norm doesn't grow.
    f32 t0 = 0.25f * gain * before[0] + 0.01f * before[1];
    f32 t1 = 0.25f * gain * before[1] + 0.01f * before[0];
    cancel = (after[0] - before[0] > t0 || after[1] - before[1] > t1) ||
             (before[0] - after[0] < t0 && before[1] - after[1] < t1);
  } else {
    cancel = after[0] > before[0];
  }
  if (cancel) {
    for (i32 c = 0; c < ich; c++) {
      f32* frame = in + c * stride + CELT_OVERLAP;
      // Cancelling restores the raw samples, then filters just the overlap again with a target
      // gain of 0. The previous frame's filter still has to fade out, because the decoder fades it
      // out as well.
      memcpy(frame, pre[c] + CELT_ENC_PITCH_HISTORY, sizeof(f32) * N);
      celt_pitch_filter(frame, pre[c] + CELT_ENC_PITCH_HISTORY, st->pf_period, pitch, CELT_OVERLAP, -st->pf_gain,
                        0.f, st->pf_tap_set, tap_in, mode->window, CELT_OVERLAP);
    }
    gain = 0;
    r.qg = 0;
    r.on = 0;
  }
  for (i32 c = 0; c < ich; c++) {
    // Two different signals are kept: the tail is the filtered end of this frame, for the next
    // overlap, while the pitch history takes the unfiltered samples from pre. The history shift
    // overlaps itself, hence memmove, and relies on N being no larger than the history.
    memcpy(celt_enc_input_tail(st, c), in + c * stride + N, sizeof(f32) * CELT_OVERLAP);
    f32* hist = celt_enc_pitch_history(st, c);
    memmove(hist, hist + N, sizeof(f32) * (CELT_ENC_PITCH_HISTORY - N));
    memcpy(hist + CELT_ENC_PITCH_HISTORY - N, pre[c] + CELT_ENC_PITCH_HISTORY, sizeof(f32) * N);
  }
  r.gain = gain;
  return r;
}

// ---- transients ----

static const u8 celt_transient_inv_table[128] = {
    255, 255, 156, 110, 86, 70, 59, 51, 45, 40, 37, 33, 31, 28, 26, 25, 23, 22, 21, 20, 19, 18, 17, 16, 16, 15,
    15,  14,  13,  13,  12, 12, 12, 12, 11, 11, 11, 10, 10, 10, 9,  9,  9,  9,  9,  9,  8,  8,  8,  8,  8,  7,
    7,   7,   7,   7,   7,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  6,  5,  5,  5,  5,  5,
    5,   5,   5,   5,   5,  5,  5,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,
    4,   4,   4,   4,   4,  4,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  2};

// dst[i] = k * src[n - 1 - i].
static void celt_reverse_scaled(const f32* src, f32* dst, i32 n, f32 k) {
  i32 i = 0;
#ifdef __SSE2__
  const __m128 vk = _mm_set1_ps(k);
  for (; i + 4 <= n; i += 4) {
    // Loads the block that ends at src[n - 1 - i] and reverses its lanes. src and dst must be
    // different buffers, as writing from the front would destroy values still to be read from the
    // back.
    __m128 v = _mm_loadu_ps(src + n - 4 - i);
    _mm_storeu_ps(dst + i, _mm_mul_ps(vk, _mm_shuffle_ps(v, v, 0x1B)));
  }
#endif
  for (; i < n; i++) dst[i] = k * src[n - 1 - i];
}

i32 celt_transient_detect(Arena* scratch, const f32* in, i32 n, i32 ich, f32 tone_freq, f32 toneishness,
                          f32* tf_estimate, i32* tf_chan) {
  // tmp and e swap roles through the steps below: filtered samples, pair energies, forward
  // smoothing, reversed smoothing, and finally the two-way envelope in tmp. Each step overwrites
  // what the one before no longer needs, so their order is fixed.
  f32* tmp = (f32*)arena_alloc(scratch, sizeof(f32) * n, 16, 0);
  f32* e = (f32*)arena_alloc(scratch, sizeof(f32) * (n / 2 + 1), 16, 0);
  const f32 decay = 0.0625f;
  i32 len2 = n / 2;
  i32 mask_metric = 0;
  *tf_chan = 0;
  for (i32 c = 0; c < ich; c++) {
    // High-pass filter. Its state update m0' = m0 + 0.5 (x_prev - m0_prev) - x is arranged so
    // that only one addition carries from one sample to the next (the rest uses values of the
    // sample before).
    f32 m0 = 0, m0_prev = 0, x_prev = 0;
    for (i32 i = 0; i < n; i++) {
      f32 x = in[c * n + i];
      tmp[i] = m0 + x;
      f32 next = m0 + ((0.5f * x_prev - x) - 0.5f * m0_prev);
      m0_prev = m0;
      m0 = next;
      x_prev = x;
    }
    // The high-pass filter starts from zero state, so its first outputs are discarded as start-up
    // ringing.
    for (i32 i = 0; i < 12; i++) tmp[i] = 0;
    // Energy of each pair of samples, then a forward and a backward smoothing (first-order
    // filters solved four values at a time).
    f32 mean = 0;
    {
      f32 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      i32 i = 0;
      for (; i + 4 <= len2; i += 4) {
        e[i] = tmp[2 * i] * tmp[2 * i] + tmp[2 * i + 1] * tmp[2 * i + 1];
        e[i + 1] = tmp[2 * i + 2] * tmp[2 * i + 2] + tmp[2 * i + 3] * tmp[2 * i + 3];
        e[i + 2] = tmp[2 * i + 4] * tmp[2 * i + 4] + tmp[2 * i + 5] * tmp[2 * i + 5];
        e[i + 3] = tmp[2 * i + 6] * tmp[2 * i + 6] + tmp[2 * i + 7] * tmp[2 * i + 7];
        s0 += e[i];
        s1 += e[i + 1];
        s2 += e[i + 2];
        s3 += e[i + 3];
      }
      mean = (s0 + s1) + (s2 + s3);
      for (; i < len2; i++) {
        e[i] = tmp[2 * i] * tmp[2 * i] + tmp[2 * i + 1] * tmp[2 * i + 1];
        mean += e[i];
      }
    }
    celt_first_order_scan(e, tmp, len2, 1.f - decay, 0.f);
    // Backward: reversed into e, then tmp[i] = 0.125 * (sum over k >= i of 0.875^(k-i) * decay *
    // forward[k]).
    celt_reverse_scaled(tmp, e, len2, decay);
    celt_first_order_scan(e, e, len2, 0.875f, 0.f);
    celt_reverse_scaled(e, tmp, len2, 0.125f);
    f32 maxE = 0;
    {
      i32 i = 0;
#ifdef __SSE2__
      __m128 vmax = _mm_setzero_ps();
      for (; i + 4 <= len2; i += 4) vmax = _mm_max_ps(vmax, _mm_loadu_ps(tmp + i));
      vmax = _mm_max_ps(vmax, _mm_shuffle_ps(vmax, vmax, 0x4E));
      vmax = _mm_max_ps(vmax, _mm_shuffle_ps(vmax, vmax, 0xB1));
      maxE = _mm_cvtss_f32(vmax);
#endif
      for (; i < len2; i++) maxE = fmax2(maxE, tmp[i]);
    }
    // The envelope is scaled by the geometric mean of its peak and half the average energy. For a
    // steady signal of pair energy E the mean is 0.707 * E * len2, so the index becomes 64 * 1.414
    // = 90.
    f32 prod = maxE * mean * 0.5f;
    mean = sqrtf((f32)((f64)prod * (f64)len2));
    f32 norm = (f32)len2 / (mean + 1e-15f);
    i32 unmask = 0;
    for (i32 i = 12; i < len2 - 5; i += 4) {
      f32 v = floorf((tmp[i] + 1e-15f) * norm * 64.f);
      // Clamps to the 128 table entries and maps NaN to 0, since converting such floats to an
      // integer is undefined.
      i32 id = v != v ? 0 : (v > 127.f ? 127 : (v < 0.f ? 0 : (i32)v));
      unmask += celt_transient_inv_table[id];
    }
    // The loop reads about (len2 - 17) / 4 positions and the divisor is 6 * (len2 - 17), so the
    // metric is the average table entry times 256 / 24 and doesn't depend on the frame length. The
    // channel with the largest metric decides.
    unmask = 256 * unmask / (6 * len2 - 102);
    if (unmask > mask_metric) {
      mask_metric = unmask;
      *tf_chan = c;
    }
  }
  i32 is_transient = mask_metric > 200;
  // The envelope of a very low tone swings within the frame like an attack does, so a clear tone
  // below 0.026 rad per sample (about 200 Hz at 48 kHz) is never called transient.
  if (toneishness > 0.98f && tone_freq < 0.026f) {
    is_transient = 0;
    mask_metric = 0;
  }
  // Maps the metric to an estimate between 0 and 0.993. A metric of 200 gives sqrt(5400) - 42 =
  // 31.5, then sqrt(0.0069 * 31.5 - 0.139) = 0.28; metrics up to about 143 give 0.
  f32 tf_max = fmin2(fmax2(0.f, sqrtf((f32)(27 * mask_metric)) - 42.f), 163.f);
  *tf_estimate = sqrtf((f32)fmax(0.0, 0.0069 * (f64)tf_max - 0.139));
  return is_transient;
}

// Compares the new band energies with the previous frame's, after spreading the old ones by 1 less
// per band in both directions so that a peak moving to a neighbouring band isn't taken for an
// attack. An average rise above 1 (a doubled amplitude, as the logs are base 2) reports a
// transient. Negative levels count as 0, and bands 0, 1 and the last are left out.
i32 celt_transient_patch_check(const f32* new_log, const f32* old_log, i32 start, i32 end, i32 ch) {
  f32 s[CELT_BANDS];
  auto old_at = [&](i32 i) { return ch == 1 ? old_log[i] : fmax2(old_log[i], old_log[CELT_BANDS + i]); };
  s[start] = old_at(start);
  for (i32 i = start + 1; i < end; i++) s[i] = fmax2(s[i - 1] - 1.f, old_at(i));
  for (i32 i = end - 2; i >= start; i--) s[i] = fmax2(s[i], s[i + 1] - 1.f);
  f32 diff = 0;
  i32 lo = imax2(2, start);
  for (i32 c = 0; c < ch; c++)
    for (i32 i = lo; i < end - 1; i++) diff += fmax2(0.f, fmax2(0.f, new_log[c * CELT_BANDS + i]) - fmax2(0.f, s[i]));
  i32 count = ch * (end - 1 - lo);
  if (count <= 0) return 0;
  return diff / (f32)count > 1.f;
}

// ---- time-frequency resolution ----

f32 celt_tf_l1_metric(const f32* x, i32 n, i32 lm, f32 bias) {
  // Four partial sums (one vector), as the inner product keeps them.
  i32 i = 0;
#ifdef __SSE2__
  __m128 acc = _mm_setzero_ps();
  // Clearing the sign bit with andnot is the vector form of fabsf.
  const __m128 sign_bit = _mm_set1_ps(-0.f);
  for (; i + 4 <= n; i += 4) acc = _mm_add_ps(acc, _mm_andnot_ps(sign_bit, _mm_loadu_ps(x + i)));
  f32 lanes[4];
  _mm_storeu_ps(lanes, acc);
  f32 l1 = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
  f32 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += fabsf(x[i]);
    s1 += fabsf(x[i + 1]);
    s2 += fabsf(x[i + 2]);
    s3 += fabsf(x[i + 3]);
  }
  f32 l1 = (s0 + s1) + (s2 + s3);
#endif
  for (; i < n; i++) l1 += fabsf(x[i]);
  // The lm argument scales the norm by 1 + lm * bias. A positive bias makes finer time resolution
  // look more expensive, a negative one favours it.
  return l1 + (f32)lm * bias * l1;
}

i32 celt_tf_analysis(Arena* scratch, const CeltConfig* mode, i32 bands, i32 is_transient, i32* tf_res, i32 lambda,
                     const f32* X, i32 N, i32 LM, f32 tf_estimate, i32 tf_chan, const i32* importance) {
  const i16* edge = mode->band_edges;
  // The bias runs from 0.02 for a stationary frame down to -0.01 once tf_estimate reaches 0.75,
  // which tilts the choice towards time resolution.
  f32 bias = 0.04f * fmax2(-0.25f, 0.5f - tf_estimate);
  i32 metric[CELT_BANDS], path0[CELT_BANDS], path1[CELT_BANDS];
  // Sized by the last band, so no earlier band may be wider.
  i32 maxn = (edge[bands] - edge[bands - 1]) << LM;
  f32* t = (f32*)arena_alloc(scratch, sizeof(f32) * (maxn + 1), 16, 0);
  f32* t1 = (f32*)arena_alloc(scratch, sizeof(f32) * (maxn + 1), 16, 0);
  for (i32 i = 0; i < bands; i++) {
    i32 N0 = edge[i + 1] - edge[i];
    i32 n = N0 << LM;
    i32 narrow = N0 == 1;
    memcpy(t, X + tf_chan * N + (edge[i] << LM), sizeof(f32) * n);
    f32 best = celt_tf_l1_metric(t, n, is_transient ? LM : 0, bias);
    i32 level = 0;
    if (is_transient && !narrow) {
      // Tries one step in the opposite direction from the loop below. It works on a copy because
      // that loop transforms t in place and needs it untouched.
      memcpy(t1, t, sizeof(f32) * n);
      celt_haar_step(t1, n >> LM, 1 << LM);
      f32 L = celt_tf_l1_metric(t1, n, LM + 1, bias);
      if (L < best) {
        best = L;
        level = -1;
      }
    }
    i32 kmax = LM + (!(is_transient || narrow) ? 1 : 0);
    for (i32 k = 0; k < kmax; k++) {
      celt_haar_step(t, n >> k, 1 << k);
      f32 L = celt_tf_l1_metric(t, n, is_transient ? LM - k - 1 : k + 1, bias);
      if (L < best) {
        best = L;
        level = k + 1;
      }
    }
    // Levels are stored doubled so that a half level can be expressed. A one-bin band can't try
    // the extra step, so at either end of its range it is moved half a level, which keeps it from
    // pulling the decision to one side.
    metric[i] = is_transient ? 2 * level : -2 * level;
    if (narrow && (metric[i] == 0 || metric[i] == -2 * LM)) metric[i] -= 1;
  }
  auto T = [&](i32 sel, i32 x) { return (i32)celt_tf_select_table[LM][4 * is_transient + 2 * sel + x]; };
  auto d = [&](i32 i, i32 sel, i32 x) { return importance[i] * abs(metric[i] - 2 * T(sel, x)); };
  i32 cost[2];
  for (i32 sel = 0; sel < 2; sel++) {
    // Finds the cheapest flag sequence by dynamic programming: c0 and c1 are the best costs of
    // ending at this band with flag 0 or 1, and each flag change costs lambda. With lambda 80 and
    // importance 13, a band one level off costs 26, so flipping it alone for 160 doesn't pay.
    i32 c0 = d(0, sel, 0);
    i32 c1 = d(0, sel, 1) + (is_transient ? 0 : lambda);
    for (i32 i = 1; i < bands; i++) {
      i32 n0 = imin2(c0, c1 + lambda) + d(i, sel, 0);
      i32 n1 = imin2(c0 + lambda, c1) + d(i, sel, 1);
      c0 = n0;
      c1 = n1;
    }
    cost[sel] = imin2(c0, c1);
  }
  // The second table set is chosen for transient frames only. The pass is then repeated for the
  // chosen set, this time recording in path0 and path1 which flag each best cost came from.
  i32 tf_select = is_transient && cost[1] < cost[0] ? 1 : 0;
  i32 c0 = d(0, tf_select, 0);
  i32 c1 = d(0, tf_select, 1) + (is_transient ? 0 : lambda);
  for (i32 i = 1; i < bands; i++) {
    i32 from0 = c0, from1 = c1 + lambda;
    i32 n0;
    if (from0 < from1) {
      n0 = from0;
      path0[i] = 0;
    } else {
      n0 = from1;
      path0[i] = 1;
    }
    from0 = c0 + lambda;
    from1 = c1;
    i32 n1;
    if (from0 < from1) {
      n1 = from0;
      path1[i] = 0;
    } else {
      n1 = from1;
      path1[i] = 1;
    }
    c0 = n0 + d(i, tf_select, 0);
    c1 = n1 + d(i, tf_select, 1);
  }
  tf_res[bands - 1] = c0 < c1 ? 0 : 1;
  // Walks back from the cheaper end state: the entry at i + 1 tells which flag band i had on the
  // best path.
  for (i32 i = bands - 2; i >= 0; i--) tf_res[i] = tf_res[i + 1] == 1 ? path1[i + 1] : path0[i + 1];
  return tf_select;
}

void celt_tf_write(i32 start, i32 end, i32 is_transient, i32* tf_res, i32 LM, i32 tf_select, RangeCoder* coder) {
  u32 budget = coder->storage * 8;
  u32 tell = (u32)range_tell(coder);
  u32 logp = is_transient ? 2 : 4;
  // One bit is held back for tf_select, so the flags can't use it up. The decoder derives the same
  // reservation from the same numbers.
  i32 reserve = LM > 0 && tell + logp + 1 <= budget;
  budget -= (u32)reserve;
  i32 curr = 0, changed = 0;
  for (i32 i = start; i < end; i++) {
    if (tell + logp <= budget) {
      // Only changes against the previous flag are coded. When a flag no longer fits, the band
      // inherits the current value, which is what a decoder assumes.
      range_enc_bit(coder, tf_res[i] ^ curr, logp);
      tell = (u32)range_tell(coder);
      curr = tf_res[i];
      changed |= curr;
    } else {
      tf_res[i] = curr;
    }
    logp = is_transient ? 4 : 5;
  }
  // tf_select is sent only if the two table sets differ for the flags in use; otherwise it is
  // forced to 0 to agree with the decoder.
  if (reserve && celt_tf_select_table[LM][4 * is_transient + changed] !=
                     celt_tf_select_table[LM][4 * is_transient + 2 + changed])
    range_enc_bit(coder, tf_select, 1);
  else
    tf_select = 0;
  // From here on tf_res holds the table's resolution changes, not flags. A second call on the same
  // array would index the table wrongly.
  for (i32 i = start; i < end; i++) tf_res[i] = celt_tf_select_table[LM][4 * is_transient + 2 * tf_select + tf_res[i]];
}

// ---- band decisions ----

static f32 median3(f32 a, f32 b, f32 c) {
  if (a > b) {
    f32 t = a;
    a = b;
    b = t;
  }
  if (b > c) b = c;
  return a > b ? a : b;
}

static f32 median5(const f32* x) {
  f32 v[5];
  memcpy(v, x, sizeof(v));
  for (i32 i = 1; i < 5; i++)
    for (i32 j = i; j > 0 && v[j - 1] > v[j]; j--) {
      f32 t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
  return v[2];
}

CeltBoostResult celt_band_boost_analysis(Arena* scratch, const CeltConfig* mode, const f32* log1, const f32* log2,
                                         const f32* band_log, i32 start, i32 end, i32 ch, i32 lsb_depth,
                                         i32 is_transient, i32 constrained_vbr, i32 LM, i32 effective_bytes,
                                         const OpusAnalysisResult* analysis, f32 tone_freq, f32 toneishness,
                                         i32* offsets, i32* importance, i32* spread_weight) {
  const i16* edge = mode->band_edges;
  const i32 M = 1 << LM;
  CeltBoostResult r = {0, 0};
  for (i32 i = 0; i < CELT_BANDS; i++) offsets[i] = 0;
  f32 floor_[CELT_BANDS];
  // The level below which a band counts as inaudible, in the same mean-removed log2 scale as the
  // energies. Its quadratic term grows from 0.155 in band 0 to 3.875 in band 20.
  for (i32 i = 0; i < end; i++)
    floor_[i] = 0.0625f * (f32)mode->log_n[i] + 0.5f + (f32)(9 - lsb_depth) - celt_band_means[i] +
                0.0062f * (f32)((i + 5) * (i + 5));
  f32 max_depth = -31.9f;
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end; i++) max_depth = fmax2(max_depth, log1[c * CELT_BANDS + i] - floor_[i]);
  r.max_depth = max_depth;

  f32 mask[CELT_BANDS], sig[CELT_BANDS];
  for (i32 i = 0; i < end; i++) {
    mask[i] = log1[i] - floor_[i];
    if (ch == 2) mask[i] = fmax2(mask[i], log1[CELT_BANDS + i] - floor_[i]);
    sig[i] = mask[i];
  }
  // Spreads the masking by 2 less per band upwards and 3 less downwards. A band at or above its
  // mask keeps weight 32 and each whole step below halves it, with 1 as the minimum: 2 below gives
  // a shift of 2 and weight 8.
  for (i32 i = 1; i < end; i++) mask[i] = fmax2(mask[i], mask[i - 1] - 2.f);
  for (i32 i = end - 2; i >= 0; i--) mask[i] = fmax2(mask[i], mask[i + 1] - 3.f);
  for (i32 i = 0; i < end; i++) {
    f32 smr = sig[i] - fmax2(mask[i], fmax2(0.f, max_depth - 12.f));
    i32 shift = -(i32)floorf(smr + 0.5f);
    shift = shift < 0 ? 0 : (shift > 5 ? 5 : shift);
    spread_weight[i] = 32 >> shift;
  }
  // With so few bytes no boosts are given, and importance gets the neutral 13 that an excess of 0
  // would produce. offsets and spread_weight are already valid here.
  if (effective_bytes < 30 + 5 * LM) {
    for (i32 i = start; i < end; i++) importance[i] = 13;
    return r;
  }
  f32* follower = (f32*)arena_alloc(scratch, sizeof(f32) * 2 * CELT_BANDS, 16, 0);
  f32 e[CELT_BANDS];
  i32 last = 0;
  for (i32 c = 0; c < ch; c++) {
    f32* f = follower + c * CELT_BANDS;
    for (i32 i = 0; i < end; i++) e[i] = log2[c * CELT_BANDS + i];
    if (LM == 0)
      for (i32 i = 0; i < imin2(8, end); i++) e[i] = fmax2(log2[c * CELT_BANDS + i], band_log[c * CELT_BANDS + i]);
    f[0] = e[0];
    for (i32 i = 1; i < end; i++) {
      // The follower is a smooth lower envelope: it climbs at most 1.5 per band from the left and
      // 2 per band from the right, starting at the last clear rise. The medians less 1 then lift
      // it, so a single dip can't pull it down. Whatever sticks out above it is a boost candidate.
      if (e[i] > e[i - 1] + 0.5f) last = i;
      f[i] = fmin2(f[i - 1] + 1.5f, e[i]);
    }
    for (i32 i = last - 1; i >= 0; i--) f[i] = fmin2(f[i], fmin2(f[i + 1] + 2.f, e[i]));
    for (i32 i = 2; i < end - 2; i++) f[i] = fmax2(f[i], median5(e + i - 2) - 1.f);
    f32 m3 = median3(e[0], e[1], e[2]) - 1.f;
    f[0] = fmax2(f[0], m3);
    f[1] = fmax2(f[1], m3);
    m3 = median3(e[end - 3], e[end - 2], e[end - 1]) - 1.f;
    f[end - 2] = fmax2(f[end - 2], m3);
    f[end - 1] = fmax2(f[end - 1], m3);
    for (i32 i = 0; i < end; i++) f[i] = fmax2(f[i], floor_[i]);
  }
  f32 b[CELT_BANDS];
  for (i32 i = start; i < end; i++) {
    if (ch == 2) {
      f32* f0 = follower;
      f32* f1 = follower + CELT_BANDS;
      // A channel's follower is raised to within 4 of the other's, as a much louder channel hides
      // detail in the quiet one.
      f1[i] = fmax2(f1[i], f0[i] - 4.f);
      f0[i] = fmax2(f0[i], f1[i] - 4.f);
      b[i] = 0.5f * (fmax2(0.f, log1[i] - f0[i]) + fmax2(0.f, log1[CELT_BANDS + i] - f1[i]));
    } else {
      b[i] = fmax2(0.f, log1[i] - follower[i]);
    }
    // Grows from 13 at no excess to 26 at an excess of 1 and 208 at 4 or more. It is taken before
    // the adjustments below, which affect the boosts only.
    importance[i] = (i32)floorf(0.5f + 13.f * celt_pow2_approx(fmin2(b[i], 4.f)));
  }
  for (i32 i = start; i < end; i++) {
    if (constrained_vbr && !is_transient) b[i] *= 0.5f;
    if (i < 8) b[i] *= 2.f;
    if (i >= 12) b[i] *= 0.5f;
  }
  if (toneishness > 0.98f) {
    // The factor is 120 / pi, which converts radians per sample to bins of the short transform,
    // the unit of edge; 1 kHz at 48 kHz lands on bin 5. The tests are nested, so the band with the
    // tone gains 4.5 and one whose edge is 3 bins away 0.5.
    i32 bin = (i32)floorf(0.5f + tone_freq * 38.197186f);
    for (i32 i = start; i < end; i++) {
      if (edge[i] <= bin && bin <= edge[i + 1]) b[i] += 2.f;
      if (edge[i] - 1 <= bin && bin <= edge[i + 1] + 1) b[i] += 1.f;
      if (edge[i] - 2 <= bin && bin <= edge[i + 1] + 2) b[i] += 1.f;
      if (edge[i] - 3 <= bin && bin <= edge[i + 1] + 3) b[i] += 0.5f;
    }
    if (bin >= edge[end]) {
      b[end - 1] += 2.f;
      b[end - 2] += 1.f;
    }
  }
  if (analysis && analysis->valid)
    for (i32 i = start; i < imin2(19, end); i++) b[i] += (f32)analysis->leakage_boost[i] / 64.f;
  i32 total = 0;
  for (i32 i = start; i < end; i++) {
    f32 bb = fmin2(b[i], 4.f);
    // Boosts are counted in steps and bits in eighths of a bit. The step sizes must match quanta
    // in celt_encode_frame: 8 * width for narrow bands, 48 for medium ones, width for wide ones. A
    // width of 16 and an excess of 2 give 5 steps, or 240 eighths.
    i32 width = ch * (edge[i + 1] - edge[i]) * M;
    i32 boost, bits;
    if (width < 6) {
      boost = (i32)bb;
      bits = boost * width * 8;
    } else if (width <= 48) {
      boost = (i32)(bb * (f32)width * 0.16666667f);
      bits = boost * 48;
    } else {
      boost = (i32)(bb * 8.f);
      bits = boost * width;
    }
    if (constrained_vbr && !is_transient && (total + bits) >> 6 > 2 * effective_bytes / 3) {
      i32 cap = ((2 * effective_bytes) / 3) * 64;
      offsets[i] = cap - total;
      total = cap;
      break;
    }
    offsets[i] = boost;
    total += bits;
  }
  r.total_boost = total;
  return r;
}

i32 celt_spread_decide(const CeltConfig* mode, const f32* X, i32* shape_average, i32 last, i32* high_band_average,
                       i32* tap_set, i32 update_tap_set, i32 end, i32 ch, i32 M, const i32* spread_weight) {
  const i16* edge = mode->band_edges;
  i32 N0 = M * CELT_SHORT_MDCT;  // the frame size: channel c starts at X + c * N0
  // Besides ending early for tiny frames, this guarantees that the last band passes the n <= 8
  // test below, so weights can't be 0 at the division.
  if (M * (edge[end] - edge[end - 1]) <= 8) return CELT_SPREAD_NONE;
  i32 sum = 0, weights = 0, hf = 0;
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end; i++) {
      i32 n = M * (edge[i + 1] - edge[i]);
      if (n <= 8) continue;
      const f32* x = X + M * edge[i] + c * N0;
      i32 t0 = 0, t1 = 0, t2 = 0, j = 0;
#ifdef __SSE2__
      {
        const __m128 vn = _mm_set1_ps((f32)n), l0 = _mm_set1_ps(0.25f), l1 = _mm_set1_ps(0.0625f),
                     l2 = _mm_set1_ps(0.015625f);
        __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0;
        for (; j + 4 <= n; j += 4) {
          __m128 v = _mm_loadu_ps(x + j);
          // Bands have unit energy, so x * x * n averages 1 and the three limits count
          // coefficients far below average. A true comparison is an all-ones mask, that is -1, so
          // subtracting it counts up.
          __m128 x2n = _mm_mul_ps(_mm_mul_ps(v, v), vn);
          c0 = _mm_sub_epi32(c0, _mm_castps_si128(_mm_cmplt_ps(x2n, l0)));
          c1 = _mm_sub_epi32(c1, _mm_castps_si128(_mm_cmplt_ps(x2n, l1)));
          c2 = _mm_sub_epi32(c2, _mm_castps_si128(_mm_cmplt_ps(x2n, l2)));
        }
        i32 lanes[4];
        _mm_storeu_si128((__m128i*)lanes, c0);
        t0 = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        _mm_storeu_si128((__m128i*)lanes, c1);
        t1 = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        _mm_storeu_si128((__m128i*)lanes, c2);
        t2 = lanes[0] + lanes[1] + lanes[2] + lanes[3];
      }
#endif
      for (; j < n; j++) {
        f32 x2n = x[j] * x[j] * (f32)n;
        t0 += x2n < 0.25f;
        t1 += x2n < 0.0625f;
        t2 += x2n < 0.015625f;
      }
      if (i > CELT_BANDS - 4) hf += 32 * (t1 + t0) / n;
      // Scores 0 to 3 by how many limits at least half of the coefficients stay under; a high
      // score means the energy sits in few peaks.
      sum += spread_weight[i] * ((2 * t2 >= n) + (2 * t1 >= n) + (2 * t0 >= n));
      weights += spread_weight[i];
    }
  if (update_tap_set) {
    // hf is nonzero only if a band from 18 up was visited, so end - 17 is positive here. The +-4
    // below adds hysteresis: an average of 20 keeps any tap set, being read as 24, 20 or 16.
    if (hf) hf = hf / (ch * (end - 17));
    *high_band_average = (*high_band_average + hf) >> 1;
    i32 h = *high_band_average;
    if (*tap_set == 2) h += 4;
    else if (*tap_set == 0) h -= 4;
    *tap_set = h > 22 ? 2 : (h > 18 ? 1 : 0);
  }
  sum = (sum * 256) / weights;
  sum = (sum + *shape_average) >> 1;
  *shape_average = sum;
  // Blends the smoothed score with the previous decision so the choice doesn't flicker. With sum =
  // 256 and last = 2 this is (768 + 128 + 66) >> 2 = 240, which selects normal spreading. Peaky
  // spectra score high and get less spreading.
  i32 s = (3 * sum + ((3 - last) << 7) + 64 + 2) >> 2;
  if (s < 80) return CELT_SPREAD_AGGRESSIVE;
  if (s < 256) return CELT_SPREAD_NORMAL;
  if (s < 384) return CELT_SPREAD_LIGHT;
  return CELT_SPREAD_NONE;
}

i32 celt_dual_stereo_decide(const CeltConfig* mode, const f32* X, i32 LM, i32 N) {
  const i16* edge = mode->band_edges;
  f32 lr = 1e-15f, ms = 1e-15f;
  for (i32 i = 0; i < 13; i++)
    for (i32 j = edge[i] << LM; j < edge[i + 1] << LM; j++) {
      f32 l = X[j], r = X[N + j];
      lr += fabsf(l) + fabsf(r);
      ms += fabsf(l + r) + fabsf(l - r);
    }
  // Compares the L1 norms of left/right and mid/side over the first 13 bands. thetas charges
  // mid/side for its extra angle parameters. Where one channel is silent, ms * 0.707 is 1.41 times
  // lr and dual stereo wins; where both are equal it is 0.71 times lr.
  f32 thetas = LM <= 1 ? 5.f : 13.f;
  f32 w = (f32)(edge[13] << (LM + 1));
  return (w + thetas) * ms * 0.707107f > w * lr;
}

i32 celt_trim_decide(const CeltConfig* mode, const f32* X, const f32* log1, i32 end, i32 LM, i32 ch, i32 N,
                     const OpusAnalysisResult* analysis, f32* mid_side_saving, f32 tf_estimate, i32 intensity,
                     i32 equiv_rate) {
  const i16* edge = mode->band_edges;
  f32 trim;
  // Starts from 4 at low rates and climbs in steps of 1/16 to 5; 72000 gives 4 + 7 * 0.0625 =
  // 4.44.
  if (equiv_rate < 64000) trim = 4.f;
  else if (equiv_rate < 80000) trim = 4.f + (f32)((equiv_rate - 64000) >> 10) * 0.0625f;
  else trim = 5.f;
  if (ch == 2) {
    f32 p[CELT_BANDS];
    f32 s = 0;
    for (i32 i = 0; i < 8; i++) {
      i32 lo = edge[i] << LM, n = (edge[i + 1] - edge[i]) << LM;
      // On unit-energy bands the inner product is the correlation between the channels.
      p[i] = celt_inner_product(X + lo, X + N + lo, n);
      s += p[i];
    }
    f32 q, q2;
    if (fabsf(s / 8.f) <= 1.f) {
      q = fabsf(s / 8.f);
      q2 = (s / 8.f) * (s / 8.f);
    } else {
      q = q2 = 1.f;
    }
    f32 mn = q;
    for (i32 i = 8; i < intensity; i++) {
      i32 lo = edge[i] << LM, n = (edge[i + 1] - edge[i]) << LM;
      mn = fmin2(mn, fabsf(celt_inner_product(X + lo, X + N + lo, n)));
    }
    f32 mn2 = fabsf(mn) <= 1.f ? mn * mn : 1.f;
    // The 1.001 keeps the logarithm's argument positive at full correlation, where it gives about
    // -10 and the trim loses the maximum of 4. The saving handed to the rate control may rise by
    // only 0.25 per frame but falls at once.
    f32 lx = celt_log2_approx(1.001f - q2);
    f32 lx2 = fmax2(0.5f * lx, celt_log2_approx(1.001f - mn2));
    trim += fmax2(-4.f, 0.75f * lx);
    *mid_side_saving = fmin2(*mid_side_saving + 0.25f, -0.5f * lx2);
  }
  f32 d = 0;
  // The weights run from 2 - end to end - 2 and cancel out, so d measures spectral tilt
  // independent of level. More energy in the high bands lowers the trim.
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end - 1; i++) d += log1[c * CELT_BANDS + i] * (f32)(2 + 2 * i - end);
  trim -= fclamp(d / (f32)(ch * (end - 1)) * 0.16666667f + 0.16666667f, -2.f, 2.f);
  trim -= 2.f * tf_estimate;
  if (analysis && analysis->valid) trim -= fclamp(2.f * analysis->tonality_tilt + 0.1f, -2.f, 2.f);
  i32 t = (i32)floorf(trim + 0.5f);
  return t < 0 ? 0 : (t > 10 ? 10 : t);
}
