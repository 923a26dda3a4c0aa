// The datagram provider of an endpoint: one socket, loopback port or ICE path seen as batches of
// NetDatagram entries in both directions.
#pragma once

#include <string.h>

#include "os/udp/os_udp.h"

// Same peer: family, port, scope and the 4 (IPv4) or 16 address bytes; the unused bytes of an
// IPv4 address do not count.
static inline bool net_address_same(const NetAddress* a, const NetAddress* b) {
  if (a->family != b->family || a->port != b->port || a->scope_id != b->scope_id) return false;
  return memcmp(a->address, b->address, a->family == NET_FAMILY_IPV4 ? 4 : 16) == 0;
}

struct NetDatagramIo {
  void* user;
  // Fills up to capacity entries whose data and capacity the caller set; returns the count. It
  // writes into the buffers and never moves one to another entry: the caller makes ready again
  // only the entries a call returned and keeps the others' buffers as they are.
  u32 (*recv_batch)(void* user, NetDatagram* datagrams, u32 capacity);
  // Sends entries in order; fewer than count means try the rest later.
  u32 (*send_batch)(void* user, const NetDatagram* datagrams, u32 count);
  NetAddress local_address;
  u32 max_datagram_size;  // 0 means 2048
  u32 flags;              // non-zero: segmented entries (send offload) are allowed
  // Optional: a session's peer address became known (open 1) or went away (open 0).
  void (*on_session)(void* user, const NetAddress* address, u32 open);
  u32 concurrent_send;  // non-zero: send_batch may be called from several threads at once
};
