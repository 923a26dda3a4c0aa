// Hierarchies of crowded cells: their shape for the edge cases, Morton order of the entries and
// the queries through them.
#include <gtest/gtest.h>

#include "engine/spatial_grid/grid_test_util.h"
#include "engine/spatial_grid/spatial_grid_bvh.h"
#include "lib/base/base_arena.h"

namespace {

// With the default of one cell the whole box is a single cell, so the item count alone decides
// whether a hierarchy is built, and its root is at node 0. The grid is freed before the arena that
// backs its allocator.
struct BvhFixture {
  Arena* arena;
  Allocator alloc;
  SpatialGrid grid;
  explicit BvhFixture(u32 refine_above, i32 cells = 1) {
    arena = arena_create(64ull << 20, 64ull << 10);
    arena_allocator(&alloc, arena);
    SpatialGridDesc desc = {};
    desc.min = {0, 0, 0};
    desc.max = {100, 100, 100};
    desc.cells[0] = desc.cells[1] = desc.cells[2] = cells;
    desc.payload_size = 4;
    desc.refine_above = refine_above;
    spatial_grid_init(&grid, &desc, 4096, 8, &alloc);
  }
  ~BvhFixture() {
    spatial_grid_free(&grid, &alloc);
    arena_destroy(arena);
  }
  const SpatialGridNode& root(i32 cell = 0) const {
    // A cell's nodes start at a fixed multiple of its first entry, so cells with separate entry
    // ranges have separate node ranges. The result has meaning just for a cell that has a
    // hierarchy.
    return grid.nodes[SPATIAL_GRID_NODES_PER_ENTRY * grid.cell_starts[cell]];
  }
};

// Works out an entry's Morton key independently of the grid. Positions are scaled to the tight box
// around the cell's entries, not to the cell's own bounds, so keys from different cells cannot be
// compared.
u32 key_of(const SpatialGrid* g, i32 cell, const SpatialGridEntry& e) {
  f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (i32 i = g->cell_starts[cell]; i < g->cell_starts[cell + 1]; ++i) {
    const f32* p = &g->entries[i].x;
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  }
  u32 q[3];
  const f32* p = &e.x;
  for (int a = 0; a < 3; ++a) {
    // An axis without extent gets scale 0, which avoids a division by zero and puts its entries at
    // 0. On an axis from 0 to 48, position 24 gives 512, and 48 gives 1024, which is clamped to
    // 1023 to fit ten bits.
    f32 scale = hi[a] > lo[a] ? 1024.0f / (hi[a] - lo[a]) : 0.0f;
    f32 f = (p[a] - lo[a]) * scale;
    q[a] = f < 0 ? 0 : (f >= 1023 ? 1023 : (u32)f);
  }
  return spatial_grid_morton(q[0], q[1], q[2]);
}

TEST(SpatialGridBvh, MortonKeyInterleavesXLowest) {
  EXPECT_EQ(spatial_grid_morton(1, 0, 0), 1u);
  EXPECT_EQ(spatial_grid_morton(0, 1, 0), 2u);
  EXPECT_EQ(spatial_grid_morton(0, 0, 1), 4u);
  EXPECT_EQ(spatial_grid_morton(1023, 1023, 1023), (1u << 30) - 1);
  // Bit 9 of x lands at bit 3 * 9 = 27, as three axes share the key.
  EXPECT_EQ(spatial_grid_morton(512, 0, 0), 1u << 27);
}

TEST(SpatialGridBvh, OnePointBecomesAChainToDepthTen) {
  BvhFixture fx(4);
  GridCloud cloud = grid_make_cloud(CloudKind::SinglePoint, 40, 1);
  std::vector<SpatialGridInput> b = {cloud.batch(0, 40)};
  grid_rebuild(&fx.grid, b, 1);
  ASSERT_EQ(fx.grid.refine_count, 1u);
  const SpatialGridNode* n = &fx.root();
  i32 depth = 0;
  // Equal positions have equal keys, so no level can separate them: each node passes its 40
  // entries to a single child until the depth limit ends the chain in a leaf that is larger than
  // usual.
  while (n->child_count) {
    ASSERT_EQ(n->child_count, 1u);
    EXPECT_EQ(n->end - n->first, 40);
    n = &fx.grid.nodes[n->child_first];
    depth++;
  }
  EXPECT_EQ(depth, SPATIAL_GRID_BVH_MAX_DEPTH);
  EXPECT_EQ(n->end - n->first, 40);
  EXPECT_EQ(n->child_first, -1);
}

TEST(SpatialGridBvh, SeventeenEntriesInTwoOctantsAndSmallCellsAreLeaves) {
  BvhFixture fx(4);
  GridCloud cloud;
  // x runs from 1.0 to 1.8 for nine items and from 90.0 to 90.7 for eight. y and z are flat, so
  // the split is by the top bit of x alone, into children of 9 and 8.
  for (u32 i = 0; i < 9; ++i) cloud.add(1.0f + i * 0.1f, 1, 1);
  for (u32 i = 0; i < 8; ++i) cloud.add(90.0f + i * 0.1f, 1, 1);
  std::vector<SpatialGridInput> b = {cloud.batch(0, 17)};
  grid_rebuild(&fx.grid, b, 2);
  const SpatialGridNode& root = fx.root();
  ASSERT_EQ(root.child_count, 2u);
  const SpatialGridNode& a = fx.grid.nodes[root.child_first];
  const SpatialGridNode& c = fx.grid.nodes[root.child_first + 1];
  EXPECT_EQ(a.child_count, 0u);
  EXPECT_EQ(c.child_count, 0u);
  EXPECT_EQ(a.end - a.first, 9);
  EXPECT_EQ(c.end - c.first, 8);
  EXPECT_FLOAT_EQ(root.min_x, 1.0f);
  EXPECT_FLOAT_EQ(root.max_x, 90.7f);

  BvhFixture small(4);
  // One item fewer than above: 16 is over the refinement threshold of 4, so the cell gets a
  // hierarchy, but its root stays a leaf. The root with 17 was split.
  std::vector<SpatialGridInput> b16 = {cloud.batch(0, 16)};
  grid_rebuild(&small.grid, b16, 1);
  ASSERT_EQ(small.grid.refine_count, 1u);
  EXPECT_EQ(small.root().child_count, 0u);
  EXPECT_EQ(small.root().end - small.root().first, 16);
}

TEST(SpatialGridBvh, EntriesInMortonOrderWithSlotsAndPayloadsMoved) {
  BvhFixture fx(20, 2);
  GridCloud cloud = grid_make_cloud(CloudKind::Clustered, 1500, 4);
  // The pattern repeats after 17 * 11 = 187 items, so 113 of the 300 share a position with an
  // earlier one. x stays within 48 and y within 40, which keeps the plane inside the first of the
  // eight cells.
  for (u32 i = 0; i < 300; ++i) cloud.add((f32)(i % 17) * 3, (f32)(i % 11) * 4, 20.0f);  // a plane
  std::vector<SpatialGridInput> b = {cloud.batch(0, 900), cloud.batch(900, 900)};
  grid_rebuild(&fx.grid, b, 4);
  ASSERT_GT(fx.grid.refine_count, 0u);
  for (u32 r = 0; r < fx.grid.refine_count; ++r) {
    i32 cell = fx.grid.refine_cells[r];
    // cell_refine is the inverse of refine_cells and must lead back to the same place in the list.
    EXPECT_EQ(fx.grid.cell_refine[cell], (i32)r);
    u32 prev = 0;
    for (i32 e = fx.grid.cell_starts[cell]; e < fx.grid.cell_starts[cell + 1]; ++e) {
      const SpatialGridEntry& en = fx.grid.entries[e];
      EXPECT_EQ(en.slot, e);
      // The cloud gives item i the payload 3 * i. Finding it beside the entry shows that the
      // payload moved along when the cell was sorted.
      EXPECT_EQ(((const u32*)fx.grid.payloads)[e], (u32)(en.id - 1000) * 3);
      u32 key = key_of(&fx.grid, cell, en);
      // Equal keys are allowed, since items can share a position or a quantised step. prev starts
      // again at 0 for each cell because the keys are relative to that cell's box.
      EXPECT_GE(key, prev);
      prev = key;
    }
  }
  // Every node's box holds its entries, and children cover their parent's range.
  for (u32 r = 0; r < fx.grid.refine_count; ++r) {
    std::vector<i32> stack = {SPATIAL_GRID_NODES_PER_ENTRY * fx.grid.cell_starts[fx.grid.refine_cells[r]]};
    while (!stack.empty()) {
      const SpatialGridNode& n = fx.grid.nodes[stack.back()];
      stack.pop_back();
      for (i32 e = n.first; e < n.end; ++e) {
        const SpatialGridEntry& en = fx.grid.entries[e];
        ASSERT_TRUE(en.x >= n.min_x && en.x <= n.max_x && en.y >= n.min_y && en.y <= n.max_y && en.z >= n.min_z &&
                    en.z <= n.max_z);
      }
      // Children lie next to each other from child_first, and their entry ranges must join without
      // gap or overlap: the first begins at the parent's start and the last ends at its end. A
      // leaf has none, so the closing check is skipped for it.
      i32 at = n.first;
      for (u32 c = 0; c < n.child_count; ++c) {
        const SpatialGridNode& ch = fx.grid.nodes[n.child_first + (i32)c];
        EXPECT_EQ(ch.first, at);
        at = ch.end;
        stack.push_back(n.child_first + (i32)c);
      }
      if (n.child_count) {
        EXPECT_EQ(at, n.end);
      }
    }
  }
  // Queries through the hierarchies agree with brute force.
  for (v3 p : {v3{1, 1, 1}, v3{20, 20, 20}, v3{50, 30, 20}, v3{99, 0, 50}})
    for (u32 k : {1u, 16u, 256u})
      for (f32 r : {0.5f, 10.0f, INFINITY}) grid_expect_same(grid_query(&fx.grid, p, r, k), grid_brute(cloud, p, r, k));
}

}  // namespace
