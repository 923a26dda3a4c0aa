/*
 * Accepts TCP connections in the background and lets callers collect them by polling. A listener
 * keeps a fixed set of accept operations posted; each completion puts the new socket in a queue
 * under the listener's lock and posts its record again, and os_tcp_accept later takes a socket
 * from that queue and wraps it as a connection. Lifetime is reference counted: the caller holds
 * one reference until os_tcp_listener_close and each posted accept holds another, so the memory
 * outlives a close until the last completion has run.
 */
#include "os/net/os_tcp_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/core/os_log.h"
#include "os/net/os_tls.h"

static_assert(sizeof(TcpListener) <= OS_ENTITY_SLOT_SIZE, "TcpListener fits an OS entity slot");

// Runs when the last reference goes, so no accept is still using the records. Sockets that were
// queued but never collected are closed here. After os_tcp_listener_close the socket field already
// reads NET_INVALID_SOCKET, so the descriptor is not closed twice.
static void tcp_listener_free(TcpListener* l) {
  i32 fd = __atomic_exchange_n(&l->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  if (l->accepts) {
    for (u32 i = 0; i < TCP_LISTENER_ACCEPTS; i++) {
      if (l->accepts[i].socket != NET_INVALID_SOCKET) close(l->accepts[i].socket);
    }
    os_mem_free(l->accepts, sizeof(TcpListenerAccept) * TCP_LISTENER_ACCEPTS);
  }
  for (u32 i = 0; i < l->queue_count; i++) close(l->queue[i]);
  l->queue_count = 0;
  if (l->credentials) tls_server_credentials_release(l->credentials);
  os_entity_free((OsEntity*)l);
}

// Dropping a count of 0 wraps to 0xFFFFFFFF, which is what the assertion catches.
static void tcp_listener_release(TcpListener* l) {
  u32 left = __atomic_sub_fetch(&l->refs, 1, __ATOMIC_ACQ_REL);
  QX_ASSERTF(left != 0xFFFFFFFFu, "os entity released twice");
  if (left == 0) tcp_listener_free(l);
}

// The reference is taken before posting because a network worker may run the completion, which
// drops it, before net_op_post has returned.
static bool tcp_listener_post_accept(TcpListener* l, TcpListenerAccept* rec) {
  __atomic_add_fetch(&l->refs, 1, __ATOMIC_ACQ_REL);
  memset(&rec->op, 0, sizeof(rec->op));
  rec->op.type = NET_OP_ACCEPT;
  rec->op.key = (OsEntity*)l;
  rec->op.context = rec;
  rec->op.fd = __atomic_load_n(&l->socket, __ATOMIC_ACQUIRE);
  u32 error = 0;
  if (!net_op_post(&rec->op, &error)) {
    __atomic_sub_fetch(&l->refs, 1, __ATOMIC_ACQ_REL);  // the caller holds another
    return false;
  }
  return true;
}

// Handles one finished accept. The record is posted again before this operation's reference is
// dropped: with the holder and 4 posted accepts the count goes 5, 6, 5.
void tcp_listener_on_accept(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  QX_UNUSED(bytes);
  TcpListener* l = (TcpListener*)e;
  TcpListenerAccept* rec = (TcpListenerAccept*)op->context;
  rec->socket = error == 0 ? op->accepted : NET_INVALID_SOCKET;
  if (__atomic_load_n(&l->closing, __ATOMIC_ACQUIRE)) {
    if (rec->socket != NET_INVALID_SOCKET) close(rec->socket);
    rec->socket = NET_INVALID_SOCKET;
  } else {
    if (error == 0 && rec->socket != NET_INVALID_SOCKET) {
      i32 fd = rec->socket;
      // Ownership moves to the local descriptor, so tcp_listener_free cannot close it again
      // through the record.
      rec->socket = NET_INVALID_SOCKET;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      net_lock(&l->lock);
      bool queued = l->queue_count < TCP_LISTENER_QUEUE;
      if (queued) l->queue[l->queue_count++] = fd;
      net_unlock(&l->lock);
      // With the queue full, the connection is dropped at once and its peer sees it close.
      if (!queued) close(fd);
    } else if (rec->socket != NET_INVALID_SOCKET) {
      close(rec->socket);
      rec->socket = NET_INVALID_SOCKET;
    }
    tcp_listener_post_accept(l, rec);
  }
  tcp_listener_release(l);
}

void os_tcp_listener_close(TcpListener* l) {
  if (!l || l->kind != OS_ENTITY_TCP_LISTENER) return;
  // Set before the socket is closed, so that completions caused by the close see the flag and do
  // not post another accept.
  __atomic_store_n(&l->closing, 1u, __ATOMIC_RELEASE);
  i32 fd = __atomic_exchange_n(&l->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);  // the posted accepts complete with 995
  tcp_listener_release(l);
}

TcpListener* os_tcp_listen(const char* address, u16 port, bool tls, const void* pfx, u32 pfx_length,
                           const char* password) {
  if (!os_net_start()) return nullptr;
  tcp_register_kinds();
  TcpListener* l = (TcpListener*)os_entity_new(OS_ENTITY_TCP_LISTENER);
  if (!l) return nullptr;
  l->tls = tls ? 1 : 0;
  l->socket = NET_INVALID_SOCKET;
  l->accepts = (TcpListenerAccept*)os_mem_alloc(sizeof(TcpListenerAccept) * TCP_LISTENER_ACCEPTS);
  if (!l->accepts) {
    os_entity_free((OsEntity*)l);
    return nullptr;
  }
  // 0 is a valid descriptor number, so an unused record has to be marked explicitly or
  // tcp_listener_free would close a descriptor it does not own.
  for (u32 i = 0; i < TCP_LISTENER_ACCEPTS; i++) l->accepts[i].socket = NET_INVALID_SOCKET;

  // A null address listens on loopback, reachable from this machine alone.
  const char* text = address ? address : "127.0.0.1";
  sockaddr_storage sa;
  memset(&sa, 0, sizeof(sa));
  socklen_t sa_len = 0;
  sockaddr_in* in4 = (sockaddr_in*)&sa;
  sockaddr_in6* in6 = (sockaddr_in6*)&sa;
  // Numeric addresses only, with no name lookup: "::1" fails the IPv4 parse and passes the IPv6
  // one, while "localhost" fails both.
  if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    sa_len = sizeof(sockaddr_in);
    l->family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    sa_len = sizeof(sockaddr_in6);
    l->family = AF_INET6;
  } else {
    LOG_ERROR("os", "os_tcp_listen: '%' is not an IPv4 or IPv6 address", text);
    os_mem_free(l->accepts, sizeof(TcpListenerAccept) * TCP_LISTENER_ACCEPTS);
    os_entity_free((OsEntity*)l);
    return nullptr;
  }

  u32 error = 0;
  i32 fd = net_socket_open((i32)l->family, &error);
  bool ok = fd >= 0;
  int one = 1;
  // The counterpart of exclusive address use: without SO_REUSEPORT no other socket can bind the
  // port while this one listens; SO_REUSEADDR only lets a restarted server bind past TIME_WAIT
  // connections of its previous run, and still refuses a second listener.
  if (ok) ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
  // Keeps an IPv6 listener from also taking IPv4 connections, so "::" does not cover 0.0.0.0.
  if (ok && l->family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (ok) ok = bind(fd, (sockaddr*)&sa, sa_len) == 0 && listen(fd, SOMAXCONN) == 0;
  if (ok) {
    // Reads back the port actually bound. With port 0 the system picks a free one, and this is how
    // os_tcp_listener_port learns it.
    sockaddr_storage bound;
    socklen_t bound_len = sizeof(bound);
    ok = getsockname(fd, (sockaddr*)&bound, &bound_len) == 0;
    if (ok) {
      u16 p = bound.ss_family == AF_INET6 ? ((sockaddr_in6*)&bound)->sin6_port : ((sockaddr_in*)&bound)->sin_port;
      __atomic_store_n(&l->port, (u32)ntohs(p), __ATOMIC_RELEASE);
    }
  }
  if (ok && tls) {
    l->credentials = os_tls_server_credentials(pfx, pfx_length, password);
    ok = l->credentials != nullptr;
  }
  if (ok) {
    // The caller's reference, set before any accept is posted and adds its own. Failures up to
    // this point free the entity directly instead of releasing it.
    l->refs = 1;
    l->socket = fd;
    ok = net_socket_associate(fd, (OsEntity*)l, &error);
    // Association is the one step that can fail with credentials already held, so they are
    // released here and not in the common failure path below.
    if (!ok) {
      l->socket = NET_INVALID_SOCKET;
      if (l->credentials) tls_server_credentials_release(l->credentials);
      l->credentials = nullptr;
    }
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    os_mem_free(l->accepts, sizeof(TcpListenerAccept) * TCP_LISTENER_ACCEPTS);
    os_entity_free((OsEntity*)l);
    return nullptr;
  }
  __atomic_store_n(&l->state, TCP_LISTENER_LISTENING, __ATOMIC_RELEASE);
  u32 posted = 0;
  for (u32 i = 0; i < TCP_LISTENER_ACCEPTS; i++) posted += tcp_listener_post_accept(l, &l->accepts[i]) ? 1 : 0;
  // Fewer accepts than planned still make a working listener. With none posted the count is 1, so
  // the close below frees everything at once.
  if (posted == 0) {
    os_tcp_listener_close(l);
    return nullptr;
  }
  return l;
}

TcpListener* os_tcp_listen_plain(const char* address, u16 port) {
  return os_tcp_listen(address, port, false, nullptr, 0, nullptr);
}

TcpListener* os_tcp_listen_tls(const char* address, u16 port, const void* pfx, u32 pfx_length, const char* password) {
  return os_tcp_listen(address, port, true, pfx, pfx_length, password);
}

// Never waits for a connection: null means the queue is empty, or that the connection could not be
// made. Sockets queued as A, B, C come out as C, B, A.
TcpConnection* os_tcp_accept(TcpListener* l) {
  if (!l || l->kind != OS_ENTITY_TCP_LISTENER) return nullptr;
  net_lock(&l->lock);
  i32 fd = NET_INVALID_SOCKET;
  if (l->queue_count > 0) fd = l->queue[--l->queue_count];  // last in, first out
  TlsServerCredentials* credentials = nullptr;
  if (fd != NET_INVALID_SOCKET && l->tls) {
    credentials = l->credentials;
    // Taken under the lock so that os_tcp_listener_set_tls cannot swap and release the credentials
    // between reading the pointer and adding the reference. The new connection receives this
    // reference.
    tls_server_credentials_addref(credentials);
  }
  net_unlock(&l->lock);
  if (fd == NET_INVALID_SOCKET) return nullptr;
  return (TcpConnection*)tcp_accepted_create(fd, l->tls != 0, credentials);
}

u32 os_tcp_listener_port(TcpListener* l) { return l ? __atomic_load_n(&l->port, __ATOMIC_ACQUIRE) : 0; }

// Asks the live socket whether SO_REUSEPORT is off; a null, unbound or closed listener gives
// false.
bool os_tcp_listener_exclusive(TcpListener* l) {
  if (!l || os_tcp_listener_port(l) == 0) return false;
  i32 fd = __atomic_load_n(&l->socket, __ATOMIC_ACQUIRE);
  if (fd == NET_INVALID_SOCKET) return false;
  int shared = 0;
  socklen_t len = sizeof(shared);
  if (getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &len) != 0) return false;
  return shared == 0;
}

// Replaces the certificate while listening. The new credentials are built before locking, so a bad
// pfx or password leaves the old ones in use. Sockets still waiting in the queue get the new ones,
// since credentials are chosen in os_tcp_accept.
bool os_tcp_listener_set_tls(TcpListener* l, const void* pfx, u32 pfx_length, const char* password) {
  if (!l || l->kind != OS_ENTITY_TCP_LISTENER || !l->tls) return false;
  TlsServerCredentials* fresh = os_tls_server_credentials(pfx, pfx_length, password);
  if (!fresh) return false;
  net_lock(&l->lock);
  TlsServerCredentials* old = l->credentials;
  l->credentials = fresh;
  net_unlock(&l->lock);
  // Drops just the listener's reference; connections already accepted were given their own.
  tls_server_credentials_release(old);
  return true;
}
