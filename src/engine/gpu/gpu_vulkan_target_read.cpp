// Reading a render target back: the first colour of a target (the current back buffer for the
// default target; the first view of a layered one) copied into a readback buffer inside the
// frame, read after its fence.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

u32 gpu_queue_target_read(GpuRenderTarget target, GpuBuffer buffer) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  if (!d->in_frame || d->in_pass) {
    LOG_ERROR("gpu", "gpu_queue_target_read: inside a frame and outside passes only");
    return 0;
  }
  GpuResource* image = nullptr;
  u32* state = nullptr;
  u32 present = GPU_STATE_PRESENT;
  u32 width = 0, height = 0;
  if (target == gpu_get_default_render_target()) {
    image = d->back_buffers[d->back_buffer_index];
    state = &present;
    GpuExtent e = gpu_get_render_target_extent(target, 0);
    width = (u32)e.width, height = (u32)e.height;
  } else if (GpuRenderTargetRecord* rt = gpu_vk_target(target)) {
    bool rgba8 = rt->formats[0] == GPU_TEXTURE_FORMAT_RGBA8 || rt->formats[0] == GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    if (rt->depth_only || rt->transient || !rgba8) {
      LOG_ERROR("gpu", "gpu_queue_target_read: '%' has no RGBA8 colour to read", rt->name);
      return 0;
    }
    bool msaa = rt->sample_count > 1;
    image = msaa ? rt->resolve[0] : rt->color[0];
    state = msaa ? &rt->resolve_state[0] : &rt->color_state[0];
    width = rt->width, height = rt->height;
  }
  if (!image || !width || !height) {
    LOG_ERROR("gpu", "gpu_queue_target_read: no target to read");
    return 0;
  }
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b || !b->readback || (u64)b->size < (u64)width * height * 4) {
    LOG_ERROR("gpu", "gpu_queue_target_read: the buffer needs allow_readback and % bytes", (u64)width * height * 4);
    return 0;
  }
  gpu_vk_transition_whole(d->cmd, image, *state, GPU_STATE_COPY_SOURCE);
  VkBufferImageCopy c = {};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(d->cmd, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b->readback->buffer, 1, &c);
  gpu_vk_transition_whole(d->cmd, image, GPU_STATE_COPY_SOURCE, *state);
  // The host reads the readback buffer after the fence: make the copy visible to it.
  gpu_vk_host_read_barrier(d->cmd);
  b->readback_fence = d->fence_value + 1;
  return 1;
}
