// Console overrides: button names and held buttons with their edges, the typed head pose (and
// its refusal of non-finite fields), the override's eyes, and events raised by name.
#include <math.h>

#include "xr_session_util.h"

namespace {

TEST(XrOverride, ButtonNames) {
  struct Case {
    const char* name;
    u32 bit;
  } cases[] = {{"trigger", 0x1}, {"squeeze_touch", 0x8}, {"menu", 0x2000}, {"pinch_ready", 0x4000},
               {"Trigger", 0},   {"trig", 0},            {"trigger ", 0},  {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(xr_button_bit(c.name, (u32)strlen(c.name)), c.bit) << c.name;
  EXPECT_EQ(xr_button_bit("trigger_touch", 7), 0x1u);  // counted, not NUL-terminated
  EXPECT_EQ(xr_button_bit(nullptr, 0), 0u);
}

TEST(XrOverride, PoseText) {
  XrPoseOverride p = {};
  ASSERT_TRUE(xr_parse_pose("0,1.6,0", &p));
  EXPECT_FLOAT_EQ(p.position[1], 1.6f);
  EXPECT_FLOAT_EQ(p.orientation[3], 1.0f);
  EXPECT_EQ(p.ipd, 0.0f);
  ASSERT_TRUE(xr_parse_pose("0,1.6,0,90", &p));
  EXPECT_NEAR(p.orientation[1], sqrtf(0.5f), 1e-6f);
  EXPECT_NEAR(p.orientation[3], sqrtf(0.5f), 1e-6f);
  ASSERT_TRUE(xr_parse_pose(" 1, 2 ,3,0,-90", &p));
  EXPECT_NEAR(p.orientation[0], -sqrtf(0.5f), 1e-6f);  // pitch about +X
  for (const char* bad : {"1,2", "1,2,3,4,5,6", "1,,3", ",1,2,3", "1,2,3,", "", "x,1,2", "nan,0,0", "inf,0,0",
                          "0,1e39,0", "0,1.6,0,1e39", "0,0,-1e40", "0,1.6,0,90,nan"})
    EXPECT_FALSE(xr_parse_pose(bad, &p)) << bad;
}

TEST_F(XrSessionTest, HeldButtonsGiveOneEdgeEach) {
  XrInitDesc desc = {};
  desc.headless = 1;
  ASSERT_TRUE(start(desc)) << dump();
  xr_set_button_override(xr, 0, xr_button_bit("trigger", 7), true);
  xr_set_button_override(xr, 2, 0x1, true);  // no third hand: ignored
  ASSERT_TRUE(frame(false));
  const XrHandState* left = xr_hand_state(xr, 0);
  EXPECT_EQ(left->buttons, 0x1u);
  EXPECT_EQ(left->pressed, 0x1u);
  EXPECT_EQ(xr_hand_state(xr, 1)->buttons, 0u);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(left->buttons, 0x1u);
  EXPECT_EQ(left->pressed, 0u);
  xr_set_button_override(xr, 0, 0x1, false);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(left->buttons, 0u);
  EXPECT_EQ(left->released, 0x1u);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(left->released, 0u);
  EXPECT_EQ(xr->override_off[0], 0x1u);  // held up until cleared
  xr_clear_input_overrides(xr);
  EXPECT_EQ(xr->override_off[0], 0u);
}

TEST_F(XrSessionTest, AHeldHeadMovesTheViewsButNotWhatTheRuntimeIsTold) {
  ASSERT_TRUE(start()) << dump();
  XrPoseOverride p = {};
  ASSERT_TRUE(xr_parse_pose("0,1.6,0,90", &p));
  xr_set_pose_override(xr, &p);
  ASSERT_TRUE(frame(true));
  const XrFrameViewState* v = xr_view_state(xr);
  EXPECT_TRUE(v->views_valid);
  // Turned 90 degrees about +Y, the head's +X is the origin's -Z: the eyes 64 mm apart along it.
  EXPECT_NEAR(v->views[0][4], 0.0f, 1e-6f);
  EXPECT_NEAR(v->views[0][6], 0.032f, 1e-6f);
  EXPECT_NEAR(v->views[1][6], -0.032f, 1e-6f);
  EXPECT_NEAR(v->views[0][5], 1.6f, 1e-6f);
  EXPECT_NEAR(v->views[0][8], 0.8f, 1e-6f);  // the located field of view is kept
  // The layer carries the runtime's own eye poses.
  EXPECT_NEAR(script->projection_pose[0][4], -0.032f, 1e-6f);
  EXPECT_NEAR(script->projection_pose[0][6], 0.0f, 1e-6f);
  xr_set_pose_override(xr, nullptr);
  ASSERT_TRUE(frame(true));
  EXPECT_NEAR(xr_view_state(xr)->views[0][4], -0.032f, 1e-6f);
}

TEST_F(XrSessionTest, EventsRaisedByName) {
  ASSERT_TRUE(start()) << dump();
  EXPECT_STREQ(xr_debug_event_name(0), "headset_off");
  EXPECT_STREQ(xr_debug_event_name(8), "runtime_exit");
  EXPECT_EQ(xr_debug_event_name(9), nullptr);
  EXPECT_FALSE(xr_debug_send_event(xr, 0));  // headset_off: the simulator's only
  EXPECT_FALSE(xr_debug_send_event(xr, 9));
  EXPECT_TRUE(xr_debug_send_event(xr, 5));
  EXPECT_TRUE(xr->profiles_changed);
  EXPECT_TRUE(xr_debug_send_event(xr, 4));
  EXPECT_EQ(xr->recenter_pending_time, 1);
  EXPECT_TRUE(xr_debug_send_event(xr, 6));  // loss_pending: destroyed, recreated by the pump
  EXPECT_EQ(script->sessions_live, 0);
  xr_pump_events(xr);
  EXPECT_EQ(script->sessions_live, 1);
  xr_session_destroy(xr);
  EXPECT_FALSE(xr_debug_send_event(xr, 4));  // runtime_recenter needs a session
  EXPECT_TRUE(xr_debug_send_event(xr, 7));   // instance_loss
  EXPECT_TRUE(xr_instance_lost(xr));
  EXPECT_FALSE(xr_debug_send_event(xr, 7));
  EXPECT_FALSE(xr_session_create(xr));
}

}  // namespace
