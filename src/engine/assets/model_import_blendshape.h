// Blendshape import: each morph target's position deltas, for the vertices it moves, quantised to
// 12 bits inside the target's own delta box and entropy-coded with their index differences; then
// the mesh's BlendshapeTarget array with one BlendshapeTargetSubmesh per (target, submesh).
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BlobBuilder;
struct BlobPtr;
struct GltfPrimitive;

enum : u32 { BLENDSHAPE_MAX_TARGETS_PER_VERTEX = 1024 };

struct BlendshapeWork {
  u32 submesh_index;
  u32 target_index;
  u32 moved_count;
  f32 delta_min[3];
  f32 delta_extent[3];
  u8* index_stream;
  u32 index_size;
  u8* delta_stream;
  u32 delta_size;
};

// The coded pairs of one mesh, grown by doubling from 8.
struct BlendshapeWorkList {
  BlendshapeWork* entries;
  u32 count;
  u32 capacity;
};

// Codes every morph target of one submesh's part and appends an entry per target that moves a
// vertex; remap (or null for the identity) gives each part vertex's stored number.
void import_encode_blendshapes(const GltfPrimitive* part, u32 submesh_index, const u32* remap, u32 vertex_count,
                               BlendshapeWorkList* work, Allocator* allocator);
// One BlendshapeTarget per target name; each with its entries in work-list order.
void import_write_blendshape_targets(BlobBuilder* builder, BlobPtr* field, u32 name_count, char* const* names,
                                     const BlendshapeWork* work, u32 work_count, Allocator* allocator);
