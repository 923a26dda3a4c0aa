// Resting piles at the world's default settings (gravity only, as the game passes them): a card on
// the table and loose piles of cards, chips and coins keep their true height, with sleeping on (the
// game's setting) and off, and do not wander sideways.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"
#include "engine/physics/physics_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

struct PileCase {
  const char* what;
  v3 half;       // box half extents: x, thickness / 2, z (m)
  f32 mass;      // kg per piece
  u32 count;
  f32 seconds;
  f32 min_height;  // share of the true height kept
  u32 prism_sides; // 0: a box; else a prism of this many sides, radius half.x, height 2 half.y
};

struct PileResult {
  f32 height;    // top of the pile over the table (m)
  f32 lowest;    // bottom of the lowest piece; negative: into the table
  f32 off_axis;  // largest horizontal offset of a centre seen in the run
};

// A prism of `sides` sides around the y axis (a poker chip's hull).
HullBlob* prism_hull(Arena* arena, u32 sides, f32 radius, f32 half_height) {
  std::vector<v3> pts;
  for (u32 i = 0; i < sides; ++i) {
    f32 a = 6.2831853f * (f32)i / (f32)sides;
    pts.push_back(v3{radius * std::cos(a), -half_height, radius * std::sin(a)});
    pts.push_back(v3{radius * std::cos(a), half_height, radius * std::sin(a)});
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

PileResult run_pile(const PileCase& c, u32 sleep_disabled) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  wd.sleep_disabled = sleep_disabled;
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc table = box_shape(v3{1.0f, 0.02f, 1.0f});
  table.friction = 0.5f;
  PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.02f, 0}, &table, 1);
  physics_body_create(w, &td);
  PhysicsBodyShapeDesc s = box_shape(c.half);
  s.density = c.mass / (8.0f * c.half.x * c.half.y * c.half.z);
  Arena* arena = nullptr;
  if (c.prism_sides) {
    arena = arena_create(1ull << 20, 0);
    s.collider.type = ColliderType_Hull;
    s.collider.hull.hull = prism_hull(arena, c.prism_sides, c.half.x, c.half.y);
    s.collider.hull.scale = 1.0f;
    f32 area = 0.5f * (f32)c.prism_sides * c.half.x * c.half.x * std::sin(6.2831853f / (f32)c.prism_sides);
    s.density = c.mass / (area * 2.0f * c.half.y);
  }
  s.friction = 0.5f;
  std::vector<PhysicsHandle> pieces;
  for (u32 i = 0; i < c.count; ++i) {
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{0, c.half.y * (1.0f + 2.0f * (f32)i), 0}, &s, 1);
    pieces.push_back(physics_body_create(w, &d));
  }
  PileResult r = {0, 1e9f, 0};
  u32 steps = (u32)(c.seconds / kDt + 0.5f);
  for (u32 k = 0; k < steps; ++k) {
    physics_step_dt(w, kDt);
    for (PhysicsHandle h : pieces) {
      v3 p;
      physics_body_get_pose(w, h, &p, nullptr);
      r.off_axis = std::max(r.off_axis, std::sqrt(p.x * p.x + p.z * p.z));
    }
  }
  for (PhysicsHandle h : pieces) {
    v3 p;
    physics_body_get_pose(w, h, &p, nullptr);
    r.height = std::max(r.height, p.y + c.half.y);
    r.lowest = std::min(r.lowest, p.y - c.half.y);
  }
  physics_world_destroy(w);
  if (arena) arena_destroy(arena);
  return r;
}

// Game sizes: a card 63 × 3 × 88 mm of 15 g, a chip 39 × 3.4 mm of 14 g (as a box and as the
// game's 24-sided prism) and a coin 48 × 8 mm of 30 g (as boxes). Soft contacts used to give way in
// proportion to the load above them: one card sank 0.12 mm into the table, ten cards kept 38.8% of
// their height, twenty chips 30.2% and ten coins 57.7%. The piles start at rest from nothing: a
// 50-card column used to crush itself to a fifth of its height within ten steps and topple (and,
// kept awake, later tipped over from a slowly growing tilt), and twenty chip prisms leaned and slid
// off their axis.
TEST(PhysicsSolverScenes, RestingPilesKeepTheirHeight) {
  run_lanes(1, [](u32) {
  const PileCase cases[] = {
      {"one card", {0.0315f, 0.0015f, 0.044f}, 0.015f, 1, 5, 0.98f},
      {"10 loose cards", {0.0315f, 0.0015f, 0.044f}, 0.015f, 10, 5, 0.97f},
      {"20 chips", {0.0195f, 0.0017f, 0.0195f}, 0.014f, 20, 5, 0.97f},
      {"10 coins", {0.024f, 0.004f, 0.024f}, 0.030f, 10, 5, 0.97f},
      {"20 chip hulls", {0.0195f, 0.0017f, 0.0195f}, 0.014f, 20, 5, 0.97f, 24},
      {"50-card column", {0.0315f, 0.0015f, 0.044f}, 0.015f, 50, 10, 0.95f},
  };
  for (u32 sleep_disabled : {0u, 1u}) {
    for (const PileCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (sleep_disabled ? ", sleeping off" : ", sleeping on"));
      PileResult r = run_pile(c, sleep_disabled);
      f32 truth = 2.0f * c.half.y * (f32)c.count;
      EXPECT_GE(r.height, c.min_height * truth) << "height " << r.height * 1e3f << " mm of " << truth * 1e3f;
      EXPECT_LE(r.height, 1.005f * truth) << "height " << r.height * 1e3f << " mm of " << truth * 1e3f;
      // Less than 2% of a card's thickness into the table.
      EXPECT_GT(r.lowest, -0.00006f) << "lowest " << r.lowest * 1e3f << " mm";
      EXPECT_LT(r.off_axis, 0.002f) << "off the axis by " << r.off_axis * 1e3f << " mm";
    }
  }
  });
}

}  // namespace

namespace {

// A column of 4 mm cards (the benchmark's cards), made at rest and kept awake, and the number of
// contact constraints the solver sees: with a speculative margin of 2 cm every card used to touch
// the four above it and below it as well (about five constraints per card); a pair that cannot
// meet within the step has none.
TEST(PhysicsSolverScenes, PileConstraintsOnlyBetweenPiecesThatCanMeet) {
  run_lanes(1, [](u32) {
    PhysicsWorldDesc wd = {};
    wd.gravity = {0, -9.81f, 0};
    wd.sleep_disabled = 1;
    PhysicsWorld* w = physics_world_create(&wd);
    PhysicsBodyShapeDesc table = box_shape(v3{1.0f, 0.02f, 1.0f});
    PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.02f, 0}, &table, 1);
    physics_body_create(w, &td);
    const v3 half = {0.032f, 0.002f, 0.044f};
    PhysicsBodyShapeDesc s = box_shape(half, 0.002f / (8.0f * half.x * half.y * half.z));
    s.friction = 0.4f;
    const u32 kCards = 30;
    for (u32 i = 0; i < kCards; ++i) {
      PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{0, half.y * (1.0f + 2.0f * (f32)i), 0}, &s, 1);
      physics_body_create(w, &d);
    }
    for (u32 k = 0; k < 60; ++k) physics_step_dt(w, kDt);
    const PhysicsStepStats* st = physics_world_get_stats(w);
    u32 constraints = st->words[PHYS_STAT_DYNAMIC_CONSTRAINTS] + st->words[PHYS_STAT_STATIC_CONSTRAINTS] +
                      st->words[PHYS_STAT_OVERFLOW_CONSTRAINTS];
    // Each card on the one below it and the lowest on the table; the second card is within what
    // gravity closes in a step of the table.
    EXPECT_GE(constraints, kCards);
    EXPECT_LE(constraints, kCards + 1);
    EXPECT_EQ(st->words[PHYS_STAT_OVERFLOW_CONSTRAINTS], 0u);
    physics_world_destroy(w);
  });
}

// The margin grows with the speed a pair closes at: a 4 mm card thrown down at a card lying on the
// table, straight and oblique, at speeds up to what the widest margin covers in a step and at eight
// phases of the step, ends on top of it.
TEST(PhysicsSolverScenes, ThrownCardLandsOnTheCardBelow) {
  run_lanes(1, [](u32) {
    const v3 half = {0.032f, 0.002f, 0.044f};
    u32 through = 0, runs = 0;
    for (f32 speed : {0.3f, 0.7f, 1.1f}) {
      for (f32 slant : {0.0f, 0.5f}) {
        for (u32 phase = 0; phase < 8; ++phase) {
          PhysicsWorldDesc wd = {};
          wd.gravity = {0, -9.81f, 0};
          PhysicsWorld* w = physics_world_create(&wd);
          PhysicsBodyShapeDesc table = box_shape(v3{1.0f, 0.02f, 1.0f});
          PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.02f, 0}, &table, 1);
          physics_body_create(w, &td);
          PhysicsBodyShapeDesc s = box_shape(half, 0.002f / (8.0f * half.x * half.y * half.z));
          s.friction = 0.4f;
          PhysicsBodyDesc lower = body_desc(PHYSICS_BODY_DYNAMIC, v3{0, half.y, 0}, &s, 1);
          PhysicsHandle below = physics_body_create(w, &lower);
          f32 drop = 0.03f + speed * kDt * (f32)phase / 8.0f;
          PhysicsBodyDesc upper = body_desc(PHYSICS_BODY_DYNAMIC, v3{-slant * drop, 3.0f * half.y + drop, 0}, &s, 1);
          upper.linear_velocity = v3{slant * speed, -speed, 0};
          PhysicsHandle thrown = physics_body_create(w, &upper);
          for (u32 k = 0; k < 60; ++k) physics_step_dt(w, kDt);
          v3 pb, pt;
          physics_body_get_pose(w, below, &pb, nullptr);
          physics_body_get_pose(w, thrown, &pt, nullptr);
          through += !(pt.y > pb.y + half.y);
          runs++;
          physics_world_destroy(w);
        }
      }
    }
    EXPECT_EQ(through, 0u) << "of " << runs;
  });
}

}  // namespace
