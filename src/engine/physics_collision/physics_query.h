// Shape-level queries: rays, shape casts, overlaps and closest points against one convex shape
// (sphere, capsule, box, cooked hull), and the kernels under them: the support shapes and simplex
// solver of the GJK kernels, the GJK overlap test and convex cast, the closed-form ray tests and the
// closed-form sweep and overlap tests. Every result is in the target's own frame; fractions count in
// units of the given translation; a query that starts inside reports fraction 0 with a zero normal.
// Compiled once per CPU level; no function here allocates or keeps state.
#pragma once

#include "engine/physics_collision/physics_collider.h"
#include "engine/physics_collision/physics_hull.h"

struct PhysicsMeshBlob;

// ---- records ---------------------------------------------------------------------------------

// The answer of one shape-level ray, cast or closest-point test (fraction: the distance for
// closest points; normal: unit, out of the target, zero when starting inside; triangle -1 for
// convex targets).
struct PhysicsShapeHit {
  f32 fraction;
  v3 normal;
  v3 point;
  i32 triangle_index;
};

enum : u32 {
  PHYS_SUPPORT_SEGMENT = 0,   // p0..p1 (a sphere has p0 == p1), grown by the radius
  PHYS_SUPPORT_BOX = 1,       // centre p0, axes, half extents
  PHYS_SUPPORT_HULL = 2,      // position p0, axes, the hull's vertices times scale
  PHYS_SUPPORT_TRIANGLE = 3,  // p0, p1, p2
};

// The working form of a convex shape for the GJK kernels: a core grown by `radius`.
struct PhysSupportShape {
  u32 kind;
  f32 radius;
  v3 p0;
  v3 p1;
  v3 p2;
  v3 axes[3];               // box and hull: unit axes in the query frame
  v3 half_extents;          // box
  const f32* vertices_soa;  // hull: x run, y run, z run of hull_padded_count(vertex_count) each
  const v3* vertices;       // hull
  u32 vertex_count;         // hull: at least 1
  f32 scale;                // hull
};

// Four 3-vectors as structure of arrays.
struct PhysV3x4 {
  f32 x[4];
  f32 y[4];
  f32 z[4];
};

// 2^-46: shorter squared lengths count as zero in the simplex solver.
static const f32 PHYS_SIMPLEX_TINY = 1.4210855e-14f;
// Squared segment length below which a capsule is a sphere for the ray test (5e-5 squared).
static const f32 PHYS_CAPSULE_TINY = 2.4999998e-09f;

// The facing filter of the wheel ground rays (below).
struct PhysRayFacing {
  v3 up;
  f32 k;
};

// ---- support shapes and simplex solver -------------------------------------------------------

QX_PHYS_NS_BEGIN

// Index of the vertex with the largest dot product with local direction (dx, dy, dz) over the
// padded structure-of-arrays runs, four lanes at a time; the first such vertex on ties.
static inline u32 phys_support_hull_index(const f32* soa, u32 count, f32 dx, f32 dy, f32 dz) {
  u32 padded = (count + 3u) & ~3u;
  const f32* xs = soa;
  const f32* ys = soa + padded;
  const f32* zs = ys + padded;
  f32 best[4] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  u32 index[4] = {0, 1, 2, 3};
  for (u32 i = 0; i < padded; i += 4) {
    for (u32 k = 0; k < 4; ++k) {
      f32 s = xs[i + k] * dx + ys[i + k] * dy + zs[i + k] * dz;
      bool take = s > best[k];
      best[k] = take ? s : best[k];
      index[k] = take ? i + k : index[k];
    }
  }
  f32 m = best[0];
  for (u32 k = 1; k < 4; ++k) m = best[k] > m ? best[k] : m;
  u32 result = 0xffffffffu;
  for (u32 k = 0; k < 4; ++k) {
    u32 c = best[k] == m ? index[k] : 0xffffffffu;
    result = c < result ? c : result;
  }
  return result < count ? result : 0;
}

// The point of the shape's core farthest along d (the radius is not part of it).
static inline v3 phys_support(const PhysSupportShape* s, v3 d) {
  switch (s->kind) {
    case PHYS_SUPPORT_SEGMENT:
      return v3_dot(d, v3_sub(s->p1, s->p0)) > 0.0f ? s->p1 : s->p0;
    case PHYS_SUPPORT_BOX: {
      v3 p = s->p0;
      for (u32 i = 0; i < 3; ++i) {
        f32 h = v3_get(s->half_extents, i);
        p = v3_add(p, v3_scale(s->axes[i], v3_dot(d, s->axes[i]) >= 0.0f ? h : -h));
      }
      return p;
    }
    case PHYS_SUPPORT_HULL: {
      u32 i = phys_support_hull_index(s->vertices_soa, s->vertex_count, v3_dot(d, s->axes[0]), v3_dot(d, s->axes[1]),
                                      v3_dot(d, s->axes[2]));
      v3 v = v3_scale(s->vertices[i], s->scale);
      v3 p = v3_add(s->p0, v3_scale(s->axes[0], v.x));
      p = v3_add(p, v3_scale(s->axes[1], v.y));
      return v3_add(p, v3_scale(s->axes[2], v.z));
    }
    default: {
      f32 a = v3_dot(d, s->p0), b = v3_dot(d, s->p1), c = v3_dot(d, s->p2);
      if (a >= b && a >= c) return s->p0;
      return b >= c ? s->p1 : s->p2;
    }
  }
}

// Axis-aligned bounds of the whole shape, radius included.
void phys_support_bounds(const PhysSupportShape* shape, v3* out_center, v3* out_half_extents);
// The point of a segment nearest the origin; mask over the two points (1, 2 or 3).
v3 phys_closest_point_segment(v3 y0, v3 y1, u32* out_mask);
// The point of a triangle nearest the origin; mask over the three vertices (bits 1, 2, 4).
v3 phys_closest_point_triangle(v3 p0, v3 p1, v3 p2, u32* out_mask);
// Faces of a tetrahedron the origin may lie beyond: bit 0 face 0,1,2; bit 1 0,2,3; bit 2 0,1,3;
// bit 3 1,2,3. 0: strictly inside. A flat tetrahedron sets all four.
u32 phys_tetrahedron_outside_faces(v3 p0, v3 p1, v3 p2, v3 p3);
// The point of a tetrahedron nearest the origin (the origin with mask 15 when enclosed).
v3* phys_tetrahedron_closest(v3* out, const v3 p[4], u32* out_mask);
// Weights of the origin's projection on the triangle's plane (not clamped; they sum to 1).
void phys_triangle_barycentric(v3 p0, v3 p1, v3 p2, f32* wa, f32* wb, f32* wc);

// ---- GJK overlap and convex cast -------------------------------------------------------------

// True when the cores of a and b are at most a.radius + b.radius apart. `direction` seeds the
// search and receives the last one.
bool phys_convex_overlap(const PhysSupportShape* a, const PhysSupportShape* b, v3* direction);
// First fraction (below *fraction, the max on entry) at which `moving`, moved by fraction ×
// translation, comes within the radius sum of `fixed`. On 1: the fraction, the point on the fixed
// shape's surface and the unnormalised direction from the moving shape into the fixed one.
i32 phys_convex_cast(const PhysSupportShape* moving, const PhysSupportShape* fixed, v3 translation, f32* fraction,
                     v3* out_point, v3* out_direction);

// ---- ray primitives --------------------------------------------------------------------------

i32 phys_ray_sphere(v3 center, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
i32 phys_ray_capsule(v3 point_a, v3 point_b, f32 radius, v3 origin, v3 translation, f32 max_fraction,
                     PhysicsShapeHit* hit);
// First parameter at which the ray meets the capsule (segment start p, delta d_seg): 0 inside,
// 3.4028235e38 for a miss.
f32 phys_ray_capsule_fraction(v3 origin, v3 direction, v3 p, v3 d_seg, f32 dd, f32 radius_sq);
// Real roots of a t² + b t + c = 0 (not sorted); returns 0, 1 or 2.
i32 phys_solve_quadratic(f32 a, f32 b, f32 c, f32* root0, f32* root1);
i32 phys_ray_box(v3 center, v3 half_size, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
i32 phys_ray_hull(const HullBlob* hull, f32 scale, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
// Four front-face ray tests: per lane min(t, 1) for a hit, 3.4028235e38 for a miss.
void phys_ray_triangles4(const PhysV3x4* p0, const PhysV3x4* p1, const PhysV3x4* p2, v3 origin, v3 direction,
                         f32 out[4]);

// ---- sweep and overlap primitives ------------------------------------------------------------

i32 phys_sphere_cast_box(v3 box_center, v3 half_size, v3 sphere_center, f32 radius, v3 translation, f32 max_fraction,
                         PhysicsShapeHit* hit);
// The sphere starts at the origin; the vertices are relative to it. Front side only.
i32 phys_sphere_cast_triangle(v3 p0, v3 p1, v3 p2, v3 translation, f32 radius, f32 max_fraction, f32* out_fraction,
                              v3* out_point, v3* out_normal);
// Parameter in [0, 1] along the segment 0..d where it enters the side of the cylinder p..q, or
// 3.4028235e38.
f32 phys_segment_cylinder(v3 d, v3 p, v3 q, f32 radius);
// Separating-axis test of box A (axis-aligned) and box B (axes b_axes, in A's frame); touching overlaps.
bool phys_obb_overlap(v3 a_center, v3 a_half, v3 b_center, const v3 b_axes[3], v3 b_half);
f32 phys_segment_segment_dist2(v3 p1, v3 q1, v3 p2, v3 q2);
// Per lane all ones when the triangle (relative to the box centre) is strictly separated from the box.
void phys_box_triangles4_separated(const PhysV3x4* p0, const PhysV3x4* p1, const PhysV3x4* p2, v3 half_size,
                                   u32 out[4]);

// ---- convex shape queries --------------------------------------------------------------------

// The query shape moves from its pose (position, rotation; four zeros: none) along the translation.
i32 physics_cast_convex(const Collider* target, const Collider* shape, v3 position, quat rotation, v3 translation,
                        f32 max_fraction, PhysicsShapeHit* hit);
bool physics_overlap_convex(const Collider* target, const Collider* shape, v3 position, quat rotation);
i32 physics_ray_convex(const Collider* target, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
bool physics_closest_point_convex(const Collider* target, v3 point, f32 max_distance, PhysicsShapeHit* hit);
// The point of a scaled cooked hull nearest p, and whether p lies inside it.
v3 phys_hull_closest_point(const HullBlob* hull, f32 scale, v3 p, bool* out_inside);
// The support shape of a collider (sphere, capsule, box, hull with its cooked hull) placed by a
// rotation matrix's columns and a position.
void phys_support_from_collider(PhysSupportShape* out, const Collider* shape, const v3 axes[3], v3 position);

// ---- mesh and terrain queries ----------------------------------------------------------------

// Against one cooked mesh in its own frame (null or empty mesh: 0). Rays and casts hit front faces
// only, at fractions strictly below the max; overlaps count either side and touching.
i32 physics_ray_mesh(const PhysicsMeshBlob* mesh, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
i32 physics_cast_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, v3 position, quat rotation, v3 translation,
                      f32 max_fraction, PhysicsShapeHit* hit);
i32 physics_overlap_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, v3 position, quat rotation);
i32 physics_closest_point_mesh(const PhysicsMeshBlob* mesh, v3 point, f32 max_distance, PhysicsShapeHit* hit);
// Against one terrain in its own frame; top sides only for rays and casts. A terrain that is not
// usable is refused with an ERROR.
i32 physics_ray_terrain(const TerrainCollider* terrain, v3 origin, v3 translation, f32 max_fraction,
                        PhysicsShapeHit* hit);
i32 physics_cast_terrain(const TerrainCollider* terrain, const Collider* shape, v3 position, quat rotation,
                         v3 translation, f32 max_fraction, PhysicsShapeHit* hit);
i32 physics_overlap_terrain(const TerrainCollider* terrain, const Collider* shape, v3 position, quat rotation);
i32 physics_closest_point_terrain(const TerrainCollider* terrain, v3 point, f32 max_distance, PhysicsShapeHit* hit);
// One front-face ray test of a triangle: min(t, 1) for a hit, 3.4028235e38 for a miss.
f32 phys_ray_triangle(v3 p0, v3 p1, v3 p2, v3 origin, v3 direction);

// Wheel ground rays: the mesh and terrain rays above, counting only triangles whose face normal
// n = (p1 − p0) × (p2 − p0) has up · n > 0 and (up · n)² > k² |n|² (for a unit `up`: the cosine of
// the angle to the face normal is above |k|). The leaves variant tests the listed mesh leaves in
// list order (every listed node must be a leaf; one without triangles is skipped) instead of
// walking the tree; the terrain variant takes the terrain as usable.
bool phys_wheel_facing(v3 n, v3 up, f32 k);
i32 phys_wheel_ray_mesh(const PhysicsMeshBlob* mesh, v3 origin, v3 translation, f32 max_fraction, v3 up, f32 k,
                        PhysicsShapeHit* hit);
i32 phys_wheel_ray_mesh_leaves(const PhysicsMeshBlob* mesh, const u32* nodes, u32 node_count, v3 origin,
                               v3 translation, f32 max_fraction, v3 up, f32 k, PhysicsShapeHit* hit);
i32 phys_wheel_ray_terrain(const TerrainCollider* terrain, v3 origin, v3 translation, f32 max_fraction, v3 up, f32 k,
                           PhysicsShapeHit* hit);

// Shared pieces of the mesh and terrain queries.
void phys_query_quat_axes(quat q, v3 axes[3]);
bool phys_query_shape_kind(const Collider* c);
bool phys_triangle_overlaps_shape(const PhysSupportShape* s, v3 a, v3 b, v3 c);
i32 phys_cast_triangle(const PhysSupportShape* s, v3 a, v3 b, v3 c, v3 d, f32* T, v3* out_point, v3* out_normal);
v3 phys_mesh_hit_normal(v3 a, v3 b, v3 c, u32 active, v3 hit, v3 contact);

QX_PHYS_NS_END
