// The field: every client of a server knows every positioned ghost of the play space through
// chains (encoded, tick-stamped update sequences built once on the lanes and sent unchanged to
// every connection that needs them): far chains of 64 ghost slots each with coarse positions and
// component words, updated once per far period, and mid-tile chains of the ghosts standing in one
// tile with fine positions, updated once per tile period. Positions travel as dead-reckoning states.
// This header holds the records, their configuration and allocation.
#pragma once

#include "engine/netcode/net_server.h"
#include "os/lanes/os_lanes.h"

struct Arena;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr f32 NET_FIELD_DEFAULT_RADIUS = 64.0f;
static constexpr f32 NET_FIELD_DEFAULT_TILE = 16.0f;
static constexpr f32 NET_FIELD_DEFAULT_FINE_STEP = 0.03125f;
static constexpr f32 NET_FIELD_DEFAULT_COARSE_STEP = 0.25f;
static constexpr f32 NET_FIELD_DEFAULT_FINE_ERROR = 0.1f;
static constexpr f32 NET_FIELD_DEFAULT_COARSE_ERROR = 0.5f;
static constexpr u32 NET_FIELD_DEFAULT_RATE = 60;
static constexpr u32 NET_FIELD_RING = 80;             // update slots per chain
static constexpr u32 NET_FIELD_FAR_CAPACITY = 16;
static constexpr u32 NET_FIELD_GHOST_LISTS = 64;
static constexpr u32 NET_FIELD_IN_FLIGHT = 64;
static constexpr u32 NET_FIELD_LOG_WORDS = 8192;
static constexpr u64 NET_FIELD_ARENA_RESERVE = 16ull << 20;
static constexpr u64 NET_FIELD_ARENA_COMMIT = 64ull << 10;
static constexpr u32 NET_FIELD_ARENA_SPILLS = 8;  // arenas one lane may chain in a generation
static constexpr u32 NET_FIELD_MAX_CHAINS = 0x3FFFFFFFu;
static constexpr f32 NET_FIELD_SHIFT_SCALE = 2896.2816f;  // 2048 x sqrt 2

// Slots of the server descriptor's NetFieldSettings.
enum NetFieldReal : u32 {
  NET_FIELD_RADIUS = 0, NET_FIELD_TILE_SIZE = 1, NET_FIELD_FINE_STEP = 2,
  NET_FIELD_COARSE_STEP = 3, NET_FIELD_FINE_ERROR = 4, NET_FIELD_COARSE_ERROR = 5,
};
enum NetFieldCount : u32 { NET_FIELD_TILE_PERIOD = 0, NET_FIELD_FAR_PERIOD = 1, NET_FIELD_REUSE_TICKS = 2, NET_FIELD_TICK_RATE = 3 };

// ---------------------------------------------------------------------------------------------
// Records

struct NetFieldCoder {
  f32 origin[3];
  f32 step;
  u32 velocity_shift;
  u32 period;      // ticks
  f32 error_sq;
};

// A dead-reckoning state: quantised position and velocity and the tick they hold at.
struct NetFieldGhostState {
  i32 qx, qy, qz;
  i32 vx, vy, vz;
  u32 tick;
};
static_assert(sizeof(NetFieldGhostState) == 28, "NetFieldGhostState layout");

struct NetFieldUpdate {
  u32 tick;
  u32 base_tick;         // tick of the chain's previous update, 0 none
  const u8* delta;       // change from the previous update, 8 zero bytes after
  const u8* keyframe;    // the whole chain, 8 zero bytes after
  u32 delta_bits, keyframe_bits;
  u64 running_delta_bits;
};

struct NetFieldChain {
  NetFieldUpdate ring[NET_FIELD_RING];
  u32 update_count;
  u32 capacity;
  // Mid-tile chains: members of the latest update (in that update's arena).
  u32 member_count;
  u32* member_slots;
  NetFieldGhostState* member_states;
};

struct NetFieldGhostList {
  u32 tick;  // 0 = nothing
  const u8* bytes;
  u32 bits;
};

struct NetFieldChainAck {
  u32 client_tick;
  u32 keyframe_tick;
  u8 queued;
  u8 in_reach;
  u16 unused;
};
static_assert(sizeof(NetFieldChainAck) == 12, "NetFieldChainAck layout");

struct NetFieldInFlight {
  u32 sequence;  // 0 unused
  u64 log_position;
  u32 entry_count;
  u32 carried_configuration;
  u32 resolved;
};

struct NetFieldConnection {
  u32 active;
  NetFieldChainAck* acks;
  u32* queue;
  u32 queue_head, queue_count;
  u32* mid_tiles;
  u32 mid_count, mid_capacity;
  f32 viewpoint[3];
  u32 has_viewpoint;
  u32 last_schedule_tick;
  u32 ghost_list_tick, ghost_list_tick_prev[2];
  u32 sequence, first_sequence;
  NetFieldInFlight in_flight[NET_FIELD_IN_FLIGHT];
  u32* log;
  u32 log_capacity;
  u64 log_position;
  u32 highest_ack, configuration_acked;
  u64 keyframe_entries, delta_entries, ghost_list_entries, keyframe_bits, delta_bits, chains_queued, messages_lost,
      chains_asked, resends_queued;
};

// One lane's chain-update memory of one generation: the arena reserved at creation and, when it
// fills, spill arenas each reserving twice the one before, made on the lane that needs them. All of
// them live until the generation comes round again, are reset together and kept for later rounds.
struct NetFieldLaneArenas {
  Arena* arenas[NET_FIELD_ARENA_SPILLS];
  u32 count;    // arenas made
  u32 current;  // the one allocations come from
};

struct NetField {
  u32 field;
  f32 radius, tile_size, fine_step, coarse_step, fine_error, coarse_error;
  u32 tile_period, far_period, reuse_ticks, tick_rate;
  f32 origin[3];
  NetFieldCoder coarse, fine;
  u32 coarse_x_bits, coarse_z_bits;
  u32 tile_margin;
  u32 tile_bits;
  u32 far_chains;  // N
  u32 tiles_x, tiles_z, tile_count;
  u32 chain_count;
  u32 units_per_tile;
  NetFieldChain* chains;
  u64* far_masks;
  NetFieldGhostState* far_states;
  u32* far_words;
  u32 max_words;
  f32* positions[2];
  u32 snapshot_tick[2], snapshot_slots[2];
  u32* freed_at;
  NetFieldGhostList ghost_lists[NET_FIELD_GHOST_LISTS];
  u32* new_slots;
  u32 new_count;
  NetFieldLaneArenas* arenas;  // lane x generation
  u32 generation_count, lane_count, generation, generation_length;
  u32* due;
  u32 due_count;
  u32 last_prep_tick;
  NetFieldConnection* connections;
  LaneClaim* claim;
  u32 prep_count;
  u32 arena_exhausted;
  u32 max_ghosts, max_connections;
};

// ---------------------------------------------------------------------------------------------
// Functions

// Builds the server's field from its descriptor (only called with the field on).
void net_field_create(NetcodeServer* server, const NetcodeServerDesc* desc);
// Returns every buffer of the server's field; nothing without one.
void net_field_free(NetcodeServer* server);
// Prepares connection row `row`: 1 on success or without a field, 0 when memory ran out.
int net_field_connection_init(NetcodeServer* server, u32 row);
// Size bytes (16-aligned, not zeroed) from the calling lane's arenas of the current generation,
// spilling into a further arena when they are full; null once the lane has made all its spill
// arenas and they are full too, or for a size above the largest spill (logged once for the life of
// the field).
void* net_field_lane_alloc(NetField* field, u32 lane, u64 size);
// The velocity shift of a coder of position step `step`.
u32 net_field_velocity_shift(f32 step);
bool net_field_phase_enabled(const NetcodeServer* server);
// The dead-reckoning state of a position and a velocity (units per tick) at a tick.
NetFieldGhostState net_field_quantize(const NetFieldCoder* coder, const f32 position[3], const f32 velocity[3], u32 tick);

// ---------------------------------------------------------------------------------------------
// Server phases

// "field prep" (one lane): the arena generation, this tick's due chains (caught up over skipped
// ticks, at most one period's worth), the position snapshot's parity.
void net_field_prep(NetcodeServer* server, u32 tick);
// Builds the tick's ghost list (births since the last prep, removals of the tick) into a lane's arena.
void net_field_write_tick_ghost_list(NetcodeServer* server, u32 tick, u32 lane);
// "field chains" (every lane): this lane's share of the position snapshot, then the due far chains.
void net_field_chains(NetcodeServer* server, u32 tick, u32 lane, u32 lanes);
void net_field_prep_phase(NetcodeServer* server, u32 lane, u32 lanes);
void net_field_chains_phase(NetcodeServer* server, u32 lane, u32 lanes);
// A ghost's velocity per tick against the other parity's snapshot (0 above one unit per tick).
void net_field_velocity(const NetcodeServer* server, const NetField* field, u32 slot, u32 tick, f32 out[3]);
// A fresh coarse state (x and z clamped to their widths).
NetFieldGhostState net_field_far_state(const NetcodeServer* server, const NetField* field, u32 slot, u32 tick,
                                       const f32 velocity[3]);
// Refreshes the state when its extrapolation strays beyond the coder's error (now or a period
// ahead), after 3600 ticks, when a ghost at rest left its quantised position, or when forced; 1 when
// refreshed.
int net_field_coder_refresh(const NetFieldCoder* coder, NetFieldGhostState* state, const f32 position[3],
                            const f32 velocity[3], u32 tick, int force);
// Encodes far chain r's update into the lane's arena and pushes it (an overflow resets the chain).
void net_field_update_far_chain(NetcodeServer* server, u32 chain, u32 tick, u32 lane, Arena* scratch);
// Encodes mid-tile chain k's update (its members: ghosts within the tile widened by one unit).
void net_field_update_tile_chain(NetcodeServer* server, u32 tile, u32 tick, u32 lane, Arena* scratch);

// ---------------------------------------------------------------------------------------------
// Acknowledgements and loss

// Queues again the chains a lost message carried, unless a newer message carried them since; its
// ghost lists are sent again from the tick before. The caller marks the record resolved first.
void net_resend_lost_items(NetField* field, NetFieldConnection* connection, const NetFieldInFlight* message);
// A field message the session refused: its record, when still held unresolved, is lost at once.
void net_field_message_lost(NetcodeServer* server, u32 row, u32 sequence);
// The client's field acknowledgement (newest message, 64-bit window) and its chain requests.
void net_field_ack(NetcodeServer* server, u32 row, u32 message, u64 mask, const u32* chains, u32 count);
