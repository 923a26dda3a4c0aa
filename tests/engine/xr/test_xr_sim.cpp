// The headset simulator without a runtime or a GPU (headless): the session's walk through the
// runtime states, events, the head and the right hand from the simulator's input, exit, and the
// window mirror's fitting of the eye image.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

class XrSim : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  XrState* xr = nullptr;

  static void sink(const LogSinkRecord* r, void* user) {
    if (r->channel && std::string(r->channel) == "xr") ((XrSim*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  void SetUp() override {
    qx_main_thread_set();
    os_log_set_sink(sink, this);
    XrInitDesc d = {};
    d.simulator = 1;
    d.headless = 1;
    xr = xr_init(&d);
    ASSERT_NE(xr, nullptr);
    ASSERT_TRUE(xr_session_create(xr));
  }
  void TearDown() override {
    xr_shutdown(xr);
    os_log_set_sink(nullptr, nullptr);
  }
  bool logged(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void pump(u32 times) {
    for (u32 i = 0; i < times; i++) xr_pump_events(xr);
  }
  // One frame: wait, begin, end; the view state of the wait.
  XrFrameViewState frame(const XrSimInput* input = nullptr) {
    if (input) xr_sim_update_input(xr, input);
    XrFrameViewState v = {};
    EXPECT_TRUE(xr_wait_frame(xr, &v));
    xr_begin_frame(xr);
    xr_end_frame(xr);
    return v;
  }
  i32 state() const { return (i32)xr->session_state; }
};

TEST_F(XrSim, FourPumpsReachFocusedWithTouchControllers) {
  EXPECT_TRUE(logged("xr: simulator, 1680 x 1760 per eye (Shift+WASD/QE move, right mouse looks, the cursor is the right hand)"));
  EXPECT_TRUE(logged("xr: session created (simulator)"));
  EXPECT_TRUE(xr_is_simulator(xr));
  EXPECT_EQ(state(), XR_SESSION_STATE_IDLE);
  const i32 walk[4] = {XR_SESSION_STATE_READY, XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_FOCUSED};
  for (u32 i = 0; i < 4; i++) {
    EXPECT_LT(xr_hand_state(xr, 1)->profile, 0) << i;
    pump(1);
    EXPECT_EQ(state(), walk[i]) << i;
  }
  EXPECT_TRUE(logged("xr: session state FOCUSED"));
  EXPECT_TRUE(xr_session_running(xr));
  const i32 touch = xr_profile_index("/interaction_profiles/oculus/touch_controller");
  for (u32 h = 0; h < 2; h++) {
    EXPECT_EQ(xr_hand_state(xr, h)->profile, touch);
    EXPECT_EQ(xr_hand_state(xr, h)->kind, 3);
    EXPECT_NE(xr_hand_state(xr, h)->offered_buttons & 0x1u, 0u);  // the trigger
  }
  // 72 hertz.
  XrFrameViewState v = frame();
  EXPECT_EQ(v.display_period, 13888888);
  EXPECT_TRUE(v.should_render);
  EXPECT_TRUE(v.views_valid);
  EXPECT_EQ(v.view_count, 2u);
}

TEST_F(XrSim, HeadsetOffStepsDownAndFramesStopRendering) {
  pump(4);
  ASSERT_TRUE(xr_debug_send_event(xr, 0));  // headset_off
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_VISIBLE);
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_SYNCHRONIZED);
  pump(3);
  EXPECT_EQ(state(), XR_SESSION_STATE_SYNCHRONIZED);
  EXPECT_FALSE(frame().should_render);
  // Outside FOCUSED the hands hold nothing; a button held before is released.
  EXPECT_FALSE(xr_hand_state(xr, 1)->aim_valid);
  ASSERT_TRUE(xr_debug_send_event(xr, 1));  // headset_on
  pump(2);
  EXPECT_EQ(state(), XR_SESSION_STATE_FOCUSED);
  // Focus lost stops at VISIBLE, which still renders.
  ASSERT_TRUE(xr_debug_send_event(xr, 2));
  pump(3);
  EXPECT_EQ(state(), XR_SESSION_STATE_VISIBLE);
  EXPECT_TRUE(frame().should_render);
}

TEST_F(XrSim, ProfileChangedTogglesAndIsRemembered) {
  pump(4);
  const i32 touch = xr_hand_state(xr, 1)->profile;
  ASSERT_GE(touch, 0);
  ASSERT_TRUE(xr_debug_send_event(xr, 5));
  EXPECT_LT(xr_hand_state(xr, 1)->profile, 0);
  EXPECT_TRUE(logged("xr: interaction profile changed (simulator): none"));
  // Entering FOCUSED again keeps "none".
  ASSERT_TRUE(xr_debug_send_event(xr, 2));
  pump(1);
  ASSERT_TRUE(xr_debug_send_event(xr, 3));
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_FOCUSED);
  EXPECT_LT(xr_hand_state(xr, 1)->profile, 0);
  ASSERT_TRUE(xr_debug_send_event(xr, 5));
  EXPECT_EQ(xr_hand_state(xr, 1)->profile, touch);
  EXPECT_TRUE(logged("xr: interaction profile changed (simulator): touch controllers"));
}

TEST_F(XrSim, HeadFollowsLookAndMoveWithinItsLimits) {
  pump(4);
  frame();  // the first frame has no time step
  XrSimInput in = {};
  in.look[0] = 1.0f;
  in.look[1] = 1.0f;
  xr_sim_update_input(xr, &in);  // accumulated over two records
  frame(&in);
  EXPECT_FLOAT_EQ(xr->sim.yaw, 2.0f);
  EXPECT_FLOAT_EQ(xr->sim.pitch, 1.5f);  // clamped
  in.look[0] = 3.0f;
  in.look[1] = -5.0f;
  frame(&in);
  EXPECT_FLOAT_EQ(xr->sim.yaw, 5.0f);  // unbounded
  EXPECT_FLOAT_EQ(xr->sim.pitch, -1.5f);
  // The eyes sit 32 mm either side of the head along its turned x axis.
  XrFrameViewState v = frame();
  f32 dx = v.views[1][4] - v.views[0][4], dy = v.views[1][5] - v.views[0][5], dz = v.views[1][6] - v.views[0][6];
  EXPECT_NEAR(sqrtf(dx * dx + dy * dy + dz * dz), 0.064f, 1e-5f);
  EXPECT_NEAR(v.views[0][7], -0.9424778f, 1e-6f);
  EXPECT_NEAR(v.views[1][8], 0.9424778f, 1e-6f);
  // Moving: a positive dt moves the head along the yaw frame; recentering brings x and z to 0.
  in = {};
  in.move[2] = -1.0f;
  f32 before[3];
  memcpy(before, xr->sim.position, sizeof(before));
  frame(&in);
  f32 moved = fabsf(xr->sim.position[0] - before[0]) + fabsf(xr->sim.position[2] - before[2]);
  EXPECT_GT(moved, 0.0f);
  EXPECT_FLOAT_EQ(xr->sim.position[1], before[1]);
  EXPECT_TRUE(xr_recenter(xr));
  EXPECT_EQ(xr->sim.position[0], 0.0f);
  EXPECT_EQ(xr->sim.position[2], 0.0f);
  EXPECT_EQ(xr->sim.yaw, 0.0f);
  EXPECT_TRUE(frame().recentered);
}

TEST_F(XrSim, RightHandFollowsTheCursorRay) {
  pump(4);
  XrSimInput in = {};
  in.cursor_inside = 1;
  in.wheel = -5.0f;
  frame(&in);
  EXPECT_FLOAT_EQ(xr->sim.hand_distance, 0.15f);
  in.wheel = 10.0f;
  frame(&in);
  EXPECT_FLOAT_EQ(xr->sim.hand_distance, 3.0f);
  in.wheel = -2.5f;  // back to 0.5
  XrFrameViewState v = frame(&in);
  const XrHandState* right = xr_hand_state(xr, 1);
  ASSERT_TRUE(right->aim_valid);
  // The centre of the left eye's image: the ray through the middle of its tangents.
  f32 d[3] = {(tanf(-0.9424778f) + tanf(0.6981317f)) * 0.5f, (tanf(0.8726646f) + tanf(-0.8552113f)) * 0.5f, -1.0f};
  f32 n = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (u32 k = 0; k < 3; k++) EXPECT_NEAR(right->aim_pose[4 + k], v.views[0][4 + k] + d[k] / n * 0.5f, 1e-5f) << k;
  // Its -Z axis points along the ray.
  XrVector3f minus_z = xr_quat_rotate({right->aim_pose[0], right->aim_pose[1], right->aim_pose[2], right->aim_pose[3]}, {0, 0, -1});
  EXPECT_NEAR(minus_z.x, d[0] / n, 1e-5f);
  EXPECT_NEAR(minus_z.y, d[1] / n, 1e-5f);
  EXPECT_NEAR(minus_z.z, d[2] / n, 1e-5f);
  // The trigger with its hysteresis: 0.8 presses, 0.65 holds, 0.5 releases, 0.7 does not press.
  const struct {
    f32 trigger;
    u32 down, pressed, released;
  } rows[] = {{0.8f, 1, 1, 0}, {0.65f, 1, 0, 0}, {0.5f, 0, 0, 1}, {0.7f, 0, 0, 0}};
  for (const auto& r : rows) {
    in = {};
    in.cursor_inside = 1;
    in.trigger = r.trigger;
    frame(&in);
    EXPECT_EQ(right->buttons & 1u, r.down) << r.trigger;
    EXPECT_EQ(right->pressed & 1u, r.pressed) << r.trigger;
    EXPECT_EQ(right->released & 1u, r.released) << r.trigger;
  }
  // Off the image the hand has no pose.
  in = {};
  frame(&in);
  EXPECT_FALSE(right->aim_valid);
}

TEST_F(XrSim, ExitWalksStoppingIdleExiting) {
  pump(4);
  xr_request_exit(xr);
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_STOPPING);
  EXPECT_FALSE(xr_session_running(xr));
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_IDLE);
  EXPECT_FALSE(xr_exit_pending(xr));
  pump(1);
  EXPECT_TRUE(xr_exit_pending(xr));
  EXPECT_TRUE(logged("xr: session state EXITING"));
}

TEST_F(XrSim, LossRecreatesAndInstanceLossEndsEvents) {
  pump(4);
  ASSERT_TRUE(xr_debug_send_event(xr, 6));  // loss_pending
  EXPECT_TRUE(logged("xr: session lost (simulator); recreating it on the next poll"));
  EXPECT_FALSE(xr_session_running(xr));
  EXPECT_FALSE(xr_debug_send_event(xr, 0));  // no session: nothing to take off
  pump(1);
  EXPECT_EQ(state(), XR_SESSION_STATE_IDLE);
  ASSERT_TRUE(xr_debug_send_event(xr, 7));  // instance_loss
  EXPECT_TRUE(xr_instance_lost(xr));
  EXPECT_FALSE(xr_debug_send_event(xr, 1));
  // XR stays off until restart.
  EXPECT_FALSE(xr_session_create(xr));
}

TEST_F(XrSim, MirrorFitsTheEyeWithBars) {
  // 1680 x 1760 in 1920 x 1080: 1030.9 wide from x = 444.5; the bars answer false.
  f32 p[2];
  EXPECT_TRUE(xr_mirror_rect(xr, 1920, 1080, 960.0f, 540.0f, p));
  EXPECT_NEAR(p[0], 0.0f, 1e-5f);
  EXPECT_NEAR(p[1], 0.0f, 1e-5f);
  EXPECT_FALSE(xr_mirror_rect(xr, 1920, 1080, 444.0f, 540.0f, p));
  EXPECT_TRUE(xr_mirror_rect(xr, 1920, 1080, 445.0f, 0.0f, p));
  EXPECT_NEAR(p[1], 1.0f, 1e-5f);  // the top edge is y = +1
  EXPECT_FALSE(xr_mirror_rect(xr, 1920, 1080, 1476.0f, 540.0f, p));
  // 800 x 1200: 800 x 838.1 from y = 180.95.
  EXPECT_FALSE(xr_mirror_rect(xr, 800, 1200, 400.0f, 180.0f, p));
  EXPECT_TRUE(xr_mirror_rect(xr, 800, 1200, 400.0f, 182.0f, p));
  EXPECT_TRUE(xr_mirror_rect(xr, 800, 1200, 0.0f, 600.0f, p));
  EXPECT_NEAR(p[0], -1.0f, 1e-5f);
  EXPECT_FALSE(xr_mirror_rect(xr, 0, 1080, 1.0f, 1.0f, p));
  EXPECT_FALSE(xr_mirror_rect(nullptr, 1920, 1080, 960.0f, 540.0f, p));
}

TEST(XrMirror, ProjectsWithTheFirstViewsTangents) {
  // A symmetric 90-degree view at the origin looking down -Z: a point 1 m ahead on the right edge
  // lands at clip x = w.
  const f32 view[11] = {0, 0, 0, 1, 0, 0, 0, -0.7853982f, 0.7853982f, 0.7853982f, -0.7853982f};
  const f32 point[3] = {1.0f, 0.0f, -1.0f};
  f32 clip[4];
  xr_mirror_project(clip, view, point);
  EXPECT_NEAR(clip[0] / clip[3], 1.0f, 1e-5f);
  EXPECT_NEAR(clip[1], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(clip[2], 0.05f);
  EXPECT_FLOAT_EQ(clip[3], 1.0f);
}

}  // namespace
