// The submeshes of a model blob by slot. Kept apart from the renderer's header: the cooked
// records and the renderer name some of the same enumerations.
#include "engine/assets/asset_blobs.h"
#include "engine/ecs/renderer/ecs_renderer.h"

namespace {

// The model's meshes (null and 0 for none).
const MeshBlobAsset* blob_meshes(const ModelBlobAsset* blob, u32* count) {
  *count = 0;
  if (!blob) return nullptr;
  return (const MeshBlobAsset*)blob_ptr_get(&blob->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), count);
}

const SubMeshBlobAsset* mesh_submeshes(const MeshBlobAsset* mesh, u32* count) {
  return (const SubMeshBlobAsset*)blob_ptr_get(&mesh->submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset), count);
}

}  // namespace

static_assert(sizeof(SubMeshBlobAsset) == 120, "submesh record layout");

u32 model_blob_submesh_count(const ModelBlobAsset* blob) {
  u32 mesh_count = 0, total = 0;
  const MeshBlobAsset* meshes = blob_meshes(blob, &mesh_count);
  for (u32 m = 0; m < mesh_count; m++) {
    u32 n = 0;
    mesh_submeshes(&meshes[m], &n);
    total += n;
  }
  return total;
}

const char* model_blob_submesh_name(const ModelBlobAsset* blob, u32 slot) {
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = blob_meshes(blob, &mesh_count);
  for (u32 m = 0; m < mesh_count; m++) {
    u32 n = 0;
    const SubMeshBlobAsset* subs = mesh_submeshes(&meshes[m], &n);
    if (slot < n) return blob_string_get(&subs[slot].name);
    slot -= n;
  }
  return "";
}

