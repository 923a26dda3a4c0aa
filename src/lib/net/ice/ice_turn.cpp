// The TURN client of the ICE agent: one allocation per TURN server with long-term
// authentication, refreshes, permissions and channels, the relaying of the agent's own messages,
// and turn_wrap for application data.
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_checksum.h"
#include "lib/net/ice/ice_agent_internal.h"

// Runs the client side of TURN for an IceAgent, with one IceAllocation holding the state,
// credentials, permissions and channels for a server. Requests go out as agent transactions that
// store table indexes; turn_build_request turns them into bytes, and turn_handle_response or
// turn_transaction_timeout ends them. The first Allocate goes without a key, and the server's 401
// supplies the realm and nonce for the next try. Success publishes a relay candidate, while
// failure sets a retry time that turn_tick acts on. The agent's clock, agent->now, drives the
// deadlines, so it must be current before these functions run.
static bool server_is_udp(const IceAgent* agent, const IceAllocation* allocation) {
  return agent->servers[allocation->server].transport == ICE_TRANSPORT_UDP;
}

// UDP needs no connection, so such a server counts as reachable at once; the others wait until
// ice_agent_set_stream_ready reports their stream.
static bool server_reachable(const IceAgent* agent, const IceAllocation* allocation) {
  return server_is_udp(agent, allocation) || agent->stream_ready[allocation->server];
}

// The pointer must refer into agent->allocations. Transactions, candidates and map entries
// identify an allocation by this index.
static u32 allocation_index(const IceAgent* agent, const IceAllocation* allocation) {
  return (u32)(allocation - agent->allocations);
}

// Ignores the port, as permissions are per host. All 16 address bytes are compared, so for IPv4
// the 12 unused ones must match as well.
static bool same_host(const NetAddress* a, const NetAddress* b) {
  return a->family == b->family && memcmp(a->address, b->address, 16) == 0;
}

void turn_allocation_init(IceAgent* agent, IceAllocation* allocation, u32 server) {
  memset(allocation, 0, sizeof(*allocation));
  allocation->server = server;
  // 255 means that no relay candidate exists yet. Once set, the index is kept across failures so
  // that a later allocation reuses the same slot.
  allocation->relay_candidate = 255;
  allocation->next_channel = TURN_CHANNEL_MIN;
  u32 peers = agent->config.max_peers;
  // Tables grow with the peer limit but have at least 16 entries: 3 peers get 16 permissions and
  // 16 channels, 10 peers get 40 and 20.
  allocation->permission_count = 4 * peers > 16 ? 4 * peers : 16;
  allocation->channel_count = 2 * peers > 16 ? 2 * peers : 16;
  Allocator* a = agent->allocator;
  allocation->permissions = (IcePermission*)a->alloc(a->ctx, sizeof(IcePermission) * allocation->permission_count, 16, 1);
  allocation->channels = (IceChannel*)a->alloc(a->ctx, sizeof(IceChannel) * allocation->channel_count, 16, 1);
}

void turn_allocation_free(IceAgent* agent, IceAllocation* allocation) {
  Allocator* a = agent->allocator;
  // The tables go first because their pointers live in the record that is wiped below, along with
  // the password and key.
  if (allocation->permissions) a->free(a->ctx, allocation->permissions);
  if (allocation->channels) a->free(a->ctx, allocation->channels);
  crypto_zero(allocation, sizeof(*allocation));
}

static void release_hold(IceAgent* agent, IceAllocation* allocation) {
  // Success, failure and loss of the stream can each end the first attempt, and later attempts get
  // here again. The flag lets an allocation release gathering once, which keeps the agent's count
  // of holds right.
  if (allocation->hold_released) return;
  allocation->hold_released = 1;
  ice_agent_release_gathering(agent);
}

// Credentials are copied anew from the server entry and the old key is dropped, so this Allocate
// goes out without authentication and the server's 401 brings a fresh realm and nonce.
// relay_candidate is left as it is.
void turn_start_allocate(IceAgent* agent, IceAllocation* allocation) {
  const IceServer* server = &agent->servers[allocation->server];
  memcpy(allocation->username, server->username, ICE_CREDENTIAL_PART);
  allocation->username_length = server->username_length;
  memcpy(allocation->password, server->password, ICE_CREDENTIAL_PART);
  allocation->password_length = server->password_length;
  crypto_wipe(allocation->key, 16);
  allocation->key_valid = 0;
  allocation->state = ICE_ALLOC_ALLOCATING;
  ice_start_transaction(agent, ICE_TX_ALLOCATE, allocation->server, allocation_index(agent, allocation), 0);
}

// Drops the allocation's transactions, tables, pairs and address map entries.
static void clear_allocation(IceAgent* agent, IceAllocation* allocation) {
  u32 index = allocation_index(agent, allocation);
  for (u32 i = 0; i < agent->transaction_count; ++i) {
    IceTransaction* tx = &agent->transactions[i];
    // Freeing the slot means a late response no longer finds its transaction, which would
    // otherwise point at table entries cleared below. The comparison relies on the TURN kinds
    // being numbered from ICE_TX_ALLOCATE up.
    if (tx->kind >= ICE_TX_ALLOCATE && tx->allocation == index) tx->kind = ICE_TX_FREE;
  }
  memset(allocation->permissions, 0, sizeof(IcePermission) * allocation->permission_count);
  memset(allocation->channels, 0, sizeof(IceChannel) * allocation->channel_count);
  // Numbering can restart because the bindings of the old allocation are gone along with the
  // table.
  allocation->next_channel = TURN_CHANNEL_MIN;
  // Only the candidate's pairs go; its index stays valid for allocated to fill again.
  if (allocation->relay_candidate != 255) ice_remove_pairs_of_local(agent, allocation->relay_candidate);
  for (u32 i = 0; i < agent->map_capacity; ++i) {
    IceMapEntry* e = &agent->map_entries[i];
    // Map entries store the allocation index plus one, so entries of allocation 0 hold 1.
    if (e->in_use && e->relay == index + 1) {
      // The address is copied because the call may change the very entry that it would otherwise
      // point into.
      NetAddress address = e->address;
      ice_map_remove_address(agent, e->peer, &address);
    }
  }
}

static void fail_allocation(IceAgent* agent, IceAllocation* allocation) {
  // Only an established allocation has pairs and map entries to drop; a failed Allocate goes
  // straight to the retry state.
  if (allocation->state == ICE_ALLOC_ALLOCATED) clear_allocation(agent, allocation);
  allocation->state = ICE_ALLOC_FAILED;
  allocation->retry_time = agent->now + TURN_RETRY_US;
  // Gathering must not wait for a server that has failed, even though turn_tick will try it again
  // later.
  release_hold(agent, allocation);
}

void ice_agent_set_stream_ready(IceAgent* agent, u32 server, u32 ready, u64 now) {
  if (server >= ICE_MAX_SERVERS) return;
  // Time only moves forward: an older value from the caller leaves the clock alone, so deadlines
  // already passed stay passed.
  if (now > agent->now) agent->now = now;
  agent->stream_ready[server] = ready ? 1 : 0;
  for (u32 i = 0; i < agent->allocation_count; ++i) {
    IceAllocation* allocation = &agent->allocations[i];
    if (allocation->server != server) continue;
    if (ready) {
      // A new stream starts an Allocate at once, without waiting for retry_time. A repeated ready
      // report changes nothing while an allocation is running or established.
      if (allocation->state == ICE_ALLOC_IDLE || allocation->state == ICE_ALLOC_FAILED)
        turn_start_allocate(agent, allocation);
    } else {
      // The allocation is given up with its stream. It goes to IDLE and not FAILED, because
      // turn_tick retries failed ones and there is nothing to send on until the stream is ready
      // again.
      clear_allocation(agent, allocation);
      crypto_wipe(allocation->key, 16);
      allocation->key_valid = 0;
      allocation->state = ICE_ALLOC_IDLE;
      release_hold(agent, allocation);
    }
  }
}

// A failed allocation counts as settled although it may be retried, while an idle one still
// waiting for its stream does not. With no allocations the answer is 1.
int turn_allocations_settled(const IceAgent* agent) {
  for (u32 i = 0; i < agent->allocation_count; ++i) {
    u8 state = agent->allocations[i].state;
    if (state == ICE_ALLOC_IDLE || state == ICE_ALLOC_ALLOCATING) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Requests and responses

u32 turn_build_request(IceAgent* agent, const IceTransaction* tx, u8* buffer, u32 capacity) {
  IceAllocation* allocation = &agent->allocations[tx->allocation];
  // The zeroed record has a null key, which makes the builders leave out the authentication group.
  TurnAuth auth = {};
  if (allocation->key_valid) {
    auth.username = allocation->username;
    auth.username_length = allocation->username_length;
    auth.realm = allocation->realm;
    auth.realm_length = allocation->realm_length;
    auth.nonce = allocation->nonce;
    auth.nonce_length = allocation->nonce_length;
    auth.key = allocation->key;
  }
  u32 lifetime = agent->config.turn_lifetime_s;
  switch (tx->kind) {
    case ICE_TX_ALLOCATE: return turn_write_allocate(buffer, capacity, tx->transaction_id, lifetime, &auth);
    case ICE_TX_REFRESH: return turn_write_refresh(buffer, capacity, tx->transaction_id, lifetime, &auth);
    case ICE_TX_PERMISSION:
      return turn_write_create_permission(buffer, capacity, tx->transaction_id,
                                          &allocation->permissions[tx->aux].address, &auth);
    case ICE_TX_CHANNEL_BIND: {
      const IceChannel* channel = &allocation->channels[tx->aux];
      return turn_write_channel_bind(buffer, capacity, tx->transaction_id, channel->number, &channel->address, &auth);
    }
    default: return 0;
  }
}

// Called after a success response that carries a relayed address. It schedules the refresh, then
// publishes the candidates, and releases gathering last so that they are in place before it can
// finish.
static void allocated(IceAgent* agent, IceAllocation* allocation, const StunMessage* m) {
  allocation->state = ICE_ALLOC_ALLOCATED;
  allocation->mismatch_retried = 0;
  allocation->relayed = m->xor_relayed_address;
  if (m->present & STUN_HAS_XOR_MAPPED_ADDRESS) allocation->mapped = m->xor_mapped_address;
  u64 lifetime = (m->present & STUN_HAS_LIFETIME) ? m->lifetime : agent->config.turn_lifetime_s;
  // Refreshes a minute early, or halfway through a short lifetime: 600 s gives 540 s, 100 s gives
  // 50 s. Without LIFETIME in the response, the value asked for is assumed. The factor converts
  // seconds to microseconds.
  allocation->refresh_time = agent->now + (lifetime <= 120 ? lifetime / 2 : lifetime - 60) * 1000000ull;
  // The mapped address is offered as a server-reflexive candidate only over UDP; over a stream it
  // belongs to the connection and not to the agent's UDP socket.
  if (server_is_udp(agent, allocation) && (m->present & STUN_HAS_XOR_MAPPED_ADDRESS))
    ice_add_server_reflexive(agent, allocation->server, &m->xor_mapped_address);
  u32 transport = agent->servers[allocation->server].transport;
  u32 index = allocation_index(agent, allocation);
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_RELAY;
  c.address = allocation->relayed;
  c.related_address = allocation->mapped;
  c.priority = ice_relay_priority(transport, index);
  c.allocation = (u8)index;
  // The number combines transport and server so that relays of different servers or transports get
  // different inputs: transport 1 with server 2 gives 64 + 2 + 1 = 67.
  ice_local_foundation(ICE_CANDIDATE_RELAY, transport * 64 + allocation->server + 1, &allocation->relayed, c.foundation);
  if (allocation->relay_candidate == 255) {
    u32 before = agent->local_count;
    // The candidate is recorded before it is paired, so that pairing sees it as the relay's.
    allocation->relay_candidate = (u8)before;
    if (!ice_add_local_candidate(agent, &c)) allocation->relay_candidate = 255;
  } else {
    // A renewed allocation overwrites its old slot, so indexes held elsewhere stay valid. The
    // changed address is announced as an event, and since clear_allocation removed the pairs,
    // ice_repair_local is run for the slot.
    agent->local[allocation->relay_candidate] = c;
    IceEvent event = {};
    event.kind = ICE_EVENT_CANDIDATE;
    event.peer = ICE_NO_PEER;
    event.local = c;
    ice_emit(agent, &event);
    ice_repair_local(agent, allocation->relay_candidate);
  }
  release_hold(agent, allocation);
}

static void permission_result(IceAgent* agent, IceAllocation* allocation, IcePermission* p, bool ok) {
  p->pending = 0;
  bool was_installed = p->installed;
  // Set for both results. After a refusal it marks when turn_permission_for may ask again; after
  // success it marks when the slot may be reused if no refresh has moved it on.
  p->expiry = agent->now + TURN_PERMISSION_LIFE_US;
  if (ok) {
    p->installed = 1;
    p->failed = 0;
    p->refresh = agent->now + TURN_PERMISSION_REFRESH_US;
    // Reported only on the change to installed, so routine refreshes stay silent.
    if (!was_installed && allocation->relay_candidate != 255)
      ice_permission_changed(agent, allocation->relay_candidate, &p->address, 1);
  } else {
    p->installed = 0;
    p->failed = 1;
    if (allocation->relay_candidate != 255) ice_permission_changed(agent, allocation->relay_candidate, &p->address, 0);
  }
}

static void channel_result(IceAgent* agent, IceAllocation* allocation, IceChannel* c, bool ok) {
  c->pending = 0;
  if (!ok) {
    // Clearing the slot also clears in_use, so a later turn_bind_channel can try the peer again
    // under a new number. A refused refresh drops a working channel the same way, and traffic goes
    // back to Send indications.
    memset(c, 0, sizeof(*c));
    return;
  }
  bool was_bound = c->bound;
  c->bound = 1;
  c->refresh = agent->now + TURN_CHANNEL_REFRESH_US;
  // As with permissions, only the first binding is reported and not its refreshes.
  if (!was_bound && allocation->relay_candidate != 255) ice_channel_bound(agent, allocation->relay_candidate, &c->address);
}

// Common end for a response and for a timeout, which passes a null message and therefore counts as
// failure.
static void end_turn_transaction(IceAgent* agent, IceTransaction* tx, const StunMessage* m) {
  IceAllocation* allocation = &agent->allocations[tx->allocation];
  bool ok = m && m->message_class == STUN_CLASS_SUCCESS;
  u8 kind = tx->kind;
  u32 aux = tx->aux;
  // Freed before the result is handled, because the handlers may start a new transaction that
  // takes this very slot. That is why kind and aux are copied out first.
  tx->kind = ICE_TX_FREE;
  switch (kind) {
    case ICE_TX_ALLOCATE:
      // A success without a relayed address is useless and falls through to the failure branch.
      if (ok && (m->present & STUN_HAS_XOR_RELAYED_ADDRESS)) {
        allocated(agent, allocation, m);
      } else if (m && !ok && m->error_code == 437 && allocation->relay_candidate != 255 &&
                 !allocation->mismatch_retried) {
        // The server still holds an allocation for this 5-tuple: one new Allocate at once; a
        // second 437 in a row fails like any other error (else requests go out back to back).
        if (allocation->state == ICE_ALLOC_ALLOCATED) clear_allocation(agent, allocation);
        allocation->mismatch_retried = 1;
        turn_start_allocate(agent, allocation);
      } else {
        allocation->mismatch_retried = 0;
        fail_allocation(agent, allocation);
      }
      break;
    case ICE_TX_REFRESH:
      if (ok) {
        u64 lifetime = (m->present & STUN_HAS_LIFETIME) ? m->lifetime : agent->config.turn_lifetime_s;
        allocation->refresh_time = agent->now + (lifetime <= 120 ? lifetime / 2 : lifetime - 60) * 1000000ull;
      } else {
        // A failed refresh gives up the whole allocation with its permissions and channels;
        // turn_tick starts over once the retry time has passed.
        fail_allocation(agent, allocation);
      }
      break;
    case ICE_TX_PERMISSION: permission_result(agent, allocation, &allocation->permissions[aux], ok); break;
    case ICE_TX_CHANNEL_BIND: channel_result(agent, allocation, &allocation->channels[aux], ok); break;
    default: break;
  }
}

void turn_transaction_timeout(IceAgent* agent, IceTransaction* tx) { end_turn_transaction(agent, tx, nullptr); }

// Returns 1 when the response belongs to one of this allocation's transactions, even if it is then
// ignored, and 0 when none has its transaction id.
int turn_handle_response(IceAgent* agent, IceAllocation* allocation, const StunMessage* m) {
  u32 index = allocation_index(agent, allocation);
  for (u32 i = 0; i < agent->transaction_count; ++i) {
    IceTransaction* tx = &agent->transactions[i];
    if (tx->kind < ICE_TX_ALLOCATE || tx->allocation != index) continue;
    if (memcmp(tx->transaction_id, m->transaction_id, 12) != 0) continue;
    if (m->message_class == STUN_CLASS_ERROR && (m->error_code == 401 || m->error_code == 438) &&
        (m->present & STUN_HAS_NONCE) && tx->auth_retries < TURN_MAX_AUTH_RETRIES) {
      // A response without a realm keeps the earlier one, and the key is then derived from that.
      // Lengths are capped at TURN_REALM_NONCE_MAX before copying.
      if (m->present & STUN_HAS_REALM) {
        allocation->realm_length = m->realm_length < TURN_REALM_NONCE_MAX ? m->realm_length : TURN_REALM_NONCE_MAX;
        memcpy(allocation->realm, m->realm, allocation->realm_length);
      }
      allocation->nonce_length = m->nonce_length < TURN_REALM_NONCE_MAX ? m->nonce_length : TURN_REALM_NONCE_MAX;
      memcpy(allocation->nonce, m->nonce, allocation->nonce_length);
      turn_long_term_key(allocation->username, allocation->username_length, allocation->realm,
                         allocation->realm_length, allocation->password, allocation->password_length,
                         allocation->key);
      allocation->key_valid = 1;
      tx->auth_retries++;
      // The retry is a new request, so it needs a new id; a late answer to the old one then no
      // longer matches. The retransmission state starts afresh too.
      crypto_rng_fill(&agent->rng, tx->transaction_id, 12);
      tx->tries = 1;
      tx->rto = ICE_RTO_INITIAL_US;
      // A stream delivers reliably by itself, so it gets one long timeout in place of the short
      // first step of UDP retransmission.
      tx->deadline = agent->now + (server_is_udp(agent, allocation) ? ICE_RTO_INITIAL_US : ICE_STREAM_TIMEOUT_US);
      ice_send_transaction(agent, tx);
      return 1;
    }
    // Once a key exists, a success has to prove knowledge of it. Dropping a bad one without ending
    // the transaction leaves room for the genuine response.
    if (m->message_class == STUN_CLASS_SUCCESS && allocation->key_valid &&
        !stun_check_integrity(m, allocation->key, 16))
      return 1;  // ignored: the transaction runs on to its timeout
    end_turn_transaction(agent, tx, m);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Permissions and channels

IcePermission* turn_find_permission(IceAllocation* allocation, const NetAddress* peer) {
  // Also returns entries that are pending or refused, so callers must look at installed before
  // relying on the permission.
  for (u32 i = 0; i < allocation->permission_count; ++i) {
    IcePermission* p = &allocation->permissions[i];
    if (p->in_use && same_host(&p->address, peer)) return p;
  }
  return nullptr;
}

static void send_permission(IceAgent* agent, IceAllocation* allocation, IcePermission* p) {
  if (allocation->state != ICE_ALLOC_ALLOCATED) return;
  // pending is set only when a transaction was really started; otherwise the entry stays eligible
  // and the next call or tick tries again.
  if (ice_start_transaction(agent, ICE_TX_PERMISSION, allocation->server, allocation_index(agent, allocation),
                            (u32)(p - allocation->permissions)))
    p->pending = 1;
}

// Finds or creates the entry for the peer's host and sends a request if one is due. A non-null
// result does not mean installed: the request may be running, refused, or waiting for the
// allocation. Null means the table is full.
IcePermission* turn_permission_for(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer) {
  IcePermission* p = turn_find_permission(allocation, peer);
  // A refusal holds until its expiry, so a peer the server rejects does not cause a request on
  // each call.
  if (p && p->failed && agent->now >= p->expiry) p->failed = 0;
  if (!p) {
    for (u32 i = 0; i < allocation->permission_count && !p; ++i)
      if (!allocation->permissions[i].in_use) p = &allocation->permissions[i];
    // With no free slot, an expired entry is taken over. Pending ones are passed by because their
    // transaction refers to the slot by index, and a zero expiry means no result has come in yet.
    for (u32 i = 0; i < allocation->permission_count && !p; ++i) {
      IcePermission* q = &allocation->permissions[i];
      if (!q->pending && q->expiry && agent->now >= q->expiry) p = q;
    }
    if (!p) return nullptr;
    memset(p, 0, sizeof(*p));
    p->in_use = 1;
    p->address = *peer;
    p->address.port = 0;
    p->address.scope_id = 0;
  }
  if (!p->installed && !p->pending && !p->failed) send_permission(agent, allocation, p);
  return p;
}

// Matches the full address, unlike permissions, because a channel belongs to one host and port. A
// binding still in progress is found too, so callers check bound before using the number.
const IceChannel* turn_find_channel(const IceAllocation* allocation, const NetAddress* peer) {
  for (u32 i = 0; i < allocation->channel_count; ++i) {
    const IceChannel* c = &allocation->channels[i];
    if (c->in_use && os_addr_equal(&c->address, peer)) return c;
  }
  return nullptr;
}

void turn_bind_channel(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer) {
  if (allocation->state != ICE_ALLOC_ALLOCATED || turn_find_channel(allocation, peer)) return;
  // Numbers are not reused within an allocation, not even after a failed binding, so 0x4000 to
  // 0x4FFF allow 4096 attempts. Beyond that, or with a full table, the peer is still reached by
  // Send indications.
  if (allocation->next_channel > TURN_CHANNEL_MAX) return;
  IceChannel* c = nullptr;
  for (u32 i = 0; i < allocation->channel_count && !c; ++i)
    if (!allocation->channels[i].in_use) c = &allocation->channels[i];
  if (!c) return;
  memset(c, 0, sizeof(*c));
  c->in_use = 1;
  c->pending = 1;
  c->address = *peer;
  c->number = allocation->next_channel++;
  // If no transaction can be started the slot is given back, as otherwise it would stay pending
  // with no result to come. The number it took is not returned.
  if (!ice_start_transaction(agent, ICE_TX_CHANNEL_BIND, allocation->server, allocation_index(agent, allocation),
                             (u32)(c - allocation->channels)))
    memset(c, 0, sizeof(*c));
}

// ---------------------------------------------------------------------------------------------
// Tick and sending

void turn_tick(IceAgent* agent) {
  for (u32 i = 0; i < agent->allocation_count; ++i) {
    IceAllocation* allocation = &agent->allocations[i];
    if (allocation->state == ICE_ALLOC_FAILED && agent->now >= allocation->retry_time &&
        server_reachable(agent, allocation)) {
      turn_start_allocate(agent, allocation);
      // The allocation has just begun and has nothing to refresh yet.
      continue;
    }
    if (allocation->state != ICE_ALLOC_ALLOCATED) continue;
    bool refresh_pending = false;
    // An allocation has no pending flag for its refresh, so the transactions are searched. Without
    // this, each tick after refresh_time would start another one.
    for (u32 k = 0; k < agent->transaction_count; ++k)
      if (agent->transactions[k].kind == ICE_TX_REFRESH && agent->transactions[k].allocation == i) refresh_pending = true;
    if (!refresh_pending && agent->now >= allocation->refresh_time)
      ice_start_transaction(agent, ICE_TX_REFRESH, allocation->server, i, 0);
    for (u32 k = 0; k < allocation->permission_count; ++k) {
      IcePermission* p = &allocation->permissions[k];
      // Only installed permissions are renewed here; refused ones wait for turn_permission_for to
      // ask again.
      if (p->in_use && p->installed && !p->pending && agent->now >= p->refresh) send_permission(agent, allocation, p);
    }
    for (u32 k = 0; k < allocation->channel_count; ++k) {
      IceChannel* c = &allocation->channels[k];
      if (c->in_use && c->bound && !c->pending && agent->now >= c->refresh) {
        // The rebinding reuses the slot, so turn_build_request sends the same number and address.
        // The channel stays bound and usable meanwhile.
        if (ice_start_transaction(agent, ICE_TX_CHANNEL_BIND, allocation->server, i, k)) c->pending = 1;
      }
    }
  }
}

// Kind 2 wraps as ChannelData with 4 bytes of overhead, padded on a stream; kind 3 wraps as a Send
// indication, 36 bytes plus padding for an IPv4 peer. Other kinds are not relayed and return 0, as
// does a payload that does not fit.
u32 turn_wrap(IceAgent* agent, const IceSendPath* path, const void* payload, u32 length, u8* out, u32 capacity) {
  if (path->kind == 2) return turn_write_channel_data(out, capacity, path->channel, payload, length, path->via_stream);
  if (path->kind != 3) return 0;
  u8 tid[12];
  crypto_rng_fill(&agent->rng, tid, 12);
  return turn_write_send_indication(out, capacity, tid, &path->peer_address, payload, length);
}

// Queues one message without reporting a result: it is dropped when the allocation is not
// established, the output ring is full or the wrapped message exceeds the slot.
void turn_send_to_peer(IceAgent* agent, IceAllocation* allocation, const NetAddress* peer, const u8* data, u32 length) {
  if (allocation->state != ICE_ALLOC_ALLOCATED) return;
  if (agent->output_count >= ICE_OUTPUT_RING) return;
  // The next free slot follows the queued ones and wraps around: in a ring of 8, head 6 with 3
  // queued gives slot 1.
  IceOutputSlot* slot = &agent->outputs[(agent->output_head + agent->output_count) % ICE_OUTPUT_RING];
  const IceServer* server = &agent->servers[allocation->server];
  IceSendPath path = {};
  path.via_stream = server->transport != ICE_TRANSPORT_UDP;
  path.server = allocation->server;
  path.address = server->address;
  path.peer_address = *peer;
  const IceChannel* channel = turn_find_channel(allocation, peer);
  // A channel still being bound cannot carry data yet, so the message goes as a Send indication
  // until the server has confirmed it.
  path.kind = channel && channel->bound ? 2 : 3;
  if (channel) path.channel = channel->number;
  u32 n = turn_wrap(agent, &path, data, length, slot->buffer, STUN_OUTPUT_SLOT_SIZE);
  if (!n) return;
  slot->output.via_stream = path.via_stream;
  slot->output.server = path.server;
  slot->output.address = server->address;
  slot->output.data = slot->buffer;
  slot->output.length = n;
  // Counted last, so a message that could not be wrapped leaves the slot free. The output points
  // into the slot's own buffer, so the slot must not be refilled before it has been sent.
  agent->output_count++;
}
