// The public joint operations: each forwards to the joint slot of the world's own operation table;
// with a null world the baseline operation answers.
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_joint_internal.h"

// Gives callers one entry point per joint operation, whichever instruction level the world was
// built for. Creating or setting a joint on a null world still calls a baseline operation, while
// destroying does nothing and the reaction query returns false. The validity test calls no table
// entry: it reads the joint store directly.
PhysicsHandle physics_joint_create(PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b,
                                   const PhysicsJointDesc* desc) {
  if (!world) return phys_sse42::phys_joint_create(nullptr, body_a, body_b, desc);
  return world->backend->joint_create(world, body_a, body_b, desc);
}

PhysicsHandle physics_filter_joint_create(PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b) {
  if (!world) return phys_sse42::phys_filter_joint_create(nullptr, body_a, body_b);
  return world->backend->filter_joint_create(world, body_a, body_b);
}

bool physics_joint_set(PhysicsWorld* world, PhysicsHandle joint, const PhysicsJointDesc* desc, bool wake) {
  if (!world) return phys_sse42::phys_joint_set(nullptr, joint, desc, wake);
  return world->backend->joint_set(world, joint, desc, wake);
}

void physics_joint_destroy(PhysicsWorld* world, PhysicsHandle joint, bool wake) {
  if (!world) return;
  world->backend->joint_destroy(world, joint, wake);
}

bool physics_joint_get_reaction(PhysicsWorld* world, PhysicsHandle joint, v3* out_force, v3* out_torque) {
  if (!world) return false;
  return world->backend->joint_get_reaction(world, joint, out_force, out_torque);
}

bool physics_joint_is_valid(const PhysicsWorld* world, PhysicsHandle joint) {
  // The handle's upper 32 bits hold the generation, and zero there marks no joint. The slot must
  // also lie below count, carry the same generation and not be free (set -1), so a queued joint
  // (set -2) is valid.
  if (!world || (joint >> 32) == 0 || !world->joint_store) return false;
  const PhysJointStore* s = world->joint_store;
  u32 i = physics_handle_index(joint);
  return i < s->count && s->joints[i].generation == (u32)(joint >> 32) && s->joints[i].set != -1;
}
