// The loader, the instance and its extensions, the system and the Vulkan requirements, against
// the tests' own runtime behind Debian's Khronos loader.
#include <string.h>

#include <string>

#include "xr_test_util.h"

#if defined(QX_SANITIZE)
// lavapipe and the Vulkan validation layer keep allocations of their own to the end of the
// process; they stay loaded so that the leak check can name them. The OpenXR loader is not kept:
// kept loaded, it would answer later tests with the runtime's extensions of an earlier one.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/xr/lsan_xr.supp"; }
// RTLD_NODELETE keeps the library mapped even after its last dlclose, so a Vulkan instance torn
// down by one test does not unload the code that the leak report needs for its symbol names. The
// handle is not used again, and a null one (no such library on the machine) does not stop the
// tests.
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_vk_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

// Takes the description by value, so a test can pass {} and its own copy stays as it was.
// `failure` may be null for tests that don't look at the reason.
XrState* init(XrInitDesc desc, i32* failure) {
  desc.failure = failure;
  return xr_init(&desc);
}

// Calls the loader step directly on a zeroed state, without xr_init, so the reason is read from
// the state's own field and not through XrInitDesc. A missing loader is logged at INFO; the next
// test's missing runtime gets a WARN, although both end in the same reason.
TEST_F(XrRuntimeTest, AMissingLoaderIsNoRuntime) {
  XrState xr = {};
  xr.loader_file = "libqx_no_such_openxr_loader.so.1";
  EXPECT_FALSE(xr_loader_load(&xr));
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: libqx_no_such_openxr_loader.so.1 not found; XR unavailable"), 1u) << dump();
  EXPECT_EQ(xr.failure_reason, XR_FAILURE_NO_RUNTIME);
}

TEST_F(XrRuntimeTest, NoActiveRuntimeIsReasonOne) {
  // The loader itself is present here, but the manifest it is pointed at does not exist. The
  // variable has to be set before init, because the loader looks for its runtime during the calls
  // made there.
  std::string missing = std::string(folder) + "/absent.json";
  setenv("XR_RUNTIME_JSON", missing.c_str(), 1);
  i32 failure = 0;
  EXPECT_EQ(init({}, &failure), nullptr);
  EXPECT_EQ(failure, XR_FAILURE_NO_RUNTIME);
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: no OpenXR runtime is installed or active"), 1u) << dump();
}

TEST_F(XrRuntimeTest, StartsWithTheVulkanRequirementsAfterOneRetryAs10) {
  // Seeded with -1 so that the check after init shows that a successful start leaves the caller's
  // value untouched.
  i32 failure = -1;
  XrState* xr = init({}, &failure);
  ASSERT_NE(xr, nullptr) << dump();
  EXPECT_EQ(failure, -1);
  // Debian's loader (1.0.20) itself refuses OpenXR 1.1: one retry as 1.0 reaches the runtime,
  // and that one asks for XR_EXT_local_floor.
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: runtime refuses OpenXR 1.1; retrying 1.0"), 1u) << dump();
  // The engine makes two attempts but the runtime counts one: the 1.1 attempt ends in the loader
  // and never reaches it. That is why the first recorded version is already 1.0.
  EXPECT_EQ(script->create_calls, 1);
  EXPECT_EQ(script->api_versions[0], XR_MAKE_VERSION(1, 0, 63));
  EXPECT_EQ(xr->api_version, XR_MAKE_VERSION(1, 0, 63));
  EXPECT_STREQ(script->application_name, "qx");
  EXPECT_TRUE(enabled("XR_EXT_local_floor"));
  EXPECT_TRUE(xr->ext.local_floor);
  // The headless and debug rows are not asked for.
  EXPECT_TRUE(enabled("XR_KHR_vulkan_enable"));
  EXPECT_TRUE(enabled("XR_KHR_composition_layer_depth"));
  EXPECT_TRUE(enabled("XR_FB_passthrough"));
  EXPECT_FALSE(enabled("XR_MND_headless"));
  EXPECT_FALSE(enabled("XR_EXT_debug_utils"));
  EXPECT_TRUE(xr->ext.color_space && xr->ext.hand_tracking && xr->ext.convert_time);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: runtime qx test runtime 0.9.3, OpenXR 1.0"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: system 'qx test headset' (vendor 20817), max swapchain 4096 x 4096, 16 layers"), 1u);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: 1 environment blend modes, preferred OPAQUE, alpha blend not offered"), 1u);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: recommended per-eye 1000 x 1000 (1 samples)"), 1u);
  EXPECT_TRUE(xr->hand_tracking_supported);
  EXPECT_TRUE(xr->passthrough_supported);
  EXPECT_EQ(xr->view_count, 2u);
  // This is the view configuration's limit, from the script's default of 2000. It is separate from
  // the system's 4096 swapchain limit in the log line above.
  EXPECT_EQ(xr->views[1].max_width, 2000u);

  // The binding the GPU layer reads: the runtime's device by UUID and its extension lists.
  const GpuXrRequirements* req = (const GpuXrRequirements*)xr_gpu_binding(xr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->kind, 2u);
  EXPECT_EQ(script->requirements_calls, 1);
  EXPECT_EQ(script->device_calls, 1);
  // The runtime notes the UUID of the device it answered, so the two can be compared without the
  // test knowing which Vulkan device the machine has.
  EXPECT_EQ(memcmp(req->device_uuid, script->device_uuid, 16), 0);
  // The Vulkan extension queries answer with one string of names separated by spaces, and the
  // binding holds them as an array. Checking the entries after the first shows that the string was
  // split at the spaces.
  ASSERT_EQ(req->instance_extension_count, 2u);
  EXPECT_STREQ(req->instance_extensions[0], "VK_KHR_get_physical_device_properties2");
  EXPECT_STREQ(req->instance_extensions[1], "VK_KHR_external_memory_capabilities");
  ASSERT_EQ(req->device_extension_count, 2u);
  EXPECT_STREQ(req->device_extensions[1], "VK_KHR_dedicated_allocation");

  EXPECT_GT(xr_time_now(xr), 0);
  EXPECT_FALSE(xr_is_simulator(xr));
  EXPECT_FALSE(xr_session_running(xr));
  EXPECT_EQ(count_level(LOG_LEVEL_ERROR) + count_level(LOG_LEVEL_WARN), 0u) << dump();
  EXPECT_EQ(script->instances_live, 1);
  xr_shutdown(xr);
  // The record can still be read after the shutdown because the test has its own dlopen handle on
  // the runtime, apart from the loader's.
  EXPECT_EQ(script->instances_live, 0);
}

// Both versions fail here, in different places: the loader turns down 1.1, then the runtime
// answers the 1.0 retry with XR_ERROR_API_VERSION_UNSUPPORTED (-4). No third attempt follows, so
// the runtime sees one call.
TEST_F(XrRuntimeTest, ARefusalOf10AfterTheRetryIsFinal) {
  script->refuse_1_0 = 1;
  XrInitDesc desc = {};
  desc.app_name = "tabletop";
  i32 failure = 0;
  EXPECT_EQ(init(desc, &failure), nullptr);
  EXPECT_EQ(script->create_calls, 1);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: runtime refuses OpenXR 1.1; retrying 1.0"), 1u) << dump();
  EXPECT_EQ(failure, XR_FAILURE_OTHER);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xrCreateInstance failed (-4)"), 1u) << dump();
  // The description asked for "tabletop", yet the record stays empty: a refused create leaves no
  // name behind.
  EXPECT_STREQ(script->application_name, "");
}

TEST_F(XrRuntimeTest, Forcing10SkipsThe11AttemptAndARefusalIsFinal) {
  script->refuse_1_0 = 1;
  XrInitDesc desc = {};
  desc.force_openxr_1_0 = 1;
  i32 failure = 0;
  EXPECT_EQ(init(desc, &failure), nullptr);
  EXPECT_EQ(script->create_calls, 1);
  EXPECT_EQ(script->api_versions[0], XR_MAKE_VERSION(1, 0, 63));
  // This count tells the forced case from the retry in the test before. The call count, the
  // version and the -4 would look the same in both.
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: runtime refuses OpenXR 1.1; retrying 1.0"), 0u);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xrCreateInstance failed (-4)"), 1u) << dump();
  EXPECT_EQ(failure, XR_FAILURE_OTHER);
}

TEST_F(XrRuntimeTest, MissingRequiredExtensionsAreEachNamed) {
  // A null in either array is an unused place. The first case also drops XR_MND_headless but does
  // not expect it to be named, since a start with graphics does not require it.
  struct Case {
    i32 headless;
    const char* drop[3];
    const char* missing[3];
  } cases[] = {
      {0, {"XR_KHR_vulkan_enable", "XR_MND_headless"}, {"XR_KHR_vulkan_enable"}},
      {1, {"XR_KHR_vulkan_enable", "XR_MND_headless", "XR_KHR_convert_timespec_time"},
       {"XR_MND_headless", "XR_KHR_convert_timespec_time"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    // Resetting the record drops what the previous case scripted and counted, so each case starts
    // from the defaults. The log is cleared for the same reason.
    script = ((XrFakeScriptFn)dlsym(runtime, "xr_fake_script"))(1);
    for (u32 i = 0; i < 3; i++) script->drop[i] = c.drop[i];
    XrInitDesc desc = {};
    desc.headless = c.headless;
    i32 failure = 0;
    EXPECT_EQ(init(desc, &failure), nullptr);
    EXPECT_EQ(failure, XR_FAILURE_OTHER);
    // The offered list is checked before any instance is made, so a missing extension never gets
    // as far as xrCreateInstance.
    EXPECT_EQ(script->create_calls, 0);
    u32 named = 0;
    for (const char* m : c.missing)
      if (m) named += count(LOG_LEVEL_ERROR, std::string("xr: the runtime lacks required extension ") + m);
    EXPECT_EQ(named, c.headless ? 2u : 1u) << dump();
    // No other error may appear: the total equals the number of named extensions, 2 for the
    // headless case and 1 for the other.
    EXPECT_EQ(count_level(LOG_LEVEL_ERROR), named) << dump();
  }
}

TEST_F(XrRuntimeTest, ProfileExtensionsFollowTheApiVersion) {
  // Every profile extension offered, and more names than the list holds.
  static const char* profile_exts[] = {
      "XR_MSFT_hand_interaction", "XR_HUAWEI_controller_interaction", "XR_HTC_vive_cosmos_controller_interaction",
      "XR_HTC_vive_focus3_controller_interaction", "XR_EXT_samsung_odyssey_controller", "XR_EXT_hp_mixed_reality_controller",
      "XR_ML_ml2_controller_interaction", "XR_FB_touch_controller_pro", "XR_META_touch_controller_plus",
      "XR_BD_controller_interaction", "XR_BD_ultra_controller_interaction", "XR_EXT_hand_interaction",
      "XR_OPPO_controller_interaction", "XR_YVR_controller_interaction", "XR_VARJO_xr4_controller_interaction",
      "XR_KHR_generic_controller"};
  std::vector<const char*> offered = {"XR_KHR_vulkan_enable", "XR_EXT_local_floor", "XR_KHR_composition_layer_depth"};
  for (const char* e : profile_exts) offered.push_back(e);
  XrState xr = {};
  const char* names[XR_MAX_ENABLED_EXTENSIONS];
  u32 n = 0;
  ASSERT_TRUE(xr_extensions_pick(&xr, QX_XR_API_VERSION_1_0, offered.data(), (u32)offered.size(), names, &n));
  EXPECT_EQ(n, 3u + 16u);  // each extension once, though three profiles share one
  EXPECT_TRUE(xr_extension_enabled("XR_EXT_local_floor", names, n));
  // `n` still holds 19 from the first pick, so the expected 10 also shows that a pick starts its
  // list afresh. Of the three general names, local floor drops out and leaves 2; of the 16 profile
  // extensions, 6 are core and 2 have a core successor, which leaves 8.
  ASSERT_TRUE(xr_extensions_pick(&xr, QX_XR_API_VERSION_1_1, offered.data(), (u32)offered.size(), names, &n));
  // At 1.1: no local floor, no extension of a profile that is core (cosmos, focus3, odyssey, hp,
  // ml2, BD controller), none whose successor is core (touch pro, touch plus).
  EXPECT_EQ(n, 2u + 8u);
  EXPECT_FALSE(xr_extension_enabled("XR_EXT_local_floor", names, n));
  EXPECT_FALSE(xr_extension_enabled("XR_FB_touch_controller_pro", names, n));
  EXPECT_FALSE(xr_extension_enabled("XR_BD_controller_interaction", names, n));
  EXPECT_TRUE(xr_extension_enabled("XR_BD_ultra_controller_interaction", names, n));
  EXPECT_TRUE(xr_extension_enabled("XR_KHR_generic_controller", names, n));
  EXPECT_FALSE(xr_extension_enabled("XR_KHR_generic", names, n));  // exact names only

  // Through the loader: the instance gets the 1.0 list.
  for (u32 i = 0; i < 16; i++) script->extra[i] = profile_exts[i];
  XrState* state = init({}, nullptr);
  ASSERT_NE(state, nullptr) << dump();
  EXPECT_LE(script->enabled_count, (u32)XR_MAX_ENABLED_EXTENSIONS);
  EXPECT_TRUE(enabled("XR_EXT_hand_interaction"));
  EXPECT_TRUE(enabled("XR_META_touch_controller_plus"));  // the loader keeps the instance at 1.0
  xr_shutdown(state);
}

TEST_F(XrRuntimeTest, OptionalExtensionFunctionsThatDoNotResolve) {
  // The colour-space extension switches itself off without a word.
  script->no_color_space_functions = 1;
  XrState* xr = init({}, nullptr);
  ASSERT_NE(xr, nullptr) << dump();
  EXPECT_FALSE(xr->ext.color_space);
  // The pointer stays null along with the cleared flag, so code that calls it has to test
  // ext.color_space first.
  EXPECT_EQ(xr->fn.xrEnumerateColorSpacesFB, nullptr);
  EXPECT_EQ(count_level(LOG_LEVEL_ERROR) + count_level(LOG_LEVEL_WARN), 0u) << dump();
  xr_shutdown(xr);
  // Hand tracking's functions count: start-up fails naming each.
  lines.clear();
  // The reset also clears no_color_space_functions, so the failure below comes from hand tracking
  // alone. The first state is shut down before this, as the reset wipes the live counts too.
  script = ((XrFakeScriptFn)dlsym(runtime, "xr_fake_script"))(1);
  script->no_hand_tracking_functions = 1;
  i32 failure = 0;
  EXPECT_EQ(init({}, &failure), nullptr);
  EXPECT_EQ(failure, XR_FAILURE_OTHER);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: instance function xrLocateHandJointsEXT did not resolve"), 1u) << dump();
}

TEST_F(XrRuntimeTest, TheDebugMessengerCountsValidationMessages) {
  script->emit_messages = 1;
  XrInitDesc desc = {};
  desc.debug_utils = 1;
  XrState* xr = init(desc, nullptr);
  ASSERT_NE(xr, nullptr) << dump();
  EXPECT_TRUE(enabled("XR_EXT_debug_utils"));
  EXPECT_EQ(script->messengers_live, 1);
  // Two messages arrive during xrGetSystem and one is counted: the validation message, logged as
  // an error. The runtime's own warning goes to the log at WARN and leaves the counter alone. Both
  // reach the log because the messenger exists before the system is asked for.
  EXPECT_EQ(xr->validation_messages, 1u);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "openxr validation: VUID-xrGetSystem-test a rule was broken (xrGetSystem)"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_WARN, "openxr runtime: runtime-note tracking is slow (xrGetSystem)"), 1u) << dump();
  xr_shutdown(xr);
  EXPECT_EQ(script->messengers_live, 0);
}

TEST_F(XrRuntimeTest, SystemFailures) {
  // A zero in the script means the default, so a case sets just the field it breaks. That is why
  // "no blend modes" is written as -1: 0 would give one OPAQUE mode. A missing headset is a
  // warning, as the program can go on without XR; the other two are errors.
  struct Case {
    int no_headset, view_count, blend_mode_count;
    i32 reason;
    i32 level;
    const char* line;
  } cases[] = {
      {1, 0, 0, XR_FAILURE_NO_HEADSET, LOG_LEVEL_WARN,
       "xr: qx test runtime has no headset available (asleep, unplugged or Link not started); running flat"},
      {0, 1, 0, XR_FAILURE_OTHER, LOG_LEVEL_ERROR, "xr: the system offers no PRIMARY_STEREO view configuration (1 views)"},
      {0, 0, -1, XR_FAILURE_OTHER, LOG_LEVEL_ERROR, "xr: the system lists no environment blend mode"},
  };
  for (const Case& c : cases) {
    lines.clear();
    script = ((XrFakeScriptFn)dlsym(runtime, "xr_fake_script"))(1);
    script->no_headset = c.no_headset;
    script->view_count = c.view_count;
    script->blend_mode_count = c.blend_mode_count;
    i32 failure = 0;
    EXPECT_EQ(init({}, &failure), nullptr);
    EXPECT_EQ(failure, c.reason);
    EXPECT_EQ(count(c.level, c.line), 1u) << dump();
    // Init returned null, so the caller has nothing to shut down; the failed start must destroy
    // the instance it had already created.
    EXPECT_EQ(script->instances_live, 0);  // the instance went with the loader
    EXPECT_EQ(script->requirements_calls, 0);
  }
}

TEST_F(XrRuntimeTest, HeadlessReadsNoGraphicsRequirements) {
  // With a second mode, alpha blend is reported as offered while OPAQUE stays the preferred one.
  script->blend_mode_count = 2;
  XrInitDesc desc = {};
  desc.headless = 1;
  XrState* xr = init(desc, nullptr);
  ASSERT_NE(xr, nullptr) << dump();
  EXPECT_TRUE(enabled("XR_MND_headless"));
  EXPECT_FALSE(enabled("XR_KHR_vulkan_enable"));
  // Passthrough is offered by the runtime here as in the graphics start, but a headless start does
  // not ask for it.
  EXPECT_FALSE(enabled("XR_FB_passthrough"));
  EXPECT_EQ(script->requirements_calls, 0);
  EXPECT_EQ(xr_gpu_binding(xr), nullptr);
  EXPECT_TRUE(xr->alpha_blend_offered);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: 2 environment blend modes, preferred OPAQUE, alpha blend offered"), 1u) << dump();
  xr_shutdown(xr);
}

// Start-up and shutdown under Debian's core validation layer, which reports through the debug
// messenger: nothing the engine sends breaks a rule.
TEST_F(XrRuntimeTest, StartUpIsSilentUnderTheCoreValidationLayer) {
  setenv("XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation", 1);
  setenv("XR_CORE_VALIDATION_EXPORT_TYPE", "none", 1);
  XrInitDesc desc = {};
  // The messenger carries the layer's findings into the log. Without it the zero count at the end
  // would prove nothing.
  desc.debug_utils = 1;
  XrState* xr = init(desc, nullptr);
  // Unset before the assertion, which leaves the test when it fails; otherwise later tests in the
  // process would load the layer as well.
  unsetenv("XR_ENABLE_API_LAYERS");
  ASSERT_NE(xr, nullptr) << dump();
  EXPECT_TRUE(xr->hand_tracking_supported && xr->passthrough_supported);
  EXPECT_NE(xr_gpu_binding(xr), nullptr);
  EXPECT_GT(xr_time_now(xr), 0);
  xr_shutdown(xr);
  // Counted after the shutdown so that destroying the messenger and the instance is covered too.
  EXPECT_EQ(count_level(LOG_LEVEL_ERROR) + count_level(LOG_LEVEL_WARN), 0u) << dump();
}

TEST_F(XrRuntimeTest, FailureReportNamesTheRuntimeText) {
  XrState* xr = init({}, nullptr);
  ASSERT_NE(xr, nullptr) << dump();
  lines.clear();
  xr_report_failure(xr, "xrBeginFrame", XR_ERROR_RUNTIME_FAILURE);
  xr_report_failure(xr, "xrEndFrame", XR_ERROR_SESSION_LOST);  // the runtime has no text for it
  // The same result as in the first call, but without a state there is no runtime to ask for its
  // text, so the line falls back to the placeholder. The number is printed in all three cases.
  xr_report_failure(nullptr, "xrWaitFrame", XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xrBeginFrame failed: XR_ERROR_RUNTIME_FAILURE (-2)"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xrEndFrame failed: XrResult (no string) (-17)"), 1u) << dump();
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xrWaitFrame failed: XrResult (no string) (-2)"), 1u) << dump();
  xr_shutdown(xr);
  EXPECT_EQ(xr_gpu_binding(nullptr), nullptr);
  EXPECT_FALSE(xr_exit_pending(nullptr));
}

}  // namespace
