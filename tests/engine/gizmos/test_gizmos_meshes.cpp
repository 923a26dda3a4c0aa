// The gizmo mesh kinds: the wire forms' vertex and index counts and bounds, each edge once, and
// the two made meshes' counts, bounds, unit normals and outward winding.
#include <gtest/gtest.h>
#include <math.h>

#include <set>
#include <utility>

#include "engine/gizmos/gizmos_meshes.h"

// Runs the mesh generators into fixed stack arrays and checks the numbers they write. The wire
// kinds come from a table: each form fills positions and index pairs, and its returned vertex
// count must agree with the separate count functions. The two triangle meshes instead go through a
// struct that points at the test's arrays and brings back counts and bounds.
TEST(GizmoMeshes, WireFormsCountsBoundsAndDistinctEdges) {
  struct Case {
    u32 kind, vertices, indices;
    // Only the lower y bound varies: the hemisphere starts at y = 0, while the other bounds are
    // 0.5 either side of the origin.
    f32 lo_y;
  } cases[] = {
      {GIZMO_KIND_CUBE, 8, 24, -0.5f},     {GIZMO_KIND_SPHERE, 96, 192, -0.5f}, {GIZMO_KIND_HEMISPHERE, 66, 128, 0.0f},
      {GIZMO_KIND_CYLINDER, 64, 136, -0.5f}, {GIZMO_KIND_CONE, 33, 72, -0.5f},
  };
  for (const Case& c : cases) {
    f32 pos[GIZMO_WIRE_MAX_VERTICES][3], lo[3], hi[3];
    u16 idx[GIZMO_WIRE_MAX_INDICES];
    const u32 n = gizmos_wire_form(c.kind, pos, idx, lo, hi);
    EXPECT_EQ(n, c.vertices) << c.kind;
    EXPECT_EQ(gizmos_wire_vertex_count(c.kind), c.vertices);
    EXPECT_EQ(gizmos_wire_index_count(c.kind), c.indices);
    for (u32 k = 0; k < 3; k++) {
      EXPECT_NEAR(hi[k], 0.5f, 1e-6f) << c.kind << " axis " << k;
      EXPECT_NEAR(lo[k], k == 1 ? c.lo_y : -0.5f, 1e-6f) << c.kind << " axis " << k;
    }
    std::set<std::pair<u16, u16>> edges;
    for (u32 i = 0; i < c.indices; i += 2) {
      ASSERT_LT(idx[i], n);
      ASSERT_LT(idx[i + 1], n);
      EXPECT_NE(idx[i], idx[i + 1]);
      // Ordering each pair makes (a, b) and (b, a) the same entry, so an edge drawn twice in
      // either direction leaves the set short of indices / 2 (12 for the cube's 24).
      edges.insert({std::min(idx[i], idx[i + 1]), std::max(idx[i], idx[i + 1])});
    }
    EXPECT_EQ(edges.size(), c.indices / 2) << c.kind;
  }
  EXPECT_EQ(gizmos_wire_index_count(GIZMO_KIND_QUARTER_RING), 0u);
}

TEST(GizmoMeshes, QuarterRingAndOctant) {
  // Sized for the octant, the larger mesh, and reused for the ring.
  f32 pos[GIZMO_OCTANT_VERTICES][3], nrm[GIZMO_OCTANT_VERTICES][3];
  u16 idx[GIZMO_OCTANT_INDICES];
  for (int which = 0; which < 2; which++) {
    GizmoMadeMesh m = {pos, nrm, idx, 0, 0, {}, {}};
    if (which) gizmos_sphere_octant(&m);
    else gizmos_quarter_ring(&m);
    EXPECT_EQ(m.vertex_count, which ? 153u : 98u);
    EXPECT_EQ(m.index_count, which ? 768u : 288u);
    for (u32 v = 0; v < m.vertex_count; v++) {
      const f32 len = sqrtf(nrm[v][0] * nrm[v][0] + nrm[v][1] * nrm[v][1] + nrm[v][2] * nrm[v][2]);
      EXPECT_NEAR(len, 1.0f, 1e-5f);
      for (u32 k = 0; k < 3; k++) {
        EXPECT_GE(pos[v][k], m.bounds_min[k] - 1e-6f);
        EXPECT_LE(pos[v][k], m.bounds_max[k] + 1e-6f);
      }
      const f32 r = sqrtf(pos[v][0] * pos[v][0] + pos[v][1] * pos[v][1] + pos[v][2] * pos[v][2]);
      // The ring alternates its vertices, even ones on the inner radius and odd ones on the outer.
      if (which) EXPECT_NEAR(r, 0.45f, 1e-5f);
      else EXPECT_NEAR(r, v % 2 ? 0.5f : 0.46f, 1e-5f);
    }
    // Every triangle faces the way its corners' normals do and has an area.
    u32 uses[GIZMO_OCTANT_VERTICES] = {};
    for (u32 t = 0; t < m.index_count; t += 3) {
      const f32* a = pos[idx[t]];
      const f32* b = pos[idx[t + 1]];
      const f32* c = pos[idx[t + 2]];
      const f32 u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const f32 n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
      const f32* an = nrm[idx[t]];
      // The cross product is twice the triangle's area long, so its dot with the first corner's
      // normal is negative for reversed winding and near zero for a collapsed triangle.
      EXPECT_GT(n[0] * an[0] + n[1] * an[1] + n[2] * an[2], 1e-7f) << (which ? "octant" : "ring") << " triangle " << t / 3;
      for (u32 k = 0; k < 3; k++) uses[idx[t + k]]++;
    }
    // A vertex that no triangle uses would still pass the radius and bounds checks above.
    for (u32 v = 0; v < m.vertex_count; v++) EXPECT_GT(uses[v], 0u) << v;
  }
}
