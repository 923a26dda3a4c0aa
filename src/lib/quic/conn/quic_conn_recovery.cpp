// Acknowledgements, loss detection, probe timeouts, the sent-packet ring, space discards,
// path-MTU probe results, and path validation.
#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn_internal.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Sent-packet ring

NetSentPacket* quic_conn_add_sent_packet(QuicConn* c, u32 space, u64 pn) {
  QuicPnSpace* s = &c->spaces[space];
  // An empty ring may restart at any number. Otherwise numbers must be consecutive, because a
  // packet's slot is computed from its distance to sent_base: with base 10 and 3 packets held, the
  // next must be 13.
  if (!s->sent_count) s->sent_base = pn;
  QX_ASSERT(pn == s->sent_base + s->sent_count);
  if (s->sent_count == s->sent_capacity) {
    u32 cap = s->sent_capacity ? 2 * s->sent_capacity : 64;
    NetSentPacket* fresh = (NetSentPacket*)quic_alloc(c, (u64)cap * sizeof(NetSentPacket), 0);
    // Copying unrolls the ring so the oldest packet lands at index 0. The modulo needs the old
    // capacity, so sent_capacity and sent_head change after the loop. Growth also makes earlier
    // packet pointers stale.
    for (u32 i = 0; i < s->sent_count; i++) fresh[i] = s->sent[(s->sent_head + i) % s->sent_capacity];
    quic_free(c, s->sent);
    s->sent = fresh;
    s->sent_capacity = cap;
    s->sent_head = 0;
  }
  NetSentPacket* p = &s->sent[(s->sent_head + s->sent_count) % s->sent_capacity];
  // The slot may still hold a popped packet, whose done flag would otherwise carry over to the new
  // one.
  memset(p, 0, sizeof *p);
  p->number = pn;
  s->sent_count++;
  return p;
}

// Finds the slot by arithmetic, without a search: with base 100, head 62 and capacity 64, packet
// 103 sits at (62 + 3) % 64 = 1. Numbers outside the held window give null.
NetSentPacket* quic_conn_sent_packet_at(QuicPnSpace* s, u64 pn) {
  if (!s->sent_count || pn < s->sent_base || pn >= s->sent_base + s->sent_count) return nullptr;
  return &s->sent[(s->sent_head + (pn - s->sent_base)) % s->sent_capacity];
}

// Removes finished packets from the front and stops at the first outstanding one. A finished
// packet behind it stays in place, which keeps the numbers in the ring contiguous.
void quic_conn_pop_done_packets(QuicPnSpace* s) {
  while (s->sent_count) {
    NetSentPacket* p = &s->sent[s->sent_head];
    if (!p->owner_flags[QUIC_SENT_DONE]) break;
    // owner_field64 is the index of the packet's first frame record and owner_field16 the number
    // of records, so the record window now starts just after them.
    s->frame_first = p->owner_field64 + p->owner_field16;
    s->sent_head = (s->sent_head + 1) % s->sent_capacity;
    s->sent_count--;
    s->sent_base++;
  }
  if (!s->sent_count) s->frame_first = s->frame_next;
}

int quic_space_has_ack_eliciting_in_flight(const QuicPnSpace* s) {
  for (u32 i = 0; i < s->sent_count; i++) {
    const NetSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_capacity];
    if (!p->owner_flags[QUIC_SENT_DONE] && p->ack_eliciting && p->in_flight) return 1;
  }
  return 0;
}

static void for_each_record(QuicConn* c, u32 space, const NetSentPacket* p, int acked) {
  QuicPnSpace* s = &c->spaces[space];
  for (u32 i = 0; i < p->owner_field16; i++) {
    u64 idx = p->owner_field64 + i;
    // Record indices keep counting up and are wrapped only on access. An index outside the live
    // window may point at a reused slot, so it is skipped.
    if (idx < s->frame_first || idx >= s->frame_next) continue;
    // The handler gets a local copy, which stays intact whatever happens to the frames array
    // during the call.
    QuicFrameRecord r = s->frames[idx % s->frame_capacity];
    if (acked)
      quic_conn_on_frame_acked(c, space, &r);
    else
      quic_conn_on_frame_lost(c, space, &r);
    // A handler can end with the space discarded, after which its remaining records no longer
    // matter.
    if (s->discarded) return;
  }
}

// ---------------------------------------------------------------------------------------------
// ACK policy

void quic_conn_ack_policy(QuicConn* c, u32 space, u64 pn, u32 in_order) {
  QuicPnSpace* s = &c->spaces[space];
  u32 n = ++s->eliciting_since_ack;
  // Initial and Handshake packets are acknowledged at once; the thresholds and the delay below
  // apply to Application data.
  if (space != QUIC_SPACE_APPLICATION) {
    s->immediate_ack = 1;
    return;
  }
  u32 R = c->reordering_threshold, T = c->ack_eliciting_threshold;
  if (!in_order && R) {
    // A reordering threshold of 1 means that any out-of-order packet triggers an ACK, and 0 turns
    // this check off.
    if (R == 1) {
      s->immediate_ack = 1;
      return;
    }
    u64 L = s->largest_in_last_ack;
    if (L == QUIC_NONE || pn + R <= L) {
      s->immediate_ack = 1;
      return;
    }
    // Looks for the first missing number from L + 1 - R upwards, clamped at 0, by stepping over
    // received ranges that touch x. With L = 10 and R = 3 the search starts at 8; if a range moves
    // x to 10 and 13 has arrived, then 10 + 3 <= 13 and the gap is reported at once.
    u64 x = L + 1 >= R ? L + 1 - R : 0;
    u32 i = quic_range_set_lower_bound(&s->received, x + 1);
    while (i < s->received.count && s->received.ranges[i].start <= x) {
      x = s->received.ranges[i].end;
      i++;
    }
    if (s->largest_received != QUIC_NONE && x + R <= s->largest_received) {
      s->immediate_ack = 1;
      return;
    }
  }
  // The count must exceed the threshold, so T = 1 acknowledges on the second ack-eliciting packet.
  if (n > T) {
    if (T < 2)
      s->immediate_ack = 1;
    else
      s->ack_requested = 1;
    return;
  }
  if (c->ack_frequency_received && s->last_ack_time &&
      s->last_ack_time + quic_max(c->ack_delay, c->rtt.smoothed_rtt) <= c->now) {
    s->immediate_ack = 1;
    return;
  }
  // An armed deadline is left alone; moving it with each new packet could postpone the ACK again
  // and again.
  if (!s->ack_deadline) s->ack_deadline = c->now + c->ack_delay;
}

// ---------------------------------------------------------------------------------------------
// ACK frames

u64 quic_conn_on_ack_frame(QuicConn* c, u32 space, const QuicFrame* f, u64 now) {
  QuicPnSpace* s = &c->spaces[space];
  // The peer cannot acknowledge a number that has not been sent yet.
  if (f->largest >= s->next_pn) return QUIC_PROTOCOL_VIOLATION;
  if (s->largest_acked == QUIC_NONE || f->largest > s->largest_acked) s->largest_acked = f->largest;
  c->cc.sample_valid = 0;
  c->cc.sample_acked = 0;
  NetSentPacket largest_copy = {};
  int largest_new = 0, eliciting_new = 0;
  WireReader r = wire_reader(f->ranges, (u32)(f->ranges_end - f->ranges));
  u64 hi = f->largest, lo = f->largest - f->first_range;
  for (u64 k = 0;; k++) {
    // Starting at sent_base skips numbers already popped. The discarded test is repeated because a
    // record handler may drop the space in the middle of a range.
    for (u64 pn = quic_max(lo, s->sent_base); pn <= hi && !s->discarded; pn++) {
      NetSentPacket* p = quic_conn_sent_packet_at(s, pn);
      if (!p) break;
      // Packets already acknowledged or declared lost are not counted again.
      if (p->owner_flags[QUIC_SENT_DONE]) continue;
      if (pn == f->largest) {
        largest_copy = *p;
        largest_new = 1;
      }
      if (p->in_flight) {
        // A path-MTU probe gives back its bytes without being reported to the congestion
        // controller as an acknowledged packet.
        if (p->owner_flags[QUIC_SENT_PMTU_PROBE])
          c->cc.bytes_in_flight -= quic_min(p->size, c->cc.bytes_in_flight);
        else
          congestion_on_packet_acked(&c->cc, &c->rtt, p, now);
      }
      // Must be set before the records are handled: if a handler discards the space,
      // quic_conn_discard_space would otherwise subtract this packet's bytes a second time.
      p->owner_flags[QUIC_SENT_DONE] = 1;
      c->packets_acked++;
      NetSentPacket copy = *p;
      for_each_record(c, space, &copy, 1);
      if (copy.owner_flags[QUIC_SENT_PMTU_PROBE]) quic_pmtu_on_probe_acked(c, now);
      if (copy.ack_eliciting) eliciting_new = 1;
    }
    if (k >= f->range_count || s->discarded) break;
    u64 gap = wire_read_varint(&r), len = wire_read_varint(&r);
    // The encoded gap is one less than the count of missing packets. With lo = 90, gap = 3 and len
    // = 4, the next range is 81 to 85 and 86 to 89 are missing. A range that would run below zero
    // ends the parsing, while earlier ranges keep their effect.
    if (r.failed || gap + 2 > lo || len > lo - gap - 2) break;
    hi = lo - gap - 2;
    lo = hi - len;
  }
  u64 ack_delay = space == QUIC_SPACE_APPLICATION ? f->ack_delay << quic_min(c->peer_params.ack_delay_exponent, 20) : 0;
  u64 sample = 0;
  // An RTT sample needs the largest number to be newly acknowledged and at least one newly
  // acknowledged packet to be ack-eliciting.
  if (largest_new && eliciting_new) {
    u64 rtt = now > largest_copy.send_time ? now - largest_copy.send_time : 1;
    rtt_update(&c->rtt, rtt, ack_delay, now);
    // The peer's delay is removed unless that would push the sample below the minimum RTT. With a
    // minimum of 20000, an RTT of 26000 and a delay of 5000 give 21000, while a delay of 8000
    // leaves 26000. Zero is reserved for no sample.
    sample = rtt >= c->rtt.min_rtt + ack_delay ? rtt - ack_delay : rtt;
    if (!sample) sample = 1;
  }
  u64 since = largest_new ? (now > largest_copy.send_time ? now - largest_copy.send_time : 0) : c->rtt.latest_rtt;
  // Capping the delay at the time since sending keeps the estimated ACK time from falling before
  // the packet was sent.
  u64 m = quic_min(ack_delay, since);
  u64 ack_time = now - quic_min(m, now);
  if (space == QUIC_SPACE_APPLICATION && c->timestamp_received) {
    u64 t = c->peer_timestamp - quic_min(m, c->peer_timestamp);
    // The offset between the two clocks is fixed at the first timestamp. If t = 400 maps to 1000,
    // the offset is 600, and a later t = 500 gives 1100 however long that ACK took to arrive.
    if (!c->cc.clock_offset_set) {
      c->cc.clock_offset = (i64)(now - m) - (i64)t;
      c->cc.clock_offset_set = 1;
    }
    ack_time = (u64)((i64)t + c->cc.clock_offset);
  }
  congestion_on_ack_event(&c->cc, &c->rtt, now, ack_time, sample, largest_new ? largest_copy.queue_bytes : 0,
                          c->peer_max_ack_delay);
  // A client keeps its backoff on Initial ACKs, since they do not prove that the server has
  // validated the client's address.
  if (!(space == QUIC_SPACE_INITIAL && !c->is_server)) c->pto_count = 0;
  // Runs after the ranges and the RTT update, because it depends on largest_acked and the current
  // RTT.
  quic_conn_detect_lost(c, space, now);
  if (space == QUIC_SPACE_APPLICATION && !c->is_server && c->tls.handshake_done && !c->handshake_confirmed) {
    c->handshake_confirmed = 1;
    quic_conn_discard_space(c, QUIC_SPACE_HANDSHAKE);
  }
  if (space == QUIC_SPACE_APPLICATION) quic_conn_choose_ack_frequency(c, now);
  quic_conn_pop_done_packets(s);
  return 0;
}

void quic_conn_choose_ack_frequency(QuicConn* c, u64 now) {
  const QuicTransportParams* p = &c->peer_params;
  if (!c->peer_params_applied || !p->has_min_ack_delay || !c->handshake_confirmed ||
      c->state != QUIC_STATE_ESTABLISHED || !c->rtt.has_sample)
    return;
  // At most one new request per smoothed RTT.
  if (c->af_ever_sent && now < c->af_time + c->rtt.smoothed_rtt) return;
  const CongestionController* cc = &c->cc;
  u64 T = 2;
  if (cc->algorithm == CONGESTION_RATE || (cc->ssthresh != NET_RECOVERY_NONE && cc->window >= cc->ssthresh)) {
    // Past slow start, the peer is asked for about four ACKs per window, within 2 to 10 packets
    // each: 20 datagrams give 5, and 40 or more give 10.
    u64 k = cc->window / cc->max_datagram_size;
    T = quic_max(2, k < 40 ? k / 4 : 10);
  }
  u64 peer_max = p->max_ack_delay * 1000;
  u64 D = quic_max(p->min_ack_delay, quic_min(c->rtt.smoothed_rtt, peer_max));
  if (cc->algorithm == CONGESTION_RATE && cc->burst_interval && peer_max > 25000) {
    D = quic_max(peer_max, p->min_ack_delay);
    // Rounds up the number of bursts that fit in the delay and adds one: a delay of 50000 with a
    // burst interval of 10000 gives 6.
    T = quic_max(2, (D + cc->burst_interval - 1) / cc->burst_interval + 1);
  }
  if (c->af_ever_sent && c->af_threshold == T - 1 && c->af_reorder == 3) {
    // With an unchanged threshold, a delay change under a quarter is not worth a frame: 20000 to
    // 24000 is skipped, 20000 to 25000 is sent.
    u64 diff = c->af_delay > D ? c->af_delay - D : D - c->af_delay;
    if (diff * 4 < c->af_delay) return;
  }
  if (c->af_ever_sent) c->af_seq++;
  // The frame carries T - 1 because the receiver acknowledges when its count exceeds the
  // threshold, as quic_conn_ack_policy does.
  c->af_threshold = (u32)(T - 1);
  c->af_delay = D;
  c->af_reorder = 3;
  c->af_time = now;
  c->af_outstanding = c->af_pending = c->af_ever_sent = 1;
}

// ---------------------------------------------------------------------------------------------
// Loss detection and probe timeouts

void quic_conn_detect_lost(QuicConn* c, u32 space, u64 now) {
  QuicPnSpace* s = &c->spaces[space];
  // Rebuilt on each pass from the packets still waiting; zero means no loss timer.
  s->loss_time = 0;
  if (s->largest_acked == QUIC_NONE) return;
  // Waits 9/8 of the larger RTT, with a floor of 1000: 40000 latest and 32000 smoothed give 45000.
  u64 loss_delay = quic_max(9 * quic_max(c->rtt.latest_rtt, c->rtt.smoothed_rtt) / 8, 1000);
  u64 lost_send_time = now > loss_delay ? now - loss_delay : 0;
  // Losses spanning this long count as persistent congestion. A smoothed RTT of 40000, variance of
  // 5000 and peer delay of 25000 give 3 * 85000 = 255000.
  u64 pc_duration = 3 * (c->rtt.smoothed_rtt + quic_max(4 * c->rtt.rtt_variance, 1000) + c->peer_max_ack_delay);
  int any_lost = 0, persistent = 0;
  u64 latest_lost = 0, run_start = 0;
  int in_run = 0;
  for (u32 i = 0; i < s->sent_count && !s->discarded; i++) {
    NetSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_capacity];
    if (p->number > s->largest_acked) break;
    if (p->owner_flags[QUIC_SENT_DONE]) {
      // A finished ordinary packet breaks the run of losses, but a finished path-MTU probe does
      // not.
      if (!p->owner_flags[QUIC_SENT_PMTU_PROBE]) in_run = 0;
      continue;
    }
    // A packet is lost once it is old enough or at least 3 numbers behind the largest
    // acknowledged. With 12 acknowledged, 9 is lost at once, while a recent 10 waits and sets the
    // loss timer.
    if (p->send_time > lost_send_time && s->largest_acked < p->number + 3) {
      u64 t = p->send_time + loss_delay;
      if (!s->loss_time || t < s->loss_time) s->loss_time = t;
      in_run = 0;
      continue;
    }
    c->packets_lost++;
    int probe = p->owner_flags[QUIC_SENT_PMTU_PROBE];
    if (p->in_flight) {
      c->cc.bytes_in_flight -= quic_min(p->size, c->cc.bytes_in_flight);
      // A lost probe frees its bytes but says nothing about congestion, so it does not set
      // any_lost.
      if (!probe) {
        if (p->send_time >= c->cc.loss_count_start) c->cc.lost_bytes += p->size;
        any_lost = 1;
        if (p->send_time > latest_lost) latest_lost = p->send_time;
      }
    }
    if (p->ack_eliciting && !probe && c->rtt.has_sample && p->send_time > c->rtt.first_sample_time) {
      if (!in_run) {
        in_run = 1;
        run_start = p->send_time;
      }
      if (p->send_time - run_start >= pc_duration) persistent = 1;
    }
    p->owner_flags[QUIC_SENT_DONE] = 1;
    NetSentPacket copy = *p;
    // A requeued packet had its records passed to the lost handler at the probe timeout; repeating
    // that would queue the same data again.
    if (!copy.owner_flags[QUIC_SENT_REQUEUED]) for_each_record(c, space, &copy, 0);
    if (probe) quic_pmtu_on_probe_lost(c, now);
  }
  if (any_lost) congestion_on_loss(&c->cc, latest_lost, now);
  if (persistent && c->cc.algorithm != CONGESTION_RATE) {
    c->cc.window = 2 * (u64)c->cc.max_datagram_size;
    c->cc.in_recovery = 0;
    c->cc.cubic_epoch_start = 0;
  }
  quic_conn_pop_done_packets(s);
}

// Drops a space for good and may be called repeatedly. Outstanding bytes leave the in-flight
// count, and marking each packet done lets the pop empty the ring. Records are not passed to the
// lost handler, so nothing from this space is requeued.
void quic_conn_discard_space(QuicConn* c, u32 space) {
  QuicPnSpace* s = &c->spaces[space];
  if (s->discarded) return;
  for (u32 i = 0; i < s->sent_count; i++) {
    NetSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_capacity];
    if (!p->owner_flags[QUIC_SENT_DONE] && p->in_flight) c->cc.bytes_in_flight -= quic_min(p->size, c->cc.bytes_in_flight);
    p->owner_flags[QUIC_SENT_DONE] = 1;
  }
  quic_conn_pop_done_packets(s);
  crypto_wipe(&s->rx, sizeof s->rx);
  crypto_wipe(&s->tx, sizeof s->tx);
  s->keys_ready = 0;
  s->loss_time = s->ack_deadline = s->last_eliciting_sent = 0;
  s->immediate_ack = s->probes = 0;
  s->discarded = 1;
  quic_range_set_subtract(&s->crypto_resend, 0, QUIC_NONE);
  c->pto_count = 0;
}

u64 quic_conn_pto_period(const QuicConn* c, u32 space) {
  u64 p = c->rtt.smoothed_rtt + quic_max(4 * c->rtt.rtt_variance, 1000);
  if (space == QUIC_SPACE_APPLICATION && c->handshake_confirmed)
    p += c->af_outstanding ? quic_max(c->peer_max_ack_delay, c->af_delay) : c->peer_max_ack_delay;
  return p;
}

u64 quic_conn_pto_ack_delay(const QuicConn* c) { return quic_conn_pto_period(c, QUIC_SPACE_APPLICATION); }

u64 quic_conn_pto_deadline(const QuicConn* c, u32* out_space) {
  *out_space = 0;
  // Zero tells the caller that no probe timer is armed.
  if (c->state >= QUIC_STATE_CLOSING) return 0;
  // A server on an unvalidated path may send three times what it received, so 1200 bytes allow
  // 3600. At that limit a probe could not go out.
  if (c->is_server && !c->path.validated && c->path.bytes_sent >= 3 * c->path.bytes_received) return 0;
  // Each timeout in a row doubles the wait: a count of 3 multiplies the period by 8. The cap keeps
  // the shift in range.
  u64 b = 1ull << quic_min(c->pto_count, 20);
  u64 best = 0;
  int handshake_candidate = 0;
  for (u32 i = 0; i < 3; i++) {
    const QuicPnSpace* s = &c->spaces[i];
    if (s->discarded) continue;
    int inflight = quic_space_has_ack_eliciting_in_flight(s);
    int cand = i < 2 ? (inflight || s->crypto_resend.count) : (inflight && c->handshake_confirmed);
    if (!cand) continue;
    if (i < 2) handshake_candidate = 1;
    u64 t = s->last_eliciting_sent + b * quic_conn_pto_period(c, i);
    if (!best || t < best) {
      best = t;
      *out_space = i;
    }
  }
  if (!handshake_candidate) {
    const QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
    // A client with nothing in flight still arms the timer before confirmation, because the server
    // may be held at its sending limit until more client bytes arrive.
    if ((app->discarded || !quic_space_has_ack_eliciting_in_flight(app)) && !c->is_server && !c->handshake_confirmed) {
      u32 sp = c->spaces[QUIC_SPACE_HANDSHAKE].keys_ready ? QUIC_SPACE_HANDSHAKE : QUIC_SPACE_INITIAL;
      *out_space = sp;
      return c->idle_reference + b * quic_conn_pto_period(c, sp);
    }
  }
  return best;
}

// Queues the contents of the oldest outstanding packets again without marking them done, so they
// stay in flight and a late ACK still counts.
void quic_conn_requeue_for_probe(QuicConn* c, u32 space) {
  QuicPnSpace* s = &c->spaces[space];
  u32 done = 0;
  for (u32 i = 0; i < s->sent_count && done < 2; i++) {
    NetSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_capacity];
    if (p->owner_flags[QUIC_SENT_DONE] || !p->ack_eliciting || p->owner_flags[QUIC_SENT_REQUEUED]) continue;
    p->owner_flags[QUIC_SENT_REQUEUED] = 1;
    int other = 0;
    for (u32 k = 0; k < p->owner_field16; k++) {
      u64 idx = p->owner_field64 + k;
      if (idx >= s->frame_first && idx < s->frame_next && s->frames[idx % s->frame_capacity].kind != QUIC_REC_ACK)
        other = 1;
    }
    NetSentPacket copy = *p;
    for_each_record(c, space, &copy, 0);
    // Packets whose only records are ACKs do not use up the limit of two, as they add no data to
    // the probes.
    if (other) done++;
  }
}

void quic_conn_loss_timer(QuicConn* c, u64 now) {
  u64 loss = 0;
  u32 ls = 0;
  for (u32 i = 0; i < 3; i++) {
    u64 l = c->spaces[i].loss_time;
    if (l && (!loss || l < loss)) {
      loss = l;
      ls = i;
    }
  }
  // A pending loss time takes priority, and the probe timeout is considered only when no space has
  // one.
  if (loss) {
    if (now >= loss) quic_conn_detect_lost(c, ls, now);
    return;
  }
  u32 sp;
  u64 deadline = quic_conn_pto_deadline(c, &sp);
  if (!deadline || now < deadline) return;
  c->pto_count++;
  c->probe_timeouts++;
  QuicPnSpace* s = &c->spaces[sp];
  if (!c->is_server && !c->handshake_confirmed && !quic_space_has_ack_eliciting_in_flight(s)) {
    s->probes = 1;
    // With nothing in flight, the client repeats its Initial crypto data from offset 0 so the
    // probe has something to carry.
    if (sp == QUIC_SPACE_INITIAL && s->crypto_send_offset) quic_range_set_add(&s->crypto_resend, 0, s->crypto_send_offset);
    return;
  }
  s->probes = 2;
  quic_conn_requeue_for_probe(c, sp);
  // Initial and Handshake are probed together when both have data in flight; 3 means the
  // Application space has no partner.
  u32 other = sp == QUIC_SPACE_HANDSHAKE ? 0u : sp == QUIC_SPACE_INITIAL ? 1u : 3u;
  if (other < 3) {
    QuicPnSpace* o = &c->spaces[other];
    if (!o->discarded && quic_space_has_ack_eliciting_in_flight(o)) {
      o->probes = 1;
      quic_conn_requeue_for_probe(c, other);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Path-MTU probes

void quic_pmtu_on_probe_acked(QuicConn* c, u64 now) {
  QuicPath* p = &c->path;
  p->probe_in_flight = 0;
  if (p->probe_size > p->max_datagram_size) {
    p->max_datagram_size = p->probe_size;
    if (c->cc.max_datagram_size < p->probe_size) {
      // Keeps the window at the same number of datagrams: 12000 at 1200 bytes becomes 14000 at
      // 1400.
      c->cc.window = (u64)p->probe_size * (c->cc.window / c->cc.max_datagram_size);
      c->cc.max_datagram_size = p->probe_size;
    }
  }
  if (p->max_datagram_size + 1 < p->probe_upper) {
    p->probe_failures = 0;
    // Binary search between the confirmed size and the upper bound: 1200 and 1500 give 1350. A
    // probe_size of 0 marks the search as finished.
    p->probe_size = p->max_datagram_size + (p->probe_upper - p->max_datagram_size + 1) / 2;
    p->next_probe_time = now;
  } else {
    p->probe_size = 0;
  }
}

void quic_pmtu_on_probe_lost(QuicConn* c, u64 now) {
  QuicPath* p = &c->path;
  p->probe_in_flight = 0;
  if (!p->probe_size) return;
  // One loss may be plain congestion, so the same size is retried until the third failure rules it
  // out. With 1200 confirmed and 1350 failed, the bound becomes 1349 and the next probe is 1275.
  if (++p->probe_failures >= 3) {
    p->probe_upper = p->probe_size - 1;
    if (p->max_datagram_size + 1 >= p->probe_upper) {
      p->probe_size = 0;
      return;
    }
    p->probe_failures = 0;
    p->probe_size = p->max_datagram_size + (p->probe_size - p->max_datagram_size) / 2;
  }
  p->next_probe_time = now;
}

// ---------------------------------------------------------------------------------------------
// Paths

void quic_conn_on_path_challenge(QuicConn* c, const u8 data[8], u32 path_id, const NetAddress* from, u32 size) {
  if (path_id == c->path.path_id && quic_addr_equal(from, &c->path.peer)) {
    memcpy(c->path.response, data, 8);
    c->path.response_pending = 1;
    return;
  }
  QuicPath* pp = &c->probe_path;
  // One candidate path is held at a time. A challenge from a different address replaces it and
  // starts our own challenge in return, while a repeat from the same address keeps the existing
  // one.
  if (!(pp->path_id == path_id && quic_addr_equal(from, &pp->peer))) {
    memset(pp, 0, sizeof *pp);
    pp->peer = *from;
    pp->path_id = path_id;
    crypto_rng_fill(c->rng, pp->challenge, 8);
    pp->challenge_pending = 1;
  }
  memcpy(pp->response, data, 8);
  pp->response_pending = 1;
  pp->bytes_received = size;
}

void quic_conn_on_path_response(QuicConn* c, const u8 data[8]) {
  QuicPath* pp = &c->probe_path;
  if (pp->validating && memcmp(pp->challenge, data, 8) == 0) {
    // Validating the candidate does not move the connection; quic_conn_on_path_change uses the
    // result if the peer switches to it.
    pp->validated = 1;
    pp->validating = 0;
    return;
  }
  if (c->path.validating && memcmp(c->path.challenge, data, 8) == 0) {
    c->path.validating = 0;
    c->path.validated = 1;
  }
}

void quic_conn_on_path_change(QuicConn* c, u32 path_id, const NetAddress* from, u32 size, u64 now) {
  // The path to go back to when this validation fails is the last validated one: a path still
  // being validated when the peer moves again (or comes back) does not replace it.
  if (c->path.validated || !c->prev_path.validated) c->prev_path = c->path;
  QuicPath* p = &c->path;
  // A change of port alone leaves this false, so the congestion state, RTT and datagram size are
  // kept.
  int ip_changed = path_id != p->path_id || from->family != p->peer.family ||
                   memcmp(from->address, p->peer.address, from->family == NET_FAMILY_IPV4 ? 4 : 16) != 0;
  p->peer = *from;
  p->path_id = path_id;
  p->validated = 0;
  // The byte counts restart with the packet that revealed the new path, so the limit on
  // unvalidated sending applies to this path alone.
  p->bytes_received = size;
  p->bytes_sent = 0;
  p->response_pending = 0;
  p->challenge_pending = 0;
  if (ip_changed) {
    // congestion_init starts the controller afresh, but the running delivered total is carried
    // over.
    u64 delivered = c->cc.delivered;
    congestion_init(&c->cc, c->cc.algorithm, QUIC_MIN_DATAGRAM, c->cc.max_pacing_rate, c->cc.burst_interval);
    c->cc.delivered = delivered;
    c->rtt.smoothed_rtt = 333000;
    c->rtt.rtt_variance = 166500;
    c->rtt.has_sample = 0;
    p->max_datagram_size = QUIC_MIN_DATAGRAM;
    p->probe_in_flight = 0;
    quic_pmtu_search_start(c);
  }
  // Computed after the RTT reset, so a new address gets time suited to an unknown path: 3 *
  // (333000 + 666000) is 2997000 before any ACK delay. The floor serves paths that kept a short
  // RTT.
  u64 deadline = now + quic_max(3 * quic_conn_pto_period(c, QUIC_SPACE_APPLICATION), 1998000);
  QuicPath* pp = &c->probe_path;
  int from_probe = pp->path_id == path_id && quic_addr_equal(&pp->peer, from);
  if (from_probe && pp->validated) {
    p->validated = 1;
  } else if (from_probe && (pp->challenge_pending || pp->validating)) {
    // Reusing the candidate's challenge lets a response to one already sent validate the path as
    // well.
    memcpy(p->challenge, pp->challenge, 8);
    p->challenge_pending = 1;
    p->validating = 1;
    p->validation_deadline = deadline;
  } else {
    crypto_rng_fill(c->rng, p->challenge, 8);
    p->challenge_pending = 1;
    p->validating = 1;
    p->validation_deadline = deadline;
  }
  if (from_probe) memset(pp, 0, sizeof *pp);
  quic_conn_use_next_peer_cid(c);
  // Lets the next Application ACK reconsider the ACK frequency without waiting for an RTT since
  // the last request.
  c->af_time = 0;
  quic_conn_push_event(c, QUIC_EVENT_PATH_CHANGED, 0, 0);
}

void quic_conn_path_timeout(QuicConn* c, u64 now) {
  QuicPath* p = &c->path;
  if (!p->validating || now < p->validation_deadline) return;
  p->validating = 0;
  // Falls back to the last validated path as a whole, including its datagram size and byte counts.
  // Without one, the connection has nowhere to send and is closed.
  if (c->prev_path.validated) {
    c->path = c->prev_path;
    congestion_reset(&c->cc);
  } else {
    quic_conn_close_error(c, QUIC_NO_VIABLE_PATH, 0);
  }
}
