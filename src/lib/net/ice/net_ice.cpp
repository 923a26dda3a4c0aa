// The ICE endpoint: peer slots with pseudo addresses, the datagram provider over the agent's
// selected paths, TURN streams with retry, the agent's events and output, and the signalling ring.
#include "lib/net/ice/net_ice.h"

#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/ice/ice_stun.h"
#include "os/core/os_log.h"

namespace {

// net_ice_pseudo_address writes these bytes and net_ice_slot_of compares them, so both must keep
// the same layout.
constexpr u8 kPseudoPrefix[6] = {0xFD, 0x71, 0x78, 0x69, 0x63, 0x65};

// The callers need zeroed memory from allocator_alloc: the slots' in_use and generation fields and
// the terminators of copied host names are not written after allocation.
void* alloc_zero(NetIce* ice, u64 size) { return allocator_alloc(ice->allocator, size); }

// --- signalling ring

void ring_push(NetIce* ice, u32 peer, const char* text, u32 length) {
  // A full ring doubles, starting at 64 entries and then 128. The copy unrolls the old ring from
  // its head, so the head becomes 0 and the order is kept. If allocation fails the new line is
  // dropped and the queued ones stay. An empty, unallocated ring also takes this branch, which
  // keeps the modulo below from dividing by zero.
  if (ice->signal_count == ice->signal_capacity) {
    u32 capacity = ice->signal_capacity ? ice->signal_capacity * 2 : 64;
    NetIceSignal* grown = (NetIceSignal*)alloc_zero(ice, (u64)capacity * sizeof(NetIceSignal));
    if (grown == nullptr) return;
    for (u32 i = 0; i < ice->signal_count; i++) grown[i] = ice->signals[(ice->signal_head + i) % ice->signal_capacity];
    allocator_free(ice->allocator, ice->signals);
    ice->signals = grown;
    ice->signal_capacity = capacity;
    ice->signal_head = 0;
  }
  NetIceSignal* e = &ice->signals[(ice->signal_head + ice->signal_count) % ice->signal_capacity];
  // Longer text is cut to NET_ICE_LINE_MAX, so e->line needs room for one more byte, the
  // terminator.
  if (length > NET_ICE_LINE_MAX) length = NET_ICE_LINE_MAX;
  e->peer = peer;
  e->length = length;
  memcpy(e->line, text, length);
  e->line[length] = 0;
  ice->signal_count++;
}

// Removes the entries for which keep() is false, keeping the order of the rest.
template <typename F>
void ring_filter(NetIce* ice, F keep) {
  u32 kept = 0;
  for (u32 i = 0; i < ice->signal_count; i++) {
    NetIceSignal* e = &ice->signals[(ice->signal_head + i) % ice->signal_capacity];
    if (!keep(e)) continue;
    NetIceSignal* to = &ice->signals[(ice->signal_head + kept) % ice->signal_capacity];
    // kept never passes i, so the write position is at or behind the read position and no unread
    // entry is overwritten.
    if (to != e) *to = *e;
    kept++;
  }
  ice->signal_count = kept;
}

// The in_use test matters because a closed slot keeps its old handle, which would otherwise still
// match.
NetIcePeerSlot* slot_of_handle(NetIce* ice, u32 handle) {
  for (u32 i = 0; i < ice->slot_count; i++) {
    if (ice->slots[i].in_use && ice->slots[i].handle == handle) return &ice->slots[i];
  }
  return nullptr;
}

// Takes back end-of-candidates lines that have not been polled yet. Clearing eoc_queued lets the
// next gathering-done event queue the line again; a peer whose line was already polled keeps the
// flag and gets no second one.
void withdraw_end_of_candidates(NetIce* ice) {
  ring_filter(ice, [&](const NetIceSignal* e) {
    if (strcmp(e->line, "end-of-candidates") != 0) return true;
    if (NetIcePeerSlot* s = slot_of_handle(ice, e->peer)) s->eoc_queued = 0;
    return false;
  });
}

// A candidate line for the peer; one that does not fit in a line is not queued.
void queue_candidate(NetIce* ice, u32 peer, const IceCandidate* c) {
  char line[512];
  u32 n = ice_candidate_format(c, line, sizeof line);
  if (n == 0 || n > NET_ICE_LINE_MAX) return;
  ring_push(ice, peer, line, n);
}

// Queues everything the remote side needs in order: credentials, the candidates known so far, then
// end-of-candidates if gathering has finished. Candidates found later are added by pump_events,
// and so is the end line when it is not queued here.
void queue_local_lines(NetIce* ice, NetIcePeerSlot* s) {
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(ice->agent, s->handle, ufrag, password);
  char line[2 * ICE_CREDENTIAL_PART + 20];
  u32 n = (u32)snprintf(line, sizeof line, "ice-credentials %s %s", ufrag, password);
  // snprintf returns the length it wanted to write, so a truncated line is pushed with the length
  // that is really in the buffer.
  ring_push(ice, s->handle, line, n < sizeof line ? n : (u32)sizeof line - 1);
  IceCandidate candidates[ICE_MAX_LOCAL_CANDIDATES];
  u32 count = ice_agent_local_candidates(ice->agent, s->handle, candidates, ICE_MAX_LOCAL_CANDIDATES);
  for (u32 i = 0; i < count; i++) queue_candidate(ice, s->handle, &candidates[i]);
  s->eoc_queued = 0;
  if (ice_agent_gathering_done(ice->agent)) {
    ring_push(ice, s->handle, "end-of-candidates", 17);
    s->eoc_queued = 1;
  }
}

// --- paths and sending

void flush_batch(NetIce* ice) {
  if (ice->send_count == 0) return;
  ice->io.send_batch(ice->io.user, ice->send_batch, ice->send_count);
  ice->send_count = 0;
}

// The payload is copied into the buffer belonging to this batch entry because callers such as
// send_relayed reuse their own buffer before the batch goes out. The length must not exceed
// NET_ICE_SEND_BUFFER; both callers ensure that. Flushing as soon as the batch is full means there
// is a free entry on every call.
void batch_add(NetIce* ice, const NetAddress* to, const u8* data, u32 length) {
  u8* buffer = ice->send_buffers + (u64)ice->send_count * NET_ICE_SEND_BUFFER;
  memcpy(buffer, data, length);
  NetDatagram* d = &ice->send_batch[ice->send_count++];
  *d = {};
  d->peer = *to;
  d->data = buffer;
  d->length = length;
  d->capacity = length;
  if (ice->send_count == NET_ICE_BATCH) flush_batch(ice);
}

// Copies the agent's selected paths into the slots, but only when the agent's change counter
// differs from the last one seen, so it is cheap to call before each use of a path. Setting
// last_changes to the counter minus one, as create and accept do, forces the next call to refresh.
void refresh_paths(NetIce* ice) {
  i32 changes = (i32)ice_agent_changes(ice->agent);
  if (changes == ice->last_changes) return;
  ice->last_changes = changes;
  for (u32 i = 0; i < ice->slot_count; i++) {
    NetIcePeerSlot* s = &ice->slots[i];
    if (s->in_use) ice_agent_send_path(ice->agent, s->handle, &s->path);
  }
}

// DTLS records (first byte 20 to 63) are taken only from the peer's selected path: a DTLS server
// sends no HelloVerifyRequest, so it must hear only an address ICE has validated. Others are
// dropped and counted.
bool dtls_on_selected_path(NetIce* ice, const NetIcePeerSlot* s, const IceInput* in, const IceDelivery* delivery) {
  // Only the first byte decides: 22 is checked against the path, while 19, 64 or an empty payload
  // passes at once.
  if (delivery->length == 0 || delivery->data[0] < 20 || delivery->data[0] > 63) return true;
  // The input that produced this delivery may itself have changed the path, so the slot's copy is
  // brought up to date before comparing.
  refresh_paths(ice);
  const IceSendPath* p = &s->path;
  // With path kind 0 nothing is selected yet and neither branch below applies, so the record is
  // dropped.
  bool ok = false;
  if (p->kind == 1) {
    ok = !in->from_stream && net_address_same(&in->address, &p->address);
  } else if (p->kind == 2 || p->kind == 3) {
    ok = p->via_stream ? in->from_stream && in->server == p->server
                       : !in->from_stream && net_address_same(&in->address, &p->address);
  }
  if (!ok) ice->dropped_off_path++;
  return ok;
}

bool stream_open(const NetIce* ice, u32 server) {
  return ice->has_stream_io && server < ICE_MAX_SERVERS && ice->streams[server].stream != nullptr &&
         ice->streams[server].open;
}

// Drains what the agent wants to send. Output for a stream that is not open is discarded, and so
// is a datagram larger than a send buffer. Other datagrams gather in the batch, and the final
// flush sends a partly filled one.
void collect_output(NetIce* ice) {
  IceOutput out;
  while (ice_agent_poll_output(ice->agent, &out)) {
    if (out.via_stream) {
      if (stream_open(ice, out.server)) {
        ice->stream_io.send(ice->stream_io.user, ice->streams[out.server].stream, out.data, out.length);
      }
    } else if (out.length <= NET_ICE_SEND_BUFFER) {
      batch_add(ice, &out.address, out.data, out.length);
    }
  }
  flush_batch(ice);
}

// Splits a segmented datagram and wraps each piece by itself, since each must travel as its own
// relayed message. With length 3000 and segment_size 1200 the pieces are 1200, 1200 and 600 bytes.
// A zero length gives a segment of zero, but then the loop does not run.
void send_relayed(NetIce* ice, const NetIcePeerSlot* s, const NetDatagram* d) {
  u32 segment = d->segment_size ? d->segment_size : d->length;
  u8 wrapped[NET_ICE_SEND_BUFFER];
  for (u32 at = 0; at < d->length; at += segment) {
    u32 length = d->length - at < segment ? d->length - at : segment;
    u32 n = turn_wrap(ice->agent, &s->path, d->data + at, length, wrapped, sizeof wrapped);
    // A piece that turn_wrap yields nothing for is skipped and the rest are still tried.
    if (n == 0) continue;
    if (s->path.via_stream) {
      if (stream_open(ice, s->path.server)) {
        ice->stream_io.send(ice->stream_io.user, ice->streams[s->path.server].stream, wrapped, n);
      }
    } else {
      batch_add(ice, &s->path.address, wrapped, n);
    }
  }
  flush_batch(ice);
}

// Holds datagrams for a peer that has no path yet, split into segments in the same way as
// send_relayed. The queue memory is allocated on first use and stays with the slot across peers
// until net_ice_free_peers.
void queue_for_slot(NetIce* ice, NetIcePeerSlot* s, const NetDatagram* d) {
  u32 segment = d->segment_size ? d->segment_size : d->length;
  for (u32 at = 0; at < d->length; at += segment) {
    u32 length = d->length - at < segment ? d->length - at : segment;
    if (length > NET_ICE_DATAGRAM_MAX) continue;
    if (s->queue == nullptr) {
      s->queue = (u8*)alloc_zero(ice, (u64)NET_ICE_SLOT_QUEUE * NET_ICE_DATAGRAM_MAX);
      if (s->queue == nullptr) return;
    }
    // When the queue is full the oldest datagram makes room, so the newest NET_ICE_SLOT_QUEUE
    // remain. The payloads and their lengths have to shift together.
    if (s->queued == NET_ICE_SLOT_QUEUE) {
      memmove(s->queue, s->queue + NET_ICE_DATAGRAM_MAX, (u64)(NET_ICE_SLOT_QUEUE - 1) * NET_ICE_DATAGRAM_MAX);
      memmove(s->queue_lengths, s->queue_lengths + 1, (NET_ICE_SLOT_QUEUE - 1) * sizeof(u16));
      s->queued--;
    }
    memcpy(s->queue + (u64)s->queued * NET_ICE_DATAGRAM_MAX, d->data + at, length);
    s->queue_lengths[s->queued++] = (u16)length;
  }
}

void flush_queued(NetIce* ice) {
  refresh_paths(ice);
  for (u32 i = 0; i < ice->slot_count; i++) {
    NetIcePeerSlot* s = &ice->slots[i];
    if (!s->in_use || s->queued == 0 || s->path.kind == 0) continue;
    // Queued datagrams go back through net_ice_send, which looks up the slot from this address and
    // picks direct or relayed sending.
    NetAddress to = net_ice_pseudo_address(s->generation, (u16)i);
    u32 queued = s->queued;
    s->queued = 0;
    for (u32 k = 0; k < queued; k++) {
      NetDatagram d = {};
      d.peer = to;
      d.data = s->queue + (u64)k * NET_ICE_DATAGRAM_MAX;
      d.length = s->queue_lengths[k];
      net_ice_send(ice, &d, 1);
    }
  }
}

// Ends the peer in the agent and frees the slot for net_ice_accept. The counters must be updated
// before path_kind and session_open are cleared, as they depend on both. The generation is left
// alone: in_use rejects the old pseudo address now, and the increment in net_ice_accept rejects it
// once the slot is reused.
void close_slot(NetIce* ice, NetIcePeerSlot* s) {
  ice_agent_remove_peer(ice->agent, s->handle);
  if (s->path_kind > 0 && s->path_kind < (i32)NET_ICE_PATH_KINDS) {
    ice->peers_by_path[s->path_kind]--;
    if (s->session_open) ice->ended_by_path[s->path_kind]++;
  }
  s->in_use = 0;
  s->queued = 0;
  s->session_open = 0;
  s->path_kind = 0;
  s->path = {};
}

// --- events and streams

void pump_events(NetIce* ice) {
  IceEvent e;
  while (ice_agent_poll_event(ice->agent, &e)) {
    if (e.kind == ICE_EVENT_CANDIDATE) {
      for (u32 i = 0; i < ice->slot_count; i++) {
        NetIcePeerSlot* s = &ice->slots[i];
        if (s->in_use && ice_agent_candidate_allowed(ice->agent, s->handle, &e.local)) {
          queue_candidate(ice, s->handle, &e.local);
        }
      }
    } else if (e.kind == ICE_EVENT_GATHERING_DONE) {
      // The event may be stale: a hold or a new server can reopen gathering after it was queued.
      // Asking the agent again prevents an end line while more candidates may follow.
      if (!ice_agent_gathering_done(ice->agent)) continue;
      for (u32 i = 0; i < ice->slot_count; i++) {
        NetIcePeerSlot* s = &ice->slots[i];
        if (s->in_use && !s->eoc_queued) {
          ring_push(ice, s->handle, "end-of-candidates", 17);
          s->eoc_queued = 1;
        }
      }
    } else if (e.kind == ICE_EVENT_PEER_STATE && e.state == ICE_PEER_FAILED) {
      NetIcePeerSlot* s = slot_of_handle(ice, e.peer);
      // A slot with an open session is kept even when its ICE state fails; it is closed when
      // net_ice_bind_io_notify reports the end of the session.
      if (s == nullptr || s->session_open) continue;
      if (s->path_kind != 0) ice->failed_after_path++;
      else ice->failed_without_path++;
      close_slot(ice, s);
    } else if (e.kind == ICE_EVENT_PATH) {
      NetIcePeerSlot* s = slot_of_handle(ice, e.peer);
      IcePeerInfo info;
      if (s == nullptr || !ice_agent_peer_info(ice->agent, e.peer, &info)) continue;
      // Repeated events for the same kind of path change nothing, and the range check protects the
      // peers_by_path index.
      if ((i32)info.path == s->path_kind || info.path >= NET_ICE_PATH_KINDS) continue;
      // The peer moves from one path count to the other, so each peer is counted once; close_slot
      // takes it out again.
      if (s->path_kind != 0) ice->peers_by_path[s->path_kind]--;
      ice->peers_by_path[info.path]++;
      s->path_kind = (i32)info.path;
      LOG_INFO("net", "net_ice: peer % on % (% to %, rtt % us)", fmt_hex(e.peer), ice_path_kind_name(info.path),
               ice_candidate_type_name(info.local_type), ice_candidate_type_name(info.remote_type), info.rtt_us);
    }
  }
}

// Sets the next attempt and then doubles the delay, up to a minute. From 1000 ms the waits are 1,
// 2, 4, 8, 16, 32 and then 60 seconds. The factor of 1000 is there because ice->now is in
// microseconds. The delay returns to 1000 ms once a stream opens.
void stream_failed(NetIce* ice, u32 server, NetIceStreamSlot* st) {
  st->retry_time = ice->now + (u64)st->retry_delay_ms * 1000;
  st->retry_delay_ms = st->retry_delay_ms * 2 > 60000 ? 60000 : st->retry_delay_ms * 2;
  (void)server;
}

// Cuts the byte stream into frames and gives them to the agent one at a time. Application data
// found in them is copied to stream_queue, which net_ice_recv empties later; other frames are
// handled inside the agent.
void read_stream(NetIce* ice, u32 server, NetIceStreamSlot* st) {
  for (;;) {
    if (st->fill < NET_ICE_STREAM_BUFFER) {
      st->fill += ice->stream_io.recv(ice->stream_io.user, st->stream, st->buffer + st->fill,
                                      NET_ICE_STREAM_BUFFER - st->fill);
    }
    i32 frame = stun_frame_length(st->buffer, st->fill);
    if (frame < 0) {
      LOG_WARN("net", "net ice: TURN stream % sent bytes that are neither STUN nor ChannelData; reconnecting", server);
      ice->stream_io.close(ice->stream_io.user, st->stream);
      st->stream = nullptr;
      st->open = 0;
      ice_agent_set_stream_ready(ice->agent, server, 0, ice->now);
      return;
    }
    // The frame is still incomplete, so its bytes stay in the buffer until a later call brings the
    // rest.
    if (frame == 0) return;
    // The check comes before the agent sees the frame, so with a full queue the frame waits in the
    // buffer and is not lost.
    if (ice->stream_queued >= NET_ICE_STREAM_QUEUE) return;
    IceInput in = {};
    in.from_stream = 1;
    in.server = server;
    in.data = st->buffer;
    in.length = (u32)frame;
    IceDelivery delivery = {};
    if (ice_agent_input(ice->agent, &in, ice->now, &delivery) == ICE_INPUT_DATA &&
        delivery.length <= NET_ICE_DATAGRAM_MAX) {
      NetIcePeerSlot* s = slot_of_handle(ice, delivery.peer);
      // A refused record only clears s: the frame must still be removed from the buffer below, or
      // the loop would read it again.
      if (s != nullptr && !dtls_on_selected_path(ice, s, &in, &delivery)) s = nullptr;
      if (s != nullptr && (ice->stream_queue != nullptr || (ice->stream_queue = (NetDatagram*)alloc_zero(
                                                                ice, NET_ICE_STREAM_QUEUE * sizeof(NetDatagram))))) {
        if (ice->stream_queue_buffers == nullptr) {
          ice->stream_queue_buffers = (u8*)alloc_zero(ice, (u64)NET_ICE_STREAM_QUEUE * NET_ICE_DATAGRAM_MAX);
        }
        if (ice->stream_queue_buffers != nullptr) {
          u32 k = ice->stream_queued++;
          u8* buffer = ice->stream_queue_buffers + (u64)k * NET_ICE_DATAGRAM_MAX;
          // The payload needs its own copy because the stream buffer is shifted below, before
          // net_ice_recv hands the datagram out.
          memcpy(buffer, delivery.data, delivery.length);
          NetDatagram* d = &ice->stream_queue[k];
          *d = {};
          d->peer = net_ice_pseudo_address(s->generation, (u16)(s - ice->slots));
          d->data = buffer;
          d->length = delivery.length;
        }
      }
    }
    memmove(st->buffer, st->buffer + frame, st->fill - (u32)frame);
    st->fill -= (u32)frame;
  }
}

// Drives each TURN server reached over TCP or TLS: opens its stream when the retry time has come,
// reports readiness changes to the agent, and reads while it is open. Stream state 1 means open
// and 2 means failed or lost; with another value the stream is left to be asked again next tick.
void run_streams(NetIce* ice) {
  if (!ice->has_stream_io) return;
  for (u32 server = 0; server < ICE_MAX_SERVERS; server++) {
    const IceServer* info = ice_agent_server(ice->agent, server);
    if (info == nullptr || info->kind != ICE_SERVER_TURN || info->transport == ICE_TRANSPORT_UDP) continue;
    NetIceStreamSlot* st = &ice->streams[server];
    if (st->stream == nullptr) {
      if (ice->now < st->retry_time) continue;
      st->stream = ice->stream_io.open(ice->stream_io.user, &info->address, ice->server_names[server],
                                       info->transport == ICE_TRANSPORT_TLS ? 1u : 0u);
      if (st->stream == nullptr) {
        stream_failed(ice, server, st);
        continue;
      }
      if (st->buffer == nullptr) st->buffer = (u8*)alloc_zero(ice, NET_ICE_STREAM_BUFFER);
      // Leftover bytes of an earlier connection would break the framing of the new one.
      st->fill = 0;
      if (st->buffer == nullptr) {
        ice->stream_io.close(ice->stream_io.user, st->stream);
        st->stream = nullptr;
        continue;
      }
    }
    u32 state = ice->stream_io.state(ice->stream_io.user, st->stream);
    // The open flag makes this run once per connection, so the agent is told about readiness on
    // the change and not at each tick.
    if (state == 1 && !st->open) {
      st->open = 1;
      st->retry_delay_ms = 1000;
      ice_agent_set_stream_ready(ice->agent, server, 1, ice->now);
    } else if (state == 2) {
      LOG_WARN("net", "net ice: TURN stream % % (retry in % ms)", server, st->open ? "lost" : "failed to open",
               st->retry_delay_ms);
      if (st->open) ice_agent_set_stream_ready(ice->agent, server, 0, ice->now);
      ice->stream_io.close(ice->stream_io.user, st->stream);
      st->stream = nullptr;
      st->open = 0;
      stream_failed(ice, server, st);
      continue;
    }
    if (st->open) read_stream(ice, server, st);
  }
}

}  // namespace

// Builds the address by which the layer above knows a peer. Bytes 12 and 13 hold the generation
// and 14 and 15 the slot, high byte first: generation 0x0102 in slot 3 ends in 01 02 00 03. Port 1
// and zero bytes 6 to 11 are part of the form that net_ice_slot_of checks.
NetAddress net_ice_pseudo_address(u16 generation, u16 slot) {
  NetAddress a = {};
  a.family = NET_FAMILY_IPV6;
  a.port = 1;
  memcpy(a.address, kPseudoPrefix, 6);
  a.address[12] = (u8)(generation >> 8);
  a.address[13] = (u8)generation;
  a.address[14] = (u8)(slot >> 8);
  a.address[15] = (u8)slot;
  return a;
}

i32 net_ice_slot_of(const NetIce* ice, const NetAddress* a) {
  static const u8 zero[6] = {};
  if (a->family != NET_FAMILY_IPV6 || a->port != 1 || memcmp(a->address, kPseudoPrefix, 6) != 0 ||
      memcmp(a->address + 6, zero, 6) != 0) {
    return -1;
  }
  u16 generation = (u16)(a->address[12] << 8 | a->address[13]);
  u16 slot = (u16)(a->address[14] << 8 | a->address[15]);
  // The generation test rejects an address given out for an earlier peer of the same slot.
  if (slot >= ice->slot_count || !ice->slots[slot].in_use || ice->slots[slot].generation != generation) return -1;
  return slot;
}

int net_ice_create(NetIce* ice, const NetIceDesc* desc, Allocator* allocator, u64 now) {
  memset(ice, 0, sizeof(*ice));
  if (desc->io.max_datagram_size > NET_ICE_DATAGRAM_MAX) {
    LOG_ERROR("net", "net ice: the socket must not coalesce received datagrams (open it without OS_NET_SOCK_GRO)");
    return 0;
  }
  ice->allocator = allocator;
  ice->io = desc->io;
  ice->now = now;
  IceAgentConfig config = desc->agent;
  // Without a configured port the agent gets the port of the socket.
  if (config.port == 0) config.port = desc->io.local_address.port;
  if (config.max_peers == 0) config.max_peers = 1;
  ice->agent = ice_agent_create(&config, allocator, now);
  ice->slot_count = config.max_peers;
  ice->slots = (NetIcePeerSlot*)alloc_zero(ice, (u64)ice->slot_count * sizeof(NetIcePeerSlot));
  ice->send_batch = (NetDatagram*)alloc_zero(ice, NET_ICE_BATCH * sizeof(NetDatagram));
  ice->send_buffers = (u8*)alloc_zero(ice, (u64)NET_ICE_BATCH * NET_ICE_SEND_BUFFER);
  if (ice->agent == nullptr || ice->slots == nullptr || ice->send_batch == nullptr || ice->send_buffers == nullptr) {
    LOG_ERROR("net", "net ice: out of memory");
    net_ice_free_peers(ice);
    return 0;
  }
  // One less than the current counter, so the first refresh_paths does not skip its work.
  ice->last_changes = (i32)ice_agent_changes(ice->agent) - 1;
  if (desc->stream_io != nullptr) {
    ice->stream_io = *desc->stream_io;
    ice->has_stream_io = 1;
  }
  u32 named = config.server_count < ICE_MAX_SERVERS ? config.server_count : ICE_MAX_SERVERS;
  for (u32 i = 0; i < named && desc->server_names; i++) {
    const char* name = desc->server_names[i];
    if (name == nullptr || name[0] == 0) continue;
    u64 length = strlen(name);
    ice->server_names[i] = (char*)alloc_zero(ice, length + 1);
    if (ice->server_names[i]) memcpy(ice->server_names[i], name, length);
  }
  // The delay must start above zero, because stream_failed only doubles it.
  for (NetIceStreamSlot& st : ice->streams) st.retry_delay_ms = 1000;
  // The agent may already have output after its creation; it is sent now and does not wait for the
  // first tick.
  collect_output(ice);
  return 1;
}

void net_ice_free_peers(NetIce* ice) {
  // The memset at the end makes a second call return here. The allocator pointer is kept in a
  // local because that memset clears the one in ice.
  if (ice->agent == nullptr && ice->slots == nullptr) return;
  Allocator* al = ice->allocator;
  for (NetIceStreamSlot& st : ice->streams) {
    if (st.stream != nullptr) ice->stream_io.close(ice->stream_io.user, st.stream);
    allocator_free(al, st.buffer);
  }
  for (char* name : ice->server_names) allocator_free(al, name);
  allocator_free(al, ice->stream_queue);
  allocator_free(al, ice->stream_queue_buffers);
  allocator_free(al, ice->signals);
  allocator_free(al, ice->send_batch);
  allocator_free(al, ice->send_buffers);
  // Each slot's queue has to be freed before the slot array that holds its pointer.
  for (u32 i = 0; ice->slots && i < ice->slot_count; i++) allocator_free(al, ice->slots[i].queue);
  allocator_free(al, ice->slots);
  if (ice->agent) ice_agent_destroy(ice->agent);
  memset(ice, 0, sizeof(*ice));
}

IceAgent* net_ice_agent(NetIce* ice) { return ice->agent; }

// Presents this endpoint as an ordinary datagram provider, so the layer above sends and receives
// with pseudo addresses. The on_session callback must be wired too: it sets session_open and frees
// the slot when a session ends.
void net_ice_bind_io(NetDatagramIo* out, NetIce* ice) {
  *out = {};
  out->user = ice;
  out->recv_batch = net_ice_recv;
  out->send_batch = net_ice_send;
  out->local_address = ice->io.local_address;
  out->max_datagram_size = 0;
  out->flags = 0;
  out->on_session = net_ice_bind_io_notify;
}

// Takes the first free slot and returns its pseudo address. When no slot is free or the agent
// refuses, the result is an empty address and the handle stays ICE_NO_PEER. The slot is found
// before the agent is asked, so a full table leaves no peer behind in the agent.
NetAddress net_ice_accept(NetIce* ice, u32 controlling, u32 relay_only, u32* out_peer) {
  *out_peer = ICE_NO_PEER;
  u32 index = 0;
  while (index < ice->slot_count && ice->slots[index].in_use) index++;
  if (index == ice->slot_count) return NetAddress{};
  i32 handle = ice_agent_add_peer(ice->agent, controlling, relay_only);
  if (handle < 0) return NetAddress{};
  NetIcePeerSlot* s = &ice->slots[index];
  // A new generation makes addresses from the slot's previous peer invalid.
  s->generation++;
  s->handle = (u32)handle;
  s->path_kind = 0;
  s->path = {};
  s->queued = 0;
  s->session_open = 0;
  s->in_use = 1;
  // Forces a path refresh, since the slot's path was just cleared.
  ice->last_changes = (i32)ice_agent_changes(ice->agent) - 1;
  queue_local_lines(ice, s);
  *out_peer = (u32)handle;
  return net_ice_pseudo_address(s->generation, (u16)index);
}

NetAddress net_ice_peer_address(const NetIce* ice, u32 peer) {
  for (u32 i = 0; i < ice->slot_count; i++) {
    const NetIcePeerSlot* s = &ice->slots[i];
    if (s->in_use && s->handle == peer) return net_ice_pseudo_address(s->generation, (u16)i);
  }
  return NetAddress{};
}

i32 net_ice_add_server(NetIce* ice, const IceServerDesc* desc, const char* host_name) {
  i32 index = ice_agent_add_server(ice->agent, desc);
  if (index < 0) return index;
  // The new server can bring more candidates, so an end line still in the ring would be premature.
  if (!ice_agent_gathering_done(ice->agent)) withdraw_end_of_candidates(ice);
  if (host_name != nullptr && host_name[0] != 0 && index < (i32)ICE_MAX_SERVERS) {
    u64 length = strlen(host_name);
    char* copy = (char*)alloc_zero(ice, length + 1);
    if (copy != nullptr) {
      memcpy(copy, host_name, length);
      // The old name is released only after its replacement has been allocated and filled.
      allocator_free(ice->allocator, ice->server_names[index]);
      ice->server_names[index] = copy;
    }
  }
  collect_output(ice);
  return index;
}

void net_ice_hold_gathering(NetIce* ice) {
  ice_agent_hold_gathering(ice->agent);
  withdraw_end_of_candidates(ice);
}

// Releasing can make the agent produce output, which is sent at once.
void net_ice_release_gathering(NetIce* ice) {
  ice_agent_release_gathering(ice->agent);
  collect_output(ice);
}

int net_ice_poll_signal(NetIce* ice, NetIceSignal* out) {
  // This return also covers a ring that was never allocated, whose capacity of zero could not be
  // used in the modulo below.
  if (ice->signal_count == 0) return 0;
  *out = ice->signals[ice->signal_head];
  ice->signal_head = (ice->signal_head + 1) % ice->signal_capacity;
  ice->signal_count--;
  return 1;
}

void net_ice_queue_signal(NetIce* ice, u32 peer, const char* text) { ring_push(ice, peer, text, (u32)strlen(text)); }

// Feeds one line from the remote side to the agent. The text is copied because it is trimmed and
// split in place; 1024 bytes or more are refused. The result is 0 for an unknown peer, malformed
// credentials or unrecognised text.
int net_ice_add_signal(NetIce* ice, u32 peer, const char* text) {
  NetIcePeerSlot* s = slot_of_handle(ice, peer);
  if (s == nullptr) return 0;
  char line[1024];
  u64 length = strlen(text);
  if (length >= sizeof line) return 0;
  memcpy(line, text, length + 1);
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = 0;
  if (strcmp(line, "end-of-candidates") == 0) {
    ice_agent_remote_end_of_candidates(ice->agent, peer);
    return 1;
  }
  // The prefix is 16 characters with its space. The next space separates the two parts:
  // "ice-credentials ab cd" gives "ab" and "cd", which are then checked for validity.
  if (strncmp(line, "ice-credentials ", 16) == 0) {
    char* ufrag = line + 16;
    char* space = strchr(ufrag, ' ');
    if (space == nullptr) return 0;
    *space = 0;
    const char* password = space + 1;
    if (!ice_credentials_valid(ufrag, password)) return 0;
    // When the agent returns non-zero the local credentials and candidates are queued again, so
    // the remote side gets the current ones.
    if (ice_agent_set_remote_credentials(ice->agent, peer, ufrag, password)) queue_local_lines(ice, s);
    return 1;
  }
  IceCandidate candidate;
  if (ice_candidate_parse(line, &candidate)) return ice_agent_add_remote_candidate(ice->agent, peer, &candidate);
  if (ice_candidate_is_mdns(line)) {
    ice_agent_remote_mdns_candidate(ice->agent, peer);
    return strncmp(line, "candidate:", 10) == 0 ? 1 : 0;
  }
  // A candidate line that cannot be parsed is accepted and ignored, so one unknown form does not
  // count as a signalling error.
  return strncmp(line, "candidate:", 10) == 0 ? 1 : 0;
}

// Credentials and candidates stay in the ring; only unpolled end-of-candidates lines are taken
// out.
void net_ice_flush_signals(NetIce* ice) { withdraw_end_of_candidates(ice); }

// The order matters: stream input and readiness reach the agent before its timers run, the events
// then update slots and signals, the output is sent, and datagrams waiting for a path go last,
// when a new path can already be used. Time never moves backwards here.
void net_ice_tick(NetIce* ice, u64 now) {
  if (now > ice->now) ice->now = now;
  run_streams(ice);
  ice_agent_tick(ice->agent, ice->now);
  pump_events(ice);
  collect_output(ice);
  flush_queued(ice);
}

// Delivers datagrams queued by read_stream first, then reads the socket and passes each packet to
// the agent. Only application data is kept, with its peer replaced by the pseudo address. Reading
// continues until the caller's array is full or the socket has nothing more.
u32 net_ice_recv(void* user, NetDatagram* datagrams, u32 capacity) {
  NetIce* ice = (NetIce*)user;
  u32 delivered = 0;
  while (ice->stream_read < ice->stream_queued && delivered < capacity) {
    const NetDatagram* q = &ice->stream_queue[ice->stream_read++];
    NetDatagram* d = &datagrams[delivered];
    if (q->length > d->capacity) continue;
    memcpy(d->data, q->data, q->length);
    d->length = q->length;
    d->peer = q->peer;
    d->segment_size = 0;
    delivered++;
  }
  // The indices return to zero only when the queue has been read to its end, so read_stream can
  // fill it from the start again.
  if (ice->stream_read >= ice->stream_queued) ice->stream_read = ice->stream_queued = 0;
  bool consumed = false;
  // Entries that held agent traffic are reused. If three packets arrive and the first is consumed,
  // the other two move to entries 0 and 1, and the next read starts at entry 2.
  while (delivered < capacity) {
    u32 n = ice->io.recv_batch(ice->io.user, datagrams + delivered, capacity - delivered);
    if (n == 0) break;
    u32 end = delivered + n;
    for (u32 i = delivered; i < end; i++) {
      NetDatagram* d = &datagrams[i];
      IceInput in = {};
      in.address = d->peer;
      in.data = d->data;
      in.length = d->length;
      IceDelivery delivery = {};
      i32 result = ice_agent_input(ice->agent, &in, ice->now, &delivery);
      if (result == ICE_INPUT_CONSUMED) consumed = true;
      if (result != ICE_INPUT_DATA) continue;
      NetIcePeerSlot* s = slot_of_handle(ice, delivery.peer);
      if (s == nullptr || !dtls_on_selected_path(ice, s, &in, &delivery)) continue;
      u32 index = (u32)(s - ice->slots);
      NetDatagram* to = &datagrams[delivered];
      u8* buffer = d->data;
      u32 length = delivery.length;
      // The payload may lie inside the received packet, behind a relay header, so source and
      // target can overlap and memmove is needed.
      memmove(buffer, delivery.data, length);
      if (to != d) {
        // Entries stay contiguous: the delivered payload moves into the next free entry's buffer.
        if (length > to->capacity) continue;
        memcpy(to->data, buffer, length);
      }
      to->length = length;
      to->segment_size = 0;
      to->peer = net_ice_pseudo_address(s->generation, (u16)index);
      delivered++;
    }
  }
  // Consumed packets can cause replies or select a path, so both the output and the waiting
  // datagrams are sent now and not at the next tick.
  if (consumed) {
    collect_output(ice);
    flush_queued(ice);
  }
  return delivered;
}

// Routes each datagram by its slot's path: kind 1 goes straight to the socket, kinds 2 and 3 are
// wrapped for the relay, and without a path it is queued. Datagrams for an unknown or stale
// address are skipped but counted as sent, so the caller does not retry them.
u32 net_ice_send(void* user, const NetDatagram* datagrams, u32 count) {
  NetIce* ice = (NetIce*)user;
  refresh_paths(ice);
  u32 i = 0;
  while (i < count) {
    const NetDatagram* d = &datagrams[i];
    i32 slot = net_ice_slot_of(ice, &d->peer);
    if (slot < 0) {
      i++;
      continue;
    }
    NetIcePeerSlot* s = &ice->slots[slot];
    if (s->path.kind == 1) {
      // A run of direct sends: the batch entries only, the payloads stay where they are.
      u32 run = 0;
      NetDatagram batch[NET_ICE_BATCH];
      while (i + run < count && run < NET_ICE_BATCH) {
        i32 k = net_ice_slot_of(ice, &datagrams[i + run].peer);
        // The run may mix peers as long as each has a direct path; the first other datagram ends
        // it and is handled by the outer loop.
        if (k < 0 || ice->slots[k].path.kind != 1) break;
        batch[run] = datagrams[i + run];
        batch[run].peer = ice->slots[k].path.address;
        run++;
      }
      u32 sent = ice->io.send_batch(ice->io.user, batch, run);
      i += sent;
      // The socket took only part of the run, so the index of the first unsent datagram is
      // returned. If 5 of a first run of 8 went out, the result is 5 and the caller can go on from
      // there.
      if (sent < run) return i;
      continue;
    }
    if (s->path.kind == 2 || s->path.kind == 3) {
      send_relayed(ice, s, d);
    } else {
      queue_for_slot(ice, s, d);
    }
    i++;
  }
  return count;
}

// Follows the sessions of the layer above. A close frees the slot only if an open was reported
// before, so a close without a session leaves the peer in place. A late call for an earlier peer
// fails the generation check and is ignored.
void net_ice_bind_io_notify(void* user, const NetAddress* address, u32 open) {
  NetIce* ice = (NetIce*)user;
  i32 slot = net_ice_slot_of(ice, address);
  if (slot < 0) return;
  NetIcePeerSlot* s = &ice->slots[slot];
  if (open) {
    s->session_open = 1;
  } else if (s->session_open) {
    close_slot(ice, s);
  }
}
