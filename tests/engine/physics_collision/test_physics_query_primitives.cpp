// Edge cases of the query kernels: support mapping and simplex solver, GJK overlap and convex cast,
// the ray primitives and the sweep and overlap primitives.
#include "collision_test_util.h"
#include "engine/physics_collision/physics_query.h"

#include <float.h>
#include <gtest/gtest.h>

using namespace coll_test;
using namespace phys_sse42;

namespace {

const f32 kMiss = FLT_MAX;

struct CubeHull {
  CountingHeap heap;
  HullBlob* blob = nullptr;
  HullView view = {};
  explicit CubeHull(f32 h = 1.0f) {
    LaneScope lane;
    std::vector<v3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back(v3{i & 1 ? h : -h, i & 2 ? h : -h, i & 4 ? h : -h});
    HullBuildDesc d = {pts.data(), (u32)pts.size(), 0, 0};
    EXPECT_EQ(hull_build(&d, &heap.a, &blob), HULL_BUILD_OK);
    hull_view_init(&view, blob);
  }
  ~CubeHull() { heap.a.free(heap.a.ctx, blob); }
  u32 plane_with_normal(v3 n) const {
    for (u32 i = 0; i < view.face_count; ++i)
      if (v3_len_sq(v3_sub(v3{view.planes[i].x, view.planes[i].y, view.planes[i].z}, n)) < 1e-10f) return i;
    return ~0u;
  }
};

PhysSupportShape segment(v3 a, v3 b, f32 r) {
  PhysSupportShape s = {};
  s.kind = PHYS_SUPPORT_SEGMENT;
  s.p0 = a, s.p1 = b, s.radius = r;
  return s;
}

PhysSupportShape box(v3 c, v3 h) {
  PhysSupportShape s = {};
  s.kind = PHYS_SUPPORT_BOX;
  s.p0 = c, s.half_extents = h;
  s.axes[0] = {1, 0, 0}, s.axes[1] = {0, 1, 0}, s.axes[2] = {0, 0, 1};
  return s;
}

void expect_v3(v3 a, v3 b, f32 tol = 1e-6f) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

void expect_start_inside(i32 r, const PhysicsShapeHit& h, v3 origin) {
  EXPECT_EQ(r, 1);
  EXPECT_EQ(h.fraction, 0.0f);
  expect_v3(h.normal, v3{0, 0, 0}, 0);
  expect_v3(h.point, origin, 0);
  EXPECT_EQ(h.triangle_index, -1);
}

PhysV3x4 lanes(v3 a, v3 b, v3 c, v3 d) {
  return PhysV3x4{{a.x, b.x, c.x, d.x}, {a.y, b.y, c.y, d.y}, {a.z, b.z, c.z, d.z}};
}

// ---- support shapes and simplex solver -------------------------------------------------------

TEST(PhysQuerySupport, TiesAndPerpendicularDirections) {
  PhysSupportShape s = segment({1, 2, 3}, {1, 2, 5}, 0.5f);
  expect_v3(phys_support(&s, v3{1, 0, 0}), v3{1, 2, 3}, 0);  // perpendicular: the first point
  expect_v3(phys_support(&s, v3{0, 0, 1}), v3{1, 2, 5}, 0);
  PhysSupportShape b = box({0, 0, 0}, {1, 2, 3});
  expect_v3(phys_support(&b, v3{0, -1, 0}), v3{1, -2, 3}, 0);  // zero components take +half
  PhysSupportShape t = {};
  t.kind = PHYS_SUPPORT_TRIANGLE;
  t.p0 = {0, 1, 0}, t.p1 = {0, 1, 1}, t.p2 = {0, 0, 0};
  expect_v3(phys_support(&t, v3{0, 1, 0}), t.p0, 0);

  // Hull vertices 1 and 6 tie along +x (different lanes of the four-wide search): vertex 1 wins,
  // and so does the lower of two ties inside one lane (2 and 6 along +y).
  f32 soa[24] = {0, 5, 1, 0, 0, 0, 5, 0,   // x
                 0, 0, 7, 0, 0, 0, 7, 0,   // y
                 0, 0, 0, 0, 0, 0, 0, 0};  // z
  v3 verts[8];
  for (u32 i = 0; i < 8; ++i) verts[i] = v3{soa[i], soa[8 + i], soa[16 + i]};
  EXPECT_EQ(phys_support_hull_index(soa, 8, 1, 0, 0), 1u);
  EXPECT_EQ(phys_support_hull_index(soa, 8, 0, 1, 0), 2u);
  EXPECT_EQ(phys_support_hull_index(soa, 7, 0, 1, 0), 2u);
  PhysSupportShape h = box({10, 0, 0}, {0, 0, 0});
  h.kind = PHYS_SUPPORT_HULL;
  h.vertices_soa = soa, h.vertices = verts, h.vertex_count = 8, h.scale = 2.0f;
  expect_v3(phys_support(&h, v3{1, 0, 0}), v3{20, 0, 0}, 0);

  v3 c, e;
  PhysSupportShape rb = box({1, 1, 1}, {1, 2, 3});
  f32 k = sqrtf(0.5f);
  rb.axes[0] = {k, k, 0}, rb.axes[1] = {-k, k, 0};
  rb.radius = 0.5f;
  phys_support_bounds(&rb, &c, &e);
  expect_v3(c, v3{1, 1, 1});
  expect_v3(e, v3{3 * k + 0.5f, 3 * k + 0.5f, 3.5f}, 1e-5f);
  phys_support_bounds(&h, &c, &e);
  expect_v3(c, v3{15, 7, 0});
  expect_v3(e, v3{5, 7, 0});
}

TEST(PhysQuerySimplex, TrianglesTetrahedraAndWeights) {
  u32 mask = 0;
  // Collinear triangle: the nearest point of its edges.
  v3 q = phys_closest_point_triangle(v3{-1, 1, 0}, v3{1, 1, 0}, v3{3, 1, 0}, &mask);
  expect_v3(q, v3{0, 1, 0});
  EXPECT_EQ(mask, 1u | 4u);  // the edge P0-P2 is tried first
  // Regions: face, edge, vertex.
  q = phys_closest_point_triangle(v3{-1, -1, 2}, v3{3, -1, 2}, v3{-1, 3, 2}, &mask);
  expect_v3(q, v3{0, 0, 2});
  EXPECT_EQ(mask, 7u);
  q = phys_closest_point_triangle(v3{1, -1, 0}, v3{1, 1, 0}, v3{3, 0, 0}, &mask);
  expect_v3(q, v3{1, 0, 0});
  EXPECT_EQ(mask, 3u);
  q = phys_closest_point_triangle(v3{1, 1, 0}, v3{3, 1, 0}, v3{1, 3, 0}, &mask);
  expect_v3(q, v3{1, 1, 0});
  EXPECT_EQ(mask, 1u);

  v3 tet[4] = {{-1, -1, -1}, {3, -1, -1}, {-1, 3, -1}, {-1, -1, 3}};
  EXPECT_EQ(phys_tetrahedron_outside_faces(tet[0], tet[1], tet[2], tet[3]), 0u);
  v3 p;
  phys_tetrahedron_closest(&p, tet, &mask);
  expect_v3(p, v3{0, 0, 0}, 0);
  EXPECT_EQ(mask, 15u);
  v3 flat[4] = {{-1, -1, 1}, {3, -1, 1}, {-1, 3, 1}, {1, 1, 1}};
  EXPECT_EQ(phys_tetrahedron_outside_faces(flat[0], flat[1], flat[2], flat[3]), 15u);
  phys_tetrahedron_closest(&p, flat, &mask);
  expect_v3(p, v3{0, 0, 1});
  // A tetrahedron beside the origin: the face towards it.
  v3 off[4] = {{1, -1, -1}, {1, 2, -1}, {1, -1, 2}, {3, 0, 0}};
  EXPECT_NE(phys_tetrahedron_outside_faces(off[0], off[1], off[2], off[3]), 0u);
  phys_tetrahedron_closest(&p, off, &mask);
  expect_v3(p, v3{1, 0, 0});
  EXPECT_EQ(mask, 7u);

  f32 wa, wb, wc;
  phys_triangle_barycentric(v3{1, 0, 5}, v3{2, 0, 5}, v3{1, 1, 5}, &wa, &wb, &wc);
  EXPECT_NEAR(wa, 2.0f, 1e-5f);
  EXPECT_NEAR(wb, -1.0f, 1e-5f);
  EXPECT_NEAR(wc, 0.0f, 1e-5f);
  EXPECT_NEAR(wa + wb + wc, 1.0f, 1e-6f);
  // Degenerate (collinear): projection on an edge, unclamped.
  phys_triangle_barycentric(v3{1, 0, 0}, v3{2, 0, 0}, v3{3, 0, 0}, &wa, &wb, &wc);
  EXPECT_NEAR(wa + wb + wc, 1.0f, 1e-6f);
  EXPECT_NEAR(wa * 1 + wb * 2 + wc * 3, 0.0f, 1e-5f);
}

// ---- GJK overlap and convex cast -------------------------------------------------------------

TEST(PhysQueryGjk, OverlapAtExactlyTheRadiusSum) {
  PhysSupportShape a = segment({0, 0, 0}, {0, 0, 0}, 0.5f);
  PhysSupportShape b = box({2, 0.25f, 0}, {1.5f, 1, 1});  // face at x = 0.5
  v3 d = {1, 0, 0};
  EXPECT_TRUE(phys_convex_overlap(&a, &b, &d));
  b.p0.x = 2.0001f;
  d = {1, 0, 0};
  EXPECT_FALSE(phys_convex_overlap(&a, &b, &d));
  PhysSupportShape c1 = segment({0, 0, 0}, {0, 2, 0}, 0.25f), c2 = segment({1, 1, -1}, {1, 1, 1}, 0.75f);
  d = {0, 0, 0};
  EXPECT_TRUE(phys_convex_overlap(&c1, &c2, &d));
  c2.radius = 0.74f;
  d = {0, 0, 0};
  EXPECT_FALSE(phys_convex_overlap(&c1, &c2, &d));
}

TEST(PhysQueryGjk, CastRules) {
  PhysSupportShape s = segment({0, 0, 0}, {0, 0, 0}, 0.5f);
  PhysSupportShape b = box({3, 0, 0}, {1, 1, 1});
  f32 frac = 1.0f;
  v3 pt, dir;
  ASSERT_EQ(phys_convex_cast(&s, &b, v3{4, 0, 0}, &frac, &pt, &dir), 1);
  EXPECT_NEAR(frac, 1.5f / 4.0f, 1e-4f);
  expect_v3(pt, v3{2, 0, 0}, 1e-4f);
  EXPECT_GT(dir.x, 0.0f);
  // Exactly at the max fraction: a miss. Zero translation, or away: a miss.
  frac = 1.5f / 4.0f;
  EXPECT_EQ(phys_convex_cast(&s, &b, v3{4, 0, 0}, &frac, &pt, &dir), 0);
  frac = 1.0f;
  EXPECT_EQ(phys_convex_cast(&s, &b, v3{0, 0, 0}, &frac, &pt, &dir), 0);
  frac = 1.0f;
  EXPECT_EQ(phys_convex_cast(&s, &b, v3{-4, 0, 0}, &frac, &pt, &dir), 0);
  // Starting within R: fraction 0 whatever the translation.
  s.p0 = s.p1 = {1.8f, 0.2f, 0};
  frac = 1.0f;
  ASSERT_EQ(phys_convex_cast(&s, &b, v3{-4, 0, 0}, &frac, &pt, &dir), 1);
  EXPECT_EQ(frac, 0.0f);
  // Deep overlap (origin enclosed): fraction 0, point on the fixed box.
  PhysSupportShape inner = box({3.1f, 0.1f, -0.1f}, {0.5f, 0.5f, 0.5f});
  frac = 1.0f;
  ASSERT_EQ(phys_convex_cast(&inner, &b, v3{1, 2, 3}, &frac, &pt, &dir), 1);
  EXPECT_EQ(frac, 0.0f);
  EXPECT_TRUE(pt.x >= 2.0f - 1e-4f && pt.x <= 4.0f + 1e-4f);
  // Two boxes (R = 0) touching at the end: the direction of the last separating step.
  PhysSupportShape m = box({0, 0, 0}, {1, 1, 1});
  frac = 1.0f;
  ASSERT_EQ(phys_convex_cast(&m, &b, v3{2, 0, 0}, &frac, &pt, &dir), 1);
  EXPECT_NEAR(frac, 0.5f, 1e-4f);
  EXPECT_GT(dir.x, 0.0f);
  EXPECT_NEAR(dir.y, 0.0f, 1e-3f * fabsf(dir.x));
  EXPECT_NEAR(dir.z, 0.0f, 1e-3f * fabsf(dir.x));
}

// ---- rays ------------------------------------------------------------------------------------

TEST(PhysQueryRay, StartInsideEveryKind) {
  CubeHull hull;
  v3 o = {0.25f, -0.5f, 0.125f};
  for (v3 d : {v3{3, 1, 0}, v3{0, 0, 0}, v3{-1, -2, 5}}) {
    PhysicsShapeHit h;
    expect_start_inside(phys_ray_sphere(v3{0, 0, 0}, 1.5f, o, d, 1, &h), h, o);
    expect_start_inside(phys_ray_capsule(v3{0, -1, 0}, v3{0, 1, 0}, 1, o, d, 1, &h), h, o);
    expect_start_inside(phys_ray_box(v3{0, 0, 0}, v3{1, 1, 1}, o, d, 1, &h), h, o);
    expect_start_inside(phys_ray_hull(hull.blob, 2.0f, o, d, 1, &h), h, o);
  }
  PhysicsShapeHit h;
  EXPECT_EQ(phys_ray_sphere(v3{0, 0, 0}, 1.0f, v3{2, 0, 0}, v3{0, 0, 0}, 1, &h), 0);
}

TEST(PhysQueryRay, TangencyAndMaxFraction) {
  PhysicsShapeHit h;
  // Tangent sphere: t = tc.
  ASSERT_EQ(phys_ray_sphere(v3{0, 1, 0}, 1.0f, v3{-2, 0, 0}, v3{4, 0, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  expect_v3(h.normal, v3{0, -1, 0}, 1e-6f);
  // Hits exactly at the max fraction count for every kind.
  CubeHull hull;
  EXPECT_EQ(phys_ray_sphere(v3{0, 0, 0}, 1.0f, v3{-3, 0, 0}, v3{4, 0, 0}, 0.5f, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(phys_ray_capsule(v3{0, -1, 0}, v3{0, 1, 0}, 1.0f, v3{-3, 0, 0}, v3{4, 0, 0}, 0.5f, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  expect_v3(h.normal, v3{-1, 0, 0}, 0);
  EXPECT_EQ(phys_ray_box(v3{0, 0, 0}, v3{1, 1, 1}, v3{-3, 0, 0}, v3{4, 0, 0}, 0.5f, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(phys_ray_hull(hull.blob, 1.0f, v3{-3, 0.5f, 0}, v3{4, 0, 0}, 0.5f, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(phys_ray_sphere(v3{0, 0, 0}, 1.0f, v3{-3, 0, 0}, v3{4, 0, 0}, 0.49f, &h), 0);
  EXPECT_EQ(phys_ray_box(v3{0, 0, 0}, v3{1, 1, 1}, v3{-3, 0, 0}, v3{4, 0, 0}, 0.49f, &h), 0);
  EXPECT_EQ(phys_ray_hull(hull.blob, 1.0f, v3{-3, 0.5f, 0}, v3{4, 0, 0}, 0.49f, &h), 0);
  // A capsule shorter than 5e-5 is a sphere at its midpoint.
  ASSERT_EQ(phys_ray_capsule(v3{0, 0, 0}, v3{0, 4e-5f, 0}, 1, v3{0, 2e-5f, -3}, v3{0, 0, 4}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  expect_v3(h.normal, v3{0, 0, -1}, 1e-6f);
  // Capsule ends and side.
  ASSERT_EQ(phys_ray_capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f, v3{0, 5, 0}, v3{0, -10, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.35f, 1e-6f);
  expect_v3(h.normal, v3{0, 1, 0}, 1e-6f);
  expect_v3(h.point, v3{0, 1.5f, 0}, 1e-6f);
}

TEST(PhysQueryRay, BoxSlabsAndHullPlanes) {
  PhysicsShapeHit h;
  // Parallel to the x slab: outside misses, inside is tested on the other axes.
  EXPECT_EQ(phys_ray_box(v3{0, 0, 0}, v3{1, 1, 1}, v3{1.5f, -3, 0}, v3{0, 6, 0}, 1, &h), 0);
  ASSERT_EQ(phys_ray_box(v3{0, 0, 0}, v3{1, 1, 1}, v3{0.5f, -3, 0}, v3{0, 6, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 1.0f / 3.0f, 1e-6f);
  expect_v3(h.normal, v3{0, -1, 0}, 0);
  CubeHull hull;
  // Behind the ray's end: missed even with a larger max fraction.
  EXPECT_EQ(phys_ray_hull(hull.blob, 1.0f, v3{-5, 0, 0}, v3{3, 0, 0}, 10.0f, &h), 0);
  // Scale: the cube of half size 2.
  ASSERT_EQ(phys_ray_hull(hull.blob, 2.0f, v3{-5, 0, 0}, v3{6, 0, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  // Along the diagonal of an edge both planes enter at once: the lower-numbered plane's normal.
  u32 px = hull.plane_with_normal(v3{-1, 0, 0}), py = hull.plane_with_normal(v3{0, -1, 0});
  ASSERT_NE(px, ~0u);
  ASSERT_NE(py, ~0u);
  ASSERT_EQ(phys_ray_hull(hull.blob, 1.0f, v3{-3, -3, 0}, v3{4, 4, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  u32 first = px < py ? px : py;
  expect_v3(h.normal, v3{hull.view.planes[first].x, hull.view.planes[first].y, hull.view.planes[first].z}, 0);
}

TEST(PhysQueryRay, FourTriangles) {
  // Lane 0 front face hit; lane 1 back face; lane 2 hit exactly at t = 0; lane 3 beyond the end.
  v3 a = {-1, -1, 0}, b = {1, -1, 0}, c = {0, 1, 0};
  PhysV3x4 p0 = lanes(a, a, v3{-1, -1, 1}, a), p1 = lanes(b, c, v3{1, -1, 1}, b), p2 = lanes(c, b, v3{0, 1, 1}, c);
  f32 out[4];
  phys_ray_triangles4(&p0, &p1, &p2, v3{0, 0, 1}, v3{0, 0, -2}, out);
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_EQ(out[1], kMiss);
  EXPECT_EQ(out[2], kMiss);
  EXPECT_NEAR(out[3], 0.5f, 1e-6f);
  phys_ray_triangles4(&p0, &p1, &p2, v3{0, 0, 3}, v3{0, 0, -1}, out);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(PhysQueryRay, QuadraticRoots) {
  f32 r0, r1;
  EXPECT_EQ(phys_solve_quadratic(1, -3, 2, &r0, &r1), 2);
  EXPECT_NEAR(fminf(r0, r1), 1.0f, 1e-6f);
  EXPECT_NEAR(fmaxf(r0, r1), 2.0f, 1e-6f);
  EXPECT_EQ(phys_solve_quadratic(1, 0, 1, &r0, &r1), 0);
  EXPECT_EQ(phys_solve_quadratic(0, 2, -4, &r0, &r1), 1);
  EXPECT_EQ(r0, 2.0f);
  EXPECT_EQ(phys_solve_quadratic(0, 0, 0, &r0, &r1), 1);
  EXPECT_EQ(phys_solve_quadratic(0, 0, 1, &r0, &r1), 0);
  EXPECT_EQ(phys_solve_quadratic(1, 0, 0, &r0, &r1), 1);  // q = 0: a double root
}

// ---- sweeps and overlaps ---------------------------------------------------------------------

TEST(PhysQuerySweep, SphereAgainstBox) {
  PhysicsShapeHit h;
  v3 c = {0, 0, 0}, hs = {1, 1, 1};
  // Touching and moving away: no hit; into or along: fraction 0, zero normal, nearest box point.
  EXPECT_EQ(phys_sphere_cast_box(c, hs, v3{1.5f, 0, 0}, 0.5f, v3{1, 0, 0}, 1, &h), 0);
  ASSERT_EQ(phys_sphere_cast_box(c, hs, v3{1.5f, 0, 0}, 0.5f, v3{0, 1, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  expect_v3(h.normal, v3{0, 0, 0}, 0);
  expect_v3(h.point, v3{1, 0, 0}, 0);
  ASSERT_EQ(phys_sphere_cast_box(c, hs, v3{0.2f, 0, 0}, 0.5f, v3{5, 0, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  // Face contact; exactly at the max fraction counts.
  ASSERT_EQ(phys_sphere_cast_box(c, hs, v3{-3, 0.5f, 0}, 0.5f, v3{3, 0, 0}, 0.5f, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  expect_v3(h.normal, v3{-1, 0, 0}, 1e-6f);
  expect_v3(h.point, v3{-1, 0.5f, 0}, 1e-6f);
  // Diagonally past a corner: the corner's edge capsules, normal from the corner to the centre.
  v3 start = {-3, -3, 0.2f}, v = {4, 4.5f, 0};
  ASSERT_EQ(phys_sphere_cast_box(c, hs, start, 0.5f, v, 1, &h), 1);
  v3 centre = v3_add(start, v3_scale(v, h.fraction));
  v3 edge_point = {-1, -1, 0.2f};
  EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(centre, edge_point))), 0.5f, 1e-5f);
  expect_v3(h.normal, v3_scale(v3_sub(centre, edge_point), 2.0f), 1e-4f);
  expect_v3(h.point, edge_point, 1e-5f);
  // Missing the corner although the grown box's slabs are entered.
  EXPECT_EQ(phys_sphere_cast_box(c, hs, v3{-3, -1.45f, 0}, 0.5f, v3{1.58f, 3, 0}, 1, &h), 0);
}

TEST(PhysQuerySweep, SphereAgainstTriangle) {
  v3 a = {-1, -1, 0}, b = {1, -1, 0}, c = {0, 1, 0};  // front along +z; sphere relative
  auto rel = [](v3 p, v3 centre) { return v3_sub(p, centre); };
  f32 t;
  v3 pt, n;
  v3 s = {0, 0, 2};
  ASSERT_EQ(phys_sphere_cast_triangle(rel(a, s), rel(b, s), rel(c, s), v3{0, 0, -4}, 0.5f, 1, &t, &pt, &n), 1);
  EXPECT_NEAR(t, 1.5f / 4.0f, 1e-6f);
  expect_v3(n, v3{0, 0, 1}, 1e-6f);
  expect_v3(pt, v3{0, 0, -2}, 1e-6f);
  // At exactly the max fraction: a miss.
  EXPECT_EQ(phys_sphere_cast_triangle(rel(a, s), rel(b, s), rel(c, s), v3{0, 0, -4}, 0.5f, 0.375f, &t, &pt, &n), 0);
  // Moving away from the front, and swept against the back side: no hit.
  EXPECT_EQ(phys_sphere_cast_triangle(rel(a, s), rel(b, s), rel(c, s), v3{0, 0, 4}, 0.5f, 1, &t, &pt, &n), 0);
  v3 back = {0, 0, -2};
  EXPECT_EQ(phys_sphere_cast_triangle(rel(a, back), rel(b, back), rel(c, back), v3{0, 0, 4}, 0.5f, 1, &t, &pt, &n), 0);
  // Touching the plane outside the triangle: the edges decide (here the edge a-b ahead of it).
  v3 outside = {0, -1.8f, 0.1f};
  ASSERT_EQ(phys_sphere_cast_triangle(rel(a, outside), rel(b, outside), rel(c, outside), v3{0, 2, -0.1f}, 0.5f, 1, &t,
                                      &pt, &n),
            1);
  EXPECT_GT(t, 0.0f);
  v3 centre = v3_scale(v3{0, 2, -0.1f}, t);
  EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(centre, pt))), 0.5f, 1e-5f);
  EXPECT_NEAR(pt.y, 0.8f, 1e-5f);  // on the edge y = -1, relative to the start
  // Cylinder side: through the middle, parallel, both ends beyond.
  EXPECT_NEAR(phys_segment_cylinder(v3{0, 0, 4}, v3{-1, 0, 2}, v3{1, 0, 2}, 0.5f), 1.5f / 4.0f, 1e-6f);
  EXPECT_EQ(phys_segment_cylinder(v3{4, 0, 0}, v3{-1, 0, 0.2f}, v3{1, 0, 0.2f}, 0.5f), kMiss);
  EXPECT_EQ(phys_segment_cylinder(v3{0, 0, 4}, v3{2, 0, 2}, v3{3, 0, 2}, 0.5f), kMiss);
}

TEST(PhysQuerySweep, BoxesSegmentsAndTriangleSeparation) {
  v3 id[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  EXPECT_TRUE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2, 0.5f, 0}, id, v3{1, 1, 1}));
  EXPECT_FALSE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2.001f, 0.5f, 0}, id, v3{1, 1, 1}));
  // A gap below 1e-6 times the sum of B's half sizes still overlaps.
  EXPECT_TRUE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2.0000019f, 0, 0}, id, v3{1, 1, 1}));
  f32 k = sqrtf(0.5f);
  v3 rot[3] = {{k, k, 0}, {-k, k, 0}, {0, 0, 1}};
  EXPECT_TRUE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2.4f, 0, 0}, rot, v3{1, 1, 1}));
  EXPECT_FALSE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2.42f, 0, 0}, rot, v3{1, 1, 1}));
  v3 rot2[3] = {{k, 0, k}, {0, 1, 0}, {-k, 0, k}};
  v3 rot3[3];
  for (int j = 0; j < 3; ++j)  // rot × rot2: edge-edge separation of two tilted boxes
    rot3[j] = v3_add(v3_add(v3_scale(rot[0], rot2[j].x), v3_scale(rot[1], rot2[j].y)), v3_scale(rot[2], rot2[j].z));
  EXPECT_FALSE(phys_obb_overlap(v3{0, 0, 0}, v3{1, 1, 1}, v3{2.2f, 2.2f, 0}, rot3, v3{1, 1, 1}));

  EXPECT_NEAR(phys_segment_segment_dist2(v3{0, 0, 0}, v3{2, 0, 0}, v3{1, 1, 0}, v3{3, 1, 0}), 1.0f, 1e-6f);
  EXPECT_NEAR(phys_segment_segment_dist2(v3{0, 0, 0}, v3{2, 0, 0}, v3{1, -1, 1}, v3{1, 1, 1}), 1.0f, 1e-6f);
  EXPECT_NEAR(phys_segment_segment_dist2(v3{0, 0, 0}, v3{0, 0, 0}, v3{3, 0, 0}, v3{5, 0, 0}), 9.0f, 1e-6f);
  EXPECT_NEAR(phys_segment_segment_dist2(v3{0, 0, 0}, v3{1, 0, 0}, v3{3, 4, 0}, v3{3, 4, 0}), 20.0f, 1e-5f);

  // Lane 0 lies on the box's top face (not separated); lane 1 above it; lane 2 beyond an edge,
  // overlapping the box on all three box axes; lane 3 crossing the box.
  v3 h = {1, 1, 1};
  PhysV3x4 p0 = lanes(v3{-1, 1, -1}, v3{-1, 1.1f, -1}, v3{2.1f, 0, -2}, v3{-5, 0, -5});
  PhysV3x4 p1 = lanes(v3{1, 1, 1}, v3{1, 1.1f, 1}, v3{0, 2.1f, -2}, v3{5, 0, -5});
  PhysV3x4 p2 = lanes(v3{1, 1, -1}, v3{1, 1.1f, -1}, v3{0, 2.1f, 2}, v3{0, 0, 5});
  u32 out[4];
  phys_box_triangles4_separated(&p0, &p1, &p2, h, out);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0xffffffffu);
  EXPECT_EQ(out[3], 0u);
  // Lane 2: x + y = 2.1 everywhere on the triangle, beyond the box's edge at x + y = 2.
  EXPECT_EQ(out[2], 0xffffffffu);
}

}  // namespace
