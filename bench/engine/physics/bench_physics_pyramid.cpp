// A 20-row pyramid of 210 boxes (0.1 m, 1 kg, friction 0.6, placed with 0.5 mm gaps) on a box
// floor, beside Bullet's btDiscreteDynamicsWorld at four substeps of 1/240 s: the time until every
// box sleeps ("asleep_s"; 10 s when it never does), the largest horizontal drift of a box from
// where it was placed ("drift_mm"), and for ours "vs_bullet_sleep", our time to sleep over
// Bullet's (below 1: asleep sooner). Ours runs on one lane at its default four substeps. Each
// iteration steps a fresh world; the time per step is reported as well.
#include "engine/physics/physics.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Both engines advance by this interval on each call, and the sleep time is the number of calls
// times this value.
constexpr f32 kDt = 1.0f / 60.0f;
// 600 steps of 1/60 s make the 10 s limit, and rows of 20, 19 and so on down to 1 add up to the
// 210 boxes.
constexpr u32 kRows = 20, kMaxSteps = 600;
constexpr f32 kHalf = 0.05f, kGap = 0.0005f;

// Row r holds 20 - r boxes centred on x = 0, with centres 0.1005 m apart. The bottom row runs from
// x = -0.95475 to 0.95475 at y = 0.05, so it touches the floor at y = 0, and the single top box
// sits at y = 1.9595. Both benchmarks create their bodies in this order, which drift_mm relies on.
std::vector<v3> pyramid_positions() {
  std::vector<v3> out;
  for (u32 r = 0; r < kRows; ++r) {
    u32 n = kRows - r;
    for (u32 i = 0; i < n; ++i)
      out.push_back(v3{((f32)i - 0.5f * (f32)(n - 1)) * (2 * kHalf + kGap), kHalf + (f32)r * (2 * kHalf + kGap), 0});
  }
  return out;
}

// Pairs boxes by index, so now must hold at least as many entries as placed, in the same order.
// Height is left out, so closing the vertical gaps as the pile settles does not count as drift.
// Metres become millimetres on return.
f64 drift_mm(const std::vector<v3>& placed, const std::vector<v3>& now) {
  f64 worst = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    f64 dx = now[i].x - placed[i].x, dz = now[i].z - placed[i].z;
    worst = std::max(worst, std::sqrt(dx * dx + dz * dz));
  }
  return worst * 1e3;
}

// Carries Bullet's sleep time over to BM_OurPyramidSleep; it stays 0 if the Bullet benchmark has
// not run.
f64 g_bullet_asleep_s = 0;

void BM_BulletPyramidSleep(benchmark::State& state) {
  std::vector<v3> placed = pyramid_positions();
  f64 asleep_s = 0, drift = 0;
  for (auto _ : state) {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
    world.setGravity(btVector3(0, -9.81f, 0));
    btBoxShape floor_shape(btVector3(20, 0.5f, 20)), box(btVector3(kHalf, kHalf, kHalf));
    btTransform t;
    t.setIdentity();
    // The floor's half height is 0.5, so a centre at -0.5 puts its top face at y = 0.
    t.setOrigin(btVector3(0, -0.5f, 0));
    btDefaultMotionState floor_state(t);
    // A mass of 0 makes the body static in Bullet.
    btRigidBody floor(btRigidBody::btRigidBodyConstructionInfo(0, &floor_state, &floor_shape));
    floor.setFriction(0.6f);
    world.addRigidBody(&floor);
    btVector3 inertia;
    box.calculateLocalInertia(1.0f, inertia);
    std::vector<btDefaultMotionState*> states;
    std::vector<btRigidBody*> bodies;
    for (v3 p : placed) {
      t.setOrigin(btVector3(p.x, p.y, p.z));
      states.push_back(new btDefaultMotionState(t));
      btRigidBody::btRigidBodyConstructionInfo info(1.0f, states.back(), &box, inertia);
      info.m_friction = 0.6f;
      bodies.push_back(new btRigidBody(info));
      world.addRigidBody(bodies.back());
    }
    // Starting at the limit means a pile that stays awake reports 600 steps without a separate
    // case.
    u32 steps = kMaxSteps;
    u64 t0 = os_time_ns();
    for (u32 k = 0; k < kMaxSteps; ++k) {
      // Up to 4 fixed substeps of 1/240 s cover the 1/60 s passed in.
      world.stepSimulation(kDt, 4, kDt / 4);
      bool all = true;
      for (btRigidBody* b : bodies) all = all && b->getActivationState() == ISLAND_SLEEPING;
      if (all) {
        steps = k + 1;
        break;
      }
    }
    f64 elapsed = (f64)(os_time_ns() - t0) / 1e9;
    // Elapsed time is divided by the steps actually taken, so runs that sleep early and late both
    // report a time per step. The check for sleeping bodies is inside the timed span, as it is in
    // our loop.
    state.SetIterationTime(elapsed / steps);
    asleep_s = steps * kDt;
    std::vector<v3> now;
    for (btRigidBody* b : bodies) {
      // The position has to be read before the body is deleted, and the body has to leave the
      // world first because the world keeps a raw pointer to it.
      btVector3 o = b->getWorldTransform().getOrigin();
      now.push_back(v3{(f32)o.x(), (f32)o.y(), (f32)o.z()});
      world.removeRigidBody(b);
      delete b;
    }
    for (auto* s : states) delete s;
    // The floor is a local declared after the world, so it is destroyed first and must be taken
    // out of the world by then.
    world.removeRigidBody(&floor);
    drift = drift_mm(placed, now);
  }
  g_bullet_asleep_s = asleep_s;
  state.counters["asleep_s"] = asleep_s;
  state.counters["drift_mm"] = drift;
}

void BM_OurPyramidSleep(benchmark::State& state) {
  std::vector<v3> placed = pyramid_positions();
  LaneGroup* group = new LaneGroup();
  ThreadContext ctx;
  // Lane 0 of 1: the context for running the whole simulation on this thread.
  tctx_create(&ctx, 0, 1, group, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  f64 asleep_s = 0, drift = 0;
  for (auto _ : state) {
    PhysicsWorldDesc wd = {};
    wd.gravity = {0, -9.81f, 0};
    PhysicsWorld* w = physics_world_create(&wd);
    PhysicsBodyShapeDesc ground = {};
    ground.collider.type = ColliderType_Box;
    ground.collider.box.half_size = v3{20, 0.5f, 20};
    ground.density = 1;
    ground.friction = 0.6f;
    PhysicsBodyDesc gd = {};
    gd.type = PHYSICS_BODY_STATIC;
    gd.position = v3{0, -0.5f, 0};
    gd.shapes = &ground;
    gd.shape_count = 1;
    physics_body_create(w, &gd);
    PhysicsBodyShapeDesc s = {};
    s.collider.type = ColliderType_Box;
    s.collider.box.half_size = v3{kHalf, kHalf, kHalf};
    // Mass comes from density times volume: 8 * 0.05^3 is 0.001 cubic metres, so a density of 1000
    // gives the 1 kg that Bullet is told directly.
    s.density = 1.0f / (8 * kHalf * kHalf * kHalf);
    s.friction = 0.6f;
    std::vector<PhysicsHandle> boxes;
    for (v3 p : placed) {
      PhysicsBodyDesc d = {};
      d.type = PHYSICS_BODY_DYNAMIC;
      d.position = p;
      d.shapes = &s;
      d.shape_count = 1;
      boxes.push_back(physics_body_create(w, &d));
    }
    u32 steps = kMaxSteps;
    u64 t0 = os_time_ns();
    for (u32 k = 0; k < kMaxSteps; ++k) {
      physics_step_dt(w, kDt);
      u32 awake = 0;
      for (PhysicsHandle b : boxes) awake += physics_body_is_awake(w, b);
      // One awake box is enough to keep stepping. If the last one falls asleep during k = 149,
      // steps becomes 150 and the sleep time 2.5 s.
      if (!awake) {
        steps = k + 1;
        break;
      }
    }
    f64 elapsed = (f64)(os_time_ns() - t0) / 1e9;
    state.SetIterationTime(elapsed / steps);
    asleep_s = steps * kDt;
    std::vector<v3> now;
    for (PhysicsHandle b : boxes) {
      v3 p;
      physics_body_get_pose(w, b, &p, nullptr);
      now.push_back(p);
    }
    drift = drift_mm(placed, now);
    physics_world_destroy(w);
  }
  // The earlier context is put back before the arenas go, so the thread is not left pointing at a
  // local context whose memory has been freed.
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  delete group;
  state.counters["asleep_s"] = asleep_s;
  state.counters["drift_mm"] = drift;
  // Without a Bullet result the ratio would divide by zero, so the counter is left out. Ours at
  // 1.5 s against 3 s gives 0.5.
  if (g_bullet_asleep_s > 0) state.counters["vs_bullet_sleep"] = asleep_s / g_bullet_asleep_s;
}

// Bullet is registered first because the benchmark below reads the sleep time it leaves behind.
// Manual time makes the library report the value given to SetIterationTime.
BENCHMARK(BM_BulletPyramidSleep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OurPyramidSleep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
