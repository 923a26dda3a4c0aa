// The reactor behind the network workers. Each watched descriptor has a slot in a table indexed
// by the descriptor number: its pending reads (receive, accept) and writes (send, connect) for a
// socket, or its callback for a timer. Sockets are watched edge-triggered; an operation is tried
// when it is posted onto an empty queue and again on every readiness edge, under the slot's
// lock, so a close (which closes the descriptor under the same lock) never races a system call.
// Operations that finish outside a worker (immediately, or cancelled) go through a completion
// queue that the workers drain, so handlers always run on a worker.
#include "os/net/os_net_worker.h"

#include <errno.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Locks

static void net_futex_wait(u32* word, u32 expected) {
  // The kernel sleeps only while the word still equals `expected`, so an unlock that slips in just
  // before the call is not missed. The wait can also end early or for no reason; the result is
  // ignored because net_lock re-reads the word after every return.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
static void net_futex_wake_one(u32* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Takes the lock in three steps: one attempt, 64 short spins, then sleep. Not recursive: a holder
// that calls it again sleeps for good, which is why workers release a slot before they run
// handlers.
void net_lock(NetLock* lock) {
  u32 c = 0;
  if (__atomic_compare_exchange_n(&lock->word, &c, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  for (u32 spin = 0; spin < 64; spin++) {
    __builtin_ia32_pause();
    c = 0;
    if (__atomic_compare_exchange_n(&lock->word, &c, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  }
  // Writing 2 announces a waiter and tries to take the lock at once: an old value of 0 means it
  // was free and is now ours. If the last attempt already saw 2, the mark is in place and the
  // thread goes straight to sleep.
  if (c != 2) c = __atomic_exchange_n(&lock->word, 2u, __ATOMIC_ACQUIRE);
  while (c != 0) {
    net_futex_wait(&lock->word, 2);
    // A woken thread takes the lock with 2, not 1, because it cannot know whether others still
    // sleep. The price is at most one needless wake; with 1, the next unlock would skip a thread
    // that is waiting.
    c = __atomic_exchange_n(&lock->word, 2u, __ATOMIC_ACQUIRE);
  }
}

void net_unlock(NetLock* lock) {
  // An old value of 1 means nobody slept, so the uncontended path makes no system call.
  if (__atomic_exchange_n(&lock->word, 0u, __ATOMIC_RELEASE) == 2) net_futex_wake_one(&lock->word);
}

// ---------------------------------------------------------------------------------------------
// Errors

u32 net_error_from_errno(int e) {
  // Several errno values share one number (EPIPE and ESHUTDOWN both give 10058), so the mapping
  // cannot be reversed. Anything unlisted becomes 31.
  switch (e) {
    case 0: return 0;
    case ECANCELED: return NET_ERROR_OPERATION_ABORTED;
    case EINTR: return NET_WSAEINTR;
    case EACCES:
    case EPERM: return NET_WSAEACCES;
    case EINVAL: return NET_WSAEINVAL;
    case EMFILE:
    case ENFILE: return NET_WSAEMFILE;
    case EAGAIN: return NET_WSAEWOULDBLOCK;
    case EBADF:
    case ENOTSOCK: return NET_WSAENOTSOCK;
    case EAFNOSUPPORT: return NET_WSAEAFNOSUPPORT;
    case EADDRINUSE: return NET_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return NET_WSAEADDRNOTAVAIL;
    case ENETDOWN: return NET_WSAENETDOWN;
    case ENETUNREACH: return NET_WSAENETUNREACH;
    case ECONNABORTED: return NET_WSAECONNABORTED;
    case ECONNRESET: return NET_WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return NET_WSAENOBUFS;
    case ENOTCONN: return NET_WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN: return NET_WSAESHUTDOWN;
    case ETIMEDOUT: return NET_WSAETIMEDOUT;
    case ECONNREFUSED: return NET_WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN: return NET_WSAEHOSTUNREACH;
    default: return NET_ERROR_GEN_FAILURE;
  }
}

// ---------------------------------------------------------------------------------------------
// State

enum NetSlotKind : u32 { NET_SLOT_FREE = 0, NET_SLOT_SOCKET = 1, NET_SLOT_TIMER = 2 };

// A slot belongs to a descriptor number, not to one socket: when the kernel reuses the number, the
// next owner gets the same slot and the same lock. `kind` says which of the other fields mean
// something, and all of them are read and written under `lock`.
struct NetFdSlot {
  NetLock lock;
  u32 kind;        // NetSlotKind
  OsEntity* key;   // socket: completion key
  NetOp* reads;    // socket: pending receives/accepts, oldest first
  NetOp* writes;   // socket: pending sends/connects, oldest first
  NetTimer* timer; // timer: its record
};

// Reached by workers only through its slot and under the slot's lock. `fired` decides who wins
// when an expiry meets a disarm or close: whoever sets it to 1 first settles whether the callback
// runs.
struct NetTimer {
  i32 fd;
  u32 fired;  // set (under the slot lock) once a worker consumed the expiry
  NetTimerFn fn;
  void* context;
};

// Descriptor tags are widened from 32 bits, so they never exceed 0xFFFFFFFF and cannot equal this
// one.
static constexpr u64 NET_WAKE_TAG = ~0ull;
static constexpr u32 NET_SLOTS_MIN = 65536;
static constexpr u32 NET_SLOTS_MAX = 1u << 20;

// The descriptors and the slot table are set before the first worker is created, so workers read
// them without a lock. `started` is set last and is what other threads test.
struct NetReactor {
  u32 started;
  u32 workers;
  i32 epoll_fd;
  i32 wake_fd;
  NetFdSlot* slots;
  u32 slot_count;
  NetLock queue_lock;  // guards the completion queue
  NetOp* queue_head;
  NetOp* queue_tail;
  NetCompletionFn handlers[16];
};
static NetReactor g_net;

void os_net_set_kind_handler(u32 kind, NetCompletionFn fn) {
  // The release store pairs with the acquire load in net_dispatch. A kind of 16 or more is ignored
  // without a report.
  if (kind < array_count(g_net.handlers)) __atomic_store_n(&g_net.handlers[kind], fn, __ATOMIC_RELEASE);
}

u32 os_net_worker_count(void) { return __atomic_load_n(&g_net.workers, __ATOMIC_ACQUIRE); }

static NetFdSlot* net_slot(i32 fd) {
  // Before os_net_start has made the table, slot_count is 0 and every descriptor yields null, so
  // posting or associating fails instead of touching memory.
  if (fd < 0 || (u32)fd >= g_net.slot_count || !g_net.slots) return nullptr;
  return &g_net.slots[fd];
}

// ---------------------------------------------------------------------------------------------
// Completion queue

static void net_wake_one(void) {
  u64 one = 1;
  // Adds one to the eventfd's counter, which raises a new edge for a waiting worker.
  ssize_t r = write(g_net.wake_fd, &one, sizeof(one));
  QX_UNUSED(r);
}

// Takes a whole linked list and finds its end before locking, so the queue lock covers only the
// splice. One wake is enough for any length, because net_drain_queue passes it on. Once pushed, an
// operation may complete at any moment and is no longer the caller's to touch.
static void net_queue_push_list(NetOp* first) {
  if (!first) return;
  NetOp* last = first;
  while (last->next) last = last->next;
  net_lock(&g_net.queue_lock);
  if (g_net.queue_tail) g_net.queue_tail->next = first;
  else __atomic_store_n(&g_net.queue_head, first, __ATOMIC_RELEASE);  // read unlocked as a hint
  g_net.queue_tail = last;
  net_unlock(&g_net.queue_lock);
  net_wake_one();
}

static NetOp* net_queue_pop(bool* more) {
  net_lock(&g_net.queue_lock);
  NetOp* op = g_net.queue_head;
  if (op) {
    __atomic_store_n(&g_net.queue_head, op->next, __ATOMIC_RELEASE);
    // When the last entry leaves, the tail must be cleared too; otherwise the next push would link
    // onto an operation already handed out.
    if (!g_net.queue_head) g_net.queue_tail = nullptr;
    op->next = nullptr;
  }
  *more = g_net.queue_head != nullptr;
  net_unlock(&g_net.queue_lock);
  return op;
}

static void net_dispatch(NetOp* op) {
  OsEntity* entity = op->key;
  // The mask keeps the index inside the table and the test below rejects kinds that do not fit:
  // kind 21 reads entry 5, but 21 is not below 16, so nothing is called.
  NetCompletionFn fn = __atomic_load_n(&g_net.handlers[entity->kind & 15], __ATOMIC_ACQUIRE);
  if (entity->kind < array_count(g_net.handlers) && fn) fn(entity, op, op->error, op->bytes);
}

// ---------------------------------------------------------------------------------------------
// Performing operations (slot lock held)

enum NetRun { NET_RUN_PENDING, NET_RUN_DONE };

// Tries one operation without blocking. Done means `error` and `bytes` hold the result; pending
// means the kernel would block and the operation must stay at the head of its queue until the next
// edge.
static NetRun net_op_run(NetOp* op) {
  for (;;) {
    switch (op->type) {
      case NET_OP_RECV: {
        ssize_t n = recv(op->fd, op->buffer, op->length, MSG_NOSIGNAL);
        // Zero bytes is the peer's end of stream and completes as a success with `bytes` 0, which
        // the TCP handlers test for. A receive posted with length 0 would look the same.
        if (n >= 0) {
          op->error = 0;
          op->bytes = (u32)n;
          return NET_RUN_DONE;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_RUN_PENDING;
        op->error = net_error_from_errno(errno);
        op->bytes = 0;
        return NET_RUN_DONE;
      }
      case NET_OP_SEND: {
        // `done` survives between edges. If 60000 of 100000 bytes go out before EAGAIN, the next
        // edge resumes at offset 60000 with 40000 left, and the handler hears only of the full
        // 100000.
        while (op->done < op->length) {
          ssize_t n = send(op->fd, op->buffer + op->done, op->length - op->done, MSG_NOSIGNAL);
          if (n > 0) {
            op->done += (u32)n;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NET_RUN_PENDING;
          op->error = n < 0 ? net_error_from_errno(errno) : NET_WSAECONNRESET;
          op->bytes = op->done;
          return NET_RUN_DONE;
        }
        op->error = 0;
        op->bytes = op->length;
        return NET_RUN_DONE;
      }
      case NET_OP_CONNECT: {
        // A connect runs in two phases: the first pass starts it, later passes ask how it went.
        // `done` is the phase flag here, not a byte count.
        if (!op->done) {
          op->done = 1;
          if (connect(op->fd, (const sockaddr*)op->buffer, op->length) == 0) {
            op->error = 0;
            op->bytes = 0;
            return NET_RUN_DONE;
          }
          // An interrupted connect carries on in the kernel, so EINTR waits for readiness like
          // EINPROGRESS and the call is not repeated.
          if (errno == EINPROGRESS || errno == EINTR) return NET_RUN_PENDING;
          op->error = net_error_from_errno(errno);
          op->bytes = 0;
          return NET_RUN_DONE;
        }
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (getsockopt(op->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
          op->error = net_error_from_errno(so_error);
          op->bytes = 0;
          return NET_RUN_DONE;
        }
        sockaddr_storage peer;
        socklen_t peer_len = sizeof(peer);
        // SO_ERROR of 0 means either connected or not decided yet. getpeername succeeds only on a
        // connected socket, which tells the two apart.
        if (getpeername(op->fd, (sockaddr*)&peer, &peer_len) == 0) {
          op->error = 0;
          op->bytes = 0;
          return NET_RUN_DONE;
        }
        return NET_RUN_PENDING;  // still connecting (the readiness was not about this attempt)
      }
      case NET_OP_ACCEPT: {
        int fd = accept4(op->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          op->accepted = fd;
          op->error = 0;
          op->bytes = 0;
          return NET_RUN_DONE;
        }
        if (errno == EINTR) continue;
        // Out of descriptors or memory: wait for the next readiness rather than spin.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM)
          return NET_RUN_PENDING;
        op->accepted = NET_INVALID_SOCKET;
        op->error = net_error_from_errno(errno);
        op->bytes = 0;
        return NET_RUN_DONE;
      }
      default:
        // An unknown type completes with an error rather than staying at the head, where it would
        // block everything queued behind it.
        op->error = NET_WSAEINVAL;
        op->bytes = 0;
        return NET_RUN_DONE;
    }
  }
}

// Runs the queue's operations in order until one must wait; finished ones are appended to *done.
static void net_run_queue(NetOp** queue, NetOp*** done_tail) {
  while (*queue) {
    NetOp* op = *queue;
    // Stopping at the first operation that must wait keeps the order: a later send can never put
    // its bytes ahead of an earlier one.
    if (net_op_run(op) == NET_RUN_PENDING) return;
    *queue = op->next;
    // The same link now threads the operation onto the done list, so it is cleared only after the
    // queue has moved on to the successor.
    op->next = nullptr;
    **done_tail = op;
    *done_tail = &op->next;
  }
}

static void net_append(NetOp** queue, NetOp* op) {
  op->next = nullptr;
  while (*queue) queue = &(*queue)->next;
  *queue = op;
}

static void net_abort_list(NetOp* list) {
  for (NetOp* op = list; op; op = op->next) {
    op->error = NET_ERROR_OPERATION_ABORTED;
    // Only a send keeps a byte count in `done`; a connect keeps its phase flag there, which must
    // not be reported as bytes.
    op->bytes = op->type == NET_OP_SEND ? op->done : 0;
    if (op->type == NET_OP_ACCEPT) op->accepted = NET_INVALID_SOCKET;
  }
}

// ---------------------------------------------------------------------------------------------
// Workers

static void net_handle_event(i32 fd) {
  // An event can be stale by the time it is handled: the socket may be closed, or its number taken
  // by a new one. A free slot falls through to the unlock, and a reused one merely gets its own
  // operations tried early.
  NetFdSlot* slot = net_slot(fd);
  if (!slot) return;
  net_lock(&slot->lock);
  if (slot->kind == NET_SLOT_SOCKET) {
    NetOp* done = nullptr;
    NetOp** tail = &done;
    // Both queues are tried on any edge without looking at the event bits. An error or hangup
    // concerns both directions, and the system calls report it themselves.
    net_run_queue(&slot->reads, &tail);
    net_run_queue(&slot->writes, &tail);
    net_unlock(&slot->lock);
    while (done) {
      NetOp* op = done;
      // The successor is saved first, because the handler may post the operation again or free the
      // record it lives in.
      done = op->next;
      op->next = nullptr;
      net_dispatch(op);
    }
    return;
  }
  if (slot->kind == NET_SLOT_TIMER && slot->timer) {
    u64 expirations = 0;
    NetTimer* t = slot->timer;
    // The read fails with EAGAIN when the timer was re-armed or stopped after the event was
    // reported, and `fired` rejects an expiry that a disarm has already claimed.
    if (read(fd, &expirations, sizeof(expirations)) == (ssize_t)sizeof(expirations) && expirations && !t->fired) {
      t->fired = 1;
      NetTimerFn fn = t->fn;
      void* context = t->context;
      net_unlock(&slot->lock);
      fn(context);  // the timer may be closed inside; it is not touched afterwards
      return;
    }
  }
  net_unlock(&slot->lock);
}

static void net_drain_queue(void) {
  for (;;) {
    bool more = false;
    NetOp* op = net_queue_pop(&more);
    if (!op) return;
    // Waking before dispatching keeps one slow handler from holding up the rest: with three
    // queued, a second worker is called before the first handler starts.
    if (more) net_wake_one();  // let another worker share the rest
    net_dispatch(op);
  }
}

static void* net_worker_main(void*) {
  pthread_setname_np(pthread_self(), "qx-net");
  epoll_event events[64];
  for (;;) {
    // All workers wait on one epoll set, so two edges of one descriptor can reach two workers. The
    // slot lock orders their system calls, but handlers for one entity, such as a receive and a
    // send, can overlap.
    int n = epoll_wait(g_net.epoll_fd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("os", "os net: epoll_wait failed (errno %); worker ends", errno);
      return nullptr;
    }
    bool wake = false;
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == NET_WAKE_TAG) {
        u64 value;
        ssize_t r = read(g_net.wake_fd, &value, sizeof(value));
        QX_UNUSED(r);
        wake = true;
        continue;
      }
      net_handle_event((i32)events[i].data.u64);
    }
    // The queue is also checked without a wake, because handlers run in the loop above may have
    // posted operations that finished at once.
    if (wake || __atomic_load_n(&g_net.queue_head, __ATOMIC_ACQUIRE)) net_drain_queue();
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

// Sockets need no process start-up here (there is no WSAStartup), and every send passes
// MSG_NOSIGNAL, so a peer that has gone gives EPIPE without touching signal dispositions (which
// child processes would inherit).
bool os_net_init(void) { return true; }

bool os_net_start(void) {
  // The unlocked test is the fast path; the second one, under the pool lock, keeps two first
  // callers from both starting workers. After a failure `started` stays 0 and a later call tries
  // again, keeping a slot table that was already made.
  if (__atomic_load_n(&g_net.started, __ATOMIC_ACQUIRE)) return true;
  os_entity_pool_lock();
  if (!__atomic_load_n(&g_net.started, __ATOMIC_ACQUIRE)) {
    // A probe socket: the sockets the layer needs can be made at all.
    i32 probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    bool ok = probe >= 0;
    if (probe >= 0) close(probe);
    if (ok && !g_net.slots) {
      rlimit rl;
      u64 count = NET_SLOTS_MIN;
      // The table covers the soft descriptor limit within its bounds: 1024 gives 65536 slots,
      // 200000 gives 200000, and an unlimited setting stays at 65536.
      if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > count) count = rl.rlim_cur;
      if (count > NET_SLOTS_MAX) count = NET_SLOTS_MAX;
      g_net.slots = (NetFdSlot*)os_mem_alloc(count * sizeof(NetFdSlot));
      g_net.slot_count = g_net.slots ? (u32)count : 0;
      ok = g_net.slots != nullptr;
    }
    if (ok) {
      g_net.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
      g_net.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      ok = g_net.epoll_fd >= 0 && g_net.wake_fd >= 0;
      if (ok) {
        epoll_event ev = {};
        // Edge-triggered, so a wake goes out once per write; level triggering would keep reporting
        // the eventfd until some worker had read it.
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = NET_WAKE_TAG;
        ok = epoll_ctl(g_net.epoll_fd, EPOLL_CTL_ADD, g_net.wake_fd, &ev) == 0;
      }
      if (!ok) {
        if (g_net.epoll_fd >= 0) close(g_net.epoll_fd);
        if (g_net.wake_fd >= 0) close(g_net.wake_fd);
        g_net.epoll_fd = g_net.wake_fd = -1;
      }
    }
    if (ok) {
      u32 count = os_processor_count();
      if (count < NET_WORKERS_MIN) count = NET_WORKERS_MIN;
      if (count > NET_WORKERS_MAX) count = NET_WORKERS_MAX;
      u32 started = 0;
      for (u32 i = 0; i < count; i++) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, net_worker_main, nullptr) == 0) {
          pthread_detach(thread);
          started++;
        }
      }
      __atomic_store_n(&g_net.workers, started, __ATOMIC_RELEASE);
      // One worker is enough to run; fewer than planned only means less parallelism.
      ok = started > 0;
    }
    if (ok) __atomic_store_n(&g_net.started, 1u, __ATOMIC_RELEASE);
  }
  os_entity_pool_unlock();
  return __atomic_load_n(&g_net.started, __ATOMIC_ACQUIRE) != 0;
}

// ---------------------------------------------------------------------------------------------
// Sockets

i32 net_socket_open(i32 family, u32* error) {
  // Non-blocking matters because operations run under the slot lock, where a blocking call would
  // stall a worker and everyone waiting for that slot. The socket is not watched until
  // net_socket_associate.
  i32 fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0 && error) *error = net_error_from_errno(errno);
  return fd;
}

bool net_socket_associate(i32 fd, OsEntity* key, u32* error) {
  NetFdSlot* slot = net_slot(fd);
  if (!slot || !key) {
    // A descriptor past the table's end, such as 70000 with 65536 slots, is reported as too many
    // open files.
    if (error) *error = fd < 0 ? NET_WSAENOTSOCK : NET_WSAEMFILE;
    return false;
  }
  net_lock(&slot->lock);
  // The slot is filled before the descriptor is added, because epoll reports readiness that
  // already exists at once; a worker that gets it waits on this lock.
  slot->kind = NET_SLOT_SOCKET;
  slot->key = key;
  slot->reads = slot->writes = nullptr;
  slot->timer = nullptr;
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = (u64)(u32)fd;
  bool ok = epoll_ctl(g_net.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  if (!ok) {
    if (error) *error = net_error_from_errno(errno);
    slot->kind = NET_SLOT_FREE;
    slot->key = nullptr;
  }
  net_unlock(&slot->lock);
  return ok;
}

bool net_op_post(NetOp* op, u32* error) {
  NetFdSlot* slot = net_slot(op->fd);
  if (!slot) {
    if (error) *error = NET_WSAENOTSOCK;
    return false;
  }
  // Resetting the result fields lets an owner post the same record again, but only after its
  // previous completion: a record still queued would have its link overwritten.
  op->next = nullptr;
  op->error = 0;
  op->bytes = 0;
  op->done = 0;
  op->accepted = NET_INVALID_SOCKET;
  net_lock(&slot->lock);
  // The key is compared because the number may have been closed and reused. A late post from the
  // old owner is refused instead of running on someone else's socket.
  if (slot->kind != NET_SLOT_SOCKET || slot->key != op->key) {
    net_unlock(&slot->lock);
    if (error) *error = NET_WSAENOTSOCK;
    return false;
  }
  NetOp** queue = (op->type == NET_OP_RECV || op->type == NET_OP_ACCEPT) ? &slot->reads : &slot->writes;
  bool was_empty = *queue == nullptr;
  net_append(queue, op);
  NetOp* done = nullptr;
  if (was_empty) {
    // An empty queue means no edge is owed to it: try now. A non-empty one already met EAGAIN
    // (or waits for its connect), so the next readiness edge runs it.
    NetOp** tail = &done;
    net_run_queue(queue, &tail);
  }
  net_unlock(&slot->lock);
  // Finished operations go through the queue because callers post while holding their own locks:
  // tcp_accepted_send_raw holds send_lock, which the completion handler takes as well.
  net_queue_push_list(done);
  return true;
}

// Takes every pending read and write of a socket slot as one list (slot lock held).
static NetOp* net_slot_take_ops(NetFdSlot* slot) {
  NetOp* list = nullptr;
  NetOp** tail = &list;
  NetOp** queues[2] = {&slot->reads, &slot->writes};
  for (NetOp** q : queues) {
    *tail = *q;
    *q = nullptr;
    while (*tail) tail = &(*tail)->next;
  }
  return list;
}

// The socket stays open and watched, so new operations can be posted afterwards.
void net_socket_cancel(i32 fd) {
  NetFdSlot* slot = net_slot(fd);
  if (!slot) return;
  net_lock(&slot->lock);
  NetOp* list = slot->kind == NET_SLOT_SOCKET ? net_slot_take_ops(slot) : nullptr;
  net_unlock(&slot->lock);
  net_abort_list(list);
  net_queue_push_list(list);
}

void net_socket_close(i32 fd) {
  if (fd < 0) return;
  NetFdSlot* slot = net_slot(fd);
  if (!slot) {
    close(fd);
    return;
  }
  net_lock(&slot->lock);
  NetOp* list = nullptr;
  if (slot->kind == NET_SLOT_SOCKET) {
    list = net_slot_take_ops(slot);
    epoll_ctl(g_net.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    slot->kind = NET_SLOT_FREE;
    slot->key = nullptr;
  }
  // From here the kernel may give the number to another thread, whose net_socket_associate then
  // waits for this lock and finds the slot already emptied.
  close(fd);
  net_unlock(&slot->lock);
  net_abort_list(list);
  net_queue_push_list(list);
}

// ---------------------------------------------------------------------------------------------
// Timers

NetTimer* net_timer_create(NetTimerFn fn, void* context, u32* error) {
  if (!os_net_start()) {
    if (error) *error = NET_WSAENETDOWN;
    return nullptr;
  }
  i32 fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    if (error) *error = net_error_from_errno(errno);
    return nullptr;
  }
  NetFdSlot* slot = net_slot(fd);
  NetTimer* t = slot ? (NetTimer*)os_mem_alloc(sizeof(NetTimer)) : nullptr;
  if (!t) {
    if (error) *error = slot ? NET_WSAENOBUFS : NET_WSAEMFILE;
    close(fd);
    return nullptr;
  }
  t->fd = fd;
  t->fn = fn;
  t->context = context;
  net_lock(&slot->lock);
  slot->kind = NET_SLOT_TIMER;
  slot->timer = t;
  slot->key = nullptr;
  slot->reads = slot->writes = nullptr;
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = (u64)(u32)fd;
  bool ok = epoll_ctl(g_net.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  if (!ok) {
    if (error) *error = net_error_from_errno(errno);
    slot->kind = NET_SLOT_FREE;
    slot->timer = nullptr;
    close(fd);
  }
  net_unlock(&slot->lock);
  if (!ok) {
    os_mem_free(t, sizeof(NetTimer));
    return nullptr;
  }
  return t;
}

bool net_timer_arm(NetTimer* t, u64 due_ms) {
  if (!t) return false;
  itimerspec spec = {};
  if (due_ms == 0) due_ms = 1;  // zero would disarm
  spec.it_value.tv_sec = (time_t)(due_ms / 1000);
  // 1500 ms becomes 1 second and 500000000 nanoseconds.
  spec.it_value.tv_nsec = (long)((due_ms % 1000) * 1000000);
  NetFdSlot* slot = net_slot(t->fd);
  net_lock(&slot->lock);
  t->fired = 0;  // a new expiry to deliver
  // Setting the timer also discards expirations not yet read, so one from the previous arming
  // cannot pass for the new one.
  bool ok = timerfd_settime(t->fd, 0, &spec, nullptr) == 0;
  net_unlock(&slot->lock);
  return ok;
}

bool net_timer_disarm(NetTimer* t) {
  if (!t) return false;
  NetFdSlot* slot = net_slot(t->fd);
  net_lock(&slot->lock);
  // Read before it is overwritten, so a second disarm returns false and the caller drops the
  // callback's share only once.
  bool pending = !t->fired;
  t->fired = 1;  // an expiry already counted by the timer is not delivered
  itimerspec off = {};
  timerfd_settime(t->fd, 0, &off, nullptr);
  net_unlock(&slot->lock);
  return pending;
}

bool net_timer_close(NetTimer* t) {
  if (!t) return true;
  NetFdSlot* slot = net_slot(t->fd);
  net_lock(&slot->lock);
  // After a successful net_timer_disarm this is false as well, since `fired` is already 1.
  bool cancelled = !t->fired;
  t->fired = 1;
  epoll_ctl(g_net.epoll_fd, EPOLL_CTL_DEL, t->fd, nullptr);
  close(t->fd);
  slot->kind = NET_SLOT_FREE;
  slot->timer = nullptr;
  net_unlock(&slot->lock);
  os_mem_free(t, sizeof(NetTimer));
  return cancelled;
}
