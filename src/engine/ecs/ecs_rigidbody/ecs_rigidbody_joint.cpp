// Joints on entities: a RigidBodyJoint joins the bodies of two entities (or one entity's body and
// the world anchor body) with a physics joint. The joints are brought in line in entity order in
// the step's command stage: frames are resolved once from the bodies' poses, the physics
// description is built and hashed, and the joint is kept, changed in place or recreated. After the
// step the reactions are written back and joints that pull too hard break, with an event.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"

#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

const f32 kPi = 3.14159265f;

// The single term sits in slot 0, the column that ecs_rigidbody_joint_detect and the full sync
// read through ecs_iter_column.
const EcsTerm kJointTerms[] = {
    EcsTerm{(i32)sizeof(RigidBodyJoint), (u32)alignof(RigidBodyJoint), "RigidBodyJoint", (u16)ECS_ACCESS_INOUT,
            (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
};
const EcsTerm kDriveTerms[] = {
    EcsTerm{(i32)sizeof(RigidBodyWorldDrive), (u32)alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive",
            (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
};

// Sort row of the command stage. The key's lowest bit is the kind, and the kind is read back from
// it after sorting: entity index 5 gives 10 for its joint and 11 for its drive.
struct JointRow {
  u64 key;  // entity index × 2 + kind: a joint before a drive of the same entity
  u64 entity;
  void* component;
};

// Compares instead of subtracting, because the difference of two u64 keys does not fit the int
// that qsort expects.
int joint_row_order(const void* a, const void* b) {
  u64 x = ((const JointRow*)a)->key, y = ((const JointRow*)b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A zero quaternion has no direction to normalize, so it counts as no rotation. A NaN length fails
// the test as well and ends as identity.
quat quat_norm_or_identity(quat q) {
  f32 l = quat_dot(q, q);
  return l > 0.0f ? quat_normalize(q) : quat_identity();
}

// The entity's link of `kind`, or null.
ErbJointLink* link_find(const EcsRigidBodyWorld* rb, u64 entity, u32 kind) {
  u32 e = ecs_id_index(entity);
  // Index slots hold the link's position plus one, so 0 means no link. An entity beyond the end of
  // the array has none either.
  if (e >= rb->joint_link_index_capacity[kind] || !rb->joint_link_index[kind][e]) return nullptr;
  ErbJointLink* l = &rb->joint_links[rb->joint_link_index[kind][e] - 1];
  // The slot is picked by entity index alone, so the full id is compared too: a later entity that
  // reuses the index must not get the old link.
  return l->entity == entity && l->kind == kind ? l : nullptr;
}

// The change counter of a kind. It goes up when a link is made or freed and when its joint is
// created, changed in place or let go.
u64* counter_of(EcsRigidBodyWorld* rb, u32 kind) { return kind ? &rb->counter_drives : &rb->counter_joints; }

// The entity's link of `kind`, made empty when it has none (serial callers only).
ErbJointLink* link_make(EcsRigidBodyWorld* rb, u64 entity, u32 kind) {
  if (ErbJointLink* l = link_find(rb, entity, kind)) return l;
  // Growing replaces the array pointer, so a link pointer taken before this call has to be looked
  // up again afterwards.
  if (rb->joint_link_count == rb->joint_link_capacity) {
    u32 cap = rb->joint_link_capacity;
    rb->joint_links = (ErbJointLink*)ecs_v2_array_grow(rb, rb->joint_links, &cap, rb->joint_link_count + 1,
                                                       sizeof(ErbJointLink));
    rb->joint_link_capacity = cap;
  }
  u32 e = ecs_id_index(entity);
  u32 cap = rb->joint_link_index_capacity[kind];
  rb->joint_link_index[kind] = (u32*)ecs_v2_array_grow(rb, rb->joint_link_index[kind], &cap, e + 1, sizeof(u32));
  rb->joint_link_index_capacity[kind] = cap;
  // Position plus one, taken before the count goes up: the fourth link, at position 3, is stored
  // as 4.
  rb->joint_link_index[kind][e] = rb->joint_link_count + 1;
  ErbJointLink* l = &rb->joint_links[rb->joint_link_count++];
  memset(l, 0, sizeof(*l));
  l->entity = entity;
  l->kind = kind;
  // -1 means that the link is not on the reaction list. The zero left by memset would claim the
  // list's first entry.
  l->reaction_index = -1;
  ++*counter_of(rb, kind);
  return l;
}

// Puts the link on the reaction list or takes it off (the last entry moves into the hole).
void reaction_member(EcsRigidBodyWorld* rb, ErbJointLink* l, bool want) {
  if (want && l->reaction_index < 0) {
    if (rb->reaction_count == rb->reaction_capacity) {
      u32 cap = rb->reaction_capacity;
      rb->reactions = (ErbReactionEntry*)ecs_v2_array_grow(rb, rb->reactions, &cap, rb->reaction_count + 1,
                                                           sizeof(ErbReactionEntry));
      rb->reaction_capacity = cap;
    }
    l->reaction_index = (i32)rb->reaction_count++;
  }
  // An entry that was already listed is rewritten too, because the link may hold a new joint
  // handle by now.
  if (want) {
    rb->reactions[l->reaction_index] = ErbReactionEntry{l->entity, l->joint, l->kind};
    return;
  }
  if (l->reaction_index < 0) return;
  u32 at = (u32)l->reaction_index, last = --rb->reaction_count;
  // With five entries and a hole at 1, entry 4 moves to 1 and the link it belongs to is told its
  // new place.
  if (at != last) {
    rb->reactions[at] = rb->reactions[last];
    if (ErbJointLink* m = link_find(rb, rb->reactions[at].entity, rb->reactions[at].kind)) m->reaction_index = (i32)at;
  }
  l->reaction_index = -1;
}

// Frees a link: the last link moves into its place.
void link_free(EcsRigidBodyWorld* rb, ErbJointLink* l) {
  // Leaves the reaction list first, while the link index still finds the owner of the entry that
  // fills the hole.
  reaction_member(rb, l, false);
  u32 at = (u32)(l - rb->joint_links);
  // Cleared while the link still names the freed entity; the copy below overwrites it.
  rb->joint_link_index[l->kind][ecs_id_index(l->entity)] = 0;
  u32 last = --rb->joint_link_count;
  if (at != last) {
    rb->joint_links[at] = rb->joint_links[last];
    const ErbJointLink* m = &rb->joint_links[at];
    // Freeing position 1 of 4 moves the link at 3 to 1 and stores 2 in the moved entity's index
    // slot. A pointer to the last link no longer fits after this.
    rb->joint_link_index[m->kind][ecs_id_index(m->entity)] = at + 1;
  }
}

// Stamps the entity's joint (kind 0) or drive (kind 1) column with the step's tick: the binding's
// own writes are seen by the game and not taken for the game's changes.
void mark_changed(EcsRigidBodyWorld* rb, u32 kind, u64 entity) {
  EcsEntityRecord* rec = ecs_entity_record(rb->ecs, entity);
  if (!rec || !rec->table) return;
  i32 c = ecs_table_column_index(rec->table, kind ? rb->id_world_drive : rb->id_joint);
  if (c >= 0) ecs_table_set_column_tick(rec->table, c, rb->step_tick);
}

// The list is emptied at the start of a step by resetting its count, so its memory is used again.
// A break caused by a missing body carries zero force and torque.
void push_break(EcsRigidBodyWorld* rb, u64 entity, v3 force, v3 torque) {
  if (rb->joint_break_count == rb->joint_break_capacity) {
    u32 cap = rb->joint_break_capacity;
    rb->joint_breaks = (ErbJointBreak*)ecs_v2_array_grow(rb, rb->joint_breaks, &cap, rb->joint_break_count + 1,
                                                         sizeof(ErbJointBreak));
    rb->joint_break_capacity = cap;
  }
  rb->joint_breaks[rb->joint_break_count++] = ErbJointBreak{entity, force, torque};
}

// Lets go of the link's joint but keeps the link with its bodies and hash. A handle that physics
// has already dropped is cleared without a destroy call and is not counted in joint_stats[2], yet
// the change counter still moves because the link's handle changes.
void release(EcsRigidBodyWorld* rb, ErbJointLink* l) {
  if (l->joint && physics_joint_is_valid(rb->world, l->joint)) {
    physics_joint_destroy(rb->world, l->joint, true);
    rb->joint_stats[2]++;
  }
  if (l->joint) ++*counter_of(rb, l->kind);
  l->joint = 0;
  reaction_member(rb, l, false);
}

// Made on first use and again when the handle is no longer valid. It can create a body, so it
// belongs to the serial command stage; in_sync, which runs on several lanes, reads rb->anchor_body
// as it stands.
PhysicsHandle anchor_body(EcsRigidBodyWorld* rb) {
  if (!rb->anchor_body || !physics_body_is_valid(rb->world, rb->anchor_body)) {
    PhysicsBodyDesc d = {};
    rb->anchor_body = physics_body_create(rb->world, &d);
  }
  return rb->anchor_body;
}

// A body's pose: identity for the world anchor; the entity's WorldTransform when it has one (a body
// made in this very step has no pose in the physics yet); else the physics pose.
void body_pose(EcsRigidBodyWorld* rb, u64 entity, PhysicsHandle body, v3* p, quat* q) {
  *p = v3{0, 0, 0};
  *q = quat_identity();
  if (body == rb->anchor_body) return;
  // Entity 0 stands for the world and has no component to look up.
  const WorldTransform* t = entity ? (const WorldTransform*)ecs_get(rb->ecs, entity, rb->id_world_transform) : nullptr;
  if (t) {
    *p = t->position;
    *q = t->rotation;
    return;
  }
  physics_body_get_pose(rb->world, body, p, q);
}

// The point in the body's own frame: a body at (1,0,0) without rotation maps (3,0,0) to (2,0,0). A
// zero rotation gives the origin.
v3 to_local(v3 p, quat q, v3 point) {
  f32 l = quat_dot(q, q);
  if (!(l > 0.0f)) return v3{0, 0, 0};
  return quat_rotate(quat_conj(quat_normalize(q)), v3_sub(point, p));
}

// The shortest-arc rotation taking x onto the unit vector a.
quat arc_from_x(v3 a) {
  // The quaternion before normalizing is the cross product with 1 + c as its w. For a = (0,1,0), c
  // is 0 and (0,0,1,1) is scaled to length 1, a quarter turn about z.
  f32 c = a.x;
  if (c >= 0.999999f) return quat_identity();
  // Opposite to x the cross product vanishes and 1 + c is near 0, so a half turn about z is given
  // outright.
  if (c <= -0.999999f) return quat{0, 0, 1, 0};
  v3 axis = v3_cross(v3{1, 0, 0}, a);
  quat q = {axis.x, axis.y, axis.z, 1.0f + c};
  return quat_normalize(q);
}

// Turns the anchors and rotations that the game wrote into frames relative to the bodies, which is
// what joint_desc reads. Later edits of the anchors have no effect until frames_resolved is
// cleared or entity_b switches between the world and an entity.
void resolve_frames(EcsRigidBodyWorld* rb, RigidBodyJoint* j, PhysicsHandle a, PhysicsHandle b) {
  j->frames_resolved = 1;
  j->frames_world = j->entity_b == 0;
  // These values are already relative to the bodies and are copied as they are, so no pose is
  // needed.
  if (j->local_frames) {
    j->local_anchor_a = j->anchor;
    j->local_rot_a = j->rot_a;
    j->local_anchor_b = j->anchor_b;
    j->local_rot_b = j->rot_b;
    return;
  }
  v3 pa, pb;
  quat qa, qb;
  body_pose(rb, j->entity_a, a, &pa, &qa);
  body_pose(rb, j->entity_b, b, &pb, &qb);
  quat ia = quat_conj(quat_norm_or_identity(qa)), ib = quat_conj(quat_norm_or_identity(qb));
  // For type 1 the two frames coincide in the present pose: A's frame is its own rotation, and B's
  // is A's rotation as seen from B. The current relative rotation is thus the one at which the
  // frames agree.
  if (j->type == 1) {
    j->local_anchor_a = to_local(pa, qa, j->anchor);
    j->local_anchor_b = to_local(pb, qb, j->anchor);
    j->local_rot_a = quat_identity();
    j->local_rot_b = quat_norm_or_identity(quat_mul(ib, quat_norm_or_identity(qa)));
  } else if (j->use_frames) {
    // Two separate world frames, one for A and one for B, which need not agree in the present
    // pose.
    j->local_anchor_a = to_local(pa, qa, j->anchor);
    j->local_rot_a = quat_mul(ia, quat_norm_or_identity(j->rot_a));
    j->local_anchor_b = to_local(pb, qb, j->anchor_b);
    j->local_rot_b = quat_mul(ib, quat_norm_or_identity(j->rot_b));
  } else {
    j->local_anchor_a = to_local(pa, qa, j->anchor);
    j->local_anchor_b = to_local(pb, qb, j->anchor);
    f32 l = v3_len_sq(j->axis);
    // Both bodies get the same world frame, whose x runs along the axis, so the frames coincide at
    // this pose. A zero axis leaves the world's own axes.
    quat f = l > 0.0f ? arc_from_x(v3_scale(j->axis, 1.0f / sqrtf(l))) : quat_identity();
    j->local_rot_a = quat_mul(ia, f);
    j->local_rot_b = quat_mul(ib, f);
  }
}

// Warns and leaves the drive's values unchanged. With a substep of 1/240 s the limit is 0.25 × 240
// = 60, so strength 4 and stiffness 40 give 2 × 40 = 80 and warn. True means that the warned flag
// was just set and the component's column needs a stamp.
bool stiffness_check(EcsRigidBodyWorld* rb, const RigidBodyJointDrive* d, u64 entity, u32* warned) {
  // A component warns once, until its flag is cleared. A drive without strength, or with both its
  // angular and its linear part off, is not checked.
  if (*warned || !(d->strength > 0.0f) || (d->mode == 0 && d->linear_axes == 0)) return false;
  f32 h = rb->substep_time > 0.0f ? rb->substep_time : 1.0f / 240.0f;
  f32 root = sqrtf(d->strength);
  bool stiff = (d->mode != 0 && d->spring == 0 && root * d->stiffness > 0.25f / h) ||
               (d->linear_axes != 0 && d->linear_spring == 0 && root * d->linear_stiffness > 0.25f / h);
  if (!stiff) return false;
  LOG_WARN("ecs_rigidbody", "ecs_rigidbody: drive on entity % is stiffer than % x the substep rate and is clamped", entity,
           0.25f);
  *warned = 1;
  return true;
}

// Builds the description from the resolved frames and returns its hash cut to 32 bits. Both
// in_sync and joint_sync come through here, so a component field that should cause an update has
// to end up in the description.
u32 joint_desc(const EcsRigidBodyWorld* rb, const RigidBodyJoint* j, PhysicsJointDesc* d) {
  // Clears padding as well: the hash runs over all bytes of the struct, and leftover bytes would
  // make equal joints look different.
  memset(d, 0, sizeof(*d));
  d->type = j->type;
  d->anchor_a = j->local_anchor_a;
  d->anchor_b = j->local_anchor_b;
  d->frame_a = j->local_rot_a;
  d->frame_b = j->local_rot_b;
  d->hertz = rb->joint_softness[0];
  d->damping_ratio = rb->joint_softness[1];
  if (j->type == 3 || j->type == 4) {
    // Cone angles above pi are cut to pi, here and for z.
    d->half_cone_y = j->half_cone_y < kPi ? j->half_cone_y : kPi;
    d->half_cone_z = j->half_cone_z < kPi ? j->half_cone_z : kPi;
    d->friction_torque = j->friction_torque;
    d->swing_reversed = j->type == 4 && j->half_cone_z > 0.0f && j->half_cone_y != j->half_cone_z && j->swing_reversed;
  }
  if (j->type == 2) d->friction_torque = v3{j->friction_torque.x, 0, 0};
  // A range of a full turn or more is no limit. For -4 to 1 the range is 5, below 6.28, so the
  // limit is on and its lower end is raised to -3.14. For 0.5 to 0.2 the upper end is lifted to
  // 0.5.
  if ((j->type == 2 || j->type == 4) && j->twist_max - j->twist_min < 2.0f * kPi) {
    f32 lo = j->twist_min < -kPi ? -kPi : (j->twist_min > kPi ? kPi : j->twist_min);
    f32 hi = j->twist_max > lo ? j->twist_max : lo;
    d->twist_limit = 1;
    d->twist_min = lo;
    d->twist_max = hi < kPi ? hi : kPi;
  }
  const RigidBodyJointDrive* v = &j->drive;
  // Type 1 takes no drive, so edits of its drive do not change the hash.
  if (j->type != 1) {
    d->drive_target = v->target;
    d->drive_target_velocity = v->target_velocity;
    d->drive_max_torque = v->max_torque;
    d->drive_spring = (u8)v->spring;
    d->drive_hertz = v->hertz;
    d->drive_damping_ratio = v->damping_ratio;
    d->drive_stiffness = v->stiffness;
    d->drive_damping = v->damping;
    d->drive_mode = (u8)v->mode;
    d->linear_drive_target = v->linear_target;
    d->linear_drive_max_force = v->linear_max_force;
    d->linear_drive_spring = (u8)v->linear_spring;
    d->linear_drive_hertz = v->linear_hertz;
    d->linear_drive_damping_ratio = v->linear_damping_ratio;
    d->linear_drive_stiffness = v->linear_stiffness;
    d->linear_drive_damping = v->linear_damping;
    d->linear_gravity_scale = v->linear_gravity_scale;
    d->linear_drive_axes = (u8)v->linear_axes;
    d->drive_strength = v->strength;
  }
  bool angular_drive = v->strength > 0.0f && v->mode != 0;
  // The motor gives way to an angular drive: it reaches the description only while the drive has
  // no strength or its mode is 0.
  if ((j->type == 2 || j->type == 4) && !angular_drive && j->motor_mode != 0) {
    d->motor_mode = j->motor_mode;
    d->motor_speed = j->motor_values[0];
    d->motor_target = j->motor_values[1];
    d->motor_max_torque = j->motor_max_torque;
  }
  d->limits_off = (j->type >= 2 && j->type <= 4) ? j->limits_off : 0;
  u64 h = wyhash(d, sizeof(*d), 0);
  return (u32)h;
}

// The driven body is A and the world anchor is B, whose frame is the target pose itself. Moving
// the target therefore changes the hash, and joint_apply then tries to update the joint in place.
u32 drive_desc(const RigidBodyWorldDrive* v, PhysicsJointDesc* d) {
  memset(d, 0, sizeof(*d));
  d->type = 5;
  d->anchor_a = v->local_anchor;
  d->anchor_b = v->target_pos;
  d->frame_a = v->local_rot;
  d->frame_b = v->target_rot;
  const RigidBodyJointDrive* k = &v->drive;
  quat n = quat_norm_or_identity(v->target_rot);
  // The target rotation already sits in frame_b, so the drive's own target is no rotation.
  d->drive_target = quat_identity();
  // The world velocity is turned into the target's frame and negated: with an unrotated target,
  // (0,2,0) becomes (0,-2,0).
  d->drive_target_velocity = v3_neg(quat_rotate(quat_conj(n), v->target_angular_velocity));
  d->drive_max_torque = k->max_torque;
  d->drive_spring = (u8)k->spring;
  d->drive_hertz = k->hertz;
  d->drive_damping_ratio = k->damping_ratio;
  d->drive_stiffness = k->stiffness;
  d->drive_damping = k->damping;
  d->drive_mode = (u8)k->mode;
  d->linear_drive_target = k->linear_target;
  d->linear_drive_max_force = k->linear_max_force;
  d->linear_drive_spring = (u8)k->linear_spring;
  d->linear_drive_hertz = k->linear_hertz;
  d->linear_drive_damping_ratio = k->linear_damping_ratio;
  d->linear_drive_stiffness = k->linear_stiffness;
  d->linear_drive_damping = k->linear_damping;
  d->linear_gravity_scale = k->linear_gravity_scale;
  d->linear_drive_axes = (u8)k->linear_axes;
  d->drive_strength = k->strength;
  return (u32)wyhash(d, sizeof(*d), 0);
}

// Reaches the description with the least work: nothing at an equal hash, an in-place change while
// bodies and type are the same, else destroy and create. joint_stats counts joints made, changed
// and destroyed at 0, 1 and 2.
void joint_apply(EcsRigidBodyWorld* rb, ErbJointLink* l, PhysicsHandle a, PhysicsHandle b, const PhysicsJointDesc* d,
                 u32 hash, bool report) {
  PhysicsWorld* w = rb->world;
  if (l->body_a == a && l->body_b == b) {
    if (l->joint && physics_joint_is_valid(w, l->joint)) {
      if (hash == l->hash) {
        // The wish for reactions is not part of the hash, so it is brought up to date even when
        // the joint itself stays.
        reaction_member(rb, l, report);
        return;
      }
      if (d->type == l->type && physics_joint_set(w, l->joint, d, true)) {
        l->hash = hash;
        rb->joint_stats[1]++;
        ++*counter_of(rb, l->kind);
        reaction_member(rb, l, report);
        return;
      }
    } else if (l->refused && l->hash == hash) {
      return;  // a refused description is tried again only when it changes
    }
  }
  // Reached when the bodies or the type changed, the joint is gone, or physics did not accept the
  // change in place.
  release(rb, l);
  l->body_a = a;
  l->body_b = b;
  l->hash = hash;
  l->type = d->type;
  l->joint = physics_joint_create(w, a, b, d);
  // A refused link keeps its bodies and hash, so in_sync takes the row as done until one of them
  // changes.
  l->refused = l->joint == 0;
  if (l->joint) rb->joint_stats[0]++;
  ++*counter_of(rb, l->kind);
  reaction_member(rb, l, report && l->joint != 0);
}

// Reactions are read when the game wants them or when a break threshold needs them; a threshold of
// 0 or less is off.
bool joint_asks(const RigidBodyJoint* j) { return j->report_reaction || j->break_force > 0.0f || j->break_torque > 0.0f; }

// True when the entity's link of `kind` already stands for the component as it is now.
bool in_sync(EcsRigidBodyWorld* rb, u64 entity, u32 kind, const void* component) {
  // Runs on several lanes at once and only reads. It mirrors the tests of joint_sync and
  // drive_sync: a condition added there that has to cause work needs its counterpart here, or the
  // row is not handed to the command stage.
  const ErbJointLink* l = link_find(rb, entity, kind);
  if (!l) return false;
  PhysicsJointDesc d;
  if (kind == 0) {
    const RigidBodyJoint* j = (const RigidBodyJoint*)component;
    // A broken joint needs nothing more once its link is empty. When the game clears the flag, the
    // tests below decide anew.
    if (j->broken) return l->joint == 0;
    if (!j->frames_resolved || j->frames_world != (u32)(j->entity_b == 0)) return false;
    PhysicsHandle a = ecs_rigidbody_body_of(rb, j->entity_a);
    PhysicsHandle b = j->entity_b ? ecs_rigidbody_body_of(rb, j->entity_b) : rb->anchor_body;
    if (l->body_a != a || l->body_b != b || joint_desc(rb, j, &d) != l->hash) return false;
  } else {
    const RigidBodyWorldDrive* v = (const RigidBodyWorldDrive*)component;
    if (!v->frame_resolved || l->body_a != ecs_rigidbody_body_of(rb, v->entity) || l->body_b != rb->anchor_body ||
        drive_desc(v, &d) != l->hash)
      return false;
  }
  if (l->refused) return true;
  // Covers a joint that is gone from physics although the component, the bodies and the hash still
  // match.
  if (!physics_joint_is_valid(rb->world, l->joint)) return false;
  bool asks = kind == 0 ? joint_asks((const RigidBodyJoint*)component)
                        : ((const RigidBodyWorldDrive*)component)->report_reaction != 0;
  return asks == (l->reaction_index >= 0);
}

// Runs in the command stage after new bodies are linked, so a joint made in the same step as its
// bodies finds their handles.
void joint_sync(EcsRigidBodyWorld* rb, u64 e, RigidBodyJoint* j) {
  ErbJointLink* l = link_make(rb, e, 0);
  if (j->broken) {
    release(rb, l);
    return;
  }
  PhysicsHandle a = ecs_rigidbody_body_of(rb, j->entity_a);
  PhysicsHandle b = j->entity_b ? ecs_rigidbody_body_of(rb, j->entity_b) : anchor_body(rb);
  if (!a || !b || !physics_body_is_valid(rb->world, a) || !physics_body_is_valid(rb->world, b)) {
    // A missing body breaks the joint at once. With broken set, later passes no longer ask for the
    // bodies, and the event is not repeated.
    release(rb, l);
    j->broken = 1;
    j->reaction_force = j->reaction_torque = v3{0, 0, 0};
    push_break(rb, e, v3{0, 0, 0}, v3{0, 0, 0});
    mark_changed(rb, 0, e);
    return;
  }
  bool stamp = false;
  // Moving entity_b from one entity to another keeps the frames; a switch between the world and an
  // entity resolves them anew.
  if (!j->frames_resolved || j->frames_world != (u32)(j->entity_b == 0)) {
    resolve_frames(rb, j, a, b);
    stamp = true;
  }
  if (j->type != 1) stamp |= stiffness_check(rb, &j->drive, e, &j->drive_warned);
  // drive_applied is a copy of the drive as last taken over, compared byte by byte.
  if (memcmp(&j->drive, &j->drive_applied, sizeof(j->drive)) != 0) {
    j->drive_applied = j->drive;
    stamp = true;
  }
  if (stamp) mark_changed(rb, 0, e);
  PhysicsJointDesc d;
  u32 hash = joint_desc(rb, j, &d);
  joint_apply(rb, l, a, b, &d, hash, joint_asks(j));
}

// A drive whose body is missing is not broken and raises no event, unlike a joint. Its link stays
// empty, and the body is looked for again when the row is next synced.
void drive_sync(EcsRigidBodyWorld* rb, u64 e, RigidBodyWorldDrive* v) {
  ErbJointLink* l = link_make(rb, e, 1);
  PhysicsHandle b = ecs_rigidbody_body_of(rb, v->entity);
  if (!b || !physics_body_is_valid(rb->world, b)) {
    release(rb, l);
    if (l->body_a != b) ++rb->counter_drives;
    l->body_a = b;
    return;
  }
  PhysicsHandle world_body = anchor_body(rb);
  bool stamp = false;
  // The grip on the body is fixed from its pose at the first sync; the target pose may move
  // afterwards without resolving it again.
  if (!v->frame_resolved) {
    v3 p;
    quat q;
    body_pose(rb, v->entity, b, &p, &q);
    v->local_anchor = to_local(p, q, v->anchor);
    v->local_rot = quat_mul(quat_conj(q), v->anchor_rot);
    v->frame_resolved = 1;
    stamp = true;
  }
  stamp |= stiffness_check(rb, &v->drive, e, &v->drive_warned);
  if (stamp) mark_changed(rb, 1, e);
  PhysicsJointDesc d;
  u32 hash = drive_desc(v, &d);
  joint_apply(rb, l, b, world_body, &d, hash, v->report_reaction != 0);
}

void* component_of(EcsRigidBodyWorld* rb, u64 entity, u32 kind) {
  return ecs_get(rb->ecs, entity, kind ? rb->id_world_drive : rb->id_joint);
}

// A removed joint or drive component takes its link and joint with it.
void joint_removed(EcsWorld* world, u64 entity, u32 kind) {
  EcsRigidBodyWorld* rb = ecs_rigidbody_world(world);
  if (!rb || !rb->world || !rb->joint_query) return;
  ErbJointLink* l = link_find(rb, entity, kind);
  if (!l) return;
  // Released first, because link_free drops the link without destroying its joint.
  release(rb, l);
  link_free(rb, l);
  ++*counter_of(rb, kind);
}

void joint_on_remove(EcsWorld* world, u64 entity, const EcsComponentInfo*) { joint_removed(world, entity, 0); }
void drive_on_remove(EcsWorld* world, u64 entity, const EcsComponentInfo*) { joint_removed(world, entity, 1); }

}  // namespace

// Builds the queries as an array indexed by kind, 0 for joints and 1 for drives, and hooks the
// removal of both components. A null joint_query makes removal, detection and sync return early.
void ecs_rigidbody_joints_init(EcsRigidBodyWorld* rb, EcsWorld* world) {
  rb->id_joint = ecs_component_register(world, sizeof(RigidBodyJoint), alignof(RigidBodyJoint), "RigidBodyJoint");
  rb->id_world_drive =
      ecs_component_register(world, sizeof(RigidBodyWorldDrive), alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive");
  rb->joint_query = (EcsQuery*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(EcsQuery) * 2, 64, 1);
  ecs_query_init(&rb->joint_query[0], world, kJointTerms, 1);
  ecs_query_cache(&rb->joint_query[0]);
  ecs_query_init(&rb->joint_query[1], world, kDriveTerms, 1);
  ecs_query_cache(&rb->joint_query[1]);
  ecs_component_on_remove(world, rb->id_joint, &joint_on_remove);
  ecs_component_on_remove(world, rb->id_world_drive, &drive_on_remove);
}

// Collects the lane's share of rows that are out of sync. The list lives in the lane's arena, so
// this has to come after the inbound pass has reset that arena; the command stage of the same step
// reads it.
void ecs_rigidbody_joint_detect(EcsRigidBodyWorld* rb, u32 lane, u32 lanes) {
  ErbSyncLane* s = &rb->sync_lanes[lane];
  s->candidates = nullptr;
  s->candidate_count = s->candidate_capacity = 0;
  if (lane == 0) rb->joint_stats[0] = rb->joint_stats[1] = rb->joint_stats[2] = 0;  // this step's counts
  if (!rb->joint_query) return;
  // A destroyed body can invalidate joints without a change to their own tables, so unchanged
  // tables are checked as well in that case.
  bool removed = __atomic_load_n(&rb->body_destroyed, __ATOMIC_RELAXED) != 0;
  Arena* arena = rb->lanes[lane].arena;
  for (u32 kind = 0; kind < 2; ++kind) {
    u32 size = kind ? sizeof(RigidBodyWorldDrive) : sizeof(RigidBodyJoint);
    EcsIter it;
    ecs_query_iter(&it, &rb->joint_query[kind]);
    while (ecs_iter_next(&it)) {
      // Every lane compares every table so that its own monitors stay current.
      if (!erb_sync_table_bits(rb, lane, &it, 2 + kind) && !removed) continue;
      const u8* column = (const u8*)ecs_iter_column(&it, 0);
      u64 share = lane_split_range(lane, lanes, (u32)it.count);
      for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
        if (in_sync(rb, it.entities[r], kind, column + (u64)size * r)) continue;
        if (s->candidate_count == s->candidate_capacity) {
          u32 cap = s->candidate_capacity ? s->candidate_capacity * 2 : 8;
          ErbJointCandidate* fresh = (ErbJointCandidate*)arena_alloc(arena, sizeof(ErbJointCandidate) * cap, 16, 0);
          if (s->candidate_count) memcpy(fresh, s->candidates, sizeof(ErbJointCandidate) * s->candidate_count);
          s->candidates = fresh;
          s->candidate_capacity = cap;
        }
        s->candidates[s->candidate_count++] = ErbJointCandidate{it.entities[r], kind};
      }
    }
  }
  // The command hook runs only when commands are pending. Without this mark, a step with no other
  // commands would pass over the candidates.
  if (s->candidate_count) physics_world_mark_lane_commands(rb->world);
}

// With full set, all joints and drives are tested again instead of taking the lanes' candidates.
// That is asked for when bodies were rebuilt in this step, since the new handles were not linked
// yet while the lanes were detecting.
void ecs_rigidbody_joints_sync_changed(EcsRigidBodyWorld* rb, bool full) {
  if (!rb->joint_query || !rb->sync_lanes) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u32 n = 0;
  JointRow* rows = nullptr;
  if (full) {
    u32 total = (u32)ecs_query_count(&rb->joint_query[0]) + (u32)ecs_query_count(&rb->joint_query[1]);
    // One spare row keeps the size above zero when there are no joints.
    rows = (JointRow*)arena_alloc(scope.arena, sizeof(JointRow) * (total + 1), 16, 0);
    for (u32 kind = 0; kind < 2; ++kind) {
      u32 size = kind ? sizeof(RigidBodyWorldDrive) : sizeof(RigidBodyJoint);
      EcsIter it;
      ecs_query_iter(&it, &rb->joint_query[kind]);
      while (ecs_iter_next(&it)) {
        u8* column = (u8*)ecs_iter_column(&it, 0);
        for (i32 i = 0; i < it.count && n < total; ++i)
          if (!in_sync(rb, it.entities[i], kind, column + (u64)size * i))
            rows[n++] = JointRow{(u64)ecs_id_index(it.entities[i]) * 2 + kind, it.entities[i], nullptr};
      }
    }
  } else {
    u32 total = 0;
    for (u32 l = 0; l < rb->lane_slots; ++l) total += rb->sync_lanes[l].candidate_count;
    rows = (JointRow*)arena_alloc(scope.arena, sizeof(JointRow) * (total + 1), 16, 0);
    for (u32 l = 0; l < rb->lane_slots; ++l) {
      const ErbSyncLane* s = &rb->sync_lanes[l];
      for (u32 i = 0; i < s->candidate_count; ++i) {
        const ErbJointCandidate* c = &s->candidates[i];
        rows[n++] = JointRow{(u64)ecs_id_index(c->entity) * 2 + c->kind, c->entity, nullptr};
      }
    }
  }
  // Emptied in the full case too, so that no candidates are left for a later call.
  for (u32 l = 0; l < rb->lane_slots; ++l) rb->sync_lanes[l].candidate_count = 0;
  // Entity order, a joint before a drive of the same entity (keys are unique).
  qsort(rows, n, sizeof(JointRow), joint_row_order);
  for (u32 r = 0; r < n; ++r) {
    u32 kind = (u32)(rows[r].key & 1);
    void* c = component_of(rb, rows[r].entity, kind);
    if (!c) continue;
    if (kind) drive_sync(rb, rows[r].entity, (RigidBodyWorldDrive*)c);
    else joint_sync(rb, rows[r].entity, (RigidBodyJoint*)c);
  }
  temp_scope_end(&scope);
}


// After the step, on every lane: the reactions of the lane's share of the reaction list written
// back; joints over their thresholds are set broken, destroyed and listed with their reaction.
// The lane writes only its entries' components and its own lists.
void ecs_v2_joint_reactions(EcsRigidBodyWorld* rb, u32 lane, u32 lanes) {
  ErbLane* ln = &rb->lanes[lane];
  ln->break_count = 0;
  ln->stamp_count = 0;
  u64 share = lane_split_range(lane, lanes, rb->reaction_count);
  EcsTable* last_table = nullptr;
  // 2 is neither kind, so the first entry handled adds a stamp.
  u32 last_kind = 2;
  for (u32 i = lane_range_begin(share), end = lane_range_end(share); i < end; ++i) {
    const ErbReactionEntry e = rb->reactions[i];
    const ErbJointLink* l = link_find(rb, e.entity, e.kind);
    if (!l || !l->joint) continue;
    EcsEntityRecord* rec = ecs_entity_record(rb->ecs, e.entity);
    if (!rec || !rec->table) continue;
    u64 id = e.kind ? rb->id_world_drive : rb->id_joint;
    void* component = ecs_get(rb->ecs, e.entity, id);
    if (!component) continue;
    // One stamp covers a run of entries from the same table and kind. Tables are shared between
    // lanes, so stamps are noted here and written by lane 0 in the merge.
    if (rec->table != last_table || e.kind != last_kind) {
      last_table = rec->table;
      last_kind = e.kind;
      ln->stamps = erb_list_grow(ln->arena, ln->stamps, &ln->stamp_capacity, ln->stamp_count + 1);
      ln->stamps[ln->stamp_count++] = ErbColumnStamp{rec->table, id};
    }
    v3 f = {0, 0, 0}, t = {0, 0, 0};
    // A joint that yields no reaction counts as zero, which clears the last step's values and
    // cannot pass a threshold.
    if (!physics_joint_get_reaction(rb->world, l->joint, &f, &t)) f = t = v3{0, 0, 0};
    if (e.kind == 1) {
      RigidBodyWorldDrive* v = (RigidBodyWorldDrive*)component;
      v->reaction_force = f;
      v->reaction_torque = t;
      continue;
    }
    RigidBodyJoint* j = (RigidBodyJoint*)component;
    j->reaction_force = f;
    j->reaction_torque = t;
    // Compared as squares to save the root: a limit of 10 and a force of (6,9,0) give 117 > 100,
    // so the joint breaks.
    if ((j->break_force > 0.0f && v3_len_sq(f) > j->break_force * j->break_force) ||
        (j->break_torque > 0.0f && v3_len_sq(t) > j->break_torque * j->break_torque)) {
      j->broken = 1;
      // The link keeps its old handle for the moment. Links and the reaction list are shared by
      // the lanes, so the merge clears them.
      if (physics_joint_is_valid(rb->world, l->joint)) physics_joint_destroy(rb->world, l->joint, true);
      ln->breaks = erb_list_grow(ln->arena, ln->breaks, &ln->break_capacity, ln->break_count + 1);
      ln->breaks[ln->break_count++] = ErbJointBreak{e.entity, f, t};
    }
  }
}

// Lane 0, after every lane's reactions: the lanes' breaks follow the missing-body events in lane
// order; each broken joint's link lets go of its joint and leaves the reaction list (in that
// order, so the list's order does not depend on the lane count); the events are ordered by entity.
void ecs_v2_joint_breaks_merge(EcsRigidBodyWorld* rb, u32 lanes) {
  for (u32 lane = 0; lane < lanes; ++lane) {
    ErbLane* ln = &rb->lanes[lane];
    for (u32 i = 0; i < ln->stamp_count; ++i) {
      EcsTable* t = ln->stamps[i].table;
      i32 c = ecs_table_column_index(t, ln->stamps[i].component);
      if (c >= 0) ecs_table_set_column_tick(t, c, rb->step_tick);
    }
    ln->stamp_count = 0;
    for (u32 i = 0; i < ln->break_count; ++i) {
      const ErbJointBreak b = ln->breaks[i];
      push_break(rb, b.entity, b.force, b.torque);
      ErbJointLink* l = link_find(rb, b.entity, 0);
      if (!l) continue;
      // release would not do here: the lane has already destroyed the joint, so release would find
      // a dead handle and leave it out of joint_stats[2].
      if (l->joint) {
        rb->joint_stats[2]++;
        ++*counter_of(rb, 0);
      }
      l->joint = 0;
      reaction_member(rb, l, false);
    }
    ln->break_count = 0;
  }
  // Stable insertion sort by the entity's low 32 bits taken as a signed number.
  ErbJointBreak* list = rb->joint_breaks;
  // Signed order puts an id whose low bits are 0x80000001 before 1. Moving past strictly greater
  // entries keeps events of the same entity in the order they were added.
  for (u32 i = 1; i < rb->joint_break_count; ++i) {
    ErbJointBreak x = list[i];
    u32 k = i;
    while (k > 0 && (i32)(u32)list[k - 1].entity > (i32)(u32)x.entity) {
      list[k] = list[k - 1];
      --k;
    }
    list[k] = x;
  }
}

// The next step starts the list from empty and can replace the array when it grows, so the pointer
// should not be kept across steps.
const ErbJointBreak* ecs_rigidbody_joint_breaks(const EcsRigidBodyWorld* rb, u32* out_count) {
  *out_count = rb->joint_break_count;
  return rb->joint_breaks;
}

PhysicsHandle ecs_rigidbody_joint_of(const EcsRigidBodyWorld* rb, u64 entity, u32 kind) {
  // The range test comes first because kind indexes the per-kind arrays in link_find. The result
  // is also 0 for a link whose joint broke or was refused.
  const ErbJointLink* l = kind < 2 ? link_find(rb, entity, kind) : nullptr;
  return l ? l->joint : 0;
}
