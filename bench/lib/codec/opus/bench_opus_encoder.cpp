// Microseconds per 20 ms frame for the voice settings (mono, 48 kbit/s, complexity 6, constrained
// VBR) and the recording settings (stereo, 192 kbit/s, complexity 10, VBR), our encoder beside
// libopus's (low-delay, CELT-only) on the same samples in the same process. Prints the speed ratio
// (libopus time / ours; goals 1.0x at complexity 6 and 0.8x at 10) and the real-time factors, then
// runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <time.h>

#include <vector>

#include "lib/codec/opus/opus_encoder.h"
#include "lib/codec/opus/opus_peer_encoder.h"
#include "lib/codec/opus/opus_test_util.h"

struct EncBenchCase {
  const char* name;
  int channels, bitrate, complexity, cvbr, signal;
};

static const EncBenchCase enc_cases[2] = {
    {"voice (mono, 48 kbit/s, complexity 6, constrained VBR)", 1, 48000, 6, 1, SIG_PINK},
    {"recording (stereo, 192 kbit/s, complexity 10, VBR)", 2, 192000, 10, 0, SIG_CHORD},
};

static std::vector<float> enc_input(const EncBenchCase& c, int frames) {
  std::vector<i16> s = opus_test_signal(c.signal, c.channels, 960 * frames, 1);
  std::vector<float> f(s.size());
  for (size_t i = 0; i < s.size(); i++) f[i] = (float)s[i] / 32768.f;
  return f;
}

// CPU time of this thread: steadier than the wall clock on a shared machine.
static double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Seconds (of this thread's CPU time) to encode every frame once, best of a few passes.
static double time_encode(const EncBenchCase& c, const std::vector<float>& pcm, int frames, bool ours) {
  u8 out[1500];
  double best = 1e30;
  for (int pass = 0; pass < 3; pass++) {
    Allocator a = opus_test_allocator();
    OpusEncoderDesc d = {(u32)c.channels, c.bitrate, (u32)c.complexity, c.cvbr};
    OpusEncoder* e = ours ? opus_encoder_create(&d, &a) : nullptr;
    PeerEncoder* p = ours ? nullptr : peer_encoder_create(c.channels, c.bitrate, c.complexity, c.cvbr);
    double t0 = thread_seconds();
    for (int f = 0; f < frames; f++) {
      const float* x = &pcm[(size_t)f * 960 * c.channels];
      if (ours) opus_encode_f32(e, x, 960, out, 1275);
      else peer_encode_float(p, x, 960, out, 1275);
    }
    double t = thread_seconds() - t0;
    if (t < best) best = t;
    opus_encoder_destroy(e);
    peer_encoder_destroy(p);
  }
  return best;
}

static void bm_encode(benchmark::State& state, int which, bool ours) {
  const EncBenchCase& c = enc_cases[which];
  const int frames = 100;
  std::vector<float> pcm = enc_input(c, frames);
  Allocator a = opus_test_allocator();
  OpusEncoderDesc d = {(u32)c.channels, c.bitrate, (u32)c.complexity, c.cvbr};
  OpusEncoder* e = ours ? opus_encoder_create(&d, &a) : nullptr;
  PeerEncoder* p = ours ? nullptr : peer_encoder_create(c.channels, c.bitrate, c.complexity, c.cvbr);
  u8 out[1500];
  size_t i = 0;
  for (auto _ : state) {
    const float* x = &pcm[(i++ % frames) * 960 * c.channels];
    if (ours) benchmark::DoNotOptimize(opus_encode_f32(e, x, 960, out, 1275));
    else benchmark::DoNotOptimize(peer_encode_float(p, x, 960, out, 1275));
  }
  opus_encoder_destroy(e);
  peer_encoder_destroy(p);
}

BENCHMARK_CAPTURE(bm_encode, voice_ours, 0, true);
BENCHMARK_CAPTURE(bm_encode, voice_libopus, 0, false);
BENCHMARK_CAPTURE(bm_encode, recording_ours, 1, true);
BENCHMARK_CAPTURE(bm_encode, recording_libopus, 1, false);

int main(int argc, char** argv) {
  const int frames = 250;  // 5 s
  for (const EncBenchCase& c : enc_cases) {
    std::vector<float> pcm = enc_input(c, frames);
    double ours = time_encode(c, pcm, frames, true), theirs = time_encode(c, pcm, frames, false);
    printf("%s: ours %.1f us/frame, libopus %.1f us/frame, ratio %.2fx (libopus time / ours), real-time factor "
           "%.0fx (ours) %.0fx (libopus)\n",
           c.name, ours / frames * 1e6, theirs / frames * 1e6, theirs / ours, frames * 0.02 / ours,
           frames * 0.02 / theirs);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
