// The rate controller: a windowed maximum of the delivery rate (10 rounds) and a windowed minimum
// of the RTT (10 s); unlimited at the caller's maximum rate until a round shows a delay rise or
// heavy loss with a bottleneck, then paced at the measured bandwidth with a gain per phase.

#include "lib/quic/recovery/net_recovery.h"

#include "lib/quic/recovery/net_recovery_internal.h"

static const u64 kBandwidthWindowRounds = 10;
static const u64 kRttWindow = 10000000;
static const u64 kHighLossBytes = 65536;
// Compared with a strict greater-than, so the probe ends at 200000 microseconds or later, on the
// first acknowledgement event after that.
static const u64 kRttProbeLength = 199999;

// Keeps the best value and two later runners-up, so when the best one expires a recent replacement
// is ready without storing the whole history. A value that beats the best, or a filter whose
// newest entry has expired, restarts all three. Equal values count as beating, which refreshes
// their time.
u64 minmax_filter_update(MinMaxFilter* f, u32 keep_max, u64 w, u64 t, u64 v) {
  auto beats = [keep_max](u64 a, u64 b) { return keep_max ? a >= b : a <= b; };
  if (beats(v, f->value[0]) || t - f->time[2] > w) {
    minmax_filter_reset(f, t, v);
    return v;
  }
  if (beats(v, f->value[1])) {
    f->time[1] = f->time[2] = t;
    f->value[1] = f->value[2] = v;
  } else if (beats(v, f->value[2])) {
    f->time[2] = t;
    f->value[2] = v;
  }
  u64 d = t - f->time[0];
  // The best value has expired: the runners-up move up one place and the new value becomes the
  // last. The second check covers a runner-up that is itself too old.
  if (d > w) {
    f->time[0] = f->time[1];
    f->value[0] = f->value[1];
    f->time[1] = f->time[2];
    f->value[1] = f->value[2];
    f->time[2] = t;
    f->value[2] = v;
    if (t - f->time[0] > w) {
      f->time[0] = f->time[1];
      f->value[0] = f->value[1];
      f->time[1] = t;
      f->value[1] = v;
    }
  } else if (f->time[1] == f->time[0] && d > w / 4) {
    f->time[1] = f->time[2] = t;
    f->value[1] = f->value[2] = v;
  } else if (f->time[2] == f->time[1] && d > w / 2) {
    f->time[2] = t;
    f->value[2] = v;
  }
  return f->value[0];
}

void minmax_filter_reset(MinMaxFilter* f, u64 t, u64 v) {
  for (u32 i = 0; i < 3; i++) {
    f->time[i] = t;
    f->value[i] = v;
  }
}

static u64 rate_base_rtt(const CongestionController* cc) { return cc->rtt_filter.value[0]; }

static u64 rate_queue_rate(const CongestionController* cc) {
  // The same rate that pacing_queue_bytes drains at, so bytes recorded at send time convert back
  // to a matching delay.
  return cc->limited ? cc->bandwidth : cc->max_pacing_rate;
}

// Time the round-minimum packet's own queue share takes at the queue rate.
static u64 rate_own_queue_time(const CongestionController* cc) {
  u64 rate = rate_queue_rate(cc);
  return rate ? net_mul_div(cc->round_min_queue_bytes, 1000000, rate) : 0;
}

// How far a round's minimum RTT may exceed the base before it counts as a delay rise. With jitter
// 2000 and 6000 bytes queued at 1000000 bytes/s the margin is 28000 microseconds.
u64 rate_delay_margin(const CongestionController* cc) { return cc->jitter + rate_own_queue_time(cc) + 20000; }

// Sets the bandwidth, upwards as well as down. The filter is reset with it, because otherwise an
// older maximum would bring the previous rate back at the next round end. The stored round also
// stops the rate look-back from reaching behind the change.
static void rate_cut(CongestionController* cc, u64 rate) {
  cc->bandwidth = rate;
  minmax_filter_reset(&cc->bandwidth_filter, cc->round_count, rate);
  cc->filter_reset_round = cc->round_count;
}

static void rate_start_probe(CongestionController* cc, u64 now) {
  // Counting restarts here so that the end of the probe can compare the bytes sent with what the
  // bandwidth would have carried.
  cc->sent_bytes = 0;
  cc->probe_start_time = now;
  cc->probe_base_bandwidth = cc->bandwidth;
  cc->phase = RATE_PHASE_PROBE;
}

static void rate_back_off(CongestionController* cc, u64 now) {
  cc->phase = RATE_PHASE_BACK_OFF;
  // With no reference, the next round that still shows a delay rise merely records its minimum
  // instead of judging a trend.
  cc->prev_round_min = -1;
  cc->phase_change_time = now;
}

// Extra probing gain in 1/1024 units, amounting to about 25 ms of data per base RTT. A base of
// 200000 gives 128 (12.5%); at 100000 and below the cap of 256 (25%) applies.
static u64 rate_probe_headroom(u64 base) { return qx_min_u64(25600000 / qx_max_u64(base, 1), 256); }

// Judges the finished round and moves the phase machine. It runs while the round's rate, minimum
// RTT and count are still in place, so the caller must reset them afterwards.
void rate_on_round_end(CongestionController* cc, u64 now) {
  bool high_loss = false;
  if (cc->acked_bytes + cc->lost_bytes >= kHighLossBytes) {
    // Loss is judged once 65536 bytes have been acknowledged or lost, pooling small rounds. With
    // 60000 acknowledged and 12000 lost the share is 16.7%, above the 15% limit.
    high_loss = cc->lost_bytes * 100 > (cc->acked_bytes + cc->lost_bytes) * 15;
    cc->acked_bytes = 0;
    cc->lost_bytes = 0;
  }
  u64 base = rate_base_rtt(cc);
  if (base == NET_RECOVERY_NONE) return;
  bool min_known = cc->round_min_rtt != NET_RECOVERY_NONE;
  bool delay_up = min_known && cc->round_min_rtt > base + rate_delay_margin(cc);
  bool congested = (delay_up || high_loss) && cc->round_rate != 0;
  // A stale round mixes in packets from before the last phase change, so the earlier queue delay
  // is kept.
  if (!cc->stale && min_known) {
    u64 own = rate_own_queue_time(cc);
    cc->queue_delay = net_sub_floor(cc->round_min_rtt, base + own);
  }

  if (!cc->limited) {
    // The first limit needs proof of a bottleneck or heavy loss; a delay rise alone is not enough.
    // undo_limited = 0 records that undoing this reaction means returning to the unlimited state.
    if (congested && (cc->round_bottlenecked || high_loss)) {
      cc->undo_saved = 1;
      cc->undo_limited = 0;
      cc->limited = 1;
      rate_cut(cc, cc->round_rate);
      rate_back_off(cc, now);
    }
    return;
  }

  if (delay_up && !cc->stale && cc->phase == RATE_PHASE_BACK_OFF) {
    i64 p = cc->prev_round_min;
    cc->prev_round_min = (i64)cc->round_min_rtt;
    if (p == -1) return;
    i64 diff = p - (i64)cc->round_min_rtt;
    // An eighth of the round interval separates a real trend from noise. With an interval of 80000
    // and a previous minimum of 120000, a new one of 105000 is falling fast and is left to
    // continue, while 118000 is flat and becomes the new base RTT.
    i64 g = (i64)(cc->round_interval / 8);
    if (diff >= g) return;  // the delay is falling fast
    if (diff <= -g && cc->round_bottlenecked && cc->round_rate != 0 && cc->round_rate < cc->bandwidth) {
      rate_cut(cc, cc->round_rate);
      rate_back_off(cc, now);
      return;
    }
    // The base RTT has moved: take the new one and undo the last reaction.
    minmax_filter_reset(&cc->rtt_filter, now, cc->round_min_rtt);
    // The adopted base may still contain a queue, so a later cruise round switches to half rate
    // and gives a lower minimum the chance to appear.
    cc->rtt_probe_pending = 1;
    if (cc->undo_saved) {
      cc->limited = cc->undo_limited;
      if (cc->limited == 1) rate_cut(cc, cc->saved_bandwidth);
    }
    cc->undo_saved = 0;
    cc->phase = RATE_PHASE_CRUISE;
    cc->cruise_rounds = 0;
    cc->phase_change_time = now;
    return;
  }

  if (congested) {
    // The bandwidth is saved at the first reaction of a series, so an undo goes back to the state
    // before all of them.
    if (!cc->undo_saved) {
      cc->saved_bandwidth = cc->bandwidth;
      cc->undo_saved = 1;
      cc->undo_limited = 1;
    }
    // The pacing gain is already reduced, and the effect of the first cut has to show before
    // another one is made.
    if (cc->phase == RATE_PHASE_BACK_OFF) return;
    if (cc->round_bottlenecked && cc->round_rate < cc->bandwidth) rate_cut(cc, cc->round_rate);
    rate_back_off(cc, now);
    return;
  }

  if (!delay_up) cc->undo_saved = 0;
  // Outside congestion the bandwidth follows the windowed maximum, which lets it rise as faster
  // rounds are measured.
  cc->bandwidth = cc->bandwidth_filter.value[0];
  switch (cc->phase) {
    case RATE_PHASE_BACK_OFF:
      cc->phase = RATE_PHASE_CRUISE;
      cc->cruise_rounds = 0;
      break;
    case RATE_PHASE_CRUISE:
      if (cc->rtt_probe_pending) {
        cc->rtt_probe_pending = 0;
        cc->phase = RATE_PHASE_RTT_PROBE;
        // The probe ends by elapsed time in congestion_on_ack_event, not at a round end.
        cc->rtt_probe_start = now;
      } else if (!cc->stale && cc->round_bottlenecked && cc->queue_delay > cc->jitter &&
                 cc->round_rate < cc->bandwidth) {
        rate_cut(cc, cc->round_rate);
        cc->phase_change_time = now;
      } else {
        cc->cruise_rounds++;
        // Six undisturbed cruise rounds lead to a probe for more bandwidth.
        if (cc->cruise_rounds == 6) rate_start_probe(cc, now);
      }
      break;
    case RATE_PHASE_PROBE: {
      u64 expected = net_mul_div(net_sub_floor(now, cc->probe_start_time), cc->bandwidth, 1000000);
      u64 excess = net_sub_floor(cc->sent_bytes, expected);
      // The rate reduction that drains the probe's excess within one base RTT. An excess of 5000
      // bytes with base 50000 is 100000 bytes/s; at a bandwidth of 1000000 that is 102/1024.
      u64 reduction = cc->bandwidth
                          ? net_mul_div(net_mul_div(excess, 1000000, qx_max_u64(base, 1)), 1024, cc->bandwidth)
                          : 0;
      cc->drain_reduction = qx_min_u64(reduction, rate_probe_headroom(base));
      cc->phase = RATE_PHASE_DRAIN;
      break;
    }
    case RATE_PHASE_DRAIN: {
      // Acknowledgements in this round largely belong to packets sent during the probe, so its
      // result is judged here. A queue above the jitter means the extra rate did not fit, and the
      // controller goes back to cruising.
      u64 l = rate_probe_headroom(base);
      if (cc->queue_delay > cc->jitter) {
        cc->phase = RATE_PHASE_CRUISE;
        cc->cruise_rounds = 0;
        break;
      }
      // One probe may raise the bandwidth by at most half its headroom: 256 gives 2304/2048, so
      // 1000000 becomes at most 1125000. Reaching that cap starts another probe at once.
      u64 cap = net_mul_div(l + 2048, cc->probe_base_bandwidth, 2048);
      if (cc->round_rate > cc->bandwidth) {
        rate_cut(cc, qx_min_u64(cc->round_rate, cap));
        cc->phase_change_time = now;
      }
      if (cc->round_rate >= cap) {
        rate_start_probe(cc, now);
      } else {
        cc->phase = RATE_PHASE_CRUISE;
        cc->cruise_rounds = 0;
      }
      break;
    }
    default:
      break;
  }
  if (cc->bandwidth >= cc->max_pacing_rate) {
    cc->limited = 0;
    cc->phase_change_time = now;
  }
}

void rate_update_window(CongestionController* cc, const RttEstimator* rtt) {
  u64 size = cc->max_datagram_size;
  if (!cc->limited) {
    cc->pacing_rate = cc->max_pacing_rate;
    u64 bdp = net_mul_div(rtt->smoothed_rtt + 1000, cc->max_pacing_rate, 1000000);
    cc->window = qx_max_u64(4 * size, 2 * bdp);
    return;
  }
  u64 b = rate_base_rtt(cc);
  if (b == NET_RECOVERY_NONE) b = rtt->smoothed_rtt;
  u64 gain;
  switch (cc->phase) {
    case RATE_PHASE_BACK_OFF: gain = 768; break;
    // A standing queue lowers the cruise gain: a delay of 10000 on a base of 50000 gives 1024 -
    // 102 = 922, and it goes no lower than 768.
    case RATE_PHASE_CRUISE: gain = 1024 - qx_min_u64(net_mul_div(cc->queue_delay, 512, qx_max_u64(b, 1)), 256); break;
    case RATE_PHASE_PROBE: gain = 1024 + rate_probe_headroom(b); break;
    case RATE_PHASE_DRAIN: gain = 1024 - cc->drain_reduction; break;
    case RATE_PHASE_RTT_PROBE: gain = 512; break;
    default: gain = 1024; break;
  }
  u64 paced = net_mul_div(gain, cc->bandwidth, 1024);
  // Two datagrams per base RTT keep acknowledgements coming at a very low bandwidth; the caller's
  // maximum still takes precedence.
  u64 floor = net_mul_div(size, 2000000, qx_max_u64(b, 1000));
  cc->pacing_rate = qx_min_u64(qx_max_u64(paced, floor), cc->max_pacing_rate);
  if (cc->phase == RATE_PHASE_CRUISE || cc->phase == RATE_PHASE_PROBE || cc->phase == RATE_PHASE_DRAIN) {
    u64 span = rate_delay_margin(cc) + cc->max_ack_delay_copy + b;
    // Gains below 1024 are ignored here, so in cruise and drain the pacing rate does the slowing
    // and the window leaves room for jitter and delayed acknowledgements.
    u64 rate = net_mul_div(qx_max_u64(gain, 1024), cc->bandwidth, 1024);
    cc->window = qx_max_u64(4 * size, 2 * size + net_mul_div(span, rate, 1000000));
  } else {
    // Here the window shrinks with the gain so that the queue really empties: base 50000 at a
    // paced rate of 750000 gives 37500 bytes.
    cc->window = qx_max_u64(2 * size, net_mul_div(b, paced, 1000000));
  }
}

void congestion_on_ack_event(CongestionController* cc, const RttEstimator* rtt, u64 now, u64 ack_time,
                             u64 rtt_sample, u32 queue_bytes, u64 max_ack_delay) {
  // Done before the algorithm check because packets sent under CUBIC and NewReno are flagged from
  // this mark too.
  if (cc->app_limited_until != 0 && cc->app_limited_until < cc->delivered) cc->app_limited_until = 0;
  if (cc->algorithm != CONGESTION_RATE) return;
  cc->max_ack_delay_copy = max_ack_delay;
  u64 t = ack_time;
  if (cc->sample_valid) {
    // Acknowledgement stalls: a gap in ack times that the send times do not explain.
    u64 base = rate_base_rtt(cc);
    if (base == NET_RECOVERY_NONE) base = rtt->smoothed_rtt;
    if (cc->last_ack_time != 0 && cc->last_ack_time < t && cc->last_ack_send_time < cc->sample_send_time) {
      // If acknowledgements are 90000 apart but their packets were sent 10000 apart, the gap is
      // 80000. With a base of 50000 and little jitter that exceeds the limit and counts as a
      // stall, and the loss counters start afresh.
      i64 gap = (i64)(t - cc->last_ack_time) - (i64)(cc->sample_send_time - cc->last_ack_send_time);
      u64 limit = qx_max_u64(qx_max_u64(20000, base), 4 * cc->jitter);
      if (gap > (i64)limit) {
        cc->stall_total += (u64)gap;
        cc->loss_count_start = now;
        cc->acked_bytes = 0;
        cc->lost_bytes = 0;
      }
    }
    // The same on the local clock: acknowledgements handled late against the send times of their
    // packets, whether the delay was on the path, at the peer or here (this thread not running or
    // behind its reads, which the ack times above do not show). Their RTT samples hold that wait.
    if (cc->last_ack_event_time != 0 && cc->last_ack_event_time < now &&
        cc->last_ack_send_time < cc->sample_send_time) {
      u64 local_gap = now - cc->last_ack_event_time;
      u64 limit = qx_max_u64(qx_max_u64(20000, base), 4 * cc->jitter);
      if (net_sub_floor(local_gap, cc->sample_send_time - cc->last_ack_send_time) > limit) cc->stall_end_time = now;
    }
    // Acknowledgements of older packets do not move the reference back, so reordering cannot
    // produce a false gap.
    if (cc->sample_send_time >= cc->last_ack_send_time) {
      cc->last_ack_time = t;
      cc->last_ack_event_time = now;
      cc->last_ack_send_time = cc->sample_send_time;
    }
    // Together with the next condition this keeps the unsigned delivered differences below from
    // wrapping.
    if (cc->delivered >= cc->sample_prior_delivered) {
      // The newest acknowledged packet was sent after the round began, so a full round trip has
      // passed.
      if (cc->sample_prior_delivered >= cc->round_start_delivered) {
        // A round ends.
        u64 m = net_sub_floor(t, cc->round_start_ack_time);
        u64 s = cc->stall_total - cc->round_start_stall;
        // Stall time is taken out of the interval, but at least a quarter remains: 200000 with a
        // stall of 180000 becomes 50000, which keeps the rate from being wildly overestimated.
        if (s != 0) m = qx_max_u64(net_sub_floor(m, s), m / 4);
        cc->round_rate = m ? net_mul_div(cc->delivered - cc->round_start_delivered, 1000000, m) : 0;
        cc->round_interval = m;
        // Acknowledgements spread wider than their packets were sent point to a bottleneck. Sent
        // over 40000 and acknowledged over 50000 with jitter 2000, the test is 44000 < 50000.
        cc->round_bottlenecked = net_sub_floor(cc->sample_send_time, cc->round_start_send_time) + 2 * cc->jitter < m;

        // Longer look-back over the ring of round starts.
        u64 n = cc->round_count - cc->filter_reset_round;
        u32 i = 7;
        for (u32 k = 0; k < 8; k++) {
          // Picks the nearest round start at least 64 jitters back, so that jitter hardly affects
          // the rate, without crossing the last filter reset. With jitter 1000 and rounds of
          // 30000, the starts lie 30000, 60000 and 90000 back and i becomes 2.
          if (k + 1 >= n || cc->ring_ack_time[(cc->round_count - k) & 7] + 64 * cc->jitter <= t) {
            i = k;
            break;
          }
        }
        u32 e = (u32)((cc->round_count - i) & 7);
        u64 m2 = net_sub_floor(t, cc->ring_ack_time[e]);
        u64 s2 = cc->stall_total - cc->ring_stall[e];
        if (s2 != 0) m2 = qx_max_u64(net_sub_floor(m2, s2), m2 / 4);
        u64 rate2 = m2 ? net_mul_div(cc->delivered - cc->ring_delivered[e], 1000000, m2) : 0;
        // A span cut short by a recent reset must still cover 64 jitters. An application-limited
        // round shows a lower bound on the bandwidth, so it is used when it reaches the current
        // maximum.
        if (rate2 != 0 && (m2 >= 64 * cc->jitter || i + 1 < n) &&
            (cc->round_app_limited == 0 || rate2 >= cc->bandwidth_filter.value[0])) {
          minmax_filter_update(&cc->bandwidth_filter, 1, kBandwidthWindowRounds, cc->round_count, rate2);
        }
        u32 next = (u32)((cc->round_count + 1) & 7);
        cc->ring_ack_time[next] = t;
        cc->ring_delivered[next] = cc->delivered;
        cc->ring_stall[next] = cc->stall_total;

        // Must run before the count is incremented and the round fields are cleared, since it
        // reads both.
        rate_on_round_end(cc, now);

        cc->round_count++;
        cc->round_start_delivered = cc->delivered;
        cc->round_start_stall = cc->stall_total;
        cc->round_start_ack_time = t;
        cc->round_start_send_time = cc->sample_send_time;
        cc->round_min_rtt = NET_RECOVERY_NONE;
        cc->stale = 0;
        cc->round_app_limited = 1;
      }
      // Added after a possible round end, so these bytes belong to the round just started.
      cc->acked_bytes += cc->sample_acked;
      cc->round_app_limited &= cc->sample_app_limited;
      // A sample whose packet left more than a base RTT before a stall ended may hold the stall: it
      // takes no part in the delay measurement (one late round would otherwise read as a delay rise).
      bool held = cc->sample_send_time + base < cc->stall_end_time;
      if (rtt_sample != 0 && held && cc->sample_send_time < cc->phase_change_time) cc->stale = 1;
      if (rtt_sample != 0 && !held) {
        if (cc->rtt_sample_count < 2) {
          cc->rtt_sample_count++;
        } else {
          // The second difference cancels a steady slope: 50000, 52000, 54000 gives 0, while
          // 50000, 50000, 58000 gives 8000 and lifts a jitter of 0 to 500. The arithmetic is
          // signed because the swing may be smaller than the current jitter.
          i64 swing = (i64)rtt_sample - 2 * (i64)cc->last_rtt_sample + (i64)cc->prev_rtt_sample;
          if (swing < 0) swing = -swing;
          cc->jitter = (u64)((i64)cc->jitter + (swing - (i64)cc->jitter) / 16);
        }
        cc->prev_rtt_sample = cc->last_rtt_sample;
        cc->last_rtt_sample = rtt_sample;
        minmax_filter_update(&cc->rtt_filter, 0, kRttWindow, now, rtt_sample);
        if (rtt_sample < cc->round_min_rtt) {
          cc->round_min_rtt = rtt_sample;
          // The queue bytes stay paired with the minimum they came from, so the packet's own queue
          // time can be subtracted from that RTT.
          cc->round_min_queue_bytes = queue_bytes;
        }
        if (cc->sample_send_time < cc->phase_change_time) cc->stale = 1;
      }
    }
  }
  if (cc->phase == RATE_PHASE_RTT_PROBE && now - cc->rtt_probe_start > kRttProbeLength) cc->phase = RATE_PHASE_CRUISE;
  // Runs last so that the window and pacing rate reflect the phase and bandwidth just decided.
  rate_update_window(cc, rtt);
}
