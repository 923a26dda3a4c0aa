// Board mats, built-in models and visual styles. In-process: the mat table, the 45 mm snap, the
// style model lookup and colour table, the style setting, and the requests made at start-up. On
// lavapipe (child processes, validation on) through the real asset system: a JPEG mat becomes the
// board's texture and the board is rebuilt only when its mat, tile size or image changes; model
// fixtures load with their colour variants, missing ones end failed, and the swap gives plain
// built-in minis, tokens and bags the style's model while toolbox, catalogue and custom pieces keep
// theirs; the style switch through the setting and through tt_style_apply.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/rendering/rt_asset_settle.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "lib/formats/formats_types.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

namespace {

void register_types() {
  if (type_table_find(reflect_typehash("TextureBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

AssetSystem* asset_system() {
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  return asset_system_create(&ad);
}

void write(const std::string& path, const std::vector<u8>& bytes) {
  std::string cmd = "mkdir -p " + path.substr(0, path.rfind('/'));
  if (system(cmd.c_str()) != 0) abort();
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

struct TempDir {
  std::string old, dir;
  TempDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_tt_styles_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~TempDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

struct Scene {
  InstanceFixture fx;  // a renderer on lavapipe with test materials and a lane context
  RendererState* r = nullptr;
  EcsWorld* w = nullptr;
  TtMeshes L;
  EcsQuery pieces;
  Scene() {
    r = fx.r;
    r->default_material = fx.material;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    memset(&L, 0, sizeof(L));
    for (u32 i = 0; i < 17; ++i) L.palette[i] = fx.material2;
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
  }
  ~Scene() { ecs_world_destroy(w); }
  bool static_shadow(u64 e) { return ecs_get(w, e, ecs_renderer_component(w, ERC_STATIC_SHADOW)) != nullptr; }
  u64 instance(u64 e) {
    const EcsSubMeshInstance* s = (const EcsSubMeshInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE));
    return s ? s->instance : 0;
  }
  u64 albedo(u64 material) {
    const RendererMaterial* data = nullptr;
    const MaterialProperty* p = nullptr;
    return material_find_property(r, material, "albedo", &data, &p) ? p->value.tex.texture : 0;
  }
  f32 value(u64 material, const char* name, u32 component = 0) {
    const RendererMaterial* data = nullptr;
    const MaterialProperty* p = nullptr;
    return material_find_property(r, material, name, &data, &p) ? p->value.v4[component] : -1.0f;
  }
  // A piece drawn with the quad and the second material.
  u64 piece(u32 kind, u32 shape, u32 colour, u32 hidden = 0) {
    EcsRendererSpawnDesc d = {};
    d.submesh = fx.quad;
    d.material = fx.material2;
    d.position[0] = 0.25f;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    d.casts_shadow = 1;
    d.hidden = hidden;
    u64 e = ecs_renderer_spawn(w, r, &d);
    TablePiece p = {};
    p.kind = kind;
    p.mesh_index = shape;
    p.color_index = colour;
    p.toolbox_idx = -1;
    p.hidden = hidden;
    ecs_set(w, e, tt_table_piece_id(w), &p);
    return e;
  }
  TablePiece* get(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
};

}  // namespace

TEST(TtBoardStyles, MatTableSnapAndSettingAMat) {
  struct Key {
    const char* key;
    u32 preset;
  };
  for (const Key& k : {Key{"plain", 0}, Key{"mud", 11}, Key{"custom", 12}, Key{"koi", 5}, Key{"Water", 0xFFFFFFFFu},
                       Key{"", 0xFFFFFFFFu}})
    EXPECT_EQ(tt_board_mat_from_key(k.key), k.preset) << k.key;
  TtBoardMatInfo info = tt_board_mat_info(13);
  EXPECT_STREQ(info.key, "plain");
  EXPECT_STREQ(info.name, "Plain");
  EXPECT_STREQ(info.biome, "");
  info = tt_board_mat_info(9);
  EXPECT_STREQ(info.name, "8-bit Water");
  EXPECT_STREQ(info.biome, "8-bit");
  EXPECT_STREQ(tt_board_mat_info(12).name, "Custom image");
  struct Snap {
    f32 in;
    u32 align;
    f32 out;
  };
  for (const Snap& s : {Snap{0.18f, 1, 0.18f}, Snap{0.2f, 1, 0.18f}, Snap{0.02f, 1, 0.045f}, Snap{0.2f, 0, 0.2f},
                        Snap{0.3f, 1, 0.315f}})
    EXPECT_NEAR(tt_board_tile_size(s.in, s.align), s.out, 1e-6f) << s.in;
  // Without a renderer: the tile default and the undo mark.
  EcsWorld* w = ecs_world_create();
  TtMeshes L;
  memset(&L, 0, sizeof(L));
  TableHudState* hud = tt_table_hud(w);
  tt_board_set_mat(w, nullptr, &L, 3);
  EXPECT_EQ(hud->mat_index, 3u);
  EXPECT_FLOAT_EQ(hud->mat_tile, 0.18f);
  EXPECT_EQ(tt_table_history(w)->dirty, 1u);
  hud->mat_tile = 0.3f;
  string64_set(&hud->mat_custom_hash, "abc");
  tt_board_set_mat(w, nullptr, &L, 4);
  EXPECT_FLOAT_EQ(hud->mat_tile, 0.3f);
  EXPECT_EQ(hud->mat_custom_hash.len, 0u);
  // Preset 0 puts the plain board back at once (an entity without an instance here).
  tt_board_set_mat(w, nullptr, &L, 0);
  EXPECT_EQ(hud->mat_index, 0u);
  EXPECT_TRUE(L.game_board_entity && ecs_is_alive(w, L.game_board_entity));
  // The update needs a renderer: nothing happens without one.
  tt_board_update(w, nullptr, nullptr, &L, nullptr);
  ecs_world_destroy(w);
}

TEST(TtBoardStyles, StyleLookupColoursAndSetting) {
  TtMeshes L;
  memset(&L, 0, sizeof(L));
  const u64 h = 1ull << 32;
  for (u32 i = 0; i < 16; ++i) L.palette[i] = (100 + i) * h;
  TtModelSet& set = L.model_sets[1];
  for (u32 m = 0; m < TT_STYLE_MODELS; ++m) {
    set.model_loaded[m] = 1;
    set.model_submeshes[m] = (10 + m) * h;
    set.model_materials[m] = (20 + m) * h;
    for (u32 c = 0; c < 16; ++c) set.model_colour_materials[m][c] = (m == 0 && c == 8) ? 0 : (1000 + m * 16 + c) * h;
  }
  set.model_materials[1] = 0;
  set.model_colour_materials[1][3] = 0;
  struct Case {
    u32 kind, shape, colour;
    bool purse;
    bool found;
    u64 submesh, material;
  };
  const Case cases[] = {
      {PIECE_KIND_MINI, 4, 4, false, true, 10 * h, (1000 + 4) * h},
      {PIECE_KIND_MINI, 4, 20, false, true, 10 * h, 20 * h},  // colour 20 is 8, whose variant is missing
      {PIECE_KIND_MINI, 5, 3, false, true, 11 * h, 103 * h},  // no variant, no model material: the palette
      {PIECE_KIND_MINI, 14, 6, false, true, 12 * h, (1000 + 32 + 6) * h},
      {PIECE_KIND_MINI, 16, 4, false, false, 0, 0},            // a chess pawn
      {PIECE_KIND_TOKEN, 10, 13, false, true, 15 * h, (1000 + 80 + 13) * h},
      {PIECE_KIND_BAG, 0, 7, false, true, 14 * h, 24 * h},    // gold: the purse, its own material
      {PIECE_KIND_BAG, 0, 5, true, true, 14 * h, 24 * h},
      {PIECE_KIND_BAG, 0, 5, false, true, 13 * h, 23 * h},
      {PIECE_KIND_DIE, 1, 5, false, false, 0, 0},
      {PIECE_KIND_CHIP, 0, 5, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    u64 sm = 0, mt = 0;
    EXPECT_EQ(tt_style_piece_model(&L, 3, c.kind, c.shape, c.colour, c.purse, &sm, &mt), c.found) << c.kind << " " << c.shape;
    if (!c.found) continue;
    EXPECT_EQ(sm, c.submesh) << c.kind << " " << c.shape << " " << c.colour;
    EXPECT_EQ(mt, c.material) << c.kind << " " << c.shape << " " << c.colour;
  }
  // Style 0 has nothing loaded; a loaded slot without a submesh counts as not loaded.
  EXPECT_FALSE(tt_style_piece_model(&L, 0, PIECE_KIND_TOKEN, 10, 1, false, nullptr, nullptr));
  set.model_submeshes[5] = 0;
  EXPECT_FALSE(tt_style_piece_model(&L, 1, PIECE_KIND_TOKEN, 10, 1, false, nullptr, nullptr));

  struct Colour {
    u32 style, index;
    f32 r, g, b, metallic, smoothness;
  };
  const Colour colours[] = {{0, 7, 0.92f, 0.72f, 0.24f, 0.86f, 0.78f}, {1, 2, 0.92f, 0.92f, 0.92f, 0, 0.5f},
                            {0, 2, 0.92f, 0.92f, 0.92f, 0, 0.56f},     {1, 13, 0.86f, 0.54f, 0.34f, 0.68f, 0.64f},
                            {0, 15, 0.50f, 0.31f, 0.17f, 0, 0.56f},    {1, 15, 0.36f, 0.38f, 0.44f, 0, 0.5f},
                            {1, 7, 0.94f, 0.78f, 0.36f, 0.72f, 0.68f}, {0, 0, 0.32f, 0.20f, 0.12f, 0, 0.56f}};
  for (const Colour& c : colours) {
    f32 m = -1, s = -1;
    v4 v = tt_style_palette_color(c.style, c.index, &m, &s);
    EXPECT_TRUE(v.x == c.r && v.y == c.g && v.z == c.b && v.w == 1 && m == c.metallic && s == c.smoothness)
        << c.style << " " << c.index;
  }
  EXPECT_STREQ(tt_style_model_key(6), "table_corner");
  EXPECT_STREQ(tt_style_thumb_key(25), "zone_random");

  EcsWorld* w = ecs_world_create();
  EXPECT_EQ(tt_visual_style(nullptr), 0u);
  EXPECT_EQ(tt_visual_style(w), 0u);  // no settings yet
  tt_settings(w)->visual_style = 3;
  EXPECT_EQ(tt_visual_style(w), 1u);
  // Without a renderer the switch still records the style, its table defaults and the save request.
  TableStyle* ts = tt_table_style(w);
  ts->shape = 4;
  ts->width = 1.8f;
  ts->depth = 1.2f;
  memset(&L, 0, sizeof(L));
  L.arena = nullptr;
  tt_style_apply(w, nullptr, &L, nullptr, 1, 1);
  EXPECT_EQ(L.style, 1u);
  EXPECT_TRUE(ts->shape == 0 && ts->frame == 3 && ts->surface == 3 && ts->room == 1 && ts->rebuild == 1);
  EXPECT_TRUE(tt_settings(w)->visual_style == 1 && tt_settings(w)->save_requested == 1);
  tt_style_apply(w, nullptr, &L, nullptr, 2, 1);
  EXPECT_TRUE(L.style == 0 && ts->frame == 0 && ts->surface == 0 && ts->room == 0 && tt_visual_style(w) == 0);
  ecs_world_destroy(w);
}

TEST(TtBoardStyles, BoardMatThroughTheAssetSystem) {
  int fails = renderer_child([] {
    Scene t;
    register_types();
    TempDir tmp;
    std::string cmd = std::string("/usr/bin/python3 ") + QX_TT_PICTURE_DIR + "/board_style_fixtures.py .";
    CK(system(cmd.c_str()) == 0);
    AssetSystem* s = asset_system();
    renderer_register_asset_unloaders(t.r, s);
    TtMeshes& L = t.L;
    L.palette[2] = t.fx.material;
    L.board_mesh = tt_mesh_make_board(t.r, 0);
    TableHudState* hud = tt_table_hud(t.w);
    tt_board_rebuild(t.w, t.r, &L);
    u64 plain = L.game_board_entity;
    CK(plain && t.static_shadow(plain) && t.instance(plain));
    // Nothing chosen: the update does nothing.
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(L.game_board_entity == plain && L.board_mat_assets[6] == 0);
    tt_board_set_mat(t.w, t.r, &L, 3);  // "grass"
    u32 submeshes = t.r->submeshes.count;
    for (u32 i = 0; i < 8 && L.game_board_entity == plain; ++i) {
      tt_board_update(t.w, t.r, s, &L, nullptr);
      rt_asset_settle(s);
    }
    CK(L.game_board_entity != plain && !ecs_is_alive(t.w, plain));
    u64 mat = L.game_board_entity;
    CK(L.board_mat_assets[6] && asset_is_ready(s, L.board_mat_assets[6]));
    CK(strstr(asset_get_path(s, L.board_mat_assets[6]), "bundles/vorel_terrain/mats/grass") != nullptr);
    GpuTexture tex = renderer_texture_from_asset(t.r, s, L.board_mat_assets[6]);
    CK(tex && L.board_mat_textures[6] == tex && L.mat_board_texture == tex);
    CK(t.albedo(L.mat_board_material) == tex);
    CK(fabsf(t.value(L.mat_board_material, "smoothness") - 0.14f) < 1e-6f);
    CK(L.mat_board_entity == mat && L.mat_board_tile_m == 0.18f && !t.static_shadow(mat) && t.instance(mat));
    CK(renderer_submesh_instance_get_material(t.r, t.instance(mat)) == L.mat_board_material);
    CK(t.r->submeshes.count == submeshes + 1);
    // Two unchanged frames make no entity and no mesh.
    tt_board_update(t.w, t.r, s, &L, nullptr);
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(L.game_board_entity == mat && t.r->submeshes.count == submeshes + 1);
    // Aligned, 0.2 m snaps to the 0.18 m already built: nothing changes either.
    hud->mat_tile = 0.2f;
    hud->mat_aligned = 1;
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(L.game_board_entity == mat);
    // Another tile size: a new mesh in place of the old, the entity respawned.
    u64 old_mesh = L.mat_board_mesh;
    hud->mat_tile = 0.3f;
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(L.game_board_entity != mat && L.mat_board_tile_m == 0.315f && L.mat_board_mesh != old_mesh);
    CK(!renderer_get_submesh(t.r, old_mesh) && t.r->submeshes.count == submeshes + 1);
    mat = L.game_board_entity;
    // Inside the frame's deferred region the old mesh lives until its entity's destruction is applied.
    old_mesh = L.mat_board_mesh;
    hud->mat_tile = 0.4f;
    ecs_begin(t.w);
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(renderer_get_submesh(t.r, old_mesh) != nullptr);
    ecs_end(t.w);
    CK(!renderer_get_submesh(t.r, old_mesh) && renderer_get_submesh(t.r, L.mat_board_mesh));
    CK(L.game_board_entity != mat && ecs_is_alive(t.w, L.game_board_entity) && !ecs_is_alive(t.w, mat));
    CK(t.instance(L.game_board_entity));
    CK(fabsf(L.mat_board_tile_m - 0.405f) < 1e-6f);
    mat = L.game_board_entity;
    // A mat whose image is missing never loads: the board stays as it was.
    tt_board_set_mat(t.w, t.r, &L, 5);
    for (u32 i = 0; i < 4; ++i) {
      tt_board_update(t.w, t.r, s, &L, nullptr);
      rt_asset_settle(s);
    }
    CK(L.game_board_entity == mat && asset_get_state(s, L.board_mat_assets[10]) == ASSET_FAILED);
    CK(tt_board_mat_texture(&L, t.r, s, 5, false) == 0);
    // A custom image from the store: shown tiled; a name not in the store changes nothing.
    AssetLoadDesc ld = {};
    ld.path = "tabletop/thumbs/real/d6.png";
    ld.type_name = "TextureBlobAsset";
    u64 picture = asset_load(s, &ld);
    rt_asset_settle(s);
    GpuTexture custom_tex = renderer_texture_from_asset(t.r, s, picture);
    CK(custom_tex && custom_tex != tex);
    TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    string64_set(&store->entries[0].key, "0123abcd");
    store->entries[0].texture = custom_tex;
    store->count = 1;
    hud->mat_index = 12;
    string64_set(&hud->mat_custom_hash, "nothing");
    tt_board_update(t.w, t.r, s, &L, store);
    CK(L.game_board_entity == mat);
    string64_set(&hud->mat_custom_hash, "0123abcd");
    tt_board_update(t.w, t.r, s, &L, store);
    CK(L.game_board_entity != mat && L.mat_board_texture == custom_tex && t.albedo(L.mat_board_material) == custom_tex);
    // Preset 0: the plain board at once, the mat mesh and material kept; the next mat rebuilds.
    tt_board_set_mat(t.w, t.r, &L, 0);
    plain = L.game_board_entity;
    CK(plain != L.mat_board_entity && t.static_shadow(plain) && hud->mat_custom_hash.len == 0);
    CK(renderer_submesh_instance_get_material(t.r, t.instance(plain)) == t.fx.material);
    CK(renderer_get_submesh(t.r, L.mat_board_mesh) != nullptr);
    tt_board_set_mat(t.w, t.r, &L, 3);
    tt_board_update(t.w, t.r, s, &L, nullptr);
    CK(L.game_board_entity != plain && L.game_board_entity == L.mat_board_entity && L.mat_board_texture == tex);
    free(store);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtBoardStyles, StyleModelsLoadSwapAndSwitch) {
  int fails = renderer_child([] {
    Scene t;
    register_types();
    TempDir tmp;
    std::string cmd = std::string("/usr/bin/python3 ") + QX_TT_PICTURE_DIR + "/board_style_fixtures.py .";
    CK(system(cmd.c_str()) == 0);
    // Realistic: hero, loot bag, token and table corner; Modern: only the hero.
    const char* files[] = {"real/hero/hero", "real/loot_bag/loot_bag", "real/token/token", "real/table_corner/table_corner",
                           "mod/hero/hero"};
    u32 seed = 1;
    for (const char* f : files) {
      std::vector<ModelAssetTestMesh> meshes(1);
      meshes[0].submeshes = {mesh_test_strip_blob(2, 0, seed++)};
      write(std::string("cooked/tabletop/models/") + f + ".qxa", model_asset_test_blob(meshes, 0, 0));
    }
    AssetSystem* s = asset_system();
    renderer_register_asset_unloaders(t.r, s);
    TtMeshes& L = t.L;
    TableStyle* ts = tt_table_style(t.w);
    ts->width = 1.8f;
    ts->depth = 1.2f;
    ts->room = 1;
    tt_table_build(t.w, &L, ts, 0);
    CK(ecs_is_alive(t.w, L.visuals.table_entities[0]));
    u64 hero = t.piece(PIECE_KIND_MINI, 4, 4);
    u64 hidden = t.piece(PIECE_KIND_MINI, 4, 5, 1);
    u64 pawn = t.piece(PIECE_KIND_MINI, 16, 4);
    u64 token = t.piece(PIECE_KIND_TOKEN, 10, 13);
    u64 bag = t.piece(PIECE_KIND_BAG, 0, 5);
    u64 gold = t.piece(PIECE_KIND_BAG, 0, 7);
    u64 toolbox = t.piece(PIECE_KIND_MINI, 4, 4), catalogue = t.piece(PIECE_KIND_MINI, 4, 4);
    u64 custom = t.piece(PIECE_KIND_TOKEN, 10, 4), tinted = t.piece(PIECE_KIND_TOKEN, 10, 6);
    // A token that casts no shadow keeps casting none.
    t.r->shadows_enabled = 1;
    u64 flat = t.piece(PIECE_KIND_TOKEN, 10, 9);
    ((EcsVisibility*)ecs_get(t.w, flat, ecs_renderer_component(t.w, ERC_VISIBILITY)))->casts_shadow = 0;
    t.get(toolbox)->toolbox_idx = 2;
    string64_set(&t.get(catalogue)->catalog_id, "terrain/forest");
    t.get(custom)->custom_kind = 1;
    t.get(tinted)->tint_rgba = 0x3AB86AFF;
    const u64 kept[] = {pawn, gold, toolbox, catalogue, custom};
    u64 before[5];
    for (u32 i = 0; i < 5; ++i) before[i] = t.instance(kept[i]);
    u64 hero_before = t.instance(hero);

    tt_builtin_model_load(nullptr, s);
    tt_builtin_model_load(&L, nullptr);
    CK(L.model_sets[0].model_assets[0] == 0);
    tt_builtin_model_load(&L, s);
    CK(strstr(asset_get_path(s, L.model_sets[0].model_assets[6]), "tabletop/models/real/table_corner") != nullptr);
    // What this build does not carry is never asked for: it counts as failed at once.
    CK(L.model_sets[1].model_assets[6] == 0 && L.model_sets[1].model_failed[6] == 1);
    CK(L.model_sets[0].thumb_assets[25] == 0);
    rt_asset_settle(s);
    for (u32 i = 0; i < 3; ++i) tt_style_update_materials(&L, t.w, t.r, s, &t.pieces);
    const TtModelSet& real = L.model_sets[0];
    const TtModelSet& mod = L.model_sets[1];
    const u32 real_loaded[7] = {1, 0, 0, 1, 0, 1, 1}, mod_loaded[7] = {1, 0, 0, 0, 0, 0, 0};
    for (u32 m = 0; m < 7; ++m) {
      CK(real.model_loaded[m] == real_loaded[m] && real.model_failed[m] == 1 - real_loaded[m]);
      CK(mod.model_loaded[m] == mod_loaded[m] && mod.model_failed[m] == 1 - mod_loaded[m]);
    }
    // Sixteen colour variants of the hero and the token, none of the bag; each a clone of the
    // model's material with the style's colour, metallic and smoothness.
    for (u32 c = 0; c < 16; ++c) {
      CK(tt_handle_valid(real.model_colour_materials[0][c]) && tt_handle_valid(real.model_colour_materials[5][c]));
      CK(real.model_colour_materials[3][c] == 0 && real.model_colour_materials[6][c] == 0);
    }
    CK(real.model_materials[0] == t.fx.material);  // the submesh's own material (the default)
    u64 gold_hero = real.model_colour_materials[0][7];
    CK(fabsf(t.value(gold_hero, "metallic") - 0.86f) < 1e-6f && fabsf(t.value(gold_hero, "smoothness") - 0.78f) < 1e-6f);
    CK(fabsf(t.value(gold_hero, "color", 0) - 0.92f) < 1e-6f && fabsf(t.value(gold_hero, "color", 2) - 0.24f) < 1e-6f);
    // The thumbnail written is resolved to its texture; the others are missing and stay unresolved.
    CK(real.thumb_resolved[1] && real.thumb_textures[1] == renderer_texture_from_asset(t.r, s, real.thumb_assets[1]));
    CK(!real.thumb_resolved[0] && !mod.thumb_resolved[1]);
    // The corner accents use the Realistic corner model.
    CK(L.visuals.corner_submesh == real.model_submeshes[6]);
    u32 accents = 0;
    for (u64 a : L.visuals.corner_accents) accents += a && ecs_is_alive(t.w, a);
    CK(accents == 4);
    // The swapped pieces: style model, colour material, hidden stays hidden, shadows kept.
    auto drawn = [&](u64 e, u64 submesh, u64 material) {
      u64 h = t.instance(e);
      return renderer_get_submesh_instance(t.r, h) && renderer_submesh_instance_get_material(t.r, h) == material &&
             renderer_instance_slot_info(t.r, (u32)h)->submesh == submesh;
    };
    CK(drawn(hero, real.model_submeshes[0], real.model_colour_materials[0][4]));
    CK(hero_before && !renderer_get_submesh_instance(t.r, hero_before));  // the old instance was released
    CK(drawn(hidden, real.model_submeshes[0], real.model_colour_materials[0][5]));
    CK(drawn(token, real.model_submeshes[5], real.model_colour_materials[5][13]));
    CK(drawn(bag, real.model_submeshes[3], real.model_materials[3]));
    // A tinted piece takes the style's model and tints a material of its own, cloned from the style's
    // colour material, which the other pieces of that colour keep sharing untinted.
    {
      const u64 h = t.instance(tinted), own = renderer_submesh_instance_get_material(t.r, h);
      const u64 shared = real.model_colour_materials[5][6];
      CK(renderer_instance_slot_info(t.r, (u32)h)->submesh == real.model_submeshes[5] && own != shared &&
         t.get(tinted)->tint_rgba == 0x3AB86AFF);
      const f32 green = 184.0f / 255.0f;  // the tint's green byte, 0xB8
      CK(fabsf(t.value(own, "color", 1) - green) < 1e-3f && fabsf(t.value(shared, "color", 1) - green) > 1e-2f);
    }
    auto flags = [&](u64 e) { return renderer_get_submesh_instance(t.r, t.instance(e))->flags; };
    CK(!(flags(hidden) & RENDERER_INSTANCE_VISIBLE) && (flags(hero) & RENDERER_INSTANCE_VISIBLE));
    CK((flags(hero) & RENDERER_INSTANCE_CASTS_SHADOW) && (flags(hidden) & RENDERER_INSTANCE_CASTS_SHADOW));
    CK(drawn(flat, real.model_submeshes[5], real.model_colour_materials[5][9]));
    CK(!(flags(flat) & RENDERER_INSTANCE_CASTS_SHADOW) && (flags(flat) & RENDERER_INSTANCE_VISIBLE));
    for (u32 i = 0; i < 5; ++i) CK(t.instance(kept[i]) == before[i]);  // the purse model failed; the others never swap
    // A further frame with nothing new changes nothing.
    u64 hero_instance = t.instance(hero);
    tt_style_update_materials(&L, t.w, t.r, s, &t.pieces);
    CK(t.instance(hero) == hero_instance);

    // Modern through the setting: the hero takes the Modern model, the token (no Modern model) keeps
    // the Realistic one, no accents (the Modern corner failed); smoothness and table stay.
    f32 card_smoothness = t.value(L.palette[10], "smoothness");
    tt_settings(t.w)->visual_style = 1;
    tt_style_update_materials(&L, t.w, t.r, s, &t.pieces);
    CK(L.style == 1);
    CK(drawn(hero, mod.model_submeshes[0], mod.model_colour_materials[0][4]));
    CK(drawn(token, real.model_submeshes[5], real.model_colour_materials[5][13]));
    accents = 0;
    for (u64 a : L.visuals.corner_accents) accents += a && ecs_is_alive(t.w, a);
    CK(accents == 0 && L.visuals.corner_submesh == 0);
    CK(t.value(L.palette[10], "smoothness") == card_smoothness && ts->frame == 0 && ts->room == 1);

    // Back to Realistic by tt_style_apply with the table: defaults, smoothness and accents.
    ts->shape = 4;
    ts->room = 4;
    L.palette_atlas[3] = renderer_clone_material(t.r, t.fx.material);
    tt_style_apply(t.w, t.r, &L, &t.pieces, 0, 1);
    CK(ts->shape == 0 && ts->frame == 0 && ts->surface == 0 && ts->room == 0 && ts->rebuild == 1);
    CK(fabsf(t.value(L.palette_atlas[3], "smoothness") - 0.72f) < 1e-6f);
    CK(fabsf(t.value(L.palette[10], "smoothness") - 0.18f) < 1e-6f);
    CK(ecs_is_alive(t.w, L.visuals.table_entities[1]));
    accents = 0;
    for (u64 a : L.visuals.corner_accents) accents += a && ecs_is_alive(t.w, a);
    CK(accents == 4);
    CK(drawn(hero, real.model_submeshes[0], real.model_colour_materials[0][4]));
    tt_style_apply(t.w, t.r, &L, &t.pieces, 1, 1);
    CK(ts->frame == 3 && ts->surface == 3 && ts->room == 1 && tt_visual_style(t.w) == 1);
    CK(fabsf(t.value(L.palette_atlas[3], "smoothness") - 0.36f) < 1e-6f);
    CK(fabsf(t.value(L.palette[10], "smoothness") - 0.28f) < 1e-6f);
  });
  EXPECT_EQ(fails, 0);
}
