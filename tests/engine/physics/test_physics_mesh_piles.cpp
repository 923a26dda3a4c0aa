// Piles on triangle-mesh tables: a stack of chips stands wherever it is put on the mesh (over a
// vertex, across an edge, inside one triangle) as it does on a box table, and dice thrown on a
// mesh come to rest on its surface.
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
constexpr f32 kChipRadius = 0.0195f, kChipHalf = 0.00165f, kChipMass = 0.010f;

// A game chip (a 32-sided prism of 39 x 3.3 mm) and a flat mesh of 20 x 20 cells of 0.2 m whose
// top lies at y = 0, a vertex at the origin.
struct MeshKit {
  Arena* arena = nullptr;
  HullBlob* chip = nullptr;
  PhysicsMeshBlob* mesh = nullptr;
  PhysicsMeshBlob* fine = nullptr;  // 80 x 80 cells of 25 mm, diagonals alternating
  HullBlob* die = nullptr;          // a 16 mm cube with its corners cut by a tenth of its edge
  MeshKit() {
    arena = arena_create(64ull << 20, 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::vector<v3> pts;
    for (u32 i = 0; i < 32; ++i) {
      f32 a = 6.2831853f * (f32)i / 32.0f;
      pts.push_back(v3{kChipRadius * std::cos(a), -kChipHalf, kChipRadius * std::sin(a)});
      pts.push_back(v3{kChipRadius * std::cos(a), kChipHalf, kChipRadius * std::sin(a)});
    }
    HullBuildDesc hd = {pts.data(), (u32)pts.size(), 0, 0};
    EXPECT_EQ(hull_build(&hd, &alloc, &chip), (u32)HULL_BUILD_OK);
    const u32 n = 20;
    const f32 cell = 0.2f, o = -0.5f * cell * (f32)n;
    std::vector<v3> v;
    std::vector<u32> t;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) v.push_back(v3{o + cell * (f32)i, 0.0f, o + cell * (f32)j});
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    mesh = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    v.clear();
    t.clear();
    const u32 m = 80;
    const f32 small = 0.025f, so = -0.5f * small * (f32)m;
    for (u32 j = 0; j <= m; ++j)
      for (u32 i = 0; i <= m; ++i) v.push_back(v3{so + small * (f32)i, 0.0f, so + small * (f32)j});
    for (u32 j = 0; j < m; ++j)
      for (u32 i = 0; i < m; ++i) {
        u32 a = j * (m + 1) + i, b = a + 1, c = a + m + 1, d = c + 1;
        if ((i + j) & 1) t.insert(t.end(), {a, c, b, b, c, d});
        else t.insert(t.end(), {a, c, d, a, d, b});
      }
    fine = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    die = bevelled_die_hull(arena, 0.008f, 0.0016f);
    EXPECT_NE(die, nullptr);
  }
  ~MeshKit() { arena_destroy(arena); }
};

PhysicsWorld* table_world(const MeshKit& kit, bool mesh_table) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc t = box_shape(v3{2.0f, 0.05f, 2.0f});
  if (mesh_table) {
    t = {};
    t.mesh = kit.mesh;
  }
  t.friction = 0.5f;
  PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, mesh_table ? 0.0f : -0.05f, 0}, &t, 1);
  physics_body_create(w, &td);
  return w;
}

struct StackResult {
  f32 height;  // top of the stack over its placed height
  f32 drift;   // largest distance of a chip from where it was placed (m)
  u32 awake;
  std::vector<u8> bits;  // the final poses
};

// `count` chips stacked flush at `at` on a mesh or box table, stepped `steps` on `lanes` lanes.
StackResult chip_stack(const MeshKit& kit, bool mesh_table, v3 at, u32 count, u32 steps, u32 lanes) {
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> chips;
  std::vector<v3> placed;
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = table_world(kit, mesh_table);
      PhysicsBodyShapeDesc s = {};
      s.collider.type = ColliderType_Hull;
      s.collider.hull.hull = kit.chip;
      s.collider.hull.scale = 1.0f;
      s.density = kChipMass / (3.14159265f * kChipRadius * kChipRadius * 2 * kChipHalf);
      s.friction = 0.5f;
      for (u32 i = 0; i < count; ++i) {
        v3 p = {at.x, kChipHalf + (f32)i * 2 * kChipHalf, at.z};
        PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
        chips.push_back(physics_body_create(w, &d));
        placed.push_back(p);
      }
    }
    lane_barrier_sync();
    for (u32 k = 0; k < steps; ++k) physics_step_dt(w, kDt);
  });
  StackResult out = {0, 0, 0, {}};
  f32 top = 0;
  for (u32 i = 0; i < count; ++i) {
    v3 p;
    quat q;
    physics_body_get_pose(w, chips[i], &p, &q);
    top = std::max(top, p.y + kChipHalf);
    out.drift = std::max(out.drift, std::sqrt(v3_len_sq(v3_sub(p, placed[i]))));
    out.awake += physics_body_is_awake(w, chips[i]);
    const u8* pb = (const u8*)&p;
    const u8* qb = (const u8*)&q;
    out.bits.insert(out.bits.end(), pb, pb + sizeof(p));
    out.bits.insert(out.bits.end(), qb, qb + sizeof(q));
  }
  out.height = top / ((f32)count * 2 * kChipHalf);
  physics_world_destroy(w);
  return out;
}

// A stack of 20 chips on a triangle-mesh table keeps its height for 2 s and falls asleep wherever
// it stands: over a vertex, across an edge, inside one triangle. It used to topple within 2 s
// (the support of a pile made at rest reached its contacts with other pieces but not the mesh's,
// so the lowest chip took the whole stack's fall); the same stack on a box table is the reference.
// 1 and 8 lanes give the same bits.
TEST(PhysicsMeshPiles, ChipStackStandsAtAVertexAnEdgeAndInsideATriangle) {
  MeshKit* kit = nullptr;
  run_lanes(1, [&](u32) { kit = new MeshKit(); });
  const struct {
    const char* name;
    v3 at;
    bool mesh;
  } spots[] = {{"box table", {0.07f, 0, 0.05f}, false},
               {"mesh vertex", {0, 0, 0}, true},
               {"mesh edge", {0.1f, 0, 0}, true},
               {"mesh diagonal", {0.1f, 0, 0.1f}, true},
               {"mesh triangle", {0.07f, 0, 0.05f}, true}};
  for (const auto& spot : spots) {
    StackResult one = chip_stack(*kit, spot.mesh, spot.at, 20, 120, 1);
    EXPECT_GT(one.height, 0.97f) << spot.name;
    EXPECT_LT(one.height, 1.03f) << spot.name;
    EXPECT_LT(one.drift, 0.005f) << spot.name << ": " << one.drift * 1e3f << " mm";
    EXPECT_EQ(one.awake, 0u) << spot.name;
    if (spot.mesh) {
      StackResult eight = chip_stack(*kit, spot.mesh, spot.at, 20, 120, 8);
      EXPECT_TRUE(one.bits == eight.bits) << spot.name;
    }
  }
  run_lanes(1, [&](u32) { delete kit; });
}

// The lowest point of a 16 mm die (a box, or the bevelled hull whose corners lie on the box's
// edges) at pose q, p: the box's lowest corner.
f32 die_bottom(v3 p, quat q) {
  v3 x = quat_rotate(q, v3{0.008f, 0, 0}), y = quat_rotate(q, v3{0, 0.008f, 0}), z = quat_rotate(q, v3{0, 0, 0.008f});
  return p.y - std::fabs(x.y) - std::fabs(y.y) - std::fabs(z.y);
}

// Dice thrown with spin onto a flat mesh of 25 mm cells come to rest on its surface: no die lies
// more than 0.5 mm inside it. A corner of a triangle under a tilted die used to give the die's face
// as the contact normal, and the die fell asleep with an edge 1-2 mm inside the table.
TEST(PhysicsMeshPiles, ThrownDiceRestOnTheMeshSurface) {
  MeshKit* kit = nullptr;
  run_lanes(1, [&](u32) { kit = new MeshKit(); });
  u32 deep = 0, awake = 0, count = 0;
  f32 deepest = 0.0f;
  run_lanes(1, [&](u32) {
    for (u32 seed = 1; seed <= 4; ++seed) {
      PhysicsWorldDesc wd = {};
      wd.gravity = {0, -9.81f, 0};
      PhysicsWorld* w = physics_world_create(&wd);
      PhysicsBodyShapeDesc t = {};
      t.mesh = kit->fine;
      t.friction = 0.6f;
      t.restitution = 0.2f;
      PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, 0, 0}, &t, 1);
      physics_body_create(w, &td);
      u32 rng = seed * 747796405u + 1u;
      auto rnd = [&rng](f32 lo, f32 hi) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return lo + (hi - lo) * (f32)(rng >> 8) * (1.0f / 16777216.0f);
      };
      std::vector<PhysicsHandle> dice;
      for (u32 i = 0; i < 64; ++i) {
        PhysicsBodyShapeDesc s = box_shape(v3{0.008f, 0.008f, 0.008f}, 1000.0f);
        if (i & 1) {
          s = {};
          s.collider.type = ColliderType_Hull;
          s.collider.hull.hull = kit->die;
          s.collider.hull.scale = 1.0f;
          s.density = 1000.0f;
        }
        s.friction = 0.6f;
        s.restitution = 0.2f;
        PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{-0.42f + 0.12f * (f32)(i % 8), rnd(0.05f, 0.15f), -0.42f + 0.12f * (f32)(i / 8)}, &s, 1);
        d.rotation = quat_normalize(quat{rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1)});
        d.linear_velocity = {rnd(-0.3f, 0.3f), -1.0f, rnd(-0.3f, 0.3f)};
        d.angular_velocity = {rnd(-15, 15), rnd(-15, 15), rnd(-15, 15)};
        dice.push_back(physics_body_create(w, &d));
      }
      for (u32 k = 0; k < 300; ++k) {
        physics_step_dt(w, kDt);
        u32 still = 0;
        for (PhysicsHandle h : dice) still += physics_body_is_awake(w, h);
        if (!still) break;
      }
      for (PhysicsHandle h : dice) {
        v3 p;
        quat q;
        physics_body_get_pose(w, h, &p, &q);
        f32 depth = -die_bottom(p, q);
        deepest = std::max(deepest, depth);
        deep += depth > 0.0005f;
        awake += physics_body_is_awake(w, h);
        count++;
      }
      physics_world_destroy(w);
    }
  });
  EXPECT_EQ(deep, 0u) << "of " << count << " dice; deepest " << deepest * 1e3f << " mm";
  EXPECT_EQ(awake, 0u);
  run_lanes(1, [&](u32) { delete kit; });
}

}  // namespace
