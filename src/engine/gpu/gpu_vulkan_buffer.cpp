// Buffers of the four usages: creation, writes, appends, copies, growth and destruction, the
// upload staging that buffer and texture uploads share, and buffer readbacks. Growable upload
// buffers keep one CPU address: a reserved address range (mmap PROT_NONE) whose regions are
// committed in place and imported as host memory (VK_EXT_external_memory_host), each with a
// buffer of its own. Growable device buffers grow by copy (no sparse binding).
#include <string.h>
#include <sys/mman.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Main buffers and staging regions are created with all of these usages, so one buffer can be
// bound in different roles and also be the source or target of the copies that fill and grow it.
static const VkBufferUsageFlags GPU_VK_BUFFER_USAGE =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

// Rounds up to a multiple of GPU_BUFFER_GROW_UNIT, with 0 counting as 1 so that the result is at
// least one unit. The sum is done in 64 bits and capped: 0xFFFFFFFF would round past 32 bits and
// yields 0xFFFF0000. Near that limit the result can therefore be smaller than the request.
static u32 gpu_round_unit(u32 size) {
  u64 s = size ? size : 1;
  s = align_up_pow2(s, GPU_BUFFER_GROW_UNIT);
  return s > 0xFFFF0000ull ? 0xFFFF0000u : (u32)s;
}

static const char* gpu_label(const char* label, const char* none) { return label ? label : none; }

// Has to be recorded after the copies whose results the CPU will read. Waiting for the fence shows
// that the copies have finished, but it does not by itself make their writes visible to the host.
void gpu_vk_host_read_barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cmd, &dep);
}

void gpu_vk_transition_whole(VkCommandBuffer cmd, GpuResource* resource, u32 before, u32 after) {
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = resource;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = before;
  b.transition.after = after;
  gpu_vk_record_barriers(cmd, 1, &b);
}

// ---------------------------------------------------------------------------------------------
// Upload staging

bool gpu_vk_upload_staging(u64 bytes, GpuUploadStaging* out, u32 category) {
  // Finds CPU-writable memory for `bytes`, from the shared ring if it fits and otherwise as a
  // buffer of its own. On a ring result the caller just records its copy; a dedicated buffer
  // becomes the caller's to hand over or destroy. Callers tell the two apart by comparing the
  // resource with upload_ring.
  GpuDevice* d = g_gpu;
  memset(out, 0, sizeof(*out));
  if (d->upload_ring && bytes <= d->ring_size) {
    u64 pos = 0;
    if (gpu_vk_upload_ring_reserve(bytes, &pos)) {
      d->ring_head = pos + bytes;
      // The marker keeps the first ring position a category has staged since its flag was cleared,
      // so later uploads of that category must not move it.
      if (!d->ring_marker_set[category]) {
        d->ring_marker_set[category] = 1;
        d->ring_marker[category] = pos;
      }
      // Category 0 counts towards the copy list and 1 towards the buffer batch, while 2 marks the
      // ring as used by the frame. gpu_vk_update_buffer uses the batch count to decide when to
      // submit.
      if (category == 0) d->copy_list.staged += bytes;
      if (category == 1) d->batch_list.staged += bytes;
      if (category == 2) d->ring_used_in_frame = 1;
      out->resource = d->upload_ring;
      // Ring positions are mapped into the buffer by the remainder: in a ring of 1000 bytes,
      // position 2300 is offset 300.
      out->offset = pos % d->ring_size;
      out->cpu = (u8*)d->upload_ring->mapped + out->offset;
      out->ring_position = pos;
      return true;
    }
    // When the ring has no room, both open lists are submitted. This request does not try the ring
    // again and falls through to a dedicated buffer.
    gpu_vk_copy_list_submit();
    gpu_vk_buffer_batch_submit(nullptr);
  }
  VkResult r;
  const char* call;
  // Vulkan forbids buffers of size 0, so an empty request still gets one byte.
  GpuResource* buffer = gpu_vk_create_buffer(bytes ? bytes : 1, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 1, "upload_staging", &r, &call);
  if (!buffer) {
    LOG_ERROR("gpu", "vulkan: upload staging of % bytes failed", bytes);
    return false;
  }
  out->resource = buffer;
  out->cpu = (u8*)buffer->mapped;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Staging regions of growable upload buffers

static bool gpu_vk_staging_region_add(GpuBufferReserve* reserve, u32 new_size) {
  GpuDevice* d = g_gpu;
  // Regions lie end to end from offset 0, so the end of the last one is the committed size and
  // only the difference is added: growing from 65536 to 196608 bytes adds a region at offset 65536
  // of 131072 bytes. new_size must be above the current end, or the unsigned subtraction wraps;
  // gpu_buffer_grow returns early for sizes that are not larger.
  u32 end = reserve->region_count ? reserve->regions[reserve->region_count - 1].offset + reserve->regions[reserve->region_count - 1].size : 0;
  if (reserve->region_count == GPU_STAGING_REGIONS_MAX) {
    LOG_ERROR("gpu", "vulkan: staging region list full (%)", GPU_STAGING_REGIONS_MAX);
    return false;
  }
  u32 bytes = new_size - end;
  // MAP_FIXED replaces only the pages from this address on, so the earlier regions and the
  // pointers callers hold into them stay valid.
  u8* at = reserve->placeholder + end;
  // Commit the next piece of the reserved range in place.
  if (mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    LOG_ERROR("gpu", "vulkan: staging placeholder split failed (%)", bytes);
    return false;
  }
  GpuResource* r = (GpuResource*)allocator_alloc(&d->heap_allocator, sizeof(GpuResource));
  r->kind = GPU_RESOURCE_BUFFER;
  r->size = bytes;
  r->mapped = at;
  r->name = "staging region";
  VkMemoryHostPointerPropertiesEXT hp = {VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  // Only the memory types reported for this pointer can import it. Kind 1 is tried first and kind
  // 2 second.
  VkResult res = d->host_pointer_properties(d->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, at, &hp);
  u32 type = res == VK_SUCCESS ? gpu_vk_memory_type(&d->memory_properties, hp.memoryTypeBits, 1) : GPU_INVALID_INDEX;
  if (type == GPU_INVALID_INDEX && res == VK_SUCCESS) type = gpu_vk_memory_type(&d->memory_properties, hp.memoryTypeBits, 2);
  VkExternalMemoryBufferCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  // A buffer that will be bound to imported memory must name the handle type at creation, and it
  // must match the one in the import below.
  ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.pNext = &ext;
  bi.size = bytes;
  bi.usage = GPU_VK_BUFFER_USAGE;
  // A successful query without a usable memory type is turned into an error code, so that the
  // single failure branch below covers it too.
  if (type != GPU_INVALID_INDEX) res = GPU_VK_CALL("vkCreateBuffer", vkCreateBuffer(d->device, &bi, nullptr, &r->buffer));
  else if (res == VK_SUCCESS) res = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  if (res == VK_SUCCESS) {
    VkImportMemoryHostPointerInfoEXT import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = at;
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The import makes the pages mapped above the memory of this buffer instead of allocating new
    // memory. Vulkan requires the pointer and the size to be multiples of
    // minImportedHostPointerAlignment, so the grow unit that sizes are rounded to has to respect
    // it.
    ai.pNext = &import;
    ai.allocationSize = bytes;
    ai.memoryTypeIndex = type;
    res = GPU_VK_CALL("vkAllocateMemory", vkAllocateMemory(d->device, &ai, nullptr, &r->memory));
    if (res == VK_SUCCESS) {
      r->memory_flags = d->memory_properties.memoryTypes[type].propertyFlags;
      res = vkBindBufferMemory(d->device, r->buffer, r->memory, 0);
    }
  }
  if (res != VK_SUCCESS) {
    LOG_ERROR("gpu", "vulkan: staging region import of host memory failed (%)", gpu_vk_result_name(res));
    // The address belongs to the reserved range and was not obtained by mapping Vulkan memory, so
    // it is cleared before the resource is destroyed.
    r->mapped = nullptr;
    gpu_vk_destroy_resource(r);
    // Puts the inaccessible reservation back over the piece. The range stays held without a hole
    // that another mapping could take, and a later grow can try the same piece again.
    mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    return false;
  }
  reserve->regions[reserve->region_count++] = GpuStagingRegion{r, end, bytes};
  return true;
}

// The region resources go first, because their memory objects are imports of pages in the range.
// One munmap then returns the whole range, both the committed and the untouched part.
void gpu_vk_reserve_free(GpuBufferReserve* reserve) {
  GpuDevice* d = g_gpu;
  if (!reserve) return;
  for (u32 i = 0; i < reserve->region_count; i++) {
    reserve->regions[i].resource->mapped = nullptr;
    gpu_vk_destroy_resource(reserve->regions[i].resource);
  }
  if (reserve->placeholder) munmap(reserve->placeholder, reserve->placeholder_bytes);
  allocator_free(&d->heap_allocator, reserve);
}

// ---------------------------------------------------------------------------------------------
// Creation

static GpuResource* gpu_vk_committed_buffer(u32 usage, u64 bytes, u32 cpu_cached, const char* name, VkResult* out = nullptr) {
  VkResult r;
  const char* call;
  // Uploads take heap kind 1, or 2 when the CPU side should be cached. Other usages take kind 0
  // and are filled through copies.
  u32 heap = usage == GPU_USAGE_UPLOAD ? (cpu_cached ? 2 : 1) : 0;
  GpuResource* res = gpu_vk_create_buffer(bytes ? bytes : 1, GPU_VK_BUFFER_USAGE, heap, name, &r, &call);
  if (out) *out = r;
  return res;
}

// Copies `data` into a new device buffer through the upload context (a staging buffer retired
// with the submission); bytes past the data hold zeros; the buffer ends in `final_state`.
static bool gpu_vk_initial_upload(GpuResource* target, const void* data, u32 size, u32 final_state) {
  GpuDevice* d = g_gpu;
  VkResult r;
  const char* call;
  GpuResource* staging = gpu_vk_create_buffer(size ? size : 1, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 1, "buffer staging", &r, &call);
  if (!staging) return false;
  memcpy(staging->mapped, data, size);
  GpuVkAllocator* a = gpu_vk_acquire_allocator(GPU_LIST_DIRECT);
  VkCommandBuffer cmd = a ? gpu_vk_immediate_list_open(a) : VK_NULL_HANDLE;
  if (!cmd) {
    gpu_vk_destroy_resource(staging);
    gpu_vk_destroy_allocator(a);
    return false;
  }
  gpu_vk_transition_whole(cmd, target, GPU_STATE_COMMON, GPU_STATE_COPY_DEST);
  // The target is larger than the data when its size was rounded up for a reserve. The whole
  // buffer is zeroed first and the data copied over it; the barrier between the two transfer
  // writes keeps the zeros from landing after the data.
  if (size < target->size) {
    vkCmdFillBuffer(cmd, target->buffer, 0, VK_WHOLE_SIZE, 0);
    gpu_vk_transition_whole(cmd, target, GPU_STATE_COPY_DEST, GPU_STATE_COPY_DEST);
  }
  VkBufferCopy copy = {0, 0, size};
  vkCmdCopyBuffer(cmd, staging->buffer, target->buffer, 1, &copy);
  gpu_vk_transition_whole(cmd, target, GPU_STATE_COPY_DEST, final_state);
  gpu_submit_upload(staging, a);
  (void)d;
  return true;
}

// New device memory holds zeros: filled on the frame list inside a frame, else on the
// buffer-batch list (which the next frame submits before its own list).
static void gpu_vk_zero_fill(GpuResource* target, u32 state) {
  GpuDevice* d = g_gpu;
  VkCommandBuffer cmd = d->in_frame ? d->cmd : gpu_vk_buffer_batch_list();
  if (!cmd) return;
  gpu_vk_transition_whole(cmd, target, state, GPU_STATE_COPY_DEST);
  vkCmdFillBuffer(cmd, target->buffer, 0, VK_WHOLE_SIZE, 0);
  gpu_vk_transition_whole(cmd, target, GPU_STATE_COPY_DEST, state);
}

// Builds the record on the stack and puts it in the pool only when everything has succeeded. The
// failure paths therefore free what was made so far, including the reserve, and return 0.
GpuBuffer gpu_vk_make_buffer(const GpuBufferDesc* desc, u32 cpu_cached) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  GpuBufferRecord rec = {};
  rec.type = desc->type;
  rec.usage = desc->usage;
  rec.size = desc->size;
  rec.stride = desc->stride;
  rec.state = GPU_STATE_COMMON;
  rec.cpu_cached = cpu_cached && desc->usage == GPU_USAGE_UPLOAD ? 1 : 0;
  rec.name = desc->label;
  // 2. The reserve.
  if (desc->reserve_size) {
    // The error does not stop the creation. The buffer is made without a reserve, and
    // gpu_buffer_grow will refuse it.
    if (desc->usage == GPU_USAGE_CPU_WRITE) {
      LOG_ERROR("gpu", "gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('%')", gpu_label(desc->label, "unlabeled"));
    } else {
      rec.size = gpu_round_unit(desc->size);
      rec.reserve = (GpuBufferReserve*)allocator_alloc(&d->heap_allocator, sizeof(GpuBufferReserve));
      u32 reserve = gpu_round_unit(desc->reserve_size);
      // The reserve is never below the starting size, even when the caller asks for less.
      rec.reserve->reserve_bytes = reserve > rec.size ? reserve : rec.size;
      rec.reserve->tracker_entry = GPU_INVALID_INDEX;
    }
  }
  // Rounding normally makes the buffer larger than the data, but the cap in gpu_round_unit can
  // make it smaller. Taking the lesser of the two keeps the copies inside both.
  u32 copy_size = desc->size < rec.size ? desc->size : rec.size;
  // 3. By usage.
  switch (desc->usage) {
    case GPU_USAGE_CPU_WRITE: {
      rec.state = GPU_STATE_GENERIC_READ;
      if (desc->data) {
        // The bytes go into the arena of the current frame slot, and the record keeps just their
        // offset in the shared dynamic buffer. No resource is created for this usage.
        Arena* arena = d->dynamic_arenas[d->frame_slot];
        u8* at = (u8*)arena_alloc(arena, desc->size ? desc->size : 1, 16, 0);
        memcpy(at, desc->data, desc->size);
        rec.frame_offset = (u64)(at - (u8*)d->dynamic_buffer->mapped);
      }
      break;
    }
    case GPU_USAGE_UPLOAD: {
      if (rec.reserve && d->existing_heaps) {
        GpuBufferReserve* rs = rec.reserve;
        // This takes address space without usable memory; gpu_vk_staging_region_add then commits
        // the first rec.size bytes. The base address becomes the mapped pointer and does not
        // change as the buffer grows. The record's resource stays null, so gpu_copy_buffer has to
        // go through the regions.
        void* base = mmap(nullptr, rs->reserve_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
          LOG_ERROR("gpu", "gpu_make_buffer: staging reserve mmap failed (%)", rs->reserve_bytes);
          allocator_free(&d->heap_allocator, rs);
          return 0;
        }
        rs->placeholder = (u8*)base;
        rs->placeholder_bytes = rs->reserve_bytes;
        if (!gpu_vk_staging_region_add(rs, rec.size)) {
          gpu_vk_reserve_free(rs);
          return 0;
        }
        rec.mapped = rs->placeholder;
        if (desc->data) memcpy(rec.mapped, desc->data, copy_size);
        rec.state = GPU_STATE_GENERIC_READ;
        break;
      }
      // The fallback mark sends gpu_buffer_grow down the path that replaces the buffer, which also
      // changes its mapped pointer.
      if (rec.reserve) rec.reserve->fallback = 1;
      rec.resource = gpu_vk_committed_buffer(GPU_USAGE_UPLOAD, rec.size, rec.cpu_cached, desc->label);
      if (!rec.resource) {
        LOG_ERROR("gpu", "gpu_make_buffer: persistent upload buffer creation failed");
        if (rec.reserve) allocator_free(&d->heap_allocator, rec.reserve);
        return 0;
      }
      rec.mapped = rec.resource->mapped;
      if (desc->data) memcpy(rec.mapped, desc->data, copy_size);
      rec.state = GPU_STATE_GENERIC_READ;
      break;
    }
    default: {
      bool write = desc->usage == GPU_USAGE_GPU_WRITE;
      if (rec.reserve) rec.reserve->fallback = 1;  // no sparse binding: growth goes by copy
      VkResult created;
      rec.resource = gpu_vk_committed_buffer(desc->usage, rec.size, 0, desc->label, &created);
      if (!rec.resource) {
        if (write)
          LOG_ERROR("gpu", "gpu_make_buffer: vkCreateBuffer (uav) failed");
        else
          LOG_ERROR("gpu", "gpu_make_buffer: vkCreateBuffer (static) failed for '%': wanted %, % 0x%",
                    gpu_label(desc->label, "<unlabelled>"), rec.size, gpu_vk_result_name(created), fmt_hex((u32)created));
        if (rec.reserve) allocator_free(&d->heap_allocator, rec.reserve);
        return 0;
      }
      if (desc->data) {
        u32 final_state = write ? GPU_STATE_UNORDERED_ACCESS : GPU_STATE_GENERIC_READ;
        if (!gpu_vk_initial_upload(rec.resource, desc->data, copy_size, final_state)) {
          LOG_ERROR("gpu", write ? "gpu_make_buffer: uav staging buffer creation failed" : "gpu_make_buffer: staging buffer creation failed");
          // The upload was not submitted, so no GPU work refers to the buffer and it can be
          // destroyed at once.
          gpu_vk_destroy_resource(rec.resource);
          if (rec.reserve) allocator_free(&d->heap_allocator, rec.reserve);
          return 0;
        }
        rec.state = final_state;
      } else {
        // The fill returns the buffer to the common state, which is what the record already says.
        gpu_vk_zero_fill(rec.resource, GPU_STATE_COMMON);
      }
      if (write && desc->allow_readback) {
        VkResult r;
        const char* call;
        rec.readback = gpu_vk_create_buffer(rec.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "readback", &r, &call);
        if (!rec.readback) {
          LOG_ERROR("gpu", "gpu_make_buffer: readback buffer creation failed");
          // Here the upload or zero fill above may already refer to the buffer, so it is released
          // rather than destroyed directly.
          gpu_vk_release_resource(rec.resource);
          if (rec.reserve) allocator_free(&d->heap_allocator, rec.reserve);
          return 0;
        }
      }
      break;
    }
  }
  if (rec.resource && d->dred) {
    char name[64];
    format_textf(name, sizeof(name), "buffer % bytes", rec.size);
    gpu_vk_set_debug_name((u64)rec.resource->buffer, VK_OBJECT_TYPE_BUFFER, name);
  }
  // 4. The pool.
  return handle_array_alloc(&d->buffers, &rec);
}

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  if (desc->data) d->stats_running.uploaded_bytes += desc->size;
  return gpu_vk_make_buffer(desc, 0);
}

GpuBuffer gpu_vk_make_test_buffer(u64 size, u32 usage, const char* name) {
  GpuBufferDesc desc = {};
  desc.type = GPU_BUFFER_STORAGE;
  desc.usage = usage;
  desc.size = (u32)size;
  desc.label = name;
  return gpu_make_buffer(&desc);
}

// ---------------------------------------------------------------------------------------------
// Writing

void gpu_vk_update_buffer(GpuBufferRecord* b, const void* data, u32 n) {
  GpuDevice* d = g_gpu;
  // Each usage has its own route: upload buffers are written in place, CPU_WRITE buffers get new
  // arena space and GPU_WRITE buffers are written by a GPU copy. Writing starts at byte 0 in all
  // of them, and the caller has to keep n within the buffer size.
  switch (b->usage) {
    case GPU_USAGE_UPLOAD: memcpy(b->mapped, data, n); return;
    case GPU_USAGE_CPU_WRITE: {
      // Each update takes new space instead of overwriting, so draws already bound to the earlier
      // offset keep their bytes. Bindings must be applied after the update to pick up the new
      // offset.
      u8* at = (u8*)arena_alloc(d->dynamic_arenas[d->frame_slot], n ? n : 1, 16, 0);
      memcpy(at, data, n);
      b->frame_offset = (u64)(at - (u8*)d->dynamic_buffer->mapped);
      return;
    }
    case GPU_USAGE_GPU_WRITE: break;
    default: LOG_ERROR("gpu", "gpu_update_buffer: cannot update static buffer"); return;
  }
  if (d->lost || n == 0) return;
  if (d->in_frame) {
    // Inside a frame the copy goes on the frame's own list, so it takes effect in order with the
    // draws and dispatches around it.
    u8* at = (u8*)arena_alloc(d->staging_arenas[d->frame_slot], n, 16, 0);
    memcpy(at, data, n);
    if (b->state != GPU_STATE_COPY_DEST) gpu_vk_transition_whole(d->cmd, b->resource, b->state, GPU_STATE_COPY_DEST);
    VkBufferCopy copy = {(u64)(at - (u8*)d->staging_buffer->mapped), 0, n};
    vkCmdCopyBuffer(d->cmd, d->staging_buffer->buffer, b->resource->buffer, 1, &copy);
    gpu_vk_transition_whole(d->cmd, b->resource, GPU_STATE_COPY_DEST, GPU_STATE_UNORDERED_ACCESS);
    b->state = GPU_STATE_UNORDERED_ACCESS;
    return;
  }
  GpuUploadStaging staging;
  if (!gpu_vk_upload_staging(n, &staging, 1)) {
    LOG_ERROR("gpu", "gpu_update_buffer: staging of % bytes failed", n);
    return;
  }
  memcpy(staging.cpu, data, n);
  // A dedicated staging buffer belongs to this call until it is passed to the batch submit below,
  // so the failure path must destroy it.
  bool dedicated = staging.resource != d->upload_ring;
  VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
  if (!cmd) {
    if (dedicated) gpu_vk_destroy_resource(staging.resource);
    LOG_ERROR("gpu", "gpu_update_buffer: no direct allocator");
    return;
  }
  gpu_vk_transition_whole(cmd, b->resource, b->state, GPU_STATE_COPY_DEST);
  VkBufferCopy copy = {staging.offset, 0, n};
  vkCmdCopyBuffer(cmd, staging.resource->buffer, b->resource->buffer, 1, &copy);
  gpu_vk_transition_whole(cmd, b->resource, GPU_STATE_COPY_DEST, GPU_STATE_COMMON);
  // Outside a frame the buffer ends in the common state, inside one in unordered access. The
  // record must follow, because the next transition starts from it.
  b->state = GPU_STATE_COMMON;
  // A dedicated buffer is handed over with an immediate submit. Ring uploads collect until a
  // quarter of the ring is staged: with a ring of 64 MiB, the batch goes out at 16 MiB.
  if (dedicated)
    gpu_vk_buffer_batch_submit(staging.resource);
  else if (d->batch_list.staged >= d->ring_size / 4)
    gpu_vk_buffer_batch_submit(nullptr);
}

void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 length) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b) {
    LOG_ERROR("gpu", "gpu_update_buffer: invalid buffer handle");
    return;
  }
  if (length > b->size) {
    LOG_ERROR("gpu", "gpu_update_buffer: size % exceeds buffer size %", length, b->size);
    return;
  }
  // The used count is kept in multiples of 4, so a length of 10 counts as 12.
  b->used = (length + 3) & ~3u;
  gpu_vk_update_buffer(b, data, length);
}

u64 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 length) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b) {
    LOG_ERROR("gpu", "gpu_append_buffer: invalid buffer handle");
    return 0;
  }
  b->used += (length + 3) & ~3u;
  gpu_vk_update_buffer(b, data, length);
  return 0;
}

// Applies the same rounding to 4 as the used count: with 12 bytes used in a buffer of 16, a length
// of 5 counts as 8 and 20 overflows. The sum is 64-bit so that it cannot wrap. An invalid handle
// answers false.
bool gpu_buffer_would_overflow(GpuBuffer buffer, u32 length) {
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  return b && (u64)b->used + ((length + 3) & ~3u) > b->size;
}

u32 gpu_buffer_capacity(GpuBuffer buffer) {
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  return b ? b->size : 0;
}

// Creation sets a mapped pointer only for upload buffers. It survives gpu_buffer_grow when the
// buffer grows by regions but not in the fallback, so callers should fetch it again after growing.
void* gpu_buffer_mapped_ptr(GpuBuffer buffer) {
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b) return nullptr;
  QX_ASSERTF(b->mapped != nullptr, "gpu_buffer_mapped_ptr: buffer is not mapped (GPU_WRITE buffers are not cpu-accessible on vulkan)");
  return b->mapped;
}

// Only the used counts go back to 0; contents, sizes and states are left alone.
void gpu_vk_buffers_frame_reset(void) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < d->buffers.count; i++) d->buffers.items[i].used = 0;
}

// ---------------------------------------------------------------------------------------------
// Growing

static bool gpu_vk_grow_by_copy(GpuBufferRecord* b, u32 new_size) {
  GpuDevice* d = g_gpu;
  GpuResource* fresh = gpu_vk_committed_buffer(b->usage, new_size, b->cpu_cached, b->name);
  if (!fresh) {
    LOG_ERROR("gpu", "vulkan: fallback grow resource creation failed");
    return false;
  }
  u32 s = b->state;
  GpuVkAllocator* a = nullptr;
  VkCommandBuffer cmd;
  // Inside a frame the copy joins the frame list, so it follows the writes already recorded there.
  // Otherwise it gets a list of its own, which is submitted below.
  if (d->in_frame) {
    cmd = d->cmd;
  } else {
    a = gpu_vk_acquire_allocator(GPU_LIST_DIRECT);
    cmd = a ? gpu_vk_immediate_list_open(a) : VK_NULL_HANDLE;
    if (!cmd) {
      gpu_vk_destroy_allocator(a);
      gpu_vk_destroy_resource(fresh);
      LOG_ERROR("gpu", "vulkan: fallback grow resource creation failed");
      return false;
    }
  }
  if (s != GPU_STATE_COPY_SOURCE) gpu_vk_transition_whole(cmd, b->resource, s, GPU_STATE_COPY_SOURCE);
  // The copy covers the old bytes and the fill just the tail behind them. The two writes do not
  // overlap, so no barrier is needed between them.
  VkBufferCopy copy = {0, 0, b->size};
  vkCmdCopyBuffer(cmd, b->resource->buffer, fresh->buffer, 1, &copy);
  // The new tail holds zeros like every new device buffer.
  vkCmdFillBuffer(cmd, fresh->buffer, b->size, new_size - b->size, 0);
  // The new buffer ends in the state the old one had, so b->state stays right without being
  // changed.
  gpu_vk_transition_whole(cmd, fresh, GPU_STATE_COPY_DEST, s);
  // The old buffer is still the source of the copy. In a frame its release is left to
  // gpu_vk_release_resource; outside one it goes with the submission, as a staging buffer would.
  if (d->in_frame)
    gpu_vk_release_resource(b->resource);
  else
    gpu_submit_upload(b->resource, a);
  b->resource = fresh;
  if (b->usage == GPU_USAGE_UPLOAD) b->mapped = fresh->mapped;
  return true;
}

// Rounds the request and returns true without work when the buffer already has that size. Larger
// requests must fit the reserve fixed at creation, also for fallback buffers. The handle stays the
// same however the growth is done.
bool gpu_buffer_grow(GpuBuffer buffer, u32 requested) {
  GpuDevice* d = g_gpu;
  if (!d) return false;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b || !b->reserve) {
    LOG_ERROR("gpu", "gpu_buffer_grow: buffer not created with reserve_size");
    return false;
  }
  u32 grown = gpu_round_unit(requested);
  if (grown <= b->size) return true;
  if (grown > b->reserve->reserve_bytes) {
    LOG_ERROR("gpu", "gpu_buffer_grow: % bytes exceeds reserve % bytes", grown, b->reserve->reserve_bytes);
    return false;
  }
  if (d->lost) return false;
  // With a reserved address range only the missing piece is added, and earlier bytes are neither
  // copied nor moved.
  if (b->usage == GPU_USAGE_UPLOAD && !b->reserve->fallback) {
    if (!gpu_vk_staging_region_add(b->reserve, grown)) return false;
  } else if (b->usage == GPU_USAGE_UPLOAD) {
    // Upload fallback: a new mapped buffer with the old bytes copied on the CPU.
    GpuResource* fresh = gpu_vk_committed_buffer(GPU_USAGE_UPLOAD, grown, b->cpu_cached, b->name);
    if (!fresh) {
      LOG_ERROR("gpu", "vulkan: fallback staging grow creation failed");
      return false;
    }
    memcpy(fresh->mapped, b->mapped, b->size);
    // Commands recorded earlier may still read the old buffer, so it is released instead of
    // destroyed on the spot.
    gpu_vk_release_resource(b->resource);
    b->resource = fresh;
    b->mapped = fresh->mapped;
  } else if (!gpu_vk_grow_by_copy(b, grown)) {
    return false;
  }
  // The size changes only after the backing has grown, because both copying paths take the old
  // size as the number of bytes to keep.
  b->size = grown;
  if (b->readback) {
    VkResult r;
    const char* call;
    GpuResource* readback = gpu_vk_create_buffer(grown, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "readback", &r, &call);
    if (!readback) {
      LOG_ERROR("gpu", "gpu_buffer_grow: readback buffer recreation failed");
    } else {
      gpu_vk_release_resource(b->readback);
      b->readback = readback;
      // The new readback buffer holds no results yet. Fence 0 makes gpu_get_buffer_read return 0
      // until another read is queued.
      b->readback_fence = 0;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copying

void gpu_copy_buffer(VkCommandBuffer cmd, GpuBuffer dst_handle, u64 dst_offset, GpuBuffer src_handle, u64 src_offset, u64 n) {
  GpuBufferRecord* dst = gpu_vk_buffer(dst_handle);
  GpuBufferRecord* src = gpu_vk_buffer(src_handle);
  if (!dst || !src || !dst->resource) {
    LOG_ERROR("gpu", "gpu_copy_buffer: invalid buffer handle");
    return;
  }
  if (dst->state != GPU_STATE_COPY_DEST) gpu_vk_transition_whole(cmd, dst->resource, dst->state, GPU_STATE_COPY_DEST);
  bool regions = src->reserve && src->reserve->region_count > 0;
  // The source is left alone when it is also the target, when it consists of regions, or when its
  // state already includes COPY_SOURCE. The last test is a mask, so combined states pass too.
  bool move_src = src != dst && src->resource && !regions && !(src->state & GPU_STATE_COPY_SOURCE);
  if (move_src) gpu_vk_transition_whole(cmd, src->resource, src->state, GPU_STATE_COPY_SOURCE);
  if (!regions) {
    VkBufferCopy copy = {src_offset, dst_offset, n};
    vkCmdCopyBuffer(cmd, src->resource->buffer, dst->resource->buffer, 1, &copy);
  } else {
    const GpuBufferReserve* rs = src->reserve;
    // A source range can cross regions, each with its own buffer, so it is copied piece by piece.
    // With two regions of 100 bytes, offset 80 and n 50, the first copy takes 20 bytes at local
    // offset 80 and the second takes 30 at local offset 0.
    for (u32 i = 0; i < rs->region_count && n > 0; i++) {
      const GpuStagingRegion* r = &rs->regions[i];
      u64 end = (u64)r->offset + r->size;
      if (end <= src_offset) continue;
      u64 take = end - src_offset < n ? end - src_offset : n;
      VkBufferCopy copy = {src_offset - r->offset, dst_offset, take};
      vkCmdCopyBuffer(cmd, r->resource->buffer, dst->resource->buffer, 1, &copy);
      src_offset += take;
      dst_offset += take;
      n -= take;
    }
  }
  // src->state was not touched during the copy, so moving the source back makes the record true
  // again.
  if (move_src) gpu_vk_transition_whole(cmd, src->resource, GPU_STATE_COPY_SOURCE, src->state);
  // The target ends in the resting state of its usage, whatever state it was in before.
  u32 after = dst->usage == GPU_USAGE_GPU_WRITE ? GPU_STATE_UNORDERED_ACCESS : GPU_STATE_GENERIC_READ;
  gpu_vk_transition_whole(cmd, dst->resource, GPU_STATE_COPY_DEST, after);
  dst->state = after;
}

// ---------------------------------------------------------------------------------------------
// Destroying

void gpu_vk_destroy_buffer(GpuBuffer buffer) {
  GpuDevice* d = g_gpu;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b) {
    LOG_WARN("gpu", "gpu_destroy_buffer: invalid buffer handle");
    return;
  }
  b->mapped = nullptr;
  gpu_vk_release_resource(b->resource);
  gpu_vk_release_resource(b->readback);
  // The GPU may still be reading the regions, and their memory is the reserved range itself, so
  // unmapping is deferred. The handle is freed right away below, while the backing lives on in the
  // release entry.
  if (b->reserve) {
    GpuDeferredRelease r = {};
    r.kind = GPU_RELEASE_GROWABLE_BACKING;
    r.backing = b->reserve;
    r.index = GPU_INVALID_INDEX;
    gpu_vk_defer_release(r);
  }
  handle_array_free(&d->buffers, buffer);
}

void gpu_destroy_buffer(GpuBuffer buffer) {
  if (!g_gpu) return;
  gpu_vk_destroy_buffer(buffer);
}

// ---------------------------------------------------------------------------------------------
// Readback

void gpu_queue_buffer_read(GpuBuffer buffer) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_queue_buffer_read");
    return;
  }
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b) {
    LOG_ERROR("gpu", "gpu_queue_buffer_read: invalid buffer handle");
    return;
  }
  if (!b->readback) {
    LOG_ERROR("gpu", "gpu_queue_buffer_read: buffer not created with allow_readback");
    return;
  }
  // The buffer returns to its earlier state after the copy, so b->state needs no update.
  bool moved = b->state != GPU_STATE_COPY_SOURCE;
  if (moved) gpu_vk_transition_whole(d->cmd, b->resource, b->state, GPU_STATE_COPY_SOURCE);
  VkBufferCopy copy = {0, 0, b->size};
  vkCmdCopyBuffer(d->cmd, b->resource->buffer, b->readback->buffer, 1, &copy);
  if (moved) gpu_vk_transition_whole(d->cmd, b->resource, GPU_STATE_COPY_SOURCE, b->state);
  // The host reads the readback buffer after the fence: make the copy visible to it.
  gpu_vk_host_read_barrier(d->cmd);
  // The result counts as ready once the frame fence reaches this value, one past the current one.
  // Queueing again before reading moves the target further on.
  b->readback_fence = d->fence_value + 1;
}

// Returns 1 only when bytes were copied to `out`. A result that is not ready gives 0, as errors
// do, so callers can simply ask again in a later frame.
u32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* out, u32 length) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b || !b->readback) return 0;
  // The sum is taken in 64 bits, so a large offset cannot wrap around and pass the check.
  if ((u64)offset + length > b->size) {
    LOG_ERROR("gpu", "gpu_get_buffer_read: overflow");
    return 0;
  }
  if (!b->readback_fence || gpu_vk_completed(d->frame_fence) < b->readback_fence) return 0;
  // In memory that is not host-coherent the CPU cache may hold old bytes, so it is invalidated
  // before the read. Using the whole size avoids having to align the range to nonCoherentAtomSize.
  if (!(b->readback->memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = b->readback->memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(d->device, 1, &range);
  }
  memcpy(out, (const u8*)b->readback->mapped + offset, length);
  return 1;
}
