// A small OpenXR runtime for the XR tests: a shared object the Khronos loader finds through
// XR_RUNTIME_JSON. Each test scripts it through the record below (the test opens the same file
// with dlopen and calls xr_fake_script), and reads back what the engine asked of it.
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
