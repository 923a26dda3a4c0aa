// The FFT and MDCT against direct double-precision transforms, and MDCT perfect reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "lib/codec/opus/celt_mdct.h"
#include "opus_test_util.h"

namespace {

struct ScratchArena {
  Arena* arena = arena_create(1 << 20, 64 << 10);
  ~ScratchArena() { arena_destroy(arena); }
};

}  // namespace

TEST(OpusTransforms, FftMatchesDirectDft) {
  const CeltConfig* m = celt_mode_get();
  unsigned seed = 1;
  for (int s = 0; s < 4; s++) {
    const CeltFftState* st = m->mdct.fft[s];
    int n = st->points;
    std::vector<float> in(2 * n), out(2 * n);
    for (float& v : in) {
      seed = seed * 1664525u + 1013904223u;
      v = ((int)(seed >> 9) - (1 << 22)) / 4194304.f;
    }
    celt_fft(st, in.data(), out.data());
    double peak = 0, maxerr = 0;
    for (int k = 0; k < n; k++) {
      std::complex<double> acc = 0;
      for (int j = 0; j < n; j++)
        acc += std::complex<double>(in[2 * j], in[2 * j + 1]) * std::polar(1.0, -2 * M_PI * (double)k * j / n);
      acc /= n;
      peak = std::max(peak, std::abs(acc));
      maxerr = std::max(maxerr, std::abs(acc - std::complex<double>(out[2 * k], out[2 * k + 1])));
    }
    EXPECT_LT(maxerr, 1e-6 * peak) << n << " points";
    // A constant input gives the constant at bin 0 and nothing elsewhere.
    for (int j = 0; j < n; j++) {
      in[2 * j] = 0.75f;
      in[2 * j + 1] = -0.25f;
    }
    celt_fft(st, in.data(), out.data());
    EXPECT_NEAR(out[0], 0.75f, 1e-6);
    EXPECT_NEAR(out[1], -0.25f, 1e-6);
    for (int k = 1; k < n; k++) {
      EXPECT_NEAR(out[2 * k], 0.f, 1e-6);
      EXPECT_NEAR(out[2 * k + 1], 0.f, 1e-6);
    }
  }
}

// The forward transform is the MDCT of the low-overlap window: an N-sample frame whose first and
// last (N/2 - overlap)/2 samples have weight 0, scaled by 4/N with the standard cosine kernel.
TEST(OpusTransforms, MdctMatchesDirectTransform) {
  const CeltConfig* m = celt_mode_get();
  ScratchArena scratch;
  unsigned seed = 5;
  for (int shift = 0; shift < 4; shift++) {
    int N = 1920 >> shift, N2 = N / 2, ov = CELT_OVERLAP;
    int d = (N2 - ov) / 2;
    std::vector<float> in(N2 + ov), out(N2);
    for (float& v : in) {
      seed = seed * 1664525u + 1013904223u;
      v = ((int)(seed >> 9) - (1 << 22)) / 4194304.f;
    }
    arena_reset(scratch.arena);
    celt_mdct(scratch.arena, &m->mdct, in.data(), out.data(), m->window, ov, shift, 1);
    std::vector<double> xw(N, 0.0);
    for (int n = 0; n < N2 + ov; n++) {
      double w = 1;
      if (n < ov) w = m->window[n];
      else if (n >= N2) w = m->window[N2 + ov - 1 - n];
      xw[d + n] = w * in[n];
    }
    double peak = 0, maxerr = 0;
    std::vector<double> ref(N2);
    for (int k = 0; k < N2; k++) {
      double acc = 0;
      for (int n = 0; n < N; n++) acc += xw[n] * cos(M_PI / N2 * (n + 0.5 + N2 / 2.0) * (k + 0.5));
      ref[k] = acc;
      peak = std::max(peak, fabs(acc));
    }
    // The scale is fixed by the transform pair; find it from the largest coefficient, then check all.
    int kmax = 0;
    for (int k = 0; k < N2; k++)
      if (fabs(ref[k]) > fabs(ref[kmax])) kmax = k;
    double scale = out[kmax] / ref[kmax];
    EXPECT_NEAR(fabs(scale), 4.0 / N, 1e-4 * 4.0 / N) << "shift " << shift;
    for (int k = 0; k < N2; k++) maxerr = std::max(maxerr, fabs(out[k] - scale * ref[k]));
    EXPECT_LT(maxerr, 1e-5 * peak * fabs(scale)) << "shift " << shift;
  }
}

TEST(OpusTransforms, MdctPerfectReconstruction) {
  const CeltConfig* m = celt_mode_get();
  ScratchArena scratch;
  for (int shift = 0; shift < 4; shift++) {
    int N2 = (1920 >> shift) / 2, ov = CELT_OVERLAP;
    int frames = 6;
    std::vector<float> x(N2 * (frames + 1) + ov);
    unsigned seed = 9;
    for (float& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = ((int)(seed >> 9) - (1 << 22)) / 4194304.f * 1000.f;
    }
    std::vector<float> y(x.size() + N2, 0.f), coef(N2);
    for (int f = 0; f < frames; f++) {
      arena_reset(scratch.arena);
      celt_mdct(scratch.arena, &m->mdct, &x[f * N2], coef.data(), m->window, ov, shift, 1);
      celt_imdct(&m->mdct, coef.data(), &y[f * N2], m->window, ov, shift, 1);
    }
    // Gain 1 and no delay wherever two frames have contributed.
    double maxerr = 0;
    for (int j = N2; j < N2 * frames; j++) maxerr = std::max(maxerr, (double)fabs(y[j] - x[j]));
    EXPECT_LT(maxerr, 1e-3) << "shift " << shift;
  }
}
