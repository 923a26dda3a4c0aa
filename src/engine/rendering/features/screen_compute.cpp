// The screen-space features' compute programs.
#include "engine/rendering/features/screen_compute.h"

#include "engine/rendering/rendering.h"

// Builds compute pipelines from ready shader words for two kinds of program: one samples textures
// and writes storage images, the other works on storage buffers. Both builders fill a descriptor
// taken from the caller's allocator, pass it to gpu_make_compute_pipeline and free it straight
// after, so the caller only has the returned handle to look after. Both answer 0 when the
// descriptor cannot be allocated. No state is kept between calls.
GpuComputePipeline renderer_screen_compute_program(Allocator* allocator, const char* name, const u32* words, u32 bytes,
                                                   u32 block_bytes, const char* block, u32 textures, const u32* image_formats,
                                                   u32 images, u32 samplers) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)allocator->alloc(allocator->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, block_bytes, 0, 0, renderer_fnv1a32(block)};
  cd->texture_binding_count = textures;
  // Texture i takes binding i, so the shader's bindings must run from 0 without gaps.
  for (u32 i = 0; i < textures; i++) {
    cd->texture_bindings[i].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[i].texture_binding = i;
    cd->texture_bindings[i].array_size = 1;
    cd->texture_bindings[i].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  cd->sampler_binding_count = samplers;
  // The nearest sampler is written at index 0 regardless of the count; a second one is the linear
  // sampler, at binding 1.
  cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
  if (samplers > 1) cd->sampler_bindings[1] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 1, 0, 0};
  cd->storage_image_count = images;
  // `image_formats` must hold at least `images` entries, in binding order.
  for (u32 i = 0; i < images; i++) cd->storage_images[i] = {i, image_formats[i], {0, 0, 0}};
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  allocator->free(allocator->ctx, cd);
  return p;
}

GpuComputePipeline renderer_tile_compute_program(Allocator* allocator, const char* name, const u32* words, u32 bytes,
                                                 u32 block_bytes, const char* block, u32 srv, u32 uav, u32 depth_textures,
                                                 u32 group_x, u32 group_y) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)allocator->alloc(allocator->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, block_bytes, 0, 0, renderer_fnv1a32(block)};
  cd->srv_buffer_count = srv;
  // Read-only and read-write buffers are numbered separately, each from 0: srv 2 and uav 1 give
  // bindings 0 and 1, and again 0.
  for (u32 i = 0; i < srv; i++) cd->srv_buffers[i] = {GPU_STAGE_COMPUTE, i, 1, 16, 0};
  cd->uav_buffer_count = uav;
  for (u32 i = 0; i < uav; i++) cd->uav_buffers[i] = {GPU_STAGE_COMPUTE, i, 0, 4, 0};
  cd->texture_binding_count = depth_textures;
  // Only entry 0 is filled, hence the limit of one depth texture.
  if (depth_textures) {
    cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[0].is_depth = 1;
  }
  cd->thread_group_x = group_x, cd->thread_group_y = group_y, cd->thread_group_z = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  allocator->free(allocator->ctx, cd);
  return p;
}
