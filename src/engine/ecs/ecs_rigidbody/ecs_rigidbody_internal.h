// Shared between the rigid-body world's files: links, growth of its tables, body removal.
#pragma once

#include <string.h>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"

enum ErbQuery : u32 {
  ERB_Q_DYNAMIC = 0,
  ERB_Q_KINEMATIC = 1,
  ERB_Q_STATIC = 2,
  ERB_Q_SENSOR = 3,
  ERB_Q_FORCES = 4,
  ERB_Q_REPORTS = 5,
  ERB_Q_COUNT = 6,
};

enum ErbKind : u32 { ERB_KIND_DYNAMIC = 0, ERB_KIND_KINEMATIC = 1, ERB_KIND_STATIC = 2, ERB_KIND_SENSOR = 3 };

// The array unchanged when its capacity holds `needed`; else a zeroed copy from the maps
// allocator with the capacity doubled from 256 (the old block stays with the arena).
void* ecs_v2_array_grow(EcsRigidBodyWorld* rb, void* array, u32* capacity, u32 needed, u32 element_size);
// The entity's link record, or null.
ErbBodyLink* erb_link_find(const EcsRigidBodyWorld* rb, u64 entity);
// Grows the link pages to cover entity indexes below `bound` (serial callers only).
void ecs_rigidbody_link_reserve(EcsRigidBodyWorld* rb, u32 bound);
// Grows the body-indexed tables to `count` slots (serial callers only).
void erb_bodies_reserve(EcsRigidBodyWorld* rb, u32 count);
// Forgets a body: clears its slot's records, queues its destruction; true when it was live.
bool ecs_v2_body_destroy(EcsRigidBodyWorld* rb, PhysicsHandle body);
// Forgets the bodies of the given entities (removal hooks).
void ecs_v2_bodies_removed(EcsRigidBodyWorld* rb, const u64* entities, i32 count);
// True when the entity's body is live, not static and not awake.
bool ecs_v2_body_is_sleeping(const EcsRigidBodyWorld* rb, u64 entity);
// Lane 0, after the physics step: gathers, folds and merges the contact pairs into events.
void ecs_v2_contact_events(EcsWorld* ecs, EcsRigidBodyWorld* rb);
// The step, entered by every lane.
void ecs_v2_publish_sync(EcsWorld* ecs, EcsRigidBodyWorld* rb, f32 dt);
// Pair exclusion (serial callers): joins or moves the entity's new body into the group of
// `exclusion.key`, making filter joints towards the members it excludes; leaving takes a link out
// of its group.
void ecs_v2_exclusion_join(EcsRigidBodyWorld* rb, u64 entity, PhysicsHandle body, const ColliderExclusion* exclusion);
void ecs_v2_exclusion_leave(EcsRigidBodyWorld* rb, ErbBodyLink* link);

// Vehicles on entities (ecs_rigidbody_vehicle.cpp): the components and queries, the rebuild of the
// command hook and the step's vehicle hook.
void ecs_rigidbody_vehicles_init(EcsRigidBodyWorld* rb, EcsWorld* world);
void ecs_rigidbody_vehicles_rebuild(EcsRigidBodyWorld* rb);
void ecs_rigidbody_wheel_apply(EcsRigidBodyWorld* rb, ErbVehicleRecord* v, u32 slot, const RigidBodyWheel* wheel,
                               const RigidBodyWheelState* state, const RigidBodyWheelInput* input);
void ecs_rigidbody_vehicle_readback(EcsRigidBodyWorld* rb, u32 first, u32 end);
void ecs_rigidbody_vehicle_hook(PhysicsWorld* world, u32 part, u32 parts, void* user);
// At the step's end: the wheel tables' state columns stamped with the step's tick.
void ecs_rigidbody_vehicle_settle(EcsRigidBodyWorld* rb);

// Joints on entities (ecs_rigidbody_joint.cpp): the components, queries and removal hooks, and the
// reactions and breaks after the step. Every lane reads the reactions of its even share of the
// reaction list and breaks the joints over their thresholds into its own list; after a barrier,
// lane 0 merges the lanes' breaks in lane order (the list's order, whatever the lane count),
// frees their links and stamps the written columns.
void ecs_rigidbody_joints_init(EcsRigidBodyWorld* rb, EcsWorld* world);
void ecs_v2_joint_reactions(EcsRigidBodyWorld* rb, u32 lane, u32 lanes);
void ecs_v2_joint_breaks_merge(EcsRigidBodyWorld* rb, u32 lanes);

// What one lane's detection found for the wheels, bars, joints and drives (written by that lane
// only, read by the command hook). The monitors live in the lane's monitor arena, the lists in its
// step arena.
struct ErbJointCandidate {
  u64 entity;
  u32 kind;  // 0 RigidBodyJoint, 1 RigidBodyWorldDrive
};
struct alignas(64) ErbSyncLane {
  u64* monitor;  // ERB_MONITOR_STRIDE words per (ECS table index, list): wheels, bars, joints, drives
  u32 monitor_capacity;
  u32 vehicles_changed;
  PhysicsHandle* wakes;  // sleeping chassis bodies with an active wheel input
  u32 wake_count, wake_capacity;
  ErbJointCandidate* candidates;
  u32 candidate_count, candidate_capacity;
};
// The lane's monitor words of (table, list), grown as tables appear.
u64* erb_sync_monitor(EcsRigidBodyWorld* rb, u32 lane, u32 table, u32 list);
// The change bits of the iterator's table against the lane's monitor of `list` (updated).
u32 erb_sync_table_bits(EcsRigidBodyWorld* rb, u32 lane, const EcsIter* it, u32 list);
// Per-lane detection inside the inbound pass: changed wheel and bar tables flag a rebuild, input
// changes alone are handed over for the lane's rows, driven sleeping chassis are listed; joints and
// drives out of line are listed as candidates.
void ecs_rigidbody_vehicle_inbound(EcsRigidBodyWorld* rb, u32 lane, u32 lanes);
void ecs_rigidbody_joint_detect(EcsRigidBodyWorld* rb, u32 lane, u32 lanes);
// The command hook's part: joints synced (every one when `full`), vehicles rebuilt when a lane
// flagged them or bodies were linked or destroyed, listed chassis woken.
void ecs_rigidbody_joints_sync_changed(EcsRigidBodyWorld* rb, bool full);
void ecs_rigidbody_vehicles_commands(EcsRigidBodyWorld* rb, bool bodies_changed);

// Grows a list kept in an arena (a lane's or the binding's) to hold `needed` elements: doubled
// from 8, the old elements copied; the old block stays in the arena until it resets.
template <typename T>
T* erb_list_grow(Arena* arena, T* array, u32* capacity, u32 needed) {
  if (needed <= *capacity) return array;
  u32 cap = *capacity ? *capacity * 2 : 8;
  while (cap < needed) cap *= 2;
  T* fresh = (T*)arena_alloc(arena, sizeof(T) * cap, 16, 0);
  if (*capacity) memcpy(fresh, array, sizeof(T) * *capacity);
  *capacity = cap;
  return fresh;
}
