// The shadow pass on lavapipe at 640 x 360 (its own GPU timer, the renderer's "g.shadows" scope;
// the median of 60 frames): a stress scene of 568 pieces
// (boxes of 4 sizes) on a table in a room (table top, floor and four walls), under a slanted sun
// with three 1024-texel cascades, beside a plain depth pass of the same casters into the same atlas
// without the cache (the atlas cleared, every caster drawn), in three cases: every caster moving
// (the pieces move each frame, nothing is static); the room and the table kept in the static cache
// with the pieces moving; everything static (the cached cascades restored from the cache; the
// first cascade, which this quality never caches, cleared and drawn in full). The cached cases are
// printed as ratios to the plain pass, beside the plain pass of the pieces alone (the room and the
// table casting nothing): what the room-and-table-static case draws every frame however little the
// cache itself costs. Then the CPU of one cascade fit.
// Goals: every caster moving at most 1.2x the plain pass, the room and table static at most 0.5x.
// Needs a device (VK_DRIVER_FILES naming lavapipe); lavapipe is a CPU, so the times are that CPU's.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_phase.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

constexpr u32 W = 640, H = 360, kPieces = 568;

struct ShadowBench {
  RendererState* r = nullptr;
  ThreadContext ctx = {};
  Camera cam = {};
  std::vector<u64> room, pieces;
  std::vector<RendererTransform> places;
  u64 frame = 0;
};
ShadowBench g;

void quiet(const LogSinkRecord*, void*) {}

// The GPU layer's timers behind the profiler's GPU scopes.
u64 timer_create(void*, const char* name) { return gpu_create_timer(name); }
void timer_destroy(void*, u64 t) { gpu_destroy_timer(t); }
void timer_begin(void*, u64 t) { gpu_timer_begin(t); }
void timer_end(void*, u64 t) { gpu_timer_end(t); }

// The last measured milliseconds of the shadow pass's timer (negative before it exists).
f64 shadow_pass_ms() {
  for (u32 i = 0; i < gpu_timer_count(); i++) {
    const GpuTimer t = gpu_timer_at(i);
    const char* name = gpu_timer_name(t);
    if (name && strcmp(name, "g.shadows") == 0) return gpu_timer_result(t);
  }
  return -1.0;
}

u64 cube_mesh(RendererState* r) {
  std::vector<v3> pos, nrm;
  std::vector<v4> tan;
  std::vector<v2> uv;
  std::vector<u16> idx;
  const v3 n[6] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  const v3 a[6] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
  const v3 b[6] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
  const f32 s[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (u32 f = 0; f < 6; f++) {
    u16 base = (u16)pos.size();
    for (u32 i = 0; i < 4; i++) {
      pos.push_back(v3{0.5f * (n[f].x + s[i][0] * a[f].x + s[i][1] * b[f].x), 0.5f * (n[f].y + s[i][0] * a[f].y + s[i][1] * b[f].y),
                       0.5f * (n[f].z + s[i][0] * a[f].z + s[i][1] * b[f].z)});
      nrm.push_back(n[f]);
      tan.push_back(v4{a[f].x, a[f].y, a[f].z, 1});
      uv.push_back(v2{0.5f + 0.5f * s[i][0], 0.5f + 0.5f * s[i][1]});
    }
    const u16 q[6] = {0, 1, 2, 0, 2, 3};
    for (u16 k : q) idx.push_back((u16)(base + k));
  }
  SubMeshDesc sd = {};
  sd.vertex_count = (u32)pos.size();
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = (u32)idx.size();
  return renderer_upload_submesh(r, &sd);
}

bool setup() {
  if (g.r) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  tctx_create(&g.ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&g.ctx);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = W;
  gd.height = H;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  PerfSources ps = {};
  ps.timer_create = timer_create;
  ps.timer_destroy = timer_destroy;
  ps.timer_begin = timer_begin;
  ps.timer_end = timer_end;
  perf_set_sources(&ps);
  perf_gpu_profile_set(1);
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = W;
  od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = gpu_make_render_target(&od);
  d.output_width = W;
  d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.shadows_enabled = 1;
  d.max_lights = 4;
  RendererShadowsDesc sd = {};
  sd.resolution = 1024;
  sd.cascade_count = 3;
  sd.max_distance = 30.0f;
  memcpy(&d.shadow_settings, &sd, sizeof(sd));
  g.r = renderer_init(&d);
  if (!g.r || !renderer_shadows_feature(g.r)) return false;
  const u64 cube = cube_mesh(g.r);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = cube;
  id.material = renderer_default_material(g.r);
  id.casts_shadow = 1;
  // The room: floor, four walls, the table top on four legs.
  const RendererTransform room[] = {
      {{0, 0, -0.8f}, {0, 0, 0, 1}, {16, 16, 0.1f}}, {{8, 0, 2}, {0, 0, 0, 1}, {0.2f, 16, 6}}, {{-8, 0, 2}, {0, 0, 0, 1}, {0.2f, 16, 6}},
      {{0, 8, 2}, {0, 0, 0, 1}, {16, 0.2f, 6}},      {{0, -8, 2}, {0, 0, 0, 1}, {16, 0.2f, 6}}, {{0, 0, -0.05f}, {0, 0, 0, 1}, {6, 4, 0.1f}},
      {{2.8f, 1.8f, -0.45f}, {0, 0, 0, 1}, {0.2f, 0.2f, 0.7f}}, {{-2.8f, 1.8f, -0.45f}, {0, 0, 0, 1}, {0.2f, 0.2f, 0.7f}},
      {{2.8f, -1.8f, -0.45f}, {0, 0, 0, 1}, {0.2f, 0.2f, 0.7f}}, {{-2.8f, -1.8f, -0.45f}, {0, 0, 0, 1}, {0.2f, 0.2f, 0.7f}}};
  for (const RendererTransform& t : room) {
    id.transform = t;
    g.room.push_back(renderer_instantiate_submesh(g.r, &id));
  }
  // The pieces: a 24 x 24 grid over the table (568 of its cells), four sizes.
  const f32 sizes[4] = {0.06f, 0.1f, 0.14f, 0.2f};
  for (u32 i = 0; i < kPieces; i++) {
    const u32 gx = i % 24, gy = i / 24;
    const f32 s = sizes[(gx * 7 + gy * 3) % 4];
    RendererTransform t = {{-2.7f + 0.235f * gx, -1.7f + 0.15f * gy, 0.5f * s}, {0, 0, 0, 1}, {s, s, s * (1 + (i % 3))}};
    t.position[2] = 0.5f * t.scale[2];
    id.transform = t;
    g.places.push_back(t);
    g.pieces.push_back(renderer_instantiate_submesh(g.r, &id));
  }
  CameraDesc cd = {};
  cd.pos = v3{0.0f, -5.0f, 4.0f};
  cd.target = v3{0.0f, 0.0f, 0.0f};
  cd.fov = 60.0f;
  camera_init(&g.cam, &cd);
  camera_update(&g.cam, W, H);
  RendererDirectionalLight l = {};
  const f32 n = sqrtf(0.36f + 0.09f + 0.64f);
  l.direction = v3{0.6f / n, 0.3f / n, -0.8f / n};
  l.color = v3{1, 1, 1};
  l.intensity = 1.0f;
  l.cast_shadows = 1;
  renderer_set_directional_lights(g.r, &l, 1);
  RendererSceneSettings ss = {};
  ss.ambient = ColorF32{1, 1, 1, 1};
  ss.ambient_intensity = 0.25f;
  renderer_set_scene_settings(g.r, &ss);
  return true;
}

// Median GPU milliseconds of the shadow pass over `count` frames after a few to settle; the
// pieces move every frame when `moving`.
struct PassCounts {
  u32 copies, rects, draws;
};
PassCounts g_counts;

f64 frames(u32 count, bool moving) {
  RendererPhaseState* ps = renderer_phase_state(g.r);
  const u32 copies0 = ps->restore_copies, rects0 = ps->restore_rect_count;
  const u32 draws0 = ps->shadow_draws;
  RendererBeginFrameDesc fr = {};
  fr.camera = &g.cam;
  fr.views[0] = &g.cam;
  fr.clear_color[3] = 1.0f;
  std::vector<f64> times;
  for (u32 i = 0; i < count + 6; i++) {
    if (moving)
      for (u32 k = 0; k < g.pieces.size(); k++) {
        RendererTransform t = g.places[k];
        t.position[0] += 0.02f * sinf(0.3f * (f32)(g.frame + k));
        renderer_submesh_instance_set_transform(g.r, g.pieces[k], &t);
      }
    g.frame++;
    perf_frame_begin();
    gpu_begin_frame();
    renderer_draw_frame(g.r, &fr);
    gpu_end_frame();
    perf_frame_end();
    const f64 t = shadow_pass_ms();
    if (i >= 6 && t > 0) times.push_back(t);
  }
  gpu_wait_idle();
  g_counts = {ps->restore_copies - copies0, ps->restore_rect_count - rects0, (ps->shadow_draws - draws0) / (count + 6)};
  if (times.empty()) return 0.0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void set_static(const std::vector<u64>& list, u32 on) {
  for (u64 h : list) renderer_submesh_instance_set_static_shadow(g.r, h, on);
}

void set_casts(const std::vector<u64>& list, u32 on) {
  for (u64 h : list) renderer_submesh_instance_set_casts_shadow(g.r, h, on);
}

// The CPU milliseconds of one cascade fit of the stress scene's camera (the median of 200 fits into
// records of its own; run after the timed frames, whose views it does not touch).
f64 fit_cpu_ms() {
  ShadowsFeature* f = renderer_shadows_feature(g.r);
  if (!f) return 0.0;
  ShadowCameraParams cam;
  shadow_camera_params(&g.cam, &cam);
  const f32 n = sqrtf(0.36f + 0.09f + 0.64f);
  const f32 dir[3] = {0.6f / n, 0.3f / n, -0.8f / n};
  static RendererShadowPassSetup setup;
  static ShadowViewsRecord views;
  std::vector<f64> times;
  for (u32 i = 0; i < 200; i++) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    shadows_provider_fit(&f->system, &cam, dir, &setup, &views);
    clock_gettime(CLOCK_MONOTONIC, &b);
    times.push_back((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) * 1e-6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_ShadowPassStaticCache(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
    return;
  }
  ShadowsFeature* f = renderer_shadows_feature(g.r);
  f64 plain = 0, pieces = 0, moving = 0, room = 0, all = 0;
  frames(40, true);  // every pipeline compiled, the cascades settled
  for (auto _ : state) {
    set_static(g.room, 0);
    set_static(g.pieces, 0);
    // The peer: the same casters into the same atlas without the cache (no tile restored or
    // cleared on its own; the atlas cleared and every caster drawn).
    const GpuPipeline clear = f->clear_pipeline;
    f->clear_pipeline = 0;
    plain = frames(60, true);
    const PassCounts c_plain = g_counts;
    // The same plain pass with the room and the table casting nothing: the pieces alone, which the
    // room-and-table-static case draws every frame whatever the cache saves (its floor).
    set_casts(g.room, 0);
    pieces = frames(60, true);
    set_casts(g.room, 1);
    f->clear_pipeline = clear;
    // The cache starts over: every static view drawn again.
    const u32 mask = f->system.cache.static_mask, budget = f->system.cache.budget;
    shadow_static_cache_set_views(&f->system.cache, 0, budget);
    shadow_static_cache_set_views(&f->system.cache, mask, budget);
    moving = frames(60, true);
    const PassCounts c_moving = g_counts;
    set_static(g.room, 1);
    room = frames(60, true);
    const PassCounts c_room = g_counts;
    set_static(g.pieces, 1);
    all = frames(60, false);
    const PassCounts c_all = g_counts;
    printf("whole-texture restores and restored rectangles in 66 frames, caster draws per frame: plain %u %u %u; moving %u %u %u; "
           "room static %u %u %u; everything static %u %u %u\n",
           c_plain.copies, c_plain.rects, c_plain.draws, c_moving.copies, c_moving.rects, c_moving.draws, c_room.copies, c_room.rects,
           c_room.draws, c_all.copies, c_all.rects, c_all.draws);
    state.SetIterationTime(moving / 1000.0);
  }
  const f64 fit = fit_cpu_ms();
  state.counters["plain_ms"] = plain;
  state.counters["pieces_alone_ms"] = pieces;
  state.counters["moving_ms"] = moving;
  state.counters["room_static_ms"] = room;
  state.counters["all_static_ms"] = all;
  state.counters["fit_cpu_ms"] = fit;
  const f64 base = plain > 0 ? plain : 1.0;
  printf("shadow pass at %ux%u, 3 cascades, %u pieces: GPU %.3f ms plain depth pass without the cache; with the cache %.3f ms "
         "(%.2fx) every caster moving, %.3f ms (%.2fx) room and table static, %.3f ms (%.2fx) everything static "
         "(goals: at most 1.2x moving, at most 0.5x room and table static); the pieces alone in the plain pass %.3f ms (%.2fx), "
         "the least the room-and-table-static case can cost; CPU of the cascade fit %.4f ms per frame\n",
         W, H, kPieces, plain, moving, moving / base, room, room / base, all, all / base, pieces, pieces / base, fit);
}
BENCHMARK(BM_ShadowPassStaticCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
