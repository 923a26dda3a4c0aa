// Helpers of the rigid-body world tests: a lane group that owns an ECS world with a rigid-body
// world, entity builders and a thread-safe log capture.
#pragma once

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace erb_test {

// Gives the rigid-body tests their scaffolding: a scene driver, component builders, id lookup and
// a log recorder. run_scene runs one thread per lane, with lane 0 on the calling thread, and wraps
// a fixed 1/60 s step in the caller's callbacks. The builders return zeroed structs with just the
// needed fields set, which the callbacks store with ecs_set under the ids from Ids. The log sink
// holds a raw pointer to its LogCapture, so a capture must be declared before the scene it listens
// to and outlive it.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<i32> levels;
  // Text and level are pushed under one lock, so messages[i] and levels[i] describe the same
  // record even when several lanes log.
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* c = (LogCapture*)user;
    std::lock_guard<std::mutex> g(c->lock);
    c->messages.emplace_back(r->message, r->message_len);
    c->levels.push_back(r->level);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  // Counts whole-string matches; a message with the expected text as a mere part does not count.
  u32 count(const std::string& m) {
    std::lock_guard<std::mutex> g(lock);
    u32 n = 0;
    for (auto& s : messages) n += s == m;
    return n;
  }
};

// Component ids of one world.
struct Ids {
  u64 wt, rb, cb, sleep, kin, stat, vel, sensor, material, lock, mass, force, report;
  // Callbacks build a fresh Ids on the same world, which relies on registering a name again giving
  // the same id.
  explicit Ids(EcsWorld* w) {
    wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    rb = ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
    cb = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
    sleep = ecs_component_register(w, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep");
    kin = ecs_component_register(w, sizeof(KinematicBody), alignof(KinematicBody), "KinematicBody");
    stat = ecs_component_register(w, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
    vel = ecs_component_register(w, sizeof(PhysicsVelocity), alignof(PhysicsVelocity), "PhysicsVelocity");
    sensor = ecs_component_register(w, sizeof(PhysicsSensor), alignof(PhysicsSensor), "PhysicsSensor");
    material = ecs_component_register(w, sizeof(PhysicsMaterial), alignof(PhysicsMaterial), "PhysicsMaterial");
    lock = ecs_component_register(w, sizeof(RigidBodyAxesLock), alignof(RigidBodyAxesLock), "RigidBodyAxesLock");
    mass = ecs_component_register(w, sizeof(RigidBodyMassProperties), alignof(RigidBodyMassProperties),
                                  "RigidBodyMassProperties");
    force = ecs_component_register(w, sizeof(RigidBodyForce), alignof(RigidBodyForce), "RigidBodyForce");
    report = ecs_component_register(w, sizeof(RigidBodyContactReport), alignof(RigidBodyContactReport),
                                    "RigidBodyContactReport");
  }
};

inline ColliderBody sphere_collider(f32 r) {
  ColliderBody c = {};
  c.collider.type = ColliderType_Sphere;
  c.collider.sphere.radius = r;
  c.rot = quat{0, 0, 0, 1};
  c.scale = 1;
  return c;
}

// pos matters for static bodies, which take their place from the collider and not from a
// WorldTransform.
inline ColliderBody box_collider(v3 half, v3 pos = {0, 0, 0}) {
  ColliderBody c = {};
  c.collider.type = ColliderType_Box;
  c.collider.box.half_size = half;
  c.pos = pos;
  c.rot = quat{0, 0, 0, 1};
  c.scale = 1;
  return c;
}

inline WorldTransform transform_at(v3 p) { return WorldTransform{p, quat{0, 0, 0, 1}, v3{1, 1, 1}}; }

// Takes the inverse: 0.25 means mass 4.
inline RigidBody body_settings(f32 inverse_mass = 1.0f) {
  RigidBody b = {};
  b.inverse_mass = inverse_mass;
  b.friction = 0.6f;
  return b;
}

// The direct-API test repeats both damping values by hand, so change them together.
inline EcsRigidBodyWorldDesc world_desc() {
  EcsRigidBodyWorldDesc d = {};
  d.physics.gravity = v3{0, -9.81f, 0};
  d.linear_damping = 0.12f;
  d.angular_damping = 0.35f;
  return d;
}

// A lane group of `lanes` threads around one ECS world with a rigid-body world. setup(world) runs
// on lane 0 first; then for each frame lane 0 runs before(frame), all lanes step, and lane 0 runs
// after(frame). The worlds are destroyed at the end.
template <typename Setup, typename Before, typename After>
void run_scene(u32 lanes, u32 frames, Setup setup, Before before, After after, const EcsRigidBodyWorldDesc* desc = nullptr) {
  LaneGroup group{};
  EcsWorld* world = nullptr;
  EcsRigidBodyWorldDesc d = desc ? *desc : world_desc();
  auto body = [&](u32 lane) {
    ThreadContext ctx;
    tctx_create(&ctx, lane, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    if (lane == 0) {
      world = ecs_world_create();
      ecs_rigidbody_init(world, &d);
      setup(world);
    }
    // Other lanes may read world only after this barrier, since lane 0 assigns it without a lock.
    lane_sync(&ctx);
    for (u32 f = 0; f < frames; ++f) {
      if (lane == 0) before(world, f);
      // Keeps component writes made in before ahead of the step on each lane.
      lane_sync(&ctx);
      ecs_rigidbody_step(world, 1.0f / 60.0f);
      lane_sync(&ctx);
      // The next before runs on this same lane while the others wait at the barrier ahead of the
      // step, so no further sync is needed here.
      if (lane == 0) after(world, f);
    }
    lane_sync(&ctx);
    if (lane == 0) {
      ecs_rigidbody_destroy(world);
      ecs_world_destroy(world);
    }
    // The thread must stop pointing at ctx before its arenas go.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  };
  std::vector<std::thread> threads;
  for (u32 l = 1; l < lanes; ++l) threads.emplace_back(body, l);
  body(0);
  for (auto& t : threads) t.join();
}

inline void nothing(EcsWorld*, u32) {}

}  // namespace erb_test
