/*
 * Copies each datagram into the receiving port's queue during the send call, so a later receive on
 * that port finds it with no thread or timer in between. A slot holds two rings that move in step:
 * a queue of records, and a payload ring the records point into. Both are allocated on the first
 * delivery and grow when short. Popping a record also releases its payload, because free space is
 * worked out from the oldest and newest queued records. Unbinding a port returns both rings to the
 * allocator.
 */
#include "lib/net/endpoint/net_loopback.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

void net_loopback_init(NetLoopback* loopback, const Allocator* allocator, u32 max_queued) {
  memset(loopback, 0, sizeof *loopback);
  loopback->allocator = allocator;
  loopback->max_queued = max_queued;
}

NetDatagramIo* net_loopback_bind(NetDatagramIo* io, NetLoopback* loopback, NetLoopbackPort* port,
                                 const NetAddress* address) {
  u32 index = 0;
  while (index < NET_LOOPBACK_PORTS && loopback->ports[index].bound) index++;
  // The search stops at NET_LOOPBACK_PORTS when every slot is bound, and that index would lie
  // outside ports.
  QX_ASSERTF(index < NET_LOOPBACK_PORTS, "net loopback: more than % ports bound", NET_LOOPBACK_PORTS);
  NetLoopbackSlot* slot = &loopback->ports[index];
  memset(slot, 0, sizeof *slot);
  slot->address = *address;
  slot->bound = 1;
  port->loopback = loopback;
  port->index = index;
  memset(io, 0, sizeof *io);
  io->user = port;
  io->recv_batch = net_loopback_recv;
  io->send_batch = net_loopback_send;
  io->local_address = *address;
  io->flags = 1;
  return io;
}

// Rounds up to 16 bytes, so 17 takes 32. An empty datagram still takes 16, which gives every
// queued record its own offset; loopback_reserve compares offsets to tell whether the ring has
// wrapped.
static u32 reserved_size(u32 length) { return length == 0 ? 16 : (length + 15) & ~15u; }

// Offset of a reservation of r bytes in the payload ring, or -1 when there is no room.
static i64 loopback_reserve(const NetLoopbackSlot* s, u32 r) {
  if (s->count == 0) return s->payload_capacity >= r ? 0 : -1;
  const NetDatagram* oldest = &s->queue[s->head];
  const NetDatagram* newest = &s->queue[(s->head + s->count - 1) % s->capacity];
  u64 first = (u64)(oldest->data - s->payload);
  const u64 newest_offset = (u64)(newest->data - s->payload);
  const u64 end = newest_offset + newest->capacity;
  // Not wrapped: the free space is the tail after end, then the front before first. With capacity
  // 65536, first 1024 and end 65024, a request for 1008 does not fit the 512-byte tail and goes to
  // offset 0.
  if (newest_offset >= first) {
    if (s->payload_capacity - end >= r) return (i64)end;
    if (first >= r) return 0;
    return -1;
  }
  if (first - end >= r) return (i64)end;
  return -1;
}

static void loopback_grow_queue(NetLoopback* lb, NetLoopbackSlot* s) {
  u32 capacity = s->capacity ? s->capacity * 2 : 64;
  NetDatagram* ring = (NetDatagram*)lb->allocator->alloc(lb->allocator->ctx, sizeof(NetDatagram) * capacity, 16, 1);
  // Copies oldest first, so the queue starts at index 0 again. The payload pointers stay valid
  // because only the records move.
  for (u32 i = 0; i < s->count; i++) ring[i] = s->queue[(s->head + i) % s->capacity];
  if (s->queue) allocator_free(lb->allocator, s->queue);
  s->queue = ring;
  s->head = 0;
  s->capacity = capacity;
}

static void loopback_grow_payload(NetLoopback* lb, NetLoopbackSlot* s, u32 r) {
  u64 used = 0;
  for (u32 i = 0; i < s->count; i++) used += s->queue[(s->head + i) % s->capacity].capacity;
  u64 capacity = s->payload_capacity ? (u64)s->payload_capacity * 2 : 65536;
  while (capacity < used + r) capacity *= 2;
  u8* buffer = (u8*)lb->allocator->alloc(lb->allocator->ctx, capacity, 16, 0);
  u64 at = 0;
  for (u32 i = 0; i < s->count; i++) {
    NetDatagram* d = &s->queue[(s->head + i) % s->capacity];
    // Packs the payloads from offset 0 in queue order, which leaves all free space in one run at
    // the end. That is why the second loopback_reserve in loopback_deliver succeeds.
    memcpy(buffer + at, d->data, d->length);
    d->data = buffer + at;
    at += d->capacity;
  }
  if (s->payload) allocator_free(lb->allocator, s->payload);
  s->payload = buffer;
  s->payload_capacity = (u32)capacity;
}

static void loopback_deliver(NetLoopback* lb, const NetAddress* from, const NetAddress* to, const u8* data,
                             u32 length) {
  NetLoopbackSlot* s = nullptr;
  for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) {
    if (lb->ports[i].bound && net_address_same(&lb->ports[i].address, to)) {
      s = &lb->ports[i];
      break;
    }
  }
  // An unknown address or a full queue drops the datagram silently, as a network would; the sender
  // still sees it counted as sent.
  if (!s || s->count >= lb->max_queued) return;
  // Must come before the index below is computed: a fresh slot has capacity 0, and the modulo
  // would divide by zero.
  if (s->count == s->capacity) loopback_grow_queue(lb, s);
  const u32 r = reserved_size(length);
  i64 offset = loopback_reserve(s, r);
  if (offset < 0) {
    loopback_grow_payload(lb, s, r);
    offset = loopback_reserve(s, r);
  }
  NetDatagram* d = &s->queue[(s->head + s->count) % s->capacity];
  memset(d, 0, sizeof *d);
  d->peer = *from;
  d->data = s->payload + offset;
  if (length) memcpy(d->data, data, length);
  d->length = length;
  d->capacity = r;
  s->count++;
}

u32 net_loopback_send(void* user, const NetDatagram* datagrams, u32 count) {
  NetLoopbackPort* port = (NetLoopbackPort*)user;
  NetLoopback* lb = port->loopback;
  const NetAddress from = lb->ports[port->index].address;
  for (u32 i = 0; i < count; i++) {
    const NetDatagram* d = &datagrams[i];
    u32 s = d->segment_size;
    // With length 3000 and segment size 1200 the pieces are 1200, 1200 and 600. A size of 0, or
    // one not below the length, sends a single piece.
    if (s == 0 || s >= d->length) s = d->length;
    if (d->length == 0) {
      loopback_deliver(lb, &from, &d->peer, nullptr, 0);
      continue;
    }
    for (u32 at = 0; at < d->length; at += s) {
      const u32 n = d->length - at < s ? d->length - at : s;
      loopback_deliver(lb, &from, &d->peer, d->data + at, n);
    }
  }
  return count;
}

u32 net_loopback_recv(void* user, NetDatagram* datagrams, u32 capacity) {
  NetLoopbackPort* port = (NetLoopbackPort*)user;
  NetLoopbackSlot* s = &port->loopback->ports[port->index];
  u32 filled = 0;
  while (filled < capacity && s->count) {
    NetDatagram* d = &s->queue[s->head];
    s->head = (s->head + 1) % s->capacity;
    s->count--;
    NetDatagram* out = &datagrams[filled];
    // The record is already popped, so a datagram too large for the caller's buffer is lost and
    // the same output entry is tried with the next one.
    if (d->length > out->capacity) continue;
    if (d->length) memcpy(out->data, d->data, d->length);
    out->length = d->length;
    out->peer = d->peer;
    out->segment_size = 0;
    filled++;
  }
  return filled;
}

void net_loopback_unbind(NetLoopbackPort* port) {
  NetLoopback* lb = port->loopback;
  NetLoopbackSlot* s = &lb->ports[port->index];
  if (s->queue) allocator_free(lb->allocator, s->queue);
  if (s->payload) allocator_free(lb->allocator, s->payload);
  // Clearing bound frees the slot for the next bind; datagrams still queued are discarded.
  memset(s, 0, sizeof *s);
}

void net_loopback_free(NetLoopback* loopback) {
  for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) {
    if (!loopback->ports[i].bound) continue;
    NetLoopbackPort port{loopback, i};
    net_loopback_unbind(&port);
  }
}
