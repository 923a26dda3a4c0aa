// Hierarchies of crowded grid cells: Morton-ordered entries cut into octants level by level.
#include "engine/spatial_grid/spatial_grid_bvh.h"

#include <float.h>
#include <string.h>

#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Morton keys use bits 0..29: ten bits per axis.
static constexpr u32 MORTON_BITS = 30;
// The cell's extent on an axis maps to this many steps, so the highest coordinate lands on 1024
// itself and morton_axis has to pull it back to 1023.
static constexpr f32 MORTON_CELLS = 1024.0f;

// Moves bit i of a ten-bit value to bit 3i, leaving two zero bits between neighbours for the other
// axes: 5 (binary 101) becomes 65 (binary 1000001).
static inline u32 spread_bits(u32 v) {
  v &= 0x3FF;
  v = (v | (v << 16)) & 0x030000FF;
  v = (v | (v << 8)) & 0x0300F00F;
  v = (v | (v << 4)) & 0x030C30C3;
  v = (v | (v << 2)) & 0x09249249;
  return v;
}

u32 spatial_grid_morton(u32 qx, u32 qy, u32 qz) {
  return spread_bits(qx) | (spread_bits(qy) << 1) | (spread_bits(qz) << 2);
}

// The negated test sends NaN to 0, and both range tests come before the cast because converting an
// out-of-range float to u32 is undefined. With min 0 and scale 128, p = 3 gives 384 and p = 8
// gives 1024, cut to 1023.
static inline u32 morton_axis(f32 p, f32 min, f32 scale) {
  f32 f = (p - min) * scale;
  if (!(f >= 0.0f)) return 0;
  if (f >= 1023.0f) return 1023;
  return (u32)f;
}

static Arena* lane_temp_arena(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[0] : tctx_fallback_arena();
}

// Writes only entries and payloads of [s, s + n) and nodes of [6s, 6(s + n)), so builds of
// different cells never touch each other's part of the grid.
void spatial_grid_bvh_build(SpatialGrid* grid, u32 refine_index) {
  i32 cell = grid->refine_cells[refine_index];
  i32 s = grid->cell_starts[cell];
  i32 n = grid->cell_starts[cell + 1] - s;
  SpatialGridEntry* entries = grid->entries + s;
  f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (i32 i = 0; i < n; ++i) {
    // p[1] and p[2] reach y and z through x, so these three fields must stay adjacent and in this
    // order.
    const f32* p = &entries[i].x;
    for (u32 a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
  }
  f32 scale[3];
  // A flat axis gets scale 0 instead of a division by zero; all its quantised values are then 0
  // and the other axes decide the order.
  for (u32 a = 0; a < 3; ++a) scale[a] = hi[a] > lo[a] ? MORTON_CELLS / (hi[a] - lo[a]) : 0.0f;

  Arena* arena = lane_temp_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* keys = (u32*)arena_alloc(arena, (u64)n * 4, 16, 0);
  u32* index = (u32*)arena_alloc(arena, (u64)n * 4, 16, 0);
  u32* scratch_keys = (u32*)arena_alloc(arena, (u64)n * 4, 16, 0);
  u32* scratch_index = (u32*)arena_alloc(arena, (u64)n * 4, 16, 0);
  for (i32 i = 0; i < n; ++i) {
    const SpatialGridEntry* e = &entries[i];
    keys[i] = spatial_grid_morton(morton_axis(e->x, lo[0], scale[0]), morton_axis(e->y, lo[1], scale[1]),
                                  morton_axis(e->z, lo[2], scale[2]));
    index[i] = (u32)i;
  }
  // The index array starts as 0..n-1, so after the sort order[i] is the old local place of the
  // entry that belongs at i.
  RadixSortDesc desc = {};
  desc.lo_bit = 0;
  desc.hi_bit = MORTON_BITS;
  RadixSortResult sorted = radix_sort_auto_u32(keys, index, scratch_keys, scratch_index, (u32)n, &desc);
  const u32* sorted_keys = (const u32*)sorted.keys;
  const u32* order = sorted.values;

  SpatialGridEntry* copy = (SpatialGridEntry*)arena_alloc(arena, (u64)n * sizeof(SpatialGridEntry), 16, 0);
  // The reordering reads from a copy because writing in place would overwrite entries that are
  // still to be moved.
  memcpy(copy, entries, (u64)n * sizeof(SpatialGridEntry));
  for (i32 i = 0; i < n; ++i) {
    entries[i] = copy[order[i]];
    entries[i].slot = s + i;
  }
  if (grid->payload_size) {
    u64 size = grid->payload_size;
    u8* payloads = grid->payloads + (u64)s * size;
    u8* moved = (u8*)arena_alloc(arena, (u64)n * size, 16, 0);
    memcpy(moved, payloads, (u64)n * size);
    // Payloads follow the same order as the entries, which keeps an entry's slot valid as its
    // payload index.
    for (i32 i = 0; i < n; ++i) memcpy(payloads + (u64)i * size, moved + (u64)order[i] * size, size);
  }

  SpatialGridBvhBuild build;
  build.grid = grid;
  build.keys = sorted_keys;
  build.start = s;
  // The root sits at 6s, where the query finds it without a lookup, and descendants follow. A cell
  // with s = 100 and n = 40 has its root at 600 and may use nodes up to 839.
  build.next_node = SPATIAL_GRID_NODES_PER_ENTRY * s + 1;
  spatial_grid_bvh_build_node(&build, SPATIAL_GRID_NODES_PER_ENTRY * s, 0, n, 0, 0);
  // Inner nodes lie on at most ten levels and hold at least 17 entries each, so there are at most
  // 10n/17 of them; with eight children each plus the root that stays below 6n.
  QX_ASSERT(build.next_node <= SPATIAL_GRID_NODES_PER_ENTRY * (s + n));
  temp_scope_end(&scope);
}

// First local index in [lo, hi) whose key is at least `key`.
static i32 lower_bound_key(const u32* keys, i32 lo, i32 hi, u32 key) {
  // Keys before lo are below `key` and keys from hi on are not; if none qualifies, the original hi
  // comes back.
  while (lo < hi) {
    i32 mid = lo + (hi - lo) / 2;
    if (keys[mid] < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Needs sorted keys and a range whose keys all begin with the octant digits in `prefix`. Boxes are
// filled bottom-up: leaves from their entries, inner nodes from their finished children.
void spatial_grid_bvh_build_node(SpatialGridBvhBuild* build, i32 node, i32 lo, i32 hi, i32 depth, u32 prefix) {
  SpatialGrid* grid = build->grid;
  SpatialGridNode* nd = &grid->nodes[node];
  nd->first = build->start + lo;
  nd->end = build->start + hi;
  // At depth 10 all 30 key bits are used up, so entries with equal keys end in one leaf however
  // many there are.
  if (hi - lo < SPATIAL_GRID_BVH_LEAF_LIMIT || depth == SPATIAL_GRID_BVH_MAX_DEPTH) {
    f32 mn[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, mx[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (i32 e = nd->first; e < nd->end; ++e) {
      const f32* p = &grid->entries[e].x;
      for (u32 a = 0; a < 3; ++a) {
        if (p[a] < mn[a]) mn[a] = p[a];
        if (p[a] > mx[a]) mx[a] = p[a];
      }
    }
    nd->min_x = mn[0], nd->min_y = mn[1], nd->min_z = mn[2];
    nd->max_x = mx[0], nd->max_y = mx[1], nd->max_z = mx[2];
    nd->child_first = -1;
    nd->child_count = 0;
    return;
  }
  u32 p = prefix * 8;
  // Selects the digit for this depth: bits 27..29 at the root, bits 0..2 at depth 9. At depth 1
  // with prefix 3, p is 24 and octant 2 starts at key 26 << 24.
  u32 shift = (u32)(27 - 3 * depth);
  i32 bounds[9];
  bounds[0] = lo;
  bounds[8] = hi;
  for (u32 k = 1; k < 8; ++k) bounds[k] = lower_bound_key(build->keys, bounds[k - 1], hi, (p + k) << shift);
  u32 children = 0;
  for (u32 k = 0; k < 8; ++k) children += bounds[k + 1] > bounds[k] ? 1 : 0;
  i32 first_child = build->next_node;
  // All children are reserved before any recursion, since the subtrees draw from the same counter
  // and siblings must stay contiguous after child_first.
  build->next_node += (i32)children;
  nd->child_first = first_child;
  nd->child_count = children;
  i32 child = first_child;
  for (u32 k = 0; k < 8; ++k) {
    // Empty octants get no node, so a child's position is its rank among occupied octants: with
    // only octants 0 and 5 filled, octant 5 is child 1.
    if (bounds[k + 1] == bounds[k]) continue;
    spatial_grid_bvh_build_node(build, child++, bounds[k], bounds[k + 1], depth + 1, p + k);
  }
  // The node array may not move, but re-read the node after the recursion for clarity.
  nd = &grid->nodes[node];
  const SpatialGridNode* c0 = &grid->nodes[first_child];
  f32 mn[3] = {c0->min_x, c0->min_y, c0->min_z}, mx[3] = {c0->max_x, c0->max_y, c0->max_z};
  for (u32 c = 1; c < children; ++c) {
    const SpatialGridNode* cn = &grid->nodes[first_child + (i32)c];
    const f32 cmn[3] = {cn->min_x, cn->min_y, cn->min_z}, cmx[3] = {cn->max_x, cn->max_y, cn->max_z};
    for (u32 a = 0; a < 3; ++a) {
      if (cmn[a] < mn[a]) mn[a] = cmn[a];
      if (cmx[a] > mx[a]) mx[a] = cmx[a];
    }
  }
  nd->min_x = mn[0], nd->min_y = mn[1], nd->min_z = mn[2];
  nd->max_x = mx[0], nd->max_y = mx[1], nd->max_z = mx[2];
}

// Zero inside the box, otherwise the squared distance to its nearest face, edge or corner; no
// entry below the node can be closer, which is what makes pruning correct.
static inline f32 node_distance_sq(const SpatialGridNode* nd, f32 x, f32 y, f32 z) {
  f32 dx = x < nd->min_x ? nd->min_x - x : (x > nd->max_x ? x - nd->max_x : 0.0f);
  f32 dy = y < nd->min_y ? nd->min_y - y : (y > nd->max_y ? y - nd->max_y : 0.0f);
  f32 dz = z < nd->min_z ? nd->min_z - z : (z > nd->max_z ? z - nd->max_z : 0.0f);
  return dx * dx + dy * dy + dz * dz;
}

// Valid only for a cell whose hierarchy was built since the last scatter. Results already in `set`
// tighten the pruning from the root on.
void spatial_grid_bvh_query(const SpatialGrid* grid, i32 cell, v3 point, SpatialGridNearest* set) {
  SpatialGridBvhQuery query;
  query.grid = grid;
  query.set = set;
  query.x = point.x;
  query.y = point.y;
  query.z = point.z;
  spatial_grid_bvh_visit(&query, SPATIAL_GRID_NODES_PER_ENTRY * grid->cell_starts[cell], 0);
}

void spatial_grid_bvh_visit(SpatialGridBvhQuery* query, i32 node, i32 depth) {
  const SpatialGrid* grid = query->grid;
  SpatialGridNearest* set = query->set;
  const SpatialGridNode* nd = &grid->nodes[node];
  // Until the set is full only the radius limits the search; after that an entry has to compete
  // with the largest kept distance. Reading it on each visit lets earlier siblings prune later
  // ones.
  f32 bound = set->count == set->capacity ? set->distances[0] : set->radius_sq;
  // The comparison is strict, so a box exactly at the radius is still searched.
  if (bound < node_distance_sq(nd, query->x, query->y, query->z)) return;
  if (nd->child_count == 0) {
    for (i32 e = nd->first; e < nd->end; ++e) {
      const SpatialGridEntry* en = &grid->entries[e];
      f32 dx = en->x - query->x, dy = en->y - query->y, dz = en->z - query->z;
      spatial_grid_offer(set, dx * dx + dy * dy + dz * dz, e);
    }
    return;
  }
  // Children nearest first (insertion; equal distances keep octant order).
  i32 order[8];
  f32 dist[8];
  u32 n = 0;
  for (u32 c = 0; c < nd->child_count; ++c) {
    i32 child = nd->child_first + (i32)c;
    f32 d = node_distance_sq(&grid->nodes[child], query->x, query->y, query->z);
    u32 at = n;
    while (at > 0 && dist[at - 1] > d) {
      dist[at] = dist[at - 1];
      order[at] = order[at - 1];
      at--;
    }
    dist[at] = d;
    order[at] = child;
    n++;
  }
  // No early exit is needed here, as each child tests its own box against the current bound on
  // entry.
  for (u32 c = 0; c < n; ++c) spatial_grid_bvh_visit(query, order[c], depth + 1);
}
