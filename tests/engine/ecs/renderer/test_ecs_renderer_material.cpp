// Materials from material assets through the installed material-asset operations (the test's
// stand-ins record what they are asked): entities naming one asset share one material, an asset
// that is not ready or never named is skipped, a ready asset is applied only when its table next
// changes, and the refresh runs once a frame.
#include <math.h>
#include <string.h>

#include <map>
#include <vector>

#include "engine/assets/asset_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"

namespace {

struct FakeMaterials {
  RendererState* r = nullptr;
  u64 base = 0;
  std::map<u64, u64> by_asset;
  u32 creates = 0, follows = 0, refreshes = 0;
  u32 last_revision = 0;
};
FakeMaterials g_fake;

u64 fake_find(RendererState*, u64 asset) {
  auto it = g_fake.by_asset.find(asset);
  return it == g_fake.by_asset.end() ? 0 : it->second;
}
u64 fake_create(RendererState* r, AssetSystem*, const void* blob) {
  g_fake.creates++;
  return blob ? renderer_clone_material(r, g_fake.base) : 0;
}
void fake_follow(RendererState*, u64, u64, u32 revision) {
  g_fake.follows++;
  g_fake.last_revision = revision;
}
void fake_map(RendererState*, u64 asset, u64 material) { g_fake.by_asset[asset] = material; }
void fake_refresh(RendererState*, AssetSystem*) { g_fake.refreshes++; }

}  // namespace

TEST(EcsRendererMaterial, AssetsShareOneMaterial) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    TempCwd cwd;
    LaneRig rig(1);
    AssetSystem* assets = make_test_system();
    write_file("cooked/wood.qxa", make_node(1));
    write_file("cooked/felt.qxa", make_node(2));
    const AssetLoadDesc wood_desc = {"cooked/wood.qxa", nullptr, nullptr, nullptr, 0};
    const AssetLoadDesc felt_desc = {"cooked/felt.qxa", nullptr, nullptr, nullptr, 0};
    const u64 wood = asset_load(assets, &wood_desc);
    rig.settle(assets);
    CK(asset_is_ready(assets, wood));

    g_fake.r = fx.r;
    g_fake.base = fx.material;
    const EcsMaterialAssetOps ops = {fake_find, fake_create, fake_follow, fake_map, fake_refresh};
    ecs_renderer_set_material_asset_ops(&ops);
    EcsWorld* w = ecs_world_create();
    ecs_renderer_register_resources(w, fx.r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), assets);
    const u64 mat_id = ecs_component_register(w, sizeof(EcsMaterial), alignof(EcsMaterial), "EcsMaterial");
    auto spawn = [&](u64 asset) {
      EcsRendererSpawnDesc d = {};
      d.submesh = fx.quad;
      d.rotation[3] = 1;
      d.scale[0] = d.scale[1] = d.scale[2] = 1;
      u64 e = ecs_renderer_spawn(w, fx.r, &d);
      EcsMaterial m = {};
      m.material.handle = asset;
      ecs_set(w, e, mat_id, &m);
      return e;
    };
    auto material_of = [&](u64 e) {
      return renderer_submesh_instance_get_material(
          fx.r, ((EcsSubMeshInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE)))->instance);
    };
    auto frame = [&] {
      ecs_renderer_register_systems(w);
      ecs_flush(w, 1.0f / 60.0f);
    };
    const u64 felt = asset_load(assets, &felt_desc);  // requested, not loaded yet
    const u64 a = spawn(wood), b = spawn(wood), c = spawn(felt), unnamed = spawn(0);
    frame();
    CK(g_fake.creates == 1 && g_fake.follows == 1 && g_fake.refreshes == 1);
    CK(g_fake.last_revision == asset_get_revision(assets, wood));
    const u64 shared = material_of(a);
    CK(shared != fx.material && material_of(b) == shared);
    CK(material_of(c) == fx.material && material_of(unnamed) == fx.material);
    // The felt asset becomes ready; its table did not change, so nothing is applied yet.
    rig.settle(assets);
    CK(asset_is_ready(assets, felt));
    frame();
    CK(material_of(c) == fx.material && g_fake.creates == 1 && g_fake.refreshes == 2);
    // A write to the table applies it (and finds the wood material again rather than making one).
    ecs_modified(w, c, mat_id);
    frame();
    CK(material_of(c) != fx.material && material_of(c) != shared && g_fake.creates == 2);
    CK(material_of(a) == shared && material_of(b) == shared);
    ecs_world_destroy(w);
    ecs_renderer_set_material_asset_ops(nullptr);
  });
  EXPECT_EQ(fails, 0);
}
