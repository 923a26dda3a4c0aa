// Tiles over the relevancy grid: squares of 2^L x 2^L cells (one cell high), each with its sorted
// leaf list of ghosts, change and entry ticks, and a chain of the removals of ghosts that left it.
// The level follows the ghosts' occupancy: proposed every 60 gathers, taken on the second proposal
// in a row.
#pragma once

#include "engine/netcode/net_server.h"

struct Arena;

static constexpr u32 NET_TILE_LEVELS = 4;
static constexpr u32 NET_TILE_TICK_BUFFERS = 256;
static constexpr u32 NET_TILE_PROPOSAL_TICKS = 60;
static constexpr u32 NET_TILE_NO_LEVEL = 0xFFu;
static constexpr u32 NET_TILE_NUMBER_BITS = 20;
static constexpr u32 NET_TILE_MAX_SUB_LEVEL = 4;

struct NetTileRecord {
  u32 newest_change;   // newest change tick among its ghosts
  u32 newest_entry;    // newest leaf-entry tick among its ghosts
  u32 chain_tick;      // head of its removal chain: the per-tick buffer's tick and the record there
  u32 chain_index;
  u32 leaf_count;
  u32 exempt_count;    // tile-exempt ghosts in its cells
  u32 min_interval;    // smallest send interval of its ghosts' types (at least 1)
  f32 max_weight;      // largest priority weight of its ghosts' types
  u64 owner_mask;      // bit owner % 64 of each owned ghost
  u32 crowded;
  u32 sub_level;
};
static_assert(sizeof(NetTileRecord) == 48, "NetTileRecord layout");

struct NetTileLeaf {
  u32 ghost;
  u32 owner_or_generation;  // newer of the owner-change tick and the generation
  u32 entered;              // tick the ghost entered this leaf
  u32 previous_leaf;        // tile id + 1, 0 = none
  u32 previous_entered;
  u32 change_tick;
  u32 generation;
  u32 type;
  u32 slot;
  u32 owner;
};
static_assert(sizeof(NetTileLeaf) == 40, "NetTileLeaf layout");

// A ghost that left a leaf: the leaf id, the ghost and its generation, and the chain link.
struct NetTileRemoval {
  u32 leaf;
  u32 ghost;
  u32 generation;
  u32 next_tick, next_index;
};

struct NetTileTickBuffer {
  NetTileRemoval* records;
  u32 count, capacity, tick;
};

struct NetTiles {
  u32 level, pending, level_start, last_proposed, repeats;
  u32 tiles_x, tiles_z, tile_count;  // of the current level
  u32 capacity;                      // tiles of level 0
  NetTileRecord* records;
  NetTileLeaf** leaves;
  u32* leaf_counts;
  u64* nonempty;                     // one bit per tile
  u32* leaf_of;                      // per ghost: tile id + 1, 0 = none
  u32* entered;
  u32* previous_leaf;
  u32* previous_entered;
  NetTileRemoval* changes;           // this gather's removals
  u32 change_count, change_capacity;
  NetTileTickBuffer buffers[NET_TILE_TICK_BUFFERS];
  u64* lane_stats;                   // per lane: per level, sum of squared counts and sum of counts
  Arena* lane_arenas[NET_SERVER_MAX_LANES];
  NetTileLeaf** lane_scratch;        // per lane: leaf scratch and its capacity
  u32* lane_scratch_capacity;
  u32 last_tick;                     // tick of the latest tiles phase
};

static inline u32 net_tile_id(u32 level, u32 number) { return level << NET_TILE_NUMBER_BITS | number; }
static inline u32 net_tile_level(u32 id) { return id >> NET_TILE_NUMBER_BITS; }
// The grid cells a tile of any level covers: x from out[0] to out[1], z from out[2] to out[3]
// (half-open; tiles at the grid's far edges are cut there).
static inline void net_tile_cells(const SpatialGrid* g, u32 tile, u32 out[4]) {
  u32 side = 1u << net_tile_level(tile), number = tile & ((1u << NET_TILE_NUMBER_BITS) - 1);
  u32 per_row = ((u32)g->cells_z + side - 1) / side;
  out[0] = (number / per_row) * side;
  out[2] = (number % per_row) * side;
  out[1] = out[0] + side < (u32)g->cells_x ? out[0] + side : (u32)g->cells_x;
  out[3] = out[2] + side < (u32)g->cells_z ? out[2] + side : (u32)g->cells_z;
}

// Builds the tile state of a server whose tiles are on (creation calls it).
void netcode_server_tiles_create(NetcodeServer* server);
void netcode_server_tiles_free(NetcodeServer* server);
// Takes a pending level (the prepass calls it).
void netcode_server_tiles_prepass(NetcodeServer* server);
// The wide tile phase and the serial leaf phase of a gather.
void netcode_server_tiles(NetcodeServer* server, u32 tick, u32 lane, u32 lanes);
void netcode_server_tile_leaves(NetcodeServer* server, u32 tick);
// Occupancy of level k over the lanes' statistics: sum of squared counts / sum of counts (0 when none).
f64 net_server_lane_ratio(const NetcodeServer* server, u32 level);
// The tile id of a grid cell (x, z) at a level.
u32 net_tile_of_cell(const NetcodeServer* server, u32 level, i32 cx, i32 cz);
