// Client time synchronisation: the start from the first snapshot, the lead and the input delay,
// steering by the server's time feedback, snaps, the interpolation delay and tick, the tick wrap,
// and a server whose tick jumps by half the tick space.
#include <gtest/gtest.h>

#include <math.h>

#include "engine/netcode/net_client_time.h"
#include "engine/netcode/net_delta.h"
#include "net_test_util.h"

namespace {

struct Clock {
  NetTimeState t{};
  NetTimeSettings s = net_time_settings_default(0);
  NetTimeInput x{};
  u32 R = 60, I = 1;
  Clock(f32 rtt = 100.0f, f32 var = 10.0f) {
    x.rtt_ms = rtt;
    x.rtt_var_ms = var;
  }
  void step(f32 dt, u32 newest) {
    x.dt = dt;
    x.newest_tick = newest;
    net_time_update(&t, &s, R, I, &x);
    x.now_ms += (u32)(dt * 1000.0f);
  }
};

TEST(NetClientTime, TicksSkipZeroBothWays) {
  EXPECT_EQ(net_tick_forward(4294967295u, 1), 1u);
  EXPECT_EQ(net_tick_forward(1, -1), 4294967295u);
  EXPECT_EQ(net_tick_back(2, 2), 4294967295u);
  EXPECT_EQ(net_tick_back(10, 0), 10u);
  EXPECT_EQ(net_tick_forward(4294967290u, 10), 5u);
}

TEST(NetClientTime, TheFirstSnapshotStartsBothClocks) {
  Clock c;
  c.step(0.0f, 0);
  EXPECT_EQ(c.t.started, 0u);
  c.step(0.0f, 1000);
  EXPECT_EQ(c.t.input_delay, 0u);
  EXPECT_EQ(c.t.predicted_tick, 1008u);
  EXPECT_FLOAT_EQ(c.t.interp_delay_ticks, 2.02f);
  EXPECT_EQ(c.t.interp_tick, 998u);
  EXPECT_NEAR(c.t.arrival_period_ms, 16.667f, 0.01f);

  Clock slow(600.0f, 0.0f);  // rtt_ticks 36, lead 38, max_lead 30
  slow.step(0.0f, 1000);
  EXPECT_EQ(slow.t.input_delay, 8u);
  EXPECT_EQ(slow.t.predicted_tick, 1030u);

  Clock delayed(16.0f, 0.0f);
  delayed.s.min_input_delay = 3;
  delayed.step(0.0f, 1000);
  EXPECT_EQ(delayed.t.input_delay, 3u);
  EXPECT_EQ(delayed.t.predicted_tick, 1000u + 3 - 3);  // lead 2 + 1, less the input delay
}

TEST(NetClientTime, FeedbackRunsThePredictedTickFastUntilTheRoundTripCatchesUp) {
  Clock c(100.0f, 0.0f);
  c.x.feedback_valid = 1;
  c.x.feedback = 0.0f;
  c.step(0.0f, 1000);
  u32 start = c.t.predicted_tick;
  c.step(1.0f / 60.0f, 1000);
  EXPECT_NEAR(c.t.predicted_frac, 0.1f, 1e-4f);  // rate 1.1 for one tick
  f32 first = c.t.lead_adjust[1000 % 64];
  EXPECT_NEAR(first, 0.1f, 1e-4f);
  // Within one server tick slot the adjustments add up to about 2 ticks, then the rate settles.
  u32 newest = 1000;
  for (u32 i = 0; i < 60; ++i) c.step(1.0f / 60.0f, newest);
  f32 sum = 0.0f;
  for (f32 a : c.t.lead_adjust) sum += a;
  EXPECT_NEAR(sum, 2.0f, 0.1f);
  u32 before = c.t.predicted_tick;
  f32 frac = c.t.predicted_frac;
  c.step(1.0f / 60.0f, newest);
  EXPECT_NEAR((f32)(c.t.predicted_tick - before) + c.t.predicted_frac - frac, 1.0f, 0.02f);
  EXPECT_GT(c.t.predicted_tick, start);
}

TEST(NetClientTime, APredictedTickFarFromItsAimSnapsWithTheLineOnlyWithFeedback) {
  for (int feedback : {0, 1}) {
    Clock c(100.0f, 0.0f);
    c.step(0.0f, 1000);
    c.t.predicted_tick += 12;
    NetTestLog log;
    c.x.feedback_valid = (u32)feedback;
    c.x.feedback = 20.0f * 256.0f;  // an error of 10 or more: no steering by feedback
    c.step(0.0f, 1000);
    EXPECT_EQ(c.t.predicted_tick, 1008u);
    EXPECT_EQ(log.has("netcode: the predicted tick rolled back -12 ticks"), feedback == 1);
  }
  // A small feedback error steers instead of snapping.
  Clock c(100.0f, 0.0f);
  c.step(0.0f, 1000);
  c.t.predicted_tick += 12;
  c.x.feedback_valid = 1;
  c.x.feedback = -5.0f * 256.0f;
  c.step(1.0f / 60.0f, 1000);
  EXPECT_EQ(c.t.predicted_tick, 1020u);
}

TEST(NetClientTime, TheInterpolationTickTrailsTheStreamAndNeverPassesIt) {
  Clock c(0.0f, 0.0f);
  u32 tick = 500;
  c.step(0.0f, tick);
  for (u32 i = 0; i < 600; ++i) {
    c.step(1.0f / 60.0f, ++tick);
    i32 lead = (i32)(c.t.newest_tick - c.t.interp_tick);
    ASSERT_TRUE(lead > 0 || (lead == 0 && c.t.interp_frac == 0.0f)) << i;
  }
  EXPECT_NEAR(c.t.interp_delay_ticks, 2.0f, 0.01f);
  f32 behind = (f32)(c.t.server_tick - c.t.interp_tick) - c.t.interp_frac;
  EXPECT_NEAR(behind, 2.0f, 0.6f);
  // A stalled stream: the interpolation tick stops at the newest tick.
  for (u32 i = 0; i < 30; ++i) c.step(1.0f / 60.0f, tick);
  EXPECT_EQ(c.t.interp_tick, tick);
  EXPECT_EQ(c.t.interp_frac, 0.0f);
}

TEST(NetClientTime, ClocksCrossTheTickWrap) {
  Clock c(50.0f, 0.0f);
  u32 tick = 4294967295u - 20;
  c.step(0.0f, tick);
  for (u32 i = 0; i < 60; ++i) {
    tick = net_tick_forward(tick, 1);
    c.step(1.0f / 60.0f, tick);
    ASSERT_NE(c.t.interp_tick, 0u);
    ASSERT_NE(c.t.predicted_tick, 0u);
  }
  EXPECT_EQ(tick, 40u);
  EXPECT_LT(net_tick_diff(tick, c.t.interp_tick), 5);
  EXPECT_GT(net_tick_diff(c.t.predicted_tick, tick), 0);
}

TEST(NetClientTime, AServerTickJumpingByHalfTheTickSpaceIsFollowed) {
  Clock c(50.0f, 0.0f);
  u32 tick = 1000;
  c.step(0.0f, tick);
  for (u32 i = 0; i < 10; ++i) c.step(1.0f / 60.0f, ++tick);
  tick += 0x80000000u;  // the server restarted its tick base
  for (u32 i = 0; i < 5; ++i) c.step(1.0f / 60.0f, ++tick);
  EXPECT_LT(std::abs(net_tick_diff(c.t.server_tick, tick)), 3);
  EXPECT_LT(std::abs(net_tick_diff(c.t.interp_tick, tick)), 5);
  EXPECT_LT(std::abs(net_tick_diff(c.t.predicted_tick, tick)), 10);
  EXPECT_LE(std::abs((i64)c.t.server_offset), NET_TIME_OFFSET_LIMIT);
  // And back down by as much.
  tick -= 0x7FFFFFF0u;
  for (u32 i = 0; i < 5; ++i) c.step(1.0f / 60.0f, ++tick);
  EXPECT_LT(std::abs(net_tick_diff(c.t.server_tick, tick)), 3);
}

TEST(NetClientTime, DelaySettingsOutsideTheRangeAreClampedWithAWarning) {
  NetTestLog log;
  EXPECT_EQ(net_interp_delay_clamp(3.0f), 3.0f);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(net_interp_delay_clamp(0.5f), 1.0f);
  EXPECT_EQ(net_interp_delay_clamp(9.0f), 6.0f);
  EXPECT_EQ(net_interp_delay_clamp(NAN), 2.0f);
  EXPECT_TRUE(log.has("netcode: interpolation delay 9 intervals is outside 1..6; using 6"));
  EXPECT_EQ(log.lines.size(), 3u);
}

}  // namespace
