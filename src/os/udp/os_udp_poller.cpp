// Pollers: an epoll set over the sockets opened with the poller and up to 61 sockets added after
// their open, a ready list handed out in rotation, and precise timeouts through a timerfd.
//
// Waiting first gathers: every socket the epoll set reports readable is drained from the kernel
// into its slots, and a watched socket with pending results goes on the ready list. A socket
// stays on the list until a later compaction finds its pending results used up.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "os/core/os_log.h"
#include "os/net/os_net_worker.h"
#include "os/udp/os_udp_internal.h"

// epoll tags of the poller's own descriptors (socket entries carry the socket pointer).
static constexpr u64 OS_NET_TAG_WAKE = 1;
// A socket entry stores its NetSocket pointer in the same 64-bit field; alignment keeps such a
// pointer from ever being 1 or 2, so one comparison tells the kinds apart.
static constexpr u64 OS_NET_TAG_TIMER = 2;
static constexpr u32 OS_NET_POLLER_TABLE_START = 16;
// Longest timeout in microseconds that still goes through the timer; longer waits have no limit.
static constexpr u64 OS_NET_WAIT_TIMER_MAX_US = 0x0CCCCCCCCCCCCCCBull;

// Doubles the capacity until it covers the need, starting from 16: a request for 17 entries on a
// full table of 16 allocates 32. On failure the array and capacity are untouched, so the caller's
// table stays usable.
static bool os_net_grow(const Allocator* a, void** array, u32* capacity, u32 element, u32 needed) {
  if (needed <= *capacity) return true;
  u32 cap = *capacity ? *capacity : OS_NET_POLLER_TABLE_START;
  while (cap < needed) cap *= 2;
  void* grown = allocator_alloc(a, (u64)cap * element);
  if (!grown) return false;
  if (*array) {
    // Copies the whole old capacity, not just the used entries, since the used count is unknown
    // here.
    memcpy(grown, *array, (u64)*capacity * element);
    allocator_free(a, *array);
  }
  *array = grown;
  *capacity = cap;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Creation

NetPoller* os_net_poller_create(const Allocator* allocator) {
  if (!allocator || !os_net_start()) return nullptr;
  // The tables, their counts and the rotation cursor are not assigned below, so this block has to
  // arrive zeroed.
  NetPoller* p = (NetPoller*)allocator->alloc(allocator->ctx, sizeof(NetPoller), 16, 1);
  if (!p) return nullptr;
  p->allocator = *allocator;
  p->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  p->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p->events = allocator_alloc(allocator, sizeof(epoll_event) * OS_NET_BATCH);
  bool ok = p->epoll_fd >= 0 && p->wake_fd >= 0 && p->events;
  if (ok) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = OS_NET_TAG_WAKE;
    ok = epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, p->wake_fd, &ev) == 0;
  }
  // The timer is optional: without it os_net_poller_wait falls back to the millisecond timeout of
  // epoll_wait.
  if (ok && p->timer_fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = OS_NET_TAG_TIMER;
    if (epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, p->timer_fd, &ev) != 0) {  // the timer may be missing
      close(p->timer_fd);
      p->timer_fd = -1;
    }
  }
  if (!ok) {
    // Logged before the cleanup, because the close calls may overwrite errno.
    LOG_ERROR("os", "os_net: poller creation failed (WSA %)", net_error_from_errno(errno));
    if (p->epoll_fd >= 0) close(p->epoll_fd);
    if (p->wake_fd >= 0) close(p->wake_fd);
    if (p->timer_fd >= 0) close(p->timer_fd);
    if (p->events) allocator_free(allocator, p->events);
    allocator_free(allocator, p);
    return nullptr;
  }
  return p;
}

void os_net_poller_destroy(NetPoller* poller) {
  if (!poller) return;
  for (u32 i = 0; i < poller->slot_count; i++)
    QX_ASSERTF(!poller->slots[i].socket, "os_net_poller_destroy: a socket opened with this poller is still open");
  // Added sockets outlive the poller, so their link back is cleared; a later close or add would
  // otherwise follow a freed pointer. Closing the epoll descriptor drops their registrations.
  for (u32 i = 0; i < poller->added_count; i++) {
    poller->added[i]->added_to = nullptr;
    poller->added[i]->watched = 0;
    poller->added[i]->in_ready = 0;
  }
  close(poller->epoll_fd);
  close(poller->wake_fd);
  if (poller->timer_fd >= 0) close(poller->timer_fd);
  // The allocator is copied out because the last free releases the block that holds it.
  Allocator a = poller->allocator;
  allocator_free(&a, poller->events);
  if (poller->slots) allocator_free(&a, poller->slots);
  if (poller->ready) allocator_free(&a, poller->ready);
  allocator_free(&a, poller);
}

// ---------------------------------------------------------------------------------------------
// Membership

bool os_net_poller_watch_fd(NetPoller* poller, NetSocket* socket, bool enable) {
  // Tries to modify the registration first and adds it only when the set does not know the
  // descriptor (ENOENT), so the same call serves a first join and a later switch on or off.
  epoll_event ev{};
  ev.events = enable ? (u32)EPOLLIN : 0u;
  ev.data.ptr = socket;
  if (epoll_ctl(poller->epoll_fd, EPOLL_CTL_MOD, socket->fd, &ev) == 0) return true;
  return errno == ENOENT && epoll_ctl(poller->epoll_fd, EPOLL_CTL_ADD, socket->fd, &ev) == 0;
}

void os_net_poller_forget_fd(NetPoller* poller, NetSocket* socket) {
  epoll_ctl(poller->epoll_fd, EPOLL_CTL_DEL, socket->fd, nullptr);
}

// Takes the first free slot, or appends one. The socket's own fields are written only after the
// epoll registration succeeds, so a failed join leaves the socket unchanged.
bool os_net_poller_join(NetPoller* poller, NetSocket* socket) {
  u32 slot = poller->slot_count;
  for (u32 i = 0; i < poller->slot_count; i++) {
    if (!poller->slots[i].socket) {
      slot = i;
      break;
    }
  }
  if (slot == poller->slot_count) {
    if (!os_net_grow(&poller->allocator, (void**)&poller->slots, &poller->slot_capacity, sizeof(NetPollerSlot),
                     poller->slot_count + 1))
      return false;
    poller->slot_count++;
  }
  if (!os_net_poller_watch_fd(poller, socket, true)) {
    // Gives back a slot appended above. If the last slot was a reused one it is free as well, so
    // shortening the table loses no socket.
    if (slot == poller->slot_count - 1) poller->slot_count--;
    return false;
  }
  poller->slots[slot].socket = socket;
  socket->poller = poller;
  socket->poller_slot = slot;
  socket->watched = 1;
  return true;
}

// The in_ready flag keeps a socket on the list at most once without a search. If the list cannot
// grow, the flag stays 0 and a later call can try again.
void os_net_poller_ready_add(NetPoller* poller, NetSocket* socket) {
  if (!socket->watched || socket->in_ready) return;
  if (!os_net_grow(&poller->allocator, (void**)&poller->ready, &poller->ready_capacity, sizeof(NetSocket*),
                   poller->ready_count + 1))
    return;
  poller->ready[poller->ready_count++] = socket;
  socket->in_ready = 1;
}

void os_net_poller_ready_remove(NetPoller* poller, NetSocket* socket) {
  for (u32 i = 0; i < poller->ready_count; i++) {
    if (poller->ready[i] == socket) {
      // The last entry fills the gap, so removal does not keep the list's order.
      poller->ready[i] = poller->ready[--poller->ready_count];
      break;
    }
  }
  socket->in_ready = 0;
}

static void os_net_added_remove(NetPoller* poller, NetSocket* socket) {
  for (u32 i = 0; i < poller->added_count; i++) {
    if (poller->added[i] == socket) {
      poller->added[i] = poller->added[--poller->added_count];
      break;
    }
  }
  os_net_poller_forget_fd(poller, socket);
  socket->added_to = nullptr;
}

// Handles both kinds of membership, leaving no poller table, ready list or epoll entry pointing at
// the socket about to be freed.
void os_net_poller_leave(NetSocket* socket) {
  if (socket->added_to) {
    NetPoller* p = socket->added_to;
    os_net_poller_ready_remove(p, socket);
    socket->watched = 0;
    os_net_added_remove(p, socket);
  }
  if (socket->poller) {
    NetPoller* p = socket->poller;
    if (socket->in_ready) os_net_poller_ready_remove(p, socket);
    if (socket->fd >= 0) os_net_poller_forget_fd(p, socket);
    if (socket->poller_slot < p->slot_count && p->slots[socket->poller_slot].socket == socket)
      p->slots[socket->poller_slot].socket = nullptr;
    socket->poller = nullptr;
    socket->watched = 0;
  }
}

bool os_net_poller_add(NetPoller* poller, NetSocket* socket) {
  if (!poller || !socket) return false;
  if (socket->poller) {
    if (socket->poller != poller) {
      LOG_ERROR("os", "os_net: a socket opened with one poller cannot join another");
      return false;
    }
    if (!socket->watched) {
      os_net_poller_watch_fd(poller, socket, true);
      socket->watched = 1;
    }
    // Results already moved into the slots no longer make the descriptor readable, so epoll would
    // not report them; the socket has to be put on the ready list by hand.
    if (socket->ring_count) os_net_poller_ready_add(poller, socket);
    return true;
  }
  if (socket->added_to == poller) return true;
  if (socket->added_to) {
    LOG_ERROR("os", "os_net: a socket added to one poller cannot be added to another");
    return false;
  }
  if (poller->added_count >= OS_NET_POLLER_MAX_ADDED) {
    LOG_ERROR("os", "os_net: a poller watches at most % sockets added after their open (open them with the poller)",
              OS_NET_POLLER_MAX_ADDED);
    return false;
  }
  if (!os_net_poller_watch_fd(poller, socket, true)) {
    LOG_ERROR("os", "os_net: % failed (WSA %)", "epoll_ctl", net_error_from_errno(errno));
    return false;
  }
  poller->added[poller->added_count++] = socket;
  socket->added_to = poller;
  socket->watched = 1;
  if (socket->ring_count) os_net_poller_ready_add(poller, socket);
  return true;
}

void os_net_poller_remove(NetPoller* poller, NetSocket* socket) {
  if (!poller || !socket) return;
  // Taken off the list at once, so pending results are not handed out after the removal; they stay
  // in the socket's slots and count again when it is added back.
  if (socket->in_ready) os_net_poller_ready_remove(poller, socket);
  socket->watched = 0;
  if (socket->added_to == poller) {
    os_net_added_remove(poller, socket);
  } else if (socket->poller == poller) {
    // It keeps its slot; its descriptor stops waking the poller until it is added again.
    os_net_poller_watch_fd(poller, socket, false);
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting

// Drains every readable socket into its slots; returns the results taken.
static u32 os_net_poller_gather(NetPoller* p) {
  epoll_event* events = (epoll_event*)p->events;
  u32 taken = 0;
  // Bounds the work when sockets keep receiving during the drain: 130 sockets give 130 / 64 + 1 =
  // 3 rounds.
  u32 rounds = (p->slot_count + p->added_count) / OS_NET_BATCH + 1;
  for (u32 round = 0; round < rounds; round++) {
    int n = epoll_wait(p->epoll_fd, events, OS_NET_BATCH, 0);
    if (n <= 0) break;
    for (int i = 0; i < n; i++) {
      u64 tag = events[i].data.u64;
      if (tag == OS_NET_TAG_WAKE) {
        u64 v;
        ssize_t r = read(p->wake_fd, &v, sizeof(v));
        QX_UNUSED(r);
        continue;
      }
      if (tag == OS_NET_TAG_TIMER) {
        u64 v;
        ssize_t r = read(p->timer_fd, &v, sizeof(v));
        QX_UNUSED(r);
        continue;
      }
      NetSocket* s = (NetSocket*)events[i].data.ptr;
      // Epoll reports errors and hang-ups even for an empty event mask, so a socket that is
      // switched off can still turn up here.
      if (!s->watched) continue;
      taken += os_net_socket_fill(s);
      if (s->ring_count) os_net_poller_ready_add(p, s);
    }
    // A batch that is not full means epoll had nothing further to report.
    if ((u32)n < OS_NET_BATCH) break;
  }
  return taken;
}

// Compacts the ready list, then hands out up to max sockets from the rotation cursor.
static u32 os_net_poller_take(NetPoller* p, NetSocket** sockets, u32 max) {
  // Compacts in place: kept never passes i, so no unread entry is overwritten. Clearing in_ready
  // on a dropped socket lets the next gather list it again.
  u32 kept = 0;
  for (u32 i = 0; i < p->ready_count; i++) {
    NetSocket* s = p->ready[i];
    if (s->watched && s->ring_count) p->ready[kept++] = s;
    else s->in_ready = 0;
  }
  p->ready_count = kept;
  if (kept == 0) {
    p->ready_cursor = 0;
    return 0;
  }
  if (p->ready_cursor >= kept) p->ready_cursor %= kept;
  u32 n = max < kept ? max : kept;
  // With 5 sockets kept, the cursor at 3 and max 4, this hands out entries 3, 4, 0 and 1 and
  // leaves the cursor at 2, so entry 2 comes first next time.
  for (u32 i = 0; i < n; i++) sockets[i] = p->ready[(p->ready_cursor + i) % kept];
  p->ready_cursor = (p->ready_cursor + n) % kept;
  return n;
}

u32 os_net_poller_wait(NetPoller* poller, u64 timeout_us, NetSocket** sockets, u32 max) {
  if (!poller || !sockets || max == 0) return 0;
  // Gathers without sleeping first, so a socket with datagrams already in its slots is returned
  // even though its descriptor may no longer be readable.
  os_net_poller_gather(poller);
  u32 n = os_net_poller_take(poller, sockets, max);
  if (n > 0 || timeout_us == 0) return n;

  int wait_ms = -1;
  bool timer_armed = false;
  if (timeout_us <= OS_NET_WAIT_TIMER_MAX_US && poller->timer_fd >= 0) {
    // A relative one-shot: 1500000 microseconds become 1 second and 500000000 nanoseconds. The
    // value cannot be zero, which would disarm the timer, because a zero timeout returned above.
    itimerspec spec{};
    spec.it_value.tv_sec = (time_t)(timeout_us / 1000000);
    spec.it_value.tv_nsec = (long)(timeout_us % 1000000) * 1000;
    timer_armed = timerfd_settime(poller->timer_fd, 0, &spec, nullptr) == 0;
  }
  if (!timer_armed && timeout_us <= OS_NET_WAIT_TIMER_MAX_US) {
    // Rounds up, so 1 microsecond waits 1 ms instead of becoming a poll that never sleeps, and
    // 1500 become 2 ms. A value too large for the int argument turns into -1, a wait without
    // limit.
    u64 ms = (timeout_us + 999) / 1000;
    wait_ms = ms > 0x7FFFFFFEull ? -1 : (int)ms;
  }
  epoll_event* events = (epoll_event*)poller->events;
  int r;
  do {
    // With the timer armed wait_ms is -1 and the timer's own event ends the wait; it keeps running
    // across a restart after a signal, so the deadline does not move.
    r = epoll_wait(poller->epoll_fd, events, OS_NET_BATCH, wait_ms);
  } while (r < 0 && errno == EINTR);
  bool socket_event = false;
  bool timer_fired = false;
  for (int i = 0; i < r; i++) {
    if (events[i].data.u64 == OS_NET_TAG_TIMER) timer_fired = true;
    else if (events[i].data.u64 != OS_NET_TAG_WAKE) socket_event = true;
  }
  // Disarms the timer and clears any expiry, which would otherwise wake the next wait early. The
  // descriptor is nonblocking, so the read returns at once when there is nothing to clear.
  if (timer_armed) {
    itimerspec off{};
    timerfd_settime(poller->timer_fd, 0, &off, nullptr);
    u64 v;
    ssize_t rr = read(poller->timer_fd, &v, sizeof(v));
    QX_UNUSED(rr);
  }
  // A timeout that coincides with a socket event still delivers the socket. The events seen above
  // were only classified; epoll is level-triggered here, so the gather below gets the readable
  // sockets reported again and drains them.
  if (r <= 0 || (timer_fired && !socket_event)) return 0;
  os_net_poller_gather(poller);
  return os_net_poller_take(poller, sockets, max);
}
