// Render pipelines made at once from SPIR-V: the layout of their declarations, the fixed-function
// state on dynamic rendering (dynamic viewport and scissor, depth clip off = depth clamp,
// wireframe = line polygons, the truncated depth bias, write mask 0x10 = no channel, no targets =
// one sRGB back-buffer target), application and destruction.
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_vulkan_pipeline_record.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// The position in the table is the description's number, so the order must follow the engine's
// compare constants. A zeroed description has 0 here and so compares with GREATER, where the
// larger depth value is the nearer one. Numbers past 7 fall back to the same operation and do not
// read outside the table.
VkCompareOp gpu_vk_compare_op(u32 c) {
  static const VkCompareOp table[8] = {VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_EQUAL,
                                       VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS, VK_COMPARE_OP_NOT_EQUAL,
                                       VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
  return c < 8 ? table[c] : VK_COMPARE_OP_GREATER;
}

// Indexed by the GPU_BLEND_ numbers, so a new factor has to go at the same place in both lists.
// Numbers from 10 up become ONE, which lets that side of the blend through unscaled.
VkBlendFactor gpu_vk_blend_factor(u32 f) {
  static const VkBlendFactor table[10] = {VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
                                          VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                          VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                          VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                          VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};
  return f < 10 ? table[f] : VK_BLEND_FACTOR_ONE;
}

// Only the two subtracting operations are picked out; any other number, a zeroed field included,
// adds.
VkBlendOp gpu_vk_blend_op(u32 op) {
  return op == GPU_BLEND_OP_SUBTRACT ? VK_BLEND_OP_SUBTRACT : op == GPU_BLEND_OP_REVERSE_SUBTRACT ? VK_BLEND_OP_REVERSE_SUBTRACT : VK_BLEND_OP_ADD;
}

// Unlisted formats read as four normalized bytes, so an attribute with a number this switch does
// not know takes 4 bytes from the vertex.
VkFormat gpu_vk_vertex_format(u32 f) {
  switch (f) {
    case GPU_VERTEX_FORMAT_FLOAT2: return VK_FORMAT_R32G32_SFLOAT;
    case GPU_VERTEX_FORMAT_FLOAT3: return VK_FORMAT_R32G32B32_SFLOAT;
    case GPU_VERTEX_FORMAT_FLOAT4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case GPU_VERTEX_FORMAT_UINT: return VK_FORMAT_R32_UINT;
    default: return VK_FORMAT_R8G8B8A8_UNORM;
  }
}

// Unlisted numbers give 32-bit float depth without stencil. The result has to agree with the depth
// format of the pass the pipeline is used in, since dynamic rendering matches them by format.
static VkFormat gpu_vk_depth_format(u32 f) {
  switch (f) {
    case GPU_DEPTH_FORMAT_D16_UNORM: return VK_FORMAT_D16_UNORM;
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return VK_FORMAT_D24_UNORM_S8_UINT;
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    default: return VK_FORMAT_D32_SFLOAT;
  }
}

// With these factors the result is source * 0 + destination * 1 for colour and alpha alike: a
// target holding 0.4 still holds 0.4. A disabled blend does not count, because then the source
// replaces the destination.
static bool gpu_blend_keeps_destination(const GpuBlendState* b) {
  return b->enabled && b->src_factor == GPU_BLEND_ZERO && b->src_factor_alpha == GPU_BLEND_ZERO && b->dst_factor == GPU_BLEND_ONE &&
         b->dst_factor_alpha == GPU_BLEND_ONE && b->op == GPU_BLEND_OP_ADD && b->op_alpha == GPU_BLEND_OP_ADD;
}

// Gives write mask 0x10 to targets the fragment program has no output for and to targets whose
// blend leaves them as they are. An fs_output_mask of 0 means the outputs are not known and
// excludes nothing. With mask 5 and three targets, targets 0 and 2 are declared and target 1 gets
// 0x10. A second run changes nothing more.
void gpu_pipeline_desc_normalize_write_masks(GpuPipelineDesc* d) {
  if (d->color_write_disabled) return;
  // A description without colour attachments still draws to the back buffer, so target 0 is looked
  // at too.
  u32 targets = d->color_attachment_count ? d->color_attachment_count : 1;
  if (targets > 8) targets = 8;
  for (u32 i = 0; i < targets; i++) {
    const GpuBlendState* b = d->independent_blend ? &d->blend_attachments[i] : &d->blend;
    bool unwritten = d->fs_output_mask && !(d->fs_output_mask & (1u << i));
    if (!unwritten && !gpu_blend_keeps_destination(b)) continue;
    if (!d->independent_blend) {
      // Turning on independent_blend makes the build read blend_attachments, so the shared state
      // is copied to all eight entries first. Without the copy the other targets would lose their
      // blending.
      for (u32 k = 0; k < 8; k++) d->blend_attachments[k] = d->blend;
      d->independent_blend = 1;
    }
    d->color_write_mask[i] = 0x10;
  }
}

void gpu_pipeline_blend_masks(GpuPipelineDesc* d) { gpu_pipeline_desc_normalize_write_masks(d); }

// Prepares a description for n views. It returns false, with the description untouched, when the
// program neither reads the view index nor brings multiview code. Counts of 0 and 1 are both
// stored as 0, so that one view has a single form.
bool gpu_pipeline_desc_set_view_count(GpuPipelineDesc* d, u32 n) {
  if (n < 2) {
    d->view_count = 0;
    return true;
  }
  if (!d->uses_view_index) {
    if (!d->multiview_vs_code && !d->multiview_fs_code) return false;
    // Either stage may come without a multiview version; it then keeps its ordinary code, and only
    // the stage that differs is swapped.
    if (d->multiview_vs_code) {
      d->vs_code = d->multiview_vs_code;
      d->vs_code_len = d->multiview_vs_code_len;
    }
    if (d->multiview_fs_code) {
      d->fs_code = d->multiview_fs_code;
      d->fs_code_len = d->multiview_fs_code_len;
      // The multiview fragment program may write other targets, so its own mask takes over. A mask
      // of 0 says nothing about them and leaves the earlier one.
      if (d->multiview_fs_output_mask) d->fs_output_mask = d->multiview_fs_output_mask;
    }
    // Marks the code as already swapped, so a later call with another count only changes
    // view_count.
    d->uses_view_index = 1;
  }
  d->view_count = n;
  return true;
}

// Makes the record array on the first successful pipeline; a set base pointer tells that it
// exists. The arena has room for the full array plus 64 KB, and the array is sized once from
// max_pipelines, or from the default when that is 0.
static void gpu_vk_render_pool(void) {
  GpuDevice* d = g_gpu;
  if (d->renders.base) return;
  u32 max = d->desc.max_pipelines ? d->desc.max_pipelines : GPU_DEFAULT_MAX_PIPELINES;
  d->render_pool_arena = arena_create_loc(handle_array_memory_size(max, sizeof(GpuRenderPipelineRecord)) + KB(64), 0, __FILE__, __LINE__);
  arena_set_name(d->render_pool_arena, "gpu: render pipelines");
  arena_allocator(&d->render_pool_allocator, d->render_pool_arena);
  handle_array_init(&d->renders, 8, max, &d->render_pool_allocator);
}

// Gives null before the device or the pool exists, so callers may ask with any handle at any time
// but have to test the result.
GpuRenderPipelineRecord* gpu_vk_render(GpuPipeline p) {
  GpuDevice* d = g_gpu;
  return d && d->renders.base ? handle_array_get(&d->renders, p) : nullptr;
}

// The caller owns the module and destroys it. The length is in bytes and has to be a multiple of
// four, as Vulkan takes SPIR-V in whole words.
static VkShaderModule gpu_vk_module(const void* code, u32 len) {
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = len;
  mi.pCode = (const u32*)code;
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(g_gpu->device, &mi, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

// Numbers other than lines and points draw triangles.
static VkPrimitiveTopology gpu_vk_topology(u32 primitive) {
  return primitive == GPU_PRIMITIVE_LINES    ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
         : primitive == GPU_PRIMITIVE_POINTS ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                             : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// A SPIR-V module writes the ViewportIndex built-in: an OpDecorate (or OpMemberDecorate) BuiltIn
// ViewportIndex among its annotations (before the first function).
static bool gpu_vk_writes_viewport_index(const void* code, u32 len) {
  const u32* w = (const u32*)code;
  const u32 n = code ? len / 4 : 0;
  // The SPIR-V header takes five words, so the first instruction is at word 5.
  for (u32 i = 5; i < n;) {
    // The low half of an instruction's first word is its opcode and the high half its length in
    // words, this word included: 0x00040047 is opcode 71, OpDecorate, with 4 words.
    const u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    // A length of 0 would leave i where it is and loop forever, so a damaged module ends the
    // search here.
    if (count == 0 || op == 54) break;  // OpFunction: the annotations are behind
    // OpDecorate holds the target, the decoration and its value in words 1 to 3. The bounds are
    // tested before the reads, so an instruction cut off by the end of the code is not read past
    // it.
    if (op == 71 && count >= 4 && i + 3 < n && w[i + 2] == 11 && w[i + 3] == 10) return true;
    // OpMemberDecorate has a member index after its target, which moves the decoration and its
    // value one word on. This is the form used when the built-in is a member of an output block.
    if (op == 72 && count >= 5 && i + 4 < n && w[i + 3] == 11 && w[i + 4] == 10) return true;
    i += count;
  }
  return false;
}

// The tile kind: 0 none, 1 renders the tile's colour in stage 0, 2 reads the tile inputs.
static u32 gpu_tile_kind(const GpuPipelineDesc* p) {
  // Inside a tile pass, reading inputs or a later stage gives kind 2, and only what remains is
  // stage 0. Outside one, reading the inputs alone is enough for kind 2.
  if (p->tile_pass) return p->tile_input || p->tile_stage ? 2 : 1;
  return p->tile_input ? 2 : 0;
}

// A stage-0 tile pipeline renders into the in-tile surface (its `tile_format`) and, with
// coverage, the R8 coverage surface; pipelines reading the tile inputs, like `no_depth` ones, have
// no depth. A stage-0 pipeline without `tile_coverage` is also the coverage-free variant of one
// with it.
VkResult gpu_vk_render_build(const GpuPipelineDesc* desc, VkPipelineLayout layout, u64 key, VkPipeline* out) {
  GpuDevice* d = g_gpu;
  *out = VK_NULL_HANDLE;
  bool has_fs = desc->fs_code != nullptr;
  // A failed module is null and is not reported here; the test before vkCreateGraphicsPipelines
  // catches it, and the state in between is filled in regardless.
  VkShaderModule vs = gpu_vk_module(desc->vs_code, desc->vs_code_len);
  VkShaderModule fs = has_fs ? gpu_vk_module(desc->fs_code, desc->fs_code_len) : VK_NULL_HANDLE;
  // The include's filter-in-program constant and the program constant (stages that do not
  // declare one ignore it).
  const VkSpecializationInfo* filter = gpu_vk_program_specialization();
  // One specialization block serves both constants: the filter value is in bytes 0 to 3 of
  // spec_data and the program constant in bytes 4 to 7. The first entry is copied with its own
  // offset, so that offset has to be 0 for it to find its value.
  VkSpecializationMapEntry spec_entries[2] = {filter->pMapEntries[0], {GPU_PROGRAM_CONSTANT_ID, 4, sizeof(u32)}};
  u32 spec_data[2] = {*(const VkBool32*)filter->pData, desc->program_constant};
  const VkSpecializationInfo spec = {2, spec_entries, sizeof(spec_data), spec_data};
  VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, "main", &spec},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main", &spec}};
  // Vertex input: one buffer at slot 0.
  VkVertexInputBindingDescription vb = {0, desc->vertex_layout.stride, VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription attrs[8];
  // Attributes past the eighth are dropped, which keeps the loop inside attrs.
  u32 attr_count = desc->vertex_layout.attr_count < 8 ? desc->vertex_layout.attr_count : 8;
  for (u32 i = 0; i < attr_count; i++) {
    const GpuVertexAttr* a = &desc->vertex_layout.attrs[i];
    attrs[i] = {a->shader_location, 0, gpu_vk_vertex_format(a->format), a->offset};
  }
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // A program that declares no attributes gets no vertex buffer binding either, whatever stride
  // its layout names.
  vi.vertexBindingDescriptionCount = attr_count ? 1 : 0;
  vi.pVertexBindingDescriptions = &vb;
  vi.vertexAttributeDescriptionCount = attr_count;
  vi.pVertexAttributeDescriptions = attrs;
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = gpu_vk_topology(desc->primitive);
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // A vertex program that picks its viewport (one draw reaching several tiles) needs a pipeline
  // with every viewport: with one, the index past 0 names viewports the pipeline does not have and
  // the device draws nothing there. gpu_set_viewports fills all GPU_MAX_VIEWPORTS of them.
  const bool indexed = d->multi_viewport && gpu_vk_writes_viewport_index(desc->vs_code, desc->vs_code_len);
  // Viewports and scissors are dynamic, so only their number is fixed here and the rectangles come
  // from commands. Vulkan wants the two counts equal, and allows more than one only with the
  // multi-viewport feature, which is why indexed also asks the device.
  vp.viewportCount = indexed ? GPU_MAX_VIEWPORTS : 1;
  vp.scissorCount = vp.viewportCount;
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // Clamping depth also turns off clipping at the near and far planes, which is the effect wanted.
  // On a device without the feature the flag has to stay off, and geometry is then clipped as
  // usual.
  rs.depthClampEnable = desc->depth_clip_disable && g_gpu->depth_clamp ? VK_TRUE : VK_FALSE;
  rs.polygonMode = desc->wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
  rs.cullMode = desc->cull_mode == GPU_CULL_BACK ? VK_CULL_MODE_BACK_BIT : desc->cull_mode == GPU_CULL_FRONT ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_NONE;
  // With the flipped viewport, counter-clockwise in clip space stays counter-clockwise.
  rs.frontFace = desc->face_winding == GPU_FACE_CW ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.depthBiasEnable = desc->depth_bias != 0.0f || desc->slope_scaled_depth_bias != 0.0f;
  // The cast through an integer cuts toward zero: 1.9 becomes 1 and -1.9 becomes -1. A bias of 0.5
  // switches depth bias on but adds a constant of 0, leaving only the slope part.
  rs.depthBiasConstantFactor = (f32)(i32)desc->depth_bias;
  rs.depthBiasSlopeFactor = desc->slope_scaled_depth_bias;
  // The width is not a dynamic state here, so it has to be given, and values other than 1 need a
  // device feature.
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // Vulkan's sample flags have the value of their count, so 4 samples is simply 4. That holds for
  // powers of two only; 0 stands for one sample.
  ms.rasterizationSamples = (VkSampleCountFlagBits)(desc->sample_count ? desc->sample_count : 1);
  ms.alphaToCoverageEnable = desc->alpha_to_coverage ? VK_TRUE : VK_FALSE;
  u32 tile_kind = gpu_tile_kind(desc);
  // Without depth the test and the write are both off and the depth format below is undefined,
  // whatever the description asks for.
  bool depth = !desc->no_depth && tile_kind != 2;
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = depth && desc->depth_test ? VK_TRUE : VK_FALSE;
  ds.depthWriteEnable = depth && desc->depth_write ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = gpu_vk_compare_op(desc->depth_compare);
  // Three cases: writes disabled gives no target, a count of 0 gives the one back-buffer target,
  // and otherwise the count holds, up to 8.
  u32 targets = desc->color_write_disabled ? 0 : desc->color_attachment_count ? desc->color_attachment_count : 1;
  if (targets > 8) targets = 8;
  // Comes last because a stage-0 tile pipeline has its own surfaces: target 0 is the in-tile
  // colour and target 1 the coverage. The attachment count and the disabled flag of the
  // description do not matter to it.
  if (tile_kind == 1) targets = desc->tile_coverage ? 2 : 1;
  VkPipelineColorBlendAttachmentState blend[8] = {};
  VkFormat formats[8];
  for (u32 i = 0; i < targets; i++) {
    const GpuBlendState* b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
    blend[i].blendEnable = b->enabled ? VK_TRUE : VK_FALSE;
    blend[i].srcColorBlendFactor = gpu_vk_blend_factor(b->src_factor);
    blend[i].dstColorBlendFactor = gpu_vk_blend_factor(b->dst_factor);
    blend[i].colorBlendOp = gpu_vk_blend_op(b->op);
    blend[i].srcAlphaBlendFactor = gpu_vk_blend_factor(b->src_factor_alpha);
    blend[i].dstAlphaBlendFactor = gpu_vk_blend_factor(b->dst_factor_alpha);
    blend[i].alphaBlendOp = gpu_vk_blend_op(b->op_alpha);
    u8 m = desc->color_write_mask[i];
    // A zeroed mask means all channels, so 0 becomes 0xF. Since 0 is taken, writing nothing needs
    // a value of its own, bit 0x10. A mask of 7 writes red, green and blue and keeps alpha.
    blend[i].colorWriteMask = m == 0 ? 0xF : (m & 0x10) ? 0 : (m & 0xF);
    formats[i] = desc->color_attachment_count ? gpu_vk_format(gpu_texture_format_native(desc->color_formats[i])) : VK_FORMAT_R8G8B8A8_SRGB;
    // Replaces the description's format, which names the attachments outside the tile and not the
    // in-tile surfaces.
    if (tile_kind == 1) formats[i] = i == 0 ? gpu_vk_format(gpu_texture_format_native(desc->tile_format)) : VK_FORMAT_R8_UNORM;
  }
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = targets;
  cb.pAttachments = blend;
  VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dyn;
  u32 views = desc->view_count > 1 ? desc->view_count : 1;
  VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  // One bit for each view: two views give (1 << 2) - 1 = 3. A single view uses 0, which turns
  // multiview off, and not 1, which would be multiview with one view. The pass has to use the same
  // mask.
  ri.viewMask = views > 1 ? (1u << views) - 1 : 0;
  ri.colorAttachmentCount = targets;
  ri.pColorAttachmentFormats = formats;
  // An undefined format declares that the pipeline uses no depth attachment.
  ri.depthAttachmentFormat = depth ? gpu_vk_depth_format(desc->depth_format) : VK_FORMAT_UNDEFINED;
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // With dynamic rendering there is no render pass object, so the formats and the view mask reach
  // the driver through this chained struct.
  gi.pNext = &ri;
  gi.stageCount = has_fs ? 2 : 1;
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
  // This is the result when a shader module could not be made, as r is then not written again.
  VkResult r = VK_ERROR_INVALID_SHADER_NV;
  if (vs && (!has_fs || fs)) {
    u32 hit = 0;
    VkPipelineCache cache = gpu_vk_pipeline_cache_open(key, &hit);
    r = GPU_VK_CALL("vkCreateGraphicsPipelines", vkCreateGraphicsPipelines(d->device, cache, 1, &gi, nullptr, out));
    // Callers take a null pipeline as "not there", so a failure must not leave a value behind.
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    gpu_vk_pipeline_cache_close(cache, key, hit, r == VK_SUCCESS);
  }
  // The modules are needed only while the pipeline is being made. Each is tested alone, because
  // one may have failed where the other succeeded.
  if (vs) vkDestroyShaderModule(d->device, vs, nullptr);
  if (fs) vkDestroyShaderModule(d->device, fs, nullptr);
  return r;
}

// The job's own copy of the description and its code, for a compile thread.
static GpuCompileJob* gpu_vk_render_job(const GpuPipelineDesc* desc, VkPipelineLayout layout, u64 key, u32* out_index) {
  // Null means no job slot is free, and the caller then builds the pipeline itself.
  GpuCompileJob* job = gpu_compile_job_prepare(out_index);
  if (!job) return nullptr;
  u32 fs_len = desc->fs_code ? desc->fs_code_len : 0;
  // Both programs share one block, the vertex code first: with 1000 and 600 bytes the block has
  // 1600 and the fragment code starts at byte 1000.
  job->code_size = (u64)desc->vs_code_len + fs_len;
  job->code = (u8*)os_mem_alloc(job->code_size);
  memcpy(job->code, desc->vs_code, desc->vs_code_len);
  if (fs_len) memcpy(job->code + desc->vs_code_len, desc->fs_code, fs_len);
  // The plain copy still holds the caller's pointers, which need not outlive gpu_make_pipeline.
  // Each pointer to code or text is therefore moved to the job's block or cleared before a compile
  // thread sees it; a new pointer field in the description needs the same care.
  job->gdesc = *desc;
  job->gdesc.vs_code = job->code;
  job->gdesc.fs_code = fs_len ? job->code + desc->vs_code_len : nullptr;
  job->gdesc.name = nullptr;
  job->gdesc.debug_label = nullptr;
  job->gdesc.multiview_vs_code = job->gdesc.multiview_fs_code = nullptr;
  job->layout = layout;
  job->key = key;
  if (desc->name) {
    u32 n = cstr_len(desc->name);
    job->name = (char*)os_mem_alloc(n + 1);
    memcpy(job->name, desc->name, n + 1);
  }
  return job;
}

// A SPIR-V module declares the program constant: an OpDecorate SpecId GPU_PROGRAM_CONSTANT_ID
// among its annotations (before the first function).
static bool gpu_vk_declares_program_constant(const void* code, u32 len) {
  // Walks the instructions as gpu_vk_writes_viewport_index does. Only OpDecorate matters, as a
  // specialization constant is a plain value and not a member of a block.
  const u32* w = (const u32*)code;
  u32 n = len / 4;
  for (u32 i = 5; i < n;) {
    u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    if (count == 0 || op == 54) break;  // OpFunction: the annotations are behind
    if (op == 71 && count >= 4 && i + 3 < n && w[i + 2] == 1 && w[i + 3] == GPU_PROGRAM_CONSTANT_ID) return true;
    i += count;
  }
  return false;
}

// Works on a heap copy of the description, which the record keeps on success. The copy, the root
// signature and the Vulkan objects are released at the end unless the record has taken them over.
// Returns 0 on failure. With compile_async the handle comes back while the pipeline may still be
// in the making.
GpuPipeline gpu_make_pipeline(const GpuPipelineDesc* in) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  if (!gpu_view_count_check(in->view_count ? in->view_count : 1, "gpu_make_pipeline", in->name)) return 0;
  d->stats_running.pipelines++;
  GpuPipelineDesc* desc = (GpuPipelineDesc*)allocator_alloc(&d->heap_allocator, sizeof(GpuPipelineDesc));
  memcpy(desc, in, sizeof(*desc));
  // Done before the key and the build, so both see the final masks.
  gpu_pipeline_desc_normalize_write_masks(desc);
  GpuPipeline handle = 0;
  GpuRenderPipelineRecord rec = {};
  GpuRootSignature* sig = nullptr;
  GpuVkPipelineObjects* o = nullptr;
  const char* why = "";
  // Runs once; the loop is there so that a break from any failing step reaches the common cleanup
  // below.
  do {
    bool has_fs = desc->fs_code != nullptr;
    // Checked before anything reads the code, since the search for decorations and the layout
    // depend on real modules.
    if (!desc->vs_code || !spirv_module_check(desc->vs_code, desc->vs_code_len) ||
        (has_fs && !spirv_module_check(desc->fs_code, desc->fs_code_len))) {
      LOG_ERROR("gpu", "vulkan: pipeline shader bytecode is not a SPIR-V module");
      break;
    }
    // A program reading the program constant whose description names no value is made for the
    // device's current one: the variant the next draws bind, without a first build of every block.
    const bool reads_constant =
        has_fs && gpu_tile_kind(desc) == 0 && gpu_vk_declares_program_constant(desc->fs_code, desc->fs_code_len);
    // 0 counts as "no value named". The value has to be settled before the key is computed, and
    // the description keeps it, so gpu_vk_render_constant_state can tell which value the pipeline
    // itself was made for.
    if (reads_constant && desc->program_constant == 0) desc->program_constant = d->program_constant;
    // Needed only while the layout and the key are made; it is freed on success and failure alike.
    // The call below also fills the record's binding indices.
    sig = (GpuRootSignature*)allocator_alloc(&d->heap_allocator, sizeof(GpuRootSignature));
    gpu_vk_root_signature_render(desc, d->slot_capacity, sig, &rec.indices);
    o = (GpuVkPipelineObjects*)allocator_alloc(&d->heap_allocator, sizeof(GpuVkPipelineObjects));
    memset(o, 0, sizeof(*o));
    if (!gpu_vk_layout_create(sig, false, &o->layout, &why)) {
      LOG_ERROR("gpu", "gpu_make_pipeline: vkCreatePipelineLayout failed (%) for '%'", why, desc->name ? desc->name : "<unnamed>");
      break;
    }
    u64 key = gpu_vk_render_pipeline_key(desc, gpu_vk_root_signature_hash(sig));
    rec.key = key;
    u32 job_index = 0;
    GpuCompileJob* job = desc->compile_async ? gpu_vk_render_job(desc, o->layout.layout, key, &job_index) : nullptr;
    if (job) {
      // Stored plus one, so that 0 means no job: slot 0 is kept as 1.
      rec.job = job_index + 1;
    } else {
      // Made at once: no compile_async, or all 256 job slots busy.
      VkResult r = gpu_vk_render_build(desc, o->layout.layout, key, &o->pipeline);
      if (r != VK_SUCCESS) {
        LOG_ERROR("gpu", "gpu_make_pipeline: vkCreateGraphicsPipelines failed (% 0x%)", gpu_vk_result_name(r), fmt_hex((u32)r));
        break;
      }
    }
    rec.topology = gpu_vk_topology(desc->primitive);
    rec.sample_count = desc->sample_count ? desc->sample_count : 1;
    rec.view_count = desc->view_count > 1 ? desc->view_count : 1;
    rec.vertex_stride = desc->vertex_layout.stride;
    if (desc->name) {
      u32 n = cstr_len(desc->name);
      rec.name = (char*)allocator_alloc(&d->heap_allocator, n + 1);
      memcpy(rec.name, desc->name, n + 1);
      // A pipeline still being compiled has no object to name yet.
      if (o->pipeline) gpu_vk_set_debug_name((u64)o->pipeline, VK_OBJECT_TYPE_PIPELINE, rec.name);
    }
    // The variants made later need the code: those for other program constants, and on a device
    // that replays multiview per layer the one-view variants of a multiview pipeline.
    if (reads_constant || (d->multiview_replay && rec.view_count > 1)) {
      rec.reads_program_constant = reads_constant ? 1 : 0;
      const u32 fs_len = has_fs ? desc->fs_code_len : 0;
      rec.code = (u8*)allocator_alloc(&d->heap_allocator, (u64)desc->vs_code_len + fs_len);
      memcpy(rec.code, desc->vs_code, desc->vs_code_len);
      if (fs_len) memcpy(rec.code + desc->vs_code_len, desc->fs_code, fs_len);
      // The kept description now points at the record's copy, so a later variant build does not
      // read the caller's buffers.
      desc->vs_code = rec.code;
      desc->fs_code = has_fs ? rec.code + desc->vs_code_len : nullptr;
    }
    rec.objects = o;
    // The record owns the objects now, and the same goes for the description below. Setting the
    // locals to null keeps the cleanup after the loop from freeing them.
    o = nullptr;
    rec.desc = desc;
    desc = nullptr;
    memset(rec.frame_block, 255, sizeof(rec.frame_block));
    rec.frame_block_count = -1;
    gpu_vk_render_pool();
    handle = handle_array_alloc(&d->renders, &rec);
    if (rec.job) {
      // The job learns its handle before it is submitted, and the handle exists only once the
      // record has its place, so submitting comes last.
      d->compile->jobs[rec.job - 1].handle = handle;
      gpu_compile_submit(rec.job - 1);
    }
  } while (false);
  // Still set only when a step failed, in which case the layout goes with it.
  if (o) gpu_vk_pipeline_objects_destroy(o);
  if (sig) allocator_free(&d->heap_allocator, sig);
  if (desc) allocator_free(&d->heap_allocator, desc);
  return handle;
}

static void gpu_vk_render_poll(GpuRenderPipelineRecord* r) { gpu_vk_pipeline_record_poll(r); }

void gpu_vk_render_collect(GpuPipeline pipeline) {
  GpuRenderPipelineRecord* r = gpu_vk_render(pipeline);
  if (r) gpu_vk_render_poll(r);
}

u32 gpu_pipeline_status(GpuPipeline pipeline) { return gpu_vk_pipeline_record_status(gpu_vk_render(pipeline)); }

void gpu_destroy_pipeline(GpuPipeline pipeline) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuRenderPipelineRecord* r = gpu_vk_render(pipeline);
  if (!r) {
    LOG_WARN("gpu", "gpu_destroy_pipeline: invalid pipeline handle");
    return;
  }
  // Otherwise gpu_apply_pipeline would take a repeated handle for already bound and return early,
  // and gpu_set_program_constant would look up a destroyed pipeline.
  if (d->current_pipeline == pipeline) d->current_pipeline = 0;
  gpu_vk_pipeline_record_release(r);
  gpu_vk_pipeline_record_free_name(r->name);
  if (r->desc) allocator_free(&d->heap_allocator, r->desc);
  if (r->code) allocator_free(&d->heap_allocator, r->code);
  // Comes last, because r points into this slot and the lines above still read it.
  handle_array_free(&d->renders, pipeline);
}

// The device has to exist. gpu_destroy_pipeline is handed over as the way to release a record, so
// the leftovers go through the same steps as an ordinary destruction.
void gpu_vk_render_shutdown(void) {
  gpu_vk_pipeline_records_leaked(&g_gpu->renders, "pipeline", gpu_destroy_pipeline);
}


// A pipeline fits the open pass when views, samples and tile stage agree and the coverage target
// of a stage-0 pass is written exactly when one exists; a misfit is reported once in its life.
static bool gpu_vk_pipeline_fits_pass(GpuRenderPipelineRecord* r) {
  GpuDevice* d = g_gpu;
  const GpuPipelineDesc* p = r->desc;
  u32 kind = p ? gpu_tile_kind(p) : 0;
  u32 writes_coverage = p && kind && p->tile_coverage ? 1 : 0;
  u32 reads_coverage = p && (p->tile_input & 4) ? 1 : 0;
  // The pass may hold 0 for one view or one sample, whereas gpu_make_pipeline has already stored
  // at least 1 in the record. Without this step 0 and 1 would count as a misfit.
  u32 pass_views = d->pass.view_count ? d->pass.view_count : 1;
  u32 pass_samples = d->pass.sample_count ? d->pass.sample_count : 1;
  u32 pass_coverage = d->pass.coverage;
  // The coverage rule is one-sided. A stage-0 pass with coverage refuses a pipeline that does not
  // write it, but one without coverage accepts a pipeline that does, since gpu_apply_pipeline then
  // binds the coverage-free variant. A pipeline reading coverage needs a pass that has it.
  bool fits = r->view_count == pass_views && kind == d->tile_stage && r->sample_count == pass_samples &&
              (!(pass_coverage && d->tile_stage == 1) || writes_coverage) && (!reads_coverage || pass_coverage);
  if (!fits && !r->misfit_reported) {
    r->misfit_reported = 1;
    LOG_ERROR("gpu",
              "gpu_apply_pipeline '%': % views, % samples, tile stage % (0 = none), tile_coverage %; the pass renders % views, % samples, tile "
              "stage %, tile_coverage %; draws skipped",
              r->name ? r->name : "?", r->view_count, r->sample_count, kind, writes_coverage, pass_views, pass_samples, d->tile_stage, pass_coverage);
  }
  return fits;
}

// The coverage-free variant of a stage-0 tile pipeline with coverage, for passes without a
// coverage surface: the same state with the in-tile target only, made the first time such a pass
// applies it.
static VkPipeline gpu_vk_render_coverage_free(GpuRenderPipelineRecord* r) {
  GpuVkPipelineObjects* o = r->objects;
  if (o->coverage_free) return o->coverage_free;
  GpuPipelineDesc v = *r->desc;
  v.tile_coverage = 0;
  // The fixed constant turns the record's key into a second one, so the variant and the pipeline
  // itself do not share a cache entry. The layout is shared, so the variant takes the same
  // bindings. After a failure coverage_free stays null and the next apply tries again.
  VkResult res = gpu_vk_render_build(&v, o->layout.layout, r->key ^ 0x636F766572616765ull, &o->coverage_free);
  if (res != VK_SUCCESS) {
    LOG_ERROR("gpu", "gpu_apply_pipeline '%': the coverage-free variant failed (% 0x%); draws skipped", r->name ? r->name : "?",
              gpu_vk_result_name(res), fmt_hex((u32)res));
    return VK_NULL_HANDLE;
  }
  if (r->name) gpu_vk_set_debug_name((u64)o->coverage_free, VK_OBJECT_TYPE_PIPELINE, r->name);
  return o->coverage_free;
}

// The state of a pipeline reading the program constant for `value`: its own when made for it,
// else the variant for it, made now (the variant count capped; a failure is reported once and
// leaves the pipeline on its own state).
static VkPipeline gpu_vk_render_constant_state(GpuRenderPipelineRecord* r, u32 value) {
  GpuVkPipelineObjects* o = r->objects;
  // Three cases need no variant: the program does not read the constant, the pipeline was made for
  // this very value, or an earlier variant failed. One failure ends the use of variants for this
  // pipeline, whatever the value.
  if (!r->reads_program_constant || value == r->desc->program_constant || o->constant_failed) return o->pipeline;
  for (u32 i = 0; i < o->constant_variant_count; i++)
    if (o->constant_values[i] == value) return o->constant_variants[i];
  // Tested after the search, so variants already made stay in use when the table is full; only new
  // values fall back to the pipeline's own state.
  if (o->constant_variant_count == GPU_PROGRAM_CONSTANT_VARIANTS) return o->pipeline;
  GpuPipelineDesc v = *r->desc;
  v.program_constant = value;
  VkPipeline p = VK_NULL_HANDLE;
  // Multiplying by an odd number maps different values to different 64-bit results, so each value
  // changes the record's key in its own way and variants do not meet in the cache.
  VkResult res = gpu_vk_render_build(&v, o->layout.layout, r->key ^ ((u64)value * 0x9E3779B97F4A7C15ull), &p);
  if (res != VK_SUCCESS || !p) {
    LOG_ERROR("gpu", "gpu_apply_pipeline '%': the variant for program constant 0x% failed (% 0x%); drawn with the pipeline's own",
              r->name ? r->name : "?", fmt_hex(value), gpu_vk_result_name(res), fmt_hex((u32)res));
    o->constant_failed = 1;
    return o->pipeline;
  }
  if (r->name) gpu_vk_set_debug_name((u64)p, VK_OBJECT_TYPE_PIPELINE, r->name);
  // Value and pipeline go in at the same index, and the count rises only after both are known, so
  // the search above does not meet a half-filled entry.
  o->constant_values[o->constant_variant_count] = value;
  o->constant_variants[o->constant_variant_count++] = p;
  return p;
}

// Takes effect for the next draws. The value is stored even outside a frame, for the next
// gpu_apply_pipeline to use; with a pipeline bound that reads it, the matching variant is bound at
// once.
void gpu_set_program_constant(u32 value) {
  GpuDevice* d = g_gpu;
  if (!d || d->program_constant == value) return;
  d->program_constant = value;
  // bound_program_constant is the value the bound state was chosen for, so a rebind is skipped
  // when it already agrees.
  if (d->lost || !d->in_frame || !d->current_pipeline || d->bound_program_constant == value) return;
  GpuRenderPipelineRecord* r = gpu_vk_render(d->current_pipeline);
  if (!r || !r->reads_program_constant || !r->objects || !r->objects->pipeline) return;
  VkPipeline state = gpu_vk_render_constant_state(r, value);
  // One layout: the bound sets and push constants stay.
  gpu_vk_push_flush();
  // The last argument says this is no coverage-free variant: reads_program_constant is set only
  // for pipelines of tile kind 0, which have none.
  gpu_vk_cmd_bind_pipeline(state, d->current_pipeline, value, 0);
  d->bound_program_constant = value;
}

u32 gpu_program_constant(void) { return g_gpu ? g_gpu->program_constant : 0; }

// Counts the extra variants only, not the pipeline's own state, so it is 0 until a second value
// has been used.
u32 gpu_pipeline_constant_variant_count(GpuPipeline pipeline) {
  GpuRenderPipelineRecord* r = gpu_vk_render(pipeline);
  return r && r->reads_program_constant && r->objects ? r->objects->constant_variant_count : 0;
}

// Makes the pipeline current for the following draws. When it cannot be used, current_pipeline
// becomes 0 and draws_disabled is set, so the draws after it are skipped and do not run with the
// previous pipeline. Because the handle is cleared, applying the same one again makes a fresh
// attempt.
void gpu_apply_pipeline(GpuPipeline pipeline) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->in_frame) return;
  // Counted before the early return, so the statistic also includes repeated applications that
  // bind nothing.
  d->stats_running.pipeline_switches++;
  if (pipeline == d->current_pipeline) return;
  // A graphics pipeline replaces the compute state, so what was noted for the last compute program
  // is dropped.
  d->current_compute = 0;
  d->compute_rw_count = 0;
  d->compute_image_count = 0;
  GpuRenderPipelineRecord* r = gpu_vk_render(pipeline);
  // Polled before the test below, so a compile that has finished can be used by this very call.
  if (r) gpu_vk_render_poll(r);
  if (!r || !r->objects || !r->objects->pipeline) {
    d->current_pipeline = 0;
    d->draws_disabled = 1;
    return;
  }
  // Checked only inside a pass, as outside one there are no views, samples or tile stage to
  // compare with.
  if (d->in_pass && !gpu_vk_pipeline_fits_pass(r)) {
    d->current_pipeline = 0;
    d->draws_disabled = 1;
    return;
  }
  VkPipeline state = r->objects->pipeline;
  const u32 coverage_free =
      d->in_pass && d->tile_stage == 1 && !d->pass.coverage && r->desc && gpu_tile_kind(r->desc) == 1 && r->desc->tile_coverage ? 1 : 0;
  if (coverage_free)
    state = gpu_vk_render_coverage_free(r);
  else if (r->reads_program_constant)
    state = gpu_vk_render_constant_state(r, d->program_constant);
  d->bound_program_constant = d->program_constant;
  // Only the coverage-free variant can be null here; the choice by program constant falls back to
  // the pipeline's own state, which was tested above.
  if (!state) {
    d->current_pipeline = 0;
    d->draws_disabled = 1;
    return;
  }
  gpu_vk_push_flush();
  // For a program that does not read the constant, the value from its own description is passed,
  // so a change of the device's constant does not make it look like another state.
  gpu_vk_cmd_bind_pipeline(state, pipeline, r->reads_program_constant ? d->program_constant : r->desc->program_constant, coverage_free);
  gpu_vk_bind_bindless(false);
  gpu_vk_bind_tile_inputs(r);
  static const u32 zeros[GPU_PUSH_CONSTANT_BYTES / 4] = {};
  // The program starts with zeroed constants and does not see what the previous pipeline left.
  // Vulkan takes sizes in multiples of four, so the size is rounded up: 13 bytes become (13 + 3) /
  // 4 * 4 = 16.
  if (r->indices.constants_size)
    gpu_vk_cmd_push_constants(r->objects->layout.layout, (r->indices.constants_size + 3) / 4 * 4, zeros);
  // Set only after the bind, so a failed attempt is not taken for the current pipeline. Draws
  // switched off by an earlier failure are allowed again here.
  d->current_pipeline = pipeline;
  d->draws_disabled = 0;
  d->marker_last_name = r->name;
}
