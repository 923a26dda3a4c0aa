// Remote procedure calls: the registry of RPC types (ids in ascending type hash), the RPC record a
// sender queues, the kind-3 message that carries a batch of them, the server's per-connection rate
// limiter, and the delivery of received RPCs as ECS entities.
#pragma once

#include "engine/netcode/net_ghost.h"

struct EcsWorld;

static constexpr u32 NET_RPC_MAX_BITS = 65535;
static constexpr u32 NET_RPC_HEAD_BITS = 31;   // 15 bits of id and 16 of length in a message
static constexpr u32 NET_RPC_DEFAULT_CAP = 256;
static constexpr u32 NET_RPC_DEFAULT_TICK_RATE = 60;

// What received RPC entities carry beside the RPC's own component.
struct NetRpcReceived {
  u32 connection;
};

struct NetRpcRegistry {
  const NetComponentDesc** types;  // ascending type hash; the id is the position
  u64* component_ids;
  u32 count;
  u32 max_words;
  u64 received_id;                 // ECS id of NetRpcReceived
  u64* received;                   // entities delivered, in arrival order
  u32 received_count, received_capacity;
  u8* held;                        // [u32 connection][u32 id][words] records while holding
  u32 held_length, held_capacity;
  u32 hold;
};

// Outgoing records, front first.
struct NetRpcQueue {
  u8* data;
  u32 length, capacity;
};

struct NetRpcLimiter {
  u64* credit;              // per (connection, type)
  u32* last_tick;           // per (connection, type), 0 = never
  u32* accepted_this_tick;  // per connection
  u64* stats;               // per connection: over the cap, sanitized, over the rate, spare
  u32 connections, types;
  u32 per_tick_cap;
  u32 tick_rate;
  u32 now;
};

// Sorts and registers the types and NetRpcReceived. message_room is the smallest room an RPC
// message may get (the client's link buffer; 0 means the server's 1200 bytes): a type whose
// largest encoding could not fit stops here, naming it.
void net_rpc_registry_init(NetRpcRegistry* registry, const NetComponentDesc* const* types, u32 count,
                           EcsWorld* world, Allocator* allocator, u32 message_room);
void net_rpc_registry_free(NetRpcRegistry* registry, Allocator* allocator);
// Bytes a record buffer for this descriptor needs.
static inline u32 net_rpc_record_capacity(const NetComponentDesc* desc) { return 4 + 5 * desc->words + 16; }
// Writes one record; returns its length.
u32 net_rpc_encode(const NetRpcRegistry* registry, const NetComponentDesc* desc, const void* value,
                   const NetEntityMap* map, u8* record);
void net_rpc_queue_append(NetRpcQueue* queue, const u8* record, u32 length, Allocator* allocator);
void net_rpc_queue_free(NetRpcQueue* queue, Allocator* allocator);
// Packs records from the front into one message of at most room bytes; 0 with an empty queue.
u32 net_rpc_pack(NetRpcQueue* queue, u8* message, u32 room);
// Decodes a kind-3 message; RPCs decoded before a failure stay delivered.
bool net_rpc_receive(NetRpcRegistry* registry, EcsWorld* world, const u8* message, u32 length, u32 connection,
                     const NetEntityMap* map, Allocator* allocator, NetRpcLimiter* limiter);
bool net_rpc_allow(NetRpcLimiter* limiter, u32 rpc_count, u32 connection, u32 id, const NetComponentDesc* desc);
void net_rpc_deliver(NetRpcRegistry* registry, EcsWorld* world, u32 id, const u32* words, u32 connection,
                     const NetEntityMap* map, Allocator* allocator, NetRpcLimiter* limiter);
void net_rpc_set_hold(NetRpcRegistry* registry, EcsWorld* world, u32 hold, const NetEntityMap* map,
                      Allocator* allocator, NetRpcLimiter* limiter);
// Destroys the first n received entities that are still alive and drops them from the list.
void net_rpc_flush_events(NetRpcRegistry* registry, EcsWorld* world, u32 n);
// The end of a tick's ordinary pass: flushes every received entity and clears the per-tick counts.
void net_rpc_release_phase(NetRpcRegistry* registry, EcsWorld* world, NetRpcLimiter* limiter);

void net_rpc_limiter_init(NetRpcLimiter* limiter, u32 connections, u32 types, u32 per_tick_cap, u32 tick_rate,
                          Allocator* allocator);
// A new connection: full credit and the gather tick as its last tick for every type.
void net_rpc_limiter_connect(NetRpcLimiter* limiter, const NetRpcRegistry* registry, u32 connection, u32 gather_tick);
