/*
 * Turns send, acknowledgement and loss events into a congestion window, a pacing rate and RTT
 * estimates, all held in NetRecovery. A send passes through recovery_on_sent, which settles the
 * pacing tokens and stamps the packet with the delivered count, and that stamp later dates the
 * delivery-rate sample. For an acknowledgement the order is recovery_reset_rate_sample,
 * recovery_on_acked for the newly acknowledged packets, then one of the ack-frame calls, which
 * reads what the earlier two left in the controller. recovery_init selects the rate controller,
 * whose window and rate are then set by congestion_on_ack_event, while CUBIC and NewReno change
 * the window directly on acks and losses.
 */
#include "lib/quic/recovery/net_recovery.h"

#include <math.h>
#include <string.h>

#include "lib/quic/recovery/net_recovery_internal.h"

static const u64 kInitialRtt = 333000;
static const u64 kInitialRttVariance = 166500;
static const f64 kCubicC = 0.4;
static const f64 kCubicBeta = 0.7;
static const f64 kCubicFastConvergence = 0.85;
// 3 (1 - beta) / (1 + beta): the Reno-friendly increase per window.
static const f64 kCubicAlpha = 0.5294117647058825;

// ---------------------------------------------------------------------------------------------
// Estimator

void rtt_update(RttEstimator* rtt, u64 sample, u64 ack_delay, u64 now) {
  // The first sample seeds everything: a sample of 100000 gives a smoothed RTT of 100000 and a
  // variance of 50000, replacing the initial guesses outright.
  rtt->latest_rtt = sample;
  if (!rtt->has_sample) {
    rtt->has_sample = 1;
    rtt->min_rtt = sample;
    rtt->first_sample_time = now;
    rtt->smoothed_rtt = sample;
    rtt->rtt_variance = sample / 2;
    return;
  }
  if (sample < rtt->min_rtt) rtt->min_rtt = sample;
  // The peer's ack delay is subtracted when the result stays at or above the minimum, so an
  // exaggerated delay cannot push the estimate below an RTT really seen. With a minimum of 50000
  // and a delay of 10000, a sample of 70000 becomes 60000, but 55000 stays 55000.
  u64 adjusted = sample >= ack_delay + rtt->min_rtt ? sample - ack_delay : sample;
  // The difference is taken against the old smoothed value, so it must be computed before that
  // value is updated below.
  u64 diff = rtt->smoothed_rtt > adjusted ? rtt->smoothed_rtt - adjusted : adjusted - rtt->smoothed_rtt;
  rtt->rtt_variance = (diff + 3 * rtt->rtt_variance) >> 2;
  rtt->smoothed_rtt = (adjusted + 7 * rtt->smoothed_rtt) >> 3;
}

// ---------------------------------------------------------------------------------------------
// Controller

void congestion_init(CongestionController* cc, u32 algorithm, u32 max_datagram_size, u64 max_pacing_rate,
                     u32 burst_interval) {
  memset(cc, 0, sizeof(*cc));
  cc->algorithm = algorithm;
  cc->max_datagram_size = max_datagram_size;
  // With no threshold the window is below it, so the window-based algorithms begin in slow start.
  cc->ssthresh = NET_RECOVERY_NONE;
  cc->max_pacing_rate = max_pacing_rate;
  cc->pacing_rate = max_pacing_rate;
  cc->pacing_tokens = 10 * (i64)max_datagram_size;
  cc->round_min_rtt = NET_RECOVERY_NONE;
  // Starts at 1 because samples are ANDed into it: one sample that was not application-limited
  // clears it for the round.
  cc->round_app_limited = 1;
  cc->burst_interval = burst_interval;
  for (u32 i = 0; i < 3; i++) cc->rtt_filter.value[i] = NET_RECOVERY_NONE;
  u64 size = max_datagram_size;
  // Ten datagrams, bounded by 14720 bytes or two datagrams if that is more: size 1200 gives 12000,
  // 1500 gives 14720, 9000 gives 18000.
  cc->window = qx_min_u64(10 * size, qx_max_u64(14720, 2 * size));
}

void congestion_reset(CongestionController* cc) {
  // Packets still in flight carry delivered_at_send values from the old count, and the
  // application-limited mark is measured against it too. Restarting the count at zero would make
  // later acknowledgements look older than their own send.
  u64 delivered = cc->delivered;
  u64 app_limited_until = cc->app_limited_until;
  congestion_init(cc, cc->algorithm, cc->max_datagram_size, cc->max_pacing_rate, cc->burst_interval);
  cc->delivered = delivered;
  cc->app_limited_until = app_limited_until;
}

u64 pacing_burst_limit(const CongestionController* cc) {
  u64 size = cc->max_datagram_size;
  u64 per_ms = cc->pacing_rate / 1000;
  // Once limited, a burst is what the rate yields in burst_interval microseconds, but at least one
  // millisecond's worth. At 1000000 bytes/s and an interval of 5000 that is 5000 bytes; the final
  // bound is ten datagrams.
  u64 limit = cc->limited ? qx_max_u64(per_ms, net_mul_div(cc->pacing_rate, cc->burst_interval, 1000000))
                          : qx_max_u64(per_ms, 2 * size);
  return qx_min_u64(limit, 10 * size);
}

u32 pacing_queue_bytes(CongestionController* cc, u64 time, u32 size) {
  u64 rate = cc->limited ? cc->bandwidth : cc->max_pacing_rate;
  u64 elapsed = net_sub_floor(time, cc->queue_time);
  u64 remaining = 0;
  // The backlog drains at the assumed bottleneck rate. After a second or more without a send, or
  // with no rate known, it is taken as empty.
  if (rate != 0 && elapsed < 1000000000ull) {
    u64 drained = net_mul_div(rate, elapsed, 1000000);
    remaining = net_sub_floor(cc->queue_backlog, drained);
  }
  cc->queue_backlog = remaining + size;
  cc->queue_time = time;
  // The backlog keeps its full size in the controller, but the share reported for this packet is
  // bounded by the burst limit.
  return (u32)(size + qx_min_u64(remaining, pacing_burst_limit(cc)));
}

void congestion_on_packet_sent(CongestionController* cc, NetSentPacket* packet) {
  packet->queue_bytes = pacing_queue_bytes(cc, packet->send_time, packet->size);
  // Snapshot of the delivered count. When this packet is acknowledged, comparing it with the
  // round's starting count tells whether the packet was sent after the round began.
  packet->delivered_at_send = cc->delivered;
  packet->app_limited = cc->app_limited_until != 0;
  cc->sent_bytes += packet->size;
  cc->bytes_in_flight += packet->size;
  if (2 * cc->bytes_in_flight >= cc->window) cc->window_underused = 0;
}

// Grows the window along the CUBIC curve, or along a Reno-like estimate when that is higher.
// Requires a nonzero window and runs outside slow start and recovery.
static void cubic_on_acked(CongestionController* cc, const RttEstimator* rtt, u64 n, u64 now) {
  u64 size = cc->max_datagram_size;
  if (cc->cubic_epoch_start == 0) {
    cc->cubic_epoch_start = now;
    cc->cubic_w_est = cc->window;
    if (cc->window < cc->cubic_w_max) {
      // Time in seconds for the curve to climb back to the old maximum. With a window of 70000, a
      // maximum of 100000 and 1000-byte datagrams it is cbrt(30000 / 400), about 4.2 s, and at
      // time zero the curve then passes through 70000.
      f64 k = cbrt((f64)(cc->cubic_w_max - cc->window) / (kCubicC * (f64)size));
      cc->cubic_k = (u64)floor(1e6 * k);
    } else {
      cc->cubic_w_max = cc->window;
      cc->cubic_k = 0;
    }
  }
  // The curve is read one smoothed RTT ahead, since growth granted now shows its effect a round
  // trip later.
  u64 t = now + rtt->smoothed_rtt - cc->cubic_epoch_start;
  f64 x = ((f64)t - (f64)cc->cubic_k) / 1e6;
  f64 w_cubic = kCubicC * x * x * x * (f64)size + (f64)cc->cubic_w_max;
  u64 window = cc->window;
  u64 target = window;
  if (w_cubic >= (f64)window) {
    // The target is at most 1.5 times the window, which also bounds the conversion from floating
    // point when the epoch is old.
    u64 cap = window + window / 2;
    target = w_cubic >= (f64)cap ? cap : (u64)w_cubic;
  }
  cc->cubic_w_est += (u64)((f64)size * kCubicAlpha * (f64)n / (f64)window);
  if (target < cc->cubic_w_est) {
    cc->window = cc->cubic_w_est;
  } else {
    // Spreads the gap over one window of acknowledgements. With window 100000, target 110000 and
    // size 1000 the step is 100, so 1000 acknowledged bytes add 100.
    u64 step = (target - window) * size / window;
    cc->window = window + n * step / size;
  }
}

void congestion_on_packet_acked(CongestionController* cc, const RttEstimator* rtt, const NetSentPacket* packet,
                                u64 now) {
  u64 n = packet->size;
  cc->delivered += n;
  cc->sample_acked += n;
  cc->bytes_in_flight -= qx_min_u64(n, cc->bytes_in_flight);
  // Of the packets acknowledged together, the one sent at the highest delivered count supplies the
  // sample, with the later send time breaking ties. This makes the result independent of the order
  // in which they are processed.
  if (!cc->sample_valid || packet->delivered_at_send > cc->sample_prior_delivered ||
      (packet->delivered_at_send == cc->sample_prior_delivered && packet->send_time > cc->sample_send_time)) {
    cc->sample_valid = 1;
    cc->sample_prior_delivered = packet->delivered_at_send;
    cc->sample_app_limited = packet->app_limited;
    cc->sample_send_time = packet->send_time;
  }
  if (cc->algorithm == CONGESTION_RATE) return;
  // No growth for packets sent before the current recovery period began.
  if (cc->in_recovery && cc->recovery_start_time >= packet->send_time) return;
  // A packet sent after recovery began has been acknowledged, so the recovery period is over.
  cc->in_recovery = 0;
  if (cc->window_underused) return;
  if (cc->window < cc->ssthresh) {
    // Slow start: the window grows by the bytes acknowledged, doubling about once per round trip.
    cc->window += n;
    return;
  }
  if (cc->algorithm == CONGESTION_NEWRENO) {
    cc->window += n * cc->max_datagram_size / cc->window;
    return;
  }
  cubic_on_acked(cc, rtt, n, now);
}

u64 congestion_on_loss(CongestionController* cc, u64 send_time, u64 now) {
  if (cc->algorithm == CONGESTION_RATE) return cc->window;
  // One congestion response per recovery period.
  if (cc->in_recovery && send_time <= cc->recovery_start_time) return cc->window;
  cc->in_recovery = 1;
  cc->recovery_start_time = now;
  u64 reduced;
  if (cc->algorithm == CONGESTION_NEWRENO) {
    reduced = cc->window / 2;
  } else {
    // A loss below the previous maximum suggests that less capacity is available, so the
    // remembered maximum drops to 0.85 of the window. Clearing the epoch makes the next growth
    // step compute a new curve from the reduced window.
    cc->cubic_w_max = cc->window < cc->cubic_w_max ? (u64)(kCubicFastConvergence * (f64)cc->window) : cc->window;
    cc->cubic_epoch_start = 0;
    reduced = (u64)(kCubicBeta * (f64)cc->window);
  }
  cc->window = qx_max_u64(reduced, 2 * (u64)cc->max_datagram_size);
  // With the threshold equal to the window, growth continues in congestion avoidance instead of
  // slow start.
  cc->ssthresh = cc->window;
  return cc->window;
}

u64 congestion_pacing_rate(const CongestionController* cc, const RttEstimator* rtt) {
  if (cc->algorithm == CONGESTION_RATE) return cc->pacing_rate;
  u64 srtt = qx_max_u64(rtt->smoothed_rtt, 1000);
  // Slow start paces at twice the window per RTT, later phases at 1.25 times. A window of 12000
  // and an RTT of 100000 give 240000 and 150000 bytes/s.
  if (cc->window < cc->ssthresh) return net_mul_div(2 * cc->window, 1000000, srtt);
  return net_mul_div(cc->window, 5000000, 4) / srtt;
}

i64 pacing_budget(const CongestionController* cc, const RttEstimator* rtt, u64 now) {
  // A pure calculation: the earned tokens are not stored until recovery_on_sent writes them back.
  // The result may be negative, which is a debt left by a packet larger than the budget.
  i64 budget = cc->pacing_tokens;
  if (cc->token_time < now) {
    u64 earned = net_mul_div(congestion_pacing_rate(cc, rtt), now - cc->token_time, 1000000);
    // Tokens stay within a few datagrams, so this bound only keeps a long idle time from overflowing.
    budget += earned > (u64)INT64_MAX / 2 ? INT64_MAX / 2 : (i64)earned;
  }
  u64 cap = cc->algorithm == CONGESTION_RATE ? pacing_burst_limit(cc) : 10 * (u64)cc->max_datagram_size;
  if (budget > (i64)cap) budget = (i64)cap;
  return budget;
}

u64 congestion_send_allowance(const CongestionController* cc, const RttEstimator* rtt, u64 now, u64 horizon) {
  u64 room = net_sub_floor(cc->window, cc->bytes_in_flight);
  u64 rate = congestion_pacing_rate(cc, rtt);
  if (rate == 0) return room;
  // Tokens that will be earned within the horizon count as available now, so a caller that wakes
  // up rarely can send for the whole interval.
  i64 budget = pacing_budget(cc, rtt, now) + (i64)net_mul_div(horizon, rate, 1000000);
  if (budget < 0) budget = 0;
  return qx_min_u64(room, (u64)budget);
}

// ---------------------------------------------------------------------------------------------
// NetRecovery, datagram form

void recovery_init(NetRecovery* r, u32 max_datagram_size, u64 max_pacing_rate, u32 burst_interval, u64 max_ack_delay) {
  memset(r, 0, sizeof(*r));
  r->rtt.smoothed_rtt = kInitialRtt;
  r->rtt.rtt_variance = kInitialRttVariance;
  congestion_init(&r->cc, CONGESTION_RATE, max_datagram_size, max_pacing_rate, burst_interval);
  // Same formula as the unlimited case of rate_update_window, using the initial RTT. A maximum of
  // 1000000 bytes/s gives 334000 and a window of 668000.
  u64 bdp = net_mul_div(r->rtt.smoothed_rtt + 1000, max_pacing_rate, 1000000);
  r->cc.window = qx_max_u64(4 * (u64)max_datagram_size, 2 * bdp);
  r->max_ack_delay = max_ack_delay;
}

void recovery_on_sent(NetRecovery* r, NetSentPacket* packet, u64 now) {
  packet->ack_eliciting = 1;
  packet->in_flight = 1;
  // Must be set before congestion_on_packet_sent, which reads it for the send queue model. The
  // caller must already have filled in size.
  packet->send_time = now;
  r->cc.pacing_tokens = pacing_budget(&r->cc, &r->rtt, now) - (i64)packet->size;
  r->cc.token_time = now;
  congestion_on_packet_sent(&r->cc, packet);
}

void recovery_reset_rate_sample(NetRecovery* r) {
  // Nothing in the acknowledgement path clears these fields. Without this call before the next
  // acknowledgement's packets, the old sample would compete with the new ones and sample_acked
  // would be counted again.
  r->cc.sample_prior_delivered = 0;
  r->cc.sample_send_time = 0;
  r->cc.sample_acked = 0;
  r->cc.sample_app_limited = 0;
  r->cc.sample_valid = 0;
}

void recovery_on_acked(NetRecovery* r, const NetSentPacket* packet, u64 now) {
  congestion_on_packet_acked(&r->cc, &r->rtt, packet, now);
}

// The three acknowledgement forms: RTT sample from the largest newly acknowledged packet, ack time
// on the local clock or (with a peer time) on the peer's clock moved by the first offset seen.
static void recovery_ack_frame(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u32 has_peer_time,
                               u64 peer_time, u64 now) {
  CongestionController* cc = &r->cc;
  u64 sample = 0;
  u32 queue_bytes = 0;
  u64 g = 0;
  if (packet) {
    // At least 1, because a sample of 0 tells congestion_on_ack_event that there is no RTT sample.
    u64 s = now > packet->send_time ? now - packet->send_time : 1;
    rtt_update(&r->rtt, s, ack_delay, now);
    sample = s >= ack_delay + r->rtt.min_rtt ? s - ack_delay : s;
    if (sample == 0) sample = 1;
    g = qx_min_u64(ack_delay, s);
    queue_bytes = packet->queue_bytes;
  }
  u64 ack_time = now - qx_min_u64(g, now);
  if (has_peer_time) {
    u64 t = peer_time - qx_min_u64(g, peer_time);
    if (!cc->clock_offset_set) {
      // The first offset makes the peer's time agree with the local estimate. Local 5000000
      // against peer 2000000 gives 3000000, and a later peer time of 2100000 then maps to 5100000
      // however late the frame is handled here. A negative offset also works, through unsigned
      // wraparound in the addition.
      cc->clock_offset = (i64)(now - qx_min_u64(g, now)) - (i64)t;
      cc->clock_offset_set = 1;
    }
    ack_time = t + (u64)cc->clock_offset;
  }
  congestion_on_ack_event(cc, &r->rtt, now, ack_time, sample, queue_bytes, r->max_ack_delay);
}

void recovery_on_ack_frame(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u64 now) {
  recovery_ack_frame(r, packet, ack_delay, 0, 0, now);
}

void recovery_on_ack_frame_stamped(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u32 has_peer_time,
                                   u64 peer_time, u64 now) {
  recovery_ack_frame(r, packet, ack_delay, has_peer_time, peer_time, now);
}

void recovery_on_ack_frame_peer_time(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u64 peer_time,
                                     u64 now) {
  recovery_ack_frame(r, packet, ack_delay, 1, peer_time, now);
}

void recovery_on_lost(NetRecovery* r, const NetSentPacket* packet, u64 now) {
  CongestionController* cc = &r->cc;
  cc->bytes_in_flight -= qx_min_u64(packet->size, cc->bytes_in_flight);
  // Packets sent before the last detected acknowledgement stall are left out of the loss ratio,
  // but they still leave the bytes in flight.
  if (packet->send_time >= cc->loss_count_start) cc->lost_bytes += packet->size;
  congestion_on_loss(cc, packet->send_time, now);
}

void recovery_on_discarded(NetRecovery* r, const NetSentPacket* packet) {
  // Discarded bytes count neither as delivered nor as lost.
  r->cc.bytes_in_flight -= qx_min_u64(packet->size, r->cc.bytes_in_flight);
}

void recovery_collapse_window(NetRecovery* r) {
  CongestionController* cc = &r->cc;
  if (cc->algorithm == CONGESTION_RATE) return;
  // ssthresh is kept, so slow start can carry the window back up to it.
  cc->window = 2 * (u64)cc->max_datagram_size;
  cc->in_recovery = 0;
  cc->cubic_epoch_start = 0;
}

void recovery_on_app_limited(NetRecovery* r) {
  // The mark covers what is in flight now. It is cleared once delivered passes it, and packets
  // sent until then are flagged application-limited. Zero means no mark, hence the fallback to 1.
  u64 mark = r->cc.delivered + r->cc.bytes_in_flight;
  r->cc.app_limited_until = mark ? mark : 1;
}

u64 recovery_send_allowance(const NetRecovery* r, u64 now, u64 horizon) {
  return congestion_send_allowance(&r->cc, &r->rtt, now, horizon);
}

u64 recovery_next_send_time(const NetRecovery* r, u64 now) {
  const CongestionController* cc = &r->cc;
  if (cc->bytes_in_flight >= cc->window) return 0;
  u64 rate = congestion_pacing_rate(cc, &r->rtt);
  i64 budget = pacing_budget(cc, &r->rtt, now);
  if (budget > 0 || rate == 0) return 0;
  u64 debt = (u64)(-budget);
  // Rounds the repayment time up and adds one microsecond, so the budget is above zero at that
  // moment. A debt of 3000 at 1000000 bytes/s gives now + 3001.
  return now + (rate + debt * 1000000 + 999999) / rate;
}

u64 recovery_pto(const NetRecovery* r) {
  // Before any sample this is 333000 + 666000 plus the ack delay.
  return r->rtt.smoothed_rtt + qx_max_u64(4 * r->rtt.rtt_variance, 1000) + r->max_ack_delay;
}

u32 recovery_set_datagram_size(NetRecovery* r, u32 size) {
  CongestionController* cc = &r->cc;
  if (size <= cc->max_datagram_size) return cc->max_datagram_size;
  // The division drops a partial datagram: a window of 12500 at size 1200 is 10 datagrams, so size
  // 1400 gives 14000.
  cc->window = (u64)size * (cc->window / cc->max_datagram_size);
  cc->max_datagram_size = size;
  return size;
}
