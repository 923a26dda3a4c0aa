// The datagram provider of an endpoint: one socket, loopback port or ICE path seen as batches of
// NetDatagram entries in both directions.
#pragma once

#include "os/udp/os_udp.h"

struct NetDatagramIo {
  void* user;
  // Fills up to capacity entries whose data and capacity the caller set; returns the count.
  u32 (*recv_batch)(void* user, NetDatagram* datagrams, u32 capacity);
  // Sends entries in order; fewer than count means try the rest later.
  u32 (*send_batch)(void* user, const NetDatagram* datagrams, u32 count);
  NetAddress local_address;
  u32 max_datagram_size;  // 0 means 2048
  u32 flags;              // non-zero: segmented entries (send offload) are allowed
  // Optional: a session's peer address became known (open 1) or went away (open 0).
  void (*on_session)(void* user, const NetAddress* address, u32 open);
};
