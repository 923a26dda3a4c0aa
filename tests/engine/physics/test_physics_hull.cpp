/*
 * Runs the convex hull code at three instruction set levels, sse42, avx and avx2, and expects the
 * same answers from each. The tests build hulls by hand or from a box, write them as blobs, then
 * open the blobs as views or pass them to the validator. The topology check and the brute-force
 * searches are separate reference implementations, so they must not call the code they judge.
 * Blobs come from one arena that lives as long as the process, and a view points into its blob, so
 * the blob has to outlive it.
 */
#include "physics_test_util.h"

#include <gtest/gtest.h>

#include <random>

using namespace phys_test;

namespace {

// Lets one test body loop over the builds; name only labels failures. The tests compare support
// with a search over faces and support_soa with a search over vertices, so the two return
// different kinds of index.
struct LevelOps {
  const char* name;
  u32 (*support)(const HullView*, v3);
  u32 (*support_soa)(const HullView*, v3);
  bool (*validate)(const HullBlob*);
  HullView* (*view_init)(HullView*, const HullBlob*);
};

const LevelOps kLevels[] = {
    {"sse42", phys_sse42::hull_support, phys_sse42::hull_support_soa, phys_sse42::hull_validate, phys_sse42::hull_view_init},
    {"avx", phys_avx::hull_support, phys_avx::hull_support_soa, phys_avx::hull_validate, phys_avx::hull_view_init},
    {"avx2", phys_avx2::hull_support, phys_avx2::hull_support_soa, phys_avx2::hull_validate, phys_avx2::hull_view_init},
};

// The arena is created on the first call and shared by later ones. Nothing destroys it, so blobs
// from all tests add up within its 64 MiB.
Allocator heap_allocator() {
  static Arena* arena = arena_create(64ull << 20, 0);
  Allocator a;
  arena_allocator(&a, arena);
  return a;
}

// Independent topology check: twins pair up, loops close on their face, consecutive half-edges
// share a vertex, faces wind counter-clockwise seen from outside, vertices lie on their faces,
// Euler's formula holds and every vertex edge starts at its vertex.
void expect_valid_topology(const HullView& v) {
  u32 H = v.half_edge_count;
  ASSERT_EQ(H % 2, 0u);
  // The counts are cast to signed because the running sum can go below zero: a tetrahedron gives 4
  // - 6 = -2, then + 4 = 2. A box gives 8 - 12 + 6 = 2.
  EXPECT_EQ((i32)v.vertex_count - (i32)(H / 2) + (i32)v.face_count, 2);
  std::vector<int> seen(H, 0);
  for (u32 h = 0; h < H; ++h) {
    const HullHalfEdge& e = v.half_edges[h];
    EXPECT_EQ(v.half_edges[e.twin].twin, h);
    // Both halves of an edge sit side by side, at 2e and 2e + 1, so flipping the lowest bit of an
    // index finds the twin.
    EXPECT_EQ(e.twin, h ^ 1u);
    // The twin starts where this half-edge ends.
    EXPECT_EQ(v.half_edges[e.twin].vertex, v.half_edges[e.next].vertex) << "half-edge " << h;
  }
  for (u32 f = 0; f < v.face_count; ++f) {
    v4 p = v.planes[f];
    v3 n = {p.x, p.y, p.z};
    EXPECT_NEAR(v3_len_sq(n), 1.0f, 1e-6f);
    u32 h = v.face_edges[f], count = 0;
    std::vector<v3> loop;
    do {
      EXPECT_EQ(v.half_edges[h].face, f);
      seen[h]++;
      loop.push_back(v.vertices[v.half_edges[h].vertex]);
      h = v.half_edges[h].next;
      // A broken next link could circle without ever returning to the first half-edge. No valid
      // loop is longer than H, so the walk gives up there.
      ASSERT_LT(++count, H + 1);
    } while (h != v.face_edges[f]);
    ASSERT_GE(loop.size(), 3u);
    for (v3 q : loop) EXPECT_NEAR(v3_dot(n, q), p.w, 1e-5f);
    // The cross products around a closed loop add up to twice its area vector, wherever the origin
    // lies. That vector points along the outward normal only if the loop runs counter-clockwise.
    v3 area = {0, 0, 0};
    for (size_t i = 0; i < loop.size(); ++i) area = v3_add(area, v3_cross(loop[i], loop[(i + 1) % loop.size()]));
    EXPECT_GT(v3_dot(area, n), 0.0f) << "face " << f << " winds clockwise";
    EXPECT_LT(v3_dot(n, v.center) - p.w, 0.0f);
  }
  // One visit per half-edge proves that the face loops split the whole set between them, with none
  // shared or left over.
  for (u32 h = 0; h < H; ++h) EXPECT_EQ(seen[h], 1) << "half-edge " << h << " in no loop or in several";
  for (u32 i = 0; i < v.vertex_count; ++i) EXPECT_EQ(v.half_edges[v.vertex_edges[i]].vertex, i);
}

// The corner tetrahedron with its right angle at the origin, simple enough that every derived
// value can be worked out by hand.
HullData tetrahedron() {
  HullData d;
  d.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Faces: z = 0 (0,2,1), y = 0 (0,1,3), x = 0 (0,3,2), slanted (1,2,3).
  const u8 faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  // Edges in order: (0,1) (1,2) (2,0) (0,3) (1,3) (2,3); half-edge 2e runs a->b, 2e+1 b->a.
  const u8 edges[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
  d.half_edges.resize(12);
  d.face_edges.resize(4);
  // Gives the half-edge that runs from a to b, or 255 if there is no such edge. For 2 to 1 it
  // meets edge 1, stored as (1,2), in reverse and returns 2 * 1 + 1 = 3.
  auto find = [&](u8 a, u8 b) -> u8 {
    for (u8 e = 0; e < 6; ++e) {
      if (edges[e][0] == a && edges[e][1] == b) return 2 * e;
      if (edges[e][0] == b && edges[e][1] == a) return 2 * e + 1;
    }
    return 255;
  };
  // Each directed edge belongs to one face, so four faces of three fill all 12 half-edges once.
  // Face 0 starts with 0 to 2, which is half-edge 5; its next is 3 (2 to 1) and its twin is 4.
  for (u8 f = 0; f < 4; ++f) {
    for (u8 k = 0; k < 3; ++k) {
      u8 h = find(faces[f][k], faces[f][(k + 1) % 3]);
      u8 nx = find(faces[f][(k + 1) % 3], faces[f][(k + 2) % 3]);
      d.half_edges[h] = HullHalfEdge{nx, (u8)(h ^ 1), faces[f][k], f};
    }
    d.face_edges[f] = find(faces[f][0], faces[f][1]);
    v3 a = d.vertices[faces[f][0]], b = d.vertices[faces[f][1]], c = d.vertices[faces[f][2]];
    // The counter-clockwise order of the face makes this normal point outwards. Face 0 gives y
    // cross x, which is -z.
    v3 n = v3_cross(v3_sub(b, a), v3_sub(c, a));
    n = v3_scale(n, 1.0f / std::sqrt(v3_len_sq(n)));
    d.planes.push_back(v4{n.x, n.y, n.z, v3_dot(n, a)});
  }
  d.vertex_edges.assign(4, 0);
  for (u32 h = 0; h < 12; ++h) d.vertex_edges[d.half_edges[h].vertex] = (u8)h;  // highest-numbered
  d.center = {0.25f, 0.25f, 0.25f};
  d.volume = 1.0f / 6.0f;
  // Three right triangles of area 0.5 and an equilateral one with side sqrt(2), whose area is
  // sqrt(3) / 2.
  d.area = 1.5f + std::sqrt(3.0f) / 2.0f;
  // Distance from the centre to the slanted plane, (1 - 0.75) / sqrt(3), about 0.144. The other
  // three faces are 0.25 away, so this is the smallest.
  d.inner_radius = 0.25f / std::sqrt(3.0f);
  return d;
}

TEST(PhysicsHull, BoxHullTopologyIsValid) {
  HullBoxData data;
  HullView v;
  phys_sse42::phys_box_hull_fill(&v, &data, v3{1, -2, 3}, v3{0.5f, 2, 0.0001f});
  // Half extents are clamped to 0.001.
  EXPECT_NEAR(v.bounds.max.z - v.bounds.min.z, 0.002f, 1e-6f);
  expect_valid_topology(v);
  EXPECT_EQ(v.vertex_count, 8u);
  EXPECT_EQ(v.face_count, 6u);
  // Normals padded with zeros to eight lanes.
  for (u32 i = 6; i < 8; ++i) EXPECT_EQ(v.normals_soa[i], 0.0f);

  // The same box as a cooked blob passes the structural check at every level.
  Allocator a = heap_allocator();
  HullData d = hull_data_from_view(v);
  d.volume = 8 * 0.5f * 2 * 0.001f;
  d.area = 2;
  d.inner_radius = 0.001f;
  HullBlob* blob = hull_blob_write(d, &a);
  for (const LevelOps& ops : kLevels) EXPECT_TRUE(ops.validate(blob)) << ops.name;
}

TEST(PhysicsHull, ValidateRefusesBrokenBlobs) {
  Allocator a = heap_allocator();
  HullData good = tetrahedron();
  HullBlob* blob = hull_blob_write(good, &a);
  for (const LevelOps& ops : kLevels) EXPECT_TRUE(ops.validate(blob)) << ops.name;
  HullView tv;
  phys_sse42::hull_view_init(&tv, blob);
  expect_valid_topology(tv);
  EXPECT_EQ(hull_padded_count(blob->vertex_count), 4u);

  struct Case {
    const char* what;
    // Each edit damages one property of a valid hull, so a refusal can be traced to that property.
    // The lambdas capture nothing, which lets them convert to plain function pointers.
    void (*edit)(HullData&);
  } cases[] = {
      {"centre on a face plane", [](HullData& d) { d.center = {0.0f, 0.3f, 0.3f}; }},
      {"inner radius 0", [](HullData& d) { d.inner_radius = 0; }},
      {"zero volume", [](HullData& d) { d.volume = 0; }},
      {"broken twin", [](HullData& d) { d.half_edges[0].twin = 2; }},
      {"vertex edge of another vertex", [](HullData& d) { d.vertex_edges[0] = d.vertex_edges[1]; }},
      {"loop that skips a vertex", [](HullData& d) { d.half_edges[d.face_edges[0]].next = d.face_edges[0]; }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy so that damage from one case does not carry over into the next.
    HullData d = good;
    c.edit(d);
    HullBlob* b = hull_blob_write(d, &a);
    for (const LevelOps& ops : kLevels) EXPECT_FALSE(ops.validate(b)) << c.what << " at " << ops.name;
  }
  // An odd half-edge count rounds E down before the Euler test: 13 counts as 6 edges.
  HullBlob* odd = hull_blob_write(good, &a);
  odd->half_edge_count = 13;
  EXPECT_TRUE(phys_sse42::hull_validate(odd));
  // 15 counts as 7 edges, and 4 - 7 + 4 = 1 breaks Euler's formula.
  odd->half_edge_count = 15;
  EXPECT_FALSE(phys_sse42::hull_validate(odd));
}

TEST(PhysicsHull, ViewOfACopiedBlob) {
  Allocator a = heap_allocator();
  u32 size = 0;
  HullBlob* blob = hull_blob_write(tetrahedron(), &a, &size);
  HullBlob* copy = (HullBlob*)a.alloc(a.ctx, size, 16, 1);
  memcpy(copy, blob, size);
  // Wiping the original exposes any pointer that still leads back to it: vertex 1 would then read
  // x = 0 instead of 1.
  memset(blob, 0, size);
  HullView v;
  phys_sse42::hull_view_init(&v, copy);
  EXPECT_GE((const u8*)v.vertices, (const u8*)copy);
  EXPECT_LT((const u8*)v.vertices, (const u8*)copy + size);
  EXPECT_FLOAT_EQ(v.vertices[1].x, 1.0f);
  EXPECT_TRUE(phys_sse42::hull_validate(copy));
}

// Brute-force references: first index with the greatest product.
u32 brute_face(const HullView& v, v3 d) {
  u32 best = 0;
  f32 bv = -INFINITY;
  for (u32 f = 0; f < v.face_count; ++f) {
    f32 s = v.planes[f].x * d.x + v.planes[f].y * d.y + v.planes[f].z * d.z;
    if (s > bv) bv = s, best = f;
  }
  return best;
}

u32 brute_vertex(const HullView& v, v3 d) {
  u32 best = 0;
  f32 bv = -INFINITY;
  for (u32 i = 0; i < v.vertex_count; ++i) {
    v3 p = v.vertices[i];
    // The terms are added in the order y, x, z, unlike in brute_face. Float sums depend on order,
    // so changing it can pick another vertex when two products are nearly equal.
    f32 s = p.y * d.y + p.x * d.x + p.z * d.z;
    if (s > bv) bv = s, best = i;
  }
  return best;
}

TEST(PhysicsHull, SupportMatchesBruteForce) {
  Allocator a = heap_allocator();
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1, 1);
  // A hull of 5 vertices (a pyramid) pads its vertex lanes with vertex 0.
  HullData pyr;
  pyr.vertices = {{0, 2, 0}, {1, 0, 1}, {-1, 0, 1}, {-1, 0, -1}, {1, 0, -1}};
  pyr.planes = {{0, -1, 0, 0}, {0.8944272f, 0.4472136f, 0, 0.8944272f}, {-0.8944272f, 0.4472136f, 0, 0.8944272f},
                {0, 0.4472136f, 0.8944272f, 0.8944272f}, {0, 0.4472136f, -0.8944272f, 0.8944272f}};
  // Eight edges make 16 half-edges, left zeroed because the expected answers depend only on planes
  // and vertices. This blob is not a valid hull for the topology checks.
  pyr.half_edges.assign(16, HullHalfEdge{0, 0, 0, 0});
  pyr.vertex_edges.assign(5, 0);
  pyr.face_edges.assign(5, 0);
  HullBlob* pb = hull_blob_write(pyr, &a);
  HullBoxData box;
  HullView boxv;
  phys_sse42::phys_box_hull_fill(&boxv, &box, v3{0, 0, 0}, v3{1, 1, 1});
  HullBlob* tb = hull_blob_write(tetrahedron(), &a);
  for (const LevelOps& ops : kLevels) {
    SCOPED_TRACE(ops.name);
    HullView pv, tv;
    ops.view_init(&pv, pb);
    ops.view_init(&tv, tb);
    for (u32 i = 5; i < 8; ++i) EXPECT_EQ(pv.vertices_soa[i], pv.vertices_soa[0]);
    // The pyramid and tetrahedron views are opened by the level under test, while the box view was
    // filled once by the sse42 code and is shared by all three.
    const HullView* views[] = {&pv, &tv, &boxv};
    for (const HullView* v : views) {
      for (int k = 0; k < 300; ++k) {
        v3 d = {u(rng), u(rng), u(rng)};
        EXPECT_EQ(ops.support(v, d), brute_face(*v, d));
        EXPECT_EQ(ops.support_soa(v, d), brute_vertex(*v, d));
      }
      // Zero length: face 0 and vertex 0; NaN never wins.
      EXPECT_EQ(ops.support(v, v3{0, 0, 0}), 0u);
      EXPECT_EQ(ops.support_soa(v, v3{0, 0, 0}), 0u);
      EXPECT_EQ(ops.support_soa(v, v3{NAN, 0, 0}), 0u);
    }
    // Ties go to the lowest index, inside one lane group and across groups: box vertices 0, 3, 4, 7 have x = +1.
    EXPECT_EQ(ops.support_soa(&boxv, v3{1, 0, 0}), 0u);
    EXPECT_EQ(ops.support_soa(&boxv, v3{0, -1, 0}), 2u);  // 2, 3, 6, 7
    EXPECT_EQ(ops.support_soa(&boxv, v3{0, 0, -1}), 4u);  // 4..7 in the second group
    EXPECT_EQ(ops.support(&boxv, v3{1, 1, 0}), 1u);       // +x and +y tie: face 1 before face 3
    // The pyramid's apex is vertex 0; directions that favour it return 0 although padding repeats it.
    EXPECT_EQ(ops.support_soa(&pv, v3{0, 1, 0}), 0u);
  }
}

}  // namespace
