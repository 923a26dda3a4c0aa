// What the renderer's source files share beyond the public header.
#pragma once

#include "engine/rendering/rendering.h"

// The blendshape system's sizes and weight allocators (its GPU buffers are made on first use).
struct RendererBlendshapeSystem {
  u32 max_meshes, max_instances;
  u32 cpu_slots, gpu_start, total_slots;
  u64 data_initial, data_max;
  GpuBuffer neutral;
  i32 mesh_free, instance_free;
  OffsetAllocator cpu_weights, gpu_weights;
  // records, GPU buffers (made on first use) and the half written this frame
  Allocator* allocator;
  HandleArray<BlendshapeData> data;
  HandleArray<BlendshapeInstance> instances;
  GpuStagedBuffer data_buffer;
  GpuStreamBuffer weights;
  u32 half, buffers_made, has_gpu_weights;
};

Arena* renderer_pool_arena(RendererState* r, u64 reserve, u64 commit, const char* label);
void renderer_pools_create(RendererState* r, RendererInitDesc* desc);
void renderer_bone_palette_create(RendererState* r);
void* renderer_blendshape_system_create(Allocator* a, const RendererBlendshapeDesc* bs, u32 gm, GpuBuffer neutral);
// The device's storage-buffer range (the largest buffer a program reads whole).
u64 renderer_device_storage_range(void);

// The rotation matrix of a quaternion of any length (2 / |q|^2 scales the products, so a scaled
// quaternion gives the same rotation); a zero quaternion gives the identity.
void renderer_rotation_matrix(const f32 q[4], f32 m[3][3]);

// The frame capture, once a frame on lane 0 after the output's final pass: takes the engine's
// screenshot request (its output copied into a readback buffer) and writes the PNG of a capture
// whose frame has finished.
void renderer_screenshot_step(RendererState* r);

// The final's TILE and multi-view forms. The tile form of an output-pass layout: bit 0 the
// multisample input, bit 1 coverage, bit 2 multi-view; its program's name (null: no such form).
u32 renderer_final_tile_form(RendererState* r, const RendererTargetLayout* layout);
const char* renderer_final_tile_program(u32 form);
// The TILE final into the open stage-1 output pass (the custom final first); 0 when nothing was drawn.
u32 renderer_final_tile_record(RendererState* r);
// The multi-view FULL final program (SPIR-V words).
const u32* renderer_final_multiview_program(u32* bytes);
// The full-screen vertex program for a pass of `views` views and its vertex count: the one
// triangle of blit_simple in a single-view pass, two triangles inside the clip volume in a
// multi-view one (a clipped primitive reaches only the first view on lavapipe).
const u32* renderer_fullscreen_vs(u32 views, u32* bytes, u32* vertices);

// The prepare stage's pools, made by start-up in the pools' order: the global bucket list and hash,
// the transparent list, and one lane scratch record per lane counted (each list in an arena of its
// own, sized by the per-lane budgets).
void renderer_bucket_pools_create(RendererState* r);
// The merged shadow buckets and their hash in their own arenas (once shadows draw; idempotent).
void renderer_shadow_bucket_pools_create(RendererState* r);
void renderer_transparent_pool_create(RendererState* r);
void renderer_lane_scratch_create(RendererState* r);
// Makes a lane's four shadow lists (shadows only) when it has none yet.
void renderer_lane_shadow_lists(RendererState* r, RendererLaneScratch* k);
