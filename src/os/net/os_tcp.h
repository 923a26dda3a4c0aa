// TCP connections: reliable byte streams read and written by polling. Client connections
// (kind 10) are opened to a host name and port, optionally with TLS; accepted connections (kind 8)
// come from a TcpListener, optionally serving TLS. The calls only copy bytes between the caller
// and the connection's buffers and read state words; all socket I/O runs on the network workers.
// Flow control: receives are posted 64 KiB at a time and pause while 1 MiB is unread; a send is
// refused while 1 MiB or more waits to go out.
#pragma once

#include "os/net/os_net_resolve.h"

struct TlsSession;
struct TlsServerCredentials;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 TCP_HOST_MAX = 255;
static constexpr u32 TCP_RECV_PAUSE_BYTES = 0x100000;    // receiving pauses at 1 MiB unread
static constexpr u32 TCP_SEND_PENDING_LIMIT = 0x100000;  // sends are refused at 1 MiB pending
static constexpr u64 TCP_BUFFER_RESERVE = 0x10000000ull; // 256 MiB per buffer

// What os_tcp_state reports.
static constexpr u32 TCP_STATE_CONNECTING = 0;
static constexpr u32 TCP_STATE_OPEN = 1;
static constexpr u32 TCP_STATE_ENDED = 2;
static constexpr u32 TCP_STATE_FAILED = 3;

// The handle callers hold: a TcpClient or a TcpAccepted, told apart by the entity kind.
struct TcpConnection;

// A client connection (entity kind 10).
struct TcpClient {
  OsEntity* next;
  u32 kind;
  u32 state;        // atomic: 0 connecting, 1 open, 2 the peer ended its side (failure is stream.failed)
  u32 connected;    // atomic: usable (after TLS) and the early queue flushed
  u32 peer_closed;  // atomic
  u32 read_offset;  // plain connections: bytes of the receive buffer already read
  NetLock recv_lock;  // guards read_offset, the TLS plain offset and recv_paused
  u32 recv_paused;    // no receive posted: at least 1 MiB unread
  NetLock early_lock;
  u8* early_buf;      // bytes sent before the connection was usable (reserved 256 MiB)
  u64 early_committed;
  u32 early_queued;
  u32 shutdown_after_open;  // os_tcp_shutdown_send came before the connection was usable
  u32 fin_pending;          // shut the sending side once the send queue is empty
  u32 pad;
  NetStream stream;
  NetLookup lookup;
};

// An accepted connection (entity kind 8).
struct TcpAccepted {
  OsEntity* next;
  u32 kind;
  u32 state;    // atomic: 0 TLS handshake, 1 open, 2 the peer ended its side, 3 failed
  i32 socket;   // atomic
  u32 refs;     // atomic: the holder's until os_tcp_close, plus one per posted receive or send
  u8* recv_buf;
  u64 recv_committed;
  u64 recv_reserve;
  u32 received;  // atomic
  u32 read_offset;
  NetLock recv_lock;
  u32 recv_paused;
  u32 peer_closed;  // atomic
  u32 closed;       // atomic
  NetOp recv_op;
  NetLock send_lock;
  u32 queued;
  u8* send_buf;
  u64 send_committed;
  u64 send_reserve;
  u32 sent;
  u32 sending;
  NetOp send_op;
  u32 shutdown_requested;
  u32 tls;  // the listener serves TLS
  TlsSession* session;
};

// ---------------------------------------------------------------------------------------------
// Functions

// Opens a client connection; null for a null host or one not 1..255 bytes, port 0, networking
// that cannot start, or no memory. A lookup that cannot start gives a connection already failed.
TcpConnection* os_tcp_connect(const char* host, u16 port, bool tls);
// os_tcp_connect with the stream's insecure flag: TLS then validates no certificate. Only code
// can ask for this.
TcpConnection* tcp_client_open(const char* host, u16 port, bool tls, bool insecure);
// TCP_STATE_*; ended (2) is reported as open (1) while unread bytes remain. Null gives 3.
u32 os_tcp_state(TcpConnection* conn);
// Copies up to n received bytes. *ended (optional) is 1 when the peer ended its side and this
// call took every remaining byte. Null conn: 0 with *ended 1.
u32 os_tcp_recv(TcpConnection* conn, void* buffer, u32 n, u32* ended);
// Queues bytes (before a client is usable they wait in its early queue). False when failed, or
// when 1 MiB or more is already pending. 0 bytes: true.
bool os_tcp_send(TcpConnection* conn, const void* bytes, u32 n);
// Bytes queued and not yet sent.
u32 os_tcp_send_pending(TcpConnection* conn);
// Ends the sending side once everything queued has gone (TLS: after the close notification).
void os_tcp_shutdown_send(TcpConnection* conn);
// Ends the caller's use; the handle is invalid afterwards. Null and other kinds are ignored.
void os_tcp_close(TcpConnection* conn);
// The peer's bare address text (no port or brackets), at most n - 1 bytes and a NUL; 0 on failure.
u32 os_tcp_peer_address(TcpConnection* conn, char* buffer, u32 n);

// ---------------------------------------------------------------------------------------------
// Internals shared with the listener and TLS

// Installs the completion handlers and stream operations of kinds 7, 8 and 10.
void tcp_register_kinds(void);
// An accepted connection on an associated-to-nothing socket; with credentials (one reference
// handed over) it serves TLS. Null when it cannot be made (the socket is closed).
TcpAccepted* tcp_accepted_create(i32 socket, bool tls, TlsServerCredentials* credentials);
// Queues raw bytes on an accepted connection; false (state 3) on failure.
bool tcp_accepted_send_raw(TcpAccepted* connection, const void* bytes, u32 n);
// Drops one reference; the last frees the connection.
void tcp_accepted_release(TcpAccepted* connection);
void tcp_client_on_completion(OsEntity* entity, NetOp* op, u32 error, u32 bytes);
void tcp_accepted_on_completion(OsEntity* entity, NetOp* op, u32 error, u32 bytes);
