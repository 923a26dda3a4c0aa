// Vehicles beside Bullet 3's btRaycastVehicle with the same chassis, wheels, suspension and
// friction: the static sag, the stopping distance under full brake from 10 m/s and the speed after
// three seconds under the same drive.
#include "physics_test_util.h"

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <gtest/gtest.h>

#include <memory>

using namespace phys_test;

namespace {

// Both simulations advance in frames of this length, and the frame counts in the tests are
// multiples of it: 240 frames are 4 s and 180 are 3 s.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kG = 9.81f;
constexpr f32 kMass = 1000.0f;
constexpr f32 kStiffness = 30000.0f, kDamping = 3000.0f, kRadius = 0.35f, kMax = 0.3f, kMu = 1.0f;
const v3 kHalf = {1.0f, 0.25f, 2.0f};
const v3 kMounts[4] = {{-0.8f, -0.25f, 1.4f}, {0.8f, -0.25f, 1.4f}, {-0.8f, -0.25f, -1.4f}, {0.8f, -0.25f, -1.4f}};
const f32 kRestY = 0.25f + kMax - kMass * kG / (4 * kStiffness) + kRadius;

// Gives the thread a one-lane context for the lifetime of the object and puts the previous one
// back afterwards. The group is owned here and is deleted last, after the context that was created
// with it.
struct LaneScope {
  LaneGroup* group = new LaneGroup();
  ThreadContext ctx;
  // This initializer runs before the constructor body replaces the current context, so it holds
  // the one to restore.
  ThreadContext* before = tctx_get();
  LaneScope() {
    tctx_create(&ctx, 0, 1, group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~LaneScope() {
    // The old context becomes current first, so the thread never has a current context whose temp
    // arenas are already destroyed.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    delete group;
  }
};

// Bullet's suspension stiffness and damping are per unit of chassis mass; its brake is an impulse
// cap of the rolling row and its engine a force at the contact.
struct Bullet {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  btBoxShape ground_shape{btVector3(200, 0.5f, 200)};
  btBoxShape chassis_shape{btVector3(kHalf.x, kHalf.y, kHalf.z)};
  std::unique_ptr<btRigidBody> ground, chassis;
  std::unique_ptr<btDefaultMotionState> ground_state, chassis_state;
  btRaycastVehicle::btVehicleTuning tuning;
  std::unique_ptr<btDefaultVehicleRaycaster> raycaster;
  std::unique_ptr<btRaycastVehicle> vehicle;
  // Builds a level vehicle with its chassis centre at height y, moving along +z at vz. The ground,
  // chassis and tuning must be in place before the vehicle, which takes pointers to the chassis
  // and the raycaster.
  Bullet(f32 y, f32 vz) {
    world.setGravity(btVector3(0, -kG, 0));
    // The ground box has a half height of 0.5, so centring it at -0.5 puts its top at y = 0, the
    // level kRestY is measured from.
    ground_state.reset(new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(0, -0.5f, 0))));
    ground.reset(new btRigidBody(btRigidBody::btRigidBodyConstructionInfo(0, ground_state.get(), &ground_shape)));
    world.addRigidBody(ground.get());
    btVector3 inertia;
    chassis_shape.calculateLocalInertia(kMass, inertia);
    chassis_state.reset(new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(0, y, 0))));
    chassis.reset(new btRigidBody(btRigidBody::btRigidBodyConstructionInfo(kMass, chassis_state.get(), &chassis_shape, inertia)));
    chassis->setActivationState(DISABLE_DEACTIVATION);
    chassis->setDamping(0, 0);
    chassis->setLinearVelocity(btVector3(0, 0, vz));
    world.addRigidBody(chassis.get());
    // With the chassis mass divided out, the stiffness is 30000 / 1000 = 30 and both damping
    // values are 3000 / 1000 = 3.
    tuning.m_suspensionStiffness = kStiffness / kMass;
    tuning.m_suspensionCompression = kDamping / kMass;
    tuning.m_suspensionDamping = kDamping / kMass;
    // Bullet takes the travel in centimetres: 0.3 m becomes 30.
    tuning.m_maxSuspensionTravelCm = kMax * 100;
    tuning.m_frictionSlip = kMu;
    // The cap is far above the static wheel load of 2452.5 N, so it does not shape the sag.
    tuning.m_maxSuspensionForce = 1e6f;
    raycaster.reset(new btDefaultVehicleRaycaster(&world));
    vehicle.reset(new btRaycastVehicle(tuning, chassis.get(), raycaster.get()));
    // Axis indices for right, up and forward: x, y and z. Forward must be z, because the starting
    // speed and the measured distance are both along z.
    vehicle->setCoordinateSystem(0, 1, 2);
    // Wheels 0 and 1 have their mounts at z = +1.4, so i < 2 marks them as the front pair.
    for (u32 i = 0; i < 4; ++i)
      vehicle->addWheel(btVector3(kMounts[i].x, kMounts[i].y, kMounts[i].z), btVector3(0, -1, 0), btVector3(-1, 0, 0),
                        kMax, kRadius, tuning, i < 2);
    world.addVehicle(vehicle.get());
  }
  ~Bullet() {
    // The world keeps raw pointers to these objects, and the unique_ptr members declared after it
    // are freed before it is. Without the removals the world's destructor would walk over freed
    // bodies.
    world.removeVehicle(vehicle.get());
    world.removeRigidBody(chassis.get());
    world.removeRigidBody(ground.get());
  }
  // Splits the 1/60 s frame into fixed substeps of 1/240 s, at most four per call.
  void step() { world.stepSimulation(kDt, 4, kDt / 4); }
  f32 z() { return chassis->getCenterOfMassPosition().z(); }
  f32 vz() { return chassis->getLinearVelocity().z(); }
};

// The engine's side of the comparison, with the same interface as the Bullet one. The lane member
// comes first so that its context is current before the constructor creates the world, and stays
// current until the destructor body has destroyed it.
struct Ours {
  LaneScope lane;
  PhysicsWorld* w;
  PhysicsHandle chassis, vehicle;
  Ours(f32 y, f32 vz) {
    PhysicsWorldDesc d = {};
    d.gravity = {0, -kG, 0};
    d.sleep_disabled = 1;
    w = physics_world_create(&d);
    PhysicsBodyShapeDesc gs = box_shape({200, 0.5f, 200});
    gs.friction = kMu;
    PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, {0, -0.5f, 0}, &gs, 1);
    physics_body_create(w, &gd);
    // The mass is given through the density: the box measures 2 x 0.5 x 4 = 4 cubic metres, so
    // 1000 / 4 = 250 yields kMass.
    PhysicsBodyShapeDesc cs = box_shape(kHalf, kMass / (8 * kHalf.x * kHalf.y * kHalf.z));
    PhysicsBodyDesc cd = body_desc(PHYSICS_BODY_DYNAMIC, {0, y, 0}, &cs, 1);
    cd.linear_velocity = {0, 0, vz};
    chassis = physics_body_create(w, &cd);
    PhysicsWheelSettings ws[4] = {};
    for (u32 i = 0; i < 4; ++i) {
      PhysicsWheelSettings& s = ws[i];
      s.position = kMounts[i];
      s.suspension_dir = {0, -1, 0};
      s.steer_axis = s.wheel_up = {0, 1, 0};
      s.wheel_forward = {0, 0, 1};
      s.suspension_max = kMax;
      s.stiffness = kStiffness;
      s.damping = kDamping;
      s.radius = kRadius;
      s.inertia = 0.5f;
      // Far more than friction can pass on: a wheel loaded with 2452.5 N at mu = 1 and radius 0.35
      // transmits about 858 N m. Full brake is therefore limited by friction, as the analytic
      // distance assumes.
      s.brake_torque = 1e5f;
      s.longitudinal_friction = PhysicsFrictionCurve{{0}, {1}, 1};
      s.lateral_friction = PhysicsFrictionCurve{{0}, {1}, 1};
    }
    PhysicsVehicleDesc vd = {};
    vd.wheels = ws;
    vd.wheel_count = 4;
    vehicle = physics_vehicle_create(w, chassis, &vd);
  }
  ~Ours() { physics_world_destroy(w); }
  void step() { physics_step_dt(w, kDt); }
  v3 pos() {
    v3 p;
    physics_body_get_pose(w, chassis, &p, nullptr);
    return p;
  }
  f32 vz() {
    v3 v, a;
    physics_body_get_velocity(w, chassis, &v, &a);
    return v.z;
  }
  void input(const PhysicsWheelInput& in) {
    for (u32 i = 0; i < 4; ++i) physics_vehicle_set_wheel_input(w, vehicle, i, &in);
  }
};

}  // namespace

// Both vehicles start 5 cm above rest and get 4 s to settle. The expected spring length is 0.3 -
// 0.08175 = 0.21825 m for every wheel, since the mounts are symmetric about the centre.
TEST(PhysicsVehicleBullet, StaticSagMatchesRaycastVehicle) {
  Ours o(kRestY + 0.05f, 0);
  Bullet b(kRestY + 0.05f, 0);
  for (u32 i = 0; i < 240; ++i) o.step(), b.step();
  f32 expected = kMax - kMass * kG / (4 * kStiffness);
  for (u32 i = 0; i < 4; ++i) {
    PhysicsWheelState st;
    ASSERT_EQ(physics_vehicle_get_wheel_state(o.w, o.vehicle, i, &st), 1);
    f32 theirs = b.vehicle->getWheelInfo((int)i).m_raycastInfo.m_suspensionLength;
    // Bullet's spring sits 2.5% long of the analytic length; ours within 1% of it.
    EXPECT_NEAR(st.suspension_length, expected, 0.01f * expected) << i;
    EXPECT_NEAR(st.suspension_length, theirs, 0.03f * theirs) << i;
  }
}

TEST(PhysicsVehicleBullet, StoppingDistanceUnderFullBrake) {
  Ours o(kRestY, 10);
  Bullet b(kRestY, 10);
  for (u32 i = 0; i < 6; ++i) o.step(), b.step();  // settle the suspension at speed
  // Distances and speeds count from the moment of braking, because the six settling frames have
  // already moved the vehicles.
  f32 oz = o.pos().z, bz = b.z(), ov = o.vz(), bv = b.vz();
  PhysicsWheelInput in = {};
  in.brake = 1;
  o.input(in);
  // Bullet clamps a wheel's forward impulse by its friction only while the wheel also slides
  // sideways: its brake is given the friction's impulse per substep, mu · load · h.
  for (int i = 0; i < 4; ++i) b.vehicle->setBrake(kMu * kMass * kG / 4 * (kDt / 4), i);
  // Each vehicle stops being stepped once its forward speed is no longer positive, so later creep
  // is not added to the distance. From 10 m/s at mu = 1 a stop takes about 10 / 9.81 = 1.02 s,
  // well within these 5 s.
  for (u32 i = 0; i < 300; ++i) {
    if (o.vz() > 0) o.step();
    if (b.vz() > 0) b.step();
  }
  f32 ours = o.pos().z - oz, theirs = b.z() - bz;
  // Constant deceleration mu * g gives this distance: 100 / 19.62 = 5.10 m from exactly 10 m/s.
  f32 analytic = ov * ov / (2 * kMu * kG);
  // Ours stops within 2% of v² / (2 mu g); Bullet's raycast vehicle runs 10 to 12% long of it.
  EXPECT_NEAR(ours, analytic, 0.02f * analytic);
  EXPECT_NEAR(theirs, bv * bv / (2 * kMu * kG), 0.15f * analytic);
  EXPECT_NEAR(ours, theirs, 0.15f * theirs);
  printf("stopping distance: ours %.3f m, Bullet %.3f m, v^2/(2 mu g) %.3f m\n", ours, theirs, analytic);
}

// A torque of 250 at radius 0.35 pushes with about 714 N per wheel, below the 2452.5 N friction
// can hold, so the wheels should not spin. The four together give about 2.86 m/s² on 1000 kg, or
// roughly 8.6 m/s after 3 s. The input is set once and has to stay in force through all 180
// frames.
TEST(PhysicsVehicleBullet, SpeedAfterThreeSecondsOfDrive) {
  Ours o(kRestY, 0);
  Bullet b(kRestY, 0);
  const f32 torque = 250;
  PhysicsWheelInput in = {};
  in.drive_torque = torque;
  o.input(in);
  for (int i = 0; i < 4; ++i) b.vehicle->applyEngineForce(torque / kRadius, i);
  for (u32 i = 0; i < 180; ++i) o.step(), b.step();
  // Without this floor, two vehicles that never moved would satisfy the relative comparison below.
  EXPECT_GT(b.vz(), 5.0f);
  EXPECT_NEAR(o.vz(), b.vz(), 0.1f * b.vz());
  printf("speed after 3 s: ours %.3f m/s, Bullet %.3f m/s\n", o.vz(), b.vz());
}
