// Rays, casts, overlaps and closest points against cooked meshes and terrains: mesh rays against
// Bullet 3 (btBvhTriangleMeshShape::performRaycast with back faces filtered) and a float64 brute
// force, sphere casts against Bullet's convexSweepTest, closest points and overlaps against a
// float64 brute force over every triangle, every terrain query against the same terrain expanded
// into an explicit mesh, terrain rays against btHeightfieldTerrainShape, and the edge cases.
#include "collision_test_util.h"
#include "terrain_test_util.h"

#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_query.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

using namespace coll_test;
using namespace terrain_test;
namespace P = phys_sse42;

namespace {

struct Mesh {
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator alloc = {};
  PhysicsMeshBlob* blob = nullptr;
  std::vector<v3> v;
  std::vector<u32> t;
  Mesh() { arena_allocator(&alloc, arena); }
  ~Mesh() { arena_destroy(arena); }
  void cook() {
    blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    ASSERT_NE(blob, nullptr);
  }
  void tri(u32 i, v3* a, v3* b, v3* c) const { *a = v[t[3 * i]], *b = v[t[3 * i + 1]], *c = v[t[3 * i + 2]]; }
  u32 count() const { return (u32)t.size() / 3; }
};

f32 bumps(f32 x, f32 z) { return 0.6f * sinf(0.9f * x) * cosf(0.7f * z) + 0.25f * sinf(2.3f * x + 1.1f * z); }

// n × n quads over [-half, half]², front faces up.
void grid(Mesh* m, u32 n, f32 half, const std::function<f32(f32, f32)>& y) {
  for (u32 j = 0; j <= n; ++j)
    for (u32 i = 0; i <= n; ++i) {
      f32 x = -half + 2 * half * (f32)i / (f32)n, z = -half + 2 * half * (f32)j / (f32)n;
      m->v.push_back(v3{x, y(x, z), z});
    }
  for (u32 j = 0; j < n; ++j)
    for (u32 i = 0; i < n; ++i) {
      u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      m->t.insert(m->t.end(), {a, c, b, b, c, d});
    }
  m->cook();
}

// The terrain as an explicit mesh (present triangles only; ids[k] is the terrain id of triangle k).
void expand(const TerrainCollider* t, Mesh* m, std::vector<u32>* ids) {
  for (u32 id = 0; id < (u32)t->rows * (u32)t->cols * 2; ++id) {
    u32 cell = id >> 1, k = id & 1;
    i32 row = (i32)(cell / (u32)t->cols), col = (i32)(cell % (u32)t->cols);
    const PhysTerrainBlock* p = (const PhysTerrainBlock*)t->patches + ((col >> 3) + (row >> 3) * t->patches_per_row);
    u64 bits = k ? p->second_bits : p->first_bits;
    if (!((bits >> (((row & 7) << 3) + (col & 7))) & 1u)) continue;
    v3 a, b, c;
    P::phys_terrain_triangle(t, id, &a, &b, &c);
    u32 base = (u32)m->v.size();
    m->v.insert(m->v.end(), {a, b, c});
    m->t.insert(m->t.end(), {base, base + 1, base + 2});
    ids->push_back(id);
  }
  m->cook();
}

struct D3 {
  double x, y, z;
};
D3 d3(v3 a) { return D3{a.x, a.y, a.z}; }
D3 sub(D3 a, D3 b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 add(D3 a, D3 b) { return D3{a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 mul(D3 a, double s) { return D3{a.x * s, a.y * s, a.z * s}; }
double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 cross(D3 a, D3 b) { return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Front-face ray fraction in float64, or -1; *edge receives the smallest barycentric weight.
double ray_tri64(v3 a, v3 b, v3 c, v3 o, v3 d, double* edge) {
  D3 A = d3(a), B = d3(b), C = d3(c), O = d3(o), Dv = d3(d);
  D3 n = cross(sub(B, A), sub(C, A));
  double dn = dot(Dv, n);
  if (!(dn < 0)) return -1;
  double t = dot(sub(A, O), n) / dn;
  if (!(t > 0) || t > 1) return -1;
  D3 p = add(O, mul(Dv, t));
  double nn = dot(n, n);
  double wa = dot(cross(sub(B, p), sub(C, p)), n) / nn, wb = dot(cross(sub(C, p), sub(A, p)), n) / nn;
  double wc = 1 - wa - wb;
  *edge = std::min(wa, std::min(wb, wc));
  return *edge >= 0 ? t : -1;
}

// Squared distance from p to the triangle in float64 (by the nearest of the region tests).
double point_tri64(v3 pa, v3 pb, v3 pc, v3 pp) {
  D3 a = d3(pa), b = d3(pb), c = d3(pc), p = d3(pp);
  D3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto len2 = [](D3 v) { return dot(v, v); };
  if (d1 <= 0 && d2 <= 0) return len2(ap);
  D3 bp = sub(p, b);
  double d3v = dot(ab, bp), d4 = dot(ac, bp);
  if (d3v >= 0 && d4 <= d3v) return len2(bp);
  double vc = d1 * d4 - d3v * d2;
  if (vc <= 0 && d1 >= 0 && d3v <= 0) return len2(sub(p, add(a, mul(ab, d1 / (d1 - d3v)))));
  D3 cp = sub(p, c);
  double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return len2(cp);
  double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return len2(sub(p, add(a, mul(ac, d2 / (d2 - d6)))));
  double va = d3v * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3v) >= 0 && (d5 - d6) >= 0)
    return len2(sub(p, add(b, mul(sub(c, b), (d4 - d3v) / ((d4 - d3v) + (d5 - d6))))));
  double den = 1 / (va + vb + vc);
  return len2(sub(p, add(a, add(mul(ab, vb * den), mul(ac, vc * den)))));
}

struct BulletClosestRay : btTriangleRaycastCallback {
  int tri = -1;
  BulletClosestRay(const btVector3& from, const btVector3& to) : btTriangleRaycastCallback(from, to, kF_FilterBackfaces) {}
  btScalar reportHit(const btVector3&, btScalar f, int, int index) override {
    if (f < m_hitFraction) tri = index;
    return f < m_hitFraction ? f : m_hitFraction;
  }
};

btVector3 bt(v3 a) { return btVector3(a.x, a.y, a.z); }

Collider sphere(f32 r) {
  Collider c = {};
  c.type = ColliderType_Sphere;
  c.sphere.radius = r;
  return c;
}
Collider box(v3 h) {
  Collider c = {};
  c.type = ColliderType_Box;
  c.box.half_size = h;
  return c;
}
Collider capsule(v3 a, v3 b, f32 r) {
  Collider c = {};
  c.type = ColliderType_Capsule;
  c.capsule.point_a = a, c.capsule.point_b = b, c.capsule.radius = r;
  return c;
}
// The cast tests' shapes of size r: a sphere, a box or a capsule by kind 0, 1 or 2.
Collider shape_of_kind(u32 kind, f32 r) {
  return kind == 0 ? sphere(r) : kind == 1 ? box(v3{r, r * 0.6f, r * 0.8f}) : capsule(v3{0, -r, 0}, v3{0, r, 0}, r * 0.5f);
}
// The support shape the per-triangle casts take for collider c at start, turned by q.
PhysSupportShape support_at(const Collider* c, quat q, v3 start) {
  v3 axes[3];
  P::phys_query_quat_axes(q, axes);
  PhysSupportShape s;
  P::phys_support_from_collider(&s, c, axes, start);
  return s;
}

}  // namespace

TEST(PhysicsMeshQuery, RaysAgreeWithBulletAndFloat64BruteForce) {
  LaneScope lane;
  Mesh m;
  grid(&m, 158, 10.0f, bumps);  // 49 928 triangles
  btTriangleMesh tm;
  for (u32 i = 0; i < m.count(); ++i) {
    v3 a, b, c;
    m.tri(i, &a, &b, &c);
    tm.addTriangle(bt(a), bt(b), bt(c), false);
  }
  btBvhTriangleMeshShape bt_mesh(&tm, true);
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-12.0f, 12.0f), hy(-3.0f, 3.0f);
  u32 hits = 0, ties = 0, grazes = 0;
  const u32 rays = 100000;
  for (u32 i = 0; i < rays; ++i) {
    v3 o = {u(rng), hy(rng) + 1.5f, u(rng)}, e = {u(rng), hy(rng) - 1.5f, u(rng)};
    v3 d = v3_sub(e, o);
    PhysicsShapeHit h;
    i32 ours = P::physics_ray_mesh(m.blob, o, d, 1.0f, &h);
    BulletClosestRay cb(bt(o), bt(e));
    bt_mesh.performRaycast(&cb, bt(o), bt(e));
    bool theirs = cb.tri >= 0;
    if (!ours && !theirs) continue;
    if (ours && theirs && h.triangle_index == cb.tri) {
      ++hits;
      double edge;
      v3 a, b, c;
      m.tri((u32)cb.tri, &a, &b, &c);
      EXPECT_NEAR(h.fraction, cb.m_hitFraction, 1e-5);
      EXPECT_NEAR(h.fraction, ray_tri64(a, b, c, o, d, &edge), 1e-5);
      continue;
    }
    // A disagreement must be a tie (both fractions within 1e-5 in float64) or a ray grazing an
    // edge of the triangle one side reports (within 1e-5 of its boundary).
    double edge = 1, t_ours = -1, t_theirs = -1;
    v3 a, b, c;
    if (ours) m.tri((u32)h.triangle_index, &a, &b, &c), t_ours = ray_tri64(a, b, c, o, d, &edge);
    double edge2 = 1;
    if (theirs) m.tri((u32)cb.tri, &a, &b, &c), t_theirs = ray_tri64(a, b, c, o, d, &edge2);
    if (ours && theirs && fabs(h.fraction - cb.m_hitFraction) <= 1e-5) {
      ++ties;
      continue;
    }
    bool graze = (ours && fabs(edge) < 1e-5) || (theirs && fabs(edge2) < 1e-5) ||
                 (ours && !theirs && t_ours < 0) || (!ours && theirs && t_theirs < 0);
    EXPECT_TRUE(graze) << "ray " << i << " ours " << ours << " " << (ours ? h.triangle_index : -1) << " bullet "
                       << cb.tri << " t " << (ours ? h.fraction : -1) << " / " << cb.m_hitFraction;
    grazes += graze;
  }
  printf("mesh rays: %u of %u hit the same triangle as Bullet, %u ties, %u edge grazes\n", hits, rays, ties, grazes);
  EXPECT_GT(hits, rays / 4);
  // Float64 brute force over every triangle on a few hundred rays.
  for (u32 i = 0; i < 300; ++i) {
    v3 o = {u(rng), hy(rng) + 1.5f, u(rng)}, e = {u(rng), hy(rng) - 1.5f, u(rng)};
    v3 d = v3_sub(e, o);
    double best = 2, edge;
    for (u32 k = 0; k < m.count(); ++k) {
      v3 a, b, c;
      m.tri(k, &a, &b, &c);
      double t = ray_tri64(a, b, c, o, d, &edge);
      if (t >= 0 && t < best) best = t;
    }
    PhysicsShapeHit h;
    i32 ours = P::physics_ray_mesh(m.blob, o, d, 1.0f, &h);
    EXPECT_EQ(ours != 0, best <= 1) << i;
    if (ours && best <= 1) { EXPECT_NEAR(h.fraction, best, 1e-5); }
  }
}

TEST(PhysicsMeshQuery, ClosestPointsAndOverlapsEqualFloat64BruteForce) {
  LaneScope lane;
  Mesh m;
  grid(&m, 40, 5.0f, bumps);
  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> u(-6.0f, 6.0f), hy(-2.0f, 2.0f), rr(0.05f, 0.8f);
  for (u32 i = 0; i < 400; ++i) {
    v3 p = {u(rng), hy(rng), u(rng)};
    f32 maxd = rr(rng) * 3;
    double best = 1e30;
    for (u32 k = 0; k < m.count(); ++k) {
      v3 a, b, c;
      m.tri(k, &a, &b, &c);
      best = std::min(best, point_tri64(a, b, c, p));
    }
    PhysicsShapeHit h;
    i32 got = P::physics_closest_point_mesh(m.blob, p, maxd, &h);
    double dist = sqrt(best);
    if (fabs(dist - maxd) > 1e-4) { EXPECT_EQ(got != 0, dist <= maxd) << i; }
    if (got) {
      EXPECT_NEAR(h.fraction, dist, 2e-5);
      EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(h.point, p))), h.fraction, 2e-5);
      v3 a, b, c;
      m.tri((u32)h.triangle_index, &a, &b, &c);
      EXPECT_NEAR(sqrt(point_tri64(a, b, c, p)), dist, 2e-5);
    }
    // A sphere overlaps exactly when the nearest triangle lies within its radius.
    f32 r = rr(rng);
    Collider s = sphere(r);
    i32 ov = P::physics_overlap_mesh(m.blob, &s, p, quat{0, 0, 0, 0});
    if (fabs(dist - r) > 1e-4) { EXPECT_EQ(ov != 0, dist <= r) << i; }
    // A capsule (segment grown by r) against the brute force of sampled segment points.
    Collider cap = capsule(v3{-0.3f, 0, 0}, v3{0.3f, 0, 0}, r);
    double cap_d = 1e30;
    for (u32 s2 = 0; s2 <= 64; ++s2) {
      v3 q = v3_add(p, v3{-0.3f + 0.6f * (f32)s2 / 64.0f, 0, 0});
      for (u32 k = 0; k < m.count(); ++k) {
        v3 a, b, c;
        m.tri(k, &a, &b, &c);
        if (fabs(a.x - q.x) > 2 || fabs(a.z - q.z) > 2) continue;
        cap_d = std::min(cap_d, point_tri64(a, b, c, q));
      }
    }
    cap_d = sqrt(cap_d);
    i32 cov = P::physics_overlap_mesh(m.blob, &cap, p, quat{0, 0, 0, 0});
    if (fabs(cap_d - r) > 2e-3) { EXPECT_EQ(cov != 0, cap_d <= r) << i << " " << cap_d << " " << r; }
  }
}

TEST(PhysicsMeshQuery, CastsAgreeWithBruteForceAndBulletSweeps) {
  LaneScope lane;
  Mesh m;
  grid(&m, 30, 5.0f, bumps);
  btTriangleMesh tm;
  for (u32 i = 0; i < m.count(); ++i) {
    v3 a, b, c;
    m.tri(i, &a, &b, &c);
    tm.addTriangle(bt(a), bt(b), bt(c), false);
  }
  btBvhTriangleMeshShape bt_mesh(&tm, true);
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld world(&dispatcher, &broadphase, &config);
  btCollisionObject ground;
  ground.setCollisionShape(&bt_mesh);
  world.addCollisionObject(&ground);
  std::mt19937 rng(3);
  std::uniform_real_distribution<f32> u(-4.0f, 4.0f), rr(0.1f, 0.5f), ang(-1, 1);
  u32 compared = 0;
  for (u32 i = 0; i < 300; ++i) {
    u32 kind = i % 3;
    f32 r = rr(rng);
    v3 start = {u(rng), 2.5f, u(rng)}, end = {u(rng), -1.5f, u(rng)};
    v3 d = v3_sub(end, start);
    quat q = quat_normalize(quat{ang(rng), ang(rng), ang(rng), 1});
    Collider c = shape_of_kind(kind, r);
    PhysicsShapeHit h;
    i32 got = P::physics_cast_mesh(m.blob, &c, start, q, d, 1.0f, &h);
    // Brute force: the same per-triangle cast over every triangle.
    PhysSupportShape s = support_at(&c, q, start);
    f32 T = 1.0f;
    i32 best = -1;
    for (u32 k = 0; k < m.count(); ++k) {
      v3 a, b, cc, pt, nm;
      m.tri(k, &a, &b, &cc);
      if (P::phys_cast_triangle(&s, a, b, cc, d, &T, &pt, &nm)) best = (i32)k;
    }
    ASSERT_EQ(got != 0, best >= 0) << i;
    if (!got) continue;
    EXPECT_EQ(h.fraction, T) << i;
    // Bullet's sweep of the same shape.
    btSphereShape bs(r);
    btBoxShape bb(btVector3(r, r * 0.6f, r * 0.8f));
    bb.setMargin(1e-4f);  // Bullet rounds a box's corners by its margin
    btCapsuleShape bc(r * 0.5f, 2 * r);
    btConvexShape* shape = kind == 0 ? (btConvexShape*)&bs : kind == 1 ? (btConvexShape*)&bb : &bc;
    btQuaternion bq(q.x, q.y, q.z, q.w);
    btCollisionWorld::ClosestConvexResultCallback cb(bt(start), bt(end));
    world.convexSweepTest(shape, btTransform(bq, bt(start)), btTransform(bq, bt(end)), cb, 0.0f);
    if (!cb.hasHit() || h.fraction == 0.0f) continue;
    EXPECT_NEAR(h.fraction, cb.m_closestHitFraction, 1e-3) << i << " kind " << kind;
    ++compared;
  }
  printf("mesh casts: %u compared with Bullet's convexSweepTest\n", compared);
  EXPECT_GT(compared, 100u);
}

// Shapes placed on the bumpy grid, most of them already touching several triangles: the cast's
// fraction equals the brute force over every triangle, and a cast that starts in touch names a
// triangle whose own cast touches at the start, with that cast's point and a zero normal.
TEST(PhysicsMeshQuery, CastsStartingInTouchNameATouchedTriangle) {
  LaneScope lane;
  Mesh m;
  grid(&m, 30, 5.0f, bumps);
  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> u(-4.0f, 4.0f), rr(0.1f, 0.5f), ang(-1, 1), lift(-0.6f, 0.3f);
  u32 touching = 0, several = 0;
  for (u32 i = 0; i < 600; ++i) {
    u32 kind = i % 3;
    f32 r = rr(rng);
    f32 x = u(rng), z = u(rng);
    v3 start = {x, bumps(x, z) + lift(rng) * r, z};
    v3 d = {u(rng) * 0.1f, -0.5f + ang(rng) * 0.3f, u(rng) * 0.1f};
    quat q = quat_normalize(quat{ang(rng), ang(rng), ang(rng), 1});
    Collider c = shape_of_kind(kind, r);
    PhysicsShapeHit h;
    i32 got = P::physics_cast_mesh(m.blob, &c, start, q, d, 1.0f, &h);
    PhysSupportShape s = support_at(&c, q, start);
    f32 T = 1.0f;
    u32 at_zero = 0;
    for (u32 k = 0; k < m.count(); ++k) {
      v3 a, b, cc, pt, nm;
      m.tri(k, &a, &b, &cc);
      // The mesh cast's own filters: faces turned from the motion, and a sphere behind the plane.
      v3 face = v3_cross(v3_sub(b, a), v3_sub(cc, a));
      if (v3_dot(face, d) > 0.0f) continue;
      if (kind == 0 && v3_dot(face, v3_sub(s.p0, a)) < -sqrtf(v3_len_sq(face)) * s.radius) continue;
      P::phys_cast_triangle(&s, a, b, cc, d, &T, &pt, &nm);
      f32 one = 1.0f;
      if (P::phys_cast_triangle(&s, a, b, cc, d, &one, &pt, &nm) && one == 0.0f) ++at_zero;
    }
    ASSERT_EQ(got != 0, T < 1.0f) << i;
    if (!got) continue;
    ASSERT_EQ(h.fraction, T) << i;
    if (h.fraction != 0.0f) continue;
    ++touching;
    several += at_zero > 1;
    ASSERT_GE(h.triangle_index, 0) << i;
    ASSERT_LT((u32)h.triangle_index, m.count()) << i;
    v3 a, b, cc, pt, nm;
    m.tri((u32)h.triangle_index, &a, &b, &cc);
    f32 one = 1.0f;
    ASSERT_EQ(P::phys_cast_triangle(&s, a, b, cc, d, &one, &pt, &nm), 1) << i;
    EXPECT_EQ(one, 0.0f) << i;
    EXPECT_EQ(memcmp(&pt, &h.point, sizeof(v3)), 0) << i;
    EXPECT_EQ(v3_len_sq(h.normal), 0.0f) << i;
  }
  printf("mesh casts: %u start in touch, %u of them touching several triangles\n", touching, several);
  EXPECT_GT(touching, 400u);
  EXPECT_GT(several, 300u);
}

TEST(PhysicsMeshQuery, EdgeCasesAndNormalRules) {
  LaneScope lane;
  // Empty or null mesh: nothing, silently, whatever the shape.
  PhysicsMeshBlob empty = {};
  PhysicsShapeHit h;
  Collider terrain_kind = {};
  terrain_kind.type = ColliderType_Terrain;
  {
    LogCapture log;
    EXPECT_EQ(P::physics_ray_mesh(&empty, v3{0, 1, 0}, v3{0, -2, 0}, 1, &h), 0);
    EXPECT_EQ(P::physics_cast_mesh(nullptr, &terrain_kind, v3{}, quat{}, v3{0, -1, 0}, 1, &h), 0);
    EXPECT_EQ(P::physics_overlap_mesh(&empty, &terrain_kind, v3{}, quat{}), 0);
    EXPECT_EQ(P::physics_closest_point_mesh(&empty, v3{}, 10, &h), 0);
    EXPECT_TRUE(log.messages.empty());
  }
  // A flat quad (two triangles, facing up) with every edge inactive inside.
  Mesh m;
  grid(&m, 1, 1.0f, [](f32, f32) { return 0.0f; });
  {
    LogCapture log;
    EXPECT_EQ(P::physics_cast_mesh(m.blob, &terrain_kind, v3{}, quat{}, v3{0, -1, 0}, 1, &h), 0);
    EXPECT_EQ(P::physics_overlap_mesh(m.blob, &terrain_kind, v3{}, quat{}), 0);
    EXPECT_TRUE(log.has("physics_cast_mesh: a sphere, capsule, box or hull shape"));
    EXPECT_TRUE(log.has("physics_overlap_mesh: a sphere, capsule, box or hull shape"));
  }
  // Back faces pass; a zero translation hits nothing; the max fraction is strict.
  EXPECT_EQ(P::physics_ray_mesh(m.blob, v3{0.2f, -1, 0.1f}, v3{0, 2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_ray_mesh(m.blob, v3{0.2f, 0, 0.1f}, v3{0, 0, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_ray_mesh(m.blob, v3{0.2f, 1, 0.1f}, v3{0, -2, 0}, 0.5f, &h), 0);
  ASSERT_EQ(P::physics_ray_mesh(m.blob, v3{0.2f, 1, 0.1f}, v3{0, -2, 0}, 0.5001f, &h), 1);
  EXPECT_FLOAT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(h.normal.y, 1.0f);
  // The diagonal is shared: a ray through it reports the first triangle of the walk at the same
  // fraction (lowest lane on a tie).
  ASSERT_EQ(P::physics_ray_mesh(m.blob, v3{0, 1, 0}, v3{0, -2, 0}, 1, &h), 1);
  EXPECT_EQ(h.triangle_index, 0);
  // Casts: a sphere starting in touch reports 0 with a zero normal; inside the face the face
  // normal; a box overlapping from below counts.
  Collider s = sphere(0.25f);
  ASSERT_EQ(P::physics_cast_mesh(m.blob, &s, v3{0.3f, 0.25f, 0.2f}, quat{}, v3{0, -1, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  EXPECT_EQ(v3_len_sq(h.normal), 0.0f);
  ASSERT_EQ(P::physics_cast_mesh(m.blob, &s, v3{0.3f, 1.25f, 0.2f}, quat{}, v3{0.2f, -2, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6);
  EXPECT_NEAR(h.normal.y, 1.0f, 1e-6);
  Collider b = box(v3{0.2f, 0.2f, 0.2f});
  EXPECT_EQ(P::physics_overlap_mesh(m.blob, &b, v3{0.5f, -0.2f, 0.5f}, quat{}), 1);
  EXPECT_EQ(P::physics_overlap_mesh(m.blob, &b, v3{0.5f, -0.2001f, 0.5f}, quat{}), 0);
  // Closest point at max distance 0 on the surface; exactly at the max distance is found.
  ASSERT_EQ(P::physics_closest_point_mesh(m.blob, v3{0.5f, 0, 0.25f}, 0, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  EXPECT_EQ(h.normal.y, 0.0f);
  ASSERT_EQ(P::physics_closest_point_mesh(m.blob, v3{0.5f, 0.5f, 0.25f}, 0.5f, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(P::physics_closest_point_mesh(m.blob, v3{0.5f, 0.5f, 0.25f}, -1, &h), 0);
  // The normal rules of a cast hit: active edges by feature.
  v3 a = {0, 0, 0}, bb = {0, 0, 1}, c = {1, 0, 0};  // face normal +y
  v3 tilt = v3{-0.70710677f, 0.70710677f, 0};
  struct Case {
    u32 active;
    v3 hit, contact, want;
  } cases[] = {
      {7, {0.3f, 0, 0.3f}, tilt, tilt},                    // all edges active: contact kept
      {0, {0, 0, 0.5f}, tilt, {0, 1, 0}},                  // no edge active: face
      {1, {0.3f, 0, 0.3f}, {0, 1, 0.01f}, {0, 1, 0.01f}},  // within 1 degree of the face: kept
      {1, {0, 0, 0.5f}, tilt, tilt},                       // on edge a-b, which is active
      {2, {0, 0, 0.5f}, tilt, {0, 1, 0}},                  // on edge a-b, only b-c active
      {5, {0, 0, 0}, tilt, tilt},                          // vertex a touches an active edge
      {2, {0, 0, 0}, tilt, {0, 1, 0}},                     // vertex a: neither of its edges
      {6, {0.3f, 0, 0.3f}, tilt, {0, 1, 0}},               // inside the face: face normal
  };
  for (const Case& k : cases) {
    v3 n = P::phys_mesh_hit_normal(a, bb, c, k.active, k.hit, k.contact);
    EXPECT_NEAR(n.x, k.want.x, 1e-6) << k.active;
    EXPECT_NEAR(n.y, k.want.y, 1e-6) << k.active;
    EXPECT_NEAR(n.z, k.want.z, 1e-6) << k.active;
  }
}

namespace {

i16 terrain_bumps(i32 c, i32 r) { return (i16)(40.0f * sinf(0.37f * (f32)c) * cosf(0.29f * (f32)r) + 7 * ((c * 7 + r * 3) % 5)); }

// Same answer from the terrain and from its expansion into a mesh (ids mapped back).
void expect_same(i32 got_t, const PhysicsShapeHit& ht, i32 got_m, const PhysicsShapeHit& hm, const std::vector<u32>& ids,
                 f32 tol, const char* what, u32 i) {
  ASSERT_EQ(got_t, got_m) << what << " " << i;
  if (!got_t) return;
  EXPECT_NEAR(ht.fraction, hm.fraction, tol) << what << " " << i;
  if (fabsf(ht.fraction - hm.fraction) == 0.0f && ht.triangle_index != (i32)ids[(u32)hm.triangle_index]) {
    // A tie between triangles at the same fraction (a shape starting in touch, a box face landing
    // on a ridge) may resolve to either: the walks differ in order.
    return;
  }
  EXPECT_NEAR(ht.point.x, hm.point.x, 10 * tol) << what << " " << i;
  EXPECT_NEAR(ht.point.y, hm.point.y, 10 * tol) << what << " " << i;
  EXPECT_NEAR(ht.point.z, hm.point.z, 10 * tol) << what << " " << i;
}

}  // namespace

TEST(PhysicsTerrainQuery, EveryQueryEqualsTheMeshQueryOnItsExpansion) {
  LaneScope lane;
  TestTerrain tt;
  // 37 × 29 cells (several patches and a partial tile), mixed diagonals and a few holes.
  terrain_build(&tt, 37, 29, v3{0.5f, 0.01f, 0.7f}, terrain_bumps, [](i32 c, i32 r) { return (u32)((c + 2 * r) % 3 == 0); },
                [](i32 c, i32 r, u32 k) { return !((c * 5 + r * 11 + (i32)k) % 23 == 0); });
  const TerrainCollider* t = &tt.t;
  Mesh m;
  std::vector<u32> ids;
  expand(t, &m, &ids);
  std::mt19937 rng(5);
  std::uniform_real_distribution<f32> ux(-2.0f, 20.5f), uz(-2.0f, 22.0f), uy(-0.6f, 1.2f), rr(0.05f, 0.6f), ang(-1, 1);
  for (u32 i = 0; i < 3000; ++i) {
    PhysicsShapeHit ht, hm;
    v3 o = {ux(rng), uy(rng) + 0.8f, uz(rng)}, e = {ux(rng), uy(rng) - 0.8f, uz(rng)};
    if (i % 10 == 0) e.x = o.x, e.z = o.z;  // straight down
    v3 d = v3_sub(e, o);
    i32 a = P::physics_ray_terrain(t, o, d, 1.0f, &ht), b = P::physics_ray_mesh(m.blob, o, d, 1.0f, &hm);
    expect_same(a, ht, b, hm, ids, 1e-5f, "ray", i);
    if (a && b) { EXPECT_EQ(ht.triangle_index, (i32)ids[(u32)hm.triangle_index]) << i; }
    v3 p = {ux(rng), uy(rng), uz(rng)};
    f32 maxd = rr(rng) * 4;
    a = P::physics_closest_point_terrain(t, p, maxd, &ht), b = P::physics_closest_point_mesh(m.blob, p, maxd, &hm);
    expect_same(a, ht, b, hm, ids, 1e-5f, "closest", i);
    if (i % 3 != 0) continue;
    f32 r = rr(rng);
    quat q = quat_normalize(quat{ang(rng), ang(rng), ang(rng), 1});
    Collider shapes[3] = {sphere(r), box(v3{r, r * 0.5f, r * 0.7f}), capsule(v3{0, -r, 0}, v3{0, r, 0}, r * 0.5f)};
    for (const Collider& s : shapes) {
      EXPECT_EQ(P::physics_overlap_terrain(t, &s, p, q), P::physics_overlap_mesh(m.blob, &s, p, q)) << i;
      a = P::physics_cast_terrain(t, &s, o, q, d, 1.0f, &ht), b = P::physics_cast_mesh(m.blob, &s, o, q, d, 1.0f, &hm);
      expect_same(a, ht, b, hm, ids, 1e-5f, "cast", i);
    }
  }
}

// The wheel ground rays against a brute force over every triangle with the facing filter: the
// tree walk, a list of the leaves near the ray and the terrain's patch walk all find the nearest
// triangle that faces closely enough along `up`, on a steep terrain with holes and its expansion.
TEST(PhysicsTerrainQuery, WheelRaysEqualAFilteredBruteForce) {
  LaneScope lane;
  TestTerrain tt;
  terrain_build(&tt, 37, 29, v3{0.5f, 0.03f, 0.7f}, terrain_bumps, [](i32 c, i32 r) { return (u32)((c + 2 * r) % 3 == 0); },
                [](i32 c, i32 r, u32 k) { return !((c * 5 + r * 11 + (i32)k) % 23 == 0); });
  const TerrainCollider* t = &tt.t;
  Mesh m;
  std::vector<u32> ids;
  expand(t, &m, &ids);
  const PhysMeshNode* nodes = phys_mesh_nodes(m.blob);
  auto facing = [](v3 a, v3 b, v3 c, v3 up, f32 k) {
    v3 n = v3_cross(v3_sub(b, a), v3_sub(c, a));
    f32 un = v3_dot(up, n);
    return un > 0.0f && un * un > k * k * v3_len_sq(n);
  };
  std::mt19937 rng(142);
  std::uniform_real_distribution<f32> ux(-1.0f, 19.5f), uz(-1.0f, 21.0f), uy(-0.5f, 1.5f), tilt(-0.6f, 0.6f);
  const f32 ks[] = {-0.3f, 0.0f, 0.5f, 0.85f, 0.97f};
  u32 hits = 0, filtered = 0;
  for (u32 i = 0; i < 3000; ++i) {
    v3 o = {ux(rng), uy(rng) + 1.5f, uz(rng)};
    v3 d = {tilt(rng), -2.5f - (f32)(i % 3), tilt(rng)};
    if (i % 4 == 0) d.x = d.z = 0.0f;
    v3 up = v3_scale(v3_sub(v3{0, 0, 0}, d), 1.0f / sqrtf(v3_len_sq(d)));
    if (i % 5 == 0) up = v3_scale(up, -1.0f);  // faces point away from it: nothing counts
    f32 k = ks[i % 5 == 0 ? 1 : (i / 5) % 5];
    // Brute force: every triangle of the expansion, the lowest index on equal fractions.
    f32 best = 1.0f;
    i32 best_tri = -1;
    bool plain = false;
    for (u32 j = 0; j < m.count(); ++j) {
      v3 a, b, c;
      m.tri(j, &a, &b, &c);
      f32 f = P::phys_ray_triangle(a, b, c, o, d);
      if (f < 1.0f) plain = true;
      if (!facing(a, b, c, up, k)) continue;
      if (f < best) best = f, best_tri = (i32)j;
    }
    // The leaves whose boxes the segment's box touches, in node order.
    v3 e = v3_add(o, d), lo = v3_min(o, e), hi = v3_max(o, e);
    std::vector<u32> near;
    for (u32 n = 0; n < m.blob->node_count; ++n)
      if ((nodes[n].data & 3u) == 3u && nodes[n].lower.x <= hi.x && lo.x <= nodes[n].upper.x &&
          nodes[n].lower.y <= hi.y && lo.y <= nodes[n].upper.y && nodes[n].lower.z <= hi.z && lo.z <= nodes[n].upper.z)
        near.push_back(n);
    PhysicsShapeHit hm, hl, ht;
    i32 gm = P::phys_wheel_ray_mesh(m.blob, o, d, 1.0f, up, k, &hm);
    i32 gl = P::phys_wheel_ray_mesh_leaves(m.blob, near.data(), (u32)near.size(), o, d, 1.0f, up, k, &hl);
    i32 gt = P::phys_wheel_ray_terrain(t, o, d, 1.0f, up, k, &ht);
    ASSERT_EQ(gm, best_tri >= 0) << i;
    ASSERT_EQ(gl, gm) << i;
    ASSERT_EQ(gt, gm) << i;
    if (plain && best_tri < 0) filtered++;
    if (!gm) continue;
    hits++;
    for (const PhysicsShapeHit* h : {&hm, &hl, &ht}) EXPECT_EQ(h->fraction, best) << i;
    v3 a, b, c;
    m.tri((u32)hm.triangle_index, &a, &b, &c);
    if (hm.triangle_index != best_tri && P::phys_ray_triangle(a, b, c, o, d) == best) continue;  // a tie
    EXPECT_EQ(hm.triangle_index, best_tri) << i;
    EXPECT_EQ(hl.triangle_index, best_tri) << i;
    EXPECT_EQ(ht.triangle_index, (i32)ids[(u32)best_tri]) << i;
    EXPECT_GT(v3_dot(hm.normal, up), fabsf(k) - 1e-6f) << i;
  }
  printf("wheel rays: %u hits, %u rays whose triangles the filter turned away\n", hits, filtered);
  EXPECT_GT(hits, 800u);
  EXPECT_GT(filtered, 500u);  // rays whose only triangles the filter turned away
}

// Listed leaves are tested in list order: on equal fractions the earlier leaf's triangle wins, and
// a ray through listed leaves it misses reports nothing.
TEST(PhysicsMeshQuery, WheelRayLeafListsKeepTheirOrder) {
  LaneScope lane;
  Mesh m;
  for (u32 i = 0; i < 16; ++i) {  // 16 copies of one upward triangle: at least two leaves
    u32 base = (u32)m.v.size();
    m.v.insert(m.v.end(), {v3{-1, 0, -1}, v3{0, 0, 1}, v3{1, 0, -1}});
    m.t.insert(m.t.end(), {base, base + 1, base + 2});
  }
  m.cook();
  const PhysMeshNode* nodes = phys_mesh_nodes(m.blob);
  std::vector<u32> leaves;
  for (u32 n = 0; n < m.blob->node_count; ++n)
    if ((nodes[n].data & 3u) == 3u && (nodes[n].data >> 2)) leaves.push_back(n);
  ASSERT_GE(leaves.size(), 2u);
  v3 o = {0, 1, 0}, d = {0, -2, 0}, up = {0, 1, 0};
  auto first_source = [&](u32 node) { return (i32)phys_mesh_source_triangles(m.blob)[nodes[node].offset * 8u]; };
  for (u32 order = 0; order < 2; ++order) {
    std::vector<u32> list = leaves;
    if (order) std::reverse(list.begin(), list.end());
    PhysicsShapeHit h;
    ASSERT_EQ(P::phys_wheel_ray_mesh_leaves(m.blob, list.data(), (u32)list.size(), o, d, 1.0f, up, 0.5f, &h), 1);
    EXPECT_EQ(h.fraction, 0.5f);
    EXPECT_EQ(h.triangle_index, first_source(list[0])) << order;
  }
  PhysicsShapeHit h;
  EXPECT_EQ(P::phys_wheel_ray_mesh_leaves(m.blob, leaves.data(), (u32)leaves.size(), v3{5, 1, 5}, d, 1.0f, up, 0.5f, &h), 0);
  EXPECT_EQ(P::phys_wheel_ray_mesh_leaves(m.blob, leaves.data(), (u32)leaves.size(), o, d, 1.0f, v3{0, -1, 0}, 0.0f, &h), 0);
}

TEST(PhysicsTerrainQuery, RaysAgreeWithBulletHeightField) {
  LaneScope lane;
  // Bullet 3.24 cuts every cell of a height field the way our diagonal bit 1 does.
  const i32 n = 64;
  TestTerrain tt;
  terrain_build(&tt, n, n, v3{0.25f, 0.01f, 0.25f}, terrain_bumps, [](i32, i32) { return 1u; });
  Mesh probe;
  std::vector<u32> ids;
  std::vector<float> hf((size_t)(n + 1) * (n + 1));
  f32 lo = 1e9f, hi = -1e9f;
  for (i32 j = 0; j <= n; ++j)
    for (i32 i = 0; i <= n; ++i) {
      f32 y = (f32)tt.heights[(size_t)i + (size_t)(n + 1) * j] * 0.01f;
      hf[(size_t)i + (size_t)(n + 1) * j] = y;
      lo = std::min(lo, y), hi = std::max(hi, y);
    }
  btHeightfieldTerrainShape field(n + 1, n + 1, hf.data(), 1.0f, lo, hi, 1, PHY_FLOAT, false);
  field.setLocalScaling(btVector3(0.25f, 1, 0.25f));
  // Bullet centres the field on its origin; ours starts at (0, 0, 0).
  btTransform pose(btQuaternion(0, 0, 0, 1), btVector3(n * 0.125f, (lo + hi) * 0.5f, n * 0.125f));
  btCollisionObject obj;
  obj.setCollisionShape(&field);
  obj.setWorldTransform(pose);
  std::mt19937 rng(9);
  std::uniform_real_distribution<f32> u(-1.0f, 17.0f), uy(-0.6f, 0.6f);
  u32 compared = 0;
  for (u32 i = 0; i < 5000; ++i) {
    v3 o = {u(rng), uy(rng) + 1.0f, u(rng)}, e = {u(rng), uy(rng) - 1.0f, u(rng)};
    if (i % 8 == 0) e.x = o.x, e.z = o.z;
    v3 d = v3_sub(e, o);
    PhysicsShapeHit h;
    i32 ours = P::physics_ray_terrain(&tt.t, o, d, 1.0f, &h);
    btCollisionWorld::ClosestRayResultCallback cb(bt(o), bt(e));
    cb.m_flags = btTriangleRaycastCallback::kF_FilterBackfaces;
    btTransform from(btQuaternion(0, 0, 0, 1), bt(o)), to(btQuaternion(0, 0, 0, 1), bt(e));
    btCollisionWorld::rayTestSingle(from, to, &obj, &field, pose, cb);
    if (ours != (i32)cb.hasHit()) {
      // Only a graze of the grid's outer boundary may differ.
      v3 p = ours ? h.point : v3_add(o, v3_scale(d, cb.m_closestHitFraction));
      f32 edge = std::min(std::min(p.x, 16.0f - p.x), std::min(p.z, 16.0f - p.z));
      EXPECT_LT(fabsf(edge), 1e-4f) << i;
      continue;
    }
    if (!ours) continue;
    ++compared;
    EXPECT_NEAR(h.fraction, cb.m_closestHitFraction, 2e-5) << i;
  }
  printf("terrain rays: %u hits compared with btHeightfieldTerrainShape\n", compared);
  EXPECT_GT(compared, 2000u);
}

TEST(PhysicsTerrainQuery, EdgeCases) {
  LaneScope lane;
  TestTerrain flat;
  terrain_build(&flat, 20, 20, v3{1, 0.01f, 1}, [](i32, i32) { return (i16)0; }, nullptr,
                [](i32 c, i32 r, u32) { return !(c == 5 && r == 5); });
  const TerrainCollider* t = &flat.t;
  PhysicsShapeHit h;
  // Straight down: one cell; from below pointing up passes through; a hole lets a ray through.
  ASSERT_EQ(P::physics_ray_terrain(t, v3{3.25f, 1, 4.75f}, v3{0, -2, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(h.triangle_index / 2, 3 + 4 * 20);
  EXPECT_EQ(h.normal.y, 1.0f);
  EXPECT_EQ(P::physics_ray_terrain(t, v3{3.25f, -1, 4.75f}, v3{0, 2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_ray_terrain(t, v3{5.5f, 1, 5.5f}, v3{0, -2, 0}, 1, &h), 0);
  // Strict max fraction; fractions never above 1; outside the box; parallel outside.
  EXPECT_EQ(P::physics_ray_terrain(t, v3{3.25f, 1, 4.75f}, v3{0, -2, 0}, 0.5f, &h), 0);
  EXPECT_EQ(P::physics_ray_terrain(t, v3{30, 1, 4}, v3{0, -2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_ray_terrain(t, v3{-5, 1, 30}, v3{10, -2, 0}, 1, &h), 0);
  // From outside the grid, entering at the box, along a cell boundary in z.
  ASSERT_EQ(P::physics_ray_terrain(t, v3{-4, 0.5f, 7}, v3{8, -1, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  EXPECT_EQ(h.triangle_index / 2 / 20, 7);  // the cell on the higher-z side
  // Exactly through a cell corner.
  ASSERT_EQ(P::physics_ray_terrain(t, v3{2, 1, 2}, v3{4, -2, 4}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.5f);
  // Huge and NaN coordinates are ordinary misses (no undefined conversion).
  EXPECT_EQ(P::physics_ray_terrain(t, v3{3e38f, 1, 3e38f}, v3{-3e38f, -2, -3e38f}, 1, &h), 0);
  EXPECT_EQ(P::physics_ray_terrain(t, v3{NAN, 1, 4}, v3{0, -2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_closest_point_terrain(t, v3{NAN, 1, 4}, 5, &h), 0);
  ASSERT_EQ(P::physics_closest_point_terrain(t, v3{-1e30f, 0, 3}, 3e30f, &h), 1);
  EXPECT_EQ(h.point.x, 0.0f);
  Collider s = sphere(0.5f);
  EXPECT_EQ(P::physics_cast_terrain(t, &s, v3{1e30f, 1, NAN}, quat{}, v3{0, -2, 0}, 1, &h), 0);
  // A point above a cell's diagonal, equally near both triangles, takes the smaller id.
  ASSERT_EQ(P::physics_closest_point_terrain(t, v3{8.5f, 1, 8.5f}, 2, &h), 1);
  EXPECT_EQ(h.triangle_index, (8 + 8 * 20) * 2);
  EXPECT_EQ(h.fraction, 1.0f);
  // A cast starting in touch: 0 with a zero normal; sliding over the flat: +y face normal.
  ASSERT_EQ(P::physics_cast_terrain(t, &s, v3{3, 0.5f, 3}, quat{}, v3{1, -1, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  EXPECT_EQ(v3_len_sq(h.normal), 0.0f);
  ASSERT_EQ(P::physics_cast_terrain(t, &s, v3{3, 1.5f, 3}, quat{}, v3{4, -2, 0}, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6);
  EXPECT_NEAR(h.normal.y, 1.0f, 1e-6);
  // Overlap: a box outside the grid; a box touching from below.
  Collider b = box(v3{0.5f, 0.5f, 0.5f});
  EXPECT_EQ(P::physics_overlap_terrain(t, &b, v3{-3, 0, -3}, quat{}), 0);
  EXPECT_EQ(P::physics_overlap_terrain(t, &b, v3{2.5f, -0.5f, 2.5f}, quat{}), 1);
  EXPECT_EQ(P::physics_overlap_terrain(t, &b, v3{2.5f, -0.5001f, 2.5f}, quat{}), 0);
  // Refusals.
  TerrainCollider bad = *t;
  bad.scale.y = 0;
  Collider terrain_kind = {};
  terrain_kind.type = ColliderType_Terrain;
  LogCapture log;
  EXPECT_EQ(P::physics_ray_terrain(&bad, v3{1, 1, 1}, v3{0, -2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_closest_point_terrain(&bad, v3{1, 1, 1}, 1, &h), 0);
  EXPECT_EQ(P::physics_cast_terrain(t, &terrain_kind, v3{1, 1, 1}, quat{}, v3{0, -2, 0}, 1, &h), 0);
  EXPECT_EQ(P::physics_overlap_terrain(&bad, &s, v3{1, 1, 1}, quat{}), 0);
  EXPECT_EQ(P::physics_closest_point_terrain(t, v3{1, 1, 1}, -1, &h), 0);
  EXPECT_TRUE(log.has("physics_ray_terrain: a cooked terrain with positive scale"));
  EXPECT_TRUE(log.has("physics_closest_point_terrain: a cooked terrain with positive scale"));
  EXPECT_TRUE(log.has("physics_cast_terrain: a cooked terrain and a sphere, capsule, box or hull shape"));
  EXPECT_TRUE(log.has("physics_overlap_terrain: a cooked terrain and a sphere, capsule, box or hull shape"));
  EXPECT_EQ(log.messages.size(), 4u);
}

// On a thread that is no lane (only the small fallback arena) casts and overlaps still answer: their
// working memory is bounded and lives on the call stack.
TEST(PhysicsTerrainQuery, CastsAnswerOnAThreadThatIsNoLane) {
  TestTerrain tt;
  {
    LaneScope lane;
    terrain_build(&tt, 300, 40, v3{0.5f, 0.01f, 0.5f}, terrain_bumps);
  }
  i32 cast = -1, overlap = -1;
  std::thread([&] {
    Collider s = capsule(v3{0, -0.3f, 0}, v3{0, 0.3f, 0}, 0.2f);
    PhysicsShapeHit h;
    cast = P::physics_cast_terrain(&tt.t, &s, v3{3, 3, 3}, quat{}, v3{140, -4, 15}, 1, &h);
    Collider big = capsule(v3{0, -0.3f, 0}, v3{0, 0.3f, 0}, 1.0f);
    overlap = P::physics_overlap_terrain(&tt.t, &big, v3{40, 0, 10}, quat{});
  }).join();
  EXPECT_EQ(cast, 1);
  EXPECT_EQ(overlap, 1);
}

TEST(PhysicsTerrainQuery, SeveralSectionsStartFromTheSectionsSortedByEntry) {
  LaneScope lane;
  TestTerrain tt;
  terrain_build(&tt, 4100, 12, v3{0.1f, 0.01f, 0.1f}, terrain_bumps);
  ASSERT_EQ(tt.t.sections_per_row, 2);
  Collider s = sphere(0.2f);
  PhysicsShapeHit h;
  // Crossing the section boundary at x = 409.6 from both sides.
  for (f32 dir : {1.0f, -1.0f}) {
    v3 o = {409.6f - dir * 3.0f, 1.5f, 0.6f};
    v3 d = {dir * 6.0f, -2.5f, 0.01f};
    i32 a = P::physics_cast_terrain(&tt.t, &s, o, quat{}, d, 1, &h);
    ASSERT_EQ(a, 1);
    // Brute force over the triangles near the path.
    v3 axes[3];
    P::phys_query_quat_axes(quat{}, axes);
    PhysSupportShape sup;
    P::phys_support_from_collider(&sup, &s, axes, o);
    f32 T = 1;
    for (u32 id = 0; id < 4100u * 12 * 2; ++id) {
      v3 p0, p1, p2, pt, nm;
      P::phys_terrain_triangle(&tt.t, id, &p0, &p1, &p2);
      if (p0.x < 403 || p0.x > 416) continue;
      if (v3_dot(v3_cross(v3_sub(p1, p0), v3_sub(p2, p0)), d) > 0) continue;
      P::phys_cast_triangle(&sup, p0, p1, p2, d, &T, &pt, &nm);
    }
    EXPECT_EQ(h.fraction, T);
    PhysicsShapeHit r;
    ASSERT_EQ(P::physics_ray_terrain(&tt.t, o, d, 1, &r), 1);
    EXPECT_GE(r.fraction, h.fraction);
  }
}
