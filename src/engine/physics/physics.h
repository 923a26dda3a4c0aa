// The physics world's public API. Every operation is forwarded to the operation table of the CPU
// level that created the world (baseline SSE4.2, AVX or AVX2); with a null world the baseline
// operation answers "no world". Changes to bodies are queued as commands and applied in the
// command stage of the next step.
#pragma once

#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_fixed_step.h"

// ---- world -----------------------------------------------------------------------------------

// Creates a world at the processor's level (os CPU level, QX_CPU_LEVEL can lower it).
PhysicsWorld* physics_world_create(const PhysicsWorldDesc* desc);
// Waits for lanes still leaving a step and frees everything. Null does nothing.
void physics_world_destroy(PhysicsWorld* world);
// The operation table that created the world (null for a null world).
const PhysicsBackend* physics_world_backend(const PhysicsWorld* world);
// The table of a level: 2 AVX2, 1 AVX, anything else the baseline.
const PhysicsBackend* physics_backend_for_level(u32 level);
// The CPU level the next world will be created at.
u32 physics_cpu_level(void);

// Advances one step; entered by every lane of the caller's lane group with the same arguments.
void physics_step(PhysicsWorld* world, const PhysicsStepDesc* desc);
void physics_step_dt(PhysicsWorld* world, f32 dt);
PhysLaneCommands* physics_world_mark_lane_commands(PhysicsWorld* world);

// ---- results of the last step ----------------------------------------------------------------

const PhysicsStepStats* physics_world_get_stats(PhysicsWorld* world);
// 1 when the broadphase, contact and sensor bookkeeping agree with the shapes; else logs the first
// broken rule and returns 0. Quadratic in the shapes: for tests and debugging, between steps.
u32 physics_world_validate(PhysicsWorld* world);
// 13 doubles in milliseconds (PhysicsStepTime).
const f64* physics_world_get_step_times(PhysicsWorld* world);
const PhysicsBodyState* physics_world_get_body_states(PhysicsWorld* world, u32* out_count);
const PhysicsBodyRef* physics_world_get_slept_bodies(PhysicsWorld* world, u32* out_count);
const PhysicsBodyRef* physics_world_get_woken_bodies(PhysicsWorld* world, u32* out_count);
// Readable only from the created and command hooks of the step that made them.
const PhysicsCreatedBody* physics_world_get_created_bodies(PhysicsWorld* world, u32* out_count);
PhysicsContactEvents* physics_world_get_contact_events(PhysicsWorld* world, PhysicsContactEvents* out);
PhysicsSensorEvents* physics_world_get_sensor_events(PhysicsWorld* world, PhysicsSensorEvents* out);
void physics_world_set_contact_reports(PhysicsWorld* world, u32 on);

// ---- bodies ----------------------------------------------------------------------------------

// A new body, pending until the next step's command stage; 0 when the description is refused.
PhysicsHandle physics_body_create(PhysicsWorld* world, const PhysicsBodyDesc* desc);
// Creates many bodies (refused ones leave 0) with their broadphase proxies built in one pass.
u32 physics_add_batch(PhysicsWorld* world, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* out_handles);
// Stages a body to be created, in key order, inside the next step; 1 when accepted.
u32 physics_body_prepare(PhysicsWorld* world, const PhysicsBodyDesc* desc, u64 key, i32 user);
// The dense state row of an awake body, or null.
const PhysicsBodyState* physics_body_get_state(PhysicsWorld* world, PhysicsHandle handle);

// Direct readers (one compilation, any world).
u32 physics_body_get_pose(const PhysicsWorld* world, PhysicsHandle handle, v3* out_position, quat* out_rotation);
i32 physics_body_get_type(const PhysicsWorld* world, PhysicsHandle handle);
u32 physics_body_get_velocity(const PhysicsWorld* world, PhysicsHandle handle, v3* out_linear, v3* out_angular);
u32 physics_body_is_awake(const PhysicsWorld* world, PhysicsHandle handle);
u32 physics_body_is_valid(const PhysicsWorld* world, PhysicsHandle handle);

// ---- body commands ---------------------------------------------------------------------------

void physics_body_destroy(PhysicsWorld* world, PhysicsHandle handle);
void physics_body_set_velocity(PhysicsWorld* world, PhysicsHandle handle, v3 linear, v3 angular);
// Dropped for a sleeping body whose requested motion stays below its sleep threshold.
void physics_body_set_velocity_if_moving(PhysicsWorld* world, PhysicsHandle handle, v3 linear, v3 angular);
void physics_body_set_transform(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation);
void physics_body_apply_point_velocity(PhysicsWorld* world, PhysicsHandle handle, v3 point, v3 direction, f32 target_speed);
void physics_body_set_awake(PhysicsWorld* world, PhysicsHandle handle, u32 awake);
void physics_body_apply_impulse_at(PhysicsWorld* world, PhysicsHandle handle, v3 impulse, v3 point);
void physics_body_apply_linear_impulse(PhysicsWorld* world, PhysicsHandle handle, v3 impulse);
void physics_body_apply_angular_impulse(PhysicsWorld* world, PhysicsHandle handle, v3 impulse);
// Queues the velocities that reach the pose in dt; 1 when a command was queued.
u32 physics_body_move_kinematic(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation, f32 dt);
// As physics_body_move_kinematic; the body stops in the first step in which it is not moved.
u32 physics_body_move_kinematic_queued(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation, f32 dt);
void physics_body_apply_force_at(PhysicsWorld* world, PhysicsHandle handle, v3 force, v3 point);
void physics_body_apply_force(PhysicsWorld* world, PhysicsHandle handle, v3 force);
void physics_body_apply_torque(PhysicsWorld* world, PhysicsHandle handle, v3 torque);
void physics_body_set_locks(PhysicsWorld* world, PhysicsHandle handle, u32 locks);
void physics_body_set_max_speeds(PhysicsWorld* world, PhysicsHandle handle, f32 max_linear_speed, f32 max_angular_speed);
void physics_body_set_mass_data(PhysicsWorld* world, PhysicsHandle handle, const PhysicsMassData* mass_data);
void physics_body_set_mass(PhysicsWorld* world, PhysicsHandle handle, f32 mass);

// ---- inspection and the pair filter (physics_inspect.h) ------------------------------------------

u32 physics_body_get_contacts(PhysicsWorld* world, PhysicsHandle handle, PhysicsContactRecord* out, u32 capacity);
// The visitors of a sensor shape (sensor and sensor-events switches): writes at most capacity, returns the count.
u32 physics_sensor_get_overlaps(PhysicsWorld* world, PhysicsShapeRef sensor, PhysicsShapeRef* out, u32 capacity);
u32 physics_world_body_slot_count(PhysicsWorld* world);
u32 physics_world_body_at(PhysicsWorld* world, u32 slot, PhysicsBodyInfo* out);
u32 physics_body_get_shape(PhysicsWorld* world, PhysicsHandle handle, i32 key, PhysicsShapeInfo* out);
u32 physics_shapes_can_collide(PhysicsWorld* world, PhysicsShapeRef a, PhysicsShapeRef b);
u32 physics_bodies_can_collide(PhysicsWorld* world, PhysicsHandle a, PhysicsHandle b);
void physics_world_collect_aabb(PhysicsWorld* world, aabb box, void* user, PhysicsShapeVisitFn* callback);
u32 physics_world_contact_slot_count(PhysicsWorld* world);
u32 physics_world_contact_at(PhysicsWorld* world, u32 slot, PhysicsContactSlotInfo* out);
u32 physics_world_contact_point(PhysicsWorld* world, u32 slot, u32 manifold, PhysicsContactPoints* out);
void physics_world_query_tree_aabb(PhysicsWorld* world, u32 tree, aabb box, PhysicsTreeNodeVisitFn* callback, void* user);

// ---- queries (physics_world_query.h; the other query operations are reached through the table) ----

// The first shape the ray origin + t × translation (t in [0, 1]) meets, static and sleeping bodies
// winning ties; 1 with the hit written, else 0 and the hit untouched.
i32 physics_world_ray_cast(PhysicsWorld* world, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                           PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit);
// Proxies in the static tree plus proxies in the awake-body tree.
u32 physics_world_proxy_count(PhysicsWorld* world);
