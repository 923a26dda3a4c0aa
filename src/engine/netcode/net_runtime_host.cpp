// Host sockets: creation in single or RSS mode, the per-lane receive with software forwarding,
// the sort of forwarded datagrams by lane, the lane passes and teardown.
#include "engine/netcode/net_runtime_host.h"

#include <string.h>
#include <unistd.h>

#include "lib/net/endpoint/net_session_move.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

void* host_alloc(const NetHost* h, u64 size) { return h->alloc->alloc(h->alloc->ctx, size ? size : 1, 64, 1); }
void host_free_ptr(const NetHost* h, void* p) {
  if (p) h->alloc->free(h->alloc->ctx, p);
}
void* lane_alloc(NetHostLane* l, u64 size) { return l->alloc.alloc(l->alloc.ctx, size ? size : 1, 16, 1); }

u32 processors() {
  static u32 count = 0;  // read once
  if (!count) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    count = n > 0 ? (u32)n : 1;
  }
  return count;
}

}  // namespace

u32 net_host_lane_count(u32 wanted) {
  if (wanted == 0) {
    ThreadContext* ctx = tctx_get();
    wanted = ctx && ctx->group_lanes ? ctx->group_lanes : 1;
  }
  return wanted > NET_HOST_MAX_LANES ? NET_HOST_MAX_LANES : wanted;
}

u32 net_host_route(const u8* b, u32 n, u32 lanes, u32 received_on) {
  if (n == 0 || lanes <= 1) return 0;
  bool long_header = (b[0] & 0x80) != 0;
  // A client's first Initial or 0-RTT packet carries a connection id of the client's own choice
  // (8 bytes at least) that names no lane: it stays where it arrived. Once the client has the
  // server's connection id, its later Initial packets (the acknowledgement of the server's
  // Initial) carry that id and go to the lane that issued it, whichever socket the kernel handed
  // them to; otherwise a lane without the connection would drop them and the handshake stalls.
  if (long_header && (b[0] & 0x30) <= 0x10 && (n < 6 || b[5] != QUIC_SERVER_CID_LEN)) return received_on;
  u32 at = long_header ? 6 : 1;
  if (n <= at) return 0;
  return b[at] % lanes;
}

void net_host_free(NetHost* h) {
  if (!h->alloc) return;
  for (u32 i = 0; i < h->lane_count && h->lanes; ++i)
    if (h->lanes[i].host) net_endpoint_free(&h->lanes[i].endpoint);
  for (u32 i = 0; i < h->socket_count; ++i)
    if (h->sockets[i]) os_net_socket_close(h->sockets[i]);
  for (u32 i = 0; i < h->lane_count && h->lanes; ++i) {
    NetHostLane* l = &h->lanes[i];
    if (h->single && h->single[i]) net_udp_socket_close(&h->single[i]);
    if (l->poller) os_net_poller_destroy(l->poller);
    if (l->heap) tlsf_destroy(l->heap);
  }
  host_free_ptr(h, h->batch);
  host_free_ptr(h, h->batch_payload);
  host_free_ptr(h, h->batch_lane);
  host_free_ptr(h, h->order);
  host_free_ptr(h, h->range_start);
  host_free_ptr(h, h->sockets);
  host_free_ptr(h, h->single);
  if (h->owns_used) net_locked_map_free(&h->used);
  host_free_ptr(h, h->lanes);
  host_free_ptr(h, h->group);
  host_free_ptr(h, h->claims);
  memset(h, 0, sizeof *h);
}

static bool open_rss(NetHost* h, const NetSocketDesc* base, u32 processor_count) {
  NetSocketDesc d = *base;
  d.flags |= OS_NET_SOCK_RSS;
  d.cpu = 0;
  NetSocket* first = os_net_socket_open(&d, h->alloc);
  if (!first) return false;
  h->local = os_net_local_address(first);
  h->bind = d.local;
  h->bind.port = h->local.port;
  h->mode = NET_HOST_RSS;
  h->socket_count = h->lane_count > processor_count ? h->lane_count : processor_count;
  h->sockets = (NetSocket**)host_alloc(h, sizeof(NetSocket*) * h->socket_count);
  h->sockets[0] = first;
  h->batch = (NetDatagram*)host_alloc(h, sizeof(NetDatagram) * NET_HOST_BATCH);
  h->batch_payload = (u8*)host_alloc(h, (u64)NET_HOST_BATCH * h->max_datagram);
  h->batch_lane = (u8*)host_alloc(h, NET_HOST_BATCH);
  h->order = (u32*)host_alloc(h, 4ull * NET_HOST_BATCH);
  h->range_start = (u32*)host_alloc(h, 4ull * (h->lane_count + 1));
  return true;
}

// Each lane's heap and, in RSS mode, its poller, ready list and forward queue.
static void make_lanes(NetHost* h, u64 reserve) {
  for (u32 i = 0; i < h->lane_count; ++i) {
    NetHostLane* l = &h->lanes[i];
    l->index = i;
    l->heap = tlsf_create(reserve, MB(1));
    tlsf_allocator(&l->alloc, l->heap);
    if (h->mode != NET_HOST_RSS) continue;
    l->poller = os_net_poller_create(&l->alloc);
    l->ready = (NetSocket**)lane_alloc(l, sizeof(NetSocket*) * NET_HOST_READY);
    l->forward = (NetDatagram*)lane_alloc(l, sizeof(NetDatagram) * NET_HOST_FORWARD);
    l->forward_payload = (u8*)lane_alloc(l, (u64)NET_HOST_FORWARD * h->max_datagram);
    l->forward_lane = (u8*)lane_alloc(l, NET_HOST_FORWARD);
  }
}

// The RSS sockets after the first, each on its processor and in the poller of lane i mod lanes.
static bool open_other_sockets(NetHost* h, const NetSocketDesc* sd) {
  if (!os_net_poller_add(h->lanes[0].poller, h->sockets[0])) return false;
  u32 each = sd->buffer_size ? sd->buffer_size : OS_NET_DEFAULT_BUFFER_SIZE;
  u64 buffer = (u64)h->lane_count * each / h->socket_count;
  if (buffer < KB(512)) buffer = KB(512);
  for (u32 i = 1; i < h->socket_count; ++i) {
    NetSocketDesc d = *sd;
    d.local = h->bind;
    d.flags |= OS_NET_SOCK_RSS;
    d.cpu = (u16)i;
    d.buffer_size = (u32)buffer;
    d.poller = nullptr;
    NetHostLane* owner = &h->lanes[i % h->lane_count];
    h->sockets[i] = os_net_socket_open(&d, &owner->alloc);
    if (!h->sockets[i] || !os_net_poller_add(owner->poller, h->sockets[i])) {
      LOG_ERROR("net", "net host: RSS socket % of % failed", i, h->socket_count);
      return false;
    }
  }
  for (u32 j = 0; j < h->lane_count; ++j) h->lanes[j].send_socket = h->sockets[j];
  return true;
}

bool net_host_create(NetHost* h, const NetHostDesc* desc, const Allocator* alloc, u64 now_us, u64 unix_s) {
  memset(h, 0, sizeof *h);
  h->alloc = alloc;
  h->lane_count = net_host_lane_count(desc->lanes);
  h->lanes = (NetHostLane*)host_alloc(h, sizeof(NetHostLane) * h->lane_count);
  h->group = (NetEndpoint**)host_alloc(h, sizeof(NetEndpoint*) * h->lane_count);
  h->claims = (u32*)host_alloc(h, 4ull * h->lane_count);
  h->max_datagram = desc->socket.max_datagram_size ? desc->socket.max_datagram_size : NET_HOST_DEFAULT_DATAGRAM;
  NetSocketDesc sd = desc->socket;
  sd.max_datagram_size = h->max_datagram;
  if (h->lane_count == 1) {
    h->single = (NetSocket**)host_alloc(h, sizeof(NetSocket*));
    if (net_udp_socket_open_group(h->single, 1, &sd, alloc, &h->single_io)) {
      h->mode = NET_HOST_SINGLE;
      h->local = h->single_io.local_address;
    }
  }
  if (!h->mode && !open_rss(h, &sd, desc->processors ? desc->processors : processors())) {
    net_host_free(h);
    return false;
  }
  NetEndpointConfig config = desc->config;
  if (!config.used_tokens) {
    u32 want = 4 * config.max_sessions > 64 ? 4 * config.max_sessions : 64;
    net_locked_map_init(&h->used, alloc, want);
    h->owns_used = 1;
    config.used_tokens = &h->used;
  }
  config.established_counter = &h->sessions;
  u64 reserve = desc->heap_reserve;
  if (!reserve) {
    u64 per = ((u64)(config.max_sessions ? config.max_sessions : 256) + h->lane_count - 1) / h->lane_count * KB(256);
    reserve = per > MB(256) ? per : MB(256);
  }
  make_lanes(h, reserve);
  if (h->mode == NET_HOST_RSS && !open_other_sockets(h, &sd)) {
    net_host_free(h);
    return false;
  }
  for (u32 i = 0; i < h->lane_count; ++i) {
    NetHostLane* l = &h->lanes[i];
    l->host = h;
    if (h->mode == NET_HOST_SINGLE)
      l->io = h->single_io;
    else
      l->io = NetDatagramIo{l, net_host_recv, net_host_send, h->local, h->max_datagram, 0, nullptr, 1};
    NetEndpointConfig c = config;
    c.endpoint_index = (u8)i;
    net_endpoint_listen(&l->endpoint, &c, &l->alloc, &l->io, nullptr, now_us, unix_s);
    l->endpoint.host_member = 1;  // its ATTACH messages wait for the host's cross-lane step
    h->group[i] = &l->endpoint;
  }
  return true;
}

NetEndpoint* net_host_endpoint(NetHost* h, u32 index) {
  return index < h->lane_count ? &h->lanes[index].endpoint : nullptr;
}

void net_host_queue_datagram(NetHostLane* l, const u8* payload, u32 length, const NetDatagram* record, u32 to) {
  NetHost* h = l->host;
  if (l->forward_count >= NET_HOST_FORWARD || length > h->max_datagram) {
    __atomic_fetch_add(&h->dropped, 1, __ATOMIC_RELAXED);  // lanes forward at once
    return;
  }
  u32 k = l->forward_count++;
  u8* slot = l->forward_payload + (u64)k * h->max_datagram;
  memcpy(slot, payload, length);
  l->forward[k] = NetDatagram{record->peer, slot, length, h->max_datagram, 0};
  l->forward_lane[k] = (u8)to;
}

// Moves the forward queues into the batch and sorts it by destination lane (a counting sort).
static void sort_forwarded(NetHost* h) {
  bool any = false;
  for (u32 i = 0; i < h->lane_count; ++i) any |= h->lanes[i].forward_count != 0;
  if (!any) {
    for (u32 i = 0; i <= h->lane_count; ++i) h->range_start[i] = 0;
    for (u32 i = 0; i < h->lane_count; ++i) h->lanes[i].cursor = 0;
    h->batch_count = 0;
    return;
  }
  u32 n = 0;
  for (u32 i = 0; i < h->lane_count; ++i) {
    NetHostLane* l = &h->lanes[i];
    for (u32 k = 0; k < l->forward_count && n < NET_HOST_BATCH; ++k, ++n) {
      u8* slot = h->batch_payload + (u64)n * h->max_datagram;
      memcpy(slot, l->forward[k].data, l->forward[k].length);
      h->batch[n] = l->forward[k];
      h->batch[n].data = slot;
      h->batch_lane[n] = l->forward_lane[k];
    }
    l->forward_count = 0;
  }
  h->batch_count = n;
  for (u32 i = 0; i <= h->lane_count; ++i) h->range_start[i] = 0;
  for (u32 k = 0; k < n; ++k) h->range_start[h->batch_lane[k] + 1]++;
  for (u32 i = 0; i < h->lane_count; ++i) h->range_start[i + 1] += h->range_start[i];
  for (u32 i = 0; i < h->lane_count; ++i) h->lanes[i].cursor = h->range_start[i];
  for (u32 k = 0; k < n; ++k) h->order[h->lanes[h->batch_lane[k]].cursor++] = k;
  for (u32 i = 0; i < h->lane_count; ++i) h->lanes[i].cursor = h->range_start[i];
}

void net_host_on_socket_event(NetHost* h, u64 now, u32 phase) {
  h->events++;
  if (h->events == 0) h->events = 1;
  h->now = now;
  h->phase = phase;
  if (phase == 0 && h->mode == NET_HOST_RSS) sort_forwarded(h);
  // Before a send pass (which may share each endpoint's flush among its lanes).
  if (phase != 0)
    for (u32 i = 0; i < h->lane_count; ++i) net_endpoint_flush_open(&h->lanes[i].endpoint);
}

void net_host_poll(NetHost* h, u32 lane, u32 lanes) {
  // A send pass on more calling lanes than lane endpoints: one lane builds each endpoint's output
  // while every lane sends it, chunk by chunk as it is built.
  const bool shared = h->phase != 0 && lanes > h->lane_count;
  LaneBlocks blocks;
  lane_blocks_begin(&blocks, h->claims, h->lane_count, h->events ? h->events : 1, lane, lanes);
  u32 i;
  while (lane_blocks_next(&blocks, &i)) {
    NetHostLane* l = &h->lanes[i];
    if (h->phase == 0) {
      l->polled = 0;
      net_endpoint_update(&l->endpoint, h->now);
    } else if (shared) {
      net_endpoint_flush_build(&l->endpoint, h->now);
    } else {
      net_endpoint_flush(&l->endpoint, h->now);
    }
  }
  if (!shared) return;
  // Every block is taken up by now, so every endpoint's build is under way. Each lane starts at
  // another endpoint, so that the lanes' first sends go to different sockets.
  for (u32 k = 0; k < h->lane_count; ++k) net_endpoint_flush_send(&h->lanes[(lane + k) % h->lane_count].endpoint);
}

void net_host_flush(NetHost* h) {
  if (h->phase != 0) {
    for (u32 i = 0; i < h->lane_count; ++i) net_endpoint_flush_finish(&h->lanes[i].endpoint);
    return;
  }
  // The WebSocket listener is served by the first lane, while a session's new carrier lands on
  // whichever lane its socket fed: the lanes' ATTACH messages are matched against all of them
  // together (between passes, so no lane endpoint is in use).
  for (u32 i = 0; i < h->lane_count; ++i) {
    if (!h->lanes[i].endpoint.pending_attach) continue;
    net_endpoint_resolve_attach(h->group, h->lane_count);
    return;
  }
}

u32 net_host_recv(void* arg, NetDatagram* out, u32 cap) {
  NetHostLane* l = (NetHostLane*)arg;
  NetHost* h = l->host;
  u32 filled = 0;
  u32 end = h->range_start[l->index + 1];
  while (filled < cap && l->cursor < end) {
    const NetDatagram* d = &h->batch[h->order[l->cursor++]];
    if (d->length > out[filled].capacity) continue;
    memcpy(out[filled].data, d->data, d->length);
    out[filled].length = d->length;
    out[filled].peer = d->peer;
    out[filled].segment_size = 0;
    filled++;
  }
  if (!l->polled) {
    l->ready_count = os_net_poller_wait(l->poller, 0, l->ready, NET_HOST_READY);
    l->ready_next = 0;
    l->polled = 1;
  }
  while (filled < cap && l->ready_next < l->ready_count) {
    NetSocket* s = l->ready[l->ready_next];
    u32 asked = cap - filled;
    u32 got = os_net_recv(s, out + filled, asked);
    u32 kept = 0;
    for (u32 k = 0; k < got; ++k) {
      NetDatagram* d = &out[filled + k];
      u32 to = net_host_route(d->data, d->length, h->lane_count, l->index);
      if (to != l->index) {
        net_host_queue_datagram(l, d->data, d->length, d, to);
        __atomic_fetch_add(&h->forwarded, 1, __ATOMIC_RELAXED);
        continue;
      }
      if (k != kept) {
        // The kept datagram moves into the free buffer of the next kept position (its datagram
        // was forwarded): every caller record keeps the buffer the caller gave it. The endpoint
        // makes ready again only the records a batch returned, so a buffer handed to a record
        // beyond them would be shared by two records at the next receive, and one datagram
        // would carry another's bytes under its own sender's address.
        NetDatagram* to_slot = &out[filled + kept];
        if (d->length > to_slot->capacity) continue;
        memcpy(to_slot->data, d->data, d->length);
        to_slot->peer = d->peer;
        to_slot->length = d->length;
        to_slot->segment_size = d->segment_size;
      }
      kept++;
    }
    filled += kept;
    if (got < asked) l->ready_next++;
  }
  return filled;
}

u32 net_host_send(void* arg, const NetDatagram* datagrams, u32 count) {
  NetHostLane* l = (NetHostLane*)arg;
  return os_net_send(l->send_socket, datagrams, count);
}
