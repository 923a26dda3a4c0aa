// The field message (kind 6) and the coding of chain updates: the header with the configuration
// block, entries cut into parts of 8000 bits, ghost states in full (relative to a base, masked to
// a width) or as dead-reckoning deltas, and the far-chain, mid-tile and ghost-list payloads.
#pragma once

#include "engine/netcode/net_field.h"
#include "lib/codec/codec_bits.h"

struct BitWriter;
struct NetCodebook;
struct NetGhostScratch;

static constexpr u32 NET_FIELD_PART_BITS = 8000;
static constexpr u32 NET_FIELD_CONFIG_BITS = 361;
static constexpr u32 NET_FIELD_ENTRY_LIST = 2;
enum NetFieldEntryKind : u32 { NET_FIELD_DELTA = 0, NET_FIELD_KEYFRAME = 1, NET_FIELD_GHOST_LIST = 2 };

// Field value classes fc0 ... fc10.
enum NetFieldClass : u32 {
  NET_FC_VX = 0, NET_FC_VZ = 1, NET_FC_VY = 2, NET_FC_EX = 3, NET_FC_EZ = 4, NET_FC_DVX = 5,
  NET_FC_DVZ = 6, NET_FC_EY = 7, NET_FC_DVY = 8, NET_FC_Y = 9, NET_FC_AGE = 10,
};

// A message being written: its writer, where the entry count goes, the entries and the previous row.
struct NetFieldMessage {
  BitWriter* writer;
  u32 count_at;  // byte of the entry count
  u32 entries;
  u32 previous_row;
  u32 tick;
};

// A ghost as the far chains and ghost lists carry it.
struct NetFieldFullGhost {
  u32 type;
  NetFieldGhostState state;
  const u32* words;  // component words, or null when the type has none
};

// Writes a value with field class n (the codebook's code, else the v1 code).
void net_field_put(BitWriter* writer, const NetCodebook* codebook, u32 n, u32 value);
void net_field_write_config(BitWriter* writer, const NetField* field);
// Starts a message: kind, sequence, tick, the configuration when asked, padding and the count's place.
void net_field_message_begin(NetFieldMessage* message, BitWriter* writer, const NetField* field, u32 sequence,
                             u32 tick, bool with_config);
// Writes one update as entries (parts of 8000 bits when longer); the entries written (0 on overflow).
u32 net_field_message_entry(NetFieldMessage* message, u32 kind, u32 row, u32 entry_tick, u32 base_tick,
                            const u8* bytes, u32 bits);
// Pads and stores the entry count; the message's bytes (0 on overflow).
u32 net_field_message_close(NetFieldMessage* message, u8* buffer);

// A full state relative to base b with position widths wx, wz at the update's tick.
void net_field_write_full_state(BitWriter* writer, const NetCodebook* codebook, const NetFieldGhostState* state,
                                const i32 base[3], u32 wx, u32 wz, u32 update_tick);
// The delta from state o to state n under velocity shift s.
void net_field_write_state_delta(BitWriter* writer, const NetCodebook* codebook, const NetFieldGhostState* o,
                                 const NetFieldGhostState* n, u32 shift);
// The position a state predicts `ticks` later on one axis.
i64 net_field_predict(i32 q, i32 v, i32 ticks, u32 shift);
// A full ghost: type, far-base full state, then the component words against zeros (mode 4).
void net_field_write_full_ghost(BitWriter* writer, const NetcodeServer* server, const NetField* field,
                                const NetFieldFullGhost* ghost, u32 update_tick, NetGhostScratch* scratch);

// Far chain keyframe: the mask, then every present ghost.
void net_field_write_far_keyframe(BitWriter* writer, const NetcodeServer* server, const NetField* field, u64 mask,
                                  const NetFieldFullGhost* ghosts, u32 update_tick, NetGhostScratch* scratch);
// Far chain delta from (old mask, old states, old words) to the new ones; ghosts[] are indexed by bit.
// `words_changed` bit b marks a ghost whose watched components changed.
void net_field_write_far_delta(BitWriter* writer, const NetcodeServer* server, const NetField* field, u64 old_mask,
                               u64 new_mask, const NetFieldGhostState* old_states, const NetFieldFullGhost* ghosts,
                               u64 moved, u64 words_changed, const u32* const* old_words, u32 update_tick,
                               NetGhostScratch* scratch);
// Mid-tile keyframe of tile (tx, tz): members in ascending slot order with their full states.
void net_field_write_mid_keyframe(BitWriter* writer, const NetCodebook* codebook, const NetField* field, u32 tx,
                                  u32 tz, const u32* slots, const NetFieldGhostState* states, u32 count,
                                  u32 update_tick);
// Mid-tile delta from the old member list to the new one (both ascending).
void net_field_write_mid_delta(BitWriter* writer, const NetCodebook* codebook, const NetField* field, u32 tx, u32 tz,
                               const u32* old_slots, const NetFieldGhostState* old_states, u32 old_count,
                               const u32* slots, const NetFieldGhostState* states, u32 count, u32 update_tick);
// Ghost list: the new ghosts (slot and full ghost at rest) and the removed slots (ascending) with
// their ages since spawn.
void net_field_write_ghost_list(BitWriter* writer, const NetcodeServer* server, const NetField* field,
                                const u32* new_slots, const NetFieldFullGhost* new_ghosts, u32 new_count,
                                const u32* removed, const u32* removed_ages, u32 removed_count, u32 tick,
                                NetGhostScratch* scratch);

// ---------------------------------------------------------------------------------------------
// Per-connection sending

// One call's messages: the caller's slots and budget, the open message and its bookkeeping.
struct NetFieldWriter {
  NetField* field;
  NetFieldConnection* connection;
  u8* buffer;
  u32 slot_size, slots, budget, used;
  u32* lengths;
  u32 count;  // messages closed
  BitWriter bits;
  u32 open;
  NetFieldMessage message;
  u32 tick;
  u32 full;
};

// Fills up to `slot_count` field messages of `slot_size` bytes for a connection (lengths in
// `lengths`); the number of messages.
u32 net_field_send_chains(NetcodeServer* server, u32 row, u8* buffer, u32 slot_size, u32 slot_count, u32 budget,
                          u32* lengths);
// 1 when the chain is up to date or was written (deltas when cheaper than the keyframe), 0 when it did not fit.
int net_field_send_chain(NetcodeServer* server, NetFieldWriter* writer, u32 chain);
int net_field_write_entry(NetFieldWriter* writer, u32 kind, u32 row, u32 tick, u32 base, const u8* bytes, u32 bits);
int net_field_open_message(NetFieldWriter* writer);
// Recomputes the mid tiles in reach of a viewpoint (entering at the radius, leaving 8 units beyond).
void net_field_mid_tiles(NetcodeServer* server, NetFieldConnection* connection, const f32 viewpoint[3]);
