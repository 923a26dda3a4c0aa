// Pieces on meshes and terrains beside Bullet's btDiscreteDynamicsWorld: 1k dice (boxes of 16 mm)
// and spheres thrown onto a 10k-triangle mesh (btBvhTriangleMeshShape) and onto a 1025 × 1025
// sample terrain (btHeightfieldTerrainShape), gently rolling ground, 60 Hz. Ours runs on 1 and 8
// lanes; each reports ms per step and "vs_bullet", Bullet's time per step over ours (above 1 =
// faster). Each scene settles for a second before timing; sleeping is off in both engines. Beside
// the means, "ms_median" and "vs_bullet_median" compare the median steps: a lane taken off its
// processor for a few milliseconds (by another program, or the host) stalls every lane of that
// step and moves the 8-lane mean far more than Bullet's one-thread mean. "ms_steps" and
// "vs_bullet_steps" compare the mean of the steps alone as lane 0 timed them: the iteration's
// mean above also holds waking the sleeping lanes and handing back to the benchmark's thread
// (0.2-0.5 ms an iteration on a virtual machine, 2-3 % of the 8-lane mean), which Bullet's
// one-thread loop never pays. With QX_BENCH_STAGES set in the environment each of our runs also
// prints lane 0's mean time per stage.
#include "engine/physics/physics.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_terrain.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include "bench_physics_lanes.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Drops the same 1000 pieces on the same rolling ground in Bullet and in our engine, with a scene
// argument choosing mesh (0) or terrain (1). One height function feeds both grounds, and shared
// constants fix the piece layout. The Bullet benchmark leaves its mean and median per scene in
// globals, and our benchmark, run afterwards through the lane harness, divides them by its own
// figures.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr u32 kSettleSteps = 60;
constexpr u32 kTimedSteps = 30;
constexpr u32 kPieces = 1000;
// Indexed by the scene argument, as the Bullet result arrays are.
const char* kNames[] = {"mesh_10k", "terrain_1025"};

// Never rises above 0.05 m, which piece_position relies on to start every piece clear of the
// ground.
f32 ground(f32 x, f32 z) { return 0.05f * sinf(0.7f * x) * cosf(0.9f * z); }

// The mesh: 71 × 71 quads over 14 m (10,082 triangles).
void mesh_data(std::vector<v3>* v, std::vector<u32>* t) {
  const u32 n = 71;
  const f32 half = 7.0f;
  for (u32 j = 0; j <= n; ++j)
    for (u32 i = 0; i <= n; ++i) {
      f32 x = -half + 2 * half * i / n, z = -half + 2 * half * j / n;
      v->push_back(v3{x, ground(x, z), z});
    }
  for (u32 j = 0; j < n; ++j)
    for (u32 i = 0; i < n; ++i) {
      // Corners of one quad: b is the next vertex along x, c the next along z, d the opposite one.
      // Rows hold n + 1 vertices, hence the stride.
      u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      // Both triangles are wound so their normals point up (+y), and they share the edge from b to
      // c.
      t->insert(t->end(), {a, c, b, b, c, d});
    }
}

// The terrain: 1024 × 1024 cells of 2 cm (20.48 m), heights in 1 mm units.
struct Terrain {
  std::vector<i16> heights;
  std::vector<PhysTerrainBlock> levels[4];
  // Holds raw pointers into the vectors above, so the Terrain must stay alive and its vectors
  // unchanged for as long as a collider uses it.
  TerrainCollider t = {};
};
const i32 kCells = 1024;
// The origin is minus half of 1024 × 0.02 m, which centres the terrain on zero.
const f32 kCell = 0.02f, kUnit = 0.001f, kOrigin = -10.24f;

// Samples the ground into 16-bit heights, then builds four levels of blocks over the cells, each
// block holding the height ranges of up to 8 × 8 children from the level below.
void terrain_build(Terrain* out) {
  i32 n = kCells;
  // A row of n cells has n + 1 samples, so heights use a stride of n + 1 while the cell arrays use
  // n.
  out->heights.resize((size_t)(n + 1) * (n + 1));
  for (i32 j = 0; j <= n; ++j)
    for (i32 i = 0; i <= n; ++i)
      out->heights[(size_t)i + (size_t)(n + 1) * j] = (i16)lrintf(ground(kOrigin + i * kCell, kOrigin + j * kCell) / kUnit);
  i32 gc = n, gr = n;
  // The height range of every child of the level being built: single cells at first, then the
  // blocks just made.
  std::vector<i16> lo((size_t)n * n), hi((size_t)n * n);
  auto h = [&](i32 i, i32 j) { return out->heights[(size_t)i + (size_t)(n + 1) * j]; };
  for (i32 r = 0; r < n; ++r)
    for (i32 c = 0; c < n; ++c) {
      i16 a = h(c, r), b = h(c + 1, r), d = h(c, r + 1), e = h(c + 1, r + 1);
      lo[(size_t)c + (size_t)n * r] = std::min(std::min(a, b), std::min(d, e));
      hi[(size_t)c + (size_t)n * r] = std::max(std::max(a, b), std::max(d, e));
    }
  i32 per[4], rows[4];
  for (u32 L = 0; L < 4; ++L) {
    // Rounds up so a partial block still gets an entry. The grid shrinks from 1024 to 128, 16, 2
    // and finally 1 block a side.
    i32 bc = (gc + 7) / 8, br = (gr + 7) / 8;
    per[L] = bc;
    rows[L] = br;
    out->levels[L].assign((size_t)bc * br, PhysTerrainBlock{});
    std::vector<i16> nlo((size_t)bc * br), nhi((size_t)bc * br);
    for (i32 r = 0; r < br; ++r)
      for (i32 c = 0; c < bc; ++c) {
        PhysTerrainBlock& b = out->levels[L][(size_t)c + (size_t)bc * r];
        // Counted in children of this level, not in terrain cells, except at level 0 where the two
        // are the same.
        b.first_col = (i16)(c * 8);
        b.first_row = (i16)(r * 8);
        // Starts as an inverted range that any child replaces; rounding up guarantees each block
        // at least one child.
        b.min_height = 32767;
        b.max_height = -32768;
        for (i32 k = 0; k < 64; ++k) {
          // The low three bits of k give the column and the high three the row: k = 10 is column
          // 2, row 1.
          i32 cc = c * 8 + (k & 7), rr = r * 8 + (k >> 3);
          // Matters at the top level, where a 2 × 2 grid fills 4 of the 64 slots; the skipped
          // slots keep their first_bits clear.
          if (cc >= gc || rr >= gr) continue;
          size_t ci = (size_t)cc + (size_t)gc * rr;
          b.child_min[k] = lo[ci];
          b.child_max[k] = hi[ci];
          b.first_bits |= 1ull << k;
          if (L == 0) {
            b.second_bits |= 1ull << k;
            b.diagonal_bits |= 1ull << k;  // cut as Bullet cuts its quads
          }
          b.min_height = std::min(b.min_height, lo[ci]);
          b.max_height = std::max(b.max_height, hi[ci]);
        }
        // This block's range becomes a child range for the next level up.
        nlo[(size_t)c + (size_t)bc * r] = b.min_height;
        nhi[(size_t)c + (size_t)bc * r] = b.max_height;
      }
    lo.swap(nlo);
    hi.swap(nhi);
    // The next level's grid is this level's blocks, so its size must change together with the
    // swapped ranges.
    gc = bc;
    gr = br;
  }
  TerrainCollider& t = out->t;
  t.heights = out->heights.data();
  t.patches = out->levels[0].data();
  t.tiles = out->levels[1].data();
  t.quarters = out->levels[2].data();
  t.sections = out->levels[3].data();
  // Counts cells, not samples: 1024, although each row holds 1025 heights.
  t.rows = t.cols = n;
  t.patches_per_row = per[0];
  t.tiles_per_row = per[1];
  t.quarters_per_row = per[2];
  t.sections_per_row = per[3];
  t.patch_rows = rows[0];
  t.tile_rows = rows[1];
  t.quarter_rows = rows[2];
  t.section_rows = rows[3];
  // Turns grid steps and stored integers into metres: a stored height of 50 is 0.05 m.
  t.scale = v3{kCell, kUnit, kCell};
}

// 32 pieces to a row, 0.3 m apart, at heights of 0.15, 0.20 and 0.25 m. Piece 999 starts at x =
// -2.7, z = 4.5, well inside both grounds.
v3 piece_position(u32 i) { return v3{((f32)(i % 32) - 16) * 0.3f, 0.15f + 0.05f * (f32)(i % 3), ((f32)(i / 32) - 16) * 0.3f}; }

// ---- Bullet ----------------------------------------------------------------------------------

f64 g_bullet_ms[2] = {}, g_bullet_median_ms[2] = {};

// Takes the vector by value because nth_element reorders it. An even count yields the upper middle
// value: of 90 steps, the 46th smallest.
f64 median_of(std::vector<f64> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_BulletMeshStep(benchmark::State& state) {
  u32 scene = (u32)state.range(0);
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
  world.setGravity(btVector3(0, -9.81f, 0));
  std::vector<v3> v;
  std::vector<u32> t;
  Terrain ter;
  // Bullet's mesh shape refers to this triangle mesh without copying it, and the heightfield does
  // the same with `hf`, so both are declared here to outlast the shape.
  btTriangleMesh tm;
  btCollisionShape* ground_shape = nullptr;
  std::vector<float> hf;
  btTransform ground_pose;
  ground_pose.setIdentity();
  if (scene == 0) {
    mesh_data(&v, &t);
    for (size_t i = 0; i < t.size(); i += 3)
      tm.addTriangle(btVector3(v[t[i]].x, v[t[i]].y, v[t[i]].z), btVector3(v[t[i + 1]].x, v[t[i + 1]].y, v[t[i + 1]].z),
                     btVector3(v[t[i + 2]].x, v[t[i + 2]].y, v[t[i + 2]].z));
    ground_shape = new btBvhTriangleMeshShape(&tm, true);
  } else {
    terrain_build(&ter);
    hf.resize(ter.heights.size());
    // Converts the rounded millimetre heights rather than calling ground() again, so Bullet
    // collides with the same surface as our terrain.
    for (size_t i = 0; i < hf.size(); ++i) hf[i] = ter.heights[i] * kUnit;
    f32 lo = *std::min_element(hf.begin(), hf.end()), hi = *std::max_element(hf.begin(), hf.end());
    auto* field = new btHeightfieldTerrainShape(kCells + 1, kCells + 1, hf.data(), 1.0f, lo, hi, 1, PHY_FLOAT, false);
    field->setLocalScaling(btVector3(kCell, 1, kCell));
    ground_shape = field;
    // Bullet centres a heightfield between its lowest and highest values, so the body is moved by
    // the midpoint to put the heights back: -0.05 and 0.03 would need -0.01.
    ground_pose.setOrigin(btVector3(0, (lo + hi) * 0.5f, 0));
  }
  // Zero mass makes the ground static.
  btRigidBody ground_body(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, ground_shape));
  ground_body.setWorldTransform(ground_pose);
  ground_body.setFriction(0.6f);
  world.addRigidBody(&ground_body);
  btBoxShape die(btVector3(0.008f, 0.008f, 0.008f));
  btSphereShape ball(0.01f);
  std::vector<btRigidBody*> bodies;
  std::vector<btDefaultMotionState*> states;
  for (u32 i = 0; i < kPieces; ++i) {
    btCollisionShape* shape = i % 2 ? (btCollisionShape*)&ball : &die;
    // About what density 1000 gives our pieces: a 16 mm cube weighs 0.0041 kg and a ball of 10 mm
    // radius 0.0042 kg.
    f32 mass = i % 2 ? 0.0042f : 0.0041f;
    btVector3 inertia;
    shape->calculateLocalInertia(mass, inertia);
    v3 p = piece_position(i);
    btTransform tr;
    tr.setIdentity();
    tr.setOrigin(btVector3(p.x, p.y, p.z));
    auto* ms = new btDefaultMotionState(tr);
    btRigidBody::btRigidBodyConstructionInfo info(mass, ms, shape, inertia);
    info.m_friction = 0.6f;
    auto* b = new btRigidBody(info);
    b->setActivationState(DISABLE_DEACTIVATION);
    b->setLinearVelocity(btVector3(0.3f, -1.0f, 0.2f));
    world.addRigidBody(b);
    bodies.push_back(b);
    states.push_back(ms);
  }
  // Zero as the substep limit makes Bullet take one step of exactly kDt instead of dividing up
  // accumulated time.
  for (u32 i = 0; i < kSettleSteps; ++i) world.stepSimulation(kDt, 0);
  f64 total = 0;
  u64 steps = 0;
  std::vector<f64> step_ms;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    for (u32 i = 0; i < kTimedSteps; ++i) {
      // Each step is also timed alone, because the median needs single steps and the block time
      // gives just a mean.
      u64 s0 = os_time_ns();
      world.stepSimulation(kDt, 0);
      step_ms.push_back((f64)(os_time_ns() - s0) / 1e6);
    }
    f64 e = (f64)(os_time_ns() - t0) / 1e9;
    state.SetIterationTime(e / kTimedSteps);
    total += e;
    steps += kTimedSteps;
  }
  g_bullet_ms[scene] = total * 1e3 / (f64)steps;
  g_bullet_median_ms[scene] = median_of(step_ms);
  state.counters["ms_per_step"] = g_bullet_ms[scene];
  state.counters["ms_median"] = g_bullet_median_ms[scene];
  state.SetLabel(kNames[scene]);
  for (u32 i = 0; i < bodies.size(); ++i) {
    // Bodies leave the world before they are deleted, since it still holds pointers to them.
    world.removeRigidBody(bodies[i]);
    delete bodies[i];
    delete states[i];
  }
  world.removeRigidBody(&ground_body);
  delete ground_shape;
}

// ---- ours ------------------------------------------------------------------------------------

void BM_OurMeshStep(benchmark::State& state) {
  u32 scene = (u32)state.range(0), lanes = (u32)state.range(1);
  // Holds the cooked mesh, so it has to last until the world has been destroyed.
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  // Declared outside `build` because the collider points into its vectors while the world is
  // stepped.
  Terrain ter;
  PhysicsMeshBlob* blob = nullptr;
  PhysicsWorld* w = nullptr;
  // Called by the harness on lane 0, inside its first run, so setup stays out of the timed
  // iterations.
  auto build = [&] {
    PhysicsWorldDesc wd = {};
    wd.gravity = {0, -9.81f, 0};
    wd.sleep_disabled = 1;
    w = physics_world_create(&wd);
    PhysicsBodyShapeDesc g = {};
    g.friction = 0.6f;
    PhysicsBodyDesc gd = {};
    gd.type = PHYSICS_BODY_STATIC;
    if (scene == 0) {
      std::vector<v3> v;
      std::vector<u32> t;
      mesh_data(&v, &t);
      // The source vectors end with this block, while the blob lives on in the arena.
      blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
      g.mesh = blob;
    } else {
      terrain_build(&ter);
      g.collider.type = ColliderType_Terrain;
      g.collider.terrain = ter.t;
      // Our terrain extends from its corner, whereas Bullet's is centred, so the body is placed at
      // the corner to line the two up.
      gd.position = v3{kOrigin, 0, kOrigin};
    }
    gd.shapes = &g;
    gd.shape_count = 1;
    physics_body_create(w, &gd);
    for (u32 i = 0; i < kPieces; ++i) {
      PhysicsBodyShapeDesc s = {};
      // Odd pieces are spheres and even ones boxes, the same split as in the Bullet world.
      if (i % 2) {
        s.collider.type = ColliderType_Sphere;
        s.collider.sphere.radius = 0.01f;
      } else {
        s.collider.type = ColliderType_Box;
        s.collider.box.half_size = v3{0.008f, 0.008f, 0.008f};
      }
      s.density = 1000.0f;
      s.friction = 0.6f;
      PhysicsBodyDesc d = {};
      d.type = PHYSICS_BODY_DYNAMIC;
      d.position = piece_position(i);
      d.linear_velocity = v3{0.3f, -1.0f, 0.2f};
      d.shapes = &s;
      d.shape_count = 1;
      physics_body_create(w, &d);
    }
  };
  std::vector<f64> step_ms;
  f64 stage_ms[PHYS_TIME_COUNT] = {};
  f64 ms = bench_physics_on_lanes(state, lanes, kDt, kSettleSteps, kTimedSteps,
                                  [&] {
                                    build();
                                    return w;
                                  },
                                  [&](PhysicsWorld* world) {
                                    // The world goes first, because its ground shape was made from
                                    // the blob in the arena.
                                    physics_world_destroy(world);
                                    arena_destroy(arena);
                                  },
                                  &step_ms, stage_ms);
  // Needs the variable to exist, whatever its value, and at least one timed step, since the sums
  // are divided by the step count.
  if (getenv("QX_BENCH_STAGES") && !step_ms.empty()) {
    // Must follow the order of the values from physics_world_get_step_times. A stage added without
    // a name here would leave a null pointer to be printed.
    static const char* names[PHYS_TIME_COUNT] = {"total", "commands", "broadphase", "narrowphase", "contact_states",
                                                 "prepare", "integrate", "warm_start", "solve", "relax",
                                                 "finalize", "sleep", "sensors"};
    fprintf(stderr, "%s %u lanes, us per step:", kNames[scene], lanes);
    // Sums in milliseconds over all timed steps become mean microseconds per step: 180 ms over 90
    // steps prints 2000.0.
    for (u32 k = 0; k < PHYS_TIME_COUNT; ++k) fprintf(stderr, " %s %.1f", names[k], stage_ms[k] * 1e3 / (f64)step_ms.size());
    fprintf(stderr, "\n");
  }
  f64 median = median_of(step_ms);
  state.counters["ms_median"] = median;
  f64 steps_ms = 0;
  for (f64 x : step_ms) steps_ms += x;
  steps_ms = step_ms.empty() ? 0 : steps_ms / (f64)step_ms.size();
  state.counters["ms_steps"] = steps_ms;
  // Skipped when Bullet's benchmark for this scene has not run, since its stored mean is then
  // zero.
  if (g_bullet_ms[scene] > 0 && steps_ms > 0) state.counters["vs_bullet_steps"] = g_bullet_ms[scene] / steps_ms;
  if (g_bullet_ms[scene] > 0) state.counters["vs_bullet"] = g_bullet_ms[scene] / ms;
  if (g_bullet_median_ms[scene] > 0 && median > 0) state.counters["vs_bullet_median"] = g_bullet_median_ms[scene] / median;
  state.SetLabel(kNames[scene]);
}

// Registered before our benchmark so that both scenes' Bullet figures exist when it divides by
// them. Three iterations of 30 steps give the median 90 samples.
BENCHMARK(BM_BulletMeshStep)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurMeshStep)->ArgsProduct({{0, 1}, {1, 8}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
