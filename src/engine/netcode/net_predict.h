// Client prediction: the predicted entities with their rings of saved states (one state per tick
// for the last 64 ticks, plus the shown state and the running correction), the operations on them
// (capture, restore, applying and comparing a server state, display values with correction
// smoothing, lost-entity recovery), and the client tick that checks predictions against server
// states, rolls back and re-simulates up to 63 ticks in one ECS flush.
//
// The prediction record lives beside the client: net_predict_setup binds it to the client world's
// "NetPredictSource" resource, through which the prediction systems and the client's own code find
// it (net_predict_of).
#pragma once

#include "engine/ecs/ecs_query.h"
#include "engine/netcode/net_client.h"

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_PREDICT_RING = 64;          // saved states per entry, slot = tick mod 64
static constexpr u32 NET_PREDICT_STATES = 66;        // the ring, the shown state, the correction
static constexpr u32 NET_PREDICT_MAX_RESIM = 63;     // ticks re-simulated by one client tick at most
static constexpr u32 NET_PREDICT_POOL_BLOCKS = 64;   // state blocks per pool allocation
static constexpr u32 NET_PREDICT_LOCAL_BIT = 16;     // presence bit of local state k: 16 + k
static constexpr f32 NET_PREDICT_CORRECTION_END = 0.001f;

// Statistics, in order.
enum NetPredictStat : u32 {
  NET_PREDICT_CLIENT_TICKS = 0,
  NET_PREDICT_FORCED_ROLLBACKS = 1,
  NET_PREDICT_MISPREDICTIONS = 2,
  NET_PREDICT_RESIM_TICKS = 3,
  NET_PREDICT_FRESH_TICKS = 4,
  NET_PREDICT_SPAWNS_CLAIMED = 5,
  NET_PREDICT_SPAWNS_DROPPED = 6,
  NET_PREDICT_RESTORES_DONE = 7,
  NET_PREDICT_RESTORES_FAILED = 8,
  NET_PREDICT_STATS = 9,
};

// Fix-up kinds: changes a parallel lane could not make because they add or remove a component.
enum NetPredictFixupKind : i32 {
  NET_FIXUP_RESTORE_REPLICATED = 1,
  NET_FIXUP_APPLY_SERVER = 2,
  NET_FIXUP_RESTORE_ALL = 3,
  NET_FIXUP_MARK = 4,
};

// ---------------------------------------------------------------------------------------------
// Records

// The application's hooks for world state that components do not carry (a physics world, say),
// copied whole into NetcodeClientDesc::world_state (56 bytes).
typedef void (*NetWorldSaveFn)(void* user, EcsWorld* world, u32 tick);
typedef u32 (*NetWorldRestoreFn)(void* user, EcsWorld* world, u32 tick);  // non-zero: restored
struct NetWorldState {
  NetWorldSaveFn save;
  NetWorldRestoreFn restore;
  void* user;
  const char* resource;        // an ECS resource the world already has
  u32 all_lanes_save;          // not 0: the hooks run on every lane together
  const u64* components;       // components the hooks touch (ordering only)
  u32 component_count;
};
static_assert(sizeof(NetWorldState) == 56, "NetWorldState fills the descriptor's 56 bytes");

// The NetPredicted component: the tick whose state the components hold, the entry index + 1.
struct NetPredicted {
  u32 state_tick;
  u32 entry;
};

// The runtime's tick hook: enqueues the application's simulation systems.
typedef void (*NetPredictTickFn)(void* user, EcsWorld* world);

// The fields that saving and restoring read for every entity come first and share the entry's
// first cache line (entries are allocated 64-byte aligned): the entity, its state block, the
// ticks of its ring and its type, the row it was last found in with that table's columns of the
// type's components (the first 9 of them in that line). A pass over all entries then reads that
// line, the line of the tick's ring slot and the line of the slot's ticks, which it shares with
// the blocks beside it, not a further one of its own.
struct alignas(64) NetPredictEntry {
  u64 entity;
  u8* state_block;             // slot 0; slot s lies s x 64 states further (pooled slot by slot)
  EcsTable* row_table;         // where the entity's components were last found (a look-up hint)
  // The tick of the state in each ring slot (0 empty): slot s at tick_ring[s x 64]. The ticks of
  // a pool's 64 blocks lie slot by slot like their states, after them in the pool allocation.
  u32* tick_ring;
  u32 ghost_type;
  u32 row;
  // Of row_table: the presence bits of the type's components it holds, the column of NetPredicted
  // and the column of each of the type's components (-1 absent), in layout order. A table's
  // components never change, so these hold as long as the entity is found in that table.
  u32 row_presence;
  i16 row_predicted;
  i16 row_columns[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 ghost_index;             // 0 for a predicted spawn no server ghost claimed yet
  u32 state_tick;              // 0 for a new entry
  u32 start_tick;
  u32 spawn_tick;
  u8* shown;                   // slot 64
  u8* correction;              // slot 65
  f32 correction_timer;
  u32 correction_active;
  u32 shown_captured;
  u32 fresh;
  u32 display_written;
  u32 server_updated;
};
static_assert(offsetof(NetPredictEntry, row_columns) + 9 * sizeof(i16) == 64,
              "the entry's first line holds what saving and restoring read");

// What the backup after each re-simulated step reads of an entry, beside the entries in a dense
// array of their own (two to a cache line instead of one line per entry): every step reads it
// for every entity, and the saved states of the step take the rest of the cache.
struct NetPredictBackupRef {
  u64 entity;
  u8* state_block;
  u32* tick_ring;
  u32 ghost_type;
  u32 unused;
};
static_assert(sizeof(NetPredictBackupRef) == 32, "two backup references to a cache line");

struct NetPredictFixup {
  u32 entry;
  i32 kind;                    // NetPredictFixupKind
  const u32* server_words;
  const u8* saved_state;
};

// A ghost type's saved-state layout in one place: its replicated components then its local
// states, each with its component id, size, offset in a state and presence bit.
struct NetPredictLayout {
  u32 replicated, all;
  u32 replicated_bits, all_bits;  // presence bits of the replicated components, of all
  u64 slot_stride;             // bytes from one slot of a block to the next
  u64 ids[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 sizes[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 offsets[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 bits[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 small_sizes;             // every component is 4, 8, 12 or 16 bytes (copied without a call)
  u32 small_all, small_replicated;  // all, replicated when small_sizes, else 0
  u32 lerp_bits;               // replicated components with an interpolation operation
  u32 fade_bits;               // replicated components with an add-scaled operation
};

// What one client tick works from (every lane computes the same plan).
struct NetTickPlan {
  u32 target_tick;
  u32 last_predicted_tick;
  u32 settled_candidate;
  u32 snapshot_tick;
  f32 fraction;
  u32 has_entries;
};

struct NetPredict {
  NetcodeClient* client;
  EcsWorld* world;             // the client's world
  NetPredictEntry* entries;
  NetPredictBackupRef* backup_refs;  // one per entry, in the same order
  u32 entry_count, entry_capacity;
  u8** state_pools;            // per type: free list of blocks
  u8** state_chunks;           // per type: chain of allocations
  u32* block_sizes;            // per type
  NetPredictFixup* fixups;     // 2 per entry of capacity
  u32 fixup_count;
  u32 rollback_request;
  u32 mispredictions;
  u32 entity_lost;
  u32 lane_earliest[NET_CLIENT_MAX_LANES];
  u32 lane_newest[NET_CLIENT_MAX_LANES];
  u32* expired;                // one per entry of capacity
  u32 expired_count;
  u32* build_lists;            // per ghost index
  u32 build_counts[NET_CLIENT_MAX_LANES];
  u32 plan_settled_tick;
  u32 target_tick;
  u32 first_tick;
  u32 rollback_tick;
  u32 rollback_forced;
  u32 resim_ticks;
  f32 tick_fraction;
  u64 stats[NET_PREDICT_STATS];
  i32 backup_system;
  i32 world_save_system;
  u32 world_state_mode;        // 0 nothing, 1 save, 2 restore
  u32 world_state_tick;
  NetWorldState world_state;
  u64* components;             // distinct replicated and local-state components of all types
  u32 component_count;
  EcsQuery spawn_query;
  u32 spawn_query_ready;
  NetPredictLayout* layouts;   // per type
};

// ---------------------------------------------------------------------------------------------
// Set-up and the client tick

// Builds the prediction record of a client and binds it to "NetPredictSource" (netcode_client_create).
void net_predict_setup(NetcodeClient* client);
// Releases it (netcode_client_free).
void net_predict_free(NetcodeClient* client);
// The client's prediction record, or null.
NetPredict* net_predict_of(const NetcodeClient* client);

// Once per frame on every lane of the runtime's group while a client exists: plan, check,
// rollback, restore, re-simulation in one flush, display values and predicted spawns.
void netcode_client_tick(NetcodeClient* client, NetPredictTickFn tick_hook, void* hook_user, f32 tick_seconds,
                         f32 frame_seconds);
// The tick plan from the client's time state.
NetTickPlan net_predict_plan(const NetcodeClient* client);

// ---------------------------------------------------------------------------------------------
// Entries and saved states (first lane unless said otherwise)

u32 net_predict_entry_add(NetPredict* p, u64 entity, u32 ghost_index, u32 type);
void net_predict_entry_remove(NetPredict* p, u32 index, bool remove_marker);
u8* net_predict_state_block(NetPredict* p, u32 type);
// The tick whose state ring slot s holds (0 none).
inline u32& net_predict_ring_tick(const NetPredictEntry* e, u32 slot) {
  return e->tick_ring[slot * NET_PREDICT_POOL_BLOCKS];
}
// The saved state of tick t in the entry's ring, or null when its slot holds another tick.
inline u8* net_predict_slot(const NetPredict* p, const NetPredictEntry* e, u32 slot) {
  return e->state_block + slot * p->layouts[e->ghost_type].slot_stride;
}
inline u8* net_predict_saved(const NetPredict* p, const NetPredictEntry* e, u32 tick) {
  if (tick == 0 || net_predict_ring_tick(e, tick % NET_PREDICT_RING) != tick) return nullptr;
  return net_predict_slot(p, e, tick % NET_PREDICT_RING);
}
void net_predict_capture(NetPredict* p, NetPredictEntry* e, u32 tick);
void net_predict_capture_shown(NetPredict* p, NetPredictEntry* e);
// The backup system's work on one matched table chunk: every row whose entry's state is older
// than the tick just simulated saves its components into the entry's ring slot of that tick.
void net_predict_backup_rows(NetPredict* p, EcsTable* table, i32 first_row, i32 count, const u64* entities,
                             u32 tick);
// Any lane. Checking mode refuses (false) any change of the entity's component set.
bool net_predict_restore_state(NetPredict* p, NetPredictEntry* e, const u8* state, bool replicated_only,
                               bool checking);
bool net_predict_apply_server(NetPredict* p, NetPredictEntry* e, const u32* words, const u8* saved, bool checking);
bool net_predict_matches_server(NetPredict* p, NetPredictEntry* e, const u32* words, u32 tick);
bool net_predict_mark(NetPredict* p, NetPredictEntry* e, bool checking);
void net_predict_queue_fixup(NetPredict* p, u32 entry, i32 kind, const u32* words, const u8* saved);
void net_predict_apply_fixups(NetPredict* p);
void net_predict_display(NetPredict* p, u32 index, f32 tick_seconds, f32 frame_seconds, bool checking);
void net_predict_rebind_lost(NetPredict* p);
// Starts or stops predicting a ghost after its mirror entry changed (the commit calls it).
void net_predict_ghost_update(NetcodeClient* client, u32 ghost_index);
// An owned ghost new to the mirror claims the first predicted spawn of its type that no ghost
// claimed yet and whose spawn tick is within 4 ticks of its own: the mirror entry takes the
// spawn's entity and prediction entry. False (nothing changed) when there is none.
bool net_predict_claim_spawn(NetcodeClient* client, GhostMirrorEntry* m, u32 ghost_index, u32 type, u32 spawn_tick);
// Drops the ghost's entry (the mirror is about to forget it); no-op without one.
void net_predict_ghost_removed(NetcodeClient* client, u32 ghost_index);
// Removes every entry (resynchronisation).
void net_predict_clear(NetcodeClient* client);
void net_predict_restore_inputs(NetPredict* p);
// The correction weight after t seconds: 0.01 ^ (t / T), T = correction_time or 0.25 s.
f32 net_predict_correction_factor(f32 correction_time, f32 t);
