// The physics world record and the internal records every physics file shares: body slots and
// records, body sets and their rows, stored shapes and shared geometry, per-lane command buffers,
// the step's per-lane slots, and the growth operations of the world's tables.
#pragma once

#include "engine/physics_collision/physics_hull.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics_collision/physics_tree.h"
#include "engine/physics/physics_types.h"
#include "lib/heap/heap_tlsf.h"

struct PhysicsBackend;

// ---- constants -------------------------------------------------------------------------------

enum : u32 {
  PHYS_DEFAULT_SUBSTEPS = 4,
  PHYS_DEFAULT_COMMANDS_PER_LANE = 256,
  PHYS_SET_STATIC = 0,
  PHYS_SET_AWAKE = 1,
  PHYS_SET_FIRST_SLEEPING = 2,
  PHYS_SET_COUNT_START = 2,
  PHYS_SET_CAPACITY_START = 8,
  PHYS_TABLE_START = 16,               // every world table starts at 16 and doubles
  PHYS_PAIR_TABLE_MIN = 1024,
  PHYS_CONVEX_MAP_SLOTS = 64,
  PHYS_MESH_MAP_SLOTS = 16,
  PHYS_TERRAIN_MAP_SLOTS = 4,
  PHYS_CONTACT_ROW_POOLS = 10,
  PHYS_JOINT_ROW_POOLS = 13,
  PHYS_ROW_BLOCK_SIZE = 4,
  PHYS_CLAIM_ROWS = 43,
  PHYS_CHUNK_COUNTERS = 5,
  PHYS_PREPARED_START = 64,
  PHYS_HELD_START = 64,
  PHYS_MOVED_KINEMATIC_START = 16,
  PHYS_PENDING_SUBTREES_START = 4,
  PHYS_MAX_CROSS_SEEDS = 64,
  PHYS_CROSS_SEED_RING = 128,
  PHYS_STAT_WORDS = 44,
  PHYS_NONE = 0xffffffffu,
};

static const f32 PHYS_DEFAULT_MAX_LINEAR_SPEED = 400.0f;
static const f32 PHYS_DEFAULT_EVENT_THRESHOLD = 1.0f;
static const f32 PHYS_DEFAULT_CONTACT_HERTZ = 30.0f;
static const f32 PHYS_DEFAULT_CONTACT_DAMPING = 10.0f;
static const f32 PHYS_DEFAULT_CONTACT_SPEED = 3.0f;
static const f32 PHYS_DEFAULT_CONTACT_THRESHOLD = 1.0f;
static const f32 PHYS_DEFAULT_SLEEP_THRESHOLD = 0.05f;
static const f32 PHYS_STATIC_MARGIN = 0.02f;      // margin of a static body's shape
static const f32 PHYS_MAX_MARGIN = 0.05f;         // margins of other shapes are at most this
static const f32 PHYS_BOX_MARGIN = 0.02f;         // grown on every side of a shape's tight bounds
static const f32 PHYS_WHEEL_SPIN_AWAKE = 0.17453294f;

// Heap and arena sizes.
static const u64 PHYS_HEAP_RESERVE = 1ull << 30;
static const u64 PHYS_HEAP_COMMIT = 1ull << 20;
static const u64 PHYS_ARENA_COMMIT = 64ull << 10;
static const u64 PHYS_STEP_ARENA_RESERVE = 256ull << 20;
static const u64 PHYS_COMMANDS_ARENA_RESERVE = 64ull << 20;
static const u64 PHYS_PREPARED_ARENA_RESERVE = 256ull << 20;
static const u64 PHYS_LANE_ARENA_RESERVE = 256ull << 20;
static const u64 PHYS_MESH_ROWS_RESERVE = 1ull << 30;
static const u64 PHYS_ADD_BATCH_RESERVE = 1ull << 30;
static const u64 PHYS_CONTACTS_RESERVE = 1ull << 30;
static const u64 PHYS_MAX_CONTACTS = 9942053;     // contacts that fit in 1 GiB
static const u64 PHYS_CONTACT_SAMPLES_RESERVE = PHYS_MAX_CONTACTS * 16;
static const u64 PHYS_CONTACT_FREE_RESERVE = PHYS_MAX_CONTACTS * 4;
static const u64 PHYS_TOUCHES_RESERVE = 1ull << 30;
static const u64 PHYS_TOUCH_FREE_RESERVE = PHYS_MAX_CONTACTS * 4;
static const u64 PHYS_MESH_RECORDS_RESERVE = PHYS_MAX_CONTACTS * 72;

// Command kinds.
enum PhysCommandKind : u32 {
  PHYS_CMD_CREATE_BODY = 0,
  PHYS_CMD_TRANSFORM = 1,
  PHYS_CMD_VELOCITY = 2,
  PHYS_CMD_POINT_VELOCITY = 3,
  PHYS_CMD_WAKE = 4,
  PHYS_CMD_SLEEP = 5,
  PHYS_CMD_DESTROY_BODY = 6,
  PHYS_CMD_IMPULSE = 7,
  PHYS_CMD_ADD_JOINT = 8,
  PHYS_CMD_DESTROY_JOINT = 9,
  PHYS_CMD_ADD_VEHICLE = 10,
  PHYS_CMD_DESTROY_VEHICLE = 11,
  PHYS_CMD_JOINT_SETTINGS = 12,
  PHYS_CMD_FORCE = 13,
  PHYS_CMD_LOCKS = 14,
  PHYS_CMD_MASS = 15,
  PHYS_CMD_MAX_SPEEDS = 16,
  PHYS_CMD_KIND_COUNT = 17,
};

// Modes of impulse and force commands (payload word 6).
enum : u32 {
  PHYS_APPLY_AT_POINT = 0,
  PHYS_APPLY_ANGULAR = 1,
  PHYS_APPLY_LINEAR = 2,
};

// Solver row flags.
enum : u32 {
  PHYS_ROW_DYNAMIC = 1u << 0,
  PHYS_ROW_FORCES = 1u << 1,
  PHYS_ROW_OWN_SPEED_LIMITS = 1u << 2,
  PHYS_ROW_SETTLING = 1u << 3,  // a contact of the body still moves its resting load: not sleepy this step
  PHYS_ROW_LOCK_SHIFT = 8,
  PHYS_ROW_LOCK_MASK = 0x3fu << 8,
};

// Body sleep flags.
enum : u32 {
  PHYS_SLEEP_CAN = 1u << 0,
  PHYS_SLEEP_HELD_AWAKE = 1u << 1,
};

// Shape flags.
enum : u32 {
  PHYS_SHAPE_REPORT_EVENTS = 1u << 0,
  PHYS_SHAPE_SPEED_TEST = 1u << 1,
  PHYS_SHAPE_SENSOR = 1u << 2,
  PHYS_SHAPE_SENSOR_ROW = 1u << 3,
};

// Proxy ids of shapes: the tree's proxy index, bit 31 for the static tree, all ones for none.
enum : u32 { PHYS_PROXY_STATIC = 1u << 31 };

// ---- body records ----------------------------------------------------------------------------

// Starts the load of the cache line holding p. An asm statement, not __builtin_prefetch: the
// compiler takes a function whose only effects are builtin prefetches for one without effects and
// drops its calls, and with them the prefetches.
static inline void phys_prefetch(const void* p) { __asm__ volatile("prefetcht0 %0" : : "m"(*(const char*)p)); }
// Starts the loads of every cache line of [p, p + bytes).
static inline void phys_prefetch_bytes(const void* p, u64 bytes) {
  u64 first = (u64)p & ~63ull, last = ((u64)p + bytes - 1) & ~63ull;
  for (u64 line = first; line <= last; line += 64) phys_prefetch((const void*)line);
}

struct PhysBodySlot {
  i32 generation;  // starts at 1; +1 per destruction, skipping 0
  i32 set;         // -1 free, -2 pending, 0 static, 1 awake, 2+ sleeping
  u32 row;         // row in the set; next free slot when free; creation record when pending
};

enum : i32 { PHYS_SLOT_FREE = -1, PHYS_SLOT_PENDING = -2 };

struct PhysBody {
  i32 type;
  i32 first_shape;
  u32 shape_count;
  f32 mass;
  u64 user_data;
  i32 contact_list;
  u32 contact_count;
  i32 island;
  u32 island_row;
  f32 sleep_time;
  f32 sleep_threshold;
  u32 sleep_flags;
  i32 joint_list;
  u32 joint_count;
  i32 vehicle;
};

// A body's pose row in its set.
struct PhysBodyStateRow {
  v3 position;
  f32 inv_mass;
  quat rotation;
  v3 world_center;
  f32 gravity_scale;
  v3 local_center;
  f32 linear_damping;
  f32 angular_damping;
  u32 flags;  // bits 8..13 the locks
  f32 sleep_velocity;  // the sleep measure of the body's last step
  u32 sleep_rises;     // steps in a row whose sleep measure rose (a steady rise holds off sleep)
  quat rest_rotation;  // the rotation where the sleep timer last started
  f32 rest_half_turn;  // the angle turned from there in the first half of the time to sleep (-1 before)
};

// Mass properties: values that scale with mass, then with its inverse, then the shape extent.
struct PhysMassRow {
  f32 mass;
  f32 inertia[6];      // xx, yy, zz, xy, xz, yz, body frame about the centre of mass
  f32 inv_mass;
  f32 inv_inertia[6];
  v3 extent;           // largest distance of any shape from the centre of mass per axis
  f32 min_radius;      // smallest shape radius; 0 with a mesh or terrain
  u32 mass_table_index;
  f32 max_linear_speed;
  f32 max_angular_speed;
};

// Velocity row of an awake body.
struct PhysVelocityRow {
  v3 linear_velocity;
  f32 inv_mass;
  v3 angular_velocity;
  u32 flags;
  v3 delta_position;
  f32 pad;
  quat delta_rotation;
};

// Accumulated force and torque of an awake body in this step (32 bytes).
struct PhysForceRow {
  v3 force;
  f32 pad0;
  v3 torque;
  f32 pad1;
};

struct PhysBodySet {
  PhysBodyStateRow* states;
  PhysMassRow* masses;
  PhysVelocityRow* velocities;  // awake set only
  u32* bodies;                  // body slot per row
  u32 count;
  u32 capacity;
  i32 next_free;                // free sleeping-set list link (-1 ends)
  u32 island_count;             // islands held by a sleeping set
  i32* islands;
  u32 island_capacity;
  u32 contact_count;            // constraints held by a sleeping set
  u32 joint_count;
  u32 live;                     // 1 while a sleeping set is in use
  u64 changed;                  // cleared whenever a body row changes
};

// A body waiting for its creation command.
struct PhysCreationRecord {
  PhysBodyStateRow state;
  PhysMassRow mass;
  v3 linear_velocity;
  v3 angular_velocity;
  u32 slot;
  u32 start_asleep;
  u32 from_batch;
  u32 pad;
};

// ---- shapes ----------------------------------------------------------------------------------

struct PhysShape {
  u32 type;  // ColliderType; 5 for a mesh shape
  union {
    SphereCollider sphere;
    CapsuleCollider capsule;
    BoxCollider box;
    u32 index;  // terrain table entry or cooked mesh pointer index
  } geom;
  v3 position;
  quat rotation;
  f32 friction;
  f32 restitution;
  u32 category;
  u32 mask;
  i32 group;
  u32 body;           // owning body slot; all ones while free
  u32 next;           // next shape of the body (all ones ends); next free shape when free
  u32 hull_instance;  // all ones for none; boxes and hulls have one
  f32 margin;
  u32 key;            // index in the body's description
  u32 flags;          // PHYS_SHAPE_*
  u32 proxy;          // tree proxy | PHYS_PROXY_STATIC, all ones for none
  aabb fat;           // fattened box in the tree
  u32 sensor_row;     // all ones for none
  u32 moved_stamp;    // step stamp of the last move, 0 never
  f32 density;
};

// A shared convex instance: a box (cooked index all ones) or a cooked hull at a scale.
struct PhysHullInstance {
  u32 cooked_index;
  f32 scale;
  v3 center;
  v3 half_size;
  u32 refs;
  u32 owns_data;
  u64 hash;
  HullView view;      // the derived hull (a box's built hull, or the cooked hull)
  void* data;         // storage of a built view
};

struct PhysTerrainEntry {
  TerrainCollider terrain;
  aabb local;
  u32 refs;
};

// Open-addressing map of (u32 hash << 32 | u32 value) entries, all ones meaning empty.
struct PhysMap {
  u64* entries;
  u32 slots;
  u32 count;
};

// ---- commands --------------------------------------------------------------------------------

#pragma pack(push, 4)
struct PhysCommand {
  u32 index;
  i32 generation;
  u32 kind;
  u32 sub;
  f32 payload[7];
};
#pragma pack(pop)
static_assert(sizeof(PhysCommand) == 44, "command layout");

// A body staged by physics_body_prepare in a lane's prepared list.
struct PhysPreparedBody {
  u64 key;
  u64 user_data;
  i32 user;
  u32 first_shape;
  u32 shape_count;
  u32 pad;
  PhysicsBodyDesc desc;  // shapes point nowhere: they follow in the lane's prepared shapes
};

struct PhysLaneCommands {
  Arena* arena;              // "physics_commands"
  PhysCommand* commands;
  u32 count;
  u32 capacity;
  u32 marked;
  Arena* prepared_arena;     // "physics_prepared"
  PhysPreparedBody* prepared;
  u32 prepared_count;
  u32 prepared_capacity;
  PhysicsBodyShapeDesc* prepared_shapes;
  u32 prepared_shape_count;
  u32 prepared_shape_capacity;
  u64* held;                 // handles held by physics_body_move_kinematic_queued
  u32 held_count;
  u32 held_capacity;
};

// The step's per-lane record.
struct PhysStepLane {
  Arena* arena;  // "physics_lane"
  u64 step_key;
};

// ---- islands ---------------------------------------------------------------------------------

struct PhysIsland {
  u32* bodies;
  u32 body_count;
  u32 body_capacity;
  u32 contact_count;
  u32 joint_count;
  u32 removed;         // constraints removed since the last split
  u32 split_waiting;
  u32 free_marker;     // all ones while the island is free
  i32 set;             // 1 awake, 2+ the sleeping set holding it
  i32 next_free;
  u32 set_row;         // position in its sleeping set's island list
};

// ---- stage 1 ---------------------------------------------------------------------------------

struct PhysPendingSubtree {
  PhysTreeBatch batch;
  u32 is_static;
};

struct PhysSeed {
  PhysTreeNode a;
  PhysTreeNode b;
};

struct PhysBroadphasePlan {
  u32 rebuild;          // bit 0 the awake-body tree, bit 1 the static tree
  u32 find_pairs;
  u32 wheel_chunks;
  u32 seed_count;
  PhysSeed seeds[PHYS_MAX_CROSS_SEEDS];
  u32 node_pairs;       // (node count - 2) / 2 of the awake-body tree
  u32 height;           // greater root height of the two trees
};

// ---- the world -------------------------------------------------------------------------------

struct alignas(64) PhysicsWorld {
  const PhysicsBackend* backend;
  Tlsf* heap;
  Allocator allocator;
  Arena* step_arena;

  // settings
  v3 gravity;
  u32 substep_count;
  f32 max_linear_speed;
  u32 sleep_enabled;
  f32 event_threshold;
  f32 contact_hertz;
  f32 contact_damping_ratio;
  f32 contact_speed;
  f32 contact_threshold;
  u32 average_materials;
  u32 step_option;
  u32 contact_reports;

  // bodies
  PhysBodySlot* slots;
  PhysBody* bodies;
  i32* state_row_of_slot;  // row in the dense body states, -1 none
  PhysMassRow* mass_table;
  u32 mass_table_count;
  u32 slot_count;
  u32 slot_capacity;
  i32 free_slot_head;
  i32 free_slot_tail;
  PhysCreationRecord* creations;
  u32 creation_count;
  u32 creation_capacity;

  // body sets
  PhysBodySet* sets;
  u32 set_count;
  u32 set_capacity;
  i32 free_set_head;
  i32 free_set_tail;
  u32 sleeping_set_count;
  u32 created_asleep_count;

  // shapes and shared geometry
  PhysShape* shapes;
  u32 shape_high;
  u32 shape_capacity;
  u32 shape_count;
  i32 free_shape_head;
  i32 free_shape_tail;
  PhysHullInstance* hull_instances;
  u32 hull_instance_high;
  u32 hull_instance_capacity;
  i32 free_hull_instance;
  PhysMap convex_map;
  const void** cooked;      // cooked hull and mesh roots, each registered once
  u32 cooked_count;
  u32 cooked_capacity;
  PhysMap mesh_map;
  PhysTerrainEntry* terrains;
  u32 terrain_count;
  u32 terrain_capacity;
  PhysMap terrain_map;
  u32 sensor_row_count;
  struct PhysSensor* sensors;            // one record per sensor row (physics_sensor.h)
  u32 sensor_capacity;
  struct PhysSensorLane* sensor_lanes;   // per-lane scratch of the sensor stage, lane_count entries
  aabb* sensor_moved;       // boxes recorded for the sensor stage
  u32 sensor_moved_count;
  u32 sensor_moved_capacity;

  // broadphase
  PhysTree trees[2];        // 0 the awake-body tree, 1 the static tree
  u64* pair_table;
  u32 pair_table_size;
  u32 proxies_changed;
  u32 static_tree_pending;
  PhysPendingSubtree* pending_subtrees;
  u32 pending_subtree_count;
  u32 pending_subtree_capacity;
  PhysBroadphasePlan plan;

  // contacts
  Arena* mesh_rows_arena;
  Arena* add_batch_arena;
  Arena* contacts_arena;
  Arena* contact_samples_arena;
  Arena* contact_free_arena;
  Arena* touches_arena;
  Arena* touch_free_arena;
  Arena* mesh_records_arena;
  void* contacts;
  f32* contact_samples;
  u32* contact_free;
  u32 contact_capacity;
  u32 contact_count;
  u64* touch_bits;
  u32 touch_bit_capacity;
  u32 row_block_size[PHYS_CONTACT_ROW_POOLS + PHYS_JOINT_ROW_POOLS];

  // joints, vehicles, islands
  u32 joint_slot_count;
  struct PhysJointStore* joint_store;  // the joints (physics_joint_internal.h); null until the first joint
  struct PhysVehicleStore* vehicle_store;  // the vehicles (physics_vehicle_internal.h); null until the first
  u32 vehicle_slot_count;
  u32 vehicle_count;
  PhysIsland* islands;
  u32 island_high;
  u32 island_capacity;
  u32* island_indices;
  i32 free_island_head;
  u32 island_count;
  u32 split_candidate;

  // event lists of the last step
  PhysicsContactBeginEvent* contact_begin;
  u32 contact_begin_count, contact_begin_capacity;
  PhysicsContactEndEvent* contact_end;
  u32 contact_end_count, contact_end_capacity;
  PhysicsContactHitEvent* contact_hit;
  u32 contact_hit_count, contact_hit_capacity;
  PhysicsSensorEvent* sensor_begin;
  u32 sensor_begin_count, sensor_begin_capacity;
  PhysicsSensorEvent* sensor_end;
  u32 sensor_end_count, sensor_end_capacity;

  // lanes
  u32 lane_count;
  PhysStepLane* step_lanes;
  u64* claim_rows;          // lane count × PHYS_SOLVE_CHUNKS_PER_LANE × 43
  u64* chunk_counters;      // five, each on its own cache line
  void* lane_scratch;
  PhysLaneCommands* lane_commands;

  // results
  PhysicsCreatedBody* created;
  u32 created_count;
  u32 created_capacity;
  u64* moved_kinematic;     // (index << 32 | generation), sorted
  u32 moved_kinematic_count;
  u32 moved_kinematic_capacity;
  PhysicsBodyRef* slept;
  u32 slept_count, slept_capacity;
  PhysicsBodyRef* woken;
  u32 woken_count, woken_capacity;
  PhysicsBodyState* body_states;  // dense rows of the awake set
  u32 body_state_count;
  void* body_rows;                // a zeroed per-body row of the step per awake body
  PhysForceRow* forces;
  u32 awake_capacity;

  // step bookkeeping
  u32 in_flight_enter;
  u32 in_flight_leave;
  PhysicsStepStats stats;
  f64 step_times[PHYS_TIME_COUNT];
  u32 stale_commands;
  u32 created_bodies;
  u32 destroyed_bodies;
  u32 sets_woken;
  u32 commands_applied;
  u32 pending_flag;          // some lane held prepared bodies or was marked this step
  u32 s1_pending;            // stage 1 found queued work
  u32 s1_deferred;           // the rest of stage 1 waits for the created hook
  u32 s1_created_total;      // bodies handed to the created hook in this step
  u32 s1_awake_count;        // awake bodies when the command stage ended
  u32 created_count_last;    // bodies created from prepared descriptions in the last step
  u64 step_count;
  u32 step_stamp;
  u32 completion;            // only grows
  u32 target_base;
  u64 claim_epoch;
  quat identity_rotation;
  f32 identity_scale;

  // contact solver: graph colours, batches and the solve plan
  PhysSolverGraph solver;

  // the step's contacts, islands' constraint lists and lane scratch (physics_sim.h)
  struct PhysSim* sim;

  // snapshots (physics_snapshot.h): the current version block of each group, the counter that
  // gives body sets and the static tree their version stamps, and the plan's claim
  struct PhysSnapshotVersion* snapshot_versions[3];
  u64 snapshot_version_counter;
  u64 snapshot_claim_cursor;
  u32 snapshot_claim_pass;
};

// ---- internal operations (compiled per level) --------------------------------------------------

QX_PHYS_NS_BEGIN

// Growth of world blocks: a new block from the heap, `keep` bytes copied, the old one freed.
void* phys_world_realloc(PhysicsWorld* world, void* block, u64 keep, u64 size, u64 align);
// Grows a world array to hold `wanted` elements (capacity 16, doubling), new part zeroed.
void* phys_array_reserve(PhysicsWorld* world, void* array, u32 count, u32* capacity, u32 wanted, u32 element_size);
// Room for `wanted` elements in an array that is the only thing allocated in `arena` after any
// block made when the world was created: the array grows in place and never moves (the first call,
// with no array, places it). Its new tail is committed but neither copied nor cleared, so its
// pages are first touched when the elements are used; every element is written before it is read.
void* phys_pool_reserve(Arena* arena, void* array, u32* capacity, u32 wanted, u32 element_size);
// Grows an array inside an arena (64-aligned), new part zeroed.
void* phys_arena_array_grow(Arena* arena, void* array, u32 count, u32* capacity, u32 wanted, u32 element_size,
                            u32 start);

// Body sets.
void phys_body_set_reserve(PhysicsWorld* world, u32 set, u32 n);
u32 phys_body_set_push(PhysicsWorld* world, u32 set, u32 body, const PhysBodyStateRow* state, const PhysMassRow* mass,
                       const PhysVelocityRow* velocity);
void phys_body_set_remove(PhysicsWorld* world, u32 set, u32 row);
u32 phys_body_set_create(PhysicsWorld* world);
void phys_body_set_release(PhysicsWorld* world, u32 set);

// Commands.
void phys_command_push(PhysicsWorld* world, const PhysCommand* command);
PhysLaneCommands* phys_lane_commands(PhysicsWorld* world);
u32 phys_apply_command(PhysicsWorld* world, const PhysCommand* command, const PhysCommand* next);

// Bodies.
bool phys_handle_live(const PhysicsWorld* world, PhysicsHandle handle);
bool phys_body_desc_validate(const PhysicsBodyDesc* desc, const char* op);
PhysicsHandle phys_body_add(PhysicsWorld* world, const PhysicsBodyDesc* desc, u32 from_batch);
void phys_body_mass_properties(PhysicsWorld* world, const PhysicsBodyDesc* desc, PhysMassRow* out_mass,
                               v3* out_local_center);
void phys_body_extent(const PhysicsWorld* world, u32 body, v3 local_center, PhysMassRow* mass);
// The inverse inertia of a mass row turned into world space by a rotation (of any length: the
// rotation matrix is scaled by 2 / |q|²; physics_integrate.cpp), as xx, yy, zz, xy, xz, yz.
void phys_world_inv_inertia(const PhysMassRow* mass, quat rotation, f32 out[6]);
void phys_body_destroy_now(PhysicsWorld* world, u32 slot);
void phys_body_update_proxies(PhysicsWorld* world, u32 slot);
void phys_body_record_sensor_moved(PhysicsWorld* world, u32 slot);
void phys_body_wake(PhysicsWorld* world, u32 slot);

// Islands (one island per non-static body until contacts and joints link them).
void phys_island_create_for(PhysicsWorld* world, u32 slot);
void phys_island_remove_body(PhysicsWorld* world, u32 slot);
bool phys_island_sleep(PhysicsWorld* world, u32 island);
void phys_island_wake(PhysicsWorld* world, u32 set);

// Broadphase proxies.
void phys_broadphase_begin_step(PhysicsWorld* world);
void phys_broadphase_create_proxy(PhysicsWorld* world, u32 shape, bool dynamic_tree);
void phys_broadphase_remove_proxy(PhysicsWorld* world, u32 shape);
void phys_broadphase_update_shapes(PhysicsWorld* world, const u32* bodies, u32 count, u32 to_static);
void phys_broadphase_add_pending(PhysicsWorld* world);
void phys_step_plan_counts(PhysicsWorld* world);
aabb phys_shape_tight_bounds(const PhysicsWorld* world, const PhysShape* shape, const PhysBodyStateRow* state);

// Stage 1.
void phys_create_prepared(PhysicsWorld* world, Allocator* scratch);
void phys_s1_apply(PhysicsWorld* world, const PhysicsStepDesc* desc, u32 anything_pending);
void phys_apply_commands(PhysicsWorld* world, const PhysicsStepDesc* desc);
u32 phys_collect_moved_kinematic(PhysicsWorld* world, const PhysCommand* commands, u32 count, u64* out_keys,
                                 Allocator* scratch);
void phys_add_created_proxies(PhysicsWorld* world, const PhysicsCreatedBody* created, u32 count, u32 shape_total);
u32 phys_cross_seeds(const PhysTree* awake, const PhysTree* stat, PhysSeed* seeds, Allocator* scratch);
void phys_plan_broadphase(PhysicsWorld* world);

// Lanes: index and count of the calling lane (0 and 1 on a thread without a context).
u32 phys_lane_index(void);
u32 phys_lane_count(void);

QX_PHYS_NS_END
