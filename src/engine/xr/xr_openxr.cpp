// The OpenXR loader, the instance and its extensions, the debug messenger, the runtime's clock and
// the failure report every runtime call uses.
#include "engine/xr/xr_openxr_internal.h"

#include <stddef.h>
#include <string.h>

#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"

// ---------------------------------------------------------------------------------------------
// Failure report

void xr_report_failure(const XrState* xr, const char* function, i32 result) {
  // xrResultToString writes into a buffer of exactly this size.
  char text[XR_MAX_RESULT_STRING_SIZE];
  const char* shown = "XrResult (no string)";
  // The runtime can name a result only once an instance exists and the function has resolved.
  // Before that, or with a null state, the fixed text and the numeric result are logged.
  if (xr && xr->instance != XR_NULL_HANDLE && xr->fn.xrResultToString &&
      xr->fn.xrResultToString(xr->instance, (XrResult)result, text) == XR_SUCCESS) {
    text[sizeof(text) - 1] = 0;
    shown = text;
  }
  LOG_ERROR("xr", "xr: % failed: % (%)", function, shown, result);
}

// ---------------------------------------------------------------------------------------------
// The loader

bool xr_loader_load(XrState* xr) {
  // A file set in the state takes the place of the platform's default loader. On failure after the
  // library has opened, the handle stays in xr->loader for xr_instance_destroy to unload.
  const char* file = xr->loader_file ? xr->loader_file : XR_LOADER_FILE;
  xr->loader = os_dynlib_load(file);
  if (!xr->loader) {
    LOG_INFO("xr", "xr: % not found; XR unavailable", file);
    xr->failure_reason = XR_FAILURE_NO_RUNTIME;
    return false;
  }
  xr->fn.xrGetInstanceProcAddr = (PFN_xrGetInstanceProcAddr)os_dynlib_symbol(xr->loader, "xrGetInstanceProcAddr");
  if (!xr->fn.xrGetInstanceProcAddr) {
    LOG_ERROR("xr", "xr: % exports no xrGetInstanceProcAddr", file);
    return false;
  }
  // Resolution goes on after a failure, so the log names every missing function at once.
  bool all = true;
#define XR_RESOLVE_GLOBAL(name)                                                                        \
  if (xr->fn.xrGetInstanceProcAddr(XR_NULL_HANDLE, #name, (PFN_xrVoidFunction*)&xr->fn.name) != XR_SUCCESS || \
      !xr->fn.name) {                                                                                  \
    xr->fn.name = nullptr;                                                                             \
    LOG_ERROR("xr", "xr: loader function % did not resolve", #name);                                   \
    all = false;                                                                                       \
  }
  // These functions are the ones OpenXR hands out with a null instance; everything else has to
  // wait for xr_instance_resolve.
  XR_GLOBAL_FUNCTIONS(XR_RESOLVE_GLOBAL)
#undef XR_RESOLVE_GLOBAL
  return all;
}

// ---------------------------------------------------------------------------------------------
// Extensions

namespace {

// The condition under which an extension is wanted at all. A row that is not wanted is neither
// enabled nor reported as missing.
enum XrExtensionWhen : u8 {
  XR_WHEN_ALWAYS,
  XR_WHEN_NOT_HEADLESS,
  XR_WHEN_HEADLESS,
  XR_WHEN_DEBUG_UTILS,
};
// What it means when a wanted extension is not offered: carry on without it, fail, or fail only in
// a headless session.
enum XrExtensionRequired : u8 {
  XR_REQUIRED_NO,
  XR_REQUIRED_YES,
  XR_REQUIRED_WHEN_HEADLESS,
};

// One candidate extension. xr_extensions_pick reads the rows in order and sets the flag of each
// one it enables. max_version is inclusive.
struct XrExtensionRow {
  const char* name;
  u32 flag_offset;  // into XrExtensionFlags
  XrExtensionWhen when;
  u64 max_version;  // 0: no upper bound
  XrExtensionRequired required;
};

// Lets a constant table point at a member of a state that does not exist yet. The members named
// must be u32, because xr_flag writes through a u32 pointer.
#define XR_FLAG(f) (u32) offsetof(XrExtensionFlags, f)
// XR_KHR_vulkan_enable and XR_KHR_convert_timespec_time stand in rows 1 and 9 for the Direct3D 12
// and performance-counter extensions of the engine's first platform.
const XrExtensionRow k_xr_extension_rows[13] = {
    {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, XR_FLAG(vulkan_enable), XR_WHEN_NOT_HEADLESS, 0, XR_REQUIRED_YES},
    {XR_EXT_DEBUG_UTILS_EXTENSION_NAME, XR_FLAG(debug_utils), XR_WHEN_DEBUG_UTILS, 0, XR_REQUIRED_NO},
    {QX_XR_EXT_LOCAL_FLOOR_NAME, XR_FLAG(local_floor), XR_WHEN_ALWAYS, QX_XR_API_VERSION_1_0, XR_REQUIRED_NO},
    {XR_KHR_COMPOSITION_LAYER_DEPTH_EXTENSION_NAME, XR_FLAG(composition_depth), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {XR_EXT_PERFORMANCE_SETTINGS_EXTENSION_NAME, XR_FLAG(performance_settings), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {XR_FB_DISPLAY_REFRESH_RATE_EXTENSION_NAME, XR_FLAG(display_refresh_rate), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {XR_FB_COLOR_SPACE_EXTENSION_NAME, XR_FLAG(color_space), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {XR_MND_HEADLESS_EXTENSION_NAME, XR_FLAG(headless), XR_WHEN_HEADLESS, 0, XR_REQUIRED_YES},
    {XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME, XR_FLAG(convert_time), XR_WHEN_ALWAYS, 0, XR_REQUIRED_WHEN_HEADLESS},
    {XR_EXT_HAND_TRACKING_EXTENSION_NAME, XR_FLAG(hand_tracking), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {QX_XR_EXT_HAND_TRACKING_DATA_SOURCE_NAME, XR_FLAG(hand_tracking_source), XR_WHEN_ALWAYS, 0, XR_REQUIRED_NO},
    {QX_XR_EXT_FRAME_SYNTHESIS_NAME, XR_FLAG(frame_synthesis), XR_WHEN_NOT_HEADLESS, 0, XR_REQUIRED_NO},
    {XR_FB_PASSTHROUGH_EXTENSION_NAME, XR_FLAG(passthrough), XR_WHEN_NOT_HEADLESS, 0, XR_REQUIRED_NO},
};
#undef XR_FLAG

u32* xr_flag(XrState* xr, u32 offset) { return (u32*)((u8*)&xr->ext + offset); }

// The profile is core at this 1.x minor version.
bool xr_profile_core(const XrProfileRow* row, u32 minor) { return row->core_minor >= 0 && minor >= (u32)row->core_minor; }

}  // namespace

// Exact, case-sensitive search that skips null entries. It serves both for the runtime's offer and
// for the list being built.
bool xr_extension_enabled(const char* name, const char* const* names, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (names[i] && strcmp(names[i], name) == 0) return true;
  return false;
}

// Fills the extension flags and the list of names for one API version, and returns false when a
// required extension is missing. out_names needs room for XR_MAX_ENABLED_EXTENSIONS entries, and
// that limit must not fall below the number of rows, because only the profile loop checks it. The
// names are not copied: they point at the constant tables.
bool xr_extensions_pick(XrState* xr, u64 api_version, const char* const* offered, u32 offered_count, const char** out_names,
                        u32* out_count) {
  // The function runs again when instance creation falls back to 1.0, so flags from the first
  // attempt must not survive.
  memset(&xr->ext, 0, sizeof(xr->ext));
  u32 count = 0;
  bool ok = true;
  bool headless = xr->desc.headless != 0;
  for (const XrExtensionRow& row : k_xr_extension_rows) {
    bool wanted = row.when == XR_WHEN_ALWAYS || (row.when == XR_WHEN_NOT_HEADLESS && !headless) ||
                  (row.when == XR_WHEN_HEADLESS && headless) || (row.when == XR_WHEN_DEBUG_UTILS && xr->desc.debug_utils);
    // An extension absorbed into a later core version is dropped here. The local floor row has the
    // maximum 1.0, so it is asked for at 1.0 but skipped at 1.1 without counting as missing.
    if (!wanted || (row.max_version && api_version > row.max_version)) continue;
    if (xr_extension_enabled(row.name, offered, offered_count)) {
      *xr_flag(xr, row.flag_offset) = 1;
      out_names[count++] = row.name;
    } else if (row.required == XR_REQUIRED_YES || (row.required == XR_REQUIRED_WHEN_HEADLESS && headless)) {
      LOG_ERROR("xr", "xr: the runtime lacks required extension %", row.name);
      // The loop continues so that every missing required extension is logged before the function
      // fails.
      ok = false;
    }
  }
  // Controller profiles that are core at this version need no extension. With core_minor 1, a
  // profile's extension is requested at 1.0 and skipped at 1.1; a negative core_minor means the
  // profile is not core at any version.
  u32 minor = XR_VERSION_MINOR(api_version);
  for (u32 i = 0; i < XR_PROFILE_COUNT && count < XR_MAX_ENABLED_EXTENSIONS; i++) {
    const XrProfileRow* row = &xr_profile_rows[i];
    if (!row->extension || xr_profile_core(row, minor)) continue;
    // A profile whose successor is already core is superseded, so its extension is not requested.
    if (row->successor >= 0 && xr_profile_core(&xr_profile_rows[row->successor], minor)) continue;
    // Several profiles may share one extension; checking the list built so far keeps a name from
    // being passed twice.
    if (xr_extension_enabled(row->extension, offered, offered_count) && !xr_extension_enabled(row->extension, out_names, count))
      out_names[count++] = row->extension;
  }
  *out_count = count;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The instance

namespace {

// Step 1: the runtime's extension names, in the state's arena.
bool xr_instance_offered(XrState* xr, const char*** out_names, u32* out_count) {
  // The usual two calls: the first asks for the count, the second fills the array. If the list
  // grows in between, the second call reports too small a buffer and the function fails.
  u32 count = 0;
  XrResult r = xr->fn.xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  if (r == XR_ERROR_RUNTIME_UNAVAILABLE) {
    LOG_WARN("xr", "xr: no OpenXR runtime is installed or active");
    // Records a missing runtime as its own failure reason, apart from other errors, which are only
    // logged.
    xr->failure_reason = XR_FAILURE_NO_RUNTIME;
    return false;
  }
  if (XR_FAILED(r)) {
    LOG_ERROR("xr", "xr: xrEnumerateInstanceExtensionProperties failed (%)", (i32)r);
    return false;
  }
  // At least one element, so the allocation and the second call never work with a size of zero.
  u32 capacity = count ? count : 1;
  XrExtensionProperties* props =
      (XrExtensionProperties*)arena_alloc(xr->arena, sizeof(XrExtensionProperties) * capacity, 16, 1);
  // OpenXR requires the type of each output structure to be set before the call.
  for (u32 i = 0; i < capacity; i++) props[i].type = XR_TYPE_EXTENSION_PROPERTIES;
  r = xr->fn.xrEnumerateInstanceExtensionProperties(nullptr, capacity, &count, props);
  if (XR_FAILED(r)) {
    LOG_ERROR("xr", "xr: xrEnumerateInstanceExtensionProperties failed (%)", (i32)r);
    return false;
  }
  const char** names = (const char**)arena_alloc(xr->arena, sizeof(char*) * capacity, 16, 1);
  // The second call has updated count to the number written. The names point into props, so both
  // arrays must stay alive in the arena until the instance has been created.
  for (u32 i = 0; i < count; i++) {
    props[i].extensionName[XR_MAX_EXTENSION_NAME_SIZE - 1] = 0;
    names[i] = props[i].extensionName;
  }
  *out_names = names;
  *out_count = count;
  return true;
}

// Steps 2-4: create as 1.1 (or 1.0 at once when forced), once more as 1.0 when 1.1 is refused.
bool xr_instance_make(XrState* xr, const char* const* offered, u32 offered_count) {
  // The loop runs at most twice, because the retry requires version to be 1.1 and then sets it to
  // 1.0.
  u64 version = xr->desc.force_openxr_1_0 ? QX_XR_API_VERSION_1_0 : QX_XR_API_VERSION_1_1;
  for (;;) {
    const char** names = xr->enabled_names;
    u32 count = 0;
    // Picked anew on each pass, since both the extensions and the profiles depend on the version.
    // A missing required extension ends the attempt without a retry.
    if (!xr_extensions_pick(xr, version, offered, offered_count, names, &count)) return false;
    XrInstanceCreateInfo ci = {XR_TYPE_INSTANCE_CREATE_INFO};
    cstr_copy(ci.applicationInfo.applicationName, xr->desc.app_name ? xr->desc.app_name : "qx", XR_MAX_APPLICATION_NAME_SIZE);
    ci.applicationInfo.applicationVersion = 1;
    cstr_copy(ci.applicationInfo.engineName, "qx", XR_MAX_ENGINE_NAME_SIZE);
    ci.applicationInfo.engineVersion = 1;
    ci.applicationInfo.apiVersion = version;
    ci.enabledExtensionCount = count;
    ci.enabledExtensionNames = names;
    XrResult r = xr->fn.xrCreateInstance(&ci, &xr->instance);
    if (XR_SUCCEEDED(r)) {
      // Later code relies on the version that was accepted, not the one first tried. enabled_count
      // gives the valid length of enabled_names.
      xr->api_version = version;
      xr->enabled_count = count;
      return true;
    }
    // A failed call may leave the handle undefined; clearing it keeps xr_instance_destroy and
    // xr_report_failure from using it.
    xr->instance = XR_NULL_HANDLE;
    if (r == XR_ERROR_API_VERSION_UNSUPPORTED && version == QX_XR_API_VERSION_1_1) {
      LOG_INFO("xr", "xr: runtime refuses OpenXR 1.1; retrying 1.0");
      version = QX_XR_API_VERSION_1_0;
      continue;
    }
    if (r == XR_ERROR_RUNTIME_UNAVAILABLE) {
      LOG_WARN("xr", "xr: no OpenXR runtime is installed or active");
      xr->failure_reason = XR_FAILURE_NO_RUNTIME;
    } else {
      LOG_ERROR("xr", "xr: xrCreateInstance failed (%)", (i32)r);
    }
    return false;
  }
}

// Step 5: the instance's functions; an optional extension whose functions do not resolve is off.
bool xr_instance_resolve(XrState* xr) {
  // Needs the instance and the flags set by xr_extensions_pick. A missing core function fails the
  // whole step, as does a missing extension function whose row says it counts. Otherwise the
  // extension's flag is cleared, and its remaining functions are skipped. Functions of it that
  // resolved earlier keep their pointers, so callers must test the flag, not a single pointer.
  bool ok = true;
  PFN_xrGetInstanceProcAddr gpa = xr->fn.xrGetInstanceProcAddr;
#define XR_RESOLVE_CORE(name)                                                                           \
  if (gpa(xr->instance, #name, (PFN_xrVoidFunction*)&xr->fn.name) != XR_SUCCESS || !xr->fn.name) {      \
    xr->fn.name = nullptr;                                                                              \
    LOG_ERROR("xr", "xr: instance function % did not resolve", #name);                                  \
    ok = false;                                                                                         \
  }
  XR_CORE_FUNCTIONS(XR_RESOLVE_CORE)
#undef XR_RESOLVE_CORE
#define XR_RESOLVE_EXT(name, flag, counts)                                                                   \
  if (xr->ext.flag && (gpa(xr->instance, #name, (PFN_xrVoidFunction*)&xr->fn.name) != XR_SUCCESS || !xr->fn.name)) { \
    xr->fn.name = nullptr;                                                                                   \
    if (counts) {                                                                                            \
      LOG_ERROR("xr", "xr: instance function % did not resolve", #name);                                     \
      ok = false;                                                                                            \
    } else {                                                                                                 \
      xr->ext.flag = 0;                                                                                      \
    }                                                                                                        \
  }
  XR_EXTENSION_FUNCTIONS(XR_RESOLVE_EXT)
#undef XR_RESOLVE_EXT
  return ok;
}

}  // namespace

// Called by the runtime, possibly on another thread. Messages whose id starts with "VUID-" count
// as validation errors; the rest are logged as warnings, marked when the severity is error.
XrBool32 XRAPI_CALL xr_debug_messenger(XrDebugUtilsMessageSeverityFlagsEXT severity, XrDebugUtilsMessageTypeFlagsEXT types,
                                       const XrDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  (void)types;
  // The callback data and its strings may be null, so each is replaced by an empty string before
  // strncmp and the log use it.
  const char* id = data && data->messageId ? data->messageId : "";
  const char* message = data && data->message ? data->message : "";
  const char* function = data && data->functionName ? data->functionName : "";
  if (strncmp(id, "VUID-", 5) == 0) {
    // Relaxed order is enough, because the counter publishes no other data.
    if (user) __atomic_add_fetch(&((XrState*)user)->validation_messages, 1u, __ATOMIC_RELAXED);
    LOG_ERROR("xr", "openxr validation: % % (%)", id, message, function);
  } else {
    LOG_WARN("xr", "openxr runtime%: % % (%)", (severity & XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ? " error" : "", id,
             message, function);
  }
  // OpenXR expects a debug callback to return XR_FALSE.
  return XR_FALSE;
}

// Requires a successful xr_loader_load. The steps depend on each other: the offer limits what can
// be enabled, and functions resolve only against a created instance. On false, whatever was made
// stays in the state for xr_instance_destroy.
bool xr_instance_create(XrState* xr) {
  const char** offered = nullptr;
  u32 offered_count = 0;
  if (!xr_instance_offered(xr, &offered, &offered_count)) return false;
  if (!xr_instance_make(xr, offered, offered_count)) return false;
  if (!xr_instance_resolve(xr)) return false;
  if (xr->ext.debug_utils) {
    XrDebugUtilsMessengerCreateInfoEXT mi = {XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_CONFORMANCE_BIT_EXT;
    mi.userCallback = xr_debug_messenger;
    // The callback writes to the state through this pointer, so the state must outlive the
    // messenger.
    mi.userData = xr;
    XrResult r = xr->fn.xrCreateDebugUtilsMessengerEXT(xr->instance, &mi, &xr->messenger);
    if (XR_FAILED(r)) {
      // Losing the messenger costs only diagnostics, so creation continues with a null handle. A
      // failure to read the instance properties below does end it.
      xr->messenger = XR_NULL_HANDLE;
      xr_report_failure(xr, "xrCreateDebugUtilsMessengerEXT", r);
    }
  }
  XrInstanceProperties props = {XR_TYPE_INSTANCE_PROPERTIES};
  XrResult r = xr->fn.xrGetInstanceProperties(xr->instance, &props);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrGetInstanceProperties", r);
    return false;
  }
  cstr_copy(xr->runtime_name, props.runtimeName, sizeof(xr->runtime_name));
  xr->runtime_version = props.runtimeVersion;
  // Matched against the runtime's reported name, so it identifies the runtime, not the connected
  // headset.
  xr->meta_runtime = cstr_contains(xr->runtime_name, "Oculus") || cstr_contains(xr->runtime_name, "Meta");
  LOG_INFO("xr", "xr: runtime % %.%.%, OpenXR %.%", xr->runtime_name, (u32)XR_VERSION_MAJOR(props.runtimeVersion),
           (u32)XR_VERSION_MINOR(props.runtimeVersion), (u32)XR_VERSION_PATCH(props.runtimeVersion),
           (u32)XR_VERSION_MAJOR(xr->api_version), (u32)XR_VERSION_MINOR(xr->api_version));
  return true;
}

// Undoes creation in reverse: messenger, instance, library. Each step checks its handle, so this
// works on a partly built state and can be called twice.
void xr_instance_destroy(XrState* xr) {
  if (xr->messenger != XR_NULL_HANDLE && xr->fn.xrDestroyDebugUtilsMessengerEXT) xr->fn.xrDestroyDebugUtilsMessengerEXT(xr->messenger);
  xr->messenger = XR_NULL_HANDLE;
  if (xr->instance != XR_NULL_HANDLE && xr->fn.xrDestroyInstance) xr->fn.xrDestroyInstance(xr->instance);
  xr->instance = XR_NULL_HANDLE;
  // The library must outlast the destroy calls above, whose code it provides.
  if (xr->loader) os_dynlib_unload(xr->loader);
  xr->loader = nullptr;
  // The pointers refer to code that may now be unloaded; clearing them makes the null checks
  // elsewhere work.
  memset(&xr->fn, 0, sizeof(xr->fn));
}

// ---------------------------------------------------------------------------------------------
// Time

i64 xr_time_now(XrState* xr) {
  // Returns the current time on the runtime's clock in nanoseconds, comparable with the times the
  // runtime reports for frames. 0 means no time is available: there is no instance, the extension
  // is off, or the conversion failed. OpenXR does not use 0 as a valid time, so callers can test
  // for it.
  if (!xr || xr->instance == XR_NULL_HANDLE || !xr->ext.convert_time || !xr->fn.xrConvertTimespecTimeToTimeKHR) return 0;
  // The monotonic clock is the one XR_KHR_convert_timespec_time accepts.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  XrTime t = 0;
  if (XR_FAILED(xr->fn.xrConvertTimespecTimeToTimeKHR(xr->instance, &now, &t))) return 0;
  return t;
}
