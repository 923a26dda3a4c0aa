/*
 * Queues changes to bodies as commands and later applies them to the world's rows. The queuing
 * functions check and pack their arguments into payload floats; phys_apply_command matches the
 * handle's generation with the slot and passes the payload to the function for its kind. A body is
 * found through its slot's set and row, and one row number serves the state, mass, velocity and
 * force arrays. Waking can move a body to another set, so rows are looked up after phys_body_wake.
 * Destruction releases contacts and joints before the body's row and slot.
 */
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

bool phys_mass_data_check(const PhysicsMassData* m);
void phys_mass_row_finish(PhysMassRow* m, u32 locks);
void phys_slot_free(PhysicsWorld* w, u32 slot);
void phys_shape_release(PhysicsWorld* w, u32 si);

// ---- pushing ---------------------------------------------------------------------------------

void phys_command_push(PhysicsWorld* w, const PhysCommand* c) {
  QX_ASSERTF(w != nullptr, "physics: a command needs a world");
  PhysLaneCommands* lc = phys_lane_commands(w);
  if (lc->count == lc->capacity) {
    u32 cap = lc->capacity ? lc->capacity * 2 : PHYS_DEFAULT_COMMANDS_PER_LANE;
    // The list is stored back because the realloc may move it; pointers to earlier commands must
    // not be kept across a push.
    PhysCommand* p = (PhysCommand*)arena_realloc(lc->arena, lc->commands, sizeof(PhysCommand) * (u64)cap, 0);
    QX_ASSERTF(p != nullptr, "physics: out of memory growing an array to %", sizeof(PhysCommand) * (u64)cap);
    lc->commands = p;
    lc->capacity = cap;
  }
  lc->commands[lc->count++] = *c;
}

// Packs a handle and up to seven floats, the most that callers here send. Unused payload entries
// are zero.
static void phys_push(PhysicsWorld* w, PhysicsHandle h, u32 kind, u32 sub, const f32* payload, u32 n) {
  PhysCommand c;
  memset(&c, 0, sizeof(c));
  c.index = physics_handle_index(h);
  c.generation = physics_handle_generation(h);
  c.kind = kind;
  c.sub = sub;
  for (u32 i = 0; i < n; ++i) c.payload[i] = payload[i];
  phys_command_push(w, &c);
}

// Returns true when the value was refused, so callers leave at once. The check sits at queuing
// time, where the log can still name the operation that brought the bad value.
static bool phys_refuse_non_finite(const char* op, bool finite) {
  if (!finite) LOG_ERROR("physics", "%: a non-finite value was refused", op);
  return !finite;
}

// ---- queuing operations ----------------------------------------------------------------------

void phys_body_destroy(PhysicsWorld* w, PhysicsHandle h) { phys_push(w, h, PHYS_CMD_DESTROY_BODY, 0, nullptr, 0); }

// The handle is not checked here. A body that is gone by the time of application is caught by the
// generation test in phys_apply_command.
void phys_body_set_velocity(PhysicsWorld* w, PhysicsHandle h, v3 lin, v3 ang) {
  QX_ASSERTF(w != nullptr, "physics_body_set_velocity: no world");
  if (phys_refuse_non_finite("physics_body_set_velocity", v3_finite(lin) && v3_finite(ang))) return;
  f32 p[6] = {lin.x, lin.y, lin.z, ang.x, ang.y, ang.z};
  phys_push(w, h, PHYS_CMD_VELOCITY, 0, p, 6);
}

// True when the motion reaches the sleeping body's threshold.
static bool phys_motion_reaches_threshold(const PhysicsWorld* w, u32 slot, v3 lin, v3 ang) {
  const PhysBodySlot* sl = &w->slots[slot];
  const PhysMassRow* m = &w->sets[sl->set].masses[sl->row];
  v3 r = v3{ang.x * m->extent.x, ang.y * m->extent.y, ang.z * m->extent.z};
  f32 motion = sqrtf(v3_len_sq(lin)) + sqrtf(v3_len_sq(r));
  return motion >= w->bodies[slot].sleep_threshold;
}

// Unlike phys_body_set_velocity this looks at the body at once: dead handles, static bodies and
// sleeping bodies with too little motion queue nothing. That keeps a small repeated velocity from
// waking a sleeper.
void phys_body_set_velocity_if_moving(PhysicsWorld* w, PhysicsHandle h, v3 lin, v3 ang) {
  if (!w || (h >> 32) == 0 || !phys_handle_live(w, h)) return;
  if (phys_refuse_non_finite("physics_body_set_velocity_if_moving", v3_finite(lin) && v3_finite(ang))) return;
  u32 slot = physics_handle_index(h);
  i32 set = w->slots[slot].set;
  if (w->bodies[slot].type == PHYSICS_BODY_STATIC) return;
  if (set >= (i32)PHYS_SET_FIRST_SLEEPING && !phys_motion_reaches_threshold(w, slot, lin, ang)) return;
  f32 p[6] = {lin.x, lin.y, lin.z, ang.x, ang.y, ang.z};
  phys_push(w, h, PHYS_CMD_VELOCITY, 0, p, 6);
}

void phys_body_set_transform(PhysicsWorld* w, PhysicsHandle h, v3 pos, quat rot) {
  QX_ASSERTF(w != nullptr, "physics_body_set_transform: no world");
  // Refused before it is queued, because the transform goes straight into the body's state and
  // from there into its tree boxes.
  if (phys_refuse_non_finite("physics_body_set_transform", v3_finite(pos) && quat_finite(rot))) return;
  rot = quat_or_identity(rot);
  f32 p[7] = {pos.x, pos.y, pos.z, rot.x, rot.y, rot.z, rot.w};
  phys_push(w, h, PHYS_CMD_TRANSFORM, 0, p, 7);
}

// Asks that the point's velocity along dir be at least target. The impulse is worked out when the
// command is applied, from the velocity the body has by then.
void phys_body_apply_point_velocity(PhysicsWorld* w, PhysicsHandle h, v3 point, v3 dir, f32 target) {
  QX_ASSERTF(w != nullptr, "physics_body_apply_point_velocity: no world");
  if (phys_refuse_non_finite("physics_body_apply_point_velocity", v3_finite(point) && v3_finite(dir) && f32_finite(target)))
    return;
  f32 p[7] = {point.x, point.y, point.z, dir.x, dir.y, dir.z, target};
  phys_push(w, h, PHYS_CMD_POINT_VELOCITY, 0, p, 7);
}

void phys_body_set_awake(PhysicsWorld* w, PhysicsHandle h, u32 awake) {
  phys_push(w, h, awake ? PHYS_CMD_WAKE : PHYS_CMD_SLEEP, 0, nullptr, 0);
}

static void phys_push_vector(PhysicsWorld* w, PhysicsHandle h, u32 kind, v3 v, v3 point, u32 mode, const char* op) {
  QX_ASSERTF(w != nullptr, "%: no world", op);
  if (phys_refuse_non_finite(op, v3_finite(v) && v3_finite(point))) return;
  // The mode travels as a float in the seventh payload entry; such small whole numbers survive the
  // conversion both ways.
  f32 p[7] = {v.x, v.y, v.z, point.x, point.y, point.z, (f32)mode};
  phys_push(w, h, kind, 0, p, 7);
}

void phys_body_apply_impulse_at(PhysicsWorld* w, PhysicsHandle h, v3 j, v3 point) {
  phys_push_vector(w, h, PHYS_CMD_IMPULSE, j, point, PHYS_APPLY_AT_POINT, "physics_body_apply_impulse_at");
}
void phys_body_apply_linear_impulse(PhysicsWorld* w, PhysicsHandle h, v3 j) {
  phys_push_vector(w, h, PHYS_CMD_IMPULSE, j, v3{0, 0, 0}, PHYS_APPLY_LINEAR, "physics_body_apply_linear_impulse");
}
void phys_body_apply_angular_impulse(PhysicsWorld* w, PhysicsHandle h, v3 j) {
  phys_push_vector(w, h, PHYS_CMD_IMPULSE, j, v3{0, 0, 0}, PHYS_APPLY_ANGULAR, "physics_body_apply_angular_impulse");
}

// Forces of zero squared length queue nothing.
void phys_body_apply_force_at(PhysicsWorld* w, PhysicsHandle h, v3 f, v3 point) {
  // Applying a force wakes the body, so a zero force sent each frame would keep it from sleeping.
  // A NaN length does not equal zero and goes on to the refusal in phys_push_vector.
  if (v3_len_sq(f) == 0.0f) return;
  phys_push_vector(w, h, PHYS_CMD_FORCE, f, point, PHYS_APPLY_AT_POINT, "physics_body_apply_force_at");
}
void phys_body_apply_force(PhysicsWorld* w, PhysicsHandle h, v3 f) {
  if (v3_len_sq(f) == 0.0f) return;
  phys_push_vector(w, h, PHYS_CMD_FORCE, f, v3{0, 0, 0}, PHYS_APPLY_LINEAR, "physics_body_apply_force");
}
void phys_body_apply_torque(PhysicsWorld* w, PhysicsHandle h, v3 t) {
  if (v3_len_sq(t) == 0.0f) return;
  phys_push_vector(w, h, PHYS_CMD_FORCE, t, v3{0, 0, 0}, PHYS_APPLY_ANGULAR, "physics_body_apply_torque");
}

// Turns a target pose into the velocity that reaches it in dt and queues that. Returns 1 when a
// command was queued and 0 otherwise, which covers refused values, pending and static bodies, and
// sleepers whose motion stays below their threshold.
static u32 phys_move_kinematic_impl(PhysicsWorld* w, PhysicsHandle h, v3 pos, quat rot, f32 dt, u32 sub) {
  if (!w || !phys_handle_live(w, h)) return 0;
  u32 slot = physics_handle_index(h);
  i32 set = w->slots[slot].set;
  // The negated comparison also rejects a NaN dt. A pending body is turned away because it has no
  // row in a set to read its pose from.
  if (set == PHYS_SLOT_PENDING || w->bodies[slot].type == PHYSICS_BODY_STATIC || !(dt > 0.0f)) return 0;
  if (!v3_finite(pos) || !quat_finite(rot) || !f32_finite(dt)) {
    LOG_ERROR("physics", "physics_body_move_kinematic: a non-finite value was refused");
    return 0;
  }
  const PhysBodyStateRow* st = &w->sets[set].states[w->slots[slot].row];
  f32 hinv = 1.0f / dt;
  quat q0 = st->rotation;
  quat q1 = quat_normalize(rot);
  // Linear velocity belongs to the center of mass, so the target is that center in the new pose
  // and not the body's origin. A turn about an offset center thus gets the linear part it needs.
  v3 target_center = v3_add(pos, quat_rotate(q1, st->local_center));
  v3 lin = v3_scale(v3_sub(target_center, st->world_center), hinv);
  // q and -q are the same rotation. Flipping the sign when the dot product is negative picks the
  // shorter way round.
  if (quat_dot(q1, q0) < 0.0f) q1 = quat{-q1.x, -q1.y, -q1.z, -q1.w};
  quat d = quat_mul(q1, quat_conj(q0));
  // Twice the vector part over dt is 2 sin(angle / 2) / dt, close to angle / dt for small turns. A
  // turn of 0.2 rad in 0.1 s gives about 1.997 rad/s where 2 would be exact; large turns fall
  // shorter.
  v3 ang = v3{2.0f * hinv * d.x, 2.0f * hinv * d.y, 2.0f * hinv * d.z};
  if (set >= (i32)PHYS_SET_FIRST_SLEEPING && !phys_motion_reaches_threshold(w, slot, lin, ang)) return 0;
  f32 p[6] = {lin.x, lin.y, lin.z, ang.x, ang.y, ang.z};
  phys_push(w, h, PHYS_CMD_VELOCITY, sub, p, 6);
  return 1;
}

u32 phys_body_move_kinematic(PhysicsWorld* w, PhysicsHandle h, v3 pos, quat rot, f32 dt) {
  return phys_move_kinematic_impl(w, h, pos, rot, dt, 0);
}

// Does the same with sub = 1, and notes the handle in the lane's held list when no velocity was
// queued. The list therefore also receives handles that were dead or had their values refused.
u32 phys_body_move_kinematic_queued(PhysicsWorld* w, PhysicsHandle h, v3 pos, quat rot, f32 dt) {
  u32 queued = phys_move_kinematic_impl(w, h, pos, rot, dt, 1);
  if (!queued && w) {
    PhysLaneCommands* lc = phys_lane_commands(w);
    if (lc->held_count == lc->held_capacity) {
      u32 cap = lc->held_capacity ? lc->held_capacity * 2 : PHYS_HELD_START;
      u64* p = (u64*)arena_alloc(lc->prepared_arena, sizeof(u64) * cap, 16, 0);
      // The arena gives a new block rather than growing the old one, so the handles gathered so
      // far are copied over.
      if (lc->held_count) memcpy(p, lc->held, sizeof(u64) * lc->held_count);
      lc->held = p;
      lc->held_capacity = cap;
    }
    lc->held[lc->held_count++] = h;
  }
  return queued;
}

void phys_body_set_locks(PhysicsWorld* w, PhysicsHandle h, u32 locks) {
  // A value at or above the limit has bits outside the lock set, and shifted into a row's flags it
  // would spill over into others.
  if (locks >= PHYSICS_LOCK_LIMIT) {
    LOG_ERROR("physics", "physics_body_set_locks: % is not a PHYSICS_LOCK_* set", locks);
    return;
  }
  phys_push(w, h, PHYS_CMD_LOCKS, locks, nullptr, 0);
}

void phys_body_set_max_speeds(PhysicsWorld* w, PhysicsHandle h, f32 lin, f32 ang) {
  // Zero stands for no limit of the body's own. Negative values and NaN fail the comparison and
  // become zero too.
  f32 p[2] = {lin > 0.0f ? lin : 0.0f, ang > 0.0f ? ang : 0.0f};
  phys_push(w, h, PHYS_CMD_MAX_SPEEDS, 0, p, 2);
}

// Looks at the body when the command is queued. The functions that apply mass do not test the type
// again, so this is where static and kinematic bodies are kept out.
static bool phys_is_live_dynamic(const PhysicsWorld* w, PhysicsHandle h, const char* op) {
  if (!phys_handle_live(w, h) || w->bodies[physics_handle_index(h)].type != PHYSICS_BODY_DYNAMIC) {
    LOG_ERROR("physics", "%: not a dynamic body", op);
    return false;
  }
  return true;
}

void phys_body_set_mass_data(PhysicsWorld* w, PhysicsHandle h, const PhysicsMassData* m) {
  if (!phys_is_live_dynamic(w, h, "physics_body_set_mass_data")) return;
  if (!m || !phys_mass_data_check(m)) {
    LOG_ERROR("physics", "physics_body_set_mass_data: the mass data is not finite, non-negative and of non-negative determinant");
    return;
  }
  f32 a[7] = {m->center.x, m->center.y, m->center.z, m->mass, m->xx, m->yy, m->zz};
  f32 b[3] = {m->xy, m->xz, m->yz};
  // The ten numbers need two commands, sub 0 with center, mass and diagonal, and sub 1 with the
  // off-diagonal terms. They must stay next to each other on the lane, because phys_apply_command
  // takes the second half from the following command.
  phys_push(w, h, PHYS_CMD_MASS, 0, a, 7);
  phys_push(w, h, PHYS_CMD_MASS, 1, b, 3);
}

void phys_body_set_mass(PhysicsWorld* w, PhysicsHandle h, f32 mass) {
  if (!phys_is_live_dynamic(w, h, "physics_body_set_mass")) return;
  if (!(mass > 0.0f) || !f32_finite(mass)) {
    LOG_ERROR("physics", "physics_body_set_mass: % is not a positive finite mass", mass);
    return;
  }
  // The mass sits in entry 3, as in the mass data command; sub 2 tells the two apart.
  f32 p[4] = {0, 0, 0, mass};
  phys_push(w, h, PHYS_CMD_MASS, 2, p, 4);
}

// ---- applying --------------------------------------------------------------------------------

static v3 phys_lock_linear(v3 v, u32 flags) {
  u32 lk = (flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT;
  return v3{(lk & PHYSICS_LOCK_LINEAR_X) ? 0.0f : v.x, (lk & PHYSICS_LOCK_LINEAR_Y) ? 0.0f : v.y,
            (lk & PHYSICS_LOCK_LINEAR_Z) ? 0.0f : v.z};
}

static v3 phys_lock_angular(v3 v, u32 flags) {
  u32 lk = (flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT;
  return v3{(lk & PHYSICS_LOCK_ANGULAR_X) ? 0.0f : v.x, (lk & PHYSICS_LOCK_ANGULAR_Y) ? 0.0f : v.y,
            (lk & PHYSICS_LOCK_ANGULAR_Z) ? 0.0f : v.z};
}

static v3 phys_clamp_speed(v3 v, f32 max) {
  f32 sq = v3_len_sq(v);
  if (sq > max * max) return v3_scale(v, max / sqrtf(sq));
  return v;
}

static v3 payload_v3(const PhysCommand* c, u32 at) { return v3{c->payload[at], c->payload[at + 1], c->payload[at + 2]}; }

// mass_table is a copy indexed by body slot and not by row, so it stays valid when the body
// changes sets. The snapshot section is invalidated before the copy is written.
static void phys_refresh_mass_table(PhysicsWorld* w, u32 slot, const PhysMassRow* m) {
  phys_snapshot_invalidate_section(w, 0);
  w->mass_table[slot] = *m;
  w->mass_table[slot].mass_table_index = slot;
}

static void phys_apply_create(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  QX_ASSERTF(c->sub < w->creation_count, "physics: creation record % is past %", c->sub, w->creation_count);
  // Taken as a copy, since the mass row is changed below before it goes into the set.
  PhysCreationRecord rec = w->creations[c->sub];
  PhysBody* b = &w->bodies[slot];
  u32 set;
  if (b->type == PHYSICS_BODY_STATIC) {
    set = PHYS_SET_STATIC;
  } else if (rec.start_asleep) {
    // A body created asleep gets a sleeping set of its own.
    set = phys_body_set_create(w);
    w->created_asleep_count++;
  } else {
    set = PHYS_SET_AWAKE;
    // The reservation also counts the bodies created asleep so far, on top of the awake ones and
    // this one.
    phys_body_set_reserve(w, PHYS_SET_AWAKE, w->created_asleep_count + w->sets[PHYS_SET_AWAKE].count + 1);
  }
  rec.mass.mass_table_index = slot;
  PhysVelocityRow v = {};
  v.linear_velocity = rec.linear_velocity;
  v.angular_velocity = rec.angular_velocity;
  phys_body_set_push(w, set, slot, &rec.state, &rec.mass, &v);
  phys_snapshot_invalidate_section(w, 0);
  // The count is a high-water mark over slots: with a count of 4, creating slot 9 raises it to 10.
  w->mass_table_count = w->mass_table_count > slot + 1 ? w->mass_table_count : slot + 1;
  phys_refresh_mass_table(w, slot, &rec.mass);
  if (b->type != PHYSICS_BODY_STATIC) {
    phys_island_create_for(w, slot);
    if (set >= PHYS_SET_FIRST_SLEEPING) {
      // The new island is entered in the sleeping set's list, and isl->set_row remembers its place
      // there. The two must stay in step.
      PhysIsland* isl = &w->islands[b->island];
      isl->set = (i32)set;
      PhysBodySet* s = &w->sets[set];
      s->islands = (i32*)phys_array_reserve(w, s->islands, s->island_count, &s->island_capacity, s->island_count + 1, sizeof(i32));
      isl->set_row = s->island_count;
      s->islands[s->island_count++] = b->island;
    }
  }
  // The proxies follow the push into the set, because both the tree and the box are chosen from
  // the slot's set and row.
  if (!rec.from_batch) phys_body_update_proxies(w, slot);
  phys_body_record_sensor_moved(w, slot);
  w->created_bodies++;
}

static void phys_apply_transform(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  PhysBodySlot* sl = &w->slots[slot];
  PhysBodySet* s = &w->sets[sl->set];
  s->changed = 0;
  // The boxes are recorded on both sides of the move, so that sensors are told of the place left
  // as well as the place reached.
  phys_body_record_sensor_moved(w, slot);
  PhysBodyStateRow* st = &s->states[sl->row];
  st->position = payload_v3(c, 0);
  st->rotation = quat{c->payload[3], c->payload[4], c->payload[5], c->payload[6]};
  // The world center is derived from position, rotation and local center, so it has to be
  // recomputed before the boxes or any velocity work use it.
  st->world_center = v3_add(st->position, quat_rotate(quat_normalize(st->rotation), st->local_center));
  phys_body_update_proxies(w, slot);
  phys_body_record_sensor_moved(w, slot);
}

// A sleeping body stays asleep when the new velocity is exactly zero; anything else wakes it.
// After that the body is in the awake set, the one whose velocity row is written here.
static void phys_apply_velocity(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  PhysBody* b = &w->bodies[slot];
  if (b->type == PHYSICS_BODY_STATIC) return;
  v3 lin = payload_v3(c, 0), ang = payload_v3(c, 3);
  if (w->slots[slot].set >= (i32)PHYS_SET_FIRST_SLEEPING) {
    if (lin.x == 0 && lin.y == 0 && lin.z == 0 && ang.x == 0 && ang.y == 0 && ang.z == 0) return;
    phys_body_wake(w, slot);
  }
  // The slot's row is read after the wake, which may have changed it. Locked axes are zeroed so
  // that the stored velocity never points along them.
  PhysVelocityRow* v = &w->sets[PHYS_SET_AWAKE].velocities[w->slots[slot].row];
  v->linear_velocity = phys_lock_linear(lin, v->flags);
  v->angular_velocity = phys_lock_angular(ang, v->flags);
}

static void phys_apply_point_velocity(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  if (w->bodies[slot].type != PHYSICS_BODY_DYNAMIC) return;
  phys_body_wake(w, slot);
  u32 row = w->slots[slot].row;
  PhysBodySet* s = &w->sets[PHYS_SET_AWAKE];
  PhysVelocityRow* v = &s->velocities[row];
  const PhysBodyStateRow* st = &s->states[row];
  f32 ii[6];
  phys_world_inv_inertia(&s->masses[row], st->rotation, ii);
  v3 r = v3_sub(payload_v3(c, 0), st->world_center);
  v3 n = payload_v3(c, 3);
  f32 target = c->payload[6];
  f32 mi = st->inv_mass;
  v3 rn = v3_cross(r, n);
  // k is the velocity gained along n at the point per unit of impulse, from the linear and the
  // angular part. It takes n as a unit vector, since the inverse mass enters unscaled.
  f32 k = mi + v3_dot(rn, phys_sym_mul(ii, rn));
  v3 vp = v3_add(v->linear_velocity, v3_cross(v->angular_velocity, r));
  // With k = 0.5, target 3 and a present speed of 1 along n, lambda is (3 - 1) / 0.5 = 4. If the
  // point lies in line with the center, the body gains 0.5 * 4 = 2 and reaches 3. A body that
  // cannot be moved has k = 0 and gets no impulse.
  f32 lambda = k > 0.0f ? (target - v3_dot(n, vp)) / k : 0.0f;
  // A negative impulse would slow a point that is already faster than the target, so it is cut to
  // zero.
  lambda = lambda > 0.0f ? lambda : 0.0f;
  v->linear_velocity = phys_clamp_speed(v3_add(v->linear_velocity, v3_scale(n, mi * lambda)), w->max_linear_speed);
  v->angular_velocity = v3_add(v->angular_velocity, phys_sym_mul(ii, v3_cross(r, v3_scale(n, lambda))));
}

// Puts the whole island to sleep, not the body alone. Bodies without an island, and worlds with
// sleeping turned off, are left as they are.
static void phys_apply_sleep(PhysicsWorld* w, u32 slot) {
  if (w->slots[slot].set != (i32)PHYS_SET_AWAKE || !w->sleep_enabled) return;
  i32 island = w->bodies[slot].island;
  if (island < 0) return;
  // An island that goes to sleep must not remain the candidate for splitting, nor keep waiting for
  // a split.
  if ((u32)island == w->split_candidate) w->split_candidate = PHYS_NONE;
  w->islands[island].split_waiting = 0;
  phys_island_sleep(w, (u32)island);
}

static void phys_apply_impulse(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  if (w->bodies[slot].type == PHYSICS_BODY_STATIC) return;
  phys_body_wake(w, slot);
  u32 row = w->slots[slot].row;
  PhysBodySet* s = &w->sets[PHYS_SET_AWAKE];
  PhysVelocityRow* v = &s->velocities[row];
  const PhysBodyStateRow* st = &s->states[row];
  u32 mode = (u32)c->payload[6];
  v3 j = payload_v3(c, 0);
  // At a point, the angular impulse is the arm from the center of mass crossed with j. In angular
  // mode j is already the angular impulse, and in linear mode the value is not used.
  v3 ang = mode == PHYS_APPLY_AT_POINT ? v3_cross(v3_sub(payload_v3(c, 3), st->world_center), j) : j;
  if (mode != PHYS_APPLY_ANGULAR) {
    v->linear_velocity = phys_clamp_speed(v3_add(v->linear_velocity, v3_scale(j, st->inv_mass)), w->max_linear_speed);
    v->linear_velocity = phys_lock_linear(v->linear_velocity, v->flags);
    v->angular_velocity = phys_lock_angular(v->angular_velocity, v->flags);
    if (mode == PHYS_APPLY_LINEAR) return;
  }
  f32 ii[6];
  phys_world_inv_inertia(&s->masses[row], st->rotation, ii);
  v->angular_velocity = phys_lock_angular(v3_add(v->angular_velocity, phys_sym_mul(ii, ang)), v->flags);
  v->linear_velocity = phys_lock_linear(v->linear_velocity, v->flags);
}

static void phys_apply_force(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  if (w->bodies[slot].type != PHYSICS_BODY_DYNAMIC) return;
  phys_body_wake(w, slot);
  // The force array is allocated at the first force, with one row per awake body that fits. A
  // world that never uses forces does not pay for it.
  if (!w->forces) {
    w->forces = (PhysForceRow*)phys_world_realloc(w, nullptr, 0, sizeof(PhysForceRow) * (u64)(w->awake_capacity ? w->awake_capacity : 1), 64);
    memset(w->forces, 0, sizeof(PhysForceRow) * (u64)(w->awake_capacity ? w->awake_capacity : 1));
  }
  u32 row = w->slots[slot].row;
  PhysBodySet* s = &w->sets[PHYS_SET_AWAKE];
  PhysVelocityRow* v = &s->velocities[row];
  PhysForceRow* f = &w->forces[row];
  // The flag tells whether the row holds forces for this body yet. The first force clears what the
  // row held before; later ones add to the sum.
  if (!(v->flags & PHYS_ROW_FORCES)) {
    memset(f, 0, sizeof(*f));
    v->flags |= PHYS_ROW_FORCES;
  }
  u32 mode = (u32)c->payload[6];
  v3 fv = payload_v3(c, 0);
  if (mode == PHYS_APPLY_ANGULAR) {
    f->torque = v3_add(f->torque, fv);
    return;
  }
  f->force = v3_add(f->force, fv);
  if (mode == PHYS_APPLY_LINEAR) return;
  // A force off the center of mass also turns the body, by the arm crossed with the force.
  f->torque = v3_add(f->torque, v3_cross(v3_sub(payload_v3(c, 3), s->states[row].world_center), fv));
}

static void phys_apply_locks(PhysicsWorld* w, u32 slot, u32 locks) {
  if (w->bodies[slot].type == PHYSICS_BODY_STATIC) return;
  PhysBodySlot* sl = &w->slots[slot];
  PhysBodySet* s = &w->sets[sl->set];
  PhysBodyStateRow* st = &s->states[sl->row];
  u32 bits = locks << PHYS_ROW_LOCK_SHIFT;
  // Setting the same locks again changes nothing and leaves the set's changed value alone.
  if ((st->flags & PHYS_ROW_LOCK_MASK) == bits) return;
  s->changed = 0;
  st->flags = (st->flags & ~PHYS_ROW_LOCK_MASK) | bits;
  f32 mass = s->masses[sl->row].mass;
  // With all three linear axes locked the inverse mass is zero, so impulses cannot move the body.
  // With one or two locked it stays 1 / mass, and the velocity is masked per axis instead.
  st->inv_mass = ((locks & PHYSICS_LOCK_LINEAR) == PHYSICS_LOCK_LINEAR || !(mass > 0.0f)) ? 0.0f : 1.0f / mass;
  s->masses[sl->row].inv_mass = st->inv_mass;
  if (sl->set == (i32)PHYS_SET_AWAKE) {
    PhysVelocityRow* v = &s->velocities[sl->row];
    v->flags = (v->flags & ~PHYS_ROW_LOCK_MASK) | bits;
    v->inv_mass = st->inv_mass;
    // Velocity gained before the lock would otherwise carry on along the locked axis.
    v->linear_velocity = phys_lock_linear(v->linear_velocity, v->flags);
    v->angular_velocity = phys_lock_angular(v->angular_velocity, v->flags);
  }
}

// Keeps the shape of the mass distribution: the inertia is scaled with the mass and its inverse
// against it. Going from 2 to 6 gives a ratio of 3, so the inertia triples and the inverse inertia
// falls to a third.
static void phys_apply_set_mass(PhysicsWorld* w, u32 slot, f32 mass) {
  PhysBody* b = &w->bodies[slot];
  // The ratio divides by the present mass, so a body without one cannot be scaled.
  if (!(b->mass > 0.0f)) {
    LOG_ERROR("physics", "physics_body_set_mass: body % has no mass to scale", slot);
    return;
  }
  PhysBodySlot* sl = &w->slots[slot];
  PhysBodySet* s = &w->sets[sl->set];
  PhysMassRow* m = &s->masses[sl->row];
  f32 ratio = mass / b->mass;
  m->mass *= ratio;
  for (u32 i = 0; i < 6; ++i) m->inertia[i] *= ratio;
  m->inv_mass /= ratio;
  for (u32 i = 0; i < 6; ++i) m->inv_inertia[i] /= ratio;
  b->mass = mass;
  PhysBodyStateRow* st = &s->states[sl->row];
  u32 locks = (st->flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT;
  // The inverse mass is set from the new mass directly, with zero when all linear axes are locked.
  // State, mass and velocity rows hold copies that have to agree.
  st->inv_mass = (locks & PHYSICS_LOCK_LINEAR) == PHYSICS_LOCK_LINEAR ? 0.0f : 1.0f / mass;
  m->inv_mass = st->inv_mass;
  if (sl->set == (i32)PHYS_SET_AWAKE) s->velocities[sl->row].inv_mass = st->inv_mass;
  phys_refresh_mass_table(w, slot, m);
}

static void phys_apply_mass_data(PhysicsWorld* w, u32 slot, const PhysCommand* a, const PhysCommand* b2) {
  PhysBody* b = &w->bodies[slot];
  PhysBodySlot* sl = &w->slots[slot];
  PhysBodySet* s = &w->sets[sl->set];
  PhysMassRow* m = &s->masses[sl->row];
  PhysBodyStateRow* st = &s->states[sl->row];
  // Saved before the center moves, for the velocity correction below.
  v3 old_center = st->world_center;
  b->mass = a->payload[3];
  m->mass = a->payload[3];
  m->inertia[0] = a->payload[4];
  m->inertia[1] = a->payload[5];
  m->inertia[2] = a->payload[6];
  m->inertia[3] = b2->payload[0];
  m->inertia[4] = b2->payload[1];
  m->inertia[5] = b2->payload[2];
  u32 locks = (st->flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT;
  // The inverse mass is read from the row afterwards, so this has to come before the copies into
  // the state and velocity rows.
  phys_mass_row_finish(m, locks);
  st->inv_mass = m->inv_mass;
  st->local_center = payload_v3(a, 0);
  st->world_center = v3_add(st->position, quat_rotate(quat_normalize(st->rotation), st->local_center));
  phys_body_extent(w, slot, st->local_center, m);
  phys_refresh_mass_table(w, slot, m);
  s->changed = 0;
  if (sl->set == (i32)PHYS_SET_AWAKE) {
    PhysVelocityRow* v = &s->velocities[sl->row];
    v->inv_mass = st->inv_mass;
    // The linear velocity is that of the center of mass. Moving the center by (1, 0, 0) under a
    // spin of (0, 0, 2) adds (0, 2, 0), so the body's points keep the velocity they had.
    v->linear_velocity = v3_add(v->linear_velocity, v3_cross(v->angular_velocity, v3_sub(st->world_center, old_center)));
    v->linear_velocity = phys_lock_linear(v->linear_velocity, v->flags);
    v->angular_velocity = phys_lock_angular(v->angular_velocity, v->flags);
  }
  phys_body_uncache_contacts(w, slot);
}

static void phys_apply_max_speeds(PhysicsWorld* w, u32 slot, const PhysCommand* c) {
  if (w->bodies[slot].type != PHYSICS_BODY_DYNAMIC) return;
  PhysBodySlot* sl = &w->slots[slot];
  PhysBodySet* s = &w->sets[sl->set];
  PhysMassRow* m = &s->masses[sl->row];
  f32 lin = c->payload[0], ang = c->payload[1];
  if (m->max_linear_speed == lin && m->max_angular_speed == ang) return;
  s->changed = 0;
  m->max_linear_speed = lin;
  m->max_angular_speed = ang;
  phys_snapshot_invalidate_section(w, 0);
  w->mass_table[slot].max_linear_speed = lin;
  w->mass_table[slot].max_angular_speed = ang;
  if (sl->set == (i32)PHYS_SET_AWAKE) {
    PhysVelocityRow* v = &s->velocities[sl->row];
    // The flag is set when at least one limit is above zero, and cleared when both are zero.
    v->flags = (lin > 0.0f || ang > 0.0f) ? (v->flags | PHYS_ROW_OWN_SPEED_LIMITS) : (v->flags & ~PHYS_ROW_OWN_SPEED_LIMITS);
  }
}

// Returns how many commands were used up, 2 for a mass data pair and 1 otherwise, and the caller
// must advance by that much. Joint and vehicle commands leave first, because their index does not
// name a body slot.
u32 phys_apply_command(PhysicsWorld* w, const PhysCommand* c, const PhysCommand* next) {
  u32 kind = c->kind;
  if (kind == PHYS_CMD_ADD_JOINT || kind == PHYS_CMD_DESTROY_JOINT || kind == PHYS_CMD_JOINT_SETTINGS) {
    phys_joint_apply_command(w, kind, c->index, c->generation, c->sub);
    return 1;
  }
  if (kind == PHYS_CMD_ADD_VEHICLE || kind == PHYS_CMD_DESTROY_VEHICLE) {
    phys_vehicle_apply_command(w, kind, c->index, c->generation);
    return 1;
  }
  u32 consumed = 1;
  // The pair counts as two even when the body turns out to be stale; otherwise its second half
  // would come up as a command of its own.
  if (kind == PHYS_CMD_MASS && c->sub == 0) {
    QX_ASSERTF(next && next->kind == PHYS_CMD_MASS && next->sub == 1 && next->index == c->index &&
                   next->generation == c->generation,
               "physics: a mass data command lost its second half");
    consumed = 2;
  }
  u32 slot = c->index;
  // A create command needs a pending slot and the other kinds need one that is not pending, so a
  // velocity that comes before its body's creation is counted as stale and dropped. The slot bound
  // is tested first, since the later tests index with it.
  if (slot >= w->slot_count || w->slots[slot].generation != c->generation || w->slots[slot].set == PHYS_SLOT_FREE ||
      (kind == PHYS_CMD_CREATE_BODY) != (w->slots[slot].set == PHYS_SLOT_PENDING) || kind >= PHYS_CMD_KIND_COUNT) {
    w->stale_commands++;
    return consumed;
  }
  switch (kind) {
    case PHYS_CMD_CREATE_BODY: phys_apply_create(w, slot, c); break;
    case PHYS_CMD_TRANSFORM: phys_apply_transform(w, slot, c); break;
    case PHYS_CMD_VELOCITY: phys_apply_velocity(w, slot, c); break;
    case PHYS_CMD_POINT_VELOCITY: phys_apply_point_velocity(w, slot, c); break;
    case PHYS_CMD_WAKE: phys_body_wake(w, slot); break;
    case PHYS_CMD_SLEEP: phys_apply_sleep(w, slot); break;
    case PHYS_CMD_DESTROY_BODY: phys_body_destroy_now(w, slot); break;
    case PHYS_CMD_IMPULSE: phys_apply_impulse(w, slot, c); break;
    case PHYS_CMD_FORCE: phys_apply_force(w, slot, c); break;
    case PHYS_CMD_LOCKS: phys_apply_locks(w, slot, c->sub); break;
    case PHYS_CMD_MASS:
      if (c->sub == 2) {
        phys_apply_set_mass(w, slot, c->payload[3]);
      } else if (c->sub == 0) {
        phys_apply_mass_data(w, slot, c, next);
      }
      break;
    case PHYS_CMD_MAX_SPEEDS: phys_apply_max_speeds(w, slot, c); break;
    default: break;
  }
  return consumed;
}

// ---- destruction -----------------------------------------------------------------------------

void phys_body_destroy_now(PhysicsWorld* w, u32 slot) {
  phys_body_record_sensor_moved(w, slot);
  PhysBody* b = &w->bodies[slot];
  phys_body_destroy_contacts(w, slot);
  // The body's joints go with it (waking what they held). Vehicles keep their chassis and ground
  // bodies by handle and drop them when the generation no longer matches.
  phys_joint_remove_body_joints(w, slot);
  // The body pointer is taken again after the contacts and joints are gone. The counts must now be
  // zero, or something would still refer to a freed slot.
  b = &w->bodies[slot];
  QX_ASSERTF(b->joint_count == 0 && b->contact_count == 0 && b->vehicle < 0,
             "physics: body % still holds joints, contacts or a vehicle", slot);
  phys_island_remove_body(w, slot);
  PhysBodySlot* sl = &w->slots[slot];
  // The set is remembered because the emptiness test comes after the body has left it.
  u32 set = (u32)sl->set;
  phys_body_set_remove(w, set, sl->row);
  // A sleeping set exists for its bodies and is released with the last one. The static and awake
  // sets are permanent and stay even when empty.
  if (set >= PHYS_SET_FIRST_SLEEPING && w->sets[set].count == 0) {
    QX_ASSERTF(w->sets[set].island_count == 0 && w->sets[set].contact_count == 0 && w->sets[set].joint_count == 0,
               "physics: an empty sleeping set still holds islands or constraints");
    phys_body_set_release(w, set);
  }
  u32 si = (u32)b->first_shape;
  while (si != PHYS_NONE) {
    // The next index is read before the release, after which the shape's link can no longer be
    // relied on.
    u32 next = w->shapes[si].next;
    phys_shape_release(w, si);
    si = next;
  }
  w->shape_count -= b->shape_count;
  b->first_shape = -1;
  b->shape_count = 0;
  phys_slot_free(w, slot);
  w->destroyed_bodies++;
}

QX_PHYS_NS_END
