// The asset system's AnimationBlobAsset entry takes the clip check as its resolve and waits for
// the reflected layout; a system without the built-in table gets the entry added.
#include "anim_test_util.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"

namespace {

TEST(AnimationAsset, RegistersTheClipResolve) {
  for (u32 skip = 0; skip < 2; ++skip) {
    AssetSystemCreateDesc d{};
    d.reserve_size = MB(16);
    d.lane_reserve_size = MB(16);
    d.commit_size = KB(256);
    d.skip_builtin_types = skip;
    d.skip_source_extensions = 1;
    AssetSystem* system = asset_system_create(&d);
    ASSERT_TRUE(system);
    u64 h = asset_type_hash("AnimationBlobAsset");
    u32 before = system->type_count;
    animation_register_asset_type(system);
    const AssetTypeEntry* e = asset_type_find(system, h);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->resolve, animation_resolve_clip);
    EXPECT_EQ(e->needs_layout, 1u);
    EXPECT_EQ(e->compressed, 1u);  // clips stay stored compressed
    EXPECT_EQ(system->type_count, before + skip);
  }
  u32 n = 0;
  const TypeInfo* const* t = animation_reflect_types(&n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(reflect_typehash(t[1]->name), reflect_typehash("AnimationBlobAsset"));
  // The records join a type table beside the built-in and asset records.
  type_table_reset();
  u32 nb = 0;
  const TypeInfo* const* b = reflect_builtin_types(&nb);
  type_table_register(b, nb);
  asset_register_reflect_types();
  type_table_register(t, n);
  type_table_finalize();
  EXPECT_EQ(type_table_find(reflect_typehash("AnimationBlobAsset")), &type_info_animation_blob_asset);
  EXPECT_EQ(type_table_find(reflect_typehash("JointPose")), &type_info_joint_pose);
  EXPECT_EQ(type_table_find(reflect_typehash("AnimationState")), &type_info_animation_state);
  type_table_reset();
}

}  // namespace
