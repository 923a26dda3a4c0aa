// The spatial grid's rebuild phases and radius query.
#include "engine/spatial_grid/spatial_grid.h"

#include <float.h>
#include <string.h>

#include "engine/spatial_grid/spatial_grid_bvh.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// A relocation between its plan and its apply: the items going to other cells (by new cell, then
// place), the cells of the entries that leave (ascending), and the runs of old entries kept.
struct SpatialGridMover {
  u32 item;
  i32 cell;   // new cell
  u32 point;  // the old entry it goes before
  u32 place;  // its new entry
  u64 id;
  f32 p[3];
};
struct SpatialGridRun {
  u32 from, to, length;  // old first entry, new first entry, entries
};
struct SpatialGridRelocation {
  u32 count;      // movers of the plan; 0 = nothing to apply
  u32 run_count;
  i32 first_cell;  // the lowest cell an entry arrives in or leaves
  SpatialGridMover in[SPATIAL_GRID_RELOCATE_MAX];
  i32 out_cells[SPATIAL_GRID_RELOCATE_MAX];
  SpatialGridRun runs[2 * SPATIAL_GRID_RELOCATE_MAX + 1];
};

// ---------------------------------------------------------------------------------------------
// Creation

void spatial_grid_init(SpatialGrid* grid, const SpatialGridDesc* desc, i32 max_bodies, i32 max_lanes,
                       const Allocator* allocator) {
  QX_ASSERT(desc->cells[0] >= 1 && desc->cells[1] >= 1 && desc->cells[2] >= 1);
  QX_ASSERT(max_bodies >= 0 && max_lanes >= 1);
  memset(grid, 0, sizeof(*grid));
  grid->origin = desc->min;
  grid->extent = v3{desc->max.x - desc->min.x, desc->max.y - desc->min.y, desc->max.z - desc->min.z};
  grid->cells_per_unit = v3{(f32)desc->cells[0] / grid->extent.x, (f32)desc->cells[1] / grid->extent.y,
                            (f32)desc->cells[2] / grid->extent.z};
  grid->cells_x = desc->cells[0];
  grid->cells_y = desc->cells[1];
  grid->cells_z = desc->cells[2];
  grid->cell_count = grid->cells_x * grid->cells_y * grid->cells_z;
  grid->max_lanes = max_lanes;
  grid->max_bodies = max_bodies;
  grid->payload_size = desc->payload_size;
  grid->refine_above = desc->refine_above;
  grid->lanes_used = 1;
  u64 bodies = (u64)(max_bodies > 0 ? max_bodies : 1);
  u64 cells = (u64)grid->cell_count;
  grid->entries = (SpatialGridEntry*)allocator->alloc(allocator->ctx, bodies * sizeof(SpatialGridEntry), 16, 1);
  if (desc->payload_size) grid->payloads = (u8*)allocator->alloc(allocator->ctx, bodies * desc->payload_size, 16, 1);
  grid->cell_starts = (i32*)allocator->alloc(allocator->ctx, (cells + 1) * sizeof(i32), 16, 1);
  grid->lane_counts = (i32*)allocator->alloc(allocator->ctx, (u64)max_lanes * cells * sizeof(i32), 16, 1);
  grid->lane_totals = (i32*)allocator->alloc(allocator->ctx, (u64)max_lanes * 2 * sizeof(i32), 16, 1);
  grid->item_cells = (i32*)allocator->alloc(allocator->ctx, bodies * sizeof(i32), 16, 0);
  grid->item_slots = (i32*)allocator->alloc(allocator->ctx, bodies * sizeof(i32), 16, 0);
  grid->item_lanes = (u32*)allocator->alloc(allocator->ctx, bodies * sizeof(u32), 16, 0);
  grid->entry_items = (u32*)allocator->alloc(allocator->ctx, bodies * sizeof(u32), 16, 0);
  grid->spare_entries = (SpatialGridEntry*)allocator->alloc(allocator->ctx, bodies * sizeof(SpatialGridEntry), 16, 0);
  grid->spare_items = (u32*)allocator->alloc(allocator->ctx, bodies * sizeof(u32), 16, 0);
  grid->relocation =
      (SpatialGridRelocation*)allocator->alloc(allocator->ctx, sizeof(SpatialGridRelocation), 16, 1);
  if (desc->refine_above) {
    grid->nodes = (SpatialGridNode*)allocator->alloc(
        allocator->ctx, bodies * SPATIAL_GRID_NODES_PER_ENTRY * sizeof(SpatialGridNode), 16, 0);
    grid->cell_refine = (i32*)allocator->alloc(allocator->ctx, cells * sizeof(i32), 16, 1);
    grid->refine_cells = (i32*)allocator->alloc(allocator->ctx, cells * sizeof(i32), 16, 0);
  }
}

void spatial_grid_free(SpatialGrid* grid, const Allocator* allocator) {
  allocator->free(allocator->ctx, grid->entries);
  if (grid->payloads) allocator->free(allocator->ctx, grid->payloads);
  allocator->free(allocator->ctx, grid->cell_starts);
  allocator->free(allocator->ctx, grid->lane_counts);
  allocator->free(allocator->ctx, grid->lane_totals);
  allocator->free(allocator->ctx, grid->item_cells);
  allocator->free(allocator->ctx, grid->item_slots);
  allocator->free(allocator->ctx, grid->item_lanes);
  allocator->free(allocator->ctx, grid->entry_items);
  allocator->free(allocator->ctx, grid->spare_entries);
  allocator->free(allocator->ctx, grid->spare_items);
  allocator->free(allocator->ctx, grid->relocation);
  if (grid->refine_above) {
    allocator->free(allocator->ctx, grid->nodes);
    allocator->free(allocator->ctx, grid->cell_refine);
    allocator->free(allocator->ctx, grid->refine_cells);
  }
  memset(grid, 0, sizeof(*grid));
}

// spatial_grid_axis_cell without branches: NaN and values below the box clamp to 0 first, then
// values from the last cell on to that cell, so the truncation only sees [0, cells - 1].
static inline i32 axis_cell(f32 p, f32 origin, f32 cells_per_unit, f32 last) {
  f32 f = (p - origin) * cells_per_unit;
  f = f >= 0.0f ? f : 0.0f;
  f = f < last ? f : last;
  return (i32)f;
}

// The cell of a position, inline for the rebuild's loops over every item.
static inline i32 cell_of(const SpatialGrid* grid, f32 x, f32 y, f32 z) {
  i32 cx = axis_cell(x, grid->origin.x, grid->cells_per_unit.x, (f32)(grid->cells_x - 1));
  i32 cy = axis_cell(y, grid->origin.y, grid->cells_per_unit.y, (f32)(grid->cells_y - 1));
  i32 cz = axis_cell(z, grid->origin.z, grid->cells_per_unit.z, (f32)(grid->cells_z - 1));
  return cz + grid->cells_z * (cy + grid->cells_y * cx);
}

i32 spatial_grid_cell_of(const SpatialGrid* grid, f32 x, f32 y, f32 z) { return cell_of(grid, x, y, z); }

// ---------------------------------------------------------------------------------------------
// Rebuild

void spatial_grid_input(SpatialGrid* grid, const SpatialGridInput* batches, u32 batch_count) {
  u64 total = 0;
  u32 taken = 0;
  grid->inputs_used = 0;
  grid->last_input_count = 0;
  for (u32 b = 0; b < batch_count; ++b) {
    total += batches[b].count;
    if (taken < (u32)grid->max_bodies && batches[b].count > 0) {
      u32 room = (u32)grid->max_bodies - taken;
      u32 n = batches[b].count < room ? batches[b].count : room;
      taken += n;
      grid->inputs_used = b + 1;
      grid->last_input_count = n;
    }
  }
  bool over = total > (u64)grid->max_bodies;
  if (over && !grid->over_capacity)
    LOG_ERROR("spatial_grid", "spatial grid: % inputs exceed max_bodies %; the rest are left out of the grid", total,
              grid->max_bodies);
  grid->over_capacity = over ? 1 : 0;
  grid->inputs = batches;
  grid->entry_count = taken;
}

// The items of batch b that the grid takes, and the lane's share of them.
static inline u32 batch_taken(const SpatialGrid* grid, u32 b) {
  return b + 1 == grid->inputs_used ? grid->last_input_count : grid->inputs[b].count;
}

static u64 lane_batch_share(const SpatialGrid* grid, u32 b, u32 lane, u32 lanes) {
  return lane_split_range(lane, lanes, batch_taken(grid, b));
}

static inline const f32* batch_position(const SpatialGridInput* in, u32 i) {
  return (const f32*)((const u8*)in->positions + (i64)in->position_stride * i);
}

void spatial_grid_count(SpatialGrid* grid, u32 lane, u32 lanes) {
  QX_ASSERT(lanes >= 1 && lanes <= (u32)grid->max_lanes && lane < lanes);
  if (lane == 0) grid->lanes_used = (i32)lanes;
  i32* row = grid->lane_counts + (u64)lane * grid->cell_count;
  memset(row, 0, (u64)grid->cell_count * sizeof(i32));
  u32 base = 0;  // the batch's first item among all taken items
  for (u32 b = 0; b < grid->inputs_used; base += batch_taken(grid, b), ++b) {
    const SpatialGridInput* in = &grid->inputs[b];
    u64 share = lane_batch_share(grid, b, lane, lanes);
    u32 i = lane_range_begin(share), end = lane_range_end(share);
    i32* cells = grid->item_cells + base;
    // Four cells at a time, then the rest.
    for (; i + 4 <= end; i += 4) {
      const f32* p0 = batch_position(in, i);
      const f32* p1 = batch_position(in, i + 1);
      const f32* p2 = batch_position(in, i + 2);
      const f32* p3 = batch_position(in, i + 3);
      i32 c0 = cell_of(grid, p0[0], p0[1], p0[2]);
      i32 c1 = cell_of(grid, p1[0], p1[1], p1[2]);
      i32 c2 = cell_of(grid, p2[0], p2[1], p2[2]);
      i32 c3 = cell_of(grid, p3[0], p3[1], p3[2]);
      cells[i] = c0, cells[i + 1] = c1, cells[i + 2] = c2, cells[i + 3] = c3;
      row[c0]++;
      row[c1]++;
      row[c2]++;
      row[c3]++;
    }
    for (; i < end; ++i) {
      const f32* p = batch_position(in, i);
      i32 c = cell_of(grid, p[0], p[1], p[2]);
      cells[i] = c;
      row[c]++;
    }
  }
}

void spatial_grid_prefix(SpatialGrid* grid, u32 lane, u32 lanes) {
  u64 share = lane_split_range(lane, lanes, (u32)grid->cell_count);
  i32 entries = 0, refine = 0;
  for (u32 c = lane_range_begin(share); c < lane_range_end(share); ++c) {
    i32 sum = 0;
    for (i32 r = 0; r < grid->lanes_used; ++r) sum += grid->lane_counts[(u64)r * grid->cell_count + c];
    entries += sum;
    if (grid->refine_above && (u32)sum > grid->refine_above) refine++;
  }
  grid->lane_totals[2 * lane] = entries;
  grid->lane_totals[2 * lane + 1] = refine;
}

void spatial_grid_starts(SpatialGrid* grid, u32 lane, u32 lanes) {
  i32 offset = 0, refine = 0;
  for (u32 l = 0; l < lane; ++l) {
    offset += grid->lane_totals[2 * l];
    refine += grid->lane_totals[2 * l + 1];
  }
  u64 share = lane_split_range(lane, lanes, (u32)grid->cell_count);
  for (u32 c = lane_range_begin(share); c < lane_range_end(share); ++c) {
    i32 start = offset;
    grid->cell_starts[c] = offset;
    for (i32 r = 0; r < grid->lanes_used; ++r) {
      i32* slot = &grid->lane_counts[(u64)r * grid->cell_count + c];
      i32 n = *slot;
      *slot = offset;
      offset += n;
    }
    if (grid->refine_above) {
      if ((u32)(offset - start) > grid->refine_above) {
        grid->cell_refine[c] = refine;
        grid->refine_cells[refine++] = (i32)c;
      } else {
        grid->cell_refine[c] = -1;
      }
    }
  }
  if (lane + 1 == lanes) {
    i32 total = 0, refine_total = 0;
    for (u32 l = 0; l < lanes; ++l) {
      total += grid->lane_totals[2 * l];
      refine_total += grid->lane_totals[2 * l + 1];
    }
    grid->cell_starts[grid->cell_count] = total;
    grid->refine_count = grid->refine_above ? (u32)refine_total : 0;
  }
}

void spatial_grid_scatter(SpatialGrid* grid, u32 lane, u32 lanes) {
  i32* row = grid->lane_counts + (u64)lane * grid->cell_count;
  // The grid's fields are read once: the entry writes could otherwise alias them.
  const SpatialGrid g = *grid;
  constexpr u32 AHEAD = 16;
  u32 base = 0;
  for (u32 b = 0; b < g.inputs_used; base += batch_taken(grid, b), ++b) {
    const SpatialGridInput in = g.inputs[b];
    u64 share = lane_batch_share(grid, b, lane, lanes);
    const i32* cells = g.item_cells + base;
    i32* slots = g.item_slots + base;
    u32* item_lanes = g.item_lanes + base;
    u32 end = lane_range_end(share);
    for (u32 i = lane_range_begin(share); i < end; ++i) {
      // The entries land all over the array: the line an item a few places on goes to is asked
      // for ahead (its cell's write position may still move on by a few entries until then).
      if (i + AHEAD < end) __builtin_prefetch(&g.entries[row[cells[i + AHEAD]]], 1);
      const f32* p = batch_position(&in, i);
      i32 at = row[cells[i]]++;
      SpatialGridEntry* e = &g.entries[at];
      e->id = in.ids[i];
      e->x = p[0];
      e->y = p[1];
      e->z = p[2];
      e->slot = at;
      slots[i] = at;
      item_lanes[i] = lane;
      g.entry_items[at] = base + i;
      if (g.payload_size)
        memcpy(g.payloads + (u64)at * g.payload_size, (const u8*)in.payloads + (i64)in.payload_stride * i,
               g.payload_size);
    }
  }
}

void spatial_grid_refine(SpatialGrid* grid, u32 lane, u32 lanes) {
  if (!grid->refine_above) return;
  u64 share = lane_split_range(lane, lanes, grid->refine_count);
  for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) spatial_grid_bvh_build(grid, r);
}

bool spatial_grid_move(SpatialGrid* grid, u32 item, const f32 p[3]) {
  QX_ASSERT(item < grid->entry_count);
  if (grid->refine_count > 0 || cell_of(grid, p[0], p[1], p[2]) != grid->item_cells[item]) return false;
  SpatialGridEntry* e = &grid->entries[grid->item_slots[item]];
  e->x = p[0];
  e->y = p[1];
  e->z = p[2];
  return true;
}

// An item's place within its cell after a rebuild: by scattering lane, then by item.
static inline bool item_before(const SpatialGrid* grid, u32 a, u32 b) {
  u32 la = grid->item_lanes[a], lb = grid->item_lanes[b];
  return la != lb ? la < lb : a < b;
}

// The grid's entry and item arrays trade places with the spare ones.
static void swap_spare_arrays(SpatialGrid* grid) {
  SpatialGridEntry* entries = grid->entries;
  u32* items = grid->entry_items;
  grid->entries = grid->spare_entries;
  grid->entry_items = grid->spare_items;
  grid->spare_entries = entries;
  grid->spare_items = items;
}

bool spatial_grid_relocate_plan(SpatialGrid* grid, const u32* items, const f32* positions, u32 count) {
  SpatialGridRelocation* plan = grid->relocation;
  plan->count = 0;
  plan->run_count = 0;
  if (count == 0) return true;
  if (count > SPATIAL_GRID_RELOCATE_MAX || grid->refine_count > 0 || grid->payload_size) return false;
  SpatialGridMover* in = plan->in;
  u32 out[SPATIAL_GRID_RELOCATE_MAX];  // old entries that leave, ascending
  i32* out_cells = plan->out_cells;
  for (u32 k = 0; k < count; ++k) {
    u32 item = items[k];
    QX_ASSERT(item < grid->entry_count);
    const f32* p = positions + 3ull * k;
    SpatialGridMover m = {item, cell_of(grid, p[0], p[1], p[2]), 0, 0, grid->entries[grid->item_slots[item]].id,
                          {p[0], p[1], p[2]}};
    QX_ASSERT(m.cell != grid->item_cells[item]);
    // Insertion sorts: by new cell then place, and the leaving entries by slot.
    u32 j = k;
    for (; j > 0 && (in[j - 1].cell > m.cell || (in[j - 1].cell == m.cell && item_before(grid, item, in[j - 1].item)));
         --j)
      in[j] = in[j - 1];
    in[j] = m;
    u32 slot = (u32)grid->item_slots[item];
    for (j = k; j > 0 && out[j - 1] > slot; --j) out[j] = out[j - 1], out_cells[j] = out_cells[j - 1];
    out[j] = slot;
    out_cells[j] = grid->item_cells[item];
  }
  // Where each goes among the old entries of its cell, and whether a cell would need a hierarchy.
  u32 leaving = 0;
  for (u32 k = 0; k < count;) {
    i32 cell = in[k].cell, first = grid->cell_starts[cell], end = grid->cell_starts[cell + 1];
    u32 group = k;
    for (; group < count && in[group].cell == cell; ++group) {
      u32 e = group > k ? in[group - 1].point : (u32)first;
      while (e < (u32)end && item_before(grid, grid->entry_items[e], in[group].item)) ++e;
      in[group].point = e;
    }
    if (grid->refine_above) {
      while (leaving < count && out_cells[leaving] < cell) ++leaving;
      u32 gone = 0;
      while (leaving + gone < count && out_cells[leaving + gone] == cell) ++gone;
      if ((u32)(end - first) + (group - k) - gone > grid->refine_above) return false;
    }
    k = group;
  }
  // The new order as runs of old entries between the arrivals and departures: each run's old and
  // new first place, and each arrival's new place.
  u32 n = grid->entry_count, e = 0, o = 0, a = 0, r = 0;
  for (;;) {
    u32 stop = n;
    if (a < count && in[a].point < stop) stop = in[a].point;
    if (r < count && out[r] < stop) stop = out[r];
    if (stop > e) plan->runs[plan->run_count++] = SpatialGridRun{e, o, stop - e};
    o += stop - e;
    e = stop;
    if (a < count && in[a].point == e) {
      in[a++].place = o++;
    } else if (r < count && out[r] == e) {
      r++;
      e++;
    } else {
      break;
    }
  }
  QX_ASSERT(o == n && e == n && a == count && r == count);
  // The new entries go into the spare arrays, which become the grid's; the old ones are read from
  // where they stand.
  swap_spare_arrays(grid);
  plan->first_cell = in[0].cell < out_cells[0] ? in[0].cell : out_cells[0];
  plan->count = count;
  return true;
}

// One run of old entries moved to its new place within the same arrays (memmove), its entries'
// slots and their items' entries following.
static void move_run(SpatialGrid* grid, const SpatialGridRun& run) {
  SpatialGridEntry* e = grid->entries;
  u32* items = grid->entry_items;
  memmove(e + run.to, e + run.from, (u64)run.length * sizeof(SpatialGridEntry));
  memmove(items + run.to, items + run.from, (u64)run.length * sizeof(u32));
  for (u32 j = run.to; j < run.to + run.length; ++j) {
    e[j].slot = (i32)j;
    grid->item_slots[items[j]] = (i32)j;
  }
}

void spatial_grid_relocate_apply(SpatialGrid* grid, u32 lane, u32 lanes) {
  const SpatialGridRelocation* plan = grid->relocation;
  u32 count = plan->count;
  if (count == 0) return;
  if (lanes == 1) {
    // One lane moves the entries where they stand: only the runs that shift move. The old arrays
    // become the grid's again. A run that moves up is moved after the runs above it that move up
    // too, one that moves down after those below it that move down; a run that stays, and the
    // entries where the shift changes direction, keep every stretch's reads apart from the others'
    // writes. The arrivals go in last, into the places the moves left.
    swap_spare_arrays(grid);
    const SpatialGridRun* runs = plan->runs;
    const u32 n = plan->run_count;
    for (u32 k = 0; k < n;) {
      if (runs[k].to == runs[k].from) {
        k++;
        continue;
      }
      const bool up = runs[k].to > runs[k].from;
      u32 end = k + 1;
      while (end < n && runs[end].to != runs[end].from && (runs[end].to > runs[end].from) == up) end++;
      if (up)
        for (u32 j = end; j-- > k;) move_run(grid, runs[j]);
      else
        for (u32 j = k; j < end; ++j) move_run(grid, runs[j]);
      k = end;
    }
  } else {
    const SpatialGridEntry* old = grid->spare_entries;
    const u32* old_items = grid->spare_items;
    SpatialGridEntry* to = grid->entries;
    u32* to_items = grid->entry_items;
    // The lane's share of the new entries: the parts of the runs that fall in it.
    u64 share = lane_split_range(lane, lanes, grid->entry_count);
    u32 lo = (u32)lane_range_begin(share), hi = (u32)lane_range_end(share);
    for (u32 k = 0; k < plan->run_count; ++k) {
      const SpatialGridRun& run = plan->runs[k];
      u32 b = run.to > lo ? run.to : lo, end = run.to + run.length < hi ? run.to + run.length : hi;
      if (b >= end) continue;
      u32 from = run.from + (b - run.to);
      memcpy(to + b, old + from, (u64)(end - b) * sizeof(SpatialGridEntry));
      memcpy(to_items + b, old_items + from, (u64)(end - b) * sizeof(u32));
      if (run.to != run.from) {
        for (u32 j = b; j < end; ++j) {
          to[j].slot = (i32)j;
          grid->item_slots[to_items[j]] = (i32)j;
        }
      }
    }
  }
  // The arrivals that fall in the lane's share of the new entries.
  SpatialGridEntry* to = grid->entries;
  u32* to_items = grid->entry_items;
  u64 share = lane_split_range(lane, lanes, grid->entry_count);
  u32 lo = (u32)lane_range_begin(share), hi = (u32)lane_range_end(share);
  for (u32 k = 0; k < count; ++k) {
    const SpatialGridMover& m = plan->in[k];
    if (m.place < lo || m.place >= hi) continue;
    to[m.place] = SpatialGridEntry{m.id, m.p[0], m.p[1], m.p[2], (i32)m.place};
    to_items[m.place] = m.item;
    grid->item_slots[m.item] = (i32)m.place;
  }
  // Cell starts move by the entries that arrive in and leave the cells before them: the lane's
  // share of the cells after the first one touched.
  const i32 first = plan->first_cell;
  u64 cells = lane_split_range(lane, lanes, (u32)(grid->cell_count - first));
  i32 c = first + 1 + (i32)lane_range_begin(cells), cells_end = first + 1 + (i32)lane_range_end(cells);
  // Between two cells that entries arrive in or leave, the shift is the same: each stretch of
  // cells takes it in one loop.
  u32 a = 0, r = 0;
  i32 delta = 0;
  i32* starts = grid->cell_starts;
  while (c < cells_end) {
    while (a < count && plan->in[a].cell < c) delta++, a++;
    while (r < count && plan->out_cells[r] < c) delta--, r++;
    if (a == count && r == count && delta == 0) break;
    // An arrival or departure in cell e moves the starts of the cells after e.
    i32 stop = cells_end;
    if (a < count && plan->in[a].cell + 1 < stop) stop = plan->in[a].cell + 1;
    if (r < count && plan->out_cells[r] + 1 < stop) stop = plan->out_cells[r] + 1;
    if (delta != 0)
      for (i32 k = c; k < stop; ++k) starts[k] += delta;
    c = stop;
  }
  u64 movers = lane_split_range(lane, lanes, count);
  for (u32 k = (u32)lane_range_begin(movers); k < (u32)lane_range_end(movers); ++k)
    grid->item_cells[plan->in[k].item] = plan->in[k].cell;
}

bool spatial_grid_relocate(SpatialGrid* grid, const u32* items, const f32* positions, u32 count) {
  if (!spatial_grid_relocate_plan(grid, items, positions, count)) return false;
  spatial_grid_relocate_apply(grid, 0, 1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Queries

static void sift_down(SpatialGridNearest* set, u32 at) {
  f32* distances = set->distances;
  i32* indices = set->indices;
  f32 d = distances[at];
  i32 index = indices[at];
  u32 n = set->count;
  for (;;) {
    u32 child = 2 * at + 1;
    if (child >= n) break;
    // The larger child (the left one on a tie or when it has no sibling), picked without a branch.
    f32 left = distances[child];
    f32 right = child + 1 < n ? distances[child + 1] : left;
    child += left < right ? 1u : 0u;
    f32 larger = left < right ? right : left;
    if (!(d < larger)) break;
    distances[at] = larger;
    indices[at] = indices[child];
    at = child;
  }
  distances[at] = d;
  indices[at] = index;
}

// The offer, inline for the queries' loops over every entry of a visited cell.
static inline __attribute__((always_inline)) void offer(SpatialGridNearest* set, f32 d, i32 index) {
  if (set->count == set->capacity) {
    if (d < set->distances[0]) {
      set->distances[0] = d;
      set->indices[0] = index;
      sift_down(set, 0);
    }
    return;
  }
  // NaN distances (a non-finite position) never enter.
  if (!(d <= set->radius_sq)) return;
  set->distances[set->count] = d;
  set->indices[set->count] = index;
  set->count++;
  if (set->count == set->capacity)
    for (i64 i = (i64)set->capacity / 2 - 1; i >= 0; --i) sift_down(set, (u32)i);
}

void spatial_grid_offer(SpatialGridNearest* set, f32 d, i32 index) { offer(set, d, index); }

static inline f32 query_bound(const SpatialGridNearest* set) {
  return set->count == set->capacity ? set->distances[0] : set->radius_sq;
}

// Squared distance from p to one axis of a cell's slab (border cells reach to the f32 limits).
static inline f32 axis_gap(f32 p, i32 index, i32 cells, f32 origin, f32 edge) {
  f32 lo = index == 0 ? -FLT_MAX : origin + (f32)index * edge;
  f32 hi = index == cells - 1 ? FLT_MAX : origin + (f32)index * edge + edge;
  if (p < lo) return lo - p;
  if (p > hi) return p - hi;
  return 0.0f;
}

struct QueryState {
  const SpatialGrid* grid;
  SpatialGridNearest* set;
  v3 point;
  f32 edge[3];
};

static void visit_cell(QueryState* q, i32 i, i32 j, i32 k) {
  const SpatialGrid* g = q->grid;
  f32 gx = axis_gap(q->point.x, i, g->cells_x, g->origin.x, q->edge[0]);
  f32 gy = axis_gap(q->point.y, j, g->cells_y, g->origin.y, q->edge[1]);
  f32 gz = axis_gap(q->point.z, k, g->cells_z, g->origin.z, q->edge[2]);
  f32 d = gx * gx + gy * gy + gz * gz;
  if (query_bound(q->set) < d) return;
  i32 cell = k + g->cells_z * (j + g->cells_y * i);
  if (g->refine_above && g->cell_refine[cell] >= 0) {
    spatial_grid_bvh_query(g, cell, q->point, q->set);
    return;
  }
  for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
    const SpatialGridEntry* en = &g->entries[e];
    f32 dx = en->x - q->point.x, dy = en->y - q->point.y, dz = en->z - q->point.z;
    offer(q->set, dx * dx + dy * dy + dz * dz, e);
  }
}

static inline i32 max_i32(i32 a, i32 b) { return a > b ? a : b; }
static inline i32 min_i32(i32 a, i32 b) { return a < b ? a : b; }

// Fills `set` (its arrays and capacity given) with the nearest entries within `radius` of `point`.
static void query_nearest(const SpatialGrid* grid, v3 point, f32 radius, SpatialGridNearest* set) {
  const f32* o = &grid->origin.x;
  const f32* cpu = &grid->cells_per_unit.x;
  const f32* p = &point.x;
  const i32 cells[3] = {grid->cells_x, grid->cells_y, grid->cells_z};
  i32 c[3], low[3], high[3];
  i32 rings = 0;
  f32 step = FLT_MAX;
  QueryState q;
  for (u32 a = 0; a < 3; ++a) {
    c[a] = spatial_grid_axis_cell(p[a], o[a], cpu[a], cells[a]);
    low[a] = spatial_grid_axis_cell(p[a] - radius, o[a], cpu[a], cells[a]);
    high[a] = spatial_grid_axis_cell(p[a] + radius, o[a], cpu[a], cells[a]);
    rings = max_i32(rings, max_i32(high[a] - c[a], c[a] - low[a]));
    q.edge[a] = (&grid->extent.x)[a] / (f32)cells[a];
    if (cells[a] > 1 && q.edge[a] < step) step = q.edge[a];
  }
  set->count = 0;
  set->radius_sq = radius * radius;
  q.grid = grid;
  q.set = set;
  q.point = point;
  for (i32 r = 0; r <= rings; ++r) {
    f32 near = r < 2 ? 0.0f : (f32)(r - 1) * step;
    if (query_bound(set) < near * near) break;
    i32 i0 = max_i32(c[0] - r, low[0]), i1 = min_i32(c[0] + r, high[0]);
    i32 j0 = max_i32(c[1] - r, low[1]), j1 = min_i32(c[1] + r, high[1]);
    for (i32 i = i0; i <= i1; ++i) {
      for (i32 j = j0; j <= j1; ++j) {
        if (i == c[0] - r || i == c[0] + r || j == c[1] - r || j == c[1] + r) {
          for (i32 k = max_i32(c[2] - r, low[2]); k <= min_i32(c[2] + r, high[2]); ++k) visit_cell(&q, i, j, k);
        } else {
          if (c[2] - r >= low[2]) visit_cell(&q, i, j, c[2] - r);
          if (r > 0 && c[2] + r <= high[2]) visit_cell(&q, i, j, c[2] + r);
        }
      }
    }
  }
}

// The nearest set of up to max_results entries within radius, kept in the thread's temporary
// arena from the scope begun here (the caller ends it once the set is read).
static void query_nearest_temp(const SpatialGrid* grid, v3 point, f32 radius, u32 max_results, TempScope* scope,
                               SpatialGridNearest* set) {
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  temp_scope_begin(scope, arena);
  set->distances = (f32*)arena_alloc(arena, (u64)max_results * sizeof(f32), 16, 0);
  set->indices = (i32*)arena_alloc(arena, (u64)max_results * sizeof(i32), 16, 0);
  set->capacity = max_results;
  query_nearest(grid, point, radius, set);
}

u32 spatial_grid_query_radius(const SpatialGrid* grid, v3 point, f32 radius, u32 max_results, SpatialGridVisitFn visit,
                              void* user) {
  if (max_results == 0 || grid->entry_count == 0) return 0;
  TempScope scope;
  SpatialGridNearest set;
  query_nearest_temp(grid, point, radius, max_results, &scope, &set);
  u32 n = set.count;
  for (u32 s = 0; s < n; ++s) visit(grid->entries[set.indices[s]], user);
  temp_scope_end(&scope);
  return n;
}

u32 spatial_grid_query_radius_ids(const SpatialGrid* grid, v3 point, f32 radius, u32 max_results, u32* ids,
                                  f32* far_sq) {
  *far_sq = 0.0f;
  if (max_results == 0 || grid->entry_count == 0) return 0;
  TempScope scope;
  SpatialGridNearest set;
  query_nearest_temp(grid, point, radius, max_results, &scope, &set);
  u32 n = set.count;
  f32 far = 0.0f;
  for (u32 s = 0; s < n; ++s) {
    ids[s] = (u32)grid->entries[set.indices[s]].id;
    if (set.distances[s] > far) far = set.distances[s];
  }
  *far_sq = far;
  temp_scope_end(&scope);
  return n;
}
