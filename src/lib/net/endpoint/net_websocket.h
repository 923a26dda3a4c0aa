// The WebSocket carrier (kind 3), server side: the HTTP/1.1 upgrade with subprotocol "qx1" on a
// connection accepted from the endpoint's TCP listener, RFC 6455 frames in both directions
// (client frames masked, ours not), pings, close frames and the linger, and the session records
// carried one per binary message:
//   0..15  reliable message on that lane      16..31 unreliable message on lane (byte - 16)
//   32     control record: varint type, payload to the end of the message
// RECEIVED (control type 7) reports the bytes received (every record but RECEIVED), the receive
// delay and the sender's time, all varints.
#pragma once

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/algo/algo_random.h"
#include "lib/quic/recovery/net_recovery.h"
#include "os/http/os_websocket.h"
#include "os/net/os_tcp.h"

static constexpr u32 NET_WS_HEAD_LIMIT = 8192;
static constexpr u32 NET_WS_FRAME_ROOM = 10;         // free bytes kept in front of a record to send
static constexpr u32 NET_WS_SHED_PENDING = 32768;    // unreliable messages are shed above this
static constexpr u64 NET_WS_LINGER_US = 1000000;
static constexpr u32 NET_WS_RECORD_CONTROL = 32;

// One record held by the simulation of a server WebSocket; the bytes follow (none when lost),
// with room in front for the frame header.
struct NetWebSocketSimEntry {
  NetWebSocketSimEntry* next;
  u64 release;  // µs
  u32 length;
  u32 lost;
  u8 room[NET_WS_FRAME_ROOM];
};

// Lag, jitter, loss and rate of a server WebSocket: queue 0 holds what the server sends (the down
// settings), queue 1 what it received (the up settings). Entries leave in the order they came.
struct NetWebSocketSim {
  NetSim settings;
  Pcg32 rng;
  NetWebSocketSimEntry* head[2];
  NetWebSocketSimEntry* tail[2];
  u64 last_release[2];
  u64 busy_until[2];
};

struct NetWebSocket {
  WebSocket* client;      // client side: the platform's WebSocket client
  u32 client_closed;      // this side closed its client connection
  TcpConnection* server;  // server side: the accepted connection
  u8* recv;
  u32 recv_count, recv_capacity;
  u8* assembly;
  u32 assembly_length, assembly_capacity;
  u32 in_fragment;
  u32 upgraded;
  u32 close_sent;
  u64 deadline;
  NetAddress peer_address;
  u64 bytes_received;  // every record received but RECEIVED
  u64 last_reported;
  u64 reliable_bytes_sent;
  NetRecovery* recovery;  // stream form, with a congestion rate in the configuration
  NetWebSocketSim* sim;   // server, optional
  // Moves: a WebSocket kept while its session runs on another carrier, until the move settles.
  u32 standby;
  u32 lost;               // client: the connection ended while an ATTACH was in flight
  u32 closed_on_standby;  // a close frame came while on standby
  u32 dropping;           // the move finished: freed by the WebSocket's next update
};

// Connections accepted from the listener become WebSocket sessions (server). The listener stays
// the caller's.
void net_endpoint_set_tcp_listener(NetEndpoint* endpoint, TcpListener* listener);

NetWebSocket* net_websocket_create(NetEndpoint* endpoint);
void net_websocket_free(NetEndpoint* endpoint, NetSession* session);
// The record and everything it owns copied into another endpoint's allocator (a move that lands on
// another endpoint of a host); the old one is freed and the endpoints' counts of WebSocket and
// simulated sessions follow it.
NetWebSocket* net_websocket_transfer(NetEndpoint* old_endpoint, NetEndpoint* new_endpoint, NetWebSocket* ws);

// Reads what the connection holds into the receive buffer (8192 bytes before the upgrade, the max
// message size + 64 after); 1 when the connection has ended.
u32 net_websocket_server_recv(NetEndpoint* endpoint, NetWebSocket* ws);
// Answers the buffered upgrade request with 101 or a refusal once it is complete.
void net_websocket_upgrade(NetEndpoint* endpoint, NetSession* session);
// Parses the buffered frames and hands whole messages to net_websocket_on_message.
void net_websocket_read_frames(NetEndpoint* endpoint, NetSession* session);
// One unmasked final binary frame around a record that has NET_WS_FRAME_ROOM free bytes in front
// of it; 1 when the connection took it.
u32 net_websocket_send_frame(NetWebSocket* ws, u8* record, u32 length);
// The close frame with status 1000, then the linger.
void net_websocket_send_close(NetEndpoint* endpoint, NetWebSocket* ws);
// "HTTP/1.1 <status>" with the extra header lines, an empty body and "Connection: close"; then
// the sending side is shut down.
void net_http_reply_close(TcpConnection* conn, const char* status, const char* extra_headers);
// 1 when a comma-separated header value lists the lower-case token (ASCII case ignored).
u32 net_token_list_has(const char* bytes, u32 length, const char* token);

// Records.
void net_websocket_on_message(NetEndpoint* endpoint, NetSession* session, const u8* bytes, u32 length);
void net_websocket_on_record(NetEndpoint* endpoint, NetSession* session, const u8* bytes, u32 length);
void net_session_on_received(NetEndpoint* endpoint, NetSession* session, const u8* payload, u32 length);
int net_websocket_send_message(NetEndpoint* endpoint, NetSession* session, u32 lane, const void* bytes, u32 length,
                               u32 reliable);
void net_websocket_write_control(NetEndpoint* endpoint, NetSession* session, u32 type, const void* payload,
                                 u32 length);
// Sends the record built in the endpoint's WebSocket scratch buffer (after its free room).
u32 net_websocket_send_record(NetEndpoint* endpoint, NetSession* session, u32 length, u32 counts);
// Sends RECEIVED when the count moved since the last one.
void net_websocket_report_received(NetEndpoint* endpoint, NetSession* session);

// Simulation of a server WebSocket (lag, jitter, loss and rate); all-zero settings on a WebSocket
// without a simulation change nothing.
void net_websocket_set_sim(NetEndpoint* endpoint, NetSession* session, const NetSim* settings);
void net_websocket_sim_queue(NetEndpoint* endpoint, NetWebSocketSim* sim, u32 queue, const u8* bytes, u32 length,
                             u32 lost);
// Releases the due entries of both queues.
void net_websocket_sim_pump(NetEndpoint* endpoint, NetSession* session);

// --- Client side
// Opens the WebSocket client to the fall-back URL with subprotocol "qx1" and attaches it to the
// session; 0 when it cannot start.
u32 net_session_start_websocket(NetEndpoint* endpoint, NetSession* session);
// Takes the received records of the main session's WebSocket and notices its end.
void net_websocket_client_update(NetEndpoint* endpoint, NetSession* session);
// 1 when there is no client connection or it is closing or closed.
u32 net_websocket_client_ended(const NetSession* session);
// The fall-back of the main session: a preferred carrier (QUIC or WebTransport) that has not
// connected within the fall-back delay, or has failed, gives way to a WebSocket.
void net_session_fallback(NetEndpoint* endpoint, NetSession* session);
// 1 when the end of the main session's preferred carrier is the fall-back's to handle (a client
// session still waiting for its control path, with a fall-back URL and no failed WebSocket
// attempt): the session goes on over the WebSocket instead of closing.
u32 net_session_fallback_holds(const NetEndpoint* endpoint, const NetSession* session);

// The per-update steps of the server's WebSocket sessions: accepting, reading, timers, linger.
void net_websocket_server_update(NetEndpoint* endpoint);
// Closes the connections still lingering after a refusal (the endpoint's free).
void net_websocket_endpoint_free(NetEndpoint* endpoint);
