// Connection streams: the NetStream embedded in every outgoing-connection owner (TCP client,
// HTTP request, WebSocket) and its StreamConn (buffers, resolved addresses with the racing
// connection attempts, TLS session); posting receives and sends; the buffer compaction rule.
// Attempts race: the first address is tried at once, each further one 250 ms after the previous
// attempt started or as soon as one fails, and the first to connect wins.
#pragma once

#include "os/net/os_net_worker.h"

struct TlsSession;
struct NetLookup;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 NET_STREAM_HOST_SIZE = 256;
static constexpr u32 NET_STREAM_MAX_ADDRESSES = 8;
static constexpr u32 NET_STREAM_ADDRESS_SIZE = 128;
// Default receive reservation of a StreamConn (a NetStream's recv_reserve of 0), and the send one.
static constexpr u64 NET_STREAM_DEFAULT_RESERVE = 0x10000000ull;  // 256 MiB
static constexpr u64 NET_STREAM_SEND_RESERVE = 0x10000000ull;     // 256 MiB
// Receives and sends move at most this much per operation.
static constexpr u32 NET_STREAM_IO_CHUNK = 0x10000;  // 64 KiB
// Delay between the starts of two connection attempts (the default of the setting below).
static constexpr u32 NET_STREAM_ATTEMPT_DELAY_MS = 250;

// Failure codes handed to the owner's fail step.
static constexpr u32 NET_STREAM_FAIL_NOT_RESOLVED = 1;
static constexpr u32 NET_STREAM_FAIL_TIMED_OUT = 3;
static constexpr u32 NET_STREAM_FAIL_NOT_CONNECTED = 4;

// The stream part of an owner entity.
struct NetStream {
  i32 socket;      // the connected socket, or NET_INVALID_SOCKET; read and replaced atomically
  u32 refs;        // the owner entity's references (owner's one + each posted I/O, lookup, timer)
  u32 closing;     // atomic flag: the owner closed; completions only drop references
  u32 failed;      // atomic flag: any transport failure
  u32 tls;         // the connection runs TLS
  u32 insecure;    // the TLS client skips certificate validation (set only by code, never by input)
  u64 recv_reserve;                  // receive buffer reservation per StreamConn; 0 = 256 MiB
  char host[NET_STREAM_HOST_SIZE];   // host name (UTF-8, NUL-terminated); the TLS target name
  NetLock lock;                      // guards the current conn's send queue and the swap of conn
  u32 pad;
  struct StreamConn* conn;           // the current connection (atomic)
};

// One connection attempt: its operation (context = the StreamConn) and its socket.
struct StreamAttempt {
  NetOp op;
  i32 socket;
  u32 pad;
};

// One connection of a NetStream. Allocated zeroed.
struct StreamConn {
  u32 refs;             // the stream's 1 + each posted I/O and armed timer
  u32 received;         // atomic: bytes in recv_buf
  u8* recv_buf;
  u64 recv_committed;
  u64 recv_reserve;
  u32 consumed;         // bytes at the front the owner's parser finished with (HTTP, WebSocket)
  u32 pad0;
  NetOp recv_op;        // context = this StreamConn
  NetLock lock;         // guards addresses, attempts, in_flight, winner, failure_reported, timer_armed
  u32 pad1;
  OsEntity* owner;      // set when the name lookup completes
  u8 addresses[NET_STREAM_MAX_ADDRESSES][NET_STREAM_ADDRESS_SIZE];
  u32 address_lengths[NET_STREAM_MAX_ADDRESSES];
  u32 address_count;
  u32 next_address;
  u32 in_flight;        // attempts posted and not yet completed
  i32 winner;           // attempt that connected; -1 while none
  u32 failure_reported;
  u32 timer_armed;
  NetTimer* timer;      // the attempt timer (two or more addresses), or null
  u32 max_rt_seconds;   // maximum retransmission time set on each attempt socket; 0 = not set
  u32 last_error;       // system error of the last failed attempt
  StreamAttempt attempts[NET_STREAM_MAX_ADDRESSES];  // slot i serves address i
  u8* send_buf;
  u64 send_committed;
  u64 send_reserve;
  u32 queued;           // bytes in send_buf
  u32 sent;             // bytes at the front already sent
  NetOp send_op;        // context = this StreamConn
  u32 sending;          // a send is posted
  u32 pad2;
  TlsSession* tls;      // null for plain streams
};

// What the stream machinery needs of an owner kind (TCP client, HTTP request, WebSocket).
struct NetStreamOwnerOps {
  NetStream* (*stream)(OsEntity* owner);
  NetLookup* (*lookup)(OsEntity* owner);
  // The owner's fail step with a NET_STREAM_FAIL_* code.
  void (*fail)(OsEntity* owner, u32 code);
  // Drops one owner reference; frees the owner at zero.
  void (*release)(OsEntity* owner);
  // The owner's connect timeout in seconds (0: none given); also the attempts' maximum
  // retransmission time when not 0.
  u32 (*connect_timeout_s)(OsEntity* owner);
};

// ---------------------------------------------------------------------------------------------
// Owner kinds

// Installs the stream operations of an owner kind (kinds below 16).
void net_stream_set_owner_ops(u32 kind, const NetStreamOwnerOps* ops);
const NetStreamOwnerOps* net_stream_owner_ops(u32 kind);
// Drops one owner reference through its kind's release step.
void net_stream_owner_release(OsEntity* owner);
// Fails the owner through its kind's fail step.
void net_stream_owner_fail(OsEntity* owner, u32 code);

// ---------------------------------------------------------------------------------------------
// Streams

// socket invalid, lock ready, conn = a new StreamConn with the stream's reservation.
bool net_stream_init(NetStream* stream);
// A new StreamConn swapped in (even null); clears failed and closing; the old one's attempts are
// closed and the stream's reference to it dropped.
StreamConn* net_stream_reset(NetStream* stream);
// Closes the connected socket (its I/O completes with 995) and every attempt socket.
void net_stream_abort(NetStream* stream);
// Posts one 64 KiB receive at recv_buf + received; false (failed set) when it cannot.
bool net_stream_post_recv(NetStream* stream, StreamConn* conn);
// Queues n raw bytes and starts a send when none runs; false (failed set) on failure.
bool net_stream_send(NetStream* stream, StreamConn* conn, const void* bytes, u32 n);
// Posts a send of min(queued - sent, 64 KiB); the stream's lock is held.
bool net_stream_post_send(NetStream* stream, StreamConn* conn);
// The owner's send-completion step with the stream's lock held: advances, compacts, posts the
// next piece or clears sending. False (failed set) when the next post fails.
bool net_stream_on_sent(NetStream* stream, StreamConn* conn, u32 bytes);

// ---------------------------------------------------------------------------------------------
// Connections

StreamConn* stream_conn_create(u64 recv_reserve);
void stream_conn_addref(StreamConn* conn);
void stream_conn_release(StreamConn* conn);
void stream_conn_close_attempts(StreamConn* conn);
// Starts the next attempt (conn's lock held).
void stream_connect_next(OsEntity* owner, NetStream* stream, StreamConn* conn);
// An attempt completed; true when it won and the stream now owns its socket.
bool stream_connect_complete(OsEntity* owner, NetStream* stream, StreamConn* conn, u32 slot, u32 error);
// The attempt timer's callback; the context is the StreamConn.
void stream_connect_timer(void* context);
// The delay between attempt starts for connections started from now on (NET_STREAM_ATTEMPT_DELAY_MS
// unless set). Tests set a long one to see that a failure, not the timer, started the next attempt.
void net_stream_set_attempt_delay_ms(u32 ms);
// Sets failure_reported and answers true when no winner exists, nothing is in flight, every
// address was tried and it was not reported before (conn's lock held).
bool stream_conn_all_failed(StreamConn* conn);
// The failure code for a StreamConn whose attempts all failed: 3 (timed out) or 4.
u32 stream_conn_failure_code(const StreamConn* conn);

// ---------------------------------------------------------------------------------------------
// Buffers

// Once the used prefix (offset) is at least as long as the rest, the rest moves to the front.
void buffer_compact(u8* buffer, u32* count, u32* offset);
// The same, with count read and stored atomically; nothing when offset is 0.
void buffer_compact_atomic(u8* buffer, u32* count, u32* offset);
