// Packet-loss concealment of the CELT decoder: periodic extrapolation through an LPC model for
// short gaps, shaped noise from the remembered band energies otherwise.
#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/celt_decoder.h"
#include "lib/codec/opus/celt_pitch.h"

// Fills in for a lost frame from decoder state alone. The entry point celt_conceal_frame picks one
// of two generators, and each shifts a channel's history back by N and writes new samples at its
// end. The periodic one repeats the last pitch cycle of the prediction residual, reuses its lag
// and coefficients on the next loss, and leaves fold_pending set because its extra overlap is
// still plain samples. The noise one folds that overlap after moving the history, then
// synthesizes, and sets skip_periodic so that later losses stay with noise while the flag holds.
#define PLC_EXC_SPAN 1024
#define PLC_PITCH_MAX 720
#define PLC_PITCH_MIN 100

static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }

// Turns the plain samples past the end of a periodic frame into the windowed, mirrored form that
// the next overlap-add expects. The history must already have moved by N, so those samples start
// at CELT_HISTORY - N. The negated gains take the postfilter out, since it is applied again after
// synthesis.
void celt_fold_concealed(CeltDecoderState* st, i32 N) {
  const f32* w = st->mode->window;
  for (i32 c = 0; c < st->channels; c++) {
    f32* buf = celt_history(st, c) + CELT_HISTORY - N;
    f32 tmp[CELT_OVERLAP];
    celt_pitch_filter(tmp, buf, st->pf_period_old, st->pf_period, CELT_OVERLAP, -st->pf_gain_old, -st->pf_gain,
                      st->pf_tapset_old, st->pf_tapset, nullptr, 0);
    for (i32 i = 0; i < CELT_OVERLAP / 2; i++)
      buf[i] = w[i] * tmp[CELT_OVERLAP - 1 - i] + w[CELT_OVERLAP - 1 - i] * tmp[i];
  }
  st->fold_pending = 0;
}

static void celt_conceal_noise(CeltDecoderState* st, i32 N, i32 LM) {
  const CeltConfig* m = st->mode;
  Arena* arena = st->scratch;
  i32 C = st->channels;
  i32 start = st->start_band;
  i32 end = st->end_band;
  i32 eff_end = imax(start, imin(end, CELT_BANDS));
  f32* out[2];
  for (i32 c = 0; c < C; c++) {
    f32* h = celt_history(st, c);
    memmove(h, h + N, sizeof(f32) * (CELT_HISTORY_STRIDE - N));
    out[c] = h + CELT_HISTORY - N;
  }
  if (st->fold_pending) celt_fold_concealed(st, N);
  f32* band_log = celt_band_log(st);
  f32* background = celt_background_log(st);
  // The first loss lowers a band by 1.5 and later ones by 0.5, with the background as floor: 6
  // over a background of 4 becomes 4.5, then 4.
  f32 decay = st->loss_duration == 0 ? 1.5f : 0.5f;
  for (i32 c = 0; c < C; c++)
    for (i32 i = start; i < end; i++)
      band_log[c * CELT_BANDS + i] = fmaxf(background[c * CELT_BANDS + i], band_log[c * CELT_BANDS + i] - decay);
  f32* X = (f32*)arena_alloc(arena, sizeof(f32) * N * C, 16, 1);
  u32 seed = st->rng;
  i32 M = 1 << LM;
  for (i32 c = 0; c < C; c++) {
    for (i32 i = start; i < eff_end; i++) {
      i32 boffs = N * c + (m->band_edges[i] << LM);
      i32 blen = (m->band_edges[i + 1] - m->band_edges[i]) << LM;
      for (i32 j = 0; j < blen; j++) {
        seed = celt_lcg_next(seed);
        X[boffs + j] = (f32)((i32)seed >> 20);
      }
      celt_band_renormalise(X + boffs, blen, 1.f);
    }
  }
  (void)M;
  st->rng = seed;
  celt_synthesize(arena, m, X, out, band_log, start, eff_end, C, C, 0, LM, 0);
  for (i32 c = 0; c < C; c++) {
    st->pf_period = imax(st->pf_period, 15);
    st->pf_period_old = imax(st->pf_period_old, 15);
    // Only the first short block fades from the old filter settings to the current ones; the rest
    // of a longer frame has the current settings on both sides.
    celt_pitch_filter(out[c], out[c], st->pf_period_old, st->pf_period, m->short_mdct_size, st->pf_gain_old,
                      st->pf_gain, st->pf_tapset_old, st->pf_tapset, m->window, CELT_OVERLAP);
    if (LM != 0)
      celt_pitch_filter(out[c] + m->short_mdct_size, out[c] + m->short_mdct_size, st->pf_period, st->pf_period,
                        N - m->short_mdct_size, st->pf_gain, st->pf_gain, st->pf_tapset, st->pf_tapset, m->window,
                        CELT_OVERLAP);
  }
  st->pf_period_old = st->pf_period;
  st->pf_gain_old = st->pf_gain;
  st->pf_tapset_old = st->pf_tapset;
  st->fold_pending = 0;
  st->skip_periodic = 1;
}

static void celt_conceal_periodic(CeltDecoderState* st, i32 N) {
  const CeltConfig* m = st->mode;
  const f32* window = m->window;
  Arena* arena = st->scratch;
  i32 C = st->channels;
  i32 pitch;
  f32 fade;
  i32 first = st->last_frame_kind != CELT_FRAME_PERIODIC;
  if (!first) {
    pitch = st->last_pitch;
    fade = 0.8f;
  } else {
    f32* lp = (f32*)arena_alloc(arena, sizeof(f32) * (CELT_HISTORY >> 1), 16, 0);
    const f32* hist[2] = {celt_history(st, 0), C == 2 ? celt_history(st, 1) : nullptr};
    celt_pitch_decimate(arena, hist, lp, CELT_HISTORY >> 1, C, 2);
    i32 t = 0;
    celt_pitch_lag_search(arena, lp + (PLC_PITCH_MAX >> 1), lp, CELT_HISTORY - PLC_PITCH_MAX,
                          PLC_PITCH_MAX - PLC_PITCH_MIN, &t);
    // The search yields an offset from the oldest sample, not a lag: offset 0 means 720 and offset
    // 300 means 420.
    pitch = PLC_PITCH_MAX - t;
    st->last_pitch = pitch;
    fade = 1.f;
  }
  i32 exc_length = imin(2 * pitch, PLC_EXC_SPAN);
  i32 decay_length = exc_length >> 1;
  f32* exc_buf = (f32*)arena_alloc(arena, sizeof(f32) * (PLC_EXC_SPAN + CELT_LPC_ORDER), 16, 0);
  f32* fir_tmp = (f32*)arena_alloc(arena, sizeof(f32) * exc_length, 16, 0);
  f32* exc = exc_buf + CELT_LPC_ORDER;
  for (i32 c = 0; c < C; c++) {
    f32* buf = celt_history(st, c);
    f32* lpc = celt_lpc(st, c);
    for (i32 i = 0; i < PLC_EXC_SPAN + CELT_LPC_ORDER; i++)
      exc_buf[i] = buf[CELT_HISTORY - PLC_EXC_SPAN - CELT_LPC_ORDER + i];
    if (first) {
      f32 ac[CELT_LPC_ORDER + 1];
      celt_lpc_autocorrelate(arena, exc, ac, window, CELT_OVERLAP, CELT_LPC_ORDER, PLC_EXC_SPAN);
      // Raising lag 0 slightly and tapering the others, by 0.64% at i = 10, keeps the Levinson
      // recursion well conditioned.
      ac[0] *= 1.0001f;
      for (i32 i = 1; i <= CELT_LPC_ORDER; i++) ac[i] -= ac[i] * (0.008f * i) * (0.008f * i);
      celt_lpc_levinson(lpc, ac, CELT_LPC_ORDER);
    }
    // The filter cannot work in place, so the residual passes through fir_tmp; samples of exc
    // before this span remain plain signal.
    celt_lpc_fir(exc + PLC_EXC_SPAN - exc_length, lpc, fir_tmp, exc_length, CELT_LPC_ORDER);
    memcpy(exc + PLC_EXC_SPAN - exc_length, fir_tmp, sizeof(f32) * exc_length);
    f32 E1 = 1, E2 = 1;
    for (i32 i = 0; i < decay_length; i++) {
      f32 e = exc[PLC_EXC_SPAN - decay_length + i];
      E1 += e * e;
      e = exc[PLC_EXC_SPAN - 2 * decay_length + i];
      E2 += e * e;
    }
    // E1 covers the newer half and E2 the older. Starting both at 1 avoids a zero divisor; 25
    // against 100 gives 0.5, and rising energy is held at 1.
    f32 decay = sqrtf(fminf(E1, E2) / E2);
    memmove(buf, buf + N, sizeof(f32) * (CELT_HISTORY - N));
    i32 n = N + CELT_OVERLAP;
    i32 offset = PLC_EXC_SPAN - pitch;
    f32 gain = fade * decay;
    f32 S1 = 0;
    for (i32 i = 0, j = 0; i < n; i++, j++) {
      if (j >= pitch) {
        j -= pitch;
        gain *= decay;
      }
      buf[CELT_HISTORY - N + i] = gain * exc[offset + j];
      // Reads the cycle just before the gap, position for position, so S1 is the energy that the
      // synthesized S2 is measured against.
      f32 t = buf[CELT_HISTORY - PLC_EXC_SPAN - N + offset + j];
      S1 += t * t;
    }
    f32 mem[CELT_LPC_ORDER];
    for (i32 i = 0; i < CELT_LPC_ORDER; i++) mem[i] = buf[CELT_HISTORY - N - 1 - i];
    f32* y = buf + CELT_HISTORY - N;
    celt_lpc_synthesize(y, lpc, y, n, CELT_LPC_ORDER, mem);
    f32 S2 = 0;
    for (i32 i = 0; i < n; i++) S2 += y[i] * y[i];
    // The negated comparison also sends a NaN to silence. S1 = 24 and S2 = 99 pass it and give a
    // ratio of 0.5, which the window eases in over the overlap.
    if (!(S1 > 0.2f * S2)) {
      for (i32 i = 0; i < n; i++) y[i] = 0;
    } else if (S1 < S2) {
      f32 ratio = sqrtf((S1 + 1) / (S2 + 1));
      for (i32 i = 0; i < CELT_OVERLAP; i++) y[i] *= 1.f - window[i] * (1.f - ratio);
      for (i32 i = CELT_OVERLAP; i < n; i++) y[i] *= ratio;
    }
  }
  st->fold_pending = 1;
}

void celt_conceal_frame(CeltDecoderState* st, i32 N, i32 LM) {
  i32 kind;
  if (st->loss_duration >= CELT_PLC_NOISE_AFTER || st->start_band != 0 || st->skip_periodic) {
    celt_conceal_noise(st, N, LM);
    kind = CELT_FRAME_NOISE;
  } else {
    celt_conceal_periodic(st, N);
    kind = CELT_FRAME_PERIODIC;
  }
  st->loss_duration = imin(CELT_LOSS_CAP, st->loss_duration + (1 << LM));
  st->last_frame_kind = kind;
}
