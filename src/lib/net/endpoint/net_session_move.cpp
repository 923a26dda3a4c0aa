// Carrier moves: the move record, kept messages, the client's split and candidate, ATTACH and its
// resolution on the server, the transfer of a session, moving back to the WebSocket.
#include "lib/net/endpoint/net_session_move.h"

#include <string.h>

#include "lib/net/endpoint/net_websocket.h"
#include "lib/wire/wire.h"
#include "os/core/os_log.h"

// Carries a session from a WebSocket to a QUIC connection, and back if need be, while reliable
// messages keep their order and arrive once. The client splits off a candidate session that owns
// the QUIC connection and, once the resume key is known, sends ATTACH with the next id it expects
// on each lane. The server finds the WebSocket session by client id and key, transfers its state
// to the new session and answers with its own expected ids. Each side then resends the kept
// messages the other lacks; the move record's state decides which steps are still allowed.
static void* move_alloc(NetEndpoint* ep, u64 size) { return ep->allocator->alloc(ep->allocator->ctx, size, 16, 1); }
static void move_release(NetEndpoint* ep, void* p) {
  if (p) allocator_free(ep->allocator, p);
}

// The payload is rounded up to 8 bytes so that the next record's header stays aligned: 5 bytes
// take 8, 0 take none. Every walk over the kept buffer must step by this size.
static u32 kept_size(u32 length) { return (u32)sizeof(NetKeptMessage) + ((length + 7) & ~7u); }

NetSessionMove* net_session_move_new(NetEndpoint* ep) {
  NetSessionMove* m = (NetSessionMove*)move_alloc(ep, sizeof(NetSessionMove));
  memset(m, 0, sizeof *m);
  m->state = NET_MOVE_CREATED;
  return m;
}

// Frees the copies but not the record, because its sent counts and flags are still read and
// updated after the move is over.
void net_session_move_end(NetEndpoint* ep, NetSessionMove* m) {
  m->state = NET_MOVE_ENDED;
  move_release(ep, m->kept);
  m->kept = nullptr;
  m->head = m->end = m->capacity = 0;
}

void net_session_move_free(NetEndpoint* ep, NetSession* s) {
  if (!s->move) return;
  move_release(ep, s->move->kept);
  move_release(ep, s->move);
  s->move = nullptr;
}

// Succeeds only when the bytes from position on hold one varint per lane and nothing more. On
// failure out may already be overwritten, so callers must not use it.
int net_read_varints16(const u8* bytes, u32 length, u32 position, u64 out[NET_LANES]) {
  if (position > length) return 0;
  WireReader r = wire_reader(bytes + position, length - position);
  for (u32 i = 0; i < NET_LANES; i++) out[i] = wire_read_varint(&r);
  return !r.failed && wire_remaining(&r) == 0;
}

static u32 put_varints16(u8* out, const u64 values[NET_LANES]) {
  u32 n = 0;
  for (u32 i = 0; i < NET_LANES; i++) n += net_put_varint(out + n, values[i]);
  return n;
}

// --- Kept messages

void net_session_keep_for_resend(NetEndpoint* ep, NetSession* s, u32 lane, const void* bytes, u32 length) {
  NetSessionMove* m = s->move;
  // The id is taken even when copies are no longer kept: sent has to remain the lane's true count,
  // since the peer's ATTACH counts are checked against it and a transfer numbers the new lanes
  // from it.
  const u64 id = m->sent[lane]++;
  if (m->state < NET_MOVE_CREATED || m->state > NET_MOVE_MOVING) return;
  // Closes the gap only once the released part is at least half of the buffer, so a move never
  // copies more than was released. With head 600 and end 1000, 400 bytes go to the front.
  if (m->head && m->head * 2 >= m->end) {
    memmove(m->kept, m->kept + m->head, m->end - m->head);
    m->end -= m->head;
    m->head = 0;
  }
  const u32 size = kept_size(length);
  net_buffer_reserve(ep->allocator, &m->kept, &m->capacity, m->end + size);
  // Taken after the reserve, which may replace the buffer.
  NetKeptMessage* k = (NetKeptMessage*)(m->kept + m->end);
  k->id = id;
  // Lets a receipt of WebSocket bytes release the copy. 0 marks a message without such a position,
  // and net_session_release_kept stops there.
  k->position = s->kind == NET_KIND_WEBSOCKET && s->ws ? s->ws->reliable_bytes_sent : 0;
  k->length = length;
  k->lane = lane;
  if (length) memcpy(k + 1, bytes, length);
  m->end += size;
}

// Copies lie in sending order, so the walk ends at the first one not yet covered: with positions
// 100, 250 and 400 and received 300, the first two go. A copy with position 0 also holds back all
// those behind it.
void net_session_release_kept(NetSessionMove* m, u64 received) {
  while (m->head < m->end) {
    const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + m->head);
    if (!k->position || k->position > received) break;
    m->head += kept_size(k->length);
  }
  if (m->head == m->end) m->head = m->end = 0;
}

// With 5 expected, id 4 is dropped as a success, 5 is delivered and 7 closes the session. The
// expected id advances only after the push has succeeded, and a result of 0 means the session has
// already been failed.
int net_session_deliver_in_order(NetEndpoint* ep, NetSession* s, u32 lane, u64 id, const u8* bytes, u32 length) {
  const u64 expected = s->expected_id[lane];
  if (id < expected) return 1;  // a copy of a message already delivered
  if (id > expected) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "message id gap");
    return 0;
  }
  if (!net_endpoint_push_message(ep, net_session_id(s), lane, 1, bytes, length)) {
    // Losing it silently would break the lane's order (the arena holds two of the largest).
    net_session_fail(ep, s, NET_CLOSE_TOO_BIG, "message room exhausted");
    return 0;
  }
  s->expected_id[lane]++;
  return 1;
}

// counts holds the next id the peer expects on each lane. With a count of 7 and copies 5 to 9, ids
// 5 and 6 are skipped and 7 to 9 are written again. Nothing is released here, so a server can
// still replay the copies over the WebSocket when it moves back.
void net_session_resend(NetEndpoint* ep, NetSession* s, const u64 counts[NET_LANES]) {
  NetSessionMove* m = s->move;
  for (u32 at = m->head; at < m->end;) {
    const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + at);
    at += kept_size(k->length);
    if (k->id < counts[k->lane]) continue;
    NetLane* lane = &s->lanes[k->lane];
    // Replaces the sent count that net_session_transfer stored, which would number the resent
    // messages too high.
    if (!lane->started) lane->next_id = k->id;  // the stream's first id
    net_session_lane_write(ep, s, k->lane, k + 1, k->length);
    s->bytes_sent += k->length;
  }
}

// --- Client

u32 net_session_split_upgrade(NetEndpoint* ep, NetSession* main) {
  // Without a free session slot the result is 0 and main is unchanged. Otherwise the candidate
  // takes the QUIC connection and its HTTP/3 state, and main starts a new handshake as a WebSocket
  // session; main's pointers are cleared so that the connection has one owner.
  QuicConn* conn = main->quic;
  NetSession* c = net_session_alloc(ep, conn);
  if (!c) return 0;
  c->kind = main->kind;
  c->h3 = main->h3;
  c->attach_pending = 1;
  ep->candidate_session = net_session_id(c);
  main->quic = nullptr;
  main->h3 = nullptr;
  main->kind = NET_KIND_WEBSOCKET;
  main->state = NET_SESSION_HANDSHAKING;
  main->control_in.stream = QUIC_NONE;
  main->control_out.stream = -1;
  main->last_receive = ep->now;
  main->control_open = 1;
  main->move = net_session_move_new(ep);
  // Goes before the hello because the server accepts the request only while its session is still
  // handshaking.
  net_session_write(ep, main, NET_MSG_MOVE_REQUEST, nullptr, 0);
  net_session_send_hello(ep, main);
  return 1;
}

// Without its move record main simply stays on the WebSocket, and the candidate has no further
// use.
void net_session_move_refused(NetEndpoint* ep, NetSession* s) {
  net_session_move_free(ep, s);
  NetSession* c = net_session_get(ep, ep->candidate_session);
  if (c && c->state < NET_SESSION_CLOSING) net_session_fail(ep, c, NET_CLOSE_NORMAL, "the server cannot move the session");
}

// The map entry goes first so that no lookup can return the freed record; the caller must not use
// in afterwards.
static void stream_in_done(NetEndpoint* ep, NetSession* s, NetStreamIn* in) {
  quic_map_remove(&s->streams_in, in->stream);
  if (s->h3) h3_session_on_peer_stream_done(s->h3, 0);
  move_release(ep, in->bytes);
  move_release(ep, in);
}

// The lane streams that arrived while ATTACH was pending are parsed now that ids are on.
static void replay_held(NetEndpoint* ep, NetSession* s) {
  s->move->replay_held = 0;
  // The ids are copied out and looked up again in each pass, so the loops do not depend on the
  // map's slots staying put while a stream is parsed.
  u64 ids[64];
  u32 count = 0;
  for (u32 i = 0; s->streams_in.slots && i <= s->streams_in.mask && count < 64; i++)
    if (s->streams_in.slots[i].value) ids[count++] = s->streams_in.slots[i].key;
  for (u32 i = 0; i < count; i++) {
    NetStreamIn* in = (NetStreamIn*)quic_map_find(&s->streams_in, ids[i]);
    // No new bytes are passed: this parses what the stream has already buffered. A 0 ends the
    // whole replay.
    if (in && in->length && !net_session_stream_bytes(ep, s, in, nullptr, 0)) return;
  }
  // A stream that finished while it was held is retired here, provided that no unparsed bytes are
  // left.
  for (u32 i = 0; i < count; i++) {
    NetStreamIn* in = (NetStreamIn*)quic_map_find(&s->streams_in, ids[i]);
    if (in && in->finished && !in->length) stream_in_done(ep, s, in);
  }
}

static void send_attach(NetEndpoint* ep, NetSession* c, NetSession* main) {
  // Client id in 8 bytes, lowest first, then the 16-byte key, then the expected ids as varints of
  // at most 8 bytes: 152 bytes at most. on_attach reads the same layout, with the varints starting
  // at 24.
  u8 payload[8 + 16 + 8 * NET_LANES];
  for (u32 i = 0; i < 8; i++) payload[i] = (u8)(main->client_id >> (8 * i));
  memcpy(payload + 8, main->move->resume_key, 16);
  const u32 n = 24 + put_varints16(payload + 24, main->expected_id);
  net_session_write(ep, c, NET_MSG_ATTACH, payload, n);
  c->attach_sent = 1;
}

void net_session_pump_upgrade(NetEndpoint* ep, NetSession* c, u8*) {
  if (c->quic && ep->now >= quic_conn_next_timeout(c->quic)) quic_conn_on_timeout(c->quic, ep->now);
  net_session_quic_events(ep, c);
  // Handling the events may have freed the session, after which nothing below may touch it.
  if (c->state == NET_SESSION_FREE) return;
  // An accepted attach clears attach_pending. The held streams are replayed here, after the event
  // handling has returned, and not inside the ATTACH_OK handler.
  if (!c->attach_pending) {
    // The move made the candidate the main session.
    if (c->move && c->move->replay_held) replay_held(ep, c);
    return;
  }
  NetSession* main = net_session_get(ep, ep->main_session);
  if (c->state < NET_SESSION_CLOSING) {
    // The candidate is useless once main can no longer be moved. Otherwise ATTACH goes out once,
    // as soon as the control stream is open, main is established and the resume key is known.
    if (!main || main->state >= NET_SESSION_CLOSING || !main->move || main->move->state == NET_MOVE_ENDED) {
      net_session_fail(ep, c, NET_CLOSE_NORMAL, "the upgrade ended");
    } else if (!c->attach_sent && c->control_open && main->state == NET_SESSION_ESTABLISHED &&
               main->move->state == NET_MOVE_KEY_KNOWN) {
      send_attach(ep, c, main);
    }
  }
  net_session_tick(ep, c);
  // A failed candidate stays until its connection has closed, so the close can still be sent.
  if (!c->quic || c->quic->state == QUIC_STATE_CLOSED) net_session_drop_upgrade(ep, c);
}

// The connection pointer is saved first because the session is freed before the connection. The
// closed event is suppressed, as main goes on representing the session to the owner.
void net_session_drop_upgrade(NetEndpoint* ep, NetSession* c) {
  QuicConn* conn = c->quic;
  c->no_closed_event = 1;
  net_session_free(ep, c);
  if (conn) quic_conn_free(conn);
  ep->candidate_session = NET_SESSION_NONE;
  NetSession* main = net_session_get(ep, ep->main_session);
  if (!main) return;
  NetWebSocket* ws = main->ws;
  NetSessionMove* m = main->move;
  // Tells the server, over a WebSocket that still works, that no ATTACH will come, so it can free
  // its kept copies. Without a known key the message is left to on_resume_key.
  if (m && m->state == NET_MOVE_KEY_KNOWN && main->state == NET_SESSION_ESTABLISHED && ws && !ws->lost)
    net_websocket_write_control(ep, main, NET_MSG_MOVE_END, nullptr, 0);
  if (m && m->state >= NET_MOVE_CREATED && m->state <= NET_MOVE_MOVING) net_session_move_end(ep, m);
  // With the WebSocket lost and the candidate gone, nothing carries main any more. A local close
  // or a goodbye from the peer that came earlier keeps its own code and reason.
  if (ws && ws->lost && main->state < NET_SESSION_CLOSED) {
    if (!main->closed_locally && !main->peer_goodbye) {
      main->closed_locally = 1;
      main->local_code = NET_CLOSE_CARRIER;
      const char text[] = "WebSocket connection lost";
      memcpy(main->reason, text, sizeof text);
      main->reason_length = sizeof text - 1;
    }
    main->state = NET_SESSION_CLOSED;
  }
}

// Client side of the switch: all checks come before the transfer, so a refused answer fails the
// candidate and leaves main as it was.
static void on_attach_ok(NetEndpoint* ep, NetSession* c, const u8* payload, u32 length) {
  if (ep->is_server || !c->attach_pending || !c->attach_sent || c->state != NET_SESSION_HANDSHAKING) {
    net_session_fail(ep, c, NET_CLOSE_PROTOCOL, "unexpected ATTACH_OK");
    return;
  }
  u64 counts[NET_LANES];
  if (!net_read_varints16(payload, length, 0, counts)) {
    net_session_fail(ep, c, NET_CLOSE_PROTOCOL, "malformed ATTACH_OK");
    return;
  }
  NetSession* main = net_session_get(ep, ep->main_session);
  if (!main || main->state != NET_SESSION_ESTABLISHED || !main->move) {
    net_session_fail(ep, c, NET_CLOSE_NORMAL, "the session ended");
    return;
  }
  // The server cannot have received more than was sent: after 4 messages on a lane, a count of 5
  // is malformed.
  for (u32 i = 0; i < NET_LANES; i++) {
    if (counts[i] > main->move->sent[i]) {
      net_session_fail(ep, c, NET_CLOSE_PROTOCOL, "malformed ATTACH_OK");
      return;
    }
  }
  // Frees main, which must not be used after this call; its move record and WebSocket now belong
  // to c.
  net_session_transfer(ep, main, ep, c);
  ep->main_session = net_session_id(c);
  ep->candidate_session = NET_SESSION_NONE;
  NetSessionMove* m = c->move;
  m->ids_on = 1;
  c->message_ids = 1;
  m->replay_held = 1;
  // Has to come before net_session_move_end, which frees the copies.
  net_session_resend(ep, c, counts);
  net_session_move_end(ep, m);
  c->start_time = ep->now;
  NetWebSocket* ws = c->ws;
  if (!ws) return;
  if (ws->lost) {
    net_websocket_free(ep, c);
    return;
  }
  // The WebSocket stays as a standby for a limited time. MOVE_DONE tells the server that the
  // client has switched, which lets it finish its own move. The timeout is converted from
  // milliseconds: 5000 becomes 5000000.
  ws->standby = 1;
  ws->deadline = ep->now + (u64)ep->config.handshake_timeout_ms * 1000;
  net_websocket_write_control(ep, c, NET_MSG_MOVE_DONE, nullptr, 0);
}

// --- Server

static void on_attach(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  // Only checks and records the request. The match is left to net_endpoint_resolve_attach, because
  // the WebSocket session may live on another endpoint of the group.
  if (!ep->is_server || s->kind == NET_KIND_WEBSOCKET || s->state != NET_SESSION_HANDSHAKING || s->move ||
      s->attach_pending || length < 24) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "unexpected ATTACH");
    return;
  }
  u64 counts[NET_LANES];
  if (!net_read_varints16(payload, length, 24, counts)) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed ATTACH");
    return;
  }
  NetSessionMove* m = net_session_move_new(ep);
  for (u32 i = 0; i < 8; i++) m->attach_client_id |= (u64)payload[i] << (8 * i);
  memcpy(m->resume_key, payload + 8, 16);
  memcpy(m->attach_counts, counts, sizeof counts);
  s->move = m;
  s->attach_pending = 1;
  ep->pending_attach++;
}

// The established, movable WebSocket session the ATTACH names, on any endpoint of the group.
static NetSession* find_attach_target(NetEndpoint** group, u32 count, const NetSessionMove* attach,
                                      NetEndpoint** found_on) {
  for (u32 e = 0; e < count; e++) {
    NetEndpoint* ep = group[e];
    if (!ep->websocket_sessions) continue;
    for (u32 i = 0; i < ep->slot_count; i++) {
      NetSession* o = net_session_at(ep, i);
      if (o->state != NET_SESSION_ESTABLISHED || o->kind != NET_KIND_WEBSOCKET || !o->ws || !o->move ||
          o->move->state != NET_MOVE_KEY_KNOWN || o->client_id != attach->attach_client_id)
        continue;
      // The client id alone does not prove ownership of the session; the resume key must match
      // too.
      if (!crypto_equal(o->move->resume_key, attach->resume_key, 16)) continue;
      *found_on = ep;
      return o;
    }
  }
  return nullptr;
}

void net_endpoint_resolve_attach(NetEndpoint** group, u32 count) {
  for (u32 e = 0; e < count; e++) {
    NetEndpoint* ep = group[e];
    if (!ep->pending_attach) continue;
    // Cleared before the scan, since one pass over the slots handles every waiting session of this
    // endpoint.
    ep->pending_attach = 0;
    for (u32 i = 0; i < ep->slot_count; i++) {
      NetSession* n = net_session_at(ep, i);
      if (!n->attach_pending || n->state != NET_SESSION_HANDSHAKING || !n->move) continue;
      NetEndpoint* old_ep = nullptr;
      NetSession* old = find_attach_target(group, count, n->move, &old_ep);
      // Message ids are not on before the transfer, so a new session that already has incoming
      // streams is refused. A missing target also skips the loop below, which reads old.
      bool refused = !old || n->streams_in.count != 0;
      for (u32 l = 0; !refused && l < NET_LANES; l++) refused = n->move->attach_counts[l] > old->move->sent[l];
      if (refused) {
        net_session_fail(ep, n, NET_CLOSE_TOKEN, "resume refused");
        continue;
      }
      net_session_accept_attach(old_ep, old, ep, n);
    }
  }
}

// A copy of a move record in another endpoint's allocator, holding only the unconsumed kept
// messages; the old record is freed.
static NetSessionMove* move_copy(NetEndpoint* old_ep, NetSessionMove* m, NetEndpoint* ep) {
  NetSessionMove* c = (NetSessionMove*)move_alloc(ep, sizeof(NetSessionMove));
  *c = *m;
  // The struct copy took over the old buffer's pointer; clearing it keeps the two records from
  // owning the same bytes.
  c->kept = nullptr;
  c->head = c->end = c->capacity = 0;
  const u32 used = m->end - m->head;
  if (used) {
    // Capacity doubles from 256 until the unreleased copies fit: 700 bytes get 1024.
    u32 capacity = 256;
    while (capacity < used) capacity *= 2;
    c->kept = (u8*)move_alloc(ep, capacity);
    memcpy(c->kept, m->kept + m->head, used);
    c->end = used;
    c->capacity = capacity;
  }
  move_release(old_ep, m->kept);
  move_release(old_ep, m);
  return c;
}

// The old session's unread messages go to the end of the new endpoint's list under the new id;
// the rest of the old list closes up in order. 0 when the new endpoint had no room for them.
static int move_unread_messages(NetEndpoint* old_ep, u32 old_id, NetEndpoint* ep, u32 new_id) {
  // kept never passes i, so closing up the list in place overwrites only entries already read. An
  // unreliable message that finds no room is dropped without changing the result.
  int all = 1;
  u32 kept = old_ep->message_read;
  for (u32 i = old_ep->message_read; i < old_ep->message_count; i++) {
    const NetMessage m = old_ep->messages[i];
    if (m.session != old_id)
      old_ep->messages[kept++] = m;
    else if (!net_endpoint_push_message(ep, new_id, m.lane, m.reliable, m.bytes, m.length) && m.reliable)
      all = 0;
  }
  old_ep->message_count = kept;
  return all;
}

// Makes n the continuation of old, which is freed here and must have a move record. Callers have
// to save beforehand whatever they still need from old or from n's own record.
void net_session_transfer(NetEndpoint* old_ep, NetSession* old, NetEndpoint* ep, NetSession* n) {
  const u32 old_id = net_session_id(old), new_id = net_session_id(n);
  n->client_id = old->client_id;
  memcpy(n->user_data, old->user_data, sizeof n->user_data);
  n->state = NET_SESSION_ESTABLISHED;
  n->control_open = 1;
  n->attach_pending = 0;
  n->last_receive = ep->now;
  if (old->counted_established && !n->counted_established) {
    // The shared counter of a host stays as it is: the session is still one.
    old->counted_established = 0;
    n->counted_established = 1;
    old_ep->established--;
    ep->established++;
  }
  // Drops the record that held n's ATTACH data, to make room for the old session's record.
  net_session_move_free(ep, n);
  memcpy(n->expected_id, old->expected_id, sizeof n->expected_id);
  int messages_moved = 1;
  // On one endpoint the record and the WebSocket just change hands, and unread messages get the
  // new id. Two endpoints have separate allocators and message lists, so everything is carried
  // over.
  if (old_ep == ep) {
    n->move = old->move;
    n->ws = old->ws;
    for (u32 i = ep->message_read; i < ep->message_count; i++)
      if (ep->messages[i].session == old_id) ep->messages[i].session = new_id;
  } else {
    n->move = move_copy(old_ep, old->move, ep);
    n->ws = old->ws ? net_websocket_transfer(old_ep, ep, old->ws) : nullptr;
    messages_moved = move_unread_messages(old_ep, old_id, ep, new_id);
  }
  // Detached before net_session_free, which would otherwise find state that now belongs to n.
  old->move = nullptr;
  old->ws = nullptr;
  // New messages continue the lane's numbering: after 9 sent, ids 0 to 8, the next is 9.
  for (u32 i = 0; i < NET_LANES; i++) n->lanes[i].next_id = n->move->sent[i];
  old->no_closed_event = 1;
  net_session_free(old_ep, old);
  // The measuring window restarts from the current totals, so earlier traffic on the connection
  // does not count in it.
  n->window_start = ep->now;
  n->window_sent = n->bytes_sent;
  n->window_received = n->bytes_received;
  if (n->quic) {
    n->window_lost = n->quic->packets_lost;
    n->window_acked = n->quic->packets_acked;
    n->window_packets_in = n->quic->packets_received;
  }
  // Losing a reliable message silently would break its lane (the arena keeps room for two of
  // the largest messages, so this takes an owner that left a whole update's messages unread).
  if (!messages_moved) net_session_fail(ep, n, NET_CLOSE_TOO_BIG, "message room exhausted");
}

// Server side of the switch. The simulator settings, the old id and the client's counts are copied
// out first, because the transfer frees both places they come from.
void net_session_accept_attach(NetEndpoint* old_ep, NetSession* old, NetEndpoint* ep, NetSession* n) {
  NetSim settings;
  memset(&settings, 0, sizeof settings);
  if (old->ws && old->ws->sim) net_sim_copy(&settings, &old->ws->sim->settings);
  net_session_apply_sim(ep, n, &settings);
  const u32 old_id = net_session_id(old);
  u64 counts[NET_LANES];
  memcpy(counts, n->move->attach_counts, sizeof counts);
  net_session_transfer(old_ep, old, ep, n);
  NetSessionMove* m = n->move;
  // In this state copies are still kept, so that net_session_move_back can replay them until the
  // client reports MOVE_DONE.
  m->state = NET_MOVE_MOVING;
  m->ids_on = 1;
  n->message_ids = 1;
  m->move_start = ep->now;
  memcpy(m->attach_counts, counts, sizeof counts);
  if (n->ws) n->ws->standby = 1;
  n->start_time = ep->now;
  u8 payload[8 * NET_LANES];
  // Tells the client which id the server expects next on each lane, from which the client picks
  // the messages to resend.
  net_session_write(ep, n, NET_MSG_ATTACH_OK, payload, put_varints16(payload, n->expected_id));
  net_session_resend(ep, n, counts);
  NetEvent e;
  memset(&e, 0, sizeof e);
  e.type = NET_EVENT_MOVED;
  e.session = net_session_id(n);
  e.client_id = n->client_id;
  memcpy(e.user_data, n->user_data, 64);
  // The session's id has changed; the owner needs the old one to find its own records.
  e.previous_session = old_id;
  e.code = old_ep->config.endpoint_index;  // the previous endpoint's index
  net_endpoint_push_event(ep, &e);
}

// Ending the move frees the copies, so there is no moving back after this.
void net_session_finish_move(NetEndpoint* ep, NetSession* s) {
  net_session_move_end(ep, s->move);
  NetWebSocket* ws = s->ws;
  if (!ws || !ws->standby) return;
  // Freed by the WebSocket's own update (this may run inside its read loop).
  ws->dropping = 1;
  ws->close_sent = 1;
}

// Moving back needs the kept copies, hence the moving state, and a standby WebSocket that has
// neither been closed nor lost its TCP connection.
u32 net_session_should_move_back(const NetEndpoint* ep, const NetSession* s) {
  return ep->is_server && s->move && s->move->state == NET_MOVE_MOVING && s->state == NET_SESSION_ESTABLISHED &&
         s->ws && s->ws->standby && !s->ws->close_sent && !s->ws->closed_on_standby &&
         os_tcp_state(s->ws->server) != TCP_STATE_ENDED && os_tcp_state(s->ws->server) != TCP_STATE_FAILED;
}

// Returns the session to having no streams. Since 0 is a valid stream id, the zeroed records get
// their explicit none values back, and the map is set up again because the session lives on.
static void free_stream_states(NetEndpoint* ep, NetSession* s) {
  for (u32 i = 0; s->streams_in.slots && i <= s->streams_in.mask; i++) {
    NetStreamIn* in = (NetStreamIn*)s->streams_in.slots[i].value;
    if (!in) continue;
    move_release(ep, in->bytes);
    move_release(ep, in);
  }
  quic_map_free(&s->streams_in);
  quic_map_init(&s->streams_in, (Allocator*)ep->allocator, 16);
  move_release(ep, s->control_in.bytes);
  memset(&s->control_in, 0, sizeof s->control_in);
  s->control_in.stream = QUIC_NONE;
  s->control_in.lane = 0xFFFFFFFFu;
  move_release(ep, s->control_out.pending);
  memset(&s->control_out, 0, sizeof s->control_out);
  s->control_out.stream = -1;
  for (u32 i = 0; i < NET_LANES; i++) {
    move_release(ep, s->lanes[i].pending);
    memset(&s->lanes[i], 0, sizeof s->lanes[i]);
    s->lanes[i].stream = -1;
  }
}

void net_session_move_back(NetEndpoint* ep, NetSession* s) {
  NetSessionMove* m = s->move;
  // Withdraws the announced address before the QUIC state goes.
  if (s->announced && ep->io.on_session) ep->io.on_session(ep->io.user, &s->announced_address, 0);
  s->announced = 0;
  free_stream_states(ep, s);
  QuicConn* conn = s->quic;
  const bool had_h3 = s->h3 != nullptr;
  if (s->h3) {
    h3_session_free(s->h3);
    move_release(ep, s->h3);
    s->h3 = nullptr;
  }
  if (conn) {
    // Cut from the session before the close, so that the connection can finish closing by itself
    // without reaching back into a session that now runs elsewhere.
    conn->owner = nullptr;
    s->quic = nullptr;
    if (conn->state < QUIC_STATE_CLOSING)
      quic_conn_close(conn, had_h3 ? NET_CLOSE_H3 : NET_CLOSE_NORMAL, "moved back to the WebSocket");
  }
  s->kind = NET_KIND_WEBSOCKET;
  s->ws->standby = 0;
  s->control_open = 1;
  s->last_receive = ep->now;
  s->next_ping = ep->now;
  s->message_ids = 0;
  m->ids_on = 0;
  m->moved_back = 1;
  LOG_INFO("net", "net: session % moved back to its WebSocket", net_session_id(s));
  u8 pairs[NET_LANES * 10];
  u32 n = 0;
  // Gives the client the id of the first message to follow on each used lane. If lane 2 has sent 9
  // messages and 6 to 8 are kept, the pair is 2, 6; with none kept it is 2, 9.
  for (u32 lane = 0; lane < NET_LANES; lane++) {
    if (!m->sent[lane]) continue;
    u64 oldest = m->sent[lane];
    for (u32 at = m->head; at < m->end;) {
      const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + at);
      if (k->lane == lane) {
        oldest = k->id;
        break;
      }
      at += kept_size(k->length);
    }
    n += net_put_varint(pairs + n, lane);
    n += net_put_varint(pairs + n, oldest);
  }
  // Sent ahead of the replayed messages, which carry no ids themselves; the client needs the
  // starting ids to recognise what it already has.
  if (n) net_websocket_write_control(ep, s, NET_MSG_SEQUENCE, pairs, n);
  for (u32 at = m->head; at < m->end && s->state != NET_SESSION_CLOSED;) {
    const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + at);
    at += kept_size(k->length);
    // A failed send ends the replay, since going on would leave a gap in the lane.
    if (!net_websocket_send_message(ep, s, k->lane, k + 1, k->length, 1)) break;
  }
  net_session_move_end(ep, m);
}

// Pairs are checked even when there is no move record to store them in; an empty payload is valid
// and changes nothing.
static void on_sequence(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  WireReader r = wire_reader(payload, length);
  while (wire_remaining(&r)) {
    const u64 lane = wire_read_varint(&r), id = wire_read_varint(&r);
    if (r.failed || lane >= NET_LANES) {
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed SEQUENCE");
      return;
    }
    if (s->move) s->move->websocket_next[lane] = id;
  }
  if (r.failed) net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed SEQUENCE");
}

// A key that was not expected is ignored, and expecting_key is cleared so that just one is taken.
static void on_resume_key(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  NetSessionMove* m = s->move;
  if (ep->is_server || !m || !m->expecting_key) return;
  if (length != 16) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed RESUME_KEY");
    return;
  }
  memcpy(m->resume_key, payload, 16);
  m->expecting_key = 0;
  // If the move ended before the key arrived, net_session_drop_upgrade could not send MOVE_END, so
  // the server is told here.
  if (m->state == NET_MOVE_CREATED)
    m->state = NET_MOVE_KEY_KNOWN;
  else if (s->state == NET_SESSION_ESTABLISHED)
    net_session_write(ep, s, NET_MSG_MOVE_END, nullptr, 0);
}

void net_session_on_move(NetEndpoint* ep, NetSession* s, u32 type, const u8* payload, u32 length) {
  switch (type) {
    // Ignored without an error when moving is not enabled; the session then has no record and
    // cannot be the target of an ATTACH.
    case NET_MSG_MOVE_REQUEST:
      if (ep->is_server && ep->config.sessions_may_move && s->kind == NET_KIND_WEBSOCKET &&
          s->state == NET_SESSION_HANDSHAKING && !s->move)
        s->move = net_session_move_new(ep);
      break;
    case NET_MSG_RESUME_KEY: on_resume_key(ep, s, payload, length); break;
    case NET_MSG_ATTACH: on_attach(ep, s, payload, length); break;
    case NET_MSG_ATTACH_OK: on_attach_ok(ep, s, payload, length); break;
    case NET_MSG_MOVE_DONE:
      if (!ep->is_server || !s->move) break;
      // The client has switched to QUIC while the server has already gone back to the WebSocket.
      // The two sides no longer agree on a carrier, so the session is closed.
      if (s->move->moved_back) {
        if (s->state < NET_SESSION_CLOSED) {
          if (!s->closed_locally && !s->peer_goodbye) {
            s->closed_locally = 1;
            s->local_code = NET_CLOSE_CARRIER;
            const char text[] = "carrier lost while switching";
            memcpy(s->reason, text, sizeof text);
            s->reason_length = sizeof text - 1;
          }
          s->state = NET_SESSION_CLOSED;
        }
      } else if (s->move->state == NET_MOVE_MOVING) {
        net_session_finish_move(ep, s);
      }
      break;
    case NET_MSG_SEQUENCE:
      if (!ep->is_server) on_sequence(ep, s, payload, length);
      break;
    case NET_MSG_MOVE_END:
      // Counts only before an ATTACH is accepted; in the moving state the copies are still needed.
      if (ep->is_server && s->move && s->move->state == NET_MOVE_KEY_KNOWN) net_session_move_end(ep, s->move);
      break;
    default: break;
  }
}
