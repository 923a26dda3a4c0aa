// Joints beside Bullet's btSequentialImpulseConstraintSolver on the same bodies: 200 chains of ten
// ball-jointed links hanging from static pins and 200 motored hinges, stepped at 60 Hz with four
// substeps in both engines and no collisions between the bodies. Ours runs on 1 and 8 lanes; each
// reports ms per step and "vs_bullet", Bullet's time per step over ours (above 1 = faster).
#include "engine/physics/physics.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include "bench_physics_lanes.h"

#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Builds one scene twice, in Bullet and in our engine, from the same constants and placement
// functions, so a change to one builder must be made in the other. Each side settles for 60 steps
// and then times blocks of 60. BM_BulletJoints stores its mean in g_bullet_ms, which BM_OurJoints
// divides by its own, so the Bullet run has to come first.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr u32 kSettleSteps = 60;
constexpr u32 kTimedSteps = 60;
constexpr u32 kChains = 200, kLinks = 10, kHinges = 200;
constexpr f32 kLink = 0.1f;

// Twenty chains to a row: chain 25 hangs at x = 3.0, z = 0.6. The hinges use the same grid 3 m
// higher.
v3 chain_top(u32 c) { return v3{(f32)(c % 20) * 0.6f, 5.0f, (f32)(c / 20) * 0.6f}; }
v3 hinge_at(u32 h) { return v3{(f32)(h % 20) * 0.6f, 8.0f, (f32)(h / 20) * 0.6f}; }

// ---- Bullet ----

struct BulletWorld {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  // Holds pointers to the four members above, so it must be declared after them.
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  btBoxShape link{btVector3(0.02f, kLink * 0.5f, 0.02f)};
  btBoxShape arm{btVector3(0.25f, 0.03f, 0.03f)};
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btDefaultMotionState>> states;
  std::vector<std::unique_ptr<btTypedConstraint>> joints;
  btRigidBody* add(btCollisionShape* s, f32 mass, v3 p) {
    btVector3 inertia(0, 0, 0);
    s->calculateLocalInertia(mass, inertia);
    states.emplace_back(new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z))));
    btRigidBody::btRigidBodyConstructionInfo info(mass, states.back().get(), s, inertia);
    bodies.emplace_back(new btRigidBody(info));
    // Keeps bodies awake, matching sleep_disabled in our world.
    bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    // Group 2 with an empty mask, so no pair of bodies passes the collision filter.
    world.addRigidBody(bodies.back().get(), 2, 0);
    return bodies.back().get();
  }
  BulletWorld() {
    world.setGravity(btVector3(0, -9.81f, 0));
    // Density 1000 times the full box sizes: 0.16 kg for a link and 1.8 kg for an arm.
    f32 link_mass = 1000 * 0.04f * kLink * 0.04f, arm_mass = 1000 * 0.5f * 0.06f * 0.06f;
    for (u32 c = 0; c < kChains; ++c) {
      v3 top = chain_top(c);
      btRigidBody* prev = nullptr;
      for (u32 i = 0; i < kLinks; ++i) {
        // Each link starts 0.03 m further along x than the one above, so the joints begin pulled
        // apart and the chains swing when released.
        btRigidBody* l = add(&link, link_mass, v3{top.x + 0.03f * i, top.y - kLink * (i + 0.5f), top.z});
        // The first link uses the single-body constructor, which pins it to a fixed point in the
        // world, so Bullet needs no pin body.
        btTypedConstraint* j = prev ? new btPoint2PointConstraint(*prev, *l, btVector3(0, -kLink * 0.5f, 0),
                                                                  btVector3(0, kLink * 0.5f, 0))
                                    : new btPoint2PointConstraint(*l, btVector3(0, kLink * 0.5f, 0));
        joints.emplace_back(j);
        world.addConstraint(j, true);
        prev = l;
      }
    }
    for (u32 h = 0; h < kHinges; ++h) {
      v3 p = hinge_at(h);
      btRigidBody* a = add(&arm, arm_mass, v3{p.x + 0.25f, p.y, p.z});
      auto* j = new btHingeConstraint(*a, btVector3(-0.25f, 0, 0), btVector3(0, 0, 1));
      // Bullet limits the motor by impulse per substep: a torque of 5 over 1/240 s is about 0.021.
      // Our hinge takes the torque itself.
      j->enableAngularMotor(true, 2.0f, 5.0f * kDt / 4);
      joints.emplace_back(j);
      world.addConstraint(j, true);
    }
  }
  ~BulletWorld() {
    // Joints come out before the bodies they refer to, and both before the vectors free them; the
    // world is destroyed after those vectors.
    for (auto& j : joints) world.removeConstraint(j.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  // Up to four fixed substeps of 1/240 s, which together cover one 60 Hz step.
  void step() { world.stepSimulation(kDt, 4, kDt / 4); }
};

f64 g_bullet_ms = 0;

void BM_BulletJoints(benchmark::State& state) {
  BulletWorld bw;
  for (u32 i = 0; i < kSettleSteps; ++i) bw.step();
  f64 total = 0;
  u64 steps = 0;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    for (u32 i = 0; i < kTimedSteps; ++i) bw.step();
    f64 s = (f64)(os_time_ns() - t0) / 1e9;
    // Manual time is reported per step, so each iteration's 60 steps are divided out.
    state.SetIterationTime(s / kTimedSteps);
    total += s;
    steps += kTimedSteps;
  }
  g_bullet_ms = total * 1e3 / (f64)steps;
  state.counters["ms_per_step"] = g_bullet_ms;
}

// ---- ours ----

PhysicsWorld* our_build() {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  wd.sleep_disabled = 1;
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc pin = {}, link = {}, arm = {};
  pin.collider.type = link.collider.type = arm.collider.type = ColliderType_Box;
  pin.collider.box.half_size = {0.01f, 0.01f, 0.01f};
  link.collider.box.half_size = {0.02f, kLink * 0.5f, 0.02f};
  arm.collider.box.half_size = {0.25f, 0.03f, 0.03f};
  link.density = arm.density = 1000;
  link.category = arm.category = pin.category = 2;  // no collisions, as in the Bullet world
  // Mask 1 shares no bit with category 2, so every pair is filtered out.
  link.mask = arm.mask = pin.mask = 1;
  auto body = [&](i32 type, const PhysicsBodyShapeDesc* s, v3 p) {
    PhysicsBodyDesc d = {};
    d.type = type;
    d.position = p;
    d.shapes = s;
    d.shape_count = 1;
    return physics_body_create(w, &d);
  };
  for (u32 c = 0; c < kChains; ++c) {
    v3 top = chain_top(c);
    PhysicsHandle prev = body(PHYSICS_BODY_STATIC, &pin, top);
    for (u32 i = 0; i < kLinks; ++i) {
      PhysicsHandle l = body(PHYSICS_BODY_DYNAMIC, &link, v3{top.x + 0.03f * i, top.y - kLink * (i + 0.5f), top.z});
      PhysicsJointDesc d = {};
      d.type = PHYSICS_JOINT_BALL;
      d.frame_a = d.frame_b = quat{0, 0, 0, 1};
      // The pin sits exactly at the chain's top, so the first joint anchors at its centre; later
      // ones anchor at the lower end of the link above.
      d.anchor_a = i == 0 ? v3{0, 0, 0} : v3{0, -kLink * 0.5f, 0};
      d.anchor_b = {0, kLink * 0.5f, 0};
      physics_joint_create(w, prev, l, &d);
      prev = l;
    }
  }
  for (u32 h = 0; h < kHinges; ++h) {
    v3 p = hinge_at(h);
    PhysicsHandle base = body(PHYSICS_BODY_STATIC, &pin, p);
    PhysicsHandle a = body(PHYSICS_BODY_DYNAMIC, &arm, v3{p.x + 0.25f, p.y, p.z});
    PhysicsJointDesc d = {};
    d.type = PHYSICS_JOINT_HINGE;
    // A turn of -90 degrees about y, which takes the x axis onto z, the axis given to Bullet's
    // hinge.
    d.frame_a = d.frame_b = quat{0, -0.70710678f, 0, 0.70710678f};
    // anchor_a stays zero: the base pin is centred on the hinge point, and the arm's end lies 0.25
    // m from its own centre.
    d.anchor_b = {-0.25f, 0, 0};
    d.motor_mode = PHYSICS_MOTOR_SPEED;
    d.motor_speed = -2.0f;
    d.motor_max_torque = 5.0f;
    physics_joint_create(w, base, a, &d);
  }
  return w;
}

void BM_OurJoints(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  f64 ms = bench_physics_on_lanes(state, lanes, kDt, kSettleSteps, kTimedSteps, [] { return our_build(); },
                                  [](PhysicsWorld* w) { physics_world_destroy(w); });
  // Without a Bullet run in this process g_bullet_ms is still zero, and the counter is left out.
  if (g_bullet_ms > 0) state.counters["vs_bullet"] = g_bullet_ms / ms;
}

// Registered ahead of BM_OurJoints so that its mean is ready. Three iterations of 60 steps make
// 180 timed steps.
BENCHMARK(BM_BulletJoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurJoints)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
