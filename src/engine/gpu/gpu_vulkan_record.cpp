// Command recording inside a frame: draws and dispatches with their counting and skip rules,
// viewports (negative height, so NDC y points up and depth runs 0..1), scissors, root constants
// and the end of a pass.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

void gpu_draw(u32 vertex_count, u32 instance_count) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->stats_running.draws++;
  if (!d->triangle_counting_off) d->stats_running.triangles += (u64)(vertex_count / 3) * instance_count;
  if (d->pass_refused || d->empty_scissor || !d->current_pipeline || d->draws_disabled || !d->in_frame) return;
  gpu_vk_bind_bindless(false);
  gpu_vk_push_flush();
  gpu_vk_marker(nullptr);
  gpu_vk_cmd_draw(vertex_count, instance_count);
}

void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->stats_running.draws++;
  if (!d->triangle_counting_off) d->stats_running.triangles += (u64)(index_count / 3) * instance_count;
  if (d->pass_refused || d->empty_scissor || !d->current_pipeline || d->draws_disabled || !d->in_frame) return;
  gpu_vk_bind_bindless(false);
  gpu_vk_push_flush();
  gpu_vk_marker(nullptr);
  gpu_vk_cmd_draw_indexed(index_count, instance_count, first_index, first_instance);
}

void gpu_dispatch(u32 x, u32 y, u32 z) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->stats_running.dispatches++;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_dispatch");
    return;
  }
  if (x == 0 || y == 0 || z == 0) return;
  if (d->compute_bindings_complete) {
    gpu_vk_bind_bindless(false);
    gpu_vk_dispatch_barriers();
    gpu_vk_marker(nullptr);
    vkCmdDispatch(d->cmd, x, y, z);
    return;
  }
  if (!d->dispatch_drop_reported && !d->open_upload_mark) {
    LOG_ERROR("gpu", "vulkan: dispatch dropped: incomplete compute bindings (see prior errors)");
    d->dispatch_drop_reported = 1;
  }
}

// Moves an argument buffer to INDIRECT_ARGUMENT, after a UAV barrier when it was written as storage.
void gpu_prepare_indirect_buffer(GpuBufferRecord* b) {
  GpuDevice* d = g_gpu;
  if (b->usage == GPU_USAGE_GPU_WRITE && b->last_access == GPU_ACCESS_STORAGE) {
    GpuBarrier uav = {};
    uav.type = GPU_BARRIER_UAV;
    uav.uav.resource = b->resource;
    gpu_vk_record_barriers(d->cmd, 1, &uav);
    b->last_access = GPU_ACCESS_INDIRECT;
  }
  if (b->state != GPU_STATE_INDIRECT_ARGUMENT) {
    gpu_vk_transition_whole(d->cmd, b->resource, b->state, GPU_STATE_INDIRECT_ARGUMENT);
    b->state = GPU_STATE_INDIRECT_ARGUMENT;
  }
}

void gpu_dispatch_indirect(GpuBuffer arguments, u32 offset) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->stats_running.dispatches++;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_dispatch_indirect");
    return;
  }
  GpuBufferRecord* b = gpu_vk_buffer(arguments);
  if (!b || !b->resource) {
    LOG_ERROR("gpu", "gpu_dispatch_indirect: invalid args buffer");
    return;
  }
  gpu_prepare_indirect_buffer(b);
  if (!d->compute_bindings_complete) {
    if (!d->dispatch_drop_reported && !d->open_upload_mark) {
      LOG_ERROR("gpu", "vulkan: indirect dispatch dropped (see prior errors)");
      d->dispatch_drop_reported = 1;
    }
    return;
  }
  gpu_vk_bind_bindless(false);
  gpu_vk_dispatch_barriers();
  gpu_vk_marker(nullptr);
  vkCmdDispatchIndirect(d->cmd, b->resource->buffer, offset);
}

void gpu_set_viewports(const GpuViewport* viewports, u32 count) {
  GpuDevice* d = g_gpu;
  if (!d || d->pass_refused) return;
  QX_ASSERTF(count <= GPU_MAX_VIEWPORTS, "too many viewports");
  if (!d->in_frame || d->lost || count == 0) return;
  if (count > 1 && !d->multi_viewport) count = 1;
  // With several viewports on the device every one of them is set, those past `count` to the last
  // given: pipelines whose vertex program picks the viewport are made with all of them.
  const u32 given = count;
  if (d->multi_viewport) count = GPU_MAX_VIEWPORTS;
  VkViewport vp[GPU_MAX_VIEWPORTS];
  VkRect2D sc[GPU_MAX_VIEWPORTS];
  for (u32 i = 0; i < count; i++) {
    const GpuViewport* v = &viewports[i < given ? i : given - 1];
    // A negative height flips y, so clip space keeps y up and depth 0..1.
    vp[i] = {v->x, v->y + v->height, v->width, -v->height, v->min_depth, v->max_depth};
    i32 x0 = (i32)v->x, y0 = (i32)v->y, x1 = (i32)(v->x + v->width), y1 = (i32)(v->y + v->height);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    sc[i] = {{x0, y0}, {(u32)(x1 > x0 ? x1 - x0 : 0), (u32)(y1 > y0 ? y1 - y0 : 0)}};
  }
  gpu_vk_cmd_viewports(count, vp, sc);
  d->empty_scissor = 0;
}

void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height) {
  GpuDevice* d = g_gpu;
  if (!d || d->pass_refused) return;
  d->empty_scissor = width < 1 || height < 1 ? 1 : 0;
  if (!d->in_frame || d->lost) return;
  i32 x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  i32 x1 = x + width, y1 = y + height;
  VkRect2D rect = {{x0, y0}, {(u32)(x1 > x0 ? x1 - x0 : 0), (u32)(y1 > y0 ? y1 - y0 : 0)}};
  gpu_vk_cmd_viewports(1, nullptr, &rect);
}

void gpu_set_root_constants(const u32* values, u32 byte_count) {
  GpuDevice* d = g_gpu;
  if (!d || d->pass_refused || d->lost || !d->in_frame) return;
  // Root constants are push constants of the current pipeline; a handle that does not resolve to
  // a live pipeline with push constants writes nothing.
  if (!d->current_compute && !d->current_pipeline) return;
  u32 words = (byte_count + 3) / 4;
  if (words * 4 > GPU_PUSH_CONSTANT_BYTES) words = GPU_PUSH_CONSTANT_BYTES / 4;
  gpu_vk_cmd_push_constants(d->bindless_pipeline_layout, words * 4, values);
}
