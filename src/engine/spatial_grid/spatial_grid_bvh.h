// Eight-way bounding-volume hierarchies over the crowded cells of a spatial grid: a cell's
// entries sorted by a 30-bit Morton code of their position in the cell's own bounds, each inner
// node splitting its range into the eight octants of the next code digit. Nodes with fewer than
// SPATIAL_GRID_BVH_LEAF_MAX + 1 entries, or at depth SPATIAL_GRID_BVH_MAX_DEPTH, are leaves.
#pragma once

#include "engine/spatial_grid/spatial_grid.h"

// A node with fewer entries than this is a leaf.
static constexpr i32 SPATIAL_GRID_BVH_LEAF_LIMIT = 17;
// Deepest level below the root; a node there is a leaf.
static constexpr i32 SPATIAL_GRID_BVH_MAX_DEPTH = 10;

// The state of one cell's build.
struct SpatialGridBvhBuild {
  SpatialGrid* grid;
  const u32* keys;  // the cell's sorted Morton keys, local order
  i32 start;        // the cell's first entry index
  i32 next_node;    // next free node
};

// The state of one query through a cell's hierarchy.
struct SpatialGridBvhQuery {
  const SpatialGrid* grid;
  SpatialGridNearest* set;
  f32 x, y, z;
};

// Reorders the cell refine_cells[refine_index]'s entries and payloads by Morton key and builds
// its nodes. Called by spatial_grid_refine.
void spatial_grid_bvh_build(SpatialGrid* grid, u32 refine_index);
// Fills node `node` over local entries [lo, hi) and, recursively, its subtree.
void spatial_grid_bvh_build_node(SpatialGridBvhBuild* build, i32 node, i32 lo, i32 hi, i32 depth, u32 prefix);
// Offers every entry of the cell that can still enter `set`.
void spatial_grid_bvh_query(const SpatialGrid* grid, i32 cell, v3 point, SpatialGridNearest* set);
// Visits one node and, nearest first, its children.
void spatial_grid_bvh_visit(SpatialGridBvhQuery* query, i32 node, i32 depth);
// The Morton key of q values 0..1023 per axis (x in the lowest bit of each triple).
u32 spatial_grid_morton(u32 qx, u32 qy, u32 qz);
