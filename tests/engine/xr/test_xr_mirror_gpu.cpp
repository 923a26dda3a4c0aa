// The simulator on lavapipe (validation on): its multi-view eye target and quad targets, and the
// window mirror drawing the left eye fitted into the back buffer with black bars and a
// head-locked quad composited over it where the left eye sees it.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "../gpu/gpu_target_util.h"
#include "../gpu/gpu_test_util.h"
#include "engine/xr/xr_openxr_internal.h"

namespace {

class XrMirrorGpu : public GpuDeviceTest {};

void clear_target(GpuRenderTarget target, f32 r, f32 g, f32 b) {
  GpuPassDesc p = {};
  p.render_target = target;
  p.clear_color[0] = r, p.clear_color[1] = g, p.clear_color[2] = b, p.clear_color[3] = 1.0f;
  gpu_begin_pass(&p);
  gpu_end_pass();
}

TEST_F(XrMirrorGpu, LeftEyeLetterboxedWithTheQuadOverIt) {
  GpuInitDesc desc = gpu_test_desc();
  desc.width = 192;
  desc.height = 108;
  ASSERT_TRUE(make_device(desc)) << error_text;
  XrInitDesc xd = {};
  xd.simulator = 1;
  XrState* xr = xr_init(&xd);
  ASSERT_NE(xr, nullptr);
  // A quad made before the session gets its target with it.
  XrQuadDesc qd = {32, 32, 1, 0};
  i32 quad = xr_quad_create(xr, &qd);
  ASSERT_EQ(quad, 0);
  ASSERT_TRUE(xr_session_create(xr));
  ASSERT_NE(xr->view_target, 0u);
  GpuRenderTargetInfo info;
  gpu_get_render_target_info(&info, xr->view_target);
  EXPECT_EQ(info.view_count, 2u);
  for (u32 i = 0; i < 4; i++) xr_pump_events(xr);
  GpuTexture copy = gpu_make_target_copy_texture(0, 192, 108);
  ASSERT_NE(copy, 0u);
  const f32 pose[7] = {0, 0, 0, 1, 0, 0.25f, -1};  // head-locked, a metre ahead and 25 cm up
  const f32 size[2] = {0.4f, 0.4f};
  for (u32 frame = 0; frame < 2; frame++) {
    ASSERT_TRUE(xr_wait_frame(xr, nullptr));
    xr_begin_frame(xr);
    gpu_begin_frame();
    GpuRenderTarget qt = xr_quad_acquire(xr, quad);
    ASSERT_NE(qt, 0u);
    clear_target(qt, 0.0f, 1.0f, 0.0f);
    xr_quad_submit(xr, quad, pose, size, 1000);
    // The renderer's part: both eyes drawn (here cleared to red), the views marked rendered.
    clear_target(xr->view_target, 1.0f, 0.0f, 0.0f);
    xr->views_rendered = 1;
    // The quad shows from the frame after it was first drawn.
    xr_mirror_draw(xr, 192, 108);
    gpu_copy_region(copy, 0, 0, 0, 192, 108);
    gpu_end_frame();
    xr_end_frame(xr);
    EXPECT_EQ(xr->quads[quad].mirror_visible, 1);
  }
  std::vector<u8> px = gpu_test_read_texture(copy, 0, 0, 4);
  auto rgb = [&](u32 x, u32 y) {
    const u8* p = &px[(y * 192 + x) * 4];
    return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2];
  };
  // 1680 x 1760 in 192 x 108: 103 wide from x = 44 (44.45 + 0.5 truncated).
  EXPECT_EQ(rgb(43, 54), 0x000000u);
  EXPECT_EQ(rgb(44, 54), 0xFF0000u);
  EXPECT_EQ(rgb(146, 54), 0xFF0000u);
  EXPECT_EQ(rgb(147, 54), 0x000000u);
  EXPECT_EQ(rgb(60, 5), 0xFF0000u);
  // The quad's centre, seen by the left eye 32 mm to its left through its uneven field of view:
  // clip x = (2 (0.032) - (tan l + tan r)) / (tan r - tan l), clip y = (2 (0.25) - (tan u + tan d)) / (tan u - tan d),
  // y up: the quad shows above the window's middle as it is above the eye.
  const f64 tl = tan(-0.9424778), tr = tan(0.6981317), tu = tan(0.8726646), td = tan(-0.8552113);
  const f64 cx = (0.064 - (tl + tr)) / (tr - tl), cy = (0.5 - (tu + td)) / (tu - td);
  const u32 x = (u32)(44.0 + (cx + 1.0) * 0.5 * 103.0), y = (u32)((1.0 - cy) * 0.5 * 108.0);
  EXPECT_LT(y, 46u);
  EXPECT_EQ(rgb(x, y), 0x00FF00u) << x << "," << y;
  // 0.4 m at 1 m spans about 18 pixels: 12 pixels off its centre is the eye again.
  EXPECT_EQ(rgb(x + 12, y), 0xFF0000u);
  EXPECT_EQ(rgb(x, y - 12), 0xFF0000u);
  gpu_destroy_texture(copy);
  xr_shutdown(xr);
}

}  // namespace
