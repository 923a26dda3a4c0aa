// Voice chat's figures: the capture processing of one 20 ms frame (high-pass, noise suppression,
// gate, limiter, gain) beside the speexdsp preprocessor doing denoise and gain control on the same
// frames (goal: ours at least as fast, and under 0.3 ms a frame); the 512-point FFT beside FFTW;
// the bytes a speaker sends per second (48 kbit/s Opus, the 8-byte header and the WebSocket frame
// of a masked client message); and the CPU one listener spends on one speaking player (the header
// checks, the Opus decode and the stream push of 50 packets a second), with 8 players in a room.
// Before the runs, the mouth-to-ear delay on this machine: a speaker whose microphone is a named
// pipe fed at the real-time pace (ALSA's file plugin) and a listener in the same process, through
// the voice relay of the tests (python3-websockets), the listener's mixer playing into a WAV file;
// the goal is under 100 ms (a 20 ms frame, the 60 ms pre-buffer and the relay).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <speex/speex_preprocess.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "engine/audio/microphone.h"
#include "os/audio/mic_feed.h"
#include "os/core/os_core.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/voice_test_util.h"
#include "lib/base/base_arena.h"
#include "os/audio/os_audio.h"
#include "tabletop/voice/tt_voice.h"
#include "tabletop/voice/voice_dsp.h"

namespace {

// Two seconds of speech-like sound: a voiced source at a gliding pitch in syllables of about 0.2 s,
// over quiet room noise.
std::vector<f32> speech_like(u32 frames) {
  std::vector<f32> out((size_t)frames * VOICE_FRAME);
  u32 s = 777;
  f64 phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    f64 t = i / 48000.0;
    f64 pitch = 120 + 30 * sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / 48000.0;
    f64 voiced = 0;
    for (int h = 1; h <= 12; ++h) voiced += sin(h * phase) / h;
    f64 envelope = fmax(0.0, sin(2 * M_PI * 2.5 * t));
    s = s * 1664525u + 1013904223u;
    f64 noise = ((s >> 8) / 8388608.0 - 1.0) * 0.003;
    out[i] = (f32)(0.25 * envelope * voiced + noise);
  }
  return out;
}

struct Arena1 {
  Arena* arena = ARENA_CREATE(64ull << 20, 1ull << 20);
  Allocator allocator;
  Arena1() { arena_allocator(&allocator, arena); }
  ~Arena1() { arena_destroy(arena); }
};

const u32 kFrames = 100;

void process_ours(benchmark::State& state) {
  std::vector<f32> input = speech_like(kFrames), frame(VOICE_FRAME);
  Arena1 mem;
  VoiceDsp dsp = {};
  if (!voice_dsp_init(&dsp, &mem.allocator)) {
    state.SkipWithError("voice_dsp_init");
    return;
  }
  u32 k = 0;
  for (auto _ : state) {
    memcpy(frame.data(), input.data() + (size_t)k * VOICE_FRAME, VOICE_FRAME * sizeof(f32));
    voice_dsp_process(&dsp, frame.data(), VOICE_FRAME, true, true);
    benchmark::DoNotOptimize(frame.data());
    k = (k + 1) % kFrames;
  }
}

void process_speexdsp(benchmark::State& state) {
  std::vector<f32> input = speech_like(kFrames);
  std::vector<spx_int16_t> frame(VOICE_FRAME);
  SpeexPreprocessState* st = speex_preprocess_state_init((int)VOICE_FRAME, (int)VOICE_RATE);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  u32 k = 0;
  for (auto _ : state) {
    // The same float microphone frames, as speexdsp takes them.
    const f32* in = input.data() + (size_t)k * VOICE_FRAME;
    for (u32 i = 0; i < VOICE_FRAME; ++i) frame[i] = (spx_int16_t)lrintf(fmaxf(-1.0f, fminf(1.0f, in[i])) * 32767.0f);
    speex_preprocess_run(st, frame.data());
    benchmark::DoNotOptimize(frame.data());
    k = (k + 1) % kFrames;
  }
  speex_preprocess_state_destroy(st);
}

void fft_ours(benchmark::State& state) {
  Arena1 mem;
  VoiceDsp dsp = {};
  if (!voice_dsp_init(&dsp, &mem.allocator)) {
    state.SkipWithError("voice_dsp_init");
    return;
  }
  std::vector<f32> input = speech_like(1), re(VOICE_FFT_SIZE), im(VOICE_FFT_SIZE);
  for (auto _ : state) {
    memcpy(re.data(), input.data(), VOICE_FFT_SIZE * sizeof(f32));
    memset(im.data(), 0, VOICE_FFT_SIZE * sizeof(f32));
    voice_fft_512(&dsp, re.data(), im.data(), false);
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
  }
}

void fft_fftw(benchmark::State& state) {
  fftwf_complex* in = fftwf_alloc_complex(VOICE_FFT_SIZE);
  fftwf_complex* out = fftwf_alloc_complex(VOICE_FFT_SIZE);
  fftwf_plan plan = fftwf_plan_dft_1d((int)VOICE_FFT_SIZE, in, out, FFTW_FORWARD, FFTW_MEASURE);
  std::vector<f32> input = speech_like(1);
  for (auto _ : state) {
    for (u32 i = 0; i < VOICE_FFT_SIZE; ++i) in[i][0] = input[i], in[i][1] = 0;
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

// One speaking player's packets as the game sends them: processed, gated and encoded frames.
std::vector<std::vector<u8>> speaker_packets(TtVoiceState* v) {
  std::vector<std::vector<u8>> out;
  std::vector<f32> input = speech_like(kFrames), frame(VOICE_FRAME);
  for (u32 k = 0; k < kFrames; ++k) {
    memcpy(frame.data(), input.data() + (size_t)k * VOICE_FRAME, VOICE_FRAME * sizeof(f32));
    voice_dsp_process(&v->dsp, frame.data(), VOICE_FRAME, true, true);
    std::vector<u8> p(VOICE_MAX_PACKET);
    i32 n = opus_encode_f32(v->encoder, frame.data(), VOICE_FRAME, p.data() + VOICE_HEADER_BYTES, VOICE_MAX_OPUS_BYTES);
    if (n <= 0) continue;
    voice_packet_write_header(p.data(), 1, VOICE_FLAG_VOICE, (u16)k, 3);
    p[7] = 8;
    p.resize(VOICE_HEADER_BYTES + (u32)n);
    out.push_back(p);
  }
  return out;
}

struct Listener {
  Arena1 mem;
  AudioSystem sys;
  TtVoiceState speaker, listener;
  std::vector<std::vector<u8>> packets;
  Listener() {
    setenv("QX_AUDIO", "null", 1);
    audio_system_create(&sys, &mem.allocator, nullptr);
    VoiceTransport none = {};
    VoiceMicIo no_mic = {};
    tt_voice_state_init(&speaker, &none, &no_mic);
    tt_voice_state_init(&listener, &none, &no_mic);
    tt_voice_ready(&speaker);
    tt_voice_ready(&listener);
    listener.held_seats = 0x1f;
    packets = speaker_packets(&speaker);
  }
  ~Listener() {
    tt_voice_state_destroy(&speaker, &sys);
    tt_voice_state_destroy(&listener, &sys);
    audio_system_destroy(&sys);
    os_audio_stop();
  }
};

Listener* g_listener;

void listen_one_speaker(benchmark::State& state) {
  Listener* l = g_listener;
  u32 k = 0;
  u16 seq = 0;
  for (auto _ : state) {
    std::vector<u8>& p = l->packets[k];
    p[4] = (u8)seq, p[5] = (u8)(seq >> 8);
    tt_voice_receive_packet(&l->listener, &l->sys, p.data(), (u32)p.size(), true);
    seq = (u16)(seq + 1);
    k = (k + 1) % (u32)l->packets.size();
    if (k == 0) {  // the mixer would have played them by now
      state.PauseTiming();
      audio_stream_clear(&l->sys, l->listener.peers[3].stream);
      state.ResumeTiming();
    }
  }
}

// The mouth-to-ear delay of a few bursts of voice, in milliseconds (empty when the relay or the
// microphone pipe cannot be set up). The WAV device plays a chunk of B frames in the period after
// it was handed over, so frame F of the file reaches the ear at its start + (F + B) / rate.
// *queued_ms gets the mean of the output's queue (mixed frames not yet played) while voice plays.
std::vector<f64> mouth_to_ear(f64* queued_ms) {
  std::vector<f64> out;
  f64 queued_sum = 0;
  u32 queued_count = 0;
  VoiceRelay relay;
  if (!relay.start()) return out;
  char dir[] = "/tmp/qx_voice_delay_XXXXXX";
  if (!mkdtemp(dir)) return out;
  const std::string wav = std::string(dir) + "/ear.wav";
  setenv("QX_AUDIO", ("wav:" + wav).c_str(), 1);
  os_audio_stop();
  MicFeed feed;
  if (!feed.open()) return out;
  Arena1 mem;
  AudioSystem sys;
  audio_system_create(&sys, &mem.allocator, nullptr);
  u64 opened = 0;
  for (int i = 0; i < 20000 && !opened; ++i) {
    if (os_audio_device_open()) opened = os_time_ns();
    else usleep(100);
  }
  const u32 rate = sys.sample_rate, chunk = 2048;
  Microphone mic = {};
  VoiceTransport ws = voice_transport_websocket();
  VoiceMicIo io = voice_mic_engine(&mic), none = {};
  TtVoiceState* speaker = new TtVoiceState();
  TtVoiceState* listener = new TtVoiceState();
  tt_voice_state_init(speaker, &ws, &io);
  tt_voice_state_init(listener, &ws, &none);
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port);
  TtVoiceFrame fs = {}, fl = {};
  for (TtVoiceState* v : {speaker, listener}) v->enabled = 1, v->held_seats = 0x3;
  fs.online = fl.online = 1;
  fl.is_client = 1;
  fs.local_role = fl.local_role = 1;
  fs.local_seat = 0, fl.local_seat = 1, fl.viewing_seat = 1;
  fs.ptt_key = 1;  // push-to-talk: every frame goes out, no speech detector in the way
  fs.rooms_url = fl.rooms_url = base.c_str();
  fs.room_code = fl.room_code = "0123abcd";
  // The microphone's input: room noise with a 0.3 s burst of voice at 1, 2 and 3 s.
  const u32 bursts = 3, length = 4 * 48000 / 1024 * 1024;
  std::vector<f32> input = speech_like(length / VOICE_FRAME + 1);
  input.resize(length);
  VoiceNoise rng{5};
  for (u32 i = 0; i < length; ++i) {
    f64 t = i / 48000.0;
    bool loud = false;
    for (u32 b = 1; b <= bursts; ++b) loud |= t >= b && t < b + 0.3;
    f64 voiced = 0;
    for (int h = 1; h <= 8; ++h) voiced += sin(2 * M_PI * 140.0 * h * t) / h;
    input[i] = (f32)((loud ? 0.3 * voiced : 0.0) + 0.001 * rng.next());
  }
  u64 last = os_time_ns(), fed_from = 0;
  size_t fed = 0;
  const u64 give_up = last + 30ull * 1000000000ull;
  while (os_time_ns() < give_up) {
    u64 now = os_time_ns();
    f32 dt = (f32)((now - last) * 1e-9);
    last = now;
    if (!fed_from && speaker->voice_connected && listener->voice_connected && speaker->mic_active) fed_from = now;
    if (fed_from) {
      size_t due = (size_t)((now - fed_from) * 1e-9 * 48000) / 1024 * 1024;
      while (fed < due && fed < input.size()) {
        std::vector<f32> block(input.begin() + fed, input.begin() + fed + 1024);
        if (!feed.send(block)) break;
        fed += 1024;
      }
      if (fed >= input.size() && now - fed_from > 4500000000ull) break;
    }
    tt_voice_step(speaker, &fs, &sys, dt);
    tt_voice_step(listener, &fl, &sys, dt);
    audio_system_update(&sys, dt);
    bool playing = false;
    for (u32 k = 0; k < 8; ++k) playing |= listener->peers[k].playing != 0;
    if (playing) queued_sum += os_audio_queued_frames() * 1000.0 / rate, queued_count++;
    usleep(2000);
  }
  *queued_ms = queued_count ? queued_sum / queued_count : 0;
  feed.close();
  tt_voice_state_destroy(speaker, &sys);
  tt_voice_state_destroy(listener, &sys);
  delete speaker;
  delete listener;
  audio_system_destroy(&sys);
  os_audio_stop();
  // The left channel of the recording (32-bit float, the header of the WAV device).
  std::vector<f32> heard;
  if (FILE* f = fopen(wav.c_str(), "rb")) {
    std::vector<u8> bytes;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    for (size_t p = 12; p + 8 <= bytes.size();) {
      u32 size;
      memcpy(&size, &bytes[p + 4], 4);
      if (!memcmp(&bytes[p], "data", 4)) {
        size_t end = p + 8 + size < bytes.size() ? p + 8 + size : bytes.size();
        for (size_t q = p + 8; q + 8 <= end; q += 8) {
          f32 l;
          memcpy(&l, &bytes[q], 4);
          heard.push_back(l);
        }
        break;
      }
      p += 8 + size + (size & 1);
    }
  }
  (void)system(("rm -rf '" + std::string(dir) + "'").c_str());
  if (!opened || !fed_from || heard.empty()) return out;
  f32 peak = 0;
  for (f32 x : heard) peak = fmaxf(peak, fabsf(x));
  for (u32 b = 1; b <= bursts; ++b) {
    const f64 mouth = (f64)fed_from + b * 1e9;  // the burst's first sample, spoken
    // The first loud frame of the recording after the burst was spoken.
    size_t from = (size_t)fmax(0.0, (mouth - (f64)opened) * 1e-9 * rate - chunk);
    for (size_t i = from; i < heard.size(); ++i)
      if (fabsf(heard[i]) > 0.2f * peak) {
        f64 ear = (f64)opened + (f64)(i + chunk) * 1e9 / rate;
        out.push_back((ear - mouth) * 1e-6);
        break;
      }
  }
  return out;
}

// Collects the per-iteration CPU times (a loaded machine stretches the wall-clock ones) so that
// the ratios can be printed after the runs.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  f64 queued_ms = 0;
  std::vector<f64> delays = mouth_to_ear(&queued_ms);
  if (delays.empty()) {
    printf("LOAD voice mouth-to-ear: not measured (voice_relay.py, python3-websockets or the microphone pipe missing)\n");
  } else {
    f64 sum = 0;
    printf("LOAD voice mouth-to-ear through the relay:");
    for (f64 d : delays) printf(" %.1f", d), sum += d;
    printf(" ms, mean %.1f ms (goal < 100); the output queue held %.1f ms of mixed sound meanwhile\n",
           sum / delays.size(), queued_ms);
  }
  setenv("QX_AUDIO", "null", 1);
  Listener listener;
  g_listener = &listener;
  benchmark::RegisterBenchmark("voice/process/ours", process_ours);
  benchmark::RegisterBenchmark("voice/process/speexdsp", process_speexdsp);
  benchmark::RegisterBenchmark("voice/fft512/ours", fft_ours);
  benchmark::RegisterBenchmark("voice/fft512/fftw", fft_fftw);
  benchmark::RegisterBenchmark("voice/listen/one_speaker_packet", listen_one_speaker);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns = [&](const char* name) { return reporter.ns[name]; };
  if (ns("voice/process/ours") > 0 && ns("voice/process/speexdsp") > 0)
    printf("RATIO voice processing: %.1f us CPU per 20 ms frame (goal < 300), ours/speexdsp speed %.2f (goal >= 1.0)\n",
           ns("voice/process/ours") / 1000.0, ns("voice/process/speexdsp") / ns("voice/process/ours"));
  if (ns("voice/fft512/ours") > 0 && ns("voice/fft512/fftw") > 0)
    printf("RATIO voice fft512: ours %.0f ns CPU, FFTW %.0f ns, ours/FFTW speed %.2f\n", ns("voice/fft512/ours"),
           ns("voice/fft512/fftw"), ns("voice/fft512/fftw") / ns("voice/fft512/ours"));
  // A client's binary WebSocket message: 2 bytes of frame header (payloads under 126 bytes) or 4,
  // and the 4-byte mask.
  f64 bytes = 0;
  for (const std::vector<u8>& p : listener.packets) bytes += (f64)p.size() + (p.size() < 126 ? 2 : 4) + 4;
  f64 per_second = bytes / listener.packets.size() * 50.0;
  printf("LOAD voice per speaker: %.0f bytes/s sent (%.1f kbit/s with headers; Opus at 48 kbit/s)\n", per_second,
         per_second * 8 / 1000.0);
  if (ns("voice/listen/one_speaker_packet") > 0) {
    f64 load = ns("voice/listen/one_speaker_packet") * 50.0 / 1e9 * 100.0;
    printf("LOAD voice listener: %.2f %% of a core per speaking player, %.2f %% with 7 others speaking (8 players)\n",
           load, load * 7);
  }
  benchmark::Shutdown();
  return 0;
}
