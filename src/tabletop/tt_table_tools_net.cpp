// The tools' messages between the players of a room: the pending draw, ping, chat and rules
// messages leave once per frame; received ones are reduced to their ranges, applied and, on the
// host, relayed to everyone else. The host trusts no seat a player names for itself: a stroke, a
// seat clear or a ping takes the seat of the connection it came on.
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

bool is_host(const TtToolsLink* link) { return link && link->running && !link->is_client; }

// Every in-use, non-local slot except `except` (TT_TOOLS_TO_HOST for none).
void send_to_peers(TtToolsLink* link, u32 kind, const void* payload, u32 size, u32 except) {
  for (u32 slot = 0; slot < TT_TOOLS_PEER_SLOTS; ++slot) {
    u32 bit = 1u << slot;
    if (!(link->slot_in_use & bit) || (link->slot_local & bit) || slot == except) continue;
    link->send(link->user, slot, kind, payload, size);
  }
}

void send_out(TtToolsLink* link, u32 kind, const void* payload, u32 size) {
  if (link->is_client) link->send(link->user, TT_TOOLS_TO_HOST, kind, payload, size);
  else send_to_peers(link, kind, payload, size, TT_TOOLS_TO_HOST);
}

// The seat of the player on a connection (TT_TOOLS_NO_SEAT for a player without one); the
// message's own seat when the link does not know it.
u32 sender_seat(const TtToolsLink* link, u32 connection, u32 claimed) {
  if (!is_host(link) || connection >= TT_TOOLS_PEER_SLOTS) return claimed == TT_TOOLS_NO_SEAT ? claimed : claimed & 3u;
  const u32 seat = link->slot_seat[connection];
  return seat < 4 ? seat : TT_TOOLS_NO_SEAT;
}

f32 finite_or_zero(f32 v) { return isfinite(v) ? v : 0.0f; }

}  // namespace

void tt_net_relay_draw(TtToolsLink* link, const TtToolDrawMsg* msg, u32 from) {
  if (is_host(link)) send_to_peers(link, TT_TOOL_MSG_DRAW, msg, sizeof(*msg), from);
}
void tt_net_relay_ping(TtToolsLink* link, const TtToolPingMsg* msg, u32 from) {
  if (is_host(link)) send_to_peers(link, TT_TOOL_MSG_PING, msg, sizeof(*msg), from);
}
void tt_net_relay_chat(TtToolsLink* link, const TtToolChatMsg* msg, u32 from) {
  if (is_host(link)) send_to_peers(link, TT_TOOL_MSG_CHAT, msg, sizeof(*msg), from);
}
void tt_net_relay_rules(TtToolsLink* link, const TtToolRulesMsg* msg, u32 from) {
  if (is_host(link)) send_to_peers(link, TT_TOOL_MSG_RULES, msg, sizeof(*msg), from);
}

void tt_tools_net_update(TtToolsLink* link, EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  t->room_seatless = link && link->running && link->local_seat >= 4 ? 1u : 0u;
  if (!link || !link->running || !link->send) {
    t->draw_outbox.pending = 0;
    t->ping_outbox.pending = 0;
    t->chat_outbox.pending = 0;
    t->rules_changed = 0;
    return;
  }
  if (t->draw_outbox.pending) {
    const TtStroke* s = &t->draw_outbox.stroke;
    TtToolDrawMsg m = {};
    m.op = t->draw_outbox.op;
    m.id = s->id;
    m.kind = s->kind;
    m.seat = s->seat;
    m.color = s->color;
    m.count = s->count < TT_STROKE_POINTS ? s->count : TT_STROKE_POINTS;
    for (u32 i = 0; i < m.count; ++i) {
      m.x[i] = s->points[i][0];
      m.z[i] = s->points[i][1];
    }
    send_out(link, TT_TOOL_MSG_DRAW, &m, sizeof(m));
    t->draw_outbox.pending = 0;
  }
  if (t->ping_outbox.pending) {
    TtToolPingMsg m = {t->ping_outbox.seat, t->ping_outbox.position[0], t->ping_outbox.position[1],
                       t->ping_outbox.position[2]};
    send_out(link, TT_TOOL_MSG_PING, &m, sizeof(m));
    t->ping_outbox.pending = 0;
  }
  if (t->chat_outbox.pending) {
    TtToolChatMsg m = {};
    m.seat = t->chat_outbox.seat;
    u32 n = t->chat_outbox.name.len < 31 ? t->chat_outbox.name.len : 31;
    memcpy(m.name, t->chat_outbox.name.value, n);
    n = t->chat_outbox.text.len < 127 ? t->chat_outbox.text.len : 127;
    memcpy(m.text, t->chat_outbox.text.value, n);
    send_out(link, TT_TOOL_MSG_CHAT, &m, sizeof(m));
    t->chat_outbox.pending = 0;
  }
  if (t->rules_changed) {
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    String text = tt_note_lines_join(t->rules_note, &alloc);
    TtToolRulesMsg m = {};
    m.length = text.len < TT_RULES_MSG_MAX ? text.len : TT_RULES_MSG_MAX;
    memcpy(m.text, text.value, m.length);
    temp_scope_end(&scope);
    send_out(link, TT_TOOL_MSG_RULES, &m, sizeof(m));
    t->rules_changed = 0;
  }
}

void tt_tools_receive_draw(TtToolsLink* link, EcsWorld* world, const TtToolDrawMsg* msg, u32 connection) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !msg) return;
  TtToolDrawMsg m = *msg;
  m.count = m.count < TT_STROKE_POINTS ? m.count : TT_STROKE_POINTS;
  m.color %= 7u;
  // A player draws and clears only as the seat it sits in; a removal names the stroke's own seat.
  // A player without a seat owns no strokes: its stroke or seat clear is neither applied nor relayed.
  if (m.op == TT_DRAW_OP_ADD || m.op == TT_DRAW_OP_CLEAR_SEAT) {
    m.seat = sender_seat(link, connection, m.seat);
    if (m.seat == TT_TOOLS_NO_SEAT) return;
  }
  m.seat &= 3u;
  for (u32 i = 0; i < TT_STROKE_POINTS; ++i) {
    m.x[i] = i < m.count ? finite_or_zero(m.x[i]) : 0.0f;
    m.z[i] = i < m.count ? finite_or_zero(m.z[i]) : 0.0f;
  }
  switch (m.op) {
    case TT_DRAW_OP_ADD: {
      TtStroke s = {};
      s.id = m.id;
      s.kind = m.kind;
      s.seat = m.seat;
      s.color = m.color;
      s.count = m.count;
      for (u32 i = 0; i < m.count; ++i) {
        s.points[i][0] = m.x[i];
        s.points[i][1] = m.z[i];
      }
      tt_stroke_add(t, &s);
    } break;
    case TT_DRAW_OP_REMOVE: tt_stroke_remove(t, m.seat, m.id); break;
    case TT_DRAW_OP_CLEAR_SEAT: tt_strokes_clear_seat(t, (i32)m.seat); break;
    case TT_DRAW_OP_CLEAR_ALL: tt_strokes_clear_seat(t, -1); break;
    default: break;
  }
  tt_net_relay_draw(link, &m, connection);
}

void tt_tools_receive_ping(TtToolsLink* link, EcsWorld* world, const TtToolPingMsg* msg, u32 connection) {
  if (!tt_tools_state(world) || !msg) return;
  TtToolPingMsg m = *msg;
  m.seat = sender_seat(link, connection, m.seat);
  m.x = finite_or_zero(m.x);
  m.y = finite_or_zero(m.y);
  m.z = finite_or_zero(m.z);
  tt_ping_add(world, m.seat, v3{m.x, m.y, m.z});
  tt_net_relay_ping(link, &m, connection);
}

void tt_tools_receive_rules(TtToolsLink* link, EcsWorld* world, const TtToolRulesMsg* msg, u32 connection) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !msg) return;
  TtToolRulesMsg m = {};
  m.length = msg->length < TT_RULES_MSG_MAX ? msg->length : TT_RULES_MSG_MAX;
  memcpy(m.text, msg->text, m.length);
  m.text[m.length] = 0;
  tt_note_lines_split(t->rules_note, m.text);  // stops at an embedded NUL as well
  tt_net_relay_rules(link, &m, connection);
}
