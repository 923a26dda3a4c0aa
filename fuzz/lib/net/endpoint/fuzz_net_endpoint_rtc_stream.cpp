// The WebRTC-style carrier's data channel reader on outside messages (what the SCTP association
// hands up): control records on stream 0, lane pieces on 1 to 16, unreliable messages on 17, and
// any other stream or PPID. The first byte picks the session state; each message is a stream
// byte, a PPID choice, a length byte and the bytes. Whatever arrives, a closed or closing
// session carries a close code, lane buffers stay within the message limit and delivered
// messages name a lane.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_rtc.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  NetEndpoint* ep = fz_server_endpoint();
  arena_reset(ep->arena);
  ep->message_count = ep->message_read = 0;
  NetSession* s = net_session_alloc(ep, nullptr);
  NetRtcPeer* p = net_rtc_peer_create(ep, s);
  s->state = (data[0] & 1) ? NET_SESSION_HANDSHAKING : NET_SESSION_ESTABLISHED;
  s->control_open = 1;
  size_t at = 1;
  while (at + 3 <= size && s->state != NET_SESSION_CLOSED) {
    const u16 stream = (u16)(data[at] % 20);
    const u32 ppid = data[at + 1] & 1 ? 53 : data[at + 1];
    size_t length = data[at + 2] == 255 ? 1024 : data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    net_rtc_on_message(p, stream, ppid, data + at, (u32)length);
    at += length;
    for (u32 i = 0; i < NET_LANES; i++)
      if (p->lane_length[i] > ep->config.max_message_size) abort();
    if (s->state >= NET_SESSION_CLOSING && !s->closed_locally && !s->peer_goodbye) abort();
  }
  for (u32 i = 0; i < ep->message_count; i++)
    if (ep->messages[i].lane >= NET_LANES || ep->messages[i].length > ep->config.max_message_size) abort();
  NetEvent e;
  while (net_endpoint_poll_event(ep, &e)) {
  }
  net_session_free(ep, s);
  return 0;
}
