/*
 * Carries table tools, chat and player names between the game and the netcode. Outgoing tool
 * messages go through the link filled by tt_room_tools_link, whose send callback repacks them as
 * RPCs. Incoming ones are taken by each_received, which the per-frame functions call once per RPC
 * type, handing each message to the tools, chat or name code. On the host, tt_room_filter_received
 * runs before messages are taken. The names frame also rebuilds the four seat names from the
 * cursors, which tt_room_cursors gathers for either role.
 */
#include "tabletop/rooms/tt_room_messages.h"

#include <string.h>

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/rooms/tt_room_names.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_table_tools.h"

namespace {

const char* kNamesResource = "TtRoomNamesState";
// Bounds the cursor array on the stack in tt_room_names_frame, and as an index there also stands
// for "no own cursor".
constexpr u32 TT_ROOM_CURSORS_MAX = 64;

// The registered component of an RPC type in a registry, 0 when it has none.
u64 rpc_component(const NetRpcRegistry* rpcs, const NetComponentDesc* desc) {
  // Types are matched by the descriptor's address, so a caller must pass the registered descriptor
  // object itself, not an equal copy.
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == desc) return rpcs->component_ids[i];
  return 0;
}

// Calls `take(payload, connection)` for every received RPC of `desc` not taken before. A client's
// received messages stay in the flushed range for exactly one frame; the host's server keeps its
// messages until its next tick (possibly frames later), so each one taken there is destroyed.
template <typename T, typename Fn>
u32 each_received(TtNet* net, const NetComponentDesc* desc, Fn take) {
  if (!tt_room_netcode_running(net)) return 0;
  u32 taken = 0;
  if (net->is_client) {
    NetcodeClient* client = net->runtime->client;
    if (!client || !client->world) return 0;
    const NetRpcRegistry* rpcs = &client->rpcs;
    const u64 id = rpc_component(rpcs, desc);
    // Messages past the flushed mark are left for a later frame. Nothing marks the ones taken
    // here, so on a client a second call for the same type within one frame would deliver them
    // again.
    const u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
    for (u32 i = 0; id && i < end; ++i) {
      const T* m = (const T*)ecs_get(client->world, rpcs->received[i], id);
      if (!m) continue;
      T copy = *m;
      // A client's messages have no connection number; the first value past the valid range stands
      // in for it.
      take(&copy, TT_NET_MAX_CONNS);
      taken++;
    }
    return taken;
  }
  EcsWorld* sw = net->server_world;
  NetcodeServer* server = net->runtime->server;
  if (!sw || !server) return 0;
  NetRpcRegistry* rpcs = &server->rpcs;
  const u64 id = rpc_component(rpcs, desc);
  for (u32 i = 0; id && i < rpcs->received_count; ++i) {
    const u64 e = rpcs->received[i];
    // Entities destroyed by an earlier call may still be listed in received, so dead ones are
    // passed over.
    if (!ecs_is_alive(sw, e)) continue;
    const T* m = (const T*)ecs_get(sw, e, id);
    const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(sw, e, rpcs->received_id);
    if (!m || !from) continue;
    T copy = *m;
    const u32 connection = from->connection;
    // Payload and connection are copied out first, because m and from point into the entity's
    // storage. Destroying before the call also means the message is gone whatever `take` does.
    ecs_entity_destroy(sw, e);
    take(&copy, connection);
    taken++;
  }
  return taken;
}

void link_send(void* user, u32 target, u32 kind, const void* payload, u32 size) {
  TtNet* net = (TtNet*)user;
  // Checked again at each send, since the link is a snapshot and the session may have stopped
  // after it was filled.
  if (!tt_room_netcode_running(net)) return;
  const u32 to = target == TT_TOOLS_TO_HOST ? NETCODE_TO_SERVER : target;
  // The host must name one real connection per call; any other target is dropped without a report.
  if (!net->is_client && to >= TT_NET_MAX_CONNS) return;
  switch (kind) {
    case TT_TOOL_MSG_DRAW: {
      // The payload arrives untyped, so its size is the one check that it fits the kind; a
      // mismatch sends nothing. The other kinds do the same.
      if (size != sizeof(TtToolDrawMsg)) return;
      const TtToolDrawMsg* m = (const TtToolDrawMsg*)payload;
      TtNetDrawRpc r = {};
      r.op = m->op;
      r.id = m->id;
      r.kind = m->kind;
      r.seat = m->seat;
      r.color_idx = m->color;
      // The count is limited before the loop so that neither point array is overrun; points not
      // used stay zero from the initialiser.
      r.count = m->count < TT_STROKE_POINTS ? m->count : TT_STROKE_POINTS;
      for (u32 i = 0; i < r.count; ++i) {
        r.pts_x[i] = m->x[i];
        r.pts_z[i] = m->z[i];
      }
      netcode_send_rpc(net->runtime, to, &tt_net_draw_rpc_desc, &r);
    } break;
    case TT_TOOL_MSG_PING: {
      if (size != sizeof(TtToolPingMsg)) return;
      const TtToolPingMsg* m = (const TtToolPingMsg*)payload;
      TtNetPingRpc r = {m->seat, v3{m->x, m->y, m->z}};
      netcode_send_rpc(net->runtime, to, &tt_net_ping_rpc_desc, &r);
    } break;
    case TT_TOOL_MSG_CHAT: {
      if (size != sizeof(TtToolChatMsg)) return;
      const TtToolChatMsg* m = (const TtToolChatMsg*)payload;
      TtNetChatRpc r = {};
      r.seat = m->seat;
      // At most 31 bytes of name and 127 of text are copied, stopping at a terminator; what
      // follows stays zero.
      memcpy(r.sender_bytes, m->name, strnlen(m->name, 31));
      memcpy(r.text_bytes, m->text, strnlen(m->text, 127));
      netcode_send_rpc(net->runtime, to, &tt_net_chat_rpc_desc, &r);
    } break;
    case TT_TOOL_MSG_RULES: {
      if (size != sizeof(TtToolRulesMsg)) return;
      const TtToolRulesMsg* m = (const TtToolRulesMsg*)payload;
      TtNetRulesRpc r = {};
      r.len = m->length < TT_RULES_MSG_MAX ? m->length : TT_RULES_MSG_MAX;
      // Rules text travels by length, not by terminator, so r.len must be limited before this
      // copy.
      memcpy(r.text_bytes, m->text, r.len);
      netcode_send_rpc(net->runtime, to, &tt_net_rules_rpc_desc, &r);
    } break;
    default: break;
  }
}

u32 bytes_used(const char* bytes, u32 size) {
  // Stops at the size, because a name filling its field has no terminator.
  u32 n = 0;
  while (n < size && bytes[n]) ++n;
  return n;
}

TtPlayerName cleaned(const char* bytes, u32 size) { return tt_player_name_sanitize(bytes, bytes_used(bytes, size)); }

}  // namespace

TtRoomNamesState* tt_room_names_state(EcsWorld* world) {
  if (!world) return nullptr;
  u32 index = ecs_resource_find(world, kNamesResource);
  // Index 0 means the resource is missing. The new state is cleared by hand, which starts the
  // resend timer at 0.
  if (!index) {
    index = ecs_resource_add(world, sizeof(TtRoomNamesState), alignof(TtRoomNamesState), kNamesResource);
    if (!index) return nullptr;
    TtRoomNamesState* s = (TtRoomNamesState*)ecs_resource_ensure(world, index);
    if (s) memset(s, 0, sizeof(*s));
    return s;
  }
  void* data = ecs_resource_get(world, index);
  return (TtRoomNamesState*)(data ? data : ecs_resource_ensure(world, index));
}

u32 tt_room_cursors(TtNet* net, TtNetCursor* out, u32 capacity, u32* own) {
  // Set before the early returns so that `own` reads as "none" on each path where it is not found.
  // On a host it stays at capacity: the local cursor is not looked up here.
  if (own) *own = capacity;
  if (!net || !net->online || !net->runtime) return 0;
  if (net->is_client) return tt_net_client_cursors(net, out, capacity, own);
  EcsWorld* sw = net->server_world;
  if (!sw) return 0;
  const u64 cursor_id = ecs_component_register(sw, tt_net_cursor_desc.size, tt_net_cursor_desc.align,
                                               tt_net_cursor_desc.name);
  EcsQuery query;
  const EcsTerm terms[2] = {EcsIn(NetGhost), EcsIn(TtNetCursor)};
  memset(&query, 0, sizeof(query));
  ecs_query_init(&query, sw, terms, 2);
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, &query);
  while (ecs_iter_next(&it))
    for (i32 r = 0; r < it.count; ++r) {
      const TtNetCursor* c = (const TtNetCursor*)ecs_get(sw, it.entities[r], cursor_id);
      // Cursors beyond the capacity are dropped, and the result counts those written, not those
      // found.
      if (c && n < capacity) out[n++] = *c;
    }
  return n;
}

bool tt_room_netcode_running(const TtNet* net) {
  // Being online with a runtime is not enough: while the runtime is in any other state, the
  // message functions here do nothing.
  return net && net->online && net->runtime && netcode_state(net->runtime) == NETCODE_RUNNING;
}

void tt_room_tools_link(TtNet* net, TtToolsLink* out) {
  // Cleared first, so a caller whose netcode is not running gets running 0, no send callback and
  // no slots.
  memset(out, 0, sizeof(*out));
  if (!tt_room_netcode_running(net)) return;
  out->running = 1;
  out->is_client = net->is_client ? 1u : 0u;
  out->user = net;
  out->send = link_send;
  out->local_seat = net->local_seat;
  // The slot table describes the host's connections; a client's link keeps it zero.
  if (net->is_client || !net->conns) return;
  for (u32 b = 0; b < TT_NET_MAX_CONNS && b < TT_TOOLS_PEER_SLOTS; ++b) {
    const TtNetConn* c = &net->conns[b];
    if (!c->active || c->removed) continue;
    // Bit b stands for connection b: with connections 0 and 2 active, slot_in_use is 5. Removed
    // players get no bit even while their connection is still active.
    out->slot_in_use |= 1u << b;
    if (c->local) out->slot_local |= 1u << b;
    out->slot_seat[b] = c->seat;
  }
}

void tt_room_filter_received(TtNet* net) {
  if (tt_room_netcode_running(net) && !net->is_client && net->conns) tt_net_rpc_filter(net);
}

void tt_room_names_frame(TtNet* net, TtPlayerNames* names, const TtSettings* settings, const TtPlayerName* display,
                         TtRoomNamesState* state, f32 dt) {
  const TtPlayerName guest = tt_player_name_sanitize("Guest", 5);
  const TtPlayerName own_name = display ? *display : guest;
  EcsWorld* nw = net && net->online && net->runtime ? (net->is_client ? net->world : net->server_world) : nullptr;
  if (!tt_room_netcode_running(net) || !nw) {
    if (names) {
      for (u32 s = 0; s < 4; ++s) names->seat_names[s] = settings ? settings->hotseat_names[s] : TtPlayerName{};
      // Only the first seat falls back to the player's own name; other seats without a hotseat
      // name stay empty.
      if (!names->seat_names[0].length) names->seat_names[0] = own_name;
    }
    return;
  }
  // 1. The host keeps each connection's name: its guests' as they send them, its own player's display name.
  if (!net->is_client && net->conns) {
    // Must come before the names are taken, since each_received destroys what it hands over and
    // the filter could no longer see it.
    tt_room_filter_received(net);
    each_received<TtNetNameRpc>(net, &tt_net_name_rpc_desc,
                                [&](const TtNetNameRpc* m, u32 connection) { tt_net_name_receive(net, m, connection); });
    const u32 local = netcode_local_connection(net->runtime);
    // The host's own player is named directly, with no RPC, and again each frame so that a changed
    // display name is picked up. The range test comes first because it guards the index into
    // conns.
    if (!net->is_dedicated && local < TT_NET_MAX_CONNS && net->conns[local].local) net->conns[local].name = own_name;
  }
  // 2. and 3. A client's resend while the host shows another name on its cursor.
  f32 scratch = 0.0f;
  // Without a state the timer starts at 0 in each call, so no waiting time carries over to the
  // next frame.
  f32* timer = state ? &state->resend_timer : &scratch;
  TtNetCursor cursors[TT_ROOM_CURSORS_MAX];
  u32 own = TT_ROOM_CURSORS_MAX;
  const u32 count = tt_room_cursors(net, cursors, TT_ROOM_CURSORS_MAX, &own);
  // `own` is below count only when the client's own cursor is in the list; until then there is no
  // shown name to compare with.
  if (net->is_client && own < count) {
    TtNetNameRpc out;
    if (tt_net_name_resend(timer, dt, cursors[own].name_bytes, sizeof(cursors[own].name_bytes), &own_name, &out))
      netcode_send_rpc(net->runtime, NETCODE_TO_SERVER, &tt_net_name_rpc_desc, &out);
  } else {
    *timer -= dt;
    // The wait keeps running down without an own cursor, stopping at 0: 0.01 left and a frame of
    // 0.016 gives 0, not -0.006. The negated test also resets a NaN.
    if (!(*timer > 0.0f)) *timer = 0.0f;
  }
  // The four seats from the seated cursors.
  if (!names) return;
  // Cleared on each frame, so the name of a player who left or changed seat does not linger.
  for (u32 s = 0; s < 4; ++s) names->seat_names[s] = TtPlayerName{};
  for (u32 i = 0; i < count; ++i) {
    const TtNetCursor* c = &cursors[i];
    if (c->seat >= 4 || (c->conn_id & TT_NET_CONN_REMOVED)) continue;
    const TtPlayerName name = cleaned(c->name_bytes, sizeof(c->name_bytes));
    // A seated player whose name cleans to nothing becomes "Guest", while an empty seat keeps
    // length 0; that tells the two apart. If two cursors claim one seat, the later in the list
    // wins.
    names->seat_names[c->seat] = name.length ? name : guest;
  }
}

u32 tt_room_chat_frame(TtNet* net, EcsWorld* game_world, TtToolsLink* link) {
  if (!game_world || !tt_room_netcode_running(net)) return 0;
  if (!net->is_client) tt_room_filter_received(net);
  u32 posted = 0;
  each_received<TtNetChatRpc>(net, &tt_net_chat_rpc_desc, [&](const TtNetChatRpc* m, u32 connection) {
    // A line that is turned down is neither counted nor passed to the scripts, though on the host
    // its message is used up all the same.
    if (!tt_chat_receive_line(game_world, net, link, m, connection)) return;
    posted++;
    // The line as posted (after the host's correction) reaches the table's scripts.
    const TtToolsState* t = tt_tools_state(game_world);
    if (t && t->chat_count) {
      // The line just posted is the last in the list, at index 4 when chat_count is 5. It has to
      // be read here, before the next message adds another.
      const TtChatLine* line = &t->chat_lines[t->chat_count - 1];
      tt_script_push_chat(game_world, line->seat, line->name.value, line->text.value);
    }
  });
  return posted;
}

u32 tt_room_tools_frame(TtNet* net, EcsWorld* game_world, TtToolsLink* link) {
  if (!game_world || !tt_tools_state(game_world) || !tt_room_netcode_running(net)) return 0;
  if (!net->is_client) tt_room_filter_received(net);
  u32 applied = 0;
  // Drawings are handled first, then pings, then rules, so the order of arrival holds within a
  // type but not between types. Chat is left to tt_room_chat_frame.
  applied += each_received<TtNetDrawRpc>(net, &tt_net_draw_rpc_desc, [&](const TtNetDrawRpc* r, u32 connection) {
    TtToolDrawMsg m = {};
    m.op = r->op;
    m.id = r->id;
    m.kind = r->kind;
    m.seat = r->seat;
    m.color = r->color_idx;
    // The count comes from another machine and is limited again here before it indexes the point
    // arrays.
    m.count = r->count < TT_STROKE_POINTS ? r->count : TT_STROKE_POINTS;
    for (u32 i = 0; i < m.count; ++i) {
      m.x[i] = r->pts_x[i];
      m.z[i] = r->pts_z[i];
    }
    tt_tools_receive_draw(link, game_world, &m, connection);
  });
  applied += each_received<TtNetPingRpc>(net, &tt_net_ping_rpc_desc, [&](const TtNetPingRpc* r, u32 connection) {
    TtToolPingMsg m = {r->seat, r->pos.x, r->pos.y, r->pos.z};
    tt_tools_receive_ping(link, game_world, &m, connection);
  });
  applied += each_received<TtNetRulesRpc>(net, &tt_net_rules_rpc_desc, [&](const TtNetRulesRpc* r, u32 connection) {
    TtToolRulesMsg m = {};
    // Limited on arrival as well as on sending, since the copy below trusts this length.
    m.length = r->len < TT_RULES_MSG_MAX ? r->len : TT_RULES_MSG_MAX;
    memcpy(m.text, r->text_bytes, m.length);
    tt_tools_receive_rules(link, game_world, &m, connection);
  });
  // Counts the messages handed on, whether or not the tools accepted them.
  return applied;
}
