// Records shared by the socket and poller files of the UDP layer (and read by its tests).
#pragma once

#include "os/udp/os_udp.h"

// Receive slot layout: the datagram area (rounded up to 16), 32 bytes for the sender's socket
// address, 64 bytes of control data (coalescing sockets only). A slot is the area + 159 bytes
// with the low 6 bits cleared.
static constexpr u32 OS_NET_SLOT_ADDRESS_BYTES = 32;
static constexpr u32 OS_NET_SLOT_CONTROL_BYTES = 64;
// Control bytes reserved per message of a send batch (one UDP_SEGMENT message).
static constexpr u32 OS_NET_SEND_CONTROL_BYTES = 32;

// One receive result kept in a slot until os_net_recv hands it out.
struct NetRecvResult {
  u32 bytes;          // bytes the kernel wrote into the slot's datagram area
  u32 truncated;      // the datagram did not fit the slot
  u32 address_bytes;  // length of the sender's address
  u32 control_bytes;  // length of the control data
};

struct NetSocket {
  Allocator allocator;  // the caller's, remembered for the free
  i32 fd;
  u32 ipv6;
  u32 flags;            // OS_NET_SOCK_*
  u32 caps;             // OS_NET_CAP_*
  u32 max_datagram_size;
  u32 alive;            // atomic
  NetAddress local;
  NetAddress remote;
  NetSocketStats stats;  // atomic counters (senders on several threads)

  // Receive region: slot i at i * slot_size. Filled slots form a ring in arrival order.
  u8* region;
  u64 region_size;
  u32 slot_count;
  u32 slot_size;
  u32 datagram_area;
  u32 ring_head;        // oldest filled slot
  u32 ring_count;       // filled slots not yet handed out
  u32 pad0;
  NetRecvResult* results;  // per slot

  // Scratch of one receive system call (OS_NET_BATCH entries each); a send keeps its own on the
  // caller's stack, so that several threads can send at once.
  void* msgs;           // struct mmsghdr[]
  void* iov;            // struct iovec[]

  // Poller membership.
  NetPoller* poller;    // the poller it was opened with
  u32 poller_slot;
  u32 watched;
  NetPoller* added_to;  // the poller it was added to after its open
  u32 in_ready;
  u32 pad1;
};

// A slot of a poller's socket table: the socket opened with the poller, null when free. (The
// kernel keeps no receive of ours outstanding after a close, so a slot is free at once.)
struct NetPollerSlot {
  NetSocket* socket;
};

struct NetPoller {
  Allocator allocator;
  i32 epoll_fd;
  i32 wake_fd;          // eventfd in the wait set (nothing signals it; it keeps its place)
  i32 timer_fd;         // timerfd for precise timeouts
  u32 pad0;
  void* events;         // struct epoll_event[OS_NET_BATCH]
  NetPollerSlot* slots;
  u32 slot_count;
  u32 slot_capacity;
  NetSocket* added[OS_NET_POLLER_MAX_ADDED];
  u32 added_count;
  u32 pad1;
  NetSocket** ready;
  u32 ready_count;
  u32 ready_capacity;
  u32 ready_cursor;
  u32 pad2;
};

// Receives from the kernel into the socket's free slots while room remains (batches of 64).
// Returns the results taken.
u32 os_net_socket_fill(NetSocket* socket);
// Watches/unwatches the socket's descriptor in the poller's epoll set.
bool os_net_poller_watch_fd(NetPoller* poller, NetSocket* socket, bool enable);
void os_net_poller_forget_fd(NetPoller* poller, NetSocket* socket);
// Joins a poller at open (a slot and the epoll registration); false when it cannot.
bool os_net_poller_join(NetPoller* poller, NetSocket* socket);
// Takes the socket off its pollers at close.
void os_net_poller_leave(NetSocket* socket);
// Puts a watched socket on the poller's ready list once.
void os_net_poller_ready_add(NetPoller* poller, NetSocket* socket);
void os_net_poller_ready_remove(NetPoller* poller, NetSocket* socket);
