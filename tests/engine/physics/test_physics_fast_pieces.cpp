// Fast pieces and thin static shapes: a bevelled die thrown at a 5 mm board and a 1 cm sphere shot
// at a 2 mm box never end on the far side, whatever the phase of the step at which they arrive,
// straight or oblique, with the world's defaults and with the settings the game gives dice.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

HullBlob* die_hull(Arena* arena, f32 edge) {
  HullBlob* out = bevelled_die_hull(arena, 0.5f * edge, 0.1f * edge);
  EXPECT_NE(out, nullptr);
  return out;
}

struct Shot {
  const char* what;
  f32 speed;
  u32 game_settings;  // the game's dice: friction 0.45, restitution 0.38, 6 m/s and 70 rad/s at most
};

// Throws `piece` at a static board of half thickness `board_half` standing across the x axis at
// x = 0 (faces at ±board_half), from the near side at 8 phases of the step and 3 directions
// (straight, 45° across, 30° down onto it); counts the throws that end beyond the far face or
// inside the board.
u32 throws_through(const PhysicsBodyShapeDesc& piece, f32 board_half, f32 speed, u32 game_settings, f32 reach,
                   u32* total) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  u32 through = 0;
  const v3 directions[] = {{1, 0, 0}, {0.70710678f, 0, 0.70710678f}, {0.8660254f, -0.5f, 0}};
  for (const v3& dir : directions) {
    for (u32 phase = 0; phase < 8; ++phase) {
      PhysicsWorldDesc wd = {};
      wd.gravity = {0, -9.81f, 0};
      PhysicsWorld* w = physics_world_create(&wd);
      PhysicsBodyShapeDesc board = box_shape(v3{board_half, 0.5f, 0.5f});
      board.friction = 0.5f;
      board.restitution = 0.3f;
      PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_STATIC, v3{0, 0, 0}, &board, 1);
      physics_body_create(w, &bd);
      PhysicsBodyShapeDesc s = piece;
      if (game_settings) {
        s.friction = 0.45f;
        s.restitution = 0.38f;
      }
      // The piece starts `reach` plus a share of one step's travel from the board (along the throw).
      f32 v = game_settings && speed > 6.0f ? 6.0f : speed;
      f32 start = reach + 0.02f + v * kDt * ((f32)phase + 0.5f * (u(rng) + 1.0f)) / 8.0f;
      v3 from = {-board_half - start, -dir.y / dir.x * (board_half + start), -dir.z / dir.x * (board_half + start)};
      PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, from, &s, 1);
      d.rotation = quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
      d.linear_velocity = v3_scale(dir, speed);
      d.angular_velocity = {10 * u(rng), 10 * u(rng), 10 * u(rng)};
      if (game_settings) {
        d.max_linear_speed = 6.0f;
        d.max_angular_speed = 70.0f;
      }
      PhysicsHandle h = physics_body_create(w, &d);
      bool beyond = false;
      for (u32 k = 0; k < 40; ++k) {
        physics_step_dt(w, kDt);
        v3 p;
        physics_body_get_pose(w, h, &p, nullptr);
        beyond = beyond || p.x > -board_half;
      }
      through += beyond;
      ++*total;
      physics_world_destroy(w);
    }
  }
  return through;
}

// A 16 mm die used to pass a 5 mm board in about half of the throws at 3 m/s, and a 1 cm sphere a
// 2 mm box every time at 50 m/s.
TEST(PhysicsFastPieces, ThinStaticShapesStopFastPieces) {
  run_lanes(1, [](u32) {
    Arena* arena = arena_create(1ull << 20, 0);
    PhysicsBodyShapeDesc die = {};
    die.collider.type = ColliderType_Hull;
    die.collider.hull.hull = die_hull(arena, 0.016f);
    die.collider.hull.scale = 1.0f;
    die.density = 1200.0f;
    PhysicsBodyShapeDesc ball = sphere_shape(0.01f, 1200.0f);
    const Shot shots[] = {{"die", 3.0f, 0}, {"die", 10.0f, 0}, {"die", 30.0f, 0}, {"die", 30.0f, 1},
                          {"sphere", 10.0f, 0}, {"sphere", 50.0f, 0}, {"sphere", 50.0f, 1}};
    for (const Shot& shot : shots) {
      SCOPED_TRACE(::testing::Message() << shot.what << " at " << shot.speed << " m/s"
                                        << (shot.game_settings ? ", the game's dice settings" : ""));
      bool is_die = shot.what[0] == 'd';
      u32 total = 0;
      u32 through = throws_through(is_die ? die : ball, is_die ? 0.0025f : 0.001f, shot.speed, shot.game_settings,
                                   is_die ? 0.014f : 0.01f, &total);
      EXPECT_EQ(through, 0u) << "of " << total;
    }
    arena_destroy(arena);
  });
}

}  // namespace
