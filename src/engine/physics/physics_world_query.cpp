// World queries: each walks the static tree, then the awake-body tree, tests every candidate
// against the query filter and the caller's filter callback, brings the query into the
// candidate's frame, runs the shape-level routine of its kind and brings the answer back.
#include "engine/physics/physics_world_query.h"

#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_world.h"
#include "engine/physics_collision/physics_tree.h"
#include "os/core/os_log.h"

#include <math.h>

QX_PHYS_NS_BEGIN

// ---- candidates ------------------------------------------------------------------------------

struct PhysQueryFilterWords {
  u32 category;
  u32 mask;
};

static PhysQueryFilterWords phys_query_filter_words(PhysicsQueryFilter filter) {
  if (filter == 0) return PhysQueryFilterWords{1u, 0xffffffffu};
  return PhysQueryFilterWords{(u32)filter, (u32)(filter >> 32)};
}

// Everything a candidate step needs besides the query's own geometry.
struct PhysQueryWalk {
  const PhysicsWorld* world;
  PhysQueryFilterWords filter;
  PhysicsShapeFilterFn* callback;
  void* user;
};

static PhysicsShapeRef phys_query_ref(const PhysicsWorld* w, const PhysShape* s) {
  PhysicsShapeRef r;
  r.body_index = s->body;
  r.body_generation = w->slots[s->body].generation;
  r.shape_key = (i32)s->key;
  return r;
}

// The filter test and the caller's callback; fills the candidate's reference.
static bool phys_query_accepts(const PhysQueryWalk* q, const PhysShape* s, PhysicsShapeRef* ref) {
  u32 category = s->category, mask = s->mask;
  if (category == 0 && mask == 0) category = 1, mask = 0xffffffffu;
  if (!(mask & q->filter.category) || !(category & q->filter.mask)) return false;
  *ref = phys_query_ref(q->world, s);
  return !q->callback || q->callback(ref, q->user) != 0;
}

// World pose of a shape: its body's pose composed with the shape's local pose.
struct PhysQueryFrame {
  v3 position;
  quat rotation;  // unit
  quat inverse;
};

static PhysQueryFrame phys_query_frame(const PhysicsWorld* w, const PhysShape* s) {
  const PhysBodySlot* slot = &w->slots[s->body];
  const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
  quat body = quat_normalize(row->rotation);
  PhysQueryFrame f;
  f.position = v3_add(row->position, quat_rotate(body, s->position));
  f.rotation = quat_normalize(quat_mul(body, quat_normalize(s->rotation)));
  f.inverse = quat_conj(f.rotation);
  return f;
}

static v3 phys_query_point_in(const PhysQueryFrame* f, v3 p) { return quat_rotate(f->inverse, v3_sub(p, f->position)); }

// A shape-level hit into world space.
static void phys_query_hit_out(const PhysQueryFrame* f, const PhysicsShapeHit* h, PhysicsShapeRef ref,
                               PhysicsQueryHit* out) {
  out->shape = ref;
  out->fraction = h->fraction;
  out->normal = quat_rotate(f->rotation, h->normal);
  out->point = v3_add(quat_rotate(f->rotation, h->point), f->position);
  out->triangle_index = h->triangle_index;
}

// Meshes and terrains are answered by their own query routines; until they exist here the convex
// routines see only the convex kinds and the rest is passed over.
static bool phys_query_convex_kind(const PhysShape* s) {
  return s->type == ColliderType_Sphere || s->type == ColliderType_Capsule || s->type == ColliderType_Box ||
         s->type == ColliderType_Hull;
}

static bool phys_query_shape_ok(const Collider* c, bool need_hull) {
  switch (c->type) {
    case ColliderType_Sphere:
      return v3_finite(c->sphere.center) && f32_finite(c->sphere.radius);
    case ColliderType_Capsule:
      return v3_finite(c->capsule.point_a) && v3_finite(c->capsule.point_b) && f32_finite(c->capsule.radius);
    case ColliderType_Box:
      return v3_finite(c->box.center) && v3_finite(c->box.half_size);
    case ColliderType_Hull:
      return (!need_hull || c->hull.hull != nullptr) && f32_finite(c->hull.scale);
    default:
      return false;
  }
}

static u64 phys_query_tree_mask(PhysQueryFilterWords f) { return (u64)f.mask; }

// ---- rays ------------------------------------------------------------------------------------

struct PhysQueryRay {
  PhysQueryWalk walk;
  v3 origin;
  v3 translation;
  PhysicsQueryHit* hit;
  f32 best;
  bool found;
};

static f32 phys_query_ray_step(f32 max_fraction, u32, u64 user, void* context) {
  PhysQueryRay* q = (PhysQueryRay*)context;
  const PhysicsWorld* w = q->walk.world;
  const PhysShape* s = &w->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_convex_kind(s) || !phys_query_accepts(&q->walk, s, &ref)) return max_fraction;
  PhysQueryFrame f = phys_query_frame(w, s);
  Collider target;
  phys_shape_copy(&target, w, s);
  PhysicsShapeHit h;
  if (!physics_ray_convex(&target, phys_query_point_in(&f, q->origin), quat_rotate(f.inverse, q->translation),
                          max_fraction, &h))
    return max_fraction;
  if (q->found && !(h.fraction < q->best)) return max_fraction;
  phys_query_hit_out(&f, &h, ref, q->hit);
  q->best = h.fraction;
  q->found = true;
  return h.fraction;
}

static bool phys_query_finite_or_log(bool ok, const char* op) {
  if (!ok) LOG_ERROR("physics", "%: the query input is not finite", op);
  return ok;
}

i32 phys_world_ray_cast(PhysicsWorld* w, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                        PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!phys_query_finite_or_log(v3_finite(*origin) && v3_finite(*translation), "physics_world_ray_cast")) return 0;
  PhysicsQueryHit result;
  PhysQueryRay q = {{w, phys_query_filter_words(filter), callback, user}, *origin, *translation, &result, 1.0f, false};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  const v3 zero = {0, 0, 0};
  phys_tree_cast(&w->trees[1], q.origin, zero, q.translation, 1.0f, mask, 0, phys_query_ray_step, &q);
  if (!(q.found && q.best <= 0.0f))
    phys_tree_cast(&w->trees[0], q.origin, zero, q.translation, q.found ? q.best : 1.0f, mask, 0, phys_query_ray_step, &q);
  if (q.found) *hit = result;
  return q.found ? 1 : 0;
}

i32 phys_world_ray_cast_closest(PhysicsWorld* w, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                                PhysicsQueryHit* hit) {
  return phys_world_ray_cast(w, origin, translation, filter, nullptr, nullptr, hit);
}

// ---- shape casts -----------------------------------------------------------------------------

struct PhysQueryCast {
  PhysQueryWalk walk;
  const Collider* shape;
  v3 position;
  quat rotation;
  v3 translation;
  PhysicsQueryHit* hit;
  f32 best;
  bool found;
};

static f32 phys_query_cast_step(f32 max_fraction, u32, u64 user, void* context) {
  PhysQueryCast* q = (PhysQueryCast*)context;
  const PhysicsWorld* w = q->walk.world;
  const PhysShape* s = &w->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_convex_kind(s) || !phys_query_accepts(&q->walk, s, &ref)) return max_fraction;
  PhysQueryFrame f = phys_query_frame(w, s);
  Collider target;
  phys_shape_copy(&target, w, s);
  PhysicsShapeHit h;
  if (!physics_cast_convex(&target, q->shape, phys_query_point_in(&f, q->position), quat_mul(f.inverse, q->rotation),
                           quat_rotate(f.inverse, q->translation), max_fraction, &h))
    return max_fraction;
  if (q->found && !(h.fraction < q->best)) return max_fraction;
  phys_query_hit_out(&f, &h, ref, q->hit);
  q->best = h.fraction;
  q->found = true;
  return h.fraction;
}

i32 phys_world_cast(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                    const v3* translation, PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,
                    PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!shape || !(shape->type == ColliderType_Sphere || shape->type == ColliderType_Capsule ||
                  shape->type == ColliderType_Box || (shape->type == ColliderType_Hull && shape->hull.hull))) {
    LOG_ERROR("physics", "%: a sphere, capsule, box or hull shape", "physics_world_cast");
    return 0;
  }
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation) &&
                                    v3_finite(*translation),
                                "physics_world_cast"))
    return 0;
  quat rot = quat_normalize(quat_or_identity(*rotation));
  aabb bounds;
  phys_shape_bounds(&bounds, shape, *position, rot, 1.0f);
  v3 centre = v3_scale(v3_add(bounds.min, bounds.max), 0.5f);
  v3 half = v3_scale(v3_sub(bounds.max, bounds.min), 0.5f);
  PhysicsQueryHit result;
  PhysQueryCast q = {{w, phys_query_filter_words(filter), callback, user}, shape, *position, rot, *translation,
                     &result, 1.0f, false};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_cast(&w->trees[1], centre, half, q.translation, 1.0f, mask, 0, phys_query_cast_step, &q);
  if (!(q.found && q.best <= 0.0f))
    phys_tree_cast(&w->trees[0], centre, half, q.translation, q.found ? q.best : 1.0f, mask, 0, phys_query_cast_step, &q);
  if (q.found) *hit = result;
  return q.found ? 1 : 0;
}

i32 phys_world_cast_closest(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                            const v3* translation, PhysicsQueryFilter filter, PhysicsQueryHit* hit) {
  return phys_world_cast(w, shape, position, rotation, translation, filter, nullptr, nullptr, hit);
}

// ---- overlaps --------------------------------------------------------------------------------

struct PhysQueryOverlap {
  PhysQueryWalk walk;
  const Collider* shape;
  v3 position;
  quat rotation;
  PhysicsShapeRef* refs;
  u32 capacity;
  u32 count;
};

static bool phys_query_overlap_step(u32, u64 user, void* context) {
  PhysQueryOverlap* q = (PhysQueryOverlap*)context;
  const PhysicsWorld* w = q->walk.world;
  const PhysShape* s = &w->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_convex_kind(s) || !phys_query_accepts(&q->walk, s, &ref)) return true;
  PhysQueryFrame f = phys_query_frame(w, s);
  Collider target;
  phys_shape_copy(&target, w, s);
  if (!physics_overlap_convex(&target, q->shape, phys_query_point_in(&f, q->position), quat_mul(f.inverse, q->rotation)))
    return true;
  if (q->count < q->capacity) q->refs[q->count] = ref;
  q->count++;
  return true;
}

u32 phys_world_overlap(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                       PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user, PhysicsShapeRef* refs,
                       u32 capacity) {
  if (!w) return 0;
  // A hull without its cooked hull has nothing to test with: refused like any other bad shape.
  if (!shape || !(shape->type == ColliderType_Sphere || shape->type == ColliderType_Capsule ||
                  shape->type == ColliderType_Box || (shape->type == ColliderType_Hull && shape->hull.hull))) {
    LOG_ERROR("physics", "physics_world_overlap: a sphere, capsule, box or hull shape");
    return 0;
  }
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation),
                                "physics_world_overlap"))
    return 0;
  quat rot = quat_normalize(quat_or_identity(*rotation));
  aabb bounds;
  phys_shape_bounds(&bounds, shape, *position, rot, 1.0f);
  PhysQueryOverlap q = {{w, phys_query_filter_words(filter), callback, user}, shape, *position, rot, refs,
                        refs ? capacity : 0u, 0};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_query_aabb(&w->trees[1], bounds, mask, 0, phys_query_overlap_step, &q);
  phys_tree_query_aabb(&w->trees[0], bounds, mask, 0, phys_query_overlap_step, &q);
  return q.count;
}

u32 phys_world_overlap_collect(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                               PhysicsQueryFilter filter, PhysicsShapeRef* refs, u32 capacity) {
  return phys_world_overlap(w, shape, position, rotation, filter, nullptr, nullptr, refs, capacity);
}

// ---- closest points --------------------------------------------------------------------------

struct PhysQueryClosest {
  PhysQueryWalk walk;
  v3 point;
  PhysicsQueryHit* hit;
  f32 best;
  bool found;
};

static f32 phys_query_closest_step(f32 max_distance_sq, u32, u64 user, void* context) {
  PhysQueryClosest* q = (PhysQueryClosest*)context;
  const PhysicsWorld* w = q->walk.world;
  const PhysShape* s = &w->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_convex_kind(s) || !phys_query_accepts(&q->walk, s, &ref)) return max_distance_sq;
  PhysQueryFrame f = phys_query_frame(w, s);
  Collider target;
  phys_shape_copy(&target, w, s);
  PhysicsShapeHit h;
  if (!physics_closest_point_convex(&target, phys_query_point_in(&f, q->point), sqrtf(max_distance_sq), &h))
    return max_distance_sq;
  if (q->found && !(h.fraction < q->best)) return max_distance_sq;
  phys_query_hit_out(&f, &h, ref, q->hit);
  q->best = h.fraction;
  q->found = true;
  return h.fraction * h.fraction;
}

i32 phys_world_closest_points(PhysicsWorld* w, const v3* point, f32 max_distance, PhysicsQueryFilter filter,
                              PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!phys_query_finite_or_log(v3_finite(*point) && f32_finite(max_distance), "physics_world_closest_point")) return 0;
  if (max_distance < 0.0f) return 0;
  PhysicsQueryHit result;
  PhysQueryClosest q = {{w, phys_query_filter_words(filter), callback, user}, *point, &result, 0.0f, false};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  f32 max_sq = phys_tree_query_nearest(&w->trees[1], q.point, max_distance * max_distance, mask, 0,
                                       phys_query_closest_step, &q);
  if (!(q.found && q.best == 0.0f))
    phys_tree_query_nearest(&w->trees[0], q.point, max_sq, mask, 0, phys_query_closest_step, &q);
  if (q.found) *hit = result;
  return q.found ? 1 : 0;
}

i32 phys_world_closest_point(PhysicsWorld* w, const v3* point, f32 max_distance, PhysicsQueryFilter filter,
                             PhysicsQueryHit* hit) {
  return phys_world_closest_points(w, point, max_distance, filter, nullptr, nullptr, hit);
}

// ---- box query, proxy count, shape bounds ----------------------------------------------------

struct PhysQueryBox {
  PhysQueryWalk walk;
  PhysicsQueryVisitFn* visit;
  void* user;
  bool stopped;
};

static bool phys_query_box_step(u32, u64 user, void* context) {
  PhysQueryBox* q = (PhysQueryBox*)context;
  const PhysShape* s = &q->walk.world->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_accepts(&q->walk, s, &ref)) return true;
  if (q->visit(&ref, q->user) != 0) return true;
  q->stopped = true;
  return false;
}

void phys_world_query_aabb(PhysicsWorld* w, const aabb* box, PhysicsQueryFilter filter, PhysicsQueryVisitFn* visit,
                           void* user) {
  if (!w || !visit) return;
  if (!phys_query_finite_or_log(v3_finite(box->min) && v3_finite(box->max), "physics_world_query_aabb")) return;
  PhysQueryBox q = {{w, phys_query_filter_words(filter), nullptr, nullptr}, visit, user, false};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_query_aabb(&w->trees[1], *box, mask, 0, phys_query_box_step, &q);
  if (!q.stopped) phys_tree_query_aabb(&w->trees[0], *box, mask, 0, phys_query_box_step, &q);
}

u32 phys_world_proxy_count(PhysicsWorld* w) {
  if (!w) return 0;
  return (u32)w->trees[0].proxy_count + (u32)w->trees[1].proxy_count;
}

i32 phys_shape_get_bounds(PhysicsWorld* w, PhysicsShapeRef ref, aabb* out) {
  if (!w || ref.body_generation == 0 || ref.body_index >= w->slot_count) return 0;
  const PhysBodySlot* slot = &w->slots[ref.body_index];
  if (slot->generation != ref.body_generation || slot->set == PHYS_SLOT_FREE || slot->set == PHYS_SLOT_PENDING)
    return 0;
  for (i32 si = w->bodies[ref.body_index].first_shape; si >= 0 && (u32)si != 0xffffffffu;
       si = (i32)w->shapes[si].next) {
    const PhysShape* s = &w->shapes[si];
    if ((i32)s->key != ref.shape_key) continue;
    PhysQueryFrame f = phys_query_frame(w, s);
    aabb b;
    phys_shape_world_bounds(&b, w, s, f.position, f.rotation);
    *out = b;
    return 1;
  }
  return 0;
}

QX_PHYS_NS_END
