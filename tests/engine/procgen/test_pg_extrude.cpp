// Outline extrusion: closed solids of shapely's area times the depth, chamfers, cleaning, refusals,
// smoothing, and caps that keep every triangle however many holes there are.
#include "pg_test_util.h"

#include <math.h>

using namespace pg_test;

class PgExtrude : public PgTest {};

static PgExtrudeDesc desc_of(const PgV2* pts, u32 n, f32 depth, f32 bevel = 0) {
  PgExtrudeDesc d = {};
  d.outline = PgContour{pts, n};
  d.depth = depth;
  d.bevel = bevel;
  return d;
}

static u32 cap_triangles(const PgMesh* m) {
  // The first two parts are the caps; count triangles whose first vertex lies in the front cap.
  PgMeshPart front = m->parts.data[0];
  u32 n = 0;
  for (u32 t = 0; t < m->indices.count; t += 3)
    n += m->indices.data[t] >= front.first_vertex && m->indices.data[t] < front.first_vertex + front.vertex_count;
  return n;
}

TEST_F(PgExtrude, RandomPolygonsGiveClosedSolidsOfAreaTimesDepth) {
  const u32 count = 25;
  std::string poly_path = temp_path("xpolys.bin");
  run_check("polygons 977 " + std::to_string(count) + " " + poly_path);
  auto areas = run_check("areas " + poly_path);
  ASSERT_EQ(areas.size(), count);
  FILE* in = fopen(poly_path.c_str(), "rb");
  ASSERT_TRUE(in);
  u32 c = 0;
  ASSERT_EQ(fread(&c, 4, 1, in), 1u);
  std::vector<const PgMesh*> meshes;
  std::vector<double> expected;
  for (u32 k = 0; k < count; ++k) {
    u32 n = 0, h = 0;
    ASSERT_EQ(fread(&n, 4, 1, in), 1u);
    ASSERT_EQ(fread(&h, 4, 1, in), 1u);
    std::vector<std::vector<PgV2>> rings(1 + h);
    rings[0].resize(n);
    ASSERT_EQ(fread(rings[0].data(), sizeof(PgV2), n, in), n);
    for (u32 j = 0; j < h; ++j) {
      u32 m = 0;
      ASSERT_EQ(fread(&m, 4, 1, in), 1u);
      rings[1 + j].resize(m);
      ASSERT_EQ(fread(rings[1 + j].data(), sizeof(PgV2), m, in), m);
    }
    std::vector<PgContour> holes;
    for (u32 j = 0; j < h; ++j) holes.push_back(PgContour{rings[1 + j].data(), (u32)rings[1 + j].size()});
    PgExtrudeDesc d = desc_of(rings[0].data(), n, 0.05f + 0.01f * (f32)k);
    d.holes = holes.data();
    d.holes_count = h;
    PgMesh* m = new_mesh();
    pg_extrude(m, &d);
    EXPECT_EQ(m->parts.count, 2u + 1 + h) << "polygon " << k;
    meshes.push_back(m);
    expected.push_back(atof(areas[k].c_str()) * d.depth);
  }
  fclose(in);
  unlink(poly_path.c_str());
  auto res = check_solids(meshes);
  ASSERT_EQ(res.size(), count);
  for (u32 k = 0; k < count; ++k) {
    EXPECT_EQ(res[k].closed, 1) << "polygon " << k;
    EXPECT_NEAR(res[k].volume / expected[k], 1.0, 1e-5) << "polygon " << k;
  }
}

TEST_F(PgExtrude, SquareCountsBevelAndShallowDepth) {
  const PgV2 sq[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  PgMesh* m = new_mesh();
  PgExtrudeDesc d = desc_of(sq, 4, 0.01f);
  pg_extrude(m, &d);
  EXPECT_EQ(pg_mesh_vertex_count(m), 8u + 16u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 4u + 8u);
  ASSERT_EQ(m->parts.count, 3u);
  EXPECT_EQ(m->parts.data[0].vertex_count, 4u);
  EXPECT_EQ(m->parts.data[2].vertex_count, 16u);
  // Either orientation gives the same surface.
  const PgV2 sq_ccw[] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  PgMesh* m2 = new_mesh();
  PgExtrudeDesc d2 = desc_of(sq_ccw, 4, 0.01f);
  pg_extrude(m2, &d2);
  auto both = check_solids({m, m2});
  EXPECT_EQ(both[0].closed, 1);
  EXPECT_EQ(both[1].closed, 1);
  EXPECT_NEAR(both[0].volume, 0.01, 1e-7);
  EXPECT_NEAR(both[1].volume, 0.01, 1e-7);
  EXPECT_NEAR(both[0].area, both[1].area, 1e-7);

  // Bevel 0.001: caps lie 0.001 outside the side walls, a corner moves by 0.001 sqrt 2, three sections.
  PgMesh* b = new_mesh();
  PgExtrudeDesc db = desc_of(sq, 4, 0.05f, 0.001f);
  pg_extrude(b, &db);
  ASSERT_EQ(b->parts.count, 5u);
  aabb box = pg_mesh_bounds(b);
  EXPECT_NEAR(box.min.x, -0.001f, 1e-6);
  EXPECT_NEAR(box.max.y, 1.001f, 1e-6);
  v3 corner = b->positions.data[0];
  f32 moved = sqrtf(fminf(corner.x * corner.x, (corner.x - 1) * (corner.x - 1)) +
                    fminf(corner.y * corner.y, (corner.y - 1) * (corner.y - 1)));
  EXPECT_NEAR(moved, 0.001f * sqrtf(2), 1e-6);
  EXPECT_EQ(corner.z, 0.05f);
  // A depth below 2 bevel + 0.001 keeps a side section 0.001 high whose top is at bevel + 0.001.
  PgMesh* s = new_mesh();
  PgExtrudeDesc ds = desc_of(sq, 4, 0.0015f, 0.001f);
  pg_extrude(s, &ds);
  PgMeshPart side = s->parts.data[3];
  f32 top = -1, bottom = 1;
  for (u32 i = side.first_vertex; i < side.first_vertex + side.vertex_count; ++i)
    top = fmaxf(top, s->positions.data[i].z), bottom = fminf(bottom, s->positions.data[i].z);
  EXPECT_NEAR(top, 0.002f, 1e-7);
  EXPECT_NEAR(top - bottom, 0.001f, 1e-7);
  auto solid = check_solids({b});
  EXPECT_EQ(solid[0].closed, 1);
}

TEST_F(PgExtrude, CleaningRefusalsAndDroppedHoles) {
  LogCapture log;
  // Near-duplicates and collinear points are cleaned away: a square again.
  const PgV2 noisy[] = {{0, 0}, {0.5f, 0}, {1, 0}, {1, 1e-6f}, {1, 1}, {0.5f, 1}, {0, 1}, {1e-6f, 1e-6f}};
  PgMesh* m = new_mesh();
  PgExtrudeDesc d = desc_of(noisy, 8, 0.1f);
  // A hole whose points all coincide cleans to nothing and is left out of caps and walls.
  const PgV2 dot[] = {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}};
  PgContour hole = {dot, 3};
  d.holes = &hole;
  d.holes_count = 1;
  pg_extrude(m, &d);
  EXPECT_EQ(m->parts.count, 3u);
  EXPECT_EQ(pg_mesh_vertex_count(m), 8u + 16u);
  EXPECT_EQ(pg_mesh_triangle_count(m), 12u);

  // Fewer than 3 outline points: an error and nothing added (custom content may pass any outline).
  PgMesh* e = new_mesh();
  PgExtrudeDesc de = desc_of(noisy, 2, 0.1f);
  pg_extrude(e, &de);
  EXPECT_EQ(pg_mesh_vertex_count(e), 0u);
  EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "pg_extrude: outline needs 3+ points"), 1u);

  // A figure-eight warns for contour 0, then the error, and adds nothing.
  const PgV2 eight[] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}, {-0.5f, 0.5f}};
  PgMesh* f8 = new_mesh();
  PgExtrudeDesc d8 = desc_of(eight, 5, 0.1f);
  pg_extrude(f8, &d8);
  EXPECT_EQ(pg_mesh_vertex_count(f8), 0u);
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.count(LOG_LEVEL_WARN, "pg_extrude: contour 0 self-intersects; it has no valid triangulation and is dropped"), 1u);
  EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "pg_extrude: the OUTLINE self-intersects, so this shape is skipped entirely"), 1u);
  EXPECT_EQ(log.lines.back().level, LOG_LEVEL_ERROR);

  // A hole outside the outline is dropped from the cap and its wall, with the warning.
  const PgV2 sq[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const PgV2 out[] = {{-3, 0.2f}, {-2.5f, 0.2f}, {-2.5f, 0.6f}};
  PgContour oh = {out, 3};
  PgMesh* o = new_mesh();
  PgExtrudeDesc dout = desc_of(sq, 4, 0.1f);
  dout.holes = &oh;
  dout.holes_count = 1;
  pg_extrude(o, &dout);
  EXPECT_EQ(log.count(LOG_LEVEL_WARN, "pg_extrude: hole could not be bridged"), 1u);
  EXPECT_EQ(o->parts.count, 3u);
  EXPECT_EQ(pg_mesh_vertex_count(o), 2u * 7 + 16);  // the hole's cap vertices stay, unreferenced
  auto solid = check_solids({o});
  EXPECT_EQ(solid[0].closed, 1);
  EXPECT_NEAR(solid[0].volume, 0.1, 1e-6);
}

TEST_F(PgExtrude, SmoothingFollowsTheAngle) {
  PgV2 gon[12];
  for (u32 i = 0; i < 12; ++i) gon[i] = PgV2{cosf((f32)i * 3.14159265f / 6), sinf((f32)i * 3.14159265f / 6)};
  PgMesh* m = new_mesh();
  PgExtrudeDesc d = desc_of(gon, 12, 0.2f);  // smooth_angle 0 behaves as 40 degrees
  pg_extrude(m, &d);
  EXPECT_EQ(m->parts.data[2].vertex_count, 24u);  // one pair per point: smoothed
  for (u32 i = m->parts.data[2].first_vertex; i < pg_mesh_vertex_count(m); ++i) {
    v3 p = m->positions.data[i], n = m->normals.data[i];
    EXPECT_NEAR(n.x * p.x + n.y * p.y, 1.0f, 1e-5);  // the averaged normal points along the radius
  }
  d.smooth_angle = 20;  // 30 degrees between faces is now a hard edge
  PgMesh* h = new_mesh();
  pg_extrude(h, &d);
  EXPECT_EQ(h->parts.data[2].vertex_count, 48u);
}

TEST_F(PgExtrude, ManyHolesKeepEveryCapTriangle) {
  const PgV2 outline[] = {{0, 0}, {10, 0}, {10, 4}, {0, 4}};
  // Quadrilateral holes in general position (no point collinear with another hole's), so no
  // bridge lets filtering drop a point.
  std::vector<std::vector<PgV2>> rings;
  for (u32 i = 0; i < 10; ++i)
    for (u32 j = 0; j < 2; ++j) {
      f32 x = 0.5f + (f32)i + 0.037f * (f32)j, y = 0.5f + 2.0f * (f32)j + 0.053f * (f32)i;
      rings.push_back({{x, y}, {x + 0.41f, y + 0.031f}, {x + 0.37f, y + 0.43f}, {x - 0.021f, y + 0.39f}});
    }
  std::vector<PgContour> holes;
  for (auto& r : rings) holes.push_back(PgContour{r.data(), 4});
  for (u32 h : {17u, 18u, 20u}) {
    PgMesh* m = new_mesh();
    PgExtrudeDesc d = desc_of(outline, 4, 0.5f);
    d.holes = holes.data();
    d.holes_count = h;
    pg_extrude(m, &d);
    u32 n = 4 + 4 * h;
    EXPECT_EQ(cap_triangles(m), n + 2 * h - 2) << h << " holes";
    auto solid = check_solids({m});
    EXPECT_EQ(solid[0].closed, 1) << h << " holes";
    double holes_area = 0;
    for (u32 k = 0; k < h; ++k) holes_area += fabs(pg_signed_area(rings[k].data(), 4));
    EXPECT_NEAR(solid[0].volume, (40 - holes_area) * 0.5, 1e-5) << h << " holes";
  }
}
