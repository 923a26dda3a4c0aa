// Compute pipelines: made at once from SPIR-V with the layout their declarations give, applied,
// fed with buffers, storage images, textures and uniform data through push descriptors, and
// ordered by UAV barriers between dispatches that share bindings.
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_vulkan_pipeline_record.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Takes ownership of o and frees it, so the pointer is dead afterwards. Null handles are skipped,
// which lets a partly built set come through here. Nothing waits for the GPU, so no command buffer
// still executing may use these pipelines.
void gpu_vk_pipeline_objects_destroy(GpuVkPipelineObjects* o) {
  GpuDevice* d = g_gpu;
  if (o->pipeline) vkDestroyPipeline(d->device, o->pipeline, nullptr);
  if (o->coverage_free) vkDestroyPipeline(d->device, o->coverage_free, nullptr);
  for (u32 i = 0; i < o->constant_variant_count; i++)
    if (o->constant_variants[i]) vkDestroyPipeline(d->device, o->constant_variants[i], nullptr);
  for (u32 i = 0; i < o->layer_variant_count; i++)
    if (o->layer_variants[i]) vkDestroyPipeline(d->device, o->layer_variants[i], nullptr);
  gpu_vk_layout_destroy(&o->layout);
  allocator_free(&d->heap_allocator, o);
}

// Creates the record pool on the first call and returns early on later ones. Until then
// computes.base is null, which gpu_vk_compute checks before any lookup.
static void gpu_vk_compute_pool(void) {
  GpuDevice* d = g_gpu;
  if (d->computes.base) return;
  u32 max = d->desc.max_compute_pipelines ? d->desc.max_compute_pipelines : GPU_DEFAULT_MAX_COMPUTE_PIPELINES;
  d->pool_arenas[4] = arena_create_loc(handle_array_memory_size(max, sizeof(GpuComputePipelineRecord)) + KB(64), 0, __FILE__, __LINE__);
  arena_set_name(d->pool_arenas[4], "gpu: compute pipelines");
  arena_allocator(&d->pool_allocators[4], d->pool_arenas[4]);
  handle_array_init(&d->computes, 8, max, &d->pool_allocators[4]);
}

// Null covers three cases: no device, no pool yet, or a handle the array does not resolve. Callers
// must test the result.
static GpuComputePipelineRecord* gpu_vk_compute(GpuComputePipeline p) {
  GpuDevice* d = g_gpu;
  return d && d->computes.base ? handle_array_get(&d->computes, p) : nullptr;
}

// Frees only the description copy and the name. r->objects is left alone and has to be released
// separately, so this suits both a pooled record and the local one of a failed creation.
static void gpu_vk_compute_free_record(GpuComputePipelineRecord* r) {
  GpuDevice* d = g_gpu;
  if (r->desc) allocator_free(&d->heap_allocator, r->desc);
  gpu_vk_pipeline_record_free_name(r->name);
  r->desc = nullptr;
  r->name = nullptr;
}

// Builds a record in a local variable and puts it in the pool only once the layout exists and the
// pipeline is either built or prepared as a compile job. Each failure path frees what was
// allocated up to that point and returns 0.
GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  d->stats_running.pipelines++;
  // A SPIR-V header carries no length: a length of 0 is refused like a bad module.
  if (!desc->cs_code || !desc->cs_code_len || !spirv_module_check(desc->cs_code, desc->cs_code_len)) {
    LOG_ERROR("gpu", "vulkan: pipeline shader bytecode is not a SPIR-V module");
    return 0;
  }
  gpu_vk_compute_pool();
  GpuComputePipelineRecord rec = {};
  // The copy is shallow: pointer members such as cs_code and name still refer to the caller's
  // memory. The record's own name is the separate copy in rec.name.
  rec.desc = (GpuComputePipelineDesc*)allocator_alloc(&d->heap_allocator, sizeof(GpuComputePipelineDesc));
  memcpy(rec.desc, desc, sizeof(*desc));
  if (desc->name) {
    u32 n = cstr_len(desc->name);
    rec.name = (char*)allocator_alloc(&d->heap_allocator, n + 1);
    memcpy(rec.name, desc->name, n + 1);
  }
  // The signature is needed only to create the layout and to feed the key hash, so both outcomes
  // below free it. The same call fills rec.indices, which later tells the apply functions the
  // constant size and the declared uniform slots.
  GpuRootSignature* sig = (GpuRootSignature*)allocator_alloc(&d->heap_allocator, sizeof(GpuRootSignature));
  gpu_vk_root_signature_compute(desc, d->slot_capacity, sig, &rec.indices);
  GpuVkPipelineObjects* o = (GpuVkPipelineObjects*)allocator_alloc(&d->heap_allocator, sizeof(GpuVkPipelineObjects));
  // Zeroing makes every handle null and every variant count 0, which
  // gpu_vk_pipeline_objects_destroy relies on if the build fails.
  memset(o, 0, sizeof(*o));
  const char* why = "";
  bool made = gpu_vk_layout_create(sig, true, &o->layout, &why);
  if (!made) {
    allocator_free(&d->heap_allocator, sig);
    LOG_ERROR("gpu", "gpu_make_compute_pipeline: vkCreatePipelineLayout failed (%) for '%'", why, rec.name ? rec.name : "<unnamed>");
    // There is no layout or pipeline to destroy yet, so the bare block is freed. The log line
    // comes before the record is cleaned up because it prints rec.name.
    allocator_free(&d->heap_allocator, o);
    gpu_vk_compute_free_record(&rec);
    return 0;
  }
  // The key combines the description with the signature hash, so it has to be computed before sig
  // is freed.
  u64 key = gpu_vk_compute_pipeline_key(desc, gpu_vk_root_signature_hash(sig));
  allocator_free(&d->heap_allocator, sig);
  rec.key = key;
  u32 job_index = 0;
  // Without compile_async, or when no job is handed out, job is null and the pipeline is built
  // synchronously in the else branch.
  GpuCompileJob* job = desc->compile_async ? gpu_compile_job_prepare(&job_index) : nullptr;
  if (job) {
    job->compute = 1;
    job->code_size = desc->cs_code_len;
    // The job gets its own copy of the bytecode, because the caller may release the original once
    // this function returns. cdesc is a shallow copy, so its code pointer is redirected and its
    // name and alternate code pointers are cleared.
    job->code = (u8*)os_mem_alloc(job->code_size);
    memcpy(job->code, desc->cs_code, desc->cs_code_len);
    job->cdesc = *desc;
    job->cdesc.cs_code = job->code;
    job->cdesc.name = nullptr;
    job->cdesc.alt_cs_code = nullptr;
    // The job only borrows this layout handle. It belongs to o, so o must not be destroyed while
    // the job can still use it.
    job->layout = o->layout.layout;
    job->key = key;
    if (rec.name) {
      u32 n = cstr_len(rec.name);
      job->name = (char*)os_mem_alloc(n + 1);
      memcpy(job->name, rec.name, n + 1);
    }
    // Stored plus one so that 0 can mean no job: job 0 is kept as 1, and the code below subtracts
    // 1 again.
    rec.job = job_index + 1;
  } else {
    VkResult r = gpu_vk_compute_build(desc, o->layout.layout, key, &o->pipeline);
    if (r != VK_SUCCESS) {
      LOG_ERROR("gpu", "gpu_make_compute_pipeline: vkCreateComputePipelines failed");
      o->pipeline = VK_NULL_HANDLE;
      gpu_vk_pipeline_objects_destroy(o);
      gpu_vk_compute_free_record(&rec);
      return 0;
    }
    if (rec.name) gpu_vk_set_debug_name((u64)o->pipeline, VK_OBJECT_TYPE_PIPELINE, rec.name);
  }
  rec.objects = o;
  GpuComputePipeline handle = handle_array_alloc(&d->computes, &rec);
  // Submission comes last, since the job must carry the handle and the record must be in the pool
  // before a compile can finish.
  if (rec.job) {
    d->compile->jobs[rec.job - 1].handle = handle;
    gpu_compile_submit(rec.job - 1);
  }
  return handle;
}

// Builds one pipeline from its arguments and touches no record. On failure *out is null. The code
// must be 4-byte aligned with a length that is a multiple of 4, as Vulkan requires, and its entry
// point must be named main.
VkResult gpu_vk_compute_build(const GpuComputePipelineDesc* desc, VkPipelineLayout layout, u64 key, VkPipeline* out) {
  GpuDevice* d = g_gpu;
  *out = VK_NULL_HANDLE;
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = desc->cs_code_len;
  mi.pCode = (const u32*)desc->cs_code;
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult r = vkCreateShaderModule(d->device, &mi, nullptr, &module);
  if (r != VK_SUCCESS) return r;
  VkComputePipelineCreateInfo pi = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module, "main", gpu_vk_program_specialization()};
  pi.layout = layout;
  u32 hit = 0;
  VkPipelineCache cache = gpu_vk_pipeline_cache_open(key, &hit);
  r = GPU_VK_CALL("vkCreateComputePipelines", vkCreateComputePipelines(d->device, cache, 1, &pi, nullptr, out));
  if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
  // The cache is closed on success and failure alike, and is told whether it was a hit and whether
  // the build worked.
  gpu_vk_pipeline_cache_close(cache, key, hit, r == VK_SUCCESS);
  // Vulkan needs the module only while the pipeline is being created, so it can go at once,
  // whatever the result.
  vkDestroyShaderModule(d->device, module, nullptr);
  return r;
}

void gpu_vk_compute_poll(GpuComputePipelineRecord* r) { gpu_vk_pipeline_record_poll(r); }

// Polls by handle instead of by record; a handle that no longer resolves is ignored.
void gpu_vk_compute_collect(GpuComputePipeline pipeline) {
  GpuComputePipelineRecord* r = gpu_vk_compute(pipeline);
  if (r) gpu_vk_compute_poll(r);
}

// The lookup may give null, which is passed straight on, so the status function has to accept a
// null record.
u32 gpu_compute_pipeline_status(GpuComputePipeline pipeline) {
  return gpu_vk_pipeline_record_status(gpu_vk_compute(pipeline));
}

void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuComputePipelineRecord* r = gpu_vk_compute(pipeline);
  if (!r) {
    LOG_WARN("gpu", "gpu_destroy_compute_pipeline: invalid pipeline handle");
    return;
  }
  // Unbinding first keeps later binding and uniform calls from looking up a pipeline that is gone.
  if (d->current_compute == pipeline) {
    d->current_compute = 0;
    d->compute_bindings_complete = 0;
  }
  // r points into the pool, so its objects, description and name are released before the slot is
  // given back.
  gpu_vk_pipeline_record_release(r);
  gpu_vk_compute_free_record(r);
  handle_array_free(&d->computes, pipeline);
}

void gpu_vk_compute_shutdown(void) {
  gpu_vk_pipeline_records_leaked(&g_gpu->computes, "compute pipeline", gpu_destroy_compute_pipeline);
}

// Forgets the resources remembered for barriers, so the first dispatch of a new frame does not
// order itself against bindings of the previous one.
void gpu_vk_compute_frame_reset(void) {
  GpuDevice* d = g_gpu;
  d->compute_rw_count = 0;
  d->compute_image_count = 0;
  d->dispatches_since_bindings = 0;
  // The open-upload mark lasts for the frame only, as the dispatch-drop flag does.
  d->open_upload_mark = 0;
}

void gpu_apply_compute_pipeline(GpuComputePipeline pipeline) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_apply_compute_pipeline");
    return;
  }
  GpuComputePipelineRecord* r = gpu_vk_compute(pipeline);
  // Polling before the test lets a background compile that has finished be used in this very call.
  if (r) gpu_vk_compute_poll(r);
  // A pipeline still compiling or failed leaves nothing bound: both current handles and the
  // completeness flag are cleared.
  if (!r || !r->objects || !r->objects->pipeline) {
    d->current_compute = 0;
    d->current_pipeline = 0;
    d->compute_bindings_complete = 0;
    return;
  }
  d->stats_running.pipeline_switches++;
  vkCmdBindPipeline(d->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->objects->pipeline);
  gpu_vk_bind_bindless(false);
  // Push constants start undefined in Vulkan, so they are set to zero on each switch. The size is
  // rounded up to the multiple of 4 that Vulkan demands: 10 bytes become (10 + 3) / 4 * 4 = 12.
  static const u32 zeros[GPU_PUSH_CONSTANT_BYTES / 4] = {};
  if (r->indices.constants_size)
    vkCmdPushConstants(d->cmd, r->objects->layout.layout, VK_SHADER_STAGE_ALL, 0, (r->indices.constants_size + 3) / 4 * 4, zeros);
  d->current_compute = pipeline;
  // Compute and graphics pipelines exclude each other here; gpu_apply_compute_uniforms asserts
  // that this field is 0.
  d->current_pipeline = 0;
  // Set at once, so a pipeline without resources counts as complete. gpu_apply_compute_bindings
  // clears the flag and sets it again only when it reaches its end.
  d->compute_bindings_complete = 1;
  d->marker_last_name = r->name;
}

static void gpu_vk_uav_barrier(GpuResource* resource) {
  GpuBarrier b = {};
  b.type = GPU_BARRIER_UAV;
  b.uav.resource = resource;
  gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
}

// The texture was last used for storage writes, whole or in one of its subresources (images bound
// by mip track their use per subresource).
static bool gpu_vk_texture_stored(const GpuTextureRecord* t) {
  if (t->use == GPU_ACCESS_STORAGE) return true;
  // Per-subresource tracking is optional, and a null sub_uses ends the loop at once. Otherwise
  // there is one entry per mip and layer, so 3 mips of 6 layers give 18 entries to scan.
  for (u32 i = 0; t->sub_uses && i < t->mip_count * t->layer_count; i++)
    if (t->sub_uses[i] == GPU_ACCESS_STORAGE) return true;
  return false;
}

// Checks uploads, remembers the writable resources, records transitions and barriers, then pushes
// descriptors. Each list is capped at 32 entries, and entry i of the set belongs to declaration i
// of the pipeline. Any early return leaves compute_bindings_complete at 0.
void gpu_apply_compute_bindings(const GpuComputeBindings* set) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_apply_compute_bindings");
    return;
  }
  GpuComputePipelineRecord* r = gpu_vk_compute(d->current_compute);
  d->compute_bindings_complete = 0;
  if (!r) return;
  const GpuComputePipelineDesc* pd = r->desc;
  // 3. Textures whose upload is still open stop the call.
  u32 textures = set->texture_count < 32 ? set->texture_count : 32;
  // Runs before anything is remembered or recorded, so a refused call leaves no barriers behind. A
  // first_use_fence of all ones counts as an open upload too.
  for (u32 i = 0; i < textures; i++) {
    GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
    if (t && (t->upload_open || t->first_use_fence == ~0ull)) {
      LOG_ERROR("gpu", "gpu_apply_compute_bindings: texture bound while its upload is open (gpu_texture_upload_end not called), dispatch dropped");
      d->open_upload_mark = 1;
      return;
    }
  }
  // 4. Remembered for the barriers between dispatches.
  u32 rw = set->uav_buffer_count < 32 ? set->uav_buffer_count : 32;
  u32 images = set->image_count < 32 ? set->image_count : 32;
  // Handles are kept, not record pointers, because gpu_vk_dispatch_barriers looks them up again
  // and skips those that no longer resolve.
  d->compute_rw_count = rw;
  memcpy(d->compute_rw_buffers, set->uav_buffers, rw * sizeof(GpuBuffer));
  d->compute_image_count = images;
  for (u32 i = 0; i < images; i++) d->compute_images[i] = set->images[i].texture;
  // The barriers recorded below already cover the first dispatch, so counting restarts at 0.
  d->dispatches_since_bindings = 0;
  // 5-8. States.
  for (u32 i = 0; i < rw; i++) {
    GpuBufferRecord* b = gpu_vk_buffer(set->uav_buffers[i]);
    // Only GPU-written buffers have their state tracked here. One in another state is
    // transitioned; one already in the unordered-access state gets a UAV barrier if any access was
    // recorded, since a write must be ordered after whatever came before.
    if (!b || b->usage != GPU_USAGE_GPU_WRITE) continue;
    if (b->state != GPU_STATE_UNORDERED_ACCESS) {
      gpu_vk_transition_whole(d->cmd, b->resource, b->state, GPU_STATE_UNORDERED_ACCESS);
      b->state = GPU_STATE_UNORDERED_ACCESS;
    } else if (b->last_access != 0) {
      gpu_vk_uav_barrier(b->resource);
    }
    b->last_access = GPU_ACCESS_STORAGE;
  }
  u32 ro = set->srv_buffer_count < 32 ? set->srv_buffer_count : 32;
  for (u32 i = 0; i < ro; i++) {
    GpuBufferRecord* b = gpu_vk_buffer(set->srv_buffers[i]);
    if (!b || b->usage != GPU_USAGE_GPU_WRITE) continue;
    // Read-only buffers use the unordered-access state as well, so switching between reading and
    // writing needs no state change. Only a preceding storage write calls for a barrier; a read
    // after a read needs none.
    if (b->state != GPU_STATE_UNORDERED_ACCESS) {
      gpu_vk_transition_whole(d->cmd, b->resource, b->state, GPU_STATE_UNORDERED_ACCESS);
      b->state = GPU_STATE_UNORDERED_ACCESS;
    } else if (b->last_access == GPU_ACCESS_STORAGE) {
      gpu_vk_uav_barrier(b->resource);
    }
    b->last_access = GPU_ACCESS_READ;
  }
  for (u32 i = 0; i < textures; i++) {
    GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
    if (!t) continue;
    if (gpu_vk_texture_stored(t)) gpu_vk_uav_barrier(t->resource);
    bool written = false;
    for (u32 k = 0; k < images; k++)
      if (set->images[k].texture == set->textures[i]) written = true;
    if (!written) {
      gpu_vk_transition_texture(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
      continue;
    }
    // The texture is both sampled and written, so it is split by mip. With 4 mips and mip 1 bound
    // as an image, mips 0, 2 and 3 become shader-readable here, and mip 1 is left for the image
    // loop below.
    for (u32 m = 0; m < t->mip_count; m++) {
      bool named = false;
      for (u32 k = 0; k < images; k++)
        if (set->images[k].texture == set->textures[i] && set->images[k].mip == m) named = true;
      if (!named) gpu_vk_transition_subresources(t, m, 1, 0, t->layer_count, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
    }
  }
  for (u32 i = 0; i < images; i++) {
    GpuTextureRecord* t = gpu_vk_texture(set->images[i].texture);
    if (!t || !t->storage) continue;
    if (gpu_vk_texture_stored(t)) gpu_vk_uav_barrier(t->resource);
    gpu_vk_transition_subresources(t, set->images[i].mip, 1, 0, t->layer_count, GPU_STATE_UNORDERED_ACCESS, GPU_ACCESS_STORAGE);
  }
  // 9-11. Push descriptors: only declared positions are bound.
  VkWriteDescriptorSet writes[GPU_ROOT_PARAMS_MAX + GPU_STATIC_SAMPLERS_MAX];
  VkDescriptorBufferInfo buffers[GPU_ROOT_PARAMS_MAX];
  VkDescriptorImageInfo image_infos[GPU_ROOT_PARAMS_MAX];
  u32 n = 0, nb = 0, ni = 0;
  auto buffer_write = [&](u32 binding, GpuBufferRecord* b) {
    VkDescriptorBufferInfo* info = &buffers[nb++];
    // A CPU-written buffer has its data in the shared dynamic buffer, so the descriptor covers
    // only its slice from frame_offset. Other buffers are bound from the start of their own
    // resource.
    if (b->usage == GPU_USAGE_CPU_WRITE)
      *info = {d->dynamic_buffer->buffer, b->frame_offset, b->size};
    else
      *info = {b->resource->buffer, 0, b->size};
    writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[n].dstBinding = binding;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[n].pBufferInfo = info;
    n++;
  };
  for (u32 i = 0; i < pd->srv_buffer_count && i < 32; i++) {
    if (i >= ro) break;
    GpuBufferRecord* b = gpu_vk_buffer(set->srv_buffers[i]);
    // A missing resource is an error except for CPU-written buffers, which are read from the
    // dynamic buffer instead.
    if (!b || (!b->resource && b->usage != GPU_USAGE_CPU_WRITE)) {
      LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid srv buffer handle");
      return;
    }
    buffer_write(GPU_BINDING_SRV_BUFFER + pd->srv_buffers[i].binding, b);
  }
  for (u32 i = 0; i < pd->uav_buffer_count && i < 32; i++) {
    if (i >= rw) break;
    GpuBufferRecord* b = gpu_vk_buffer(set->uav_buffers[i]);
    if (!b || (!b->resource && b->usage != GPU_USAGE_CPU_WRITE)) {
      LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid uav buffer handle");
      return;
    }
    const GpuStructuredBufferDesc* decl = &pd->uav_buffers[i];
    // A writable-list entry declared readonly is bound in the read-only number range. Its state
    // and barriers above still follow the list it was passed in.
    buffer_write((decl->readonly ? GPU_BINDING_SRV_BUFFER : GPU_BINDING_UAV_BUFFER) + decl->binding, b);
  }
  for (u32 i = 0; i < pd->storage_image_count && i < 32 && i < images; i++) {
    GpuTextureRecord* t = gpu_vk_texture(set->images[i].texture);
    // The mip indexes uav_indices, so it must be below uav_count.
    if (!t || !t->storage || set->images[i].mip >= t->uav_count) {
      LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid or non-storage texture at slot %", i);
      return;
    }
    // Storage images have to be in the general layout when a shader accesses them.
    image_infos[ni] = {VK_NULL_HANDLE, *gpu_vk_descriptor_entry(&d->uav, t->uav_indices[set->images[i].mip]), VK_IMAGE_LAYOUT_GENERAL};
    writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[n].dstBinding = GPU_BINDING_STORAGE_IMAGE + pd->storage_images[i].binding;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[n].pImageInfo = &image_infos[ni++];
    n++;
  }
  // With has_srv_heap no texture descriptors are pushed, yet the textures in the set have still
  // been through the upload check and the transitions above.
  if (!pd->has_srv_heap) {
    for (u32 i = 0; i < pd->texture_binding_count && i < 32 && i < textures; i++) {
      GpuTextureRecord* t = gpu_vk_texture(set->textures[i]);
      if (!t) {
        LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid texture handle");
        return;
      }
      image_infos[ni] = {VK_NULL_HANDLE, t->resource->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[n].dstBinding = GPU_BINDING_TEXTURE + pd->texture_bindings[i].texture_binding;
      writes[n].descriptorCount = 1;
      writes[n].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      writes[n].pImageInfo = &image_infos[ni++];
      n++;
    }
  }
  VkDescriptorImageInfo sampler_infos[GPU_STATIC_SAMPLERS_MAX];
  // Sampler writes are appended after the n resource writes, and the new total comes back. Vulkan
  // does not allow a push with zero writes, hence the test that follows.
  n = gpu_vk_layout_sampler_writes(&r->objects->layout, writes, n, sampler_infos);
  if (n) d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->objects->layout.layout, 1, n, writes);
  d->compute_bindings_complete = 1;
}

// A sampled image that is no texture of the pool (the back buffer) at texture binding t of the
// bound compute pipeline, after its bindings were applied; the image is in a shader-read state.
void gpu_vk_compute_push_sampled_view(u32 t, VkImageView view) {
  GpuDevice* d = g_gpu;
  // Does nothing unless the bindings were applied completely.
  if (!d || d->lost || !d->in_frame || !d->compute_bindings_complete) return;
  GpuComputePipelineRecord* r = gpu_vk_compute(d->current_compute);
  if (!r) return;
  VkDescriptorImageInfo info = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstBinding = GPU_BINDING_TEXTURE + t;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w.pImageInfo = &info;
  // A push replaces only the bindings it names, so the other descriptors of set 1 stay as
  // gpu_apply_compute_bindings left them.
  d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->objects->layout.layout, 1, 1, &w);
}

void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_apply_compute_uniforms");
    return;
  }
  QX_ASSERTF(!d->current_pipeline, "gpu_apply_compute_uniforms called with graphics pipeline active - use gpu_apply_uniforms instead");
  GpuComputePipelineRecord* r = gpu_vk_compute(d->current_compute);
  if (!r) return;
  if (slot >= 32) {
    LOG_ERROR("gpu", "gpu_apply_compute_uniforms: slot % out of range", slot);
    d->compute_bindings_complete = 0;
    return;
  }
  // A negative index means the pipeline does not declare this slot. The data is ignored, because
  // the layout has no binding to push to.
  if (r->indices.uniform[slot] < 0) return;
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(size, &cpu);
  // Without upload space the bindings are marked incomplete, since the shader would otherwise see
  // missing or older uniform data.
  if (!cpu) {
    d->compute_bindings_complete = 0;
    return;
  }
  memcpy(cpu, data, size);
  // Vulkan rejects a descriptor range of 0, so an empty upload is described as 1 byte.
  VkDescriptorBufferInfo info = {d->uniforms[d->frame_slot].blocks[range.block]->buffer, range.offset, size ? size : 1};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstBinding = GPU_BINDING_UNIFORM + slot;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w.pBufferInfo = &info;
  d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->objects->layout.layout, 1, 1, &w);
  d->uniform_binds++;
}

// Meant to run before each dispatch. After binding two buffers and one image, three dispatches
// record 0, 3 and 3 barriers, because the bindings call has already ordered the first.
void gpu_vk_dispatch_barriers(void) {
  GpuDevice* d = g_gpu;
  if (d->dispatches_since_bindings) {
    // 64 entries are enough, as the buffer and image lists hold at most 32 each.
    GpuBarrier batch[64];
    u32 n = 0;
    for (u32 i = 0; i < d->compute_rw_count; i++) {
      GpuBufferRecord* b = gpu_vk_buffer(d->compute_rw_buffers[i]);
      // Buffers without a resource of their own, such as those living in the dynamic buffer, are
      // left out.
      if (b && b->resource) batch[n++].uav.resource = b->resource;
    }
    for (u32 i = 0; i < d->compute_image_count; i++) {
      GpuTextureRecord* t = gpu_vk_texture(d->compute_images[i]);
      if (t) batch[n++].uav.resource = t->resource;
    }
    // The batch starts uninitialised, so type and flags are filled in for just the n entries used.
    for (u32 i = 0; i < n; i++) {
      batch[i].type = GPU_BARRIER_UAV;
      batch[i].flags = 0;
    }
    if (n) gpu_vk_record_barriers(d->cmd, n, batch);
  }
  d->dispatches_since_bindings++;
}
