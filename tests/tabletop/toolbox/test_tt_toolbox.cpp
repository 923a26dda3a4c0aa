// The toolbox without a GPU: the OBJ build's fit and hex recognition, the collider hull of a hex
// tile against the prism's volume, the import of a dropped OBJ file (placement, hex snapping,
// refusals, an OBJ too large for the import's memory), spawning and reloading items.
#include <math.h>

#include "engine/commands/commands_registry.h"
#include "tabletop/tt_file_pickers.h"
#include "tabletop/tt_grid.h"
#include "tabletop/tt_interact.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_table_doc.h"
#include "toolbox_scene.h"

namespace {

// Drops the files as one batch and lets the OBJ import take and finish it.
bool drop_and_import(ToolboxScene& s, TtObjImportJob* job, const std::vector<std::string>& paths) {
  std::vector<const char*> p;
  std::vector<u64> sizes;
  for (const std::string& path : paths) {
    p.push_back(path.c_str());
    struct stat st;
    sizes.push_back(stat(path.c_str(), &st) == 0 ? (u64)st.st_size : 0);
  }
  os_user_files_push(USER_FILES_ORIGIN_DROPPED, 0, 0, p.data(), nullptr, sizes.data(), (u32)p.size());
  UserFilesBatch batch;
  if (!os_user_files_next(&batch)) return false;
  if (!tt_obj_import_start(job, &batch, s.w)) {
    os_user_files_release(batch.id);
    return false;
  }
  for (int i = 0; i < 20000 && job->active; ++i) {
    tt_obj_import(job, s.toolbox.get(), s.w, nullptr);
    if (job->active) usleep(200);
  }
  return true;
}

TEST(TtObjBuild, FitsModelsAndRecognisesHexTiles) {
  ToolboxScene s;
  Arena* scratch = arena_create(MB(64), MB(1));
  struct Case {
    const char* what;
    std::string obj;
    f32 half[3];
    u32 hex;
  } cases[] = {
      {"2 m cube", obj_box(2, 2, 2), {0.05f, 0.05f, 0.05f}, 0},
      {"flat square", "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 2 3 4\n", {0.05f, 0.002f, 0.05f}, 0},
      {"square tile 45 mm", obj_box(45, 5, 45), {0.05f, 0.05f * 5 / 45.0f, 0.05f}, 0},
  };
  for (const Case& c : cases) {
    arena_reset(scratch);
    TtObjBuilt b = {};
    ASSERT_TRUE(tt_obj_build(c.obj.data(), (u32)c.obj.size(), nullptr, 0, c.what, nullptr, scratch, nullptr, &b)) << c.what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.half[k], c.half[k], 1e-5f) << c.what << " axis " << k;
    EXPECT_EQ(b.info.isHex, c.hex) << c.what;
  }
  // A 45 mm hexagonal prism modelled in millimetres with its corners at 0 + k x 60 degrees: metres,
  // corners turned to 30 + k x 60, a hull whose volume is the prism's.
  std::string hex = obj_hex_prism(22.5f, 5, 0);
  Allocator keep = tt_toolbox_allocator(s.toolbox.get());
  arena_reset(scratch);
  TtObjBuilt b = {};
  ASSERT_TRUE(tt_obj_build(hex.data(), (u32)hex.size(), nullptr, 0, "hex", nullptr, scratch, &keep, &b));
  EXPECT_EQ(b.info.isHex, 1u);
  EXPECT_EQ(b.info.unit, (i32)TT_MODEL_UNIT_MM);
  EXPECT_NEAR(b.info.radius, 0.0225f, 1e-6f);
  EXPECT_NEAR(b.info.height, 0.005f, 1e-6f);
  EXPECT_NEAR(fmodf(b.info.turn + 360.0f, 60.0f), 30.0f, 0.01f);
  // Corners now at 30 + k x 60 degrees: the extent across x is the apothem's double.
  EXPECT_NEAR(b.half[0], 0.0225f * 0.8660254f, 1e-5f);
  EXPECT_NEAR(b.half[2], 0.0225f, 1e-5f);
  ASSERT_NE(b.hull, nullptr);
  const HullBlob* hull = (const HullBlob*)b.hull;
  f64 volume = 1.5 * sqrt(3.0) * 0.0225 * 0.0225 * 0.005;
  EXPECT_NEAR(hull->volume, volume, volume * 1e-3);
  EXPECT_NEAR(hull->bounds.min.y, 0.0f, 1e-6f);
  EXPECT_NEAR(hull->bounds.max.y, 0.005f, 1e-6f);
  // Only "v" lines: no triangles.
  arena_reset(scratch);
  const char* only_v = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  EXPECT_FALSE(tt_obj_build(only_v, (u32)strlen(only_v), nullptr, 0, "v only", nullptr, scratch, nullptr, &b));
  EXPECT_EQ(b.too_large, 0u);
  arena_destroy(scratch);
}

TEST(TtObjImport, DroppedModelsBecomeItemsOnTheTable) {
  ToolboxScene s;
  TtObjImportJob job = {};
  // A plain model lands at its spot for item 0 with the OBJ toast.
  std::string mini = s.write("Mini.OBJ", obj_box(1, 2, 1));
  ASSERT_TRUE(drop_and_import(s, &job, {mini}));
  EXPECT_EQ(job.active, 0u);
  ASSERT_EQ(s.toolbox->item_count, 1u);
  EXPECT_STREQ(s.toolbox->items[0].name.value, "Mini.OBJ");
  EXPECT_STREQ(s.toolbox->items[0].import_model_path.value, mini.c_str());
  EXPECT_EQ(s.toast(), "Added OBJ to Toolbox! ([ / ] resize, C clone)");
  EXPECT_EQ(tt_table_hud(s.w)->toolbox_open, 1u);
  std::vector<u64> on_table = s.toolbox_pieces();
  ASSERT_EQ(on_table.size(), 1u);
  const WorldTransform* t = s.transform(on_table[0]);
  EXPECT_NEAR(t->position.x, -0.28f, 1e-6f);
  EXPECT_NEAR(t->position.z, -0.14f, 1e-6f);
  EXPECT_NEAR(t->position.y, 0.05f + 0.008f + 0.015f, 1e-6f);
  EXPECT_EQ(s.piece(on_table[0])->kind, 3u);
  EXPECT_EQ(s.piece(on_table[0])->locked, 0u);

  // A hex tile in millimetres with a picture beside it: the grid switches to hex mode with the
  // tile's size and the tile lands locked on the hex cell under the camera's focus.
  tt_table_camera(s.w)->focus = v3{0.13f, 0, 0.07f};
  std::string tile = s.write("tile.obj", obj_hex_prism(22.5f, 5, 0));
  std::string png = s.write("tile.PNG", "not a picture");
  ASSERT_TRUE(drop_and_import(s, &job, {png, tile}));
  ASSERT_EQ(s.toolbox->item_count, 2u);
  EXPECT_STREQ(s.toolbox->items[1].import_tex_path.value, png.c_str());
  EXPECT_EQ(s.toolbox->items[1].is_terrain, 1u);
  EXPECT_EQ(s.toast(), "Imported hex terrain aligned & snapped!");
  const TableGrid* grid = tt_table_grid(s.w);
  EXPECT_EQ(grid->mode, (u32)TT_GRID_HEX);
  EXPECT_EQ(grid->snap, 1u);
  EXPECT_NEAR(grid->hex_radius, 0.045f, 1e-6f);
  EXPECT_NEAR(grid->cell, 0.045f * 0.8660254f, 1e-6f);
  EXPECT_EQ(tt_table_grab(s.w)->rotate_step_deg, 60u);
  on_table = s.toolbox_pieces();
  ASSERT_EQ(on_table.size(), 2u);
  u64 placed = s.piece(on_table[0])->toolbox_idx == 1 ? on_table[0] : on_table[1];
  i32 q, r;
  tt_hex_cell_at(v3{0.13f, 0, 0.07f}, 0.045f, grid->hex_pointy != 0, &q, &r);
  v3 c = tt_hex_cell_center(q, r, 0.045f, grid->hex_pointy != 0);
  EXPECT_NEAR(s.transform(placed)->position.x, c.x, 1e-6f);
  EXPECT_NEAR(s.transform(placed)->position.z, c.z, 1e-6f);
  EXPECT_NEAR(s.transform(placed)->position.y, 0.008f, 1e-6f);
  EXPECT_EQ(s.piece(placed)->kind, 8u);
  EXPECT_EQ(s.piece(placed)->locked, 1u);
  EXPECT_EQ(s.body(placed)->inverse_mass, 0.0f);
  EXPECT_EQ(s.collider(placed)->collider.type, ColliderType_Hull);

  // Refusals: an empty OBJ, a batch without one, a file with only vertices.
  std::string empty = s.write("empty.obj", "");
  ASSERT_TRUE(drop_and_import(s, &job, {empty}));
  EXPECT_EQ(s.toast(), "OBJ file empty or over 32 MB limit");
  EXPECT_FALSE(drop_and_import(s, &job, {png}));
  std::string verts = s.write("verts.obj", "v 0 0 0\nv 1 0 0\n");
  ASSERT_TRUE(drop_and_import(s, &job, {verts}));
  EXPECT_EQ(s.toast(), "OBJ import failed (no triangles)");
  EXPECT_EQ(s.toolbox->item_count, 2u);
  if (job.arena) arena_destroy(job.arena);
}

// An OBJ whose triangles outgrow the import's 64 MiB is refused with its toast, not an assertion;
// the next import still works.
TEST(TtObjImport, TooLargeForTheArenaIsRefused) {
  ToolboxScene s;
  TtObjImportJob job = {};
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 0 1\n";
  text.reserve(8 * 700000 + 64);
  for (int i = 0; i < 700000; ++i) text += "f 1 2 3\n";
  std::string big = s.write("big.obj", text);
  ASSERT_TRUE(drop_and_import(s, &job, {big}));
  EXPECT_EQ(job.active, 0u);
  EXPECT_EQ(s.toast(), "OBJ import failed (too large)");
  EXPECT_EQ(s.toolbox->item_count, 0u);
  std::string small = s.write("small.obj", obj_box(1, 1, 1));
  ASSERT_TRUE(drop_and_import(s, &job, {small}));
  EXPECT_EQ(s.toolbox->item_count, 1u);
  if (job.arena) arena_destroy(job.arena);
}

TEST(TtToolbox, SpawnScalesCollidersAndReload) {
  ToolboxScene s;
  TtToolbox* tb = s.toolbox.get();
  const f32 tiny[3] = {0.001f, 0.0005f, 0.001f};
  ASSERT_EQ(tt_toolbox_add_item(tb, "Pebble", 0, 0, tiny, 2.5f, "", "", nullptr, nullptr), 0);
  EXPECT_EQ(tb->items[0].terrain_height, 0.001f);
  EXPECT_EQ(tb->items[0].default_scale, 2.5f);
  const f32 origin[3] = {0.1f, 0.2f, 0.3f};
  // Scale 0 takes the default scale; the collider is at least 16 x 4 x 16 mm.
  u64 e = tt_toolbox_spawn_item(tb, 0, s.w, nullptr, origin, 0, 0, 0);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(s.piece(e)->user_scale, 2.5f);
  EXPECT_EQ(s.piece(e)->toolbox_idx, 0);
  EXPECT_STREQ(s.piece(e)->label.value, "Pebble");
  const ColliderBody* cb = s.collider(e);
  EXPECT_EQ(cb->collider.type, ColliderType_Box);
  EXPECT_EQ(cb->collider.box.half_size.x, 0.008f);
  EXPECT_EQ(cb->collider.box.half_size.y, 0.002f);
  EXPECT_EQ(cb->collider.box.half_size.z, 0.008f);
  EXPECT_NEAR(s.body(e)->inverse_mass, 5.5555553f, 1e-6f);
  // Bad indices and items not ready make nothing.
  EXPECT_EQ(tt_toolbox_spawn_item(tb, 1, s.w, nullptr, origin, 0, 1, 0), 0u);
  EXPECT_EQ(tt_toolbox_spawn_item(tb, -1, s.w, nullptr, origin, 0, 1, 0), 0u);
  tb->items[0].ready = 0;
  EXPECT_EQ(tt_toolbox_spawn_item(tb, 0, s.w, nullptr, origin, 0, 1, 0), 0u);
  tb->items[0].ready = 1;
  // The 65th item is refused.
  for (u32 i = 1; i < TT_TOOLBOX_ITEMS; ++i)
    ASSERT_EQ(tt_toolbox_add_item(tb, "x", 0, 0, tiny, 1, "", "", nullptr, nullptr), (i32)i);
  EXPECT_EQ(tt_toolbox_add_item(tb, "x", 0, 0, tiny, 1, "", "", nullptr, nullptr), -1);

  // Reloading an OBJ item keeps each piece's place, yaw, scale and lock with the new size.
  ToolboxScene r;
  std::string path = r.write("tower.obj", obj_box(1, 2, 1));
  TtObjImportJob job = {};
  ASSERT_TRUE(drop_and_import(r, &job, {path}));
  const f32 at[3] = {0.2f, 0.05f, -0.1f};
  u64 turned = tt_toolbox_spawn_item(r.toolbox.get(), 0, r.w, nullptr, at, 1.2f, 1.5f, 1);
  ASSERT_NE(turned, 0u);
  r.write("tower.obj", obj_box(2, 1, 1));
  ASSERT_TRUE(tt_toolbox_reload_obj(r.w, nullptr, r.toolbox.get(), &r.pieces, 0, path.c_str()));
  EXPECT_NEAR(r.toolbox->items[0].base_half[1], 0.025f, 1e-6f);
  std::vector<u64> after = r.toolbox_pieces();
  ASSERT_EQ(after.size(), 2u);
  int found = 0;
  for (u64 e2 : after) {
    EXPECT_NE(e2, turned);
    if (r.piece(e2)->user_scale != 1.5f) continue;
    found++;
    const WorldTransform* t = r.transform(e2);
    EXPECT_NEAR(t->position.x, 0.2f, 1e-6f);
    EXPECT_NEAR(t->position.z, -0.1f, 1e-6f);
    EXPECT_NEAR(tt_toolbox_yaw_of(t->rotation), 1.2f, 1e-5f);
    EXPECT_EQ(r.piece(e2)->locked, 1u);
    EXPECT_NEAR(r.piece(e2)->base_half.y, 0.025f, 1e-6f);
  }
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(tt_toolbox_reload_obj(r.w, nullptr, r.toolbox.get(), &r.pieces, 3, path.c_str()));
  EXPECT_FALSE(tt_toolbox_reload_obj(r.w, nullptr, r.toolbox.get(), &r.pieces, 0, "/nonexistent/x.obj"));
  if (job.arena) arena_destroy(job.arena);
}

// A saved table lists the toolbox's items under "assets" and brings its toolbox pieces back through
// the toolbox, with their place, turn, scale and lock.
TEST(TtToolbox, TableDocumentKeepsToolboxPieces) {
  ToolboxScene s;
  tt_toolbox_attach(s.w, s.toolbox.get());
  const f32 half[3] = {0.02f, 0.03f, 0.02f};
  tt_toolbox_add_item(s.toolbox.get(), "Orc \"Boss\"", 0, 0, half, 1, "", "", nullptr, nullptr);
  tt_toolbox_add_item(s.toolbox.get(), "Tower", 0, 0, half, 1, "", "", nullptr, nullptr);
  const f32 at[3] = {0.1f, 0.03f, -0.05f};
  ASSERT_NE(tt_toolbox_spawn_item(s.toolbox.get(), 1, s.w, nullptr, at, 0.7f, 1.5f, 1), 0u);
  Arena* arena = arena_create(MB(16), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  String doc = tt_table_write_json(s.w, &s.pieces, &a);
  std::string text(doc.value, doc.len);
  EXPECT_NE(text.find("\"assets\":[{\"index\":0,\"name\":\"Orc \\\"Boss\\\"\"},{\"index\":1,\"name\":\"Tower\"}]"),
            std::string::npos)
      << text;
  ASSERT_TRUE(tt_table_read_json(s.w, &s.meshes, &s.pieces, text.c_str(), false));
  std::vector<u64> back = s.toolbox_pieces();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(s.piece(back[0])->toolbox_idx, 1);
  EXPECT_STREQ(s.piece(back[0])->label.value, "Tower");
  EXPECT_EQ(s.piece(back[0])->locked, 1u);
  EXPECT_NEAR(s.piece(back[0])->user_scale, 1.5f, 1e-4f);
  EXPECT_NEAR(s.transform(back[0])->position.x, 0.1f, 1e-4f);
  EXPECT_NEAR(tt_toolbox_yaw_of(s.transform(back[0])->rotation), 0.7f, 1e-3f);
  arena_destroy(arena);
}

// The console's drop: one batch of the given paths (a quoted one may hold blanks), with their sizes.
TEST(TtToolbox, DropCommandPushesOneBatch) {
  ToolboxScene s;
  std::string a = s.write("a b.obj", obj_box(1, 1, 1));
  std::string b = s.write("c.png", "xyz");
  std::string args = "  \"" + a + "\"   " + b + " ";
  QxCommandCall call = {};
  call.args = args.c_str();
  tt_file_pickers_drop_command(&call, nullptr);
  UserFilesBatch batch;
  ASSERT_TRUE(os_user_files_next(&batch));
  EXPECT_EQ(batch.origin, USER_FILES_ORIGIN_DROPPED);
  ASSERT_EQ(batch.count, 2u);
  EXPECT_STREQ(batch.items[0].path, a.c_str());
  EXPECT_STREQ(batch.items[0].name, "a b.obj");
  EXPECT_EQ(batch.items[1].size, 3u);
  os_user_files_release(batch.id);
  call.args = "   ";
  tt_file_pickers_drop_command(&call, nullptr);
  EXPECT_FALSE(os_user_files_next(&batch));
}

// The drop spots: five columns, three rows, repeating every 15 items.
TEST(TtToolbox, DropSpots) {
  struct {
    u32 n;
    f32 x, z;
  } cases[] = {{0, -0.28f, -0.14f}, {5, -0.28f, 0}, {14, 0.28f, 0.14f}, {15, -0.28f, -0.14f}};
  for (auto c : cases) {
    f32 x, z;
    tt_toolbox_drop_spot(c.n, &x, &z);
    EXPECT_NEAR(x, c.x, 1e-6f) << c.n;
    EXPECT_NEAR(z, c.z, 1e-6f) << c.n;
  }
}

}  // namespace
