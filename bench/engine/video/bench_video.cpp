// Video recording benchmarks. The peers run as ffmpeg processes (their start-up is part of their
// time, a few tens of milliseconds against runs of seconds).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../tabletop/bench_tt_game.h"

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_video.h"
#include "engine/gpu/gpu_video_internal.h"
#include "engine/host/host_args.h"
#include "engine/host/host_internal.h"
#include "engine/rendering/rendering.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_mp4.h"
#include "engine/video/video_record.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_camera.h"
#include "tabletop/tt_table.h"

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

// ---- capture and readback ---------------------------------------------------------------------

// The picture of frame n of BM_capture: a cleared back buffer whose colour moves every frame (the
// capture's work does not depend on the picture).
void frame_color(u32 n, f32 rgb[3]) {
  rgb[0] = 0.5f + 0.5f * sinf((f32)n * 0.1f);
  rgb[1] = (f32)(n % 60) / 60.0f;
  rgb[2] = 0.3f;
}

// Capture and readback alone: cleared frames captured into NV12 surfaces whose bytes a backend
// that encodes nothing takes as soon as their frame's fence is reached. It shows the capture's
// share of a recording beside the encoder's (lavapipe runs its compute on the processor).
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

// ---- recordings ----------------------------------------------------------------------------------

// Each recording case runs in a process of its own (the game starts once in a process): the game
// is started on lavapipe at the recording's size with the starter table and the pieces come to
// rest. The game then draws the table from a few camera poses (the settled pose swung from one
// side to the other), each picture kept in a texture; a recording's frame n is the kept picture of
// a to-and-fro walk over the poses, drawn again into the back buffer by a full-screen triangle
// (a few milliseconds a frame on lavapipe, where the game's own frame takes hundreds), so the
// camera moves every frame as in play. The frames are first captured into NV12 by a backend that
// writes each surface's bytes to a file: the captured frames ffmpeg encodes. Then the rounds, each:
// the frames drawn again alone, our recording of them (drawn again, captured, read back, encoded
// by x264 and written by the MP4 writer), and ffmpeg's libx264 over the dumped frames, so that the
// three of a round meet the same load of the shared machine. The goal compares the stages the
// recording adds (capture, readback, x264 and the writer) with ffmpeg's encoding of finished
// frames: the round's drawing alone is taken from our time, and the median of the rounds' ratios
// is the figure; the ratio with the drawing left in is printed beside.
// QX_VIDEO_BENCH_ROUNDS sets the recordings' rounds (1..32).
constexpr u32 kRuns = 5;
u32 record_rounds() {
  const char* v = getenv("QX_VIDEO_BENCH_ROUNDS");
  u32 n = v ? (u32)atoi(v) : kRuns;
  return n < 1 ? 1 : n > 32 ? 32 : n;
}

struct RecordSide {
  f64 seconds, cpu;  // the fastest run
  f64 first;         // the first run's seconds
  std::string x264_options;
};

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

struct TableGame {
  BenchGame game;
  TableCamera rest;  // the settled camera the frames swing around
  u32 fps = 60;
};

// The game on a new offscreen device of w x h, its data folders under `dir`, working in the
// program's folder (its cooked content and asset bundles are read from there) as scripts/run.sh
// starts it; false without a device or a renderer.
bool table_start(TableGame* g, u32 w, u32 h, const std::string& dir) {
  unsetenv("QX_GPU_FAULT");
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.max_textures = 4096;  // the game's own and the kept frames of the table
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt"};
  BenchGameDesc d;
  d.width = w, d.height = h;
  d.args = args, d.arg_count = 3;
  d.data_dir = dir.c_str(), d.program = QX_PELLIMORE_PATH;
  d.gpu = &gd;
  return bench_game_start(&g->game, d);
}

// One frame of the game, its picture kept in `keep` when given. Pose j of `poses` places the
// camera: the settled pose swung from 0.15 rad of yaw to one side to 0.15 to the other, with a
// little pitch on the way, and the goal pose equal to the pose so the camera's easing leaves it
// where it is; below 0 the camera moves as the game moves it.
void table_frame(TableGame* g, i64 j, u32 poses, GpuTexture keep = 0) {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  if (j >= 0) {
    TableCamera* cam = tt_table_camera(g->game.s->world);
    f32 t = poses > 1 ? (f32)j / (f32)(poses - 1) : 0.0f;
    cam->yaw = cam->yaw_goal = g->rest.yaw + 0.15f * (2.0f * t - 1.0f);
    cam->pitch = cam->pitch_goal = g->rest.pitch + 0.03f * sinf(3.1415927f * t);
    cam->distance = cam->distance_goal = g->rest.distance;
    cam->focus = cam->focus_goal = g->rest.focus;
  }
  g->game.e->dt = 1.0f / (f32)g->fps;
  gpu_begin_frame();
  tt_app_frame(g->game.e);
  if (keep) {
    gpu_copy_region(keep, 0, 0, 0, g->game.e->width, g->game.e->height);
    gpu_texture_barrier(keep, GPU_ACCESS_READ);  // sampled by the replay from then on
  }
  tctx_reset_temp();
  gpu_end_frame();
  g->game.e->time += g->game.e->dt;
  g->game.e->frame++;
}

// A kept frame of the table drawn again into the back buffer; captured by the recording or, with
// `dump`, by that encoder directly, where the game's own frame is captured.
GpuPipeline g_replay;
bool replay_frame(GpuTexture kept, u32 n, VideoRecording* rec, f32 dt, const GpuVideoEncoder* dump = nullptr) {
  gpu_begin_frame();
  GpuPassDesc pass = {};
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(g_replay);
  u32 root[4] = {gpu_get_descriptor_index(kept), 0, 0, 0};
  gpu_set_root_constants(root, sizeof(root));
  gpu_draw(3, 1);
  gpu_end_pass();
  bool ok = true;
  if (rec) video_record_capture_frame(rec, dt);
  if (dump) {
    GpuVideoCaptureDesc c = {0, 0, 0, n, 0};
    ok = gpu_video_encoder_capture(*dump, &c);
  }
  gpu_end_frame();
  return ok;
}

bool make_replay_pipeline() {
  std::string dir = QX_VIDEO_BENCH_SHADER_DIR;
  std::vector<u8> vs = read_file(dir + "/fullscreen.vert.spv"), fs = read_file(dir + "/replay.frag.spv");
  if (vs.empty() || fs.empty()) return false;
  GpuPipelineDesc* d = (GpuPipelineDesc*)calloc(1, sizeof(GpuPipelineDesc));
  d->name = "video bench replay";
  d->vs_code = vs.data();
  d->vs_code_len = (u32)vs.size();
  d->fs_code = fs.data();
  d->fs_code_len = (u32)fs.size();
  d->no_depth = 1;
  d->color_attachment_count = 1;
  d->color_formats[0] = gpu_get_render_target_format(gpu_get_default_render_target(), 0);
  d->push_constants_size = 16;
  d->push_constants_stage = GPU_STAGE_FRAGMENT;
  d->has_srv_heap = 1;
  g_replay = gpu_make_pipeline(d);
  free(d);
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  return g_replay != 0;
}

// The captured frames for ffmpeg: each surface's NV12 bytes (Y plane, then interleaved UV, rows
// packed) written to a file as the encoder hands the surface over.
FILE* g_dump;
bool g_dump_failed;
bool dump_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* p) {
  size_t size = (size_t)e->width * e->height * 3 / 2;
  if (fwrite(gpu_video_surface_bytes(e->slots[slot].surface), 1, size, g_dump) != size) g_dump_failed = true;
  p->data = &g_null_byte;
  p->size = 1;
  return true;
}
const GpuVideoEncoderBackend kDumpBackend = {GPU_VIDEO_ENCODER_SOFTWARE, null_available, nullptr, null_open, null_close,
                                             null_submit, null_poll, null_wait, dump_output, null_release};

bool dump_frames(TableGame* g, const std::vector<GpuTexture>& kept, const std::string& path, u32 w, u32 h, u32 frames) {
  g_dump = fopen(path.c_str(), "wb");
  if (!g_dump) return false;
  g_dump_failed = false;
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kDumpBackend);
  GpuVideoEncoderDesc ed = {w, h, g->fps, 0, 8, 1, GPU_VIDEO_ENCODER_SOFTWARE};
  GpuVideoEncoder encoder = gpu_make_video_encoder(&ed);
  GpuVideoPacket p;
  for (u32 n = 0; n < frames; n++) {
    while (gpu_video_encoder_free_slots(encoder) == 0 && gpu_video_encoder_wait(encoder, 5000))
      while (gpu_video_encoder_packet_begin(encoder, &p)) gpu_video_encoder_packet_end(encoder);
    if (!replay_frame(kept[n], n, nullptr, 0, &encoder)) g_dump_failed = true;
  }
  gpu_wait_idle();
  gpu_video_encoders_service(gpu_video_last_fence_value());
  while (gpu_video_encoder_wait(encoder, 5000) && gpu_video_encoder_packet_begin(encoder, &p))
    gpu_video_encoder_packet_end(encoder);
  gpu_destroy_video_encoder(encoder);
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, nullptr);
  fclose(g_dump);
  return !g_dump_failed && read_file(path).size() == (size_t)w * h * 3 / 2 * frames;
}

// One recording case (this process): the figures printed, then a line "result <ratio> <ratio with
// the drawing taken out>" for the parent. False when it could not run.
constexpr u32 kKeptPictures = 8;

bool record_case(u32 w, u32 h, u32 fps, u32 frames) {
  char pattern[] = "/tmp/qx_bench_video_rec_XXXXXX";
  if (!mkdtemp(pattern)) return false;
  std::string dir = pattern;
  TableGame g;
  g.fps = fps;
  if (!table_start(&g, w, h, dir)) {
    fprintf(stderr, "recording %ux%u: no GPU device or no renderer\n", w, h);
    return false;
  }
  // The pieces come to rest and the camera settles; the graphics quality is applied on the way.
  for (u32 i = 0; i < 120; ++i) table_frame(&g, -1, frames);
  g.rest = *tt_table_camera(g.game.s->world);
  for (u32 i = 0; i < 8; ++i) table_frame(&g, 0, frames);
  if (!make_replay_pipeline()) {
    fprintf(stderr, "recording %ux%u: the replay pipeline was not made\n", w, h);
    return false;
  }
  // The camera's poses drawn by the game once and kept; frame n of a recording is kept picture
  // order[n], the poses played forward and back, so the camera swings to and fro. The shader-
  // visible texture slots lavapipe gives, most of them the game's, bound how many are kept.
  std::vector<GpuTexture> pictures(kKeptPictures);
  u64 t0 = os_time_ns();
  for (u32 j = 0; j < kKeptPictures; j++) {
    pictures[j] = gpu_make_target_copy_texture(0, w, h);
    if (!pictures[j]) {
      fprintf(stderr, "recording %ux%u: no texture for picture %u\n", w, h, j);
      return false;
    }
    table_frame(&g, j, kKeptPictures, pictures[j]);
  }
  gpu_wait_idle();
  f64 game_drawing = (f64)(os_time_ns() - t0) * 1e-9 / kKeptPictures;
  std::vector<GpuTexture> kept(frames);
  for (u32 n = 0; n < frames; n++) {
    u32 phase = n % (2 * kKeptPictures - 2);
    kept[n] = pictures[phase < kKeptPictures ? phase : 2 * kKeptPictures - 2 - phase];
  }
  const f32 dt = 1.0f / (f32)fps;
  std::string raw = dir + "/frames.nv12", path = dir + "/rec.mp4", peer_path = dir + "/peer_rec.mp4";
  if (!dump_frames(&g, kept, raw, w, h, frames)) {
    fprintf(stderr, "recording %ux%u: the captured frames were not written\n", w, h);
    return false;
  }
  // ffmpeg at the recording's rate control (ABR, VBV max rate 2 x kbps and buffer kbps, a keyframe
  // every second, no B-frames) at veryfast with zerolatency, the recorder's own preset and tune,
  // and without scene-cut keyframes, as the recorder asks for none.
  u32 kbps = (u32)fmax(1000.0, (f64)w * h * fps / 10000.0);
  std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(w) + "x" + std::to_string(h) +
                        " -r " + std::to_string(fps) + " -i '" + raw +
                        "' -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -sc_threshold 0 -g " + std::to_string(fps) +
                        " -b:v " + std::to_string(kbps) + "k -maxrate " + std::to_string(2 * kbps) + "k -bufsize " +
                        std::to_string(kbps) + "k -movflags frag_keyframe+empty_moov '" + peer_path + "'";
  RecordSide side[2] = {};  // ours, ffmpeg
  std::vector<f64> ratios, ratios_drawn, drawings;
  const u32 rounds = record_rounds();
  for (u32 k = 0; k < rounds; k++) {
    t0 = os_time_ns();
    for (u32 n = 0; n < frames; n++) replay_frame(kept[n], n, nullptr, dt);
    gpu_wait_idle();
    f64 drawing = (f64)(os_time_ns() - t0) * 1e-9;
    drawings.push_back(drawing);
    VideoRecordDesc rd = {};
    rd.path = path.c_str();
    rd.fps = fps;
    t0 = os_time_ns();
    f64 c0 = cpu_seconds(RUSAGE_SELF);
    VideoRecording* r = video_record_begin(&rd, nullptr, true);
    if (!r) {
      fprintf(stderr, "recording %ux%u: the recording did not start\n", w, h);
      return false;
    }
    for (u32 n = 0; n < frames && !video_record_stopped(r); n++) replay_frame(kept[n], n, r, dt);
    bool stopped = video_record_stopped(r);
    video_record_end(r);
    f64 ours = (f64)(os_time_ns() - t0) * 1e-9;
    if (stopped) {
      fprintf(stderr, "recording %ux%u: the recording stopped\n", w, h);
      return false;
    }
    keep_fastest(&side[0], ours, cpu_seconds(RUSAGE_SELF) - c0);
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    f64 peer = seconds_of(command);
    keep_fastest(&side[1], peer, cpu_seconds(RUSAGE_CHILDREN) - c0);
    ratios.push_back(peer / ours);
    if (drawing < ours) ratios_drawn.push_back(peer / (ours - drawing));
    printf("  round %u: drawing the kept frames alone %.3f s, ours %.3f s (%.3f s without the drawing), ffmpeg %.3f s\n", k + 1, drawing,
           ours, ours - drawing, peer);
  }
  side[0].x264_options = x264_options_of(path);
  side[1].x264_options = x264_options_of(peer_path);
  const RecordSide& ours = side[0];
  const RecordSide& peer = side[1];
  printf("recording %ux%u at %u fps (%u frames of the starter table: %u camera poses drawn by the game before the "
         "rounds, %.1f ms a picture, played to and fro), %u rounds: drawing the kept frames again alone %.3f s (median, %.1f ms a frame); speed ratio without the drawing %.2fx (median of the rounds; %.2fx-%.2fx); with the drawing %.2fx; "
         "fastest: ours %.3f s (CPU %.3f s), ffmpeg %.3f s (CPU %.3f s); first runs: ours %.3f s, ffmpeg %.3f s\n",
         w, h, fps, frames, kKeptPictures, 1e3 * game_drawing, rounds, median(drawings), 1e3 * median(drawings) / frames, median(ratios_drawn),
         ratios_drawn.empty() ? 0.0 : *std::min_element(ratios_drawn.begin(), ratios_drawn.end()),
         ratios_drawn.empty() ? 0.0 : *std::max_element(ratios_drawn.begin(), ratios_drawn.end()), median(ratios),
         ours.seconds, ours.cpu, peer.seconds, peer.cpu, ours.first, peer.first);
  printf("  x264 settings that differ (ours/ffmpeg): %s\n", options_diff(ours.x264_options, peer.x264_options).c_str());
  printf("result %.4f %.4f\n", median(ratios), median(ratios_drawn));
  fflush(stdout);
  // QX_VIDEO_BENCH_KEEP=1 keeps the captured frames and both files (their folder is printed).
  if (getenv("QX_VIDEO_BENCH_KEEP")) fprintf(stderr, "recording %ux%u: files kept in %s\n", w, h, dir.c_str());
  else run("rm -rf '" + dir + "'");
  return true;
}

// Runs one recording case in a child process of this program, passing its lines through; the
// medians it reports, 0 when it did not run.
bool record_case_in_child(u32 w, u32 h, u32 fps, u32 frames, f64* ratio, f64* ratio_drawn) {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return false;
  std::string line = "QX_VIDEO_BENCH_CASE='" + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(fps) +
                     " " + std::to_string(frames) + "' '" + exe + "'";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return false;
  char text[4096];
  bool got = false;
  while (fgets(text, sizeof(text), p)) {
    if (sscanf(text, "result %lf %lf", ratio, ratio_drawn) == 2) {
      got = true;
      continue;
    }
    fputs(text, stdout);
  }
  fflush(stdout);
  return pclose(p) == 0 && got;
}

}  // namespace

BENCHMARK(BM_mp4_writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_mp4_ffmpeg_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_capture)->Args({1920, 1080, 120, 0})->Args({1920, 1080, 120, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The recordings run after the benchmarks above, each in a child process (QX_VIDEO_BENCH_CASE
// names its size, rate and frame count); QX_VIDEO_BENCH_RECORDINGS=0 leaves them out.
int main(int argc, char** argv) {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  qx_main_thread_set();
  if (const char* spec = getenv("QX_VIDEO_BENCH_CASE")) {
    u32 w = 0, h = 0, fps = 0, frames = 0;
    bool ok = sscanf(spec, "%u %u %u %u", &w, &h, &fps, &frames) == 4 && record_case(w, h, fps, frames);
    fflush(stdout);
    _exit(ok ? 0 : 1);  // the game is left running; the process ends here
  }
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
    printf("capture and readback alone, 1080p (120 cleared frames), fastest of %u: %.3f s with the drawing, %.3f s the "
           "drawing alone, %.2f ms a frame for the capture\n",
           kRuns, g_capture[1], g_capture[0], 1e3 * (g_capture[1] - g_capture[0]) / 120.0);
  run("rm -rf '" + g_dir + "'");
  const char* recordings = getenv("QX_VIDEO_BENCH_RECORDINGS");
  if (recordings && strcmp(recordings, "0") == 0) return 0;
  struct Case {
    const char* name;
    u32 w, h, fps, frames;
    f64 ratio, ratio_drawn;
    bool ran;
  } cases[] = {{"720p30", 1280, 720, 30, 90, 0, 0, false}, {"1080p60", 1920, 1080, 60, 120, 0, 0, false}};
  for (Case& c : cases) c.ran = record_case_in_child(c.w, c.h, c.fps, c.frames, &c.ratio, &c.ratio_drawn);
  bool all = true;
  for (const Case& c : cases) {
    if (!c.ran) {
      printf("recording %s of the starter table: not measured (its output is above)\n", c.name);
      all = false;
      continue;
    }
    printf("recording %s of the starter table, capture, readback, x264 and the MP4 writer beside ffmpeg's libx264: "
           "%.2fx ffmpeg's frames per second without the drawing (goal at least 0.9x: %s), %.2fx with it\n",
           c.name, c.ratio_drawn, c.ratio_drawn >= 0.9 ? "met" : "not met", c.ratio);
  }
  return all ? 0 : 1;
}
