// The qx/1 UDP carrier's dispatcher on a server (net_udp_on_datagram): hellos, confirms and data
// packets from the peer's address or another one, on a connection granted plaintext so that the
// frame parser, acknowledgements, stream reassembly and path probes are reached. Each input is a
// run of datagrams, each led by a length byte and a flags byte (bit 0: from another address,
// bit 1: build the replies). Afterwards the connection's bounds still hold.
#include <stdlib.h>
#include <string.h>

#include "fuzz_endpoint_util.h"
#include "lib/net/endpoint/net_udp.h"

static constexpr u32 kId = 0x00ABCDEF;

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
  c->connection_id = kId;
  c->peer.family = NET_FAMILY_IPV4;
  c->peer.address[0] = 127;
  c->peer.address[3] = 1;
  c->peer.port = 4000;
  c->id_expiry = ep->now;
  net_udp_mtu_start(c);
  s->control_open = 1;
  s->state = NET_SESSION_ESTABLISHED;
  quic_map_put(&ep->udp->conns, kId, s);
  const u32 id = net_session_id(s);
  NetAddress other = c->peer;
  other.port = 4001;
  u8 packet[2048];
  size_t at = 0;
  while (at + 2 <= size) {
    const u32 length = data[at];
    const u8 flags = data[at + 1];
    at += 2;
    const u32 n = length < size - at ? length : (u32)(size - at);
    // Plaintext client packets carry the connection id; the fuzzer writes the rest.
    memcpy(packet, data + at, n);
    if (n >= 5 && (packet[0] == UDP_DATA_PLAIN || packet[0] == UDP_CONFIRM)) {
      packet[1] = (u8)(kId >> 24);
      packet[2] = (u8)(kId >> 16);
      packet[3] = (u8)(kId >> 8);
      packet[4] = (u8)kId;
    }
    at += n;
    net_udp_on_datagram(ep, (flags & 1) ? &other : &c->peer, packet, n);
    if (!net_session_get(ep, id)) abort();  // only sessions a confirm made are ever freed here
    if (flags & 2) {
      NetAddress to;
      u8 out[2048];
      for (u32 k = 0; k < 4 && net_udp_build_packet(ep, c, out, &to); k++) {
      }
    }
    ep->now += 1000 * (flags >> 4);
    net_udp_conn_tick(ep, s);
    if (c->held_bytes > NET_UDP_HELD_LIMIT || c->dgram_bytes > NET_UDP_DATAGRAM_QUEUE) abort();
    if (s->state == NET_SESSION_CLOSED) break;
  }
  if (s->state == NET_SESSION_CLOSED && !s->closed_locally && !s->peer_goodbye) abort();
  for (u32 i = 0; i < ep->message_count; i++)
    if (ep->messages[i].lane >= NET_LANES || ep->messages[i].length > ep->config.max_message_size) abort();
  NetEvent e;
  while (net_endpoint_poll_event(ep, &e)) {
  }
  // Sessions a confirm made are freed with this one.
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* other_s = net_session_at(ep, i);
    if (other_s->state != NET_SESSION_FREE) net_session_free(ep, other_s);
  }
  while (ep->udp->reply_count) {
    NetAddress to;
    NetSession* producer;
    u8 out[2048];
    ep->udp->cursor = ep->slot_count;
    net_udp_next_datagram(ep, out, &to, &producer);
  }
  return 0;
}
