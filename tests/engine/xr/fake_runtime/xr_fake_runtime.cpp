// The XR tests' OpenXR runtime (see xr_fake_runtime.h). It speaks the loader's negotiation
// interface and answers the calls the engine makes, as the test's script says.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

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
struct XrNegotiateLoaderInfo {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t minInterfaceVersion;
  uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
struct XrNegotiateRuntimeRequest {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

namespace {

XrFakeScript g_script;
struct FakeInstance {
  int live;
} g_instance;
struct FakeMessenger {
  PFN_xrDebugUtilsMessengerCallbackEXT callback;
  void* user;
  int live;
} g_messenger;

const char* const k_offered[] = {
    "XR_KHR_vulkan_enable",       "XR_MND_headless",          "XR_EXT_debug_utils",          "XR_EXT_local_floor",
    "XR_KHR_composition_layer_depth", "XR_EXT_performance_settings", "XR_FB_display_refresh_rate", "XR_FB_color_space",
    "XR_KHR_convert_timespec_time", "XR_EXT_hand_tracking",   "XR_EXT_hand_tracking_data_source", "XR_FB_passthrough",
};

bool dropped(const char* name) {
  for (const char* d : g_script.drop)
    if (d && strcmp(d, name) == 0) return true;
  return false;
}

uint32_t offered_list(const char** out) {
  uint32_t n = 0;
  for (const char* name : k_offered)
    if (!dropped(name)) out[n++] = name;
  for (const char* name : g_script.extra)
    if (name) out[n++] = name;
  return n;
}

bool has(const char* name) {
  for (uint32_t i = 0; i < g_script.enabled_count; i++)
    if (strcmp(g_script.enabled[i], name) == 0) return true;
  return false;
}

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
  if (layer) return XR_ERROR_API_LAYER_NOT_PRESENT;
  if (g_script.unavailable) return XR_ERROR_RUNTIME_UNAVAILABLE;
  const char* names[64];
  uint32_t n = offered_list(names);
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < n; i++) {
    strncpy(props[i].extensionName, names[i], XR_MAX_EXTENSION_NAME_SIZE - 1);
    props[i].extensionName[XR_MAX_EXTENSION_NAME_SIZE - 1] = 0;
    props[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrCreateInstance(const XrInstanceCreateInfo* ci, XrInstance* out) {
  if (g_script.unavailable) return XR_ERROR_RUNTIME_UNAVAILABLE;
  if (g_script.create_calls < 4) g_script.api_versions[g_script.create_calls] = ci->applicationInfo.apiVersion;
  g_script.create_calls++;
  uint32_t minor = XR_VERSION_MINOR(ci->applicationInfo.apiVersion);
  if (XR_VERSION_MAJOR(ci->applicationInfo.apiVersion) != 1 || minor > 1) return XR_ERROR_API_VERSION_UNSUPPORTED;
  if (minor == 0 && g_script.refuse_1_0) return XR_ERROR_API_VERSION_UNSUPPORTED;
  const char* names[64];
  uint32_t n = offered_list(names);
  for (uint32_t i = 0; i < ci->enabledExtensionCount; i++) {
    bool found = false;
    for (uint32_t j = 0; j < n && !found; j++) found = strcmp(names[j], ci->enabledExtensionNames[i]) == 0;
    if (!found) return XR_ERROR_EXTENSION_NOT_PRESENT;
  }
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
  if (instance != (XrInstance)&g_instance || !g_instance.live) return XR_ERROR_HANDLE_INVALID;
  g_instance.live = 0;
  g_script.instances_live--;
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
  if (!text) return XR_ERROR_VALIDATION_FAILURE;
  strncpy(buffer, text, XR_MAX_RESULT_STRING_SIZE - 1);
  buffer[XR_MAX_RESULT_STRING_SIZE - 1] = 0;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* id) {
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY || g_script.no_headset) return XR_ERROR_FORM_FACTOR_UNAVAILABLE;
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
  uint32_t n = g_script.view_count ? (uint32_t)g_script.view_count : 2;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < n; i++) {
    views[i].recommendedImageRectWidth = g_script.recommended_width ? g_script.recommended_width : 1000;
    views[i].recommendedImageRectHeight = g_script.recommended_height ? g_script.recommended_height : 1000;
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
  uint32_t n = g_script.blend_mode_count < 0 ? 0 : g_script.blend_mode_count == 0 ? 1 : (uint32_t)g_script.blend_mode_count;
  *count = n;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < n; i++) modes[i] = all[i % 3];
  return XR_SUCCESS;
}

// ---- Extensions

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanGraphicsRequirementsKHR(XrInstance, XrSystemId, XrGraphicsRequirementsVulkanKHR* r) {
  g_script.requirements_calls++;
  r->minApiVersionSupported = XR_MAKE_VERSION(1, 1, 0);
  r->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetVulkanInstanceExtensionsKHR(XrInstance, XrSystemId, uint32_t capacity, uint32_t* count,
                                                                     char* buffer) {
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
  if (vkEnumeratePhysicalDevices(instance, &n, devices) < 0 || n == 0) return XR_ERROR_RUNTIME_FAILURE;
  VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &id;
  vkGetPhysicalDeviceProperties2(devices[0], &p2);
  memcpy(g_script.device_uuid, id.deviceUUID, 16);
  *out = devices[0];
  return XR_SUCCESS;
}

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
  g_messenger.live = 0;
  g_script.messengers_live--;
  return XR_SUCCESS;
}

// Calls the engine resolves but this runtime does not carry out in these tests.
XRAPI_ATTR XrResult XRAPI_CALL fake_unsupported() { return XR_ERROR_FUNCTION_UNSUPPORTED; }

XRAPI_ATTR XrResult XRAPI_CALL fake_xrGetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* out);

struct FakeFunction {
  const char* name;
  PFN_xrVoidFunction fn;
  const char* extension;  // resolves only when the instance enabled it
};

#define FAKE(name) {#name, (PFN_xrVoidFunction)fake_##name, nullptr}
#define FAKE_EXT(name, ext) {#name, (PFN_xrVoidFunction)fake_##name, ext}
#define UNSUPPORTED(name) {#name, (PFN_xrVoidFunction)fake_unsupported, nullptr}
#define UNSUPPORTED_EXT(name, ext) {#name, (PFN_xrVoidFunction)fake_unsupported, ext}
const FakeFunction k_functions[] = {
    FAKE(xrGetInstanceProcAddr), FAKE(xrEnumerateApiLayerProperties), FAKE(xrEnumerateInstanceExtensionProperties),
    FAKE(xrCreateInstance), FAKE(xrDestroyInstance), FAKE(xrGetInstanceProperties), FAKE(xrResultToString),
    UNSUPPORTED(xrStructureTypeToString), FAKE(xrGetSystem), FAKE(xrGetSystemProperties), UNSUPPORTED(xrPollEvent),
    UNSUPPORTED(xrEnumerateViewConfigurations), UNSUPPORTED(xrGetViewConfigurationProperties),
    FAKE(xrEnumerateViewConfigurationViews), FAKE(xrEnumerateEnvironmentBlendModes), UNSUPPORTED(xrCreateSession),
    UNSUPPORTED(xrDestroySession), UNSUPPORTED(xrBeginSession), UNSUPPORTED(xrEndSession), UNSUPPORTED(xrRequestExitSession),
    UNSUPPORTED(xrEnumerateReferenceSpaces), UNSUPPORTED(xrCreateReferenceSpace), UNSUPPORTED(xrGetReferenceSpaceBoundsRect),
    UNSUPPORTED(xrDestroySpace), UNSUPPORTED(xrLocateSpace), UNSUPPORTED(xrWaitFrame), UNSUPPORTED(xrBeginFrame),
    UNSUPPORTED(xrEndFrame), UNSUPPORTED(xrLocateViews), UNSUPPORTED(xrStringToPath), UNSUPPORTED(xrPathToString),
    UNSUPPORTED(xrCreateActionSet), UNSUPPORTED(xrDestroyActionSet), UNSUPPORTED(xrCreateAction), UNSUPPORTED(xrDestroyAction),
    UNSUPPORTED(xrSuggestInteractionProfileBindings), UNSUPPORTED(xrAttachSessionActionSets), UNSUPPORTED(xrSyncActions),
    UNSUPPORTED(xrGetActionStateBoolean), UNSUPPORTED(xrGetActionStateFloat), UNSUPPORTED(xrGetActionStateVector2f),
    UNSUPPORTED(xrGetActionStatePose), UNSUPPORTED(xrCreateActionSpace), UNSUPPORTED(xrGetCurrentInteractionProfile),
    UNSUPPORTED(xrEnumerateBoundSourcesForAction), UNSUPPORTED(xrGetInputSourceLocalizedName),
    UNSUPPORTED(xrApplyHapticFeedback), UNSUPPORTED(xrStopHapticFeedback), UNSUPPORTED(xrEnumerateSwapchainFormats),
    UNSUPPORTED(xrCreateSwapchain), UNSUPPORTED(xrDestroySwapchain), UNSUPPORTED(xrEnumerateSwapchainImages),
    UNSUPPORTED(xrAcquireSwapchainImage), UNSUPPORTED(xrWaitSwapchainImage), UNSUPPORTED(xrReleaseSwapchainImage),
    FAKE_EXT(xrGetVulkanGraphicsRequirementsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanInstanceExtensionsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanDeviceExtensionsKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrGetVulkanGraphicsDeviceKHR, "XR_KHR_vulkan_enable"),
    FAKE_EXT(xrConvertTimespecTimeToTimeKHR, "XR_KHR_convert_timespec_time"),
    FAKE_EXT(xrCreateDebugUtilsMessengerEXT, "XR_EXT_debug_utils"),
    FAKE_EXT(xrDestroyDebugUtilsMessengerEXT, "XR_EXT_debug_utils"),
    UNSUPPORTED_EXT(xrCreateHandTrackerEXT, "XR_EXT_hand_tracking"),
    UNSUPPORTED_EXT(xrDestroyHandTrackerEXT, "XR_EXT_hand_tracking"),
    UNSUPPORTED_EXT(xrLocateHandJointsEXT, "XR_EXT_hand_tracking"),
    UNSUPPORTED_EXT(xrEnumerateDisplayRefreshRatesFB, "XR_FB_display_refresh_rate"),
    UNSUPPORTED_EXT(xrGetDisplayRefreshRateFB, "XR_FB_display_refresh_rate"),
    UNSUPPORTED_EXT(xrRequestDisplayRefreshRateFB, "XR_FB_display_refresh_rate"),
    UNSUPPORTED_EXT(xrPerfSettingsSetPerformanceLevelEXT, "XR_EXT_performance_settings"),
    UNSUPPORTED_EXT(xrEnumerateColorSpacesFB, "XR_FB_color_space"),
    UNSUPPORTED_EXT(xrSetColorSpaceFB, "XR_FB_color_space"),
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
    bool global = strcmp(name, "xrEnumerateInstanceExtensionProperties") == 0 || strcmp(name, "xrCreateInstance") == 0 ||
                  strcmp(name, "xrEnumerateApiLayerProperties") == 0 || strcmp(name, "xrGetInstanceProcAddr") == 0;
    if (!global && instance == XR_NULL_HANDLE) return XR_ERROR_HANDLE_INVALID;
    if (f.extension && !has(f.extension)) return XR_ERROR_FUNCTION_UNSUPPORTED;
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
    int live = g_script.instances_live, messengers = g_script.messengers_live;
    memset(&g_script, 0, sizeof(g_script));
    g_script.instances_live = live;
    g_script.messengers_live = messengers;
  }
  return &g_script;
}

extern "C" __attribute__((visibility("default"))) XrResult xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* info,
                                                                                             XrNegotiateRuntimeRequest* request) {
  if (!info || !request || info->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
      request->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST || info->minInterfaceVersion > 1 ||
      info->maxInterfaceVersion < 1)
    return XR_ERROR_INITIALIZATION_FAILED;
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_CURRENT_API_VERSION;
  request->getInstanceProcAddr = fake_xrGetInstanceProcAddr;
  return XR_SUCCESS;
}
