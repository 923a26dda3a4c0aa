// XR: the engine's headset support through an OpenXR runtime, reached only through the Khronos
// loader opened at run time. One XrState per process, created before the GPU device (so the
// device can be made on the runtime's adapter) and destroyed at shutdown. Main thread only.
#pragma once

#include "lib/base/base_types.h"

struct XrState;
struct XrGpuBinding;

// What xr_init is given (null means all zero).
struct XrInitDesc {
  const char* app_name;  // application name for the instance; null gives "qx"
  i32 origin;            // 0 automatic, 1 always LOCAL, 2 STAGE when offered
  i32 no_depth;          // never submit a depth layer
  f32 resolution_scale;  // scale of the recommended per-eye size; 0 or 1 leave it unscaled
  i32 debug_utils;       // request XR_EXT_debug_utils and create the debug messenger
  i32 force_openxr_1_0;  // create the instance as OpenXR 1.0 at once
  i32 headless;          // run without graphics through XR_MND_headless
  i32 simulator;         // the built-in simulator instead of a runtime
  i32* failure;          // out: 1 no runtime, 2 no headset, 3 any other reason
};

// Why start-up failed.
enum XrFailure : i32 {
  XR_FAILURE_NONE = 0,
  XR_FAILURE_NO_RUNTIME = 1,
  XR_FAILURE_NO_HEADSET = 2,
  XR_FAILURE_OTHER = 3,
};

// The frame's eye views, rewritten by every xr_wait_frame (128 bytes). The engine's name for it
// differs from OpenXR's own XrViewState, which the standard's headers already declare.
struct XrFrameViewState {
  i64 display_time;    // predicted display time (XR time, ns)
  i64 display_period;  // ns
  f32 dt;              // seconds since the previous frame's display time; the period when none
  i32 should_render;   // the runtime wants this frame rendered
  i32 views_valid;     // both views located with valid orientation and position
  i32 recentered;      // the origin changed in this frame
  u32 view_count;      // 2
  f32 views[2][11];    // orientation (x, y, z, w), position (x, y, z), fov left, right, up, down (rad)
};
static_assert(sizeof(XrFrameViewState) == 128, "xr view state");

// ---- State, system and GPU binding ---------------------------------------------------------

// Loads the loader, creates the instance, finds the headset and reads the runtime's Vulkan
// requirements; null (with the reason through desc->failure) when any step fails.
XrState* xr_init(const XrInitDesc* desc);
// The state xr_init made (one per process), null before it and after its xr_shutdown.
XrState* xr_active(void);
// The device requirements gpu_init honours (read there as GpuXrRequirements, kind 2); null for a
// null state, the simulator and headless mode.
XrGpuBinding* xr_gpu_binding(XrState* xr);
// Destroys the action set and the instance, unloads the loader and frees the state. Null is ignored.
void xr_shutdown(XrState* xr);
// The two start-up steps after the instance (also used when a lost session is recreated).
bool xr_system_get(XrState* xr);
bool xr_vulkan_requirements(XrState* xr);

bool xr_is_simulator(const XrState* xr);
bool xr_instance_lost(const XrState* xr);
bool xr_exit_pending(const XrState* xr);
bool xr_session_running(const XrState* xr);
// A static all-zero pose record (position, orientation) used as a neutral pose.
const void* xr_zero_pose(void);

// ---- Session and frame loop ----------------------------------------------------------------

// Creates the session on the device gpu_init made through the runtime (not in headless mode).
bool xr_session_create(XrState* xr);
void xr_session_destroy(XrState* xr);
// Polls the runtime's events once per frame, then tries a pending recreation.
void xr_pump_events(XrState* xr);
// The engine wants to leave XR.
void xr_request_exit(XrState* xr);
// Waits for the runtime's frame; false when there is none (not running, refused, failed).
bool xr_wait_frame(XrState* xr, XrFrameViewState* out);
void xr_begin_frame(XrState* xr);
// Releases the images and hands the runtime the frame's layers (after gpu_end_frame).
void xr_end_frame(XrState* xr);
XrFrameViewState* xr_view_state(XrState* xr);
bool xr_frame_begun(const XrState* xr);

// ---- Drawing the eyes -----------------------------------------------------------------------

// What a renderer needs to draw the frame's two views into the view target: the target (a
// GpuRenderTarget with one layer per view, view i into layer i), its size per view, and each
// eye's pose in the app space with its field of view as tangents.
struct XrEyeViews {
  u64 target;
  u32 width, height;
  f32 pose[2][7];      // orientation x, y, z, w, position x, y, z (app space, metres)
  f32 tangents[2][4];  // tan of the left, right, down and up angles (left and down negative)
};

// The session's view target (a GpuRenderTarget) and its size per view; 0 without one (no
// session, headless, the swapchains refused).
u64 xr_view_target(const XrState* xr, u32* width, u32* height);
// After xr_begin_frame and inside the GPU frame: acquires the view target's images (colour, and
// depth when the runtime takes depth) and makes them the target's current ones. False, with
// `out` zeroed, when the frame is not to be drawn (no begun frame, not to be rendered, views not
// located, no view target, an image not acquired).
bool xr_views_acquire(XrState* xr, XrEyeViews* out);
// The views were drawn into the acquired images (before gpu_end_frame): the frame's projection
// layer carries them. With `depth_written` the depth images hold the eyes' depth in 0..1 for
// views from near_z to far_z (metres; far_z below near_z for reversed depth) and go with them;
// refused (ERROR) without an acquire in this frame.
void xr_views_rendered(XrState* xr, bool depth_written, f32 near_z, f32 far_z);

// ---- Hands and console overrides --------------------------------------------------------------

// One hand's input for the frame.
struct XrHandState {
  f32 grip_pose[7];  // orientation x, y, z, w, position x, y, z in the app space
  f32 aim_pose[7];
  i32 grip_valid, aim_valid;
  f32 trigger, squeeze;  // 0..1
  f32 thumbstick[2], trackpad[2];
  u32 buttons;   // the button set now down
  u32 pressed;   // went down this frame
  u32 released;  // went up this frame
  u32 offered_buttons;
  u32 offered_analogue;  // 1 trigger, 2 squeeze, 4 thumbstick, 8 trackpad
  i32 kind;              // 0 no profile, 1 controller, 2 hand interaction, 3 simulated controller
  i32 profile;           // row of the profile table, -1 none
};

// One hand's tracked joints (XR_EXT_hand_tracking numbering: 0 palm, 1 wrist, 10 index tip).
#define XR_HAND_JOINTS 26
struct XrHandJoints {
  i32 active;           // palm, wrist and index tip all valid
  i32 from_controller;  // the runtime derives the hand from a held controller
  u32 valid_mask, tracked_mask;  // bit j for joint j
  f32 poses[XR_HAND_JOINTS][7];  // orientation x, y, z, w, position x, y, z in the app space
  f32 radii[XR_HAND_JOINTS];
};

// A head held at a typed pose (48 bytes).
struct XrPoseOverride {
  f32 orientation[4];  // x, y, z, w
  f32 position[3];
  f32 ipd;     // metres; 0 means 0.064
  f32 fov[4];  // angle left, right, up, down (rad); all 0: none given
};
static_assert(sizeof(XrPoseOverride) == 48, "xr pose override");

// The button's bit, 0 when unknown (exact, case-sensitive names).
u32 xr_button_bit(const char* name, u32 length);
// Holds `bits` of hand 0 (left) or 1 (right) down or up until cleared; other hands are ignored.
void xr_set_button_override(XrState* xr, u32 hand, u32 bits, bool down);
void xr_clear_input_overrides(XrState* xr);
// Holds the head at the pose; null tracks it again.
void xr_set_pose_override(XrState* xr, const XrPoseOverride* pose);
// "x,y,z[,yaw[,pitch]]" (metres, degrees); false for anything else, non-finite fields included.
bool xr_parse_pose(const char* text, XrPoseOverride* out);
// The orientation of a yaw about +Y followed by a pitch about the turned +X (degrees).
void xr_yaw_pitch_orientation(f32 yaw_degrees, f32 pitch_degrees, f32 out[4]);
bool xr_replay_active(const XrState* xr);
// The simulated event names 0..8 ("headset_off" ... "runtime_exit"); null past them.
const char* xr_debug_event_name(u32 index);
// Raises a simulated event; false when the runtime cannot raise it now.
bool xr_debug_send_event(XrState* xr, u32 index);
const XrHandState* xr_hand_state(const XrState* xr, u32 hand);
const XrHandJoints* xr_hand_joints(const XrState* xr, u32 hand);

// ---- Headset simulator and window mirror ----------------------------------------------------

// The simulator's input for one frame (44 bytes).
struct XrSimInput {
  f32 move[3];    // metres per second: x sideways, y up, z along the head's yaw frame
  f32 look[2];    // yaw and pitch deltas (radians), accumulated until the next frame wait
  f32 cursor[2];  // in the mirror's normalised coordinates (-1..1, y up)
  i32 cursor_inside;  // the cursor lies on the mirror image
  f32 trigger;    // right trigger 0..1
  f32 squeeze;    // right squeeze 0..1
  f32 wheel;      // change of the hand distance in metres, accumulated
};
static_assert(sizeof(XrSimInput) == 44, "xr sim input");

// Takes the frame's simulator input; ignored without the simulator or a record.
void xr_sim_update_input(XrState* xr, const XrSimInput* input);
// Where a window point falls on the mirrored eye image: the image fitted into the window with
// bars, `out` (optional) the point in -1..1 over the image (x right, y up); false off the image,
// without a state, with a zero window or an unknown view size.
bool xr_mirror_rect(const XrState* xr, u32 window_width, u32 window_height, f32 x, f32 y, f32 out[2]);
// Draws the eye image (and, in the simulator, its quads) into the window's swapchain; nothing
// before the frame's views were rendered. Main thread, inside the GPU frame.
void xr_mirror_draw(XrState* xr, u32 window_width, u32 window_height);

// ---- Quad layers ----------------------------------------------------------------------------

#define XR_QUAD_COUNT 8

struct XrQuadDesc {
  i32 width, height;  // pixels, both non-zero
  i32 head_locked;    // placed in VIEW space instead of the app space
  i32 is_static;      // a static image, rendered once
};

// A quad id 0..7, or -1 when refused.
i32 xr_quad_create(XrState* xr, const XrQuadDesc* desc);
// The quad's render target for this frame (after xr_begin_frame); 0 when refused or not ready yet.
u64 xr_quad_acquire(XrState* xr, i32 id);
// pose: orientation x, y, z, w, position x, y, z; size: width, height in metres; lower orders first.
void xr_quad_submit(XrState* xr, i32 id, const f32 pose[7], const f32 size[2], i32 order);
void xr_quad_destroy(XrState* xr, i32 id);

// ---- Loader, instance and extensions ---------------------------------------------------------

// The loader's file name ("openxr_loader.dll" on the platform the engine was first written for).
#define XR_LOADER_FILE "libopenxr_loader.so.1"
// Names in the enabled-extension list at most.
#define XR_MAX_ENABLED_EXTENSIONS 48

bool xr_loader_load(XrState* xr);
bool xr_instance_create(XrState* xr);
// Fills the enabled list and flags for one API version; false when a required extension is
// missing (every missing one is named).
bool xr_extensions_pick(XrState* xr, u64 api_version, const char* const* offered, u32 offered_count, const char** out_names,
                        u32* out_count);
// Whether `name` is in the list (exact comparison).
bool xr_extension_enabled(const char* name, const char* const* names, u32 count);
// The current XR time from the monotonic clock; 0 when the conversion fails.
i64 xr_time_now(XrState* xr);
// Logs ERROR "xr: <function> failed: <runtime text> (<result>)".
void xr_report_failure(const XrState* xr, const char* function, i32 result);


// ---- Engine host seam ------------------------------------------------------------------------

struct QxXrOps;
// The table the program installs with qx_host_install_xr.
const QxXrOps* xr_host_ops(void);
