// Bindings of a draw (vertex and index buffers, storage buffers and textures by declaration
// position, through push descriptors) and uniform slots of render pipelines, with the reuse of
// this frame's upload of a registered frame block whose bytes did not change.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Records the gathered writes with the layout they were gathered for, then empties the list.
// Outside a frame there is no command buffer to record into, so the pending writes are dropped.
void gpu_vk_push_flush(void) {
  GpuDevice* d = g_gpu;
  if (!d->push_pending_count) return;
  if (d->in_frame) gpu_vk_cmd_push_descriptors(d->push_layout, d->push_pending_count, d->push_pending);
  d->push_pending_count = 0;
}

// Gathers the writes (one descriptor each) for the next draw: a later write to the same binding
// replaces an earlier one, so a draw pushes its descriptors in one call.
static void gpu_vk_push(GpuRenderPipelineRecord* r, u32 count, const VkWriteDescriptorSet* writes) {
  GpuDevice* d = g_gpu;
  VkPipelineLayout layout = r->objects->layout.layout;
  // Pending writes belong to one pipeline layout. When the layout changes they are pushed with the
  // old one first, since the binding numbers of the new layout can mean something else.
  if (d->push_pending_count && d->push_layout != layout) gpu_vk_push_flush();
  d->push_layout = layout;
  for (u32 i = 0; i < count; i++) {
    const VkWriteDescriptorSet* w = &writes[i];
    u32 at = 0;
    // The search ends either on a pending write for the same binding and array element, which is
    // replaced, or at push_pending_count, which is then the place to append.
    while (at < d->push_pending_count && (d->push_pending[at].dstBinding != w->dstBinding || d->push_pending[at].dstArrayElement != w->dstArrayElement))
      at++;
    // A full list without a match is pushed early. The flush leaves the count at 0, so this write
    // goes to entry 0 and the count becomes 1 below.
    if (at == GPU_PUSH_PENDING_MAX) {
      gpu_vk_push_flush();
      at = 0;
    }
    d->push_pending[at] = *w;
    d->push_pending[at].descriptorCount = 1;
    // The info structs are copied and the pointers redirected to device storage, because callers
    // pass pointers to their own locals, which are gone by the time the flush reads them.
    if (w->pBufferInfo) {
      d->push_buffers[at] = w->pBufferInfo[0];
      d->push_pending[at].pBufferInfo = &d->push_buffers[at];
    }
    if (w->pImageInfo) {
      d->push_images[at] = w->pImageInfo[0];
      d->push_pending[at].pImageInfo = &d->push_images[at];
    }
    if (at == d->push_pending_count) d->push_pending_count++;
  }
}

// In this file the flag is cleared only at the end of a successful gpu_apply_bindings, so a failed
// call leaves draws disabled until a later one succeeds.
static u32 gpu_vk_bindings_fail(void) {
  g_gpu->draws_disabled = 1;
  return 0;
}

u32 gpu_apply_bindings(const GpuBindings* set) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->in_frame) return 0;
  GpuRenderPipelineRecord* r = gpu_vk_render(d->current_pipeline);
  if (!r) return gpu_vk_bindings_fail();
  const GpuPipelineDesc* pd = r->desc;
  u32 textures = set->texture_count < 32 ? set->texture_count : 32;
  if (pd->texture_binding_count && textures) {
    // Checking the textures before any barrier is recorded lets the two later texture loops use
    // the looked-up records without a null test.
    for (u32 i = 0; i < textures; i++) {
      GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
      if (!t) {
        LOG_ERROR("gpu", "gpu_apply_bindings: invalid texture handle");
        return gpu_vk_bindings_fail();
      }
      if (t->first_use_fence) {
        LOG_WARN("gpu", "gpu_apply_bindings: texture not ready (copy in flight), skipping draw");
        return gpu_vk_bindings_fail();
      }
    }
  }
  // States: storage buffers a dispatch wrote get a UAV barrier, textures become shader-readable.
  for (u32 i = 0; i < set->storage_buffer_count && i < 32; i++) {
    GpuBufferRecord* b = gpu_vk_buffer(set->storage_buffers[i]);
    // An invalid handle is passed over here; the descriptor loop below reports it if the pipeline
    // declares that position.
    if (!b || b->usage != GPU_USAGE_GPU_WRITE) continue;
    if (b->last_access == GPU_ACCESS_STORAGE) {
      GpuBarrier u = {};
      u.type = GPU_BARRIER_UAV;
      u.uav.resource = b->resource;
      gpu_vk_record_barriers(d->cmd, 1, &u);
    }
    // Marking the buffer as read means the next draw that reads it records no second barrier until
    // something sets storage access again.
    b->last_access = GPU_ACCESS_READ;
  }
  for (u32 i = 0; i < textures && pd->texture_binding_count; i++) {
    GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
    gpu_vk_transition_texture(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
  }
  // A handle whose upper 32 bits are zero counts as no vertex buffer: nothing is bound and no
  // error is logged.
  if (set->vertex_buffer > 0xFFFFFFFFull) {
    GpuBufferRecord* b = gpu_vk_buffer(set->vertex_buffer);
    if (!b) {
      LOG_ERROR("gpu", "gpu_apply_bindings: invalid vertex buffer handle");
      return gpu_vk_bindings_fail();
    }
    // A CPU_WRITE buffer has no resource of its own. Its bytes lie in the shared dynamic buffer at
    // the offset its latest write stored.
    VkBuffer buffer = b->usage == GPU_USAGE_CPU_WRITE ? d->dynamic_buffer->buffer : b->resource->buffer;
    VkDeviceSize offset = b->usage == GPU_USAGE_CPU_WRITE ? b->frame_offset : 0;
    gpu_vk_cmd_vertex_buffer(buffer, offset);
  }
  if (set->index_buffer) {
    GpuBufferRecord* b = gpu_vk_buffer(set->index_buffer);
    if (!b) {
      LOG_ERROR("gpu", "gpu_apply_bindings: invalid index buffer handle");
      return gpu_vk_bindings_fail();
    }
    VkBuffer buffer = b->usage == GPU_USAGE_CPU_WRITE ? d->dynamic_buffer->buffer : b->resource->buffer;
    VkDeviceSize offset = b->usage == GPU_USAGE_CPU_WRITE ? b->frame_offset : 0;
    gpu_vk_cmd_index_buffer(buffer, offset, set->index_format == GPU_INDEX_FORMAT_U32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
  }
  // Only declared positions are bound: entries past the declarations are ignored.
  VkWriteDescriptorSet writes[64 + GPU_STATIC_SAMPLERS_MAX];
  // At most 32 buffers and 32 textures fill the first 64 entries of `writes`, and the rest is room
  // for static samplers. These arrays need to live only until gpu_vk_push has copied them.
  VkDescriptorBufferInfo buffers[32];
  VkDescriptorImageInfo images[32];
  u32 n = 0;
  for (u32 i = 0; i < pd->srv_buffer_count && i < 32; i++) {
    // Too few storage buffers fail the draw, while the texture loop below just stops at the
    // shorter of the two counts.
    if (i >= set->storage_buffer_count) {
      LOG_ERROR("gpu", "gpu_apply_bindings: pipeline SRV % exceeds bindings array len %", i, set->storage_buffer_count);
      return gpu_vk_bindings_fail();
    }
    GpuBufferRecord* b = gpu_vk_buffer(set->storage_buffers[i]);
    // An upload buffer built from staging regions has no single resource, so it is rejected here
    // as well.
    if (!b || (!b->resource && b->usage != GPU_USAGE_CPU_WRITE)) {
      LOG_ERROR("gpu", "gpu_apply_bindings: invalid srv buffer handle at pipeline slot %", i);
      return gpu_vk_bindings_fail();
    }
    const GpuStructuredBufferDesc* decl = &pd->srv_buffers[i];
    buffers[i] = b->usage == GPU_USAGE_CPU_WRITE ? VkDescriptorBufferInfo{d->dynamic_buffer->buffer, b->frame_offset, b->size}
                                                 : VkDescriptorBufferInfo{b->resource->buffer, 0, b->size};
    writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    // The read-only flag picks the binding range and the declaration gives the place in it: a
    // read-only buffer declared at 3 lands on GPU_BINDING_SRV_BUFFER + 3.
    writes[n].dstBinding = (decl->readonly ? GPU_BINDING_SRV_BUFFER : GPU_BINDING_UAV_BUFFER) + decl->binding;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[n].pBufferInfo = &buffers[i];
    n++;
  }
  u32 declared = pd->texture_binding_count < 32 ? pd->texture_binding_count : 32;
  for (u32 i = 0; i < textures && i < declared; i++) {
    const GpuTextureBindingDesc* decl = &pd->texture_bindings[i];
    // With an SRV heap, only textures of a fixed bind mode are pushed. The others have still been
    // transitioned above.
    if (pd->has_srv_heap && !gpu_tex_bind_fixed(decl->bind_mode)) continue;
    GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
    images[i] = {VK_NULL_HANDLE, t->resource->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[n].dstBinding = GPU_BINDING_TEXTURE + decl->texture_binding;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[n].pImageInfo = &images[i];
    n++;
  }
  VkDescriptorImageInfo sampler_infos[GPU_STATIC_SAMPLERS_MAX];
  n = gpu_vk_layout_sampler_writes(&r->objects->layout, writes, n, sampler_infos);
  // This only gathers the writes; uniforms applied before the flush can still join the same push.
  gpu_vk_push(r, n, writes);
  d->draws_disabled = 0;
  return 1;
}

void gpu_apply_uniforms(u32 slot, const GpuUniformRange* range) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  QX_ASSERTF(!d->current_compute, "gpu_apply_uniforms called with compute pipeline active - use gpu_apply_compute_uniforms instead");
  GpuRenderPipelineRecord* r = gpu_vk_render(d->current_pipeline);
  if (!r) return;
  if (slot >= 32) {
    LOG_ERROR("gpu", "gpu_apply_uniforms: slot % out of range (max %)", slot, 32);
    return;
  }
  // Slots the pipeline does not declare and empty ranges are ignored. A range of another frame is
  // refused because its block number indexes the chain of the current frame slot.
  if (r->indices.uniform[slot] < 0 || range->size == 0 || range->frame != d->frame_counter) return;
  GpuUniformChain* chain = &d->uniforms[d->frame_slot];
  if (range->block >= chain->count) return;
  VkDescriptorBufferInfo info = {chain->blocks[range->block]->buffer, range->offset, range->size};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstBinding = GPU_BINDING_UNIFORM + slot;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w.pBufferInfo = &info;
  gpu_vk_push(r, 1, &w);
  d->uniform_binds++;
}

// The registered frame block feeding a uniform slot (by name hash), or 255.
static u32 gpu_vk_frame_block_index(GpuRenderPipelineRecord* r, u32 slot) {
  GpuFrameUniformTable* t = &g_gpu->frame_uniforms;
  i32 count = (i32)__atomic_load_n(&t->count, __ATOMIC_ACQUIRE);
  // The slot-to-block map is cached per pipeline and rebuilt for all 32 slots when the number of
  // registered blocks differs. A block changed without a change in count would go unnoticed.
  if (count != r->frame_block_count) {
    for (u32 s = 0; s < 32; s++) {
      r->frame_block[s] = 255;
      u32 hash = r->indices.uniform_hash[s];
      if (!hash || r->indices.uniform[s] < 0) continue;
      for (i32 i = 0; i < count; i++)
        if (t->blocks[i].id == hash) r->frame_block[s] = (u8)i;
    }
    r->frame_block_count = count;
  }
  return r->frame_block[slot];
}

void gpu_apply_uniform_data(u32 slot, const void* data, u32 size) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  GpuRenderPipelineRecord* r = gpu_vk_render(d->current_pipeline);
  GpuFrameUniformTable* t = &d->frame_uniforms;
  u32 block = r && slot < 32 ? gpu_vk_frame_block_index(r, slot) : 255;
  // The shadow area of a block holds just its registered size, so larger data is treated as
  // unregistered; otherwise the compare and copy below would run past the block.
  if (block != 255 && t->blocks[block].size < size) block = 255;
  if (block != 255) {
    GpuFrameUniformCache* c = &t->cache[block];
    // Reuse needs the same size, the same frame and equal bytes. An upload of an earlier frame
    // would be refused by gpu_apply_uniforms.
    if (c->size == size && c->frame == d->frame_counter && !memcmp(t->shadow + t->blocks[block].offset, data, size)) {
      // The cached address packs the block number above the offset: block 2 at offset 0x100 is
      // stored as 0x200000100 and split again here.
      GpuUniformRange again = {(u32)c->address, size, c->frame, (u32)(c->address >> 32)};
      gpu_apply_uniforms(slot, &again);
      return;
    }
  }
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(size, &cpu);
  if (cpu) {
    memcpy(cpu, data, size);
    if (block != 255) {
      // The next call compares against this shadow copy, so it must change together with the cache
      // entry that says where the same bytes were uploaded.
      memcpy(t->shadow + t->blocks[block].offset, data, size);
      t->cache[block] = GpuFrameUniformCache{((u64)range.block << 32) | range.offset, size, range.frame};
    }
  }
  gpu_apply_uniforms(slot, &range);
}
