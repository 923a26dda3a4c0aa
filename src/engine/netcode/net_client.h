// The netcode client: the record of a joined client world, server message intake (snapshots in
// tick order, blocks, RPCs, fragments), the per-frame phase table (scan, decode and commit of up
// to four messages, the frame phase, apply), the ghost mirror with its 32-state histories, the
// serial commit that binds ghosts to entities, and resynchronisation after a failed message.
#pragma once

#include "engine/ecs/ecs_query.h"
#include "engine/netcode/net_client_time.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_rpc.h"
#include "os/lanes/os_lanes.h"

struct NetcodeClient;
struct EcsTable;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_CLIENT_HISTORY = 32;
static constexpr u32 NET_CLIENT_SNAPSHOT_SLOTS = 17;  // 16 waiting and the spare
static constexpr u32 NET_CLIENT_MAX_WAITING = 16;
static constexpr u32 NET_CLIENT_BLOCK_SLOTS = 5;      // 4 waiting and the spare
static constexpr u32 NET_CLIENT_PHASES = 15;
static constexpr u32 NET_CLIENT_TRIPLES = 4;
static constexpr u32 NET_CLIENT_MAX_LANES = 128;
static constexpr u32 NET_CLIENT_CHUNK_ROWS = 256;
static constexpr u32 NET_CLIENT_VIEW_RING = 64;
static constexpr u32 NET_CLIENT_MAX_REDUNDANCY = 32;
static constexpr u32 NET_CLIENT_ID_TOKEN_MAX = 1100;
static constexpr u32 NET_CLIENT_MIN_CORRECTION_FACTOR_X1000 = 1;  // a fade ends below 0.001
static constexpr f32 NET_CLIENT_DEFAULT_CORRECTION_TIME = 0.25f;

// ---------------------------------------------------------------------------------------------
// Records

// Makes the entity of a newly spawned ghost; it must carry NetGhost with the given value.
typedef u64 (*NetClientSpawnFn)(void* user, EcsWorld* world, const void* net_ghost, u32 presence);

struct NetcodeClientDesc {
  EcsWorld* world;                  // required
  const NetRegistry* registry;      // required
  u32 max_ghosts;                   // required, not 0
  u32 tick_rate;                    // 0 = 60
  u32 net_interval;                 // 0 = 1
  NetClientSpawnFn spawn;           // optional
  void* spawn_user;
  const Allocator* alloc;           // required
  u32 input_redundancy;             // 0 = 4, at most 32
  u32 min_input_delay;
  f32 correction_time;              // not above 0 = 0.25 s where used
  f32 interp_delay;                 // 0 = 2.0 intervals, else clamped to 1..6
  u32 always_resimulate;
  u32 view_history_mode;
  u8 world_state[56];               // prediction hooks, copied whole
  const NetCodebookAsset* codebook_asset;
};

// A message buffer of a queue or the current message; buffers circulate and only grow.
struct NetQueuedMessage {
  u8* data;
  u32 length;
  u32 capacity;
  u32 tick;
  u32 spare;
};

struct GhostMirrorEntry {
  u64 entity;
  u32 spawn_tick;
  u32 type;
  u32 owned;
  u32 in_use;
  u32 scene;
  u32 component_mask;
  u32 history_head;
  u32 history_count;
  u32 history_ticks[NET_CLIENT_HISTORY];
  u32* history;            // 32 slots of the type's W words
  u32 input_ring;          // index + 1 in input_rings, 0 none
  u32 prediction;          // index + 1 of a prediction entry, 0 none
  u32 correction_fresh;
  f32 correction_age;
  u32* correction;         // captured values then differences, or null
  u32 last_tick;           // tick of the last message that carried the ghost
  u32 update_count;
};

// One ghost record of the current message.
struct NetDecodeItem {
  u32 ghost;
  u32 payload_start;       // bits
  u32 payload_bits;
  u32 ages[3];
  u32 full;
  u32 page;
  u32 replace;
  u32 type;
  u32 spawn_tick;
  u32 owned;
  u32 decoded;
  u32 serial;
  u32* words;
};

struct NetSceneRecord {
  u64 id;
  u64* entities;
  u32 entity_count;
  u32 bound;
};

// The input ring of an owned ghost whose type has an input.
struct NetClientInputRing {
  u32 ghost;
  u32 spare;
  NetInputRing ring;
  u32* accumulators;       // one per input word
};

// Up to 256 rows of one table matched by one ghost type's query.
struct NetApplyChunk {
  u32 type;
  u32 first_row, end_row;
  EcsTable* table;
  u64* entities;
  u8* ghost_column;                            // NetGhost values of row 0
  u8* columns[NET_MAX_COMPONENTS];             // row 0 of each component, or null
  i16 column_ids[NET_MAX_COMPONENTS + 1];      // table columns (NetGhost first), -1 none
};

// What the view ring keeps for one command tick.
struct NetClientView {
  u32 tick;
  u32 ack_tick;
  u32 interp_tick;
  u32 fraction;  // interp_frac x 65536, at most 65535
  u32 spare;
};

typedef void (*NetClientPhaseFn)(void* user, u32 lane, u32 lanes);
typedef bool (*NetClientPhaseTest)(void* user);

struct NetClientPhase {
  NetClientPhaseFn run;
  NetClientPhaseTest condition;  // null = always
  void* user;
  u32* gate;                     // skipped while *gate is 0; null = never
  u32 all_lanes;
  u32 weight;
  const char* name;
};

// Snapshot counters, in order.
enum NetClientCounter : u32 {
  NET_CLIENT_RECEIVED = 0,
  NET_CLIENT_APPLIED = 1,
  NET_CLIENT_STALE = 2,
  NET_CLIENT_DUPLICATE = 3,
  NET_CLIENT_OVERFLOWED = 4,
  NET_CLIENT_OTHER_GENERATION = 5,
  NET_CLIENT_COUNTERS = 6,
};

struct NetcodeClient {
  EcsWorld* world;
  const Allocator* alloc;
  const NetRegistry* registry;
  u64 registry_hash;
  NetCodebook codebook;
  u32 hello_sent, id_token_sent;
  u8* id_token;
  u32 id_token_length;
  NetGhostCodec* ghost_types;
  u32 ghost_type_count;
  u32 max_ghosts;
  u32 max_state_words;
  u32 max_component_size;
  u32 max_mask_words;
  u32 tick_rate, net_interval;
  u64 ghost_component;
  NetClientSpawnFn spawn;
  void* spawn_user;
  GhostMirrorEntry* mirror;        // max_ghosts + 1
  u32*** free_histories;           // per type: released buffers
  u32* free_history_count;
  u32* free_history_capacity;
  EcsQuery* type_queries;
  // Current message.
  NetQueuedMessage msg;
  u32 msg_tick;
  NetQueuedMessage* snapshot_queue;  // 17
  u32 snapshot_count;
  NetQueuedMessage* block_queue;     // 5
  u32 block_count;
  u32 blocks_received;
  u32 block_mode;
  NetFragmentAssembly fragments;
  u32 ack_tick;
  u64 counters[NET_CLIENT_COUNTERS];
  u64 ack_mask[2];
  u8 generation;
  // Decoding.
  NetDecodeItem* decode_items;
  u32 decode_item_count, decode_item_capacity;
  u32* decode_words;
  u64 decode_word_capacity;
  u32 decode_tick;
  u32 decode_failed;
  u32 decode_gates[NET_CLIENT_TRIPLES];
  u32 scan_index;
  u32 resync_requested;
  u32* slow_items;                 // 128 rows of decode_item_capacity
  u32* slow_counts;                // 128
  u32 decode_lanes;
  f32 frame_dt;
  u64 now_us;
  NetClientPhase* phases;          // 15
  u32 lanes_next_phase;            // the all-lane phase the lanes run next (written by lane 0)
  void* field_client;              // none until the far-chain client exists
  NetApplyChunk* apply_chunks;
  u32 apply_chunk_count, apply_chunk_capacity;
  alignas(64) u64 claim_cursor;
  u32 pass;
  NetTimeSettings time_settings;
  NetTimeState time_state;
  f32 path_rtt_ms, path_rtt_var_ms;
  NetSceneRecord* scenes;
  u32 scene_count;
  u32 skip_message;
  NetClientInputRing* input_rings;
  u32 input_ring_count, input_ring_capacity;
  u32 input_redundancy, view_history_mode;
  u32 last_command_tick;
  u32 lag_compensation;
  NetClientView* view_ring;        // 64 when some type is lag-compensated
  u32 msg_feedback_present;
  i32 msg_feedback;
  u32 time_feedback_valid;
  i32 time_feedback;
  // Prediction (set up by the prediction module; these stay 0 without it).
  u32 predicting;
  u32 snapshot_tick, last_predicted_tick, settled_tick, input_changed_tick;
  f32 correction_time;
  u32 always_resimulate;
  f32 predict_frame_dt;
  u8 world_state[56];
  u64 predicted_component, predicted_spawn_component;
  NetInputSource input_source;
  i32* input_systems;
  u32* fading;
  u32 fading_count;
  NetRpcRegistry rpcs;
  NetRpcQueue rpc_outbox;
  u32 rpc_flushed;
  u64 claimed_spawns;
  u64 commits;                     // records that reached the serial commit
  u64 direct_stores;               // records stored by the decoding lanes
};

// The NetGhost value as the client writes it (owner word: 1 = this client's).
struct NetClientGhost {
  u32 type;
  u32 index;
  u32 spawn_tick;
  u32 owned;
};

// ---------------------------------------------------------------------------------------------
// Lifecycle and phases

NetcodeClient* netcode_client_create(const NetcodeClientDesc* desc);
void netcode_client_free(NetcodeClient* client);
// Runs the phase table on the calling lane of `lanes` lanes (every lane calls it). Lane 0 runs
// the one-lane phases back to back; the lanes meet at the all-lane barrier before and after each
// all-lane phase that runs, and return together after the last phase. The lanes meet again before
// the next call: after the last barrier a lane may still read the phase choice that lane 0 writes
// for the next frame.
void netcode_client_run_phases(NetcodeClient* client, u32 lane, u32 lanes);
void net_client_scan(NetcodeClient* client);
void net_client_decode(NetcodeClient* client, u32 lane, u32 lanes);
void net_client_commit(NetcodeClient* client);
void net_client_frame(NetcodeClient* client);
void net_client_apply(NetcodeClient* client, u32 lane, u32 lanes);

// ---------------------------------------------------------------------------------------------
// Intake

// Takes one server message; 0 only for a malformed RPC message (the runtime closes the link).
int netcode_client_on_message(NetcodeClient* client, const u8* bytes, u32 length);
void net_client_take_block(NetcodeClient* client);

// ---------------------------------------------------------------------------------------------
// Reading, decoding, commit

// The scan's read of the current message; false means resynchronise.
bool net_client_read_message(NetcodeClient* client);
void net_client_decode_record(NetcodeClient* client, NetDecodeItem* item, NetGhostScratch* scratch);
void net_client_keep_record(NetcodeClient* client, NetDecodeItem* item, u32 lane);
void net_client_commit_records(NetcodeClient* client);
void net_client_resync(NetcodeClient* client);
// Adds a scene (entities that exist on both sides before play) that messages may bind.
void netcode_client_scene_add(NetcodeClient* client, u64 id, const u64* entities, u32 count);
bool net_client_bind_scene(NetcodeClient* client, NetSceneRecord* scene, u32 first, u32 baseline_tick,
                           bool hash_present, u64 hash);
u64 net_ghost_state_hash(u64 hash, const NetGhostCodec* codec, const u32* state);

// ---------------------------------------------------------------------------------------------
// Mirror

const u32* net_client_history_at_or_before(const NetcodeClient* client, const GhostMirrorEntry* entry, u32 tick);
const u32* net_client_history_at(const NetcodeClient* client, const GhostMirrorEntry* entry, u32 tick);
// Stores a state as the entry's newest.
void net_client_history_store(NetcodeClient* client, GhostMirrorEntry* entry, u32 tick, const u32* words);
// A history buffer of the type (a released one when available).
u32* net_client_take_history(NetcodeClient* client, u32 type);
void net_client_release_history(NetcodeClient* client, GhostMirrorEntry* entry);
void net_client_remove_ghost(NetcodeClient* client, u32 index);
void net_client_sync_input_ring(NetcodeClient* client, u32 index);
void net_client_stop_fading(NetcodeClient* client, u32 index);
bool net_client_is_predicted(const NetcodeClient* client, const GhostMirrorEntry* entry);
u64 netcode_client_entity_from_ghost(void* client, u32 index, u32 spawn_tick);
void netcode_client_ghost_from_entity(void* client, u64 entity, u32* out_index, u32* out_spawn_tick);
bool net_client_input_ring_of(void* client, const void* net_ghost, u64 entity, NetInputRing** out_ring);
NetEntityMap net_client_entity_map(NetcodeClient* client);
void net_ghost_bind_entity(NetcodeClient* client, GhostMirrorEntry* entry, u32 index, u32 presence);
u64 net_ghost_spawn_default(NetcodeClient* client, const NetClientGhost* value);
void net_ghost_sync_components(NetcodeClient* client, GhostMirrorEntry* entry, const u32* words);
void net_apply_chunks_build(NetcodeClient* client);

// ---------------------------------------------------------------------------------------------
// Display

// Blend factor between *out_from and *out_to for display tick `tick` plus `fraction`.
f32 net_client_sample_history(const NetcodeClient* client, const GhostMirrorEntry* entry, u32 tick, f32 fraction,
                              const u32** out_from, const u32** out_to, i32* out_span);
// Starts a correction fade of ghost g: its displayed components are captured and the difference
// to the next interpolated values fades out over correction_time.
void net_client_begin_correction(NetcodeClient* client, u32 index);

// ---------------------------------------------------------------------------------------------
// Command packet

// The packet for the current command tick; 0 when nothing new is to be sent or it did not fit.
u32 netcode_client_write_commands(NetcodeClient* client, u8* buffer, u32 capacity);
void net_command_sample(NetcodeClient* client, u32 tick);
// Moves the acknowledgement window to tick `tick`.
void net_ack_bits_advance(u32* ack_tick, u64 mask[2], u32 tick);
// The command tick and whether it is whole from the time state (0 without time).
u32 net_client_command_tick(const NetcodeClient* client, bool* out_whole);
