// Shape-level queries against one cooked triangle mesh, in the mesh's own frame: ray, shape cast,
// overlap and closest point. The walks share one node test (a segment against a grown box) and
// test the leaves' triangles four lanes at a time. Trees are at most PHYS_MESH_MAX_DEPTH deep (the
// cooker and the validator refuse deeper ones), so the walk stacks live on the call stack.
#include "engine/physics_collision/physics_query.h"

#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_log.h"

#include <float.h>
#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

static const u32 PHYS_MESH_STACK = PHYS_MESH_MAX_DEPTH + 2;

// Columns of the rotation matrix of q, not normalised first (four zeros: the identity).
void phys_query_quat_axes(quat q, v3 axes[3]) {
  if (quat_is_zero(q)) q = quat_identity();
  f32 x = q.x, y = q.y, z = q.z, w = q.w;
  axes[0] = v3{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
  axes[1] = v3{2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
  axes[2] = v3{2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
}

bool phys_query_shape_kind(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere:
    case ColliderType_Capsule:
    case ColliderType_Box:
      return true;
    case ColliderType_Hull:
      return c->hull.hull != nullptr;
    default:
      return false;
  }
}

static inline bool phys_v3_same(v3 a, v3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

static bool phys_mesh_usable(const PhysicsMeshBlob* m) { return m && m->node_count != 0; }

// Lanes first .. first + 3 of a leaf as three four-wide vertices.
void phys_leaf_lanes4(const f32* v, u32 first, PhysV3x4* a, PhysV3x4* b, PhysV3x4* c) {
  for (u32 k = 0; k < 4; ++k) {
    u32 l = first + k;
    a->x[k] = v[0 * 8 + l], a->y[k] = v[1 * 8 + l], a->z[k] = v[2 * 8 + l];
    b->x[k] = v[3 * 8 + l], b->y[k] = v[4 * 8 + l], b->z[k] = v[5 * 8 + l];
    c->x[k] = v[6 * 8 + l], c->y[k] = v[7 * 8 + l], c->z[k] = v[8 * 8 + l];
  }
}

static void phys_leaf_triangle(const f32* v, u32 l, v3* a, v3* b, v3* c) {
  *a = v3{v[0 * 8 + l], v[1 * 8 + l], v[2 * 8 + l]};
  *b = v3{v[3 * 8 + l], v[4 * 8 + l], v[5 * 8 + l]};
  *c = v3{v[6 * 8 + l], v[7 * 8 + l], v[8 * 8 + l]};
}

// fminf and fmaxf (a NaN gives the other value) without the library call; the boxes they make are
// only compared, so the sign a zero takes does not matter.
static inline f32 phys_min_num(f32 a, f32 b) { return (a < b || b != b) ? a : b; }
static inline f32 phys_max_num(f32 a, f32 b) { return (a > b || b != b) ? a : b; }

// Box of one lane's triangle.
static void phys_leaf_lane_box(const f32* v, u32 l, v3* lo, v3* hi) {
  for (u32 i = 0; i < 3; ++i) {
    f32 a = v[i * 8 + l], b = v[(3 + i) * 8 + l], c = v[(6 + i) * 8 + l];
    (&lo->x)[i] = phys_min_num(a, phys_min_num(b, c));
    (&hi->x)[i] = phys_max_num(a, phys_max_num(b, c));
  }
}

static bool phys_boxes_touch(v3 alo, v3 ahi, v3 blo, v3 bhi) {
  return alo.x <= bhi.x && blo.x <= ahi.x && alo.y <= bhi.y && blo.y <= ahi.y && alo.z <= bhi.z && blo.z <= ahi.z;
}

static v3 phys_unit_or_zero(v3 n) {
  f32 l = sqrtf(v3_len_sq(n));
  return l > 0.0f ? v3_scale(n, 1.0f / l) : v3{0, 0, 0};
}

// ---- segment walk (rays and casts) ----------------------------------------------------------

struct PhysMeshSegment {
  v3 s, d, g;
  v3 lo, hi;  // swept box for the current best fraction
};

static void phys_segment_sweep(PhysMeshSegment* q, f32 T) {
  v3 e = v3_add(q->s, v3_scale(q->d, T));
  q->lo = v3{phys_min_num(q->s.x, e.x), phys_min_num(q->s.y, e.y), phys_min_num(q->s.z, e.z)};
  q->hi = v3{phys_max_num(q->s.x, e.x), phys_max_num(q->s.y, e.y), phys_max_num(q->s.z, e.z)};
}

static bool phys_segment_node(const PhysMeshSegment* q, const PhysMeshNode* n) {
  v3 l = v3_sub(n->lower, q->g), u = v3_add(n->upper, q->g);
  if (!(l.x <= q->hi.x && q->lo.x <= u.x && l.y <= q->hi.y && q->lo.y <= u.y && l.z <= q->hi.z && q->lo.z <= u.z))
    return false;
  v3 m = v3_scale(v3_add(n->lower, n->upper), 0.5f);
  v3 h = v3_add(v3_scale(v3_sub(n->upper, n->lower), 0.5f), q->g);
  v3 p = v3_sub(q->s, m), d = q->d;
  if (fabsf(d.y * p.z - d.z * p.y) > h.y * fabsf(d.z) + h.z * fabsf(d.y)) return false;
  if (fabsf(d.z * p.x - d.x * p.z) > h.x * fabsf(d.z) + h.z * fabsf(d.x)) return false;
  if (fabsf(d.x * p.y - d.y * p.x) > h.x * fabsf(d.y) + h.y * fabsf(d.x)) return false;
  return true;
}

// Walks the nodes the segment may reach in ordered descent; `leaf` is called with each leaf node
// that passes and returns true when the best fraction shrank (the swept box is then rebuilt). With
// `stop_at_zero`, the walk ends once the best fraction reaches zero: for a leaf test whose
// fractions are never negative and that takes only strictly smaller ones, nothing after can win.
template <bool stop_at_zero = false, typename LeafFn>
static void phys_segment_walk(const PhysicsMeshBlob* mesh, PhysMeshSegment* q, const f32* T, LeafFn leaf) {
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  u32 stack[PHYS_MESH_STACK];
  u32 sp = 0, node = 0;
  phys_segment_sweep(q, *T);
  for (;;) {
    const PhysMeshNode* n = &nodes[node];
    if (phys_segment_node(q, n)) {
      u32 k = n->data & 3u;
      if (k != 3u) {
        u32 first = node + 1, second = node + (n->data >> 2);
        if (sp < PHYS_MESH_STACK) {
          bool up = v3_get(q->d, k) > 0.0f;
          stack[sp++] = up ? second : first;
          node = up ? first : second;
          continue;
        }
      } else if (leaf(n)) {
        if (stop_at_zero && !(*T > 0.0f)) return;
        phys_segment_sweep(q, *T);
      }
    }
    if (sp == 0) break;
    node = stack[--sp];
  }
}

// ---- ray -------------------------------------------------------------------------------------

bool phys_wheel_facing(v3 n, v3 up, f32 k) {
  f32 un = v3_dot(up, n);
  return un > 0.0f && un * un > k * k * v3_len_sq(n);
}

// Tests one leaf's triangles four lanes at a time against the ray; a lane whose face fails the
// facing filter (when one is given) counts as missed. The group's smallest fraction, when strictly
// below *T, records the lowest lane that holds it. Returns true when *T shrank.
static bool phys_ray_leaf(const PhysMeshLeaf* leaves, const PhysMeshNode* n, v3 origin, v3 translation,
                          const PhysRayFacing* facing, f32* T, u32* slot) {
  const PhysMeshLeaf* leaf = &leaves[n->offset];
  u32 count = n->data >> 2;
  bool better = false;
  for (u32 g = 0; g < 8 && g < count; g += 4) {
    PhysV3x4 a, b, c;
    phys_leaf_lanes4(leaf->v, g, &a, &b, &c);
    f32 t[4];
    phys_ray_triangles4(&a, &b, &c, origin, translation, t);
    for (u32 k = 0; k < 4; ++k) {
      if (!(t[k] < *T)) continue;
      if (facing) {  // only a lane that would win is filtered
        v3 p0 = {a.x[k], a.y[k], a.z[k]}, p1 = {b.x[k], b.y[k], b.z[k]}, p2 = {c.x[k], c.y[k], c.z[k]};
        if (!phys_wheel_facing(v3_cross(v3_sub(p1, p0), v3_sub(p2, p0)), facing->up, facing->k)) continue;
      }
      *T = t[k], *slot = n->offset * 8u + g + k, better = true;
    }
  }
  return better;
}

static i32 phys_ray_mesh_hit(const PhysicsMeshBlob* mesh, u32 slot, f32 T, v3 origin, v3 translation,
                             PhysicsShapeHit* hit) {
  if (slot == 0xffffffffu) return 0;
  v3 a, b, c;
  phys_leaf_triangle(phys_mesh_leaves(mesh)[slot >> 3].v, slot & 7u, &a, &b, &c);
  hit->fraction = T;
  hit->point = v3_add(origin, v3_scale(translation, T));
  hit->normal = phys_unit_or_zero(v3_cross(v3_sub(b, a), v3_sub(c, a)));
  hit->triangle_index = (i32)phys_mesh_source_triangles(mesh)[slot];
  return 1;
}

static i32 phys_ray_mesh_walk(const PhysicsMeshBlob* mesh, v3 origin, v3 translation, f32 max_fraction,
                              const PhysRayFacing* facing, PhysicsShapeHit* hit) {
  if (!phys_mesh_usable(mesh)) return 0;
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  PhysMeshSegment q;
  q.s = origin, q.d = translation, q.g = v3{0, 0, 0};
  f32 T = max_fraction;
  u32 slot = 0xffffffffu;
  phys_segment_walk(mesh, &q, &T,
                    [&](const PhysMeshNode* n) { return phys_ray_leaf(leaves, n, origin, translation, facing, &T, &slot); });
  return phys_ray_mesh_hit(mesh, slot, T, origin, translation, hit);
}

i32 physics_ray_mesh(const PhysicsMeshBlob* mesh, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  return phys_ray_mesh_walk(mesh, origin, translation, max_fraction, nullptr, hit);
}

i32 phys_wheel_ray_mesh(const PhysicsMeshBlob* mesh, v3 origin, v3 translation, f32 max_fraction, v3 up, f32 k,
                        PhysicsShapeHit* hit) {
  PhysRayFacing facing = {up, k};
  return phys_ray_mesh_walk(mesh, origin, translation, max_fraction, &facing, hit);
}

i32 phys_wheel_ray_mesh_leaves(const PhysicsMeshBlob* mesh, const u32* nodes, u32 node_count, v3 origin,
                               v3 translation, f32 max_fraction, v3 up, f32 k, PhysicsShapeHit* hit) {
  if (!phys_mesh_usable(mesh) || node_count == 0) return 0;
  const PhysMeshNode* all = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  PhysRayFacing facing = {up, k};
  f32 T = max_fraction;
  u32 slot = 0xffffffffu;
  for (u32 i = 0; i < node_count; ++i) {
    const PhysMeshNode* n = &all[nodes[i]];
    if (n->data <= 3u) continue;
    phys_ray_leaf(leaves, n, origin, translation, &facing, &T, &slot);
  }
  return phys_ray_mesh_hit(mesh, slot, T, origin, translation, hit);
}

// ---- closest point ---------------------------------------------------------------------------

static f32 phys_point_box_dist2(v3 p, v3 lo, v3 hi) {
  f32 s = 0.0f;
  for (u32 i = 0; i < 3; ++i) {
    f32 v = v3_get(p, i), l = v3_get(lo, i), h = v3_get(hi, i);
    f32 e = v < l ? l - v : (v > h ? v - h : 0.0f);
    s += e * e;
  }
  return s;
}

i32 physics_closest_point_mesh(const PhysicsMeshBlob* mesh, v3 p, f32 max_distance, PhysicsShapeHit* hit) {
  if (!phys_mesh_usable(mesh) || !(max_distance >= 0.0f)) return 0;
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  struct Entry {
    u32 node;
    f32 d2;
  } stack[PHYS_MESH_STACK];
  f32 D = max_distance * max_distance;
  u32 slot = 0xffffffffu;
  v3 best = {0, 0, 0};
  u32 sp = 0;
  stack[sp++] = Entry{0, phys_point_box_dist2(p, nodes[0].lower, nodes[0].upper)};
  while (sp > 0) {
    Entry e = stack[--sp];
    if (e.d2 > D) continue;
    const PhysMeshNode* n = &nodes[e.node];
    if ((n->data & 3u) != 3u) {
      u32 first = e.node + 1, second = e.node + (n->data >> 2);
      f32 d1 = phys_point_box_dist2(p, nodes[first].lower, nodes[first].upper);
      f32 d2 = phys_point_box_dist2(p, nodes[second].lower, nodes[second].upper);
      if (sp + 2 > PHYS_MESH_STACK) continue;
      if (d1 <= d2) {
        stack[sp++] = Entry{second, d2};
        stack[sp++] = Entry{first, d1};
      } else {
        stack[sp++] = Entry{first, d1};
        stack[sp++] = Entry{second, d2};
      }
      continue;
    }
    const PhysMeshLeaf* leaf = &leaves[n->offset];
    u32 count = n->data >> 2;
    for (u32 l = 0; l < count && l < 8; ++l) {
      v3 lo, hi;
      phys_leaf_lane_box(leaf->v, l, &lo, &hi);
      if (phys_point_box_dist2(p, lo, hi) > D) continue;
      v3 a, b, c;
      phys_leaf_triangle(leaf->v, l, &a, &b, &c);
      u32 mask;
      v3 r = phys_closest_point_triangle(v3_sub(a, p), v3_sub(b, p), v3_sub(c, p), &mask);
      f32 q = v3_len_sq(r);
      if (q < D || (slot == 0xffffffffu && q <= D)) D = q, slot = n->offset * 8u + l, best = v3_add(r, p);
    }
  }
  if (slot == 0xffffffffu) return 0;
  f32 r = sqrtf(D);
  hit->fraction = r;
  hit->point = best;
  hit->normal = r > 0.0f ? v3_scale(v3_sub(p, best), 1.0f / r) : v3{0, 0, 0};
  hit->triangle_index = (i32)phys_mesh_source_triangles(mesh)[slot];
  return 1;
}

// ---- overlap ---------------------------------------------------------------------------------

// One triangle against a placed sphere, capsule or hull (either side; touching counts).
bool phys_triangle_overlaps_shape(const PhysSupportShape* s, v3 a, v3 b, v3 c) {
  if (s->kind == PHYS_SUPPORT_SEGMENT && phys_v3_same(s->p0, s->p1)) {
    u32 mask;
    v3 r = phys_closest_point_triangle(v3_sub(a, s->p0), v3_sub(b, s->p0), v3_sub(c, s->p0), &mask);
    return s->radius * s->radius >= v3_len_sq(r);
  }
  PhysSupportShape tri;
  memset(&tri, 0, sizeof(tri));
  tri.kind = PHYS_SUPPORT_TRIANGLE;
  tri.p0 = a, tri.p1 = b, tri.p2 = c;
  v3 dir = v3_sub(a, s->p0);
  return phys_convex_overlap(s, &tri, &dir);
}

i32 physics_overlap_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, v3 position, quat rotation) {
  if (!phys_mesh_usable(mesh)) return 0;
  if (!phys_query_shape_kind(shape)) {
    LOG_ERROR("physics", "physics_overlap_mesh: a sphere, capsule, box or hull shape");
    return 0;
  }
  v3 axes[3];
  phys_query_quat_axes(rotation, axes);
  PhysSupportShape s;
  phys_support_from_collider(&s, shape, axes, position);
  v3 center, e;
  phys_support_bounds(&s, &center, &e);
  v3 qlo = v3_sub(center, e), qhi = v3_add(center, e);
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  u32 stack[PHYS_MESH_STACK];
  u32 sp = 0, node = 0;
  for (;;) {
    const PhysMeshNode* n = &nodes[node];
    if (phys_boxes_touch(n->lower, n->upper, qlo, qhi)) {
      if ((n->data & 3u) != 3u) {
        if (sp < PHYS_MESH_STACK) {
          stack[sp++] = node + (n->data >> 2);
          node = node + 1;
          continue;
        }
      } else {
        const PhysMeshLeaf* leaf = &leaves[n->offset];
        u32 count = n->data >> 2;
        for (u32 g = 0; g < 8 && g < count; g += 4) {
          if (s.kind == PHYS_SUPPORT_BOX) {
            // Into the box's frame: minus its centre, projected on its axes.
            PhysV3x4 a, b, c, la, lb, lc;
            phys_leaf_lanes4(leaf->v, g, &a, &b, &c);
            const PhysV3x4* src[3] = {&a, &b, &c};
            PhysV3x4* dst[3] = {&la, &lb, &lc};
            for (u32 v = 0; v < 3; ++v)
              for (u32 k = 0; k < 4; ++k) {
                v3 r = v3_sub(v3{src[v]->x[k], src[v]->y[k], src[v]->z[k]}, s.p0);
                dst[v]->x[k] = v3_dot(r, s.axes[0]);
                dst[v]->y[k] = v3_dot(r, s.axes[1]);
                dst[v]->z[k] = v3_dot(r, s.axes[2]);
              }
            u32 sep[4];
            phys_box_triangles4_separated(&la, &lb, &lc, s.half_extents, sep);
            for (u32 k = 0; k < 4; ++k)
              if (g + k < count && !sep[k]) return 1;
            continue;
          }
          for (u32 k = 0; k < 4 && g + k < count; ++k) {
            v3 lo, hi;
            phys_leaf_lane_box(leaf->v, g + k, &lo, &hi);
            if (!phys_boxes_touch(lo, hi, qlo, qhi)) continue;
            v3 a, b, c;
            phys_leaf_triangle(leaf->v, g + k, &a, &b, &c);
            if (phys_triangle_overlaps_shape(&s, a, b, c)) return 1;
          }
        }
      }
    }
    if (sp == 0) break;
    node = stack[--sp];
  }
  return 0;
}

// ---- cast ------------------------------------------------------------------------------------

// One triangle against the moving shape: 1 with a fraction strictly below *T (which it lowers),
// the point and the normal (zero at fraction 0). Back faces and faces turned from the motion miss.
i32 phys_cast_triangle(const PhysSupportShape* s, v3 a, v3 b, v3 c, v3 d, f32* T, v3* out_point, v3* out_normal) {
  f32 t;
  v3 point, normal;
  if (s->kind == PHYS_SUPPORT_SEGMENT && phys_v3_same(s->p0, s->p1)) {
    if (!phys_sphere_cast_triangle(v3_sub(a, s->p0), v3_sub(b, s->p0), v3_sub(c, s->p0), d, s->radius, *T, &t, &point,
                                   &normal))
      return 0;
    point = v3_add(point, s->p0);
  } else {
    PhysSupportShape tri;
    memset(&tri, 0, sizeof(tri));
    tri.kind = PHYS_SUPPORT_TRIANGLE;
    tri.p0 = a, tri.p1 = b, tri.p2 = c;
    t = *T;
    v3 r;
    if (!phys_convex_cast(s, &tri, d, &t, &point, &r)) return 0;
    if (v3_dot(r, d) < 0.0f) return 0;
    normal = t > 0.0f ? phys_unit_or_zero(v3_scale(r, -1.0f)) : v3{0, 0, 0};
  }
  if (!(t < *T)) return 0;
  *T = t;
  *out_point = point;
  *out_normal = t > 0.0f ? normal : v3{0, 0, 0};
  return 1;
}

// The normal a mesh cast reports: the contact normal where the hit touches an active edge or
// vertex (or lies within about 1 degree of the face normal), else the face normal.
v3 phys_mesh_hit_normal(v3 a, v3 b, v3 c, u32 active, v3 hit, v3 contact) {
  v3 f = phys_unit_or_zero(v3_cross(v3_sub(b, a), v3_sub(c, a)));
  if (active == 7u) return contact;
  if (active == 0u) return f;
  if (v3_dot(contact, f) > sqrtf(v3_len_sq(contact)) * 0.999848f) return contact;
  f32 wa, wb, wc;
  phys_triangle_barycentric(v3_sub(a, hit), v3_sub(b, hit), v3_sub(c, hit), &wa, &wb, &wc);
  u32 feature = wa > 0.9999f ? 5u : wb > 0.9999f ? 3u : wc > 0.9999f ? 6u : wa < 1e-4f ? 2u : wb < 1e-4f ? 4u : wc < 1e-4f ? 1u : 0u;
  return (active & feature) ? contact : f;
}

i32 physics_cast_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, v3 position, quat rotation, v3 translation,
                      f32 max_fraction, PhysicsShapeHit* hit) {
  if (!phys_mesh_usable(mesh)) return 0;
  if (!phys_query_shape_kind(shape)) {
    LOG_ERROR("physics", "physics_cast_mesh: a sphere, capsule, box or hull shape");
    return 0;
  }
  v3 axes[3];
  phys_query_quat_axes(rotation, axes);
  PhysSupportShape s;
  phys_support_from_collider(&s, shape, axes, position);
  v3 center, e;
  phys_support_bounds(&s, &center, &e);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  bool sphere = s.kind == PHYS_SUPPORT_SEGMENT && phys_v3_same(s.p0, s.p1);
  PhysMeshSegment q;
  q.s = center, q.d = translation, q.g = e;
  f32 T = max_fraction;
  u32 slot = 0xffffffffu;
  v3 point = {0, 0, 0}, normal = {0, 0, 0};
  v3 d = translation;
  // Cast fractions are never negative and a triangle takes only a strictly smaller one, so a hit
  // at zero (touching at the start) is the answer and the walk stops there.
  phys_segment_walk<true>(mesh, &q, &T, [&](const PhysMeshNode* n) {
    const PhysMeshLeaf* leaf = &leaves[n->offset];
    u32 count = n->data >> 2;
    bool better = false;
    for (u32 l = 0; l < count && l < 8; ++l) {
      v3 lo, hi;
      phys_leaf_lane_box(leaf->v, l, &lo, &hi);
      if (!phys_boxes_touch(v3_sub(lo, e), v3_add(hi, e), q.lo, q.hi)) continue;
      v3 a, b, c;
      phys_leaf_triangle(leaf->v, l, &a, &b, &c);
      v3 nrm = v3_cross(v3_sub(b, a), v3_sub(c, a));
      if (v3_dot(nrm, d) > 0.0f) continue;
      if (sphere) {
        f32 sigma = v3_dot(nrm, v3_sub(s.p0, a)), rho = sqrtf(v3_len_sq(nrm)) * s.radius;
        if (sigma < -rho || (sigma > rho && -v3_dot(nrm, d) * T <= sigma - rho)) continue;
      }
      if (phys_cast_triangle(&s, a, b, c, d, &T, &point, &normal)) {
        slot = n->offset * 8u + l;
        better = true;
        if (!(T > 0.0f)) break;
        phys_segment_sweep(&q, T);
      }
    }
    return better;
  });
  if (slot == 0xffffffffu) return 0;
  if (T > 0.0f) {
    v3 a, b, c;
    phys_leaf_triangle(leaves[slot >> 3].v, slot & 7u, &a, &b, &c);
    normal = phys_mesh_hit_normal(a, b, c, phys_mesh_active_edges(mesh)[slot], point, normal);
  }
  hit->fraction = T;
  hit->normal = normal;
  hit->point = point;
  hit->triangle_index = (i32)phys_mesh_source_triangles(mesh)[slot];
  return 1;
}

QX_PHYS_NS_END
