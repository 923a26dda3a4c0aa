// The qx/1 UDP carrier's frames: packet building (acknowledgement, close, path frames, MTU
// probes, stream and datagram frames), frame parsing, stream send buffers and reassembly,
// acknowledgement and loss processing, path MTU discovery, timers, closing and statistics.
#include <string.h>

#include "lib/net/endpoint/net_udp.h"
#include "lib/wire/wire.h"

// Turns queued session work into one packet at a time and turns received frames back into stream
// bytes, datagrams and recovery events. Each stream's bytes stay in its send buffer while range
// sets record which are in flight and which need resending; a ring indexed by packet number
// remembers what each ack-eliciting packet carried. An acknowledgement or a loss looks up that
// record and moves the ranges, and the next build picks up the result. The tick raises loss, probe
// and close timers by setting state and flags that the builder reads later, so nothing here sends
// by itself. Times are in microseconds.
static constexpr u64 kMask62 = (1ull << 62) - 1;

// --- Range sets

static void range_reserve(const Allocator* a, RangeSet* set, u32 n) {
  // Growth doubles from 8 entries. It may move the array, so a NetRange pointer taken before an
  // insert must not be used after it.
  if (set->capacity >= n) return;
  u32 cap = set->capacity ? set->capacity * 2 : 8;
  while (cap < n) cap *= 2;
  NetRange* fresh = (NetRange*)a->alloc(a->ctx, sizeof(NetRange) * cap, 16, 0);
  if (set->count) memcpy(fresh, set->ranges, sizeof(NetRange) * set->count);
  if (set->ranges) allocator_free(a, set->ranges);
  set->ranges = fresh;
  set->capacity = cap;
}

// Raw insert at a position: it neither sorts nor merges, so the caller must pick an index that
// keeps the set ordered and its ranges apart.
void range_set_insert(const Allocator* a, RangeSet* set, u32 index, u64 start, u64 length) {
  range_reserve(a, set, set->count + 1);
  memmove(set->ranges + index + 1, set->ranges + index, sizeof(NetRange) * (set->count - index));
  set->ranges[index] = NetRange{start, length};
  set->count++;
}

// Merges the new range with the ranges it overlaps or touches. With {0,100} and {200,50} in the
// set, adding start 100, length 100 gives i = 0 and k = 2, and the set becomes the single range
// {0,250}.
void range_set_add(const Allocator* a, RangeSet* set, u64 start, u64 length) {
  if (!length) return;
  u64 end = start + length;
  u32 i = 0;
  while (i < set->count && set->ranges[i].start + set->ranges[i].length < start) i++;
  // From i, the first range that reaches start, k runs past the last range beginning at or before
  // end, while start and end widen to cover them all.
  u32 k = i;
  while (k < set->count && set->ranges[k].start <= end) {
    if (set->ranges[k].start < start) start = set->ranges[k].start;
    if (set->ranges[k].start + set->ranges[k].length > end) end = set->ranges[k].start + set->ranges[k].length;
    k++;
  }
  if (k == i) {
    range_set_insert(a, set, i, start, end - start);
    return;
  }
  set->ranges[i] = NetRange{start, end - start};
  memmove(set->ranges + i + 1, set->ranges + k, sizeof(NetRange) * (set->count - k));
  // The k - i merged ranges became one, so one fewer than that number disappears.
  set->count -= k - i - 1;
}

// Cuts the span out of the set. When removed is given, it collects just the parts that were really
// present, which lets loss handling requeue only bytes still marked in flight. It must be a
// different set, since it is modified during the walk.
void range_set_remove(const Allocator* a, RangeSet* set, u64 start, u64 length, RangeSet* removed) {
  if (!length) return;
  const u64 end = start + length;
  for (u32 i = 0; i < set->count;) {
    NetRange* r = &set->ranges[i];
    const u64 rs = r->start, re = r->start + r->length;
    if (re <= start) {
      i++;
      continue;
    }
    if (rs >= end) break;
    const u64 cut_s = rs > start ? rs : start, cut_e = re < end ? re : end;
    if (removed) range_set_add(a, removed, cut_s, cut_e - cut_s);
    if (rs < start && re > end) {  // split in two
      // Removing 100 to 200 from {0,300} leaves {0,100} and {200,100}. The left part is shortened
      // before the insert because the insert may reallocate and leave r dangling. Ranges are
      // disjoint, so no later one can intersect the span.
      r->length = start - rs;
      range_set_insert(a, set, i + 1, end, re - end);
      return;
    }
    if (rs < start) {
      r->length = start - rs;
      i++;
    } else if (re > end) {
      r->start = end;
      r->length = re - end;
      i++;
    } else {
      memmove(set->ranges + i, set->ranges + i + 1, sizeof(NetRange) * (set->count - i - 1));
      set->count--;
    }
  }
}

// The set is zeroed as well as freed, so it is a valid empty set and can be used again.
void range_set_free(const Allocator* a, RangeSet* set) {
  if (set->ranges) allocator_free(a, set->ranges);
  memset(set, 0, sizeof *set);
}

// --- Helpers

static u64 now_of(const NetUdpConn* c) { return c->endpoint->now; }
static const Allocator* alloc_of(const NetUdpConn* c) { return c->endpoint->allocator; }

// Bytes to resend count as work even when everything written has been sent once.
static bool stream_has_work(const NetUdpStreamSend* st) {
  return st->open && (st->resend.count || st->next_send < st->written_end);
}

// Send slot of a stream id of ours; -1 when the id is not one.
static i32 send_slot(const NetUdpConn* c, u64 id) {
  // Slot 0 is the control stream; unidirectional ids use bit 0 for the server side, bit 1 as the
  // marker and the rest as an index. Client id 6 gives (6 >> 2) + 1 = slot 2. Ids from 64 up would
  // fall outside the 17 slots.
  if (id == 0) return 0;
  if (!(id & 2) || id >= 64 || (id & 1) != (c->endpoint->is_server ? 1u : 0u)) return -1;
  return (i32)(id >> 2) + 1;
}

// Finds the record of a packet still awaiting its fate. Slots are reused, so the stored number
// must match as well; an already acknowledged or lost packet gives null, which makes repeated
// acknowledgements harmless to the accounting.
static NetUdpSentPacket* tracked(NetUdpConn* c, u64 number) {
  if (number < c->ring_base || number >= c->next_number) return nullptr;
  NetUdpSentPacket* p = &c->ring[number & (c->ring_capacity - 1)];
  return p->in_use && p->packet.number == number ? p : nullptr;
}

// Doubles the ring. A packet's index depends on the capacity, so each live record is placed again
// under the new mask rather than copied as a block. The capacity must stay a power of two for the
// masks to work.
static void ring_grow(NetUdpConn* c) {
  const u32 cap = c->ring_capacity * 2;
  NetUdpSentPacket* ring = (NetUdpSentPacket*)alloc_of(c)->alloc(alloc_of(c)->ctx, sizeof(NetUdpSentPacket) * cap, 16, 0);
  memset(ring, 0, sizeof(NetUdpSentPacket) * cap);
  for (u64 n = c->ring_base; n < c->next_number; n++) {
    const NetUdpSentPacket* p = &c->ring[n & (c->ring_capacity - 1)];
    if (p->in_use && p->packet.number == n) ring[n & (cap - 1)] = *p;
  }
  allocator_free(alloc_of(c), c->ring);
  c->ring = ring;
  c->ring_capacity = cap;
}

// --- Path MTU

void net_udp_mtu_start(NetUdpConn* c) {
  c->max_packet = NET_UDP_MIN_PACKET;
  const u32 cfg = c->endpoint->config.udp_max_datagram ? c->endpoint->config.udp_max_datagram : NET_UDP_MAX_PAYLOAD;
  c->probe_upper = cfg > NET_UDP_MIN_PACKET ? cfg : NET_UDP_MIN_PACKET;
  c->probe_in_flight = 0;
  c->probe_number = NET_UDP_NONE;
  c->probe_losses = 0;
  if (c->probe_upper > NET_UDP_MIN_PACKET + 1) {
    // Probes the middle of the interval, rounded up: with an upper bound of 1452 this is 1200 +
    // (253 >> 1) = 1326.
    c->probe_size = NET_UDP_MIN_PACKET + ((c->probe_upper - (NET_UDP_MIN_PACKET - 1)) >> 1);
    c->probe_time = now_of(c);
  } else {
    c->probe_size = 0;
  }
  recovery_set_datagram_size(&c->recovery, c->max_packet);
}

// Continues the binary search between the proven max_packet and probe_upper. After 1326 succeeds
// under 1452, the next size is 1326 + (127 >> 1) = 1389. Once the bounds are at most one byte
// apart, probe_size becomes 0, which stops probing.
void net_udp_mtu_next(NetUdpConn* c) {
  c->probe_in_flight = 0;
  c->probe_number = NET_UDP_NONE;
  if (c->max_packet + 1 < c->probe_upper) {
    c->probe_size = c->max_packet + ((c->probe_upper - c->max_packet + 1) >> 1);
    c->probe_losses = 0;
    c->probe_time = now_of(c);
  } else {
    c->probe_size = 0;
  }
}

// --- Acknowledgement and loss

void net_udp_on_packet_acked(NetUdpConn* c, NetUdpSentPacket* slot) {
  slot->in_use = 0;
  if (slot->mtu_probe) {
    recovery_on_discarded(&c->recovery, &slot->packet);
    // Only the current probe may raise the size; one left over from before a restart may describe
    // another path.
    if (slot->packet.number == c->probe_number) {
      if (c->probe_size > c->max_packet) {
        c->max_packet = c->probe_size;
        recovery_set_datagram_size(&c->recovery, c->max_packet);
      }
      net_udp_mtu_next(c);
    }
    return;
  }
  c->packets_acked++;
  for (u32 i = 0; i < slot->chunk_count; i++) {
    const NetUdpChunk* k = &slot->chunks[i];
    NetUdpStreamSend* st = &c->send[k->slot];
    range_set_remove(alloc_of(c), &st->in_flight, k->offset, k->length, nullptr);
    range_set_remove(alloc_of(c), &st->resend, k->offset, k->length, nullptr);
  }
  if (slot->packet.in_flight) recovery_on_acked(&c->recovery, &slot->packet, now_of(c));
}

// Moves the lost packet's stream bytes from in_flight to resend, where write_streams takes them
// before new data. Datagrams have no chunk records, so they are not sent again.
void net_udp_on_packet_lost(NetUdpConn* c, NetUdpSentPacket* slot) {
  slot->in_use = 0;
  if (slot->mtu_probe) {
    // A lost probe more likely means that the size does not fit the path than that the path is
    // congested, so it is reported as discarded, not lost.
    recovery_on_discarded(&c->recovery, &slot->packet);
    if (slot->packet.number == c->probe_number) {
      c->probe_losses++;
      c->probe_in_flight = 0;
      c->probe_number = NET_UDP_NONE;
      // Three losses in a row at one size rule it out. If 1389 fails three times, the upper bound
      // becomes 1388 and, with 1326 proven, the next probe is 1357.
      if (c->probe_losses >= 3) {
        c->probe_upper = c->probe_size - 1;
        net_udp_mtu_next(c);
      } else {
        c->probe_time = now_of(c);
      }
    }
    return;
  }
  c->packets_lost++;
  for (u32 i = 0; i < slot->chunk_count; i++) {
    const NetUdpChunk* k = &slot->chunks[i];
    NetUdpStreamSend* st = &c->send[k->slot];
    range_set_remove(alloc_of(c), &st->in_flight, k->offset, k->length, &st->resend);
  }
  if (slot->packet.in_flight) recovery_on_lost(&c->recovery, &slot->packet, now_of(c));
}

// Judges the packets older than the largest acknowledged one and rebuilds loss_timer from scratch
// as the earliest time a survivor would expire. Packets sent after the largest acknowledged one
// are left to the probe timeout in the tick.
void net_udp_detect_losses(NetUdpConn* c) {
  c->loss_timer = 0;
  if (c->largest_acked == NET_UDP_NONE) return;
  const RttEstimator* rtt = &c->recovery.rtt;
  const u64 r = rtt->latest_rtt > rtt->smoothed_rtt ? rtt->latest_rtt : rtt->smoothed_rtt;
  // The time threshold is 9/8 of the larger of the latest and smoothed round trips, at least 1 ms:
  // 40000 us gives 45000 us. The slack tolerates mild reordering.
  u64 threshold = 9 * r / 8;
  if (threshold < 1000) threshold = 1000;
  const u64 now = now_of(c);
  const u64 last = c->largest_acked < c->next_number ? c->largest_acked : c->next_number;
  for (u64 n = c->ring_base; n < last; n++) {
    NetUdpSentPacket* p = tracked(c, n);
    if (!p) continue;
    // The packet threshold: with 10 acknowledged, 7 and older are lost at once, while 8 and 9 wait
    // for the time threshold.
    if (c->largest_acked - n >= 3 || p->packet.send_time + threshold <= now) {
      net_udp_on_packet_lost(c, p);
    } else {
      const u64 at = p->packet.send_time + threshold;
      if (!c->loss_timer || at < c->loss_timer) c->loss_timer = at;
    }
  }
}

// Bit i of acked_mask stands for packet largest - 1 - i. Acknowledged packets are settled before
// loss detection runs, otherwise packets named in this same frame could be declared lost.
void net_udp_on_ack(NetUdpConn* c, u64 largest, u64 acked_mask, u64 ack_delay, u64 peer_time) {
  // Covers numbers never sent, including those that wrapped around while being rebuilt from 16
  // bits.
  if (largest >= c->next_number) return;
  recovery_reset_rate_sample(&c->recovery);
  NetSentPacket kept;
  // Stays null when the largest packet is no longer tracked, so a repeated acknowledgement offers
  // no packet to measure a round trip from.
  const NetSentPacket* sample = nullptr;
  if (NetUdpSentPacket* p = tracked(c, largest)) {
    kept = p->packet;
    sample = &kept;
    net_udp_on_packet_acked(c, p);
  }
  // The i < largest bound keeps the subtraction from running below packet 0 early in a connection.
  for (u64 i = 0; i < largest && i <= 61; i++) {
    if (!((acked_mask >> i) & 1)) continue;
    if (NetUdpSentPacket* p = tracked(c, largest - 1 - i)) net_udp_on_packet_acked(c, p);
  }
  if (c->largest_acked == NET_UDP_NONE || largest > c->largest_acked) c->largest_acked = largest;
  recovery_on_ack_frame_peer_time(&c->recovery, sample, ack_delay, peer_time, now_of(c));
  c->pto_count = 0;
  net_udp_detect_losses(c);
}

// --- Streams

int net_udp_open_stream(NetUdpConn* c, u64* out_id) {
  if (c->uni_opened >= 16) return 0;
  const u32 n = c->uni_opened++;
  NetUdpStreamSend* st = &c->send[n + 1];
  st->open = 1;
  // Client streams get 2, 6, 10 and so on, server streams 3, 7, 11; send_slot reverses this
  // mapping.
  st->id = (c->endpoint->is_server ? 1u : 0u) | 2u | (u64)n << 2;
  *out_id = st->id;
  return 1;
}

// Buffers as much as fits and returns the count, which can be less than length; the caller keeps
// the rest. Writing is allowed before the connection is established, but not once it is closing.
u32 net_udp_stream_write(NetSession* s, u64 stream, const void* data, u32 length) {
  NetUdpConn* c = s->udp;
  if (!c) return 0;
  const i32 slot = send_slot(c, stream);
  if (slot < 0) return 0;
  NetUdpStreamSend* st = &c->send[slot];
  if (!st->open || c->state == 2) return 0;
  // The lowest offset still needed is the smallest of the next unsent byte, the first in-flight
  // byte and the first byte to resend. Everything below it was acknowledged.
  u64 lowest = st->next_send;
  if (st->in_flight.count && st->in_flight.ranges[0].start < lowest) lowest = st->in_flight.ranges[0].start;
  if (st->resend.count && st->resend.ranges[0].start < lowest) lowest = st->resend.ranges[0].start;
  const u64 held = st->written_end - lowest;
  // Compacts only when the dead prefix is at least as long as the live bytes, so the cost of
  // moving stays in proportion to the data sent. With 600000 dead and 400000 live bytes the move
  // happens; with the numbers swapped it waits.
  if (lowest > st->buffer_offset && lowest - st->buffer_offset >= held) {
    memmove(st->buffer, st->buffer + (lowest - st->buffer_offset), held);
    st->buffer_offset = lowest;
  }
  const NetEndpoint* ep = c->endpoint;
  const u64 limit = ep->config.udp_stream_buffer ? ep->config.udp_stream_buffer : NET_UDP_STREAM_BUFFER;
  // The limit applies to live bytes. A dead prefix not yet compacted comes on top of it, so the
  // allocation can exceed the limit.
  if (held >= limit) return 0;
  const u32 take = (u64)length < limit - held ? length : (u32)(limit - held);
  const u64 used = st->written_end - st->buffer_offset;
  net_buffer_reserve(ep->allocator, &st->buffer, &st->capacity, (u32)(used + take));
  memcpy(st->buffer + used, data, take);
  st->written_end += take;
  return take;
}

u64 net_udp_unacked_control(const NetUdpConn* c) {
  const NetUdpStreamSend* st = &c->send[0];
  if (!st->open) return 0;
  u64 lowest = st->next_send;
  if (st->in_flight.count && st->in_flight.ranges[0].start < lowest) lowest = st->in_flight.ranges[0].start;
  if (st->resend.count && st->resend.ranges[0].start < lowest) lowest = st->resend.ranges[0].start;
  return st->written_end - lowest;
}

// Hands bytes to the session layer; 0 when the session refused or closed.
static int deliver(NetEndpoint* ep, NetSession* s, u64 stream, const u8* bytes, u32 length) {
  if (!length) return 1;
  NetStreamIn* in = net_session_stream_in(ep, s, stream);
  // Without a stream object the bytes are dropped, and the result tells whether the session is
  // still alive, so parsing can go on.
  if (!in) return s->state == NET_SESSION_HANDSHAKING || s->state == NET_SESSION_ESTABLISHED;
  return net_session_stream_bytes(ep, s, in, bytes, length);
}

// Delivers bytes in stream order. Data at or below the delivered offset goes straight up, minus
// any part already seen; data beyond a gap is copied and held until the gap closes. Returns 0 when
// the session failed or closed and the caller must stop parsing.
int net_udp_on_stream_frame(NetEndpoint* ep, NetSession* s, u64 stream, u64 offset, const u8* data, u32 length) {
  NetUdpConn* c = s->udp;
  if (stream != 0 && (!(stream & 2) || stream >= 64)) {
    net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "bad stream");
    return 0;
  }
  const u32 slot = stream == 0 ? 0 : (u32)(stream >> 2) + 1;
  // The server does not open the control stream itself; the client's first bytes on it open the
  // sending half too.
  if (ep->is_server && stream == 0 && !c->send[0].open) {
    c->send[0].open = 1;
    c->send[0].id = 0;
  }
  NetUdpStreamRecv* r = &c->recv[slot];
  const u64 end = offset + length;
  if (end <= r->delivered) return 1;
  if (offset <= r->delivered) {
    // With 100 bytes delivered, a frame at offset 80 of length 50 skips 20 and hands up 30, moving
    // delivered to 130.
    const u64 skip = r->delivered - offset;
    r->delivered = end;
    if (!deliver(ep, s, stream, data + skip, (u32)(length - skip))) return 0;
    while (r->count && r->segments[0].offset <= r->delivered && s->udp) {
      // The segment is unlinked and its bytes taken off held_bytes before delivery; this local
      // copy then owns the buffer until it is freed below.
      NetUdpSegment seg = r->segments[0];
      memmove(r->segments, r->segments + 1, sizeof(NetUdpSegment) * (r->count - 1));
      r->count--;
      c->held_bytes -= seg.length;
      int ok = 1;
      // Held segments may overlap each other or the data just delivered, so only the part past
      // delivered goes up. A segment wholly covered is just freed.
      if (seg.offset + seg.length > r->delivered) {
        const u64 from = r->delivered - seg.offset;
        r->delivered = seg.offset + seg.length;
        ok = deliver(ep, s, stream, seg.bytes + from, (u32)(seg.length - from));
      }
      allocator_free(ep->allocator, seg.bytes);
      if (!ok) return 0;
    }
    return s->state == NET_SESSION_HANDSHAKING || s->state == NET_SESSION_ESTABLISHED;
  }
  if ((u64)c->held_bytes + length > NET_UDP_HELD_LIMIT) return 1;  // the sender resends it
  u32 at = 0;
  while (at < r->count && r->segments[at].offset < offset) at++;
  // A held segment at the same offset that is at least as long already covers this one. Other
  // overlaps are stored and trimmed on delivery.
  if (at < r->count && r->segments[at].offset == offset && r->segments[at].length >= length) return 1;
  if (r->count == r->capacity) {
    const u32 cap = r->capacity ? r->capacity * 2 : 8;
    NetUdpSegment* fresh = (NetUdpSegment*)ep->allocator->alloc(ep->allocator->ctx, sizeof(NetUdpSegment) * cap, 16, 0);
    if (r->count) memcpy(fresh, r->segments, sizeof(NetUdpSegment) * r->count);
    if (r->segments) allocator_free(ep->allocator, r->segments);
    r->segments = fresh;
    r->capacity = cap;
  }
  memmove(r->segments + at + 1, r->segments + at, sizeof(NetUdpSegment) * (r->count - at));
  // The payload lives in the caller's receive buffer, so held data needs its own copy. One byte is
  // allocated for an empty frame.
  u8* copy = (u8*)ep->allocator->alloc(ep->allocator->ctx, length ? length : 1, 16, 0);
  memcpy(copy, data, length);
  r->segments[at] = NetUdpSegment{offset, length, copy};
  r->count++;
  c->held_bytes += length;
  return 1;
}

// --- Datagrams

u32 net_udp_max_datagram(const NetSession* s) {
  const NetUdpConn* c = s->udp;
  if (!c || c->state != 1) return 0;
  // The 7 bytes are the 3-byte server header, the frame type, a 2-byte length and the lane; a
  // client adds its 4-byte connection id. At 1200 bytes sealed, a server can send 1177 message
  // bytes and a client 1173.
  const u32 over = 7 + (c->plaintext ? 0 : NET_UDP_TAG) + (c->endpoint->is_server ? 0 : 4);
  return c->max_packet > over ? c->max_packet - over : 0;
}

int net_udp_send_datagram(NetUdpConn* c, u32 lane, const void* bytes, u32 length) {
  if (c->state != 1 || length > net_udp_max_datagram(c->session)) return 0;
  const u32 entry = 2 + 1 + length;
  if (c->dgram_bytes + entry > NET_UDP_DATAGRAM_QUEUE) return 0;
  // Slides the queued entries to the front when appending would pass the queue size. The check
  // before it guarantees that the entry fits afterwards.
  if (c->dgram_read + c->dgram_bytes + entry > NET_UDP_DATAGRAM_QUEUE && c->dgram_read) {
    memmove(c->dgram, c->dgram + c->dgram_read, c->dgram_bytes);
    c->dgram_read = 0;
  }
  net_buffer_reserve(c->endpoint->allocator, &c->dgram, &c->dgram_capacity, c->dgram_read + c->dgram_bytes + entry);
  u8* e = c->dgram + c->dgram_read + c->dgram_bytes;
  // The stored length counts the lane byte, so write_datagrams can copy lane and message as one
  // frame payload.
  e[0] = (u8)((length + 1) >> 8);
  e[1] = (u8)(length + 1);
  e[2] = (u8)lane;
  memcpy(e + 3, bytes, length);
  c->dgram_bytes += entry;
  c->dgram_count++;
  return 1;
}

// --- Building

static u32 write_hello(NetEndpoint* ep, NetUdpConn* c, u8* out) {
  // Returning 0 before next_hello is what paces the retries: the waits are 200, 400 and 800 ms,
  // then 1.6 s each time.
  if (ep->is_server || ep->now < c->next_hello) return 0;
  out[0] = UDP_HELLO;
  crypto_rng_fill(&ep->rng, out + 1, 1);
  out[2] = 1;
  out[3] = (u8)c->cipher;
  out[4] = (u8)(c->ask_plaintext & 1);
  memset(out + 5, 0, NET_CONNECT_TOKEN_SIZE);
  memcpy(out + 5, ep->token, ep->token_length);
  const u32 shift = c->hellos_sent < 3 ? c->hellos_sent : 3;
  c->next_hello = ep->now + (200000ull << shift);
  c->hellos_sent++;
  return NET_UDP_HELLO_SIZE;
}

struct Builder {
  u8* buf;
  u32 pos;
  u32 limit;
  u32 eliciting;
  NetUdpSentPacket record;
};

static u32 put_varint(u8* p, u64 v) { return net_put_varint(p, v); }

static void write_streams(NetUdpConn* c, Builder* b) {
  u32 frames = 0;
  // At most four stream frames go into one packet because the packet record has room for four
  // chunks. Slots are visited in order, so the control stream goes first, and within a stream
  // resends go before new data.
  for (u32 slot = 0; slot < NET_UDP_SEND_STREAMS && frames < 4; slot++) {
    NetUdpStreamSend* st = &c->send[slot];
    while (frames < 4 && stream_has_work(st)) {
      const bool resend = st->resend.count != 0;
      const u64 off = resend ? st->resend.ranges[0].start : st->next_send;
      const u64 avail = resend ? st->resend.ranges[0].length : st->written_end - st->next_send;
      const u32 need = 1 + quic_varint_size(st->id) + quic_varint_size(off) + 2;
      // Demands room for at least one payload byte, so no empty stream frame is written.
      if (b->pos + need + 1 > b->limit) break;
      u64 n = b->limit - b->pos - need;
      if (n > avail) n = avail;
      // The length is written as a 2-byte varint whatever its value, which keeps need exact before
      // n is known; 16383 is the largest value that form can hold.
      if (n > 16383) n = 16383;
      u8* p = b->buf + b->pos;
      u32 k = 0;
      p[k++] = UDP_FRAME_STREAM;
      k += put_varint(p + k, st->id);
      k += put_varint(p + k, off);
      quic_varint_put(p + k, n, 2);
      k += 2;
      memcpy(p + k, st->buffer + (off - st->buffer_offset), n);
      b->pos += k + (u32)n;
      if (resend)
        range_set_remove(alloc_of(c), &st->resend, off, n, nullptr);
      else
        st->next_send += n;
      // Recorded as in flight at once, since stream_write treats bytes in neither set and below
      // next_send as acknowledged and may discard them.
      range_set_add(alloc_of(c), &st->in_flight, off, n);
      b->record.chunks[b->record.chunk_count++] = NetUdpChunk{off, (u32)n, (u8)slot};
      b->eliciting = 1;
      frames++;
    }
  }
}

// Sends messages in queue order and whole. An entry leaves the queue as soon as it is written,
// whatever happens to the packet later.
static void write_datagrams(NetUdpConn* c, Builder* b) {
  while (c->dgram_count) {
    const u8* e = c->dgram + c->dgram_read;
    const u32 n = (u32)e[0] << 8 | e[1];
    const u32 need = 1 + quic_varint_size(n) + n;
    if (b->pos + need > b->limit) break;
    u8* p = b->buf + b->pos;
    p[0] = UDP_FRAME_DATAGRAM;
    const u32 k = 1 + put_varint(p + 1, n);
    memcpy(p + k, e + 2, n);
    b->pos += k + n;
    c->dgram_read += 2 + n;
    c->dgram_bytes -= 2 + n;
    c->dgram_count--;
    c->datagrams_sent++;
    b->eliciting = 1;
  }
  if (!c->dgram_count) c->dgram_read = 0;
}

// Work noted at the start of a packet.
struct Work {
  bool ack, path, data, probe, closing;
};

// Decides whether a packet is due. An acknowledgement alone justifies one only after its deadline,
// though write_ack adds a pending one to whichever packet goes out. A closing connection has no
// stream or datagram work.
static Work note_work(NetEndpoint* ep, NetUdpConn* c) {
  Work w{};
  w.ack = c->ack_pending && c->ack_deadline && ep->now >= c->ack_deadline;
  w.path = c->send_challenge || c->send_response;
  w.closing = c->state == 2;
  if (c->state != 2) {
    w.data = c->dgram_count || c->ping_requested;
    for (u32 i = 0; i < NET_UDP_SEND_STREAMS && !w.data; i++) w.data = stream_has_work(&c->send[i]);
  }
  w.probe = !w.path && c->state == 1 && c->probe_size && !c->probe_in_flight && ep->now >= c->probe_time;
  return w;
}

// The ring has room for one more packet, or says why not (false: nothing is sent now).
static bool ring_room(NetUdpConn* c, const Work& w) {
  while (c->ring_base < c->next_number && !c->ring[c->ring_base & (c->ring_capacity - 1)].in_use) c->ring_base++;
  // The window starts at the oldest unsettled packet, so one long-lost packet can hold up the ring
  // even when later ones are acknowledged.
  if (c->next_number - c->ring_base < c->ring_capacity) return true;
  if (c->ring_capacity < NET_UDP_RING_MAX) {
    ring_grow(c);
    return true;
  }
  // At the maximum size, data and MTU probes wait for acknowledgements. Path frames, closes, due
  // acknowledgements and requested pings must still get out, so for them the oldest packet is
  // declared lost to free its slot.
  if ((w.data || w.probe) && !w.path && !c->ping_requested) return false;
  NetUdpSentPacket* oldest = &c->ring[c->ring_base & (c->ring_capacity - 1)];
  if (oldest->in_use) net_udp_on_packet_lost(c, oldest);
  c->ring_base++;
  return true;
}

static u32 write_header(NetEndpoint* ep, NetUdpConn* c, u8* buf, u32* type) {
  const u16 low = (u16)c->next_number;
  // Until confirmed is set, a client repeats the cookie in each packet, as the server keeps no
  // state before it accepts one. The header is then 1 + 4 + 94 + 2 = 101 bytes, leaving less room
  // for frames.
  if (!ep->is_server && !c->confirmed) {
    *type = UDP_CONFIRM;
    buf[0] = UDP_CONFIRM;
    buf[1] = (u8)(c->connection_id >> 24);
    buf[2] = (u8)(c->connection_id >> 16);
    buf[3] = (u8)(c->connection_id >> 8);
    buf[4] = (u8)c->connection_id;
    memcpy(buf + 5, c->cookie, NET_UDP_COOKIE_SIZE);
    buf[99] = (u8)(low >> 8);
    buf[100] = (u8)low;
    return NET_UDP_CONFIRM_HEADER;
  }
  *type = c->plaintext ? UDP_DATA_PLAIN : UDP_DATA;
  buf[0] = (u8)*type;
  u32 h = 1;
  if (!ep->is_server) {
    buf[1] = (u8)(c->connection_id >> 24);
    buf[2] = (u8)(c->connection_id >> 16);
    buf[3] = (u8)(c->connection_id >> 8);
    buf[4] = (u8)c->connection_id;
    h = 5;
  }
  buf[h] = (u8)(low >> 8);
  buf[h + 1] = (u8)low;
  return h + 2;
}

// Writes the lower 16 bits of the largest number, the missing packets, the delay and the sender's
// clock. Clearing the pending fields here means that the acknowledgement rides on whatever packet
// is being built.
static void write_ack(NetEndpoint* ep, NetUdpConn* c, Builder* b) {
  if (!c->ack_pending || c->largest_received == NET_UDP_NONE) return;
  u8* p = b->buf + b->pos;
  u32 k = 0;
  p[k++] = UDP_FRAME_ACK;
  p[k++] = (u8)(c->largest_received >> 8);
  p[k++] = (u8)c->largest_received;
  // Sends the missing packets rather than the received ones: with no gaps the value is 0 and the
  // varint takes one byte.
  k += put_varint(p + k, ~c->received_mask & kMask62);
  k += put_varint(p + k, (ep->now - c->largest_time) / 8);
  // The clock is sent in 8 us units modulo 2^24, which wraps after about 134 seconds; on_ack_frame
  // extends it again.
  const u32 t = (u32)((ep->now / 8) & 0xFFFFFF);
  p[k++] = (u8)(t >> 16);
  p[k++] = (u8)(t >> 8);
  p[k++] = (u8)t;
  b->pos += k;
  c->ack_pending = 0;
  c->ack_deadline = 0;
  c->unacked_eliciting = 0;
}

static void write_close(NetEndpoint* ep, NetUdpConn* c, Builder* b) {
  u8* p = b->buf + b->pos;
  u32 k = 0;
  p[k++] = UDP_FRAME_CLOSE;
  k += put_varint(p + k, c->close_code);
  k += put_varint(p + k, c->close_reason_length);
  memcpy(p + k, c->close_reason, c->close_reason_length);
  b->pos += k + c->close_reason_length;
  // The close is not ack-eliciting, so loss recovery never repeats it. Repeats come from
  // net_udp_close_rearm, which waits for the time set here.
  if (!c->close_sent) {
    c->close_resend_time = ep->now + recovery_pto(&c->recovery);
    c->close_sent = 1;
  }
  c->close_resend_due = 0;
}

static void write_path_frame(NetUdpConn* c, Builder* b, NetAddress* out_to) {
  u8* p = b->buf + b->pos;
  // One path frame per packet, the challenge first, because each may go to a different address.
  // The other flag stays set for the next build.
  if (c->send_challenge) {
    p[0] = UDP_FRAME_PATH_CHALLENGE;
    memcpy(p + 1, c->challenge_data, 8);
    *out_to = c->probe_address;
    c->send_challenge = 0;
  } else {
    p[0] = UDP_FRAME_PATH_RESPONSE;
    memcpy(p + 1, c->response_data, 8);
    *out_to = c->response_address;
    c->send_response = 0;
  }
  b->pos += 9;
  b->eliciting = 1;
}

// A PING padded to the payload limit: the datagram is exactly the probe size.
static void write_probe(NetUdpConn* c, Builder* b) {
  b->buf[b->pos++] = UDP_FRAME_PING;
  // Padding has to come last, as the parser stops at the first padding byte. The probe carries no
  // stream data, so its loss costs nothing to resend.
  memset(b->buf + b->pos, UDP_FRAME_PADDING, b->limit - b->pos);
  b->pos = b->limit;
  b->eliciting = 1;
  b->record.mtu_probe = 1;
  c->probe_number = c->next_number;
  c->probe_in_flight = 1;
}

static void write_data(NetUdpConn* c, Builder* b) {
  write_streams(c, b);
  write_datagrams(c, b);
  // A ping is needed only if nothing else in the packet will draw an acknowledgement; stream or
  // datagram frames answer the probe timeout just as well.
  if (c->ping_requested && !b->eliciting && b->pos + 1 <= b->limit) {
    b->buf[b->pos++] = UDP_FRAME_PING;
    b->eliciting = 1;
  }
  c->ping_requested = 0;
}

// Seals the packet, numbers it and records it when it is ack-eliciting; returns its length.
static u32 finish_packet(NetEndpoint* ep, NetUdpConn* c, Builder* b, u32 header, bool sealed) {
  const u64 number = c->next_number;
  u32 total = b->pos;
  if (sealed) {
    net_udp_seal(&c->send_keys, number, b->buf, header, b->pos - header);
    total += NET_UDP_TAG;
  }
  c->next_number++;
  c->packets_sent++;
  c->bytes_sent += total;
  NetUdpSentPacket* slot = &c->ring[number & (c->ring_capacity - 1)];
  // Packets that draw no acknowledgement are not tracked or reported to recovery. Clearing the
  // slot removes the old record there and lets ring_base pass this number.
  if (!b->eliciting) {
    c->packets_unacked_kind++;
    memset(slot, 0, sizeof *slot);
    return total;
  }
  *slot = b->record;
  slot->packet.number = number;
  slot->packet.size = total;
  slot->ack_eliciting = 1;
  slot->in_use = 1;
  recovery_on_sent(&c->recovery, &slot->packet, ep->now);
  c->last_ack_eliciting = ep->now;
  return total;
}

// Builds at most one datagram and returns its length, or 0 when nothing may be sent now. An
// acknowledgement can share the packet with one kind of work, chosen in the order close, path
// frame, MTU probe, data.
u32 net_udp_build_packet(NetEndpoint* ep, NetUdpConn* c, u8* buf, NetAddress* out_to) {
  *out_to = c->peer;
  if (c->state == 0) return write_hello(ep, c, buf);
  if (c->finished || (c->state == 2 && c->close_sent && !c->close_resend_due)) return 0;
  Work w = note_work(ep, c);
  if (!w.ack && !w.path && !w.data && !w.probe && !w.closing) return 0;
  const u64 allowance = recovery_send_allowance(&c->recovery, ep->now, 0);
  if (w.probe && !allowance) w.probe = false;
  // With no congestion allowance, data waits and a due acknowledgement goes alone. Closes, path
  // frames and timeout pings pass regardless; a ping held back here could never restart a stalled
  // connection.
  if (w.data && !w.path && !c->ping_requested && !w.closing && !allowance) {
    if (!w.ack) return 0;
    w.data = false;
  }
  if (!w.ack && !w.path && !w.data && !w.probe && !w.closing) return 0;
  if (!ring_room(c, w)) return 0;
  u32 type;
  Builder b{};
  b.buf = buf;
  b.pos = write_header(ep, c, buf, &type);
  const u32 header = b.pos;
  const bool sealed = type != UDP_DATA_PLAIN;
  const bool probe = !w.closing && !w.path && w.probe;
  // The tag is taken off the limit first, so the sealed datagram ends up no larger than the chosen
  // size.
  b.limit = (probe ? c->probe_size : c->max_packet) - (sealed ? NET_UDP_TAG : 0);
  write_ack(ep, c, &b);
  if (w.closing)
    write_close(ep, c, &b);
  else if (w.path)
    write_path_frame(c, &b, out_to);
  else if (probe)
    write_probe(c, &b);
  else if (w.data)
    write_data(c, &b);
  // Nothing fitted after the header. Returning before finish_packet leaves the packet number
  // unused.
  if (b.pos == header) return 0;
  return finish_packet(ep, c, &b, header, sealed);
}

// --- Parsing

static int malformed(NetEndpoint* ep, NetSession* s) {
  net_session_fail(ep, s, NET_CLOSE_PROTOCOL, "malformed UDP carrier frame");
  return 0;
}

static void on_ack_frame(NetUdpConn* c, u64 low, u64 missing, u64 delay, u32 time24) {
  if (!c->next_number) return;
  const u64 last = c->next_number - 1;
  // Rebuilds the full number as the latest one sent whose lower 16 bits match. With last = 70000
  // and low = 4460, the difference modulo 65536 is 4 and the result is 69996.
  const u64 largest = last - ((last - low) & 0xFFFF);
  if (!c->peer_time_known) {
    c->peer_time_base = time24;
    c->peer_time_known = 1;
  } else {
    // Extends the 24-bit clock. A difference with its top bit set means an older, reordered frame,
    // so the base never moves backwards.
    const u32 diff = (time24 - (u32)(c->peer_time_base & 0xFFFFFF)) & 0xFFFFFF;
    if (!(diff & 0x800000)) c->peer_time_base += diff;
  }
  net_udp_on_ack(c, largest, ~missing & kMask62, delay * 8, c->peer_time_base * 8);
}

// The peer's close ends the connection at once: finished is set and no close is sent in reply. A
// reason already recorded, from a goodbye or a local close, is kept.
static void on_close_frame(NetSession* s, NetUdpConn* c, u64 code, const u8* reason, u32 length) {
  c->state = 2;
  c->finished = 1;
  if (!s->peer_goodbye && !s->closed_locally) {
    s->peer_goodbye = 1;
    s->peer_code = (u32)(code > 0xFFFFFFFFull ? 0xFFFFFFFFull : code);
    const u32 n = length > 64 ? 64 : length;
    memcpy(s->peer_reason, reason, n);
    s->peer_reason_length = n;
  }
  s->state = NET_SESSION_CLOSED;
}

// Handles the frames in order. Returns 1 when the payload was consumed and 0 when the session
// failed or closed. out_eliciting tells the caller whether an acknowledgement is owed.
int net_udp_parse_frames(NetEndpoint* ep, NetSession* s, const NetAddress* from, const u8* payload, u32 length,
                         u32* out_eliciting) {
  NetUdpConn* c = s->udp;
  WireReader r = wire_reader(payload, length);
  *out_eliciting = 0;
  while (wire_remaining(&r)) {
    const u32 type = wire_read_u8(&r);
    switch (type) {
      case UDP_FRAME_PADDING: return 1;
      case UDP_FRAME_ACK: {
        const u64 low = wire_read_u16(&r);
        const u64 missing = wire_read_varint(&r);
        const u64 delay = wire_read_varint(&r);
        const u32 time24 = wire_read_u24(&r);
        if (r.failed) return malformed(ep, s);
        on_ack_frame(c, low, missing, delay, time24);
        break;
      }
      case UDP_FRAME_DATAGRAM:
      case UDP_FRAME_DATAGRAM_LAST: {
        u64 n = type == UDP_FRAME_DATAGRAM ? wire_read_varint(&r) : wire_remaining(&r);
        // The length is checked before the cast to 32 bits; otherwise a huge value could be cut
        // down to a small, plausible one.
        const u8* data = n <= 0xFFFFFFFFull ? wire_read_bytes(&r, (u32)n) : nullptr;
        if (r.failed || !data) return malformed(ep, s);
        *out_eliciting = 1;
        net_session_on_datagram(ep, s, data, (u32)n);
        break;
      }
      case UDP_FRAME_STREAM:
      case UDP_FRAME_STREAM_LAST: {
        const u64 id = wire_read_varint(&r);
        const u64 offset = wire_read_varint(&r);
        const u64 n = type == UDP_FRAME_STREAM ? wire_read_varint(&r) : wire_remaining(&r);
        const u8* data = n <= 0xFFFFFFFFull ? wire_read_bytes(&r, (u32)n) : nullptr;
        if (r.failed || !data || offset + n > kMask62) return malformed(ep, s);
        *out_eliciting = 1;
        if (!net_udp_on_stream_frame(ep, s, id, offset, data, (u32)n)) return 0;
        break;
      }
      case UDP_FRAME_PING: *out_eliciting = 1; break;
      case UDP_FRAME_CLOSE: {
        const u64 code = wire_read_varint(&r);
        const u64 n = wire_read_varint(&r);
        const u8* reason = n <= 0xFFFFFFFFull ? wire_read_bytes(&r, (u32)n) : nullptr;
        if (r.failed || !reason) return malformed(ep, s);
        on_close_frame(s, c, code, reason, (u32)n);
        return 0;
      }
      case UDP_FRAME_PATH_CHALLENGE: {
        const u8* data = wire_read_bytes(&r, 8);
        if (!data) return malformed(ep, s);
        memcpy(c->response_data, data, 8);
        // The answer goes to the address the challenge came from, not to the current peer, since
        // that path is the one being tested. A newer challenge replaces an unanswered one.
        c->response_address = *from;
        c->send_response = 1;
        *out_eliciting = 1;
        break;
      }
      case UDP_FRAME_PATH_RESPONSE: {
        const u8* data = wire_read_bytes(&r, 8);
        if (!data) return malformed(ep, s);
        *out_eliciting = 1;
        // The peer address changes only when the response comes from the probed address and
        // repeats the 8 challenge bytes. The new path may carry smaller packets, so MTU discovery
        // starts over.
        if (c->probe_pending && net_address_same(from, &c->probe_address) && crypto_equal(data, c->challenge_data, 8)) {
          c->peer = c->probe_address;
          c->probe_pending = 0;
          net_udp_mtu_start(c);
        }
        break;
      }
      default: return malformed(ep, s);
    }
    // A handler may have closed the session or released the carrier, in which case c is no longer
    // valid for the next frame.
    if (!s->udp || s->state == NET_SESSION_CLOSED) return 0;
  }
  return 1;
}

// --- Timers, closing, statistics

void net_udp_close_rearm(NetUdpConn* c) {
  // Permits another close only after the first has gone out and a probe timeout has passed, so
  // repeated calls cannot trigger a burst of closes.
  if (c->state != 2 || !c->close_sent || c->finished || now_of(c) < c->close_resend_time) return;
  c->close_resend_due = 1;
  c->close_resend_time = now_of(c) + recovery_pto(&c->recovery);
}

static void begin_close(NetEndpoint* ep, NetSession* s, NetUdpConn* c) {
  c->close_begun = 1;
  if (c->state == 2) return;  // the peer's close: finished already
  const bool never_connected = c->state == 0;
  c->state = 2;
  // The session's local code; a carrier failure when it has none (a peer's GOODBYE: normal).
  c->close_code = s->closed_locally ? (u64)s->local_code : s->peer_goodbye ? 0u : (u64)NET_CLOSE_CARRIER;
  c->close_reason_length = s->reason_length > 64 ? 64 : s->reason_length;
  memcpy(c->close_reason, s->reason, c->close_reason_length);
  // The connection lingers for three probe timeouts so that a lost close can be repeated.
  c->drain_deadline = ep->now + 3 * recovery_pto(&c->recovery);
  // Skips the linger when there is no established peer to tell.
  if (!s->control_open || never_connected || (!ep->is_server && !c->connection_id)) c->finished = 1;
}

// Once the session is closed, the first tick starts the close and later ones only wait for the
// drain deadline. While connected, it runs the loss timer and the probe timeout.
void net_udp_conn_tick(NetEndpoint* ep, NetSession* s) {
  NetUdpConn* c = s->udp;
  if (s->state == NET_SESSION_CLOSED) {
    if (!c->close_begun)
      begin_close(ep, s, c);
    else if (c->state == 2 && !c->finished && ep->now >= c->drain_deadline)
      c->finished = 1;
    return;
  }
  if (c->state != 1) return;
  if (c->loss_timer && ep->now >= c->loss_timer) net_udp_detect_losses(c);
  if (c->packets_sent && c->last_ack_eliciting && c->recovery.cc.bytes_in_flight) {
    // Each unanswered timeout doubles the wait, up to 64 times: a 100 ms timeout fires after 100,
    // 200, 400 ms and so on. net_udp_on_ack resets the count.
    const u32 shift = c->pto_count < 6 ? c->pto_count : 6;
    if (ep->now >= c->last_ack_eliciting + (recovery_pto(&c->recovery) << shift)) {
      c->pto_count++;
      // The timeout declares nothing lost; it asks for an ack-eliciting packet whose
      // acknowledgement lets loss detection judge the older ones.
      c->ping_requested = 1;
      c->last_ack_eliciting = ep->now;
    }
  }
}

void net_udp_conn_stats(NetEndpoint* ep, NetSession* s, NetSessionStats* st) {
  NetUdpConn* c = s->udp;
  const RttEstimator* rtt = &c->recovery.rtt;
  if (rtt->has_sample) {
    st->min_rtt = (u32)(rtt->min_rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : rtt->min_rtt);
    st->smoothed_rtt = (u32)(rtt->smoothed_rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : rtt->smoothed_rtt);
    st->rtt_variation = (u32)(rtt->rtt_variance > 0xFFFFFFFFull ? 0xFFFFFFFFu : rtt->rtt_variance);
  }
  const u64 counters[7] = {c->packets_sent, c->packets_lost, c->bytes_sent, c->datagrams_sent,
                           c->packets_unacked_kind, 0, c->plaintext ? 1u : 0u};
  memcpy(st->counters, counters, sizeof counters);
  u64 queued = c->dgram_bytes;
  for (u32 i = 0; i < NET_UDP_SEND_STREAMS; i++) queued += c->send[i].written_end - c->send[i].next_send;
  // Adds what the caller already put in bytes_queued, so that field must be set before this call.
  queued += st->bytes_queued;
  st->bytes_queued = queued > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)queued;
  // Loss rates cover one report interval; between reports the earlier values are left untouched.
  if (ep->now - c->stats_time < (u64)ep->config.report_interval_ms * 1000) return;
  const u64 top = c->largest_received == NET_UDP_NONE ? 0 : c->largest_received + 1;
  const u64 expected = top - c->stats_expected, received = c->packets_received - c->stats_received;
  // Loss is in parts per million: 200 numbers expected and 190 packets received give 50000, or 5
  // percent. Late packets can push received above expected, which counts as no loss.
  st->inbound_loss = expected && expected > received ? (u32)((expected - received) * 1000000 / expected) : 0;
  const u64 lost = c->packets_lost - c->stats_lost, acked = c->packets_acked - c->stats_acked;
  st->outbound_loss = lost + acked ? (u32)(lost * 1000000 / (lost + acked)) : 0;
  c->stats_time = ep->now;
  c->stats_expected = top;
  c->stats_received = c->packets_received;
  c->stats_lost = c->packets_lost;
  c->stats_acked = c->packets_acked;
}
