// The qx/1 UDP carrier (kind 6): the endpoint's own encrypted transport over plain UDP, on the
// same port as QUIC (first bytes 4 to 8).
//
// Handshake: the client's 169-byte hello carries its connect token; the server answers with a
// 140-byte sealed challenge holding a stateless cookie (it keeps nothing per client); the
// client's confirms echo the cookie until the server's first data packet arrives. Both sides
// derive per-direction AEAD keys (AES-128-GCM or ChaCha20-Poly1305) from the token's session
// key, the cookie's nonce and the connection id. Data packets carry frames: acknowledgements
// with a 62-packet mask, reliable byte streams (stream 0 is the session's control stream, one
// unidirectional stream per reliable lane), unreliable datagrams (a lane byte and a message),
// pings, path validation and the close. Loss is found by packet and time thresholds, probe
// timeouts send pings; congestion and pacing come from NetRecovery; path MTU discovery raises
// the packet size from 1200 bytes towards the endpoint's maximum.
//
// Plaintext data packets (type 8) have no integrity at all: the server grants them only when the
// endpoint allows plaintext, and then only to loopback senders unless it is configured to grant
// them to any address (udp_plaintext_any, the operator's explicit choice).
//
// Wire layouts (big-endian integers unless marked LE):
//   hello     4 | random | version 1 | cipher | plaintext ask | token (164)            169 bytes
//   challenge 5 | nonce (24) | sealed{id (4), granted (1), cookie (94)} | tag         140 bytes
//   cookie    nonce (24) | sealed{id, expiry LE, session key, cipher, granted, hash LE} | tag
//   confirm   6 | id (4) | cookie (94) | pn16 | frames | tag
//   data      7/8 | id (4, client only) | pn16 | frames | tag (type 7 only)
#pragma once

#include "lib/crypto/crypto_aes.h"
#include "lib/net/endpoint/net_endpoint.h"
#include "lib/quic/recovery/net_recovery.h"

// Key schedule labels (raw ASCII bytes, no terminator).
#define NET_UDP_LABEL_CARRIER "qx1 udp "   // 8 bytes: HKDF-Extract salt over the session key
#define NET_UDP_LABEL_CHALLENGE "challenge"  // 9 bytes: the challenge key
#define NET_UDP_LABEL_CLIENT "c2s"           // direction labels, 3 bytes
#define NET_UDP_LABEL_SERVER "s2c"
#define NET_UDP_LABEL_KEY "key"  // "<direction> key": the packet key
#define NET_UDP_LABEL_IV "iv"    // "<direction> iv": the 12-byte IV

enum : u32 {
  UDP_HELLO = 4,
  UDP_CHALLENGE = 5,
  UDP_CONFIRM = 6,
  UDP_DATA = 7,
  UDP_DATA_PLAIN = 8,
};

enum : u32 {
  UDP_FRAME_PADDING = 0,
  UDP_FRAME_ACK = 1,
  UDP_FRAME_DATAGRAM = 2,
  UDP_FRAME_DATAGRAM_LAST = 3,
  UDP_FRAME_STREAM = 4,
  UDP_FRAME_STREAM_LAST = 5,
  UDP_FRAME_PING = 6,
  UDP_FRAME_CLOSE = 7,
  UDP_FRAME_PATH_CHALLENGE = 8,
  UDP_FRAME_PATH_RESPONSE = 9,
};

static constexpr u32 NET_UDP_HELLO_SIZE = 169;
static constexpr u32 NET_UDP_CHALLENGE_SIZE = 140;
static constexpr u32 NET_UDP_COOKIE_SIZE = 94;
static constexpr u32 NET_UDP_CONFIRM_HEADER = 101;
static constexpr u32 NET_UDP_CLIENT_HEADER = 7;
static constexpr u32 NET_UDP_SERVER_HEADER = 3;
static constexpr u32 NET_UDP_TAG = 16;
static constexpr u32 NET_UDP_MIN_PACKET = 1200;
static constexpr u32 NET_UDP_MAX_PAYLOAD = 1452;            // default largest datagram payload
static constexpr u32 NET_UDP_STREAM_BUFFER = 1048576;       // default per-stream send buffer
static constexpr u32 NET_UDP_HELD_LIMIT = 262144;           // out-of-order bytes held per connection
static constexpr u32 NET_UDP_DATAGRAM_QUEUE = 65536;
static constexpr u32 NET_UDP_RING_MAX = 4096;
static constexpr u32 NET_UDP_CHALLENGE_QUEUE_MAX = 1024;
static constexpr u32 NET_UDP_SEND_STREAMS = 17;
static constexpr u64 NET_UDP_DEFAULT_RATE = 12500000;  // pacing rate when the endpoint sets none
static constexpr u32 NET_UDP_DEFAULT_INTERVAL = 16667;
static constexpr u64 NET_UDP_NONE = 0xFFFFFFFFFFFFFFFFull;

struct NetRange {
  u64 start;
  u64 length;
};

// Sorted, with no two ranges overlapping or touching.
struct RangeSet {
  NetRange* ranges;
  u32 count;
  u32 capacity;
};

struct NetUdpKeys {
  u32 cipher;  // non-zero: ChaCha20-Poly1305
  AesGcmKey aes;
  u8 chacha[32];
  u8 iv[12];
};

struct NetUdpChunk {
  u64 offset;
  u32 length;
  u8 slot;
};

struct NetUdpSentPacket {
  NetSentPacket packet;
  NetUdpChunk chunks[4];
  u8 chunk_count;
  u8 ack_eliciting;
  u8 in_use;
  u8 mtu_probe;
};

struct NetUdpStreamSend {
  u32 open;
  u64 id;
  u8* buffer;
  u32 capacity;
  u64 buffer_offset;  // stream offset of buffer[0]
  u64 written_end;
  u64 next_send;
  RangeSet in_flight;
  RangeSet resend;
};

struct NetUdpSegment {
  u64 offset;
  u32 length;
  u8* bytes;
};

struct NetUdpStreamRecv {
  u64 delivered;
  NetUdpSegment* segments;
  u32 count;
  u32 capacity;
};

struct NetUdpConn {
  NetEndpoint* endpoint;
  NetSession* session;
  u32 state;  // 0 hello, 1 connected, 2 closing
  u32 plaintext;
  u32 confirmed;
  u32 finished, close_begun, close_sent, close_resend_due;
  u64 drain_deadline;
  u64 id_expiry;
  u64 close_resend_time;
  u32 connection_id;
  u32 cipher;
  NetAddress peer;
  u8 session_key[32];
  u8 cookie[NET_UDP_COOKIE_SIZE];
  NetUdpKeys send_keys, recv_keys;
  u64 next_hello;
  u32 hellos_sent;
  u32 ask_plaintext;  // client: the hello asks for plaintext data packets
  // Packet numbers and loss recovery
  u64 next_number;
  NetUdpSentPacket* ring;
  u32 ring_capacity;
  u64 ring_base;
  u64 largest_acked;
  u64 loss_timer;
  u64 last_ack_eliciting;
  u32 pto_count;
  // Path MTU
  u32 max_packet, probe_size, probe_upper, probe_losses;
  u64 probe_number;
  u64 probe_time;
  u32 probe_in_flight;
  u32 ping_requested;
  NetRecovery recovery;
  NetUdpStreamSend send[NET_UDP_SEND_STREAMS];
  u32 uni_opened;
  // Datagram queue: [u16 length][lane][message] entries
  u8* dgram;
  u32 dgram_read, dgram_bytes, dgram_capacity, dgram_count;
  u64 close_code;
  u8 close_reason[64];
  u32 close_reason_length;
  // Receiving
  u64 largest_received;
  u64 received_mask;
  u64 largest_time;
  u32 ack_pending;
  u32 unacked_eliciting;  // ack-eliciting packets since the last acknowledgement
  u64 ack_deadline;
  u64 peer_time_base;
  u32 peer_time_known;
  NetUdpStreamRecv recv[NET_UDP_SEND_STREAMS];
  u32 held_bytes;
  // Path probe
  u32 probe_pending;
  NetAddress probe_address;
  u8 challenge_data[8];
  u32 send_challenge, send_response;
  u8 response_data[8];
  NetAddress response_address;
  // Counters
  u64 packets_sent, packets_lost, bytes_sent, datagrams_sent, packets_unacked_kind, packets_received,
      packets_acked;
  // Statistics snapshot
  u64 stats_time, stats_expected, stats_received, stats_lost, stats_acked;
};

struct NetUdpReply {
  NetAddress to;
  u8 bytes[NET_UDP_CHALLENGE_SIZE];
};

struct NetUdpRetired {
  u32 id;
  u64 expiry;
};

// The carrier's endpoint state, made at listen (server) or at the UDP connect (client).
struct NetUdpState {
  QuicMap conns;    // connection id -> session (server)
  QuicMap retired;  // connection ids retired until their cookie expires
  NetUdpRetired* retired_ring;
  u32 retired_head, retired_count, retired_capacity;
  NetUdpReply* replies;  // challenges waiting to go out
  u32 reply_head, reply_count, reply_capacity;
  u64 hellos_dropped;  // hellos refused because the challenge queue was full
  u8 cookie_key[32];
  u64 hash_key;
  u32 connections;
  u32 cursor;  // raw producer's place among the sessions in one send step
  u64 reopened;
};

// --- Endpoint glue
void net_udp_state_create(NetEndpoint* endpoint);
void net_udp_state_free(NetEndpoint* endpoint);
// Client endpoint with one qx/1 UDP session (kind 6) to the server; the token must be 164 bytes.
u32 net_endpoint_connect_udp(NetEndpoint* endpoint, const NetEndpointConfig* config, const Allocator* allocator,
                             const NetDatagramIo* io, NetSimulator* simulator, const NetAddress* server,
                             const u8* token, u32 token_length, const u8 session_key[32], u64 clock, u64 unix_s);
// The next datagram the carrier wants to send (challenges first, then the sessions from the
// cursor); 0 when none. *producer is the session that made it (null for a challenge).
u32 net_udp_next_datagram(NetEndpoint* endpoint, u8* out, NetAddress* to, NetSession** producer);
// The session a received carrier datagram belongs to (for the simulators); null when none.
NetSession* net_udp_find_session(NetEndpoint* endpoint, const u8* bytes, u32 length);
// Session timers, carrier timers and the reaping of finished connections (server: every UDP session).
void net_udp_update(NetEndpoint* endpoint);

// --- Connections
NetUdpConn* net_udp_conn_create(NetEndpoint* endpoint, NetSession* session);
void net_udp_conn_free(NetEndpoint* endpoint, NetSession* session);
void net_udp_on_datagram(NetEndpoint* endpoint, const NetAddress* from, u8* datagram, u32 length);
void net_udp_on_hello(NetEndpoint* endpoint, const NetAddress* from, const u8* datagram, u32 length);
NetSession* net_udp_on_confirm(NetEndpoint* endpoint, const NetAddress* from, u32 connection_id, u8* datagram,
                               u32 length);
// Opens the packet in place; 1 when accepted.
int net_udp_on_packet(NetEndpoint* endpoint, NetSession* session, const NetAddress* from, u8* datagram, u32 length,
                      u32 header_length);
void net_udp_derive_keys(NetUdpConn* conn, u32 is_server, const u8 cookie_nonce[24]);
void net_udp_direction_keys(NetUdpKeys* keys, u32 cipher, const u8 secret[32], const char* direction);
// The challenge key of a session key.
void net_udp_challenge_key(const u8 session_key[32], u8 out[32]);
// Seals payload (at header + header_length, length bytes) in place and appends the tag.
void net_udp_seal(const NetUdpKeys* keys, u64 number, u8* packet, u32 header_length, u32 length);
// Opens in place; the tag follows the ciphertext. 1 when the tag is good.
int net_udp_open(const NetUdpKeys* keys, u64 number, u8* packet, u32 header_length, u32 length);
u64 net_udp_address_hash(const NetEndpoint* endpoint, const NetAddress* address);
void net_udp_expire_retired(NetEndpoint* endpoint);
int net_address_is_local(const NetAddress* address);
int net_address_is_loopback(const NetAddress* address);

// --- Frames, streams, recovery
u32 net_udp_build_packet(NetEndpoint* endpoint, NetUdpConn* conn, u8* buffer, NetAddress* out_to);
int net_udp_parse_frames(NetEndpoint* endpoint, NetSession* session, const NetAddress* from, const u8* payload,
                         u32 length, u32* out_ack_eliciting);
int net_udp_on_stream_frame(NetEndpoint* endpoint, NetSession* session, u64 stream, u64 offset, const u8* data,
                            u32 length);
u32 net_udp_stream_write(NetSession* session, u64 stream, const void* data, u32 length);
// Opens the next unidirectional send stream; 0 when 16 are open.
int net_udp_open_stream(NetUdpConn* conn, u64* out_id);
// Queues one unreliable message; 0 when refused (too large, queue full, not connected).
int net_udp_send_datagram(NetUdpConn* conn, u32 lane, const void* bytes, u32 length);
void net_udp_on_ack(NetUdpConn* conn, u64 largest, u64 acked_mask, u64 ack_delay, u64 peer_time);
void net_udp_on_packet_acked(NetUdpConn* conn, NetUdpSentPacket* slot);
void net_udp_on_packet_lost(NetUdpConn* conn, NetUdpSentPacket* slot);
void net_udp_detect_losses(NetUdpConn* conn);
void net_udp_mtu_start(NetUdpConn* conn);
void net_udp_mtu_next(NetUdpConn* conn);
void net_udp_conn_tick(NetEndpoint* endpoint, NetSession* session);
void net_udp_close_rearm(NetUdpConn* conn);
void net_udp_conn_stats(NetEndpoint* endpoint, NetSession* session, NetSessionStats* stats);
u32 net_udp_max_datagram(const NetSession* session);
// Bytes the control stream has written and the peer not yet acknowledged.
u64 net_udp_unacked_control(const NetUdpConn* conn);

void range_set_add(const Allocator* allocator, RangeSet* set, u64 start, u64 length);
void range_set_insert(const Allocator* allocator, RangeSet* set, u32 index, u64 start, u64 length);
void range_set_remove(const Allocator* allocator, RangeSet* set, u64 start, u64 length, RangeSet* removed);
void range_set_free(const Allocator* allocator, RangeSet* set);
