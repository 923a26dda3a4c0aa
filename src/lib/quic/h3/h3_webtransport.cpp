// WebTransport over the HTTP/3 session: extended CONNECT, acceptance, peer and local streams,
// stream and data credit, capsules, quarter stream ids, closing.
#include <string.h>

#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/h3/h3_internal.h"

static int is_bidi(u64 id) { return (id & 2) == 0; }

// Wraps one capsule in a single frame on the session stream. Nothing is sent before a session
// stream exists, and a type of 2^62 or more is refused because a varint cannot hold it.
void h3_session_send_capsule(H3Session* s, u64 type, const void* payload, u32 length, u32 fin) {
  if (s->session_id == H3_NONE || type >= (1ull << 62)) return;
  // The largest payload built in these functions is the 68-byte close, 72 bytes with its two
  // 2-byte varints. A payload that does not fit sets w.failed and the capsule is dropped.
  u8 buf[96];
  WireWriter w = wire_writer(buf, sizeof buf);
  wire_write_varint(&w, type);
  wire_write_varint(&w, length);
  wire_write_bytes(&w, payload, length);
  if (w.failed) return;
  h3_stream_write_frame(s, s->session_id, 0x00, buf, (u32)(w.pos - buf), fin);
}

void h3_session_send_capsule_varint(H3Session* s, u64 type, u64 value) {
  u8 v[8];
  WireWriter w = wire_writer(v, sizeof v);
  wire_write_varint(&w, value);
  h3_session_send_capsule(s, type, v, (u32)(w.pos - v), 0);
}

// The CONNECT needs both our control stream and the peer's SETTINGS, so this can be called after
// either event. Once the state has left H3_SESSION_NONE, further calls do nothing.
void h3_session_try_connect(H3Session* s) {
  if (s->is_server || s->control_stream == H3_NONE || !s->peer_settings_seen || s->state != H3_SESSION_NONE ||
      s->error_code)
    return;
  h3_session_send_connect(s);
}

void h3_session_send_connect(H3Session* s) {
  QuicConn* c = s->conn;
  if (!s->peer_webtransport || !s->peer_h3_datagrams || !s->peer_extended_connect ||
      !c->peer_params.max_datagram_frame_size) {
    h3_session_error(s, H3_GENERAL_PROTOCOL_ERROR, "server does not offer WebTransport");
    return;
  }
  u64 id;
  // If no stream can be opened, the state stays H3_SESSION_NONE and a later h3_session_try_connect
  // can try again.
  if (!quic_conn_open_stream(c, 1, &id)) return;
  H3Stream* st = h3_stream_create(s, id);
  st->kind = H3_KIND_REQUEST;
  st->session_stream = 1;
  st->headers_state = 0;
  s->session_id = id;
  s->state = H3_SESSION_PENDING;
  const H3SessionConfig* g = &s->config;
  // Entries are name, value, name length, value length. Origin comes last so that a null origin is
  // left out by sending five fields instead of six.
  QpackField f[6] = {
      {(const u8*)":method", (const u8*)"CONNECT", 7, 7},
      {(const u8*)":protocol", (const u8*)"webtransport-h3", 9, 15},
      {(const u8*)":scheme", (const u8*)"https", 7, 5},
      {(const u8*)":authority", (const u8*)g->authority, 10, (u32)strlen(g->authority)},
      {(const u8*)":path", (const u8*)g->path, 5, (u32)strlen(g->path)},
      {(const u8*)"origin", (const u8*)(g->origin ? g->origin : ""), 6, g->origin ? (u32)strlen(g->origin) : 0},
  };
  h3_send_headers(s, id, f, g->origin ? 6 : 5, 0);
}

void h3_session_accept(H3Session* s) {
  H3Stream* st = (H3Stream*)quic_map_find(&s->streams, s->session_id);
  // WebTransport datagrams need both the HTTP/3 setting and QUIC datagram support; if the client
  // lacks either, its request is rejected and the session ends.
  if (!s->peer_h3_datagrams || !s->conn->peer_params.max_datagram_frame_size) {
    if (st) h3_stream_abort(s, st, H3_REQUEST_REJECTED);
    s->state = H3_SESSION_ENDED;
    s->session_ended = 1;
    return;
  }
  h3_send_response(s, s->session_id, "200", 0);
  if (st) st->response_sent = 1;
  // The limits must be set before h3_session_established, which checks waiting streams against
  // them. The capsules follow the 200 because a response's HEADERS must precede its DATA.
  s->local_max_data = s->config.wt_max_data;
  s->local_max_streams[0] = s->config.wt_max_streams_bidi;
  s->local_max_streams[1] = s->config.wt_max_streams_uni;
  h3_session_send_capsule_varint(s, WT_CAPSULE_MAX_DATA, s->local_max_data);
  h3_session_send_capsule_varint(s, WT_CAPSULE_MAX_STREAMS_BIDI, s->local_max_streams[0]);
  h3_session_send_capsule_varint(s, WT_CAPSULE_MAX_STREAMS_UNI, s->local_max_streams[1]);
  h3_session_established(s);
}

// Settles the peer streams that arrived before the session did. Unidirectional ones that had
// already ended survive only as a count; the others wait by id in buffered and are now queued for
// h3_session_poll_stream or rejected.
void h3_session_established(H3Session* s) {
  s->state = H3_SESSION_ESTABLISHED;
  u32 early = s->early_ended;
  s->early_ended = 0;
  s->peer_streams_opened[1] += early;
  if (s->flow_control && s->peer_streams_opened[1] > s->local_max_streams[1]) {
    h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
    return;
  }
  // These streams are closed as well as opened, so they can earn the peer new stream credit. The
  // state must already be established, or h3_session_on_peer_stream_done returns at once.
  for (u32 i = 0; i < early; i++) h3_session_on_peer_stream_done(s, 0);
  u32 n = s->buffered_count;
  s->buffered_count = 0;
  for (u32 i = 0; i < n; i++) {
    H3Stream* st = (H3Stream*)quic_map_find(&s->streams, s->buffered[i]);
    if (!st) continue;
    // The session id named in the preface could not be checked while the session was pending.
    if (st->wt_session_id != s->session_id) {
      h3_stream_reject(s, st, WT_SESSION_GONE);
      continue;
    }
    u64 id = st->id;
    if (h3_session_admit_stream(s, st) && s->poll_count < 32) {
      // The record stays (handed out) until the owner polls the id.
      s->poll_queue[s->poll_count++] = id;
    }
  }
}

// Counts a peer stream against the limit we advertised. With flow control and a limit of 2, the
// third stream is rejected and takes the whole session down with it.
int h3_session_admit_stream(H3Session* s, H3Stream* st) {
  u32 k = is_bidi(st->id) ? 0 : 1;
  s->peer_streams_opened[k]++;
  if (s->flow_control && s->peer_streams_opened[k] > s->local_max_streams[k]) {
    h3_stream_reject(s, st, WT_FLOW_CONTROL_ERROR);
    h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
    return 0;
  }
  st->handed_out = 1;
  return 1;
}

// Hands out ids in arrival order. The stream record is freed here because the owner then works
// directly on the QuicConn.
int h3_session_poll_stream(H3Session* s, u64* out_id, u32* out_bidi) {
  while (s->poll_count) {
    u64 id = s->poll_queue[0];
    memmove(s->poll_queue, s->poll_queue + 1, (s->poll_count - 1) * sizeof(u64));
    s->poll_count--;
    H3Stream* st = (H3Stream*)quic_map_find(&s->streams, id);
    if (st) h3_stream_free(s, st);
    *out_id = id;
    *out_bidi = is_bidi(id);
    return 1;
  }
  return 0;
}

// Collects the session id varint in st->acc, which keeps a partial id between calls, then admits,
// buffers or rejects the stream.
u32 h3_wt_stream_preface(H3Session* s, H3Stream* st, u32* fin) {
  u64 sid;
  int r;
  for (;;) {
    if (st->acc_len) {
      // The top two bits of the first byte give the varint's length: 0x40 >> 6 is 1, so two bytes
      // are needed.
      u32 need = 1u << (st->acc[0] >> 6);
      if (st->acc_len == need) {
        WireReader rd = wire_reader(st->acc, need);
        sid = wire_read_varint(&rd);
        st->acc_len = 0;
        r = 1;
        break;
      }
    }
    u8 byte;
    u32 f = 0;
    // Reading one byte at a time leaves everything after the preface unread for the stream's
    // owner.
    u32 got = quic_conn_stream_read(s->conn, st->id, &byte, 1, &f);
    if (f) *fin = 1;
    if (!got) {
      // A stream that ends inside its id is dropped; one that merely has no more bytes yet is
      // resumed on the next call.
      r = f ? -1 : 0;
      break;
    }
    st->acc[st->acc_len++] = byte;
  }
  if (r < 0) {
    h3_stream_free(s, st);
    return H3_RESULT_IGNORED;
  }
  if (r == 0) return H3_RESULT_NONE;
  // The low two bits of a QUIC stream id give initiator and direction; both are zero for client
  // bidirectional streams, such as 0, 4 and 8.
  if ((sid & 3) != 0) {
    h3_session_error(s, H3_ID_ERROR, "session id is not a client bidirectional stream");
    return H3_RESULT_ERROR;
  }
  st->wt_session_id = sid;
  u32 uni = !is_bidi(st->id);
  // A unidirectional stream that ended right after its preface.
  QuicStream* q = (QuicStream*)quic_map_find(&s->conn->streams, st->id);
  u32 ended = *fin || (uni && (!q || (q->final_size != QUIC_NONE && q->final_size == q->read_offset)));
  if (s->state == H3_SESSION_ESTABLISHED && sid == s->session_id) {
    if (!h3_session_admit_stream(s, st)) return H3_RESULT_ERROR;
    // Admission writes to the record, so it is freed only afterwards.
    h3_stream_free(s, st);
    if (uni && ended) {
      h3_session_on_peer_stream_done(s, 0);
      return H3_RESULT_IGNORED;
    }
    return uni ? H3_RESULT_WT_UNI : H3_RESULT_WT_BIDI;
  }
  // An established session reaches this point only when the stream named a different session id.
  if (s->state == H3_SESSION_ENDED || s->state == H3_SESSION_ESTABLISHED) {
    h3_stream_reject(s, st, WT_SESSION_GONE);
    return H3_RESULT_IGNORED;
  }
  // With nothing left to read, a count is enough, and no buffer slot is used.
  if (uni && ended) {
    s->early_ended++;
    h3_stream_free(s, st);
    return H3_RESULT_IGNORED;
  }
  if (s->buffered_count == 16) {
    h3_stream_reject(s, st, WT_BUFFERED_STREAM_REJECTED);
    return H3_RESULT_IGNORED;
  }
  // The owner hears of this stream later, through the poll queue that h3_session_established
  // fills.
  s->buffered[s->buffered_count++] = st->id;
  return H3_RESULT_NONE;
}

// Opens a local stream within the peer's limit and writes its preface. At the limit it reports the
// blocked value to the peer and returns 0.
int h3_session_open_stream(H3Session* s, u32 bidirectional, u64* out_id) {
  if (s->state != H3_SESSION_ESTABLISHED) return 0;
  u32 k = bidirectional ? 0 : 1;
  if (s->local_streams_opened[k] >= s->peer_max_streams[k]) {
    h3_session_send_capsule_varint(s, k ? WT_CAPSULE_STREAMS_BLOCKED_UNI : WT_CAPSULE_STREAMS_BLOCKED_BIDI,
                                   s->peer_max_streams[k]);
    return 0;
  }
  u64 id;
  if (!quic_conn_open_stream(s->conn, bidirectional, &id)) return 0;
  s->local_streams_opened[k]++;
  u8 pre[16];
  WireWriter w = wire_writer(pre, sizeof pre);
  // 0x41 is above 63 and takes two bytes, so a bidirectional stream of session 0 starts with 40 41
  // 00.
  wire_write_varint(&w, bidirectional ? 0x41 : 0x54);
  wire_write_varint(&w, s->session_id);
  quic_conn_stream_write(s->conn, id, pre, (u32)(w.pos - pre), 0);
  *out_id = id;
  return 1;
}

// Returns stream credit once a peer stream is finished, keeping a window of the configured size
// above the closed count.
void h3_session_on_peer_stream_done(H3Session* s, u32 bidirectional) {
  if (s->state != H3_SESSION_ESTABLISHED) return;
  u32 k = bidirectional ? 0 : 1;
  s->peer_streams_closed[k]++;
  u64 cfg = k ? s->config.wt_max_streams_uni : s->config.wt_max_streams_bidi;
  // Waiting for half a window avoids a capsule per stream. With a configured 10 and a limit of 10,
  // the fifth close gives 5 + 10 - 10 = 5, and the limit becomes 15.
  if (s->peer_streams_closed[k] + cfg - s->local_max_streams[k] >= (cfg + 1) / 2) {
    s->local_max_streams[k] = s->peer_streams_closed[k] + cfg;
    h3_session_send_capsule_varint(s, k ? WT_CAPSULE_MAX_STREAMS_UNI : WT_CAPSULE_MAX_STREAMS_BIDI,
                                   s->local_max_streams[k]);
  }
}

// Bytes are counted even before the session is established, but limits are checked and renewed
// only once it is.
void h3_session_consume_recv_credit(H3Session* s, u64 bytes) {
  s->received_data += bytes;
  if (s->state != H3_SESSION_ESTABLISHED) return;
  if (s->flow_control && s->received_data > s->local_max_data) {
    h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
    return;
  }
  // Renews when less than half the window is left: with a window of 1000, 501 received bytes leave
  // 499, and the new limit is 1501.
  if (s->local_max_data - s->received_data < s->config.wt_max_data / 2) {
    s->local_max_data = s->received_data + s->config.wt_max_data;
    h3_session_send_capsule_varint(s, WT_CAPSULE_MAX_DATA, s->local_max_data);
  }
}

void h3_session_consume_credit(H3Session* s, u64 bytes) {
  s->sent_data += bytes;
  // The flag allows one blocked capsule per limit; a higher WT_CAPSULE_MAX_DATA from the peer
  // clears it.
  if (s->flow_control && s->sent_data >= s->peer_max_data && s->state == H3_SESSION_ESTABLISHED &&
      !s->data_blocked_sent) {
    s->data_blocked_sent = 1;
    h3_session_send_capsule_varint(s, WT_CAPSULE_DATA_BLOCKED, s->peer_max_data);
  }
}

// H3_NONE, the largest u64, stands for unlimited credit when flow control is off.
u64 h3_session_send_credit(const H3Session* s) {
  if (!s->flow_control) return H3_NONE;
  return s->peer_max_data > s->sent_data ? s->peer_max_data - s->sent_data : 0;
}

// Writes the session id divided by four as a varint and returns its length; out needs room for 8
// bytes.
u32 h3_session_put_quarter_id(const H3Session* s, u8* out) {
  u64 q = s->session_id / 4;
  u64 id = s->session_id;
  // Thresholds are four times the varint limits because they test the undivided id. Id 256 gives q
  // = 64, too big for one byte, and is written as 40 40.
  u32 width = id < 256 ? 1 : id <= 65535 ? 2 : id < (1ull << 32) ? 4 : 8;
  u32 tag = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  for (u32 i = 0; i < width; i++) out[i] = (u8)(q >> (8 * (width - 1 - i)));
  out[0] |= (u8)(tag << 6);
  return width;
}

// Returns 1 only for a datagram of the established session. A truncated id is ignored without an
// error, while out_prefix receives the id's length even when the session does not match.
int h3_parse_quarter_id(H3Session* s, const u8* d, u32 n, u32* out_prefix) {
  WireReader r = wire_reader(d, n);
  u64 q = wire_read_varint(&r);
  if (r.failed) return 0;
  // Stream ids stay below 2^62, so a quarter of one must stay below 2^60.
  if (q >= (1ull << 60)) {
    h3_session_error(s, H3_DATAGRAM_ERROR, "quarter stream id out of range");
    return 0;
  }
  *out_prefix = n - wire_remaining(&r);
  return s->state == H3_SESSION_ESTABLISHED && q * 4 == s->session_id;
}

// Ends the session, not the connection, by aborting both directions of its stream. The first end
// wins: later calls leave the state and close code alone.
void h3_session_fail(H3Session* s, u64 code) {
  if (s->state == H3_SESSION_ENDED) return;
  s->state = H3_SESSION_ENDED;
  s->session_ended = 1;
  s->close_code = 0;
  s->close_reason_len = 0;
  if (s->session_id != H3_NONE) {
    quic_conn_stream_reset(s->conn, s->session_id, code);
    quic_conn_stream_stop(s->conn, s->session_id, code);
  }
}

// Sends the code in big-endian order and at most 64 bytes of reason, with the FIN on the same
// frame. Before establishment it only marks the session ended.
void h3_session_close(H3Session* s, u32 code, const char* reason, u32 reason_len) {
  if (s->state == H3_SESSION_NONE || s->close_sent) return;
  u32 was = s->state;
  s->close_sent = 1;
  s->state = H3_SESSION_ENDED;
  if (was != H3_SESSION_ESTABLISHED) return;
  u8 p[68];
  p[0] = (u8)(code >> 24);
  p[1] = (u8)(code >> 16);
  p[2] = (u8)(code >> 8);
  p[3] = (u8)code;
  if (reason_len > 64) reason_len = 64;
  memcpy(p + 4, reason, reason_len);
  h3_session_send_capsule(s, WT_CAPSULE_CLOSE, p, 4 + reason_len, 1);
}

// True once the peer has acknowledged everything written to the session stream, or when that
// stream is gone from the connection.
int h3_session_flushed(const H3Session* s) {
  if (s->session_id == H3_NONE) return 1;
  QuicStream* q = (QuicStream*)quic_map_find(&s->conn->streams, s->session_id);
  return !q || q->acked_offset == q->write_offset;
}

static int known_capsule(u64 t) {
  return t == WT_CAPSULE_CLOSE || t == WT_CAPSULE_DRAIN || (t >= WT_CAPSULE_MAX_DATA && t <= WT_CAPSULE_STREAMS_BLOCKED_UNI);
}

// Reassembles capsules from pieces of any size. Incomplete known capsules stay in st->capsule,
// while unknown ones are discarded as they arrive. Data after the session's end aborts the stream.
void h3_session_on_capsule_data(H3Session* s, H3Stream* st, const u8* b, u32 n) {
  if (s->state == H3_SESSION_ENDED) {
    h3_stream_abort(s, st, H3_MESSAGE_ERROR);
    return;
  }
  if (st->capsule_skip) {
    u32 k = (u32)(st->capsule_skip < n ? st->capsule_skip : n);
    st->capsule_skip -= k;
    b += k;
    n -= k;
  }
  if (!n) return;
  h3_buffer_append(s, &st->capsule, &st->capsule_len, &st->capsule_cap, b, n);
  while (st->capsule_len && s->state != H3_SESSION_ENDED && !s->error_code) {
    WireReader r = wire_reader(st->capsule, st->capsule_len);
    u64 type = wire_read_varint(&r);
    u64 len = wire_read_varint(&r);
    if (r.failed) return;  // header incomplete
    u32 head = st->capsule_len - wire_remaining(&r);
    if (known_capsule(type)) {
      // Bounds how much a peer can make us buffer while waiting for a known capsule.
      if (len > 1036) {
        h3_session_fail(s, H3_MESSAGE_ERROR);
        return;
      }
      if (wire_remaining(&r) < len) return;
      h3_session_on_capsule(s, type, st->capsule + head, (u32)len);
    } else if (wire_remaining(&r) < len) {
      // Only the missing part is remembered: an unknown capsule of 5000 bytes with 100 present
      // leaves 4900 to skip in later calls.
      st->capsule_skip = len - wire_remaining(&r);
      st->capsule_len = 0;
      return;
    }
    u32 used = head + (u32)len;
    memmove(st->capsule, st->capsule + used, st->capsule_len - used);
    st->capsule_len -= used;
  }
}

// The varint must fill the payload exactly; trailing bytes fail too.
static int one_varint(const u8* p, u32 n, u64* v) {
  WireReader r = wire_reader(p, n);
  *v = wire_read_varint(&r);
  return !r.failed && wire_remaining(&r) == 0;
}

void h3_session_on_capsule(H3Session* s, u64 type, const u8* p, u32 n) {
  u64 v;
  switch (type) {
    case WT_CAPSULE_CLOSE: {
      if (n < 4 || n > 1028) {
        h3_session_fail(s, H3_MESSAGE_ERROR);
        return;
      }
      s->state = H3_SESSION_ENDED;
      s->session_ended = 1;
      s->close_code = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
      // A longer reason is valid up to 1024 bytes, but only the first 64 are kept.
      s->close_reason_len = n - 4 > 64 ? 64 : n - 4;
      memcpy(s->close_reason, p + 4, s->close_reason_len);
      // Answers the peer's close with a bare FIN, unless our own close has already finished the
      // stream.
      if (!s->close_sent) {
        s->close_sent = 1;
        quic_conn_stream_write(s->conn, s->session_id, nullptr, 0, 1);
      }
      return;
    }
    case WT_CAPSULE_DRAIN:
      s->drain_received = 1;
      return;
    case WT_CAPSULE_MAX_DATA:
    case WT_CAPSULE_MAX_STREAMS_BIDI:
    case WT_CAPSULE_MAX_STREAMS_UNI:
    case WT_CAPSULE_DATA_BLOCKED:
    case WT_CAPSULE_STREAMS_BLOCKED_BIDI:
    case WT_CAPSULE_STREAMS_BLOCKED_UNI:
      // The blocked capsules are checked for form here and have no further effect.
      if (!one_varint(p, n, &v)) {
        h3_session_fail(s, H3_DATAGRAM_ERROR);
        return;
      }
      if (!s->flow_control) return;
      if (type == WT_CAPSULE_MAX_DATA) {
        // Limits may only grow. A repeated value is accepted and changes nothing.
        if (v < s->peer_max_data) {
          h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
        } else if (v > s->peer_max_data) {
          s->peer_max_data = v;
          s->data_blocked_sent = 0;
        }
      } else if (type == WT_CAPSULE_MAX_STREAMS_BIDI || type == WT_CAPSULE_MAX_STREAMS_UNI) {
        u32 k = type == WT_CAPSULE_MAX_STREAMS_UNI;
        if (v > (1ull << 60)) {
          h3_session_error(s, H3_DATAGRAM_ERROR, "WT_MAX_STREAMS above 2^60");
        } else if (v < s->peer_max_streams[k]) {
          h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
        } else {
          s->peer_max_streams[k] = v;
        }
      }
      return;
    case WT_CAPSULE_MAX_STREAM_DATA:
    case WT_CAPSULE_STREAM_DATA_BLOCKED:
      h3_session_fail(s, WT_FLOW_CONTROL_ERROR);
      return;
    default:
      return;
  }
}
