// The WebRTC-style carrier: rtc peers with their DTLS connection and SCTP association, the
// data channel framing, the output step, and the endpoint's offer, answer and connect.
#include "lib/net/endpoint/net_rtc.h"

#include <string.h>

#include "os/core/os_log.h"

static void* rtc_alloc(NetEndpoint* ep, u64 size, u32 zero) {
  return ep->allocator->alloc(ep->allocator->ctx, size ? size : 1, 16, zero);
}
static void rtc_free(NetEndpoint* ep, void* p) {
  if (p) allocator_free(ep->allocator, p);
}

// --- Peers

NetRtcPeer* net_rtc_peer_create(NetEndpoint* ep, NetSession* s) {
  // Zeroed memory matters here: null dtls, sctp and cert mark the stages not reached yet, and the
  // empty pending and held lists start from null heads and tails.
  NetRtcPeer* p = (NetRtcPeer*)rtc_alloc(ep, sizeof(NetRtcPeer), 1);
  p->endpoint = ep;
  p->session = s;
  s->rtc = p;
  s->kind = NET_KIND_RTC;
  // Counts sessions that have a peer, so the per-slot scans in this carrier can return early when
  // there are none. net_rtc_peer_free takes it back.
  ep->rtc_sessions++;
  return p;
}

void net_rtc_peer_free(NetEndpoint* ep, NetSession* s) {
  NetRtcPeer* p = s->rtc;
  if (!p) return;
  // Torn down from the top layer to the bottom. The certificate reference goes after the DTLS
  // connection, whose configuration was given a pointer to the identity inside it.
  if (p->sctp) sctp_assoc_free(p->sctp);
  dtls_free(p->dtls);
  for (NetRtcPending* m = p->pending_head; m;) {
    NetRtcPending* next = m->next;
    rtc_free(ep, m);
    m = next;
  }
  for (NetRtcHeld* h = p->held_head; h;) {
    NetRtcHeld* next = h->next;
    rtc_free(ep, h);
    h = next;
  }
  for (u32 i = 0; i < NET_LANES; i++) rtc_free(ep, p->lane_buffer[i]);
  net_dtls_cert_release(ep->allocator, p->cert);
  rtc_free(ep, p);
  s->rtc = nullptr;
  ep->rtc_sessions--;
}

// Records the remote description and starts DTLS from it. Returns 0 when the peer has no
// certificate, already has a connection, or dtls_create fails, so a second offer cannot replace a
// running connection.
int net_rtc_start_dtls(NetEndpoint* ep, NetRtcPeer* p, const NetRtcOffer* offer) {
  if (!p->cert || p->dtls) return 0;
  p->address = offer->address;
  memcpy(p->fingerprint, offer->fingerprint, 32);
  p->role = offer->role;
  p->sctp_port = offer->sctp_port;
  p->max_message = offer->max_message;
  p->offer_set = 1;
  DtlsConfig c;
  memset(&c, 0, sizeof c);
  // The role is the remote side's: when that side is active it starts the handshake, so this side
  // takes role 1, the server.
  c.role = p->role == NET_RTC_ROLE_ACTIVE ? 1 : 0;
  c.identity = &p->cert->identity;
  memcpy(c.peer_fingerprint, offer->fingerprint, 32);
  // Milliseconds to microseconds, widened first so that a long timeout cannot overflow 32 bits.
  c.time_limit = (u64)ep->config.handshake_timeout_ms * 1000;
  c.on_data = net_rtc_on_dtls_data;
  c.user = p;
  c.rng = &ep->rng;
  c.allocator = ep->allocator;
  p->dtls = dtls_create(&c, ep->now);
  return p->dtls != nullptr;
}

const u8* net_endpoint_rtc_fingerprint(NetEndpoint* ep) {
  NetDtlsCert* c = net_endpoint_dtls_cert(ep, 0);
  return c ? c->identity.fingerprint : nullptr;
}

// Finds the session that owns a remote address by scanning the slots. Peers still waiting for an
// answer have no DTLS connection and are skipped; a closed session matches until its slot is
// freed.
NetSession* net_rtc_find_session(NetEndpoint* ep, const NetAddress* address) {
  if (!ep->rtc_sessions) return nullptr;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_FREE && s->rtc && s->rtc->dtls && net_address_same(&s->rtc->address, address))
      return s;
  }
  return nullptr;
}

// Closes the session at once with code and reason (the carrier can no longer carry a GOODBYE);
// a session that already holds a reason, its own or the peer's, keeps it.
static void rtc_close_with(NetSession* s, u32 code, const char* reason) {
  if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_FREE) return;
  if (!s->closed_locally && !s->peer_goodbye) {
    s->closed_locally = 1;
    s->local_code = code;
    // At most 63 bytes are kept, leaving room for the terminator in a 64-byte copy.
    const u32 n = reason ? (u32)strnlen(reason, 63) : 0;
    memcpy(s->reason, reason ? reason : "", n);
    s->reason[n] = 0;
    s->reason_length = n;
  }
  s->state = NET_SESSION_CLOSED;
}

// --- Receiving

static void rtc_on_dtls_up(NetRtcPeer* p) {
  // Safe to call repeatedly: the association is created once, and only after the DTLS handshake.
  // Both the data callback and net_rtc_pump call this, whichever notices the connection first.
  if (p->sctp || !p->dtls || dtls_state(p->dtls) != DTLS_STATE_CONNECTED) return;
  NetEndpoint* ep = p->endpoint;
  SctpConfig c;
  memset(&c, 0, sizeof c);
  c.local_port = NET_RTC_SCTP_PORT;
  c.peer_port = (u16)(p->sctp_port ? p->sctp_port : NET_RTC_SCTP_PORT);
  c.max_message = NET_RTC_MAX_MESSAGE;
  // The DTLS overhead comes off the packet size so that a full SCTP packet still fits
  // NET_RTC_DATAGRAM once sealed.
  c.mtu = NET_RTC_DATAGRAM - dtls_overhead(p->dtls);
  c.stream_count = NET_RTC_STREAMS;
  c.rate = ep->config.congestion_rate ? ep->config.congestion_rate : 1048576;
  c.interval = ep->config.congestion_interval ? ep->config.congestion_interval : 16667;
  c.on_message = net_rtc_on_message;
  c.on_reset = net_rtc_on_stream_reset;
  c.user = p;
  c.rng = &ep->rng;
  c.allocator = ep->allocator;
  p->sctp = sctp_assoc_create(&c, ep->now);
  // The version is held as a number such as 12, so subtracting 10 prints DTLS 1.2.
  LOG_INFO("net", "net_rtc: DTLS 1.% up as %, use_srtp profile %", dtls_version(p->dtls) - 10,
           p->role == NET_RTC_ROLE_ACTIVE ? "server" : "client", (u32)dtls_srtp_profile(p->dtls));
}

void net_rtc_on_dtls_data(void* user, const u8* record, u32 length) {
  NetRtcPeer* p = (NetRtcPeer*)user;
  // The association trusts what it is given (no checksum or cookie MAC of its own): only
  // application data of an established DTLS connection may reach it.
  QX_ASSERT(p->dtls && dtls_state(p->dtls) == DTLS_STATE_CONNECTED);
  // The peer's first SCTP packet can arrive before net_rtc_pump has seen the connected state, so
  // the association is created here rather than losing that packet.
  rtc_on_dtls_up(p);
  if (p->sctp) sctp_input(p->sctp, record, length, p->endpoint->now);
}

// A whole reliable lane message, delivered in order: once something is held for want of
// message room, later messages queue behind it.
static void rtc_deliver(NetEndpoint* ep, NetSession* s, NetRtcPeer* p, u32 lane, const u8* bytes, u32 length) {
  if (s->state != NET_SESSION_ESTABLISHED) return;
  // The held list is tested first: pushing while older messages wait would let this one overtake
  // them.
  if (!p->held_head && net_endpoint_push_message(ep, net_session_id(s), lane, 1, bytes, length)) return;
  // The bytes belong to the caller, so they are copied behind the record in a single allocation.
  NetRtcHeld* h = (NetRtcHeld*)rtc_alloc(ep, sizeof(NetRtcHeld) + length, 0);
  h->next = nullptr;
  h->lane = lane;
  h->length = length;
  if (length) memcpy(h + 1, bytes, length);
  if (p->held_tail)
    p->held_tail->next = h;
  else
    p->held_head = h;
  p->held_tail = h;
}

static void rtc_deliver_held(NetEndpoint* ep, NetSession* s, NetRtcPeer* p) {
  while (p->held_head) {
    NetRtcHeld* h = p->held_head;
    // Stops at the first message that still finds no room and keeps it for the next tick. If the
    // session is no longer established the push is skipped and the whole list is simply freed.
    if (s->state == NET_SESSION_ESTABLISHED &&
        !net_endpoint_push_message(ep, net_session_id(s), h->lane, 1, h + 1, h->length))
      return;
    p->held_head = h->next;
    if (!p->held_head) p->held_tail = nullptr;
    rtc_free(ep, h);
  }
}

// Joins the pieces of a lane message. The first byte is 1 when more pieces follow and 0 on the
// last. net_rtc_on_message has already refused empty messages, so that byte exists. Pieces of
// 1099, 1099 and 302 bytes raise lane_length to 1099, 2198 and 2500, and the last one delivers the
// message.
static void rtc_lane_piece(NetEndpoint* ep, NetSession* s, NetRtcPeer* p, u32 lane, const u8* data, u32 length) {
  if (data[0] > 1) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad data channel message");
    return;
  }
  const bool last = data[0] == 0;
  const u8* piece = data + 1;
  const u32 n = length - 1;
  // A message in one piece is delivered straight from the input, without passing through the lane
  // buffer.
  if (last && p->lane_length[lane] == 0) {
    rtc_deliver(ep, s, p, lane, piece, n);
    return;
  }
  // Checked before the buffer grows, so a peer that never sends a last piece cannot make it exceed
  // max_message_size. The sum is 64-bit so it cannot wrap.
  if ((u64)p->lane_length[lane] + n > ep->config.max_message_size) {
    net_session_fail(ep, s, NET_CLOSE_TOO_BIG, "message too big");
    return;
  }
  net_buffer_reserve(ep->allocator, &p->lane_buffer[lane], &p->lane_capacity[lane], p->lane_length[lane] + n);
  if (n) memcpy(p->lane_buffer[lane] + p->lane_length[lane], piece, n);
  p->lane_length[lane] += n;
  if (!last) return;
  rtc_deliver(ep, s, p, lane, p->lane_buffer[lane], p->lane_length[lane]);
  // Only the length is reset; the buffer keeps its capacity for the lane's next message.
  p->lane_length[lane] = 0;
}

// Sorts messages by stream: 0 carries control records, 1 to NET_LANES the reliable lanes, and
// NET_RTC_STREAM_UNRELIABLE the datagrams. Any other stream, a wrong ppid or an empty message
// fails the session.
void net_rtc_on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length) {
  NetRtcPeer* p = (NetRtcPeer*)user;
  NetEndpoint* ep = p->endpoint;
  NetSession* s = p->session;
  if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_FREE) return;
  s->last_receive = ep->now;
  const bool datagram = stream == NET_RTC_STREAM_UNRELIABLE && ppid == NET_RTC_PPID && length && data[0] < NET_LANES;
  if (!datagram) s->bytes_received += length;
  if (ppid != NET_RTC_PPID || length == 0) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "data channel message is not binary");
    return;
  }
  if (stream == NET_RTC_STREAM_UNRELIABLE) {
    // An unreliable message with an unknown lane byte is dropped and the session goes on, unlike a
    // bad message on the control stream.
    if (datagram) net_session_on_datagram(ep, s, data, length);
    return;
  }
  if (stream >= 1 && stream <= NET_LANES) {
    rtc_lane_piece(ep, s, p, stream - 1u, data, length);
    return;
  }
  if (stream != 0) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad data channel message");
    return;
  }
  WireReader r = wire_reader(data, length);
  const u64 kind = wire_read_varint(&r);
  if (r.failed) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad control message");
    return;
  }
  // A kind above 32 bits becomes 0xFFFFFFFF instead of being cut: 0x100000001 would otherwise turn
  // into kind 1.
  net_session_on_control(ep, s, kind > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)kind, r.pos, wire_remaining(&r));
}

void net_rtc_on_stream_reset(void* user, u16, u16) {
  NetRtcPeer* p = (NetRtcPeer*)user;
  NetSession* s = p->session;
  if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_FREE) return;
  net_session_fail(p->endpoint, s, NET_CLOSE_CARRIER, "the peer closed a data channel");
}

// Carries state changes upward, from DTLS to SCTP to the session. It acts on the current states
// rather than on events, so it may run after each input and each tick.
void net_rtc_pump(NetEndpoint* ep, NetSession* s) {
  NetRtcPeer* p = s->rtc;
  if (!p || !p->dtls || s->state == NET_SESSION_CLOSED) return;
  const u32 state = dtls_state(p->dtls);
  if (state == DTLS_STATE_FAILED) {
    rtc_close_with(s, NET_CLOSE_CARRIER, dtls_error_text(p->dtls));
    return;
  }
  if (state == DTLS_STATE_CLOSED) {
    // When this side is closing, the closed state is the expected result and is not blamed on the
    // peer.
    if (!p->closing) rtc_close_with(s, NET_CLOSE_CARRIER, "the peer closed DTLS");
    return;
  }
  if (state != DTLS_STATE_CONNECTED) return;
  p->dtls_up = 1;
  rtc_on_dtls_up(p);
  if (!p->sctp) return;
  const u32 assoc = sctp_assoc_state(p->sctp);
  if (assoc == 2) {
    const char* reason = sctp_close_reason(p->sctp);
    rtc_close_with(s, NET_CLOSE_CARRIER, reason && reason[0] ? reason : "SCTP association closed");
    return;
  }
  // Runs once, when the association comes up. The client speaks first with its hello; the server
  // only marks the control stream open.
  if (assoc == 1 && !s->control_open) {
    s->control_open = 1;
    if (!ep->is_server) net_session_send_hello(ep, s);
  }
}

void net_rtc_input(NetEndpoint* ep, NetSession* s, u8* bytes, u32 length) {
  NetRtcPeer* p = s->rtc;
  // A closed session still takes input until net_rtc_close has run; after that its datagrams are
  // ignored.
  if (!p || !p->dtls || (s->state == NET_SESSION_CLOSED && p->closing)) return;
  dtls_input(p->dtls, bytes, length, ep->now);
  net_rtc_pump(ep, s);
}

// Held messages go first, to use message room freed since the last tick. The pump follows the
// timers because a timeout can fail either layer, and the close comes last so that it sees a
// session any of these steps closed.
void net_rtc_tick(NetEndpoint* ep, NetSession* s) {
  NetRtcPeer* p = s->rtc;
  if (!p) return;
  rtc_deliver_held(ep, s, p);
  if (p->dtls && ep->now >= dtls_next_timeout(p->dtls)) dtls_check_timeout(p->dtls, ep->now);
  if (p->sctp && ep->now >= sctp_next_timeout(p->sctp)) sctp_tick(p->sctp, ep->now);
  net_rtc_pump(ep, s);
  if (p->sctp && !p->closing && dtls_state(p->dtls) == DTLS_STATE_CONNECTED) net_rtc_flush_pending(p);
  if (s->state == NET_SESSION_CLOSED) net_rtc_close(s);
}

// Writes one datagram per call and returns 0 when no peer has more. The cursor stays on a peer
// while it produces output, then moves to the next slot; it is not rewound here.
u32 net_rtc_next_datagram(NetEndpoint* ep, u8* out, u32 capacity, NetAddress* to, NetSession** producer) {
  if (!ep->rtc_sessions) return 0;
  for (; ep->rtc_cursor < ep->slot_count; ep->rtc_cursor++) {
    NetSession* s = net_session_at(ep, ep->rtc_cursor);
    NetRtcPeer* p = s->state != NET_SESSION_FREE ? s->rtc : nullptr;
    if (!p || p->finished) continue;
    if (!p->dtls) {
      if (p->closing) p->finished = 1;
      continue;
    }
    u32 n = dtls_poll_output(p->dtls, out, capacity);
    // DTLS's own output goes before application data. Only when there is none are waiting messages
    // moved into SCTP and one packet sealed.
    if (!n && p->sctp && !p->closing && dtls_state(p->dtls) == DTLS_STATE_CONNECTED) {
      net_rtc_flush_pending(p);
      u8 packet[NET_RTC_DATAGRAM];
      const u32 m = sctp_output(p->sctp, packet, sizeof packet, ep->now);
      if (m) n = dtls_seal(p->dtls, packet, m, out, capacity, ep->now);
    }
    if (n) {
      *to = p->address;
      *producer = s;
      return n;
    }
    // A closing peer is finished only once it has nothing left to send, so its DTLS close goes out
    // before net_rtc_reap can take the session.
    if (p->closing) p->finished = 1;
  }
  return 0;
}

// --- Sending

u32 net_rtc_ready(const NetSession* s) {
  const NetRtcPeer* p = s->rtc;
  return p && p->sctp && !p->closing && sctp_assoc_state(p->sctp) == 1 ? 1u : 0u;
}

static bool rtc_offer(NetRtcPeer* p, u16 stream, const u8* bytes, u32 length) {
  if (!p->sctp || sctp_assoc_state(p->sctp) != 1) return false;
  // Limits what SCTP buffers. A refused message stays with the caller, which queues it on the
  // pending list.
  if (sctp_buffered_bytes(p->sctp) + length > NET_RTC_SCTP_BUFFER) return false;
  return sctp_send(p->sctp, stream, NET_RTC_PPID, bytes, length, 0, -1) != 0;
}

void net_rtc_flush_pending(NetRtcPeer* p) {
  while (p->pending_head) {
    NetRtcPending* m = p->pending_head;
    // Stops at the first refusal, even if a later message is for another stream, so messages enter
    // SCTP in the order they were sent.
    if (!rtc_offer(p, m->stream, (const u8*)(m + 1), m->length)) return;
    p->pending_head = m->next;
    if (!p->pending_head) p->pending_tail = nullptr;
    p->pending_bytes -= m->length;
    rtc_free(p->endpoint, m);
  }
}

int net_rtc_send(NetEndpoint* ep, NetRtcPeer* p, u16 stream, const u8* header, u32 header_length, const void* data,
                 u32 length) {
  const u32 total = header_length + length;
  // Header and payload are joined behind a pending record from the start, so a message SCTP
  // refuses can be queued without another copy.
  NetRtcPending* m = (NetRtcPending*)rtc_alloc(ep, sizeof(NetRtcPending) + total, 0);
  u8* joined = (u8*)(m + 1);
  if (header_length) memcpy(joined, header, header_length);
  if (length) memcpy(joined + header_length, data, length);
  // Sends directly only when nothing is waiting; otherwise this message would pass the queued
  // ones. The result is 1 either way, since queueing counts as sent.
  if (!p->pending_head && rtc_offer(p, stream, joined, total)) {
    rtc_free(ep, m);
    return 1;
  }
  m->next = nullptr;
  m->stream = stream;
  m->length = total;
  if (p->pending_tail)
    p->pending_tail->next = m;
  else
    p->pending_head = m;
  p->pending_tail = m;
  p->pending_bytes += total;
  return 1;
}

void net_rtc_write_control(NetEndpoint* ep, NetSession* s, u32 kind, const void* data, u32 length) {
  // Before the association is up, or once closing, the record is dropped without a report to the
  // caller.
  if (!net_rtc_ready(s)) return;
  u8 header[8];
  const u32 n = net_put_varint(header, kind);
  net_rtc_send(ep, s->rtc, 0, header, n, data, length);
  s->bytes_sent += n + length;
}

// The largest piece of a message with its one-byte header that fits one DATA chunk.
static u32 rtc_piece_limit(const NetRtcPeer* p) {
  // Until an offer or answer has set the peer's limit, 65536 stands in for it. The smaller value
  // wins: a peer limit of 262144 with a chunk of 1150 gives 1150.
  const u32 peer = p->offer_set ? p->max_message : 65536;
  const u32 chunk = sctp_max_piece(p->sctp);
  return peer < chunk ? peer : chunk;
}

u32 net_rtc_max_datagram(const NetSession* s) {
  if (!net_rtc_ready(s)) return 0;
  const u32 limit = rtc_piece_limit(s->rtc);
  // One byte goes to the lane number in front of the payload.
  return limit < 2 ? 0 : limit - 1;
}

int net_rtc_send_message(NetEndpoint* ep, NetSession* s, u32 lane, const void* bytes, u32 length, u32 reliable) {
  if (!net_rtc_ready(s)) return 0;
  NetRtcPeer* p = s->rtc;
  const u8* b = (const u8*)bytes;
  if (reliable) {
    const u32 limit = rtc_piece_limit(p);
    if (limit < 2) return 0;
    const u32 piece = limit - 1;
    u32 at = 0;
    // The loop body runs at least once, so an empty message still sends one piece with header 0.
    // With a limit of 1100, 2500 bytes go out as 1099, 1099 and 302, with headers 1, 1 and 0.
    do {
      const u32 n = length - at < piece ? length - at : piece;
      const u8 more = at + n < length ? 1 : 0;
      // Lanes are shifted by one because stream 0 is the control stream; the receiver subtracts it
      // again.
      net_rtc_send(ep, p, (u16)(lane + 1), &more, 1, b + at, n);
      at += n;
    } while (at < length);
    s->bytes_sent += length;
    return 1;
  }
  // Unreliable messages are never split, so one that does not fit a single piece is refused.
  if (length > net_rtc_max_datagram(s)) return 0;
  u8 joined[NET_RTC_DATAGRAM];
  joined[0] = (u8)lane;
  if (length) memcpy(joined + 1, b, length);
  if (!sctp_send(p->sctp, NET_RTC_STREAM_UNRELIABLE, NET_RTC_PPID, joined, length + 1, 1, 0)) return 0;
  s->bytes_sent += length;
  return 1;
}

u32 net_rtc_allowance(NetEndpoint* ep, NetSession* s, u64 lookahead_us) {
  const u32 max = net_rtc_max_datagram(s);
  if (!max) return 0;
  const u64 a = sctp_send_allowance(s->rtc->sctp, ep->now, lookahead_us);
  const u64 over = (u64)dtls_overhead(s->rtc->dtls) + 29;
  // Clamped at 0 because the unsigned subtraction would wrap. With an allowance of 1000 and a DTLS
  // overhead of 37, over is 66 and 934 bytes remain, further capped at the largest datagram.
  const u64 room = a > over ? a - over : 0;
  return room < max ? (u32)room : max;
}

// True when neither the pending list nor SCTP holds bytes; a session without a peer counts as
// drained.
bool net_rtc_drained(const NetSession* s) {
  const NetRtcPeer* p = s->rtc;
  return !p || (!p->pending_head && (!p->sctp || sctp_buffered_bytes(p->sctp) == 0));
}

// Starts the carrier's close, once. Without DTLS there is nothing to send and the peer is finished
// at once; otherwise net_rtc_next_datagram marks it finished after the last output.
void net_rtc_close(NetSession* s) {
  NetRtcPeer* p = s->rtc;
  if (!p || p->closing) return;
  p->closing = 1;
  if (!p->dtls) {
    p->finished = 1;
    return;
  }
  if (dtls_state(p->dtls) == DTLS_STATE_CONNECTED) dtls_close(p->dtls);
}

// --- The endpoint's side

u32 net_endpoint_connect_rtc(NetEndpoint* ep, const NetEndpointConfig* config, const Allocator* allocator,
                             const NetDatagramIo* io, NetSimulator* simulator, const u8* token, u32 token_length,
                             u64 clock, u64 unix_s) {
  net_endpoint_init(ep, config, allocator, io, simulator, clock, unix_s, 0);
  ep->token_length = token_length > NET_CONNECT_TOKEN_SIZE ? NET_CONNECT_TOKEN_SIZE : token_length;
  if (ep->token_length) memcpy(ep->token, token, ep->token_length);
  NetSession* s = net_session_alloc(ep, nullptr);
  NetRtcPeer* p = net_rtc_peer_create(ep, s);
  ep->main_session = net_session_id(s);
  NetDtlsCert* cert = net_endpoint_dtls_cert(ep, 0);
  if (!cert) {
    rtc_close_with(s, NET_CLOSE_CARRIER, "no DTLS certificate");
    // Marked finished by hand so that net_rtc_reap reports the failure. The caller still gets a
    // session id to ask about.
    p->closing = p->finished = 1;
    return ep->main_session;
  }
  // Each peer holds its own reference, which net_rtc_peer_free gives back.
  net_dtls_cert_retain(cert);
  p->cert = cert;
  return ep->main_session;
}

int net_endpoint_rtc_answer(NetEndpoint* ep, const NetRtcOffer* answer) {
  NetSession* s = ep->is_server ? nullptr : net_session_get(ep, ep->main_session);
  // Accepts one answer, on a client still in its handshake. A repeated answer finds dtls set and
  // returns 0 without touching the running connection.
  if (!s || s->state != NET_SESSION_HANDSHAKING || !s->rtc || !s->rtc->cert || s->rtc->dtls) return 0;
  ep->server_address = answer->address;
  if (net_rtc_start_dtls(ep, s->rtc, answer)) return 1;
  rtc_close_with(s, NET_CLOSE_CARRIER, "DTLS refused its parameters");
  return 0;
}

u32 net_endpoint_rtc_offer(NetEndpoint* ep, const NetRtcOffer* offer) {
  if (!ep->is_server) return NET_SESSION_NONE;
  // A repeated offer from the same address returns the existing session if the fingerprint
  // matches. A different fingerprint is refused, so it cannot take over that session.
  NetSession* known = net_rtc_find_session(ep, &offer->address);
  if (known)
    return memcmp(known->rtc->fingerprint, offer->fingerprint, 32) == 0 ? net_session_id(known) : NET_SESSION_NONE;
  NetDtlsCert* cert = net_endpoint_dtls_cert(ep, 1);
  if (!cert) return NET_SESSION_NONE;
  NetSession* s = net_session_alloc(ep, nullptr);
  if (!s) return NET_SESSION_NONE;
  NetRtcPeer* p = net_rtc_peer_create(ep, s);
  net_dtls_cert_retain(cert);
  // Must be set before net_rtc_start_dtls, which refuses a peer without a certificate.
  p->cert = cert;
  if (!net_rtc_start_dtls(ep, p, offer)) {
    net_session_free(ep, s);
    return NET_SESSION_NONE;
  }
  return net_session_id(s);
}

void net_rtc_update(NetEndpoint* ep) {
  if (!ep->rtc_sessions) return;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state == NET_SESSION_FREE || !s->rtc) continue;
    net_rtc_tick(ep, s);
    // The carrier's tick can close the session, so the state is read again here, and once more
    // below because the session's own tick can close it too.
    if (s->state != NET_SESSION_CLOSED) net_session_tick(ep, s);
    if (s->state == NET_SESSION_CLOSED)
      net_rtc_close(s);
    else
      net_session_announce_path(ep, s);
  }
}

// Waits for both a closed session and a finished peer, so the final DTLS output is not cut off. A
// server then frees the slot; a client keeps its session after the report.
void net_rtc_reap(NetEndpoint* ep) {
  if (!ep->rtc_sessions) return;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_CLOSED || !s->rtc || !s->rtc->finished) continue;
    net_session_report_closed(ep, s);
    if (ep->is_server) net_session_free(ep, s);
  }
}
