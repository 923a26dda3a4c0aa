// Ear-clipping triangulation: random polygons with holes made by shapely, checked for count (with
// mapbox earcut as a second opinion), area and overlap; the rules' edge cases.
#include "pg_test_util.h"

#include <math.h>

using namespace pg_test;

class PgEarcut : public PgTest {
 protected:
  PgEarcutNode nodes[4096];
  u32 tri[3 * 2048];
  PgEarcutPool pool() { return PgEarcutPool{nodes, 0, 4096}; }
  PgEarcutOutput output() { return PgEarcutOutput{tri, 0, 3 * 2048}; }
};

static u32 get_u32(FILE* f) {
  u32 v = 0;
  EXPECT_EQ(fread(&v, 4, 1, f), 1u);
  return v;
}

TEST_F(PgEarcut, RandomPolygonsWithHolesMatchShapelyAndEarcut) {
  const u32 count = 60;
  std::string poly_path = temp_path("polys.bin"), tri_path = temp_path("tris.bin");
  run_check("polygons 4242 " + std::to_string(count) + " " + poly_path);
  FILE* in = fopen(poly_path.c_str(), "rb");
  ASSERT_TRUE(in);
  FILE* out = fopen(tri_path.c_str(), "wb");
  ASSERT_TRUE(out);
  ASSERT_EQ(get_u32(in), count);
  std::vector<u32> expected;
  u32 max_holes = 0;
  for (u32 k = 0; k < count; ++k) {
    u32 n = get_u32(in), h = get_u32(in);
    std::vector<PgV2> pts(n);
    ASSERT_EQ(fread(pts.data(), sizeof(PgV2), n, in), n);
    std::vector<PgRange> holes;
    for (u32 j = 0; j < h; ++j) {
      u32 c = get_u32(in);
      holes.push_back(PgRange{(u32)pts.size(), c});
      pts.resize(pts.size() + c);
      ASSERT_EQ(fread(pts.data() + pts.size() - c, sizeof(PgV2), c, in), c);
    }
    u32 total = (u32)pts.size();
    std::vector<PgEarcutNode> nodes(6 * total + 12 * h + 44);
    std::vector<u32> idx(3 * (total + 2 * h));
    std::vector<i32> valid(h, 1);
    PgEarcutPool pool = {nodes.data(), 0, (u32)nodes.size()};
    PgEarcutOutput o = {idx.data(), 0, (u32)idx.size()};
    pg_triangulate(&pool, pts.data(), PgRange{0, n}, holes.data(), h, valid.data(), &o);
    for (u32 j = 0; j < h; ++j) EXPECT_EQ(valid[j], 1) << "polygon " << k << " hole " << j;
    put_u32(out, o.count);
    fwrite(idx.data(), 4, o.count, out);
    expected.push_back(total + 2 * h - 2);
    max_holes = h > max_holes ? h : max_holes;
  }
  fclose(in);
  fclose(out);
  EXPECT_GE(max_holes, 15u);  // the set reaches many holes
  auto lines = run_check("triangles " + poly_path + " " + tri_path);
  unlink(poly_path.c_str());
  unlink(tri_path.c_str());
  ASSERT_EQ(lines.size(), count);
  for (u32 k = 0; k < count; ++k) {
    u32 ours = 0, theirs = 0;
    double area_err = 1, union_err = 1;
    ASSERT_EQ(sscanf(lines[k].c_str(), "ok %u %u %lf %lf", &ours, &theirs, &area_err, &union_err), 4) << lines[k];
    EXPECT_EQ(ours, expected[k]) << "polygon " << k;
    EXPECT_EQ(theirs, expected[k]) << "polygon " << k;
    EXPECT_LT(area_err, 1e-6) << "polygon " << k;
    EXPECT_LT(union_err, 1e-6) << "polygon " << k << " (overlapping triangles)";
  }
}

TEST_F(PgEarcut, EdgeCases) {
  // A square gives two triangles covering its four points.
  {
    const PgV2 sq[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, sq, PgRange{0, 4}, nullptr, 0, nullptr, &o);
    ASSERT_EQ(o.count, 6u);
    u32 seen = 0;
    for (u32 i = 0; i < 6; ++i) seen |= 1u << tri[i];
    EXPECT_EQ(seen, 15u);
  }
  // Points closer than 2^-23 count as one, and collinear points are filtered.
  {
    const PgV2 sq[] = {{0, 0}, {0.5f, 0}, {1, 0}, {1, 1}, {1 + 5e-8f, 1 - 5e-8f}, {0, 1}};
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, sq, PgRange{0, 6}, nullptr, 0, nullptr, &o);
    EXPECT_EQ(o.count, 6u);
  }
  // A single-point hole becomes a steiner point: bridged, never filtered: 4 + 2 - 2 = 4 triangles.
  {
    const PgV2 pts[] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}};
    PgRange hole = {4, 1};
    i32 valid = 1;
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, pts, PgRange{0, 4}, &hole, 1, &valid, &o);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(o.count, 12u);
    u32 uses = 0;
    for (u32 i = 0; i < o.count; ++i) uses += tri[i] == 4;
    EXPECT_GE(uses, 2u);
  }
  // A hole outside the outline finds no bridge, loses its flag; the outline alone is triangulated.
  {
    const PgV2 pts[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-3, 0.2f}, {-2.5f, 0.2f}, {-2.5f, 0.6f}};
    PgRange hole = {4, 3};
    i32 valid = 1;
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, pts, PgRange{0, 4}, &hole, 1, &valid, &o);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(o.count, 6u);
    for (u32 i = 0; i < o.count; ++i) EXPECT_LT(tri[i], 4u);
  }
  // The hole's leftmost point lies on the outline's left edge, so the ray meets that edge at its
  // own x and the edge's endpoint is the bridge at once; the cap still covers the outline less the hole.
  {
    const PgV2 pts[] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 1.5f}, {1, 2.5f}};
    PgRange hole = {4, 3};
    i32 valid = 1;
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, pts, PgRange{0, 4}, &hole, 1, &valid, &o);
    EXPECT_EQ(valid, 1);
    double area = 0;
    for (u32 t = 0; t < o.count; t += 3) {
      PgV2 A = pts[tri[t]], B = pts[tri[t + 1]], C = pts[tri[t + 2]];
      area += fabs((B.x - A.x) * (C.y - A.y) - (B.y - A.y) * (C.x - A.x)) / 2;
    }
    EXPECT_NEAR(area, 16 - 0.5, 1e-5);
  }
  // A self-touching ring (a bow tie) is consumed by the forced clipping: every node ends in a triangle.
  {
    const PgV2 bow[] = {{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    PgEarcutPool p = pool();
    PgEarcutOutput o = output();
    pg_triangulate(&p, bow, PgRange{0, 4}, nullptr, 0, nullptr, &o);
    EXPECT_GE(o.count, 3u);
  }
  // Triangles beyond the output's capacity are dropped without harm.
  {
    const PgV2 sq[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    PgEarcutPool p = pool();
    PgEarcutOutput o = {tri, 0, 4};
    pg_triangulate(&p, sq, PgRange{0, 4}, nullptr, 0, nullptr, &o);
    EXPECT_EQ(o.count, 3u);
  }
}

TEST_F(PgEarcut, ExhaustedPoolStops) {
  const PgV2 sq[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  PgEarcutNode few[3];
  PgEarcutPool p = {few, 0, 3};
  PgEarcutOutput o = output();
  EXPECT_DEATH(pg_triangulate(&p, sq, PgRange{0, 4}, nullptr, 0, nullptr, &o),
               "assert triggered: pg_geo earcut: node pool exhausted");
}
