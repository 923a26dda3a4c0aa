// The qx/1 UDP carrier's frame parser (net_udp_parse_frames) with stream reassembly on an
// established connection: each input is a run of packet payloads, each led by a two-byte length;
// between payloads the connection builds what it has to send (acknowledgements, path responses,
// stream data written by the session layer). Delivered messages and held bytes keep their bounds.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  NetEndpoint* ep = fz_server_endpoint();
  if (!ep->udp) net_udp_state_create(ep);
  arena_reset(ep->arena);
  ep->message_count = ep->message_read = 0;
  ep->now += 1000;
  NetSession* s = net_session_alloc(ep, nullptr);
  NetUdpConn* c = net_udp_conn_create(ep, s);
  c->state = 1;
  c->plaintext = 1;
  c->peer.family = NET_FAMILY_IPV4;
  c->peer.port = 4000;
  s->control_open = 1;
  s->state = NET_SESSION_ESTABLISHED;
  c->largest_received = 0;
  size_t at = 0;
  while (at + 2 <= size && s->state != NET_SESSION_CLOSED) {
    const u32 length = (u32)data[at] << 8 | data[at + 1];
    at += 2;
    const u32 n = length < size - at ? length : (u32)(size - at);
    u32 eliciting = 0;
    net_udp_parse_frames(ep, s, &c->peer, data + at, n, &eliciting);
    at += n;
    if (c->held_bytes > NET_UDP_HELD_LIMIT) abort();
    if (s->state == NET_SESSION_ESTABLISHED) {
      net_session_open_lanes(ep, s);
      net_session_write_pending(ep, s);
      c->ack_pending = 1;
      c->ack_deadline = ep->now;
      NetAddress to;
      u8 out[2048];
      for (u32 k = 0; k < 4; k++)
        if (net_udp_build_packet(ep, c, out, &to) > c->max_packet) abort();
    }
    ep->now += 5000;
  }
  for (u32 i = 0; i < ep->message_count; i++)
    if (ep->messages[i].lane >= NET_LANES || ep->messages[i].length > ep->config.max_message_size) abort();
  NetEvent e;
  while (net_endpoint_poll_event(ep, &e)) {
  }
  net_session_free(ep, s);
  return 0;
}
