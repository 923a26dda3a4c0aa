#include <gtest/gtest.h>

#include <deque>

#include "lib/quic/recovery/net_recovery.h"

namespace {

// A limited controller in a given phase with a 50 ms base RTT and a bandwidth of 1 MB/s.
CongestionController limited_controller(u32 phase) {
  CongestionController cc;
  congestion_init(&cc, CONGESTION_RATE, 1200, 4000000, 0);
  minmax_filter_reset(&cc.rtt_filter, 0, 50000);
  cc.limited = 1;
  cc.phase = phase;
  cc.bandwidth = 1000000;
  minmax_filter_reset(&cc.bandwidth_filter, 0, 1000000);
  cc.round_rate = 1000000;
  cc.round_bottlenecked = 0;
  cc.round_min_rtt = 50000;
  cc.prev_round_min = -1;
  return cc;
}

TEST(RateController, FiltersForgetAfterTheirWindows) {
  MinMaxFilter bw = {};
  EXPECT_EQ(minmax_filter_update(&bw, 1, 10, 0, 900), 900u);
  for (u64 round = 1; round <= 10; round++) EXPECT_EQ(minmax_filter_update(&bw, 1, 10, round, 500), 900u);
  EXPECT_EQ(minmax_filter_update(&bw, 1, 10, 11, 500), 500u);  // the peak is 11 rounds old
  EXPECT_EQ(minmax_filter_update(&bw, 1, 10, 12, 950), 950u);  // a new maximum wins at once

  MinMaxFilter rtt;
  minmax_filter_reset(&rtt, 0, NET_RECOVERY_NONE);
  EXPECT_EQ(minmax_filter_update(&rtt, 0, 10000000, 1000000, 40000), 40000u);
  EXPECT_EQ(minmax_filter_update(&rtt, 0, 10000000, 6000000, 60000), 40000u);
  EXPECT_EQ(minmax_filter_update(&rtt, 0, 10000000, 11000000, 60000), 40000u);
  EXPECT_EQ(minmax_filter_update(&rtt, 0, 10000000, 11000001, 60000), 60000u);  // 10 s passed
}

TEST(RateController, HighLossNeedsEnoughBytesAndMoreThanFifteenPercent) {
  struct Case {
    u64 acked, lost;
    u32 limited_after;
  };
  const Case cases[] = {
      {1000, 60000, 0},   // under 65536 bytes in all: never high loss
      {85000, 15000, 0},  // exactly 15 %
      {84000, 16000, 1},  // 16 %
  };
  for (const Case& c : cases) {
    CongestionController cc;
    congestion_init(&cc, CONGESTION_RATE, 1200, 4000000, 0);
    minmax_filter_reset(&cc.rtt_filter, 0, 50000);
    cc.acked_bytes = c.acked;
    cc.lost_bytes = c.lost;
    cc.round_rate = 1000000;
    cc.round_min_rtt = 50000;  // no delay rise
    rate_on_round_end(&cc, 1000);
    EXPECT_EQ(cc.limited, c.limited_after) << c.acked << " acked, " << c.lost << " lost";
    if (c.limited_after) {
      EXPECT_EQ(cc.bandwidth, 1000000u);
      EXPECT_EQ(cc.phase, (u32)RATE_PHASE_BACK_OFF);
    }
  }
}

TEST(RateController, DelayRiseNeedsABottleneckToLimit) {
  CongestionController cc;
  congestion_init(&cc, CONGESTION_RATE, 1200, 4000000, 0);
  minmax_filter_reset(&cc.rtt_filter, 0, 50000);
  cc.round_rate = 1000000;
  cc.round_min_rtt = 50000 + 20000 + 5000;  // above base + margin
  cc.round_bottlenecked = 0;
  rate_on_round_end(&cc, 1000);
  EXPECT_EQ(cc.limited, 0u);
  cc.round_bottlenecked = 1;
  rate_on_round_end(&cc, 2000);
  EXPECT_EQ(cc.limited, 1u);
  EXPECT_EQ(cc.undo_limited, 0u);
  EXPECT_EQ(cc.bandwidth, 1000000u);

  // Unlimited, no signal: the maximum rate and two BDPs at it (plus 1 ms).
  CongestionController free_cc;
  congestion_init(&free_cc, CONGESTION_RATE, 1200, 2000000, 0);
  RttEstimator rtt = {};
  rtt.smoothed_rtt = 40000;
  rate_update_window(&free_cc, &rtt);
  EXPECT_EQ(free_cc.pacing_rate, 2000000u);
  EXPECT_EQ(free_cc.window, 2 * (41000ull * 2000000 / 1000000));
}

TEST(RateController, CruiseProbeDrainAndTheRttProbe) {
  CongestionController cc = limited_controller(RATE_PHASE_CRUISE);
  RttEstimator rtt = {};
  rtt.smoothed_rtt = 50000;
  for (int round = 0; round < 5; round++) rate_on_round_end(&cc, 1000 * round);
  EXPECT_EQ(cc.phase, (u32)RATE_PHASE_CRUISE);
  rate_on_round_end(&cc, 6000);  // the sixth quiet round starts a probe
  EXPECT_EQ(cc.phase, (u32)RATE_PHASE_PROBE);
  rate_update_window(&cc, &rtt);
  // 25600000 / 50000 = 512, capped at 256: gain 1.25.
  EXPECT_EQ(cc.pacing_rate, 1280u * 1000000 / 1024);
  cc.sent_bytes = 0;  // nothing beyond the expected bytes: no drain reduction
  rate_on_round_end(&cc, 56000);
  EXPECT_EQ(cc.phase, (u32)RATE_PHASE_DRAIN);
  EXPECT_EQ(cc.drain_reduction, 0u);

  // A base-RTT of 200 ms makes the probe gain 1 + 25 ms / 200 ms.
  CongestionController slow = limited_controller(RATE_PHASE_PROBE);
  minmax_filter_reset(&slow.rtt_filter, 0, 200000);
  rate_update_window(&slow, &rtt);
  EXPECT_EQ(slow.pacing_rate, (1024u + 128) * 1000000 / 1024);

  // The RTT probe halves the gain and ends with the first ack 200 ms after its start.
  CongestionController probe = limited_controller(RATE_PHASE_CRUISE);
  probe.rtt_probe_pending = 1;
  rate_on_round_end(&probe, 1000000);
  EXPECT_EQ(probe.phase, (u32)RATE_PHASE_RTT_PROBE);
  rate_update_window(&probe, &rtt);
  EXPECT_EQ(probe.pacing_rate, 500000u);
  congestion_on_ack_event(&probe, &rtt, 1000000 + 199999, 0, 0, 0, 0);
  EXPECT_EQ(probe.phase, (u32)RATE_PHASE_RTT_PROBE);
  congestion_on_ack_event(&probe, &rtt, 1000000 + 200000, 0, 0, 0, 0);
  EXPECT_EQ(probe.phase, (u32)RATE_PHASE_CRUISE);
}

TEST(RateController, ABaseRttChangeInBackOffUndoesTheReaction) {
  // From limited cruise: a congested round saves the bandwidth and backs off; two rounds of a
  // steady raised minimum then show the path's RTT moved, and the saved bandwidth returns.
  CongestionController cc = limited_controller(RATE_PHASE_CRUISE);
  cc.round_min_rtt = 90000;
  cc.round_bottlenecked = 1;
  cc.round_rate = 700000;
  cc.round_interval = 90000;
  rate_on_round_end(&cc, 1000);
  EXPECT_EQ(cc.phase, (u32)RATE_PHASE_BACK_OFF);
  EXPECT_EQ(cc.bandwidth, 700000u);
  EXPECT_EQ(cc.saved_bandwidth, 1000000u);
  cc.round_bottlenecked = 0;
  rate_on_round_end(&cc, 2000);  // first back-off round only records the minimum
  EXPECT_EQ(cc.prev_round_min, 90000);
  rate_on_round_end(&cc, 3000);
  EXPECT_EQ(cc.phase, (u32)RATE_PHASE_CRUISE);
  EXPECT_EQ(cc.bandwidth, 1000000u);
  EXPECT_EQ(cc.limited, 1u);
  EXPECT_EQ(cc.rtt_filter.value[0], 90000u);
  EXPECT_EQ(cc.rtt_probe_pending, 1u);

  // From unlimited: the same sequence returns to unlimited mode.
  CongestionController un;
  congestion_init(&un, CONGESTION_RATE, 1200, 4000000, 0);
  minmax_filter_reset(&un.rtt_filter, 0, 50000);
  un.round_min_rtt = 90000;
  un.round_bottlenecked = 1;
  un.round_rate = 700000;
  un.round_interval = 90000;
  un.prev_round_min = -1;
  rate_on_round_end(&un, 1000);
  EXPECT_EQ(un.limited, 1u);
  un.round_bottlenecked = 0;
  rate_on_round_end(&un, 2000);
  rate_on_round_end(&un, 3000);
  EXPECT_EQ(un.limited, 0u);
  EXPECT_EQ(un.phase, (u32)RATE_PHASE_CRUISE);
}

TEST(RateController, AStallOnThisSideDoesNotReadAsADelayRise) {
  // A steady flow: a packet every 200 us over a 150 us path, each acknowledged by the peer on
  // arrival (its clock 7 s ahead of ours). Right after the second send the sender's own thread
  // stops for 30 ms: the acknowledgement that arrived meanwhile waits in its socket, so the second
  // RTT sample is late (too early to move the jitter) and alone in its round, which reads as
  // bottlenecked on the peer's clock when the peer takes 40 us longer over the first packet after
  // the pause. The path never changed: the
  // controller stays unlimited at its maximum rate, with ack times on the peer's clock or the local
  // one.
  const u64 max_rate = 100000000, one_way = 75, stall_start = 410, stall_end = 30400;
  struct InFlight {
    u64 handled_at;
    u64 peer_time;
    NetSentPacket packet;
  };
  for (u32 peer_clock : {1u, 0u}) {
    NetRecovery r;
    recovery_init(&r, 1200, max_rate, 0, 0);
    std::deque<InFlight> acks;
    u64 next_number = 1, late_samples = 0;
    u32 limited_seen = 0;
    for (u64 now = 100; now <= 100000; now += 10) {
      if (now > stall_start && now < stall_end) continue;  // the sender's thread is not running
      while (!acks.empty() && acks.front().handled_at <= now) {
        InFlight a = acks.front();
        acks.pop_front();
        if (now - a.packet.send_time > 20000) late_samples++;
        recovery_reset_rate_sample(&r);
        recovery_on_acked(&r, &a.packet, now);
        recovery_on_ack_frame_stamped(&r, &a.packet, 0, peer_clock, a.peer_time, now);
      }
      if (now % 200 == 0) {
        NetSentPacket p = {};
        p.number = next_number++;
        p.size = 1200;
        recovery_on_sent(&r, &p, now);
        const u64 extra = now == stall_end ? 40 : 0;
        acks.push_back({now + 2 * one_way + extra, now + one_way + extra + 7000000, p});
      }
      limited_seen |= r.cc.limited;
    }
    EXPECT_EQ(late_samples, 1u) << "peer clock " << peer_clock;
    EXPECT_EQ(limited_seen, 0u) << "peer clock " << peer_clock;
    EXPECT_EQ(r.cc.pacing_rate, max_rate) << "peer clock " << peer_clock;
    EXPECT_EQ(r.cc.rtt_filter.value[0], 2 * one_way) << "peer clock " << peer_clock;
    EXPECT_LT(r.cc.jitter, 100u) << "peer clock " << peer_clock;  // the late sample moved no jitter
  }
}

}  // namespace
