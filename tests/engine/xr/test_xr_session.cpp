// Swapchains and the view target, the session's lifecycle and events, and the frame loop, on the
// tests' runtime with the GPU device made through it (lavapipe, validation layer on).
#include <math.h>

#include "xr_session_util.h"

namespace {

TEST(XrViewSize, ScaleRoundsAndCaps) {
  struct Case {
    f32 scale;
    u32 recommended, max;
    u32 expect;
  } cases[] = {
      {0.5f, 2000, 4000, 1000}, {0.0f, 2000, 4000, 2000}, {1.0f, 2000, 4000, 2000},
      {2.0f, 2000, 3000, 3000}, {0.0001f, 2000, 4000, 1},  {0.3333f, 1000, 4000, 333},
  };
  for (const Case& c : cases) {
    XrState xr = {};
    xr.view_count = 2;
    xr.desc.resolution_scale = c.scale;
    for (u32 i = 0; i < 2; i++) xr.views[i] = {c.recommended, c.recommended / 2 + i, c.max, c.max, 1};
    u32 w = 0, h = 0;
    xr_view_size(&xr, &w, &h);
    EXPECT_EQ(w, c.expect) << c.scale;
    // The height is the larger recommendation of the two views, scaled the same way.
    f64 hh = floor((f64)(c.recommended / 2 + 1) * (c.scale > 0 && c.scale != 1 ? c.scale : 1.0) + 0.5);
    EXPECT_EQ(h, hh < 1 ? 1u : (u32)fmin(hh, c.max)) << c.scale;
  }
}

TEST_F(XrSessionTest, RunsFramesWithAProjectionLayerOfBothEyes) {
  ASSERT_TRUE(start()) << dump();
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: swapchain 64x64 x2 views, 3 images, depth D32F"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session created (origin 1, hand tracking on)"), 1u);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session state READY"), 1u);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session state FOCUSED"), 1u);
  EXPECT_EQ(script->view_swapchain_formats[0], VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(script->view_swapchain_formats[1], VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(script->swapchain_sizes[0][2], 2u);
  EXPECT_NE(xr->view_target, 0u);

  ASSERT_TRUE(frame(true));
  EXPECT_EQ(script->frames_ended, 1);
  ASSERT_EQ(script->end_layer_count, 1u);
  EXPECT_EQ(script->end_layer_types[0], XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  ASSERT_EQ(script->projection_view_count, 2u);
  for (u32 v = 0; v < 2; v++) {
    EXPECT_EQ(script->projection_array_index[v], v);
    EXPECT_EQ(script->projection_rect[v][2], 64);
    EXPECT_EQ(script->projection_rect[v][3], 64);
  }
  EXPECT_TRUE(script->projection_has_depth);
  EXPECT_EQ(script->releases, 2);
  // The eyes in the floor space: 1.6 m up, 32 mm either side.
  EXPECT_NEAR(script->projection_pose[0][4], -0.032f, 1e-5f);
  EXPECT_NEAR(script->projection_pose[1][4], 0.032f, 1e-5f);
  EXPECT_NEAR(script->projection_pose[0][5], 1.6f, 1e-5f);
  const XrFrameViewState* v = xr_view_state(xr);
  EXPECT_TRUE(v->views_valid && v->should_render);
  EXPECT_EQ(v->view_count, 2u);
  EXPECT_NEAR(v->dt, 0.013888888f, 1e-6f);  // the period: no earlier frame
  EXPECT_EQ(xr->views_rendered, 0u);

  // A frame whose views were not rendered ends with no layers; so does one not to be rendered.
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(script->end_layer_count, 0u);
  script->should_render_off = 1;
  ASSERT_TRUE(frame(true));
  EXPECT_EQ(script->end_layer_count, 0u);
  EXPECT_EQ(script->frames_ended, 3);
  EXPECT_EQ(count_level(LOG_LEVEL_ERROR) + count_level(LOG_LEVEL_WARN), 0u) << dump();
}

TEST_F(XrSessionTest, FrameOrderMisuseIsRefused) {
  ASSERT_TRUE(start()) << dump();
  // End right after wait: the frame ends empty, begun on the way.
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  EXPECT_FALSE(xr_wait_frame(xr, nullptr));
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_wait_frame before the previous frame ended (one end per begin, §5); refused"), 1u);
  xr_end_frame(xr);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_end_frame without xr_begin_frame (one end per begin, §5); the waited frame ends empty"), 1u);
  EXPECT_EQ(script->frames_begun, 1);
  EXPECT_EQ(script->frames_ended, 1);
  EXPECT_EQ(script->end_layer_count, 0u);
  // Begin without wait, then begin twice.
  xr_begin_frame(xr);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_begin_frame without xr_wait_frame (one begin per wait, §5); refused"), 1u) << dump();
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  xr_begin_frame(xr);
  xr_begin_frame(xr);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_begin_frame on a frame already begun (one begin per wait, §5); refused"), 1u);
  EXPECT_TRUE(xr_frame_begun(xr));
  EXPECT_EQ(script->frames_begun, 2);
  xr_end_frame(xr);
  xr_end_frame(xr);  // nothing open: nothing happens
  EXPECT_EQ(script->frames_ended, 2);
  EXPECT_FALSE(xr_frame_begun(xr));
}

TEST_F(XrSessionTest, SwapchainAcquireWaitAndRelease) {
  script->wait_timeouts = 1;
  ASSERT_TRUE(start()) << dump();
  XrSwapchainSlot* c = &xr->color;
  EXPECT_FALSE(xr_swapchain_release(xr, c));  // never acquired: the runtime is not asked
  EXPECT_EQ(script->releases, 0);
  EXPECT_FALSE(xr_swapchain_acquire(xr, c));  // timed out: the wait stays pending
  EXPECT_TRUE(c->wait_pending);
  EXPECT_TRUE(xr_swapchain_acquire(xr, c));
  EXPECT_TRUE(xr_swapchain_acquire(xr, c));   // already acquired
  EXPECT_EQ(script->acquires, 1);
  EXPECT_EQ(script->waits, 2);
  EXPECT_FALSE(c->has_content);
  EXPECT_TRUE(xr_swapchain_release(xr, c));
  EXPECT_TRUE(c->has_content);
  EXPECT_EQ(script->releases, 1);
  EXPECT_EQ(count_level(LOG_LEVEL_ERROR), 0u) << dump();
}

TEST_F(XrSessionTest, SwapchainFailuresLeaveTheSessionRunning) {
  struct Case {
    int image_count, no_depth_format;
    bool no_depth;
    const char* line;
    i32 level;
    bool target;
  } cases[] = {
      {9, 0, false, "xr: the swapchain has 9 images (supported 1..8)", LOG_LEVEL_ERROR, false},
      {0, 1, false, "xr: the runtime offers no D32F swapchain; projection layers go without depth", LOG_LEVEL_WARN, true},
      {0, 0, true, "xr: swapchain 64x64 x2 views, 3 images, depth off", LOG_LEVEL_INFO, true},
  };
  for (const Case& c : cases) {
    XrSessionTest::TearDown();
    lines.clear();
    XrSessionTest::SetUp();
    script->image_count = c.image_count;
    script->no_depth_format = c.no_depth_format;
    XrInitDesc desc = {};
    desc.no_depth = c.no_depth;
    ASSERT_TRUE(start(desc)) << dump();
    EXPECT_GE(count(c.level, c.line), 1u) << dump();
    EXPECT_EQ(xr->view_target != 0, c.target);
    EXPECT_EQ(xr->depth.handle, XR_NULL_HANDLE);
    if (!c.target) {
      EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: the swapchain images could not be imported; frames end without layers"), 1u);
      EXPECT_EQ(script->swapchains_live, 0);
    }
    ASSERT_TRUE(frame(false));
    EXPECT_EQ(script->end_layer_count, 0u);
    xr_shutdown(xr);
    xr = nullptr;
  }
}

TEST_F(XrSessionTest, LossPendingRecreatesOnceTheSystemIsBack) {
  ASSERT_TRUE(start()) << dump();
  script->post_loss_pending = 1;
  script->no_headset = 1;
  u32 systems = (u32)script->get_system_calls;
  xr_pump_events(xr);
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: session lost; destroying it and recreating it once the system is back"), 1u) << dump();
  EXPECT_EQ(script->sessions_live, 0);
  EXPECT_EQ(script->swapchains_live, 0);
  EXPECT_FALSE(xr_session_running(xr));
  EXPECT_EQ((u32)script->get_system_calls, systems + 1);  // one quiet probe at once
  size_t quiet = lines.size();
  xr_pump_events(xr);
  xr_pump_events(xr);
  EXPECT_EQ((u32)script->get_system_calls, systems + 1);  // then at most once a second
  EXPECT_EQ(lines.size(), quiet) << dump();
  xr->recreate_next_ns = 0;  // a second has passed
  script->no_headset = 0;
  xr_pump_events(xr);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session recreated after the loss"), 1u) << dump();
  EXPECT_EQ(script->sessions_live, 1);
  xr_pump_events(xr);
  EXPECT_TRUE(xr_session_running(xr));
  EXPECT_TRUE(frame(true));
}

TEST_F(XrSessionTest, AnExitRequestCancelsRecreation) {
  XrInitDesc headless = {};
  headless.headless = 1;
  ASSERT_TRUE(start(headless)) << dump();
  script->post_loss_pending = 1;
  script->no_headset = 1;
  xr_pump_events(xr);
  EXPECT_TRUE(xr->recreate_pending);
  xr_request_exit(xr);
  EXPECT_FALSE(xr->recreate_pending);
  EXPECT_TRUE(xr_exit_pending(xr));
  script->no_headset = 0;
  xr->recreate_next_ns = 0;
  xr_pump_events(xr);
  EXPECT_EQ(script->sessions_live, 0);
  EXPECT_EQ(script->request_exit_calls, 0);
}

TEST_F(XrSessionTest, ExitRequestedTwiceAsksTheRuntimeOnce) {
  XrInitDesc headless = {};
  headless.headless = 1;
  ASSERT_TRUE(start(headless)) << dump();
  xr_request_exit(xr);
  xr_request_exit(xr);
  EXPECT_EQ(script->request_exit_calls, 1);
  EXPECT_FALSE(xr_exit_pending(xr));
  xr_pump_events(xr);  // STOPPING: the session ends; then IDLE and EXITING
  EXPECT_EQ(script->end_session_calls, 1);
  xr_pump_events(xr);
  EXPECT_TRUE(xr_exit_pending(xr));
  EXPECT_EQ(script->sessions_live, 0);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session state EXITING"), 1u) << dump();
}

TEST_F(XrSessionTest, InstanceLossLeavesXrOffAndBeginLossRecreates) {
  ASSERT_TRUE(start()) << dump();
  script->post_instance_loss = 1;
  script->post_events_lost = 3;
  xr_pump_events(xr);
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: instance loss pending; tearing XR down"), 1u) << dump();
  EXPECT_TRUE(xr_instance_lost(xr));
  EXPECT_TRUE(xr_exit_pending(xr));
  EXPECT_EQ(script->sessions_live, 0);
  EXPECT_FALSE(xr_session_create(xr));
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: the instance was lost; XR is unavailable until restart"), 1u);
  xr_shutdown(xr);

  // A lost session at xrBeginSession goes straight to recreation.
  xr = xr_init(nullptr);
  ASSERT_NE(xr, nullptr);
  ASSERT_TRUE(xr_session_create(xr));
  script->begin_session_result = XR_ERROR_SESSION_LOST;
  script->no_headset = 1;
  xr_pump_events(xr);
  EXPECT_TRUE(xr->recreate_pending);
  EXPECT_EQ(script->sessions_live, 0);
}

TEST_F(XrSessionTest, ADeviceNotMadeThroughTheRuntimeGetsNoSession) {
  xr = xr_init(nullptr);
  ASSERT_NE(xr, nullptr) << dump();
  GpuInitDesc g = {};
  g.offscreen = 1;
  g.width = 64;
  g.height = 48;
  gpu_init(&g);  // no XR binding
  ASSERT_TRUE(gpu_created());
  validation_before = gpu_validation_message_count();
  EXPECT_FALSE(xr_session_create(xr));
  EXPECT_EQ(count(LOG_LEVEL_ERROR,
                  "xr: the GPU device was not created through the XR runtime (xr_gpu_binding passed to gpu_init)"),
            1u)
      << dump();
  EXPECT_EQ(script->sessions_created, 0);
}

// ---- Reference spaces

TEST_F(XrSessionTest, OriginModes) {
  struct Case {
    i32 origin;
    int no_stage, no_local_floor;
    i32 mode;
  } cases[] = {
      {0, 0, 0, 1}, {1, 0, 0, 4}, {2, 0, 0, 5}, {2, 1, 0, 1}, {2, 1, 1, 3}, {0, 0, 1, 3},
  };
  bool first = true;
  for (const Case& c : cases) {
    if (!first) {
      XrSessionTest::TearDown();
      lines.clear();
      XrSessionTest::SetUp();
    }
    first = false;
    script->no_stage = c.no_stage;
    script->no_local_floor = c.no_local_floor;
    XrInitDesc desc = {};
    desc.origin = c.origin;
    desc.headless = 1;  // the spaces need no device
    ASSERT_TRUE(start(desc)) << dump();
    EXPECT_EQ(xr->origin_mode, c.mode) << c.origin << c.no_stage << c.no_local_floor;
    ASSERT_TRUE(frame(false));
    // Mode 3 with STAGE measures the floor on the first frame; without STAGE it stays LOCAL.
    if (c.mode == 3 && !c.no_stage) {
      EXPECT_EQ(xr->origin_mode, 2);
      EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: LOCAL_FLOOR emulated from STAGE, floor 1.5 m below LOCAL"), 1u) << dump();
    } else {
      EXPECT_EQ(xr->origin_mode, c.mode);
      EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: LOCAL_FLOOR emulated from STAGE, floor 1.5 m below LOCAL"), 0u);
    }
    xr_shutdown(xr);
    xr = nullptr;
  }
}

TEST(XrRecenterPose, TurnsToTheHeadingAndMovesUnderTheHead) {
  const f32 s = sinf(0.25f * (f32)M_PI), c = cosf(0.25f * (f32)M_PI);
  XrPosef identity = {{0, 0, 0, 1}, {0, 0, 0}};
  // Head turned 90 degrees about +Y at (1, 1.7, 2): the origin moves under it and turns with it.
  XrPosef head = {{0, s, 0, c}, {1.0f, 1.7f, 2.0f}};
  XrPosef o = xr_recenter_pose(&identity, &head);
  EXPECT_NEAR(o.position.x, 1.0f, 1e-6f);
  EXPECT_NEAR(o.position.y, 0.0f, 1e-6f);
  EXPECT_NEAR(o.position.z, 2.0f, 1e-6f);
  EXPECT_NEAR(o.orientation.y, s, 1e-6f);
  EXPECT_NEAR(o.orientation.w, c, 1e-6f);
  // The head then sits at the origin with heading 0: a second recenter changes nothing.
  XrPosef head_after = {{0, 0, 0, 1}, {0.0f, 1.7f, 0.0f}};
  XrPosef again = xr_recenter_pose(&o, &head_after);
  EXPECT_NEAR(again.position.x, o.position.x, 1e-6f);
  EXPECT_NEAR(again.position.z, o.position.z, 1e-6f);
  EXPECT_NEAR(again.orientation.y, o.orientation.y, 1e-6f);
  // Looking straight down: no heading; pitch is never taken into the origin.
  XrPosef down = {{-s, 0, 0, c}, {0.5f, 1.0f, 0.0f}};
  XrPosef d = xr_recenter_pose(&identity, &down);
  EXPECT_NEAR(d.orientation.w, 1.0f, 1e-6f);
  EXPECT_NEAR(d.position.x, 0.5f, 1e-6f);
  // An offset already turned: the head's horizontal position is turned into the offset's frame.
  XrPosef turned = {{0, s, 0, c}, {0, 0, 0}};
  XrPosef ahead = {{0, 0, 0, 1}, {0, 1.6f, -1.0f}};
  XrPosef t = xr_recenter_pose(&turned, &ahead);
  EXPECT_NEAR(t.position.x, -1.0f, 1e-6f);
  EXPECT_NEAR(t.position.z, 0.0f, 1e-6f);
}

TEST_F(XrSessionTest, RecenterAndTheRuntimesRecenter) {
  const f32 s = sinf(0.25f * (f32)M_PI), c = cosf(0.25f * (f32)M_PI);
  f32 head[7] = {0, s, 0, c, 1.0f, 0.1f, 2.0f};
  memcpy(script->head, head, sizeof(head));
  ASSERT_TRUE(start()) << dump();
  EXPECT_FALSE(xr_recenter(xr));  // no frame yet
  ASSERT_TRUE(frame(false));
  ASSERT_TRUE(xr_recenter(xr));
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  const XrFrameViewState* v = xr_view_state(xr);
  EXPECT_TRUE(v->recentered);
  // Both eyes now straight ahead of the origin, their centre above it, the height kept.
  EXPECT_NEAR(0.5f * (v->views[0][4] + v->views[1][4]), 0.0f, 1e-5f);
  EXPECT_NEAR(0.5f * (v->views[0][6] + v->views[1][6]), 0.0f, 1e-5f);
  EXPECT_NEAR(v->views[0][5], 1.7f, 1e-5f);
  EXPECT_NEAR(v->views[0][3], 1.0f, 1e-5f);
  // Recentering inside the frame keeps the old space until the frame ends.
  ASSERT_TRUE(xr_recenter(xr));
  EXPECT_EQ(xr->deferred_count, 1u);
  XrPosef first = xr->origin_offset;
  xr_begin_frame(xr);
  xr_end_frame(xr);
  EXPECT_EQ(xr->deferred_count, 0u);
  EXPECT_NEAR(xr->origin_offset.position.x, first.position.x, 1e-5f);
  // The runtime's recenter (for the app space's type) resets the engine's at its time.
  script->recenter_space_type = XR_REFERENCE_SPACE_TYPE_STAGE;
  script->post_recenter_time = 1;
  xr_pump_events(xr);
  EXPECT_EQ(xr->recenter_pending_time, 0);  // another space's event is ignored
  script->recenter_space_type = 0;
  script->post_recenter_time = 1;
  xr_pump_events(xr);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: the runtime recentered the origin"), 1u) << dump();
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  EXPECT_TRUE(xr_view_state(xr)->recentered);
  EXPECT_EQ(xr->origin_offset.orientation.w, 1.0f);
  EXPECT_EQ(xr->origin_offset.position.x, 0.0f);
  xr_begin_frame(xr);
  xr_end_frame(xr);
}

}  // namespace
