// Whole steps with contacts resolved by the solver, against analytic results: the height of a
// bounce, the angle at which a box starts to slide, the drift of a resting stack.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

struct Scene {
  PhysicsWorld* w;
  explicit Scene(v3 gravity, u32 sleep_disabled = 1) {
    PhysicsWorldDesc d = {};
    d.gravity = gravity;
    d.sleep_disabled = sleep_disabled;
    w = physics_world_create(&d);
  }
  ~Scene() { physics_world_destroy(w); }
  PhysicsHandle ground(f32 friction, f32 restitution, v3 half = {20, 0.5f, 20}) {
    PhysicsBodyShapeDesc s = box_shape(half);
    s.friction = friction;
    s.restitution = restitution;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, v3{0, -half.y, 0}, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle add(PhysicsBodyShapeDesc s, v3 p, f32 friction, f32 restitution) {
    s.friction = friction;
    s.restitution = restitution;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
    return physics_body_create(w, &d);
  }
  v3 pos(PhysicsHandle h) {
    v3 p = {};
    physics_body_get_pose(w, h, &p, nullptr);
    return p;
  }
  v3 vel(PhysicsHandle h) {
    v3 v = {}, a = {};
    physics_body_get_velocity(w, h, &v, &a);
    return v;
  }
  void step(u32 n = 1) {
    for (u32 i = 0; i < n; ++i) physics_step_dt(w, kDt);
  }
};

// A ball dropped from h rises to e²·h after its first bounce; below the restitution threshold it
// does not bounce at all.
TEST(PhysicsSolverScenes, BounceReachesRestitutionSquaredTimesHeight) {
  const f32 g = 9.81f, e = 0.6f, r = 0.1f;
  for (f32 h : {1.0f, 2.0f}) {
    Scene sc(v3{0, -g, 0});
    sc.ground(0.0f, e);
    PhysicsHandle ball = sc.add(sphere_shape(r), v3{0, r + h, 0}, 0.0f, e);
    f32 lowest = 1e9f, peak = -1e9f;
    bool bounced = false;
    for (u32 i = 0; i < 240; ++i) {
      sc.step();
      f32 y = sc.pos(ball).y - r;
      f32 vy = sc.vel(ball).y;
      if (!bounced) {
        lowest = std::min(lowest, y);
        if (vy > 0.0f) bounced = true;
      } else {
        peak = std::max(peak, y);
        if (vy < 0.0f) break;
      }
    }
    ASSERT_TRUE(bounced);
    EXPECT_LT(lowest, 0.02f);
    EXPECT_NEAR(peak, e * e * h, 0.08f * e * e * h) << "h " << h;
  }
  // An approach slower than 1 m/s (a drop of 3 cm reaches 0.77 m/s) does not bounce.
  Scene sc(v3{0, -g, 0});
  sc.ground(0.0f, 1.0f);
  PhysicsHandle ball = sc.add(sphere_shape(r), v3{0, r + 0.03f, 0}, 0.0f, 1.0f);
  f32 peak_after = -1e9f;
  bool touched = false;
  for (u32 i = 0; i < 60; ++i) {
    sc.step();
    f32 y = sc.pos(ball).y - r;
    if (y < 0.005f) touched = true;
    if (touched) peak_after = std::max(peak_after, y);
  }
  ASSERT_TRUE(touched);
  EXPECT_LT(peak_after, 0.005f);
}

// A box on a slope of angle θ (gravity tilted instead of the ground) slides exactly when
// tan θ > μ.
TEST(PhysicsSolverScenes, BoxSlidesExactlyWhenTangentExceedsFriction) {
  const f32 mu = 0.5f, g = 9.81f;
  struct Case {
    f32 degrees;
    bool slides;
  };
  for (Case c : {Case{20.0f, false}, Case{25.0f, false}, Case{28.0f, true}, Case{35.0f, true}}) {
    f32 th = c.degrees * 3.14159265f / 180.0f;
    Scene sc(v3{g * std::sin(th), -g * std::cos(th), 0});
    sc.ground(mu, 0.0f);
    PhysicsHandle box = sc.add(box_shape(v3{0.25f, 0.25f, 0.25f}), v3{0, 0.25f, 0}, mu, 0.0f);
    sc.step(30);
    f32 x0 = sc.pos(box).x;
    sc.step(60);
    f32 travel = sc.pos(box).x - x0;
    // Sliding accelerates at g (sin θ − μ cos θ): at 28° that is 0.28 m/s², 0.14 m in one second.
    f32 expected = 0.5f * g * (std::sin(th) - mu * std::cos(th)) * (1.0f + 2.0f * 0.5f);
    if (c.slides) {
      EXPECT_GT(travel, 0.05f) << c.degrees;
      EXPECT_NEAR(travel, expected, 0.25f * expected) << c.degrees;
    } else {
      EXPECT_LT(std::fabs(travel), 1e-3f) << c.degrees;
    }
  }
}

// Ten boxes stacked on the ground drift less than 1 mm in 10 s.
TEST(PhysicsSolverScenes, StackOfTenBoxesHolds) {
  Scene sc(v3{0, -9.81f, 0});
  sc.ground(0.6f, 0.0f);
  const f32 half = 0.5f;
  std::vector<PhysicsHandle> boxes;
  for (u32 i = 0; i < 10; ++i)
    boxes.push_back(sc.add(box_shape(v3{half, half, half}), v3{0, half + 2 * half * i, 0}, 0.6f, 0.0f));
  sc.step(300);  // the first step's landing shakes the stack for a few seconds
  std::vector<v3> start;
  for (PhysicsHandle b : boxes) start.push_back(sc.pos(b));
  sc.step(600);
  for (u32 i = 0; i < boxes.size(); ++i) {
    v3 d = v3_sub(sc.pos(boxes[i]), start[i]);
    EXPECT_LT(std::sqrt(v3_len_sq(d)), 1e-3f) << "box " << i << " " << d.x << " " << d.y << " " << d.z;
  }
  // Soft contacts under the stack's weight keep a small penetration each.
  EXPECT_NEAR(sc.pos(boxes[9]).y, 9.5f, 0.05f);
}


u32 hit_events(PhysicsWorld* w, const PhysicsContactHitEvent** out) {
  PhysicsContactEvents ev = {};
  physics_world_get_contact_events(w, &ev);
  *out = ev.hit;
  return ev.hit_count;
}

// One hit event for a fast landing, at the landing step, with the approach speed; none for a slow
// landing or without the speed test.
TEST(PhysicsSolverScenes, OneHitEventPerFastImpact) {
  const f32 g = 9.81f, r = 0.1f;
  struct Case {
    f32 drop;
    u32 speed_test;
    u32 events;
  };
  for (Case c : {Case{1.0f, 1, 1}, Case{0.03f, 1, 0}, Case{1.0f, 0, 0}}) {
    Scene sc(v3{0, -g, 0});
    PhysicsHandle ground = sc.ground(0.5f, 0.0f);
    PhysicsBodyShapeDesc s = sphere_shape(r);
    s.speed_test = c.speed_test;
    PhysicsHandle ball = sc.add(s, v3{0, r + c.drop, 0}, 0.5f, 0.0f);
    u32 total = 0;
    for (u32 i = 0; i < 90; ++i) {
      sc.step();
      const PhysicsContactHitEvent* e;
      u32 n = hit_events(sc.w, &e);
      total += n;
      for (u32 k = 0; k < n; ++k) {
        EXPECT_NEAR(e[k].approach_speed, std::sqrt(2 * g * c.drop), 0.35f);
        EXPECT_NEAR(std::fabs(e[k].normal.y), 1.0f, 1e-3f);
        EXPECT_NEAR(e[k].point.y, 0.0f, 0.05f);
        u32 a = e[k].shape_a.body_index, b = e[k].shape_b.body_index;
        EXPECT_TRUE((a == physics_handle_index(ground) && b == physics_handle_index(ball)) ||
                    (b == physics_handle_index(ground) && a == physics_handle_index(ball)));
      }
    }
    EXPECT_EQ(total, c.events) << "drop " << c.drop << " speed test " << c.speed_test;
  }
}

// A die: a cube with bevelled corners, cooked as a hull.
HullBlob* die_hull(Arena* arena, f32 half, f32 bevel) {
  HullBlob* out = bevelled_die_hull(arena, half, bevel);
  EXPECT_NE(out, nullptr);
  return out;
}

// 100 dice thrown onto a board bounce, roll, come to rest and fall asleep; each lands with a hit
// event, and no contact reports two events in one step.
void hundred_dice() {
  Arena* arena = arena_create(1ull << 20, 0);
  HullBlob* hull = die_hull(arena, 0.08f, 0.015f);
  ASSERT_NE(hull, nullptr);
  Scene sc(v3{0, -9.81f, 0}, 0);
  sc.ground(0.6f, 0.3f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  std::vector<PhysicsHandle> dice;
  for (u32 i = 0; i < 100; ++i) {
    PhysicsBodyShapeDesc s = {};
    s.collider.type = ColliderType_Hull;
    s.collider.hull.hull = hull;
    s.collider.hull.scale = 1.0f;
    s.density = 1000.0f;
    s.friction = 0.6f;
    s.restitution = 0.3f;
    s.speed_test = 1;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{(f32)(i % 10) * 0.5f - 2.5f, 1.0f + 0.3f * (f32)(i / 10), (f32)(i / 10) * 0.5f - 2.5f}, &s, 1);
    d.linear_velocity = {u(rng) * 2, u(rng), u(rng) * 2};
    d.angular_velocity = {u(rng) * 10, u(rng) * 10, u(rng) * 10};
    d.rotation = quat_normalize(quat{u(rng), u(rng), u(rng), 1.0f});
    dice.push_back(physics_body_create(sc.w, &d));
  }
  std::vector<u32> hits(100, 0);
  u32 doubles = 0;
  u32 steps = 0;
  for (; steps < 900; ++steps) {
    sc.step();
    const PhysicsContactHitEvent* e;
    u32 n = hit_events(sc.w, &e);
    std::map<std::pair<u32, u32>, u32> seen;
    for (u32 k = 0; k < n; ++k) {
      u32 a = e[k].shape_a.body_index, b = e[k].shape_b.body_index;
      if (++seen[{std::min(a, b), std::max(a, b)}] > 1) ++doubles;
      for (u32 i = 0; i < 100; ++i)
        if (physics_handle_index(dice[i]) == a || physics_handle_index(dice[i]) == b) hits[i]++;
    }
    u32 awake = 0;
    for (PhysicsHandle d : dice) awake += physics_body_is_awake(sc.w, d);
    if (awake == 0) break;
  }
  EXPECT_LT(steps, 900u) << "dice still awake";
  EXPECT_EQ(doubles, 0u);
  for (u32 i = 0; i < 100; ++i) {
    EXPECT_GE(hits[i], 1u) << "die " << i;
    v3 p = sc.pos(dice[i]);
    EXPECT_GT(p.y, 0.0f);
    EXPECT_LT(p.y, 0.3f) << "die " << i << " rests on the board or another die";
  }
  physics_world_destroy(sc.w);
  sc.w = nullptr;
  arena_destroy(arena);
}

// Run on a lane: hull building and the hull contacts take scratch from the lane's arenas.
TEST(PhysicsSolverScenes, HundredDiceSettleAndSleep) { run_lanes(1, [](u32) { hundred_dice(); }); }

// A pile large enough for parallel solver phases (over 128 contacts in a colour) ends bitwise
// equal on 1, 3 and 8 lanes.
std::vector<v3> pile_positions(u32 lanes) {
  std::vector<v3> out;
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> boxes;
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc d = {};
      d.gravity = {0, -9.81f, 0};
      d.sleep_disabled = 1;
      w = physics_world_create(&d);
      PhysicsBodyShapeDesc g = box_shape(v3{30, 0.5f, 30});
      PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &g, 1);
      physics_body_create(w, &gd);
      PhysicsBodyShapeDesc b = box_shape(v3{0.5f, 0.5f, 0.5f});
      b.friction = 0.6f;
      for (u32 i = 0; i < 400; ++i) {
        u32 layer = i / 200, k = i % 200;
        PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_DYNAMIC,
                                       v3{(f32)(k % 20) * 1.05f + 0.3f * layer, 0.5f + 1.1f * layer, (f32)(k / 20) * 1.05f},
                                       &b, 1);
        bd.angular_velocity = {0.1f * (f32)(i % 7), 0, 0.05f * (f32)(i % 5)};
        boxes.push_back(physics_body_create(w, &bd));
      }
    }
    lane_barrier_sync();
    for (u32 i = 0; i < 60; ++i) physics_step_dt(w, kDt);
  });
  u32 largest = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) largest = std::max(largest, w->solver.colors[c].contact_lanes);
  EXPECT_GE(largest, 128u);
  for (PhysicsHandle h : boxes) {
    v3 p;
    physics_body_get_pose(w, h, &p, nullptr);
    out.push_back(p);
  }
  physics_world_destroy(w);
  return out;
}

TEST(PhysicsSolverScenes, PileIsBitwiseEqualOnOneThreeAndEightLanes) {
  std::vector<v3> one = pile_positions(1);
  for (u32 lanes : {3u, 8u}) {
    std::vector<v3> many = pile_positions(lanes);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(memcmp(one.data(), many.data(), one.size() * sizeof(v3)), 0) << lanes << " lanes";
  }
}

// With a sensor in the world, hit events and sleep wait for the sensor stage while bodies move: a
// ball falls through a sensor onto the ground on 1 and 4 lanes, lands with one hit event, begins
// overlapping the sensor once and falls asleep inside it.
TEST(PhysicsSolverScenes, SensorsKeepHitEventsAndSleep) {
  for (u32 lanes : {1u, 4u}) {
    PhysicsWorld* w = nullptr;
    PhysicsHandle ball = 0;
    u32 hits = 0, begins = 0, ends = 0, asleep_at = 0;
    run_lanes(lanes, [&](u32 lane) {
      if (lane == 0) {
        PhysicsWorldDesc d = {};
        d.gravity = {0, -9.81f, 0};
        w = physics_world_create(&d);
        PhysicsBodyShapeDesc g = box_shape(v3{5, 0.5f, 5});
        PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &g, 1);
        physics_body_create(w, &gd);
        PhysicsBodyShapeDesc sensor = sphere_shape(0.5f);
        sensor.sensor = 1;
        sensor.sensor_events = 1;
        PhysicsBodyDesc sd = body_desc(PHYSICS_BODY_STATIC, v3{0, 0.6f, 0}, &sensor, 1);
        physics_body_create(w, &sd);
        PhysicsBodyShapeDesc b = sphere_shape(0.1f);
        b.speed_test = 1;
        b.sensor_events = 1;
        b.friction = 0.5f;
        PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_DYNAMIC, v3{0, 1.5f, 0}, &b, 1);
        ball = physics_body_create(w, &bd);
      }
      lane_barrier_sync();
      for (u32 i = 1; i <= 240; ++i) {
        physics_step_dt(w, kDt);
        lane_barrier_sync();
        if (lane == 0) {
          const PhysicsContactHitEvent* e;
          hits += hit_events(w, &e);
          PhysicsSensorEvents ev;
          physics_world_get_sensor_events(w, &ev);
          begins += ev.begin_count;
          ends += ev.end_count;
          if (!asleep_at && !physics_body_is_awake(w, ball)) asleep_at = i;
        }
        lane_barrier_sync();
      }
    });
    EXPECT_EQ(hits, 1u) << lanes << " lanes";
    EXPECT_EQ(begins, 1u) << lanes << " lanes";
    EXPECT_EQ(ends, 0u) << lanes << " lanes";
    EXPECT_GT(asleep_at, 0u) << lanes << " lanes";
    v3 p;
    physics_body_get_pose(w, ball, &p, nullptr);
    EXPECT_NEAR(p.y, 0.1f, 0.01f);
    EXPECT_TRUE(physics_world_validate(w));
    physics_world_destroy(w);
  }
}

}  // namespace
