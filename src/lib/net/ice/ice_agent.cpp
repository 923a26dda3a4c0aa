// The ICE agent: creation, host candidates, STUN servers and their transactions, gathering,
// peers, input dispatch, the tick, the rings, the address map and the path queries.
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/ice/ice_agent_internal.h"

// ---------------------------------------------------------------------------------------------
// Helpers

static void* agent_alloc(Allocator* allocator, u64 size) { return allocator->alloc(allocator->ctx, size, 16, 1); }
// Null is skipped, which lets ice_agent_destroy run on an agent whose creation stopped part way.
static void agent_free(Allocator* allocator, void* p) {
  if (p) allocator->free(allocator->ctx, p);
}

static u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

// The relay number tells direct traffic (0) from traffic through an allocation (its index plus
// one), so allocation 0 gives 1 and allocation 2 gives 3. relay_input derives the same number for
// incoming bytes, and both must agree because the number is part of the address map key.
u32 ice_local_relay(const IceCandidate* candidate) {
  return candidate->type == ICE_CANDIDATE_RELAY ? (u32)candidate->allocation + 1 : 0;
}

// One block of four parts of 257 bytes holds both sides' credentials: local ufrag at 0, local
// password at 257, remote ufrag at 514, remote password at 771. The layout must match the offsets
// ice_agent_add_peer passes when it generates the local pair.
const char* ice_peer_local_ufrag(const IcePeer* peer) { return peer->credentials; }
const char* ice_peer_local_password(const IcePeer* peer) { return peer->credentials + ICE_CREDENTIAL_PART; }
const char* ice_peer_remote_ufrag(const IcePeer* peer) { return peer->credentials + 2 * ICE_CREDENTIAL_PART; }
const char* ice_peer_remote_password(const IcePeer* peer) { return peer->credentials + 3 * ICE_CREDENTIAL_PART; }

// The slot sits in the low 16 bits and the generation above it: slot 2 in its third use gives
// 0x00030002. The peer must point into agent->peers.
u32 ice_handle_of(const IceAgent* agent, const IcePeer* peer) {
  return ((u32)peer->generation << 16) | (u32)(peer - agent->peers);
}

// Resolves a handle, or gives null for a slot out of range, an unused slot or a generation that no
// longer matches. The generation test is what stops a handle kept after ice_agent_remove_peer from
// reaching the slot's next occupant.
static IcePeer* peer_of(const IceAgent* agent, u32 handle) {
  u32 slot = handle & 0xFFFF;
  if (handle == ICE_NO_PEER || slot >= agent->peer_capacity) return nullptr;
  IcePeer* peer = &agent->peers[slot];
  if (!peer->in_use || peer->generation != (u16)(handle >> 16)) return nullptr;
  return peer;
}

// ---------------------------------------------------------------------------------------------
// Rings

void ice_emit(IceAgent* agent, const IceEvent* event) {
  // A full ring gives up its oldest event to make room, so a slow reader misses early events but
  // still sees the latest ones.
  if (agent->event_count == ICE_EVENT_RING) {
    agent->event_head = (agent->event_head + 1) % ICE_EVENT_RING;
    agent->event_count--;
  }
  agent->events[(agent->event_head + agent->event_count) % ICE_EVENT_RING] = *event;
  agent->event_count++;
}

// Gives the slot after the last queued one without claiming it. The caller fills it and then
// raises output_count, so a message that fails to build leaves the ring as it was. Unlike events,
// queued output is not overwritten: a full ring gives null and the new datagram is dropped.
static IceOutputSlot* output_slot(IceAgent* agent) {
  if (agent->output_count >= ICE_OUTPUT_RING) return nullptr;
  return &agent->outputs[(agent->output_head + agent->output_count) % ICE_OUTPUT_RING];
}

// Queues one datagram for the UDP socket. An empty or oversized datagram, or a full ring, is
// dropped without a report, so callers must rely on their own retries.
void ice_send_udp(IceAgent* agent, const NetAddress* address, const u8* data, u32 length) {
  IceOutputSlot* slot = output_slot(agent);
  if (!slot || length == 0 || length > STUN_OUTPUT_SLOT_SIZE) return;
  // The bytes are copied into the slot's own buffer, so the caller may reuse its memory at once.
  memcpy(slot->buffer, data, length);
  slot->output.via_stream = 0;
  slot->output.server = 0;
  slot->output.address = *address;
  slot->output.data = slot->buffer;
  slot->output.length = length;
  agent->output_count++;
}

int ice_agent_poll_event(IceAgent* agent, IceEvent* out) {
  if (agent->event_count == 0) return 0;
  *out = agent->events[agent->event_head];
  agent->event_head = (agent->event_head + 1) % ICE_EVENT_RING;
  agent->event_count--;
  return 1;
}

int ice_agent_poll_output(IceAgent* agent, IceOutput* out) {
  if (agent->output_count == 0) return 0;
  *out = agent->outputs[agent->output_head].output;
  // Popping frees the slot but leaves its buffer alone. When the ring was full, the popped slot is
  // the next one written: head 0 with count 128 becomes head 1 with count 127, and (1 + 127) % 128
  // is 0. Use the data before a call that can queue more output.
  agent->output_head = (agent->output_head + 1) % ICE_OUTPUT_RING;
  agent->output_count--;
  return 1;
}

u32 ice_agent_changes(const IceAgent* agent) { return agent->changes; }

// ---------------------------------------------------------------------------------------------
// Address map

static u64 map_key(const NetAddress* address, u32 relay) {
  // Family, port and relay number seed the hash and the address bytes are mixed in one by one.
  // Sixteen bytes are hashed for IPv4 too, and the scope id as well, so two forms of one address
  // share a key only if those unused bytes agree.
  u64 h = 0x9E3779B97F4A7C15ull ^ ((u64)(u16)address->family << 48) ^ ((u64)address->port << 32) ^ relay;
  for (u32 i = 0; i < 16; ++i) {
    h ^= address->address[i];
    h *= 0x100000001B3ull;
  }
  h ^= address->scope_id;
  h ^= h >> 29;
  // Setting the low bit keeps the key from ever being zero.
  return h | 1;
}

// The map is keyed by a 64-bit hash, so a hit must still be compared in full before the entry
// counts as this sender's.
static bool map_entry_matches(const IceMapEntry* e, const NetAddress* address, u32 relay) {
  return e->in_use && e->relay == relay && os_addr_equal(&e->address, address);
}

// Binds a sender address and relay number to a peer slot. An entry already under the key is
// overwritten, so the last peer recorded for an address owns it. A new key takes the first free
// entry, and with none left the mapping is not made.
void ice_map_record(IceAgent* agent, const NetAddress* address, u32 relay, u32 peer_slot) {
  u64 key = map_key(address, relay);
  IceMapEntry* entry = (IceMapEntry*)quic_map_find(&agent->map, key);
  if (!entry) {
    for (u32 i = 0; i < agent->map_capacity && !entry; ++i)
      if (!agent->map_entries[i].in_use) entry = &agent->map_entries[i];
    if (!entry) return;
  }
  entry->address = *address;
  entry->relay = relay;
  entry->peer = peer_slot;
  entry->in_use = 1;
  quic_map_put(&agent->map, key, entry);
}

static void map_drop(IceAgent* agent, IceMapEntry* entry) {
  // The key comes from the entry's own fields, so it has to be computed before the entry is
  // cleared.
  u64 key = map_key(&entry->address, entry->relay);
  // The key is removed only while it still leads to this entry; otherwise another entry's mapping
  // would be lost.
  if (quic_map_find(&agent->map, key) == entry) quic_map_remove(&agent->map, key);
  memset(entry, 0, sizeof(*entry));
}

void ice_map_remove_peer(IceAgent* agent, u32 peer_slot) {
  for (u32 i = 0; i < agent->map_capacity; ++i)
    if (agent->map_entries[i].in_use && agent->map_entries[i].peer == peer_slot) map_drop(agent, &agent->map_entries[i]);
}

// The relay number is not compared, so the address goes for direct traffic and for every
// allocation at once, but only where it belongs to this peer.
void ice_map_remove_address(IceAgent* agent, u32 peer_slot, const NetAddress* address) {
  for (u32 i = 0; i < agent->map_capacity; ++i) {
    IceMapEntry* e = &agent->map_entries[i];
    if (e->in_use && e->peer == peer_slot && os_addr_equal(&e->address, address)) map_drop(agent, e);
  }
}

// Finds the peer behind a sender, or null when the key is unknown, the full comparison fails or
// the peer's slot is no longer in use.
static IcePeer* map_lookup(IceAgent* agent, const NetAddress* address, u32 relay) {
  IceMapEntry* entry = (IceMapEntry*)quic_map_find(&agent->map, map_key(address, relay));
  if (!entry || !map_entry_matches(entry, address, relay)) return nullptr;
  IcePeer* peer = &agent->peers[entry->peer];
  return peer->in_use ? peer : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Local candidates and gathering

static bool host_usable(const NetAddress* a) {
  const u8* b = a->address;
  // IPv4 drops 0.x.x.x, loopback 127.x.x.x and link-local 169.254.x.x, none of which a remote peer
  // could reach.
  if (a->family == NET_FAMILY_IPV4) return !(b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254));
  if (a->family != NET_FAMILY_IPV6) return false;
  static const u8 zero[15] = {};
  static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Comparing 15 of the 16 bytes rejects the unspecified address :: and the loopback ::1 in one
  // test.
  if (memcmp(b, zero, 15) == 0) return false;
  // Link-local fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xBF
  // match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  return memcmp(b, mapped, 12) != 0;
}

// Stores a candidate, reports it and pairs it with the peers' remote candidates. It returns 0
// without an event when the list is full or the same type and address are already there; the same
// address under another type counts as new.
int ice_add_local_candidate(IceAgent* agent, const IceCandidate* candidate) {
  for (u32 i = 0; i < agent->local_count; ++i)
    if (agent->local[i].type == candidate->type && os_addr_equal(&agent->local[i].address, &candidate->address))
      return 0;
  if (agent->local_count >= ICE_MAX_LOCAL_CANDIDATES) return 0;
  u32 index = agent->local_count++;
  agent->local[index] = *candidate;
  IceEvent event = {};
  event.kind = ICE_EVENT_CANDIDATE;
  event.peer = ICE_NO_PEER;
  event.local = *candidate;
  ice_emit(agent, &event);
  // Pairs refer to local candidates by index, so the candidate must be in the list before it is
  // paired.
  ice_pair_new_local(agent, index);
  return 1;
}

// Reports the end of gathering once the last hold is gone. The flag keeps repeated calls from
// sending the event again until new work clears it.
static void gathering_complete_if_idle(IceAgent* agent) {
  if (agent->holds == 0 && !agent->gathering_done) {
    agent->gathering_done = 1;
    IceEvent event = {};
    event.kind = ICE_EVENT_GATHERING_DONE;
    event.peer = ICE_NO_PEER;
    ice_emit(agent, &event);
  }
}

void ice_agent_hold_gathering(IceAgent* agent) {
  // A hold reopens gathering, so its release leads to another done event even if one was sent
  // before. Each hold needs one matching release.
  agent->holds++;
  agent->gathering_done = 0;
}

void ice_agent_release_gathering(IceAgent* agent) {
  // The test keeps a release without a hold from wrapping the unsigned count, which would leave
  // gathering open.
  if (agent->holds) agent->holds--;
  gathering_complete_if_idle(agent);
}

int ice_agent_gathering_done(const IceAgent* agent) { return (int)agent->gathering_done; }

// Turns the address a server saw into a candidate. If it equals a host candidate there is no
// translation on the way, and a second candidate for it would bring nothing new.
void ice_add_server_reflexive(IceAgent* agent, u32 server, const NetAddress* mapped) {
  for (u32 i = 0; i < agent->local_count; ++i)
    if (agent->local[i].type == ICE_CANDIDATE_HOST && os_addr_equal(&agent->local[i].address, mapped)) return;
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_SRFLX;
  c.address = *mapped;
  c.address.scope_id = 0;
  // The related address is the first host candidate of the same family. Without one it stays all
  // zero apart from the family and the local port.
  NetAddress base = {};
  base.family = mapped->family;
  base.port = agent->port;
  for (u32 i = 0; i < agent->local_count; ++i) {
    if (agent->local[i].type == ICE_CANDIDATE_HOST && agent->local[i].address.family == mapped->family) {
      base = agent->local[i].address;
      break;
    }
  }
  c.related_address = base;
  c.priority = ice_srflx_priority(mapped->family);
  // The index is raised by one so that server 0 does not share the 0 passed for host candidates.
  ice_local_foundation(ICE_CANDIDATE_SRFLX, server + 1, &base, c.foundation);
  ice_add_local_candidate(agent, &c);
}

// ---------------------------------------------------------------------------------------------
// Server transactions

void ice_send_transaction(IceAgent* agent, IceTransaction* tx) {
  const IceServer* server = &agent->servers[tx->server];
  IceOutputSlot* slot = output_slot(agent);
  // With no room the send is skipped while the transaction keeps running. Over UDP the next
  // retransmission makes up for it.
  if (!slot) return;
  u32 n = 0;
  if (tx->kind == ICE_TX_BINDING) n = stun_write_binding_request(slot->buffer, STUN_OUTPUT_SLOT_SIZE, tx->transaction_id);
  else n = turn_build_request(agent, tx, slot->buffer, STUN_OUTPUT_SLOT_SIZE);
  if (n == 0) return;
  // The choice of socket or stream follows the server's transport. The address is filled in both
  // cases, but the server index is what identifies a stream.
  slot->output.via_stream = server->transport != ICE_TRANSPORT_UDP;
  slot->output.server = tx->server;
  slot->output.address = server->address;
  slot->output.data = slot->buffer;
  slot->output.length = n;
  agent->output_count++;
}

// Takes a free transaction slot, gives it a fresh random id and sends the first request. It
// returns null when all slots are busy, and the server index must already be valid. A result does
// not prove the request was queued, since a full output ring drops it.
IceTransaction* ice_start_transaction(IceAgent* agent, u8 kind, u32 server, u32 allocation, u32 aux) {
  IceTransaction* tx = nullptr;
  for (u32 i = 0; i < agent->transaction_count && !tx; ++i)
    if (agent->transactions[i].kind == ICE_TX_FREE) tx = &agent->transactions[i];
  if (!tx) return nullptr;
  memset(tx, 0, sizeof(*tx));
  tx->kind = kind;
  tx->server = server;
  tx->allocation = (u8)allocation;
  tx->aux = aux;
  crypto_rng_fill(&agent->rng, tx->transaction_id, 12);
  tx->rto = ICE_RTO_INITIAL_US;
  tx->tries = 1;
  bool udp = agent->servers[server].transport == ICE_TRANSPORT_UDP;
  // UDP starts with the short retransmission timeout. A stream retransmits by itself, so there the
  // request is sent once with one long deadline.
  tx->deadline = agent->now + (udp ? ICE_RTO_INITIAL_US : ICE_STREAM_TIMEOUT_US);
  ice_send_transaction(agent, tx);
  return tx;
}

// Finishes a transaction by answer or by timeout. A Binding frees its slot and gives back the hold
// ice_agent_add_server took for it.
static void end_transaction(IceAgent* agent, IceTransaction* tx) {
  u8 kind = tx->kind;
  tx->kind = ICE_TX_FREE;
  if (kind == ICE_TX_BINDING) ice_agent_release_gathering(agent);
  else if (kind != ICE_TX_FREE) {
    // The kind is put back because turn_transaction_timeout receives the transaction itself and
    // needs to know which request ran out.
    tx->kind = kind;
    turn_transaction_timeout(agent, tx);
  }
}

static void tick_transactions(IceAgent* agent) {
  for (u32 i = 0; i < agent->transaction_count; ++i) {
    IceTransaction* tx = &agent->transactions[i];
    if (tx->kind == ICE_TX_FREE || agent->now < tx->deadline) continue;
    bool udp = agent->servers[tx->server].transport == ICE_TRANSPORT_UDP;
    // Only UDP requests are repeated. The first send counts as try 1, so at most
    // ICE_SERVER_MAX_SENDS go out; a stream request ends at its first deadline.
    if (udp && tx->tries < ICE_SERVER_MAX_SENDS) {
      tx->tries++;
      // The wait doubles with each send and stops growing at ICE_RTO_MAX_US. The transaction id
      // stays the same, so a late answer to an earlier send still matches.
      tx->rto = tx->rto * 2 > ICE_RTO_MAX_US ? ICE_RTO_MAX_US : tx->rto * 2;
      tx->deadline = agent->now + tx->rto;
      ice_send_transaction(agent, tx);
    } else {
      end_transaction(agent, tx);
    }
  }
}

// A success or error response from a STUN server to its Binding: 1 when it was one.
static int server_binding_response(IceAgent* agent, const StunMessage* m, const NetAddress* from) {
  if (m->message_class != STUN_CLASS_SUCCESS && m->message_class != STUN_CLASS_ERROR) return 0;
  for (u32 i = 0; i < agent->transaction_count; ++i) {
    IceTransaction* tx = &agent->transactions[i];
    // An answer must carry the id of a running Binding and also come from the server it was sent
    // to. Anything else is left for the caller to treat as peer traffic.
    if (tx->kind != ICE_TX_BINDING || memcmp(tx->transaction_id, m->transaction_id, 12) != 0) continue;
    if (!os_addr_equal(&agent->servers[tx->server].address, from)) continue;
    if (m->message_class == STUN_CLASS_SUCCESS && m->method == STUN_METHOD_BINDING) {
      // The XOR form is preferred because some NATs rewrite a plain address found inside a
      // payload.
      if (m->present & STUN_HAS_XOR_MAPPED_ADDRESS) ice_add_server_reflexive(agent, tx->server, &m->xor_mapped_address);
      else if (m->present & STUN_HAS_MAPPED_ADDRESS) ice_add_server_reflexive(agent, tx->server, &m->mapped_address);
    }
    // Ending comes after adding the candidate, so its event precedes the gathering-done event this
    // may trigger. An error answer ends here too, which spares gathering the remaining retries.
    end_transaction(agent, tx);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Creation and servers

IceAgent* ice_agent_create(const IceAgentConfig* config, Allocator* allocator, u64 now) {
  // Counts, flags and pointers not set below are read as zero, by the later steps and by
  // ice_agent_destroy after a partial failure, so the block has to arrive zeroed.
  IceAgent* agent = (IceAgent*)agent_alloc(allocator, sizeof(IceAgent));
  if (!agent) return nullptr;
  agent->allocator = allocator;
  agent->config = *config;
  IceAgentConfig* c = &agent->config;
  if (!c->max_peers) c->max_peers = 1;
  if (!c->check_interval_us) c->check_interval_us = 25000;
  if (!c->consent_interval_us) c->consent_interval_us = 5000000;
  if (!c->consent_timeout_us) c->consent_timeout_us = 30000000;
  if (!c->check_timeout_us) c->check_timeout_us = 8000000;
  if (!c->nominate_delay_us) c->nominate_delay_us = 300000;
  if (!c->turn_lifetime_s) c->turn_lifetime_s = TURN_DEFAULT_LIFETIME;
  // These point to the caller's memory, so the kept copy drops them. The rest of this function
  // reads the arrays through config instead.
  c->host_addresses = nullptr;
  c->servers = nullptr;
  c->rng_seed = nullptr;
  agent->port = config->port;
  agent->now = now;
  // With a seed, the tie-breaker, credentials and transaction ids drawn from this generator repeat
  // from run to run. Without one, creation fails if the generator cannot be initialised.
  if (config->rng_seed) crypto_rng_init_seed(&agent->rng, config->rng_seed);
  else if (!crypto_rng_init(&agent->rng)) {
    agent_free(allocator, agent);
    return nullptr;
  }
  crypto_rng_fill(&agent->rng, &agent->tie_breaker, 8);

  u32 peers = c->max_peers;
  agent->peer_capacity = peers;
  agent->peers = (IcePeer*)agent_alloc(allocator, sizeof(IcePeer) * peers);
  // Sized from the peer count: one peer gives 20 transactions and 8 map entries, ten peers give 56
  // and 80.
  agent->transaction_count = 4 * peers + 16;
  agent->transactions = (IceTransaction*)agent_alloc(allocator, sizeof(IceTransaction) * agent->transaction_count);
  agent->map_capacity = 8 * peers;
  agent->map_entries = (IceMapEntry*)agent_alloc(allocator, sizeof(IceMapEntry) * agent->map_capacity);
  agent->output_buffers = (u8*)agent_alloc(allocator, (u64)ICE_OUTPUT_RING * STUN_OUTPUT_SLOT_SIZE);
  // The four allocations are checked together, and ice_agent_destroy frees those that succeeded.
  if (!agent->peers || !agent->transactions || !agent->map_entries || !agent->output_buffers) {
    ice_agent_destroy(agent);
    return nullptr;
  }
  // Doubles from 16 until the table has at least two slots per map entry: 5 peers mean 40 entries,
  // so 80 are needed and 128 are taken.
  u32 slots = 16;
  while (slots < 2 * agent->map_capacity) slots *= 2;
  quic_map_init(&agent->map, allocator, slots);
  // Each ring slot keeps its own fixed slice of the one output block, so sending needs no
  // allocation.
  for (u32 i = 0; i < ICE_OUTPUT_RING; ++i) agent->outputs[i].buffer = agent->output_buffers + i * STUN_OUTPUT_SLOT_SIZE;

  for (u32 i = 0; i < config->host_count && agent->host_taken < ICE_MAX_HOST_ADDRESSES; ++i) {
    NetAddress a = config->host_addresses[i];
    a.port = config->port;
    a.scope_id = 0;
    if (!host_usable(&a)) continue;
    agent->hosts[agent->host_taken++] = a;
    IceCandidate candidate = {};
    candidate.type = ICE_CANDIDATE_HOST;
    candidate.address = a;
    // The priority uses the position in the configured list, not the count of accepted addresses,
    // so skipped addresses leave gaps but the preference order holds.
    candidate.priority = ice_host_priority(a.family, i);
    ice_local_foundation(ICE_CANDIDATE_HOST, 0, &a, candidate.foundation);
    ice_add_local_candidate(agent, &candidate);
  }
  // The result is ignored: a refused server is left out and creation goes on.
  for (u32 i = 0; i < config->server_count; ++i) ice_agent_add_server(agent, &config->servers[i]);
  // Without servers nothing takes a hold, so the done event has to come from here.
  gathering_complete_if_idle(agent);
  return agent;
}

void ice_agent_destroy(IceAgent* agent) {
  if (!agent) return;
  Allocator* allocator = agent->allocator;
  // Unused slots are visited too, because a removed peer keeps its credential block for the slot's
  // next use.
  for (u32 i = 0; agent->peers && i < agent->peer_capacity; ++i) {
    if (agent->peers[i].credentials) {
      memset(agent->peers[i].credentials, 0, 4 * ICE_CREDENTIAL_PART);
      agent_free(allocator, agent->peers[i].credentials);
    }
  }
  quic_map_free(&agent->map);
  for (u32 i = 0; i < agent->allocation_count; ++i) turn_allocation_free(agent, &agent->allocations[i]);
  agent_free(allocator, agent->peers);
  agent_free(allocator, agent->transactions);
  agent_free(allocator, agent->map_entries);
  agent_free(allocator, agent->output_buffers);
  // Server passwords and generator state are wiped before the agent's memory goes back to the
  // allocator.
  crypto_zero(agent->servers, sizeof(agent->servers));
  crypto_zero(&agent->rng, sizeof(agent->rng));
  agent_free(allocator, agent);
}

static void copy_secret(char* out, u32* out_length, const char* text, u32 length) {
  // At most 256 bytes are kept, leaving room for a terminator. Clearing the whole field first
  // supplies that terminator and removes the rest of a longer earlier value.
  if (length > ICE_CREDENTIAL_PART - 1) length = ICE_CREDENTIAL_PART - 1;
  memset(out, 0, ICE_CREDENTIAL_PART);
  if (text && length) memcpy(out, text, length);
  *out_length = length;
}

i32 ice_agent_add_server(IceAgent* agent, const IceServerDesc* desc) {
  for (u32 i = 0; i < agent->server_count; ++i) {
    IceServer* s = &agent->servers[i];
    // Kind, transport and address together identify a server. A repeat only refreshes its
    // credentials: the index stays, and neither a new request nor a hold is made.
    if (s->kind == desc->kind && s->transport == desc->transport && os_addr_equal(&s->address, &desc->address)) {
      copy_secret(s->username, &s->username_length, desc->username, desc->username_length);
      copy_secret(s->password, &s->password_length, desc->password, desc->password_length);
      return (i32)i;
    }
  }
  if (agent->server_count >= ICE_MAX_SERVERS) return -1;
  // Refusals come before an index is claimed, so they leave the agent unchanged. A plain STUN
  // server is accepted over UDP only.
  if (desc->kind == ICE_SERVER_STUN && desc->transport != ICE_TRANSPORT_UDP) return -1;
  if (desc->kind == ICE_SERVER_TURN && agent->allocation_count >= ICE_MAX_ALLOCATIONS) return -1;
  u32 index = agent->server_count++;
  IceServer* s = &agent->servers[index];
  s->kind = desc->kind;
  s->transport = desc->transport;
  s->address = desc->address;
  copy_secret(s->username, &s->username_length, desc->username, desc->username_length);
  copy_secret(s->password, &s->password_length, desc->password, desc->password_length);
  agent->gathering_done = 0;
  if (desc->kind == ICE_SERVER_TURN) {
    IceAllocation* allocation = &agent->allocations[agent->allocation_count++];
    turn_allocation_init(agent, allocation, index);
    // The hold is taken before the allocate request starts, so a release during the start has
    // something to give back.
    agent->holds++;
    // A TCP or TLS server waits until its stream is marked ready; UDP can start at once.
    if (s->transport == ICE_TRANSPORT_UDP || agent->stream_ready[index]) turn_start_allocate(agent, allocation);
    gathering_complete_if_idle(agent);
    return (i32)index;
  }
  // A Binding that cannot be made takes no hold.
  agent->holds++;
  if (!ice_start_transaction(agent, ICE_TX_BINDING, index, 0, 0)) agent->holds--;
  gathering_complete_if_idle(agent);
  return (i32)index;
}

const IceServer* ice_agent_server(const IceAgent* agent, u32 index) {
  return index < agent->server_count ? &agent->servers[index] : nullptr;
}

int ice_agent_server_is_stream(const IceAgent* agent, u32 index) {
  return index < agent->server_count && agent->servers[index].kind == ICE_SERVER_TURN &&
         agent->servers[index].transport != ICE_TRANSPORT_UDP;
}

// ---------------------------------------------------------------------------------------------
// Peers

i32 ice_agent_add_peer(IceAgent* agent, u32 controlling, u32 relay_only) {
  // Takes the first free slot. Its generation moves on by one, wrapping after 65535, so handles to
  // the previous occupant stop resolving.
  for (u32 slot = 0; slot < agent->peer_capacity; ++slot) {
    IcePeer* peer = &agent->peers[slot];
    if (peer->in_use) continue;
    char* credentials = peer->credentials;
    u16 generation = (u16)(peer->generation + 1);
    memset(peer, 0, sizeof(*peer));
    // A slot used before brings its credential block along, so memory is needed only on the first
    // use.
    if (!credentials) credentials = (char*)agent_alloc(agent->allocator, 4 * ICE_CREDENTIAL_PART);
    if (!credentials) return -1;
    memset(credentials, 0, 4 * ICE_CREDENTIAL_PART);
    peer->credentials = credentials;
    peer->in_use = 1;
    peer->generation = generation;
    peer->controlling = controlling ? 1 : 0;
    peer->relay_only = relay_only ? 1 : 0;
    peer->state = ICE_PEER_NEW;
    // Pair indexes start at 0, so -1 stands for no pair. The zero left by memset would point at
    // the first pair.
    peer->selected = -1;
    peer->nominating = -1;
    ice_generate_credentials(&agent->rng, credentials, credentials + ICE_CREDENTIAL_PART);
    peer->last_change = agent->now;
    return (i32)ice_handle_of(agent, peer);
  }
  return -1;
}

void ice_agent_remove_peer(IceAgent* agent, u32 handle) {
  IcePeer* peer = peer_of(agent, handle);
  if (!peer) return;
  // Tells callers that keep send paths to ask for them again.
  agent->changes++;
  u32 slot = (u32)(peer - agent->peers);
  // Map entries store only the slot number, and map_lookup does not compare generations. An entry
  // left behind would hand this peer's traffic to the slot's next occupant.
  ice_map_remove_peer(agent, slot);
  char* credentials = peer->credentials;
  u16 generation = peer->generation;
  // Clearing the record also clears in_use, which frees the slot. The credential block and
  // generation are carried over the clear, the first for reuse and the second to keep old handles
  // invalid.
  memset(peer, 0, sizeof(*peer));
  memset(credentials, 0, 4 * ICE_CREDENTIAL_PART);
  peer->credentials = credentials;
  peer->generation = generation;
  peer->state = ICE_PEER_CLOSED;
}

void ice_agent_local_credentials(const IceAgent* agent, u32 handle, char ufrag[ICE_CREDENTIAL_PART],
                                 char password[ICE_CREDENTIAL_PART]) {
  const IcePeer* peer = peer_of(agent, handle);
  // Both strings are emptied before the handle is judged, so the caller can read them either way.
  // On success full parts of 257 bytes are written.
  ufrag[0] = password[0] = 0;
  if (!peer) return;
  memcpy(ufrag, ice_peer_local_ufrag(peer), ICE_CREDENTIAL_PART);
  memcpy(password, ice_peer_local_password(peer), ICE_CREDENTIAL_PART);
}

u32 ice_agent_local_candidates(const IceAgent* agent, u32 handle, IceCandidate* out, u32 capacity) {
  const IcePeer* peer = peer_of(agent, handle);
  if (!peer) return 0;
  u32 n = 0;
  for (u32 i = 0; i < agent->local_count && n < capacity; ++i)
    if (!peer->relay_only || agent->local[i].type == ICE_CANDIDATE_RELAY) out[n++] = agent->local[i];
  return n;
}

// Applies the same relay-only filter as ice_agent_local_candidates to a single candidate. An
// invalid handle allows nothing.
int ice_agent_candidate_allowed(const IceAgent* agent, u32 handle, const IceCandidate* candidate) {
  const IcePeer* peer = peer_of(agent, handle);
  return peer && (!peer->relay_only || candidate->type == ICE_CANDIDATE_RELAY);
}

u32 ice_agent_peer_state(const IceAgent* agent, u32 handle) {
  const IcePeer* peer = peer_of(agent, handle);
  return peer ? peer->state : ICE_PEER_CLOSED;
}

u32 ice_agent_peer_controlling(const IceAgent* agent, u32 handle) {
  const IcePeer* peer = peer_of(agent, handle);
  return peer ? peer->controlling : 0;
}

// ---------------------------------------------------------------------------------------------
// Paths

const char* ice_path_kind_name(u32 kind) {
  switch (kind) {
    case ICE_PATH_DIRECT: return "direct";
    case ICE_PATH_TURN_UDP: return "turn-udp";
    case ICE_PATH_TURN_TCP: return "turn-tcp";
    case ICE_PATH_TURN_TLS: return "turn-tls";
    case ICE_PATH_PEER_RELAY: return "peer-relay";
    default: return "none";
  }
}

int ice_agent_peer_info(const IceAgent* agent, u32 handle, IcePeerInfo* out) {
  memset(out, 0, sizeof(*out));
  const IcePeer* peer = peer_of(agent, handle);
  if (!peer || peer->selected < 0) return 0;
  const IcePair* pair = &peer->pairs[peer->selected];
  const IceCandidate* local = &agent->local[pair->local];
  const IceCandidate* remote = &peer->remote[pair->remote];
  // The local side decides first: with both ends relayed the path is named after our own TURN
  // transport, and peer-relay is reported only when the local candidate is not relayed.
  if (local->type == ICE_CANDIDATE_RELAY) {
    out->path = ICE_PATH_TURN_UDP;
    if (local->allocation < agent->allocation_count) {
      u32 transport = agent->servers[agent->allocations[local->allocation].server].transport;
      out->path = transport == ICE_TRANSPORT_TCP ? ICE_PATH_TURN_TCP
                  : transport == ICE_TRANSPORT_TLS ? ICE_PATH_TURN_TLS
                                                   : ICE_PATH_TURN_UDP;
    }
  } else out->path = remote->type == ICE_CANDIDATE_RELAY ? ICE_PATH_PEER_RELAY : ICE_PATH_DIRECT;
  out->local_type = local->type;
  out->remote_type = remote->type;
  out->remote_family = (u32)remote->address.family;
  out->rtt_us = pair->rtt;
  return 1;
}

// Picks a pair in falling order of confidence: the selected one, else the valid one of highest
// priority, else the one that most recently received a request, else the saved path. Data can thus
// flow before nomination ends. With none of these, kind stays 0.
void ice_send_path_of(const IceAgent* agent, const IcePeer* peer, IceSendPath* out) {
  memset(out, 0, sizeof(*out));
  i32 use = peer->selected;
  if (use < 0) {
    for (u32 i = 0; i < peer->pair_count; ++i)
      if (peer->pairs[i].valid && (use < 0 || peer->pairs[i].priority > peer->pairs[use].priority)) use = (i32)i;
  }
  if (use < 0) {
    u64 latest = 0;
    for (u32 i = 0; i < peer->pair_count; ++i) {
      const IcePair* p = &peer->pairs[i];
      // The >= lets the later pair win when two requests carry the same time.
      if (p->request_received && (use < 0 || p->last_request >= latest)) {
        use = (i32)i;
        latest = p->last_request;
      }
    }
  }
  if (use < 0) {
    if (peer->saved_valid) *out = peer->saved_path;
    return;
  }
  const IcePair* pair = &peer->pairs[use];
  const IceCandidate* local = &agent->local[pair->local];
  const NetAddress* remote = &peer->remote[pair->remote].address;
  if (local->type != ICE_CANDIDATE_RELAY) {
    out->kind = 1;
    out->address = *remote;
    return;
  }
  const IceAllocation* allocation = &agent->allocations[local->allocation];
  const IceServer* server = &agent->servers[allocation->server];
  out->via_stream = server->transport != ICE_TRANSPORT_UDP;
  out->server = allocation->server;
  out->address = server->address;
  out->peer_address = *remote;
  // A relayed path addresses the server and carries the remote address separately. A bound channel
  // allows the short ChannelData framing; until then each payload travels in a Send indication
  // that names the peer.
  const IceChannel* channel = turn_find_channel(allocation, remote);
  if (channel && channel->bound) {
    out->kind = 2;
    out->channel = channel->number;
  } else {
    out->kind = 3;
  }
}

int ice_agent_send_path(const IceAgent* agent, u32 handle, IceSendPath* out) {
  memset(out, 0, sizeof(*out));
  const IcePeer* peer = peer_of(agent, handle);
  if (!peer) return 0;
  ice_send_path_of(agent, peer, out);
  return out->kind != 0;
}

// ---------------------------------------------------------------------------------------------
// Remote side entry points (checks live in ice_check.cpp)

IcePeer* ice_peer_from_handle(const IceAgent* agent, u32 handle) { return peer_of(agent, handle); }

// ---------------------------------------------------------------------------------------------
// Input and tick

static i32 peer_input(IceAgent* agent, u32 relay, const NetAddress* from, const u8* data, u32 length,
                      IceDelivery* delivery) {
  // STUN messages begin with a byte from 0 to 3, so 4 and above is application data, accepted only
  // from a sender in the address map. The length test comes first because an empty relayed payload
  // has no byte to read.
  if (length == 0 || data[0] >= 4) {
    IcePeer* peer = map_lookup(agent, from, relay);
    if (!peer) return ICE_INPUT_NOT_ICE;
    delivery->peer = ice_handle_of(agent, peer);
    delivery->data = data;
    delivery->length = length;
    return ICE_INPUT_DATA;
  }
  StunMessage m;
  if (!stun_parse(data, length, &m) || m.method != STUN_METHOD_BINDING) return ICE_INPUT_NOT_ICE;
  if (m.message_class == STUN_CLASS_REQUEST) {
    ice_handle_request(agent, &m, from, relay);
    return ICE_INPUT_CONSUMED;
  }
  // An indication expects no answer, so it is swallowed.
  if (m.message_class == STUN_CLASS_INDICATION) return ICE_INPUT_CONSUMED;
  return ice_handle_response(agent, &m, from, relay);
}

// Bytes that came through allocation a (relay number a + 1).
static i32 relay_input(IceAgent* agent, IceAllocation* allocation, const IceInput* input, IceDelivery* delivery) {
  // Yields the number ice_local_relay gives for candidates of this allocation, so lookups and
  // checks treat the bytes as coming over that relay.
  u32 relay = (u32)(allocation - agent->allocations) + 1;
  const u8* p = input->data;
  // ChannelData starts with its channel number, and numbers 0x4000 to 0x4FFF put 0x40 to 0x4F in
  // the first byte. STUN messages cannot begin that way.
  if (p[0] >= 0x40 && p[0] <= 0x4F) {
    u16 number;
    const u8* payload;
    u32 length;
    if (!turn_channel_data_parse(p, input->length, &number, &payload, &length)) return ICE_INPUT_NOT_ICE;
    for (u32 i = 0; i < allocation->channel_count; ++i) {
      const IceChannel* c = &allocation->channels[i];
      // The channel supplies the peer's address, so the unwrapped payload is handled like a
      // datagram from that peer. The delivery still points into the caller's input.
      if (c->in_use && c->number == number) return peer_input(agent, relay, &c->address, payload, length, delivery);
    }
    return ICE_INPUT_NOT_ICE;
  }
  StunMessage m;
  if (!stun_parse(p, input->length, &m)) return ICE_INPUT_NOT_ICE;
  if (m.method == STUN_METHOD_DATA && m.message_class == STUN_CLASS_INDICATION) {
    if (!(m.present & STUN_HAS_XOR_PEER_ADDRESS) || !(m.present & STUN_HAS_DATA)) return ICE_INPUT_NOT_ICE;
    return peer_input(agent, relay, &m.xor_peer_address, m.data, m.data_length, delivery);
  }
  if (m.message_class == STUN_CLASS_SUCCESS || m.message_class == STUN_CLASS_ERROR) {
    // One address can serve both as STUN and TURN server, and ice_agent_input sends everything
    // from it here. Binding answers are therefore tried first, then the allocation's own requests.
    if (!input->from_stream && server_binding_response(agent, &m, &input->address)) return ICE_INPUT_CONSUMED;
    turn_handle_response(agent, allocation, &m);
  }
  return ICE_INPUT_CONSUMED;
}

i32 ice_agent_input(IceAgent* agent, const IceInput* input, u64 now, IceDelivery* delivery) {
  // A time older than the last one is ignored, so the agent's clock does not run backwards and
  // deadlines keep their order.
  agent->now = max_u64(agent->now, now);
  memset(delivery, 0, sizeof(*delivery));
  delivery->peer = ICE_NO_PEER;
  if (!input->data || input->length == 0) return ICE_INPUT_NOT_ICE;
  IceAllocation* allocation = nullptr;
  for (u32 i = 0; i < agent->allocation_count && !allocation; ++i) {
    IceAllocation* a = &agent->allocations[i];
    const IceServer* server = &agent->servers[a->server];
    // A stream is recognised by its server index, a datagram by its sender address. The first
    // matching allocation takes the input.
    if (input->from_stream ? (a->server == input->server && server->transport != ICE_TRANSPORT_UDP)
                           : (server->transport == ICE_TRANSPORT_UDP && os_addr_equal(&server->address, &input->address)))
      allocation = a;
  }
  if (allocation) return relay_input(agent, allocation, input, delivery);
  if (input->from_stream) return ICE_INPUT_NOT_ICE;
  // Answers from STUN servers are picked out before peer_input, which would take them for
  // responses to peer checks. A message that matches no Binding goes on to the peers.
  if (stun_is_message(input->data, input->length)) {
    StunMessage m;
    if (stun_parse(input->data, input->length, &m) && server_binding_response(agent, &m, &input->address))
      return ICE_INPUT_CONSUMED;
  }
  return peer_input(agent, 0, &input->address, input->data, input->length, delivery);
}

// Drives retransmissions, allocations and then each peer in use. The clock is set first because
// deadlines are compared with agent->now. These timers are run from here and not from
// ice_agent_input, so ticks must continue while no data arrives.
void ice_agent_tick(IceAgent* agent, u64 now) {
  agent->now = max_u64(agent->now, now);
  tick_transactions(agent);
  turn_tick(agent);
  for (u32 i = 0; i < agent->peer_capacity; ++i)
    if (agent->peers[i].in_use) ice_peer_tick(agent, &agent->peers[i]);
}
