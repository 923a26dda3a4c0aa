// The client's side of the field: the field messages (kind 6) queued by the intake are decoded in
// sequence order, updates cut into parts are reassembled, decoded messages are acknowledged, and
// chains the client failed to follow are asked for again. Whole updates go to the chain readers
// (ghost lists, far chains, mid-tile chains), which keep one record per ghost slot with its type,
// component words and short histories of dead-reckoning states; the far ghost proxies turn those
// records into entities.
#pragma once

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field_codec.h"

struct BitReader;

static constexpr u32 NET_FIELD_CLIENT_PARTS = 16;
static constexpr u32 NET_FIELD_CLIENT_REQUESTS = 16;
static constexpr u32 NET_FIELD_PART_MAX_AGE = 120;
static constexpr u32 NET_FIELD_REQUEST_TICKS = 15;
static constexpr u32 NET_FIELD_PART_BYTES = 1000;

// One ghost slot as the field knows it.
struct NetFieldFarGhost {
  u64 entity;
  u32 spawn_tick;
  u32 death_tick;
  u32 type;
  u32 component_mask;
  u8 has_state;
  u8 in_far_chain;
  u8 listed;
  u8 rebuild;
  u8 words_dirty;
  u8 shown;        // the display: the proxy was placed at least once
  u8 near;         // the display: the mirror showed it at the last look
  u8 in_touched;
  u8 deferred_flag;
  u8 tile_count, tile_head;
  u8 far_count, far_head;
  u32 tile_row;    // row + 1 of the mid-tile chain that holds it, 0 none
  u32 tile_tick;
  u32 left_tick;
  NetFieldGhostState tile_samples[3];
  NetFieldGhostState far_samples[3];
  // The display: a glide between where the entity was shown and where it belongs now, started
  // when the entity changes hands between the mirror and the field or when the state it is
  // placed from changes.
  u8 blend_pending;  // start a glide from the entity's current position at its next placing
  u8 shown_ring;     // 0 nothing shown yet, 1 tile samples, 2 far samples
  u32 shown_sample_tick;
  f32 blend_time;    // seconds of glide left
  f32 blend_offset[3];
  f32 shown_position[3];  // the dead-reckoned position, before the glide
};

static constexpr f32 NET_FIELD_GLIDE_SECONDS = 0.3f;

struct NetFieldRow {
  u32 tick;
  u32 request_tick;
  u8 needs_refresh, in_refresh_list;
  u8 spare[2];
  u64 mask;
  u32 member_count, member_capacity;
  u32* members;  // slots ascending, then (8-aligned) their states
};

struct NetFieldPartSlot {
  u32 kind, row, tick, base_tick;
  u32 part_count;  // 0 = free
  u32 total_bits;
  u32 parts_received;
  u64 received_mask;
  u8* buffer;
  u32 buffer_size;
  u32 age;
};

struct NetFieldClient {
  u32 configured;
  f32 far_origin[3];
  f32 coarse_step;
  u32 coarse_shift;
  f32 tile_origin[3];
  f32 fine_step;
  u32 fine_shift;
  u32 tile_period;
  u32 coarse_x_bits, coarse_z_bits;
  u32 tile_margin;
  u32 tile_bits;
  u32 far_chain_count;
  u32 tiles_z;
  u32 row_count;
  u32 units_per_tile;
  NetFieldRow* rows;
  NetFieldFarGhost* ghosts;
  u32* ghost_words;
  u32* touched;
  u32 touched_count;
  u32* deferred;
  u32 deferred_count;
  u32* refresh_rows;
  u32 refresh_row_count;
  u32* requests;
  u32 request_count;
  NetFieldPartSlot* parts;
  u8* queue;
  u32 queue_used, queue_capacity, queue_count;
  u32 ack_sequence;
  u64 ack_mask;
  u32 latest_tick;
  u64 messages, malformed, updates, failed_updates;
};

// ---------------------------------------------------------------------------------------------
// Decode

// The field record, made on the first field message.
NetFieldClient* net_field_client_of(NetcodeClient* client);
// Appends a field message to the queue (the intake; makes the record first).
void net_field_client_queue(NetcodeClient* client, const u8* bytes, u32 length);
// The client's phase "field".
void net_field_client_phase(NetcodeClient* client);
// Decodes every queued message, ages the part slots and picks the refresh requests.
void net_field_client_update(NetcodeClient* client);
bool net_field_client_message(NetcodeClient* client, NetFieldClient* field, const u8* bytes, u32 length);
bool net_field_client_config(NetcodeClient* client, NetFieldClient* field, BitReader* reader);
bool net_field_client_entry(NetcodeClient* client, NetFieldClient* field, const u8* payload, u32 bits, u32 kind,
                            u32 row, u32 tick, u32 base_tick);
NetFieldPartSlot* net_field_client_parts(NetcodeClient* client, NetFieldClient* field, u32 kind, u32 row, u32 tick,
                                         u32 base_tick, u32 part_index, u32 part_count, u32 total_bits,
                                         const u8* payload, u32 bits);
void net_field_client_mark_row(NetFieldClient* field, u32 row);
// Puts a ghost slot on the field's touched list once (the proxies look at it again).
void net_field_client_mark(NetFieldClient* field, u32 slot);
void net_field_ack_note(u32* last, u64* mask, u32 sequence);
f32 net_field_read_f32(BitReader* reader);

// ---------------------------------------------------------------------------------------------
// Chain apply

bool net_field_client_ghost_list(NetcodeClient* client, NetFieldClient* field, BitReader* reader, u32 tick);
bool net_field_client_far_chain(NetcodeClient* client, NetFieldClient* field, BitReader* reader, u32 row, u32 tick,
                                bool keyframe, u32 base_tick);
bool net_field_client_tile_chain(NetcodeClient* client, NetFieldClient* field, BitReader* reader, u32 row, u32 tick,
                                 bool keyframe, u32 base_tick);
NetFieldGhostState net_field_read_state(BitReader* reader, const NetCodebook* codebook, u32 tick, const i32 base[3],
                                        u32 x_bits, u32 z_bits);
NetFieldGhostState net_field_read_state_delta(BitReader* reader, const NetCodebook* codebook,
                                              const NetFieldGhostState* old, u32 tick, u32 shift);
void net_field_history_push(NetFieldGhostState* samples, u8* head, u8* count, const NetFieldGhostState* state);
// The states of a row's members (after its slots).
NetFieldGhostState* net_field_row_states(NetFieldRow* row);

// ---------------------------------------------------------------------------------------------
// Far ghost proxies

// Makes, keeps and destroys the proxies of the far ghosts at the interpolation tick.
void net_far_proxies_update(NetcodeClient* client, NetFieldClient* field);
// Places every proxy at the interpolation tick (the newest fine or coarse state, extrapolated).
void net_far_proxies_place(NetcodeClient* client, NetFieldClient* field);
// Starts or continues the hand-over glide of a mirrored ghost's position component (`value`
// holds the new interpolated position, `shown` what the entity showed before this write).
void net_field_glide_mirrored(NetcodeClient* client, u32 slot, const f32 shown[3], f32 value[3]);
// Where the field puts a slot's ghost at a tick and fraction; false when it knows no state.
bool net_field_far_position(const NetFieldClient* field, u32 slot, u32 tick, f32 fraction, f32 out[3]);
// Frees the field record (destroying the proxies that are still alive).
void net_field_client_free(NetcodeClient* client);
