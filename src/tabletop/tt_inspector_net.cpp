// Inspector edits and table styles between players: the pending ones sent once a frame, the received
// ones found by table id, checked field by field and applied with the same piece operations as a
// local edit, and passed on by the host.
#include "tabletop/tt_inspector_net.h"

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_table.h"

#include <math.h>
#include <string.h>

namespace {

const f32 kSizes[4][2] = {{1.2f, 0.8f}, {1.8f, 1.2f}, {2.4f, 1.5f}, {3.0f, 1.8f}};

// The bytes before the first NUL, at most `capacity` - 1.
u32 text_length(const char* bytes, u32 capacity) {
  u32 n = 0;
  while (n < capacity - 1 && bytes[n]) ++n;
  return n;
}

bool net_running(const TtNet* net) {
  return net && net->online && net->runtime && netcode_state(net->runtime) == NETCODE_RUNNING;
}

// The registered component of an RPC type, 0 when the registry has none.
u64 rpc_component(const NetRpcRegistry* rpcs, const NetComponentDesc* desc) {
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == desc) return rpcs->component_ids[i];
  return 0;
}

// A client sends to its host; the host (or a dedicated server) to every connected player but its
// own local slot and `except`.
void send_rpc(TtNet* net, const NetComponentDesc* desc, const void* payload, u32 except) {
  if (net->is_client) {
    netcode_send_rpc(net->runtime, NETCODE_TO_SERVER, desc, payload);
    return;
  }
  if (!net->conns) return;
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    const TtNetConn* c = &net->conns[b];
    if (b != except && c->active && !c->local) netcode_send_rpc(net->runtime, b, desc, payload);
  }
}

}  // namespace

void tt_inspector_take_table_style(EcsWorld* world) {
  TtInspectorState* s = tt_inspector_state(world);
  TableStyle* style = tt_table_style_find(world);
  if (!s || !style || !style->rebuild) return;
  tt_inspector_table_style_to_rpc(style, &s->style_out);
  s->style_pending = 1;
  style->rebuild = 0;
}

void tt_inspector_relay_rpc(TtNet* net, const TtNetInspectRpc* message, u32 sender) {
  if (!net_running(net) || net->is_client || !message) return;
  send_rpc(net, &tt_net_inspect_rpc_desc, message, sender);
}

void tt_inspector_net_update(TtNet* net, EcsWorld* world, RendererState* renderer, TtMeshes* meshes, EcsQuery* pieces) {
  if (!world) return;
  TtInspectorState* s = tt_inspector_state(world);
  TableStyle* style = tt_table_style_find(world);
  if (!net_running(net)) {
    // Nothing made while no network game runs is sent later.
    if (s) s->edit_pending = s->style_pending = 0;
    if (style) style->rebuild = 0;
    return;
  }
  if (s && s->edit_pending) {
    send_rpc(net, &tt_net_inspect_rpc_desc, &s->edit_out, TT_NET_MAX_CONNS);
    s->edit_pending = 0;
  }
  TtNetTableCustomRpc changed;
  if (s) {
    tt_inspector_take_table_style(world);
    if (s->style_pending) send_rpc(net, &tt_net_table_custom_rpc_desc, &s->style_out, TT_NET_MAX_CONNS);
    s->style_pending = 0;
  } else if (style && style->rebuild) {
    tt_inspector_table_style_to_rpc(style, &changed);
    send_rpc(net, &tt_net_table_custom_rpc_desc, &changed, TT_NET_MAX_CONNS);
    style->rebuild = 0;
  }

  if (net->is_client) {
    NetcodeClient* client = net->runtime->client;
    if (!client || !client->world) return;
    const NetRpcRegistry* rpcs = &client->rpcs;
    u64 edit_id = rpc_component(rpcs, &tt_net_inspect_rpc_desc);
    u64 table_id = rpc_component(rpcs, &tt_net_table_custom_rpc_desc);
    // Each received message is in this range for exactly one frame (the client flushes it next).
    u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
    for (u32 i = 0; i < end; ++i) {
      u64 e = rpcs->received[i];
      if (!ecs_is_alive(client->world, e)) continue;
      if (const TtNetInspectRpc* m = edit_id ? (const TtNetInspectRpc*)ecs_get(client->world, e, edit_id) : nullptr) {
        TtNetInspectRpc copy = *m;
        tt_inspector_apply_rpc(world, renderer, pieces, &copy);
      } else if (const TtNetTableCustomRpc* t =
                     table_id ? (const TtNetTableCustomRpc*)ecs_get(client->world, e, table_id) : nullptr) {
        TtNetTableCustomRpc copy = *t;
        tt_inspector_apply_table_rpc(world, meshes, &copy);
      }
    }
    return;
  }

  EcsWorld* sw = net->server_world;
  NetcodeServer* server = net->runtime->server;
  if (!sw || !server) return;
  NetRpcRegistry* rpcs = &server->rpcs;
  u64 edit_id = rpc_component(rpcs, &tt_net_inspect_rpc_desc);
  u64 table_id = rpc_component(rpcs, &tt_net_table_custom_rpc_desc);
  for (u32 i = 0; i < rpcs->received_count; ++i) {
    u64 e = rpcs->received[i];
    if (!ecs_is_alive(sw, e)) continue;
    const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(sw, e, rpcs->received_id);
    if (!from) continue;
    const TtNetInspectRpc* m = edit_id ? (const TtNetInspectRpc*)ecs_get(sw, e, edit_id) : nullptr;
    const TtNetTableCustomRpc* t = table_id ? (const TtNetTableCustomRpc*)ecs_get(sw, e, table_id) : nullptr;
    if (!m && !t) continue;
    u32 sender = from->connection;
    if (m) {
      TtNetInspectRpc copy = *m;
      // A player edits only what it could pick up: not a piece in another seat's hand nor in
      // another seat's hidden zone (a move and a face-up flag would show it to everyone).
      if (tt_inspector_sender_may_edit(net, world, pieces, &copy, sender)) {
        tt_inspector_apply_rpc(world, renderer, pieces, &copy);
        tt_inspector_relay_rpc(net, &copy, sender);
      }
    } else {
      TtNetTableCustomRpc copy = *t;
      tt_inspector_apply_table_rpc(world, meshes, &copy);
      send_rpc(net, &tt_net_table_custom_rpc_desc, &copy, sender);
    }
    // Taken once: the server keeps its received messages until its next tick, which may come
    // after more than one frame.
    ecs_entity_destroy(sw, e);
  }
}

bool tt_inspector_sender_may_edit(const TtNet* net, EcsWorld* world, EcsQuery* pieces, const TtNetInspectRpc* m,
                                  u32 sender) {
  if (!net || !net->conns || sender >= TT_NET_MAX_CONNS || !world || !pieces || !m) return false;
  u64 e = tt_inspector_find_piece(world, pieces, (u64)m->piece_id_lo | ((u64)m->piece_id_hi << 32));
  // A piece this table does not hold is left to the apply step, which ignores it.
  return !e || tt_net_pick_filter(world, e, net->conns[sender].seat);
}

bool tt_inspector_apply_rpc(EcsWorld* world, RendererState* renderer, EcsQuery* pieces, const TtNetInspectRpc* m) {
  if (!world || !pieces || !m) return false;
  u64 id = (u64)m->piece_id_lo | ((u64)m->piece_id_hi << 32);
  u64 e = tt_inspector_find_piece(world, pieces, id);
  if (!e || !ecs_is_alive(world, e)) return false;
  u64 piece_id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, e, piece_id);
  if (!p) return false;
  ecs_modified(world, e, piece_id);
  v3 pos = m->pos;
  tt_piece_set_pose(world, e, &pos, m->rot);
  p = (TablePiece*)ecs_get(world, e, piece_id);
  f32 current = p->user_scale > 0 ? p->user_scale : 1.0f;
  if (m->scale >= 0.25f && m->scale <= 4.0f && fabsf(m->scale - current) > 0.001f) tt_piece_set_scale(world, e, m->scale);
  tt_piece_set_locked(world, e, (m->flags & TT_INSPECT_LOCKED) != 0);
  p = (TablePiece*)ecs_get(world, e, piece_id);
  p->face_up = (m->flags & TT_INSPECT_FACE_UP) ? 1 : 0;
  tt_piece_set_color(world, renderer, e, m->tint_rgba);
  if (m->flags & TT_INSPECT_HAS_VALUE) {
    u64 counter_id = tt_counter_piece_id(world), die_id = tt_die_piece_id(world);
    if (CounterPiece* c = (CounterPiece*)ecs_get(world, e, counter_id)) {
      c->value = m->state_val;
      ecs_modified(world, e, counter_id);
    }
    if (DiePiece* d = (DiePiece*)ecs_get(world, e, die_id)) {
      if (m->state_val > 0 && (u32)m->state_val <= d->sides) d->value = (u32)m->state_val;
      ecs_modified(world, e, die_id);
    }
  }
  tt_inspector_edit_text(world, e, TT_INSPECT_NAME, m->label_bytes, text_length(m->label_bytes, sizeof(m->label_bytes)));
  tt_inspector_edit_text(world, e, TT_INSPECT_TAGS, m->tags_bytes, text_length(m->tags_bytes, sizeof(m->tags_bytes)));
  tt_inspector_edit_text(world, e, TT_INSPECT_NOTES, m->notes_bytes, text_length(m->notes_bytes, sizeof(m->notes_bytes)));
  TtInspectorState* s = tt_inspector_state(world);
  if (s && s->selected == e) tt_inspector_load_texts(s, world, e);
  return true;
}

void tt_inspector_table_style_from_rpc(TableStyle* style, const TtNetTableCustomRpc* m) {
  style->shape = m->shape % 5;
  style->size = m->size_preset & 3u;
  style->width = kSizes[style->size][0];
  style->depth = kSizes[style->size][1];
  style->frame = m->frame_mat & 7u;
  style->surface = m->surface_mat & 7u;
  style->room = m->room_preset % 6;
  style->no_rim = m->no_rim ? 1 : 0;
}

void tt_inspector_table_style_to_rpc(const TableStyle* style, TtNetTableCustomRpc* out) {
  memset(out, 0, sizeof(*out));
  out->shape = style->shape;
  out->size_preset = style->size;
  out->frame_mat = style->frame;
  out->surface_mat = style->surface;
  out->room_preset = style->room;
  out->no_rim = style->no_rim ? 1 : 0;
}

void tt_inspector_apply_table_rpc(EcsWorld* world, TtMeshes* meshes, const TtNetTableCustomRpc* m) {
  TableStyle* style = tt_table_style(world);
  if (!style || !meshes) return;
  tt_inspector_table_style_from_rpc(style, m);
  tt_table_build(world, meshes, style, 1);
}
