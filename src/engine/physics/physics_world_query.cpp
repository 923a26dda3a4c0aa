// World queries: each walks the static tree, then the awake-body tree, tests every candidate
// against the query filter and the caller's filter callback, brings the query into the
// candidate's frame, runs the shape-level routine of its kind and brings the answer back.
#include "engine/physics/physics_world_query.h"

#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_world.h"
#include "engine/physics_collision/physics_distance.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_terrain.h"
#include "engine/physics_collision/physics_tree.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Turns a ray, swept shape, overlap, closest-point, box or capsule question about a physics world
// into shape-level tests. The world entry points check their input, bundle filter and geometry
// into a context struct on the stack, and hand it with a step function to a tree walk. The walk
// goes through trees[1] before trees[0], so that what the first one found can shorten or cancel
// the second. Nearest-hit steps return a shrinking limit to the walk, while collecting steps
// return a bool that says whether to go on. The functions that name one shape skip trees and
// filters and resolve a generation-checked reference instead.
QX_PHYS_NS_BEGIN

// ---- candidates ------------------------------------------------------------------------------

struct PhysQueryFilterWords {
  u32 category;
  u32 mask;
};

// Splits the packed filter: the low 32 bits are the query's category, the high 32 bits its mask.
// Zero stands for the default, category 1 against everything. For example 0x0000000600000002 gives
// category 2 and mask 6. A nonzero value with an empty high half gives mask 0, which matches no
// shape.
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

// Captures the slot's present generation along with its index, so that phys_query_lookup can later
// tell this body from another one that took over the same slot.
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
  // A shape with both words zero gets the same default as a zero filter. One zero word alone is
  // kept as it is, and then the shape matches nothing.
  if (category == 0 && mask == 0) category = 1, mask = 0xffffffffu;
  // Both directions must agree: the shape's mask has to admit the query's category, and the
  // query's mask the shape's category. With query category 2 and mask 6, a shape of category 4 and
  // mask 1 fails, since 1 & 2 is 0.
  if (!(mask & q->filter.category) || !(category & q->filter.mask)) return false;
  *ref = phys_query_ref(q->world, s);
  // The callback runs only after the bit test has passed, and gets the reference already filled
  // in. Returning 0 rejects the shape; a null callback accepts it.
  return !q->callback || q->callback(ref, q->user) != 0;
}

// World pose of a shape: its body's pose composed with the shape's local pose.
struct PhysQueryFrame {
  v3 position;
  quat rotation;  // unit
  quat inverse;
};

// The body's state is found through its slot: the slot names a set, and a row within that set. The
// pose is read afresh for the candidate, so nothing here outlives a change of set or row.
static PhysQueryFrame phys_query_frame(const PhysicsWorld* w, const PhysShape* s) {
  const PhysBodySlot* slot = &w->slots[s->body];
  const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
  quat body = quat_normalize(row->rotation);
  PhysQueryFrame f;
  f.position = v3_add(row->position, quat_rotate(body, s->position));
  // The factors and the product are normalized because the conjugate below equals the inverse only
  // for a unit quaternion. A drifted length would scale points on their way into the frame and
  // back out.
  f.rotation = quat_normalize(quat_mul(body, quat_normalize(s->rotation)));
  f.inverse = quat_conj(f.rotation);
  return f;
}

// Undoes the frame in reverse order: the translation comes off first, then the rotation.
// phys_query_hit_out does the opposite, rotating first and adding the position last.
static v3 phys_query_point_in(const PhysQueryFrame* f, v3 p) { return quat_rotate(f->inverse, v3_sub(p, f->position)); }

// The kinds a shape-level routine answers: the convex kinds, cooked meshes and terrains.
static bool phys_query_routine_kind(const PhysShape* s) {
  return s->type == ColliderType_Sphere || s->type == ColliderType_Capsule || s->type == ColliderType_Box ||
         s->type == ColliderType_Hull || s->type == ColliderType_TriMesh || s->type == ColliderType_Terrain;
}

// A shape-level hit into world space.
static void phys_query_hit_out(const PhysQueryFrame* f, const PhysicsShapeHit* h, PhysicsShapeRef ref,
                               PhysicsQueryHit* out) {
  out->shape = ref;
  // The fraction needs no conversion, because a rigid move keeps lengths and ratios. The normal is
  // a direction, so it is rotated but not shifted, unlike the point.
  out->fraction = h->fraction;
  out->normal = quat_rotate(f->rotation, h->normal);
  out->point = v3_add(quat_rotate(f->rotation, h->point), f->position);
  out->triangle_index = h->triangle_index;
}

// The candidate a tree leaf names, when its kind has a shape-level routine and it passes the
// filters: the shape, its reference and its world frame.
struct PhysQueryCandidate {
  const PhysShape* shape;
  PhysicsShapeRef ref;
  PhysQueryFrame frame;
};

// The low 32 bits of the leaf's user value index the world's shape array. Tests run from cheap to
// costly: kind, filter bits, callback, and the frame last. The frame is set only when this returns
// true, while the reference may have been written even for a shape the callback rejected.
static bool phys_query_candidate(const PhysQueryWalk* q, u64 user, PhysQueryCandidate* c) {
  const PhysicsWorld* w = q->world;
  c->shape = &w->shapes[(u32)user];
  if (!phys_query_routine_kind(c->shape) || !phys_query_accepts(q, c->shape, &c->ref)) return false;
  c->frame = phys_query_frame(w, c->shape);
  return true;
}

// The nearest hit so far of a ray, cast or closest-point walk.
struct PhysQueryBest {
  PhysicsQueryHit* hit;
  // Meaningful only once found is set. Casts start it at 1 and closest-point walks at 0, and
  // phys_query_keep reads found first, so the starting value cannot turn away the first hit.
  f32 best;
  bool found;
};

// Keeps a hit nearer than the best so far, brought to world space; false when it is not nearer.
static bool phys_query_keep(PhysQueryBest* b, const PhysQueryCandidate* c, const PhysicsShapeHit* h) {
  // The comparison is strict, so on a tie the earlier hit stays. Hits arriving at 0.4, 0.4 and
  // 0.25 keep the first, drop the second and replace it with the third.
  if (b->found && !(h->fraction < b->best)) return false;
  phys_query_hit_out(&c->frame, h, c->ref, b->hit);
  b->best = h->fraction;
  b->found = true;
  return true;
}


// Valid only for a triangle mesh shape: geom.index is read as a position in the cooked-mesh table
// here, and as a position in the terrain table in the function below. The caller must have checked
// the type.
static const PhysicsMeshBlob* phys_query_mesh(const PhysicsWorld* w, const PhysShape* s) {
  return (const PhysicsMeshBlob*)w->cooked[s->geom.index];
}

static const TerrainCollider* phys_query_terrain(const PhysicsWorld* w, const PhysShape* s) {
  return &w->terrains[s->geom.index].terrain;
}

// The shape-level routines of a candidate's kind, all in the candidate's frame.
static i32 phys_query_ray_shape(const PhysicsWorld* w, const PhysShape* s, v3 o, v3 d, f32 max_fraction,
                                PhysicsShapeHit* h) {
  if (s->type == ColliderType_TriMesh) return physics_ray_mesh(phys_query_mesh(w, s), o, d, max_fraction, h);
  if (s->type == ColliderType_Terrain) return physics_ray_terrain(phys_query_terrain(w, s), o, d, max_fraction, h);
  // Convex kinds are first expanded into a Collider on the stack, the form the convex routines
  // take. Meshes and terrains are handed over in place by pointer.
  Collider target;
  phys_shape_copy(&target, w, s);
  return physics_ray_convex(&target, o, d, max_fraction, h);
}

// The position, rotation and translation of the moving shape must already be in the target's
// frame, as must the hit that comes back. Callers convert both ways, and h is to be read only
// after a nonzero result.
static i32 phys_query_cast_shape(const PhysicsWorld* w, const PhysShape* s, const Collider* shape, v3 p, quat q, v3 d,
                                 f32 max_fraction, PhysicsShapeHit* h) {
  if (s->type == ColliderType_TriMesh) return physics_cast_mesh(phys_query_mesh(w, s), shape, p, q, d, max_fraction, h);
  if (s->type == ColliderType_Terrain)
    return physics_cast_terrain(phys_query_terrain(w, s), shape, p, q, d, max_fraction, h);
  Collider target;
  phys_shape_copy(&target, w, s);
  return physics_cast_convex(&target, shape, p, q, d, max_fraction, h);
}

static bool phys_query_overlap_shape(const PhysicsWorld* w, const PhysShape* s, const Collider* shape, v3 p, quat q) {
  if (s->type == ColliderType_TriMesh) return physics_overlap_mesh(phys_query_mesh(w, s), shape, p, q) != 0;
  if (s->type == ColliderType_Terrain) return physics_overlap_terrain(phys_query_terrain(w, s), shape, p, q) != 0;
  Collider target;
  phys_shape_copy(&target, w, s);
  return physics_overlap_convex(&target, shape, p, q);
}

static bool phys_query_closest_shape(const PhysicsWorld* w, const PhysShape* s, v3 p, f32 max_distance,
                                     PhysicsShapeHit* h) {
  if (s->type == ColliderType_TriMesh) return physics_closest_point_mesh(phys_query_mesh(w, s), p, max_distance, h) != 0;
  if (s->type == ColliderType_Terrain)
    return physics_closest_point_terrain(phys_query_terrain(w, s), p, max_distance, h) != 0;
  Collider target;
  phys_shape_copy(&target, w, s);
  return physics_closest_point_convex(&target, p, max_distance, h);
}

// Rejects NaN and infinite sizes before they reach bounds or tree arithmetic, where comparisons
// with NaN come out false and would make tests pass or fail at random. With need_hull set, a hull
// without cooked data is refused too. A kind outside the four convex ones gives false.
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

// Hands the tree just the query's mask, for comparison with leaf categories. The other half of the
// agreement, the shape's mask against the query's category, is left to phys_query_accepts.
static u64 phys_query_tree_mask(PhysQueryFilterWords f) { return (u64)f.mask; }

// The query shapes the convex routines take. A hull without its cooked hull has nothing to test
// with: refused like any other bad shape.
static bool phys_query_kind_accepted(const Collider* shape) {
  return shape && (shape->type == ColliderType_Sphere || shape->type == ColliderType_Capsule ||
                   shape->type == ColliderType_Box || (shape->type == ColliderType_Hull && shape->hull.hull));
}

static bool phys_query_kind_or_log(const Collider* shape, const char* op) {
  if (phys_query_kind_accepted(shape)) return true;
  LOG_ERROR("physics", "%: a sphere, capsule, box or hull shape", op);
  return false;
}

// The query shape's rotation made whole, and its world bounds at that pose.
static quat phys_query_shape_pose(const Collider* shape, v3 position, quat rotation, aabb* bounds) {
  // The same repaired rotation has to serve both the bounds and the later shape tests. If the two
  // differed, the tree could pass over a shape that the exact test would have hit.
  quat rot = quat_normalize(quat_or_identity(rotation));
  phys_shape_bounds(bounds, shape, position, rot, 1.0f);
  return rot;
}

// The shape a reference names, or null when stale, pending or foreign.
static const PhysShape* phys_query_lookup(const PhysicsWorld* w, PhysicsShapeRef ref) {
  if (!w || ref.body_generation == 0 || ref.body_index >= w->slot_count) return nullptr;
  const PhysBodySlot* slot = &w->slots[ref.body_index];
  if (slot->generation != ref.body_generation || slot->set == PHYS_SLOT_FREE || slot->set == PHYS_SLOT_PENDING)
    return nullptr;
  // Walks the body's linked list of shapes until the key matches. A negative link ends the list;
  // the stored 0xffffffff becomes -1 when cast to i32.
  for (i32 si = w->bodies[ref.body_index].first_shape; si >= 0 && (u32)si != 0xffffffffu;
       si = (i32)w->shapes[si].next)
    if ((i32)w->shapes[si].key == ref.shape_key) return &w->shapes[si];
  return nullptr;
}

// A nearest-hit walk through both trees: the awake-body tree first, then the static tree up to
// the best fraction so far unless a hit already starts touching; the hit is written when found.
static i32 phys_query_cast_trees(PhysicsWorld* w, v3 origin, v3 half, v3 translation, u64 mask, PhysTreeCastFn* step,
                                 void* q, const PhysQueryBest* best, const PhysicsQueryHit* result,
                                 PhysicsQueryHit* hit) {
  // The step function writes into the same objects that best and result point to, so after this
  // call they hold the outcome of the first tree.
  phys_tree_cast(&w->trees[1], origin, half, translation, 1.0f, mask, 0, step, q);
  // The second tree is swept only as far as the first hit. If the first tree gave 0.3, nothing
  // beyond 0.3 of the translation matters. A hit at 0 cannot be beaten, so the walk is left out.
  if (!(best->found && best->best <= 0.0f))
    phys_tree_cast(&w->trees[0], origin, half, translation, best->found ? best->best : 1.0f, mask, 0, step, q);
  // The caller's hit is written only on success and keeps its old contents after a miss.
  if (best->found) *hit = *result;
  return best->found ? 1 : 0;
}

// ---- nearest-hit walks: rays, shape casts and closest points ----------------------------------

enum PhysQueryNearestKind : u32 { PHYS_QUERY_RAY, PHYS_QUERY_CAST, PHYS_QUERY_CLOSEST };

// A ray, a shape swept along a translation, or the closest point to a position.
struct PhysQueryCast {
  PhysQueryWalk walk;
  u32 kind;
  const Collider* shape;  // casts only
  v3 position;
  quat rotation;
  v3 translation;
  PhysQueryBest best;
};

// Runs the query on one candidate up to the limit (a fraction, or a distance for closest points)
// and keeps its hit when nearer than the best so far; *fraction is then the hit's.
static bool phys_query_nearest_candidate(PhysQueryCast* q, u64 user, f32 limit, f32* fraction) {
  PhysQueryCandidate c;
  if (!phys_query_candidate(&q->walk, user, &c)) return false;
  PhysicsShapeHit h;
  const PhysicsWorld* w = q->walk.world;
  v3 p = phys_query_point_in(&c.frame, q->position);
  bool hit;
  if (q->kind == PHYS_QUERY_CLOSEST) {
    hit = phys_query_closest_shape(w, c.shape, p, limit, &h);
  } else {
    // A translation is a direction with length, so it is only rotated into the frame. The cast
    // shape's rotation becomes relative to the target by multiplying with the inverse from the
    // left.
    v3 d = quat_rotate(c.frame.inverse, q->translation);
    hit = q->kind == PHYS_QUERY_CAST
              ? phys_query_cast_shape(w, c.shape, q->shape, p, quat_mul(c.frame.inverse, q->rotation), d, limit, &h) != 0
              : phys_query_ray_shape(w, c.shape, p, d, limit, &h) != 0;
  }
  // Even with a limit given, phys_query_keep has the last word, so a hit equal to the best so far
  // leaves both the stored hit and the walk's limit unchanged.
  if (!hit || !phys_query_keep(&q->best, &c, &h)) return false;
  *fraction = h.fraction;
  return true;
}

// The return value is the limit for the rest of the walk: the new fraction after a better hit,
// otherwise the old limit. This is how one hit prunes the farther branches of the tree.
static f32 phys_query_cast_step(f32 max_fraction, u32, u64 user, void* context) {
  f32 fraction;
  return phys_query_nearest_candidate((PhysQueryCast*)context, user, max_fraction, &fraction) ? fraction : max_fraction;
}

static bool phys_query_finite_or_log(bool ok, const char* op) {
  if (!ok) LOG_ERROR("physics", "%: the query input is not finite", op);
  return ok;
}

// The translation sets both direction and reach, and the fraction is measured along it. With a
// translation of (10, 0, 0), a fraction of 0.25 lies 2.5 units from the origin. Origin and
// translation are read without a null check. Returns 1 and fills the hit, or returns 0.
i32 phys_world_ray_cast(PhysicsWorld* w, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                        PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!phys_query_finite_or_log(v3_finite(*origin) && v3_finite(*translation), "physics_world_ray_cast")) return 0;
  PhysicsQueryHit result;
  PhysQueryCast q = {{w, phys_query_filter_words(filter), callback, user}, PHYS_QUERY_RAY, nullptr, *origin,
                     quat_identity(), *translation, {&result, 1.0f, false}};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  // A ray is walked as a box of zero half size, so it can share the tree cast with swept shapes.
  const v3 zero = {0, 0, 0};
  return phys_query_cast_trees(w, q.position, zero, q.translation, mask, phys_query_cast_step, &q, &q.best, &result, hit);
}

i32 phys_world_ray_cast_closest(PhysicsWorld* w, const v3* origin, const v3* translation, PhysicsQueryFilter filter,
                                PhysicsQueryHit* hit) {
  return phys_world_ray_cast(w, origin, translation, filter, nullptr, nullptr, hit);
}

// The tree sweeps the shape's world box, and the step then sweeps the true shape against the
// candidates found. A refused kind or a value that is not finite is logged and gives 0, the same
// result as a miss.
i32 phys_world_cast(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                    const v3* translation, PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,
                    PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!phys_query_kind_or_log(shape, "physics_world_cast")) return 0;
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation) &&
                                    v3_finite(*translation),
                                "physics_world_cast"))
    return 0;
  aabb bounds;
  quat rot = phys_query_shape_pose(shape, *position, *rotation, &bounds);
  // The box centre is not the shape's position in general. A sphere whose local centre is (0, 2,
  // 0) sits two units above it, and sweeping from the position would search the wrong region.
  v3 centre = v3_scale(v3_add(bounds.min, bounds.max), 0.5f);
  v3 half = v3_scale(v3_sub(bounds.max, bounds.min), 0.5f);
  PhysicsQueryHit result;
  PhysQueryCast q = {{w, phys_query_filter_words(filter), callback, user}, PHYS_QUERY_CAST, shape, *position, rot,
                     *translation, {&result, 1.0f, false}};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  return phys_query_cast_trees(w, centre, half, q.translation, mask, phys_query_cast_step, &q, &q.best, &result, hit);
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
  // Counts the overlaps found, including those that no longer fit in refs, so it can exceed
  // capacity.
  u32 count;
};

static bool phys_query_overlap_step(u32, u64 user, void* context) {
  PhysQueryOverlap* q = (PhysQueryOverlap*)context;
  PhysQueryCandidate c;
  // Returning true keeps the walk going. A rejected candidate, a separated one and a recorded one
  // are alike in this, because the total is wanted.
  if (!phys_query_candidate(&q->walk, user, &c)) return true;
  if (!phys_query_overlap_shape(q->walk.world, c.shape, q->shape, phys_query_point_in(&c.frame, q->position),
                                quat_mul(c.frame.inverse, q->rotation)))
    return true;
  // The store is guarded but the count is not. With room for 4 and 7 overlapping shapes, 4
  // references are written and 7 is returned, which tells the caller how much room a second call
  // needs.
  if (q->count < q->capacity) q->refs[q->count] = c.ref;
  q->count++;
  return true;
}

u32 phys_world_overlap(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                       PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user, PhysicsShapeRef* refs,
                       u32 capacity) {
  if (!w) return 0;
  if (!phys_query_kind_or_log(shape, "physics_world_overlap")) return 0;
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation),
                                "physics_world_overlap"))
    return 0;
  aabb bounds;
  quat rot = phys_query_shape_pose(shape, *position, *rotation, &bounds);
  PhysQueryOverlap q = {{w, phys_query_filter_words(filter), callback, user}, shape, *position, rot, refs,
                        refs ? capacity : 0u, 0};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  // The order of the two trees decides which references fill a short array: those from trees[1]
  // come first.
  phys_tree_query_aabb(&w->trees[1], bounds, mask, 0, phys_query_overlap_step, &q);
  phys_tree_query_aabb(&w->trees[0], bounds, mask, 0, phys_query_overlap_step, &q);
  return q.count;
}

u32 phys_world_overlap_collect(PhysicsWorld* w, const Collider* shape, const v3* position, const quat* rotation,
                               PhysicsQueryFilter filter, PhysicsShapeRef* refs, u32 capacity) {
  return phys_world_overlap(w, shape, position, rotation, filter, nullptr, nullptr, refs, capacity);
}

// ---- closest points --------------------------------------------------------------------------

static f32 phys_query_closest_step(f32 max_distance_sq, u32, u64 user, void* context) {
  f32 distance;
  return phys_query_nearest_candidate((PhysQueryCast*)context, user, sqrtf(max_distance_sq), &distance)
             ? distance * distance
             : max_distance_sq;
}

// On success the hit's fraction field holds a distance, not a share of a path. A negative
// max_distance gives 0 at once, since squaring it would otherwise make it look like a valid
// positive reach.
i32 phys_world_closest_points(PhysicsWorld* w, const v3* point, f32 max_distance, PhysicsQueryFilter filter,
                              PhysicsShapeFilterFn* callback, void* user, PhysicsQueryHit* hit) {
  if (!w) return 0;
  if (!phys_query_finite_or_log(v3_finite(*point) && f32_finite(max_distance), "physics_world_closest_point")) return 0;
  if (max_distance < 0.0f) return 0;
  PhysicsQueryHit result;
  PhysQueryCast q = {{w, phys_query_filter_words(filter), callback, user}, PHYS_QUERY_CLOSEST, nullptr, *point,
                     quat_identity(), v3{0, 0, 0}, {&result, 0.0f, false}};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  // The first walk returns its final squared limit, which seeds the second one. With max_distance
  // 5 and a point found at 2, the second tree starts from 4 instead of 25.
  f32 max_sq = phys_tree_query_nearest(&w->trees[1], q.position, max_distance * max_distance, mask, 0,
                                       phys_query_closest_step, &q);
  // A distance of exactly 0 cannot be improved on, so the second tree is left out.
  if (!(q.best.found && q.best.best == 0.0f))
    phys_tree_query_nearest(&w->trees[0], q.position, max_sq, mask, 0, phys_query_closest_step, &q);
  if (q.best.found) *hit = result;
  return q.best.found ? 1 : 0;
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
  // Remembers that the visitor asked to stop. Returning false ends just the current tree walk;
  // without this flag the second tree would start all the same.
  bool stopped;
};

// Bypasses phys_query_candidate, so shapes of kinds without a shape-level routine are reported
// too. No exact test follows: a shape is visited because its tree leaf matched the box, even if
// the shape itself stays clear of it.
static bool phys_query_box_step(u32, u64 user, void* context) {
  PhysQueryBox* q = (PhysQueryBox*)context;
  const PhysShape* s = &q->walk.world->shapes[(u32)user];
  PhysicsShapeRef ref;
  if (!phys_query_accepts(&q->walk, s, &ref)) return true;
  // A visitor result of 0 ends the query, and a nonzero result asks for the next shape.
  if (q->visit(&ref, q->user) != 0) return true;
  q->stopped = true;
  return false;
}

void phys_world_query_aabb(PhysicsWorld* w, const aabb* box, PhysicsQueryFilter filter, PhysicsQueryVisitFn* visit,
                           void* user) {
  if (!w || !visit) return;
  if (!phys_query_finite_or_log(v3_finite(box->min) && v3_finite(box->max), "physics_world_query_aabb")) return;
  // The filter callback is left null on purpose, since the visitor already sees the shapes that
  // pass the bit test and can ignore those it does not want.
  PhysQueryBox q = {{w, phys_query_filter_words(filter), nullptr, nullptr}, visit, user, false};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_query_aabb(&w->trees[1], *box, mask, 0, phys_query_box_step, &q);
  if (!q.stopped) phys_tree_query_aabb(&w->trees[0], *box, mask, 0, phys_query_box_step, &q);
}

u32 phys_world_proxy_count(PhysicsWorld* w) {
  if (!w) return 0;
  return (u32)w->trees[0].proxy_count + (u32)w->trees[1].proxy_count;
}

// Works for shape kinds without a shape-level routine as well, since no kind test is made. The box
// is computed from the current pose, and out stays untouched when the reference does not resolve.
i32 phys_shape_get_bounds(PhysicsWorld* w, PhysicsShapeRef ref, aabb* out) {
  const PhysShape* s = phys_query_lookup(w, ref);
  if (!s) return 0;
  PhysQueryFrame f = phys_query_frame(w, s);
  aabb b;
  phys_shape_world_bounds(&b, w, s, f.position, f.rotation);
  *out = b;
  return 1;
}

// ---- one named shape: cast and distance ------------------------------------------------------

i32 phys_shape_cast(PhysicsWorld* w, PhysicsShapeRef target, const Collider* shape, const v3* position,
                    const quat* rotation, const v3* translation, PhysicsShapeHit* hit) {
  if (!phys_query_kind_or_log(shape, "physics_shape_cast")) return 0;
  const PhysShape* s = phys_query_lookup(w, target);
  if (!s || !phys_query_routine_kind(s)) return 0;
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation) &&
                                    v3_finite(*translation),
                                "physics_shape_cast"))
    return 0;
  quat rot = quat_normalize(quat_or_identity(*rotation));
  PhysQueryFrame f = phys_query_frame(w, s);
  PhysicsShapeHit h;
  if (!phys_query_cast_shape(w, s, shape, phys_query_point_in(&f, *position), quat_mul(f.inverse, rot),
                             quat_rotate(f.inverse, *translation), 1.0f, &h))
    return 0;
  hit->fraction = h.fraction;
  hit->normal = quat_rotate(f.rotation, h.normal);
  hit->point = v3_add(quat_rotate(f.rotation, h.point), f.position);
  hit->triangle_index = h.triangle_index;
  return 1;
}

// The query shape's point set in the target's frame (at most 256 points) and its radius.
static u32 phys_query_point_set(const Collider* c, quat q, v3 p, v3* out, f32* radius) {
  *radius = 0.0f;
  switch (c->type) {
    case ColliderType_Sphere:
      out[0] = v3_add(quat_rotate(q, c->sphere.center), p);
      *radius = c->sphere.radius;
      return 1;
    case ColliderType_Capsule:
      out[0] = v3_add(quat_rotate(q, c->capsule.point_a), p);
      out[1] = v3_add(quat_rotate(q, c->capsule.point_b), p);
      *radius = c->capsule.radius;
      return 2;
    case ColliderType_Box:
      for (u32 i = 0; i < 8; ++i) {
        v3 h = c->box.half_size;
        // The three low bits of i pick the sign on x, y and z. For i = 5 (binary 101) the corner
        // lies at +x, -y, +z from the centre.
        v3 corner = {c->box.center.x + ((i & 1) ? h.x : -h.x), c->box.center.y + ((i & 2) ? h.y : -h.y),
                     c->box.center.z + ((i & 4) ? h.z : -h.z)};
        out[i] = v3_add(quat_rotate(q, corner), p);
      }
      return 8;
    default: {
      HullView view;
      hull_view_init(&view, c->hull.hull);
      // The cap matches the callers' fixed arrays of 256 points. Vertices beyond it take no part
      // in the measurement.
      u32 n = view.vertex_count < 256 ? view.vertex_count : 256;
      for (u32 i = 0; i < n; ++i) out[i] = v3_add(quat_rotate(q, v3_scale(view.vertices[i], c->hull.scale)), p);
      return n;
    }
  }
}

// A target's convex point set (the core) and radius, in its own frame.
static u32 phys_query_target_points(const PhysicsWorld* w, const PhysShape* s, v3* out, f32* radius) {
  Collider c;
  phys_shape_copy(&c, w, s);
  if (s->type == ColliderType_Hull) {
    // A hull target takes its vertices and scale from the world's hull instance, whereas a query
    // hull opens a view on its own cooked data. Other convex kinds share phys_query_point_set with
    // an identity pose, as they are already in their own frame.
    const PhysHullInstance* inst = &w->hull_instances[s->hull_instance];
    *radius = 0.0f;
    u32 n = inst->view.vertex_count < 256 ? inst->view.vertex_count : 256;
    for (u32 i = 0; i < n; ++i) out[i] = v3_scale(inst->view.vertices[i], inst->scale);
    return n;
  }
  return phys_query_point_set(&c, quat_identity(), v3{0, 0, 0}, out, radius);
}

static void phys_gjk_points(PhysGjkResult* r, const v3* a, u32 na, const v3* b, u32 nb) {
  PhysGjkShape sa = {a, na, nullptr}, sb = {b, nb, nullptr};
  PhysGjkCache cache;
  // A zeroed cache means a cold start. Reuse pays only when the same two sets are measured again
  // after a small move, as in phys_capsule_sweep_points.
  memset(&cache, 0, sizeof(cache));
  phys_gjk_distance(r, &sa, &sb, &cache);
}

// Measures in the target's frame and reports a signed gap in hit->fraction: the distance between
// the cores less both radii. Spheres of radius 1 and 0.5 with centres 4 apart give 2.5. Rounded
// shapes can go negative when they overlap, and a negative max_distance therefore asks for at
// least that much overlap. The hit is written only when the gap is within max_distance.
i32 phys_shape_distance(PhysicsWorld* w, PhysicsShapeRef target, const Collider* shape, const v3* position,
                        const quat* rotation, f32 max_distance, PhysicsShapeHit* hit) {
  if (!phys_query_kind_accepted(shape)) {
    LOG_ERROR("physics", "%: a sphere, capsule, box or hull shape", "physics_shape_distance");
    return 0;
  }
  const PhysShape* s = phys_query_lookup(w, target);
  if (!s || !phys_query_routine_kind(s)) return 0;
  if (!phys_query_finite_or_log(phys_query_shape_ok(shape, true) && v3_finite(*position) && quat_finite(*rotation) &&
                                    f32_finite(max_distance),
                                "physics_shape_distance"))
    return 0;
  PhysQueryFrame f = phys_query_frame(w, s);
  quat rot = quat_normalize(quat_mul(f.inverse, quat_normalize(quat_or_identity(*rotation))));
  v3 pos = phys_query_point_in(&f, *position);
  v3 q[256];
  f32 rq;
  u32 nq = phys_query_point_set(shape, rot, pos, q, &rq);
  bool found = false;
  f32 best = 0.0f;
  v3 normal = {0, 0, 0}, point = {0, 0, 0};
  i32 tri = -1;
  if (s->type == ColliderType_TriMesh || s->type == ColliderType_Terrain) {
    aabb box = {q[0], q[0]};
    for (u32 i = 1; i < nq; ++i) box.min = v3_min(box.min, q[i]), box.max = v3_max(box.max, q[i]);
    // The box around the query's core grows by its radius and the search distance, so a triangle
    // near enough to count must overlap it. A negative max_distance adds nothing, as the box must
    // still cover the whole shape.
    box = aabb_grow(box, rq + (max_distance > 0.0f ? max_distance : 0.0f));
    // At most the first 256 gathered triangles are measured (the gathers' order decides which).
    u32 ids[256];
    v3 corners[256 * 3];
    u32 n;
    const PhysicsMeshBlob* mesh = nullptr;
    if (s->type == ColliderType_TriMesh) {
      mesh = phys_query_mesh(w, s);
      n = phys_mesh_triangles_in_box(mesh, box, ids, 256);
      // The returned count may exceed the room given, so it is cut back to what the ids array
      // really holds.
      if (n > 256) n = 256;
      for (u32 i = 0; i < n; ++i) {
        // An id packs the leaf number above three lane bits: id 21 is leaf 2, lane 5. A leaf
        // stores nine rows of eight floats, one row per coordinate, so that triangle's first
        // corner has x at v[5], y at v[13] and z at v[21].
        const f32* v = phys_mesh_leaves(mesh)[ids[i] >> 3].v;
        u32 l = ids[i] & 7u;
        corners[3 * i] = v3{v[0 * 8 + l], v[1 * 8 + l], v[2 * 8 + l]};
        corners[3 * i + 1] = v3{v[3 * 8 + l], v[4 * 8 + l], v[5 * 8 + l]};
        corners[3 * i + 2] = v3{v[6 * 8 + l], v[7 * 8 + l], v[8 * 8 + l]};
      }
    } else {
      n = phys_terrain_triangles_in_box(phys_query_terrain(w, s), box, ids, corners, 256);
    }
    for (u32 i = 0; i < n; ++i) {
      PhysGjkResult r;
      phys_gjk_points(&r, &corners[3 * i], 3, q, nq);
      // Mesh ids follow the cooked order and are mapped back to the caller's triangle numbering.
      // Terrain ids are reported as gathered.
      i32 index = mesh ? (i32)phys_mesh_source_triangles(mesh)[ids[i]] : (i32)ids[i];
      if (r.distance == 0.0f) {
        // The core touches the triangle. No later triangle can go below -rq, since other distances
        // are positive before rq is taken off, so the loop ends. There is no separating direction
        // at distance 0, hence the zero normal.
        found = true, best = -rq, normal = v3{0, 0, 0}, point = r.point_a, tri = index;
        break;
      }
      f32 d = r.distance - rq;
      if (!found || d < best) found = true, best = d, normal = r.normal, point = r.point_a, tri = index;
    }
  } else {
    v3 t[256];
    f32 rt;
    // In the convex case both radii count: the cores are measured bare, then rt and rq are taken
    // off together.
    u32 nt = phys_query_target_points(w, s, t, &rt);
    PhysGjkResult r;
    phys_gjk_points(&r, t, nt, q, nq);
    found = true;
    if (r.distance == 0.0f) {
      best = -(rt + rq), normal = v3{0, 0, 0}, point = r.point_a;
    } else {
      // point_a lies on the target's core. Moving it along the normal by rt brings it to the
      // target's rounded surface; for boxes and hulls rt is 0 and it stays put.
      best = r.distance - (rt + rq), normal = r.normal, point = v3_add(r.point_a, v3_scale(r.normal, rt));
    }
  }
  // Written as a negated comparison so that a NaN gap also counts as a miss.
  if (!found || !(best <= max_distance)) return 0;
  hit->fraction = best;
  hit->normal = quat_rotate(f.rotation, normal);
  hit->point = v3_add(quat_rotate(f.rotation, point), f.position);
  hit->triangle_index = tri;
  return 1;
}

// ---- capsule overlap -------------------------------------------------------------------------

// Closest points of two segments p1 + s d1 and p2 + t d2.
static void phys_segments_closest(v3 p1, v3 d1, v3 p2, v3 d2, v3* c1, v3* c2) {
  v3 r = v3_sub(p1, p2);
  f32 a = v3_dot(d1, d1), e = v3_dot(d2, d2), b = v3_dot(d1, d2), c = v3_dot(d1, r), f = v3_dot(d2, r);
  f32 s = 0.0f, t = 0.0f;
  auto clamp01 = [](f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); };
  // Compares squared lengths, so a segment shorter than about 0.0035 counts as a point. This keeps
  // the divisions by a and e below away from zero, and lets a sphere be passed as a segment of no
  // length.
  bool pa = a < 1.1920929e-05f, pb = e < 1.1920929e-05f;
  if (pa && pb) {
    s = t = 0.0f;
  } else if (pa) {
    t = clamp01(f / e);
  } else if (pb) {
    s = clamp01(-c / a);
  } else {
    f32 den = a * e - b * b;
    // den is zero for parallel segments, where many pairs are equally near; starting from s = 0
    // picks one of them, and t is then solved for it.
    s = den > 1.17549435e-35f ? clamp01((b * f - c * e) / den) : 0.0f;
    t = (b * s + f) / e;
    if (t < 0.0f) {
      // Once t is clamped, the s found earlier no longer belongs to it, so s is solved again for
      // that end of the second segment.
      t = 0.0f, s = clamp01(-c / a);
    } else if (t > 1.0f) {
      t = 1.0f, s = clamp01((b - c) / a);
    }
  }
  *c1 = v3_add(p1, v3_scale(d1, s));
  *c2 = v3_add(p2, v3_scale(d2, t));
}

// Sphere or capsule target (segment p0..p1, radius R) against the capsule a..b, r.
static u32 phys_capsule_contact_segment(v3 p0, v3 p1, f32 R, v3 a, v3 b, f32 r, PhysicsShapeContact* out) {
  v3 ct, cc;
  phys_segments_closest(p0, v3_sub(p1, p0), a, v3_sub(b, a), &ct, &cc);
  v3 delta = v3_sub(cc, ct);
  f32 d = sqrtf(v3_len_sq(delta));
  if (d > R + r) return 0;
  v3 n;
  // With the cores this close, the direction between them is mostly rounding error or undefined. A
  // direction across the capsule's axis is used instead, or straight up when the axis is too short
  // to have a direction.
  if (d < 0.005f) {
    v3 axis = v3_sub(b, a);
    f32 l2 = v3_len_sq(axis);
    if (!(l2 > 1.17549435e-35f) || sqrtf(l2) <= 0.005f) {
      n = v3{0, 1, 0};
    } else {
      v3 u = v3_scale(axis, 1.0f / sqrtf(l2));
      // The helper axis is chosen so that it cannot be parallel to u, which keeps the cross
      // product well away from zero. An upright capsule with u = (0,1,0) is crossed with x and
      // gives (0,0,-1).
      n = fabsf(u.x) > 0.5f ? v3_cross(u, v3{0, 0, 1}) : v3_cross(u, v3{1, 0, 0});
      n = v3_scale(n, 1.0f / sqrtf(v3_len_sq(n)));
    }
    d = 0.0f;
  } else {
    n = v3_scale(delta, 1.0f / d);
  }
  out->normal = n;
  out->depth = R + r - d;
  out->point = ct;
  out->triangle_index = -1;
  return 1;
}

// GJK of a point set (first) against the capsule's endpoints: a contact when 0 < distance <= r.
// A capsule whose axis meets the set (distance exactly 0) is not measured and gives none.
static u32 phys_capsule_contact_points(const v3* q, u32 nq, v3 a, v3 b, f32 r, i32 tri, PhysicsShapeContact* out) {
  v3 cap[2] = {a, b};
  PhysGjkResult g;
  phys_gjk_points(&g, q, nq, cap, 2);
  if (g.distance == 0.0f || g.distance > r) return 0;
  out->normal = g.normal;
  out->depth = r - g.distance;
  out->point = g.point_a;
  out->triangle_index = tri;
  return 1;
}

// The fast test of a capsule on one triangle: -1 no verdict, 0 no contact, 1 one contact.
static i32 phys_capsule_triangle_fast(v3 c0, v3 c1, v3 c2, v3 a, v3 b, f32 r, PhysicsShapeContact* out) {
  v3 n = v3_cross(v3_sub(c1, c0), v3_sub(c2, c0));
  f32 n2 = v3_len_sq(n);
  // A sliver triangle has no dependable normal, so the plane tests below would mean nothing.
  if (n2 < 1.1920929e-7f) return -1;
  f32 nl = sqrtf(n2);
  // Signed heights of the two capsule ends over the triangle's plane. Their minimum is the lowest
  // point of the axis, because height changes evenly along a straight segment.
  f32 da = v3_dot(n, v3_sub(a, c0)) / nl, db = v3_dot(n, v3_sub(b, c0)) / nl;
  f32 dmin = da < db ? da : db;
  if (dmin <= 0.0f) return -1;
  // The whole axis is farther from the plane than the radius, so no part of the triangle can be
  // reached. The thin band between r and r + 0.00125 is left undecided for GJK instead.
  if (dmin > r + 0.00125f) return 0;
  if (dmin > r) return -1;
  v3 u = v3_scale(n, 1.0f / nl);
  // The foot of the lower end on the plane. If it lies inside the three edges, the face is the
  // nearest feature and the depth is r - dmin: radius 0.5 at height 0.3 gives 0.2. Outside them an
  // edge or a corner may be nearest, which this test cannot measure.
  v3 p = v3_sub(da <= db ? a : b, v3_scale(u, dmin));
  v3 e0 = v3_cross(v3_sub(c1, c0), v3_sub(p, c0)), e1 = v3_cross(v3_sub(c2, c1), v3_sub(p, c1)),
     e2 = v3_cross(v3_sub(c0, c2), v3_sub(p, c2));
  if (v3_dot(e0, n) < 0.0f || v3_dot(e1, n) < 0.0f || v3_dot(e2, n) < 0.0f) return -1;
  out->normal = u;
  out->depth = r - dmin;
  out->point = p;
  return 1;
}

// Makes triangles one-sided: the front is where c0, c1, c2 turn counterclockwise, and a capsule
// whose midpoint lies behind is ignored. A triangle of no area has a zero normal and is not
// counted as behind.
static bool phys_capsule_behind(v3 c0, v3 c1, v3 c2, v3 mid) {
  return v3_dot(v3_cross(v3_sub(c1, c0), v3_sub(c2, c0)), v3_sub(mid, c0)) < 0.0f;
}

u32 phys_capsule_contacts_mesh(const PhysicsMeshBlob* mesh, v3 a, v3 b, f32 r, PhysicsShapeContact* out, u32 capacity) {
  // Zero capacity must be refused here, since the contact tests below write to out[count] before
  // it is known whether the contact counts.
  if (!mesh || mesh->node_count == 0 || capacity == 0) return 0;
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, r);
  v3 centre = v3_scale(v3_add(box.min, box.max), 0.5f), half = v3_scale(v3_sub(box.max, box.min), 0.5f);
  v3 mid = v3_scale(v3_add(a, b), 0.5f);
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  const u32* source = phys_mesh_source_triangles(mesh);
  u32 stack[PHYS_MESH_MAX_DEPTH + 2];
  u32 sp = 0, node = 0, count = 0;
  for (;;) {
    const PhysMeshNode* n = &nodes[node];
    bool touch = n->lower.x <= box.max.x && box.min.x <= n->upper.x && n->lower.y <= box.max.y &&
                 box.min.y <= n->upper.y && n->lower.z <= box.max.z && box.min.z <= n->upper.z;
    if (touch) {
      // The low two bits of data tell leaf from branch: 3 marks a leaf, whose remaining bits hold
      // its triangle count. In a branch the first child follows directly and the remaining bits
      // are the offset to the second, which is pushed for later.
      if ((n->data & 3u) != 3u) {
        if (sp < PHYS_MESH_MAX_DEPTH + 2) {
          stack[sp++] = node + (n->data >> 2);
          node = node + 1;
          continue;
        }
      } else {
        const PhysMeshLeaf* leaf = &leaves[n->offset];
        u32 tris = n->data >> 2;
        // A leaf holds up to eight triangles, tested four at a time against the capsule's box.
        // Lanes past the triangle count are skipped, whatever their mask bits say.
        for (u32 g = 0; g < tris && g < 8; g += 4) {
          u32 mask = phys_tri4_box_overlap(leaf, g, centre, half);
          for (u32 k = 0; k < 4 && g + k < tris; ++k) {
            if (!((mask >> k) & 1u)) continue;
            u32 l = g + k;
            v3 c[3] = {{leaf->v[0 * 8 + l], leaf->v[1 * 8 + l], leaf->v[2 * 8 + l]},
                       {leaf->v[3 * 8 + l], leaf->v[4 * 8 + l], leaf->v[5 * 8 + l]},
                       {leaf->v[6 * 8 + l], leaf->v[7 * 8 + l], leaf->v[8 * 8 + l]}};
            if (phys_capsule_behind(c[0], c[1], c[2], mid)) continue;
            // Leaf number times eight plus the lane is the same numbering that phys_shape_distance
            // unpacks with a shift by 3.
            i32 tri = (i32)source[n->offset * 8u + l];
            i32 fast = phys_capsule_triangle_fast(c[0], c[1], c[2], a, b, r, &out[count]);
            // GJK runs only when the fast test gave no verdict.
            u32 got = fast == 1 ? 1u : (fast == 0 ? 0u : phys_capsule_contact_points(c, 3, a, b, r, tri, &out[count]));
            if (got) out[count].triangle_index = tri;
            count += got;
            // Leaving as soon as the array is full keeps count below capacity at the next write.
            if (count == capacity) return count;
          }
        }
      }
    }
    if (sp == 0) break;
    node = stack[--sp];
  }
  return count;
}

u32 phys_capsule_contacts_terrain(const TerrainCollider* t, v3 a, v3 b, f32 r, PhysicsShapeContact* out,
                                  u32 capacity) {
  if (capacity == 0) return 0;
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, r);
  v3 centre = v3_scale(v3_add(box.min, box.max), 0.5f), half = v3_scale(v3_sub(box.max, box.min), 0.5f);
  v3 mid = v3_scale(v3_add(a, b), 0.5f);
  i32 c0, c1, r0, r1;
  i16 lo, hi;
  // Finds the range of cells and heights under the capsule's box; with no such range there is
  // nothing to touch.
  if (!phys_terrain_region(t, box.min, box.max, &c0, &c1, &r0, &r1, &lo, &hi)) return 0;
  u8 flags[32767 / 8 + 2];
  PhysTerrainCursor cursor;
  phys_terrain_cursor_init(&cursor, t, c0, c1, r0, r1, lo, hi, flags);
  static const v3 identity[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  PhysTriangleBatch batch;
  u32 count = 0;
  while (phys_terrain_batch_next(&cursor, &batch)) {
    // The box is aligned with the terrain's own frame, so identity axes are passed. A set bit in
    // the result marks a triangle that needs the exact test.
    u32 lanes = phys_triangle_batch_overlap_box(&batch, centre, identity, half);
    for (u32 l = 0; l < batch.count; ++l) {
      if (!((lanes >> l) & 1u)) continue;
      const f32* v = batch.v;
      v3 c[3] = {{v[0 * 8 + l], v[1 * 8 + l], v[2 * 8 + l]},
                 {v[3 * 8 + l], v[4 * 8 + l], v[5 * 8 + l]},
                 {v[6 * 8 + l], v[7 * 8 + l], v[8 * 8 + l]}};
      if (phys_capsule_behind(c[0], c[1], c[2], mid)) continue;
      // Unlike the mesh walk, this goes straight to GJK, which sets the triangle index itself. The
      // capacity check after it protects the next write to out.
      count += phys_capsule_contact_points(c, 3, a, b, r, (i32)batch.ids[l], &out[count]);
      if (count == capacity) return count;
    }
  }
  return count;
}

struct PhysQueryCapsuleOverlap {
  PhysQueryWalk walk;
  v3 a, b;
  f32 r;
  PhysicsQueryContact* out;
  u32 capacity;
  // Stays at or below capacity, unlike the count in PhysQueryOverlap, which goes on past it.
  u32 count;
};

static bool phys_query_capsule_overlap_step(u32, u64 user, void* context) {
  PhysQueryCapsuleOverlap* q = (PhysQueryCapsuleOverlap*)context;
  const PhysicsWorld* w = q->walk.world;
  PhysQueryCandidate cand;
  if (!phys_query_candidate(&q->walk, user, &cand)) return true;
  const PhysShape* s = cand.shape;
  const PhysicsShapeRef ref = cand.ref;
  const PhysQueryFrame f = cand.frame;
  v3 a = phys_query_point_in(&f, q->a), b = phys_query_point_in(&f, q->b);
  PhysicsShapeContact c[64];
  // At least 1 here, because the walk stops once the output is full and the second tree is then
  // not started. One mesh or terrain can add at most 64 contacts, the size of the local buffer.
  u32 room = q->capacity - q->count;
  if (room > 64) room = 64;
  u32 n = 0;
  Collider t;
  phys_shape_copy(&t, w, s);
  switch (s->type) {
    case ColliderType_Sphere:
      // A sphere is passed as a segment whose two ends coincide.
      n = phys_capsule_contact_segment(t.sphere.center, t.sphere.center, t.sphere.radius, a, b, q->r, c);
      break;
    case ColliderType_Capsule:
      n = phys_capsule_contact_segment(t.capsule.point_a, t.capsule.point_b, t.capsule.radius, a, b, q->r, c);
      break;
    case ColliderType_TriMesh: n = phys_capsule_contacts_mesh(phys_query_mesh(w, s), a, b, q->r, c, room); break;
    case ColliderType_Terrain: n = phys_capsule_contacts_terrain(phys_query_terrain(w, s), a, b, q->r, c, room); break;
    // Boxes and hulls land here, as phys_query_candidate has already turned away kinds without a
    // routine. Both have radius 0, so rt can be ignored.
    default: {
      v3 pts[256];
      f32 rt;
      u32 np = phys_query_target_points(w, s, pts, &rt);
      n = phys_capsule_contact_points(pts, np, a, b, q->r, -1, c);
      break;
    }
  }
  for (u32 i = 0; i < n && q->count < q->capacity; ++i) {
    PhysicsQueryContact* o = &q->out[q->count++];
    o->shape = ref;
    o->normal = quat_rotate(f.rotation, c[i].normal);
    o->depth = c[i].depth;
    o->point = v3_add(quat_rotate(f.rotation, c[i].point), f.position);
    o->triangle_index = c[i].triangle_index;
  }
  // False ends the walk once the output is full.
  return q->count < q->capacity;
}

// The capsule's end points are offset by the position with no rotation, so they must already be
// oriented as in the world. The result is at most capacity, and a result equal to it may mean that
// further contacts were left out. A null contacts array gives 0 rather than a count.
u32 phys_world_overlap_capsule(PhysicsWorld* w, const v3* position, const PhysicsQueryCapsule* capsule,
                               PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback, void* user,
                               PhysicsQueryContact* contacts, u32 capacity) {
  if (!w || capacity == 0 || !contacts) return 0;
  v3 a = v3_add(*position, capsule->point_a), b = v3_add(*position, capsule->point_b);
  if (!phys_query_finite_or_log(v3_finite(a) && v3_finite(b) && f32_finite(capsule->radius),
                                "physics_world_overlap_capsule"))
    return 0;
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, capsule->radius);
  PhysQueryCapsuleOverlap q = {{w, phys_query_filter_words(filter), callback, user}, a, b, capsule->radius, contacts,
                               capacity, 0};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_query_aabb(&w->trees[1], box, mask, 0, phys_query_capsule_overlap_step, &q);
  if (q.count < capacity) phys_tree_query_aabb(&w->trees[0], box, mask, 0, phys_query_capsule_overlap_step, &q);
  return q.count;
}

// ---- capsule cast ----------------------------------------------------------------------------

i32 phys_capsule_sweep_points(const v3* q, u32 nq, f32 rq, v3 a, v3 b, f32 r, v3 t, f32 m, f32* out_fraction) {
  // The target gap is 0.005 less than the sum of radii, so a reported contact has the surfaces
  // slightly overlapping. With r = 0.5 and rq = 0 the cores stop 0.495 apart. The floor keeps the
  // gap positive for thin shapes.
  f32 g = r + rq - 0.005f;
  if (g < 0.005f) g = 0.005f;
  f32 f = 0.0f;
  PhysGjkShape sq = {q, nq, nullptr};
  v3 p[2] = {a, b};
  // A capsule with equal ends is measured as one point, a sphere.
  u32 np = (a.x == b.x && a.y == b.y && a.z == b.z) ? 1u : 2u;
  PhysGjkShape sp = {p, np, nullptr};
  // Kept across the iterations, since each one measures nearly the same configuration and can
  // start from the last answer.
  PhysGjkCache cache;
  memset(&cache, 0, sizeof(cache));
  for (u32 it = 0; it < 20; ++it) {
    PhysGjkResult res;
    phys_gjk_distance(&res, &sq, &sp, &cache);
    f32 d = res.distance;
    v3 n = res.normal;
    if (d < g + 0.00125f) {
      if (it == 0) {
        if (r > 0.0f && d > 0.01f) {
          // The shapes start in contact but their cores are still apart. The gap is tightened to
          // 0.005 below the current distance, so only motion that goes deeper is stopped: starting
          // at 0.3, the hit comes near 0.295. Sliding off or moving away stays free.
          g = d - 0.005f;
        } else {
          *out_fraction = 0.0f;
          return 1;
        }
      } else {
        // After a step, a positive distance whose normal is not of unit length is an unreliable
        // measurement and is treated as a miss.
        if (d > 0.0f && fabsf(1.0f - v3_len_sq(n)) >= 1.1920929e-05f) return 0;
        *out_fraction = f;
        return 1;
      }
    }
    f32 s = v3_dot(n, t);
    // n points from the set to the capsule, so a product of zero or more means the motion does not
    // close the gap.
    if (s >= 0.0f) return 0;
    // The distance still to close divided by the closing speed per unit of fraction. With d =
    // 2.495, g = 0.495, n = (0,1,0) and t = (0,-4,0), s is -4 and f grows by 0.5.
    f += (g - d) / s;
    if (f >= m) return 0;
    // Positions are rebuilt from the start point and the total fraction, so rounding does not pile
    // up over the steps. sp refers to p and sees the new positions.
    p[0] = v3_add(a, v3_scale(t, f));
    p[1] = v3_add(b, v3_scale(t, f));
  }
  return 0;
}

// Drop and skip tests of the mesh sweep for one triangle: true when the triangle cannot matter.
static bool phys_capsule_sweep_skip(v3 c0, v3 c1, v3 c2, v3 a, v3 b, f32 r, v3 t) {
  v3 n = v3_cross(v3_sub(c1, c0), v3_sub(c2, c0));
  f32 n2 = v3_len_sq(n);
  if (n2 < 1.1920929e-7f) return false;
  f32 nl = sqrtf(n2);
  f32 da = v3_dot(n, v3_sub(a, c0)) / nl, db = v3_dot(n, v3_sub(b, c0)) / nl;
  f32 reach = (r - 0.005f > 0.005f ? r - 0.005f : 0.005f) + 0.0025f;
  // Both ends are beyond the reach of the plane and the motion does not approach it, so contact is
  // impossible. For r = 0.5 the reach is 0.4975, slightly above the sweep's own target gap.
  if (da >= reach && db >= reach && v3_dot(n, t) >= 0.0f) return true;
  if (v3_dot(n, t) < 0.0f) return false;
  f32 dmin = da < db ? da : db;
  // From here on the capsule is within reach but moving along or away from the plane. Very close
  // to the plane, or behind it, the sweep itself has to decide.
  if (dmin <= 0.0f || !(dmin > 0.01125f)) return false;
  v3 u = v3_scale(n, 1.0f / nl);
  v3 p = v3_sub(da <= db ? a : b, v3_scale(u, dmin));
  v3 e0 = v3_cross(v3_sub(c1, c0), v3_sub(p, c0)), e1 = v3_cross(v3_sub(c2, c1), v3_sub(p, c1)),
     e2 = v3_cross(v3_sub(c0, c2), v3_sub(p, c2));
  // With the lower end's foot inside the triangle, the face is the nearest feature, and motion
  // that does not approach the face cannot run into it. This lets a capsule slide along a floor it
  // is resting on.
  return v3_dot(e0, n) >= 0.0f && v3_dot(e1, n) >= 0.0f && v3_dot(e2, n) >= 0.0f;
}

// Lowers *m only when this triangle stops the capsule sooner than anything before it, since the
// sweep rejects fractions at or past *m.
static i32 phys_capsule_sweep_triangle(const v3 c[3], v3 a, v3 b, f32 r, v3 t, f32* m) {
  if (phys_capsule_behind(c[0], c[1], c[2], v3_scale(v3_add(a, b), 0.5f))) return 0;
  if (phys_capsule_sweep_skip(c[0], c[1], c[2], a, b, r, t)) return 0;
  // Everything is shifted so that c[0] is the origin, which keeps the coordinates small. The
  // fraction is unaffected by the shift.
  v3 q[3] = {{0, 0, 0}, v3_sub(c[1], c[0]), v3_sub(c[2], c[0])};
  f32 f;
  if (!phys_capsule_sweep_points(q, 3, 0.0f, v3_sub(a, c[0]), v3_sub(b, c[0]), r, t, *m, &f)) return 0;
  // A sweep that begins too deep reports 0; such triangles are ignored so that the capsule can
  // move out of them.
  if (f == 0.0f) return 0;
  *m = f;
  return 1;
}

static i32 phys_capsule_sweep_mesh(const PhysicsMeshBlob* mesh, v3 a, v3 b, f32 r, v3 t, f32* m) {
  if (!mesh || mesh->node_count == 0) return 0;
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, r);
  v3 s = v3_scale(v3_add(box.min, box.max), 0.5f), e = v3_scale(v3_sub(box.max, box.min), 0.5f);
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  i32 hit = 0;
  // Box covering the path from the start to the current limit *m. It is rebuilt after a hit, so
  // that triangles beyond the new limit drop out of the remaining walk.
  auto swept = [&](v3* lo, v3* hi) {
    v3 end = v3_add(s, v3_scale(t, *m));
    *lo = v3_sub(v3_min(s, end), e);
    *hi = v3_add(v3_max(s, end), e);
  };
  v3 lo, hi;
  swept(&lo, &hi);
  u32 stack[PHYS_MESH_MAX_DEPTH + 2];
  u32 sp = 0, node = 0;
  for (;;) {
    const PhysMeshNode* n = &nodes[node];
    // Growing the node by the capsule's half extents lets the sweep be tested as the centre point
    // s moving along t.
    v3 nl = v3_sub(n->lower, e), nu = v3_add(n->upper, e);
    bool pass = nl.x <= hi.x && lo.x <= nu.x && nl.y <= hi.y && lo.y <= nu.y && nl.z <= hi.z && lo.z <= nu.z;
    if (pass) {
      v3 mc = v3_scale(v3_add(nl, nu), 0.5f), h = v3_scale(v3_sub(nu, nl), 0.5f), p = v3_sub(s, mc);
      // The overlap of the two boxes still admits nodes that a diagonal path passes by. These
      // three tests compare along the cross products of t with the coordinate axes and drop nodes
      // that the line misses.
      pass = fabsf(t.y * p.z - t.z * p.y) <= h.y * fabsf(t.z) + h.z * fabsf(t.y) &&
             fabsf(t.z * p.x - t.x * p.z) <= h.x * fabsf(t.z) + h.z * fabsf(t.x) &&
             fabsf(t.x * p.y - t.y * p.x) <= h.x * fabsf(t.y) + h.y * fabsf(t.x);
    }
    if (pass) {
      u32 k = n->data & 3u;
      if (k != 3u) {
        if (sp < PHYS_MESH_MAX_DEPTH + 2) {
          u32 first = node + 1, second = node + (n->data >> 2);
          // Bits 0 to 2 name an axis here, and the sign of the motion along it picks the child to
          // visit first. An early hit there shrinks the swept box before the pushed child is
          // tested.
          bool up = v3_get(t, k) > 0.0f;
          stack[sp++] = up ? second : first;
          node = up ? first : second;
          continue;
        }
      } else {
        const PhysMeshLeaf* leaf = &leaves[n->offset];
        u32 tris = n->data >> 2;
        for (u32 l = 0; l < tris && l < 8; ++l) {
          v3 c[3] = {{leaf->v[0 * 8 + l], leaf->v[1 * 8 + l], leaf->v[2 * 8 + l]},
                     {leaf->v[3 * 8 + l], leaf->v[4 * 8 + l], leaf->v[5 * 8 + l]},
                     {leaf->v[6 * 8 + l], leaf->v[7 * 8 + l], leaf->v[8 * 8 + l]}};
          v3 tl = v3_sub(v3_min(v3_min(c[0], c[1]), c[2]), e), th = v3_add(v3_max(v3_max(c[0], c[1]), c[2]), e);
          if (!(tl.x <= hi.x && lo.x <= th.x && tl.y <= hi.y && lo.y <= th.y && tl.z <= hi.z && lo.z <= th.z))
            continue;
          if (phys_capsule_sweep_triangle(c, a, b, r, t, m)) hit = 1, swept(&lo, &hi);
        }
      }
    }
    if (sp == 0) break;
    node = stack[--sp];
  }
  return hit;
}

static i32 phys_capsule_sweep_terrain(const TerrainCollider* tr, v3 a, v3 b, f32 r, v3 t, f32* m) {
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, r);
  // The terrain cast's block walk, with the capsule's sweep at the cells.
  PhysTerrainSweep sw;
  sw.origin = v3_scale(v3_add(box.min, box.max), 0.5f);
  sw.translation = t;
  sw.half_extents = v3_scale(v3_sub(box.max, box.min), 0.5f);
  for (u32 i = 0; i < 3; ++i) {
    f32 di = v3_get(t, i);
    // An axis with almost no motion is flagged and gets an inverse of 0, which avoids a division
    // by zero.
    sw.parallel[i] = fabsf(di) < 1e-12f;
    (&sw.inverse.x)[i] = sw.parallel[i] ? 0.0f : 1.0f / di;
  }
  i32 c0, c1, r0, r1;
  i16 lo, hi;
  // The region is taken once for the limit on entry. Later hits lower *m, which narrows the work
  // inside the patches but not the range of patches.
  v3 end = v3_add(sw.origin, v3_scale(t, *m));
  if (!phys_terrain_region(tr, v3_sub(v3_min(sw.origin, end), sw.half_extents),
                           v3_add(v3_max(sw.origin, end), sw.half_extents), &c0, &c1, &r0, &r1, &lo, &hi))
    return 0;
  // Cells of the swept region, patch by patch, through the sweep's children test.
  f32 scratch[32];
  PhysTerrainSweepItem list[64];
  i32 hit = 0;
  // A patch spans eight cells each way, so the shift by 3 turns cell numbers into patch numbers:
  // cells 5 to 17 touch patches 0, 1 and 2.
  for (i32 pr = r0 >> 3; pr <= r1 >> 3; ++pr)
    for (i32 pc = c0 >> 3; pc <= c1 >> 3; ++pc) {
      const PhysTerrainBlock* patch = (const PhysTerrainBlock*)tr->patches + (pc + pr * tr->patches_per_row);
      u32 n = phys_terrain_sweep_children(tr, &sw, *m, patch, 0, scratch, list);
      // The loop ends at the first entry that starts at or past *m, which relies on the list being
      // in order of fraction. *m is read again each time, so a hit can end it early.
      for (u32 i = 0; i < n && list[i].fraction < *m; ++i)
        for (u32 k = 0; k < 2; ++k) {
          if (!((list[i].triangles >> k) & 1u)) continue;
          v3 c[3];
          // A cell has two triangles, numbered cell * 2 + k. With 100 columns, column 3 of row 2
          // is cell 203, and its second triangle is 407.
          phys_terrain_triangle(tr, (u32)((list[i].col + list[i].row * tr->cols) * 2 + (i32)k), &c[0], &c[1], &c[2]);
          if (phys_capsule_behind(c[0], c[1], c[2], v3_scale(v3_add(a, b), 0.5f))) continue;
          v3 q[3] = {{0, 0, 0}, v3_sub(c[1], c[0]), v3_sub(c[2], c[0])};
          f32 f;
          // As with meshes, a sweep that starts too deep gives 0 and is passed over.
          if (phys_capsule_sweep_points(q, 3, 0.0f, v3_sub(a, c[0]), v3_sub(b, c[0]), r, t, *m, &f) && f != 0.0f)
            *m = f, hit = 1;
        }
    }
  return hit;
}

struct PhysQueryCapsuleCast {
  PhysQueryWalk walk;
  v3 a, b;
  f32 r;
  v3 translation;
  // The fraction of the translation the capsule can travel so far. It starts at 1 and only
  // shrinks; no normal, point or shape is recorded.
  f32 best;
};

static f32 phys_query_capsule_cast_step(f32 max_fraction, u32, u64 user, void* context) {
  PhysQueryCapsuleCast* q = (PhysQueryCapsuleCast*)context;
  const PhysicsWorld* w = q->walk.world;
  PhysQueryCandidate cand;
  if (!phys_query_candidate(&q->walk, user, &cand)) return q->best;
  const PhysShape* s = cand.shape;
  const PhysQueryFrame f = cand.frame;
  v3 a = phys_query_point_in(&f, q->a), b = phys_query_point_in(&f, q->b), t = quat_rotate(f.inverse, q->translation);
  // The sweeps take m as their limit and lower it on a hit, so it starts from the tighter of the
  // two limits.
  f32 m = q->best < max_fraction ? q->best : max_fraction;
  i32 hit = 0;
  if (s->type == ColliderType_TriMesh) {
    hit = phys_capsule_sweep_mesh(phys_query_mesh(w, s), a, b, q->r, t, &m);
  } else if (s->type == ColliderType_Terrain) {
    hit = phys_capsule_sweep_terrain(phys_query_terrain(w, s), a, b, q->r, t, &m);
  } else {
    v3 pts[256];
    f32 rt;
    u32 np = phys_query_target_points(w, s, pts, &rt);
    f32 fr;
    // The target's own radius goes into the sweep here, which lets spheres and capsules share the
    // path with boxes and hulls.
    if (phys_capsule_sweep_points(pts, np, rt, a, b, q->r, t, m, &fr) && fr != 0.0f) m = fr, hit = 1;
  }
  if (hit) q->best = m;
  return q->best;
}

// Returns how much of the translation is free, so the caller can scale the move by it: 0.6 of (5,
// 0, 0) is 3 units. A full 1 means that nothing was hit, but it is also the answer for a null
// world and for input that is not finite. Shapes the capsule starts too deep in do not shorten the
// move.
f32 phys_world_cast_capsule(PhysicsWorld* w, const v3* position, const PhysicsQueryCapsule* capsule,
                            const v3* translation, PhysicsQueryFilter filter, PhysicsShapeFilterFn* callback,
                            void* user) {
  if (!w) return 1.0f;
  v3 a = v3_add(*position, capsule->point_a), b = v3_add(*position, capsule->point_b);
  if (!phys_query_finite_or_log(v3_finite(a) && v3_finite(b) && f32_finite(capsule->radius) && v3_finite(*translation),
                                "physics_world_cast_capsule"))
    return 1.0f;
  aabb box = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, capsule->radius);
  v3 centre = v3_scale(v3_add(box.min, box.max), 0.5f), half = v3_scale(v3_sub(box.max, box.min), 0.5f);
  PhysQueryCapsuleCast q = {{w, phys_query_filter_words(filter), callback, user}, a, b, capsule->radius, *translation,
                            1.0f};
  u64 mask = phys_query_tree_mask(q.walk.filter);
  phys_tree_cast(&w->trees[1], centre, half, q.translation, 1.0f, mask, 0, phys_query_capsule_cast_step, &q);
  if (q.best > 0.0f)
    phys_tree_cast(&w->trees[0], centre, half, q.translation, q.best, mask, 0, phys_query_capsule_cast_step, &q);
  return q.best;
}

QX_PHYS_NS_END
