// ICE connectivity checks, nomination and consent: pairs, paced and retransmitted checks, the
// answers to the peer's checks, role conflicts, nomination and selection, consent freshness and
// peer failure.
#include <string.h>

#include "lib/net/ice/ice_agent_internal.h"

// ---------------------------------------------------------------------------------------------
// Pairs

static u32 local_side_priority(const IceAgent* agent, const IcePair* pair) {
  // Zero means no override. ice_handle_response sets one when a response shows a mapped address
  // that matches no local candidate.
  return pair->local_priority_override ? pair->local_priority_override : agent->local[pair->local].priority;
}

// The smaller priority dominates, so one poor side drags the whole pair down. With controlling
// priority 5 and controlled 3 the result is (3 << 32) + 10 + 1; swapping the two values drops only
// the final 1. Both ends reach the same number when their roles are opposite and they hold the
// same two priorities.
static u64 pair_priority(const IceAgent* agent, const IcePeer* peer, const IcePair* pair) {
  u64 local = local_side_priority(agent, pair), remote = peer->remote[pair->remote].priority;
  u64 g = peer->controlling ? local : remote, d = peer->controlling ? remote : local;
  u64 low = g < d ? g : d, high = g < d ? d : g;
  return (low << 32) + 2 * high + (g > d ? 1 : 0);
}

static bool same_foundations(const IceAgent* agent, const IcePeer* peer, const IcePair* a, const IcePair* b) {
  return strcmp(agent->local[a->local].foundation, agent->local[b->local].foundation) == 0 &&
         strcmp(peer->remote[a->remote].foundation, peer->remote[b->remote].foundation) == 0;
}

// Runs when a pair first succeeds and when one fails, so pairs held back behind it are released
// either way.
static void unfreeze_foundation(IceAgent* agent, IcePeer* peer, const IcePair* pair) {
  for (u32 i = 0; i < peer->pair_count; ++i) {
    IcePair* p = &peer->pairs[i];
    if (p->state == ICE_PAIR_FROZEN && same_foundations(agent, peer, p, pair)) p->state = ICE_PAIR_WAITING;
  }
}

// Emits one event per real transition; setting the current state again is silent.
void ice_peer_set_state(IceAgent* agent, IcePeer* peer, u8 state) {
  if (peer->state == state) return;
  peer->state = state;
  IceEvent event = {};
  event.kind = ICE_EVENT_PEER_STATE;
  event.peer = ice_handle_of(agent, peer);
  event.state = state;
  ice_emit(agent, &event);
}

// A connected peer keeps its state. A next_check still in the future is left alone, so new pairs
// cannot break the pacing.
static void wake_peer(IceAgent* agent, IcePeer* peer) {
  if (peer->state == ICE_PEER_NEW || peer->state == ICE_PEER_FAILED) ice_peer_set_state(agent, peer, ICE_PEER_CHECKING);
  if (peer->next_check < agent->now) peer->next_check = agent->now;
}

// With nothing selected the candidates stay zeroed, which is how a lost path is reported.
static void emit_path(IceAgent* agent, IcePeer* peer) {
  IceEvent event = {};
  event.kind = ICE_EVENT_PATH;
  event.peer = ice_handle_of(agent, peer);
  if (peer->selected >= 0) {
    const IcePair* pair = &peer->pairs[peer->selected];
    event.local = agent->local[pair->local];
    event.remote = peer->remote[pair->remote];
    event.rtt_us = pair->rtt;
  }
  agent->changes++;
  ice_emit(agent, &event);
}

// Clearing nominating lets nominate choose another pair on a later tick. The selection is dropped
// before emit_path so that the event reports no path.
static void fail_pair(IceAgent* agent, IcePeer* peer, u32 index) {
  IcePair* pair = &peer->pairs[index];
  pair->state = ICE_PAIR_FAILED;
  pair->valid = 0;
  pair->in_flight = 0;
  pair->nominate = 0;
  if (peer->nominating == (i32)index) peer->nominating = -1;
  unfreeze_foundation(agent, peer, pair);
  if (peer->selected == (i32)index) {
    peer->selected = -1;
    emit_path(agent, peer);
  }
}

// Whether the local candidate may be paired with a remote candidate of this peer.
static bool may_pair(const IceAgent* agent, const IcePeer* peer, u32 local_index, const IceCandidate* remote) {
  const IceCandidate* local = &agent->local[local_index];
  if (local->address.family != remote->address.family) return false;
  if (local->type == ICE_CANDIDATE_RELAY) {
    if (local->allocation >= agent->allocation_count) return false;
    const IceAllocation* allocation = &agent->allocations[local->allocation];
    // The index must still be the allocation's current relay candidate, so one left from an
    // earlier allocation is not paired.
    return allocation->state == ICE_ALLOC_ALLOCATED && allocation->relay_candidate == local_index;
  }
  // Direct pairs start from host candidates only, and a relay_only peer gets none at all.
  if (local->type != ICE_CANDIDATE_HOST || peer->relay_only) return false;
  // Only the first host candidate of each address family is paired. With IPv4 hosts at 0 and 2,
  // index 2 is refused.
  for (u32 i = 0; i < local_index; ++i)
    if (agent->local[i].type == ICE_CANDIDATE_HOST && agent->local[i].address.family == local->address.family)
      return false;
  return true;
}

// Finds or creates the pair; -1 when 64 exist.
static i32 make_pair(IceAgent* agent, IcePeer* peer, u32 local_index, u32 remote_index) {
  // Repeated calls return the existing pair untouched, which callers such as ice_repair_local rely
  // on.
  for (u32 i = 0; i < peer->pair_count; ++i)
    if (peer->pairs[i].local == local_index && peer->pairs[i].remote == remote_index) return (i32)i;
  if (peer->pair_count >= ICE_MAX_PAIRS) return -1;
  u32 index = peer->pair_count++;
  IcePair* pair = &peer->pairs[index];
  memset(pair, 0, sizeof(*pair));
  pair->local = (u8)local_index;
  pair->remote = (u8)remote_index;
  pair->state = ICE_PAIR_FROZEN;
  pair->priority = pair_priority(agent, peer, pair);
  const IceCandidate* local = &agent->local[local_index];
  if (local->type == ICE_CANDIDATE_RELAY) {
    IceAllocation* allocation = &agent->allocations[local->allocation];
    IcePermission* permission = turn_permission_for(agent, allocation, &peer->remote[remote_index].address);
    // With a permission already known to have failed, the pair is stored as failed and the peer is
    // not woken. The entry still counts towards the limit and keeps the pair from being made
    // again.
    if (permission && permission->failed) {
      pair->state = ICE_PAIR_FAILED;
      return (i32)index;
    }
  }
  // The first pair of a foundation waits and later ones start frozen, whatever state the earlier
  // pair has reached.
  pair->state = ICE_PAIR_WAITING;
  for (u32 i = 0; i < index; ++i)
    if (same_foundations(agent, peer, &peer->pairs[i], pair)) pair->state = ICE_PAIR_FROZEN;
  // Restarts the quiet period that ice_peer_tick measures before it declares the peer failed.
  peer->last_change = agent->now;
  wake_peer(agent, peer);
  return (i32)index;
}

static void pair_remote(IceAgent* agent, IcePeer* peer, u32 remote_index) {
  for (u32 l = 0; l < agent->local_count; ++l)
    if (may_pair(agent, peer, l, &peer->remote[remote_index])) make_pair(agent, peer, l, remote_index);
}

// Peers without remote credentials are skipped here; ice_agent_set_remote_credentials pairs their
// stored candidates with all locals once the credentials arrive.
void ice_pair_new_local(IceAgent* agent, u32 local_index) {
  for (u32 i = 0; i < agent->peer_capacity; ++i) {
    IcePeer* peer = &agent->peers[i];
    if (!peer->in_use || !peer->remote_known) continue;
    for (u32 r = 0; r < peer->remote_count; ++r)
      if (may_pair(agent, peer, local_index, &peer->remote[r])) make_pair(agent, peer, local_index, r);
  }
}

// Pair priorities are cached, so this must follow any change of role or of a remote candidate's
// priority.
static void recompute_priorities(IceAgent* agent, IcePeer* peer) {
  for (u32 i = 0; i < peer->pair_count; ++i) peer->pairs[i].priority = pair_priority(agent, peer, &peer->pairs[i]);
}

// Priorities depend on the role and only the controlling side nominates, so both are reset
// together. Checks in flight stay in flight, and their answers are handled under the new role.
static void switch_role(IceAgent* agent, IcePeer* peer) {
  peer->controlling ^= 1;
  recompute_priorities(agent, peer);
  if (peer->nominating >= 0) peer->pairs[peer->nominating].nominate = 0;
  peer->nominating = -1;
}

// ---------------------------------------------------------------------------------------------
// Remote credentials and candidates

int ice_agent_set_remote_credentials(IceAgent* agent, u32 handle, const char* ufrag, const char* password) {
  IcePeer* peer = ice_peer_from_handle(agent, handle);
  // Only a restart returns 1. Refused input, a repeat of the same credentials and the first
  // credentials all return 0.
  if (!peer || !ice_credentials_valid(ufrag, password)) return 0;
  char* remote_ufrag = peer->credentials + 2 * ICE_CREDENTIAL_PART;
  char* remote_password = peer->credentials + 3 * ICE_CREDENTIAL_PART;
  int restart = 0;
  if (peer->remote_known) {
    if (strcmp(remote_ufrag, ufrag) == 0 && strcmp(remote_password, password) == 0) return 0;
    // The current path must be captured before the pairs and the selection are cleared below. It
    // stays saved until select_pair chooses a new pair.
    IceSendPath path;
    ice_send_path_of(agent, peer, &path);
    if (path.kind) {
      peer->saved_path = path;
      peer->saved_valid = 1;
    }
    peer->remote_count = 0;
    peer->pair_count = 0;
    if (peer->selected >= 0) agent->changes++;
    peer->selected = -1;
    peer->nominating = -1;
    peer->first_valid = 0;
    peer->remote_end_of_candidates = 0;
    peer->mdns = 0;
    ice_map_remove_peer(agent, (u32)(peer - agent->peers));
    // A restart also replaces the local credentials, held in the first two parts of the buffer, so
    // the caller has new ones to signal when 1 is returned.
    ice_generate_credentials(&agent->rng, peer->credentials, peer->credentials + ICE_CREDENTIAL_PART);
    restart = 1;
  }
  memset(remote_ufrag, 0, 2 * ICE_CREDENTIAL_PART);
  strcpy(remote_ufrag, ufrag);
  strcpy(remote_password, password);
  peer->remote_known = 1;
  peer->last_change = agent->now;
  // Pairs candidates that arrived before the first credentials. After a restart the list is empty
  // and this does nothing.
  for (u32 r = 0; r < peer->remote_count; ++r) pair_remote(agent, peer, r);
  wake_peer(agent, peer);
  return restart;
}

// Removes remote candidate index with its pairs and address map entries.
static void evict_remote(IceAgent* agent, IcePeer* peer, u32 index) {
  // Must come first, since the memmove below overwrites this candidate's address.
  ice_map_remove_address(agent, (u32)(peer - agent->peers), &peer->remote[index].address);
  IcePair kept[ICE_MAX_PAIRS];
  u32 n = 0;
  i32 selected = -1, nominating = -1;
  for (u32 i = 0; i < peer->pair_count; ++i) {
    IcePair p = peer->pairs[i];
    if (p.remote == index) continue;
    // Pairs refer to remotes by index, so those above the gap shift down. Evicting index 2 from
    // pairs with remotes 1, 2 and 4 leaves remotes 1 and 3.
    if (p.remote > index) p.remote--;
    // The selected and nominating indexes follow their pairs to the new positions, and become -1
    // if the pair was removed.
    if ((i32)i == peer->selected) selected = (i32)n;
    if ((i32)i == peer->nominating) nominating = (i32)n;
    kept[n++] = p;
  }
  if (n != peer->pair_count) agent->changes++;
  memcpy(peer->pairs, kept, sizeof(IcePair) * n);
  peer->pair_count = n;
  peer->selected = selected;
  peer->nominating = nominating;
  memmove(&peer->remote[index], &peer->remote[index + 1], sizeof(IceCandidate) * (peer->remote_count - index - 1));
  peer->remote_count--;
}

// Adds a remote candidate; its index, or -1 when refused.
static i32 add_remote(IceAgent* agent, IcePeer* peer, const IceCandidate* candidate) {
  if (candidate->address.family == NET_FAMILY_NONE || candidate->address.port == 0) return -1;
  for (u32 i = 0; i < peer->remote_count; ++i) {
    if (!os_addr_equal(&peer->remote[i].address, &candidate->address)) continue;
    // A candidate first learned from a check is replaced by its signalled description at the same
    // address. The index stays, so existing pairs remain attached and only need new priorities.
    if (peer->remote[i].type == ICE_CANDIDATE_PRFLX && candidate->type != ICE_CANDIDATE_PRFLX) {
      peer->remote[i] = *candidate;
      recompute_priorities(agent, peer);
    }
    return (i32)i;
  }
  // A full list makes room by dropping the first remote whose pairs have all failed; one without
  // pairs counts too. If every remote still has a live pair, the new candidate is refused.
  if (peer->remote_count >= ICE_MAX_REMOTE_CANDIDATES) {
    i32 victim = -1;
    for (u32 r = 0; r < peer->remote_count && victim < 0; ++r) {
      bool all_failed = true;
      for (u32 i = 0; i < peer->pair_count; ++i)
        if (peer->pairs[i].remote == r && peer->pairs[i].state != ICE_PAIR_FAILED) all_failed = false;
      if (all_failed) victim = (i32)r;
    }
    if (victim < 0) return -1;
    evict_remote(agent, peer, (u32)victim);
  }
  u32 index = peer->remote_count++;
  peer->remote[index] = *candidate;
  peer->last_change = agent->now;
  // Before the credentials are known the candidate is only stored, to be paired later.
  if (peer->remote_known) {
    pair_remote(agent, peer, index);
    wake_peer(agent, peer);
  }
  return (i32)index;
}

// A candidate already in the list also counts as accepted.
int ice_agent_add_remote_candidate(IceAgent* agent, u32 handle, const IceCandidate* candidate) {
  IcePeer* peer = ice_peer_from_handle(agent, handle);
  return peer && add_remote(agent, peer, candidate) >= 0;
}

void ice_agent_remote_end_of_candidates(IceAgent* agent, u32 handle) {
  IcePeer* peer = ice_peer_from_handle(agent, handle);
  // Lets ice_peer_tick fail the peer without waiting for the timeout once every pair has failed
  // and local gathering is complete.
  if (peer) peer->remote_end_of_candidates = 1;
}

void ice_agent_remote_mdns_candidate(IceAgent* agent, u32 handle) {
  IcePeer* peer = ice_peer_from_handle(agent, handle);
  // Switches that early failure off, leaving only the timeout to fail the peer.
  if (peer) peer->mdns = 1;
}

// ---------------------------------------------------------------------------------------------
// Checks

// Sends the agent's own message to a peer address directly (relay 0) or through allocation relay - 1.
static void send_to_peer(IceAgent* agent, u32 relay, const NetAddress* to, const u8* data, u32 length) {
  // A length of 0 means there is no message to send.
  if (length == 0) return;
  if (relay == 0) ice_send_udp(agent, to, data, length);
  else if (relay - 1 < agent->allocation_count) turn_send_to_peer(agent, &agent->allocations[relay - 1], to, data, length);
}

// A fresh check opens a new transaction. A retransmission keeps the transaction id, first_sent and
// the nomination flag, so an answer to any of the sendings matches.
static void send_check(IceAgent* agent, IcePeer* peer, IcePair* pair, bool fresh) {
  if (fresh) {
    crypto_rng_fill(&agent->rng, pair->transaction_id, 12);
    pair->in_flight = 1;
    // Records what this transaction carries, because nominate can change while it is in flight and
    // the response must be judged by what was sent.
    pair->sent_use_candidate = peer->controlling && pair->nominate;
    pair->tries = 1;
    pair->rto = ICE_RTO_INITIAL_US;
    pair->first_sent = agent->now;
    pair->deadline = agent->now + ICE_RTO_INITIAL_US;
    pair->triggered = 0;
    // A consent check on a succeeded pair leaves it succeeded, so the path is not disturbed while
    // the answer is awaited.
    if (pair->state != ICE_PAIR_SUCCEEDED) pair->state = ICE_PAIR_IN_PROGRESS;
  }
  StunCheckDesc desc = {};
  desc.remote_ufrag = ice_peer_remote_ufrag(peer);
  desc.local_ufrag = ice_peer_local_ufrag(peer);
  desc.remote_password = ice_peer_remote_password(peer);
  desc.priority = ice_check_priority(agent->local[pair->local].priority);
  desc.tie_breaker = agent->tie_breaker;
  desc.controlling = peer->controlling;
  desc.use_candidate = pair->sent_use_candidate;
  u32 n = stun_write_check(agent->scratch, sizeof(agent->scratch), pair->transaction_id, &desc);
  pair->last_sent = agent->now;
  send_to_peer(agent, ice_local_relay(&agent->local[pair->local]), &peer->remote[pair->remote].address, agent->scratch, n);
}

static void select_pair(IceAgent* agent, IcePeer* peer, u32 index) {
  // Consent checks on the nominated pair lead back here, and this keeps them from emitting a path
  // event each time.
  if (peer->selected == (i32)index) return;
  peer->selected = (i32)index;
  peer->saved_valid = 0;
  peer->next_consent = agent->now + agent->config.consent_interval_us;
  const IcePair* pair = &peer->pairs[index];
  const IceCandidate* local = &agent->local[pair->local];
  // A channel is requested as soon as a relayed pair is selected; ice_channel_bound reports the
  // path again once it is bound.
  if (local->type == ICE_CANDIDATE_RELAY && local->allocation < agent->allocation_count)
    turn_bind_channel(agent, &agent->allocations[local->allocation], &peer->remote[pair->remote].address);
  ice_peer_set_state(agent, peer, ICE_PEER_CONNECTED);
  emit_path(agent, peer);
}

void ice_handle_request(IceAgent* agent, const StunMessage* m, const NetAddress* from, u32 relay) {
  // Until the integrity check passes, a request is dropped with no reply and no change of state.
  if (!(m->present & STUN_HAS_USERNAME) || !(m->present & STUN_HAS_MESSAGE_INTEGRITY)) return;
  const u8* colon = (const u8*)memchr(m->username, ':', m->username_length);
  if (!colon) return;
  // The username starts with the receiver's ufrag, so the part before the colon names the peer.
  // Comparing the length as well stops a mere prefix from matching.
  u32 ufrag_length = (u32)(colon - m->username);
  IcePeer* peer = nullptr;
  for (u32 i = 0; i < agent->peer_capacity && !peer; ++i) {
    IcePeer* p = &agent->peers[i];
    if (!p->in_use) continue;
    const char* local = ice_peer_local_ufrag(p);
    if (strlen(local) == ufrag_length && memcmp(local, m->username, ufrag_length) == 0) peer = p;
  }
  if (!peer) return;
  const char* password = ice_peer_local_password(peer);
  if (!stun_check_integrity(m, password, (u32)strlen(password))) return;
  u32 n;
  // Unknown attributes are listed in a 420 error, and the request has no further effect.
  if (m->unknown_count) {
    n = stun_write_binding_error(agent->scratch, sizeof(agent->scratch), m->transaction_id, 420, m->unknown_types,
                                 m->unknown_count, password);
    send_to_peer(agent, relay, from, agent->scratch, n);
    return;
  }
  if (!(m->present & STUN_HAS_PRIORITY)) return;
  // When both sides claim the same role, the larger tie-breaker ends up controlling. If both are
  // controlling with ours 9 and theirs 5, the peer gets a 487 and must switch; with ours 3 we
  // switch and go on to answer the request. A tie keeps or gives us the controlling role.
  if (peer->controlling && (m->present & STUN_HAS_ICE_CONTROLLING)) {
    if (agent->tie_breaker >= m->tie_breaker) {
      n = stun_write_binding_error(agent->scratch, sizeof(agent->scratch), m->transaction_id, 487, nullptr, 0, password);
      send_to_peer(agent, relay, from, agent->scratch, n);
      return;
    }
    switch_role(agent, peer);
  } else if (!peer->controlling && (m->present & STUN_HAS_ICE_CONTROLLED)) {
    if (agent->tie_breaker < m->tie_breaker) {
      n = stun_write_binding_error(agent->scratch, sizeof(agent->scratch), m->transaction_id, 487, nullptr, 0, password);
      send_to_peer(agent, relay, from, agent->scratch, n);
      return;
    }
    switch_role(agent, peer);
  }
  // The answer goes out before any pairing, so the peer's check succeeds even if the candidate or
  // pair tables are full. It carries the address the request came from.
  n = stun_write_binding_success(agent->scratch, sizeof(agent->scratch), m->transaction_id, from, password);
  send_to_peer(agent, relay, from, agent->scratch, n);
  u32 slot = (u32)(peer - agent->peers);
  ice_map_record(agent, from, relay, slot);

  i32 remote = -1;
  for (u32 i = 0; i < peer->remote_count && remote < 0; ++i)
    if (os_addr_equal(&peer->remote[i].address, from)) remote = (i32)i;
  // A check from an unlisted address reveals a peer-reflexive candidate, whose priority is the one
  // given in the request.
  if (remote < 0) {
    IceCandidate prflx = {};
    prflx.type = ICE_CANDIDATE_PRFLX;
    prflx.address = *from;
    prflx.priority = m->priority;
    ice_prflx_foundation(from, prflx.foundation);
    remote = add_remote(agent, peer, &prflx);
    if (remote < 0) return;
  }
  i32 local = -1;
  // The local side follows the way the request arrived: the relay candidate of that allocation, or
  // for relay 0 the first host candidate that may pair. A relay_candidate of 255 means the
  // allocation has none.
  if (relay > 0) {
    const IceAllocation* allocation = &agent->allocations[relay - 1];
    if (allocation->relay_candidate != 255 && may_pair(agent, peer, allocation->relay_candidate, &peer->remote[remote]))
      local = allocation->relay_candidate;
  }
  for (u32 l = 0; l < agent->local_count && local < 0 && relay == 0; ++l)
    if (agent->local[l].type == ICE_CANDIDATE_HOST && may_pair(agent, peer, l, &peer->remote[remote])) local = (i32)l;
  if (local < 0) return;
  i32 index = make_pair(agent, peer, (u32)local, (u32)remote);
  if (index < 0) return;
  IcePair* pair = &peer->pairs[index];
  if (!pair->request_received) agent->changes++;
  pair->request_received = 1;
  pair->last_request = agent->now;
  if (peer->state == ICE_PEER_NEW && peer->remote_known) ice_peer_set_state(agent, peer, ICE_PEER_CHECKING);
  // Queues a check in return, which pick_check sends ahead of ordinary ones; a failed pair gets
  // another chance this way. If the remote credentials are still unknown, the mark stays until
  // ice_peer_tick can send. Pairs in progress or succeeded are left as they are.
  if (pair->state == ICE_PAIR_FROZEN || pair->state == ICE_PAIR_WAITING || pair->state == ICE_PAIR_FAILED) {
    pair->state = ICE_PAIR_WAITING;
    pair->triggered = 1;
  }
  // The controlled side selects only a pair its own check has proven. Otherwise the nomination is
  // remembered until ice_handle_response sees that check succeed.
  if (!peer->controlling && (m->present & STUN_HAS_USE_CANDIDATE)) {
    if (pair->valid) select_pair(agent, peer, (u32)index);
    else pair->nomination_pending = 1;
  }
}

i32 ice_handle_response(IceAgent* agent, const StunMessage* m, const NetAddress* from, u32 relay) {
  for (u32 i = 0; i < agent->peer_capacity; ++i) {
    IcePeer* peer = &agent->peers[i];
    if (!peer->in_use) continue;
    for (u32 k = 0; k < peer->pair_count; ++k) {
      IcePair* pair = &peer->pairs[k];
      // The response must come back over the same route as the check, direct or through the same
      // allocation.
      if (!pair->in_flight || ice_local_relay(&agent->local[pair->local]) != relay) continue;
      if (memcmp(pair->transaction_id, m->transaction_id, 12) != 0) continue;
      const char* password = ice_peer_remote_password(peer);
      // The pair stays in flight, so a forged or damaged response cannot cancel the check and the
      // real answer still counts.
      if (!stun_check_integrity(m, password, (u32)strlen(password))) return ICE_INPUT_CONSUMED;
      if (m->message_class == STUN_CLASS_ERROR) {
        // The peer kept its role, so we take the other one and check the same pair again ahead of
        // the rest. Any other error fails the pair.
        if (m->error_code == 487) {
          switch_role(agent, peer);
          pair->in_flight = 0;
          pair->state = ICE_PAIR_WAITING;
          pair->triggered = 1;
        } else {
          fail_pair(agent, peer, k);
        }
        return ICE_INPUT_CONSUMED;
      }
      // A response from another address than the one checked means the path is not symmetric, so
      // the pair fails.
      if (!os_addr_equal(from, &peer->remote[pair->remote].address)) {
        fail_pair(agent, peer, k);
        return ICE_INPUT_CONSUMED;
      }
      // After a retransmission it is unclear which sending was answered, so only first tries are
      // timed.
      if (pair->tries == 1) {
        u64 rtt = agent->now - pair->last_sent;
        pair->rtt = rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)rtt;
      }
      pair->in_flight = 0;
      pair->state = ICE_PAIR_SUCCEEDED;
      pair->last_success = agent->now;
      if (!pair->valid) {
        pair->valid = 1;
        if (m->present & STUN_HAS_XOR_MAPPED_ADDRESS) {
          bool known = false;
          for (u32 l = 0; l < agent->local_count; ++l)
            if (os_addr_equal(&agent->local[l].address, &m->xor_mapped_address)) known = true;
          // The mapped address is not added as a candidate. The pair takes the priority its check
          // advertised instead of the local candidate's own.
          if (!known) {
            pair->local_priority_override = ice_check_priority(agent->local[pair->local].priority);
            pair->priority = pair_priority(agent, peer, pair);
          }
        }
        unfreeze_foundation(agent, peer, pair);
        ice_map_record(agent, &peer->remote[pair->remote].address, relay, i);
        agent->changes++;
        // Starts the nomination delay, which runs from the first pair to become valid.
        if (!peer->first_valid) peer->first_valid = agent->now;
      }
      // The USE-CANDIDATE check was answered, so the nomination is complete and the pair is
      // selected.
      if (peer->controlling && pair->sent_use_candidate) {
        if (peer->nominating == (i32)k) peer->nominating = -1;
        pair->nominate = 0;
        select_pair(agent, peer, k);
      } else if (!peer->controlling && pair->nomination_pending) {
        pair->nomination_pending = 0;
        select_pair(agent, peer, k);
      }
      return ICE_INPUT_CONSUMED;
    }
  }
  return ICE_INPUT_NOT_ICE;
}

// ---------------------------------------------------------------------------------------------
// Tick

// The nomination rule's order: a direct pair beats a relayed one, then the higher priority.
static bool beats(const IceAgent* agent, const IcePair* a, const IcePair* b) {
  bool a_relay = agent->local[a->local].type == ICE_CANDIDATE_RELAY;
  bool b_relay = agent->local[b->local].type == ICE_CANDIDATE_RELAY;
  if (a_relay != b_relay) return !a_relay;
  return a->priority > b->priority;
}

// One nomination runs at a time; nominating is held until it succeeds, its pair fails or the role
// changes.
static void nominate(IceAgent* agent, IcePeer* peer) {
  if (!peer->controlling || peer->nominating >= 0) return;
  i32 best = -1;
  for (u32 i = 0; i < peer->pair_count; ++i)
    if (peer->pairs[i].valid && (best < 0 || beats(agent, &peer->pairs[i], &peer->pairs[best]))) best = (i32)i;
  if (best < 0 || best == peer->selected) return;
  IcePair* pair = &peer->pairs[best];
  bool go = false;
  // For the first selection, a better pair that is still unfinished holds the choice back, but no
  // longer than nominate_delay_us after the first valid pair. The comparison relies on unfinished
  // states being numbered up to ICE_PAIR_IN_PROGRESS.
  if (peer->selected < 0) {
    bool better_pending = false;
    for (u32 i = 0; i < peer->pair_count; ++i) {
      const IcePair* p = &peer->pairs[i];
      if (p->state <= ICE_PAIR_IN_PROGRESS && beats(agent, p, pair)) better_pending = true;
    }
    go = !better_pending || agent->now - peer->first_valid >= agent->config.nominate_delay_us;
  } else {
    // Once a pair is selected, only a move from a relayed to a direct pair is worth a new
    // nomination. A higher priority of the same kind does not cause a switch.
    go = agent->local[pair->local].type != ICE_CANDIDATE_RELAY &&
         agent->local[peer->pairs[peer->selected].local].type == ICE_CANDIDATE_RELAY;
  }
  if (!go) return;
  pair->nominate = 1;
  peer->nominating = best;
  // The check in flight may lack USE-CANDIDATE, so another is queued to follow its answer.
  // Otherwise the nominating check is sent at once, outside the pacing.
  if (pair->in_flight) pair->triggered = 1;
  else send_check(agent, peer, pair, true);
}

// A relayed pair may be checked once its allocation holds an installed permission.
static bool may_check(IceAgent* agent, const IcePeer* peer, const IcePair* pair) {
  const IceCandidate* local = &agent->local[pair->local];
  if (local->type != ICE_CANDIDATE_RELAY) return true;
  if (local->allocation >= agent->allocation_count) return false;
  IceAllocation* allocation = &agent->allocations[local->allocation];
  const IcePermission* p = turn_find_permission(allocation, &peer->remote[pair->remote].address);
  return allocation->state == ICE_ALLOC_ALLOCATED && p && p->installed;
}

static i32 pick_check(IceAgent* agent, const IcePeer* peer) {
  // Triggered checks go first whatever their priority.
  for (u32 i = 0; i < peer->pair_count; ++i)
    if (peer->pairs[i].triggered && !peer->pairs[i].in_flight && may_check(agent, peer, &peer->pairs[i])) return (i32)i;
  // Frozen pairs are tried only when no waiting pair can be checked, so a foundation that stalls
  // cannot hold up the peer.
  static const u8 order[2] = {ICE_PAIR_WAITING, ICE_PAIR_FROZEN};
  for (u8 state : order) {
    i32 best = -1;
    for (u32 i = 0; i < peer->pair_count; ++i) {
      const IcePair* p = &peer->pairs[i];
      if (p->state == state && !p->in_flight && may_check(agent, peer, p) &&
          (best < 0 || p->priority > peer->pairs[best].priority))
        best = (i32)i;
    }
    if (best >= 0) return best;
  }
  return -1;
}

void ice_peer_tick(IceAgent* agent, IcePeer* peer) {
  if (peer->state == ICE_PEER_CLOSED || !peer->remote_known) return;
  const IceAgentConfig* c = &agent->config;
  // Retransmissions.
  for (u32 i = 0; i < peer->pair_count; ++i) {
    IcePair* pair = &peer->pairs[i];
    if (!pair->in_flight || agent->now < pair->deadline) continue;
    // The limit counts from the first sending. The wait doubles up to ICE_RTO_MAX_US, so before
    // the cap sendings fall about 1, 3 and 7 initial intervals after the first.
    if (agent->now - pair->first_sent < c->check_timeout_us) {
      pair->tries++;
      pair->rto = pair->rto * 2 > ICE_RTO_MAX_US ? ICE_RTO_MAX_US : pair->rto * 2;
      pair->deadline = agent->now + pair->rto;
      send_check(agent, peer, pair, false);
    } else if (pair->state == ICE_PAIR_SUCCEEDED && peer->selected == (i32)i) {
      pair->in_flight = 0;
    } else {
      fail_pair(agent, peer, i);
    }
  }
  // Consent on the selected pair.
  if (peer->selected >= 0) {
    IcePair* pair = &peer->pairs[peer->selected];
    if (pair->last_success && agent->now - pair->last_success >= c->consent_timeout_us) {
      // Consent has expired: nothing more is sent on the pair, not even as the pair of the peer's
      // latest check, until the peer checks it again.
      pair->request_received = 0;
      fail_pair(agent, peer, (u32)peer->selected);
    } else if (agent->now >= peer->next_consent) {
      // Spreads consent checks by up to a fifth either way. An interval of 5000000 gives a fifth
      // of 1000000 and a next check 4000000 to 5999999 later. Below 5 the fifth is 0, and the test
      // avoids a modulo by zero.
      u32 interval = c->consent_interval_us, fifth = interval / 5, r = 0;
      if (fifth) {
        crypto_rng_fill(&agent->rng, &r, 4);
        r %= 2 * fifth;
      }
      peer->next_consent = agent->now + interval - fifth + r;
      if (!pair->in_flight) {
        // The controlling side repeats USE-CANDIDATE in its consent checks.
        pair->nominate = peer->controlling;
        send_check(agent, peer, pair, true);
      }
    }
  }
  nominate(agent, peer);
  // Pacing.
  if (agent->now >= peer->next_check) {
    i32 index = pick_check(agent, peer);
    if (index >= 0) {
      send_check(agent, peer, &peer->pairs[index], true);
      peer->next_check = agent->now + c->check_interval_us;
    }
  }
  // State.
  if (peer->state == ICE_PEER_CHECKING) {
    bool all_failed = true;
    // A peer with no pairs also counts as all failed, so it too fails in the end if no usable
    // candidate arrives.
    for (u32 i = 0; i < peer->pair_count; ++i)
      if (peer->pairs[i].state != ICE_PAIR_FAILED) all_failed = false;
    bool gathering_complete = agent->holds == 0 && turn_allocations_settled(agent);
    if (all_failed && (agent->now - peer->last_change >= c->check_timeout_us ||
                       (peer->remote_end_of_candidates && !peer->mdns && gathering_complete)))
      ice_peer_set_state(agent, peer, ICE_PEER_FAILED);
  } else if (peer->state == ICE_PEER_CONNECTED && peer->selected < 0) {
    bool any_valid = false;
    for (u32 i = 0; i < peer->pair_count; ++i)
      if (peer->pairs[i].valid) any_valid = true;
    // While another pair is valid the peer stays connected and a new selection can follow. Without
    // one it returns to checking, with a new last_change to restart the timeout.
    if (!any_valid) {
      ice_peer_set_state(agent, peer, ICE_PEER_CHECKING);
      peer->last_change = agent->now;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Changes from the TURN client

void ice_remove_pairs_of_local(IceAgent* agent, u32 local_index) {
  for (u32 i = 0; i < agent->peer_capacity; ++i) {
    IcePeer* peer = &agent->peers[i];
    if (!peer->in_use) continue;
    // Must be read before the pairs are compacted, since the index then refers to another pair.
    bool lost = peer->selected >= 0 && peer->pairs[peer->selected].local == local_index;
    u32 n = 0;
    i32 selected = -1, nominating = -1;
    for (u32 k = 0; k < peer->pair_count; ++k) {
      if (peer->pairs[k].local == local_index) continue;
      if ((i32)k == peer->selected) selected = (i32)n;
      if ((i32)k == peer->nominating) nominating = (i32)n;
      // Compacting in place works because n never passes k.
      peer->pairs[n++] = peer->pairs[k];
    }
    if (n != peer->pair_count) agent->changes++;
    peer->pair_count = n;
    peer->selected = selected;
    peer->nominating = nominating;
    if (lost) emit_path(agent, peer);
  }
}

void ice_permission_changed(IceAgent* agent, u32 local_index, const NetAddress* address, int installed) {
  for (u32 i = 0; i < agent->peer_capacity; ++i) {
    IcePeer* peer = &agent->peers[i];
    if (!peer->in_use) continue;
    for (u32 k = 0; k < peer->pair_count; ++k) {
      IcePair* pair = &peer->pairs[k];
      // The port is left out of the comparison, since a TURN permission covers an IP address; one
      // change can affect several pairs.
      const NetAddress* remote = &peer->remote[pair->remote].address;
      if (pair->local != local_index || remote->family != address->family ||
          memcmp(remote->address, address->address, 16) != 0)
        continue;
      if (installed && pair->state == ICE_PAIR_FROZEN) pair->state = ICE_PAIR_WAITING;
      if (!installed && pair->state != ICE_PAIR_FAILED) fail_pair(agent, peer, k);
    }
  }
}

// The selection itself has not changed, so a path event does not always mean a different pair.
void ice_channel_bound(IceAgent* agent, u32 local_index, const NetAddress* address) {
  for (u32 i = 0; i < agent->peer_capacity; ++i) {
    IcePeer* peer = &agent->peers[i];
    if (!peer->in_use || peer->selected < 0) continue;
    const IcePair* pair = &peer->pairs[peer->selected];
    if (pair->local == local_index && os_addr_equal(&peer->remote[pair->remote].address, address)) emit_path(agent, peer);
  }
}

// Existing pairs are kept, so this only adds those that are missing.
void ice_repair_local(IceAgent* agent, u32 local_index) { ice_pair_new_local(agent, local_index); }
