// Instances: instantiate and destroy 10,000 submesh instances (microseconds each); the transform
// setter on 10,000 moving instances beside a plain loop doing the same work on plain records
// (compare 40 bytes, store, box from the local bounds, dirty bit; goal: at most 1.5x); the box rule
// beside moving the 8 corners (goal: at least 2x faster). Each prints its ratio in one run.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 N = 10000;

void quiet(const LogSinkRecord*, void*) {}

// State the device benchmarks share: setup fills it once and later calls reuse it. The context
// lives here so that it outlasts the benchmark that made it current.
struct InstanceBench {
  RendererState* r = nullptr;
  u64 submesh = 0;
  ThreadContext ctx;
};
InstanceBench g;

// A renderer of its own on the device (made once), with a material and one small submesh.
bool setup() {
  if (g.r) return true;
  static bool tried = false;
  // A failed device creation is remembered, so the next benchmark skips at once and does not try
  // the device again.
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  if (!tctx_get()) {
    tctx_create(&g.ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&g.ctx);
  }
  // Another benchmark in the same process may already have made the device, in which case it is
  // used as it is.
  if (!gpu_created()) {
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = 64;
    gd.height = 64;
    gpu_init(&gd);
    if (!gpu_created()) return false;
  }
  RendererInitDesc d = {};
  d.output_width = 64;
  d.output_height = 64;
  d.max_submesh_instances = 2 * N;
  d.dynamic_quality_off = 1;
  g.r = renderer_init(&d);
  MaterialDesc md = {};
  material_desc_from_shader_blob(&md, builtin_standard_material_shader());
  md.pipeline.name = "bench_instance";
  u64 material = renderer_create_material(g.r, &md);
  // A right triangle in the z = 0 plane. Its bounds, 0 to 1 in x and y and flat in z, are repeated
  // by hand as the plain records' local bounds in BM_SetTransformBesideLoop, so the two must
  // change together.
  v3 pos[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, nrm[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  u16 idx[3] = {0, 1, 2};
  SubMeshDesc sd = {};
  sd.vertex_count = 3;
  sd.positions = pos, sd.normals = nrm;
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx;
  sd.index_count = 3;
  g.submesh = renderer_upload_submesh(g.r, &sd);
  RendererSubmesh* s = renderer_get_submesh(g.r, g.submesh);
  if (!s) return false;
  s->material = material ? material : renderer_default_material(g.r);
  return s->material != 0;
}

// Places instance i on a grid 100 wide: i = 1234 lands at x = 34, y = 12. The rotation is 45
// degrees about z (the sine and cosine of 22.5 degrees), and y is scaled by 2, so the box depends
// on both rotation and scale.
RendererSubmeshInstanceDesc desc(u32 i) {
  RendererSubmeshInstanceDesc d = {};
  d.submesh = g.submesh;
  d.transform = RendererTransform{{(f32)(i % 100), (f32)(i / 100), 0}, {0, 0, 0.3826834f, 0.9238795f}, {1, 2, 1}};
  return d;
}

void BM_InstantiateDestroy10k(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device or material");
    return;
  }
  std::vector<u64> h(N);
  std::vector<RendererSubmeshInstanceDesc> ds(N);
  // The descriptors are built ahead, so the clock covers only the renderer calls.
  for (u32 i = 0; i < N; i++) ds[i] = desc(i);
  f64 make_s = 0, free_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (u32 i = 0; i < N; i++) h[i] = renderer_instantiate_submesh(g.r, &ds[i]);
    auto t1 = Clock::now();
    for (u32 i = 0; i < N; i++) renderer_destroy_submesh_instance(g.r, h[i]);
    auto t2 = Clock::now();
    make_s += std::chrono::duration<f64>(t1 - t0).count();
    free_s += std::chrono::duration<f64>(t2 - t1).count();
    // The reported time is creation plus destruction, while the counters split the two. Each
    // iteration destroys all it made, so every one starts with the same number of live instances.
    state.SetIterationTime(std::chrono::duration<f64>(t2 - t0).count());
  }
  f64 n = (f64)N * state.iterations();
  state.counters["instantiate_us"] = make_s / n * 1e6;
  state.counters["destroy_us"] = free_s / n * 1e6;
  printf("10,000 submesh instances: instantiate %.3f us each, destroy %.3f us each\n", make_s / n * 1e6, free_s / n * 1e6);
}
BENCHMARK(BM_InstantiateDestroy10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The plain peer's record: the transform, the box, the local bounds and a flag byte.
struct PlainInstance {
  // The transform is ten floats, 40 bytes, compared and stored whole. Both boxes hold the three
  // minimums first, then the three maximums.
  RendererTransform transform;
  f32 box[6];
  f32 local[6];
  u8 flags;
};

// Boxes the moved bounds without visiting corners: for each output axis, every local axis adds its
// smaller product to the low end and its larger to the high end. For instance 0 the x row is
// 0.707, -0.707, 0 and the scale 1, 2, 1, so x runs from -1.414 to 0.707.
inline void plain_box(const RendererTransform* t, const f32 local[6], f32 out[6]) {
  const f32 x = t->rotation[0], y = t->rotation[1], z = t->rotation[2], w = t->rotation[3];
  // Dividing by the squared length lets a quaternion that is not of unit length still give a pure
  // rotation. A zero quaternion makes s 0 and the matrix the identity, with no division by zero.
  const f32 n = x * x + y * y + z * z + w * w, s = n > 0 ? 2 / n : 0;
  const f32 m[3][3] = {{1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)},
                       {s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)},
                       {s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)}};
  for (u32 i = 0; i < 3; i++) {
    f32 lo = t->position[i], hi = t->position[i];
    for (u32 j = 0; j < 3; j++) {
      const f32 a = m[i][j] * t->scale[j] * local[j], b = m[i][j] * t->scale[j] * local[3 + j];
      // A negative matrix entry or scale swaps which bound gives the smaller product, so the two
      // are compared each time.
      lo += a < b ? a : b;
      hi += a < b ? b : a;
    }
    out[i] = lo, out[3 + i] = hi;
  }
}

void BM_SetTransformBesideLoop(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device or material");
    return;
  }
  std::vector<u64> h(N);
  std::vector<PlainInstance> plain(N);
  for (u32 i = 0; i < N; i++) {
    RendererSubmeshInstanceDesc d = desc(i);
    h[i] = renderer_instantiate_submesh(g.r, &d);
    plain[i].transform = d.transform;
    const f32 lb[6] = {0, 0, 0, 1, 1, 0};
    memcpy(plain[i].local, lb, 24);
  }
  std::vector<RendererTransform> moved(N);
  f64 set_s = 0, loop_s = 0;
  u32 frame = 0;
  for (auto _ : state) {
    frame++;
    for (u32 i = 0; i < N; i++) {
      moved[i] = desc(i).transform;
      // The frame count starts at 1 and the stored z at 0, so each transform differs from the last
      // one set. The equality test below therefore never skips a record, and the full update is
      // measured.
      moved[i].position[2] = (f32)frame;
    }
    auto t0 = Clock::now();
    for (u32 i = 0; i < N; i++) renderer_submesh_instance_set_transform(g.r, h[i], &moved[i]);
    auto t1 = Clock::now();
    for (u32 i = 0; i < N; i++) {
      PlainInstance* p = &plain[i];
      if (memcmp(&p->transform, &moved[i], sizeof(RendererTransform)) == 0) continue;
      p->transform = moved[i];
      plain_box(&p->transform, p->local, p->box);
      p->flags |= 2;
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(plain.data());
    set_s += std::chrono::duration<f64>(t1 - t0).count();
    loop_s += std::chrono::duration<f64>(t2 - t1).count();
    // Only the setter's time is reported to the library; the plain loop's time enters through the
    // ratio alone.
    state.SetIterationTime(std::chrono::duration<f64>(t1 - t0).count());
  }
  // The renderer is shared between benchmarks, so the instances are given back once the loop is
  // done.
  for (u32 i = 0; i < N; i++) renderer_destroy_submesh_instance(g.r, h[i]);
  f64 n = (f64)N * state.iterations();
  state.counters["set_ns"] = set_s / n * 1e9;
  state.counters["ratio_vs_loop"] = set_s / loop_s;
  printf("set_transform on 10,000 moving instances: %.1f ns each, %.2fx the plain loop (goal <= 1.5x)\n", set_s / n * 1e9,
         set_s / loop_s);
}
BENCHMARK(BM_SetTransformBesideLoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_BoxRuleBesideCorners(benchmark::State& state) {
  std::vector<RendererTransform> t(N);
  for (u32 i = 0; i < N; i++) {
    f32 a = 0.001f * (f32)i;
    // The axis (0.6, 0, 0.8) has length 1, so each quaternion does too. The x scale cycles through
    // 1, 2 and 3, and z is mirrored, so the sign handling is exercised.
    t[i] = RendererTransform{{(f32)i, 1, 2}, {sinf(a) * 0.6f, 0.0f, sinf(a) * 0.8f, cosf(a)}, {1.0f + (f32)(i % 3), 1, -1}};
  }
  const f32 local[6] = {-1, -2, -0.5f, 1, 2, 0.5f};
  std::vector<f32> out(6 * N);
  f64 rule_s = 0, corner_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // This needs no renderer or device, so setup is not called. The corner loop afterwards writes
    // its boxes over the same output.
    for (u32 i = 0; i < N; i++) renderer_transform_box(&t[i], local, &out[6 * i]);
    auto t1 = Clock::now();
    for (u32 i = 0; i < N; i++) {
      const RendererTransform* p = &t[i];
      const f32 x = p->rotation[0], y = p->rotation[1], z = p->rotation[2], w = p->rotation[3];
      const f32 n = x * x + y * y + z * z + w * w, s = n > 0 ? 2 / n : 0;
      const f32 m[3][3] = {{1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)},
                           {s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)},
                           {s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)}};
      f32* o = &out[6 * i];
      // The box starts inside out, so the first corner replaces both ends on every axis.
      for (u32 k = 0; k < 3; k++) o[k] = 1e30f, o[3 + k] = -1e30f;
      for (u32 c = 0; c < 8; c++) {
        // The bits of c choose the maximum or minimum on x, y and z: c = 5 takes maximum x,
        // minimum y and maximum z, the corner (1, -2, 0.5) before scaling.
        const f32 v[3] = {(c & 1 ? local[3] : local[0]) * p->scale[0], (c & 2 ? local[4] : local[1]) * p->scale[1],
                          (c & 4 ? local[5] : local[2]) * p->scale[2]};
        for (u32 k = 0; k < 3; k++) {
          const f32 q = p->position[k] + m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2];
          o[k] = q < o[k] ? q : o[k];
          o[3 + k] = q > o[3 + k] ? q : o[3 + k];
        }
      }
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    rule_s += std::chrono::duration<f64>(t1 - t0).count();
    corner_s += std::chrono::duration<f64>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<f64>(t1 - t0).count());
  }
  f64 n = (f64)N * state.iterations();
  state.counters["rule_ns"] = rule_s / n * 1e9;
  // Corner time over rule time, so a value above 1 means the rule is faster.
  state.counters["speedup_vs_corners"] = corner_s / rule_s;
  printf("box rule: %.1f ns per box, %.2fx faster than moving the 8 corners (goal >= 2x)\n", rule_s / n * 1e9, corner_s / rule_s);
}
BENCHMARK(BM_BoxRuleBesideCorners)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
