// Joints beside Bullet 3 on the same bodies: pendulum periods (btPoint2PointConstraint), hinge
// limit angles and motor speeds (btHingeConstraint), swing limits (btConeTwistConstraint), the
// weld (btFixedConstraint) and drive-spring frequencies (btGeneric6DofSpring2Constraint).
#include "physics_test_util.h"

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>
#include <gtest/gtest.h>

#include <memory>

using namespace phys_test;

namespace {

// Each test builds the same bodies and joint in an `Ours` world and a `Bullet` world, then steps
// both by kDt in one loop and compares what it measures, between the engines and mostly also
// against a formula or the joint's limit. `Ours` derives mass from shape density, while the Bullet
// side takes a mass worked out by hand, so the two must be changed together. Tests that throw a
// body step both worlds once before setting velocities. Oscillation tests feed one position sample
// per step to a `PeriodMeter`.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kG = 9.81f;
constexpr f32 kDeg = 3.14159265f / 180.0f;

// A Bullet world stepped like ours: 1/60 s steps of 4 substeps.
struct Bullet {
  // Declaration order matters: the world holds pointers to the four members above it, so it must
  // be built after them. The vectors come last and are destroyed first, joints before bodies and
  // bodies before shapes.
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btMotionState>> states;
  std::vector<std::unique_ptr<btTypedConstraint>> joints;
  explicit Bullet(btVector3 g = {0, -kG, 0}) {
    world.setGravity(g);
    world.getSolverInfo().m_numIterations = 10;
  }
  // The vectors free their objects before the world goes, so everything is unhooked here first.
  // Constraints leave before bodies because removing one also updates the bodies it joins.
  ~Bullet() {
    for (auto& j : joints) world.removeConstraint(j.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  // Takes ownership of `s` and returns a borrowed pointer, valid as long as this object. A mass of
  // 0 keeps zero inertia, which Bullet treats as a static body.
  btRigidBody* add(btCollisionShape* s, f32 mass, btVector3 p, btQuaternion q = btQuaternion::getIdentity()) {
    shapes.emplace_back(s);
    btVector3 inertia(0, 0, 0);
    if (mass > 0) s->calculateLocalInertia(mass, inertia);
    states.emplace_back(new btDefaultMotionState(btTransform(q, p)));
    btRigidBody::btRigidBodyConstructionInfo info(mass, states.back().get(), s, inertia);
    bodies.emplace_back(new btRigidBody(info));
    // Matches sleep_disabled in `Ours`: a body that fell asleep would stop being simulated partway
    // through a measurement.
    bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    bodies.back()->setDamping(0, 0);
    // Bullet's default filter needs each body's group in the other's mask, so a mask of 0 rejects
    // every pair.
    world.addRigidBody(bodies.back().get(), 2, 0);  // no collisions
    return bodies.back().get();
  }
  void joint(btTypedConstraint* j) {
    joints.emplace_back(j);
    world.addConstraint(j, true);
  }
  // Set this before the first step. The step size follows from it: 4 gives 1/240 s, 16 gives 1/960
  // s, and the same number caps the substeps per call.
  u32 substeps = 4;
  void step() { world.stepSimulation(kDt, substeps, kDt / substeps); }
};

struct Ours {
  PhysicsWorld* w;
  explicit Ours(v3 g = {0, -kG, 0}) {
    PhysicsWorldDesc d = {};
    d.gravity = g;
    d.sleep_disabled = 1;
    w = physics_world_create(&d);
  }
  ~Ours() { physics_world_destroy(w); }
  // `s` is a by-value copy, so the address stored in the descriptor stays valid until the create
  // call returns.
  PhysicsHandle add(PhysicsBodyShapeDesc s, i32 type, v3 p) {
    PhysicsBodyDesc d = body_desc(type, p, &s, 1);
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
    v3 v, a = {};
    physics_body_get_velocity(w, h, &v, &a);
    return a;
  }
  void step() { physics_step_dt(w, kDt); }
};

// Zeroing leaves limits, motors and drives at 0 for the caller to fill in. The frames need an
// explicit identity, since an all-zero quaternion is no rotation.
PhysicsJointDesc joint_desc(u32 type, v3 a, v3 b) {
  PhysicsJointDesc d = {};
  d.type = type;
  d.anchor_a = a;
  d.anchor_b = b;
  d.frame_a = d.frame_b = quat{0, 0, 0, 1};
  return d;
}

struct PeriodMeter {
  f64 last_t = -1, first = -1, latest = -1;
  f32 prev = 0;
  u32 crossings = 0;
  void add(f64 t, f32 v) {
    // prev is strictly negative and v is not, so v - prev is above zero and the division is sound.
    // A sample of exactly 0 counts once, as the next one has prev = 0.
    if (last_t >= 0 && prev < 0 && v >= 0) {
      // With -0.01 at t = 1.0 and 0.03 at t = 1.1, the crossing lies a quarter of the way along,
      // at 1.025.
      f64 tc = last_t + (t - last_t) * (f64)(-prev) / (f64)(v - prev);
      if (first < 0) first = tc;
      latest = tc;
      ++crossings;
    }
    last_t = t;
    prev = v;
  }
  // n crossings enclose n - 1 periods: 1.0, 2.0 and 3.0 give 2.0 / 2 = 1.0. Fewer than two give 0,
  // which fails the comparison with an expected period.
  f64 period() const { return crossings > 1 ? (latest - first) / (crossings - 1) : 0.0; }
};

// A turn of -90° about y, taking a frame's x axis, the hinge axis, to world z.
const quat kXtoZ = {0, -0.70710678f, 0, 0.70710678f};
// A turn of -90° about z, taking a frame's x axis to world -y, the direction the bob hangs.
const quat kXdown = {0, 0, -0.70710678f, 0.70710678f};

}  // namespace

TEST(PhysicsJointBullet, PendulumPeriods) {
  for (f32 th : {0.2f, 0.6f}) {
    const f32 L = 1.0f, r = 0.05f;
    v3 p = {L * sinf(th), -L * cosf(th), 0};
    Ours o;
    PhysicsHandle pivot = o.add(sphere_shape(0.01f), PHYSICS_BODY_STATIC, {0, 0, 0});
    PhysicsHandle bob = o.add(sphere_shape(r, 1000), PHYSICS_BODY_DYNAMIC, p);
    // The bob starts unrotated, so -p in its own space is the world origin, where the pivot sits.
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_BALL, {0, 0, 0}, v3_scale(p, -1));
    physics_joint_create(o.w, pivot, bob, &d);
    Bullet b;
    // Bullet's point-to-point constraint runs about 3% slow at 4 substeps of 1/240 s (its error
    // correction lengthens the swing); at 16 substeps it has converged.
    b.substeps = 16;
    btRigidBody* bb = b.add(new btSphereShape(r), 1000 * 4.18879f * r * r * r, btVector3(p.x, p.y, 0));
    b.joint(new btPoint2PointConstraint(*bb, btVector3(-p.x, -p.y, 0)));
    PeriodMeter mo, mb;
    // Ten seconds at a period of about 2 s. The bob starts at +x, so its first upward crossing
    // comes after three quarters of a swing, and about five are seen.
    for (u32 i = 0; i < 60 * 10; ++i) {
      o.step();
      b.step();
      mo.add((i + 1) * (f64)kDt, o.pos(bob).x);
      mb.add((i + 1) * (f64)kDt, (f32)bb->getCenterOfMassPosition().x());
    }
    // Inertia of a solid sphere per unit mass, 0.4 · 0.05² = 0.001; the mass cancels out of the
    // period.
    f64 ic = 0.4 * r * r;
    // Large-angle period to the θ⁴ term, for a bob of inertia ic about its centre.
    f64 expect = 2.0 * M_PI * sqrt((L * L + ic) / (kG * L)) * (1.0 + th * th / 16.0 + 11.0 * pow(th, 4) / 3072.0);
    EXPECT_NEAR(mo.period(), mb.period(), 0.01 * mb.period()) << th;
    EXPECT_NEAR(mo.period(), expect, 0.01 * expect) << th;
  }
}

TEST(PhysicsJointBullet, HingeLimitAndMotor) {
  // An arm falls against the limit of a hinge about z and rests there.
  for (f32 limit : {0.4f, 1.0f}) {
    Ours o;
    PhysicsHandle base = o.add(sphere_shape(0.01f), PHYSICS_BODY_STATIC, {0, 0, 0});
    PhysicsHandle arm = o.add(box_shape({0.3f, 0.05f, 0.05f}, 1000), PHYSICS_BODY_DYNAMIC, {0.3f, 0, 0});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
    d.frame_a = d.frame_b = kXtoZ;
    d.twist_limit = 1;
    // The range is symmetric, so the opposite sign conventions for twist and arm angle don't
    // matter here.
    d.twist_min = -limit;
    d.twist_max = limit;
    physics_joint_create(o.w, base, arm, &d);
    Bullet b;
    // Density times the full extents, twice the half extents: 1000 · 0.6 · 0.1 · 0.1 = 6 kg.
    btRigidBody* ba = b.add(new btBoxShape(btVector3(0.3f, 0.05f, 0.05f)), 1000 * 0.6f * 0.1f * 0.1f, btVector3(0.3f, 0, 0));
    auto* h = new btHingeConstraint(*ba, btVector3(-0.3f, 0, 0), btVector3(0, 0, 1));
    h->setLimit(-limit, limit);
    b.joint(h);
    for (u32 i = 0; i < 180; ++i) {
      o.step();
      b.step();
    }
    quat q = o.rot(arm);
    // Holds for a turn about z only, where z = sin(θ/2) and w = cos(θ/2). An arm at -0.4 has z =
    // sin(-0.2), which gives back -0.4.
    f32 ours = 2.0f * atan2f(q.z, q.w);
    f32 theirs = (f32)h->getHingeAngle();
    EXPECT_NEAR(ours, -limit, 1.0f * kDeg);
    EXPECT_NEAR(ours, theirs, 1.0f * kDeg) << limit;
  }
  // A motor reaches its speed without gravity.
  for (f32 speed : {1.0f, 3.0f}) {
    Ours o(v3{0, 0, 0});
    PhysicsHandle base = o.add(sphere_shape(0.01f), PHYSICS_BODY_STATIC, {0, 0, 0});
    PhysicsHandle arm = o.add(box_shape({0.3f, 0.05f, 0.05f}, 1000), PHYSICS_BODY_DYNAMIC, {0.3f, 0, 0});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_HINGE, {0, 0, 0}, {-0.3f, 0, 0});
    d.frame_a = d.frame_b = kXtoZ;
    d.motor_mode = PHYSICS_MOTOR_SPEED;
    d.motor_speed = -speed;  // the twist measures A against B: the arm turns at +speed about z
    d.motor_max_torque = 50;
    physics_joint_create(o.w, base, arm, &d);
    Bullet b(btVector3(0, 0, 0));
    btRigidBody* ba = b.add(new btBoxShape(btVector3(0.3f, 0.05f, 0.05f)), 1000 * 0.6f * 0.1f * 0.1f, btVector3(0.3f, 0, 0));
    auto* h = new btHingeConstraint(*ba, btVector3(-0.3f, 0, 0), btVector3(0, 0, 1));
    // Bullet caps the motor by impulse per substep, so the 50 torque is multiplied by 1/240 s,
    // about 0.208. The 4 must follow b.substeps if that changes.
    h->enableAngularMotor(true, speed, 50 * kDt / 4);
    b.joint(h);
    for (u32 i = 0; i < 120; ++i) {
      o.step();
      b.step();
    }
    f32 theirs = (f32)ba->getAngularVelocity().z();
    EXPECT_NEAR(o.ang(arm).z, speed, 0.01f * speed);
    EXPECT_NEAR(o.ang(arm).z, theirs, 0.01f * speed);
  }
}

// A bob pushed sideways on a cone of 0.5 rad: both engines stop the swing at the cone.
TEST(PhysicsJointBullet, ConeSwingLimit) {
  for (f32 push : {2.0f, 4.0f}) {
    Ours o;
    PhysicsHandle base = o.add(sphere_shape(0.01f), PHYSICS_BODY_STATIC, {0, 0, 0});
    PhysicsHandle bob = o.add(box_shape({0.05f, 0.5f, 0.05f}, 1000), PHYSICS_BODY_DYNAMIC, {0, -0.5f, 0});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_CONE, {0, 0, 0}, {0, 0.5f, 0});
    d.frame_a = d.frame_b = kXdown;
    // half_cone_z stays 0, which makes the cone round.
    d.half_cone_y = 0.5f;
    physics_joint_create(o.w, base, bob, &d);
    o.step();
    // The centre hangs 0.5 below the pivot, so a spin of push / 0.5 leaves the pivot point at rest
    // and the joint has no jolt to absorb. A push of 2 needs 4 rad/s.
    physics_body_set_velocity(o.w, bob, v3{push, 0, 0}, v3{0, 0, 2 * push});
    Bullet b;
    btRigidBody* bb = b.add(new btBoxShape(btVector3(0.05f, 0.5f, 0.05f)), 1000 * 0.1f * 1.0f * 0.1f, btVector3(0, -0.5f, 0));
    btTransform frame(btQuaternion(btVector3(0, 0, 1), -SIMD_HALF_PI), btVector3(0, 0.5f, 0));
    auto* c = new btConeTwistConstraint(*bb, frame);
    // Both swing spans are 0.5 rad, and a twist span of π either way leaves the twist free.
    c->setLimit(0.5f, 0.5f, SIMD_PI, 1.0f, 0.3f, 1.0f);
    b.joint(c);
    b.step();
    bb->setLinearVelocity(btVector3(push, 0, 0));
    bb->setAngularVelocity(btVector3(0, 0, 2 * push));
    f32 most_o = 0, most_b = 0;
    for (u32 i = 0; i < 120; ++i) {
      o.step();
      b.step();
      v3 down_o = quat_rotate(o.rot(bob), v3{0, -1, 0});
      btVector3 down_b = bb->getWorldTransform().getBasis() * btVector3(0, -1, 0);
      // -down.y is the cosine of the angle from straight down. The clamp matters because rounding
      // can push it just past 1, where acosf returns NaN.
      most_o = fmaxf(most_o, acosf(fminf(1.0f, -down_o.y)));
      most_b = fmaxf(most_b, acosf(fminf(1.0f, (f32)-down_b.y())));
    }
    EXPECT_LE(most_o, 0.5f + 1.0f * kDeg) << push;
    // Without this lower bound, a bob that never reached the cone would pass.
    EXPECT_GE(most_o, 0.5f - 1.0f * kDeg) << push;
    EXPECT_NEAR(most_o, most_b, 2.0f * kDeg) << push;
  }
}

// A welded pair thrown with a spin: neither engine lets the pair drift apart.
TEST(PhysicsJointBullet, WeldHoldsLikeFixedConstraint) {
  Ours o;
  PhysicsHandle a = o.add(box_shape({0.1f, 0.1f, 0.1f}, 1000), PHYSICS_BODY_DYNAMIC, {0, 10, 0});
  PhysicsHandle c = o.add(box_shape({0.05f, 0.2f, 0.05f}, 500), PHYSICS_BODY_DYNAMIC, {0.25f, 10, 0});
  PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_WELD, {0.125f, 0, 0}, {-0.125f, 0, 0});
  physics_joint_create(o.w, a, c, &d);
  o.step();
  v3 w = {0.5f, 2.0f, 1.0f}, v = {1, 5, 0};
  physics_body_set_velocity(o.w, a, v, w);
  // A point at offset r on a rigid body moves at v + w × r, here (1, 5.25, -0.5). Giving both
  // bodies v alone would make the weld fight the spin.
  physics_body_set_velocity(o.w, c, v3_add(v, v3_cross(w, v3{0.25f, 0, 0})), w);
  Bullet b;
  // 1000 · 0.2³ = 8 kg; the second box is 500 · 0.1 · 0.4 · 0.1 = 2 kg.
  btRigidBody* ba = b.add(new btBoxShape(btVector3(0.1f, 0.1f, 0.1f)), 8.0f, btVector3(0, 10, 0));
  btRigidBody* bc = b.add(new btBoxShape(btVector3(0.05f, 0.2f, 0.05f)), 2.0f, btVector3(0.25f, 10, 0));
  btTransform fa(btQuaternion::getIdentity(), btVector3(0.125f, 0, 0)), fc(btQuaternion::getIdentity(), btVector3(-0.125f, 0, 0));
  b.joint(new btFixedConstraint(*ba, *bc, fa, fc));
  b.step();
  ba->setLinearVelocity(btVector3(v.x, v.y, v.z));
  ba->setAngularVelocity(btVector3(w.x, w.y, w.z));
  v3 vc = v3_add(v, v3_cross(w, v3{0.25f, 0, 0}));
  bc->setLinearVelocity(btVector3(vc.x, vc.y, vc.z));
  bc->setAngularVelocity(btVector3(w.x, w.y, w.z));
  f32 worst_o = 0, worst_b = 0;
  for (u32 i = 0; i < 600; ++i) {
    o.step();
    b.step();
    // Turning the offset into a's frame cancels the shared fall and spin, so what differs from
    // 0.25 along x is the joint's own error.
    v3 off = quat_rotate(quat_conj(o.rot(a)), v3_sub(o.pos(c), o.pos(a)));
    worst_o = fmaxf(worst_o, sqrtf(v3_len_sq(v3_sub(off, v3{0.25f, 0, 0}))));
    btVector3 ob = ba->getWorldTransform().inverse() * bc->getCenterOfMassPosition();
    worst_b = fmaxf(worst_b, (f32)(ob - btVector3(0.25f, 0, 0)).length());
  }
  EXPECT_LT(worst_o, 1e-4f);
  EXPECT_LT(worst_o, worst_b + 1e-4f);
}

// A body on a linear spring along y: our DRIVE joint and Bullet's 6-DoF spring oscillate at the
// same frequency.
TEST(PhysicsJointBullet, DriveSpringFrequency) {
  for (f32 hz : {1.0f, 2.5f}) {
    const f32 r = 0.05f, m = 1000 * 4.18879f * r * r * r;
    Ours o(v3{0, 0, 0});
    PhysicsHandle base = o.add(sphere_shape(0.01f), PHYSICS_BODY_STATIC, {0, 0, 0});
    PhysicsHandle body = o.add(sphere_shape(r, 1000), PHYSICS_BODY_DYNAMIC, {0, 0.1f, 0});
    PhysicsJointDesc d = joint_desc(PHYSICS_JOINT_DRIVE, {0, 0, 0}, {0, 0, 0});
    d.drive_strength = 1;
    // A bit mask: 2 is bit 1, the y axis.
    d.linear_drive_axes = 2;
    d.linear_drive_spring = PHYSICS_SPRING_STIFFNESS;
    // k = m(2πf)²: at 1 Hz, 0.524 kg needs about 20.7 N/m. Damping stays 0, so the swing keeps
    // going for the meter.
    d.linear_drive_stiffness = m * (2 * 3.14159265f * hz) * (2 * 3.14159265f * hz);
    d.linear_drive_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
    physics_joint_create(o.w, body, base, &d);
    Bullet b(btVector3(0, 0, 0));
    btRigidBody* bb = b.add(new btSphereShape(r), m, btVector3(0, 0.1f, 0));
    btTransform frame = btTransform::getIdentity();
    auto* g = new btGeneric6DofSpring2Constraint(*bb, frame);
    // Bullet frees an axis whose lower limit exceeds its upper one. Indices 0 to 2 are linear and
    // 3 to 5 angular, so index 1 below is the y translation.
    for (int k = 0; k < 6; ++k) g->setLimit(k, 1, -1);  // free
    g->enableSpring(1, true);
    g->setStiffness(1, d.linear_drive_stiffness);
    g->setDamping(1, 0);
    g->setEquilibriumPoint(1, -0.1f);  // the world frame sits at the start: rest 0.1 below it
    b.joint(g);
    PeriodMeter mo, mb;
    for (u32 i = 0; i < 60 * 6; ++i) {
      o.step();
      b.step();
      mo.add((i + 1) * (f64)kDt, o.pos(body).y);
      mb.add((i + 1) * (f64)kDt, (f32)bb->getCenterOfMassPosition().y());
    }
    // The tolerance is 2% of the period 1 / hz: at 2.5 Hz, 0.4 s ± 0.008 s.
    EXPECT_NEAR(mo.period(), 1.0 / hz, 0.02 / hz);
    EXPECT_NEAR(mo.period(), mb.period(), 0.02 / hz) << hz;
  }
}
