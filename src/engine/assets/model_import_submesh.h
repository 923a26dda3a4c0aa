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
};

// Submeshes (triangle primitives split into parts) and blendshape targets of one document mesh.
void import_write_mesh(BlobBuilder* builder, MeshBlobAsset* record, const GltfDocument* doc, u32 mesh,
                       const ImportMeshWriteDesc* desc);
