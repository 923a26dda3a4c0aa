// The rigid-body world: entities with a ColliderBody and a body component (RigidBody,
// KinematicBody, StaticBody or PhysicsSensor) become bodies of one PhysicsWorld, which every lane
// steps once per frame through ecs_rigidbody_step; poses, velocities and sleep are written back to
// the entities, and bodies that ask for them get contact events. Also the collider records that
// both physics bindings build bodies from, their shape converter and fingerprint.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics.h"
#include "engine/physics/physics_vehicle.h"
#include "engine/physics/physics_inspect.h"

// ---- collider records --------------------------------------------------------------------------

struct PhysicsFilter {
  u32 category;  // category and mask both 0: category 1, mask 0xFFFFFFFF
  u32 mask;
  i32 group;
};

// Pair exclusion: bodies of one group (same non-zero key) whose masks name each other's index.
struct ColliderExclusion {
  i32 key;
  i32 index;  // below 64
  u64 mask;
};

// An entity's collider: shape, pose (static and sensor bodies), uniform scale, filter, exclusion.
struct ColliderBody {
  Collider collider;
  v3 pos;
  quat rot;   // four zeros: identity
  f32 scale;  // not above 0: 1
  PhysicsFilter filter;
  ColliderExclusion exclusion;
};

// The authoring form from which the ECS physics world derives ColliderBody.
struct EcsCollider {
  Collider collider;
  PhysicsFilter filter;
};

// ---- components ----------------------------------------------------------------------------------

struct PhysicsVelocity {
  v3 linear;
  v3 angular;
};

struct RigidBody {
  PhysicsVelocity velocity;  // input at creation and when changed; written back after each step
  f32 inverse_mass;          // mass = 1 / inverse_mass when positive, else 0
  f32 friction;
  f32 restitution;
  u32 lock_rotation;
  u32 undamped;
  f32 max_linear_speed;  // 0: no limit
  f32 max_angular_speed;
  u32 gravity_scaled;
  f32 gravity_scale;
};

// Output: the u32 at byte 8 is the asleep flag.
struct alignas(4) RigidBodySleep {
  u8 state[16];
};

struct KinematicBody {
  v3 prev_pos;
  quat prev_rot;
  u32 initialized;
  u32 anchored;
};

struct StaticBody {
  u8 _;
};

struct PhysicsSensor {
  u32 enabled;
};

struct PhysicsMaterial {
  f32 friction;
  f32 restitution;
};

struct RigidBodyAxesLock {
  u8 locks;  // PHYSICS_LOCK_ bits 0..5; bits 6 and 7 ignored
};

struct RigidBodyMassProperties {
  v3 center;            // body space
  v3 inverse_inertia;   // inverse principal moments, each above 0
  quat inertia_rotation;  // principal axes in body space; four zeros: none
};

// Applied by the next step, then zeroed.
struct RigidBodyForce {
  v3 force;
  v3 torque;
};

// A cooked mesh that replaces a static body's trimesh.
struct RigidBodyMesh {
  const PhysicsMeshBlob* mesh;
};

struct RigidBodyContactReport {
  f32 min_impulse;  // total impulse of a step for a stay event
};

static inline u32 rigidbody_sleep_flag(const RigidBodySleep* s) {
  u32 v;
  __builtin_memcpy(&v, s->state + 8, 4);
  return v;
}
static inline void rigidbody_sleep_set(RigidBodySleep* s, u32 asleep) { __builtin_memcpy(s->state + 8, &asleep, 4); }

// ---- vehicles ------------------------------------------------------------------------------------

// A wheel of the vehicle on `chassis` (an entity with a dynamic body and an unscaled ColliderBody);
// the settings are in the chassis's frame.
struct RigidBodyWheel {
  u64 chassis;
  PhysicsWheelSettings settings;
  f32 tire_friction_weight;
  f32 ground_friction_weight;
};

// The wheel's input: drive torque, brake, handbrake, steer angle, motor speed, motor torque.
struct RigidBodyWheelInput {
  PhysicsWheelInput input;
};

// Written after every step; `spin_param` and `impulse_param` are also written by the game and then
// handed to the physics (physics_vehicle_set_wheel_params).
struct RigidBodyWheelState {
  u32 in_contact;
  v3 contact_point;
  v3 contact_normal;
  f32 suspension_length;
  f32 spin;
  f32 angle;
  f32 slip_ratio;
  f32 slip_angle;
  f32 steer;
  v3 forward_dir;
  v3 side_dir;
  f32 longitudinal_mu;
  f32 lateral_mu;
  f32 spin_param;
  PhysicsWheelImpulses impulse_param;
  f32 hub_height;  // world height of the wheel's centre above the contact (0 without contact)
  f32 reserved[6];
};

struct RigidBodyAntiRollBar {
  u64 wheel_a;
  u64 wheel_b;
  f32 stiffness;
};

static_assert(sizeof(RigidBodyWheel) == 192, "RigidBodyWheel layout");
static_assert(sizeof(RigidBodyWheelInput) == 24, "RigidBodyWheelInput layout");
static_assert(sizeof(RigidBodyWheelState) == 132, "RigidBodyWheelState layout");
static_assert(sizeof(RigidBodyAntiRollBar) == 24, "RigidBodyAntiRollBar layout");

// ---- joints ---------------------------------------------------------------------------------------

// The drive settings copied unchanged into the drive part of a physics joint description.
struct RigidBodyJointDrive {
  quat target;
  v3 target_velocity;
  v3 max_torque;
  u32 spring;            // 0 hertz and damping ratio, 1 stiffness and damping
  f32 hertz, damping_ratio;
  f32 stiffness, damping;
  u32 mode;              // 0 no angular drive
  v3 linear_target;
  v3 linear_max_force;
  u32 linear_spring;
  f32 linear_hertz, linear_damping_ratio;
  f32 linear_stiffness, linear_damping;
  f32 linear_gravity_scale;
  u32 linear_axes;       // bits x, y, z; 0 no linear drive
  f32 strength;          // a drive acts only when positive
};

// A physics joint between the bodies of entity_a and entity_b (0: the world). `type` is the
// physics joint type (0 ball, 1 weld, 2 hinge, 3 cone, 4 swing-twist, 5 drive).
struct RigidBodyJoint {
  u64 entity_a;
  u64 entity_b;
  u32 type;
  v3 anchor;             // world space (the first body's space with local_frames)
  v3 axis;               // world joint axis when neither frame flag is set; zero means x
  u32 use_frames;
  u32 local_frames;
  quat rot_a, rot_b;
  v3 anchor_b;
  f32 twist_min, twist_max;
  f32 half_cone_y, half_cone_z;
  v3 friction_torque;
  u32 motor_mode;
  f32 motor_values[2];   // speed and target of the physics motor
  f32 motor_max_torque;
  RigidBodyJointDrive drive;
  u32 limits_off;
  u32 swing_reversed;
  u32 report_reaction;
  f32 break_force, break_torque;  // 0: unbreakable in that respect
  // outputs
  v3 reaction_force, reaction_torque;
  u32 broken;            // set by the binding; the joint stays released while it is set
  // kept by the binding
  u32 drive_warned, frames_resolved, frames_world;
  v3 local_anchor_a, local_anchor_b;
  quat local_rot_a, local_rot_b;
  RigidBodyJointDrive drive_applied;
};

// Drives one entity's body towards a target pose in the world with a drive joint to the world.
struct RigidBodyWorldDrive {
  u64 entity;
  v3 anchor;             // the drive frame on the body, in world space when it is resolved
  quat anchor_rot;
  v3 target_pos;
  quat target_rot;
  v3 target_angular_velocity;
  RigidBodyJointDrive drive;
  u32 report_reaction;
  v3 reaction_force, reaction_torque;
  // kept by the binding
  u32 drive_warned, frame_resolved;
  v3 local_anchor;
  quat local_rot;
};

struct ErbJointLink {
  u64 entity;
  u32 kind;  // 0 RigidBodyJoint, 1 RigidBodyWorldDrive
  PhysicsHandle joint, body_a, body_b;
  u32 hash;
  u32 type;
  u32 refused;
  i32 reaction_index;  // entry in the world's reaction list, -1 none
};

// A joint whose reaction is read after the step.
struct ErbReactionEntry {
  u64 entity;
  PhysicsHandle joint;
  u32 kind;
};

struct ErbJointBreak {
  u64 entity;
  v3 force;
  v3 torque;
};

// A table column written after the step, stamped with the step's tick by lane 0.
struct ErbColumnStamp {
  EcsTable* table;
  u64 component;
};

// One wheel slot of a vehicle record: the last settings, parameter value and block handed over.
struct ErbWheelRecord {
  u64 entity;
  PhysicsWheelSettings settings;
  PhysicsWheelInput input;
  f32 spin_param;
  PhysicsWheelImpulses impulse_param;
};

struct ErbVehicleRecord {
  u64 chassis;
  PhysicsHandle vehicle;
  PhysicsHandle body;
  u32 fingerprint;
  u32 wheel_count;
  u64 seen_step;
  ErbWheelRecord wheels[32];
};

// ---- records of the world -------------------------------------------------------------------------

static constexpr u32 ERB_MAX_LANES = 128;
static constexpr u32 ERB_MONITOR_STRIDE = 7;
static constexpr u32 ERB_LINK_PAGE = 2048;

// The world description: the physics world's, then the binding's own defaults.
struct EcsRigidBodyWorldDesc {
  PhysicsWorldDesc physics;
  f32 linear_damping;   // given to every dynamic body that is not undamped
  f32 angular_damping;
  f32 sleep_threshold;  // copied into every body description (0: the physics default)
  f32 joint_softness[2];
};

struct ErbBodyLink {
  u64 entity;  // 0: free
  PhysicsHandle body;
  u32 signature;
  u32 table;  // ECS table index + 1 (0: none)
  i32 row;
  u32 exclusion;
};

// A body's membership of a pair-exclusion group; members of one group form a list.
struct ErbExclusionMember {
  u64 entity;
  i32 key;
  i32 index;
  u64 mask;
  u32 next;  // member index, or ERB_EXCLUSION_END
};

struct ErbExclusionGroup {
  i32 key;
  u32 first;  // member index, or ERB_EXCLUSION_END
};

static constexpr u32 ERB_EXCLUSION_END = 0xFFFFFFFFu;

struct ErbBodyInfo {
  u64 entity;
  u32 locks;
  f32 inverse_mass;
  u32 mass_signature;
  f32 max_linear_speed;
  f32 max_angular_speed;
  u32 row;
  EcsTable* table;
  u16 kind;
  u16 solid_shapes;
};

struct ErbBodyState {
  v3 position;
  quat rotation;
  v3 linear;
  v3 angular;
};

struct ErbWakeRequest {
  u64 entity;
  u32 awake;
};

struct ErbForceRecord {
  u64 entity;
  v3 force;
  v3 torque;
};

struct ErbMovedRow {
  u64 entity;
  u32 table;
  i32 row;
};

// One body prepared this step by a lane.
struct ErbBodyBuild {
  u64 entity;
  u32 signature;
  u32 kind;  // 0 dynamic, 1 kinematic, 2 static, 3 sensor-only
  u16 shape_count;
  u16 solid_shapes;
  u32 prepare_failed;
  u32 table;
  i32 row;
  u32 locks;
  f32 inverse_mass;
  u32 mass_signature;
  f32 max_linear_speed;
  f32 max_angular_speed;
  ColliderExclusion exclusion;
  ErbBodyState state;
};

struct ErbContactPair {
  u64 key;
  f32 threshold;
  u64 entity;
  u64 other;
  u8 stay;
  v3 point;
  v3 normal;
  f32 impulse;
};

enum ErbContactKind : u8 { ERB_CONTACT_BEGIN = 0, ERB_CONTACT_STAY = 1, ERB_CONTACT_END = 2 };

struct ErbContactEvent {
  u64 entity;
  u64 other;
  u8 kind;
  v3 point;
  v3 normal;
  f32 impulse;
};

struct ErbTableSnapshot {
  u64* entities;
  u32 count;
};

// Everything one lane owns (written by that lane only, read by the serial hooks).
struct alignas(64) ErbLane {
  Arena* arena;     // "rigidbody v2: lane": reset by the lane's inbound pass
  Arena* monitors;  // "rigidbody v2: lane monitors"
  u64* monitor;     // ERB_MONITOR_STRIDE words per ECS table index
  u32 monitor_capacity;
  u64 own_tick;
  ErbBodyBuild* builds;
  u32 build_count;
  u32 build_capacity;
  u32 flags;  // bit 0 a preparation failed, bit 1 a linked entity was rebuilt
  ErbMovedRow* moved;
  u32 moved_count;
  u32 moved_capacity;
  u32 rows_missing;
  ErbForceRecord* forces;
  u32 force_count;
  u32 force_capacity;
  EcsTable** touched;  // tables whose columns the hooks or the inbound wrote
  u32 touched_count;
  u32 touched_capacity;
  ErbJointBreak* breaks;       // joints this lane broke in its share of the reaction list
  u32 break_count;
  u32 break_capacity;
  ErbColumnStamp* stamps;      // joint and drive columns its reactions wrote
  u32 stamp_count;
  u32 stamp_capacity;
  u32 transform_sets, velocity_sets, kinematic_moves, sleep_put_backs, rows_visited;
  u64 inbound_end_ns;
};

// The ECS resource "EcsRigidBodyWorld".
struct alignas(64) EcsRigidBodyWorld {
  PhysicsWorld* world;
  EcsWorld* ecs;
  Arena* maps;
  Allocator maps_allocator;
  f32 linear_damping;
  f32 angular_damping;
  f32 sleep_threshold;
  f32 joint_softness[2];
  u32 substep_count;
  f32 substep_time;
  EcsQuery* queries;  // dynamic, kinematic, static, sensor, forces, contact reports
  u32 body_destroyed;  // atomic
  // Body-indexed tables.
  ErbBodyInfo* infos;
  ErbBodyState* states;
  u32 body_capacity;
  // Entity snapshots by ECS table index.
  ErbTableSnapshot* snapshots;
  u32 snapshot_capacity;
  // Links by entity index.
  ErbBodyLink** link_pages;
  u32 link_page_count;
  u32 link_bound;
  // Change counters (atomic).
  u64 counter_properties, counter_links, counter_exclusion;
  // Pair-exclusion groups: members, groups and the groups' hash table by key (group index + 1;
  // 0 = empty), made on first use.
  ErbExclusionMember* exclusion_members;
  u32 exclusion_member_count, exclusion_member_capacity;
  ErbExclusionGroup* exclusion_groups;
  u32 exclusion_group_count, exclusion_group_capacity;
  u32* exclusion_buckets;
  u32 exclusion_bucket_capacity;
  // Wake and sleep requests.
  ErbWakeRequest* wakes;
  u32 wake_count;
  u32 wake_capacity;
  // Contact reports.
  u64 reports_version;
  u32 any_reports;
  u32 merge_needed;
  ErbContactPair* pairs[2];
  u32 pair_capacity[2];
  u32 pair_count;
  u32 pair_current;
  PhysicsContactRecord* contact_scratch;
  u32 contact_scratch_capacity;
  ErbContactEvent* events;
  u32 event_count;
  u32 event_capacity;
  u32 sleep_warned;  // atomic once-flag
  // Lanes.
  u32 lane_slots;
  u64 step_tick;
  u64 step_count;
  u32 linked_created, linked_rebuilt;  // atomic counts of the created hook
  u32 last_created, last_rebuilt, last_failed;
  u64 time_start_ns, time_after_step_ns, time_end_ns;
  // Cached component ids.
  u64 id_world_transform, id_rigid_body, id_collider_body, id_sleep, id_material, id_sensor, id_kinematic,
      id_velocity, id_static, id_axes_lock, id_mass_props, id_force, id_mesh, id_contact_report;
  // Vehicles: one record per chassis with wheels, the wheel and anti-roll-bar queries.
  ErbVehicleRecord* vehicles;
  u32 vehicle_count, vehicle_capacity;
  EcsQuery* vehicle_queries;  // wheels, anti-roll bars
  u64 id_wheel, id_wheel_input, id_wheel_state, id_anti_roll;
  u32 vehicle_stats[3];       // vehicles created, destroyed, wheels re-sent in the last rebuild
  // Joints: links by entity, the world anchor body, this step's break events and counters.
  ErbJointLink* joint_links;
  u32 joint_link_count, joint_link_capacity;
  EcsQuery* joint_query;      // joints, world drives
  u64 id_joint, id_world_drive;
  PhysicsHandle anchor_body;
  ErbJointBreak* joint_breaks;
  u32 joint_break_count, joint_break_capacity;
  u32 joint_stats[3];         // created, changed in place, destroyed (last step)
  // Change detection of wheels, anti-roll bars, joints and drives: the lanes' monitors and lists,
  // the wheel index (by wheel entity index: vehicle record × 32 + slot + 1; 0 none), the chassis
  // index, the joint link index per kind (by entity index: link + 1), and the joints' and drives'
  // change counters.
  struct ErbSyncLane* sync_lanes;
  u32* wheel_index;
  u32 wheel_index_capacity;
  u32* chassis_index;  // by chassis entity index: vehicle record + 1 (0: none)
  u32 chassis_index_capacity;
  u32* joint_link_index[2];
  u32 joint_link_index_capacity[2];
  u64 counter_joints, counter_drives;
  ErbReactionEntry* reactions;  // links whose joint exists and whose component asks for reactions
  u32 reaction_count, reaction_capacity;
  u32 vehicle_rebuilds;  // rebuilds run so far
  u32 world_id;
  i32 system_index;  // erb_system: steps the world when a flush runs it (held back from automatic enqueueing)
  ErbLane lanes[ERB_MAX_LANES];
};

// ---- public entry points ---------------------------------------------------------------------------

// Registers the components, creates the resource, the physics world, the arenas and the queries,
// and installs the removal hooks. Called once, on lane 0 of the lane group that will step it.
EcsRigidBodyWorld* ecs_rigidbody_init(EcsWorld* world, const EcsRigidBodyWorldDesc* desc);
// Frees the physics world and the arenas (the game never does; tests and tools end with it).
void ecs_rigidbody_destroy(EcsWorld* world);
// The resource, or null before ecs_rigidbody_init.
EcsRigidBodyWorld* ecs_rigidbody_world(EcsWorld* world);
// One step; entered by every lane of the group with the same dt.
void ecs_rigidbody_step(EcsWorld* world, f32 dt);
// Gives an entity with ColliderBody and WorldTransform a dynamic body at the next step. An entity
// that lacks either is refused with an ERROR and left unchanged (the game's drop path relies on it).
void ecs_rigidbody_body_add(EcsWorld* world, u64 entity, const RigidBody* settings);
// The entity's body (0 when it has none yet).
PhysicsHandle ecs_rigidbody_body_of(const EcsRigidBodyWorld* rb, u64 entity);
// The physics joint of an entity's RigidBodyJoint (kind 0) or RigidBodyWorldDrive (kind 1), 0 when
// it has none.
PhysicsHandle ecs_rigidbody_joint_of(const EcsRigidBodyWorld* rb, u64 entity, u32 kind = 0);
// The joint events of the last step: joints that broke (with their reaction) and joints whose
// bodies went missing (zero force and torque).
const ErbJointBreak* ecs_rigidbody_joint_breaks(const EcsRigidBodyWorld* rb, u32* out_count);
// The physics vehicle of a chassis entity, 0 when it has none.
PhysicsHandle ecs_rigidbody_vehicle_of(const EcsRigidBodyWorld* rb, u64 chassis);
// The entity of a body of this world, 0 when none.
u64 ecs_rigidbody_entity_of(const EcsRigidBodyWorld* rb, PhysicsHandle body);
// Wakes (awake != 0) or sleeps the entity's body at the next step.
void ecs_rigidbody_set_awake(EcsWorld* world, u64 entity, i32 awake);
// The contact events of the last step, ordered by pair key.
const ErbContactEvent* ecs_rigidbody_contact_events(const EcsRigidBodyWorld* rb, u32* out_count);

// ---- colliders --------------------------------------------------------------------------------------

struct ErbShapesResult {
  u32 ok;
  const char* message;
};

// Shape entries of a collider for the rigid-body world (meshes are never cooked or scaled here);
// the mass is spread over the shapes as densities. Entries come zeroed from `allocator`.
ErbShapesResult ecs_rigidbody_collider_shapes(const ColliderBody* body, const PhysicsMeshBlob* mesh, u32 is_static,
                                              f32 mass, f32 friction, f32 restitution, Allocator* allocator,
                                              PhysicsShapeDesc** out_shapes, u32* out_count);
// Kind and geometry of a convex collider at a uniform scale; 0 for other kinds.
u32 collider_convex_shape(const Collider* collider, f32 scale, PhysicsShapeDesc* out);
// Fingerprint of what the rigid-body world builds from a collider (pose excluded).
u32 ecs_rigidbody_collider_hash(const ColliderBody* body, const PhysicsMeshBlob* mesh, u32 sensor_mode);
// 0 when absent, else a fingerprint of the whole record with its lowest bit set.
u32 ecs_v2_mass_signature(const RigidBodyMassProperties* props);
// Mass data from RigidBodyMassProperties: I = R · diag(1 / inverse_inertia) · Rᵀ. 0 (with an
// ERROR naming the entity) when an inverse moment is not above 0 or their sum is not finite.
u32 ecs_v2_mass_from_component(u64 entity, const RigidBody* body, const RigidBodyMassProperties* props,
                               PhysicsMassData* out);
// 32-bit fingerprint helper shared by both bindings: wyhash (seed 0) folded by xor of its halves.
u32 erb_fold_hash(const void* data, u64 size);

// The shared ColliderBody removal hook: forgets the rigid-body world's bodies, then calls the
// ECS physics world's part when one registered it.
typedef void EcsColliderRemoveFn(EcsWorld* world, const u64* entities, i32 count);
typedef void EcsPhysicsLinkFn(EcsWorld* world, EcsRigidBodyWorld* rigid);
// The leading fields of the ECS physics world's resource, through which this module reaches it.
struct EcsPhysicsWorldHooks {
  EcsColliderRemoveFn* collider_remove;
  EcsPhysicsLinkFn* link_rigidbody;
};
// Defines erb_system with the EcsPhysicsWorld term and links the ECS physics world, when both exist.
void ecs_rigidbody_register(EcsWorld* world);
void ecs_collider_removal_install(EcsWorld* world, EcsColliderRemoveFn* ecs_physics_part);
