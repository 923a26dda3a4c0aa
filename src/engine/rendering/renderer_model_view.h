// The model upload's view of one cooked mesh record: declared apart so that the reader of cooked
// model records, which includes the asset system's blob records, and the renderer's header (whose
// enumerations those records declare again) see one definition.
#pragma once

#include "lib/base/base_types.h"

struct MeshBlobAsset;
struct SubMeshBlobAsset;

struct ModelAssetMeshView {
  const MeshBlobAsset* mesh;
  const SubMeshBlobAsset* submeshes;
  u32 submesh_count;
  u32 target_count;
  u32 attach_joint_plus_one;
  f32 attach_local[16];
};
