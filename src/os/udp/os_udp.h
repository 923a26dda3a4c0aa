// UDP sockets with batched I/O, and pollers that let one thread wait on many sockets.
//
// Every socket owns one receive region cut into fixed slots: received datagrams are taken from
// the kernel into the slots in batches (recvmmsg), kept there in arrival order as the socket's
// pending results, and copied out to the caller's buffers by os_net_recv. Sends are handed to the
// kernel in batches (sendmmsg, one call per batch); a payload with a segment size goes out with
// UDP send offload (UDP_SEGMENT) when the socket has it, else segment by segment. Receives can
// ask for coalescing (UDP_GRO). A NetPoller (an epoll set) waits on the sockets opened with it
// and on up to 61 sockets added later, and hands out the sockets that have datagrams in rotation.
//
// A socket, and a poller together with the sockets opened with it, are used by one thread at a
// time, with two exceptions: os_net_send may be called on one socket by any number of threads at
// once (also while one thread receives on it), and the alive flag, the capability flags and the
// counters may be read from any thread. Messages go to channel "os"; error numbers in them are
// the Windows socket error numbers of the network layer (os_net_worker.h).
#pragma once

#include "lib/base/base_arena.h"
#include "os/net/os_net_address.h"

// ---------------------------------------------------------------------------------------------
// Records

// Open flags (NetSocketDesc.flags).
static constexpr u32 OS_NET_SOCK_RSS = 1;        // processor-bound socket sharing its port (cpu field)
static constexpr u32 OS_NET_SOCK_CONNECTED = 2;  // connect to desc.remote; receives report it as sender
static constexpr u32 OS_NET_SOCK_GRO = 4;        // ask for coalesced receives (needs 64 KiB buffers)
static constexpr u32 OS_NET_SOCK_PER_PEER = 8;   // refused on this platform

// Capability flags (os_net_socket_flags).
static constexpr u32 OS_NET_CAP_SEND_OFFLOAD = 1;  // UDP send offload works; cleared after a failed offloaded send
static constexpr u32 OS_NET_CAP_GRO = 2;           // coalescing switched on
static constexpr u32 OS_NET_CAP_BATCHED = 4;       // set on every socket of this layer
static constexpr u32 OS_NET_CAP_RSS = 8;           // opened with OS_NET_SOCK_RSS

// Defaults and limits.
static constexpr u32 OS_NET_DEFAULT_BUFFER_SIZE = 4194304;   // kernel buffers and receive slots: 4 MiB
static constexpr u32 OS_NET_DEFAULT_MAX_DATAGRAM = 1500;
static constexpr u32 OS_NET_GRO_DATAGRAM_AREA = 65536;       // a coalesced receive needs this much
static constexpr u32 OS_NET_MIN_RECV_SLOTS = 64;
static constexpr u32 OS_NET_BATCH = 64;                      // results taken / messages sent per system call
static constexpr u32 OS_NET_OFFLOAD_MAX_SEGMENTS = 64;       // segments in one offloaded send
static constexpr u32 OS_NET_OFFLOAD_MAX_BYTES = 65000;       // bytes in one offloaded send
static constexpr u32 OS_NET_POLLER_MAX_ADDED = 61;           // sockets added to a poller after their open

// One element of a receive or send batch.
struct NetDatagram {
  NetAddress peer;   // receive: the sender; send: the destination (ignored on a connected socket)
  u8* data;          // receive: the caller's buffer; send: the payload (both owned by the caller)
  u32 length;        // bytes received, or bytes to send
  u32 capacity;      // receive: size of the caller's buffer; not read on send
  u32 segment_size;  // 0: one datagram; else a run of datagrams of this size, the last possibly shorter
};

struct NetPoller;

// The argument of os_net_socket_open. Zeroed fields take the defaults.
struct NetSocketDesc {
  NetAddress local;        // bind address and port; family 4 opens IPv4, anything else dual-stack IPv6
  NetAddress remote;       // peer of a connected socket (OS_NET_SOCK_CONNECTED)
  u32 flags;               // OS_NET_SOCK_*
  u32 buffer_size;         // kernel send/receive buffers and receive slots; 0 = 4 MiB
  u32 max_datagram_size;   // largest datagram received; 0 = 1500
  u32 reserved;            // not read
  NetPoller* poller;       // when set, the socket joins this poller
  u16 cpu;                 // processor index for OS_NET_SOCK_RSS
};

// Per-socket counters.
struct NetSocketStats {
  u64 send_too_large;     // sends refused as too large
  u64 send_unreachable;   // sends to an unreachable destination
  u64 send_errors;        // other send failures
  u64 recv_dropped;       // received datagrams dropped (larger than the caller's buffer or the slot)
  u64 unused[2];          // left at 0 by this layer
};

struct NetSocket;

// ---------------------------------------------------------------------------------------------
// Sockets

// Opens, configures and binds a socket; null (logged) on failure.
NetSocket* os_net_socket_open(const NetSocketDesc* desc, const Allocator* allocator);
// Closes the socket and frees it; null is allowed.
void os_net_socket_close(NetSocket* socket);
// OS_NET_CAP_* flags.
u32 os_net_socket_flags(const NetSocket* socket);
// The bound address, with the port the system chose when the descriptor asked for port 0.
NetAddress os_net_local_address(const NetSocket* socket);
// Atomic read of the alive flag: cleared when a connected socket's path is gone.
bool os_net_socket_alive(NetSocket* socket);
// A copy of the counters.
NetSocketStats os_net_socket_stats(NetSocket* socket);
// Fills up to max datagrams (each supplies data and capacity; peer, length and segment size are
// filled) and returns their number. Call again while it returns max.
u32 os_net_recv(NetSocket* socket, NetDatagram* datagrams, u32 max);
// Sends a batch; returns the datagrams taken: all of them, or fewer when the kernel's send buffer
// is full (plus 1 when it filled inside a segmented datagram, whose unsent segments are dropped).
// Safe for concurrent callers on one socket: the system-call records are on the caller's stack
// (about 10 KiB) and the counters are atomic. Each datagram leaves whole, so concurrent batches
// interleave only datagram by datagram (or train by train), never inside one.
u32 os_net_send(NetSocket* socket, const NetDatagram* datagrams, u32 count);

// The bytes one send request carries of a datagram of `length` bytes with `rest` bytes still to
// send: the whole rest when the segment size is 0 or not below the length; with offload at most
// 64 segments and at most 65000 bytes (*offloaded when longer than one segment); else one segment.
u32 os_net_send_piece(u32 length, u32 rest, u32 segment_size, bool offload, bool* offloaded);

// ---------------------------------------------------------------------------------------------
// Pollers

// Null (logged) on failure.
NetPoller* os_net_poller_create(const Allocator* allocator);
// Null is allowed; every socket opened with the poller must be closed first (assertion).
void os_net_poller_destroy(NetPoller* poller);
// Watches a socket: one opened with this poller again, or one opened without a poller (at most
// 61 of those). False (logged) for a socket of another poller or past the limit.
bool os_net_poller_add(NetPoller* poller, NetSocket* socket);
// Stops reporting the socket; one added after its open leaves the poller.
void os_net_poller_remove(NetPoller* poller, NetSocket* socket);
// Writes up to max sockets that have datagrams waiting, in rotation, and returns their number;
// waits up to timeout_us microseconds for one (0: never sleeps), returning 0 after the timeout.
u32 os_net_poller_wait(NetPoller* poller, u64 timeout_us, NetSocket** sockets, u32 max);
