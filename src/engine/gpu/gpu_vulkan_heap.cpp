// Texture heaps: 64 MiB device-memory blocks that sampled textures are bound into at
// units x granularity, managed with the offset allocator. Group 1 takes images the small-resource
// rule allows with a memory alignment of at most 4 KiB (4 KiB units), group 2 images aligned to at
// most 64 KiB (64 KiB units); anything else, and images over 32 MiB, stay committed. A
// "gpu-tex-heap" thread makes the next heap once the newest one is half full.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// Settles once which memory type all heaps use; gpu_vk_place_image later compares each image's own
// memoryTypeBits with it.
void gpu_vk_texture_heaps_init(void) {
  GpuDevice* d = g_gpu;
  // Set before the probe so that a failed vkCreateImage leaves the invalid index behind, which
  // makes gpu_vk_place_image refuse every image.
  d->heap_memory_type = GPU_INVALID_INDEX;
  // The memory types an optimal sampled image accepts, from a probe.
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {64, 64, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VkImage probe;
  if (vkCreateImage(d->device, &ii, nullptr, &probe) != VK_SUCCESS) return;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d->device, probe, &req);
  // The probe is never bound to memory; only its requirements are needed.
  vkDestroyImage(d->device, probe, nullptr);
  d->heap_memory_type = gpu_vk_memory_type(&d->memory_properties, req.memoryTypeBits, 0);
}

static VkDeviceMemory gpu_vk_texture_heap_create(void) {
  GpuDevice* d = g_gpu;
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = GPU_TEXTURE_HEAP_BYTES;
  ai.memoryTypeIndex = d->heap_memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (GPU_VK_CALL("vkAllocateMemory", vkAllocateMemory(d->device, &ai, nullptr, &memory)) != VK_SUCCESS) return VK_NULL_HANDLE;
  return memory;
}

// The "gpu-tex-heap" routine: one heap, stored as the group's spare (vkAllocateMemory needs no lock).
static void gpu_vk_texture_heap_thread(void* user) {
  GpuHeapGroup* g = (GpuHeapGroup*)user;
  os_thread_set_priority(0);
  GpuDevice* d = g_gpu;
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = GPU_TEXTURE_HEAP_BYTES;
  ai.memoryTypeIndex = d->heap_memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (vkAllocateMemory(d->device, &ai, nullptr, &memory) != VK_SUCCESS) memory = VK_NULL_HANDLE;
  // This is the only group field the thread writes. Other code must join the thread before reading
  // it.
  g->spare = memory;
}

// Runs after each successful allocation, so that a later heap can come from the spare instead of a
// blocking vkAllocateMemory.
static void gpu_vk_texture_heap_prefetch(u32 group) {
  GpuHeapGroup* g = &g_gpu->heap_groups[group - 1];
  // At most one spare per group is pending. With no heap yet there is no newest one to measure, so
  // a group's first heap is created synchronously.
  if (g->spare_in_flight || g->count < 1 || g->count >= GPU_TEXTURE_HEAPS_MAX) return;
  OffsetAllocator* newest = &g->heaps[g->count - 1].allocator;
  // Sizes are in units. A 4 KiB heap has 16384, so the thread starts once 8192 or fewer are free.
  // The cast keeps the doubling from wrapping in 32 bits.
  if ((u64)newest->free_storage * 2 > newest->size) return;
  g->spare = VK_NULL_HANDLE;
  OsThread* t = os_thread_start(gpu_vk_texture_heap_thread, g);
  if (!t) return;
  os_thread_set_name(t, "gpu-tex-heap");
  g->spare_thread = t;
  // Stays set after the thread has finished, until the join clears it; it means "a thread still
  // has to be joined", not "still running".
  g->spare_in_flight = 1;
}

// Waits for the thread and leaves its result in spare, where the caller must take it or free it.
// Does nothing if no thread is pending.
static void gpu_vk_texture_heap_join(GpuHeapGroup* g) {
  if (!g->spare_in_flight) return;
  os_thread_join(g->spare_thread, 0);
  g->spare_thread = nullptr;
  g->spare_in_flight = 0;
}

// First fit, oldest heap first; a new heap is added only when none has room. On false the outputs
// are not written.
bool gpu_vk_texture_heap_alloc(u32 group, u32 granularity, u32 units, u32* out_heap, u64* out_allocation) {
  GpuDevice* d = g_gpu;
  GpuHeapGroup* g = &d->heap_groups[group - 1];
  for (u32 i = 0; i < g->count; i++) {
    OffsetAllocation a = oa_alloc(&g->heaps[i].allocator, units);
    if (a == OA_NO_SPACE) continue;
    *out_heap = i;
    *out_allocation = a;
    gpu_vk_texture_heap_prefetch(group);
    return true;
  }
  if (g->count == GPU_TEXTURE_HEAPS_MAX) return false;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (g->spare_in_flight) {
    // May block until the thread's allocation ends. If that allocation failed, spare is null and
    // the synchronous create below tries once more.
    gpu_vk_texture_heap_join(g);
    memory = g->spare;
    g->spare = VK_NULL_HANDLE;
  }
  if (!memory) memory = gpu_vk_texture_heap_create();
  if (!memory) {
    LOG_ERROR("gpu", "vulkan: texture heap % of % failed", g->count, GPU_TEXTURE_HEAP_BYTES);
    return false;
  }
  GpuTextureHeap* h = &g->heaps[g->count];
  h->memory = memory;
  gpu_memory_tracker_register((const void*)h->memory, "texture_heap", GPU_MEMORY_INTERNAL, GPU_TEXTURE_HEAP_BYTES, nullptr, 0);
  u32 total = GPU_TEXTURE_HEAP_BYTES / granularity;
  oa_init(&h->allocator, total, total, &d->heap_allocator);
  // Counted before the allocation below, so that the heap stays in the group and is freed at
  // destroy even if that allocation fails.
  u32 index = g->count++;
  OffsetAllocation a = oa_alloc(&h->allocator, units);
  if (a == OA_NO_SPACE) return false;
  *out_heap = index;
  *out_allocation = a;
  gpu_vk_texture_heap_prefetch(group);
  return true;
}

// Returns only the range. The heap's memory stays allocated until destroy, so the indices stored
// in resources remain valid.
void gpu_vk_texture_heap_free(u32 group, u32 heap, u64 allocation) {
  GpuHeapGroup* g = &g_gpu->heap_groups[group - 1];
  oa_free(&g->heaps[heap].allocator, allocation);
}

void gpu_vk_texture_heaps_destroy(void) {
  GpuDevice* d = g_gpu;
  for (u32 k = 0; k < 2; k++) {
    GpuHeapGroup* g = &d->heap_groups[k];
    // Joined first, because the thread may still be using the device and writing spare.
    gpu_vk_texture_heap_join(g);
    // An unused spare was never registered with the memory tracker, so it is only freed.
    if (g->spare) vkFreeMemory(d->device, g->spare, nullptr);
    g->spare = VK_NULL_HANDLE;
    for (u32 i = 0; i < g->count; i++) {
      gpu_memory_tracker_unregister((const void*)g->heaps[i].memory);
      vkFreeMemory(d->device, g->heaps[i].memory, nullptr);
      oa_release(&g->heaps[i].allocator, &d->heap_allocator);
    }
    g->count = 0;
  }
}

// True if the top mip level fits in 16 tiles of 4 KiB, 64 KiB in all.
bool gpu_vk_small_placement_ok(u32 dxgi, u32 width, u32 height, u32 depth, bool is_3d, u32 samples) {
  if (samples > 1) return false;
  u32 block = gpu_vk_format_block_bytes(dxgi);
  u32 bytes = block ? block : gpu_vk_format_texel_bytes(dxgi);
  // Block-compressed formats are counted in 4x4 blocks, rounded up, so a 10 texel width becomes 3
  // blocks.
  if (block) {
    width = (width + 3) / 4;
    height = (height + 3) / 4;
  }
  u32 tw, th, td;
  // Each tile shape holds 4096 bytes: at 4 bytes per texel, 32x32x4 in 2D and 16x8x8x4 in 3D.
  switch (bytes) {
    case 1: tw = 64, th = 64, td = 1; if (is_3d) tw = th = td = 16; break;
    case 2: tw = 64, th = 32, td = 1; if (is_3d) tw = 16, th = 16, td = 8; break;
    case 4: tw = 32, th = 32, td = 1; if (is_3d) tw = 16, th = 8, td = 8; break;
    case 8: tw = 32, th = 16, td = 1; if (is_3d) tw = th = td = 8; break;
    case 16: tw = 16, th = 16, td = 1; if (is_3d) tw = 8, th = 8, td = 4; break;
    default: return false;
  }
  // At 4 bytes per texel a 128x128 image takes 4x4 = 16 tiles and passes, while 129x128 takes 5x4
  // = 20 and fails. Depth counts only for 3D images.
  u64 tiles = (u64)((width + tw - 1) / tw) * ((height + th - 1) / th) * (is_3d ? (depth + td - 1) / td : 1);
  return tiles <= 16;
}

// Binds the image into a heap and records the place in the resource. On false the resource's
// fields are unchanged and no heap range is kept.
bool gpu_vk_place_image(GpuResource* r, const VkMemoryRequirements* req, u32 dxgi, u32 depth, bool is_3d) {
  GpuDevice* d = g_gpu;
  // The invalid index is tested first so that it is never used as a shift count.
  if (d->heap_memory_type == GPU_INVALID_INDEX || !(req->memoryTypeBits & (1u << d->heap_memory_type))) return false;
  if (req->size > GPU_PLACED_MAX_BYTES) return false;
  u32 group, granularity;
  if (req->alignment <= 4096 && gpu_vk_small_placement_ok(dxgi, r->width, r->height, depth, is_3d, 1)) {
    group = 1;
    granularity = 4096;
  } else if (req->alignment <= 65536) {
    group = 2;
    granularity = 65536;
  } else {
    return false;
  }
  // Rounds up to whole units: 100000 bytes take 25 units of 4 KiB or 2 of 64 KiB.
  u32 units = (u32)((req->size + granularity - 1) / granularity);
  u32 heap;
  u64 allocation;
  if (!gpu_vk_texture_heap_alloc(group, granularity, units, &heap, &allocation)) return false;
  // The allocator counts in units, so unit 3 of a 64 KiB heap is byte 196608. A multiple of the
  // granularity also meets the image's alignment, a power of two no larger than it.
  u64 offset = (u64)oa_allocation_offset(allocation) * granularity;
  VkResult res = GPU_VK_CALL("vkBindImageMemory", vkBindImageMemory(d->device, r->image, d->heap_groups[group - 1].heaps[heap].memory, offset));
  if (res != VK_SUCCESS) {
    gpu_vk_texture_heap_free(group, heap, allocation);
    LOG_WARN("gpu", "vulkan: placed texture failed (%), falling back to committed", gpu_vk_result_name(res));
    return false;
  }
  // Group, index and allocation are what gpu_vk_texture_heap_free needs to give the range back.
  r->heap_group = group;
  r->heap_index = heap;
  r->heap_allocation = allocation;
  r->memory_flags = d->memory_properties.memoryTypes[d->heap_memory_type].propertyFlags;
  return true;
}
