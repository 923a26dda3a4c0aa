// The authoritative netcode server: its creation from a descriptor (ghost type pools, slot
// tables, history, relevancy grid, inputs, RPCs, block streams), its connection rows, and teardown.
#pragma once

#include "engine/ecs/ecs_query.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_rpc.h"
#include "engine/spatial_grid/spatial_grid.h"

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_SERVER_DEFAULT_MAX_GHOSTS = 16384;
static constexpr u32 NET_SERVER_MAX_GHOSTS = 8388607;
static constexpr u32 NET_SERVER_DEFAULT_CONNECTIONS = 64;
static constexpr u32 NET_SERVER_NO_ROW = 0xFFFFFFFFu;
static constexpr u32 NET_SERVER_HISTORY = 64;
static constexpr u32 NET_SERVER_TICK_TABLE = 128;
static constexpr u32 NET_SERVER_MAX_LANES = 128;
static constexpr u32 NET_SERVER_STATS = 16;
static constexpr u32 NET_SERVER_PAGE_SLOTS = 64;
// The snapshot writer's limits: largest item encoding kept in a page, and a second bound.
static constexpr u32 NET_SERVER_ITEM_LIMIT = 1024;
static constexpr u32 NET_SERVER_WRITER_LIMIT = 256;
static constexpr f32 NET_SERVER_DEFAULT_GRID_CELL = 32.0f;
static constexpr f32 NET_SERVER_GRID_GROWTH = 1.25f;
static constexpr u32 NET_SERVER_GRID_MIN_CELLS = 4096;
static constexpr i32 NET_SERVER_GRID_MAX_AXIS = 1024;
static constexpr u32 NET_SERVER_GRID_REFINE = 32;
static constexpr u32 NET_SERVER_DEFAULT_RELEVANT_HOLD = 8;
static constexpr u32 NET_SERVER_DEFAULT_MAX_RELEVANT = 256;
static constexpr u32 NET_SERVER_GHOST_LIST_START = 128;
static constexpr u32 NET_SERVER_ITEM_LOG_START = 1024;
static constexpr u32 NET_SERVER_IDENTITY_BYTES = 192;
static constexpr u32 NET_SERVER_IDENTITY_NAME_AT = 64;
static constexpr u32 NET_SERVER_BASELINE_BYTES = 28;
static constexpr u32 NET_CHANGE_LIVE = 0x80000000u;        // change word, high word: the ghost is live
static constexpr u32 NET_CHANGE_POSITIONED = 0x40000000u;  // change word, high word: a positioned type
static constexpr u32 NET_SERVER_CHUNK_START = 256;

// ---------------------------------------------------------------------------------------------
// Records

// The component that marks a replicated entity.
struct NetGhost {
  u32 type;        // ghost type index (set by the game)
  u32 index;       // ghost index (set by the server; 0 = not yet replicated)
  u32 generation;  // the tick at which the index was given
  u32 owner;       // connection row + 1, 0 = the server (set by the game)
};
static_assert(sizeof(NetGhost) == NET_GHOST_COMPONENT_SIZE && alignof(NetGhost) == 4, "NetGhost layout");

// The field's settings (read only by the field).
struct NetFieldSettings {
  u32 enable;
  f32 reals[6];
  u32 counts[4];
};

// Creation settings; a zero field takes its default.
struct NetcodeServerDesc {
  EcsWorld* world;                  // required
  const NetRegistry* registry;      // required
  u32 max_ghosts;                   // 0 = 16384; above 8388607 asserts
  u32 max_connections;              // 0 = 64
  const Allocator* alloc;           // required
  f32 play_space[6];                // min x, y, z then max x, y, z of the positioned ghosts' space
  f32 grid_cell;                    // relevancy cell edge without tiles; not above 0 = 32
  f32 tile_near, tile_far, tile_near_scale, tile_far_scale, tile_beyond_scale;  // tile_far <= 0: 10, 50, 1, 0.2, 0.1
  u32 relevant_hold;                // 0 = 8
  u32 max_relevant;                 // 0 = 256
  f32 tile_size;                    // above 0 switches the tiles on
  NetFieldSettings field;
  u32 lag_window_ms;                // 0 = 250
  u32 lag_margin;                   // 0 = 20
  f32 lag_cell;                     // not above 0 = 16
  u32 lag_tick_rate;                // 0 = 60
  u32 net_interval;                 // 0 = 1
  u32 tick_rate;                    // 0 = 60
  u32 max_rpcs_per_tick;            // 0 = 256
  const NetCodebookAsset* codebook; // the recorded codebook, or null
  u32 codebook_record;              // non-zero records value statistics
};

// One ghost index's slot.
struct NetGhostSlot {
  u64 entity;
  u32 generation;         // gather tick at which the index was given
  u32 owner_change_tick;  // gather tick of the last owner change
  u32 change_tick;        // gather tick of the last change of the state words
  u32 type;
  u32 slot;               // slot within the type's pool
  u32 owner;              // connection row + 1, 0 = the server
  i32 references;         // connection items still holding the ghost
  u32 state;              // NET_GHOST_FREE ...
  u32 scene;              // scene index + 1, 0 = none
  u32 tile_exempt;
  u32 input_writer;       // row + 1 of the connection that last wrote the input ring
  u32 spare[3];           // to a whole cache line: a slot read at random costs one line
};
static_assert(sizeof(NetGhostSlot) == 64, "NetGhostSlot fills one cache line");
enum NetGhostState : u32 { NET_GHOST_FREE = 0, NET_GHOST_LIVE = 1, NET_GHOST_FOUND_DEAD = 2, NET_GHOST_RELEASING = 3 };

// A ghost type's state storage: pages of 64 slots, allocated when first used.
struct NetGhostTypePool {
  u32 pages;           // ceil(max_ghosts / 64)
  u32 first_page;      // in the server-wide page numbering
  u32 page_words;      // words per slot x 64
  u32 next_unused;     // next never-used slot
  u32* free_slots;     // stack of freed slots
  u32 free_count;
  u32* slot_ghost;     // slot -> ghost index
  u32** page_data;     // per page: its state words, or null
  EcsQuery query;      // NetGhost then the type's components
  u32 query_made;
  u32 rows_tracked;    // the ECS marks the rows ecs_set writes of every component of the type for this server
  // Per ECS table index: 1 when its rows of the type held their ghosts (no candidate) at the
  // table's last scan.
  u8* table_quiet;
  u32 table_quiet_capacity;
  // Per ECS table index (same capacity): when table_run is 1, every row r of the table was of the
  // type and held ghost index table_base + r at the table's last scan.
  u8* table_run;
  u32* table_base;
};

// A page's state words at one gathered tick, shared by the history entries that hold it.
struct NetPageImage {
  u32 tick;
  i32 references;
  NetPageImage* next;
  u32 words[];  // page_words
};

struct NetHistoryEntry {
  u32 tick;
  NetPageImage** pages;  // one per server-wide page; null = no data
};

// A scene of ghosts sent together; `pending` counts connections that have not received it.
struct NetScene {
  u64 maker_key;
  u32 first_ghost, ghost_count, baseline_tick, maker_word;
  u64 maker_data;
  i32 pending;
};

// One sent snapshot, kept until the client's acknowledgements decide it.
struct NetSnapshotRecord {
  u32 tick;                // 0 = empty slot
  u32 log_start;           // item log position (a running count) of the record's first word
  u32 ghost_words;         // updates plus destroys logged
  u32 subscription_pairs;  // two-word subscription entries logged
  u32 scene_count;         // the server's scene count when written
  u32 resolved;
  u32 delivered;
};

// A connection's state word of one ghost: priority, state, far count and reference tick.
enum NetEntryState : u32 { NET_ENTRY_WAITING = 0, NET_ENTRY_LIVE = 1, NET_ENTRY_DESTROYING = 2, NET_ENTRY_GONE = 3 };
static inline u32 net_entry_priority(u64 w) { return (u32)(w & 0xFFFFu); }
static inline u32 net_entry_state(u64 w) { return (u32)(w >> 16) & 0xFFu; }
static inline u32 net_entry_far(u64 w) { return (u32)(w >> 24) & 0xFFu; }
static inline u32 net_entry_reference(u64 w) { return (u32)(w >> 32); }
static inline u64 net_entry_make(u32 priority, u32 state, u32 far, u32 reference) {
  return (u64)(priority & 0xFFFFu) | (u64)(state & 0xFFu) << 16 | (u64)(far & 0xFFu) << 24 | (u64)reference << 32;
}

// A connection's baseline record of one ghost (NET_SERVER_BASELINE_BYTES).
struct NetBaselineRecord {
  u32 ticks[3];     // acknowledged ticks usable as baselines, newest first; 0 = empty
  u8 counters[3];   // the send counter each was sent with
  u8 send_counter;  // sends of the ghost, wrapping
  u8 destroy_sends; // snapshots in flight carrying its destroy
  u8 in_block;      // an update travels in a block message
  u16 unused;
  u32 last_sent;    // message tick of the latest update
  u32 lag_word;
};
static_assert(sizeof(NetBaselineRecord) == NET_SERVER_BASELINE_BYTES, "NetBaselineRecord layout");

static constexpr u32 NET_SERVER_SNAPSHOTS = 64;

// One connection row; all zero when free.
struct NetServerConnection {
  u32 in_use;
  u32 admitted;
  u32 hello_matched;
  u32 identity_verified;
  u8* identity;  // player id at 0 (at most 64 bytes), name from 64 (at most 128)
  u32 id_length, name_length;
  u32 has_view;
  f32 view[4];   // point and one further value
  u8 resync_epoch;
  // Ghost list: sorted ghost indices with an 8-byte state and a 28-byte baseline record each.
  u32* ghosts;
  u64* ghost_states;
  u8* baselines;
  u32 ghost_count, ghost_capacity;
  // Item log: ring of u32 words.
  u32* item_log;
  u32 item_log_capacity;
  // Acknowledgement state.
  u32 newest_ack;
  u64 ack_mask[2];
  u32 scenes_sent;  // scenes this connection has received, in list order
  u32 resync;
  u32 reset;  // the next snapshot starts the connection's state anew
  u32 newest_input_tick;
  u32 newest_final_input_tick;
  f32 input_lead;
  // Sent snapshots and the item log's running write position.
  NetSnapshotRecord snapshots[NET_SERVER_SNAPSHOTS];
  u32 snapshot_write, snapshot_oldest, snapshot_count;
  u32 item_log_written;
  u32 caught_up;       // everything that wanted to go went in the last snapshot
  // Relevance: the ghost-set version and scene count of the last merge, and the radius query cache.
  u32 merge_version, merge_scenes;
  f32 query_point[3], query_radius, query_far_sq;
  u32 query_tick, query_count, query_valid;
  // Growth wishes, taken by the next prepass.
  u32 want_ghosts, want_log, want_subscriptions, growth_queued;
  // Statistics: updates and destroys sent, updates lost, snapshots written.
  u64 updates_sent, destroys_sent, updates_lost, snapshots_written, uncached;
  u64 reused, stored;  // encodings taken from and put into the shared caches
  struct NetSubscriptionList* subscriptions;  // page subscriptions, or null
  // Outgoing RPC records, front first.
  NetRpcQueue rpc_queue;
};

// The resource the net_rpcs_done system reads.
struct NetcodeServerRpcs {
  struct NetcodeServer* server;
};

struct NetcodeServer {
  EcsWorld* world;
  const Allocator* alloc;
  u64 registry_hash;
  NetCodebook codebook;
  NetGhostCodec* types;
  u32 type_count;
  u32 max_ghosts;
  u32 max_connections;
  u32 item_limit, writer_limit;
  u64 ghost_id;  // ECS id of NetGhost
  NetGhostTypePool* pools;
  u32 page_count;
  u32 encode_slot_size;
  // Ghost indices.
  NetGhostSlot* slots;  // max_ghosts + 1
  // Per ghost, rewritten by the "ids" phase (or, for a ghost whose ticks the items or pages phase
  // set over the same live set, by that phase): the newer of its change and owner-change ticks (low
  // word); high word NET_CHANGE_LIVE | NET_CHANGE_POSITIONED for a positioned type | scene (22 bits)
  // << 8 | type. 0 when not live.
  u64* change_words;
  u32* live;
  u32* unpositioned;
  u32* lane_counts;  // per lane: live, unpositioned
  u32* free_ring;
  u32 free_head, free_count;
  u32 high_water;
  NetInputRing** input_rings;
  u32* input_ring_capacity;
  f32* positions;  // 3 per ghost index
  // Connections.
  NetServerConnection* connections;
  u32 connections_with_view;
  const struct NetcodeIdentity* identity;  // what logins are checked against, or null
  // History.
  NetHistoryEntry history[NET_SERVER_HISTORY];
  u32 history_newest, history_valid;
  u8 tick_entry[NET_SERVER_TICK_TABLE];
  u32* page_type;
  NetPageImage** free_images;  // (types or 1) x 128 lanes
  u8* dirty_pages;
  u32* image_pages;
  u32* kill_list;
  u32* captured;  // per ghost index: the gather counter of the items phase that last packed its row
  // What "ids" last ran over: while the same, the change words stand but for those the items and
  // pages phases rewrite where they set a ghost's change or owner-change tick.
  u32 ids_version, ids_high_water, ids_lanes, ids_grid, ids_valid, ids_same;
  u32 chunk_capacity;
  // Gather.
  u32 gather_tick, gather_counter, ghost_set_version, building_tick;
  u32 items_version;     // the ghost-set version the last items phase packed with
  u32 next_gather_tick;  // set by netcode_server_gather
  u32 elapsed;           // ticks since the previous gather (1 at the first), at most 64
  u32 building;          // history entry being built
  u32 lanes_used;        // lane count of the gather's wide phases
  u32 grid_used;         // the relevancy grid is in use this gather
  u32 grid_rebuild;      // ... and is rebuilt (else "ids" moved the last one's entries within their cells)
  struct NetGatherChunk* chunks;
  u32 chunk_count;
  u32 candidates;
  u32* page_list;        // pages with data, in allocation order
  u32 page_list_count;
  u8* changed_pages;
  u32 image_count;       // pages needing an image
  u32 kill_count;
  u32* lane_ranges;      // per lane of ids: range start, live count, unpositioned count
  SpatialGridInput* grid_inputs;  // per lane
  f32* grid_positions;   // 3 per ghost, written at each lane's range start
  u32 input_tick;  // the tick inputs are scheduled for
  // Relevancy grid.
  u32 positioned;
  u32 tiles;
  SpatialGrid grid;
  f32 grid_edge;
  i32 grid_cells[3];
  u64* grid_ids;
  u32* grid_place;            // per ghost: lane << 23 | its place in grid_positions ("ids"), or NO_ROW
  u32* moved;                 // ghosts whose position the items phase changed (moved_count)
  u32 moved_count;
  u32* grid_movers;           // grid items gone to other cells this gather ("ids" lists them)
  f32* grid_mover_positions;  // 3 per mover
  u32 grid_mover_count;
  u32 ids_arrived;            // lanes done with "ids" this gather (the last one plans the relocation)
  u32* relevant;  // max_relevant per connection
  f32 tile_near, tile_far, tile_near_scale, tile_far_scale, tile_beyond_scale;
  u32 relevant_hold, max_relevant;
  // Scenes.
  NetScene* scenes;
  u32 scene_count, scenes_baselined;
  // Inputs and RPCs.
  NetInputSource input_source;
  i32* input_systems;
  NetRpcRegistry rpcs;
  NetRpcLimiter limiter;
  u32 rpc_resource;
  NetcodeServerRpcs rpc_holder;
  i32 rpcs_done_system;
  u32 tick_rate, max_rpcs_per_tick;
  // Statistics and frame.
  u64* stats;  // 128 lanes x 16
  u32 frame_lanes;
  // The gather's phase table.
  struct NetServerPhase* phases;
  // Connections waiting for larger lists (indices, taken by the prepass).
  u32* growth_queue;
  u32 growth_count;
  // Optional parts.
  NetBlockStreams blocks;
  u32 has_blocks;
  u32 field_enabled;
  struct NetField* field;  // the field of far ghosts, or null
  struct NetTiles* tile_state;  // with the tiles on a positioned server, else null
  struct NetPageCache* page_cache;  // shared encodings of the tick, or null
  struct NetLagCompensation* lag;   // with lag-compensated types, else null
};

// ---------------------------------------------------------------------------------------------
// Creation and connections

// Builds a server from the descriptor; every buffer comes from desc->alloc.
NetcodeServer* netcode_server_create(const NetcodeServerDesc* desc);
// Drops every connection and returns every buffer, the server record last.
void netcode_server_free(NetcodeServer* server);
// The row of a new connection, or NET_SERVER_NO_ROW when none is free.
u32 netcode_server_accept(NetcodeServer* server);
// Frees a connection's row (its queued RPCs go with it); a free row is left alone.
void netcode_server_drop_connection(NetcodeServer* server, u32 row);
// Frees the field's buffers; nothing without a field.
void netcode_server_free_field(NetcodeServer* server);
// Adds to one of the calling lane's 16 statistics counters.
void netcode_server_count_stat(NetcodeServer* server, u32 counter, u64 amount);
// Queues one encoded RPC record for a connection (a refusal for a free row is logged).
bool netcode_server_queue_rpc(NetcodeServer* server, u32 row, const u8* record, u32 length);
// Sets a connection's view (a point and a relevance radius, 0 = none); the runtime's views system calls it.
void netcode_server_set_view(NetcodeServer* server, u32 row, const f32 point[3], f32 radius);
// Grows the lists of the connections in the growth queue (serial; the prepass calls it).
void netcode_server_grow_connections(NetcodeServer* server);
// The cell edge and counts of the relevancy grid for a play space (the tiles flatten y to 1).
f32 netcode_server_grid_cells(const f32 play_space[6], f32 edge, bool tiles, u32 max_ghosts, i32 out_counts[3]);
