// GJK distance against an exact float64 brute force, the convex kernels against closed forms, and hull-versus-hull contacts
// against Bullet's EPA penetration depths; feature ids of a resting pair across 100 steps.
#include "engine/physics/physics_test_util.h"

#include "engine/physics_collision/physics_convex.h"
#include "engine/physics_collision/physics_hull_build.h"

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

using namespace phys_test;
namespace pc = phys_sse42;

namespace {

// The callbacks ignore their context argument and go straight to the C heap, so a blob built
// through this allocator can be given back with plain free(), which is how TearDown does it.
struct MallocHeap {
  Allocator a = {};
  static void* alloc(void*, u64 size, u64 align, i32 zero) {
    // aligned_alloc wants a size that is a multiple of the alignment. Rounding up to 64 gives that
    // for power-of-two alignments up to 64: 100 bytes become (100 + 63) & ~63 = 128.
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (zero) memset(p, 0, size);
    return p;
  }
  static void release(void*, void* p) { free(p); }
  MallocHeap() {
    a.alloc = &MallocHeap::alloc;
    a.free = &MallocHeap::release;
  }
};

// Gives each test its own thread context and owns every hull blob it builds. Blobs stay alive
// until TearDown, so the views returned by hull(), random_hull() and box() can be used throughout
// the test body.
struct ContactTest : ::testing::Test {
  ThreadContext ctx;
  ThreadContext* before = nullptr;
  MallocHeap heap;
  std::vector<HullBlob*> blobs;
  void SetUp() override {
    // Remembered before the test context replaces it, because TearDown has to put the same pointer
    // back.
    before = tctx_get();
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  void TearDown() override {
    for (HullBlob* b : blobs) free(b);
    // The old context is restored before the arenas go, so the thread's current context does not
    // refer to destroyed arenas.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Builds a hull from a point cloud and records the blob for TearDown. The result is checked with
  // EXPECT because the ASSERT macros return without a value and do not compile in a function that
  // returns one.
  HullView hull(const std::vector<v3>& pts) {
    HullBuildDesc d = {pts.data(), (u32)pts.size(), 24, 0};
    HullBlob* blob = nullptr;
    EXPECT_EQ(hull_build(&d, &heap.a, &blob), 0u);
    blobs.push_back(blob);
    HullView v;
    pc::hull_view_init(&v, blob);
    return v;
  }
  HullView random_hull(std::mt19937& rng, f32 size) {
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
    std::vector<v3> pts;
    // The points fill a box with half extents size × (1, 0.8, 1.2). Braced initializers are
    // evaluated left to right, so the draws go to x, y, z in a fixed order and a seed gives the
    // same hulls again.
    for (int i = 0; i < 30; ++i) pts.push_back(v3{u(rng) * size, u(rng) * size * 0.8f, u(rng) * size * 1.2f});
    return hull(pts);
  }
  HullView box(v3 half) {
    std::vector<v3> pts;
    // Bits 0, 1 and 2 of i pick the signs of x, y and z: i = 5 is binary 101 and gives (+x, -y,
    // +z).
    for (int i = 0; i < 8; ++i) pts.push_back({i & 1 ? half.x : -half.x, i & 2 ? half.y : -half.y, i & 4 ? half.z : -half.z});
    return hull(pts);
  }
};

// Four independent Gaussian values have no preferred direction in 4D, so the normalized quaternion
// is uniform over all rotations. Uniform values from a cube would favour its diagonals.
quat random_rotation(std::mt19937& rng) {
  std::normal_distribution<f32> g(0, 1);
  quat q = {g(rng), g(rng), g(rng), g(rng)};
  return quat_normalize(q);
}

// Rotates first, then translates. Output i is vertex i of the hull, and poly_of relies on that
// when it uses the hull's vertex indices on this list.
std::vector<v3> transformed(const HullView& h, quat q, v3 t) {
  std::vector<v3> out;
  for (u32 i = 0; i < h.vertex_count; ++i) out.push_back(v3_add(quat_rotate(q, h.vertices[i]), t));
  return out;
}

// The exact distance between two convex polytopes in float64 by brute force over their features:
// vertex against face triangle both ways and edge against edge; 0 when they overlap (a boundary
// crossing, or one holding a vertex of the other).
using D3 = Eigen::Vector3d;

D3 d3(v3 p) { return D3(p.x, p.y, p.z); }

// Finds which region of the triangle p projects into, testing corners and edges before the
// interior. With a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.25,0.25,1), the weights are va =
// 0.5, vb = 0.25, vc = 0.25, no early return fires, and the result is (0.25,0.25,0).
D3 closest_on_triangle(const D3& p, const D3& a, const D3& b, const D3& c) {
  D3 ab = b - a, ac = c - a, ap = p - a;
  double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return a;
  D3 bp = p - b;
  double d3_ = ab.dot(bp), d4 = ac.dot(bp);
  if (d3_ >= 0 && d4 <= d3_) return b;
  double vc = d1 * d4 - d3_ * d2;
  // vc is the weight of corner c. When it is not positive, p projects onto or beyond edge ab, and
  // the signs of d1 and d3_ keep the foot between the two ends. The tests for vb and va do the
  // same for the other edges.
  if (vc <= 0 && d1 >= 0 && d3_ <= 0) return a + ab * (d1 / (d1 - d3_));
  D3 cp = p - c;
  double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return c;
  double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  double va = d3_ * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3_) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3_) / ((d4 - d3_) + (d5 - d6)));
  double den = 1.0 / (va + vb + vc);
  return a + ab * (vb * den) + ac * (vc * den);
}

// Solves for the closest points of the two lines, then clamps the parameters s and t to the
// segments. Both segments need a nonzero length, since a and e are used as divisors.
double segment_distance(const D3& p1, const D3& q1, const D3& p2, const D3& q2) {
  D3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
  double a = d1.dot(d1), e = d2.dot(d2), f = d2.dot(r), s, t;
  double c = d1.dot(r), b = d1.dot(d2), den = a * e - b * b;
  // den vanishes for parallel segments, where no single s is best. Starting from s = 0 is enough
  // because t is solved from it and s is solved again if t has to be clamped.
  s = den > 1e-18 ? std::clamp((b * f - c * e) / den, 0.0, 1.0) : 0.0;
  t = (b * s + f) / e;
  // Clamping t moves the point on the second segment, so s must be recomputed for that end. For
  // (0,0,0)–(1,0,0) against (2,1,0)–(3,1,0), t comes out as -2 and is set to 0, s becomes 1, and
  // the distance is √2.
  if (t < 0) t = 0, s = std::clamp(-c / a, 0.0, 1.0);
  else if (t > 1) t = 1, s = std::clamp((b - c) / a, 0.0, 1.0);
  return ((p1 + d1 * s) - (p2 + d2 * t)).norm();
}

// A placed hull in float64. Faces and edges hold indices into v, and planes[i] belongs to faces[i]
// as a unit normal n and offset d, with n·x - d positive outside.
struct Poly {
  std::vector<D3> v;
  std::vector<std::vector<u32>> faces;
  std::vector<std::pair<u32, u32>> edges;
  std::vector<std::pair<D3, double>> planes;
};

Poly poly_of(const HullView& h, quat q, v3 t) {
  Poly p;
  for (const v3& x : transformed(h, q, t)) p.v.push_back(d3(x));
  for (u32 f = 0; f < h.face_count; ++f) {
    std::vector<u32> loop;
    // Walks the next links until the first half-edge comes round again, which collects the face's
    // vertices in winding order.
    u32 e = h.face_edges[f];
    do {
      loop.push_back(h.half_edges[e].vertex);
      e = h.half_edges[e].next;
    } while (e != h.face_edges[f]);
    p.faces.push_back(loop);
    // The normal is derived from the placed vertices, so it carries no rounding from the hull's
    // float32 planes. It points outward only if the loop runs counter-clockwise seen from outside,
    // and the first three vertices must not lie on one line.
    D3 n = (p.v[loop[1]] - p.v[loop[0]]).cross(p.v[loop[2]] - p.v[loop[0]]).normalized();
    p.planes.push_back({n, n.dot(p.v[loop[0]])});
  }
  // Twin half-edges sit next to each other, at e and e + 1, so a step of 2 takes each edge once
  // and the twin's vertex is the other end.
  for (u32 e = 0; e < h.half_edge_count; e += 2) p.edges.push_back({h.half_edges[e].vertex, h.half_edges[e + 1].vertex});
  return p;
}

// The wide slack is for GJK's float32 witness points, which lie on the surface and may be rounded
// slightly outside it.
bool holds_loose(const Poly& p, const D3& x) {
  for (auto& [n, d] : p.planes)
    if (n.dot(x) - d > 1e-4) return false;
  return true;
}

// Decides overlap in exact_distance, so the slack is tight: a wider one would report small real
// gaps as distance 0.
bool holds(const Poly& p, const D3& x) {
  for (auto& [n, d] : p.planes)
    if (n.dot(x) - d > 1e-9) return false;
  return true;
}

double vertex_face_distance(const Poly& a, const Poly& b) {
  double best = 1e300;
  // Each face is cut into a fan around its first vertex, which is valid because the faces are
  // convex: a quad gives (0,1,2) and (0,2,3). This covers the vertices of a against the faces of
  // b, so the caller runs it both ways.
  for (const D3& x : a.v)
    for (const auto& f : b.faces)
      for (size_t k = 1; k + 1 < f.size(); ++k) best = std::min(best, (x - closest_on_triangle(x, b.v[f[0]], b.v[f[k]], b.v[f[k + 1]])).norm());
  return best;
}

// Whether segment p–q meets triangle a b c (Möller–Trumbore, closed).
bool segment_meets_triangle(const D3& p, const D3& q, const D3& a, const D3& b, const D3& c) {
  D3 d = q - p, e1 = b - a, e2 = c - a, h = d.cross(e2);
  double det = e1.dot(h);
  // A segment parallel to the triangle's plane counts as a miss. If it still touches the triangle,
  // exact_distance finds a distance of about zero from the vertex and edge features instead.
  if (std::fabs(det) < 1e-18) return false;
  double f = 1.0 / det;
  D3 s = p - a;
  double u = f * s.dot(h);
  if (u < 0 || u > 1) return false;
  D3 qv = s.cross(e1);
  double v = f * d.dot(qv);
  if (v < 0 || u + v > 1) return false;
  // t is the position along p–q as a fraction of its length, so the last test rejects hits on the
  // line beyond either end.
  double t = f * e2.dot(qv);
  return t >= 0 && t <= 1;
}

// Catches overlaps in which neither polytope holds a vertex of the other, such as two long bars
// crossing.
bool edges_pierce(const Poly& a, const Poly& b) {
  for (auto& e : a.edges)
    for (const auto& f : b.faces)
      for (size_t k = 1; k + 1 < f.size(); ++k)
        if (segment_meets_triangle(a.v[e.first], a.v[e.second], b.v[f[0]], b.v[f[k]], b.v[f[k + 1]])) return true;
  return false;
}

double exact_distance(const Poly& a, const Poly& b) {
  // Overlap has to be settled before any feature distance is taken. Those distances run from
  // surface to surface, so a small hull deep inside a large one would otherwise get a positive
  // result.
  for (const D3& x : a.v)
    if (holds(b, x)) return 0;
  for (const D3& x : b.v)
    if (holds(a, x)) return 0;
  if (edges_pierce(a, b) || edges_pierce(b, a)) return 0;
  double best = std::min(vertex_face_distance(a, b), vertex_face_distance(b, a));
  for (auto& ea : a.edges)
    for (auto& eb : b.edges) best = std::min(best, segment_distance(a.v[ea.first], a.v[ea.second], b.v[eb.first], b.v[eb.second]));
  // Touching features leave a tiny rounding remainder, and this snaps it to 0 so that the pair
  // counts as overlapping.
  return best < 1e-7 ? 0 : best;
}

// Bullet's EPA depth (positive when overlapping) and normal.
double bullet_depth(const HullView& a, const HullView& b, quat qb, v3 tb) {
  btConvexHullShape sa, sb;
  // Passing false puts off the bounding box update, which is then done once per shape after the
  // last point.
  for (u32 i = 0; i < a.vertex_count; ++i) sa.addPoint(btVector3(a.vertices[i].x, a.vertices[i].y, a.vertices[i].z), false);
  for (u32 i = 0; i < b.vertex_count; ++i) sb.addPoint(btVector3(b.vertices[i].x, b.vertices[i].y, b.vertices[i].z), false);
  sa.recalcLocalAabb();
  sb.recalcLocalAabb();
  // Bullet pads convex shapes with a collision margin by default, which would make its depths
  // larger than those of the bare hulls.
  sa.setMargin(0);
  sb.setMargin(0);
  btTransform ta, tb2;
  ta.setIdentity();
  tb2.setIdentity();
  tb2.setRotation(btQuaternion(qb.x, qb.y, qb.z, qb.w));
  tb2.setOrigin(btVector3(tb.x, tb.y, tb.z));
  btGjkEpaSolver2::sResults r;
  // A result of -1 stands for no penetration found, and the caller's depth threshold filters it
  // out. Bullet reports penetration as a negative distance, hence the sign change below.
  if (!btGjkEpaSolver2::Penetration(&sa, ta, &sb, tb2, btVector3(1, 0, 0), r)) return -1;
  return -r.distance;
}

// Takes p in the hull's own frame. The GJK test can pass a world point because hull a is left at
// the identity there.
bool inside_hull(const HullView& h, v3 p, f32 slack) {
  for (u32 f = 0; f < h.face_count; ++f)
    if (h.planes[f].x * p.x + h.planes[f].y * p.y + h.planes[f].z * p.z - h.planes[f].w > slack) return false;
  return true;
}

// ---- GJK ---------------------------------------------------------------------------------------

TEST_F(ContactTest, GjkEdgeCases) {
  v3 p = {1, 2, 3};
  PhysGjkShape a = {&p, 1, nullptr}, b = {&p, 1, nullptr};
  PhysGjkCache cache = {};
  PhysGjkResult r;
  pc::phys_gjk_distance(&r, &a, &b, &cache);
  EXPECT_EQ(r.distance, 0.0f);
  EXPECT_EQ(v3_len_sq(r.normal), 0.0f);
  EXPECT_EQ(v3_len_sq(v3_sub(r.point_a, p)), 0.0f);
  EXPECT_EQ(cache.count, 0u);
  // A point one unit above the middle of a box face: distance 1, the face normal, the face cached.
  HullView cube = box({1, 1, 1});
  v3 c = {0.1f, 2.0f, -0.2f};
  // A shape is a point array, its count and an optional hull view, which is null for plain points.
  PhysGjkShape hs = {cube.vertices, cube.vertex_count, &cube}, ps = {&c, 1, nullptr};
  pc::phys_gjk_distance(&r, &hs, &ps, &cache);
  EXPECT_NEAR(r.distance, 1.0f, 1e-6f);
  EXPECT_NEAR(r.normal.y, 1.0f, 1e-6f);
  // With x = 0.1 and z = -0.2 the nearest point lies off the diagonals and edges of the face, so
  // no two vertices can span it and three are needed.
  EXPECT_EQ(cache.count, 3u);
  for (u32 i = 0; i < cache.count; ++i) EXPECT_NEAR(cube.vertices[cache.index_a[i]].y, 1.0f, 1e-6f);
  // The cache restarts a resting query at once, and stale caches are ignored without error.
  PhysGjkCache again = cache;
  pc::phys_gjk_distance(&r, &hs, &ps, &again);
  EXPECT_NEAR(r.distance, 1.0f, 1e-6f);
  PhysGjkCache stale = cache;
  // The cube has 8 vertices, so index 200 is out of range for it.
  stale.index_a[0] = 200;
  pc::phys_gjk_distance(&r, &hs, &ps, &stale);
  EXPECT_NEAR(r.distance, 1.0f, 1e-6f);
  PhysGjkCache wrong_metric = cache;
  wrong_metric.metric *= 10.0f;
  pc::phys_gjk_distance(&r, &hs, &ps, &wrong_metric);
  EXPECT_NEAR(r.distance, 1.0f, 1e-6f);
  // Inside: distance 0, normal zero, cache left alone.
  v3 in = {0.2f, 0.1f, 0.0f};
  PhysGjkShape ins = {&in, 1, nullptr};
  PhysGjkCache keep = cache;
  pc::phys_gjk_distance(&r, &hs, &ins, &keep);
  EXPECT_EQ(r.distance, 0.0f);
  EXPECT_EQ(memcmp(&keep, &cache, sizeof(cache)), 0);
}

TEST_F(ContactTest, GjkAgreesWithExactDistanceOnRandomHullPairs) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  u32 apart = 0, overlapping = 0;
  for (int t = 0; t < 300; ++t) {
    HullView a = random_hull(rng, 1.0f), b = random_hull(rng, 0.7f);
    quat q = random_rotation(rng);
    f32 reach = t % 3 == 0 ? 0.8f : 3.0f;  // a third of the pairs mostly overlap
    v3 tb = {u(rng) * reach, u(rng) * reach, u(rng) * reach};
    std::vector<v3> bw = transformed(b, q, tb);
    // Hull a is passed with its view, while b is passed as bare world-space points, so the query
    // runs on both kinds of shape at once.
    PhysGjkShape sa = {a.vertices, a.vertex_count, &a}, sb = {bw.data(), (u32)bw.size(), nullptr};
    PhysGjkCache cache = {};
    PhysGjkResult r;
    pc::phys_gjk_distance(&r, &sa, &sb, &cache);
    double d = exact_distance(poly_of(a, quat_identity(), {0, 0, 0}), poly_of(b, q, tb));
    // Distances above 0 and up to 1e-4 fall into neither branch, because float32 GJK cannot be
    // expected to tell such a gap from contact.
    if (d > 1e-4) {
      ++apart;
      EXPECT_NEAR(r.distance, d, 1e-4 * (1 + d)) << "pair " << t;
      EXPECT_NEAR(std::sqrt(v3_len_sq(v3_sub(r.point_b, r.point_a))), r.distance, 1e-5f);
      EXPECT_TRUE(inside_hull(a, r.point_a, 1e-4f));
      EXPECT_TRUE(holds_loose(poly_of(b, q, tb), d3(r.point_b)));
      // Fixes the direction of the normal as well as its length: it must point from A towards B,
      // or the dot product would be negative.
      EXPECT_NEAR(v3_dot(r.normal, v3_sub(r.point_b, r.point_a)), r.distance, 1e-4f);
      // A second call from the cache gives the same answer.
      PhysGjkResult r2;
      pc::phys_gjk_distance(&r2, &sa, &sb, &cache);
      EXPECT_NEAR(r2.distance, r.distance, 1e-5f);
    } else if (d <= 0) {
      ++overlapping;
      EXPECT_LT(r.distance, 1e-4f) << "pair " << t;
    }
  }
  // Without these counts the test could pass with hardly any pair reaching one of the branches.
  EXPECT_GT(apart, 100u);
  EXPECT_GT(overlapping, 30u);
}

// ---- sphere and capsule kernels ---------------------------------------------------------------

TEST_F(ContactTest, SphereAndCapsuleKernels) {
  PhysKernelManifold m;
  SphereCollider s1 = {{0, 0, 0}, 0.5f}, s2 = {{0, 0, 0}, 0.25f};
  pc::phys_collide_sphere_sphere(&s1, &s2, {0, 0, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_EQ(m.normal.y, 1.0f);
  // The centres coincide, so the normal falls back to the up axis and the separation is 0 - (0.5 +
  // 0.25) = -0.75.
  EXPECT_FLOAT_EQ(m.points[0].separation, -0.75f);
  SphereCollider s3 = {{0, 0, 0}, 0.48f};
  pc::phys_collide_sphere_sphere(&s1, &s3, {1, 0, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  // The gap is 1 - (0.5 + 0.48) = 0.02, equal to the margin, and must still give a point. Moving
  // 0.001 further out must give none.
  EXPECT_NEAR(m.points[0].separation, 0.02f, 1e-7f);
  pc::phys_collide_sphere_sphere(&s1, &s3, {1.001f, 0, 0}, quat_identity(), 0.02f, &m);
  EXPECT_EQ(m.count, 0u);
  // Capsule against sphere: the closest core point.
  CapsuleCollider cap = {{-1, 0, 0}, 0.2f, {1, 0, 0}};
  pc::phys_collide_capsule_sphere(&cap, &s2, {0.5f, 0.4f, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
  // The closest core point is (0.5, 0, 0), so the separation is 0.4 - (0.2 + 0.25) = -0.05.
  EXPECT_NEAR(m.points[0].separation, -0.05f, 1e-6f);
  // Parallel capsules side by side: two points with the clip ids; crossed: one.
  CapsuleCollider other = {{-0.5f, 0, 0}, 0.2f, {0.5f, 0, 0}};
  pc::phys_collide_capsule_capsule(&cap, &other, {0, 0.35f, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 2u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
  std::set<u32> ids = {m.points[0].feature_id, m.points[1].feature_id};
  EXPECT_EQ(ids, (std::set<u32>{PHYS_CLIP_ID_P0, PHYS_CLIP_ID_P1}));
  for (u32 i = 0; i < 2; ++i) EXPECT_NEAR(m.points[i].separation, -0.05f, 1e-6f);
  // A quarter turn about y, which lays the second core along z so that it crosses the first at a
  // right angle.
  quat turn = {0, 0.70710677f, 0, 0.70710677f};
  pc::phys_collide_capsule_capsule(&cap, &other, {0, 0.35f, 0}, turn, 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
  EXPECT_NEAR(m.points[0].separation, -0.05f, 1e-6f);
}

// Cores that cross exactly, or that are too short to have a direction, still make a contact.
TEST_F(ContactTest, CrossingAndShortCapsuleCoresStillTouch) {
  PhysKernelManifold m;
  CapsuleCollider a = {{-1, 0, 0}, 0.2f, {1, 0, 0}};
  CapsuleCollider b = {{0, 0, -1}, 0.3f, {0, 0, 1}};
  pc::phys_collide_capsule_capsule(&a, &b, {0, 0, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_NEAR(std::fabs(m.normal.y), 1.0f, 1e-6f);  // x × z: perpendicular to both cores
  // The cores meet, so their distance is 0 and the separation is just minus the radii, -(0.2 +
  // 0.3).
  EXPECT_FLOAT_EQ(m.points[0].separation, -0.5f);
  // Crossing at an angle: still perpendicular to both.
  quat q = quat_normalize(quat{0, 0.3f, 0, 1});
  pc::phys_collide_capsule_capsule(&a, &b, {0.3f, 0, 0}, q, 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  v3 db = quat_rotate(q, v3{0, 0, 1});
  EXPECT_NEAR(v3_dot(m.normal, v3{1, 0, 0}), 0.0f, 1e-5f);
  EXPECT_NEAR(v3_dot(m.normal, db), 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(m.points[0].separation, -0.5f);
  // Cores shorter than the tolerance at the same place: the up axis.
  CapsuleCollider dot_a = {{0, 0, 0}, 0.2f, {0.001f, 0, 0}};
  CapsuleCollider dot_b = {{0, 0, 0}, 0.3f, {0.001f, 0, 0}};
  pc::phys_collide_capsule_capsule(&dot_a, &dot_b, {0, 0, 0}, quat_identity(), 0.02f, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_EQ(m.normal.y, 1.0f);
  EXPECT_FLOAT_EQ(m.points[0].separation, -0.5f);
  // Parallel cores on one line: the up axis too.
  pc::phys_collide_capsule_capsule(&a, &a, {0.5f, 0, 0}, quat_identity(), 0.02f, &m);
  // The capsule meets a copy of itself shifted along its own axis. The number of points is left
  // open, and what matters is that the zero cross product of the cores puts no NaN into the
  // result.
  ASSERT_GE(m.count, 1u);
  for (u32 i = 0; i < m.count; ++i) EXPECT_TRUE(std::isfinite(m.points[i].separation));
  EXPECT_TRUE(std::isfinite(m.normal.x) && std::isfinite(m.normal.y));
}

TEST_F(ContactTest, HullSphereAndHullCapsuleKernels) {
  HullView cube = box({1, 1, 1});
  PhysKernelManifold m;
  PhysGjkCache cache = {};
  // A centre inside the box: the face nearest to it, negative separation.
  SphereCollider s = {{0, 0, 0}, 0.1f};
  pc::phys_collide_hull_sphere(&cube, &s, {0.2f, 0.1f, 0.7f}, quat_identity(), 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 1u);
  // The centre is 0.8, 0.9 and 0.3 from the nearest x, y and z faces, so +z wins.
  EXPECT_NEAR(m.normal.z, 1.0f, 1e-6f);
  EXPECT_NEAR(m.points[0].separation, -0.3f - 0.1f, 1e-6f);
  // Outside above a face.
  pc::phys_collide_hull_sphere(&cube, &s, {0.2f, 1.05f, 0.1f}, quat_identity(), 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
  EXPECT_NEAR(m.points[0].separation, -0.05f, 1e-6f);
  // The point lies halfway between the box face at y = 1 and the bottom of the sphere at y = 0.95.
  EXPECT_NEAR(m.points[0].position.y, 1.0f - 0.025f, 1e-6f);
  // Far away: no point and a cleared cache.
  pc::phys_collide_hull_sphere(&cube, &s, {0.2f, 5.0f, 0.1f}, quat_identity(), 0.02f, &cache, &m);
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(cache.count, 0u);
  // A capsule lying flat on the top face: two points with its end ids; one whose nearest point
  // lies over a box edge (normal not within the 0.998 cosine of a face): one.
  CapsuleCollider cap = {{-0.5f, 0, 0}, 0.1f, {0.5f, 0, 0}};
  pc::phys_collide_hull_capsule(&cube, &cap, {0, 1.09f, 0}, quat_identity(), 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 2u);
  std::set<u32> ids = {m.points[0].feature_id, m.points[1].feature_id};
  EXPECT_EQ(ids, (std::set<u32>{PHYS_CLIP_ID_P0, PHYS_CLIP_ID_P1}));
  for (u32 i = 0; i < 2; ++i) EXPECT_NEAR(m.points[i].separation, -0.01f, 1e-5f);
  quat tilt = quat_normalize(quat{0, 0, 0.2f, 1});
  cache = {};
  v3 low = quat_rotate(tilt, cap.point_a);
  // Subtracting the rotated end places point_a at (1.05, 1.05, 0), diagonally off the box edge at
  // x = y = 1. The rest of the core rises away from there, so this end is the nearest point, at
  // 0.05·√2 from the edge.
  pc::phys_collide_hull_capsule(&cube, &cap, v3_sub(v3{1.05f, 1.05f, 0}, low), tilt, 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_NEAR(m.normal.x, 0.70710677f, 1e-4f);
  EXPECT_NEAR(m.points[0].separation, 0.05f * 1.41421356f - 0.1f, 1e-4f);
  // A capsule sunk through the top face: the deep path gives two face points.
  cache = {};
  pc::phys_collide_hull_capsule(&cube, &cap, {0, 0.95f, 0}, quat_identity(), 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 2u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
  for (u32 i = 0; i < 2; ++i) EXPECT_NEAR(m.points[i].separation, -0.15f, 1e-5f);
}

// ---- hull against hull -------------------------------------------------------------------------

TEST_F(ContactTest, BoxOnBoxRestsWithStableFeatureIds) {
  HullView ground = box({5, 0.5f, 5}), cube = box({0.5f, 0.5f, 0.5f});
  PhysHullCache cache = {};
  PhysKernelManifold m;
  std::mt19937 rng(3);
  std::uniform_real_distribution<f32> jitter(-2e-4f, 2e-4f);
  std::set<u32> first_ids;
  u32 cached_steps = 0;
  for (int step = 0; step < 100; ++step) {
    // The cube rests flush at y = 0.5 + 0.5 = 1, so 0.995 sinks it by 0.005. The jitter is far
    // smaller than that, so all four corners stay in contact.
    v3 pos = {0.3f + jitter(rng), 0.995f + jitter(rng), -0.2f + jitter(rng)};
    quat q = quat_normalize(quat{jitter(rng), jitter(rng), jitter(rng), 1});
    pc::phys_collide_hull_hull(&ground, &cube, pos, q, 0.02f, &cache, &m);
    ASSERT_EQ(m.count, 4u) << "step " << step;
    EXPECT_NEAR(m.normal.y, 1.0f, 1e-3f);
    // A set, because the ids must stay the same from step to step but the order of the points need
    // not.
    std::set<u32> ids;
    for (u32 i = 0; i < 4; ++i) {
      ids.insert(m.points[i].feature_id);
      EXPECT_NEAR(m.points[i].separation, -0.005f, 1e-3f);
    }
    if (step == 0) first_ids = ids;
    EXPECT_EQ(ids, first_ids) << "step " << step;
    // The flag is also expected to be 1 for touching pairs whose cached axis was used again, so
    // the sum counts the steps answered from the cache. The first step starts with an empty one.
    cached_steps += cache.still_separated;
  }
  EXPECT_GT(cached_steps, 90u);
}

TEST_F(ContactTest, SeparatedBoxesCacheTheirAxis) {
  HullView a = box({1, 1, 1}), b = box({0.5f, 0.5f, 0.5f});
  PhysHullCache cache = {};
  PhysKernelManifold m;
  pc::phys_collide_hull_hull(&a, &b, {0, 1.6f, 0}, quat_identity(), 0.02f, &cache, &m);
  EXPECT_EQ(m.count, 0u);
  EXPECT_TRUE(cache.kind == PHYS_HULL_CACHE_FACE_A || cache.kind == PHYS_HULL_CACHE_FACE_B);
  // The gap is 1.6 - 1 - 0.5 = 0.1, beyond the margin of 0.02, so no points are made but the axis
  // is still stored.
  EXPECT_NEAR(cache.separation, 0.1f, 1e-6f);
  EXPECT_EQ(cache.still_separated, 0u);
  pc::phys_collide_hull_hull(&a, &b, {0, 1.61f, 0}, quat_identity(), 0.02f, &cache, &m);
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(cache.still_separated, 1u);
  // Face separations equal on both sides: B's face is the reference.
  cache = {};
  HullView c = box({1, 1, 1});
  pc::phys_collide_hull_hull(&a, &c, {0, 1.99f, 0}, quat_identity(), 0.02f, &cache, &m);
  EXPECT_EQ(m.count, 4u);
  EXPECT_EQ(cache.kind, PHYS_HULL_CACHE_FACE_B);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-6f);
}

TEST_F(ContactTest, CrossedBoxesMeetEdgeToEdge) {
  HullView a = box({1, 1, 1}), b = box({1, 1, 1});
  // A rotated 45° about x and B 45° about z, stacked: their ridges cross at right angles.
  quat ra = quat_normalize(quat{0.38268343f, 0, 0, 0.9238795f});
  quat rb = quat_normalize(quat{0, 0, 0.38268343f, 0.9238795f});
  // Half the height of a unit-half-extent box turned 45°, √2. Two ridges touch at a centre
  // distance of 2·√2, and taking off 0.01 makes them overlap by that much.
  f32 ridge = 1.41421356f;
  v3 pb = {0, 2 * ridge - 0.01f, 0};
  // In A's frame: B's rotation conj(ra)·rb, position conj(ra)·pb.
  quat rel = quat_mul(quat_conj(ra), rb);
  v3 rel_p = quat_rotate(quat_conj(ra), pb);
  PhysHullCache cache = {};
  PhysKernelManifold m;
  pc::phys_collide_hull_hull(&a, &b, rel_p, rel, 0.02f, &cache, &m);
  ASSERT_EQ(m.count, 1u);
  EXPECT_EQ(cache.kind, PHYS_HULL_CACHE_EDGES);
  EXPECT_NEAR(m.points[0].separation, -0.01f, 1e-4f);
  u32 id = m.points[0].feature_id;
  // An edge contact's id packs A's edge from bit 16 up, a marker in bit 8 and B's edge in the low
  // 8 bits: edges 5 and 9 give 0x50109.
  EXPECT_EQ(id >> 16, cache.index_a);
  EXPECT_EQ(id & 0xffu, cache.index_b);
  EXPECT_TRUE(id & 0x100u);
  // The kernel gives the normal in A's frame, so A's rotation takes it back to the world, where
  // the boxes are stacked along y.
  v3 n_world = quat_rotate(ra, m.normal);
  EXPECT_NEAR(n_world.y, 1.0f, 1e-4f);
  // The next call answers from the cached edge pair.
  pc::phys_collide_hull_hull(&a, &b, rel_p, rel, 0.02f, &cache, &m);
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(cache.still_separated, 1u);
}

TEST_F(ContactTest, PenetrationDepthsAgreeWithBulletEpa) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  u32 compared = 0;
  for (int t = 0; t < 200; ++t) {
    HullView a = random_hull(rng, 1.0f), b = random_hull(rng, 0.6f);
    quat q = random_rotation(rng);
    v3 tb = {u(rng) * 1.2f, u(rng) * 1.2f, u(rng) * 1.2f};
    double depth = bullet_depth(a, b, q, tb);
    PhysHullCache cache = {};
    PhysKernelManifold m;
    pc::phys_collide_hull_hull(&a, &b, tb, q, 0.02f, &cache, &m);
    // Skips pairs that are apart or barely touching. Below 1e-3 the depth would be no larger than
    // the tolerance it is compared with.
    if (depth <= 1e-3) continue;
    ASSERT_GT(m.count, 0u) << "pair " << t;
    PhysHullQuery query;
    PhysHullTransform xf = pc::phys_hull_transform(q, tb);
    pc::phys_hull_query(&query, &a, &b, &xf, 0.02f, 0);
    // Separations are negative in overlap, and the largest one belongs to the axis of least
    // penetration. With -0.30, -0.25 and -0.28 the best is -0.25, a depth of 0.25.
    f32 best = std::max(query.face_a.separation, std::max(query.face_b.separation, query.edges.separation));
    EXPECT_NEAR(-best, depth, 1e-3) << "pair " << t;
    f32 deepest = 1e30f;
    for (u32 i = 0; i < m.count; ++i) deepest = std::min(deepest, m.points[i].separation);
    // A face contact is kept while an edge axis is less than the tolerance shallower, and clipping
    // may cut the deepest incident vertex away: never deeper than the depth plus the tolerance.
    EXPECT_LE(-deepest, depth + PHYS_HULL_TOLERANCE + 1e-3) << "pair " << t;
    ++compared;
  }
  // Makes sure that enough of the 200 random pairs overlapped for the comparison to mean
  // something.
  EXPECT_GT(compared, 60u);
}

}  // namespace
