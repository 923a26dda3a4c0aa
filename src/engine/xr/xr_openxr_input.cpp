// Input: one action set of 22 actions over both hands, bindings suggested for the known
// interaction profiles, synchronised once per frame after the wait, each hand condensed into an
// XrHandState with its 15-bit button set, press and release edges and the console's overrides.
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Twice this is XR_BINDINGS_MAX, so a full left hand still leaves the right hand its own 64
// places.
#define XR_BINDINGS_PER_HAND 64
#define XR_BINDINGS_MAX 128

namespace {

// The values index both k_actions here and XrState::actions, so the order must match the rows of
// k_actions, and the count must stay equal to XR_ACTION_COUNT.
enum XrActionId : u32 {
  A_GRIP_POSE, A_AIM_POSE, A_TRIGGER, A_TRIGGER_CLICK, A_TRIGGER_TOUCH, A_SQUEEZE, A_SQUEEZE_CLICK, A_SQUEEZE_TOUCH,
  A_THUMBSTICK, A_STICK_CLICK, A_STICK_TOUCH, A_TRACKPAD, A_PAD_CLICK, A_PAD_TOUCH, A_PRIMARY_CLICK, A_PRIMARY_TOUCH,
  A_SECONDARY_CLICK, A_SECONDARY_TOUCH, A_THUMBREST_TOUCH, A_MENU_CLICK, A_PINCH_READY, A_HAPTIC,
};

// The static description of one action: what the runtime is told when it is created, and which
// bits of an XrHandState's masks it contributes to.
struct XrActionRow {
  const char* name;
  XrActionType type;
  // Zero for actions that are not buttons; the button loop in xr_input_sync skips those.
  u32 button;    // bit of the button set
  // Bit flags, not an index, because xr_profile_masks ORs them together over a profile's bindings.
  u32 analogue;  // 1 trigger, 2 squeeze, 4 thumbstick, 8 trackpad
};
// Indexed by XrActionId. Inserting a row means inserting the enumerator at the same place,
// otherwise bindings and button bits silently move to a neighbouring action.
const XrActionRow k_actions[XR_ACTION_COUNT] = {
    {"grip_pose", XR_ACTION_TYPE_POSE_INPUT, 0, 0},
    {"aim_pose", XR_ACTION_TYPE_POSE_INPUT, 0, 0},
    {"trigger", XR_ACTION_TYPE_FLOAT_INPUT, 0, 1},
    {"trigger_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x1, 0},
    {"trigger_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x2, 0},
    {"squeeze", XR_ACTION_TYPE_FLOAT_INPUT, 0, 2},
    {"squeeze_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x4, 0},
    {"squeeze_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x8, 0},
    {"thumbstick", XR_ACTION_TYPE_VECTOR2F_INPUT, 0, 4},
    {"stick_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x10, 0},
    {"stick_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x20, 0},
    {"trackpad", XR_ACTION_TYPE_VECTOR2F_INPUT, 0, 8},
    {"pad_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x40, 0},
    {"pad_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x80, 0},
    {"primary_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x100, 0},
    {"primary_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x200, 0},
    {"secondary_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x400, 0},
    {"secondary_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x800, 0},
    {"thumbrest_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x1000, 0},
    {"menu_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x2000, 0},
    {"pinch_ready", XR_ACTION_TYPE_BOOLEAN_INPUT, 0x4000, 0},
    {"haptic", XR_ACTION_TYPE_VIBRATION_OUTPUT, 0, 0},
};

const char* const k_hand_paths[2] = {"/user/hand/left", "/user/hand/right"};

// The actions one binding path feeds (select/click feeds two); the count.
u32 xr_binding_actions(const char* path, u32 len, u32 out[2]) {
  // One path suffix and the one or two actions it drives. The second is ~0u when absent, because 0
  // is a real action (A_GRIP_POSE).
  struct Map {
    const char* path;
    u32 a, b;
  };
  // The select/click entry feeds the analogue trigger as well as its click: OpenXR turns a boolean
  // source into 0.0 or 1.0 for a float action.
  static const Map maps[] = {
      {"select/click", A_TRIGGER, A_TRIGGER_CLICK}, {"select/value", A_TRIGGER, ~0u},    {"trigger/value", A_TRIGGER, ~0u},
      {"pinch_ext/value", A_TRIGGER, ~0u},          {"squeeze/value", A_SQUEEZE, ~0u},   {"grasp_ext/value", A_SQUEEZE, ~0u},
      {"x/click", A_PRIMARY_CLICK, ~0u},            {"a/click", A_PRIMARY_CLICK, ~0u},   {"x/touch", A_PRIMARY_TOUCH, ~0u},
      {"a/touch", A_PRIMARY_TOUCH, ~0u},            {"y/click", A_SECONDARY_CLICK, ~0u}, {"b/click", A_SECONDARY_CLICK, ~0u},
      {"y/touch", A_SECONDARY_TOUCH, ~0u},          {"b/touch", A_SECONDARY_TOUCH, ~0u}, {"pinch_ext/ready_ext", A_PINCH_READY, ~0u},
      {"trigger/click", A_TRIGGER_CLICK, ~0u},      {"trigger/touch", A_TRIGGER_TOUCH, ~0u}, {"squeeze/click", A_SQUEEZE_CLICK, ~0u},
      {"squeeze/touch", A_SQUEEZE_TOUCH, ~0u},      {"thumbstick", A_THUMBSTICK, ~0u},   {"thumbstick/click", A_STICK_CLICK, ~0u},
      {"thumbstick/touch", A_STICK_TOUCH, ~0u},     {"trackpad", A_TRACKPAD, ~0u},       {"trackpad/click", A_PAD_CLICK, ~0u},
      {"trackpad/touch", A_PAD_TOUCH, ~0u},         {"thumbrest/touch", A_THUMBREST_TOUCH, ~0u}, {"menu/click", A_MENU_CLICK, ~0u},
      {"grip/pose", A_GRIP_POSE, ~0u},              {"aim/pose", A_AIM_POSE, ~0u},       {"haptic", A_HAPTIC, ~0u},
  };
  // The path points into a longer comma-separated string and has no terminator of its own, hence
  // the explicit length. A path without an entry yields 0, and the caller then binds nothing for
  // it.
  for (const Map& m : maps)
    if (string_eq_n(path, len, m.path, (u32)strlen(m.path))) {
      out[0] = m.a;
      out[1] = m.b;
      return m.b == ~0u ? 1 : 2;
    }
  return 0;
}

// Calls fn(path, length, action) for every binding of the row that applies to the hand.
template <typename F>
void xr_row_bindings(const XrProfileRow* row, u32 hand, F fn) {
  // Walks the list in place without copying. For "x/click:L,trigger/value" the first item has len
  // 9 and path_len 7, so hand 0 gets x/click; hand 1 skips it and gets just trigger/value.
  const char* p = row->bindings;
  while (*p) {
    const char* end = strchr(p, ',');
    u32 len = end ? (u32)(end - p) : (u32)strlen(p);
    u32 path_len = len;
    // The suffix is recognised by a colon in the second last place, and is cut from the path
    // before the lookup in xr_binding_actions.
    if (len > 2 && p[len - 2] == ':') {
      char side = p[len - 1];
      path_len = len - 2;
      // A zero path_len marks an item meant for the other hand; p still has to move past it below.
      if ((side == 'L' && hand != 0) || (side == 'R' && hand != 1)) path_len = 0;
    }
    u32 actions[2];
    if (path_len)
      for (u32 i = 0, n = xr_binding_actions(p, path_len, actions); i < n; i++) fn(p, path_len, actions[i]);
    // Advances by the full item length, side suffix included, not by path_len, so that p lands on
    // the comma or the terminator.
    p += len;
    if (*p == ',') p++;
  }
}

// A core_minor of -1 is never core. With core_minor 1 the answer is false on OpenXR 1.0 and true
// from 1.1 on.
bool xr_profile_core(const XrProfileRow* row, u32 minor) { return row->core_minor >= 0 && minor >= (u32)row->core_minor; }

}  // namespace

// Failures are reported here and come back as XR_NULL_PATH, so callers need only test for that
// value.
XrPath xr_string_to_path(XrState* xr, const char* text) {
  XrPath path = XR_NULL_PATH;
  XrResult r = xr->fn.xrStringToPath(xr->instance, text, &path);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrStringToPath", r);
    return XR_NULL_PATH;
  }
  return path;
}

// Maps a full profile path to its row in xr_profile_rows. A null path, another prefix or an
// unknown profile gives -1; the rest after the prefix must match a row exactly.
i32 xr_profile_index(const char* path) {
  const char* prefix = "/interaction_profiles/";
  u32 n = (u32)strlen(prefix);
  if (!path || strncmp(path, prefix, n) != 0) return -1;
  for (i32 i = 0; i < XR_PROFILE_COUNT; i++)
    if (strcmp(path + n, xr_profile_rows[i].path) == 0) return i;
  return -1;
}

// Works out what a profile offers one hand by running the same binding walk that
// xr_suggest_profile uses, so the masks follow the same table. A row out of range gives two empty
// masks.
void xr_profile_masks(i32 row, u32 hand, u32* buttons, u32* analogue) {
  u32 b = 0, a = 0;
  if (row >= 0 && row < XR_PROFILE_COUNT)
    xr_row_bindings(&xr_profile_rows[row], hand, [&](const char*, u32, u32 action) {
      b |= k_actions[action].button;
      a |= k_actions[action].analogue;
    });
  // xr_input_sync derives the trigger and squeeze buttons from their values too. A row with just
  // trigger/value therefore gets a = 1 and then b = 0x1; without this step the offered mask would
  // remove that button.
  if (a & 1) b |= 0x1;
  if (a & 2) b |= 0x4;
  if (b & 0x1) a |= 1;
  if (b & 0x4) a |= 2;
  *buttons = b;
  *analogue = a;
}

namespace {

// Suggests one profile's bindings for both hands; false when the runtime refuses them.
bool xr_suggest_profile(XrState* xr, const XrProfileRow* row) {
  XrActionSuggestedBinding pairs[XR_BINDINGS_MAX];
  u32 count = 0;
  for (u32 h = 0; h < 2; h++) {
    u32 per_hand = 0;
    // The callback runs once per action rather than per path, so select/click adds two pairs with
    // the same path and different actions.
    xr_row_bindings(row, h, [&](const char* path, u32 len, u32 action) {
      // Bindings beyond the limits are dropped, which keeps the writes inside pairs.
      if (per_hand >= XR_BINDINGS_PER_HAND || count >= XR_BINDINGS_MAX) return;
      char text[XR_MAX_PATH_LENGTH];
      char binding[64];
      // Copies the item out because it ends at a comma or side suffix, while the formatting and
      // comparison below need a terminated string.
      cstr_copy_n(binding, sizeof(binding), path, len);
      // Haptics are an output in OpenXR paths, the others inputs: trigger/value becomes
      // /user/hand/left/input/trigger/value, haptic becomes /user/hand/left/output/haptic.
      bool output = strcmp(binding, "haptic") == 0;
      format_textf(text, sizeof(text), "%/%/%", k_hand_paths[h], output ? "output" : "input", binding);
      XrPath p = xr_string_to_path(xr, text);
      // A path the runtime cannot convert costs that one binding, not the profile.
      if (p == XR_NULL_PATH) return;
      pairs[count++] = {xr->actions[action], p};
      per_hand++;
    });
  }
  char profile[XR_MAX_PATH_LENGTH];
  format_textf(profile, sizeof(profile), "/interaction_profiles/%", row->path);
  XrInteractionProfileSuggestedBinding sb = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  sb.interactionProfile = xr_string_to_path(xr, profile);
  sb.countSuggestedBindings = count;
  sb.suggestedBindings = pairs;
  XrResult r = xr->fn.xrSuggestInteractionProfileBindings(xr->instance, &sb);
  if (XR_FAILED(r)) {
    LOG_WARN("xr", "xr: bindings for % refused (%)", profile, (i32)r);
    return false;
  }
  return true;
}

}  // namespace

// Needs the instance but no session. OpenXR fixes actions and bindings once the set is attached,
// so this has to run before xr_input_attach.
bool xr_input_create(XrState* xr) {
  XrActionSetCreateInfo si = {XR_TYPE_ACTION_SET_CREATE_INFO};
  cstr_copy(si.actionSetName, "qx_input", XR_MAX_ACTION_SET_NAME_SIZE);
  cstr_copy(si.localizedActionSetName, "qx_input", XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE);
  XrResult r = xr->fn.xrCreateActionSet(xr->instance, &si, &xr->action_set);
  if (XR_FAILED(r)) {
    // The null handle is how attach, sync and destroy recognise that there are no actions.
    xr->action_set = XR_NULL_HANDLE;
    xr_report_failure(xr, "xrCreateActionSet", r);
    return false;
  }
  // The hand paths must exist before the loop below, which hands them to each action as its
  // subaction paths.
  for (u32 h = 0; h < 2; h++) xr->hand_paths[h] = xr_string_to_path(xr, k_hand_paths[h]);
  for (u32 i = 0; i < XR_ACTION_COUNT; i++) {
    XrActionCreateInfo ai = {XR_TYPE_ACTION_CREATE_INFO};
    cstr_copy(ai.actionName, k_actions[i].name, XR_MAX_ACTION_NAME_SIZE);
    cstr_copy(ai.localizedActionName, k_actions[i].name, XR_MAX_LOCALIZED_ACTION_NAME_SIZE);
    ai.actionType = k_actions[i].type;
    // With both hands as subaction paths one action serves left and right, and xr_get_info picks
    // the hand when reading it.
    ai.countSubactionPaths = 2;
    ai.subactionPaths = xr->hand_paths;
    r = xr->fn.xrCreateAction(xr->action_set, &ai, &xr->actions[i]);
    if (XR_FAILED(r)) {
      // The action set stays in place on this path; xr_input_destroy is what frees it.
      xr_report_failure(xr, "xrCreateAction", r);
      return false;
    }
  }
  u32 minor = XR_VERSION_MINOR(xr->api_version);
  u32 accepted = 0;
  for (i32 row_index = 0; row_index < XR_PROFILE_COUNT; row_index++) {
    const XrProfileRow* row = &xr_profile_rows[row_index];
    // Once the replacing profile is core in this OpenXR version, the older row is left out and the
    // successor's own row supplies the bindings.
    if (row->successor >= 0 && xr_profile_core(&xr_profile_rows[row->successor], minor)) continue;
    // A profile that is neither core nor backed by an enabled extension is unknown to the runtime,
    // and suggesting it would be refused.
    if (!xr_profile_core(row, minor) && (!row->extension || !xr_extension_enabled(row->extension, xr->enabled_names, xr->enabled_count)))
      continue;
    // A refusal only lowers the count; creation still succeeds.
    accepted += xr_suggest_profile(xr, row) ? 1u : 0u;
  }
  LOG_INFO("xr", "xr: input bindings suggested for % interaction profiles", accepted);
  for (XrHandState& h : xr->hands) {
    memset(&h, 0, sizeof(h));
    // Row 0 is a real profile, so the zero left by memset cannot stand for none.
    h.profile = -1;
  }
  return true;
}

// Can be called repeatedly, or after a failed create, since the handle is tested and then cleared.
void xr_input_destroy(XrState* xr) {
  if (xr->action_set != XR_NULL_HANDLE && xr->fn.xrDestroyActionSet) xr->fn.xrDestroyActionSet(xr->action_set);
  xr->action_set = XR_NULL_HANDLE;
  // Destroying an action set also destroys its actions in OpenXR, so their handles are just
  // forgotten here.
  memset(xr->actions, 0, sizeof(xr->actions));
}

bool xr_input_attach(XrState* xr) {
  // Running without actions is not an error: xr_input_sync has its own path for it.
  if (xr->action_set == XR_NULL_HANDLE) return true;
  XrSessionActionSetsAttachInfo ai = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  ai.countActionSets = 1;
  ai.actionSets = &xr->action_set;
  // OpenXR allows this once per session, and the set can gain no actions or bindings afterwards. A
  // new session needs a new attach.
  XrResult r = xr->fn.xrAttachSessionActionSets(xr->session, &ai);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrAttachSessionActionSets", r);
    return false;
  }
  for (u32 h = 0; h < 2; h++)
    for (u32 k = 0; k < 2; k++) {
      XrActionSpaceCreateInfo ci = {XR_TYPE_ACTION_SPACE_CREATE_INFO};
      ci.action = xr->actions[k == 0 ? A_GRIP_POSE : A_AIM_POSE];
      ci.subactionPath = xr->hand_paths[h];
      // The identity pose. The quaternion's w must be 1, as an all-zero orientation is not a valid
      // pose.
      ci.poseInActionSpace = {{0, 0, 0, 1}, {0, 0, 0}};
      r = xr->fn.xrCreateActionSpace(xr->session, &ci, &xr->action_spaces[h][k]);
      if (XR_FAILED(r)) {
        xr->action_spaces[h][k] = XR_NULL_HANDLE;
        xr_report_failure(xr, "xrCreateActionSpace", r);
        // Spaces already made stay in action_spaces, where xr_input_detach finds and destroys
        // them.
        return false;
      }
    }
  // Makes the first sync query the profiles without waiting for a change event.
  xr->profiles_changed = 1;
  return true;
}

// Releases what attach created for the session and leaves the action set alone. Clearing the hands
// also drops held buttons, so they produce no release edge at the next sync.
void xr_input_detach(XrState* xr) {
  for (u32 h = 0; h < 2; h++)
    for (u32 k = 0; k < 2; k++) {
      if (xr->action_spaces[h][k] != XR_NULL_HANDLE) xr->fn.xrDestroySpace(xr->action_spaces[h][k]);
      xr->action_spaces[h][k] = XR_NULL_HANDLE;
    }
  for (XrHandState& h : xr->hands) {
    memset(&h, 0, sizeof(h));
    h.profile = -1;
  }
}

// Refreshes the profile, kind and offered masks of both hands. xr_input_sync calls it when
// profiles_changed is set; the flag is cleared first, so a failed query is not repeated each
// frame.
void xr_input_profile_changed(XrState* xr) {
  xr->profiles_changed = 0;
  for (u32 h = 0; h < 2; h++) {
    XrInteractionProfileState ps = {XR_TYPE_INTERACTION_PROFILE_STATE};
    char text[XR_MAX_PATH_LENGTH] = {};
    // Stays -1 when the query fails, no profile is bound or the profile is not in the table; these
    // cases are treated alike.
    i32 row = -1;
    if (XR_SUCCEEDED(xr->fn.xrGetCurrentInteractionProfile(xr->session, xr->hand_paths[h], &ps)) &&
        ps.interactionProfile != XR_NULL_PATH) {
      u32 n = 0;
      if (XR_SUCCEEDED(xr->fn.xrPathToString(xr->instance, ps.interactionProfile, sizeof(text), &n, text))) row = xr_profile_index(text);
    }
    XrHandState* hand = &xr->hands[h];
    // An unchanged row needs no new masks and no log line.
    if (row == hand->profile) continue;
    hand->profile = row;
    if (row < 0) {
      hand->kind = 0;
      hand->offered_buttons = hand->offered_analogue = 0;
    } else {
      hand->kind = xr_profile_rows[row].kind;
      xr_profile_masks(row, h, &hand->offered_buttons, &hand->offered_analogue);
    }
    LOG_INFO("xr", "xr: % uses %", k_hand_paths[h], row < 0 ? "no interaction profile" : text);
  }
}

// Writes out as orientation x, y, z, w followed by position x, y, z. On false out is untouched, so
// a caller's older pose remains there and the result must be checked before using it.
bool xr_locate_pose(XrState* xr, XrSpace space, XrSpace base, i64 time, f32 out[7]) {
  if (space == XR_NULL_HANDLE || base == XR_NULL_HANDLE || time == 0) return false;
  XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
  const XrSpaceLocationFlags both = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
  // Orientation and position are both required; a pose with only one of them counts as not
  // located.
  if (XR_FAILED(xr->fn.xrLocateSpace(space, base, time, &loc)) || (loc.locationFlags & both) != both) return false;
  const XrQuaternionf& q = loc.pose.orientation;
  // A zero quaternion describes no rotation and could not be normalised, so it is rejected even
  // with the valid flags set.
  if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) return false;
  const f32 v[7] = {q.x, q.y, q.z, q.w, loc.pose.position.x, loc.pose.position.y, loc.pose.position.z};
  memcpy(out, v, sizeof(v));
  return true;
}

namespace {

XrActionStateGetInfo xr_get_info(const XrState* xr, u32 action, u32 hand) {
  XrActionStateGetInfo gi = {XR_TYPE_ACTION_STATE_GET_INFO};
  gi.action = xr->actions[action];
  gi.subactionPath = xr->hand_paths[hand];
  return gi;
}

// A failed call and an inactive action, such as one with no binding on the current controller,
// both read as not pressed.
bool xr_action_bool(XrState* xr, u32 action, u32 hand) {
  XrActionStateGetInfo gi = xr_get_info(xr, action, hand);
  XrActionStateBoolean s = {XR_TYPE_ACTION_STATE_BOOLEAN};
  return XR_SUCCEEDED(xr->fn.xrGetActionStateBoolean(xr->session, &gi, &s)) && s.isActive && s.currentState;
}

f32 xr_action_float(XrState* xr, u32 action, u32 hand) {
  XrActionStateGetInfo gi = xr_get_info(xr, action, hand);
  XrActionStateFloat s = {XR_TYPE_ACTION_STATE_FLOAT};
  return XR_SUCCEEDED(xr->fn.xrGetActionStateFloat(xr->session, &gi, &s)) && s.isActive ? s.currentState : 0.0f;
}

void xr_action_vec2(XrState* xr, u32 action, u32 hand, f32 out[2]) {
  XrActionStateGetInfo gi = xr_get_info(xr, action, hand);
  XrActionStateVector2f s = {XR_TYPE_ACTION_STATE_VECTOR2F};
  bool ok = XR_SUCCEEDED(xr->fn.xrGetActionStateVector2f(xr->session, &gi, &s)) && s.isActive;
  out[0] = ok ? s.currentState.x : 0.0f;
  out[1] = ok ? s.currentState.y : 0.0f;
}

}  // namespace

// Runs once per frame, with t as the time the poses are located for. The order is sync, then
// profile refresh, then state reads, because action states change only in xrSyncActions.
void xr_input_sync(XrState* xr, i64 t) {
  QX_ASSERTF(xr->frame_phase == XR_FRAME_NONE, "xrSyncActions runs outside xrBeginFrame/xrEndFrame (§5)");
  // The left grip space is the first one xr_input_attach makes, so a null there means no usable
  // attachment. Overrides and hand joints still work in that case.
  if (xr->action_set == XR_NULL_HANDLE || xr->action_spaces[0][0] == XR_NULL_HANDLE) {
    xr_input_sync_buttons(xr);
    xr_locate_hand_joints(xr, xr->app_space, t);
    return;
  }
  XrActiveActionSet active = {xr->action_set, XR_NULL_PATH};
  XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO};
  si.countActiveActionSets = 1;
  si.activeActionSets = &active;
  XrResult r = xr->fn.xrSyncActions(xr->session, &si);
  // An unfocused session is not a failure: XR_SESSION_NOT_FOCUSED is a success code, the actions
  // become inactive, and the reads below give zeros that release the held buttons.
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrSyncActions", r);
    return;
  }
  // Has to come before the loop, which filters the bits by the offered masks.
  if (xr->profiles_changed) xr_input_profile_changed(xr);
  for (u32 h = 0; h < 2; h++) {
    XrHandState* hand = &xr->hands[h];
    // Saved before buttons is overwritten; both the hysteresis and the edges compare against last
    // frame's final set, overrides included.
    u32 previous = hand->buttons;
    hand->grip_valid = xr_locate_pose(xr, xr->action_spaces[h][0], xr->app_space, t, hand->grip_pose);
    hand->aim_valid = xr_locate_pose(xr, xr->action_spaces[h][1], xr->app_space, t, hand->aim_pose);
    hand->trigger = xr_action_float(xr, A_TRIGGER, h);
    hand->squeeze = xr_action_float(xr, A_SQUEEZE, h);
    xr_action_vec2(xr, A_THUMBSTICK, h, hand->thumbstick);
    xr_action_vec2(xr, A_TRACKPAD, h, hand->trackpad);
    u32 bits = 0;
    // The trigger and squeeze buttons from their values, with hysteresis.
    if (xr_action_bool(xr, A_TRIGGER_CLICK, h) || hand->trigger >= ((previous & 0x1) ? XR_TRIGGER_HOLD : XR_TRIGGER_DOWN)) bits |= 0x1;
    if (xr_action_bool(xr, A_SQUEEZE_CLICK, h) || hand->squeeze >= ((previous & 0x4) ? XR_TRIGGER_HOLD : XR_TRIGGER_DOWN)) bits |= 0x4;
    for (u32 a = 0; a < XR_ACTION_COUNT; a++) {
      u32 bit = k_actions[a].button;
      // Skips the rows without a button, the two bits already decided above and the buttons this
      // profile does not offer, which saves runtime calls.
      if (!bit || bit == 0x1 || bit == 0x4 || !(hand->offered_buttons & bit)) continue;
      if (xr_action_bool(xr, a, h)) bits |= bit;
    }
    // Forced-on bits are added after the offered filter, so the console can press a button the
    // controller lacks, and forced-off wins over both.
    u32 on = xr->override_on[h], off = xr->override_off[h];
    u32 o = (bits & hand->offered_buttons) | on;
    hand->buttons = o & ~off;
    // With previous 0x1, bits 0x1, on 0x100 and off 0x1 (offered includes 0x1), o is 0x101,
    // buttons 0x100, pressed 0x100 and released 0x1.
    hand->pressed = o & ~(previous | off);
    hand->released = previous & ~hand->buttons;
  }
  xr_locate_hand_joints(xr, xr->app_space, t);
}

// ---------------------------------------------------------------------------------------------
// Hand tracking

void xr_hand_tracker_create(XrState* xr) {
  // Hand tracking is optional, so missing support is passed over without a report. The trackers
  // belong to the session, which must already exist.
  if (!xr->hand_tracking_supported || !xr->fn.xrCreateHandTrackerEXT || xr->session == XR_NULL_HANDLE) return;
  for (u32 h = 0; h < 2; h++) {
    XrHandTrackerCreateInfoEXT ci = {XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
    ci.hand = h == 0 ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT;
    ci.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
    QxXrHandTrackingDataSourceEXT sources[2] = {QX_XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT,
                                                QX_XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT};
    // Declared outside the condition below because ci.next keeps its address until the create call
    // has read it.
    QxXrHandTrackingDataSourceInfoEXT ds = {QX_XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT, nullptr, 2, sources};
    // The structure may be chained only when its extension is enabled.
    if (xr->ext.hand_tracking_source) ci.next = &ds;
    XrResult r = xr->fn.xrCreateHandTrackerEXT(xr->session, &ci, &xr->hand_trackers[h]);
    if (XR_FAILED(r)) {
      xr->hand_trackers[h] = XR_NULL_HANDLE;
      xr_report_failure(xr, "xrCreateHandTrackerEXT", r);
      // Both trackers or neither: if the right hand fails, the left one already made is destroyed.
      // The failed handle was set to null above, so it is not passed to the destroy call.
      xr_hand_trackers_destroy(xr);
      return;
    }
  }
}

void xr_hand_trackers_destroy(XrState* xr) {
  for (u32 h = 0; h < 2; h++) {
    if (xr->hand_trackers[h] != XR_NULL_HANDLE && xr->fn.xrDestroyHandTrackerEXT) xr->fn.xrDestroyHandTrackerEXT(xr->hand_trackers[h]);
    xr->hand_trackers[h] = XR_NULL_HANDLE;
  }
  // Clears the active flags and masks as well, so readers of xr_hand_joints do not see a hand from
  // before the teardown.
  memset(xr->joints, 0, sizeof(xr->joints));
}

void xr_locate_hand_joints(XrState* xr, XrSpace base, i64 time) {
  for (u32 h = 0; h < 2; h++) {
    XrHandJoints* j = &xr->joints[h];
    // Reset before the early exits below, so a hand without a tracker or with a failed locate
    // reads as inactive. Its poses and radii keep older values, which is why the masks must be
    // consulted.
    j->active = j->from_controller = 0;
    j->valid_mask = j->tracked_mask = 0;
    if (xr->hand_trackers[h] == XR_NULL_HANDLE || time == 0 || base == XR_NULL_HANDLE) continue;
    XrHandJointsLocateInfoEXT li = {XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
    li.baseSpace = base;
    li.time = time;
    XrHandJointLocationEXT locs[XR_HAND_JOINTS];
    XrHandJointLocationsEXT out = {XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
    out.jointCount = XR_HAND_JOINTS;
    out.jointLocations = locs;
    // Starts as inactive, so a runtime that leaves it unwritten does not make the hand look
    // controller-driven.
    QxXrHandTrackingDataSourceStateEXT source = {QX_XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT, nullptr, XR_FALSE,
                                                 QX_XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT};
    if (xr->ext.hand_tracking_source) out.next = &source;
    if (XR_FAILED(xr->fn.xrLocateHandJointsEXT(xr->hand_trackers[h], &li, &out)) || !out.isActive) continue;
    const XrSpaceLocationFlags valid = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
    const XrSpaceLocationFlags tracked = XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    // Poses and radii are stored whether or not a joint was located; bit k of valid_mask tells if
    // poses[k] can be used.
    for (u32 k = 0; k < XR_HAND_JOINTS; k++) {
      const XrPosef& p = locs[k].pose;
      const f32 v[7] = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w, p.position.x, p.position.y, p.position.z};
      memcpy(j->poses[k], v, sizeof(v));
      j->radii[k] = locs[k].radius;
      bool zero = p.orientation.x == 0.0f && p.orientation.y == 0.0f && p.orientation.z == 0.0f && p.orientation.w == 0.0f;
      if ((locs[k].locationFlags & valid) == valid && !zero) j->valid_mask |= 1u << k;
      // Tracked is kept apart from valid: a valid joint without its tracked bits has a pose the
      // runtime inferred or remembered.
      if ((locs[k].locationFlags & tracked) == tracked) j->tracked_mask |= 1u << k;
    }
    const u32 needed = (1u << XR_HAND_JOINT_PALM_EXT) | (1u << XR_HAND_JOINT_WRIST_EXT) | (1u << XR_HAND_JOINT_INDEX_TIP_EXT);
    // The hand counts as active if palm, wrist and index tip are valid. Other joints may be
    // missing, so they need their own check in valid_mask.
    j->active = (j->valid_mask & needed) == needed;
    j->from_controller = xr->ext.hand_tracking_source && source.isActive && source.dataSource == QX_XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT;
  }
}

// The pointer leads into the state record itself, so its contents change at the next
// xr_locate_hand_joints. A null state or a hand above 1 gives null.
const XrHandJoints* xr_hand_joints(const XrState* xr, u32 hand) { return xr && hand < 2 ? &xr->joints[hand] : nullptr; }
