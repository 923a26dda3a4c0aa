// The XR tests' OpenXR runtime (see xr_fake_runtime.h). It speaks the loader's negotiation
// interface and answers the calls the engine makes, as the test's script says.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

// openxr_platform.h declares its Vulkan and timespec parts only when these macros are already
// defined, so they must stay above that include, as must the Vulkan and time headers whose types
// it uses.
#define XR_USE_GRAPHICS_API_VULKAN 1
#define XR_USE_TIMESPEC 1
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "xr_fake_runtime.h"

// The loader-runtime negotiation records, as the OpenXR loader interface publishes them.
enum XrLoaderInterfaceStructs {
  XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED = 0,
  XR_LOADER_INTERFACE_STRUCT_LOADER_INFO = 1,
  XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST = 2,
  XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST = 3,
};
// The loader fills this record in its own binary and passes a pointer to it, so field order and
// widths are a fixed layout. Moving or resizing a field would make the negotiation read the wrong
// bytes.
struct XrNegotiateLoaderInfo {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t minInterfaceVersion;
  uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
// The loader sets the first three fields to identify the record; xrNegotiateLoaderRuntimeInterface
// fills the last three as its answer. The layout is shared with the loader here too.
struct XrNegotiateRuntimeRequest {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

namespace {

// Holds both the settings a test writes and the counters and records the fake calls leave for it
// to check. Zeroed settings mean defaults: a present headset with two 1000 by 1000 views, one
// blend mode and three images per swapchain.
XrFakeScript g_script;
// The address of this one record serves as the instance handle, so handle checks are a pointer
// comparison plus the live flag.
struct FakeInstance {
  int live;
} g_instance;
// Keeps the engine's callback until fake_xrGetSystem fires it. A second create overwrites the
// first callback, because there is one record for all messengers.
struct FakeMessenger {
  PFN_xrDebugUtilsMessengerCallbackEXT callback;
  void* user;
  int live;
} g_messenger;

// The base list before the script's drop and extra entries are applied. Adding a name here also
// uses one more slot of the 64-entry arrays that the callers of offered_list pass in.
const char* const k_offered[] = {
    "XR_KHR_vulkan_enable",       "XR_MND_headless",          "XR_EXT_debug_utils",          "XR_EXT_local_floor",
    "XR_KHR_composition_layer_depth", "XR_EXT_performance_settings", "XR_FB_display_refresh_rate", "XR_FB_color_space",
    "XR_KHR_convert_timespec_time", "XR_EXT_hand_tracking",   "XR_EXT_hand_tracking_data_source", "XR_FB_passthrough",
};

bool dropped(const char* name) {
  // Null slots are skipped rather than ending the search, so a test may fill any entry of the drop
  // list.
  for (const char* d : g_script.drop)
    if (d && strcmp(d, name) == 0) return true;
  return false;
}

// Builds the list used both for enumeration and for checking xrCreateInstance, so the two always
// agree under one script. It stores pointers, not copies, and does no bounds check: the caller's
// array must have room for the base names plus the extras.
uint32_t offered_list(const char** out) {
  uint32_t n = 0;
  for (const char* name : k_offered)
    if (!dropped(name)) out[n++] = name;
  for (const char* name : g_script.extra)
    if (name) out[n++] = name;
  return n;
}

// Looks at the names recorded by the last successful xrCreateInstance, not at what is offered.
// Function lookup and the headless rule in session creation both depend on it.
bool has(const char* name) {
  for (uint32_t i = 0; i < g_script.enabled_count; i++)
    if (strcmp(g_script.enabled[i], name) == 0) return true;
  return false;
}

// Implements the two-call pattern for strings. The count includes the terminator and is written
// before the capacity check, so a caller with too small a buffer still learns the size. The
// default device extension text has 50 characters, so it reports 51.
XrResult fill_text(const char* text, uint32_t capacity, uint32_t* count, char* buffer) {
  uint32_t need = (uint32_t)strlen(text) + 1;
  *count = need;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < need) return XR_ERROR_SIZE_INSUFFICIENT;
  memcpy(buffer, text, need);
  return XR_SUCCESS;
}

// ---- Global functions

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateApiLayerProperties(uint32_t, uint32_t* count, XrApiLayerProperties*) {
  *count = 0;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateInstanceExtensionProperties(const char* layer, uint32_t capacity, uint32_t* count,
                                                                            XrExtensionProperties* props) {
  // A null layer asks for the runtime's own extensions. There are no API layers here, so any layer
  // name is refused.
  if (layer) return XR_ERROR_API_LAYER_NOT_PRESENT;
  if (g_script.unavailable) return XR_ERROR_RUNTIME_UNAVAILABLE;
  const char* names[64];
  uint32_t n = offered_list(names);
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  // The count has already been stored at this point, so a caller that gets this error can grow its
  // array and call again.
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < n; i++) {
    strncpy(props[i].extensionName, names[i], XR_MAX_EXTENSION_NAME_SIZE - 1);
    // strncpy leaves no terminator when the name fills the limit, so the last byte is set by hand.
    props[i].extensionName[XR_MAX_EXTENSION_NAME_SIZE - 1] = 0;
    props[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateInstance(const XrInstanceCreateInfo* ci, XrInstance* out) {
  if (g_script.unavailable) return XR_ERROR_RUNTIME_UNAVAILABLE;
  // Versions are noted before any check, so refused attempts are visible to the test as well. The
  // first four are kept; create_calls goes on counting past that.
  if (g_script.create_calls < 4) g_script.api_versions[g_script.create_calls] = ci->applicationInfo.apiVersion;
  g_script.create_calls++;
  uint32_t minor = XR_VERSION_MINOR(ci->applicationInfo.apiVersion);
  // Accepts API 1.0 and 1.1, whatever the patch number. A request for 1.2 is refused here, which
  // lets a test watch the engine fall back to a lower version.
  if (XR_VERSION_MAJOR(ci->applicationInfo.apiVersion) != 1 || minor > 1) return XR_ERROR_API_VERSION_UNSUPPORTED;
  // Refuses 1.0 while 1.1 still works, so a caller that tries 1.0 after another failure gets a
  // second refusal.
  if (minor == 0 && g_script.refuse_1_0) return XR_ERROR_API_VERSION_UNSUPPORTED;
  const char* names[64];
  uint32_t n = offered_list(names);
  for (uint32_t i = 0; i < ci->enabledExtensionCount; i++) {
    bool found = false;
    // All requested extensions are checked before anything is recorded. A failed create therefore
    // leaves the previous enabled list and the live count as they were.
    for (uint32_t j = 0; j < n && !found; j++) found = strcmp(names[j], ci->enabledExtensionNames[i]) == 0;
    if (!found) return XR_ERROR_EXTENSION_NOT_PRESENT;
  }
  // The list is rebuilt from zero, so names enabled by an earlier instance do not leak into has().
  g_script.enabled_count = 0;
  for (uint32_t i = 0; i < ci->enabledExtensionCount && i < XR_FAKE_MAX_NAMES; i++) {
    snprintf(g_script.enabled[i], sizeof(g_script.enabled[i]), "%s", ci->enabledExtensionNames[i]);
    g_script.enabled_count++;
  }
  snprintf(g_script.application_name, sizeof(g_script.application_name), "%s", ci->applicationInfo.applicationName);
  g_instance.live = 1;
  g_script.instances_live++;
  *out = (XrInstance)&g_instance;
  return XR_SUCCESS;
}

// ---- Instance functions

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroyInstance(XrInstance instance) {
  // A second destroy finds live at 0 and fails here, which keeps instances_live from dropping
  // below the number of real creates.
  if (instance != (XrInstance)&g_instance || !g_instance.live) return XR_ERROR_HANDLE_INVALID;
  g_instance.live = 0;
  g_script.instances_live--;
  // When XR_FAKE_REPORT names a file, the frame totals are written there, replacing what it held.
  // This gives a reader outside the process the counts. If the file cannot be opened the report is
  // skipped and the destroy still succeeds.
  if (const char* report = getenv("XR_FAKE_REPORT")) {
    if (FILE* f = fopen(report, "w")) {
      fprintf(f, "frames_ended %d projection_frames %d\n", g_script.frames_ended, g_script.projection_frames);
      fclose(f);
    }
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetInstanceProperties(XrInstance, XrInstanceProperties* props) {
  props->runtimeVersion = XR_MAKE_VERSION(0, 9, 3);
  strcpy(props->runtimeName, "qx test runtime");
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrResultToString(XrInstance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
  const char* text = nullptr;
  switch (value) {
    case XR_SUCCESS: text = "XR_SUCCESS"; break;
    case XR_ERROR_RUNTIME_FAILURE: text = "XR_ERROR_RUNTIME_FAILURE"; break;
    case XR_ERROR_FEATURE_UNSUPPORTED: text = "XR_ERROR_FEATURE_UNSUPPORTED"; break;
    case XR_ERROR_SIZE_INSUFFICIENT: text = "XR_ERROR_SIZE_INSUFFICIENT"; break;
    case XR_ERROR_FUNCTION_UNSUPPORTED: text = "XR_ERROR_FUNCTION_UNSUPPORTED"; break;
    default: break;
  }
  // Values outside the short list above fail and leave the buffer untouched, so the caller needs
  // its own text for them.
  if (!text) return XR_ERROR_VALIDATION_FAILURE;
  strncpy(buffer, text, XR_MAX_RESULT_STRING_SIZE - 1);
  buffer[XR_MAX_RESULT_STRING_SIZE - 1] = 0;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* id) {
  // Counted before the headset check, so a test can see how often the engine retries while no
  // headset is present.
  g_script.get_system_calls++;
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY || g_script.no_headset) return XR_ERROR_FORM_FACTOR_UNAVAILABLE;
  // Sends two messages from inside this call, on the caller's thread: a validation error, then a
  // general warning. Both use the same stack record, which is gone after the call, so a callback
  // must copy any part of the record it wants to keep. functionName stays "xrGetSystem" for the
  // second message.
  if (g_script.emit_messages && g_messenger.live) {
    XrDebugUtilsMessengerCallbackDataEXT data = {XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    data.messageId = "VUID-xrGetSystem-test";
    data.functionName = "xrGetSystem";
    data.message = "a rule was broken";
    g_messenger.callback(XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
                         g_messenger.user);
    data.messageId = "runtime-note";
    data.message = "tracking is slow";
    g_messenger.callback(XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data,
                         g_messenger.user);
  }
  *id = 7;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* props) {
  props->systemId = 7;
  props->vendorId = 0x5151;
  strcpy(props->systemName, "qx test headset");
  props->graphicsProperties.maxSwapchainImageWidth = 4096;
  props->graphicsProperties.maxSwapchainImageHeight = 4096;
  props->graphicsProperties.maxLayerCount = 16;
  props->trackingProperties.orientationTracking = XR_TRUE;
  props->trackingProperties.positionTracking = XR_TRUE;
  // Walks the caller's chain and fills the two structures it knows, passing over others. Their
  // order in the chain does not matter, and a caller that chains neither gets only the basic
  // properties.
  for (XrBaseOutStructure* s = (XrBaseOutStructure*)props->next; s; s = s->next) {
    if (s->type == XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT) ((XrSystemHandTrackingPropertiesEXT*)s)->supportsHandTracking = XR_TRUE;
    if (s->type == XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_FB) ((XrSystemPassthroughPropertiesFB*)s)->supportsPassthrough = XR_TRUE;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateViewConfigurationViews(XrInstance, XrSystemId, XrViewConfigurationType type,
                                                                      uint32_t capacity, uint32_t* count,
                                                                      XrViewConfigurationView* views) {
  if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  // Stereo normally means two views; a script value replaces that count, which lets a test offer a
  // number the engine does not expect.
  uint32_t n = g_script.view_count ? (uint32_t)g_script.view_count : 2;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < n; i++) {
    unsigned env_w = 0, env_h = 0;
    const char* size = getenv("XR_FAKE_EYE_SIZE");
    // Both numbers must parse, or the variable is ignored: "640x720" is used, while "640" alone
    // gives back 0 and 0.
    if (!size || sscanf(size, "%ux%u", &env_w, &env_h) != 2) env_w = env_h = 0;
    // The script wins over the environment, which wins over 1000, and width and height are decided
    // separately. With a script width of 800, no script height and "640x720" in the environment,
    // the result is 800 by 720.
    views[i].recommendedImageRectWidth = g_script.recommended_width ? g_script.recommended_width : env_w ? env_w : 1000;
    views[i].recommendedImageRectHeight = g_script.recommended_height ? g_script.recommended_height : env_h ? env_h : 1000;
    views[i].maxImageRectWidth = g_script.max_width ? g_script.max_width : 2000;
    views[i].maxImageRectHeight = g_script.max_height ? g_script.max_height : 2000;
    views[i].recommendedSwapchainSampleCount = 1;
    views[i].maxSwapchainSampleCount = 4;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateEnvironmentBlendModes(XrInstance, XrSystemId, XrViewConfigurationType,
                                                                     uint32_t capacity, uint32_t* count,
                                                                     XrEnvironmentBlendMode* modes) {
  static const XrEnvironmentBlendMode all[3] = {XR_ENVIRONMENT_BLEND_MODE_OPAQUE, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND,
                                                XR_ENVIRONMENT_BLEND_MODE_ADDITIVE};
  // Zero means the default of one mode, so a negative value is needed to report an empty list.
  uint32_t n = g_script.blend_mode_count < 0 ? 0 : g_script.blend_mode_count == 0 ? 1 : (uint32_t)g_script.blend_mode_count;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  // Counts above three repeat the table: five gives opaque, alpha blend, additive, opaque, alpha
  // blend.
  for (uint32_t i = 0; i < n; i++) modes[i] = all[i % 3];
  return XR_SUCCESS;
}

// ---- Extensions

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanGraphicsRequirementsKHR(XrInstance, XrSystemId, XrGraphicsRequirementsVulkanKHR* r) {
  // fake_xrCreateSession reads this counter to check that the engine asked for the requirements
  // before creating a session with graphics.
  g_script.requirements_calls++;
  r->minApiVersionSupported = XR_MAKE_VERSION(1, 1, 0);
  r->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanInstanceExtensionsKHR(XrInstance, XrSystemId, uint32_t capacity, uint32_t* count,
                                                                     char* buffer) {
  // Extension names travel as one space-separated string, so a script override must use the same
  // form. A null pointer selects the default text.
  const char* text = g_script.vulkan_instance_extensions
                         ? g_script.vulkan_instance_extensions
                         : "VK_KHR_get_physical_device_properties2 VK_KHR_external_memory_capabilities";
  return fill_text(text, capacity, count, buffer);
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanDeviceExtensionsKHR(XrInstance, XrSystemId, uint32_t capacity, uint32_t* count,
                                                                   char* buffer) {
  const char* text = g_script.vulkan_device_extensions ? g_script.vulkan_device_extensions
                                                       : "VK_KHR_external_memory VK_KHR_dedicated_allocation";
  return fill_text(text, capacity, count, buffer);
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanGraphicsDeviceKHR(XrInstance, XrSystemId, VkInstance instance, VkPhysicalDevice* out) {
  g_script.device_calls++;
  VkPhysicalDevice devices[8];
  uint32_t n = 8;
  // n goes in as the array's capacity and comes back as the number written. Only negative results
  // are failures: VK_INCOMPLETE is positive, so a machine with more than eight devices still
  // passes.
  if (vkEnumeratePhysicalDevices(instance, &n, devices) < 0 || n == 0) return XR_ERROR_RUNTIME_FAILURE;
  VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The UUID is returned through the chained structure, so the link must be in place before the
  // query.
  p2.pNext = &id;
  vkGetPhysicalDeviceProperties2(devices[0], &p2);
  // Saved so that a test can compare the device the runtime named, the first one Vulkan lists,
  // with the device the engine really uses.
  memcpy(g_script.device_uuid, id.deviceUUID, 16);
  *out = devices[0];
  return XR_SUCCESS;
}

// XrTime is a count of nanoseconds. The cast to 64 bits comes before the multiplication so that it
// cannot wrap in a narrower type: 2 s and 500 ns become 2000000500.
XRAPI_ATTR XrResult XRAPI_CALL fake_xrConvertTimespecTimeToTimeKHR(XrInstance, const struct timespec* t, XrTime* out) {
  *out = (XrTime)t->tv_sec * 1000000000 + t->tv_nsec;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateDebugUtilsMessengerEXT(XrInstance, const XrDebugUtilsMessengerCreateInfoEXT* ci,
                                                                   XrDebugUtilsMessengerEXT* out) {
  g_messenger.callback = ci->userCallback;
  g_messenger.user = ci->userData;
  g_messenger.live = 1;
  g_script.messengers_live++;
  *out = (XrDebugUtilsMessengerEXT)&g_messenger;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT m) {
  if (m != (XrDebugUtilsMessengerEXT)&g_messenger || !g_messenger.live) return XR_ERROR_HANDLE_INVALID;
  // The callback pointer stays in the record, but fake_xrGetSystem tests live before calling it,
  // so clearing this flag is enough to silence it.
  g_messenger.live = 0;
  g_script.messengers_live--;
  return XR_SUCCESS;
}

// ---- Session, events, spaces

struct FakeSession {
  int live;
  int running;
  XrSessionState state;
  VkDevice device;
  uint32_t queue_family, queue_index;
} g_session;

// A first-in, first-out queue: post_state appends, and fake_xrPollEvent takes from the front and
// shifts the rest down.
XrEventDataBuffer g_events[16];
int g_event_count;

// Queues the event and changes the session's state at once. Begin and end are therefore checked
// against the posted state, even if the engine has not polled it yet. With 16 events waiting,
// neither the event nor the state change happens.
void post_state(XrSessionState state) {
  if (g_event_count >= 16) return;
  XrEventDataSessionStateChanged* e = (XrEventDataSessionStateChanged*)&g_events[g_event_count++];
  // Clears the whole buffer, not just the smaller event structure, because the slot may hold an
  // older event and is later copied out in full.
  memset(e, 0, sizeof(XrEventDataBuffer));
  e->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
  e->session = (XrSession)&g_session;
  e->state = state;
  g_session.state = state;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateSession(XrInstance, const XrSessionCreateInfo* ci, XrSession* out) {
  if (g_session.live) return XR_ERROR_LIMIT_REACHED;
  const XrGraphicsBindingVulkanKHR* vk = (const XrGraphicsBindingVulkanKHR*)ci->next;
  bool headless = has("XR_MND_headless");
  // Without headless mode the Vulkan binding must come first in the next chain and name a device.
  // With XR_MND_headless enabled, a session may have no binding at all.
  if (!headless && (!vk || vk->type != XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR || !vk->device)) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  // OpenXR requires the graphics requirements to be queried before a session is created. The
  // counter restarts when the script is reset, so the query must come after the reset.
  if (!headless && g_script.requirements_calls == 0) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
  g_session = {};
  g_session.live = 1;
  // A headless session without a binding keeps a null device, and fake_xrCreateSwapchain then
  // refuses to make images.
  g_session.device = vk ? vk->device : VK_NULL_HANDLE;
  g_session.queue_family = vk ? vk->queueFamilyIndex : 0;
  g_session.queue_index = vk ? vk->queueIndex : 0;
  g_script.sessions_created++;
  g_script.sessions_live++;
  *out = (XrSession)&g_session;
  // The state ends at READY as soon as this returns, so xrBeginSession is accepted even before the
  // engine has polled the two events.
  post_state(XR_SESSION_STATE_IDLE);
  post_state(XR_SESSION_STATE_READY);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroySession(XrSession s) {
  if (s != (XrSession)&g_session || !g_session.live) return XR_ERROR_HANDLE_INVALID;
  g_session.live = 0;
  g_script.sessions_live--;
  // Drops events still waiting, so that the next session does not start by receiving states that
  // belong to this one.
  g_event_count = 0;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrBeginSession(XrSession, const XrSessionBeginInfo*) {
  g_script.begin_session_calls++;
  // A non-zero script value is returned as the result before any state changes, so the session
  // stays READY and not running. Clearing the value lets a later attempt succeed.
  if (g_script.begin_session_result) return (XrResult)g_script.begin_session_result;
  if (g_session.state != XR_SESSION_STATE_READY) return XR_ERROR_SESSION_NOT_READY;
  g_session.running = 1;
  // The three events arrive in the order a real start-up uses. The state ends at FOCUSED, so
  // beginning again without a new READY fails the check above.
  post_state(XR_SESSION_STATE_SYNCHRONIZED);
  post_state(XR_SESSION_STATE_VISIBLE);
  post_state(XR_SESSION_STATE_FOCUSED);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEndSession(XrSession) {
  g_script.end_session_calls++;
  // STOPPING is reached through xrRequestExitSession, so ending a session without asking for the
  // exit first is refused.
  if (g_session.state != XR_SESSION_STATE_STOPPING) return XR_ERROR_SESSION_NOT_STOPPING;
  g_session.running = 0;
  post_state(XR_SESSION_STATE_IDLE);
  post_state(XR_SESSION_STATE_EXITING);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrRequestExitSession(XrSession) {
  g_script.request_exit_calls++;
  if (!g_session.running) return XR_ERROR_SESSION_NOT_RUNNING;
  // running stays set until xrEndSession, so the engine can still wait for and finish frames while
  // it works through its events.
  post_state(XR_SESSION_STATE_STOPPING);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrPollEvent(XrInstance, XrEventDataBuffer* out) {
  // The scripted events come before the queue and in a fixed order when several are set. Each
  // trigger is cleared as it is used, so one setting gives one event, and a poll delivers at most
  // one.
  if (g_script.post_instance_loss) {
    g_script.post_instance_loss = 0;
    memset(out, 0, sizeof(*out));
    out->type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
    return XR_SUCCESS;
  }
  if (g_script.post_events_lost) {
    memset(out, 0, sizeof(*out));
    out->type = XR_TYPE_EVENT_DATA_EVENTS_LOST;
    ((XrEventDataEventsLost*)out)->lostEventCount = (uint32_t)g_script.post_events_lost;
    g_script.post_events_lost = 0;
    return XR_SUCCESS;
  }
  // Unlike its neighbours this one goes through the queue, because the session's state must change
  // too. It does not return: a poll that finds three older events waiting delivers the first of
  // those, and the loss comes after them.
  if (g_script.post_loss_pending && g_session.live) {
    g_script.post_loss_pending = 0;
    post_state(XR_SESSION_STATE_LOSS_PENDING);
  }
  if (g_script.post_recenter_time && g_session.live) {
    XrEventDataReferenceSpaceChangePending* e = (XrEventDataReferenceSpaceChangePending*)out;
    // e points at the same memory as out, so clearing has to come before the fields are written.
    memset(out, 0, sizeof(*out));
    e->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
    e->session = (XrSession)&g_session;
    // With no type set in the script, the change is reported for the local-floor space, the same
    // value that no_local_floor hides from the list of reference spaces.
    e->referenceSpaceType = g_script.recenter_space_type ? (XrReferenceSpaceType)g_script.recenter_space_type
                                                          : (XrReferenceSpaceType)1000426000;
    e->changeTime = g_script.post_recenter_time;
    g_script.post_recenter_time = 0;
    return XR_SUCCESS;
  }
  // The domain doubles as the trigger, so it must be non-zero for an event to be sent. Set
  // post_perf_to_level before or together with it. No live session is needed.
  if (g_script.post_perf_domain) {
    XrEventDataPerfSettingsEXT* e = (XrEventDataPerfSettingsEXT*)out;
    memset(out, 0, sizeof(*out));
    e->type = XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT;
    e->domain = (XrPerfSettingsDomainEXT)g_script.post_perf_domain;
    e->subDomain = XR_PERF_SETTINGS_SUB_DOMAIN_THERMAL_EXT;
    e->fromLevel = XR_PERF_SETTINGS_NOTIF_LEVEL_NORMAL_EXT;
    e->toLevel = (XrPerfSettingsNotificationLevelEXT)g_script.post_perf_to_level;
    g_script.post_perf_domain = 0;
    return XR_SUCCESS;
  }
  if (g_script.post_refresh_rate != 0.0f) {
    XrEventDataDisplayRefreshRateChangedFB* e = (XrEventDataDisplayRefreshRateChangedFB*)out;
    memset(out, 0, sizeof(*out));
    e->type = XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB;
    // The old rate is read before refresh_rate is replaced, and the new one is stored so that
    // fake_xrGetDisplayRefreshRateFB agrees afterwards. Posting 90 on a fresh script reports a
    // change from 72 to 90.
    e->fromDisplayRefreshRate = g_script.refresh_rate ? g_script.refresh_rate : 72.0f;
    e->toDisplayRefreshRate = g_script.post_refresh_rate;
    g_script.refresh_rate = g_script.post_refresh_rate;
    g_script.post_refresh_rate = 0.0f;
    return XR_SUCCESS;
  }
  if (g_script.post_profile_changed && g_session.live) {
    g_script.post_profile_changed = 0;
    memset(out, 0, sizeof(*out));
    out->type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
    ((XrEventDataInteractionProfileChanged*)out)->session = (XrSession)&g_session;
    return XR_SUCCESS;
  }
  if (g_event_count == 0) return XR_EVENT_UNAVAILABLE;
  *out = g_events[0];
  // The count is reduced inside the size expression, so three events become two and exactly two
  // buffers move. The ranges overlap, which is why this is memmove.
  memmove(g_events, g_events + 1, sizeof(XrEventDataBuffer) * (size_t)(--g_event_count));
  return XR_SUCCESS;
}

// Poses: every space is a pose in LOCAL.
struct FakeSpace {
  // A slot is free while this is 0. The slot's address is the XrSpace handle, and reference spaces
  // and action spaces share the 32 slots.
  int live;
  XrReferenceSpaceType type;
  XrPosef pose;  // in the reference space
} g_spaces[32];

// Multiplies two quaternions; the result turns by b first and then by a. Swapping the arguments
// gives a different rotation.
XrQuaternionf q_mul(XrQuaternionf a, XrQuaternionf b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// Turns v by computing q * v * conjugate(q). The conjugate equals the inverse only for unit
// quaternions, so q must be normalised. A 90 degree turn about y, (0, 0.7071, 0, 0.7071), takes
// (0, 0, -1) to (-1, 0, 0).
XrVector3f q_rot(XrQuaternionf q, XrVector3f v) {
  XrQuaternionf p = {v.x, v.y, v.z, 0.0f};
  XrQuaternionf c = {-q.x, -q.y, -q.z, q.w};
  XrQuaternionf r = q_mul(q_mul(q, p), c);
  return {r.x, r.y, r.z};
}
XrPosef compose(XrPosef a, XrPosef b) {  // b expressed in a
  // b's position is given along a's axes, so it is turned by a before a's position is added.
  // Leaving out the turn would be right only while a has no rotation.
  XrVector3f p = q_rot(a.orientation, b.position);
  return {q_mul(a.orientation, b.orientation), {a.position.x + p.x, a.position.y + p.y, a.position.z + p.z}};
}
// Built so that composing the result with a gives the identity. The position is turned back as
// well as negated; for an unrotated pose at (0, 1, 0) it is simply (0, -1, 0).
XrPosef inverse(XrPosef a) {
  XrQuaternionf c = {-a.orientation.x, -a.orientation.y, -a.orientation.z, a.orientation.w};
  XrVector3f p = q_rot(c, a.position);
  return {c, {-p.x, -p.y, -p.z}};
}
XrPosef head_pose() {
  const float* h = g_script.head;
  // The script holds the orientation as x, y, z, w and then the position. A cleared script has an
  // all-zero quaternion, which is no rotation and would collapse rotated vectors to zero, so the
  // identity takes its place. The position is used as given.
  bool zero = h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0;
  return {{zero ? 0.0f : h[0], zero ? 0.0f : h[1], zero ? 0.0f : h[2], zero ? 1.0f : h[3]}, {h[4], h[5], h[6]}};
}
// The reference space's origin in LOCAL.
XrPosef reference_origin(XrReferenceSpaceType type) {
  XrPosef p = {{0, 0, 0, 1}, {0, 0, 0}};
  // Read from the script on each call, so a space of this type follows the head when the test
  // moves it.
  if (type == XR_REFERENCE_SPACE_TYPE_VIEW) return head_pose();
  // The stage floor lies 1.5 below LOCAL unless the script sets another height, and 0 counts as
  // not set. The local floor on the next line is at -1.6, so the two floors give positions 0.1
  // apart.
  if (type == XR_REFERENCE_SPACE_TYPE_STAGE) p.position.y = g_script.stage_height ? g_script.stage_height : -1.5f;
  if (type == (XrReferenceSpaceType)1000426000) p.position.y = -1.6f;
  return p;
}
// The one place where a space becomes a pose in LOCAL. The locate calls bring both sides here
// first, so they need no cases of their own for each pair of space types.
XrPosef space_in_local(const FakeSpace* s) { return compose(reference_origin(s->type), s->pose); }

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateReferenceSpaces(XrSession, uint32_t capacity, uint32_t* count, XrReferenceSpaceType* out) {
  XrReferenceSpaceType all[4];
  uint32_t n = 0;
  all[n++] = XR_REFERENCE_SPACE_TYPE_VIEW;
  all[n++] = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // The two optional types go after VIEW and LOCAL, so leaving one out only shortens the list.
  if (!g_script.no_stage) all[n++] = XR_REFERENCE_SPACE_TYPE_STAGE;
  if (!g_script.no_local_floor) all[n++] = (XrReferenceSpaceType)1000426000;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  memcpy(out, all, sizeof(XrReferenceSpaceType) * n);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo* ci, XrSpace* out) {
  // Refuses the same types that the enumeration above leaves out, so an engine that ignores the
  // list gets an error and not a space.
  if ((ci->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_STAGE && g_script.no_stage) ||
      (ci->referenceSpaceType == (XrReferenceSpaceType)1000426000 && g_script.no_local_floor))
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  // Takes the first free slot. With 32 spaces live the loop finds none, and the call ends in a
  // limit error.
  for (FakeSpace& s : g_spaces)
    if (!s.live) {
      s.live = 1;
      s.type = ci->referenceSpaceType;
      s.pose = ci->poseInReferenceSpace;
      g_script.spaces_live++;
      *out = (XrSpace)&s;
      return XR_SUCCESS;
    }
  return XR_ERROR_LIMIT_REACHED;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroySpace(XrSpace space) {
  FakeSpace* s = (FakeSpace*)space;
  // A destroyed space keeps its data but not its live flag, so using the old handle fails until
  // the slot is given out again.
  if (!s || !s->live) return XR_ERROR_HANDLE_INVALID;
  s->live = 0;
  g_script.spaces_live--;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrLocateSpace(XrSpace space, XrSpace base, XrTime, XrSpaceLocation* loc) {
  FakeSpace* a = (FakeSpace*)space;
  FakeSpace* b = (FakeSpace*)base;
  if (!a || !b || !a->live || !b->live) return XR_ERROR_HANDLE_INVALID;
  // Goes from the space to LOCAL and then into the base. With the head at height 0.1 and the stage
  // at its default -1.5, VIEW in STAGE is at 0.1 + 1.5 = 1.6. The time argument is ignored, so the
  // answer reflects the script as it stands now.
  loc->pose = compose(inverse(space_in_local(b)), space_in_local(a));
  loc->locationFlags = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                       XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrLocateViews(XrSession, const XrViewLocateInfo* info, XrViewState* state, uint32_t capacity,
                                                  uint32_t* count, XrView* views) {
  *count = 2;
  // A size query ends here, before the base space is checked and without writing the view state.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
  FakeSpace* b = (FakeSpace*)info->space;
  if (!b || !b->live) return XR_ERROR_HANDLE_INVALID;
  // The head is moved into the base space first, and the eye offset is then composed on its right,
  // so the offset follows the head's own x axis when the head turns.
  XrPosef head = compose(inverse(space_in_local(b)), head_pose());
  for (uint32_t i = 0; i < 2; i++) {
    // The left eye is view 0. The eyes sit 0.032 to either side, which puts them 64 mm apart.
    XrPosef eye = {{0, 0, 0, 1}, {i == 0 ? -0.032f : 0.032f, 0, 0}};
    views[i].pose = compose(head, eye);
    // The angles are in radians in the order left, right, up, down, so the last one is negative.
    views[i].fov = {-0.8f, 0.8f, 0.75f, -0.75f};
  }
  state->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                          XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
  return XR_SUCCESS;
}

// ---- Frames

int64_t g_frame_time = 1000000000;

XRAPI_ATTR XrResult XRAPI_CALL fake_xrWaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* fs) {
  if (!g_session.running) return XR_ERROR_SESSION_NOT_RUNNING;
  // One period is about 1/72 s. The clock moves by that step without sleeping, so tests run as
  // fast as the engine can call; the first frame is predicted for 1013888888.
  g_frame_time += 13888888;
  g_script.frames_waited++;
  fs->predictedDisplayTime = g_frame_time;
  fs->predictedDisplayPeriod = 13888888;
  fs->shouldRender = g_script.should_render_off ? XR_FALSE : XR_TRUE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrBeginFrame(XrSession, const XrFrameBeginInfo*) {
  // Each begin uses up one earlier wait. After two waits, two begins pass and a third is refused.
  if (g_script.frames_begun >= g_script.frames_waited) return XR_ERROR_CALL_ORDER_INVALID;
  g_script.frames_begun++;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEndFrame(XrSession, const XrFrameEndInfo* ei) {
  // The same rule against begun frames. The three counters live in the script, so a reset between
  // frames clears them together, while a reset inside a frame makes its end fail.
  if (g_script.frames_ended >= g_script.frames_begun) return XR_ERROR_CALL_ORDER_INVALID;
  g_script.frames_ended++;
  g_script.last_display_time = (uint64_t)ei->displayTime;
  g_script.end_layer_count = ei->layerCount;
  g_script.end_blend_mode = ei->environmentBlendMode;
  // Cleared on every frame, so a frame without a projection layer reads as none and not as the
  // previous frame's values.
  g_script.projection_view_count = 0;
  g_script.projection_has_depth = 0;
  // Details are kept for the first ten layers; end_layer_count above still holds the full number.
  for (uint32_t i = 0; i < ei->layerCount && i < 10; i++) {
    g_script.end_layer_types[i] = ei->layers[i]->type;
    // The type is checked before the cast, because layers of other types have no size at that
    // place.
    g_script.end_quad_width[i] = ei->layers[i]->type == XR_TYPE_COMPOSITION_LAYER_QUAD
                                     ? ((const XrCompositionLayerQuad*)ei->layers[i])->size.width
                                     : 0.0f;
    if (ei->layers[i]->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) continue;
    const XrCompositionLayerProjection* p = (const XrCompositionLayerProjection*)ei->layers[i];
    g_script.projection_view_count = p->viewCount;
    // Only stereo projection layers are counted, and this total goes into the report written by
    // fake_xrDestroyInstance.
    if (p->viewCount == 2) g_script.projection_frames++;
    for (uint32_t v = 0; v < p->viewCount && v < 2; v++) {
      const XrSwapchainSubImage& si = p->views[v].subImage;
      g_script.projection_rect[v][0] = si.imageRect.offset.x;
      g_script.projection_rect[v][1] = si.imageRect.offset.y;
      g_script.projection_rect[v][2] = si.imageRect.extent.width;
      g_script.projection_rect[v][3] = si.imageRect.extent.height;
      g_script.projection_array_index[v] = si.imageArrayIndex;
      const XrPosef& pose = p->views[v].pose;
      // Flattened to orientation x, y, z, w and then position, the same order as the script's head
      // pose.
      float f[7] = {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w,
                    pose.position.x,    pose.position.y,    pose.position.z};
      memcpy(g_script.projection_pose[v], f, sizeof(f));
      const XrBaseInStructure* next = (const XrBaseInStructure*)p->views[v].next;
      // Looks only at the first structure in the chain, so depth information placed behind another
      // one is not noticed.
      if (next && next->type == XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) g_script.projection_has_depth = 1;
    }
  }
  return XR_SUCCESS;
}

// ---- Swapchains: VkImages on the engine's device

struct FakeSwapchain {
  // Holds one swapchain, and its address is the handle. At most one image is out at a time:
  // acquired and waited record how far that image has got, and next is the index the following
  // acquire returns.
  int live;
  uint32_t count;
  VkImage images[16];
  VkDeviceMemory memory[16];
  uint32_t next;
  int acquired, waited;
  // Copied from the script at creation, so changing wait_timeouts later affects only swapchains
  // made after that.
  int timeouts_left;
} g_swapchains[16];

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateSwapchainFormats(XrSession, uint32_t capacity, uint32_t* count, int64_t* formats) {
  // The depth format is last, so no_depth_format can hide it just by reporting two entries.
  int64_t all[3] = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT};
  uint32_t n = g_script.no_depth_format ? 2 : 3;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  memcpy(formats, all, sizeof(int64_t) * n);
  return XR_SUCCESS;
}

void destroy_images(FakeSwapchain* sc) {
  // count may be larger than the arrays, since the script can report any number, hence the second
  // bound. Null entries are skipped, so this also cleans up a swapchain whose creation stopped
  // half way.
  for (uint32_t i = 0; i < sc->count && i < 16; i++) {
    if (sc->images[i]) vkDestroyImage(g_session.device, sc->images[i], nullptr);
    if (sc->memory[i]) vkFreeMemory(g_session.device, sc->memory[i], nullptr);
    // Handles are cleared so that a second pass over the same record destroys nothing twice.
    sc->images[i] = VK_NULL_HANDLE;
    sc->memory[i] = VK_NULL_HANDLE;
  }
}

// XR_KHR_vulkan_enable: an acquired image is in the colour (or depth-stencil) attachment layout.
// New images start undefined, so they are moved there once, on the session's queue (the engine
// holds its runtime lock around the call, as around every call that may use its queue).
bool images_to_attachment_layout(FakeSwapchain* sc, uint32_t made, bool depth, uint32_t layers) {
  // With no images made there is nothing to move, so no queue is needed and this counts as
  // success.
  if (!made) return true;
  VkDevice dev = g_session.device;
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(dev, g_session.queue_family, g_session.queue_index, &queue);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = g_session.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (!queue || vkCreateCommandPool(dev, &pi, nullptr, &pool) != VK_SUCCESS) return false;
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  bool ok = vkAllocateCommandBuffers(dev, &ai, &cmd) == VK_SUCCESS && vkCreateFence(dev, &fi, nullptr, &fence) == VK_SUCCESS;
  if (ok) {
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    // Room for eight barriers, which matches the limit fake_xrCreateSwapchain puts on made.
    // Raising that limit means enlarging this array too.
    VkImageMemoryBarrier b[8] = {};
    for (uint32_t i = 0; i < made; i++) {
      b[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b[i].srcAccessMask = 0;
      b[i].dstAccessMask = depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      // Starting from UNDEFINED lets the driver discard the contents, which is fine for an image
      // nobody has drawn to.
      b[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      b[i].newLayout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b[i].image = sc->images[i];
      // The range covers the single mip level and all array layers, so a swapchain with one layer
      // per eye has both moved.
      b[i].subresourceRange = {(VkImageAspectFlags)(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 1, 0, layers};
    }
    VkPipelineStageFlags dst = depth ? VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT
                                     : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, dst, 0, 0, nullptr, 0, nullptr, made, b);
    ok = vkEndCommandBuffer(cmd) == VK_SUCCESS;
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // Waits for the GPU to finish, because the command pool and fence are destroyed just below and
    // the images are handed to the engine soon after.
    ok = ok && vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS && vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
  }
  if (fence) vkDestroyFence(dev, fence, nullptr);
  // Destroying the pool also frees the command buffer, and this is reached whether or not the
  // earlier steps worked.
  vkDestroyCommandPool(dev, pool, nullptr);
  return ok;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateSwapchain(XrSession, const XrSwapchainCreateInfo* ci, XrSwapchain* out) {
  // Counts down, so a value of 2 makes the next two creations fail and lets the third through.
  if (g_script.create_swapchain_fails > 0) {
    g_script.create_swapchain_fails--;
    return XR_ERROR_RUNTIME_FAILURE;
  }
  FakeSwapchain* sc = nullptr;
  for (FakeSwapchain& s : g_swapchains)
    if (!s.live && !sc) sc = &s;
  // Reached with no slot when all 16 are live. A session without a device gives the same error.
  if (!sc || !g_session.device) return XR_ERROR_LIMIT_REACHED;
  *sc = {};
  sc->count = g_script.image_count ? (uint32_t)g_script.image_count : 3;
  bool depth = ci->format == VK_FORMAT_D32_SFLOAT;
  // Images are made only for counts the engine can take; a larger count is reported, not backed.
  uint32_t made = sc->count <= 8 ? sc->count : 0;
  // When the reported count is above eight no image is made, and the entries stay null from the
  // reset above. The engine then sees the large count with null images behind it.
  for (uint32_t i = 0; i < made; i++) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = (VkFormat)ci->format;
    ii.extent = {ci->width, ci->height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = ci->arraySize;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (vkCreateImage(g_session.device, &ii, nullptr, &sc->images[i]) != VK_SUCCESS) {
      // Releases the images made in earlier rounds. live has not been set yet, so the slot remains
      // free for the next attempt.
      destroy_images(sc);
      return XR_ERROR_RUNTIME_FAILURE;
    }
    VkMemoryRequirements mr;
    vkGetImageMemoryRequirements(g_session.device, sc->images[i], &mr);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = mr.size;
    // Takes the lowest memory type the image allows: bits 1010 in binary give index 1. There is no
    // preference for device-local memory.
    ai.memoryTypeIndex = (uint32_t)__builtin_ctz(mr.memoryTypeBits);
    if (vkAllocateMemory(g_session.device, &ai, nullptr, &sc->memory[i]) != VK_SUCCESS ||
        vkBindImageMemory(g_session.device, sc->images[i], sc->memory[i], 0) != VK_SUCCESS) {
      destroy_images(sc);
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  if (!images_to_attachment_layout(sc, made, depth, ci->arraySize)) {
    destroy_images(sc);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Set only after every Vulkan step has worked, so a failed creation never yields a usable handle
  // and does not change the live count.
  sc->live = 1;
  sc->timeouts_left = g_script.wait_timeouts;
  // Format and size are kept for the first four swapchains since the reset, in creation order;
  // later ones are only counted.
  if (g_script.swapchains_made < 4) {
    g_script.view_swapchain_formats[g_script.swapchains_made] = ci->format;
    g_script.swapchain_sizes[g_script.swapchains_made][0] = ci->width;
    g_script.swapchain_sizes[g_script.swapchains_made][1] = ci->height;
    g_script.swapchain_sizes[g_script.swapchains_made][2] = ci->arraySize;
  }
  g_script.swapchains_made++;
  g_script.swapchains_live++;
  *out = (XrSwapchain)sc;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroySwapchain(XrSwapchain h) {
  FakeSwapchain* sc = (FakeSwapchain*)h;
  if (!sc || !sc->live) return XR_ERROR_HANDLE_INVALID;
  // The handles are destroyed at once, with no wait for the GPU, so the engine must have finished
  // its work on these images first.
  destroy_images(sc);
  sc->live = 0;
  g_script.swapchains_live--;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateSwapchainImages(XrSwapchain h, uint32_t capacity, uint32_t* count,
                                                               XrSwapchainImageBaseHeader* images) {
  FakeSwapchain* sc = (FakeSwapchain*)h;
  if (!sc || !sc->live) return XR_ERROR_HANDLE_INVALID;
  *count = sc->count;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < sc->count) return XR_ERROR_SIZE_INSUFFICIENT;
  XrSwapchainImageVulkanKHR* vk = (XrSwapchainImageVulkanKHR*)images;
  // The count can exceed the 16 stored images, so entries beyond the array are reported as null.
  for (uint32_t i = 0; i < sc->count; i++) vk[i].image = i < 16 ? sc->images[i] : VK_NULL_HANDLE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrAcquireSwapchainImage(XrSwapchain h, const XrSwapchainImageAcquireInfo*, uint32_t* index) {
  FakeSwapchain* sc = (FakeSwapchain*)h;
  // The image acquired last must be released before another can be taken.
  if (sc->acquired) return XR_ERROR_CALL_ORDER_INVALID;
  g_script.acquires++;
  sc->acquired = 1;
  *index = sc->next;
  // Indices go round in order, so three images give 0, 1, 2, 0.
  sc->next = (sc->next + 1) % sc->count;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrWaitSwapchainImage(XrSwapchain h, const XrSwapchainImageWaitInfo*) {
  FakeSwapchain* sc = (FakeSwapchain*)h;
  if (!sc->acquired || sc->waited) return XR_ERROR_CALL_ORDER_INVALID;
  g_script.waits++;
  // A timeout leaves the image acquired but not waited, so the engine may call again. With
  // wait_timeouts at 2 the third call succeeds, and waits counts all three.
  if (sc->timeouts_left > 0) {
    sc->timeouts_left--;
    return XR_TIMEOUT_EXPIRED;
  }
  sc->waited = 1;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrReleaseSwapchainImage(XrSwapchain h, const XrSwapchainImageReleaseInfo*) {
  FakeSwapchain* sc = (FakeSwapchain*)h;
  // Release needs a wait that succeeded; after a timeout alone it is refused.
  if (!sc->acquired || !sc->waited) return XR_ERROR_CALL_ORDER_INVALID;
  g_script.releases++;
  sc->acquired = sc->waited = 0;
  return XR_SUCCESS;
}

// ---- Display features

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateColorSpacesFB(XrSession, uint32_t capacity, uint32_t* count, XrColorSpaceFB* out) {
  // REC709 is last, so no_rec709 removes it by reporting two entries.
  XrColorSpaceFB all[3] = {XR_COLOR_SPACE_REC2020_FB, XR_COLOR_SPACE_RIFT_CV1_FB, XR_COLOR_SPACE_REC709_FB};
  uint32_t n = g_script.no_rec709 ? 2 : 3;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  memcpy(out, all, sizeof(XrColorSpaceFB) * n);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrSetColorSpaceFB(XrSession, XrColorSpaceFB space) {
  g_script.colour_space = space;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrEnumerateDisplayRefreshRatesFB(XrSession, uint32_t capacity, uint32_t* count, float* rates) {
  uint32_t n = g_script.refresh_rate_count ? (uint32_t)g_script.refresh_rate_count : 3;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  // Three rates are 72, 90 and 120. Other counts give 60 and upwards in steps of 1, so five gives
  // 60 to 64, which lets a test offer a list longer than the engine may expect.
  for (uint32_t i = 0; i < n; i++) rates[i] = n == 3 ? (i == 0 ? 72.0f : i == 1 ? 90.0f : 120.0f) : 60.0f + (float)i;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetDisplayRefreshRateFB(XrSession, float* rate) {
  *rate = g_script.refresh_rate ? g_script.refresh_rate : 72.0f;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrPerfSettingsSetPerformanceLevelEXT(XrSession, XrPerfSettingsDomainEXT domain,
                                                                         XrPerfSettingsLevelEXT level) {
  g_script.perf_calls++;
  // The domain is used as an index into perf_level, so it is checked first. Refused calls are
  // still counted in perf_calls.
  if (domain < 1 || domain > 2) return XR_ERROR_VALIDATION_FAILURE;
  g_script.perf_level[domain] = level;
  return XR_SUCCESS;
}

// ---- Paths and actions

char g_paths[256][96];
uint32_t g_path_count;

XRAPI_ATTR XrResult XRAPI_CALL fake_xrStringToPath(XrInstance, const char* text, XrPath* out) {
  if (!text || text[0] != '/' || strlen(text) >= 96) return XR_ERROR_PATH_FORMAT_INVALID;
  // The same text returns the same value, so paths can be compared as numbers. The first string
  // stored becomes 1, the second 2.
  for (uint32_t i = 0; i < g_path_count; i++)
    if (strcmp(g_paths[i], text) == 0) {
      *out = i + 1;
      return XR_SUCCESS;
    }
  if (g_path_count >= 256) return XR_ERROR_PATH_COUNT_EXCEEDED;
  snprintf(g_paths[g_path_count], sizeof(g_paths[0]), "%s", text);
  *out = ++g_path_count;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrPathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count, char* buffer) {
  if (path == 0 || path > g_path_count) return XR_ERROR_PATH_INVALID;
  const char* t = g_paths[path - 1];
  *count = (uint32_t)strlen(t) + 1;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  memcpy(buffer, t, *count);
  return XR_SUCCESS;
}

// The slot's address is the action handle. The name is kept because action_value finds the
// scripted input by it.
struct FakeAction {
  char name[64];
  XrActionType type;
} g_actions[32];
int g_action_set;

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateActionSet(XrInstance, const XrActionSetCreateInfo*, XrActionSet* out) {
  g_action_set = 1;
  // Starts the action table again, so actions made for the new set overwrite those of an earlier
  // set. Handles from the old set should not be used afterwards.
  g_script.actions_created = 0;
  *out = (XrActionSet)&g_action_set;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroyActionSet(XrActionSet) {
  g_action_set = 0;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateAction(XrActionSet, const XrActionCreateInfo* ci, XrAction* out) {
  // A script reset also zeroes this counter, so resetting after actions exist makes the next ones
  // reuse their slots.
  if (g_script.actions_created >= 32) return XR_ERROR_LIMIT_REACHED;
  FakeAction* a = &g_actions[g_script.actions_created++];
  snprintf(a->name, sizeof(a->name), "%s", ci->actionName);
  a->type = ci->actionType;
  *out = (XrAction)a;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrSuggestInteractionProfileBindings(XrInstance, const XrInteractionProfileSuggestedBinding* sb) {
  // A null or unknown path becomes an empty name and does not index outside the table.
  const char* profile = sb->interactionProfile && sb->interactionProfile <= g_path_count ? g_paths[sb->interactionProfile - 1] : "";
  // The refused profile is not recorded, so the suggested list holds only what was accepted.
  if (g_script.refuse_profile && strcmp(profile, g_script.refuse_profile) == 0) return XR_ERROR_PATH_UNSUPPORTED;
  // Names and binding counts are kept for the first 40 profiles; the total continues past that.
  if (g_script.profiles_suggested < 40) {
    snprintf(g_script.suggested[g_script.profiles_suggested], sizeof(g_script.suggested[0]), "%s", profile);
    g_script.suggested_counts[g_script.profiles_suggested] = (int)sb->countSuggestedBindings;
  }
  g_script.profiles_suggested++;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrAttachSessionActionSets(XrSession, const XrSessionActionSetsAttachInfo*) { return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateActionSpace(XrSession, const XrActionSpaceCreateInfo* ci, XrSpace* out) {
  XrReferenceSpaceCreateInfo ri = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  ri.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // A missing subaction path, or one other than the left hand, places the space on the right.
  bool left = ci->subactionPath && strcmp(g_paths[ci->subactionPath - 1], "/user/hand/left") == 0;
  ri.poseInReferenceSpace = {{0, 0, 0, 1}, {left ? -0.2f : 0.2f, -0.3f, -0.3f}};
  // Action spaces are ordinary spaces at a fixed offset in LOCAL. Sharing the pool means locate,
  // destroy and spaces_live work for them with no extra code; the null session is fine because
  // that function ignores it.
  return fake_xrCreateReferenceSpace(XR_NULL_HANDLE, &ri, out);
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrSyncActions(XrSession, const XrActionsSyncInfo*) {
  g_script.sync_calls++;
  return XR_SUCCESS;
}

// Gives 1 for the right hand and 0 for everything else, a null path included, so an action without
// a subaction path reads the left hand's values.
int hand_of(XrPath p) { return p && p <= g_path_count && strcmp(g_paths[p - 1], "/user/hand/right") == 0 ? 1 : 0; }

// Finds the value by action name and hand. Whether the action is active depends only on that hand
// having a profile, so an action with no scripted value reads 0 but can still be active, and a
// value can come back for an inactive one.
float action_value(const XrActionStateGetInfo* gi, bool* active) {
  const FakeAction* a = (const FakeAction*)gi->action;
  int hand = hand_of(gi->subactionPath);
  *active = g_script.profile[hand] != nullptr;
  for (int i = 0; i < 8; i++)
    if (g_script.value_names[i] && strcmp(g_script.value_names[i], a->name) == 0) return g_script.values[i][hand];
  return 0.0f;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetActionStateBoolean(XrSession, const XrActionStateGetInfo* gi, XrActionStateBoolean* s) {
  bool active = false;
  // Any non-zero value counts as pressed, so a trigger scripted at 0.25 reads as true here and
  // 0.25 as a float.
  s->currentState = action_value(gi, &active) != 0.0f;
  s->isActive = active;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetActionStateFloat(XrSession, const XrActionStateGetInfo* gi, XrActionStateFloat* s) {
  bool active = false;
  s->currentState = action_value(gi, &active);
  s->isActive = active;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetActionStateVector2f(XrSession, const XrActionStateGetInfo* gi, XrActionStateVector2f* s) {
  bool active = false;
  // The script has one number per hand, which is used as x; y stays 0.
  s->currentState = {action_value(gi, &active), 0.0f};
  s->isActive = active;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetCurrentInteractionProfile(XrSession, XrPath hand, XrInteractionProfileState* s) {
  const char* p = g_script.profile[hand_of(hand)];
  s->interactionProfile = XR_NULL_PATH;
  // The name is turned into a path through the same table the engine uses, so the result equals
  // the engine's own value for that profile. Without a scripted profile the null path remains.
  if (p) fake_xrStringToPath(XR_NULL_HANDLE, p, &s->interactionProfile);
  return XR_SUCCESS;
}

// ---- Hand tracking

int g_trackers[2];

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateHandTrackerEXT(XrSession, const XrHandTrackerCreateInfoEXT* ci, XrHandTrackerEXT* out) {
  int h = ci->hand == XR_HAND_LEFT_EXT ? 0 : 1;
  const XrBaseInStructure* next = (const XrBaseInStructure*)ci->next;
  // The structure is read as 32-bit words. On a 64-bit build the type, its padding and the next
  // pointer fill words 0 to 3, so word 4 is the first field after the header. It is found only
  // when it is first in the chain.
  if (next && next->type == (XrStructureType)1000428000) g_script.hand_source_requested = (int)((const uint32_t*)next)[4];
  g_trackers[h] = 1;
  g_script.hand_trackers_live++;
  *out = (XrHandTrackerEXT)&g_trackers[h];
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrDestroyHandTrackerEXT(XrHandTrackerEXT t) {
  int* p = (int*)t;
  if (!p || !*p) return XR_ERROR_HANDLE_INVALID;
  *p = 0;
  g_script.hand_trackers_live--;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrLocateHandJointsEXT(XrHandTrackerEXT t, const XrHandJointsLocateInfoEXT* li,
                                                          XrHandJointLocationsEXT* out) {
  int h = (int*)t == &g_trackers[0] ? 0 : 1;
  FakeSpace* base = (FakeSpace*)li->baseSpace;
  if (!base || !base->live) return XR_ERROR_HANDLE_INVALID;
  XrPosef to_base = inverse(space_in_local(base));
  out->isActive = g_script.hands_inactive ? XR_FALSE : XR_TRUE;
  for (uint32_t k = 0; k < out->jointCount; k++) {
    XrHandJointLocationEXT& l = out->jointLocations[k];
    // Joints lie in a straight line in LOCAL, 0.01 apart, and are then moved into the base space.
    // For the left hand, joint 5 is at (-0.2, 1.2, -0.35).
    l.pose = compose(to_base, {{0, 0, 0, 1}, {h == 0 ? -0.2f : 0.2f, 1.2f, -0.3f - 0.01f * (float)k}});
    l.radius = 0.01f;
    // The offset of one lets a zeroed script mean that no joint is invalid: 1 picks joint 0 and 6
    // picks joint 5. The pose is still filled in, so only the flags tell the engine to ignore it.
    l.locationFlags = (int)k + 1 == g_script.invalid_joint_plus1
                          ? 0
                          : XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                                XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
  }
  XrBaseOutStructure* next = (XrBaseOutStructure*)out->next;
  if (next && next->type == (XrStructureType)1000428001) {
    // The same word layout as in fake_xrCreateHandTrackerEXT: the fields start at word 4, after
    // the 16-byte header of a 64-bit build.
    uint32_t* words = (uint32_t*)next;
    words[4] = XR_TRUE;                                   // isActive
    words[5] = g_script.hands_from_controller ? 2u : 1u;  // dataSource
  }
  return XR_SUCCESS;
}

// Calls the engine resolves but this runtime does not carry out in these tests.
XRAPI_ATTR XrResult XRAPI_CALL fake_unsupported() { return XR_ERROR_FUNCTION_UNSUPPORTED; }

// Declared ahead because the table below lists this function while its body searches that table.
XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* out);

struct FakeFunction {
  const char* name;
  PFN_xrVoidFunction fn;
  const char* extension;  // resolves only when the instance enabled it
};

// The API name and the function pointer come from one argument, so a name cannot be paired with
// another call's implementation by a typing slip.
#define FAKE(name) {#name, (PFN_xrVoidFunction)fake_##name, nullptr}
#define FAKE_EXT(name, ext) {#name, (PFN_xrVoidFunction)fake_##name, ext}
#define UNSUPPORTED(name) {#name, (PFN_xrVoidFunction)fake_unsupported, nullptr}
#define UNSUPPORTED_EXT(name, ext) {#name, (PFN_xrVoidFunction)fake_unsupported, ext}
// The list of calls this runtime resolves. An UNSUPPORTED entry resolves to a function that
// returns an error when called, whereas a name not in the list already fails at lookup. A new fake
// function needs an entry here before anyone can reach it.
const FakeFunction k_functions[] = {
    FAKE(xrGetInstanceProcAddr), FAKE(xrEnumerateApiLayerProperties), FAKE(xrEnumerateInstanceExtensionProperties),
    FAKE(xrCreateInstance), FAKE(xrDestroyInstance), FAKE(xrGetInstanceProperties), FAKE(xrResultToString),
    UNSUPPORTED(xrStructureTypeToString), FAKE(xrGetSystem), FAKE(xrGetSystemProperties), FAKE(xrPollEvent),
    UNSUPPORTED(xrEnumerateViewConfigurations), UNSUPPORTED(xrGetViewConfigurationProperties),
    FAKE(xrEnumerateViewConfigurationViews), FAKE(xrEnumerateEnvironmentBlendModes), FAKE(xrCreateSession),
    FAKE(xrDestroySession), FAKE(xrBeginSession), FAKE(xrEndSession), FAKE(xrRequestExitSession),
    FAKE(xrEnumerateReferenceSpaces), FAKE(xrCreateReferenceSpace), UNSUPPORTED(xrGetReferenceSpaceBoundsRect),
    FAKE(xrDestroySpace), FAKE(xrLocateSpace), FAKE(xrWaitFrame), FAKE(xrBeginFrame),
    FAKE(xrEndFrame), FAKE(xrLocateViews), FAKE(xrStringToPath), FAKE(xrPathToString),
    FAKE(xrCreateActionSet), FAKE(xrDestroyActionSet), FAKE(xrCreateAction), UNSUPPORTED(xrDestroyAction),
    FAKE(xrSuggestInteractionProfileBindings), FAKE(xrAttachSessionActionSets), FAKE(xrSyncActions),
    FAKE(xrGetActionStateBoolean), FAKE(xrGetActionStateFloat), FAKE(xrGetActionStateVector2f),
    UNSUPPORTED(xrGetActionStatePose), FAKE(xrCreateActionSpace), FAKE(xrGetCurrentInteractionProfile),
    UNSUPPORTED(xrEnumerateBoundSourcesForAction), UNSUPPORTED(xrGetInputSourceLocalizedName),
    UNSUPPORTED(xrApplyHapticFeedback), UNSUPPORTED(xrStopHapticFeedback), FAKE(xrEnumerateSwapchainFormats),
    FAKE(xrCreateSwapchain), FAKE(xrDestroySwapchain), FAKE(xrEnumerateSwapchainImages),
    FAKE(xrAcquireSwapchainImage), FAKE(xrWaitSwapchainImage), FAKE(xrReleaseSwapchainImage),
    FAKE_EXT(xrGetVulkanGraphicsRequirementsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanInstanceExtensionsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanDeviceExtensionsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanGraphicsDeviceKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrConvertTimespecTimeToTimeKHR, "XR_KHR_convert_timespec_time"),
    FAKE_EXT(xrCreateDebugUtilsMessengerEXT, "XR_EXT_debug_utils"),
    FAKE_EXT(xrDestroyDebugUtilsMessengerEXT, "XR_EXT_debug_utils"),
    FAKE_EXT(xrCreateHandTrackerEXT, "XR_EXT_hand_tracking"),
    FAKE_EXT(xrDestroyHandTrackerEXT, "XR_EXT_hand_tracking"),
    FAKE_EXT(xrLocateHandJointsEXT, "XR_EXT_hand_tracking"),
    FAKE_EXT(xrEnumerateDisplayRefreshRatesFB, "XR_FB_display_refresh_rate"),
    FAKE_EXT(xrGetDisplayRefreshRateFB, "XR_FB_display_refresh_rate"),
    UNSUPPORTED_EXT(xrRequestDisplayRefreshRateFB, "XR_FB_display_refresh_rate"),
    FAKE_EXT(xrPerfSettingsSetPerformanceLevelEXT, "XR_EXT_performance_settings"),
    FAKE_EXT(xrEnumerateColorSpacesFB, "XR_FB_color_space"),
    FAKE_EXT(xrSetColorSpaceFB, "XR_FB_color_space"),
    UNSUPPORTED_EXT(xrCreatePassthroughFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrDestroyPassthroughFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrPassthroughStartFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrPassthroughPauseFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrCreatePassthroughLayerFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrDestroyPassthroughLayerFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrPassthroughLayerPauseFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrPassthroughLayerResumeFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrPassthroughLayerSetStyleFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrCreateGeometryInstanceFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrDestroyGeometryInstanceFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrGeometryInstanceSetTransformFB, "XR_FB_passthrough"),
    UNSUPPORTED_EXT(xrSetDebugUtilsObjectNameEXT, "XR_EXT_debug_utils"),
    UNSUPPORTED_EXT(xrSubmitDebugUtilsMessageEXT, "XR_EXT_debug_utils"),
    UNSUPPORTED_EXT(xrSessionBeginDebugUtilsLabelRegionEXT, "XR_EXT_debug_utils"),
    UNSUPPORTED_EXT(xrSessionEndDebugUtilsLabelRegionEXT, "XR_EXT_debug_utils"),
    UNSUPPORTED_EXT(xrSessionInsertDebugUtilsLabelEXT, "XR_EXT_debug_utils"),
};

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* out) {
  *out = nullptr;
  for (const FakeFunction& f : k_functions) {
    if (strcmp(f.name, name) != 0) continue;
    // These four can be looked up before an instance exists. For other names a null instance is an
    // error, and a non-null one is not compared with the real handle.
    bool global = strcmp(name, "xrEnumerateInstanceExtensionProperties") == 0 || strcmp(name, "xrCreateInstance") == 0 ||
                  strcmp(name, "xrEnumerateApiLayerProperties") == 0 || strcmp(name, "xrGetInstanceProcAddr") == 0;
    if (!global && instance == XR_NULL_HANDLE) return XR_ERROR_HANDLE_INVALID;
    // Depends on the names recorded by fake_xrCreateInstance, so an extension that was offered but
    // not enabled does not resolve.
    if (f.extension && !has(f.extension)) return XR_ERROR_FUNCTION_UNSUPPORTED;
    // Hides the functions even though the extension is enabled, which leaves the engine with an
    // extension it was granted but cannot call. Entries without an extension compare as an empty
    // string, so strcmp never gets a null.
    if (g_script.no_color_space_functions && strcmp(f.extension ? f.extension : "", "XR_FB_color_space") == 0)
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (g_script.no_hand_tracking_functions && strcmp(f.extension ? f.extension : "", "XR_EXT_hand_tracking") == 0)
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    *out = f.fn;
    return XR_SUCCESS;
  }
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) XrFakeScript* xr_fake_script(int reset) {
  if (reset) {
    // Objects can outlive a reset, and their later destruction lowers these counts. They are
    // carried over the clear so that the counts stay true and do not go negative; settings and
    // call counters return to zero.
    int live = g_script.instances_live, messengers = g_script.messengers_live;
    int sessions = g_script.sessions_live, swapchains = g_script.swapchains_live, spaces = g_script.spaces_live;
    memset(&g_script, 0, sizeof(g_script));
    g_script.instances_live = live;
    g_script.messengers_live = messengers;
    g_script.sessions_live = sessions;
    g_script.swapchains_live = swapchains;
    g_script.spaces_live = spaces;
  }
  // The same address is returned on each call, so a test may keep the pointer across resets, with
  // the contents changing under it.
  return &g_script;
}

extern "C" __attribute__((visibility("default"))) void* xr_fake_swapchain_image(void* swapchain, uint32_t index) {
  FakeSwapchain* sc = (FakeSwapchain*)swapchain;
  // Gives null for a dead swapchain, an index out of range or an image that was reported but not
  // made, so callers should check the result.
  return sc && sc->live && index < sc->count && index < 16 ? (void*)sc->images[index] : nullptr;
}

extern "C" __attribute__((visibility("default"))) XrResult xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* info,
                                                                                             XrNegotiateRuntimeRequest* request) {
  // Both records must carry the expected type, and version 1 must lie in the loader's range: 1 to
  // 1 is accepted, 2 to 3 is refused. Nothing is written to the request on failure.
  if (!info || !request || info->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
      request->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST || info->minInterfaceVersion > 1 ||
      info->maxInterfaceVersion < 1)
    return XR_ERROR_INITIALIZATION_FAILED;
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_CURRENT_API_VERSION;
  // The loader reaches the other OpenXR calls through this one pointer, so it is the link between
  // this exported function and the table above.
  request->getInstanceProcAddr = fake_xrGetInstanceProcAddr;
  return XR_SUCCESS;
}
