#pragma once
// QUIC version 1 server on one listening socket: routes each received datagram to its connection
// by destination connection id (a wyhash of the id keys the map), creates connections for
// acceptable Initials, validates addresses with Retry tokens (always, under load, or never),
// answers other versions with Version Negotiation and unknown short headers with stateless
// resets, limits those answers per address, issues its connections' ids and reset tokens, runs
// their timers, reaps closed ones and sends their datagrams fairly (at most 16 in a row from one
// connection while others wait). Driven by its owner with the current time; no socket, thread or
// clock of its own. Writes log lines on channel "quic" only.
//
// Address-validation tokens for later connections (NEW_TOKEN) are not issued: the server sets no
// token on its connections, so NEW_TOKEN is never sent. Only Retry tokens exist, valid 10 s.

#include "lib/quic/conn/quic_conn.h"

struct Allocator;
struct CryptoRng;

static constexpr u32 QUIC_SERVER_REPLIES = 64;
static constexpr u32 QUIC_SERVER_REPLY_BYTES = 1200;
static constexpr u32 QUIC_SERVER_RATE_SLOTS = 1024;
static constexpr u32 QUIC_SERVER_CID_LEN = 4;
static constexpr u64 QUIC_RETRY_TOKEN_LIFETIME = 10000000;  // µs

// One queued reply (Retry, Version Negotiation or stateless reset) in the ring of 64.
struct QuicServerReply {
  NetAddress to;
  u32 path_id;
  u32 length;
  u8* bytes;  // 1200 bytes
};

struct QuicServerCounters {
  u64 retries_sent;
  u64 version_negotiations_sent;
  u64 resets_sent;
  u64 accepted;
  u64 dropped;  // all causes
  u64 initials_dropped_room_left;
  u64 initials_dropped_full;
  u64 invalid_tokens;
  u64 unparsable;
  u64 unsupported_or_short;
  u64 long_without_conn;
  u64 reply_queue_full;
  u64 rate_limited;
};

struct QuicServer;
typedef void (*QuicServerCloseFn)(void* user, QuicServer* server, QuicConn* conn);

struct QuicServer {
  QuicConfig config;  // local id length 4, zero-length ids off
  const Allocator* allocator;
  CryptoRng* random;
  u32 validation_mode;  // 0 Retry only under load, 1 Retry always, other values never
  u32 load_threshold;   // handshakes in progress that count as load (64)
  u32 server_id;        // first byte of every issued id
  u32 connection_limit;
  u64 id_seed;
  u8 reset_key[32];
  AesGcmKey token_key;
  QuicMap connection_map;  // id hash -> connection
  u32 send_cursor;
  u32 send_streak;
  QuicConn* last_sender;
  QuicServerReply* replies;
  u8* reply_buffers;
  u32 reply_head;
  u32 reply_count;
  u64* rate_slots;
  u64 shared_budget_no_port;
  u64 shared_budget_port;
  u64 handshakes;
  QuicCidCallbacks conn_callbacks;
  QuicServerCloseFn close_fn;
  void* close_user;
  u64 now;
  QuicServerCounters counters;
  u32 early_close_logs;
  QuicConn** connections;
  u32 connection_count;
  u32 connection_capacity;
};

// --- Life cycle and driving
void quic_server_create(QuicServer* server, const QuicConfig* config, const Allocator* allocator, CryptoRng* random,
                        u32 server_id, u32 connection_limit);
void quic_server_free(QuicServer* server);
void quic_server_on_datagram(QuicServer* server, u64 now, u32 path_id, const NetAddress* from, u8* bytes,
                             u32 length);
// The connection a datagram belongs to (version 1 long headers and short headers), or null.
QuicConn* quic_server_find_conn(QuicServer* server, const u8* bytes, u32 length);
// The next datagram to send (a queued reply first, then the connections in turn); 0 when none.
u32 quic_server_send(QuicServer* server, u64 now, u8* buffer, u32 capacity, NetAddress* out_to, u32* out_path_id);
// Batch access to the reply queue: the entry i places after the head, and dropping n from it.
QuicServerReply* quic_server_reply_slot(QuicServer* server, u32 i);
void quic_server_reply_consume(QuicServer* server, u32 n);
// The per-tick update: timers, handshake count, reaping of closed connections.
void quic_server_free_slot(QuicServer* server, u64 now);
// The earliest timer of any connection (QUIC_NONE when there is none).
u64 quic_server_next_timeout(const QuicServer* server);

// --- Pieces, public for the owner and for tests
int quic_server_rate_allow(QuicServer* server, const NetAddress* address, u32 with_port, u64 now);
void quic_server_issue_cid(QuicServer* server, QuicConn* conn, u8 out_id[QUIC_SERVER_CID_LEN], u8 out_token[16]);
void quic_server_retire_cid(QuicServer* server, QuicConn* conn, const u8* id, u32 id_len);
u64 quic_server_cid_hash(const QuicServer* server, const u8* id, u32 id_len);
void quic_server_accept_initial(QuicServer* server, const QuicPacketHeader* h, u32 path_id, const NetAddress* from,
                                u8* bytes, u32 length);
void quic_server_send_retry(QuicServer* server, const QuicPacketHeader* h, u32 path_id, const NetAddress* to);
void quic_server_send_version_negotiation(QuicServer* server, const QuicPacketHeader* h, u32 path_id,
                                          const NetAddress* to);

// --- Retry tokens: plaintext L (u8), L id bytes, family (u16), port (u16), 16 address bytes,
// issue time (u64), big-endian; sealed as 12-byte nonce, AES-128-GCM ciphertext, 16-byte tag.
u32 quic_retry_token_write(const u8* odcid, u32 odcid_len, const NetAddress* address, u64 now, u8* out);
// Seals a token for the address into out (at least odcid_len + 57 bytes); the wire length.
u32 quic_retry_token_seal(QuicServer* server, const u8* odcid, u32 odcid_len, const NetAddress* address, u64 now,
                          u8* out);
// 1 when the token is genuine, for this address and port, and at most 10 s old (original DCID
// out, a length byte then the id); 0 otherwise.
int quic_retry_token_check(QuicServer* server, const u8* token, u32 length, const NetAddress* address, u64 now,
                           u8 out_odcid[1 + QUIC_MAX_CID]);
