// The ICE endpoint: one ICE agent over one UDP socket, seen by the network endpoint as a datagram
// provider. Every ICE peer sits in a slot and is named by a pseudo IPv6 address in the never-routed
// unique-local prefix fd71:7869:6365::/48 (generation and slot index in the last four bytes, port
// 1). Datagrams to that address go over the peer's selected path (directly, through a TURN
// allocation over UDP or over a TCP/TLS stream, or queued while there is none); datagrams from the
// peer come out with that address as sender. Signalling lines for each peer wait in a ring for the
// owner to carry to the other side.
//
// No locks: every call, the NetDatagramIo slots included, comes from the endpoint's thread.
#pragma once

#include "lib/base/base_types.h"
#include "lib/net/endpoint/net_endpoint_io.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stream.h"

struct Allocator;

static constexpr u32 NET_ICE_SLOT_QUEUE = 8;          // datagrams queued per peer before a path exists
static constexpr u32 NET_ICE_DATAGRAM_MAX = 2048;
static constexpr u32 NET_ICE_BATCH = 64;
static constexpr u32 NET_ICE_SEND_BUFFER = 1600;
static constexpr u32 NET_ICE_STREAM_QUEUE = 256;
static constexpr u32 NET_ICE_STREAM_BUFFER = 65544;
static constexpr u32 NET_ICE_LINE_MAX = 255;
static constexpr u32 NET_ICE_PATH_KINDS = 6;

struct NetIceDesc {
  NetDatagramIo io;              // the UDP socket; must not coalesce received datagrams
  IceAgentConfig agent;          // port 0: the socket's local port
  const char* const* server_names;  // optional: 8 host names by server index (TLS to TURN by name)
  const IceStreamIo* stream_io;  // needed for TURN servers over TCP or TLS
};

struct NetIceStreamSlot {
  void* stream;
  u32 open;
  u64 retry_time;
  u32 retry_delay_ms;
  u8* buffer;  // NET_ICE_STREAM_BUFFER bytes, allocated at the first open
  u32 fill;
};

struct NetIcePeerSlot {
  u32 handle;
  IceSendPath path;
  u32 in_use;
  u16 generation;
  u8* queue;  // NET_ICE_SLOT_QUEUE x NET_ICE_DATAGRAM_MAX bytes, allocated at first use
  u16 queue_lengths[NET_ICE_SLOT_QUEUE];
  u32 queued;
  u32 session_open;
  u32 eoc_queued;
  i32 path_kind;
};

struct NetIceSignal {
  u32 peer;
  u32 length;
  char line[NET_ICE_LINE_MAX + 1];
};

struct NetIce {
  Allocator* allocator;
  NetDatagramIo io;
  IceAgent* agent;
  IceStreamIo stream_io;
  u32 has_stream_io;
  char* server_names[ICE_MAX_SERVERS];
  NetIceStreamSlot streams[ICE_MAX_SERVERS];
  NetIcePeerSlot* slots;
  u32 slot_count;
  i32 last_changes;
  u64 now;
  NetDatagram* send_batch;  // NET_ICE_BATCH entries
  u8* send_buffers;         // NET_ICE_BATCH x NET_ICE_SEND_BUFFER
  u32 send_count;
  NetDatagram* stream_queue;  // NET_ICE_STREAM_QUEUE entries, allocated at first use
  u8* stream_queue_buffers;   // NET_ICE_STREAM_QUEUE x NET_ICE_DATAGRAM_MAX
  u32 stream_queued;
  u32 stream_read;
  i32 peers_by_path[NET_ICE_PATH_KINDS];
  u64 ended_by_path[NET_ICE_PATH_KINDS];
  u64 failed_without_path;
  u64 failed_after_path;
  u64 dropped_off_path;  // DTLS records from a mapped address other than the peer's selected path
  NetIceSignal* signals;
  u32 signal_head;
  u32 signal_count;
  u32 signal_capacity;
};

// 1, or 0 after logging when the socket coalesces received datagrams or memory runs out.
int net_ice_create(NetIce* out, const NetIceDesc* desc, Allocator* allocator, u64 now);
void net_ice_free_peers(NetIce* ice);
IceAgent* net_ice_agent(NetIce* ice);
void net_ice_bind_io(NetDatagramIo* out, NetIce* ice);

// A new peer slot: its pseudo address and the agent's handle, or a zero address and all ones.
NetAddress net_ice_accept(NetIce* ice, u32 controlling, u32 relay_only, u32* out_peer);
NetAddress net_ice_peer_address(const NetIce* ice, u32 peer);
i32 net_ice_add_server(NetIce* ice, const IceServerDesc* desc, const char* host_name);
void net_ice_hold_gathering(NetIce* ice);
void net_ice_release_gathering(NetIce* ice);

// Signalling: the oldest outgoing line, any line queued for a peer, a remote line for a peer.
int net_ice_poll_signal(NetIce* ice, NetIceSignal* out);
void net_ice_queue_signal(NetIce* ice, u32 peer, const char* text);
int net_ice_add_signal(NetIce* ice, u32 peer, const char* line);
void net_ice_flush_signals(NetIce* ice);

void net_ice_tick(NetIce* ice, u64 now);

// The NetDatagramIo slots.
u32 net_ice_recv(void* user, NetDatagram* datagrams, u32 capacity);
u32 net_ice_send(void* user, const NetDatagram* datagrams, u32 count);
void net_ice_bind_io_notify(void* user, const NetAddress* address, u32 open);

// The pseudo address of a slot, and the slot a pseudo address names (-1 when none).
NetAddress net_ice_pseudo_address(u16 generation, u16 slot);
i32 net_ice_slot_of(const NetIce* ice, const NetAddress* address);
