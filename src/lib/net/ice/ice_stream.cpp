// TURN server streams over the platform's TCP and TLS client.
#include "lib/net/ice/ice_stream.h"

#include "lib/net/ice/ice_candidate.h"
#include "os/net/os_tcp.h"

void* turn_stream_open(void* user, const NetAddress* server, const char* host_name, u32 use_tls) {
  // TLS connects by name when one is given, so that the certificate can be checked against it.
  if (use_tls && host_name && host_name[0]) return os_tcp_connect(host_name, server->port, true);
  char text[ICE_ADDRESS_TEXT_MAX];
  if (!ice_address_format(server, text, sizeof(text))) return nullptr;
  return os_tcp_connect(text, server->port, use_tls != 0);
}

u32 turn_stream_state(void* user, void* stream) {
  u32 state = os_tcp_state((TcpConnection*)stream);
  // Every state other than connecting and open is reported as closed or failed.
  return state == 0 ? 0 : state == 1 ? 1 : 2;
}

u32 turn_stream_recv(void* user, void* stream, void* buffer, u32 capacity) {
  return os_tcp_recv((TcpConnection*)stream, buffer, capacity, nullptr);
}

u32 turn_stream_send(void* user, void* stream, const void* bytes, u32 length) {
  TcpConnection* conn = (TcpConnection*)stream;
  // A message is queued whole or refused. With 1048000 bytes pending, 600 more would make 1048600,
  // above the limit of 1048576. The sum is 64-bit so that it cannot wrap.
  if ((u64)os_tcp_send_pending(conn) + length > TURN_STREAM_MAX_QUEUED) return 0;
  return os_tcp_send(conn, bytes, length) ? 1 : 0;
}

void turn_stream_close(void* user, void* stream) { os_tcp_close((TcpConnection*)stream); }

void net_ice_agent_callbacks(IceStreamIo* out) {
  out->user = nullptr;
  out->open = turn_stream_open;
  out->state = turn_stream_state;
  out->recv = turn_stream_recv;
  out->send = turn_stream_send;
  out->close = turn_stream_close;
}
