// Joints in whole steps against analytic results and against Bullet 3 on the same bodies: pendulum
// periods, a hanging chain, welded bodies, hinge motors and limits, cones, swing-twist limits and
// drive springs.
#include "physics_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kG = 9.81f;

struct Scene {
  PhysicsWorld* w;
  explicit Scene(v3 gravity = {0, -kG, 0}, u32 sleep_disabled = 1, u32 substeps = 0) {
    PhysicsWorldDesc d = {};
    d.gravity = gravity;
    d.sleep_disabled = sleep_disabled;
    d.substep_count = substeps;
    w = physics_world_create(&d);
  }
  ~Scene() { physics_world_destroy(w); }
  PhysicsHandle fixed(v3 p) {
    PhysicsBodyShapeDesc s = sphere_shape(0.01f);
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, p, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle sphere(v3 p, f32 r, f32 density = 1000.0f) {
    PhysicsBodyShapeDesc s = sphere_shape(r, density);
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle box(v3 p, v3 half, f32 density = 1000.0f, quat q = {0, 0, 0, 1}) {
    PhysicsBodyShapeDesc s = box_shape(half, density);
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
    d.rotation = q;
    return physics_body_create(w, &d);
  }
  v3 pos(PhysicsHandle h) {
    v3 p = {};
    physics_body_get_pose(w, h, &p, nullptr);
    return p;
  }
  quat rot(PhysicsHandle h) {
    quat q = {0, 0, 0, 1};
    physics_body_get_pose(w, h, nullptr, &q);
    return q;
  }
  v3 ang(PhysicsHandle h) {
    v3 v = {}, a = {};
    physics_body_get_velocity(w, h, &v, &a);
    return a;
  }
  void step(u32 n = 1) {
    for (u32 i = 0; i < n; ++i) physics_step_dt(w, kDt);
  }
};

PhysicsJointDesc joint_desc(u32 type, v3 anchor_a, v3 anchor_b) {
  PhysicsJointDesc d = {};
  d.type = type;
  d.anchor_a = anchor_a;
  d.anchor_b = anchor_b;
  d.frame_a = d.frame_b = quat{0, 0, 0, 1};
  return d;
}

// Period from upward zero crossings of a sampled signal (linear interpolation), averaged.
struct PeriodMeter {
  f64 last_t = -1, first = -1, latest = -1;
  f32 prev = 0;
  u32 crossings = 0;
  void add(f64 t, f32 v) {
    if (last_t >= 0 && prev < 0 && v >= 0) {
      f64 tc = last_t + (t - last_t) * (f64)(-prev) / (f64)(v - prev);
      if (first < 0) first = tc;
      latest = tc;
      ++crossings;
    }
    last_t = t;
    prev = v;
  }
  f64 period() const { return crossings > 1 ? (latest - first) / (crossings - 1) : 0.0; }
};

}  // namespace

TEST(PhysicsJointScenes, BallPendulumPeriod) {
  const f32 L = 1.0f, r = 0.02f, th = 0.3f;
  Scene sc;
  PhysicsHandle pivot = sc.fixed({0, 0, 0});
  PhysicsHandle bob = sc.sphere({L * sinf(th), -L * cosf(th), 0}, r);
  PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_BALL, {0, 0, 0}, {-L * sinf(th), L * cosf(th), 0});
  PhysicsHandle j = physics_joint_create(sc.w, pivot, bob, &d);
  ASSERT_NE(j, 0u);
  PeriodMeter m;
  for (u32 i = 0; i < 60 * 12; ++i) {
    sc.step();
    m.add((i + 1) * (f64)kDt, sc.pos(bob).x);
  }
  f64 ic = 0.4 * r * r;
  f64 expect = 2.0 * M_PI * sqrt((L * L + ic) / (kG * L)) * (1.0 + th * th / 16.0);
  EXPECT_NEAR(m.period(), expect, 0.01 * expect);
  v3 p = sc.pos(bob);
  EXPECT_NEAR(sqrtf(v3_len_sq(p)), L, 0.005f);
}

namespace {
// Rotation of `angle` about a unit axis.
quat about(v3 axis, f32 angle) {
  f32 s = sinf(angle * 0.5f);
  return quat{axis.x * s, axis.y * s, axis.z * s, cosf(angle * 0.5f)};
}
const quat kXtoZ = {0, -0.70710678f, 0, 0.70710678f};   // frame x along world z
const quat kXdown = {0, 0, -0.70710678f, 0.70710678f};  // frame x along world -y
// Signed angle of a rotation about world z (rotations about z only).
f32 angle_z(quat q) { return 2.0f * atan2f(q.z, q.w); }
}  // namespace

// Ten links of 0.1 m hang within 1% of their length; each joint stretches by its load over
// (effective mass · ω²) at the joint's 60 Hz.
TEST(PhysicsJointScenes, ChainHangsWithSoftStretch) {
  Scene sc;
  const u32 n = 10;
  const f32 len = 0.1f;
  PhysicsHandle top = sc.fixed({0, 0, 0});
  std::vector<PhysicsHandle> links;
  PhysicsHandle prev = top;
  for (u32 i = 0; i < n; ++i) {
    PhysicsHandle l = sc.box({0, -(i + 0.5f) * len, 0}, {0.01f, len * 0.5f, 0.01f});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_BALL, i == 0 ? v3{0, 0, 0} : v3{0, -len * 0.5f, 0}, {0, len * 0.5f, 0});
    ASSERT_NE(physics_joint_create(sc.w, prev, l, &d), 0u);
    links.push_back(l);
    prev = l;
  }
  sc.step(240);
  v3 end = v3_add(sc.pos(links.back()), quat_rotate(sc.rot(links.back()), v3{0, -len * 0.5f, 0}));
  EXPECT_NEAR(-end.y, n * len, 0.01f * n * len);
  // Stretch of joint i (between link i - 1 and link i): load (n - i) m g over m_eff ω².
  const f32 omega = 2.0f * 3.14159265f * 60.0f;
  for (u32 i = 1; i < n; ++i) {
    v3 a = v3_add(sc.pos(links[i - 1]), quat_rotate(sc.rot(links[i - 1]), v3{0, -len * 0.5f, 0}));
    v3 b = v3_add(sc.pos(links[i]), quat_rotate(sc.rot(links[i]), v3{0, len * 0.5f, 0}));
    f32 stretch = sqrtf(v3_len_sq(v3_sub(a, b)));
    f32 expect = (n - i) * kG / (0.5f * omega * omega);
    EXPECT_NEAR(stretch, expect, 0.1f * expect) << "joint " << i;
  }
}

namespace {
struct ChainResult {
  f32 stretch;     // the joints' gaps summed, top pivot to the weight (m)
  f32 speed;       // fastest point speed of a link or the weight at the end (m/s)
  u32 awake;       // bodies awake at the end
};

// Ten 0.1 m links of mass m from a fixed pivot with a weight of `ratio` m at the end, every joint at
// `hertz` in a world of `substeps` substeps, stepped `steps` times.
ChainResult hang_chain(u32 substeps, f32 hertz, f32 ratio, u32 steps) {
  Scene sc({0, -kG, 0}, 0, substeps);
  const u32 n = 10;
  const f32 len = 0.1f;
  const v3 half = {0.01f, len * 0.5f, 0.01f};
  PhysicsHandle top = sc.fixed({0, 0, 0});
  std::vector<PhysicsHandle> bodies;
  std::vector<v3> below, above;  // each joint's anchors in its two bodies
  PhysicsHandle prev = top;
  for (u32 i = 0; i <= n; ++i) {
    // The weight is a box of the link's size and `ratio` times its density.
    PhysicsHandle l = sc.box({0, -(i + 0.5f) * len, 0}, half, i == n ? 1000.0f * ratio : 1000.0f);
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_BALL, i == 0 ? v3{0, 0, 0} : v3{0, -len * 0.5f, 0}, {0, len * 0.5f, 0});
    d.hertz = hertz;
    d.damping_ratio = 2.0f;
    EXPECT_NE(physics_joint_create(sc.w, prev, l, &d), 0u);
    bodies.push_back(l);
    prev = l;
  }
  sc.step(steps);
  ChainResult out = {0, 0, 0};
  out.stretch = sqrtf(v3_len_sq(v3_add(sc.pos(bodies[0]), quat_rotate(sc.rot(bodies[0]), v3{0, len * 0.5f, 0}))));
  for (u32 i = 1; i <= n; ++i) {
    v3 a = v3_add(sc.pos(bodies[i - 1]), quat_rotate(sc.rot(bodies[i - 1]), v3{0, -len * 0.5f, 0}));
    v3 b = v3_add(sc.pos(bodies[i]), quat_rotate(sc.rot(bodies[i]), v3{0, len * 0.5f, 0}));
    out.stretch += sqrtf(v3_len_sq(v3_sub(a, b)));
  }
  for (PhysicsHandle b : bodies) {
    v3 v = {}, w = {};
    physics_body_get_velocity(sc.w, b, &v, &w);
    out.speed = std::max(out.speed, sqrtf(v3_len_sq(v)) + len * sqrtf(v3_len_sq(w)));
    out.awake += physics_body_is_awake(sc.w, b);
  }
  return out;
}
}  // namespace

// A chain of ten links holding a weight of 100 links. A joint gives under a steady load L by
// L / (m_eff ω²) at its softness ω (at most a quarter of the substep rate), so the whole chain gives
// g / ω² · Σ load / m_eff: at the default 60 Hz and four substeps that is 145 mm for this chain
// (7 mm for the links alone), and it comes to rest; at 32 substeps and 480 Hz it gives under 5 mm
// and sleeps within 10 s.
TEST(PhysicsJointScenes, ChainHoldingAHundredLinksStretchesByItsSoftness) {
  const f32 ratio = 100.0f;
  const u32 n = 10;
  // Σ load / m_eff in link masses: the pivot's joint carries the whole chain on one link, each
  // joint between links its load on half a link, the weight's joint the weight on m·R/(1 + R).
  f32 sum = (n + ratio) + (1.0f + ratio);
  for (u32 i = 1; i < n; ++i) sum += 2.0f * ((f32)(n - i) + ratio);
  const struct {
    u32 substeps;
    f32 hertz;  // 0: the default 60 Hz
    u32 steps;
  } cases[] = {{4, 0.0f, 1200}, {32, 480.0f, 600}};
  for (const auto& c : cases) {
    ChainResult r = hang_chain(c.substeps, c.hertz, ratio, c.steps);
    const f32 omega = 2.0f * 3.14159265f * (c.hertz > 0.0f ? c.hertz : 60.0f);
    const f32 expect = kG / (omega * omega) * sum;
    EXPECT_NEAR(r.stretch, expect, 0.1f * expect) << c.substeps << " substeps";
    EXPECT_EQ(r.awake, 0u) << c.substeps << " substeps";
    EXPECT_LT(r.speed, 1e-3f) << c.substeps << " substeps";
    if (c.substeps == 32) {
      EXPECT_LT(r.stretch, 0.005f);
    }
  }
}

// Two welded boxes thrown with a spin keep their relative pose.
TEST(PhysicsJointScenes, WeldedBodiesMoveAsOne) {
  Scene sc;
  PhysicsHandle a = sc.box({0, 10, 0}, {0.1f, 0.1f, 0.1f});
  PhysicsHandle b = sc.box({0.25f, 10, 0}, {0.05f, 0.2f, 0.05f}, 500.0f);
  PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_WELD, {0.125f, 0, 0}, {-0.125f, 0, 0});
  ASSERT_NE(physics_joint_create(sc.w, a, b, &d), 0u);
  sc.step();
  // Both bodies get the same rigid motion: no transient in the joint.
  v3 w = {0.5f, 2.0f, 1.0f}, v = {1, 5, 0};
  physics_body_set_velocity(sc.w, a, v, w);
  physics_body_set_velocity(sc.w, b, v3_add(v, v3_cross(w, v3_sub(sc.pos(b), sc.pos(a)))), w);
  sc.step(6);
  auto relative = [&](v3* off, quat* rel) {
    *rel = quat_mul(quat_conj(sc.rot(a)), sc.rot(b));
    *off = quat_rotate(quat_conj(sc.rot(a)), v3_sub(sc.pos(b), sc.pos(a)));
  };
  v3 off0, off1;
  quat rel0, rel1;
  relative(&off0, &rel0);
  EXPECT_LT(sqrtf(v3_len_sq(v3_sub(off0, v3{0.25f, 0, 0}))), 1e-4f);
  sc.step(600);
  relative(&off1, &rel1);
  EXPECT_LT(sqrtf(v3_len_sq(v3_sub(off1, off0))), 1e-4f);
  quat drift = quat_mul(quat_conj(rel0), rel1);
  f32 angle = 2.0f * atan2f(sqrtf(drift.x * drift.x + drift.y * drift.y + drift.z * drift.z), fabsf(drift.w));
  EXPECT_LT(angle, 0.1f * 3.14159265f / 180.0f);
  EXPECT_GT(sqrtf(v3_len_sq(sc.ang(a))), 1.0f);  // it still spins
  EXPECT_LT(sc.pos(a).y, 0.0f);                  // and fell
}

// A speed motor reaches its speed; a position motor holds its target; limits hold within 1°.
TEST(PhysicsJointScenes, HingeMotorsAndLimits) {
  {
    Scene sc(v3{0, 0, 0});
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle arm = sc.box({0.3f, 0, 0}, {0.3f, 0.05f, 0.05f});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
    d.frame_a = d.frame_b = kXtoZ;
    d.motor_mode = PHYSICS_MOTOR_SPEED;
    d.motor_speed = 2.0f;
    d.motor_max_torque = 100.0f;
    PhysicsHandle j = physics_joint_create(sc.w, base, arm, &d);
    sc.step(60);
    // The twist speed (wA − wB)·a is the motor speed: the arm turns at −2 rad/s about z.
    EXPECT_NEAR(sc.ang(arm).z, -2.0f, 0.02f);
    EXPECT_NEAR(sc.ang(arm).x, 0.0f, 1e-3f);
    v3 f, t;
    ASSERT_TRUE(physics_joint_get_reaction(sc.w, j, &f, &t));
    // Position mode: the twist goes to its target.
    d.motor_mode = PHYSICS_MOTOR_POSITION;
    d.motor_target = 0.3f;
    ASSERT_TRUE(physics_joint_set(sc.w, j, &d, true));
    sc.step(240);
    EXPECT_NEAR(angle_z(sc.rot(arm)), -0.3f, 0.01f);
  }
  for (f32 hi : {0.5f, 1.2f}) {
    Scene sc;
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle arm = sc.box({0.3f, 0, 0}, {0.3f, 0.05f, 0.05f});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
    d.frame_a = d.frame_b = kXtoZ;
    d.twist_limit = 1;
    d.twist_min = -0.2f;
    d.twist_max = hi;
    physics_joint_create(sc.w, base, arm, &d);
    f32 most = 0.0f;
    for (u32 i = 0; i < 240; ++i) {
      sc.step();
      most = fminf(most, angle_z(sc.rot(arm)));
    }
    // The arm falls clockwise (the twist grows) and rests on the upper limit.
    EXPECT_NEAR(angle_z(sc.rot(arm)), -hi, 1.0f * 3.14159265f / 180.0f);
    EXPECT_GT(most, -hi - 2.0f * 3.14159265f / 180.0f);
  }
}

// A cone joint keeps frame B's x axis inside its cone, circular or elliptical.
TEST(PhysicsJointScenes, ConeKeepsSwingInside) {
  const f32 deg = 3.14159265f / 180.0f;
  for (u32 elliptical = 0; elliptical < 2; ++elliptical) {
    for (v3 push : {v3{4, 0, 0}, v3{0, 0, 4}, v3{3, 0, 3}}) {
      Scene sc;
      PhysicsHandle base = sc.fixed({0, 0, 0});
      PhysicsHandle bob = sc.box({0, -0.5f, 0}, {0.05f, 0.5f, 0.05f});
      PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_CONE, {0, 0, 0}, {0, 0.5f, 0});
      d.frame_a = d.frame_b = kXdown;
      d.half_cone_y = 0.5f;
      d.half_cone_z = elliptical ? 0.25f : 0.0f;
      ASSERT_NE(physics_joint_create(sc.w, base, bob, &d), 0u);
      sc.step();
      physics_body_set_velocity(sc.w, bob, push, v3{0, 0, 0});
      f32 worst = -1.0f;
      for (u32 i = 0; i < 180; ++i) {
        sc.step();
        quat r = quat_mul(quat_conj(kXdown), quat_mul(sc.rot(bob), kXdown));
        if (r.w < 0) r = quat{-r.x, -r.y, -r.z, -r.w};
        f32 t = sqrtf(r.x * r.x + r.w * r.w);
        f32 sy = (r.y * r.w - r.z * r.x) / t, sz = (r.z * r.w + r.y * r.x) / t;
        // Angles of the swing about frame y and z, each against its half angle.
        f32 ay = elliptical ? sinf(0.5f * 0.5f) : sinf(0.5f * 0.5f), az = elliptical ? sinf(0.25f * 0.5f) : ay;
        f32 slack_y = sinf((0.5f + 1.0f * deg) * 0.5f) / ay, slack_z = sinf(((elliptical ? 0.25f : 0.5f) + deg) * 0.5f) / az;
        f32 e = (sy / (ay * slack_y)) * (sy / (ay * slack_y)) + (sz / (az * slack_z)) * (sz / (az * slack_z));
        worst = fmaxf(worst, e);
      }
      EXPECT_LE(worst, 1.0f) << "elliptical " << elliptical << " push " << push.x << "," << push.z;
      EXPECT_GT(worst, 0.5f);  // the push reached the cone
    }
  }
}

// A swing-twist joint holds the twist in its range while the body spins about the axis.
TEST(PhysicsJointScenes, SwingTwistHoldsTwist) {
  const f32 deg = 3.14159265f / 180.0f;
  Scene sc;
  PhysicsHandle base = sc.fixed({0, 0, 0});
  PhysicsHandle bob = sc.box({0, -0.5f, 0}, {0.1f, 0.5f, 0.1f});
  PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_SWING_TWIST, {0, 0, 0}, {0, 0.5f, 0});
  d.frame_a = d.frame_b = kXdown;
  d.half_cone_y = 0.4f;
  d.twist_limit = 1;
  d.twist_min = -0.3f;
  d.twist_max = 0.2f;
  ASSERT_NE(physics_joint_create(sc.w, base, bob, &d), 0u);
  sc.step();
  physics_body_set_velocity(sc.w, bob, v3{1, 0, 0}, v3{0, 6, 0});
  f32 lo = 0, hi = 0;
  for (u32 i = 0; i < 180; ++i) {
    sc.step();
    quat r = quat_mul(quat_conj(kXdown), quat_mul(sc.rot(bob), kXdown));
    if (r.w < 0) r = quat{-r.x, -r.y, -r.z, -r.w};
    f32 twist = -2.0f * atan2f(r.x, r.w);
    lo = fminf(lo, twist);
    hi = fmaxf(hi, twist);
  }
  EXPECT_GE(lo, -0.3f - deg);
  EXPECT_LE(hi, 0.2f + deg);
  EXPECT_GT(hi, 0.19f);  // the spin reached the upper limit
}

// A drive joint's linear spring oscillates at its hertz; its gravity feed-forward carries the
// weight so that the spring needs no stretch.
TEST(PhysicsJointScenes, DriveJointSpringAndFeedForward) {
  for (f32 hz : {1.0f, 2.0f}) {
    Scene sc(v3{0, 0, 0});
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle body = sc.sphere({0, 0.1f, 0}, 0.05f);
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_DRIVE, {0, 0, 0}, {0, 0, 0});
    d.drive_strength = 1.0f;
    d.linear_drive_axes = 2;
    d.linear_drive_hertz = hz;
    d.linear_drive_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
    ASSERT_NE(physics_joint_create(sc.w, body, base, &d), 0u);
    PeriodMeter m;
    for (u32 i = 0; i < 60 * 6; ++i) {
      sc.step();
      m.add((i + 1) * (f64)kDt, sc.pos(body).y);
    }
    EXPECT_NEAR(m.period(), 1.0 / hz, 0.02 / hz);
  }
  for (f32 feed : {0.0f, 1.0f}) {
    Scene sc;
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle body = sc.sphere({0, 0, 0}, 0.05f);
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_DRIVE, {0, 0, 0}, {0, 0, 0});
    d.drive_strength = 1.0f;
    d.linear_drive_axes = 7;
    d.linear_drive_hertz = 5.0f;
    d.linear_drive_damping_ratio = 1.0f;
    d.linear_gravity_scale = feed;
    d.linear_drive_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
    physics_joint_create(sc.w, body, base, &d);
    sc.step(180);
    f32 sag = -sc.pos(body).y;
    f32 spring = kG / ((2 * 3.14159265f * 5) * (2 * 3.14159265f * 5));
    if (feed == 0.0f) {
      EXPECT_NEAR(sag, spring, 0.05f * spring);
    } else {
      EXPECT_LT(fabsf(sag), 0.01f * spring);
    }
  }
}

// Angular drives turn frame B to the target (all axes, or only the swing in TILT mode, or the
// hinge's one axis); hinge friction brakes a spin at friction torque over inertia.
TEST(PhysicsJointScenes, AngularDrivesAndFriction) {
  const v3 z = {0, 0, 1}, x = {1, 0, 0};
  struct Case {
    u32 type;
    u8 mode;
    quat target;
    v3 spin;           // initial angular velocity
    f32 expect_angle;  // final angle about the target's axis (z)
  };
  const Case cases[] = {
      {PHYSICS_JOINT_BALL, PHYSICS_DRIVE_FULL, about(z, 0.5f), {0, 0, 0}, 0.5f},
      {PHYSICS_JOINT_BALL, PHYSICS_DRIVE_TILT, about(z, 0.5f), {3, 0, 0}, 0.5f},
      {PHYSICS_JOINT_CONE, PHYSICS_DRIVE_FULL, about(z, 0.3f), {0, 0, 0}, 0.3f},
  };
  for (const Case& c : cases) {
    Scene sc(v3{0, 0, 0});
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle body = sc.box({0, 0, 0}, {0.2f, 0.1f, 0.1f});
    PhysicsJointDesc d = joint_desc(c.type, {0, 0, 0}, {0, 0, 0});
    if (c.type == PHYSICS_JOINT_CONE) d.half_cone_y = 1.0f;
    d.drive_strength = 1;
    d.drive_mode = c.mode;
    d.drive_hertz = 4;
    d.drive_damping_ratio = 1;
    d.drive_max_torque = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
    d.drive_target = c.target;
    ASSERT_NE(physics_joint_create(sc.w, base, body, &d), 0u);
    sc.step();
    physics_body_set_velocity(sc.w, body, v3{0, 0, 0}, c.spin);
    sc.step(180);
    quat q = sc.rot(body);
    v3 bx = quat_rotate(q, x);
    // Frame B's x axis points where the target sends it (a turn about z).
    EXPECT_NEAR(atan2f(bx.y, bx.x), c.expect_angle, 0.01f) << c.type << " mode " << (u32)c.mode;
    if (c.mode == PHYSICS_DRIVE_TILT) {
      EXPECT_GT(fabsf(v3_dot(sc.ang(body), bx)), 1.0f);  // the twist about x stays free
    }
  }
  {  // a hinge drive turns theta (frame B against frame A) to the target's twist
    Scene sc(v3{0, 0, 0});
    PhysicsHandle base = sc.fixed({0, 0, 0});
    PhysicsHandle arm = sc.box({0.3f, 0, 0}, {0.3f, 0.05f, 0.05f});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
    d.frame_a = d.frame_b = kXtoZ;
    d.drive_strength = 1;
    d.drive_mode = PHYSICS_DRIVE_FULL;
    d.drive_hertz = 4;
    d.drive_damping_ratio = 1;
    d.drive_max_torque = {PHYSICS_DRIVE_UNCAPPED, 1, 1};
    d.drive_target = about(x, 0.7f);
    physics_joint_create(sc.w, base, arm, &d);
    sc.step(180);
    EXPECT_NEAR(angle_z(sc.rot(arm)), 0.7f, 0.01f);
  }
  {  // hinge friction: a spin slows by torque × t over the inertia about the pivot (measured
     // against the same spin without friction, which the soft anchor slows a little by itself)
    f32 spin[2];
    for (u32 k = 0; k < 2; ++k) {
      Scene sc(v3{0, 0, 0});
      PhysicsHandle base = sc.fixed({0, 0, 0});
      PhysicsHandle arm = sc.box({0.3f, 0, 0}, {0.3f, 0.05f, 0.05f});
      PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
      d.frame_a = d.frame_b = kXtoZ;
      d.friction_torque = {k ? 0.5f : 0.0f, 0, 0};
      physics_joint_create(sc.w, base, arm, &d);
      sc.step();
      physics_body_set_velocity(sc.w, arm, v3{0, 1.5f, 0}, v3{0, 0, 5});
      sc.step(60);
      spin[k] = sc.ang(arm).z;
    }
    f32 m = 1000.0f * 0.6f * 0.1f * 0.1f;
    f32 inertia = m / 12.0f * (0.6f * 0.6f + 0.1f * 0.1f) + m * 0.09f;
    EXPECT_NEAR(spin[0] - spin[1], 0.5f * 1.0f / inertia, 0.02f * 0.5f / inertia);
  }
}
