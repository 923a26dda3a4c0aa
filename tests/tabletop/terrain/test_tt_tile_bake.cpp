// The atlas bake over a cooked template model (written with the renderer tests' model writer and
// loaded through the asset system): the UV template read back by Pillow, the atlas stored, and
// template files whose arrays are not the cooked record types refused without stopping.
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/io/os_file_read.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

// Declared outside the unnamed namespace so that the two blob writers below link by external
// linkage. The fields must keep the types and order those functions are built with, since the
// compiler does not check that across translation units.
struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

namespace {

// The path needs a slash, as everything before the last one becomes the folder to create, and no
// single quote, as it is quoted for the shell.
void write_file(const std::string& path, const void* data, size_t size) {
  std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  if (system(cmd.c_str()) != 0) abort();
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
}

// A file that cannot be opened and a short read both give an empty vector, so one emptiness check
// covers both.
std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize((size_t)ftell(f));
  fseek(f, 0, SEEK_SET);
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

// Only standard output is captured. A script that fails before printing gives an empty string,
// which then fails the caller's comparison.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(TtTileBake, TemplateModelBake) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
  tctx_set_current(&ctx);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  char tmpl[] = "/tmp/qx_tt_tile_bake_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The bake writes its UV template into the working directory, and the cooked model is found
  // relative to it, so both stay inside the temporary folder.
  ASSERT_EQ(chdir(dir.c_str()), 0);

  // The type table outlives a single test, so it is rebuilt only when the model type is not
  // registered yet.
  if (!type_table_find(reflect_typehash("ModelBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* types = reflect_builtin_types(&n);
    type_table_register(types, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* assets = asset_system_create(&ad);

  std::vector<ModelAssetTestMesh> meshes(1);
  meshes[0].submeshes = {mesh_test_strip_blob(3, 0, 7)};
  std::vector<u8> blob = model_asset_test_blob(meshes, 0, 0);
  write_file(dir + "/cooked/bundles/vorel_terrain/hex/hex.qxa", blob.data(), blob.size());

  TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
  // Opening starts reads of the manifest and catalogue. Both are released and their handles
  // cleared, because the catalogue comes from the literal below.
  tt_vorel_bundle_open(b);
  os_read_file_release(b->manifest_read);
  os_read_file_release(b->catalog_read);
  b->manifest_read = b->catalog_read = nullptr;
  tt_vorel_catalog_read(b, R"({"items":[{"id":"hex","mesh":"hex.glb","texture":"grass.png"}]})");
  tt_vorel_bundle_load_item(b, assets, 0);
  const u64 model = b->meshes[0].asset;
  // Sleeps at most 2000 x 500 us, about one second in all, and stops early on failure. This thread
  // must run both the load step and the commit itself for the asset to become ready.
  for (u32 i = 0; i < 2000 && !asset_is_ready(assets, model) && asset_get_state(assets, model) != ASSET_FAILED; ++i) {
    usleep(500);
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
  }
  ASSERT_TRUE(asset_is_ready(assets, model));

  TtTileBuilder tb = {};
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = arena_create_loc(128ull << 20, 1ull << 20, __FILE__, __LINE__);
  arena_allocator(&store->allocator, store->arena);
  Allocator a;
  arena_allocator(&a, tctx_scratch_arena(nullptr));

  // Without the base texture read nothing is baked.
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 1, 0, &a), -1);
  std::vector<u8> grass = read_all(std::string(QX_SOURCE_DIR) + "/tests/data/vorel_terrain/grass.png");
  std::vector<u8> moss = read_all(std::string(QX_SOURCE_DIR) + "/tests/data/vorel_terrain/moss.png");
  ASSERT_FALSE(grass.empty());
  b->base_textures[0] = ByteBuffer{};
  // The bundle only borrows these bytes: the vector must stay alive and unresized until the last
  // bake.
  b->base_textures[0].data = grass.data();
  b->base_textures[0].size = (u32)grass.size();
  b->base_textures[0].ok = 1;

  // The UV template: the base texture with every triangle's edges in magenta.
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 1, 0, &a), 0);
  std::string check = run("/usr/bin/python3 -c \"from PIL import Image;im=Image.open('" + dir +
                          "/Single-Hex UV template.png').convert('RGBA');print(im.size[0],im.size[1],"
                          "sum(1 for p in im.getdata() if p==(255,64,255,255))>0)\"");
  EXPECT_EQ(check, "1024 1024 True");

  // The atlas: without a picture refused; with one stored as "VOREL tile atlas".
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 0, 0, &a), -1);
  i32 pic = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "moss", "", moss.data(), (u32)moss.size());
  ASSERT_GE(pic, 0);
  // The builder holds the store index plus one, because 0 means no picture: entry 0 is written as
  // 1. That is why the zeroed builder was refused just above.
  tb.image = (u32)pic + 1;
  i32 atlas = tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 0, 0, &a);
  ASSERT_GE(atlas, 0);
  EXPECT_STREQ(store->entries[atlas].label.value, "VOREL tile atlas");

  // A template whose arrays are of another element type or size: refused, no assertion.
  ModelBlobAsset* m = (ModelBlobAsset*)asset_get_data(assets, model);
  ASSERT_NE(m, nullptr);
  // The cases below edit the loaded asset in place, so each puts the saved pointer back before the
  // next and only one field is wrong at a time.
  const BlobPtr saved = m->meshes;
  m->meshes.typehash = reflect_typehash("JointBlobAsset");
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 0, 0, &a), -1);
  m->meshes = saved;
  m->meshes.type_size = 100;
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 1, 0, &a), -1);
  m->meshes = saved;
  // The offset counts from the address of the pointer field itself, so it must be applied to the
  // field in the asset; the same sum on the saved copy would point elsewhere.
  MeshBlobAsset* mesh = (MeshBlobAsset*)((u8*)&m->meshes + m->meshes.offset);
  const BlobPtr subs = mesh->submeshes;
  mesh->submeshes.type_size = 108;
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 1, 0, &a), -1);
  mesh->submeshes = subs;
  // Succeeding again with the fields restored shows that the refusals came from the altered fields
  // alone.
  EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, 0, 1, 0, &a), 0);

  arena_destroy(store->arena);
  free(store);
  arena_destroy(b->arena);
  free(b);
  ASSERT_EQ(chdir(old), 0);
  std::string rm = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
  // The context is detached before its scratch arenas are destroyed, so the thread keeps no
  // pointer to them.
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}
