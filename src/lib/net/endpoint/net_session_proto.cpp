// The qx/1 session protocol: control records, HELLO/WELCOME admission, QUALITY, GOODBYE,
// PING/PONG, lane streams with optional message ids, unreliable messages.
#include <stdio.h>
#include <string.h>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/endpoint/net_websocket.h"
#include "os/core/os_log.h"

// --- Writing

static void lane_append(NetEndpoint* ep, NetLane* lane, const u8* bytes, u32 length) {
  // Written bytes at the front are dropped only when the append would otherwise run past the
  // capacity. With capacity 100, start 60, 30 pending and 20 new bytes, 110 does not fit, so the
  // 30 bytes move to the front and the buffer need not grow.
  if (lane->pending_start && lane->pending_start + lane->pending_length + length > lane->capacity) {
    memmove(lane->pending, lane->pending + lane->pending_start, lane->pending_length);
    lane->pending_start = 0;
  }
  net_buffer_reserve(ep->allocator, &lane->pending, &lane->capacity, lane->pending_start + lane->pending_length + length);
  memcpy(lane->pending + lane->pending_start + lane->pending_length, bytes, length);
  lane->pending_length += length;
}

// Writes as much of the lane's pending bytes as the carrier takes; keeps the rest. The rest moves
// to the front only once the written part is at least as long, so a lane holding many megabytes
// is not copied again for every chunk the carrier takes.
static void lane_flush(NetSession* s, NetLane* lane) {
  // A negative stream number means no stream is open yet; the bytes stay queued until one is.
  if (lane->stream < 0 || !lane->pending_length) return;
  const u32 taken =
      net_session_stream_write(s, (u64)lane->stream, lane->pending + lane->pending_start, lane->pending_length);
  if (!taken) return;
  lane->pending_start += taken;
  lane->pending_length -= taken;
  if (!lane->pending_length) {
    lane->pending_start = 0;
  } else if (lane->pending_start >= lane->pending_length) {
    // When 60 of 100 bytes were taken, the remaining 40 move to the front. When only 40 were
    // taken, the remaining 60 stay where they are and pending_start becomes 40. A move therefore
    // never copies more bytes than the carrier has taken since the last one.
    memmove(lane->pending, lane->pending + lane->pending_start, lane->pending_length);
    lane->pending_start = 0;
  }
}

// Sends one control record in the form the session's carrier needs. WebSocket and rtc sessions
// have their own writers; the rest get type, length and payload on the control stream, with
// whatever the stream refuses kept in control_out. On a WebSocket whose control is not open the
// record is dropped, not queued.
void net_session_write(NetEndpoint* ep, NetSession* s, u32 type, const void* payload, u32 length) {
  if (s->kind == NET_KIND_WEBSOCKET) {
    if (s->ws && s->control_open) net_websocket_write_control(ep, s, type, payload, length);
    return;
  }
  if (s->rtc) {
    net_rtc_write_control(ep, s, type, payload, length);
    return;
  }
  u8 header[16];
  u32 n = net_put_varint(header, type);
  n += net_put_varint(header + n, length);
  // A record may skip the queue only when the queue is empty; otherwise it would overtake, or land
  // in the middle of, a record that is partly written.
  const bool direct = s->control_out.stream >= 0 && s->control_out.pending_length == 0;
  if (direct) {
    // Fast path: straight to the stream when nothing waits before it.
    u8 record[256];
    // Header and payload go out in one write if they fit in 256 bytes together. The unwritten tail
    // is queued, so the peer still sees one unbroken record. Larger records take the queue below.
    if (n + length <= sizeof record) {
      memcpy(record, header, n);
      if (length) memcpy(record + n, payload, length);
      const u32 taken = net_session_stream_write(s, (u64)s->control_out.stream, record, n + length);
      if (taken < n + length) lane_append(ep, &s->control_out, record + taken, n + length - taken);
      return;
    }
  }
  lane_append(ep, &s->control_out, header, n);
  if (length) lane_append(ep, &s->control_out, (const u8*)payload, length);
  lane_flush(s, &s->control_out);
}

// Frames one reliable message. The lane number, and the first id when message ids are on, are
// written once per lane; after that each message is just its length and bytes, and the receiver
// counts the ids itself. With ids on, a first message of 5 bytes on lane 3 with next_id 7 starts
// with the varints 3, 7, 5; a following one of 2 bytes starts with only 2.
void net_session_lane_write(NetEndpoint* ep, NetSession* s, u32 index, const void* bytes, u32 length) {
  NetLane* lane = &s->lanes[index];
  u8 header[24];
  u32 n = 0;
  if (!lane->started) {
    lane->started = 1;
    n += net_put_varint(header + n, index);
    // Must be read before the increment below, since the header names the id of this very message.
    if (s->message_ids) n += net_put_varint(header + n, lane->next_id);
  }
  lane->next_id++;
  n += net_put_varint(header + n, length);
  if (lane->stream >= 0 && lane->pending_length == 0) {
    u32 taken = net_session_stream_write(s, (u64)lane->stream, header, n);
    // If even the header was only partly taken, the whole body has to queue behind its rest;
    // writing the body now would break the framing.
    if (taken < n) {
      lane_append(ep, lane, header + taken, n - taken);
      lane_append(ep, lane, (const u8*)bytes, length);
      return;
    }
    taken = length ? net_session_stream_write(s, (u64)lane->stream, bytes, length) : 0;
    if (taken < length) lane_append(ep, lane, (const u8*)bytes + taken, length - taken);
    return;
  }
  // With no stream yet, or bytes already waiting, the message joins the queue without a flush;
  // net_session_open_lanes or net_session_write_pending sends it later.
  lane_append(ep, lane, header, n);
  if (length) lane_append(ep, lane, (const u8*)bytes, length);
}

// Opens a stream for each lane that has queued bytes but no stream, then flushes it. Lanes without
// data use up no stream. It can be called again at any time: lanes that already have a stream are
// skipped, and those that got none are tried again.
void net_session_open_lanes(NetEndpoint*, NetSession* s) {
  if (s->udp) {
    for (u32 i = 0; i < NET_LANES; i++) {
      NetLane* lane = &s->lanes[i];
      if (lane->stream >= 0 || !lane->pending_length) continue;
      u64 id;
      if (!net_udp_open_stream(s->udp, &id)) return;
      lane->stream = (i64)id;
      lane_flush(s, lane);
    }
    return;
  }
  if (!s->quic) return;
  for (u32 i = 0; i < NET_LANES; i++) {
    NetLane* lane = &s->lanes[i];
    if (lane->stream >= 0 || !lane->pending_length) continue;
    u64 id;
    int opened = s->kind == NET_KIND_WEBTRANSPORT && s->h3 ? h3_session_open_stream(s->h3, 0, &id)
                                                           : quic_conn_open_stream(s->quic, 0, &id);
    if (!opened) return;  // a peer stream limit: the remaining lanes wait
    lane->stream = (i64)id;
    lane_flush(s, lane);
  }
}

// Control bytes go first and in any state, because HELLO and WELCOME have to pass before the
// session is established. Lane bytes wait until it is.
void net_session_write_pending(NetEndpoint*, NetSession* s) {
  lane_flush(s, &s->control_out);
  if (s->state != NET_SESSION_ESTABLISHED) return;
  for (u32 i = 0; i < NET_LANES; i++) lane_flush(s, &s->lanes[i]);
}

// The field order is fixed by on_hello, which reads six u32 and then the token length and token,
// with nothing allowed after them. Each 64-bit hash goes out as its high half, then its low half.
void net_session_send_hello(NetEndpoint* ep, NetSession* s) {
  u8 payload[24 + 8 + NET_CONNECT_TOKEN_SIZE];
  WireWriter w = wire_writer(payload, sizeof payload);
  wire_write_u32(&w, 1);
  wire_write_u32(&w, ep->config.game_version);
  wire_write_u32(&w, (u32)(ep->config.rpc_hash >> 32));
  wire_write_u32(&w, (u32)ep->config.rpc_hash);
  wire_write_u32(&w, (u32)(ep->config.schema_hash >> 32));
  wire_write_u32(&w, (u32)ep->config.schema_hash);
  wire_write_varint(&w, ep->token_length);
  wire_write_bytes(&w, ep->token, ep->token_length);
  net_session_write(ep, s, NET_MSG_HELLO, payload, (u32)(w.pos - payload));
}

// The control stream carries both directions, so one stream number serves control_in and
// control_out. These fields and control_open are set before HELLO is sent, because
// net_session_write consults them to decide whether and where the record goes.
void net_session_open_control(NetEndpoint* ep, NetSession* s, u64 stream) {
  s->control_in.stream = stream;
  s->control_in.is_control = 1;
  s->control_in.lane = 0xFFFFFFFFu;
  s->control_out.stream = (i64)stream;
  s->control_open = 1;
  if (!ep->is_server && !s->attach_pending) net_session_send_hello(ep, s);  // a candidate sends ATTACH
}

// --- Control messages

static void fail_text(NetEndpoint* ep, NetSession* s, u32 code, const char* text) {
  net_session_fail(ep, s, code, text);
}

static void push_connected(NetEndpoint* ep, NetSession* s) {
  NetEvent e;
  memset(&e, 0, sizeof e);
  e.type = NET_EVENT_CONNECTED;
  e.session = net_session_id(s);
  e.client_id = s->client_id;
  memcpy(e.user_data, s->user_data, 64);
  net_endpoint_push_event(ep, &e);
}

static void count_established(NetEndpoint* ep, NetSession* s) {
  s->counted_established = 1;
  ep->established++;
}

// The text naming the first field of HELLO that differs from the server's (empty when none).
static void hello_mismatch(const NetEndpoint* ep, const u32 f[6], char text[64]) {
  // Joins the halves in the order net_session_send_hello wrote them, high half first.
  const u64 client_rpc = (u64)f[2] << 32 | f[3], client_schema = (u64)f[4] << 32 | f[5];
  text[0] = 0;
  if (f[0] != 1) {
    snprintf(text, 64, "qx/1 version: server %u, client %u", 1u, f[0]);
  } else if (f[1] != ep->config.game_version) {
    snprintf(text, 64, "game version: server %u, client %u", ep->config.game_version, f[1]);
  } else if (client_rpc != ep->config.rpc_hash) {
    snprintf(text, 64, "RPC set: server %llu, client %llu", (unsigned long long)ep->config.rpc_hash,
             (unsigned long long)client_rpc);
  } else if (client_schema != ep->config.schema_hash) {
    snprintf(text, 64, "schema: server %llu, client %llu", (unsigned long long)ep->config.schema_hash,
             (unsigned long long)client_schema);
  }
}

// Records the token against the peer address; false (session closed) when it was used from
// another address, or when the table has no room (which says nothing of reuse: server full).
static bool hello_claim(NetEndpoint* ep, NetSession* s, const NetConnectToken* opened) {
  // Without a table, tokens are not tracked and the session goes on.
  if (!ep->config.used_tokens) return true;
  NetAddress peer{};
  if (s->quic) peer = s->quic->path.peer;
  if (s->rtc) peer = s->rtc->address;
  u32 full = 0;
  // On failure, full tells the two reasons apart, and each closes the session with its own code.
  if (net_used_tokens_claim(ep->config.used_tokens, opened, &peer, net_endpoint_unix_time(ep), &full)) return true;
  if (!full) {
    fail_text(ep, s, NET_CLOSE_TOKEN_USED, "connect token already used");
    return false;
  }
  // Logged once per endpoint, so that a full table does not write a line for each refused client.
  if (!ep->full_table_logged) {
    ep->full_table_logged = 1;
    LOG_WARN("net", "net: the used-token table is full (% slots); new sessions are refused as server full",
             ep->config.used_tokens->mask + 1);
  }
  fail_text(ep, s, NET_CLOSE_FULL, "server full");
  return false;
}

// Room for one more established session, counted in the shared counter when there is one.
static bool hello_room(NetEndpoint* ep) {
  // The endpoint's own limit is tested first, so a refusal here leaves the shared counter
  // untouched. The endpoint's own count is raised later, in count_established.
  if (ep->established >= ep->config.max_sessions) return false;
  u32* shared = ep->config.established_counter;
  if (!shared) return true;
  // Adds first and tests the result, so endpoints on different threads cannot both take the last
  // place. With a limit of 100 and the counter at 99, two concurrent calls get 100 and 101; the
  // second takes its 1 back and refuses.
  if (__atomic_add_fetch(shared, 1, __ATOMIC_ACQ_REL) <= ep->config.max_sessions) return true;
  __atomic_fetch_sub(shared, 1, __ATOMIC_ACQ_REL);
  return false;
}

// Admits a client in steps that each close the session on failure: parse, compare versions, open
// the token, claim it, find room. The session's identity and state change only after all of them
// passed.
static void on_hello(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  WireReader r = wire_reader(payload, length);
  u32 f[6];
  for (u32 i = 0; i < 6; i++) f[i] = wire_read_u32(&r);
  const u64 token_length = wire_read_varint(&r);
  // The length is tested as 64 bits before the cast; otherwise 0x100000005 would be cut to 5 and
  // read as a short token.
  const u8* token = token_length <= 0xFFFFFFFFull ? wire_read_bytes(&r, (u32)token_length) : nullptr;
  // The reader remembers a failure, so one test covers all the reads above. The state test also
  // refuses a second HELLO on an established session.
  if (r.failed || !token || wire_remaining(&r) != 0 || s->state != NET_SESSION_HANDSHAKING || !ep->is_server) {
    fail_text(ep, s, NET_CLOSE_PROTOCOL, "malformed HELLO");
    return;
  }
  char text[64];
  hello_mismatch(ep, f, text);
  if (text[0]) {
    fail_text(ep, s, NET_CLOSE_VERSION, text);
    return;
  }
  NetConnectToken opened;
  const u32 result = net_connect_token_read(ep->config.token_key, ep->config.protocol_id, token, (u32)token_length,
                                            net_endpoint_unix_time(ep), &opened);
  // A nonzero result is used directly as the close code.
  if (result) {
    fail_text(ep, s, result, result == NET_TOKEN_EXPIRED ? "connect token expired" : "invalid connect token");
    return;
  }
  bool admitted = hello_claim(ep, s, &opened);
  if (admitted && !hello_room(ep)) {
    fail_text(ep, s, NET_CLOSE_FULL, "server full");
    admitted = false;
  }
  if (admitted) {
    s->client_id = opened.client_id;
    memcpy(s->user_data, opened.user_data, 64);
  }
  // The opened token is wiped whether or not the session was admitted, which is why the return for
  // a refused one comes only after it.
  crypto_wipe(&opened, sizeof opened);
  if (!admitted) return;
  s->state = NET_SESSION_ESTABLISHED;
  count_established(ep, s);
  s->next_ping = ep->now;
  u8 welcome[8];
  for (u32 i = 0; i < 8; i++) welcome[i] = (u8)(s->client_id >> (8 * i));
  net_session_write(ep, s, NET_MSG_WELCOME, welcome, 8);
  // RESUME_KEY has to follow WELCOME: the client starts to expect the key when it handles WELCOME.
  if (s->move) {
    // The session asked to be movable: its resume key.
    crypto_rng_fill(&ep->rng, s->move->resume_key, 16);
    s->move->state = NET_MOVE_KEY_KNOWN;
    net_session_write(ep, s, NET_MSG_RESUME_KEY, s->move->resume_key, 16);
  }
  push_connected(ep, s);
}

static void on_welcome(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  // Accepted once, on a client only: the first WELCOME ends the handshaking state, so a second one
  // closes the session.
  if (ep->is_server || s->state != NET_SESSION_HANDSHAKING || length != 8) {
    fail_text(ep, s, NET_CLOSE_PROTOCOL, "unexpected WELCOME");
    return;
  }
  u64 id = 0;
  for (u32 i = 0; i < 8; i++) id |= (u64)payload[i] << (8 * i);
  s->client_id = id;
  s->state = NET_SESSION_ESTABLISHED;
  count_established(ep, s);
  s->next_ping = ep->now;
  if (s->move) s->move->expecting_key = 1;
  push_connected(ep, s);
}

static void on_quality(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  WireReader r = wire_reader(payload, length);
  const u64 loss = wire_read_varint(&r), rtt = wire_read_varint(&r), rate = wire_read_varint(&r);
  if (r.failed || wire_remaining(&r) != 0) {
    fail_text(ep, s, NET_CLOSE_PROTOCOL, "malformed QUALITY");
    return;
  }
  // Values too large for their fields are clamped, not cut: an rtt of 5000000000 is stored as
  // 4294967295.
  s->stats.peer_loss = (u32)(loss > 1000000 ? 1000000 : loss);
  s->stats.peer_rtt = (u32)(rtt > 0xFFFFFFFFull ? 0xFFFFFFFFull : rtt);
  s->stats.peer_rate = (u32)(rate > 0xFFFFFFFFull ? 0xFFFFFFFFull : rate);
}

static void on_goodbye(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  WireReader r = wire_reader(payload, length);
  const u64 code = wire_read_varint(&r);
  if (length == 0 || r.failed) {
    fail_text(ep, s, NET_CLOSE_PROTOCOL, "malformed GOODBYE");
    return;
  }
  u32 rest = wire_remaining(&r);
  // Reason bytes past 64 are left out without an error. The text has no terminating zero, so
  // peer_reason_length must go with it.
  if (rest > 64) rest = 64;
  s->peer_code = (u32)(code > 0xFFFFFFFFull ? 0xFFFFFFFFull : code);
  memcpy(s->peer_reason, r.pos, rest);
  s->peer_reason_length = rest;
  s->peer_goodbye = 1;
  // The peer's code and reason are stored before this, so they are in place when the server
  // reports the close and the session is then failed.
  if (ep->is_server) net_session_report_closed(ep, s);
  net_session_fail(ep, s, NET_CLOSE_NORMAL, "");
}

static void on_pong(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  // A PONG of the wrong length, or with a time ahead of our clock, is ignored and does not close
  // the session. The second test also keeps the subtraction below from wrapping.
  if (length != 8) return;
  u64 t = 0;
  for (u32 i = 0; i < 8; i++) t |= (u64)payload[i] << (8 * i);
  if (t > ep->now) return;
  const u64 d = ep->now - t;
  const u32 r = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)d;
  if (!s->has_rtt) {
    s->has_rtt = 1;
    s->smoothed_rtt = r;
    s->rtt_variation = r / 2;
    s->min_rtt = r;
    return;
  }
  // The variation needs the old smoothed value, so it is updated first. With smoothed 100,
  // variation 50 and a sample of 60: diff is 40, variation becomes (40 + 150) / 4 = 47 and
  // smoothed (700 + 60) / 8 = 95.
  const u32 diff = s->smoothed_rtt > r ? s->smoothed_rtt - r : r - s->smoothed_rtt;
  s->rtt_variation = (u32)(((u64)diff + 3ull * s->rtt_variation) / 4);
  s->smoothed_rtt = (u32)((7ull * s->smoothed_rtt + r) / 8);
  if (r < s->min_rtt) s->min_rtt = r;
}

void net_session_on_control(NetEndpoint* ep, NetSession* s, u32 type, const u8* payload, u32 length) {
  switch (type) {
    case NET_MSG_HELLO: on_hello(ep, s, payload, length); break;
    case NET_MSG_WELCOME: on_welcome(ep, s, payload, length); break;
    case NET_MSG_QUALITY: on_quality(ep, s, payload, length); break;
    case NET_MSG_GOODBYE: on_goodbye(ep, s, payload, length); break;
    // The 8 bytes go back unchanged. on_pong subtracts them from the clock of the side that
    // receives the PONG, so the two clocks need not agree.
    case NET_MSG_PING:
      if (length == 8) net_session_write(ep, s, NET_MSG_PONG, payload, 8);
      break;
    case NET_MSG_PONG: on_pong(ep, s, payload, length); break;
    case NET_MSG_MOVE_REQUEST:
    case NET_MSG_RESUME_KEY:
    case NET_MSG_ATTACH:
    case NET_MSG_ATTACH_OK:
    case NET_MSG_MOVE_DONE:
    case NET_MSG_SEQUENCE:
    case NET_MSG_MOVE_END: net_session_on_move(ep, s, type, payload, length); break;
    default: break;  // RECEIVED belongs to WebSocket sessions; others are skipped
  }
}

// --- Reading streams

static bool session_live(const NetSession* s) {
  return s->state == NET_SESSION_HANDSHAKING || s->state == NET_SESSION_ESTABLISHED;
}

static bool held_stream(const NetEndpoint* ep, const NetSession* s, const NetStreamIn* in) {
  // Control streams are not held, because ATTACH_OK, the answer that the held lanes wait for,
  // arrives on one.
  return !ep->is_server && s->attach_pending && !in->is_control;
}

// TAKEN removes the item from the buffer and parsing goes on, WAIT leaves it there for a later
// call, CLOSED stops because the session has ended.
enum : int { ITEM_TAKEN = 1, ITEM_WAIT = 0, ITEM_CLOSED = -1 };

// The lane stream's header: the lane and, with message ids, the id of its first message.
static int lane_header(NetEndpoint* ep, NetSession* s, NetStreamIn* in, WireReader* r) {
  const u64 lane = wire_read_varint(r);
  if (r->failed) return ITEM_WAIT;
  if (lane >= NET_LANES) {
    fail_text(ep, s, NET_CLOSE_PROTOCOL, "bad channel");
    return ITEM_CLOSED;
  }
  u64 first = 0;
  if (s->message_ids) {
    first = wire_read_varint(r);
    if (r->failed) return ITEM_WAIT;
  }
  // The stream's fields are set only after the whole header was read. If it arrived in part,
  // nothing has changed and the next call reads it again from its first byte.
  in->lane = (u32)lane;
  in->next_id = first;
  in->first_id_read = s->message_ids;
  return ITEM_TAKEN;
}

// One reliable message of a lane stream: delivered in order, a duplicate id dropped, a gap
// closing the session; ITEM_WAIT when the message room is exhausted (the bytes stay buffered).
static int lane_message(NetEndpoint* ep, NetSession* s, NetStreamIn* in, const u8* body, u32 length) {
  // Outside the established state the message is discarded, but its id still counts for this
  // stream.
  if (s->state != NET_SESSION_ESTABLISHED) {
    if (s->message_ids) in->next_id++;
    return ITEM_TAKEN;
  }
  if (s->message_ids) {
    // If 7 is expected, ids 5 and 6 are skipped as already delivered, 7 goes on to delivery and 8
    // closes the session.
    const u64 id = in->next_id, expected = s->expected_id[in->lane];
    if (id > expected) {
      fail_text(ep, s, NET_CLOSE_PROTOCOL, "message id gap");
      return ITEM_CLOSED;
    }
    if (id < expected) {
      in->next_id++;
      return ITEM_TAKEN;
    }
  }
  // When there is no room neither id counter moves, so the same message is tried again with the
  // same id.
  if (!net_endpoint_push_message(ep, net_session_id(s), in->lane, 1, body, length)) {
    s->recv_starved = 1;
    return ITEM_WAIT;
  }
  if (s->message_ids) {
    in->next_id++;
    s->expected_id[in->lane]++;
  }
  return ITEM_TAKEN;
}

// Parses every complete item of the stream's buffer; 0 when the session was closed by it.
static int stream_parse(NetEndpoint* ep, NetSession* s, NetStreamIn* in) {
  // An upgrade candidate's lane streams wait for the move: their ids are known only then.
  if (held_stream(ep, s, in)) return 1;
  // Counts the bytes of finished items. They are removed with a single move after the loop, and an
  // unfinished item stays at the front of the buffer.
  u32 at = 0;
  int result = ITEM_TAKEN;
  while (at < in->length && result == ITEM_TAKEN) {
    WireReader r = wire_reader(in->bytes + at, in->length - at);
    // A lane of 0xFFFFFFFF means the stream's header has not been read yet; it comes once, before
    // the first message.
    if (!in->is_control && in->lane == 0xFFFFFFFFu) {
      result = lane_header(ep, s, in, &r);
      if (result == ITEM_TAKEN) at = (u32)(r.pos - in->bytes);
      continue;
    }
    const u64 type = in->is_control ? wire_read_varint(&r) : 0;
    const u64 length = wire_read_varint(&r);
    if (r.failed) break;
    // Tested as soon as the length is known, before the body has arrived and before the casts to
    // 32 bits.
    if (length > ep->config.max_message_size) {
      fail_text(ep, s, NET_CLOSE_TOO_BIG, "message too big");
      result = ITEM_CLOSED;
      break;
    }
    if (wire_remaining(&r) < length) break;
    if (in->is_control)
      net_session_on_control(ep, s, (u32)type, r.pos, (u32)length);
    else
      result = lane_message(ep, s, in, r.pos, (u32)length);
    if (result == ITEM_TAKEN) at = (u32)(r.pos - in->bytes) + (u32)length;
    // Control handlers return nothing, so a session they closed is noticed only by its state.
    if (!session_live(s)) result = ITEM_CLOSED;
  }
  if (at) {
    memmove(in->bytes, in->bytes + at, in->length - at);
    in->length -= at;
  }
  return result != ITEM_CLOSED && session_live(s);
}

int net_session_stream_bytes(NetEndpoint* ep, NetSession* s, NetStreamIn* in, const u8* bytes, u32 length) {
  s->bytes_received += length;
  s->last_receive = ep->now;
  // Tests what earlier calls left unparsed, without the new bytes. Held lane streams are exempt,
  // since nothing is taken from them until the move. A call with length 0 skips the test and just
  // parses the buffered bytes again.
  if (length && (u64)in->length > (u64)ep->config.max_message_size + 16 && !held_stream(ep, s, in)) {
    fail_text(ep, s, NET_CLOSE_TOO_BIG, "message too big");
    return 0;
  }
  // The bytes may already sit at the end of the buffer (read there in place).
  if (bytes != in->bytes + in->length) {
    net_buffer_reserve(ep->allocator, &in->bytes, &in->capacity, in->length + length);
    if (length) memcpy(in->bytes + in->length, bytes, length);
  }
  in->length += length;
  return stream_parse(ep, s, in);
}

void net_session_on_datagram(NetEndpoint* ep, NetSession* s, const u8* bytes, u32 length) {
  s->last_receive = ep->now;
  s->bytes_received += length;
  // The first byte is the lane and the rest is the message. Datagrams that are empty, early or on
  // a bad lane are ignored and do not close the session; the length test must precede the read of
  // bytes[0].
  if (s->state != NET_SESSION_ESTABLISHED || length == 0 || bytes[0] >= NET_LANES) return;
  // Unlike lane_message, nothing is kept for another try when there is no room: the message is
  // lost and counted.
  if (!net_endpoint_push_message(ep, net_session_id(s), bytes[0], 0, bytes + 1, length - 1)) ep->dropped_unreliable++;
}
