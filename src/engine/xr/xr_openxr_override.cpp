// Console overrides for testing without a headset: buttons held down or up per hand, the head
// held at a typed pose, and runtime events raised by name.
#include <math.h>
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Button overrides live as two bit masks per hand in XrState, which xr_input_sync_buttons folds
// into each hand's buttons before deriving the pressed and released edges. A typed pose goes
// through xr_parse_pose and xr_set_pose_override into the state, and xr_override_views spreads it
// over the eyes. Events raised by index are built as OpenXR event structures and given to
// xr_handle_event, so they run the same handling as polled ones; with the simulator they go to
// xr_sim_send_event instead.
#define XR_DEFAULT_IPD 0.064f
#define XR_DEFAULT_FOV 0.7853982f
// Pi / 360: degrees times this give half the angle in radians, which is what a quaternion needs.
// 90 degrees becomes 0.7853982.
#define XR_HALF_DEGREE_RAD 0.008726646f
#define XR_POSE_FIELD_MAX 64

namespace {

struct XrButtonName {
  const char* name;
  u32 bit;
};
const XrButtonName k_xr_buttons[15] = {
    {"trigger", 0x1},         {"trigger_touch", 0x2},    {"squeeze", 0x4},          {"squeeze_touch", 0x8},
    {"stick", 0x10},          {"stick_touch", 0x20},     {"pad", 0x40},             {"pad_touch", 0x80},
    {"primary", 0x100},       {"primary_touch", 0x200},  {"secondary", 0x400},      {"secondary_touch", 0x800},
    {"thumbrest_touch", 0x1000}, {"menu", 0x2000},       {"pinch_ready", 0x4000},
};

// The position is the event index. Without the simulator xr_debug_send_event builds only
// runtime_recenter, profile_changed, loss_pending and instance_loss, and returns false for the
// other names.
const char* const k_xr_event_names[9] = {"headset_off",      "headset_on",      "focus_lost",   "focus_gained", "runtime_recenter",
                                         "profile_changed",  "loss_pending",    "instance_loss", "runtime_exit"};

}  // namespace

// Returns 0 for a null or unknown name, which is unambiguous because no table entry has the value
// 0. Passed on to xr_set_button_override, 0 changes nothing.
u32 xr_button_bit(const char* name, u32 length) {
  if (!name) return 0;
  for (const XrButtonName& b : k_xr_buttons)
    if (string_eq_n(name, length, b.name, (u32)strlen(b.name))) return b.bit;
  return 0;
}

// A bit is moved between the masks, never set in both. Holding 0x1 down and then up leaves
// override_on at 0 and override_off at 0x1, so the button stays forced up until the overrides are
// cleared.
void xr_set_button_override(XrState* xr, u32 hand, u32 bits, bool down) {
  if (!xr || hand >= 2) return;
  if (down) {
    xr->override_on[hand] |= bits;
    xr->override_off[hand] &= ~bits;
  } else {
    xr->override_off[hand] |= bits;
    xr->override_on[hand] &= ~bits;
  }
}

void xr_clear_input_overrides(XrState* xr) {
  if (!xr) return;
  memset(xr->override_on, 0, sizeof(xr->override_on));
  memset(xr->override_off, 0, sizeof(xr->override_off));
}

// A null pose ends the override but leaves the last values in pose_override.
void xr_set_pose_override(XrState* xr, const XrPoseOverride* pose) {
  if (!xr) return;
  xr->pose_override_active = pose ? 1 : 0;
  if (pose) xr->pose_override = *pose;
}

// Pitch about X is applied first, then yaw about Y, with no roll. Yaw 90 and pitch 0 give (0,
// 0.7071, 0, 0.7071).
void xr_yaw_pitch_orientation(f32 yaw_degrees, f32 pitch_degrees, f32 out[4]) {
  f32 a = yaw_degrees * XR_HALF_DEGREE_RAD, b = pitch_degrees * XR_HALF_DEGREE_RAD;
  out[0] = cosf(a) * sinf(b);
  out[1] = sinf(a) * cosf(b);
  out[2] = -sinf(a) * sinf(b);
  out[3] = cosf(a) * cosf(b);
}

// Takes x,y,z and optionally yaw and pitch in degrees. "0,1.6,0,90" fills four values and leaves
// pitch at 0. On failure out is not touched.
bool xr_parse_pose(const char* text, XrPoseOverride* out) {
  if (!text || !out) return false;
  f32 v[5] = {};
  u32 n = 0;
  const char* p = text;
  for (;;) {
    const char* comma = strchr(p, ',');
    u32 len = comma ? (u32)(comma - p) : (u32)strlen(p);
    // An empty field, as in "1,,2" or after a trailing comma, is refused. The n == 5 test comes
    // before v[n] is written, so a sixth field cannot run past the array.
    if (len == 0 || len >= XR_POSE_FIELD_MAX || n == 5) return false;
    char field[XR_POSE_FIELD_MAX];
    cstr_copy_n(field, sizeof(field), p, len);
    // The core parser reads what a console line holds; a field that overflows to infinity
    // would hold the head at a pose that poisons every view matrix, so it is refused too.
    if (!cstr_parse_float(field, &v[n]) || !isfinite(v[n])) return false;
    n++;
    if (!comma) break;
    p = comma + 1;
  }
  if (n < 3) return false;
  // Zeroed ipd and fov make xr_override_views fall back to its own choices.
  memset(out, 0, sizeof(*out));
  out->position[0] = v[0];
  out->position[1] = v[1];
  out->position[2] = v[2];
  xr_yaw_pitch_orientation(v[3], v[4], out->orientation);
  return true;
}

bool xr_replay_active(const XrState* xr) { return xr && xr->replay_hold; }

const char* xr_debug_event_name(u32 index) { return index < 9 ? k_xr_event_names[index] : nullptr; }

bool xr_debug_send_event(XrState* xr, u32 index) {
  if (!xr) return false;
  XR_ASSERT_MAIN();
  if (xr->desc.simulator) return xr_sim_send_event(xr, index);
  if (xr->instance == XR_NULL_HANDLE || xr->instance_lost) return false;
  XrEventDataBuffer event = {XR_TYPE_EVENT_DATA_BUFFER};
  bool session = xr->session != XR_NULL_HANDLE;
  const char* name = xr_debug_event_name(index);
  // The session-bound events need a live session because xr_handle_event compares handles;
  // instance_loss below works without one.
  if (name && strcmp(name, "runtime_recenter") == 0 && session) {
    XrEventDataReferenceSpaceChangePending* e = (XrEventDataReferenceSpaceChangePending*)&event;
    e->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
    e->session = xr->session;
    e->referenceSpaceType = xr->app_space_type;
    e->changeTime = 0;
  } else if (name && strcmp(name, "profile_changed") == 0 && session) {
    XrEventDataInteractionProfileChanged* e = (XrEventDataInteractionProfileChanged*)&event;
    e->type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
    e->session = xr->session;
  } else if (name && strcmp(name, "loss_pending") == 0 && session) {
    XrEventDataSessionStateChanged* e = (XrEventDataSessionStateChanged*)&event;
    e->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
    e->session = xr->session;
    e->state = XR_SESSION_STATE_LOSS_PENDING;
  } else if (name && strcmp(name, "instance_loss") == 0) {
    event.type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
  } else {
    return false;
  }
  xr_handle_event(xr, &event);
  return true;
}

void xr_override_views(XrState* xr, XrFrameViewState* views) {
  const XrPoseOverride* o = &xr->pose_override;
  // The pose is used without testing pose_override_active, so the caller has to do that.
  f32 ipd = o->ipd > 0.0f ? o->ipd : XR_DEFAULT_IPD;
  bool own_fov = o->fov[0] != 0.0f || o->fov[1] != 0.0f || o->fov[2] != 0.0f || o->fov[3] != 0.0f;
  XrQuaternionf q = {o->orientation[0], o->orientation[1], o->orientation[2], o->orientation[3]};
  u32 count = views->view_count < 2 ? views->view_count : 2;
  for (u32 i = 0; i < count; i++) {
    // A single view sits at the head position. With two, an ipd of 0.064 gives offsets of -0.032
    // and 0.032; under a yaw of 90 degrees the second eye's offset becomes (0, 0, -0.032).
    f32 s = count == 1 ? 0.0f : (i == 0 ? -0.5f : 0.5f) * ipd;
    // (s, 0, 0) turned by q.
    f32 x = s * (1.0f - 2.0f * (q.y * q.y + q.z * q.z));
    f32 y = s * 2.0f * (q.x * q.y + q.w * q.z);
    f32 z = s * 2.0f * (q.x * q.z - q.w * q.y);
    f32* v = views->views[i];
    // Each view starts with the quaternion in 0 to 3, the position in 4 to 6 and the four field of
    // view angles in 7 to 10.
    v[0] = q.x, v[1] = q.y, v[2] = q.z, v[3] = q.w;
    v[4] = o->position[0] + x, v[5] = o->position[1] + y, v[6] = o->position[2] + z;
    if (own_fov) {
      memcpy(&v[7], o->fov, sizeof(o->fov));
    } else if (!views->views_valid) {
      v[7] = -XR_DEFAULT_FOV, v[8] = XR_DEFAULT_FOV, v[9] = XR_DEFAULT_FOV, v[10] = -XR_DEFAULT_FOV;
    }
  }
  // Set after the loop, which reads the old value to decide whether the default field of view is
  // needed.
  views->views_valid = 1;
}

void xr_input_sync_buttons(XrState* xr) {
  for (u32 h = 0; h < 2; h++) {
    XrHandState* hand = &xr->hands[h];
    u32 previous = hand->buttons;
    // Without actions the runtime contributes no bits: only what the console holds.
    u32 runtime = 0;
    // The up mask is applied last and wins. Held bits are not limited by offered_buttons, so the
    // console can press a button the controller does not offer.
    hand->buttons = ((runtime & hand->offered_buttons) | xr->override_on[h]) & ~xr->override_off[h];
    // With 0x1 held before and 0x10 now, pressed is 0x10 and released is 0x1. Each call compares
    // with the previous call, so a second one with unchanged overrides clears both edges.
    hand->pressed = hand->buttons & ~previous;
    hand->released = previous & ~hand->buttons;
  }
}

const XrHandState* xr_hand_state(const XrState* xr, u32 hand) { return xr && hand < 2 ? &xr->hands[hand] : nullptr; }
