// Page subscriptions: a connection with a position subscribes to the pages (tile shards) of the
// tiles around it. Tiles join as soon as they come within the reach radius (the distance at which
// the ghosts in reach first exceed max_relevant) and leave once they have stayed beyond the leave
// distance for relevant_hold plans; shards follow a tile's sub-level (a split keeps the baselines,
// a merge starts without them) and subscriptions of an older tile level are superseded.
#pragma once

#include "engine/netcode/net_server.h"

struct Arena;

static constexpr u32 NET_SUBSCRIPTIONS_START = 128;
static constexpr u32 NET_REACH_STALE_TICKS = 3;
static constexpr f32 NET_REACH_MOVE_SQ = 0.25f;
static constexpr f32 NET_LEAVE_FACTOR = 1.25f;

enum NetSubscriptionState : u8 {
  NET_SUB_LIVE = 1,
  NET_SUB_LEAVING = 2,
  NET_SUB_GONE = 3,
  NET_SUB_SUPERSEDED = 4,
};

struct NetSubscription {
  u32 key;           // tile id << 8 | sub-level << 4 | shard
  u32 serial;
  u32 ticks[3];      // acknowledged page ticks, newest first
  u8 counters[3];    // the send counter each baseline was sent with
  u8 send_counter;
  u32 removal_tick;  // the client knows the page's removals up to this tick
  u32 last_sent;
  u32 cursor;
  u16 priority;
  u8 state;
  u8 far_count;      // consecutive plans beyond the leave distance
  u32 crowded;       // the tile's crowded flag as last seen
  u32 weight_bits;   // the distance weight of the tile's centre from the list's weight view, as
                     // its float bits + 1; 0 = not known
};
static_assert(sizeof(NetSubscription) == 48, "NetSubscription layout");

static constexpr u32 NET_NEAR_ROWS = 16, NET_NEAR_TILES = 64;  // the most a list's tiles-in-reach cache holds

// A connection's subscriptions, sorted by key, with its reach cache.
struct NetSubscriptionList {
  NetSubscription* items;
  u32 count, capacity, serial;
  u32 want;  // capacity asked for by the last plan (taken by the next)
  // Statistics: pages considered, of them without a baseline, and the sum of their first baselines'
  // ages (beside the fields every snapshot reads, so that counting them touches no line of its own).
  u64 pages_considered, pages_unbased, first_age_sum;
  f32 reach_point[3], reach_radius_in, reach;
  u32 reach_tick, reach_valid;
  u32 positioned;  // the last plan had a position (the merge then takes the paged individual list)
  u32 quiet_tick;  // the tick of the last plan that left no page with removals to send, else 0
  u32 alone_none_tick;  // the tick of the last plan that found no subscribed tile with a ghost
                        // that goes alone (tile exempt, crowded, or owned by the connection), else 0
  // The view (x, z) the subscriptions' known distance weights were taken from.
  f32 weight_view[2];
  u32 weight_valid;
  // The tiles in reach the last plan found, with what they depend on: the point, the reach, the
  // tile level and the non-empty bits of the tiles in the range around the point (a row a word).
  f32 near_point[2], near_reach;
  u32 near_level, near_valid, near_count;
  u32 near_range[4];
  u64 near_bits[NET_NEAR_ROWS];
  u32 near_tiles[NET_NEAR_TILES];
};

// A page removal: a ghost and its generation.
struct NetRemoval {
  u32 ghost, generation;
};

// A growable list of removals in a temporary arena.
struct NetRemovalList {
  NetRemoval* items;
  u32 count, capacity;
  Arena* arena;
};

static inline u32 net_subscription_tile(const NetSubscription* s) { return s->key >> 8; }
static inline u32 net_subscription_sub_level(const NetSubscription* s) { return (s->key >> 4) & 15u; }

// Horizontal distance from a point (x, z) to a tile's rectangle (0 inside).
f32 net_tile_distance(const NetcodeServer* server, u32 tile, f32 x, f32 z);
// The centre (x, z) of a tile's rectangle.
void net_tile_centre(const NetcodeServer* server, u32 tile, f32* x, f32* z);
// The cell sizes of the grid (x and z), which the rectangles of the tiles are measured in.
struct NetTileCells {
  f32 sx, sz;
};
NetTileCells net_tile_cells_size(const NetcodeServer* server);
// net_tile_centre for a tile of the current level, with the cell sizes already known.
void net_tile_centre_current(const NetcodeServer* server, NetTileCells cells, u32 tile, f32* x, f32* z);
// First and last row and column of the current level's tiles covered by the square of half size h.
void net_tile_range(u32 out[4], const NetcodeServer* server, f32 x, f32 z, f32 h);
// The non-empty tiles of the current level within `distance`, in row order, with their distances
// when `distances_out` is given (it may be null); their count.
u32 net_tiles_in_reach(NetcodeServer* server, f32 x, f32 z, f32 distance, u32* keys_out, f32* distances_out,
                       u32 capacity);
// Plans the connection's subscriptions at tick t (the snapshot writer calls it before the merge).
void net_server_plan_subscriptions(NetcodeServer* server, u32 row, u32 tick, bool with_position, Arena* scratch);
// The live subscription of a tile whose shard holds the ghost, or null.
NetSubscription* net_connection_find_subscription(NetServerConnection* connection, u32 tile, u32 ghost);
// The ghosts of the connection's live subscriptions that go individually (tile exempt, in a
// crowded tile, or owned by the connection), ascending, into `out` (arena); their count.
u32 net_paged_individual_ghosts(NetcodeServer* server, NetServerConnection* connection, u32 row, u32** out,
                                Arena* scratch);
// The subscription's page removals at message tick T; false when they reach 256 ticks or more back.
bool net_subscription_removals(NetcodeServer* server, NetServerConnection* connection, const NetSubscription* sub,
                               u32 T, NetRemovalList* out);
// Adds one removal record's ghost when it is in the shard, not held and not covered elsewhere.
void net_subscription_removal_add(NetcodeServer* server, NetServerConnection* connection, const NetSubscription* sub,
                                  const struct NetTileRemoval* record, NetRemovalList* out);
// Whether the connection holds the ghost's previous leaf with the page baselines (of `count`) older
// than the ghost's entry into its current leaf.
bool net_subscription_has_baselines(NetcodeServer* server, NetServerConnection* connection, u32 ghost,
                                    const u32 ticks[3], u32 count);
// The connection's list, made on first use (null when memory is refused).
NetSubscriptionList* net_subscriptions_of(NetcodeServer* server, NetServerConnection* connection);
// Grows the list to at least `capacity` subscriptions (between ticks; false when memory is refused).
bool net_subscriptions_grow(NetcodeServer* server, NetServerConnection* connection, u32 capacity);
void net_subscriptions_free(NetcodeServer* server, NetServerConnection* connection);
