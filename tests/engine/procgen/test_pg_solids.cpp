// Every generator's output is a closed, outward-wound solid whose volume meets its closed form;
// the polyhedra agree with qhull on volume, area and merged facets.
#include "pg_test_util.h"

#include <math.h>

using namespace pg_test;

static const double PI = 3.14159265358979323846;

class PgSolids : public PgTest {};

// The factor of a regular S-gon's area over its circle's.
static double polygon_factor(u32 S) { return S * sin(2 * PI / S) / (2 * PI); }

TEST_F(PgSolids, ClosedOutwardSolidsMeetTheirVolumes) {
  struct Case {
    PgMesh* mesh;
    double volume;
    double tolerance;
  };
  std::vector<Case> cases;
  // Boxes: the product, with and without face grids.
  {
    PgMesh* m = new_mesh();
    pg_box(m, v3{1, 2, 3}, 1, 1, 1);
    cases.push_back({m, 6.0, 1e-5});
    m = new_mesh();
    pg_box(m, v3{0.5f, 0.25f, 2}, 3, 2, 5);
    cases.push_back({m, 0.25, 1e-5});
  }
  // Revolved profiles closed by the axis: S sin(2pi/S)/(2pi) x pi integral r(y)^2 dy.
  {
    const PgV2 vase[] = {{0, 0}, {0.4f, 0}, {0.48f, 0.4f}, {0.24f, 0.8f}, {0.32f, 1.0f}, {0, 1.0f}};
    for (u32 S : {5u, 12u, 48u}) {
      // Pappus per straight piece: pi/3 (r0^2 + r0 r1 + r1^2) dy.
      double v = 0;
      for (u32 i = 0; i + 1 < 6; ++i) {
        double r0 = vase[i].x, r1 = vase[i + 1].x, dy = vase[i + 1].y - vase[i].y;
        v += PI / 3 * (r0 * r0 + r0 * r1 + r1 * r1) * dy;
      }
      PgMesh* m = new_mesh();
      pg_revolve(m, vase, 6, S, 0, 0);
      cases.push_back({m, polygon_factor(S) * v, 1e-5});
    }
  }
  // Cylinders, cones and frusta: the same factor on the frustum volume.
  {
    struct C {
      f32 rt, rb, h;
      u32 rs, hs;
    } cyl[] = {{0.5f, 0.5f, 2, 16, 1}, {0, 0.45f, 1.5f, 9, 3}, {0.3f, 0.5f, 1, 24, 2}, {0.4f, 0, 0.5f, 7, 1}};
    for (auto& c : cyl) {
      PgCylinderDesc d = {};
      d.radius_top = c.rt, d.radius_bottom = c.rb, d.height = c.h;
      d.radial_segments = c.rs, d.height_segments = c.hs;
      PgMesh* m = new_mesh();
      pg_cylinder(m, &d);
      double v = PI / 3 * c.h * (c.rt * c.rt + c.rt * c.rb + c.rb * c.rb);
      cases.push_back({m, polygon_factor(c.rs) * v, 1e-5});
    }
  }
  // Spheres: the sum of their polygonal frusta.
  {
    for (u32 W : {3u, 8u, 32u}) {
      u32 H = W == 3 ? 2 : W / 2 + 1;
      PgSphereDesc d = {};
      d.radius = 0.5f, d.width_segments = W, d.height_segments = H;
      double v = 0;
      for (u32 i = 0; i < H; ++i) {
        double t0 = PI * i / H, t1 = PI * (i + 1) / H;
        double r0 = 0.5 * sin(t0), r1 = 0.5 * sin(t1), dy = 0.5 * (cos(t0) - cos(t1));
        v += polygon_factor(W) * PI / 3 * (r0 * r0 + r0 * r1 + r1 * r1) * dy;
      }
      PgMesh* m = new_mesh();
      pg_sphere(m, &d);
      cases.push_back({m, v, 1e-5});
    }
  }
  // Polyhedra at every detail: closed, outward (volume checked against qhull below).
  for (u32 kind = 0; kind < 4; ++kind)
    for (u32 detail : {0u, 2u}) {
      PgMesh* m = new_mesh();
      pg_polyhedron(m, kind, 0.5f, detail);
      cases.push_back({m, -1, 0});
    }
  std::vector<const PgMesh*> meshes;
  for (auto& c : cases) meshes.push_back(c.mesh);
  auto res = check_solids(meshes);
  ASSERT_EQ(res.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(res[i].closed, 1) << "case " << i;
    EXPECT_GT(res[i].volume, 0) << "case " << i;
    if (cases[i].volume > 0) {
      EXPECT_NEAR(res[i].volume / cases[i].volume, 1.0, cases[i].tolerance) << "case " << i;
    }
  }
}

TEST_F(PgSolids, RoundBoxLiesAtTheRadiusAndBelowTheSweptVolume) {
  const f32 a = 1.0f, b = 0.6f, c = 0.4f, r = 0.1f;  // inner box a x b x c
  double bound = a * b * c + 2 * r * (a * b + b * c + c * a) + PI * r * r * (a + b + c) + 4.0 / 3.0 * PI * r * r * r;
  std::vector<const PgMesh*> meshes;
  for (u32 segments : {1u, 2u, 6u, 16u}) {
    PgMesh* m = new_mesh();
    pg_round_box(m, v3{a + 2 * r, b + 2 * r, c + 2 * r}, segments, r);
    u32 n = 2 * segments + 1;
    EXPECT_EQ(pg_mesh_vertex_count(m), 6 * n * n * 6);
    for (u32 i = 0; i < m->positions.count; ++i) {
      v3 p = m->positions.data[i];
      double dx = fmax(fabs(p.x) - a / 2, 0), dy = fmax(fabs(p.y) - b / 2, 0), dz = fmax(fabs(p.z) - c / 2, 0);
      ASSERT_NEAR(sqrt(dx * dx + dy * dy + dz * dz), r, 1e-7) << "vertex " << i << " segments " << segments;
    }
    meshes.push_back(m);
  }
  auto res = check_solids(meshes);
  ASSERT_EQ(res.size(), 4u);
  double last = 0;
  for (auto& s : res) {
    EXPECT_EQ(s.closed, 1);
    EXPECT_LT(s.volume, bound);
    EXPECT_GT(s.volume, last);
    last = s.volume;
  }
  EXPECT_NEAR(last / bound, 1.0, 2e-3);
  // A radius beyond half the smallest side is clamped: every vertex lies on the inscribed sphere
  // cylinder-free rounding of that side.
  PgMesh* m = new_mesh();
  pg_round_box(m, v3{1, 1, 0.2f}, 0, 5);
  EXPECT_EQ(pg_mesh_vertex_count(m), 900u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 300u);
  aabb box = pg_mesh_bounds(m);
  EXPECT_NEAR(box.max.z, 0.1f, 1e-6);
  EXPECT_NEAR(box.max.x, 0.5f, 1e-6);
}

TEST_F(PgSolids, PolyhedraAgreeWithQhull) {
  std::vector<const PgMesh*> meshes;
  for (u32 kind = 0; kind < 4; ++kind) {
    PgMesh* m = new_mesh();
    pg_polyhedron(m, kind, 1.5f, 0);
    meshes.push_back(m);
  }
  auto ours = check_solids(meshes);
  std::string path = temp_path("hull.bin");
  write_meshes(path, meshes);
  auto lines = run_check("hull " + path);
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 4u);
  const u32 facets[4] = {4, 8, 20, 12};
  for (u32 k = 0; k < 4; ++k) {
    double vol = 0, area = 0;
    int nf = 0;
    ASSERT_EQ(sscanf(lines[k].c_str(), "hull %lf %lf %d", &vol, &area, &nf), 3) << lines[k];
    EXPECT_EQ(ours[k].closed, 1);
    EXPECT_NEAR(ours[k].volume / vol, 1.0, 1e-5) << "kind " << k;
    EXPECT_NEAR(ours[k].area / area, 1.0, 1e-5) << "kind " << k;
    EXPECT_EQ((u32)nf, facets[k]) << "kind " << k;
    // Our merged facets: distinct face normals of the flat-shaded solid.
    std::vector<v3> normals;
    const PgMesh* m = meshes[k];
    for (u32 i = 0; i < m->normals.count; ++i) {
      v3 n = m->normals.data[i];
      bool seen = false;
      for (v3 q : normals) seen |= fabsf(q.x - n.x) + fabsf(q.y - n.y) + fabsf(q.z - n.z) < 1e-4f;
      if (!seen) normals.push_back(n);
    }
    EXPECT_EQ((int)normals.size(), nf) << "kind " << k;
  }
}

TEST_F(PgSolids, GeneratorCountsAndLayouts) {
  // Box 1 x 2 x 3: 24 vertices, 12 triangles, normals along each face's axis, face 0's uv 0..3 by 0..2.
  PgMesh* m = new_mesh();
  pg_box(m, v3{1, 2, 3}, 0, 0, 0);
  EXPECT_EQ(pg_mesh_vertex_count(m), 24u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 12u);
  EXPECT_EQ(m->parts.count, 1u);
  const v3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (u32 f = 0; f < 6; ++f)
    for (u32 k = 0; k < 4; ++k) {
      v3 n = m->normals.data[f * 4 + k];
      EXPECT_EQ(n.x, axes[f].x);
      EXPECT_EQ(n.y, axes[f].y);
      EXPECT_EQ(n.z, axes[f].z);
    }
  f32 umax = 0, vmax = 0;
  for (u32 k = 0; k < 4; ++k) umax = fmaxf(umax, m->uvs.data[k].x), vmax = fmaxf(vmax, m->uvs.data[k].y);
  EXPECT_EQ(umax, 3.0f);
  EXPECT_EQ(vmax, 2.0f);

  // Revolve of (0.5, 0)-(0.5, 1) with 4 segments: 5 rings of 2, 8 triangles, outward horizontal normals.
  m = new_mesh();
  const PgV2 tube[] = {{0.5f, 0}, {0.5f, 1}};
  pg_revolve(m, tube, 2, 4, 0, 0);
  EXPECT_EQ(pg_mesh_vertex_count(m), 10u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 8u);
  for (u32 i = 0; i < 10; ++i) {
    v3 p = m->positions.data[i], n = m->normals.data[i];
    EXPECT_NEAR(n.y, 0, 1e-7);
    EXPECT_GT(n.x * p.x + n.z * p.z, 0.49f);
  }
  EXPECT_NEAR(m->uvs.data[8].x, 2 * PI * 0.5, 1e-5);
  EXPECT_EQ(m->uvs.data[1].y, 1.0f);
  // phi_length above 2 pi is clamped; segments 0 is 1.
  m = new_mesh();
  pg_revolve(m, tube, 2, 0, 0, 9.0f);
  EXPECT_EQ(pg_mesh_vertex_count(m), 4u);
  EXPECT_NEAR(m->uvs.data[2].x, 2 * PI * 0.5, 1e-5);

  // A cone has no top cap and no degenerate top-row triangles; radial_segments 2 uses 3.
  m = new_mesh();
  PgCylinderDesc cone = {0, 1, 2, 2, 1, 0, 0, 0};
  pg_cylinder(m, &cone);
  EXPECT_EQ(pg_mesh_vertex_count(m), 8u + 3 + 4);
  EXPECT_EQ(pg_mesh_triangle_count(m), 3u + 3);

  // Sphere of zero segment counts: 3 x 2, pole rows of W + 1 coincident vertices with shifted u.
  m = new_mesh();
  PgSphereDesc s = {};
  s.radius = 1;
  pg_sphere(m, &s);
  EXPECT_EQ(pg_mesh_vertex_count(m), 12u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 6u);
  EXPECT_NEAR(m->uvs.data[0].x, 0.5 / 3 * 2 * PI, 1e-5);
  EXPECT_NEAR(m->uvs.data[8].x, -0.5 / 3 * 2 * PI, 1e-5);
  // A band keeps both edge rows' triangles.
  m = new_mesh();
  PgSphereDesc band = {1, 8, 3, 0, 0, 0.5f, 1.0f};
  pg_sphere(m, &band);
  EXPECT_EQ(pg_mesh_triangle_count(m), 8u * 3 * 2);

  // Icosahedron: 20 flat triangles on the sphere; detail 1 makes 80 with radial normals. Kind 9: octahedron.
  m = new_mesh();
  pg_polyhedron(m, 2, 2.0f, 0);
  EXPECT_EQ(pg_mesh_vertex_count(m), 60u);
  for (u32 i = 0; i < 60; ++i) EXPECT_NEAR(sqrtf(v3_len_sq(m->positions.data[i])), 2.0f, 1e-6);
  v3 n0 = m->normals.data[0], n1 = m->normals.data[1];
  EXPECT_NEAR(v3_dot(n0, n1), 1.0f, 1e-6);
  m = new_mesh();
  pg_polyhedron(m, 2, 2.0f, 1);
  EXPECT_EQ(pg_mesh_triangle_count(m), 80u);
  for (u32 i = 0; i < m->normals.count; ++i)
    EXPECT_NEAR(v3_dot(m->normals.data[i], v3_scale(m->positions.data[i], 0.5f)), 1.0f, 1e-6);
  m = new_mesh();
  pg_polyhedron(m, 9, 1.0f, 0);
  EXPECT_EQ(pg_mesh_triangle_count(m), 8u);
}

TEST_F(PgSolids, ShortProfileIsRefusedWithAnError) {
  LogCapture log;
  PgMesh* m = new_mesh();
  const PgV2 one[] = {{1, 0}};
  pg_revolve(m, one, 1, 8, 0, 0);
  EXPECT_EQ(pg_mesh_vertex_count(m), 0u);
  EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "pg_revolve: profile needs at least two points"), 1u);
}
