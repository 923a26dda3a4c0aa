// GPU animation's evaluation pass for 1,000 playing entities (one clip of a five-joint chain with
// four morph curves, each entity at its own clip time) beside the CPU animation path posing the
// same 1,000 entities on 8 lanes (the animation module's sampling, blending and palette, the
// entities shared out 125 a lane). The pass runs on the main thread and writes the palettes and
// weights into the renderer's buffers. Milliseconds per frame and the ratio printed in one run;
// goal: at most 2x the CPU path (on lavapipe the device's work shares the same processors). Needs
// a device (VK_DRIVER_FILES naming lavapipe) and python3 for the clip.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/animation/anim_test_util.h"
#include "engine/rendering/renderer_gpu_anim.h"

struct RendererState;
struct RendererTransform {
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
};
RendererState* bench_gpu_anim_renderer(u32 bones, u32 palette);
u64 bench_gpu_anim_instance();

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 N = 1000, LANES = 8, J = 5, T = 4;

struct Heap {
  Allocator a{};
  static void* alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size) : malloc(size); }
  static void* re(void*, void* p, u64 size, i32) { return realloc(p, size); }
  static void fr(void*, void* p) { free(p); }
  Heap() {
    a.alloc = alloc;
    a.realloc = re;
    a.free = fr;
  }
};

std::string chain_model() {
  std::vector<ModelJointDesc> j;
  for (u32 i = 0; i < J; i++)
    j.push_back(ModelJointDesc{("j" + std::to_string(i)).c_str(), (i32)i - 1,
                               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -(f32)i, 0, 0, 1}, 0.5f});
  const f32 t[3] = {0.5f, -1, 0.25f}, q[4] = {0, 0, 0, 1};
  return anim_model_blob(j, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 1.0f);
}

struct Scene {
  Heap heap;
  AnimContext ctx;
  RendererState* r = nullptr;
  GpuAnimSystem sys{};
  ExactBlob* model = nullptr;
  ExactBlob* clip = nullptr;
  AnimationRemap* remap = nullptr;
  std::vector<f32> start;  // each entity's clip time at the start
  bool ready = false;
};
Scene* g = nullptr;

bool setup() {
  if (g) return g->ready;
  g = new Scene();
  g->r = bench_gpu_anim_renderer(2 * N * J + 64, J);
  const std::string clip_raw = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
  if (!g->r || clip_raw.empty()) return false;
  g->model = new ExactBlob(chain_model());
  g->clip = new ExactBlob(clip_raw);
  const ModelBlobAsset* m = (const ModelBlobAsset*)g->model->data;
  const AnimationBlobAsset* a = (const AnimationBlobAsset*)g->clip->data;
  g->remap = animation_remap_create(&g->heap.a, a, m);
  const GpuAnimDesc desc = {1, 1, 1, N, 0, 0};
  gpu_anim_system_create(&g->sys, &desc, &g->heap.a);
  const u64 rig = gpu_anim_rig_register(&g->sys, m), c = gpu_anim_clip_register(&g->sys, a);
  const u64 b = gpu_anim_bind(&g->sys, m, rig, a, c);
  if (!rig || !c || !b) return false;
  const RendererTransform at = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  for (u32 i = 0; i < N; i++) {
    GpuAnimEntityDesc d = {rig, bench_gpu_anim_instance(), &at};
    const u64 e = gpu_anim_entity_create(&g->sys, g->r, &d);
    if (!e) return false;
    g->start.push_back(a->length * (f32)i / N);
    GpuAnimPlayDesc pd = {1.0f, 1, g->start.back(), 0.0f};
    gpu_anim_entity_play(&g->sys, e, b, &pd);
  }
  g->ready = true;
  return true;
}

// The CPU path for one entity at clip time `time`: sampling and blending through the remap, the
// normalisation, the palette.
void cpu_pose(f32 time, JointPose* pose, f32* weights, f32* matrices) {
  const ModelBlobAsset* m = (const ModelBlobAsset*)g->model->data;
  AnimationBlendAccumulator acc = {};
  memset(pose, 0, sizeof(JointPose) * J);
  memset(weights, 0, 4 * T);
  acc.pose = pose;
  acc.joint_count = J;
  acc.weights = weights;
  acc.weight_count = T;
  AnimationState st = {};
  st.animation = (const AnimationBlobAsset*)g->clip->data;
  st.time = time;
  st.speed = 1.0f;
  st.weight = 1.0f;
  st.loop = 1;
  st.remap = g->remap;
  animation_blend_state(&acc, &st);
  for (u32 j = 0; j < J; j++) {
    JointPose& p = pose[j];
    const f32 inv = 1.0f / acc.total_weight, len = sqrtf(quat_dot(p.rotation, p.rotation));
    p.translation = v3_scale(p.translation, inv);
    p.scale *= inv;
    p.rotation = quat{p.rotation.x / len, p.rotation.y / len, p.rotation.z / len, p.rotation.w / len};
  }
  AnimationPoseBuffers b = {};
  b.joint_count = J;
  b.pose = pose;
  b.skin_matrices = matrices;
  b.skin_matrix_capacity = J;
  animation_poses_to_matrices(&b, m);
}

void BM_EvaluationPassBesideCpuOn8Lanes(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device, or the clip could not be made");
    return;
  }
  const f32 dt = 1.0f / 60.0f, len = ((const AnimationBlobAsset*)g->clip->data)->length;
  std::vector<f32> palettes(12ull * J * N), weights(T * N);
  f64 now = 0.0;
  bool stop = false;
  std::barrier<> start(LANES + 1), done(LANES + 1);
  std::vector<std::thread> lanes;
  for (u32 l = 0; l < LANES; l++)
    lanes.emplace_back([&, l] {
      AnimContext lane_ctx;
      JointPose pose[J];
      for (;;) {
        start.arrive_and_wait();
        if (stop) break;
        for (u32 i = l * (N / LANES); i < (l + 1) * (N / LANES); i++)
          cpu_pose(fmodf((f32)(g->start[i] + now), len), pose, &weights[T * i], &palettes[12ull * J * i]);
        done.arrive_and_wait();
      }
    });
  f64 gpu_s = 0, cpu_s = 0;
  u64 frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    gpu_anim_advance_clips(&g->sys, dt);
    gpu_anim_evaluate(&g->sys);
    const auto t1 = Clock::now();
    now += dt;
    start.arrive_and_wait();
    done.arrive_and_wait();
    const auto t2 = Clock::now();
    gpu_s += std::chrono::duration<f64>(t1 - t0).count();
    cpu_s += std::chrono::duration<f64>(t2 - t1).count();
    frames++;
    state.SetIterationTime(std::chrono::duration<f64>(t2 - t0).count());
  }
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : lanes) t.join();
  const f64 gpu_ms = gpu_s / frames * 1e3, cpu_ms = cpu_s / frames * 1e3;
  state.counters["pass_ms"] = gpu_ms;
  state.counters["cpu_8_lanes_ms"] = cpu_ms;
  printf("GPU animation, 1,000 playing entities: evaluation pass %.3f ms a frame, CPU path on 8 lanes %.3f ms; "
         "ratio %.2fx (goal: at most 2x)\n",
         gpu_ms, cpu_ms, gpu_ms / cpu_ms);
}
BENCHMARK(BM_EvaluationPassBesideCpuOn8Lanes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
