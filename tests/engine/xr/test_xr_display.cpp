// Display features of a session: the colour space, the refresh rates and the performance levels.
#include "xr_session_util.h"

namespace {

TEST_F(XrSessionTest, DisplayFeaturesAtSessionStart) {
  XrInitDesc desc = {};
  desc.headless = 1;
  ASSERT_TRUE(start(desc)) << dump();
  EXPECT_EQ(script->colour_space, XR_COLOR_SPACE_REC709_FB);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: colour space Rec.709"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: display at 72 Hz, 3 rates offered"), 1u) << dump();
  EXPECT_EQ(xr->refresh_rates[2], 120.0f);
  // Both domains at sustained high once the session runs; a second request for 50 is not sent.
  EXPECT_EQ(script->perf_level[1], 50);
  EXPECT_EQ(script->perf_level[2], 50);
  EXPECT_EQ(script->perf_calls, 2);
  xr_performance_level_set(xr, 2, 50);
  EXPECT_EQ(script->perf_calls, 2);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: gpu performance level sustained high"), 1u);
  // A GPU warning lowers only the GPU; back to normal raises it again.
  script->post_perf_domain = 2;
  script->post_perf_to_level = XR_PERF_SETTINGS_NOTIF_LEVEL_WARNING_EXT;
  xr_pump_events(xr);
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: gpu 3 notification 0 -> 25"), 1u) << dump();
  EXPECT_EQ(script->perf_level[2], 25);
  EXPECT_EQ(script->perf_level[1], 50);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: gpu performance level sustained low"), 1u);
  script->post_perf_domain = 2;
  script->post_perf_to_level = XR_PERF_SETTINGS_NOTIF_LEVEL_NORMAL_EXT;
  xr_pump_events(xr);
  EXPECT_EQ(script->perf_level[2], 50);
  // The runtime's refresh-rate change.
  script->post_refresh_rate = 90.0f;
  xr_pump_events(xr);
  EXPECT_EQ(xr->refresh_rate, 90.0f);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: display refresh rate 72 -> 90 Hz"), 1u) << dump();
}

TEST_F(XrSessionTest, TwentyRatesKeepSixteenAndNoRec709KeepsTheDefault) {
  script->refresh_rate_count = 20;
  script->no_rec709 = 1;
  XrInitDesc desc = {};
  desc.headless = 1;
  ASSERT_TRUE(start(desc)) << dump();
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: the display offers more than 16 refresh rates; the first 16 kept"), 1u) << dump();
  EXPECT_EQ(xr->refresh_rate_count, 16u);
  EXPECT_EQ(xr->refresh_rates[15], 75.0f);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: the runtime offers no Rec.709 colour space; its default stays"), 1u);
  EXPECT_EQ(script->colour_space, 0);
}

}  // namespace
