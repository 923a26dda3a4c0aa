// Joint descriptions (refusals, normalisation, the angle and ellipse helpers), joint storage
// (commands, batches, sleeping sets, the pair filter, reactions) and the same-result properties of
// the joint solver across lane counts and CPU levels.
#include "physics_test_util.h"

#include "engine/physics/physics_joint_internal.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace phys_test;

namespace {

// Tests joints from description to solved motion. The description tests call the check and
// normalise functions directly and compare messages or stored values. The storage tests go through
// the public calls, which queue their changes, so a step has to run before the joint slots and
// batches show them; a step with a time of 0 applies the queue without solving. The solver test
// builds one large scene several times with different lane counts and CPU levels and compares the
// final poses.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kPi = 3.1415927f;

// A zeroed description with identity frames that the check accepts. The two cone types need
// half_cone_y above zero, so they get 0.5; the tests then change the fields they are about.
PhysicsJointDesc base_desc(u32 type) {
  PhysicsJointDesc d = {};
  d.type = type;
  d.frame_a = d.frame_b = quat{0, 0, 0, 1};
  if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) d.half_cone_y = 0.5f;
  return d;
}

// Owns one world for the length of a test. Sleeping is off by default so that bodies stay awake
// while joints are inspected; SleepAndWake passes 0 to turn it on.
struct World {
  PhysicsWorld* w;
  explicit World(v3 gravity = {0, -9.81f, 0}, u32 sleep_disabled = 1) {
    PhysicsWorldDesc d = {};
    d.gravity = gravity;
    d.sleep_disabled = sleep_disabled;
    w = physics_world_create(&d);
  }
  ~World() { physics_world_destroy(w); }
  // A sphere of density 1000. At the default radius of 0.1 its mass is about 4.19, which
  // SleepAndWake relies on for the expected weight.
  PhysicsHandle body(i32 type, v3 p, f32 r = 0.1f) {
    PhysicsBodyShapeDesc s = sphere_shape(r, 1000.0f);
    PhysicsBodyDesc d = body_desc(type, p, &s, 1);
    return physics_body_create(w, &d);
  }
  void step(u32 n = 1) {
    for (u32 i = 0; i < n; ++i) physics_step_dt(w, kDt);
  }
  // Looks the slot up by the index part of the handle alone, so a stale handle is not noticed
  // here. The tests fetch the slot again after a step instead of keeping the pointer.
  const PhysJoint* slot(PhysicsHandle j) { return phys_sse42::phys_joint_slot(w, physics_handle_index(j)); }
};

}  // namespace

// Every refusal reason in its order (the first failure wins), with the operation's name.
TEST(PhysicsJointDesc, RefusalTable) {
  // reason is the message text after "joint ", and make turns an accepted ball description into a
  // refused one. The edits are lambdas without captures because only those convert to a plain
  // function pointer.
  struct Case {
    const char* reason;
    void (*make)(PhysicsJointDesc*);
  };
  const f32 nan = std::nanf("");
  // Some entries break two rules to pin the order of the checks. A negative friction torque
  // together with a negative drive strength must report the friction, and a negative strength
  // together with limits_off must report the strength. Other entries fill in valid fields, such as
  // torque caps of 1, so that the check gets as far as the rule under test. A NaN hertz counts as
  // a negative softness and not as a value that is not finite.
  static const Case cases[] = {
      {"an unknown type", [](PhysicsJointDesc* d) { d->type = 6; }},
      {"a negative softness", [](PhysicsJointDesc* d) { d->limit_damping_ratio = -1; }},
      {"a negative softness", [](PhysicsJointDesc* d) { d->hertz = std::nanf(""); }},
      {"a swing limit on a type without one", [](PhysicsJointDesc* d) { d->half_cone_z = 0.1f; }},
      {"half_cone_y outside (0, pi] or half_cone_z outside [0, pi]",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_CONE; d->half_cone_y = 0; }},
      {"swing_reversed off an elliptical swing-twist",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_SWING_TWIST; d->half_cone_y = d->half_cone_z = 0.5f; d->swing_reversed = 1; }},
      {"twist_min > twist_max or a twist limit outside [-pi, pi]",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->twist_limit = 1; d->twist_min = 1; d->twist_max = 0.5f; }},
      {"a twist limit or motor on a type without a twist row", [](PhysicsJointDesc* d) { d->motor_mode = 1; }},
      {"an unknown motor mode", [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->motor_mode = 3; }},
      {"a negative motor_max_torque",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->motor_mode = 1; d->motor_max_torque = -1; }},
      {"a negative friction torque", [](PhysicsJointDesc* d) { d->friction_torque.y = -1; d->drive_strength = -1; }},
      {"friction on a type without free rotation", [](PhysicsJointDesc* d) { d->friction_torque.x = 1; }},
      {"hinge friction off its axis (x)",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->friction_torque = {1, 0, 0.5f}; }},
      {"a negative drive strength", [](PhysicsJointDesc* d) { d->drive_strength = -1; d->limits_off = 1; }},
      {"limits_off on a type without limits", [](PhysicsJointDesc* d) { d->limits_off = 1; }},
      {"a linear drive off a DRIVE joint (the others lock their anchors)",
       [](PhysicsJointDesc* d) { d->drive_strength = 1; d->linear_drive_axes = 1; }},
      {"linear drive axes past x, y and z",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_DRIVE; d->drive_strength = 1; d->linear_drive_axes = 8; }},
      {"a linear drive spring below zero or a force cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_DRIVE; d->drive_strength = 1; d->linear_drive_axes = 1; d->linear_drive_max_force = {1, 1, 0}; }},
      {"a drive on a weld (no free rotation)",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_WELD; d->drive_strength = 1; d->drive_mode = 1; }},
      {"an unknown drive mode", [](PhysicsJointDesc* d) { d->drive_strength = 1; d->drive_mode = 3; }},
      {"a TILT drive on a hinge (it drives its one axis, FULL)",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->drive_strength = 1; d->drive_mode = 2; }},
      {"an angular drive and a twist motor (the drive replaces the motor)",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->drive_strength = 1; d->drive_mode = 1; d->motor_mode = 1; }},
      {"a drive spring below zero or a drive cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)",
       [](PhysicsJointDesc* d) { d->drive_strength = 1; d->drive_mode = 1; d->drive_max_torque = {1, 1, 1}; d->drive_hertz = -1; }},
      {"a value that is not finite", [](PhysicsJointDesc* d) { d->anchor_b.y = INFINITY; }},
      {"a value that is not finite", [](PhysicsJointDesc* d) { d->frame_a.w = std::nanf(""); }},
      {"a value that is not finite",
       [](PhysicsJointDesc* d) { d->type = PHYSICS_JOINT_HINGE; d->motor_mode = 1; d->motor_speed = INFINITY; }},
      {"a value that is not finite",
       [](PhysicsJointDesc* d) { d->drive_strength = 1; d->drive_mode = 1; d->drive_max_torque = {1, 1, 1}; d->drive_target.x = std::nanf(""); }},
  };
  (void)nan;
  World wd;
  // Both bodies are valid and dynamic, so a refusal in the loop can only come from the
  // description.
  PhysicsHandle a = wd.body(PHYSICS_BODY_DYNAMIC, {0, 0, 0}), b = wd.body(PHYSICS_BODY_DYNAMIC, {1, 0, 0});
  for (const Case& c : cases) {
    PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
    c.make(&d);
    // A new capture for each case, so a message from an earlier entry with the same reason cannot
    // satisfy this one.
    LogCapture log;
    EXPECT_FALSE(phys_sse42::phys_joint_check_desc(&d, "physics_joint_create")) << c.reason;
    EXPECT_TRUE(log.has(std::string("physics_joint_create: joint ") + c.reason)) << c.reason;
    // Type 6 is left out because physics_joint_create answers a bad type with a message of its
    // own, "no desc or a bad type".
    if (d.type < 6) {
      // Drops the line logged by the direct check, so that the next match must come from
      // physics_joint_create.
      log.clear();
      EXPECT_EQ(physics_joint_create(wd.w, a, b, &d), 0u) << c.reason;
      EXPECT_TRUE(log.has(std::string("physics_joint_create: joint ") + c.reason)) << c.reason;
    }
  }
  // Accepted: hinge friction on x, a half cone of pi with z 0, negative drive fields at strength 0.
  PhysicsJointDesc ok = base_desc(PHYSICS_JOINT_HINGE);
  ok.friction_torque = {1, 0, 0};
  EXPECT_TRUE(phys_sse42::phys_joint_check_desc(&ok, "x"));
  ok = base_desc(PHYSICS_JOINT_CONE);
  // The upper end of the range is included, so the float value of pi itself has to pass.
  ok.half_cone_y = kPi;
  EXPECT_TRUE(phys_sse42::phys_joint_check_desc(&ok, "x"));
  ok = base_desc(PHYSICS_JOINT_BALL);
  // With drive_strength at 0 there is no drive, and its other fields are not judged, not even the
  // NaN target.
  ok.drive_mode = 1;
  ok.drive_hertz = -5;
  ok.drive_max_torque = {-1, -1, -1};
  ok.drive_target.x = std::nanf("");
  EXPECT_TRUE(phys_sse42::phys_joint_check_desc(&ok, "x"));
  PhysJointData data;
  PhysJointDrive drive;
  // The return value tells whether the description has a drive, and PHYS_JF_DRIVE in the data must
  // agree with it.
  EXPECT_FALSE(phys_sse42::phys_joint_normalize(&ok, &data, &drive));
  EXPECT_EQ(data.flags & PHYS_JF_DRIVE, 0u);
  // Bodies: one body twice, a stale handle, two bodies without a dynamic one.
  LogCapture log;
  PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
  EXPECT_EQ(physics_joint_create(wd.w, a, a, &d), 0u);
  EXPECT_TRUE(log.has("physics_joint_create: an invalid body, or one body twice"));
  EXPECT_EQ(physics_joint_create(nullptr, a, b, &d), 0u);
  // A kinematic body does not count as dynamic, so a static and kinematic pair is refused.
  PhysicsHandle s1 = wd.body(PHYSICS_BODY_STATIC, {0, 0, 0}), s2 = wd.body(PHYSICS_BODY_KINEMATIC, {0, 0, 0});
  EXPECT_EQ(physics_filter_joint_create(wd.w, s1, s2), 0u);
  EXPECT_TRUE(log.has("physics_filter_joint_create: neither body is dynamic"));
  EXPECT_EQ(physics_joint_create(wd.w, a, b, nullptr), 0u);
  EXPECT_TRUE(log.has("physics_joint_create: no desc or a bad type"));
  physics_joint_destroy(nullptr, 1ull << 32, true);  // a null world does nothing
}

TEST(PhysicsJointDesc, Normalisation) {
  // Both outputs are reused by the blocks below, so each block normalises again before it reads
  // them.
  PhysJointData data;
  PhysJointDrive drive;
  // Softness defaults.
  PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
  // With hertz left at 0 the defaults of 60 and 2 come out, and the 5 given here does not survive.
  d.damping_ratio = 5;
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_EQ(data.hertz, 60.0f);
  EXPECT_EQ(data.damping_ratio, 2.0f);
  EXPECT_EQ(data.limit_hertz, 60.0f);
  d.hertz = 10;
  // Once hertz is set, a damping ratio of 0 is a real value and stays 0. The limit has no hertz of
  // its own here and follows the joint's 10.
  d.damping_ratio = 0;
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_EQ(data.hertz, 10.0f);
  EXPECT_EQ(data.damping_ratio, 0.0f);
  EXPECT_EQ(data.limit_hertz, 10.0f);
  // Frames are normalised; a zero frame is the identity.
  d.frame_a = {0, 0, 0, 2};
  d.frame_b = {0, 0, 0, 0};
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_EQ(data.frame_a.w, 1.0f);
  EXPECT_EQ(data.frame_b.w, 1.0f);
  // Motor targets wrap into [-pi, pi); far values become 0.
  struct {
    f32 in, out;
  } wraps[] = {{4.0f, 4.0f - 2 * kPi}, {1e7f, 0.0f}, {kPi, -kPi}, {-0.5f, -0.5f}};
  // For example, 4.0 becomes 4 - 2 pi, about -2.283. Pi itself turns into -pi because the upper
  // end of the range is open.
  for (auto w : wraps) {
    d = base_desc(PHYSICS_JOINT_HINGE);
    d.motor_mode = PHYSICS_MOTOR_POSITION;
    d.motor_target = w.in;
    phys_sse42::phys_joint_normalize(&d, &data, &drive);
    EXPECT_NEAR(data.motor_target, w.out, 1e-5f) << w.in;
    // A position motor carries both flags, the general motor flag and the position flag.
    EXPECT_EQ(data.flags & (PHYS_JF_MOTOR | PHYS_JF_MOTOR_POSITION), (u32)(PHYS_JF_MOTOR | PHYS_JF_MOTOR_POSITION));
  }
  // Drive caps: uncapped stays, a cap of 2 at strength 0.5 is 1.
  d = base_desc(PHYSICS_JOINT_BALL);
  // Strength scales the torque cap directly, 2 * 0.5 = 1, but hertz by its square root, 4 *
  // sqrt(0.5) = about 2.83, because the stiffness of a spring grows with the square of its
  // frequency.
  d.drive_strength = 0.5f;
  d.drive_mode = PHYSICS_DRIVE_FULL;
  d.drive_max_torque = {PHYSICS_DRIVE_UNCAPPED, 2, 2};
  d.drive_hertz = 4;
  EXPECT_TRUE(phys_sse42::phys_joint_normalize(&d, &data, &drive));
  // The uncapped value must not be scaled, or half strength would turn it into a finite cap of
  // half the largest float.
  EXPECT_EQ(drive.max_torque.x, 3.4028235e38f);
  EXPECT_EQ(drive.max_torque.y, 1.0f);
  EXPECT_NEAR(drive.hertz, 4 * sqrtf(0.5f), 1e-6f);
  EXPECT_EQ(drive.flags, 3u);
  // Products with a huge strength stay finite.
  d.drive_strength = 3.4028235e38f;
  d.drive_spring = PHYSICS_SPRING_STIFFNESS;
  d.drive_stiffness = 10;
  d.drive_damping = 1;
  EXPECT_TRUE(phys_sse42::phys_joint_check_desc(&d, "x"));
  EXPECT_TRUE(phys_sse42::phys_joint_normalize(&d, &data, &drive));
  EXPECT_EQ(drive.stiffness, 3.4028235e38f);
  EXPECT_EQ(drive.max_torque.y, 3.4028235e38f);
  // A target turned 90° about y on a cone of 0.5 becomes 0.5 about y.
  d = base_desc(PHYSICS_JOINT_CONE);
  d.drive_strength = 1;
  d.drive_mode = PHYSICS_DRIVE_FULL;
  d.drive_max_torque = {1, 1, 1};
  // A quaternion holds half the angle, so 90 degrees appears as pi / 4 here and the clamped 0.5 as
  // 0.25 in the checks below.
  d.drive_target = {0, sinf(kPi / 4), 0, cosf(kPi / 4)};
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_NEAR(drive.target.y, sinf(0.25f), 1e-5f);
  EXPECT_NEAR(drive.target.w, cosf(0.25f), 1e-5f);
  // A hinge target keeps only its twist, clamped into the range.
  d = base_desc(PHYSICS_JOINT_HINGE);
  d.drive_strength = 1;
  d.drive_mode = PHYSICS_DRIVE_FULL;
  d.drive_max_torque = {1, 1, 1};
  d.twist_limit = 1;
  d.twist_min = -0.2f;
  d.twist_max = 0.2f;
  // The twist angle is -2 * atan2(x, w), so a positive twist has a negative x. Here it is 0.8,
  // which the limits cut to 0.2.
  quat tw = {sinf(-0.4f), 0, 0, cosf(-0.4f)};  // twist (phi) 0.8
  // A swing of 0.2 about y, which the hinge has to drop from the target; the check on target.y
  // shows that it is gone.
  quat sw = {0, sinf(0.1f), 0, cosf(0.1f)};
  d.drive_target = quat_mul(sw, tw);
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_NEAR(drive.target.y, 0.0f, 1e-6f);
  EXPECT_NEAR(-2 * atan2f(drive.target.x, drive.target.w), 0.2f, 1e-4f);
  // Flags of an elliptical swing-twist.
  d = base_desc(PHYSICS_JOINT_SWING_TWIST);
  // Differs from the half_cone_y of 0.5 set by base_desc, which makes the limit elliptical. With
  // equal angles swing_reversed would be refused.
  d.half_cone_z = 0.25f;
  d.swing_reversed = 1;
  d.twist_limit = 1;
  // Equal limits leave the twist no range, so the locked flag is set in addition to the limit
  // flag.
  d.twist_min = d.twist_max = 0.3f;
  d.friction_torque = {1, 0, 0};
  phys_sse42::phys_joint_normalize(&d, &data, &drive);
  EXPECT_EQ(data.flags, (u32)(PHYS_JF_ELLIPTICAL | PHYS_JF_SWING_REVERSED | PHYS_JF_TWIST_LIMIT | PHYS_JF_TWIST_LOCKED |
                              PHYS_JF_FRICTION));
  // The stored value is the sine of half the cone angle, 0.25 / 2 = 0.125, in keeping with the
  // half angles of quaternions.
  EXPECT_NEAR(data.swing_sin_z, sinf(0.125f), 1e-7f);
}

TEST(PhysicsJointDesc, AngleAndEllipseHelpers) {
  f64 worst = 0;
  for (i32 i = 0; i < 400; ++i) {
    for (i32 k = 0; k < 400; ++k) {
      // 400 samples from -2 to 2 step over zero, which would fall at index 199.5. With y off zero
      // the jump between -pi and pi is not hit, so a plain difference measures the error.
      f32 y = -2.0f + 4.0f * i / 399.0f, x = -2.0f + 4.0f * k / 399.0f;
      if (x == 0 && y == 0) continue;
      worst = std::max(worst, std::fabs((f64)phys_sse42::phys_atan2(y, x) - std::atan2((f64)y, (f64)x)));
    }
  }
  EXPECT_LT(worst, 3e-5);
  // Both arguments zero must give exactly 0 and not NaN from a division.
  EXPECT_EQ(phys_sse42::phys_atan2(0, 0), 0.0f);
  // Nearest ellipse point against a float64 bisection on the Lagrange parameter.
  auto reference = [](f64 a, f64 b, f64 y, f64 z, f64* oy, f64* oz) {
    // The nearest point has the form (a²y / (t + a²), b²z / (t + b²)). g puts that point into the
    // ellipse equation, so its root is the t at which the point lies on the curve.
    auto g = [&](f64 t) { return std::pow(a * y / (t + a * a), 2) + std::pow(b * z / (t + b * b), 2) - 1; };
    // The lower end sits just above the pole at minus the smaller squared radius. From there g
    // falls steadily as t grows, which is what makes bisection valid.
    f64 lo = -std::min(a * a, b * b) + 1e-12, hi = std::max(a, b) * std::max(std::fabs(y), std::fabs(z)) + 1;
    for (int i = 0; i < 200; ++i) {
      // A positive g means the point is still outside the ellipse, so the root lies at a larger t
      // and the lower end moves up.
      f64 m = 0.5 * (lo + hi);
      (g(m) > 0 ? lo : hi) = m;
    }
    f64 t = 0.5 * (lo + hi);
    *oy = a * a * y / (t + a * a);
    *oz = b * b * z / (t + b * b);
  };
  f64 err = 0;
  // The radii are paired so that the long axis is y in some cases and z in others.
  for (f32 a : {0.2f, 0.45f}) {
    for (f32 b : {0.1f, 0.3f}) {
      for (u32 k = 0; k < 64; ++k) {
        // The distance is in units of the radii and runs from 1.2 to 3.2, so the queried points
        // lie outside the ellipse.
        f32 ang = 2 * kPi * k / 64, rad = 1.2f + 0.5f * (k % 5);
        f32 y = rad * a * cosf(ang), z = rad * b * sinf(ang);
        f32 py, pz;
        phys_sse42::phys_ellipse_nearest(a, b, y, z, &py, &pz);
        f64 ry, rz;
        reference(a, b, y, z, &ry, &rz);
        err = std::max(err, std::hypot(py - ry, pz - rz));
      }
    }
  }
  EXPECT_LT(err, 1e-5);
}

// ---- storage -------------------------------------------------------------------------------------

TEST(PhysicsJointStorage, CreateDestroyAndDroppedAdds) {
  World wd;
  PhysicsHandle a = wd.body(PHYSICS_BODY_DYNAMIC, {0, 0, 0}), b = wd.body(PHYSICS_BODY_DYNAMIC, {1, 0, 0});
  PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
  // The bodies stand at x = 0 and x = 1, so both anchors meet at 0.5 and the joint starts without
  // error.
  d.anchor_a = {0.5f, 0, 0};
  d.anchor_b = {-0.5f, 0, 0};
  // Created and destroyed before the step: added and removed in one command stage.
  PhysicsHandle j = physics_joint_create(wd.w, a, b, &d);
  // The handle is valid at once, although the joint itself is only added by the next step.
  EXPECT_TRUE(physics_joint_is_valid(wd.w, j));
  // Starts at 1 so that the zero read below must have been written by the call.
  v3 f = {1, 1, 1}, t = {1, 1, 1};
  EXPECT_TRUE(physics_joint_get_reaction(wd.w, j, &f, &t));
  EXPECT_EQ(f.x, 0.0f);  // a queued joint reacts with nothing
  physics_joint_destroy(wd.w, j, true);
  wd.step();
  EXPECT_FALSE(physics_joint_is_valid(wd.w, j));
  EXPECT_FALSE(physics_joint_get_reaction(wd.w, j, &f, &t));
  // A joint whose body dies before its addition is dropped and counted.
  PhysicsHandle c = wd.body(PHYSICS_BODY_DYNAMIC, {2, 0, 0});
  // The joint has to be created while c is still alive. With c destroyed first, the call would
  // refuse an invalid body and nothing would be queued to drop.
  PhysicsHandle j2 = physics_joint_create(wd.w, a, c, &d);
  physics_body_destroy(wd.w, c);
  wd.step();
  EXPECT_FALSE(physics_joint_is_valid(wd.w, j2));
  // Exactly 1, so the earlier joint that was created and destroyed before its step did not count
  // as a dropped addition.
  EXPECT_EQ(phys_sse42::phys_joint_store(wd.w)->dropped_adds, 1u);
  // A destroyed body takes its live joints with it.
  PhysicsHandle j3 = physics_joint_create(wd.w, a, b, &d);
  wd.step();
  EXPECT_TRUE(physics_joint_is_valid(wd.w, j3));
  physics_body_destroy(wd.w, b);
  wd.step();
  EXPECT_FALSE(physics_joint_is_valid(wd.w, j3));
  EXPECT_EQ(phys_sse42::phys_joint_store(wd.w)->live, 0u);
  // set on a filter joint, or with another type, is refused.
  PhysicsHandle e = wd.body(PHYSICS_BODY_DYNAMIC, {3, 0, 0});
  PhysicsHandle fj = physics_filter_joint_create(wd.w, a, e);
  LogCapture log;
  EXPECT_FALSE(physics_joint_set(wd.w, fj, &d, true));
  EXPECT_TRUE(log.has("physics_joint_set: a stale joint, a filter joint or no desc"));
  // This joint is still queued, as no step follows, and changing its type is refused all the same.
  PhysicsHandle j4 = physics_joint_create(wd.w, a, e, &d);
  PhysicsJointDesc other = base_desc(PHYSICS_JOINT_WELD);
  EXPECT_FALSE(physics_joint_set(wd.w, j4, &other, true));
  EXPECT_TRUE(log.has(
      "physics_joint_set: the type and collide_connected are the joint's own (destroy and create to change them)"));
}

// Removing the joint at position 2 of 5 moves the last one into its lane with its impulses and
// drive lane; the drive rows of a bundle are given back when its last drive goes.
TEST(PhysicsJointStorage, BatchRemovalMovesTheLastJoint) {
  World wd(v3{0, 0, 0});
  PhysicsHandle base = wd.body(PHYSICS_BODY_STATIC, {0, 0, 0});
  std::vector<PhysicsHandle> joints, bodies;
  for (u32 i = 0; i < 5; ++i) {
    PhysicsHandle b = wd.body(PHYSICS_BODY_DYNAMIC, {1.0f + i, 0, 0});
    PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
    // Puts each anchor at the origin, where the static base has its own, so the joints start
    // without error.
    d.anchor_b = {-(1.0f + i), 0, 0};
    // Only the last joint has a drive, so the move below has to carry a drive lane to a joint
    // position that had none.
    if (i == 4) {
      d.drive_strength = 1;
      d.drive_mode = PHYSICS_DRIVE_FULL;
      d.drive_hertz = 5;
      d.drive_max_torque = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
    }
    joints.push_back(physics_joint_create(wd.w, base, b, &d));
    bodies.push_back(b);
  }
  wd.step();
  u32 colour = wd.slot(joints[0])->color;
  // The rest of the test reads one batch, so the five joints must share a colour. They have only
  // the static base in common.
  for (PhysicsHandle j : joints) ASSERT_EQ(wd.slot(j)->color, colour);
  // wc is the number of joints in a bundle, one in the overflow colour. Position p then lies in
  // bundle p / wc at lane p % wc; at a width of 4, position 4 is lane 0 of bundle 1 and position 2
  // is lane 2 of bundle 0.
  u32 width = wd.w->solver.width, wc = colour == PHYS_OVERFLOW_COLOR ? 1 : width;
  PhysJointTypeBatch* batch = &wd.w->solver.colors[colour].joints[0];
  ASSERT_EQ(batch->count, 5u);
  // Motion gives the joint and its drive something to resist. Without it the saved impulses could
  // be zero and the compare after the move would prove little.
  physics_body_set_velocity(wd.w, bodies[4], v3{0, 1, 0}, v3{0, 0, 1});
  wd.step();
  PhysJointImpulses before;
  {
    u32 p = wd.slot(joints[4])->position;
    void* bundle = (u8*)batch->bundles + (u64)(p / wc) * phys_sse42::phys_joint_bundle_size(0, width) * 4;
    PhysJointHead h = phys_sse42::phys_joint_head(bundle, width);
    ASSERT_NE(*h.drive_index, PHYS_NONE);
    f32* drive = phys_sse42::phys_joint_drive_rows_at(phys_sse42::phys_joint_drive_row_array(wd.w), *h.drive_index, width);
    phys_sse42::phys_joint_lane_save_impulses(0, bundle, width, p % wc, drive, &before);
    // The spin about z must have left an impulse in the drive's third component.
    EXPECT_NE(before.drive[2], 0.0f);
  }
  // Read before the destroy, since the slot no longer describes this joint afterwards.
  u32 pos2 = wd.slot(joints[2])->position;
  physics_joint_destroy(wd.w, joints[2], false);
  physics_step_dt(wd.w, 0.0f);  // commands only: no solve changes the impulses
  EXPECT_EQ(batch->count, 4u);
  // The last joint fills the gap, which keeps the batch packed. Its handle stays the same while
  // its position changes, so a position must not be kept across a removal.
  EXPECT_EQ(wd.slot(joints[4])->position, pos2);
  {
    void* bundle = (u8*)batch->bundles + (u64)(pos2 / wc) * phys_sse42::phys_joint_bundle_size(0, width) * 4;
    PhysJointHead h = phys_sse42::phys_joint_head(bundle, width);
    // Drive rows belong to a bundle, so the index is read again from the bundle the joint moved
    // into.
    f32* drive = phys_sse42::phys_joint_drive_rows_at(phys_sse42::phys_joint_drive_row_array(wd.w), *h.drive_index, width);
    PhysJointImpulses after;
    phys_sse42::phys_joint_lane_save_impulses(0, bundle, width, pos2 % wc, drive, &after);
    // The lane has to be copied bit for bit; impulses worked out afresh would not be good enough.
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
  }
  // Dropping the drive gives the rows back.
  PhysicsJointDesc plain = base_desc(PHYSICS_JOINT_BALL);
  // The same anchor as before for the fifth body, 1 + 4 = 5, so that the drive is the only thing
  // this change removes.
  plain.anchor_b = {-5, 0, 0};
  ASSERT_TRUE(physics_joint_set(wd.w, joints[4], &plain, false));
  physics_step_dt(wd.w, 0.0f);
  PhysJointStore* s = phys_sse42::phys_joint_store(wd.w);
  EXPECT_EQ(s->drive_row_free_count, 1u);
  EXPECT_EQ(s->drive_count, 0u);
}

// A filter joint keeps its two bodies from colliding; a joint with collide_connected lets them.
TEST(PhysicsJointStorage, FilterJointKeepsPairApart) {
  // The pass with filter 0 is the control: it shows that these bodies do collide when nothing
  // keeps them apart.
  for (u32 filter = 0; filter < 2; ++filter) {
    World wd(v3{0, 0, 0});
    PhysicsHandle a = wd.body(PHYSICS_BODY_DYNAMIC, {0, 0, 0}), b = wd.body(PHYSICS_BODY_DYNAMIC, {0.5f, 0, 0});
    if (filter) {
      physics_filter_joint_create(wd.w, a, b);
    } else {
      // A drive joint does not lock its anchors, and with no drive set it leaves a free to reach
      // b. A ball joint would hold the two in place.
      PhysicsJointDesc d = base_desc(PHYSICS_JOINT_DRIVE);
      d.collide_connected = 1;
      physics_joint_create(wd.w, a, b, &d);
    }
    // Adds the joint before the bodies start to move.
    wd.step();
    physics_body_set_velocity(wd.w, a, v3{1, 0, 0}, v3{0, 0, 0});
    // 60 steps of 1/60 at speed 1 carry a about 1.0 along x, well past b at 0.5, if nothing stops
    // it.
    wd.step(60);
    v3 pa, pb;
    physics_body_get_pose(wd.w, a, &pa, nullptr);
    physics_body_get_pose(wd.w, b, &pb, nullptr);
    if (filter) {
      EXPECT_GT(pa.x, 0.8f);  // a passed through b
      EXPECT_EQ(physics_bodies_can_collide(wd.w, a, b), 0u);
    } else {
      EXPECT_LT(pa.x, pb.x);
    }
  }
}

// Joints sleep with their island keeping their impulses and reactions; a joint between two
// sleeping sets merges them; setting a joint with the wake flag wakes its bodies.
TEST(PhysicsJointStorage, SleepAndWake) {
  // The 0 leaves sleeping enabled, unlike in the other tests.
  World wd(v3{0, -9.81f, 0}, 0);
  PhysicsHandle base = wd.body(PHYSICS_BODY_STATIC, {0, 0, 0});
  PhysicsHandle bob = wd.body(PHYSICS_BODY_DYNAMIC, {0, -1, 0});
  PhysicsJointDesc d = base_desc(PHYSICS_JOINT_BALL);
  // The anchor lies 1 above the bob, at the base's origin, so the bob hangs at rest from the start
  // and can fall asleep.
  d.anchor_b = {0, 1, 0};
  PhysicsHandle j = physics_joint_create(wd.w, base, bob, &d);
  wd.step(120);
  ASSERT_EQ(physics_body_is_awake(wd.w, bob), 0u);
  // Sleeping sets are numbered from 2 up, and the awake set is 1, as the check after waking shows.
  ASSERT_GE(wd.slot(j)->set, 2);
  v3 f, t;
  ASSERT_TRUE(physics_joint_get_reaction(wd.w, j, &f, &t));
  // Density times the sphere's volume, with 0.001 as the cube of the radius 0.1. That gives about
  // 4.19, a weight near 41.1 and a tolerance of about 0.8.
  f32 m = 1000.0f * 4.0f / 3.0f * kPi * 0.001f;
  EXPECT_NEAR(f.y, m * 9.81f, 0.02f * m * 9.81f);  // the stored reaction carries the weight
  PhysicsHandle other = wd.body(PHYSICS_BODY_DYNAMIC, {5, -1, 0});
  PhysicsJointDesc dh = base_desc(PHYSICS_JOINT_BALL);
  dh.anchor_a = {5, 0, 0};
  dh.anchor_b = {0, 1, 0};
  PhysicsHandle jo = physics_joint_create(wd.w, base, other, &dh);
  wd.step(120);
  ASSERT_EQ(physics_body_is_awake(wd.w, other), 0u);
  // Both joints hang from the same static base, yet they sleep in separate sets: a static body
  // does not tie islands together.
  ASSERT_NE(wd.slot(jo)->set, wd.slot(j)->set);
  u32 set_bob = (u32)wd.slot(j)->set;
  // A joint between two sleeping sets merges them and sleeps.
  PhysicsJointDesc d2 = base_desc(PHYSICS_JOINT_BALL);
  // Seen from the bob at (0, -1, 0) this anchor is at (5, -1, 0), the centre of the other body.
  // The joint needs no correction, so nothing has a reason to move.
  d2.anchor_a = {5, 0, 0};
  d2.anchor_b = {0, 0, 0};
  PhysicsHandle j2 = physics_joint_create(wd.w, bob, other, &d2);
  wd.step();
  EXPECT_GE(wd.slot(j2)->set, 2);
  EXPECT_EQ(wd.slot(j2)->set, wd.slot(j)->set);
  EXPECT_EQ(physics_body_is_awake(wd.w, other), 0u);
  (void)set_bob;
  // The older joint of the second body has to move into the merged set along with its body.
  EXPECT_EQ(wd.slot(jo)->set, wd.slot(j)->set);
  // Setting a joint with the wake flag wakes both bodies; the impulses come back, so the first
  // awake step holds the bob without a dip.
  ASSERT_TRUE(physics_joint_set(wd.w, j2, &d2, true));
  // Applies the wake with no time passing, so the pose read next is still the sleeping one.
  physics_step_dt(wd.w, 0.0f);
  EXPECT_EQ(physics_body_is_awake(wd.w, bob), 1u);
  EXPECT_EQ(physics_body_is_awake(wd.w, other), 1u);
  EXPECT_EQ(wd.slot(j)->set, 1);
  v3 p0, p1;
  physics_body_get_pose(wd.w, bob, &p0, nullptr);
  wd.step();
  physics_body_get_pose(wd.w, bob, &p1, nullptr);
  // One step of free fall would drop the bob by about 9.81 / 3600 = 0.0027, far more than this
  // limit, so a loss of support shows.
  EXPECT_LT(fabsf(p1.y - p0.y), 1e-4f);
}

// ---- same results on any lane count and at every CPU level -----------------------------------

namespace {

// Chains, motored hinges, cones, swing-twists, welds and drives: enough joints in a colour for
// parallel solver phases. Returns every body's position and rotation after a second.
std::vector<f32> joint_scene(u32 lanes, const char* level) {
  // Declared first so that the level holds while the world is created, stepped and destroyed.
  CpuLevelScope scope(level);
  std::vector<f32> out;
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> bodies;
  // Each lane runs this function. Lane 0 builds the world and the body list alone while the others
  // go straight to the barrier.
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc d = {};
      d.gravity = {0, -9.81f, 0};
      d.sleep_disabled = 1;
      w = physics_world_create(&d);
      PhysicsBodyShapeDesc pin = sphere_shape(0.01f);
      PhysicsBodyShapeDesc link = box_shape({0.02f, 0.05f, 0.02f}, 1000.0f);
      // 130 chains of three links make 390 joints, laid out in rows of 16 pins spaced 0.5 apart.
      for (u32 c = 0; c < 130; ++c) {
        v3 top = {(f32)(c % 16) * 0.5f, 0, (f32)(c / 16) * 0.5f};
        PhysicsBodyDesc pd = body_desc(PHYSICS_BODY_STATIC, top, &pin, 1);
        PhysicsHandle prev = physics_body_create(w, &pd);
        for (u32 i = 0; i < 3; ++i) {
          // Each link sits 0.1 lower and 0.02 further along x than the one above, so joints
          // between links start 0.02 apart and the solver has an error to correct.
          PhysicsBodyDesc ld = body_desc(PHYSICS_BODY_DYNAMIC, v3{top.x + 0.02f * i, top.y - 0.05f - 0.1f * i, top.z}, &link, 1);
          ld.angular_velocity = {0.3f * (c % 3), 0.2f * (i % 2), 0.1f};
          PhysicsHandle l = physics_body_create(w, &ld);
          bodies.push_back(l);
          // Neighbouring links get different types. Chain 5, for example, uses types 5, 0 and 1.
          PhysicsJointDesc jd = base_desc((c + i) % 6);
          // The first link hangs from the centre of the pin, the later ones from the lower end of
          // the link above.
          jd.anchor_a = i == 0 ? v3{0, 0, 0} : v3{0, -0.05f, 0};
          jd.anchor_b = {0, 0.05f, 0};
          if (jd.type == PHYSICS_JOINT_HINGE) {
            jd.motor_mode = PHYSICS_MOTOR_SPEED;
            jd.motor_speed = 1.0f;
            jd.motor_max_torque = 0.5f;
            jd.twist_limit = 1;
            jd.twist_min = -1;
            jd.twist_max = 1;
          } else if (jd.type == PHYSICS_JOINT_SWING_TWIST) {
            jd.half_cone_z = 0.3f;
            jd.twist_limit = 1;
            jd.twist_min = -0.4f;
            jd.twist_max = 0.4f;
            jd.friction_torque = {0.01f, 0.01f, 0};
          } else if (jd.type == PHYSICS_JOINT_DRIVE || jd.type == PHYSICS_JOINT_BALL) {
            jd.drive_strength = 1;
            // 7 drives x, y and z. A ball joint must have 0 here, since a linear drive is refused
            // on types other than DRIVE.
            jd.linear_drive_axes = jd.type == PHYSICS_JOINT_DRIVE ? 7 : 0;
            jd.linear_drive_hertz = 10;
            jd.linear_drive_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
            jd.drive_mode = c % 2 ? PHYSICS_DRIVE_FULL : PHYSICS_DRIVE_TILT;
            jd.drive_hertz = 5;
            jd.drive_max_torque = {1, 1, 1};
            jd.drive_target = {0, 0.2f, 0, 1};
          }
          // A refused description would otherwise just leave a joint out and make the scene
          // smaller unnoticed.
          EXPECT_NE(physics_joint_create(w, prev, l, &jd), 0u);
          prev = l;
        }
      }
    }
    // No lane may step before lane 0 has finished building. After this point w is set, and all
    // lanes make the same 30 step calls on it, half a second of simulated time.
    lane_barrier_sync();
    for (u32 i = 0; i < 30; ++i) physics_step_dt(w, kDt);
  });
  u32 largest = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) largest = std::max(largest, w->solver.colors[c].joint_count);
  // Guards the scene itself: if a change left fewer joints in the largest colour, the lane
  // comparison could pass without exercising the parallel phases.
  EXPECT_GE(largest, 128u);
  // Goes through the bodies in creation order and stores seven floats for each, so index i means
  // the same value in every run.
  for (PhysicsHandle h : bodies) {
    v3 p;
    quat q;
    physics_body_get_pose(w, h, &p, &q);
    out.insert(out.end(), {p.x, p.y, p.z, q.x, q.y, q.z, q.w});
  }
  physics_world_destroy(w);
  return out;
}

}  // namespace

TEST(PhysicsJointSolver, BitwiseEqualOnAnyLaneCountAndCloseAcrossWidths) {
  std::vector<f32> one[2];
  const char* levels[2] = {"0", "2"};
  for (u32 l = 0; l < 2; ++l) {
    // The run on one lane is the reference for the other lane counts at the same level.
    one[l] = joint_scene(1, levels[l]);
    for (u32 lanes : {3u, 8u}) {
      std::vector<f32> many = joint_scene(lanes, levels[l]);
      ASSERT_EQ(one[l].size(), many.size());
      // Splitting the work over lanes must not change a single bit, so no tolerance is given here.
      EXPECT_EQ(memcmp(one[l].data(), many.data(), one[l].size() * sizeof(f32)), 0) << lanes << " lanes, level " << levels[l];
    }
  }
  // The W = 4 and W = 8 kernels agree within float tolerance.
  ASSERT_EQ(one[0].size(), one[1].size());
  f32 worst = 0;
  // Between levels the joints are grouped into bundles of another width and rounding may differ,
  // so the largest difference is measured instead of the bytes.
  for (size_t i = 0; i < one[0].size(); ++i) worst = std::max(worst, std::fabs(one[0][i] - one[1][i]));
  EXPECT_LT(worst, 1e-3f);
}
