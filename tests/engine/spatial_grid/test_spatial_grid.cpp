// The grid's rebuild phases and radius query: against brute force, nanoflann and scipy's cKDTree,
// on several lane counts, and its edge cases.
#include <float.h>
#include <gtest/gtest.h>
#include <nanoflann.hpp>
#include <stdio.h>
#include <unistd.h>

#include "engine/spatial_grid/grid_test_util.h"
#include "lib/base/base_arena.h"

namespace {

// Owns one grid and the arena its memory comes from, so a test can build several grids with
// different settings side by side. The default payload of 4 bytes holds the one u32 per item that
// expect_consistent reads back; the relocation tests pass 0 instead.
struct GridFixture {
  Arena* arena;
  Allocator alloc;
  SpatialGrid grid;
  GridFixture(v3 min, v3 max, i32 cx, i32 cy, i32 cz, i32 max_bodies, u32 refine_above, u32 payload = 4,
              i32 max_lanes = 8) {
    arena = arena_create(256ull << 20, 64ull << 10);
    arena_allocator(&alloc, arena);
    SpatialGridDesc desc = {};
    desc.min = min;
    desc.max = max;
    desc.cells[0] = cx;
    desc.cells[1] = cy;
    desc.cells[2] = cz;
    desc.payload_size = payload;
    desc.refine_above = refine_above;
    spatial_grid_init(&grid, &desc, max_bodies, max_lanes, &alloc);
  }
  // The grid goes back through the allocator first, because that allocator draws on the arena
  // destroyed on the next line.
  ~GridFixture() {
    spatial_grid_free(&grid, &alloc);
    arena_destroy(arena);
  }
};

// Cuts the cloud into three runs with an empty batch between the first two, so a rebuild has to
// step over a batch of size 0. For 2000 items a is 666 and b is 1000, which gives sizes 666, 0,
// 334 and 1000. The runs are contiguous and in order, so an item's index in the cloud is also its
// index across the batches.
std::vector<SpatialGridInput> three_batches(const GridCloud& c) {
  u32 n = c.size(), a = n / 3, b = n / 2;
  return {c.batch(0, a), c.batch(a, 0), c.batch(a, b - a), c.batch(b, n - b)};
}

// The coordinates run from -30 to 130 while the grids here span 0 to 100, so queries start both
// inside the box and beyond its faces. The same seed gives the same points again within a run.
std::vector<v3> query_points(u32 n, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> d(-30.0f, 130.0f);
  std::vector<v3> out;
  for (u32 i = 0; i < n; ++i) out.push_back(v3{d(rng), d(rng), d(rng)});
  return out;
}

// Checks that every entry sits in its cell, carries its own payload and its slot.
void expect_consistent(const SpatialGrid* g, const GridCloud& c) {
  // cell_starts has cell_count + 1 values: cell c owns the entries from cell_starts[c] up to but
  // not including cell_starts[c + 1], and the last value is the total. A failed ASSERT leaves just
  // this helper; the calling test carries on.
  ASSERT_EQ((u32)g->cell_starts[g->cell_count], g->entry_count);
  for (i32 cell = 0; cell < g->cell_count; ++cell) {
    for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
      const SpatialGridEntry& en = g->entries[e];
      ASSERT_EQ(en.slot, e);
      ASSERT_EQ(spatial_grid_cell_of(g, en.x, en.y, en.z), cell);
      // The clouds number their items from 1000, so id 1003 is item 3. This leads from an entry
      // back to the payload it was given, wherever the rebuild placed it.
      u32 index = (u32)(en.id - 1000);
      ASSERT_EQ(((const u32*)g->payloads)[e], c.payload[index]);
    }
  }
}

// The box has 8 x 6 x 5 = 240 cells, with different counts per axis so that a mix-up of axes would
// show. Radius 0 and infinity are the two ends of the range, and k runs from a single result to
// more than a small radius holds.
TEST(SpatialGrid, QueriesMatchBruteForceOnEveryCloudRadiusAndK) {
  const CloudKind kinds[] = {CloudKind::Uniform, CloudKind::Clustered, CloudKind::SinglePoint, CloudKind::Outside};
  const f32 radii[] = {0.0f, 3.0f, 20.0f, INFINITY};
  const u32 ks[] = {1, 16, 256};
  for (CloudKind kind : kinds) {
    GridCloud cloud = grid_make_cloud(kind, 2000, 7 + (u32)kind);
    GridFixture fx({0, 0, 0}, {100, 100, 100}, 8, 6, 5, 4096, 24);
    auto batches = three_batches(cloud);
    grid_rebuild(&fx.grid, batches, 1);
    expect_consistent(&fx.grid, cloud);
    std::vector<v3> points = query_points(24, 99);
    // A query exactly on an item finds it with radius 0.
    points.push_back(v3{cloud.xyz[30], cloud.xyz[31], cloud.xyz[32]});
    for (v3 p : points)
      for (f32 r : radii)
        for (u32 k : ks) {
          SCOPED_TRACE(testing::Message() << "kind " << (int)kind << " r " << r << " k " << k);
          GridCollect kept;
          grid_expect_same(grid_query(&fx.grid, p, r, k, &kept), grid_brute(cloud, p, r, k));
          // The ids form: the visited entries' ids in the same order and their largest squared distance.
          std::vector<u32> ids(k);
          // far starts at -1 so that a query which leaves it unwritten is caught: with no visited
          // entry most stays 0, and the comparison below then demands that far was set to 0.
          f32 far = -1.0f, most = 0.0f;
          ASSERT_EQ(spatial_grid_query_radius_ids(&fx.grid, p, r, k, ids.data(), &far), kept.entries.size());
          for (u32 s = 0; s < kept.entries.size(); ++s) {
            EXPECT_EQ(ids[s], (u32)kept.entries[s].id);
            most = std::max(most, kept.hits[s].d);
          }
          EXPECT_EQ(far, most);
        }
    // The last point is a copy of item 10's position (floats 30 to 32), so its distance is exactly
    // 0. At least one hit means that the radius test includes its limit.
    EXPECT_GE(grid_query(&fx.grid, points.back(), 0.0f, 1).size(), 1u);
  }
}

// Each cell holds the same items on any lane count (their order inside a cell follows the lanes),
// and queries run on all lanes at once give the same sorted results.
TEST(SpatialGrid, CellsAndQueryResultsAreTheSameOnOneToEightLanes) {
  GridCloud cloud = grid_make_cloud(CloudKind::Clustered, 3000, 3);
  // 97 and 13 share no factor, so the pair of remainders first repeats after 1261 steps and these
  // 500 points are distinct. They lie in the plane z = 50, which packs one layer of cells.
  for (u32 i = 0; i < 500; ++i) cloud.add((f32)(i % 97), (f32)(i % 13) * 7, 50.0f);
  GridCloud uniform = grid_make_cloud(CloudKind::Uniform, 1000, 4);
  // Re-adding the points, rather than joining two clouds, keeps ids and payloads numbered on from
  // the items already there. The total is 3000 + 500 + 1000 = 4500, below the fixture's limit of
  // 5000.
  for (u32 i = 0; i < uniform.size(); ++i) cloud.add(uniform.xyz[3 * i], uniform.xyz[3 * i + 1], uniform.xyz[3 * i + 2]);
  std::vector<std::vector<u64>> first_cells;
  std::vector<std::vector<GridHit>> first_results;
  std::vector<v3> points = query_points(16, 5);
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    GridFixture fx({0, 0, 0}, {100, 100, 100}, 7, 7, 7, 5000, 20);
    auto batches = three_batches(cloud);
    grid_rebuild(&fx.grid, batches, lanes);
    expect_consistent(&fx.grid, cloud);
    // The ids are sorted per cell before comparing, because the order inside a cell depends on the
    // lane count while the membership must not.
    std::vector<std::vector<u64>> cells(fx.grid.cell_count);
    for (i32 c = 0; c < fx.grid.cell_count; ++c) {
      for (i32 e = fx.grid.cell_starts[c]; e < fx.grid.cell_starts[c + 1]; ++e) cells[c].push_back(fx.grid.entries[e].id);
      std::sort(cells[c].begin(), cells[c].end());
    }
    std::vector<std::vector<GridHit>> results(points.size());
    grid_run_lanes(lanes, [&](u32 lane) {
      // Lanes take the queries in turn: on four lanes, lane 1 runs queries 1, 5, 9 and 13. results
      // has its full size beforehand, so the lanes write to separate elements and nothing is
      // reallocated while they run.
      for (u32 q = lane; q < points.size(); q += lanes) results[q] = grid_query(&fx.grid, points[q], 25.0f, 64);
    });
    // The one-lane run comes first in the list and becomes the reference for the others, so 1 has
    // to stay at the front.
    if (lanes == 1) {
      first_cells = cells;
      first_results = results;
      continue;
    }
    SCOPED_TRACE(testing::Message() << lanes << " lanes");
    EXPECT_EQ(cells, first_cells);
    for (size_t q = 0; q < points.size(); ++q) EXPECT_EQ(results[q], first_results[q]);
  }
}

// nanoflann's point cloud adaptor over a GridCloud.
struct NanoCloud {
  // Borrowed, not copied: the cloud must outlive the tree and keep its points while the tree is
  // searched.
  const GridCloud* c;
  size_t kdtree_get_point_count() const { return c->size(); }
  f32 kdtree_get_pt(size_t i, size_t dim) const { return c->xyz[3 * i + dim]; }
  // Returning false tells nanoflann that no box is known in advance, so it computes the bounding
  // box from the points itself.
  template <class B>
  bool kdtree_get_bbox(B&) const { return false; }
};
using NanoTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<f32, NanoCloud>, NanoCloud, 3, u32>;

TEST(SpatialGrid, QueriesMatchNanoflann) {
  for (CloudKind kind : {CloudKind::Uniform, CloudKind::Clustered, CloudKind::Outside}) {
    GridCloud cloud = grid_make_cloud(kind, 4000, 11);
    NanoCloud nc{&cloud};
    NanoTree tree(3, nc, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    GridFixture fx({0, 0, 0}, {100, 100, 100}, 10, 10, 10, 4096, 32);
    auto batches = three_batches(cloud);
    grid_rebuild(&fx.grid, batches, 4);
    for (v3 p : query_points(20, 17)) {
      for (u32 k : {1u, 16u, 256u}) {
        for (f32 r : {5.0f, 40.0f, INFINITY}) {
          std::vector<u32> idx(k);
          std::vector<f32> d2(k);
          f32 q[3] = {p.x, p.y, p.z};
          // The search has no radius, so the limit is applied afterwards to the k nearest. That
          // gives the same set as k nearest within r: if an item within r were missing from the k
          // nearest, k nearer items, also within r, would already fill the result. Distances come
          // back squared, hence the test against r * r, which stays infinite for an infinite r.
          size_t n = tree.knnSearch(q, k, idx.data(), d2.data());
          std::vector<GridHit> want;
          for (size_t i = 0; i < n; ++i)
            if (d2[i] <= r * r) want.push_back({d2[i], cloud.ids[idx[i]]});
          std::sort(want.begin(), want.end());
          SCOPED_TRACE(testing::Message() << "kind " << (int)kind << " k " << k << " r " << r);
          grid_expect_same(grid_query(&fx.grid, p, r, k), want);
        }
      }
    }
  }
}

TEST(SpatialGrid, QueriesMatchScipyCKDTree) {
  GridCloud cloud = grid_make_cloud(CloudKind::Clustered, 3000, 23);
  // The multipliers and the prime moduli 101, 103 and 107 scatter the points over whole-number
  // coordinates. y reaches 102 and z reaches 106, so some of these items lie outside the grid's
  // box.
  for (u32 i = 0; i < 1000; ++i) cloud.add((f32)(i * 37 % 101), (f32)(i * 53 % 103), (f32)(i * 71 % 107));
  std::vector<v3> points = query_points(20, 29);
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six X
  // characters.
  char dir[] = "/tmp/qx_grid_scipy_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.txt";
  FILE* f = fopen(in.c_str(), "wb");
  // The input file is two u32 counts, then 12 bytes per item, then 12 bytes per query. With 4000
  // items the queries start at byte 8 + 48000 = 48008, the offset the script works out as 8 + 12 *
  // n.
  u32 counts[2] = {cloud.size(), (u32)points.size()};
  fwrite(counts, 4, 2, f);
  fwrite(cloud.xyz.data(), 4, cloud.xyz.size(), f);
  fwrite(points.data(), 12, points.size(), f);
  // Closing the file flushes it, which must happen before the script reads it.
  fclose(f);
  // k and r are repeated as literals in the script below, so a change here has to be made there
  // too.
  const u32 k = 16;
  const f32 r = 12.0f;
  // cKDTree leaves out neighbours at exactly distance_upper_bound, while the grid includes its
  // radius, so the bound is the next double above 12. For missing neighbours scipy fills in the
  // index n, which the x < n filter drops. A query without results still writes an empty line,
  // which keeps the lines in step with the points.
  std::string script =
      "import sys, numpy as np\nfrom scipy.spatial import cKDTree\n"
      "raw = open(sys.argv[1], 'rb').read()\nn, m = np.frombuffer(raw[:8], dtype=np.uint32)\n"
      "pts = np.frombuffer(raw[8:8 + 12 * n], dtype=np.float32).reshape(n, 3).astype(np.float64)\n"
      "qs = np.frombuffer(raw[8 + 12 * n:], dtype=np.float32).reshape(m, 3).astype(np.float64)\n"
      "d, i = cKDTree(pts).query(qs, k=16, distance_upper_bound=np.nextafter(12.0, 13.0))\n"
      "with open(sys.argv[2], 'w') as o:\n"
      "    for row in i:\n"
      "        o.write(' '.join(str(x) for x in row if x < n) + '\\n')\n";
  std::string py = std::string(dir) + "/q.py";
  f = fopen(py.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  std::string cmd = "/usr/bin/python3 " + py + " " + in + " " + out;
  ASSERT_EQ(system(cmd.c_str()), 0);

  GridFixture fx({0, 0, 0}, {100, 100, 100}, 9, 9, 9, 4096, 16);
  auto batches = three_batches(cloud);
  grid_rebuild(&fx.grid, batches, 2);
  f = fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  for (v3 p : points) {
    char line[4096];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    std::vector<u64> want;
    char* s = line;
    char* end;
    // strtol leaves end equal to s when it finds no more number, which stops the loop at the
    // newline. An empty line therefore gives an empty list.
    for (long v = strtol(s, &end, 10); end != s; v = strtol(s, &end, 10)) {
      want.push_back(cloud.ids[v]);
      s = end;
    }
    std::vector<GridHit> got = grid_query(&fx.grid, p, r, k);
    std::vector<u64> got_ids;
    for (const GridHit& h : got) got_ids.push_back(h.id);
    // The ids are compared as sets, so two items at the same distance may come back in either
    // order.
    std::sort(want.begin(), want.end());
    std::sort(got_ids.begin(), got_ids.end());
    EXPECT_EQ(got_ids, want);
  }
  fclose(f);
  std::string rm = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(SpatialGrid, OneCellGridOutsidePointsAndEmptyQueries) {
  GridCloud cloud = grid_make_cloud(CloudKind::Uniform, 50, 1);
  GridFixture one({0, 0, 0}, {100, 100, 100}, 1, 1, 1, 64, 0);
  auto batches = three_batches(cloud);
  grid_rebuild(&one.grid, batches, 2);
  EXPECT_EQ(one.grid.cell_starts[0], 0);
  EXPECT_EQ(one.grid.cell_starts[1], 50);
  grid_expect_same(grid_query(&one.grid, v3{500, -500, 50}, INFINITY, 5), grid_brute(cloud, v3{500, -500, 50}, INFINITY, 5));

  // A point far outside searches from the nearest border cell, whose box reaches to infinity.
  GridCloud out;
  out.add(-1000, 50, 50);
  out.add(1000, 1000, 1000);
  out.add(50, 50, 50);
  GridFixture fx({0, 0, 0}, {100, 100, 100}, 4, 4, 4, 64, 0);
  batches = {out.batch(0, 3)};
  grid_rebuild(&fx.grid, batches, 1);
  // Item 1000 is 1000 away and within the radius of 1500; the item at the centre of the box is
  // 2050 away and outside it.
  auto hits = grid_query(&fx.grid, v3{-2000, 50, 50}, 1500.0f, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1000u);
  // All three items are within reach here, and item 1001 at about 1732 must win over the centre
  // item at about 3377.
  hits = grid_query(&fx.grid, v3{2000, 2000, 2000}, INFINITY, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1001u);

  // max_results 0, and an empty grid, visit nothing.
  GridCollect c;
  EXPECT_EQ(spatial_grid_query_radius(&fx.grid, v3{50, 50, 50}, INFINITY, 0, grid_collect_visit, &c), 0u);
  batches = {out.batch(0, 0)};
  // The same grid held three items before this rebuild, so an empty batch must also clear what was
  // there. c is shared with the query above, so the final check on its hits covers both.
  grid_rebuild(&fx.grid, batches, 1);
  EXPECT_EQ(spatial_grid_query_radius(&fx.grid, v3{50, 50, 50}, INFINITY, 4, grid_collect_visit, &c), 0u);
  EXPECT_TRUE(c.hits.empty());
}

TEST(SpatialGrid, OverCapacityLogsOncePerEpisode) {
  GridCloud cloud = grid_make_cloud(CloudKind::Uniform, 9, 2);
  GridFixture fx({0, 0, 0}, {100, 100, 100}, 2, 2, 2, 8, 0);
  const std::string msg = "spatial grid: 9 inputs exceed max_bodies 8; the rest are left out of the grid";
  GridLogCapture log;
  // The first list offers 5 + 4 = 9 items to a grid for 8, the second 5 + 3 = 8, which fills it
  // exactly and must not count as over capacity.
  std::vector<SpatialGridInput> over = {cloud.batch(0, 5), cloud.batch(5, 4)};
  std::vector<SpatialGridInput> within = {cloud.batch(0, 5), cloud.batch(5, 3)};
  grid_rebuild(&fx.grid, over, 2);
  EXPECT_EQ(fx.grid.entry_count, 8u);
  EXPECT_EQ(fx.grid.over_capacity, 1u);
  EXPECT_EQ(fx.grid.inputs_used, 2u);
  // The first batch fits whole and the second gives 3 of its 4 items, since 5 + 3 reaches the
  // limit.
  EXPECT_EQ(fx.grid.last_input_count, 3u);
  // Item 8 is the one cut off. The entries are ordered by cell and not by input, so the whole
  // array is searched for its id.
  for (u32 i = 0; i < fx.grid.entry_count; ++i) EXPECT_NE(fx.grid.entries[i].id, cloud.ids[8]);
  // Still too many, so this belongs to the same episode and adds no message. The rebuild that fits
  // resets over_capacity, and the next overflow is then logged again.
  grid_rebuild(&fx.grid, over, 2);
  EXPECT_EQ(log.count(msg), 1u);
  grid_rebuild(&fx.grid, within, 2);
  EXPECT_EQ(fx.grid.over_capacity, 0u);
  grid_rebuild(&fx.grid, over, 2);
  EXPECT_EQ(log.count(msg), 2u);
}

TEST(SpatialGrid, SamePositionItemsKeepBatchOrderAndTiesKeepTheFirst) {
  GridCloud cloud;
  for (u32 i = 0; i < 6; ++i) cloud.add(10, 10, 10);
  cloud.add(90, 90, 90);
  GridFixture fx({0, 0, 0}, {100, 100, 100}, 3, 3, 3, 16, 0);
  std::vector<SpatialGridInput> batches = {cloud.batch(0, 3), cloud.batch(3, 4)};
  grid_rebuild(&fx.grid, batches, 4);
  i32 cell = spatial_grid_cell_of(&fx.grid, 10, 10, 10);
  ASSERT_EQ(fx.grid.cell_starts[cell + 1] - fx.grid.cell_starts[cell], 6);
  // In a cell, lane 0's items come first, and in a lane's share batch order then item order: on
  // four lanes batch 0 gives items 0, 1, 2 to lanes 0, 1, 2 and batch 1 items 3, 4, 5 likewise.
  const u64 order[] = {1000, 1003, 1001, 1004, 1002, 1005};
  for (i32 i = 0; i < 6; ++i) EXPECT_EQ(fx.grid.entries[fx.grid.cell_starts[cell] + i].id, order[i]);
  GridCollect c;
  // The six items are all at distance 1 with room for one result. An equal distance does not
  // displace the item already kept, so the first entry of the cell remains.
  grid_query(&fx.grid, v3{11, 10, 10}, 5.0f, 1, &c);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].id, 1000u);
}

// The grid a rebuild over the cloud gives, compared entry by entry, cell start by cell start.
void expect_same_grid(const SpatialGrid* a, const SpatialGrid* b) {
  // Positions are compared exactly, with no tolerance, and the order inside a cell counts too.
  // Payloads are not compared.
  ASSERT_EQ(a->entry_count, b->entry_count);
  for (i32 c = 0; c <= a->cell_count; ++c) ASSERT_EQ(a->cell_starts[c], b->cell_starts[c]) << "cell " << c;
  for (u32 e = 0; e < a->entry_count; ++e) {
    const SpatialGridEntry &x = a->entries[e], &y = b->entries[e];
    ASSERT_TRUE(x.id == y.id && x.x == y.x && x.y == y.y && x.z == y.z && x.slot == y.slot) << "entry " << e;
  }
  // item_cells is indexed by input item, unlike the entries, so it needs its own pass.
  for (u32 i = 0; i < a->entry_count; ++i) ASSERT_EQ(a->item_cells[i], b->item_cells[i]) << "item " << i;
}

TEST(SpatialGrid, MovedAndRelocatedItemsLeaveWhatARebuildGives) {
  for (u32 lanes : {1u, 3u}) {
    for (u32 round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << lanes << " lanes, round " << round);
      GridCloud cloud = grid_make_cloud(round == 1 ? CloudKind::Clustered : CloudKind::Uniform, 2000, 11 + round);
      // The payload size is 0 because relocation refuses grids with payloads. Round 2 switches
      // refinement on with a threshold of 400, high enough that relocation must still be accepted.
      GridFixture fx({0, 0, 0}, {100, 100, 100}, 10, 10, 10, 2000, round == 2 ? 400 : 0, 0);
      auto batches = three_batches(cloud);
      grid_rebuild(&fx.grid, batches, lanes);
      // Some items shift a little (most stay in their cells), a few far, one out of the box; the
      // same items move again on the next pass, which relocates the grid relocated by the first.
      std::mt19937 rng(round);
      std::uniform_real_distribution<f32> near(-4.0f, 4.0f), far(-60.0f, 60.0f);
      std::vector<u32> chosen;
      for (u32 k = 0; k < 200; ++k) chosen.push_back((u32)(rng() % cloud.size()));
      // The random draw can pick an item twice; sorting and removing repeats leaves one move per
      // item in each pass.
      std::sort(chosen.begin(), chosen.end());
      chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
      for (u32 pass = 0; pass < 2; ++pass) {
        std::vector<u32> movers;
        std::vector<f32> to;
        u32 kept = 0;
        for (u32 k = 0; k < chosen.size(); ++k) {
          // Points into the cloud's own storage, which the batches read as well, so the fresh grid
          // at the end of the pass is built from the moved positions.
          f32* p = &cloud.xyz[3ull * chosen[k]];
          // Places 0, 17, 34 and so on in the list take the far shift, up to 60 per axis, and the
          // rest move by at most 4 in cells 10 wide.
          for (u32 a = 0; a < 3; ++a) p[a] += k % 17 == 0 ? far(rng) : near(rng);
          if (k == 5) p[0] = 150.0f;
          // True means the item stayed in its cell and its entry was updated in place. Otherwise
          // the item goes on the list for relocation, with its new position packed as three floats
          // in the same order.
          if (spatial_grid_move(&fx.grid, chosen[k], p)) {
            kept++;
            continue;
          }
          movers.push_back(chosen[k]);
          to.insert(to.end(), p, p + 3);
        }
        // Both paths have to be taken for the comparison to mean anything: items updated in place
        // and items that change cell.
        EXPECT_GT(kept, 0u);
        EXPECT_GT(movers.size(), 10u);
        if (pass == 0) {
          ASSERT_TRUE(spatial_grid_relocate(&fx.grid, movers.data(), to.data(), (u32)movers.size()));
        } else {
          // The two-step form: the lanes' shares applied one after another, the last lane first.
          ASSERT_TRUE(spatial_grid_relocate_plan(&fx.grid, movers.data(), to.data(), (u32)movers.size()));
          // Counts down from lanes - 1 to 0, so on three lanes the shares run as 2, 1, 0. The
          // result must not depend on the order in which they are applied.
          for (u32 l = lanes; l-- > 0;) spatial_grid_relocate_apply(&fx.grid, l, lanes);
        }
        // Built with the same settings and lane count, because the order of entries inside a cell
        // follows the lanes.
        GridFixture fresh({0, 0, 0}, {100, 100, 100}, 10, 10, 10, 2000, round == 2 ? 400 : 0, 0);
        grid_rebuild(&fresh.grid, batches, lanes);
        expect_same_grid(&fx.grid, &fresh.grid);
      }
    }
  }
}

TEST(SpatialGrid, RelocationRefusesPayloadsHierarchiesAndTooManyItems) {
  GridCloud cloud = grid_make_cloud(CloudKind::Uniform, 600, 3);
  for (u32 i = 0; i < 30; ++i) cloud.add(5, 5, 5);  // one crowded cell
  // Each row should be refused for one reason. The crowded cell holds at least 30 items: above the
  // threshold of 20 it already has a hierarchy, though the movers go elsewhere. With a threshold
  // of 40 it has none, but 12 arrivals would bring it to at least 42.
  struct Case {
    u32 payload, refine_above, movers;
    f32 to;  // where the movers go (x, y and z)
  } cases[] = {
      {4, 0, 4, 95.0f},                             // payloads
      {0, 20, 4, 95.0f},                            // the crowded cell has a hierarchy
      {0, 40, 12, 5.0f},                            // the crowded cell would need one
      {0, 0, SPATIAL_GRID_RELOCATE_MAX + 1, 95.0f}, // too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << ", refine above " << c.refine_above);
    GridFixture fx({0, 0, 0}, {100, 100, 100}, 10, 10, 10, 1000, c.refine_above, c.payload);
    auto batches = three_batches(cloud);
    grid_rebuild(&fx.grid, batches, 2);
    // An untouched twin from the same batches. Comparing with it shows that a refused relocation
    // leaves the grid as it was.
    GridFixture same({0, 0, 0}, {100, 100, 100}, 10, 10, 10, 1000, c.refine_above, c.payload);
    grid_rebuild(&same.grid, batches, 2);
    std::vector<u32> movers;
    std::vector<f32> to;
    for (u32 i = 0; movers.size() < c.movers; ++i) {
      // Items already in the target cell are passed over, so each mover would really change cell.
      if (spatial_grid_cell_of(&fx.grid, cloud.xyz[3 * i], cloud.xyz[3 * i + 1], cloud.xyz[3 * i + 2]) ==
          spatial_grid_cell_of(&fx.grid, c.to, c.to, c.to))
        continue;
      movers.push_back(i);
      to.insert(to.end(), {c.to, c.to, c.to});
    }
    EXPECT_FALSE(spatial_grid_relocate(&fx.grid, movers.data(), to.data(), (u32)movers.size()));
    expect_same_grid(&fx.grid, &same.grid);
  }
}

}  // namespace
