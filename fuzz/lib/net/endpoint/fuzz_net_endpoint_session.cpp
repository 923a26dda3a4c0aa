// The session protocol's readers on outside bytes: the first byte picks the stream (control or a
// lane stream), message ids and the session state; the rest arrives in pieces whose sizes come
// from the input. Whatever arrives, the session stays within its rules: closed sessions carry a
// close code, buffers stay within their bound, delivered messages lie inside the arena.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  NetEndpoint* ep = fz_server_endpoint();
  arena_reset(ep->arena);
  ep->message_count = ep->message_read = 0;
  NetSession* s = net_session_alloc(ep, nullptr);
  const u8 mode = data[0];
  s->state = (mode & 4) ? NET_SESSION_HANDSHAKING : NET_SESSION_ESTABLISHED;
  s->message_ids = (mode >> 1) & 1;
  NetStreamIn* in;
  if (mode & 1) {
    in = net_session_stream_in(ep, s, 2);
  } else {
    net_session_open_control(ep, s, 0);
    in = &s->control_in;
  }
  size_t at = 1;
  while (at < size && in && (s->state == NET_SESSION_ESTABLISHED || s->state == NET_SESSION_HANDSHAKING)) {
    size_t piece = 1 + (data[at] % 61);
    at++;
    if (piece > size - at) piece = size - at;
    net_session_stream_bytes(ep, s, in, data + at, (u32)piece);
    at += piece;
    if (in->length > ep->config.max_message_size + 16 + 64) abort();
  }
  if (s->state == NET_SESSION_CLOSED && !s->closed_locally && !s->peer_goodbye) abort();
  for (u32 i = 0; i < ep->message_count; i++) {
    if (ep->messages[i].lane >= NET_LANES || ep->messages[i].length > ep->config.max_message_size) abort();
  }
  NetEvent e;
  while (net_endpoint_poll_event(ep, &e)) {
  }
  net_session_free(ep, s);
  return 0;
}
