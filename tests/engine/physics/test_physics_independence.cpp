// A throw's result depends only on the bodies it meets.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

struct Throw {
  v3 pos;
  quat rot;
  v3 vel;
  v3 spin;
};

u32 xorshift(u32* s) {
  u32 x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *s = x;
}
f32 rnd(u32* s, f32 lo, f32 hi) { return lo + (hi - lo) * (f32)(xorshift(s) >> 8) * (1.0f / 16777216.0f); }

Throw make_throw(u32* s, v3 at) {
  Throw t;
  t.pos = v3{at.x, rnd(s, 0.05f, 0.15f), at.z};
  v3 axis = {rnd(s, -1, 1), rnd(s, -1, 1), rnd(s, -1, 1)};
  f32 l = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z) + 1e-6f;
  f32 a = rnd(s, 0, 3.14159f);
  f32 sn = std::sin(a * 0.5f) / l;
  t.rot = quat{axis.x * sn, axis.y * sn, axis.z * sn, std::cos(a * 0.5f)};
  t.vel = v3{rnd(s, -1.5f, 1.5f), rnd(s, -1, 0), rnd(s, -1.5f, 1.5f)};
  t.spin = v3{rnd(s, -20, 20), rnd(s, -20, 20), rnd(s, -20, 20)};
  return t;
}

struct Pose {
  v3 p;
  quat q;
};

// The tables and dice of the runs: a box table or a flat triangle mesh (1 m quads), box dice or
// octahedra.
struct Kit {
  Arena* arena = nullptr;
  PhysicsMeshBlob* mesh = nullptr;
  HullBlob* d8 = nullptr;
  Kit() {
    arena = arena_create(64ull << 20, 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::vector<v3> v;
    std::vector<u32> t;
    const u32 n = 60;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) v.push_back(v3{-30.0f + (f32)i, 0.0f, -30.0f + (f32)j});
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    mesh = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    const f32 e = 0.011f;
    v3 pts[6] = {{e, 0, 0}, {-e, 0, 0}, {0, e, 0}, {0, -e, 0}, {0, 0, e}, {0, 0, -e}};
    HullBuildDesc hd = {pts, 6, 0, 0};
    hull_build(&hd, &alloc, &d8);
  }
  ~Kit() { arena_destroy(arena); }
};

PhysicsWorld* build(const Kit& kit, bool mesh_table, bool hull_dice, u32 others, u32 seed, PhysicsHandle* die);

// Throws die 0 (and `others` far-away dice) on `lanes` lanes, returns die 0's pose after each step.
std::vector<Pose> run(u32 lanes, const Kit& kit, bool mesh_table, bool hull_dice, u32 others, u32 steps, u32 seed) {
  std::vector<Pose> out;
  PhysicsWorld* w = nullptr;
  PhysicsHandle die = {};
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) w = build(kit, mesh_table, hull_dice, others, seed, &die);
    lane_barrier_sync();
    for (u32 k = 0; k < steps; ++k) {
      physics_step_dt(w, kDt);
      if (lane == 0) {
        Pose p;
        physics_body_get_pose(w, die, &p.p, &p.q);
        out.push_back(p);
      }
    }
  });
  physics_world_destroy(w);
  return out;
}

PhysicsWorld* build(const Kit& kit, bool mesh_table, bool hull_dice, u32 others, u32 seed, PhysicsHandle* die) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc table = box_shape(v3{30.0f, 0.05f, 30.0f});
  if (mesh_table) {
    table = {};
    table.mesh = kit.mesh;
  }
  table.friction = 0.5f;
  PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, mesh_table ? 0.0f : -0.05f, 0}, &table, 1);
  physics_body_create(w, &td);
  PhysicsBodyShapeDesc s = box_shape(v3{0.008f, 0.008f, 0.008f}, (1.0f / 60.0f) / (0.016f * 0.016f * 0.016f));
  if (hull_dice) {
    s.collider.type = ColliderType_Hull;
    s.collider.hull.hull = kit.d8;
    s.collider.hull.scale = 1.0f;
  }
  s.friction = 0.5f;
  s.restitution = 0.25f;
  u32 rng = seed;
  Throw first = make_throw(&rng, v3{0, 0, 0});
  u32 other_rng = seed * 7919u + 1u;
  std::vector<Throw> throws;
  throws.push_back(first);
  for (u32 i = 0; i < others; ++i) throws.push_back(make_throw(&other_rng, v3{-10.0f + 2.0f * (f32)(i % 10), 0, 3.0f + 2.0f * (f32)(i / 10)}));
  // Die 0 is created in the middle of the others.
  std::vector<PhysicsHandle> h(throws.size());
  for (u32 k = 0; k < throws.size(); ++k) {
    u32 i = (k + others / 2) % (u32)throws.size();
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, throws[i].pos, &s, 1);
    d.rotation = throws[i].rot;
    d.linear_velocity = throws[i].vel;
    d.angular_velocity = throws[i].spin;
    h[i] = physics_body_create(w, &d);
  }
  *die = h[0];
  return w;
}

// The same throw alone and among 99 dice thrown metres away (die 0 created amid them, so that
// its contacts take other places in the solver's batches and colours) gives the same pose bits at
// every step, on 1 and 8 lanes, on a box and a mesh table, for box dice and octahedra.
TEST(PhysicsIndependence, ThrowAloneAndAmongFarDiceEndsTheSame) {
  Kit* made = nullptr;
  run_lanes(1, [&](u32) { made = new Kit(); });
  const Kit& kit = *made;
  for (u32 config = 0; config < 4; ++config) {
    bool mesh_table = config & 1, hull_dice = config & 2;
    u32 differ = 0;
    for (u32 seed = 1; seed <= 3; ++seed) {
      std::vector<Pose> alone, among, among8;
      alone = run(1, kit, mesh_table, hull_dice, 0, 90, seed * 2654435761u);
      among = run(1, kit, mesh_table, hull_dice, 99, 90, seed * 2654435761u);
      among8 = run(8, kit, mesh_table, hull_dice, 99, 90, seed * 2654435761u);
      u32 first = ~0u;
      for (u32 k = 0; k < alone.size(); ++k)
        if (memcmp(&alone[k], &among[k], sizeof(Pose)) != 0 || memcmp(&alone[k], &among8[k], sizeof(Pose)) != 0) {
          first = k;
          break;
        }
      differ += first != ~0u;
      EXPECT_EQ(first, ~0u) << (mesh_table ? "mesh" : "box") << " table, " << (hull_dice ? "d8" : "d6") << ", seed "
                            << seed << ": differs from step " << first;
    }
  }
  run_lanes(1, [&](u32) { delete made; });
}

}  // namespace
