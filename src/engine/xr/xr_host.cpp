// The engine host's XR table, filled from this module.
#include <string.h>

#include "engine/host/host_seams.h"
#include "engine/input/input_events.h"
#include "engine/xr/xr_openxr_internal.h"

namespace {

// Adapts the engine's XR table to the functions of this module. Each entry ignores its first
// argument, the table's context, and casts the opaque handle made by host_init back to XrState
// through st. Most entries then only forward the call; the simulator's input is the part with
// logic of its own. host_mirror_draw stores the window size in the simulator state, and
// host_sim_update_input needs that size to map the pointer onto the eye image. Key state is kept
// between frames in the same place, because input arrives as press and release events.
XrState* st(void* xr) { return (XrState*)xr; }

// Translates the host's description field by field. A reference space of 2 is passed on, and every
// other value becomes 0. The failure code goes to a local first and reaches in->status only when
// xr_init returns null and the caller gave a status pointer, so on success the status is left
// untouched.
void* host_init(void*, const QxXrInitDesc* in) {
  i32 failure = 0;
  XrInitDesc desc = {};
  desc.app_name = in->app_name;
  desc.origin = in->reference_space == 2 ? 2 : 0;
  desc.no_depth = (i32)in->no_depth;
  desc.resolution_scale = in->resolution_scale;
  desc.simulator = (i32)in->simulator;
  desc.failure = &failure;
  XrState* xr = xr_init(&desc);
  if (!xr && in->status) *in->status = (u32)failure;
  return xr;
}

void* host_gpu_binding(void*, void* xr) { return xr_gpu_binding(st(xr)); }
bool host_session_create(void*, void* xr) { return xr_session_create(st(xr)); }
void host_session_destroy(void*, void* xr) { xr_session_destroy(st(xr)); }
void host_shutdown(void*, void* xr) { xr_shutdown(st(xr)); }
void host_pump_events(void*, void* xr) { xr_pump_events(st(xr)); }
bool host_exit_pending(void*, void* xr) { return xr_exit_pending(st(xr)); }
bool host_instance_lost(void*, void* xr) { return xr_instance_lost(st(xr)); }
bool host_wait_frame(void*, void* xr, bool) { return xr_wait_frame(st(xr), nullptr); }
// The display period is in nanoseconds and the result in seconds: 11,111,111 gives about 0.0111.
// The product is formed in f64 and narrowed last. 0 means that no period is known yet, so callers
// must not divide by it unchecked.
f32 host_predicted_period(void*, void* xr) {
  XrFrameViewState* v = xr_view_state(st(xr));
  return v && v->display_period > 0 ? (f32)((f64)v->display_period * 1e-9) : 0.0f;
}
void host_begin_frame(void*, void* xr) { xr_begin_frame(st(xr)); }
void host_end_frame(void*, void* xr) { xr_end_frame(st(xr)); }
bool host_session_running(void*, void* xr) { return xr_session_running(st(xr)); }
bool host_is_simulator(void*, void* xr) { return xr_is_simulator(st(xr)); }
void host_request_exit(void*, void* xr) { xr_request_exit(st(xr)); }
void host_mirror_draw(void*, void* xr, u32 width, u32 height) {
  XrState* x = st(xr);
  if (!x) return;
  // Stored before drawing, and even when xr_mirror_draw returns early, because
  // host_sim_update_input needs the size of the window to place the cursor.
  x->sim.window_width = width;
  x->sim.window_height = height;
  xr_mirror_draw(x, width, height);
}

// The simulator's keyboard and mouse: Shift with W/S, A/D and Q/E moves the head (forward and
// back, sideways, down and up), the right mouse button held turns it with the mouse's motion, the
// cursor over the mirrored eye places the right hand, the left button is its trigger, the middle
// one its squeeze, and the wheel moves the hand along its ray.
#define XR_SIM_MOVE_SPEED 1.5f     // metres per second
#define XR_SIM_LOOK_RADIANS 0.004f  // per pixel of motion
#define XR_SIM_WHEEL_METRES 0.05f   // per notch

// Keys are bits in 32-bit words, so key 70 is bit 6 of word 2. Codes of 96 and above read as not
// held, which matches the range that host_sim_update_input records.
bool key_held(const XrSimState* s, u32 key) { return key < 96 && (s->key_down[key / 32] >> (key % 32) & 1u); }
// Relies on the letter codes being consecutive from QX_KEY_A: 'D' gives QX_KEY_A + 3.
constexpr u32 letter(char c) { return QX_KEY_A + (u32)(c - 'A'); }

// Folds this frame's events into the held-key bits, then builds one XrSimInput from those bits,
// the pointer and the wheel. The frame time is not used here: move is a speed in metres per
// second, while look and wheel are amounts for this frame.
void host_sim_update_input(void*, void* xr, const InputEvents* input, f32) {
  XrState* x = st(xr);
  if (!x || !input) return;
  XrSimState* s = &x->sim;
  f32 notches = 0.0f;
  for (u32 i = 0; i < input->event_count && i < INPUT_EVENTS_MAX; i++) {
    const InputEvent* e = &input->events[i];
    if ((e->kind == INPUT_EVENT_KEY_DOWN || e->kind == INPUT_EVENT_KEY_UP) && e->a < 96) {
      u32 bit = 1u << (e->a % 32);
      if (e->kind == INPUT_EVENT_KEY_DOWN) s->key_down[e->a / 32] |= bit;
      else s->key_down[e->a / 32] &= ~bit;
    } else if (e->kind == INPUT_EVENT_WHEEL) {
      // The wheel amount travels as the bits of a float in an integer field. Several wheel events
      // in one frame add up.
      notches += input_bits_f32(e->b);
    }
  }
  // The release of a key let go while another window has the focus may never arrive, which would
  // leave the key held. Clearing after the loop also drops presses from this same frame.
  if (input->focus_lost) memset(s->key_down, 0, sizeof(s->key_down));
  XrSimInput in = {};
  if (key_held(s, QX_KEY_LEFT_SHIFT) || key_held(s, QX_KEY_RIGHT_SHIFT)) {
    // Opposite keys cancel: plus alone gives 1.5, minus alone -1.5, both or neither 0.
    auto axis = [&](u32 minus, u32 plus) {
      return ((key_held(s, plus) ? 1.0f : 0.0f) - (key_held(s, minus) ? 1.0f : 0.0f)) * XR_SIM_MOVE_SPEED;
    };
    in.move[0] = axis(letter('A'), letter('D'));
    in.move[1] = axis(letter('Q'), letter('E'));
    in.move[2] = axis(letter('W'), letter('S'));  // forward is -z
  }
  if (key_held(s, QX_KEY_MOUSE_RIGHT)) {
    // Motion is in pixels, and positive motion gives a negative angle: 100 pixels to the right
    // turn the head by -0.4 radians.
    in.look[0] = -input->motion_x * XR_SIM_LOOK_RADIANS;
    in.look[1] = -input->motion_y * XR_SIM_LOOK_RADIANS;
  }
  // The cursor may be filled in even when the pointer lies on the black bars, so cursor_inside
  // decides whether it counts.
  in.cursor_inside = xr_mirror_rect(x, s->window_width, s->window_height, input->pointer_x, input->pointer_y, in.cursor) ? 1 : 0;
  in.trigger = key_held(s, QX_KEY_MOUSE_LEFT) ? 1.0f : 0.0f;
  in.squeeze = key_held(s, QX_KEY_MOUSE_MIDDLE) ? 1.0f : 0.0f;
  in.wheel = notches * XR_SIM_WHEEL_METRES;
  xr_sim_update_input(x, &in);
}
bool host_recenter(void*, void* xr) { return xr_recenter(st(xr)); }
bool host_replay_holds(void*, void* xr) { return xr_replay_active(st(xr)); }
void host_pose_track(void*, void* xr) { xr_set_pose_override(st(xr), nullptr); }
// pose holds the position in its first three values, then yaw and pitch; there is no roll. The
// override always carries both position and orientation.
void host_pose_override(void*, void* xr, const f32 pose[5]) {
  XrPoseOverride o = {};
  o.position[0] = pose[0], o.position[1] = pose[1], o.position[2] = pose[2];
  xr_yaw_pitch_orientation(pose[3], pose[4], o.orientation);
  xr_set_pose_override(st(xr), &o);
}
// Returns false, changing nothing, for a button name without a bit or a hand other than 0 and 1.
// The name must not be null, since strlen reads it first.
bool host_button_override(void*, void* xr, u32 hand, const char* button, bool down) {
  u32 bit = xr_button_bit(button, (u32)strlen(button));
  if (!bit || hand >= 2) return false;
  xr_set_button_override(st(xr), hand, bit, down);
  return true;
}
void host_buttons_clear(void*, void* xr) { xr_clear_input_overrides(st(xr)); }
bool host_raise_event(void*, void* xr, u32 event) { return xr_debug_send_event(st(xr), event); }

// The entries are matched to the members of QxXrOps by position, so their order must follow that
// struct. Neighbours with the same signature, such as host_session_destroy and host_shutdown,
// would still compile if swapped.
const QxXrOps k_xr_host_ops = {
    nullptr,
    host_init,
    host_gpu_binding,
    host_session_create,
    host_session_destroy,
    host_shutdown,
    host_pump_events,
    host_exit_pending,
    host_instance_lost,
    host_wait_frame,
    host_predicted_period,
    host_begin_frame,
    host_end_frame,
    host_session_running,
    host_is_simulator,
    host_request_exit,
    host_mirror_draw,
    host_sim_update_input,
    host_replay_holds,
    host_pose_track,
    host_pose_override,
    host_button_override,
    host_buttons_clear,
    nullptr,  // eye_select: the simulator's mirror only
    host_recenter,
    host_raise_event,
};

}  // namespace

const QxXrOps* xr_host_ops(void) { return &k_xr_host_ops; }
