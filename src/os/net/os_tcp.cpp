/*
 * Carries byte streams over TCP, plain or TLS, for outgoing clients and accepted connections
 * behind one set of non-blocking calls. Network workers append received bytes to a buffer,
 * decrypting them for TLS, and os_tcp_recv copies them out; os_tcp_send queues bytes that the
 * workers write in order. Client bytes sent before the connection opens wait in an early buffer
 * and go out first. Receiving stops while the reader is far behind and resumes from os_tcp_recv.
 * Posted operations hold references, so os_tcp_close only drops the caller's and the last
 * completion frees the record.
 */
#include "os/net/os_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/net/os_tcp_listener.h"
#include "os/net/os_tls.h"

// Records are cast from entity slots of a fixed size, so a larger one would run past the end of
// its slot.
static_assert(sizeof(TcpClient) <= OS_ENTITY_SLOT_SIZE, "TcpClient fits an OS entity slot");
static_assert(sizeof(TcpAccepted) <= OS_ENTITY_SLOT_SIZE, "TcpAccepted fits an OS entity slot");

// ---------------------------------------------------------------------------------------------
// Client: stream owner operations

static void tcp_client_free(TcpClient* c);

static NetStream* tcp_client_stream(OsEntity* e) { return &((TcpClient*)e)->stream; }
static NetLookup* tcp_client_lookup(OsEntity* e) { return &((TcpClient*)e)->lookup; }
static void tcp_client_fail(OsEntity* e, u32 code) {
  QX_UNUSED(code);
  // The code is dropped: os_tcp_state reports only that the connection failed, not why.
  __atomic_store_n(&((TcpClient*)e)->stream.failed, 1u, __ATOMIC_RELEASE);
}
static void tcp_client_release(OsEntity* e) {
  TcpClient* c = (TcpClient*)e;
  // The count returned is the one after the decrement, so a release too many wraps 0 to 0xFFFFFFFF
  // and trips the assertion. Acquire-release ordering lets the thread that frees see what the
  // others wrote before letting go.
  u32 left = __atomic_sub_fetch(&c->stream.refs, 1, __ATOMIC_ACQ_REL);
  QX_ASSERTF(left != 0xFFFFFFFFu, "os entity released twice");
  if (left == 0) tcp_client_free(c);
}
static u32 tcp_client_connect_timeout(OsEntity*) { return 0; }

static const NetStreamOwnerOps g_tcp_client_ops = {tcp_client_stream, tcp_client_lookup, tcp_client_fail,
                                                   tcp_client_release, tcp_client_connect_timeout};

// The worker's step for kind 10: the handler, then the completion's reference.
static void tcp_client_dispatch(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  // The reference goes last so the entity outlives its handler even when os_tcp_close has already
  // dropped the caller's.
  tcp_client_on_completion(e, op, error, bytes);
  tcp_client_release(e);
}

// The worker's step for kind 8.
static void tcp_accepted_dispatch(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  tcp_accepted_on_completion(e, op, error, bytes);
  tcp_accepted_release((TcpAccepted*)e);
}

// Runs on every client open and stores the same pointers each time, so repeating it changes
// nothing. It must come before the first posted operation, because net_dispatch does not deliver
// to a kind without a handler.
void tcp_register_kinds(void) {
  os_net_set_kind_handler(OS_ENTITY_TCP_CLIENT, tcp_client_dispatch);
  os_net_set_kind_handler(OS_ENTITY_TCP_ACCEPTED, tcp_accepted_dispatch);
  os_net_set_kind_handler(OS_ENTITY_TCP_LISTENER, tcp_listener_on_accept);
  net_stream_set_owner_ops(OS_ENTITY_TCP_CLIENT, &g_tcp_client_ops);
}

// ---------------------------------------------------------------------------------------------
// Client

static void tcp_client_free(TcpClient* c) {
  // Swapping the field for -1 before closing means the descriptor cannot be closed a second time
  // through it, when the number may already belong to another socket.
  i32 fd = __atomic_exchange_n(&c->stream.socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  stream_conn_release(__atomic_exchange_n(&c->stream.conn, (StreamConn*)nullptr, __ATOMIC_ACQ_REL));
  // Still present only if the connection never opened; tcp_client_on_open frees it otherwise.
  if (c->early_buf) os_mem_free(c->early_buf, TCP_BUFFER_RESERVE);
  os_entity_free((OsEntity*)c);
}

// Returns before anything is connected; progress shows through os_tcp_state. Null means bad
// arguments or missing resources.
TcpConnection* tcp_client_open(const char* host, u16 port, bool tls, bool insecure) {
  u32 len = cstr_len(host);
  if (!host || len == 0 || len > TCP_HOST_MAX || port == 0) return nullptr;
  if (!os_net_start()) return nullptr;
  tcp_register_kinds();
  TcpClient* c = (TcpClient*)os_entity_new(OS_ENTITY_TCP_CLIENT);
  if (!c) return nullptr;
  c->stream.tls = tls ? 1 : 0;
  c->stream.insecure = insecure ? 1 : 0;
  c->stream.recv_reserve = TCP_BUFFER_RESERVE;
  memcpy(c->stream.host, host, len);
  c->stream.host[len] = 0;
  snprintf(c->lookup.service, sizeof(c->lookup.service), "%u", (unsigned)port);
  // Only address space is reserved here; os_tcp_send commits memory as early bytes arrive.
  c->early_buf = (u8*)os_mem_reserve(TCP_BUFFER_RESERVE);
  if (!c->early_buf || !net_stream_init(&c->stream)) {
    if (c->early_buf) os_mem_free(c->early_buf, TCP_BUFFER_RESERVE);
    os_entity_free((OsEntity*)c);
    return nullptr;
  }
  // 0 is a valid descriptor, so the field needs an explicit "none" before tcp_client_free can ever
  // run on this record.
  c->stream.socket = NET_INVALID_SOCKET;
  c->state = TCP_STATE_CONNECTING;
  // The caller's reference, dropped by os_tcp_close.
  c->stream.refs = 1;
  // The lookup starts once the record is complete. If it cannot start, the caller still gets a
  // connection, already failed, and must close it.
  if (!net_lookup_start((OsEntity*)c)) __atomic_store_n(&c->stream.failed, 1u, __ATOMIC_RELEASE);
  return (TcpConnection*)c;
}

TcpConnection* os_tcp_connect(const char* host, u16 port, bool tls) { return tcp_client_open(host, port, tls, false); }

// Half-closes the connection after everything queued has gone out. If a send is in flight, the FIN
// is left to its completion in tcp_client_on_completion.
static void tcp_client_shutdown(TcpClient* c) {
  NetStream* s = &c->stream;
  StreamConn* conn = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
  if (!conn) return;
  // Queued before fin_pending is set, so the close notification travels ahead of the FIN.
  if (s->tls && conn->tls) tls_client_close_notify(s, conn);
  net_lock(&s->lock);
  // Flag and `sending` are handled under the lock the send completion also takes. Either no send
  // is running and the FIN goes now, or the completion sees the flag; the request cannot fall
  // between the two.
  c->fin_pending = 1;
  if (!conn->sending) {
    i32 fd = __atomic_load_n(&s->socket, __ATOMIC_ACQUIRE);
    if (fd != NET_INVALID_SOCKET) shutdown(fd, SHUT_WR);
  }
  net_unlock(&s->lock);
}

static void tcp_client_on_open(TcpClient* c) {
  NetStream* s = &c->stream;
  StreamConn* conn = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
  // Held across the flush so that an os_tcp_send running at the same time waits, then finds
  // `connected` set and queues its bytes behind the early ones.
  net_lock(&c->early_lock);
  bool ok = true;
  if (c->early_queued) {
    ok = s->tls ? tls_send(s, conn, c->early_buf, c->early_queued) : net_stream_send(s, conn, c->early_buf, c->early_queued);
  }
  os_mem_free(c->early_buf, TCP_BUFFER_RESERVE);
  c->early_buf = nullptr;
  c->early_committed = 0;
  c->early_queued = 0;
  __atomic_store_n(&c->connected, 1u, __ATOMIC_RELEASE);
  net_unlock(&c->early_lock);
  if (ok) {
    __atomic_store_n(&c->state, TCP_STATE_OPEN, __ATOMIC_RELEASE);
    // os_tcp_shutdown_send sets this flag only while `connected` is 0 and under early_lock, so a
    // request made before opening is always visible here.
    if (c->shutdown_after_open) tcp_client_shutdown(c);
  }
}

static void tcp_client_on_eof(TcpClient* c) {
  // An end of stream before the connection opened, for instance during the TLS handshake, is a
  // failure and not a normal end.
  if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&c->stream.failed, 1u, __ATOMIC_RELEASE);
    return;
  }
  __atomic_store_n(&c->peer_closed, 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&c->state, TCP_STATE_ENDED, __ATOMIC_RELEASE);
}

// Unread bytes (recv_lock held).
static u32 tcp_client_unread(TcpClient* c, StreamConn* conn) {
  // With TLS the reader's bytes are the decrypted ones, and without a session there are none.
  // Plain example: 5000 received with a read offset of 1200 leaves 3800 unread.
  if (c->stream.tls) {
    TlsSession* s = conn->tls;
    return s ? __atomic_load_n(&s->plain_count, __ATOMIC_ACQUIRE) - s->plain_offset : 0;
  }
  return __atomic_load_n(&conn->received, __ATOMIC_ACQUIRE) - c->read_offset;
}

// Runs only while no receive is posted on the buffers it moves.
static void tcp_client_compact(TcpClient* c, StreamConn* conn) {
  if (c->stream.tls) {
    tls_compact_raw(conn);
    TlsSession* s = conn->tls;
    if (!s) return;
    // os_tcp_recv copies from this buffer under the same lock, so the bytes never move in the
    // middle of its copy.
    net_lock(&c->recv_lock);
    buffer_compact_atomic(s->plain_buf, &s->plain_count, &s->plain_offset);
    net_unlock(&c->recv_lock);
    return;
  }
  net_lock(&c->recv_lock);
  buffer_compact_atomic(conn->recv_buf, &conn->received, &c->read_offset);
  net_unlock(&c->recv_lock);
}

static void tcp_client_on_recv(TcpClient* c, StreamConn* conn, u32 error, u32 bytes) {
  NetStream* s = &c->stream;
  if (error) {
    __atomic_store_n(&s->failed, 1u, __ATOMIC_RELEASE);
    return;
  }
  if (bytes == 0) {
    tcp_client_on_eof(c);
    return;
  }
  __atomic_add_fetch(&conn->received, bytes, __ATOMIC_ACQ_REL);
  if (s->tls) {
    u32 r = tls_client_process(s, conn);
    if (r == TLS_PROCESS_FAILED) return;
    // Opening does not end the step: decrypted data may have come along with the handshake, so the
    // code goes on to compact and to post the next receive.
    if (r == TLS_PROCESS_ESTABLISHED_NOW) tcp_client_on_open(c);
    if (r == TLS_PROCESS_CLOSED) {
      tcp_client_on_eof(c);
      return;
    }
  }
  // Flushing the early bytes can fail the stream, and a failed stream gets no further receive.
  if (__atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) return;
  tcp_client_compact(c, conn);
  net_lock(&c->recv_lock);
  // Past the limit no receive is posted, so the kernel's buffer fills and TCP slows the peer down.
  // Deciding under recv_lock ensures that either this step or a later os_tcp_recv posts the next
  // receive, never both.
  c->recv_paused = tcp_client_unread(c, conn) >= TCP_RECV_PAUSE_BYTES;
  bool post = !c->recv_paused;
  net_unlock(&c->recv_lock);
  if (post) net_stream_post_recv(s, conn);
}

void tcp_client_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  TcpClient* c = (TcpClient*)e;
  NetStream* s = &c->stream;
  StreamConn* conn = (StreamConn*)op->context;
  // While closing, send and receive results are ignored, but the code still reaches the release at
  // the end.
  bool closing = __atomic_load_n(&s->closing, __ATOMIC_ACQUIRE) != 0;
  if (op->type == NET_OP_CONNECT) {
    // The operation sits at the start of its StreamAttempt, so the pointer difference gives the
    // attempt's index: the third one yields 2.
    u32 slot = (u32)((StreamAttempt*)op - conn->attempts);
    if (stream_connect_complete(e, s, conn, slot, error)) {
      if (s->tls) {
        tls_client_start(s, conn);
      } else {
        // Early bytes are sent before the first receive is posted, so no receive completion can
        // run on a client that is not yet open.
        tcp_client_on_open(c);
        net_stream_post_recv(s, conn);
      }
    }
  } else if (op == &conn->recv_op) {
    if (!closing) tcp_client_on_recv(c, conn, error, bytes);
  } else if (op == &conn->send_op) {
    if (!closing) {
      net_lock(&s->lock);
      if (error) {
        __atomic_store_n(&s->failed, 1u, __ATOMIC_RELEASE);
      } else if (net_stream_on_sent(s, conn, bytes) && !conn->sending && c->fin_pending) {
        i32 fd = __atomic_load_n(&s->socket, __ATOMIC_ACQUIRE);
        if (fd != NET_INVALID_SOCKET) shutdown(fd, SHUT_WR);
      }
      net_unlock(&s->lock);
    }
  }
  // Every completion gives back its hold on the connection record, whichever branch ran. The hold
  // on the entity is separate and is dropped by tcp_client_dispatch.
  stream_conn_release(conn);
}

// ---------------------------------------------------------------------------------------------
// Accepted connections

static bool tcp_accepted_post_recv(TcpAccepted* a) {
  // Posts the one receive at the end of the buffered bytes. The caller must hold a reference and
  // no receive may be outstanding, since there is a single recv_op and a single write position.
  u32 received = __atomic_load_n(&a->received, __ATOMIC_ACQUIRE);
  u64 needed = (u64)received + NET_STREAM_IO_CHUNK;
  if (needed > a->recv_reserve || !os_mem_commit_to(a->recv_buf, a->recv_reserve, &a->recv_committed, needed)) {
    __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
    return false;
  }
  // Taken before posting because another worker may finish and release the operation before
  // net_op_post returns.
  __atomic_add_fetch(&a->refs, 1, __ATOMIC_ACQ_REL);
  NetOp* op = &a->recv_op;
  op->type = NET_OP_RECV;
  op->key = (OsEntity*)a;
  op->context = a;
  op->buffer = a->recv_buf + received;
  op->length = NET_STREAM_IO_CHUNK;
  // After os_tcp_close this is -1, which net_op_post refuses.
  op->fd = __atomic_load_n(&a->socket, __ATOMIC_ACQUIRE);
  u32 error = 0;
  if (!net_op_post(op, &error)) {
    __atomic_sub_fetch(&a->refs, 1, __ATOMIC_ACQ_REL);  // the caller holds another
    __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
    return false;
  }
  return true;
}

// Posts everything queued in one send (send_lock held).
static bool tcp_accepted_post_send(TcpAccepted* a) {
  __atomic_add_fetch(&a->refs, 1, __ATOMIC_ACQ_REL);
  NetOp* op = &a->send_op;
  op->type = NET_OP_SEND;
  op->key = (OsEntity*)a;
  op->context = a;
  op->buffer = a->send_buf + a->sent;
  // Bytes added while this send is in flight are left for the next one: with 3000 posted and 500
  // queued meanwhile, the completion posts the 500.
  op->length = a->queued - a->sent;
  op->fd = __atomic_load_n(&a->socket, __ATOMIC_ACQUIRE);
  u32 error = 0;
  if (!net_op_post(op, &error)) {
    __atomic_sub_fetch(&a->refs, 1, __ATOMIC_ACQ_REL);
    return false;
  }
  return true;
}

// Copies the bytes, so the caller's buffer is free on return. If they cannot be queued the whole
// connection fails, because going on would leave a gap in the stream.
bool tcp_accepted_send_raw(TcpAccepted* a, const void* bytes, u32 n) {
  if (n == 0) return true;
  net_lock(&a->send_lock);
  // Computed in 64 bits so that a large `n` cannot wrap past the reserve check.
  u64 needed = (u64)a->queued + n;
  bool ok = needed <= a->send_reserve && os_mem_commit_to(a->send_buf, a->send_reserve, &a->send_committed, needed);
  if (ok) {
    memcpy(a->send_buf + a->queued, bytes, n);
    a->queued += n;
    // One send runs at a time. While it does, new bytes are only queued, and its completion picks
    // them up.
    if (!a->sending) {
      a->sending = 1;
      ok = tcp_accepted_post_send(a);
      if (!ok) a->sending = 0;
    }
  }
  net_unlock(&a->send_lock);
  if (!ok) __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
  return ok;
}

// Call with recv_lock held: the read offsets are plain fields that os_tcp_recv advances under it.
static u32 tcp_accepted_unread(TcpAccepted* a) {
  if (a->tls) {
    TlsSession* s = a->session;
    return s ? __atomic_load_n(&s->plain_count, __ATOMIC_ACQUIRE) - s->plain_offset : 0;
  }
  return __atomic_load_n(&a->received, __ATOMIC_ACQUIRE) - a->read_offset;
}

// Moves unconsumed bytes to the front of the buffers. Allowed only while no receive is posted,
// because the kernel would be writing at a position computed before the move.
static void tcp_accepted_compact(TcpAccepted* a) {
  TlsSession* s = a->session;
  if (a->tls) {
    if (!s) return;
    net_lock(&s->lock);
    if (s->raw_consumed) {
      u32 received = __atomic_load_n(&a->received, __ATOMIC_ACQUIRE);
      // With 1000 raw bytes received and 700 consumed, the remaining 300 move to the front and the
      // next receive lands at offset 300. The ranges can overlap, hence memmove.
      u32 rest = received - s->raw_consumed;
      if (rest) memmove(a->recv_buf, a->recv_buf + s->raw_consumed, rest);
      __atomic_store_n(&a->received, rest, __ATOMIC_RELEASE);
      s->raw_consumed = 0;
    }
    net_unlock(&s->lock);
    net_lock(&a->recv_lock);
    buffer_compact_atomic(s->plain_buf, &s->plain_count, &s->plain_offset);
    net_unlock(&a->recv_lock);
    return;
  }
  net_lock(&a->recv_lock);
  buffer_compact_atomic(a->recv_buf, &a->received, &a->read_offset);
  net_unlock(&a->recv_lock);
}

void tcp_accepted_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  TcpAccepted* a = (TcpAccepted*)e;
  // Returning early leaks nothing: tcp_accepted_dispatch drops the operation's reference either
  // way.
  if (__atomic_load_n(&a->closed, __ATOMIC_ACQUIRE)) return;
  if (op == &a->recv_op) {
    if (error) {
      __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
      return;
    }
    if (bytes == 0) {
      // Set before the state, so a caller who sees the connection ended also gets `ended` from
      // os_tcp_recv once the bytes are drained.
      __atomic_store_n(&a->peer_closed, 1u, __ATOMIC_RELEASE);
      __atomic_store_n(&a->state, TCP_STATE_ENDED, __ATOMIC_RELEASE);
      return;
    }
    __atomic_add_fetch(&a->received, bytes, __ATOMIC_ACQ_REL);
    if (a->tls) {
      tls_server_process(a);
      // tls_server_process reports through `state`, so it is read again before another receive is
      // considered.
      u32 st = __atomic_load_n(&a->state, __ATOMIC_ACQUIRE);
      if (st == TCP_STATE_ENDED || st == TCP_STATE_FAILED) return;
    }
    tcp_accepted_compact(a);
    net_lock(&a->recv_lock);
    a->recv_paused = tcp_accepted_unread(a) >= TCP_RECV_PAUSE_BYTES;
    bool post = !a->recv_paused;
    net_unlock(&a->recv_lock);
    if (post) tcp_accepted_post_recv(a);
    return;
  }
  if (op == &a->send_op) {
    net_lock(&a->send_lock);
    if (error) {
      __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
    } else {
      a->sent += bytes;
      buffer_compact(a->send_buf, &a->queued, &a->sent);
      if (a->sent >= a->queued) {
        a->sending = 0;
        // The FIN that os_tcp_shutdown_send postponed while this send was running.
        if (a->shutdown_requested) shutdown(__atomic_load_n(&a->socket, __ATOMIC_ACQUIRE), SHUT_WR);
      } else if (!tcp_accepted_post_send(a)) {
        __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
      }
    }
    net_unlock(&a->send_lock);
  }
}

void tcp_accepted_release(TcpAccepted* a) {
  u32 left = __atomic_sub_fetch(&a->refs, 1, __ATOMIC_ACQ_REL);
  QX_ASSERTF(left != 0xFFFFFFFFu, "os entity released twice");
  if (left != 0) return;
  if (a->session) tls_session_free(a->session);  // also releases the listener's credentials
  i32 fd = __atomic_exchange_n(&a->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  if (a->recv_buf) os_mem_free(a->recv_buf, a->recv_reserve);
  if (a->send_buf) os_mem_free(a->send_buf, a->send_reserve);
  os_entity_free((OsEntity*)a);
}

// Takes over the socket in every outcome: null means it has been closed and the credentials
// released. A TLS connection whose session cannot be made is still returned, in the failed state,
// and must be closed by the caller.
TcpAccepted* tcp_accepted_create(i32 socket, bool tls, TlsServerCredentials* credentials) {
  TcpAccepted* a = (TcpAccepted*)os_entity_new(OS_ENTITY_TCP_ACCEPTED);
  if (!a) {
    net_socket_close(socket);
    tls_server_credentials_release(credentials);
    return nullptr;
  }
  a->tls = tls ? 1 : 0;
  a->socket = socket;
  a->recv_reserve = TCP_BUFFER_RESERVE;
  a->send_reserve = TCP_BUFFER_RESERVE;
  a->recv_buf = (u8*)os_mem_reserve(TCP_BUFFER_RESERVE);
  a->send_buf = (u8*)os_mem_reserve(TCP_BUFFER_RESERVE);
  a->refs = 1;
  u32 error = 0;
  if (!a->recv_buf || !a->send_buf || !net_socket_associate(socket, (OsEntity*)a, &error)) {
    tls_server_credentials_release(credentials);
    tcp_accepted_release(a);  // closes the socket and frees the buffers
    return nullptr;
  }
  if (!tls) {
    a->state = TCP_STATE_OPEN;
    tcp_accepted_post_recv(a);
    return a;
  }
  a->state = TCP_STATE_CONNECTING;
  a->session = credentials ? tls_server_session_create(credentials) : nullptr;
  if (!a->session) {
    tls_server_credentials_release(credentials);
    a->state = TCP_STATE_FAILED;
    return a;
  }
  // In TLS the client speaks first, so the server side only has to listen; the handshake then runs
  // from tls_server_process.
  tcp_accepted_post_recv(a);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Calls

u32 os_tcp_state(TcpConnection* conn) {
  // An ended connection still counts as open while unread bytes remain, so a caller that polls the
  // state does not drop the tail of the stream. A failure is reported at once, even with bytes
  // unread.
  OsEntity* e = (OsEntity*)conn;
  if (!e) return TCP_STATE_FAILED;
  if (e->kind == OS_ENTITY_TCP_CLIENT) {
    TcpClient* c = (TcpClient*)e;
    if (__atomic_load_n(&c->stream.failed, __ATOMIC_ACQUIRE)) return TCP_STATE_FAILED;
    u32 st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
    if (st != TCP_STATE_ENDED) return st;
    StreamConn* sc = __atomic_load_n(&c->stream.conn, __ATOMIC_ACQUIRE);
    if (!sc) return TCP_STATE_ENDED;
    net_lock(&c->recv_lock);
    u32 unread = tcp_client_unread(c, sc);
    net_unlock(&c->recv_lock);
    return unread ? TCP_STATE_OPEN : TCP_STATE_ENDED;
  }
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    u32 st = __atomic_load_n(&a->state, __ATOMIC_ACQUIRE);
    if (st != TCP_STATE_ENDED) return st;
    net_lock(&a->recv_lock);
    u32 unread = tcp_accepted_unread(a);
    net_unlock(&a->recv_lock);
    return unread ? TCP_STATE_OPEN : TCP_STATE_ENDED;
  }
  return TCP_STATE_FAILED;
}

// Never blocks. A return of 0 with `ended` at 0 means nothing has arrived yet; `ended` becomes 1
// only once the peer has finished and the buffer is empty.
u32 os_tcp_recv(TcpConnection* conn, void* buffer, u32 n, u32* ended) {
  if (ended) *ended = 0;
  OsEntity* e = (OsEntity*)conn;
  if (!e) {
    if (ended) *ended = 1;
    return 0;
  }
  if (e->kind == OS_ENTITY_TCP_CLIENT) {
    TcpClient* c = (TcpClient*)e;
    if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) return 0;
    StreamConn* sc = __atomic_load_n(&c->stream.conn, __ATOMIC_ACQUIRE);
    if (!sc) return 0;
    net_lock(&c->recv_lock);
    u32 unread = tcp_client_unread(c, sc);
    // With 10 bytes unread and room for 4, 4 are copied and 6 remain. A null buffer consumes
    // nothing, yet `ended` is still worked out.
    u32 k = unread < n ? unread : n;
    if (k && buffer) {
      if (c->stream.tls) {
        memcpy(buffer, sc->tls->plain_buf + sc->tls->plain_offset, k);
        sc->tls->plain_offset += k;
      } else {
        memcpy(buffer, sc->recv_buf + c->read_offset, k);
        c->read_offset += k;
      }
    } else {
      k = 0;
    }
    u32 remaining = unread - k;
    bool resume = c->recv_paused && remaining < TCP_RECV_PAUSE_BYTES;
    // Cleared under the lock, so of several readers only one restarts receiving.
    if (resume) c->recv_paused = 0;
    net_unlock(&c->recv_lock);
    if (ended) *ended = (__atomic_load_n(&c->peer_closed, __ATOMIC_ACQUIRE) && remaining == 0) ? 1 : 0;
    if (resume) {
      // Compacting is allowed here because a paused connection has no receive posted.
      tcp_client_compact(c, sc);
      net_stream_post_recv(&c->stream, sc);
    }
    return k;
  }
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    // Without a session no bytes can ever be decrypted, so the reader is told to stop.
    if (a->tls && !a->session) {
      if (ended) *ended = 1;
      return 0;
    }
    net_lock(&a->recv_lock);
    u32 unread = tcp_accepted_unread(a);
    u32 k = unread < n ? unread : n;
    if (k && buffer) {
      if (a->tls) {
        memcpy(buffer, a->session->plain_buf + a->session->plain_offset, k);
        a->session->plain_offset += k;
      } else {
        memcpy(buffer, a->recv_buf + a->read_offset, k);
        a->read_offset += k;
      }
    } else {
      k = 0;
    }
    u32 remaining = unread - k;
    bool resume = a->recv_paused && remaining < TCP_RECV_PAUSE_BYTES;
    if (resume) a->recv_paused = 0;
    net_unlock(&a->recv_lock);
    if (ended) *ended = (__atomic_load_n(&a->peer_closed, __ATOMIC_ACQUIRE) && remaining == 0) ? 1 : 0;
    if (resume) {
      tcp_accepted_compact(a);
      tcp_accepted_post_recv(a);
    }
    return k;
  }
  if (ended) *ended = 1;
  return 0;
}

u32 os_tcp_send_pending(TcpConnection* conn) {
  OsEntity* e = (OsEntity*)conn;
  if (!e) return 0;
  if (e->kind == OS_ENTITY_TCP_CLIENT) {
    TcpClient* c = (TcpClient*)e;
    u32 pending = 0;
    // Before opening, accepted bytes sit in the early buffer and not in the stream, so both counts
    // are added. The two locks are taken one after the other, never nested.
    if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
      net_lock(&c->early_lock);
      pending = c->early_queued;
      net_unlock(&c->early_lock);
    }
    net_lock_shared(&c->stream.lock);
    StreamConn* sc = __atomic_load_n(&c->stream.conn, __ATOMIC_ACQUIRE);
    if (sc) pending += sc->queued - sc->sent;
    net_unlock_shared(&c->stream.lock);
    return pending;
  }
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    net_lock_shared(&a->send_lock);
    u32 pending = a->queued - a->sent;
    net_unlock_shared(&a->send_lock);
    return pending;
  }
  return 0;
}

// Queues all of the bytes or none. False does not always mean a broken connection: it also reports
// too much unsent data, and os_tcp_state tells the two apart.
bool os_tcp_send(TcpConnection* conn, const void* bytes, u32 n) {
  OsEntity* e = (OsEntity*)conn;
  if (n == 0) return true;
  if (!e || !bytes) return false;
  if (e->kind == OS_ENTITY_TCP_CLIENT) {
    TcpClient* c = (TcpClient*)e;
    NetStream* s = &c->stream;
    if (__atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) return false;
    // The limit is tested before adding, so one call may overshoot it: a single byte below the
    // limit, 1000 more are still accepted.
    if (os_tcp_send_pending(conn) >= TCP_SEND_PENDING_LIMIT) return false;
    if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
      net_lock(&c->early_lock);
      // Tested again under early_lock because the connection may have opened since the first look.
      // The early buffer is then gone and the bytes belong in the stream.
      if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
        u64 needed = (u64)c->early_queued + n;
        bool ok = c->early_buf && needed <= TCP_BUFFER_RESERVE &&
                  os_mem_commit_to(c->early_buf, TCP_BUFFER_RESERVE, &c->early_committed, needed);
        if (ok) {
          memcpy(c->early_buf + c->early_queued, bytes, n);
          c->early_queued += n;
        }
        net_unlock(&c->early_lock);
        return ok;
      }
      net_unlock(&c->early_lock);
    }
    StreamConn* sc = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
    if (!sc) return false;
    return s->tls ? tls_send(s, sc, bytes, n) : net_stream_send(s, sc, bytes, n);
  }
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    // Only a failure blocks sending. After the peer has ended its side, this side may still write.
    if (__atomic_load_n(&a->state, __ATOMIC_ACQUIRE) == TCP_STATE_FAILED) return false;
    if (os_tcp_send_pending(conn) >= TCP_SEND_PENDING_LIMIT) return false;
    return a->tls ? tls_server_send(a, bytes, n) : tcp_accepted_send_raw(a, bytes, n);
  }
  return false;
}

void os_tcp_shutdown_send(TcpConnection* conn) {
  OsEntity* e = (OsEntity*)conn;
  if (!e) return;
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    // A TLS connection says goodbye with a close notification before its FIN, so the peer can
    // tell a finished stream from a cut one.
    if (a->tls) tls_server_close_notify(a);
    net_lock(&a->send_lock);
    a->shutdown_requested = 1;
    // With a send in flight the FIN waits for its completion, which checks shutdown_requested
    // under the same lock.
    if (!a->sending) shutdown(__atomic_load_n(&a->socket, __ATOMIC_ACQUIRE), SHUT_WR);
    net_unlock(&a->send_lock);
    return;
  }
  if (e->kind != OS_ENTITY_TCP_CLIENT) return;
  TcpClient* c = (TcpClient*)e;
  if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
    net_lock(&c->early_lock);
    if (!__atomic_load_n(&c->connected, __ATOMIC_ACQUIRE)) {
      c->shutdown_after_open = 1;
      net_unlock(&c->early_lock);
      return;
    }
    net_unlock(&c->early_lock);
  }
  tcp_client_shutdown(c);
}

void os_tcp_close(TcpConnection* conn) {
  OsEntity* e = (OsEntity*)conn;
  if (!e) return;
  if (e->kind == OS_ENTITY_TCP_CLIENT) {
    TcpClient* c = (TcpClient*)e;
    // Set before the abort so that completions it causes are ignored by the handler.
    __atomic_store_n(&c->stream.closing, 1u, __ATOMIC_SEQ_CST);
    net_lookup_cancel(&c->lookup);
    net_stream_abort(&c->stream);
    // Comes last: if no completion is outstanding, this frees the record.
    tcp_client_release(e);
    return;
  }
  if (e->kind == OS_ENTITY_TCP_ACCEPTED) {
    TcpAccepted* a = (TcpAccepted*)e;
    // Set before the socket is closed, because the cancelled operations may reach a worker at once
    // and must find the flag.
    __atomic_store_n(&a->closed, 1u, __ATOMIC_RELEASE);
    i32 fd = __atomic_exchange_n(&a->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (fd != NET_INVALID_SOCKET) net_socket_close(fd);  // its I/O completes with 995
    tcp_accepted_release(a);
  }
}

u32 os_tcp_peer_address(TcpConnection* conn, char* buffer, u32 n) {
  // Emptied first, so each failure below leaves a valid empty string.
  if (buffer && n) buffer[0] = 0;
  OsEntity* e = (OsEntity*)conn;
  if (!e || !buffer || n == 0) return 0;
  i32 fd = NET_INVALID_SOCKET;
  if (e->kind == OS_ENTITY_TCP_CLIENT) fd = __atomic_load_n(&((TcpClient*)e)->stream.socket, __ATOMIC_ACQUIRE);
  else if (e->kind == OS_ENTITY_TCP_ACCEPTED) fd = __atomic_load_n(&((TcpAccepted*)e)->socket, __ATOMIC_ACQUIRE);
  if (fd == NET_INVALID_SOCKET) return 0;
  sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  if (getpeername(fd, (sockaddr*)&peer, &len) != 0) return 0;
  char text[65];
  const void* src = peer.ss_family == AF_INET6 ? (const void*)&((sockaddr_in6*)&peer)->sin6_addr
                                               : (const void*)&((sockaddr_in*)&peer)->sin_addr;
  if (!inet_ntop(peer.ss_family, src, text, sizeof(text))) return 0;
  u32 k = cstr_len(text);
  // Truncates to fit: a 12-character address with `n` of 8 gives 7 characters and the terminator,
  // and 7 is returned.
  if (k > n - 1) k = n - 1;
  memcpy(buffer, text, k);
  buffer[k] = 0;
  return k;
}
