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
  u32 allocation_count;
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

// ice_check.cpp
// Pairs a new local candidate with the remote candidates of every peer with remote credentials.
void ice_pair_new_local(IceAgent* agent, u32 local_index);
void ice_peer_set_state(IceAgent* agent, IcePeer* peer, u8 state);
void ice_peer_tick(IceAgent* agent, IcePeer* peer);
// A Binding request (0 consumed) or response (0 matched, 2 unmatched) from a peer.
void ice_handle_request(IceAgent* agent, const StunMessage* message, const NetAddress* from, u32 relay);
i32 ice_handle_response(IceAgent* agent, const StunMessage* message, const NetAddress* from, u32 relay);
