// Terrain placement on the hex grid (one table of cases on both orientations) and the demo table.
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

#include <string>
#include <vector>

using namespace erb_test;

namespace {

const char* kCatalog = R"({"items":[
  {"id":"hex","name":"Grass","mesh":"hex.glb","baseMesh":"Single-Hex"},
  {"id":"water","name":"Water","mesh":"water.glb","baseMesh":"Liquid-Tile"},
  {"id":"oak","name":"Oak","mesh":"oak.glb","baseMesh":"Oak-Tree"},
  {"id":"big","name":"Big","mesh":"big.glb","baseMesh":"24-Hex","footprintHexCount":2}],
  "footprints":{"big.glb":[[0,0],[1,0]]}})";

// A world with the table's singletons, a pieces query, a pack read from kCatalog and an asset
// system whose model requests stay in flight (the factory makes pieces for models on their way).
struct PlaceWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtVorelBundle* b;
  AssetSystem* assets = nullptr;
  EcsQuery pieces;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((PlaceWorld*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  explicit PlaceWorld(bool pointy) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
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
    b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
    os_log_set_sink(sink, this);
    tt_vorel_bundle_open(b);
    release(&b->manifest_read);
    release(&b->catalog_read);
    tt_vorel_catalog_read(b, kCatalog);
    tt_vorel_bundle_attach(w, b);
    TableGrid* g = tt_table_grid(w);
    g->hex_pointy = pointy ? 1 : 0;
    g->half_x = 0.4f;
    g->half_z = 0.3f;
  }
  ~PlaceWorld() {
    os_log_set_sink(nullptr, nullptr);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    if (b->arena) arena_destroy(b->arena);
    free(b);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  static void release(FileRead** r) {
    os_read_file_release(*r);
    *r = nullptr;
  }
  // Spawns a piece of `row` and settles its world transform at the spawn position.
  u64 place(u32 row) {
    u64 e = tt_vorel_place_item(b, row, w, nullptr, assets, &pieces);
    if (e) {
      const ColliderBody* cb = (const ColliderBody*)ecs_get(
          w, e, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
      WorldTransform* t = (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
      if (t && cb) {
        t->position = cb->pos;
        t->rotation = cb->rot;
      }
    }
    return e;
  }
  v3 at(u64 e) {
    const ColliderBody* cb = (const ColliderBody*)ecs_get(
        w, e, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
    return cb ? cb->pos : v3{NAN, NAN, NAN};
  }
  u32 count_pieces() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
};

void expect_cell(const PlaceWorld& f, v3 p, i32 q, i32 r, f32 y, const std::string& what) {
  const TableGrid* g = tt_table_grid(f.w);
  v3 c = tt_hex_cell_center(q, r, 0.04388f, g->hex_pointy != 0);
  EXPECT_NEAR(p.x, c.x, 1e-5f) << what;
  EXPECT_NEAR(p.z, c.z, 1e-5f) << what;
  EXPECT_NEAR(p.y, y, 1e-5f) << what;
}

}  // namespace

// Every cell of radius 20 comes back from its centre, on both orientations.
TEST(TtTerrainPlace, CellCentreRoundTrip) {
  for (bool pointy : {false, true})
    for (i32 q = -20; q <= 20; ++q)
      for (i32 r = -20; r <= 20; ++r) {
        if (abs(q + r) > 20) continue;
        i32 qq = 99, rr = 99;
        tt_hex_cell_at(tt_hex_cell_center(q, r, 0.04388f, pointy), 0.04388f, pointy, &qq, &rr);
        ASSERT_EQ(qq, q) << pointy;
        ASSERT_EQ(rr, r) << pointy;
      }
}

// The placement cases on both orientations, each from an empty table with the camera on (0, 0).
TEST(TtTerrainPlace, PlacementCases) {
  for (bool pointy : {false, true}) {
    const std::string o = pointy ? "pointy " : "flat ";
    {
      // One-hex tiles: the home cell at 0.008 m, then the free neighbours in order.
      PlaceWorld f(pointy);
      EXPECT_EQ(tt_table_grid(f.w)->terrain_snap, 0u);
      u64 first = f.place(0);
      ASSERT_NE(first, 0u);
      EXPECT_EQ(tt_table_grid(f.w)->terrain_snap, 1u) << o;
      EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "Placed Grass");
      expect_cell(f, f.at(first), 0, 0, 0.008f, o + "home");
      const i32 order[6][2] = {{0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}};
      for (u32 k = 0; k < 6; ++k) {
        u64 e = f.place(0);
        ASSERT_NE(e, 0u);
        expect_cell(f, f.at(e), order[k][0], order[k][1], 0.008f, o + "neighbour " + std::to_string(k));
      }
      EXPECT_EQ(f.place(99), 0u);
    }
    {
      // A liquid tile on top of the home stack; on an empty home cell, on the first tile gathered.
      PlaceWorld f(pointy);
      u64 tile = f.place(0);
      u64 water = f.place(1);
      expect_cell(f, f.at(water), 0, 0, 0.0126f + 0.008f, o + "liquid on stack");
      (void)tile;
      tt_table_camera(f.w)->focus = tt_hex_cell_center(3, 0, 0.04388f, pointy);
      u64 water2 = f.place(1);
      expect_cell(f, f.at(water2), 0, 0, 0.0126f + 0.0058f + 0.008f, o + "liquid on first gathered");
    }
    {
      // Trees: on the home cell of an empty table; then on the first tile without a tree.
      PlaceWorld f(pointy);
      u64 oak = f.place(2);
      expect_cell(f, f.at(oak), 0, 0, 0.008f, o + "tree on empty table");
      tt_table_clear(f.w, &f.pieces);
      f.place(0);  // (0, 0)
      f.place(0);  // (0, -1)
      u64 t1 = f.place(2);
      expect_cell(f, f.at(t1), 0, 0, 0.0126f + 0.008f, o + "first tree");
      u64 t2 = f.place(2);
      expect_cell(f, f.at(t2), 0, -1, 0.0126f + 0.008f, o + "second tree");
      u64 t3 = f.place(2);  // every tile has a tree: the home cell
      expect_cell(f, f.at(t3), 0, 0, 0.008f, o + "third tree");
    }
    {
      // A 24-hex tile stays inside the table less its half size; with no fit, the home cell.
      PlaceWorld f(pointy);
      TableGrid* g = tt_table_grid(f.w);
      tt_table_camera(f.w)->focus = v3{0.35f, 0, 0.25f};
      u64 big = f.place(3);
      ASSERT_NE(big, 0u);
      v3 p = f.at(big);
      EXPECT_LE(fabsf(p.x), g->half_x - 0.1282f + 1e-6f) << o;
      EXPECT_LE(fabsf(p.z), g->half_z - 0.1096f + 1e-6f) << o;
      g->half_x = 0.1f;  // nothing fits within ring 8
      u64 big2 = f.place(3);
      i32 hq, hr;
      tt_hex_cell_at(v3{0.35f, 0, 0.25f}, 0.04388f, pointy, &hq, &hr);
      expect_cell(f, f.at(big2), hq, hr, 0.0f, o + "24-hex no fit");
    }
  }
}

// The demo: an invalid text keeps the table; a valid one replaces it, converts the cell size,
// honours "locked", resets the camera and the hand zones, and counts the pieces.
TEST(TtTerrainPlace, DemoTable) {
  PlaceWorld f(false);
  u64 keep = f.place(0);
  ASSERT_NE(keep, 0u);
  for (const char* bad : {"{\"pieces\":{\"a\":1}}", "not json", "[1,2]", "{}"}) {
    EXPECT_EQ(tt_vorel_demo_load(f.b, f.w, nullptr, nullptr, f.assets, &f.pieces, bad), -1) << bad;
    EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "VOREL demo table.json is invalid");
    EXPECT_FLOAT_EQ(tt_table_hud(f.w)->toast_time, 2.2f);
    EXPECT_TRUE(ecs_is_alive(f.w, keep));
  }
  tt_zones_clear(f.w);
  TableCamera* cam = tt_table_camera(f.w);
  cam->yaw = 2;
  cam->distance = 3;
  // Demo cell 0.05 flat-to-flat: a piece at two demo cells along x lands two table cells along.
  const f32 dc = 0.05f * 1.1547005f;
  v3 two = tt_hex_cell_center(2, 0, dc, false);
  std::string text = "{\"table\":{\"cellSize\":0.05},\"pieces\":[{\"catalogId\":\"hex\",\"pos\":[0,0.01,0]},"
                     "{\"catalogId\":\"hex\",\"pos\":[" + std::to_string(two.x) + ",0.02," + std::to_string(two.z) +
                     "],\"locked\":false},{\"catalogId\":\"nope\"},{\"catalogId\":\"\"},{\"catalogId\":\"oak\",\"pos\":[0,0,0],\"locked\":0}]}";
  EXPECT_EQ(tt_vorel_demo_load(f.b, f.w, nullptr, nullptr, f.assets, &f.pieces, text.c_str()), 3);
  EXPECT_FALSE(ecs_is_alive(f.w, keep));
  EXPECT_EQ(f.count_pieces(), 3u);
  EXPECT_STREQ(tt_table_hud(f.w)->toast.value, "Loaded VOREL demo (3 tiles)");
  u32 logged = 0;
  for (const auto& l : f.log) logged += l == "vorel terrain: loaded demo table (3 pieces)";
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(cam->yaw, 0);
  EXPECT_FLOAT_EQ(cam->pitch, 0.72f);
  EXPECT_FLOAT_EQ(cam->distance, 0.52f);
  EXPECT_FLOAT_EQ(cam->focus.x, 0);
  EXPECT_EQ(tt_table_grid(f.w)->terrain_snap, 1u);
  EXPECT_EQ(tt_table_zones(f.w)->zone_count, 4u);
  u32 locked = 0, unlocked = 0;
  bool found_two = false;
  EcsIter it;
  ecs_query_iter(&it, &f.pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(f.w, it.entities[i], tt_table_piece_id(f.w));
      (p->locked ? locked : unlocked)++;
      v3 at = f.at(it.entities[i]);
      v3 c2 = tt_hex_cell_center(2, 0, 0.04388f, false);
      if (fabsf(at.x - c2.x) < 1e-5f && fabsf(at.z - c2.z) < 1e-5f) {
        found_two = true;
        EXPECT_NEAR(at.y, 0.028f, 1e-5f);
        EXPECT_EQ(p->locked, 0u);
      }
    }
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(unlocked, 2u);
  EXPECT_TRUE(found_two);
  // No "cellSize": cells of 0.045 m.
  v3 one = tt_hex_cell_center(1, 0, 0.045f, false);
  std::string plain = "{\"pieces\":[{\"catalogId\":\"hex\",\"pos\":[" + std::to_string(one.x) + ",0," +
                      std::to_string(one.z) + "]}]}";
  EXPECT_EQ(tt_vorel_demo_load(f.b, f.w, nullptr, nullptr, f.assets, &f.pieces, plain.c_str()), 1);
  ecs_query_iter(&it, &f.pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      v3 at = f.at(it.entities[i]);
      expect_cell(f, at, 1, 0, 0.008f, "default demo cell");
    }
}

// A 21st distinct mesh file is drawn with the first one, and said once, naming the item and file.
TEST(TtTerrainPlace, TwentyFirstMeshWarnsOnce) {
  PlaceWorld f(false);
  std::string items;
  for (u32 i = 0; i < 21; ++i)
    items += (i ? "," : "") + std::string("{\"id\":\"i") + std::to_string(i) + "\",\"mesh\":\"m" + std::to_string(i) + ".glb\"}";
  f.log.clear();
  f.b->mesh_count = 0;
  tt_vorel_catalog_read(f.b, ("{\"items\":[" + items + ",{\"id\":\"again\",\"mesh\":\"m0.glb\"}]}").c_str());
  EXPECT_EQ(f.b->items[20].mesh, 0u);
  u32 warned = 0;
  for (const auto& l : f.log)
    warned += l == "vorel terrain: item 'i20' names a 21st mesh file 'm20.glb'; it is drawn with 'bundles/vorel_terrain/m0.glb'";
  EXPECT_EQ(warned, 1u);
  u32 lines = 0;
  for (const auto& l : f.log) lines += l.find("21st mesh file") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}
