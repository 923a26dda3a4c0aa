// GPU timers: each live timer owns a pair number; per frame slot the pair's begin and end
// timestamps go to fixed queries of the timer query pool, the used pairs are copied into a mapped
// readback buffer at frame end, and the frame that reuses the slot turns them into durations and
// start and end times after the frame's earliest start.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Maps a timer's pair, frame slot and begin or end side to a query index, the numbering that
// recording, copying and reading share. Within a frame, gpu_vk_timers_frame_begin resets the
// slot's queries, begin and end calls write timestamps and set bits in the slot's two masks, and
// gpu_vk_timers_frame_end copies what those masks name. When the slot comes round again,
// gpu_vk_timers_read must run before new timers are recorded in it, because it consumes and clears
// the begin mask.
static u32 gpu_vk_timer_query(u32 slot, u32 pair, u32 end) {
  return slot * GPU_TIMER_QUERIES_PER_SLOT + pair * GPU_TIMER_QUERIES_PER_PAIR + (end ? GPU_TIMER_QUERIES_PER_PAIR / 2 : 0);
}

VkResult gpu_vk_timers_init(void) {
  GpuDevice* d = g_gpu;
  u32 family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &family_count, nullptr);
  VkQueueFamilyProperties families[16];
  if (family_count > 16) family_count = 16;
  vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &family_count, families);
  // A queue family beyond the 16 fetched entries is treated as having full 64-bit timestamps.
  u32 bits = d->queue_family < family_count ? families[d->queue_family].timestampValidBits : 64;
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined. With 36 valid bits the
  // mask is 0xFFFFFFFFF; with 0 it is 0, so every begin reads as 0 and no timer becomes valid.
  d->timestamp_mask = bits >= 64 ? ~0ull : bits == 0 ? 0 : ((1ull << bits) - 1);
  VkResult r = VK_SUCCESS;
  const char* call = "";
  d->timer_readback = gpu_vk_create_buffer((u64)GPU_TIMESTAMP_QUERIES * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "timer_readback", &r, &call);
  if (!d->timer_readback) return r;
  // A pair that was never copied reads as 0, which gpu_vk_timers_read rejects as a begin time.
  memset(d->timer_readback->mapped, 0, (u64)GPU_TIMESTAMP_QUERIES * 8);
  d->frame_readback = gpu_vk_create_buffer(GPU_BREADCRUMB_OFFSET + 4ull * GPU_FRAME_SLOTS, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "frame_readback",
                                           &r, &call);
  if (!d->frame_readback) return r;
  memset(d->frame_readback->mapped, 0, GPU_BREADCRUMB_OFFSET + 4ull * GPU_FRAME_SLOTS);
  handle_array_init(&d->timers, 8, GPU_TIMERS_PER_SLOT, &d->pool_allocators[2]);
  return VK_SUCCESS;
}

void gpu_vk_timers_shutdown(void) {
  GpuDevice* d = g_gpu;
  if (d->timers.base) {
    // The loop ends only because gpu_destroy_timer lowers the count.
    while (d->timers.count) {
      GpuTimerRecord* t = &d->timers.items[d->timers.count - 1];
      Handle h = handle_array_handle_at(&d->timers, d->timers.count - 1);
      LOG_ERROR("gpu", "gpu_shutdown: leaked % '%' (handle %:%)", "timer", t->name ? t->name : "unlabeled", (u32)h, (u32)(h >> 32));
      gpu_destroy_timer(h);
    }
  }
  if (d->timer_readback) gpu_vk_destroy_resource(d->timer_readback);
  d->timer_readback = nullptr;
  if (d->frame_readback) gpu_vk_destroy_resource(d->frame_readback);
  d->frame_readback = nullptr;
}

GpuTimer gpu_create_timer(const char* name) {
  GpuDevice* d = g_gpu;
  if (!d || !d->timers.base) return 0;
  // A 65th live timer would take queries of the next frame slot: refused.
  if (d->timers.count >= GPU_TIMERS_PER_SLOT) {
    LOG_ERROR("gpu", "gpu_create_timer: % timers live; refused", GPU_TIMERS_PER_SLOT);
    return 0;
  }
  GpuTimerRecord rec = {};
  // Only the pointer is kept, so the string must outlive the timer.
  rec.name = name;
  // Freed pairs are reused before a new number is issued. With pairs 0 to 2 issued and 1 freed,
  // the next timer gets 1 and the one after gets 3. A new number is taken only when every issued
  // pair is live, so the limit on live timers also keeps pairs within the 64 mask bits.
  rec.pair = d->timer_free_count ? d->timer_free[--d->timer_free_count] : d->timer_pairs_issued++;
  return handle_array_alloc(&d->timers, &rec);
}

void gpu_destroy_timer(GpuTimer timer) {
  GpuDevice* d = g_gpu;
  if (!d || !d->timers.base) return;
  GpuTimerRecord* t = handle_array_get(&d->timers, timer);
  if (!t) return;
  d->timer_free[d->timer_free_count++] = t->pair;
  // The pair is no longer read back for any slot.
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    // Otherwise a later timer given this pair would receive the destroyed timer's pending
    // measurement.
    d->timer_masks[s] &= ~(1ull << t->pair);
    d->timer_end_masks[s] &= ~(1ull << t->pair);
  }
  handle_array_free(&d->timers, timer);
}

static GpuTimerRecord* gpu_vk_timer_in_frame(GpuTimer timer, const char* caller) {
  GpuDevice* d = g_gpu;
  if (!d || !d->timers.base) return nullptr;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", caller);
    return nullptr;
  }
  return handle_array_get(&d->timers, timer);
}

void gpu_timer_begin(GpuTimer timer) {
  GpuTimerRecord* t = gpu_vk_timer_in_frame(timer, "gpu_timer_begin");
  if (!t) return;
  QX_ASSERTF(!t->begun, "gpu_timer_begin: timer '%' already begun this frame", t->name);
  GpuDevice* d = g_gpu;
  // Set before the lost check, so begin and end calls still match up for the assertions after the
  // device is lost.
  t->begun = 1;
  if (d->lost) return;
  // The timestamp is taken once all earlier commands have completed every stage, so the span
  // starts after preceding work has drained.
  vkCmdWriteTimestamp2(d->cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, d->timestamps, gpu_vk_timer_query(d->frame_slot, t->pair, 0));
  // Set only next to a real write: the frame-end copy waits for each query named here, and an
  // unwritten one would never become available.
  d->timer_masks[d->frame_slot] |= 1ull << t->pair;
}

void gpu_timer_end(GpuTimer timer) {
  GpuTimerRecord* t = gpu_vk_timer_in_frame(timer, "gpu_timer_end");
  if (!t) return;
  QX_ASSERTF(t->begun, "gpu_timer_end: timer '%' was not begun this frame", t->name);
  GpuDevice* d = g_gpu;
  t->begun = 0;
  if (d->lost) return;
  vkCmdWriteTimestamp2(d->cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, d->timestamps, gpu_vk_timer_query(d->frame_slot, t->pair, 1));
  // Kept apart from the begin mask because a timer still open at frame end has only its begin
  // query written.
  d->timer_end_masks[d->frame_slot] |= 1ull << t->pair;
}

u32 gpu_timer_count(void) { return g_gpu && g_gpu->timers.base ? g_gpu->timers.count : 0; }

GpuTimer gpu_timer_at(u32 index) {
  GpuDevice* d = g_gpu;
  if (!d || !d->timers.base || index >= d->timers.count) return 0;
  return handle_array_handle_at(&d->timers, index);
}

const char* gpu_timer_name(GpuTimer timer) {
  GpuTimerRecord* t = g_gpu && g_gpu->timers.base ? handle_array_get(&g_gpu->timers, timer) : nullptr;
  return t ? t->name : nullptr;
}

f32 gpu_timer_result(GpuTimer timer) {
  GpuTimerRecord* t = g_gpu && g_gpu->timers.base ? handle_array_get(&g_gpu->timers, timer) : nullptr;
  // This holds the last computed duration through frames that don't use the timer, whereas
  // gpu_timer_stats reports such a timer as not valid.
  return t ? t->duration : 0.0f;
}

void gpu_timer_stats(GpuTimerStats* out, GpuTimer timer) {
  memset(out, 0, sizeof(*out));
  GpuTimerRecord* t = g_gpu && g_gpu->timers.base ? handle_array_get(&g_gpu->timers, timer) : nullptr;
  if (!t || !t->valid) return;
  out->start_ms = t->start;
  out->end_ms = t->end;
  out->valid = 1;
}

u64 gpu_get_frame_index(void) { return g_gpu ? g_gpu->frame_counter : 0; }

// ---------------------------------------------------------------------------------------------
// Frame begin and end

void gpu_vk_timers_read(u32 slot) {
  // The GPU must have finished the slot's previous frame, since the mapped values are read here
  // without any wait.
  GpuDevice* d = g_gpu;
  if (!d->timer_readback) return;
  u64 mask = d->timer_masks[slot];
  const u64* values = (const u64*)d->timer_readback->mapped;
  // Nanoseconds to milliseconds: at a period of 1 ns, 2,000,000 ticks give 2 ms.
  f64 ms_per_tick = d->timestamp_period_ns * 1e-6;
  u64 base = ~0ull;
  u64 measured = 0;
  if (mask) {
    for (u32 i = 0; i < d->timers.count; i++) {
      GpuTimerRecord* t = &d->timers.items[i];
      if (!(mask & (1ull << t->pair))) continue;
      u64 b = values[gpu_vk_timer_query(slot, t->pair, 0)] & d->timestamp_mask;
      u64 e = values[gpu_vk_timer_query(slot, t->pair, 1)] & d->timestamp_mask;
      t->duration = (f32)(((f64)e - (f64)b) * ms_per_tick);
      // An end that was not copied this time still holds an older, smaller value or 0, so e >= b
      // drops the pair. A counter that wrapped between begin and end is dropped too.
      if (b != 0 && e >= b) {
        measured |= 1ull << t->pair;
        if (b < base) base = b;
      }
    }
    d->timer_masks[slot] = 0;
  }
  // A second pass is needed because the earliest begin is known only after all pairs are seen. At
  // 1 ns per tick, begins at 1,000,000 and 2,000,000 make the first the base; if the second timer
  // ends at 2,500,000, it gets start 1.0 and end 1.5 ms.
  for (u32 i = 0; i < d->timers.count; i++) {
    GpuTimerRecord* t = &d->timers.items[i];
    if (!(measured & (1ull << t->pair))) {
      // Runs even when the slot's mask was empty, so old start and end times are not reported as
      // current.
      t->valid = 0;
      continue;
    }
    u64 b = values[gpu_vk_timer_query(slot, t->pair, 0)] & d->timestamp_mask;
    u64 e = values[gpu_vk_timer_query(slot, t->pair, 1)] & d->timestamp_mask;
    t->start = (f32)((f64)(b - base) * ms_per_tick);
    t->end = (f32)((f64)(e - base) * ms_per_tick);
    t->valid = 1;
  }
}

void gpu_vk_timers_frame_begin(u32 slot) {
  GpuDevice* d = g_gpu;
  // A timer left open in an earlier frame stays begun (its next begin stops at the assertion).
  vkCmdResetQueryPool(d->cmd, d->timestamps, slot * GPU_TIMER_QUERIES_PER_SLOT, GPU_TIMER_QUERIES_PER_SLOT);
}

void gpu_vk_timers_frame_end(u32 slot) {
  GpuDevice* d = g_gpu;
  u64 mask = d->timer_masks[slot];
  if (!mask || !d->timer_readback) return;
  // The first query of each written group goes to the readback buffer at its own index (the
  // groups of a pair are not adjacent, and queries never written may not be copied).
  u64 ended = d->timer_end_masks[slot];
  // The end mask is needed only while recording these copies; the begin mask stays set for
  // gpu_vk_timers_read.
  d->timer_end_masks[slot] = 0;
  for (u32 p = 0; p < GPU_TIMERS_PER_SLOT; p++) {
    if (!(mask & (1ull << p))) continue;
    for (u32 end = 0; end < 2; end++) {
      if (end && !(ended & (1ull << p))) continue;
      u32 q = gpu_vk_timer_query(slot, p, end);
      // The wait flag makes the GPU hold the copy until the timestamp is available. The offset of
      // 8 bytes per query index is the layout the reader indexes.
      vkCmdCopyQueryPoolResults(d->cmd, d->timestamps, q, 1, d->timer_readback->buffer, (u64)q * 8, 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    }
  }
  // Makes the copied values visible to the CPU; waiting for a fence alone does not make them
  // available to host reads.
  VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(d->cmd, &di);
}

// ---------------------------------------------------------------------------------------------
// Waiting for the device

void gpu_wait_idle(void) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  // Pending copy and buffer work is submitted first, so that the waits below cover it. The lost
  // flag is tested again after these steps because they can find the device lost.
  gpu_vk_copy_list_submit();
  gpu_vk_buffer_batch_submit(nullptr);
  if (d->lost) return;
  if (d->copy_fence_value) gpu_vk_wait_timeline(d->copy_fence, d->copy_fence_value, "copy fence");
  if (d->lost) return;
  gpu_wait_fence(d->fence_value);
  // The completed value only moves forward, and a lost device does not advance it.
  if (!d->lost && d->fence_value > d->frame_completed) d->frame_completed = d->fence_value;
}
