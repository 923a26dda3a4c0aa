// The association's data side: send queues and the in-flight ring, DATA cutting and
// retransmission, SACK both ways, reassembly and ordered delivery, partial reliability with
// FORWARD-TSN, answers to the peer's stream resets, the peer-initiated shutdown and the timers.
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/sctp/sctp_internal.h"

namespace {

// The mask works because the capacity is a power of two: ring_grow starts at 256 and doubles. With
// 256 slots, TSN 300 lives in slot 44. The TSNs from cum_ack + 1 up to next_tsn must never
// outnumber the slots, or two would share one.
SctpRingEntry* ring_entry(SctpAssoc* a, u32 tsn) { return &a->ring[tsn & (a->ring_capacity - 1)]; }

// Index 0 stands for TSN cum_received + 1. The bitmap is circular, so moving bitmap_base shifts
// the whole window without moving bits.
bool bitmap_get(const SctpAssoc* a, u32 index) {
  u32 b = (a->bitmap_base + index) % SCTP_BITMAP_BITS;
  return (a->bitmap[b >> 3] >> (b & 7)) & 1;
}
void bitmap_set(SctpAssoc* a, u32 index) {
  u32 b = (a->bitmap_base + index) % SCTP_BITMAP_BITS;
  a->bitmap[b >> 3] |= (u8)(1u << (b & 7));
}
void bitmap_clear(SctpAssoc* a, u32 index) {
  u32 b = (a->bitmap_base + index) % SCTP_BITMAP_BITS;
  a->bitmap[b >> 3] &= (u8) ~(1u << (b & 7));
}

// Moves the cumulative TSN received over consecutive received TSNs.
void advance_cumulative(SctpAssoc* a) {
  // Each bit is cleared as it is passed, because its slot will later stand for a TSN
  // SCTP_BITMAP_BITS further on. With cum_received 10 and TSNs 11, 12 and 14 received, this stops
  // at 12 and TSN 14 is now at index 1.
  while (bitmap_get(a, 0)) {
    bitmap_clear(a, 0);
    a->bitmap_base = (a->bitmap_base + 1) % SCTP_BITMAP_BITS;
    a->cum_received++;
  }
  // sctp_write_sack casts the distance between the two to unsigned, so highest_received must not
  // fall behind.
  if (sctp_tsn_diff(a->highest_received, a->cum_received) < 0) a->highest_received = a->cum_received;
}

void free_message(SctpAssoc* a, SctpMessage* m) { allocator_free(a->config.allocator, m); }

// A message stays alive while a ring entry refers to it, while it is queued, or while part of it
// is still uncut. A caller must not touch the message afterwards, since this may free it.
void release_ref(SctpAssoc* a, SctpMessage* m) {
  m->refs--;
  if (m->refs == 0 && !m->queued && (m->handed == m->length || m->abandoned)) free_message(a, m);
}

SctpQueue* queue_of(SctpAssoc* a, const SctpMessage* m) { return m->partial ? &a->partial_queue : &a->reliable_queue; }

// Unlinks only: the caller adjusts the queue's unsent count and keeps ownership of the message. A
// message that is not in the queue leaves everything unchanged.
void queue_remove(SctpQueue* q, SctpMessage* m) {
  SctpMessage* prev = nullptr;
  for (SctpMessage* it = q->head; it != nullptr; prev = it, it = it->next) {
    if (it != m) continue;
    if (prev) prev->next = it->next;
    else q->head = it->next;
    if (q->tail == m) q->tail = prev;
    m->next = nullptr;
    m->queued = 0;
    return;
  }
}

// Makes room for one more TSN and must run before next_tsn is advanced. On failure the old ring
// stays in use; on growth, pointers to its entries become invalid.
bool ring_grow(SctpAssoc* a) {
  u32 count = a->next_tsn - (a->cum_ack + 1);
  if (a->ring != nullptr && count < a->ring_capacity) return true;
  u32 capacity = a->ring_capacity ? a->ring_capacity * 2 : 256;
  SctpRingEntry* ring =
      (SctpRingEntry*)allocator_alloc(a->config.allocator, (u64)capacity * sizeof(SctpRingEntry));
  if (ring == nullptr) return false;
  // Entries are placed again one by one because the mask changes: TSN 300 moves from slot 44 of
  // 256 to slot 300 of 512.
  for (u32 i = 0; i < count; i++) {
    u32 tsn = a->cum_ack + 1 + i;
    ring[tsn & (capacity - 1)] = *ring_entry(a, tsn);
  }
  allocator_free(a->config.allocator, a->ring);
  a->ring = ring;
  a->ring_capacity = capacity;
  return true;
}

// Moves adv_point over entries that are acknowledged (state 2) or abandoned (state 3), stopping at
// the first one still in flight (0) or marked for resending (1). With cum_ack 10, TSNs 11 and 12
// abandoned and 13 in flight, it ends at 12 and a FORWARD-TSN is requested.
void advance_point(SctpAssoc* a) {
  if (sctp_tsn_diff(a->adv_point, a->cum_ack) < 0) a->adv_point = a->cum_ack;
  while (sctp_tsn_diff(a->adv_point + 1, a->next_tsn) < 0) {
    const SctpRingEntry* e = ring_entry(a, a->adv_point + 1);
    if (e->state != 2 && e->state != 3) break;
    a->adv_point++;
  }
  if (sctp_tsn_diff(a->adv_point, a->cum_ack) > 0) a->forward_needed = 1;
}

// Gives up the unsent rest of a message and its sent but unacknowledged pieces, keeping every
// counter in step. The message may be freed before this returns. Entries stay in the ring in state
// 3, because their TSNs must still be reported as skipped.
void abandon(SctpAssoc* a, SctpMessage* m) {
  if (m->abandoned) return;
  m->abandoned = 1;
  a->messages_abandoned++;
  // bytes_queued covers both uncut bytes and bytes sent but not yet settled. The uncut part is
  // taken off here, the sent pieces one by one in the loop below.
  u32 unsent = m->length - m->handed;
  if (m->queued) {
    SctpQueue* q = queue_of(a, m);
    q->unsent -= unsent;
    queue_remove(q, m);
  }
  a->bytes_queued -= unsent;
  if (a->cutting == m) a->cutting = nullptr;
  m->refs++;  // held while its entries let go
  for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn; tsn++) {
    SctpRingEntry* e = ring_entry(a, tsn);
    if (e->message != m || e->state >= 2) continue;
    if (e->state == 0) {
      // The counted flag says whether the recovery code still has this transmission in flight, so
      // each transmission is reported back to it only once.
      if (e->counted) recovery_on_discarded(&a->recovery, &e->sent);
      a->outstanding -= e->length;
    } else {
      a->marked--;
    }
    e->counted = 0;
    e->state = 3;
    a->bytes_queued -= e->length;
    e->message = nullptr;
    m->refs--;
  }
  release_ref(a, m);
  advance_point(a);
}

// Expects an entry in flight, as its length is taken out of outstanding. The entry may come back
// abandoned instead of marked, with its message gone, so callers must read its state again.
void mark_for_retransmission(SctpAssoc* a, SctpRingEntry* e, u64 now) {
  if (e->counted) recovery_on_lost(&a->recovery, &e->sent, now);
  e->counted = 0;
  a->outstanding -= e->length;
  e->state = 1;
  a->marked++;
  SctpMessage* m = e->message;
  // The limit is the number of retransmissions allowed. With limit 0 the first loss abandons the
  // message; with limit 2 the third loss does, when retransmits has reached 2.
  if (m->partial && a->peer_partial && m->limit >= 0 && e->retransmits >= (u32)m->limit) abandon(a, m);
}

// Declares entries lost by age, looking only at those sent before newest_acked_send. The threshold
// is 9/8 of the larger of the latest and smoothed round trip: for 40000 and 48000 it is 54000, so
// an entry sent at 100000 is lost from 154000 on. A newest_acked_send of 0 marks nothing.
void detect_loss(SctpAssoc* a, u64 now, u64 newest_acked_send) {
  const RttEstimator* rtt = &a->recovery.rtt;
  u64 r = rtt->latest_rtt > rtt->smoothed_rtt ? rtt->latest_rtt : rtt->smoothed_rtt;
  u64 threshold = r * 9 / 8;
  if (threshold < 1000) threshold = 1000;
  a->loss_deadline = 0;
  for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn; tsn++) {
    SctpRingEntry* e = ring_entry(a, tsn);
    if (e->state != 0 || e->sent.send_time >= newest_acked_send) continue;
    if (now - e->sent.send_time >= threshold) {
      mark_for_retransmission(a, e, now);
    } else if (a->loss_deadline == 0 || e->sent.send_time + threshold < a->loss_deadline) {
      a->loss_deadline = e->sent.send_time + threshold;
    }
  }
}

bool anything_in_flight(SctpAssoc* a) {
  for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn; tsn++) {
    if (ring_entry(a, tsn)->state == 0) return true;
  }
  return false;
}

// Serves first transmissions and resends alike. It restarts the miss count but leaves retransmits
// alone, which the caller raises, and it starts the T3 timer only if it is not already running.
void record_sent(SctpAssoc* a, SctpRingEntry* e, u32 tsn, u32 chunk_length, u64 now) {
  memset(&e->sent, 0, sizeof(e->sent));
  e->sent.number = tsn;
  e->sent.send_time = now;
  e->sent.size = chunk_length;
  e->sent.ack_eliciting = 1;
  e->sent.in_flight = 1;
  recovery_on_sent(&a->recovery, &e->sent, now);
  e->state = 0;
  e->misses = 0;
  e->counted = 1;
  a->outstanding += e->length;
  a->peer_rwnd = a->peer_rwnd > e->length ? a->peer_rwnd - e->length : 0;
  if (a->t3_deadline == 0) a->t3_deadline = now + sctp_rto(a);
}

// The length field leaves out the padding, while the return value includes it: 5 bytes of data
// give a length of 21 and 24 bytes written. The caller must have checked room for the padded size.
u32 write_data_chunk(SctpAssoc* a, u8* out, const SctpRingEntry* e, u32 tsn) {
  const SctpMessage* m = e->message;
  u32 len = 16u + e->length;
  out[0] = 0;
  out[1] = e->flags;
  sctp_wr16(out + 2, (u16)len);
  sctp_wr32(out + 4, tsn);
  sctp_wr16(out + 8, e->stream);
  sctp_wr16(out + 10, e->ssn);
  sctp_wr32(out + 12, m->ppid);
  // The payload sits directly behind the SctpMessage header, in the same allocation made by
  // sctp_send.
  memcpy(out + 16, (const u8*)(m + 1) + e->offset, e->length);
  u32 padded = (len + 3u) & ~3u;
  memset(out + len, 0, padded - len);
  return padded;
}

// Receive side.

void pending_deliver_next(SctpAssoc* a, u16 stream);

// Ordered messages pass only when their SSN is the one expected; earlier ones are discarded and
// later ones are held in pending. A non-null owned is a heap buffer this function takes over, to
// free or to keep. With a null owned, data still belongs to the caller, so holding it needs a
// copy.
void deliver(SctpAssoc* a, u16 stream, u16 ssn, u32 ppid, u8 flags, const u8* data, u32 length, u8* owned) {
  const Allocator* al = a->config.allocator;
  if (!(flags & SCTP_DATA_U)) {
    i16 d = sctp_ssn_diff(ssn, a->in_ssn[stream]);
    if (d < 0) {
      allocator_free(al, owned);
      return;
    }
    if (d > 0) {
      if (a->pending_count == a->pending_capacity) {
        u32 capacity = a->pending_capacity ? a->pending_capacity * 2 : 16;
        SctpPending* grown = (SctpPending*)allocator_alloc(al, capacity * sizeof(SctpPending));
        if (grown == nullptr) {
          allocator_free(al, owned);
          return;
        }
        if (a->pending_count) memcpy(grown, a->pending, a->pending_count * sizeof(SctpPending));
        allocator_free(al, a->pending);
        a->pending = grown;
        a->pending_capacity = capacity;
      }
      u8* copy = owned;
      if (copy == nullptr) {
        copy = (u8*)allocator_alloc(al, length);
        if (copy == nullptr) return;
        memcpy(copy, data, length);
      }
      a->pending[a->pending_count++] = {copy, length, ppid, stream, ssn};
      a->held += length;
      return;
    }
  }
  a->messages_delivered++;
  a->config.on_message(a->config.user, stream, ppid, data, length);
  allocator_free(al, owned);
  if (!(flags & SCTP_DATA_U)) {
    a->in_ssn[stream]++;
    pending_deliver_next(a, stream);
  }
}

// The pending list is in no particular order, so the scan restarts after each delivery. Expecting
// SSN 5 with 6 and 5 held, it passes 6, delivers 5, then starts over and finds 6.
void pending_deliver_next(SctpAssoc* a, u16 stream) {
  for (u32 i = 0; i < a->pending_count;) {
    SctpPending p = a->pending[i];
    if (p.stream != stream || p.ssn != a->in_ssn[stream]) {
      i++;
      continue;
    }
    // The entry was copied to p first, since the last entry now overwrites its slot.
    a->pending[i] = a->pending[--a->pending_count];
    a->held -= p.length;
    a->messages_delivered++;
    a->config.on_message(a->config.user, p.stream, p.ppid, p.data, p.length);
    allocator_free(a->config.allocator, p.data);
    a->in_ssn[stream]++;
    i = 0;
  }
}

// Closes the gap with a move, so the remaining fragments keep the TSN order that reassemble relies
// on.
void fragment_remove(SctpAssoc* a, u32 first, u32 count, bool free_data) {
  for (u32 i = first; i < first + count; i++) {
    a->held -= a->fragments[i].length;
    if (free_data) allocator_free(a->config.allocator, a->fragments[i].data);
  }
  memmove(a->fragments + first, a->fragments + first + count,
          (a->fragment_count - first - count) * sizeof(SctpFragment));
  a->fragment_count -= count;
}

bool same_run(const SctpFragment* x, const SctpFragment* y) {
  return y->tsn == x->tsn + 1 && x->stream == y->stream && (x->flags & SCTP_DATA_U) == (y->flags & SCTP_DATA_U);
}

// Searches outward from the fragment just inserted, back to a B flag and forward to an E flag, and
// gives up at any gap. If 20 (B) and 22 (E) are held, the arrival of 21 finds the run 20 to 22.
// Running on every insert means the last piece to arrive completes the message, whatever the
// order.
void reassemble(SctpAssoc* a, u32 i) {
  SctpFragment* f = a->fragments;
  u32 first = i;
  while (!(f[first].flags & SCTP_DATA_B)) {
    if (first == 0 || !same_run(&f[first - 1], &f[first])) return;
    first--;
  }
  u32 last = i;
  while (!(f[last].flags & SCTP_DATA_E)) {
    if (last + 1 >= a->fragment_count || !same_run(&f[last], &f[last + 1])) return;
    last++;
  }
  u64 total = 0;
  for (u32 k = first; k <= last; k++) total += f[k].length;
  u32 count = last - first + 1;
  if (total > a->config.max_message) {
    a->dropped++;
    fragment_remove(a, first, count, true);
    return;
  }
  // The joined buffer is kept between messages and only grows. Its old contents are no longer
  // needed, so it is replaced without copying.
  if (a->joined_capacity < total) {
    u8* grown = (u8*)allocator_alloc(a->config.allocator, total);
    if (grown == nullptr) return;
    allocator_free(a->config.allocator, a->joined);
    a->joined = grown;
    a->joined_capacity = (u32)total;
  }
  u64 at = 0;
  for (u32 k = first; k <= last; k++) {
    memcpy(a->joined + at, f[k].data, f[k].length);
    at += f[k].length;
  }
  // Removal shifts the array, so the first fragment's fields are saved before it.
  SctpFragment head = f[first];
  fragment_remove(a, first, count, true);
  // A message that must wait for earlier ones is copied out of the joined buffer by deliver.
  deliver(a, head.stream, head.ssn, head.ppid, head.flags, a->joined, (u32)total, nullptr);
}

// Keeps fragments sorted by TSN. The search runs from the end, where a fragment arriving in order
// belongs.
void insert_fragment(SctpAssoc* a, u32 tsn, u8 flags, u16 stream, u16 ssn, u32 ppid, const u8* data, u32 length) {
  const Allocator* al = a->config.allocator;
  u32 at = a->fragment_count;
  while (at > 0 && sctp_tsn_diff(a->fragments[at - 1].tsn, tsn) > 0) at--;
  // The TSN before this one has already been passed by cum_received, so if it is not held here it
  // will not come any more. The caller has already set the bit for this TSN, so it is still
  // acknowledged.
  if (!(flags & SCTP_DATA_B) && tsn == a->cum_received + 1 &&
      (at == 0 || a->fragments[at - 1].tsn != tsn - 1)) {
    return;  // an orphan: the start of its message was abandoned
  }
  if (a->fragment_count == a->fragment_capacity) {
    u32 capacity = a->fragment_capacity ? a->fragment_capacity * 2 : 32;
    SctpFragment* grown = (SctpFragment*)allocator_alloc(al, capacity * sizeof(SctpFragment));
    if (grown == nullptr) return;
    if (a->fragment_count) memcpy(grown, a->fragments, a->fragment_count * sizeof(SctpFragment));
    allocator_free(al, a->fragments);
    a->fragments = grown;
    a->fragment_capacity = capacity;
  }
  // Both allocations come before the list is changed, so a failure leaves it as it was.
  u8* copy = (u8*)allocator_alloc(al, length);
  if (copy == nullptr) return;
  memcpy(copy, data, length);
  memmove(a->fragments + at + 1, a->fragments + at, (a->fragment_count - at) * sizeof(SctpFragment));
  a->fragments[at] = {tsn, ppid, copy, length, stream, ssn, flags};
  a->fragment_count++;
  a->held += length;
  reassemble(a, at);
}

}  // namespace

// The floor is applied before the doubling, so a backoff of 2 gives at least four times
// SCTP_RTO_MIN, subject to the cap. The loop ends once the cap is reached, which keeps a large
// backoff from overflowing the value.
u64 sctp_rto(const SctpAssoc* a) {
  u64 rto = recovery_pto(&a->recovery);
  if (rto < SCTP_RTO_MIN) rto = SCTP_RTO_MIN;
  for (u32 i = 0; i < a->backoff && rto < SCTP_RTO_MAX; i++) rto *= 2;
  return rto < SCTP_RTO_MAX ? rto : SCTP_RTO_MAX;
}

// Has neither the floor nor the backoff of sctp_rto; it is used once the peer has shown progress.
u64 sctp_pto_capped(const SctpAssoc* a) {
  u64 pto = recovery_pto(&a->recovery);
  return pto < SCTP_RTO_MAX ? pto : SCTP_RTO_MAX;
}

// Empty also means acknowledged: next_tsn equals cum_ack + 1 only when no sent TSN is outside the
// cumulative acknowledgement.
bool sctp_send_side_empty(const SctpAssoc* a) {
  return a->partial_queue.head == nullptr && a->reliable_queue.head == nullptr && a->cutting == nullptr &&
         a->next_tsn == a->cum_ack + 1;
}

void sctp_enter_shutdown_ack(SctpAssoc* a, u64 deadline) {
  a->pend_shutdown_ack = 1;
  a->state = SCTP_STATE_SHUTDOWN_ACK_SENT;
  a->setup_retries = 0;
  a->setup_interval = 500000;
  a->setup_deadline = deadline;
}

// Returns 1 once the message is queued and 0 if it is refused. The data is copied, so the caller
// keeps its own buffer.
int sctp_send(SctpAssoc* a, u16 stream, u32 ppid, const void* data, u32 length, u32 unordered, i32 limit) {
  if (a->state != SCTP_STATE_ESTABLISHED || stream >= a->out_streams || length == 0 ||
      a->bytes_queued + length > SCTP_MAX_QUEUED) {
    return 0;
  }
  SctpMessage* m = (SctpMessage*)a->config.allocator->alloc(a->config.allocator->ctx, sizeof(SctpMessage) + length, 16, 0);
  if (m == nullptr) return 0;
  memset(m, 0, sizeof(*m));
  memcpy(m + 1, data, length);
  m->length = length;
  m->ppid = ppid;
  m->partial = limit >= 0 ? 1 : 0;
  // Without peer support the limit is switched off and the message is sent reliably, but partial
  // stays set, so it still goes through the queue that is served first.
  m->limit = (limit >= 0 && a->peer_partial) ? limit : -1;
  m->stream = stream;
  m->unordered = unordered ? 1 : 0;
  // The SSN is taken only after the allocation succeeded. A number used up by a failed send would
  // leave a gap for which the peer would hold back later messages.
  m->ssn = unordered ? 0 : a->out_ssn[stream]++;
  m->queued = 1;
  SctpQueue* q = queue_of(a, m);
  if (q->tail) q->tail->next = m;
  else q->head = m;
  q->tail = m;
  q->unsent += length;
  a->bytes_queued += length;
  a->messages_queued++;
  return 1;
}

// Fills one packet, first with marked entries in TSN order, then with newly cut data, and returns
// the bytes written. New data waits until nothing is marked.
u32 sctp_write_data(SctpAssoc* a, u8* out, u32 room, u64 now) {
  u32 at = 0;
  // The value room means that no chunk has been written yet.
  u32 last_chunk = room;
  if (a->marked) {
    for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn && a->marked; tsn++) {
      SctpRingEntry* e = ring_entry(a, tsn);
      if (e->state != 1) continue;
      // After a timeout, resend_pending lets this one call resend even though the collapsed
      // congestion window would refuse.
      if (!a->resend_pending && recovery_send_allowance(&a->recovery, now, 0) == 0) break;
      u32 padded = (16u + e->length + 3u) & ~3u;
      if (at + padded > room) break;
      last_chunk = at;
      at += write_data_chunk(a, out + at, e, tsn);
      a->marked--;
      e->retransmits++;
      a->chunks_retransmitted++;
      record_sent(a, e, tsn, 16u + e->length, now);
    }
    a->resend_pending = 0;
  }
  // The 31 bytes are the 12-byte packet header, the 16-byte chunk header and up to 3 bytes of
  // padding. An MTU of 1200 gives pieces of 1169 bytes, which pad to 1188 and fill the packet
  // exactly.
  u32 max_piece = a->config.mtu - 31;
  while (a->marked == 0) {
    // A message already begun is finished before any other, even one in the partial queue, because
    // its fragments must have consecutive TSNs.
    SctpMessage* m = a->cutting;
    if (m == nullptr) m = a->partial_queue.head ? a->partial_queue.head : a->reliable_queue.head;
    if (m == nullptr) break;
    u32 left = m->length - m->handed;
    u32 piece = left < max_piece ? left : max_piece;
    u32 available = room - at > 19 ? room - at - 19 : 0;
    if (piece > available) {
      // A remainder that would fit a packet of its own waits for the next one rather than being
      // split, and a piece under 64 bytes is not worth its header. Otherwise the message is cut to
      // fit: with 500 bytes of room and 3000 left, the piece is 481.
      if (left <= max_piece || available < 64) break;
      piece = available;
    }
    if (recovery_send_allowance(&a->recovery, now, 0) == 0) break;
    // With nothing outstanding, one piece goes out even against a closed window. Its
    // acknowledgement can then report that the window has opened again.
    if (a->outstanding > 0 && a->peer_rwnd < piece) break;
    if (!ring_grow(a)) break;
    u32 tsn = a->next_tsn++;
    SctpRingEntry* e = ring_entry(a, tsn);
    memset(e, 0, sizeof(*e));
    e->message = m;
    e->offset = m->handed;
    e->length = (u16)piece;
    e->stream = m->stream;
    e->ssn = m->ssn;
    // At MTU 1200 and in empty packets, 3000 bytes become 1169 with B, 1169 with neither flag and
    // 662 with E. A message sent in one piece carries both.
    e->flags = (u8)((m->handed == 0 ? SCTP_DATA_B : 0) | (m->handed + piece == m->length ? SCTP_DATA_E : 0) |
                    (m->unordered ? SCTP_DATA_U : 0));
    // Each ring entry holds one reference, so the message outlives its removal from the queue
    // until its last piece is settled.
    m->refs++;
    m->handed += piece;
    SctpQueue* q = queue_of(a, m);
    q->unsent -= piece;
    if (m->handed == m->length) {
      queue_remove(q, m);
      a->cutting = nullptr;
    } else {
      a->cutting = m;
    }
    last_chunk = at;
    at += write_data_chunk(a, out + at, e, tsn);
    record_sent(a, e, tsn, 16u + piece, now);
  }
  if (last_chunk < room) out[last_chunk + 1] |= SCTP_DATA_I;
  if (at > 0) {
    bool more = a->partial_queue.head || a->reliable_queue.head || a->marked;
    a->pacing_deadline = more ? recovery_next_send_time(&a->recovery, now) : 0;
  }
  return at;
}

u32 sctp_write_sack(SctpAssoc* a, u8* out, u32 room) {
  if (room < 16) return 0;
  u32 c = a->cum_received;
  out[0] = 3;
  out[1] = 0;
  sctp_wr32(out + 4, c);
  sctp_wr32(out + 8, a->held >= SCTP_MAX_QUEUED ? 0 : (u32)(SCTP_MAX_QUEUED - a->held));
  u32 at = 16;
  u16 gaps = 0;
  // Index i stands for TSN c + 1 + i, so a block starts at offset start + 1 and ends at offset i,
  // one past its last index. With cumulative TSN 10 and TSNs 12 and 13 received, the block is 2 to
  // 3.
  u32 span = (u32)sctp_tsn_diff(a->highest_received, c);
  for (u32 i = 0; i < span && gaps < 64;) {
    if (!bitmap_get(a, i)) {
      i++;
      continue;
    }
    u32 start = i;
    while (i < span && bitmap_get(a, i)) i++;
    if (at + 4 > room) break;
    sctp_wr16(out + at, (u16)(start + 1));
    sctp_wr16(out + at + 2, (u16)i);
    at += 4;
    gaps++;
  }
  u16 dups = 0;
  for (u32 i = 0; i < a->dup_count && at + 4 <= room; i++) {
    sctp_wr32(out + at, a->dups[i]);
    at += 4;
    dups++;
  }
  // Duplicates are reported once; those that did not fit are forgotten too.
  a->dup_count = 0;
  sctp_wr16(out + 2, (u16)at);
  sctp_wr16(out + 12, gaps);
  sctp_wr16(out + 14, dups);
  a->sack_needed = 0;
  return at;
}

u32 sctp_write_forward_tsn(SctpAssoc* a, u8* out, u32 room, u64 now) {
  if (!a->forward_needed) return 0;
  if (!a->peer_partial || sctp_tsn_diff(a->cum_ack, a->adv_point) >= 0) {
    a->forward_needed = 0;
    return 0;
  }
  // forward_needed stays set here, so the chunk is tried again in a later packet.
  if (room < 8) return 0;
  out[0] = 192;
  out[1] = 0;
  sctp_wr32(out + 4, a->adv_point);
  u32 at = 8;
  // Lists each stream once with its highest skipped SSN: abandoned SSNs 4 and 5 on stream 1 give
  // the single pair 1, 5. Unordered data has no SSN to skip and is left out. After the inner loop,
  // k below at means the stream was already listed.
  for (u32 tsn = a->cum_ack + 1; sctp_tsn_diff(tsn, a->adv_point) <= 0; tsn++) {
    const SctpRingEntry* e = ring_entry(a, tsn);
    if (e->state != 3 || (e->flags & SCTP_DATA_U)) continue;
    u32 k = 8;
    for (; k < at; k += 4) {
      if (sctp_rd16(out + k) != e->stream) continue;
      if (sctp_ssn_diff(e->ssn, sctp_rd16(out + k + 2)) > 0) sctp_wr16(out + k + 2, e->ssn);
      break;
    }
    if (k < at || at + 4 > room) continue;
    sctp_wr16(out + at, e->stream);
    sctp_wr16(out + at + 2, e->ssn);
    at += 4;
  }
  sctp_wr16(out + 2, (u16)at);
  a->forward_needed = 0;
  a->last_forward_time = now;
  // The running timer has the chunk repeated if it is lost, as sctp_data_tick requests it again
  // while adv_point is ahead of cum_ack.
  if (a->t3_deadline == 0) a->t3_deadline = now + sctp_rto(a);
  return at;
}

void sctp_on_data(SctpAssoc* a, const u8* c, u32 length) {
  if (length <= 16) {
    sctp_close_error(a, "DATA chunk without user data");
    return;
  }
  // Set before the checks below, so duplicates and refused chunks are answered with a SACK as
  // well.
  a->sack_needed = 1;
  u8 flags = c[1];
  u32 tsn = sctp_rd32(c + 4);
  u16 stream = sctp_rd16(c + 8);
  u16 ssn = sctp_rd16(c + 10);
  u32 ppid = sctp_rd32(c + 12);
  const u8* data = c + 16;
  u32 dlen = length - 16;
  i32 d = sctp_tsn_diff(tsn, a->cum_received);
  if (d > (i32)SCTP_BITMAP_BITS) return;
  if (d <= 0 || bitmap_get(a, (u32)d - 1)) {
    if (a->dup_count < 16) a->dups[a->dup_count++] = tsn;
    return;
  }
  bool whole = (flags & (SCTP_DATA_B | SCTP_DATA_E)) == (SCTP_DATA_B | SCTP_DATA_E);
  // Refused before its bit is set, so the fragment is not acknowledged and the peer will send it
  // again.
  if (!whole && a->held + dlen > SCTP_MAX_QUEUED) return;
  bitmap_set(a, (u32)d - 1);
  if (sctp_tsn_diff(tsn, a->highest_received) > 0) a->highest_received = tsn;
  // The TSN already counts as received, so the peer does not keep resending data for a stream that
  // does not exist here.
  if (stream >= a->config.stream_count) {
    a->dropped++;
  } else if (whole) {
    deliver(a, stream, ssn, ppid, flags, data, dlen, nullptr);
  } else {
    insert_fragment(a, tsn, flags, stream, ssn, ppid, data, dlen);
  }
  // Must follow insert_fragment, which compares the TSN with the cumulative value from before this
  // chunk.
  advance_cumulative(a);
}

void sctp_on_sack(SctpAssoc* a, const u8* c, u32 length, u64 now) {
  (void)length;
  u32 cum = sctp_rd32(c + 4);
  u32 window = sctp_rd32(c + 8);
  u16 gaps = sctp_rd16(c + 12);
  // A SACK overtaken by a newer one carries nothing useful and is ignored whole.
  if (sctp_tsn_diff(cum, a->cum_ack) < 0) return;
  if (sctp_tsn_diff(cum, a->next_tsn) >= 0) {
    sctp_close_error(a, "SACK for TSNs never sent");
    return;
  }
  recovery_reset_rate_sample(&a->recovery);
  const NetSentPacket* sample = nullptr;
  u64 newest = 0;
  u32 highest = cum;
  auto acknowledge = [&](SctpRingEntry* e) {
    // Repeated or overlapping gap blocks reach entries already settled, which must not be counted
    // twice.
    if (e->state > 1) return;
    if (e->counted) recovery_on_acked(&a->recovery, &e->sent, now);
    e->counted = 0;
    if (e->state == 0) a->outstanding -= e->length;
    else a->marked--;
    // Only entries sent once give a round-trip sample, since an acknowledgement of a resent TSN
    // does not tell which transmission it answers. Among them the one sent last is used.
    if (e->retransmits == 0 && (sample == nullptr || e->sent.send_time >= sample->send_time)) sample = &e->sent;
    if (e->sent.send_time > newest) newest = e->sent.send_time;
    e->state = 2;
    a->bytes_queued -= e->length;
    release_ref(a, e->message);
    e->message = nullptr;
  };
  u32 old_cum = a->cum_ack;
  for (u32 tsn = a->cum_ack + 1; sctp_tsn_diff(tsn, cum) <= 0; tsn++) acknowledge(ring_entry(a, tsn));
  a->cum_ack = cum;
  for (u32 g = 0; g < gaps; g++) {
    u32 start = cum + sctp_rd16(c + 16 + 4 * g);
    u32 end = cum + sctp_rd16(c + 18 + 4 * g);
    for (u32 tsn = start; sctp_tsn_diff(tsn, end) <= 0; tsn++) {
      // TSNs outside the sent range are skipped, because their slots may belong to other TSNs.
      if (sctp_tsn_diff(tsn, cum) <= 0 || sctp_tsn_diff(tsn, a->next_tsn) >= 0) continue;
      acknowledge(ring_entry(a, tsn));
      if (sctp_tsn_diff(tsn, highest) > 0) highest = tsn;
    }
  }
  recovery_on_ack_frame(&a->recovery, sample, 0, now);
  if (newest != 0) {
    // An entry gains a miss when a higher TSN is reported and something sent no earlier than it
    // was newly acknowledged; the third miss marks it lost. The send time keeps a fresh resend
    // from being blamed for acknowledgements of older packets.
    for (u32 tsn = cum + 1; sctp_tsn_diff(tsn, highest) < 0; tsn++) {
      SctpRingEntry* e = ring_entry(a, tsn);
      if (e->state != 0 || e->sent.send_time > newest) continue;
      if (++e->misses >= 3) mark_for_retransmission(a, e, now);
    }
  }
  detect_loss(a, now, newest);
  // The advertised window does not yet account for data in flight: 10000 advertised with 4000
  // outstanding leaves 6000.
  a->peer_rwnd = window > a->outstanding ? window - a->outstanding : 0;
  // Only progress of the cumulative TSN clears the timeout count and restarts T3; gap blocks alone
  // do not.
  if (cum != old_cum) {
    a->backoff = 0;
    a->consecutive_timeouts = 0;
    a->t3_deadline = 0;
    if (anything_in_flight(a)) a->t3_deadline = now + sctp_pto_capped(a);
  }
  advance_point(a);
  if (sctp_tsn_diff(a->cum_ack, a->adv_point) < 0 && now - a->last_forward_time > a->recovery.rtt.smoothed_rtt) {
    a->forward_needed = 1;
  }
  if (a->state == SCTP_STATE_SHUTDOWN_RECEIVED && sctp_send_side_empty(a)) {
    sctp_enter_shutdown_ack(a, now + sctp_pto_capped(a));
  }
}

// SHUTDOWN carries just a cumulative TSN, so it is turned into a SACK without gaps. The window is
// rebuilt from known values: 3000 outstanding and 5000 left give 8000, and sctp_on_sack then
// subtracts whatever is still outstanding.
void sctp_on_shutdown(SctpAssoc* a, const u8* c, u32 length, u64 now) {
  (void)length;
  u8 sack[16] = {3, 0, 0, 16};
  memcpy(sack + 4, c + 4, 4);
  u64 window = a->outstanding + a->peer_rwnd;
  sctp_wr32(sack + 8, window > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)window);
  sctp_on_sack(a, sack, 16, now);
  if (a->state == SCTP_STATE_CLOSED) return;
  if (a->state == SCTP_STATE_ESTABLISHED) a->state = SCTP_STATE_SHUTDOWN_RECEIVED;
  // Checked again here because during the first SHUTDOWN the state was still ESTABLISHED when
  // sctp_on_sack looked.
  if (a->state == SCTP_STATE_SHUTDOWN_RECEIVED && sctp_send_side_empty(a)) {
    sctp_enter_shutdown_ack(a, now + sctp_rto(a));
  }
}

void sctp_on_forward_tsn(SctpAssoc* a, const u8* c, u32 length) {
  if (length < 8) return;
  u32 n = sctp_rd32(c + 4);
  i32 d = sctp_tsn_diff(n, a->cum_received);
  if (d <= 0) return;
  if (d >= (i32)SCTP_BITMAP_BITS + 1) {
    sctp_close_error(a, "FORWARD-TSN beyond what was sent");
    return;
  }
  // Bits for the skipped TSNs are cleared before the base moves on; a stale one would later make a
  // new TSN look received.
  for (i32 i = 0; i < d; i++) bitmap_clear(a, (u32)i);
  a->bitmap_base = (a->bitmap_base + (u32)d) % SCTP_BITMAP_BITS;
  a->cum_received = n;
  if (sctp_tsn_diff(a->highest_received, n) < 0) a->highest_received = n;
  u32 drop = 0;
  while (drop < a->fragment_count && sctp_tsn_diff(a->fragments[drop].tsn, n) <= 0) drop++;
  u32 expect = n + 1;
  // Fragments directly after the skipped range without a B flag continue a message whose start is
  // gone. With n at 20 and 21, 22 and 23 (B) held, 21 and 22 go and 23 stays.
  while (drop < a->fragment_count && a->fragments[drop].tsn == expect && !(a->fragments[drop].flags & SCTP_DATA_B)) {
    drop++;
    expect++;
  }
  if (drop) fragment_remove(a, 0, drop, true);
  for (u32 at = 8; at + 4 <= length; at += 4) {
    u16 stream = sctp_rd16(c + at);
    u16 ssn = sctp_rd16(c + at + 2);
    if (stream >= a->config.stream_count || sctp_ssn_diff(ssn, a->in_ssn[stream]) < 0) continue;
    // Messages held behind the skipped ones were received and acknowledged: they are delivered
    // in SSN order rather than dropped, so nothing the sender counts as delivered is lost.
    for (;;) {
      // The value pending_count means that no candidate was found; otherwise best ends up at the
      // lowest SSN up to the skipped one.
      u32 best = a->pending_count;
      for (u32 i = 0; i < a->pending_count; i++) {
        const SctpPending* p = &a->pending[i];
        if (p->stream != stream || sctp_ssn_diff(p->ssn, ssn) > 0) continue;
        if (best == a->pending_count || sctp_ssn_diff(p->ssn, a->pending[best].ssn) < 0) best = i;
      }
      if (best == a->pending_count) break;
      SctpPending p = a->pending[best];
      a->pending[best] = a->pending[--a->pending_count];
      a->held -= p.length;
      a->messages_delivered++;
      a->config.on_message(a->config.user, p.stream, p.ppid, p.data, p.length);
      allocator_free(a->config.allocator, p.data);
    }
    // Expecting the SSN after the skipped one may release messages that were held for it.
    a->in_ssn[stream] = (u16)(ssn + 1);
    pending_deliver_next(a, stream);
  }
  // TSNs just past n may have been received earlier, so the cumulative value can move further.
  advance_cumulative(a);
  a->sack_needed = 1;
}

void sctp_on_reconfig(SctpAssoc* a, const u8* c, u32 length) {
  for (u32 at = 4; at + 8 <= length;) {
    const u8* p = c + at;
    u16 type = sctp_rd16(p);
    u16 plen = sctp_rd16(p + 2);
    // A length under 8 cannot hold the sequence number, and a zero length would keep the loop from
    // advancing.
    if (plen < 8 || at + plen > length) break;
    u32 seq = sctp_rd32(p + 4);
    u32 result = 0;
    if (type == 13 && plen >= 16) {
      if (seq == a->reset_expected) {
        // The request names the last TSN sent before the reset, and that data has not all arrived
        // yet. reset_expected is left alone, so the peer can repeat the request with the same
        // number.
        if (sctp_tsn_diff(sctp_rd32(p + 12), a->cum_received) > 0) {
          result = 6;
        } else {
          u32 count = (plen - 16u) / 2;
          // An empty stream list means all streams.
          u32 total = count ? count : a->config.stream_count;
          for (u32 i = 0; i < total; i++) {
            u16 s = count ? sctp_rd16(p + 16 + 2 * i) : (u16)i;
            if (s >= a->config.stream_count) continue;
            a->in_ssn[s] = 0;
            if (a->config.on_reset) a->config.on_reset(a->config.user, s, s);
          }
          a->reset_expected++;
          result = 1;
          a->reset_last_result = result;
        }
      } else if (seq == a->reset_expected - 1) {
        result = a->reset_last_result;
      } else {
        result = 5;
      }
    } else if (type != 16) {
      result = 2;
    }
    if (result != 0) {
      a->reset_response_seq = seq;
      a->reset_response_result = result;
      a->pend_reconfig = 1;
    }
    at += (plen + 3u) & ~3u;
  }
}

void sctp_data_tick(SctpAssoc* a, u64 now) {
  if (a->loss_deadline != 0 && now >= a->loss_deadline) {
    a->loss_deadline = 0;
    // Passing now as the newest acknowledged time puts every entry sent earlier to the age test.
    detect_loss(a, now, now);
  }
  // On a T3 timeout only the oldest entries in flight are marked, as many as fit one packet and at
  // least one.
  if (a->t3_deadline != 0 && now >= a->t3_deadline) {
    a->t3_deadline = 0;
    bool any = false;
    u32 size = 12;
    for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn; tsn++) {
      SctpRingEntry* e = ring_entry(a, tsn);
      if (e->state != 0) continue;
      u32 padded = (16u + e->length + 3u) & ~3u;
      if (any && size + padded > a->config.mtu) break;
      size += padded;
      any = true;
      mark_for_retransmission(a, e, now);
    }
    if (any && a->marked) a->resend_pending = 1;
    if (sctp_tsn_diff(a->adv_point, a->cum_ack) > 0) a->forward_needed = 1;
    if (any || a->forward_needed) {
      recovery_collapse_window(&a->recovery);
      a->retransmission_timeouts++;
      a->consecutive_timeouts++;
      // The count returns to zero when the cumulative TSN advances, so this means 11 timeouts in a
      // row without progress.
      if (a->consecutive_timeouts >= 11) {
        sctp_close_error(a, "peer stopped acknowledging");
        return;
      }
      a->backoff++;
      // Marked entries restart the timer when they are resent. If all were abandoned, or only a
      // FORWARD-TSN is due, it has to be set here.
      if (a->marked == 0) a->t3_deadline = now + sctp_rto(a);
    }
  }
  if (a->pacing_deadline != 0 && now >= a->pacing_deadline) a->pacing_deadline = 0;
}

// References held by the ring are dropped first, freeing messages that have left their queue;
// those still queued, including a partly cut one, are freed by the queue walk. The ring goes last
// because the first loop reads it. The pointers are not reset, so the data side cannot be used
// afterwards.
void sctp_data_free(SctpAssoc* a) {
  const Allocator* al = a->config.allocator;
  if (a->ring != nullptr) {
    for (u32 tsn = a->cum_ack + 1; tsn != a->next_tsn; tsn++) {
      SctpRingEntry* e = ring_entry(a, tsn);
      if (e->message != nullptr && e->state < 2) {
        SctpMessage* m = e->message;
        e->message = nullptr;
        if (--m->refs == 0 && !m->queued) free_message(a, m);
      }
    }
  }
  SctpQueue* queues[2] = {&a->partial_queue, &a->reliable_queue};
  for (SctpQueue* q : queues) {
    for (SctpMessage* m = q->head; m != nullptr;) {
      SctpMessage* next = m->next;
      free_message(a, m);
      m = next;
    }
  }
  for (u32 i = 0; i < a->fragment_count; i++) allocator_free(al, a->fragments[i].data);
  for (u32 i = 0; i < a->pending_count; i++) allocator_free(al, a->pending[i].data);
  allocator_free(al, a->fragments);
  allocator_free(al, a->pending);
  allocator_free(al, a->joined);
  allocator_free(al, a->ring);
}
