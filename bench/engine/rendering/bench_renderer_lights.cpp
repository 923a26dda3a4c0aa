// The lit pass on lavapipe at 640 x 360 with 64 and with 256 point lights over a floor (its GPU
// timer, the renderer's "g.opaque" scope; the median of the measured frames): the standard static
// program walking its pixel's light cluster beside the same program compiled to walk every light
// per pixel (QX_LIGHTS_EVERY, cooked by this folder's build). Both materials are made the same way
// from their cooked variant and the standard material layout; the clustering's own compute passes
// are outside the timed pass. Each light count runs in a child process of its own (one renderer
// per process), the clustered and unclustered materials taking turns on the same floor; the two
// pictures are compared (largest channel difference printed). The CPU per frame of the cluster
// update (every light moved through renderer_set_local_light and the clustering's passes recorded
// for the view) is printed beside it. Goal: clustered at least 2x faster at 256 lights.
// Needs a device (VK_DRIVER_FILES naming lavapipe); lavapipe is a CPU, so the times are that CPU's.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench_child.h"
#include "engine/assets/asset_builtin.h"
#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/local_lights.h"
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

f64 now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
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
  f64 clustered_ms, every_ms, cluster_cpu_ms;
  u32 worst_code, lit_pixels;
  u32 ok;
};

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One light count in this process: the renderer, the floor, the lights, then the frames of each
// material in turn. Returns the medians.
Times run_case(u32 light_count) {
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
  d.max_lights = light_count;
  RendererState* r = renderer_init(&d);
  if (!r || !renderer_find_feature(r, "qx_lights")) return out;

  // The two materials: the standard static variant as built into the renderer, and the same
  // program walking every light.
  std::vector<u8> every_bytes = read_file(QX_BENCH_LIGHTS_EVERY);
  if (every_bytes.empty()) {
    fprintf(stderr, "bench: cannot read %s\n", QX_BENCH_LIGHTS_EVERY);
    return out;
  }
  std::vector<u64> aligned((every_bytes.size() + 7) / 8);
  memcpy(aligned.data(), every_bytes.data(), every_bytes.size());
  const MaterialRasterState raster = {GPU_CULL_BACK, 1, 1};
  const u64 clustered = renderer_create_material_from_shader(r, "lights_clustered", builtin_standard_variant(0, 0, 0),
                                                             builtin_standard_material_shader(), raster);
  const u64 every = renderer_create_material_from_shader(r, "lights_every", (const ShaderVariantBlobAsset*)(const void*)aligned.data(),
                                                         builtin_standard_material_shader(), raster);
  if (!clustered || !every) return out;
  const ColorF32 white = {1, 1, 1, 1};
  material_set_color(r, clustered, "color", white);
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
  id.material = clustered;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {12, 12, 1}};
  const u64 floor = renderer_instantiate_submesh(r, &id);
  renderer_set_directional_lights(r, nullptr, 0);
  RendererSceneSettings ss = {};
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  CameraDesc cd = {};
  cd.pos = v3{0.0f, -9.0f, 7.0f};
  cd.target = v3{0.0f, 1.0f, 0.0f};
  cd.fov = 60.0f;
  Camera cam = {};
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);

  // The lights on a jittered grid over the floor, radius 2.5, 0.3 to 1 above it.
  const u32 side = (u32)ceil(sqrt((f64)light_count));
  u32 seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return (f32)(seed >> 8) / 16777216.0f;
  };
  std::vector<u64> lights;
  std::vector<RendererLocalLightDesc> descs;
  for (u32 i = 0; i < light_count; i++) {
    RendererLocalLightDesc l = {};
    const f32 cell = 22.0f / side;
    l.position = v3{-11.0f + cell * ((i % side) + rnd()), -11.0f + cell * ((i / side) + rnd()), 0.3f + 0.7f * rnd()};
    l.radius = 2.5f;
    l.color = v3{0.5f + 0.5f * rnd(), 0.5f + 0.5f * rnd(), 0.5f + 0.5f * rnd()};
    l.intensity = 2.0f;
    descs.push_back(l);
    lights.push_back(renderer_create_local_light(r, &l));
  }

  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 count, std::vector<f64>* gpu) {
    for (u32 i = 0; i < count; i++) {
      for (int spin = 0; spin < 600000 && gpu_pipelines_pending(); spin++) usleep(1000);
      perf_frame_begin();
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
      perf_frame_end();
      const f64 t = gpu_scope_ms("g.opaque");
      // The timer's answer trails the frame by the frames in flight: the first few belong to the
      // material before.
      if (gpu && i >= 3 && t > 0) gpu->push_back(t);
    }
    gpu_wait_idle();
  };
  // The output's RGBA8 pixels after one more frame.
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = W * H * 4;
  bd.allow_readback = 1;
  bd.label = "bench: lit pass picture";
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
  std::vector<f64> a, b;
  frames(3, nullptr);  // every pipeline compiled
  const std::vector<u8> pic_clustered = picture();
  renderer_submesh_instance_set_material(r, floor, every);
  frames(3, nullptr);
  const std::vector<u8> pic_every = picture();
  for (u32 round = 0; round < 2; round++) {
    renderer_submesh_instance_set_material(r, floor, clustered);
    frames(6, &a);
    renderer_submesh_instance_set_material(r, floor, every);
    frames(6, &b);
  }
  // Both programs light the floor alike (the peer is a fair one): the largest channel difference
  // and the lit pixels.
  u32 worst = 0, lit = 0;
  for (size_t i = 0; i < pic_clustered.size(); i++) {
    const u32 x = pic_clustered[i], y = pic_every[i];
    worst = std::max(worst, x > y ? x - y : y - x);
    if ((i & 3) == 0 && x + pic_clustered[i + 1] + pic_clustered[i + 2] > 30) lit++;
  }
  out.worst_code = worst;
  out.lit_pixels = lit;
  // The CPU of the cluster update: every light moved (the light table's writes) and the
  // clustering's passes recorded for the view, per frame.
  renderer_submesh_instance_set_material(r, floor, clustered);
  LocalLightsFeature* f = (LocalLightsFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "qx_lights"));
  std::vector<f64> cpu;
  for (u32 i = 0; i < 12; i++) {
    gpu_begin_frame();
    const f64 t0 = now_ms();
    for (u32 k = 0; k < light_count; k++) {
      descs[k].position.z = 0.3f + 0.05f * (f32)((i + k) % 8);
      renderer_set_local_light(r, lights[k], &descs[k]);
    }
    cluster_lights_gpu_dispatch(&f->clusters, &cam);
    const f64 t1 = now_ms();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    if (i >= 2) cpu.push_back(t1 - t0);
  }
  gpu_wait_idle();
  gpu_destroy_buffer(readback);
  out.clustered_ms = median(a);
  out.every_ms = median(b);
  out.cluster_cpu_ms = median(cpu);
  out.ok = !a.empty() && !b.empty();
  return out;
}

// Runs one light count in a child process and reads its medians back.
Times run_in_child(u32 light_count) { return bench_run_in_child<Times>([&] { return run_case(light_count); }); }

void BM_LitPassClusteredLights(benchmark::State& state) {
  const u32 count = (u32)state.range(0);
  Times t = {};
  for (auto _ : state) {
    t = run_in_child(count);
    if (!t.ok) {
      state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe) or no lit-pass timings");
      return;
    }
    state.SetIterationTime(t.clustered_ms / 1000.0);
  }
  state.counters["clustered_ms"] = t.clustered_ms;
  state.counters["every_light_ms"] = t.every_ms;
  state.counters["cluster_cpu_ms"] = t.cluster_cpu_ms;
  printf("lit pass at %ux%u, %u point lights: GPU %.3f ms through the clusters, %.3f ms every light per pixel: clustered %.2fx "
         "faster (goal at 256 lights: at least 2x); pictures within %u codes (%u lit pixels); CPU of the cluster update "
         "%.3f ms per frame with every light moved\n",
         W, H, count, t.clustered_ms, t.every_ms, t.clustered_ms > 0 ? t.every_ms / t.clustered_ms : 0.0, t.worst_code, t.lit_pixels,
         t.cluster_cpu_ms);
}
BENCHMARK(BM_LitPassClusteredLights)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
