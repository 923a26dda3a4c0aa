// Small pieces at the world's default settings: bevelled dice of 12 to 40 mm dropped flat or thrown
// with spin come to rest flat on the table and fall asleep, with fair faces.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kDieDensity = 1200.0f;  // a 16 mm die weighs 4.9 g, the 34 mm one 47 g

// A cube of edge `edge` with its corners cut by a tenth of the edge, cooked as a hull.
HullBlob* die_hull(Arena* arena, f32 edge) {
  f32 half = 0.5f * edge, bevel = 0.1f * edge;
  std::vector<v3> pts;
  for (i32 x = -1; x <= 1; x += 2)
    for (i32 y = -1; y <= 1; y += 2)
      for (i32 z = -1; z <= 1; z += 2) {
        v3 c = {x * half, y * half, z * half};
        pts.push_back(v3{c.x - x * bevel, c.y, c.z});
        pts.push_back(v3{c.x, c.y - y * bevel, c.z});
        pts.push_back(v3{c.x, c.y, c.z - z * bevel});
      }
  HullBuildDesc d = {};
  d.points = pts.data();
  d.count = (u32)pts.size();
  HullBlob* out = nullptr;
  Allocator a;
  arena_allocator(&a, arena);
  EXPECT_EQ(hull_build(&d, &a, &out), (u32)HULL_BUILD_OK);
  return out;
}

struct Table {
  PhysicsWorld* w;
  Table() {
    PhysicsWorldDesc wd = {};
    wd.gravity = {0, -9.81f, 0};
    w = physics_world_create(&wd);
    PhysicsBodyShapeDesc t = box_shape(v3{10, 0.02f, 10});
    t.friction = 0.5f;
    t.restitution = 0.3f;
    PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.02f, 0}, &t, 1);
    physics_body_create(w, &td);
  }
  ~Table() { physics_world_destroy(w); }
  PhysicsBodyDesc die(const HullBlob* hull, v3 position, PhysicsBodyShapeDesc* s) {
    *s = {};
    s->collider.type = ColliderType_Hull;
    s->collider.hull.hull = hull;
    s->collider.hull.scale = 1.0f;
    s->density = kDieDensity;
    s->friction = 0.5f;
    s->restitution = 0.3f;
    return body_desc(PHYSICS_BODY_DYNAMIC, position, s, 1);
  }
};

// The die's face pointing up and its tilt from flat (degrees).
void up_face(quat q, u32* face, f32* tilt) {
  f32 best = 0.0f;
  for (u32 i = 0; i < 3; ++i) {
    v3 e = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    f32 c = quat_rotate(q, e).y;
    if (std::fabs(c) > best) {
      best = std::fabs(c);
      *face = 2 * i + (c < 0.0f ? 1u : 0u);
    }
  }
  *tilt = std::acos(std::min(1.0f, best)) * 57.29578f;
}

void dropped_flat() {
  Arena* arena = arena_create(1ull << 20, 0);
  for (f32 edge : {0.012f, 0.016f, 0.034f}) {
    SCOPED_TRACE(::testing::Message() << edge * 1e3f << " mm die");
    HullBlob* hull = die_hull(arena, edge);
    Table t;
    PhysicsBodyShapeDesc s;
    PhysicsBodyDesc d = t.die(hull, v3{0, 0.5f * edge + 0.006f, 0}, &s);
    PhysicsHandle b = physics_body_create(t.w, &d);
    f32 spin = 0.0f;
    u32 asleep_at = 0;
    for (u32 k = 0; k < 180 && !asleep_at; ++k) {
      physics_step_dt(t.w, kDt);
      v3 v, a;
      physics_body_get_velocity(t.w, b, &v, &a);
      spin = std::max(spin, std::sqrt(v3_dot(a, a)));
      if (!physics_body_is_awake(t.w, b)) asleep_at = k + 1;
    }
    EXPECT_LT(spin, 1.0f) << "rad/s";
    EXPECT_GT(asleep_at, 0u) << "still awake after 3 s";
  }
  arena_destroy(arena);
}

// Dice of 12 to 40 mm thrown from 20-40 cm with spin: every one asleep within 5 s on the table and
// the faces fair (chi-square over the six faces under 20.52, the p = 0.001 bound for 5 degrees of
// freedom); all but a rare one rest within 2 degrees of flat.
void thrown_dice() {
  Arena* arena = arena_create(1ull << 20, 0);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const u32 throws = 60;  // the sanitizer builds check the same rules on fewer throws
#else
  const u32 throws = 500;
#endif
  for (f32 edge : {0.012f, 0.016f, 0.025f, 0.040f}) {
    SCOPED_TRACE(::testing::Message() << edge * 1e3f << " mm die");
    HullBlob* hull = die_hull(arena, edge);
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f), u01(0.0f, 1.0f);
    u32 faces[6] = {}, awake = 0, below = 0, tilted = 0;
    f32 worst = 0.0f;
    for (u32 i = 0; i < throws; ++i) {
      Table t;
      PhysicsBodyShapeDesc s;
      PhysicsBodyDesc d = t.die(hull, v3{0, 0.2f + 0.2f * u01(rng), 0}, &s);
      d.rotation = quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
      d.linear_velocity = {0.5f * u(rng), 0, 0.5f * u(rng)};
      d.angular_velocity = {20 * u(rng), 20 * u(rng), 20 * u(rng)};
      PhysicsHandle b = physics_body_create(t.w, &d);
      // 5 s at most; the body joins the world in the first step.
      for (u32 k = 0; k < 300 && (k == 0 || physics_body_is_awake(t.w, b)); ++k) physics_step_dt(t.w, kDt);
      awake += physics_body_is_awake(t.w, b);
      v3 p;
      quat q;
      physics_body_get_pose(t.w, b, &p, &q);
      below += p.y < 0.0f;
      u32 face = 0;
      f32 tilt = 0.0f;
      up_face(q, &face, &tilt);
      faces[face]++;
      tilted += tilt > 2.0f;
      worst = std::max(worst, tilt);
    }
    f32 chi = 0.0f, expect = (f32)throws / 6.0f;
    for (u32 f = 0; f < 6; ++f) chi += ((f32)faces[f] - expect) * ((f32)faces[f] - expect) / expect;
    EXPECT_EQ(awake, 0u);
    EXPECT_EQ(below, 0u);
    EXPECT_LT(chi, 20.52f);
    // A die with flat corner cuts can come to rest on one of its small corner facets: rare, but
    // not yet never (two in these 2000 throws).
    EXPECT_LE(tilted * 200, throws) << "worst " << worst << " degrees";
  }
  arena_destroy(arena);
}

// Run on a lane: hull building and the hull contacts take scratch from the lane's arenas.
TEST(PhysicsSmallPieces, DieDroppedFlatSleepsWithoutSpin) { run_lanes(1, [](u32) { dropped_flat(); }); }
TEST(PhysicsSmallPieces, ThrownDiceSleepFlatWithFairFaces) { run_lanes(1, [](u32) { thrown_dice(); }); }

}  // namespace
