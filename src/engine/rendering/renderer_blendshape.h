// Blendshapes: per-vertex tables of target deltas built once per mesh record and per-instance
// weights, and the readers of a mesh record's submeshes and targets.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct SubMeshBlobAsset;

// weights in two halves (this frame's and the last). Main thread.
struct MeshBlobAsset;
struct BlendshapeTargetSubmesh;
struct RendererBlendshapeSystem;

static constexpr u32 BLENDSHAPE_SHADER_TARGETS_PER_VERTEX = 1024;

// One decoded target element: the vertices it moves and their deltas (3 floats each).
struct BlendshapeDecodedTarget {
  u32 affected_vertex_count;
  u16* vertex_indices;
  f32* deltas;
};

struct BlendshapeData {
  const MeshBlobAsset* blob;  // the cache key
  u32 submesh_count, target_count;
  u32* table_offsets;  // per submesh; all ones: no deltas
  u32 token;           // the data range's; all ones: none
};

struct BlendshapeInstance {
  u64 data;
  u32 weights_offset;  // first weight in a half (GPU-written ones include the region start)
  u32 target_count;
  u64 weights_allocation;  // OffsetAllocation; all ones: none
  u32 gpu_written;
};

// A mesh record's submeshes and targets (arrays resolved with the blob checks).
u32 mesh_blob_submesh_count(const MeshBlobAsset* mesh);
const SubMeshBlobAsset* mesh_blob_submesh(const MeshBlobAsset* mesh, u32 index);
u32 mesh_blob_target_count(const MeshBlobAsset* mesh);
// Element `index` of target `target` (null past the end), and the target's element count.
const BlendshapeTargetSubmesh* mesh_blob_target_element(const MeshBlobAsset* mesh, u32 target, u32 index, u32* out_count);
// words = submesh_index, affected_vertex_count; floats = delta_min, delta_extent; streams = the
// index and delta byte arrays.
void mesh_blob_read_target_element(const BlendshapeTargetSubmesh* element, u32* words, f32* floats, const u8** streams,
                                   u32* lengths);

u64 blendshapes_vtx(RendererBlendshapeSystem* system, const MeshBlobAsset* mesh, u32* out_table_offsets);
BlendshapeDecodedTarget* blendshapes_decode_target(BlendshapeDecodedTarget* out, const BlendshapeTargetSubmesh* element,
                                                   Allocator* allocator);
u64 blendshapes_instance_create(RendererBlendshapeSystem* system, u64 data, u32 gpu_written);
void blendshapes_instance_free(RendererBlendshapeSystem* system, u64 instance);
void blendshapes_set_weights(RendererBlendshapeSystem* system, u64 instance, const f32* weights, u32 count);
// The half written this frame (the frame counter's lowest bit).
void blendshapes_set_half(RendererBlendshapeSystem* system, u32 half);
