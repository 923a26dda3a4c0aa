// The CELT frame encoder: budget and rate control, silence, pre-emphasis, transforms and band
// energies, then the frame's symbols in the order a CELT decoder reads them.
#include "lib/codec/opus/celt_encoder.h"

#include <math.h>
#include <string.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_alloc.h"
#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/celt_energy.h"
#include "lib/codec/opus/celt_mdct.h"
#include "lib/codec/opus/opus_range.h"

// Encodes a frame of PCM into a CELT range-coder stream and carries the encoder state from frame
// to frame. celt_encode_frame drives the rest: it fixes a byte budget, pre-emphasises and filters
// the input, transforms it, normalises the bands, and writes the symbols. Their order and the
// conditions for skipping one mirror what a decoder can work out, so neither may change alone. The
// frame size can shrink up to the rate control step and is final from there, since the bit
// allocation depends on it. Previous band energies, pitch filter settings and rate counters are
// replaced only after their last use.
static inline i32 imin2(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax2(i32 a, i32 b) { return a > b ? a : b; }
static inline f32 fmin2(f32 a, f32 b) { return a < b ? a : b; }
static inline f32 fmax2(f32 a, f32 b) { return a > b ? a : b; }

// Everything not set here starts at zero, including bitrate, which celt_encode_frame reads to size
// its frames. The history buffer is only referenced, not cleared or copied, so it has to outlive
// the state.
void celt_encoder_init(CeltEncoderState* st, f32* history, i32 channels, i32 complexity) {
  memset(st, 0, sizeof(*st));
  st->mode = celt_mode_get();
  st->history = history;
  st->channels = channels;
  st->stream_channels = channels;
  st->complexity = complexity;
  st->end_band = CELT_BANDS;
  st->spread = CELT_SPREAD_NORMAL;
  st->intra_distortion = 1.0f;
  st->shape_average = 256;
}

f32 celt_max_abs(const f32* x, i32 n) {
  if (n <= 0) return 0;
  f32 mx = x[0], mn = x[0];
  i32 i = 1;
#ifdef __SSE__
  // Four lanes at a time with the same comparisons (a NaN never replaces a kept value, a NaN
  // first sample stays), then the lanes.
  if (n >= 8) {
    __m128 vmx = _mm_set1_ps(x[0]), vmn = vmx;
    for (i = 0; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(x + i);
      vmx = _mm_max_ps(v, vmx);  // v > vmx ? v : vmx
      vmn = _mm_min_ps(v, vmn);  // v < vmn ? v : vmn
    }
    f32 a[4], b[4];
    _mm_storeu_ps(a, vmx);
    _mm_storeu_ps(b, vmn);
    for (i32 k = 0; k < 4; k++) {
      mx = a[k] > mx ? a[k] : mx;
      mn = b[k] < mn ? b[k] : mn;
    }
  }
#endif
  for (; i < n; i++) {
    mx = x[i] > mx ? x[i] : mx;
    mn = x[i] < mn ? x[i] : mn;
  }
  // The extremes are tracked separately, so the sign is dealt with once at the end: a minimum of
  // -3 and a maximum of 2 give 3.
  return mx > -mn ? mx : -mn;
}

// Splits x into exponent and mantissa m, then uses the top three mantissa bits k: A[k] is 1 / (1 +
// k / 8) and B[k] its log2 counterpart. y stays within +-0.0625, where a short polynomial
// suffices. For 12 the exponent is 3 and k is 4, giving 3 + 0.585. x must be positive and normal.
f32 celt_log2_approx(f32 x) {
  static const f32 A[8] = {1.f, 0.8888889f, 0.8f, 0.72727275f, 0.6666667f, 0.61538464f, 0.5714286f, 0.53333336f};
  static const f32 B[8] = {0.f, 0.169925f, 0.32192808f, 0.45943162f, 0.5849625f, 0.7004397f, 0.80735493f, 0.9068906f};
  u32 bits;
  memcpy(&bits, &x, 4);
  i32 e = (i32)(bits >> 23) - 127;
  u32 mbits = (bits & 0x007FFFFFu) | 0x3F800000u;
  f32 m;
  memcpy(&m, &mbits, 4);
  i32 k = (i32)((bits >> 20) & 7);
  f32 y = m * A[k] - 1.0625f;
  return (f32)e + B[k] + 0.08746284f + y * (1.3578296f + y * (-0.63897705f + y * (0.40197125f - 0.28415444f * y)));
}

// Scales to 16-bit range and subtracts coef times the previous sample. The memory already holds
// that product, so consecutive calls join without a seam. stride picks one channel out of
// interleaved input.
void celt_preemphasize(const f32* pcm, f32* out, i32 n, i32 stride, f32 coef, f32* memory, i32 clip) {
  f32 m = *memory;
  for (i32 i = 0; i < n; i++) {
    f32 x = 32768.f * pcm[stride * i];
    if (clip) x = x < -65536.f ? -65536.f : (x > 65536.f ? 65536.f : x);
    out[i] = x - m;
    m = coef * x;
  }
  *memory = m;
}

void celt_compute_mdcts(Arena* scratch, const CeltConfig* mode, i32 short_blocks, const f32* in, f32* out, i32 ch,
                        i32 ich, i32 LM) {
  i32 B, n, shift;
  // A transient frame uses 2^LM short transforms, each starting n samples after the last. Their
  // outputs are interleaved with stride B, so coefficients of equal frequency lie side by side and
  // the band edges apply to both layouts.
  if (short_blocks) {
    B = 1 << LM;
    n = CELT_SHORT_MDCT;
    shift = 3;
  } else {
    B = 1;
    n = CELT_SHORT_MDCT << LM;
    shift = 3 - LM;
  }
  for (i32 c = 0; c < ich; c++)
    for (i32 b = 0; b < B; b++)
      celt_mdct(scratch, &mode->mdct, in + c * (B * n + CELT_OVERLAP) + b * n, out + b + c * n * B, mode->window,
                CELT_OVERLAP, shift, B);
  // Stereo input coded as mono is mixed after the transform, which gives the same result because
  // the transform is linear. The second channel's half of out stays behind and must not be read as
  // a mono spectrum.
  if (ich == 2 && ch == 1) {
    i32 N = B * n;
    for (i32 i = 0; i < N; i++) out[i] = (out[i] + out[N + i]) * 0.5f;
  }
}

void celt_band_energies(const CeltConfig* mode, const f32* spectrum, f32* amplitudes, i32 end, i32 ch, i32 LM) {
  const i16* edge = mode->band_edges;
  i32 N = CELT_SHORT_MDCT << LM;
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end; i++) {
      // The tiny start value keeps the amplitude of a silent band above 0, so its logarithm stays
      // finite and the division in celt_normalise_bands is defined.
      f32 s = 1e-27f;
      for (i32 j = edge[i] << LM; j < edge[i + 1] << LM; j++) s += spectrum[c * N + j] * spectrum[c * N + j];
      amplitudes[c * CELT_BANDS + i] = sqrtf(s);
    }
}

void celt_band_log_energies(const CeltConfig* mode, i32 end, const f32* amplitudes, f32* log_energies, i32 ch) {
  (void)mode;
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end; i++)
      log_energies[c * CELT_BANDS + i] = celt_log2_approx(amplitudes[c * CELT_BANDS + i]) - celt_band_means[i];
}

void celt_normalise_bands(const CeltConfig* mode, const f32* spectrum, f32* X, const f32* amplitudes, i32 end, i32 ch,
                          i32 M) {
  const i16* edge = mode->band_edges;
  i32 N = CELT_SHORT_MDCT * M;
  for (i32 c = 0; c < ch; c++)
    for (i32 i = 0; i < end; i++) {
      // Scales each band to unit energy. The spreading, stereo and trim decisions depend on that.
      f32 g = 1.f / (amplitudes[c * CELT_BANDS + i] + 1e-27f);
      for (i32 j = M * edge[i]; j < M * edge[i + 1]; j++) X[c * N + j] = spectrum[c * N + j] * g;
    }
}

// Target and bits are in eighths of a bit. Starting from the base target, it adds or removes bits
// for activity, stereo redundancy, boosts, transients and tonality, then limits the result to
// twice the base.
i32 celt_vbr_target(const CeltConfig* mode, const OpusAnalysisResult* analysis, i32 base_target, i32 LM,
                    i32 equiv_rate, i32 last, i32 ch, i32 intensity, i32 constrained_vbr, f32 saving,
                    i32 total_boost, f32 tf_estimate, i32 pitch_change, f32 max_depth, f32 temporal_vbr) {
  const i16* edge = mode->band_edges;
  // last is 0 before the first frame has been coded, in which case the full band count is used.
  i32 coded_bands = last ? last : CELT_BANDS;
  i32 coded_bins = edge[coded_bands] << LM;
  if (ch == 2) coded_bins += edge[imin2(intensity, coded_bands)] << LM;
  i32 target = base_target;
  if (analysis->valid && analysis->activity < 0.4f)
    target -= (i32)((f32)(8 * coded_bins) * (0.4f - analysis->activity));
  if (ch == 2) {
    i32 s = imin2(intensity, coded_bands);
    i32 dof = (edge[s] << LM) - s;
    f32 max_frac = 0.8f * (f32)dof / (f32)coded_bins;
    f32 sv = fmin2(saving, 1.f);
    target -= (i32)fmin2(max_frac * (f32)target, (sv - 0.1f) * (f32)(8 * dof));
  }
  // The subtracted constant offsets a typical amount of boost, and likewise 0.044 is the neutral
  // transient estimate: 0.28 adds 23.6%, while 0 takes away 4.4%.
  target += total_boost - (19 << LM);
  target += (i32)((tf_estimate - 0.044f) * (f32)target);
  if (analysis->valid) {
    // A tonality of 0.27 is neutral. Anything below 0.15 costs the full 0.12.
    f32 tonal = fmax2(0.f, analysis->tonality - 0.15f) - 0.12f;
    target += (i32)((f32)(8 * coded_bins) * 1.2f * tonal);
    if (pitch_change) target += (i32)((f32)(8 * coded_bins) * 0.8f);
  }
  // Caps the target at max_depth bits per bin, so quiet frames don't receive bits for inaudible
  // detail; a quarter of the target is always left.
  i32 depth = (i32)((f32)(ch * (edge[19] << LM) * 8) * max_depth);
  target = imin2(target, imax2(depth, target >> 2));
  // Constrained mode follows only 67% of the deviation: a base of 1000 and a target of 1600 give
  // 1402.
  if (constrained_vbr) target = base_target + (i32)(0.67f * (f32)(target - base_target));
  if (tf_estimate < 0.2f) {
    // The temporal term fades in below 96000 and is full at 64000. amount is then 0.099, so with
    // the caller's range of -1.5 to 3 the target moves by about -15% to +30%.
    i32 r = 96000 - equiv_rate;
    r = r < 0 ? 0 : (r > 32000 ? 32000 : r);
    f32 amount = 0.0000031f * (f32)r;
    target += (i32)(amount * temporal_vbr * (f32)target);
  }
  return imin2(target, 2 * base_target);
}

static const i32 celt_intensity_thresholds[21] = {1,  2,  3,  4,  5,  6,  7,  8,  16,  24, 36,
                                                  44, 50, 56, 62, 67, 72, 79, 88, 106, 134};
static const i32 celt_intensity_hysteresis[21] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4, 5, 6, 8, 8};

// Picks the band from which stereo is coded as intensity, by rate in kbit/s with hysteresis. At 50
// the table gives 13, but a previous 12 is kept until the rate reaches 50 + 2 = 52. k is at most
// 21, so k > previous also keeps the table index in range.
i32 celt_intensity_decide(i32 equiv_rate, i32 previous, i32 end) {
  f32 v = (f32)(equiv_rate / 1000);
  i32 k = 0;
  while (k < 21 && !(v < (f32)celt_intensity_thresholds[k])) k++;
  if (k > previous && v < (f32)(celt_intensity_thresholds[previous] + celt_intensity_hysteresis[previous]))
    k = previous;
  if (k < previous && previous > 0 &&
      v > (f32)(celt_intensity_thresholds[previous - 1] - celt_intensity_hysteresis[previous - 1]))
    k = previous;
  return imin2(end, imax2(0, k));
}

// Returns the number of bytes, -1 for bad arguments and -3 if the range coder ran out of room. The
// argument checks come before any state is touched.
i32 celt_encode_frame(Arena* scratch, CeltEncoderState* st, const f32* pcm, i32 frame_size, i32 max_bytes,
                      RangeCoder* coder) {
  const CeltConfig* mode = st->mode;
  const i16* edge = mode->band_edges;
  if (max_bytes < 2 || !pcm) return -1;
  i32 LM = 0;
  while (LM <= CELT_MAX_LM && (CELT_SHORT_MDCT << LM) != frame_size) LM++;
  if (LM > CELT_MAX_LM) return -1;
  const i32 N = frame_size, M = 1 << LM;
  const i32 ich = st->channels, ch = st->stream_channels;
  const i32 end = st->end_band;
  const i32 complexity = st->complexity;
  f32* band_log = celt_enc_band_log(st);
  f32* energy_error = celt_enc_energy_error(st);

  // Budget.
  i32 t = range_tell(coder);
  // A fresh range coder reports 1 bit used, which rounds to 0 filled bytes. t == 1 is used below
  // as the sign that nothing precedes this frame in the coder.
  i32 filled = (t + 4) >> 3;
  i32 bytes = imin2(max_bytes, 1275);
  i32 available = bytes - filled;
  // Eighths of a bit per frame: at 64000 with N = 960 this is 8 * (384000 / 300) = 10240, and
  // effective_bytes is 160.
  i32 vbr_rate = 8 * ((6 * st->bitrate) / (288000 / N));
  i32 effective_bytes = vbr_rate >> 6;
  // Shorter frames repeat their side information more often, so that cost is deducted to give a
  // rate comparable with 20 ms frames. It is 0 at LM 3 and 21000 for mono at LM 0.
  i32 overhead = (40 * ch + 20) * ((400 >> LM) - 50);
  i32 equiv_rate = imin2(((bytes * 400) << (3 - LM)) - overhead, st->bitrate - overhead);
  if (st->constrained_vbr) {
    i32 m = t == 1 ? 2 : 0;
    // A frame may use up to twice the nominal rate, less what earlier frames overspent. A fresh
    // coder still gets at least 2 bytes.
    i32 allowed = imin2(imax2(m, (2 * vbr_rate - st->rate_reservoir) >> 6), available);
    if (allowed < available) {
      bytes = filled + allowed;
      available = allowed;
      range_enc_shrink(coder, (u32)bytes);
    }
  }
  i32 total_bits = 8 * bytes;

  // Input, silence and pre-emphasis.
  f32 peak = fmax2(st->overlap_peak, celt_max_abs(pcm, ch * (N - CELT_OVERLAP)));
  // The last samples also belong to the next frame's transform, so their peak is kept for its
  // silence test. The old value has to be read first, as the line above does.
  st->overlap_peak = celt_max_abs(pcm + ch * (N - CELT_OVERLAP), ch * CELT_OVERLAP);
  peak = fmax2(peak, st->overlap_peak);
  i32 silence = peak <= 1.f / (f32)(1 << 24);
  if (t == 1) range_enc_bit(coder, silence, 15);
  else silence = 0;
  if (silence) {
    bytes = effective_bytes = imin2(bytes, filled + 2);
    total_bits = 8 * bytes;
    available = 2;
    range_enc_shrink(coder, (u32)bytes);
    t = 8 * bytes;
    // Makes the coder report the whole budget as used, so the budget checks that follow fail and
    // no optional symbol is written.
    coder->nbits_total += t - range_tell(coder);
  }
  const i32 stride = N + CELT_OVERLAP;
  f32* in = (f32*)arena_alloc(scratch, sizeof(f32) * ich * stride, 16, 0);
  for (i32 c = 0; c < ich; c++) {
    celt_preemphasize(pcm + c, in + c * stride + CELT_OVERLAP, N, ich, CELT_PREEMPHASIS, &st->emphasis_memory[c],
                      peak > 65536.f);
    // Puts the unfiltered end of the previous frame in front, so the tone and transient analyses
    // see continuous samples. celt_prefilter later swaps in the filtered version.
    memcpy(in + c * stride, celt_enc_pitch_history(st, c) + CELT_ENC_PITCH_HISTORY - CELT_OVERLAP,
           sizeof(f32) * CELT_OVERLAP);
  }

  // Analyses before the first coded decisions.
  f32 toneishness = 0;
  f32 tone_freq = celt_tone_detect(scratch, in, ich, stride, &toneishness);
  f32 tf_estimate = 0;
  i32 tf_chan = 0;
  i32 is_transient = celt_transient_detect(scratch, in, stride, ich, tone_freq, toneishness, &tf_estimate, &tf_chan);
  i32 short_blocks = 0;
  // A frame with a strong attack can't count as a pure tone, whatever the predictor found.
  toneishness = fmin2(toneishness, 1.f - tf_estimate);
  i32 pf_enabled = available > 12 * ch && !silence && t + 16 <= total_bits;
  i32 tap_in = st->tap_set;
  // Has to be called even when the filter is disabled, as it also fades out the previous filter
  // and advances the sample history.
  CeltPrefilterResult pf =
      celt_prefilter(scratch, st, in, ich, N, tap_in, pf_enabled, tf_estimate, available, tone_freq, toneishness);
  i32 pitch_change = 0;
  // Reads the previous frame's period and gain, which are overwritten only at the end. The result
  // affects nothing but the rate target.
  if ((pf.gain > 0.4f || st->pf_gain > 0.4f) && (!st->analysis.valid || st->analysis.tonality > 0.3f) &&
      ((f64)pf.pitch > 1.26 * (f64)st->pf_period || (f64)pf.pitch < 0.79 * (f64)st->pf_period))
    pitch_change = 1;
  if (pf.on) {
    range_enc_bit(coder, 1, 1);
    i32 p = pf.pitch + 1;
    i32 bitlen = 0;
    while ((p >> bitlen) != 0) bitlen++;
    // The lag is sent as an octave plus an offset: for a pitch of 100, p is 101, the octave 2 and
    // the offset 101 - 64 = 37 in 6 bits. Lags of 15 to 1022 give octaves 0 to 5, which is why the
    // search is held to that range.
    i32 octave = bitlen - 5;
    range_enc_uint(coder, (u32)octave, 6);
    range_enc_raw_bits(coder, (u32)(p - (16 << octave)), (u32)(4 + octave));
    range_enc_raw_bits(coder, (u32)pf.qg, 3);
    range_enc_symbol(coder, tap_in, celt_icdf_tapset, 2);
  } else if (t + 16 <= total_bits) {
    range_enc_bit(coder, 0, 1);
  }
  i32 transient_disabled = 0;
  // The flag itself is written later, once the band energies have had a chance to overrule the
  // decision. Nothing is coded in between, so the same space check holds there.
  if (LM > 0 && range_tell(coder) + 3 <= total_bits) {
    if (is_transient) short_blocks = M;
  } else {
    is_transient = 0;
    transient_disabled = 1;
  }

  // Transforms and energies.
  f32* spectrum = (f32*)arena_alloc(scratch, sizeof(f32) * ich * N, 16, 0);
  f32* amplitudes = (f32*)arena_alloc(scratch, sizeof(f32) * CELT_BANDS * ich, 16, 1);
  f32* log1 = (f32*)arena_alloc(scratch, sizeof(f32) * CELT_BANDS * ich, 16, 1);
  f32* log2 = (f32*)arena_alloc(scratch, sizeof(f32) * CELT_BANDS * ch, 16, 1);
  // At high complexity a transient frame is also analysed with one long transform, whose finer
  // frequency resolution suits the boost analysis. Adding 0.5 * LM puts those energies on the
  // short blocks' scale. The spectrum and amplitudes are then overwritten by the real transform.
  i32 second_mdct = short_blocks && complexity >= 8;
  if (second_mdct) {
    celt_compute_mdcts(scratch, mode, 0, in, spectrum, ch, ich, LM);
    celt_band_energies(mode, spectrum, amplitudes, end, ch, LM);
    celt_band_log_energies(mode, end, amplitudes, log2, ch);
    for (i32 c = 0; c < ch; c++)
      for (i32 i = 0; i < end; i++) log2[c * CELT_BANDS + i] += 0.5f * (f32)LM;
  }
  celt_compute_mdcts(scratch, mode, short_blocks, in, spectrum, ch, ich, LM);
  // After the downmix only the first spectrum is valid, so the time-frequency search must not read
  // a second one.
  if (ich == 2 && ch == 1) tf_chan = 0;
  celt_band_energies(mode, spectrum, amplitudes, end, ch, LM);
  celt_band_log_energies(mode, end, amplitudes, log1, ch);
  {
    f32 follow = -10.f, sum = 0;
    f32 shift = short_blocks ? 0.5f * (f32)LM : 0.f;
    for (i32 i = 0; i < end; i++) {
      // A follower that falls by 1 per band, averaged and compared with a slow long-term average.
      // The difference tells whether this frame is louder than usual and becomes the temporal term
      // of the rate target.
      follow = fmax2(follow - 1.f, log1[i] - shift);
      if (ch == 2) follow = fmax2(follow, log1[CELT_BANDS + i] - shift);
      sum += follow;
    }
    f32 tv = sum / (f32)end - st->spectral_average;
    tv = tv < -1.5f ? -1.5f : (tv > 3.f ? 3.f : tv);
    st->spectral_average += 0.02f * tv;
    if (!second_mdct) memcpy(log2, log1, sizeof(f32) * ch * CELT_BANDS);
    // Late transient check on the band energies.
    if (LM > 0 && range_tell(coder) + 3 <= total_bits && !is_transient && complexity >= 5 &&
        celt_transient_patch_check(log1, band_log, 0, end, ch)) {
      // Switching late means redoing transform, amplitudes and logs with short blocks. log2 still
      // holds the long-transform energies copied just above, so it only needs the scale
      // correction.
      is_transient = 1;
      short_blocks = M;
      celt_compute_mdcts(scratch, mode, short_blocks, in, spectrum, ch, ich, LM);
      celt_band_energies(mode, spectrum, amplitudes, end, ch, LM);
      celt_band_log_energies(mode, end, amplitudes, log1, ch);
      for (i32 c = 0; c < ch; c++)
        for (i32 i = 0; i < end; i++) log2[c * CELT_BANDS + i] += 0.5f * (f32)LM;
      tf_estimate = 0.2f;
    }
    if (LM > 0 && range_tell(coder) + 3 <= total_bits) range_enc_bit(coder, is_transient, 3);
    // tv is the temporal term of the rate control below.
    f32* X = (f32*)arena_alloc(scratch, sizeof(f32) * ch * N, 16, 1);
    celt_normalise_bands(mode, spectrum, X, amplitudes, end, ch, M);

    // Band decisions, coarse energy and tf.
    i32 tf_enabled = effective_bytes >= 15 * ch && complexity >= 2 && toneishness < 0.98f;
    i32 offsets[CELT_BANDS], importance[CELT_BANDS], spread_weight[CELT_BANDS], tf_res[CELT_BANDS];
    i32 cap[CELT_BANDS], fine_quant[CELT_BANDS], pulses[CELT_BANDS], fine_priority[CELT_BANDS];
    CeltBoostResult boost = celt_band_boost_analysis(scratch, mode, log1, log2, band_log, 0, end, ch, 24, is_transient,
                                                     st->constrained_vbr, LM, effective_bytes, &st->analysis,
                                                     tone_freq, toneishness, offsets, importance, spread_weight);
    i32 tf_select = 0;
    if (tf_enabled) {
      // Switching resolution costs more when bytes are scarce: 160 bytes give 20480 / 160 + 2 =
      // 130, and 80 is the minimum.
      i32 lambda = imax2(80, 20480 / effective_bytes + 2);
      tf_select = celt_tf_analysis(scratch, mode, end, is_transient, tf_res, lambda, X, N, LM, tf_estimate, tf_chan,
                                   importance);
    } else {
      for (i32 i = 0; i < end; i++) tf_res[i] = is_transient;
    }
    // In bands that changed by less than 2, a quarter of the last frame's quantisation error is
    // taken off, which damps the wobble of steady levels. X is already normalised with the true
    // amplitudes and isn't affected.
    for (i32 c = 0; c < ch; c++)
      for (i32 i = 0; i < end; i++)
        if (fabsf(log1[c * CELT_BANDS + i] - band_log[c * CELT_BANDS + i]) < 2.f)
          log1[c * CELT_BANDS + i] -= 0.25f * energy_error[c * CELT_BANDS + i];
    f32* error = (f32*)arena_alloc(scratch, sizeof(f32) * ch * CELT_BANDS, 16, 1);
    // The patch check, the boost analysis and the correction above need the previous frame's
    // band_log, so they have to come before the energy coding.
    celt_energy_coarse_encode(scratch, mode, 0, end, end, log1, band_log, (u32)total_bits, error, coder, ch, LM,
                              available, 0, &st->intra_distortion, complexity >= 4, 0, 0);
    celt_tf_write(0, end, is_transient, tf_res, LM, tf_select, coder);

    if (range_tell(coder) + 4 <= total_bits) {
      if (short_blocks || complexity < 3 || available < 10 * ch)
        st->spread = CELT_SPREAD_NORMAL;
      else
        st->spread = celt_spread_decide(mode, X, &st->shape_average, st->spread, &st->high_band_average,
                                        &st->tap_set, pf.on && !short_blocks, end, ch, M, spread_weight);
      range_enc_symbol(coder, st->spread, celt_icdf_spread, 5);
    } else {
      st->spread = CELT_SPREAD_NORMAL;
    }
    celt_alloc_caps(mode, cap, LM, ch);

    // Band boosts.
    i32 logp = 6;
    i32 total = 8 * total_bits;
    i32 coded_boost = 0;
    i32 tf = (i32)range_tell_frac(coder);
    for (i32 i = 0; i < end; i++) {
      i32 width = ch * (edge[i + 1] - edge[i]) * M;
      // One boost step in eighths of a bit, the same three cases as in celt_band_boost_analysis; a
      // width of 16 gives 48.
      i32 quanta = imin2(8 * width, imax2(48, width));
      i32 lp = logp, bst = 0, j = 0;
      // Each step is announced by a 1 flag and the list ends with a 0, unless the cap or the
      // budget ends it first. The first flag of a band costs lp bits and the following ones a
      // single bit. Bands after a boosted one get a cheaper first flag, down to 2 bits.
      while (tf + 8 * lp < total - coded_boost && bst < cap[i]) {
        i32 flag = j < offsets[i];
        range_enc_bit(coder, flag, (u32)lp);
        tf = (i32)range_tell_frac(coder);
        if (!flag) break;
        bst += quanta;
        coded_boost += quanta;
        lp = 1;
        j++;
      }
      if (j > 0) logp = imax2(2, logp - 1);
      // Turns the entry from a number of steps into eighths of a bit, the form in which the
      // allocation receives it.
      offsets[i] = bst;
    }

    // Stereo choices.
    i32 dual_stereo = 0;
    if (ch == 2) {
      if (LM != 0) dual_stereo = celt_dual_stereo_decide(mode, X, LM, N);
      st->intensity = celt_intensity_decide(equiv_rate, st->intensity, end);
    }

    // The value a decoder assumes when fewer than 6 bits are left to send one.
    i32 trim = 5;
    if (tf + 48 <= total - coded_boost) {
      trim = celt_trim_decide(mode, X, log1, end, LM, ch, N, &st->analysis, &st->mid_side_saving, tf_estimate,
                              st->intensity, equiv_rate);
      range_enc_symbol(coder, trim, celt_icdf_trim, 7);
      tf = (i32)range_tell_frac(coder);
    }

    // Rate control.
    bytes = imin2(bytes, 1275 >> (3 - LM));
    i32 base_target = vbr_rate - ((40 * ch + 20) << 3);
    if (st->constrained_vbr) base_target += st->rate_offset >> (3 - LM);
    i32 target = celt_vbr_target(mode, &st->analysis, base_target, LM, equiv_rate, st->coded_bands_last, ch,
                                 st->intensity, st->constrained_vbr, st->mid_side_saving, boost.total_boost,
                                 tf_estimate, pitch_change, boost.max_depth, tv) +
                 tf;
    // Covers what is already written plus the promised boosts, rounded up to bytes, with 2 to
    // spare. The coder can't be shrunk below what it has used.
    i32 min_allowed = ((tf + coded_boost + 63) >> 6) + 2;
    i32 nb = imin2(bytes, imax2(min_allowed, (target + 32) >> 6));
    // delta records what the signal asked for, before rounding and limits, whereas target becomes
    // the size really chosen. The drift uses the former and the reservoir the latter.
    i32 delta = target - vbr_rate;
    target = nb << 6;
    if (silence) {
      nb = 2;
      target = 128;
      delta = 0;
    }
    f32 alpha;
    if (st->rate_frame_count < 970) {
      st->rate_frame_count++;
      // The weight starts at 1/21 for fast adaptation and falls to 1/990, close to the fixed 0.001
      // that takes over.
      alpha = 1.f / (f32)(st->rate_frame_count + 20);
    } else {
      alpha = 0.001f;
    }
    if (st->constrained_vbr) {
      st->rate_reservoir += target - vbr_rate;
      // rate_offset is kept at minus rate_drift, so the two cancel here and the drift is a
      // weighted sum of delta. Fed into the next base target, it pulls the long-term rate back to
      // nominal.
      st->rate_drift += (i32)(alpha * (f32)((delta * (1 << (3 - LM))) - st->rate_offset - st->rate_drift));
      st->rate_offset = -st->rate_drift;
      if (st->rate_reservoir < 0) {
        // A negative reservoir means bits were left unspent. They are given to this frame, 64
        // units per byte, except in silence, and the account restarts at 0.
        if (!silence) nb += (-st->rate_reservoir) / 64;
        st->rate_reservoir = 0;
      }
    }
    bytes = imin2(bytes, nb);
    range_enc_shrink(coder, (u32)bytes);

    // Allocation and band coding.
    i32 bits = 64 * bytes - (i32)range_tell_frac(coder) - 1;
    // Sets one bit aside for the anti-collapse flag, which is written after the bands. Without the
    // reserve the band coder could use it up.
    i32 anti_collapse_reserve = is_transient && LM >= 2 && bits >= (LM + 2) << 3 ? 8 : 0;
    bits -= anti_collapse_reserve;
    i32 signal_bandwidth = end - 1;
    if (st->analysis.valid) {
      i32 minimum;
      if (equiv_rate < 32000 * ch) minimum = 13;
      else if (equiv_rate < 48000 * ch) minimum = 16;
      else if (equiv_rate < 60000 * ch) minimum = 18;
      else if (equiv_rate < 80000 * ch) minimum = 19;
      else minimum = 20;
      signal_bandwidth = imax2(st->analysis.bandwidth, minimum);
    }
    i32 balance = 0;
    i32 intensity = st->intensity;
    i32 coded = celt_alloc_compute(mode, 0, end, offsets, cap, trim, &intensity, &dual_stereo, bits, &balance, pulses,
                                   fine_quant, fine_priority, ch, LM, coder, 1, st->coded_bands_last,
                                   signal_bandwidth);
    st->intensity = intensity;
    if (st->coded_bands_last == 0) st->coded_bands_last = coded;
    else st->coded_bands_last = imin2(st->coded_bands_last + 1, imax2(st->coded_bands_last - 1, coded));
    celt_energy_fine_encode(mode, 0, end, band_log, error, fine_quant, coder, ch);
    // Cleared only now, because the correction before the coarse coding still needed the old
    // errors. It is filled again below with errors limited to +-0.5.
    memset(energy_error, 0, sizeof(f32) * ich * CELT_BANDS);
    u8* collapse = (u8*)arena_alloc(scratch, (u64)ch * CELT_BANDS, 16, 1);
    celt_quant_bands(scratch, 1, mode, 0, end, X, ch == 2 ? X + N : nullptr, collapse, amplitudes, pulses,
                     short_blocks, st->spread, dual_stereo, intensity, tf_res, 64 * bytes - anti_collapse_reserve,
                     balance, coder, LM, coded, &st->seed, complexity, 0);
    if (anti_collapse_reserve > 0) range_enc_raw_bits(coder, st->transient_run < 2 ? 1u : 0u, 1);
    celt_energy_final_encode(mode, 0, end, band_log, error, fine_quant, fine_priority, 8 * bytes - range_tell(coder),
                             coder, ch);
    for (i32 c = 0; c < ch; c++)
      for (i32 i = 0; i < end; i++) {
        f32 e = error[c * CELT_BANDS + i];
        energy_error[c * CELT_BANDS + i] = e < -0.5f ? -0.5f : (e > 0.5f ? 0.5f : e);
      }
  }

  // State update and finish.
  if (silence)
    for (i32 i = 0; i < ch * CELT_BANDS; i++) band_log[i] = -28.f;
  st->pf_period = pf.pitch;
  st->pf_gain = pf.gain;
  st->pf_tap_set = tap_in;
  // Mirrors the mono energies into the second channel, so a later stereo frame has sensible values
  // to predict from.
  if (ich == 2 && ch == 1) memcpy(band_log + CELT_BANDS, band_log, sizeof(f32) * CELT_BANDS);
  for (i32 c = 0; c < ich; c++)
    for (i32 i = end; i < CELT_BANDS; i++) band_log[c * CELT_BANDS + i] = 0;
  // Frames that couldn't signal a transient count towards the run too. From a run of 2 on, the
  // anti-collapse flag is sent as 0.
  if (is_transient || transient_disabled) st->transient_run++;
  else st->transient_run = 0;
  // The coder's final range value seeds the next frame's noise and must be read before the stream
  // is finished.
  st->seed = coder->rng;
  range_enc_finish(coder);
  return coder->error ? -3 : bytes;
}
