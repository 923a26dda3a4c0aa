// The one reader of the cooked submesh record's layout for the geometry code: its counts, flags,
// boxes and name, and its two byte arrays resolved with the blob format's checks.
#include "engine/assets/asset_blobs.h"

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
