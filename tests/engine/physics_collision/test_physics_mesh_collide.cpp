// Mesh collide and the triangle kernels: edge cases of the sphere, capsule and hull kernels,
// inner-edge suppression, merging, the triangle cache, a terrain against the same terrain as an
// explicit mesh, and boxes, spheres and hulls on a bumpy mesh and a height field against Bullet 3
// (btBvhTriangleMeshShape, btHeightfieldTerrainShape through contactPairTest).
#include "collision_test_util.h"
#include "terrain_test_util.h"

#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace coll_test;
using namespace terrain_test;
namespace P = phys_sse42;

namespace {

struct Cooked {
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator alloc = {};
  PhysicsMeshBlob* blob = nullptr;
  std::vector<v3> v;
  std::vector<u32> t;
  Cooked() { arena_allocator(&alloc, arena); }
  ~Cooked() { arena_destroy(arena); }
  void cook() { blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc); }
};

// n × n quads over [-half, half]², heights y(x, z), +y up.
void grid(Cooked* c, u32 n, f32 half, const std::function<f32(f32, f32)>& y) {
  for (u32 j = 0; j <= n; ++j)
    for (u32 i = 0; i <= n; ++i) {
      f32 x = -half + 2 * half * (f32)i / (f32)n, z = -half + 2 * half * (f32)j / (f32)n;
      c->v.push_back(v3{x, y(x, z), z});
    }
  for (u32 j = 0; j < n; ++j)
    for (u32 i = 0; i < n; ++i) {
      u32 a = j * (n + 1) + i, b = a + 1, cc = a + n + 1, d = cc + 1;
      c->t.insert(c->t.end(), {a, cc, b, b, cc, d});
    }
  c->cook();
}

struct Record {
  PhysMeshRecord r = {};
  std::vector<PhysMeshCacheEntry> cache = std::vector<PhysMeshCacheEntry>(PHYS_MESH_TRIANGLE_CAP);
  Record() {
    r.query_lower = v3{3e38f, 3e38f, 3e38f};
    r.query_upper = v3{-3e38f, -3e38f, -3e38f};
    r.triangle_cache = cache.data();
  }
};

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

std::vector<PhysMeshRawManifold> collide(const PhysicsMeshBlob* mesh, const TerrainCollider* terrain, const Collider& c,
                                         v3 pos, quat rot, f32 speculative, Record* rec = nullptr, v3 mesh_pos = {0, 0, 0}) {
  Record local;
  Record* r = rec ? rec : &local;
  std::vector<PhysMeshRawManifold> out(64);
  u32 n = P::physics_mesh_collide(mesh, terrain, mesh_pos, quat{0, 0, 0, 1}, &c, pos, rot, 0, speculative, &r->r,
                                  out.data(), 64, nullptr);
  out.resize(std::min(n, 64u));
  return out;
}

f32 deepest(const std::vector<PhysMeshRawManifold>& ms, v3* normal = nullptr) {
  f32 d = 1e30f;
  for (const auto& m : ms)
    for (u32 j = 0; j < m.point_count; ++j)
      if (m.points[j].separation < d) {
        d = m.points[j].separation;
        if (normal) *normal = m.normal;
      }
  return d;
}

PhysTriContact kernel_out(std::vector<PhysTriPoint>* pool) {
  pool->assign(64, PhysTriPoint{});
  PhysTriContact c = {};
  c.points = pool->data();
  return c;
}

TEST(PhysicsMeshKernels, SphereTriangleCodesMarginAndOneSidedness) {
  std::vector<PhysTriPoint> pool;
  v3 p0 = {0, 0, 0}, p1 = {0, 0, 1}, p2 = {1, 0, 0};  // +y up
  struct Case { v3 c; u32 count; u8 code; f32 sep; };
  Case cases[] = {
      {{0.2f, 0.1f, 0.2f}, 1, 1, 0.0f},        // on the face
      {{0.2f, 0.12f, 0.2f}, 1, 1, 0.02f},      // 0.02 apart: still a point
      {{0.2f, 0.1201f, 0.2f}, 0, 0, 0},        // a little further: none
      {{0.2f, -0.01f, 0.2f}, 0, 0, 0},         // centre behind the plane, however deep
      {{-0.05f, 0.05f, 0.5f}, 1, 3, 0},        // edge p0-p1 (along z)
      {{0.55f, 0.05f, 0.55f}, 1, 4, 0},        // edge p1-p2
      {{0.5f, 0.05f, -0.05f}, 1, 5, 0},        // edge p2-p0 (along x)
      {{-0.05f, 0.05f, -0.05f}, 1, 6, 0},      // vertex p0
      {{-0.05f, 0.05f, 1.05f}, 1, 7, 0},
      {{1.05f, 0.05f, -0.05f}, 1, 8, 0},
  };
  for (const Case& k : cases) {
    PhysTriContact c = kernel_out(&pool);
    P::phys_sphere_triangle(&c, 4, p0, p1, p2, k.c, 0.1f, 0.02f);
    ASSERT_EQ(c.count, k.count) << k.c.x << " " << k.c.y << " " << k.c.z;
    if (!k.count) continue;
    EXPECT_EQ(c.code, k.code);
    if (k.code == 1) {
      EXPECT_NEAR(c.points[0].separation, k.sep, 1e-6f);
    }
  }
}

TEST(PhysicsMeshKernels, CapsuleLyingFlatAndHullFaceContacts) {
  std::vector<PhysTriPoint> pool;
  v3 p0 = {-2, 0, -2}, p1 = {0, 0, 2}, p2 = {2, 0, -2};
  PhysTriContact c = kernel_out(&pool);
  PhysGjkCache cache = {};
  P::phys_capsule_triangle(&c, 4, p0, p1, p2, v3{-0.3f, 0.1f, 0}, v3{0.3f, 0.1f, 0}, 0.1f, 0.02f, &cache);
  ASSERT_EQ(c.count, 2u);
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.points[0].key, 0x00000000u);
  EXPECT_EQ(c.points[1].key, 0x00010001u);
  EXPECT_NEAR(c.points[0].separation, 0.0f, 1e-6f);
  // Hanging over the edge at z = -2 (edge 2, p2-p0): the clipped end lies on that edge.
  c = kernel_out(&pool);
  cache = {};
  P::phys_capsule_triangle(&c, 4, p0, p1, p2, v3{0, 0.1f, -1.5f}, v3{0, 0.1f, -2.5f}, 0.1f, 0.02f, &cache);
  ASSERT_EQ(c.count, 2u);
  EXPECT_NEAR(c.points[1].position.z, -2.0f, 1e-5f);
  // A box flat inside a large triangle: four points at its bottom corners, equal separations;
  // with the speculative switch off, 0.01 above gives nothing.
  HullBoxData data;
  HullView view;
  P::phys_box_hull_fill(&view, &data, v3{0, 0, 0}, v3{0.1f, 0.1f, 0.1f});
  PhysHullTables tables;
  P::phys_hull_edge_tables(&tables, &view);
  std::vector<PhysTriPolyVertex> pa(PHYS_TRI_POLY_MAX), pb(PHYS_TRI_POLY_MAX);
  v3 lift = {0, -0.099f, 0};  // the triangle 1 mm into the box
  PhysTriAxisState st = {};
  c = kernel_out(&pool);
  P::phys_hull_triangle(&c, 32, v3_add(p0, lift), v3_add(p1, lift), v3_add(p2, lift), &view, &tables, 0.005f, 0.02f, 1,
                        &st, pa.data(), pb.data());
  ASSERT_EQ(c.count, 4u);
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_NEAR(c.points[j].separation, -0.001f, 1e-6f);
    EXPECT_NEAR(fabsf(c.points[j].position.x), 0.1f, 1e-6f);
    EXPECT_NEAR(fabsf(c.points[j].position.z), 0.1f, 1e-6f);
  }
  EXPECT_NEAR(c.normal.y, 1.0f, 1e-6f);
  // The same pose again gives the same keys.
  std::vector<u32> keys;
  for (u32 j = 0; j < 4; ++j) keys.push_back(c.points[j].key);
  c = kernel_out(&pool);
  P::phys_hull_triangle(&c, 32, v3_add(p0, lift), v3_add(p1, lift), v3_add(p2, lift), &view, &tables, 0.005f, 0.02f, 1,
                        &st, pa.data(), pb.data());
  for (u32 j = 0; j < 4; ++j) EXPECT_EQ(c.points[j].key, keys[j]);
  v3 above = {0, -0.11f, 0};
  st = {};
  c = kernel_out(&pool);
  P::phys_hull_triangle(&c, 32, v3_add(p0, above), v3_add(p1, above), v3_add(p2, above), &view, &tables, 0.005f, 0.02f,
                        0, &st, pa.data(), pb.data());
  EXPECT_EQ(c.count, 0u);
}

// One run of the hull kernel: points (keys and separations), normal, code and the axis state after.
struct HullRun {
  u32 count = 0;
  u8 code = 0;
  v3 normal = {0, 0, 0};
  std::vector<std::pair<u32, f32>> points;
  PhysTriAxisState state = {};
};

HullRun hull_run(const HullView* view, const PhysHullTables* tables, const v3 tri[3], PhysTriAxisState state,
                 u32 spec = 1) {
  std::vector<PhysTriPoint> pool;
  std::vector<PhysTriPolyVertex> pa(PHYS_TRI_POLY_MAX), pb(PHYS_TRI_POLY_MAX);
  PhysTriContact c = kernel_out(&pool);
  P::phys_hull_triangle(&c, 4, tri[0], tri[1], tri[2], view, tables, 0.005f, 0.02f, spec, &state, pa.data(), pb.data());
  HullRun r;
  r.count = c.count;
  r.code = c.code;
  r.normal = c.normal;
  for (u32 j = 0; j < c.count; ++j) r.points.push_back({c.points[j].key, c.points[j].separation});
  r.state = state;
  return r;
}

bool same_run(const HullRun& a, const HullRun& b) {
  return a.count == b.count && a.code == b.code && a.points == b.points && a.normal.x == b.normal.x &&
         a.normal.y == b.normal.y && a.normal.z == b.normal.z && a.state.kind == b.state.kind &&
         a.state.first == b.state.first && a.state.second == b.state.second &&
         a.state.separation == b.state.separation;
}

TEST(PhysicsMeshKernels, HullKernelReusesTheCachedAxis) {
  HullBoxData data;
  HullView view;
  P::phys_box_hull_fill(&view, &data, v3{0, 0, 0}, v3{0.1f, 0.07f, 0.05f});
  PhysTriAxisState none = {};
  PhysHullTables tables;
  P::phys_hull_edge_tables(&tables, &view);
  u32 bottom = 0;
  for (u32 f = 0; f < view.face_count; ++f)
    if (view.planes[f].y < -0.5f) bottom = f;
  auto lifted = [](const v3 base[3], v3 by, v3 out[3]) {
    for (u32 i = 0; i < 3; ++i) out[i] = v3_add(base[i], by);
  };
  const v3 large[3] = {{-2, 0, -2}, {0, 0, 2}, {2, 0, -2}};      // +y up, wider than the box
  const v3 tilted[3] = {{-2, -0.004f, -2}, {0, 0.004f, 2}, {2, -0.004f, -2}};  // a box corner lies deepest
  const v3 small[3] = {{-0.03f, 0, -0.02f}, {0, 0, 0.03f}, {0.03f, 0, -0.02f}};  // inside its bottom face
  struct Case {
    const char* what;
    const v3* base;
    v3 first, second;        // where the triangle is moved for the first and the second run
    u8 kind;                 // axis kind after the first run
    u32 count, code;         // contact of the second run
    bool kept;               // the second run keeps the state byte for byte
  };
  const Case cases[] = {
      {"apart along the triangle normal", large, {0, -0.1f, 0}, {0, -0.101f, 0}, 1, 0, 0, true},
      {"resting on the triangle's face", tilted, {0, -0.069f, 0}, {0, -0.068f, 0}, 1, 4, PHYS_TRI_FACE, false},
      {"apart along a hull face", small, {0.155f, 0, 0}, {0.156f, 0, 0}, 2, 0, 0, true},
      {"a small triangle on the hull's face", small, {0, -0.068f, 0}, {0, -0.0685f, 0}, 2, 3, PHYS_TRI_HULL_FACE,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    v3 a[3], b[3];
    lifted(k.base, k.first, a);
    lifted(k.base, k.second, b);
    HullRun first = hull_run(&view, &tables, a, none);
    ASSERT_EQ(first.state.kind, k.kind);
    HullRun again = hull_run(&view, &tables, b, first.state), fresh = hull_run(&view, &tables, b, none);
    EXPECT_EQ(again.count, k.count);
    EXPECT_EQ(again.code, k.code);
    if (k.kept) {
      EXPECT_EQ(memcmp(&again.state, &first.state, sizeof(first.state)), 0);
      EXPECT_NE(fresh.state.separation, first.state.separation);  // a full search would have measured anew
    } else {
      EXPECT_EQ(again.state.kind, k.kind);
      ASSERT_EQ(again.points.size(), first.points.size());
      for (u32 j = 0; j < again.count; ++j) EXPECT_EQ(again.points[j].first, first.points[j].first);
      EXPECT_TRUE(same_run(again, fresh));
    }
  }
  // A cached axis whose separation holds settles the triangle without the full search: the box on
  // the tilted triangle makes a triangle-face contact afresh, but the cached bottom face of the box
  // gives a hull-face contact; and the small triangle's hull-face contact becomes a triangle-face
  // contact under a cached triangle normal.
  v3 t[3];
  lifted(tilted, v3{0, -0.069f, 0}, t);
  PhysTriAxisState face = {-0.001f, 2, 0, (u8)bottom, 0, 0};
  EXPECT_EQ(hull_run(&view, &tables, t, none).code, PHYS_TRI_FACE);
  HullRun cached = hull_run(&view, &tables, t, face);
  EXPECT_EQ(cached.code, PHYS_TRI_HULL_FACE);
  EXPECT_EQ(cached.count, 4u);
  lifted(small, v3{0, -0.068f, 0}, t);
  PhysTriAxisState normal = {-0.002f, 1, 0, 0, 0, 0};
  EXPECT_EQ(hull_run(&view, &tables, t, none).code, PHYS_TRI_HULL_FACE);
  cached = hull_run(&view, &tables, t, normal);
  EXPECT_EQ(cached.code, PHYS_TRI_FACE);
  EXPECT_EQ(cached.count, 3u);
  // Far from the cached separation the full search runs again.
  PhysTriAxisState stale = {-0.05f, 2, 0, (u8)bottom, 0, 0};
  lifted(tilted, v3{0, -0.069f, 0}, t);
  EXPECT_TRUE(same_run(hull_run(&view, &tables, t, stale), hull_run(&view, &tables, t, none)));

  // Random triangles around the box: the same pose run again with the state it left gives the same
  // contact and state as a fresh run, for every axis kind; a pose apart on its axis that moves a
  // little keeps its state.
  std::mt19937 rng(56);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  u32 seen[5][2] = {};
  for (u32 round = 0; round < 4000; ++round) {
    v3 dir = {u(rng), u(rng), u(rng)};
    if (v3_len_sq(dir) < 0.05f) continue;
    dir = v3_scale(dir, 1.0f / sqrtf(v3_len_sq(dir)));
    f32 dist = 0.05f + 0.1f * (u(rng) + 1.0f);
    v3 c = v3_scale(dir, -dist);
    v3 tri[3];
    for (u32 i = 0; i < 3; ++i) tri[i] = v3_add(c, v3_scale(v3{u(rng), u(rng), u(rng)}, 0.15f));
    v3 n = v3_cross(v3_sub(tri[1], tri[0]), v3_sub(tri[2], tri[0]));
    if (v3_dot(n, dir) < 0.0f) std::swap(tri[1], tri[2]);
    u32 spec = round & 1;
    HullRun first = hull_run(&view, &tables, tri, none, spec);
    u8 kind = first.state.kind;
    if (kind == 0 || kind > 3) continue;
    seen[kind][first.count > 0]++;
    HullRun again = hull_run(&view, &tables, tri, first.state, spec);
    ASSERT_TRUE(same_run(again, first)) << "round " << round << " kind " << (u32)kind;
    if (first.count == 0) {
      v3 nudge = v3_scale(dir, -1e-4f), moved[3];
      for (u32 i = 0; i < 3; ++i) moved[i] = v3_add(tri[i], nudge);
      HullRun kept = hull_run(&view, &tables, moved, first.state, spec);
      EXPECT_EQ(kept.count, 0u);
      EXPECT_EQ(memcmp(&kept.state, &first.state, sizeof(first.state)), 0) << "round " << round;
    }
  }
  for (u32 kind = 1; kind <= 3; ++kind)
    for (u32 touching = 0; touching < 2; ++touching)
      EXPECT_GT(seen[kind][touching], 0u) << "kind " << kind << (touching ? " touching" : " apart");
}

// A unit normal in the xy plane whose dot product with +y is exactly `dot` in float.
v3 tilted_normal(f32 dot) { return v3{sqrtf(1.0f - dot * dot), dot, 0}; }

TEST(PhysicsMeshContact, ManifoldMatchingBandAndKeys) {
  const v3 up = {0, 1, 0};
  struct Case {
    const char* what;
    std::vector<v3> old_normals, new_normals;
    std::vector<i32> match;  // previous manifold each new one takes its friction from, -1 none
  };
  const Case cases[] = {
      {"a dot product of exactly 0.995 is outside the band", {up}, {tilted_normal(0.995f)}, {-1}},
      {"just inside the band", {up}, {tilted_normal(0.9951f)}, {0}},
      {"equal products: the lower index", {up, up}, {up}, {0}},
      {"a taken manifold feeds no second one", {up, up}, {up, up, up}, {0, 1, -1}},
      {"the closest normal wins", {tilted_normal(0.996f), tilted_normal(0.9999f)}, {up}, {1}},
      {"a taken closest leaves the next in the band", {up, tilted_normal(0.997f)}, {up, up}, {0, 1}},
      {"no previous manifolds", {}, {up}, {-1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<PhysMeshManifold> old(k.old_normals.size());
    for (u32 i = 0; i < old.size(); ++i) {
      old[i] = {};
      old[i].normal = k.old_normals[i];
      old[i].friction_impulse = v3{(f32)(i + 1), 0, 0};
      old[i].twist_impulse = (f32)(i + 1) * 10;
    }
    std::vector<PhysMeshRawManifold> raw(k.new_normals.size());
    for (u32 i = 0; i < raw.size(); ++i) {
      raw[i] = {};
      raw[i].normal = k.new_normals[i];
    }
    std::vector<PhysMeshManifold> out(raw.size());
    std::vector<u8> marks(old.size() + 1, 0xAA);
    P::phys_mesh_match_manifolds(raw.data(), (u32)raw.size(), old.data(), (u32)old.size(), marks.data(), v3{0, 0, 0},
                                 v3{0, 1, 0}, out.data());
    for (u32 i = 0; i < out.size(); ++i) {
      i32 m = k.match[i];
      EXPECT_EQ(out[i].friction_impulse.x, m < 0 ? 0.0f : (f32)(m + 1)) << "new " << i;
      EXPECT_EQ(out[i].twist_impulse, m < 0 ? 0.0f : (f32)(m + 1) * 10) << "new " << i;
    }
  }

  // Points take the impulses of the first untaken previous point with both keys equal; anchors are
  // measured from each body's centre.
  PhysMeshManifold old = {};
  old.normal = up;
  old.point_count = 4;
  const u32 keys[4][2] = {{7, 1}, {7, 1}, {8, 1}, {9, 2}};
  for (u32 j = 0; j < 4; ++j) {
    old.points[j].feature_a = keys[j][0];
    old.points[j].feature_b = keys[j][1];
    old.points[j].normal_impulse = (f32)(j + 1);
    old.points[j].relax_impulse = (f32)(j + 1) / 2;
  }
  PhysMeshRawManifold raw = {};
  raw.normal = up;
  raw.point_count = 4;
  const u32 fresh_keys[4][2] = {{7, 1}, {7, 1}, {7, 1}, {9, 1}};
  const f32 expect[4] = {1, 2, 0, 0};  // two old points with keys (7, 1); none with (9, 1)
  for (u32 j = 0; j < 4; ++j) {
    raw.points[j].position = v3{(f32)j, 0, 0};
    raw.points[j].separation = -0.001f * (f32)j;
    raw.points[j].feature_a = fresh_keys[j][0];
    raw.points[j].feature_b = fresh_keys[j][1];
  }
  PhysMeshManifold out;
  u8 mark = 0;
  P::phys_mesh_match_manifolds(&raw, 1, &old, 1, &mark, v3{1, 0, 0}, v3{0, 1, 0}, &out);
  EXPECT_EQ(mark, 1);
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_EQ(out.points[j].normal_impulse, expect[j]) << j;
    EXPECT_EQ(out.points[j].relax_impulse, expect[j] / 2) << j;
    EXPECT_EQ(out.points[j].separation, out.points[j].base_separation);
    EXPECT_EQ(out.points[j].anchor_a.x, (f32)j - 1.0f);
    EXPECT_EQ(out.points[j].anchor_b.y, -1.0f);
  }
  // Outside the band the points start from zero even with equal keys.
  raw.normal = tilted_normal(0.995f);
  P::phys_mesh_match_manifolds(&raw, 1, &old, 1, &mark, v3{0, 0, 0}, v3{0, 0, 0}, &out);
  EXPECT_EQ(mark, 0);
  for (u32 j = 0; j < 4; ++j) EXPECT_EQ(out.points[j].normal_impulse, 0.0f);
}

TEST(PhysicsMeshCollide, SharedEdgesMergingAndTheCache) {
  LaneScope lane;
  Cooked flat;
  grid(&flat, 4, 1.0f, [](f32, f32) { return 0.0f; });
  // A sphere resting on the shared edge of two coplanar triangles: one contact.
  auto ms = collide(flat.blob, nullptr, sphere(0.1f), v3{0.25f, 0.1f, 0.25f}, quat{0, 0, 0, 1}, 0.02f);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].point_count, 1u);
  EXPECT_NEAR(ms[0].points[0].separation, 0.0f, 1e-6f);  // geometric: no offset
  // A box over four quads: one manifold (normals within the band), four points.
  ms = collide(flat.blob, nullptr, box(v3{0.1f, 0.1f, 0.1f}), v3{0.5f, 0.099f, 0.5f}, quat{0, 0, 0, 1}, 0.02f);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].point_count, 4u);
  EXPECT_NEAR(deepest(ms), -0.001f, 1e-5f);
  // A step in the surface makes two manifolds.
  Cooked step;
  grid(&step, 8, 1.0f, [](f32 x, f32) { return x > 0.01f ? 0.0f : (x < -0.01f ? 0.0f : 0.0f); });
  Cooked fold;
  grid(&fold, 8, 1.0f, [](f32 x, f32) { return x > 0 ? 0.3f * x : 0.0f; });
  ms = collide(fold.blob, nullptr, box(v3{0.1f, 0.1f, 0.1f}), v3{0.0f, 0.095f, 0.05f}, quat{0, 0, 0, 1}, 0.02f);
  EXPECT_EQ(ms.size(), 2u);
  // Folds of the surface under a box: triangle normals within the 0.996 band (cos 5.1°) merge
  // into one manifold, a sharper fold makes two.
  struct Fold { f32 degrees; size_t manifolds; };
  for (Fold f : {Fold{2.0f, 1}, Fold{4.5f, 1}, Fold{6.0f, 2}, Fold{15.0f, 2}}) {
    f32 slope = tanf(f.degrees * 3.14159265f / 180.0f);
    Cooked bent;
    grid(&bent, 8, 1.0f, [slope](f32 x, f32) { return x > 0 ? slope * x : 0.0f; });
    auto got = collide(bent.blob, nullptr, box(v3{0.1f, 0.05f, 0.1f}), v3{0.0f, 0.049f, 0.05f}, quat{0, 0, 0, 1}, 0.02f);
    EXPECT_EQ(got.size(), f.manifolds) << f.degrees << " degrees";
  }
  // The cache: a move inside the fattened box keeps it; leaving rebuilds it.
  Record rec;
  collide(flat.blob, nullptr, sphere(0.1f), v3{0.3f, 0.1f, 0.3f}, quat{0, 0, 0, 1}, 0.02f, &rec);
  v3 lower = rec.r.query_lower;
  u32 count = rec.r.triangle_count;
  EXPECT_GT(count, 0u);
  collide(flat.blob, nullptr, sphere(0.1f), v3{0.33f, 0.1f, 0.3f}, quat{0, 0, 0, 1}, 0.02f, &rec);
  EXPECT_EQ(rec.r.query_lower.x, lower.x);
  collide(flat.blob, nullptr, sphere(0.1f), v3{0.6f, 0.1f, 0.3f}, quat{0, 0, 0, 1}, 0.02f, &rec);
  EXPECT_NE(rec.r.query_lower.x, lower.x);
  // Another kind of shape is refused with the message.
  LogCapture log;
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  EXPECT_EQ(collide(flat.blob, nullptr, tri, v3{0, 0, 0}, quat{0, 0, 0, 1}, 0.02f).size(), 0u);
  EXPECT_TRUE(log.has("physics_mesh_collide: the shape is not a sphere, capsule, box or hull"));
}

// A terrain and the same terrain as an explicit mesh (ids and the corner table) give the same
// triangles and the same contact points and separations.
TEST(PhysicsMeshCollide, TerrainMatchesItsExpansionIntoAMesh) {
  LaneScope lane;
  TestTerrain t;
  terrain_build(&t, 12, 12, v3{0.1f, 0.004f, 0.1f}, [](i32 c, i32 r) { return (i16)((c * 7 + r * 3) % 9); },
                [](i32 c, i32 r) { return (u32)((c * r) & 1); });
  // The grid's samples are the mesh's vertices, numbered as the terrain numbers them.
  Cooked m;
  for (i32 r = 0; r <= 12; ++r)
    for (i32 c = 0; c <= 12; ++c) m.v.push_back(v3{c * 0.1f, t.heights[(size_t)c + 13 * r] * 0.004f, r * 0.1f});
  for (u32 id = 0; id < 12 * 12 * 2; ++id) {
    v3 p[3];
    u32 ids[3];
    P::phys_terrain_triangle(&t.t, id, &p[0], &p[1], &p[2]);
    P::phys_terrain_vertex_ids(&t.t, id, ids);
    for (u32 c = 0; c < 3; ++c) {
      ASSERT_EQ(m.v[ids[c]].x, p[c].x);
      ASSERT_EQ(m.v[ids[c]].y, p[c].y);
      ASSERT_EQ(m.v[ids[c]].z, p[c].z);
      m.t.push_back(ids[c]);
    }
  }
  m.cook();
  ASSERT_NE(m.blob, nullptr);
  std::mt19937 rng(3);
  std::uniform_real_distribution<f32> u(0.2f, 1.0f);
  u32 compared = 0;
  for (u32 round = 0; round < 40; ++round) {
    v3 pos = {u(rng), 0.02f + 0.02f * u(rng), u(rng)};
    quat q = quat_normalize(quat{0.1f * u(rng), u(rng), 0.1f * u(rng), 1});
    Collider c = round % 2 ? box(v3{0.04f, 0.03f, 0.05f}) : sphere(0.04f);
    auto a = collide(nullptr, &t.t, c, pos, q, 0.02f);
    auto b = collide(m.blob, nullptr, c, pos, q, 0.02f);
    std::vector<std::array<f32, 4>> pa, pb;
    for (auto& x : a)
      for (u32 j = 0; j < x.point_count; ++j) pa.push_back({x.points[j].position.x, x.points[j].position.y, x.points[j].position.z, x.points[j].separation});
    for (auto& x : b)
      for (u32 j = 0; j < x.point_count; ++j) pb.push_back({x.points[j].position.x, x.points[j].position.y, x.points[j].position.z, x.points[j].separation});
    ASSERT_EQ(pa.size(), pb.size()) << "round " << round;
    for (auto& p : pa) {
      bool found = false;
      for (auto& q2 : pb)
        found |= fabsf(p[0] - q2[0]) < 1e-5f && fabsf(p[1] - q2[1]) < 1e-5f && fabsf(p[2] - q2[2]) < 1e-5f &&
                 fabsf(p[3] - q2[3]) < 1e-5f;
      EXPECT_TRUE(found) << "round " << round;
    }
    compared += (u32)pa.size();
  }
  EXPECT_GT(compared, 40u);
}

// A terrain with holes and its expansion into a mesh, each pair keeping its cache while a sphere
// and a box glide over them with a speculative reach that runs past the cached box: every step
// gives the same contact points and separations.
TEST(PhysicsMeshCollide, TerrainWithHolesMatchesItsMeshAlongAPath) {
  LaneScope lane;
  TestTerrain t;
  auto present = [](i32 c, i32 r, u32 k) { return ((c * 5 + r * 3 + (i32)k) % 7) != 0; };
  terrain_build(&t, 24, 24, v3{0.05f, 0.002f, 0.05f}, [](i32 c, i32 r) { return (i16)((c * 7 + r * 3) % 9); },
                [](i32 c, i32 r) { return (u32)((c + r * r) & 1); }, present);
  Cooked m;
  for (i32 r = 0; r <= 24; ++r)
    for (i32 c = 0; c <= 24; ++c) m.v.push_back(v3{c * 0.05f, t.heights[(size_t)c + 25 * r] * 0.002f, r * 0.05f});
  for (u32 id = 0; id < 24 * 24 * 2; ++id) {
    u32 cell = id >> 1;
    if (!present((i32)(cell % 24), (i32)(cell / 24), id & 1u)) continue;
    u32 ids[3];
    P::phys_terrain_vertex_ids(&t.t, id, ids);
    m.t.insert(m.t.end(), {ids[0], ids[1], ids[2]});
  }
  m.cook();
  ASSERT_NE(m.blob, nullptr);
  auto points = [](const std::vector<PhysMeshRawManifold>& ms) {
    std::vector<std::array<f32, 4>> out;
    for (auto& x : ms)
      for (u32 j = 0; j < x.point_count; ++j)
        out.push_back({x.points[j].position.x, x.points[j].position.y, x.points[j].position.z, x.points[j].separation});
    return out;
  };
  u32 compared = 0, past_box = 0;
  for (u32 shape = 0; shape < 2; ++shape) {
    Collider c = shape ? box(v3{0.02f, 0.015f, 0.025f}) : sphere(0.02f);
    Record rt, rm;
    for (u32 step = 0; step < 60; ++step) {
      f32 s = (f32)step / 59.0f;
      v3 pos = {0.1f + 0.95f * s, 0.03f, 0.15f + 0.9f * s * s};
      quat q = quat_normalize(quat{0.05f, 0.3f * s, 0.02f, 1});
      f32 spec = step % 3 == 0 ? 0.09f : 0.02f;
      auto a = points(collide(nullptr, &t.t, c, pos, q, spec, &rt));
      auto b = points(collide(m.blob, nullptr, c, pos, q, spec, &rm));
      past_box += pos.x - 0.03f - spec < rt.r.query_lower.x || pos.z - 0.03f - spec < rt.r.query_lower.z ||
                  pos.x + 0.03f + spec > rt.r.query_upper.x || pos.z + 0.03f + spec > rt.r.query_upper.z;
      ASSERT_EQ(a.size(), b.size()) << "shape " << shape << " step " << step;
      for (auto& p : a) {
        bool found = false;
        for (auto& p2 : b)
          found |= fabsf(p[0] - p2[0]) < 1e-5f && fabsf(p[1] - p2[1]) < 1e-5f && fabsf(p[2] - p2[2]) < 1e-5f &&
                   fabsf(p[3] - p2[3]) < 1e-5f;
        EXPECT_TRUE(found) << "shape " << shape << " step " << step;
      }
      compared += (u32)a.size();
    }
  }
  EXPECT_GT(compared, 100u);
  EXPECT_GT(past_box, 0u);
}

// ---- against Bullet -------------------------------------------------------------------------

struct BulletDeepest : btCollisionWorld::ContactResultCallback {
  btScalar depth = 1e30f;
  btVector3 normal;
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int, int,
                           const btCollisionObjectWrapper*, int, int) override {
    if (cp.getDistance() < depth) {
      depth = cp.getDistance();
      // Normal on B points from B to A; make it point from the static shape to the piece.
      normal = w0->getCollisionObject()->getCollisionShape()->isConcave() ? -cp.m_normalWorldOnB : cp.m_normalWorldOnB;
    }
    return 0;
  }
};

f32 bullet_deepest(btCollisionShape* ground, const btTransform& ground_pose, btCollisionShape* piece, v3 pos, quat q,
                   v3* normal) {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld world(&dispatcher, &broadphase, &config);
  btCollisionObject a, b;
  a.setCollisionShape(ground);
  a.setWorldTransform(ground_pose);
  b.setCollisionShape(piece);
  b.setWorldTransform(btTransform(btQuaternion(q.x, q.y, q.z, q.w), btVector3(pos.x, pos.y, pos.z)));
  world.addCollisionObject(&a);
  world.addCollisionObject(&b);
  BulletDeepest cb;
  world.contactPairTest(&b, &a, cb);
  *normal = v3{(f32)cb.normal.x(), (f32)cb.normal.y(), (f32)cb.normal.z()};
  // The callback saw B (the piece) first: its normal on B points from the ground to the piece.
  return (f32)cb.depth;
}

// Boxes, spheres and hulls pressed into a bumpy mesh and into a height field: the deepest
// penetration and its normal agree with Bullet's.
TEST(PhysicsMeshCollide, DeepestPointsAgreeWithBullet) {
  LaneScope lane;
  auto height = [](f32 x, f32 z) { return 0.05f * sinf(2.0f * x) * cosf(1.5f * z); };
  Cooked m;
  grid(&m, 24, 1.2f, height);
  btTriangleMesh tm;
  for (size_t i = 0; i < m.t.size(); i += 3) {
    v3 a = m.v[m.t[i]], b = m.v[m.t[i + 1]], c = m.v[m.t[i + 2]];
    tm.addTriangle(btVector3(a.x, a.y, a.z), btVector3(b.x, b.y, b.z), btVector3(c.x, c.y, c.z));
  }
  btBvhTriangleMeshShape bt_mesh(&tm, true);
  // The height field: 49 × 49 samples of 0.05 m, cut from (col + 1, row) to (col, row + 1) as
  // Bullet cuts its quads; Bullet centres the grid on its local origin.
  const i32 n = 48;
  const f32 cell = 0.05f, unit = 0.001f;
  TestTerrain t;
  terrain_build(&t, n, n, v3{cell, unit, cell},
                [&](i32 c, i32 r) { return (i16)lrintf(height(c * cell - 1.2f, r * cell - 1.2f) / unit); },
                [](i32, i32) { return 1u; });
  std::vector<float> hf((size_t)(n + 1) * (n + 1));
  for (size_t i = 0; i < hf.size(); ++i) hf[i] = (float)t.heights[i] * unit;
  f32 lo = *std::min_element(hf.begin(), hf.end()), hi = *std::max_element(hf.begin(), hf.end());
  btHeightfieldTerrainShape bt_field(n + 1, n + 1, hf.data(), 1.0f, lo, hi, 1, PHY_FLOAT, false);
  bt_field.setLocalScaling(btVector3(cell, 1, cell));
  btTransform field_pose(btQuaternion(0, 0, 0, 1), btVector3(0, (lo + hi) * 0.5f, 0));
  v3 terrain_at = {-1.2f, 0, -1.2f};  // our terrain's corner origin, so both lie over the same ground

  Arena* arena = arena_create(16ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  v3 pts[8] = {{0.05f, 0.02f, 0.03f}, {-0.04f, 0.03f, 0.02f}, {0.03f, -0.05f, 0.04f}, {-0.03f, -0.02f, -0.05f},
               {0.0f, 0.06f, 0.0f}, {0.02f, 0.0f, -0.06f}, {-0.06f, 0.0f, 0.01f}, {0.01f, -0.06f, -0.01f}};
  HullBuildDesc hd = {pts, 8, 0, 0};
  HullBlob* hull = nullptr;
  ASSERT_EQ(hull_build(&hd, &alloc, &hull), (u32)HULL_BUILD_OK);
  std::vector<btVector3> hv;
  for (auto& p : pts) hv.push_back(btVector3(p.x, p.y, p.z));
  btConvexHullShape bt_hull(&hv[0].x(), 8, sizeof(btVector3));
  bt_hull.setMargin(0);
  btBoxShape bt_box(btVector3(0.05f, 0.03f, 0.04f));
  bt_box.setMargin(0);
  btSphereShape bt_sphere(0.05f);

  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  u32 compared = 0, bullet_edges = 0;
  for (u32 round = 0; round < 150; ++round) {
    u32 kind = round % 3;
    Collider c = kind == 0 ? box(v3{0.05f, 0.03f, 0.04f}) : (kind == 1 ? sphere(0.05f) : Collider{});
    if (kind == 2) {
      c.type = ColliderType_Hull;
      c.hull.hull = hull;
      c.hull.scale = 1.0f;
    }
    btCollisionShape* piece = kind == 0 ? (btCollisionShape*)&bt_box : (kind == 1 ? (btCollisionShape*)&bt_sphere : &bt_hull);
    f32 x = 0.8f * u(rng), z = 0.8f * u(rng);
    quat q = quat_normalize(quat{0.2f * u(rng), u(rng), 0.2f * u(rng), 1.0f});
    bool field = round >= 75;
    // Lower the piece until it touches, then press it 3 mm further.
    auto depth_at = [&](f32 yy) {
      return field ? deepest(collide(nullptr, &t.t, c, v3{x, yy, z}, q, 0.0f, nullptr, terrain_at))
                   : deepest(collide(m.blob, nullptr, c, v3{x, yy, z}, q, 0.0f));
    };
    f32 y = 0.25f;
    while (depth_at(y - 0.001f) > 0.0f) y -= 0.001f;
    f32 lo_y = y - 0.001f;
    for (u32 i = 0; i < 16; ++i) {
      f32 mid = 0.5f * (y + lo_y);
      if (depth_at(mid) > 0.0f) y = mid;
      else lo_y = mid;
    }
    v3 pos = {x, y - 0.003f, z}, ours_n = {0, 0, 0}, bt_n;
    f32 ours = field ? deepest(collide(nullptr, &t.t, c, pos, q, 0.0f, nullptr, terrain_at), &ours_n)
                     : deepest(collide(m.blob, nullptr, c, pos, q, 0.0f), &ours_n);
    f32 theirs = field ? bullet_deepest(&bt_field, field_pose, piece, pos, q, &bt_n)
                       : bullet_deepest(&bt_mesh, btTransform::getIdentity(), piece, pos, q, &bt_n);
    ASSERT_LT(ours, 0.0f) << round;
    ASSERT_LT(theirs, 0.0f) << round;
    // Bullet's height field has no inner-edge correction: a hull pressed in near a cell edge may
    // get the edge's normal there, far from the surface's. Those answers are not compared.
    v3 up = {-0.1f * cosf(2 * x) * cosf(1.5f * z), 1.0f, 0.075f * sinf(2 * x) * sinf(1.5f * z)};
    up = v3_scale(up, 1.0f / sqrtf(v3_len_sq(up)));
    if (v3_dot(bt_n, up) < 0.95f) {
      ++bullet_edges;
      continue;
    }
    EXPECT_NEAR(ours, theirs, 6e-4f) << "round " << round << " kind " << kind << (field ? " field" : " mesh");
    EXPECT_GT(v3_dot(ours_n, bt_n), 0.98f) << "round " << round << " kind " << kind;
    ++compared;
  }
  EXPECT_LE(bullet_edges, 6u);
  EXPECT_EQ(compared + bullet_edges, 150u);
  arena_destroy(arena);
}

}  // namespace
