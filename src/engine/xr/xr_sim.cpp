// The headset simulator: XR without a runtime. A system "qx simulator" with two 1680 x 1760 eyes,
// a session that walks the runtime's states one step per pump, a head moved by the keyboard and
// the mouse, and a right hand that follows the cursor over the window mirror. Every XR entry point
// keeps its contract, so the engine and the game run their XR paths unchanged.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// Runs an XR session against XrState alone, with no runtime behind it. xr_sim_update_input gathers
// input; xr_sim_wait_frame spends it once per frame, moving the head first, deriving both eye
// views from it and then placing the right hand on a ray from the left eye's view, so those steps
// must keep their order. xr_sim_send_event mostly sets flags that the next xr_sim_pump turns into
// state changes, while loss, recentering and profile changes act at once. Session creation makes
// the render targets unless headless, and session destruction frees them.
#define XR_SIM_VIEW_WIDTH 1680u
#define XR_SIM_VIEW_HEIGHT 1760u
// In radians, about 86 degrees: just short of straight up or down (1.5708), so the head cannot tip
// over backwards.
#define XR_SIM_PITCH_LIMIT 1.5f
#define XR_SIM_HAND_NEAR 0.15f
#define XR_SIM_HAND_FAR 3.0f
// Each eye sits this far from the head's centre, so the eyes are 0.064 apart.
#define XR_SIM_HALF_IPD 0.032f
#define XR_SIM_TOUCH_PROFILE "/interaction_profiles/oculus/touch_controller"

namespace {

// xr_sim_session_create copies the whole table and sets the count to a literal 3, so a change of
// length must be made there too.
const f32 k_sim_rates[3] = {72.0f, 90.0f, 120.0f};
// Fields of view (left, right, up, down; radians) of the left and the right eye.
const f32 k_sim_fov[2][4] = {{-0.9424778f, 0.6981317f, 0.8726646f, -0.8552113f},
                             {-0.6981317f, 0.9424778f, 0.8726646f, -0.8552113f}};

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// The result is complete in r before out is written, so out may be the same array as v.
void quat_rotate3(const f32 q[4], const f32 v[3], f32 out[3]) {
  XrVector3f r = xr_quat_rotate({q[0], q[1], q[2], q[3]}, {v[0], v[1], v[2]});
  out[0] = r.x, out[1] = r.y, out[2] = r.z;
}

// The orientation is derived from yaw and pitch, so this must run after either changes. They are
// kept in radians while the shared helper is given degrees: 1.5 becomes about 85.9.
void head_orientation(XrSimState* s) {
  const f32 to_degrees = 57.29577951f;
  xr_yaw_pitch_orientation(s->yaw * to_degrees, s->pitch * to_degrees, s->orientation);
}

// Zeroing alone would leave profile 0, which counts as a bound row here; -1 is what marks a hand
// without a profile. Held buttons vanish without a released edge.
void clear_hand(XrHandState* hand) {
  memset(hand, 0, sizeof(*hand));
  hand->profile = -1;
}

// The rotation whose -Z axis is `dir` (unit) and whose up axis is `up` made orthogonal to it.
void look_rotation(const f32 dir[3], const f32 up_in[3], f32 out[4]) {
  f32 z[3] = {-dir[0], -dir[1], -dir[2]};
  // d is the part of up that runs along dir; taking it away leaves the part at right angles. For
  // dir (0, 0, -1) and up (0, 1, 0), d is 0, x becomes (1, 0, 0) and the result is the identity.
  f32 d = up_in[0] * dir[0] + up_in[1] * dir[1] + up_in[2] * dir[2];
  f32 y[3] = {up_in[0] - d * dir[0], up_in[1] - d * dir[1], up_in[2] - d * dir[2]};
  f32 n = sqrtf(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
  if (n < 1e-6f) {  // looking straight along the up axis: any perpendicular will do
    y[0] = 0.0f, y[1] = 0.0f, y[2] = dir[1] > 0.0f ? 1.0f : -1.0f;
    n = 1.0f;
  }
  y[0] /= n, y[1] /= n, y[2] /= n;
  // y cross z, in that order, keeps the axes right-handed; both are unit and perpendicular, so x
  // needs no normalising.
  f32 x[3] = {y[1] * z[2] - y[2] * z[1], y[2] * z[0] - y[0] * z[2], y[0] * z[1] - y[1] * z[0]};
  // Columns x, y, z of the rotation matrix to a quaternion.
  f32 m00 = x[0], m11 = y[1], m22 = z[2];
  // Each branch solves for a component that is large, since k is four times it and divides the
  // others. A half turn about y has trace -1, where the first formula would divide by zero; m11 is
  // largest there, so k is 4 and the quaternion is (0, 1, 0, 0).
  f32 trace = m00 + m11 + m22;
  if (trace > 0.0f) {
    f32 k = sqrtf(trace + 1.0f) * 2.0f;
    out[3] = 0.25f * k, out[0] = (y[2] - z[1]) / k, out[1] = (z[0] - x[2]) / k, out[2] = (x[1] - y[0]) / k;
  } else if (m00 > m11 && m00 > m22) {
    f32 k = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
    out[3] = (y[2] - z[1]) / k, out[0] = 0.25f * k, out[1] = (y[0] + x[1]) / k, out[2] = (z[0] + x[2]) / k;
  } else if (m11 > m22) {
    f32 k = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
    out[3] = (z[0] - x[2]) / k, out[0] = (y[0] + x[1]) / k, out[1] = 0.25f * k, out[2] = (z[1] + y[2]) / k;
  } else {
    f32 k = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
    out[3] = (x[1] - y[0]) / k, out[0] = (z[0] + x[2]) / k, out[1] = (z[1] + y[2]) / k, out[2] = 0.25f * k;
  }
}

// Buttons for the frame from the runtime-side bits, the overrides and the edges against before.
void hand_buttons(XrState* xr, u32 h, u32 bits) {
  XrHandState* hand = &xr->hands[h];
  u32 previous = hand->buttons;
  // The profile's mask limits only the simulated bits. Overrides can press a button the profile
  // does not offer, and override_off wins over override_on.
  u32 o = (bits & hand->offered_buttons) | xr->override_on[h];
  hand->buttons = o & ~xr->override_off[h];
  // With 0x5 held before and 0x1 now, pressed is 0 and released is 0x4.
  hand->pressed = hand->buttons & ~previous;
  hand->released = previous & ~hand->buttons;
}

}  // namespace

bool xr_sim_init(XrState* xr) {
  XrSimState* s = &xr->sim;
  xr->view_count = 2;
  snprintf(xr->runtime_name, sizeof(xr->runtime_name), "qx simulator");
  snprintf(xr->system_name, sizeof(xr->system_name), "qx simulator");
  xr->view_width = XR_SIM_VIEW_WIDTH;
  xr->view_height = XR_SIM_VIEW_HEIGHT;
  xr->view_size_known = 1;
  xr->origin_mode = xr->desc.origin == 2 ? 5 : 1;
  // The starting pose must be set after this clear. The w of 1 makes the orientation a valid
  // identity before the first frame computes one.
  memset(s, 0, sizeof(*s));
  s->position[1] = 1.6f;
  s->orientation[3] = 1.0f;
  s->hand_distance = 0.5f;
  clear_hand(&xr->hands[0]);
  clear_hand(&xr->hands[1]);
  LOG_INFO("xr", "xr: simulator, % x % per eye (Shift+WASD/QE move, right mouse looks, the cursor is the right hand)",
           XR_SIM_VIEW_WIDTH, XR_SIM_VIEW_HEIGHT);
  return true;
}

bool xr_sim_view_target_create(XrState* xr) {
  u32 views = gpu_max_view_count();
  // Both eyes are drawn into one target with a view per eye, so a device offering fewer views
  // fails here, and session creation fails with it.
  if (views < xr->view_count) {
    LOG_ERROR("xr", "xr: the simulator renders both eyes with multiview; this device has % view(s) (Vulkan; D3D12 after F2)",
              views);
    return false;
  }
  GpuRenderTargetDesc d = {};
  d.name = "xr_sim_view";
  d.width = xr->view_width;
  d.height = xr->view_height;
  d.color_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  d.view_count = xr->view_count;
  xr->view_target = gpu_make_render_target(&d);
  if (!xr->view_target) {
    LOG_ERROR("xr", "xr: the simulator's view target could not be created");
    return false;
  }
  xr->view_image_count = 1;
  // Destroying a session drops the quads' targets but leaves them in use, so a new session makes
  // them again. A quad that fails is only logged; the session still starts.
  for (XrQuad& q : xr->quads)
    if (q.in_use && !q.target && !xr_sim_quad_target_create(xr, &q))
      LOG_ERROR("xr", "xr: a quad's render target could not be made for the simulator");
  return true;
}

bool xr_sim_quad_target_create(XrState* xr, XrQuad* quad) {
  (void)xr;
  GpuRenderTargetDesc d = {};
  d.name = "xr_sim_quad";
  d.width = (u32)quad->desc.width;
  d.height = (u32)quad->desc.height;
  d.color_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  quad->target = gpu_make_render_target(&d);
  return quad->target != 0;
}

bool xr_sim_session_create(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (s->session) return true;
  // This comes before any session field is set, so a failure leaves the state as it was and the
  // pump can try again.
  if (!xr->desc.headless && !xr_sim_view_target_create(xr)) return false;
  xr->exit_requested = 0;
  xr->exit_pending = 0;
  // Events sent to the last session must not carry over: a runtime_exit left set would end the new
  // session on its next pump.
  s->headset_off = s->focus_lost = s->runtime_exit = s->profile_none = 0;
  xr->frame_phase = XR_FRAME_NONE;
  // Zero makes the first frame's dt 0, so the time between sessions does not move the head.
  s->previous_ns = 0;
  s->session = 1;
  xr->session_state = XR_SESSION_STATE_IDLE;
  xr->session_running = 0;
  xr->refresh_rate_count = 3;
  memcpy(xr->refresh_rates, k_sim_rates, sizeof(k_sim_rates));
  xr->refresh_rate = 72.0f;
  LOG_INFO("xr", "xr: session created (simulator)");
  return true;
}

void xr_sim_session_destroy(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (!s->session) return;
  xr->refresh_rate_count = 0;
  xr->refresh_rate = 0.0f;
  // Submitted GPU work may still use the targets, so it has to finish before they are destroyed.
  if (!xr->desc.headless && gpu_created()) gpu_wait_idle();
  if (xr->view_target) gpu_destroy_render_target(xr->view_target);
  xr->view_target = 0;
  for (XrQuad& q : xr->quads) {
    if (q.target) gpu_destroy_render_target(q.target);
    q.target = 0;
    q.acquired = q.submitted = q.rendered_once = q.mirror_visible = 0;
  }
  xr_mirror_pipelines_destroy(xr);
  clear_hand(&xr->hands[0]);
  clear_hand(&xr->hands[1]);
  s->session = 0;
  xr->views_rendered = 0;
  xr->views_acquired = 0;
  xr->session_state = XR_SESSION_STATE_UNKNOWN;
  xr->session_running = 0;
  xr->frame_phase = XR_FRAME_NONE;
}

void xr_sim_session_lost(XrState* xr) {
  LOG_WARN("xr", "xr: session lost (simulator); recreating it on the next poll");
  xr_sim_session_destroy(xr);
  // Set after the teardown, so the next pump finds no session and creates one; a requested exit
  // rules that out.
  xr->recreate_pending = xr->exit_requested ? 0 : 1;
}

void xr_sim_session_state(XrState* xr, XrSessionState state) {
  xr->session_state = state;
  LOG_INFO("xr", "xr: session state %", xr_session_state_name(state));
}

// Makes at most one transition per call. A new session goes from IDLE through READY, SYNCHRONIZED
// and VISIBLE to FOCUSED in four pumps.
void xr_sim_pump(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (xr->instance_lost) return;
  if (!s->session) {
    // The flag is cleared only on success, so a failed creation is tried again on each pump.
    if (xr->recreate_pending && xr_sim_session_create(xr)) xr->recreate_pending = 0;
    return;
  }
  XrSessionState st = xr->session_state;
  // Leaving takes priority over the headset and focus flags. From FOCUSED it takes three pumps:
  // STOPPING, IDLE, then EXITING with the teardown. A session still in READY goes straight to
  // EXITING.
  if (xr->exit_requested || s->runtime_exit) {
    if (st == XR_SESSION_STATE_SYNCHRONIZED || st == XR_SESSION_STATE_VISIBLE || st == XR_SESSION_STATE_FOCUSED) {
      xr->session_running = 0;
      xr->frame_phase = XR_FRAME_NONE;
      xr_sim_session_state(xr, XR_SESSION_STATE_STOPPING);
    } else if (st == XR_SESSION_STATE_STOPPING) {
      xr_sim_session_state(xr, XR_SESSION_STATE_IDLE);
    } else {
      xr_sim_session_state(xr, XR_SESSION_STATE_EXITING);
      xr->exit_pending = 1;
      xr_sim_session_destroy(xr);
    }
    return;
  }
  // A headset that is off outranks lost focus, so with both flags set the session settles at
  // SYNCHRONIZED.
  XrSessionState target = s->headset_off ? XR_SESSION_STATE_SYNCHRONIZED
                          : s->focus_lost ? XR_SESSION_STATE_VISIBLE
                                          : XR_SESSION_STATE_FOCUSED;
  switch (st) {
    case XR_SESSION_STATE_IDLE:
      xr->session_running = 1;
      xr_sim_session_state(xr, XR_SESSION_STATE_READY);
      break;
    case XR_SESSION_STATE_READY: xr_sim_session_state(xr, XR_SESSION_STATE_SYNCHRONIZED); break;
    case XR_SESSION_STATE_SYNCHRONIZED:
      // The comparisons rely on OpenXR numbering these states in rising order: SYNCHRONIZED,
      // VISIBLE, FOCUSED.
      if (target >= XR_SESSION_STATE_VISIBLE) xr_sim_session_state(xr, XR_SESSION_STATE_VISIBLE);
      break;
    case XR_SESSION_STATE_VISIBLE:
      if (target == XR_SESSION_STATE_FOCUSED) {
        xr_sim_session_state(xr, XR_SESSION_STATE_FOCUSED);
        // Binds controllers on reaching focus only if neither hand has any; profile_none keeps a
        // profile removed by an event from returning when focus does.
        if (xr->hands[0].profile < 0 && xr->hands[1].profile < 0 && !s->profile_none) xr_sim_set_profile(xr, true);
      } else if (target == XR_SESSION_STATE_SYNCHRONIZED) {
        xr_sim_session_state(xr, XR_SESSION_STATE_SYNCHRONIZED);
      }
      break;
    case XR_SESSION_STATE_FOCUSED:
      // Falls to VISIBLE first even when the headset is off; the next pump goes on to
      // SYNCHRONIZED.
      if (target < XR_SESSION_STATE_FOCUSED) xr_sim_session_state(xr, XR_SESSION_STATE_VISIBLE);
      break;
    default: break;
  }
}

void xr_sim_request_exit(XrState* xr) {
  // A session that is not running has no stopping states to walk, so it ends here. A running one
  // is left to the pump, which acts on exit_requested.
  if (!xr->sim.session || !xr->session_running) {
    xr->exit_pending = 1;
    xr_sim_session_destroy(xr);
  }
}

bool xr_sim_send_event(XrState* xr, u32 index) {
  XrSimState* s = &xr->sim;
  if (xr->instance_lost) return false;
  const char* name = xr_debug_event_name(index);
  if (!name) return false;
  // Handled before the session check because an instance can be lost while no session exists. The
  // pump and later events then do nothing.
  if (strcmp(name, "instance_loss") == 0) {
    LOG_WARN("xr", "xr: instance loss pending (simulator); tearing XR down");
    xr->instance_lost = 1;
    xr->recreate_pending = 0;
    xr_sim_session_destroy(xr);
    return true;
  }
  if (!s->session) return false;
  if (strcmp(name, "headset_off") == 0) {
    s->headset_off = 1;
  } else if (strcmp(name, "headset_on") == 0) {
    s->headset_off = 0;
  } else if (strcmp(name, "focus_lost") == 0) {
    s->focus_lost = 1;
  } else if (strcmp(name, "focus_gained") == 0) {
    s->focus_lost = 0;
  } else if (strcmp(name, "runtime_recenter") == 0) {
    xr_sim_recenter(xr);
    LOG_INFO("xr", "xr: the runtime recentered the origin (simulator)");
  } else if (strcmp(name, "profile_changed") == 0) {
    // The event is a toggle, judged by the right hand: a bound profile is removed, a missing one
    // is bound.
    bool on = xr->hands[1].profile < 0;
    xr_sim_set_profile(xr, on);
    s->profile_none = on ? 0 : 1;
    LOG_INFO("xr", "xr: interaction profile changed (simulator): %", on ? "touch controllers" : "none");
  } else if (strcmp(name, "loss_pending") == 0) {
    xr_sim_session_lost(xr);
  } else if (strcmp(name, "runtime_exit") == 0) {
    s->runtime_exit = 1;
    xr->recreate_pending = 0;
  }
  return true;
}

void xr_sim_set_profile(XrState* xr, bool on) {
  i32 row = on ? xr_profile_index(XR_SIM_TOUCH_PROFILE) : -1;
  for (u32 h = 0; h < 2; h++) {
    XrHandState* hand = &xr->hands[h];
    // Both hands are reset even when binding, so no button or pose from the former profile
    // survives.
    clear_hand(hand);
    if (!on) continue;
    hand->kind = 3;
    hand->profile = row;
    xr_profile_masks(row, h, &hand->offered_buttons, &hand->offered_analogue);
  }
}

void xr_sim_update_input(XrState* xr, const XrSimInput* input) {
  if (!xr || !input || !xr->desc.simulator) return;
  XrSimInput* in = &xr->sim.input;
  // Look and wheel are movements, so calls between two frames add up: 0.01 and then 0.02 gives
  // 0.03. The sums are taken first because the struct copy overwrites them. For the other fields
  // the latest call wins.
  f32 look[2] = {in->look[0] + input->look[0], in->look[1] + input->look[1]};
  f32 wheel = in->wheel + input->wheel;
  *in = *input;
  in->look[0] = look[0], in->look[1] = look[1];
  in->wheel = wheel;
}

bool xr_sim_wait_frame(XrState* xr) {
  XrSimState* s = &xr->sim;
  u64 t = os_time_ns();
  f32 dt = s->previous_ns ? (f32)((f64)(t - s->previous_ns) * 1e-9) : 0.0f;
  s->previous_ns = t;
  XrFrameViewState* v = &xr->view_state;
  v->display_time = (i64)t;
  // Nanoseconds per frame, cut to a whole number: 72 Hz gives 13888888. Without a rate it is 0.
  v->display_period = xr->refresh_rate > 0.0f ? (i64)(1e9 / (f64)xr->refresh_rate) : 0;
  v->dt = dt;
  v->should_render = xr->session_state == XR_SESSION_STATE_VISIBLE || xr->session_state == XR_SESSION_STATE_FOCUSED;
  v->view_count = xr->view_count;
  memset(v->views, 0, sizeof(v->views));
  v->views_valid = 0;
  // Hands a recentering to exactly one frame, then clears it.
  v->recentered = xr->recentered ? 1 : 0;
  xr->recentered = 0;
  // The head.
  s->yaw += s->input.look[0];
  s->pitch = clampf(s->pitch + s->input.look[1], -XR_SIM_PITCH_LIMIT, XR_SIM_PITCH_LIMIT);
  head_orientation(s);
  const f32* m = s->input.move;
  // Movement is turned by yaw alone, so looking up or down does not change height or speed. At yaw
  // 0 a move of -1 on z goes towards -z; after a quarter turn of positive yaw it goes towards -x.
  f32 c = cosf(s->yaw), sn = sinf(s->yaw);
  s->position[0] += dt * (m[0] * c + m[2] * sn);
  s->position[1] += dt * m[1];
  s->position[2] += dt * (m[2] * c - m[0] * sn);
  xr_sim_views(xr, v);
  xr_sim_right_hand(xr);
  // Spent once, or the head would keep turning without new input. The move stays, as it is a speed
  // applied over dt.
  s->input.look[0] = s->input.look[1] = 0.0f;
  s->input.wheel = 0.0f;
  xr->frame_phase = XR_FRAME_WAITED;
  return true;
}

void xr_sim_views(XrState* xr, XrFrameViewState* views) {
  XrSimState* s = &xr->sim;
  for (u32 i = 0; i < 2; i++) {
    f32* v = views->views[i];
    // The offset is turned with the head, so the eyes stay to its left and right. Each view holds
    // the quaternion in 0 to 3, the position in 4 to 6 and the angles in 7 to 10.
    const f32 eye[3] = {i == 0 ? -XR_SIM_HALF_IPD : XR_SIM_HALF_IPD, 0.0f, 0.0f};
    f32 offset[3];
    quat_rotate3(s->orientation, eye, offset);
    memcpy(v, s->orientation, sizeof(s->orientation));
    for (u32 k = 0; k < 3; k++) v[4 + k] = s->position[k] + offset[k];
    memcpy(&v[7], k_sim_fov[i], sizeof(k_sim_fov[i]));
  }
  views->views_valid = 1;
  // Runs last, on finished views; the right hand is then placed from whatever they hold.
  if (xr->pose_override_active) xr_override_views(xr, views);
}

void xr_sim_right_hand(XrState* xr) {
  XrSimState* s = &xr->sim;
  s->hand_distance = clampf(s->hand_distance + s->input.wheel, XR_SIM_HAND_NEAR, XR_SIM_HAND_FAR);
  // Without focus both hands let go. Held buttons show as released for one frame; on the next,
  // buttons is already 0 and so is released.
  if (xr->session_state != XR_SESSION_STATE_FOCUSED) {
    for (XrHandState& hand : xr->hands) {
      hand.grip_valid = hand.aim_valid = 0;
      hand.trigger = hand.squeeze = 0.0f;
      hand.released = hand.buttons;
      hand.pressed = 0;
      hand.buttons = 0;
    }
    return;
  }
  XrHandState* right = &xr->hands[1];
  const XrFrameViewState* v = &xr->view_state;
  right->grip_valid = right->aim_valid = 0;
  if (right->profile >= 0 && s->input.cursor_inside && v->views_valid) {
    const f32* view = v->views[0];
    f32 u = (s->input.cursor[0] + 1.0f) * 0.5f, w = (s->input.cursor[1] + 1.0f) * 0.5f;
    // Positions across a perspective image are linear in the tangent, not the angle, so the cursor
    // blends tangents. The left eye spans about -1.376 to 0.839, so a centred cursor gives -0.269,
    // left of straight ahead.
    f32 tl = tanf(view[7]), tr = tanf(view[8]), tu = tanf(view[9]), td = tanf(view[10]);
    const f32 eye_dir[3] = {tl + (tr - tl) * u, td + (tu - td) * w, -1.0f};
    f32 dir[3];
    quat_rotate3(view, eye_dir, dir);
    f32 n = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    for (f32& d : dir) d /= n;
    const f32 up_eye[3] = {0.0f, 1.0f, 0.0f};
    f32 up[3];
    quat_rotate3(s->orientation, up_eye, up);
    f32 pose[7];
    look_rotation(dir, up, pose);
    for (u32 k = 0; k < 3; k++) pose[4 + k] = view[4 + k] + dir[k] * s->hand_distance;
    memcpy(right->grip_pose, pose, sizeof(pose));
    memcpy(right->aim_pose, pose, sizeof(pose));
    right->grip_valid = right->aim_valid = 1;
  }
  // The left hand has no simulated buttons, but the call still applies overrides and updates its
  // edges.
  hand_buttons(xr, 0, 0);
  u32 previous = right->buttons;
  right->trigger = clampf(s->input.trigger, 0.0f, 1.0f);
  right->squeeze = clampf(s->input.squeeze, 0.0f, 1.0f);
  u32 bits = 0;
  // A button already down is tested against the hold threshold and one that is up against the down
  // threshold. previous is last frame's result, overrides included.
  if (right->trigger >= ((previous & 0x1) ? XR_TRIGGER_HOLD : XR_TRIGGER_DOWN)) bits |= 0x1;
  if (right->squeeze >= ((previous & 0x4) ? XR_TRIGGER_HOLD : XR_TRIGGER_DOWN)) bits |= 0x4;
  hand_buttons(xr, 1, bits);
}

void xr_sim_end_frame(XrState* xr) {
  xr->frame_phase = XR_FRAME_NONE;
  xr->views_rendered = 0;
  xr->views_acquired = 0;
  for (XrQuad& q : xr->quads) {
    if (!q.in_use) continue;
    // Must be worked out before submitted is cleared below. A quad has to be submitted again each
    // frame to stay in the mirror, while rendered_once carries over.
    q.mirror_visible = q.submitted && q.target && q.rendered_once ? 1 : 0;
    q.acquired = q.submitted = 0;
  }
}

bool xr_sim_recenter(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (!s->session) return false;
  // Height and pitch are kept; only the floor position and the heading return to zero. The next
  // xr_sim_wait_frame reports the recentering.
  s->position[0] = s->position[2] = 0.0f;
  s->yaw = 0.0f;
  head_orientation(s);
  xr->recentered = 1;
  return true;
}
