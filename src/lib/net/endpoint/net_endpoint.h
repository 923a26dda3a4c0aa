// The network endpoint: qx/1 sessions with 16 lanes of reliable (numbered, in order) and
// unreliable messages over QUIC ("qx/1") and WebTransport ("h3"), one datagram provider in
// batches, connect tokens checked in HELLO, events and messages polled once per frame. One thread
// drives an endpoint; the only shared state is the used-token table (its own mutex), the
// established-session counter (atomic) and the certificate store's user count (its lock).
//
// Received message bytes live in an arena reset by every update. When it runs short, reliable
// stream bytes stay unread in the QUIC connection until a later update (its flow control pushes
// back on the peer) and unreliable messages are dropped and counted; the receive step takes at
// most NET_RECV_BATCHES_PER_UPDATE batches per update. A client's whole traffic, or a server's
// sessions one by one, can run through the network simulator (net_sim.h).
//
// A server also takes WebSocket sessions (kind 3, net_websocket.h) from a TCP listener it is
// given, and qx/1 UDP carrier sessions (kind 6, net_udp.h) on its datagram port. WebRTC-style
// sessions (kind 4, net_rtc.h) run DTLS and SCTP to a peer address (an ICE pseudo address); their
// datagrams are told apart by a first byte of 20 to 63 and matched to a session by address.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/cert/net_cert.h"
#include "lib/net/dtls/dtls.h"
#include "lib/net/endpoint/net_endpoint_io.h"
#include "lib/net/endpoint/net_sim.h"
#include "lib/net/endpoint/net_token.h"
#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/h3/h3.h"
#include "lib/quic/server/quic_server.h"

struct NetWebSocket;
struct NetUdpConn;
struct NetUdpState;
struct NetSessionMove;
struct NetRtcPeer;
struct TcpListener;
struct TcpConnection;

static constexpr u32 NET_SESSION_NONE = 0xFFFFFFFFu;
static constexpr u32 NET_LANES = 16;
static constexpr u32 NET_MAX_SESSIONS_LIMIT = 65520;
static constexpr u32 NET_RECV_BATCHES_PER_UPDATE = 16;
static constexpr u64 NET_MESSAGE_ARENA_RESERVE = 64ull << 20;

// Carrier kinds.
enum : u32 {
  NET_KIND_QUIC = 0,
  NET_KIND_WEBTRANSPORT = 1,
  NET_KIND_WEBSOCKET = 3,
  NET_KIND_RTC = 4,
  NET_KIND_UDP = 6,
};

// Session states.
enum : u32 {
  NET_SESSION_FREE = 0,
  NET_SESSION_HANDSHAKING = 1,
  NET_SESSION_ESTABLISHED = 2,
  NET_SESSION_CLOSING = 3,
  NET_SESSION_CLOSED = 4,
};

// Control record types.
enum : u32 {
  NET_MSG_HELLO = 1,
  NET_MSG_WELCOME = 2,
  NET_MSG_QUALITY = 3,
  NET_MSG_GOODBYE = 4,
  NET_MSG_PING = 5,
  NET_MSG_PONG = 6,
  NET_MSG_RECEIVED = 7,
};

// Close codes.
enum : u32 {
  NET_CLOSE_NORMAL = 0,
  NET_CLOSE_H3 = 256,
  NET_CLOSE_VERSION = 257,
  NET_CLOSE_TOKEN = 258,
  NET_CLOSE_TOKEN_EXPIRED = 259,
  NET_CLOSE_TOKEN_USED = 260,
  NET_CLOSE_FULL = 261,
  NET_CLOSE_PROTOCOL = 262,
  NET_CLOSE_HANDSHAKE_TIMEOUT = 263,
  NET_CLOSE_BY_SERVER = 264,
  NET_CLOSE_TOO_BIG = 265,
  NET_CLOSE_IDLE = 266,
  NET_CLOSE_CARRIER = 267,
};

// Event types.
enum : u32 {
  NET_EVENT_CONNECTED = 1,
  NET_EVENT_CLOSED = 2,
  NET_EVENT_MOVED = 3,
};

struct NetEndpointConfig {
  QuicConfig quic;
  NetCert* cert;  // server certificate store (optional)
  u32 game_version;
  u64 rpc_hash;
  u64 schema_hash;
  u64 protocol_id;
  u8 token_key[32];
  NetLockedMap* used_tokens;   // optional, may be shared by the endpoints of one host
  u32* established_counter;    // optional, shared by the endpoints of one host
  u32 max_sessions;            // default 256, at most 65520
  u32 max_message_size;        // default 1048576
  u32 handshake_timeout_ms;    // default 10000
  u32 report_interval_ms;      // default 1000
  u32 server_validation_mode;  // handed to the QUIC server at listen
  u8 endpoint_index;
  u32 webtransport;  // client: connect with WebTransport ("h3") instead of "qx/1"
  H3SessionConfig h3;
  u32 reserved_100;  // set to 100 by the defaults; not read here
  const char* fallback_url;
  u32 fallback_delay_ms;
  u32 sessions_may_move;
  u32 congestion_rate;
  u32 congestion_interval;  // µs
  u64 message_arena_reserve;  // bytes reserved for one update's received messages; 0: 64 MiB
  // qx/1 UDP carrier
  u32 udp_allow_plaintext;  // server: plaintext data packets may be granted; client: ask for them
  u32 udp_plaintext_any;    // server: grant plaintext to any address, not only to loopback ones
  u32 udp_max_datagram;     // largest datagram payload path MTU discovery aims for; 0: 1452
  u32 udp_stream_buffer;    // per-stream send buffer; 0: 1048576
};

// The endpoint's self-signed DTLS certificate, shared by reference count with its rtc peers and
// wiped with its last reference.
struct NetDtlsCert {
  DtlsIdentity identity;
  u32 refs;
  u64 renew_at;  // Unix seconds
};

static constexpr u32 NET_DTLS_CERT_VALIDITY_S = 2592000;  // 30 days
static constexpr u32 NET_DTLS_CERT_RENEW_S = 1209600;     // 14 days

struct NetLane {
  i64 stream;  // -1 until opened
  u8* pending;
  u32 pending_length;  // bytes waiting, from pending + pending_start
  u32 capacity;
  u32 pending_start;
  u64 next_id;  // id of the next message written on this lane
  u32 started;  // the stream header has been queued
};

struct NetStreamIn {
  u64 stream;
  u32 lane;  // -1 until the lane varint is read
  u32 is_control;
  u32 first_id_read;
  u32 finished;
  u64 next_id;
  u8* bytes;
  u32 length;
  u32 capacity;
};

struct NetSessionStats {
  u32 min_rtt, smoothed_rtt, rtt_variation;
  u32 outbound_loss, inbound_loss;  // millionths
  u32 send_rate, receive_rate;      // bytes per second
  u32 bytes_queued;
  u32 bytes_kept;
  u32 peer_loss, peer_rtt, peer_rate;
  u64 counters[7];  // QUIC: packets sent, lost, bytes sent, packets received, acked, dropped, PTOs
};

struct NetSession {
  u32 state;
  u16 generation;
  u32 index;
  QuicConn* quic;
  u32 kind;
  H3Session* h3;
  u32 control_open;
  u32 closed_locally;
  u32 close_code;
  u64 last_receive;
  u64 next_ping;
  u64 bytes_received, bytes_sent;
  u32 smoothed_rtt, rtt_variation, min_rtt;
  u32 has_rtt;
  u64 client_id;
  u8 user_data[64];
  NetStreamIn control_in;  // stream == QUIC_NONE until known
  NetLane control_out;
  NetLane lanes[NET_LANES];
  QuicMap streams_in;  // stream id -> NetStreamIn
  u32 message_ids;     // lane streams carry message ids (after a carrier move)
  u64 expected_id[NET_LANES];
  u64 start_time;
  u64 next_quality;
  u64 window_start;
  u64 window_sent, window_received, window_lost, window_acked;
  u64 window_largest, window_packets_in;  // the peer's numbering and packets received at the window start
  NetSessionStats stats;
  u32 local_code;
  u64 linger_deadline;
  u32 peer_goodbye;
  u32 peer_code;
  u32 peer_reason_length;
  u8 peer_reason[64];
  char reason[64];
  u32 reason_length;
  u32 no_closed_event;
  u32 counted_established;
  u32 announced;
  NetAddress announced_address;
  u32 recv_starved;  // stream bytes were left unread for lack of message room
  NetSimulator* sim;  // this session's simulator (server), optional
  NetWebSocket* ws;   // kind 3: the WebSocket carrier; a client's fall-back attempt meanwhile
  u32 websocket_failed;  // client: the fall-back WebSocket failed while the preferred carrier tries on
  NetUdpConn* udp;       // kind 6: the qx/1 UDP carrier connection
  NetRtcPeer* rtc;       // kind 4: the WebRTC-style carrier's peer
  NetSessionMove* move;  // a session that may move, or moved, between carriers (net_session_move.h)
  u32 attach_pending;    // an upgrade candidate (client) or a new session (server) waiting for its ATTACH
  u32 attach_sent;       // client candidate: ATTACH went out
};

struct NetEvent {
  u32 type;
  u32 session;
  u64 client_id;
  u32 code;
  u32 remote;
  u32 reason_length;
  u8 reason[64];
  u8 user_data[64];
  u32 previous_session;
  u32 last;
};

struct NetMessage {
  u32 session;
  u32 lane;
  u32 reliable;
  u8* bytes;
  u32 length;
};

// A chunk of a flush over several threads: queue entries [begin, end), of which the provider
// took `taken`. A chunk closes once it holds NET_FLUSH_CHUNK entries and the next entry goes to
// another peer (a run of entries to one peer leaves in its order from one thread).
static constexpr u32 NET_FLUSH_CHUNK = 8;
struct NetFlushChunk {
  u32 begin, end;
  u32 taken;
  u32 pad;
};

struct NetEndpoint {
  NetEndpointConfig config;
  u32 is_server;
  u32 flushed;  // the owner flushed since the last update (acknowledgements then wait for its flush)
  const Allocator* allocator;
  Arena* arena;  // received message bytes, reset every update
  Allocator arena_allocator;
  CryptoRng rng;
  NetDatagramIo io;
  NetSimulator* sim;         // the whole traffic of a client (the caller's), optional
  NetSim server_sim_settings;
  u32 server_sim_set;
  NetSimulator* server_sim;  // datagrams of no simulated session (server)
  u32 simulated_sessions;
  u32 raw_drained;
  u32 sim_cursor;
  NetEndpointCert cert;  // the identity the QUIC server hands out
  QuicServer server;
  u32 has_server;
  NetSession** blocks;
  u32 slot_count;
  u32* free_slots;
  u32 free_count;
  u32 slot_limit;
  NetEvent* events;
  u32 event_head, event_count, event_capacity;
  NetMessage* messages;
  u32 message_count, message_capacity, message_read;
  NetDatagram* recv_entries;
  u32 recv_entry_count;
  u32 recv_entries_ready;  // every entry holds its buffer and capacity and nothing received
  u8* recv_buffer;
  u32 max_datagram;
  // The send queue: entries [send_sent, send_queued) wait for the provider, their bytes in
  // send_buffer. 64 entries and 128 KiB at first (one batch); a flush over several threads makes
  // room for its whole output before it starts (the queue never moves while it runs).
  NetDatagram* send_entries;
  u8* send_buffer;
  u32 send_entry_capacity;
  u32 send_buffer_size;
  u32 send_queued;
  u32 send_sent;
  u32 send_used;
  // The flush over several threads: the chunks the build has handed out (atomic), those the
  // senders have taken up (atomic), whether the build is through (atomic), where the open chunk
  // starts, whether the carriers had more than the queue could hold, and whether the next flush
  // grows the queue first.
  NetFlushChunk* flush_chunks;
  u32 flush_chunk_capacity;
  u32 flush_published;
  u32 flush_claimed;
  u32 flush_built;
  u32 flush_chunk_begin;
  u32 flush_more;
  u32 flush_grow;
  NetDatagram reply_entries[64];
  u8* scratch;  // 64 KiB
  u8* ws_scratch;  // WebSocket records to send, with room for the frame header in front
  u32 ws_scratch_capacity;
  TcpListener* tcp_listener;  // server, optional, the caller's
  u32 websocket_sessions;
  // Connections refused for want of a slot keep their 503 reply until it is out (or a second).
  TcpConnection* ws_refused[16];
  u64 ws_refused_deadline[16];
  u32 ws_refused_count;
  u32 established;
  u64 now;
  u64 start_unix;
  u64 start_clock;
  u32 quic_drained;
  u32 full_table_logged;
  NetDtlsCert* dtls_cert;
  NetUdpState* udp;     // the qx/1 UDP carrier's state (server at listen, client at its connect)
  u32 udp_sessions;
  NetSession* raw_producer;  // the UDP or rtc session that made the last raw datagram (null: another carrier)
  u32 rtc_sessions;
  u32 rtc_cursor;
  u32 pending_attach;  // server: ATTACH messages waiting for net_endpoint_resolve_attach
  u32 host_member;     // one of a host's endpoints: the host resolves their ATTACH messages together
  // Client
  u32 main_session;
  u32 candidate_session;
  NetAddress server_address;
  u8 token[NET_CONNECT_TOKEN_SIZE];
  u32 token_length;
  // Counters
  u64 dropped_no_carrier;       // qx/1 UDP carrier datagrams on an endpoint that does not run it
  u64 dropped_foreign;          // client: datagrams from another address than the server's
  u64 dropped_unreliable;       // unreliable messages dropped for lack of message room
  u64 deferred_reads;           // stream reads put off for lack of message room
  u64 dropped_rtc_unknown;      // DTLS datagrams from an address of no rtc session
};

// --- Creation
void net_quic_config_defaults(NetEndpointConfig* config);
// simulator: optional, the caller's, for the endpoint's whole traffic (a client's).
void net_endpoint_init(NetEndpoint* endpoint, const NetEndpointConfig* config, const Allocator* allocator,
                       const NetDatagramIo* io, NetSimulator* simulator, u64 clock, u64 unix_s, u32 is_server);
void net_endpoint_listen(NetEndpoint* endpoint, const NetEndpointConfig* config, const Allocator* allocator,
                         const NetDatagramIo* io, NetSimulator* simulator, u64 clock, u64 unix_s);
u32 net_endpoint_connect_quic(NetEndpoint* endpoint, const NetEndpointConfig* config, const Allocator* allocator,
                              const NetDatagramIo* io, NetSimulator* simulator, const NetAddress* server,
                              const u8* token, u32 token_length, u64 clock, u64 unix_s);
void net_endpoint_free(NetEndpoint* endpoint);

// --- Per frame
void net_endpoint_update(NetEndpoint* endpoint, u64 now);
void net_endpoint_flush(NetEndpoint* endpoint, u64 now);
// net_endpoint_flush on several threads at once, for an owner whose threads share the system's
// send work. net_endpoint_flush_open (one thread, before the others start) readies the endpoint;
// net_endpoint_flush_build (one thread) writes what the sessions have pending and builds all that
// the carriers have into the send queue, handing it out in chunks as they fill (a run of
// datagrams to one peer in one chunk); net_endpoint_flush_send, on any number of threads at
// once and beside the build, sends the chunks as they come until the build is through and every
// chunk is taken up (it waits for them); net_endpoint_flush_finish (one thread, after all of
// them) keeps what the provider did not take for the next send and sends what did not fit the
// queue the usual way. A provider that takes one caller at a time (no concurrent_send) gets
// everything from the build. Calls on another endpoint may run beside any of these.
void net_endpoint_flush_open(NetEndpoint* endpoint);
void net_endpoint_flush_build(NetEndpoint* endpoint, u64 now);
void net_endpoint_flush_send(NetEndpoint* endpoint);
void net_endpoint_flush_finish(NetEndpoint* endpoint);
int net_endpoint_poll_event(NetEndpoint* endpoint, NetEvent* out);
int net_endpoint_poll_message(NetEndpoint* endpoint, NetMessage* out);

// --- Sessions
int net_session_send(NetEndpoint* endpoint, u32 id, u32 lane, const void* bytes, u32 length, u32 reliable);
// The same as net_session_send of head followed by body (a head of at most NET_SEND_HEAD_MAX bytes
// spares a QUIC datagram the copy of the whole message).
static constexpr u32 NET_SEND_HEAD_MAX = 16;
int net_session_send_parts(NetEndpoint* endpoint, u32 id, u32 lane, const void* head, u32 head_length,
                           const void* body, u32 body_length, u32 reliable);
void net_session_close(NetEndpoint* endpoint, u32 id, const char* reason);
int net_session_is_open(NetEndpoint* endpoint, u32 id);
int net_session_address(NetEndpoint* endpoint, u32 id, NetAddress* out);
int net_session_stats(NetEndpoint* endpoint, u32 id, NetSessionStats* out);
u32 net_session_max_message(NetEndpoint* endpoint, u32 id);
int net_session_path_info(NetEndpoint* endpoint, u32 id, u64 horizon, QuicPathStats* out);
u32 net_session_send_allowance(NetEndpoint* endpoint, u32 id, u64 lookahead_us);
void net_session_mark_app_limited(NetEndpoint* endpoint, u32 id);
u32 net_session_datagram_room(NetEndpoint* endpoint, u32 id, u64 lookahead_us);
u32 net_session_ws_allowance(NetEndpoint* endpoint, NetSession* session, u64 lookahead_us);

// --- Simulation (server): settings for every session and for datagrams of no session; one
// session's own settings. Null settings mean none.
void net_server_set_sim(NetEndpoint* endpoint, const NetSim* settings);
void net_session_set_sim(NetEndpoint* endpoint, u32 id, const NetSim* settings);
void net_session_apply_sim(NetEndpoint* endpoint, NetSession* session, const NetSim* settings);
// Frees a session's datagram simulation.
void net_session_drop_sim(NetEndpoint* endpoint, NetSession* session);

// The shared DTLS certificate, made on first use; with renew, replaced once its renewal time has
// come. A failure to make one keeps the old one (or none: null). The caller takes a reference of
// its own with net_dtls_cert_retain.
NetDtlsCert* net_endpoint_dtls_cert(NetEndpoint* endpoint, u32 renew);
void net_dtls_cert_retain(NetDtlsCert* cert);
void net_dtls_cert_release(const Allocator* allocator, NetDtlsCert* cert);

// --- Pieces shared by the endpoint's sources (and tests)
NetSession* net_session_get(NetEndpoint* endpoint, u32 id);
u32 net_session_id(const NetSession* session);
NetSession* net_session_at(NetEndpoint* endpoint, u32 index);
NetSession* net_session_alloc(NetEndpoint* endpoint, QuicConn* conn);
void net_session_free(NetEndpoint* endpoint, NetSession* session);
void net_session_fail(NetEndpoint* endpoint, NetSession* session, u32 code, const char* reason);
void net_session_report_closed(NetEndpoint* endpoint, NetSession* session);
void net_session_finish_close(NetEndpoint* endpoint, NetSession* session);
u64 net_session_linger_deadline(NetEndpoint* endpoint, NetSession* session);
void net_session_announce_path(NetEndpoint* endpoint, NetSession* session);
void net_endpoint_push_event(NetEndpoint* endpoint, const NetEvent* event);
// Copies the bytes into the message arena; 0 (nothing pushed) when the arena has no room.
int net_endpoint_push_message(NetEndpoint* endpoint, u32 session, u32 lane, u32 reliable, const void* bytes,
                              u32 length);
// Room left in the message arena.
u64 net_endpoint_message_room(const NetEndpoint* endpoint);
u64 net_endpoint_unix_time(const NetEndpoint* endpoint);
void net_buffer_reserve(const Allocator* allocator, u8** buffer, u32* capacity, u32 n);
u32 net_put_varint(u8* out, u64 value);

// --- The qx/1 session protocol
void net_session_write(NetEndpoint* endpoint, NetSession* session, u32 type, const void* payload, u32 length);
void net_session_on_control(NetEndpoint* endpoint, NetSession* session, u32 type, const u8* payload, u32 length);
// Appends stream bytes and parses every complete record or message; 0 when the session closed.
int net_session_stream_bytes(NetEndpoint* endpoint, NetSession* session, NetStreamIn* stream, const u8* bytes,
                             u32 length);
void net_session_on_datagram(NetEndpoint* endpoint, NetSession* session, const u8* bytes, u32 length);
void net_session_send_hello(NetEndpoint* endpoint, NetSession* session);
void net_session_open_control(NetEndpoint* endpoint, NetSession* session, u64 stream);
void net_session_tick(NetEndpoint* endpoint, NetSession* session);
void net_session_lane_write(NetEndpoint* endpoint, NetSession* session, u32 lane, const void* bytes, u32 length);
void net_session_open_lanes(NetEndpoint* endpoint, NetSession* session);
void net_session_write_pending(NetEndpoint* endpoint, NetSession* session);

// --- QUIC and WebTransport carriers
void net_session_quic_events(NetEndpoint* endpoint, NetSession* session);
void net_session_quic_stream(NetEndpoint* endpoint, NetSession* session, u64 stream);
NetStreamIn* net_session_stream_in(NetEndpoint* endpoint, NetSession* session, u64 stream);
u32 net_session_stream_write(NetSession* session, u64 stream, const void* bytes, u32 length);
void net_session_quic_retry_reads(NetEndpoint* endpoint, NetSession* session);

// --- The datagram path
void net_endpoint_receive(NetEndpoint* endpoint);
void net_endpoint_route_datagram(NetEndpoint* endpoint, const NetAddress* from, u8* bytes, u32 length);
void net_endpoint_send_datagrams(NetEndpoint* endpoint);
// The queue step of net_endpoint_flush_build: what an earlier send left in the queue, or else
// all the carriers have, handed out in chunks.
void net_endpoint_build_chunks(NetEndpoint* endpoint);
u32 net_endpoint_next_raw_datagram(NetEndpoint* endpoint, u8* out, u32 capacity, NetAddress* to);
// Appends one datagram to the send batch (coalescing with the previous entry when allowed);
// exposed for the offload tests.
void net_endpoint_queue_datagram(NetEndpoint* endpoint, const NetAddress* to, const u8* bytes, u32 length);

// Carrier UDP sockets as datagram providers.
int net_udp_socket_open(NetSocket** slot, const NetSocketDesc* desc, const Allocator* allocator, NetDatagramIo* out);
int net_udp_socket_open_group(NetSocket** slots, u32 count, const NetSocketDesc* desc, const Allocator* allocator,
                              NetDatagramIo* out);
void net_udp_socket_close(NetSocket** slot);

// A carrier socket that can reopen itself: opened with NET_UDP_SOCKET_REOPEN, a socket whose
// path is lost (the OS layer clears its alive flag: its address vanished or its network went
// down) is replaced before the next receive by a new one with the same settings on any free port.
static constexpr u32 NET_UDP_SOCKET_REOPEN = 2;
struct NetUdpSocketHolder {
  NetSocket* socket;
  NetSocketDesc desc;
  u32 open_flags;
  const Allocator* allocator;
  u64 reopened;
};
int net_udp_socket_open_holder(NetUdpSocketHolder* holder, const NetSocketDesc* desc, u32 open_flags,
                               const Allocator* allocator, NetDatagramIo* out);
u32 net_udp_socket_recv(void* holder, NetDatagram* datagrams, u32 capacity);
u32 net_udp_socket_send(void* holder, const NetDatagram* datagrams, u32 count);
void net_udp_socket_close_holder(NetUdpSocketHolder* holder);
