// Microseconds per 20 ms packet for the voice settings (mono, 48 kbit/s, constrained VBR) and the
// recording settings (stereo, 192 kbit/s), ours beside libopus's opus_decode_float on the same
// packets in the same process. Prints the speed ratio (libopus time / ours; the goal is 1.0x or
// more) and the real-time factors first, then runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_test_util.h"

struct BenchStream {
  const char* name;
  int channels;
  std::vector<OpusTestPacket> packets;
};

static BenchStream bench_stream(int which) {
  OpusTestStreamDesc d;
  d.frame_size = 960;
  d.bandwidth = PEER_BW_FB;
  d.frames = 250;  // 5 s
  d.application = PEER_APP_LOWDELAY;  // CELT only, as the engine codes
  d.complexity = which == 0 ? 6 : 10;
  d.channels = which == 0 ? 1 : 2;
  d.bitrate = which == 0 ? 48000 : 192000;
  d.vbr = which == 0 ? 2 : 1;
  d.signal = which == 0 ? SIG_PINK : SIG_CHORD;
  BenchStream s;
  s.name = which == 0 ? "voice (mono, 48 kbit/s, constrained VBR)" : "recording (stereo, 192 kbit/s)";
  s.channels = d.channels;
  s.packets = peer_encode(d, 1);
  return s;
}

// Seconds to decode every packet once with ours (or libopus), best of a few passes.
static double time_decode(const BenchStream& s, bool ours) {
  std::vector<float> pcm(960 * 2);
  double best = 1e30;
  for (int pass = 0; pass < 5; pass++) {
    Allocator a = opus_test_allocator();
    OpusDecoder* d = ours ? opus_decoder_create(s.channels, &a) : nullptr;
    PeerDecoder* p = ours ? nullptr : peer_decoder_create(s.channels);
    auto t0 = std::chrono::steady_clock::now();
    for (const OpusTestPacket& pk : s.packets) {
      if (ours) opus_decode_f32(d, pk.bytes.data(), (int)pk.bytes.size(), pcm.data(), 960);
      else peer_decode(p, pk.bytes.data(), (int)pk.bytes.size(), pcm.data(), 960);
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < best) best = t;
    if (d) opus_decoder_destroy(d);
    if (p) peer_decoder_destroy(p);
  }
  return best;
}

static void bm_decode(benchmark::State& state, int which, bool ours) {
  BenchStream s = bench_stream(which);
  std::vector<float> pcm(960 * 2);
  Allocator a = opus_test_allocator();
  OpusDecoder* d = ours ? opus_decoder_create(s.channels, &a) : nullptr;
  PeerDecoder* p = ours ? nullptr : peer_decoder_create(s.channels);
  size_t i = 0;
  for (auto _ : state) {
    const OpusTestPacket& pk = s.packets[i++ % s.packets.size()];
    if (ours) benchmark::DoNotOptimize(opus_decode_f32(d, pk.bytes.data(), (int)pk.bytes.size(), pcm.data(), 960));
    else benchmark::DoNotOptimize(peer_decode(p, pk.bytes.data(), (int)pk.bytes.size(), pcm.data(), 960));
  }
  if (d) opus_decoder_destroy(d);
  if (p) peer_decoder_destroy(p);
}

BENCHMARK_CAPTURE(bm_decode, voice_ours, 0, true);
BENCHMARK_CAPTURE(bm_decode, voice_libopus, 0, false);
BENCHMARK_CAPTURE(bm_decode, recording_ours, 1, true);
BENCHMARK_CAPTURE(bm_decode, recording_libopus, 1, false);

int main(int argc, char** argv) {
  for (int which = 0; which < 2; which++) {
    BenchStream s = bench_stream(which);
    double ours = time_decode(s, true), theirs = time_decode(s, false);
    double n = (double)s.packets.size();
    printf("%s: ours %.1f us/packet, libopus %.1f us/packet, ratio %.2fx (libopus time / ours), real-time factor %.0fx (ours) %.0fx (libopus)\n",
           s.name, ours / n * 1e6, theirs / n * 1e6, theirs / ours, n * 0.02 / ours, n * 0.02 / theirs);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
