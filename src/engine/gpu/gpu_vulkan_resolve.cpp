// The multisampled-colour resolve as a program of the layer's own: a full-screen triangle whose
// fragments average their pixel's samples into the single-sample image, one scope per layer.
// Pipelines are made on first need per format; the source is read through a push descriptor. Integer formats keep the copy engine's resolve (one
// sample), which the program's float average could not represent.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// The program's SPIR-V words come from a generated include, and sizeof on the array gives the byte
// size that shader module creation asks for.
static const u32 g_gpu_resolve_vs[] = {
#include "msaa_resolve.vert.inc"
};
static const u32 g_gpu_resolve_fs[] = {
#include "msaa_resolve.frag.inc"
};

// Makes the set layout and the pipeline layout shared by the resolve pipelines, once per device.
// resolve_layout is set last and doubles as the mark that both exist.
static bool gpu_vk_resolve_layout(void) {
  GpuDevice* d = g_gpu;
  if (d->resolve_layout) return true;
  // The sampler is built into the layout, which is why the descriptor pushed in
  // gpu_vk_resolve_color leaves its sampler null.
  VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, &d->samplers[3]};
  VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // With this flag the source image is written straight into the command buffer at each resolve,
  // and no descriptor pool or set has to be managed.
  si.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  si.bindingCount = 1;
  si.pBindings = &b;
  if (vkCreateDescriptorSetLayout(d->device, &si, nullptr, &d->resolve_set_layout) != VK_SUCCESS) {
    d->resolve_set_layout = VK_NULL_HANDLE;
    return false;
  }
  // Eight bytes for two 32-bit integers, the sample count and the source layer, pushed again for
  // every layer drawn.
  VkPushConstantRange pc = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = 1;
  li.pSetLayouts = &d->resolve_set_layout;
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &pc;
  if (vkCreatePipelineLayout(d->device, &li, nullptr, &d->resolve_layout) != VK_SUCCESS) {
    d->resolve_layout = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// A full-screen-triangle pipeline of the layer's own: one colour attachment of `format`, no depth,
// no blending, viewport and scissor dynamic; `fs_constants`, when given, the fragment program's
// specialization constants.
VkPipeline gpu_vk_own_pipeline(const u32* vs, u64 vs_size, const u32* fs, u64 fs_size, VkPipelineLayout layout, VkFormat format,
                               const VkSpecializationInfo* fs_constants) {
  // Returns null when a module or the pipeline cannot be made. The caller owns the pipeline and
  // has to destroy it.
  GpuDevice* d = g_gpu;
  VkShaderModule modules[2] = {};
  const u32* code[2] = {vs, fs};
  u64 sizes[2] = {vs_size, fs_size};
  for (u32 k = 0; k < 2; k++) {
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = sizes[k];
    mi.pCode = code[k];
    // A failed module is set to null, so the check below skips the pipeline and the clean-up at
    // the end destroys only what was made.
    if (vkCreateShaderModule(d->device, &mi, nullptr, &modules[k]) != VK_SUCCESS) modules[k] = VK_NULL_HANDLE;
  }
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (modules[0] && modules[1]) {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = modules[0];
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = modules[1];
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = fs_constants;
    // No vertex buffers are declared: the vertex program has to work out its positions by itself,
    // from the vertex index.
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // The pipeline draws into a single-sample image; the samples of a multisampled source are read
    // in the fragment program, not by the rasterizer.
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState blend = {};
    // Writes red, green, blue and alpha. Blending is off in the zeroed structure, so the program's
    // output replaces the pixel.
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    // There is no render pass object: with dynamic rendering the attachment format is given here
    // and has to match the view the scope draws into.
    VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gi.pNext = &ri;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = layout;
    if (vkCreateGraphicsPipelines(d->device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline) != VK_SUCCESS) pipeline = VK_NULL_HANDLE;
  }
  // Modules are needed only while the pipeline is being created, so they go on success and on
  // failure alike.
  for (VkShaderModule m : modules)
    if (m) vkDestroyShaderModule(d->device, m, nullptr);
  return pipeline;
}

// The resolve pipeline of a destination format and a source sample count: the count is the
// program's constant 0, so that the program's sample loop has a known length (a software
// rasterizer then runs it unrolled instead of as a loop under a lane mask).
static VkPipeline gpu_vk_resolve_pipeline(VkFormat format, u32 samples) {
  // Pipelines are cached by destination format and sample count together, so one format resolved
  // from 2 and from 4 samples takes two entries.
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < d->resolve_pipeline_count; i++)
    if (d->resolve_pipelines[i].format == (u32)format && d->resolve_pipelines[i].samples == samples) return d->resolve_pipelines[i].pipeline;
  // Null sends gpu_vk_resolve_color to vkCmdResolveImage, so a full table or a missing layout
  // changes the method and does not stop the resolve.
  if (d->resolve_pipeline_count == GPU_RESOLVE_PIPELINES_MAX || !gpu_vk_resolve_layout()) return VK_NULL_HANDLE;
  const i32 count = (i32)samples;
  // Maps specialization constant 0 to the four bytes at offset 0 of the data, which is the signed
  // sample count.
  const VkSpecializationMapEntry entry = {0, 0, sizeof(count)};
  const VkSpecializationInfo constants = {1, &entry, sizeof(count), &count};
  VkPipeline pipeline = gpu_vk_own_pipeline(g_gpu_resolve_vs, sizeof(g_gpu_resolve_vs), g_gpu_resolve_fs, sizeof(g_gpu_resolve_fs),
                                            d->resolve_layout, format, &constants);
  // The failure is not stored, so the next resolve of this format and count tries to build the
  // pipeline again.
  if (!pipeline) {
    LOG_ERROR("gpu", "vulkan: the msaa colour resolve pipeline could not be made (format %, % samples)", (u32)format, samples);
    return VK_NULL_HANDLE;
  }
  d->resolve_pipelines[d->resolve_pipeline_count++] = {(u32)format, samples, pipeline};
  return pipeline;
}

// Resolves the first `views` layers of `src` into `dst`, moving both images to the states it
// needs. It records barriers and opens scopes directly on the command buffer, so it has to be
// called outside a rendering scope. False means that the source view could not be made.
bool gpu_vk_resolve_color(GpuResource* src, u32* src_state, GpuResource* dst, GpuTexture dst_texture, u32* dst_state, u32 views,
                          bool integer) {
  GpuDevice* d = g_gpu;
  VkPipeline pipeline = integer ? VK_NULL_HANDLE : gpu_vk_resolve_pipeline(dst->format, src->samples);
  if (!pipeline) {
    // Integer formats (or no program): the copy engine's resolve.
    gpu_vk_batch_begin();
    // Both moves are gathered into one batch, which has to be submitted before the resolve: the
    // command below names the transfer layouts that the images are in only after it.
    gpu_vk_target_move(src, 0, src_state, GPU_STATE_RESOLVE_SOURCE, GPU_ACCESS_NONE, false);
    gpu_vk_target_move(dst, dst_texture, dst_state, GPU_STATE_RESOLVE_DEST, GPU_ACCESS_COPY_DEST, true);
    gpu_vk_batch_submit();
    VkImageResolve region = {};
    // Mip 0 and layers 0 to views - 1 on both sides, so a single command covers them; the extent
    // is taken from the source.
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, views};
    region.extent = {src->width, src->height, 1};
    vkCmdResolveImage(d->cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    return true;
  }
  // The source as a multisampled array (one view of every layer), made once per image.
  if (!src->resolve_view) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = src->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    vi.format = src->format;
    // Spans every layer of the source, so the view does not depend on `views` and can serve later
    // calls; the layer to read is pushed as a constant.
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, src->layer_count};
    if (vkCreateImageView(d->device, &vi, nullptr, &src->resolve_view) != VK_SUCCESS) {
      src->resolve_view = VK_NULL_HANDLE;
      // Left before any barrier is recorded, so the states of both images are still the ones the
      // caller passed in.
      return false;
    }
  }
  gpu_vk_batch_begin();
  gpu_vk_target_move(src, 0, src_state, GPU_STATE_PIXEL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  // The destination is drawn to here, not copied to, so it goes to the render target state, while
  // the source becomes readable by the fragment program.
  gpu_vk_target_move(dst, dst_texture, dst_state, GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET, true);
  gpu_vk_batch_submit();
  // One scope per layer, into a one-layer view of the destination.
  if (!dst->layer_views) {
    // The same per-layer array that gpu_vk_layer_view uses, sized by the image's layer count and
    // cleared so that null means not made yet.
    dst->layer_views = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * dst->layer_count);
    memset(dst->layer_views, 0, sizeof(VkImageView) * dst->layer_count);
  }
  VkDescriptorImageInfo image = {VK_NULL_HANDLE, src->resolve_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &image;
  // Positive height, unlike the engine's own viewports: the image is not flipped, and a
  // destination pixel lines up with the source pixel at the same position.
  VkViewport vp = {0, 0, (f32)dst->width, (f32)dst->height, 0, 1};
  VkRect2D sc = {{0, 0}, {dst->width, dst->height}};
  for (u32 layer = 0; layer < views && layer < dst->layer_count; layer++) {
    if (!dst->layer_views[layer]) {
      VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = dst->image;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = dst->format;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
      if (vkCreateImageView(d->device, &vi, nullptr, &dst->layer_views[layer]) != VK_SUCCESS) dst->layer_views[layer] = VK_NULL_HANDLE;
    }
    // Without a view there is nothing to draw into, so this layer is passed over and the loop goes
    // on with the next.
    if (!dst->layer_views[layer]) continue;
    VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = dst->layer_views[layer];
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old contents need not be loaded, because the triangle covers the whole render area and
    // replaces every pixel.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = sc;
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    vkCmdBeginRendering(d->cmd, &ri);
    vkCmdBindPipeline(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d->resolve_layout, 0, 1, &w);
    // The layer picks the slice of the source array that matches this destination view: layer 1 of
    // a 4-sample image pushes {4, 1}.
    i32 constants[2] = {(i32)src->samples, (i32)layer};
    vkCmdPushConstants(d->cmd, d->resolve_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8, constants);
    vkCmdSetViewport(d->cmd, 0, 1, &vp);
    vkCmdSetScissor(d->cmd, 0, 1, &sc);
    // Three vertices with no buffer bound make the one triangle that covers the viewport.
    vkCmdDraw(d->cmd, 3, 1, 0, 0);
    vkCmdEndRendering(d->cmd);
  }
  // The engine's own bindings are bound again by the next pipeline.
  d->current_pipeline = 0;
  // The resolve put its own set at index 0 under another layout, where the bindless set belongs,
  // so that set is bound again. With current_pipeline cleared, gpu_draw and gpu_draw_indexed skip
  // their work until a pipeline is bound.
  gpu_vk_bind_bindless(true);
  return true;
}

// Destroys the cached pipelines and then the layouts they were made with. The GPU must have
// finished with them by then. The image views made above are stored in their resources and are not
// touched here.
void gpu_vk_resolve_shutdown(void) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < d->resolve_pipeline_count; i++) vkDestroyPipeline(d->device, d->resolve_pipelines[i].pipeline, nullptr);
  d->resolve_pipeline_count = 0;
  if (d->resolve_layout) vkDestroyPipelineLayout(d->device, d->resolve_layout, nullptr);
  if (d->resolve_set_layout) vkDestroyDescriptorSetLayout(d->device, d->resolve_set_layout, nullptr);
  // Null handles and a zero count bring back the starting state, so the layouts would be made
  // again on the next need and a second shutdown does nothing.
  d->resolve_layout = VK_NULL_HANDLE;
  d->resolve_set_layout = VK_NULL_HANDLE;
}
