// Vehicles beside Bullet's btRaycastVehicle: 50 four-wheel vehicles driving over a bumpy static
// mesh of about 10k triangles, stepped at 60 Hz with four substeps in both engines. Ours runs on 1
// and 8 lanes; each reports ms per step and "vs_bullet", Bullet's time per step over ours (above 1
// = faster).
#include "engine/physics/physics.h"
#include "engine/physics/physics_vehicle.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include "bench_physics_lanes.h"

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <benchmark/benchmark.h>

#include <math.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
// These steps run untimed, so the drop onto the ground and the first bounces stay out of the
// measurement.
constexpr u32 kSettleSteps = 30;
constexpr u32 kTimedSteps = 60;
// A grid of 71 by 71 cells gives 71 * 71 * 2 = 10082 triangles over 72 * 72 = 5184 vertices.
constexpr u32 kCars = 50, kGrid = 71;
constexpr f32 kHalfGround = 80.0f, kMass = 1000.0f;
const v3 kHalf = {1.0f, 0.25f, 2.0f};
// Wheels 0 and 1 sit at z = +1.4 and are the driven pair in both engines, so this order matters.
// The y of -0.25 puts each mount on the bottom face of the chassis box.
const v3 kMounts[4] = {{-0.8f, -0.25f, 1.4f}, {0.8f, -0.25f, 1.4f}, {-0.8f, -0.25f, -1.4f}, {0.8f, -0.25f, -1.4f}};

// The height field both engines collide with: a regular grid in x and z whose height is a product
// of sines, as an indexed triangle list.
struct Ground {
  std::vector<v3> v;
  std::vector<u32> t;
  Ground() {
    for (u32 j = 0; j <= kGrid; ++j)
      for (u32 i = 0; i <= kGrid; ++i) {
        // Dividing by kGrid, not by the vertex count, puts the last vertex on the far edge: i = 0
        // gives -80 and i = 71 gives +80.
        f32 x = -kHalfGround + 2 * kHalfGround * (f32)i / kGrid, z = -kHalfGround + 2 * kHalfGround * (f32)j / kGrid;
        v.push_back(v3{x, 0.3f * sinf(0.4f * x) * cosf(0.3f * z), z});
      }
    for (u32 j = 0; j < kGrid; ++j)
      for (u32 i = 0; i < kGrid; ++i) {
        // Vertex indices run along x first, so cell (0, 0) has a = 0, b = 1, c = 72, d = 73. The
        // order a, c, b and b, c, d makes both triangles face up (+y).
        u32 a = j * (kGrid + 1) + i, b = a + 1, c = a + kGrid + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
  }
};
// Built once and never freed, because Bullet's mesh refers to these arrays in place instead of
// copying them.
const Ground& ground() {
  static Ground* g = new Ground();
  return *g;
}
// Ten cars to a row, 10 apart: car 0 is at (-45, -50) and car 49 at (45, -10) in x and z. The
// mounts start at y = 1.05 and suspension plus wheel reach 0.65 below, to 0.40, just clear of the
// 0.3 peaks.
v3 car_at(u32 i) { return v3{-45.0f + 10.0f * (f32)(i % 10), 1.3f, -50.0f + 10.0f * (f32)(i / 10)}; }

// ---- Bullet ----

struct BulletWorld {
  // The members below take pointers to earlier ones, so the declaration order is also the order of
  // construction and, reversed, of destruction.
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  btTriangleIndexVertexArray mesh_data;
  std::unique_ptr<btBvhTriangleMeshShape> mesh;
  btBoxShape box{btVector3(kHalf.x, kHalf.y, kHalf.z)};
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btDefaultMotionState>> states;
  btRaycastVehicle::btVehicleTuning tuning;
  std::unique_ptr<btDefaultVehicleRaycaster> raycaster;
  std::vector<std::unique_ptr<btRaycastVehicle>> vehicles;
  BulletWorld() {
    world.setGravity(btVector3(0, -9.81f, 0));
    const Ground& g = ground();
    btIndexedMesh im;
    im.m_numTriangles = (int)g.t.size() / 3;
    im.m_triangleIndexBase = (const unsigned char*)g.t.data();
    // Twelve bytes are three u32 indices, and the vertex stride of 12 likewise relies on v3 being
    // three packed floats.
    im.m_triangleIndexStride = 12;
    im.m_numVertices = (int)g.v.size();
    im.m_vertexBase = (const unsigned char*)g.v.data();
    im.m_vertexStride = 12;
    im.m_indexType = PHY_INTEGER;
    im.m_vertexType = PHY_FLOAT;
    mesh_data.addIndexedMesh(im, PHY_INTEGER);
    mesh.reset(new btBvhTriangleMeshShape(&mesh_data, true));
    states.emplace_back(new btDefaultMotionState());
    // Zero mass makes the body static.
    bodies.emplace_back(new btRigidBody(btRigidBody::btRigidBodyConstructionInfo(0, states.back().get(), mesh.get())));
    world.addRigidBody(bodies.back().get());
    // Bullet multiplies stiffness and damping by the chassis mass, so 30 and 3 at 1000 kg match
    // the 30000 and 3000 given to our wheels.
    tuning.m_suspensionStiffness = 30;
    tuning.m_suspensionCompression = tuning.m_suspensionDamping = 3;
    tuning.m_maxSuspensionTravelCm = 30;
    tuning.m_frictionSlip = 1;
    // At the full 0.3 m of travel a spring pushes with 30000 * 0.3 = 9000 N, which Bullet's
    // default cap of 6000 would cut.
    tuning.m_maxSuspensionForce = 1e6f;
    raycaster.reset(new btDefaultVehicleRaycaster(&world));
    btVector3 inertia;
    box.calculateLocalInertia(kMass, inertia);
    for (u32 i = 0; i < kCars; ++i) {
      v3 p = car_at(i);
      states.emplace_back(new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z))));
      bodies.emplace_back(new btRigidBody(btRigidBody::btRigidBodyConstructionInfo(kMass, states.back().get(), &box, inertia)));
      btRigidBody* c = bodies.back().get();
      // Keeps each chassis awake, as sleep_disabled does in our world, so neither engine saves
      // time on resting cars.
      c->setActivationState(DISABLE_DEACTIVATION);
      world.addRigidBody(c);
      vehicles.emplace_back(new btRaycastVehicle(tuning, c, raycaster.get()));
      btRaycastVehicle* v = vehicles.back().get();
      // Axis indices for right, up and forward: x, y and z.
      v->setCoordinateSystem(0, 1, 2);
      for (u32 k = 0; k < 4; ++k)
        v->addWheel(btVector3(kMounts[k].x, kMounts[k].y, kMounts[k].z), btVector3(0, -1, 0), btVector3(-1, 0, 0), 0.3f,
                    0.35f, tuning, k < 2);
      // Bullet takes a force where ours takes a torque: 300 / 0.35 is about 857 N at the wheel's
      // rim. It stays set until changed, so one call lasts the run.
      for (int k = 0; k < 2; ++k) v->applyEngineForce(300 / 0.35f, k);
      world.addVehicle(v);
    }
  }
  ~BulletWorld() {
    // Vehicles and bodies are declared after the world and so die before it; they must leave it
    // first or its destructor would reach freed objects.
    for (auto& v : vehicles) world.removeVehicle(v.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  // Dividing by 4 is exact in floating point, so each call advances exactly four substeps of 1/240
  // s and carries no time over.
  void step() { world.stepSimulation(kDt, 4, kDt / 4); }
};

// Written by the Bullet benchmark and read by ours; it stays 0 when a filter skips Bullet.
f64 g_bullet_ms = 0;

void BM_BulletVehicles(benchmark::State& state) {
  BulletWorld bw;
  for (u32 i = 0; i < kSettleSteps; ++i) bw.step();
  f64 total = 0;
  u64 steps = 0;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    for (u32 i = 0; i < kTimedSteps; ++i) bw.step();
    f64 s = (f64)(os_time_ns() - t0) / 1e9;
    // Each iteration times a batch of 60 steps and reports the average, so the time column reads
    // as time per step. The world keeps driving from one iteration to the next.
    state.SetIterationTime(s / kTimedSteps);
    total += s;
    steps += kTimedSteps;
  }
  g_bullet_ms = total * 1e3 / (f64)steps;
  state.counters["ms_per_step"] = g_bullet_ms;
}

// ---- ours ----

PhysicsMeshBlob* g_mesh = nullptr;

PhysicsWorld* our_build() {
  const Ground& g = ground();
  // The mesh is cooked once and shared by each world built later; its arena is static because
  // g_mesh lives in it.
  if (!g_mesh) {
    static Arena* arena = arena_create(256ull << 20, 0);
    static Allocator alloc;
    arena_allocator(&alloc, arena);
    g_mesh = physics_mesh_cook(g.v.data(), (u32)g.v.size(), g.t.data(), (u32)g.t.size() / 3, 0, &alloc);
  }
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  wd.sleep_disabled = 1;
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc gs = {};
  gs.mesh = g_mesh;
  gs.friction = 1;
  PhysicsBodyDesc gd = {};
  gd.type = PHYSICS_BODY_STATIC;
  gd.shapes = &gs;
  gd.shape_count = 1;
  physics_body_create(w, &gd);
  PhysicsBodyShapeDesc cs = {};
  cs.collider.type = ColliderType_Box;
  cs.collider.box.half_size = kHalf;
  // The box volume is 8 * 1 * 0.25 * 2 = 4, so the density is 250 and the mass matches Bullet's
  // 1000.
  cs.density = kMass / (8 * kHalf.x * kHalf.y * kHalf.z);
  PhysicsWheelSettings ws[4] = {};
  for (u32 k = 0; k < 4; ++k) {
    PhysicsWheelSettings& s = ws[k];
    s.position = kMounts[k];
    s.suspension_dir = {0, -1, 0};
    s.steer_axis = s.wheel_up = {0, 1, 0};
    s.wheel_forward = {0, 0, 1};
    s.suspension_max = 0.3f;
    s.stiffness = 30000;
    s.damping = 3000;
    s.radius = 0.35f;
    s.inertia = 0.5f;
    s.longitudinal_friction = PhysicsFrictionCurve{{0}, {1}, 1};
    s.lateral_friction = PhysicsFrictionCurve{{0}, {1}, 1};
  }
  for (u32 i = 0; i < kCars; ++i) {
    PhysicsBodyDesc cd = {};
    cd.type = PHYSICS_BODY_DYNAMIC;
    cd.position = car_at(i);
    cd.shapes = &cs;
    cd.shape_count = 1;
    PhysicsHandle c = physics_body_create(w, &cd);
    PhysicsVehicleDesc vd = {};
    vd.wheels = ws;
    vd.wheel_count = 4;
    PhysicsHandle v = physics_vehicle_create(w, c, &vd);
    PhysicsWheelInput in = {};
    in.drive_torque = 300;
    for (u32 k = 0; k < 2; ++k) physics_vehicle_set_wheel_input(w, v, k, &in);
  }
  return w;
}

void BM_OurVehicles(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  f64 ms = bench_physics_on_lanes(state, lanes, kDt, kSettleSteps, kTimedSteps, [] { return our_build(); },
                                  [](PhysicsWorld* w) { physics_world_destroy(w); });
  // Left out when Bullet did not run, as there is nothing to compare with.
  if (g_bullet_ms > 0) state.counters["vs_bullet"] = g_bullet_ms / ms;
}

// Registered first so that it runs first and g_bullet_ms is filled in before our runs read it.
BENCHMARK(BM_BulletVehicles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurVehicles)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
