// Geometry: submesh ranges in the geometry pool, mesh descriptions and splitting, vertex packing,
// cooked submesh decoding, the pool itself and submesh upload.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct MaterialDesc;
struct RendererState;

// Geometry of one submesh in the geometry pool: its two ranges, the packed layout (stride, joint
// width and the five flags), the quantisation box and the UV range.
struct GeometryRange {
  GpuStagedRange vertex_range;  // words of the vertex buffer
  GpuStagedRange index_range;   // 16-bit indices of the index buffer
  u32 index_count, vertex_count;
  u32 vertex_stride;            // words per vertex, 4..12
  u32 joint_index_bits;         // 0, 8 or 16
  u32 has_uv1, has_colors, colors_f16, has_aux, has_outline_normals;
  aabb bounds;
  f32 uv_min[2], uv_extent[2];
};

struct GeometryPoolDesc {
  u64 vertex_initial_bytes, vertex_reserve_bytes, index_initial_bytes, index_reserve_bytes;
  u32 max_ranges;
  const char* vertex_name;
  const char* index_name;
  const char* vertex_reserve_setting;
  const char* index_reserve_setting;
};

struct SubMeshBlobAsset;
struct GeometryBlobQueueEntry {
  GeometryRange range;
  const SubMeshBlobAsset* blob;
};

struct GeometryRetireEntry {
  u32 vertex_token, index_token;
  u32 free_vertex, free_index;
  u64 frame;
};

// The submesh record: its geometry, blendshape targets and data offset, and its own material
// (0: none).
struct RendererSubmesh {
  GeometryRange range;
  u32 blendshape_target_count;
  u32 blendshape_offset;
  u64 material;
};

// ---------------------------------------------------------------------------------------------
// Geometry: mesh descriptions and splitting, vertex packing, cooked submesh decoding, the
// geometry pool, submesh upload and blendshapes

struct v2 {
  f32 x, y;
};

// One submesh's CPU geometry; the arrays are borrowed. Optional arrays are null when absent.
struct SubMeshDesc {
  u32 vertex_count;
  u32 index_count;
  u32 index_format;  // GpuIndexFormat
  const void* indices;
  const v3* positions;
  const v3* normals;
  const v4* tangents;
  const v2* uvs;
  const v2* uvs1;
  const v4* colors;
  u32 colors_f16;
  const u32* aux;
  const v3* outline_normals;
  const u16* joint_indices;  // four per vertex
  const v4* joint_weights;
  aabb bounds;               // all zero: computed at upload
  const MaterialDesc* material;
};

struct MeshDesc {
  SubMeshDesc* submeshes;
  u32 submesh_count;
};

struct ModelDesc {
  MeshDesc* meshes;
  u32 mesh_count;
  u32 has_skeleton;
};

// The vertex packer's input.
struct MeshPackVerticesDesc {
  u32 vertex_count;
  const v3* positions;
  const v3* normals;
  const v4* tangents;        // null packs (1, 0, 0, 1)
  const v2* uvs;             // null packs (0, 0)
  const v2* uvs1;
  const v4* colors;
  u32 colors_f16;
  const u32* aux;
  const v3* outline_normals;
  const u16* joint_indices;
  const v4* joint_weights;   // required with joint_indices
  u32 joint_index_bits;      // 16: 16-bit joints; else 8-bit
  f32 pos_min[3];
  f32 pos_extent[3];         // never zero
  f32 uv_min[2];
  f32 uv_extent[2];          // never zero
};

// Packed vertices of one submesh and the layout they were packed in.
struct MeshPackedVertices {
  u32* vertices;       // vertex_count x vertex_stride words
  const u16* indices;
  u32 vertex_count;
  u32 index_count;
  u32 vertex_stride;
  u32 joint_index_bits;
  u32 has_uv1, has_colors, colors_f16, has_aux, has_outline_normals;
  aabb bounds;
  f32 uv_min[2];
  f32 uv_extent[2];
};

// The corner table of a triangle list (corner c lies in triangle c / 3).
struct MeshCornerTable {
  const u16* indices;
  u32 index_count, vertex_count;
  i32* opposite;     // per corner: the corner across the opposite edge, -1 none
  i32* last_corner;  // per vertex: the highest corner using it, -1 none
};

struct GeometryReversedItem {
  u32 first_index;       // the forward range's first index (the key)
  u32 copy_first_index;
  u32 copy_index_count;
  u32 copy_token;
};

// The open-addressing map from a forward range's first index to its reversed copy: buckets hold
// the key's hash (low 32 bits) and the item index (high 32 bits; all ones = empty).
struct GeometryReversedMap {
  u64* buckets;
  u32 mask;
  GeometryReversedItem* items;
  u32 item_count, item_capacity, item_size;
  u32 (*hash)(const void* key);
  u32 (*equal)(const void* a, const void* b);
};

struct GeometryPool {
  Allocator* allocator;
  GpuStagedBuffer vertices;  // u32 words
  GpuStagedBuffer indices;   // u16 indices
  Arena* vertex_arena;
  Arena* index_arena;
  Allocator vertex_alloc, index_alloc;
  Arena* queue_arena;
  GeometryBlobQueueEntry* queue;
  u32 queue_count, queue_capacity;
  u32 drain_claim;  // 0 while no drain runs
  Arena* retire_arena;
  GeometryRetireEntry* retire;
  u32 retire_count, retire_capacity;
  Arena* map_arena;
  GeometryReversedMap reversed;
  Arena* scratch_arena;  // scratch for callers off the lanes (main thread)
};

static constexpr u32 MESH_MAX_PART_VERTICES = 0xFFFF;
static constexpr u32 GEOMETRY_RETIRE_FRAMES = 3;

// Mesh descriptions and splitting.
MeshDesc mesh_desc_split(const SubMeshDesc* desc, Allocator* allocator);
SubMeshDesc mesh_desc_split_part(const SubMeshDesc* desc, const u32* local_to_input, u32 vertex_count, const u16* indices,
                                 u32 index_count, Allocator* allocator);

// Vertex packing (pure functions; any lane).
u32 mesh_pack_stride(const MeshPackVerticesDesc* desc);
void mesh_pack_vertex_words(u32* words, const MeshPackVerticesDesc* desc);
u32 mesh_pack_weights(f32 w0, f32 w1, f32 w2, f32 w3);
u16 mesh_pack_half(f32 value);
// The description's indices must already be 16-bit; they are passed through by pointer.
MeshPackedVertices mesh_pack_submesh_desc(const SubMeshDesc* desc, Allocator* allocator);
// Decodes and packs a cooked submesh into words (sized by the caller from the blob), or into a
// new allocation when words is null.
MeshPackedVertices mesh_pack_vertices(const SubMeshBlobAsset* blob, u32* words, Allocator* allocator);

// A cooked submesh's fields: words = index_format, index_count, vertex_count, flags; floats =
// aabb_min, aabb_max, uv_min, uv_extent; streams (when given) = the index and vertex byte arrays
// with their lengths (null, 0 for an empty or mismatched array); name (when given).
void mesh_blob_read_submesh(const SubMeshBlobAsset* blob, u32* words, f32* floats, const u8** streams, u32* lengths,
                            const char** name);

// Cooked submesh decoding (any lane; arrays and scratch from the allocator).
SubMeshDesc submesh_blob_decode(const SubMeshBlobAsset* blob, Allocator* allocator);
// Decodes index_count / 3 whole triangles; returns the end of what was read.
const u8* mesh_index_buffer_decode(const u8* stream, u64 length, u32 index_count, u16* out);
u32 mesh_index_decode_varint(const u8** cursor, u32 last);
bool mesh_corner_table_build(MeshCornerTable* table, const u16* indices, u32 index_count, u32 vertex_count,
                             Allocator* allocator);
u32 mesh_traversal_order(const MeshCornerTable* table, u32 vertex_count, u32* order_of_vertex, i32* corner_of_order,
                         Allocator* allocator);
bool mesh_attr_decode_parallelogram(const i16* residuals, u32 order_count, u32 components, u32 bits,
                                    const MeshCornerTable* table, const u32* order_of_vertex, const i32* corner_of_order,
                                    u32* out_values);
const f32* mesh_dequant_table(u32 bits, Allocator* allocator);
void mesh_decode_joint_indices16(const u8* block, u64 length, u32 vertex_count, u32 per_vertex, u16* out,
                                 Allocator* allocator);

// The geometry pool. Adding, freeing and reversing run on the main thread outside the drain.
GeometryPool* geometry_pool_init(const GeometryPoolDesc* desc, Allocator* allocator);
void geometry_pool_destroy(GeometryPool* pool);
u64 geometry_pool_clamp_reserve(u64 requested, u64 default_bytes, const char* setting);
GeometryRange* geometry_range_from_blob(GeometryRange* out, const SubMeshBlobAsset* blob);
GeometryRange* geometry_pool_add_blob(GeometryRange* out, GeometryPool* pool, const SubMeshBlobAsset* blob, u32 deferred);
// Adds already packed vertices and 16-bit indices (the CPU upload path).
GeometryRange* geometry_pool_add_packed(GeometryRange* out, GeometryPool* pool, const MeshPackedVertices* packed);
void geometry_pool_free(GeometryPool* pool, const GeometryRange* range);
u32 geometry_pool_find_reversed(const GeometryPool* pool, u32 first_index);
u32 geometry_pool_reverse_indices(GeometryPool* pool, u32 first_index, u32 index_count);
// The frame's drain: called by every lane of the group at the same point; decodes the queued
// blobs into the buffers' CPU copies and empties the queue.
void geometry_pool_drain(GeometryPool* pool);
// The same on one thread (lane count 1), for callers outside the lanes.
void geometry_pool_drain_serial(GeometryPool* pool);
// Once a frame in the draw step (main thread): frees ranges retired three frames ago or more,
// then flushes both buffers.
void geometry_pool_retire(GeometryPool* pool, u64 frame);

// Submesh upload.
u64 renderer_upload_submesh(RendererState* r, const SubMeshDesc* desc);
// A description of any size split into parts of at most 65,535 vertices, each uploaded, grouped
// into a one-mesh model whose parts share the description's material (made once) or the default.
u64 renderer_upload_mesh(RendererState* r, const SubMeshDesc* desc);
RendererSubmesh* renderer_get_submesh(RendererState* r, u64 handle);
void renderer_destroy_submesh(RendererState* r, u64 handle);
// Creates the geometry pool and the submesh table (start-up).
void renderer_geometry_create(RendererState* r);

// Blendshapes: per-vertex tables of target deltas built once per mesh record, and per-instance
