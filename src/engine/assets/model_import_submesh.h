// Mesh and submesh blobs of a cooked model: triangle primitives split into parts of at most 65535
// vertices with 16-bit indices, each part written as a SubMeshBlobAsset (counts, bounds, material
// reference, coded indices, coded vertex streams) and the joint bound radii it contributes.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BlendshapeWorkList;
struct BlobBuilder;
struct GltfDocument;
struct GltfPrimitive;
struct MeshBlobAsset;
struct SubMeshBlobAsset;

enum : u32 { SUBMESH_MAX_VERTICES = 65535 };

// Number of parts the primitive yields (at least 1).
u32 primitive_split_count(const GltfPrimitive* p, Allocator* scratch);
// Fills parts (room for primitive_split_count) and returns how many were written. A primitive that
// fits keeps its morph targets; parts of a split primitive carry none.
u32 primitive_split_u16(const GltfPrimitive* p, GltfPrimitive* parts, Allocator* allocator);
// One part: every stream of the whole primitive gathered through the map (part number per whole
// vertex, or -1), the given 16-bit indices copied.
void primitive_extract_part(const GltfPrimitive* whole, GltfPrimitive* part, const i32* vertex_map, u32 whole_vertex_count,
                            const u16* indices, u32 index_count, u32 part_vertex_count, Allocator* allocator);
void mesh_positions_bounds(const f32* positions, u32 count, f32 out_min[3], f32 out_max[3]);
// The coded half of a submesh: its bounds, its reordered and coded indices and vertex streams and
// its vertex remap, made from the part alone (no blob), so that it can run on any lane ahead of
// the blob's writer. Results come from `keep`; scratch from the calling lane's other temp arena.
struct MeshStreamPlan;
struct ImportSubmeshCoded {
  f32 aabb_min[3], aabb_max[3];
  f32 uv_min[2], uv_extent[2];
  u32 flags;           // the record's flags once its vertex streams are coded
  u32 streams_failed;  // an index past the vertices: no vertex streams
  u8* indices;
  u32 indices_size;
  u8* vertices;
  u32 vertices_size;
  u32* remap;          // per part vertex: its stored number (0xFFFFFFFF for one no triangle uses)
  // Streams left to code one by one (import_code_submesh_stream), or null when `vertices` holds
  // them: the plan, and per stream kind its coded bytes and size.
  MeshStreamPlan* streams;
  u8* stream_bytes[8];
  u32 stream_sizes[8];
};
// With `defer_streams` the vertex streams are only planned (everything they read from `keep`).
void import_code_submesh(const GltfPrimitive* part, ImportSubmeshCoded* out, Allocator* keep, bool defer_streams = false);
// Codes one kind of a deferred submesh's streams (nothing when it has none of that kind); the bytes
// from `keep`.
void import_code_submesh_stream(ImportSubmeshCoded* coded, u32 kind, Allocator* keep);

// Every part of a mesh's triangle primitives, split and coded ahead of the blob (on any lane; the
// results come from `keep`, which must outlive the blob's writer).
struct ImportMeshCoded {
  GltfPrimitive* parts;
  ImportSubmeshCoded* coded;
  u32* primitive_parts;  // per primitive: parts written (0 for primitives that are not triangles)
  u32 total;             // parts of the mesh's submesh list
  u32 ready;             // set last (release), once every part is coded or planned
};
void import_code_mesh(const GltfDocument* doc, u32 mesh, ImportMeshCoded* out, Allocator* keep,
                      bool defer_streams = false);

// Writes one submesh record. out_remap (vertex_count entries, or null) receives each part
// vertex's stored number (0xFFFFFFFF for one no triangle uses); radii (or null) grow per joint.
void import_write_submesh(BlobBuilder* builder, SubMeshBlobAsset* record, const GltfPrimitive* part,
                          const char* material_path, const char* name, u32* out_remap, f32* radii,
                          const f32* inverse_binds, u32 matrix_count);

// Everything a mesh's submesh list needs beside the document.
struct ImportMeshWriteDesc {
  const char* const* material_paths;  // per document material (null entries or a null array: none)
  // Per document material and variant bits (4 entries a material: skinned bit 0, morph bit 1);
  // when given it names each primitive's material instead of material_paths.
  const char* const* variant_paths;
  f32* radii;                         // per skinning matrix, or null
  const f32* inverse_binds;           // 16 floats per matrix
  u32 matrix_count;
  Allocator* allocator;  // the model build's memory (parts, work entries)
  // The mesh's parts coded ahead (import_code_mesh), or null to code them here.
  const ImportMeshCoded* coded;
};

// Submeshes (triangle primitives split into parts) and blendshape targets of one document mesh.
void import_write_mesh(BlobBuilder* builder, MeshBlobAsset* record, const GltfDocument* doc, u32 mesh,
                       const ImportMeshWriteDesc* desc);
