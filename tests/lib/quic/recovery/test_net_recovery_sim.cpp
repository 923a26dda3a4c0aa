// The controllers on a simulated path: one bottleneck of a given rate with a drop-tail queue,
// a base RTT split evenly between the two directions, random loss before the queue, and a
// receiver that acknowledges every packet at once. Time moves in fixed steps on a fake clock.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/quic/recovery/net_recovery.h"

namespace {

struct PathSpec {
  u64 rate;          // bottleneck, bytes per second
  u64 base_rtt;      // microseconds
  u64 queue_bytes;   // drop-tail capacity
  u32 loss_per_mil;  // random loss before the queue
};

struct SimResult {
  f64 link_use;     // delivered bytes / what the link could carry, in the measured span
  u64 queue_p50;    // queueing delay of the packets that crossed, microseconds
  u64 queue_p95;
  u32 limited_seen;  // the rate controller was limited at some point of the measured span
};

struct SimPacket {
  NetSentPacket head;
  u32 acked;
  u32 lost;
};

struct SimAck {
  u64 arrive;
  u64 number;
  u64 departure;  // when it left the bottleneck
};

const u32 kSize = 1200;

SimResult simulate(u32 algorithm, u64 max_rate, const PathSpec& path, u64 seconds, u64 warmup_s) {
  NetRecovery r;
  recovery_init(&r, kSize, max_rate, 0, 0);
  if (algorithm != CONGESTION_RATE) congestion_init(&r.cc, algorithm, kSize, 0, 0);
  Pcg32 rng;
  pcg32_seed(&rng, 1234, algorithm * 10 + path.loss_per_mil);

  std::deque<SimPacket> outstanding;  // in number order; front is the oldest not yet settled
  std::deque<SimAck> acks;
  std::vector<u64> queue_delays;
  u64 next_number = 1, largest_acked = 0;
  u64 link_free_at = 0;
  u64 delivered_measured = 0;
  u32 limited_seen = 0;
  const u64 step = 100;
  const u64 end = seconds * 1000000, warmup = warmup_s * 1000000;
  const u64 service = kSize * 1000000 / path.rate;

  for (u64 now = step; now <= end; now += step) {
    // Acknowledgements that arrived by now, one ack event each.
    bool acked_any = false;
    while (!acks.empty() && acks.front().arrive <= now) {
      SimAck a = acks.front();
      acks.pop_front();
      // The deque holds consecutive numbers from its front on.
      if (outstanding.empty() || a.number < outstanding.front().head.number) continue;
      SimPacket* p = &outstanding[a.number - outstanding.front().head.number];
      if (p->lost) continue;  // declared lost earlier: the late ack is ignored
      acked_any = true;
      if (a.departure >= warmup) delivered_measured += kSize;
      recovery_reset_rate_sample(&r);
      p->acked = 1;
      recovery_on_acked(&r, &p->head, now);
      recovery_on_ack_frame(&r, &p->head, 0, now);
      largest_acked = std::max(largest_acked, a.number);
    }
    // Loss detection: packet threshold 3, time threshold 9/8 RTT, and a tail timer.
    u64 rtt_bound = std::max(r.rtt.smoothed_rtt, r.rtt.latest_rtt) * 9 / 8;
    for (SimPacket& q : outstanding) {
      if (!acked_any && now % 10000 != 0) break;
      if (q.acked || q.lost) continue;
      bool before_largest = q.head.number < largest_acked;
      if ((before_largest && (q.head.number + 3 <= largest_acked || now - q.head.send_time > rtt_bound)) ||
          now - q.head.send_time > 2 * recovery_pto(&r)) {
        q.lost = 1;
        recovery_on_lost(&r, &q.head, now);
      }
    }
    while (!outstanding.empty() && (outstanding.front().acked || outstanding.front().lost)) outstanding.pop_front();

    // Send what the window and pacing allow.
    while (recovery_send_allowance(&r, now, 0) >= kSize) {
      SimPacket p = {};
      p.head.number = next_number++;
      p.head.size = kSize;
      recovery_on_sent(&r, &p.head, now);
      outstanding.push_back(p);
      if (pcg32_next(&rng) % 1000 < path.loss_per_mil) continue;
      u64 backlog_us = link_free_at > now ? link_free_at - now : 0;
      u64 backlog = backlog_us * path.rate / 1000000;
      if (backlog + kSize > path.queue_bytes) continue;  // tail drop
      u64 departure = std::max(now, link_free_at) + service;
      link_free_at = departure;
      if (now >= warmup) queue_delays.push_back(backlog_us);
      acks.push_back({departure + path.base_rtt, p.head.number, departure});
    }
    if (now >= warmup && r.cc.limited) limited_seen = 1;
  }
  SimResult res = {};
  // Counted at the receiver by the time each packet left the bottleneck (acks still in the air at
  // the end leave a sliver uncounted).
  f64 capacity = (f64)path.rate * (f64)(end - warmup) / 1e6;
  res.link_use = (f64)delivered_measured / capacity;
  std::sort(queue_delays.begin(), queue_delays.end());
  if (!queue_delays.empty()) {
    res.queue_p50 = queue_delays[queue_delays.size() / 2];
    res.queue_p95 = queue_delays[queue_delays.size() * 95 / 100];
  }
  res.limited_seen = limited_seen;
  return res;
}

TEST(NetRecoverySim, ControllersOnATwentyMegabitPath) {
  // 20 Mbit/s, 50 ms base RTT, a queue of four bandwidth-delay products.
  const u64 rate = 2500000, base_rtt = 50000;
  const u64 bdp = rate * base_rtt / 1000000;
  const char* names[] = {"cubic", "newreno", "rate"};
  for (u32 loss : {0u, 10u}) {
    PathSpec path = {rate, base_rtt, 4 * bdp, loss};
    for (u32 algorithm : {(u32)CONGESTION_CUBIC, (u32)CONGESTION_NEWRENO, (u32)CONGESTION_RATE}) {
      SimResult res = simulate(algorithm, 2 * rate, path, 40, 10);
      printf("%-8s loss %.1f%%: link use %.1f%%, queueing p50 %.1f ms, p95 %.1f ms%s\n", names[algorithm],
             loss / 10.0, 100 * res.link_use, res.queue_p50 / 1000.0, res.queue_p95 / 1000.0,
             algorithm == CONGESTION_RATE ? (res.limited_seen ? ", limited" : ", unlimited") : "");
      EXPECT_LE(res.link_use, 1.0001);
      if (algorithm == CONGESTION_CUBIC && loss == 0) {
        EXPECT_GE(res.link_use, 0.90);
      }
      if (algorithm == CONGESTION_RATE) {
        EXPECT_TRUE(res.limited_seen);
        EXPECT_GE(res.link_use, 0.80) << "loss " << loss;
        EXPECT_LT(res.queue_p95, base_rtt) << "loss " << loss;
      }
    }
  }
}

TEST(NetRecoverySim, RateControllerBelowTheLinkStaysUnlimited) {
  // A maximum rate under the bottleneck never builds a queue, so nothing signals congestion.
  const u64 rate = 2500000;
  PathSpec path = {rate, 50000, 4 * 125000, 0};
  SimResult res = simulate(CONGESTION_RATE, 1000000, path, 10, 2);
  EXPECT_EQ(res.limited_seen, 0u);
  EXPECT_NEAR(res.link_use, 0.4, 0.01);  // exactly the maximum rate
  EXPECT_LT(res.queue_p95, 1000u);
}

}  // namespace
