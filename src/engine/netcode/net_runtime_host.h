// Host sockets: one UDP port served by several lanes at once. Each lane owns a listening endpoint
// with its own heap; with one lane that endpoint reads and writes one socket directly, with more
// the host opens processor-bound sockets sharing the port (RSS) and forwards, in software, every
// datagram that arrived on the wrong lane to the lane that owns its connection (the first byte of
// the connection id names it; a client's first Initial, whose connection id is the client's own,
// stays where it arrived).
#pragma once

// clang-format off
#include "engine/netcode/net_runtime_endpoint.h"
// clang-format on
#include "lib/heap/heap_tlsf.h"
#include "os/udp/os_udp.h"

static constexpr u32 NET_HOST_MAX_LANES = 256;
static constexpr u32 NET_HOST_BATCH = 2048;
static constexpr u32 NET_HOST_FORWARD = 128;
static constexpr u32 NET_HOST_READY = 256;
static constexpr u32 NET_HOST_DEFAULT_DATAGRAM = 2048;

enum NetHostMode : u32 {
  NET_HOST_SINGLE = 1,
  NET_HOST_RSS = 3,
};

struct NetHostDesc {
  NetEndpointConfig config;
  NetSocketDesc socket;
  u32 lanes;          // 0: the calling lane context's count; clamped to 1..256
  u64 heap_reserve;   // per lane; 0: max(256 MiB, ceil(max sessions / lanes) x 256 KiB)
  u32 processors;     // logical processors; 0: read from the system once
};

struct NetHostLane {
  NetEndpoint endpoint;
  struct NetHost* host;
  u32 index;
  Tlsf* heap;
  Allocator alloc;
  NetPoller* poller;
  NetSocket* send_socket;
  NetSocket** ready;
  u32 ready_count, ready_next, polled;
  u32 cursor;
  NetDatagram* forward;
  u8* forward_payload;
  u8* forward_lane;
  u32 forward_count;
  NetDatagramIo io;
};

struct NetHost {
  const Allocator* alloc;
  u32 mode;
  u32 lane_count;
  NetHostLane* lanes;
  NetEndpoint** group;     // every lane endpoint, for moves that cross lanes
  NetLockedMap used;
  u32 owns_used;
  u32 sessions;
  u32* claims;
  NetSocket** single;      // single mode: the lane's socket
  NetDatagramIo single_io;
  NetAddress local;
  NetAddress bind;
  NetSocket** sockets;     // RSS sockets
  u32 socket_count;
  NetDatagram* batch;
  u8* batch_payload;
  u8* batch_lane;
  u32* order;
  u32* range_start;        // lanes + 1
  u32 batch_count;
  u32 max_datagram;
  u32 events;
  u32 phase;
  u64 now;
  u64 forwarded, dropped;
};

bool net_host_create(NetHost* host, const NetHostDesc* desc, const Allocator* allocator, u64 now_us, u64 unix_s);
NetEndpoint* net_host_endpoint(NetHost* host, u32 index);
void net_host_on_socket_event(NetHost* host, u64 now, u32 phase);
// The lane pass: every lane endpoint's update (receive), or its flush (send), the endpoints shared
// out over the calling lanes. A send pass on more lanes than the host has builds each endpoint's
// output on one lane while all the lanes send it as it is built (several lanes on one socket).
void net_host_poll(NetHost* host, u32 lane, u32 lanes);
// The step after a pass, on one lane. After a receive pass: a session moving onto a new carrier
// (its ATTACH reached one lane) finds its WebSocket session on whichever lane holds it. After a
// send pass: what the sockets did not take waits for the next send, and what did not fit the
// endpoints' queues is sent.
void net_host_flush(NetHost* host);
void net_host_free(NetHost* host);
u32 net_host_recv(void* lane, NetDatagram* datagrams, u32 capacity);
u32 net_host_send(void* lane, const NetDatagram* datagrams, u32 count);
void net_host_queue_datagram(NetHostLane* lane, const u8* payload, u32 length, const NetDatagram* record, u32 to);
// The lane that handles a datagram received on `received_on`.
u32 net_host_route(const u8* bytes, u32 length, u32 lanes, u32 received_on);
// The host's lane count for a description's value (0: the calling lane context's).
u32 net_host_lane_count(u32 wanted);
