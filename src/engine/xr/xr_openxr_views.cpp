// The eyes' part of the frame: the view target's images acquired for a renderer, the eye poses
// and fields of view it draws from, and the flag (with the depth range) that hands the drawn
// views to the frame's projection layer.
#include <math.h>
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

// Attempts at one image per frame: a wait that timed out is waited again (each wait is bounded
// by the swapchain's own time-out), so a slow compositor costs the frame its views, not a hang.
#define XR_VIEWS_ACQUIRE_ATTEMPTS 3

bool acquire_image(XrState* xr, XrSwapchainSlot* slot) {
  for (u32 i = 0; i < XR_VIEWS_ACQUIRE_ATTEMPTS; i++) {
    if (xr_swapchain_acquire(xr, slot)) return true;
    if (!slot->wait_pending || !xr->session_running) return false;
  }
  return false;
}

}  // namespace

u64 xr_view_target(const XrState* xr, u32* width, u32* height) {
  bool known = xr && xr->view_target && xr->view_size_known;
  if (width) *width = known ? xr->view_width : 0;
  if (height) *height = known ? xr->view_height : 0;
  return known ? xr->view_target : 0;
}

bool xr_views_acquire(XrState* xr, XrEyeViews* out) {
  memset(out, 0, sizeof(*out));
  if (!xr) return false;
  XR_ASSERT_MAIN();
  const XrFrameViewState* v = &xr->view_state;
  if (xr->frame_phase != XR_FRAME_BEGUN || !xr->session_running || !xr->view_target || !xr->view_size_known ||
      !v->should_render || !v->views_valid || v->view_count != 2)
    return false;
  if (!xr->desc.simulator) {
    if (!acquire_image(xr, &xr->color)) return false;
    // The target wraps the depth images too: its passes write the acquired one.
    if (xr->depth.handle && !acquire_image(xr, &xr->depth)) return false;
    gpu_xr_image_acquired(xr->view_target, xr->color.image_index, xr->depth.handle ? xr->depth.image_index : 0);
  }
  out->target = xr->view_target;
  out->width = xr->view_width;
  out->height = xr->view_height;
  for (u32 i = 0; i < 2; i++) {
    const f32* s = v->views[i];
    memcpy(out->pose[i], s, 7 * sizeof(f32));
    // The runtime's angles: left and down negative, so their tangents are too.
    out->tangents[i][0] = tanf(s[7]);
    out->tangents[i][1] = tanf(s[8]);
    out->tangents[i][2] = tanf(s[10]);
    out->tangents[i][3] = tanf(s[9]);
  }
  xr->views_acquired = 1;
  return true;
}

void xr_views_rendered(XrState* xr, bool depth_written, f32 near_z, f32 far_z) {
  if (!xr) return;
  XR_ASSERT_MAIN();
  if (!xr->views_acquired || xr->frame_phase != XR_FRAME_BEGUN) {
    LOG_ERROR("xr", "xr: xr_views_rendered without xr_views_acquire in this frame; the views are not submitted");
    return;
  }
  xr->depth_range = {};
  if (depth_written && xr->depth.handle && near_z > 0.0f && far_z > 0.0f && near_z != far_z)
    xr->depth_range = {0.0f, 1.0f, near_z, far_z};
  xr->views_rendered = 1;
}
