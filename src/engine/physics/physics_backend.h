// The per-CPU-level operation table of the physics. Each compilation of the physics (baseline
// SSE4.2, AVX, AVX2) exports one constant table; a world remembers the table that created it in its
// first field and every public call goes through it (see physics.h for the public wrappers).
#pragma once

#include "engine/physics/physics_inspect.h"
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_snapshot.h"
#include "engine/physics/physics_types.h"
#include "engine/physics/physics_vehicle.h"
#include "engine/physics/physics_world_query.h"

// Declared by name only: slot 4 hands out a pointer to it, and a pointer needs no definition, so
// users of the table do not depend on its layout.
struct PhysLaneCommands;

// Operations of the table, in slot order: X(slot, name, result, parameters after the world).
// Slots owned by later parts of the physics (validation, snapshots, inspection, queries, joints,
// vehicles) are listed with PHYS_SLOT_LATER and stay null until those parts fill them.
#define PHYS_BACKEND_OPS(X, LATER)                                                                              \
  X(1, world_destroy, void, ())                                                                                 \
  X(2, step_dt, void, (f32 dt))                                                                                 \
  X(3, step, void, (const PhysicsStepDesc* desc))                                                               \
  X(4, world_mark_lane_commands, PhysLaneCommands*, ())                                                         \
  X(5, world_get_stats, const PhysicsStepStats*, ())                                                            \
  X(6, world_get_step_times, const f64*, ())                                                                    \
  X(7, world_get_body_states, const PhysicsBodyState*, (u32* out_count))                                        \
  X(8, world_get_slept_bodies, const PhysicsBodyRef*, (u32* out_count))                                         \
  X(9, world_get_woken_bodies, const PhysicsBodyRef*, (u32* out_count))                                         \
  X(10, body_get_state, const PhysicsBodyState*, (PhysicsHandle handle))                                        \
  X(11, world_validate, u32, ())                                                                                \
  X(12, snapshot_create, PhysSnapshot*, (const Allocator* allocator))                                          \
  X(13, snapshot_destroy, void, (PhysSnapshot* snapshot))                                                      \
  X(14, snapshot_save, void, (PhysSnapshot* snapshot))                                                         \
  X(15, snapshot_restore, void, (PhysSnapshot* snapshot))                                                      \
  X(16, snapshot_stats, const PhysSnapshotStats*, (PhysSnapshot* snapshot))                                    \
  X(17, snapshot_compare, bool, (const PhysSnapshot* a, const PhysSnapshot* b, u32* out_section))              \
  X(18, snapshot_hash, u64, (const PhysSnapshot* snapshot))                                                    \
  X(19, world_get_contact_events, PhysicsContactEvents*, (PhysicsContactEvents* out))                           \
  X(20, body_get_contacts, u32, (PhysicsHandle handle, PhysicsContactRecord* out, u32 capacity))                \
  X(21, world_set_contact_reports, void, (u32 on))                                                              \
  X(22, world_get_sensor_events, PhysicsSensorEvents*, (PhysicsSensorEvents* out))                              \
  X(23, sensor_get_overlaps, u32, (PhysicsShapeRef sensor, PhysicsShapeRef* out, u32 capacity))                 \
  X(24, world_body_slot_count, u32, ())                                                                         \
  X(25, world_body_at, u32, (u32 slot, PhysicsBodyInfo* out))                                                   \
  X(26, body_get_shape, u32, (PhysicsHandle handle, i32 key, PhysicsShapeInfo* out))                            \
  X(27, shapes_can_collide, u32, (PhysicsShapeRef a, PhysicsShapeRef b))                                        \
  X(28, bodies_can_collide, u32, (PhysicsHandle a, PhysicsHandle b))                                            \
  X(29, world_collect_aabb, void, (aabb box, void* user, PhysicsShapeVisitFn* callback))                        \
  X(30, world_contact_slot_count, u32, ())                                                                      \
  X(31, world_contact_at, u32, (u32 slot, PhysicsContactSlotInfo* out))                                         \
  X(32, world_contact_point, u32, (u32 slot, u32 manifold, PhysicsContactPoints* out))                          \
  X(33, world_query_tree_aabb, void, (u32 tree, aabb box, PhysicsTreeNodeVisitFn* callback, void* user))        \
  X(34, body_create, PhysicsHandle, (const PhysicsBodyDesc* desc))                                              \
  X(35, add_batch, u32, (const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* out_handles))                  \
  X(36, body_prepare, u32, (const PhysicsBodyDesc* desc, u64 key, i32 user))                                    \
  X(37, world_get_created_bodies, const PhysicsCreatedBody*, (u32* out_count))                                  \
  X(38, body_destroy, void, (PhysicsHandle handle))                                                             \
  X(39, body_set_velocity, void, (PhysicsHandle handle, v3 linear, v3 angular))                                 \
  X(40, body_set_velocity_if_moving, void, (PhysicsHandle handle, v3 linear, v3 angular))                       \
  X(41, body_set_transform, void, (PhysicsHandle handle, v3 position, quat rotation))                           \
  X(42, body_apply_point_velocity, void, (PhysicsHandle handle, v3 point, v3 direction, f32 target_speed))      \
  X(43, body_set_awake, void, (PhysicsHandle handle, u32 awake))                                                \
  X(44, body_apply_impulse_at, void, (PhysicsHandle handle, v3 impulse, v3 point))                              \
  X(45, body_apply_linear_impulse, void, (PhysicsHandle handle, v3 impulse))                                    \
  X(46, body_apply_angular_impulse, void, (PhysicsHandle handle, v3 impulse))                                   \
  X(47, body_move_kinematic, u32, (PhysicsHandle handle, v3 position, quat rotation, f32 dt))                   \
  X(48, body_move_kinematic_queued, u32, (PhysicsHandle handle, v3 position, quat rotation, f32 dt))            \
  X(49, body_apply_force_at, void, (PhysicsHandle handle, v3 force, v3 point))                                  \
  X(50, body_apply_force, void, (PhysicsHandle handle, v3 force))                                               \
  X(51, body_apply_torque, void, (PhysicsHandle handle, v3 torque))                                             \
  X(52, body_set_locks, void, (PhysicsHandle handle, u32 locks))                                                \
  X(53, body_set_max_speeds, void, (PhysicsHandle handle, f32 max_linear_speed, f32 max_angular_speed))         \
  X(54, body_set_mass_data, void, (PhysicsHandle handle, const PhysicsMassData* mass_data))                      \
  X(55, body_set_mass, void, (PhysicsHandle handle, f32 mass))                                                  \
  X(56, world_ray_cast_closest, i32, (const v3* origin, const v3* translation, PhysicsQueryFilter filter,           \
                                      PhysicsQueryHit* hit))                                                    \
  X(57, world_cast_closest, i32, (const Collider* shape, const v3* position, const quat* rotation,              \
                                  const v3* translation, PhysicsQueryFilter filter, PhysicsQueryHit* hit))      \
  X(58, world_overlap_collect, u32, (const Collider* shape, const v3* position, const quat* rotation,           \
                                     PhysicsQueryFilter filter, PhysicsShapeRef* refs, u32 capacity))           \
  X(59, world_closest_point, i32, (const v3* point, f32 max_distance, PhysicsQueryFilter filter,                \
                                   PhysicsQueryHit* hit))                                                       \
  X(60, world_ray_cast, i32, (const v3* origin, const v3* translation, PhysicsQueryFilter filter,               \
                              PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit))                \
  X(61, world_cast, i32, (const Collider* shape, const v3* position, const quat* rotation, const v3* translation, \
                          PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,                \
                          PhysicsQueryHit* hit))                                                                \
  X(62, world_overlap, u32, (const Collider* shape, const v3* position, const quat* rotation,                   \
                             PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,             \
                             PhysicsShapeRef* refs, u32 capacity))                                              \
  X(63, world_closest_points, i32, (const v3* point, f32 max_distance, PhysicsQueryFilter filter,               \
                                    PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit))          \
  X(64, world_proxy_count, u32, ())                                                                             \
  X(65, world_query_aabb, void, (const aabb* box, PhysicsQueryFilter filter, PhysicsQueryVisitFn* visit,        \
                                 void* user))                                                                   \
  X(66, world_query_batch, void, (PhysicsQueryBatchClaim* claim, const PhysicsQuery* queries, u32 count,        \
                                  PhysicsQueryResult* results))                                                 \
  X(67, shape_get_bounds, i32, (PhysicsShapeRef shape, aabb* out))                                              \
  X(68, shape_cast, i32, (PhysicsShapeRef target, const Collider* shape, const v3* position, const quat* rotation, \
                          const v3* translation, PhysicsShapeHit* hit))                                         \
  X(69, shape_distance, i32, (PhysicsShapeRef target, const Collider* shape, const v3* position,                \
                              const quat* rotation, f32 max_distance, PhysicsShapeHit* hit))                    \
  X(70, world_overlap_capsule, u32, (const v3* position, const PhysicsQueryCapsule* capsule,                    \
                                     PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,     \
                                     PhysicsQueryContact* contacts, u32 capacity))                              \
  X(71, world_cast_capsule, f32, (const v3* position, const PhysicsQueryCapsule* capsule, const v3* translation, \
                                  PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user))       \
  X(72, joint_create, PhysicsHandle, (PhysicsHandle body_a, PhysicsHandle body_b, const PhysicsJointDesc* desc))   \
  X(73, filter_joint_create, PhysicsHandle, (PhysicsHandle body_a, PhysicsHandle body_b))                       \
  X(74, joint_set, bool, (PhysicsHandle joint, const PhysicsJointDesc* desc, bool wake))                        \
  X(75, joint_destroy, void, (PhysicsHandle joint, bool wake))                                                  \
  X(76, joint_get_reaction, bool, (PhysicsHandle joint, v3* out_force, v3* out_torque))                         \
  X(77, vehicle_create, PhysicsHandle, (PhysicsHandle chassis, const PhysicsVehicleDesc* desc))                 \
  X(78, vehicle_destroy, void, (PhysicsHandle vehicle))                                                        \
  X(79, vehicle_set_wheel_input, i32, (PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input))      \
  X(80, vehicle_set_wheel_settings, i32, (PhysicsHandle vehicle, u32 wheel, const PhysicsWheelSettings* s))    \
  X(81, vehicle_set_wheel_params, i32, (PhysicsHandle vehicle, u32 wheel, f32 spin,                           \
                                        const PhysicsWheelImpulses* impulses))                                 \
  X(82, vehicle_get_wheel_state, i32, (PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* out))

// Slot 0 is world_create, written by hand in the struct, and the list above supplies slots 1 to
// 82, which makes 83. A new operation goes into the list with number 83 and raises this to 84.
enum : u32 { PHYSICS_BACKEND_SLOTS = 83 };

// Stands in for the signature of a slot that has a number but no operation yet. It takes up the
// same eight bytes as any other function pointer, so the slots after it keep their offsets.
typedef void PhysicsLaterOp(void);

// Layout of one table: 16 bytes that describe the compilation, then one function pointer per slot.
// The pointers follow the order of the entries in PHYS_BACKEND_OPS, since the slot number of an
// ordinary entry is not used when its field is made. Two entries that trade places therefore trade
// offsets too, and the size assertion does not notice.
struct PhysicsBackend {
  // Whoever picks a table must match this to the CPU: the functions behind the pointers are
  // compiled for this level's instructions and would fault on a processor that lacks them.
  u32 level;         // 0 baseline (SSE4.2), 1 AVX, 2 AVX2
  // The width does not follow from the level, as AVX keeps batches of 4 like the baseline, so code
  // that needs the width should read it here.
  u32 simd_width;    // bodies per solver batch: 4, 4, 8
  // Two u32 fields stand before it, so it falls on offset 8 without padding, as the size assertion
  // below expects.
  u64 world_size;    // sizeof(PhysicsWorld), equal at every level
  // Creation cannot come from the list, because each entry there takes an existing world as its
  // first parameter. The table is passed in so that the new world can keep it and later calls
  // reach functions of the same level.
  PhysicsWorld* (*world_create)(const PhysicsWorldDesc* desc, const PhysicsBackend* backend);  // slot 0
// Makes a function pointer field: X(2, step_dt, void, (f32 dt)) becomes void
// (*step_dt)(PhysicsWorld* world, f32 dt). The parameters arrive as one parenthesised argument,
// which keeps their commas from splitting the macro call, and those parentheses then serve as the
// argument list of PHYS_BACKEND_PARAMS.
#define PHYS_BACKEND_FIELD(slot, name, result, params) result(*name) PHYS_BACKEND_PARAMS params;
// Puts the world in front of an operation's own parameters. __VA_OPT__ drops the comma when there
// are none, so world_destroy with () gives (PhysicsWorld* world). The macro must stay defined past
// the struct, because the function declarations further down use it as well.
#define PHYS_BACKEND_PARAMS(...) (PhysicsWorld * world __VA_OPT__(,) __VA_ARGS__)
// Such an entry has no operation name, so its field is named by number, for example slot_40.
// Turning the entry into an X entry changes the name and type but not the offset.
#define PHYS_BACKEND_LATER_FIELD(slot) PhysicsLaterOp* slot_##slot;
  // Writes the fields of slots 1 to 82 straight after world_create. Slot n thus lies at byte 16 +
  // 8 * n: step_dt at 32, and vehicle_get_wheel_state at 672, the last eight of 680 bytes.
  PHYS_BACKEND_OPS(PHYS_BACKEND_FIELD, PHYS_BACKEND_LATER_FIELD)
#undef PHYS_BACKEND_LATER_FIELD
};
// An entry added to the list without raising PHYSICS_BACKEND_SLOTS makes the struct 688 bytes
// against an expected 680 and stops the build. The check also ties the table to targets with
// 8-byte pointers.
static_assert(sizeof(PhysicsBackend) == 16 + 8 * PHYSICS_BACKEND_SLOTS, "one pointer per slot");

// The three tables.
extern const PhysicsBackend phys_backend_sse42;
// The extern matters: a const object at namespace scope is otherwise private to its source file in
// C++. The source that defines a table has to see this declaration or repeat the extern.
extern const PhysicsBackend phys_backend_avx;
// The tables stand outside the per-level namespace and carry the level in their names, so code
// that chooses between them can name all three at once. The functions below share their names
// across levels and are told apart by the namespace.
extern const PhysicsBackend phys_backend_avx2;

// The operations of one level (each compilation defines them in its own namespace).
QX_PHYS_NS_BEGIN
PhysicsWorld* phys_world_create(const PhysicsWorldDesc* desc, const PhysicsBackend* backend);
// Slot 35, add_batch, is declared as phys_add_batch. The parameter text is the same as for the
// pointer field, so the two signatures cannot disagree.
#define PHYS_BACKEND_DECL(slot, name, result, params) result phys_##name PHYS_BACKEND_PARAMS params;
#define PHYS_BACKEND_LATER_DECL(slot)
// If the parameters of a definition drift from the list, C++ takes it for another overload: it
// still compiles, and the function declared here is then missing at link time once a table refers
// to it. A different result type alone is refused by the compiler.
PHYS_BACKEND_OPS(PHYS_BACKEND_DECL, PHYS_BACKEND_LATER_DECL)
#undef PHYS_BACKEND_DECL
#undef PHYS_BACKEND_LATER_DECL
QX_PHYS_NS_END
