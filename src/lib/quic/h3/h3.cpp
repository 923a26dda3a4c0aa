// HTTP/3 session: control and QPACK streams, SETTINGS, frames, field sections, requests and
// responses, stream bookkeeping.
#include "lib/quic/h3/h3.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/h3/h3_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

void* h3_alloc(H3Session* s, u64 size) { return s->allocator->alloc(s->allocator->ctx, size, 16, 1); }
void h3_free_mem(H3Session* s, void* p) {
  if (p) s->allocator->free(s->allocator->ctx, p);
}

// Capacity doubles from 256 until the data fits: 200 bytes held plus 400 new need 600, so 256
// grows to 1024. Growing moves the data and frees the old block, so pointers into *buf do not
// survive a call.
int h3_buffer_append(H3Session* s, u8** buf, u32* len, u32* cap, const u8* data, u32 n) {
  if (*len + n > *cap) {
    u32 c = *cap ? *cap : 256;
    while (c < *len + n) c *= 2;
    u8* b = (u8*)h3_alloc(s, c);
    if (*len) memcpy(b, *buf, *len);
    h3_free_mem(s, *buf);
    *buf = b;
    *cap = c;
  }
  memcpy(*buf + *len, data, n);
  *len += n;
  return 1;
}

// The first error wins, so follow-up failures do not hide the cause. Only the pointer to the
// message is kept; the text must outlive the session.
void h3_session_error(H3Session* s, u64 code, const char* message) {
  if (s->error_code) return;
  s->error_code = code;
  s->error_message = message;
}

void h3_session_defaults(H3SessionConfig* c) {
  // Fields not set below stay zero, so accept_plain_requests is off unless the caller turns it on.
  memset(c, 0, sizeof *c);
  c->path = "/qx";
  c->authority = "localhost";
  c->max_field_section_size = 16384;
  c->wt_max_data = 4194304;
  c->wt_max_streams_bidi = 16;
  c->wt_max_streams_uni = 64;
}

// The config is copied by value, but strings such as path stay the caller's and must outlive the
// session. conn and allocator are borrowed as well.
void h3_session_init(H3Session* s, QuicConn* conn, const Allocator* allocator, u32 is_server,
                     const H3SessionConfig* config) {
  memset(s, 0, sizeof *s);
  s->conn = conn;
  s->allocator = allocator;
  s->config = *config;
  s->is_server = is_server;
  // Zero is a valid stream id, so the ids need H3_NONE to say "not there yet" after the memset.
  s->control_stream = s->peer_control_stream = s->peer_encoder_stream = s->peer_decoder_stream = H3_NONE;
  s->session_id = s->goaway_id = s->max_push_id = H3_NONE;
  s->peer_wt_max_data = s->peer_wt_max_streams_bidi = s->peer_wt_max_streams_uni = H3_NONE;
  s->peer_max_data = H3_NONE;
  s->peer_max_streams[0] = s->peer_max_streams[1] = H3_NONE;
  s->read_buffer = (u8*)h3_alloc(s, 4096);
  quic_map_init(&s->streams, (Allocator*)allocator, 16);
}

void h3_session_free(H3Session* s) {
  // read_buffer doubles as the mark of a live session: it is set at init and cleared at the end
  // here, which makes a second call do nothing.
  if (!s->read_buffer) return;
  for (u32 i = 0; s->streams.slots && i <= s->streams.mask; i++) {
    H3Stream* st = (H3Stream*)s->streams.slots[i].value;
    if (!st) continue;
    h3_free_mem(s, st->payload);
    h3_free_mem(s, st->capsule);
    h3_free_mem(s, st);
  }
  quic_map_free(&s->streams);
  // Requests still in the queue own their text. The queue is a ring, so the walk starts at
  // plain_head and wraps.
  for (u32 i = 0; i < s->plain_count; i++) h3_free_mem(s, s->plain[(s->plain_head + i) % s->plain_capacity].text);
  h3_free_mem(s, s->plain);
  h3_free_mem(s, s->read_buffer);
  s->read_buffer = nullptr;
  s->plain = nullptr;
}

H3Stream* h3_stream_create(H3Session* s, u64 id) {
  H3Stream* st = (H3Stream*)h3_alloc(s, sizeof(H3Stream));
  st->id = id;
  st->wt_session_id = H3_NONE;
  quic_map_put(&s->streams, id, st);
  return st;
}

void h3_stream_free(H3Session* s, H3Stream* st) {
  // The map entry is removed only if it still points to this record; a different record under the
  // same id stays.
  if (quic_map_find(&s->streams, st->id) == st) quic_map_remove(&s->streams, st->id);
  h3_free_mem(s, st->payload);
  h3_free_mem(s, st->capsule);
  h3_free_mem(s, st);
}

// Bit 1 of a QUIC stream id gives the direction and bit 0 the side that opened it (1 for the
// server). Id 4 is a client's bidirectional stream, id 3 a server's unidirectional one.
static int is_bidi(u64 id) { return (id & 2) == 0; }

// A reset needs a sending side, which a unidirectional stream has only at the end that opened it.
// The record itself stays: the dead kind stops the frame parser, and later data is drained by
// h3_session_on_stream_data.
void h3_stream_abort(H3Session* s, H3Stream* st, u64 code) {
  if (is_bidi(st->id) || (st->id & 1) == s->is_server) quic_conn_stream_reset(s->conn, st->id, code);
  quic_conn_stream_stop(s->conn, st->id, code);
  st->kind = H3_KIND_DEAD;
  st->in_payload = 0;
  st->payload_len = 0;
}

void h3_stream_reject(H3Session* s, H3Stream* st, u64 code) {
  // The record stays as a dead stream until the peer's reset or the stream's end: data still in
  // flight must not take the stream up again as a new one (its first bytes would be read as a
  // stream type and the STOP_SENDING code replaced).
  h3_stream_abort(s, st, code);
  // With the mark cleared, h3_session_on_stream_reset may free the record when the peer's reset
  // arrives.
  st->handed_out = 0;
}

// Room left in the QUIC stream's send buffer.
static u64 send_room(H3Session* s, u64 id) {
  QuicStream* q = (QuicStream*)quic_map_find(&s->conn->streams, id);
  // A stream that is unknown, finishing or reset takes no more data, so it counts as having no
  // room.
  if (!q || q->fin_requested || q->reset_requested) return 0;
  // Bytes written but not yet acknowledged still fill the buffer. With a limit of 65536, 70000
  // written and 10000 acknowledged, 60000 are in use and 5536 are left.
  u64 used = q->write_offset - q->acked_offset;
  u64 limit = s->conn->config.stream_send_buffer_limit;
  return limit > used ? limit - used : 0;
}

// Writes a frame whole or not at all, returning 0 when it does not fit. A head sent without its
// payload would make the peer read whatever follows as that payload.
u32 h3_stream_write_frame(H3Session* s, u64 id, u64 type, const void* payload, u32 length, u32 fin) {
  u8 head[16];
  WireWriter w = wire_writer(head, sizeof head);
  wire_write_varint(&w, type);
  wire_write_varint(&w, length);
  u32 h = (u32)(w.pos - head);
  if (send_room(s, id) < (u64)h + length) return 0;
  // fin goes with the last bytes written: on the head when there is no payload, otherwise on the
  // payload.
  u32 n = quic_conn_stream_write(s->conn, id, head, h, fin && !length);
  if (length) n += quic_conn_stream_write(s->conn, id, payload, length, fin);
  return n;
}

u32 h3_send_headers(H3Session* s, u64 id, const QpackField* fields, u32 count, u32 fin) {
  // An upper estimate of the encoded size: 2 bytes for the section prefix, then 12 spare bytes per
  // field for its length prefixes. ":status" with "200" gives 2 + 7 + 3 + 12 = 24.
  u32 need = 2;
  for (u32 i = 0; i < count; i++) need += fields[i].name_len + fields[i].value_len + 12;
  TempScope scope = {};
  Arena* arena = tctx_scratch_arena(nullptr);
  temp_scope_begin(&scope, arena);
  u32 n = 0;
  // Room is tested before allocating, so a thread short of scratch memory gets the result 0, the
  // same as for a full send buffer.
  if (arena_available(arena) >= (u64)need + 64) {
    u8* buf = (u8*)arena_alloc(arena, need, 16, 0);
    WireWriter w = wire_writer(buf, need);
    qpack_encode_field_section(&w, fields, count);
    if (!w.failed) n = h3_stream_write_frame(s, id, 0x01, buf, (u32)(w.pos - buf), fin);
  }
  // buf lives only until here, so the frame has to be written inside the scope.
  temp_scope_end(&scope);
  return n;
}

u32 h3_send_response(H3Session* s, u64 id, const char* status, u32 fin) {
  QpackField f[2] = {{(const u8*)":status", (const u8*)status, 7, (u32)strlen(status)},
                     {(const u8*)"sec-webtransport-http3-draft", (const u8*)"draft02", 28, 7}};
  // The draft header goes only with a response that leaves the stream open, as for an accepted
  // session. A refusal with fin carries the status alone.
  return h3_send_headers(s, id, f, fin ? 1 : 2, fin);
}

static void put_setting(WireWriter* w, u64 id, u64 value) {
  wire_write_varint(w, id);
  wire_write_varint(w, value);
}

void h3_session_send_settings(H3Session* s) {
  // The ten settings take at most 67 bytes in shortest varint form, even with 8-byte values for
  // the four that come from the config, so 128 are enough.
  u8 buf[128];
  WireWriter w = wire_writer(buf, sizeof buf);
  put_setting(&w, 0x06, s->config.max_field_section_size);
  // Without QUIC datagrams none of the WebTransport settings are announced. The peer's
  // h3_parse_settings takes any nonzero one of the four large ids as WebTransport support.
  if (s->conn->config.max_datagram_frame_size) {
    put_setting(&w, 0x33, 1);
    if (s->is_server) {
      put_setting(&w, 0x08, 1);
      put_setting(&w, 0x2B603742, 1);
      put_setting(&w, 0xC671706A, 1);
      put_setting(&w, 0x14E9CD29, 1);
    }
    put_setting(&w, 0x2C7CF000, 1);
    put_setting(&w, 0x2B64, s->config.wt_max_streams_uni);
    put_setting(&w, 0x2B65, s->config.wt_max_streams_bidi);
    put_setting(&w, 0x2B61, s->config.wt_max_data);
  }
  QX_ASSERT(!w.failed);
  h3_stream_write_frame(s, s->control_stream, 0x04, buf, (u32)(w.pos - buf), 0);
}

// May be called repeatedly: it returns 1 once the control stream exists and 0 while it does not. A
// connection that is not ready yet is no error, so the caller can try again later.
int h3_session_open_control_streams(H3Session* s) {
  if (s->control_stream != H3_NONE || s->error_code) return s->control_stream != H3_NONE;
  QuicConn* c = s->conn;
  // During the handshake the stream can be opened only after the peer's parameters are applied,
  // since they carry its stream limits.
  if (!(c->state == QUIC_STATE_ESTABLISHED || (c->state == QUIC_STATE_HANDSHAKING && c->peer_params_applied)))
    return 0;
  u64 id;
  if (!quic_conn_open_stream(c, 0, &id)) {
    h3_session_error(s, H3_STREAM_CREATION_ERROR, "no room for the control stream");
    return 0;
  }
  // Must be set before h3_session_send_settings, which writes to s->control_stream. The type byte
  // goes out first, then SETTINGS as the first frame, the order the peer requires.
  s->control_stream = id;
  u8 type = 0x00;
  quic_conn_stream_write(c, id, &type, 1, 0);
  h3_session_send_settings(s);
  return 1;
}

// Reads id and value pairs and refuses repeated ids with the help of a small hash set. Returns 0
// with a session error set on bad input.
int h3_parse_settings(H3Session* s, const u8* p, u32 n) {
  // A setting takes at least two bytes, so n bytes hold at most n / 2 of them and the table stays
  // at most half full. That guarantees a free slot, which ends the probe loop. For n = 40 the
  // table has 64 slots for at most 20 ids.
  u32 cap = 16;
  while (cap < n) cap *= 2;
  u64 small[16];
  u64* set = small;
  TempScope scope = {};
  Arena* arena = nullptr;
  // Up to 16 slots fit on the stack; larger tables come from scratch memory. The table has to
  // start zeroed either way, since 0 marks a free slot.
  if (cap > 16) {
    arena = tctx_scratch_arena(nullptr);
    temp_scope_begin(&scope, arena);
    if (arena_available(arena) < cap * 8 + 64) {
      temp_scope_end(&scope);
      h3_session_error(s, H3_EXCESSIVE_LOAD, "frame too large to buffer");
      return 0;
    }
    set = (u64*)arena_alloc(arena, cap * 8, 16, 1);
  } else {
    memset(small, 0, sizeof small);
  }
  WireReader r = wire_reader(p, n);
  u64 wt_data = H3_NONE, wt_bidi = H3_NONE, wt_uni = H3_NONE;
  int ok = 1;
  while (ok && wire_remaining(&r)) {
    u64 id = wire_read_varint(&r);
    u64 v = wire_read_varint(&r);
    if (r.failed) {
      h3_session_error(s, H3_FRAME_ERROR, "truncated SETTINGS");
      ok = 0;
      break;
    }
    // Ids are stored plus one so that id 0 differs from a free slot. Varints stay below 2^62, so
    // this cannot wrap.
    u64 key = id + 1;
    u32 mask = cap - 1;
    u32 i = (u32)((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (set[i] && set[i] != key) i = (i + 1) & mask;
    if (set[i] == key) {
      h3_session_error(s, H3_SETTINGS_ERROR, "repeated setting");
      ok = 0;
      break;
    }
    set[i] = key;
    switch (id) {
      // These ids belong to HTTP/2 settings with no HTTP/3 meaning, and receiving one is an error
      // rather than something to skip.
      case 0x00:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        h3_session_error(s, H3_SETTINGS_ERROR, "HTTP/2 setting");
        ok = 0;
        break;
      case 0x06:
        s->peer_max_field_section_size = v;
        break;
      case 0x08:
        if (v > 1) {
          h3_session_error(s, H3_SETTINGS_ERROR, "ENABLE_CONNECT_PROTOCOL above 1");
          ok = 0;
        } else if (v == 1) {
          s->peer_extended_connect = 1;
        }
        break;
      case 0x33:
        if (v > 1) {
          h3_session_error(s, H3_SETTINGS_ERROR, "H3_DATAGRAM above 1");
          ok = 0;
        } else {
          s->peer_h3_datagrams = v == 1;
        }
        break;
      case 0xFFD277:
        if (v == 1) s->peer_h3_datagrams = 1;
        break;
      case 0x2B61:
        // The three limits are held in locals and stored after the loop, because whether flow
        // control is on depends on all of them together.
        wt_data = v;
        break;
      case 0x2B65:
        wt_bidi = v;
        break;
      case 0x2B64:
        wt_uni = v;
        break;
      case 0x14E9CD29:
      case 0x2B603742:
      case 0x2C7CF000:
      case 0xC671706A:
        if (v) s->peer_webtransport = 1;
        break;
      default:
        break;
    }
  }
  if (arena) temp_scope_end(&scope);
  if (!ok) return 0;
  s->peer_settings_seen = 1;
  s->peer_wt_max_data = wt_data;
  s->peer_wt_max_streams_bidi = wt_bidi;
  s->peer_wt_max_streams_uni = wt_uni;
  // One nonzero limit turns flow control on for all three, and a limit the peer left out then
  // counts as 0. With only 0x2B61 = 1000 sent, peer_max_data is 1000 and both stream limits are 0.
  if ((wt_data != H3_NONE && wt_data) || (wt_bidi != H3_NONE && wt_bidi) || (wt_uni != H3_NONE && wt_uni)) {
    s->flow_control = 1;
    s->peer_max_data = wt_data == H3_NONE ? 0 : wt_data;
    s->peer_max_streams[0] = wt_bidi == H3_NONE ? 0 : wt_bidi;
    s->peer_max_streams[1] = wt_uni == H3_NONE ? 0 : wt_uni;
  } else {
    s->flow_control = 0;
    s->peer_max_data = H3_NONE;
    s->peer_max_streams[0] = s->peer_max_streams[1] = H3_NONE;
  }
  return 1;
}

// --- Field sections

static int name_is(const QpackField* f, const char* name) {
  // Field names are not zero-terminated, so the lengths are compared before the bytes.
  u32 n = (u32)strlen(name);
  return f->name_len == n && memcmp(f->name, name, n) == 0;
}
static int value_is(const QpackField* f, const char* value) {
  u32 n = (u32)strlen(value);
  return f->value_len == n && memcmp(f->value, value, n) == 0;
}

// The range 0x3A to 0x5D covers the colon and the uppercase letters along with several separators.
// "content-type" passes and "Content-Type" fails, as HTTP/3 wants names in lowercase.
static int bad_name_byte(u8 c) {
  return c <= 0x20 || c == 0x22 || c == 0x28 || c == 0x29 || c == 0x2C || c == 0x2F || (c >= 0x3A && c <= 0x5D) ||
         c == 0x7B || c == 0x7D || c >= 0x7F;
}

// Checks one field section as a request, a response or trailers, and returns 1 if it is well
// formed. The pointers in out refer to entries of f, so they last only as long as f and the bytes
// behind it.
int h3_validate_fields(const QpackField* f, u32 count, u32 trailers, u32 response, H3Pseudo* out, u32* status) {
  memset(out, 0, sizeof *out);
  int regular_seen = 0;
  for (u32 i = 0; i < count; i++) {
    const QpackField* x = &f[i];
    if (!x->name_len) return 0;
    // NUL, CR and LF in a value could split or cut the field if it were later written out as
    // HTTP/1 text.
    for (u32 k = 0; k < x->value_len; k++)
      if (x->value[k] == 0 || x->value[k] == '\n' || x->value[k] == '\r') return 0;
    if (x->name[0] == ':') {
      // Pseudo-header fields must come before all regular ones and may not appear in trailers.
      if (trailers || regular_seen) return 0;
      const QpackField** slot = nullptr;
      if (response) {
        if (name_is(x, ":status")) slot = &out->status;
      } else if (name_is(x, ":method")) {
        slot = &out->method;
      } else if (name_is(x, ":scheme")) {
        slot = &out->scheme;
      } else if (name_is(x, ":authority")) {
        slot = &out->authority;
      } else if (name_is(x, ":path")) {
        slot = &out->path;
      } else if (name_is(x, ":protocol")) {
        slot = &out->protocol;
      }
      // No slot means a name that is unknown or wrong for this direction; a filled slot means a
      // repeat.
      if (!slot || *slot) return 0;
      *slot = x;
      continue;
    }
    regular_seen = 1;
    for (u32 k = 0; k < x->name_len; k++)
      if (bad_name_byte(x->name[k])) return 0;
    // These fields describe a single HTTP/1 connection and make an HTTP/3 message malformed.
    if (name_is(x, "connection") || name_is(x, "keep-alive") || name_is(x, "proxy-connection") ||
        name_is(x, "transfer-encoding") || name_is(x, "upgrade"))
      return 0;
    if (name_is(x, "te") && !value_is(x, "trailers")) return 0;
    if (name_is(x, "host")) out->has_host = 1;
  }
  if (trailers) return 1;
  if (response) {
    const QpackField* st = out->status;
    if (!st || st->value_len != 3) return 0;
    u32 v = 0;
    for (u32 k = 0; k < 3; k++) {
      if (st->value[k] < '0' || st->value[k] > '9') return 0;
      v = v * 10 + (st->value[k] - '0');
    }
    if (status) *status = v;
    return 1;
  }
  if (!out->method) return 0;
  int connect = value_is(out->method, "CONNECT");
  // With :protocol the request is an extended CONNECT and needs scheme, path and authority. A
  // plain CONNECT has the authority alone. Callers may therefore read path without a null test
  // once protocol is set.
  if (out->protocol) return connect && out->scheme && out->path && out->path->value_len && out->authority;
  if (connect) return out->authority && !out->scheme && !out->path;
  return out->scheme && out->path && out->path->value_len && (out->authority || out->has_host);
}

// --- Requests and responses

static void queue_plain(H3Session* s, u64 id, const QpackField* method, const QpackField* path) {
  // A full ring doubles and is unrolled so that the oldest entry lands at 0. With 16 entries and
  // the head at 3, old slot 3 moves to 0 and old slot 0 to 13.
  if (s->plain_count == s->plain_capacity) {
    u32 cap = s->plain_capacity ? s->plain_capacity * 2 : 16;
    H3PlainRequest* q = (H3PlainRequest*)h3_alloc(s, sizeof(H3PlainRequest) * cap);
    for (u32 i = 0; i < s->plain_count; i++) q[i] = s->plain[(s->plain_head + i) % s->plain_capacity];
    h3_free_mem(s, s->plain);
    s->plain = q;
    s->plain_capacity = cap;
    s->plain_head = 0;
  }
  H3PlainRequest* r = &s->plain[(s->plain_head + s->plain_count) % s->plain_capacity];
  r->stream_id = id;
  // Method and path are copied into one block, since the decoded fields vanish with the scratch
  // memory of on_headers. "GET" and "/a" become "GET/a" with lengths 3 and 2.
  r->text = (char*)h3_alloc(s, method->value_len + path->value_len + 1);
  memcpy(r->text, method->value, method->value_len);
  memcpy(r->text + method->value_len, path->value, path->value_len);
  r->method_len = method->value_len;
  r->path_len = path->value_len;
  s->plain_count++;
}

// Hands out the oldest request, or returns 0 if there is none. The text then belongs to the
// caller, who releases it with h3_plain_request_free.
int h3_session_next_plain_request(H3Session* s, H3PlainRequest* out) {
  if (!s->plain_count) return 0;
  *out = s->plain[s->plain_head];
  s->plain_head = (s->plain_head + 1) % s->plain_capacity;
  if (--s->plain_count == 0) s->plain_head = 0;
  return 1;
}

void h3_plain_request_free(H3Session* s, H3PlainRequest* r) {
  h3_free_mem(s, r->text);
  r->text = nullptr;
}

// Sorts a request into one of four outcomes: malformed and aborted, the WebTransport session, a
// queued plain request, or a refusal by status.
static void server_on_request(H3Session* s, H3Stream* st, const QpackField* f, u32 count) {
  H3Pseudo p;
  if (!h3_validate_fields(f, count, 0, 0, &p, nullptr)) {
    h3_stream_abort(s, st, H3_MESSAGE_ERROR);
    return;
  }
  int connect = value_is(p.method, "CONNECT");
  if (connect && p.protocol && (value_is(p.protocol, "webtransport-h3") || value_is(p.protocol, "webtransport"))) {
    u32 plen = 0;
    while (plen < p.path->value_len && p.path->value[plen] != '?') plen++;
    u32 want = (u32)strlen(s->config.path);
    if (plen != want || memcmp(p.path->value, s->config.path, want) != 0) {
      s->refused_requests++;
      h3_send_response(s, st->id, "404", 1);
      st->response_sent = 1;
      return;
    }
    // A connection carries one session. Any state but H3_SESSION_NONE refuses a further one,
    // including a session that has ended.
    if (s->state != H3_SESSION_NONE) {
      h3_stream_abort(s, st, H3_REQUEST_REJECTED);
      return;
    }
    st->session_stream = 1;
    s->session_id = st->id;
    s->state = H3_SESSION_PENDING;
    // Acceptance needs the peer's SETTINGS, which travel on another stream and may arrive later.
    // In that case the session stays pending and on_control_frame accepts it.
    if (s->peer_settings_seen) h3_session_accept(s);
    return;
  }
  if (s->config.accept_plain_requests && !p.protocol && (value_is(p.method, "GET") || value_is(p.method, "HEAD"))) {
    queue_plain(s, st->id, p.method, p.path);
    return;
  }
  s->refused_requests++;
  h3_send_response(s, st->id, connect || p.protocol ? "501" : "404", 1);
  st->response_sent = 1;
}

// Decodes a complete HEADERS payload and acts on it by role and headers_state: 0 means no final
// headers yet, 1 that they were seen, 2 that trailers were seen.
static void on_headers(H3Session* s, H3Stream* st) {
  u32 len = st->payload_len;
  u32 need = qpack_scratch_size(len);
  TempScope scope = {};
  Arena* arena = tctx_scratch_arena(nullptr);
  temp_scope_begin(&scope, arena);
  // A peer's large section may not fit the scratch memory of this thread (off a lane only the
  // small fallback arena exists): the stream is refused instead of stopping the program.
  if (arena_available(arena) < (u64)need + 64) {
    temp_scope_end(&scope);
    h3_stream_abort(s, st, H3_EXCESSIVE_LOAD);
    return;
  }
  u8* scratch = (u8*)arena_alloc(arena, need, 16, 0);
  QpackField fields[H3_MAX_FIELDS];
  u32 count = 0;
  u32 r = qpack_decode_field_section(st->payload, len, fields, H3_MAX_FIELDS, &count, scratch, need,
                                     s->config.max_field_section_size);
  // A decoding failure ends the whole session, while a section that is merely too large costs only
  // its own stream.
  if (r == QPACK_MALFORMED) {
    h3_session_error(s, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed");
  } else if (r == QPACK_TOO_LARGE) {
    h3_stream_abort(s, st, H3_EXCESSIVE_LOAD);
  } else if (st->headers_state == 1) {
    st->headers_state = 2;
    H3Pseudo p;
    if (!h3_validate_fields(fields, count, 1, 0, &p, nullptr)) h3_stream_abort(s, st, H3_MESSAGE_ERROR);
  } else if (s->is_server) {
    st->headers_state = 1;
    server_on_request(s, st, fields, count);
  } else {
    H3Pseudo p;
    u32 status = 0;
    if (!h3_validate_fields(fields, count, 0, 1, &p, &status)) {
      h3_stream_abort(s, st, H3_MESSAGE_ERROR);
      if (st->session_stream) {
        s->state = H3_SESSION_ENDED;
        s->session_ended = 1;
      }
    } else if (status >= 100 && status <= 199) {
      // interim: the next HEADERS is the response
    } else {
      // Set only for a final response. An interim 1xx leaves the state at 0, so the next HEADERS
      // is read as a response and not as trailers.
      st->headers_state = 1;
      if (st->session_stream) {
        s->response_status = status;
        if (status >= 200 && status <= 299 && s->state == H3_SESSION_PENDING) {
          // The limits announced in our SETTINGS take effect as local limits here, before
          // h3_session_established runs.
          s->local_max_data = s->config.wt_max_data;
          s->local_max_streams[0] = s->config.wt_max_streams_bidi;
          s->local_max_streams[1] = s->config.wt_max_streams_uni;
          h3_session_established(s);
        } else if (status >= 300) {
          s->state = H3_SESSION_ENDED;
          s->session_ended = 1;
        }
      } else {
        s->response_status = status;
      }
    }
  }
  // Names and values may point into scratch memory, so nothing that outlives this call may keep
  // them.
  temp_scope_end(&scope);
}

// --- Frames

static int read_one_varint(WireReader* r, u64* out) {
  *out = wire_read_varint(r);
  // The payload must be exactly one varint; trailing bytes count as malformed too.
  return !r->failed && wire_remaining(r) == 0;
}

static void on_control_frame(H3Session* s, H3Stream* st) {
  const u8* p = st->payload;
  u32 n = st->payload_len;
  WireReader r = wire_reader(p, n);
  u64 v;
  switch (st->frame_type) {
    case 0x04:
      // Picks up a request that arrived before the SETTINGS and was left pending by
      // server_on_request.
      if (h3_parse_settings(s, p, n) && s->is_server && s->state == H3_SESSION_PENDING) h3_session_accept(s);
      break;
    case 0x07:
      if (!read_one_varint(&r, &v)) {
        h3_session_error(s, H3_FRAME_ERROR, "malformed GOAWAY");
      } else if (!s->is_server && (v & 3) != 0) {
        h3_session_error(s, H3_ID_ERROR, "GOAWAY not on a request stream");
      } else if (s->goaway_id != H3_NONE && v > s->goaway_id) {
        h3_session_error(s, H3_ID_ERROR, "GOAWAY id increased");
      } else {
        s->goaway_id = v;
      }
      break;
    case 0x0D:
      if (!read_one_varint(&r, &v)) {
        h3_session_error(s, H3_FRAME_ERROR, "malformed MAX_PUSH_ID");
      } else if (s->max_push_id != H3_NONE && v < s->max_push_id) {
        h3_session_error(s, H3_ID_ERROR, "MAX_PUSH_ID decreased");
      } else {
        s->max_push_id = v;
      }
      break;
    case 0x03:
      if (!read_one_varint(&r, &v)) {
        h3_session_error(s, H3_FRAME_ERROR, "malformed CANCEL_PUSH");
      } else if (!s->is_server) {
        h3_session_error(s, H3_ID_ERROR, "CANCEL_PUSH for a push never allowed");
      } else if (s->max_push_id == H3_NONE || v > s->max_push_id) {
        h3_session_error(s, H3_ID_ERROR, "CANCEL_PUSH beyond MAX_PUSH_ID");
      }
      break;
    default:
      break;
  }
}

static void frame_complete(H3Session* s, H3Stream* st) {
  // The parser state is reset before the handlers run, so the next bytes start a new frame header
  // whatever the handler does.
  st->in_payload = 0;
  st->type_read = 0;
  // frame_start relies on this count to require SETTINGS as the first control frame and to refuse
  // a second one.
  st->frames_seen++;
  if (st->buffer_payload == 1) {
    if (st->kind == H3_KIND_CONTROL) {
      on_control_frame(s, st);
    } else if (st->frame_type == 0x01) {
      on_headers(s, st);
    } else if (st->frame_type == 0x05 && !s->is_server) {
      h3_session_error(s, H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID");
    }
  }
  // Only the length is cleared; the buffer is kept for the next frame on this stream.
  st->payload_len = 0;
}

// Checks a frame's type and length when both are known; 1 to go on.
static int frame_start(H3Session* s, H3Stream* st, u64 type, u64 length) {
  if (type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09) {
    h3_session_error(s, H3_FRAME_UNEXPECTED, "HTTP/2 frame type");
    return 0;
  }
  if (st->kind == H3_KIND_CONTROL) {
    // This applies to unknown frame types as well: nothing may come before SETTINGS.
    if (st->frames_seen == 0 && type != 0x04) {
      h3_session_error(s, H3_MISSING_SETTINGS, "control stream must start with SETTINGS");
      return 0;
    }
    if (st->frames_seen > 0 && (type == 0x00 || type == 0x01 || type == 0x04 || type == 0x05 || type == 0x41 ||
                                (type == 0x0D && !s->is_server))) {
      h3_session_error(s, H3_FRAME_UNEXPECTED, "frame not allowed on the control stream");
      return 0;
    }
  } else {
    // PUSH_PROMISE travels only from server to client, so it is refused here only when we are the
    // server.
    if (type == 0x03 || type == 0x04 || type == 0x07 || type == 0x0D || (type == 0x05 && s->is_server)) {
      h3_session_error(s, H3_FRAME_UNEXPECTED, "frame not allowed on a request stream");
      return 0;
    }
    // The value 0x41 is valid only as the very first varint of a stream, where
    // h3_session_on_stream_data takes it before frame parsing starts.
    if (type == 0x41) {
      h3_session_error(s, H3_FRAME_ERROR, "WT_STREAM after the start of a stream");
      return 0;
    }
    if (type == 0x00 && st->headers_state == 0) {
      h3_session_error(s, H3_FRAME_UNEXPECTED, "DATA before HEADERS");
      return 0;
    }
    if (type == 0x00 && st->headers_state == 2) {
      h3_session_error(s, H3_FRAME_UNEXPECTED, "DATA after trailers");
      return 0;
    }
    if (type == 0x01 && st->headers_state == 2) {
      h3_session_error(s, H3_FRAME_UNEXPECTED, "HEADERS after trailers");
      return 0;
    }
  }
  st->frame_type = type;
  st->payload_left = length;
  st->in_payload = 1;
  st->payload_len = 0;
  // These types are collected whole before they are handled, so their length is limited below
  // before any payload is stored.
  int buffered = type == 0x01 || type == 0x03 || type == 0x04 || type == 0x05 || type == 0x07 || type == 0x0D;
  if (buffered) {
    u64 limit = type == 0x01 ? s->config.max_field_section_size : 16384;
    if (length > limit) {
      // The control stream cannot be given up alone, so an oversized frame there ends the session;
      // on a request stream only that stream is aborted.
      if (st->kind == H3_KIND_CONTROL) {
        h3_session_error(s, H3_EXCESSIVE_LOAD, "frame too large to buffer");
      } else {
        h3_stream_abort(s, st, H3_EXCESSIVE_LOAD);
      }
      return 0;
    }
    // The modes are 1 to collect the payload, 2 to pass DATA on to the capsule parser as it
    // arrives, and 0 to skip it.
    st->buffer_payload = 1;
  } else if (type == 0x00 && st->session_stream) {
    st->buffer_payload = 2;
  } else {
    st->buffer_payload = 0;
  }
  // An empty frame brings no payload bytes that would complete it in the read loop, so it is
  // completed here.
  if (length == 0) frame_complete(s, st);
  return 1;
}

// Collects one varint from bytes into the accumulator; 1 when complete (value out).
static int acc_varint(H3Stream* st, const u8* b, u32 n, u32* used, u64* out) {
  while (*used < n) {
    st->acc[st->acc_len++] = b[(*used)++];
    // The top two bits of the first byte give the length: 0x25 means 1 byte, 0x40 means 2, 0xC0
    // means 8. Bytes gathered so far stay in st->acc, so a varint may be split over several calls.
    u32 need = 1u << (st->acc[0] >> 6);
    if (st->acc_len == need) {
      WireReader r = wire_reader(st->acc, need);
      *out = wire_read_varint(&r);
      st->acc_len = 0;
      return 1;
    }
  }
  return 0;
}

// Runs the frame parser over a chunk that may begin and end anywhere. All progress is kept in st,
// and the loop stops once the session fails or the stream is dead.
void h3_stream_on_frames(H3Session* s, H3Stream* st, const u8* b, u32 n) {
  u32 i = 0;
  while (i < n && !s->error_code && st->kind != H3_KIND_DEAD) {
    if (!st->in_payload) {
      u64 v;
      // type_read remembers a type whose length has not arrived. A request stream enters with it
      // already set, because its first varint was read while the stream's kind was being decided.
      if (!st->type_read) {
        if (!acc_varint(st, b, n, &i, &v)) return;
        st->frame_type = v;
        st->type_read = 1;
      }
      if (!acc_varint(st, b, n, &i, &v)) return;
      if (!frame_start(s, st, st->frame_type, v)) return;
      continue;
    }
    // Takes the smaller of what the frame still needs and what the chunk holds: with 10 bytes due
    // and 4 at hand, k is 4 and 6 stay due. The comparison is in 64 bits since frame lengths can
    // exceed u32.
    u32 k = (u32)(st->payload_left < (u64)(n - i) ? st->payload_left : (u64)(n - i));
    if (st->buffer_payload == 1) {
      h3_buffer_append(s, &st->payload, &st->payload_len, &st->payload_cap, b + i, k);
    } else if (st->buffer_payload == 2) {
      h3_session_on_capsule_data(s, st, b + i, k);
    }
    i += k;
    st->payload_left -= k;
    // in_payload is tested again because h3_stream_abort clears it; a stream aborted while its
    // capsule data was handled must not complete a frame.
    if (!st->payload_left && st->in_payload) frame_complete(s, st);
  }
}

// --- Reading streams

// Reads one varint byte by byte from the QUIC stream (so nothing after it is taken): 1 complete,
// 0 no more data yet, -1 the stream ended first.
static int read_stream_varint(H3Session* s, H3Stream* st, u64* out, u32* fin) {
  for (;;) {
    // Completeness is tested before the next read, so no byte beyond the varint is consumed. For a
    // WebTransport stream the bytes that follow are not ours to parse.
    if (st->acc_len) {
      u32 need = 1u << (st->acc[0] >> 6);
      if (st->acc_len == need) {
        WireReader r = wire_reader(st->acc, need);
        *out = wire_read_varint(&r);
        st->acc_len = 0;
        return 1;
      }
    }
    u8 byte;
    u32 f = 0;
    u32 got = quic_conn_stream_read(s->conn, st->id, &byte, 1, &f);
    // The end can be reported along with the last byte. It is passed to the caller, who must not
    // lose it when the varint completes.
    if (f) *fin = 1;
    if (!got) return f ? -1 : 0;
    st->acc[st->acc_len++] = byte;
  }
}

static u32 critical_end(H3Session* s) {
  h3_session_error(s, H3_CLOSED_CRITICAL_STREAM, "critical stream closed");
  return H3_RESULT_ERROR;
}

// Ends of a stream after its data.
static u32 stream_ended(H3Session* s, H3Stream* st) {
  switch (st->kind) {
    case H3_KIND_CONTROL:
    case H3_KIND_QPACK_ENCODER:
    case H3_KIND_QPACK_DECODER:
      return critical_end(s);
    case H3_KIND_REQUEST:
      // Any of these means a cut frame: payload still due, half a varint, or a type without its
      // length.
      if (st->in_payload || st->acc_len || st->type_read) {
        h3_session_error(s, H3_FRAME_ERROR, "stream ended inside a frame");
        return H3_RESULT_ERROR;
      }
      // The end of the session's own stream ends the session. Our side is closed once, guarded by
      // close_sent, and the record is kept.
      if (st->session_stream) {
        s->state = H3_SESSION_ENDED;
        s->session_ended = 1;
        if (!s->close_sent) {
          s->close_sent = 1;
          quic_conn_stream_write(s->conn, st->id, nullptr, 0, 1);
        }
        return H3_RESULT_IGNORED;
      }
      if (s->is_server && st->headers_state == 0) {
        h3_stream_abort(s, st, H3_REQUEST_INCOMPLETE);
        h3_stream_free(s, st);
        return H3_RESULT_IGNORED;
      }
      // A queued plain request keeps no record: its owner answers on the QUIC stream.
      h3_stream_free(s, st);
      return H3_RESULT_IGNORED;
    default:
      h3_stream_free(s, st);
      return H3_RESULT_IGNORED;
  }
}

// Entry point for readable data: it finds or creates the record, settles the stream's kind from
// its first varint, then reads until there is no more data or the stream ends. A stream we opened
// without a record gives H3_RESULT_ERROR.
u32 h3_session_on_stream_data(H3Session* s, u64 id) {
  if (s->error_code) return H3_RESULT_ERROR;
  H3Stream* st = (H3Stream*)quic_map_find(&s->streams, id);
  if (!st) {
    int peer_opened = (u32)(id & 1) != s->is_server;
    if (!peer_opened || !quic_map_find(&s->conn->streams, id)) return H3_RESULT_ERROR;
    st = h3_stream_create(s, id);
  }
  u32 fin = 0;
  if (st->kind == H3_KIND_UNKNOWN) {
    u64 v;
    int r = read_stream_varint(s, st, &v, &fin);
    if (r < 0) {
      h3_stream_free(s, st);
      return H3_RESULT_IGNORED;
    }
    // The varint is still incomplete. The kind stays unknown, and the next call goes on from the
    // bytes in st->acc.
    if (r == 0) return H3_RESULT_NONE;
    if (!is_bidi(id)) {
      switch (v) {
        case 0x00:
          if (s->peer_control_stream != H3_NONE) {
            h3_session_error(s, H3_STREAM_CREATION_ERROR, "second control stream");
            return H3_RESULT_ERROR;
          }
          s->peer_control_stream = id;
          st->kind = H3_KIND_CONTROL;
          break;
        case 0x01:
          if (s->is_server)
            h3_session_error(s, H3_STREAM_CREATION_ERROR, "push stream");
          else
            h3_session_error(s, H3_ID_ERROR, "push stream");
          return H3_RESULT_ERROR;
        case 0x02:
        case 0x03: {
          u64* slot = v == 0x02 ? &s->peer_encoder_stream : &s->peer_decoder_stream;
          if (*slot != H3_NONE) {
            h3_session_error(s, H3_STREAM_CREATION_ERROR, "second QPACK stream");
            return H3_RESULT_ERROR;
          }
          *slot = id;
          st->kind = v == 0x02 ? H3_KIND_QPACK_ENCODER : H3_KIND_QPACK_DECODER;
          break;
        }
        case 0x54:
          st->kind = H3_KIND_WT_UNI;
          st->wt_session_id = H3_READING_SESSION_ID;
          break;
        default:
          // An unknown stream type is no session error; the peer is asked to stop and the record
          // is dropped.
          quic_conn_stream_stop(s->conn, id, H3_STREAM_CREATION_ERROR);
          h3_stream_free(s, st);
          return H3_RESULT_IGNORED;
      }
    } else {
      if (v == 0x41) {
        st->kind = H3_KIND_WT_BIDI;
        st->wt_session_id = H3_READING_SESSION_ID;
      } else {
        // A server may open a bidirectional stream only for WebTransport, which the branch above
        // has already taken.
        if (!s->is_server) {
          h3_session_error(s, H3_STREAM_CREATION_ERROR, "server-initiated bidirectional stream");
          return H3_RESULT_ERROR;
        }
        st->kind = H3_KIND_REQUEST;
        // The varint just read is the type of the first frame, so it is handed to the frame parser
        // as if read there.
        st->frame_type = v;
        st->type_read = 1;
      }
    }
  }
  // The session id follows the type and may arrive in pieces, so this marker brings every call
  // back here until h3_wt_stream_preface has it.
  if ((st->kind == H3_KIND_WT_BIDI || st->kind == H3_KIND_WT_UNI) && st->wt_session_id == H3_READING_SESSION_ID) {
    u32 r = h3_wt_stream_preface(s, st, &fin);
    return r;
  }
  // Past the preface the data is left unread in the QUIC stream.
  if (st->kind == H3_KIND_WT_BIDI || st->kind == H3_KIND_WT_UNI) return H3_RESULT_NONE;
  if (st->kind == H3_KIND_DEAD) {
    if (!quic_map_find(&s->conn->streams, id)) {
      h3_stream_free(s, st);
      return H3_RESULT_ERROR;
    }
    // Drain what still arrives on a dead stream.
    u32 f = 0;
    while (quic_conn_stream_read(s->conn, id, s->read_buffer, 4096, &f)) {
    }
    if (f) h3_stream_free(s, st);
    return H3_RESULT_ERROR;
  }
  for (;;) {
    u32 f = 0;
    // If the end came with the first varint there is nothing left to read, and the loop goes
    // straight to stream_ended.
    u32 got = fin ? 0 : quic_conn_stream_read(s->conn, id, s->read_buffer, 4096, &f);
    if (f) fin = 1;
    if (got) {
      if (st->kind == H3_KIND_CONTROL || st->kind == H3_KIND_REQUEST) {
        h3_stream_on_frames(s, st, s->read_buffer, got);
      } else {
        const char* reason = nullptr;
        u64 e = st->kind == H3_KIND_QPACK_ENCODER ? qpack_check_encoder_stream(&st->qpack, s->read_buffer, got, &reason)
                                                  : qpack_check_decoder_stream(&st->qpack, s->read_buffer, got, &reason);
        if (e) h3_session_error(s, e, reason);
      }
      if (s->error_code) return H3_RESULT_ERROR;
      // Frame handling may have aborted the stream. The record is freed only if the end was seen;
      // otherwise it stays to drain later data.
      if (st->kind == H3_KIND_DEAD) {
        if (fin) h3_stream_free(s, st);
        return H3_RESULT_ERROR;
      }
    }
    // Tested after the data of the same read has been handled. stream_ended may free st, so
    // nothing may touch it afterwards.
    if (fin) return stream_ended(s, st);
    if (!got) return H3_RESULT_NONE;
  }
}

// Returns 1 when the id belonged to HTTP/3, 0 when there was no record for it. The control and
// QPACK streams must last as long as the connection, so a reset of one is a session error.
int h3_session_on_stream_reset(H3Session* s, u64 id) {
  if (id == s->control_stream || id == s->peer_control_stream || id == s->peer_encoder_stream ||
      id == s->peer_decoder_stream) {
    h3_session_error(s, H3_CLOSED_CRITICAL_STREAM, "critical stream reset");
    return 1;
  }
  H3Stream* st = (H3Stream*)quic_map_find(&s->streams, id);
  if (id == s->session_id && s->state != H3_SESSION_NONE) {
    // session_ended is raised only on the change to the ended state, so a reset after a normal end
    // does not report it again.
    if (s->state != H3_SESSION_ENDED) {
      s->state = H3_SESSION_ENDED;
      s->session_ended = 1;
    }
    if (st) h3_stream_free(s, st);
    return 1;
  }
  for (u32 i = 0; i < s->buffered_count; i++) {
    if (s->buffered[i] != id) continue;
    // The last entry fills the gap, so the list does not keep its order: removing 4 from 4, 8, 12
    // leaves 12, 8.
    s->buffered[i] = s->buffered[--s->buffered_count];
    break;
  }
  // A record that was handed out is still in use elsewhere, so it is not freed here.
  if (st && !st->handed_out) h3_stream_free(s, st);
  return st != nullptr;
}
