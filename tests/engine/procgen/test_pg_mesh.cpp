// The growable mesh: streams and their defaults, parts, append, bounds, normals, transforms and
// outline-normal welding.
#include "pg_test_util.h"

#include <math.h>

using namespace pg_test;

class PgMeshTest : public PgTest {};

TEST_F(PgMeshTest, StreamsGrowAndKeepTheirDefaults) {
  PgMesh* m = new_mesh();
  aabb empty = pg_mesh_bounds(m);
  EXPECT_EQ(empty.min.x, 3.4028235e38f);
  EXPECT_EQ(empty.max.z, -3.4028235e38f);
  for (u32 i = 0; i < 100; ++i) pg_mesh_add_vertex(m, v3{(f32)i, 0, 0}, v3{0, 0, 1}, PgV2{0, 0});
  EXPECT_EQ(m->positions.capacity, 128u);
  EXPECT_EQ(m->positions.data[99].x, 99.0f);
  pg_mesh_end_part(m, 100);
  EXPECT_EQ(m->parts.count, 0u);  // an empty run makes no part
  pg_mesh_end_part(m, 0);
  EXPECT_EQ(m->parts.count, 1u);
  // A stream turned on later is filled with its default for existing vertices; on again keeps values.
  pg_mesh_enable_attributes(m, PG_MESH_COLORS | PG_MESH_OUTLINE_NORMALS);
  EXPECT_EQ(m->colors.count, 100u);
  EXPECT_EQ(m->colors.data[50].w, 1.0f);
  EXPECT_EQ(m->outline_normals.data[7].z, 1.0f);
  m->colors.data[3] = v4{0.5f, 0.25f, 0, 1};
  pg_mesh_enable_attributes(m, PG_MESH_COLORS | PG_MESH_AUX);
  EXPECT_EQ(m->colors.data[3].x, 0.5f);
  EXPECT_EQ(m->aux.count, 100u);
  u32 v = pg_mesh_add_vertex(m, v3{0, 0, 0}, v3{1, 0, 0}, PgV2{0, 0});
  EXPECT_EQ(v, 100u);
  EXPECT_EQ(m->colors.count, 101u);
  EXPECT_EQ(m->aux.count, 101u);
  EXPECT_EQ(m->outline_normals.data[100].x, 1.0f);
  // Appending a mesh without colours into one with colours gives white; indices and parts rebase.
  PgMesh* other = new_mesh();
  pg_box(other, v3{1, 1, 1}, 1, 1, 1);
  pg_mesh_append(m, other);
  EXPECT_EQ(pg_mesh_vertex_count(m), 101u + 24);
  EXPECT_EQ(m->colors.count, 125u);
  EXPECT_EQ(m->colors.data[110].x, 1.0f);
  EXPECT_EQ(m->indices.data[0], 101u);
  EXPECT_EQ(m->parts.data[1].first_vertex, 101u);
  pg_mesh_clear(m);
  EXPECT_EQ(pg_mesh_vertex_count(m) + m->colors.count + m->indices.count, 0u);
}

TEST_F(PgMeshTest, NormalsTransformsAndWelding) {
  PgMesh* m = new_mesh();
  pg_mesh_add_vertex(m, v3{0, 0, 0}, v3{0, 0, 0}, PgV2{0, 0});
  pg_mesh_add_vertex(m, v3{2, 0, 0}, v3{0, 0, 0}, PgV2{0, 0});
  pg_mesh_add_vertex(m, v3{0, 0, -1}, v3{0, 0, 0}, PgV2{0, 0});
  pg_mesh_add_vertex(m, v3{5, 5, 5}, v3{0, 0, 0}, PgV2{0, 0});  // only in a degenerate triangle
  pg_mesh_add_triangle(m, 0, 1, 2);
  pg_mesh_add_triangle(m, 3, 3, 3);
  pg_mesh_compute_normals(m, 0);
  EXPECT_EQ(m->normals.data[0].y, 1.0f);
  EXPECT_EQ(m->normals.data[3].y, 1.0f);

  // A mirror still gives normals that point out of the mirrored surface; a singular matrix zeroes them.
  PgMesh* box = new_mesh();
  pg_box(box, v3{1, 2, 3}, 1, 1, 1);
  f32 mirror[16];
  pg_mat4_identity(mirror);
  mirror[0] = -2;   // x mirrored and doubled
  mirror[13] = 4;   // moved up
  pg_mesh_transform(box, mirror, 0);
  for (u32 i = 0; i < box->positions.count; ++i) {
    v3 p = v3_sub(box->positions.data[i], v3{0, 4, 0});
    v3 n = box->normals.data[i];
    EXPECT_GT(v3_dot(n, p), 0) << i;
    EXPECT_NEAR(v3_len_sq(n), 1.0f, 1e-6);
  }
  f32 flat[16];
  pg_mat4_identity(flat);
  flat[5] = 0;
  pg_mesh_transform(box, flat, 0);
  EXPECT_EQ(v3_len_sq(box->normals.data[0]), 0.0f);

  // Welding: coincident vertices share the normalised sum; opposite normals keep their own;
  // tolerance 0 uses 1e-4; grouping is anchored, not transitive.
  PgMesh* w = new_mesh();
  pg_mesh_add_vertex(w, v3{0, 0, 0}, v3{1, 0, 0}, PgV2{0, 0});
  pg_mesh_add_vertex(w, v3{0.00005f, 0, 0}, v3{0, 1, 0}, PgV2{0, 0});
  pg_mesh_add_vertex(w, v3{3, 0, 0}, v3{0, 0, 1}, PgV2{0, 0});
  pg_mesh_add_vertex(w, v3{3, 0, 0}, v3{0, 0, -1}, PgV2{0, 0});
  pg_mesh_add_vertex(w, v3{0.00015f, 0, 0}, v3{0, 0, 1}, PgV2{0, 0});  // beyond the anchor's 1e-4
  pg_mesh_weld_outline_normals(w, 0, 0);
  const f32 h = sqrtf(0.5f);
  EXPECT_NEAR(w->outline_normals.data[0].x, h, 1e-6);
  EXPECT_NEAR(w->outline_normals.data[1].y, h, 1e-6);
  EXPECT_EQ(w->outline_normals.data[2].z, 1.0f);
  EXPECT_EQ(w->outline_normals.data[3].z, -1.0f);
  EXPECT_EQ(w->outline_normals.data[4].z, 1.0f);

  // A large sphere welds in n log n: the seam's coincident pairs and each pole's W + 1 vertices share
  // one outline normal, radial.
  PgMesh* sph = new_mesh();
  PgSphereDesc d = {};
  d.radius = 0.5f, d.width_segments = 300, d.height_segments = 230;
  pg_sphere(sph, &d);
  pg_mesh_weld_outline_normals(sph, 0, 1e-6f);
  const v3* o = sph->outline_normals.data;
  for (u32 row = 0; row <= 230; ++row) {
    u32 a = row * 301, b = a + 300;
    ASSERT_TRUE(o[a].x == o[b].x && o[a].y == o[b].y && o[a].z == o[b].z) << "row " << row;
  }
  for (u32 i = 1; i <= 300; ++i) EXPECT_EQ(o[i].y, 1.0f);
  EXPECT_NEAR(v3_dot(o[5000], v3_scale(sph->positions.data[5000], 2.0f)), 1.0f, 1e-5);
}
