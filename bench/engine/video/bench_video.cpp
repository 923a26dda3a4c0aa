// Video recording benchmarks. The peers run as ffmpeg processes (their start-up is part of their
// time, a few tens of milliseconds against runs of seconds).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_video.h"
#include "engine/gpu/gpu_video_internal.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_mp4.h"
#include "engine/video/video_record.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

namespace {

std::string g_dir;
f64 g_seconds[2];  // the MP4 writer: ours, ffmpeg -c copy
f64 g_capture[2];  // the fastest frames of BM_capture: drawn alone, drawn and captured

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

// ---- recordings ----------------------------------------------------------------------------------

// Each recording case runs five times, each run of ours followed by ffmpeg's on the same frames,
// so that both of a pair meet the same load of the shared machine: the median of the pairs' own
// ratios is the figure, printed beside the fastest run of each (with its CPU seconds). Our runs
// share one GPU device, as recordings in one session of the program do: the capture programs are
// made once per device, and on lavapipe their first dispatch compiles them (tens of milliseconds,
// a device's warm-up); the first run's time is printed beside. Each run also draws the same
// frames once without a recording, which shows what the drawing itself (a clear of the back
// buffer) takes of our time; the ratio with that taken from ours is printed beside (the stages
// the recording adds are capture, readback, x264 and the writer; ffmpeg reads finished frames).
constexpr u32 kRuns = 5;

struct RecordSide {
  f64 seconds, cpu;  // the fastest run
  f64 first;         // the first run's seconds
  std::string x264_options;
};
struct RecordCase {
  RecordSide side[2];             // ours, ffmpeg
  std::vector<f64> ratios;        // each pair's ffmpeg seconds over ours
  std::vector<f64> ratios_drawn;  // the same with the run's drawing of the frames alone taken from ours
  f64 drawing;                    // the fastest drawing of the frames alone
};
RecordCase g_record[2];  // 720p, 1080p

u32 case_of(u32 w) { return w == 1280 ? 0 : 1; }

void keep_fastest(RecordSide* c, f64 seconds, f64 cpu) {
  if (c->first == 0) c->first = seconds;
  if (c->seconds == 0 || seconds < c->seconds) c->seconds = seconds, c->cpu = cpu;
}

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n & 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The options x264 writes into its SEI ("x264 - core ... - options: ..."), to show that both
// encoders ran with the same settings.
std::string x264_options_of(const std::string& path) {
  std::vector<u8> bytes = read_file(path);
  const char* key = "options: ";
  std::string text(bytes.begin(), bytes.end());
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += strlen(key);
  size_t end = at;
  while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F) end++;
  return text.substr(at, end - at);
}

// The settings that differ between two option strings ("name=ours/peer").
std::string options_diff(const std::string& ours, const std::string& peer) {
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find(' ', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) v.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return v;
  };
  std::vector<std::string> a = split(ours), b = split(peer);
  std::string out;
  for (const std::string& x : a) {
    std::string name = x.substr(0, x.find('='));
    std::string other = "(none)";
    for (const std::string& y : b)
      if (y.substr(0, y.find('=')) == name) other = y.substr(y.find('=') + 1);
    if (other != x.substr(x.find('=') + 1)) out += (out.empty() ? "" : " ") + x + "/" + other;
  }
  return out.empty() ? "none" : out;
}

// The picture of frame n: a cleared back buffer whose colour moves every frame.
void frame_color(u32 n, f32 rgb[3]) {
  rgb[0] = 0.5f + 0.5f * sinf((f32)n * 0.1f);
  rgb[1] = (f32)(n % 60) / 60.0f;
  rgb[2] = 0.3f;
}

// Capture and readback alone: the frames of BM_record captured into NV12 surfaces whose bytes a
// backend that encodes nothing takes as soon as their frame's fence is reached. Against BM_record
// it shows what the capture costs beside the encoder (lavapipe runs its compute on the processor).
u64 g_null_fence[GPU_VIDEO_MAX_SURFACES];
u8 g_null_byte;
bool null_available(GpuVideoEncoderRecord*) { return true; }
bool null_open(GpuVideoEncoderRecord*) { return true; }
void null_close(GpuVideoEncoderRecord*) {}
bool null_submit(GpuVideoEncoderRecord*, u32 slot, u64 fence) {
  g_null_fence[slot] = fence;
  return true;
}
bool null_wait(GpuVideoEncoderRecord*, u32 slot, u32 ms) { return gpu_video_wait_fence(g_null_fence[slot], ms); }
bool null_poll(GpuVideoEncoderRecord* e, u32 slot) { return null_wait(e, slot, 0); }
bool null_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* p) {
  g_null_byte = gpu_video_surface_bytes(e->slots[slot].surface)[0];
  p->data = &g_null_byte;
  p->size = 1;
  return true;
}
void null_release(GpuVideoEncoderRecord*, u32) {}
const GpuVideoEncoderBackend kNullBackend = {GPU_VIDEO_ENCODER_SOFTWARE, null_available, nullptr, null_open, null_close,
                                             null_submit, null_poll, null_wait, null_output, null_release};

void BM_capture(benchmark::State& state) {
  u32 w = (u32)state.range(0), h = (u32)state.range(1), frames = (u32)state.range(2);
  bool capture = state.range(3) != 0;
  GpuInitDesc desc = {};
  desc.offscreen = 1;
  desc.width = w;
  desc.height = h;
  gpu_init(&desc);
  if (!gpu_created()) {
    state.SkipWithError("no gpu device");
    return;
  }
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kNullBackend);
  GpuVideoEncoderDesc ed = {w, h, 60, 0, 8, 1, GPU_VIDEO_ENCODER_SOFTWARE};
  GpuVideoEncoder encoder = gpu_make_video_encoder(&ed);
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    for (u32 n = 0; n < frames; n++) {
      gpu_begin_frame();
      GpuPassDesc pass = {};
      frame_color(n, pass.clear_color);
      pass.clear_color[3] = 1.0f;
      gpu_begin_pass(&pass);
      gpu_end_pass();
      GpuVideoPacket p;
      while (gpu_video_encoder_free_slots(encoder) == 0 && gpu_video_encoder_wait(encoder, 5000))
        while (gpu_video_encoder_packet_begin(encoder, &p)) gpu_video_encoder_packet_end(encoder);
      GpuVideoCaptureDesc c = {0, 0, 0, n, 0};
      if (capture) gpu_video_encoder_capture(encoder, &c);
      gpu_end_frame();
    }
    gpu_wait_idle();
    GpuVideoPacket p;
    gpu_video_encoders_service(gpu_video_last_fence_value());
    while (gpu_video_encoder_wait(encoder, 5000) && gpu_video_encoder_packet_begin(encoder, &p))
      gpu_video_encoder_packet_end(encoder);
    f64 t = (f64)(os_time_ns() - t0) * 1e-9;
    state.SetIterationTime(t);
    if (g_capture[capture] == 0 || t < g_capture[capture]) g_capture[capture] = t;
  }
  gpu_destroy_video_encoder(encoder);
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, nullptr);
  gpu_video_encoders_destroy_all();
  state.SetItemsProcessed(state.iterations() * frames);
  gpu_shutdown();
}

// The recording's own pictures (the cleared frames of BM_record) as the capture writes them:
// BT.709 limited-range NV12, chroma from the block's average.
void write_captured_frames(const std::string& path, u32 w, u32 h, u32 frames) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  std::vector<u8> frame((size_t)w * h * 3 / 2);
  for (u32 n = 0; n < frames; n++) {
    f32 c[3];
    frame_color(n, c);
    f32 r = c[0], g = c[1], b = c[2];
    f32 y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    u8 luma = (u8)lrintf(16.0f + 219.0f * y);
    u8 cb = (u8)lrintf(128.0f + 224.0f * (b - y) / 1.8556f), cr = (u8)lrintf(128.0f + 224.0f * (r - y) / 1.5748f);
    memset(frame.data(), luma, (size_t)w * h);
    for (size_t i = (size_t)w * h; i + 1 < frame.size(); i += 2) frame[i] = cb, frame[i + 1] = cr;
    fwrite(frame.data(), 1, frame.size(), f);
  }
  fclose(f);
}

// The frames of a recording, drawn: a cleared back buffer whose colour moves every frame. With a
// recording each frame is captured (offline, so every frame is encoded).
void draw_frames(VideoRecording* r, u32 frames, u32 fps) {
  for (u32 n = 0; n < frames && (!r || !video_record_stopped(r)); n++) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    frame_color(n, pass.clear_color);
    pass.clear_color[3] = 1.0f;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    if (r) video_record_capture_frame(r, 1.0f / (f32)fps);
    gpu_end_frame();
  }
}

// Our recording through the whole pipeline and, in turn with it, ffmpeg's libx264 over the same
// NV12 frames at the recording's rate control (ABR, VBV max rate 2 x kbps and buffer kbps, a
// keyframe every second, no B-frames) at veryfast with zerolatency, the recorder's own preset and
// tune, and without scene-cut keyframes, as the recorder asks for none (with x264's default of 40
// the moving colours of these frames made a quarter of ffmpeg's pictures keyframes, where ours has
// one a second). The GPU device is made once per size.
void BM_record(benchmark::State& state) {
  u32 w = (u32)state.range(0), h = (u32)state.range(1), fps = (u32)state.range(2), frames = (u32)state.range(3);
  std::string raw = g_dir + "/frames_" + std::to_string(w) + ".nv12";
  std::string peer_path = g_dir + "/peer_rec.mp4";
  write_captured_frames(raw, w, h, frames);
  u32 kbps = (u32)fmax(1000.0, (f64)w * h * fps / 10000.0);
  std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(w) + "x" + std::to_string(h) +
                        " -r " + std::to_string(fps) + " -i '" + raw +
                        "' -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -sc_threshold 0 -g " + std::to_string(fps) + " -b:v " +
                        std::to_string(kbps) + "k -maxrate " + std::to_string(2 * kbps) + "k -bufsize " +
                        std::to_string(kbps) + "k -movflags frag_keyframe+empty_moov '" + peer_path + "'";
  GpuInitDesc desc = {};
  desc.offscreen = 1;
  desc.width = w;
  desc.height = h;
  gpu_init(&desc);
  if (!gpu_created()) {
    state.SkipWithError("no gpu device");
    return;
  }
  RecordCase* c = &g_record[case_of(w)];
  std::string path = g_dir + "/rec.mp4";
  for (auto _ : state) {
    VideoRecordDesc rd = {};
    rd.path = path.c_str();
    rd.fps = fps;
    u64 t0 = os_time_ns();
    f64 c0 = cpu_seconds(RUSAGE_SELF);
    VideoRecording* r = video_record_begin(&rd, nullptr, true);
    if (r) draw_frames(r, frames, fps);
    video_record_end(r);
    f64 ours = (f64)(os_time_ns() - t0) * 1e-9;
    state.SetIterationTime(ours);
    keep_fastest(&c->side[0], ours, cpu_seconds(RUSAGE_SELF) - c0);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    f64 peer = seconds_of(command);
    keep_fastest(&c->side[1], peer, cpu_seconds(RUSAGE_CHILDREN) - c0);
    c->ratios.push_back(peer / ours);
    t0 = os_time_ns();
    draw_frames(nullptr, frames, fps);
    gpu_wait_idle();
    f64 drawing = (f64)(os_time_ns() - t0) * 1e-9;
    if (c->drawing == 0 || drawing < c->drawing) c->drawing = drawing;
    if (drawing < ours) c->ratios_drawn.push_back(peer / (ours - drawing));
  }
  gpu_video_encoders_destroy_all();
  c->side[0].x264_options = x264_options_of(path);
  c->side[1].x264_options = x264_options_of(peer_path);
  state.SetItemsProcessed(state.iterations() * frames);
  gpu_shutdown();
  run("rm -f '" + raw + "'");
}

}  // namespace

BENCHMARK(BM_mp4_writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_mp4_ffmpeg_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_capture)->Args({1920, 1080, 120, 0})->Args({1920, 1080, 120, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_record)->Args({1280, 720, 30, 90})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_record)->Args({1920, 1080, 60, 120})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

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
  if (g_capture[0] > 0 && g_capture[1] > 0)
    printf("capture and readback alone, 1080p (120 frames), fastest of %u: %.3f s with the drawing, %.3f s the drawing "
           "alone, %.2f ms a frame for the capture\n",
           kRuns, g_capture[1], g_capture[0], 1e3 * (g_capture[1] - g_capture[0]) / 120.0);
  const char* names[2] = {"720p30 (90 frames)", "1080p60 (120 frames)"};
  for (u32 k = 0; k < 2; k++) {
    const RecordCase& c = g_record[k];
    const RecordSide& ours = c.side[0];
    const RecordSide& peer = c.side[1];
    if (ours.seconds <= 0 || peer.seconds <= 0 || c.ratios.empty()) continue;
    printf("recording %s, %u runs each in turn with ffmpeg's: speed ratio %.2fx (median of the pairs; %.2fx-%.2fx); "
           "fastest: ours %.3f s (CPU %.3f s), ffmpeg %.3f s (CPU %.3f s), ratio %.2fx, CPU ratio %.2fx; first runs: ours "
           "%.3f s (with the capture programs' compile), ffmpeg %.3f s; drawing the frames alone %.3f s (ours without it: "
           "speed ratio %.2fx, median of the pairs)\n",
           names[k], kRuns, median(c.ratios), *std::min_element(c.ratios.begin(), c.ratios.end()),
           *std::max_element(c.ratios.begin(), c.ratios.end()), ours.seconds, ours.cpu, peer.seconds, peer.cpu,
           peer.seconds / ours.seconds, ours.cpu > 0 ? peer.cpu / ours.cpu : 0.0, ours.first, peer.first, c.drawing,
           median(c.ratios_drawn));
    printf("  x264 settings that differ (ours/ffmpeg): %s\n", options_diff(ours.x264_options, peer.x264_options).c_str());
  }
  run("rm -rf '" + g_dir + "'");
  return 0;
}
