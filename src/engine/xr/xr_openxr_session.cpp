// The OpenXR session: creation on the GPU device made through the runtime, the runtime's session
// states, its events, loss and recreation, and exit requests in both directions.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_core.h"

// xr_pump_events drives the session: it drains the runtime's queue into xr_handle_event, then
// tries to recreate a lost session while recreate_pending is set. A new session starts idle, runs
// from READY to STOPPING, and is destroyed on loss or exit. Losing the session schedules another,
// while losing the instance sets instance_lost, which makes xr_session_create refuse. Simulator
// states branch off to the xr_sim functions for creation, destruction, pumping and exit requests.
#define XR_RECREATE_INTERVAL_NS 1000000000ull


// Indexed by the OpenXR state values 0 to 8; anything else gives "?".
const char* xr_session_state_name(i32 state) {
  static const char* const names[] = {"NONE",    "IDLE",     "READY",        "SYNCHRONIZED", "VISIBLE",
                                      "FOCUSED", "STOPPING", "LOSS_PENDING", "EXITING"};
  return state >= 0 && state < 9 ? names[state] : "?";
}

// Returns true at once if a session exists. Failing to create the session or its reference spaces
// is fatal, while missing input, view swapchains or quads leave a session that still counts as
// created.
bool xr_session_create(XrState* xr) {
  if (!xr) return false;
  XR_ASSERT_MAIN();
  if (xr->session != XR_NULL_HANDLE) return true;
  if (xr->instance_lost) {
    LOG_ERROR("xr", "xr: the instance was lost; XR is unavailable until restart");
    return false;
  }
  if (xr->desc.simulator) return xr_sim_session_create(xr);
  XrSessionCreateInfo ci = {XR_TYPE_SESSION_CREATE_INFO};
  ci.systemId = xr->system_id;
  // Declared outside the block because ci.next points to it until xrCreateSession returns. A
  // headless session passes no graphics binding.
  XrGraphicsBindingVulkanKHR vk = {XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
  if (!xr->desc.headless) {
    GpuXrBinding b;
    gpu_xr_binding(&b);
    if (b.api != 2) {
      LOG_ERROR("xr", "xr: the GPU device was not created through the XR runtime (xr_gpu_binding passed to gpu_init)");
      return false;
    }
    vk.instance = (VkInstance)b.instance;
    vk.physicalDevice = (VkPhysicalDevice)b.physical_device;
    vk.device = (VkDevice)b.device;
    vk.queueFamilyIndex = b.queue_family;
    vk.queueIndex = b.queue_index;
    ci.next = &vk;
  }
  XrResult r;
  {
    XrRuntimeLock lock(xr);
    r = xr->fn.xrCreateSession(xr->instance, &ci, &xr->session);
  }
  if (XR_FAILED(r)) {
    // A null handle is how the other functions recognise that there is no session, so nothing from
    // the failed call may remain.
    xr->session = XR_NULL_HANDLE;
    xr_report_failure(xr, "xrCreateSession", r);
    return false;
  }
  xr->session_state = XR_SESSION_STATE_IDLE;
  xr->session_running = 0;
  // Clearing this lets xr_request_exit work again, since it ignores calls while the flag is set.
  xr->exit_requested = 0;
  xr->exit_pending = 0;
  xr->frame_phase = XR_FRAME_NONE;
  xr->previous_display_time = 0;
  if (!xr_reference_spaces_create(xr)) {
    xr_session_destroy(xr);
    return false;
  }
  if (!xr_input_attach(xr)) {
    LOG_WARN("xr", "xr: input unavailable for this session");
    xr_input_detach(xr);
  }
  xr_hand_tracker_create(xr);
  xr->performance_level[0] = xr->performance_level[1] = XR_PERF_LEVEL_UNSET;
  xr_refresh_rates(xr);
  xr_colour_space_set(xr);
  if (!xr->desc.headless) {
    xr_view_swapchains_create(xr);  // without it frames end without layers
    // Slots in use kept their description across sessions. One that fails here stays in use
    // without a target, and xr_quad_acquire returns 0 for it.
    for (i32 i = 0; i < XR_QUAD_COUNT; i++)
      if (xr->quads[i].in_use && !xr_quad_swapchain_create(xr, &xr->quads[i]))
        LOG_ERROR("xr", "xr: quad % could not be recreated for this session", i);
  }
  LOG_INFO("xr", "xr: session created (origin %, hand tracking %)", xr->origin_mode,
           xr->hand_trackers[0] != XR_NULL_HANDLE ? "on" : "off");
  return true;
}

// Does nothing without a session, so it can be called again. It leaves recreate_pending,
// exit_requested and exit_pending to its callers, which use them to decide what follows.
void xr_session_destroy(XrState* xr) {
  if (xr && xr->desc.simulator) {
    XR_ASSERT_MAIN();
    xr_sim_session_destroy(xr);
    return;
  }
  if (!xr || xr->session == XR_NULL_HANDLE) return;
  XR_ASSERT_MAIN();
  // The GPU must finish with the swapchain images before the targets and swapchains below are
  // destroyed.
  if (!xr->desc.headless && gpu_created()) gpu_wait_idle();
  xr_frame_synthesis_teardown(xr);
  xr_view_target_destroy(xr);
  xr_mirror_pipelines_destroy(xr);
  xr->views_rendered = 0;
  xr->views_acquired = 0;
  // Swapchains, like the spaces and input below, belong to the session and go before
  // xrDestroySession ends it.
  for (XrQuad& q : xr->quads) xr_quad_swapchain_destroy(xr, &q);  // the slots stay
  xr_hand_trackers_destroy(xr);
  xr_input_detach(xr);
  xr_spaces_destroy(xr);
  {
    XrRuntimeLock lock(xr);
    xr->fn.xrDestroySession(xr->session);
  }
  xr->session = XR_NULL_HANDLE;
  xr->refresh_rate_count = 0;
  xr->refresh_rate = 0.0f;
  xr->session_state = XR_SESSION_STATE_UNKNOWN;
  xr->session_running = 0;
  xr->frame_phase = XR_FRAME_NONE;
}

void xr_session_lost(XrState* xr) {
  XR_ASSERT_MAIN();
  LOG_WARN("xr", "xr: session lost; destroying it and recreating it once the system is back");
  xr_session_destroy(xr);
  // Zero lets the first attempt run without delay, at the end of the same xr_pump_events call if
  // the loss was found there.
  xr->recreate_next_ns = 0;
  // After an exit request the session is not brought back.
  xr->recreate_pending = xr->exit_requested ? 0 : 1;
}

// Can destroy the session, so callers must not rely on xr->session being valid afterwards.
void xr_session_state_changed(XrState* xr, XrSessionState state) {
  xr->session_state = state;
  LOG_INFO("xr", "xr: session state %", xr_session_state_name(state));
  switch (state) {
    case XR_SESSION_STATE_READY: {
      XrSessionBeginInfo bi = {XR_TYPE_SESSION_BEGIN_INFO};
      bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      XrResult r = xr->fn.xrBeginSession(xr->session, &bi);
      if (XR_SUCCEEDED(r)) {
        // Set only once the runtime accepted the begin; xr_request_exit uses it to choose between
        // asking the runtime and destroying the session directly.
        xr->session_running = 1;
        xr->performance_level[0] = xr->performance_level[1] = XR_PERF_LEVEL_UNSET;
        xr_performance_level_set(xr, 1, 50);
        xr_performance_level_set(xr, 2, 50);
      } else {
        xr_report_failure(xr, "xrBeginSession", r);
        if (r == XR_ERROR_SESSION_LOST) xr_session_lost(xr);
      }
      break;
    }
    case XR_SESSION_STATE_STOPPING: {
      XrResult r = xr->fn.xrEndSession(xr->session);
      if (XR_FAILED(r)) xr_report_failure(xr, "xrEndSession", r);
      // Cleared even if xrEndSession failed. The session itself is kept, so a later READY can
      // begin it again.
      xr->session_running = 0;
      xr->frame_phase = XR_FRAME_NONE;
      break;
    }
    case XR_SESSION_STATE_LOSS_PENDING: xr_session_lost(xr); break;
    case XR_SESSION_STATE_EXITING:
      // recreate_pending is not set here, so an exit ordered by the runtime does not lead to a new
      // session.
      xr->exit_pending = 1;
      xr_session_destroy(xr);
      break;
    default: break;
  }
}

// Also receives events made by xr_debug_send_event. Buffers are cast by their type field, so the
// type must match the contents.
void xr_handle_event(XrState* xr, const XrEventDataBuffer* event) {
  switch (event->type) {
    case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING:
      LOG_WARN("xr", "xr: instance loss pending; tearing XR down");
      xr->instance_lost = 1;
      // Drops a recreation still waiting from an earlier session loss, which could not succeed
      // without the instance.
      xr->recreate_pending = 0;
      xr_session_destroy(xr);
      break;
    case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
      const XrEventDataSessionStateChanged* e = (const XrEventDataSessionStateChanged*)event;
      // Events still queued for a destroyed session are ignored: after a loss the handle is null
      // or belongs to a newer session.
      if (xr->session != XR_NULL_HANDLE && e->session == xr->session) xr_session_state_changed(xr, e->state);
      break;
    }
    case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING: {
      const XrEventDataReferenceSpaceChangePending* e = (const XrEventDataReferenceSpaceChangePending*)event;
      if (xr->session != XR_NULL_HANDLE && e->session == xr->session && e->referenceSpaceType == xr->app_space_type) {
        // A change time of 0 is stored as 1, so the field is nonzero after every accepted
        // recenter.
        xr->recenter_pending_time = e->changeTime ? e->changeTime : 1;
        LOG_INFO("xr", "xr: the runtime recentered the origin");
      }
      break;
    }
    case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED: xr->profiles_changed = 1; break;
    case XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT: {
      const XrEventDataPerfSettingsEXT* e = (const XrEventDataPerfSettingsEXT*)event;
      u32 domain = e->domain == XR_PERF_SETTINGS_DOMAIN_CPU_EXT ? 1u : 2u;
      LOG_WARN("xr", "xr: % % notification % -> %", domain == 1 ? "cpu" : "gpu", (u32)e->subDomain, (u32)e->fromLevel,
               (u32)e->toLevel);
      // Any level above normal lowers that domain from the 50 set at session begin to 25, and a
      // return to normal restores 50.
      xr_performance_level_set(xr, domain, e->toLevel == XR_PERF_SETTINGS_NOTIF_LEVEL_NORMAL_EXT ? 50u : 25u);
      break;
    }
    case XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB: {
      const XrEventDataDisplayRefreshRateChangedFB* e = (const XrEventDataDisplayRefreshRateChangedFB*)event;
      xr->refresh_rate = e->toDisplayRefreshRate;
      LOG_INFO("xr", "xr: display refresh rate % -> % Hz", (f64)e->fromDisplayRefreshRate, (f64)e->toDisplayRefreshRate);
      break;
    }
    case XR_TYPE_EVENT_DATA_EVENTS_LOST:
      LOG_WARN("xr", "xr: the runtime dropped % events", ((const XrEventDataEventsLost*)event)->lostEventCount);
      break;
    default: break;
  }
}

namespace {

// A lost session comes back when the headset does, on the same GPU; at most one try a second.
void xr_session_recreate(XrState* xr) {
  u64 now = os_time_ns();
  if (now < xr->recreate_next_ns) return;
  // Set before any check, so every failed attempt waits too: one made at 5.0 s is followed by the
  // next no earlier than 6.0 s.
  xr->recreate_next_ns = now + XR_RECREATE_INTERVAL_NS;
  XrSystemGetInfo info = {XR_TYPE_SYSTEM_GET_INFO};
  info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId probe = XR_NULL_SYSTEM_ID;
  // A headset that is still away is an expected result, so the attempt ends without logging and
  // recreate_pending stays set.
  if (XR_FAILED(xr->fn.xrGetSystem(xr->instance, &info, &probe))) return;
  if (!xr_system_get(xr)) return;
  if (!xr->desc.headless) {
    // The existing GPU device can only serve the new session if the runtime still asks for the
    // same one, so the device UUIDs are compared.
    u8 uuid[16];
    memcpy(uuid, xr->binding.requirements.device_uuid, 16);
    XrGpuBinding saved = xr->binding;
    bool read = xr_vulkan_requirements(xr);
    bool same = read && memcmp(uuid, xr->binding.requirements.device_uuid, 16) == 0;
    // The query wrote into xr->binding. The old contents return whatever the result, because the
    // device in use was created from them.
    xr->binding = saved;
    xr->binding.requirements.instance_extensions = xr->binding.instance_extensions;
    xr->binding.requirements.device_extensions = xr->binding.device_extensions;
    // An unreadable requirement is retried later; a different GPU below ends the retries.
    if (!read) return;
    if (!same) {
      LOG_ERROR("xr", "xr: the system came back on another GPU; XR is unavailable until restart (D11)");
      xr->recreate_pending = 0;
      return;
    }
  }
  // If creation fails, recreate_pending stays set and a later pump tries again.
  if (xr_session_create(xr)) {
    xr->recreate_pending = 0;
    LOG_INFO("xr", "xr: session recreated after the loss");
  }
}

}  // namespace

void xr_pump_events(XrState* xr) {
  if (!xr) return;
  XR_ASSERT_MAIN();
  if (xr->desc.simulator) {
    xr_sim_pump(xr);
    return;
  }
  if (xr->instance == XR_NULL_HANDLE || xr->instance_lost) return;
  XrEventDataBuffer event;
  for (;;) {
    // Reset before every poll, because the runtime overwrites the type and expects
    // XR_TYPE_EVENT_DATA_BUFFER on entry.
    event = {XR_TYPE_EVENT_DATA_BUFFER};
    XrResult r = xr->fn.xrPollEvent(xr->instance, &event);
    // An empty queue is reported with a success code, which XR_FAILED would not catch, so it needs
    // its own test to end the loop.
    if (r == XR_EVENT_UNAVAILABLE) break;
    if (XR_FAILED(r)) {
      xr_report_failure(xr, "xrPollEvent", r);
      if (r == XR_ERROR_INSTANCE_LOST) {
        xr->instance_lost = 1;
        xr->recreate_pending = 0;
        xr_session_destroy(xr);
      }
      break;
    }
    xr_handle_event(xr, &event);
  }
  // Runs after the queue is drained, so a session loss or instance loss found above already
  // counts.
  if (xr->recreate_pending && xr->session == XR_NULL_HANDLE && !xr->instance_lost) xr_session_recreate(xr);
}

// Only the first request for a session acts. Without a running session exit_pending is set at
// once; otherwise the runtime is asked, and the flag follows when the EXITING state arrives.
void xr_request_exit(XrState* xr) {
  if (!xr || xr->exit_requested) return;
  XR_ASSERT_MAIN();
  xr->exit_requested = 1;
  xr->recreate_pending = 0;
  if (xr->desc.simulator) {
    xr_sim_request_exit(xr);
    return;
  }
  if (xr->session == XR_NULL_HANDLE) {
    xr->exit_pending = 1;
    return;
  }
  // OpenXR refuses xrRequestExitSession for a session that is not running, so this one is
  // destroyed directly.
  if (!xr->session_running) {
    xr->exit_pending = 1;
    xr_session_destroy(xr);
    return;
  }
  XrResult r = xr->fn.xrRequestExitSession(xr->session);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrRequestExitSession", r);
    // exit_requested is already set, so xr_session_lost destroys the session without scheduling a
    // new one.
    if (r == XR_ERROR_SESSION_LOST) xr_session_lost(xr);
    xr->exit_pending = 1;
  }
}
