// The microphone's resampler (16,000 -> 48,000 Hz, the voice path's widest step) beside libsoxr
// (Debian libsoxr-dev) at its high quality on the same mono float input in the same process, in
// slices of 10 ms as the reader takes them. Prints microseconds per second of input and the real-time
// factors (no goal beside libsoxr; at least 50x real time on one core), then runs the Google
// Benchmark cases.
#include <benchmark/benchmark.h>
#include <math.h>
#include <soxr.h>
#include <stdio.h>

#include <time.h>

#include <vector>

#include "engine/audio/microphone.h"

namespace {

constexpr int kInRate = 16000, kOutRate = 48000, kSlice = 160;

struct OurResampler {
  AudioResampler r = {};
  std::vector<float> history = std::vector<float>(AUDIO_RESAMPLER_CAPACITY);
  OurResampler() {  // as microphone_ensure_started builds it
    r.in_rate = (f32)kInRate;
    r.out_rate = (f32)kOutRate;
    r.step = (f64)kInRate / kOutRate;
    r.cutoff = 0.5f;
    r.half_taps = AUDIO_RESAMPLER_HALF_TAPS;
    r.capacity = AUDIO_RESAMPLER_CAPACITY;
    r.history = history.data();
    r.position = r.half_taps;
  }
};

std::vector<float> input(int seconds) {
  std::vector<float> x((size_t)seconds * kInRate);
  unsigned s = 1;
  for (size_t i = 0; i < x.size(); i++) {
    s = s * 1664525u + 1013904223u;
    x[i] = 0.4f * sinf(2 * 3.14159265f * 440.f * (f32)i / kInRate) + 0.05f * ((f32)(s >> 8) / 8388608.f - 1.f);
  }
  return x;
}

// CPU time of this thread: steadier than the wall clock on a shared machine.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Seconds (of this thread's CPU time) to convert x, best of three passes; outputs counted into
// *written.
double time_ours(const std::vector<float>& x, size_t* written) {
  std::vector<float> out(kSlice * 3 + 64);
  double best = 1e30;
  for (int pass = 0; pass < 3; pass++) {
    OurResampler o;
    size_t n = 0;
    double t0 = thread_seconds();
    for (size_t at = 0; at + kSlice <= x.size(); at += kSlice)
      n += (size_t)audio_resampler_process(&o.r, &x[at], kSlice, out.data(), (i32)out.size());
    double t = thread_seconds() - t0;
    best = t < best ? t : best;
    *written = n;
  }
  return best;
}

double time_soxr(const std::vector<float>& x, size_t* written) {
  std::vector<float> out(kSlice * 3 + 64);
  double best = 1e30;
  for (int pass = 0; pass < 3; pass++) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(kInRate, kOutRate, 1, &err, &io, &q, nullptr);
    if (!s) return 0;
    size_t n = 0;
    double t0 = thread_seconds();
    for (size_t at = 0; at + kSlice <= x.size(); at += kSlice) {
      size_t done = 0, used = 0;
      soxr_process(s, &x[at], kSlice, &used, out.data(), out.size(), &done);
      n += done;
    }
    double t = thread_seconds() - t0;
    soxr_delete(s);
    best = t < best ? t : best;
    *written = n;
  }
  return best;
}

void bm_ours(benchmark::State& state) {
  std::vector<float> x = input(1);
  std::vector<float> out(kSlice * 3 + 64);
  OurResampler o;
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(audio_resampler_process(&o.r, &x[at], kSlice, out.data(), (i32)out.size()));
    at = at + 2 * kSlice <= x.size() ? at + kSlice : 0;
  }
}

void bm_soxr(benchmark::State& state) {
  std::vector<float> x = input(1);
  std::vector<float> out(kSlice * 3 + 64);
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(kInRate, kOutRate, 1, &err, &io, &q, nullptr);
  size_t at = 0;
  for (auto _ : state) {
    size_t done = 0, used = 0;
    soxr_process(s, &x[at], kSlice, &used, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(done);
    at = at + 2 * kSlice <= x.size() ? at + kSlice : 0;
  }
  soxr_delete(s);
}

}  // namespace

BENCHMARK(bm_ours);
BENCHMARK(bm_soxr);

int main(int argc, char** argv) {
  const int seconds = 10;
  std::vector<float> x = input(seconds);
  size_t n_ours = 0, n_soxr = 0;
  double ours = time_ours(x, &n_ours), soxr = time_soxr(x, &n_soxr);
  printf("16000 -> 48000 Hz, %d s of mono input in 10 ms slices: ours %.0f us per second of input (%.0fx real "
         "time, %zu samples out), libsoxr HQ %.0f us (%.0fx real time, %zu samples out), ours / libsoxr time %.2f\n",
         seconds, ours / seconds * 1e6, seconds / ours, n_ours, soxr / seconds * 1e6, seconds / soxr, n_soxr,
         ours / soxr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
