// The ICE agent's records, shared by its creation and dispatch (ice_agent.cpp) and its checks,
// nomination and consent (ice_check.cpp). Not part of the API.
#pragma once

#include "lib/crypto/crypto_random.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stun.h"
#include "lib/quic/map/quic_map.h"

static constexpr u32 ICE_RTO_INITIAL_US = 250000;
static constexpr u32 ICE_RTO_MAX_US = 1600000;
static constexpr u32 ICE_SERVER_MAX_SENDS = 7;
static constexpr u64 ICE_STREAM_TIMEOUT_US = 39500000;

// Server transaction kinds.
static constexpr u8 ICE_TX_FREE = 0;
static constexpr u8 ICE_TX_BINDING = 1;
static constexpr u8 ICE_TX_ALLOCATE = 2;
static constexpr u8 ICE_TX_REFRESH = 3;
static constexpr u8 ICE_TX_PERMISSION = 4;
static constexpr u8 ICE_TX_CHANNEL_BIND = 5;

// Allocation states.
static constexpr u8 ICE_ALLOC_IDLE = 0;
static constexpr u8 ICE_ALLOC_ALLOCATING = 1;
static constexpr u8 ICE_ALLOC_ALLOCATED = 2;
static constexpr u8 ICE_ALLOC_FAILED = 3;

static constexpr u32 TURN_REALM_NONCE_MAX = 768;
static constexpr u64 TURN_RETRY_US = 30000000;
static constexpr u64 TURN_PERMISSION_LIFE_US = 300000000;
static constexpr u64 TURN_PERMISSION_REFRESH_US = 240000000;
static constexpr u64 TURN_CHANNEL_REFRESH_US = 540000000;
static constexpr u32 TURN_MAX_AUTH_RETRIES = 2;

struct IcePermission {
  NetAddress address;  // port 0
  u64 expiry;
  u64 refresh;
  u32 in_use;
  u32 installed;
  u32 pending;
  u32 failed;
};

struct IceChannel {
  NetAddress address;
  u16 number;
  u32 in_use;
  u32 bound;
  u32 pending;
  u64 refresh;
};

struct IceAllocation {
  u32 server;
  u8 state;                  // ICE_ALLOC_*
  u8 relay_candidate;        // local candidate index, 255 while it never had one
  u32 hold_released;
  u32 mismatch_retried;      // an Allocate already followed a 437; a second 437 fails
  u8 realm[TURN_REALM_NONCE_MAX];
  u32 realm_length;
  u8 nonce[TURN_REALM_NONCE_MAX];
  u32 nonce_length;
  u8 key[16];
  u32 key_valid;
  char username[ICE_CREDENTIAL_PART];
  u32 username_length;
  char password[ICE_CREDENTIAL_PART];
  u32 password_length;
  NetAddress relayed;
  NetAddress mapped;
  u64 refresh_time;
  u64 retry_time;
  IcePermission* permissions;
  u32 permission_count;
  IceChannel* channels;
  u32 channel_count;
  u16 next_channel;
};

struct IceTransaction {
  u8 kind;
  u8 tries;
  u8 auth_retries;
  u8 allocation;
  u32 server;
  u32 aux;
  u8 transaction_id[12];
  u64 deadline;
  u32 rto;
};

struct IcePair {
  u8 local;
  u8 remote;
  u8 state;
  u32 valid;
  u32 nominate;
  u32 nomination_pending;
  u32 triggered;
  u32 request_received;
  u64 priority;
  u32 local_priority_override;
  u8 transaction_id[12];
  u32 in_flight;
  u32 sent_use_candidate;
  u32 tries;
  u32 rto;
  u64 first_sent;
  u64 last_sent;
  u64 deadline;
  u32 rtt;
  u64 last_success;
  u64 last_request;
};

struct IcePeer {
  u32 in_use;
  u16 generation;
  u32 controlling;
  u32 relay_only;
  u8 state;
  char* credentials;  // four 257-byte parts: local ufrag, local password, remote ufrag, remote password
  u32 remote_known;
  u32 remote_end_of_candidates;
  u32 mdns;
  IceCandidate remote[ICE_MAX_REMOTE_CANDIDATES];
  u32 remote_count;
  IcePair pairs[ICE_MAX_PAIRS];
  u32 pair_count;
  i32 selected;
  i32 nominating;
  IceSendPath saved_path;
  u32 saved_valid;
  u64 next_check;
  u64 first_valid;
  u64 next_consent;
  u64 last_change;
};

struct IceMapEntry {
  NetAddress address;
  u32 relay;
  u32 peer;  // slot index
  u32 in_use;
};

struct IceOutputSlot {
  IceOutput output;
  u8* buffer;  // STUN_OUTPUT_SLOT_SIZE bytes
};

struct IceAgent {
  Allocator* allocator;
  IceAgentConfig config;
  u32 host_taken;
  u16 port;
  IceServer servers[ICE_MAX_SERVERS];
  u32 server_count;
  NetAddress hosts[ICE_MAX_HOST_ADDRESSES];
  CryptoRng rng;
  u64 tie_breaker;
  u64 now;
  IceCandidate local[ICE_MAX_LOCAL_CANDIDATES];
  u32 local_count;
  IceAllocation allocations[ICE_MAX_ALLOCATIONS];
  u32 allocation_count;
  u32 stream_ready[ICE_MAX_SERVERS];
  u32 holds;
  u32 gathering_done;
  IceTransaction* transactions;
  u32 transaction_count;
  IcePeer* peers;
  u32 peer_capacity;
  QuicMap map;
  IceMapEntry* map_entries;
  u32 map_capacity;
  IceOutputSlot outputs[ICE_OUTPUT_RING];
  u8* output_buffers;
  u32 output_head;
  u32 output_count;
  IceEvent events[ICE_EVENT_RING];
  u32 event_head;
  u32 event_count;
  u8 scratch[STUN_SCRATCH_SIZE];
  u32 changes;
};

// ice_agent.cpp
void ice_emit(IceAgent* agent, const IceEvent* event);
// Queues a datagram to addr over UDP; dropped when the ring is full or it is too large.
void ice_send_udp(IceAgent* agent, const NetAddress* address, const u8* data, u32 length);
u32 ice_handle_of(const IceAgent* agent, const IcePeer* peer);
// The peer of a handle, or null when the handle is stale or invalid.
IcePeer* ice_peer_from_handle(const IceAgent* agent, u32 handle);
void ice_map_record(IceAgent* agent, const NetAddress* address, u32 relay, u32 peer_slot);
void ice_map_remove_peer(IceAgent* agent, u32 peer_slot);
void ice_map_remove_address(IceAgent* agent, u32 peer_slot, const NetAddress* address);
void ice_send_path_of(const IceAgent* agent, const IcePeer* peer, IceSendPath* out);
const char* ice_peer_local_ufrag(const IcePeer* peer);
const char* ice_peer_local_password(const IcePeer* peer);
const char* ice_peer_remote_ufrag(const IcePeer* peer);
const char* ice_peer_remote_password(const IcePeer* peer);
// The relay number of a local candidate: 0 direct, allocation + 1 relayed.
u32 ice_local_relay(const IceCandidate* candidate);

// Adds a local candidate (host, server-reflexive, relayed); 1 when added.
int ice_add_local_candidate(IceAgent* agent, const IceCandidate* candidate);
void ice_add_server_reflexive(IceAgent* agent, u32 server, const NetAddress* mapped);
IceTransaction* ice_start_transaction(IceAgent* agent, u8 kind, u32 server, u32 allocation, u32 aux);
// Builds the transaction's request into the next output slot.
void ice_send_transaction(IceAgent* agent, IceTransaction* tx);

// ice_turn.cpp
void turn_allocation_init(IceAgent* agent, IceAllocation* allocation, u32 server);
void turn_allocation_free(IceAgent* agent, IceAllocation* allocation);
void turn_start_allocate(IceAgent* agent, IceAllocation* allocation);
// Builds a TURN transaction's request; its length, 0 when it did not fit.
u32 turn_build_request(IceAgent* agent, const IceTransaction* tx, u8* buffer, u32 capacity);
// A response to a TURN transaction of this allocation: 1 when it matched one.
int turn_handle_response(IceAgent* agent, IceAllocation* allocation, const StunMessage* message);
// A TURN transaction ended without an answer.
void turn_transaction_timeout(IceAgent* agent, IceTransaction* tx);
void turn_tick(IceAgent* agent);
// Sends the agent's own message to a peer through the allocation (dropped unless allocated).
void turn_send_to_peer(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer, const u8* data, u32 length);
// The permission entry for a pair through this allocation towards the address (found, taken or
// reused; a CreatePermission is started when it is not installed), or null.
IcePermission* turn_permission_for(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer);
IcePermission* turn_find_permission(IceAllocation* allocation, const NetAddress* peer);
const IceChannel* turn_find_channel(const IceAllocation* allocation, const NetAddress* peer);
void turn_bind_channel(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer);
// 1 when no allocation is idle or allocating.
int turn_allocations_settled(const IceAgent* agent);

// ice_check.cpp
// Removes every pair of every peer whose local candidate is local_index (event 4 for a lost path).
void ice_remove_pairs_of_local(IceAgent* agent, u32 local_index);
// Pairs through the relay candidate towards the permission's address: waiting or failed.
void ice_permission_changed(IceAgent* agent, u32 local_index, const NetAddress* address, int installed);
// Event 4 for every peer whose send path uses the relay candidate towards the channel's address.
void ice_channel_bound(IceAgent* agent, u32 local_index, const NetAddress* address);
void ice_repair_local(IceAgent* agent, u32 local_index);
// Pairs a new local candidate with the remote candidates of every peer with remote credentials.
void ice_pair_new_local(IceAgent* agent, u32 local_index);
void ice_peer_set_state(IceAgent* agent, IcePeer* peer, u8 state);
void ice_peer_tick(IceAgent* agent, IcePeer* peer);
// A Binding request (0 consumed) or response (0 matched, 2 unmatched) from a peer.
void ice_handle_request(IceAgent* agent, const StunMessage* message, const NetAddress* from, u32 relay);
i32 ice_handle_response(IceAgent* agent, const StunMessage* message, const NetAddress* from, u32 relay);
