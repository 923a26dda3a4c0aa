// Video recording benchmarks. The peers run as ffmpeg processes (their start-up is part of their
// time, a few tens of milliseconds against runs of seconds).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_video.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_mp4.h"
#include "engine/video/video_record.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

namespace {

std::string g_dir;
f64 g_seconds[8];  // per case: ours, peer
f64 g_cpu[8];      // the same runs' CPU seconds (ours: the process's threads; peers: the child)
f64 g_flat[4];     // ffmpeg on the recordings' own pictures (720p, 1080p): seconds, CPU seconds

f64 cpu_seconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return (f64)u.ru_utime.tv_sec + (f64)u.ru_stime.tv_sec + 1e-6 * (f64)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
  pclose(p);
  return out;
}

std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

f64 seconds_of(const std::string& command) {
  u64 t0 = os_time_ns();
  run(command);
  return (f64)(os_time_ns() - t0) * 1e-9;
}

// ---- the MP4 writer ----------------------------------------------------------------------------

const std::string& stream_path() {
  static std::string path;
  if (path.empty()) {
    path = g_dir + "/in.h264";
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 600 -c:v libx264 -preset veryfast "
        "-bf 0 -g 30 -b:v 8M -x264-params aud=1 -f h264 '" + path + "'");
  }
  return path;
}

void BM_mp4_writer(benchmark::State& state) {
  std::vector<u8> s = read_file(stream_path());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  Arena* arena = ARENA_CREATE(1ull << 30, 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  std::string out = g_dir + "/ours.mp4";
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    FILE* f = fopen(out.c_str(), "wb");
    Mp4Buffer header, fragment, samples;
    mp4_buffer_init(&header, 2048, 0, &allocator);
    mp4_buffer_init(&fragment, 4096, 0, &allocator);
    mp4_buffer_init(&samples, 1 << 20, 0, &allocator);
    std::vector<Mp4Sample> gop;
    u32 sequence = 0;
    u64 first = 0;
    bool header_done = false;
    auto flush = [&](u64 next) {
      if (gop.empty()) return;
      Mp4FragmentTrack v = {first * 1000, gop.data(), (u32)gop.size(), 0};
      fragment.size = 0;
      mp4_write_fragment(&fragment, ++sequence, &v, nullptr);
      fwrite(fragment.data, 1, fragment.size, f);
      fwrite(samples.data, 1, samples.size, f);
      samples.size = 0;
      gop.clear();
      first = next;
    };
    for (size_t k = 0; k < starts.size(); k++) {
      size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
      H264AccessUnitInfo info;
      mp4_buffer_reserve(&samples, (u32)(end - starts[k]));
      u32 n = h264_annexb_to_avcc(&s[starts[k]], (u32)(end - starts[k]), samples.data + samples.size,
                                  samples.capacity - samples.size, &info);
      if (!header_done && info.sps && info.pps) {
        Mp4TrackInfo ti = {1280, 720, 30000, info.sps, info.sps_length, info.pps, info.pps_length};
        mp4_write_header(&header, &ti);
        fwrite(header.data, 1, header.size, f);
        header_done = true;
      }
      if (info.idr) {
        flush(k);
        mp4_buffer_reserve(&samples, (u32)(end - starts[k]));
        n = h264_annexb_to_avcc(&s[starts[k]], (u32)(end - starts[k]), samples.data + samples.size,
                                samples.capacity - samples.size, &info);
      }
      samples.size += n;
      gop.push_back({n, 1000, info.idr});
    }
    flush(starts.size());
    fclose(f);
    arena_reset(arena);
    f64 t = (f64)(os_time_ns() - t0) * 1e-9;
    state.SetIterationTime(t);
    g_seconds[0] = t;
  }
  state.SetBytesProcessed((i64)state.iterations() * (i64)s.size());
  arena_destroy(arena);
}

void BM_mp4_ffmpeg_copy(benchmark::State& state) {
  const std::string& in = stream_path();
  i64 bytes = (i64)read_file(in).size();
  for (auto _ : state) {
    f64 t = seconds_of("ffmpeg -v error -y -r 30 -f h264 -i '" + in + "' -c copy -movflags frag_keyframe+empty_moov '" +
                       g_dir + "/peer.mp4'");
    state.SetIterationTime(t);
    g_seconds[1] = t;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// ---- recordings ---------------------------------------------------------------------------------

// Frames of a recording of a moving pattern through the whole pipeline (offline, so every frame
// is encoded); the GPU device is made once per size.
void BM_record(benchmark::State& state) {
  u32 w = (u32)state.range(0), h = (u32)state.range(1), fps = (u32)state.range(2), frames = (u32)state.range(3);
  GpuInitDesc desc = {};
  desc.offscreen = 1;
  desc.width = w;
  desc.height = h;
  gpu_init(&desc);
  if (!gpu_created()) {
    state.SkipWithError("no gpu device");
    return;
  }
  for (auto _ : state) {
    std::string path = g_dir + "/rec.mp4";
    VideoRecordDesc rd = {};
    rd.path = path.c_str();
    rd.fps = fps;
    u64 t0 = os_time_ns();
    f64 c0 = cpu_seconds(RUSAGE_SELF);
    VideoRecording* r = video_record_begin(&rd, nullptr, true);
    for (u32 n = 0; r && n < frames; n++) {
      gpu_begin_frame();
      GpuPassDesc pass = {};
      pass.clear_color[0] = 0.5f + 0.5f * sinf((f32)n * 0.1f);
      pass.clear_color[1] = (f32)(n % 60) / 60.0f;
      pass.clear_color[2] = 0.3f;
      pass.clear_color[3] = 1.0f;
      gpu_begin_pass(&pass);
      gpu_end_pass();
      video_record_capture_frame(r, 1.0f / (f32)fps);
      gpu_end_frame();
    }
    video_record_end(r);
    f64 t = (f64)(os_time_ns() - t0) * 1e-9;
    state.SetIterationTime(t);
    g_seconds[w == 1280 ? 2 : 4] = t;
    g_cpu[w == 1280 ? 2 : 4] = cpu_seconds(RUSAGE_SELF) - c0;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  gpu_video_encoders_destroy_all();
  gpu_shutdown();
}

// The recording's own pictures (the cleared frames of BM_record) as BT.709 limited-range NV12.
void write_flat_frames(const std::string& path, u32 w, u32 h, u32 frames) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  std::vector<u8> frame((size_t)w * h * 3 / 2);
  for (u32 n = 0; n < frames; n++) {
    f32 r = 0.5f + 0.5f * sinf((f32)n * 0.1f), g = (f32)(n % 60) / 60.0f, b = 0.3f;
    f32 y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    u8 luma = (u8)lrintf(16.0f + 219.0f * y);
    u8 cb = (u8)lrintf(128.0f + 224.0f * (b - y) / 1.8556f), cr = (u8)lrintf(128.0f + 224.0f * (r - y) / 1.5748f);
    memset(frame.data(), luma, (size_t)w * h);
    for (size_t i = (size_t)w * h; i + 1 < frame.size(); i += 2) frame[i] = cb, frame[i + 1] = cr;
    fwrite(frame.data(), 1, frame.size(), f);
  }
  fclose(f);
}

// One libx264 run of ffmpeg over NV12 frames at the recording's rate control; seconds and CPU.
void peer_run(u32 w, u32 h, u32 fps, const std::string& raw, const char* preset, f64* seconds, f64* cpu) {
  u32 kbps = (u32)fmax(1000.0, (f64)w * h * fps / 10000.0);
  f64 c0 = cpu_seconds(RUSAGE_CHILDREN);
  *seconds = seconds_of("ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(w) + "x" + std::to_string(h) +
                        " -r " + std::to_string(fps) + " -i '" + raw + "' -c:v libx264 -preset " + preset +
                        " -tune zerolatency -bf 0 -g " + std::to_string(fps) + " -b:v " + std::to_string(kbps) + "k -maxrate " +
                        std::to_string(2 * kbps) + "k -bufsize " + std::to_string(kbps) +
                        "k -movflags frag_keyframe+empty_moov '" + g_dir + "/peer_rec.mp4'");
  *cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
}

void BM_record_ffmpeg(benchmark::State& state) {
  u32 w = (u32)state.range(0), h = (u32)state.range(1), fps = (u32)state.range(2), frames = (u32)state.range(3);
  std::string raw = g_dir + "/frames_" + std::to_string(w) + ".nv12";
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" +
      std::to_string(fps) + " -frames:v " + std::to_string(frames) + " -pix_fmt nv12 -f rawvideo '" + raw + "'");
  u32 k = w == 1280 ? 0 : 1;
  for (auto _ : state) {
    f64 t, cpu;
    peer_run(w, h, fps, raw, "veryfast", &t, &cpu);
    state.SetIterationTime(t);
    g_seconds[w == 1280 ? 3 : 5] = t;
    g_cpu[w == 1280 ? 3 : 5] = cpu;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  // Beside the goal's run, printed only: the peer on the pictures the recording encodes (flat
  // colours, far cheaper to encode).
  std::string flat = g_dir + "/flat_" + std::to_string(w) + ".nv12";
  write_flat_frames(flat, w, h, frames);
  peer_run(w, h, fps, flat, "veryfast", &g_flat[2 * k], &g_flat[2 * k + 1]);
  run("rm -f '" + raw + "' '" + flat + "'");
}

}  // namespace

BENCHMARK(BM_mp4_writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_mp4_ffmpeg_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_record)->Args({1280, 720, 30, 90})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_record_ffmpeg)->Args({1280, 720, 30, 90})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_record)->Args({1920, 1080, 60, 120})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_record_ffmpeg)->Args({1920, 1080, 60, 120})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  qx_main_thread_set();
  char pattern[] = "/tmp/qx_bench_video_XXXXXX";
  g_dir = mkdtemp(pattern) ? pattern : "/tmp";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* what, f64 ours, f64 peer) {
    if (ours > 0 && peer > 0) printf("%s: ours %.3f s, ffmpeg %.3f s, speed ratio %.2fx\n", what, ours, peer, peer / ours);
  };
  ratio("MP4 writer (600 frames of 720p H.264)", g_seconds[0], g_seconds[1]);
  ratio("recording 720p30 (90 frames)", g_seconds[2], g_seconds[3]);
  ratio("recording 1080p60 (120 frames)", g_seconds[4], g_seconds[5]);
  // On a shared machine the wall clock follows the load; the CPU seconds show the work.
  const char* names[2] = {"720p30", "1080p60"};
  for (u32 k = 0; k < 2; k++) {
    f64 ours = g_cpu[2 + 2 * k], peer = g_cpu[3 + 2 * k];
    if (ours > 0 && peer > 0)
      printf("recording %s CPU: ours %.3f s, ffmpeg veryfast %.3f s (ratio %.2fx); ffmpeg veryfast on the recording's "
             "own flat pictures %.3f s wall %.3f s CPU\n",
             names[k], ours, peer, peer / ours, g_flat[2 * k], g_flat[2 * k + 1]);
  }
  run("rm -rf '" + g_dir + "'");
  return 0;
}
