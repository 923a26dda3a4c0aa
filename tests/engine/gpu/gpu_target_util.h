// Helpers of the render-target, pass, swapchain and XR tests: reading images back, passes by
// description, and the CPU encodings the cleared texels are compared with.
#pragma once

#include <math.h>
#include <string.h>

#include "gpu_test_util.h"

// The bytes of one subresource of an image in `state`, copied in a frame of its own and left in
// `state` again.
static inline std::vector<u8> gpu_test_read_image(GpuResource* res, u32 state, u32 mip, u32 layer, u32 texel_bytes,
                                                  VkImageAspectFlags aspect = 0) {
  VkResult r;
  const char* call;
  u32 w = res->width >> mip ? res->width >> mip : 1, h = res->height >> mip ? res->height >> mip : 1;
  u64 bytes = (u64)w * h * texel_bytes;
  GpuResource* rb = gpu_vk_create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "readback", &r, &call);
  EXPECT_FALSE(g_gpu->in_frame) << "images are read outside frames";
  gpu_begin_frame();
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = res;
  b.transition.subresource = mip + layer * res->mip_count;
  b.transition.before = state;
  b.transition.after = GPU_STATE_COPY_SOURCE;
  gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
  VkBufferImageCopy c = {};
  c.imageSubresource = {aspect ? aspect : (res->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : res->aspect),
                        mip, layer, 1};
  c.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(g_gpu->cmd, res->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &c);
  std::swap(b.transition.before, b.transition.after);
  gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
  VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(g_gpu->cmd, &dep);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<u8> out((u8*)rb->mapped, (u8*)rb->mapped + bytes);
  gpu_vk_release_resource(rb);
  return out;
}

// A texture's subresource (its record's state for that subresource).
static inline std::vector<u8> gpu_test_read_texture(GpuTexture texture, u32 mip, u32 layer, u32 texel_bytes) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  u32 state = t->sub_states[mip + layer * t->mip_count];
  return gpu_test_read_image(t->resource, state, mip, layer, texel_bytes);
}

static inline u32 gpu_test_u32_at(const std::vector<u8>& v, u64 offset) {
  u32 x;
  memcpy(&x, v.data() + offset, 4);
  return x;
}

static inline f32 gpu_test_f32_at(const std::vector<u8>& v, u64 offset) {
  f32 x;
  memcpy(&x, v.data() + offset, 4);
  return x;
}

// IEEE half of a value that has an exact half (the tests use such values).
static inline u16 gpu_test_half(f32 v) {
  if (v == 0.0f) return 0;
  u32 bits;
  memcpy(&bits, &v, 4);
  u32 sign = bits >> 31;
  i32 e = (i32)((bits >> 23) & 0xFF) - 127 + 15;
  u32 m = (bits >> 13) & 0x3FF;
  return (u16)(sign << 15 | (u32)e << 10 | m);
}

// An unsigned small float with `mbits` mantissa bits (R11G11B10's channels), exact values only.
static inline u32 gpu_test_small_float(f32 v, u32 mbits) {
  if (v == 0.0f) return 0;
  u32 bits;
  memcpy(&bits, &v, 4);
  i32 e = (i32)((bits >> 23) & 0xFF) - 127 + 15;
  u32 m = (bits & 0x7FFFFF) >> (23 - mbits);
  return (u32)e << mbits | m;
}

// Linear to sRGB per IEC 61966-2-1, as an 8-bit value.
static inline u8 gpu_test_srgb8(f32 v) {
  f64 s = v <= 0.0031308 ? v * 12.92 : 1.055 * pow((f64)v, 1.0 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

static inline u8 gpu_test_unorm8(f32 v) { return (u8)lround(v * 255.0); }
static inline u16 gpu_test_unorm16(f32 v) { return (u16)lround(v * 65535.0); }
