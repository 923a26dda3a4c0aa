// Dropped GLB models in the toolbox, headless over a real asset system on 1, 2 and 8 lanes (every
// lane steps the import, the first goes on past it, as the game's frame does): BoxTextured and
// 2CylinderEngine become kind-1 items at their drop spots with their longest side at 9.5 cm, a 2 m
// model too; a model of hex tile size (4.5 x 1.5 x 4.5 cm) becomes a locked hex tile; a 65th item
// is refused with the "Toolbox full" toast and a file that is no model with the failure toast; the
// default bundle's queued models spawn their placements, a failed one none.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_test_util.h"
#include "engine/assets/model_import_binding.h"
#include "engine/assets/model_import_job.h"
#include "engine/assets/model_import_lifecycle.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/formats/formats_types.h"
#include "os/desktop/os_user_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_toolbox.h"

namespace {

const std::string kData = std::string(QX_SOURCE_DIR) + "/tests/data/gltf/";

void ensure_types() {
  if (type_table_find(reflect_typehash("MaterialBlobAsset")) && type_table_find(reflect_typehash("GltfCustomMaterial")))
    return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  asset_importer_register_types();
  type_table_finalize();
}

// A GLB of one box from (-x/2, y0, -z/2) to (x/2, y0 + y, z/2): positions and indices only.
std::string glb_box(f32 x, f32 y, f32 z, f32 y0) {
  f32 p[8][3];
  for (u32 k = 0; k < 8; ++k) {
    p[k][0] = k & 1 ? x / 2 : -x / 2;
    p[k][1] = k & 2 ? y0 + y : y0;
    p[k][2] = k & 4 ? z / 2 : -z / 2;
  }
  const u16 idx[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                       2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  std::string bin((const char*)p, sizeof(p));
  bin.append((const char*)idx, sizeof(idx));
  char json[1024];
  snprintf(json, sizeof(json),
           "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
           "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],"
           "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":8,\"type\":\"VEC3\","
           "\"min\":[%.9g,%.9g,%.9g],\"max\":[%.9g,%.9g,%.9g]},"
           "{\"bufferView\":1,\"componentType\":5123,\"count\":36,\"type\":\"SCALAR\"}],"
           "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":96,\"target\":34962},"
           "{\"buffer\":0,\"byteOffset\":96,\"byteLength\":72,\"target\":34963}],\"buffers\":[{\"byteLength\":168}]}",
           -x / 2, y0, -z / 2, x / 2, y0 + y, z / 2);
  std::string j = json;
  while (j.size() % 4) j += ' ';
  auto u32le = [](std::string* s, u32 v) { s->append((const char*)&v, 4); };
  std::string out = "glTF";
  u32le(&out, 2);
  u32le(&out, (u32)(12 + 8 + j.size() + 8 + bin.size()));
  u32le(&out, (u32)j.size());
  out += "JSON";
  out += j;
  u32le(&out, (u32)bin.size());
  out.append("BIN\0", 4);
  out += bin;
  return out;
}

// A table world without a GPU, its toolbox and an asset system, in a fresh working folder, with
// `lanes` lanes.
struct GlbScene {
  TempCwd cwd;
  LaneRig rig;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtToolbox* toolbox = new TtToolbox();
  AssetSystem* assets = nullptr;
  TtToolboxGlbImport import = {};
  explicit GlbScene(u32 lanes) : rig(lanes) {
    ensure_types();
    model_import_install_renderer_ops();  // as the game's start-up does
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
    AssetSystemCreateDesc ad{};
    ad.skip_builtin_types = 0;
    assets = make_test_system(&ad);
    tt_toolbox_attach(w, toolbox);
  }
  ~GlbScene() {
    if (import.job) model_import_free(import.job);
    for (u32 i = 0; i < toolbox->item_count; ++i)
      if (toolbox->items[i].model_job) model_import_free((ModelImportJob*)toolbox->items[i].model_job);
    tt_toolbox_attach(w, nullptr);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    if (toolbox->arena) arena_destroy(toolbox->arena);
    delete toolbox;
  }
  // One frame on every lane: `step` (each lane), the asset load step and the commit.
  template <typename Step>
  void frame(Step step) {
    auto body = [&](u32 lane) {
      step(lane);
      lane_group_sync(&rig.group, rig.n);
      asset_load_step(assets, lane);
      lane_group_sync(&rig.group, rig.n);
      if (lane == 0) asset_commit(assets, rig.n);
      lane_group_sync(&rig.group, rig.n);
      tctx_reset_temp();
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < rig.n; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&rig.ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    body(0);
    for (std::thread& t : threads) t.join();
  }
  // The project's cooked shader variants are not part of the tests: a stand-in is written for each
  // one whose absence fails a plain import of the file (each found by a run of its own).
  void stub_variants(const std::string& path) {
    for (u32 attempt = 0; attempt < 8; ++attempt) {
      std::string name = path.substr(path.rfind('/') + 1);
      UserFile f = {name.c_str(), path.c_str(), (u64)read_file(path).size(), 0, 0};
      AssetSystemCreateDesc ad{};
      ad.skip_builtin_types = 0;
      AssetSystem* s = make_test_system(&ad);
      ModelImportDesc d = {};
      d.assets = s;
      d.files = &f;
      d.file_count = 1;
      ModelImportJob* job = model_import_begin(&d);
      AssetSystem* keep = assets;
      assets = s;
      i32 result = 0;
      for (u32 k = 0; k < 20000 && result == 0; ++k) {
        if (k) usleep(100);
        frame([&](u32) {
          i32 r = model_import_step(job);
          if (r) result = r;
        });
      }
      assets = keep;
      const std::string e = model_import_error(job) ? model_import_error(job) : "";
      model_import_free(job);
      const std::string head = "shader variant ", tail = " is not cooked";
      const size_t hint = e.find(tail);
      if (e.rfind(head, 0) != 0 || hint == std::string::npos) return;
      write_file(e.substr(head.size(), hint - head.size()), make_plain("ShaderStub", 64));
    }
  }
  // Drops the files as one batch and runs the frames until the toolbox has taken the import.
  bool drop(const std::vector<std::string>& paths, const char* model_path) {
    std::vector<const char*> p;
    for (const std::string& s : paths) p.push_back(s.c_str());
    if (!os_user_files_push(1, 0, 0, p.data(), nullptr, nullptr, (u32)p.size())) return false;
    UserFilesBatch batch;
    if (!os_user_files_next(&batch)) return false;
    if (!tt_toolbox_glb_import_start(&import, &batch, model_path, assets, nullptr)) return false;
    for (u32 k = 0; k < 20000 && import.job; ++k) {
      if (k) usleep(100);
      frame([&](u32 lane) { tt_toolbox_add_glb(&import, toolbox, w, nullptr, lane == 0); });
    }
    return !import.job;
  }
  std::string toast() { return tt_table_hud(w)->toast.value; }
  const TablePiece* piece(u64 e) { return (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  const WorldTransform* at(u64 e) {
    return (const WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  // The pieces of toolbox item `index`.
  std::vector<u64> pieces_of(i32 index) {
    std::vector<u64> out;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i)
        if (piece(it.entities[i])->toolbox_idx == index) out.push_back(it.entities[i]);
    return out;
  }
  f32 longest(const TtToolboxItem& item) {
    return 2 * fmaxf(item.base_half[0], fmaxf(item.base_half[1], item.base_half[2]));
  }
};

}  // namespace

TEST(TtToolboxGlb, DroppedModelsBecomePlacedItemsOnEveryLaneCount) {
  for (u32 lanes : {1u, 2u, 8u}) {
    SCOPED_TRACE(lanes);
    GlbScene s(lanes);
    const std::string box = kData + "BoxTexturedBinary/BoxTextured.glb", engine = kData + "2CylinderEngine.glb";
    write_file("big.glb", glb_box(1, 2, 1, 0));
    write_file("tile.glb", glb_box(0.045f, 0.015f, 0.045f, 0));
    const std::string big = s.cwd.dir + "/big.glb", tile = s.cwd.dir + "/tile.glb";
    for (const std::string& f : {box, engine, big, tile}) s.stub_variants(f);
    struct Case {
      std::string path;
      const char* name;
    } cases[] = {{box, "BoxTextured.glb"}, {engine, "2CylinderEngine.glb"}, {big, "big.glb"}};
    for (u32 i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.drop({cases[i].path}, cases[i].path.c_str())) << cases[i].name;
      ASSERT_EQ(s.toolbox->item_count, i + 1) << s.toast();
      const TtToolboxItem& item = s.toolbox->items[i];
      EXPECT_EQ(item.kind, 1);
      EXPECT_STREQ(item.name.value, cases[i].name);
      EXPECT_STREQ(item.import_model_path.value, cases[i].path.c_str());
      EXPECT_NEAR(s.longest(item), 0.095f, 1e-5f) << "the longest side becomes 9.5 cm";
      EXPECT_EQ(s.toast(), "Added GLB to Toolbox! ([ / ] resize, C clone)");
      std::vector<u64> on = s.pieces_of((i32)i);
      ASSERT_EQ(on.size(), 1u);
      f32 x, z;
      tt_toolbox_drop_spot(i, &x, &z);
      EXPECT_NEAR(s.at(on[0])->position.x, x, 1e-6f);
      EXPECT_NEAR(s.at(on[0])->position.z, z, 1e-6f);
      EXPECT_NEAR(s.at(on[0])->position.y, 0.013f + item.base_half[1], 1e-6f);
      EXPECT_EQ(s.piece(on[0])->kind, 3u);
      EXPECT_EQ(s.piece(on[0])->locked, 0u);
    }
    // The 2 m model: scale 0.095 / 2.
    EXPECT_NEAR(s.toolbox->items[2].base_model_scale, 0.0475f, 1e-6f);
    EXPECT_NEAR(s.toolbox->items[2].base_half[1], 0.0475f, 1e-6f);
    // A model of hex tile size: a locked terrain tile of its own size, standing on the table.
    ASSERT_TRUE(s.drop({tile}, tile.c_str()));
    ASSERT_EQ(s.toolbox->item_count, 4u);
    const TtToolboxItem& hex = s.toolbox->items[3];
    EXPECT_EQ(hex.is_terrain, 1u);
    EXPECT_EQ(hex.origin_at_base, 1u);
    EXPECT_NEAR(hex.terrain_radius, 0.0225f, 1e-6f);
    EXPECT_NEAR(hex.terrain_height, 0.015f, 1e-6f);
    EXPECT_EQ(hex.base_model_scale, 1.0f);
    std::vector<u64> on = s.pieces_of(3);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(s.piece(on[0])->kind, 8u);
    EXPECT_EQ(s.piece(on[0])->locked, 1u);
    EXPECT_NEAR(s.at(on[0])->position.y, 0.013f, 1e-6f);
  }
}

TEST(TtToolboxGlb, FullToolboxAndFailedImport) {
  GlbScene s(2);
  const std::string box = kData + "BoxTexturedBinary/BoxTextured.glb";
  s.stub_variants(box);
  // Not a model: the failure toast, nothing added.
  write_file("broken.glb", "glTF not really");
  ASSERT_TRUE(s.drop({s.cwd.dir + "/broken.glb"}, (s.cwd.dir + "/broken.glb").c_str()));
  EXPECT_EQ(s.toast(), "3D model import failed");
  EXPECT_EQ(s.toolbox->item_count, 0u);
  // 64 items: the 65th is refused.
  for (u32 i = 0; i < TT_TOOLBOX_ITEMS; ++i) {
    const f32 half[3] = {0.01f, 0.01f, 0.01f};
    ASSERT_EQ(tt_toolbox_add_item(s.toolbox, "filler", 0, 0, half, 1, "", "", nullptr, nullptr), (i32)i);
  }
  ASSERT_TRUE(s.drop({box}, box.c_str()));
  EXPECT_EQ(s.toast(), "Toolbox full (max 64 assets)");
  EXPECT_EQ(s.toolbox->item_count, (u32)TT_TOOLBOX_ITEMS);
  EXPECT_TRUE(s.pieces_of(TT_TOOLBOX_ITEMS).empty());
}

// The default bundle's queued GLB models: a model that imports makes its item ready and spawns the
// placements that name it; one that fails logs "tt bundle glb failed: %" and its placements never
// appear; the queue goes on past it.
TEST(TtToolboxGlb, QueuedBundleModelsSpawnTheirPlacements) {
  GlbScene s(2);
  LogCapture log;
  const std::string box = kData + "BoxTexturedBinary/BoxTextured.glb";
  s.stub_variants(box);
  write_file("broken.glb", "glTF not really");
  const std::string broken = s.cwd.dir + "/broken.glb";
  TtToolbox* tb = s.toolbox;
  const char* files[2] = {broken.c_str(), box.c_str()};
  for (u32 i = 0; i < 2; ++i) {
    TtToolboxItem* item = &tb->items[tb->item_count];
    string64_set(&item->name, i ? "Box" : "Broken");
    item->kind = 1;
    item->default_scale = 1;
    tb->glb_queue[tb->glb_queue_count].item_index = (i32)tb->item_count;
    string256_set(&tb->glb_queue[tb->glb_queue_count].model_file, files[i]);
    tb->glb_queue[tb->glb_queue_count].default_scale = 1;
    tb->glb_queue_count++;
    tb->item_count++;
  }
  // Two placements of each item.
  for (u32 k = 0; k < 4; ++k) {
    TtBundlePlacedDesc* p = &tb->placed[tb->placed_count++];
    p->item_index = (i32)(k % 2);
    p->pos[0] = 0.1f * (f32)k, p->pos[1] = 0.05f, p->pos[2] = -0.1f;
    p->yaw = 0.5f;
    p->scale = 1.5f;
    p->locked = k == 3;
  }
  for (u32 f = 0; f < 20000 && (tb->glb_job || tb->glb_queue_next < tb->glb_queue_count); ++f) {
    if (f) usleep(100);
    s.frame([&](u32 lane) { tt_toolbox_update(tb, s.w, nullptr, s.assets, lane == 0); });
  }
  EXPECT_EQ(tb->glb_queue_next, 2u);
  EXPECT_EQ(tb->glb_job, nullptr);
  u32 failed = 0;
  for (const std::string& line : log.lines) failed += line.find("tt bundle glb failed: ") != std::string::npos;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(tb->items[0].ready, 0u);
  EXPECT_TRUE(s.pieces_of(0).empty());
  ASSERT_EQ(tb->items[1].ready, 1u);
  EXPECT_NEAR(s.longest(tb->items[1]), 0.095f, 1e-5f);
  std::vector<u64> on = s.pieces_of(1);
  ASSERT_EQ(on.size(), 2u);
  for (u64 e : on) {
    const WorldTransform* t = s.at(e);
    const u32 k = fabsf(t->position.x - 0.1f) < 1e-6f ? 1 : 3;
    EXPECT_NEAR(t->position.x, 0.1f * (f32)k, 1e-6f);
    EXPECT_NEAR(tt_toolbox_yaw_of(t->rotation), 0.5f, 1e-5f);
    EXPECT_NEAR(s.piece(e)->user_scale, 1.5f, 1e-6f);
    EXPECT_EQ(s.piece(e)->locked, k == 3 ? 1u : 0u);
  }
}

