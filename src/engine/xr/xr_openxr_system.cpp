// The XR state's start-up and shutdown, the head-mounted system and its views, and the runtime's
// Vulkan requirements handed to the GPU layer.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// The arena reserves 1 MiB of address space and commits 64 KiB at first. XrState itself is
// allocated from it, and so is a long blend mode list.
#define XR_ARENA_RESERVE (1ull << 20)
#define XR_ARENA_COMMIT (64ull << 10)

// ---------------------------------------------------------------------------------------------
// The system

namespace {

const char* xr_blend_mode_name(XrEnvironmentBlendMode mode) {
  switch (mode) {
    case XR_ENVIRONMENT_BLEND_MODE_OPAQUE: return "OPAQUE";
    case XR_ENVIRONMENT_BLEND_MODE_ADDITIVE: return "ADDITIVE";
    case XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND: return "ALPHA_BLEND";
    default: return "unknown";
  }
}

bool xr_system_properties(XrState* xr) {
  // One call per extension record: the loader's validation layer (1.0.20) refuses a chain of two
  // extension records, and knows only the first version of the passthrough properties.
  XrSystemProperties props = {XR_TYPE_SYSTEM_PROPERTIES};
  XrSystemHandTrackingPropertiesEXT hands = {XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT};
  XrSystemPassthroughPropertiesFB passthrough = {XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_FB};
  if (xr->ext.hand_tracking) props.next = &hands;
  XrResult r = xr->fn.xrGetSystemProperties(xr->instance, xr->system_id, &props);
  if (XR_SUCCEEDED(r) && xr->ext.passthrough) {
    // A separate record keeps the first call's results, which are the ones copied below.
    XrSystemProperties again = {XR_TYPE_SYSTEM_PROPERTIES};
    again.next = &passthrough;
    r = xr->fn.xrGetSystemProperties(xr->instance, xr->system_id, &again);
  }
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrGetSystemProperties", r);
    return false;
  }
  cstr_copy(xr->system_name, props.systemName, sizeof(xr->system_name));
  xr->vendor_id = props.vendorId;
  xr->max_swapchain_width = props.graphicsProperties.maxSwapchainImageWidth;
  xr->max_swapchain_height = props.graphicsProperties.maxSwapchainImageHeight;
  xr->max_layer_count = props.graphicsProperties.maxLayerCount;
  // Each record is filled only when its extension put it in a chain, so the extension flag is
  // checked before the answer.
  xr->hand_tracking_supported = xr->ext.hand_tracking && hands.supportsHandTracking;
  xr->passthrough_supported = xr->ext.passthrough && passthrough.supportsPassthrough;
  LOG_INFO("xr", "xr: system '%' (vendor %), max swapchain % x %, % layers", xr->system_name, xr->vendor_id,
           xr->max_swapchain_width, xr->max_swapchain_height, xr->max_layer_count);
  return true;
}

// The first call only counts the views, and the array of two is filled only if that count is 2.
// The count is tested again afterwards because the second call writes it too. xr_view_size and the
// swapchain's layer count later use what is stored here.
bool xr_system_views(XrState* xr) {
  XrViewConfigurationView views[2] = {{XR_TYPE_VIEW_CONFIGURATION_VIEW}, {XR_TYPE_VIEW_CONFIGURATION_VIEW}};
  u32 count = 0;
  XrResult r = xr->fn.xrEnumerateViewConfigurationViews(xr->instance, xr->system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                                          &count, nullptr);
  if (XR_SUCCEEDED(r) && count == 2)
    r = xr->fn.xrEnumerateViewConfigurationViews(xr->instance, xr->system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2,
                                                 &count, views);
  if (XR_FAILED(r) || count != 2) {
    LOG_ERROR("xr", "xr: the system offers no PRIMARY_STEREO view configuration (% views)", XR_FAILED(r) ? 0u : count);
    return false;
  }
  xr->view_count = 2;
  for (u32 i = 0; i < 2; i++) {
    xr->views[i].recommended_width = views[i].recommendedImageRectWidth;
    xr->views[i].recommended_height = views[i].recommendedImageRectHeight;
    xr->views[i].max_width = views[i].maxImageRectWidth;
    xr->views[i].max_height = views[i].maxImageRectHeight;
    xr->views[i].recommended_samples = views[i].recommendedSwapchainSampleCount;
  }
  return true;
}

// Asks with room for eight modes and fetches the full list only when the runtime says that is too
// small. The first entry becomes blend_mode, and alpha_blend_offered is set if ALPHA_BLEND appears
// anywhere in the list.
bool xr_system_blend_modes(XrState* xr) {
  XrEnvironmentBlendMode modes[8];
  u32 count = 0;
  XrResult r = xr->fn.xrEnumerateEnvironmentBlendModes(xr->instance, xr->system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 8,
                                                         &count, modes);
  if (r == XR_ERROR_SIZE_INSUFFICIENT) {
    // More modes than we keep: the first eight are all that matter (the first is preferred).
    u32 total = 0;
    r = xr->fn.xrEnumerateEnvironmentBlendModes(xr->instance, xr->system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &total,
                                                nullptr);
    // The list stays in the arena until xr_teardown destroys it. The extra element keeps the size
    // above zero even when the count query failed and total is 0.
    XrEnvironmentBlendMode* all = (XrEnvironmentBlendMode*)arena_alloc(xr->arena, sizeof(XrEnvironmentBlendMode) * (total + 1), 16, 1);
    if (XR_SUCCEEDED(r))
      r = xr->fn.xrEnumerateEnvironmentBlendModes(xr->instance, xr->system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, total,
                                                  &count, all);
    if (XR_SUCCEEDED(r)) {
      // With ten modes, 0 to 7 are copied, 8 and 9 are checked only for ALPHA_BLEND, and count
      // becomes 8 so that the loop further down stays inside modes.
      for (u32 i = 0; i < count && i < 8; i++) modes[i] = all[i];
      for (u32 i = 8; i < count; i++) xr->alpha_blend_offered |= all[i] == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
      if (count > 8) count = 8;
    }
  }
  if (XR_FAILED(r) || count == 0) {
    LOG_ERROR("xr", "xr: the system lists no environment blend mode");
    return false;
  }
  xr->blend_mode = modes[0];
  for (u32 i = 0; i < count; i++) xr->alpha_blend_offered |= modes[i] == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
  LOG_INFO("xr", "xr: % environment blend modes, preferred %, alpha blend %", count, xr_blend_mode_name(xr->blend_mode),
           xr->alpha_blend_offered ? "offered" : "not offered");
  return true;
}

}  // namespace

// xrGetSystem comes first because the three queries after it all pass system_id to the runtime. A
// missing headset gets its own failure reason, which xr_init hands to its caller in place of the
// general XR_FAILURE_OTHER.
bool xr_system_get(XrState* xr) {
  XrSystemGetInfo info = {XR_TYPE_SYSTEM_GET_INFO};
  info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrResult r = xr->fn.xrGetSystem(xr->instance, &info, &xr->system_id);
  if (r == XR_ERROR_FORM_FACTOR_UNAVAILABLE) {
    LOG_WARN("xr", "xr: % has no headset available (asleep, unplugged or Link not started); running flat", xr->runtime_name);
    xr->failure_reason = XR_FAILURE_NO_HEADSET;
    return false;
  }
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrGetSystem", r);
    return false;
  }
  if (!xr_system_properties(xr) || !xr_system_views(xr) || !xr_system_blend_modes(xr)) return false;
  LOG_INFO("xr", "xr: recommended per-eye % x % (% samples)", xr->views[0].recommended_width, xr->views[0].recommended_height,
           xr->views[0].recommended_samples);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Vulkan requirements

namespace {

typedef XrResult(XRAPI_PTR* XrExtensionListFn)(XrInstance, XrSystemId, uint32_t, uint32_t*, char*);

// One of the runtime's space-separated Vulkan extension lists, split in place into `out`.
bool xr_vulkan_extension_list(XrState* xr, XrExtensionListFn fn, const char* fn_name, char** text, u32* room, const char** out,
                              u32* out_count) {
  u32 size = 0;
  XrResult r = fn(xr->instance, xr->system_id, 0, &size, nullptr);
  // Two calls share one buffer, so the size is checked against the room the previous list left. A
  // list that does not fit is handled as if the runtime had returned a size error.
  if (XR_SUCCEEDED(r) && size > *room) r = XR_ERROR_SIZE_INSUFFICIENT;
  if (XR_SUCCEEDED(r) && size) r = fn(xr->instance, xr->system_id, size, &size, *text);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, fn_name, r);
    return false;
  }
  u32 count = 0;
  char* p = *text;
  char* end = *text + size;
  // Spaces become terminators, so the names stay in the buffer and out only points at them. For
  // "VK_A VK_B" with size 10, out gets offsets 0 and 5, the space at 4 becomes 0, and the text
  // pointer moves on by 10 for the next list. Repeated spaces give no empty names.
  while (p < end && *p) {
    while (p < end && *p == ' ') *p++ = 0;
    if (p >= end || !*p) break;
    if (count < 16) out[count++] = p;
    while (p < end && *p && *p != ' ') p++;
  }
  if (p < end) *p = 0;
  *out_count = count;
  *text += size;
  *room -= size;
  return true;
}

// The runtime's physical device, asked through a short-lived Vulkan instance of our own, and its
// identifiers (the GPU layer finds the same device again by them).
bool xr_vulkan_device_ids(XrState* xr, GpuXrRequirements* req) {
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = xr->desc.app_name ? xr->desc.app_name : "qx";
  app.pEngineName = "qx";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  // The runtime's instance extensions must already be in req, so that list has to be read before
  // this method runs.
  ci.enabledExtensionCount = req->instance_extension_count;
  ci.ppEnabledExtensionNames = req->instance_extensions;
  VkInstance instance = VK_NULL_HANDLE;
  VkResult vr = vkCreateInstance(&ci, nullptr, &instance);
  if (vr != VK_SUCCESS) {
    LOG_ERROR("xr", "xr: vkCreateInstance failed (%) while asking for the runtime's device", (i32)vr);
    return false;
  }
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  XrResult r = xr->fn.xrGetVulkanGraphicsDeviceKHR(xr->instance, xr->system_id, instance, &physical);
  bool ok = XR_SUCCEEDED(r) && physical != VK_NULL_HANDLE;
  if (!ok) {
    xr_report_failure(xr, "xrGetVulkanGraphicsDeviceKHR", XR_FAILED(r) ? r : XR_ERROR_RUNTIME_FAILURE);
  } else {
    VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &id;
    vkGetPhysicalDeviceProperties2(physical, &p2);
    // The physical device handle is valid only until the instance is destroyed below, so its
    // identifiers are copied out instead. The LUID has a meaning only when luid_valid is 1.
    memcpy(req->device_uuid, id.deviceUUID, 16);
    memcpy(req->luid, id.deviceLUID, 8);
    req->luid_valid = id.deviceLUIDValid ? 1 : 0;
  }
  vkDestroyInstance(instance, nullptr);
  return ok;
}

}  // namespace

// The extension lists must be read first, because the device lookup creates its instance with
// them. The name pointers lead into the binding's own extension_text, so the struct must stay
// where it is: a copy would still point into the original.
bool xr_vulkan_requirements(XrState* xr) {
  XrGpuBinding* b = &xr->binding;
  memset(b, 0, sizeof(*b));
  XrGraphicsRequirementsVulkanKHR gr = {XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
  XrResult r = xr->fn.xrGetVulkanGraphicsRequirementsKHR(xr->instance, xr->system_id, &gr);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrGetVulkanGraphicsRequirementsKHR", r);
    return false;
  }
  char* text = b->extension_text;
  u32 room = sizeof(b->extension_text);
  GpuXrRequirements* req = &b->requirements;
  if (!xr_vulkan_extension_list(xr, xr->fn.xrGetVulkanInstanceExtensionsKHR, "xrGetVulkanInstanceExtensionsKHR", &text, &room,
                                b->instance_extensions, &req->instance_extension_count) ||
      !xr_vulkan_extension_list(xr, xr->fn.xrGetVulkanDeviceExtensionsKHR, "xrGetVulkanDeviceExtensionsKHR", &text, &room,
                                b->device_extensions, &req->device_extension_count))
    return false;
  req->instance_extensions = b->instance_extensions;
  req->device_extensions = b->device_extensions;
  if (!xr_vulkan_device_ids(xr, req)) return false;
  // Set only once every query has succeeded. xr_gpu_binding returns null while kind is 0, so a
  // half-filled binding is not handed out.
  req->kind = 2;
  b->state = xr;
  b->min_api_version = gr.minApiVersionSupported;
  b->max_api_version = gr.maxApiVersionSupported;
  u64 luid = 0;
  memcpy(&luid, req->luid, 8);
  LOG_INFO("xr", "xr: Vulkan adapter luid %, uuid %, API %.%", fmt_hex(req->luid_valid ? luid : 0),
           fmt_hex(((u64)req->device_uuid[0] << 24) | ((u64)req->device_uuid[1] << 16) | ((u64)req->device_uuid[2] << 8) |
                   req->device_uuid[3], 8),
           (u32)XR_VERSION_MAJOR(gr.minApiVersionSupported), (u32)XR_VERSION_MINOR(gr.minApiVersionSupported));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

namespace {

XrState* g_xr_active;  // the state xr_init made, until its shutdown

// Used by xr_shutdown and by a failed xr_init, so the destroy steps can meet a state that was only
// partly built. The instance goes after the session and the input, and the arena goes last because
// xr lives in it; the pointer is dead afterwards.
void xr_teardown(XrState* xr) {
  if (g_xr_active == xr) g_xr_active = nullptr;
  xr_session_destroy(xr);
  xr_input_destroy(xr);
  xr_instance_destroy(xr);
  arena_destroy(xr->arena);
}

}  // namespace

// The state lives in the arena it owns. Start-up either runs the simulator or goes through loader,
// instance, system and, unless headless, the Vulkan requirements, stopping at the first step that
// fails. g_xr_active is set only on success. A failure returns null and writes the reason through
// desc->failure if the caller gave one.
XrState* xr_init(const XrInitDesc* desc) {
  XR_ASSERT_MAIN();
  Arena* arena = ARENA_CREATE(XR_ARENA_RESERVE, XR_ARENA_COMMIT);
  if (!arena) {
    LOG_ERROR("xr", "xr: the state's arena could not be made");
    if (desc && desc->failure) *desc->failure = XR_FAILURE_OTHER;
    return nullptr;
  }
  arena_set_name(arena, "xr");
  XrState* xr = (XrState*)arena_alloc(arena, sizeof(XrState), 16, 1);
  xr->arena = arena;
  if (desc) xr->desc = *desc;
  xr->loader_file = XR_LOADER_FILE;
  xr->hands[0].profile = xr->hands[1].profile = -1;
  if (xr->desc.simulator) {
    if (xr_sim_init(xr)) return g_xr_active = xr;
  } else if (xr_loader_load(xr) && xr_instance_create(xr) && xr_system_get(xr) && (xr->desc.headless || xr_vulkan_requirements(xr))) {
    if (!xr_input_create(xr)) xr_input_destroy(xr);  // XR runs on without input
    return g_xr_active = xr;
  }
  // The reason and the pointer it is written through are both held in the state, so they must be
  // read before xr_teardown destroys the arena.
  i32 reason = xr->failure_reason ? xr->failure_reason : XR_FAILURE_OTHER;
  if (xr->desc.failure) *xr->desc.failure = reason;
  XR_ASSERT_MAIN();
  xr_teardown(xr);
  return nullptr;
}

XrState* xr_active(void) { return g_xr_active; }

// Gives null for no state, for a simulator or headless state, and when the Vulkan requirements
// were not gathered. The pointer leads into the state and ends with it.
XrGpuBinding* xr_gpu_binding(XrState* xr) {
  if (!xr || xr->desc.simulator || xr->desc.headless || xr->binding.requirements.kind == 0) return nullptr;
  return &xr->binding;
}

void xr_shutdown(XrState* xr) {
  if (!xr) return;
  XR_ASSERT_MAIN();
  xr_teardown(xr);
}

// Only a yes is cached per thread: the main thread asks once, and other threads ask on every call.
bool xr_main_thread(void) {
  static thread_local bool t_main;
  if (!t_main) t_main = is_main_thread();
  return t_main;
}

bool xr_is_simulator(const XrState* xr) { return xr && xr->desc.simulator; }
bool xr_instance_lost(const XrState* xr) { return xr && xr->instance_lost; }
// A lost instance counts as a pending exit even when exit_pending is not set.
bool xr_exit_pending(const XrState* xr) { return xr && (xr->exit_pending || xr->instance_lost); }
bool xr_session_running(const XrState* xr) { return xr && xr->session_running; }

// This is not the identity pose: the orientation's w is 0 as well, and xr_recenter refuses such an
// orientation. The object is static, so the pointer does not depend on any XrState.
const void* xr_zero_pose(void) {
  static const XrPosef zero = {};
  return &zero;
}
