// The world's vehicle records, the wheel bundles of the solver and the operations the step, the
// command stage and the solver reach them by.
#pragma once

#include "engine/physics/physics_vehicle.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics_collision/physics_level.h"

struct PhysicsWorld;
struct PhysicsMeshBlob;
struct TerrainCollider;
struct PhysicsShapeHit;

enum : u32 {
  PHYS_VEHICLE_MAX_WHEELS = 32,
  PHYS_VEHICLE_MAX_SLOTS = 1u << 26,
  PHYS_WHEEL_BUNDLE_LANES = 4,     // vehicles per group: the wheel bundles are four wide at every level
  PHYS_WHEEL_ITERATIONS = 10,
};

enum : i32 { PHYS_VEHICLE_FREE = -1, PHYS_VEHICLE_PENDING = -2, PHYS_VEHICLE_ACTIVE = 1 };

// Bundle flags.
enum : u32 {
  PHYS_WHEEL_TOUCHING = 1,
  PHYS_WHEEL_PARTNER = 2,
  PHYS_WHEEL_MOTOR = 4,
  PHYS_WHEEL_BRAKE = 8,
  PHYS_WHEEL_GROUND_AWAKE = 16,
};

enum : u32 { PHYS_WHEEL_CACHE_SHAPES = 6, PHYS_WHEEL_CACHE_LEAVES = 8 };

struct PhysWheel {
  PhysicsWheelSettings settings;  // accepted, axes normalised
  PhysicsWheelInput input;
  // last cast
  v3 contact_point;
  f32 cast_length;      // suspension length at the cast
  v3 contact_normal;
  f32 ground_friction;
  v3 world_dir;         // world suspension direction of the cast
  f32 hit_distance;
  u32 ground_index;     // body slot, PHYS_NONE without contact
  i32 ground_generation;
  u32 cast_stamp;       // the world's step stamp of the last cast
  u32 cast_substep;
  // candidate cache, valid in the step whose stamp it carries: the shapes under the box (up to 6;
  // -1 when there were more) and the leaves of at most one static mesh among them (up to 8)
  aabb cache_box;
  u32 cache_stamp;
  i32 cache_count;
  u32 cache_shapes[PHYS_WHEEL_CACHE_SHAPES];
  u32 cache_mesh;       // the shape whose leaves are listed, PHYS_NONE without
  u32 cache_leaf_count;
  u32 cache_leaves[PHYS_WHEEL_CACHE_LEAVES];
  // island link to the dynamic body under the wheel (it keeps chassis and ground in one island)
  u32 linked;
  u32 link_index;
  i32 link_generation;
  // written back by the solver
  f32 spin;
  f32 angle;
  PhysicsWheelImpulses impulses;
  f32 slip_ratio;
  f32 slip_angle;
  f32 solved_length;
  f32 longitudinal_mu;
  f32 lateral_mu;
  v3 forward;
  v3 side;
  f32 tire_friction_weight;
  f32 ground_friction_weight;
  u32 partner;          // anti-roll partner wheel, PHYS_NONE for none
  f32 bar_stiffness;
};

struct PhysVehicle {
  u32 generation;
  i32 state;            // PHYS_VEHICLE_*
  u32 chassis_index;
  i32 chassis_generation;
  u32 wheel_count;
  u32 next_free;        // PHYS_NONE ends
  PhysWheel* wheels;
  u64 filter;           // category low, mask high
  f32 cos_max_slope;
  u32 cast_interval;
};

// One lane of a wheel bundle: what the stage-5 fill and the per-substep update write, the
// kernels' accumulated impulses and the wheel's spin.
struct PhysWheelLane {
  PhysWheel* wheel;            // null in an empty lane
  const PhysWheel* partner;
  // bodies at preparation
  f32 inv_mass_a, inv_mass_b;
  f32 inv_inertia_a[6], inv_inertia_b[6];
  v3 com_a, com_b;
  quat rot_a;
  v3 local_center_a;
  // settings in the chassis frame
  v3 mount;                    // mount point minus the local centre of mass
  v3 dir;
  v3 forward_local, axle_local;
  v3 partner_mount, partner_dir;
  f32 partner_radius, partner_max;
  f32 radius, inv_radius, susp_min, susp_max, rest;
  f32 stiffness, damping, inertia, inv_inertia, spin_damping;
  f32 brake_torque, drive_torque, motor_speed, motor_torque;
  f32 bar;                     // anti-roll stiffness (0 without partner)
  f32 tire_w, ground_w;
  // contact of the substep
  u32 in_contact, valid, touching, spring_on;
  v3 normal;
  f32 plane;
  f32 ground_friction;
  v3 pa, pb;                   // contact point relative to each centre of mass
  v3 forward, side;
  v3 ka_n, kb_n, ka_f, kb_f, ka_s, kb_s;  // I⁻¹ (p × axis) of chassis and ground per row
  f32 spring_mass, spring_factor, spring_bias;
  f32 stop_mass, stop_gap;
  f32 relax_gap;               // the stop's gap measured again for the relax pass
  f32 roll_mass, side_mass;
  f32 lock_budget;
  f32 mu_long, mu_lat;
  f32 length, slip_ratio, slip_angle;
  // state
  f32 spin, angle;
  f32 ls, lt, lr, ld, lm;
};

struct PhysWheelBundle {
  i32 code[PHYS_WHEEL_BUNDLE_LANES];          // vehicle slot × 32 + wheel, -1 empty
  i32 chassis_row[PHYS_WHEEL_BUNDLE_LANES];   // awake row
  i32 ground_row[PHYS_WHEEL_BUNDLE_LANES];    // awake row, -1 when the ground is not awake or absent
  u32 chassis_mask;
  u32 ground_mask;
  u32 lane_count;
  u32 flags;
  u32 substep;                                // substeps begun in this step
  u32 stamp;                                  // the world's step stamp at the fill
  u32 shared;                                 // in the overflow colour: lanes may share bodies
  PhysicsWorld* world;
  PhysWheelLane lanes[PHYS_WHEEL_BUNDLE_LANES];
};

struct PhysVehicleColor {
  u32* vehicles;
  u32 vehicle_count, vehicle_capacity;
  u32* range_first;
  u32 range_capacity;
  PhysWheelBundle* bundles;
  u32 bundle_count, bundle_capacity;
};

struct PhysVehicleStore {
  PhysVehicle* slots;
  u32 count, capacity, live;
  u32 free_head, free_tail;
  PhysVehicleColor colors[PHYS_COLOR_COUNT];
  u64* bits;                  // per colour 0..22, words_per_color words: bodies the colour's vehicles move
  u32 bit_words;
  u32 bundle_total;
  u32 item_total;             // groups of four vehicles in the last step's plan
  u32 on_dynamic;             // wheels standing on dynamic bodies in the last step
  u32 casts;                  // wheel casts since the last statistics (atomic)
};

QX_PHYS_NS_BEGIN

// Commands of kinds 10 and 11.
void phys_vehicle_apply_command(PhysicsWorld* world, u32 kind, u32 slot, i32 generation);
// Stage 1: each wheel of an awake chassis is linked to the dynamic body under it, which joins the
// two bodies' islands like a constraint (a sleeping ground is woken first); a changed or lost link
// lets the chassis's island split again. A sleeping chassis is woken by a moving ground under it.
// Returns the bodies woken.
u32 phys_vehicle_wake_grounds(PhysicsWorld* world);
// The island split's walk: `unite` for each (chassis, ground) link of a chassis in `island`.
void phys_vehicle_island_links(const PhysicsWorld* world, u32 island, void (*unite)(u32 a, u32 b, void* ctx), void* ctx);
// The wheel-cast stage: vehicle slots [4k, 4k + 4); dt is the step's (it sizes the candidate boxes).
void phys_vehicle_cast_chunk(PhysicsWorld* world, u32 chunk, f32 dt);
// Once per step after the contact colours are final: the vehicle plan and the bundles' fill.
void phys_vehicle_step_setup(PhysicsWorld* world);
// The vehicle words of the step statistics: plan items and batches, wheel casts, wheels on
// dynamic bodies (lane 0, after the last stage).
void phys_vehicle_write_stats(PhysicsWorld* world, u32* words);
// Stage-7 write-back of one bundle (numbered across the colours).
u32 phys_vehicle_store_count(const PhysicsWorld* world);
void phys_vehicle_store_bundle(PhysicsWorld* world, u32 index);
// The wheel kernels of PhysSolverKernels.
void phys_wheel_warm_start(PhysGraphColor* color, u32 bundle, const PhysSolverBodies* bodies);
void phys_wheel_range_solve(PhysGraphColor* color, u32 first_bundle, u32 bundle_count, const PhysSolverParams* params,
                            const PhysSolverBodies* bodies, u32 bias);

// The settings check, the friction curve and the slip-angle arccosine.
const char* phys_wheel_check_settings(PhysicsWheelSettings* settings);
f32 phys_friction_curve_value(const PhysicsFrictionCurve* curve, f32 s);
f32 phys_wheel_acos_poly(f32 x);

// Backend operations (slots 77 to 82).
PhysicsHandle phys_vehicle_create(PhysicsWorld* world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc);
void phys_vehicle_destroy(PhysicsWorld* world, PhysicsHandle vehicle);
i32 phys_vehicle_set_wheel_input(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input);
i32 phys_vehicle_set_wheel_settings(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                    const PhysicsWheelSettings* settings);
i32 phys_vehicle_set_wheel_params(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin,
                                  const PhysicsWheelImpulses* impulses);
i32 phys_vehicle_get_wheel_state(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* out);

QX_PHYS_NS_END
