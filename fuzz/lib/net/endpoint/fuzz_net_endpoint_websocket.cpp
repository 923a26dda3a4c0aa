// The server WebSocket's readers on outside bytes: the upgrade request and the client's frames
// and records, arriving in pieces whose sizes come from the input. The first byte picks the
// start: before the upgrade, or upgraded on a handshaking or an established session. Whatever
// arrives, the receive buffer stays within its bound, a closed session carries a close code and
// delivered messages stay within the limits.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  NetEndpoint* ep = fz_server_endpoint();
  arena_reset(ep->arena);
  ep->message_count = ep->message_read = 0;
  NetSession* s = net_session_alloc(ep, nullptr);
  s->kind = NET_KIND_WEBSOCKET;
  s->ws = net_websocket_create(ep);  // no connection: what it would send goes nowhere
  ep->websocket_sessions++;
  const u8 mode = data[0];
  if (mode & 1) {
    s->ws->upgraded = 1;
    s->control_open = 1;
    if (mode & 2) s->state = NET_SESSION_ESTABLISHED;
  }
  NetWebSocket* ws = s->ws;
  size_t at = 1;
  while (at < size && s->state != NET_SESSION_CLOSED && !ws->close_sent) {
    size_t piece = 1 + (data[at] % 97);
    at++;
    if (piece > size - at) piece = size - at;
    const u32 limit = ws->upgraded ? ep->config.max_message_size + 64 : NET_WS_HEAD_LIMIT;
    if (piece > limit - ws->recv_count) piece = limit - ws->recv_count;
    net_buffer_reserve(ep->allocator, &ws->recv, &ws->recv_capacity, ws->recv_count + (u32)piece);
    if (piece) memcpy(ws->recv + ws->recv_count, data + at, piece);
    ws->recv_count += (u32)piece;
    at += piece;
    if (ws->upgraded)
      net_websocket_read_frames(ep, s);
    else
      net_websocket_upgrade(ep, s);
    if (ws->recv_count > limit) abort();
    if (piece == 0 && !ws->upgraded) break;  // a full head buffer without an answer cannot happen
  }
  if (s->state == NET_SESSION_CLOSED && !s->closed_locally && !s->peer_goodbye) abort();
  if (ws->assembly_length > ep->config.max_message_size + 17) abort();
  for (u32 i = 0; i < ep->message_count; i++) {
    if (ep->messages[i].lane >= NET_LANES || ep->messages[i].length > ep->config.max_message_size) abort();
  }
  net_session_free(ep, s);
  return 0;
}
