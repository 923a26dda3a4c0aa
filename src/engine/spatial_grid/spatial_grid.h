// The spatial grid: a uniform 3D grid of cells over a fixed box that buckets positioned items
// once per tick (count, prefix sums, cell starts and scatter as lane phases, without locks or
// atomics) and answers which items, at most k of them, lie nearest to a point within a radius.
// Cells holding more than `refine_above` items get an eight-way hierarchy of their own
// (spatial_grid_bvh.h) in a last lane phase. Log channel "spatial_grid".
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

// ---------------------------------------------------------------------------------------------
// Records

// Creation settings, read once by spatial_grid_init.
struct SpatialGridDesc {
  v3 min;            // low corner of the grid's box
  v3 max;            // high corner
  i32 cells[3];      // cells along x, y and z (each at least 1)
  u32 payload_size;  // bytes of caller data carried with every item; 0 = none
  u32 refine_above;  // a cell with more items gets a hierarchy; 0 = no hierarchies
};

// One batch of items, owned by the caller; valid from the input phase to the end of the scatter.
struct SpatialGridInput {
  const void* positions;  // first item's position: three f32 at the start of each item's record
  i32 position_stride;    // bytes from one item's position to the next
  const u64* ids;         // one identifier per item
  u32 count;              // items in the batch
  const void* payloads;   // first item's payload (when the grid carries payloads)
  i32 payload_stride;     // bytes from one item's payload to the next
};

// One bucketed item; the entry array is ordered by cell.
struct SpatialGridEntry {
  u64 id;
  f32 x, y, z;
  i32 slot;  // the entry's own index, which is also its payload's index
};

// A hierarchy node of a crowded cell (spatial_grid_bvh.h).
struct SpatialGridNode {
  f32 min_x, min_y, min_z, max_x, max_y, max_z;  // box around every entry below the node
  i32 first, end;                                // the node's entries (absolute, half-open)
  i32 child_first;                               // first child's node index; -1 for a leaf
  u32 child_count;                               // 0 for a leaf, else 1 to 8
};

// The grid, embedded in its owner.
struct SpatialGrid {
  v3 origin;          // the box's low corner
  v3 extent;          // max - min
  v3 cells_per_unit;  // cells / extent per axis
  i32 cells_x, cells_y, cells_z;
  i32 cell_count;
  i32 max_lanes;   // the lane count the grid was sized for
  i32 max_bodies;  // capacity of the entry array
  u32 entry_count;  // entries taken by the last input phase
  SpatialGridEntry* entries;
  u8* payloads;  // max_bodies * payload_size bytes, or null
  u32 payload_size;
  i32* cell_starts;  // cell_count + 1: entries of cell c are [cell_starts[c], cell_starts[c + 1])
  i32* lane_counts;  // max_lanes rows of cell_count: counts, then write positions
  i32* lane_totals;  // per lane: entries and cells to refine in its share of cells
  i32* item_cells;   // max_bodies: each taken item's cell, found by the count phase for the scatter
  i32* item_slots;   // max_bodies: each taken item's entry, written by the scatter
  u32* item_lanes;   // max_bodies: the lane that scattered each taken item
  u32* entry_items;  // max_bodies: each entry's item
  SpatialGridEntry* spare_entries;  // max_bodies: what a relocation writes before taking it as entries
  u32* spare_items;                 // max_bodies: the same for entry_items
  i32 lanes_used;    // lane count of the last count phase
  const SpatialGridInput* inputs;
  u32 inputs_used;       // batches that contribute
  u32 last_input_count;  // items taken from the last contributing batch
  u32 over_capacity;     // set while more items were offered than max_bodies
  u32 refine_above;
  SpatialGridNode* nodes;  // 6 per entry of capacity (with hierarchies)
  i32* cell_refine;        // per cell: its index in refine_cells, or -1 (with hierarchies)
  i32* refine_cells;       // the cells to refine, in cell order (with hierarchies)
  u32 refine_count;
  struct SpatialGridRelocation* relocation;  // the relocation planned and not yet applied
};

// The result set of one query, in temporary memory. Insertion order until full; from then on a
// max-heap on the squared distance (slot 0 holds the largest).
struct SpatialGridNearest {
  f32* distances;
  i32* indices;
  u32 count;
  u32 capacity;
  f32 radius_sq;
};

// Receives a copy of one kept entry and the user pointer; its result is ignored.
typedef f32 (*SpatialGridVisitFn)(SpatialGridEntry entry, void* user);

// Nodes of hierarchy storage per entry of capacity.
static constexpr i32 SPATIAL_GRID_NODES_PER_ENTRY = 6;
// Most items one relocation takes to other cells.
static constexpr u32 SPATIAL_GRID_RELOCATE_MAX = 256;

// ---------------------------------------------------------------------------------------------
// Creation

// Fills the record and allocates its arrays from `allocator`.
void spatial_grid_init(SpatialGrid* grid, const SpatialGridDesc* desc, i32 max_bodies, i32 max_lanes,
                       const Allocator* allocator);
// Frees every array.
void spatial_grid_free(SpatialGrid* grid, const Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// Rebuild: input on one lane, then count, prefix, starts, scatter and refine on every lane with
// an all-lane barrier between phases and the same lane count for each.

// Serial phase: takes the items of `batches` for this rebuild (at most max_bodies, in order).
void spatial_grid_input(SpatialGrid* grid, const SpatialGridInput* batches, u32 batch_count);
// Counts the lane's items per cell.
void spatial_grid_count(SpatialGrid* grid, u32 lane, u32 lanes);
// Totals of entries and cells to refine over the lane's share of cells.
void spatial_grid_prefix(SpatialGrid* grid, u32 lane, u32 lanes);
// Cell starts, the lanes' write positions and the cells to refine over the lane's share.
void spatial_grid_starts(SpatialGrid* grid, u32 lane, u32 lanes);
// Writes the lane's entries (and payloads) in cell order.
void spatial_grid_scatter(SpatialGrid* grid, u32 lane, u32 lanes);
// Builds the hierarchy of each crowded cell of the lane's share.
void spatial_grid_refine(SpatialGrid* grid, u32 lane, u32 lanes);
// Moves taken item `item` (its place among all items of the last rebuild) to `p` within its cell:
// its entry takes the position (its payload stays) and the grid is what a rebuild with the item
// there would give. False and nothing changed when `p` lies in another cell or the last rebuild
// made hierarchies. Items on different lanes may move at once.
bool spatial_grid_move(SpatialGrid* grid, u32 item, const f32 p[3]);
// Ask for what spatial_grid_move reads of an item: first its cell and entry place, then (once
// those are in) its entry.
static inline void spatial_grid_prefetch_item(const SpatialGrid* grid, u32 item) {
  __builtin_prefetch(&grid->item_cells[item]);
  __builtin_prefetch(&grid->item_slots[item]);
}
static inline void spatial_grid_prefetch_entry(const SpatialGrid* grid, u32 item) {
  __builtin_prefetch(&grid->entries[grid->item_slots[item]], 1);
}
// Serial: takes `count` distinct taken items of the last rebuild, none of them to its own cell, to
// positions (3 per item) in other cells; the entries, cell starts and item cells become what a
// rebuild with those items there would give. False and nothing changed when the grid carries
// payloads, the last rebuild made hierarchies, a cell would then need one, or count is above
// SPATIAL_GRID_RELOCATE_MAX.
bool spatial_grid_relocate(SpatialGrid* grid, const u32* items, const f32* positions, u32 count);
// The same in two steps. Serial: plans the relocation (false and nothing changed in the same
// cases); on success the grid is in the middle of it, not to be read or changed until
// spatial_grid_relocate_apply has run on every lane of a group. The apply writes the lane's share
// of the new entries, cell starts and item cells (no lane reads what another writes).
bool spatial_grid_relocate_plan(SpatialGrid* grid, const u32* items, const f32* positions, u32 count);
void spatial_grid_relocate_apply(SpatialGrid* grid, u32 lane, u32 lanes);

// ---------------------------------------------------------------------------------------------
// Queries (read only; any number of lanes at once)

// Visits up to max_results nearest entries within `radius` of `point` (entries at the radius
// count); returns how many. Results come in slot order, unsorted.
u32 spatial_grid_query_radius(const SpatialGrid* grid, v3 point, f32 radius, u32 max_results, SpatialGridVisitFn visit,
                              void* user);
// The same entries as ids (each entry's id, cut to 32 bits, in the same order) written to `ids`
// (room for max_results), and in *far_sq the largest squared distance among them (0 for none).
u32 spatial_grid_query_radius_ids(const SpatialGrid* grid, v3 point, f32 radius, u32 max_results, u32* ids,
                                  f32* far_sq);

// The clamped cell coordinate of `p` on one axis: NaN and values below the box give 0, values
// past the last cell give cells - 1.
static inline i32 spatial_grid_axis_cell(f32 p, f32 origin, f32 cells_per_unit, i32 cells) {
  f32 f = (p - origin) * cells_per_unit;
  if (!(f >= 0.0f)) return 0;
  if (f >= (f32)cells) return cells - 1;
  i32 c = (i32)f;
  return c < cells ? c : cells - 1;
}
// The cell index of a position.
i32 spatial_grid_cell_of(const SpatialGrid* grid, f32 x, f32 y, f32 z);
// Offers one entry (its squared distance d) to a result set.
void spatial_grid_offer(SpatialGridNearest* set, f32 d, i32 index);
