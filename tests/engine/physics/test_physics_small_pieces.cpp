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
constexpr f32 kDieDensity = 0.040f / (0.034f * 0.034f * 0.034f);  // the game's 34 mm die weighs 40 g

// A cube of edge `edge` with its corners cut by a tenth of the edge, cooked as a hull.
HullBlob* die_hull(Arena* arena, f32 edge) {
  HullBlob* out = bevelled_die_hull(arena, 0.5f * edge, 0.1f * edge);
  EXPECT_NE(out, nullptr);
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

// Dice of 12 to 40 mm thrown from 20-40 cm with spin: every one asleep within 5 s on the table,
// resting within 2 degrees of flat, and the faces fair (chi-square over the six faces under 20.52,
// the p = 0.001 bound for 5 degrees of freedom). Bevelled hulls, and the game's d6: a 34 mm box
// with its friction, restitution and speed limits. A die that nearly balanced on an edge used to
// fall asleep there while it slowly tipped over (one throw in a few hundred).
void thrown_dice() {
  Arena* arena = arena_create(1ull << 20, 0);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const u32 throws = 60;  // the sanitizer builds check the same rules on fewer throws
#else
  const u32 throws = 500;
#endif
  struct Kind {
    f32 edge;
    bool box;
  };
  for (Kind kind : {Kind{0.012f, false}, Kind{0.016f, false}, Kind{0.025f, false}, Kind{0.040f, false},
                    Kind{0.034f, true}}) {
    f32 edge = kind.edge;
    SCOPED_TRACE(::testing::Message() << edge * 1e3f << (kind.box ? " mm box die" : " mm die"));
    HullBlob* hull = die_hull(arena, edge);
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f), u01(0.0f, 1.0f);
    u32 faces[6] = {}, awake = 0, below = 0, tilted = 0;
    f32 worst = 0.0f;
    // One table for all throws of a kind, each die removed after its throw (creating a world costs
    // far more than a throw; the throws end bitwise as they do each in a fresh world).
    Table t;
    for (u32 i = 0; i < throws; ++i) {
      PhysicsBodyShapeDesc s;
      PhysicsBodyDesc d = t.die(hull, v3{0, 0.2f + 0.2f * u01(rng), 0}, &s);
      if (kind.box) {
        s = box_shape(v3{0.5f * edge, 0.5f * edge, 0.5f * edge}, kDieDensity);
        s.friction = 0.45f;
        s.restitution = 0.38f;
        d.max_linear_speed = 6.0f;
        d.max_angular_speed = 70.0f;
      }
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
      physics_body_destroy(t.w, b);
    }
    f32 chi = 0.0f, expect = (f32)throws / 6.0f;
    for (u32 f = 0; f < 6; ++f) chi += ((f32)faces[f] - expect) * ((f32)faces[f] - expect) / expect;
    EXPECT_EQ(awake, 0u);
    EXPECT_EQ(below, 0u);
    EXPECT_LT(chi, 20.52f);
    EXPECT_EQ(tilted, 0u) << "worst " << worst << " degrees";
  }
  arena_destroy(arena);
}

// A die set down at rest on one of its edges, a little off balance, tips over and falls asleep flat
// (it used to fall asleep on the edge: its slowly growing motion stayed under the sleep threshold).
void nearly_balanced() {
  Arena* arena = arena_create(1ull << 20, 0);
  for (f32 edge : {0.016f, 0.034f}) {
    HullBlob* hull = die_hull(arena, edge);
    for (u32 box = 0; box < 2; ++box) {
      for (f32 off_degrees : {0.01f, 0.03f, 0.1f}) {
        SCOPED_TRACE(::testing::Message() << edge * 1e3f << (box ? " mm box die, " : " mm die, ") << off_degrees
                                          << " degrees off balance");
        Table t;
        PhysicsBodyShapeDesc s;
        f32 angle = (45.0f - off_degrees) * 0.017453293f;
        // Resting on the edge along z: the centre stands half a face diagonal over the table.
        f32 lift = 0.5f * edge * (std::cos(angle) + std::sin(angle));
        PhysicsBodyDesc d = t.die(hull, v3{0, lift, 0}, &s);
        if (box) s = box_shape(v3{0.5f * edge, 0.5f * edge, 0.5f * edge}, kDieDensity);
        d.rotation = quat{0, 0, std::sin(0.5f * angle), std::cos(0.5f * angle)};
        PhysicsHandle b = physics_body_create(t.w, &d);
        for (u32 k = 0; k < 300 && (k == 0 || physics_body_is_awake(t.w, b)); ++k) physics_step_dt(t.w, kDt);
        quat q;
        physics_body_get_pose(t.w, b, nullptr, &q);
        u32 face = 0;
        f32 tilt = 0.0f;
        up_face(q, &face, &tilt);
        EXPECT_FALSE(physics_body_is_awake(t.w, b));
        EXPECT_LT(tilt, 2.0f) << "degrees";
      }
    }
  }
  arena_destroy(arena);
}

// Run on a lane: hull building and the hull contacts take scratch from the lane's arenas.
TEST(PhysicsSmallPieces, DieDroppedFlatSleepsWithoutSpin) { run_lanes(1, [](u32) { dropped_flat(); }); }
TEST(PhysicsSmallPieces, ThrownDiceSleepFlatWithFairFaces) { run_lanes(1, [](u32) { thrown_dice(); }); }
TEST(PhysicsSmallPieces, DieNearlyBalancedOnAnEdgeTipsOver) { run_lanes(1, [](u32) { nearly_balanced(); }); }

}  // namespace
