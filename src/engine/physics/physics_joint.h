// Joints: two bodies (or a body and a static body) held together by a ball, weld, hinge, cone,
// swing-twist or drive joint, with twist limits and motors, swing cones, angular and linear drives
// and friction; and filter joints, which only keep their two bodies from colliding.
//
// A joint is created at once (its handle is valid) and enters the simulation in the command stage
// of the next step. Awake joints are solved W at a time in SIMD bundles kept per graph colour and
// type; joints sleep and wake with their bodies' islands and keep their accumulated impulses.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "engine/physics/physics_types.h"

struct PhysicsWorld;
struct PhysSolverKernels;

// ---- public records --------------------------------------------------------------------------

enum PhysicsJointType : u32 {
  PHYSICS_JOINT_BALL = 0,
  PHYSICS_JOINT_WELD = 1,
  PHYSICS_JOINT_HINGE = 2,
  PHYSICS_JOINT_CONE = 3,
  PHYSICS_JOINT_SWING_TWIST = 4,
  PHYSICS_JOINT_DRIVE = 5,
};

enum PhysicsMotorMode : u32 {
  PHYSICS_MOTOR_OFF = 0,
  PHYSICS_MOTOR_SPEED = 1,
  PHYSICS_MOTOR_POSITION = 2,
};

enum : u8 {
  PHYSICS_SPRING_HERTZ = 0,
  PHYSICS_SPRING_STIFFNESS = 1,
};

enum : u8 {
  PHYSICS_DRIVE_OFF = 0,
  PHYSICS_DRIVE_FULL = 1,  // all three angular axes; a hinge's one axis
  PHYSICS_DRIVE_TILT = 2,  // the two swing axes y and z; the twist about x stays free
};

// A torque or force cap at or above this means no cap.
static const f32 PHYSICS_DRIVE_UNCAPPED = 3.4028235e38f;

// A joint's description (angles in radians; frames are rotations in their body's space, x the
// joint axis).
struct PhysicsJointDesc {
  u32 type;
  v3 anchor_a;
  v3 anchor_b;
  quat frame_a;
  quat frame_b;
  f32 hertz;                 // equality rows (anchor lock, weld, locked twist, position motor); 0: 60
  f32 damping_ratio;         // 0 with hertz 0: 2
  f32 limit_hertz;           // swing cone and twist limits; 0: the joint's pair
  f32 limit_damping_ratio;
  f32 half_cone_y;
  f32 half_cone_z;           // 0 or half_cone_y: circular cone
  u32 swing_reversed;
  u32 twist_limit;
  f32 twist_min;
  f32 twist_max;
  u32 motor_mode;
  f32 motor_speed;
  f32 motor_target;
  f32 motor_max_torque;
  v3 friction_torque;
  quat drive_target;
  v3 drive_target_velocity;
  v3 drive_max_torque;
  u8 drive_spring;
  f32 drive_hertz;
  f32 drive_damping_ratio;
  f32 drive_stiffness;
  f32 drive_damping;
  u8 drive_mode;
  v3 linear_drive_target;
  v3 linear_drive_max_force;
  u8 linear_drive_spring;
  f32 linear_drive_hertz;
  f32 linear_drive_damping_ratio;
  f32 linear_drive_stiffness;
  f32 linear_drive_damping;
  f32 linear_gravity_scale;
  u8 linear_drive_axes;      // bit 0 x, bit 1 y, bit 2 z
  f32 drive_strength;        // 0 turns every drive off
  u32 collide_connected;
  u32 limits_off;
};

// ---- public operations -----------------------------------------------------------------------

// The new joint's handle, or 0 when the bodies or the description are refused (logged).
PhysicsHandle physics_joint_create(PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b,
                                   const PhysicsJointDesc* desc);
// A joint that only keeps its two bodies from colliding.
PhysicsHandle physics_filter_joint_create(PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b);
// Replaces a live joint's description (same type and collide_connected); true on success.
bool physics_joint_set(PhysicsWorld* world, PhysicsHandle joint, const PhysicsJointDesc* desc, bool wake);
// Queues the joint's removal; a null world does nothing.
void physics_joint_destroy(PhysicsWorld* world, PhysicsHandle joint, bool wake);
// The force and torque the joint applied in its last step (a sleeping joint: those of the step it
// fell asleep in); false for a null world or a handle that is not live.
bool physics_joint_get_reaction(PhysicsWorld* world, PhysicsHandle joint, v3* out_force, v3* out_torque);
bool physics_joint_is_valid(const PhysicsWorld* world, PhysicsHandle joint);

// ---- internal records ------------------------------------------------------------------------

enum : u32 {
  PHYS_JOINT_FILTER = 6,           // type code of a filter joint
  PHYS_JOINT_DRIVE_ROWS = 42,      // rows of a PhysJointDriveRows record
  PHYS_JOINT_FRICTION_ROWS = 24,   // rows of a friction block
};

// Flags of a stored description (the low six bits are ORed over a bundle's lanes).
enum : u32 {
  PHYS_JF_DRIVE = 1,
  PHYS_JF_FRICTION = 2,
  PHYS_JF_TWIST_LIMIT = 4,
  PHYS_JF_MOTOR = 8,
  PHYS_JF_MOTOR_POSITION = 16,
  PHYS_JF_ELLIPTICAL = 32,
  PHYS_JF_SWING_REVERSED = 64,
  PHYS_JF_TWIST_LOCKED = 128,
  PHYS_JF_LIMITS_OFF = 256,
};

// The stored, normalised description.
struct PhysJointData {
  quat frame_a;
  quat frame_b;
  v3 anchor_a;
  f32 hertz;
  v3 anchor_b;
  f32 damping_ratio;
  f32 limit_hertz;
  f32 limit_damping_ratio;
  u32 flags;
  u32 joint;
  u32 drive;
  // rotation part (hinge, cone, swing-twist)
  v3 friction;
  f32 half_cone_y;
  f32 swing_sin_y;
  f32 swing_sin_z;
  f32 twist_min;
  f32 twist_max;
  f32 motor_speed;
  f32 motor_target;
  f32 motor_max_torque;
  // linear drive part (DRIVE)
  v3 linear_target;
  f32 linear_hertz;
  v3 linear_max_force;
  f32 linear_damping_ratio;
  f32 linear_stiffness;
  f32 linear_damping;
  f32 gravity_feed;
  u32 linear_flags;  // bits 0..2 the driven axes, bit 3 the stiffness form
};

// The angular drive record.
struct PhysJointDrive {
  quat target;
  f32 target_twist;
  v3 target_velocity;
  v3 max_torque;
  f32 hertz;
  f32 damping_ratio;
  f32 stiffness;
  f32 damping;
  u32 flags;  // bit 0 x driven, bit 1 y and z driven, bit 2 stiffness form
};

// Accumulated impulses that travel with a joint between batches and sleeping sets.
struct PhysJointImpulses {
  f32 anchor[3];
  f32 weld[3];
  f32 hinge[2];
  f32 twist[4];   // lower limit, upper limit, locked twist, motor
  f32 swing;
  f32 friction[3];
  f32 drive[3];
  f32 linear[3];
};

// A joint slot.
struct PhysJoint {
  u32 generation;
  u32 data;
  u32 body_a, body_b;
  i32 generation_a, generation_b;
  u32 next_a, next_b, prev_a, prev_b;  // list ends: joint × 2 + side
  i32 set;                             // -2 queued, -1 free, 1 awake, 2+ sleeping set
  u32 color;
  u32 position;                        // batch position, sleeping row, or next free slot
  u32 island, island_position;
  u32 type_word;                       // type << 24 | bit 0 collide_connected | bits 1, 2 colour bits held
};

struct PhysSleepingJoint {
  u32 joint;
  PhysJointImpulses impulses;
  v3 force;
  v3 torque;
};

// Where a type's rows lie, for both widths: the rows after the head, the head's rows at W = 4 and
// W = 8, and the rows that carry state from step to step (accumulated impulses).
struct PhysJointLayout {
  u32 rows;
  u32 head_rows_w4;
  u32 head_rows_w8;
  u32 carried_count;
  u8 carried[24];  // rows after the head
};

struct PhysJointStore;

// ---- internal operations (compiled per level) ------------------------------------------------

QX_PHYS_NS_BEGIN

f32 phys_atan2(f32 y, f32 x);
void phys_ellipse_nearest(f32 a, f32 b, f32 y, f32 z, f32* out_y, f32* out_z);
bool phys_joint_check_desc(const PhysicsJointDesc* desc, const char* name);
bool phys_joint_normalize(const PhysicsJointDesc* desc, PhysJointData* out, PhysJointDrive* drive);
quat phys_joint_clamp_rotation(const PhysicsJointDesc* desc, quat q, f32 lo, f32 hi);
quat phys_joint_drive_target_clamp(const PhysicsJointDesc* desc);
const PhysJointLayout* phys_joint_layout(u32 type);
// Floats of one bundle of a type at a width (0 for any other type).
u32 phys_joint_bundle_size(u32 type, u32 width);
void phys_snapshot_invalidate_section(PhysicsWorld* world, u32 group);

// The world's joints (null until the first joint is created).
PhysJointStore* phys_joint_store(const PhysicsWorld* world);
const PhysJoint* phys_joint_slot(const PhysicsWorld* world, u32 slot);
const PhysJointData* phys_joint_data(const PhysicsWorld* world, u32 slot);

// Commands of stage 1 (kinds 8, 9, 12) and a body's removal.
void phys_joint_apply_command(PhysicsWorld* world, u32 kind, u32 slot, i32 generation, u32 wake);
void phys_joint_remove_body_joints(PhysicsWorld* world, u32 body);
bool phys_joint_allows_pair(const PhysicsWorld* world, u32 body_a, u32 body_b);

// Islands and sleeping sets. A body's joint list is walked with
// for (u32 end = phys_joint_list_head(w, body); end != PHYS_NONE; end = phys_joint_list_next(w, end, &other)).
u32 phys_joint_list_head(const PhysicsWorld* world, u32 body);
u32 phys_joint_list_next(const PhysicsWorld* world, u32 end, u32* other);
// Gives a body's bit in a colour's body set back (physics_graph.cpp).
void phys_graph_color_release(PhysicsWorld* world, u32 colour, u32 body);
// Moves every awake joint of the bodies into sleeping set `set` (impulses and reactions kept).
void phys_joint_island_sleep(PhysicsWorld* world, const u32* bodies, u32 count, u32 set);
// Puts every joint of a sleeping set back into the batches (after its bodies are awake).
void phys_joint_set_wake(PhysicsWorld* world, u32 set);
// Moves the joint rows of set `from` into set `to`.
void phys_joint_set_move(PhysicsWorld* world, u32 from, u32 to);
void phys_sleep_set_merge(PhysicsWorld* world, u32 a, u32 b);

// Stage 5 and the solver.
u32 phys_joint_bundle_total(PhysicsWorld* world);
void phys_joint_step_setup(PhysicsWorld* world);
void phys_joint_prepare_item(PhysicsWorld* world, u32 index, f32 h, f32 rate, v3 gravity);
void* phys_joint_drive_row_array(PhysicsWorld* world);
const PhysSolverKernels* phys_joint_kernels(void);

QX_PHYS_NS_END
