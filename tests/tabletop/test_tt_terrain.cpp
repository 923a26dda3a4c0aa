// The VOREL Terrain pack: the catalogue's rules as a table of cases (root, names, skipped items,
// limits, shared meshes, footprints, biomes, tile bases), the hex prisms, the terrain factory's
// pieces, and the pack read from files (tests/data/vorel_terrain, made by its make_pack.py) through
// the asset system until an item's model is loaded.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/io/os_file_read.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

using namespace erb_test;

namespace {

struct TempDir {
  std::string old, dir;
  TempDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_tt_terrain_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~TempDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
};

void write_file(const std::string& path, const void* data, size_t size) {
  std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  if (system(cmd.c_str()) != 0) abort();
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
}

// A world with the table's singletons and a rigid-body world, a pack opened in a temporary folder
// (its reads of missing files released), a headless asset system and the log.
struct TerrainWorld {
  LaneGroup group{};
  ThreadContext ctx;
  TempDir tmp;
  EcsWorld* w;
  TtVorelBundle* b;
  AssetSystem* assets = nullptr;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((TerrainWorld*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  explicit TerrainWorld(bool open = true) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
    os_log_set_sink(sink, this);
    if (open) {
      tt_vorel_bundle_open(b);
      release_reads();
    }
  }
  ~TerrainWorld() {
    os_log_set_sink(nullptr, nullptr);
    release_reads();
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    if (b->arena) arena_destroy(b->arena);
    free(b);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  void release_reads() {
    FileRead** reads[3] = {&b->manifest_read, &b->catalog_read, &b->demo_read};
    for (FileRead** r : reads) {
      os_read_file_release(*r);
      *r = nullptr;
    }
    for (u32 i = 0; i < b->item_count; ++i) {
      os_read_file_release(b->items[i].texture_read);
      b->items[i].texture_read = nullptr;
    }
  }
  void make_assets() {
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
    assets = asset_system_create(&ad);
    ecs_resource_set(w, ecs_resource_declare(w, "AssetSystem"), assets);
  }
  void asset_frame() {
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
  }
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  template <typename T>
  T* get(u64 e, const char* name) {
    return (T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), name));
  }
};

std::string items_of(u32 n, u32 first = 0) {
  std::string s;
  for (u32 i = 0; i < n; ++i)
    s += (i ? "," : "") + std::string("{\"id\":\"i") + std::to_string(first + i) + "\",\"mesh\":\"m" +
         std::to_string(first + i) + ".glb\"}";
  return s;
}

}  // namespace

// The catalogue, one case per rule: what it parses to, the mesh table and the failure.
TEST(TtTerrain, CatalogueCases) {
  struct Case {
    const char* what;
    std::string text;
    u32 ready, items, meshes;
    std::vector<std::string> ids, names;
    std::vector<u32> mesh_of, users, shares, biomes;
    const char* failure;
  };
  const Case cases[] = {
      {"root array", "[{\"id\":\"a\",\"mesh\":\"a.glb\"}]", 0, 0, 0, {}, {}, {}, {}, {}, {},
       "catalog.json is missing its items array"},
      {"items not an array", "{\"items\":{\"id\":\"a\"}}", 0, 0, 0, {}, {}, {}, {}, {}, {},
       "catalog.json is missing its items array"},
      {"names", R"({"items":[{"id":"a","mesh":"m.glb","name":"","baseMesh":"Oak-Tree"},{"id":"b","mesh":"n.glb","name":7},{"id":"c","mesh":"o.glb","name":"Tile C"}]})",
       1, 3, 3, {"a", "b", "c"}, {"Oak-Tree", "b", "Tile C"}, {0, 1, 2}, {1, 1, 1}, {0, 0, 0}, {6, 6, 6}, nullptr},
      {"skipped", R"({"items":[{"mesh":"m.glb"},{"id":"","mesh":"m.glb"},{"id":"z"},{"id":"y","mesh":""},5,"x",{"id":"k","mesh":"k.glb"}]})",
       1, 1, 1, {"k"}, {"k"}, {0}, {1}, {0}, {6}, nullptr},
      {"shared mesh", R"({"items":[{"id":"a","mesh":"hex.glb","biome":"Desert"},{"id":"b","mesh":"hex.glb","biome":"Lava"},{"id":"c","mesh":"t.glb","biome":"Muddy Battlefield"}]})",
       1, 3, 2, {"a", "b", "c"}, {"a", "b", "c"}, {0, 0, 1}, {2, 1}, {1, 1, 0}, {0, 6, 5}, nullptr},
      {"21st mesh", "{\"items\":[" + items_of(21) + "]}", 1, 21, 20, {}, {}, {}, {}, {}, {}, nullptr},
      {"129th item", "{\"items\":[" + items_of(10) + "," + items_of(119, 10) + ",{\"id\":\"late\",\"mesh\":\"m0.glb\"}]}", 1,
       128, 20, {}, {}, {}, {}, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    TerrainWorld f;
    tt_vorel_catalog_read(f.b, c.text.c_str());
    EXPECT_EQ(f.b->ready, c.ready) << c.what;
    EXPECT_EQ(f.b->failed, c.failure ? 1u : 0u) << c.what;
    EXPECT_EQ(f.b->item_count, c.items) << c.what;
    EXPECT_EQ(f.b->mesh_count, c.meshes) << c.what;
    if (c.failure) {
      EXPECT_STREQ(f.b->fail_reason, c.failure);
      std::string line = "VOREL Terrain failed to load " + f.tmp.dir + "/assets/bundles/vorel_terrain/catalog.json: " + c.failure;
      EXPECT_EQ(f.count(line), 1u) << c.what;
    } else {
      std::string line = "vorel terrain: loaded " + std::to_string(c.items) + " catalog items (" + std::to_string(c.meshes) +
                         " shared GLBs)";
      EXPECT_EQ(f.count(line), 1u) << c.what;
    }
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const TtVorelItem& it = f.b->items[i];
      EXPECT_STREQ(it.id.value, c.ids[i].c_str()) << c.what;
      EXPECT_STREQ(it.name.value, c.names[i].c_str()) << c.what;
      EXPECT_EQ(it.mesh, c.mesh_of[i]) << c.what;
      EXPECT_EQ(it.shares_mesh, c.shares[i]) << c.what << " " << i;
      EXPECT_EQ(it.biome, c.biomes[i]) << c.what << " " << i;
    }
    for (size_t m = 0; m < c.users.size(); ++m) EXPECT_EQ(f.b->meshes[m].users, c.users[m]) << c.what;
  }
  {
    // A 21st file takes mesh entry 0 without counting a user; the 129th item is not read.
    TerrainWorld f;
    tt_vorel_catalog_read(f.b, ("{\"items\":[" + items_of(21) + "]}").c_str());
    EXPECT_EQ(f.b->items[20].mesh, 0u);
    EXPECT_EQ(f.b->meshes[0].users, 1u);
    EXPECT_STREQ(f.b->meshes[19].path.value, "bundles/vorel_terrain/m19.glb");
    TerrainWorld g;
    tt_vorel_catalog_read(g.b, ("{\"items\":[" + items_of(129) + "]}").c_str());
    EXPECT_STREQ(g.b->items[127].id.value, "i127");
    EXPECT_EQ(tt_vorel_item_find(g.b, "i128"), -1);
    EXPECT_EQ(tt_vorel_item_find(g.b, "i5"), 5);
  }
  {
    // File names that leave the pack folder are not used: such a mesh skips its item, such a
    // texture or thumbnail counts as missing.
    TerrainWorld f;
    tt_vorel_catalog_read(f.b, R"({"items":[{"id":"a","mesh":"../x.glb"},{"id":"b","mesh":"/etc/m.glb"},)"
                               R"({"id":"c","mesh":"sub/..x/m.glb","texture":"../../secret.png","thumbnail":"a/../../t.png"}]})");
    ASSERT_EQ(f.b->item_count, 1u);
    EXPECT_STREQ(f.b->items[0].id.value, "c");
    EXPECT_STREQ(f.b->meshes[0].path.value, "bundles/vorel_terrain/sub/..x/m.glb");
    EXPECT_EQ(f.b->items[0].texture.len + f.b->items[0].texture_path.len + f.b->items[0].thumbnail_path.len, 0u);
  }
}

// Tile bases, footprints and the one-prism colliders; paths of textures and thumbnails.
TEST(TtTerrain, TileBasesAndColliders) {
  TerrainWorld f;
  const char* text = R"({"footprints":{"two.glb":[[0,0],[1,0]],"three.glb":[[0,0],[0,1],7],"long.glb":[)"
                     R"([0,0],[1,0],[2,0],[3,0],[4,0],[5,0],[6,0],[7,0],[8,0],[9,0],[10,0],[11,0],[12,0],)"
                     R"([13,0],[14,0],[15,0],[16,0],[17,0],[18,0],[19,0],[20,0],[21,0],[22,0],[23,0],[24,0]]},)"
                     R"("items":[)"
                     R"({"id":"hex","mesh":"hex.glb","texture":"grass.png","thumbnail":"thumbs/g.png"},)"
                     R"({"id":"liquid","mesh":"water.glb","baseMesh":"Liquid-Tile"},)"
                     R"({"id":"two","mesh":"two.glb","baseMesh":"15-Hex","footprintHexCount":2.9},)"
                     R"({"id":"three","mesh":"three.glb","baseMesh":"Single-Hex","footprintHexCount":2},)"
                     R"({"id":"long","mesh":"long.glb","baseMesh":"24-Hex","footprintHexCount":25},)"
                     R"({"id":"pine","mesh":"pine.glb","baseMesh":"Pine-Tree"},)"
                     R"({"id":"half","mesh":"h.glb","baseMesh":"Rock","heightClass":"half"},)"
                     R"({"id":"full","mesh":"r.glb","baseMesh":"Rock","heightClass":5}]})";
  tt_vorel_catalog_read(f.b, text);
  ASSERT_EQ(f.b->item_count, 8u);
  struct Row { u32 place; f32 height, radius, yaw; v3 half; u32 prism, children; };
  const Row rows[8] = {
      {0, 0.0126f, 0.02194f, -0.16057029f, {0.0219f, 0.0063f, 0.0219f}, 1, 1},
      {1, 0.0058f, 0.02193f, -0.16057029f, {0.0219f, 0.0029f, 0.0219f}, 1, 1},
      {0, 0.0126f, 0.113f, 0, {0.1103f, 0.0063f, 0.0676f}, 0, 2},
      {0, 0.0126f, 0.02194f, -0.16057029f, {0.0219f, 0.0063f, 0.0219f}, 1, 1},  // footprint of 3 cells: no match
      {0, 0.0126f, 0.1447f, 0, {0.1282f, 0.0063f, 0.1096f}, 0, 0},              // 25 cells: too many
      {2, 0.0797f, 0.0185f, 0, {0.018f, 0.0398f, 0.0171f}, 0, 0},
      {1, 0.0063f, 0.02194f, 0, {0.0219f, 0.00315f, 0.0219f}, 0, 0},
      {0, 0.0126f, 0.02194f, 0, {0.0219f, 0.0063f, 0.0219f}, 0, 0},
  };
  for (u32 i = 0; i < 8; ++i) {
    const TtVorelItem& it = f.b->items[i];
    const Row& r = rows[i];
    EXPECT_EQ(it.place_class, r.place) << i;
    EXPECT_FLOAT_EQ(it.height, r.height) << i;
    EXPECT_FLOAT_EQ(it.radius, r.radius) << i;
    EXPECT_FLOAT_EQ(it.yaw, r.yaw) << i;
    EXPECT_FLOAT_EQ(it.half_extents.x, r.half.x) << i;
    EXPECT_FLOAT_EQ(it.half_extents.y, r.half.y) << i;
    EXPECT_FLOAT_EQ(it.half_extents.z, r.half.z) << i;
    EXPECT_EQ(it.prism_collider, r.prism) << i;
    const PhysCompound* c = f.b->meshes[it.mesh].collider;
    EXPECT_EQ(c ? c->child_count : 0u, r.children) << i;
  }
  EXPECT_EQ(f.b->items[2].footprint_hex_count, 2u);  // 2.9 truncated
  EXPECT_STREQ(f.b->items[0].texture.value, "grass.png");
  EXPECT_STREQ(f.b->items[0].texture_path.value, "bundles/vorel_terrain/grass.png");
  EXPECT_STREQ(f.b->items[0].thumbnail_path.value, "bundles/vorel_terrain/thumbs/g.png");
  EXPECT_EQ(f.b->items[1].texture.len + f.b->items[1].thumbnail_path.len, 0u);
  // The footprint's second cell one column over, on the full prism; the single tiles turned by
  // the negated base yaw about y, the liquid tile on its own prism.
  const PhysCompound* two = f.b->meshes[f.b->items[2].mesh].collider;
  EXPECT_NEAR(two->children[1].position.x, 0.04388f * 0.8660254f, 1e-6f);
  EXPECT_NEAR(two->children[1].position.z, 0, 1e-7f);
  EXPECT_EQ(two->children[1].collider.hull.hull, f.b->hex_prism[0]);
  const PhysCompoundChild& one = f.b->meshes[f.b->items[0].mesh].collider->children[0];
  EXPECT_NEAR(one.rotation.y, sinf(0.16057029f / 2), 1e-6f);
  EXPECT_NEAR(one.rotation.w, cosf(0.16057029f / 2), 1e-6f);
  EXPECT_EQ(f.b->meshes[f.b->items[1].mesh].collider->children[0].collider.hull.hull, f.b->hex_prism[1]);
  // The prisms: 12 corners, 8 faces, the volume of a hexagonal prism, corners at 30 + k x 60 degrees
  // (so the extent across x is the apothem and across z the radius).
  const f32 R[2] = {0.02194f, 0.02193f}, H[2] = {0.0126f, 0.0058f};
  for (u32 k = 0; k < 2; ++k) {
    const HullBlob* h = f.b->hex_prism[k];
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->vertex_count, 12u);
    EXPECT_EQ(h->face_count, 8u);
    EXPECT_NEAR(h->volume, 1.5f * sqrtf(3.0f) * R[k] * R[k] * H[k], 1e-9f);
    EXPECT_NEAR(h->bounds.max.x, R[k] * 0.8660254f, 1e-6f);
    EXPECT_NEAR(h->bounds.max.z, R[k], 1e-6f);
    EXPECT_NEAR(h->bounds.min.y, 0, 1e-7f);
    EXPECT_NEAR(h->bounds.max.y, H[k], 1e-7f);
  }
}

// The factory: every kind of collider, the piece's fields, its body, and the cases that make nothing.
TEST(TtTerrain, ModelPieceFactory) {
  TerrainWorld f;
  f.make_assets();
  tt_vorel_catalog_read(f.b, R"({"footprints":{"two.glb":[[0,0],[1,0]]},"items":[)"
                             R"({"id":"hex","name":"Grass","mesh":"hex.glb","biome":"Highlands"},)"
                             R"({"id":"pond","name":"Pond","mesh":"pond.glb","baseMesh":"Liquid-Tile","biome":"Frozen Tundra"},)"
                             R"({"id":"two","name":"Two","mesh":"two.glb","baseMesh":"15-Hex","footprintHexCount":2},)"
                             R"({"id":"oak","name":"Oak","mesh":"oak.glb","baseMesh":"Oak-Tree","biome":"8-Bit"}]})");
  ASSERT_EQ(f.b->item_count, 4u);
  f.b->meshes[f.b->items[1].mesh].collider = nullptr;  // a tile whose own collider was not built: the shared prism
  struct Case {
    u32 row; f32 scale; bool locked; u64 id; f32 yaw_deg; u32 collider; const char* tags;
  } cases[] = {
      {0, 1, false, 0, 0, ColliderType_Compound, "Highlands"},
      {1, 2, false, 77, 30, ColliderType_Hull, "Frozen Tundra"},
      {2, 0, true, 0, 0, ColliderType_Compound, "Common"},
      {3, 0.5f, false, 0, 90, ColliderType_Box, "8-Bit"},
  };
  u64 last_id = tt_table_hud(f.w)->next_piece_id;
  for (const Case& c : cases) {
    const TtVorelItem& item = f.b->items[c.row];
    v3 at = {0.1f, 0.02f, -0.2f};
    u64 e = tt_spawn_model_piece(f.w, f.b, f.assets, c.row, at, nullptr, c.yaw_deg, c.scale, c.locked, c.id);
    ASSERT_NE(e, 0u) << c.row;
    f32 s = c.scale > 0 ? c.scale : 1;
    const TablePiece* p = f.piece(e);
    EXPECT_EQ(p->kind, (u32)PIECE_KIND_TERRAIN);
    EXPECT_EQ(p->piece_id, c.id ? c.id : ++last_id) << c.row;
    EXPECT_EQ(p->is_terrain, 1u);
    EXPECT_EQ(p->origin_at_base, 1u);
    EXPECT_EQ(p->locked, c.locked ? 1u : 0u);
    EXPECT_FLOAT_EQ(p->terrain_height, item.height * s);
    EXPECT_FLOAT_EQ(p->terrain_radius, item.radius * s);
    EXPECT_FLOAT_EQ(p->terrain_yaw_offset, item.yaw);
    EXPECT_EQ(p->terrain_layer, (i32)item.place_class);
    EXPECT_FLOAT_EQ(p->half_height, item.half_extents.y * s);
    EXPECT_FLOAT_EQ(p->grab_radius, fmaxf(s * item.radius, 0.022f)) << c.row;
    EXPECT_FLOAT_EQ(p->base_half.x, item.half_extents.x);
    EXPECT_FLOAT_EQ(p->user_scale, s);
    EXPECT_STREQ(p->catalog_id.value, item.id.value);
    EXPECT_STREQ(p->card_tags.value, c.tags);
    EXPECT_STREQ(p->label.value, item.name.value);
    EXPECT_EQ(p->mesh_index, 0u);
    EXPECT_EQ(p->color_index, 0u);
    EXPECT_EQ(p->toolbox_idx, -1);
    const ColliderBody* cb = f.get<ColliderBody>(e, "ColliderBody");
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ((u32)cb->collider.type, c.collider) << c.row;
    if (c.collider == ColliderType_Compound) { EXPECT_FLOAT_EQ(cb->collider.compound.scale, s); }
    if (c.collider == ColliderType_Hull) {
      EXPECT_EQ(cb->collider.hull.hull, f.b->hex_prism[1]);
      EXPECT_FLOAT_EQ(cb->collider.hull.scale, s);
    }
    if (c.collider == ColliderType_Box) { EXPECT_FLOAT_EQ(cb->collider.box.half_size.y, item.half_extents.y * s); }
    f32 yaw = item.yaw + c.yaw_deg * 3.14159265f / 180;
    EXPECT_NEAR(cb->rot.y, sinf(yaw / 2), 1e-6f) << c.row;
    EXPECT_NEAR(cb->rot.w, cosf(yaw / 2), 1e-6f) << c.row;
    const RigidBody* rb = f.get<RigidBody>(e, "RigidBody");
    EXPECT_FLOAT_EQ(rb->inverse_mass, c.locked ? 0.0f : 4.0f);
    EXPECT_FLOAT_EQ(rb->friction, 0.85f);
    EXPECT_FLOAT_EQ(rb->restitution, 0.02f);
    EXPECT_FLOAT_EQ(rb->max_linear_speed, 5.0f);
    EXPECT_STREQ(tt_entity_name(f.w, e), item.name.value);
    const WorldTransform* wt = f.get<WorldTransform>(e, "WorldTransform");
    EXPECT_FLOAT_EQ(wt->scale.x, s);
  }
  // A given rotation stands; no renderer: nothing waits for a material.
  const quat q = {0, 0, 0.6f, 0.8f};
  u64 e = tt_spawn_model_piece(f.w, f.b, f.assets, 0, v3{0, 0, 0}, &q, 45, 1, false, 0);
  EXPECT_FLOAT_EQ(f.get<ColliderBody>(e, "ColliderBody")->rot.z, 0.6f);
  EXPECT_EQ(f.b->pending_count, 0u);
  EXPECT_EQ(tt_spawn_model_piece(f.w, f.b, f.assets, 4, v3{0, 0, 0}, nullptr, 0, 1, false, 0), 0u);
  EXPECT_EQ(tt_spawn_model_piece(f.w, f.b, nullptr, 0, v3{0, 0, 0}, nullptr, 0, 1, false, 0), 0u);
  // The models' files do not exist: once their loads have failed nothing more is made.
  for (u32 i = 0; i < 200 && asset_loads_in_flight(f.assets); ++i) {
    f.asset_frame();
    usleep(500);
  }
  EXPECT_EQ(asset_get_state(f.assets, f.b->meshes[0].asset), (u32)ASSET_FAILED);
  EXPECT_EQ(tt_spawn_model_piece(f.w, f.b, f.assets, 0, v3{0, 0, 0}, nullptr, 0, 1, false, 0), 0u);
}

// The game data directory: the program's own folder first, then each parent; none leaves the
// working folder alone.
TEST(TtTerrain, DataDirectorySelect) {
  TerrainWorld f(false);
  const std::string root = f.tmp.dir;
  write_file(root + "/a/cooked/catalog.qxa", "x", 1);
  write_file(root + "/a/b/c/pellimore", "x", 1);
  char found[1024] = {}, cwd[4096] = {};
  ASSERT_TRUE(tt_vorel_data_dir_select((root + "/a/b/c/pellimore").c_str(), found, sizeof(found)));
  EXPECT_EQ(std::string(found), root + "/a");
  EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)), root + "/a");
  write_file(root + "/a/b/c/cooked/catalog.qxa", "x", 1);
  ASSERT_TRUE(tt_vorel_data_dir_select((root + "/a/b/c/pellimore").c_str(), found, sizeof(found)));
  EXPECT_EQ(std::string(found), root + "/a/b/c");
  if (chdir(root.c_str()) != 0) abort();
  EXPECT_FALSE(tt_vorel_data_dir_select((root + "/x/y/pellimore").c_str(), found, sizeof(found)));
  EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)), root);
}

// A pack folder that is missing, then an empty catalogue, then a good one through the retry; the
// demo table's two toasts and its text.
TEST(TtTerrain, ReadsFailuresAndRetry) {
  TerrainWorld f(false);
  tt_vorel_bundle_open(f.b);
  const std::string dir = f.tmp.dir + "/assets/bundles/vorel_terrain";
  EXPECT_STREQ(f.b->data_dir, dir.c_str());
  auto settle = [&](FileRead** read) {
    for (u32 i = 0; i < 2000 && *read; ++i) {
      os_read_file_wait(*read, 2000);
      tt_vorel_bundle_poll(f.b, f.w, nullptr, nullptr);
    }
  };
  settle(&f.b->catalog_read);
  settle(&f.b->manifest_read);
  EXPECT_EQ(f.b->failed, 1u);
  EXPECT_EQ(f.b->ready, 0u);
  EXPECT_STREQ(f.b->fail_reason, "could not read catalog.json");
  EXPECT_EQ(f.count("VOREL Terrain failed to load " + dir + "/catalog.json: could not read catalog.json"), 1u);
  EXPECT_EQ(f.count("manifest"), 0u);  // the manifest fails silently
  write_file(dir + "/catalog.json", "", 0);
  tt_vorel_bundle_retry(f.b);
  EXPECT_EQ(f.b->failed, 0u);
  settle(&f.b->catalog_read);
  EXPECT_STREQ(f.b->fail_reason, "empty or unreadable catalog.json");
  const char* good = "{\"items\":[{\"id\":\"a\",\"mesh\":\"a.glb\"}]}";
  write_file(dir + "/catalog.json", good, strlen(good));
  tt_vorel_bundle_retry(f.b);
  settle(&f.b->catalog_read);
  EXPECT_EQ(f.b->ready, 1u);
  EXPECT_EQ(f.b->failed, 0u);
  EXPECT_EQ(f.b->item_count, 1u);

  f.b->demo_read = tt_vorel_bundle_read_file(f.b, "table.json");
  settle(&f.b->demo_read);
  EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "VOREL demo table.json not found");
  write_file(dir + "/table.json", "", 0);
  f.b->demo_read = tt_vorel_bundle_read_file(f.b, "table.json");
  settle(&f.b->demo_read);
  EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "Could not read VOREL demo table.json");
  write_file(dir + "/table.json", "{\"schemaVersion\":2}", 19);
  f.b->demo_read = tt_vorel_bundle_read_file(f.b, "table.json");
  settle(&f.b->demo_read);
  // The text is kept and, the catalogue being ready, loaded in the same frame: without a
  // "pieces" array it is refused.
  EXPECT_EQ(f.b->demo_pending, 0u);
  EXPECT_EQ(f.b->demo_length, 19u);
  EXPECT_STREQ(f.b->demo_text, "{\"schemaVersion\":2}");
  EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "VOREL demo table.json is invalid");
}

// The test pack read from its files: manifest and catalogue logged, thumbnails one at a time with
// the selected biome's first, and a spawned item's model loaded through the asset system (the
// models are the cooked form of the pack's GLBs, written by the renderer tests' model writer; a
// model without its cooked file fails and then makes no piece).
TEST(TtTerrain, PackFromFiles) {
  TerrainWorld f(false);
  f.make_assets();
  const std::string dir = f.tmp.dir + "/assets/bundles/vorel_terrain";
  std::string cmd = "mkdir -p '" + dir + qx_src("' && cp " "@QX_SOURCE_DIR@" "/tests/data/vorel_terrain/*.json " "@QX_SOURCE_DIR@"
                    "/tests/data/vorel_terrain/*.glb " "@QX_SOURCE_DIR@" "/tests/data/vorel_terrain/*.png '") + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  u32 seed = 1;
  for (const char* stem : {"hex_tile", "oak"}) {
    std::vector<ModelAssetTestMesh> meshes(1);
    meshes[0].submeshes = {mesh_test_strip_blob(2, 0, seed++)};
    std::vector<u8> blob = model_asset_test_blob(meshes, 0, 0);
    write_file(f.tmp.dir + "/cooked/bundles/vorel_terrain/" + stem + "/" + stem + ".qxa", blob.data(), blob.size());
  }
  tt_table_hud(f.w)->terrain_biome = 3;  // Fantasy Forest
  tt_table_clock(f.w)->dt = 0;
  tt_vorel_bundle_open(f.b);
  for (u32 i = 0; i < 2000 && (!f.b->ready || f.b->manifest_read); ++i) {
    usleep(500);
    f.asset_frame();
    tt_vorel_bundle_poll(f.b, f.w, nullptr, f.assets);
  }
  ASSERT_EQ(f.b->ready, 1u);
  EXPECT_EQ(f.count("vorel terrain: manifest 'VOREL Test Pack' v1.2"), 1u);
  EXPECT_EQ(f.count("vorel terrain: loaded 4 catalog items (3 shared GLBs)"), 1u);
  EXPECT_EQ(f.b->items[0].shares_mesh + f.b->items[1].shares_mesh, 2u);
  EXPECT_EQ(f.b->meshes[f.b->items[3].mesh].collider->child_count, 2u);
  // Thumbnails (no renderer: no texture slot is taken): the forest tile first, then the desert
  // tile, then nothing for a second.
  EXPECT_TRUE(tt_handle_valid(f.b->items[1].thumbnail_asset));
  EXPECT_FALSE(tt_handle_valid(f.b->items[0].thumbnail_asset));
  EXPECT_FLOAT_EQ(f.b->thumbnail_timer, 0.06f);
  tt_table_clock(f.w)->dt = 0.1f;
  tt_vorel_bundle_poll(f.b, f.w, nullptr, f.assets);
  EXPECT_TRUE(tt_handle_valid(f.b->items[0].thumbnail_asset));
  EXPECT_FLOAT_EQ(f.b->thumbnail_timer, 0.06f);
  tt_vorel_bundle_poll(f.b, f.w, nullptr, f.assets);
  EXPECT_FLOAT_EQ(f.b->thumbnail_timer, 1.0f);
  tt_vorel_bundle_poll(f.b, f.w, nullptr, f.assets);
  EXPECT_NEAR(f.b->thumbnail_timer, 0.9f, 1e-6f);

  // A tile that shares its mesh reads its own texture file; its model loads.
  u64 tile = tt_spawn_model_piece(f.w, f.b, f.assets, 0, v3{0, 0.01f, 0}, nullptr, 0, 1, false, 0);
  u64 plain = tt_spawn_model_piece(f.w, f.b, f.assets, 3, v3{0.2f, 0.01f, 0}, nullptr, 0, 1, false, 0);
  ASSERT_NE(tile, 0u);
  ASSERT_NE(plain, 0u);
  EXPECT_NE(f.b->items[0].texture_read, nullptr);
  const u64 model = f.b->meshes[f.b->items[0].mesh].asset;
  for (u32 i = 0; i < 2000 && (asset_loads_in_flight(f.assets) || f.b->items[0].texture_read); ++i) {
    usleep(500);
    f.asset_frame();
    tt_vorel_bundle_poll(f.b, f.w, nullptr, f.assets);
  }
  EXPECT_TRUE(asset_is_ready(f.assets, model));
  EXPECT_NE(asset_get_data(f.assets, model), nullptr);
  EXPECT_EQ(f.b->items[0].texture_read, nullptr);
  EXPECT_EQ(f.b->items[0].material_ready, 0u);  // no renderer: no material
  EXPECT_EQ(asset_get_state(f.assets, f.b->meshes[f.b->items[3].mesh].asset), (u32)ASSET_FAILED);
  EXPECT_EQ(tt_spawn_model_piece(f.w, f.b, f.assets, 3, v3{0.2f, 0.01f, 0}, nullptr, 0, 1, false, 0), 0u);
  EXPECT_NE(tt_spawn_model_piece(f.w, f.b, f.assets, 1, v3{0, 0.01f, 0.1f}, nullptr, 0, 1, false, 0), 0u);
}

// Thumbnails and the device's texture slots, step by step on a catalogue of three biomes (items
// 0-2 "Desert", 3-5 "Highlands", 6-8 "8-Bit", and a baked tile showing its own preview): with slots
// to spare every thumbnail comes, the selected biome's first; with few, only the shown biome's; when
// the device runs short, the thumbnails not shown are let go (once the view has held) and come back
// when their biome is shown.
TEST(TtTerrain, ThumbnailsKeepToTheTextureSlots) {
  TerrainWorld f;
  f.make_assets();
  std::string items;
  static const char* const biomes[3] = {"Desert", "Highlands", "8-Bit"};
  for (u32 i = 0; i < 9; ++i)
    items += (i ? "," : "") + std::string("{\"id\":\"i") + std::to_string(i) + "\",\"mesh\":\"m.glb\",\"biome\":\"" +
             biomes[i / 3] + "\",\"thumbnail\":\"t" + std::to_string(i) + ".png\"}";
  tt_vorel_catalog_read(f.b, ("{\"items\":[" + items + "]}").c_str());
  ASSERT_EQ(f.b->item_count, 9u);
  TtVorelItem* baked = &f.b->items[f.b->item_count++];
  string64_set(&baked->id, "tile-baked");
  baked->biome = 0;
  baked->thumbnail_texture = 7ull << 32;
  baked->thumbnail_ready = 1;
  auto held = [&](u32 i) { return tt_handle_valid(f.b->items[i].thumbnail_asset); };
  auto held_mask = [&]() {
    u32 m = 0;
    for (u32 i = 0; i < 9; ++i) m |= held(i) ? 1u << i : 0u;
    return m;
  };
  const f32 step = 0.06f;

  // Slots to spare, the list closed, "Highlands" selected: one request per 0.06 s, 3, 4, 5 first.
  std::vector<u32> order;
  for (u32 k = 0; k < 12; ++k) {
    u32 before = held_mask();
    tt_vorel_thumbnails_step(f.b, f.assets, -1, 1, 1000, k ? step : 0.0f);
    u32 added = held_mask() & ~before;
    if (added) order.push_back((u32)__builtin_ctz(added));
    EXPECT_LE(__builtin_popcount(added), 1);
    tt_vorel_thumbnails_step(f.b, f.assets, -1, 1, 1000, 0.01f);  // within the 0.06 s: nothing more
    EXPECT_EQ(held_mask(), before | added);
  }
  EXPECT_EQ(order, (std::vector<u32>{3, 4, 5, 0, 1, 2, 6, 7, 8}));
  // Nothing left since the tenth poll: one check a second, 0.15 s of it gone since.
  EXPECT_NEAR(f.b->thumbnail_timer, 0.85f, 1e-5f);

  // Short of slots (fewer than 6 free) with "8-Bit" shown: the other biomes' thumbnails go once
  // the view has held for three polls; the baked tile keeps its preview.
  for (u32 k = 0; k < 3; ++k) {
    tt_vorel_thumbnails_step(f.b, f.assets, 2, 2, 5, 0.0f);
    EXPECT_EQ(held_mask(), 0x1FFu) << k;
  }
  tt_vorel_thumbnails_step(f.b, f.assets, 2, 2, 5, 0.0f);
  EXPECT_EQ(held_mask(), 0x1C0u);
  EXPECT_EQ(f.count("vorel terrain: 6 thumbnails let go (5 texture slots free)"), 1u);
  EXPECT_EQ(f.b->items[0].thumbnail_ready + f.b->items[0].thumbnail_upload, 0u);
  EXPECT_TRUE(baked->thumbnail_ready && baked->thumbnail_texture == 7ull << 32);

  // Then view by view, ten polls of half a second each (one request a poll at most): the shown
  // biome's thumbnails need more than 6 slots free, the others more than 24.
  struct Case {
    i32 shown;
    u32 selected, free_slots, mask;
  } cases[] = {
      {0, 0, 7, 0x1C7u},    // Desert back beside the 8-Bit ones (kept: 7 slots free)
      {1, 1, 6, 0x000u},    // Highlands waits with only 6 free: the others go, none comes
      {1, 1, 20, 0x038u},   // Highlands with 20 free (too few for the others)
      {1, 1, 25, 0x1FFu},   // plenty again: all of them
      {-1, 1, 25, 0x1FFu},  // the list closed: kept while the slots last
      {-1, 1, 5, 0x000u},   // closed and short: every pack thumbnail goes
  };
  for (const Case& c : cases) {
    for (u32 k = 0; k < 10; ++k) tt_vorel_thumbnails_step(f.b, f.assets, c.shown, c.selected, c.free_slots, 0.5f);
    EXPECT_EQ(held_mask(), c.mask) << c.shown << " " << c.free_slots;
  }
  EXPECT_TRUE(baked->thumbnail_ready && baked->thumbnail_texture == 7ull << 32);
}

// A table document's terrain piece is made by the terrain factory from its catalogue item with its
// position, rotation, scale, lock and id and nothing else; an unknown id is skipped with a warning.
TEST(TtTerrain, TableDocumentCataloguePiece) {
  TerrainWorld f;
  f.make_assets();
  tt_vorel_catalog_read(f.b, R"({"items":[{"id":"hex","name":"Grass","mesh":"hex.glb","biome":"Desert"}]})");
  const char* doc = R"([{"id":40,"kind":"terrain","label":"Ignored","catalogId":"hex","pos":[0.1,0.02,0.3],)"
                    R"("rot":[0,0.6,0,0.8],"scale":2,"locked":true,"tags":"kept out","tint":4278190335},)"
                    R"({"id":41,"kind":"terrain","catalogId":"nope"},{"id":42,"kind":"die","catalogId":"hex"}])";
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  TtJsonValue root = tt_json_parse_text(doc, &a);
  ASSERT_EQ(root.count, 3u);
  // Without a pack attached the catalogue id is not looked at: a terrain kind makes nothing.
  EXPECT_EQ(tt_json_read_piece(f.w, nullptr, &root.items[0]), 0u);
  EXPECT_EQ(f.count("catalogId"), 0u);
  tt_vorel_bundle_attach(f.w, f.b);
  EXPECT_EQ(tt_vorel_bundle_of(f.w), f.b);
  u64 e = tt_json_read_piece(f.w, nullptr, &root.items[0]);
  ASSERT_NE(e, 0u);
  const TablePiece* p = f.piece(e);
  EXPECT_EQ(p->piece_id, 40u);
  EXPECT_EQ(p->locked, 1u);
  EXPECT_FLOAT_EQ(p->user_scale, 2);
  EXPECT_STREQ(p->label.value, "Grass");
  EXPECT_STREQ(p->card_tags.value, "Desert");
  EXPECT_EQ(p->tint_rgba, 0u);
  EXPECT_FLOAT_EQ(f.get<RigidBody>(e, "RigidBody")->inverse_mass, 0);
  const ColliderBody* cb = f.get<ColliderBody>(e, "ColliderBody");
  EXPECT_FLOAT_EQ(cb->pos.z, 0.3f);
  EXPECT_FLOAT_EQ(cb->rot.y, 0.6f);
  EXPECT_FLOAT_EQ(cb->collider.compound.scale, 2);
  EXPECT_EQ(tt_json_read_piece(f.w, nullptr, &root.items[1]), 0u);
  EXPECT_EQ(f.count("table load: catalogId 'nope' not found, skipped"), 1u);
  // The catalogue decides, whatever the kind says.
  u64 d = tt_json_read_piece(f.w, nullptr, &root.items[2]);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(f.piece(d)->kind, (u32)PIECE_KIND_TERRAIN);
  EXPECT_EQ(f.piece(d)->piece_id, 42u);
  temp_scope_end(&scope);
}
