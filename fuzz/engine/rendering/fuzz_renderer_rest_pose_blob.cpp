// The model blob check of the rest-pose target, here where the cooked layouts are visible.
#include "engine/assets/asset_blobs.h"
#include "lib/formats/formats_blob.h"

u32 fuzz_model_joint_count(const void* data, u64 size) {
  if (size < sizeof(ModelBlobAsset) || !blob_validate_ex(data, size, &type_info_model_blob_asset, nullptr)) return 0xFFFFFFFFu;
  u32 n = 0;
  blob_ptr_get(&((const ModelBlobAsset*)data)->joints, "JointBlobAsset", sizeof(JointBlobAsset), &n);
  return n;
}
