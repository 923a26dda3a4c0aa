// Tiles: leaf lists, removal chains and the level chosen from the ghosts' occupancy.
#include "engine/netcode/net_server_tiles.h"

#include <string.h>

#include "engine/netcode/net_delta.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Rebuilds, on each gather, the list of ghosts standing in every tile of the relevancy grid, and
// keeps a history of the ghosts that left each tile. The prepass adopts a pending level and clears
// the removal count; the lanes then each rebuild a share of the tiles; once all lanes are done,
// the serial phase sorts the removals and links them to their tiles. Lanes write separate tiles
// and words, apart from one atomic removal counter. On proposal ticks the lanes also count
// occupancy, from which the serial phase may choose a level for the next prepass.
static constexpr u32 TILE_GROUP = 64;
static constexpr u32 STATS_BLOCK = 8;
static constexpr u64 LANE_ARENA_RESERVE = 1ull << 30;

static void* tile_alloc(const NetcodeServer* s, u64 size) { return s->alloc->alloc(s->alloc->ctx, size ? size : 16, 16, 1); }
static void tile_release(const NetcodeServer* s, void* p) {
  if (p) s->alloc->free(s->alloc->ctx, p);
}

// Rounds up so that a partly covered strip at the far edge still gets a tile: 100 cells at level 3
// give (100 + 7) / 8 = 13 tiles.
static void level_size(const NetcodeServer* s, u32 level, u32* tx, u32* tz) {
  u32 side = 1u << level;
  *tx = ((u32)s->grid.cells_x + side - 1) / side;
  *tz = ((u32)s->grid.cells_z + side - 1) / side;
}

// Changes only the dimensions. The records still describe the old level's tiles, so a caller
// switching levels must also move level_start, which makes build_tile discard them.
static void set_level(NetcodeServer* s, u32 level) {
  NetTiles* t = s->tile_state;
  t->level = level;
  level_size(s, level, &t->tiles_x, &t->tiles_z);
  t->tile_count = t->tiles_x * t->tiles_z;
}

u32 net_tile_of_cell(const NetcodeServer* s, u32 level, i32 cx, i32 cz) {
  u32 tx, tz;
  level_size(s, level, &tx, &tz);
  // Tiles are numbered along z first. With 4 tiles along z, cell (9, 5) at level 2 is tile 2 * 4 +
  // 1 = 9. The level sits in the id's high bits, so ids of different levels never compare equal.
  return net_tile_id(level, ((u32)cx >> level) * tz + ((u32)cz >> level));
}

// Later code reads the fields and arrays that are not set here as zero (the removal buffers,
// leaf_of, the lane arenas), so the allocator must return zeroed memory.
void netcode_server_tiles_create(NetcodeServer* s) {
  NetTiles* t = (NetTiles*)tile_alloc(s, sizeof(NetTiles));
  s->tile_state = t;
  u32 tx, tz;
  level_size(s, 0, &tx, &tz);
  // Level 0 has the most tiles, so arrays sized for it fit every coarser level and a level change
  // needs no reallocation.
  t->capacity = tx * tz;
  t->pending = NET_TILE_NO_LEVEL;
  t->last_proposed = NET_TILE_NO_LEVEL;
  t->records = (NetTileRecord*)tile_alloc(s, sizeof(NetTileRecord) * t->capacity);
  t->leaves = (NetTileLeaf**)tile_alloc(s, sizeof(NetTileLeaf*) * t->capacity);
  t->leaf_counts = (u32*)tile_alloc(s, 4ull * t->capacity);
  t->nonempty = (u64*)tile_alloc(s, 8ull * ((t->capacity + 63) / 64));
  u64 ghosts1 = (u64)s->max_ghosts + 1;
  t->leaf_of = (u32*)tile_alloc(s, 4 * ghosts1);
  t->entered = (u32*)tile_alloc(s, 4 * ghosts1);
  t->previous_leaf = (u32*)tile_alloc(s, 4 * ghosts1);
  t->previous_entered = (u32*)tile_alloc(s, 4 * ghosts1);
  // Room for one removal per ghost and gather.
  t->change_capacity = s->max_ghosts;
  t->changes = (NetTileRemoval*)tile_alloc(s, sizeof(NetTileRemoval) * t->change_capacity);
  t->lane_stats = (u64*)tile_alloc(s, 8ull * NET_SERVER_MAX_LANES * NET_TILE_LEVELS * 2);
  t->lane_scratch = (NetTileLeaf**)tile_alloc(s, sizeof(NetTileLeaf*) * NET_SERVER_MAX_LANES);
  t->lane_scratch_capacity = (u32*)tile_alloc(s, 4ull * NET_SERVER_MAX_LANES);
  set_level(s, 0);
}

void netcode_server_tiles_free(NetcodeServer* s) {
  NetTiles* t = s->tile_state;
  if (!t) return;
  for (u32 i = 0; i < NET_TILE_TICK_BUFFERS; ++i) tile_release(s, t->buffers[i].records);
  for (u32 l = 0; l < NET_SERVER_MAX_LANES; ++l) {
    if (t->lane_arenas[l]) arena_destroy(t->lane_arenas[l]);
    tile_release(s, t->lane_scratch[l]);
  }
  void* arrays[] = {t->records,  t->leaves,          t->leaf_counts,      t->nonempty,   t->leaf_of,
                    t->entered,  t->previous_leaf,   t->previous_entered, t->changes,    t->lane_stats,
                    t->lane_scratch, t->lane_scratch_capacity};
  for (void* a : arrays) tile_release(s, a);
  // The state goes last because the array pointers above are read from it.
  tile_release(s, t);
  s->tile_state = nullptr;
}

void netcode_server_tiles_prepass(NetcodeServer* s) {
  NetTiles* t = s->tile_state;
  if (!t) return;
  // Lanes append removals with an atomic counter, so it must return to zero before any of them
  // starts.
  t->change_count = 0;
  if (t->pending != NET_TILE_NO_LEVEL && t->pending != t->level) {
    set_level(s, t->pending);
    // Makes build_tile start from empty records on this gather instead of reading those of another
    // level's tiles. This needs gather_tick to be the tick that is then passed to
    // netcode_server_tiles.
    t->level_start = s->gather_tick;
  }
  t->pending = NET_TILE_NO_LEVEL;
}

// ---------------------------------------------------------------------------------------------
// The wide phase

static NetTileLeaf* lane_scratch(NetcodeServer* s, u32 lane, u32 need) {
  NetTiles* t = s->tile_state;
  if (need < 64) need = 64;
  if (t->lane_scratch_capacity[lane] < need) {
    tile_release(s, t->lane_scratch[lane]);
    // Grows to at least double and drops the old contents, which a new tile does not need. From 64
    // entries, a need of 100 gives 128 and a need of 300 gives 300.
    u32 cap = need > 2 * t->lane_scratch_capacity[lane] ? need : 2 * t->lane_scratch_capacity[lane];
    t->lane_scratch[lane] = (NetTileLeaf*)tile_alloc(s, sizeof(NetTileLeaf) * cap);
    t->lane_scratch_capacity[lane] = cap;
  }
  return t->lane_scratch[lane];
}

static void build_tile(NetcodeServer* s, u32 tick, u32 lane, u32 number, Arena* arena) {
  NetTiles* t = s->tile_state;
  const SpatialGrid* g = &s->grid;
  u32 L = t->level, id = net_tile_id(L, number), side = 1u << L;
  u32 x0 = (number / t->tiles_z) * side, z0 = (number % t->tiles_z) * side;
  u32 x1 = x0 + side < (u32)g->cells_x ? x0 + side : (u32)g->cells_x;
  u32 z1 = z0 + side < (u32)g->cells_z ? z0 + side : (u32)g->cells_z;
  NetTileRecord rec = {};
  // Carries the newest ticks, the removal chain, the crowded flag and the sub-level over from the
  // last gather; the fields reset below are recounted from the current ghosts.
  if (tick != t->level_start) rec = t->records[number];
  rec.leaf_count = rec.exempt_count = 0;
  rec.min_interval = 0;
  rec.max_weight = 0.0f;
  rec.owner_mask = 0;
  u32 total = 0;
  // Cells of one x column lie next to each other in the entries, so two cell starts give the count
  // for the whole z range. The total includes exempt ghosts and is therefore an upper bound for
  // the scratch.
  for (u32 x = x0; x < x1; ++x) total += (u32)(g->cell_starts[(i32)(z1 + g->cells_z * x)] - g->cell_starts[(i32)(z0 + g->cells_z * x)]);
  NetTileLeaf* leaves = lane_scratch(s, lane, total);
  u32 n = 0;
  for (u32 x = x0; x < x1; ++x) {
    for (u32 z = z0; z < z1; ++z) {
      i32 cell = (i32)(z + g->cells_z * x);
      for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
        u32 ghost = (u32)g->entries[e].id;
        const NetGhostSlot* gs = &s->slots[ghost];
        if (gs->tile_exempt) {
          // Exempt ghosts get no leaf, but the count keeps the tile marked as nonempty.
          rec.exempt_count++;
          continue;
        }
        u32 old = t->leaf_of[ghost];
        // leaf_of holds the tile id plus one so that zero can mean no leaf. A mismatch means that
        // the ghost is new here, has moved, or that the level changed.
        if (old != id + 1) {
          if (old) {
            u32 old_id = old - 1;
            // After a level change the id differs even for a ghost that stood still. If its cell
            // still lies inside the old tile it has not left that area, and no removal is
            // recorded.
            bool still = net_tile_level(old_id) != L &&
                         net_tile_of_cell(s, net_tile_level(old_id), (i32)x, (i32)z) == old_id;
            if (!still) {
              u32 at = __atomic_fetch_add(&t->change_count, 1, __ATOMIC_RELAXED);
              // The counter may run past the capacity; records beyond it are dropped, and the
              // serial phase clamps the count the same way.
              if (at < t->change_capacity) t->changes[at] = NetTileRemoval{old_id, ghost, gs->generation, 0, 0};
            }
          }
          // The old leaf and its entry tick must be saved before the next two lines overwrite
          // them.
          t->previous_leaf[ghost] = old;
          t->previous_entered[ghost] = t->entered[ghost];
          t->leaf_of[ghost] = id + 1;
          t->entered[ghost] = tick;
        }
        u32 change = (u32)s->change_words[ghost];
        NetTileLeaf* leaf = &leaves[n++];
        leaf->ghost = ghost;
        leaf->owner_or_generation = net_tick_diff(gs->owner_change_tick, gs->generation) > 0 ? gs->owner_change_tick
                                                                                            : gs->generation;
        leaf->entered = t->entered[ghost];
        leaf->previous_leaf = t->previous_leaf[ghost];
        leaf->previous_entered = t->previous_entered[ghost];
        leaf->change_tick = change;
        leaf->generation = gs->generation;
        leaf->type = gs->type;
        leaf->slot = gs->slot;
        leaf->owner = gs->owner;
        if (rec.newest_change == 0 || net_tick_diff(change, rec.newest_change) > 0) rec.newest_change = change;
        // Zero stands for a tick not set yet. These maxima only move forward and are not lowered
        // when the ghost that set them leaves.
        if (rec.newest_entry == 0 || net_tick_diff(leaf->entered, rec.newest_entry) > 0) rec.newest_entry = leaf->entered;
        const NetGhostType* ty = &s->types[gs->type].type;
        u32 interval = ty->send_interval ? ty->send_interval : 1;
        if (rec.min_interval == 0 || interval < rec.min_interval) rec.min_interval = interval;
        f32 weight = ty->priority_weight > 0.0f ? ty->priority_weight : 1.0f;
        if (weight > rec.max_weight) rec.max_weight = weight;
        // Owners 1 and 65 share bit 1, so a set bit says only that the owner may have a ghost
        // here, while a clear bit rules it out.
        if (gs->owner) rec.owner_mask |= 1ull << (gs->owner % 64);
      }
    }
  }
  // The leaf list, sorted by ghost index, in the lane's arena.
  NetTileLeaf* list = (NetTileLeaf*)arena_alloc(arena, sizeof(NetTileLeaf) * (n ? n : 1), 8, 0);
  // Longer lists sort small key and index pairs and then move each 40-byte leaf once; short ones
  // use insertion sort and need no temporary memory.
  if (n > 32) {
    TempScope scope;
    Arena* temp = tctx_scratch_arena(nullptr);
    temp_scope_begin(&scope, temp);
    u32* keys = (u32*)arena_alloc(temp, 16ull * n, 4, 0);
    u32 *values = keys + n, *sk = keys + 2ull * n, *sv = keys + 3ull * n;
    for (u32 i = 0; i < n; ++i) keys[i] = leaves[i].ghost, values[i] = i;
    RadixSortResult r = radix_sort_auto_u32(keys, values, sk, sv, n, nullptr);
    // The sort may finish in either buffer pair, so the order is read through the result and not
    // from values.
    for (u32 i = 0; i < n; ++i) list[i] = leaves[r.values[i]];
    temp_scope_end(&scope);
  } else {
    for (u32 i = 0; i < n; ++i) {
      NetTileLeaf v = leaves[i];
      u32 j = i;
      for (; j > 0 && list[j - 1].ghost > v.ghost; --j) list[j] = list[j - 1];
      list[j] = v;
    }
  }
  // The list lives in the lane's arena and stays valid until that lane's next tiles phase resets
  // it.
  t->leaves[number] = list;
  t->leaf_counts[number] = n;
  rec.leaf_count = n;
  // Sub-level with hysteresis, and the crowded flag.
  u32 sub = rec.sub_level;
  while (sub < NET_TILE_MAX_SUB_LEVEL && (24u << sub) < n) sub++;
  while (sub > 0 && (6u << sub) >= n) sub--;
  // With 100 ghosts the sub-level climbs from 0 to 3, as 24, 48 and 96 are below 100 and 192 is
  // not. It drops back to 2 only at 48 ghosts or fewer.
  rec.sub_level = sub;
  // Turns on above 384 ghosts and off at 256 or fewer; at 300 the flag keeps its state.
  rec.crowded = rec.crowded ? (n > 256 ? 1 : 0) : (n > 384 ? 1 : 0);
  t->records[number] = rec;
}

// Adds the occupancy of each level's tiles inside the lane's 8 x 8 cell blocks.
static void count_occupancy(NetcodeServer* s, u32 lane, u32 lanes) {
  NetTiles* t = s->tile_state;
  const SpatialGrid* g = &s->grid;
  u64* stats = t->lane_stats + (u64)lane * NET_TILE_LEVELS * 2;
  u32 bx = ((u32)g->cells_x + STATS_BLOCK - 1) / STATS_BLOCK, bz = ((u32)g->cells_z + STATS_BLOCK - 1) / STATS_BLOCK;
  u64 share = lane_split_range(lane, lanes, bx * bz);
  // A block is as wide as a tile of the coarsest level, so no tile of any level crosses a block
  // border and no two lanes count the same one.
  for (u32 b = lane_range_begin(share); b < lane_range_end(share); ++b) {
    u32 x0 = (b / bz) * STATS_BLOCK, z0 = (b % bz) * STATS_BLOCK;
    for (u32 k = 0; k < NET_TILE_LEVELS; ++k) {
      u32 side = 1u << k;
      for (u32 tx = x0; tx < x0 + STATS_BLOCK; tx += side) {
        for (u32 tz = z0; tz < z0 + STATS_BLOCK; tz += side) {
          u64 count = 0;
          for (u32 x = tx; x < tx + side && x < (u32)g->cells_x; ++x) {
            if (tz >= (u32)g->cells_z) continue;
            u32 ze = tz + side < (u32)g->cells_z ? tz + side : (u32)g->cells_z;
            count += (u64)(g->cell_starts[(i32)(ze + g->cells_z * x)] - g->cell_starts[(i32)(tz + g->cells_z * x)]);
          }
          stats[2 * k] += count * count;
          stats[2 * k + 1] += count;
        }
      }
    }
  }
}

void netcode_server_tiles(NetcodeServer* s, u32 tick, u32 lane, u32 lanes) {
  NetTiles* t = s->tile_state;
  if (lane == 0) t->last_tick = tick;
  Arena*& arena = t->lane_arenas[lane];
  if (!arena) arena = arena_create(LANE_ARENA_RESERVE, 64ull << 10);
  arena_reset(arena);
  // Lanes share out whole groups of 64 tiles, so each word of nonempty has a single writer and
  // needs no atomics.
  u32 groups = (t->tile_count + TILE_GROUP - 1) / TILE_GROUP;
  u64 share = lane_split_range(lane, lanes, groups);
  for (u32 group = lane_range_begin(share); group < lane_range_end(share); ++group) {
    u64 bits = 0;
    u32 end = (group + 1) * TILE_GROUP < t->tile_count ? (group + 1) * TILE_GROUP : t->tile_count;
    for (u32 number = group * TILE_GROUP; number < end; ++number) {
      build_tile(s, tick, lane, number, arena);
      if (t->leaf_counts[number] || t->records[number].exempt_count) bits |= 1ull << (number % TILE_GROUP);
    }
    t->nonempty[group] = bits;
  }
  // Cleared on every gather, so an old count is not added to a later one; between proposal ticks
  // the slots stay zero.
  memset(t->lane_stats + (u64)lane * NET_TILE_LEVELS * 2, 0, 8ull * NET_TILE_LEVELS * 2);
  if (tick % NET_TILE_PROPOSAL_TICKS == 0) count_occupancy(s, lane, lanes);
}

// ---------------------------------------------------------------------------------------------
// The serial phase

f64 net_server_lane_ratio(const NetcodeServer* s, u32 k) {
  const NetTiles* t = s->tile_state;
  if (!t) return 0.0;
  u64 squares = 0, counts = 0;
  for (u32 l = 0; l < NET_SERVER_MAX_LANES; ++l) {
    squares += t->lane_stats[((u64)l * NET_TILE_LEVELS + k) * 2];
    counts += t->lane_stats[((u64)l * NET_TILE_LEVELS + k) * 2 + 1];
  }
  // This is the tile population an average ghost sees: tiles holding 3 and 1 ghosts give (9 + 1) /
  // (3 + 1) = 2.5.
  return counts ? (f64)squares / (f64)counts : 0.0;
}

// Picks the finest level whose ratio reaches 4, or the coarsest when none does.
static void propose_level(NetcodeServer* s) {
  NetTiles* t = s->tile_state;
  if (net_server_lane_ratio(s, 0) == 0.0) return;
  u32 proposal = NET_TILE_LEVELS - 1;
  for (u32 k = 0; k < NET_TILE_LEVELS; ++k) {
    if (net_server_lane_ratio(s, k) >= 4.0) {
      proposal = k;
      break;
    }
  }
  // Going finer needs a ratio of 6 at the new level, and going coarser needs the current ratio to
  // fall below 8/3. At level 1 a level 0 ratio of 5 changes nothing, which stops the level from
  // flipping back and forth.
  if (proposal < t->level && net_server_lane_ratio(s, proposal) < 6.0) proposal = t->level;
  if (proposal > t->level && net_server_lane_ratio(s, t->level) >= 8.0 / 3.0) proposal = t->level;
  t->repeats = proposal == t->last_proposed ? t->repeats + 1 : 1;
  t->last_proposed = proposal;
  if (proposal != t->level && t->repeats >= 2) t->pending = proposal;
}

void netcode_server_tile_leaves(NetcodeServer* s, u32 tick) {
  NetTiles* t = s->tile_state;
  u32 n = t->change_count < t->change_capacity ? t->change_count : t->change_capacity;
  // Tick 300 reuses slot 300 % 256 = 44, so a chain link holds only while the slot's stored tick
  // still equals the link's tick.
  NetTileTickBuffer* buf = &t->buffers[tick % NET_TILE_TICK_BUFFERS];
  if (buf->capacity < n) {
    tile_release(s, buf->records);
    buf->capacity = 2 * buf->capacity > n ? 2 * buf->capacity : n;
    buf->records = (NetTileRemoval*)tile_alloc(s, sizeof(NetTileRemoval) * buf->capacity);
  }
  if (n) {
    TempScope scope;
    Arena* temp = tctx_scratch_arena(nullptr);
    temp_scope_begin(&scope, temp);
    u32* keys = (u32*)arena_alloc(temp, 16ull * n, 4, 0);
    u32 *values = keys + n, *sk = keys + 2ull * n, *sv = keys + 3ull * n;
    for (u32 i = 0; i < n; ++i) keys[i] = t->changes[i].leaf, values[i] = i;
    RadixSortResult r = radix_sort_auto_u32(keys, values, sk, sv, n, nullptr);
    u32 previous = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; ++i) {
      NetTileRemoval rec = t->changes[r.values[i]];
      // Only the first removal of each leaf's run is linked; the others follow it directly in the
      // buffer. For sorted leaves 5, 5, 9, records 0 and 2 become chain heads and record 1 is
      // reached from record 0. Leaves of a former level are stored unlinked, because the tile
      // records describe the current level only.
      if (net_tile_level(rec.leaf) == t->level && rec.leaf != previous) {
        NetTileRecord* tile = &t->records[rec.leaf & ((1u << NET_TILE_NUMBER_BITS) - 1)];
        rec.next_tick = tile->chain_tick;
        rec.next_index = tile->chain_index;
        tile->chain_tick = tick;
        tile->chain_index = i;
      }
      previous = rec.leaf;
      buf->records[i] = rec;
    }
    temp_scope_end(&scope);
  }
  buf->count = n;
  buf->tick = tick;
  if (tick % NET_TILE_PROPOSAL_TICKS == 0) propose_level(s);
}
