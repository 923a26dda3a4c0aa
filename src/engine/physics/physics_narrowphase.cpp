// The narrowphase of one contact: the fat-box check, the pose cache that lets a contact skip its
// kernel while its bodies barely move, the convex manifold built by the pair's kernel in shape A's
// frame (impulses carried over by feature id), and the sampling of approach speeds. Results are
// left as marks in the contact and bits in the lane's bitset for stage 4.
#include "engine/physics_collision/physics_convex.h"
#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// Speculative margins of box pairs, kept in the contact's flags from PHYS_CONTACT_MARGIN_SHIFT up
// as a count of steps (0: the full margin). The floor is a share of the thinner body's smallest
// extent, at least PHYS_MARGIN_FLOOR_MIN.
static const u32 PHYS_MARGIN_STEPS = 255;
static const f32 PHYS_MARGIN_STEP = PHYS_CONTACT_MARGIN / (f32)PHYS_MARGIN_STEPS;
static const f32 PHYS_MARGIN_FLOOR_SHARE = 0.5f;
static const f32 PHYS_MARGIN_FLOOR_MIN = 0.002f;

static f32 phys_margin_of_step(u32 q) { return q >= PHYS_MARGIN_STEPS ? PHYS_CONTACT_MARGIN : (f32)q * PHYS_MARGIN_STEP; }

static bool phys_boxes_apart(aabb a, aabb b) {
  return a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y || a.max.z < b.min.z ||
         b.max.z < a.min.z;
}

static void phys_lane_mark(PhysSimLane* ln, u32 c) { ln->changed[c >> 6] |= 1ull << (c & 63); }

static v3 phys_body_extent(const PhysicsWorld* w, u32 set, u32 row) {
  if (set == PHYS_SET_STATIC) return v3{0, 0, 0};
  return w->sets[set].masses[row].extent;
}

bool phys_contact_pose_unchanged(const PhysicsWorld* w, const PhysContact* c, const PhysBodyStateRow* a, u32 set_a,
                                 const PhysBodyStateRow* b, u32 set_b, quat rel_rotation, v3 rel_position) {
  if ((a->flags & 1u) || (b->flags & 1u)) return false;
  if (!(c->flags & PHYS_CONTACT_POSE_CACHED)) return false;
  u32 q = c->flags >> PHYS_CONTACT_MARGIN_SHIFT;
  f32 tol = (c->flags & PHYS_CONTACT_TOUCHING) ? PHYS_REUSE_TOLERANCE_TOUCHING
            : q                                 ? phys_margin_of_step(q)
                                                : PHYS_REUSE_TOLERANCE;
  f32 da = quat_dot(c->cached_rotation_a, a->rotation), db = quat_dot(c->cached_rotation_b, b->rotation);
  f32 m = da * da < db * db ? da * da : db * db;
  if (!(m > PHYS_REUSE_ROTATION_DOT)) return false;
  v3 d = v3_sub(rel_position, c->cached_position);
  f32 d2 = v3_len_sq(d);
  if (!(d2 < tol * tol)) return false;
  f32 delta = sqrtf(d2);
  quat r0 = quat_mul(quat_conj(c->cached_rotation_a), c->cached_rotation_b);
  quat dr = quat_mul(quat_conj(r0), rel_rotation);
  v3 v = v3_abs(v3{dr.x, dr.y, dr.z});
  u32 ra = w->slots[c->body_a].row, rb = w->slots[c->body_b].row;
  v3 e = v3_max(phys_body_extent(w, set_a, ra), phys_body_extent(w, set_b, rb));
  v3 bound = v3{v.z * e.y + v.y * e.z, v.z * e.x + v.x * e.z, v.x * e.y + v.y * e.x};
  f32 slack = tol - delta;
  if (!(slack * slack > 4.0f * v3_len_sq(bound))) return false;
  // A kept manifold keeps its anchors as they were at the kernel run while its bodies turn under
  // them, so its loads act where the points were, not where they are. A thrown d12 that rolled off
  // an edge it had balanced on was held 4 degrees past the balance by its stale points, whose
  // torque pulled it back towards the cached pose, and fell asleep there. The points may turn
  // with their body by PHYS_REUSE_ANCHOR_SHIFT (bounded by the body's extent) before the pair is
  // collided again.
  const PhysBodyStateRow* sides[2] = {a, b};
  const quat cached[2] = {c->cached_rotation_a, c->cached_rotation_b};
  const u32 sets[2] = {set_a, set_b}, rows[2] = {ra, rb};
  for (u32 k = 0; k < 2; ++k) {
    if (sets[k] == PHYS_SET_STATIC) continue;
    quat turn = quat_mul(sides[k]->rotation, quat_conj(cached[k]));
    f32 sin2 = v3_len_sq(v3{turn.x, turn.y, turn.z}) / quat_dot(turn, turn);
    f32 reach2 = v3_len_sq(phys_body_extent(w, sets[k], rows[k]));
    if (!(4.0f * sin2 * reach2 < PHYS_REUSE_ANCHOR_SHIFT * PHYS_REUSE_ANCHOR_SHIFT)) return false;
  }
  return true;
}

bool phys_contact_reuse(PhysicsWorld* w, PhysContact* c, PhysManifold* m, const PhysBodyStateRow* a, u32 set_a,
                        const PhysBodyStateRow* b, u32 set_b, quat rel_rotation, v3 rel_position) {
  if (!phys_contact_pose_unchanged(w, c, a, set_a, b, set_b, rel_rotation, rel_position)) return false;
  if (!m) return true;
  quat dra = quat_normalize(quat_mul(a->rotation, quat_conj(c->cached_rotation_a)));
  quat drb = quat_normalize(quat_mul(b->rotation, quat_conj(c->cached_rotation_b)));
  for (u32 i = 0; i < m->point_count; ++i) {
    PhysManifoldPoint* p = &m->points[i];
    v3 pb = v3_add(b->world_center, quat_rotate(drb, p->anchor_b));
    v3 pa = v3_add(a->world_center, quat_rotate(dra, p->anchor_a));
    p->separation = p->base_separation + v3_dot(v3_sub(pb, pa), m->normal);
  }
  return true;
}

// The speculative margin of a pair, in steps of PHYS_MARGIN_STEP: what the pair can close within
// the step (the bound of its points' relative speed, with gravity when only one side moves, over
// dt), above a floor of a fraction of the thinner body. A fixed margin as wide as a centimetre
// piece makes every card of a pile touch the four or five above it, each a constraint to solve.
static u32 phys_pair_margin_steps(const PhysicsWorld* w, const PhysBodySlot* sa, const PhysBodySlot* sb) {
  const PhysStepContext* ctx = &w->sim->ctx;
  f32 speed = 0.0f, thin = PHYS_CONTACT_MARGIN / PHYS_MARGIN_FLOOR_SHARE;
  u32 moving = 0;
  const PhysBodySlot* sides[2] = {sa, sb};
  for (u32 k = 0; k < 2; ++k) {
    const PhysBodySlot* sl = sides[k];
    if (sl->set == (i32)PHYS_SET_STATIC) continue;
    v3 e = w->sets[sl->set].masses[sl->row].extent;
    f32 t = e.x < e.y ? (e.x < e.z ? e.x : e.z) : (e.y < e.z ? e.y : e.z);
    thin = t < thin ? t : thin;
    if (sl->set != (i32)PHYS_SET_AWAKE) continue;
    const PhysVelocityRow* v = &w->sets[PHYS_SET_AWAKE].velocities[sl->row];
    speed += sqrtf(v3_len_sq(v->linear_velocity)) + sqrtf(v3_len_sq(v->angular_velocity) * v3_len_sq(e));
    moving++;
  }
  if (moving == 1) speed += sqrtf(v3_len_sq(ctx->gravity)) * ctx->dt;
  f32 floor = thin * PHYS_MARGIN_FLOOR_SHARE;
  floor = floor > PHYS_MARGIN_FLOOR_MIN ? floor : PHYS_MARGIN_FLOOR_MIN;
  f32 m = floor + speed * (ctx->dt > 0.0f ? ctx->dt : 0.0f);
  if (!(m < PHYS_CONTACT_MARGIN)) return PHYS_MARGIN_STEPS;
  return (u32)(m * (1.0f / PHYS_MARGIN_STEP)) + 1u;
}

static const HullView* phys_shape_hull(const PhysicsWorld* w, const PhysShape* s) {
  return &w->hull_instances[s->hull_instance].view;
}

void phys_convex_manifold(PhysicsWorld* w, PhysContact* c, PhysManifold* m, const PhysBodyStateRow* a,
                          const PhysBodyStateRow* b) {
  u32 q = c->flags >> PHYS_CONTACT_MARGIN_SHIFT;
  f32 margin = q ? phys_margin_of_step(q) : PHYS_CONTACT_MARGIN;
  const PhysShape* sa = &w->shapes[c->shape_a];
  const PhysShape* sb = &w->shapes[c->shape_b];
  quat qa = quat_normalize(a->rotation), qb = quat_normalize(b->rotation);
  quat ra = quat_normalize(quat_mul(qa, sa->rotation));
  quat rb = quat_normalize(quat_mul(qb, sb->rotation));
  v3 oa = v3_add(a->position, quat_rotate(qa, sa->position));
  v3 ob = v3_add(b->position, quat_rotate(qb, sb->position));
  quat inv = quat_conj(ra);
  quat rot = quat_normalize(quat_mul(inv, rb));
  v3 pos = quat_rotate(inv, v3_sub(ob, oa));
  PhysKernelManifold k;
  memset(&k, 0, sizeof(k));
  bool hull_a = sa->type == ColliderType_Box || sa->type == ColliderType_Hull;
  bool hull_b = sb->type == ColliderType_Box || sb->type == ColliderType_Hull;
  if (sa->type == ColliderType_Sphere && sb->type == ColliderType_Sphere) {
    phys_collide_sphere_sphere(&sa->geom.sphere, &sb->geom.sphere, pos, rot, margin, &k);
  } else if (sa->type == ColliderType_Capsule && sb->type == ColliderType_Sphere) {
    phys_collide_capsule_sphere(&sa->geom.capsule, &sb->geom.sphere, pos, rot, margin, &k);
  } else if (sa->type == ColliderType_Capsule && sb->type == ColliderType_Capsule) {
    phys_collide_capsule_capsule(&sa->geom.capsule, &sb->geom.capsule, pos, rot, margin, &k);
  } else if (hull_a && sb->type == ColliderType_Sphere) {
    phys_collide_hull_sphere(phys_shape_hull(w, sa), &sb->geom.sphere, pos, rot, margin,
                             (PhysGjkCache*)c->kernel_cache, &k);
  } else if (hull_a && sb->type == ColliderType_Capsule) {
    phys_collide_hull_capsule(phys_shape_hull(w, sa), &sb->geom.capsule, pos, rot, margin,
                              (PhysGjkCache*)c->kernel_cache, &k);
  } else if (hull_a && hull_b) {
    phys_collide_hull_hull(phys_shape_hull(w, sa), phys_shape_hull(w, sb), pos, rot, margin,
                           (PhysHullCache*)c->kernel_cache, &k);
  }
  u32 old_count = m->point_count;
  u32 old_ids[4];
  v3 old_anchors[4];
  for (u32 i = 0; i < 4; ++i) {
    old_ids[i] = m->points[i].feature_id;
    old_anchors[i] = m->points[i].anchor_a;
  }
  m->point_count = k.count;
  if (k.count == 0) return;
  m->normal = quat_rotate(qa, quat_rotate(sa->rotation, k.normal));
  for (u32 i = 0; i < k.count; ++i) {
    v3 p = v3_add(quat_rotate(sa->rotation, k.points[i].position), sa->position);
    PhysManifoldPoint* mp = &m->points[i];
    mp->anchor_a = quat_rotate(qa, v3_sub(p, a->local_center));
    v3 world = v3_add(a->position, quat_rotate(qa, p));
    mp->anchor_b = v3_sub(world, v3_add(b->position, quat_rotate(qb, b->local_center)));
    mp->separation = k.points[i].separation;
    mp->base_separation = k.points[i].separation;
    mp->feature_id = k.points[i].feature_id;
  }
  if (c->color == PHYS_NONE || (c->flags & PHYS_CONTACT_MESH_PAIR)) return;
  f32 old[4], old_rest[4];
  for (u32 j = 0; j < 4; ++j) {
    old[j] = *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_IMPULSE + j);
    old_rest[j] = *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_REST + j);
  }
  // Impulses and resting impulses follow their points by feature id; a point whose id is new takes
  // those of the nearest old point not claimed by id when it lies within the carry distance (the
  // same corner found through another feature).
  u32 claimed = 0;
  i32 from[4] = {-1, -1, -1, -1};
  for (u32 i = 0; i < k.count; ++i) {
    for (u32 j = 0; j < old_count && j < 4; ++j) {
      if (old_ids[j] == k.points[i].feature_id && !(claimed & (1u << j))) {
        from[i] = (i32)j;
        claimed |= 1u << j;
        break;
      }
    }
  }
  for (u32 i = 0; i < k.count; ++i) {
    if (from[i] >= 0) continue;
    f32 best = PHYS_CARRY_DISTANCE * PHYS_CARRY_DISTANCE;
    for (u32 j = 0; j < old_count && j < 4; ++j) {
      if (claimed & (1u << j)) continue;
      f32 d2 = v3_len_sq(v3_sub(m->points[i].anchor_a, old_anchors[j]));
      if (d2 < best) {
        best = d2;
        from[i] = (i32)j;
      }
    }
    if (from[i] >= 0) claimed |= 1u << from[i];
  }
  for (u32 i = 0; i < 4; ++i) {
    bool kept = i < k.count && from[i] >= 0;
    *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_IMPULSE + i) = kept ? old[from[i]] : 0.0f;
    *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_REST + i) = kept ? old_rest[from[i]] : 0.0f;
  }
}

void phys_contact_sample_speeds(PhysicsWorld* w, const PhysContact* c, const PhysManifold* m, f32* samples) {
  v3 va = {0, 0, 0}, wa = {0, 0, 0}, vb = {0, 0, 0}, wb = {0, 0, 0};
  const PhysBodySlot* sa = &w->slots[c->body_a];
  const PhysBodySlot* sb = &w->slots[c->body_b];
  if (sa->set == (i32)PHYS_SET_AWAKE) {
    va = w->sets[PHYS_SET_AWAKE].velocities[sa->row].linear_velocity;
    wa = w->sets[PHYS_SET_AWAKE].velocities[sa->row].angular_velocity;
  }
  if (sb->set == (i32)PHYS_SET_AWAKE) {
    vb = w->sets[PHYS_SET_AWAKE].velocities[sb->row].linear_velocity;
    wb = w->sets[PHYS_SET_AWAKE].velocities[sb->row].angular_velocity;
  }
  for (u32 i = 0; i < m->point_count && i < 4; ++i) {
    v3 pa = v3_add(va, v3_cross(wa, m->points[i].anchor_a));
    v3 pb = v3_add(vb, v3_cross(wb, m->points[i].anchor_b));
    samples[i] = v3_dot(v3_sub(pb, pa), m->normal);
  }
}

void phys_narrow_contact(PhysicsWorld* w, u32 ci, u32 lane) {
  PhysSim* s = w->sim;
  PhysSimLane* ln = &s->lanes[lane];
  PhysContact* c = &s->contacts[ci];
  if (phys_boxes_apart(w->shapes[c->shape_a].fat, w->shapes[c->shape_b].fat)) {
    c->flags |= PHYS_CONTACT_DISJOINT;
    phys_lane_mark(ln, ci);
    return;
  }
  const PhysBodySlot* sla = &w->slots[c->body_a];
  const PhysBodySlot* slb = &w->slots[c->body_b];
  const PhysBodyStateRow* a = &w->sets[sla->set].states[sla->row];
  const PhysBodyStateRow* b = &w->sets[slb->set].states[slb->row];
  // Mesh and terrain pairs keep their manifolds in mesh records, made by the mesh path.
  if (c->flags & PHYS_CONTACT_MESH_PAIR) {
    phys_mesh_contact(w, ci, a, b, (u32)sla->set, (u32)slb->set, lane);
    return;
  }
  PhysManifold* m = (c->flags & PHYS_CONTACT_TOUCHING) ? &s->touches[c->manifold] : nullptr;
  quat rel_rotation = quat_mul(quat_conj(a->rotation), b->rotation);
  v3 rel_position = quat_rotate(quat_normalize(quat_conj(a->rotation)), v3_sub(b->position, a->position));
  f32* samples = &s->samples[(u64)ci * 4];
  // The margin the pair needs now; a pose kept under a margin too small for it, or more than three
  // times too wide, is collided again. A new pose takes half as much again as headroom. Pairs with
  // another shape keep the full margin: narrowed, thrown dice came to rest in other heaps (two
  // coins leaning on each other stayed awake for 20 s).
  bool boxes = w->shapes[c->shape_a].type == ColliderType_Box && w->shapes[c->shape_b].type == ColliderType_Box;
  u32 need = boxes ? phys_pair_margin_steps(w, sla, slb) : PHYS_MARGIN_STEPS;
  u32 held = c->flags >> PHYS_CONTACT_MARGIN_SHIFT;
  bool margin_holds = held && need <= held && need * 3u >= held;
  if (margin_holds && phys_contact_reuse(w, c, m, a, (u32)sla->set, b, (u32)slb->set, rel_rotation, rel_position)) {
    ln->reused++;
    if (m && (c->flags & PHYS_CONTACT_SAMPLE_SPEEDS)) phys_contact_sample_speeds(w, c, m, samples);
    return;
  }
  c->cached_rotation_a = a->rotation;
  c->cached_rotation_b = b->rotation;
  c->cached_position = rel_position;
  c->flags |= PHYS_CONTACT_POSE_CACHED;
  held = need + (need >> 1);
  held = held < PHYS_MARGIN_STEPS ? held : PHYS_MARGIN_STEPS;
  c->flags = (c->flags & ~(~0u << PHYS_CONTACT_MARGIN_SHIFT)) | (held << PHYS_CONTACT_MARGIN_SHIFT);
  PhysManifold* target = m;
  if (!target) {
    if (ln->new_count == ln->new_capacity) {
      u32 cap = ln->new_capacity ? ln->new_capacity * 2 : PHYS_NEW_MANIFOLDS_START;
      PhysManifold* p = (PhysManifold*)arena_alloc(w->step_lanes[lane].arena, sizeof(PhysManifold) * cap, 16, 0);
      if (ln->new_count) memcpy(p, ln->new_manifolds, sizeof(PhysManifold) * ln->new_count);
      ln->new_manifolds = p;
      ln->new_capacity = cap;
    }
    target = &ln->new_manifolds[ln->new_count];
    memset(target, 0, sizeof(*target));
  }
  phys_convex_manifold(w, c, target, a, b);
  if (c->flags & PHYS_CONTACT_SAMPLE_SPEEDS) phys_contact_sample_speeds(w, c, target, samples);
  if (target->point_count) {
    if (m) return;
    QX_ASSERTF(lane < 128 && ln->new_count < (1u << 24), "physics: lane % has too many new manifolds", lane);
    c->manifold = PHYS_MANIFOLD_NEW | (lane << 24) | ln->new_count;
    ln->new_count++;
    c->flags |= PHYS_CONTACT_BEGAN;
    phys_lane_mark(ln, ci);
  } else if (m) {
    c->flags |= PHYS_CONTACT_ENDED;
    phys_lane_mark(ln, ci);
  }
}

QX_PHYS_NS_END
