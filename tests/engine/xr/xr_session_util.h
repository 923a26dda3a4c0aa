// A session on the tests' runtime: XR started, the GPU device made through it on lavapipe with
// the validation layer, the session created and pumped to running.
#pragma once

#include "engine/gpu/gpu.h"
#include "xr_test_util.h"

class XrSessionTest : public XrRuntimeTest {
 protected:
  XrState* xr = nullptr;
  u32 validation_before = 0;

  void SetUp() override {
    XrRuntimeTest::SetUp();
    setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("QX_GPU_VALIDATION", "1", 1);
    script->recommended_width = script->recommended_height = 64;
    script->max_width = script->max_height = 128;
  }
  void TearDown() override {
    xr_shutdown(xr);
    if (gpu_created()) {
      EXPECT_EQ(gpu_validation_message_count(), validation_before);
      gpu_shutdown();
    }
    EXPECT_EQ(script->sessions_live, 0);
    EXPECT_EQ(script->swapchains_live, 0);
    EXPECT_EQ(script->spaces_live, 0);
    EXPECT_EQ(script->hand_trackers_live, 0);
    XrRuntimeTest::TearDown();
  }
  // XR, the device through it (none when headless) and the session; `pump` events until the session runs.
  bool start(XrInitDesc desc = {}, bool pump = true) {
    xr = xr_init(&desc);
    if (!xr) return false;
    if (desc.headless) {  // no device, no swapchains
      if (!xr_session_create(xr)) return false;
      if (pump) xr_pump_events(xr);
      return !pump || xr_session_running(xr);
    }
    GpuInitDesc g = {};
    g.offscreen = 1;
    g.width = 64;
    g.height = 48;
    g.xr_binding = xr_gpu_binding(xr);
    gpu_init(&g);
    if (!gpu_created()) return false;
    validation_before = gpu_validation_message_count();
    if (!xr_session_create(xr)) return false;
    if (pump) xr_pump_events(xr);
    return !pump || xr_session_running(xr);
  }
  // The XR frame around a GPU frame, as the engine host brackets them.
  bool begin() {
    if (!xr_wait_frame(xr, nullptr)) return false;
    xr_begin_frame(xr);
    if (gpu_created()) gpu_begin_frame();
    return true;
  }
  void end() {
    if (gpu_created() && gpu_frame_open()) gpu_end_frame();
    xr_end_frame(xr);
  }
  // One frame; with `render`, the view target's images are acquired and the views marked drawn.
  bool frame(bool render) {
    if (!begin()) return false;
    if (render) {
      if (!xr_swapchain_acquire(xr, &xr->color)) return false;
      if (xr->depth.handle && !xr_swapchain_acquire(xr, &xr->depth)) return false;
      gpu_xr_image_acquired(xr->view_target, xr->color.image_index, xr->depth.image_index);
      xr->views_rendered = 1;
      xr->depth_range = {0.0f, 1.0f, 0.05f, 100.0f};
    }
    end();
    return true;
  }
};
