// The WebSocket client: connection and handshake, frame processing on the network workers,
// message assembly and queueing, sends, and the frame codec with its helpers.
#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/codec/codec_base64.h"
#include "lib/crypto/crypto_sha1.h"
#include "os/core/os_log.h"
#include "os/http/os_http_internal.h"
#include "os/net/os_tls.h"

// Runs a client WebSocket from URL to close. os_ws_connect builds the upgrade request and starts
// the name lookup; after that, completions drive everything through ws_dispatch, which sends the
// request, checks the reply and cuts the received bytes into frames. Finished messages go into a
// queue that the owner drains with os_ws_recv, so queue_lock is the meeting point of the two
// sides. Failures set stream.failed, which os_ws_state reports ahead of the state. The owner and
// each dispatched completion hold a reference, and the last one released frees the socket.
static_assert(sizeof(WebSocket) <= OS_ENTITY_SLOT_SIZE, "WebSocket fits an OS entity slot");

// RFC 6455 fixes this text for both ends. Any other value gives a different accept key, and
// ws_check_handshake would refuse every conforming server.
static const char* const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// ---------------------------------------------------------------------------------------------
// Accept key, UTF-8

u32 ws_accept_key(const char* key, u32 key_length, char* out) {
  // The key is hashed as its base64 text, not decoded first. Feeding key and GUID in turn gives
  // the same digest as hashing them joined, so no joined copy is needed.
  WebSocketSha1Ctx ctx;
  websocket_sha1_init(&ctx);
  websocket_sha1_update(&ctx, key, key_length);
  websocket_sha1_update(&ctx, WS_GUID, (u32)strlen(WS_GUID));
  u8 digest[20];
  websocket_sha1_final(digest, &ctx);
  return base64_encode(digest, sizeof(digest), out);
}

// Decodes each character to its code point and checks the value, not just the byte pattern. C3 A9
// gives 3 << 6 | 0x29 = 0xE9 and passes. Empty input is valid.
bool ws_utf8_valid(const u8* s, u64 n) {
  u64 i = 0;
  while (i < n) {
    u8 c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    u32 need, cp, min;
    if ((c & 0xE0) == 0xC0) {
      // min is the smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, so
      // it is refused as overlong.
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte counts in n - i, so more than need bytes must remain. With a three-byte
    // character (need 2) and only 2 bytes left, the text is cut short, and the loop below would
    // read past the end.
    if (n - i <= need) return false;
    for (u32 k = 1; k <= need; k++) {
      u8 b = s[i + k];
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // The surrogate range can be reached with well-formed bytes: ED A0 80 decodes to 0xD800, which
    // only this test refuses.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Frames

u32 ws_frame_build(u8* out, u32 fin, u8 opcode, const u8* mask_key, const void* payload, u64 n) {
  // h ends as the header size. The largest is 2 bytes, 8 of length and 4 of mask, the 14 of
  // WS_MAX_HEADER that ws_send_frame adds when sizing its buffer.
  u32 h = 0;
  out[h++] = (u8)((fin ? 0x80 : 0) | (opcode & 0x0F));
  u8 mask_bit = mask_key ? 0x80 : 0;
  if (n <= 125) {
    out[h++] = (u8)(mask_bit | n);
  } else if (n <= 65535) {
    // 126 announces a 16-bit big-endian length and 127 a 64-bit one. A payload of 300 is written
    // as 126, 0x01, 0x2C. Each length must take its shortest form, as ws_frame_header refuses the
    // longer ones.
    out[h++] = (u8)(mask_bit | 126);
    out[h++] = (u8)(n >> 8);
    out[h++] = (u8)n;
  } else {
    out[h++] = (u8)(mask_bit | 127);
    for (int i = 7; i >= 0; i--) out[h++] = (u8)(n >> (i * 8));
  }
  const u8* p = (const u8*)payload;
  if (mask_key) {
    memcpy(out + h, mask_key, 4);
    h += 4;
    for (u64 i = 0; i < n; i++) out[h + i] = p[i] ^ mask_key[i & 3];
  } else if (n) {
    memcpy(out + h, p, n);
  }
  return (u32)(h + n);
}

// Reads no payload, so a caller can judge the announced length before the data is there.
// *payload_length is written only when the result is positive.
i32 ws_frame_header(const u8* b, u64 n, u64* payload_length) {
  if (n < 2) return 0;
  if (b[0] & 0x70) return -1;  // reserved bits
  u8 opcode = b[0] & 0x0F;
  u32 fin = b[0] >> 7;
  u32 masked = b[1] >> 7;
  u64 code = b[1] & 0x7F;
  u32 h = 2;
  u64 length = code;
  // Control frames (opcode 8 and up) must be whole and carry at most 125 bytes. ws_process_frames
  // relies on this when it narrows a ping's length to u32.
  if (opcode >= 8 && (!fin || code > 125)) return -1;
  if (code == 126) {
    if (n < 4) return 0;
    length = (u64)b[2] << 8 | b[3];
    // A length that would have fitted the shorter form is malformed. Bytes 126, 0x01, 0x00 give
    // 256 and pass; 126, 0x00, 0x05 give 5 and fail.
    if (length < 126) return -1;
    h = 4;
  } else if (code == 127) {
    if (n < 10) return 0;
    length = 0;
    for (int i = 0; i < 8; i++) length = length << 8 | b[2 + i];
    // With the top bit refused, the length also fits the signed result of ws_frame_parse.
    if (length < 65536 || (length >> 63)) return -1;
    h = 10;
  }
  if (masked) {
    if (n < h + 4) return 0;
    // The mask key counts as part of the header, which is why ws_frame_parse finds it in the 4
    // bytes before the payload.
    h += 4;
  }
  *payload_length = length;
  return (i32)h;
}

// Changes the buffer only once the whole frame is present, so it can be called again on the same
// bytes as more arrive. A complete masked frame must be parsed once only: a second pass would
// apply the XOR again and restore the masked bytes.
i64 ws_frame_parse(u8* b, u64 n, WsFrame* out) {
  u64 length = 0;
  i32 h = ws_frame_header(b, n, &length);
  if (h <= 0) return h;
  // h never exceeds n here, so the subtraction cannot wrap, whereas h + length is not bounded by
  // the buffer.
  if (n - (u64)h < length) return 0;
  out->fin = b[0] >> 7;
  out->opcode = b[0] & 0x0F;
  out->masked = b[1] >> 7;
  memset(out->mask_key, 0, 4);
  out->length = length;
  out->payload = b + h;
  if (out->masked) {
    memcpy(out->mask_key, b + h - 4, 4);
    for (u64 i = 0; i < length; i++) out->payload[i] ^= out->mask_key[i & 3];
  }
  return h + (i64)length;
}

// ---------------------------------------------------------------------------------------------
// Lifetime

static void ws_free(WebSocket* ws);

// Only raises the flag; state, socket and buffers stay as they are until os_ws_close and the last
// release. It takes no lock, so it can be called with the stream lock held, as ws_on_completion
// does.
static void ws_fail(WebSocket* ws) { __atomic_store_n(&ws->stream.failed, 1u, __ATOMIC_RELEASE); }

static void ws_release_ref(WebSocket* ws) {
  u32 left = __atomic_sub_fetch(&ws->stream.refs, 1, __ATOMIC_ACQ_REL);
  // Releasing at a count of 0 wraps to 0xFFFFFFFF, which is how a second release shows up.
  QX_ASSERTF(left != 0xFFFFFFFFu, "os entity released twice");
  if (left == 0) ws_free(ws);
}

// Runs when the last reference goes, so no completion can still be using the buffers. Socket and
// connection are swapped out atomically, leaving nothing behind for another taker to release
// again.
static void ws_free(WebSocket* ws) {
  i32 fd = __atomic_exchange_n(&ws->stream.socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  stream_conn_release(__atomic_exchange_n(&ws->stream.conn, (StreamConn*)nullptr, __ATOMIC_ACQ_REL));
  if (ws->assembly) os_mem_free(ws->assembly, WS_BUFFER_RESERVE);
  if (ws->queue) os_mem_free(ws->queue, WS_BUFFER_RESERVE);
  if (ws->request) os_mem_free(ws->request, 0);
  if (ws->d) {
    // The generator state could reproduce the masks, so it is wiped before its memory goes back.
    crypto_wipe(&ws->d->rng, sizeof(ws->d->rng));
    os_mem_free(ws->d, sizeof(WebSocketDetail));
  }
  os_entity_free((OsEntity*)ws);
}

static NetStream* ws_owner_stream(OsEntity* e) { return &((WebSocket*)e)->stream; }
static NetLookup* ws_owner_lookup(OsEntity* e) { return &((WebSocket*)e)->lookup; }
static void ws_owner_fail(OsEntity* e, u32) { ws_fail((WebSocket*)e); }
static void ws_owner_release(OsEntity* e) { ws_release_ref((WebSocket*)e); }
static u32 ws_owner_connect_timeout(OsEntity*) { return 0; }

// Lets the shared stream code reach the stream and lookup inside a WebSocket when it holds only
// the OsEntity pointer.
static const NetStreamOwnerOps g_ws_ops = {ws_owner_stream, ws_owner_lookup, ws_owner_fail, ws_owner_release,
                                           ws_owner_connect_timeout};

static void ws_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes);

static void ws_dispatch(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  // The reference is dropped last because that may free ws. Releasing before the handler returns
  // would leave it working on freed memory.
  ws_on_completion(e, op, error, bytes);
  ws_release_ref((WebSocket*)e);
}

// os_ws_connect calls this before it creates a socket, so the handler is in place before the first
// completion can arrive.
void ws_register_kind(void) {
  os_net_set_kind_handler(OS_ENTITY_WEBSOCKET, ws_dispatch);
  net_stream_set_owner_ops(OS_ENTITY_WEBSOCKET, &g_ws_ops);
}

// ---------------------------------------------------------------------------------------------
// Sending

static bool ws_send_frame(WebSocket* ws, u8 opcode, const void* bytes, u32 n) {
  NetStream* s = &ws->stream;
  StreamConn* conn = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
  if (!conn) return false;
  u8 mask[4];
  // The owner's sends and the workers' pong and close replies draw from the same generator,
  // possibly at the same moment.
  net_lock(&ws->d->rng_lock);
  crypto_rng_fill(&ws->d->rng, mask, sizeof(mask));
  net_unlock(&ws->d->rng_lock);
  // An upper bound, not the real size: 5 bytes of payload reserve 19 but make a masked frame of 2
  // + 4 + 5 = 11, and only the built length is queued or sent.
  u64 frame_max = (u64)n + WS_MAX_HEADER;
  if (s->tls) {
    // The TLS layer takes the finished frame as plaintext, so it is built in a temporary block.
    // Without TLS the frame is written straight into the send buffer below.
    u8* frame = (u8*)os_mem_alloc(frame_max);
    if (!frame) {
      ws_fail(ws);
      return false;
    }
    u32 length = ws_frame_build(frame, 1, opcode, mask, bytes, n);
    bool ok = tls_send(s, conn, frame, length);
    os_mem_free(frame, frame_max);
    if (!ok) ws_fail(ws);
    return ok;
  }
  net_lock(&s->lock);
  u64 needed = (u64)conn->queued + frame_max;
  bool ok = needed <= conn->send_reserve && os_mem_commit_to(conn->send_buf, conn->send_reserve, &conn->send_committed, needed);
  if (ok) {
    conn->queued += ws_frame_build(conn->send_buf + conn->queued, 1, opcode, mask, bytes, n);
    // Only one send is posted at a time from here; while one is running the frame just joins the
    // queue. The flag is set before posting and taken back if posting fails.
    if (!conn->sending) {
      conn->sending = 1;
      ok = net_stream_post_send(s, conn);
      if (!ok) conn->sending = 0;
    }
  }
  net_unlock(&s->lock);
  if (!ok) ws_fail(ws);
  return ok;
}

bool os_ws_send_text(WebSocket* ws, const void* bytes, u32 n) {
  if (!ws || (n && !bytes)) return false;
  return ws_send_frame(ws, WS_OP_TEXT, bytes, n);
}

bool os_ws_send_binary(WebSocket* ws, const void* bytes, u32 n) {
  if (!ws || (n && !bytes)) return false;
  return ws_send_frame(ws, WS_OP_BINARY, bytes, n);
}

u32 os_ws_send_pending(WebSocket* ws) {
  if (!ws) return 0;
  NetStream* s = &ws->stream;
  // The lock makes queued and sent belong to the same moment. The figure covers frame headers as
  // well as payloads.
  net_lock_shared(&s->lock);
  StreamConn* conn = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
  u32 pending = conn ? conn->queued - conn->sent : 0;
  net_unlock_shared(&s->lock);
  return pending;
}

// ---------------------------------------------------------------------------------------------
// Receiving

static u8* ws_data(WebSocket* ws, StreamConn* conn, u32** count) {
  if (ws->stream.tls) {
    *count = &conn->tls->plain_count;
    return conn->tls->plain_buf;
  }
  *count = &conn->received;
  return conn->recv_buf;
}

// Reads the handshake response: 0 incomplete, 1 open, -1 failed.
static int ws_check_handshake(WebSocket* ws, StreamConn* conn, const u8* data, u32 count) {
  // The search restarts from the first byte on each call, as an incomplete head stays in the
  // buffer. head is the offset just past the blank line, and 0 means not found yet.
  u32 head = 0;
  for (u32 i = 0; i + 3 < count; i++) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
      head = i + 4;
      break;
    }
  }
  if (!head) return 0;
  u32 p = 0;
  while (p < head && data[p] != ' ' && data[p] != '\r') p++;
  // In "HTTP/1.1 101 ..." p stops at the space, index 8, and the four bytes from there must be "
  // 101". Other statuses, redirects included, fail the socket.
  if (p + 4 > head || memcmp(data + p, " 101", 4) != 0) return -1;
  static const char accept_name[] = "sec-websocket-accept:";
  const u32 name_length = 21;
  bool matched = false;
  u32 line = 0;
  while (line < head) {
    u32 end = line;
    while (end < head && data[end] != '\n') end++;
    u32 length = end - line;
    if (length > name_length) {
      bool is_accept = true;
      for (u32 k = 0; k < name_length && is_accept; k++) {
        u8 c = data[line + k];
        // Header names ignore case, so the name is lowered before comparing. The value below is
        // compared exactly, because case matters in base64.
        if (c >= 'A' && c <= 'Z') c = (u8)(c + 32);
        is_accept = c == (u8)accept_name[k];
      }
      if (is_accept) {
        u32 v = line + name_length, e = end;
        while (v < e && (data[v] == ' ' || data[v] == '\t')) v++;
        while (e > v && (data[e - 1] == '\r' || data[e - 1] == ' ')) e--;
        const char* expected = ws->d->expected_accept;
        if (e - v != strlen(expected) || memcmp(data + v, expected, e - v) != 0) return -1;
        matched = true;
        break;
      }
    }
    line = end + 1;
  }
  if (!matched) return -1;
  // Frames may arrive in the same read as the head. Marking just the head as consumed lets
  // ws_process_frames start at the first byte after it.
  conn->consumed = head;
  ws->handshake_done = 1;
  __atomic_store_n(&ws->state, WS_STATE_OPEN, __ATOMIC_RELEASE);
  return 1;
}

// Appends one data frame to the message being received; false fails the socket.
static bool ws_message_append(WebSocket* ws, const WsFrame* f) {
  if (f->opcode == WS_OP_TEXT || f->opcode == WS_OP_BINARY) {
    ws->message_opcode = f->opcode;
    ws->in_message = 1;
    // A text or binary opcode starts a message; continuation frames leave message_opcode alone, so
    // the type of the first frame decides the kind queued at the end.
    ws->assembled = 0;
  } else if (!ws->in_message) {
    return false;  // a continuation without a message
  }
  u64 needed = ws->assembled + f->length;
  if (needed > ws->d->max_message || needed > ws->assembly_reserved ||
      !os_mem_commit_to(ws->assembly, ws->assembly_reserved, &ws->assembly_committed, needed))
    return false;
  memcpy(ws->assembly + ws->assembled, f->payload, f->length);
  ws->assembled = needed;
  if (!f->fin) return true;
  // Checked over the whole message because a character may be split between two fragments, each of
  // which would look invalid alone.
  if (ws->message_opcode == WS_OP_TEXT && !ws_utf8_valid(ws->assembly, ws->assembled)) return false;
  bool ok;
  net_lock(&ws->queue_lock);
  u64 record = ws->assembled + 5;
  u32 unread = ws->queued - ws->read_offset;
  // Moves the unread bytes to the front once at least as much has been read, or when the tail
  // lacks room. With queued 100 and read_offset 60, the 40 unread bytes move and the offset
  // becomes 0. Waiting for that balance keeps the copying in proportion to what was read.
  if (ws->read_offset != 0 && (ws->read_offset >= unread || ws->queued + record > ws->queue_reserved)) {
    memmove(ws->queue, ws->queue + ws->read_offset, unread);
    ws->queued = unread;
    ws->read_offset = 0;
  }
  ok = ws->queued + record <= ws->queue_reserved &&
       os_mem_commit_to(ws->queue, ws->queue_reserved, &ws->queue_committed, ws->queued + record);
  if (ok) {
    u32 length = (u32)ws->assembled;
    // The record is the 4-byte length, the kind byte, then the payload, which is the 5 in record.
    // Records are not aligned, so the length is copied bytewise here and in os_ws_recv.
    memcpy(ws->queue + ws->queued, &length, 4);
    ws->queue[ws->queued + 4] = ws->message_opcode == WS_OP_TEXT ? WS_KIND_TEXT : WS_KIND_BINARY;
    memcpy(ws->queue + ws->queued + 5, ws->assembly, length);
    ws->queued += (u32)record;
  }
  net_unlock(&ws->queue_lock);
  ws->in_message = 0;
  ws->assembled = 0;
  return ok;
}

// Handles the complete frames in the buffer and leaves conn->consumed at the first incomplete one,
// where the next receive resumes.
static void ws_process_frames(WebSocket* ws, StreamConn* conn, u8* data, u32 count) {
  while (conn->consumed < count) {
    u8* at = data + conn->consumed;
    u64 left = count - conn->consumed;
    u64 length = 0;
    i32 h = ws_frame_header(at, left, &length);
    if (h < 0) {
      ws_fail(ws);
      return;
    }
    if (h == 0) return;
    // A data frame that would pass the message limit is refused before its payload arrives.
    u8 opcode = at[0] & 0x0F;
    if (opcode <= WS_OP_BINARY) {
      // A continuation adds to what is already assembled. With a limit of 1000 and 600 assembled,
      // a continuation of 500 would reach 1100 and fails on its header alone.
      u64 already = opcode == WS_OP_CONTINUATION ? ws->assembled : 0;
      if (length > ws->d->max_message || already + length > ws->d->max_message) {
        ws_fail(ws);
        return;
      }
    }
    WsFrame f;
    i64 n = ws_frame_parse(at, left, &f);
    if (n < 0) {
      ws_fail(ws);
      return;
    }
    if (n == 0) return;
    conn->consumed += (u32)n;
    if (f.opcode <= WS_OP_BINARY) {
      if (!ws_message_append(ws, &f)) {
        ws_fail(ws);
        return;
      }
    } else if (f.opcode == WS_OP_PING) {
      // Control frames may come between the fragments of a message and leave the assembly
      // untouched. The payload points into the receive buffer, but the reply is copied out before
      // this returns.
      ws_send_frame(ws, WS_OP_PONG, f.payload, (u32)f.length);
    } else if (f.opcode == WS_OP_CLOSE) {
      ws_send_frame(ws, WS_OP_CLOSE, nullptr, 0);
      // Frames after a close are not read, and the new state keeps ws_on_recv from posting another
      // receive.
      __atomic_store_n(&ws->state, WS_STATE_CLOSED, __ATOMIC_RELEASE);
      return;
    }
  }
}

static void ws_end_of_stream(WebSocket* ws) {
  // An end of stream while open is a normal close. While still connecting the exchange fails, and
  // the socket is marked failed since it never opened.
  u32 open = WS_STATE_OPEN;
  if (!__atomic_compare_exchange_n(&ws->state, &open, WS_STATE_CLOSED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    __atomic_store_n(&ws->state, WS_STATE_FAILED, __ATOMIC_RELEASE);
}

// A path that expects more data posts the next receive as its last step, and one that returns
// without it ends reception. No receive is running while the buffer is parsed and moved.
static void ws_on_recv(WebSocket* ws, StreamConn* conn, u32 error, u32 bytes) {
  NetStream* s = &ws->stream;
  if (error) {
    ws_fail(ws);
    return;
  }
  if (bytes == 0) {
    ws_end_of_stream(ws);
    return;
  }
  __atomic_add_fetch(&conn->received, bytes, __ATOMIC_ACQ_REL);
  if (s->tls) {
    u32 t = tls_client_process(s, conn);
    if (t == TLS_PROCESS_FAILED) return;
    if (t == TLS_PROCESS_CLOSED) {
      ws_end_of_stream(ws);
      return;
    }
    // Over TLS the upgrade request can go out only now, when the secure session is first up.
    // Without TLS ws_on_completion sends it on connecting.
    if (t == TLS_PROCESS_ESTABLISHED_NOW && !tls_send(s, conn, ws->request, ws->request_size)) return;
    if (!conn->tls || !conn->tls->established) {
      net_stream_post_recv(s, conn);
      return;
    }
  }
  if (__atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) return;
  u32* count_ptr;
  u8* data = ws_data(ws, conn, &count_ptr);
  u32 count = __atomic_load_n(count_ptr, __ATOMIC_ACQUIRE);
  if (!ws->handshake_done) {
    int h = ws_check_handshake(ws, conn, data, count);
    if (h < 0) {
      ws_fail(ws);
      return;
    }
    if (h == 0) {
      if (s->tls) tls_compact_raw(conn);
      net_stream_post_recv(s, conn);
      return;
    }
  }
  ws_process_frames(ws, conn, data, count);
  // Above 2 means closed or failed. Stopping here leaves the buffer alone and posts no further
  // receive.
  if (__atomic_load_n(&ws->state, __ATOMIC_ACQUIRE) > 2 || __atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) return;
  // Drop what the frames used up, keep the rest at the front.
  u32 used = conn->consumed;
  // With 100 bytes held and 70 consumed, the last 30 move to the front, the count becomes 30 and
  // consumed 0. The three must change together, or the next parse would start in the wrong place.
  if (used) {
    memmove(data, data + used, count - used);
    __atomic_store_n(count_ptr, count - used, __ATOMIC_RELEASE);
    conn->consumed = 0;
  }
  if (s->tls) tls_compact_raw(conn);
  net_stream_post_recv(s, conn);
}

static void ws_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  WebSocket* ws = (WebSocket*)e;
  NetStream* s = &ws->stream;
  StreamConn* conn = (StreamConn*)op->context;
  // A completion may belong to a connection the stream no longer uses. Its data is then ignored,
  // but the reference on conn is still given back at the end.
  bool current = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE) == conn;
  bool closing = __atomic_load_n(&s->closing, __ATOMIC_ACQUIRE) != 0;
  if (op->type == NET_OP_CONNECT) {
    // The operation sits at the start of its StreamAttempt, so its distance from the array start
    // is the attempt's index.
    u32 slot = (u32)((StreamAttempt*)op - conn->attempts);
    if (stream_connect_complete(e, s, conn, slot, error) && current) {
      if (s->tls) {
        tls_client_start(s, conn);
      } else if (net_stream_send(s, conn, ws->request, ws->request_size)) {
        net_stream_post_recv(s, conn);
      }
    }
  } else if (current && op == &conn->recv_op) {
    if (!closing) ws_on_recv(ws, conn, error, bytes);
  } else if (current && op == &conn->send_op) {
    if (!closing) {
      // ws_send_frame changes the same queue counters under this lock, from the owner's side as
      // well.
      net_lock(&s->lock);
      if (error) ws_fail(ws);
      else net_stream_on_sent(s, conn, bytes);
      net_unlock(&s->lock);
    }
  }
  stream_conn_release(conn);
}

// ---------------------------------------------------------------------------------------------
// Calls

WebSocket* os_ws_connect(const WebSocketDesc* desc) {
  if (!desc || !desc->url || !desc->url[0]) return nullptr;
  if (!os_net_start()) return nullptr;
  ws_register_kind();
  bool tls = false;
  u16 port = 0;
  char host[WS_HOST_SIZE];
  char path[WS_PATH_SIZE];
  if (!os_url_parse(desc->url, &tls, host, sizeof(host), &port, path, sizeof(path))) return nullptr;
  // Host, path and header text are copied unescaped into the request, where a line break would
  // start a new header. Checking before the entity exists means a refusal has nothing to undo.
  if (!http_url_text_ok(host) || !http_url_text_ok(path)) return nullptr;
  for (u32 i = 0; i < desc->header_count; i++)
    if (!desc->headers || !http_header_ok(desc->headers[i].name, desc->headers[i].value)) return nullptr;
  if (desc->subprotocol && !http_header_ok("Sec-WebSocket-Protocol", desc->subprotocol)) return nullptr;

  WebSocket* ws = (WebSocket*)os_entity_new(OS_ENTITY_WEBSOCKET);
  if (!ws) return nullptr;
  ws->d = (WebSocketDetail*)os_mem_alloc(sizeof(WebSocketDetail));
  bool ok = ws->d != nullptr;
  // The key and every mask come from the secure generator; without it there is no socket.
  if (ok) ok = crypto_rng_init(&ws->d->rng) != 0;
  if (ok) {
    ws->d->max_message = desc->max_message_size ? desc->max_message_size : WS_BUFFER_RESERVE;
    ws->stream.tls = tls ? 1 : 0;
    ws->stream.insecure = desc->insecure ? 1 : 0;
    cstr_copy(ws->stream.host, host, sizeof(ws->stream.host));
    snprintf(ws->lookup.service, sizeof(ws->lookup.service), "%u", (unsigned)port);
    // Only address space is taken here; ws_message_append commits memory as messages need it.
    ws->assembly = (u8*)os_mem_reserve(WS_BUFFER_RESERVE);
    ws->queue = (u8*)os_mem_reserve(WS_BUFFER_RESERVE);
    ws->assembly_reserved = ws->queue_reserved = WS_BUFFER_RESERVE;
    ok = ws->assembly && ws->queue && net_stream_init(&ws->stream);
  }
  if (ok) {
    u8 key[16];
    crypto_rng_fill(&ws->d->rng, key, sizeof(key));
    char key_text[32];
    base64_encode(key, sizeof(key), key_text);
    // 16 key bytes encode to 6 groups of 4, hence 24 characters. The expected answer is computed
    // before connecting, so the handshake check only has to compare.
    ws_accept_key(key_text, 24, ws->d->expected_accept);
    char host_field[WS_HOST_SIZE + 8];
    // The port is named only when it differs from the scheme's default: 8080 gives "host:8080",
    // while 443 over TLS gives the host alone.
    if (port != (tls ? 443 : 80)) snprintf(host_field, sizeof(host_field), "%s:%u", host, (unsigned)port);
    else cstr_copy(host_field, host, sizeof(host_field));
    // The fixed text with key and NUL takes 139 bytes, within the 256. The subprotocol line adds
    // 26 of its 32, and each header 4 for ": " and CRLF. The size must suffice, since snprintf
    // returns the length it wanted and w would otherwise run past the block.
    u64 size = strlen(path) + strlen(host_field) + 256 + (desc->subprotocol ? strlen(desc->subprotocol) + 32 : 0);
    for (u32 i = 0; i < desc->header_count; i++) size += strlen(desc->headers[i].name) + strlen(desc->headers[i].value) + 4;
    char* text = (char*)os_mem_alloc(size);
    ok = text != nullptr;
    if (ok) {
      u64 w = (u64)snprintf(text, size,
                            "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n",
                            path, host_field, key_text);
      if (desc->subprotocol && desc->subprotocol[0])
        w += (u64)snprintf(text + w, size - w, "Sec-WebSocket-Protocol: %s\r\n", desc->subprotocol);
      for (u32 i = 0; i < desc->header_count; i++)
        w += (u64)snprintf(text + w, size - w, "%s: %s\r\n", desc->headers[i].name, desc->headers[i].value);
      w += (u64)snprintf(text + w, size - w, "\r\n");
      ws->request = (u8*)text;
      ws->request_size = (u32)w;
    }
    crypto_wipe(key, sizeof(key));
  }
  if (!ok) {
    // No reference has been set yet, so the parts are freed directly and not through
    // ws_release_ref. The request needs no free: its allocation is the last step that can fail.
    stream_conn_release(__atomic_exchange_n(&ws->stream.conn, (StreamConn*)nullptr, __ATOMIC_ACQ_REL));
    if (ws->assembly) os_mem_free(ws->assembly, WS_BUFFER_RESERVE);
    if (ws->queue) os_mem_free(ws->queue, WS_BUFFER_RESERVE);
    if (ws->d) os_mem_free(ws->d, sizeof(WebSocketDetail));
    os_entity_free((OsEntity*)ws);
    return nullptr;
  }
  // State and count must be set before the lookup starts, as its completion may run on a worker at
  // once. The 1 is the owner's reference, which os_ws_close drops.
  ws->state = WS_STATE_CONNECTING;
  ws->stream.refs = 1;
  if (!net_lookup_start((OsEntity*)ws)) ws_fail(ws);
  return ws;
}

u32 os_ws_state(WebSocket* ws) {
  if (!ws) return WS_STATE_FAILED;
  // ws_fail leaves ws->state as it was, so the flag has to be asked first or a failed socket would
  // still read as open.
  if (__atomic_load_n(&ws->stream.failed, __ATOMIC_ACQUIRE)) return WS_STATE_FAILED;
  return __atomic_load_n(&ws->state, __ATOMIC_ACQUIRE);
}

// Does not look at the state, so messages queued before a close or failure can still be taken.
bool os_ws_recv(WebSocket* ws, WsMessage* out, Allocator* allocator) {
  if (!ws || !out || !allocator) return false;
  bool got = false;
  net_lock(&ws->queue_lock);
  if (ws->read_offset < ws->queued) {
    u32 length;
    memcpy(&length, ws->queue + ws->read_offset, 4);
    out->kind = ws->queue[ws->read_offset + 4];
    out->length = length;
    out->data = nullptr;
    if (length) {
      out->data = (u8*)allocator->alloc(allocator->ctx, length, 16, 0);
      if (out->data) memcpy(out->data, ws->queue + ws->read_offset + 5, length);
    }
    // Only the offset moves; the space is reclaimed by the next ws_message_append that compacts
    // the queue. The payload is copied out because that move would overwrite it.
    ws->read_offset += length + 5;
    got = true;
  }
  net_unlock(&ws->queue_lock);
  return got;
}

void os_ws_close(WebSocket* ws) {
  if (!ws || ws->kind != OS_ENTITY_WEBSOCKET) return;
  if (__atomic_load_n(&ws->state, __ATOMIC_ACQUIRE) == WS_STATE_OPEN && !__atomic_load_n(&ws->stream.failed, __ATOMIC_ACQUIRE))
    ws_send_frame(ws, WS_OP_CLOSE, nullptr, 0);
  // The close frame goes out before this flag, after which completions no longer process data or
  // sends. The memory lives on until the last outstanding completion drops its reference, but the
  // owner must not use ws again.
  __atomic_store_n(&ws->stream.closing, 1u, __ATOMIC_RELEASE);
  net_lookup_cancel(&ws->lookup);
  net_stream_abort(&ws->stream);
  ws_release_ref(ws);
}
