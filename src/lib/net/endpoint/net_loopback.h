// In-process datagram network: each bound port is a NetDatagramIo whose send slot copies
// datagrams into the destination port's queue and whose receive slot drains the port's own
// queue, so endpoints of one process talk through their ordinary carriers without a socket.
// No locks: every call on one NetLoopback comes from one thread at a time.
#pragma once

#include "lib/net/endpoint/net_endpoint_io.h"

struct Allocator;

static constexpr u32 NET_LOOPBACK_PORTS = 64;

struct NetLoopbackSlot {
  NetAddress address;
  u32 bound;
  NetDatagram* queue;  // circular FIFO; capacity holds the reserved payload bytes
  u32 head;
  u32 count;
  u32 capacity;
  u8* payload;  // ring of 16-byte aligned reservations in queue order
  u32 payload_capacity;
};

struct NetLoopback {
  const Allocator* allocator;
  NetLoopbackSlot ports[NET_LOOPBACK_PORTS];
  u32 max_queued;
};

// The user record of one bound port's io; its storage belongs to the caller while bound.
struct NetLoopbackPort {
  NetLoopback* loopback;
  u32 index;
};

void net_loopback_init(NetLoopback* loopback, const Allocator* allocator, u32 max_queued);
// Takes the lowest free port (more than 64 bound is an assertion) and fills io; returns io.
NetDatagramIo* net_loopback_bind(NetDatagramIo* io, NetLoopback* loopback, NetLoopbackPort* port,
                                 const NetAddress* address);
u32 net_loopback_recv(void* port, NetDatagram* datagrams, u32 capacity);
// Delivers every record (segmented ones piece by piece); always returns count.
u32 net_loopback_send(void* port, const NetDatagram* datagrams, u32 count);
void net_loopback_unbind(NetLoopbackPort* port);
void net_loopback_free(NetLoopback* loopback);
