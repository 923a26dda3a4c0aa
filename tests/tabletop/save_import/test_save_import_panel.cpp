// The importer's panel over a real UI system: its buttons import, its report lists what was found
// and what was not, and closing keeps the report and the typed texts.
#include "tabletop/app/tt_save_import_panel.h"
#include "tabletop/tt_hud_close.h"
#include "tabletop/tt_save_import.h"
#include "../ui/tt_hud_scene.h"

#include <fstream>

#include <unistd.h>

namespace {

struct PanelScene : HudScene {
  TtTtsImportState* s;
  TtAssetStore* store;
  char dir[40] = "/tmp/qx_tts_panelXXXXXX";
  PanelScene() {
    EXPECT_NE(mkdtemp(dir), nullptr);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = ARENA_CREATE(MB(16), KB(64));
    arena_allocator(&store->allocator, store->arena);
    s = tt_tts_import_init(w);
    draw = [this] { tt_tts_import_panel(&kit, &in, 1.0f / 60.0f, nullptr, &meshes, nullptr, store, &pieces); };
  }
  ~PanelScene() {
    arena_destroy(store->arena);
    free(store);
    (void)!system((std::string("rm -rf ") + dir).c_str());
  }
  std::string write(const std::string& name, const std::string& json) {
    const std::string path = std::string(dir) + "/" + name;
    std::ofstream(path) << json;
    return path;
  }
  void set(UITextField* f, const std::string& t) { ui_text_field_set_text(f, t.data(), (u32)t.size()); }
  std::vector<std::string> report() { return texts(ui_id("TtsReportBox")); }
};

}  // namespace

TEST(TtsPanel, ReportButtonsAndClose) {
  PanelScene t;
  std::string objs;
  for (int i = 0; i < 7; ++i)
    objs += std::string(i ? "," : "") + "{\"Name\":\"Custom_Token\",\"Nickname\":\"T" + std::to_string(i) +
            "\",\"CustomImage\":{\"ImageURL\":\"http://no/" + std::to_string(i) + "\"}}";
  const std::string save =
      t.write("seven.json", "{\"SaveName\":\"Seven\",\"Sky\":\"Sky_Forest\",\"LuaScript\":\"x\",\"ObjectStates\":[" + objs + "]}");
  t.frame();
  EXPECT_FALSE(t.drawn(ui_id("TtsImportPanel")));
  t.s->panel_open = 1;
  t.set(&t.s->json_path, save);
  t.set(&t.s->mods_dir, "");
  t.frame();
  EXPECT_TRUE(t.drawn(ui_id("TtsImportPanel")));
  EXPECT_FALSE(t.drawn(ui_id("TtsReportBox")));
  t.click(ui_id("BtnTtsImportNow"));
  t.frame();
  const std::vector<std::string> want = {"Imported 'Seven' (Table: Rectangle, Sky: Sky_Forest)",
                                         "Pieces: 7  |  Decks: 0  |  Zones: 0  |  Cache hits: 0",
                                         "Lua scripts: 1 copied to Notebook (not executed)",
                                         "Unresolved URLs (7) \xe2\x80\x94 placeholders used:",
                                         "- T0: http://no/0",
                                         "- T1: http://no/1",
                                         "- T2: http://no/2",
                                         "- T3: http://no/3",
                                         "- T4: http://no/4"};
  EXPECT_EQ(t.report(), want);
  // Closed with X and opened again (the Table menu's panel index 20): the same report and texts.
  t.click(ui_id("BtnTtsClose"));
  EXPECT_EQ(t.s->panel_open, 0u);
  t.frame();
  EXPECT_FALSE(t.drawn(ui_id("TtsImportPanel")));
  EXPECT_TRUE(tt_ui_open_panel(t.w, t.access.get(), 20));
  t.frame();
  EXPECT_EQ(t.report(), want);
  EXPECT_EQ(std::string(t.s->json_path.text, t.s->json_path.length), save);
  tt_ui_close_panel(t.w, t.access.get(), 20);
  EXPECT_EQ(t.s->panel_open, 0u);
  t.s->panel_open = 1;
  // A save with nothing missing and no script: the heading reads 0 and no script line shows.
  t.set(&t.s->json_path, t.write("calm.json", "{\"SaveName\":\"Calm\",\"ObjectStates\":[{\"Name\":\"Die_6\"}]}"));
  t.frame();
  t.click(ui_id("BtnTtsImportNow"));
  t.frame();
  const std::vector<std::string> calm = {"Imported 'Calm' (Table: Rectangle, Sky: Default)",
                                         "Pieces: 1  |  Decks: 0  |  Zones: 0  |  Cache hits: 0",
                                         "Unresolved URLs (0) \xe2\x80\x94 placeholders used:"};
  EXPECT_EQ(t.report(), calm);
  // "Load Fixture" without the fixture in the working folder: the failure toast and no report; the
  // path field names the fixture, the Mods field is kept.
  t.set(&t.s->mods_dir, "/my/mods");
  t.click(ui_id("BtnTtsFixture"));
  t.frame();
  EXPECT_FALSE(t.drawn(ui_id("TtsReportBox")));
  EXPECT_EQ(std::string(tt_table_hud(t.w)->toast.value), "TTS Import failed: could not read JSON file");
  EXPECT_EQ(std::string(t.s->json_path.text, t.s->json_path.length), "tests/fixtures/tts/sample_tts_save.json");
  EXPECT_EQ(std::string(t.s->mods_dir.text, t.s->mods_dir.length), "/my/mods");
  // With the fixture in the working folder (as the build puts it beside the program): imported with
  // the fixture's own Mods folder, whatever the Mods field holds.
  const std::string fixture = std::string(t.dir) + "/tests/fixtures/tts";
  ASSERT_EQ(system(("/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/fixtures/tts/make_fixture.py " + fixture).c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(t.dir), 0);
  t.click(ui_id("BtnTtsFixture"));
  t.frame();
  ASSERT_EQ(chdir(cwd), 0);
  const std::vector<std::string> fixture_report = t.report();
  ASSERT_GE(fixture_report.size(), 2u);
  EXPECT_EQ(fixture_report[0], "Imported 'Pellimore Fixture' (Table: Hexagon, Sky: Sky_Museum)");
  EXPECT_EQ(fixture_report[1], "Pieces: 27  |  Decks: 2  |  Zones: 7  |  Cache hits: 15");
  EXPECT_EQ(std::string(t.s->mods_dir.text, t.s->mods_dir.length), "/my/mods");
}
