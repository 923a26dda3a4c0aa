// The QUIC ("qx/1") and WebTransport ("h3") carriers: connection events drive the session,
// streams and DATAGRAM frames carry the session protocol.
#include <stdio.h>
#include <string.h>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/endpoint/net_websocket.h"
#include "os/core/os_log.h"

static constexpr u32 NET_READ_CHUNK = 65536;

static bool stream_is_bidi(u64 id) { return (id & 2) == 0; }
static bool stream_is_local(const NetEndpoint* ep, u64 id) { return (id & 1) == (ep->is_server ? 1u : 0u); }

u32 net_session_stream_write(NetSession* s, u64 stream, const void* bytes, u32 length) {
  if (s->udp) return net_udp_stream_write(s, stream, bytes, length);
  if (!s->quic) return 0;
  if (s->h3 && s->kind == NET_KIND_WEBTRANSPORT && (i64)stream != -1) {
    const u64 credit = h3_session_send_credit(s->h3);
    if (length > credit) length = (u32)credit;
    if (!length) return 0;
    const u32 taken = quic_conn_stream_write(s->quic, stream, bytes, length, 0);
    h3_session_consume_credit(s->h3, taken);
    return taken;
  }
  return quic_conn_stream_write(s->quic, stream, bytes, length, 0);
}

NetStreamIn* net_session_stream_in(NetEndpoint* ep, NetSession* s, u64 stream) {
  if (s->control_in.stream == stream) return &s->control_in;
  NetStreamIn* in = (NetStreamIn*)quic_map_find(&s->streams_in, stream);
  if (in) return in;
  if (stream_is_bidi(stream)) {
    if (stream_is_local(ep, stream)) return nullptr;
    if (ep->is_server && s->control_in.stream == QUIC_NONE &&
        (stream == 0 || s->kind == NET_KIND_WEBTRANSPORT)) {
      net_session_open_control(ep, s, stream);
      return &s->control_in;
    }
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "unexpected bidi stream");
    return nullptr;
  }
  if (stream_is_local(ep, stream)) return nullptr;  // our own numbering: not read
  in = (NetStreamIn*)ep->allocator->alloc(ep->allocator->ctx, sizeof(NetStreamIn), 16, 1);
  in->stream = stream;
  in->lane = 0xFFFFFFFFu;
  quic_map_put(&s->streams_in, stream, in);
  return in;
}

static void stream_done(NetEndpoint* ep, NetSession* s, NetStreamIn* in) {
  if (in == &s->control_in) return;
  quic_map_remove(&s->streams_in, in->stream);
  if (s->h3) h3_session_on_peer_stream_done(s->h3, 0);
  if (in->bytes) allocator_free(ep->allocator, in->bytes);
  allocator_free(ep->allocator, in);
}

// Enough arena room for everything one read can complete: the buffered rest of a message plus a
// whole chunk, cut into messages.
static bool message_room_for_read(NetEndpoint* ep) {
  return net_endpoint_message_room(ep) >= (u64)ep->config.max_message_size + 16 + NET_READ_CHUNK + 65536;
}

void net_session_quic_stream(NetEndpoint* ep, NetSession* s, u64 stream) {
  if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_FREE) return;
  NetStreamIn* in = net_session_stream_in(ep, s, stream);
  if (!in) return;
  QuicConn* conn = s->quic;
  for (;;) {
    if (in != &s->control_in && !message_room_for_read(ep)) {  // control records take no room
      // The bytes stay in the connection (its flow control pushes back) until the next update.
      s->recv_starved = 1;
      ep->deferred_reads++;
      return;
    }
    // A stream buffer already grown by large messages takes the chunk straight from the
    // connection; a small one reads through the scratch buffer and grows only by what arrived.
    u8* into = in->capacity - in->length >= NET_READ_CHUNK ? in->bytes + in->length : ep->scratch;
    u32 fin = 0;
    const u32 n = quic_conn_stream_read(conn, stream, into, NET_READ_CHUNK, &fin);
    if (n && s->h3 && s->kind == NET_KIND_WEBTRANSPORT) h3_session_consume_recv_credit(s->h3, n);
    if (n && !net_session_stream_bytes(ep, s, in, into, n)) return;
    if (fin) {
      in->finished = 1;
      if (!in->length || in == &s->control_in) stream_done(ep, s, in);
      return;
    }
    if (!n) return;
  }
}

void net_session_quic_retry_reads(NetEndpoint* ep, NetSession* s) {
  if (!message_room_for_read(ep)) return;
  s->recv_starved = 0;
  if (s->control_in.stream != QUIC_NONE) {
    net_session_stream_bytes(ep, s, &s->control_in, nullptr, 0);
    net_session_quic_stream(ep, s, s->control_in.stream);
  }
  // Walk a snapshot of the incoming streams: reading may remove finished ones.
  u64 ids[64];
  u32 count = 0;
  for (u32 i = 0; s->streams_in.slots && i <= s->streams_in.mask && count < 64; i++)
    if (s->streams_in.slots[i].value) ids[count++] = s->streams_in.slots[i].key;
  for (u32 i = 0; i < count && !s->recv_starved; i++) {
    if (s->state != NET_SESSION_ESTABLISHED) return;
    NetStreamIn* in = (NetStreamIn*)quic_map_find(&s->streams_in, ids[i]);
    if (!in) continue;
    if (in->length && !net_session_stream_bytes(ep, s, in, nullptr, 0)) return;
    if (in->finished) {
      if (!in->length) stream_done(ep, s, in);
      continue;
    }
    net_session_quic_stream(ep, s, ids[i]);
  }
}

static void on_connected(NetEndpoint* ep, NetSession* s) {
  QuicConn* c = s->quic;
  const i32 alpn = c->tls.alpn_index;
  const Tls13Config* tls = &c->config.tls;
  if (alpn < 0 || (u32)alpn >= tls->alpn_count) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "no ALPN");
    return;
  }
  if (ep->config.congestion_rate && c->config.congestion_algorithm != 2)
    quic_conn_set_congestion(c, 2, ep->config.congestion_rate, ep->config.congestion_interval);
  const NetBytes* name = &tls->alpn[alpn];
  if (name->length == 2 && memcmp(name->data, "h3", 2) == 0) {
    s->kind = NET_KIND_WEBTRANSPORT;
    s->h3 = (H3Session*)ep->allocator->alloc(ep->allocator->ctx, sizeof(H3Session), 16, 1);
    h3_session_init(s->h3, c, ep->allocator, ep->is_server, &ep->config.h3);
    h3_session_open_control_streams(s->h3);
    return;
  }
  s->kind = NET_KIND_QUIC;
  if (ep->is_server || s->state != NET_SESSION_HANDSHAKING) return;
  u64 id = 0;
  if (!quic_conn_open_stream(c, 1, &id) || id != 0) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "control stream refused");
    return;
  }
  net_session_open_control(ep, s, id);
}

// Streams of a WebTransport session: HTTP/3's own streams go to the HTTP/3 session, which hands
// back the WebTransport streams the peer opened.
static void h3_stream_event(NetEndpoint* ep, NetSession* s, u64 stream) {
  if (stream == s->control_in.stream || quic_map_find(&s->streams_in, stream)) {
    net_session_quic_stream(ep, s, stream);
    return;
  }
  const u32 result = h3_session_on_stream_data(s->h3, stream);
  if (result == H3_RESULT_WT_UNI || (result == H3_RESULT_WT_BIDI && ep->is_server)) net_session_quic_stream(ep, s, stream);
  u64 id;
  u32 bidi;
  while (s->state < NET_SESSION_CLOSED && h3_session_poll_stream(s->h3, &id, &bidi)) {
    if (bidi && !ep->is_server) continue;
    net_session_quic_stream(ep, s, id);
  }
}

// The WebTransport step after each event: HTTP/3 errors close the connection; a client opens its
// control stream once the session is accepted.
static void webtransport_step(NetEndpoint* ep, NetSession* s) {
  H3Session* h = s->h3;
  if (h->session_ended && net_session_should_move_back(ep, s)) {
    // The WebTransport session ended while the move settled (HTTP/3 answers the peer's close
    // capsule at once, so its own close is no sign of who ended it): back to the WebSocket.
    net_session_move_back(ep, s);
    return;
  }
  if (h->error_code && s->quic->state < QUIC_STATE_CLOSING) {
    if (s->state < NET_SESSION_CLOSING) {
      s->closed_locally = 1;
      s->local_code = NET_CLOSE_PROTOCOL;
      s->state = NET_SESSION_CLOSED;
    }
    quic_conn_close(s->quic, h->error_code, h->error_message ? h->error_message : "");
    return;
  }
  if (ep->is_server) return;
  if (s->state != NET_SESSION_HANDSHAKING || s->control_in.stream != QUIC_NONE) return;
  h3_session_try_connect(h);
  if (h->response_status >= 200 && h->response_status < 300) {
    u64 id;
    if (h3_session_open_stream(h, 1, &id)) net_session_open_control(ep, s, id);
  } else if (h->response_status >= 300) {
    char text[64];
    snprintf(text, sizeof text, "WebTransport refused: status %u", h->response_status);
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, text);
    // The refused session counts as closed by this side even though HTTP/3 already ended it.
    s->closed_locally = 1;
    s->local_code = NET_CLOSE_PROTOCOL;
  }
}

void net_session_quic_events(NetEndpoint* ep, NetSession* s) {
  QuicConn* c = s->quic;
  QuicEvent e;
  while (c && s->quic == c && quic_conn_poll_event(c, &e)) {
    switch (e.kind) {
      case QUIC_EVENT_CONNECTED:
        on_connected(ep, s);
        break;
      case QUIC_EVENT_STREAM_OPENED:
      case QUIC_EVENT_STREAM_READABLE:
        if (s->state == NET_SESSION_CLOSED) break;
        if (s->h3)
          h3_stream_event(ep, s, e.value);
        else
          net_session_quic_stream(ep, s, e.value);
        break;
      case QUIC_EVENT_STREAM_RESET:
        if (s->h3 && h3_session_on_stream_reset(s->h3, e.value)) break;
        if (s->state < NET_SESSION_CLOSED) net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "stream reset");
        break;
      case QUIC_EVENT_DATAGRAM: {
        // Read in place: the message is copied once, into the message arena. An empty datagram
        // counts as received unless it is the last one.
        u32 n;
        const u8* bytes;
        while ((bytes = quic_conn_peek_datagram(c, &n)) != nullptr) {
          const bool last = c->dgram_recv.count == 1;
          u32 prefix = 0;
          if ((n || !last) && (!s->h3 || h3_parse_quarter_id(s->h3, bytes, n, &prefix)))
            net_session_on_datagram(ep, s, bytes + prefix, n - prefix);
          quic_conn_drop_datagram(c);
        }
        break;
      }
      case QUIC_EVENT_CLOSED:
        if (net_session_should_move_back(ep, s)) {
          net_session_move_back(ep, s);  // the QUIC close is not the session's
          return;
        }
        if (net_session_fallback_holds(ep, s)) break;  // the fall-back takes over
        if (s->state != NET_SESSION_CLOSED) s->state = NET_SESSION_CLOSED;
        if (ep->is_server) net_session_report_closed(ep, s);
        break;
      default:
        break;
    }
    if (s->h3 && s->state < NET_SESSION_CLOSED && s->quic) webtransport_step(ep, s);
  }
}
