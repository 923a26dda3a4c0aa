// The rigid-body world's own cost per step beside physics_step: resting scenes of 568 and 10k
// boxes (the 10k one should cost about what the 568 one does: one monitor comparison per table),
// and 10k boxes with 1% of them moved by the game every frame ("binding_us" is the step's wall
// time less physics_step's own total; "vs_568" the resting 10k binding time over the 568 one).
// Mesh cooking of 100k triangles beside Bullet's btBvhTriangleMeshShape build ("vs_bullet":
// Bullet's time over ours, above 1 = faster).
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Installs a one-lane thread context (lane 0 of 1) for the scope that declares it and puts the
// caller's back at the end. Declare it before whatever uses it: locals are destroyed in reverse
// order, so a Scene declared after it is torn down while this context is still current.
struct Context {
  LaneGroup group{};
  ThreadContext ctx;
  ThreadContext* before;
  Context() {
    before = tctx_get();
    tctx_create(&ctx, 0, 1, &group, nullptr, 512ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~Context() {
    // The earlier context returns first, so the current one never points at arenas that are
    // already destroyed.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct Scene {
  EcsWorld* world;
  EcsRigidBodyWorld* rb;
  std::vector<u64> boxes;
  u64 id_wt;
  // Lays the boxes out on a square grid centred roughly on the floor, then steps until they sleep.
  // For 568 boxes side is 24 and half_extent 4.6, so x runs from -3.6 to 3.3, at least a metre
  // inside the floor's edge.
  explicit Scene(u32 count) {
    world = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    d.linear_damping = 0.12f;
    d.angular_damping = 0.35f;
    rb = ecs_rigidbody_init(world, &d);
    u64 cb = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
    u64 st = ecs_component_register(world, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
    id_wt = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    u32 side = (u32)std::ceil(std::sqrt((double)count));
    f32 half_extent = 0.15f * (f32)side + 1.0f;
    u64 floor = ecs_entity_new(world);
    ColliderBody fc = {};
    fc.collider.type = ColliderType_Box;
    fc.collider.box.half_size = v3{half_extent, 0.5f, half_extent};
    // Centre at -0.5 with a half height of 0.5 puts the floor's top at y = 0. The boxes start at y
    // = 0.05, their own half height, so they touch it without falling or overlapping.
    fc.pos = v3{0, -0.5f, 0};
    fc.rot = quat{0, 0, 0, 1};
    StaticBody sb = {};
    ecs_set(world, floor, cb, &fc);
    ecs_set(world, floor, st, &sb);
    for (u32 i = 0; i < count; ++i) {
      u64 e = ecs_entity_new(world);
      ColliderBody c = {};
      c.collider.type = ColliderType_Box;
      c.collider.box.half_size = v3{0.05f, 0.05f, 0.05f};
      c.rot = quat{0, 0, 0, 1};
      c.scale = 1;
      WorldTransform t = {v3{0.3f * (f32)(i % side) - half_extent + 1, 0.05f, 0.3f * (f32)(i / side) - half_extent + 1},
                          quat{0, 0, 0, 1}, v3{1, 1, 1}};
      ecs_set(world, e, cb, &c);
      ecs_set(world, e, id_wt, &t);
      RigidBody b = {};
      b.inverse_mass = 10;
      b.friction = 0.6f;
      ecs_rigidbody_body_add(world, e, &b);
      boxes.push_back(e);
    }
    // Until everything sleeps.
    for (u32 f = 0; f < 600; ++f) {
      ecs_rigidbody_step(world, 1.0f / 60.0f);
      // The awake count is ignored for f up to 30, so at least 32 steps run. The cap of 600 steps,
      // ten simulated seconds, ends the loop even if a body stays awake.
      if (f > 30 && physics_world_get_stats(rb->world)->words[PHYS_STAT_AWAKE_BODIES] == 0) break;
    }
  }
  ~Scene() {
    ecs_rigidbody_destroy(world);
    ecs_world_destroy(world);
  }
  // One step: (wall ns, physics_step's own ns).
  std::pair<double, double> step() {
    u64 t0 = os_time_ns();
    ecs_rigidbody_step(world, 1.0f / 60.0f);
    u64 t1 = os_time_ns();
    // The total is in milliseconds; 1e6 turns it into nanoseconds so that it can be subtracted
    // from the wall time.
    return {(double)(t1 - t0), physics_world_get_step_times(rb->world)[PHYS_TIME_TOTAL] * 1e6};
  }
};

// Binding microseconds per frame from the resting 568 run; 0 means it has not run, and then vs_568
// is left out.
double g_resting_568 = 0;

void run_scene(benchmark::State& state, u32 count, u32 moved_per_frame) {
  Context ctx;
  Scene scene(count);
  double binding = 0, physics = 0;
  u64 frames = 0;
  u32 cursor = 0;
  for (auto _ : state) {
    for (u32 m = 0; m < moved_per_frame; ++m) {
      // The cursor carries over between frames, so 100 moves a frame over 10,000 boxes reach each
      // box once in 100 frames.
      u64 e = scene.boxes[cursor++ % scene.boxes.size()];
      WorldTransform t = *(const WorldTransform*)ecs_get(scene.world, e, scene.id_wt);
      t.position.y += 0.001f;
      ecs_set(scene.world, e, scene.id_wt, &t);
    }
    // Only the step is timed; the ecs_set calls above stay outside both figures.
    auto [wall, phys] = scene.step();
    binding += wall - phys;
    physics += phys;
    ++frames;
    state.SetIterationTime(wall * 1e-9);
  }
  // Nanoseconds summed over the frames become mean microseconds: 250,000 ns over 100 frames gives
  // 2.5.
  double b = binding / (double)frames * 1e-3, p = physics / (double)frames * 1e-3;
  state.counters["binding_us"] = b;
  state.counters["physics_step_us"] = p;
  state.counters["entities"] = count;
  if (count == 568 && !moved_per_frame) g_resting_568 = b;
  if (count == 10000 && !moved_per_frame && g_resting_568 > 0) state.counters["vs_568"] = b / g_resting_568;
}

void BM_Resting568(benchmark::State& s) { run_scene(s, 568, 0); }
void BM_Resting10k(benchmark::State& s) { run_scene(s, 10000, 0); }
void BM_Moved1Percent10k(benchmark::State& s) { run_scene(s, 10000, 100); }

// A rough terrain of 100k triangles: a 224 × 224 height grid.
struct Grid {
  // Row by row in z, 225 vertices to a row: 50,625 vertices and 100,352 triangles.
  std::vector<v3> v;
  std::vector<u32> t;
  Grid() {
    const u32 n = 224;
    // The fixed seed gives both mesh benchmarks the same terrain.
    std::mt19937 rng(1);
    std::uniform_real_distribution<f32> h(0, 0.3f);
    for (u32 z = 0; z <= n; ++z)
      for (u32 x = 0; x <= n; ++x) v.push_back(v3{(f32)x * 0.1f, h(rng), (f32)z * 0.1f});
    for (u32 z = 0; z < n; ++z)
      for (u32 x = 0; x < n; ++x) {
        // For x = 1, z = 0 these are 1, 2, 226 and 227. The triangles (1, 226, 2) and (2, 226,
        // 227) share the edge 2-226 and both wind to face +y.
        u32 a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
  }
};

// Nanoseconds of the last cook, 0 until one has run.
double g_cook_ns = 0;

void BM_Cook100k(benchmark::State& state) {
  Context ctx;
  Grid g;
  Arena* out = arena_create(512ull << 20, 0);
  Allocator a;
  arena_allocator(&a, out);
  for (auto _ : state) {
    // Drops the previous blob before the clock starts, so the arena doesn't grow with the
    // iterations and the reset isn't timed.
    arena_reset(out);
    auto t0 = std::chrono::steady_clock::now();
    PhysicsMeshBlob* m = physics_mesh_cook(g.v.data(), (u32)g.v.size(), g.t.data(), (u32)(g.t.size() / 3), 0, &a);
    benchmark::DoNotOptimize(m);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ns * 1e-9);
    g_cook_ns = ns;
  }
  state.counters["triangles"] = (double)(g.t.size() / 3);
  arena_destroy(out);
}

void BM_BulletBvh100k(benchmark::State& state) {
  Grid g;
  // Bullet reads int indices through the pointer it is given and doesn't copy them, so this vector
  // and the grid must outlive the shape.
  std::vector<int> idx(g.t.begin(), g.t.end());
  double ns = 0;
  for (auto _ : state) {
    btTriangleIndexVertexArray array((int)(g.t.size() / 3), idx.data(), 3 * sizeof(int), (int)g.v.size(),
                                     (btScalar*)g.v.data(), sizeof(v3));
    auto t0 = std::chrono::steady_clock::now();
    // The flags ask for quantized bounds and for the tree to be built here, in the constructor,
    // which is the work being timed. The shape's destruction falls after the clock is read.
    btBvhTriangleMeshShape shape(&array, true, true);
    benchmark::DoNotOptimize(&shape);
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ns * 1e-9);
  }
  // Compares the last iteration of each side: 30 ms here against a 10 ms cook gives 3.
  if (g_cook_ns > 0) state.counters["vs_bullet"] = ns / g_cook_ns;
}

}  // namespace

// Registration order matters: the 568 scene runs before the 10k one and the cook before Bullet,
// because the later one of each pair divides by the earlier one's global. Manual time keeps scene
// building and settling out of the reported figures.
BENCHMARK(BM_Resting568)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resting10k)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Moved1Percent10k)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cook100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BulletBvh100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
