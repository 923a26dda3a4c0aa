// renderer_draw_frame on lavapipe at 1280 x 720: the CPU time of the call (lane 0's view, on 1,
// 4 and 8 lanes) with a lit sphere drawn by a full-screen program, and the GPU time of that frame
// (the frame timers) as a ratio to a clear-only frame. No goal: lavapipe is a CPU. Runs only when
// a device can be made (VK_DRIVER_FILES naming lavapipe).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

// Draws a ray-cast sphere through a renderer feature and measures the frame on the CPU and on the
// GPU. setup makes the device, the renderer and the camera once, keeps them in the global g and
// registers sphere_record, which the renderer calls back during renderer_draw_frame. run drives
// the frames, with lane 0 on the benchmark thread and the other lanes on threads that meet it at
// barriers. The flag g.sphere chooses between the sphere frame and the clear-only frame, so it
// must be set before the frames are drawn.
static const char* kSphere = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
  vec2 ndc = uv * 2.0 - 1.0;
  vec3 d = normalize(vec3(ndc.x * 0.83, -ndc.y * 0.47, -1.0));
  vec3 oc = vec3(0.0, 0.0, 3.0);
  float b = dot(oc, d), c = dot(oc, oc) - 1.0, h = b * b - c;
  if (h < 0.0) discard;
  vec3 n = normalize(oc + d * (-b - sqrt(h)));
  DirectionalLight sun = QX_SCENE.lights.directional[0];
  color = vec4(vec3(0.8, 0.6, 0.4) * (sun.color * sun.intensity * max(dot(n, -sun.direction), 0.0) +
                                       QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity), 1.0);
}
)";

struct FrameBench {
  RendererState* r = nullptr;
  Camera cam = {};
  // Kept here beyond setup because sphere_record needs the code later, when the first sphere frame
  // is recorded.
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  bool sphere = true;
};
static FrameBench g;

static void quiet(const LogSinkRecord*, void*) {}

// Runs glslc on the source in a temporary directory and returns the SPIR-V words, or an empty
// vector if that fails. The .frag ending of the file name selects the fragment stage.
static std::vector<u32> compile(const char* source) {
  std::vector<u32> out;
  char dir[] = "/tmp/qx_bench_XXXXXX";
  if (!mkdtemp(dir)) return out;
  std::string src = std::string(dir) + "/s.frag", spv = std::string(dir) + "/s.spv";
  FILE* f = fopen(src.c_str(), "wb");
  fputs(source, f);
  fclose(f);
  std::string cmd = qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@/shaders" " -o ") + spv + " " + src;
  if (system(cmd.c_str()) == 0 && (f = fopen(spv.c_str(), "rb"))) {
    u32 w;
    while (fread(&w, 4, 1, f) == 1) out.push_back(w);
    fclose(f);
  }
  remove(src.c_str());
  remove(spv.c_str());
  rmdir(dir);
  return out;
}

// The feature's callback for the opaque HDR phase. It makes the pipeline on first use, then binds
// the scene parameters and draws a full-screen triangle whose fragment shader discards the pixels
// that miss the sphere.
static void sphere_record(RendererState* r, const RendererRecordContext*, void*) {
  if (!g.sphere) return;
  if (!g.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "bench sphere";
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = g.fs.data();
    d->fs_code_len = (u32)(g.fs.size() * 4);
    d->uniform_block_count = 1;
    d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
    d->cull_mode = GPU_CULL_NONE;
    // The target formats come from the renderer's own view pass layout, so the pipeline fits the
    // pass it is recorded into.
    pipeline_desc_set_targets(r, &r->view_pass_layout, d);
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g.pipeline = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g.pipeline);
  GpuUniformRange scene = renderer_upload_scene_params(r);
  // Slot 0 is the _SceneParams block declared for the pipeline above; the shader takes its light
  // and ambient values from it.
  gpu_apply_uniforms(0, &scene);
  gpu_draw(3, 1);
}

// Makes everything on the first call; a failed attempt is remembered, so later benchmarks skip
// without trying the device again.
static bool setup() {
  if (g.r) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 1280;
  gd.height = 720;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  g.fs = compile(kSphere);
  if (g.fs.empty()) return false;
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = 1280;
  od.height = 720;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = 1280;
  d.output_height = 720;
  d.dynamic_quality_off = 1;
  g.r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "bench_sphere";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = sphere_record;
  renderer_add_feature(g.r, &fd);
  CameraDesc cd = {};
  // Position and field of view match the constants in kSphere: the eye 3 units from the centre,
  // tan(25 degrees) = 0.47 vertically and 0.47 * 1280 / 720 = 0.83 horizontally. A change here or
  // to the output size needs the same change in the shader.
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&g.cam, &cd);
  camera_update(&g.cam, 1280, 720);
  return true;
}

// Frames on `lanes` lane threads (lane 0 is the benchmark thread); the manual time is lane 0's
// renderer_draw_frame alone. Returns the mean GPU milliseconds of the frames.
static f64 run(benchmark::State& state, u32 lanes, bool sphere) {
  g.sphere = sphere;
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 16ull << 20, 64ull << 10);
  RendererBeginFrameDesc fr = {};
  fr.camera = &g.cam;
  fr.clear_color[3] = 1.0f;
  std::atomic<u32> stop{0};
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      for (;;) {
        // The first barrier starts the frame on all lanes together, and the second, after the
        // draw, lets lane 0 end the GPU frame only when every lane has finished recording.
        lane_sync(&ctx[i]);
        if (stop.load()) break;
        renderer_draw_frame(g.r, &fr);
        lane_sync(&ctx[i]);
      }
      tctx_set_current(nullptr);
    });
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx[0]);
  f64 gpu_ms = 0;
  u64 frames = 0;
  for (auto _ : state) {
    gpu_begin_frame();
    lane_sync(&ctx[0]);
    auto t0 = std::chrono::steady_clock::now();
    renderer_draw_frame(g.r, &fr);
    auto t1 = std::chrono::steady_clock::now();
    lane_sync(&ctx[0]);
    gpu_end_frame();
    state.SetIterationTime(std::chrono::duration<f64>(t1 - t0).count());
    f64 t = gpu_frame_time();
    // Frames without a GPU time are left out of both the sum and the count, so they do not pull
    // the mean down.
    if (t > 0) gpu_ms += t, frames++;
  }
  // Set before the last barrier, so that the workers find it when they are released and leave
  // instead of drawing a frame that lane 0 does not join.
  stop.store(1);
  lane_sync(&ctx[0]);
  for (auto& t : threads) t.join();
  tctx_set_current(before);
  gpu_wait_idle();
  // Follows the joins, because until then the workers may still use the arenas of their contexts.
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
  return frames ? gpu_ms / (f64)frames : 0.0;
}

static void BM_DrawFrameSphereCpu(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
    return;
  }
  f64 gpu = run(state, (u32)state.range(0), true);
  state.counters["gpu_ms"] = gpu;
}
BENCHMARK(BM_DrawFrameSphereCpu)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);

// The GPU time of the sphere frame over the clear-only frame, in one run.
static void BM_DrawFrameGpuRatio(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
    return;
  }
  // This call uses up the iterations of `state`, which can be looped over only once, so the
  // clear-only frames below need a loop of their own.
  f64 sphere = run(state, 1, true);
  benchmark::State* s = &state;
  (void)s;
  f64 clear = 0;
  {
    // A second batch of frames without the sphere (the clear and the final only).
    g.sphere = false;
    RendererBeginFrameDesc fr = {};
    fr.camera = &g.cam;
    fr.clear_color[3] = 1.0f;
    u32 n = 0;
    // 60 frames, the same number as the Iterations(60) of the sphere batch; these run on the
    // calling thread alone and do not add to the benchmark's manual time.
    for (u32 i = 0; i < 60; i++) {
      gpu_begin_frame();
      renderer_draw_frame(g.r, &fr);
      gpu_end_frame();
      f64 t = gpu_frame_time();
      if (t > 0) clear += t, n++;
    }
    gpu_wait_idle();
    clear = n ? clear / n : 0;
  }
  state.counters["gpu_sphere_ms"] = sphere;
  state.counters["gpu_clear_ms"] = clear;
  state.counters["ratio"] = clear > 0 ? sphere / clear : 0;
  printf("renderer frame at 1280x720, 1 sample: GPU %.3f ms with the sphere, %.3f ms clear-only, ratio %.2f\n", sphere, clear,
         clear > 0 ? sphere / clear : 0.0);
}
BENCHMARK(BM_DrawFrameGpuRatio)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);

}  // namespace
