// Quad layers on the tests' runtime: the pool of eight, acquisition inside the frame, static
// quads, submission order and recreation with a new session.
#include "xr_session_util.h"

namespace {

const f32 k_pose[7] = {0, 0, 0, 1, 0, 1.5f, -2.0f};

class XrQuadTest : public XrSessionTest {
 protected:
  void submit(i32 id, f32 width, i32 order) {
    const f32 size[2] = {width, 0.5f};
    xr_quad_submit(xr, id, k_pose, size, order);
  }
};

TEST_F(XrQuadTest, ThePoolOfEight) {
  ASSERT_TRUE(start()) << dump();
  XrQuadDesc desc = {16, 8, 0, 0};
  for (i32 i = 0; i < 8; i++) EXPECT_EQ(xr_quad_create(xr, &desc), i);
  EXPECT_EQ(xr_quad_create(xr, &desc), -1);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr_quad_create: all 8 quads in use; refused"), 1u) << dump();
  xr_quad_destroy(xr, 3);
  EXPECT_EQ(xr_quad_create(xr, &desc), 3);
  XrQuadDesc empty = {0, 8, 0, 0};
  EXPECT_EQ(xr_quad_create(xr, &empty), -1);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr_quad_create: needs a size; refused"), 1u);
  xr_quad_destroy(xr, 8);
  EXPECT_EQ(xr_quad_acquire(xr, -1), 0u);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr_quad_destroy: quad 8 does not exist"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr_quad_acquire: quad -1 does not exist"), 1u);
  EXPECT_EQ(script->swapchains_live, 2 + 8);
}

TEST_F(XrQuadTest, AcquireInsideTheFrameAndLayerOrder) {
  ASSERT_TRUE(start()) << dump();
  XrQuadDesc desc = {16, 8, 0, 0};
  for (i32 i = 0; i < 3; i++) ASSERT_EQ(xr_quad_create(xr, &desc), i);
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  EXPECT_EQ(xr_quad_acquire(xr, 0), 0u);  // waited, not begun
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_quad_acquire outside xr_begin_frame / xr_end_frame; refused"), 1u);
  submit(0, 1.0f, 1000);  // after the wait: accepted, but never rendered yet
  xr_begin_frame(xr);
  gpu_begin_frame();
  u64 target = xr_quad_acquire(xr, 1);
  EXPECT_NE(target, 0u);
  EXPECT_EQ(xr_quad_acquire(xr, 1), target);
  EXPECT_EQ(script->acquires, 1);
  EXPECT_NE(xr_quad_acquire(xr, 2), 0u);
  end();
  EXPECT_EQ(script->end_layer_count, 0u);  // quad 0's swapchain had no content when submitted
  // All three rendered: orders 1000, 1000 and 10 come out 10, then the two 1000s in slot order.
  ASSERT_TRUE(begin());
  EXPECT_NE(xr_quad_acquire(xr, 0), 0u);
  submit(0, 1.0f, 1000);
  submit(1, 2.0f, 1000);
  submit(2, 3.0f, 10);
  end();
  ASSERT_EQ(script->end_layer_count, 3u);
  EXPECT_EQ(script->end_layer_types[0], XR_TYPE_COMPOSITION_LAYER_QUAD);
  EXPECT_EQ(script->end_quad_width[0], 3.0f);
  EXPECT_EQ(script->end_quad_width[1], 1.0f);
  EXPECT_EQ(script->end_quad_width[2], 2.0f);
  // Submitting is per frame.
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(script->end_layer_count, 0u);
  // After the frame, submitting is refused.
  submit(0, 1.0f, 1);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_quad_submit outside a frame; refused"), 1u);
}

TEST_F(XrQuadTest, AStaticQuadIsRenderedOnceAndStillShown) {
  ASSERT_TRUE(start()) << dump();
  XrQuadDesc desc = {16, 8, 0, 1};
  i32 id = xr_quad_create(xr, &desc);
  ASSERT_EQ(id, 0);
  ASSERT_TRUE(begin());
  EXPECT_NE(xr_quad_acquire(xr, id), 0u);
  submit(id, 1.0f, 0);
  end();
  EXPECT_EQ(script->end_layer_count, 1u);
  ASSERT_TRUE(begin());
  EXPECT_EQ(xr_quad_acquire(xr, id), 0u);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr_quad_acquire: quad 0 is static and was already rendered; refused"), 1u) << dump();
  submit(id, 1.0f, 0);
  end();
  EXPECT_EQ(script->end_layer_count, 1u);
  EXPECT_EQ(script->acquires, 1);
}

TEST_F(XrQuadTest, QuadsOutliveTheSession) {
  ASSERT_TRUE(start()) << dump();
  XrQuadDesc desc = {16, 8, 1, 0};
  ASSERT_EQ(xr_quad_create(xr, &desc), 0);
  script->post_loss_pending = 1;
  xr_pump_events(xr);  // lost, then recreated at once (the headset is there)
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session recreated after the loss"), 1u) << dump();
  EXPECT_EQ(script->swapchains_live, 3);
  EXPECT_NE(xr->quads[0].swapchain.handle, XR_NULL_HANDLE);
  xr_pump_events(xr);
  ASSERT_TRUE(begin());
  EXPECT_NE(xr_quad_acquire(xr, 0), 0u);
  submit(0, 1.0f, 0);
  end();
  EXPECT_EQ(script->end_layer_count, 1u);
}

}  // namespace
