// Video decoder submission and destruction over the device's video command list: on this build
// the "video queue" is the graphics queue, with a timeline semaphore as the video fence and one
// command buffer per entry of the fence ring.
#include "engine/gpu/gpu_video_decode.h"

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_tlsf.h"
#include "os/core/os_log.h"

namespace {

// Batches decoder work into one command list, submits it under a timeline fence and frees decoders
// once the GPU is done with them. Recording opens the current ring entry's list and stamps the
// decoder with the list's generation; gpu_video_submit returns the stamped decoders' pending
// slices to the general layout, submits, and moves on to the next entry. g_video holds the list,
// fence and decoder pool that all decoders share, so one decoder's submission carries the others'
// work too. Destruction submits and drains before it frees.
constexpr u32 DECODER_DRAIN_MS = 2000;
constexpr u32 DECODER_SLICES_MAX = 16;

struct DecoderRecord {
  GpuResource* picture;   // the image decoded into: layers [0, slices) plane 0, [slices, 2 slices) plane 1
  GpuResource* readback;  // mapped
  u32 readback_mapped;
  u32 pictures;
  GpuTexture textures[GPU_VIDEO_DECODER_MAX_PICTURES][2];
  u32 slices;
  u32 pending[DECODER_SLICES_MAX];  // the VkImageLayout decoding left the slice in, 0 when none
  u32 layout[DECODER_SLICES_MAX];   // the slice's layout now
  // Cleared for every decoder at each submission.
  u32 picture_use[GPU_VIDEO_DECODER_MAX_PICTURES];
  // The list generation this decoder last recorded into; it has work in the open list only while
  // this equals the queue's generation.
  u64 generation;
  u64 last_fence;
};

// State shared by all decoders. counter is the last fence value submitted, recorded tells whether
// the current list holds work, generation numbers the lists, and ring keeps the fence value each
// command buffer was last submitted with, 0 if it never was.
struct VideoQueueState {
  GpuDevice* device;
  Tlsf* heap;
  Allocator allocator;
  HandleArray<DecoderRecord> decoders;
  VkCommandPool pool;
  VkCommandBuffer lists[GPU_VIDEO_FENCE_RING];
  u32 list_open;
  VkSemaphore fence;
  u64 counter;
  u32 recorded;
  u64 generation;
  u64 ring[GPU_VIDEO_FENCE_RING];
  u32 ring_index;
};
VideoQueueState g_video;

// Returns the shared state, or null if there is none. Only create = true builds it, so the submit,
// destroy and query paths never create Vulkan objects just by asking.
VideoQueueState* video_state(bool create) {
  if (g_video.device && g_video.device != g_gpu) g_video = {};
  if (g_video.device || !create || !g_gpu) return g_video.device ? &g_video : nullptr;
  GpuDevice* d = g_gpu;
  g_video.heap = TLSF_CREATE(4ull << 20, 64ull << 10);
  if (!g_video.heap) return nullptr;
  tlsf_allocator(&g_video.allocator, g_video.heap);
  handle_array_init(&g_video.decoders, 4, 0, &g_video.allocator);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // open_list resets command buffers one at a time, which the pool permits only with this flag.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = d->queue_family;
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  // A timeline semaphore starts at 0 here, so the first submission signals 1 and 0 stays free to
  // mean nothing submitted.
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = GPU_VIDEO_FENCE_RING;
  if (vkCreateCommandPool(d->device, &pi, nullptr, &g_video.pool) != VK_SUCCESS ||
      vkCreateSemaphore(d->device, &si, nullptr, &g_video.fence) != VK_SUCCESS) {
    LOG_ERROR("gpu", "video decode: the video command list could not be made");
    return nullptr;
  }
  ai.commandPool = g_video.pool;
  vkAllocateCommandBuffers(d->device, &ai, g_video.lists);
  // Set last: the device pointer is what marks the state as usable.
  g_video.device = d;
  return &g_video;
}

u64 fence_completed(VideoQueueState* v) {
  u64 value = 0;
  if (v->fence) vkGetSemaphoreCounterValue(g_gpu->device, v->fence, &value);
  return value;
}

bool fence_wait(VideoQueueState* v, u64 value, u32 ms) {
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &v->fence;
  wi.pValues = &value;
  return vkWaitSemaphores(g_gpu->device, &wi, (u64)ms * 1000000ull) == VK_SUCCESS;
}

// The open video command list (begun on first use; its ring entry's last submission waited).
VkCommandBuffer open_list(VideoQueueState* v) {
  VkCommandBuffer cmd = v->lists[v->ring_index];
  if (!v->list_open) {
    // A command buffer must not be reset while the GPU may still execute it. With four entries,
    // the fifth list reuses entry 0 and first waits for fence value 1.
    if (v->ring[v->ring_index]) fence_wait(v, v->ring[v->ring_index], DECODER_DRAIN_MS);
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    v->list_open = 1;
  }
  return cmd;
}

// Moves one array layer between layouts. The layer is not the slice number for plane 1: callers
// pass slice + slices there. The barrier spans all commands, so a clear before it is finished
// before any later use.
void slice_barrier(VkCommandBuffer cmd, DecoderRecord* r, u32 layer, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = r->picture->image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// Frees whatever exists and clears the handles, so it also serves a record that was only partly
// made. The caller makes sure the GPU no longer uses the objects.
void free_decoder_objects(DecoderRecord* r) {
  if (r->readback && r->readback_mapped) r->readback_mapped = 0;  // unmapped with its memory
  for (u32 p = 0; p < r->pictures; p++)
    for (GpuTexture& t : r->textures[p])
      if (t) gpu_destroy_texture(t), t = 0;
  if (r->picture) gpu_vk_destroy_resource(r->picture);
  if (r->readback) gpu_vk_destroy_resource(r->readback);
  r->picture = r->readback = nullptr;
}

}  // namespace

u64 gpu_video_submit(GpuVideoDecoder handle) {
  if (!is_main_thread()) {
    LOG_WARN("gpu", "% can only be called from the main thread", "gpu_video_submit");
    return 0;
  }
  VideoQueueState* v = video_state(false);
  // The handle only has to be live; the submission covers what all decoders recorded. With nothing
  // recorded there is no list to close, and the result is 0.
  if (!v || !handle_array_get(&v->decoders, handle) || !v->recorded) return 0;
  VkCommandBuffer cmd = v->lists[v->ring_index];
  // Pending slices (both planes) back to the common layout.
  for (u32 n = 0; n < v->decoders.count; n++) {
    DecoderRecord* r = &v->decoders.items[n];
    // Decoders that recorded nothing into this list are skipped.
    if (r->generation != v->generation) continue;
    for (u32 s = 0; s < r->slices; s++) {
      if (!r->pending[s]) continue;
      slice_barrier(cmd, r, s, (VkImageLayout)r->pending[s], VK_IMAGE_LAYOUT_GENERAL);
      // Plane 1 lies slices layers further on: with 4 slices, slice 1 is layers 1 and 5.
      slice_barrier(cmd, r, s + r->slices, (VkImageLayout)r->pending[s], VK_IMAGE_LAYOUT_GENERAL);
      r->layout[s] = VK_IMAGE_LAYOUT_GENERAL;
      r->pending[s] = 0;
    }
  }
  vkEndCommandBuffer(cmd);
  v->list_open = 0;
  u64 value = v->counter + 1;
  if (gpu_vk_submit(g_gpu->queue, cmd, VK_NULL_HANDLE, 0, v->fence, value, "gpu_video_submit: vkQueueSubmit2 failed") !=
      VK_SUCCESS)
    return 0;
  // Raised only after a successful submission, so waiting for counter is waiting for a value the
  // GPU was really asked to signal.
  v->counter = value;
  v->ring[v->ring_index] = value;
  for (u32 n = 0; n < v->decoders.count; n++) {
    DecoderRecord* r = &v->decoders.items[n];
    if (r->generation == v->generation) r->last_fence = value;
    for (u32 p = 0; p < GPU_VIDEO_DECODER_MAX_PICTURES; p++) r->picture_use[p] = 0;
  }
  v->recorded = 0;
  // Makes every decoder's stamp out of date, so the next submission touches only those that record
  // again.
  v->generation++;
  v->ring_index = (v->ring_index + 1) % GPU_VIDEO_FENCE_RING;
  return value;
}

// Frees a decoder after the whole video queue has drained, not just the decoder's own last
// submission. The handle is given up in every case, even when the GPU objects are left alive.
void gpu_destroy_video_decoder(GpuVideoDecoder handle) {
  if (!is_main_thread()) {
    LOG_WARN("gpu", "% can only be called from the main thread", "gpu_destroy_video_decoder");
    return;
  }
  VideoQueueState* v = video_state(false);
  DecoderRecord* r = v ? handle_array_get(&v->decoders, handle) : nullptr;
  if (!r) return;
  // The open list may refer to this decoder's picture, so it is submitted before anything is
  // freed.
  if (v->recorded) {
    gpu_video_submit(handle);
    // The record is looked up again after the submission instead of trusting the earlier pointer.
    r = handle_array_get(&v->decoders, handle);
  }
  bool lost = g_gpu->lost != 0;
  if (!lost && fence_completed(v) < v->counter) fence_wait(v, v->counter, DECODER_DRAIN_MS);
  // Checks the fence itself, so a wait that timed out ends here too. Destroying an image the GPU
  // may still write would be worse than leaking it.
  if (lost || fence_completed(v) < v->counter) {
    LOG_ERROR("gpu", "gpu_destroy_video_decoder: video queue did not drain; leaking decoder resources instead of freeing them "
              "under the hardware");
  } else {
    free_decoder_objects(r);
  }
  handle_array_free(&v->decoders, handle);
}

// Runs the normal destruction for each live decoder, then tears down in dependency order. The
// record array comes from the private heap, so it is released before the heap is. Clearing g_video
// at the end makes a second call do nothing.
void gpu_video_decoders_destroy_all(void) {
  VideoQueueState* v = video_state(false);
  if (!v) return;
  while (v->decoders.count) {
    Handle h = handle_array_handle_at(&v->decoders, v->decoders.count - 1);
    gpu_report_leaks("video decoder", nullptr, h);
    gpu_destroy_video_decoder(h);
  }
  if (!g_gpu->lost && v->counter) fence_wait(v, v->counter, DECODER_DRAIN_MS);
  if (v->list_open) vkEndCommandBuffer(v->lists[v->ring_index]);
  vkDestroyCommandPool(g_gpu->device, v->pool, nullptr);
  vkDestroySemaphore(g_gpu->device, v->fence, nullptr);
  allocator_free(&v->allocator, v->decoders.base);
  tlsf_destroy(v->heap);
  g_video = {};
}

u64 gpu_video_fence_completed(void) {
  VideoQueueState* v = video_state(false);
  return v ? fence_completed(v) : 0;
}

// Rejects more than 8 pictures and slice counts outside 1 to 16, which the record's fixed arrays
// could not hold. Returns 0 on failure.
GpuVideoDecoder gpu_video_decoder_make_for_tests(u32 pictures, u32 slices) {
  VideoQueueState* v = video_state(true);
  if (!v || pictures > GPU_VIDEO_DECODER_MAX_PICTURES || slices == 0 || slices > DECODER_SLICES_MAX) return 0;
  DecoderRecord r = {};
  GpuVkImageDesc id = {};
  id.width = 32;
  id.height = 32;
  id.depth = 1;
  id.mips = 1;
  // One layer per slice for each of the two planes; 4 slices need 8 layers.
  id.layers = 2 * slices;
  id.format = VK_FORMAT_R8_UNORM;
  id.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  id.name = "video decoder picture";
  id.array = 1;
  r.picture = gpu_vk_create_image(&id, nullptr, nullptr);
  r.readback = gpu_vk_create_buffer(4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "video decoder readback", nullptr, nullptr);
  r.readback_mapped = r.readback && r.readback->mapped;
  r.pictures = pictures;
  r.slices = slices;
  // Matches no list generation, as those count up from 0, so a new decoder is skipped by
  // submissions until it records.
  r.generation = ~0ull;
  for (u32 p = 0; p < pictures; p++) {
    GpuStorageTextureDesc td = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R8, 16, 16, 1, 1, 1};
    r.textures[p][0] = gpu_make_storage_texture(&td);
    r.textures[p][1] = gpu_make_storage_texture(&td);
  }
  if (!r.picture || !r.readback) {
    free_decoder_objects(&r);
    return 0;
  }
  // The first barrier therefore starts from an undefined layout, which lets the driver discard the
  // old contents.
  for (u32 s = 0; s < DECODER_SLICES_MAX; s++) r.layout[s] = VK_IMAGE_LAYOUT_UNDEFINED;
  return handle_array_alloc(&v->decoders, &r);
}

bool gpu_video_decoder_record_for_tests(GpuVideoDecoder handle, u32 slice) {
  VideoQueueState* v = video_state(false);
  DecoderRecord* r = v ? handle_array_get(&v->decoders, handle) : nullptr;
  // A slice can be written once per list; it is accepted again after gpu_video_submit has cleared
  // its pending mark.
  if (!r || slice >= r->slices || r->pending[slice]) return false;
  VkCommandBuffer cmd = open_list(v);
  // Undefined on the first use, general after a submission.
  VkImageLayout from = (VkImageLayout)r->layout[slice];
  slice_barrier(cmd, r, slice, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  slice_barrier(cmd, r, slice + r->slices, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearColorValue grey = {{0.5f, 0.0f, 0.0f, 0.0f}};
  // Only the plane 0 layer is cleared; plane 1 just follows it through the layouts, because the
  // submission moves both planes from the same pending layout.
  VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, slice, 1};
  vkCmdClearColorImage(cmd, r->picture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &range);
  r->pending[slice] = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  r->layout[slice] = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // Without this stamp the submission would skip the decoder and leave its slices pending.
  r->generation = v->generation;
  v->recorded = 1;
  return true;
}
