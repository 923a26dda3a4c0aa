// Connections as entities of the server world (joined and left markers, views, the owned ghosts
// of departed players), the session events of the server's endpoints, the client's intake, and the
// public operations: RPCs, the host's own connection, identities and statistics.
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_runtime_internal.h"
#include "engine/netcode/net_server_intake.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Components and systems

NetcodeRuntime::NetcodeConnectionIds netcode_register_connection_types(EcsWorld* w) {
  // The joined and left markers are registered with a size of one byte, which is why the code that
  // sets them passes the address of a single u8. The id of NetGhost isn't returned: the ghost term
  // in netcode_define_systems refers to that component by name.
  NetcodeRuntime::NetcodeConnectionIds ids;
  ids.connection = ecs_component_register(w, sizeof(NetConnection), alignof(NetConnection), "NetConnection");
  ids.joined = ecs_component_register(w, 1, 1, "NetConnectionJoined");
  ids.left = ecs_component_register(w, 1, 1, "NetConnectionLeft");
  ids.view = ecs_component_register(w, sizeof(NetView), alignof(NetView), "NetView");
  ecs_component_register(w, sizeof(NetGhost), alignof(NetGhost), "NetGhost");
  return ids;
}

// Gives null when the resource is absent, and the system bodies that call this then return without
// touching anything.
static NetcodeRuntime* runtime_of(EcsSystemRun* run, i32 slot) {
  NetcodeSelf* self = (NetcodeSelf*)run->resources[slot];
  return self ? self->runtime : nullptr;
}

// Destroys the ghosts owned by connections that left this frame (unless they are kept).
static void drop_owned_body(EcsSystemRun* run) {
  NetcodeRuntime* rt = runtime_of(run, 0);
  if (!rt) return;
  const NetGhost* ghosts = (const NetGhost*)ecs_iter_column(run, 0);
  if (!ghosts) return;
  for (i32 i = 0; i < run->count; ++i) {
    u32 owner = ghosts[i].owner;
    // An owner is a slot number plus one, and 0 is skipped as unowned. Owner 3 reads slot_left[2];
    // a value above max_connections would read past the slots in use.
    if (owner == 0 || owner > rt->max_connections) continue;
    if (rt->slot_left[owner - 1]) ecs_entity_destroy(run->world, run->entities[i]);
  }
}

// Copies each connection's view into its server row.
static void views_body(EcsSystemRun* run) {
  NetcodeRuntime* rt = runtime_of(run, 0);
  if (!rt) return;
  const NetConnection* conns = (const NetConnection*)ecs_iter_column(run, 0);
  const NetView* views = (const NetView*)ecs_iter_column(run, 1);
  if (!conns || !views) return;
  for (i32 i = 0; i < run->count; ++i) {
    u32 slot = conns[i].slot;
    if (slot >= rt->max_connections) continue;
    NetServerConnection* c = &rt->server->connections[slot];
    // The slot comes from component data, so it is checked against the range and then against a
    // live row before anything is written.
    if (!c->in_use) continue;
    c->view[0] = views[i].x;
    c->view[1] = views[i].y;
    c->view[2] = views[i].z;
    c->view[3] = views[i].w;
    // The first view of a row raises the count and later ones just overwrite the four values, so
    // the counter counts connections rather than updates. The atomic add keeps the total exact
    // under concurrent changes, but its relaxed order publishes nothing about the view itself.
    if (!c->has_view) {
      c->has_view = 1;
      __atomic_add_fetch(&rt->server->connections_with_view, 1, __ATOMIC_RELAXED);
    }
  }
}

// Removing the marker takes the entity out of this system's own query, so each new connection
// carries it for a limited time while its NetConnection stays.
static void joined_done_body(EcsSystemRun* run) {
  NetcodeRuntime* rt = runtime_of(run, 0);
  if (!rt) return;
  for (i32 i = 0; i < run->count; ++i) ecs_remove(run->world, run->entities[i], rt->ids.joined);
}

// Nothing in the runtime needs undoing here: netcode_check_ticket_player has already cleared the
// slot's entity and lowered the count when it set the left marker.
static void left_done_body(EcsSystemRun* run) {
  for (i32 i = 0; i < run->count; ++i) ecs_entity_destroy(run->world, run->entities[i]);
}

// Returns the system's index, or -1 when the definition fails. Negative is also what
// netcode_define_systems takes as not yet defined.
static i32 define(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, const char* name) {
  EcsSystem* s = ecs_system_define(w, body, terms, count, ECS_RUN_SINGLE, 1, name);
  if (!s) return -1;
  s->held_back = 1;
  return s->index;
}

void netcode_define_systems(NetcodeRuntime* rt) {
  // One index stands for all four systems, so a second call does nothing. It must be negative
  // before the first call, because 0 counts as a defined system.
  if (rt->sys_drop_owned >= 0) return;
  EcsWorld* w = rt->server_world;
  const EcsTerm self = EcsTerm{0, 0, "NetcodeSelf", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE};
  const EcsTerm ghost = EcsTerm{(i32)sizeof(NetGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                                ECS_TERM_COMPONENT};
  // The size and alignment describe the component that netcode_register_connection_types registers
  // under the same name. The alignment is a literal here and alignof there, so a change to the
  // struct's fields has to keep the two equal.
  const EcsTerm conn = EcsTerm{(i32)sizeof(NetConnection), 8, "NetConnection", (u16)ECS_ACCESS_IN,
                               (i16)ECS_OPER_AND, ECS_TERM_COMPONENT};
  const EcsTerm view = EcsTerm{(i32)sizeof(NetView), 4, "NetView", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                               ECS_TERM_COMPONENT};
  // A departed connection's entity keeps its old slot number until it is destroyed. Excluding it
  // keeps a stale view out of that slot's row, should the row be in use again.
  const EcsTerm not_left = EcsTerm{1, 1, "NetConnectionLeft", (u16)ECS_ACCESS_NONE, (i16)ECS_OPER_NOT,
                                   ECS_TERM_COMPONENT};
  const EcsTerm with_joined = EcsTerm{1, 1, "NetConnectionJoined", (u16)ECS_ACCESS_NONE, (i16)ECS_OPER_AND,
                                      ECS_TERM_COMPONENT};
  const EcsTerm with_left = EcsTerm{1, 1, "NetConnectionLeft", (u16)ECS_ACCESS_NONE, (i16)ECS_OPER_AND,
                                    ECS_TERM_COMPONENT};
  // The order of the component terms fixes the column numbers in the bodies: views_body reads conn
  // as column 0 and view as column 1, so reordering an array means changing its body too.
  EcsTerm drop[2] = {ghost, self};
  EcsTerm views[4] = {conn, view, not_left, self};
  EcsTerm joined[3] = {conn, with_joined, self};
  EcsTerm left[3] = {conn, with_left, self};
  // Resource terms come after the component terms; the bodies read them by their resource slot.
  rt->sys_drop_owned = define(w, drop_owned_body, drop, 2, "netcode_drop_owned");
  rt->sys_views = define(w, views_body, views, 4, "netcode_views");
  rt->sys_joined_done = define(w, joined_done_body, joined, 3, "netcode_joined_done");
  rt->sys_left_done = define(w, left_done_body, left, 3, "netcode_left_done");
}

// ---------------------------------------------------------------------------------------------
// Server events

static void close_session_of(NetcodeRuntime* rt, u32 slot, const char* reason) {
  NetLinkRow* r = &rt->link->rows[slot];
  if (!r->in_use) return;
  net_session_close(rt->endpoints[r->endpoint], r->session, reason);
}

// A connection on a platform path is admitted only when the path vouches for its peer.
static bool path_admits(NetcodeRuntime* rt, u32 endpoint, const NetEvent* ev) {
  // The first path that has this endpoint and a verify function decides. The path must be active,
  // the session's address must be known and verify must accept it; otherwise the session is closed
  // here and the caller drops the event.
  for (u32 i = 0; i < rt->path_total; ++i) {
    NetPlatformPath* p = &rt->paths[i];
    if (p->endpoint_index != endpoint || !p->verify) continue;
    NetAddress address;
    // Just the yes or no of verify is used; whatever it writes to this buffer is discarded on
    // return.
    u8 out[64];
    if (p->active && net_session_address(rt->endpoints[endpoint], ev->session, &address) &&
        p->verify(p->user, &address, out, sizeof out))
      return true;
    LOG_WARN("netcode", "netcode: a connection on platform path % is not the player its ticket was minted for", i);
    net_session_close(rt->endpoints[endpoint], ev->session, "not the ticket's player");
    return false;
  }
  // No path with a verify function owns this endpoint, so this check doesn't apply to the
  // connection.
  return true;
}

// Does more than check peers: it advances the loopback and platform endpoints, then drains the
// session events of every endpoint into the link. An arrival just has its client id recorded here,
// and netcode_add_connection_entity makes its entity later; a departure is fully unwound here
// except for destroying entities.
void netcode_check_ticket_player(NetcodeRuntime* rt) {
  if (rt->loop_endpoint) net_endpoint_update(rt->loop_endpoint, rt->now_us);
  netcode_ice_update(rt);
  for (u32 i = 0; i < rt->path_total; ++i) {
    NetPlatformPath* p = &rt->paths[i];
    // An inactive path misses its tick, but its endpoint is still updated.
    if (p->active && p->tick) p->tick(p->user, rt->now_us);
    net_endpoint_update(p->endpoint, rt->now_us);
  }
  EcsWorld* w = rt->server_world;
  u64 joined_id = rt->ids.joined, left_id = rt->ids.left;
  for (u32 e = 0; e < rt->endpoint_count; ++e) {
    NetEndpoint* ep = rt->endpoints[e];
    NetEvent ev;
    while (net_endpoint_poll_event(ep, &ev)) {
      // A refused connection must not reach net_link_accept, or it could be given a slot although
      // its session has just been closed.
      if (ev.type == NET_EVENT_CONNECTED && !path_admits(rt, e, &ev)) continue;
      u32 slot = net_link_accept(rt->link, e, &ev);
      if (slot == NETCODE_NONE) continue;
      if (ev.type == NET_EVENT_CONNECTED) {
        rt->slot_client[slot] = ev.client_id;
        continue;
      }
      // From here on the event is handled as a departure. A slot without an entity, such as one
      // whose session ended before its entity was made, has no marker or count to undo.
      if (!rt->slot_entity[slot]) continue;
      // Sets the flag that drop_owned_body reads: if slot 2 leaves, ghosts with owner 3 are
      // destroyed. With keep_owned the flag stays clear and the ghosts live on. The test of
      // slot_left keeps a slot from being counted twice while its flag is still set.
      if (!rt->sv.keep_owned && !rt->slot_left[slot]) {
        rt->slot_left[slot] = 1;
        rt->left_count++;
      }
      u64 entity = rt->slot_entity[slot];
      // The entity may already have been destroyed elsewhere. The slot and the count are still
      // cleared below in that case.
      if (ecs_is_alive(w, entity)) {
        ecs_remove(w, entity, joined_id);
        u8 one = 1;
        ecs_set(w, entity, left_id, &one);
      }
      // Detaches the slot at once, while the entity itself lives on with its left marker until
      // left_done_body destroys it.
      rt->slot_entity[slot] = 0;
      rt->connection_count--;
    }
  }
}

void netcode_host_events(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  // The host step comes first: after a receive pass, net_host_flush matches the ATTACH messages
  // waiting across lanes, so that is done before session events are polled.
  if (rt->host) net_host_flush(rt->host);
  netcode_check_ticket_player(rt);
}

// Relies on netcode_check_ticket_player having stored the slot's client id, which goes into the
// NetConnection made here.
void netcode_add_connection_entity(NetcodeRuntime* rt) {
  EcsWorld* w = rt->server_world;
  u64 conn_id = rt->ids.connection, joined_id = rt->ids.joined;
  for (u32 i = 0; i < rt->link->joined_count; ++i) {
    u32 slot = rt->link->joined[i];
    const NetServerConnection* c = &rt->server->connections[slot];
    // A verified subject: the one a login token proved (under require_identity a connection is
    // admitted only after its token verified) or the host's own seat.
    if (rt->sv.require_identity && c->admitted && c->id_length) {
      // Looks for an older connection of the same player, so that the newest one wins. Slots
      // without an entity are passed over.
      for (u32 k = 0; k < rt->max_connections; ++k) {
        if (k == slot || !rt->slot_entity[k]) continue;
        const NetServerConnection* o = &rt->server->connections[k];
        // The lengths are compared before the bytes, so "ab" never matches "abc" and memcmp stays
        // within both identities.
        if (!o->admitted || o->id_length != c->id_length || memcmp(o->identity, c->identity, c->id_length) != 0)
          continue;
        // This closes the session and nothing else. Slot k keeps its entity and its place in
        // connection_count until netcode_check_ticket_player handles an event for it.
        if (rt->listening && rt->link->rows[k].in_use) close_session_of(rt, k, "the player joined again");
      }
    }
    u64 e = ecs_entity_new(w);
    NetConnection nc{slot, 0, rt->slot_client[slot]};
    ecs_set(w, e, conn_id, &nc);
    u8 one = 1;
    ecs_set(w, e, joined_id, &one);
    rt->slot_entity[slot] = e;
    rt->connection_count++;
  }
}

void netcode_joined_phase(void* arg, u32, u32) { netcode_add_connection_entity((NetcodeRuntime*)arg); }

// ---------------------------------------------------------------------------------------------
// Client intake

void netcode_client_receive(NetcodeRuntime* rt) {
  // Session events are drained before messages, so the state is up to date when the messages are
  // decoded.
  NetEndpoint* ep = rt->client_endpoint;
  if (!ep) return;
  net_endpoint_update(ep, rt->now_us);
  NetEvent ev;
  while (net_endpoint_poll_event(ep, &ev)) {
    if (ev.type == NET_EVENT_CONNECTED) {
      rt->state = NETCODE_RUNNING;
      continue;
    }
    if (ev.type == NET_EVENT_MOVED) continue;  // the session goes on over another carrier
    // Holds 64 bytes of reason and a terminator. A reason of 80 bytes is cut to 64, and the zero
    // goes to reason[64].
    char reason[65];
    u32 n = ev.reason_length < 64 ? ev.reason_length : 64;
    memcpy(reason, ev.reason, n);
    reason[n] = 0;
    netcode_keep_error(rt, reason);
    LOG_WARN("netcode", "netcode: disconnected: error % by % '%'", ev.code, ev.remote ? "the server" : "us", reason);
    rt->state = NETCODE_FAILED;
  }
  NetcodeSender* s = rt->sender;
  NetMessage m;
  while (net_endpoint_poll_message(ep, &m)) {
    // The length test also protects the read of the first byte below.
    if (m.lane != rt->lane || m.length == 0) continue;
    // Reliable messages are counted without their bytes. Unreliable ones are split by their first
    // byte into field messages and the rest, each with its own byte total.
    if (s) {
      if (m.reliable) {
        s->recv_reliable++;
      } else if (m.bytes[0] == NET_MSG_FIELD) {
        s->recv_fields++;
        s->recv_field_bytes += m.length;
      } else {
        s->recv_unreliable++;
        s->recv_unreliable_bytes += m.length;
      }
    }
    // The replay is handed the message before it is decoded, so malformed messages reach it as
    // well.
    net_replay_client_received(rt->client, m.bytes, m.length);
    if (!netcode_client_on_message(rt->client, m.bytes, m.length)) {
      if (s) s->recv_malformed++;
      // One malformed message closes its session, though the loop goes on to poll what is left.
      net_session_close(ep, m.session, "malformed netcode message");
    }
  }
}

void netcode_client_receive_phase(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  if (rt->client_active) netcode_client_receive(rt);
  if (rt->client) {
    // Copied whenever a client exists, even if it isn't active, and after the intake, so the
    // messages above are handled before this frame's values are stored.
    rt->client->frame_dt = rt->frame_dt;
    rt->client->now_us = rt->now_us;
  }
}

// ---------------------------------------------------------------------------------------------
// Public operations

void netcode_send_rpc(NetcodeRuntime* rt, u32 target, const NetComponentDesc* type, const void* payload) {
  // Room for 4 + 320 + 16 = 340 bytes. A type whose record can be larger gets a buffer from the
  // runtime's allocator, which the last line of the function frees.
  u8 record[4 + 5 * 64 + 16];
  u8* buf =
      net_rpc_record_capacity(type) <= sizeof record ? record : (u8*)netcode_alloc(rt, net_rpc_record_capacity(type));
  if (target == NETCODE_TO_SERVER) {
    // Without a client, an RPC to the server is dropped silently.
    if (rt->client) {
      NetEntityMap map = net_client_entity_map(rt->client);
      u32 n = net_rpc_encode(&rt->client->rpcs, type, payload, &map, buf);
      net_rpc_queue_append(&rt->client->rpc_outbox, buf, n, (Allocator*)rt->alloc);
    }
  } else if (rt->server) {
    NetEntityMap map{rt->server, netcode_server_ghost_from_entity, netcode_server_entity_from_ghost};
    // The record is encoded once, and the same bytes are queued for every matching slot. A target
    // that is neither NETCODE_TO_ALL nor a slot in use queues nothing.
    u32 n = net_rpc_encode(&rt->server->rpcs, type, payload, &map, buf);
    for (u32 slot = 0; slot < rt->max_connections; ++slot) {
      if (target != NETCODE_TO_ALL && slot != target) continue;
      if (!rt->server->connections[slot].in_use) continue;
      netcode_server_queue_rpc(rt->server, slot, buf, n);
    }
  }
  if (buf != record) netcode_free(rt, buf);
}

u32 netcode_local_connection(const NetcodeRuntime* rt) {
  if (!rt->loopback) return NETCODE_NONE;
  // The entity has to be tested too, because slot_client keeps its last value after a connection
  // leaves.
  for (u32 i = 0; i < rt->max_connections; ++i)
    if (rt->slot_entity[i] && rt->slot_client[i] == NETCODE_HOST_PLAYER) return i;
  return NETCODE_NONE;
}

bool netcode_connection_info(const NetcodeRuntime* rt, u32 slot, NetConnectionInfo* out) {
  // Cleared first, so a false result leaves null pointers and zero lengths.
  memset(out, 0, sizeof *out);
  if (!rt->server || slot >= rt->max_connections) return false;
  const NetServerConnection* c = &rt->server->connections[slot];
  if (!c->in_use || !c->admitted || !c->id_length || !c->identity) return false;
  // Both strings point into the server's identity storage, with the name at a fixed offset in the
  // same block. They are not copies, so they last no longer than that storage; use the lengths
  // given with them.
  out->subject = (const char*)c->identity;
  out->subject_len = c->id_length;
  out->name = (const char*)c->identity + NET_SERVER_IDENTITY_NAME_AT;
  out->name_len = c->name_length;
  return true;
}

NetcodeStats* netcode_stats(NetcodeStats* out, const NetcodeRuntime* rt) {
  memset(out, 0, sizeof *out);
  out->state = netcode_state(rt);
  out->connection_count = rt->connection_count;
  if (rt->server) out->tick = rt->server_tick;
  if (rt->link) {
    NetLinkStats t;
    net_link_totals(rt->link, &t);
    out->snapshots = t.snapshots;
    out->snapshot_bytes = t.snapshot_bytes;
    out->fields = t.fields;
    out->field_bytes = t.field_bytes;
    out->starved = t.starved;
    out->send_failures = t.send_failures;
    out->unflagged = t.unflagged;
    out->fragmented = t.fragmented;
    out->rpcs = t.rpcs;
    out->blocks = t.blocks;
    out->block_bytes = t.block_bytes;
    out->refused_malformed = t.refused_malformed;
    out->refused_types = t.refused_types;
    out->refused_login = t.refused_login;
    out->refused_full = rt->link->refused_full;
    out->granted = t.granted;
    // A row counts as starving once its starve value reaches one second's worth of snapshots: at
    // 20 per second, 19 doesn't count and 20 does.
    u32 per_second = net_link_snapshots_per_second(rt->link->net_interval, rt->tick_us);
    for (u32 i = 0; i < rt->max_connections; ++i)
      if (rt->link->rows[i].in_use && rt->link->rows[i].starve >= per_second) out->starving_now++;
  }
  // A process with both a server and a client keeps the server's tick set above.
  if (rt->client && !rt->server) out->tick = rt->client->ack_tick;
  if (rt->sender) {
    out->recv_unreliable = rt->sender->recv_unreliable;
    out->recv_unreliable_bytes = rt->sender->recv_unreliable_bytes;
    out->recv_fields = rt->sender->recv_fields;
    out->recv_field_bytes = rt->sender->recv_field_bytes;
    out->recv_reliable = rt->sender->recv_reliable;
    out->recv_malformed = rt->sender->recv_malformed;
    out->send_failures_client = rt->sender->send_failures;
  }
  if (rt->client_endpoint && rt->client_started) {
    NetEndpoint* ep = rt->client_endpoint;
    net_session_stats(ep, ep->main_session, &out->session);
    NetSession* s = net_session_get(ep, ep->main_session);
    // The main session may no longer exist, and the carrier is then reported as 0.
    out->carrier = s ? s->kind : 0;
  }
  if (rt->host) {
    // Sums the sessions that still hold a slot, across all of the host's lanes. These totals can
    // therefore fall when a session's slot becomes free.
    for (u32 i = 0; i < rt->host->lane_count; ++i) {
      NetEndpoint* ep = net_host_endpoint(rt->host, i);
      for (u32 k = 0; k < ep->slot_count; ++k) {
        NetSession* s = net_session_at(ep, k);
        if (!s || s->state == NET_SESSION_FREE) continue;
        out->host_bytes_in += s->bytes_received;
        out->host_bytes_out += s->bytes_sent;
      }
    }
  }
  return out;
}
