// Terrain routines and the triangle–box tests: bounds, triangles and their numbering, neighbours,
// regions (with huge and NaN coordinates), the batch walk, the gatherers, and the four-wide
// triangle–box test and closest-point regions against long-double brute force.
#include "collision_test_util.h"
#include "terrain_test_util.h"

#include "engine/physics/physics_shape.h"
#include "engine/physics_collision/physics_mesh_kernels.h"
#include "engine/physics_collision/physics_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace coll_test;
using namespace terrain_test;
namespace P = phys_sse42;

namespace {

// Mixes the indices into a repeatable uneven height. For non-negative c and r the result stays
// within -7..19: at (1, 1), 48 % 23 = 2, minus 7, plus 1 gives -4. Later tests rely on that upper
// limit when they place a box above the terrain.
i16 bumpy(i32 c, i32 r) { return (i16)((c * 37 + r * 11) % 23 - 7 + ((c * r) % 5)); }

TEST(PhysicsTerrain, BuilderKeepsTheLayoutAndBothBoundsAgree) {
  struct Case { i32 cols, rows; };
  // With 8 cells to a patch side and 8 patches to a tile side, 9, 17, 65 and 70 spill just past a
  // boundary, while 1 and 8 cover the smallest grid and an exact fit.
  for (Case k : {Case{1, 1}, Case{8, 8}, Case{9, 17}, Case{70, 3}, Case{65, 65}}) {
    TestTerrain t;
    // The last callback says whether a triangle exists. In the 1x1 grid, triangle 0 gives 0 % 7 ==
    // 0 and is missing, so that terrain holds only its second triangle.
    terrain_build(&t, k.cols, k.rows, v3{0.5f, 0.01f, 0.25f}, bumpy, [](i32 c, i32 r) { return (u32)((c ^ r) & 1); },
                  [](i32 c, i32 r, u32 h) { return ((c + 3 * r + (i32)h) % 7) != 0; });
    ASSERT_EQ(terrain_check(t), "") << k.cols << "x" << k.rows;
    v3 lo, hi;
    P::phys_terrain_section_bounds(&lo, &hi, &t.t);
    // The identity pose with scale 1 leaves the posed bounds in section space, so they can be
    // compared directly with the section bounds.
    aabb landed = P::phys_terrain_bounds(&t.t, v3{0, 0, 0}, quat{0, 0, 0, 1}, 1.0f);
    EXPECT_NEAR(lo.y, landed.min.y, 1e-6f);
    EXPECT_NEAR(hi.y, landed.max.y, 1e-6f);
    EXPECT_NEAR(hi.x, landed.max.x, 1e-5f);
    EXPECT_NEAR(hi.z, landed.max.z, 1e-5f);
  }
  // Equal heights: a flat box at that height, every triangle facing +y.
  TestTerrain flat;
  // Height 4 times the y scale 0.5 is exactly 2 in float, which is why the bounds below are
  // compared without a tolerance. Diagonals alternate by column, so both ways of splitting a cell
  // are covered.
  terrain_build(&flat, 12, 5, v3{1, 0.5f, 1}, [](i32, i32) { return (i16)4; }, [](i32 c, i32) { return (u32)(c & 1); });
  v3 lo, hi;
  P::phys_terrain_section_bounds(&lo, &hi, &flat.t);
  EXPECT_EQ(lo.y, 2.0f);
  EXPECT_EQ(hi.y, 2.0f);
  for (u32 id = 0; id < 12 * 5 * 2; ++id) {
    v3 p0, p1, p2;
    P::phys_terrain_triangle(&flat.t, id, &p0, &p1, &p2);
    // The cross product of the two edges leaving p0 depends on the winding. A positive y for every
    // id means both triangles of both diagonal layouts wind the same way.
    v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
    EXPECT_GT(n.y, 0.0f) << id;
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
  }
  // The copy differs from flat only in its row count. lo and hi still hold 2 from the call above,
  // so the zeros expected below must be written by this call.
  TerrainCollider none = flat.t;
  none.section_rows = 0;
  P::phys_terrain_section_bounds(&lo, &hi, &none);
  EXPECT_EQ(lo.y, 0.0f);
  EXPECT_EQ(hi.y, 0.0f);
}

TEST(PhysicsTerrain, NeighboursAcrossEdgesBordersHolesAndDiagonals) {
  TestTerrain t;
  // A 6x6 grid fits in one 8x8 patch, so the first patch holds every diagonal bit. Unit x and z
  // scales put vertices on whole numbers, which lets the edge checks compare coordinates exactly.
  terrain_build(&t, 6, 6, v3{1, 0.1f, 1}, bumpy, [](i32 c, i32 r) { return (u32)((c + r) & 1); },
                [](i32 c, i32 r, u32 k) { return !(c == 3 && r == 3 && k == 1); });
  // Every interior neighbour shares the edge: its far vertex is not on the edge and the pair is
  // found from both sides.
  u32 found = 0;
  for (i32 r = 0; r < 6; ++r)
    for (i32 c = 0; c < 6; ++c) {
      const PhysTerrainBlock* p = (const PhysTerrainBlock*)t.t.patches;
      // Diagonal bits are stored row by row, eight to a row: column 2, row 1 is bit 10.
      u32 g = (u32)(p->diagonal_bits >> (r * 8 + c)) & 1u;
      for (u32 k = 0; k < 2; ++k) {
        if (c == 3 && r == 3 && k == 1) continue;
        v3 q[3];
        // Triangle ids count two per cell, row by row over the whole grid: column 2, row 1, second
        // triangle is (2 + 6) * 2 + 1 = 17.
        P::phys_terrain_triangle(&t.t, (u32)(c + r * 6) * 2 + k, &q[0], &q[1], &q[2]);
        for (u32 e = 0; e < 3; ++e) {
          v3 far, n;
          i32 has = P::phys_terrain_neighbor(&t.t, r, c, k, g, e, &far, &n);
          // Edge e runs from corner e to the next one, with edge 2 closing the loop from corner 2
          // to corner 0. The neighbour query is expected to number edges the same way.
          v3 a = q[e], b = q[(e + 1) % 3];
          // An edge lies on the outer border only when both ends share the same side line. Testing
          // one end would also catch interior edges that merely touch the border.
          bool border = (a.x == 0 && b.x == 0) || (a.z == 0 && b.z == 0) || (a.x == 6 && b.x == 6) || (a.z == 6 && b.z == 6);
          bool diagonal = a.x != b.x && a.z != b.z;
          if (border) {
            EXPECT_EQ(has, 0);
            continue;
          }
          // A cell's diagonal leads to its other triangle, so it must have a neighbour everywhere
          // except in cell (3, 3), whose second triangle is missing.
          if (diagonal && !(c == 3 && r == 3)) {
            EXPECT_EQ(has, 1) << c << "," << r;
          }
          // A straight edge beside the hole may rightly have no neighbour, so this case is passed
          // over here; the hole is checked after the loop.
          if (!has) continue;
          ++found;
          EXPECT_FALSE(far.x == a.x && far.z == a.z);
          EXPECT_FALSE(far.x == b.x && far.z == b.z);
          EXPECT_NEAR(v3_len_sq(n), 1.0f, 1e-5f);
        }
      }
    }
  // The 71 present triangles have 213 edges; taking off 24 on the border and 3 facing the hole
  // leaves 186 that can have a neighbour. The lower limit stops the checks above from passing
  // because the query finds almost nothing.
  EXPECT_GT(found, 150u);
  // Into the hole: none, from its diagonal partner and from its side neighbours.
  const PhysTerrainBlock* p = (const PhysTerrainBlock*)t.t.patches;
  u32 g = (u32)(p->diagonal_bits >> (3 * 8 + 3)) & 1u;
  u32 holes = 0;
  for (u32 e = 0; e < 3; ++e) {
    v3 far, n;
    holes += P::phys_terrain_neighbor(&t.t, 3, 3, 0, g, e, &far, &n) == 0;
  }
  EXPECT_EQ(holes, 1u);  // only the diagonal leads into the missing second triangle
}

TEST(PhysicsTerrain, RegionsClampInFloatAndRefuseNaN) {
  TestTerrain t;
  // The scale turns positions into cells and heights. In the first case x 1..3.9 over 2 gives
  // columns 0..1, z 1..2.5 gives rows 1..2, and y -1..2 over 0.5 gives heights -2..4. The grid is
  // 20 wide in x, so x = 20 already lies past column 9.
  terrain_build(&t, 10, 20, v3{2, 0.5f, 1}, bumpy);
  // Rows with ok == 0 leave the remaining expectations at zero, and these are not checked. For the
  // 1e30 row the raw column is 5e29, which no i32 can hold, so the limit must be applied before
  // the conversion to integer.
  struct Case { v3 lo, hi; i32 ok, c0, c1, r0, r1; i16 h0, h1; };
  const f32 nan = __builtin_nanf(""), inf = __builtin_inff();
  Case cases[] = {
      {{1, -1, 1}, {3.9f, 2, 2.5f}, 1, 0, 1, 1, 2, -2, 4},
      {{-50, -1, -50}, {50, 1, 50}, 1, 0, 9, 0, 19, -2, 2},            // past the grid: clamped
      {{-5, 0, 0}, {-0.1f, 1, 1}, 0},                                 // beside the grid
      {{1, 2, 1}, {2, 1, 2}, 0},                                      // upper y below lower y
      {{1, -1e9f, 1}, {2, 1e9f, 2}, 1, 0, 1, 1, 2, -32768, 32767},   // heights clamp to 16 bits
      {{-1e30f, 0, -1e30f}, {1e30f, 1, 1e30f}, 1, 0, 9, 0, 19, 0, 2}, // huge: no overflow
      {{-inf, 0, -inf}, {inf, 1, inf}, 1, 0, 9, 0, 19, 0, 2},
      {{nan, 0, 0}, {1, 1, 1}, 0},
      {{0, 0, 0}, {1, nan, 1}, 0},
      {{0, 0, nan}, {1, 1, 1}, 0},
      {{20, 0, 0}, {21, 1, 1}, 0},                                    // past the last column
  };
  for (const Case& k : cases) {
    // -9 is no valid index, so an output the call forgets to write fails the comparison.
    i32 c0 = -9, c1 = -9, r0 = -9, r1 = -9;
    i16 h0 = 0, h1 = 0;
    i32 ok = P::phys_terrain_region(&t.t, k.lo, k.hi, &c0, &c1, &r0, &r1, &h0, &h1);
    ASSERT_EQ(ok, k.ok) << k.lo.x << " " << k.hi.x;
    if (!ok) continue;
    EXPECT_EQ(c0, k.c0);
    EXPECT_EQ(c1, k.c1);
    EXPECT_EQ(r0, k.r0);
    EXPECT_EQ(r1, k.r1);
    EXPECT_EQ(h0, k.h0);
    EXPECT_EQ(h1, k.h1);
  }
}

TEST(PhysicsTerrain, BatchesKeepCellsWholeAndCoverEveryTriangleOnce) {
  TestTerrain t;
  // Twenty cells a side need three patches a side, the last only half used, so the walks below
  // cross patch borders.
  terrain_build(&t, 20, 20, v3{1, 0.1f, 1}, bumpy, [](i32 c, i32) { return (u32)(c & 1); });
  u8 flags[8];
  PhysTerrainCursor cur;
  PhysTriangleBatch b;
  // One cell: two triangles, the lanes after them repeat the second.
  P::phys_terrain_cursor_init(&cur, &t.t, 5, 5, 7, 7, -32768, 32767, flags);
  // Column and row ranges include both ends, so 5..5 by 7..7 is a single cell. The full 16-bit
  // height range keeps height from rejecting anything.
  ASSERT_EQ(P::phys_terrain_batch_next(&cur, &b), 2u);
  for (u32 lane = 2; lane < 8; ++lane) {
    EXPECT_EQ(b.ids[lane], b.ids[1]);
    // Coordinates are stored as nine rows of eight lanes, with row = corner * 3 + axis. The unused
    // lanes must match lane 1 in all nine rows, so that they hold a real triangle.
    for (u32 r = 0; r < 9; ++r) EXPECT_EQ(b.v[r * 8 + lane], b.v[r * 8 + 1]);
  }
  EXPECT_EQ(P::phys_terrain_batch_next(&cur, &b), 0u);
  // Seven full cells: 8, then 6 (a cell never splits).
  P::phys_terrain_cursor_init(&cur, &t.t, 6, 12, 3, 3, -32768, 32767, flags);
  // Columns 6 and 7 lie in one patch and 8..12 in the next. Getting 8 triangles first means the
  // batch was filled across the patch border and not cut short there.
  EXPECT_EQ(P::phys_terrain_batch_next(&cur, &b), 8u);
  EXPECT_EQ(P::phys_terrain_batch_next(&cur, &b), 6u);
  EXPECT_EQ(P::phys_terrain_batch_next(&cur, &b), 0u);
  // A whole region across patches: every triangle once, with the vertices of its id.
  P::phys_terrain_cursor_init(&cur, &t.t, 3, 17, 2, 19, -32768, 32767, flags);
  std::set<u32> seen;
  while (u32 n = P::phys_terrain_batch_next(&cur, &b)) {
    for (u32 lane = 0; lane < n; ++lane) {
      // insert reports false for an id already in the set, so a triangle delivered twice fails
      // here; one left out shows up in the final count.
      EXPECT_TRUE(seen.insert(b.ids[lane]).second);
      v3 p[3];
      P::phys_terrain_triangle(&t.t, b.ids[lane], &p[0], &p[1], &p[2]);
      for (u32 c = 0; c < 3; ++c) {
        // The comparison is exact, so the batch walk and the single-triangle lookup must compute
        // vertices with identical rounding.
        EXPECT_EQ(b.v[(c * 3) * 8 + lane], p[c].x);
        EXPECT_EQ(b.v[(c * 3 + 1) * 8 + lane], p[c].y);
        EXPECT_EQ(b.v[(c * 3 + 2) * 8 + lane], p[c].z);
      }
    }
  }
  EXPECT_EQ(seen.size(), 15u * 18u * 2u);
  // A box wholly above the highest point yields nothing.
  LaneScope lane;
  u32 ids[16];
  // Heights reach at most 19 * 0.1 = 1.9, so a box starting at y = 100 must be rejected on height
  // alone, though its x and z range lies over existing cells.
  EXPECT_EQ(P::phys_terrain_triangles_in_box(&t.t, aabb{v3{2, 100, 2}, v3{5, 101, 5}}, ids, nullptr, 16), 0u);
  EXPECT_GT(P::phys_terrain_triangles_in_box(&t.t, aabb{v3{2, -5, 2}, v3{5, 5, 5}}, ids, nullptr, 16), 0u);
}

// Exact separating-axis test of a triangle and a box in long double: 1 overlap, 0 apart, with
// the smallest gap over all axes (for the near-contact band).
int exact_overlap(const long double p[3][3], const long double h[3], long double* gap) {
  long double e[3][3], n[3];
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) e[i][a] = p[(i + 1) % 3][a] - p[i][a];
  n[0] = e[0][1] * e[1][2] - e[0][2] * e[1][1];
  n[1] = e[0][2] * e[1][0] - e[0][0] * e[1][2];
  n[2] = e[0][0] * e[1][1] - e[0][1] * e[1][0];
  // Thirteen axes are enough for a triangle and a box: three box axes, the face normal, and the
  // nine cross products of a triangle edge with a box axis added below.
  std::vector<std::array<long double, 3>> axes = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {n[0], n[1], n[2]}};
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) {
      long double u[3] = {0, 0, 0};
      u[a] = 1;
      axes.push_back({e[i][1] * u[2] - e[i][2] * u[1], e[i][2] * u[0] - e[i][0] * u[2], e[i][0] * u[1] - e[i][1] * u[0]});
    }
  // Keeps the largest signed gap over the axes. One axis with a positive gap already proves the
  // shapes apart, so overlap needs every gap to be zero or less.
  long double best = -1e300L;
  for (auto& ax : axes) {
    long double len = sqrtl(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
    // An edge parallel to a box axis, or a triangle without area, gives a zero-length axis. It
    // separates nothing, and dividing by its length would spoil the result.
    if (len < 1e-12L) continue;
    // Half the width of the box's shadow on the axis. Dividing by the axis length makes the gap a
    // real distance, which callers can compare with a fixed tolerance.
    long double r = (h[0] * fabsl(ax[0]) + h[1] * fabsl(ax[1]) + h[2] * fabsl(ax[2])) / len;
    long double lo = 1e300L, hi = -1e300L;
    for (int k = 0; k < 3; ++k) {
      long double s = (p[k][0] * ax[0] + p[k][1] * ax[1] + p[k][2] * ax[2]) / len;
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    // The triangle covers lo..hi and the box -r..r. With lo = 3, hi = 4 and r = 1 the gap is 2;
    // overlapping intervals give a negative value.
    best = std::max(best, std::max(lo - r, -r - hi));
  }
  *gap = best;
  // A gap of exactly zero counts as overlap, so shapes that only touch are reported as meeting.
  return best <= 0 ? 1 : 0;
}

TEST(PhysicsTerrain, FourWideTriangleBoxTestAgreesWithExactArithmetic) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(-3, 3);
  std::uniform_real_distribution<f32> real(-2.0f, 2.0f);
  u32 touching = 0, checked = 0;
  for (u32 round = 0; round < 4000; ++round) {
    // The first 2000 rounds use small whole numbers, which float holds exactly. They produce many
    // exact touches, and there the answer has to match without any tolerance.
    bool integers = round < 2000;
    PhysMeshLeaf leaf = {};
    long double tri[4][3][3];
    v3 half = integers ? v3{(f32)(1 + (round % 2)), 1, (f32)(1 + (round % 3 == 0))}
                       : v3{0.2f + fabsf(real(rng)) * 0.5f, 0.2f + fabsf(real(rng)) * 0.5f, 0.2f + fabsf(real(rng)) * 0.5f};
    for (u32 lane = 0; lane < 4; ++lane)
      for (u32 c = 0; c < 3; ++c)
        for (u32 a = 0; a < 3; ++a) {
          f32 v = integers ? (f32)pick(rng) : real(rng);
          // Only lanes 0..3 are filled; the others stay zero from the initialiser. Corner 1, z,
          // lane 2 goes to (3 + 2) * 8 + 2 = 42.
          leaf.v[(c * 3 + a) * 8 + lane] = v;
          tri[lane][c][a] = v;
        }
    u32 mask = P::phys_tri4_box_overlap(&leaf, 0, v3{0, 0, 0}, half);
    long double h[3] = {half.x, half.y, half.z};
    for (u32 lane = 0; lane < 4; ++lane) {
      long double gap;
      int exact = exact_overlap(tri[lane], h, &gap);
      if (integers && fabsl(gap) == 0) ++touching;
      // Within 1e-6 of contact, float rounding may tip random input either way, so those lanes are
      // not judged. Whole-number lanes are judged even at zero gap.
      if (!integers && fabsl(gap) < 1e-6L) continue;
      ++checked;
      ASSERT_EQ((mask >> lane) & 1u, (u32)exact) << "round " << round << " lane " << lane << " gap " << (double)gap;
    }
  }
  EXPECT_GT(touching, 100u);
  // There are 4000 * 4 = 16000 lanes in total, so at most about a thousand may fall into the
  // skipped band.
  EXPECT_GT(checked, 15000u);
}

// Triangles with every corner inside the box, on its faces or just beyond them: the batch test
// gives the separating-axis answer of phys_box_triangles4_separated, lane by lane.
TEST(PhysicsTerrain, TrianglesInsideAndAtTheFacesOfTheBoxKeepTheAxisAnswer) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
  const f32 scales[] = {0.5f, 0.998f, 0.999f, 0.9995f, 1.0f, 1.001f};
  u32 inside = 0, outside = 0;
  for (u32 round = 0; round < 3000; ++round) {
    v3 half = {0.01f + 0.2f * fabsf(unit(rng)), 0.01f + 0.2f * fabsf(unit(rng)), 0.01f + 0.2f * fabsf(unit(rng))};
    PhysMeshLeaf leaf = {};
    PhysV3x4 p[3];
    for (u32 lane = 0; lane < 4; ++lane) {
      // Shifting by the lane gives the four lanes of a round different scales, so inside and
      // outside triangles share one call and a mixed-up lane would show.
      f32 s = scales[(round + lane) % 6];
      for (u32 c = 0; c < 3; ++c) {
        v3 q = {half.x * s * unit(rng), half.y * s * unit(rng), half.z * s * unit(rng)};
        // Some corners sit exactly on a face.
        if ((round + c) % 5 == 0) q.y = (c % 2 ? -half.y : half.y) * s;
        // The last scale's triangles lie just beyond the +x face.
        if (s > 1.0f) q.x = half.x * (1.0001f + 0.002f * fabsf(unit(rng)));
        // The same floats go into both layouts, so any disagreement comes from the tests
        // themselves and not from their input.
        leaf.v[(c * 3 + 0) * 8 + lane] = p[c].x[lane] = q.x;
        leaf.v[(c * 3 + 1) * 8 + lane] = p[c].y[lane] = q.y;
        leaf.v[(c * 3 + 2) * 8 + lane] = p[c].z[lane] = q.z;
      }
    }
    u32 sep[4];
    P::phys_box_triangles4_separated(&p[0], &p[1], &p[2], half, sep);
    u32 mask = P::phys_tri4_box_overlap(&leaf, 0, v3{0, 0, 0}, half);
    for (u32 lane = 0; lane < 4; ++lane) {
      // sep is nonzero when the lane is apart, the opposite sense of the mask bit. No near-contact
      // band is left out, so both routines must agree even for corners exactly on a face.
      ASSERT_EQ((mask >> lane) & 1u, sep[lane] ? 0u : 1u) << "round " << round << " lane " << lane;
      (sep[lane] ? outside : inside) += 1;
    }
  }
  // Of the 12000 lanes, each scale gets 2000, so 10000 hold triangles no larger than the box and
  // 2000 lie beyond its +x face.
  EXPECT_GT(inside, 8000u);
  EXPECT_GT(outside, 100u);
}

// The closest point of a triangle and its feature code against a long-double search over the
// face, edges and vertices, away from the regions' boundaries.
TEST(PhysicsTerrain, ClosestPointAndFeatureCodesAgreeWithExactSearch) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<f32> real(-2.0f, 2.0f);
  u32 counts[9] = {};
  for (u32 round = 0; round < 20000; ++round) {
    v3 t[3] = {{real(rng), real(rng), real(rng)}, {real(rng), real(rng), real(rng)}, {real(rng), real(rng), real(rng)}};
    // The point ranges over twice the triangle's extent, so that edges and corners are nearest
    // often enough, not just the face.
    v3 p = {2 * real(rng), 2 * real(rng), 2 * real(rng)};
    u8 code = 0;
    v3 q = P::phys_triangle_closest_point(p, t[0], t[1], t[2], &code);
    // Exact: candidates on the face (inside), each edge (interior), each vertex; the nearest wins.
    long double best = 1e300L, second = 1e300L;
    int best_code = 0;
    long double P3[3] = {p.x, p.y, p.z}, T[3][3];
    for (int i = 0; i < 3; ++i) T[i][0] = t[i].x, T[i][1] = t[i].y, T[i][2] = t[i].z;
    // Keeps the two smallest squared distances. The runner-up shows how clear the choice of
    // feature was, and the skip below depends on it.
    auto consider = [&](const long double x[3], int c) {
      long double d = 0;
      for (int a = 0; a < 3; ++a) d += (x[a] - P3[a]) * (x[a] - P3[a]);
      if (d < best) {
        second = best;
        best = d;
        best_code = c;
      } else if (d < second) {
        second = d;
      }
    };
    for (int i = 0; i < 3; ++i) consider(T[i], 6 + i);
    int edge_code[3] = {3, 4, 5};  // p0-p1, p1-p2, p0-p2
    int ends[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    for (int e = 0; e < 3; ++e) {
      const long double *a = T[ends[e][0]], *b = T[ends[e][1]];
      long double ab[3], ap[3], dd = 0, s = 0;
      for (int k = 0; k < 3; ++k) ab[k] = b[k] - a[k], ap[k] = P3[k] - a[k], dd += ab[k] * ab[k], s += ab[k] * ap[k];
      s /= dd;
      // Ends are left out because the vertices are already candidates. Admitting them here would
      // make second equal to best and wrongly mark a clear vertex case as ambiguous.
      if (s <= 0 || s >= 1) continue;
      long double x[3] = {a[0] + s * ab[0], a[1] + s * ab[1], a[2] + s * ab[2]};
      consider(x, edge_code[e]);
    }
    {
      long double u[3], v[3], w[3];
      for (int k = 0; k < 3; ++k) u[k] = T[1][k] - T[0][k], v[k] = T[2][k] - T[0][k], w[k] = P3[k] - T[0][k];
      long double uu = 0, uv = 0, vv = 0, wu = 0, wv = 0;
      for (int k = 0; k < 3; ++k) uu += u[k] * u[k], uv += u[k] * v[k], vv += v[k] * v[k], wu += w[k] * u[k], wv += w[k] * v[k];
      long double den = uu * vv - uv * uv;
      // Solves for the weights of the two edges from T[0] at the point's projection onto the
      // plane. With uu = vv = 4, uv = 0, wu = 2 and wv = 1, den is 16, s is 0.5 and r is 0.25;
      // their sum is below 1, so the projection is inside.
      long double s = (vv * wu - uv * wv) / den, r = (uu * wv - uv * wu) / den;
      if (s > 0 && r > 0 && s + r < 1) {
        long double x[3] = {T[0][0] + s * u[0] + r * v[0], T[0][1] + s * u[1] + r * v[1], T[0][2] + s * u[2] + r * v[2]};
        consider(x, 1);
      }
    }
    // Skip points near a region boundary (two features almost equally near) and thin triangles.
    if (second - best < 1e-3L * (1 + best)) continue;
    ++counts[best_code];
    ASSERT_EQ(code, best_code) << "round " << round;
    long double err = 0;
    long double Q[3] = {q.x, q.y, q.z};
    long double d = 0;
    for (int k = 0; k < 3; ++k) d += (Q[k] - P3[k]) * (Q[k] - P3[k]);
    // Compares distances to p, not point coordinates, using square roots so the limit is a length.
    err = fabsl(sqrtl(d) - sqrtl(best));
    ASSERT_LT((double)err, 1e-4) << "round " << round;
  }
  // Requires every code the search can produce to have been checked often, so no region passes
  // merely for lack of samples.
  for (int c : {1, 3, 4, 5, 6, 7, 8}) EXPECT_GT(counts[c], 50u) << "code " << c;
}

TEST(PhysicsTerrain, HitNormalsKeepTheFaceInsideAndTheContactAtOpenEdges) {
  TestTerrain flat;
  terrain_build(&flat, 6, 6, v3{1, 0.1f, 1}, [](i32, i32) { return (i16)0; }, [](i32 c, i32) { return (u32)(c & 1); });
  // 0.09 + 1 + 0.01 = 1.1, so this has unit length. Its y is about 0.953, far enough from 1 for
  // the checks to tell it from the face normal.
  v3 tilted = v3_scale(v3{0.3f, 1, 0.1f}, 1.0f / sqrtf(1.1f));
  v3 n;
  // In the middle of a flat area no edge is active: the face normal.
  u32 mid = (3 + 3 * 6) * 2;
  v3 p0, p1, p2;
  P::phys_terrain_triangle(&flat.t, mid, &p0, &p1, &p2);
  v3 centre = v3_scale(v3_add(v3_add(p0, p1), p2), 1.0f / 3.0f);
  P::phys_terrain_hit_normal(&n, &flat.t, mid, centre, tilted);
  EXPECT_NEAR(n.y, 1.0f, 1e-6f);
  // On the grid's outer edge the hit keeps the contact normal; inside that triangle the face.
  u32 border = 0;  // cell (0, 0), first triangle: its edge at column 0 has no neighbour
  P::phys_terrain_triangle(&flat.t, border, &p0, &p1, &p2);
  // The middle of the cell's side at column 0, away from both corners, so only that one open edge
  // is involved.
  v3 on_edge = {0.0f, 0.0f, 0.5f};
  P::phys_terrain_hit_normal(&n, &flat.t, border, on_edge, tilted);
  // Exact equality: the contact normal must come back untouched, not rebuilt or renormalised.
  EXPECT_EQ(n.x, tilted.x);
  EXPECT_EQ(n.z, tilted.z);
  centre = v3_scale(v3_add(v3_add(p0, p1), p2), 1.0f / 3.0f);
  P::phys_terrain_hit_normal(&n, &flat.t, border, centre, tilted);
  EXPECT_NEAR(n.y, 1.0f, 1e-6f);
}

// Children a swept box enters, against a brute-force slab test of every child in double.
TEST(PhysicsTerrain, SweepChildrenComeInOrderOfEntry) {
  TestTerrain t;
  // 60 by 44 cells make 8 by 6 patches, the last column and row of them only partly filled, all
  // within one 64-cell tile. That is why the tile level below can use the first tile.
  terrain_build(&t, 60, 44, v3{0.5f, 0.01f, 0.7f}, bumpy, [](i32 c, i32) { return (u32)(c & 1); },
                [](i32 c, i32 r, u32 k) { return ((c * 5 + r * 3 + (i32)k) % 11) != 0; });
  std::mt19937 rng(21);
  std::uniform_real_distribution<f32> u(0.0f, 1.0f);
  u32 items_seen = 0;
  for (u32 round = 0; round < 300; ++round) {
    u32 level = round % 2;  // cells of a patch, or patches of a tile
    const PhysTerrainBlock* block;
    if (level == 0) {
      // The remainder keeps the index in range even if a draw rounds up to 1.
      i32 pc = (i32)(u(rng) * 8) % t.t.patches_per_row, pr = (i32)(u(rng) * 6) % t.t.patch_rows;
      block = &((const PhysTerrainBlock*)t.t.patches)[pc + pr * t.t.patches_per_row];
    } else {
      block = (const PhysTerrainBlock*)t.t.tiles;
    }
    // Cells per child along one side. first_col and first_row count children, so the origin
    // multiplies them by span and then by the cell size, 0.5 or 0.7.
    f32 span = level == 0 ? 1.0f : 8.0f;
    PhysTerrainSweep s = {};
    s.origin = v3{(block->first_col + u(rng) * 8) * span * 0.5f, 0.05f + 0.3f * u(rng), (block->first_row + u(rng) * 8) * span * 0.7f};
    s.translation = v3{(u(rng) - 0.5f) * 8 * span, (u(rng) - 0.7f) * 0.4f, (u(rng) - 0.5f) * 8 * span};
    if (round % 7 == 0) s.translation.z = 0;  // a parallel axis
    s.half_extents = v3{0.1f * u(rng), 0.05f, 0.1f * u(rng)};
    for (u32 a = 0; a < 3; ++a) {
      f32 d = v3_get(s.translation, a);
      s.parallel[a] = fabsf(d) < 1e-12f;
      // A parallel axis gets inverse 0 to avoid dividing by zero, so that axis has to be decided
      // through the flag and not the inverse.
      f32 inv = s.parallel[a] ? 0.0f : 1.0f / d;
      if (a == 0) s.inverse.x = inv;
      if (a == 1) s.inverse.y = inv;
      if (a == 2) s.inverse.z = inv;
    }
    f32 scratch[32];
    PhysTerrainSweepItem items[64];
    u32 n = P::phys_terrain_sweep_children(&t.t, &s, 1.0f, block, level, scratch, items);
    for (u32 i = 1; i < n; ++i) {
      ASSERT_LE(items[i - 1].fraction, items[i].fraction);
      if (items[i - 1].fraction == items[i].fraction) {
        // Equal fractions are ordered by row, then column. The factor 1000 is enough because
        // columns stay below 60.
        ASSERT_LT(items[i - 1].row * 1000 + items[i - 1].col, items[i].row * 1000 + items[i].col);
      }
    }
    // Brute force: every child of the block, away from grazing entries.
    i32 cols = level == 0 ? t.t.cols : t.t.patches_per_row, rows = level == 0 ? t.t.rows : t.t.patch_rows;
    i32 cells = level == 0 ? 1 : 8;
    for (i32 lr = 0; lr < 8; ++lr)
      for (i32 lc = 0; lc < 8; ++lc) {
        i32 c = block->first_col + lc, r = block->first_row + lr;
        if (c >= cols || r >= rows) continue;
        u32 bit = (u32)(lr * 8 + lc);
        // A cell can be entered if either of its triangles exists. At tile level first_bits alone
        // marks which patches are present.
        u64 mask = level == 0 ? (block->first_bits | block->second_bits) : block->first_bits;
        if (!((mask >> bit) & 1u)) continue;
        // Growing each child by the half extents turns the swept box into a moving point. The 0.01
        // brings stored heights to section units.
        double lo[3] = {c * cells * 0.5 - s.half_extents.x, block->child_min[bit] * 0.01 - s.half_extents.y, r * cells * 0.7 - s.half_extents.z};
        // The last patch stops at the grid's edge: for patch column 7, min(64, 60) * 0.5 is 30,
        // not 32.
        double hi[3] = {std::min((c + 1) * cells, t.t.cols) * 0.5 + s.half_extents.x, block->child_max[bit] * 0.01 + s.half_extents.y,
                        std::min((r + 1) * cells, t.t.rows) * 0.7 + s.half_extents.z};
        double o[3] = {s.origin.x, s.origin.y, s.origin.z}, d[3] = {s.translation.x, s.translation.y, s.translation.z};
        double in = -1e300, outf = 1e300;
        bool miss = false;
        for (int a = 0; a < 3; ++a) {
          if (s.parallel[a]) {
            // With no movement on this axis the point stays in or out of the slab for the whole
            // sweep, so its start decides.
            if (o[a] < lo[a] || o[a] > hi[a]) miss = true;
            continue;
          }
          double e0 = (lo[a] - o[a]) / d[a], e1 = (hi[a] - o[a]) / d[a];
          in = std::max(in, std::min(e0, e1));
          outf = std::min(outf, std::max(e0, e1));
        }
        // The latest entry must not come after the earliest exit, the exit must not lie behind the
        // start, and the entry must come before the full translation.
        bool hit = !miss && in <= outf && outf >= 0 && in < 1;
        bool grazing = !miss && (fabs(in - outf) < 1e-4 || fabs(outf) < 1e-4 || fabs(in - 1) < 1e-4);
        // Near these limits float and double may disagree on whether the child is entered, so such
        // children are not judged.
        if (grazing) continue;
        bool listed = false;
        for (u32 i = 0; i < n; ++i) listed |= items[i].col == c && items[i].row == r;
        ASSERT_EQ(listed, hit) << "round " << round << " child " << c << "," << r;
        if (hit) {
          ++items_seen;
          // A sweep that starts inside a child has a negative entry, which is expected to be
          // reported as 0.
          for (u32 i = 0; i < n; ++i)
            if (items[i].col == c && items[i].row == r) { EXPECT_NEAR(items[i].fraction, std::max(in, 0.0), 1e-4); }
        }
      }
  }
  EXPECT_GT(items_seen, 200u);
}

}  // namespace
