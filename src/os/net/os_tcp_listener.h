// The TCP listener: accepts connections on one local address and port, optionally serving TLS
// with a PKCS#12 identity that can be replaced while it runs. Eight accepts are kept posted on
// the network workers; accepted sockets wait in a queue of 64 (newest handed out first) until
// the owner polls os_tcp_accept.
#pragma once

#include "os/net/os_tcp.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 TCP_LISTENER_ACCEPTS = 8;
static constexpr u32 TCP_LISTENER_QUEUE = 64;
static constexpr u32 TCP_LISTENER_LISTENING = 1;

// One posted accept: its operation (context = this record) and the socket it produced.
struct TcpListenerAccept {
  NetOp op;
  i32 socket;
  u32 pad;
};

// A listener (entity kind 7).
struct TcpListener {
  OsEntity* next;
  u32 kind;
  u32 state;    // atomic: 1 listening
  i32 socket;   // the listening socket, or NET_INVALID_SOCKET once closed
  u32 refs;     // atomic: the owner's until os_tcp_listener_close, plus one per posted accept
  u32 port;     // atomic: the bound port, host order
  NetLock lock; // guards the queue and the credentials pointer
  i32 queue[TCP_LISTENER_QUEUE];
  u32 queue_count;
  u32 closing;  // atomic
  u32 tls;
  u32 family;   // AF_INET or AF_INET6
  u32 pad;
  TcpListenerAccept* accepts;          // TCP_LISTENER_ACCEPTS records (own allocation)
  TlsServerCredentials* credentials;   // null without TLS
};

// ---------------------------------------------------------------------------------------------
// Functions

// Listens on numeric `address` (null = "127.0.0.1") and `port` (0: the system chooses). With
// tls the PKCS#12 bytes and password give the identity. Null on failure.
TcpListener* os_tcp_listen(const char* address, u16 port, bool tls, const void* pfx, u32 pfx_length,
                           const char* password);
TcpListener* os_tcp_listen_plain(const char* address, u16 port);
TcpListener* os_tcp_listen_tls(const char* address, u16 port, const void* pfx, u32 pfx_length, const char* password);
// The newest waiting connection, or null when none waits (never blocks).
TcpConnection* os_tcp_accept(TcpListener* listener);
// The bound port (0 for null).
u32 os_tcp_listener_port(TcpListener* listener);
// True when no other socket can take the port (no port sharing was allowed on the socket).
bool os_tcp_listener_exclusive(TcpListener* listener);
// Replaces a TLS listener's identity; connections already accepted keep theirs.
bool os_tcp_listener_set_tls(TcpListener* listener, const void* pfx, u32 pfx_length, const char* password);
void os_tcp_listener_close(TcpListener* listener);
// The workers' handler for kind 7.
void tcp_listener_on_accept(OsEntity* entity, NetOp* op, u32 error, u32 bytes);
