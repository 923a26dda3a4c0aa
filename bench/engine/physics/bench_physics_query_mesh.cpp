// Rays and closest points against a cooked mesh and a terrain beside Bullet: 100k incoherent rays
// on a 100k-triangle mesh (btBvhTriangleMeshShape::performRaycast, back faces filtered) and on a
// 1025 × 1025 sample terrain (btHeightfieldTerrainShape through rayTestSingle), one lane. Each
// benchmark reports "vs_bullet", Bullet's time for the same rays over ours (above 1 = faster), and
// the closest-point benchmarks report points per second.
#include "../../../tests/engine/physics_collision/terrain_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_query.h"
#include "os/core/os_thread_context.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletCollisionCommon.h>
#include <benchmark/benchmark.h>

#include <math.h>

#include <chrono>
#include <random>
#include <vector>

namespace P = phys_sse42;

namespace {

constexpr u32 kRays = 100000;

// Height of the surface that both the mesh and the terrain sample. It stays within 0.85 of zero,
// so rays that start at y = 2 or higher and end at -2 or lower cross that whole band.
f32 bumps(f32 x, f32 z) { return 0.6f * sinf(0.9f * x) * cosf(0.7f * z) + 0.25f * sinf(2.3f * x + 1.1f * z); }

struct Rays {
  std::vector<v3> from, to;
};

// Incoherent rays: random start above the surface, random end below, anywhere over the extent.
Rays make_rays(f32 lo, f32 hi, f32 y_top, f32 y_bottom, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> u(lo, hi), jitter(-1.0f, 1.0f);
  Rays r;
  // Start and end positions are drawn independently, so neighbouring rays share neither place nor
  // direction. The fixed seed gives both engines, and later runs, the same rays.
  for (u32 i = 0; i < kRays; ++i) {
    r.from.push_back(v3{u(rng), y_top + jitter(rng), u(rng)});
    r.to.push_back(v3{u(rng), y_bottom + jitter(rng), u(rng)});
  }
  return r;
}

struct ClosestRay : btTriangleRaycastCallback {
  ClosestRay(const btVector3& a, const btVector3& b) : btTriangleRaycastCallback(a, b, kF_FilterBackfaces) {}
  // Bullet stores the returned value as the new hit fraction and skips triangles farther away, so
  // returning the smaller one keeps the nearest hit: 0.7 followed by 0.4 leaves 0.4.
  btScalar reportHit(const btVector3&, btScalar f, int, int) override { return f < m_hitFraction ? f : m_hitFraction; }
};

struct MeshScene {
  ThreadContext ctx;
  Arena* arena = arena_create(512ull << 20, 0);
  PhysicsMeshBlob* blob = nullptr;
  btTriangleMesh tm;
  btBvhTriangleMeshShape* bt = nullptr;
  Rays rays;
  MeshScene() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    // The new context is only needed while the mesh is cooked; the caller's is put back at the end
    // of the constructor.
    ThreadContext* before = tctx_get();
    tctx_set_current(&ctx);
    const u32 n = 224;  // 100,352 triangles over 40 m
    std::vector<v3> v;
    std::vector<u32> t;
    // Vertices go row by row, 225 to a row, which the index arithmetic below depends on.
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) {
        f32 x = -20 + 40.0f * i / n, z = -20 + 40.0f * j / n;
        v.push_back(v3{x, bumps(x, z), z});
      }
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        // a and b are neighbours along x, and c and d lie one row further along z; the first cell
        // uses 0, 1, 225 and 226. Both triangles are wound so their normals point up, because the
        // rays come from above and back faces are filtered out.
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    Allocator alloc;
    arena_allocator(&alloc, arena);
    blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    for (size_t k = 0; k < t.size(); k += 3) {
      // Bullet is fed from the same vertex and index lists, so both engines test identical
      // triangles in the same winding.
      v3 a = v[t[k]], b = v[t[k + 1]], c = v[t[k + 2]];
      tm.addTriangle(btVector3(a.x, a.y, a.z), btVector3(b.x, b.y, b.z), btVector3(c.x, c.y, c.z), false);
    }
    // The shape refers to tm instead of copying it, so tm has to live as long as the shape does.
    bt = new btBvhTriangleMeshShape(&tm, true);
    // The range reaches 1 m past the mesh on each side, so some rays start or end beyond its edge.
    rays = make_rays(-21, 21, 3, -3, 1);
    tctx_set_current(before);
  }
};

MeshScene& mesh_scene() {
  static MeshScene* s = new MeshScene;
  return *s;
}

struct TerrainScene {
  terrain_test::TestTerrain tt;
  std::vector<float> hf;
  btHeightfieldTerrainShape* bt = nullptr;
  btCollisionObject obj;
  btTransform pose;
  Rays rays;
  TerrainScene() {
    const i32 n = 1024;
    const f32 cell = 0.04f;
    // Heights are stored as whole millimetres and scaled back by 0.001: 0.5 m becomes 500, and the
    // largest possible value, 850, fits easily in an i16. The 0.04 in the lambda must match cell.
    terrain_test::terrain_build(&tt, n, n, v3{cell, 0.001f, cell},
                                [](i32 c, i32 r) { return (i16)lrintf(bumps(c * 0.04f, r * 0.04f) * 1000.0f); },
                                [](i32, i32) { return 1u; });
    hf.resize((size_t)(n + 1) * (n + 1));
    f32 lo = 1e9f, hi = -1e9f;
    for (size_t k = 0; k < hf.size(); ++k) {
      // Bullet gets the rounded heights rather than fresh values of bumps, so both engines see the
      // same surface.
      hf[k] = tt.heights[k] * 0.001f;
      lo = fminf(lo, hf[k]), hi = fmaxf(hi, hf[k]);
    }
    // The shape keeps a pointer to hf, which must therefore not be resized or freed. The 1 selects
    // y as the up axis.
    bt = new btHeightfieldTerrainShape(n + 1, n + 1, hf.data(), 1.0f, lo, hi, 1, PHY_FLOAT, false);
    bt->setLocalScaling(btVector3(cell, 1, cell));
    // Bullet centres a heightfield on its own origin, halfway between lo and hi in height. Moving
    // it by 20.48 m in x and z and by the middle height lines it up with our terrain, which starts
    // at 0.
    pose = btTransform(btQuaternion(0, 0, 0, 1), btVector3(n * cell * 0.5f, (lo + hi) * 0.5f, n * cell * 0.5f));
    obj.setCollisionShape(bt);
    obj.setWorldTransform(pose);
    rays = make_rays(0, n * cell, 3, -3, 2);
  }
};

TerrainScene& terrain_scene() {
  static TerrainScene* s = new TerrainScene;
  return *s;
}

template <typename F>
double seconds(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MeshRays(benchmark::State& state) {
  MeshScene& s = mesh_scene();
  u32 hits = 0;
  auto ours = [&] {
    for (u32 i = 0; i < kRays; ++i) {
      PhysicsShapeHit h;
      hits += (u32)P::physics_ray_mesh(s.blob, s.rays.from[i], v3_sub(s.rays.to[i], s.rays.from[i]), 1.0f, &h);
    }
  };
  double ours_s = 0;
  for (auto _ : state) ours_s += seconds(ours);
  // Our time is the mean over the iterations, to be compared with a single Bullet pass over the
  // same rays.
  ours_s /= (double)state.iterations();
  // Bullet runs after the state loop, so its time stays out of the figure the library reports.
  double bullet_s = seconds([&] {
    for (u32 i = 0; i < kRays; ++i) {
      btVector3 a(s.rays.from[i].x, s.rays.from[i].y, s.rays.from[i].z), b(s.rays.to[i].x, s.rays.to[i].y, s.rays.to[i].z);
      ClosestRay cb(a, b);
      s.bt->performRaycast(&cb, a, b);
      benchmark::DoNotOptimize(cb.m_hitFraction);
    }
  });
  state.counters["rays_per_s"] = kRays / ours_s;
  state.counters["vs_bullet"] = bullet_s / ours_s;
  benchmark::DoNotOptimize(hits);
}

void BM_TerrainRays(benchmark::State& state) {
  TerrainScene& s = terrain_scene();
  u32 hits = 0;
  auto ours = [&] {
    for (u32 i = 0; i < kRays; ++i) {
      PhysicsShapeHit h;
      hits += (u32)P::physics_ray_terrain(&s.tt.t, s.rays.from[i], v3_sub(s.rays.to[i], s.rays.from[i]), 1.0f, &h);
    }
  };
  double ours_s = 0;
  for (auto _ : state) ours_s += seconds(ours);
  ours_s /= (double)state.iterations();
  double bullet_s = seconds([&] {
    for (u32 i = 0; i < kRays; ++i) {
      btVector3 a(s.rays.from[i].x, s.rays.from[i].y, s.rays.from[i].z), b(s.rays.to[i].x, s.rays.to[i].y, s.rays.to[i].z);
      btCollisionWorld::ClosestRayResultCallback cb(a, b);
      // Filters back faces as ClosestRay does for the mesh, here through the callback's flags.
      cb.m_flags = btTriangleRaycastCallback::kF_FilterBackfaces;
      btTransform from(btQuaternion(0, 0, 0, 1), a), to(btQuaternion(0, 0, 0, 1), b);
      btCollisionWorld::rayTestSingle(from, to, &s.obj, s.bt, s.pose, cb);
      benchmark::DoNotOptimize(cb.m_closestHitFraction);
    }
  });
  state.counters["rays_per_s"] = kRays / ours_s;
  state.counters["vs_bullet"] = bullet_s / ours_s;
  benchmark::DoNotOptimize(hits);
}

void BM_MeshClosestPoints(benchmark::State& state) {
  MeshScene& s = mesh_scene();
  u32 found = 0;
  for (auto _ : state)
    for (u32 i = 0; i < kRays; i += 10) {
      PhysicsShapeHit h;
      found += (u32)P::physics_closest_point_mesh(s.blob, s.rays.from[i], 5.0f, &h);
    }
  // kIsRate divides the total by the measured time, so the points of all iterations have to be
  // counted here.
  state.counters["points_per_s"] = benchmark::Counter((double)(kRays / 10) * state.iterations(), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(found);
}

void BM_TerrainClosestPoints(benchmark::State& state) {
  TerrainScene& s = terrain_scene();
  u32 found = 0;
  for (auto _ : state)
    for (u32 i = 0; i < kRays; i += 10) {
      PhysicsShapeHit h;
      // Starts lie at most 4 above zero and the surface at most 0.85 below it, so the 5 m limit
      // reaches the terrain from each point.
      found += (u32)P::physics_closest_point_terrain(&s.tt.t, s.rays.from[i], 5.0f, &h);
    }
  state.counters["points_per_s"] = benchmark::Counter((double)(kRays / 10) * state.iterations(), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(found);
}

}  // namespace

// A fixed iteration count keeps the library from calling the function repeatedly to find one,
// which would also repeat the Bullet pass.
BENCHMARK(BM_MeshRays)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TerrainRays)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MeshClosestPoints)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TerrainClosestPoints)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
