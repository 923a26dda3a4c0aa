// The step of the rigid-body world: the lane-parallel inbound pass that finds changed entities
// through per-lane table monitors, body building into tagged per-lane batches, the physics step's
// hooks (created, command, sink, settle) that link bodies and write results back, and the
// contact events.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"

#include "engine/physics/physics_mass.h"
#include "lib/algo/algo_radix.h"
#include "lib/profile/profile_zone.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

#include <math.h>
#include <string.h>

namespace {

const char* kChannel = "ecs_rigidbody";

// A profile zone opened only while profiling is on.
struct Zone {
  ProfileZone zone;
  // Remembered from the constructor so that begin and end stay paired when profiling is switched
  // while the zone is open.
  bool on;
  explicit Zone(const char* name) : on(profile_enabled() != 0) {
    if (on) profile_zone_begin(&zone, name);
  }
  ~Zone() {
    if (on) profile_zone_end(&zone);
  }
};

// A thread without a context counts as lane 0.
inline u32 lane_of_caller() {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->group_lane : 0;
}

// Replaces just the all-zero rotation and does not normalize. Other values pass unchanged, so the
// later exact comparison with the component still holds.
inline quat quat_or_identity_exact(quat q) {
  return (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) ? quat{0, 0, 0, 1} : q;
}

// Exact on purpose: poses are copied back unchanged from physics, so a row that the game left
// alone compares equal, and the smallest edit counts as a move.
inline bool pose_equal(v3 p, quat q, v3 p2, quat q2) {
  return p.x == p2.x && p.y == p2.y && p.z == p2.z && q.x == q2.x && q.y == q2.y && q.z == q2.z && q.w == q2.w;
}

inline bool v3_equal(v3 a, v3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }


// Looks back over the last 8 entries only. A table that was noted earlier than that is listed
// twice, which merely stamps it twice in settle.
void touch_table(ErbLane* ln, EcsTable* t) {
  for (u32 i = ln->touched_count; i > 0 && i + 8 > ln->touched_count; --i)
    if (ln->touched[i - 1] == t) return;
  ln->touched = erb_list_grow(ln->arena, ln->touched, &ln->touched_capacity, ln->touched_count + 1);
  ln->touched[ln->touched_count++] = t;
}

// One table of the inbound walk that has work, as every lane computes it.
struct InboundTable {
  EcsIter it;
  u32 kind;
  u32 bits;
  u32 first;  // global number of its first row
};

// The pointers of one row that body building reads.
struct InboundRow {
  u64 entity;
  u32 kind;
  // 0 builds solid shapes, 1 solid shapes plus a sensor copy of them, 2 sensors alone.
  u32 sensor_mode;
  u32 signature;
  // Table index plus one, so that 0 can mean no table.
  u32 table;
  i32 row;
  const ColliderBody* collider;
  const WorldTransform* transform;
  const RigidBody* body;
  const PhysicsMaterial* material;
  const RigidBodySleep* sleep;
  const PhysicsMeshBlob* mesh;
  const RigidBodyAxesLock* locks;
  const RigidBodyMassProperties* mass;
  const PhysicsVelocity* velocity;
  ErbBodyLink* link;
  u64 order;  // the row's global number: the creation order of the command stage
};

// Null when the table lacks the column. Row 0 gives the start of the column, which the inbound
// pass then indexes itself.
void* column_row(EcsTable* t, u64 id, u32 row) {
  i32 c = ecs_table_column_index(t, id);
  return c < 0 ? nullptr : ecs_table_column_row(t, row, c);
}

// Takes the low six bits of the component's locks and adds the angular ones when the body's own
// lock_rotation is set; a missing component locks nothing.
u32 lock_set(const RigidBody* b, const RigidBodyAxesLock* l) {
  u32 locks = l ? (u32)(l->locks & 0x3F) : 0u;
  if (b && b->lock_rotation) locks |= PHYSICS_LOCK_ANGULAR;
  return locks;
}

// Prepares one body into the calling lane's batch (or records why it has none).
void ecs_rigidbody_body_build(EcsRigidBodyWorld* rb, u32 lane, const InboundRow* r) {
  // Runs on several lanes at once: the record goes to the lane's own batch, and physics gets the
  // body through physics_body_prepare. The body gets its handle in the command stage, where the
  // tag leads back to this record.
  ErbLane* ln = &rb->lanes[lane];
  ErbBodyBuild b = {};
  b.entity = r->entity;
  b.signature = r->signature;
  b.kind = r->kind;
  b.table = r->table;
  b.row = r->row;
  if (r->collider) b.exclusion = r->collider->exclusion;
  PhysicsBodyDesc d = {};
  v3 pos;
  quat rot;
  // Dynamic and kinematic bodies stand where their WorldTransform says; static bodies and sensors
  // carry the pose in the collider itself.
  if (r->kind == ERB_KIND_DYNAMIC || r->kind == ERB_KIND_KINEMATIC) {
    pos = r->transform->position;
    rot = quat_or_identity_exact(r->transform->rotation);
  } else {
    pos = r->collider->pos;
    rot = quat_or_identity_exact(r->collider->rot);
  }
  d.position = pos;
  d.rotation = rot;
  // Defaults for a row without a PhysicsMaterial. A dynamic body replaces both with the values of
  // its RigidBody.
  f32 friction = r->material ? r->material->friction : 0.6f;
  f32 restitution = r->material ? r->material->restitution : 0.0f;
  f32 mass = 0.0f;
  // A link can exist without a body when an earlier build failed; its handle then has generation
  // 0.
  bool had_body = r->link && physics_handle_generation(r->link->body) != 0;
  PhysicsMassData explicit_mass;
  bool explicit_ok = false;
  switch (r->kind) {
    case ERB_KIND_DYNAMIC: {
      const RigidBody* body = r->body;
      d.type = PHYSICS_BODY_DYNAMIC;
      friction = body->friction;
      restitution = body->restitution;
      d.linear_velocity = body->velocity.linear;
      d.angular_velocity = body->velocity.angular;
      // A rebuild carries on with the speed the old body has in physics, which takes the place of
      // the component's value.
      if (had_body) physics_body_get_velocity(rb->world, r->link->body, &d.linear_velocity, &d.angular_velocity);
      // An inverse mass of 0.5 gives mass 2; zero or less is passed on as mass 0, which avoids the
      // division.
      mass = body->inverse_mass > 0.0f ? 1.0f / body->inverse_mass : 0.0f;
      d.linear_damping = body->undamped ? 0.0f : rb->linear_damping;
      d.angular_damping = body->undamped ? 0.0f : rb->angular_damping;
      if (body->gravity_scaled) {
        d.gravity_scale = body->gravity_scale;
        // The description starts out zeroed, so a scale of 0 alone would look the same as one that
        // was not set. The flag tells them apart.
        if (body->gravity_scale == 0.0f) d.no_gravity = 1;
      }
      d.locks = lock_set(body, r->locks);
      d.max_linear_speed = body->max_linear_speed;
      d.max_angular_speed = body->max_angular_speed;
      d.start_asleep = r->sleep && rigidbody_sleep_flag(r->sleep) ? 1u : 0u;
      b.locks = d.locks;
      b.inverse_mass = body->inverse_mass;
      b.mass_signature = ecs_v2_mass_signature(r->mass);
      b.max_linear_speed = body->max_linear_speed;
      b.max_angular_speed = body->max_angular_speed;
      if (r->mass) explicit_ok = ecs_v2_mass_from_component(r->entity, body, r->mass, &explicit_mass) != 0;
      break;
    }
    case ERB_KIND_KINEMATIC:
      d.type = PHYSICS_BODY_KINEMATIC;
      if (r->velocity) {
        d.linear_velocity = r->velocity->linear;
        d.angular_velocity = r->velocity->angular;
      }
      break;
    case ERB_KIND_STATIC: d.type = PHYSICS_BODY_STATIC; break;
    default: d.type = PHYSICS_BODY_KINEMATIC; break;
  }
  d.sleep_threshold = rb->sleep_threshold;
  d.user_data = r->entity;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  // The shapes live in scratch memory, so the body has to be prepared before this scope ends.
  temp_scope_begin(&scope, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  PhysicsShapeDesc* shapes = nullptr;
  u32 count = 0;
  ErbShapesResult res = ecs_rigidbody_collider_shapes(r->collider, r->mesh, r->kind == ERB_KIND_STATIC, mass, friction,
                                                      restitution, &a, &shapes, &count);
  u32 ok = 0;
  if (!res.ok) {
    LOG_ERROR(kChannel, "ecs_rigidbody v2: entity % has no physics body: %", r->entity, res.message);
  } else {
    u32 solid = count;
    // The second half becomes the sensor copy: 3 shapes turn into 6, with solid staying 3, so
    // shapes 3 to 5 are sensors.
    if (r->sensor_mode == 1) {
      PhysicsShapeDesc* twice = (PhysicsShapeDesc*)arena_alloc(scratch, sizeof(PhysicsShapeDesc) * 2 * (count ? count : 1), 16, 1);
      memcpy(twice, shapes, sizeof(PhysicsShapeDesc) * count);
      memcpy(twice + count, shapes, sizeof(PhysicsShapeDesc) * count);
      shapes = twice;
      count *= 2;
    } else if (r->sensor_mode == 2) {
      // No shape is solid, so the loop below turns all of them into sensors.
      solid = 0;
    }
    for (u32 i = 0; i < count; ++i) {
      shapes[i].sensor_events = r->kind == ERB_KIND_STATIC ? 0u : 1u;
      if (i >= solid) {
        shapes[i].sensor = 1;
        shapes[i].sensor_events = 1;
        // A sensor has no density, so the copied shapes do not count towards the body's mass a
        // second time.
        shapes[i].density = 0.0f;
      }
    }
    QX_ASSERTF(count <= 65535, "ecs_rigidbody v2: a body has more than 65535 shapes");
    b.shape_count = (u16)count;
    b.solid_shapes = (u16)solid;
    d.shapes = shapes;
    d.shape_count = count;
    if (explicit_ok) {
      d.mass_mode = PHYSICS_MASS_GIVEN_DATA;
      d.mass_data = explicit_mass;
    }
    // The tag has 24 bits for the batch index and the bits above them for the lane; a larger index
    // would run into the lane number.
    QX_ASSERTF(ln->build_count <= 0xFFFFFF, "ecs_rigidbody v2: a lane's batch outgrew its tag");
    // Lane 2 with 5 builds so far gives 0x02000005. The index is the place this record takes at
    // the end, so nothing may be added to the batch in between.
    i32 tag = (i32)(lane << 24 | ln->build_count);
    ok = physics_body_prepare(rb->world, &d, r->order, tag);
  }
  temp_scope_end(&scope);
  b.prepare_failed = ok ? 0u : 1u;
  // Bit 0 tells the command stage that this batch holds failures, so batches without it need no
  // second walk.
  if (!ok) ln->flags |= 1u;
  // Remembers the pose and velocity as handed to physics. A later sync then compares against them
  // and finds no change.
  b.state = ErbBodyState{pos, rot, d.linear_velocity, d.angular_velocity};
  if (had_body) {
    // The previous body goes in the same command stage that makes the new one.
    ecs_v2_body_destroy(rb, r->link->body);
    ln->flags |= 2u;
  }
  // Added in the failed case as well: the command stage needs the record to link the entity
  // without a body.
  ln->builds = erb_list_grow(ln->arena, ln->builds, &ln->build_capacity, ln->build_count + 1);
  ln->builds[ln->build_count++] = b;
}

// Brings the body of a known, unchanged-collider row in line with its components.
void sync_row(EcsRigidBodyWorld* rb, ErbLane* ln, const InboundRow* r, PhysicsHandle body, f32 dt, EcsTable* table,
              RigidBodySleep* sleep, bool* props_changed) {
  // Compares the row with what physics holds or what was last pushed and sends just the
  // differences. Writes go to the states and infos of this body's slot, which no other row of the
  // pass shares.
  PhysicsWorld* w = rb->world;
  u32 slot = physics_handle_index(body);
  // The per-body arrays grow in the command stage, not here, so a slot beyond them has no record
  // to compare with.
  if (slot >= rb->body_capacity) return;
  ErbBodyState* st = &rb->states[slot];
  ErbBodyInfo* info = &rb->infos[slot];
  bool dynamic = r->kind == ERB_KIND_DYNAMIC;
  bool kin_vel = r->kind == ERB_KIND_KINEMATIC && r->velocity;
  v3 p;
  quat q;
  if (dynamic || r->kind == ERB_KIND_KINEMATIC) {
    p = r->transform->position;
    q = r->transform->rotation;
  } else {
    p = r->collider->pos;
    q = quat_or_identity_exact(r->collider->rot);
  }
  // A moving body is compared with its current physics state. Static bodies, sensors and kinematic
  // bodies without a velocity are compared with the pose pushed last, as the component is their
  // source.
  const PhysicsBodyState* live = (dynamic || kin_vel) ? physics_body_get_state(w, body) : nullptr;
  v3 cp = live ? live->position : st->position;
  quat cq = live ? live->rotation : st->rotation;
  bool moved = !pose_equal(p, q, cp, cq);
  if (moved) {
    // Recorded before the push below, so that the same pose is not sent again in the next step.
    st->position = p;
    st->rotation = q;
  }
  if (r->kind == ERB_KIND_KINEMATIC) {
    if (r->velocity) {
      // With a PhysicsVelocity, physics carries the body along by itself; a pose edited by the
      // game is therefore a jump and not a movement over the step.
      if (moved) {
        physics_body_set_transform(w, body, p, q);
        ++ln->transform_sets;
      }
      if (!v3_equal(r->velocity->linear, st->linear) || !v3_equal(r->velocity->angular, st->angular)) {
        physics_body_set_velocity(w, body, r->velocity->linear, r->velocity->angular);
        st->linear = r->velocity->linear;
        st->angular = r->velocity->angular;
        ++ln->velocity_sets;
      }
    } else {
      v3 zero = {0, 0, 0};
      // Without a PhysicsVelocity, a remembered speed can be left from when the row had one. It is
      // cleared so that the body does not drift on.
      if (!v3_equal(st->linear, zero) || !v3_equal(st->angular, zero)) {
        st->linear = st->angular = zero;
        // When the row moved too, the queued move below takes care of the motion for this step.
        if (!moved) physics_body_set_velocity(w, body, zero, zero);
      }
      if (moved) {
        // The step time goes along because the body is to reach the pose by moving over this step.
        physics_body_move_kinematic_queued(w, body, p, q, dt);
        ++ln->kinematic_moves;
      }
    }
    return;
  }
  if (!dynamic) {
    if (moved) {
      physics_body_set_transform(w, body, p, q);
      ++ln->transform_sets;
    }
    return;
  }
  const RigidBody* rbody = r->body;
  if (moved) {
    physics_body_set_transform(w, body, p, q);
    ++ln->transform_sets;
  }
  if (sleep) {
    // The flag is an output of physics. An edit by the game is put back to the real state, and the
    // table is noted so that settle stamps the write as the binding's own.
    u32 asleep = physics_body_is_awake(w, body) ? 0u : 1u;
    if (rigidbody_sleep_flag(sleep) != asleep) {
      rigidbody_sleep_set(sleep, asleep);
      touch_table(ln, table);
      ++ln->sleep_put_backs;
    }
  }
  // A body without a state row (asleep) is compared with what this binding last pushed or read.
  v3 lin = live ? live->linear_velocity : st->linear;
  v3 ang = live ? live->angular_velocity : st->angular;
  if (!v3_equal(rbody->velocity.linear, lin) || !v3_equal(rbody->velocity.angular, ang)) {
    // Queued: the inbound runs just before the command stage, so it acts in this step.
    physics_body_set_velocity(w, body, rbody->velocity.linear, rbody->velocity.angular);
    // Kept for the case that the body has no state row next time; the component is then compared
    // with this value.
    st->linear = rbody->velocity.linear;
    st->angular = rbody->velocity.angular;
    ++ln->velocity_sets;
  }
  u32 locks = lock_set(rbody, r->locks);
  // Compared with the value in info, the one physics got last, so that a change elsewhere in the
  // table does not push the locks again.
  if (locks != info->locks) {
    physics_body_set_locks(w, body, locks);
    info->locks = locks;
    *props_changed = true;
  }
  if (rbody->max_linear_speed != info->max_linear_speed || rbody->max_angular_speed != info->max_angular_speed) {
    physics_body_set_max_speeds(w, body, rbody->max_linear_speed, rbody->max_angular_speed);
    info->max_linear_speed = rbody->max_linear_speed;
    info->max_angular_speed = rbody->max_angular_speed;
    *props_changed = true;
  }
  u32 msig = ecs_v2_mass_signature(r->mass);
  // The component is compared by its signature, so adding, editing or removing it shows up the
  // same way as a new inverse mass.
  if (rbody->inverse_mass != info->inverse_mass || msig != info->mass_signature) {
    PhysicsMassData md;
    // Given mass data wins. Without it, or when it cannot be used, the properties are worked out
    // from the collider's shapes and the mass.
    if (r->mass && ecs_v2_mass_from_component(r->entity, rbody, r->mass, &md)) {
      physics_body_set_mass_data(w, body, &md);
    } else {
      Arena* scratch = tctx_scratch_arena(nullptr);
      TempScope scope;
      temp_scope_begin(&scope, scratch);
      Allocator a;
      arena_allocator(&a, scratch);
      PhysicsShapeDesc* shapes = nullptr;
      u32 count = 0;
      f32 mass = rbody->inverse_mass > 0.0f ? 1.0f / rbody->inverse_mass : 0.0f;
      // Only dynamic rows get here, so the shapes are built without a mesh and as non-static.
      ErbShapesResult res = ecs_rigidbody_collider_shapes(r->collider, nullptr, 0, mass, rbody->friction,
                                                          rbody->restitution, &a, &shapes, &count);
      if (res.ok && count) {
        QX_PHYS_NS::physics_compute_mass_properties(&md, shapes, count);
        physics_body_set_mass_data(w, body, &md);
      }
      temp_scope_end(&scope);
    }
    // Stored even when no mass could be computed: the attempt is repeated when the inputs change
    // and not in each step.
    info->inverse_mass = rbody->inverse_mass;
    info->mass_signature = msig;
    *props_changed = true;
  }
}

// Records which entity stands at a table row. A lane that finds no room sets rows_missing, and the
// command stage then grows the arrays; serial callers pass no lane and just leave the row out.
void snapshot_put(EcsRigidBodyWorld* rb, ErbLane* ln, u32 table_index, i32 row, u64 entity) {
  if (table_index < rb->snapshot_capacity && row >= 0 && (u32)row < rb->snapshots[table_index].count) {
    rb->snapshots[table_index].entities[row] = entity;
  } else if (ln) {
    ln->rows_missing = 1;
  }
}

bool snapshot_holds(const EcsRigidBodyWorld* rb, u32 table_index, i32 row, u64 entity) {
  // A row of -1 turns into a huge unsigned number and fails the range test.
  return table_index < rb->snapshot_capacity && (u32)row < rb->snapshots[table_index].count &&
         rb->snapshots[table_index].entities[row] == entity;
}

// The lane's lists and counters of the last step dropped.
static void inbound_lane_reset(ErbLane* ln) {
  // The arena's memory is given up at once, so the lists are set to null with capacity 0 and get
  // fresh blocks on their next growth. The last step's lists stay readable until this point.
  arena_reset(ln->arena);
  ln->builds = nullptr;
  ln->build_count = ln->build_capacity = 0;
  ln->moved = nullptr;
  ln->moved_count = ln->moved_capacity = 0;
  ln->forces = nullptr;
  ln->force_count = ln->force_capacity = 0;
  ln->touched = nullptr;
  ln->touched_count = ln->touched_capacity = 0;
  ln->breaks = nullptr;
  ln->break_count = ln->break_capacity = 0;
  ln->stamps = nullptr;
  ln->stamp_count = ln->stamp_capacity = 0;
  ln->flags = 0;
  ln->rows_missing = 0;
  ln->transform_sets = ln->velocity_sets = ln->kinematic_moves = ln->sleep_put_backs = ln->rows_visited = 0;
}

// Every lane walks the same tables with its own monitors and reaches the same change bits: the
// changed tables of every kind, numbered on by their rows; returns them and sets *total.
static InboundTable* inbound_changed_tables(EcsRigidBodyWorld* rb, ErbLane* ln, u32* list_count, u32* total) {
  // Changes stamped with this tick are the binding's own write-backs of the last step and are not
  // to be taken for edits.
  u64 own = ln->own_tick;
  InboundTable* list = nullptr;
  u32 list_capacity = 0;
  *list_count = 0;
  *total = 0;
  for (u32 kind = ERB_KIND_DYNAMIC; kind <= ERB_KIND_SENSOR; ++kind) {
    EcsIter it;
    ecs_query_iter(&it, &rb->queries[kind]);
    while (ecs_iter_next(&it)) {
      u32 ti = (u32)it.table->index;
      // Monitors sit in an arena of their own that the pass does not reset, since they have to
      // last from step to step. For table 130 the capacity goes from 64 through 128 to 256.
      if (ti >= ln->monitor_capacity) {
        u32 cap = ln->monitor_capacity ? ln->monitor_capacity : 64;
        while (cap <= ti) cap *= 2;
        u64* fresh = (u64*)arena_alloc(ln->monitors, sizeof(u64) * ERB_MONITOR_STRIDE * 4 * cap, 64, 1);
        if (ln->monitor_capacity) memcpy(fresh, ln->monitor, sizeof(u64) * ERB_MONITOR_STRIDE * 4 * ln->monitor_capacity);
        ln->monitor = fresh;
        ln->monitor_capacity = cap;
      }
      // One monitor per (table, kind): a table can match one kind only, but its words stay apart.
      u64 snap[17] = {};
      // Four groups of words for a table, one for a kind: table 3 and kind 2 use group 14.
      u64* mon = ln->monitor + ((u64)ti * 4 + kind) * ERB_MONITOR_STRIDE;
      memcpy(snap, mon, sizeof(u64) * ERB_MONITOR_STRIDE);
      u32 bits = ecs_iter_changed_columns(&it, snap, own);
      // Stored even when nothing changed, so that the monitor stays current before the table is
      // skipped.
      memcpy(mon, snap, sizeof(u64) * ERB_MONITOR_STRIDE);
      if (!bits) continue;
      list = erb_list_grow(ln->arena, list, &list_capacity, *list_count + 1);
      // The running total gives the number of the table's first row: tables of 10 and 6 changed
      // rows start at 0 and 10.
      list[(*list_count)++] = InboundTable{it, kind, bits, *total};
      *total += (u32)it.count;
    }
  }
  return list;
}

// Rows [r0, r1) of one changed table: a row that only moved keeps its body and has its link
// updated; a new row or one whose signature changed is built; the rest sync their body.
static void inbound_table_rows(EcsRigidBodyWorld* rb, u32 lane, ErbLane* ln, InboundTable* e, u32 r0, u32 r1, f32 dt,
                               bool* links_changed, bool* props_changed) {
  // The lane owns rows r0 to r1 alone, so links and components of these rows can be written
  // without a lock. What other rows or lanes share is noted in the lane's lists.
  EcsTable* table = e->it.table;
  u32 ti = (u32)table->index;
  bool dyn = e->kind == ERB_KIND_DYNAMIC, kin = e->kind == ERB_KIND_KINEMATIC;
  // Presence terms take a slot too: StaticBody and PhysicsSensor come first in their queries.
  i32 slot_collider = dyn || kin ? 2 : 1;
  ColliderBody* colliders = (ColliderBody*)ecs_iter_column(&e->it, slot_collider);
  WorldTransform* transforms = dyn || kin ? (WorldTransform*)ecs_iter_column(&e->it, 1) : nullptr;
  RigidBody* bodies = dyn ? (RigidBody*)ecs_iter_column(&e->it, 0) : nullptr;
  RigidBodyAxesLock* locks = dyn ? (RigidBodyAxesLock*)ecs_iter_column(&e->it, 3) : nullptr;
  RigidBodyMassProperties* masses = dyn ? (RigidBodyMassProperties*)ecs_iter_column(&e->it, 4) : nullptr;
  // Fetched by component id and not by query slot, as the table may lack it; the same goes for the
  // material.
  RigidBodySleep* sleeps = (RigidBodySleep*)column_row(table, rb->id_sleep, 0);
  PhysicsVelocity* velocities = kin ? (PhysicsVelocity*)ecs_iter_column(&e->it, 3) : nullptr;
  RigidBodyMesh* meshes = e->kind == ERB_KIND_STATIC ? (RigidBodyMesh*)ecs_iter_column(&e->it, 2) : nullptr;
  PhysicsMaterial* materials = (PhysicsMaterial*)column_row(table, rb->id_material, 0);
  u32 sensor_mode = e->kind == ERB_KIND_SENSOR ? 2u : (ecs_table_has(table, rb->id_sensor) ? 1u : 0u);
  // Change bits of the columns the signature reads (ColliderBody, and a static table's
  // RigidBodyMesh); with none of them and no structure change a linked row keeps its signature.
  u32 signature_bits = dyn || kin ? (1u << 3) : (e->kind == ERB_KIND_STATIC ? (1u << 2 | 1u << 3) : (1u << 2));
  bool signature_may_change = (e->bits & (1u | signature_bits)) != 0;
  for (u32 r = r0; r < r1; ++r) {
    ++ln->rows_visited;
    u64 entity = e->it.entities[r];
    // Rows came or went but no column changed. A row that still holds the entity of the last pass
    // has nothing to do.
    if (e->bits == 1 && snapshot_holds(rb, ti, (i32)r, entity)) continue;
    ErbBodyLink* link = erb_link_find(rb, entity);
    // The entity stays in the same table and has just changed its row, for instance by filling a
    // hole, so its body needs no look.
    if (e->bits == 1 && link && link->table == ti + 1) {
      if (link->row != (i32)r) {
        if (link->table && link->row != -1) {
          // Settle clears the old snapshot row later. Another lane may be writing its new entity
          // into that same row now.
          ln->moved = erb_list_grow(ln->arena, ln->moved, &ln->moved_capacity, ln->moved_count + 1);
          ln->moved[ln->moved_count++] = ErbMovedRow{entity, link->table, link->row};
        }
        link->row = (i32)r;
        u32 slot = physics_handle_index(link->body);
        // Drops the cached table and row of the body, so that body_row looks the entity up again.
        if (physics_handle_generation(link->body) && slot < rb->body_capacity) rb->infos[slot].table = nullptr;
        *links_changed = true;
      }
      snapshot_put(rb, ln, ti, (i32)r, entity);
      continue;
    }
    InboundRow row = {};
    row.entity = entity;
    row.kind = e->kind;
    row.sensor_mode = sensor_mode;
    row.table = ti + 1;
    row.row = (i32)r;
    row.collider = &colliders[r];
    row.transform = transforms ? &transforms[r] : nullptr;
    row.body = bodies ? &bodies[r] : nullptr;
    row.material = materials ? &materials[r] : nullptr;
    row.sleep = sleeps ? &sleeps[r] : nullptr;
    row.locks = locks ? &locks[r] : nullptr;
    row.mass = masses ? &masses[r] : nullptr;
    row.velocity = velocities ? &velocities[r] : nullptr;
    // The mesh component wins over the mesh pointer in a triangle-mesh collider; other colliders
    // have none.
    row.mesh = meshes && meshes[r].mesh ? meshes[r].mesh
               : row.collider->collider.type == ColliderType_TriMesh ? row.collider->collider.trimesh
                                                                     : nullptr;
    // Hashing the collider is skipped when none of its inputs can have changed, and the linked
    // signature is taken over.
    row.signature = (link && !signature_may_change) ? link->signature
                                                    : ecs_rigidbody_collider_hash(row.collider, row.mesh, sensor_mode);
    row.link = link;
    // Row 3 of a table that starts at 10 gets 13 on whichever lane it falls, so the creation order
    // does not depend on the lane count.
    row.order = (u64)e->first + r;
    // A new entity or a changed shape needs a new body. Its link and snapshot row are written when
    // the body is linked, not here.
    if (!link || link->signature != row.signature) {
      ecs_rigidbody_body_build(rb, lane, &row);
      continue;
    }
    // The entity changed its table or row while its shape stayed, so the body is kept and the link
    // follows.
    if (link->table != ti + 1 || link->row != (i32)r) {
      if (link->table && link->row != -1) {
        ln->moved = erb_list_grow(ln->arena, ln->moved, &ln->moved_capacity, ln->moved_count + 1);
        ln->moved[ln->moved_count++] = ErbMovedRow{entity, link->table, link->row};
      }
      link->table = ti + 1;
      link->row = (i32)r;
      *links_changed = true;
    }
    snapshot_put(rb, ln, ti, (i32)r, entity);
    // An entity whose build failed is linked without a body; it waits here until its signature
    // changes.
    if (physics_body_is_valid(rb->world, link->body))
      sync_row(rb, ln, &row, link->body, dt, table, sleeps ? &sleeps[r] : nullptr, props_changed);
  }
}

// Forces: each lane takes its share of every forces table, records the non-zero ones and zeroes
// them.
static void inbound_forces(EcsRigidBodyWorld* rb, u32 lane, u32 lanes, ErbLane* ln) {
  // Forces are moved out of the components now and applied in the command stage, when bodies made
  // in this step have handles as well.
  EcsIter it;
  ecs_query_iter(&it, &rb->queries[ERB_Q_FORCES]);
  while (ecs_iter_next(&it)) {
    u64 share = lane_split_range(lane, lanes, (u32)it.count);
    RigidBodyForce* forces = (RigidBodyForce*)ecs_iter_column(&it, 0);
    bool zeroed = false;
    for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
      RigidBodyForce* f = &forces[r];
      v3 zero = {0, 0, 0};
      // Rows at zero are skipped, so a table without forces gets no stamp and does not look
      // changed.
      if (v3_equal(f->force, zero) && v3_equal(f->torque, zero)) continue;
      ln->forces = erb_list_grow(ln->arena, ln->forces, &ln->force_capacity, ln->force_count + 1);
      ln->forces[ln->force_count++] = ErbForceRecord{it.entities[r], f->force, f->torque};
      *f = RigidBodyForce{};
      zeroed = true;
    }
    // Zeroing is a write, so the column is stamped. Lanes that share the table write the same
    // tick.
    if (zeroed) ecs_table_set_column_tick(it.table, ecs_table_column_index(it.table, rb->id_force), rb->step_tick);
  }
}

void ecs_v2_inbound(EcsRigidBodyWorld* rb, u32 lane, u32 lanes, f32 dt) {
  Zone zone("ecs_v2_inbound");
  ErbLane* ln = &rb->lanes[lane];
  // Must come first, because the lists filled below and the joint candidates live in the arena
  // that this resets.
  inbound_lane_reset(ln);

  u32 list_count = 0, total = 0;
  InboundTable* list = inbound_changed_tables(rb, ln, &list_count, &total);
  // This lane's share of the changed tables' rows.
  u64 range = lane_split_range(lane, lanes, total);
  u32 begin = lane_range_begin(range), end = lane_range_end(range);
  bool links_changed = false, props_changed = false;
  for (u32 k = 0; k < list_count && begin < end; ++k) {
    InboundTable* e = &list[k];
    u32 t_end = e->first + (u32)e->it.count;
    // The lane's range can span tables. With tables at 0 and 10 and a range of 8 to 12, the lane
    // takes rows 8 and 9 of the first and rows 0 and 1 of the second.
    if (t_end <= begin || e->first >= end) continue;
    u32 r0 = (begin > e->first ? begin : e->first) - e->first;
    u32 r1 = (end < t_end ? end : t_end) - e->first;
    inbound_table_rows(rb, lane, ln, e, r0, r1, dt, &links_changed, &props_changed);
  }

  inbound_forces(rb, lane, lanes, ln);
  // The command hook runs only when something is pending, so work left for it has to be announced
  // here.
  if (ln->build_count || ln->rows_missing || ln->force_count) physics_world_mark_lane_commands(rb->world);
  ecs_rigidbody_vehicle_inbound(rb, lane, lanes);
  ecs_rigidbody_joint_detect(rb, lane, lanes);
  // A lane adds at most 1, whatever the number of rows. The counter tells that something changed,
  // not how much.
  if (links_changed) __atomic_add_fetch(&rb->counter_links, 1, __ATOMIC_RELAXED);
  if (props_changed) __atomic_add_fetch(&rb->counter_properties, 1, __ATOMIC_RELAXED);
  // The exchange lets a single lane print the warning, and later steps stay quiet while the flag
  // is set.
  if (ln->sleep_put_backs && !__atomic_exchange_n(&rb->sleep_warned, 1u, __ATOMIC_RELAXED))
    LOG_WARN(kChannel,
             "ecs_rigidbody v2: % RigidBodySleep writes were put back: the flag is physics' output, sleep a body with "
             "physics_body_set_awake",
             ln->sleep_put_backs);
  ln->inbound_end_ns = os_time_ns();
}

// ---- hooks -----------------------------------------------------------------------------------------

const ErbBodyBuild* build_of_tag(const EcsRigidBodyWorld* rb, i32 tag) {
  // Undoes the packing of the build: 0x02000005 gives lane 2, index 5. The unsigned cast keeps a
  // tag with its top bit set from turning into a negative lane.
  u32 lane = (u32)tag >> 24, index = (u32)tag & 0xFFFFFF;
  // A tag that matches no record of this step gives null, and callers then leave the body
  // unlinked.
  if (lane >= rb->lane_slots || index >= rb->lanes[lane].build_count) return nullptr;
  return &rb->lanes[lane].builds[index];
}

// Links one created body to its entity; true when it replaced an earlier body.
bool ecs_v2_body_record(EcsRigidBodyWorld* rb, const PhysicsCreatedBody* c) {
  // Writes the link, info and state of a created body and grows nothing; the caller must have made
  // sure that the link page and the body arrays reach far enough.
  const ErbBodyBuild* b = build_of_tag(rb, c->user);
  if (!b) return false;
  u32 index = ecs_id_index(b->entity);
  ErbBodyLink* link = &rb->link_pages[index / ERB_LINK_PAGE][index % ERB_LINK_PAGE];
  // An entity that already had a link counts as rebuilt, also when its earlier build had failed.
  bool rebuilt = link->entity == b->entity;
  link->entity = b->entity;
  link->body = c->handle;
  link->signature = b->signature;
  link->table = b->table;
  link->row = b->row;
  u32 slot = physics_handle_index(c->handle);
  ErbBodyInfo* info = &rb->infos[slot];
  *info = ErbBodyInfo{};
  info->entity = b->entity;
  info->locks = b->locks;
  info->inverse_mass = b->inverse_mass;
  info->mass_signature = b->mass_signature;
  info->max_linear_speed = b->max_linear_speed;
  info->max_angular_speed = b->max_angular_speed;
  info->kind = (u16)b->kind;
  info->solid_shapes = b->solid_shapes;
  rb->states[slot] = b->state;
  snapshot_put(rb, nullptr, b->table - 1, b->row, b->entity);
  return rebuilt;
}

bool tables_cover(const EcsRigidBodyWorld* rb, const PhysicsCreatedBody* created, u32 count) {
  // Tells whether all created bodies fit into the arrays as they are. The created hook may run in
  // parallel and cannot grow them.
  for (u32 i = 0; i < count; ++i) {
    const ErbBodyBuild* b = build_of_tag(rb, created[i].user);
    if (physics_handle_index(created[i].handle) >= rb->body_capacity) return false;
    if (b && ecs_id_index(b->entity) >= rb->link_bound) return false;
  }
  return true;
}

void ecs_rigidbody_link_created(PhysicsWorld* world, u32 first, u32 count, void* user) {
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)user;
  u32 n = 0;
  const PhysicsCreatedBody* created = physics_world_get_created_bodies(world, &n);
  // Tests the whole list and not just its own range, so the calls of one step all link or all
  // leave the work to ecs_v2_commands, which asks the same question.
  if (!tables_cover(rb, created, n)) return;
  u32 made = 0, rebuilt = 0;
  for (u32 i = first; i < first + count && i < n; ++i) {
    if (ecs_v2_body_record(rb, &created[i])) ++rebuilt;
    else ++made;
  }
  // Calls may overlap, so each adds its share atomically; the command stage collects the sums.
  __atomic_add_fetch(&rb->linked_created, made, __ATOMIC_RELAXED);
  __atomic_add_fetch(&rb->linked_rebuilt, rebuilt, __ATOMIC_RELAXED);
}

void ecs_v2_commands(PhysicsWorld* world, void* user) {
  // The serial stage of the step, and its order matters: bodies are linked first, then wakes and
  // forces reach them, then joints and vehicles attach to them.
  Zone zone("ecs_v2_commands");
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)user;
  ++rb->step_count;
  u32 n = 0;
  const PhysicsCreatedBody* created = physics_world_get_created_bodies(world, &n);
  u32 failed = 0;
  if (n && tables_cover(rb, created, n)) {
    // The created hook has already linked everything. Taking the counts sets them back to zero for
    // the next step.
    rb->last_created = __atomic_exchange_n(&rb->linked_created, 0u, __ATOMIC_RELAXED);
    rb->last_rebuilt = __atomic_exchange_n(&rb->linked_rebuilt, 0u, __ATOMIC_RELAXED);
  } else {
    // The arrays were too small or nothing was created. They are grown to the highest index plus
    // one, and the bodies are linked here one after the other.
    u32 max_slot = 0, max_entity = 0;
    for (u32 i = 0; i < n; ++i) {
      u32 s = physics_handle_index(created[i].handle);
      if (s + 1 > max_slot) max_slot = s + 1;
      if (const ErbBodyBuild* b = build_of_tag(rb, created[i].user))
        if (ecs_id_index(b->entity) + 1 > max_entity) max_entity = ecs_id_index(b->entity) + 1;
    }
    erb_bodies_reserve(rb, max_slot);
    ecs_rigidbody_link_reserve(rb, max_entity);
    rb->last_created = rb->last_rebuilt = 0;
    for (u32 i = 0; i < n; ++i) {
      if (ecs_v2_body_record(rb, &created[i])) ++rb->last_rebuilt;
      else ++rb->last_created;
    }
  }
  // Pair exclusion of the bodies made this step: join their groups, or leave one when a rebuilt
  // body's key is now 0.
  for (u32 i = 0; i < n; ++i) {
    const ErbBodyBuild* b = build_of_tag(rb, created[i].user);
    ErbBodyLink* link = b ? erb_link_find(rb, b->entity) : nullptr;
    // A link that points to another body is left alone, so that groups are changed just for the
    // body the entity really has.
    if (!link || link->body != created[i].handle) continue;
    if (b->exclusion.key != 0) ecs_v2_exclusion_join(rb, b->entity, created[i].handle, &b->exclusion);
    else ecs_v2_exclusion_leave(rb, link);
  }
  // Room for the next step's bodies, so that its created hook links them in parallel.
  u32 slots = physics_world_body_slot_count(world);
  u32 prepared = 0, entity_bound = 0;
  bool rows_missing = false;
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbLane* ln = &rb->lanes[l];
    rows_missing |= ln->rows_missing != 0;
    prepared += ln->build_count;
    for (u32 i = 0; i < ln->build_count; ++i) {
      u32 e = ecs_id_index(ln->builds[i].entity) + 1;
      if (e > entity_bound) entity_bound = e;
    }
  }
  // The current slots, the bodies prepared in this step and 64 spare ones; more than that in the
  // next step falls back to linking in the loop above.
  erb_bodies_reserve(rb, slots + prepared + 64);
  // Failed builds count towards the bound as well, since the loop below writes their links
  // directly into the pages.
  ecs_rigidbody_link_reserve(rb, entity_bound);
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbLane* ln = &rb->lanes[l];
    if (!(ln->flags & 1u)) continue;
    for (u32 i = 0; i < ln->build_count; ++i) {
      const ErbBodyBuild* b = &ln->builds[i];
      if (!b->prepare_failed) continue;
      u32 index = ecs_id_index(b->entity);
      ErbBodyLink* link = &rb->link_pages[index / ERB_LINK_PAGE][index % ERB_LINK_PAGE];
      // The exclusion group is left before the link is overwritten with an empty handle. The
      // signature is kept, so the inbound pass does not try the same shape again until it changes.
      ecs_v2_exclusion_leave(rb, erb_link_find(rb, b->entity));
      *link = ErbBodyLink{b->entity, 0, b->signature, b->table, b->row, 0};
      snapshot_put(rb, nullptr, b->table - 1, b->row, b->entity);
      ++failed;
    }
  }
  rb->last_failed = failed;
  if (rows_missing) {
    EcsWorld* ecs = rb->ecs;
    u32 tables = (u32)ecs->table_count;
    // Snapshots are indexed by table, so the array has to reach the highest table index before the
    // loop below.
    if (tables > rb->snapshot_capacity) {
      u32 cap = rb->snapshot_capacity;
      rb->snapshots = (ErbTableSnapshot*)ecs_v2_array_grow(rb, rb->snapshots, &cap, tables, sizeof(ErbTableSnapshot));
      rb->snapshot_capacity = cap;
    }
    for (u32 q = ERB_Q_DYNAMIC; q <= ERB_Q_SENSOR; ++q) {
      for (EcsMatch* m = rb->queries[q].match_head; m; m = m->next) {
        ErbTableSnapshot* s = &rb->snapshots[m->table->index];
        u32 need = (u32)m->table->count;
        if (need > s->count) {
          u32 cap = s->count;
          s->entities = (u64*)ecs_v2_array_grow(rb, s->entities, &cap, need, sizeof(u64));
          // The count is the room in the array, not the number of rows in the table, and
          // snapshot_put tests against it.
          s->count = cap;
        }
      }
    }
  }
  // Wake requests are carried out after linking, so they reach the new handle of a body that was
  // rebuilt in this step.
  for (u32 i = 0; i < rb->wake_count; ++i) {
    ErbBodyLink* link = erb_link_find(rb, rb->wakes[i].entity);
    if (link && physics_body_is_valid(world, link->body)) physics_body_set_awake(world, link->body, rb->wakes[i].awake);
  }
  rb->wake_count = 0;
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbLane* ln = &rb->lanes[l];
    for (u32 i = 0; i < ln->force_count; ++i) {
      ErbBodyLink* link = erb_link_find(rb, ln->forces[i].entity);
      // The force of an entity without a body is lost, because the inbound pass has already zeroed
      // the component.
      if (!link || !physics_body_is_valid(world, link->body)) continue;
      physics_body_apply_force(world, link->body, ln->forces[i].force);
      physics_body_apply_torque(world, link->body, ln->forces[i].torque);
    }
  }
  // Rebuilt bodies have new handles, so all joints are tested again then; otherwise the lanes'
  // candidates are enough.
  ecs_rigidbody_joints_sync_changed(rb, rb->last_rebuilt != 0);
  ecs_rigidbody_vehicles_commands(rb, n != 0 || __atomic_load_n(&rb->body_destroyed, __ATOMIC_RELAXED) != 0);
  // Cleared after joints and vehicles have reacted to it. Cleared earlier, the vehicles would miss
  // the destroyed bodies.
  __atomic_store_n(&rb->body_destroyed, 0u, __ATOMIC_RELAXED);
}

// Finds an entity's table and row for a body, through the cached pair when it still holds.
bool body_row(EcsRigidBodyWorld* rb, ErbBodyInfo* info, EcsTable** out_table, u32* out_row) {
  // The pair is checked against the table itself, so an entity that has left the row is noticed
  // without any message.
  if (info->table && info->row < (u32)info->table->count && info->table->entities[info->row] == info->entity) {
    *out_table = info->table;
    *out_row = info->row;
    return true;
  }
  EcsEntityRecord* rec = ecs_entity_record(rb->ecs, info->entity);
  if (!rec || !rec->table) return false;
  info->table = rec->table;
  info->row = rec->row;
  // The cached pair is part of the body's info, and the counter tells that it changed.
  __atomic_add_fetch(&rb->counter_properties, 1, __ATOMIC_RELAXED);
  *out_table = rec->table;
  *out_row = rec->row;
  return true;
}

void ecs_v2_sink(PhysicsWorld*, const PhysicsBodyState* rows, u32 count, void* user) {
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)user;
  // Called with blocks of body states, possibly on several lanes. Touched tables go to the
  // caller's own list and are stamped in settle.
  ErbLane* ln = &rb->lanes[lane_of_caller()];
  EcsTable* last = nullptr;
  i32 c_wt = -1, c_rb = -1;
  bool kin_vel = false;
  for (u32 i = 0; i < count; ++i) {
    const PhysicsBodyState* s = &rows[i];
    if (s->index >= rb->body_capacity) continue;
    ErbBodyInfo* info = &rb->infos[s->index];
    if (!info->entity) continue;
    EcsTable* t;
    u32 row;
    if (!body_row(rb, info, &t, &row)) continue;
    // Neighbouring rows often share a table, so the column numbers are looked up again only when
    // the table changes.
    if (t != last) {
      last = t;
      c_wt = ecs_table_column_index(t, rb->id_world_transform);
      c_rb = ecs_table_column_index(t, rb->id_rigid_body);
      // A kinematic body with a PhysicsVelocity is carried by physics, so its pose is written
      // back. Other kinematic bodies are led by their component and are left alone.
      kin_vel = c_rb < 0 && ecs_table_has(t, rb->id_velocity) && ecs_table_has(t, rb->id_kinematic);
      touch_table(ln, t);
    }
    if (c_wt < 0) continue;
    WorldTransform* wt = (WorldTransform*)ecs_table_column_row(t, row, c_wt);
    if (kin_vel) {
      wt->position = s->position;
      wt->rotation = s->rotation;
      // Kept as well for the time when the body has no state row; the inbound pass then compares
      // the component with this pose.
      rb->states[s->index].position = s->position;
      rb->states[s->index].rotation = s->rotation;
    } else if (c_rb >= 0) {
      wt->position = s->position;
      wt->rotation = s->rotation;
      // Dynamic bodies do not refresh the remembered state here. The inbound pass reads them live
      // while awake, and settle stores their pose when they fall asleep.
      RigidBody* body = (RigidBody*)ecs_table_column_row(t, row, c_rb);
      body->velocity.linear = s->linear_velocity;
      body->velocity.angular = s->angular_velocity;
    }
  }
}

void ecs_v2_settle(PhysicsWorld* world, void* user) {
  Zone zone("ecs_v2_settle");
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)user;
  ErbLane* ln0 = &rb->lanes[lane_of_caller()];
  // Clears the rows that moved entities left, now that the lanes have finished writing. A row that
  // another entity has taken by now fails the test and stays.
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbLane* ln = &rb->lanes[l];
    for (u32 i = 0; i < ln->moved_count; ++i) {
      const ErbMovedRow* m = &ln->moved[i];
      u32 ti = m->table - 1;
      if (snapshot_holds(rb, ti, m->row, m->entity)) rb->snapshots[ti].entities[m->row] = 0;
    }
  }
  ecs_rigidbody_vehicle_settle(rb);
  u32 n = 0;
  const PhysicsBodyRef* woken = physics_world_get_woken_bodies(world, &n);
  for (u32 i = 0; i < n; ++i) {
    PhysicsHandle h = physics_handle_make(woken[i].index, woken[i].generation);
    // The list tells what happened during the step, so the present state is asked as well: a body
    // that went back to sleep is not flagged awake.
    if (woken[i].index >= rb->body_capacity || !physics_body_is_awake(world, h)) continue;
    ErbBodyInfo* info = &rb->infos[woken[i].index];
    EcsTable* t;
    u32 row;
    if (!info->entity || !body_row(rb, info, &t, &row)) continue;
    RigidBodySleep* sleep = (RigidBodySleep*)column_row(t, rb->id_sleep, row);
    if (sleep && rigidbody_sleep_flag(sleep)) {
      rigidbody_sleep_set(sleep, 0);
      touch_table(ln0, t);
    }
  }
  const PhysicsBodyRef* slept = physics_world_get_slept_bodies(world, &n);
  for (u32 i = 0; i < n; ++i) {
    PhysicsHandle h = physics_handle_make(slept[i].index, slept[i].generation);
    if (slept[i].index >= rb->body_capacity || physics_body_is_awake(world, h)) continue;
    ErbBodyInfo* info = &rb->infos[slept[i].index];
    EcsTable* t;
    u32 row;
    if (!info->entity || !body_row(rb, info, &t, &row)) continue;
    WorldTransform* wt = (WorldTransform*)column_row(t, rb->id_world_transform, row);
    RigidBody* body = (RigidBody*)column_row(t, rb->id_rigid_body, row);
    // Only a row with both components is handled; a kinematic body lacks the RigidBody and is
    // passed over.
    if (!wt || !body) continue;
    // A sleeping body is at rest, so the small speed left from its last awake step is removed.
    body->velocity = PhysicsVelocity{};
    RigidBodySleep* sleep = (RigidBodySleep*)column_row(t, rb->id_sleep, row);
    if (sleep && !rigidbody_sleep_flag(sleep)) rigidbody_sleep_set(sleep, 1);
    // With no state row while asleep, the inbound pass compares with this. Stored from the
    // component itself, it finds no change until the game makes one.
    ErbBodyState* st = &rb->states[slept[i].index];
    st->position = wt->position;
    st->rotation = wt->rotation;
    st->linear = st->angular = v3{0, 0, 0};
    touch_table(ln0, t);
  }
  const u64 ids[4] = {rb->id_world_transform, rb->id_rigid_body, rb->id_collider_body, rb->id_sleep};
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbLane* ln = &rb->lanes[l];
    for (u32 i = 0; i < ln->touched_count; ++i)
      for (u64 id : ids) ecs_table_set_column_tick(ln->touched[i], ecs_table_column_index(ln->touched[i], id), rb->step_tick);
    ln->touched_count = 0;
    // Set together with the stamps: the next inbound pass hands this tick to its monitors, and the
    // writes made above do not come back as changes.
    ln->own_tick = rb->step_tick;
  }
}

}  // namespace

// ---- the step -------------------------------------------------------------------------------------

void ecs_v2_publish_sync(EcsWorld* ecs, EcsRigidBodyWorld* rb, f32 dt) {
  // All lanes of the group call this together; a thread without a context steps the world alone as
  // lane 0 of 1.
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->group_lane : 0, lanes = ctx ? ctx->group_lanes : 1;
  QX_ASSERTF(lanes <= rb->lane_slots, "ecs_rigidbody v2: % lanes step a world made for %", lanes, rb->lane_slots);
  if (lane == 0) {
    rb->time_start_ns = os_time_ns();
    rb->substep_time = dt / (f32)rb->substep_count;
    ecs_tick_advance(ecs);
    // The tick that all write-backs of this step are stamped with, taken after the advance.
    rb->step_tick = ecs_tick_next(ecs);
    rb->ecs = ecs;
    rb->event_count = 0;
    rb->joint_break_count = 0;
    u64 version = ecs_resource_version(ecs);
    // Counting the report query is repeated only when the version moves. The stored value is one
    // higher, so an initial 0 means not yet counted, even at version 0.
    if (version + 1 != rb->reports_version) {
      rb->any_reports = ecs_query_count(&rb->queries[ERB_Q_REPORTS]) > 0;
      rb->reports_version = version + 1;
    }
    physics_world_set_contact_reports(rb->world, rb->any_reports);
    // Pairs left from the last step need the merge too, or their end events would be missing once
    // the last report component is gone.
    rb->merge_needed = rb->any_reports || rb->pair_count != 0;
    // Wakes and destroyed bodies come from outside the step and have to announce the command stage
    // themselves.
    if (rb->wake_count || __atomic_load_n(&rb->body_destroyed, __ATOMIC_RELAXED))
      physics_world_mark_lane_commands(rb->world);
  }
  // Every lane waits for lane 0's tick and flags before its inbound stamps or compares with them.
  if (lanes > 1) lane_sync(ctx);
  // Read after the wait, so that all lanes take the same branch below and meet at the same
  // barriers.
  u32 merge = rb->merge_needed;
  ecs_v2_inbound(rb, lane, lanes, dt);
  PhysicsStepDesc d = {};
  d.dt = dt;
  d.command_hook = &ecs_v2_commands;
  // Lets a step without pending commands go without the command stage, which is why other code
  // marks the lanes.
  d.command_hook_if_pending = 1;
  d.created_hook = &ecs_rigidbody_link_created;
  d.sink_hook = &ecs_v2_sink;
  d.vehicle_hook = &ecs_rigidbody_vehicle_hook;
  d.vehicle_hook_chunks = lanes;
  d.settle_hook = &ecs_v2_settle;
  d.user = rb;
  physics_step(rb->world, &d);
  // Reactions over the lanes, then lane 0 merges their breaks. Every lane sees the same counts:
  // only the step's serial command stage changes them.
  if (rb->reaction_count || rb->joint_break_count) {
    ecs_v2_joint_reactions(rb, lane, lanes);
    // Lane 0 reads the break and stamp lists of the others, so they have to be complete.
    if (lanes > 1) lane_sync(ctx);
    if (lane == 0) ecs_v2_joint_breaks_merge(rb, lanes);
    if (lanes > 1) lane_sync(ctx);
  }
  if (lane == 0) rb->time_after_step_ns = os_time_ns();
  if (merge) {
    Zone zone("ecs_v2_publish_sync");
    // Contact events read bodies and components of the whole world and run on lane 0 alone, with
    // the other lanes held before and after.
    if (lanes > 1) lane_sync(ctx);
    if (lane == 0) ecs_v2_contact_events(ecs, rb);
    if (lanes > 1) lane_sync(ctx);
  }
  if (lane == 0) rb->time_end_ns = os_time_ns();
}

// ---- contact reports --------------------------------------------------------------------------------

namespace {

ErbContactPair* gather_pairs(EcsRigidBodyWorld* rb, Arena* arena, u32* out_count) {
  // One entry for a contact record that touches, so two entities can show up several times when
  // their bodies meet at several shapes. The merge in ecs_v2_contact_events joins them.
  u32 count = 0, cap = 64;
  ErbContactPair* pairs = (ErbContactPair*)arena_alloc(arena, sizeof(ErbContactPair) * cap, 16, 0);
  EcsIter it;
  ecs_query_iter(&it, &rb->queries[ERB_Q_REPORTS]);
  while (ecs_iter_next(&it)) {
    const RigidBodyContactReport* reports = (const RigidBodyContactReport*)ecs_iter_column(&it, 0);
    for (i32 r = 0; r < it.count; ++r) {
      u64 e = it.entities[r];
      ErbBodyLink* link = erb_link_find(rb, e);
      // Sleeping bodies are not asked for contacts; their earlier pairs are kept alive by the
      // merge instead.
      if (!link || !physics_body_is_valid(rb->world, link->body) || !physics_body_is_awake(rb->world, link->body)) continue;
      PhysicsHandle b = link->body;
      u32 total = physics_body_get_contacts(rb->world, b, rb->contact_scratch, rb->contact_scratch_capacity);
      // The call reports how many contacts there are even when the buffer is too small, so it is
      // grown to fit and read once more.
      if (total > rb->contact_scratch_capacity) {
        rb->contact_scratch = (PhysicsContactRecord*)ecs_v2_array_grow(rb, rb->contact_scratch, &rb->contact_scratch_capacity,
                                                                       total, sizeof(PhysicsContactRecord));
        total = physics_body_get_contacts(rb->world, b, rb->contact_scratch, rb->contact_scratch_capacity);
      }
      for (u32 c = 0; c < total; ++c) {
        const PhysicsContactRecord* rec = &rb->contact_scratch[c];
        // The record may name the reporting body on either side. Index and generation are both
        // compared, since an index can be used again.
        bool first = rec->shape_a.body_index == physics_handle_index(b) &&
                     rec->shape_a.body_generation == physics_handle_generation(b);
        u32 other_index = first ? rec->shape_b.body_index : rec->shape_a.body_index;
        // Flipped when the body is on side b, so that the normal has the same sense as seen from
        // the reporting entity.
        v3 normal = first ? rec->normal : v3_scale(rec->normal, -1.0f);
        u64 other = other_index < rb->body_capacity ? rb->infos[other_index].entity : 0;
        if (!rec->point_count) continue;
        f32 u = 0.0f, min_sep = 3.4028235e38f;
        v3 weighted = {0, 0, 0}, mean = {0, 0, 0};
        for (u32 p = 0; p < rec->point_count && p < 4; ++p) {
          u += rec->points[p].normal_impulse;
          if (rec->points[p].separation < min_sep) min_sep = rec->points[p].separation;
          weighted = v3_add(weighted, v3_scale(rec->points[p].point, rec->points[p].normal_impulse));
          mean = v3_add(mean, rec->points[p].point);
        }
        // No impulse and a gap at all points is nearness, not contact: a smallest separation of
        // 0.01 is dropped, while -0.001 is kept.
        if (u <= 0.0f && min_sep > 0.0f) continue;
        // Weighted by impulse: impulses 1 at x = 0 and 3 at x = 4 give 12 / 4 = 3. Without any
        // impulse the plain mean is used.
        v3 point = u > 0.0f ? v3_scale(weighted, 1.0f / u) : v3_scale(mean, 1.0f / (f32)rec->point_count);
        if (count == cap) {
          ErbContactPair* grown = (ErbContactPair*)arena_alloc(arena, sizeof(ErbContactPair) * cap * 2, 16, 0);
          memcpy(grown, pairs, sizeof(ErbContactPair) * cap);
          pairs = grown;
          cap *= 2;
        }
        ErbContactPair* pr = &pairs[count++];
        *pr = ErbContactPair{};
        // The low halves of both ids: entity 7 and other 9 give 0x0000000700000009. The high
        // halves are lost, so equal keys do not prove equal entities; the merge compares the full
        // ids.
        pr->key = e << 32 | (u64)(u32)other;
        pr->threshold = reports[r].min_impulse;
        pr->entity = e;
        pr->other = other;
        pr->point = point;
        pr->normal = normal;
        pr->impulse = u;
      }
    }
  }
  *out_count = count;
  return pairs;
}

void push_event(EcsRigidBodyWorld* rb, u64 entity, u64 other, u8 kind, v3 point, v3 normal, f32 impulse) {
  // The event count is reset at the start of a step while the capacity stays, so the array is used
  // again.
  rb->events = (ErbContactEvent*)ecs_v2_array_grow(rb, rb->events, &rb->event_capacity, rb->event_count + 1,
                                                   sizeof(ErbContactEvent));
  rb->events[rb->event_count++] = ErbContactEvent{entity, other, kind, point, normal, impulse};
}

}  // namespace

ErbContactPair* ecs_rigidbody_contact_reports(EcsRigidBodyWorld* rb, Arena* arena, u32* out_count) {
  // The raw list, unsorted and with repeated pairs. It lies in the caller's arena, but the call
  // also uses the shared contact scratch buffer, so it must not run on two lanes at once.
  return gather_pairs(rb, arena, out_count);
}

void ecs_v2_contact_events(EcsWorld* ecs, EcsRigidBodyWorld* rb) {
  // Sorts this step's pairs and walks them side by side with the last step's sorted list. A pair
  // in both stays, one only in the new list begins, and one only in the old list ends or waits for
  // a sleeper.
  Arena* arena = rb->lanes[0].arena;
  u32 n = 0;
  ErbContactPair* cur = gather_pairs(rb, arena, &n);
  u64* keys = (u64*)arena_alloc(arena, sizeof(u64) * (n ? n : 1), 16, 0);
  u32* order = (u32*)arena_alloc(arena, sizeof(u32) * (n ? n : 1), 16, 0);
  u64* keys2 = (u64*)arena_alloc(arena, sizeof(u64) * (n ? n : 1), 16, 0);
  u32* order2 = (u32*)arena_alloc(arena, sizeof(u32) * (n ? n : 1), 16, 0);
  for (u32 i = 0; i < n; ++i) {
    keys[i] = cur[i].key;
    order[i] = i;
  }
  const u32* sorted = order;
  // The order array moves along with the keys. The result may lie in either buffer, so it is taken
  // from the returned pointer.
  if (n > 1) sorted = radix_sort(keys, order, keys2, order2, n, nullptr).values;
  const ErbContactPair* prev = rb->pairs[rb->pair_current];
  u32 pn = rb->pair_count;
  // Two lists take turns: the old one is read while the new one is written, and the index flips at
  // the end.
  u32 next = rb->pair_current ^ 1u;
  // An entry from either list adds at most one to the output, so the sum of both is room enough
  // for the loop.
  rb->pairs[next] = (ErbContactPair*)ecs_v2_array_grow(rb, rb->pairs[next], &rb->pair_capacity[next], n + pn + 1,
                                                       sizeof(ErbContactPair));
  ErbContactPair* out = rb->pairs[next];
  u32 on = 0, i = 0, j = 0;
  while (i < n || j < pn) {
    ErbContactPair c = {};
    bool have = i < n;
    if (have) {
      c = cur[sorted[i]];
      u32 k = i + 1;
      // Joins records of the same key. The impulses add up, the point is their weighted mean, and
      // the normal, threshold and ids are those of the first record.
      while (k < n && cur[sorted[k]].key == c.key) {
        const ErbContactPair* x = &cur[sorted[k]];
        f32 sum = c.impulse + x->impulse;
        if (sum > 0.0f) c.point = v3_scale(v3_add(v3_scale(c.point, c.impulse), v3_scale(x->point, x->impulse)), 1.0f / sum);
        c.impulse = sum;
        ++k;
      }
      // The old list has a smaller key and goes first. The index i stays where it is, so the
      // joined pair is simply built again in a later round.
      if (j < pn && prev[j].key < c.key) have = false;
      else i = k;
    }
    if (!have) {
      // Only in the previous list.
      const ErbContactPair* p = &prev[j++];
      // A dead entity, or one without its report component, cannot keep the pair, whatever its
      // body does.
      bool still = ecs_is_alive(ecs, p->entity) && ecs_has(ecs, p->entity, rb->id_contact_report);
      // Sleeping bodies were left out of the gathering, so a missing pair does not mean that they
      // parted. It is carried over without an event.
      if (still && (ecs_v2_body_is_sleeping(rb, p->entity) || (p->other && ecs_v2_body_is_sleeping(rb, p->other)))) {
        out[on++] = *p;
      } else {
        push_event(rb, p->entity, p->other, ERB_CONTACT_END, v3{0, 0, 0}, v3{0, 0, 0}, 0.0f);
      }
      continue;
    }
    if (j < pn && prev[j].key == c.key) {
      const ErbContactPair* p = &prev[j++];
      // Equal keys with different full ids mean that an index was taken over by another entity.
      // The old pair then ends, and the new one begins below.
      if (p->entity == c.entity && p->other == c.other) {
        c.stay = 1;
        out[on++] = c;
        // The threshold holds back stay events only; begin and end are reported whatever the
        // impulse.
        if (c.impulse >= c.threshold) push_event(rb, c.entity, c.other, ERB_CONTACT_STAY, c.point, c.normal, c.impulse);
        continue;
      }
      push_event(rb, p->entity, p->other, ERB_CONTACT_END, v3{0, 0, 0}, v3{0, 0, 0}, 0.0f);
    }
    c.stay = 0;
    out[on++] = c;
    push_event(rb, c.entity, c.other, ERB_CONTACT_BEGIN, c.point, c.normal, c.impulse);
  }
  // The output was written in key order, so the next step can use it as the sorted old list
  // without sorting again.
  rb->pair_current = next;
  rb->pair_count = on;
}
