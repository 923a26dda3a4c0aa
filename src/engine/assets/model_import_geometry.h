// The geometry half of a model import in two calls: the preparation of a parsed document (one
// unified skeleton, baked static transforms, indexed triangle lists with normals and tangents,
// welded vertices) and the writing of its meshes, submeshes, blendshapes, joints and nodes into a
// ModelBlobAsset (materials and textures are not part of it: submeshes name no material path).
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;

// Reads a .glb or .gltf file and parses it; side files (buffers) are read from the file's folder.
// A uri that is absolute or climbs out of that folder ("..") is refused. False after a message.
bool model_geometry_parse_file(const char* path, GltfDocument* doc, Allocator* allocator);
// Reads the images a document parsed from `path` names by uri (data: uris, or files in that
// folder by the same rule); an image that cannot be read keeps no bytes. Returns how many were read.
u32 model_geometry_load_images(const char* path, GltfDocument* doc, Allocator* allocator);
// Runs the preparation steps in order; false (after an ERROR) when the document is refused.
bool model_geometry_prepare(GltfDocument* doc, const char* name, f32 scale, Allocator* allocator);
// The finished ModelBlobAsset bytes (from allocator), or null when the skins are not unified.
void* model_geometry_write(const GltfDocument* doc, Allocator* allocator, u32* out_size);

struct ModelGeometrySummary {
  u32 meshes, submeshes, vertices, triangles;
  u32 joints, skin_binds, nodes, blendshape_targets, blendshape_pairs;
  u64 index_bytes, vertex_bytes, blendshape_bytes, blob_bytes;
};

// Counts what a written model holds.
void model_geometry_summarize(const void* blob, ModelGeometrySummary* out);
