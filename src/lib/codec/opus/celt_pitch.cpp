// Pitch search and LPC analysis and filtering.
#include "lib/codec/opus/celt_pitch.h"
#include "lib/codec/opus/celt_pitch_internal.h"

#include <math.h>
#include <string.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_bands.h"

// Estimates the pitch period of a signal and provides linear prediction routines.
// celt_pitch_decimate makes a low-rate, whitened signal with the help of the autocorrelation and
// Levinson routines, celt_pitch_lag_search finds the best lag from coarse to fine, and
// celt_pitch_undouble checks whether a fraction of a given lag explains the signal as well. The
// last two take lengths and lags counted at twice the rate of the samples they read. Work buffers
// come from the arena and are not released here.
static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }

// Writes lag + 1 unnormalised sums, each over n - k products. The window shapes both ends of a
// copy, since x is const; without a window x is used directly. overlap must be at most n / 2 so
// that the ramps do not meet.
void celt_lpc_autocorrelate(Arena* arena, const f32* x, f32* ac, const f32* window, i32 overlap, i32 lag, i32 n) {
  const f32* xx = x;
  if (window && overlap > 0) {
    f32* w = (f32*)arena_alloc(arena, sizeof(f32) * n, 16, 0);
    memcpy(w, x, sizeof(f32) * n);
    for (i32 i = 0; i < overlap; i++) {
      w[i] = x[i] * window[i];
      w[n - i - 1] = x[n - i - 1] * window[i];
    }
    xx = w;
  }
  for (i32 k = 0; k <= lag; k++) ac[k] = celt_inner_product(xx + k, xx, n - k);
}

// Levinson-Durbin recursion: step i adds one reflection coefficient and corrects the earlier ones.
// The sign suits celt_lpc_fir, which adds the weighted past: ac = (1, 0.5) gives lpc[0] = -0.5 and
// an error of 0.75.
void celt_lpc_levinson(f32* lpc, const f32* ac, i32 p) {
  for (i32 i = 0; i < p; i++) lpc[i] = 0;
  f32 error = ac[0];
  // Silence leaves all coefficients zero; the negated test also catches NaN.
  if (!(ac[0] > 1e-10f)) return;
  for (i32 i = 0; i < p; i++) {
    f32 rr = 0;
    for (i32 j = 0; j < i; j++) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    f32 r = -rr / error;
    lpc[i] = r;
    // Mirrored entries need each other's old value, so they are updated in pairs; for i = 3, j = 1
    // is the middle one and pairs with itself.
    for (i32 j = 0; j < (i + 1) >> 1; j++) {
      f32 t1 = lpc[j], t2 = lpc[i - 1 - j];
      lpc[j] = t1 + r * t2;
      lpc[i - 1 - j] = t2 + r * t1;
    }
    error = error - r * r * error;
    // Stop once 99.9% of the energy is predicted, before the division by error gets unreliable;
    // the remaining coefficients stay zero.
    if (error <= 0.001f * ac[0]) break;
  }
}

// Reads order samples before x. x and y must not overlap, because later outputs need the original
// input.
void celt_lpc_fir(const f32* x, const f32* a, f32* y, i32 n, i32 order) {
  for (i32 i = 0; i < n; i++) {
    f32 sum = x[i];
    for (i32 k = 1; k <= order; k++) sum += a[k - 1] * x[i - k];
    y[i] = sum;
  }
}

void celt_lpc_synthesize(const f32* x, const f32* a, f32* y, i32 n, i32 order, f32* mem) {
  // Work on a local history so that x and y may alias.
  f32 hist[32];
  // order may be at most 32, the size of hist.
  for (i32 k = 0; k < order; k++) hist[k] = mem[k];  // hist[k] = y[-1-k]
  for (i32 i = 0; i < n; i++) {
    f32 sum = x[i];
    for (i32 k = 1; k <= order; k++) {
      f32 prev = i - k >= 0 ? y[i - k] : hist[k - 1 - i];
      sum -= a[k - 1] * prev;
    }
    y[i] = sum;
  }
  // Newest output first. If n < order, older history moves down: n = 2 and order = 4 give y[1],
  // y[0], hist[0], hist[1].
  for (i32 k = 0; k < order; k++) mem[k] = n - 1 - k >= 0 ? y[n - 1 - k] : hist[k - n];
}

// A five-tap filter of the input (zero before it), in place. From the end backwards four outputs
// at a time: the inputs they read all sit below what has been written. Each output adds its terms
// in the same order as the one-by-one loop that finishes the start.
void celt_pitch_whiten5(f32* x, const f32* b, i32 n) {
  i32 head = n;
#ifdef __SSE__
  const __m128 b0 = _mm_set1_ps(b[0]), b1 = _mm_set1_ps(b[1]), b2 = _mm_set1_ps(b[2]), b3 = _mm_set1_ps(b[3]),
               b4 = _mm_set1_ps(b[4]);
  // The lowest read is p - 5, so head - 9 must not be negative. With n = 12 one block does 8 to 11
  // and the scalar loop 0 to 7.
  for (; head - 4 >= 5; head -= 4) {
    f32* p = x + head - 4;
    __m128 v = _mm_loadu_ps(p);
    v = _mm_add_ps(v, _mm_mul_ps(b0, _mm_loadu_ps(p - 1)));
    v = _mm_add_ps(v, _mm_mul_ps(b1, _mm_loadu_ps(p - 2)));
    v = _mm_add_ps(v, _mm_mul_ps(b2, _mm_loadu_ps(p - 3)));
    v = _mm_add_ps(v, _mm_mul_ps(b3, _mm_loadu_ps(p - 4)));
    v = _mm_add_ps(v, _mm_mul_ps(b4, _mm_loadu_ps(p - 5)));
    _mm_storeu_ps(p, v);
  }
#endif
  // These keep the original inputs, because x[i] is overwritten as the loop goes.
  f32 m0 = 0, m1 = 0, m2 = 0, m3 = 0, m4 = 0;
  for (i32 i = 0; i < head; i++) {
    f32 v = x[i];
    x[i] = v + b[0] * m0 + b[1] * m1 + b[2] * m2 + b[3] * m3 + b[4] * m4;
    m4 = m3;
    m3 = m2;
    m2 = m1;
    m1 = m0;
    m0 = v;
  }
}

// Sixty-four lags at a time in 256-bit vectors where the processor has AVX, then thirty-two at a
// time: each x[j] meets 32 neighbouring y values in eight vectors (eight independent sums keep the
// adder busy), and every lag sums its products in order of j (the same order as the scalar tail).
void celt_pitch_correlate(const f32* x, const f32* y, f32* xcorr, i32 len, i32 max_pitch) {
  i32 i = 0;
  if (max_pitch >= 64 && celt_pitch_avx_available()) i = celt_pitch_correlate_avx(x, y, xcorr, len, max_pitch);
#ifdef __SSE__
  for (; i + 32 <= max_pitch; i += 32) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const f32* yp = y + i;
    for (i32 j = 0; j < len; j++, yp++) {
      __m128 xj = _mm_set1_ps(x[j]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(xj, _mm_loadu_ps(yp)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(xj, _mm_loadu_ps(yp + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(xj, _mm_loadu_ps(yp + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(xj, _mm_loadu_ps(yp + 12)));
      a4 = _mm_add_ps(a4, _mm_mul_ps(xj, _mm_loadu_ps(yp + 16)));
      a5 = _mm_add_ps(a5, _mm_mul_ps(xj, _mm_loadu_ps(yp + 20)));
      a6 = _mm_add_ps(a6, _mm_mul_ps(xj, _mm_loadu_ps(yp + 24)));
      a7 = _mm_add_ps(a7, _mm_mul_ps(xj, _mm_loadu_ps(yp + 28)));
    }
    _mm_storeu_ps(xcorr + i, a0);
    _mm_storeu_ps(xcorr + i + 4, a1);
    _mm_storeu_ps(xcorr + i + 8, a2);
    _mm_storeu_ps(xcorr + i + 12, a3);
    _mm_storeu_ps(xcorr + i + 16, a4);
    _mm_storeu_ps(xcorr + i + 20, a5);
    _mm_storeu_ps(xcorr + i + 24, a6);
    _mm_storeu_ps(xcorr + i + 28, a7);
  }
  for (; i + 4 <= max_pitch; i += 4) {
    __m128 a0 = _mm_setzero_ps();
    for (i32 j = 0; j < len; j++) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(x[j]), _mm_loadu_ps(y + i + j)));
    _mm_storeu_ps(xcorr + i, a0);
  }
#endif
  for (; i < max_pitch; i++) {
    f32 s = 0;
    for (i32 j = 0; j < len; j++) s += x[j] * y[i + j];
    xcorr[i] = s;
  }
}

// Ranks lags by squared correlation over window energy. Cross multiplication replaces the
// division, and the start values of -1 over 0 let the first positive correlation win. With none
// positive, best stays 0 and 1.
void celt_pitch_best_two(const f32* xcorr, const f32* y, i32 len, i32 max_pitch, i32* best) {
  f32 syy = 1;
  f32 best_num[2] = {-1, -1};
  f32 best_den[2] = {0, 0};
  best[0] = 0;
  best[1] = 1;
  syy += celt_inner_product(y, y, len);
  for (i32 i = 0; i < max_pitch; i++) {
    // Both conditions are evaluated (no branch on the sign of the correlation, which is as often
    // positive as not); a new best is rare.
    f32 xc = xcorr[i] * 1e-12f;
    f32 num = xc * xc;
    if ((xcorr[i] > 0) & (num * best_den[1] > best_num[1] * syy)) {
      if (num * best_den[0] > best_num[0] * syy) {
        best_num[1] = best_num[0];
        best_den[1] = best_den[0];
        best[1] = best[0];
        best_num[0] = num;
        best_den[0] = syy;
        best[0] = i;
      } else {
        best_num[1] = num;
        best_den[1] = syy;
        best[1] = i;
      }
    }
    // Slide the energy window by one sample. The last lag reads y[max_pitch - 1 + len], so y needs
    // len + max_pitch samples.
    syy += y[i + len] * y[i + len] - y[i] * y[i];
    if (syy < 1) syy = 1;
  }
}

// Low-pass with weights 1/4, 1/2, 1/4 and keep one sample in factor; two channels are added, not
// averaged. The first sample has no left neighbour and drops that term.
void celt_pitch_decimate(Arena* arena, const f32* const* x, f32* x_lp, i32 len, i32 ch, i32 factor) {
  i32 off = factor / 2;
  for (i32 i = 1; i < len; i++)
    x_lp[i] = 0.25f * x[0][factor * i - off] + 0.25f * x[0][factor * i + off] + 0.5f * x[0][factor * i];
  x_lp[0] = 0.25f * x[0][off] + 0.5f * x[0][0];
  if (ch == 2) {
    for (i32 i = 1; i < len; i++)
      x_lp[i] += 0.25f * x[1][factor * i - off] + 0.25f * x[1][factor * i + off] + 0.5f * x[1][factor * i];
    x_lp[0] += 0.25f * x[1][off] + 0.5f * x[1][0];
  }
  f32 ac[5], lpc[4];
  celt_lpc_autocorrelate(arena, x_lp, ac, nullptr, 0, 4, len);
  ac[0] *= 1.0001f;
  for (i32 i = 1; i <= 4; i++) ac[i] -= ac[i] * (0.008f * i) * (0.008f * i);
  celt_lpc_levinson(lpc, ac, 4);
  f32 tmp = 1.f;
  for (i32 i = 0; i < 4; i++) {
    // The factors 0.9, 0.81, 0.729 and 0.6561 widen the resonances, so the whitening is less
    // sharp.
    tmp *= 0.9f;
    lpc[i] *= tmp;
  }
  const f32 c1 = 0.8f;
  // The product of the prediction filter and 1 + 0.8 z^-1, multiplied out so that one five-tap
  // pass does both.
  f32 b[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2], c1 * lpc[3]};
  celt_pitch_whiten5(x_lp, b, len);
}

// A search at a quarter of the rate of len and max_pitch picks two candidates, and only lags
// within 2 of them are correlated at half rate: for max_pitch = 1024, at most 10 of 512.
void celt_pitch_lag_search(Arena* arena, const f32* x_lp, const f32* y, i32 len, i32 max_pitch, i32* pitch) {
  i32 lag = len + max_pitch;
  f32* x4 = (f32*)arena_alloc(arena, sizeof(f32) * (len >> 2), 16, 0);
  f32* y4 = (f32*)arena_alloc(arena, sizeof(f32) * (lag >> 2), 16, 0);
  f32* xcorr = (f32*)arena_alloc(arena, sizeof(f32) * (max_pitch >> 1), 16, 0);
  for (i32 j = 0; j < len >> 2; j++) x4[j] = x_lp[2 * j];
  for (i32 j = 0; j < lag >> 2; j++) y4[j] = y[2 * j];
  i32 best[2];
  celt_pitch_correlate(x4, y4, xcorr, len >> 2, max_pitch >> 2);
  celt_pitch_best_two(xcorr, y4, len >> 2, max_pitch >> 2, best);
  for (i32 i = 0; i < max_pitch >> 1; i++) {
    xcorr[i] = 0;
    // Skipped lags keep 0, which celt_pitch_best_two passes over because it wants a positive
    // correlation.
    if (abs(i - 2 * best[0]) > 2 && abs(i - 2 * best[1]) > 2) continue;
    f32 s = celt_inner_product(x_lp, y + i, len >> 1);
    xcorr[i] = s > -1.f ? s : -1.f;
  }
  celt_pitch_best_two(xcorr, y, len >> 1, max_pitch >> 1, best);
  i32 offset = 0;
  if (best[0] > 0 && best[0] < (max_pitch >> 1) - 1) {
    f32 a = xcorr[best[0] - 1], b = xcorr[best[0]], c = xcorr[best[0] + 1];
    if (c - a > 0.7f * (b - a)) offset = 1;
    else if (a - c > 0.7f * (b - c)) offset = -1;
  }
  *pitch = 2 * best[0] - offset;
}

// Both products in one pass over x (four independent sums in flight), each summed exactly as
// celt_inner_product sums it.
void celt_inner_product_pair(const f32* x, const f32* y1, const f32* y2, i32 n, f32* xy1, f32* xy2) {
#ifdef __SSE__
  i32 i = 0;
  __m128 a1 = _mm_setzero_ps(), b1 = a1, a2 = a1, b2 = a1;
  for (; i + 8 <= n; i += 8) {
    __m128 x0 = _mm_loadu_ps(x + i), x1 = _mm_loadu_ps(x + i + 4);
    a1 = _mm_add_ps(a1, _mm_mul_ps(x0, _mm_loadu_ps(y1 + i)));
    b1 = _mm_add_ps(b1, _mm_mul_ps(x1, _mm_loadu_ps(y1 + i + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(x0, _mm_loadu_ps(y2 + i)));
    b2 = _mm_add_ps(b2, _mm_mul_ps(x1, _mm_loadu_ps(y2 + i + 4)));
  }
  if (i + 4 <= n) {
    __m128 x0 = _mm_loadu_ps(x + i);
    a1 = _mm_add_ps(a1, _mm_mul_ps(x0, _mm_loadu_ps(y1 + i)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(x0, _mm_loadu_ps(y2 + i)));
    i += 4;
  }
  f32 l1[4], l2[4];
  _mm_storeu_ps(l1, _mm_add_ps(a1, b1));
  _mm_storeu_ps(l2, _mm_add_ps(a2, b2));
  f32 s1 = (l1[0] + l1[1]) + (l1[2] + l1[3]), s2 = (l2[0] + l2[1]) + (l2[2] + l2[3]);
  for (; i < n; i++) {
    s1 += x[i] * y1[i];
    s2 += x[i] * y2[i];
  }
  *xy1 = s1;
  *xy2 = s2;
#else
  *xy1 = celt_inner_product(x, y1, n);
  *xy2 = celt_inner_product(x, y2, n);
#endif
}

// Indexed by k: the multiple of T0 / k used as second test lag. From k = 2 on it shares no factor
// with k, so the fraction does not reduce to that of a smaller k.
static const i32 celt_second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

// Tries T0 / k for k = 2 to 15, since a search may lock on to a multiple of the real period.
// Periods and N are halved because x is at half rate; it must hold max_period / 2 samples of
// history before its N / 2 current ones.
f32 celt_pitch_undouble(Arena* arena, const f32* x, i32 max_period, i32 min_period, i32 N, i32* T0_,
                        i32 prev_period, f32 prev_gain) {
  i32 min0 = min_period;
  max_period /= 2;
  min_period /= 2;
  *T0_ /= 2;
  prev_period /= 2;
  N /= 2;
  x += max_period;
  // The refinement at the end reads lag T + 1, which must stay within the history.
  if (*T0_ >= max_period) *T0_ = max_period - 1;
  i32 T = *T0_;
  i32 T0 = *T0_;
  f32* yy_lookup = (f32*)arena_alloc(arena, sizeof(f32) * (max_period + 1), 16, 0);
  f32 xx, xy;
  celt_inner_product_pair(x, x, x - T0, N, &xx, &xy);
  yy_lookup[0] = xx;
  f32 yy = xx;
  // The energy of the window moved back by i: the difference of the two squares is formed first,
  // so one addition carries from one lag to the next.
  for (i32 i = 1; i <= max_period; i++) {
    yy = yy + (x[-i] * x[-i] - x[N - i] * x[N - i]);
    yy_lookup[i] = yy > 0 ? yy : 0;
  }
  yy = yy_lookup[T0];
  f32 best_xy = xy, best_yy = yy;
  f32 g0 = xy / sqrtf(1 + xx * yy);
  f32 g = g0;
  for (i32 k = 2; k <= 15; k++) {
    // T0 / k rounded to nearest: T0 = 100 and k = 3 give 203 / 6 = 33, and T1b is 403 / 6 = 67. T1
    // does not grow with k, so the first one below the minimum ends the loop.
    i32 T1 = (2 * T0 + k) / (2 * k);
    if (T1 < min_period) break;
    i32 T1b;
    if (k == 2) T1b = T1 + T0 > max_period ? T0 : T0 + T1;
    else T1b = (2 * celt_second_check[k] * T0 + k) / (2 * k);
    f32 xy1, xy2;
    celt_inner_product_pair(x, &x[-T1], &x[-T1b], N, &xy1, &xy2);
    xy = 0.5f * (xy1 + xy2);
    yy = 0.5f * (yy_lookup[T1] + yy_lookup[T1b]);
    f32 g1 = xy / sqrtf(1 + xx * yy);
    f32 cont;
    // A lag close to the previous period gets credit that lowers its threshold, which steadies the
    // pitch track. A distance of 2 counts half and only for small k: k = 3 needs T0 > 45.
    if (abs(T1 - prev_period) <= 1) cont = prev_gain;
    else if (abs(T1 - prev_period) <= 2 && 5 * k * k < T0) cont = 0.5f * prev_gain;
    else cont = 0;
    // With g0 = 0.8 and no credit the threshold is 0.56; for lags below 3 * min_period it is 0.68,
    // as short lags correlate easily by themselves.
    f32 thresh = 0.3f > 0.7f * g0 - cont ? 0.3f : 0.7f * g0 - cont;
    if (T1 < 3 * min_period) thresh = 0.4f > 0.85f * g0 - cont ? 0.4f : 0.85f * g0 - cont;
    // g1 is not compared with g, so the last k to pass, which has the shortest lag, wins.
    if (g1 > thresh) {
      best_xy = xy;
      best_yy = yy;
      T = T1;
      g = g1;
    }
  }
  best_xy = best_xy > 0 ? best_xy : 0;
  f32 pg = best_yy <= best_xy ? 1.f : best_xy / (best_yy + 1);
  f32 xcorr[3];
  // Lags T - 1, T and T + 1 decide whether the doubled result moves by one: (2, 10, 9) has 7 > 0.7
  // * 8, so T = 100 becomes 201.
  for (i32 k = 0; k < 3; k++) xcorr[k] = celt_inner_product(x, x - (T + k - 1), N);
  i32 offset = 0;
  if (xcorr[2] - xcorr[0] > 0.7f * (xcorr[1] - xcorr[0])) offset = 1;
  else if (xcorr[0] - xcorr[2] > 0.7f * (xcorr[1] - xcorr[2])) offset = -1;
  if (pg > g) pg = g;
  *T0_ = 2 * T + offset;
  if (*T0_ < min0) *T0_ = min0;
  return pg;
}
