// The model upload's reader of cooked model records (the asset system's layouts): the model's
// mesh, joint and skin-bind arrays and each mesh's submeshes, blendshape targets and attachment,
// every array resolved with the blob format's checks.
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/rendering/renderer_model_view.h"

// Checks the arrays of a cooked model and hands them to the upload as plain pointers and counts.
// model_blob_read runs first, and its mesh pointer is what model_blob_read_mesh indexes to fill
// one view per mesh. In both, an array that claims a size but does not resolve makes the read
// fail, while an empty array is accepted with count 0.
bool model_blob_read(const void* blob, const void** out_meshes, u32* out_mesh_count, u32* out_joints, u32* out_skin_binds) {
  const ModelBlobAsset* m = (const ModelBlobAsset*)blob;
  u32 n = 0, joints = 0, binds = 0;
  const void* meshes = blob_ptr_get(&m->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), &n);
  if (m->meshes.size && !meshes) return false;
  if (m->joints.size && !blob_ptr_get(&m->joints, "JointBlobAsset", sizeof(JointBlobAsset), &joints)) return false;
  if (m->skin_binds.size && !blob_ptr_get(&m->skin_binds, "SkinBindBlobAsset", sizeof(SkinBindBlobAsset), &binds)) return false;
  *out_meshes = meshes;
  *out_mesh_count = n;
  *out_joints = joints;
  *out_skin_binds = binds;
  return true;
}

// The view is cleared first, so absent arrays read as null and 0. The index is not checked and
// must be below the mesh count from model_blob_read.
bool model_blob_read_mesh(const void* meshes, u32 index, ModelAssetMeshView* out) {
  const MeshBlobAsset* mesh = (const MeshBlobAsset*)meshes + index;
  memset(out, 0, sizeof(*out));
  out->mesh = mesh;
  out->submeshes = (const SubMeshBlobAsset*)blob_ptr_get(&mesh->submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset),
                                                         &out->submesh_count);
  if (mesh->submeshes.size && !out->submeshes) return false;
  // Only the number of targets is kept; the records are reached later through the mesh pointer.
  if (mesh->blendshape_targets.size &&
      !blob_ptr_get(&mesh->blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &out->target_count))
    return false;
  out->attach_joint_plus_one = mesh->attach_joint_plus_one;
  memcpy(out->attach_local, mesh->attach_local, sizeof(out->attach_local));
  return true;
}

// No range check: k must be below the view's submesh_count.
const SubMeshBlobAsset* model_blob_submesh(const ModelAssetMeshView* m, u32 k) { return m->submeshes + k; }
u32 submesh_blob_flags(const SubMeshBlobAsset* s) { return s->flags; }
const BlobAssetRef* submesh_blob_material(const SubMeshBlobAsset* s) { return &s->material; }
