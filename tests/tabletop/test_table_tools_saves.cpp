// The tools' block travels with the table through every path that writes or reads it: the save
// file, the auto-save, the undo history and the package export.
#include "tabletop/tt_autosave.h"
#include "tabletop/tt_draw.h"
#include "tabletop/tt_packages.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

struct ToolsSaveWorld : SaveWorld {
  TtToolsState* t;
  ToolsSaveWorld() {
    t = tt_tools_init(w, nullptr);
    // One gold pen stroke of North, a rules note, a score and the chess clock.
    TtStroke s = {};
    s.kind = 1, s.seat = 2, s.color = 5, s.count = 3;
    const f32 p[3][2] = {{-0.2f, 0.1f}, {-0.1f, 0.15f}, {0.0f, 0.1f}};
    memcpy(s.points, p, sizeof p);
    tt_stroke_add(t, &s);
    tt_note_lines_split(t->rules_note, "Highest roll starts");
    t->scores[1].value = 7;
    t->clock_mode = 2;
  }
  ~ToolsSaveWorld() { tt_tools_release(w); }
  // Drops the tools' table state, as another table would.
  void forget() {
    tt_strokes_clear_seat(t, -1);
    t->rules_note->count = 0;
    t->scores[1].value = 0;
    t->clock_mode = 0;
  }
  void expect_back(const char* path) {
    ASSERT_EQ(t->stroke_count, 1u) << path;
    EXPECT_EQ(t->strokes[0].seat, 2u);
    EXPECT_EQ(t->strokes[0].color, 5u);
    EXPECT_EQ(t->strokes[0].count, 3u);
    EXPECT_NEAR(t->strokes[0].points[1][1], 0.15f, 0.00005f);
    ASSERT_EQ(t->rules_note->count, 1u) << path;
    EXPECT_STREQ(t->rules_note->lines[0].value, "Highest roll starts");
    EXPECT_EQ(t->scores[1].value, 7) << path;
    EXPECT_EQ(t->clock_mode, 2u) << path;
  }
};

TEST(TableToolsSaves, SaveAutoSaveUndoAndExportCarryTheBlock) {
  ToolsSaveWorld f;
  // The save file.
  ASSERT_TRUE(tt_table_save(f.w, &f.pieces, f.saves.c_str()));
  std::string saved = read_all(f.file("table_v2.json"));
  EXPECT_NE(saved.find("\"drawings\":[{\"id\":1,\"k\":1,\"s\":2,\"c\":5,"), std::string::npos) << saved.substr(0, 300);
  EXPECT_NE(saved.find("\"rulesNote\":\"Highest roll starts\""), std::string::npos);
  f.forget();
  ASSERT_TRUE(tt_table_load(f.w, &f.meshes, &f.pieces, f.saves.c_str()));
  f.expect_back("save");
  // The auto-save and its restore.
  ASSERT_TRUE(tt_autosave_write(f.w, &f.pieces, f.saves.c_str()));
  EXPECT_NE(read_all(f.file(TT_AUTOSAVE_FILE)).find("\"rulesNote\":\"Highest roll starts\""), std::string::npos);
  f.forget();
  ASSERT_TRUE(f.load(read_all(f.file(TT_AUTOSAVE_FILE))));
  f.expect_back("auto-save");
  // Undo brings a cleared drawing back, redo clears it again.
  tt_history_push(f.w, &f.pieces);
  tt_draw_clear_all(f.w);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u) << "the clear is a change of the table";
  tt_history_push(f.w, &f.pieces);
  ASSERT_TRUE(tt_history_step(f.w, &f.meshes, &f.pieces, -1));
  f.expect_back("undo");
  ASSERT_TRUE(tt_history_step(f.w, &f.meshes, &f.pieces, 1));
  EXPECT_EQ(f.t->stroke_count, 0u);
  ASSERT_TRUE(tt_history_step(f.w, &f.meshes, &f.pieces, -1));
  // The package export and its import.
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = ARENA_CREATE(MB(16), MB(1));
  arena_allocator(&store->allocator, store->arena);
  std::string pkg = f.saves + "/tools.ttgame";
  ASSERT_TRUE(tt_package_write_export(f.w, &f.pieces, store, pkg.c_str(), "", ""));
  f.forget();
  ASSERT_TRUE(tt_package_import_export(f.w, &f.meshes, store, &f.pieces, pkg.c_str()));
  f.expect_back("export");
  arena_destroy(store->arena);
  free(store);
}

}  // namespace
