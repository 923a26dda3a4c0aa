// The back buffers and presentation. The engine always renders into three R8G8B8A8 back buffers
// of its own (sRGB views) with one D32 depth. Without a window they are the offscreen back
// buffers; with a window (or the editor view's window as a composition surface) a Vulkan
// swapchain on the X11 window takes the rendered buffer by a blit at the end of the frame (the
// blit converts the channel order of the surface's format and places a composition surface's
// image), then presents. The first pass into the back buffer acquires the swapchain image with a
// time-out of 1000 ms, which is the frame-latency wait.
#define VK_USE_PLATFORM_XLIB_KHR 1
#include <X11/Xlib.h>
#include <vulkan/vulkan.h>
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Milliseconds here, while Vulkan takes nanoseconds: the acquire multiplies by 1000000, so 1000
// becomes 1,000,000,000 ns. Running out of time is not fatal; the frame goes on without a
// swapchain image.
static constexpr u64 GPU_ACQUIRE_TIMEOUT_MS = 1000;

// ---------------------------------------------------------------------------------------------
// Back buffers

static void gpu_vk_back_buffer_first_state(GpuResource* r, u32 state) {
  GpuDevice* d = g_gpu;
  // Image clears are not allowed inside a render pass, so the frame's own command buffer serves
  // only between passes; otherwise the batch list takes the clear. With neither, nothing is
  // recorded.
  VkCommandBuffer cmd = d->in_frame && !d->in_pass ? d->cmd : gpu_vk_buffer_batch_list();
  if (cmd) gpu_vk_zero_image_on(cmd, r, GPU_STATE_COMMON, state);
}

// All images are made before any device field is touched, so a failed image leaves the current
// buffers in place. The old pointers are overwritten without being released: the caller must have
// saved or released them. Both out pointers may be null.
VkResult gpu_vk_make_back_buffers(u32 width, u32 height, bool zero_now, const char** out_call, const char** out_what) {
  GpuDevice* d = g_gpu;
  // The extra last slot is the depth buffer. Entries start null because the failure path walks the
  // whole array, including images that were never made.
  GpuResource* made[GPU_FRAME_SLOTS + 1] = {};
  VkResult r = VK_SUCCESS;
  const char* call = "";
  for (u32 i = 0; i < GPU_FRAME_SLOTS && r == VK_SUCCESS; i++) {
    // Sampled usage serves the draw path of gpu_vk_swapchain_record_present and transfer source
    // its blit path, so both are needed. Clearing an image outside a pass needs transfer
    // destination.
    GpuVkImageDesc id = {width, height, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         1, "backbuffer"};
    made[i] = gpu_vk_create_image(&id, &r, &call);
  }
  if (r == VK_SUCCESS) {
    GpuVkImageDesc id = {width, height, 1, 1, 1, VK_FORMAT_D32_SFLOAT,
                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         0, "backbuffer_depth"};
    made[GPU_FRAME_SLOTS] = gpu_vk_create_image(&id, &r, &call);
    // Written before the result is known, so the text only means something when the function
    // returns an error.
    if (out_what) *out_what = "swapchain depth";
  } else if (out_what) {
    *out_what = d->headless ? "headless back buffers" : "back buffers";
  }
  if (out_call) *out_call = call;
  if (r != VK_SUCCESS) {
    // No command has used these images yet, so they can be destroyed at once instead of through
    // the deferred release.
    for (GpuResource* m : made) gpu_vk_destroy_resource(m);
    return r;
  }
  // The view indices stay for the device's life; their entries follow the new images.
  VkImageView* entry = nullptr;
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
    d->back_buffers[i] = made[i];
    // An index is allocated only the first time. Later calls rewrite the entry behind the same
    // index, so code that holds the index reaches the new view.
    if (d->back_buffer_rtv[i] == GPU_INVALID_INDEX) {
      if (!gpu_vk_descriptor_alloc(&d->rtv, &d->back_buffer_rtv[i], &entry)) return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *gpu_vk_descriptor_entry(&d->rtv, d->back_buffer_rtv[i]) = made[i]->view_srgb;
    if (zero_now) gpu_vk_back_buffer_first_state(made[i], GPU_STATE_COMMON);
  }
  d->depth_buffer = made[GPU_FRAME_SLOTS];
  if (d->depth_dsv == GPU_INVALID_INDEX && !gpu_vk_descriptor_alloc(&d->dsv, &d->depth_dsv, &entry)) return VK_ERROR_OUT_OF_HOST_MEMORY;
  *gpu_vk_descriptor_entry(&d->dsv, d->depth_dsv) = d->depth_buffer->view;
  if (zero_now) gpu_vk_back_buffer_first_state(d->depth_buffer, GPU_STATE_DEPTH_WRITE);
  // The new set starts at buffer 0; a caller that may go back to the old set has to save the index
  // first, as gpu_vk_resize_buffers does.
  d->back_buffer_index = 0;
  return VK_SUCCESS;
}

// The immediate path is only valid once the GPU has finished with the buffers. The descriptor
// indices are kept, so gpu_vk_make_back_buffers can fill the same entries again.
void gpu_vk_release_back_buffers(bool deferred) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
    if (deferred)
      gpu_vk_release_resource(d->back_buffers[i]);
    else
      gpu_vk_destroy_resource(d->back_buffers[i]);
    d->back_buffers[i] = nullptr;
  }
  if (deferred)
    gpu_vk_release_resource(d->depth_buffer);
  else
    gpu_vk_destroy_resource(d->depth_buffer);
  d->depth_buffer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The swapchain

static void gpu_vk_swapchain_unusable(const char* step, VkResult r) {
  GpuDevice* d = g_gpu;
  const char* meaning = gpu_vk_result_meaning(r);
  LOG_ERROR("gpu", "vulkan: the swapchain is unusable: % failed: % (0x%)%%", step, gpu_vk_result_name(r), fmt_hex((u32)r),
            meaning ? " -- " : "", meaning ? meaning : "");
  // A lost device is reported first, as it may be the real cause; the halt follows only when that
  // report returns false.
  if (!gpu_vk_report_device_lost()) gpu_vk_halt("the swapchain is unusable");
  (void)d;
}

static VkPresentModeKHR gpu_vk_wanted_present_mode(void) {
  GpuDevice* d = g_gpu;
  // FIFO is the one mode every Vulkan surface must support, so it needs no query.
  // gpu_vk_swapchain_present compares this function's answer with the mode in use to notice that
  // vsync was suspended or resumed.
  if (d->vsync && !d->vsync_suspended) return VK_PRESENT_MODE_FIFO_KHR;
  return (VkPresentModeKHR)d->present_mode;
}

static void gpu_vk_swapchain_views_destroy(void) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < 8; i++) {
    if (d->swapchain_views[i]) vkDestroyImageView(d->device, d->swapchain_views[i], nullptr);
    // The null matters: gpu_vk_swapchain_record_present reads a null view as "this image cannot be
    // drawn to" and blits instead.
    d->swapchain_views[i] = VK_NULL_HANDLE;
  }
}

// (Re)makes the swapchain at the surface's extent; the old one is retired after an idle wait.
static VkResult gpu_vk_swapchain_create(void) {
  GpuDevice* d = g_gpu;
  VkSurfaceCapabilitiesKHR caps;
  // Queried on every remake, because the current extent and the limits follow the window.
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->physical, d->surface, &caps);
  if (r != VK_SUCCESS) return r;
  VkSurfaceFormatKHR formats[32];
  // Goes in as the array's capacity and comes back as the number written, so a longer list is cut
  // to its first 32 entries.
  u32 format_count = 32;
  vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, d->surface, &format_count, formats);
  VkFormat format = format_count ? formats[0].format : VK_FORMAT_B8G8R8A8_UNORM;
  VkColorSpaceKHR space = format_count ? formats[0].colorSpace : VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // Takes the first 8-bit UNORM format, else keeps the first entry listed. The back buffers
  // already hold sRGB-encoded bytes, written through their sRGB views; an sRGB swapchain format
  // would encode them a second time. From the list {B8G8R8A8_SRGB, R8G8B8A8_UNORM} the second is
  // chosen.
  for (u32 i = 0; i < format_count; i++)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM || formats[i].format == VK_FORMAT_R8G8B8A8_UNORM) {
      format = formats[i].format;
      space = formats[i].colorSpace;
      break;
    }
  VkExtent2D extent = caps.currentExtent;
  // This special value means the surface takes its size from the swapchain, so the render size
  // decides.
  if (extent.width == 0xFFFFFFFFu) extent = {d->width, d->height};
  // Vulkan forbids a swapchain of zero size, which a minimised window can ask for.
  // gpu_vk_swapchain_recreate lets this code pass without a log line, and the existing swapchain
  // stays.
  if (extent.width == 0 || extent.height == 0) return VK_ERROR_OUT_OF_DATE_KHR;
  // At least three images, within the surface's limits; a maximum of 0 means no limit. Minimum 2
  // and maximum 0 give 3, minimum 2 and maximum 2 give 2, minimum 4 gives 4.
  u32 count = caps.minImageCount > 3 ? caps.minImageCount : 3;
  if (caps.maxImageCount && count > caps.maxImageCount) count = caps.maxImageCount;
  VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = d->surface;
  ci.minImageCount = count;
  ci.imageFormat = format;
  ci.imageColorSpace = space;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Drawn to by the present program when the surface allows it, else only copied to.
  ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | (caps.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  // Exactly one bit may be passed. Without opaque support, x & -x keeps the lowest bit offered:
  // binary 1100 gives 0100.
  ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                          : (VkCompositeAlphaFlagBitsKHR)(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
  ci.presentMode = gpu_vk_wanted_present_mode();
  ci.clipped = VK_TRUE;
  // A window can have only one live swapchain, so the old one must be handed over for the new one
  // to be accepted. It is null the first time.
  ci.oldSwapchain = d->swapchain;
  VkSwapchainKHR made = VK_NULL_HANDLE;
  r = GPU_VK_CALL("vkCreateSwapchainKHR", vkCreateSwapchainKHR(d->device, &ci, nullptr, &made));
  if (r != VK_SUCCESS) return r;
  // Frames in flight may still use the old images, hence the idle wait. The views go before the
  // swapchain that owns their images. A failed creation has returned above, so the device's fields
  // still name the old swapchain.
  if (d->swapchain) {
    vkDeviceWaitIdle(d->device);
    gpu_vk_swapchain_views_destroy();
    vkDestroySwapchainKHR(d->device, d->swapchain, nullptr);
  }
  d->swapchain = made;
  // Capacity in, real count out. The view and present-semaphore arrays also have 8 entries and are
  // indexed by swapchain image.
  d->swapchain_image_count = 8;
  vkGetSwapchainImagesKHR(d->device, made, &d->swapchain_image_count, d->swapchain_images);
  d->swapchain_format = (u32)format;
  if (ci.imageUsage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) {
    for (u32 i = 0; i < d->swapchain_image_count; i++) {
      VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = d->swapchain_images[i];
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = format;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      // A failed view is not an error for the swapchain: that image just takes the blit path.
      if (vkCreateImageView(d->device, &vi, nullptr, &d->swapchain_views[i]) != VK_SUCCESS) d->swapchain_views[i] = VK_NULL_HANDLE;
    }
  }
  d->swapchain_width = extent.width;
  d->swapchain_height = extent.height;
  d->swapchain_mode = ci.presentMode;
  // An index acquired from the old swapchain means nothing in the new one.
  d->acquired_index = GPU_INVALID_INDEX;
  return VK_SUCCESS;
}

// Returns true without a swapchain when there is no window. The acquire, record and present
// functions test d->swapchain and do nothing in that case, so callers need no separate offscreen
// path.
bool gpu_vk_swapchain_init(void) {
  GpuDevice* d = g_gpu;
  d->acquired_index = GPU_INVALID_INDEX;
  d->present_interval = 1;
  d->vsync = d->desc.vsync ? 1 : 0;
  // Either kind of composition sets the flag. With it, gpu_resize_swapchain lets the back buffers
  // grow but not shrink.
  d->surface_flag = d->desc.composition_surface || d->desc.composition ? 1 : 0;
  d->buffer_width = d->width;
  d->buffer_height = d->height;
  d->comp_dirty = d->surface_flag;
  u64 window = d->desc.composition_surface ? d->desc.composition_surface : d->desc.window;
  if (!window) return true;  // composition without a surface: offscreen back buffers
  if (!d->desc.display || !d->create_xlib_surface) {
    gpu_vk_init_failed("vkCreateXlibSurfaceKHR", VK_ERROR_EXTENSION_NOT_PRESENT);
    return false;
  }
  VkXlibSurfaceCreateInfoKHR si = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
  si.dpy = (Display*)d->desc.display;
  si.window = (Window)window;
  VkResult r = GPU_VK_CALL("vkCreateXlibSurfaceKHR",
                           ((PFN_vkCreateXlibSurfaceKHR)d->create_xlib_surface)(d->instance, &si, nullptr, &d->surface));
  if (r != VK_SUCCESS) {
    d->surface = VK_NULL_HANDLE;
    gpu_vk_init_failed("vkCreateXlibSurfaceKHR", r);
    return false;
  }
  VkBool32 supported = VK_FALSE;
  // Frames are presented on the device's own queue, so its family must be able to present to this
  // particular surface.
  vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, d->queue_family, d->surface, &supported);
  if (!supported) {
    gpu_vk_init_failed("vkGetPhysicalDeviceSurfaceSupportKHR", VK_ERROR_INCOMPATIBLE_DISPLAY_KHR);
    return false;
  }
  // Without vsync: IMMEDIATE (tearing) when offered, else MAILBOX, else FIFO.
  VkPresentModeKHR modes[16];
  u32 mode_count = 16;
  vkGetPhysicalDeviceSurfacePresentModesKHR(d->physical, d->surface, &mode_count, modes);
  // Two passes make the preference independent of the driver's order. For {IMMEDIATE, MAILBOX,
  // FIFO} the first pass picks MAILBOX and the second IMMEDIATE; one merged loop would end on
  // MAILBOX.
  d->present_mode = VK_PRESENT_MODE_FIFO_KHR;
  for (u32 i = 0; i < mode_count; i++)
    if (modes[i] == VK_PRESENT_MODE_MAILBOX_KHR) d->present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  for (u32 i = 0; i < mode_count; i++)
    if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) d->present_mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  r = gpu_vk_swapchain_create();
  if (r != VK_SUCCESS) {
    gpu_vk_init_failed("vkCreateSwapchainKHR", r);
    return false;
  }
  VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  // Acquire semaphores go by frame slot, since the image index is unknown before the acquire.
  // Present semaphores go by image, since presentation may hold one until that image is acquired
  // again.
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) vkCreateSemaphore(d->device, &sci, nullptr, &d->acquire_semaphores[i]);
  for (u32 i = 0; i < 8; i++) vkCreateSemaphore(d->device, &sci, nullptr, &d->present_semaphores[i]);
  return true;
}

// The GPU must be idle by now, because nothing here waits. The surface is left to
// gpu_vk_destroy_surface, as it belongs to the instance and must outlive the swapchain.
void gpu_vk_swapchain_shutdown(void) {
  GpuDevice* d = g_gpu;
  if (!d->device) return;
  gpu_vk_swapchain_views_destroy();
  gpu_vk_present_shutdown();
  if (d->swapchain) vkDestroySwapchainKHR(d->device, d->swapchain, nullptr);
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++)
    if (d->acquire_semaphores[i]) vkDestroySemaphore(d->device, d->acquire_semaphores[i], nullptr);
  for (u32 i = 0; i < 8; i++)
    if (d->present_semaphores[i]) vkDestroySemaphore(d->device, d->present_semaphores[i], nullptr);
  d->swapchain = VK_NULL_HANDLE;
}

void gpu_vk_destroy_surface(void) {
  GpuDevice* d = g_gpu;
  if (d->surface) vkDestroySurfaceKHR(d->instance, d->surface, nullptr);
  d->surface = VK_NULL_HANDLE;
}

// A swapchain that reports a changed surface is remade at the render size (after an idle wait).
static void gpu_vk_swapchain_recreate(const char* step) {
  GpuDevice* d = g_gpu;
  // On failure the old swapchain is still the device's. A zero-sized window is passed over
  // silently, a lost surface stops the engine's use of it, and other errors are only logged.
  VkResult r = gpu_vk_swapchain_create();
  if (r == VK_ERROR_SURFACE_LOST_KHR)
    gpu_vk_swapchain_unusable(step, r);
  else if (r != VK_SUCCESS && r != VK_ERROR_OUT_OF_DATE_KHR)
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", "the swapchain could not be remade", gpu_vk_result_name(r), fmt_hex((u32)r));
  (void)d;
}

void gpu_vk_swapchain_acquire(void) {
  GpuDevice* d = g_gpu;
  // Later passes into the back buffer in the same frame find the index already set, so one frame
  // acquires at most one image.
  if (!d->swapchain || d->lost || d->acquired_index != GPU_INVALID_INDEX) return;
  // The second attempt exists for the swapchain remade after an out-of-date result. If that fails
  // too, the index stays invalid and recording, semaphores and presentation all skip this frame.
  for (u32 attempt = 0; attempt < 2; attempt++) {
    u32 index = 0;
    // The submission waits on this same semaphore through gpu_vk_swapchain_wait_semaphore, so
    // frame_slot must not change between the two.
    VkResult r = GPU_VK_CALL("vkAcquireNextImageKHR",
                             vkAcquireNextImageKHR(d->device, d->swapchain, GPU_ACQUIRE_TIMEOUT_MS * 1000000ull,
                                                   d->acquire_semaphores[d->frame_slot], VK_NULL_HANDLE, &index));
    // A suboptimal image is still acquired and its semaphore will be signalled, so it has to be
    // used. The remake waits until after the present.
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
      d->acquired_index = index;
      return;
    }
    if (r == VK_TIMEOUT || r == VK_NOT_READY) {
      // The flag keeps a long stall from repeating the warning every frame.
      if (!d->acquire_warned)
        LOG_WARN("gpu", "vulkan: the present queue stayed full for % ms; this frame records without the latency wait",
                 GPU_ACQUIRE_TIMEOUT_MS);
      d->acquire_warned = 1;
      return;
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      gpu_vk_swapchain_recreate("vkCreateSwapchainKHR after an out-of-date acquire");
      if (d->lost) return;
      continue;
    }
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
      gpu_vk_swapchain_unusable("vkAcquireNextImageKHR", r);
      return;
    }
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", "vkAcquireNextImageKHR failed", gpu_vk_result_name(r), fmt_hex((u32)r));
    gpu_vk_lost_result(r);
    return;
  }
}

static void gpu_vk_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src,
                                 VkAccessFlags2 src_access, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
  VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = src;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// Records into the frame's command buffer, outside any pass. The back buffer arrives in
// GPU_STATE_PRESENT and both paths return it there. The draw is tried first; the blit covers
// surfaces without colour attachment usage and a draw that reports false.
void gpu_vk_swapchain_record_present(void) {
  GpuDevice* d = g_gpu;
  if (!d->swapchain || d->acquired_index == GPU_INVALID_INDEX || !d->backbuffer_used) return;
  GpuResource* bb = d->back_buffers[d->back_buffer_index];
  VkImage image = d->swapchain_images[d->acquired_index];
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = bb;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = GPU_STATE_PRESENT;
  // The source is the render size; a composition surface places it at its offset and display
  // size, a window fills its image.
  u32 sw = d->width < bb->width ? d->width : bb->width;
  // Back buffers can be larger than the render size after a composition surface shrank. With
  // 1920x1080 buffers and a 1280x720 render size, only the top-left 1280x720 is the source.
  u32 sh = d->height < bb->height ? d->height : bb->height;
  i32 x0 = 0, y0 = 0, x1 = (i32)d->swapchain_width, y1 = (i32)d->swapchain_height;
  if (d->desc.composition_surface) {
    // Offsets lose their fraction, and a display size of 0 means the render size: comp_x 10.7,
    // comp_width 0 and width 640 give x0 = 10 and x1 = 650.
    x0 = (i32)d->comp_x;
    y0 = (i32)d->comp_y;
    x1 = x0 + (i32)(d->comp_width ? d->comp_width : d->width);
    y1 = y0 + (i32)(d->comp_height ? d->comp_height : d->height);
    d->comp_dirty = 0;
  }
  bool drawn = false;
  if (d->swapchain_views[d->acquired_index] && !d->present_failed) {
    b.transition.after = GPU_STATE_PIXEL_SHADER_RESOURCE;
    gpu_vk_record_barriers(d->cmd, 1, &b);
    // The undefined old layout discards the image's contents, which is fine as it is about to be
    // rewritten. All commands as the source stage orders the layout change after the acquire
    // semaphore's wait, whichever stage that names.
    gpu_vk_image_barrier(d->cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    drawn = gpu_vk_present_draw(bb, sw, sh, x0, y0, x1, y1, d->desc.composition_surface != 0);
    if (drawn) {
      // No destination stage is needed: the present semaphore, not this barrier, makes
      // presentation wait for the rendering.
      gpu_vk_image_barrier(d->cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
      b.transition.before = GPU_STATE_PIXEL_SHADER_RESOURCE;
      b.transition.after = GPU_STATE_PRESENT;
      gpu_vk_record_barriers(d->cmd, 1, &b);
      return;
    }
    // No program after all: back to the copy engine's states.
    b.transition.before = GPU_STATE_PIXEL_SHADER_RESOURCE;
  }
  b.transition.after = GPU_STATE_COPY_SOURCE;
  gpu_vk_record_barriers(d->cmd, 1, &b);
  // Starting from undefined is valid for any actual layout, so this also works when a declined
  // draw has already moved the image to the colour attachment layout.
  gpu_vk_image_barrier(d->cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                       VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // The placed image may leave part of the surface uncovered, and those pixels are undefined after
  // the layout change, so they are cleared to black.
  if (d->desc.composition_surface) {
    VkClearColorValue black = {};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(d->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // Clear and blit both write the same image as transfers; without this barrier the clear could
    // land on top of the blit.
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(d->cmd, &dep);
  }
  // Skips a rectangle wholly outside the image: on a swapchain 800 wide, x0 = 800 draws nothing
  // and the cleared image is presented.
  if (x0 < (i32)d->swapchain_width && y0 < (i32)d->swapchain_height && x1 > 0 && y1 > 0) {
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(i32)sw, (i32)sh, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {x0, y0, 0};
    blit.dstOffsets[1] = {x1, y1, 1};
    // At equal size, nearest filtering copies texels exactly; linear is for real scaling. A
    // 1280-wide source placed from 10 to 1290 counts as the same width.
    bool same = (u32)(x1 - x0) == sw && (u32)(y1 - y0) == sh;
    vkCmdBlitImage(d->cmd, bb->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                   same ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
  }
  gpu_vk_image_barrier(d->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
  b.transition.before = GPU_STATE_COPY_SOURCE;
  b.transition.after = GPU_STATE_PRESENT;
  gpu_vk_record_barriers(d->cmd, 1, &b);
}

VkSemaphore gpu_vk_swapchain_wait_semaphore(void) {
  GpuDevice* d = g_gpu;
  // Null when the frame has no image, so the submission must leave the wait out. Ask before
  // gpu_vk_swapchain_present, which clears the index.
  return d->swapchain && d->acquired_index != GPU_INVALID_INDEX ? d->acquire_semaphores[d->frame_slot] : VK_NULL_HANDLE;
}

VkSemaphore gpu_vk_swapchain_signal_semaphore(void) {
  GpuDevice* d = g_gpu;
  // The submission signals this semaphore and gpu_vk_swapchain_present waits on the same one,
  // chosen by image index.
  return d->swapchain && d->acquired_index != GPU_INVALID_INDEX ? d->present_semaphores[d->acquired_index] : VK_NULL_HANDLE;
}

void gpu_vk_swapchain_present(void) {
  GpuDevice* d = g_gpu;
  if (!d->swapchain || d->acquired_index == GPU_INVALID_INDEX) return;
  u32 index = d->acquired_index;
  // Cleared before anything can fail, so every way out lets the next frame acquire again. The
  // local copy is what the present call points to.
  d->acquired_index = GPU_INVALID_INDEX;
  if (d->lost) return;
  VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &d->present_semaphores[index];
  pi.swapchainCount = 1;
  pi.pSwapchains = &d->swapchain;
  pi.pImageIndices = &index;
  VkResult r = GPU_VK_CALL("vkQueuePresentKHR", vkQueuePresentKHR(d->queue, &pi));
  if (r == VK_SUCCESS) {
    d->frames_presented++;
  } else if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
    // A suboptimal present did reach the screen and is counted; an out-of-date one did not. Both
    // lead to a remake.
    d->frames_presented += r == VK_SUBOPTIMAL_KHR ? 1 : 0;
    gpu_vk_swapchain_recreate("vkCreateSwapchainKHR after a changed surface");
  } else if (r == VK_ERROR_SURFACE_LOST_KHR) {
    gpu_vk_swapchain_unusable("vkQueuePresentKHR", r);
  } else {
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_end_frame: vkQueuePresentKHR failed", gpu_vk_result_name(r), fmt_hex((u32)r));
    gpu_vk_lost_result(r);
    return;
  }
  // Vsync suspended or resumed since the swapchain was made: remade with the mode now wanted.
  if (!d->lost && (u32)gpu_vk_wanted_present_mode() != d->swapchain_mode)
    gpu_vk_swapchain_recreate("vkCreateSwapchainKHR for a vsync change");
}

// ---------------------------------------------------------------------------------------------
// Public calls

// Waits for every frame in flight, then remakes the back buffers at the size (and the window's
// swapchain at its surface's extent). Returns 0 and keeps the old buffers when they cannot be made.
static u32 gpu_vk_resize_buffers(u32 width, u32 height) {
  GpuDevice* d = g_gpu;
  // The descriptor entries are about to be rewritten in place, so no submitted frame may still be
  // running. The wait can itself reveal a lost device, hence the check after it.
  gpu_wait_fence(d->fence_value);
  if (d->lost) return 0;
  GpuResource* old[GPU_FRAME_SLOTS + 1];
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) old[i] = d->back_buffers[i];
  old[GPU_FRAME_SLOTS] = d->depth_buffer;
  u32 old_index = d->back_buffer_index;
  const char* call = "";
  VkResult r = gpu_vk_make_back_buffers(width, height, true, &call, nullptr);
  if (r != VK_SUCCESS) {
    // Restores the pointers, the index and the view entries together, since all of them must
    // describe the same set of images.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) d->back_buffers[i] = old[i];
    d->depth_buffer = old[GPU_FRAME_SLOTS];
    d->back_buffer_index = old_index;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) *gpu_vk_descriptor_entry(&d->rtv, d->back_buffer_rtv[i]) = old[i]->view_srgb;
    *gpu_vk_descriptor_entry(&d->dsv, d->depth_dsv) = old[GPU_FRAME_SLOTS]->view;
    const char* meaning = gpu_vk_result_meaning(r);
    LOG_ERROR("gpu", "gpu_resize_swapchain: the buffers at %x% failed: % (0x%)%%; staying at %x%", width, height, gpu_vk_result_name(r),
              fmt_hex((u32)r), meaning ? " -- " : "", meaning ? meaning : "", d->buffer_width, d->buffer_height);
    return 0;
  }
  // The old set goes only once the new one exists, so a resize briefly needs memory for both.
  for (GpuResource* o : old) gpu_vk_release_resource(o);
  d->buffer_width = width;
  d->buffer_height = height;
  if (d->swapchain) {
    r = gpu_vk_swapchain_create();
    // Only a lost surface fails the resize here. A zero-sized window, for example, keeps its
    // present swapchain while the new back buffers stand.
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
      gpu_vk_swapchain_unusable("vkCreateSwapchainKHR after a resize", r);
      return 0;
    }
  }
  if (d->surface_flag) d->comp_dirty = 1;
  return 1;
}

u32 gpu_resize_swapchain(u32 width, u32 height) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  // These cases count as success because there is nothing to do; 0 is kept for a missing device, a
  // call inside a frame and a failed remake.
  if (d->lost || !width || !height || (width == d->width && height == d->height) || !d->back_buffers[0]) return 1;
  if (d->in_frame) {
    LOG_ERROR("gpu", "gpu_resize_swapchain: called inside a frame; the buffers stay at %x%", d->width, d->height);
    return 0;
  }
  u32 bw = width, bh = height;
  if (d->surface_flag) {
    // A size that fits needs no GPU wait and no new images: with 1920x1080 buffers, a request for
    // 1280x720 changes only the render size.
    if (width <= d->buffer_width && height <= d->buffer_height) {
      d->width = width;
      d->height = height;
      d->comp_dirty = 1;
      return 1;
    }
    // Each side grows on its own and never shrinks: 1920x1080 buffers and a request for 1600x1200
    // give 1920x1200.
    bw = d->buffer_width > width ? d->buffer_width : width;
    bh = d->buffer_height > height ? d->buffer_height : height;
  }
  // The render size is changed only after the buffers exist, so a failure leaves it matching the
  // old ones.
  if (!gpu_vk_resize_buffers(bw, bh)) return 0;
  d->width = width;
  d->height = height;
  return 1;
}

void gpu_swapchain_reserve(u32 width, u32 height) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->surface_flag || !d->back_buffers[0]) return;
  if (d->buffer_width >= width && d->buffer_height >= height) return;
  // Grows the buffers ahead of time so later resizes take the quick path above. The render size is
  // untouched, and a failure keeps the old buffers.
  gpu_vk_resize_buffers(d->buffer_width > width ? d->buffer_width : width, d->buffer_height > height ? d->buffer_height : height);
}

void gpu_swapchain_set_composition(f32 x, f32 y, u32 display_width, u32 display_height) {
  GpuDevice* d = g_gpu;
  if (!d || !d->surface_flag) return;
  // Repeating the same placement must not mark it dirty; recording a present for a composition
  // surface clears the mark.
  if (d->comp_x == x && d->comp_y == y && d->comp_width == display_width && d->comp_height == display_height) return;
  d->comp_x = x;
  d->comp_y = y;
  d->comp_width = display_width;
  d->comp_height = display_height;
  d->comp_dirty = 1;
}

bool gpu_set_present_interval(u32 refreshes) {
  GpuDevice* d = g_gpu;
  if (!d || !d->vsync || d->headless) return false;
  // Held between 1 and 4 refreshes: 0 becomes 1 and 7 becomes 4.
  d->present_interval = refreshes < 1 ? 1 : refreshes > 4 ? 4 : refreshes;
  return true;
}

// X11 reports no present statistics: nothing is measured.
u32 gpu_present_interval(void) { return g_gpu ? g_gpu->measured_interval : 0; }

void gpu_suspend_vsync(u32 suspend) {
  GpuDevice* d = g_gpu;
  // Only the wish is stored. The swapchain changes mode at the end of a later
  // gpu_vk_swapchain_present, when no image is acquired.
  if (d && !d->lost) d->vsync_suspended = suspend ? 1 : 0;
}

bool gpu_vsync_available(void) {
  GpuDevice* d = g_gpu;
  // Stays true while vsync is suspended, as it tests the setting and not the suspension.
  return d && d->swapchain && d->vsync;
}

// The handle changes whenever the swapchain is remade, so callers should ask again rather than
// keep it. It is 0 without a device or with offscreen buffers only.
u64 gpu_native_swapchain(void) { return g_gpu ? (u64)g_gpu->swapchain : 0; }

u32 gpu_frame_open(void) { return g_gpu && g_gpu->in_frame ? 1 : 0; }
