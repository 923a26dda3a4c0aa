// The compute programs of the screen-space features (ambient occlusion, reflections): one uniform
// block, single textures, a nearest (and, with two samplers, a linear) clamped sampler, storage
// images of the given formats, 8 x 8 groups, compiled in the background.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"

GpuComputePipeline renderer_screen_compute_program(Allocator* allocator, const char* name, const u32* words, u32 bytes,
                                                   u32 block_bytes, const char* block, u32 textures, const u32* image_formats,
                                                   u32 images, u32 samplers);

// The tiled features' compute programs (light clustering, decal tiles): one uniform block, `srv`
// read-only and `uav` read-write storage buffers, at most one depth texture, `group_x` x `group_y`
// groups.
GpuComputePipeline renderer_tile_compute_program(Allocator* allocator, const char* name, const u32* words, u32 bytes,
                                                 u32 block_bytes, const char* block, u32 srv, u32 uav, u32 depth_textures,
                                                 u32 group_x, u32 group_y);
