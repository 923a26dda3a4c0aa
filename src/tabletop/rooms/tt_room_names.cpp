/*
 * Settles which name each player of a room goes by and who a chat line is from. A client repeats
 * its display name until its cursor shows it. The host sanitizes the name it receives and keeps it
 * on the connection's record; a chat line arriving on that connection takes the record's seat and
 * name before it is posted and relayed. The seat names are rebuilt from the cursors on each call,
 * or from the settings when there is no netcode world.
 */
#include "tabletop/rooms/tt_room_names.h"

#include "engine/ecs/ecs.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

// The array need not hold a terminator: when it is full the result is size, and the scan stops
// there.
static u32 bytes_used(const char* bytes, u32 size) {
  u32 n = 0;
  while (n < size && bytes[n]) ++n;
  return n;
}

static TtPlayerName clean(const char* text) {
  if (!text) return TtPlayerName{};
  return tt_player_name_sanitize(text, (u32)strlen(text));
}

TtPlayerName tt_net_display_name(const TtSettings* settings, const char* account_name, const char* option_name) {
  if (settings && settings->display_name.length) return settings->display_name;
  TtPlayerName name = clean(account_name);
  if (name.length) return name;
  name = clean(option_name);
  if (name.length) return name;
  return clean("Guest");
}

bool tt_net_name_receive(TtNet* net, const TtNetNameRpc* rpc, u32 connection) {
  if (!net || !net->conns || !rpc || connection >= TT_NET_MAX_CONNS) return false;
  TtNetConn* c = &net->conns[connection];
  if (!c->active || c->local) return false;
  c->name = tt_player_name_sanitize(rpc->name_bytes, bytes_used(rpc->name_bytes, sizeof(rpc->name_bytes)));
  return true;
}

bool tt_net_name_resend(f32* timer, f32 dt, const char* cursor_name, u32 cursor_name_bytes,
                        const TtPlayerName* display, TtNetNameRpc* out) {
  *timer -= dt;
  // The negated test also turns a NaN timer into 0, which would otherwise fail the next check
  // forever.
  if (!(*timer > 0.0f)) *timer = 0.0f;
  if (*timer != 0.0f) return false;
  TtPlayerName shown = tt_player_name_sanitize(cursor_name ? cursor_name : "",
                                               cursor_name ? bytes_used(cursor_name, cursor_name_bytes) : 0);
  // On a match the timer stays at 0, so a display name changed later goes out on the very next
  // call.
  if (shown.length == display->length && memcmp(shown.text, display->text, shown.length) == 0) return false;
  memset(out, 0, sizeof(*out));
  // A name that fills the array travels without a terminator, so the receiver measures it with
  // bytes_used.
  u32 n = display->length < sizeof(out->name_bytes) ? display->length : (u32)sizeof(out->name_bytes);
  memcpy(out->name_bytes, display->text, n);
  *timer = 1.0f;
  return true;
}

bool tt_chat_receive_line(EcsWorld* world, const TtNet* net, TtToolsLink* link, const TtNetChatRpc* rpc,
                          u32 connection) {
  if (!world || !net || !rpc) return false;
  TtNetChatRpc line = *rpc;
  const bool host = !net->is_client;
  // Only the host overwrites seat and sender. A client keeps them, since its lines come from the
  // host, which has already set them.
  if (host) {
    if (connection >= TT_NET_MAX_CONNS || !net->conns || !net->conns[connection].active) return false;
    const TtNetConn* c = &net->conns[connection];
    line.seat = c->seat;
    memset(line.sender_bytes, 0, sizeof(line.sender_bytes));
    if (c->name.length) memcpy(line.sender_bytes, c->name.text, c->name.length < 32 ? c->name.length : 32);
    else memcpy(line.sender_bytes, "Guest", 5);
  }
  char sender[33], text[129];
  u32 n = bytes_used(line.sender_bytes, sizeof(line.sender_bytes));
  memcpy(sender, line.sender_bytes, n);
  sender[n] = 0;
  n = bytes_used(line.text_bytes, sizeof(line.text_bytes));
  memcpy(text, line.text_bytes, n);
  text[n] = 0;
  tt_chat_post(world, line.seat, sender, text, true);
  if (host && link) {
    TtToolChatMsg m{};
    m.seat = line.seat;
    // The message starts zeroed and takes at most 31 bytes of name and 127 of text, so a relayed
    // line can be one byte shorter than the posted one.
    memcpy(m.name, sender, strlen(sender) < 31 ? strlen(sender) : 31);
    memcpy(m.text, text, strlen(text) < 127 ? strlen(text) : 127);
    tt_net_relay_chat(link, &m, connection);
  }
  return true;
}

void tt_net_seat_names(TtPlayerName seat_names[4], const TtNet* net, EcsQuery* cursors, const TtSettings* settings,
                       const TtPlayerName* display) {
  EcsWorld* world = net && net->online && net->runtime ? (net->is_client ? net->world : net->server_world) : nullptr;
  if (!world) {
    for (u32 s = 0; s < 4; ++s) seat_names[s] = settings ? settings->hotseat_names[s] : TtPlayerName{};
    if (!seat_names[0].length && display) seat_names[0] = *display;
    return;
  }
  for (u32 s = 0; s < 4; ++s) seat_names[s] = TtPlayerName{};
  if (!cursors) return;
  const u64 cursor_id = ecs_component_register(world, tt_net_cursor_desc.size, tt_net_cursor_desc.align,
                                               tt_net_cursor_desc.name);
  EcsIter it;
  ecs_query_iter(&it, cursors);
  while (ecs_iter_next(&it)) {
    for (i32 r = 0; r < it.count; ++r) {
      const TtNetCursor* c = (const TtNetCursor*)ecs_get(world, it.entities[r], cursor_id);
      // Cursors without one of the four seats name nobody. If two cursors carry the same seat, the
      // one visited last wins.
      if (!c || c->seat >= 4) continue;
      TtPlayerName name = tt_player_name_sanitize(c->name_bytes, bytes_used(c->name_bytes, sizeof(c->name_bytes)));
      seat_names[c->seat] = name.length ? name : clean("Guest");
    }
  }
}
