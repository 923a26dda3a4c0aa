// The XR state record and the module's shared internals.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/xr/xr_openxr.h"
#include "engine/xr/xr_openxr_api.h"
#include "lib/base/base_arena.h"

// The OpenXR functions the module calls, resolved through xrGetInstanceProcAddr. The Vulkan
// extension's calls stand where the Direct3D 12 one stood, the timespec conversion where the
// performance-counter one stood.
#define XR_GLOBAL_FUNCTIONS(X)              \
  X(xrEnumerateApiLayerProperties)          \
  X(xrEnumerateInstanceExtensionProperties) \
  X(xrCreateInstance)

#define XR_CORE_FUNCTIONS(X)              \
  X(xrDestroyInstance)                    \
  X(xrGetInstanceProperties)              \
  X(xrResultToString)                     \
  X(xrGetSystem)                          \
  X(xrGetSystemProperties)                \
  X(xrPollEvent)                          \
  X(xrEnumerateViewConfigurations)        \
  X(xrEnumerateViewConfigurationViews)    \
  X(xrEnumerateEnvironmentBlendModes)     \
  X(xrCreateSession)                      \
  X(xrDestroySession)                     \
  X(xrBeginSession)                       \
  X(xrEndSession)                         \
  X(xrRequestExitSession)                 \
  X(xrEnumerateReferenceSpaces)           \
  X(xrCreateReferenceSpace)               \
  X(xrDestroySpace)                       \
  X(xrLocateSpace)                        \
  X(xrWaitFrame)                          \
  X(xrBeginFrame)                         \
  X(xrEndFrame)                           \
  X(xrLocateViews)                        \
  X(xrStringToPath)                       \
  X(xrPathToString)                       \
  X(xrCreateActionSet)                    \
  X(xrDestroyActionSet)                   \
  X(xrCreateAction)                       \
  X(xrSuggestInteractionProfileBindings)  \
  X(xrAttachSessionActionSets)            \
  X(xrSyncActions)                        \
  X(xrGetActionStateBoolean)              \
  X(xrGetActionStateFloat)                \
  X(xrGetActionStateVector2f)             \
  X(xrGetActionStatePose)                 \
  X(xrCreateActionSpace)                  \
  X(xrGetCurrentInteractionProfile)       \
  X(xrApplyHapticFeedback)                \
  X(xrStopHapticFeedback)                 \
  X(xrEnumerateSwapchainFormats)          \
  X(xrCreateSwapchain)                    \
  X(xrDestroySwapchain)                   \
  X(xrEnumerateSwapchainImages)           \
  X(xrAcquireSwapchainImage)              \
  X(xrWaitSwapchainImage)                 \
  X(xrReleaseSwapchainImage)

// Extension functions: name, extension flag, whether a failure to resolve counts (else the
// extension is switched off without a message).
#define XR_EXTENSION_FUNCTIONS(X)                               \
  X(xrGetVulkanGraphicsRequirementsKHR, vulkan_enable, 1)       \
  X(xrGetVulkanInstanceExtensionsKHR, vulkan_enable, 1)         \
  X(xrGetVulkanDeviceExtensionsKHR, vulkan_enable, 1)           \
  X(xrGetVulkanGraphicsDeviceKHR, vulkan_enable, 1)             \
  X(xrConvertTimespecTimeToTimeKHR, convert_time, 1)            \
  X(xrCreateDebugUtilsMessengerEXT, debug_utils, 1)             \
  X(xrDestroyDebugUtilsMessengerEXT, debug_utils, 1)            \
  X(xrCreateHandTrackerEXT, hand_tracking, 1)                   \
  X(xrDestroyHandTrackerEXT, hand_tracking, 1)                  \
  X(xrLocateHandJointsEXT, hand_tracking, 1)                    \
  X(xrEnumerateDisplayRefreshRatesFB, display_refresh_rate, 0)  \
  X(xrGetDisplayRefreshRateFB, display_refresh_rate, 0)         \
  X(xrRequestDisplayRefreshRateFB, display_refresh_rate, 0)     \
  X(xrPerfSettingsSetPerformanceLevelEXT, performance_settings, 0) \
  X(xrEnumerateColorSpacesFB, color_space, 0)                   \
  X(xrSetColorSpaceFB, color_space, 0)                          \
  X(xrCreatePassthroughFB, passthrough, 0)                      \
  X(xrDestroyPassthroughFB, passthrough, 0)                     \
  X(xrPassthroughStartFB, passthrough, 0)                       \
  X(xrPassthroughPauseFB, passthrough, 0)                       \
  X(xrCreatePassthroughLayerFB, passthrough, 0)                 \
  X(xrDestroyPassthroughLayerFB, passthrough, 0)

struct XrFunctions {
  PFN_xrGetInstanceProcAddr xrGetInstanceProcAddr;
#define XR_FN_FIELD(name) PFN_##name name;
#define XR_EXT_FN_FIELD(name, flag, counts) PFN_##name name;
  XR_GLOBAL_FUNCTIONS(XR_FN_FIELD)
  XR_CORE_FUNCTIONS(XR_FN_FIELD)
  XR_EXTENSION_FUNCTIONS(XR_EXT_FN_FIELD)
#undef XR_FN_FIELD
#undef XR_EXT_FN_FIELD
};

// One enabled flag per row of the extension table, in its order.
struct XrExtensionFlags {
  u32 vulkan_enable;         // XR_KHR_vulkan_enable (not headless; required)
  u32 debug_utils;           // XR_EXT_debug_utils (when asked)
  u32 local_floor;           // XR_EXT_local_floor (1.0 only)
  u32 composition_depth;     // XR_KHR_composition_layer_depth
  u32 performance_settings;  // XR_EXT_performance_settings
  u32 display_refresh_rate;  // XR_FB_display_refresh_rate
  u32 color_space;           // XR_FB_color_space
  u32 headless;              // XR_MND_headless (headless only; required)
  u32 convert_time;          // XR_KHR_convert_timespec_time (required when headless)
  u32 hand_tracking;         // XR_EXT_hand_tracking
  u32 hand_tracking_source;  // XR_EXT_hand_tracking_data_source
  u32 frame_synthesis;       // XR_EXT_frame_synthesis (not headless)
  u32 passthrough;           // XR_FB_passthrough (not headless)
};

// What the GPU layer reads through xr_gpu_binding: the requirements record first, so that the
// pointer is also a GpuXrRequirements (kind 2: Vulkan device through the runtime).
struct XrGpuBinding {
  GpuXrRequirements requirements;
  XrState* state;
  u64 min_api_version;  // the runtime's lowest Vulkan version (XR_MAKE_VERSION form)
  u64 max_api_version;
  const char* instance_extensions[16];
  const char* device_extensions[16];
  char extension_text[2048];  // the runtime's space-separated lists, split in place
};

struct XrViewConfigView {
  u32 recommended_width, recommended_height;
  u32 max_width, max_height;
  u32 recommended_samples;
};

#define XR_DEFERRED_SPACES_MAX 8
#define XR_ACTION_COUNT 22
#define XR_REFRESH_RATES_MAX 16
#define XR_PERF_LEVEL_UNSET 0xFFFFFFFFu
#define XR_LAYERS_MAX 10
// A trigger or squeeze value counts as pressed from this value, and stays pressed down to the
// lower one.
#define XR_TRIGGER_DOWN 0.75f
#define XR_TRIGGER_HOLD 0.6f

enum XrFramePhase : i32 { XR_FRAME_NONE = 0, XR_FRAME_WAITED = 1, XR_FRAME_BEGUN = 2 };

// The engine's frame depth range for the depth layer.
struct XrDepthRange {
  f32 min_depth, max_depth, near_z, far_z;
};

// One OpenXR swapchain and where its images are.
struct XrSwapchainSlot {
  XrSwapchain handle;  // null when absent
  u32 image_count;     // 1..8
  u32 image_index;     // of the last acquire
  i32 wait_pending;    // acquired but not yet waited
  i32 acquired;        // acquired and waited; must be released
  i32 has_content;     // an image was released at least once
};
#define XR_SWAPCHAIN_IMAGES_MAX 8
#define XR_SWAPCHAIN_WAIT_NS 100000000ll

struct XrQuad {
  i32 in_use;
  XrQuadDesc desc;
  XrSwapchainSlot swapchain;
  GpuRenderTarget target;
  i32 acquired;  // its image is acquired in the open frame
  i32 submitted;
  i32 rendered_once;   // simulator only
  i32 mirror_visible;  // simulator only
  f32 pose[7];
  f32 size[2];
  i32 order;
};

// The headset simulator's part of the state (xr_sim.cpp).
struct XrSimState {
  u32 session;        // a simulated session exists
  u32 headset_off;    // the simulated headset is off the head
  u32 focus_lost;     // another application has the input
  u32 runtime_exit;   // the simulated runtime asked the session to end
  u32 profile_none;   // a profile_changed event chose "none"
  f32 orientation[4];  // head: x, y, z, w
  f32 position[3];
  f32 yaw, pitch;      // radians; the pitch kept in -1.5..1.5
  f32 hand_distance;   // metres along the cursor ray, 0.15..3
  XrSimInput input;    // the latest record, its look deltas and wheel accumulated
  u64 previous_ns;     // OS clock of the last frame wait; 0 before the first
  GpuPipeline mirror_pipeline;  // the window mirror's pipelines, made on first use
  GpuPipeline quad_pipeline;
  u32 key_down[3];     // the host's held keys (bit per QxKey), for its translation
  u32 window_width, window_height;  // the window the mirror last drew into (pixels)
};

struct XrState {
  Arena* arena;
  XrInitDesc desc;  // copied in (failure pointer kept)
  const char* loader_file;  // XR_LOADER_FILE unless a test names another

  // Loader, instance and runtime identity.
  void* loader;
  XrFunctions fn;
  XrInstance instance;
  u64 api_version;
  XrExtensionFlags ext;
  const char* enabled_names[XR_MAX_ENABLED_EXTENSIONS];
  u32 enabled_count;
  char runtime_name[128];
  u64 runtime_version;
  u32 meta_runtime;
  XrDebugUtilsMessengerEXT messenger;
  u32 validation_messages;  // atomic
  i32 failure_reason;

  // System.
  XrSystemId system_id;
  char system_name[XR_MAX_SYSTEM_NAME_SIZE];
  u32 vendor_id;
  u32 max_swapchain_width, max_swapchain_height, max_layer_count;
  u32 hand_tracking_supported;
  u32 passthrough_supported;
  u32 view_count;
  XrViewConfigView views[2];
  u32 motion_vector_width, motion_vector_height;
  XrEnvironmentBlendMode blend_mode;
  u32 alpha_blend_offered;

  // GPU binding.
  XrGpuBinding binding;

  u32 runtime_lock_depth;

  // Session and lifecycle.
  XrSession session;
  XrSessionState session_state;
  u32 exit_requested;
  u32 exit_pending;
  u32 instance_lost;
  u32 session_running;
  u32 recreate_pending;
  u64 recreate_next_ns;  // OS clock

  // Reference spaces and the origin.
  XrSpace view_space, local_space, stage_space, app_space, frame_space;
  XrReferenceSpaceType app_space_type;
  i32 origin_mode;  // 1..5
  f32 floor_offset;
  XrPosef origin_offset;
  i64 recenter_pending_time;
  u32 recentered;
  XrSpace deferred_spaces[XR_DEFERRED_SPACES_MAX];
  u32 deferred_count;

  // The frame.
  i32 frame_phase;  // XR_FRAME_NONE, WAITED, BEGUN
  XrFrameViewState view_state;
  i64 previous_display_time;
  XrPosef eye_poses[2];
  u32 eye_poses_valid;
  u32 views_rendered;
  u32 views_acquired;  // xr_views_acquire gave the target in this frame
  XrDepthRange depth_range;
  const XrCompositionLayerBaseHeader* layers[XR_LAYERS_MAX];
  XrCompositionLayerProjection projection;
  XrCompositionLayerProjectionView projection_views[2];
  XrCompositionLayerDepthInfoKHR depth_infos[2];

  // Input actions.
  XrActionSet action_set;
  XrAction actions[XR_ACTION_COUNT];
  XrPath hand_paths[2];
  XrSpace action_spaces[2][2];  // [hand][grip, aim]

  // Hands and console overrides.
  XrHandTrackerEXT hand_trackers[2];
  XrHandJoints joints[2];
  XrHandState hands[2];
  u32 profiles_changed;
  u32 override_on[2], override_off[2];
  u32 pose_override_active;
  XrPoseOverride pose_override;
  u32 replay_hold;

  // Display features.
  f32 refresh_rates[XR_REFRESH_RATES_MAX];
  u32 refresh_rate_count;
  f32 refresh_rate;  // current; 0 unknown
  u32 performance_level[2];  // last level set: CPU, GPU (XR_PERF_LEVEL_UNSET before any)
  XrSwapchainSlot motion_vectors, motion_depth;
  GpuRenderTarget motion_target;
  XrPosef motion_delta;

  // Quad layers.
  XrQuad quads[XR_QUAD_COUNT];
  XrCompositionLayerQuad quad_layers[XR_QUAD_COUNT];

  // View swapchains and the view target.
  XrSwapchainSlot color;
  XrSwapchainSlot depth;
  GpuRenderTarget view_target;
  u32 view_width, view_height;
  u32 view_image_count;
  u32 view_size_known;

  XrSimState sim;
};

// The calling thread is the main thread (the answer cached per thread once it is yes: the
// check itself asks the kernel for the thread id).
bool xr_main_thread(void);
#define XR_ASSERT_MAIN() QX_ASSERTF(xr_main_thread(), "is_main_thread()")

// Holds the GPU layer's runtime lock around runtime calls that touch the GPU queue; nested
// holders take it once.
struct XrRuntimeLock {
  XrState* xr;
  explicit XrRuntimeLock(XrState* state) : xr(state) {
    if (xr->runtime_lock_depth++ == 0) gpu_xr_runtime_lock(1);
  }
  ~XrRuntimeLock() {
    if (--xr->runtime_lock_depth == 0) gpu_xr_runtime_lock(0);
  }
};

// ---- Session, events and spaces (xr_openxr_session.cpp, xr_openxr_space.cpp) ----
void xr_session_lost(XrState* xr);
void xr_session_state_changed(XrState* xr, XrSessionState state);
void xr_handle_event(XrState* xr, const XrEventDataBuffer* event);
const char* xr_session_state_name(i32 state);
bool xr_reference_spaces_create(XrState* xr);
XrSpace xr_reference_space_create(XrState* xr, XrReferenceSpaceType type, const XrPosef* pose);
bool xr_app_space_recreate(XrState* xr);
void xr_deferred_spaces_destroy(XrState* xr);
void xr_spaces_destroy(XrState* xr);
void xr_frame_track(XrState* xr, XrFrameViewState* views, i64 display_time);
bool xr_recenter(XrState* xr);
// The origin offset that puts the origin under the head, turned to its heading.
XrPosef xr_recenter_pose(const XrPosef* offset, const XrPosef* head);

// ---- Frame (xr_openxr_frame.cpp) ----
void xr_locate_views(XrState* xr, XrFrameViewState* views, i64 display_time);
u32 xr_build_layers(XrState* xr);

// ---- Input (xr_openxr_input.cpp) ----
bool xr_input_create(XrState* xr);
void xr_input_destroy(XrState* xr);
bool xr_input_attach(XrState* xr);
void xr_input_detach(XrState* xr);
void xr_input_sync(XrState* xr, i64 time);
void xr_input_profile_changed(XrState* xr);
XrPath xr_string_to_path(XrState* xr, const char* text);
i32 xr_profile_index(const char* path);
void xr_profile_masks(i32 row, u32 hand, u32* buttons, u32* analogue);
bool xr_locate_pose(XrState* xr, XrSpace space, XrSpace base, i64 time, f32 out[7]);
void xr_hand_tracker_create(XrState* xr);
void xr_hand_trackers_destroy(XrState* xr);
void xr_locate_hand_joints(XrState* xr, XrSpace base, i64 time);

// ---- Overrides (xr_openxr_override.cpp) ----
// The head override's eyes in place of the located views.
void xr_override_views(XrState* xr, XrFrameViewState* views);
// The hands' buttons for the frame from the runtime's bits (none without actions) and the overrides.
void xr_input_sync_buttons(XrState* xr);

// ---- Display features (xr_openxr_display.cpp) ----
void xr_colour_space_set(XrState* xr);
void xr_refresh_rates(XrState* xr);
// domain 1 CPU, 2 GPU; levels 0, 25, 50, 75.
void xr_performance_level_set(XrState* xr, u32 domain, u32 level);
bool xr_frame_synthesis_setup(XrState* xr);
void xr_frame_synthesis_teardown(XrState* xr);

// Quaternion product a b and v turned by q.
XrQuaternionf xr_quat_mul(XrQuaternionf a, XrQuaternionf b);
XrVector3f xr_quat_rotate(XrQuaternionf q, XrVector3f v);

// ---- Simulator (xr_sim.cpp) ----
bool xr_sim_init(XrState* xr);
bool xr_sim_session_create(XrState* xr);
void xr_sim_session_destroy(XrState* xr);
void xr_sim_session_lost(XrState* xr);
void xr_sim_session_state(XrState* xr, XrSessionState state);
bool xr_sim_view_target_create(XrState* xr);
// One step of the simulated runtime's session states (the simulator's xr_pump_events).
void xr_sim_pump(XrState* xr);
void xr_sim_request_exit(XrState* xr);
bool xr_sim_send_event(XrState* xr, u32 index);
void xr_sim_set_profile(XrState* xr, bool on);
bool xr_sim_wait_frame(XrState* xr);
void xr_sim_views(XrState* xr, XrFrameViewState* views);
void xr_sim_right_hand(XrState* xr);
void xr_sim_end_frame(XrState* xr);
bool xr_sim_recenter(XrState* xr);
// The simulator's render target of one quad.
bool xr_sim_quad_target_create(XrState* xr, XrQuad* quad);
// The mirror's pipelines (made on first use by xr_mirror_draw).
void xr_mirror_pipelines_destroy(XrState* xr);
// The simulator's quads over the mirrored eye, and the projection of a point with a view
// (orientation, position, fov) to clip space (y up, z 0.05, w the depth in front of the eye).
void xr_mirror_sim_quads(XrState* xr);
void xr_mirror_project(f32 out[4], const f32 view[11], const f32 point[3]);

// ---- Quads (xr_openxr_quad.cpp) ----
XrQuad* xr_quad_lookup(XrState* xr, i32 id, const char* operation);
bool xr_quad_swapchain_create(XrState* xr, XrQuad* quad);
void xr_quad_swapchain_destroy(XrState* xr, XrQuad* quad);
// Releases the quads' images and appends the submitted ones in order; clears the frame's flags.
u32 xr_quad_layers(XrState* xr, u32 count);

// ---- Swapchains (xr_openxr_swapchain.cpp) ----
// Creates a swapchain and hands its images to `images` (capacity XR_SWAPCHAIN_IMAGES_MAX).
bool xr_swapchain_create(XrState* xr, XrSwapchainSlot* slot, const XrSwapchainCreateInfo* info, GpuXrImage* images);
bool xr_swapchain_acquire(XrState* xr, XrSwapchainSlot* slot);
bool xr_swapchain_release(XrState* xr, XrSwapchainSlot* slot);
void xr_swapchain_destroy(XrState* xr, XrSwapchainSlot* slot);
bool xr_format_offered(XrState* xr, i64 format);
bool xr_view_swapchains_create(XrState* xr);
bool xr_view_target_create(XrState* xr, u32 width, u32 height, bool with_depth);
void xr_view_target_destroy(XrState* xr);
// The per-eye size for the recommended size, scale and the smallest maximum.
void xr_view_size(const XrState* xr, u32* width, u32* height);

// The interaction-profile extensions offered to the instance (the input's profile table).
struct XrProfileRow {
  const char* path;       // after "/interaction_profiles/"
  const char* extension;  // null for a profile that needs none
  i32 core_minor;         // the OpenXR 1.x minor version from which it is core; -1 never
  i32 successor;          // row of the profile that replaces it once that one is core; -1 none
  i32 kind;               // 1 controller, 2 hand interaction
  const char* bindings;   // comma-separated; ":L" or ":R" binds one hand only
};
#define XR_PROFILE_COUNT 30
extern const XrProfileRow xr_profile_rows[XR_PROFILE_COUNT];

// Destroys the debug messenger and the instance and unloads the loader (start-up failure and shutdown).
void xr_instance_destroy(XrState* xr);
// The debug-utils callback.
XrBool32 XRAPI_CALL xr_debug_messenger(XrDebugUtilsMessageSeverityFlagsEXT severity, XrDebugUtilsMessageTypeFlagsEXT types,
                                       const XrDebugUtilsMessengerCallbackDataEXT* data, void* user);
