// A small OpenXR runtime for the XR tests: a shared object the Khronos loader finds through
// XR_RUNTIME_JSON. Each test scripts it through the record below (the test opens the same file
// with dlopen and calls xr_fake_script), and reads back what the engine asked of it. A program
// started by a test is scripted through the environment instead: XR_FAKE_EYE_SIZE ("WxH") is the
// recommended eye size, and XR_FAKE_REPORT names a file the runtime writes its frame counts to
// when the instance is destroyed ("frames_ended N projection_frames M").
#pragma once

#include <stdint.h>

#define XR_FAKE_MAX_NAMES 64

struct XrFakeScript {
  // What the runtime does.
  int refuse_1_0;           // xrCreateInstance refuses OpenXR 1.0 (XR_ERROR_API_VERSION_UNSUPPORTED)
  int unavailable;          // every global call answers XR_ERROR_RUNTIME_UNAVAILABLE
  int no_headset;           // xrGetSystem: XR_ERROR_FORM_FACTOR_UNAVAILABLE
  int view_count;           // PRIMARY_STEREO views (0 gives 2)
  int blend_mode_count;     // environment blend modes (0 gives 1: OPAQUE; -1 gives none)
  int no_color_space_functions;  // XR_FB_color_space offered but its functions do not resolve
  int no_hand_tracking_functions;
  const char* drop[8];      // offered extensions left out of the list
  const char* extra[XR_FAKE_MAX_NAMES];  // further names offered
  uint32_t recommended_width, recommended_height, max_width, max_height;  // 0: 1000, 1000, 2000, 2000
  const char* vulkan_instance_extensions;  // null: the default list
  const char* vulkan_device_extensions;
  int emit_messages;        // xrGetSystem sends the messenger one validation message and one warning
  int image_count;          // images per swapchain (0 gives 3)
  int wait_timeouts;        // xrWaitSwapchainImage times out this many times first
  int no_depth_format;      // D32_SFLOAT is not among the swapchain formats
  int no_stage;             // STAGE is not offered
  int no_local_floor;       // LOCAL_FLOOR is not offered
  int should_render_off;    // frames are not to be rendered
  int begin_session_result; // xrBeginSession answers this when non-zero
  int create_swapchain_fails;  // xrCreateSwapchain fails for this many calls
  float head[7];            // the head in LOCAL: orientation x, y, z, w, position x, y, z (all 0: identity at 0, 0, 0)
  float stage_height;       // STAGE's origin in LOCAL (0 gives -1.5)
  // Scripted events, posted by the next xrPollEvent calls (one list, in order).
  int post_loss_pending;        // a session state LOSS_PENDING
  int post_instance_loss;       // instance loss pending
  int post_events_lost;         // events lost with this count
  long long post_recenter_time; // reference space change pending for LOCAL_FLOOR at this time (non-zero)
  int recenter_space_type;      // the event's space type (0: LOCAL_FLOOR)
  int post_perf_domain;         // a performance settings notification for this domain (1 cpu, 2 gpu) ...
  int post_perf_to_level;       // ... to this notification level (0 normal, 25 warning, 75 impaired)
  float post_refresh_rate;      // a display refresh rate change to this rate
  int refresh_rate_count;       // rates the display offers (0 gives 3: 72, 90, 120)
  int no_rec709;                // the colour spaces lack Rec.709
  // Input: the current profile of each hand ("/interaction_profiles/..." or null) and the actions'
  // values by action name (booleans: non-zero is down; vectors: x).
  const char* profile[2];
  int post_profile_changed;
  const char* value_names[8];
  float values[8][2];           // [name][hand]
  const char* refuse_profile;   // xrSuggestInteractionProfileBindings refuses this profile path
  int invalid_joint_plus1;      // this joint (index + 1) is located without valid flags
  int hands_from_controller;    // the data source state says the hands come from the controllers
  int hands_inactive;           // joint locations answer isActive false
  // What the engine asked.
  int get_system_calls;
  int actions_created, profiles_suggested, sync_calls;
  int hand_trackers_live;
  int hand_source_requested;    // data sources asked for at tracker creation
  char suggested[40][96];        // profile paths suggested, in order
  int suggested_counts[40];      // their binding counts
  int perf_calls;
  int perf_level[3];            // by domain
  int colour_space;             // the one set
  float refresh_rate;           // current (0 gives 72)
  int sessions_created, sessions_live, begin_session_calls, end_session_calls, request_exit_calls;
  int swapchains_live, acquires, waits, releases;
  int frames_waited, frames_begun, frames_ended;
  int spaces_live;
  uint64_t last_display_time;
  uint32_t end_layer_count;        // of the last xrEndFrame
  int projection_frames;           // frames ended with a projection layer of two views
  int end_layer_types[10];
  uint32_t projection_view_count;
  int projection_rect[2][4];        // x, y, width, height per view
  uint32_t projection_array_index[2];
  int projection_has_depth;
  float projection_pose[2][7];
  int end_blend_mode;
  float end_quad_width[10];         // size.width of each quad layer, in layer order
  int64_t view_swapchain_formats[4];  // formats of the swapchains made, in order
  uint32_t swapchain_sizes[4][3];       // width, height, array size
  int swapchains_made;
  // What the engine asked.
  int create_calls;
  uint64_t api_versions[4];  // of each xrCreateInstance
  uint32_t enabled_count;
  char enabled[XR_FAKE_MAX_NAMES][128];  // of the last successful xrCreateInstance
  char application_name[128];
  int instances_live;
  int messengers_live;
  int requirements_calls;    // xrGetVulkanGraphicsRequirementsKHR
  int device_calls;          // xrGetVulkanGraphicsDeviceKHR
  uint8_t device_uuid[16];   // of the device it answered
};

// Exported by the runtime; clears the record to its defaults when `reset` is set.
typedef XrFakeScript* (*XrFakeScriptFn)(int reset);
// Exported by the runtime: image `index` of a swapchain (a VkImage), null when there is none.
typedef void* (*XrFakeSwapchainImageFn)(void* swapchain, uint32_t index);
