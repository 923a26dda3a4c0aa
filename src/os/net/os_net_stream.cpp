/*
 * Runs the outgoing connection of a stream owner, from racing attempts over its resolved addresses
 * to receives and queued sends on the winning socket. stream_connect_next posts attempts; their
 * completions and the attempt timer come back here to pick the winner, start the next address or
 * report failure once to the owner. The winner's socket moves into the NetStream, where
 * net_stream_post_recv and net_stream_send use it. Each posted operation and the armed timer hold
 * two references, one on the owner (counted in stream->refs) and one on the StreamConn, so both
 * outlive I/O still pending after a close or reset. When both locks are needed, stream->lock is
 * taken before conn->lock.
 */
#include "os/net/os_net_stream.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "os/core/os_log.h"
#include "os/net/os_tls.h"

// ---------------------------------------------------------------------------------------------
// Owner kinds

static const NetStreamOwnerOps* g_owner_ops[16];

// The table keeps the pointer, not a copy, so ops must stay valid while owners of this kind exist.
// The release store pairs with the acquire load in net_stream_owner_ops, so a reader that sees the
// pointer also sees the filled-in functions. A kind of 16 or more is ignored.
void net_stream_set_owner_ops(u32 kind, const NetStreamOwnerOps* ops) {
  if (kind < array_count(g_owner_ops)) __atomic_store_n(&g_owner_ops[kind], ops, __ATOMIC_RELEASE);
}

const NetStreamOwnerOps* net_stream_owner_ops(u32 kind) {
  if (kind >= array_count(g_owner_ops)) return nullptr;
  return __atomic_load_n(&g_owner_ops[kind], __ATOMIC_ACQUIRE);
}

// The kind must still have its operations installed: unlike net_stream_owner_fail, which skips an
// unknown kind, this asserts, because a reference that cannot be dropped means broken counting.
void net_stream_owner_release(OsEntity* owner) {
  const NetStreamOwnerOps* ops = net_stream_owner_ops(owner->kind);
  QX_ASSERTF(ops != nullptr, "os entity released twice");
  ops->release(owner);
}

void net_stream_owner_fail(OsEntity* owner, u32 code) {
  const NetStreamOwnerOps* ops = net_stream_owner_ops(owner->kind);
  if (ops) ops->fail(owner, code);
}

// stream->refs is the owner entity's own count, so each reference added here is matched by
// net_stream_owner_release or by a plain decrement where another reference is known to remain.
static void net_stream_addref(NetStream* stream) { __atomic_add_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL); }

// ---------------------------------------------------------------------------------------------
// Buffers

void buffer_compact(u8* buffer, u32* count, u32* offset) {
  u32 c = *count, o = *offset;
  // Moving only when the rest is no longer than the used prefix keeps the bytes copied at or below
  // the bytes already used. With count 100, offset 40 leaves 60 and nothing moves; offset 60
  // leaves 40, which go to the front, giving count 40 and offset 0. An offset equal to count
  // resets both to 0 without a copy, and an offset past count is left alone.
  if (o > c || o < c - o) return;
  u32 rest = c - o;
  if (rest) memmove(buffer, buffer + o, rest);
  *count = rest;
  *offset = 0;
}

void buffer_compact_atomic(u8* buffer, u32* count, u32* offset) {
  u32 o = *offset;
  if (o == 0) return;
  u32 c = __atomic_load_n(count, __ATOMIC_ACQUIRE);
  if (o > c || o < c - o) return;
  u32 rest = c - o;
  if (rest) memmove(buffer, buffer + o, rest);
  // This overwrites count instead of subtracting from it, so nothing may add bytes between the
  // load above and here. offset is a plain variable and belongs to the calling thread.
  __atomic_exchange_n(count, rest, __ATOMIC_ACQ_REL);
  *offset = 0;
}

// ---------------------------------------------------------------------------------------------
// Connections

StreamConn* stream_conn_create(u64 recv_reserve) {
  if (recv_reserve == 0) recv_reserve = NET_STREAM_DEFAULT_RESERVE;
  StreamConn* conn = (StreamConn*)os_mem_alloc(sizeof(StreamConn));
  if (!conn) return nullptr;
  conn->recv_buf = (u8*)os_mem_reserve(recv_reserve);
  conn->send_buf = (u8*)os_mem_reserve(NET_STREAM_SEND_RESERVE);
  // The record comes zeroed, so a reservation that failed is null here and only the one that
  // succeeded is given back.
  if (!conn->recv_buf || !conn->send_buf) {
    if (conn->recv_buf) os_mem_free(conn->recv_buf, recv_reserve);
    if (conn->send_buf) os_mem_free(conn->send_buf, NET_STREAM_SEND_RESERVE);
    os_mem_free(conn, sizeof(StreamConn));
    return nullptr;
  }
  conn->recv_reserve = recv_reserve;
  conn->send_reserve = NET_STREAM_SEND_RESERVE;
  conn->recv_op.context = conn;
  conn->send_op.context = conn;
  // Slot 0 is a valid winner and 0 a valid descriptor, so the zeroed record needs these explicit
  // "none" values.
  conn->winner = -1;
  for (u32 i = 0; i < NET_STREAM_MAX_ADDRESSES; i++) {
    conn->attempts[i].socket = NET_INVALID_SOCKET;
    conn->attempts[i].op.context = conn;
  }
  conn->refs = 1;
  return conn;
}

void stream_conn_addref(StreamConn* conn) { __atomic_add_fetch(&conn->refs, 1, __ATOMIC_ACQ_REL); }

void stream_conn_release(StreamConn* conn) {
  if (!conn) return;
  // An armed timer and each posted operation hold a reference, so at zero none of them can still
  // reach the buffers, the TLS session or the timer.
  if (__atomic_sub_fetch(&conn->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (conn->timer) net_timer_close(conn->timer);
  if (conn->tls) tls_session_free(conn->tls);
  for (u32 i = 0; i < NET_STREAM_MAX_ADDRESSES; i++) {
    if (conn->attempts[i].socket != NET_INVALID_SOCKET) net_socket_close(conn->attempts[i].socket);
  }
  os_mem_free(conn->recv_buf, conn->recv_reserve);
  os_mem_free(conn->send_buf, conn->send_reserve);
  os_mem_free(conn, sizeof(StreamConn));
}

// Takes conn->lock itself, so the caller must not hold it. in_flight stays as it is, since each
// closed attempt still completes and counts itself down. A slot is cleared before its socket is
// closed, which tells that completion there is nothing left to close.
void stream_conn_close_attempts(StreamConn* conn) {
  if (!conn) return;
  net_lock(&conn->lock);
  for (u32 i = 0; i < NET_STREAM_MAX_ADDRESSES; i++) {
    i32 fd = conn->attempts[i].socket;
    if (fd == NET_INVALID_SOCKET) continue;
    conn->attempts[i].socket = NET_INVALID_SOCKET;
    net_socket_close(fd);  // its pending connect completes with 995
  }
  net_unlock(&conn->lock);
}

bool stream_conn_all_failed(StreamConn* conn) {
  // A connection with no addresses passes this test at once. failure_reported lets just one caller
  // see true, so the owner's fail step runs once even if a completion and the timer both find the
  // race lost.
  if (conn->winner == -1 && conn->in_flight == 0 && conn->next_address >= conn->address_count &&
      !conn->failure_reported) {
    conn->failure_reported = 1;
    return true;
  }
  return false;
}

u32 stream_conn_failure_code(const StreamConn* conn) {
  // Only the most recent error counts: if one address timed out and a later one was refused, the
  // result is NET_STREAM_FAIL_NOT_CONNECTED.
  return (conn->last_error == NET_WSAETIMEDOUT || conn->last_error == NET_ERROR_SEM_TIMEOUT)
             ? NET_STREAM_FAIL_TIMED_OUT
             : NET_STREAM_FAIL_NOT_CONNECTED;
}

// Binds a fresh attempt socket to its family's any-address, port 0.
static bool stream_bind_any(i32 fd, i32 family) {
  sockaddr_storage any;
  memset(&any, 0, sizeof(any));
  socklen_t len;
  if (family == AF_INET6) {
    ((sockaddr_in6*)&any)->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    ((sockaddr_in*)&any)->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  return bind(fd, (sockaddr*)&any, len) == 0;
}

static u32 g_stream_attempt_delay_ms = NET_STREAM_ATTEMPT_DELAY_MS;

void net_stream_set_attempt_delay_ms(u32 ms) { __atomic_store_n(&g_stream_attempt_delay_ms, ms, __ATOMIC_RELAXED); }

// Once the race is decided (won, all failed, or closed) the attempt timer has nothing left to
// start: stop it so that it does not hold the connection until it would have fired. Called under
// conn->lock; true when the caller must drop the timer's references after unlocking.
static bool stream_conn_stop_timer(StreamConn* conn) {
  // A failed disarm leaves timer_armed set and the references alone, because stream_connect_timer
  // then clears the flag and drops them itself.
  if (!conn->timer_armed || !net_timer_disarm(conn->timer)) return false;
  conn->timer_armed = 0;
  return true;
}

static void stream_conn_drop_timer_refs(OsEntity* owner, StreamConn* conn) {
  // Must run after conn->lock is released, since either call may drop the last reference and free
  // what the lock lives in.
  stream_conn_release(conn);
  net_stream_owner_release(owner);
}

void stream_connect_next(OsEntity* owner, NetStream* stream, StreamConn* conn) {
  // Starts at most one attempt per call; an address that fails before its connect is posted is
  // skipped at once. With three addresses where the first socket cannot be opened, the second is
  // posted, next_address ends at 2, in_flight rises by one and the timer is armed for the third.
  while (conn->next_address < conn->address_count) {
    u32 i = conn->next_address++;
    sa_family_t family;
    memcpy(&family, conn->addresses[i], sizeof(family));
    u32 error = 0;
    i32 fd = net_socket_open(family, &error);
    if (fd < 0) {
      conn->last_error = error;
      continue;
    }
    int one = 1;
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
    if (ok && conn->max_rt_seconds) {
      // TCP_MAXRT's counterpart: the longest time sent data (or the SYN) may stay unacknowledged.
      unsigned int ms = conn->max_rt_seconds * 1000u;
      ok = setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms)) == 0;
    }
    if (!ok || !stream_bind_any(fd, family)) {
      // errno is read before the close, which may change it.
      conn->last_error = net_error_from_errno(errno);
      net_socket_close(fd);
      continue;
    }
    if (!net_socket_associate(fd, owner, &error)) {
      conn->last_error = error;
      net_socket_close(fd);
      continue;
    }
    StreamAttempt* slot = &conn->attempts[i];
    // next_address only grows, so each slot is filled once per connection and this cannot wipe an
    // operation that is still posted.
    memset(&slot->op, 0, sizeof(slot->op));
    slot->op.type = NET_OP_CONNECT;
    slot->op.key = owner;
    slot->op.context = conn;
    slot->op.buffer = conn->addresses[i];
    slot->op.length = conn->address_lengths[i];
    slot->op.fd = fd;
    slot->socket = fd;
    // Both references are taken before the post, because the completion may run on another thread
    // before net_op_post returns.
    net_stream_addref(stream);
    stream_conn_addref(conn);
    if (net_op_post(&slot->op, &error)) {
      // Its completion takes this lock before it counts down, so counting after the post is safe.
      conn->in_flight++;
      break;
    }
    conn->last_error = error;
    slot->socket = NET_INVALID_SOCKET;
    net_socket_close(fd);
    __atomic_sub_fetch(&conn->refs, 1, __ATOMIC_ACQ_REL);     // the caller holds another
    __atomic_sub_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL);   // the caller holds another
  }
  // timer_armed stands for exactly one pair of references, so a timer that is already armed is not
  // armed again. If arming fails, the remaining addresses are still tried as running attempts
  // fail.
  if (conn->next_address < conn->address_count && conn->timer && !conn->timer_armed) {
    net_stream_addref(stream);
    stream_conn_addref(conn);
    conn->timer_armed = 1;
    if (!net_timer_arm(conn->timer, __atomic_load_n(&g_stream_attempt_delay_ms, __ATOMIC_RELAXED))) {
      conn->timer_armed = 0;
      __atomic_sub_fetch(&conn->refs, 1, __ATOMIC_ACQ_REL);
      __atomic_sub_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL);
    }
  }
}

bool stream_connect_complete(OsEntity* owner, NetStream* stream, StreamConn* conn, u32 slot, u32 error) {
  u32 closing = __atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE);
  net_lock(&conn->lock);
  conn->in_flight--;
  // The slot is invalid if stream_conn_close_attempts got here first; that socket is already
  // closed, so it can neither win nor be closed again.
  i32 fd = conn->attempts[slot].socket;
  conn->attempts[slot].socket = NET_INVALID_SOCKET;
  if (error == 0 && !closing && conn->winner == -1 && fd != NET_INVALID_SOCKET) {
    conn->winner = (i32)slot;
    bool stopped = stream_conn_stop_timer(conn);
    // Unlocked before the losers are closed, as stream_conn_close_attempts takes the same lock.
    // The winner's slot is already cleared, so its socket survives that call.
    net_unlock(&conn->lock);
    if (stopped) stream_conn_drop_timer_refs(owner, conn);  // the caller holds its own references
    stream_conn_close_attempts(conn);
    __atomic_store_n(&stream->socket, fd, __ATOMIC_RELEASE);
    // closing may have been set after the check at the top, and net_stream_abort may have run
    // before the socket was published. The exchange on both sides lets just one of them get the
    // descriptor and close it.
    if (__atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE)) {
      i32 back = __atomic_exchange_n(&stream->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
      if (back != NET_INVALID_SOCKET) net_socket_close(back);
      return false;
    }
    return true;
  }
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  // An aborted connect comes from closing the socket here, so it must not hide the real error that
  // picks the failure code.
  if (error != 0 && error != NET_ERROR_OPERATION_ABORTED) conn->last_error = error;
  if (closing || conn->winner != -1) {
    bool stopped = stream_conn_stop_timer(conn);
    net_unlock(&conn->lock);
    if (stopped) stream_conn_drop_timer_refs(owner, conn);
    return false;
  }
  // A failure moves on to the next address without waiting for the timer. The all-failed test has
  // to come after it, since this call may post an attempt or use up the remaining addresses.
  stream_connect_next(owner, stream, conn);
  bool report = stream_conn_all_failed(conn);
  bool stopped = report && stream_conn_stop_timer(conn);
  u32 code = stream_conn_failure_code(conn);
  net_unlock(&conn->lock);
  if (stopped) stream_conn_drop_timer_refs(owner, conn);
  // Called with conn->lock released, so the owner's fail step can close the attempts, which takes
  // that lock.
  if (report) net_stream_owner_fail(owner, code);
  return false;
}

void stream_connect_timer(void* context) {
  StreamConn* conn = (StreamConn*)context;
  OsEntity* owner = conn->owner;
  const NetStreamOwnerOps* ops = net_stream_owner_ops(owner->kind);
  NetStream* stream = ops->stream(owner);
  net_lock(&conn->lock);
  conn->timer_armed = 0;
  bool report = false;
  // net_stream_reset may have swapped in another connection while this timer was pending; a
  // replaced connection must not start new attempts.
  if (conn->winner == -1 && !__atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE) &&
      __atomic_load_n(&stream->conn, __ATOMIC_ACQUIRE) == conn) {
    stream_connect_next(owner, stream, conn);
    report = stream_conn_all_failed(conn);
  }
  u32 code = stream_conn_failure_code(conn);
  net_unlock(&conn->lock);
  if (report) net_stream_owner_fail(owner, code);
  // These are the references taken when the timer was armed. owner was copied to a local, so it
  // stays usable even if this frees conn.
  stream_conn_release(conn);
  net_stream_owner_release(owner);
}

// ---------------------------------------------------------------------------------------------
// Streams

bool net_stream_init(NetStream* stream) {
  stream->socket = NET_INVALID_SOCKET;
  stream->lock.word = 0;
  StreamConn* conn = stream_conn_create(stream->recv_reserve);
  __atomic_store_n(&stream->conn, conn, __ATOMIC_RELEASE);
  return conn != nullptr;
}

StreamConn* net_stream_reset(NetStream* stream) {
  // If creation fails, the null is still swapped in and returned, so the stream has no connection
  // and the caller must check.
  StreamConn* fresh = stream_conn_create(stream->recv_reserve);
  net_lock(&stream->lock);
  i32 fd = __atomic_exchange_n(&stream->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  StreamConn* old = __atomic_exchange_n(&stream->conn, fresh, __ATOMIC_ACQ_REL);
  __atomic_store_n(&stream->failed, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&stream->closing, 0u, __ATOMIC_RELEASE);
  net_unlock(&stream->lock);
  if (old) {
    stream_conn_close_attempts(old);
    // Operations still posted on the old connection keep their own references, so its buffers last
    // until the final completion.
    stream_conn_release(old);
  }
  return fresh;
}

void net_stream_abort(NetStream* stream) {
  i32 fd = __atomic_exchange_n(&stream->socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);  // cancels its I/O (995) and closes it
  // The shared lock keeps net_stream_reset from swapping out and releasing conn while its attempts
  // are being closed. The exchange above makes a second abort find no socket.
  net_lock_shared(&stream->lock);
  StreamConn* conn = __atomic_load_n(&stream->conn, __ATOMIC_ACQUIRE);
  if (conn) stream_conn_close_attempts(conn);
  net_unlock_shared(&stream->lock);
}

// Fills the connection's receive or send operation on the stream's socket; the operation holds a
// reference to the stream's owner and one to the connection from here on.
static NetOp* net_stream_take_op(NetStream* stream, StreamConn* conn, NetOp* op, u32 type, u8* buffer, u32 length) {
  net_stream_addref(stream);
  stream_conn_addref(conn);
  // The operation is embedded in the connection and reused, so a direction may have just one
  // outstanding at a time. conn->owner must be set by now.
  op->type = type;
  op->key = conn->owner;
  op->context = conn;
  op->buffer = buffer;
  op->length = length;
  op->fd = __atomic_load_n(&stream->socket, __ATOMIC_ACQUIRE);
  return op;
}

bool net_stream_post_recv(NetStream* stream, StreamConn* conn) {
  u64 received = __atomic_load_n(&conn->received, __ATOMIC_ACQUIRE);
  u64 needed = received + NET_STREAM_IO_CHUNK;
  // A full chunk must fit even if less data arrives. With the default 0x10000000 reservation, the
  // last accepted value of received is 0x0FFF0000; beyond that the stream is marked failed.
  if (needed > conn->recv_reserve || !os_mem_commit_to(conn->recv_buf, conn->recv_reserve, &conn->recv_committed, needed)) {
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    return false;
  }
  NetOp* op = net_stream_take_op(stream, conn, &conn->recv_op, NET_OP_RECV, conn->recv_buf + received, NET_STREAM_IO_CHUNK);
  u32 error = 0;
  if (!net_op_post(op, &error)) {
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    stream_conn_release(conn);
    net_stream_owner_release(conn->owner);
    return false;
  }
  return true;
}

bool net_stream_post_send(NetStream* stream, StreamConn* conn) {
  u32 n = conn->queued - conn->sent;
  if (n > NET_STREAM_IO_CHUNK) n = NET_STREAM_IO_CHUNK;
  NetOp* op = net_stream_take_op(stream, conn, &conn->send_op, NET_OP_SEND, conn->send_buf + conn->sent, n);
  u32 error = 0;
  if (!net_op_post(op, &error)) {
    __atomic_sub_fetch(&conn->refs, 1, __ATOMIC_ACQ_REL);    // the stream holds another
    __atomic_sub_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL);  // the caller holds another
    return false;
  }
  return true;
}

bool net_stream_send(NetStream* stream, StreamConn* conn, const void* bytes, u32 n) {
  if (n == 0) return true;
  net_lock(&stream->lock);
  // Added in 64 bits so that a large n cannot wrap around and pass the reservation check.
  u64 needed = (u64)conn->queued + n;
  if (needed > conn->send_reserve || !os_mem_commit_to(conn->send_buf, conn->send_reserve, &conn->send_committed, needed)) {
    net_unlock(&stream->lock);
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    return false;
  }
  memcpy(conn->send_buf + conn->queued, bytes, n);
  conn->queued += n;
  // While a send is posted, new bytes are just appended; net_stream_on_sent picks them up under
  // the same lock. Starting a second one here would overwrite the send_op in use.
  if (!conn->sending) {
    conn->sending = 1;
    if (!net_stream_post_send(stream, conn)) {
      conn->sending = 0;
      net_unlock(&stream->lock);
      __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
      return false;
    }
  }
  net_unlock(&stream->lock);
  return true;
}

bool net_stream_on_sent(NetStream* stream, StreamConn* conn, u32 bytes) {
  conn->sent += bytes;
  // No send is posted at this point, so the bytes may move. For 150000 queued bytes sent in full
  // pieces, the first 65536 leave 84464 and nothing moves; after the second, the last 18928 go to
  // the front and are posted from offset 0. A partial send just leaves more for the next post.
  buffer_compact(conn->send_buf, &conn->queued, &conn->sent);
  if (conn->sent >= conn->queued) {
    conn->sending = 0;
    return true;
  }
  if (!net_stream_post_send(stream, conn)) {
    conn->sending = 0;
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    return false;
  }
  return true;
}
