// One mixer block of 735 frames (44,100 Hz at 60 frames a second) with 128 voices, 32 of them
// mixed and 96 culled, over PCM, QOA and stream sources at pitches 0.9 to 1.1, beside OpenAL
// Soft rendering 32 sources of the same clips through its loopback device with its cubic
// resampler. Prints voices mixed per millisecond for both and their ratio, then the cases.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine/audio/audio_system.h"
#include "os/audio/os_audio.h"

namespace {

// Times one block of mixing two ways over the same three generated tones: the engine's mixer and
// OpenAL Soft's loopback renderer. A scene builds the tones, encodes the first as QOA, registers
// the sources and starts every voice, and the OpenAL side then loads its buffers from that scene's
// samples, so the scene has to exist first. The stream must be topped up before a mix call, which
// is why the feed sits inside the timed work. The comparison in main runs ahead of the registered
// benchmarks and prints its own lines.
constexpr u32 kRate = 44100;
constexpr u32 kBlock = 735;
constexpr u32 kMixed = 32;
constexpr u32 kVoices = 128;
constexpr u32 kClipFrames = 44100;

// Sine plus noise, peaking near 12000 + 2000 = 14000, so the cast to i16 cannot overflow. The seed
// depends only on hz, which makes the clip the same on every run.
std::vector<i16> tone(u32 frames, f32 hz) {
  std::vector<i16> s(frames);
  u32 seed = 0x1234u + (u32)hz;
  for (u32 i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    f32 noise = (f32)((i32)(seed >> 16) - 32768) / 32768.0f;
    s[i] = (i16)(12000.0f * sinf(2.0f * 3.14159265f * hz * (f32)i / kRate) + 2000.0f * noise);
  }
  return s;
}

// A QOA file of the clip, made without a quantiser search: every slice takes scale factor 15 with
// the residual nearest to the prediction error (the bitstream is what matters to the decoder).
std::vector<u8> qoa_of(const std::vector<i16>& pcm) {
  // The index of an entry is the 3-bit code written to the slice, so the order must stay as it is.
  static const i32 dq[8] = {1536, -1536, 5120, -5120, 9216, -9216, 14336, -14336};
  std::vector<u8> out = {'q', 'o', 'a', 'f'};
  u32 n = (u32)pcm.size();
  for (int i = 3; i >= 0; --i) out.push_back((u8)(n >> (8 * i)));
  // Weights have 13 fractional bits, so these start as 0, 0, -1 and 2, and h[3] is the newest
  // sample. The first prediction is a straight line: after 100 and 110 it gives 220 - 100 = 120.
  i32 h[4] = {0, 0, 0, 0}, w[4] = {0, 0, -(1 << 13), 1 << 14};
  for (u32 start = 0; start < n; start += QOA_FRAME_SAMPLES) {
    u32 fl = n - start < QOA_FRAME_SAMPLES ? n - start : QOA_FRAME_SAMPLES;
    // A partial slice still takes 8 bytes: 25 samples need (25 + 19) / 20 = 2 slices, and the size
    // is 8 + 16 + 16 = 40.
    u32 slices = (fl + 19) / 20, size = 8 + 16 + slices * 8;
    u8 head[8] = {1, (u8)(kRate >> 16), (u8)(kRate >> 8), (u8)kRate, (u8)(fl >> 8), (u8)fl, (u8)(size >> 8), (u8)size};
    out.insert(out.end(), head, head + 8);
    // The frame header stores weights in 16 bits and a decoder reloads them from there. Clamping
    // the working copy too keeps both sides predicting from equal values.
    for (int i = 0; i < 4; ++i) w[i] = w[i] < -32768 ? -32768 : (w[i] > 32767 ? 32767 : w[i]);
    for (int i = 0; i < 4; ++i) out.push_back((u8)(h[i] >> 8)), out.push_back((u8)h[i]);
    for (int i = 0; i < 4; ++i) out.push_back((u8)(w[i] >> 8)), out.push_back((u8)w[i]);
    for (u32 si = start; si < start + fl; si += 20) {
      u64 slice = 15ull << 60;
      for (u32 k = 0; k < 20 && si + k < start + fl; ++k) {
        i64 pred = 0;
        for (int i = 0; i < 4; ++i) pred += (i64)w[i] * h[i];
        i32 p = (i32)(pred >> 13), res = pcm[si + k] - p, best = 0;
        // The strict comparison keeps the lower code on a tie. A residual of 4000 is 2464 from
        // 1536 but 1120 from 5120, so code 2 wins.
        for (int q = 1; q < 8; ++q)
          if (abs(res - dq[q]) < abs(res - dq[best])) best = q;
        i32 r = dq[best], s = p + r;
        s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
        // The weights must move before the history shifts, because their signs come from the four
        // samples used in this prediction. History takes the decoded sample s, not the input, so
        // errors do not drift apart from the decoder's.
        for (int i = 0; i < 4; ++i) w[i] += h[i] < 0 ? -(r >> 4) : (r >> 4);
        h[0] = h[1], h[1] = h[2], h[2] = h[3], h[3] = s;
        // The scale factor fills the top 4 bits, then sample 0 lands at bit 57 and sample 19 at
        // bit 0.
        slice |= (u64)best << (57 - 3 * k);
      }
      for (int i = 7; i >= 0; --i) out.push_back((u8)(slice >> (8 * i)));
    }
  }
  return out;
}

// Owns the clips that the sources point into, so the vectors must not be resized while the system
// lives.
struct Scene {
  Arena* arena;
  Allocator allocator;
  AudioSystem sys;
  std::vector<i16> pcm[3];
  std::vector<u8> qoa;
  u64 stream = 0;
  Scene() {
    setenv("QX_AUDIO", "null", 1);
    arena = arena_create(512ull << 20, 1 << 20);
    arena_allocator(&allocator, arena);
    AudioSystemDesc d = {kVoices, kMixed, 16};
    audio_system_create(&sys, &allocator, &d);
    audio_system_pace_begin(audio_system_capture_state(&sys), 60);  // nothing goes to the device
    for (u32 i = 0; i < 3; ++i) pcm[i] = tone(kClipFrames, 220.0f * (f32)(i + 1));
    qoa = qoa_of(pcm[0]);
    u64 sources[4];
    for (u32 i = 0; i < 3; ++i) {
      AudioPcmClip c = {};
      c.channels = 1;
      c.sample_rate = kRate;
      c.bits_per_sample = 16;
      c.samples = (const u8*)pcm[i].data();
      c.frames = kClipFrames;
      sources[i] = audio_source_create_pcm(&sys, &c, nullptr);
    }
    // This source goes straight into the table instead of through a create call, so its state,
    // including ready and refs, is filled in by hand.
    AudioSource q = {};
    q.kind = AUDIO_SOURCE_QOA;
    q.qoa_data = qoa.data();
    q.qoa_size = (u32)qoa.size();
    q.frames = kClipFrames;
    q.sample_rate = kRate;
    q.channels = 1;
    q.ready = 1;
    q.refs = 1;
    sources[3] = handle_array_alloc(&sys.sources, &q);
    AudioStreamDesc sd = {};
    sd.sample_rate = kRate;
    sd.ring_bytes = 1 << 20;
    stream = audio_source_create_stream(&sys, &sd);
    // Of the 128 voices, 96 play PCM, 16 play QOA (v % 8 == 3) and 16 share the one stream (v % 8
    // == 7).
    for (u32 v = 0; v < kVoices; ++v) {
      AudioPlayParams p = {};
      // 37 has no common factor with 128, so every voice gets a different volume, from 0.1 to
      // about 0.99, in scattered order.
      p.volume = 0.1f + 0.9f * (f32)((v * 37) % kVoices) / kVoices;
      p.pitch = 0.9f + 0.2f * (f32)((v * 11) % 17) / 16.0f;
      p.loop = v % 8 != 7;  // streams do not loop
      p.spatial = v % 2;
      p.position[0] = (f32)(v % 7) - 3;
      p.position[2] = -2;
      p.cull = AUDIO_CULL_KEEP_TIME;
      audio_play(&sys, v % 8 == 7 ? stream : sources[v % 4], &p);
    }
    feed();
  }
  // Refills when fewer than 4 * 735 = 2940 frames are queued, restarting from the clip's first
  // sample each time.
  void feed() {
    if (audio_stream_queued_frames(&sys, stream) < 4 * kBlock)
      audio_stream_push(&sys, stream, pcm[1].data(), 8 * kBlock * 2);
  }
  // The system goes before the arena that backs its allocator. The clip vectors are freed after
  // this body, so they outlast the system.
  ~Scene() {
    audio_system_destroy(&sys);
    arena_destroy(arena);
    os_audio_stop();
  }
};

// Call block() only when ok is true; an early return in the constructor leaves render or the
// context null.
struct OpenAl {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  ALuint buffers[3] = {}, sources[kMixed] = {};
  std::vector<float> out;
  LPALCRENDERSAMPLESSOFT render = nullptr;
  bool ok = false;
  explicit OpenAl(const Scene& scene) {
    auto open = (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT");
    render = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(nullptr, "alcRenderSamplesSOFT");
    if (!open || !render) return;
    device = open(nullptr);
    ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                      ALC_FREQUENCY, (ALCint)kRate, 0};
    context = device ? alcCreateContext(device, attrs) : nullptr;
    if (!context) return;
    alcMakeContextCurrent(context);
    alGenBuffers(3, buffers);
    for (u32 i = 0; i < 3; ++i)
      alBufferData(buffers[i], AL_FORMAT_MONO16, scene.pcm[i].data(), (ALsizei)(kClipFrames * 2), kRate);
    ALint cubic = -1, count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    auto name_of = (LPALGETSTRINGISOFT)alGetProcAddress("alGetStringiSOFT");
    // Leaving out the first letter matches both "Cubic" and "cubic". The last match wins, and with
    // none the sources keep their default resampler.
    for (ALint r = 0; name_of && r < count; ++r)
      if (strstr(name_of(AL_RESAMPLER_NAME_SOFT, r), "ubic")) cubic = r;
    alGenSources(kMixed, sources);
    for (u32 v = 0; v < kMixed; ++v) {
      alSourcei(sources[v], AL_BUFFER, (ALint)buffers[v % 3]);
      alSourcei(sources[v], AL_LOOPING, AL_TRUE);
      // Same pitch formula as the scene's voices, so v = 1 gives 0.9 + 0.2 * 11 / 16 = 1.0375 in
      // both.
      alSourcef(sources[v], AL_PITCH, 0.9f + 0.2f * (f32)((v * 11) % 17) / 16.0f);
      alSourcef(sources[v], AL_GAIN, 0.5f);
      alSource3f(sources[v], AL_POSITION, (f32)(v % 7) - 3, 0, -2);
      if (cubic >= 0) alSourcei(sources[v], AL_SOURCE_RESAMPLER_SOFT, cubic);
      alSourcePlay(sources[v]);
    }
    out.resize(kBlock * 2);
    // OpenAL holds an error until it is read, so this one check covers the setup calls above.
    ok = alGetError() == AL_NO_ERROR;
  }
  void block() { render(device, out.data(), kBlock); }
  // Sources go first, since a buffer still attached to a source cannot be deleted, and both need
  // the context current.
  ~OpenAl() {
    if (context) {
      alDeleteSources(kMixed, sources);
      alDeleteBuffers(3, buffers);
      alcMakeContextCurrent(nullptr);
      alcDestroyContext(context);
    }
    if (device) alcCloseDevice(device);
  }
};

// Keeps the fastest run, as interruptions can only add time. Zero reps would return the 1e9 start
// value.
template <typename F>
double best_ms(F f, int reps) {
  double best = 1e9;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

void BM_MixerBlock(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    scene.feed();
    audio_mix_frames(&scene.sys, 1.0f / 60, kBlock);
  }
  // The rate divides by seconds, so the 1000 turns it into milliseconds: 10000 blocks in one
  // second give 32 * 10000 / 1000 = 320.
  state.counters["voices_per_ms"] = benchmark::Counter((double)kMixed * state.iterations() / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixerBlock)->Unit(benchmark::kMicrosecond);

void BM_OpenAlBlock(benchmark::State& state) {
  Scene scene;
  OpenAl al(scene);
  if (!al.ok) {
    state.SkipWithError("OpenAL Soft loopback device unavailable");
    return;
  }
  for (auto _ : state) al.block();
  state.counters["voices_per_ms"] = benchmark::Counter((double)kMixed * state.iterations() / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenAlBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

// The inner block destroys its scene and OpenAL context before the benchmarks create their own.
// Both sides mix 32 voices, so theirs / ours equals the voices per ms ratio: 0.2 ms against 0.1 ms
// prints 2.00x.
int main(int argc, char** argv) {
  {
    Scene scene;
    OpenAl al(scene);
    double ours = best_ms([&] { scene.feed(); audio_mix_frames(&scene.sys, 1.0f / 60, kBlock); }, 400);
    printf("mixer block of %u frames, %u mixed and %u culled voices: %.4f ms, %.1f voices/ms\n", kBlock, kMixed,
           kVoices - kMixed, ours, kMixed / ours);
    if (al.ok) {
      double theirs = best_ms([&] { al.block(); }, 400);
      printf("OpenAL Soft loopback, %u sources, cubic resampler: %.4f ms, %.1f voices/ms\n", kMixed, theirs, kMixed / theirs);
      printf("ratio (ours / OpenAL Soft, voices per ms): %.2fx\n", theirs / ours);
    } else {
      printf("OpenAL Soft loopback device unavailable: no ratio\n");
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
