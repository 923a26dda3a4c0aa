// Frame capture and NV12 conversion: one compute dispatch reads the input (a texture or the
// current back buffer) through a sampled view and the linear clamp sampler, scaling its region to
// the encoder's size, and writes the BT.709 limited-range R8 luma and RG8 chroma planes; both are
// copied into the slot's host-visible NV12 buffer (Y plane, then interleaved UV). A timestamp
// pair per slot measures the capture.
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video_internal.h"
#include <stdlib.h>

#include "os/core/os_log.h"
#include "engine/commands/commands_registry.h"

namespace {

// Owns the encoder's capture resources and turns an input image into NV12 bytes.
// gpu_video_encoder_capture takes a free slot, records the dispatch and two plane copies into the
// frame's command buffer, then queues the slot; the bytes can be read through
// gpu_video_surface_bytes once gpu_video_wait_fence has seen that frame finish. The luma and
// chroma intermediates belong to the encoder and are shared by its slots, while the surface and
// the query pair are per slot. The pipelines in g_capture are shared by the encoders, and
// gpu_video_capture_pipeline_ready has to make them before a capture uses them.
const u32 kCaptureWords[] = {
#include "gpu_video_capture_nv12.comp.inc"
};
const u32 kCaptureScaledWords[] = {
#include "gpu_video_capture_nv12_scaled.comp.inc"
};

// Two programs of one source: the region at the encoder's size (texels read as they are) and
// scaled (through the linear sampler).
struct CapturePipeline {
  // The device the pipelines were made on; a mismatch with g_gpu marks the handles as stale.
  GpuDevice* device;
  GpuComputePipeline pipeline, scaled;
  // Remembers a failed creation, so later calls return false at once instead of compiling and
  // logging again.
  u32 failed;
};
CapturePipeline g_capture;

// A value that fits in 32 bits, 0 included, selects the back buffer; a larger one is taken as a
// texture handle.
bool handle_is_texture(u64 texture) { return texture > 0xFFFFFFFFull; }

// The capture's uniform block (48 bytes): destination pixel x samples the normalized input
// coordinate x * step + half_step.
struct CaptureUniforms {
  f32 half_step_x, half_step_y, step_x, step_y;
  u32 width, height;
  // Pads the block: 16 bytes of floats, 8 of sizes and 24 here make 48.
  u32 zero[6];
};
static_assert(sizeof(CaptureUniforms) == 48, "the capture's uniform block is 48 bytes");

}  // namespace

// Makes both pipelines on the first call and answers from g_capture afterwards. It is all or
// nothing: if one creation fails, the other pipeline is destroyed, and the failure sticks until
// the device changes or the pipelines are released.
bool gpu_video_capture_pipeline_ready(void) {
  if (g_capture.device != g_gpu) g_capture = {};
  if (g_capture.pipeline && g_capture.scaled) return true;
  if (g_capture.failed) return false;
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)calloc(1, sizeof(GpuComputePipelineDesc));
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, sizeof(CaptureUniforms), 0, 0, 0};
  cd->texture_binding_count = 1;
  cd->texture_bindings[0] = {GPU_STAGE_COMPUTE, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
  cd->sampler_binding_count = 1;
  cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  // Image 0 is luma and image 1 is chroma; gpu_video_encoder_capture fills its bindings in the
  // same order.
  cd->storage_image_count = 2;
  cd->storage_images[0] = {0, GPU_TEXTURE_FORMAT_R8, {}};
  cd->storage_images[1] = {1, GPU_TEXTURE_FORMAT_RG8, {}};
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  cd->name = "video_capture_nv12";
  cd->cs_code = kCaptureWords;
  cd->cs_code_len = sizeof(kCaptureWords);
  g_capture.pipeline = gpu_make_compute_pipeline(cd);
  // The description is reused: both programs share one binding layout, so a capture can pick
  // either without changing its bindings.
  cd->name = "video_capture_nv12_scaled";
  cd->cs_code = kCaptureScaledWords;
  cd->cs_code_len = sizeof(kCaptureScaledWords);
  g_capture.scaled = gpu_make_compute_pipeline(cd);
  free(cd);
  g_capture.device = g_gpu;
  if (!g_capture.pipeline || !g_capture.scaled) {
    if (g_capture.pipeline) gpu_destroy_compute_pipeline(g_capture.pipeline);
    if (g_capture.scaled) gpu_destroy_compute_pipeline(g_capture.scaled);
    g_capture.pipeline = g_capture.scaled = 0;
    LOG_ERROR("gpu", "video encode: capture pipeline creation failed");
    g_capture.failed = 1;
    return false;
  }
  return true;
}

// Destroys the pipelines only while their device is still the current one. The record is cleared
// either way, which also forgets an earlier failure and lets the next ready call try again.
void gpu_video_capture_pipeline_release(void) {
  if (g_capture.device == g_gpu && g_gpu) {
    if (g_capture.pipeline) gpu_destroy_compute_pipeline(g_capture.pipeline);
    if (g_capture.scaled) gpu_destroy_compute_pipeline(g_capture.scaled);
  }
  g_capture = {};
}

// Fills the slots, then makes the shared intermediates, then the query pool. A failure in the
// first two releases everything made so far and returns false; a missing query pool only costs the
// timings.
bool gpu_video_make_surfaces(GpuVideoEncoderRecord* e) {
  GpuDevice* d = g_gpu;
  u32 w = e->width, h = e->height;
  // NV12 takes 12 bits per pixel: 1920 x 1080 gives 2073600 luma bytes plus 1036800 chroma bytes,
  // 3110400 in all.
  u64 bytes = (u64)w * h * 3 / 2;
  for (u32 i = 0; i < e->surfaces; i++) {
    GpuVideoEncoderSlot* s = &e->slots[i];
    *s = {};
    if (e->backend && e->backend->make_surface) {
      s->surface = (GpuResource*)e->backend->make_surface(e, i);
    } else {
      VkResult r = VK_SUCCESS;
      s->surface = gpu_vk_create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "video encode: NV12 surface", &r, nullptr);
      // The CPU reads the surface through its mapping, so a buffer that came back unmapped counts
      // as a failure.
      if (s->surface && !s->surface->mapped) {
        gpu_vk_destroy_resource(s->surface);
        s->surface = nullptr;
      }
      if (!s->surface) LOG_ERROR("gpu", "video encode: NV12 surface %x% creation failed (%)", w, h, gpu_vk_result_name(r));
    }
    if (!s->surface) {
      gpu_video_release_surfaces(e);
      return false;
    }
    e->surfaces_created = i + 1;
  }
  GpuStorageTextureDesc luma = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R8, w, h, 1, 1, 1};
  // Chroma has half the width and height with two bytes per texel, so its rows are as long in
  // bytes as the luma rows.
  GpuStorageTextureDesc chroma = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RG8, w / 2, h / 2, 1, 1, 1};
  e->luma = gpu_make_storage_texture(&luma);
  e->chroma = gpu_make_storage_texture(&chroma);
  if (!e->luma || !e->chroma) {
    LOG_ERROR("gpu", "video encode: the capture intermediates (%x%) could not be made", w, h);
    gpu_video_release_surfaces(e);
    return false;
  }
  if (d->timestamp_period_ns > 0) {
    VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Slot i owns queries 2 * i (start) and 2 * i + 1 (end).
    qi.queryCount = 2 * e->surfaces;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(d->device, &qi, nullptr, &pool) == VK_SUCCESS) {
      e->timestamps = (void*)pool;
    } else {
      LOG_WARN("gpu", "video encode: no capture timestamps (query heap or readback failed); gpu ms reads 0");
    }
  }
  return true;
}

// Walks the whole slot array rather than surfaces_created, so it also cleans up a half-finished
// creation. Each handle is cleared after use, which makes a second call harmless.
void gpu_video_release_surfaces(GpuVideoEncoderRecord* e) {
  for (u32 i = 0; i < GPU_VIDEO_MAX_SURFACES; i++) {
    // A surface that came from the backend's make_surface is not destroyed here; only the pointer
    // is dropped.
    if (e->slots[i].surface && !(e->backend && e->backend->make_surface)) gpu_vk_destroy_resource(e->slots[i].surface);
    e->slots[i].surface = nullptr;
  }
  if (e->luma) gpu_destroy_texture(e->luma);
  if (e->chroma) gpu_destroy_texture(e->chroma);
  e->luma = e->chroma = 0;
  if (e->timestamps && g_gpu) vkDestroyQueryPool(g_gpu->device, (VkQueryPool)e->timestamps, nullptr);
  e->timestamps = nullptr;
  e->surfaces_created = 0;
}

f32 gpu_video_capture_ms(GpuVideoEncoderRecord* e, u32 slot) {
  GpuDevice* d = g_gpu;
  if (!e->timestamps || !d || d->timestamp_period_ns <= 0) return 0.0f;
  u64 ticks[2] = {};
  // There is no wait flag, so a pair that is not ready yet yields a result other than VK_SUCCESS
  // and the function returns 0.
  VkResult r = vkGetQueryPoolResults(d->device, (VkQueryPool)e->timestamps, 2 * slot, 2, sizeof(ticks), ticks, 8,
                                     VK_QUERY_RESULT_64_BIT);
  if (r != VK_SUCCESS || ticks[1] <= ticks[0]) return 0.0f;
  // Ticks times nanoseconds per tick, over a million: 50000 ticks at 10 ns are 0.5 ms.
  return (f32)((f64)(ticks[1] - ticks[0]) * d->timestamp_period_ns / 1e6);
}

const u8* gpu_video_surface_bytes(GpuResource* r) {
  if (!r || !r->mapped) return nullptr;
  // Memory that is not host coherent needs an invalidate before the CPU sees what the GPU wrote.
  // The range covers the whole allocation, which avoids rounding it to the device's atom size.
  if (!(r->memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = r->memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(g_gpu->device, 1, &range);
  }
  return (const u8*)r->mapped;
}

u32 gpu_video_wait_budget_ms(u32 milliseconds) {
  // Zero stays zero, so a poll never turns into a wait. On a software device, with a deadline of
  // 10000, a request for 5000 becomes 10000 and one for 20000 is kept.
  if (!milliseconds || !g_gpu || g_gpu->adapter.adapter_kind != GPU_ADAPTER_SOFTWARE) return milliseconds;
  u32 deadline = gpu_vk_deadline_ms();
  return milliseconds < deadline ? deadline : milliseconds;
}

bool gpu_video_wait_fence(u64 value, u32 milliseconds) {
  GpuDevice* d = g_gpu;
  if (!d || !d->frame_fence) return false;
  milliseconds = gpu_video_wait_budget_ms(milliseconds);
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &d->frame_fence;
  wi.pValues = &value;
  // The timeout is in nanoseconds and is widened before multiplying: 5000 ms is 5000000000 ns,
  // which does not fit in 32 bits.
  return vkWaitSemaphores(d->device, &wi, (u64)milliseconds * 1000000ull) == VK_SUCCESS;
}

namespace {

// The input of a capture: the image, its size and, for the back buffer, its tracked state.
struct CaptureInput {
  GpuResource* image;
  GpuTexture texture;  // 0 for the back buffer
  u32 width, height;
};

// Leaves the plane in the copy source state that the copy command names. The row length is left at
// 0, meaning tightly packed rows, as the readers of the NV12 bytes expect.
void copy_plane(VkCommandBuffer cmd, GpuTexture plane, GpuResource* dst, u64 offset) {
  GpuTextureRecord* t = gpu_vk_texture(plane);
  gpu_texture_barrier(plane, GPU_ACCESS_COPY_SOURCE);
  VkBufferImageCopy c = {};
  c.bufferOffset = offset;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {t->width, t->height, 1};
  vkCmdCopyImageToBuffer(cmd, t->resource->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->buffer, 1, &c);
}

}  // namespace

bool gpu_video_encoder_capture(GpuVideoEncoder handle, const GpuVideoCaptureDesc* desc) {
  if (!is_main_thread()) {
    LOG_WARN("gpu", "% can only be called from the main thread", "gpu_video_encoder_capture");
    return false;
  }
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !desc || gpu_video_encoder_failed(handle)) return false;
  GpuVideoEncoderRecord* e = gpu_video_encoder_record(handle);
  if (!e) return false;
  // The dispatch, the query reset and the image copies below are not allowed inside a render pass,
  // and they need the frame's open command buffer.
  if (!d->in_frame || d->in_pass) {
    LOG_ERROR("gpu", "gpu_video_encoder_capture: must be called inside a frame, outside any pass");
    return false;
  }
  u32 slot = gpu_video_slot_take(e);
  if (slot >= GPU_VIDEO_MAX_SURFACES) return false;

  CaptureInput in = {};
  if (!handle_is_texture(desc->texture)) {
    in.image = d->back_buffers[d->back_buffer_index];
    if (!in.image) return false;
    in.width = in.image->width;
    in.height = in.image->height;
  } else {
    GpuTextureRecord* t = gpu_vk_texture(desc->texture);
    if (!t || !t->resource) {
      LOG_ERROR("gpu", "gpu_video_encoder_capture: invalid source texture");
      return false;
    }
    in.image = t->resource;
    in.texture = desc->texture;
    in.width = t->width;
    in.height = t->height;
  }
  // The region starts at the input's top left corner. A size of 0 means the whole input, and a
  // larger one is cut to it; whether scaling is needed is decided from the size after the cut.
  u32 rw = desc->width ? desc->width : in.width;
  u32 rh = desc->height ? desc->height : in.height;
  if (rw > in.width) rw = in.width;
  if (rh > in.height) rh = in.height;
  if (!rw || !rh) return false;

  VkCommandBuffer cmd = d->cmd;
  VkQueryPool timestamps = (VkQueryPool)e->timestamps;
  if (timestamps) {
    // Queries have to be reset before they are written again, since the slot's pair still holds
    // its previous capture.
    vkCmdResetQueryPool(cmd, timestamps, 2 * slot, 2);
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_NONE, timestamps, 2 * slot);
  }
  // 1. The input as a shader resource (the back buffer's state is tracked by the frame: present
  // between passes).
  u32 present = GPU_STATE_PRESENT;
  if (in.texture) {
    gpu_texture_barrier(in.texture, GPU_ACCESS_READ);
  } else {
    gpu_vk_transition_whole(cmd, in.image, present, GPU_STATE_NON_PIXEL_SHADER_RESOURCE);
  }
  // 2. The conversion: one thread per 2 x 2 block (taken in row order by the groups).
  bool scaled = rw != e->width || rh != e->height;
  gpu_apply_compute_pipeline(scaled ? g_capture.scaled : g_capture.pipeline);
  CaptureUniforms u = {};
  // Divides by the input size as well, because samples are normalized. For a 1280 wide region of a
  // 2560 wide input and a 640 wide encoder, the step is 1280 / (640 * 2560) = 1/1280; the last
  // pixel, 639, samples 639.5/1280, just inside the left half.
  u.step_x = (f32)((f64)rw / ((f64)e->width * (f64)in.width));
  u.step_y = (f32)((f64)rh / ((f64)e->height * (f64)in.height));
  u.half_step_x = 0.5f * u.step_x;
  u.half_step_y = 0.5f * u.step_y;
  u.width = e->width;
  u.height = e->height;
  gpu_apply_compute_uniforms(0, &u, sizeof(u));
  GpuComputeBindings* b = (GpuComputeBindings*)calloc(1, sizeof(GpuComputeBindings));
  b->image_count = 2;
  b->images[0] = {e->luma, 0};
  b->images[1] = {e->chroma, 0};
  if (in.texture) {
    b->texture_count = 1;
    b->textures[0] = in.texture;
  }
  gpu_apply_compute_bindings(b);
  free(b);
  // The back buffer is no texture of the pool: its sampled (UNORM) view is bound here.
  if (!in.texture) gpu_vk_compute_push_sampled_view(0, in.image->view);
  // Rounds up to whole groups of 8 x 8 threads. 1920 x 1080 has 960 x 540 blocks, hence 120 x 68
  // groups; the last row of groups reaches 4 blocks past the plane.
  gpu_dispatch((e->width / 2 + 7) / 8, (e->height / 2 + 7) / 8, 1);
  if (!in.texture) gpu_vk_transition_whole(cmd, in.image, GPU_STATE_NON_PIXEL_SHADER_RESOURCE, present);
  // 3. Both planes into the slot's NV12 bytes.
  GpuResource* surface = e->slots[slot].surface;
  copy_plane(cmd, e->luma, surface, 0);
  // The UV plane starts right after width * height luma bytes.
  copy_plane(cmd, e->chroma, surface, (u64)e->width * e->height);
  // Makes the copied bytes available to the CPU; it has to follow both copies.
  gpu_vk_host_read_barrier(cmd);
  if (timestamps) vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestamps, 2 * slot + 1);

  GpuVideoEncoderSlot* s = &e->slots[slot];
  s->frame = desc->frame;
  s->force_keyframe = desc->force_keyframe;
  s->fence_value = 0;
  s->gpu_frame = d->frame_counter;
  // Queued last, when the commands are recorded and the slot's fields are filled in.
  gpu_video_slot_queue(e, slot);
  return true;
}
