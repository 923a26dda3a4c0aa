// The table drawn into the headset's two eyes through the renderer's stereo path.
#include "tabletop/app/tt_xr_view.h"

#include <math.h>
#include <string.h>

#include "engine/xr/xr_openxr.h"
#include "os/core/os_log.h"
#include "tabletop/tt_table.h"

namespace {

TtXrView g_tt_xr_view;

constexpr f32 kNear = 0.05f;  // metres: a hand's piece held close still shows
constexpr f32 kFar = 200.0f;

GpuRenderTarget acquired_target(RendererState*, void* user) { return (GpuRenderTarget)((TtXrView*)user)->target; }

quat yaw_quat(f32 yaw) { return quat{0.0f, sinf(yaw * 0.5f), 0.0f, cosf(yaw * 0.5f)}; }
}  // namespace

TtXrView* tt_xr_view_app(void) { return &g_tt_xr_view; }

TtXrPlacement tt_xr_placement(const TableStyle* style) {
  f32 half_w = 0.9f, half_d = 0.6f;
  if (style) tt_table_half_extents(style, &half_w, &half_d);
  TtXrPlacement p = {};
  p.origin = v3{0.0f, -TT_XR_FLOOR_BELOW_TABLE, half_d + TT_XR_STAND_BACK};
  p.yaw = 0.0f;
  return p;
}

void tt_xr_eye_camera(const TtXrPlacement* placement, const f32 pose[7], const f32 tangents[4], u32 width, u32 height,
                      f32 near_plane, f32 far_plane, Camera* out) {
  memset(out, 0, sizeof(*out));
  const quat turn = yaw_quat(placement->yaw);
  const f32 c = cosf(placement->yaw), s = sinf(placement->yaw);
  // The app-space position turned about +Y, then moved to the origin.
  const f32 x = pose[4], y = pose[5], z = pose[6];
  out->pos = v3{placement->origin.x + c * x + s * z, placement->origin.y + y, placement->origin.z - s * x + c * z};
  out->rot = quat_mul(turn, quat{pose[0], pose[1], pose[2], pose[3]});
  out->tan_left = tangents[0];
  out->tan_right = tangents[1];
  out->tan_bottom = tangents[2];
  out->tan_top = tangents[3];
  out->near_plane = near_plane;
  out->far_plane = far_plane;
  camera_update(out, width, height);
}

void tt_xr_centre_camera(const Camera eyes[2], u32 width, u32 height, Camera* out) {
  *out = eyes[0];
  out->pos = v3{0.5f * (eyes[0].pos.x + eyes[1].pos.x), 0.5f * (eyes[0].pos.y + eyes[1].pos.y), 0.5f * (eyes[0].pos.z + eyes[1].pos.z)};
  out->tan_left = fminf(eyes[0].tan_left, eyes[1].tan_left);
  out->tan_right = fmaxf(eyes[0].tan_right, eyes[1].tan_right);
  out->tan_bottom = fminf(eyes[0].tan_bottom, eyes[1].tan_bottom);
  out->tan_top = fmaxf(eyes[0].tan_top, eyes[1].tan_top);
  camera_update(out, width, height);
}

bool tt_xr_renderer_desc(TtXrView* view, RendererInitDesc* desc) {
  memset(view, 0, sizeof(*view));
  // The session exists before the game starts (it may not run yet); its target is there already.
  XrState* xr = xr_active();
  if (!xr) return false;
  u32 width = 0, height = 0;
  u64 target = xr_view_target(xr, &width, &height);
  if (!target) return false;
  view->xr = xr;
  view->made_for = target;
  view->width = width;
  view->height = height;
  desc->output_target = target;
  desc->output_width = width;
  desc->output_height = height;
  desc->view_count = 2;
  LOG_INFO("tabletop", "xr: the table is drawn into both eyes (% x % each); the window shows the headset's mirror", width, height);
  return true;
}

void tt_xr_view_begin(TtXrView* view, RendererState* renderer, const TableStyle* style) {
  view->target = 0;
  if (!view->xr || xr_active() != view->xr) return;
  XrEyeViews eyes;
  if (!xr_views_acquire(view->xr, &eyes)) return;
  if (eyes.target != view->made_for) {
    // A session recreated after a loss has a view target of its own: the renderer draws into it
    // from this frame on. One of another shape leaves the headset with the quads only.
    if (renderer && renderer_set_output_target(renderer, (GpuRenderTarget)eyes.target, eyes.width, eyes.height)) {
      LOG_INFO("tabletop", "xr: the table is drawn into the recreated session's eyes (% x % each)", eyes.width, eyes.height);
      view->made_for = eyes.target;
      view->width = eyes.width;
      view->height = eyes.height;
      view->recreated_logged = 0;
    } else {
      if (!view->recreated_logged)
        LOG_WARN("tabletop", "xr: the headset's view target was recreated in another shape; the table shows in the headset again after a restart");
      view->recreated_logged = 1;
      return;
    }
  }
  view->placement = tt_xr_placement(style);
  for (u32 i = 0; i < 2; i++)
    tt_xr_eye_camera(&view->placement, eyes.pose[i], eyes.tangents[i], eyes.width, eyes.height, kNear, kFar, &view->eyes[i]);
  tt_xr_centre_camera(view->eyes, eyes.width, eyes.height, &view->centre);
  view->target = eyes.target;
}

void tt_xr_view_frame_desc(TtXrView* view, RendererBeginFrameDesc* desc) {
  if (!view->xr) return;
  if (view->target) {
    desc->camera = &view->centre;
    desc->views[0] = &view->eyes[0];
    desc->views[1] = &view->eyes[1];
  } else {  // skipped at the output (no target): the flat camera stands in for both eyes
    desc->views[0] = desc->views[1] = desc->camera;
  }
  desc->acquire_output = acquired_target;
  desc->acquire_output_user = view;
}

void tt_xr_view_end(TtXrView* view) {
  if (!view->target) return;
  if (xr_active() == view->xr) xr_views_rendered(view->xr, false, kNear, kFar);
  view->target = 0;
}
