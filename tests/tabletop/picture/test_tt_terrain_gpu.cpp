// The VOREL Terrain pack with a renderer on lavapipe (child process, validation on): the test pack
// (tests/data/vorel_terrain) is read through the real asset system, its meshes are uploaded, the
// tiles that share a mesh decode their own texture files into materials (white, smoothness 0.18,
// the texture as albedo), a piece spawned before its model exists waits on the pending list until
// the binding gives it its model instance and then takes its item's material, and a piece spawned
// afterwards takes it at once. A baked tile placed and saved in a table comes back in a new run (a
// fresh world, pack and picture store) from the atlas kept under saves/assets, drawn with it.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/rt_asset_settle.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "lib/formats/formats_types.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_doc.h"
#include "tabletop/tt_tile_bake.h"

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

namespace {

struct PackDir {
  std::string old, dir;
  PackDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_tt_terrain_gpu_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~PackDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

// The material an entity is drawn with: its submesh instance's (the binding's simple form of a
// one-submesh model), else the first submesh instance's of its model instance; 0 when none.
u64 model_material(RendererState* r, EcsWorld* w, u64 e) {
  const EcsSubMeshInstance* sub =
      (const EcsSubMeshInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE));
  if (sub && tt_handle_valid(sub->instance)) return renderer_submesh_instance_get_material(r, sub->instance);
  const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_MODEL_INSTANCE));
  RendererModelInstance* inst = mi ? renderer_get_model_instance(r, mi->instance) : nullptr;
  if (!inst || !inst->lods.count || !inst->lods.items[0].meshes.count || !inst->lods.items[0].meshes.items[0].instances.count)
    return 0;
  return renderer_submesh_instance_get_material(r, inst->lods.items[0].meshes.items[0].instances.items[0]);
}

}  // namespace

TEST(TtTerrainGpu, MeshesTexturesMaterialsAndPendingPieces) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    r->default_material = fx.material;
    if (!type_table_find(reflect_typehash("ModelBlobAsset"))) {
      type_table_reset();
      u32 n = 0;
      const TypeInfo* const* types = reflect_builtin_types(&n);
      type_table_register(types, n);
      asset_register_reflect_types();
      type_table_finalize();
    }
    PackDir tmp;
    std::string cmd = qx_src("mkdir -p assets/bundles/vorel_terrain && cp " "@QX_SOURCE_DIR@" "/tests/data/vorel_terrain/*.json " "@QX_SOURCE_DIR@"
                      "/tests/data/vorel_terrain/*.png assets/bundles/vorel_terrain/");
    CK(system(cmd.c_str()) == 0);
    u32 seed = 1;
    for (const char* stem : {"hex_tile", "oak", "plain_two"}) {
      std::vector<ModelAssetTestMesh> meshes(1);
      meshes[0].submeshes = {mesh_test_strip_blob(2, 0, seed++)};
      std::vector<u8> blob = model_asset_test_blob(meshes, 0, 0);
      std::string path = std::string("cooked/bundles/vorel_terrain/") + stem + "/" + stem + ".qxa";
      std::string mk = "mkdir -p " + path.substr(0, path.rfind('/'));
      CK(system(mk.c_str()) == 0);
      FILE* f = fopen(path.c_str(), "wb");
      fwrite(blob.data(), 1, blob.size(), f);
      fclose(f);
    }
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* s = asset_system_create(&ad);
    renderer_register_asset_unloaders(r, s);
    EcsWorld* w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
    tt_table_singletons_init(w, nullptr, nullptr);
    TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
    tt_vorel_bundle_open(b);
    auto frame = [&] {
      rt_asset_settle(s);
      tt_vorel_bundle_poll(b, w, r, s);
      ecs_begin(w);
      ecs_renderer_register_systems(w);
      ecs_flush(w, 1.0f / 60.0f);
      ecs_end(w);
    };
    for (u32 i = 0; i < 400 && !b->ready; ++i) {
      usleep(1000);
      frame();
    }
    CK(b->ready == 1 && b->item_count == 4);

    // Spawned before anything is loaded: drawn from the model asset, waiting for its material.
    u64 early = tt_spawn_model_piece(w, b, s, 0, v3{0, 0.01f, 0}, nullptr, 0, 1, false, 0);
    CK(early != 0 && b->pending_count == 1 && b->pending[0].entity == early);
    tt_vorel_bundle_load_item(b, s, 1);
    for (u32 i = 0; i < 400 && (b->pending_count || !b->items[1].material_ready); ++i) {
      usleep(1000);
      frame();
    }
    const TtVorelMesh& hex = b->meshes[b->items[0].mesh];
    CK(hex.uploaded == 1 && tt_handle_valid(hex.model));
    for (u32 k = 0; k < 2; ++k) {
      const TtVorelItem& it = b->items[k];
      CK(it.shares_mesh == 1 && it.material_ready == 1 && it.gpu_texture != 0 && it.texture_read == nullptr);
      const RendererMaterial* data = nullptr;
      const MaterialProperty* p = nullptr;
      CK(material_find_property(r, it.material, "albedo", &data, &p) && p->value.tex.texture == it.gpu_texture);
      CK(material_find_property(r, it.material, "smoothness", &data, &p) && fabsf(p->value.v4[0] - 0.18f) < 1e-6f);
      CK(material_find_property(r, it.material, "color", &data, &p) && p->value.v4[0] == 1 && p->value.v4[3] == 1);
    }
    CK(b->items[0].material != b->items[1].material);
    CK(b->pending_count == 0);
    CK(model_material(r, w, early) == b->items[0].material);

    // Spawned once the model is uploaded: its instance at once, the material with it; an item
    // without a texture keeps the model's own material and waits (until the list is walked).
    u64 late = tt_spawn_model_piece(w, b, s, 1, v3{0.1f, 0.01f, 0}, nullptr, 60, 2, false, 0);
    CK(model_material(r, w, late) == b->items[1].material && b->pending_count == 0);
    u64 oak = tt_spawn_model_piece(w, b, s, 2, v3{0.2f, 0.01f, 0}, nullptr, 0, 1, false, 0);
    for (u32 i = 0; i < 50 && !b->meshes[b->items[2].mesh].uploaded; ++i) frame();
    CK(oak != 0 && b->items[2].material_ready == 0 && b->pending_count == 1);
    ecs_entity_destroy(w, oak);
    frame();
    CK(b->pending_count == 0);  // a piece that is gone leaves the list

    // A baked tile: its atlas in the store and under "saves/assets/<hash>" (as "Create" leaves
    // them), its catalogue item, one piece of it on the table, and the table's document.
    auto make_store = [r] {
      TtAssetStore* st = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
      st->arena = arena_create(MB(16), KB(64));
      arena_allocator(&st->allocator, st->arena);
      st->renderer = r;
      return st;
    };
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    EcsQuery pieces;
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    TtAssetStore* store = make_store();
    tt_asset_store_attach(w, store);
    tt_tile_builder_attach(w, nullptr, "saves");
    std::string atlas_png;
    {
      FILE* f = fopen("assets/bundles/vorel_terrain/moss.png", "rb");
      CK(f != nullptr);
      char buf[4096];
      for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) atlas_png.append(buf, n);
      if (f) fclose(f);
    }
    const i32 atlas = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "VOREL tile atlas", "", atlas_png.data(), (u32)atlas_png.size());
    CK(atlas >= 0 && store->entries[atlas].has_texture);
    const std::string hash = atlas >= 0 ? store->entries[atlas].hash.value : "";
    CK(system("mkdir -p saves/assets") == 0);
    FILE* kept = fopen(("saves/assets/" + hash).c_str(), "wb");
    CK(kept != nullptr);
    if (kept) fwrite(atlas_png.data(), 1, atlas_png.size(), kept), fclose(kept);
    char id[64];
    tt_tile_id_make(id, sizeof id, 0, hash.c_str(), "", 6, "Moss Bank");
    const u32 items = b->item_count;
    const i32 row = tt_vorel_tile_add(b, store, r, id, hash.c_str(), "Moss Bank", "Common", "", "saves");
    CK(row == (i32)items);
    u64 tile = row >= 0 ? tt_spawn_model_piece(w, b, s, (u32)row, v3{0.3f, 0.01f, 0}, nullptr, 0, 1, true, 0) : 0;
    frame();
    CK(tile != 0 && model_material(r, w, tile) == store->entries[atlas].material);
    Allocator al;
    arena_allocator(&al, tctx_scratch_arena(nullptr));
    String doc = tt_table_write_json(w, &pieces, &al);
    const std::string document(doc.value, doc.len);
    CK(document.find(std::string("\"catalogId\":\"") + id + "\"") != std::string::npos);
    ecs_world_destroy(w);
    arena_destroy(b->arena);
    free(b);
    arena_destroy(store->arena);
    free(store);

    // The next run: the pack read again, an empty store, the document loaded.
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
    tt_table_singletons_init(w, nullptr, nullptr);
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    store = make_store();
    tt_asset_store_attach(w, store);
    tt_tile_builder_attach(w, nullptr, "saves");
    b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
    tt_vorel_bundle_open(b);
    tt_vorel_bundle_attach(w, b);
    for (u32 i = 0; i < 400 && !b->ready; ++i) {
      usleep(1000);
      frame();
    }
    CK(b->ready == 1 && b->item_count == items && tt_vorel_item_find(b, id) < 0);
    CK(tt_table_read_json(w, nullptr, &pieces, document.c_str(), false));
    CK(b->item_count == items + 1 && tt_vorel_item_find(b, id) == (i32)items);
    const i32 back = tt_asset_store_find(store, hash.c_str());
    CK(back >= 0 && store->entries[back].size == atlas_png.size() && store->entries[back].has_texture);
    u64 again = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i)
        if (!strcmp(((const TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w)))->catalog_id.value, id))
          again = it.entities[i];
    CK(again != 0 && back >= 0);
    // Drawn with the atlas once the pack's model is uploaded in this run.
    for (u32 i = 0; i < 400 && again && back >= 0 && model_material(r, w, again) != store->entries[back].material; ++i) {
      usleep(1000);
      frame();
    }
    CK(again != 0 && back >= 0 && model_material(r, w, again) == store->entries[back].material);
    ecs_world_destroy(w);
    arena_destroy(b->arena);
    free(b);
    arena_destroy(store->arena);
    free(store);
  });
  EXPECT_EQ(fails, 0);
}
