// Wheeled vehicles: a dynamic chassis carried by 1 to 32 ray-cast wheels, each with a suspension
// along a chassis-fixed direction, its own spin and inertia, drive, brake, handbrake and motor
// inputs, a steer angle and tyre friction from two friction curves; pairs of wheels may share an
// anti-roll bar.
//
// A vehicle is created pending and enters the simulation in the command stage of the next step.
// Every step its wheels find the ground with one ray each (faces steeper than the vehicle's
// max_slope are not ground); the wheels are then solved as constraints between the chassis and
// the body under them, four vehicles at a time, in the graph colours of the contact solver.
//
// The wheel operations (input, settings, params, state) write and read the wheel record directly.
// They must not run while the world steps, with one exception: the step's vehicle hook, which runs
// after the wheels' state has been written back and before the next step's casts, when the step
// touches no wheel record; calling them from the hook is allowed.
#pragma once

#include "engine/physics/physics_types.h"

struct PhysicsWorld;

// ---- public records --------------------------------------------------------------------------

// Up to four (x, y) points, x non-decreasing; evaluated piecewise linearly, constant outside.
struct PhysicsFrictionCurve {
  f32 x[4];
  f32 y[4];
  u32 count;  // 0 to 4
};

// One wheel; every vector in the chassis frame.
struct PhysicsWheelSettings {
  v3 position;             // suspension mount point
  v3 suspension_dir;       // towards the ground; normalised on acceptance
  v3 steer_axis;           // normalised on acceptance
  v3 wheel_up;             // normalised on acceptance
  v3 wheel_forward;        // rolling direction; normalised on acceptance
  f32 suspension_min;      // bump stop
  f32 suspension_max;      // full extension; the ray reaches suspension_max + radius
  f32 suspension_preload;  // the spring's rest length is suspension_max + suspension_preload
  f32 stiffness;
  f32 damping;
  f32 radius;
  f32 reserved;
  f32 inertia;             // about the axle
  f32 spin_damping;        // per-second decay of the spin
  f32 brake_torque;
  f32 handbrake_torque;
  PhysicsFrictionCurve longitudinal_friction;  // against the slip ratio
  PhysicsFrictionCurve lateral_friction;       // against the slip angle in degrees
};

struct PhysicsAntiRollBar {
  u32 wheel_a;
  u32 wheel_b;
  f32 stiffness;
};

struct PhysicsVehicleDesc {
  const PhysicsWheelSettings* wheels;
  u32 wheel_count;                       // 1 to 32
  const PhysicsAntiRollBar* anti_roll_bars;
  u32 anti_roll_bar_count;
  u32 category;                          // filter of the wheel rays; 0 and 0: category 1, mask all
  u32 mask;
  f32 max_slope;                         // radians in [0, pi / 2]; 0 means 80 degrees
  f32 tire_friction_weight;              // 0: geometric mean of tyre and ground friction
  f32 ground_friction_weight;
  const f32* wheel_friction_weights;     // optional (tire, ground) pair per wheel
  u32 cast_interval;                     // 0 means 1
};

// Kept until replaced; a new wheel's input is all zero.
struct PhysicsWheelInput {
  f32 drive_torque;
  f32 brake;             // factor of brake_torque
  f32 handbrake;         // factor of handbrake_torque
  f32 steer;             // radians about steer_axis
  f32 motor_speed;       // target spin, radians per second
  f32 motor_max_torque;  // the motor is on when above 0
};

struct PhysicsWheelImpulses {
  f32 suspension;
  f32 bump_stop;
  f32 lateral;
  f32 motor;
};

struct PhysicsWheelState {
  u32 in_contact;
  PhysicsHandle ground;
  v3 contact_point;
  v3 contact_normal;
  f32 suspension_length;
  f32 spin;
  f32 angle;             // [0, 2 pi)
  f32 slip_ratio;
  f32 slip_angle;
  PhysicsWheelImpulses impulses;
  f32 steer;
  v3 forward_dir;
  v3 side_dir;
  v3 ground_velocity;
  f32 ground_friction;
  f32 longitudinal_mu;
  f32 lateral_mu;
};

// ---- public operations (physics_vehicle_api.cpp; through the world's backend table) ------------

// A new pending vehicle on a dynamic chassis, or 0 with an ERROR on "physics".
PhysicsHandle physics_vehicle_create(PhysicsWorld* world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc);
// Queues the vehicle's destruction for the next step.
void physics_vehicle_destroy(PhysicsWorld* world, PhysicsHandle vehicle);
// 1 on success; a non-finite input is refused with 0 and an ERROR.
i32 physics_vehicle_set_wheel_input(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input);
// Checks a copy and replaces the wheel's settings with its normalised form; 0 (with an ERROR) when refused.
i32 physics_vehicle_set_wheel_settings(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                       const PhysicsWheelSettings* settings);
// Sets the wheel's spin and, when given, its accumulated impulses; non-finite values are refused.
i32 physics_vehicle_set_wheel_params(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin,
                                     const PhysicsWheelImpulses* impulses);
i32 physics_vehicle_get_wheel_state(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* out);
bool physics_vehicle_is_valid(const PhysicsWorld* world, PhysicsHandle vehicle);

// ---- shared helpers (compiled once per level inside the physics; exposed for tests) -----------

// The first reason the settings are refused, or null; normalises the four axes of *settings.
const char* physics_wheel_check_settings(PhysicsWheelSettings* settings);
// The curve's value at s.
f32 physics_friction_curve_eval(const PhysicsFrictionCurve* curve, f32 s);
// acos of x in [0, 1] by the arcsine polynomial (half-angle form above 0.5).
f32 physics_wheel_acos(f32 x);
