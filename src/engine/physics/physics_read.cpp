// Direct readers of body state: one compilation shared by every CPU level.
#include "engine/physics/physics.h"
#include "engine/physics/physics_world.h"

// Resolves a body handle to its slot and reads the body's pose, velocity, type or state from
// there. The lookup refuses a null world, a handle whose upper 32 bits are zero, an index past
// slot_count, an old generation and a free slot. A slot's set and row then locate its state row.
// While a slot is pending, the pose and velocity readers return 0 and leave the outputs untouched.
static const PhysBodySlot* phys_read_slot(const PhysicsWorld* w, PhysicsHandle h) {
  if (!w || (h >> 32) == 0) return nullptr;
  u32 index = physics_handle_index(h);
  if (index >= w->slot_count) return nullptr;
  const PhysBodySlot* s = &w->slots[index];
  if (s->generation != physics_handle_generation(h) || s->set == PHYS_SLOT_FREE) return nullptr;
  return s;
}

u32 physics_body_get_pose(const PhysicsWorld* w, PhysicsHandle h, v3* out_position, quat* out_rotation) {
  const PhysBodySlot* s = phys_read_slot(w, h);
  if (!s || s->set == PHYS_SLOT_PENDING) return 0;
  const PhysBodyStateRow* st = &w->sets[s->set].states[s->row];
  if (out_position) *out_position = st->position;
  if (out_rotation) *out_rotation = st->rotation;
  return 1;
}

i32 physics_body_get_type(const PhysicsWorld* w, PhysicsHandle h) {
  const PhysBodySlot* s = phys_read_slot(w, h);
  return s ? w->bodies[physics_handle_index(h)].type : 0;
}

u32 physics_body_get_velocity(const PhysicsWorld* w, PhysicsHandle h, v3* out_linear, v3* out_angular) {
  const PhysBodySlot* s = phys_read_slot(w, h);
  if (!s || s->set == PHYS_SLOT_PENDING) return 0;
  v3 lin = {0, 0, 0}, ang = {0, 0, 0};
  // Velocity rows are read from the awake set alone. A body in another set reports zero velocity
  // and still returns 1.
  if (s->set == (i32)PHYS_SET_AWAKE) {
    lin = w->sets[PHYS_SET_AWAKE].velocities[s->row].linear_velocity;
    ang = w->sets[PHYS_SET_AWAKE].velocities[s->row].angular_velocity;
  }
  if (out_linear) *out_linear = lin;
  if (out_angular) *out_angular = ang;
  return 1;
}

u32 physics_body_is_awake(const PhysicsWorld* w, PhysicsHandle h) {
  const PhysBodySlot* s = phys_read_slot(w, h);
  return s && s->set == (i32)PHYS_SET_AWAKE;
}

u32 physics_body_is_valid(const PhysicsWorld* w, PhysicsHandle h) { return phys_read_slot(w, h) != nullptr; }
