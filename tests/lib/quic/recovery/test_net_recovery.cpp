#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/quic/quic_test_heap.h"
#include "lib/quic/recovery/net_recovery.h"

namespace {

NetSentPacket packet_of(u64 number, u32 size, u64 send_time) {
  NetSentPacket p = {};
  p.number = number;
  p.size = size;
  p.send_time = send_time;
  return p;
}

TEST(NetRecovery, InitialWindowsTimersAndPacing) {
  struct Case {
    u32 size;
    u64 window;
  };
  for (Case c : {Case{1200, 12000}, Case{1500, 14720}, Case{9000, 18000}}) {
    CongestionController cc;
    congestion_init(&cc, CONGESTION_CUBIC, c.size, 0, 0);
    EXPECT_EQ(cc.window, c.window) << c.size;
    EXPECT_EQ(cc.ssthresh, NET_RECOVERY_NONE);
  }

  NetRecovery r;
  recovery_init(&r, 1200, 1000000, 0, 25000);
  EXPECT_EQ(r.cc.window, 668000u);
  EXPECT_EQ(r.cc.algorithm, (u32)CONGESTION_RATE);
  EXPECT_EQ(recovery_pto(&r), 333000u + 666000u + 25000u);

  // Zero tokens, zero time elapsed: the next send is one rounded-up byte-time away.
  const u64 now = 5000000;
  r.cc.pacing_tokens = 0;
  r.cc.token_time = now;
  EXPECT_EQ(recovery_next_send_time(&r, now), now + (1000000 + 999999) / 1000000);
  // A debt of one packet waits for its bytes at the pacing rate.
  r.cc.pacing_tokens = -1200;
  EXPECT_EQ(recovery_next_send_time(&r, now), now + (1000000 + 1200ull * 1000000 + 999999) / 1000000);
  r.cc.bytes_in_flight = r.cc.window;
  EXPECT_EQ(recovery_next_send_time(&r, now), 0u);  // window full: wait for acknowledgements
  EXPECT_EQ(recovery_send_allowance(&r, now, 0), 0u);
  r.cc.bytes_in_flight = 0;
  // With tokens the allowance is the budget plus the horizon's worth, capped by the burst limit.
  r.cc.pacing_tokens = 0;
  EXPECT_EQ(recovery_send_allowance(&r, now, 2000), 2000u);
  EXPECT_EQ(recovery_send_allowance(&r, now + 1000000, 0), pacing_burst_limit(&r.cc));
  EXPECT_EQ(pacing_burst_limit(&r.cc), 2400u);  // max(rate / 1000, 2 datagrams), unlimited

  // Sending pays for the packet and counts it in flight.
  NetSentPacket p = packet_of(1, 1200, 0);
  r.cc.pacing_tokens = 3600;  // above the burst limit of 2400: the budget is capped first
  recovery_on_sent(&r, &p, now);
  EXPECT_EQ(r.cc.bytes_in_flight, 1200u);
  EXPECT_EQ(r.cc.pacing_tokens, 1200);
  EXPECT_EQ(p.send_time, now);
  EXPECT_EQ(p.ack_eliciting, 1);
  EXPECT_EQ(p.in_flight, 1);
  EXPECT_EQ(p.queue_bytes, 1200u);

  // A larger datagram size rescales the window in whole datagrams; a smaller one changes nothing.
  r.cc.window = 12500;
  EXPECT_EQ(recovery_set_datagram_size(&r, 1000), 1200u);
  EXPECT_EQ(r.cc.window, 12500u);
  EXPECT_EQ(recovery_set_datagram_size(&r, 1400), 1400u);
  EXPECT_EQ(r.cc.window, 1400u * 10);
}

TEST(NetRecovery, RttEstimator) {
  RttEstimator rtt = {};
  rtt.smoothed_rtt = 333000;
  rtt.rtt_variance = 166500;
  rtt_update(&rtt, 100000, 5000, 10);
  EXPECT_EQ(rtt.smoothed_rtt, 100000u);
  EXPECT_EQ(rtt.rtt_variance, 50000u);
  EXPECT_EQ(rtt.min_rtt, 100000u);
  EXPECT_EQ(rtt.first_sample_time, 10u);
  // The ack delay comes off only when the sample stays at or above the minimum.
  rtt_update(&rtt, 120000, 10000, 20);
  EXPECT_EQ(rtt.smoothed_rtt, (110000u + 7 * 100000u) / 8);
  EXPECT_EQ(rtt.rtt_variance, (10000u + 3 * 50000u) / 4);
  rtt_update(&rtt, 101000, 10000, 30);
  EXPECT_EQ(rtt.latest_rtt, 101000u);
  EXPECT_EQ(rtt.min_rtt, 100000u);
}

TEST(NetRecovery, RecoveryPeriodsWindowFloorAndUnderuse) {
  for (u32 algorithm : {(u32)CONGESTION_CUBIC, (u32)CONGESTION_NEWRENO}) {
    NetRecovery r;
    recovery_init(&r, 1200, 0, 0, 25000);
    congestion_init(&r.cc, algorithm, 1200, 0, 0);
    r.cc.window = 100000;
    r.cc.bytes_in_flight = 100000;
    NetSentPacket lost = packet_of(1, 1200, 1000);
    recovery_on_lost(&r, &lost, 2000);
    u64 cut = r.cc.window;
    EXPECT_EQ(cut, algorithm == CONGESTION_NEWRENO ? 50000u : 70000u);
    EXPECT_EQ(r.cc.ssthresh, cut);
    // A second loss of a packet sent before the recovery began does not cut again.
    NetSentPacket lost2 = packet_of(2, 1200, 2000);
    recovery_on_lost(&r, &lost2, 3000);
    EXPECT_EQ(r.cc.window, cut);
    // An ack of a packet sent before the recovery neither grows the window nor ends recovery.
    NetSentPacket old = packet_of(3, 1200, 1500);
    recovery_on_acked(&r, &old, 4000);
    EXPECT_EQ(r.cc.window, cut);
    EXPECT_EQ(r.cc.in_recovery, 1u);
    // One sent after it ends the recovery; the next loss cuts again.
    NetSentPacket fresh = packet_of(4, 1200, 2500);
    recovery_on_acked(&r, &fresh, 5000);
    EXPECT_EQ(r.cc.in_recovery, 0u);
    // The window never grows while it is underused.
    u64 before = r.cc.window;
    r.cc.window_underused = 1;
    NetSentPacket grow = packet_of(5, 1200, 4500);
    recovery_on_acked(&r, &grow, 6000);
    EXPECT_EQ(r.cc.window, before);
    r.cc.window_underused = 0;
    // Cuts stop at two datagrams.
    for (u64 i = 0; i < 20; i++) {
      NetSentPacket l = packet_of(10 + i, 1200, 10000 + 1000 * i);
      recovery_on_lost(&r, &l, 10500 + 1000 * i);
    }
    EXPECT_EQ(r.cc.window, 2400u);
    // Persistent congestion collapses to two datagrams and clears the epoch.
    r.cc.window = 50000;
    recovery_collapse_window(&r);
    EXPECT_EQ(r.cc.window, 2400u);
    EXPECT_EQ(r.cc.cubic_epoch_start, 0u);
  }
  // The rate controller ignores losses apart from counting their bytes.
  NetRecovery r;
  recovery_init(&r, 1200, 1000000, 0, 0);
  u64 window = r.cc.window;
  NetSentPacket l = packet_of(1, 1200, 10);
  r.cc.bytes_in_flight = 1200;
  recovery_on_lost(&r, &l, 20);
  EXPECT_EQ(r.cc.window, window);
  EXPECT_EQ(r.cc.lost_bytes, 1200u);
  EXPECT_EQ(r.cc.bytes_in_flight, 0u);
  recovery_collapse_window(&r);
  EXPECT_EQ(r.cc.window, window);
}

// Replays one trace of acknowledgements and losses through the controller and through the
// RFC models in cc_model.py; the windows must agree after every event.
std::vector<u64> run_model(const char* algo, const std::string& trace) {
  char path[] = "/tmp/qx_cc_traceXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, trace.data(), trace.size()), (ssize_t)trace.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/lib/quic/recovery/cc_model.py " +
                    algo + " < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::vector<u64> out;
  unsigned long long w;
  while (pipe && fscanf(pipe, "%llu", &w) == 1) out.push_back(w);
  if (pipe) {
    EXPECT_EQ(pclose(pipe), 0);
  }
  unlink(path);
  return out;
}

TEST(NetRecovery, CubicAndNewRenoFollowTheRfcModels) {
  for (u32 algorithm : {(u32)CONGESTION_CUBIC, (u32)CONGESTION_NEWRENO}) {
    CongestionController cc;
    RttEstimator rtt = {};
    congestion_init(&cc, algorithm, 1200, 0, 0);
    Pcg32 rng;
    pcg32_seed(&rng, 99, algorithm);
    std::string trace;
    std::vector<u64> windows;
    u64 now = 1000000;
    u64 number = 0;
    // Acks arrive one per 400 us from a 60 ms path; a loss roughly every 900 acks, now and then
    // two close together (the second falls into the same recovery period).
    for (int i = 0; i < 6000; i++) {
      now += 400;
      rtt.smoothed_rtt = 60000 + pcg32_next(&rng) % 5000;
      if (pcg32_next(&rng) % 900 == 0) {
        u64 sent = now - 30000;
        congestion_on_loss(&cc, sent, now);
        trace += "loss " + std::to_string(sent) + " " + std::to_string(now) + "\n";
        windows.push_back(cc.window);
        if (pcg32_next(&rng) % 2) {
          now += 400;
          congestion_on_loss(&cc, now - 60000, now);
          trace += "loss " + std::to_string(now - 60000) + " " + std::to_string(now) + "\n";
          windows.push_back(cc.window);
        }
        continue;
      }
      NetSentPacket p = packet_of(++number, 1200 - (pcg32_next(&rng) % 4) * 100, now - 60000);
      cc.bytes_in_flight += p.size;
      congestion_on_packet_acked(&cc, &rtt, &p, now);
      trace += "ack " + std::to_string(p.size) + " " + std::to_string(p.send_time) + " " + std::to_string(now) + " " +
               std::to_string(rtt.smoothed_rtt) + "\n";
      windows.push_back(cc.window);
    }
    std::vector<u64> model = run_model(algorithm == CONGESTION_CUBIC ? "cubic" : "newreno", trace);
    ASSERT_EQ(model.size(), windows.size());
    u32 losses = 0;
    for (size_t i = 0; i < windows.size(); i++) {
      ASSERT_EQ(windows[i], model[i]) << "event " << i << " of algorithm " << algorithm;
      if (i && windows[i] < windows[i - 1]) losses++;
    }
    EXPECT_GE(losses, 3u);  // the trace went through several recovery periods
  }
}

TEST(NetRecovery, StreamFormTracksChunksAfterTheFirstAcknowledgement) {
  CountingHeap heap;
  counting_heap_init(&heap);
  NetRecovery r;
  recovery_init_stream(&r, 1000000, 0, 25000);
  EXPECT_EQ(r.cc.window, 668000u);
  EXPECT_EQ(r.stream_tokens, 12000);
  u64 now = 1000000;
  // Inert before the first acknowledgement: unbounded allowance, nothing tracked.
  recovery_on_stream_sent(&r, &heap.allocator, now, 5000);
  EXPECT_EQ(recovery_stream_allowance(&r, now, 0), NET_RECOVERY_NONE);
  EXPECT_EQ(r.ring_count, 0u);
  EXPECT_EQ(r.bytes_written, 5000u);
  recovery_on_stream_ack(&r, now + 1000, 5000, 0, 777);
  EXPECT_EQ(r.acknowledged_once, 1u);
  EXPECT_EQ(r.rtt.has_sample, 0u);  // the first one acknowledges nothing
  EXPECT_NE(recovery_stream_allowance(&r, now + 1000, 0), NET_RECOVERY_NONE);

  // Three chunks ending at 6000, 7000 and 8000; an ack at 7500 takes the first two only.
  for (int i = 0; i < 3; i++) recovery_on_stream_sent(&r, &heap.allocator, now + 2000 + 1000 * i, 1000);
  EXPECT_EQ(r.ring_count, 3u);
  EXPECT_EQ(r.ring_capacity, 64u);
  EXPECT_EQ(r.cc.bytes_in_flight, 3000u);
  recovery_on_stream_ack(&r, now + 50000, 7500, 2000, 40000);
  EXPECT_EQ(r.ring_count, 1u);
  EXPECT_EQ(r.cc.bytes_in_flight, 1000u);
  EXPECT_EQ(r.cc.delivered, 2000u);
  EXPECT_EQ(r.rtt.has_sample, 1u);
  EXPECT_EQ(r.rtt.latest_rtt, 50000u - 3000u);  // from the newest chunk acknowledged
  EXPECT_EQ(r.cc.clock_offset_set, 1u);
  EXPECT_EQ(r.cc.clock_offset, (i64)(now + 50000) - 40000);
  EXPECT_EQ(r.cc.last_ack_time, 40000u - 2000u + (u64)r.cc.clock_offset);

  // The ring grows to 4096 chunks, after which the 4097th outstanding write merges into the newest.
  for (int i = 0; i < 4095; i++) recovery_on_stream_sent(&r, &heap.allocator, now + 60000 + i, 10);
  EXPECT_EQ(r.ring_count, 4096u);
  EXPECT_EQ(r.ring_capacity, 4096u);
  u64 in_flight = r.cc.bytes_in_flight;
  recovery_on_stream_sent(&r, &heap.allocator, now + 70000, 77);
  EXPECT_EQ(r.ring_count, 4096u);
  const NetSentPacket* newest = &r.chunk_ring[(r.ring_head + r.ring_count - 1) % r.ring_capacity];
  EXPECT_EQ(newest->size, 87u);
  EXPECT_EQ(newest->number, r.bytes_written);
  EXPECT_EQ(r.cc.bytes_in_flight, in_flight + 77);
  // Everything acknowledged: nothing left in flight.
  recovery_on_stream_ack(&r, now + 120000, r.bytes_written, 0, 100000);
  EXPECT_EQ(r.ring_count, 0u);
  EXPECT_EQ(r.cc.bytes_in_flight, 0u);
  recovery_stream_free(&r, &heap.allocator);
  EXPECT_EQ(heap.live, 0);
  EXPECT_EQ(r.ring_capacity, 0u);
}

}  // namespace
