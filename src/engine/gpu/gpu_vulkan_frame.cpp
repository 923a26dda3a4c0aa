// Frames and submission: the three frame slots and the frame fence (a timeline semaphore), the
// allocator pools, the out-of-frame lists, the ring of outstanding submissions, deferred
// release, the upload ring, landed uploads, the upload context and the uniform chains.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Submission

static VkResult gpu_vk_submit_waits(VkQueue queue, VkCommandBuffer cmd, const VkSemaphoreSubmitInfo* waits, u32 wait_count,
                                    VkSemaphore signal, u64 signal_value, const char* what, VkSemaphore binary_signal = VK_NULL_HANDLE) {
  GpuDevice* d = g_gpu;
  VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  ci.commandBuffer = cmd;
  VkSemaphoreSubmitInfo si[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  si[0].semaphore = signal;
  si[0].value = signal_value;
  si[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  si[1].semaphore = binary_signal;
  si[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = wait_count;
  submit.pWaitSemaphoreInfos = waits;
  submit.commandBufferInfoCount = cmd ? 1 : 0;
  submit.pCommandBufferInfos = &ci;
  submit.signalSemaphoreInfoCount = signal ? (binary_signal ? 2 : 1) : 0;
  submit.pSignalSemaphoreInfos = si;
  VkResult r = GPU_VK_CALL("vkQueueSubmit2", vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE));
  if (r != VK_SUCCESS) {
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", what, gpu_vk_result_name(r), fmt_hex((u32)r));
    // Every failed submission loses the device: its signal will never come.
    gpu_vk_lost_result(r);
  }
  (void)d;
  return r;
}

VkResult gpu_vk_submit(VkQueue queue, VkCommandBuffer cmd, VkSemaphore wait, u64 wait_value, VkSemaphore signal,
                       u64 signal_value, const char* what) {
  VkSemaphoreSubmitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wi.semaphore = wait;
  wi.value = wait_value;
  wi.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  return gpu_vk_submit_waits(queue, cmd, &wi, wait ? 1 : 0, signal, signal_value, what);
}

void gpu_vk_set_extra_wait(VkSemaphore semaphore, u64 value) {
  if (!g_gpu) return;
  g_gpu->extra_wait = semaphore;
  g_gpu->extra_wait_value = value;
}

// ---------------------------------------------------------------------------------------------
// Allocators: a command pool with one primary command buffer, pooled per kind (64 kept)

static GpuVkAllocator* gpu_vk_allocator_create(u32 kind, const char* who) {
  GpuDevice* d = g_gpu;
  GpuVkAllocator* a = (GpuVkAllocator*)allocator_alloc(&d->heap_allocator, sizeof(GpuVkAllocator));
  if (!a) return nullptr;
  a->kind = kind;
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = d->queue_family;
  VkResult r = GPU_VK_CALL("vkCreateCommandPool", vkCreateCommandPool(d->device, &pi, nullptr, &a->pool));
  if (r != VK_SUCCESS) {
    LOG_ERROR("gpu", "%: vkCreateCommandPool failed", who);
    allocator_free(&d->heap_allocator, a);
    return nullptr;
  }
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = a->pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  r = GPU_VK_CALL("vkAllocateCommandBuffers", vkAllocateCommandBuffers(d->device, &ai, &a->cmd));
  if (r != VK_SUCCESS) {
    LOG_ERROR("gpu", "%: vkAllocateCommandBuffers failed", who);
    vkDestroyCommandPool(d->device, a->pool, nullptr);
    allocator_free(&d->heap_allocator, a);
    return nullptr;
  }
  return a;
}

GpuVkAllocator* gpu_vk_acquire_allocator(u32 kind) {
  GpuDevice* d = g_gpu;
  GpuAllocatorPool* pool = &d->allocator_pools[kind == GPU_LIST_COPY ? 1 : 0];
  if (pool->count) {
    GpuVkAllocator* a = pool->items[--pool->count];
    vkResetCommandPool(d->device, a->pool, 0);
    return a;
  }
  return gpu_vk_allocator_create(kind == GPU_LIST_COPY ? GPU_LIST_COPY : GPU_LIST_DIRECT, "gpu_vk_acquire_allocator");
}

void gpu_vk_destroy_allocator(GpuVkAllocator* a) {
  GpuDevice* d = g_gpu;
  if (!a) return;
  vkDestroyCommandPool(d->device, a->pool, nullptr);
  allocator_free(&d->heap_allocator, a);
}

void gpu_vk_recycle_allocator(GpuVkAllocator* a) {
  GpuDevice* d = g_gpu;
  if (!a) return;
  GpuAllocatorPool* pool = &d->allocator_pools[a->kind == GPU_LIST_COPY ? 1 : 0];
  if (pool->count < GPU_ALLOCATOR_POOL_MAX)
    pool->items[pool->count++] = a;
  else
    gpu_vk_destroy_allocator(a);
}

// ---------------------------------------------------------------------------------------------
// Out-of-frame lists

static VkCommandBuffer gpu_vk_out_list_open(GpuOutList* list, u32 kind) {
  GpuDevice* d = g_gpu;
  if (list->open) return list->allocator->cmd;
  if (d->lost) return VK_NULL_HANDLE;
  GpuVkAllocator* a = gpu_vk_acquire_allocator(kind);
  if (!a) return VK_NULL_HANDLE;
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(a->cmd, &bi);
  list->allocator = a;
  list->open = 1;
  list->staged = 0;
  return a->cmd;
}

VkCommandBuffer gpu_vk_buffer_batch_list(void) { return gpu_vk_out_list_open(&g_gpu->batch_list, GPU_LIST_DIRECT); }
VkCommandBuffer gpu_vk_copy_list(void) { return gpu_vk_out_list_open(&g_gpu->copy_list, GPU_LIST_COPY); }

// Ring markers: 0 the copy list, 1 the buffer-batch list, 2 the frame command list.
u64 gpu_vk_ring_floor(u32 except) {
  GpuDevice* d = g_gpu;
  u64 floor = d->ring_head;
  const u64* open = (const u64*)d->open_upload_positions.items;
  for (u32 i = 0; i < d->open_upload_positions.count; i++)
    if (open[i] < floor) floor = open[i];
  for (u32 m = 0; m < 3; m++)
    if (m != except && d->ring_marker_set[m] && d->ring_marker[m] < floor) floor = d->ring_marker[m];
  return floor;
}

static void gpu_vk_out_list_submit(GpuOutList* list, u32 marker, GpuResource* resource) {
  GpuDevice* d = g_gpu;
  if (!list->open) return;
  GpuVkAllocator* a = list->allocator;
  list->open = 0;
  list->allocator = nullptr;
  list->staged = 0;
  vkEndCommandBuffer(a->cmd);
  bool copy = marker == 0;
  VkSemaphore fence = copy ? d->copy_fence : d->frame_fence;
  u64 value = (copy ? d->copy_fence_value : d->fence_value) + 1;
  VkResult r = gpu_vk_submit(copy ? d->copy_queue : d->queue, a->cmd, VK_NULL_HANDLE, 0, fence, value,
                             copy ? "gpu_vk_copy_list_submit: vkQueueSubmit2 failed" : "gpu_vk_buffer_batch_submit: vkQueueSubmit2 failed");
  if (r != VK_SUCCESS) {
    // Never executed: the allocator and the resource can go at once.
    gpu_vk_destroy_allocator(a);
    gpu_vk_destroy_resource(resource);
    d->ring_marker_set[marker] = 0;
    return;
  }
  if (copy)
    d->copy_fence_value = value;
  else
    d->fence_value = value;
  GpuSubmission s = {fence, value, gpu_vk_ring_floor(marker), a, a->kind, resource};
  d->ring_marker_set[marker] = 0;
  gpu_vk_submission_push(&s);
}

void gpu_vk_buffer_batch_submit(GpuResource* resource) { gpu_vk_out_list_submit(&g_gpu->batch_list, 1, resource); }
void gpu_vk_copy_list_submit(void) { gpu_vk_out_list_submit(&g_gpu->copy_list, 0, nullptr); }

// ---------------------------------------------------------------------------------------------
// The submission ring

void gpu_vk_submission_push(const GpuSubmission* record) {
  GpuDevice* d = g_gpu;
  if (d->submission_count == GPU_SUBMISSION_RING_SIZE) {
    // The oldest is waited for within the device's deadline; a hang loses the device rather than
    // the program.
    GpuSubmission* oldest = &d->submissions[d->submission_head];
    gpu_vk_wait_timeline(oldest->fence, oldest->value,
                         oldest->fence == d->copy_fence ? "copy fence wait deadline exceeded" : "frame fence wait deadline exceeded");
    gpu_vk_retire_submissions();
    if (d->submission_count == GPU_SUBMISSION_RING_SIZE) {
      // Lost with the oldest unfinished: the record waits for shutdown, which lets the queue go
      // idle (within the deadline) before it releases anything.
      GpuSubmission* at = (GpuSubmission*)gpu_list_push(&d->lost_submissions, sizeof(GpuSubmission));
      if (at) *at = *record;
      return;
    }
  }
  d->submissions[(d->submission_head + d->submission_count) % GPU_SUBMISSION_RING_SIZE] = *record;
  d->submission_count++;
}

void gpu_vk_retire_submissions(void) {
  GpuDevice* d = g_gpu;
  if (!d->submission_count) return;
  u64 frame_done = gpu_vk_completed(d->frame_fence);
  u64 copy_done = gpu_vk_completed(d->copy_fence);
  while (d->submission_count) {
    GpuSubmission* s = &d->submissions[d->submission_head];
    u64 done = s->fence == d->copy_fence ? copy_done : frame_done;
    if (done < s->value) break;
    if (s->ring_position > d->ring_tail) d->ring_tail = s->ring_position;
    gpu_vk_recycle_allocator(s->allocator);
    gpu_vk_destroy_resource(s->resource);
    d->submission_head = (d->submission_head + 1) % GPU_SUBMISSION_RING_SIZE;
    d->submission_count--;
  }
}

// ---------------------------------------------------------------------------------------------
// Deferred release

void gpu_vk_defer_release(GpuDeferredRelease record) {
  GpuDevice* d = g_gpu;
  if (d->in_frame) {
    record.fence_value = d->fence_value + 1;
  } else {
    gpu_vk_buffer_batch_submit(nullptr);
    record.fence_value = d->fence_value;
  }
  GpuList* list = &d->releases[d->frame_slot];
  GpuDeferredRelease* at = (GpuDeferredRelease*)gpu_list_push(list, sizeof(GpuDeferredRelease));
  *at = record;
}

void gpu_vk_release_resource(GpuResource* resource) {
  GpuDevice* d = g_gpu;
  if (!resource || !d) return;
  // No barrier may be recorded on a released resource.
  GpuBarrier* pending = (GpuBarrier*)d->pending_barriers.items;
  for (u32 i = d->pending_barriers.count; i-- > 0;) {
    const GpuBarrier* b = &pending[i];
    GpuResource* named = b->type == GPU_BARRIER_ALIASING ? b->aliasing.after : b->transition.resource;
    if (named == resource) gpu_vk_pending_barrier_remove(i);
  }
  GpuDeferredRelease r = {};
  r.kind = GPU_RELEASE_RESOURCE;
  r.resource = resource;
  r.index = GPU_INVALID_INDEX;
  gpu_vk_defer_release(r);
}

static void gpu_vk_run_release(const GpuDeferredRelease* r) {
  GpuDevice* d = g_gpu;
  switch (r->kind) {
    case GPU_RELEASE_RESOURCE: gpu_vk_destroy_resource(r->resource); break;
    case GPU_RELEASE_GROWABLE_BACKING: gpu_vk_reserve_free((GpuBufferReserve*)r->backing); break;
    case GPU_RELEASE_PIPELINE: gpu_vk_pipeline_objects_destroy((GpuVkPipelineObjects*)r->backing); break;
    case GPU_RELEASE_SRV_SLOT:
      if (r->index < d->slot_capacity)
        d->free_slots[d->free_slot_count++] = r->index;
      else
        d->free_cube_slots[d->free_cube_slot_count++] = r->index;
      break;
    case GPU_RELEASE_UAV_DESCRIPTOR:
      if (r->index != GPU_INVALID_INDEX) {
        // The entry's view goes with it.
        VkImageView* view = gpu_vk_descriptor_entry(&d->uav, r->index);
        if (*view) vkDestroyImageView(d->device, *view, nullptr);
        *view = VK_NULL_HANDLE;
        gpu_vk_descriptor_release(&d->uav, r->index);
      }
      break;
    case GPU_RELEASE_RTV_DESCRIPTOR:
      if (r->index != GPU_INVALID_INDEX) gpu_vk_descriptor_release(&d->rtv, r->index);
      break;
    case GPU_RELEASE_DSV_DESCRIPTOR:
      if (r->index != GPU_INVALID_INDEX) gpu_vk_descriptor_release(&d->dsv, r->index);
      break;
    default: QX_FATAL("gpu: release kind % has no owner in this device", r->kind);
  }
}

void gpu_vk_run_deferred_releases(u32 slot, u64 completed) {
  GpuDevice* d = g_gpu;
  GpuList* list = &d->releases[slot];
  GpuDeferredRelease* items = (GpuDeferredRelease*)list->items;
  u32 kept = 0;
  for (u32 i = 0; i < list->count; i++) {
    if (items[i].fence_value > completed)
      items[kept++] = items[i];
    else
      gpu_vk_run_release(&items[i]);
  }
  list->count = kept;
}

// ---------------------------------------------------------------------------------------------
// Upload ring and uploads

u32 gpu_vk_upload_ring_reserve(u64 size, u64* out_position) {
  GpuDevice* d = g_gpu;
  if (!d->upload_ring || size > d->ring_size) return 0;
  gpu_vk_retire_submissions();
  // Nothing staged is in flight (every submission that held ring memory retired, no upload is
  // open and no list has staged anything since): the next reservation starts the ring over at
  // offset 0, the memory the last burst wrote, still resident and likely still in cache, instead
  // of walking on through memory untouched for a whole lap.
  if (d->ring_tail >= d->ring_head && d->ring_head % d->ring_size) {
    d->ring_head = (d->ring_head / d->ring_size + 1) * d->ring_size;
    d->ring_tail = d->ring_head;
  }
  u64 pos = align_up_pow2(d->ring_head, GPU_UPLOAD_RING_ALIGN);
  if (pos % d->ring_size + size > d->ring_size) pos = (pos / d->ring_size + 1) * d->ring_size;
  *out_position = pos;
  return pos + size - d->ring_tail <= d->ring_size ? 1 : 0;
}

// Settles pending uploads whose copy passed: staging released, a handed-over texture resource
// released, or the texture moved to the landed list (at most `landed_cap` landed).
static void gpu_vk_settle_uploads(u64 copy_done, u32 landed_cap) {
  GpuDevice* d = g_gpu;
  GpuPendingUpload* p = (GpuPendingUpload*)d->pending_uploads.items;
  for (u32 i = 0; i < d->pending_uploads.count;) {
    if (p[i].copy_value > copy_done || d->landed.count > landed_cap) {
      i++;
      continue;
    }
    gpu_vk_destroy_resource(p[i].staging);
    if (p[i].handed)
      gpu_vk_release_resource(p[i].handed);  // frames may still bind its view: after their fence too
    else if (p[i].texture) {
      GpuTexture* at = (GpuTexture*)gpu_list_push(&d->landed, sizeof(GpuTexture));
      if (at) *at = p[i].texture;
    }
    gpu_list_remove_swap(&d->pending_uploads, i, sizeof(GpuPendingUpload));
  }
}

void gpu_vk_throttle_uploads(void) {
  GpuDevice* d = g_gpu;
  while (d->pending_uploads.count >= GPU_UPLOAD_THROTTLE && !d->lost) {
    u64 value = ((GpuPendingUpload*)d->pending_uploads.items)[0].copy_value;
    if (d->copy_fence_value < value) gpu_vk_copy_list_submit();
    if (!gpu_vk_wait_timeline(d->copy_fence, value, "copy fence wait deadline exceeded")) return;
    gpu_vk_settle_uploads(gpu_vk_completed(d->copy_fence), ~0u);
  }
}

// Step 14 of begin frame: settle, then promote landed textures (at most 512 barriers a frame).
static void gpu_vk_promote_landed(void) {
  GpuDevice* d = g_gpu;
  d->begin_batch_count = 0;
  if (!d->pending_uploads.count && !d->landed.count) return;
  u64 copy_done = gpu_vk_completed(d->copy_fence);
  gpu_vk_settle_uploads(copy_done, GPU_LANDED_PER_FRAME - 1);
  d->begin_batch_count = 0;
  GpuTexture* landed = (GpuTexture*)d->landed.items;
  while (d->landed.count && d->begin_batch_count < GPU_BEGIN_FRAME_BARRIERS) {
    GpuTexture h = landed[--d->landed.count];
    GpuTextureRecord* t = gpu_vk_texture(h);
    if (!t || !t->first_use_fence || t->first_use_fence == ~0ull || t->first_use_fence > copy_done) continue;
    GpuBarrier* b = &d->begin_batch[d->begin_batch_count++];
    memset(b, 0, sizeof(*b));
    b->type = GPU_BARRIER_TRANSITION;
    b->transition.resource = t->resource;
    b->transition.subresource = GPU_ALL_SUBRESOURCES;
    b->transition.before = GPU_STATE_COMMON;
    b->transition.after = GPU_STATE_ALL_SHADER_RESOURCE;
    gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
    t->first_use_fence = 0;
  }
  // Uploads still in flight: the frame list waits for the copy fence before it runs.
  GpuPendingUpload* p = (GpuPendingUpload*)d->pending_uploads.items;
  for (u32 i = 0; i < d->pending_uploads.count && d->begin_batch_count < GPU_BEGIN_FRAME_BARRIERS; i++) {
    GpuTextureRecord* t = p[i].texture ? gpu_vk_texture(p[i].texture) : nullptr;
    if (!t || !t->first_use_fence || t->first_use_fence == ~0ull || t->upload_open) continue;
    GpuBarrier* b = &d->begin_batch[d->begin_batch_count++];
    memset(b, 0, sizeof(*b));
    b->type = GPU_BARRIER_TRANSITION;
    b->transition.resource = t->resource;
    b->transition.subresource = GPU_ALL_SUBRESOURCES;
    b->transition.before = GPU_STATE_COMMON;
    b->transition.after = GPU_STATE_ALL_SHADER_RESOURCE;
    gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
    t->first_use_fence = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Upload context and immediate submissions

VkResult gpu_vk_upload_context_init(GpuUploadContext* context) {
  GpuDevice* d = g_gpu;
  memset(context, 0, sizeof(*context));
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkResult r = GPU_VK_CALL("vkCreateSemaphore", vkCreateSemaphore(d->device, &si, nullptr, &context->fence));
  if (r != VK_SUCCESS) {
    context->fence = VK_NULL_HANDLE;
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_vk_upload_context_init: vkCreateSemaphore", gpu_vk_result_name(r),
              fmt_hex((u32)r));
  }
  return r;
}

VkCommandBuffer gpu_vk_immediate_list_open(void* allocator) {
  GpuDevice* d = g_gpu;
  GpuUploadContext* c = &d->upload;
  if (c->open) return c->allocator->cmd;
  GpuVkAllocator* a = (GpuVkAllocator*)allocator;
  if (!a) return VK_NULL_HANDLE;
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(a->cmd, &bi);
  c->allocator = a;
  c->open = 1;
  gpu_vk_flush_pending_barriers(a->cmd);
  return a->cmd;
}

void gpu_submit_upload(GpuResource* resource, void* allocator) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuUploadContext* c = &d->upload;
  GpuVkAllocator* a = (GpuVkAllocator*)allocator;
  if (!c->open || d->lost) {
    gpu_vk_destroy_resource(resource);
    if (a && a != c->allocator) gpu_vk_destroy_allocator(a);
    return;
  }
  a = c->allocator;
  c->open = 0;
  c->allocator = nullptr;
  vkEndCommandBuffer(a->cmd);
  gpu_vk_buffer_batch_submit(nullptr);
  u64 value;
  VkResult r;
  if (d->in_frame) {
    // Completes with the frame's own coming signal (later in submission order on the queue).
    value = d->fence_value + 1;
    r = gpu_vk_submit(d->queue, a->cmd, VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, "gpu_submit_upload: vkQueueSubmit2 failed");
  } else {
    value = d->fence_value + 1;
    r = gpu_vk_submit(d->queue, a->cmd, VK_NULL_HANDLE, 0, d->frame_fence, value, "gpu_submit_upload: vkQueueSubmit2 failed");
    if (r == VK_SUCCESS) d->fence_value = value;
  }
  if (r != VK_SUCCESS) {
    gpu_vk_destroy_resource(resource);
    gpu_vk_destroy_allocator(a);
    return;
  }
  GpuRetired* at = (GpuRetired*)gpu_list_push(&d->retired, sizeof(GpuRetired));
  if (!at) {
    // The list is at its maximum: wait for this submission here instead.
    gpu_wait_fence(value);
    gpu_vk_destroy_resource(resource);
    gpu_vk_recycle_allocator(a);
    return;
  }
  *at = GpuRetired{resource, a, value};
}

// ---------------------------------------------------------------------------------------------
// Uniform chains

GpuResource* gpu_vk_make_uniform_block(u64 size) {
  VkResult r;
  const char* call = "";
  GpuResource* block = gpu_vk_create_buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 1, "uniform_block", &r, &call);
  if (!block)
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", call[0] == 'v' && !strcmp(call, "vkMapMemory") ? "vkMapMemory uniform block" : "vkCreateBuffer uniform block",
              gpu_vk_result_name(r), fmt_hex((u32)r));
  return block;
}

GpuUniformRange gpu_upload_uniforms(u32 size, void** out_cpu) {
  GpuUniformRange range = {};
  *out_cpu = nullptr;
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return range;
  u32 slot = d->frame_slot;
  GpuUniformChain* chain = &d->uniforms[slot];
  // 1. From the current block on, the first block with room at a 256-byte step.
  u64 offset = align_up_pow2(chain->position, GPU_UNIFORM_ALIGN);
  u32 b = chain->current;
  while (b < chain->count && chain->blocks[b]->size < offset + size) {
    b++;
    offset = 0;
  }
  // 2. Past the last block: a new one of twice the last size (at least the request, at most 1 GiB).
  if (b == chain->count) {
    if (chain->count == GPU_UNIFORM_CHAIN_MAX) {
      LOG_ERROR("gpu", "gpu_upload_uniforms: uniform chain full (% blocks), % bytes dropped", chain->count, size);
      return range;
    }
    u64 rounded = align_up_pow2((u64)size, GPU_UNIFORM_ALIGN);
    u64 doubled = chain->count ? chain->blocks[chain->count - 1]->size * 2 : GPU_UNIFORM_BLOCK_SIZE;
    u64 block_size = rounded > doubled ? rounded : doubled;
    if (block_size > GPU_UNIFORM_BLOCK_MAX) block_size = GPU_UNIFORM_BLOCK_MAX;
    GpuResource* block = block_size >= rounded ? gpu_vk_make_uniform_block(block_size) : nullptr;
    if (!block) {
      LOG_ERROR("gpu", "gpu_upload_uniforms: uniform block of % failed, % bytes dropped", block_size, size);
      return range;
    }
    LOG_INFO("gpu", "vulkan: uniform chain of frame slot % grows by %", slot, block_size);
    chain->blocks[chain->count++] = block;
    b = chain->count - 1;
    offset = 0;
  }
  chain->current = b;
  chain->position = offset + size;
  *out_cpu = (u8*)chain->blocks[b]->mapped + offset;
  range.offset = (u32)offset;
  range.size = size;
  range.frame = d->frame_counter;
  range.block = b;
  return range;
}

// ---------------------------------------------------------------------------------------------
// Begin and end of a frame

void gpu_begin_frame(void) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  d->stats_last = d->stats_running;
  d->stats_last.pipelines = 0;
  memset(&d->stats_running, 0, sizeof(d->stats_running));
  gpu_vk_begin_frame();
}

void gpu_vk_begin_frame(void) {
  GpuDevice* d = g_gpu;
  // 1-4. The loss check: a lost device opens no frame.
  if (!d || d->in_frame) return;
  d->stats_running.dispatches = 0;
  if (gpu_vk_report_device_lost()) return;
  d->dispatch_drop_reported = 0;
  // 6. Out-of-frame lists.
  gpu_vk_copy_list_submit();
  gpu_vk_buffer_batch_submit(nullptr);
  // 8. The slot's own fence, then the one max_frame_latency frames back.
  u32 slot = d->frame_slot;
  // Values the loss check already saw completed need no wait.
  u64 waits[2] = {d->slot_fence[slot], d->latency_ring[(d->latency_index + GPU_FRAME_SLOTS - d->max_frame_latency) % GPU_FRAME_SLOTS]};
  for (u64 v : waits) {
    if (v <= d->frame_completed) continue;
    gpu_wait_fence(v);
    if (d->lost) return;
    d->frame_completed = v;
  }
  // 9. The slot's frame time.
  if (d->frame_timer_written[slot]) {
    // Copied by the frame itself: asking the driver for results can wait for the whole queue.
    u64 stamps[2] = {};
    memcpy(stamps, (const u8*)d->frame_readback->mapped + 16ull * slot, sizeof(stamps));
    VkResult r = VK_SUCCESS;
    if (r == VK_SUCCESS) d->frame_time_ms = stamps[1] > stamps[0] ? (f64)(stamps[1] - stamps[0]) * d->timestamp_period_ns * 1e-6 : 0.0;
    d->frame_timer_written[slot] = 0;
  }
  gpu_vk_timers_read(slot);
  if (d->ngx_retired_count) gpu_vk_ngx_release_retired(false);
  // 10-11. Releases and immediate submissions whose fence passed.
  u64 completed = d->frame_completed;
  gpu_vk_run_deferred_releases(slot, completed);
  GpuRetired* retired = (GpuRetired*)d->retired.items;
  for (u32 i = 0; i < d->retired.count;) {
    if (retired[i].value > completed) {
      i++;
      continue;
    }
    gpu_vk_destroy_resource(retired[i].resource);
    gpu_vk_recycle_allocator(retired[i].allocator);
    gpu_list_remove_swap(&d->retired, i, sizeof(GpuRetired));
  }
  // 12. The slot's arena windows, the uniform chain, the bindings.
  arena_reset(d->dynamic_arenas[slot]);
  arena_reset(d->staging_arenas[slot]);
  d->uniforms[slot].current = 0;
  d->uniforms[slot].position = 0;
  d->current_pipeline = 0;
  d->current_compute = 0;
  d->compute_bindings_complete = 0;
  gpu_vk_compute_frame_reset();
  d->push_pending_count = 0;
  gpu_compile_jobs_harvest();
  gpu_pipeline_cache_service();
  d->backbuffer_used = 0;
  gpu_vk_buffers_frame_reset();
  // 13-14. Submissions, landed uploads.
  gpu_vk_retire_submissions();
  gpu_vk_promote_landed();
  // 15. The slot's pool and command buffer.
  GpuVkAllocator* a = &d->frame_allocators[slot];
  vkResetCommandPool(d->device, a->pool, 0);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(a->cmd, &bi);
  d->cmd = a->cmd;
  d->in_frame = 1;
  // 16. Markers.
  if (d->dred && d->marker_queries[slot]) {
    d->marker_count[slot] = 0;
    d->marker_text_bytes[slot] = 0;
    d->marker_last_name = nullptr;
    d->marker_written_name = nullptr;
    ((volatile u32*)((u8*)d->frame_readback->mapped + GPU_BREADCRUMB_OFFSET))[slot] = 0;
    vkCmdResetQueryPool(d->cmd, d->marker_queries[slot], 0, GPU_MARKERS_PER_SLOT);
  }
  // 17. The bindless set and the slot's tile-input sets.
  gpu_vk_bindless_frame_reset(slot);
  gpu_vk_tile_inputs_frame_reset(slot);
  gpu_vk_bind_bindless(true);
  // 18. The frame's start timestamp.
  vkCmdResetQueryPool(d->cmd, d->frame_timer, 2 * slot, 2);
  vkCmdWriteTimestamp2(d->cmd, VK_PIPELINE_STAGE_2_NONE, d->frame_timer, 2 * slot);
  d->frame_timer_written[slot] = 1;
  gpu_vk_timers_frame_begin(slot);
  // 19. Pending out-of-frame barriers, then the landed uploads in one call.
  gpu_vk_flush_pending_barriers(d->cmd);
  if (d->begin_batch_count) gpu_vk_record_barriers(d->cmd, d->begin_batch_count, d->begin_batch);
  d->begin_batch_count = 0;
}

void gpu_end_frame(void) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  // 1. A lost device submits nothing.
  if (d->lost) {
    d->in_frame = 0;
    return;
  }
  if (!d->in_frame) return;
  // 2. Acquired XR images go back to the runtime's layouts; the rendered back buffer goes into
  // the acquired swapchain image.
  gpu_vk_return_xr_images();
  gpu_vk_swapchain_record_present();
  d->in_frame = 0;
  u32 slot = d->frame_slot;
  // 3. The frame's end timestamp.
  vkCmdWriteTimestamp2(d->cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, d->frame_timer, 2 * slot + 1);
  vkCmdCopyQueryPoolResults(d->cmd, d->frame_timer, 2 * slot, 2, d->frame_readback->buffer, 16ull * slot, 8,
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
  gpu_vk_host_read_barrier(d->cmd);
  gpu_vk_timers_frame_end(slot);
  // 5. Close.
  VkCommandBuffer cmd = d->cmd;
  d->cmd = VK_NULL_HANDLE;
  VkResult r = vkEndCommandBuffer(cmd);
  if (r != VK_SUCCESS) {
    LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_end_frame: vkEndCommandBuffer failed", gpu_vk_result_name(r), fmt_hex((u32)r));
    cmd = VK_NULL_HANDLE;
    d->frame_timer_written[slot] = 0;
  }
  // 6-7. The copy batch, then the frame list waiting for the copy fence.
  gpu_vk_copy_list_submit();
  if (d->lost) return;
  VkSemaphoreSubmitInfo waits[3] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                    {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  u32 wait_count = 0;
  // The frame list waits for copies the CPU does not already know to be done.
  if (d->copy_fence_value && gpu_vk_completed(d->copy_fence) < d->copy_fence_value) {
    waits[wait_count].semaphore = d->copy_fence;
    waits[wait_count].value = d->copy_fence_value;
    waits[wait_count].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    wait_count++;
  }
  if (d->extra_wait) {
    waits[wait_count].semaphore = d->extra_wait;
    waits[wait_count].value = d->extra_wait_value;
    waits[wait_count].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    wait_count++;
    d->extra_wait = VK_NULL_HANDLE;
  }
  VkSemaphore present_signal = gpu_vk_swapchain_signal_semaphore();
  if (VkSemaphore acquired = gpu_vk_swapchain_wait_semaphore()) {
    waits[wait_count].semaphore = acquired;
    waits[wait_count].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    wait_count++;
  }
  // 9. The frame fence is signalled by the submission itself.
  u64 value = d->fence_value + 1;
  r = gpu_vk_submit_waits(d->queue, cmd, waits, wait_count, d->frame_fence, value, "gpu_end_frame: vkQueueSubmit2 failed", present_signal);
  if (r != VK_SUCCESS) {
    d->frame_timer_written[slot] = 0;
    return;
  }
  // 8. The present (offscreen back buffers present nothing).
  gpu_vk_swapchain_present();
  d->fence_value = value;
  gpu_video_encoders_service(value);  // captures recorded in this frame go to their encoders
  d->slot_fence[slot] = value;
  d->latency_ring[d->latency_index] = value;
  d->latency_index = (d->latency_index + 1) % GPU_FRAME_SLOTS;
  // 11. The frame's share of the upload ring.
  if (d->ring_used_in_frame) {
    d->ring_used_in_frame = 0;
    GpuSubmission s = {d->frame_fence, value, gpu_vk_ring_floor(2), nullptr, GPU_LIST_DIRECT, nullptr};
    d->ring_marker_set[2] = 0;
    gpu_vk_submission_push(&s);
  }
  // 12-14. Slot, back buffer, counter.
  d->frame_slot = (slot + 1) % GPU_FRAME_SLOTS;
  if (d->back_buffers[0] && d->backbuffer_used) d->back_buffer_index = (d->back_buffer_index + 1) % GPU_FRAME_SLOTS;
  d->frame_counter++;
}

GpuFrameStats gpu_frame_stats(void) {
  GpuFrameStats s = {};
  if (g_gpu) s = g_gpu->stats_last;
  return s;
}

f64 gpu_frame_time(void) { return g_gpu ? g_gpu->frame_time_ms : 0.0; }
u64 gpu_frame_counter(void) { return g_gpu ? g_gpu->frame_counter : 0; }
u32 gpu_frame_slot(void) { return g_gpu ? g_gpu->frame_slot : 0; }
u32 gpu_texture_slots_free(void) {
  if (!g_gpu || !g_gpu->device) return 0;
  return g_gpu->slot_capacity - g_gpu->next_slot + g_gpu->free_slot_count;
}
