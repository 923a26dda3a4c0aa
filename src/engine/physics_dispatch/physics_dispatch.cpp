// Public physics wrappers: each forwards to the same slot of the world's own operation table, or
// to the baseline table with a null world. The CPU level is examined only in physics_world_create.
#include "engine/physics/physics.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_system.h"


// ---- CPU level -------------------------------------------------------------------------------

u32 physics_cpu_level(void) { return os_cpu_level(); }

// The match is exact: 2 selects the AVX2 table, 1 the AVX table, and every other value, 0 and 3
// alike, falls through to the SSE4.2 baseline. The result is the address of a global table, so it
// is never null and the caller does not own it.
const PhysicsBackend* physics_backend_for_level(u32 level) {
  if (level == 2) return &phys_backend_avx2;
  if (level == 1) return &phys_backend_avx;
  return &phys_backend_sse42;
}

// A null world gives null here, whereas phys_table gives the baseline table for it, so a caller
// has to test this result before it uses a slot.
const PhysicsBackend* physics_world_backend(const PhysicsWorld* world) { return world ? world->backend : nullptr; }

// Reads the CPU level, picks the matching table and calls that table's own world_create, handing
// it the table beside the description. Later wrappers go through world->backend and do not look at
// the CPU again, so mixed levels within one world would need that field to be rewritten.
PhysicsWorld* physics_world_create(const PhysicsWorldDesc* desc) {
  const PhysicsBackend* b = physics_backend_for_level(physics_cpu_level());
  // This file reads world->backend with its own view of the struct layout, while the world is
  // created by the selected table. If the size of PhysicsWorld changed with the level, such reads
  // could land on the wrong bytes. At the baseline level a table is compared with itself, so the
  // check holds trivially.
  QX_ASSERTF(b->world_size == phys_backend_sse42.world_size, "PhysicsWorld is % bytes at level %, % at the baseline",
             b->world_size, b->level, phys_backend_sse42.world_size);
  return b->world_create(desc, b);
}

// ---- forwarding ------------------------------------------------------------------------------

static inline const PhysicsBackend* phys_table(const PhysicsWorld* world) {
  // The null case still makes the call: the baseline function receives the null world and decides
  // what to do with it. A world that is not null must have its backend field set before it reaches
  // a wrapper, since the field is dereferenced without a test.
  return world ? world->backend : &phys_backend_sse42;
}


// The table pointer is fetched before the call and the wrapper does not touch world afterwards, so
// the slot is free to release the memory that held the pointer.
void physics_world_destroy(PhysicsWorld* world) { phys_table(world)->world_destroy(world); }
void physics_step(PhysicsWorld* world, const PhysicsStepDesc* desc) { phys_table(world)->step(world, desc); }
// Uses a slot of its own: no PhysicsStepDesc is built here, so the settings that go with a bare dt
// are the backend's choice, and a table must fill both step slots.
void physics_step_dt(PhysicsWorld* world, f32 dt) { phys_table(world)->step_dt(world, dt); }
PhysLaneCommands* physics_world_mark_lane_commands(PhysicsWorld* world) {
  return phys_table(world)->world_mark_lane_commands(world);
}
const PhysicsStepStats* physics_world_get_stats(PhysicsWorld* world) { return phys_table(world)->world_get_stats(world); }
u32 physics_world_validate(PhysicsWorld* world) { return phys_table(world)->world_validate(world); }
const f64* physics_world_get_step_times(PhysicsWorld* world) { return phys_table(world)->world_get_step_times(world); }
// out_count is handed on untested, as in the slept, woken and created getters below, so whether it
// may be null is decided by the slot.
const PhysicsBodyState* physics_world_get_body_states(PhysicsWorld* world, u32* out_count) {
  return phys_table(world)->world_get_body_states(world, out_count);
}
const PhysicsBodyRef* physics_world_get_slept_bodies(PhysicsWorld* world, u32* out_count) {
  return phys_table(world)->world_get_slept_bodies(world, out_count);
}
const PhysicsBodyRef* physics_world_get_woken_bodies(PhysicsWorld* world, u32* out_count) {
  return phys_table(world)->world_get_woken_bodies(world, out_count);
}
const PhysicsCreatedBody* physics_world_get_created_bodies(PhysicsWorld* world, u32* out_count) {
  return phys_table(world)->world_get_created_bodies(world, out_count);
}
// Returns the slot's pointer, not out itself, so a caller should go by the return value instead of
// assuming that the two are equal.
PhysicsContactEvents* physics_world_get_contact_events(PhysicsWorld* world, PhysicsContactEvents* out) {
  return phys_table(world)->world_get_contact_events(world, out);
}
PhysicsSensorEvents* physics_world_get_sensor_events(PhysicsWorld* world, PhysicsSensorEvents* out) {
  return phys_table(world)->world_get_sensor_events(world, out);
}
// The flag is passed on as received and is not reduced to 0 or 1.
void physics_world_set_contact_reports(PhysicsWorld* world, u32 on) { phys_table(world)->world_set_contact_reports(world, on); }

PhysicsHandle physics_body_create(PhysicsWorld* world, const PhysicsBodyDesc* desc) {
  return phys_table(world)->body_create(world, desc);
}
// Nothing here compares count with the two arrays. The caller vouches for their lengths, and the
// u32 that comes back is the slot's own result.
u32 physics_add_batch(PhysicsWorld* world, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* out_handles) {
  return phys_table(world)->add_batch(world, descs, count, out_handles);
}
// Returns a u32 and not a PhysicsHandle, unlike physics_body_create; key and user travel to the
// slot unchanged.
u32 physics_body_prepare(PhysicsWorld* world, const PhysicsBodyDesc* desc, u64 key, i32 user) {
  return phys_table(world)->body_prepare(world, desc, key, user);
}
const PhysicsBodyState* physics_body_get_state(PhysicsWorld* world, PhysicsHandle handle) {
  return phys_table(world)->body_get_state(world, handle);
}

void physics_body_destroy(PhysicsWorld* world, PhysicsHandle handle) { phys_table(world)->body_destroy(world, handle); }
void physics_body_set_velocity(PhysicsWorld* world, PhysicsHandle handle, v3 linear, v3 angular) {
  phys_table(world)->body_set_velocity(world, handle, linear, angular);
}
// A slot separate from body_set_velocity: the condition is evaluated inside the backend, so no
// state is read here first.
void physics_body_set_velocity_if_moving(PhysicsWorld* world, PhysicsHandle handle, v3 linear, v3 angular) {
  phys_table(world)->body_set_velocity_if_moving(world, handle, linear, angular);
}
void physics_body_set_transform(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation) {
  phys_table(world)->body_set_transform(world, handle, position, rotation);
}
// direction is not normalised here and target_speed is not scaled by its length, so any such
// treatment belongs to the slot.
void physics_body_apply_point_velocity(PhysicsWorld* world, PhysicsHandle handle, v3 point, v3 direction, f32 target_speed) {
  phys_table(world)->body_apply_point_velocity(world, handle, point, direction, target_speed);
}
void physics_body_set_awake(PhysicsWorld* world, PhysicsHandle handle, u32 awake) {
  phys_table(world)->body_set_awake(world, handle, awake);
}
void physics_body_apply_impulse_at(PhysicsWorld* world, PhysicsHandle handle, v3 impulse, v3 point) {
  phys_table(world)->body_apply_impulse_at(world, handle, impulse, point);
}
void physics_body_apply_linear_impulse(PhysicsWorld* world, PhysicsHandle handle, v3 impulse) {
  phys_table(world)->body_apply_linear_impulse(world, handle, impulse);
}
void physics_body_apply_angular_impulse(PhysicsWorld* world, PhysicsHandle handle, v3 impulse) {
  phys_table(world)->body_apply_angular_impulse(world, handle, impulse);
}
u32 physics_body_move_kinematic(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation, f32 dt) {
  return phys_table(world)->body_move_kinematic(world, handle, position, rotation, dt);
}
// Takes the same arguments as physics_body_move_kinematic but reaches a different slot, so
// swapping one call for the other changes the backend path and not just the name.
u32 physics_body_move_kinematic_queued(PhysicsWorld* world, PhysicsHandle handle, v3 position, quat rotation, f32 dt) {
  return phys_table(world)->body_move_kinematic_queued(world, handle, position, rotation, dt);
}
void physics_body_apply_force_at(PhysicsWorld* world, PhysicsHandle handle, v3 force, v3 point) {
  phys_table(world)->body_apply_force_at(world, handle, force, point);
}
void physics_body_apply_force(PhysicsWorld* world, PhysicsHandle handle, v3 force) {
  phys_table(world)->body_apply_force(world, handle, force);
}
void physics_body_apply_torque(PhysicsWorld* world, PhysicsHandle handle, v3 torque) {
  phys_table(world)->body_apply_torque(world, handle, torque);
}
void physics_body_set_locks(PhysicsWorld* world, PhysicsHandle handle, u32 locks) {
  phys_table(world)->body_set_locks(world, handle, locks);
}
void physics_body_set_max_speeds(PhysicsWorld* world, PhysicsHandle handle, f32 max_linear_speed, f32 max_angular_speed) {
  phys_table(world)->body_set_max_speeds(world, handle, max_linear_speed, max_angular_speed);
}
// mass_data is forwarded as a pointer without a null test, while physics_body_set_mass passes a
// plain number through its own slot.
void physics_body_set_mass_data(PhysicsWorld* world, PhysicsHandle handle, const PhysicsMassData* mass_data) {
  phys_table(world)->body_set_mass_data(world, handle, mass_data);
}
void physics_body_set_mass(PhysicsWorld* world, PhysicsHandle handle, f32 mass) {
  phys_table(world)->body_set_mass(world, handle, mass);
}

// ---- inspection and the pair filter ----------------------------------------------------------------

u32 physics_sensor_get_overlaps(PhysicsWorld* world, PhysicsShapeRef sensor, PhysicsShapeRef* out, u32 capacity) {
  return phys_table(world)->sensor_get_overlaps(world, sensor, out, capacity);
}
// capacity is the caller's statement of how many records out can hold; the wrapper has no means of
// checking it.
u32 physics_body_get_contacts(PhysicsWorld* world, PhysicsHandle handle, PhysicsContactRecord* out, u32 capacity) {
  return phys_table(world)->body_get_contacts(world, handle, out, capacity);
}
u32 physics_world_body_slot_count(PhysicsWorld* world) { return phys_table(world)->world_body_slot_count(world); }
// slot is not compared with physics_world_body_slot_count here; the u32 result is the slot
// function's answer for that index.
u32 physics_world_body_at(PhysicsWorld* world, u32 slot, PhysicsBodyInfo* out) {
  return phys_table(world)->world_body_at(world, slot, out);
}
u32 physics_body_get_shape(PhysicsWorld* world, PhysicsHandle handle, i32 key, PhysicsShapeInfo* out) {
  return phys_table(world)->body_get_shape(world, handle, key, out);
}
u32 physics_shapes_can_collide(PhysicsWorld* world, PhysicsShapeRef a, PhysicsShapeRef b) {
  return phys_table(world)->shapes_can_collide(world, a, b);
}
u32 physics_bodies_can_collide(PhysicsWorld* world, PhysicsHandle a, PhysicsHandle b) {
  return phys_table(world)->bodies_can_collide(world, a, b);
}
// origin and translation go by address and the filter by value, so both vectors have to stay alive
// for the length of the call.
i32 physics_world_ray_cast(PhysicsWorld* world, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                           PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit) {
  return phys_table(world)->world_ray_cast(world, origin, translation, filter, callback, user, hit);
}
u32 physics_world_proxy_count(PhysicsWorld* world) { return phys_table(world)->world_proxy_count(world); }
// user comes before callback here, the reverse of physics_world_query_tree_aabb. The slot has the
// same order as its wrapper, so keep them aligned when either signature changes.
void physics_world_collect_aabb(PhysicsWorld* world, aabb box, void* user, PhysicsShapeVisitFn* callback) {
  aabb b = box;
  phys_table(world)->world_collect_aabb(world, b, user, callback);
}
u32 physics_world_contact_slot_count(PhysicsWorld* world) { return phys_table(world)->world_contact_slot_count(world); }
u32 physics_world_contact_at(PhysicsWorld* world, u32 slot, PhysicsContactSlotInfo* out) {
  return phys_table(world)->world_contact_at(world, slot, out);
}
u32 physics_world_contact_point(PhysicsWorld* world, u32 slot, u32 manifold, PhysicsContactPoints* out) {
  return phys_table(world)->world_contact_point(world, slot, manifold, out);
}
// callback comes before user in this signature and in its slot. The box is already a by-value
// parameter, so the local copy does not affect the caller's box.
void physics_world_query_tree_aabb(PhysicsWorld* world, u32 tree, aabb box, PhysicsTreeNodeVisitFn* callback, void* user) {
  aabb b = box;
  phys_table(world)->world_query_tree_aabb(world, tree, b, callback, user);
}
