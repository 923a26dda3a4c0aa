// The network workers: one epoll reactor served by 1 to 4 threads. A socket is associated with
// the entity that owns it (the completion key); operations (receive, send, connect, accept) are
// posted on it and, once the socket is ready, a worker performs the non-blocking call and hands
// the result to the owner kind's completion handler as (entity, operation, error, bytes). Errors
// are the Windows socket error numbers the handlers compare against (995 for a cancelled
// operation), mapped from errno in one place (net_error_from_errno). One-shot timers run on
// timerfd through the same workers.
#pragma once

#include "os/core/os_core.h"

// ---------------------------------------------------------------------------------------------
// Records

// Error numbers handed to completion handlers (Windows values; 0 is success).
static constexpr u32 NET_ERROR_SEM_TIMEOUT = 121;
static constexpr u32 NET_ERROR_GEN_FAILURE = 31;
static constexpr u32 NET_ERROR_OPERATION_ABORTED = 995;
static constexpr u32 NET_ERROR_IO_PENDING = 997;
static constexpr u32 NET_WSAEINTR = 10004;
static constexpr u32 NET_WSAEACCES = 10013;
static constexpr u32 NET_WSAEINVAL = 10022;
static constexpr u32 NET_WSAEMFILE = 10024;
static constexpr u32 NET_WSAEWOULDBLOCK = 10035;
static constexpr u32 NET_WSAENOTSOCK = 10038;
static constexpr u32 NET_WSAEAFNOSUPPORT = 10047;
static constexpr u32 NET_WSAEADDRINUSE = 10048;
static constexpr u32 NET_WSAEADDRNOTAVAIL = 10049;
static constexpr u32 NET_WSAENETDOWN = 10050;
static constexpr u32 NET_WSAENETUNREACH = 10051;
static constexpr u32 NET_WSAECONNABORTED = 10053;
static constexpr u32 NET_WSAECONNRESET = 10054;
static constexpr u32 NET_WSAENOBUFS = 10055;
static constexpr u32 NET_WSAENOTCONN = 10057;
static constexpr u32 NET_WSAESHUTDOWN = 10058;
static constexpr u32 NET_WSAETIMEDOUT = 10060;
static constexpr u32 NET_WSAECONNREFUSED = 10061;
static constexpr u32 NET_WSAEHOSTUNREACH = 10065;
static constexpr u32 NET_WSA_E_CANCELLED = 10111;
static constexpr u32 NET_WSAHOST_NOT_FOUND = 11001;
static constexpr u32 NET_WSATRY_AGAIN = 11002;

static constexpr i32 NET_INVALID_SOCKET = -1;
// Worker threads: the processor count clamped to this range.
static constexpr u32 NET_WORKERS_MIN = 1;
static constexpr u32 NET_WORKERS_MAX = 4;

// A small lock (one futex word). The shared forms take it exclusively: every holder is short.
struct NetLock {
  u32 word;  // 0 free, 1 held, 2 held with waiters
};

enum NetOpType : u32 {
  NET_OP_NONE = 0,
  NET_OP_RECV = 1,     // one recv of up to `length` bytes into `buffer`
  NET_OP_SEND = 2,     // send all `length` bytes of `buffer` (completes when every byte is out)
  NET_OP_CONNECT = 3,  // connect to the socket address in `buffer` (`length` bytes)
  NET_OP_ACCEPT = 4,   // accept one connection; the new socket lands in `accepted`
};

// One operation posted on a socket: this layer's OVERLAPPED. It lives inside its owner's record
// until it completes; which record field it is tells the handler which operation completed.
struct NetOp {
  NetOp* next;       // queue link while pending or completed-and-queued
  OsEntity* key;     // the completion key: the entity the socket is associated with
  void* context;     // the record the operation belongs to (e.g. its StreamConn)
  u8* buffer;        // receive/send bytes, or the connect target's socket address
  u32 length;        // bytes to receive/send, or the socket address length
  u32 done;          // bytes sent so far; connect: 1 once the call has been started
  i32 fd;            // the socket the operation runs on
  i32 accepted;      // accept: the accepted socket after success
  u32 type;          // NetOpType
  u32 error;         // result: 0 or a Windows error number
  u32 bytes;         // result: bytes moved
  u32 pad;
};

// The completion handler of an entity kind: the kind's handler followed by dropping the
// reference the operation held (the worker's dispatch step for that kind).
typedef void (*NetCompletionFn)(OsEntity* entity, NetOp* op, u32 error, u32 bytes);
typedef void (*NetTimerFn)(void* context);

struct NetTimer;  // a one-shot timer on timerfd

// ---------------------------------------------------------------------------------------------
// Locks

void net_lock(NetLock* lock);
void net_unlock(NetLock* lock);
static inline void net_lock_shared(NetLock* lock) { net_lock(lock); }
static inline void net_unlock_shared(NetLock* lock) { net_unlock(lock); }

// ---------------------------------------------------------------------------------------------
// Start-up

// The sockets step of os_init. Linux sockets need no start-up and sends never raise SIGPIPE, so
// it only answers true; networking itself starts on first use (os_net_start).
bool os_net_init(void);
// Starts the reactor and its workers once; true while networking runs. Thread-safe.
bool os_net_start(void);
// Workers started (0 before os_net_start).
u32 os_net_worker_count(void);
// Installs the completion handler of an entity kind (kinds below 16). The stream owners of this
// folder install theirs at start; the HTTP and WebSocket clients install kinds 5 and 9.
void os_net_set_kind_handler(u32 kind, NetCompletionFn fn);

// ---------------------------------------------------------------------------------------------
// Sockets and operations

// Maps an errno value to the Windows error number the handlers compare against.
u32 net_error_from_errno(int error);
// A non-blocking, close-on-exec TCP socket of the family (AF_INET/AF_INET6); -1 with *error set.
i32 net_socket_open(i32 family, u32* error);
// Associates a socket with the workers under the completion key; false (with *error) when it
// cannot be watched.
bool net_socket_associate(i32 fd, OsEntity* key, u32* error);
// Posts an operation whose fields (type, key, context, buffer, length, fd) are filled. It
// completes on a worker, never inside this call. False (with *error) when the socket is not
// associated with op->key; nothing was posted then.
bool net_op_post(NetOp* op, u32* error);
// Completes every pending operation of the socket with error 995 (CancelIoEx).
void net_socket_cancel(i32 fd);
// Cancels the pending operations (995), stops watching the socket and closes it.
void net_socket_close(i32 fd);

// ---------------------------------------------------------------------------------------------
// Timers

// A one-shot timer whose callback runs on a worker; null on failure (error in *error).
NetTimer* net_timer_create(NetTimerFn fn, void* context, u32* error);
// Arms (or re-arms, after it fired) the timer to fire once after `due_ms` milliseconds.
bool net_timer_arm(NetTimer* timer, u64 due_ms);
// Stops an armed timer before it fires. True when its callback will not run for this arming (the
// caller then drops what the callback would have dropped); false when it already fired.
bool net_timer_disarm(NetTimer* timer);
// Closes the timer. True when its callback will not run (it had not fired); false when it fired
// and its callback runs or has run. Safe to call from inside the callback.
bool net_timer_close(NetTimer* timer);
