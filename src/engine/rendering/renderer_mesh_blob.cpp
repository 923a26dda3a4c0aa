// The one reader of the cooked submesh record's layout for the geometry code: its counts, flags,
// boxes and name, and its two byte arrays resolved with the blob format's checks.
#include "engine/assets/asset_blobs.h"

// Callers index the outputs by fixed places. words holds format, index count, vertex count and
// flags in that order; floats needs room for ten values: box minimum at 0, box maximum at 3, UV
// minimum at 6, UV extent at 8. streams and name may be null, but lengths must be given whenever
// streams is.
void mesh_blob_read_submesh(const SubMeshBlobAsset* blob, u32* words, f32* floats, const u8** streams, u32* lengths,
                            const char** name) {
  words[0] = blob->index_format;
  words[1] = blob->index_count;
  words[2] = blob->vertex_count;
  words[3] = blob->flags;
  for (u32 k = 0; k < 3; k++) floats[k] = blob->aabb_min[k], floats[3 + k] = blob->aabb_max[k];
  for (u32 k = 0; k < 2; k++) floats[6 + k] = blob->uv_min[k], floats[8 + k] = blob->uv_extent[k];
  if (streams) {
    streams[0] = (const u8*)blob_ptr_get(&blob->compressed_indices, "u8", 1, &lengths[0]);
    streams[1] = (const u8*)blob_ptr_get(&blob->compressed_vertices, "u8", 1, &lengths[1]);
  }
  if (name) *name = blob_string_get(&blob->name);
}

// Mesh records: their submeshes and blendshape targets (each array resolved with the blob checks).
u32 mesh_blob_submesh_count(const MeshBlobAsset* mesh) {
  u32 n = 0;
  blob_ptr_get(&mesh->submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset), &n);
  return n;
}

const SubMeshBlobAsset* mesh_blob_submesh(const MeshBlobAsset* mesh, u32 index) {
  u32 n = 0;
  const SubMeshBlobAsset* s = (const SubMeshBlobAsset*)blob_ptr_get(&mesh->submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset), &n);
  // n starts at 0, so a count that was never written turns down index 0 as well.
  return index < n ? s + index : nullptr;
}

u32 mesh_blob_target_count(const MeshBlobAsset* mesh) {
  u32 n = 0;
  blob_ptr_get(&mesh->blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &n);
  return n;
}

// Two lookups in a row: target picks a record in the outer array, then index picks an element of
// that record's own array. *out_count is cleared first, so a target out of range reports an empty
// list; an index out of range still leaves the element count behind.
const BlendshapeTargetSubmesh* mesh_blob_target_element(const MeshBlobAsset* mesh, u32 target, u32 index, u32* out_count) {
  u32 n = 0;
  *out_count = 0;
  const BlendshapeTarget* t = (const BlendshapeTarget*)blob_ptr_get(&mesh->blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &n);
  if (target >= n) return nullptr;
  const BlendshapeTargetSubmesh* e = (const BlendshapeTargetSubmesh*)blob_ptr_get(
      &t[target].submeshes, "BlendshapeTargetSubmesh", sizeof(BlendshapeTargetSubmesh), out_count);
  return index < *out_count ? e + index : nullptr;
}

void mesh_blob_read_target_element(const BlendshapeTargetSubmesh* e, u32* words, f32* floats, const u8** streams, u32* lengths) {
  words[0] = e->submesh_index;
  words[1] = e->affected_vertex_count;
  // This box is kept as minimum and extent, while mesh_blob_read_submesh hands out minimum and
  // maximum.
  for (u32 k = 0; k < 3; k++) floats[k] = e->delta_min[k], floats[3 + k] = e->delta_extent[k];
  streams[0] = (const u8*)blob_ptr_get(&e->compressed_indices, "u8", 1, &lengths[0]);
  streams[1] = (const u8*)blob_ptr_get(&e->compressed_deltas, "u8", 1, &lengths[1]);
}
