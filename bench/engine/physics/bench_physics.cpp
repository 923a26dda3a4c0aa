// Command-stage throughput: body creation and command application per CPU level.
#include "engine/physics/physics.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_thread_context.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

namespace {

// Times body creation in a fresh world and bursts of impulse and velocity commands on a standing
// one. Both benchmarks call set_level before they create a world, then drive the commands through
// with physics_step_dt. The command benchmark steps by zero seconds, so no simulated time passes
// between its rounds.
const char* kLevels[] = {"sse42", "avx", "avx2"};

// The step sorts with the calling lane's temp arenas: run the benchmarks as lane 0 of one lane.
void set_level(const benchmark::State& state) {
  static ThreadContext ctx;
  // The static context stays current on this thread, so later benchmarks reuse it.
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  // The final 1 overwrites the level an earlier benchmark left in the environment.
  setenv("QX_CPU_LEVEL", kLevels[state.range(0)], 1);
}

void BM_CreateBodies(benchmark::State& state) {
  set_level(state);
  PhysicsBodyShapeDesc box = {};
  box.collider.type = ColliderType_Box;
  box.collider.box.half_size = {0.5f, 0.5f, 0.5f};
  box.density = 1;
  const u32 n = (u32)state.range(1);
  for (auto _ : state) {
    PhysicsWorld* w = physics_world_create(nullptr);
    for (u32 i = 0; i < n; ++i) {
      PhysicsBodyDesc d = {};
      d.type = PHYSICS_BODY_DYNAMIC;
      // Fills layers of 32 by 32 unit boxes: i = 1057 lands at (1, 1, 1).
      d.position = {(f32)(i % 32), (f32)(i / 1024), (f32)((i / 32) % 32)};
      d.shapes = &box;
      d.shape_count = 1;
      physics_body_create(w, &d);
    }
    physics_step_dt(w, 1.0f / 60);
    benchmark::DoNotOptimize(w->sets[PHYS_SET_AWAKE].count);
    physics_world_destroy(w);
  }
  state.SetItemsProcessed((i64)state.iterations() * n);
}
BENCHMARK(BM_CreateBodies)->ArgsProduct({{0, 1, 2}, {1024, 8192}})->Unit(benchmark::kMillisecond);

void BM_ApplyCommands(benchmark::State& state) {
  set_level(state);
  PhysicsBodyShapeDesc sphere = {};
  sphere.collider.type = ColliderType_Sphere;
  sphere.collider.sphere.radius = 0.5f;
  sphere.density = 1;
  PhysicsWorld* w = physics_world_create(nullptr);
  const u32 n = 4096;
  PhysicsHandle* h = (PhysicsHandle*)malloc(sizeof(PhysicsHandle) * n);
  for (u32 i = 0; i < n; ++i) {
    PhysicsBodyDesc d = {};
    d.type = PHYSICS_BODY_DYNAMIC;
    d.position = {(f32)i, 0, 0};
    d.shapes = &sphere;
    d.shape_count = 1;
    h[i] = physics_body_create(w, &d);
  }
  // Steps once before timing, so the 4096 creations stay out of the loop.
  physics_step_dt(w, 0);
  for (auto _ : state) {
    for (u32 i = 0; i < n; ++i) {
      // Walks the handles backwards while the velocities go forwards; n is even, so one pass never
      // gives both commands to the same body.
      physics_body_apply_impulse_at(w, h[n - 1 - i], v3{0, 1, 0}, v3{(f32)i, 0.5f, 0});
      physics_body_set_velocity(w, h[i], v3{0, 0, 1}, v3{0, 0, 0});
    }
    physics_step_dt(w, 0);
  }
  state.SetItemsProcessed((i64)state.iterations() * n * 2);
  free(h);
  physics_world_destroy(w);
}
BENCHMARK(BM_ApplyCommands)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
