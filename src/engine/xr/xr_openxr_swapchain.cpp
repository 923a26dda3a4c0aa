// OpenXR swapchains (create with image import, acquire-and-wait, release), the format check and
// the view target: one colour swapchain whose two array layers are the eyes, an optional depth
// swapchain of the same shape, and the GPU render target over their images.
#include <math.h>
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

// A lost session affects more than this swapchain, so that result also goes to xr_session_lost;
// other failures are only reported.
void xr_swapchain_failed(XrState* xr, const char* function, XrResult r) {
  xr_report_failure(xr, function, r);
  if (r == XR_ERROR_SESSION_LOST) xr_session_lost(xr);
}

}  // namespace

// images must have room for XR_SWAPCHAIN_IMAGES_MAX entries. The slot is zeroed first and filled
// only at the end, so after a failure it is empty and xr_swapchain_destroy finds no handle to
// destroy.
bool xr_swapchain_create(XrState* xr, XrSwapchainSlot* slot, const XrSwapchainCreateInfo* info, GpuXrImage* images) {
  memset(slot, 0, sizeof(*slot));
  XrRuntimeLock lock(xr);
  XrSwapchain handle = XR_NULL_HANDLE;
  XrResult r = xr->fn.xrCreateSwapchain(xr->session, info, &handle);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrCreateSwapchain", r);
    return false;
  }
  u32 count = 0;
  r = xr->fn.xrEnumerateSwapchainImages(handle, 0, &count, nullptr);
  if (XR_SUCCEEDED(r) && (count == 0 || count > XR_SWAPCHAIN_IMAGES_MAX)) {
    LOG_ERROR("xr", "xr: the swapchain has % images (supported 1..%)", count, (u32)XR_SWAPCHAIN_IMAGES_MAX);
    xr->fn.xrDestroySwapchain(handle);
    return false;
  }
  XrSwapchainImageVulkanKHR vk[XR_SWAPCHAIN_IMAGES_MAX];
  // OpenXR reads each element's type field, so it must be set before the runtime fills the array.
  for (u32 i = 0; i < XR_SWAPCHAIN_IMAGES_MAX; i++) vk[i] = {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR};
  if (XR_SUCCEEDED(r)) r = xr->fn.xrEnumerateSwapchainImages(handle, count, &count, (XrSwapchainImageBaseHeader*)vk);
  if (XR_FAILED(r)) {
    xr_report_failure(xr, "xrEnumerateSwapchainImages", r);
    xr->fn.xrDestroySwapchain(handle);
    return false;
  }
  for (u32 i = 0; i < count; i++) {
    images[i] = {};
    // The image belongs to the swapchain and dies with xrDestroySwapchain; this is only a borrowed
    // handle.
    images[i].resource = (void*)vk[i].image;
    images[i].width = info->width;
    images[i].height = info->height;
    images[i].layers = info->arraySize;
  }
  slot->handle = handle;
  slot->image_count = count;
  return true;
}

// A slot goes from idle to wait_pending to acquired, and xr_swapchain_release brings it back to
// idle. On a timeout it stays in wait_pending with its image_index, so the caller can try again
// later without taking a second image.
bool xr_swapchain_acquire(XrState* xr, XrSwapchainSlot* slot) {
  if (slot->acquired) return true;
  XrRuntimeLock lock(xr);
  if (!slot->wait_pending) {
    XrSwapchainImageAcquireInfo ai = {XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
    XrResult r = xr->fn.xrAcquireSwapchainImage(slot->handle, &ai, &slot->image_index);
    if (XR_FAILED(r)) {
      xr_swapchain_failed(xr, "xrAcquireSwapchainImage", r);
      return false;
    }
    slot->wait_pending = 1;
  }
  XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  wi.timeout = XR_SWAPCHAIN_WAIT_NS;
  XrResult r = xr->fn.xrWaitSwapchainImage(slot->handle, &wi);
  // XR_TIMEOUT_EXPIRED is a success code, so without this test XR_FAILED would let it through as a
  // finished wait.
  if (r == XR_TIMEOUT_EXPIRED) return false;  // still pending: the next call only waits again
  if (XR_FAILED(r)) {
    xr_swapchain_failed(xr, "xrWaitSwapchainImage", r);
    return false;
  }
  slot->wait_pending = 0;
  slot->acquired = 1;
  return true;
}

bool xr_swapchain_release(XrState* xr, XrSwapchainSlot* slot) {
  if (!slot->acquired) return false;
  // Cleared before the runtime call, so a failed release is not tried again. has_content is set
  // only after the runtime has taken the image back.
  slot->acquired = 0;
  XrRuntimeLock lock(xr);
  XrSwapchainImageReleaseInfo ri = {XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  XrResult r = xr->fn.xrReleaseSwapchainImage(slot->handle, &ri);
  if (XR_FAILED(r)) {
    xr_swapchain_failed(xr, "xrReleaseSwapchainImage", r);
    return false;
  }
  slot->has_content = 1;
  return true;
}

void xr_swapchain_destroy(XrState* xr, XrSwapchainSlot* slot) {
  if (slot->handle != XR_NULL_HANDLE) {
    XrRuntimeLock lock(xr);
    xr->fn.xrDestroySwapchain(slot->handle);
  }
  memset(slot, 0, sizeof(*slot));
}

bool xr_format_offered(XrState* xr, i64 format) {
  // Format 0 counts as not offered, and the runtime is not asked.
  if (format == 0) return false;
  u32 count = 0;
  XrResult r = xr->fn.xrEnumerateSwapchainFormats(xr->session, 0, &count, nullptr);
  if (XR_FAILED(r) || count == 0) return false;
  i64 formats[256];
  if (count > 256) count = 256;
  r = xr->fn.xrEnumerateSwapchainFormats(xr->session, count, &count, formats);
  if (XR_FAILED(r) && r != XR_ERROR_SIZE_INSUFFICIENT) return false;
  for (u32 i = 0; i < count; i++)
    if (formats[i] == format) return true;
  return false;
}

// Both eyes share one size because they are layers of one swapchain: the largest recommendation,
// limited by the smallest maximum when a scale applies. A recommended width of 2000, a scale of
// 1.5 and a maximum of 2400 give 3000, cut to 2400. The limits come before the casts to u32, and a
// result below 1 becomes 1. A scale of 1, 0 or less keeps the recommendation.
void xr_view_size(const XrState* xr, u32* width, u32* height) {
  u32 w = 0, h = 0, max_w = 0xFFFFFFFFu, max_h = 0xFFFFFFFFu;
  for (u32 i = 0; i < xr->view_count; i++) {
    if (xr->views[i].recommended_width > w) w = xr->views[i].recommended_width;
    if (xr->views[i].recommended_height > h) h = xr->views[i].recommended_height;
    if (xr->views[i].max_width < max_w) max_w = xr->views[i].max_width;
    if (xr->views[i].max_height < max_h) max_h = xr->views[i].max_height;
  }
  f32 scale = xr->desc.resolution_scale;
  if (scale > 0.0f && scale != 1.0f) {
    f64 sw = floor((f64)w * scale + 0.5), sh = floor((f64)h * scale + 0.5);
    if (sw > max_w) sw = max_w;
    if (sh > max_h) sh = max_h;
    w = sw < 1.0 ? 1u : (u32)sw;
    h = sh < 1.0 ? 1u : (u32)sh;
  }
  *width = w;
  *height = h;
}

// The depth swapchain reuses ci with only usage and format changed, so its size and layers match
// the colour one. If it cannot be created, the target is still built with colour alone and the
// call can succeed.
bool xr_view_target_create(XrState* xr, u32 width, u32 height, bool with_depth) {
  XrSwapchainCreateInfo ci = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
  ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
  ci.format = gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ci.sampleCount = 1;
  ci.width = width;
  ci.height = height;
  ci.faceCount = 1;
  ci.arraySize = xr->view_count;
  ci.mipCount = 1;
  GpuXrImage colors[XR_SWAPCHAIN_IMAGES_MAX], depths[XR_SWAPCHAIN_IMAGES_MAX];
  if (!xr_swapchain_create(xr, &xr->color, &ci, colors)) return false;
  if (with_depth) {
    ci.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
    ci.format = gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT);
    if (!xr_swapchain_create(xr, &xr->depth, &ci, depths)) {
      LOG_WARN("xr", "xr: the depth swapchain could not be created; projection layers go without depth");
      with_depth = false;
    }
  }
  GpuRenderTarget target = gpu_xr_make_render_target(colors, xr->color.image_count, GPU_TEXTURE_FORMAT_RGBA8_SRGB,
                                                     with_depth ? depths : nullptr, with_depth ? xr->depth.image_count : 0,
                                                     GPU_DEPTH_FORMAT_D32_FLOAT);
  if (!target) {
    // Both slots are emptied so that the caller can try again without depth. The depth slot may
    // already be empty, which xr_swapchain_destroy accepts.
    xr_swapchain_destroy(xr, &xr->color);
    xr_swapchain_destroy(xr, &xr->depth);
    return false;
  }
  xr->view_target = target;
  return true;
}

// Depth is tried only when the extension is on, the description allows it and the runtime offers
// D32F. If the target fails with depth, one more attempt is made without it. The size and image
// count are recorded only after success.
bool xr_view_swapchains_create(XrState* xr) {
  if (!xr_format_offered(xr, gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB))) {
    LOG_ERROR("xr", "xr: the runtime offers no sRGB 8-bit swapchain format; frames end without layers");
    return false;
  }
  u32 width = 0, height = 0;
  xr_view_size(xr, &width, &height);
  bool depth = xr->ext.composition_depth && !xr->desc.no_depth;
  if (depth && !xr_format_offered(xr, gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT))) {
    LOG_WARN("xr", "xr: the runtime offers no D32F swapchain; projection layers go without depth");
    depth = false;
  }
  bool ok = xr_view_target_create(xr, width, height, depth);
  if (!ok && depth) {
    LOG_WARN("xr", "xr: the view target refused the runtime depth; retrying without a depth layer");
    ok = xr_view_target_create(xr, width, height, false);
  }
  if (!ok) {
    LOG_ERROR("xr", "xr: the swapchain images could not be imported; frames end without layers");
    return false;
  }
  xr->view_image_count = xr->color.image_count;
  xr->view_width = width;
  xr->view_height = height;
  xr->view_size_known = 1;
  LOG_INFO("xr", "xr: swapchain %x% x% views, % images, depth %", width, height, xr->view_count, xr->view_image_count,
           xr->depth.handle != XR_NULL_HANDLE ? "D32F" : "off");
  // A failed setup turns the feature off and leaves the view target in use.
  if (xr->ext.frame_synthesis && !xr_frame_synthesis_setup(xr)) xr->ext.frame_synthesis = 0;
  return true;
}

void xr_view_target_destroy(XrState* xr) {
  // The render target is built over the swapchains' images, so it goes first, with a wait for the
  // GPU before it is destroyed and another before the swapchains are.
  if (xr->view_target) {
    gpu_wait_idle();
    gpu_destroy_render_target(xr->view_target);
    gpu_wait_idle();
  }
  xr->view_target = 0;
  xr_swapchain_destroy(xr, &xr->color);
  xr_swapchain_destroy(xr, &xr->depth);
  xr->view_size_known = 0;
}
