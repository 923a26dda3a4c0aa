// Public records of the physics world: handles, descriptions, state rows, event records and the
// step description. Shared by every CPU level: the layouts never differ between them.
#pragma once

#include "engine/physics/physics_shape.h"

// ---- handles ---------------------------------------------------------------------------------

// generation << 32 | slot index. A handle whose high half is 0 is never valid; 0 means none.
typedef u64 PhysicsHandle;

static inline u32 physics_handle_index(PhysicsHandle h) { return (u32)h; }
static inline i32 physics_handle_generation(PhysicsHandle h) { return (i32)(u32)(h >> 32); }
static inline PhysicsHandle physics_handle_make(u32 index, i32 generation) {
  return ((u64)(u32)generation << 32) | index;
}

// A shape of a body: body slot, body generation and the shape's index in its body's description.
struct PhysicsShapeRef {
  u32 body_index;
  i32 body_generation;
  i32 shape_key;
};

// A body named by slot and generation (slept and woken lists).
struct PhysicsBodyRef {
  u32 index;
  i32 generation;
};

// ---- constants -------------------------------------------------------------------------------

enum PhysicsBodyType : i32 {
  PHYSICS_BODY_STATIC = 0,
  PHYSICS_BODY_KINEMATIC = 1,
  PHYSICS_BODY_DYNAMIC = 2,
};

// Axis locks; stored shifted left by 8 in the row flags.
enum PhysicsLock : u32 {
  PHYSICS_LOCK_LINEAR_X = 1u << 0,
  PHYSICS_LOCK_LINEAR_Y = 1u << 1,
  PHYSICS_LOCK_LINEAR_Z = 1u << 2,
  PHYSICS_LOCK_ANGULAR_X = 1u << 3,
  PHYSICS_LOCK_ANGULAR_Y = 1u << 4,
  PHYSICS_LOCK_ANGULAR_Z = 1u << 5,
  PHYSICS_LOCK_LINEAR = 0x07,
  PHYSICS_LOCK_ANGULAR = 0x38,
  PHYSICS_LOCK_LIMIT = 64,  // lock sets are below this
};

enum PhysicsMassMode : i32 {
  PHYSICS_MASS_FROM_SHAPES = 0,      // from the shapes' densities
  PHYSICS_MASS_GIVEN_MASS = 1,       // the given mass with the shapes' distribution
  PHYSICS_MASS_GIVEN_DATA = 2,       // the given mass data
};

// ---- descriptions ----------------------------------------------------------------------------

// A world's settings. Zero (or, for floats, not above zero) means the default given per field.
struct PhysicsWorldDesc {
  v3 gravity;                    // no default: zero gravity stays zero
  u32 substep_count;             // 4
  f32 max_linear_speed;          // 400; velocity changes made by commands are clamped to it
  u32 body_capacity;             // 0: no pre-reservation of bodies, islands and trees
  u32 contact_capacity;          // 0: no pre-reservation of contacts; sizes the pair table
  u32 commands_per_lane;         // 256: initial capacity of each lane's command buffer
  u32 sleep_disabled;            // 0: bodies may sleep
  f32 event_threshold;           // 1.0: hit-event approach speed
  f32 contact_hertz;             // 30
  f32 contact_damping_ratio;     // 10
  f32 contact_speed;             // 3.0
  f32 contact_threshold;         // 1.0
  u32 average_materials;         // 0: friction sqrt(a·b), restitution max(a, b); else averages
  u32 step_option;               // 0: gyroscopic term on
};

// Mass, centre of mass and inertia tensor (entries of the tensor with their sign). 40 bytes.
struct PhysicsMassData {
  f32 mass;
  v3 center;
  f32 xx, yy, zz;
  f32 xy, xz, yz;
};

// One shape of a body description.
struct PhysicsBodyShapeDesc {
  Collider collider;        // sphere, capsule, box, hull, or a static body's terrain
  const void* mesh;         // a cooked mesh: makes the shape a mesh shape (non-dynamic bodies only)
  v3 position;              // in the body frame
  quat rotation;            // four exact zeros mean the identity
  f32 density;
  f32 friction;
  f32 restitution;
  u32 category;             // category and mask both 0: category 1, mask 0xFFFFFFFF
  u32 mask;
  i32 group;
  u32 report_events;        // shape flag bit 0
  u32 speed_test;           // shape flag bit 1
  u32 sensor;               // shape flag bit 2: the shape never collides
  u32 sensor_events;        // shape flag bit 3: a sensor with this set gets a sensor row
};
typedef PhysicsBodyShapeDesc PhysicsShapeDesc;

// A body description, given to create, add_batch and prepare.
struct PhysicsBodyDesc {
  i32 type;                 // PhysicsBodyType
  v3 position;
  quat rotation;            // four exact zeros mean the identity
  v3 linear_velocity;
  v3 angular_velocity;
  f32 linear_damping;
  f32 angular_damping;
  f32 gravity_scale;        // 0 means 1
  u32 no_gravity;
  u32 start_asleep;         // honoured only for non-static bodies that may sleep
  u32 never_sleep;
  f32 sleep_threshold;      // not above 0 means 0.05
  u32 locks;                // PhysicsLock set below 64; ignored for static bodies
  f32 max_linear_speed;     // dynamic bodies; not above 0: no limit of its own
  f32 max_angular_speed;
  i32 mass_mode;            // PhysicsMassMode
  PhysicsMassData mass_data;
  u64 user_data;
  const PhysicsBodyShapeDesc* shapes;
  u32 shape_count;
};

// ---- results ---------------------------------------------------------------------------------

// Dense state row of an awake body (written by the step).
struct PhysicsBodyState {
  u32 index;
  u32 generation;
  v3 position;
  quat rotation;
  v3 linear_velocity;
  v3 angular_velocity;
  u32 flags;  // bit 0: the body went to sleep in this step
};

// A body added from a prepared description in this step's command stage.
struct PhysicsCreatedBody {
  PhysicsHandle handle;
  i32 user;
  u64 key;
  u64 user_data;
};

struct PhysicsContactBeginEvent {
  PhysicsShapeRef shape_a;
  PhysicsShapeRef shape_b;
  v3 normal;
  u32 point_count;
  v3 points[4];
};

struct PhysicsContactEndEvent {
  PhysicsShapeRef shape_a;
  PhysicsShapeRef shape_b;
};

struct PhysicsContactHitEvent {
  PhysicsShapeRef shape_a;
  PhysicsShapeRef shape_b;
  v3 point;
  v3 normal;
  f32 approach_speed;
};

struct PhysicsSensorEvent {
  PhysicsShapeRef sensor;
  PhysicsShapeRef visitor;
};

struct PhysicsContactEvents {
  const PhysicsContactBeginEvent* begin;
  const PhysicsContactEndEvent* end;
  const PhysicsContactHitEvent* hit;
  u32 begin_count;
  u32 end_count;
  u32 hit_count;
};

struct PhysicsSensorEvents {
  const PhysicsSensorEvent* begin;
  const PhysicsSensorEvent* end;
  u32 begin_count;
  u32 end_count;
};

// Statistics of the last step: a u64 step count, then 44 u32 words.
struct PhysicsStepStats {
  u64 step_count;
  u32 words[44];
};

// Indices of the statistics words the command stage and the body tables fill.
enum PhysicsStatWord : u32 {
  PHYS_STAT_STATIC_BODIES = 0,
  PHYS_STAT_AWAKE_BODIES = 1,
  PHYS_STAT_SLEEPING_BODIES = 2,
  PHYS_STAT_SLEEPING_SETS = 3,
  PHYS_STAT_SHAPES = 4,
  PHYS_STAT_COMMANDS_APPLIED = 5,
  PHYS_STAT_STALE_COMMANDS = 6,
  PHYS_STAT_BODIES_CREATED = 7,
  PHYS_STAT_BODIES_DESTROYED = 8,
  PHYS_STAT_SETS_WOKEN = 9,
  PHYS_STAT_PREPARED_CREATED = 10,
  PHYS_STAT_ONE = 11,
  PHYS_STAT_LIVE_CONTACTS = 12,
  PHYS_STAT_LIVE_ISLANDS = 31,
  PHYS_STAT_AWAKE_ISLANDS = 32,
  PHYS_STAT_ISLANDS_SPLIT = 33,
  PHYS_STAT_CONTACT_BEGIN_EVENTS = 35,
  PHYS_STAT_CONTACT_END_EVENTS = 36,
  PHYS_STAT_HIT_EVENTS = 37,
  PHYS_STAT_SENSOR_BEGIN_EVENTS = 38,
  PHYS_STAT_SENSOR_END_EVENTS = 39,
  PHYS_STAT_VEHICLE_ITEMS = 40,      // groups of four vehicles in the wheel plan
  PHYS_STAT_WHEEL_BATCHES = 41,
  PHYS_STAT_WHEEL_CASTS = 42,
  PHYS_STAT_WHEELS_ON_DYNAMIC = 43,  // wheels standing on dynamic bodies
};

// Step times in milliseconds on lane 0's clock.
enum PhysicsStepTime : u32 {
  PHYS_TIME_TOTAL,
  PHYS_TIME_COMMANDS,
  PHYS_TIME_BROADPHASE,
  PHYS_TIME_NARROWPHASE,
  PHYS_TIME_CONTACT_STATES,
  PHYS_TIME_PREPARE,
  PHYS_TIME_INTEGRATE,
  PHYS_TIME_WARM_START,
  PHYS_TIME_SOLVE,
  PHYS_TIME_RELAX,
  PHYS_TIME_FINALIZE,
  PHYS_TIME_SLEEP,
  PHYS_TIME_SENSORS,
  PHYS_TIME_COUNT,
};

// ---- step description --------------------------------------------------------------------------

typedef void PhysicsCommandHook(PhysicsWorld* world, void* user);
typedef void PhysicsCreatedHook(PhysicsWorld* world, u32 first, u32 count, void* user);
typedef void PhysicsSinkHook(PhysicsWorld* world, const PhysicsBodyState* rows, u32 count, void* user);
typedef void PhysicsVehicleHook(PhysicsWorld* world, u32 chunk, u32 chunk_count, void* user);
typedef void PhysicsSettleHook(PhysicsWorld* world, void* user);

struct PhysicsStepDesc {
  f32 dt;                              // not above 0: every stage runs, nothing is integrated
  PhysicsCommandHook* command_hook;    // called by the lane that applies the commands, before them
  u32 command_hook_if_pending;         // call the command hook only when some lane marked or prepared
  PhysicsCreatedHook* created_hook;    // chunks of the created list, before any command applies
  PhysicsSinkHook* sink_hook;          // chunks of awake dense state rows
  PhysicsVehicleHook* vehicle_hook;
  u32 vehicle_hook_chunks;
  PhysicsSettleHook* settle_hook;      // once, last serial action of the step
  void* user;
};

// Per-lane command record, as `physics_world_mark_lane_commands` hands them out (defined with the world).
struct PhysLaneCommands;
