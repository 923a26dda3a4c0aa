// The submesh slots of a model blob (apart from the renderer's header, whose enumerations the
// cooked records also name).
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/formats/formats_types.h"

namespace {

// A model blob of meshes with the given submesh names (records otherwise zero).
std::vector<u8> model_blob(const std::vector<std::vector<std::string>>& meshes) {
  std::vector<u8> b;
  auto take = [&](u32 size, u32 align) {
    u32 at = ((u32)b.size() + align - 1) & ~(align - 1);
    b.resize(at + size, 0);
    return at;
  };
  auto ptr = [&](u32 field, u32 target, u32 count, u32 type_size, const char* type) {
    BlobPtr p = {(i32)target - (i32)field, count * type_size, type_size, reflect_typehash(type)};
    memcpy(b.data() + field, &p, sizeof p);
  };
  take(sizeof(ModelBlobAsset), 16);
  const u32 mesh_at = take((u32)(meshes.size() * sizeof(MeshBlobAsset)), 16);
  ptr(offsetof(ModelBlobAsset, meshes), mesh_at, (u32)meshes.size(), sizeof(MeshBlobAsset), "MeshBlobAsset");
  for (u32 m = 0; m < meshes.size(); m++) {
    const u32 sub_at = take((u32)(meshes[m].size() * sizeof(SubMeshBlobAsset)), 16);
    ptr(mesh_at + m * (u32)sizeof(MeshBlobAsset) + offsetof(MeshBlobAsset, submeshes), sub_at, (u32)meshes[m].size(),
        sizeof(SubMeshBlobAsset), "SubMeshBlobAsset");
    for (u32 k = 0; k < meshes[m].size(); k++) {
      const std::string& name = meshes[m][k];
      if (name.empty()) continue;
      const u32 field = sub_at + k * (u32)sizeof(SubMeshBlobAsset) + offsetof(SubMeshBlobAsset, name);
      const u32 at = take((u32)name.size() + 1, 1);
      memcpy(b.data() + at, name.data(), name.size());
      StringBlob sb = {(i32)at - (i32)field, (u32)name.size()};
      memcpy(b.data() + field, &sb, sizeof sb);
    }
  }
  take(0, 16);
  blob_header_fill((BlobAssetHeader*)b.data(), "ModelBlobAsset", b.size());
  return b;
}

}  // namespace

// Slots count through all meshes in order: meshes of 2, 1 and 3 submeshes give slots 0 to 5; an
// unnamed submesh and a slot past the last give "".
TEST(EcsRendererBlob, SubmeshSlotsCountThroughTheMeshes) {
  const std::vector<u8> b = model_blob({{"hull", "sail"}, {""}, {"mast", "flag", "rudder"}});
  const ModelBlobAsset* blob = (const ModelBlobAsset*)b.data();
  EXPECT_EQ(model_blob_submesh_count(blob), 6u);
  const char* want[7] = {"hull", "sail", "", "mast", "flag", "rudder", ""};
  for (u32 slot = 0; slot < 7; slot++) EXPECT_STREQ(model_blob_submesh_name(blob, slot), want[slot]) << slot;
  const std::vector<u8> none = model_blob({});
  EXPECT_EQ(model_blob_submesh_count((const ModelBlobAsset*)none.data()), 0u);
  EXPECT_STREQ(model_blob_submesh_name((const ModelBlobAsset*)none.data(), 0), "");
  EXPECT_EQ(model_blob_submesh_count(nullptr), 0u);
}
