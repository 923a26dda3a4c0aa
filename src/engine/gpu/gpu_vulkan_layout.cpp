// Root signatures from declared bindings (parameter order, root indices, static-sampler dedupe,
// visibility), their fixed byte encoding and hash, and the Vulkan pipeline layouts that realise
// them by the binding convention.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Turns a pipeline description into a list of root parameters, a record of where each declared
// binding landed in it, a hash, and a Vulkan pipeline layout. The render and compute builders
// append parameters in a fixed order, and each one's position is its root index. The encoder walks
// the finished signature to feed the hash, while gpu_vk_layout_create walks the same parameters
// and sorts them into set 0 (shared bindless), set 1 (push descriptors) and set 2 (tile inputs).
// Builders and layout code must agree on register spaces, because the space decides which set a
// texture table goes to.
static u32 gpu_visibility(u32 stage) {
  return stage == GPU_STAGE_VERTEX ? GPU_VISIBILITY_VERTEX : stage == GPU_STAGE_FRAGMENT ? GPU_VISIBILITY_PIXEL : GPU_VISIBILITY_ALL;
}

// Zero is a valid root index, so a binding that was not declared has to read as -1. The flags,
// hashes and constant fields keep the zero from the memset.
static void gpu_indices_reset(GpuRootIndices* x) {
  memset(x, 0, sizeof(*x));
  for (u32 i = 0; i < 32; i++) x->uniform[i] = x->srv_buffer[i] = x->uav_buffer[i] = x->texture[i] = -1;
  for (u32 i = 0; i < 4; i++) x->bindless[i] = -1;
  x->constants = x->material_samplers = x->storage_images = x->tile_color = x->tile_coverage = -1;
}

// Appends one parameter and returns its position, which is its root index. The order of calls is
// therefore part of the signature, and moving one changes every later index.
static i32 gpu_param(GpuRootSignature* s, u32 kind, u32 visibility, u32 reg, u32 space, u32 count) {
  QX_ASSERTF(s->param_count < GPU_ROOT_PARAMS_MAX, "root signature: more than % parameters", GPU_ROOT_PARAMS_MAX);
  GpuRootParam* p = &s->params[s->param_count];
  *p = GpuRootParam{kind, visibility, reg, space, count, s->range_count, 0};
  // Kinds from GPU_ROOT_TABLE_SRV upwards are descriptor tables and own a range; the root kinds
  // below it keep range_count 0. The encoder relies on the same ordering of the kind values.
  if (kind >= GPU_ROOT_TABLE_SRV) {
    s->ranges[s->range_count++] = GpuRootRange{reg, space, count, 0};
    p->range_count = 1;
  }
  return (i32)s->param_count++;
}

// Gives each uniform block its own root CBV in space 0. Blocks after the first 32 are not read.
static void gpu_uniforms(GpuRootSignature* s, GpuRootIndices* x, const GpuUniformBlockDesc* blocks, u32 n, bool compute) {
  for (u32 i = 0; i < n && i < 32; i++) {
    const GpuUniformBlockDesc* b = &blocks[i];
    i32 at = gpu_param(s, GPU_ROOT_CBV, compute ? GPU_VISIBILITY_ALL : gpu_visibility(b->stage), b->binding, 0, 1);
    // The lookup arrays have 32 entries, so a higher register still gets its parameter but no
    // index entry. A first block at binding 3 becomes parameter 0 and sets uniform[3] to 0.
    if (b->binding < 32) {
      x->uniform[b->binding] = at;
      x->uniform_hash[b->binding] = b->name_hash;
    }
  }
}

// Rules 3c-3e: the first declarations of space 3, of bindless arrays and of bindless volumes.
static void gpu_bindless_extra_tables(GpuRootSignature* s, GpuRootIndices* x, const GpuTextureBindingDesc* t, u32 n, u32 vis, u32 capacity) {
  // One table covers the whole space, so the search stops at the first match however many textures
  // declare it. The three searches run in a fixed order (spaces 3, 4, 5), which keeps root indices
  // independent of the order of declaration between the kinds.
  for (u32 i = 0; i < n; i++)
    if (t[i].register_space == 3) {
      x->bindless[1] = gpu_param(s, GPU_ROOT_TABLE_SRV, vis, 0, 3, capacity);
      x->space3 = 1;
      break;
    }
  for (u32 i = 0; i < n; i++)
    if (t[i].bind_mode == GPU_TEX_BIND_BINDLESS_ARRAY) {
      x->bindless[2] = gpu_param(s, GPU_ROOT_TABLE_SRV, vis, 0, 4, capacity);
      break;
    }
  for (u32 i = 0; i < n; i++)
    if (t[i].bind_mode == GPU_TEX_BIND_BINDLESS_3D) {
      x->bindless[3] = gpu_param(s, GPU_ROOT_TABLE_SRV, vis, 0, 5, capacity);
      break;
    }
}

// Rules 5 and 6 and the static samplers.
static void gpu_constants_and_samplers(GpuRootSignature* s, GpuRootIndices* x, u32 size, u32 stage, u32 binding,
                                       const GpuSamplerBindingDesc* samplers, u32 n, u32 has_srv_heap, bool compute) {
  // Stored even when size is 0; in that case the constants index stays -1 and no parameter is
  // added.
  x->constants_size = size;
  x->constants_stage = stage;
  x->constants_binding = binding;
  // Root constants are counted in 32-bit words, rounded up: 13 bytes become (13 + 3) / 4 = 4
  // words.
  if (size) x->constants = gpu_param(s, GPU_ROOT_CONSTANTS, compute ? GPU_VISIBILITY_ALL : gpu_visibility(stage), binding, 0, (size + 3) / 4);
  u32 lowest = 0xFFFFFFFFu, space = 0, stages = 0;
  bool material = false;
  // All material samplers share a single table, so this pass only gathers what that table needs:
  // the lowest register, the stages used and the register space, where the last declaration
  // decides.
  for (u32 i = 0; i < n && i < 16; i++) {
    if (!samplers[i].is_material) continue;
    material = true;
    if (samplers[i].binding < lowest) lowest = samplers[i].binding;
    space = samplers[i].register_space;
    stages |= samplers[i].stage;
  }
  if (material) {
    // The stages were combined as bits, so 1 alone is vertex and 2 alone is fragment. A mix such
    // as 1 | 2 = 3 makes the table visible to all stages.
    u32 vis = stages == 1 ? GPU_VISIBILITY_VERTEX : stages == 2 ? GPU_VISIBILITY_PIXEL : GPU_VISIBILITY_ALL;
    // With a heap the table goes to space 2 whatever the declarations say; the static samplers
    // below follow the same rule.
    x->material_samplers = gpu_param(s, GPU_ROOT_TABLE_SAMPLER, vis, lowest, has_srv_heap ? 2 : space, GPU_SAMPLER_COUNT);
  }
  for (u32 i = 0; i < n && i < 16; i++) {
    const GpuSamplerBindingDesc* b = &samplers[i];
    if (b->is_material) continue;
    u32 sp = has_srv_heap ? 2 : b->register_space;
    bool seen = false;
    // Duplicates are matched by register and space only, after the heap rule has replaced the
    // space. The first declaration wins, and its type and visibility stand.
    for (u32 k = 0; k < s->sampler_count; k++)
      if (s->samplers[k].base_register == b->binding && s->samplers[k].space == sp) seen = true;
    if (seen || s->sampler_count == GPU_STATIC_SAMPLERS_MAX) continue;
    s->samplers[s->sampler_count++] = GpuStaticSampler{b->sampler_type, b->binding, sp, compute ? GPU_VISIBILITY_ALL : gpu_visibility(b->stage)};
  }
}

// Builds the signature and index record of a graphics pipeline. Parameters go in the order
// uniforms, structured buffers, textures, tile inputs, constants, material samplers; both outputs
// are cleared first, so nothing from an earlier use remains.
void gpu_vk_root_signature_render(const GpuPipelineDesc* d, u32 capacity, GpuRootSignature* s, GpuRootIndices* x) {
  memset(s, 0, sizeof(*s));
  gpu_indices_reset(x);
  // Set only for graphics. It is part of the encoding, so a render and a compute signature with
  // equal parameters still hash differently.
  s->input_layout = 1;
  x->has_srv_heap = d->has_srv_heap ? 1 : 0;
  gpu_uniforms(s, x, d->uniform_blocks, d->uniform_block_count, false);
  for (u32 i = 0; i < d->srv_buffer_count && i < 32; i++) {
    const GpuStructuredBufferDesc* b = &d->srv_buffers[i];
    // Structured buffers live in space 1, away from the uniforms in space 0. The readonly flag
    // picks both the parameter kind here and the index array below.
    i32 at = gpu_param(s, b->readonly ? GPU_ROOT_SRV : GPU_ROOT_UAV, gpu_visibility(b->stage), b->binding, 1, 1);
    if (b->binding < 32) (b->readonly ? x->srv_buffer : x->uav_buffer)[b->binding] = at;
  }
  u32 n = d->texture_binding_count < 32 ? d->texture_binding_count : 32;
  const GpuTextureBindingDesc* t = d->texture_bindings;
  if (n) {
    x->has_textures = 1;
    bool vertex = false, fragment = false;
    // Collects the stages of all textures together, because the shared tables need one visibility
    // that covers every user. If no texture names the vertex stage, that visibility is pixel.
    for (u32 i = 0; i < n; i++) {
      if (t[i].stage == GPU_STAGE_VERTEX || t[i].stage == GPU_STAGE_VERTEX_FRAGMENT) vertex = true;
      if (t[i].stage == GPU_STAGE_FRAGMENT || t[i].stage == GPU_STAGE_VERTEX_FRAGMENT) fragment = true;
    }
    u32 vis = vertex && fragment ? GPU_VISIBILITY_ALL : vertex ? GPU_VISIBILITY_VERTEX : GPU_VISIBILITY_PIXEL;
    if (d->has_srv_heap) {
      // Only the first bindless declaration creates the space 2 table, and its stage and array
      // size apply to the whole table. An array size of 0 means the full heap capacity.
      for (u32 i = 0; i < n; i++)
        if (t[i].bind_mode == GPU_TEX_BIND_BINDLESS) {
          x->bindless[0] = gpu_param(s, GPU_ROOT_TABLE_SRV, gpu_visibility(t[i].stage), 0, 2, t[i].array_size ? t[i].array_size : capacity);
          break;
        }
      // Fixed bindings beside the heap: single textures, arrays, volumes and cubes (a volume or an
      // array cannot be reached through the heap).
      for (u32 i = 0; i < n; i++)
        if (gpu_tex_bind_fixed(t[i].bind_mode))
          x->texture[i] = gpu_param(s, GPU_ROOT_TABLE_SRV, gpu_visibility(t[i].stage), t[i].texture_binding, t[i].register_space,
                                    t[i].bind_mode == GPU_TEX_BIND_ARRAY && t[i].array_size > 1 ? t[i].array_size : 1);
      gpu_bindless_extra_tables(s, x, t, n, vis, capacity);
    } else {
      // Without a heap every texture gets its own table. The index is stored by position in the
      // declaration list, not by register: the texture declared third is found at texture[2] even
      // if it is bound to register 7.
      for (u32 i = 0; i < n; i++)
        x->texture[i] = gpu_param(s, GPU_ROOT_TABLE_SRV, vis, t[i].texture_binding, t[i].register_space, t[i].array_size ? t[i].array_size : 1);
    }
  }
  // Tile inputs use space 6, which gpu_vk_layout_create routes to set 2. Any non-zero value adds
  // the colour input at register 0, and bit 4 adds coverage at register 1.
  if (d->tile_input) {
    x->tile_color = gpu_param(s, GPU_ROOT_TABLE_SRV, GPU_VISIBILITY_PIXEL, 0, 6, 1);
    if (d->tile_input & 4) x->tile_coverage = gpu_param(s, GPU_ROOT_TABLE_SRV, GPU_VISIBILITY_PIXEL, 1, 6, 1);
  }
  gpu_constants_and_samplers(s, x, d->push_constants_size, d->push_constants_stage, d->push_constants_binding, d->sampler_bindings,
                             d->sampler_binding_count, d->has_srv_heap, false);
}

// Compute counterpart of the render builder, with every buffer, image and texture parameter
// visible to all stages. Writable buffers and storage images come between the read-only buffers
// and the textures.
void gpu_vk_root_signature_compute(const GpuComputePipelineDesc* d, u32 capacity, GpuRootSignature* s, GpuRootIndices* x) {
  memset(s, 0, sizeof(*s));
  gpu_indices_reset(x);
  x->has_srv_heap = d->has_srv_heap ? 1 : 0;
  gpu_uniforms(s, x, d->uniform_blocks, d->uniform_block_count, true);
  for (u32 i = 0; i < d->srv_buffer_count && i < 32; i++) {
    const GpuStructuredBufferDesc* b = &d->srv_buffers[i];
    // Entries of this list are read-only views whatever their readonly flag says; the list below
    // does honour the flag and so can also fill srv_buffer.
    i32 at = gpu_param(s, GPU_ROOT_SRV, GPU_VISIBILITY_ALL, b->binding, 1, 1);
    if (b->binding < 32) x->srv_buffer[b->binding] = at;
  }
  for (u32 i = 0; i < d->uav_buffer_count && i < 32; i++) {
    const GpuStructuredBufferDesc* b = &d->uav_buffers[i];
    i32 at = gpu_param(s, b->readonly ? GPU_ROOT_SRV : GPU_ROOT_UAV, GPU_VISIBILITY_ALL, b->binding, 1, 1);
    if (b->binding < 32) (b->readonly ? x->srv_buffer : x->uav_buffer)[b->binding] = at;
  }
  u32 images = d->storage_image_count < 32 ? d->storage_image_count : 32;
  if (images) {
    // Written by hand because gpu_param gives a table exactly one range, while the storage images
    // share one table with a range each. The first range index must be taken before the loop
    // advances range_count.
    GpuRootParam* p = &s->params[s->param_count];
    x->storage_images = (i32)s->param_count++;
    *p = GpuRootParam{GPU_ROOT_TABLE_UAV, GPU_VISIBILITY_ALL, d->storage_images[0].binding, 0, 1, s->range_count, images};
    // The last field is the image's slot within the table. Images at registers 0, 1 and 4 get
    // offsets 0, 1 and 2, so the table stays dense although the registers have a gap.
    for (u32 i = 0; i < images; i++) s->ranges[s->range_count++] = GpuRootRange{d->storage_images[i].binding, 0, 1, i};
  }
  u32 n = d->texture_binding_count < 32 ? d->texture_binding_count : 32;
  const GpuTextureBindingDesc* t = d->texture_bindings;
  if (n) x->has_textures = 1;
  if (d->has_srv_heap) {
    // Testing n first keeps t[0] from being read when no textures are declared.
    u32 count = n && t[0].array_size ? t[0].array_size : capacity;
    // In compute the heap table exists whenever has_srv_heap is set, even with no texture
    // declared. Its base register comes from the first texture, or is 0 without one.
    x->bindless[0] = gpu_param(s, GPU_ROOT_TABLE_SRV, GPU_VISIBILITY_ALL, n ? t[0].texture_binding : 0, 2, count);
    gpu_bindless_extra_tables(s, x, t, n, GPU_VISIBILITY_ALL, capacity);
  } else {
    for (u32 i = 0; i < n; i++)
      x->texture[i] = gpu_param(s, GPU_ROOT_TABLE_SRV, GPU_VISIBILITY_ALL, t[i].texture_binding, t[i].register_space, t[i].array_size ? t[i].array_size : 1);
  }
  gpu_constants_and_samplers(s, x, d->push_constants_size, d->push_constants_stage, d->push_constants_binding, d->sampler_bindings,
                             d->sampler_binding_count, d->has_srv_heap, true);
}

// ---------------------------------------------------------------------------------------------
// Encoding and hash

static u32 gpu_put(u8* out, u32 capacity, u32 at, u32 value) {
  // Skips a word that does not fit but still advances, so the final offset is the size needed
  // rather than the size written.
  if (at + 4 <= capacity) memcpy(out + at, &value, 4);
  return at + 4;
}

// Returns the full encoded size even when it exceeds capacity, so a caller can compare the two to
// detect truncation, or pass capacity 0 to measure. A signature without parameters or samplers
// takes 4 words, 16 bytes.
u32 gpu_vk_root_signature_encode(const GpuRootSignature* s, u8* out, u32 capacity) {
  // Version word, flags, counts, then every parameter with its ranges and every static sampler,
  // as little-endian 32-bit words.
  u32 at = 0;
  at = gpu_put(out, capacity, at, 0x51585253u);  // "SRXQ"
  at = gpu_put(out, capacity, at, s->input_layout);
  at = gpu_put(out, capacity, at, s->param_count);
  at = gpu_put(out, capacity, at, s->sampler_count);
  for (u32 i = 0; i < s->param_count; i++) {
    const GpuRootParam* p = &s->params[i];
    at = gpu_put(out, capacity, at, p->kind);
    at = gpu_put(out, capacity, at, p->visibility);
    // A root parameter takes 5 words in all: kind, visibility, register, space and count.
    if (p->kind < GPU_ROOT_TABLE_SRV) {
      at = gpu_put(out, capacity, at, p->base_register);
      at = gpu_put(out, capacity, at, p->space);
      at = gpu_put(out, capacity, at, p->count);
      continue;
    }
    // For tables the ranges carry register, space and count, so the parameter's own copies are
    // left out. A table with one range takes 3 + 4 = 7 words, 28 bytes.
    at = gpu_put(out, capacity, at, p->range_count);
    for (u32 r = 0; r < p->range_count; r++) {
      const GpuRootRange* g = &s->ranges[p->first_range + r];
      at = gpu_put(out, capacity, at, g->base_register);
      at = gpu_put(out, capacity, at, g->space);
      at = gpu_put(out, capacity, at, g->count);
      at = gpu_put(out, capacity, at, g->offset);
    }
  }
  for (u32 i = 0; i < s->sampler_count; i++) {
    const GpuStaticSampler* g = &s->samplers[i];
    at = gpu_put(out, capacity, at, g->type);
    at = gpu_put(out, capacity, at, g->base_register);
    at = gpu_put(out, capacity, at, g->space);
    at = gpu_put(out, capacity, at, g->visibility);
  }
  return at;
}

// 64-bit FNV-1a over the encoded bytes rather than over the struct, so unused array entries have
// no influence. The order of parameters and samplers does matter.
u64 gpu_vk_root_signature_hash(const GpuRootSignature* s) {
  // Upper bound in bytes: 4 header words, 6 words for each parameter (5 is the most one uses apart
  // from its ranges), and 4 for each range and sampler. A field added to the encoding must be
  // added here too.
  static constexpr u32 cap = 4 * (4 + GPU_ROOT_PARAMS_MAX * 3 + GPU_ROOT_RANGES_MAX * 4 + GPU_STATIC_SAMPLERS_MAX * 4 + GPU_ROOT_PARAMS_MAX * 3);
  u8 bytes[cap];
  u32 n = gpu_vk_root_signature_encode(s, bytes, cap);
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < n && i < cap; i++) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Samplers

u32 gpu_vk_layout_sampler_writes(const GpuVkLayout* layout, VkWriteDescriptorSet* writes, u32 count,
                                 VkDescriptorImageInfo* infos) {
  // Appends after the writes already present and returns the new total. Each write points into
  // infos, so that array must stay alive and unmoved until the writes have been consumed; it needs
  // room for sampler_count entries.
  for (u32 i = 0; i < layout->sampler_count; i++) {
    infos[i] = {layout->samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    // Zeroes the remaining fields. dstSet stays null, which is fine for push descriptors because
    // Vulkan ignores it there.
    writes[count] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[count].dstBinding = layout->sampler_bindings[i];
    writes[count].descriptorCount = 1;
    writes[count].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[count].pImageInfo = &infos[i];
    count++;
  }
  return count;
}

// Fills a complete create info from a sampler type without creating anything, so the caller can
// still adjust it, as gpu_vk_layout_create does with anisotropy.
void gpu_vk_static_sampler(VkSamplerCreateInfo* si, u32 type, u32 max_anisotropy, bool transparent_border) {
  memset(si, 0, sizeof(*si));
  si->sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  bool linear = type == GPU_SAMPLER_LINEAR || type == GPU_SAMPLER_LINEAR_CLAMP || type == GPU_SAMPLER_ANISO || type == GPU_SAMPLER_DEPTH;
  bool clamp = type == GPU_SAMPLER_LINEAR_CLAMP || type == GPU_SAMPLER_NEAREST_CLAMP;
  si->magFilter = si->minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  // Depth samplers filter linearly within a level but do not blend between mip levels.
  si->mipmapMode = linear && type != GPU_SAMPLER_DEPTH ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  VkSamplerAddressMode mode = clamp ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  si->addressModeU = si->addressModeV = si->addressModeW = mode;
  if (type == GPU_SAMPLER_DEPTH) {
    // The comparison yields 1 where the reference value is greater than the stored depth. Linear
    // filtering then blends the comparison results, not the depths.
    si->compareEnable = VK_TRUE;
    si->compareOp = VK_COMPARE_OP_GREATER;
  }
  if (type == GPU_SAMPLER_ANISO) {
    si->anisotropyEnable = VK_TRUE;
    // Zero means no limit was supplied, and 8 is used instead.
    si->maxAnisotropy = (f32)(max_anisotropy ? max_anisotropy : 8);
  }
  si->minLod = 0.0f;
  si->maxLod = VK_LOD_CLAMP_NONE;
  // Neither address mode chosen above samples the border, so this colour only matters if a caller
  // changes the mode to clamp-to-border.
  si->borderColor = transparent_border ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
}

// ---------------------------------------------------------------------------------------------
// Vulkan layouts

static VkShaderStageFlags gpu_vk_stages(u32 visibility, bool compute) {
  // Tested first because compute parameters carry the all-stages visibility, which would otherwise
  // map to the vertex and fragment bits.
  if (compute) return VK_SHADER_STAGE_COMPUTE_BIT;
  if (visibility == GPU_VISIBILITY_VERTEX) return VK_SHADER_STAGE_VERTEX_BIT;
  if (visibility == GPU_VISIBILITY_PIXEL) return VK_SHADER_STAGE_FRAGMENT_BIT;
  return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
}

// The limit belongs to an extension, so it comes from a struct chained to the general properties
// query.
static u32 gpu_vk_max_push_descriptors(void) {
  VkPhysicalDevicePushDescriptorPropertiesKHR push = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
  VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  props.pNext = &push;
  vkGetPhysicalDeviceProperties2(g_gpu->physical, &props);
  return push.maxPushDescriptors;
}

// Builds the descriptor set layouts, static samplers and pipeline layout for a signature. On
// success the caller owns what is in out and releases it with gpu_vk_layout_destroy; on failure
// everything made so far is gone and reason points to a fixed message.
bool gpu_vk_layout_create(const GpuRootSignature* s, bool compute, GpuVkLayout* out, const char** reason) {
  GpuDevice* d = g_gpu;
  // Null handles and a zero sampler count let gpu_vk_layout_destroy run after a failure at any
  // step below.
  memset(out, 0, sizeof(*out));
  *reason = "";
  VkDescriptorSetLayoutBinding push[GPU_ROOT_PARAMS_MAX + GPU_STATIC_SAMPLERS_MAX];
  // Two different counts: push_count is the number of layout bindings, push_descriptors the number
  // of descriptors in them. A texture array of 8 adds 1 to the first and 8 to the second.
  u32 push_count = 0, push_descriptors = 0;
  // Entry 0 counts vertex or compute, entry 1 fragment. A block visible to both graphics stages
  // counts in both, since the device limit applies per stage.
  u32 uniforms_per_stage[2] = {};
  u32 constants_bytes = 0;
  bool tile[2] = {};
  for (u32 i = 0; i < s->param_count; i++) {
    const GpuRootParam* p = &s->params[i];
    VkShaderStageFlags stages = gpu_vk_stages(p->visibility, compute);
    switch (p->kind) {
      case GPU_ROOT_CONSTANTS: constants_bytes = p->count * 4; continue;
      case GPU_ROOT_TABLE_SAMPLER: continue;  // the material samplers of set 0
      case GPU_ROOT_CBV:
        // Register classes each start at 0, but a Vulkan set has a single numbering. Adding a base
        // per class keeps uniform 0, buffer 0 and texture 0 apart.
        push[push_count++] = {GPU_BINDING_UNIFORM + p->base_register, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr};
        push_descriptors++;
        if (stages & (VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_COMPUTE_BIT)) uniforms_per_stage[0]++;
        if (stages & VK_SHADER_STAGE_FRAGMENT_BIT) uniforms_per_stage[1]++;
        continue;
      case GPU_ROOT_SRV:
        // Read-only and writable buffers are both storage buffers in Vulkan; only the binding base
        // tells them apart.
        push[push_count++] = {GPU_BINDING_SRV_BUFFER + p->base_register, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr};
        push_descriptors++;
        continue;
      case GPU_ROOT_UAV:
        push[push_count++] = {GPU_BINDING_UAV_BUFFER + p->base_register, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr};
        push_descriptors++;
        continue;
      case GPU_ROOT_TABLE_UAV:
        for (u32 r = 0; r < p->range_count; r++) {
          push[push_count++] = {GPU_BINDING_STORAGE_IMAGE + s->ranges[p->first_range + r].base_register, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1,
                                stages, nullptr};
          push_descriptors++;
        }
        continue;
      case GPU_ROOT_TABLE_SRV:
        // Spaces 2-5 are the bindless array of set 0; space 6 the tile inputs of set 2.
        if (p->space >= 2 && p->space <= 5) continue;
        if (p->space == 6) {
          // Register 0 is colour and 1 coverage, as the render builder assigns them. They become
          // the bindings of the same number in set 2.
          tile[p->base_register & 1] = true;
          continue;
        }
        push[push_count++] = {GPU_BINDING_TEXTURE + p->base_register, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, p->count, stages, nullptr};
        push_descriptors += p->count;
        continue;
    }
  }
  // Nothing has been created yet, so this exit needs no cleanup. 33 words come to 132 bytes, above
  // the 128 the message names.
  if (constants_bytes > GPU_PUSH_CONSTANT_BYTES) {
    *reason = "root constants above 128 bytes";
    return false;
  }
  for (u32 i = 0; i < s->sampler_count; i++) {
    VkSamplerCreateInfo si;
    gpu_vk_static_sampler(&si, s->samplers[i].type, d->max_anisotropy, false);
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(d->physical, &features);
    // Vulkan forbids enabling anisotropy on a device without the feature, so the sampler falls
    // back to its plain linear filter.
    if (!features.samplerAnisotropy) si.anisotropyEnable = VK_FALSE;
    if (vkCreateSampler(d->device, &si, nullptr, &out->samplers[out->sampler_count]) != VK_SUCCESS) {
      *reason = "vkCreateSampler failed";
      gpu_vk_layout_destroy(out);
      return false;
    }
    // Pushed with each draw's or dispatch's bindings rather than immutable: lavapipe leaves an
    // immutable sampler of a push-descriptor set unbound (it then reads unnormalised coordinates).
    push[push_count++] = {GPU_BINDING_SAMPLER + s->samplers[i].base_register, VK_DESCRIPTOR_TYPE_SAMPLER, 1,
                          gpu_vk_stages(s->samplers[i].visibility, compute), nullptr};
    out->sampler_bindings[out->sampler_count] = GPU_BINDING_SAMPLER + s->samplers[i].base_register;
    // Raised only after the sampler exists, so cleanup after a failed creation destroys exactly
    // those that were made.
    out->sampler_count++;
    push_descriptors++;
  }
  out->push_descriptors = push_descriptors;
  if (push_descriptors > gpu_vk_max_push_descriptors()) {
    *reason = "more push descriptors than the device allows";
    gpu_vk_layout_destroy(out);
    return false;
  }
  u32 uniform_limit = d->limits.maxPerStageDescriptorUniformBuffers;
  if (uniforms_per_stage[0] > uniform_limit || uniforms_per_stage[1] > uniform_limit) {
    *reason = "more uniform blocks per stage than the device allows";
    gpu_vk_layout_destroy(out);
    return false;
  }
  VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // Makes this a push-descriptor set: its contents are recorded into the command buffer instead of
  // being allocated from a pool.
  li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  li.bindingCount = push_count;
  li.pBindings = push;
  if (vkCreateDescriptorSetLayout(d->device, &li, nullptr, &out->push_set) != VK_SUCCESS) {
    *reason = "vkCreateDescriptorSetLayout (push) failed";
    gpu_vk_layout_destroy(out);
    return false;
  }
  VkDescriptorSetLayoutBinding tiles[2];
  u32 tile_count = 0;
  // Only the inputs in use get a binding. With none, an empty layout is still created, so set 2
  // always has a valid handle in the pipeline layout.
  for (u32 b = 0; b < 2; b++)
    if (tile[b]) tiles[tile_count++] = {b, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo ti = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ti.bindingCount = tile_count;
  ti.pBindings = tiles;
  if (vkCreateDescriptorSetLayout(d->device, &ti, nullptr, &out->tile_set) != VK_SUCCESS) {
    *reason = "vkCreateDescriptorSetLayout (tile) failed";
    gpu_vk_layout_destroy(out);
    return false;
  }
  // The array position is the set number. Set 0 belongs to the device and is shared by all
  // pipelines.
  VkDescriptorSetLayout sets[3] = {d->bindless_layout, out->push_set, out->tile_set};
  // The bindless set's own layout has this range too, so set 0 stays bound across pipelines.
  VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, GPU_PUSH_CONSTANT_BYTES};
  VkPipelineLayoutCreateInfo pi = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pi.setLayoutCount = 3;
  pi.pSetLayouts = sets;
  pi.pushConstantRangeCount = 1;
  pi.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(d->device, &pi, nullptr, &out->layout) != VK_SUCCESS) {
    *reason = "vkCreatePipelineLayout failed";
    gpu_vk_layout_destroy(out);
    return false;
  }
  return true;
}

// Accepts a partly built layout by skipping null handles, and clears the struct at the end so a
// second call does nothing. The bindless layout is left alone because the device owns it.
void gpu_vk_layout_destroy(GpuVkLayout* l) {
  GpuDevice* d = g_gpu;
  if (l->layout) vkDestroyPipelineLayout(d->device, l->layout, nullptr);
  if (l->push_set) vkDestroyDescriptorSetLayout(d->device, l->push_set, nullptr);
  if (l->tile_set) vkDestroyDescriptorSetLayout(d->device, l->tile_set, nullptr);
  for (u32 i = 0; i < l->sampler_count; i++) vkDestroySampler(d->device, l->samplers[i], nullptr);
  memset(l, 0, sizeof(*l));
}

// ---------------------------------------------------------------------------------------------

u32 gpu_pipeline_desc_use_alt_code(GpuComputePipelineDesc* desc, u32 flag) {
  // Returns 1 when cs_code is the code to use and 0 when the alternative was asked for but does
  // not exist, in which case the description is unchanged.
  if (!flag) return 1;
  if (desc->alt_cs_code && desc->alt_cs_code == desc->cs_code) return 1;
  if (!desc->alt_cs_code) return 0;
  // Overwrites the main code in place, so the original pointer is no longer in the description. A
  // repeated call finds both pointers equal and returns 1 early.
  desc->cs_code = desc->alt_cs_code;
  desc->cs_code_len = desc->alt_cs_code_len;
  return 1;
}
