// The WebSocket carrier, server side: upgrade, frames, records and the per-update steps.
#include "lib/net/endpoint/net_websocket.h"

#include <stdio.h>
#include <string.h>

#include "lib/http/http_parse.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/wire/wire.h"
#include "os/http/os_websocket.h"
#include "os/net/os_net_address.h"
#include "os/net/os_tcp_listener.h"

// Carries sessions over WebSocket, as a server on raw TCP and as a client on the platform's
// WebSocket, which serves as a fallback when the preferred carrier is slow or fails. Server input
// runs from the receive buffer through frames and messages to records, passing a delay queue when
// a simulation is set; client input enters at the record step. Outgoing records are built in one
// scratch buffer shared by the whole endpoint, so each must be sent before the next is built.
// Closing takes several updates: the session is marked closed first, and its connection lingers
// until the peer ends or a deadline passes.
static void* ws_alloc(NetEndpoint* ep, u64 size) { return ep->allocator->alloc(ep->allocator->ctx, size, 16, 1); }
static void ws_release(NetEndpoint* ep, void* p) {
  if (p) ep->allocator->free(ep->allocator->ctx, p);
}

// Cuts the reason to 63 bytes so that the terminator always fits as the 64th.
static void set_reason(NetSession* s, const char* reason) {
  u32 n = (u32)strnlen(reason, 63);
  memcpy(s->reason, reason, n);
  s->reason[n] = 0;
  s->reason_length = n;
}

// The session closes at once with the carrier's code, unless a close is already recorded.
static void ws_close_session(NetSession* s, u32 code, const char* reason) {
  if (s->state == NET_SESSION_CLOSED) return;
  // The first recorded close wins: a local code or a peer's goodbye already noted is kept, and
  // only the state changes.
  if (!s->closed_locally && !s->peer_goodbye) {
    s->closed_locally = 1;
    s->local_code = code;
    set_reason(s, reason);
  }
  s->state = NET_SESSION_CLOSED;
}

// While the listener is null, net_websocket_server_update skips accepting but still serves the
// sessions that exist.
void net_endpoint_set_tcp_listener(NetEndpoint* ep, TcpListener* listener) { ep->tcp_listener = listener; }

// Zeroing leaves both byte buffers null with capacity 0, so they are allocated on first use. The
// session count is left to the caller, because clients create carriers here too.
NetWebSocket* net_websocket_create(NetEndpoint* ep) {
  NetWebSocket* ws = (NetWebSocket*)ws_alloc(ep, sizeof(NetWebSocket));
  memset(ws, 0, sizeof *ws);
  // With a congestion rate of 0 there is no recovery state, which is why the send and RECEIVED
  // paths test ws->recovery first.
  if (ep->config.congestion_rate) {
    ws->recovery = (NetRecovery*)ws_alloc(ep, sizeof(NetRecovery));
    memset(ws->recovery, 0, sizeof(NetRecovery));
    recovery_init_stream(ws->recovery, ep->config.congestion_rate, ep->config.congestion_interval, 25000);
  }
  return ws;
}

// Frees both delay queues and their owner. An entry and its bytes are one allocation, so one
// release per entry is enough, and next must be read before it. The counter drop pairs with the
// increment in net_websocket_set_sim.
static void ws_sim_free(NetEndpoint* ep, NetWebSocket* ws) {
  if (!ws->sim) return;
  for (u32 q = 0; q < 2; q++) {
    for (NetWebSocketSimEntry* e = ws->sim->head[q]; e;) {
      NetWebSocketSimEntry* next = e->next;
      ws_release(ep, e);
      e = next;
    }
  }
  ws_release(ep, ws->sim);
  ws->sim = nullptr;
  ep->simulated_sessions--;
}

// Ends the carrier but not the session. It does nothing when there is no WebSocket, and it clears
// s->ws so that code holding the old pointer can notice by comparing the two.
void net_websocket_free(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  if (!ws) return;
  if (ep->is_server && ep->websocket_sessions) ep->websocket_sessions--;
  ws_sim_free(ep, ws);
  if (ws->recovery) {
    recovery_stream_free(ws->recovery, (Allocator*)ep->allocator);
    ws_release(ep, ws->recovery);
  }
  os_tcp_close(ws->server);
  if (ws->client) os_ws_close(ws->client);
  ws_release(ep, ws->recv);
  ws_release(ep, ws->assembly);
  ws_release(ep, ws);
  s->ws = nullptr;
}

// Doubles from 256 until n fits: 300 gives 512, and 256 stays 256.
static u32 pow2_capacity(u32 n) {
  u32 cap = 256;
  while (cap < n) cap *= 2;
  return cap;
}

// A buffer of the old endpoint re-made in the new one (capacity a power of two of at least 256
// that holds the old one), its first `used` bytes copied.
static u8* ws_move_buffer(NetEndpoint* old_ep, NetEndpoint* ep, u8* bytes, u32* capacity, u32 used) {
  if (!bytes) return nullptr;
  const u32 cap = pow2_capacity(*capacity);
  u8* fresh = (u8*)ws_alloc(ep, cap);
  if (used) memcpy(fresh, bytes, used);
  ws_release(old_ep, bytes);
  *capacity = cap;
  return fresh;
}

// Moves a carrier to another endpoint, whose allocator may differ, so each owned block is
// allocated anew there and released in the old one. The plain struct copy comes first and carries
// the connection handles and counters over. The old carrier is gone afterwards, and the caller
// must store the returned pointer in the session.
NetWebSocket* net_websocket_transfer(NetEndpoint* old_ep, NetEndpoint* ep, NetWebSocket* old) {
  NetWebSocket* ws = (NetWebSocket*)ws_alloc(ep, sizeof(NetWebSocket));
  *ws = *old;
  ws->recv = ws_move_buffer(old_ep, ep, old->recv, &ws->recv_capacity, old->recv_count);
  ws->assembly = ws_move_buffer(old_ep, ep, old->assembly, &ws->assembly_capacity, old->assembly_length);
  if (old->recovery) {
    ws->recovery = (NetRecovery*)ws_alloc(ep, sizeof(NetRecovery));
    *ws->recovery = *old->recovery;
    // The struct copy still points at the old ring, so the ring is duplicated before
    // recovery_stream_free runs on the old state. Copying its full capacity keeps the positions
    // held in the struct valid.
    if (old->recovery->chunk_ring) {
      const u64 size = (u64)old->recovery->ring_capacity * sizeof(NetSentPacket);
      ws->recovery->chunk_ring = (NetSentPacket*)ws_alloc(ep, size);
      memcpy(ws->recovery->chunk_ring, old->recovery->chunk_ring, size);
    }
    recovery_stream_free(old->recovery, (Allocator*)old_ep->allocator);
    ws_release(old_ep, old->recovery);
  }
  if (old->sim) {
    ws->sim = (NetWebSocketSim*)ws_alloc(ep, sizeof(NetWebSocketSim));
    *ws->sim = *old->sim;
    for (u32 q = 0; q < 2; q++) {
      // The struct copy left these pointing at the old endpoint's entries; they must be empty
      // before the copies are appended in order.
      ws->sim->head[q] = ws->sim->tail[q] = nullptr;
      for (NetWebSocketSimEntry* e = old->sim->head[q]; e;) {
        NetWebSocketSimEntry* next = e->next;
        // A lost entry records a length but has no bytes behind it, so copying e->length bytes
        // would read past its allocation. This must match the size used in
        // net_websocket_sim_queue.
        const u64 size = sizeof(NetWebSocketSimEntry) + (e->lost ? 0 : e->length);
        NetWebSocketSimEntry* copy = (NetWebSocketSimEntry*)ws_alloc(ep, size);
        memcpy(copy, e, size);
        copy->next = nullptr;
        if (ws->sim->tail[q])
          ws->sim->tail[q]->next = copy;
        else
          ws->sim->head[q] = copy;
        ws->sim->tail[q] = copy;
        ws_release(old_ep, e);
        e = next;
      }
    }
    ws_release(old_ep, old->sim);
    // Both counters move with the carrier: the simulated one here, the server's session count
    // below.
    old_ep->simulated_sessions--;
    ep->simulated_sessions++;
  }
  ws_release(old_ep, old);
  if (old_ep->is_server && old_ep->websocket_sessions) old_ep->websocket_sessions--;
  if (ep->is_server) ep->websocket_sessions++;
  return ws;
}

// --- Header values

u32 net_token_list_has(const char* bytes, u32 length, const char* token) {
  const u32 token_length = (u32)strlen(token);
  u32 i = 0;
  while (i < length) {
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == ',')) i++;
    u32 start = i;
    while (i < length && bytes[i] != ',') i++;
    u32 end = i;
    while (end > start && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t')) end--;
    // Continuing cannot loop forever: i already stands at the comma or the end, and the comma is
    // skipped next time round.
    if (end - start != token_length || token_length == 0) continue;
    u32 k = 0;
    for (; k < token_length; k++) {
      char c = bytes[start + k];
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      if (c != token[k]) break;
    }
    if (k == token_length) return 1;
  }
  return 0;
}

// Compares without regard to ASCII case, provided lower is already lower case. A header without a
// name matches nothing.
static bool name_is(const HttpHeader* h, const char* lower) {
  const u64 n = strlen(lower);
  if (!h->name || h->name_length != n) return false;
  for (u64 i = 0; i < n; i++) {
    char c = h->name[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Sends a bodiless reply and ends only the sending side. The connection stays allocated, so the
// caller must still close it once the reply has had time to leave. Each line in extra_headers must
// bring its own CRLF.
void net_http_reply_close(TcpConnection* conn, const char* status, const char* extra_headers) {
  char reply[512];
  int n = snprintf(reply, sizeof reply, "HTTP/1.1 %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                   extra_headers ? extra_headers : "");
  if (n < 0) return;
  // snprintf returns the length it wanted, not what it wrote; the cap of 511 keeps the send inside
  // the buffer.
  if ((u32)n >= sizeof reply) n = (int)sizeof reply - 1;
  os_tcp_send(conn, reply, (u32)n);
  os_tcp_shutdown_send(conn);
}

// --- Receiving

u32 net_websocket_server_recv(NetEndpoint* ep, NetWebSocket* ws) {
  const u32 limit = ws->upgraded ? ep->config.max_message_size + 64 : NET_WS_HEAD_LIMIT;
  u32 ended = 0;
  while (ws->recv_count < limit) {
    // The buffer grows in steps of about 16 KiB instead of straight to the limit, so small traffic
    // stays cheap. With 100 bytes held and a large limit, want is 16484 and a capacity of 16384
    // doubles to 32768.
    u32 want = ws->recv_count + 16384 < limit ? ws->recv_count + 16384 : limit;
    if (ws->recv_capacity < want) {
      u32 cap = ws->recv_capacity ? ws->recv_capacity : 256;
      while (cap < want) cap *= 2;
      u8* grown = (u8*)ws_alloc(ep, cap);
      if (ws->recv_count) memcpy(grown, ws->recv, ws->recv_count);
      ws_release(ep, ws->recv);
      ws->recv = grown;
      ws->recv_capacity = cap;
    }
    // Doubling can overshoot the limit, so the room is measured against the smaller of the two.
    const u32 room = (ws->recv_capacity < limit ? ws->recv_capacity : limit) - ws->recv_count;
    u32 got_ended = 0;
    const u32 got = os_tcp_recv(ws->server, ws->recv + ws->recv_count, room, &got_ended);
    ws->recv_count += got;
    if (got_ended) ended = 1;
    if (got == 0) break;
  }
  return ended;
}

// Drops n bytes from the front and moves the rest down. n must not exceed recv_count, or the
// unsigned subtraction wraps.
static void ws_consume(NetWebSocket* ws, u32 n) {
  memmove(ws->recv, ws->recv + n, ws->recv_count - n);
  ws->recv_count -= n;
}

// --- Upgrade

static void refuse(NetEndpoint* ep, NetSession* s, const char* status, const char* extra) {
  NetWebSocket* ws = s->ws;
  net_http_reply_close(ws->server, status, extra);
  // No close frame has been sent, but setting the flag stops net_websocket_send_close from writing
  // one after an HTTP reply, and stops the upgrade from being tried again. The deadline gives the
  // reply time to leave.
  ws->close_sent = 1;
  ws->deadline = ep->now + NET_WS_LINGER_US;
  ws_close_session(s, NET_CLOSE_PROTOCOL, "WebSocket upgrade refused");
}

// Runs on each update until the request head is complete, parsing again from the start of the
// buffer each time. Either the request is refused, or the 101 reply goes out and the connection
// switches to frames.
void net_websocket_upgrade(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  if (ws->upgraded || ws->close_sent) return;
  const char *method, *path;
  // header_count goes in as the room in headers and comes back as the number found.
  u64 method_length, path_length, header_count = 32;
  int minor;
  HttpHeader headers[32];
  const int head = http_parse_request_head((const char*)ws->recv, ws->recv_count, &method, &method_length, &path,
                                           &path_length, &minor, headers, &header_count, 0);
  // -2 means the head is still incomplete. That is an error only when the buffer is full, since
  // net_websocket_server_recv would then add nothing more.
  if (head == -2) {
    if (ws->recv_count >= NET_WS_HEAD_LIMIT) refuse(ep, s, "431 Request Header Fields Too Large", "");
    return;
  }
  if (head < 0) return refuse(ep, s, "400 Bad Request", "");
  bool get = method_length == 3;
  // Setting bit 0x20 lowercases a letter, so "GET" and "get" both pass.
  for (u32 i = 0; get && i < 3; i++) get = (method[i] | 0x20) == "get"[i];
  // The upgrade mechanism needs HTTP/1.1, so a 1.0 request is refused.
  if (!get || minor < 1) return refuse(ep, s, "400 Bad Request", "");
  bool upgrade = false, connection = false, version = false, protocol = false;
  const char* key = nullptr;
  u64 key_length = 0;
  for (u64 i = 0; i < header_count; i++) {
    const HttpHeader* h = &headers[i];
    const u32 vl = (u32)h->value_length;
    if (name_is(h, "upgrade")) {
      upgrade = net_token_list_has(h->value, vl, "websocket");
    } else if (name_is(h, "connection")) {
      connection = net_token_list_has(h->value, vl, "upgrade");
    } else if (name_is(h, "sec-websocket-version")) {
      version = vl == 2 && h->value[0] == '1' && h->value[1] == '3';
    } else if (name_is(h, "sec-websocket-protocol")) {
      // Clients may spread their protocols over several header lines, so one match is kept and a
      // later line cannot clear it.
      if (net_token_list_has(h->value, vl, "qx1")) protocol = true;
    } else if (name_is(h, "sec-websocket-key")) {
      key = h->value;
      key_length = h->value_length;
    }
  }
  // The query string does not count: for "/qx?a=1" bare stops at 3, and "/qx" is compared.
  u64 bare = 0;
  while (bare < path_length && path[bare] != '?') bare++;
  const char* want = ep->config.h3.path ? ep->config.h3.path : "/qx";
  if (bare != strlen(want) || memcmp(path, want, bare) != 0) return refuse(ep, s, "404 Not Found", "");
  // The version is checked before the other fields so that the client gets the 426 reply naming
  // the version it should use.
  if (!version) return refuse(ep, s, "426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
  // A valid key is 16 bytes in base64, which is always 24 characters; ws_accept_key below is
  // called with that fixed length.
  if (!upgrade || !connection || key_length != 24 || !protocol) return refuse(ep, s, "400 Bad Request", "");
  char accept[32];
  ws_accept_key(key, 24, accept);
  char reply[256];
  const int n = snprintf(reply, sizeof reply,
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: qx1\r\n\r\n",
                         accept);
  os_tcp_send(ws->server, reply, (u32)n);
  ws->upgraded = 1;
  s->control_open = 1;
  s->last_receive = ep->now;
  // This comes last because key and path point into the receive buffer. Bytes after the head may
  // already be frames; they stay and are read on the next update.
  ws_consume(ws, (u32)head);
}

// --- Frames

static u32 ws_read_length(const u8* b, u32 n, u64* length) {
  const u32 seven = b[1] & 0x7F;
  if (seven < 126) {
    *length = seven;
    return 2;
  }
  const u32 need = seven == 126 ? 4 : 10;
  if (n < need) return 0;
  u64 v = 0;
  for (u32 i = 2; i < need; i++) v = v << 8 | b[i];
  *length = v;
  return need;
}

// Appends one fragment to the message being put together; the caller has already checked the total
// against the limit.
static void ws_assemble(NetEndpoint* ep, NetWebSocket* ws, const u8* bytes, u32 n) {
  if (!n) return;  // an empty first fragment: nothing to keep (and no buffer yet)
  net_buffer_reserve(ep->allocator, &ws->assembly, &ws->assembly_capacity, ws->assembly_length + n);
  memcpy(ws->assembly + ws->assembly_length, bytes, n);
  ws->assembly_length += n;
}

static void ws_on_close_frame(NetEndpoint* ep, NetSession* s, const WsFrame* f) {
  if (s->ws->standby) {
    // The session runs on its new carrier: only the WebSocket ends.
    s->ws->closed_on_standby = 1;
    net_websocket_send_close(ep, s->ws);
    return;
  }
  if (!s->closed_locally && !s->peer_goodbye) {
    s->peer_goodbye = 1;
    s->peer_code = 0;
    // The first two payload bytes are the status code, which is not kept; the text after it is the
    // reason. A payload of 10 gives 8 bytes. No terminator is written, so readers must use
    // peer_reason_length.
    u32 rest = f->length >= 3 ? (u32)f->length - 2 : 0;
    if (rest > 64) rest = 64;
    if (rest) memcpy(s->peer_reason, f->payload + 2, rest);
    s->peer_reason_length = rest;
  }
  s->state = NET_SESSION_CLOSED;
  net_websocket_send_close(ep, s->ws);
}

// Handles the complete frames in the receive buffer and leaves a partial one for the next update.
// Control frames are dealt with before the fragment check because they may arrive between the
// fragments of a message.
void net_websocket_read_frames(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  const u64 limit = (u64)ep->config.max_message_size + 17;
  u32 used = 0;
  while (s->state != NET_SESSION_CLOSED && s->state != NET_SESSION_FREE && !ws->close_sent &&
         ws->recv_count - used >= 2) {
    u8* b = ws->recv + used;
    const u32 avail = ws->recv_count - used;
    u64 declared;
    // The declared length is judged before the frame has fully arrived. An oversized frame would
    // never fit in the receive buffer, so waiting for it would stall the connection.
    if (!ws_read_length(b, avail, &declared)) break;
    // The first test also guards the second: a declared length near the 64-bit maximum would wrap
    // when assembly_length is added.
    if (declared > limit || declared + ws->assembly_length > limit) {
      net_session_fail(ep, s, NET_CLOSE_TOO_BIG, "message too big");
      break;
    }
    WsFrame f;
    const i64 n = ws_frame_parse(b, avail, &f);
    if (n == 0) break;
    // The protocol requires clients to mask their frames, so an unmasked one ends the session just
    // as a malformed one does.
    if (n < 0 || !f.masked) {
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad WebSocket frame");
      break;
    }
    used += (u32)n;
    const u32 length = (u32)f.length;
    if (f.opcode == 9) {
      // 0x8A is a final pong frame, and the ping's payload goes back unchanged. The payload must
      // be at most 125 bytes, both for this buffer and for the one-byte length.
      u8 pong[2 + 125];
      pong[0] = 0x8A;
      pong[1] = (u8)length;
      memcpy(pong + 2, f.payload, length);
      os_tcp_send(ws->server, pong, 2 + length);
      continue;
    }
    if (f.opcode == 10) continue;
    if (f.opcode == 8) {
      ws_on_close_frame(ep, s, &f);
      break;
    }
    if (f.opcode != 0 && f.opcode != 2) {
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "WebSocket text message");
      break;
    }
    // Rejects both wrong orders at once: a new message (opcode 2) while another is open, and a
    // continuation (opcode 0) while none is.
    if ((f.opcode == 2) == (ws->in_fragment != 0)) {
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad WebSocket fragment");
      break;
    }
    // An unfragmented message is handed on straight from the receive buffer, without a copy.
    if (f.opcode == 2 && f.fin) {
      net_websocket_on_message(ep, s, f.payload, length);
      continue;
    }
    ws_assemble(ep, ws, f.payload, length);
    ws->in_fragment = !f.fin;
    if (f.fin) {
      net_websocket_on_message(ep, s, ws->assembly, ws->assembly_length);
      ws->assembly_length = 0;
    }
  }
  // Frames were only stepped over until now, so the remaining bytes are moved once rather than
  // after every frame.
  if (s->ws == ws && used) ws_consume(ws, used);
}

// Writes the frame header backwards into the space just before record, so header and payload go
// out in one send without a copy. The caller must own at least 10 writable bytes there. A length
// of 300 takes 4 bytes, 0x82 126 1 44, since 300 is 1 * 256 + 44. Server frames carry no mask.
u32 net_websocket_send_frame(NetWebSocket* ws, u8* record, u32 length) {
  u8* start;
  if (length <= 125) {
    start = record - 2;
    start[1] = (u8)length;
  } else if (length <= 65535) {
    start = record - 4;
    start[1] = 126;
    start[2] = (u8)(length >> 8);
    start[3] = (u8)length;
  } else {
    start = record - 10;
    start[1] = 127;
    // The length field has 8 bytes but length has 32 bits, so the upper four are zero. For 70000
    // the lower four are 00 01 11 70 in hex.
    memset(start + 2, 0, 4);
    for (u32 i = 0; i < 4; i++) start[6 + i] = (u8)(length >> (24 - 8 * i));
  }
  start[0] = 0x82;
  return os_tcp_send(ws->server, start, (u32)(record + length - start)) ? 1 : 0;
}

void net_websocket_send_close(NetEndpoint* ep, NetWebSocket* ws) {
  if (ws->close_sent) return;
  // A final close frame with two payload bytes: 0x03E8 is 1000, the code for a normal closure.
  static const u8 kClose[4] = {0x88, 0x02, 0x03, 0xE8};
  os_tcp_send(ws->server, kClose, 4);
  // Only the sending side ends here. The peer may still answer, and the deadline bounds how long
  // the connection is kept for that.
  os_tcp_shutdown_send(ws->server);
  ws->close_sent = 1;
  ws->deadline = ep->now + NET_WS_LINGER_US;
}

// --- Records

static bool sim_chance(NetWebSocketSim* sim, u32 millionths) {
  return millionths && pcg32_next(&sim->rng) % 1000000u < millionths;
}

void net_websocket_on_message(NetEndpoint* ep, NetSession* s, const u8* bytes, u32 length) {
  NetWebSocketSim* sim = s->ws->sim;
  if (!sim) return net_websocket_on_record(ep, s, bytes, length);
  // Only records with a first byte of 16 to 31, the unreliable lanes, can be lost. Reliable and
  // control records are only delayed, as the lanes' order depends on them.
  const bool lost = length && bytes[0] >= 16 && bytes[0] < 32 && sim_chance(sim, sim->settings.up.loss);
  net_websocket_sim_queue(ep, sim, 1, bytes, length, lost);
}

// Creates the simulation on the first non-zero settings. Later null settings zero the values but
// keep the object, so entries already queued still come out in order.
void net_websocket_set_sim(NetEndpoint* ep, NetSession* s, const NetSim* settings) {
  NetWebSocket* ws = s->ws;
  if (!ws) return;
  if (!ws->sim) {
    if (!settings || net_sim_is_zero(settings)) return;
    ws->sim = (NetWebSocketSim*)ws_alloc(ep, sizeof(NetWebSocketSim));
    memset(ws->sim, 0, sizeof *ws->sim);
    u64 seed;
    crypto_rng_fill(&ep->rng, &seed, sizeof seed);
    pcg32_seed(&ws->sim->rng, seed, 30579);
    ep->simulated_sessions++;
  }
  if (settings)
    net_sim_copy(&ws->sim->settings, settings);
  else
    memset(&ws->sim->settings, 0, sizeof ws->sim->settings);
}

// Works out when a record comes out of the simulated link, then appends it. Queue 0 is outgoing,
// queue 1 incoming, and times are in microseconds. On an idle link with rate 1000 and lag 20, a
// 500-byte record takes 500000 to send plus 20000 of lag, so it is released 520000 after now.
void net_websocket_sim_queue(NetEndpoint* ep, NetWebSocketSim* sim, u32 queue, const u8* bytes, u32 length,
                             u32 lost) {
  const NetSimDirection* d = queue == 0 ? &sim->settings.down : &sim->settings.up;
  u64 t = ep->now;
  if (d->rate) {
    // A record starts only after the one before it has left the link, so a burst queues up behind
    // busy_until.
    const u64 busy = sim->busy_until[queue] > ep->now ? sim->busy_until[queue] : ep->now;
    sim->busy_until[queue] = busy + (u64)length * 1000000 / d->rate;
    t = sim->busy_until[queue];
  }
  t += (u64)d->lag * 1000;
  // The + 1 makes the upper bound reachable: a jitter of 5 adds 0 to 5000 microseconds.
  if (d->jitter) t += pcg32_next(&sim->rng) % ((u64)d->jitter * 1000 + 1);
  // Jitter must not let a record overtake an earlier one, as a byte stream keeps its order.
  // sim_take relies on this when it looks only at the head.
  if (t < sim->last_release[queue]) t = sim->last_release[queue];
  sim->last_release[queue] = t;
  NetWebSocketSimEntry* e =
      (NetWebSocketSimEntry*)ws_alloc(ep, sizeof(NetWebSocketSimEntry) + (lost ? 0 : length));
  e->next = nullptr;
  e->release = t;
  e->length = length;
  e->lost = lost;
  if (!lost && length) memcpy((u8*)(e + 1), bytes, length);
  if (sim->tail[queue])
    sim->tail[queue]->next = e;
  else
    sim->head[queue] = e;
  sim->tail[queue] = e;
}

// Unlinks the head entry once its time has come. The caller then owns it and must release it.
static NetWebSocketSimEntry* sim_take(NetWebSocketSim* sim, u32 queue, u64 now) {
  NetWebSocketSimEntry* e = sim->head[queue];
  if (!e || e->release > now) return nullptr;
  sim->head[queue] = e->next;
  if (!e->next) sim->tail[queue] = nullptr;
  return e;
}

// Sends the outgoing records that are due, then handles the incoming ones. Handling a record can
// close the session or change its WebSocket, so both are checked before each entry.
void net_websocket_sim_pump(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  if (!ws || !ws->sim) return;
  NetWebSocketSimEntry* e;
  while (s->state != NET_SESSION_CLOSED && s->ws == ws && (e = sim_take(ws->sim, 0, ep->now))) {
    // The frame header overwrites the end of the entry's own fields, which lie just before its
    // bytes. That works because the length has already been passed and the entry is only released
    // afterwards.
    const u32 sent = net_websocket_send_frame(ws, (u8*)(e + 1), e->length);
    ws_release(ep, e);
    // On standby the session runs over another carrier, so a failed send here must not close it.
    if (!sent && !ws->standby) ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket send failed");
  }
  while (s->state != NET_SESSION_CLOSED && s->ws == ws && ws->sim && (e = sim_take(ws->sim, 1, ep->now))) {
    // A lost record still counts as received. The peer counted it as sent, and its bytes would
    // otherwise look outstanding for good.
    if (e->lost) {
      s->last_receive = ep->now;
      s->bytes_received += e->length;
      ws->bytes_received += e->length;
    } else {
      net_websocket_on_record(ep, s, (const u8*)(e + 1), e->length);
    }
    ws_release(ep, e);
  }
}

// Takes the peer's report as written by net_websocket_report_received: bytes received so far, time
// since its last receive, and its clock. Missing or extra bytes end the session.
void net_session_on_received(NetEndpoint* ep, NetSession* s, const u8* payload, u32 length) {
  WireReader r = wire_reader(payload, length);
  u64 v[3];
  for (u32 i = 0; i < 3; i++) v[i] = wire_read_varint(&r);
  if (r.failed || wire_remaining(&r) != 0) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed RECEIVED");
    return;
  }
  if (s->ws && s->ws->recovery) recovery_on_stream_ack(s->ws->recovery, ep->now, v[0], v[1], v[2]);
  // The same byte count tells the move which kept messages have arrived.
  if (s->move) net_session_release_kept(s->move, v[0]);
}

// Dispatches one record by its first byte: 0 to 15 is a reliable lane, 16 to 31 an unreliable one,
// and NET_WS_RECORD_CONTROL a control message with a varint type. A byte of 19 means unreliable
// lane 3.
void net_websocket_on_record(NetEndpoint* ep, NetSession* s, const u8* bytes, u32 length) {
  NetWebSocket* ws = s->ws;
  s->last_receive = ep->now;
  s->bytes_received += length;
  if (length == 0 || bytes[0] > NET_WS_RECORD_CONTROL) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad WebSocket record");
    return;
  }
  // The first byte is the record's own header, so only the rest counts against the message limit.
  if (length - 1 > ep->config.max_message_size) {
    net_session_fail(ep, s, NET_CLOSE_TOO_BIG, "message too big");
    return;
  }
  if (bytes[0] == NET_WS_RECORD_CONTROL) {
    WireReader r = wire_reader(bytes + 1, length - 1);
    const u64 type = wire_read_varint(&r);
    if (length < 2 || r.failed) {
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad control record");
      return;
    }
    // Reports themselves are not counted, in step with net_websocket_write_control. Otherwise each
    // report would change the count and call for another in reply, without end.
    if (type != NET_MSG_RECEIVED) ws->bytes_received += length;
    // While a resume key is expected, any other counted record first means that the peer did not
    // accept the move.
    if (s->move && s->move->expecting_key && type != NET_MSG_RESUME_KEY) net_session_move_refused(ep, s);
    const u32 rest = wire_remaining(&r);
    if (type == NET_MSG_RECEIVED) {
      net_session_on_received(ep, s, r.pos, rest);
      return;
    }
    // Types too large for 32 bits become the maximum; plain truncation would turn 0x100000001 into
    // type 1.
    net_session_on_control(ep, s, type > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)type, r.pos, rest);
    return;
  }
  ws->bytes_received += length;
  if (s->move && s->move->expecting_key) net_session_move_refused(ep, s);
  const u32 reliable = bytes[0] < 16;
  const u32 lane = reliable ? bytes[0] : bytes[0] - 16u;
  if (reliable && s->move) {
    // Numbered for a move: what came on another carrier as well is dropped by its id.
    const u64 id = s->move->websocket_next[lane]++;
    // The id has been used up even if the session is not established, so the numbering stays in
    // step with the peer's.
    if (s->state == NET_SESSION_ESTABLISHED) net_session_deliver_in_order(ep, s, lane, id, bytes + 1, length - 1);
    return;
  }
  if (s->state != NET_SESSION_ESTABLISHED) return;
  if (!net_endpoint_push_message(ep, net_session_id(s), lane, reliable, bytes + 1, length - 1)) {
    if (!reliable) {
      ep->dropped_unreliable++;
      return;
    }
    // A reliable message needs room: the arena always holds two of the largest messages, so this
    // only happens past that reserve; losing it silently would break the lane's order.
    net_session_fail(ep, s, NET_CLOSE_TOO_BIG, "message room exhausted");
  }
}

// Returns the place for a record in the shared scratch buffer, leaving room before it for the
// frame header. Growing can move the buffer, so pointers from an earlier call must not be kept.
static u8* ws_scratch(NetEndpoint* ep, u32 record_length) {
  net_buffer_reserve(ep->allocator, &ep->ws_scratch, &ep->ws_scratch_capacity, NET_WS_FRAME_ROOM + record_length);
  return ep->ws_scratch + NET_WS_FRAME_ROOM;
}

// Sends the record that ws_scratch last made room for; the bytes are taken from the endpoint, not
// from a parameter. counts is 0 for RECEIVED, which stays out of the acknowledged byte total.
// Returns 0 if the carrier is gone, closing or refuses the data.
u32 net_websocket_send_record(NetEndpoint* ep, NetSession* s, u32 length, u32 counts) {
  NetWebSocket* ws = s->ws;
  if (!ws || ws->close_sent) return 0;
  if (ws->lost) return 1;  // the move decides what becomes of it
  s->bytes_sent += length;
  if (counts) {
    ws->reliable_bytes_sent += length;
    if (ws->recovery) recovery_on_stream_sent(ws->recovery, (Allocator*)ep->allocator, ep->now, length);
  }
  if (ws->client) return os_ws_send_binary(ws->client, ep->ws_scratch + NET_WS_FRAME_ROOM, length) ? 1 : 0;
  if (ws->sim) {
    // The queue copies the bytes, so the scratch buffer is free for the next record at once.
    net_websocket_sim_queue(ep, ws->sim, 0, ep->ws_scratch + NET_WS_FRAME_ROOM, length, 0);
    return 1;
  }
  return net_websocket_send_frame(ws, ep->ws_scratch + NET_WS_FRAME_ROOM, length);
}

void net_websocket_write_control(NetEndpoint* ep, NetSession* s, u32 type, const void* payload, u32 length) {
  // Room for the record byte, up to 8 bytes of varint type, and the payload.
  u8* record = ws_scratch(ep, 1 + 8 + length);
  record[0] = NET_WS_RECORD_CONTROL;
  u32 n = 1 + net_put_varint(record + 1, type);
  if (length) memcpy(record + n, payload, length);
  // A failure closes the session only if this WebSocket still carries it; one that is closing or
  // on standby may fail quietly.
  if (!net_websocket_send_record(ep, s, n + length, type != NET_MSG_RECEIVED) && s->state != NET_SESSION_CLOSED &&
      s->ws && !s->ws->close_sent && !s->ws->standby)
    ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket send failed");
}

// Returns 1 when the message was taken and 0 when it was not. Unreliable messages may be dropped,
// but a reliable one that cannot be sent closes the session, as a gap would break its lane's
// order.
int net_websocket_send_message(NetEndpoint* ep, NetSession* s, u32 lane, const void* bytes, u32 length,
                               u32 reliable) {
  NetWebSocket* ws = s->ws;
  if (!ws) return 0;
  const u32 pending = ws->client ? os_ws_send_pending(ws->client) : os_tcp_send_pending(ws->server);
  // Unreliable data is dropped when too many bytes are already waiting, since it would only arrive
  // late and hold up the rest.
  if (!reliable && pending > NET_WS_SHED_PENDING) return 0;
  // A simulated loss reports success and returns before any byte is counted, so the peer's
  // received total still matches what was sent.
  if (!reliable && ws->sim && sim_chance(ws->sim, ws->sim->settings.down.loss)) return 1;
  u8* record = ws_scratch(ep, 1 + length);
  record[0] = (u8)(reliable ? lane : lane + 16);
  if (length) memcpy(record + 1, bytes, length);
  if (net_websocket_send_record(ep, s, 1 + length, 1)) return 1;
  if (reliable && s->state != NET_SESSION_CLOSED) ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket send failed");
  return 0;
}

// Tells the peer how much has arrived, and only when that has changed since the last report, so an
// idle connection stays quiet.
void net_websocket_report_received(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  if (!ws || !ws->upgraded || ws->bytes_received == ws->last_reported) return;
  // Three varints of at most 8 bytes each.
  u8 payload[24];
  u32 n = net_put_varint(payload, ws->bytes_received);
  n += net_put_varint(payload + n, ep->now - s->last_receive);
  n += net_put_varint(payload + n, ep->now);
  ws->last_reported = ws->bytes_received;
  net_websocket_write_control(ep, s, NET_MSG_RECEIVED, payload, n);
}

// --- The server's per-update steps

static void ws_accept(NetEndpoint* ep) {
  for (;;) {
    TcpConnection* conn = os_tcp_accept(ep->tcp_listener);
    if (!conn) return;
    NetSession* s = net_session_alloc(ep, nullptr);
    if (!s) {
      // Closing at once would drop the reply: it lingers until it is out.
      net_http_reply_close(conn, "503 Service Unavailable", "");
      // The list holds 16 connections; when it is full, the oldest is closed early and the rest
      // move down one place.
      if (ep->ws_refused_count == 16) {
        os_tcp_close(ep->ws_refused[0]);
        memmove(ep->ws_refused, ep->ws_refused + 1, 15 * sizeof(TcpConnection*));
        memmove(ep->ws_refused_deadline, ep->ws_refused_deadline + 1, 15 * sizeof(u64));
        ep->ws_refused_count--;
      }
      ep->ws_refused[ep->ws_refused_count] = conn;
      ep->ws_refused_deadline[ep->ws_refused_count++] = ep->now + NET_WS_LINGER_US;
      continue;
    }
    s->kind = NET_KIND_WEBSOCKET;
    s->ws = net_websocket_create(ep);
    s->ws->server = conn;
    // Counted here for net_websocket_free to undo; net_websocket_server_update skips its slot scan
    // while the count is 0.
    ep->websocket_sessions++;
    net_session_drop_sim(ep, s);  // the datagram simulation does not apply to a byte stream
    if (ep->server_sim_set) net_websocket_set_sim(ep, s, &ep->server_sim_settings);
    char text[64];
    if (os_tcp_peer_address(conn, text, sizeof text)) os_addr_parse(text, 0, &s->ws->peer_address);
  }
}

// Closes refused connections whose reply is out, that have ended or failed, or whose time is up;
// all closes every one. Survivors are packed to the front in order, which works in place because
// kept never passes i.
static void ws_refused_update(NetEndpoint* ep, u32 all) {
  u32 kept = 0;
  for (u32 i = 0; i < ep->ws_refused_count; i++) {
    TcpConnection* c = ep->ws_refused[i];
    const u32 state = os_tcp_state(c);
    if (all || os_tcp_send_pending(c) == 0 || state == TCP_STATE_ENDED || state == TCP_STATE_FAILED ||
        ep->now >= ep->ws_refused_deadline[i]) {
      os_tcp_close(c);
      continue;
    }
    ep->ws_refused[kept] = c;
    ep->ws_refused_deadline[kept++] = ep->ws_refused_deadline[i];
  }
  ep->ws_refused_count = kept;
}

void net_websocket_endpoint_free(NetEndpoint* ep) { ws_refused_update(ep, 1); }

// A WebSocket on standby while its session runs on another carrier: records are still read; it
// goes when the move finishes, at its peer's close or end, or at the linger's end after a close.
static void ws_standby_update(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  // Once a close has been sent nothing more is read, and only the connection's state and the
  // deadline matter.
  const u32 ended = ws->close_sent ? 0 : net_websocket_server_recv(ep, ws);
  if (!ws->close_sent) {
    net_websocket_read_frames(ep, s);
    if (s->ws == ws) net_websocket_sim_pump(ep, s);
  }
  // Handling a record may have finished the move and taken this WebSocket away.
  if (s->ws != ws) return;
  const u32 tcp = os_tcp_state(ws->server);
  if (ws->dropping || ended || tcp == TCP_STATE_ENDED || tcp == TCP_STATE_FAILED ||
      (ws->close_sent && ep->now >= ws->deadline))
    net_websocket_free(ep, s);
}

// One update for a server session: receive, handle input, run the session's timers, report. A live
// session returns in the middle; the lines after that are the closing path, repeated each update
// until the slot can be freed.
static void ws_session_update(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  if (ws->standby) return ws_standby_update(ep, s);
  // Receiving goes on after the session has closed, because seeing the peer's end frees the slot
  // before the deadline.
  const u32 ended = net_websocket_server_recv(ep, ws);
  if (s->state != NET_SESSION_CLOSED) {
    if (ws->upgraded) {
      net_websocket_read_frames(ep, s);
      net_websocket_sim_pump(ep, s);
    } else
      net_websocket_upgrade(ep, s);
  }
  const u32 tcp = os_tcp_state(ws->server);
  if (ended || tcp == TCP_STATE_FAILED) {
    // A session already closing expects the connection to end, so no error is recorded for it.
    if (s->state != NET_SESSION_CLOSING && s->state != NET_SESSION_CLOSED)
      ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket connection lost");
  } else if (s->state != NET_SESSION_CLOSED) {
    net_session_tick(ep, s);
    if (s->state != NET_SESSION_CLOSED) {
      net_websocket_report_received(ep, s);
      if (s->state != NET_SESSION_CLOSED) return;
    }
  }
  s->state = NET_SESSION_CLOSED;
  net_websocket_send_close(ep, ws);
  // The slot is held until the peer has ended or the linger time is over, so that the last bytes
  // can leave. The close is reported first, while the session still exists.
  if (ended || tcp == TCP_STATE_ENDED || tcp == TCP_STATE_FAILED || ep->now >= ws->deadline) {
    net_session_report_closed(ep, s);
    net_session_free(ep, s);
  }
}

void net_websocket_server_update(NetEndpoint* ep) {
  // Runs before accepting, so that finished refusals make room for new ones.
  if (ep->ws_refused_count) ws_refused_update(ep, 0);
  if (ep->tcp_listener) ws_accept(ep);
  if (!ep->websocket_sessions) return;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_FREE && s->ws) ws_session_update(ep, s);
  }
}

// --- Client side

u32 net_session_start_websocket(NetEndpoint* ep, NetSession* s) {
  if (!ep->config.fallback_url) return 0;
  WebSocketDesc desc;
  memset(&desc, 0, sizeof desc);
  desc.url = ep->config.fallback_url;
  desc.subprotocol = "qx1";
  desc.max_message_size = (u64)ep->config.max_message_size + 64;
  WebSocket* conn = os_ws_connect(&desc);
  if (!conn) return 0;
  NetWebSocket* ws = net_websocket_create(ep);
  ws->client = conn;
  s->ws = ws;
  return 1;
}

// A session without a client socket counts as ended, as do socket states from 2 upward.
u32 net_websocket_client_ended(const NetSession* s) {
  if (!s->ws || !s->ws->client) return 1;
  return os_ws_state(s->ws->client) >= 2 ? 1 : 0;
}

// Reads the client's WebSocket in one of two roles: on standby beside another carrier, or as the
// session's own. Each received message is allocated from the endpoint and must be released here,
// whatever its kind.
void net_websocket_client_update(NetEndpoint* ep, NetSession* s) {
  NetWebSocket* ws = s->ws;
  WsMessage m;
  if (ws && ws->standby) {
    while (s->state != NET_SESSION_CLOSED && s->ws == ws && os_ws_recv(ws->client, &m, (Allocator*)ep->allocator)) {
      if (m.kind == WS_KIND_BINARY) net_websocket_on_record(ep, s, m.data, m.length);
      ws_release(ep, m.data);
    }
    if (s->ws == ws && (net_websocket_client_ended(s) || ep->now >= ws->deadline || s->state == NET_SESSION_CLOSED))
      net_websocket_free(ep, s);
    return;
  }
  if (!ws || s->kind != NET_KIND_WEBSOCKET || !s->control_open || ws->client_closed || ws->lost) return;
  while (s->state != NET_SESSION_CLOSED && s->ws == ws && os_ws_recv(ws->client, &m, (Allocator*)ep->allocator)) {
    if (m.kind != WS_KIND_BINARY) {
      ws_release(ep, m.data);
      net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "WebSocket text message");
      break;
    }
    net_websocket_on_record(ep, s, m.data, m.length);
    ws_release(ep, m.data);
  }
  // The end is looked at only after the waiting messages have been read, so data that arrived
  // before the close is not lost.
  if (s->state == NET_SESSION_CLOSED || s->ws != ws || !net_websocket_client_ended(s)) return;
  if (s->state == NET_SESSION_CLOSING || s->peer_goodbye) {
    s->state = NET_SESSION_CLOSED;
    return;
  }
  // If a candidate session has already asked to take over, losing the WebSocket need not end this
  // session. It is marked lost instead, and net_websocket_send_record then accepts records without
  // sending them.
  const NetSession* candidate = net_session_get(ep, ep->candidate_session);
  if (candidate && candidate->state == NET_SESSION_HANDSHAKING && candidate->attach_sent &&
      s->state == NET_SESSION_ESTABLISHED && s->move) {
    ws->lost = 1;  // the ATTACH in flight decides
    return;
  }
  ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket connection lost");
}

static void free_preferred(NetEndpoint* ep, NetSession* s) {
  if (s->h3) {
    h3_session_free(s->h3);
    ws_release(ep, s->h3);
    s->h3 = nullptr;
  }
  if (s->quic) {
    // The owner is cleared first, so the connection no longer refers to this session while it is
    // freed.
    s->quic->owner = nullptr;
    quic_conn_free(s->quic);
    s->quic = nullptr;
  }
}

// The session runs on its WebSocket from now on: kind 3, state 1, control path open.
static void become_websocket(NetEndpoint* ep, NetSession* s, bool hello) {
  free_preferred(ep, s);
  s->kind = NET_KIND_WEBSOCKET;
  s->state = NET_SESSION_HANDSHAKING;
  // The old stream ids belonged to the carrier just freed.
  s->control_in.stream = QUIC_NONE;
  s->control_out.stream = -1;
  s->last_receive = ep->now;
  // Without hello the control path stays closed; net_session_fallback calls again with it once the
  // socket is open.
  if (!hello) return;
  s->control_open = 1;
  net_session_send_hello(ep, s);
}

// True while a client's handshake on its preferred carrier can still be rescued by the WebSocket,
// so not after control has opened, a WebSocket attempt has failed, or the session has switched.
u32 net_session_fallback_holds(const NetEndpoint* ep, const NetSession* s) {
  return !ep->is_server && ep->config.fallback_url && s->state == NET_SESSION_HANDSHAKING && !s->control_open &&
         !s->attach_pending && !s->websocket_failed && s->kind != NET_KIND_WEBSOCKET;
}

// Races a WebSocket against the preferred carrier, one step per call. It starts the attempt after
// a delay, drops it if the preferred carrier opens control first, and moves the session over if
// the WebSocket opens first. The session closes once neither is left.
void net_session_fallback(NetEndpoint* ep, NetSession* s) {
  if (!ep->config.fallback_url || s->state == NET_SESSION_FREE) return;
  if (s->control_open) {
    // The preferred carrier won: its WebSocket attempt goes (a WebSocket kept after a move ends
    // by its own rules).
    if (s->ws && s->kind != NET_KIND_WEBSOCKET && !s->ws->standby) net_websocket_free(ep, s);
    return;
  }
  if (s->state == NET_SESSION_CLOSED) return;
  const bool had_quic = s->quic != nullptr;
  const bool preferred = (s->quic || s->h3) && s->kind != NET_KIND_WEBSOCKET;
  // Without a QUIC connection, or with one that is closing, the preferred carrier counts as
  // failed, and the WebSocket need not wait.
  const bool failed = preferred && (!s->quic || s->quic->state >= QUIC_STATE_CLOSING);
  const bool alive = preferred && !failed;
  if (!s->ws) {
    // After a failed attempt there is no retry while the preferred carrier is still trying; if
    // that fails too, the WebSocket gets another try.
    if (s->websocket_failed && alive) return;
    // An unset delay means 1500 ms, which is 1500000 in the endpoint's microseconds.
    const u64 delay = (u64)(ep->config.fallback_delay_ms ? ep->config.fallback_delay_ms : 1500) * 1000;
    if (alive && ep->now - s->start_time < delay) return;
    if (!net_session_start_websocket(ep, s) && !alive) {
      become_websocket(ep, s, false);
      ws_close_session(s, NET_CLOSE_CARRIER, "WebSocket refused");
    }
    return;
  }
  const u32 state = os_ws_state(s->ws->client);
  if (state == WS_STATE_OPEN) {
    // A preferred carrier still trying goes on in a candidate session that may take the session
    // over later; without a slot for it, or once it failed, the session runs on the WebSocket alone.
    if (alive && net_session_split_upgrade(ep, s)) return;
    become_websocket(ep, s, true);
    return;
  }
  if (state == WS_STATE_CONNECTING) {
    // The switch is made before the socket opens. The kind then changes, so later calls no longer
    // see a preferred carrier and this runs once.
    if (failed) become_websocket(ep, s, false);
    return;
  }
  // The WebSocket attempt failed.
  if (alive) {
    net_websocket_free(ep, s);
    // Remembered so that the next call does not start a new attempt at once.
    s->websocket_failed = 1;
    return;
  }
  // The reason is chosen before become_websocket, which frees h3 and changes the kind that this
  // choice reads.
  const char* reason = !preferred && s->kind == NET_KIND_WEBSOCKET ? "WebSocket connection failed"
                       : had_quic                                  ? "no carrier: QUIC and WebSocket both failed"
                       : s->h3                                     ? "no carrier: WebTransport and WebSocket both failed"
                                                                   : "WebSocket connection failed";
  become_websocket(ep, s, false);
  ws_close_session(s, NET_CLOSE_CARRIER, reason);
}
