// Body finalize: the step's accumulated motion becomes each awake body's pose, the sleep timer
// and the fast-motion mark are updated, fat boxes that the shapes left are refreshed in the
// awake-body tree (moved marks propagated by compare-and-swap), and the dense state row is
// written. The sleep stage gathers the boxes swept by moving bodies into a small tree.
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_shape.h"
#include "engine/physics_collision/physics_query.h"
#include "engine/physics_collision/physics_terrain.h"
#include "engine/physics_collision/physics_tree.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

static f32 phys_len(v3 v) { return sqrtf(v3_len_sq(v)); }

static v3 phys_reach(v3 e, v3 r) {
  return v3{e.y * r.z + e.z * r.y, e.x * r.z + e.z * r.x, e.x * r.y + e.y * r.x};
}

static bool phys_bits_equal(const void* a, const void* b, u32 n) { return memcmp(a, b, n) == 0; }

// Writes a leaf's new box and marks it and its ancestors moved, stopping at the first ancestor
// already marked; several lanes may mark ancestors at once.
static void phys_leaf_grow(PhysTree* tree, u32 proxy, aabb box) {
  u32 n = tree->proxies[proxy].node;
  PhysTreeNode* leaf = &tree->nodes[n];
  leaf->min = box.min;
  leaf->max = box.max;
  __atomic_fetch_or(&leaf->word, PHYS_TREE_MOVED, __ATOMIC_ACQ_REL);
  for (u32 a = tree->parents[n]; a != PHYS_TREE_NONE; a = tree->parents[a]) {
    u32 old = __atomic_load_n(&tree->nodes[a].word, __ATOMIC_ACQUIRE);
    bool marked = false;
    for (;;) {
      if (old & PHYS_TREE_MOVED) {
        marked = true;
        break;
      }
      if (__atomic_compare_exchange_n(&tree->nodes[a].word, &old, old | PHYS_TREE_MOVED, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE))
        break;
    }
    if (marked) break;
  }
}

static void phys_lane_moved_push(PhysicsWorld* w, PhysSimLane* ln, u32 lane, aabb box) {
  if (ln->moved_count == ln->moved_capacity) {
    u32 cap = ln->moved_capacity * 2 > PHYS_MOVED_BOXES_START ? ln->moved_capacity * 2 : PHYS_MOVED_BOXES_START;
    aabb* p = (aabb*)arena_alloc(w->step_lanes[lane].arena, sizeof(aabb) * cap, 16, 0);
    if (ln->moved_count) memcpy(p, ln->moved, sizeof(aabb) * ln->moved_count);
    ln->moved = p;
    ln->moved_capacity = cap;
  }
  ln->moved[ln->moved_count++] = box;
}

// ---- continuous collision against static shapes ------------------------------------------------

// A body whose step carried it further than PHYS_FAST_FACTOR of its smallest radius is swept from
// its previous centre to its new one (at its new rotation) through the static tree. The contacts
// of the next step only see shapes within the contact margin of where the body ends; a thin board
// it crossed within the step would be missed or pushed out of its far side. When a static shape
// stands in the way, the body stops PHYS_TOI_GAP short of it with its velocity kept, and the next
// step's speculative contact takes the impact. A shape the body already touches at the start is
// left to the contacts.
static const f32 PHYS_TOI_GAP = 0.0005f;

// A sleep measure above PHYS_SLEEP_RISING_SHARE of the body's sleep threshold that has risen for
// PHYS_SLEEP_RISING_STEPS steps in a row restarts the body's sleep timer: a body creeping over
// from an unstable rest (a die nearly balanced on an edge) speeds up steadily, while a resting one
// only jitters.
static const u32 PHYS_SLEEP_RISING_STEPS = 8;
static const f32 PHYS_SLEEP_RISING_SHARE = 0.01f;

// A body that has turned more than PHYS_SLEEP_TURN (radians) from where its sleep timer started
// is not at rest, however slowly it turns: the timer starts again from there. A die creeping over
// an edge it nearly balanced on rocks between the edge's ends from step to step, so its motion
// does not rise steadily and stays far below the sleep threshold, yet it keeps turning the same
// way (a 24 mm d12 turned about 0.3 degrees in the half second it needed to fall asleep on its
// edge). Pieces settling onto one another move mostly along the vertical without turning; a big
// pile's boxes still turn a little while it settles, so the bound leaves them that.
static const f32 PHYS_SLEEP_TURN = 0.004f;

// A body about to sleep that turned more than PHYS_SLEEP_TIP_TURN (radians) since its sleep timer
// started, and more in the second half of that time than in the first, is tipping over, not at
// rest: the timer starts again. A d12 balanced on an edge within a hundredth of a degree creeps
// off it ever faster (0.05 degrees in the first quarter second, 0.1 in the next) and fell asleep
// there, 31.6 degrees off its face, before it had turned PHYS_SLEEP_TURN; pieces settling onto one
// another turn less and less.
static const f32 PHYS_SLEEP_TIP_TURN = 0.001f;

struct PhysToiCast {
  const PhysicsWorld* world;
  u32 shape;           // the moving shape
  Collider collider;   // its collider
  v3 position;         // its pose at the start of the sweep
  quat rotation;
  v3 translation;
  f32 best;
};

static f32 phys_toi_step(f32 max_fraction, u32, u64 user, void* context) {
  PhysToiCast* q = (PhysToiCast*)context;
  const PhysicsWorld* w = q->world;
  u32 target = (u32)user;
  const PhysShape* s = &w->shapes[target];
  if (!phys_pair_passes(w, q->shape, target)) return max_fraction;
  if (s->type != ColliderType_Sphere && s->type != ColliderType_Capsule && s->type != ColliderType_Box &&
      s->type != ColliderType_Hull && s->type != ColliderType_TriMesh && s->type != ColliderType_Terrain)
    return max_fraction;
  const PhysBodySlot* slot = &w->slots[s->body];
  const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
  quat body = quat_normalize(row->rotation);
  v3 origin = v3_add(row->position, quat_rotate(body, s->position));
  quat frame = quat_normalize(quat_mul(body, quat_normalize(s->rotation)));
  quat inverse = quat_conj(frame);
  v3 p = quat_rotate(inverse, v3_sub(q->position, origin));
  quat r = quat_normalize(quat_mul(inverse, q->rotation));
  v3 d = quat_rotate(inverse, q->translation);
  PhysicsShapeHit hit;
  i32 found;
  if (s->type == ColliderType_TriMesh) {
    found = physics_cast_mesh((const PhysicsMeshBlob*)w->cooked[s->geom.index], &q->collider, p, r, d, max_fraction, &hit);
  } else if (s->type == ColliderType_Terrain) {
    found = physics_cast_terrain(&w->terrains[s->geom.index].terrain, &q->collider, p, r, d, max_fraction, &hit);
  } else {
    Collider c;
    phys_shape_copy(&c, w, s);
    found = physics_cast_convex(&c, &q->collider, p, r, d, max_fraction, &hit);
  }
  // Touching at the start (fraction 0): the contacts handle it.
  if (!found || !(hit.fraction > 0.0f) || !(hit.fraction < q->best)) return max_fraction;
  q->best = hit.fraction;
  return hit.fraction;
}

// The share of the step's motion `delta` the body may keep (1: all of it).
static f32 phys_toi_fraction(PhysicsWorld* w, const PhysBody* body, const PhysBodyStateRow* st, quat q, v3 delta) {
  f32 best = 1.0f;
  v3 start = v3_sub(st->world_center, delta);
  for (u32 si = (u32)body->first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    const PhysShape* s = &w->shapes[si];
    if (s->flags & PHYS_SHAPE_SENSOR) continue;
    if (s->type != ColliderType_Sphere && s->type != ColliderType_Capsule && s->type != ColliderType_Box &&
        s->type != ColliderType_Hull)
      continue;
    PhysToiCast c;
    c.world = w;
    c.shape = si;
    phys_shape_copy(&c.collider, w, s);
    c.rotation = quat_normalize(quat_mul(q, quat_normalize(s->rotation)));
    // The shape's origin at the start: the body's origin there plus the shape's offset.
    v3 origin = v3_sub(start, quat_rotate(q, st->local_center));
    c.position = v3_add(origin, quat_rotate(q, s->position));
    c.translation = delta;
    c.best = best;
    aabb box = phys_shape_tight_bounds(w, s, st);
    v3 centre = v3_sub(v3_scale(v3_add(box.min, box.max), 0.5f), delta);
    v3 half = v3_scale(v3_sub(box.max, box.min), 0.5f);
    phys_tree_cast(&w->trees[1], centre, half, delta, best, ~0ull, 0, phys_toi_step, &c);
    best = c.best;
  }
  return best;
}

void phys_finalize_body(PhysicsWorld* w, const PhysStepContext* ctx, u32 row, PhysSimLane* ln) {
  PhysBodySet* set = &w->sets[PHYS_SET_AWAKE];
  PhysBodyStateRow* st = &set->states[row];
  const PhysMassRow* m = &set->masses[row];
  PhysVelocityRow* v = &set->velocities[row];
  u32 slot = set->bodies[row];
  PhysBody* body = &w->bodies[slot];
  u32 lane = (u32)(ln - w->sim->lanes);

  // 1. Forces live for one step; locked components stay zero.
  bool settling = (v->flags & PHYS_ROW_SETTLING) != 0;
  v->flags &= ~(PHYS_ROW_FORCES | PHYS_ROW_SETTLING);
  u32 locks = (v->flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT;
  if (locks) {
    v3 l = v->linear_velocity, a = v->angular_velocity;
    v->linear_velocity = v3{(locks & 1) ? 0.0f : l.x, (locks & 2) ? 0.0f : l.y, (locks & 4) ? 0.0f : l.z};
    v->angular_velocity = v3{(locks & 8) ? 0.0f : a.x, (locks & 16) ? 0.0f : a.y, (locks & 32) ? 0.0f : a.z};
  }
  // 2, 3. The new rotation and centre of mass.
  quat q0 = st->rotation;
  v3 p0 = st->position;
  quat q = quat_normalize(quat_mul(v->delta_rotation, q0));
  if (quat_is_zero(q)) q = quat_identity();
  st->world_center = v3_add(st->world_center, v->delta_position);
  // Continuous collision of a fast dynamic body against the static shapes.
  f32 travel_sq = v3_len_sq(v->delta_position);
  if (body->type == PHYSICS_BODY_DYNAMIC && travel_sq > PHYS_FAST_FACTOR * PHYS_FAST_FACTOR * m->min_radius * m->min_radius &&
      w->trees[1].proxy_count) {
    PhysBodyStateRow end = *st;
    end.rotation = q;
    end.position = v3_sub(st->world_center, quat_rotate(q, st->local_center));
    f32 t = phys_toi_fraction(w, body, &end, q, v->delta_position);
    if (t < 1.0f) {
      f32 keep = t - PHYS_TOI_GAP / sqrtf(travel_sq);
      keep = keep > 0.0f ? keep : 0.0f;
      st->world_center = v3_sub(st->world_center, v3_scale(v->delta_position, 1.0f - keep));
    }
  }
  // 4. Sleep measures in body space.
  v3 e = m->extent;
  quat inv0 = quat_conj(quat_normalize(q0));
  v3 wb = v3_abs(quat_rotate(inv0, v->angular_velocity));
  f32 max_velocity = phys_len(v->linear_velocity) + phys_len(phys_reach(e, wb));
  v3 r = v3_abs(quat_rotate(inv0, v3{v->delta_rotation.x, v->delta_rotation.y, v->delta_rotation.z}));
  f32 max_delta = phys_len(v->delta_position) + 2.0f * phys_len(phys_reach(e, r));
  f32 sleep_velocity = max_velocity;
  f32 by_motion = PHYS_POSITION_TO_VELOCITY * ctx->inv_dt * max_delta;
  if (by_motion > sleep_velocity) sleep_velocity = by_motion;
  // 5, 6. Sleep timer and the fast-motion mark. A body whose slow motion still grows from step to
  // step (a die tipping over from an edge it nearly balanced on) is not at rest.
  st->flags &= ~1u;
  bool rose = sleep_velocity > st->sleep_velocity && sleep_velocity > PHYS_SLEEP_RISING_SHARE * body->sleep_threshold;
  st->sleep_rises = rose ? st->sleep_rises + 1 : 0;
  st->sleep_velocity = sleep_velocity;
  bool rising = st->sleep_rises >= PHYS_SLEEP_RISING_STEPS;
  f32 turned = 0.0f;
  if (body->sleep_time > 0.0f) {
    quat turn = quat_mul(q, quat_conj(st->rest_rotation));
    turned = 2.0f * phys_len(v3{turn.x, turn.y, turn.z});
    rising = rising || turned > PHYS_SLEEP_TURN;
    bool sleeps_now = body->sleep_time < PHYS_TIME_TO_SLEEP && body->sleep_time + ctx->dt >= PHYS_TIME_TO_SLEEP;
    rising = rising || (sleeps_now && st->rest_half_turn >= 0.0f && turned > PHYS_SLEEP_TIP_TURN &&
                        turned - st->rest_half_turn > st->rest_half_turn);
  }
  bool can_sleep = w->sleep_enabled && (body->sleep_flags & PHYS_SLEEP_CAN) && !(body->sleep_flags & PHYS_SLEEP_HELD_AWAKE);
  if (can_sleep && sleep_velocity <= body->sleep_threshold && !settling && !rising) {
    if (body->sleep_time == 0.0f) {
      st->rest_rotation = q;
      st->rest_half_turn = -1.0f;
    }
    if (body->sleep_time < 0.5f * PHYS_TIME_TO_SLEEP && body->sleep_time + ctx->dt >= 0.5f * PHYS_TIME_TO_SLEEP)
      st->rest_half_turn = turned;
    body->sleep_time += ctx->dt;
  } else {
    body->sleep_time = 0.0f;
    f32 travel = max_velocity * ctx->dt;
    if (max_delta > travel) travel = max_delta;
    if (body->type == PHYSICS_BODY_DYNAMIC && travel > PHYS_FAST_FACTOR * m->min_radius) st->flags |= 1u;
  }
  // 7. The island's awake bit, the sleepy count and the split proposal.
  if (w->sleep_enabled && body->island >= 0) {
    u32 island = (u32)body->island;
    if (body->sleep_time < PHYS_TIME_TO_SLEEP) {
      u32 pos = w->islands[island].set_row;
      if ((pos >> 6) < ln->awake_island_words) ln->awake_islands[pos >> 6] |= 1ull << (pos & 63);
    } else {
      ln->sleepy++;
      if (w->islands[island].removed > 0) {
        if (ln->split_island == PHYS_NONE || body->sleep_time > ln->split_time ||
            (body->sleep_time == ln->split_time && island > ln->split_island)) {
          ln->split_island = island;
          ln->split_time = body->sleep_time;
        }
      }
    }
  }
  // 8, 9, 10. The step's motion is consumed; the origin follows the centre of mass.
  v->delta_position = v3{0, 0, 0};
  v->delta_rotation = quat_identity();
  st->rotation = q;
  st->position = v3_sub(st->world_center, quat_rotate(q, st->local_center));
  bool moved = !phys_bits_equal(&p0, &st->position, sizeof(v3)) || !phys_bits_equal(&q0, &q, sizeof(quat));
  // 11. Fat boxes.
  bool sensors = w->sensor_row_count != 0;
  for (u32 si = (u32)body->first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    PhysShape* s = &w->shapes[si];
    aabb tight = phys_shape_tight_bounds(w, s, st);
    aabb box = aabb_grow(tight, PHYS_BOX_MARGIN);
    bool inside = aabb_contains(s->fat, box);
    if (sensors && moved) {
      s->moved_stamp = w->step_stamp;
      phys_lane_moved_push(w, ln, lane, aabb_union(inside ? s->fat : box, s->fat));
    }
    if (inside) continue;
    s->fat = aabb_grow(box, s->margin);
    if (s->proxy != PHYS_NONE && !(s->proxy & PHYS_PROXY_STATIC)) {
      phys_leaf_grow(&w->trees[0], s->proxy, s->fat);
      ln->grown++;
    }
  }
  // 12. The dense state row.
  w->state_row_of_slot[slot] = (i32)row;
  PhysicsBodyState* out = &w->body_states[row];
  out->index = slot;
  out->generation = (u32)w->slots[slot].generation;
  out->position = st->position;
  out->rotation = q;
  out->linear_velocity = v->linear_velocity;
  out->angular_velocity = v->angular_velocity;
  out->flags = 0;
}

u32 phys_build_moved_tree(PhysicsWorld* w, u32 lanes, u64 seq) {
  PhysSim* s = w->sim;
  u32 count = w->sensor_moved_count;
  for (u32 l = 0; l < lanes; ++l)
    if (s->lanes[l].finalize_seq == seq) count += s->lanes[l].moved_count;
  phys_tree_free(&s->moved_tree);
  phys_tree_init(&s->moved_tree, 0, &w->allocator);
  if (count == 0) return s->moved_mode = 0;
  if (count > w->sensor_row_count) return s->moved_mode = 2;
  u32 n = 0;
  for (u32 i = 0; i < w->sensor_moved_count; ++i) phys_tree_create_proxy(&s->moved_tree, w->sensor_moved[i], 1, n++);
  for (u32 l = 0; l < lanes; ++l) {
    const PhysSimLane* ln = &s->lanes[l];
    if (ln->finalize_seq != seq) continue;
    for (u32 i = 0; i < ln->moved_count; ++i) phys_tree_create_proxy(&s->moved_tree, ln->moved[i], 1, n++);
  }
  return s->moved_mode = 1;
}

QX_PHYS_NS_END
