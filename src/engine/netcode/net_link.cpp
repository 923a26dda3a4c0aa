// The transport link: session events to connection slots, the receive phases on all lanes with the
// main-lane replay, snapshot budgets and writing, and the send phase.
#include "engine/netcode/net_link.h"

#include <string.h>

#include "engine/netcode/net_field_codec.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_snapshot.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

namespace {

// A zero size is raised to one byte. net_link_create depends on this memory arriving zeroed, since
// the slot map, endpoint list counts and claim arrays are used without being cleared.
void* link_alloc(NetLink* l, u64 size) { return l->desc.alloc->alloc(l->desc.alloc->ctx, size ? size : 1, 16, 1); }
void link_free(NetLink* l, void* p) {
  if (p) l->desc.alloc->free(l->desc.alloc->ctx, p);
}

// The low 16 bits of a session are its table index. Two sessions can share an index over time, so
// a match on the index still needs a comparison of the whole value.
u32 session_index(u32 session) { return session & 0xFFFFu; }

// Each endpoint has a run of max_sessions entries holding slot + 1, so 0 means no connection.
// There is no bounds check here: callers test the session index against max_sessions first.
u32* map_at(NetLink* l, u32 endpoint, u32 session) {
  return &l->slot_map[(u64)endpoint * l->max_sessions + session_index(session)];
}

// Adds the structure as a flat array of u64 counters, so a NetLinkStats field of another type
// would be summed wrongly.
void stats_add(NetLinkStats* to, const NetLinkStats* from) {
  const u64* a = (const u64*)from;
  u64* b = (u64*)to;
  for (u32 i = 0; i < sizeof(NetLinkStats) / 8; ++i) b[i] += a[i];
}

void endpoint_list_add(NetLink* l, u32 endpoint, u32 slot) {
  u32* list = l->endpoint_slots + (u64)endpoint * l->max_connections;
  list[l->endpoint_slot_count[endpoint]++] = slot;
}

// Closes the gap by shifting the later entries down, which keeps the remaining slots in the order
// they were added. A slot that isn't listed leaves the list unchanged.
void endpoint_list_remove(NetLink* l, u32 endpoint, u32 slot) {
  u32* list = l->endpoint_slots + (u64)endpoint * l->max_connections;
  u32& n = l->endpoint_slot_count[endpoint];
  for (u32 i = 0; i < n; ++i) {
    if (list[i] != slot) continue;
    memmove(list + i, list + i + 1, (n - i - 1) * sizeof(u32));
    n--;
    return;
  }
}

// Appends one record (slot, endpoint, session, length, bytes) to a lane's receive buffer.
void recv_append(NetLinkRecvBuffer* b, u32 slot, u32 endpoint, u32 session, const u8* bytes, u32 length) {
  // Sixteen bytes of head plus the payload rounded up to 8, so the next head stays aligned: 13
  // bytes of payload take 16 + 16 = 32. net_link_merge steps by the same formula, and the two must
  // agree.
  u32 need = 16 + ((length + 7) & ~7u);
  if (b->used + need > b->capacity) {
    u32 cap = b->capacity ? b->capacity * 2 : NET_LINK_RECV_START;
    while (cap < b->used + need) cap *= 2;
    if (!b->arena) b->arena = arena_create(NET_LINK_RECV_RESERVE, KB(64));
    // The old block isn't returned on growth; it stays in the arena until net_link_begin resets
    // it. Pointers into the buffer don't survive an append that grows it.
    u8* grown = (u8*)arena_alloc(b->arena, cap, 16, 0);
    if (b->used) memcpy(grown, b->data, b->used);
    b->data = grown;
    b->capacity = cap;
  }
  u32* head = (u32*)(b->data + b->used);
  head[0] = slot;
  head[1] = endpoint;
  head[2] = session;
  head[3] = length;
  if (length) memcpy(b->data + b->used + 16, bytes, length);
  b->used += need;
}

}  // namespace

// Splits into fragments when the allowance exceeds one message. Five bytes per fragment go to its
// header, and the result is the smaller of what the allowance leaves and what n fragments can
// carry. With m = 1200, an allowance of 3000 and a fragment limit of at least 3: n = 3, a = 2985,
// b = 3585, so 2985 is returned. Otherwise the budget is one message, limited by the datagram
// room.
u32 net_link_budget(u32 allowance, u32 room, u32 max_message, u32* out_fragments) {
  u32 m = max_message;
  if (allowance > m) {
    u32 n = (allowance + m - 1) / m;
    if (n > NET_LINK_MAX_FRAGMENTS) n = NET_LINK_MAX_FRAGMENTS;
    u32 a = allowance - 5 * n;
    u32 b = n * (m - 5);
    *out_fragments = n;
    return a < b ? a : b;
  }
  *out_fragments = 1;
  return room < m ? room : m;
}

// Rounds up: an interval of 2 at 16667 us per tick gives p = 33334 and a result of 30. A zero
// product returns 60 instead of dividing by zero.
u32 net_link_snapshots_per_second(u32 interval, u32 tick_us) {
  u64 p = (u64)interval * tick_us;
  if (p == 0) return 60;
  return (u32)((1000000ull + p - 1) / p);
}

NetLink* net_link_create(NetcodeServer* server, NetEndpoint** endpoints, u32 endpoint_count, const NetLinkDesc* desc) {
  QX_ASSERTF(desc->tick_us != 0, "netcode link: tick_us is the snapshot interval");
  QX_ASSERTF(desc->net_interval <= NETCODE_MAX_INTERVAL, "netcode link: net_interval % above 16", desc->net_interval);
  NetLink* l = (NetLink*)desc->alloc->alloc(desc->alloc->ctx, sizeof(NetLink), 64, 1);
  l->server = server;
  l->desc = *desc;
  l->max_message = desc->max_message ? desc->max_message : NET_LINK_DEFAULT_MESSAGE;
  l->net_interval = desc->net_interval ? desc->net_interval : 1;
  l->max_connections = server->max_connections;
  l->endpoint_count = endpoint_count;
  l->endpoints = (NetEndpoint**)link_alloc(l, sizeof(NetEndpoint*) * endpoint_count);
  // The largest session capacity of the endpoints becomes the common stride of slot_map, so one
  // formula indexes it for each endpoint.
  for (u32 e = 0; e < endpoint_count; ++e) {
    l->endpoints[e] = endpoints[e];
    u32 cap = endpoints[e]->config.max_sessions;
    if (cap > l->max_sessions) l->max_sessions = cap;
  }
  if (!l->max_sessions) l->max_sessions = 1;
  l->slot_map = (u32*)link_alloc(l, 4ull * endpoint_count * l->max_sessions);
  l->rows = (NetLinkRow*)link_alloc(l, sizeof(NetLinkRow) * l->max_connections);
  // A zeroed session field could equal a real session value, so unused rows are marked explicitly.
  for (u32 i = 0; i < l->max_connections; ++i) l->rows[i].session = NET_SESSION_NONE;
  l->endpoint_slots = (u32*)link_alloc(l, 4ull * endpoint_count * l->max_connections);
  l->endpoint_slot_count = (u32*)link_alloc(l, 4ull * endpoint_count);
  u32 blocks = (l->max_connections + NET_LINK_CLAIM_BLOCK - 1) / NET_LINK_CLAIM_BLOCK;
  l->connection_claims = (u32*)link_alloc(l, 4ull * blocks);
  l->service_order = (u32*)link_alloc(l, 4ull * l->max_connections);
  // Slots are served in plain order until net_link_order sorts them. The array must remain a
  // permutation of the slots, or some connection would be skipped and another written twice.
  for (u32 i = 0; i < l->max_connections; ++i) l->service_order[i] = i;
  l->endpoint_claims = (u32*)link_alloc(l, 4ull * endpoint_count);
  l->joined = (u32*)link_alloc(l, 4ull * l->max_connections);
  // The entries stand in running order. The third value is 1 for the three functions that divide
  // their work by lane and 0 for those that ignore their lane arguments and change shared state
  // alone.
  const NetLinkPhase phases[NET_LINK_PHASES] = {
      {net_link_begin, l, 0, "link begin"},       {net_link_receive, l, 1, "link receive"},
      {net_link_merge, l, 0, "link merge"},       {net_link_send_begin, l, 0, "link send begin"},
      {net_link_snapshots, l, 1, "snapshots"},    {net_link_send, l, 1, "send"},
  };
  memcpy(l->phases, phases, sizeof phases);
  return l;
}

void net_link_free(NetLink* l) {
  if (!l) return;
  // Arenas are created on a lane's first use, so lanes that never needed one have nothing to
  // destroy.
  for (u32 i = 0; i < NET_LINK_LANES; ++i) {
    if (l->recv[i].arena) arena_destroy(l->recv[i].arena);
    if (l->snapshot_arenas[i]) arena_destroy(l->snapshot_arenas[i]);
  }
  link_free(l, l->endpoints);
  link_free(l, l->slot_map);
  link_free(l, l->rows);
  link_free(l, l->endpoint_slots);
  link_free(l, l->endpoint_slot_count);
  link_free(l, l->connection_claims);
  link_free(l, l->service_order);
  link_free(l, l->endpoint_claims);
  link_free(l, l->joined);
  // The link itself goes last, because link_free reads the allocator from it.
  l->desc.alloc->free(l->desc.alloc->ctx, l);
}

// Finds a slot by index, then compares the full session, so a message from an earlier session that
// had the same index gets NETCODE_NONE and not the new owner's slot.
u32 net_link_slot(const NetLink* l, u32 endpoint, u32 session) {
  if (endpoint >= l->endpoint_count || session_index(session) >= l->max_sessions) return NETCODE_NONE;
  u32 v = l->slot_map[(u64)endpoint * l->max_sessions + session_index(session)];
  if (!v) return NETCODE_NONE;
  const NetLinkRow* r = &l->rows[v - 1];
  return r->in_use && r->session == session ? v - 1 : NETCODE_NONE;
}

// Returns the slot for a connection that was accepted or closed. A refused connection, a move and
// an unknown session return NETCODE_NONE, so a move is invisible to the caller: the slot stays the
// same.
u32 net_link_accept(NetLink* l, u32 endpoint, const NetEvent* ev) {
  NetEndpoint* ep = l->endpoints[endpoint];
  if (ev->type == NET_EVENT_CONNECTED) {
    // The index is tested before the server is asked, so a session that can't be mapped doesn't
    // take up a server connection.
    u32 slot = session_index(ev->session) < l->max_sessions ? netcode_server_accept(l->server) : NET_SERVER_NO_ROW;
    if (slot == NET_SERVER_NO_ROW) {
      l->refused_full++;
      net_session_close(ep, ev->session, "server full");
      return NETCODE_NONE;
    }
    NetLinkRow* r = &l->rows[slot];
    // Clears what the slot's previous connection left: counters, the starve count, the closed mark
    // and the snapshot and chain pointers.
    memset(r, 0, sizeof *r);
    r->session = ev->session;
    r->endpoint = endpoint;
    r->in_use = 1;
    *map_at(l, endpoint, ev->session) = slot + 1;
    endpoint_list_add(l, endpoint, slot);
    return slot;
  }
  if (ev->type == NET_EVENT_MOVED) {
    // The event names the session's previous index and, in its code, the endpoint that held it
    // (a host's lane endpoint: its WebSocket was on the first lane, its new carrier reached this
    // one; the host's lane endpoints come first in the list, so their index is their place).
    if (session_index(ev->previous_session) >= l->max_sessions) return NETCODE_NONE;
    u32 old_endpoint = ev->code < l->endpoint_count ? ev->code : endpoint;
    // If the endpoint named by the code has no entry for the old session, the session is looked up
    // on the endpoint that reported the move.
    if (!*map_at(l, old_endpoint, ev->previous_session)) old_endpoint = endpoint;
    u32* old = map_at(l, old_endpoint, ev->previous_session);
    if (!*old) return NETCODE_NONE;
    u32 slot = *old - 1;
    NetLinkRow* r = &l->rows[slot];
    if (!r->in_use || r->session != ev->previous_session) return NETCODE_NONE;
    *old = 0;
    // Written after the old entry is cleared: if both sessions have the same index on the same
    // endpoint, the two are one entry, and the reverse order would erase the new mapping.
    if (session_index(ev->session) < l->max_sessions) *map_at(l, endpoint, ev->session) = slot + 1;
    // The send phase walks these lists by endpoint, so a slot must leave the old list when it
    // joins the new one, or two lanes could send for it at once.
    if (old_endpoint != endpoint) {
      endpoint_list_remove(l, old_endpoint, slot);
      endpoint_list_add(l, endpoint, slot);
    }
    r->session = ev->session;
    r->endpoint = endpoint;
    return NETCODE_NONE;
  }
  if (ev->type == NET_EVENT_CLOSED) {
    u32 slot = net_link_slot(l, endpoint, ev->session);
    if (slot == NETCODE_NONE) return NETCODE_NONE;
    NetLinkRow* r = &l->rows[slot];
    netcode_server_drop_connection(l->server, slot);
    *map_at(l, endpoint, ev->session) = 0;
    endpoint_list_remove(l, endpoint, slot);
    // The row's counters are folded into the totals before it stops being in use. net_link_totals
    // adds live rows to the totals, so each connection is counted once on either side of the
    // close.
    stats_add(&l->totals, &r->stats);
    r->in_use = 0;
    r->closed = 0;
    r->session = NET_SESSION_NONE;
    return slot;
  }
  return NETCODE_NONE;
}

// Marks the row and closes the session, but keeps the slot. The row, its mapping and the server
// connection are released when the closed event reaches net_link_accept. Until then the mark makes
// the receive, merge and snapshot steps ignore the connection. Reasons other than the three tested
// here are not counted.
void net_link_drop(NetLink* l, u32 slot, u32 endpoint, u32 session, u32 reason) {
  NetLinkRow* r = &l->rows[slot];
  if (reason == NET_DROP_MALFORMED) r->stats.refused_malformed++;
  if (reason == NET_DROP_TYPES_DIFFER) r->stats.refused_types++;
  if (reason == NET_DROP_LOGIN) r->stats.refused_login++;
  r->closed = 1;
  net_session_close(l->endpoints[endpoint], session, net_drop_reason_text(reason));
}

void net_link_begin(void* arg, u32, u32) {
  NetLink* l = (NetLink*)arg;
  l->pass++;
  // The pass number skips zero when it wraps, which is also the value the claim arrays start with.
  if (l->pass == 0) l->pass = 1;
  l->joined_count = 0;
  for (u32 i = 0; i < NET_LINK_LANES; ++i) {
    l->recv[i].used = 0;
    if (l->recv[i].arena) {
      arena_reset(l->recv[i].arena);
      // The reset gives up the buffer's memory, so the pointer and capacity are cleared too and
      // the next append allocates again.
      l->recv[i].data = nullptr;
      l->recv[i].capacity = 0;
    }
  }
}

// An endpoint is claimed by one lane, which drains all its messages, so those of one session are
// handled in arrival order. RPCs of admitted connections are copied and left for net_link_merge,
// because they must run on a single lane; other messages reach the server here, in parallel.
void net_link_receive(void* arg, u32 lane, u32 lanes) {
  NetLink* l = (NetLink*)arg;
  // Kept for net_link_merge, which gets no usable lane count of its own and must visit each buffer
  // filled in this pass.
  if (lane == 0) l->lane_count = lanes;
  NetLinkRecvBuffer* buf = &l->recv[lane];
  LaneBlocks blocks;
  lane_blocks_begin(&blocks, l->endpoint_claims, l->endpoint_count, l->pass, lane, lanes);
  u32 e;
  while (lane_blocks_next(&blocks, &e)) {
    NetEndpoint* ep = l->endpoints[e];
    NetMessage m;
    while (net_endpoint_poll_message(ep, &m)) {
      // Messages on other session lanes and empty ones are dropped. The length test also protects
      // the read of the first byte below.
      if (m.lane != l->desc.lane || m.length == 0) continue;
      u32 slot = net_link_slot(l, e, m.session);
      if (slot == NETCODE_NONE || l->rows[slot].closed) continue;
      const NetServerConnection* c = &l->server->connections[slot];
      u32 result = 0;
      if (c->in_use && c->admitted) {
        if (m.bytes[0] == NET_MSG_RPC) {
          recv_append(buf, slot, e, m.session, m.bytes, m.length);
          continue;
        }
        result = netcode_server_on_message(l->server, slot, m.bytes, m.length);
      } else {
        result = netcode_server_on_message(l->server, slot, m.bytes, m.length);
        // This message completed the admission. An empty record tells net_link_merge that the slot
        // has joined, and it precedes any RPC the same session sends later in the pass, so the
        // join is listed before those run.
        if (result == 0 && l->server->connections[slot].admitted) recv_append(buf, slot, e, m.session, nullptr, 0);
      }
      if (result) net_link_drop(l, slot, e, m.session, result);
    }
  }
}

// Replays the buffers lane by lane on one thread. A connection's records keep their order, since
// they were all appended by the lane that held its endpoint.
void net_link_merge(void* arg, u32, u32) {
  NetLink* l = (NetLink*)arg;
  u32 lanes = l->lane_count ? l->lane_count : 1;
  for (u32 lane = 0; lane < lanes; ++lane) {
    NetLinkRecvBuffer* b = &l->recv[lane];
    for (u32 at = 0; at < b->used;) {
      const u32* head = (const u32*)(b->data + at);
      u32 slot = head[0], endpoint = head[1], session = head[2], length = head[3];
      const u8* bytes = b->data + at + 16;
      // Moves on before the checks below, because each of them can skip the record.
      at += 16 + ((length + 7) & ~7u);
      NetLinkRow* r = &l->rows[slot];
      // Checked again at replay: a later message in the receive phase, or an earlier record in
      // this loop, may have dropped the connection.
      if (!r->in_use || r->session != session || r->closed) continue;
      if (length == 0) {
        l->joined[l->joined_count++] = slot;
        continue;
      }
      u32 result = netcode_server_on_message(l->server, slot, bytes, length);
      if (result) net_link_drop(l, slot, endpoint, session, result);
    }
  }
}

// The 32-bit Morton code of two 16-bit coordinates (the first fills the even bits).
static u32 morton2(u32 x, u32 y) {
  // Puts a zero above each bit, so binary 11 becomes 101. For x = 3 and y = 1 the code is 5 | (1
  // << 1) = 7.
  auto spread = [](u32 v) {
    v &= 0xFFFFu;
    v = (v | (v << 8)) & 0x00FF00FFu;
    v = (v | (v << 4)) & 0x0F0F0F0Fu;
    v = (v | (v << 2)) & 0x33333333u;
    v = (v | (v << 1)) & 0x55555555u;
    return v;
  };
  return spread(x) | spread(y) << 1;
}

// Sorts the slots along a Morton curve over their views, so connections looking at nearby places
// are written near each other in time. The order affects the sequence of the work, not which
// connections are served.
void net_link_order(NetLink* l) {
  const NetcodeServer* s = l->server;
  u32 n = l->max_connections;
  // One allocation holds both the keys and the sort's scratch half.
  u64* keys = (u64*)link_alloc(l, 16ull * n);
  u64* tmp = keys + n;
  // The play space's two horizontal axes (x and z).
  const f32* ps = l->desc.play_space;
  f32 origin[2] = {ps[0], ps[2]};
  f32 extent[2] = {ps[3] - ps[0], ps[5] - ps[2]};
  for (u32 i = 0; i < n; ++i) {
    const NetServerConnection* c = &s->connections[i];
    // Slots without a view keep the largest key and sort to the end.
    u32 key = 0xFFFFFFFFu;
    if (c->in_use && c->has_view) {
      u32 q[2];
      const f32 v[2] = {c->view[0], c->view[2]};
      for (u32 a = 0; a < 2; ++a) {
        // A flat or inverted play space would otherwise divide by zero or flip the sign.
        f32 e = extent[a] > 0 ? extent[a] : 1.0f;
        f32 t = (v[a] - origin[a]) * 65535.0f / e;
        // Positions outside the play space are clamped to its edge. In a range of 0 to 1000, 250
        // gives 16383.75 and is stored as 16383.
        q[a] = t <= 0 ? 0 : t >= 65535.0f ? 65535u : (u32)t;
      }
      key = morton2(q[0], q[1]);
    }
    keys[i] = (u64)key << 32 | i;
  }
  // LSD radix sort on the key, 8 bits at a time (the slot in the low half keeps it stable).
  for (u32 shift = 32; shift < 64; shift += 8) {
    // Counts are stored one place up, so after the running sum count[b] is the first output
    // position of digit b.
    u32 count[257] = {};
    for (u32 i = 0; i < n; ++i) count[((keys[i] >> shift) & 0xFF) + 1]++;
    for (u32 b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (u32 i = 0; i < n; ++i) tmp[count[(keys[i] >> shift) & 0xFF]++] = keys[i];
    memcpy(keys, tmp, 8ull * n);
  }
  // The cast drops the key and keeps the slot in the low half.
  for (u32 i = 0; i < n; ++i) l->service_order[i] = (u32)keys[i];
  link_free(l, keys);
}

void net_link_send_begin(void* arg, u32, u32) {
  NetLink* l = (NetLink*)arg;
  l->pass++;
  if (l->pass == 0) l->pass = 1;
  l->send_tick++;
  if (l->pass % 64 == 1) net_link_order(l);
}

// The field's chain messages after the snapshot, within what the session allows beyond it.
static void write_chains(NetLink* l, u32 slot, NetEndpoint* ep, u64 horizon, Arena* arena) {
  NetLinkRow* r = &l->rows[slot];
  u32 m = l->max_message;
  // What the snapshot will take on the wire: its own length, plus five bytes per fragment when it
  // exceeds one message.
  u32 wire = r->snapshot_len > m ? r->snapshot_len + 5 * net_fragment_count(r->snapshot_len, m) : r->snapshot_len;
  u32 allowance = net_session_send_allowance(ep, r->session, horizon);
  // Stops when 64 bytes or less would remain. It also keeps the subtraction below from wrapping
  // when the snapshot uses the whole allowance.
  if ((u64)wire + 64 >= allowance) return;
  u32 left = allowance - wire;
  // Enough message slots for the remaining bytes plus one spare, at most 16: with 2500 left and m
  // = 1200 that is 3 + 1 = 4. Slots lie m bytes apart, the step send_slot uses to find them.
  u32 slots = (left + m - 1) / m + 1;
  if (slots > 16) slots = 16;
  u8* out = (u8*)arena_alloc(arena, (u64)slots * m, 8, 0);
  u32 n = net_field_send_chains(l->server, slot, out, m, slots, left, r->chain_len);
  r->chains = out;
  r->chain_count = n;
}

static void write_snapshot(NetLink* l, u32 slot, Arena* arena) {
  NetLinkRow* r = &l->rows[slot];
  // Cleared before the early returns, so a slot that is skipped in this pass doesn't leave
  // send_slot with pointers into an arena that has been reset.
  r->snapshot_len = 0;
  r->snapshot = nullptr;
  r->chains = nullptr;
  r->chain_count = 0;
  if (!r->in_use || r->closed) return;
  if (!net_link_slot_due(slot, l->send_tick, l->net_interval)) return;
  NetEndpoint* ep = l->endpoints[r->endpoint];
  // The horizon grows with each starved attempt, so a slow connection is judged over the time
  // since its last grant. Two starved attempts at 16667 us and an interval of 2 give 3 x 33334 =
  // 100002 us.
  u64 h = (u64)(r->starve + 1) * l->desc.tick_us * l->net_interval;
  if (h > 0xFFFFFFFFull) h = 0xFFFFFFFFull;
  u32 m = l->max_message;
  u32 room = net_session_datagram_room(ep, r->session, h);
  // Several fragments are considered only when a full message fits now; otherwise the allowance is
  // zero and the budget falls back to the room.
  u32 allowance = room >= m ? net_session_send_allowance(ep, r->session, h) : 0;
  u32 fragments = 1;
  u32 len = net_link_budget(allowance, room, m, &fragments);
  if (len >= NET_LINK_MIN_SNAPSHOT) {
    r->stats.granted += len;
    r->starve = 0;
    u8* out = (u8*)arena_alloc(arena, len, 8, 0);
    u32 n = netcode_server_write_snapshot(l->server, slot, out, len);
    r->snapshot = out;
    r->snapshot_len = n;
    // Taken now, as the send phase needs to know whether this particular snapshot left the
    // connection caught up.
    r->snapshot_flag = l->server->connections[slot].caught_up;
    if (l->server->field) write_chains(l, slot, ep, h, arena);
    return;
  }
  r->stats.starved++;
  r->starve++;
  // Equality, not a threshold, so an unbroken run of starved attempts is reported once.
  if (r->starve == net_link_snapshots_per_second(l->net_interval, l->desc.tick_us)) {
    QuicPathStats p{};
    if (net_session_path_info(ep, r->session, h, &p)) {
      LOG_WARN("netcode",
               "netcode: connection % starved a second: cwnd % in flight % allowance % queued % pacing % B/s bw % B/s "
               "srtt % us phase % limited % established %",
               slot, p.window, p.bytes_in_flight, p.send_allowance, p.datagram_bytes_queued, p.pacing_rate, p.bandwidth,
               p.smoothed_rtt, p.rate_phase, p.rate_limited, p.established);
    }
  }
}

void net_link_snapshots(void* arg, u32 lane, u32 lanes) {
  NetLink* l = (NetLink*)arg;
  Arena*& arena = l->snapshot_arenas[lane];
  if (!arena) arena = arena_create((u64)l->max_connections * l->max_message * 24 + MB(1), KB(64));
  // Frees the snapshots of the last pass, so the send phase must be finished with them before this
  // one starts.
  arena_reset(arena);
  u32 blocks_total = (l->max_connections + NET_LINK_CLAIM_BLOCK - 1) / NET_LINK_CLAIM_BLOCK;
  LaneBlocks blocks;
  lane_blocks_begin(&blocks, l->connection_claims, blocks_total, l->pass, lane, lanes);
  u32 b;
  while (lane_blocks_next(&blocks, &b)) {
    u32 end = (b + 1) * NET_LINK_CLAIM_BLOCK;
    if (end > l->max_connections) end = l->max_connections;
    // Here at is a position in the service order, not a slot.
    for (u32 at = b * NET_LINK_CLAIM_BLOCK; at < end; ++at) {
      // The positions after this one are most often this lane's next claims (a lane walks its share
      // in order); asking for a line another lane then takes costs nothing but the asking.
      for (u32 ahead = 1; ahead <= 3; ++ahead)
        if (at + ahead < l->max_connections)
          netcode_server_prefetch_snapshot(l->server, l->service_order[at + ahead], 3 - ahead);
      write_snapshot(l, l->service_order[at], arena);
    }
  }
}

// Resolves a snapshot the session refused as not delivered, without waiting for an acknowledgement
// that can't come.
void netcode_server_snapshot_unsent(NetcodeServer* s, u32 slot) {
  NetServerConnection* c = &s->connections[slot];
  if (!c->in_use || c->snapshot_count == 0) return;
  // The newest record is the one before the write position; adding the ring size first keeps the
  // unsigned index from wrapping at zero.
  NetSnapshotRecord* r = &c->snapshots[(c->snapshot_write + NET_SERVER_SNAPSHOTS - 1) % NET_SERVER_SNAPSHOTS];
  // A record from another gather belongs to an earlier snapshot, and a resolved one has had its
  // outcome applied, so neither may be touched.
  if (r->tick != s->gather_tick || r->resolved) return;
  net_server_apply_outcome(s, slot, r, false);
}

// Offers the session the snapshot first, then field messages, RPCs and blocks, so when room is
// short the later kinds are the ones refused.
static void send_slot(NetLink* l, NetEndpoint* ep, u32 slot) {
  NetLinkRow* r = &l->rows[slot];
  NetcodeServer* s = l->server;
  if (!r->in_use) return;
  u32 m = l->max_message;
  u32 lane = l->desc.lane;
  if (r->snapshot_len) {
    bool ok = true;
    u32 len = r->snapshot_len;
    if (len > m) {
      r->fragment_sequence++;
      u32 n = net_fragment_count(len, m);
      // Each fragment goes out as its header and its piece of the snapshot, without a copy of its own.
      for (u32 i = 0; i < n && ok; ++i) {
        u8 head[NET_FRAGMENT_HEADER];
        u32 begin;
        u32 k = net_fragment_head(head, len, m, r->fragment_sequence, i, n, &begin);
        // The first refused fragment ends the loop and the whole snapshot counts as unsent, even
        // if earlier fragments went out.
        ok = net_session_send_parts(ep, r->session, lane, head, sizeof head, r->snapshot + begin, k, 0) != 0;
      }
      if (ok) r->stats.fragmented++;
    } else {
      ok = net_session_send(ep, r->session, lane, r->snapshot, len, 0) != 0;
    }
    if (ok) {
      r->stats.snapshots++;
      r->stats.snapshot_bytes += len;
      if (!r->snapshot_flag) r->stats.unflagged++;
      // A caught-up snapshot had nothing more to carry, so the low sending rate comes from the
      // application and shouldn't be read as the path's limit.
      if (r->snapshot_flag) net_session_mark_app_limited(ep, r->session);
    } else {
      netcode_server_snapshot_unsent(s, slot);
      r->stats.send_failures++;
    }
  }
  if (r->chain_count && s->field) {
    // Field messages go out unreliably; a refused one is lost at once and its chains queued again.
    u32 first = s->field->connections[slot].first_sequence;
    for (u32 i = 0, at = 0; i < r->chain_count; at += m, ++i) {
      // Empty entries are skipped but still advance i and at, so first + i remains the sequence
      // number of the message at that position.
      if (!r->chain_len[i]) continue;
      if (net_session_send(ep, r->session, lane, r->chains + at, r->chain_len[i], 0)) {
        r->stats.fields++;
        r->stats.field_bytes += r->chain_len[i];
        continue;
      }
      r->stats.send_failures++;
      net_field_message_lost(s, slot, first + i);
    }
  }
  NetServerConnection* c = &s->connections[slot];
  if (c->in_use && c->admitted) {
    u8 msg[NET_RPC_MESSAGE_ROOM];
    for (;;) {
      u32 k = net_rpc_pack(&c->rpc_queue, msg, sizeof msg);
      if (!k) break;
      if (net_session_send(ep, r->session, lane, msg, k, 1)) {
        r->stats.rpcs++;
      } else {
        r->stats.send_failures++;
        break;
      }
    }
  }
  if (s->has_blocks && c->in_use && slot < s->blocks.connection_count) {
    NetBlockConnection* bc = &s->blocks.connections[slot];
    for (u32 k = 0; k < bc->count; ++k) {
      NetBlockEntry* e = &bc->ring[(bc->head + k) % NET_BLOCK_RING];
      if (e->sent) continue;
      // Stops at the first refusal, leaving this block and those behind it unsent for a later
      // pass, in ring order.
      if (!net_session_send(ep, r->session, lane, bc->buffer + e->offset, e->length, 1)) break;
      // Zero means not sent yet, so a send tick of zero is stored as 1.
      e->sent = l->send_tick ? l->send_tick : 1;
      r->stats.blocks++;
      r->stats.block_bytes += e->length;
    }
  }
}

// Work is claimed by endpoint, not by connection, so all sends on one endpoint come from a single
// lane.
void net_link_send(void* arg, u32 lane, u32 lanes) {
  NetLink* l = (NetLink*)arg;
  LaneBlocks blocks;
  // A pass of its own: the snapshot phase used this pass's connection claims.
  lane_blocks_begin(&blocks, l->endpoint_claims, l->endpoint_count, l->pass, lane, lanes);
  u32 e;
  while (lane_blocks_next(&blocks, &e)) {
    NetEndpoint* ep = l->endpoints[e];
    const u32* list = l->endpoint_slots + (u64)e * l->max_connections;
    for (u32 i = 0; i < l->endpoint_slot_count[e]; ++i) send_slot(l, ep, list[i]);
  }
}

// Adds the connections still in use to the sums kept from closed ones. It reads the rows without a
// lock, so it belongs outside the phases that change them.
void net_link_totals(const NetLink* l, NetLinkStats* out) {
  *out = l->totals;
  for (u32 i = 0; i < l->max_connections; ++i)
    if (l->rows[i].in_use) stats_add(out, &l->rows[i].stats);
}
