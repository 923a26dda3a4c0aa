// The decal tile passes on lavapipe at 640 x 360 with 256 decals over a floor (GPU timers: the
// decals' "f.qx_decals" scope, which holds the two tile passes, plus the lit pass "g.opaque"; the
// medians of the measured frames) beside the same standard static program compiled to walk every
// visible decal for every pixel (QX_DECALS_EVERY, cooked by this folder's build), whose lit pass
// alone is counted. Both materials are made the same way from their cooked variant and the standard
// material layout and take turns on the same floor; the two pictures are compared (largest channel
// difference printed). Goal: the tiled walk, tile passes included, at least 2x faster.
// Needs a device (VK_DRIVER_FILES naming lavapipe); lavapipe is a CPU, so the times are that CPU's.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench_child.h"
#include "engine/assets/asset_builtin.h"
#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_standard.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

constexpr u32 W = 640, H = 360;


u64 timer_create(void*, const char* name) { return gpu_create_timer(name); }
void timer_destroy(void*, u64 t) { gpu_destroy_timer(t); }
void timer_begin(void*, u64 t) { gpu_timer_begin(t); }
void timer_end(void*, u64 t) { gpu_timer_end(t); }

f64 gpu_scope_ms(const char* scope) {
  for (u32 i = 0; i < gpu_timer_count(); i++) {
    const GpuTimer t = gpu_timer_at(i);
    const char* name = gpu_timer_name(t);
    if (name && strcmp(name, scope) == 0) return gpu_timer_result(t);
  }
  return -1.0;
}

std::vector<u8> read_file(const char* path) {
  std::vector<u8> out;
  FILE* f = fopen(path, "rb");
  if (!f) return out;
  u8 buf[1 << 14];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

struct Times {
  f64 tiles_ms, tiled_ms, every_ms;
  u32 worst_code, painted_pixels;
  u32 ok;
};

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run in this process: the renderer, the floor, the decals, then the frames of each material in
// turn. Returns the medians.
Times run_case(u32 decal_count) {
  Times out = {};
  if (!bench_child_offscreen_gpu(W, H)) return out;
  PerfSources ps = {};
  ps.timer_create = timer_create;
  ps.timer_destroy = timer_destroy;
  ps.timer_begin = timer_begin;
  ps.timer_end = timer_end;
  perf_set_sources(&ps);
  perf_gpu_profile_set(1);
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = gpu_make_render_target(&od);
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.max_decals = decal_count;
  RendererState* r = renderer_init(&d);
  if (!r || !renderer_find_feature(r, "qx_decals")) return out;

  // The two materials: the standard static variant as built into the renderer, and the same
  // program walking every decal.
  std::vector<u8> every_bytes = read_file(QX_BENCH_DECALS_EVERY);
  if (every_bytes.empty()) {
    fprintf(stderr, "bench: cannot read %s\n", QX_BENCH_DECALS_EVERY);
    return out;
  }
  std::vector<u64> aligned((every_bytes.size() + 7) / 8);
  memcpy(aligned.data(), every_bytes.data(), every_bytes.size());
  const MaterialRasterState raster = {GPU_CULL_BACK, 1, 1};
  const u64 tiled = renderer_create_material_from_shader(r, "decals_tiled", builtin_standard_variant(0, 0, 0),
                                                         builtin_standard_material_shader(), raster);
  const u64 every = renderer_create_material_from_shader(r, "decals_every", (const ShaderVariantBlobAsset*)(const void*)aligned.data(),
                                                         builtin_standard_material_shader(), raster);
  if (!tiled || !every) {
    fprintf(stderr, "bench: the two materials could not be made\n");
    return out;
  }
  const ColorF32 white = {1, 1, 1, 1};
  material_set_color(r, tiled, "color", white);
  material_set_color(r, every, "color", white);

  // The floor: a 24 x 24 square at z = 0 seen from above at a slant, filling the picture.
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tan(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = tiled;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {12, 12, 1}};
  const u64 floor = renderer_instantiate_submesh(r, &id);
  renderer_set_directional_lights(r, nullptr, 0);
  RendererSceneSettings ss = {};
  ss.ambient = {1, 1, 1, 1};
  ss.ambient_intensity = 1.0f;
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  CameraDesc cd = {};
  cd.pos = v3{0.0f, -9.0f, 7.0f};
  cd.target = v3{0.0f, 1.0f, 0.0f};
  cd.fov = 60.0f;
  Camera cam = {};
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);

  // The decals on a jittered grid over the floor: boxes of 1 to 2 across, turned, coloured, of
  // mixed priorities.
  const u32 side = (u32)ceil(sqrt((f64)decal_count));
  u32 seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return (f32)(seed >> 8) / 16777216.0f;
  };
  u32 made = 0;
  for (u32 i = 0; i < decal_count; i++) {
    RendererDecalDesc dd = {};
    const f32 cell = 22.0f / side, turn = 3.0f * rnd();
    dd.position = v3{-11.0f + cell * ((i % side) + rnd()), -11.0f + cell * ((i / side) + rnd()), 0.0f};
    dd.rotation[2] = sinf(turn * 0.5f), dd.rotation[3] = cosf(turn * 0.5f);
    dd.size = v3{1.0f + rnd(), 1.0f + rnd(), 1.0f};
    dd.color[0] = rnd(), dd.color[1] = rnd(), dd.color[2] = rnd(), dd.color[3] = 0.5f + 0.5f * rnd();
    dd.layer_mask = DECAL_LAYERS_ALL;
    dd.priority = (u8)(rnd() * 8);
    made += renderer_create_decal(r, &dd) != 0;
  }
  if (made != decal_count) {
    fprintf(stderr, "bench: %u of %u decals made\n", made, decal_count);
    return out;
  }

  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 count, std::vector<f64>* opaque, std::vector<f64>* tiles) {
    for (u32 i = 0; i < count; i++) {
      for (int spin = 0; spin < 600000 && gpu_pipelines_pending(); spin++) usleep(1000);
      perf_frame_begin();
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
      perf_frame_end();
      const f64 t = gpu_scope_ms("g.opaque"), k = gpu_scope_ms("f.qx_decals");
      // The timer's answer trails the frame by the frames in flight: the first few belong to the
      // material before.
      if (opaque && i >= 3 && t > 0 && k > 0) opaque->push_back(t), tiles->push_back(k);
    }
    gpu_wait_idle();
  };
  // The output's RGBA8 pixels after one more frame.
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = W * H * 4;
  bd.allow_readback = 1;
  bd.label = "bench: decal picture";
  const GpuBuffer readback = gpu_make_buffer(&bd);
  auto picture = [&]() {
    std::vector<u8> px((size_t)W * H * 4, 0);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_queue_target_read(d.output_target, readback);
    gpu_end_frame();
    gpu_wait_idle();
    for (int spin = 0; spin < 10000 && !gpu_get_buffer_read(readback, 0, px.data(), W * H * 4); spin++) {
      gpu_begin_frame();
      gpu_end_frame();
      gpu_wait_idle();
    }
    return px;
  };
  std::vector<f64> a, a_tiles, b, b_tiles;
  frames(3, nullptr, nullptr);  // every pipeline compiled
  const std::vector<u8> pic_tiled = picture();
  renderer_submesh_instance_set_material(r, floor, every);
  frames(3, nullptr, nullptr);
  const std::vector<u8> pic_every = picture();
  for (u32 round = 0; round < 2; round++) {
    renderer_submesh_instance_set_material(r, floor, tiled);
    frames(6, &a, &a_tiles);
    renderer_submesh_instance_set_material(r, floor, every);
    frames(6, &b, &b_tiles);
  }
  // Both programs paint the floor alike (the peer is a fair one): the largest channel difference
  // and the painted pixels (not grey).
  u32 worst = 0, painted = 0;
  for (size_t i = 0; i < pic_tiled.size(); i += 4) {
    for (u32 c = 0; c < 3; c++) {
      const u32 x = pic_tiled[i + c], y = pic_every[i + c];
      worst = std::max(worst, x > y ? x - y : y - x);
    }
    const u8* p = &pic_tiled[i];
    painted += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 10;
  }
  out.worst_code = worst;
  out.painted_pixels = painted;
  gpu_destroy_buffer(readback);
  out.tiles_ms = median(a_tiles);
  out.tiled_ms = median(a);
  out.every_ms = median(b);
  out.ok = !a.empty() && !b.empty();
  if (!out.ok) fprintf(stderr, "bench: no timings (lit pass %.3f ms, tile passes %.3f ms)\n", gpu_scope_ms("g.opaque"), gpu_scope_ms("f.qx_decals"));
  return out;
}

// Runs one decal count in a child process and reads its medians back.
Times run_in_child(u32 decal_count) { return bench_run_in_child<Times>([&] { return run_case(decal_count); }); }

void BM_DecalTilePasses(benchmark::State& state) {
  const u32 count = (u32)state.range(0);
  Times t = {};
  for (auto _ : state) {
    t = run_in_child(count);
    if (!t.ok) {
      state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe) or no timings");
      return;
    }
    state.SetIterationTime((t.tiles_ms + t.tiled_ms) / 1000.0);
  }
  const f64 tiled = t.tiles_ms + t.tiled_ms;
  state.counters["tile_passes_ms"] = t.tiles_ms;
  state.counters["tiled_lit_ms"] = t.tiled_ms;
  state.counters["every_decal_ms"] = t.every_ms;
  printf("decals at %ux%u, %u decals: GPU %.3f ms tile passes + %.3f ms lit pass through the tile masks = %.3f ms, %.3f ms "
         "walking every decal per pixel: tiled %.2fx faster (goal: at least 2x); pictures within %u codes (%u painted "
         "pixels)\n",
         W, H, count, t.tiles_ms, t.tiled_ms, tiled, t.every_ms, tiled > 0 ? t.every_ms / tiled : 0.0, t.worst_code,
         t.painted_pixels);
}
BENCHMARK(BM_DecalTilePasses)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
