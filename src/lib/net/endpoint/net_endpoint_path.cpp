// The endpoint's datagram path: batched receive with segment splitting and routing by first
// byte; the send step that drains the carriers into one batch, coalescing datagrams to one peer
// for send offload; carrier UDP sockets as datagram providers.
#include <string.h>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/endpoint/net_udp.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

static constexpr u32 NET_SEND_BUFFER = 131072;  // one batch
static constexpr u32 NET_SEND_ENTRIES = 64;
static constexpr u32 NET_DATAGRAM_MAX = 2048;
// The most a flush over several threads queues; what the carriers have beyond it is sent at its
// finish, one batch at a time.
static constexpr u32 NET_FLUSH_BUFFER_MAX = 4194304;
static constexpr u32 NET_FLUSH_ENTRIES_MAX = 4096;

// Sends the QUIC server's queued stateless replies straight to the provider.
static void flush_replies(NetEndpoint* ep) {
  QuicServer* sv = &ep->server;
  while (sv->reply_count) {
    const u32 n = sv->reply_count < 64 ? sv->reply_count : 64;
    for (u32 i = 0; i < n; i++) {
      QuicServerReply* r = quic_server_reply_slot(sv, i);
      NetDatagram* d = &ep->reply_entries[i];
      memset(d, 0, sizeof *d);
      d->peer = r->to;
      d->data = r->bytes;
      d->length = r->length;
    }
    const u32 sent = ep->io.send_batch(ep->io.user, ep->reply_entries, n);
    quic_server_reply_consume(sv, sent);
    if (sent < n) return;
  }
}

void net_endpoint_route_datagram(NetEndpoint* ep, const NetAddress* from, u8* bytes, u32 length) {
  const u8 first = length ? bytes[0] : 0;
  if (length && first >= 20 && first <= 63 && ep->rtc_sessions) {
    NetSession* s = net_rtc_find_session(ep, from);
    if (s)
      net_rtc_input(ep, s, bytes, length);
    else
      ep->dropped_rtc_unknown++;
    return;
  }
  if (length && first >= 4 && first <= 8) {
    if (ep->udp)
      net_udp_on_datagram(ep, from, bytes, length);
    else
      ep->dropped_no_carrier++;
    return;
  }
  if (ep->is_server) {
    if (ep->server.reply_count >= QUIC_SERVER_REPLIES) flush_replies(ep);
    quic_server_on_datagram(&ep->server, ep->now, 0, from, bytes, length);
    return;
  }
  if (!net_address_same(from, &ep->server_address)) {
    ep->dropped_foreign++;
    return;
  }
  NetSession* s = net_session_get(ep, ep->main_session);
  if (!s || !s->quic) s = net_session_get(ep, ep->candidate_session);
  if (s && s->quic) quic_conn_on_datagram(s->quic, ep->now, 0, from, bytes, length);
}

// The simulator a received datagram belongs to: the session's (by its QUIC connection), else the
// server-level one when the server simulation is set.
static NetSimulator* incoming_sim(NetEndpoint* ep, const NetAddress* from, u8* bytes, u32 length) {
  if (ep->sim) return ep->sim;
  if (!ep->simulated_sessions && !ep->server_sim_set) return nullptr;
  if (length && bytes[0] >= 20 && bytes[0] <= 63 && ep->rtc_sessions) {
    NetSession* s = net_rtc_find_session(ep, from);
    if (s && s->sim) return s->sim;
  } else if (length > 4 && bytes[0] >= 4 && bytes[0] <= 8) {
    NetSession* s = net_udp_find_session(ep, bytes, length);
    if (s && s->sim) return s->sim;
  } else if (ep->has_server && length) {
    QuicConn* c = quic_server_find_conn(&ep->server, bytes, length);
    NetSession* s = c ? (NetSession*)c->owner : nullptr;
    if (s && s->sim) return s->sim;
  }
  return ep->server_sim_set ? ep->server_sim : nullptr;
}

static void receive_one(NetEndpoint* ep, const NetAddress* from, u8* bytes, u32 length) {
  NetSimulator* sim = incoming_sim(ep, from, bytes, length);
  if (sim)
    net_sim_offer(sim, 1, ep->now, from, bytes, length);
  else
    net_endpoint_route_datagram(ep, from, bytes, length);
}

static void take_due(NetEndpoint* ep, NetSimulator* sim, u32 direction) {
  NetAddress from;
  u32 n;
  while ((n = net_sim_take(sim, direction, ep->now, &from, ep->scratch, NET_DATAGRAM_MAX)) != 0)
    net_endpoint_route_datagram(ep, &from, ep->scratch, n);
}

// Entries [first, end) as the provider takes them: the buffer and its capacity, nothing received.
static void prepare_recv_entries(NetEndpoint* ep, u32 first, u32 end) {
  for (u32 i = first; i < end; i++) {
    NetDatagram* d = &ep->recv_entries[i];
    memset(d, 0, sizeof *d);
    d->data = ep->recv_buffer + (u64)i * ep->max_datagram;
    d->capacity = ep->max_datagram;
  }
}

void net_endpoint_receive(NetEndpoint* ep) {
  if (!ep->io.recv_batch) return;
  // The entries a batch handed back are made ready again after use, the others stay ready (a
  // provider fills the entries it counts and leaves the buffers where they are): a receive that
  // takes one datagram prepares one entry, not the whole batch.
  if (!ep->recv_entries_ready) {
    prepare_recv_entries(ep, 0, ep->recv_entry_count);
    ep->recv_entries_ready = 1;
  }
  for (u32 batch = 0; batch < NET_RECV_BATCHES_PER_UPDATE; batch++) {
    const u32 n = ep->io.recv_batch(ep->io.user, ep->recv_entries, ep->recv_entry_count);
    for (u32 i = 0; i < n; i++) {
      NetDatagram* d = &ep->recv_entries[i];
      const u32 seg = d->segment_size && d->segment_size < d->length ? d->segment_size : d->length;
      if (d->length == 0) {
        receive_one(ep, &d->peer, d->data, 0);
        continue;
      }
      for (u32 at = 0; at < d->length; at += seg) {
        const u32 piece = d->length - at < seg ? d->length - at : seg;
        receive_one(ep, &d->peer, d->data + at, piece);
      }
    }
    prepare_recv_entries(ep, 0, n);
    if (n < ep->recv_entry_count) break;
  }
  // Datagrams the simulators hold that are due now.
  if (ep->sim) take_due(ep, ep->sim, 1);
  if (ep->server_sim) take_due(ep, ep->server_sim, 1);
  if (ep->simulated_sessions) {
    for (u32 i = 0; i < ep->slot_count; i++) {
      NetSession* s = net_session_at(ep, i);
      if (s->state != NET_SESSION_FREE && s->sim) take_due(ep, s->sim, 1);
    }
  }
}

void net_endpoint_queue_datagram(NetEndpoint* ep, const NetAddress* to, const u8* bytes, u32 length) {
  const bool offload = ep->io.flags != 0;
  if (ep->send_queued) {
    NetDatagram* last = &ep->send_entries[ep->send_queued - 1];
    if (offload && last->segment_size && net_address_same(&last->peer, to) && last->length % last->segment_size == 0 &&
        length <= last->segment_size && last->length + length <= OS_NET_OFFLOAD_MAX_BYTES &&
        last->length / last->segment_size < OS_NET_OFFLOAD_MAX_SEGMENTS &&
        last->data + last->length == ep->send_buffer + ep->send_used) {
      if (ep->send_buffer + ep->send_used != bytes) memcpy(ep->send_buffer + ep->send_used, bytes, length);
      ep->send_used += length;
      last->length += length;
      return;
    }
  }
  NetDatagram* d = &ep->send_entries[ep->send_queued++];
  memset(d, 0, sizeof *d);
  d->peer = *to;
  d->data = ep->send_buffer + ep->send_used;
  if (d->data != bytes) memcpy(d->data, bytes, length);
  d->length = length;
  d->segment_size = offload ? length : 0;
  ep->send_used += length;
}

u32 net_endpoint_next_raw_datagram(NetEndpoint* ep, u8* out, u32 capacity, NetAddress* to) {
  ep->raw_producer = nullptr;
  if (!ep->quic_drained) {
    u32 path = 0;
    u32 n = 0;
    if (ep->is_server) {
      if (ep->has_server) n = quic_server_send(&ep->server, ep->now, out, capacity, to, &path);
    } else {
      NetSession* s = net_session_get(ep, ep->main_session);
      if (!s || !s->quic) s = net_session_get(ep, ep->candidate_session);
      if (s && s->quic) n = quic_conn_send(s->quic, ep->now, out, capacity, to, &path);
    }
    if (n) return n;
    ep->quic_drained = 1;
  }
  // The rtc sessions from their cursor, then the UDP carrier's challenges and sessions (packets of
  // at most 1452 bytes by default).
  if (ep->rtc_sessions) {
    const u32 n = net_rtc_next_datagram(ep, out, capacity, to, &ep->raw_producer);
    if (n) return n;
  }
  if (ep->udp && capacity >= 2048) return net_udp_next_datagram(ep, out, to, &ep->raw_producer);
  return 0;
}

// The next datagram to send, through the simulators when any apply.
static u32 next_datagram(NetEndpoint* ep, u8* out, u32 capacity, NetAddress* to) {
  if (ep->sim) return net_sim_take(ep->sim, 0, ep->now, to, out, capacity);
  if (!ep->simulated_sessions && !ep->server_sim_set) return net_endpoint_next_raw_datagram(ep, out, capacity, to);
  while (!ep->raw_drained) {
    const bool reply = ep->has_server && ep->server.reply_count > 0;
    const bool quic = !ep->quic_drained;
    const u32 n = net_endpoint_next_raw_datagram(ep, out, capacity, to);
    if (!n) {
      ep->raw_drained = 1;
      break;
    }
    NetSession* s = ep->raw_producer;
    if (quic && !ep->quic_drained && !reply && ep->has_server && ep->server.last_sender)
      s = (NetSession*)ep->server.last_sender->owner;
    NetSimulator* sim = s ? s->sim : (ep->server_sim_set ? ep->server_sim : nullptr);
    if (!sim) return n;
    net_sim_offer(sim, 0, ep->now, to, out, n);
  }
  for (; ep->sim_cursor < ep->slot_count; ep->sim_cursor++) {
    NetSession* s = net_session_at(ep, ep->sim_cursor);
    if (s->state == NET_SESSION_FREE || !s->sim) continue;
    const u32 n = net_sim_take(s->sim, 0, ep->now, to, out, capacity);
    if (n) return n;
  }
  if (ep->server_sim) return net_sim_take(ep->server_sim, 0, ep->now, to, out, capacity);
  return 0;
}

// A new round of the carriers' output into the empty queue: their cursors start over, and with a
// simulator for the whole traffic all of it enters the simulator first.
static void start_round(NetEndpoint* ep) {
  ep->send_queued = ep->send_sent = ep->send_used = 0;
  ep->quic_drained = 0;
  ep->raw_drained = 0;
  if (ep->udp) ep->udp->cursor = 0;
  ep->rtc_cursor = 0;
  ep->sim_cursor = 0;
  if (ep->sim) {
    NetAddress to;
    u32 n;
    while ((n = net_endpoint_next_raw_datagram(ep, ep->scratch, NET_DATAGRAM_MAX, &to)) != 0)
      net_sim_offer(ep->sim, 0, ep->now, &to, ep->scratch, n);
  }
}

static void maybe_publish(NetEndpoint* ep, u32 end);

// Queues the carriers' next datagrams while the queue has room for one more within `entries` and
// `bytes`; true when the carriers had no more. With `publish`, a flush over several threads, each
// new entry may close the open chunk before it.
static bool fill_queue(NetEndpoint* ep, u32 entries, u32 bytes, bool publish = false) {
  // Without simulators the carriers build each datagram in place at the end of the batch (no
  // copy out of the scratch buffer); a simulator's datagrams come out of its queue.
  const bool in_place = !ep->sim && !ep->simulated_sessions && !ep->server_sim_set;
  while (bytes - ep->send_used >= NET_DATAGRAM_MAX && ep->send_queued < entries) {
    NetAddress to;
    u8* out = in_place ? ep->send_buffer + ep->send_used : ep->scratch;
    const u32 n = next_datagram(ep, out, NET_DATAGRAM_MAX, &to);
    if (!n) return true;
    const u32 before = ep->send_queued;
    net_endpoint_queue_datagram(ep, &to, out, n);
    if (publish && ep->send_queued > before && before > ep->flush_chunk_begin) maybe_publish(ep, before);
  }
  return false;
}

void net_endpoint_send_datagrams(NetEndpoint* ep) {
  if (!ep->io.send_batch) return;
  for (;;) {
    if (ep->send_sent < ep->send_queued) {
      const u32 sent =
          ep->io.send_batch(ep->io.user, ep->send_entries + ep->send_sent, ep->send_queued - ep->send_sent);
      ep->send_sent += sent;
      if (ep->send_sent < ep->send_queued) return;
    }
    start_round(ep);
    const bool exhausted = fill_queue(ep, NET_SEND_ENTRIES, NET_SEND_BUFFER);
    if (!ep->send_queued) return;
    ep->send_sent = ep->io.send_batch(ep->io.user, ep->send_entries, ep->send_queued);
    if (ep->send_sent < ep->send_queued) return;
    ep->send_queued = ep->send_sent = ep->send_used = 0;
    if (exhausted) return;
  }
}

// Room in the queue for a flush over several threads, made before it starts (the queue must not
// move while senders read it): 1 MiB and 1024 entries at least, doubled (up to the limits) after
// a flush that ran out of room. Only while the queue is empty; false when the allocator fails.
static bool reserve_queue(NetEndpoint* ep) {
  u32 entries = ep->send_entry_capacity < 1024 ? 1024 : ep->send_entry_capacity;
  u32 bytes = ep->send_buffer_size < 1048576 ? 1048576 : ep->send_buffer_size;
  if (ep->flush_grow) {
    if (entries < NET_FLUSH_ENTRIES_MAX) entries *= 2;
    if (bytes < NET_FLUSH_BUFFER_MAX) bytes *= 2;
    ep->flush_grow = 0;
  }
  const Allocator* a = ep->allocator;
  if (entries != ep->send_entry_capacity) {
    NetDatagram* e = (NetDatagram*)a->alloc(a->ctx, sizeof(NetDatagram) * entries, 16, 0);
    if (!e) return false;
    allocator_free(a, ep->send_entries);
    ep->send_entries = e;
    ep->send_entry_capacity = entries;
  }
  if (bytes != ep->send_buffer_size) {
    u8* buffer = (u8*)a->alloc(a->ctx, bytes, 16, 0);
    if (!buffer) return false;
    allocator_free(a, ep->send_buffer);
    ep->send_buffer = buffer;
    ep->send_buffer_size = bytes;
  }
  return true;
}

// Room for the chunks of a full queue (every chunk but the last holds NET_FLUSH_CHUNK entries at
// least); false when the allocator fails.
static bool reserve_chunks(NetEndpoint* ep) {
  const u32 chunks = ep->send_entry_capacity / NET_FLUSH_CHUNK + 2;
  if (chunks <= ep->flush_chunk_capacity) return true;
  const Allocator* a = ep->allocator;
  NetFlushChunk* c = (NetFlushChunk*)a->alloc(a->ctx, sizeof(NetFlushChunk) * chunks, 64, 1);
  if (!c) return false;
  if (ep->flush_chunks) allocator_free(a, ep->flush_chunks);
  ep->flush_chunks = c;
  ep->flush_chunk_capacity = chunks;
  return true;
}

// Hands out queue entries [flush_chunk_begin, end) as the next chunk.
static void publish_chunk(NetEndpoint* ep, u32 end) {
  const u32 n = ep->flush_published;  // only the build writes it
  NetFlushChunk* c = &ep->flush_chunks[n];
  c->begin = ep->flush_chunk_begin;
  c->end = end;
  c->taken = 0;
  ep->flush_chunk_begin = end;
  __atomic_store_n(&ep->flush_published, n + 1, __ATOMIC_RELEASE);
}

// Closes the open chunk at entry `end` when it holds enough and `end` goes to another peer (the
// entries before `end` are final: only the last queued entry can still grow into a train).
static void maybe_publish(NetEndpoint* ep, u32 end) {
  if (end - ep->flush_chunk_begin >= NET_FLUSH_CHUNK &&
      !net_address_same(&ep->send_entries[end].peer, &ep->send_entries[end - 1].peer))
    publish_chunk(ep, end);
}

void net_endpoint_flush_open(NetEndpoint* ep) {
  ep->flush_published = 0;
  ep->flush_claimed = 0;
  ep->flush_built = 0;
  ep->flush_more = 0;
}

void net_endpoint_build_chunks(NetEndpoint* ep) {
  QX_ASSERTF(!ep->flush_built, "net_endpoint_flush_build: the flush was not opened");
  const bool leftover = ep->send_sent < ep->send_queued;
  if (!ep->io.send_batch) {
    // Nothing to send through.
  } else if ((!leftover && !reserve_queue(ep)) || !reserve_chunks(ep)) {
    net_endpoint_send_datagrams(ep);  // no room for a shared flush: this thread sends it all
  } else {
    ep->flush_chunk_begin = ep->send_sent;
    if (leftover) {
      // What an earlier send left goes first, alone; the carriers' output follows at the finish.
      ep->flush_more = 1;
      for (u32 i = ep->send_sent + 1; i < ep->send_queued; i++) maybe_publish(ep, i);
    } else {
      start_round(ep);
      const bool exhausted = fill_queue(ep, ep->send_entry_capacity, ep->send_buffer_size, true);
      ep->flush_more = !exhausted;
      ep->flush_grow = !exhausted;
    }
    if (ep->send_queued > ep->flush_chunk_begin) publish_chunk(ep, ep->send_queued);
  }
  __atomic_store_n(&ep->flush_built, 1u, __ATOMIC_RELEASE);
}

void net_endpoint_flush_send(NetEndpoint* ep) {
  u32 idle = 0;  // pauses since the last chunk
  for (;;) {
    // The build hands out its last chunk before it says it is through: seen through, the count
    // read after it is the final one.
    const bool built = __atomic_load_n(&ep->flush_built, __ATOMIC_ACQUIRE) != 0;
    const u32 published = __atomic_load_n(&ep->flush_published, __ATOMIC_ACQUIRE);
    u32 claimed = __atomic_load_n(&ep->flush_claimed, __ATOMIC_RELAXED);
    if (claimed < published) {
      if (!__atomic_compare_exchange_n(&ep->flush_claimed, &claimed, claimed + 1, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED))
        continue;
      NetFlushChunk* c = &ep->flush_chunks[claimed];
      c->taken = ep->io.send_batch(ep->io.user, ep->send_entries + c->begin, c->end - c->begin);
      idle = 0;
      continue;
    }
    if (built) return;
    // The wait lasts a chunk's build at most; on a shared processor the build may need it.
    if (++idle % 1024 == 0)
      os_yield();
    else
      os_spin_pause();
  }
}

void net_endpoint_flush_finish(NetEndpoint* ep) {
  const u32 published = ep->flush_published;
  if (!ep->flush_built) return;  // not opened and built since the last finish
  ep->flush_built = 0;
  ep->flush_published = ep->flush_claimed = 0;
  if (published) {
    // The entries the provider did not take move to the front, in order, for the next send; their
    // bytes stay where they are until the queue is empty.
    u32 kept = 0;
    for (u32 k = 0; k < published; k++) {
      const NetFlushChunk* c = &ep->flush_chunks[k];
      for (u32 i = c->begin + c->taken; i < c->end; i++) ep->send_entries[kept++] = ep->send_entries[i];
    }
    ep->send_sent = 0;
    ep->send_queued = kept;
    if (kept) return;
    ep->send_used = 0;
  }
  if (ep->flush_more) net_endpoint_send_datagrams(ep);
}

// --- Carrier UDP sockets

static u32 udp_recv(void* user, NetDatagram* datagrams, u32 capacity) {
  return os_net_recv(*(NetSocket**)user, datagrams, capacity);
}
static u32 udp_send(void* user, const NetDatagram* datagrams, u32 count) {
  return os_net_send(*(NetSocket**)user, datagrams, count);
}

int net_udp_socket_open(NetSocket** slot, const NetSocketDesc* desc, const Allocator* allocator, NetDatagramIo* out) {
  NetSocketDesc d = *desc;
  if (!d.max_datagram_size) d.max_datagram_size = NET_DATAGRAM_MAX;
  NetSocket* sock = os_net_socket_open(&d, allocator);
  if (!sock) return 0;
  *slot = sock;
  memset(out, 0, sizeof *out);
  out->user = slot;
  out->recv_batch = udp_recv;
  out->send_batch = udp_send;
  out->local_address = os_net_local_address(sock);
  const u32 caps = os_net_socket_flags(sock);
  out->max_datagram_size = (caps & OS_NET_CAP_GRO) ? 65536 : 0;
  out->flags = caps & OS_NET_CAP_SEND_OFFLOAD;
  out->concurrent_send = 1;  // os_net_send takes concurrent callers
  return 1;
}

int net_udp_socket_open_group(NetSocket** slots, u32 count, const NetSocketDesc* desc, const Allocator* allocator,
                              NetDatagramIo* out) {
  if (count == 0 || count > 256) return 0;
  NetSocketDesc d = *desc;
  if (count > 1) d.flags |= OS_NET_SOCK_RSS;
  for (u32 i = 0; i < count; i++) {
    d.cpu = (u16)i;
    if (!net_udp_socket_open(&slots[i], &d, allocator, &out[i])) {
      for (u32 k = 0; k < i; k++) net_udp_socket_close(&slots[k]);
      return 0;
    }
  }
  if (count == 1) return 1;
  // No kernel-steered receive group on this platform: every socket is closed again, so the
  // caller takes its forwarding path.
  for (u32 i = 0; i < count; i++) net_udp_socket_close(&slots[i]);
  return 0;
}

void net_udp_socket_close(NetSocket** slot) {
  os_net_socket_close(*slot);
  *slot = nullptr;
}

// --- Carrier sockets that reopen themselves

int net_udp_socket_open_holder(NetUdpSocketHolder* h, const NetSocketDesc* desc, u32 open_flags,
                               const Allocator* allocator, NetDatagramIo* out) {
  memset(h, 0, sizeof *h);
  h->desc = *desc;
  if (!h->desc.max_datagram_size) h->desc.max_datagram_size = NET_DATAGRAM_MAX;
  h->open_flags = open_flags;
  h->allocator = allocator;
  if (!net_udp_socket_open(&h->socket, &h->desc, allocator, out)) return 0;
  out->user = h;
  out->recv_batch = net_udp_socket_recv;
  out->send_batch = net_udp_socket_send;
  return 1;
}

u32 net_udp_socket_recv(void* user, NetDatagram* datagrams, u32 capacity) {
  NetUdpSocketHolder* h = (NetUdpSocketHolder*)user;
  if (!os_net_socket_alive(h->socket) && (h->open_flags & NET_UDP_SOCKET_REOPEN)) {
    NetSocketDesc d = h->desc;
    d.local.port = 0;
    NetSocket* fresh = os_net_socket_open(&d, h->allocator);
    if (fresh) {
      LOG_WARN("net", "net udp: socket path lost, reopened on port %", (u32)os_net_local_address(fresh).port);
      os_net_socket_close(h->socket);
      h->socket = fresh;
      h->reopened++;
    }
  }
  return os_net_recv(h->socket, datagrams, capacity);
}

u32 net_udp_socket_send(void* user, const NetDatagram* datagrams, u32 count) {
  return os_net_send(((NetUdpSocketHolder*)user)->socket, datagrams, count);
}

void net_udp_socket_close_holder(NetUdpSocketHolder* h) {
  os_net_socket_close(h->socket);
  h->socket = nullptr;
}
