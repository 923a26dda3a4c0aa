// Mixed-radix FFT (radices 2, 3, 4, 5) and the MDCT built on a quarter-length complex FFT.
#include "lib/codec/opus/celt_mdct.h"

#ifdef __SSE__
#include <xmmintrin.h>
#endif

#include "lib/base/base_arena.h"

// Computes the FFT and both MDCT directions on f32 buffers of interleaved complex values, which is
// why CeltCpx must stay two adjacent floats. celt_fft, celt_mdct and celt_imdct each scatter their
// input into digit-reversed order and then call celt_fft_stages, which picks a butterfly routine
// for each factor. The stages do not scale: celt_fft and celt_mdct multiply by scale while
// scattering, and celt_imdct leaves it out. Where there is an SSE loop, the scalar loop after it
// goes on from the same index.
struct CeltCpx {
  f32 r, i;
};

static inline CeltCpx cmul(CeltCpx a, CeltCpx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }

// Joins two 4-point results into one 8-point result, so it fits only a stage whose remaining
// length is 4. The twiddles are eighth roots of unity, written out as 1, (1 - i) * tw, -i and (-1
// - i) * tw.
static void fft_radix2(CeltCpx* F, i32 count) {
  const f32 tw = 0.70710677f;
  for (i32 g = 0; g < count; g++) {
    CeltCpx* a = F + 8 * g;
    CeltCpx* b = a + 4;
    CeltCpx t = b[0];
    b[0] = {a[0].r - t.r, a[0].i - t.i};
    a[0] = {a[0].r + t.r, a[0].i + t.i};
    t = {(b[1].r + b[1].i) * tw, (b[1].i - b[1].r) * tw};
    b[1] = {a[1].r - t.r, a[1].i - t.i};
    a[1] = {a[1].r + t.r, a[1].i + t.i};
    t = {b[2].i, -b[2].r};
    b[2] = {a[2].r - t.r, a[2].i - t.i};
    a[2] = {a[2].r + t.r, a[2].i + t.i};
    t = {(b[3].i - b[3].r) * tw, -(b[3].i + b[3].r) * tw};
    b[3] = {a[3].r - t.r, a[3].i - t.i};
    a[3] = {a[3].r + t.r, a[3].i + t.i};
  }
}

static void fft_radix4(CeltCpx* buf, const CeltCpx* tw, i32 tw_step, i32 m, i32 groups, i32 spacing) {
  if (m == 1) {
    for (i32 g = 0; g < groups; g++) {
      CeltCpx* F = buf + g * spacing;
      CeltCpx s0 = {F[0].r - F[2].r, F[0].i - F[2].i};
      CeltCpx f0 = {F[0].r + F[2].r, F[0].i + F[2].i};
      CeltCpx s1 = {F[1].r + F[3].r, F[1].i + F[3].i};
      F[2] = {f0.r - s1.r, f0.i - s1.i};
      F[0] = {f0.r + s1.r, f0.i + s1.i};
      s1 = {F[1].r - F[3].r, F[1].i - F[3].i};
      F[1] = {s0.r + s1.i, s0.i - s1.r};
      F[3] = {s0.r - s1.i, s0.i + s1.r};
    }
    return;
  }
  for (i32 g = 0; g < groups; g++) {
    CeltCpx* F = buf + g * spacing;
    for (i32 j = 0; j < m; j++) {
      CeltCpx a = cmul(F[j + m], tw[j * tw_step]);
      CeltCpx b = cmul(F[j + 2 * m], tw[2 * j * tw_step]);
      CeltCpx c = cmul(F[j + 3 * m], tw[3 * j * tw_step]);
      CeltCpx s5 = {F[j].r - b.r, F[j].i - b.i};
      CeltCpx f0 = {F[j].r + b.r, F[j].i + b.i};
      CeltCpx s3 = {a.r + c.r, a.i + c.i};
      CeltCpx s4 = {a.r - c.r, a.i - c.i};
      F[j + 2 * m] = {f0.r - s3.r, f0.i - s3.i};
      F[j] = {f0.r + s3.r, f0.i + s3.i};
      F[j + m] = {s5.r + s4.i, s5.i - s4.r};
      F[j + 3 * m] = {s5.r - s4.i, s5.i + s4.r};
    }
  }
}

static void fft_radix3(CeltCpx* buf, const CeltCpx* tw, i32 tw_step, i32 m, i32 groups, i32 spacing) {
  // In all four FFT sizes 3 * m * tw_step is 480, so this is entry 160, a third of a turn. Its
  // real part is -1/2, which appears below as the factor 0.5.
  f32 ei = tw[tw_step * m].i;
  for (i32 g = 0; g < groups; g++) {
    CeltCpx* F = buf + g * spacing;
    for (i32 k = 0; k < m; k++) {
      CeltCpx t1 = cmul(F[k + m], tw[k * tw_step]);
      CeltCpx t2 = cmul(F[k + 2 * m], tw[2 * k * tw_step]);
      CeltCpx s3 = {t1.r + t2.r, t1.i + t2.i};
      CeltCpx s0 = {t1.r - t2.r, t1.i - t2.i};
      CeltCpx fm = {F[k].r - s3.r * 0.5f, F[k].i - s3.i * 0.5f};
      F[k] = {F[k].r + s3.r, F[k].i + s3.i};
      s0 = {s0.r * ei, s0.i * ei};
      F[k + 2 * m] = {fm.r + s0.i, fm.i - s0.r};
      F[k + m] = {fm.r - s0.i, fm.i + s0.r};
    }
  }
}

static void fft_radix5(CeltCpx* buf, const CeltCpx* tw, i32 tw_step, i32 m, i32 groups, i32 spacing) {
  // Entries 96 and 192, one and two fifths of a turn. Outputs m and 4 * m, and likewise 2 * m and
  // 3 * m, differ only in the sign of one term, so each pair shares its sums.
  CeltCpx ya = tw[tw_step * m];
  CeltCpx yb = tw[2 * tw_step * m];
  for (i32 g = 0; g < groups; g++) {
    CeltCpx* F = buf + g * spacing;
    for (i32 u = 0; u < m; u++) {
      CeltCpx s0 = F[u];
      CeltCpx s1 = cmul(F[u + m], tw[u * tw_step]);
      CeltCpx s2 = cmul(F[u + 2 * m], tw[2 * u * tw_step]);
      CeltCpx s3 = cmul(F[u + 3 * m], tw[3 * u * tw_step]);
      CeltCpx s4 = cmul(F[u + 4 * m], tw[4 * u * tw_step]);
      CeltCpx s7 = {s1.r + s4.r, s1.i + s4.i};
      CeltCpx s10 = {s1.r - s4.r, s1.i - s4.i};
      CeltCpx s8 = {s2.r + s3.r, s2.i + s3.i};
      CeltCpx s9 = {s2.r - s3.r, s2.i - s3.i};
      F[u] = {s0.r + (s7.r + s8.r), s0.i + (s7.i + s8.i)};
      CeltCpx s5 = {s0.r + (s7.r * ya.r + s8.r * yb.r), s0.i + (s7.i * ya.r + s8.i * yb.r)};
      CeltCpx s6 = {s10.i * ya.i + s9.i * yb.i, -(s10.r * ya.i + s9.r * yb.i)};
      F[u + m] = {s5.r - s6.r, s5.i - s6.i};
      F[u + 4 * m] = {s5.r + s6.r, s5.i + s6.i};
      CeltCpx s11 = {s0.r + (s7.r * yb.r + s8.r * ya.r), s0.i + (s7.i * yb.r + s8.i * ya.r)};
      CeltCpx s12 = {s9.i * ya.i - s10.i * yb.i, s10.r * yb.i - s9.r * ya.i};
      F[u + 2 * m] = {s11.r + s12.r, s11.i + s12.i};
      F[u + 3 * m] = {s11.r - s12.r, s11.i - s12.i};
    }
  }
}

void celt_fft_stages(const CeltFftState* st, f32* buffer) {
  CeltCpx* F = (CeltCpx*)buffer;
  const CeltCpx* tw = (const CeltCpx*)st->twiddles;
  // span[L] is the product of the radices before stage L: 1, 5, 15, 60, 120, 480 for 480 points.
  // Nine entries suffice for the eight pairs that factors can hold.
  i32 span[9];
  i32 stages = 0;
  span[0] = 1;
  for (;;) {
    i32 p = st->factors[2 * stages];
    i32 m = st->factors[2 * stages + 1];
    span[stages + 1] = span[stages] * p;
    stages++;
    if (m == 1) break;
  }
  // The 480-point state stores -1, which is no valid shift count.
  i32 shift = st->shift > 0 ? st->shift : 0;
  // The factors are listed from the outermost split inwards, so the loop runs backwards to build
  // the shortest transforms first.
  for (i32 L = stages - 1; L >= 0; L--) {
    i32 p = st->factors[2 * L];
    i32 m = st->factors[2 * L + 1];
    // Distance between groups, radix times m. Stage 0 has a single group, so its value does not
    // matter.
    i32 spacing = L == 0 ? 1 : st->factors[2 * L - 1];
    i32 tw_step = span[L] << shift;
    switch (p) {
      case 2: fft_radix2(F, span[L]); break;
      case 3: fft_radix3(F, tw, tw_step, m, span[L], spacing); break;
      case 4: fft_radix4(F, tw, tw_step, m, span[L], spacing); break;
      default: fft_radix5(F, tw, tw_step, m, span[L], spacing); break;
    }
  }
}

void celt_fft(const CeltFftState* st, const f32* in, f32* out) {
  // in and out must not overlap, because the scattered writes would destroy input not yet read.
  for (i32 i = 0; i < st->points; i++) {
    i32 r = st->digit_reversal[i];
    out[2 * r] = st->scale * in[2 * i];
    out[2 * r + 1] = st->scale * in[2 * i + 1];
  }
  celt_fft_stages(st, out);
}

void celt_mdct(Arena* arena, const CeltMdctTables* lookup, const f32* in, f32* out, const f32* window,
               i32 overlap, i32 shift, i32 stride) {
  const CeltFftState* st = lookup->fft[shift];
  i32 N = lookup->longest >> shift;
  const f32* t = lookup->rotations;
  // The rotation tables lie one after the other, N/2 entries each: shift 2 skips 960 + 480 = 1440
  // entries. Within a table t[i] is the real and t[N4 + i] the imaginary part of a rotation.
  for (i32 s = 0; s < shift; s++) t += (lookup->longest >> s) >> 1;
  i32 N2 = N >> 1, N4 = N >> 2;
  f32* f = (f32*)arena_alloc(arena, sizeof(f32) * N2, 16, 0);
  f32* f2 = (f32*)arena_alloc(arena, sizeof(f32) * N2, 16, 0);
  {
    // Fold the windowed input to N/2 values: xp1 walks up and xp2 down, and each step makes one
    // complex value.
    const f32* xp1 = in + (overlap >> 1);
    const f32* xp2 = in + N2 - 1 + (overlap >> 1);
    f32* yp = f;
    const f32* wp1 = window + (overlap >> 1);
    const f32* wp2 = window + (overlap >> 1) - 1;
    i32 i = 0;
    // With overlap 120 the first and last loops take 30 steps each. N4 = 480 leaves 420 for the
    // middle loop, which copies unweighted samples; N4 = 60 leaves none.
    for (; i < ((overlap + 3) >> 2); i++) {
      *yp++ = *wp2 * xp1[N2] + *wp1 * *xp2;
      *yp++ = *wp1 * *xp1 - *wp2 * xp2[-N2];
      xp1 += 2;
      xp2 -= 2;
      wp1 += 2;
      wp2 -= 2;
    }
    wp1 = window;
    wp2 = window + overlap - 1;
    for (; i < N4 - ((overlap + 3) >> 2); i++) {
      *yp++ = *xp2;
      *yp++ = *xp1;
      xp1 += 2;
      xp2 -= 2;
    }
    for (; i < N4; i++) {
      *yp++ = *wp2 * *xp2 - *wp1 * xp1[-N2];
      *yp++ = *wp2 * *xp1 + *wp1 * xp2[N2];
      xp1 += 2;
      xp2 -= 2;
      wp1 += 2;
      wp2 -= 2;
    }
  }
  // Pre-rotation into digit-reversed order and post-rotation, four complex values at a time (the
  // same products and sums as one at a time).
  i32 i = 0;
#ifdef __SSE__
  const __m128 vscale = _mm_set1_ps(st->scale);
  for (; i + 4 <= N4; i += 4) {
    __m128 v0 = _mm_loadu_ps(f + 2 * i), v1 = _mm_loadu_ps(f + 2 * i + 4);
    __m128 re = _mm_shuffle_ps(v0, v1, 0x88), im = _mm_shuffle_ps(v0, v1, 0xDD);
    __m128 tc = _mm_loadu_ps(t + i), ts = _mm_loadu_ps(t + N4 + i);
    __m128 yr = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(re, tc), _mm_mul_ps(im, ts)), vscale);
    __m128 yi = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(im, tc), _mm_mul_ps(re, ts)), vscale);
    __m128 lo = _mm_unpacklo_ps(yr, yi), hi = _mm_unpackhi_ps(yr, yi);
    const i16* r = st->digit_reversal + i;
    _mm_storel_pi((__m64*)(f2 + 2 * r[0]), lo);
    _mm_storeh_pi((__m64*)(f2 + 2 * r[1]), lo);
    _mm_storel_pi((__m64*)(f2 + 2 * r[2]), hi);
    _mm_storeh_pi((__m64*)(f2 + 2 * r[3]), hi);
  }
#endif
  for (; i < N4; i++) {
    f32 re = f[2 * i], im = f[2 * i + 1];
    f32 yr = re * t[i] - im * t[N4 + i];
    f32 yi = im * t[i] + re * t[N4 + i];
    i32 r = st->digit_reversal[i];
    f2[2 * r] = yr * st->scale;
    f2[2 * r + 1] = yi * st->scale;
  }
  celt_fft_stages(st, f2);
  i = 0;
#ifdef __SSE__
  for (; i + 4 <= N4; i += 4) {
    __m128 v0 = _mm_loadu_ps(f2 + 2 * i), v1 = _mm_loadu_ps(f2 + 2 * i + 4);
    __m128 re = _mm_shuffle_ps(v0, v1, 0x88), im = _mm_shuffle_ps(v0, v1, 0xDD);
    __m128 tc = _mm_loadu_ps(t + i), ts = _mm_loadu_ps(t + N4 + i);
    f32 a[4], b[4];
    _mm_storeu_ps(a, _mm_sub_ps(_mm_mul_ps(im, ts), _mm_mul_ps(re, tc)));
    _mm_storeu_ps(b, _mm_add_ps(_mm_mul_ps(re, ts), _mm_mul_ps(im, tc)));
    for (i32 k = 0; k < 4; k++) {
      // Even coefficients fill from the front and odd ones from the back: with N2 = 120, index 0
      // writes 0 and 119, index 59 writes 118 and 1.
      out[(2 * (i + k)) * stride] = a[k];
      out[(N2 - 1 - 2 * (i + k)) * stride] = b[k];
    }
  }
#endif
  for (; i < N4; i++) {
    f32 re = f2[2 * i], im = f2[2 * i + 1];
    out[(2 * i) * stride] = im * t[N4 + i] - re * t[i];
    out[(N2 - 1 - 2 * i) * stride] = re * t[N4 + i] + im * t[i];
  }
}

void celt_imdct(const CeltMdctTables* lookup, const f32* in, f32* out, const f32* window, i32 overlap, i32 shift,
                i32 stride) {
  const CeltFftState* st = lookup->fft[shift];
  i32 N = lookup->longest >> shift;
  const f32* t = lookup->rotations;
  for (i32 s = 0; s < shift; s++) t += (lookup->longest >> s) >> 1;
  i32 N2 = N >> 1, N4 = N >> 2;
  // The FFT works directly in out, after the half overlap that holds the old tail, so no scratch
  // is needed; in must not overlap this area.
  f32* Y = out + (overlap >> 1);
  for (i32 i = 0; i < N4; i++) {
    f32 x1 = in[(2 * i) * stride];
    f32 x2 = in[(N2 - 1 - 2 * i) * stride];
    f32 yr = x2 * t[i] + x1 * t[N4 + i];
    f32 yi = x1 * t[i] - x2 * t[N4 + i];
    i32 r = st->digit_reversal[i];
    // Real and imaginary parts are stored swapped, and read back swapped below, which makes the
    // forward stages compute the inverse transform.
    Y[2 * r] = yi;
    Y[2 * r + 1] = yr;
  }
  celt_fft_stages(st, Y);
  {
    f32* a = Y;
    f32* z = Y + N2 - 2;
    // Post-rotation in place from both ends: the results of a go to a[0] and z[1], those of z to
    // z[0] and a[1]. So z must be read before z[1] is written.
    for (i32 i = 0; i < (N4 + 1) >> 1; i++) {
      f32 re = a[1], im = a[0];
      f32 yr = re * t[i] + im * t[N4 + i];
      f32 yi = re * t[N4 + i] - im * t[i];
      f32 re2 = z[1], im2 = z[0];
      a[0] = yr;
      z[1] = yi;
      yr = re2 * t[N4 - i - 1] + im2 * t[N2 - i - 1];
      yi = re2 * t[N2 - i - 1] - im2 * t[N4 - i - 1];
      z[0] = yr;
      a[1] = yi;
      a += 2;
      z -= 2;
    }
  }
  // Mix the old tail with the new start in mirrored pairs, 0 with 119 up to 59 with 60 for overlap
  // 120; both are read before either is written. The last overlap / 2 samples, from N/2 on, stay
  // raw for the next call.
  for (i32 i = 0; i < overlap / 2; i++) {
    f32 x1 = out[overlap - 1 - i], x2 = out[i];
    out[i] = window[overlap - 1 - i] * x2 - window[i] * x1;
    out[overlap - 1 - i] = window[i] * x2 + window[overlap - 1 - i] * x1;
  }
}
