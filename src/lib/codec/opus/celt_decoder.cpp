// The CELT frame decoder: the symbol order of RFC 6716 section 4.3, synthesis and post-filter.
#include "lib/codec/opus/celt_decoder.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_alloc.h"
#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/celt_energy.h"
#include "lib/codec/opus/celt_mdct.h"
#include "lib/codec/opus/opus_range.h"

// Turns one CELT frame into interleaved float PCM. celt_decode_frame drives the rest: it reads the
// header, coarse energies, time-frequency flags, boosts, allocation, fine energies and band shapes
// from one range coder, so the reads must keep that order. The shapes and energies then pass
// through inverse MDCT, pitch postfilter and de-emphasis. Between frames the state keeps past
// samples, band energies, two postfilter settings and a noise seed, and celt_decoder_init must set
// these up before the first frame.
static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }

// Keeps the pointers to the caller's state and scratch, so both must outlive st. The state block
// must hold CELT_STATE_FLOATS(channels) floats.
void celt_decoder_init(CeltDecoderState* st, f32* state, Arena* scratch, i32 channels) {
  memset(st, 0, sizeof(*st));
  st->mode = celt_mode_get();
  st->state = state;
  st->scratch = scratch;
  st->overlap = CELT_OVERLAP;
  st->channels = channels;
  st->stream_channels = channels;
  st->start_band = 0;
  st->end_band = CELT_BANDS;
  // With one output channel a stereo stream is averaged down, and a phase-inverted side would
  // cancel there.
  st->disable_inversion = channels == 1;
  memset(state, 0, sizeof(f32) * CELT_STATE_FLOATS(channels));
  f32* prev = celt_prev_log(st);
  f32* prev2 = celt_prev2_log(st);
  // Both channels' halves are filled even for mono, because mono decoding also reads the second
  // half.
  for (i32 i = 0; i < 2 * CELT_BANDS; i++) prev[i] = prev2[i] = -28.f;
  st->skip_periodic = 1;
  st->last_frame_kind = CELT_FRAME_NONE;
}

// Each bit says whether the flag flips from the band before: bits 1, 0, 1 give flags 1, 1, 0. When
// the budget runs out, the remaining bands repeat the last flag.
void celt_tf_read(i32 start, i32 end, i32 is_transient, i32* tf_res, i32 LM, RangeCoder* dec) {
  u32 budget = dec->storage * 8;
  u32 tell = (u32)range_tell(dec);
  u32 logp = is_transient ? 2 : 4;
  // One bit is held back for tf_select, so the loop below cannot spend it.
  i32 reserve = LM > 0 && tell + logp + 1 <= budget;
  budget -= (u32)reserve;
  i32 cur = 0, changed = 0;
  for (i32 i = start; i < end; i++) {
    if (tell + logp <= budget) {
      cur ^= range_dec_bit(dec, logp);
      tell = (u32)range_tell(dec);
      changed |= cur;
    }
    tf_res[i] = cur;
    logp = is_transient ? 4 : 5;
  }
  i32 tf_select = 0;
  // The select bit is read only if it would alter the table entry at index changed; reading it
  // otherwise would put the decoder out of step with the stream.
  if (reserve && celt_tf_select_table[LM][4 * is_transient + 0 + changed] !=
                     celt_tf_select_table[LM][4 * is_transient + 2 + changed])
    tf_select = range_dec_bit(dec, 1);
  // Replaces each 0/1 flag in place with the actual time-frequency change for the band.
  for (i32 i = start; i < end; i++) tf_res[i] = celt_tf_select_table[LM][4 * is_transient + 2 * tf_select + tf_res[i]];
}

// Fills short blocks that received no pulses with noise of amplitude r and random sign. prev1logE
// and prev2logE must still describe earlier frames, so this runs before
// celt_energy_history_update. The seed is a local copy, and the caller's value stays as it was.
void celt_collapse_fill(const CeltConfig* m, f32* X_, const u8* collapse_masks, i32 LM, i32 C, i32 size, i32 start,
                        i32 end, const f32* logE, const f32* prev1logE, const f32* prev2logE, const i32* pulses,
                        u32 seed) {
  const i16* eb = m->band_edges;
  for (i32 i = start; i < end; i++) {
    i32 N0 = eb[i + 1] - eb[i];
    // Allocation per coefficient, which lowers the noise ceiling as it grows. With pulses 127, N0
    // 4 and LM 2: 128 / 4 = 32, shifted to 8, so thresh is about 0.5 * 2^-1 = 0.25.
    i32 depth = (i32)((u32)(1 + pulses[i]) / (u32)N0) >> LM;
    f32 thresh = 0.5f * celt_pow2_approx(-0.125f * (f32)depth);
    f32 sqrt_1 = 1.f / sqrtf((f32)(N0 << LM));
    for (i32 c = 0; c < C; c++) {
      f32 prev1 = prev1logE[c * CELT_BANDS + i];
      f32 prev2 = prev2logE[c * CELT_BANDS + i];
      // The history holds two channels even for a mono stream, so the louder one is taken.
      if (C == 1) {
        prev1 = fmaxf(prev1, prev1logE[CELT_BANDS + i]);
        prev2 = fmaxf(prev2, prev2logE[CELT_BANDS + i]);
      }
      // The further the band rises above the quieter of its two past energies, the weaker the
      // noise: a rise of 3 gives r of about 2 / 8 = 0.25. A fall counts as no rise.
      f32 ediff = logE[c * CELT_BANDS + i] - fminf(prev1, prev2);
      if (ediff < 0) ediff = 0;
      f32 r = 2.f * celt_pow2_approx(-ediff);
      if (LM == 3) r *= 1.41421356f;
      r = fminf(thresh, r);
      // Converts a level for the whole unit-norm band into an amplitude per coefficient.
      r = r * sqrt_1;
      f32* X = X_ + c * size + (eb[i] << LM);
      i32 renormalize = 0;
      for (i32 k = 0; k < 1 << LM; k++) {
        if (!(collapse_masks[i * C + c] & 1 << k)) {
          for (i32 j = 0; j < N0; j++) {
            seed = celt_lcg_next(seed);
            // Short blocks are interleaved: coefficient j of block k sits at (j << LM) + k.
            X[(j << LM) + k] = (seed & 0x8000) ? r : -r;
          }
          renormalize = 1;
        }
      }
      // The added noise raises the norm, but the later scaling by band energy expects unit-norm
      // shapes.
      if (renormalize) celt_band_renormalise(X, N0 << LM, 1.f);
    }
  }
}

// X holds N coefficients per stream channel. A transient frame runs M short transforms, each
// reading every B-th coefficient from offset b and writing NB samples after the one before; other
// frames run one long transform.
void celt_synthesize(Arena* arena, const CeltConfig* m, const f32* X, f32* const* out, const f32* band_log, i32 start,
                     i32 end, i32 C, i32 CC, i32 is_transient, i32 LM, i32 silence) {
  i32 M = 1 << LM;
  i32 N = M * m->short_mdct_size;
  i32 B, NB, shift;
  if (is_transient) {
    B = M;
    NB = m->short_mdct_size;
    shift = m->max_lm;
  } else {
    B = 1;
    NB = N;
    shift = m->max_lm - LM;
  }
  f32* freq = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  // Both outputs come from the same spectrum, so celt_imdct must leave freq unchanged between
  // channels.
  if (CC == 2 && C == 1) {
    celt_bands_to_spectrum(m, X, freq, band_log, start, end, M, 1, silence);
    for (i32 c = 0; c < 2; c++)
      for (i32 b = 0; b < B; b++) celt_imdct(&m->mdct, &freq[b], out[c] + NB * b, m->window, CELT_OVERLAP, shift, B);
  } else if (CC == 1 && C == 2) {
    f32* freq2 = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
    celt_bands_to_spectrum(m, X, freq, band_log, start, end, M, 1, silence);
    celt_bands_to_spectrum(m, X + N, freq2, band_log + CELT_BANDS, start, end, M, 1, silence);
    // The transform is linear, so averaging the spectra equals averaging the two outputs and needs
    // only half the transforms.
    for (i32 i = 0; i < N; i++) freq[i] = 0.5f * freq[i] + 0.5f * freq2[i];
    for (i32 b = 0; b < B; b++) celt_imdct(&m->mdct, &freq[b], out[0] + NB * b, m->window, CELT_OVERLAP, shift, B);
  } else {
    for (i32 c = 0; c < CC; c++) {
      celt_bands_to_spectrum(m, X + c * N, freq, band_log + c * CELT_BANDS, start, end, M, 1, silence);
      for (i32 b = 0; b < B; b++) celt_imdct(&m->mdct, &freq[b], out[c] + NB * b, m->window, CELT_OVERLAP, shift, B);
    }
  }
}

// Five-tap comb centred T samples back. x must have T + 2 valid samples before it. When y and x
// are the same buffer, the filter feeds on its own earlier output, so samples must be computed in
// ascending order.
void celt_pitch_filter_steady(f32* y, const f32* x, i32 T, i32 n, f32 g10, f32 g11, f32 g12) {
  for (i32 i = 0; i < n; i++)
    y[i] = x[i] + g10 * x[i - T] + g11 * (x[i - T + 1] + x[i - T - 1]) + g12 * (x[i - T + 2] + x[i - T - 2]);
}

// Crossfades from the T0/g0/tapset0 filter to the T1/g1/tapset1 filter over the overlap, then
// carries on with the second alone.
void celt_pitch_filter(f32* y, const f32* x, i32 T0, i32 T1, i32 n, f32 g0, f32 g1, i32 tapset0, i32 tapset1,
                       const f32* window, i32 overlap) {
  if (g0 == 0 && g1 == 0) {
    if (x != y) memmove(y, x, sizeof(f32) * n);
    return;
  }
  // A frame without postfilter parameters carries pitch 0, which would make the taps read ahead of
  // sample i. At 15 the nearest tap is 13 samples back.
  T0 = imax(T0, 15);
  T1 = imax(T1, 15);
  f32 g00 = g0 * celt_comb_taps[tapset0][0], g01 = g0 * celt_comb_taps[tapset0][1], g02 = g0 * celt_comb_taps[tapset0][2];
  f32 g10 = g1 * celt_comb_taps[tapset1][0], g11 = g1 * celt_comb_taps[tapset1][1], g12 = g1 * celt_comb_taps[tapset1][2];
  // With equal settings there is nothing to fade, so the whole run goes to the steady filter.
  if (g0 == g1 && T0 == T1 && tapset0 == tapset1) overlap = 0;
  if (overlap > n) overlap = n;
  i32 i = 0;
  for (; i < overlap; i++) {
    // The squared window and its complement sum to one, so the total filter weight moves smoothly
    // between the two settings.
    f32 f = window[i] * window[i];
    y[i] = x[i] +
           (1 - f) * (g00 * x[i - T0] + g01 * (x[i - T0 + 1] + x[i - T0 - 1]) + g02 * (x[i - T0 + 2] + x[i - T0 - 2])) +
           f * (g10 * x[i - T1] + g11 * (x[i - T1 + 1] + x[i - T1 - 1]) + g12 * (x[i - T1 + 2] + x[i - T1 - 2]));
  }
  // The old filter has faded out and the new one is off, so the rest passes through unchanged.
  if (g1 == 0) {
    if (x != y) memmove(y + i, x + i, sizeof(f32) * (n - i));
    return;
  }
  celt_pitch_filter_steady(y + i, x + i, T1, n - i, g10, g11, g12);
}

// Runs y = x + coef * previous y for each channel, with mem[c] carrying the scaled last output to
// the next frame. Samples go from 16-bit scale to unit scale (16384 becomes 0.5) without clipping.
void celt_deemphasize(f32* const* in, f32* pcm, i32 N, i32 och, f32 coef, f32* mem) {
  for (i32 c = 0; c < och; c++) {
    f32 m = mem[c];
    const f32* x = in[c];
    f32* y = pcm + c;
    for (i32 j = 0; j < N; j++) {
      // The tiny constant keeps the decaying memory out of the slow denormal range during silence.
      f32 t = x[j] + 1e-30f + m;
      m = coef * t;
      y[j * och] = t * (1.f / 32768.f);
    }
    mem[c] = m;
  }
}

// What a frame's first symbols say: silence, the postfilter, the transient and intra flags.
struct CeltFrameHeader {
  i32 silence;
  // Pitch, tapset and gain all stay 0 when the frame carries no postfilter.
  i32 pf_pitch, pf_tapset;
  f32 pf_gain;
  i32 is_transient;
  i32 intra;
};

// Reads the frame header symbols (a silent frame counts as fully read).
static CeltFrameHeader celt_read_frame_header(RangeCoder* dec, i32 length, i32 start, i32 LM) {
  CeltFrameHeader h = {};
  i32 total_bits = length * 8;
  i32 tell = range_tell(dec);
  i32 silence;
  // A tell of 1 means nothing has been decoded yet, the only position where the silence flag is
  // coded. A coder that has already used up the frame implies silence.
  if (tell >= total_bits) silence = 1;
  else if (tell == 1) silence = range_dec_bit(dec, 15);
  else silence = 0;
  if (silence) {
    tell = length * 8;
    // Moves the bit count to the end of the frame, so later budget checks fail and their symbols
    // take default values.
    dec->nbits_total += tell - range_tell(dec);
  }
  i32 pf_pitch = 0, pf_tapset = 0;
  f32 pf_gain = 0;
  if (start == 0 && tell + 16 <= total_bits) {
    if (range_dec_bit(dec, 1)) {
      i32 octave = (i32)range_dec_uint(dec, 6);
      // Octave 0 gives periods 15 to 30 and octave 5 gives 511 to 1022, as the number of raw bits
      // grows with the octave.
      pf_pitch = (16 << octave) + (i32)range_dec_raw_bits(dec, 4 + (u32)octave) - 1;
      i32 qg = (i32)range_dec_raw_bits(dec, 3);
      if (range_tell(dec) + 2 <= total_bits) pf_tapset = range_dec_symbol(dec, celt_icdf_tapset, 2);
      // Eight gain steps, from 0.09375 to 0.75.
      pf_gain = 0.09375f * (f32)(qg + 1);
    }
    tell = range_tell(dec);
  }
  i32 is_transient = 0;
  // With LM 0 the frame is a single short block, so there is no transient choice to signal.
  if (LM > 0 && tell + 3 <= total_bits) {
    is_transient = range_dec_bit(dec, 3);
    tell = range_tell(dec);
  }
  h.intra = tell + 3 <= total_bits ? range_dec_bit(dec, 3) : 0;
  h.silence = silence;
  h.pf_pitch = pf_pitch;
  h.pf_tapset = pf_tapset;
  h.pf_gain = pf_gain;
  h.is_transient = is_transient;
  return h;
}

// After lost frames, an inter frame's energy prediction starts from no more than the energy
// before the loss, lowered by its recent slope.
static void celt_energy_after_loss(CeltDecoderState* st, i32 start, i32 end, i32 LM) {
  f32* band_log = celt_band_log(st);
  f32* prev_log = celt_prev_log(st);
  f32* prev2_log = celt_prev2_log(st);
  // Loss length in frames of the current size, capped so that a long gap does not push the energy
  // down without limit.
  i32 missing = imin(10, st->loss_duration >> LM);
  // Shorter frames get an extra reduction.
  f32 safety = LM == 0 ? 1.5f : LM == 1 ? 0.5f : 0.f;
  for (i32 c = 0; c < 2; c++) {
    for (i32 i = start; i < end; i++) {
      f32* e0 = &band_log[c * CELT_BANDS + i];
      f32 e1 = prev_log[c * CELT_BANDS + i], e2 = prev2_log[c * CELT_BANDS + i];
      if (*e0 < fmaxf(e1, e2)) {
        // Energy was falling, so the fall is continued across the gap. With e0 4, e1 5, e2 5.5 and
        // missing 2, slope is max(1, 0.75) = 1 and e0 drops by 3 to 1, before the safety margin.
        f32 slope = fmaxf(e1 - *e0, 0.5f * (e2 - *e0));
        slope = fminf(slope, 2.f);
        *e0 -= fmaxf(0.f, (f32)(1 + missing) * slope);
        *e0 = fmaxf(*e0, -20.f);
      } else {
        *e0 = fminf(fminf(*e0, e1), e2);
      }
      *e0 -= safety;
    }
  }
}

// Reads the per-band allocation boosts into `offsets`; returns the allocation trim.
static i32 celt_read_dynalloc(const CeltConfig* m, RangeCoder* dec, i32 total_bits, i32 start, i32 end, i32 C, i32 LM,
                              const i32* cap, i32* offsets) {
  i32 dynalloc_logp = 6;
  i32 total8 = total_bits << CELT_BITRES;
  i32 tellf = (i32)range_tell_frac(dec);
  for (i32 i = start; i < end; i++) {
    i32 width = C * (m->band_edges[i + 1] - m->band_edges[i]) << LM;
    // Boost step in 1/8 bits: width 4 gives min(32, 48) = 32, width 16 gives 48, and width 100
    // gives 100.
    i32 quanta = imin(width << CELT_BITRES, imax(6 << CELT_BITRES, width));
    i32 loop_logp = dynalloc_logp;
    i32 boost = 0;
    // The first flag of a band is expensive and each further one costs a single bit. Granted
    // boosts are taken off total8, so they also tighten the limit for later bands.
    while (tellf + (loop_logp << CELT_BITRES) < total8 && boost < cap[i]) {
      i32 flag = range_dec_bit(dec, (u32)loop_logp);
      tellf = (i32)range_tell_frac(dec);
      if (!flag) break;
      boost += quanta;
      total8 -= quanta;
      loop_logp = 1;
    }
    offsets[i] = boost;
    // Each boosted band makes the first flag of the next ones cheaper, from 6 bits down to 2.
    if (boost > 0) dynalloc_logp = imax(2, dynalloc_logp - 1);
  }
  // Trim 5 is the default when fewer than 6 bits remain.
  return tellf + (6 << CELT_BITRES) <= total8 ? range_dec_symbol(dec, celt_icdf_trim, 7) : 5;
}

// Runs the pitch postfilter over the synthesized frame (from the previous frame's settings to
// this one's) and keeps this frame's settings for the next.
static void celt_postfilter_frame(CeltDecoderState* st, f32* const* out, i32 N, i32 LM, i32 pf_pitch, f32 pf_gain,
                                  i32 pf_tapset) {
  const CeltConfig* m = st->mode;
  for (i32 c = 0; c < st->channels; c++) {
    st->pf_period = imax(st->pf_period, 15);
    st->pf_period_old = imax(st->pf_period_old, 15);
    // The first short block fades from the older settings to those of the previous frame; the rest
    // of a longer frame then fades to the new ones. A frame with LM 0 has no such rest, so its new
    // settings only come into use in the next frame.
    celt_pitch_filter(out[c], out[c], st->pf_period_old, st->pf_period, m->short_mdct_size, st->pf_gain_old,
                      st->pf_gain, st->pf_tapset_old, st->pf_tapset, m->window, CELT_OVERLAP);
    if (LM != 0)
      celt_pitch_filter(out[c] + m->short_mdct_size, out[c] + m->short_mdct_size, st->pf_period, pf_pitch,
                        N - m->short_mdct_size, st->pf_gain, pf_gain, st->pf_tapset, pf_tapset, m->window,
                        CELT_OVERLAP);
  }
  st->pf_period_old = st->pf_period;
  st->pf_gain_old = st->pf_gain;
  st->pf_tapset_old = st->pf_tapset;
  st->pf_period = pf_pitch;
  st->pf_gain = pf_gain;
  st->pf_tapset = pf_tapset;
  // A longer frame has already finished its fade to the new settings, so the next frame must start
  // with old and current equal.
  if (LM != 0) {
    st->pf_period_old = st->pf_period;
    st->pf_gain_old = st->pf_gain;
    st->pf_tapset_old = st->pf_tapset;
  }
}

// Moves this frame's band energies into the history the next frames predict and conceal from
// (bands outside the coded range reset).
static void celt_energy_history_update(CeltDecoderState* st, i32 C, i32 M, i32 start, i32 end, i32 is_transient) {
  f32* band_log = celt_band_log(st);
  f32* prev_log = celt_prev_log(st);
  f32* prev2_log = celt_prev2_log(st);
  f32* background = celt_background_log(st);
  // Mirrors mono energies into channel 1, so a later stereo frame finds valid history there.
  if (C == 1) memcpy(&band_log[CELT_BANDS], band_log, sizeof(f32) * CELT_BANDS);
  if (!is_transient) {
    memcpy(prev2_log, prev_log, sizeof(f32) * 2 * CELT_BANDS);
    memcpy(prev_log, band_log, sizeof(f32) * 2 * CELT_BANDS);
  } else {
    // A transient only lowers the recent history and leaves prev2_log alone, so a brief burst does
    // not raise the reference levels.
    for (i32 i = 0; i < 2 * CELT_BANDS; i++) prev_log[i] = fminf(prev_log[i], band_log[i]);
  }
  // The background level drops at once but rises slowly: 0.008 for a frame with M 8, at most 0.16
  // after a long loss. This needs loss_duration from before its reset.
  f32 step = (f32)imin(160, st->loss_duration + M) * 0.001f;
  for (i32 i = 0; i < 2 * CELT_BANDS; i++) background[i] = fminf(background[i] + step, band_log[i]);
  for (i32 c = 0; c < 2; c++) {
    for (i32 i = 0; i < start; i++) {
      band_log[c * CELT_BANDS + i] = 0;
      prev_log[c * CELT_BANDS + i] = prev2_log[c * CELT_BANDS + i] = -28.f;
    }
    for (i32 i = end; i < CELT_BANDS; i++) {
      band_log[c * CELT_BANDS + i] = 0;
      prev_log[c * CELT_BANDS + i] = prev2_log[c * CELT_BANDS + i] = -28.f;
    }
  }
}

// Returns frame_size, -1 for bad arguments, or -3 if more bits were read than the frame holds; in
// the -3 case pcm and the state have already been updated. Unless the frame is concealed, dec must
// already be set up on its data.
i32 celt_decode_frame(CeltDecoderState* st, const u8* frame, i32 length, f32* pcm, i32 frame_size, RangeCoder* dec) {
  const CeltConfig* m = st->mode;
  i32 CC = st->channels;
  i32 C = st->stream_channels;
  i32 start = st->start_band, end = st->end_band;
  i32 LM;
  // Finds LM from the size: with 120-sample short blocks, 960 gives LM 3. Sizes that match no LM
  // are rejected below.
  for (LM = 0; LM <= m->max_lm; LM++)
    if (m->short_mdct_size << LM == frame_size) break;
  if (LM > m->max_lm || length > 1275 || length < 0 || !pcm) return -1;
  i32 M = 1 << LM;
  i32 N = M * m->short_mdct_size;
  f32* out[2];
  for (i32 c = 0; c < CC; c++) out[c] = celt_history(st, c) + CELT_HISTORY - N;
  f32* band_log = celt_band_log(st);
  f32* prev_log = celt_prev_log(st);
  f32* prev2_log = celt_prev2_log(st);

  // A missing or too short frame is concealed without touching dec, and loss_duration is not reset
  // on this path.
  if (!frame || length < 2) {
    celt_conceal_frame(st, N, LM);
    celt_deemphasize(out, pcm, N, CC, m->preemphasis[0], st->deemph_mem);
    return frame_size;
  }
  Arena* arena = st->scratch;
  // Since loss_duration is cleared at the end of a decoded frame, this takes effect from the
  // second good frame after a loss.
  if (st->loss_duration == 0) st->skip_periodic = 0;
  // The stream may have just switched from stereo, so mono prediction starts from the louder
  // channel.
  if (C == 1)
    for (i32 i = 0; i < CELT_BANDS; i++) band_log[i] = fmaxf(band_log[i], band_log[CELT_BANDS + i]);

  i32 total_bits = length * 8;
  CeltFrameHeader hdr = celt_read_frame_header(dec, length, start, LM);
  i32 silence = hdr.silence;
  i32 pf_pitch = hdr.pf_pitch, pf_tapset = hdr.pf_tapset;
  f32 pf_gain = hdr.pf_gain;
  i32 is_transient = hdr.is_transient;
  i32 short_blocks = is_transient ? M : 0;
  i32 intra = hdr.intra;

  if (!intra && st->loss_duration != 0) celt_energy_after_loss(st, start, end, LM);

  celt_energy_coarse_decode(m, start, end, band_log, intra, dec, C, LM);

  i32* tf_res = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  celt_tf_read(start, end, is_transient, tf_res, LM, dec);
  i32 tell = range_tell(dec);
  i32 spread = CELT_SPREAD_NORMAL;
  if (tell + 4 <= total_bits) spread = range_dec_symbol(dec, celt_icdf_spread, 5);

  i32* cap = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  celt_alloc_caps(m, cap, LM, C);
  i32* offsets = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  i32 trim = celt_read_dynalloc(m, dec, total_bits, start, end, C, LM, cap, offsets);

  i32 bits = (length * 8 << CELT_BITRES) - (i32)range_tell_frac(dec) - 1;
  // Sets aside one bit for the anti-collapse flag, which is read after the shapes. At LM 3 this
  // needs 5 bits left. The bit is withheld from both the allocation and celt_quant_bands.
  i32 anti_collapse_rsv = is_transient && LM >= 2 && bits >= (LM + 2) << CELT_BITRES ? 1 << CELT_BITRES : 0;
  bits -= anti_collapse_rsv;
  i32* pulses = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  i32* fine_quant = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  i32* fine_priority = (i32*)arena_alloc(arena, sizeof(i32) * CELT_BANDS, 16, 1);
  i32 intensity = 0, dual_stereo = 0, balance = 0;
  i32 coded_bands = celt_alloc_compute(m, start, end, offsets, cap, trim, &intensity, &dual_stereo, bits, &balance,
                                       pulses, fine_quant, fine_priority, C, LM, dec, 0, 0, 0);
  celt_energy_fine_decode(m, start, end, band_log, fine_quant, dec, C);

  for (i32 c = 0; c < CC; c++) {
    f32* h = celt_history(st, c);
    // Slides the history before synthesis, so the samples stored past CELT_HISTORY land at out[c],
    // where the new frame begins.
    memmove(h, h + N, sizeof(f32) * (CELT_HISTORY_STRIDE - N));
  }

  u8* collapse_masks = (u8*)arena_alloc(arena, (u64)C * CELT_BANDS, 16, 1);
  f32* X = (f32*)arena_alloc(arena, sizeof(f32) * C * N, 16, 1);
  celt_quant_bands(arena, 0, m, start, end, X, C == 2 ? X + N : nullptr, collapse_masks, nullptr, pulses,
                   short_blocks, spread, dual_stereo, intensity, tf_res, length * (8 << CELT_BITRES) - anti_collapse_rsv,
                   balance, dec, LM, coded_bands, &st->rng, 0, st->disable_inversion);
  i32 anti_collapse_on = 0;
  if (anti_collapse_rsv > 0) anti_collapse_on = (i32)range_dec_raw_bits(dec, 1);
  // Whole bits left after the shapes and the anti-collapse flag go to refining the energies.
  celt_energy_final_decode(m, start, end, band_log, fine_quant, fine_priority, length * 8 - range_tell(dec), dec, C);
  if (anti_collapse_on)
    celt_collapse_fill(m, X, collapse_masks, LM, C, N, start, end, band_log, prev_log, prev2_log, pulses, st->rng);
  if (silence)
    for (i32 i = 0; i < C * CELT_BANDS; i++) band_log[i] = -28.f;
  if (st->fold_pending) celt_fold_concealed(st, N);

  celt_synthesize(arena, m, X, out, band_log, start, end, C, CC, is_transient, LM, silence);

  // The postfilter works inside the history, so later frames' pitch taps read filtered samples.
  // De-emphasis writes only to pcm and leaves the history as it is.
  celt_postfilter_frame(st, out, N, LM, pf_pitch, pf_gain, pf_tapset);
  celt_energy_history_update(st, C, M, start, end, is_transient);
  // The coder's final range seeds the noise of the next frame.
  st->rng = dec->rng;
  celt_deemphasize(out, pcm, N, CC, m->preemphasis[0], st->deemph_mem);
  // Cleared only now, because the energy prediction and the background update above still need the
  // length of the loss.
  st->loss_duration = 0;
  st->last_frame_kind = CELT_FRAME_DECODED;
  st->fold_pending = 0;
  if (range_tell(dec) > 8 * length) return -3;
  return frame_size;
}
