// The transport link between the server's endpoints and the NetcodeServer: maps every endpoint's
// sessions to connection slots, takes received messages on all lanes (RPC messages and admissions
// replayed on the main lane in a fixed order), budgets and writes one snapshot per connection and
// interval, and sends snapshots (whole or in fragments), RPC and block messages.
#pragma once

#include "engine/netcode/net_runtime.h"

static constexpr u32 NET_LINK_LANES = 128;
static constexpr u32 NET_LINK_PHASES = 6;
static constexpr u32 NET_LINK_DEFAULT_MESSAGE = 1200;
static constexpr u32 NET_LINK_MIN_SNAPSHOT = 64;
static constexpr u32 NET_LINK_MAX_FRAGMENTS = 8;
static constexpr u32 NET_LINK_CLAIM_BLOCK = 1;  // connections a lane claims at once in the snapshot phase
static constexpr u32 NET_LINK_RECV_START = 4096;
static constexpr u64 NET_LINK_RECV_RESERVE = 64ull << 20;

struct NetLinkDesc {
  u32 lane;
  u32 tick_us;
  u32 net_interval;
  u32 max_message;
  const Allocator* alloc;
  f32 play_space[6];  // the server's: min x, y, z then max x, y, z
};

// Statistics of one row (and of the closed rows' totals), in order.
struct NetLinkStats {
  u64 snapshots, snapshot_bytes;
  u64 fields, field_bytes;
  u64 starved;
  u64 send_failures;
  u64 unflagged;
  u64 fragmented;
  u64 rpcs;
  u64 blocks, block_bytes;
  u64 refused_malformed, refused_types, refused_login;
  u64 granted;
};

struct NetLinkRow {
  u32 session;
  u32 endpoint;
  u32 in_use;
  u32 closed;
  u32 snapshot_len;
  u32 snapshot_flag;
  u32 starve;
  u16 fragment_sequence;
  u8* snapshot;
  u8* chains;
  u32 chain_count;
  u32 chain_len[16];
  NetLinkStats stats;
};

struct NetLinkRecvBuffer {
  Arena* arena;
  u8* data;
  u32 capacity;
  u32 used;
};

struct NetLinkPhase {
  NetcodePhaseFn fn;
  void* user;
  u32 all_lanes;
  const char* name;
};

struct NetLink {
  NetcodeServer* server;
  NetEndpoint** endpoints;
  NetLinkDesc desc;
  u32 max_message;
  u32 max_connections, endpoint_count, max_sessions;
  u32* slot_map;            // (endpoint, session index) -> slot + 1
  NetLinkRow* rows;
  u32* endpoint_slots;      // endpoint_count x max_connections
  u32* endpoint_slot_count;
  u32* connection_claims;
  u32* service_order;
  u32* endpoint_claims;
  u32 pass;
  u32 net_interval;
  u32 send_tick;
  NetLinkStats totals;
  u64 refused_full;
  NetLinkRecvBuffer recv[NET_LINK_LANES];
  Arena* snapshot_arenas[NET_LINK_LANES];
  u32* joined;
  u32 joined_count;
  u32 lane_count;
  u64 now_us;               // set by the runtime each frame
  NetLinkPhase phases[NET_LINK_PHASES];
};

NetLink* net_link_create(NetcodeServer* server, NetEndpoint** endpoints, u32 endpoint_count, const NetLinkDesc* desc);
void net_link_free(NetLink* link);
// The slot admitted or released by a session event, or NETCODE_NONE.
u32 net_link_accept(NetLink* link, u32 endpoint, const NetEvent* event);
void net_link_drop(NetLink* link, u32 slot, u32 endpoint, u32 session, u32 reason);
// The slot of an endpoint's session, or NETCODE_NONE.
u32 net_link_slot(const NetLink* link, u32 endpoint, u32 session);
// Re-sorts the service order by the views' positions.
void net_link_order(NetLink* link);
// The budget of one snapshot from a session's allowance t and datagram room; 0 = none.
u32 net_link_budget(u32 allowance, u32 room, u32 max_message, u32* out_fragments);
// Whether a slot gets a snapshot at this send tick.
static inline bool net_link_slot_due(u32 slot, u32 send_tick, u32 interval) {
  return (slot + send_tick) % interval == 0;
}
// Snapshots per second for the starvation warning.
u32 net_link_snapshots_per_second(u32 interval, u32 tick_us);

void net_link_begin(void* link, u32 lane, u32 lanes);
void net_link_receive(void* link, u32 lane, u32 lanes);
void net_link_merge(void* link, u32 lane, u32 lanes);
void net_link_send_begin(void* link, u32 lane, u32 lanes);
void net_link_snapshots(void* link, u32 lane, u32 lanes);
void net_link_send(void* link, u32 lane, u32 lanes);
// Adds a row's statistics to the totals (and the open rows' when all is set) into out.
void net_link_totals(const NetLink* link, NetLinkStats* out);
// Marks the server's newest snapshot record of a connection as unsent (its items are raised again).
void netcode_server_snapshot_unsent(NetcodeServer* server, u32 slot);
