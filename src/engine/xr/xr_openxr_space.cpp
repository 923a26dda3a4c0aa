// Reference spaces: the app space behind every pose (native LOCAL_FLOOR, a floor emulated from
// STAGE, LOCAL or STAGE), the origin offset that recentering changes, the runtime's own recenter
// and the engine's, and the spaces whose destruction waits for the frame in flight.
#include <math.h>
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

// Hamilton product a*b: rotating by the result applies b first and then a. In xr_recenter_pose the
// turn stands on the right because it is measured inside the offset's own space.
XrQuaternionf xr_quat_mul(XrQuaternionf a, XrQuaternionf b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

XrVector3f xr_quat_rotate(XrQuaternionf q, XrVector3f v) {
  // v + 2w(q x v) + 2 q x (q x v)
  XrVector3f u = {q.x, q.y, q.z};
  XrVector3f t = {2.0f * (u.y * v.z - u.z * v.y), 2.0f * (u.z * v.x - u.x * v.z), 2.0f * (u.x * v.y - u.y * v.x)};
  return {v.x + q.w * t.x + (u.y * t.z - u.z * t.y), v.y + q.w * t.y + (u.z * t.x - u.x * t.z),
          v.z + q.w * t.z + (u.x * t.y - u.y * t.x)};
}

namespace {

const XrPosef k_identity = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

XrQuaternionf quat_normalize(XrQuaternionf q) {
  f32 n = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (n == 0.0f) return {0.0f, 0.0f, 0.0f, 1.0f};
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// The app space's pose: the offset's orientation and horizontal position at the floor's height.
XrPosef xr_app_pose(const XrState* xr) {
  XrPosef p = xr->origin_offset;
  p.position.y = xr->floor_offset;
  return p;
}

void xr_space_destroy(XrState* xr, XrSpace* space) {
  if (*space != XR_NULL_HANDLE) xr->fn.xrDestroySpace(*space);
  *space = XR_NULL_HANDLE;
}

}  // namespace

XrSpace xr_reference_space_create(XrState* xr, XrReferenceSpaceType type, const XrPosef* pose) {
  XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  ci.referenceSpaceType = type;
  ci.poseInReferenceSpace = pose ? *pose : k_identity;
  XrSpace space = XR_NULL_HANDLE;
  XrResult r = xr->fn.xrCreateReferenceSpace(xr->session, &ci, &space);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrCreateReferenceSpace", r);
    return XR_NULL_HANDLE;
  }
  return space;
}

// VIEW and LOCAL must exist or the call fails; STAGE is optional. origin_mode records the choice:
// 4 is LOCAL as asked for, 5 is STAGE, 1 is native LOCAL_FLOOR, and 3 is LOCAL still waiting for a
// floor height, which xr_frame_track turns into 2 once STAGE gives one.
bool xr_reference_spaces_create(XrState* xr) {
  XrReferenceSpaceType types[16];
  u32 count = 0;
  if (XR_FAILED(xr->fn.xrEnumerateReferenceSpaces(xr->session, 16, &count, types))) count = 0;
  bool stage = false, local_floor = false;
  for (u32 i = 0; i < count; i++) {
    stage |= types[i] == XR_REFERENCE_SPACE_TYPE_STAGE;
    local_floor |= types[i] == QX_XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
  }
  // Being listed is not enough: LOCAL_FLOOR also needs API 1.1 or the enabled extension. A 1.0
  // instance without the extension ends in mode 3.
  bool floor_usable = local_floor && (XR_VERSION_MINOR(xr->api_version) >= 1 || xr->ext.local_floor);
  xr->view_space = xr_reference_space_create(xr, XR_REFERENCE_SPACE_TYPE_VIEW, nullptr);
  xr->local_space = xr_reference_space_create(xr, XR_REFERENCE_SPACE_TYPE_LOCAL, nullptr);
  if (xr->view_space == XR_NULL_HANDLE || xr->local_space == XR_NULL_HANDLE) return false;
  if (stage) xr->stage_space = xr_reference_space_create(xr, XR_REFERENCE_SPACE_TYPE_STAGE, nullptr);
  if (xr->desc.origin == 1) {
    xr->origin_mode = 4;
    xr->app_space_type = XR_REFERENCE_SPACE_TYPE_LOCAL;
  } else if (xr->desc.origin == 2 && stage) {
    xr->origin_mode = 5;
    xr->app_space_type = XR_REFERENCE_SPACE_TYPE_STAGE;
  } else if (floor_usable) {
    xr->origin_mode = 1;
    xr->app_space_type = QX_XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
  } else {
    xr->origin_mode = 3;
    xr->app_space_type = XR_REFERENCE_SPACE_TYPE_LOCAL;
  }
  xr->origin_offset = k_identity;
  xr->floor_offset = 0.0f;
  xr->recenter_pending_time = 0;
  xr->app_space = xr_reference_space_create(xr, xr->app_space_type, nullptr);
  return xr->app_space != XR_NULL_HANDLE;
}

// A space's pose is fixed when it is created, so a changed offset or floor height needs a new
// space. It is made before the old one is given up, so a failure leaves app_space as it was and
// the callers can restore their own fields.
bool xr_app_space_recreate(XrState* xr) {
  XrPosef pose = xr_app_pose(xr);
  XrSpace space = xr_reference_space_create(xr, xr->app_space_type, &pose);
  if (space == XR_NULL_HANDLE) return false;
  XrSpace old = xr->app_space;
  xr->app_space = space;
  if (old == XR_NULL_HANDLE) return true;
  // A frame in flight still submits its layers in the old space.
  if (xr->frame_phase != XR_FRAME_NONE && xr->deferred_count < XR_DEFERRED_SPACES_MAX)
    xr->deferred_spaces[xr->deferred_count++] = old;
  else
    xr->fn.xrDestroySpace(old);
  return true;
}

void xr_deferred_spaces_destroy(XrState* xr) {
  for (u32 i = 0; i < xr->deferred_count; i++) xr->fn.xrDestroySpace(xr->deferred_spaces[i]);
  xr->deferred_count = 0;
}

void xr_spaces_destroy(XrState* xr) {
  xr_deferred_spaces_destroy(xr);
  xr_space_destroy(xr, &xr->app_space);
  xr_space_destroy(xr, &xr->stage_space);
  xr_space_destroy(xr, &xr->local_space);
  xr_space_destroy(xr, &xr->view_space);
  xr->frame_space = XR_NULL_HANDLE;
}

void xr_frame_track(XrState* xr, XrFrameViewState* views, i64 t) {
  // The runtime's recenter takes effect once the frame time reaches the pending time. The engine's
  // own offset is then dropped, and an emulated floor goes from mode 2 back to 3 so that the block
  // below measures it again against the moved LOCAL.
  if (xr->recenter_pending_time && xr->recenter_pending_time <= t) {
    xr->recenter_pending_time = 0;
    xr->origin_offset = k_identity;
    if (xr->origin_mode == 2) {
      xr->origin_mode = 3;
      xr->floor_offset = 0.0f;
    }
    xr_app_space_recreate(xr);
    xr->recentered = 1;
  }
  if (xr->origin_mode == 3 && xr->stage_space != XR_NULL_HANDLE && t != 0) {
    XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
    if (XR_SUCCEEDED(xr->fn.xrLocateSpace(xr->stage_space, xr->local_space, t, &loc)) &&
        (loc.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT)) {
      // The height of STAGE's origin in LOCAL is the floor offset: -1.6 puts the app space 1.6 m
      // below LOCAL. If the new space cannot be made, the old height returns and the mode stays 3,
      // so the next call tries again.
      f32 previous = xr->floor_offset;
      xr->floor_offset = loc.pose.position.y;
      if (xr_app_space_recreate(xr)) {
        xr->origin_mode = 2;
        LOG_INFO("xr", "xr: LOCAL_FLOOR emulated from STAGE, floor % m below LOCAL", (f64)-xr->floor_offset);
      } else {
        xr->floor_offset = previous;
      }
    }
  }
  // The flag goes to one frame's views and is then cleared, so a recenter made here or in
  // xr_recenter is reported once.
  views->recentered = xr->recentered ? 1 : 0;
  xr->recentered = 0;
  xr_input_sync(xr, t);
}

XrPosef xr_recenter_pose(const XrPosef* offset, const XrPosef* head) {
  XrQuaternionf q = quat_normalize(head->orientation);
  // a and b are the x and z parts of the head's rotated +Z axis, so atan2f gives the yaw without
  // pitch or roll. For q = (0, 0.707, 0, 0.707), a is 1, b is 0 and h is a quarter turn. When that
  // axis is almost vertical both parts vanish and h is taken as 0.
  f32 a = 2.0f * q.w * q.y + 2.0f * q.z * q.x;
  f32 b = q.z * q.z + q.w * q.w - q.x * q.x - q.y * q.y;
  f32 h = a * a + b * b <= 1e-6f ? 0.0f : atan2f(a, b);
  // The head is given in app space but the offset in the base space, so the step is rotated first.
  // With the offset already turned 90 degrees, a head at z = 1 moves it by x = 1. Height is left
  // out because xr_app_pose takes it from floor_offset.
  XrVector3f horizontal = xr_quat_rotate(offset->orientation, {head->position.x, 0.0f, head->position.z});
  XrPosef out = *offset;
  out.position.x += horizontal.x;
  out.position.z += horizontal.z;
  XrQuaternionf turn = {0.0f, sinf(h * 0.5f), 0.0f, cosf(h * 0.5f)};
  out.orientation = quat_normalize(xr_quat_mul(offset->orientation, turn));
  return out;
}

bool xr_recenter(XrState* xr) {
  if (!xr) return false;
  XR_ASSERT_MAIN();
  if (xr->desc.simulator) return xr_sim_recenter(xr);
  if (xr->session == XR_NULL_HANDLE || xr->previous_display_time == 0) return false;
  XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
  XrResult r = xr->fn.xrLocateSpace(xr->view_space, xr->app_space, xr->previous_display_time, &loc);
  const XrSpaceLocationFlags both = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
  const XrQuaternionf& o = loc.pose.orientation;
  // Both valid bits are needed, and an all-zero orientation is refused because quat_normalize
  // would turn it into the identity and hide the missing heading.
  if (XR_FAILED(r) || (loc.locationFlags & both) != both || (o.x == 0.0f && o.y == 0.0f && o.z == 0.0f && o.w == 0.0f))
    return false;
  XrPosef previous = xr->origin_offset;
  xr->origin_offset = xr_recenter_pose(&previous, &loc.pose);
  if (!xr_app_space_recreate(xr)) {
    xr->origin_offset = previous;
    return false;
  }
  xr->recentered = 1;
  return true;
}
