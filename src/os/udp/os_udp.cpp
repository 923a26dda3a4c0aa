// UDP sockets: open, batched receive through the slot region, batched send with segmentation.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/net/os_net_worker.h"
#include "os/udp/os_udp_internal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SO_INCOMING_CPU
#define SO_INCOMING_CPU 49
#endif

static_assert(sizeof(sockaddr_in6) <= OS_NET_SLOT_ADDRESS_BYTES, "slot address area");
static_assert(CMSG_SPACE(sizeof(u16)) <= OS_NET_SEND_CONTROL_BYTES, "send control area");

static inline void os_net_clear_alive(NetSocket* s) { __atomic_exchange_n(&s->alive, 0u, __ATOMIC_ACQ_REL); }

// A connected socket whose local path is gone: the owner opens a new one.
static inline bool os_net_path_gone(int e) { return e == EADDRNOTAVAIL || e == ENETDOWN || e == ENETUNREACH; }

// ---------------------------------------------------------------------------------------------
// Open and close

static void os_net_socket_free(NetSocket* s) {
  if (s->fd >= 0) close(s->fd);
  if (s->region) os_mem_free(s->region, s->region_size);
  Allocator a = s->allocator;
  if (s->results) allocator_free(&a, s->results);
  if (s->msgs) allocator_free(&a, s->msgs);
  if (s->iov) allocator_free(&a, s->iov);
  allocator_free(&a, s);
}

static void os_net_open_failed(NetSocket* s, const char* step, int e) {
  LOG_ERROR("os", "os_net: % failed (WSA %)", step, net_error_from_errno(e));
  os_net_poller_leave(s);
  os_net_socket_free(s);
}

static void os_net_option_warn(const char* option, int e) {
  LOG_WARN("os", "os_net: % failed (WSA %)", option, net_error_from_errno(e));
}

NetSocket* os_net_socket_open(const NetSocketDesc* desc, const Allocator* allocator) {
  if (!desc || !allocator) return nullptr;
  if (!os_net_start()) return nullptr;
  if (desc->flags & OS_NET_SOCK_PER_PEER) {
    // Kept word for word: callers match this text; the host sockets use RSS sockets here too.
    LOG_ERROR("os", "os_net: per-peer sockets are not supported on Windows (NetHost uses RSS sockets there)");
    return nullptr;
  }
  u32 buffer_size = desc->buffer_size ? desc->buffer_size : OS_NET_DEFAULT_BUFFER_SIZE;
  u32 max_datagram = desc->max_datagram_size ? desc->max_datagram_size : OS_NET_DEFAULT_MAX_DATAGRAM;

  NetSocket* s = (NetSocket*)allocator->alloc(allocator->ctx, sizeof(NetSocket), 16, 1);
  if (!s) return nullptr;
  s->allocator = *allocator;
  s->fd = -1;
  s->flags = desc->flags;
  s->max_datagram_size = max_datagram;
  s->remote = desc->remote;
  s->ipv6 = desc->local.family != NET_FAMILY_IPV4;

  s->fd = socket(s->ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->fd < 0) {
    os_net_open_failed(s, "socket", errno);
    return nullptr;
  }
  int zero = 0, one = 1;
  if (s->ipv6 && setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)
    os_net_option_warn("IPV6_V6ONLY", errno);
  // ICMP reports never fail a receive here: on an unconnected socket Linux does not report them,
  // and on a connected one the receive path skips ECONNREFUSED.
  if (desc->flags & OS_NET_SOCK_RSS) {
    // Several processor-bound sockets share one port: SO_REUSEPORT, and SO_INCOMING_CPU steers
    // the datagrams that arrive on the processor to its socket.
    if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
      os_net_open_failed(s, "SO_REUSEPORT", errno);
      return nullptr;
    }
    int cpu = desc->cpu;
    if (setsockopt(s->fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof(cpu)) != 0) {
      os_net_open_failed(s, "SO_INCOMING_CPU", errno);
      return nullptr;
    }
  }
  // Without RSS the port is exclusive: Linux shares it only with SO_REUSEADDR/SO_REUSEPORT.
  int size = (int)buffer_size;
  setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  int got = 0;
  socklen_t got_len = sizeof(got);
  // The kernel reports twice the usable size it granted.
  if (getsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &got, &got_len) == 0 && (u64)got / 2 < buffer_size / 2)
    LOG_WARN("os", "os_net: send buffer is % bytes, asked %", got / 2, buffer_size);
  int pmtu = IP_PMTUDISC_DO;
  if (!s->ipv6 && setsockopt(s->fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0)
    os_net_option_warn("IP_DONTFRAGMENT", errno);
  if (s->ipv6) {
    if (setsockopt(s->fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0) os_net_option_warn("IP_DONTFRAGMENT", errno);
    if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof(one)) != 0) os_net_option_warn("IPV6_DONTFRAG", errno);
  }

  u8 sa[NET_SOCKADDR_BUFFER_SIZE];
  u32 sa_len = os_addr_to_sockaddr(&desc->local, s->ipv6, sa);
  if (sa_len == 0 || bind(s->fd, (const sockaddr*)sa, sa_len) != 0) {
    int e = sa_len == 0 ? EAFNOSUPPORT : errno;
    LOG_ERROR("os", "os_net: bind port % failed (WSA %)", desc->local.port, net_error_from_errno(e));
    os_net_socket_free(s);
    return nullptr;
  }

  s->caps = OS_NET_CAP_BATCHED;
  if (desc->flags & OS_NET_SOCK_RSS) s->caps |= OS_NET_CAP_RSS;
  int segment = 0;
  socklen_t segment_len = sizeof(segment);
  if (getsockopt(s->fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &segment_len) == 0) s->caps |= OS_NET_CAP_SEND_OFFLOAD;
  if ((desc->flags & OS_NET_SOCK_GRO) && setsockopt(s->fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0)
    s->caps |= OS_NET_CAP_GRO;

  if (desc->flags & OS_NET_SOCK_CONNECTED) {
    u32 ra_len = os_addr_to_sockaddr(&desc->remote, s->ipv6, sa);
    if (ra_len == 0) {
      os_net_open_failed(s, "connect", EAFNOSUPPORT);
      return nullptr;
    }
    if (connect(s->fd, (const sockaddr*)sa, ra_len) != 0) {
      os_net_open_failed(s, "connect", errno);
      return nullptr;
    }
  }

  // Receive region.
  u32 area = (s->caps & OS_NET_CAP_GRO) ? OS_NET_GRO_DATAGRAM_AREA : max_datagram;
  s->datagram_area = area;
  s->slot_size = (u32)((area + 159u) & ~63u);
  s->slot_count = buffer_size / s->slot_size;
  if (s->slot_count < OS_NET_MIN_RECV_SLOTS) s->slot_count = OS_NET_MIN_RECV_SLOTS;
  s->region_size = (u64)s->slot_count * s->slot_size;
  s->region = (u8*)os_mem_alloc(s->region_size);
  if (!s->region) {
    os_net_open_failed(s, "receive/send region", 0);
    return nullptr;
  }
  s->results = (NetRecvResult*)allocator_alloc(allocator, sizeof(NetRecvResult) * s->slot_count);
  s->msgs = allocator_alloc(allocator, sizeof(mmsghdr) * OS_NET_BATCH);
  s->iov = allocator_alloc(allocator, sizeof(iovec) * OS_NET_BATCH);
  if (!s->results || !s->msgs || !s->iov) {
    os_net_open_failed(s, "receive/send region", ENOMEM);
    return nullptr;
  }

  if (desc->poller && !os_net_poller_join(desc->poller, s)) {
    os_net_open_failed(s, "joining the poller's completion queue", errno);
    return nullptr;
  }

  sockaddr_storage local;
  socklen_t local_len = sizeof(local);
  if (getsockname(s->fd, (sockaddr*)&local, &local_len) == 0) os_addr_from_sockaddr(&local, &s->local);
  __atomic_store_n(&s->alive, 1u, __ATOMIC_RELEASE);
  return s;
}

void os_net_socket_close(NetSocket* socket) {
  if (!socket) return;
  os_net_poller_leave(socket);
  os_net_socket_free(socket);
}

u32 os_net_socket_flags(const NetSocket* socket) { return socket ? __atomic_load_n(&socket->caps, __ATOMIC_RELAXED) : 0; }

NetAddress os_net_local_address(const NetSocket* socket) {
  if (!socket) return NetAddress{};
  return socket->local;
}

bool os_net_socket_alive(NetSocket* socket) {
  if (!socket) return false;
  u32 expected = 1;
  return __atomic_compare_exchange_n(&socket->alive, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static inline void os_net_count(u64* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

NetSocketStats os_net_socket_stats(NetSocket* socket) {
  // Sends complete inside os_net_send here, so there is nothing to reap first.
  NetSocketStats out{};
  if (!socket) return out;
  const NetSocketStats* s = &socket->stats;
  out.send_too_large = __atomic_load_n(&s->send_too_large, __ATOMIC_RELAXED);
  out.send_unreachable = __atomic_load_n(&s->send_unreachable, __ATOMIC_RELAXED);
  out.send_errors = __atomic_load_n(&s->send_errors, __ATOMIC_RELAXED);
  out.recv_dropped = __atomic_load_n(&s->recv_dropped, __ATOMIC_RELAXED);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Receive

static inline u8* os_net_slot(NetSocket* s, u32 slot) { return s->region + (u64)slot * s->slot_size; }
static inline u32 os_net_area16(const NetSocket* s) { return (s->datagram_area + 15u) & ~15u; }

u32 os_net_socket_fill(NetSocket* s) {
  u32 taken = 0;
  mmsghdr* msgs = (mmsghdr*)s->msgs;
  iovec* iov = (iovec*)s->iov;
  bool gro = (os_net_socket_flags(s) & OS_NET_CAP_GRO) != 0;
  u32 area16 = os_net_area16(s);
  for (;;) {
    u32 room = s->slot_count - s->ring_count;
    if (room == 0) break;
    u32 want = room < OS_NET_BATCH ? room : OS_NET_BATCH;
    u32 first = (s->ring_head + s->ring_count) % s->slot_count;
    for (u32 k = 0; k < want; k++) {
      u8* slot = os_net_slot(s, (first + k) % s->slot_count);
      iov[k].iov_base = slot;
      iov[k].iov_len = s->datagram_area;
      msghdr* h = &msgs[k].msg_hdr;
      memset(h, 0, sizeof(*h));
      h->msg_name = slot + area16;
      h->msg_namelen = OS_NET_SLOT_ADDRESS_BYTES;
      h->msg_iov = &iov[k];
      h->msg_iovlen = 1;
      if (gro) {
        h->msg_control = slot + area16 + OS_NET_SLOT_ADDRESS_BYTES;
        h->msg_controllen = OS_NET_SLOT_CONTROL_BYTES;
      }
      msgs[k].msg_len = 0;
    }
    int n = recvmmsg(s->fd, msgs, want, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      // A queued ICMP report (connected sockets): consumed by this call; the path may be gone.
      if ((s->flags & OS_NET_SOCK_CONNECTED) && os_net_path_gone(e)) os_net_clear_alive(s);
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EADDRNOTAVAIL || e == ENETDOWN ||
          e == EHOSTDOWN)
        continue;
      break;
    }
    for (u32 k = 0; k < (u32)n; k++) {
      u32 slot = (first + k) % s->slot_count;
      NetRecvResult* r = &s->results[slot];
      r->bytes = msgs[k].msg_len;
      r->truncated = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      r->address_bytes = msgs[k].msg_hdr.msg_namelen;
      r->control_bytes = gro ? (u32)msgs[k].msg_hdr.msg_controllen : 0;
    }
    s->ring_count += (u32)n;
    taken += (u32)n;
    if ((u32)n < want) break;
  }
  return taken;
}

// Hands the oldest pending result to d; false when it gives no datagram (dropped).
static bool os_net_take_result(NetSocket* s, NetDatagram* d) {
  u32 slot = s->ring_head;
  s->ring_head = (s->ring_head + 1) % s->slot_count;
  s->ring_count--;
  if (!s->ring_count) s->ring_head = 0;  // an empty ring starts over at the first slot, whose pages are warm
  const NetRecvResult* r = &s->results[slot];
  u8* base = os_net_slot(s, slot);
  if (r->truncated || r->bytes > d->capacity) {
    os_net_count(&s->stats.recv_dropped);
    return false;
  }
  memcpy(d->data, base, r->bytes);
  d->length = r->bytes;
  d->segment_size = 0;
  u32 area16 = os_net_area16(s);
  if (s->flags & OS_NET_SOCK_CONNECTED) d->peer = s->remote;
  else os_addr_from_sockaddr(base + area16, &d->peer);
  if (r->control_bytes) {
    msghdr h;
    memset(&h, 0, sizeof(h));
    h.msg_control = base + area16 + OS_NET_SLOT_ADDRESS_BYTES;
    h.msg_controllen = r->control_bytes;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment = 0;
        memcpy(&segment, CMSG_DATA(c), sizeof(segment));
        d->segment_size = (segment > 0 && (u32)segment < r->bytes) ? (u32)segment : 0;
      }
    }
  }
  return true;
}

u32 os_net_recv(NetSocket* socket, NetDatagram* datagrams, u32 max) {
  if (!socket || !datagrams || max == 0) return 0;
  if (os_net_socket_flags(socket) & OS_NET_CAP_GRO) {
    for (u32 i = 0; i < max; i++)
      QX_ASSERTF(datagrams[i].capacity >= OS_NET_GRO_DATAGRAM_AREA, "os_net_recv: GRO sockets need 64 KiB receive buffers");
  }
  u32 filled = 0;
  bool drained = false;  // the last fill emptied the socket's queue
  while (filled < max) {
    if (socket->ring_count == 0) {
      if (drained) break;
      const u32 room = socket->slot_count;
      const u32 got = os_net_socket_fill(socket);
      if (got == 0) break;
      drained = got < room;
      continue;
    }
    if (os_net_take_result(socket, &datagrams[filled])) filled++;
  }
  return filled;
}

// ---------------------------------------------------------------------------------------------
// Send

u32 os_net_send_piece(u32 length, u32 rest, u32 segment_size, bool offload, bool* offloaded) {
  *offloaded = false;
  if (segment_size == 0 || segment_size >= length) return rest;
  if (offload) {
    u64 limit = (u64)segment_size * OS_NET_OFFLOAD_MAX_SEGMENTS;
    if (limit >= OS_NET_OFFLOAD_MAX_BYTES) limit = (OS_NET_OFFLOAD_MAX_BYTES / segment_size) * (u64)segment_size;
    // A segment larger than one offloaded send goes out alone (and the kernel refuses it).
    if (limit == 0) limit = segment_size;
    u32 piece = (u32)qx_min_u64(rest, limit);
    *offloaded = piece > segment_size;
    return piece;
  }
  return rest < segment_size ? rest : segment_size;
}

static void os_net_count_send_error(NetSocket* s, int e, bool offloaded) {
  if (e == EMSGSIZE) {
    os_net_count(&s->stats.send_too_large);
  } else if (e == EACCES || e == EPERM || e == EADDRNOTAVAIL || e == ENETDOWN || e == ENETUNREACH ||
             e == ECONNREFUSED || e == EHOSTDOWN || e == EHOSTUNREACH) {
    os_net_count(&s->stats.send_unreachable);
    if ((s->flags & OS_NET_SOCK_CONNECTED) && os_net_path_gone(e)) os_net_clear_alive(s);
  } else {
    os_net_count(&s->stats.send_errors);
    // Of several senders whose offloaded sends fail at once, the one that clears the flag warns.
    const u32 before = offloaded ? __atomic_fetch_and(&s->caps, ~OS_NET_CAP_SEND_OFFLOAD, __ATOMIC_RELAXED) : 0;
    if (before & OS_NET_CAP_SEND_OFFLOAD)
      LOG_WARN("os", "os_net: UDP send offload failed (WSA %); segmenting in software", net_error_from_errno(e));
  }
}

u32 os_net_send(NetSocket* socket, const NetDatagram* datagrams, u32 count) {
  if (!socket || !datagrams || count == 0) return 0;
  NetSocket* s = socket;
  // One batch's system-call records, on this caller's stack (other threads may be sending on the
  // socket at the same time). Left unset: every field read is written for the message first.
  mmsghdr msgs[OS_NET_BATCH];
  iovec iov[OS_NET_BATCH];
  alignas(8) u8 addresses[OS_NET_BATCH][OS_NET_SLOT_ADDRESS_BYTES];
  alignas(8) u8 controls[OS_NET_BATCH][OS_NET_SEND_CONTROL_BYTES];
  u32 piece_info[OS_NET_BATCH];  // datagram index << 2 | first piece (1) | offloaded (2)
  u32 piece_offsets[OS_NET_BATCH];
  bool connected = (s->flags & OS_NET_SOCK_CONNECTED) != 0;
  u32 index = 0;   // next datagram
  u32 offset = 0;  // payload bytes of it already handed to the kernel
  while (index < count) {
    // Build one batch of pieces.
    bool offload = (__atomic_load_n(&s->caps, __ATOMIC_RELAXED) & OS_NET_CAP_SEND_OFFLOAD) != 0;
    u32 k = 0;
    u32 build_index = index, build_offset = offset;
    while (build_index < count && k < OS_NET_BATCH) {
      const NetDatagram* d = &datagrams[build_index];
      msghdr* h = &msgs[k].msg_hdr;
      memset(h, 0, sizeof(*h));
      if (!connected) {
        u8 sa[NET_SOCKADDR_BUFFER_SIZE];
        u32 sa_len = os_addr_to_sockaddr(&d->peer, s->ipv6, sa);
        if (sa_len == 0 || sa_len > OS_NET_SLOT_ADDRESS_BYTES) {  // an IPv6 peer on an IPv4 socket
          build_index++;
          build_offset = 0;
          continue;
        }
        u8* addr = addresses[k];
        memcpy(addr, sa, sa_len);
        h->msg_name = addr;
        h->msg_namelen = sa_len;
      }
      bool offloaded = false;
      u32 piece = os_net_send_piece(d->length, d->length - build_offset, d->segment_size, offload, &offloaded);
      iov[k].iov_base = d->data + build_offset;
      iov[k].iov_len = piece;
      h->msg_iov = &iov[k];
      h->msg_iovlen = 1;
      if (offloaded) {
        u8* control = controls[k];
        memset(control, 0, OS_NET_SEND_CONTROL_BYTES);
        h->msg_control = control;
        h->msg_controllen = CMSG_SPACE(sizeof(u16));
        cmsghdr* c = CMSG_FIRSTHDR(h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(u16));
        u16 segment = (u16)d->segment_size;
        memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
      piece_info[k] = build_index << 2 | (build_offset == 0 ? 1u : 0u) | (offloaded ? 2u : 0u);
      piece_offsets[k] = build_offset;
      k++;
      build_offset += piece;
      if (build_offset >= d->length) {
        build_index++;
        build_offset = 0;
      }
    }
    // Hand the batch to the kernel.
    u32 j = 0;
    bool rebuild = false;
    while (j < k) {
      int n = sendmmsg(s->fd, msgs + j, k - j, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        j += (u32)n;
        continue;
      }
      int e = n < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      u32 info = piece_info[j];
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        // The kernel's buffer is full: the datagrams before this piece were taken, and a datagram
        // cut short counts as taken too.
        return (info >> 2) + ((info & 1) ? 0u : 1u);
      }
      bool offloaded = (info & 2) != 0;
      os_net_count_send_error(s, e, offloaded);
      j++;  // the failed piece counts as sent
      if (offloaded && !(__atomic_load_n(&s->caps, __ATOMIC_RELAXED) & OS_NET_CAP_SEND_OFFLOAD) && j < k) {
        // The rest of the batch was built for offload, which is off now (this send or another
        // thread's switched it off): build it again segment by segment.
        index = piece_info[j] >> 2;
        offset = piece_offsets[j];
        rebuild = true;
        break;
      }
    }
    if (!rebuild) {
      index = build_index;
      offset = build_offset;
    }
  }
  return count;
}
