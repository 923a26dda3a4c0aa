// The XR frame: wait (time step and eye views), begin, end (release the images and hand the
// runtime the projection layer), with a three-value phase that enforces one of each per frame.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

// Drives each frame through wait, begin and end, with frame_phase going from NONE to WAITED to
// BEGUN and back, and refuses waits and begins out of order. The wait takes a simulator, headless
// or runtime path; the runtime path fills view_state, which the end reads for its display time,
// poses and fields of view. Ending releases the swapchain images, builds the layer list and
// submits it under one runtime lock. After a failed runtime call the phase is NONE, so a new frame
// can start.
void xr_frame_failed(XrState* xr, const char* function, XrResult r) {
  xr_report_failure(xr, function, r);
  if (r == XR_ERROR_SESSION_LOST) xr_session_lost(xr);
}

// Leaves should_render and dt to the caller. Clearing the views means a frame that skips
// xr_locate_views reports invalid views rather than the last frame's.
void xr_view_state_reset(XrState* xr, i64 display_time, i64 period) {
  XrFrameViewState* v = &xr->view_state;
  v->display_time = display_time;
  v->display_period = period;
  v->view_count = xr->view_count;
  memset(v->views, 0, sizeof(v->views));
  v->views_valid = 0;
}

bool xr_wait_headless(XrState* xr) {
  i64 t = xr_time_now(xr);
  if (t == 0) return false;
  xr_view_state_reset(xr, t, 0);
  xr->view_state.should_render = 0;
  // Subtracting whole nanoseconds before converting keeps precision: 2,000,000,000 to
  // 2,016,000,000 gives 0.016 s. With no earlier time, or one not before t, the step is 0, as
  // there is no display period to fall back on.
  xr->view_state.dt = xr->previous_display_time && xr->previous_display_time < t ? (f32)((f64)(t - xr->previous_display_time) * 1e-9) : 0.0f;
  xr->previous_display_time = t;
  xr_frame_track(xr, &xr->view_state, t);
  xr->frame_phase = XR_FRAME_WAITED;
  return true;
}

bool xr_wait_runtime(XrState* xr) {
  XrFrameWaitInfo wi = {XR_TYPE_FRAME_WAIT_INFO};
  XrFrameState fs = {XR_TYPE_FRAME_STATE};
  XrResult r = xr->fn.xrWaitFrame(xr->session, &wi, &fs);
  if (XR_FAILED(r)) {
    xr_frame_failed(xr, "xrWaitFrame", r);
    return false;
  }
  xr_view_state_reset(xr, fs.predictedDisplayTime, fs.predictedDisplayPeriod);
  xr->view_state.should_render = fs.shouldRender ? 1 : 0;
  i64 prev = xr->previous_display_time;
  // Falls back to the display period on the first frame or when time has not advanced: 11,111,111
  // ns gives about 0.0111 s.
  xr->view_state.dt = prev && prev < fs.predictedDisplayTime ? (f32)((f64)(fs.predictedDisplayTime - prev) * 1e-9)
                                                             : (f32)((f64)fs.predictedDisplayPeriod * 1e-9);
  xr->previous_display_time = fs.predictedDisplayTime;
  xr_frame_track(xr, &xr->view_state, fs.predictedDisplayTime);
  if (xr->view_state.should_render) {
    // Fixes the space for this frame: the views are located in it and the projection layer names
    // it, so a later change of app_space cannot separate poses from their space.
    xr->frame_space = xr->app_space;
    xr_locate_views(xr, &xr->view_state, fs.predictedDisplayTime);
  }
  xr->frame_phase = XR_FRAME_WAITED;
  return true;
}

void xr_pose_to_view(const XrPosef* pose, const XrFovf* fov, f32* out) {
  const f32 v[11] = {pose->orientation.x, pose->orientation.y, pose->orientation.z, pose->orientation.w, pose->position.x,
                     pose->position.y,    pose->position.z,    fov->angleLeft,      fov->angleRight,     fov->angleUp,
                     fov->angleDown};
  memcpy(out, v, sizeof(v));
}

}  // namespace

void xr_locate_views(XrState* xr, XrFrameViewState* views, i64 display_time) {
  XrViewLocateInfo li = {XR_TYPE_VIEW_LOCATE_INFO};
  li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  li.displayTime = display_time;
  li.space = xr->frame_space;
  XrViewState vs = {XR_TYPE_VIEW_STATE};
  XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  u32 count = 0;
  XrResult r = xr->fn.xrLocateViews(xr->session, &li, &vs, 2, &count, located);
  const XrViewStateFlags both = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
  // Needs exactly view_count views and both flag bits; orientation alone leaves views_valid 0,
  // though the poses are still copied below.
  views->views_valid = XR_SUCCEEDED(r) && count == views->view_count && (vs.viewStateFlags & both) == both;
  xr->eye_poses_valid = views->views_valid ? 1u : 0u;
  if (XR_FAILED(r)) return;
  for (u32 i = 0; i < count && i < 2; i++) {
    xr_pose_to_view(&located[i].pose, &located[i].fov, views->views[i]);
    xr->eye_poses[i] = located[i].pose;
  }
  // Comes after eye_poses is filled, so that array keeps the runtime's own poses for
  // xr_build_layers to submit.
  if (xr->pose_override_active) xr_override_views(xr, views);
}

bool xr_wait_frame(XrState* xr, XrFrameViewState* out) {
  if (!xr || !xr->session_running) return false;
  XR_ASSERT_MAIN();
  if (xr->frame_phase != XR_FRAME_NONE) {
    LOG_ERROR("xr", "xr: xr_wait_frame before the previous frame ended (one end per begin, §5); refused");
    return false;
  }
  bool ok = xr->desc.simulator ? xr_sim_wait_frame(xr) : xr->desc.headless ? xr_wait_headless(xr) : xr_wait_runtime(xr);
  if (!ok) return false;
  if (out) *out = xr->view_state;
  return true;
}

void xr_begin_frame(XrState* xr) {
  if (!xr) return;
  XR_ASSERT_MAIN();
  if (xr->frame_phase != XR_FRAME_WAITED || !xr->session_running) {
    const char* why = xr->frame_phase == XR_FRAME_BEGUN ? "on a frame already begun"
                      : !xr->session_running        ? "while the session is not running"
                                                    : "without xr_wait_frame";
    LOG_ERROR("xr", "xr: xr_begin_frame % (one begin per wait, §5); refused", why);
    // A waited frame cannot be begun once the session stops; dropping it keeps it from blocking
    // the wait of a later session.
    if (!xr->session_running) xr->frame_phase = XR_FRAME_NONE;
    return;
  }
  if (!xr->desc.headless && !xr->desc.simulator) {
    XrFrameBeginInfo bi = {XR_TYPE_FRAME_BEGIN_INFO};
    XrResult r;
    {
      XrRuntimeLock lock(xr);
      r = xr->fn.xrBeginFrame(xr->session, &bi);
    }
    if (XR_FAILED(r)) {
      xr->frame_phase = XR_FRAME_NONE;
      xr_frame_failed(xr, "xrBeginFrame", r);
      return;
    }
  }
  xr->frame_phase = XR_FRAME_BEGUN;
}

// Both releases are called first and unconditionally, so neither depends on a projection layer
// being made. Returns the layer count for xrEndFrame; xr_end_frame calls it with the runtime lock
// held.
u32 xr_build_layers(XrState* xr) {
  bool color_released = xr_swapchain_release(xr, &xr->color);
  bool depth_released = xr_swapchain_release(xr, &xr->depth);
  u32 count = 0;
  const XrFrameViewState* v = &xr->view_state;
  if (xr->views_rendered && color_released && v->should_render && v->views_valid) {
    bool depth = depth_released && xr->depth_range.max_depth > 0.0f;
    for (u32 i = 0; i < 2; i++) {
      // These structures live in xr, not on the stack, because xrEndFrame follows the pointers
      // after this function has returned. The reset below also clears a next pointer left from a
      // frame with depth.
      XrCompositionLayerProjectionView* pv = &xr->projection_views[i];
      *pv = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      const f32* s = v->views[i];
      // A held head is the engine's own: the runtime is still told where the eyes really are.
      if ((xr->pose_override_active || xr->replay_hold) && xr->eye_poses_valid)
        pv->pose = xr->eye_poses[i];
      else
        pv->pose = {{s[0], s[1], s[2], s[3]}, {s[4], s[5], s[6]}};
      pv->fov = {s[7], s[8], s[9], s[10]};
      pv->subImage.swapchain = xr->color.handle;
      pv->subImage.imageRect = {{0, 0}, {(i32)xr->view_width, (i32)xr->view_height}};
      pv->subImage.imageArrayIndex = i;
      if (depth) {
        XrCompositionLayerDepthInfoKHR* di = &xr->depth_infos[i];
        *di = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
        di->subImage.swapchain = xr->depth.handle;
        di->subImage.imageRect = pv->subImage.imageRect;
        di->subImage.imageArrayIndex = i;
        di->minDepth = xr->depth_range.min_depth;
        di->maxDepth = xr->depth_range.max_depth;
        di->nearZ = xr->depth_range.near_z;
        di->farZ = xr->depth_range.far_z;
        pv->next = di;
      }
    }
    xr->projection = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    xr->projection.space = xr->frame_space;
    xr->projection.viewCount = 2;
    xr->projection.views = xr->projection_views;
    xr->layers[count++] = (const XrCompositionLayerBaseHeader*)&xr->projection;
  }
  // Cleared on each build, so a frame that draws nothing cannot submit a projection on the
  // strength of an earlier one.
  xr->views_rendered = 0;
  xr->views_acquired = 0;
  return xr_quad_layers(xr, count);
}

void xr_end_frame(XrState* xr) {
  if (!xr || xr->frame_phase == XR_FRAME_NONE) return;
  XR_ASSERT_MAIN();
  if (xr->frame_phase == XR_FRAME_WAITED) {
    LOG_ERROR("xr", "xr: xr_end_frame without xr_begin_frame (one end per begin, §5); the waited frame ends empty");
    // The runtime expects each waited frame to be begun and ended, so this one is begun just to be
    // ended. If the begin fails, there is nothing to end.
    xr_begin_frame(xr);
    if (xr->frame_phase != XR_FRAME_BEGUN) {
      xr->frame_phase = XR_FRAME_NONE;
      return;
    }
  }
  if (xr->desc.simulator) {
    xr_sim_end_frame(xr);
    return;
  }
  if (xr->desc.headless) {
    xr->frame_phase = XR_FRAME_NONE;
    xr_deferred_spaces_destroy(xr);
    return;
  }
  QX_ASSERTF(xr->view_state.display_time != 0, "xr_end_frame: the frame has no display time from xr_wait_frame");
  QX_ASSERTF(!gpu_created() || !gpu_frame_open(),
             "xr_end_frame before gpu_end_frame: the swapchain images would be released before the submit that writes them");
  XrRuntimeLock lock(xr);  // the releases and the end under one hold
  u32 count = xr_build_layers(xr);
  XrFrameEndInfo ei = {XR_TYPE_FRAME_END_INFO};
  ei.displayTime = xr->view_state.display_time;
  ei.environmentBlendMode = xr->blend_mode;
  ei.layerCount = count;
  ei.layers = count ? xr->layers : nullptr;
  XrResult r = xr->fn.xrEndFrame(xr->session, &ei);
  // Reset whatever the result, so a failed end does not block the next wait. The deferred spaces
  // go only after xrEndFrame, since submitted layers refer to spaces.
  xr->frame_phase = XR_FRAME_NONE;
  xr_deferred_spaces_destroy(xr);
  if (XR_FAILED(r)) xr_frame_failed(xr, "xrEndFrame", r);
}

XrFrameViewState* xr_view_state(XrState* xr) { return xr ? &xr->view_state : nullptr; }

bool xr_frame_begun(const XrState* xr) { return xr && xr->frame_phase == XR_FRAME_BEGUN; }
