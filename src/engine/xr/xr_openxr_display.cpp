// Display features of a session, each through its own optional extension: the Rec.709 colour
// space, the display's refresh rates, the CPU and GPU performance levels, and the motion-vector
// swapchains frame synthesis would read.
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

// Tunes an XR session through optional runtime features and logs the outcome. The colour space,
// refresh rate and performance calls return quietly when their extension is off or no session
// exists, so callers need not test first. Motion vector setup instead returns false with an error
// and undoes what it made. Results stay in XrState: the rates, the last accepted performance
// levels, and the swapchains and render target that the teardown destroys.
const char* xr_level_name(u32 level) {
  switch (level) {
    case 0: return "power savings";
    case 25: return "sustained low";
    case 50: return "sustained high";
    case 75: return "boost";
    default: return "unknown";
  }
}

}  // namespace

// Switches to Rec.709 only when the runtime lists it. A failed enumeration, which includes more
// than 32 spaces on offer, leaves the default without a log line.
void xr_colour_space_set(XrState* xr) {
  if (!xr->ext.color_space || xr->session == XR_NULL_HANDLE) return;
  XrColorSpaceFB spaces[32];
  u32 count = 0;
  if (XR_FAILED(xr->fn.xrEnumerateColorSpacesFB(xr->session, 32, &count, spaces)) || count == 0) return;
  bool rec709 = false;
  for (u32 i = 0; i < count && i < 32; i++) rec709 |= spaces[i] == XR_COLOR_SPACE_REC709_FB;
  if (!rec709) {
    LOG_INFO("xr", "xr: the runtime offers no Rec.709 colour space; its default stays");
    return;
  }
  XrResult r = xr->fn.xrSetColorSpaceFB(xr->session, XR_COLOR_SPACE_REC709_FB);
  if (XR_FAILED(r))
    xr_report_failure(xr, "xrSetColorSpaceFB", r);
  else
    LOG_INFO("xr", "xr: colour space Rec.709");
}

void xr_refresh_rates(XrState* xr) {
  // Cleared before the early return, so without the extension or a session both read zero rather
  // than values from an earlier session.
  xr->refresh_rate_count = 0;
  xr->refresh_rate = 0.0f;
  if (!xr->ext.display_refresh_rate || xr->session == XR_NULL_HANDLE) return;
  u32 count = 0;
  XrResult r = xr->fn.xrEnumerateDisplayRefreshRatesFB(xr->session, XR_REFRESH_RATES_MAX, &count, xr->refresh_rates);
  // A buffer that is too small is an error in OpenXR and yields no usable partial list, so the
  // full list is fetched into arena memory and its first entries are copied out.
  if (r == XR_ERROR_SIZE_INSUFFICIENT) {
    LOG_WARN("xr", "xr: the display offers more than % refresh rates; the first % kept", (u32)XR_REFRESH_RATES_MAX,
             (u32)XR_REFRESH_RATES_MAX);
    u32 total = 0;
    r = xr->fn.xrEnumerateDisplayRefreshRatesFB(xr->session, 0, &total, nullptr);
    f32* all = XR_SUCCEEDED(r) ? (f32*)arena_alloc(xr->arena, sizeof(f32) * (total + 1), 16, 1) : nullptr;
    if (all) r = xr->fn.xrEnumerateDisplayRefreshRatesFB(xr->session, total, &count, all);
    if (all && XR_SUCCEEDED(r)) {
      if (count > XR_REFRESH_RATES_MAX) count = XR_REFRESH_RATES_MAX;
      memcpy(xr->refresh_rates, all, sizeof(f32) * count);
    }
  }
  // Covers the first call and the retry alike, since both leave their result in r. The current
  // rate is still asked for after a failure.
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrEnumerateDisplayRefreshRatesFB", r);
    count = 0;
  }
  xr->refresh_rate_count = count;
  r = xr->fn.xrGetDisplayRefreshRateFB(xr->session, &xr->refresh_rate);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrGetDisplayRefreshRateFB", r);
    xr->refresh_rate = 0.0f;
  }
  LOG_INFO("xr", "xr: display at % Hz, % rates offered", (f64)xr->refresh_rate, xr->refresh_rate_count);
}

// Domain 1 is the CPU and 2 the GPU, stored at index domain - 1, so GPU level 50 lands in
// performance_level[1]; other domains are ignored.
void xr_performance_level_set(XrState* xr, u32 domain, u32 level) {
  if (!xr->ext.performance_settings || xr->session == XR_NULL_HANDLE || domain < 1 || domain > 2) return;
  // The stored level changes only after the runtime accepts it, so repeating a level costs no call
  // while a refused one is tried again.
  if (xr->performance_level[domain - 1] == level) return;
  XrResult r = xr->fn.xrPerfSettingsSetPerformanceLevelEXT(xr->session, (XrPerfSettingsDomainEXT)domain, (XrPerfSettingsLevelEXT)level);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrPerfSettingsSetPerformanceLevelEXT", r);
    return;
  }
  xr->performance_level[domain - 1] = level;
  LOG_INFO("xr", "xr: % performance level %", domain == 1 ? "cpu" : "gpu", xr_level_name(level));
}

// Creates colour and depth swapchains with one array layer per view, then wraps both in one render
// target. The recommended motion vector size must already be in xr.
bool xr_frame_synthesis_setup(XrState* xr) {
  if (xr->motion_vector_width == 0 || xr->motion_vector_height == 0) {
    LOG_ERROR("xr", "xr: the runtime recommends no motion vector size; frame synthesis stays off");
    return false;
  }
  u32 mv_format = gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA16F);
  u32 depth_format = gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT);
  if (!xr_format_offered(xr, mv_format) || !xr_format_offered(xr, depth_format)) {
    LOG_ERROR("xr", "xr: the runtime offers no RGBA16F + D32F swapchains for motion vectors; frame synthesis stays off");
    return false;
  }
  XrSwapchainCreateInfo ci = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
  ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
  ci.format = mv_format;
  ci.sampleCount = ci.faceCount = ci.mipCount = 1;
  ci.width = xr->motion_vector_width;
  ci.height = xr->motion_vector_height;
  ci.arraySize = xr->view_count;
  GpuXrImage colors[XR_SWAPCHAIN_IMAGES_MAX], depths[XR_SWAPCHAIN_IMAGES_MAX];
  bool ok = xr_swapchain_create(xr, &xr->motion_vectors, &ci, colors);
  if (ok) {
    // Reuses ci with just usage and format changed, so the depth images match the motion vector
    // images in size and layers.
    ci.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
    ci.format = depth_format;
    ok = xr_swapchain_create(xr, &xr->motion_depth, &ci, depths);
  }
  if (ok) {
    xr->motion_target = gpu_xr_make_render_target(colors, xr->motion_vectors.image_count, GPU_TEXTURE_FORMAT_RGBA16F, depths,
                                                  xr->motion_depth.image_count, GPU_DEPTH_FORMAT_D32_FLOAT);
    ok = xr->motion_target != 0;
  }
  if (!ok) {
    LOG_ERROR("xr", "xr: the motion vector swapchains could not be created; frame synthesis stays off");
    xr_swapchain_destroy(xr, &xr->motion_vectors);
    xr_swapchain_destroy(xr, &xr->motion_depth);
    return false;
  }
  xr->motion_delta = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  LOG_INFO("xr", "xr: frame synthesis on, motion vectors % x % x % views", xr->motion_vector_width, xr->motion_vector_height,
           xr->view_count);
  return true;
}

void xr_frame_synthesis_teardown(XrState* xr) {
  if (xr->motion_vectors.handle == XR_NULL_HANDLE) return;
  if (xr->motion_target) gpu_destroy_render_target(xr->motion_target);
  xr->motion_target = 0;
  // The GPU may still be using the images, so it must finish before their swapchains go.
  gpu_wait_idle();
  xr_swapchain_destroy(xr, &xr->motion_vectors);
  xr_swapchain_destroy(xr, &xr->motion_depth);
}
