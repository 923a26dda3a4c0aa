// The image effects on lavapipe at 1280 x 720, each beside its peer (GPU timers, the median of the
// measured frames; ratios printed in one run):
// - ambient occlusion at half rate beside full rate (HIGH quality's slices and steps); goal: at
//   most 0.4x the full rate's time;
// - screen-space reflections tracing the depth pyramid (its build counted with it) beside a
//   linear march of the same rays over the same maximum distance in steps of one pixel of the
//   half-size depth (ssr_trace.comp with SSR_PIXEL_MARCH); goal: at least 2x faster. The hits of
//   the two are compared;
// - depth of field with its tile lists beside the same gather over every tile (every tile in the
//   blur list, each gathering over the largest radius: what the gather does without tiles), with
//   a fifth of the tiles out of focus (the aperture picked so); goal: at least 2x faster. Every
//   tile gathering over the spans the tile passes found is printed too (without tiles no pass
//   finds them);
// - the bloom chain beside one plain full-resolution separable Gaussian of the chain's reach
//   (bench_effects_peers.comp with BENCH_GAUSS); goal: at least 3x faster;
// - a reflection probe's capture of one face and its prefilter, printed.
// The scene is a table seen from a seated player's height, traced on the CPU: a table top with
// pieces (boxes and balls), two bright lamp globes, the floor beyond the table's edge and a back
// wall; its device depth, normals and HDR colour are the effects' inputs (the probe captures a room
// with a table and pieces drawn by the renderer). Each case runs in a child
// process with a device of its own. Needs VK_DRIVER_FILES naming lavapipe; lavapipe is a CPU, so
// the times are that CPU's.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_child.h"
#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/dof.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/features/probes.h"
#include "engine/rendering/features/screen_compute.h"
#include "engine/rendering/features/ssr.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

constexpr u32 W = 1280, H = 720;
constexpr u32 kSkip = 4;  // timer answers trail their frame by the frame slots


std::vector<u32> read_words(const char* name) {
  std::vector<u32> out;
  const std::string path = std::string(QX_BENCH_EFFECTS_PROGRAMS) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    return out;
  }
  u32 w;
  while (fread(&w, 4, 1, f) == 1) out.push_back(w);
  fclose(f);
  return out;
}

f32 half_to_f32(const u8* p) {
  u16 h;
  memcpy(&h, p, 2);
  const u32 s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  const f32 v = e == 0 ? ldexpf((f32)m, -24) : e == 31 ? INFINITY : ldexpf((f32)(m | 1024), (i32)e - 25);
  return s ? -v : v;
}

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void wait_programs() {
  for (int spin = 0; spin < 600000 && gpu_pipelines_pending(); spin++) usleep(1000);
}

// Runs `frames` frames of `work` inside the timer; the median of the answers after the first few.
template <typename F>
f64 timed(GpuTimer timer, F work, u32 frames) {
  std::vector<f64> out;
  for (u32 i = 0; i < frames; i++) {
    gpu_begin_frame();
    gpu_timer_begin(timer);
    work();
    gpu_timer_end(timer);
    gpu_end_frame();
    const f64 t = gpu_timer_result(timer);
    if (i >= kSkip && t > 0) out.push_back(t);
  }
  gpu_wait_idle();
  return median(out);
}

// ---- the scene ----------------------------------------------------------------------------------

struct Box {
  v3 lo, hi, albedo;
};
struct Ball {
  v3 c;
  f32 r;
  v3 albedo;
  f32 emission;
};

struct Scene {
  Camera cam;
  std::vector<f32> depth, normals, color;  // RGBA each
  GpuTexture depth_tex, normals_tex, color_tex;
};

void xform(const mat4& m, v3 p, f32 w, f32 o[4]) {
  for (u32 r = 0; r < 4; r++) o[r] = m.m[r] * p.x + m.m[4 + r] * p.y + m.m[8 + r] * p.z + m.m[12 + r] * w;
}

// The nearest hit of the ray o + t d among the table's surfaces: t, the normal and the colour.
bool trace(v3 o, v3 d, const std::vector<Box>& boxes, const std::vector<Ball>& balls, f32* t_out, v3* n_out, v3* c_out) {
  f32 best = 1e30f;
  v3 n = {0, 1, 0}, albedo = {0, 0, 0};
  f32 emission = 0.0f;
  auto plane_y = [&](f32 y, v3 a, bool (*inside)(v3)) {
    if (fabsf(d.y) < 1e-6f) return;
    const f32 t = (y - o.y) / d.y;
    if (t <= 0 || t >= best) return;
    const v3 p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
    if (inside && !inside(p)) return;
    best = t, n = v3{0, 1, 0}, albedo = a, emission = 0;
  };
  // The table top (a checker of two woods), the floor beyond its edge, the back wall.
  plane_y(0.0f, v3{0.45f, 0.3f, 0.18f}, [](v3 p) { return fabsf(p.x) < 1.2f && p.z > -2.0f && p.z < 1.0f; });
  plane_y(-0.8f, v3{0.3f, 0.3f, 0.32f}, nullptr);
  if (d.z < -1e-6f) {
    const f32 t = (-2.6f - o.z) / d.z;
    if (t > 0 && t < best) best = t, n = v3{0, 0, 1}, albedo = v3{0.6f, 0.58f, 0.5f}, emission = 0;
  }
  for (const Box& b : boxes) {
    f32 t0 = -1e30f, t1 = 1e30f;
    u32 axis = 0;
    f32 sign = 1;
    const f32 oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z}, lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
    bool miss = false;
    for (u32 a = 0; a < 3 && !miss; a++) {
      if (fabsf(dd[a]) < 1e-9f) {
        if (oo[a] < lo[a] || oo[a] > hi[a]) miss = true;
        continue;
      }
      f32 ta = (lo[a] - oo[a]) / dd[a], tb = (hi[a] - oo[a]) / dd[a];
      f32 s = -1;
      if (ta > tb) std::swap(ta, tb), s = 1;
      if (ta > t0) t0 = ta, axis = a, sign = s;
      t1 = fminf(t1, tb);
    }
    if (miss || t0 > t1 || t0 <= 0 || t0 >= best) continue;
    best = t0;
    n = v3{axis == 0 ? sign : 0.0f, axis == 1 ? sign : 0.0f, axis == 2 ? sign : 0.0f};
    albedo = b.albedo, emission = 0;
  }
  for (const Ball& b : balls) {
    const v3 oc = {o.x - b.c.x, o.y - b.c.y, o.z - b.c.z};
    const f32 bq = oc.x * d.x + oc.y * d.y + oc.z * d.z, cq = oc.x * oc.x + oc.y * oc.y + oc.z * oc.z - b.r * b.r;
    const f32 disc = bq * bq - cq;
    if (disc <= 0) continue;
    const f32 t = -bq - sqrtf(disc);
    if (t <= 0 || t >= best) continue;
    best = t;
    n = v3{(o.x + d.x * t - b.c.x) / b.r, (o.y + d.y * t - b.c.y) / b.r, (o.z + d.z * t - b.c.z) / b.r};
    albedo = b.albedo, emission = b.emission;
  }
  if (best >= 1e29f) return false;
  const v3 sun = {0.36f, 0.8f, 0.48f};
  const f32 lambert = fmaxf(0.0f, n.x * sun.x + n.y * sun.y + n.z * sun.z);
  const f32 light = 2.5f * lambert + 0.35f;
  *t_out = best;
  *n_out = n;
  *c_out = v3{albedo.x * light + emission, albedo.y * light + emission, albedo.z * light + emission * 0.8f};
  return true;
}

Scene make_scene() {
  Scene s = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 1.0f, 1.5f};
  cd.target = v3{0.0f, 0.0f, -0.5f};
  cd.fov = 55.0f;
  camera_init(&s.cam, &cd);
  s.cam.near_plane = 0.05f, s.cam.far_plane = 50.0f;
  camera_update(&s.cam, W, H);
  std::vector<Box> boxes;
  std::vector<Ball> balls;
  for (u32 i = 0; i < 16; i++) {
    const f32 x = -0.9f + 0.12f * (f32)i, z = -1.4f + 0.17f * (f32)((i * 7) % 13), half = 0.04f + 0.01f * (f32)(i % 4);
    const f32 tall = 0.06f + 0.05f * (f32)(i % 3);
    boxes.push_back(Box{v3{x - half, 0.0f, z - half}, v3{x + half, tall, z + half},
                        i % 2 ? v3{0.8f, 0.15f, 0.1f} : v3{0.9f, 0.88f, 0.8f}});
  }
  for (u32 i = 0; i < 8; i++) {
    const f32 r = 0.04f + 0.01f * (f32)(i % 3);
    balls.push_back(Ball{v3{-0.7f + 0.2f * (f32)i, r, 0.3f - 0.22f * (f32)(i % 4)}, r, v3{0.1f, 0.3f, 0.8f}, 0.0f});
  }
  // Two lamp globes above the table.
  balls.push_back(Ball{v3{-0.6f, 0.5f, -1.2f}, 0.07f, v3{1, 1, 1}, 40.0f});
  balls.push_back(Ball{v3{0.7f, 0.45f, -0.9f}, 0.05f, v3{1, 1, 1}, 60.0f});
  s.depth.assign((size_t)W * H * 4, 0.0f), s.normals.assign((size_t)W * H * 4, 0.0f), s.color.assign((size_t)W * H * 4, 0.0f);
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const f32 nx = ((f32)x + 0.5f) / (f32)W * 2.0f - 1.0f, ny = 1.0f - ((f32)y + 0.5f) / (f32)H * 2.0f;
      f32 a[4], b[4];
      xform(s.cam.inv_view_proj, v3{nx, ny, 1.0f}, 1, a);
      xform(s.cam.inv_view_proj, v3{nx, ny, 0.5f}, 1, b);
      const v3 o = {a[0] / a[3], a[1] / a[3], a[2] / a[3]};
      v3 d = {b[0] / b[3] - o.x, b[1] / b[3] - o.y, b[2] / b[3] - o.z};
      const f32 l = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
      d = v3{d.x / l, d.y / l, d.z / l};
      f32 t;
      v3 n, c;
      const size_t i = ((size_t)y * W + x) * 4;
      s.color[i + 3] = 1.0f;
      if (!trace(o, d, boxes, balls, &t, &n, &c)) continue;
      const v3 p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      f32 clip[4];
      xform(s.cam.view_proj, p, 1, clip);
      s.depth[i] = clip[2] / clip[3];
      s.normals[i] = n.x * 0.5f + 0.5f, s.normals[i + 1] = n.y * 0.5f + 0.5f, s.normals[i + 2] = n.z * 0.5f + 0.5f, s.normals[i + 3] = 1;
      s.color[i] = c.x, s.color[i + 1] = c.y, s.color[i + 2] = c.z;
    }
  s.depth_tex = gpu_make_texture_rgba_float(W, H, s.depth.data(), true);
  s.normals_tex = gpu_make_texture_rgba_float(W, H, s.normals.data(), false);
  s.color_tex = gpu_make_texture_rgba_float(W, H, s.color.data(), false);
  return s;
}

void scene_free(Scene* s) {
  gpu_destroy_texture(s->depth_tex);
  gpu_destroy_texture(s->normals_tex);
  gpu_destroy_texture(s->color_tex);
}

struct Times {
  f64 ours_ms, ours_part_ms, peer_ms;
  f64 figure[6];  // case-specific figures named where printed
  u32 ok;
};

// ---- ambient occlusion --------------------------------------------------------------------------

// Frames measured per rate: the machine's other load comes in bursts of tens of milliseconds that
// slow a whole frame's dispatch, so ten frames left the median to a few of them.
constexpr u32 kGtaoFrames = 40;

Times gtao_case() {
  Times out = {};
  Scene sc = make_scene();
  // Both rates live at once and run in the same frames, each inside its own timer, so that the
  // machine's load changes both alike; which of the two runs first alternates from frame to frame
  // (the second finds the depth and normals the first read still in the cache).
  const u32 rates[2] = {GTAO_RESOLUTION_FULL, GTAO_RESOLUTION_HALF};
  Arena* arena = arena_create(64ull << 20, 0);
  Gtao g[2] = {};
  bool ran = true;
  for (u32 k = 0; k < 2; k++) {
    arena_allocator(&g[k].allocator, arena);
    RendererGtaoDesc desc = {};
    desc.quality = GTAO_QUALITY_HIGH;
    desc.resolution = rates[k];
    gtao_configure(&g[k], &desc, 9, gpu_max_storage_bindings());  // 9: no renderer level, the description's settings
    gtao_set_size(&g[k], W, H);
    if (!gtao_make_resources(&g[k])) ran = false;
    out.figure[k] = (f64)g[k].rate;
  }
  wait_programs();
  gpu_wait_idle();
  const GpuTimer timers[2] = {gpu_create_timer("bench gtao full"), gpu_create_timer("bench gtao half")};
  const f32 scale[3] = {2, 1, 1};
  const u32 before[2] = {g[0].runs, g[1].runs};
  std::vector<f64> ms[2], paired;
  for (u32 i = 0; i < kSkip + kGtaoFrames; i++) {
    gpu_begin_frame();
    for (u32 j = 0; j < 2; j++) {
      const u32 k = j ^ (i & 1);
      gpu_timer_begin(timers[k]);
      gtao_run(&g[k], sc.depth_tex, sc.normals_tex, sc.cam.view.m, sc.cam.proj.m, 0, scale, 0);
      gpu_timer_end(timers[k]);
    }
    gpu_end_frame();
    f64 t[2];
    for (u32 k = 0; k < 2; k++) {
      t[k] = gpu_timer_result(timers[k]);
      if (i >= kSkip && t[k] > 0) ms[k].push_back(t[k]);
    }
    if (i >= kSkip && t[0] > 0 && t[1] > 0) paired.push_back(t[1] / t[0]);
  }
  gpu_wait_idle();
  for (u32 k = 0; k < 2; k++)
    if (g[k].runs == before[k]) ran = false;
  out.ours_ms = median(ms[1]), out.peer_ms = median(ms[0]);
  out.figure[2] = (f64)ms[1].size();
  // The fastest frame of each, printed beside the medians: the work without the machine's bursts.
  for (u32 k = 0; k < 2; k++) out.figure[4 - k] = ms[k].empty() ? 0.0 : *std::min_element(ms[k].begin(), ms[k].end());
  // The median of the two rates' ratio within each frame (the two answers of a frame are read
  // together): a burst that slows one frame moves both of its times, not the median of the others.
  out.figure[5] = median(paired);
  out.ok = ran && out.ours_ms > 0 && out.peer_ms > 0;
  for (u32 k = 0; k < 2; k++) gpu_destroy_timer(timers[k]), gtao_free(&g[k]);
  gpu_wait_idle();
  arena_destroy(arena);
  scene_free(&sc);
  return out;
}

// ---- screen-space reflections -------------------------------------------------------------------

// The trace's 320-byte block as the feature fills it.
struct TraceBlock {
  f32 m[4][16];
  u32 hw, hh, mips, full, steps;
  f32 tolerance, fade_in, fade_out, ratio, max_distance;
  u32 valid, four, zero;
  f32 roughness_cutoff;
  u32 pad[2];
};
static_assert(sizeof(TraceBlock) == 320, "_SsrTraceParams");

Times ssr_case() {
  Times out = {};
  Scene sc = make_scene();
  Arena* arena = arena_create(64ull << 20, 0);
  Ssr s = {};
  arena_allocator(&s.allocator, arena);
  ssr_params_default(&s.params);
  s.full_quality = 1;
  s.sizes = ssr_sizes(W, H, 1);
  const bool made = ssr_make_resources(&s);
  const std::vector<u32> words = read_words("ssr_trace_march.comp.spv");
  if (!made || words.empty()) return out;
  const u32 trace_format[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
  const GpuComputePipeline march = renderer_screen_compute_program(&s.allocator, "ssr_trace_march", words.data(), (u32)words.size() * 4,
                                                                   320, "_SsrTraceParams", 3, trace_format, 1, 2);
  wait_programs();
  gpu_wait_idle();
  if (gpu_compute_pipeline_status(march) != 1) return out;
  s.last_frame_valid = 1;
  const f32* vp = sc.cam.view_proj.m;
  const i32 delta[3] = {0, 0, 0};
  // One whole run leaves the half-size depth and normals the timed traces read.
  gpu_begin_frame();
  ssr_run(&s, sc.depth_tex, sc.normals_tex, sc.color_tex, vp, vp, delta, 1.0f, 2.0f);
  gpu_end_frame();
  gpu_wait_idle();
  const SsrSizes* z = &s.sizes;
  TraceBlock tp = {};
  memcpy(tp.m[0], vp, 64);
  memcpy(tp.m[1], vp, 64);
  memcpy(tp.m[2], sc.cam.inv_view_proj.m, 64);
  mat4 reproj = {};
  reproj.m[0] = reproj.m[5] = reproj.m[10] = reproj.m[15] = 1.0f;  // the same camera: clip space maps to itself
  memcpy(tp.m[3], reproj.m, 64);
  tp.hw = z->half_width, tp.hh = z->half_height, tp.mips = z->depth_mips, tp.full = 1;
  tp.steps = ssr_trace_steps(s.params.max_steps, 1);
  tp.tolerance = s.params.depth_tolerance, tp.fade_in = s.params.fade_in, tp.fade_out = s.params.fade_out;
  tp.ratio = 1.0f, tp.max_distance = s.params.max_distance;
  tp.valid = 1, tp.four = 4, tp.roughness_cutoff = s.params.roughness_cutoff;
  auto dispatch = [&](GpuComputePipeline p, const GpuTexture* tex, u32 tex_count, const GpuComputeImageBinding* im, u32 im_count,
                      const void* block, u32 bytes, u32 gx, u32 gy) {
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    b.texture_count = tex_count;
    for (u32 i = 0; i < tex_count; i++) b.textures[i] = tex[i];
    b.image_count = im_count;
    for (u32 i = 0; i < im_count; i++) b.images[i] = im[i];
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, bytes);
    gpu_dispatch(gx ? gx : 1, gy ? gy : 1, 1);
  };
  auto pyramid = [&]() {
    for (u32 j = 1; j < z->depth_mips; j++) {
      const u32 mw = z->half_width >> j ? z->half_width >> j : 1, mh = z->half_height >> j ? z->half_height >> j : 1;
      const u32 hp[4] = {j - 1, 0, 0, 0};
      const GpuComputeImageBinding im[2] = {{s.half_depth, j - 1}, {s.half_depth, j}};
      gpu_texture_barrier_subresource(s.half_depth, j - 1, 1, GPU_ACCESS_STORAGE);
      gpu_texture_barrier_subresource(s.half_depth, j, 1, GPU_ACCESS_STORAGE);
      dispatch(s.programs[SSR_HIZ], nullptr, 0, im, 2, hp, sizeof(hp), mw < 2 ? 1 : (mw + 7) / 8, mh < 2 ? 1 : (mh + 7) / 8);
      gpu_texture_barrier_subresource(s.half_depth, j - 1, 1, GPU_ACCESS_READ);
      gpu_texture_barrier_subresource(s.half_depth, j, 1, GPU_ACCESS_READ);
    }
  };
  auto trace = [&](GpuComputePipeline p) {
    const GpuTexture tin[3] = {sc.color_tex, s.half_depth, s.half_normals};
    const GpuComputeImageBinding tout = {s.hit, 0};
    gpu_texture_barrier(s.hit, GPU_ACCESS_STORAGE);
    dispatch(p, tin, 3, &tout, 1, &tp, sizeof(tp), (z->half_width + 7) / 8, (z->half_height + 7) / 8);
    gpu_texture_barrier(s.hit, GPU_ACCESS_READ);
  };
  const GpuTimer timer = gpu_create_timer("bench ssr");
  out.ours_ms = timed(timer, [&]() { pyramid(), trace(s.programs[SSR_TRACE]); }, 10);
  const std::vector<u8> ours = gpu_test_read_texture(s.hit, 0, 0, 8);
  out.peer_ms = timed(timer, [&]() { trace(march); }, 8);
  const std::vector<u8> peer = gpu_test_read_texture(s.hit, 0, 0, 8);
  // The whole chain at HIGH (downsample, pyramid, trace, resolve, colour pyramid, composite).
  out.ours_part_ms = timed(timer, [&]() { ssr_run(&s, sc.depth_tex, sc.normals_tex, sc.color_tex, vp, vp, delta, 1.0f, 2.0f); }, 10);
  // The hits: pixels where both found one, and where both found the same one within 1 and 4
  // pixels of the half size (rays grazing distant surfaces differ by a few).
  u32 both = 0, near1 = 0, near4 = 0, ours_hits = 0, peer_hits = 0;
  if (ours.size() == peer.size() && !ours.empty())
    for (size_t i = 0; i < ours.size(); i += 8) {
      f32 a[4], b[4];
      for (u32 c = 0; c < 4; c++) a[c] = half_to_f32(&ours[i + 2 * c]), b[c] = half_to_f32(&peer[i + 2 * c]);
      const bool ha = a[3] > 0.0f, hb = b[3] > 0.0f;
      ours_hits += ha, peer_hits += hb;
      if (!ha || !hb) continue;
      both++;
      const f32 apart = hypotf((a[0] - b[0]) * (f32)z->half_width, (a[1] - b[1]) * (f32)z->half_height);
      near1 += apart <= 1.0f, near4 += apart <= 4.0f;
    }
  out.figure[0] = both ? (f64)near1 / (f64)both : 0.0;
  out.figure[4] = both ? (f64)near4 / (f64)both : 0.0;
  out.figure[5] = (f64)both;
  out.figure[1] = (f64)ours_hits, out.figure[2] = (f64)peer_hits;
  out.figure[3] = (f64)tp.steps * 4.0;
  out.ok = out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(timer);
  gpu_destroy_compute_pipeline(march);
  ssr_free(&s);
  gpu_wait_idle();
  arena_destroy(arena);
  scene_free(&sc);
  return out;
}

// ---- depth of field -----------------------------------------------------------------------------

Times dof_case() {
  Times out = {};
  Scene sc = make_scene();
  Arena* arena = arena_create(64ull << 20, 0);
  Dof d = {};
  arena_allocator(&d.allocator, arena);
  d.sizes = dof_sizes(W, H);
  const bool made = dof_make_resources(&d);
  const std::vector<u32> words = read_words("bench_fill.comp.spv");
  if (!made || words.empty()) return out;
  const u32 rg32[1] = {GPU_TEXTURE_FORMAT_RG32F};
  const GpuComputePipeline fill =
      renderer_screen_compute_program(&d.allocator, "bench_fill", words.data(), (u32)words.size() * 4, 16, "_BenchFillParams", 0, rg32, 1, 0);
  wait_programs();
  gpu_wait_idle();
  if (gpu_compute_pipeline_status(fill) != 1) return out;
  const u32 cols = d.sizes.tile_columns, rows = d.sizes.tile_rows;
  // The focus on the table's middle; the aperture whose blur list holds nearest a fifth of the tiles.
  PostProcessingParams pp = {};
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 2.0f, pp.dof_focal_length = 0.05f, pp.dof_max_coc_pixels = 48.0f;
  pp.dof_blade_count = 6, pp.dof_blade_curvature = 0.0f;
  u8 block[DOF_BLOCK_BYTES];
  f32 R = 0.0f;
  const f32 apertures[] = {0.7f, 1.0f, 1.4f, 2.0f, 2.8f, 4.0f, 5.6f, 8.0f, 11.0f, 16.0f, 22.0f, 32.0f};
  f32 best_aperture = apertures[0], best_fraction = -1.0f;
  for (f32 a : apertures) {
    pp.dof_aperture = a;
    dof_block_build(block, &pp, &d.sizes, sc.cam.proj.m, W, H, DOF_QUALITY_HIGH, nullptr, 0);
    memcpy(&R, block + 56, 4);
    gpu_begin_frame();
    dof_run_coc(&d, sc.depth_tex, 0, block);
    dof_run_tiles(&d, R);
    gpu_queue_buffer_read(d.list_info);
    gpu_end_frame();
    gpu_wait_idle();
    u32 info[12] = {};
    if (gpu_get_buffer_read(d.list_info, 0, info, sizeof(info)) != 1 || !info[11]) continue;
    const f32 fraction = (f32)info[0] / (f32)info[11];
    if (best_fraction < 0.0f || fabsf(fraction - 0.2f) < fabsf(best_fraction - 0.2f)) best_fraction = fraction, best_aperture = a;
  }
  pp.dof_aperture = best_aperture;
  dof_block_build(block, &pp, &d.sizes, sc.cam.proj.m, W, H, DOF_QUALITY_HIGH, nullptr, 0);
  memcpy(&R, block + 56, 4);
  const GpuTimer timer = gpu_create_timer("bench dof");
  bool ran = true;
  out.ours_ms = timed(timer, [&]() { ran = dof_run(&d, sc.depth_tex, 0, sc.color_tex, block) && ran; }, 10);
  // Every tile in the blur list (the lists' own passes with a threshold no distance exceeds); then
  // each tile's gather span at the largest radius as well: the gather as it runs without tiles.
  gpu_begin_frame();
  const u32 d2 = dof_distance_radius(R, d.sizes.color_mips, cols, rows);
  auto list_pass = [&](GpuComputePipeline p, const u32 lp[4], u32 gx) {
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {d.tiles_dist, 0};
    b.uav_buffer_count = 3;
    b.uav_buffers[0] = d.list_rows, b.uav_buffers[1] = d.list_info, b.uav_buffers[2] = d.tile_list;
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, lp, 16);
    gpu_dispatch(gx, 1, 1);
  };
  gpu_texture_barrier(d.tiles_dist, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d.list_rows, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d.list_info, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d.tile_list, GPU_ACCESS_STORAGE);
  const u32 every[4] = {cols, rows, 0xFFFFu, d2}, prefix[4] = {cols, rows, 0, 0};
  list_pass(d.count_program, every, (rows + 63) / 64);
  gpu_buffer_barrier(d.list_rows, GPU_ACCESS_STORAGE);
  list_pass(d.prefix_program, prefix, 1);
  gpu_buffer_barrier(d.list_rows, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d.list_info, GPU_ACCESS_STORAGE);
  list_pass(d.scatter_program, every, (rows + 63) / 64);
  gpu_buffer_barrier(d.tile_list, GPU_ACCESS_READ);
  gpu_buffer_barrier(d.list_info, GPU_ACCESS_INDIRECT);
  gpu_queue_buffer_read(d.list_info);
  gpu_end_frame();
  gpu_wait_idle();
  u32 info[12] = {};
  const bool every_tile = gpu_get_buffer_read(d.list_info, 0, info, sizeof(info)) == 1 && info[0] == cols * rows;
  auto peer = [&]() {
    dof_run_coc(&d, sc.depth_tex, 0, block);
    dof_run_gather(&d, sc.color_tex, block);
  };
  // Every tile with the spans the tile passes found (the in-focus tiles gather over a pixel or two).
  out.ours_part_ms = timed(timer, peer, 8);
  gpu_begin_frame();
  gpu_texture_barrier(d.tiles_span, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(fill);
  GpuComputeBindings fb = {};
  fb.image_count = 1;
  fb.images[0] = {d.tiles_span, 0};
  gpu_apply_compute_bindings(&fb);
  struct {
    u32 w, h;
    f32 x, y;
  } fp = {cols, rows, R, R};
  gpu_apply_compute_uniforms(0, &fp, sizeof(fp));
  gpu_dispatch((cols + 7) / 8, (rows + 7) / 8, 1);
  gpu_texture_barrier(d.tiles_span, GPU_ACCESS_READ);
  gpu_end_frame();
  gpu_wait_idle();
  out.peer_ms = timed(timer, peer, kSkip + 2);
  out.figure[0] = best_fraction, out.figure[1] = R, out.figure[2] = best_aperture, out.figure[3] = every_tile ? 1.0 : 0.0;
  out.ok = ran && every_tile && out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(timer);
  gpu_destroy_compute_pipeline(fill);
  dof_free(&d);
  gpu_wait_idle();
  arena_destroy(arena);
  scene_free(&sc);
  return out;
}

// ---- bloom --------------------------------------------------------------------------------------

// The chain's reach along x and y in output pixels: its prefilter's half texel and each level's
// blur of four texels of its input's size.
void bloom_reach(const Bloom* b, f64* rx, f64* ry) {
  *rx = *ry = 1.0;
  auto size = [](u32 first, u32 i) { return first >> i ? first >> i : 1u; };
  for (u32 i = 1; i < b->levels; i++) {
    *rx += 4.0 * (f64)b->output_width / (f64)size(b->first_width, i - 1);
    *ry += 4.0 * (f64)b->output_height / (f64)size(b->first_height, i);
  }
}

Times bloom_case() {
  Times out = {};
  Scene sc = make_scene();
  Arena* arena = arena_create(64ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  Bloom b = {};
  bloom_init(&b, &al, W, H, bloom_quality_levels(RENDERER_QUALITY_HIGH, 6), 0);
  const std::vector<u32> words = read_words("bench_gauss.comp.spv");
  if (words.empty()) return out;
  const u32 rgba16[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
  const GpuComputePipeline gauss =
      renderer_screen_compute_program(&al, "bench_gauss", words.data(), (u32)words.size() * 4, 32, "_BenchGaussParams", 1, rgba16, 1, 1);
  const GpuStorageTextureDesc td = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, W, H, 1, 1, 1};
  const GpuTexture across = gpu_make_storage_texture(&td), blurred = gpu_make_storage_texture(&td);
  wait_programs();
  gpu_wait_idle();
  if (gpu_compute_pipeline_status(gauss) != 1 || !across || !blurred) return out;
  f64 rx, ry;
  bloom_reach(&b, &rx, &ry);
  const GpuTimer timer = gpu_create_timer("bench bloom");
  bool ran = true;
  out.ours_ms = timed(timer, [&]() { ran = bloom_run_chain(&b, sc.color_tex, 1.0f, 0.7f, 0.0f) != 0 && ran; }, 12);
  struct {
    u32 w, h;
    i32 radius, axis;
    f32 sigma, pad[3];
  } gp = {W, H, 0, 0, 0, {0, 0, 0}};
  auto pass = [&](GpuTexture from, GpuTexture to, i32 radius, i32 axis) {
    gpu_texture_barrier(from, GPU_ACCESS_READ);
    gpu_texture_barrier(to, GPU_ACCESS_STORAGE);
    gpu_apply_compute_pipeline(gauss);
    GpuComputeBindings bind = {};
    bind.texture_count = 1;
    bind.textures[0] = from;
    bind.image_count = 1;
    bind.images[0] = {to, 0};
    gpu_apply_compute_bindings(&bind);
    gp.radius = radius, gp.axis = axis, gp.sigma = (f32)radius / 3.0f;
    gpu_apply_compute_uniforms(0, &gp, sizeof(gp));
    gpu_dispatch((W + 7) / 8, (H + 7) / 8, 1);
    gpu_texture_barrier(to, GPU_ACCESS_READ);
  };
  const i32 rad_x = (i32)lround(rx), rad_y = (i32)lround(ry);
  out.peer_ms = timed(timer, [&]() {
    pass(sc.color_tex, across, rad_x, 0);
    pass(across, blurred, rad_y, 1);
  }, kSkip + 2);
  out.figure[0] = (f64)b.levels, out.figure[1] = rx, out.figure[2] = ry;
  out.ok = ran && out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(timer);
  gpu_destroy_texture(across);
  gpu_destroy_texture(blurred);
  gpu_destroy_compute_pipeline(gauss);
  bloom_release(&b);
  gpu_wait_idle();
  arena_destroy(arena);
  scene_free(&sc);
  return out;
}

// ---- reflection probes --------------------------------------------------------------------------

// The GPU layer's timers behind the profiler's GPU scopes (the renderer wraps each feature's
// recording in the scope "f." and the feature's name).
u64 timer_create(void*, const char* name) { return gpu_create_timer(name); }
void timer_destroy(void*, u64 t) { gpu_destroy_timer(t); }
void timer_begin(void*, u64 t) { gpu_timer_begin(t); }
void timer_end(void*, u64 t) { gpu_timer_end(t); }

f64 named_timer_ms(const char* wanted) {
  for (u32 i = 0; i < gpu_timer_count(); i++) {
    const GpuTimer t = gpu_timer_at(i);
    const char* name = gpu_timer_name(t);
    if (name && strcmp(name, wanted) == 0) return gpu_timer_result(t);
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
  const f32 sq[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (u32 f = 0; f < 6; f++) {
    const u16 base = (u16)pos.size();
    for (u32 i = 0; i < 4; i++) {
      pos.push_back(v3{0.5f * (n[f].x + sq[i][0] * a[f].x + sq[i][1] * b[f].x), 0.5f * (n[f].y + sq[i][0] * a[f].y + sq[i][1] * b[f].y),
                       0.5f * (n[f].z + sq[i][0] * a[f].z + sq[i][1] * b[f].z)});
      nrm.push_back(n[f]);
      tan.push_back(v4{a[f].x, a[f].y, a[f].z, 1});
      uv.push_back(v2{0.5f + 0.5f * sq[i][0], 0.5f + 0.5f * sq[i][1]});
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

// A probe of the default settings (256-texel faces, 8 levels) over a room with a table and 96
// pieces, one face a frame: the probes' recording of a frame that draws one face, and of the frame
// that draws the sixth face and then prefilters the probe (its mip chain, the octahedral levels and
// the SH projection); the prefilter is the difference. Three captures (the probe moved between).
Times probes_case() {
  Times out = {};
  PerfSources ps = {};
  ps.timer_create = timer_create, ps.timer_destroy = timer_destroy, ps.timer_begin = timer_begin, ps.timer_end = timer_end;
  perf_set_sources(&ps);
  perf_gpu_profile_set(1);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.reflection_probes_enabled = 1;
  const RendererReflectionProbesInitDesc pd = {0, 1, 0, 0, 1};  // one probe, one face a frame
  memcpy(&d.probe_settings, &pd, sizeof(pd));
  RendererState* r = renderer_init(&d);
  ReflectionProbesFeature* f = r ? renderer_reflection_probes_feature(r) : nullptr;
  if (!f) return out;
  const u64 cube = cube_mesh(r);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = cube;
  id.material = renderer_default_material(r);
  std::vector<u64> instances;
  const RendererTransform room[] = {
      {{0, 0, -0.8f}, {0, 0, 0, 1}, {16, 16, 0.1f}}, {{8, 0, 2}, {0, 0, 0, 1}, {0.2f, 16, 6}}, {{-8, 0, 2}, {0, 0, 0, 1}, {0.2f, 16, 6}},
      {{0, 8, 2}, {0, 0, 0, 1}, {16, 0.2f, 6}},      {{0, -8, 2}, {0, 0, 0, 1}, {16, 0.2f, 6}}, {{0, 0, 5}, {0, 0, 0, 1}, {16, 16, 0.1f}},
      {{0, 0, -0.05f}, {0, 0, 0, 1}, {6, 4, 0.1f}}};
  for (const RendererTransform& t : room) {
    id.transform = t;
    instances.push_back(renderer_instantiate_submesh(r, &id));
  }
  for (u32 i = 0; i < 96; i++) {
    const u32 gx = i % 12, gy = i / 12;
    const f32 sz = 0.1f + 0.04f * (f32)((gx * 7 + gy * 3) % 4);
    RendererTransform t = {{-2.6f + 0.47f * (f32)gx, -1.6f + 0.45f * (f32)gy, 0.5f * sz}, {0, 0, 0, 1}, {sz, sz, sz}};
    id.transform = t;
    instances.push_back(renderer_instantiate_submesh(r, &id));
  }
  RendererCaptureList list = {instances.data(), (u32)instances.size(), 0};
  renderer_reflection_probes_set_capture_list(r, 0, &list);
  RendererDirectionalLight l = {};
  const f32 ln = sqrtf(0.36f + 0.09f + 0.64f);
  l.direction = v3{0.6f / ln, 0.3f / ln, -0.8f / ln};
  l.color = v3{1, 1, 1};
  l.intensity = 1.0f;
  renderer_set_directional_lights(r, &l, 1);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, -5.0f, 4.0f};
  cd.target = v3{0.0f, 0.0f, 0.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  RendererReflectionProbeDesc pdsc = {};
  pdsc.position = v3{0, 0, 1};
  pdsc.size = v3{15.5f, 15.5f, 5.5f};
  pdsc.intensity = 1.0f;
  pdsc.box_projection = 1;
  const u64 probe = renderer_create_reflection_probe(r, &pdsc);
  if (!probe) return out;
  // Per frame: the faces drawn, whether a capture finished, and (three frames later) its time.
  std::vector<u32> faces, finished;
  std::vector<f64> ms;
  u32 captures = 0;
  for (u32 frame = 0; frame < 400 && captures < 3; frame++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    const u32 done = f->finished;
    perf_frame_begin();
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    perf_frame_end();
    faces.push_back(f->faces_this_frame);
    finished.push_back(f->finished != done);
    ms.push_back(named_timer_ms("f.qx_reflection_probes"));
    if (f->finished != done) {
      captures++;
      pdsc.position.x += 0.25f;  // moved: captured again
      renderer_set_reflection_probe(r, probe, &pdsc);
    }
  }
  for (u32 i = 0; i < 4; i++) {
    perf_frame_begin();
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    perf_frame_end();
    ms.push_back(named_timer_ms("f.qx_reflection_probes"));
  }
  gpu_wait_idle();
  std::vector<f64> face_ms, finish_ms;
  for (size_t i = 0; i + 3 < ms.size() && i < faces.size(); i++) {
    const f64 t = ms[i + 3];  // the frame slot's answer comes back three frames later
    if (t <= 0 || faces[i] != 1) continue;
    (finished[i] ? finish_ms : face_ms).push_back(t);
  }
  out.ours_ms = median(face_ms);
  out.peer_ms = median(finish_ms);
  out.ours_part_ms = out.peer_ms - out.ours_ms;
  out.figure[0] = (f64)f->layout.size, out.figure[1] = (f64)f->layout.mips, out.figure[2] = (f64)f->last_instances;
  out.figure[3] = (f64)captures;
  out.ok = captures == 3 && out.ours_ms > 0 && out.peer_ms > 0;
  renderer_destroy_reflection_probe(r, probe);
  gpu_wait_idle();
  return out;
}

// Runs one case in a child process with its own device and reads its times back.
Times run_in_child(Times (*body)()) {
  return bench_run_in_child<Times>([&] {
    if (!bench_child_offscreen_gpu(W, H)) return Times{};
    Times got = body();
    gpu_wait_idle();
    return got;
  });
}

bool run_case(benchmark::State& state, Times (*body)(), Times* t, bool ratio = true) {
  for (auto _ : state) {
    *t = run_in_child(body);
    if (!t->ok) {
      state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe), a program that did not build, or no timings");
      return false;
    }
    state.SetIterationTime(t->ours_ms / 1000.0);
  }
  if (ratio) state.counters["ratio"] = t->peer_ms / t->ours_ms;
  return true;
}

}  // namespace

static void print_gtao(benchmark::State& state) {
  Times t = {};
  if (!run_case(state, gtao_case, &t)) return;
  printf("ambient occlusion at %ux%u (HIGH: 3 slices of 3 steps): GPU %.3f ms at half rate (rate %.0f), %.3f ms at full rate "
         "(rate %.0f), medians of %.0f frames each, the two alternating first: %.3fx the full rate's time (goal: at most 0.4x); "
         "fastest frames %.3f and %.3f ms: %.3fx; median of the frames' own ratios %.3fx\n",
         W, H, t.ours_ms, t.figure[1], t.peer_ms, t.figure[0], t.figure[2], t.ours_ms / t.peer_ms, t.figure[3], t.figure[4],
         t.figure[4] > 0 ? t.figure[3] / t.figure[4] : 0.0, t.figure[5]);
}

static void print_ssr(benchmark::State& state) {
  Times t = {};
  if (!run_case(state, ssr_case, &t)) return;
  printf("reflections at %ux%u (traced at half size): GPU %.3f ms for the depth pyramid and its walk (at most %.0f cells), %.3f ms "
         "marching the same rays one pixel a step: %.2fx faster (goal: at least 2x); the whole chain at HIGH %.3f ms; hits %.0f and "
         "%.0f, %.0f pixels hit by both, the same hit within 1 pixel at %.1f %% of them, within 4 at %.1f %%\n",
         W, H, t.ours_ms, t.figure[3], t.peer_ms, t.peer_ms / t.ours_ms, t.ours_part_ms, t.figure[1], t.figure[2], t.figure[5],
         100.0 * t.figure[0], 100.0 * t.figure[4]);
}

static void print_dof(benchmark::State& state) {
  Times t = {};
  if (!run_case(state, dof_case, &t)) return;
  printf("depth of field at %ux%u (f/%.1f: %.1f %% of the tiles in the blur list, largest radius %.1f half pixels): GPU %.3f ms with "
         "the tile lists (confusion, tiles, lists, gather), %.3f ms for the confusion and the same gather over every tile at the "
         "largest radius: %.2fx faster (goal: at least 2x); every tile with the spans the tile passes found %.3f ms (%.2fx)\n",
         W, H, t.figure[2], 100.0 * t.figure[0], t.figure[1], t.ours_ms, t.peer_ms, t.peer_ms / t.ours_ms, t.ours_part_ms,
         t.ours_part_ms / t.ours_ms);
}

static void print_bloom(benchmark::State& state) {
  Times t = {};
  if (!run_case(state, bloom_case, &t)) return;
  printf("bloom at %ux%u (%.0f levels, reach %.0f x %.0f pixels): GPU %.3f ms for the chain, %.3f ms for one full-resolution "
         "separable Gaussian of the same reach: %.2fx faster (goal: at least 3x)\n",
         W, H, t.figure[0], t.figure[1], t.figure[2], t.ours_ms, t.peer_ms, t.peer_ms / t.ours_ms);
}

static void print_probes(benchmark::State& state) {
  Times t = {};
  if (!run_case(state, probes_case, &t, false)) return;
  state.counters["prefilter_ms"] = t.ours_part_ms;
  printf("reflection probe at %ux%u (faces of %.0f texels, %.0f levels, %.0f instances in the last face, %.0f captures): GPU %.3f ms "
         "to capture one face, %.3f ms for the prefilter of the probe (levels, octahedral atlas tile, SH)\n",
         W, H, t.figure[0], t.figure[1], t.figure[2], t.figure[3], t.ours_ms, t.ours_part_ms);
}

BENCHMARK(print_gtao)->Name("BM_GtaoHalfRateBesideFullRate")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_ssr)->Name("BM_SsrPyramidBesidePixelMarch")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_dof)->Name("BM_DofTileListsBesideEveryTile")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_bloom)->Name("BM_BloomChainBesideFullGaussian")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_probes)->Name("BM_ProbeFaceAndPrefilter")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
