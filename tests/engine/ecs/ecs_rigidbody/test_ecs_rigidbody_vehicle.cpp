// Vehicles on entities: wheel entities on a chassis entity become one physics vehicle whose slots
// follow the wheels' entity order; the wheels' states come back after each step; inputs and
// settings reach the physics without rebuilding the vehicle, a friction weight recreates it; a
// sleeping chassis wakes when driven; content errors are logged and leave the vehicle or input out.
#include "rigidbody_test_util.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"
#include "engine/physics/physics_vehicle.h"

#include <functional>

using namespace erb_test;

namespace {

constexpr f32 kMass = 1000.0f, kStiffness = 30000.0f;
const v3 kHalf = {1.0f, 0.25f, 2.0f};
// Height of the chassis centre at rest on four wheels: 0.25 down to the mounts, 0.3 of suspension
// less its compression, and the wheel radius 0.35. The compression is 9810 / (4 * 30000) = 0.082,
// which gives 0.818. Starting there spares the four-wheel car a drop.
const f32 kRest = 0.25f + 0.3f - kMass * 9.81f / (4 * kStiffness) + 0.35f;

// Built inside each callback that needs the ids, so it relies on registering a known component
// again returning the same id.
struct VehicleIds {
  u64 wheel, input, state, bar;
  explicit VehicleIds(EcsWorld* w) {
    wheel = ecs_component_register(w, sizeof(RigidBodyWheel), alignof(RigidBodyWheel), "RigidBodyWheel");
    input = ecs_component_register(w, sizeof(RigidBodyWheelInput), alignof(RigidBodyWheelInput), "RigidBodyWheelInput");
    state = ecs_component_register(w, sizeof(RigidBodyWheelState), alignof(RigidBodyWheelState), "RigidBodyWheelState");
    bar = ecs_component_register(w, sizeof(RigidBodyAntiRollBar), alignof(RigidBodyAntiRollBar), "RigidBodyAntiRollBar");
  }
};

// Positions and directions are relative to the chassis, with y up and z forward. Both friction
// weights stay zero here, which is the state the recreation test departs from.
RigidBodyWheel wheel_of(u64 chassis, v3 at) {
  RigidBodyWheel w = {};
  w.chassis = chassis;
  PhysicsWheelSettings& s = w.settings;
  s.position = at;
  s.suspension_dir = {0, -1, 0};
  s.steer_axis = s.wheel_up = {0, 1, 0};
  s.wheel_forward = {0, 0, 1};
  s.suspension_max = 0.3f;
  s.stiffness = kStiffness;
  s.damping = 3000;
  s.radius = 0.35f;
  s.inertia = 1;
  s.brake_torque = 3000;
  s.longitudinal_friction = PhysicsFrictionCurve{{0}, {1}, 1};
  s.lateral_friction = PhysicsFrictionCurve{{0}, {1}, 1};
  return w;
}

// Holds the entities that setup makes, so that the later callbacks of the same scene can reach
// them. Each scene needs a fresh one, because setup appends to wheels without clearing it.
struct CarScene {
  u64 floor = 0, chassis = 0;
  std::vector<u64> wheels;
  void setup(EcsWorld* w, u32 count = 4, f32 scale = 1) {
    Ids id(w);
    VehicleIds vid(w);
    floor = ecs_entity_new(w);
    // Half a unit thick on either side of its centre at -0.5, so the top of the floor lies at y =
    // 0.
    ColliderBody fc = box_collider(v3{100, 0.5f, 100}, v3{0, -0.5f, 0});
    StaticBody sb = {};
    ecs_set(w, floor, id.cb, &fc);
    ecs_set(w, floor, id.stat, &sb);
    chassis = ecs_entity_new(w);
    ColliderBody cc = box_collider(kHalf);
    cc.scale = scale;
    WorldTransform t = transform_at(v3{0, kRest, 0});
    ecs_set(w, chassis, id.cb, &cc);
    ecs_set(w, chassis, id.wt, &t);
    RigidBody b = body_settings(1.0f / kMass);
    ecs_rigidbody_body_add(w, chassis, &b);
    // Made in reverse so that entity order and creation order differ only in the ids' indices.
    for (u32 i = 0; i < count; ++i) wheels.push_back(ecs_entity_new(w));
    // Counts from count - 1 down to 0. The components thus arrive in the opposite order to the
    // ids, and slots filled in order of arrival would fail the entity order check.
    for (u32 i = count; i-- > 0;) {
      // Bit 0 picks the side and bit 1 front or rear: wheel 0 sits at (-0.8, 1.4) in x and z,
      // wheel 3 at (0.8, -1.4).
      v3 at = {(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f};
      // Larger counts use a grid of eight across: wheel 5 gets x = 0.34 and z = -1.6, wheel 31 the
      // far corner (0.8, 1.6).
      if (count > 4) at = {-0.8f + 1.6f * (f32)(i % 8) / 7.0f, -0.25f, -1.6f + 3.2f * (f32)(i / 8) / 3.0f};
      RigidBodyWheel wh = wheel_of(chassis, at);
      RigidBodyWheelInput in = {};
      RigidBodyWheelState st = {};
      ecs_set(w, wheels[i], vid.wheel, &wh);
      ecs_set(w, wheels[i], vid.input, &in);
      ecs_set(w, wheels[i], vid.state, &st);
    }
  }
};

// Gives 0 when the chassis has no vehicle, which is what the content error test checks.
PhysicsHandle vehicle_of(EcsWorld* w, u64 chassis) { return ecs_rigidbody_vehicle_of(ecs_rigidbody_world(w), chassis); }

}  // namespace

TEST(EcsRigidBodyVehicle, WheelsBecomeOneVehicleInEntityOrderAndReportTheirState) {
  for (u32 lanes : {1u, 3u}) {
    CarScene s;
    run_scene(
        lanes, 120, [&](EcsWorld* w) { s.setup(w, 32); }, nothing,
        [&](EcsWorld* w, u32 f) {
          EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
          if (f < 2) return;
          ASSERT_EQ(rb->vehicle_count, 1u);
          const ErbVehicleRecord& v = rb->vehicles[0];
          EXPECT_EQ(v.wheel_count, 32u);
          // Strictly ascending indices also rule out a wheel filling two slots.
          for (u32 k = 1; k < 32; ++k) EXPECT_LT(ecs_id_index(v.wheels[k - 1].entity), ecs_id_index(v.wheels[k].entity));
          if (f == 119) {
            VehicleIds vid(w);
            const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(w, s.wheels[5], vid.state);
            EXPECT_EQ(st->in_contact, 1u);
            // The weight is now spread over 32 springs: 0.3 - 9810 / (32 * 30000) = 0.2898. The
            // chassis starts at the four-wheel height, so it has to settle before this is checked
            // in the last step.
            f32 expected = 0.3f - kMass * 9.81f / (32 * kStiffness);
            EXPECT_NEAR(st->suspension_length, expected, 0.01f * expected);
            EXPECT_NEAR(st->contact_normal.y, 1.0f, 1e-5f);
            // On flat ground the hub sits one wheel radius above the contact.
            EXPECT_NEAR(st->hub_height, 0.35f, 1e-4f);
            EXPECT_EQ(st->spin_param, st->spin);
          }
        });
  }
}

// Input changes are handed over by the lanes that own the rows, without a rebuild; a settings
// change rebuilds (and re-sends one wheel), a friction weight recreates; quiet steps rebuild nothing.
TEST(EcsRigidBodyVehicle, InputsAndSettingsReachThePhysicsAndOnlyFingerprintChangesRecreate) {
 for (u32 lanes : {1u, 3u}) {
  CarScene s;
  PhysicsHandle first = 0;
  u32 rebuilds = 0;
  LogCapture log;
  run_scene(
      lanes, 100, [&](EcsWorld* w) { s.setup(w); },
      [&](EcsWorld* w, u32 f) {
        VehicleIds vid(w);
        if (f == 10) {
          // Drive: only the input changes.
          for (u32 i = 0; i < 4; ++i) {
            RigidBodyWheelInput* in = (RigidBodyWheelInput*)ecs_get(w, s.wheels[i], vid.input);
            in->input.drive_torque = 400;
            ecs_modified(w, s.wheels[i], vid.input);
          }
        }
        if (f == 40) {
          RigidBodyWheel* wh = (RigidBodyWheel*)ecs_get(w, s.wheels[2], vid.wheel);
          wh->settings.stiffness = 40000;
          ecs_modified(w, s.wheels[2], vid.wheel);
        }
        if (f == 60) {
          RigidBodyWheel* wh = (RigidBodyWheel*)ecs_get(w, s.wheels[1], vid.wheel);
          wh->tire_friction_weight = 1;
          wh->ground_friction_weight = 1;
          ecs_modified(w, s.wheels[1], vid.wheel);
        }
        if (f == 80) {
          // A motor together with a drive torque: refused with the message, the wheel's input left out.
          RigidBodyWheelInput* in = (RigidBodyWheelInput*)ecs_get(w, s.wheels[0], vid.input);
          // The drive torque of 400 from step 10 is still in the input, so setting a motor torque
          // is enough to make the two clash.
          in->input.motor_max_torque = 10;
          ecs_modified(w, s.wheels[0], vid.input);
        }
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        PhysicsHandle v = vehicle_of(w, s.chassis);
        // The baseline is taken after the vehicle has been built, so the later checks count only
        // the rebuilds that the edits cause.
        if (f == 2) {
          first = v;
          rebuilds = rb->vehicle_rebuilds;
        }
        // Steps 3-39 change only inputs (step 10); step 40 a wheel's settings, step 60 a weight.
        if (f > 2 && f < 40) { EXPECT_EQ(rb->vehicle_rebuilds, rebuilds) << lanes << " " << f; }
        if (f == 20) {
          // The written-back states carry the step's tick (and, being the world's own, rebuild nothing).
          VehicleIds vid(w);
          EcsEntityRecord* rec = ecs_entity_record(w, s.wheels[0]);
          ASSERT_TRUE(rec && rec->table);
          // A column's tick is stored one place after its column index.
          EXPECT_EQ(rec->table->ticks[ecs_table_column_index(rec->table, vid.state) + 1], rb->step_tick);
        }
        // Exactly one more than the baseline: the stiffness change rebuilds once and the steps
        // after it do not, while the handle stays the same until the weight changes in step 60.
        if (f > 40 && f < 60) { EXPECT_EQ(rb->vehicle_rebuilds, rebuilds + 1) << lanes << " " << f; }
        if (f > 2 && f < 60) { EXPECT_EQ(v, first) << f; }
        if (f == 40) { EXPECT_EQ(rb->vehicle_stats[2], 1u); }  // the one wheel's settings were re-sent
        if (f == 39) {
          PhysicsWheelState st;
          ASSERT_EQ(physics_vehicle_get_wheel_state(rb->world, v, 0, &st), 1);
          EXPECT_GT(st.spin, 1.0f);
          v3 vel, ang;
          physics_body_get_velocity(rb->world, ecs_rigidbody_body_of(rb, s.chassis), &vel, &ang);
          // The torque has been on since step 10 and must have moved the car along +z, its forward
          // direction.
          EXPECT_GT(vel.z, 0.5f);
        }
        if (f == 61) {
          EXPECT_NE(v, first);
          EXPECT_TRUE(physics_vehicle_is_valid(rb->world, v));
          // The old handle must be dead as well as different, or the first vehicle would live on
          // beside the new one.
          EXPECT_FALSE(physics_vehicle_is_valid(rb->world, first));
        }
      });
  EXPECT_GE(log.count("ecs_rigidbody: a wheel with a motor takes no drive torque, and the motor's max torque is non-negative"), 1u);
 }
}

TEST(EcsRigidBodyVehicle, ASleepingChassisWakesWhenDriven) {
  CarScene s;
  EcsRigidBodyWorldDesc d = world_desc();
  // The first step in which the chassis is found asleep. Zero means not yet, which is unambiguous
  // because the search starts after step 5.
  u32 slept = 0;
  bool moved = false;
  run_scene(
      1, 600, [&](EcsWorld* w) { s.setup(w); },
      [&](EcsWorld* w, u32 f) {
        if (slept && f == slept + 10) {
          VehicleIds vid(w);
          for (u32 i = 0; i < 4; ++i) {
            ((RigidBodyWheelInput*)ecs_get(w, s.wheels[i], vid.input))->input.drive_torque = 300;
            ecs_modified(w, s.wheels[i], vid.input);
          }
        }
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        PhysicsHandle body = ecs_rigidbody_body_of(rb, s.chassis);
        if (!body) return;
        if (!slept && f > 5 && !physics_body_is_awake(rb->world, body)) slept = f;
        // Thirty steps after the torque is applied. The chassis must fall asleep by step 559 for
        // this to be reached within the 600 steps; otherwise moved stays false and the test fails.
        if (slept && f == slept + 40) {
          EXPECT_TRUE(physics_body_is_awake(rb->world, body));
          v3 vel, ang;
          physics_body_get_velocity(rb->world, body, &vel, &ang);
          moved = vel.z > 0.3f;
        }
      },
      &d);
  ASSERT_NE(slept, 0u);
  EXPECT_TRUE(moved);
}

TEST(EcsRigidBodyVehicle, ContentErrorsAreLoggedAndLeaveTheVehicleOut) {
  struct Case {
    u32 wheels;
    f32 scale;
    const char* message;
  } cases[] = {
      {33, 1, "ecs_rigidbody v2: a chassis has more than 32 wheels"},
      {4, 2, "ecs_rigidbody: wheel settings are chassis-local, so the chassis must be unscaled"},
  };
  for (const Case& c : cases) {
    CarScene s;
    LogCapture log;
    run_scene(
        1, 5, [&](EcsWorld* w) { s.setup(w, c.wheels, c.scale); }, nothing,
        [&](EcsWorld* w, u32) { EXPECT_EQ(vehicle_of(w, s.chassis), 0u); });
    EXPECT_GE(log.count(c.message), 1u) << c.message;
  }
}
