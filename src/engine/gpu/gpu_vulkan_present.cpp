// The present as a program of the layer's own: a full-screen triangle that reads the back buffer
// and writes the window's image. The copy engine's scaled blit would do the same; drawing keeps the
// present on the path every frame's passes already take, and on drivers whose blit shares state
// with the last draw (lavapipe rebuilds its blit from the bound graphics state, which a large
// texture table overruns) it is the only safe one. Pipelines are made on first need for the
// swapchain's format; the source is read through a push descriptor.
#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

static const u32 g_gpu_present_vs[] = {
#include "msaa_resolve.vert.inc"
};
static const u32 g_gpu_present_fs[] = {
#include "present.frag.inc"
};

static VkPipeline gpu_vk_present_pipeline(VkFormat format) {
  GpuDevice* d = g_gpu;
  if (d->present_pipeline && d->present_pipeline_format == (u32)format) return d->present_pipeline;
  if (d->present_failed) return VK_NULL_HANDLE;
  if (!d->present_layout) {
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    si.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    si.bindingCount = 1;
    si.pBindings = &b;
    if (vkCreateDescriptorSetLayout(d->device, &si, nullptr, &d->present_set_layout) != VK_SUCCESS) d->present_set_layout = VK_NULL_HANDLE;
    VkPushConstantRange pc = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 24};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 1;
    li.pSetLayouts = &d->present_set_layout;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pc;
    if (!d->present_set_layout || vkCreatePipelineLayout(d->device, &li, nullptr, &d->present_layout) != VK_SUCCESS) {
      d->present_layout = VK_NULL_HANDLE;
      d->present_failed = 1;
      LOG_ERROR("gpu", "vulkan: the present program's layout could not be made; presenting with the copy engine");
      return VK_NULL_HANDLE;
    }
  }
  if (d->present_pipeline) vkDestroyPipeline(d->device, d->present_pipeline, nullptr);
  d->present_pipeline = gpu_vk_own_pipeline(g_gpu_present_vs, sizeof(g_gpu_present_vs), g_gpu_present_fs, sizeof(g_gpu_present_fs),
                                             d->present_layout, format, nullptr);
  d->present_pipeline_format = (u32)format;
  if (!d->present_pipeline) {
    d->present_failed = 1;
    LOG_ERROR("gpu", "vulkan: the present pipeline could not be made (format %); presenting with the copy engine", (u32)format);
  }
  return d->present_pipeline;
}

bool gpu_vk_present_draw(GpuResource* bb, u32 src_width, u32 src_height, i32 x0, i32 y0, i32 x1, i32 y1, bool clear) {
  GpuDevice* d = g_gpu;
  VkImageView view = d->swapchain_views[d->acquired_index];
  if (!view || !bb->view) return false;
  VkPipeline pipeline = gpu_vk_present_pipeline((VkFormat)d->swapchain_format);
  if (!pipeline) return false;
  VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = view;
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {d->swapchain_width, d->swapchain_height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  vkCmdBeginRendering(d->cmd, &ri);
  // The placement may reach past the image: the scissor keeps the draw inside it.
  i32 sx0 = x0 > 0 ? x0 : 0, sy0 = y0 > 0 ? y0 : 0;
  i32 sx1 = x1 < (i32)d->swapchain_width ? x1 : (i32)d->swapchain_width;
  i32 sy1 = y1 < (i32)d->swapchain_height ? y1 : (i32)d->swapchain_height;
  if (sx1 > sx0 && sy1 > sy0) {
    bool same = (u32)(x1 - x0) == src_width && (u32)(y1 - y0) == src_height;
    VkDescriptorImageInfo image = {d->samplers[same ? 3 : 1], bb->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image;
    f32 constants[6] = {(f32)x0, (f32)y0, (f32)(x1 - x0), (f32)(y1 - y0), (f32)src_width / (f32)bb->width,
                        (f32)src_height / (f32)bb->height};
    VkViewport vp = {(f32)x0, (f32)y0, (f32)(x1 - x0), (f32)(y1 - y0), 0, 1};
    VkRect2D sc = {{sx0, sy0}, {(u32)(sx1 - sx0), (u32)(sy1 - sy0)}};
    vkCmdBindPipeline(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d->present_layout, 0, 1, &w);
    vkCmdPushConstants(d->cmd, d->present_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(constants), constants);
    vkCmdSetViewport(d->cmd, 0, 1, &vp);
    vkCmdSetScissor(d->cmd, 0, 1, &sc);
    vkCmdDraw(d->cmd, 3, 1, 0, 0);
  }
  vkCmdEndRendering(d->cmd);
  // The engine's own bindings are bound again by the next pipeline.
  d->current_pipeline = 0;
  gpu_vk_bind_bindless(true);
  return true;
}

void gpu_vk_present_shutdown(void) {
  GpuDevice* d = g_gpu;
  if (d->present_pipeline) vkDestroyPipeline(d->device, d->present_pipeline, nullptr);
  if (d->present_layout) vkDestroyPipelineLayout(d->device, d->present_layout, nullptr);
  if (d->present_set_layout) vkDestroyDescriptorSetLayout(d->device, d->present_set_layout, nullptr);
  d->present_pipeline = VK_NULL_HANDLE;
  d->present_layout = VK_NULL_HANDLE;
  d->present_set_layout = VK_NULL_HANDLE;
  d->present_failed = 0;
}
