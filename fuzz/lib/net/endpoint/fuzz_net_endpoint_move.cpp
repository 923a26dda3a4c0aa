// The move messages (control records 8 to 14) on both sides, in any order, between kept messages,
// RECEIVED counts, WebSocket lane records, ATTACH resolution and moves back. The first byte picks
// the start: a server with a movable WebSocket session (handshaking, or established with its key)
// and a new session that may ATTACH, or a client whose main session runs on its WebSocket with an
// upgrade candidate; on a server, bit 4 puts the new session on a second endpoint of the same
// host, so that a match moves the session across endpoints. Each following item is a selector
// byte, a length byte and that many bytes.
// Whatever arrives: closed sessions carry a close code, the kept messages stay inside their
// buffer and in id order per lane, delivered messages stay within the limits.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/net/endpoint/net_websocket.h"

static NetEndpoint* client_endpoint() {
  static NetEndpoint* ep = nullptr;
  if (!ep) ep = fz_make_endpoint(0, "ws://127.0.0.1:9/qx");
  return ep;
}

// A WebSocket without a connection whose records queue in a simulator (never pumped), so sends
// succeed as on a live connection.
static void give_websocket(NetEndpoint* ep, NetSession* s) {
  s->kind = NET_KIND_WEBSOCKET;
  s->ws = net_websocket_create(ep);
  s->ws->upgraded = 1;
  if (ep->is_server) ep->websocket_sessions++;
  NetSim lag;
  memset(&lag, 0, sizeof lag);
  lag.down.lag = 1;
  lag.up.lag = 1;
  net_websocket_set_sim(ep, s, &lag);
  s->ws->sim->settings.up.lag = 0;  // received records go straight in
  s->control_open = 1;
}

static void check_session(NetEndpoint* ep, NetSession* s) {
  if (s->state == NET_SESSION_FREE) return;
  if (s->state == NET_SESSION_CLOSED && !s->closed_locally && !s->peer_goodbye && !s->no_closed_event) abort();
  const NetSessionMove* m = s->move;
  if (!m) return;
  if (m->head > m->end || m->end > m->capacity || (m->end && !m->kept)) abort();
  u64 last[NET_LANES];
  memset(last, 0xFF, sizeof last);
  for (u32 at = m->head; at < m->end;) {
    const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + at);
    if (k->lane >= NET_LANES || k->length > ep->config.max_message_size || k->id >= m->sent[k->lane]) abort();
    if (last[k->lane] != ~0ull && k->id != last[k->lane] + 1) abort();
    last[k->lane] = k->id;
    at += (u32)sizeof(NetKeptMessage) + ((k->length + 7) & ~7u);
    if (at > m->end) abort();
  }
}

static NetEndpoint* second_server_endpoint() {
  static NetEndpoint* ep = nullptr;
  if (!ep) ep = fz_make_endpoint(1, nullptr);
  return ep;
}

static void clear(NetEndpoint* ep) {
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_FREE) net_session_free(ep, s);
  }
  NetEvent e;
  while (net_endpoint_poll_event(ep, &e)) {
  }
  ep->pending_attach = 0;
  ep->main_session = ep->candidate_session = NET_SESSION_NONE;
  ep->established = 0;
}

static void check_endpoint(NetEndpoint* ep) {
  for (u32 i = 0; i < ep->slot_count; i++) check_session(ep, net_session_at(ep, i));
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  const u8 mode = data[0];
  const bool server = (mode & 1) == 0;
  NetEndpoint* ep = server ? fz_server_endpoint() : client_endpoint();
  NetEndpoint* b_ep = server && (mode & 16) ? second_server_endpoint() : ep;
  NetEndpoint* group[2] = {ep, b_ep};
  const u32 group_count = b_ep == ep ? 1 : 2;
  for (u32 e = 0; e < group_count; e++) {
    group[e]->config.sessions_may_move = 1;
    group[e]->host_member = group_count > 1;
    arena_reset(group[e]->arena);
    group[e]->message_count = group[e]->message_read = 0;
  }
  NetSession* a = net_session_alloc(ep, nullptr);
  give_websocket(ep, a);
  NetSession* b = net_session_alloc(b_ep, nullptr);
  b->kind = NET_KIND_QUIC;
  const u32 a_id = net_session_id(a), b_id = net_session_id(b);
  if (server) {
    if (mode & 2) {
      a->state = NET_SESSION_ESTABLISHED;
      a->counted_established = 1;
      ep->established++;
      a->client_id = 1;
      a->move = net_session_move_new(ep);
      a->move->state = NET_MOVE_KEY_KNOWN;  // key all zeros
    }
  } else {
    ep->main_session = a_id;
    ep->candidate_session = b_id;
    a->move = net_session_move_new(ep);
    b->attach_pending = 1;
    b->attach_sent = (mode >> 2) & 1;
    if (mode & 2) {
      a->state = NET_SESSION_ESTABLISHED;
      a->counted_established = 1;
      ep->established++;
      a->move->state = (mode & 8) ? NET_MOVE_KEY_KNOWN : NET_MOVE_CREATED;
      a->move->expecting_key = (mode & 8) ? 0 : 1;
    }
  }
  size_t at = 1;
  while (at + 2 <= size) {
    const u8 selector = data[at];
    u32 length = data[at + 1];
    at += 2;
    if (length > size - at) length = (u32)(size - at);
    const u8* payload = data + at;
    at += length;
    NetEndpoint* sep = (selector & 0x80) ? b_ep : ep;
    NetSession* s = net_session_get(sep, (selector & 0x80) ? b_id : a_id);
    if (!s) {
      sep = ep;
      s = net_session_get(ep, ep->is_server ? a_id : ep->main_session);
    }
    if (!s) {
      sep = b_ep;
      s = net_session_get(b_ep, b_id);
    }
    if (!s) break;
    if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_CLOSING) continue;
    switch (selector & 0x7F) {
      case 0x70:  // the owner sends a reliable message
        if (s->state == NET_SESSION_ESTABLISHED)
          net_session_send(sep, net_session_id(s), length % NET_LANES, payload, length, 1);
        break;
      case 0x71:  // RECEIVED on a WebSocket session
        if (s->ws) net_session_on_received(sep, s, payload, length);
        break;
      case 0x72:  // a lane record on the WebSocket (first byte the record's)
        if (s->ws && length) net_websocket_on_record(sep, s, payload, length);
        break;
      case 0x73:  // the new carrier fails while the move settles
        if (s->move && s->move->state == NET_MOVE_MOVING && s->ws && s->state == NET_SESSION_ESTABLISHED && server)
          net_session_move_back(sep, s);
        break;
      case 0x74:
        if (server) net_endpoint_resolve_attach(group, group_count);
        break;
      default:
        net_session_on_control(sep, s, 8 + (selector & 0x7F) % 7, payload, length);
        break;
    }
    for (u32 e = 0; e < group_count; e++) check_endpoint(group[e]);
  }
  if (server) net_endpoint_resolve_attach(group, group_count);
  for (u32 e = 0; e < group_count; e++) {
    NetEndpoint* g = group[e];
    check_endpoint(g);
    for (u32 i = 0; i < g->message_count; i++) {
      if (g->messages[i].lane >= NET_LANES || g->messages[i].length > g->config.max_message_size) abort();
    }
    // The WebSocket and established counts follow the sessions.
    u32 websockets = 0, established = 0;
    for (u32 i = 0; i < g->slot_count; i++) {
      const NetSession* t = net_session_at(g, i);
      if (t->state == NET_SESSION_FREE) continue;
      websockets += t->ws != nullptr;
      established += t->counted_established;
    }
    if (g->is_server && g->websocket_sessions != websockets) abort();
    if (g->established != established) abort();
  }
  for (u32 e = 0; e < group_count; e++) clear(group[e]);
  return 0;
}
