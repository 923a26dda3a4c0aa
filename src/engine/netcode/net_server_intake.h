// The server's message intake: admission (the hello with the registry hash, then an ID token when
// the server requires identities), RPC messages, and the command packet (acknowledgements, view
// records and the inputs of the ghosts a connection owns), with the packet's layout both ways.
#pragma once

#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server.h"
#include "lib/codec/codec_idtoken.h"

struct BitReader;
struct BitWriter;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_COMMAND_MAX_VIEWS = 32;
static constexpr u32 NET_COMMAND_MAX_CHAINS = 16;
static constexpr u32 NET_TOKEN_SKEW_S = 60;
static constexpr u32 NET_IDENTITY_MAX_ID = 64;
static constexpr u32 NET_IDENTITY_MAX_NAME = 128;

// ---------------------------------------------------------------------------------------------
// Records

// What logins are checked against (filled by the runtime when it requires identities).
struct NetcodeIdentity {
  Jwks keys;
  const char* issuer;
  const char* audience;
  const char* const* digests;  // certificate digest texts a token's nonce may name
  u32 digest_count;
  i64 now;                     // Unix seconds, refreshed by the runtime
};

// The decoded head of a command packet.
struct NetCommandHeader {
  u32 tick;
  u8 epoch;
  u32 final;
  u32 ack_tick;     // 0 = none
  u64 ack_mask[2];  // bit i: snapshot ack_tick - i - 1 arrived
  u32 has_block_ack;
  u16 block_ack;
  u32 has_field_ack;
  u32 field_message;
  u64 field_mask;
  u32 chains[NET_COMMAND_MAX_CHAINS];
  u32 chain_count;
};

// One view record: what the client showed when it sampled an input tick.
struct NetViewRecord {
  u32 input_tick;
  u32 shown_tick;
  u32 from_tick;
  u16 fraction;
};

// One input entry a client writes (the payload comes from the input codec).
struct NetCommandInput {
  u32 ghost;
  u32 generation;
  const u8* payload;  // bits, least significant first
  u32 payload_bits;
};

// ---------------------------------------------------------------------------------------------
// Packet layout

// Reads a bitset of `words` 64-bit words; false when malformed (the reader may be failed too).
bool net_bitset_read(BitReader* r, u64* out, u32 words);
// Writes a bitset, as runs when they code shorter than the raw words.
void net_bitset_write(BitWriter* w, const u64* words, u32 count);
// Reads the header after the kind byte; false when malformed.
bool net_command_header_read(BitReader* r, NetCommandHeader* out);
// Writes the kind byte and the header.
void net_command_header_write(BitWriter* w, const NetCommandHeader* h);
// Writes view records (count first) relative to the command tick and acknowledged tick.
void net_command_views_write(BitWriter* w, const NetViewRecord* views, u32 count, u32 tick, u32 ack_tick);
// Writes the input count and entries.
void net_command_inputs_write(BitWriter* w, const NetCommandInput* inputs, u32 count, u32 tick);

// ---------------------------------------------------------------------------------------------
// Intake

// Handles one whole message of a connection; 0 or the NetDropReason to close it with.
u32 netcode_server_on_message(NetcodeServer* server, u32 row, const u8* bytes, u32 length);
// Checks a login ID token; 0 admitted, NET_DROP_LOGIN refused (logged with the reason).
u32 netcode_server_check_id_token(NetcodeServer* server, NetServerConnection* connection, u32 row, const u8* token,
                                  u32 length);
// Reads one command packet of an admitted connection.
void netcode_server_read_commands(NetcodeServer* server, u32 row, const u8* bytes, u32 length);
// A field acknowledgement; nothing without a field.
void netcode_server_field_ack(NetcodeServer* server, u32 row, u32 message, u64 mask, const u32* chains, u32 count);
// Merges a snapshot acknowledgement into the connection's, or resets the connection on a new epoch.
void net_server_apply_acks(NetcodeServer* server, u32 row, u32 tick, const u64 mask[2], u8 epoch, bool failed);
// Releases the connection's replication state: ghost references, acknowledgements, scenes.
void net_server_connection_reset(NetcodeServer* server, u32 row);
// Gives ghost index g an input ring (serial; the gather calls it when it gives an index).
void netcode_server_prepare_input_ring(NetcodeServer* server, u32 g);

// The tick being simulated, as the ECS resource "NetSimTime" (the server sets {tick, tick, 0}).
struct NetSimTime {
  u32 tick;
  u32 input_tick;
  u32 extra;
};
static_assert(sizeof(NetSimTime) == 12 && alignof(NetSimTime) == 4, "NetSimTime layout");

// Starts a simulated tick: sets NetSimTime and enqueues the input-applying systems (and the RPC
// release when RPCs are pending). Runs on every lane; only the first acts.
void netcode_server_schedule_inputs(NetcodeServer* server, u32 tick);

// ---------------------------------------------------------------------------------------------
// Input source entries

// 1 when the entity's ghost is valid; *out_ring is its ring when its owner last wrote it, else null.
bool netcode_server_input_ring(void* server, const void* net_ghost, u64 entity, NetInputRing** out_ring);
// Counts a sanitized input against the ghost's owner; returns the owner.
u32 netcode_server_count_input(NetcodeServer* server, const NetGhost* ghost);
// The ghost index and generation of a live ghost's entity (outputs untouched otherwise).
void netcode_server_ghost_from_entity(void* server, u64 entity, u32* out_ghost, u32* out_generation);
// The entity of a live ghost whose generation matches, else 0.
u64 netcode_server_entity_from_ghost(void* server, u32 ghost, u32 generation);
