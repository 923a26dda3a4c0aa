// The welcome panel: its rows by circumstance (offline lessons and solo games, a saved table,
// recent kinds, the expanded classics list), choices closing it, the last local save's intent, the
// practice number's range, and nothing for a net client.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_welcome_panel.h"

// Drives the welcome panel headlessly through a real UI system and checks what it draws and what
// it changes. Each test builds a scene, runs frames, then reads the last frame's render commands,
// the element boxes, the returned result and the shared access state. Clicks aim at boxes from an
// earlier layout, so a scene must have drawn at least one frame before it can be clicked. The
// window size sits in the global engine object as well as in the access state, and both must
// agree.
extern QxEngine g_qx_engine;

namespace {

UITextDimensions welcome_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

// The kit and services hold raw pointers into this object (the access state, the text of saves),
// so a scene must stay where it was built and saves must not change after construction.
struct WelcomeScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  TtWelcomeRun run = {};
  TtTableServices services = {};
  InputSnapshot in = {};
  TtWelcomeResult result = {};
  std::string saves;
  WelcomeScene() {
    setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_welcome_xdg", 1);
    g_qx_engine.width = 1280, g_qx_engine.height = 900;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(welcome_measure, ui);
    world = ecs_world_create();
    tt_table_hud(world);
    tt_settings(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 900;
    access->welcome_open = 1;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    // mkdtemp writes the final name into its argument, so the template is a writable array rather
    // than a literal.
    char tmpl[] = "/tmp/qx_welcome_XXXXXX";
    saves = mkdtemp(tmpl);
    services.world = world;
    services.saves_dir = saves.c_str();
    run.practice_seed = 12345;
  }
  ~WelcomeScene() {
    ecs_world_destroy(world);
    (void)system(("rm -rf '" + saves + "'").c_str());
  }
  // Layers requested during one frame become the mask of the next, so anything that depends on
  // them settles only on the second frame. All key state is wiped at the end, so a press lasts
  // exactly one frame.
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    result = tt_welcome_panel(&kit, &run, &in);
    ui_end_frame(ui);
    memset(in.keys, 0, sizeof(in.keys));
  }
  // Looks only at the last frame's render commands: an element that was laid out but emitted no
  // command under its own id counts as not drawn.
  bool drawn(UIElementId id) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id) return true;
    return false;
  }
  void click(UIElementId id) {
    lay_set_current_context(ui->layout);
    UIElementData e = lay_get_element_data(id);
    // A failed assertion returns from click() only; the calling test carries on and fails at its
    // later checks.
    ASSERT_TRUE(e.found);
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    // The pointer rests on the element for one frame before the press arrives in the next.
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
  }
};

TEST(TtWelcomePanel, RowsByCircumstance) {
  WelcomeScene s;
  s.run.services = &s.services;
  s.frame();
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("WelcomePuzzle")));
  EXPECT_TRUE(s.drawn(ui_id("WelcomeReversi")));
  EXPECT_FALSE(s.drawn(ui_id("WelcomeSave")));
  EXPECT_FALSE(s.drawn(ui_idi("WelcomeGame", 0)));
  s.run.online = 1;
  // An empty file is enough to bring up the save row; nothing is written to it.
  FILE* f = fopen((s.saves + "/table_v2.json").c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  tt_settings(s.world)->recent[0] = 3;
  tt_settings(s.world)->recent[1] = 7;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("WelcomePuzzle"))) << "no lessons or solo games online";
  EXPECT_FALSE(s.drawn(ui_id("WelcomePyramid")));
  EXPECT_TRUE(s.drawn(ui_id("WelcomeSave")));
  EXPECT_TRUE(s.drawn(ui_idi("WelcomeRecent", 0)));
  EXPECT_TRUE(s.drawn(ui_idi("WelcomeRecent", 1)));
  // Only recent[0] and recent[1] were filled, so two rows appear and index 2 has none.
  EXPECT_FALSE(s.drawn(ui_idi("WelcomeRecent", 2)));
  s.click(ui_id("WelcomeClassic"));
  // The click's own frame sets the flag; one more frame is run before looking for the expanded
  // rows.
  s.frame();
  EXPECT_EQ(s.access->welcome_classics_open, 1u);
  EXPECT_TRUE(s.drawn(ui_idi("WelcomeGame", 5)));
  // The last local save: the panel closes and the table is asked to load.
  s.click(ui_id("WelcomeSave"));
  EXPECT_EQ(s.access->welcome_open, 0u);
  EXPECT_EQ(tt_table_intent(s.world)->load_table, 1u);
  // The render commands still belong to the frame that took the click, so another is drawn before
  // checking that the panel is gone.
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("WelcomePanel")));

  WelcomeScene c;
  // welcome_open is still 1 here, so this shows that being a client outweighs the open flag.
  c.run.client = 1;
  c.frame();
  EXPECT_FALSE(c.drawn(ui_id("WelcomePanel"))) << "never on a net client";
}

TEST(TtWelcomePanel, ChoicesCloseThePanel) {
  struct Row {
    const char* id;
    u32 choice, solo;
  };
  const Row rows[] = {{"WelcomePractice", TT_WELCOME_PRACTICE, 0}, {"WelcomePuzzle", TT_WELCOME_PUZZLE, 0},
                      {"WelcomePyramid", TT_WELCOME_PYRAMID, 1},   {"WelcomeReversi", TT_WELCOME_REVERSI, 2},
                      {"WelcomeDismiss", TT_WELCOME_NONE, 0}};
  // Each choice closes the panel, hence a fresh scene for every row.
  for (const Row& r : rows) {
    WelcomeScene s;
    s.frame();
    s.click(ui_id(r.id));
    // result is overwritten by every frame(), so it has to be read before another frame runs.
    EXPECT_EQ(s.result.choice, r.choice) << r.id;
    EXPECT_EQ(s.access->welcome_open, 0u) << r.id;
    EXPECT_EQ(s.access->solo_game, r.solo) << r.id;
    if (r.choice == TT_WELCOME_PRACTICE) {
      // The range is the 24-bit numbers with the top bit set, 8388608 to 16777215.
      EXPECT_GE(s.result.practice_number, 0x800000u);
      EXPECT_LE(s.result.practice_number, 0xFFFFFFu);
    }
    if (r.choice == TT_WELCOME_PUZZLE) {
      EXPECT_EQ(s.result.practice_number, 1u);
    }
  }
}

}  // namespace

// In a 640 x 400 window at UI scale 1 and 1.5 the panel is narrower than its rows' words: every
// row keeps to the panel's inner width (long labels end in an ellipsis), so none runs off its right
// edge where the panel's clip would cut the choice's word and the focus ring.
TEST(TtWelcomePanel, RowsKeepInsideANarrowPanel) {
  for (f32 scale : {1.0f, 1.5f}) {
    WelcomeScene s;
    // The constructor has just set 1280 x 900, so the small size must be applied after it and
    // before the first frame, in both places.
    g_qx_engine.width = 640, g_qx_engine.height = 400;
    s.access->ui_scale = scale, s.access->window_width = 640, s.access->window_height = 400;
    s.frame();
    s.frame();
    lay_set_current_context(s.ui->layout);
    UIElementData panel = lay_get_element_data(ui_id("WelcomePanel"));
    ASSERT_TRUE(panel.found);
    // Guards the premise: in a wide panel the labels would fit anyway and the row checks would
    // prove little.
    EXPECT_LT(panel.box.width, 400.0f) << "the narrow window's panel, scale " << scale;
    const f32 right = panel.box.x + panel.box.width;
    for (const char* name : {"WelcomeClassic", "WelcomePuzzle", "WelcomePractice", "WelcomeDismiss"}) {
      UIElementData row = lay_get_element_data(ui_id(name));
      ASSERT_TRUE(row.found) << name;
      // Rows must end at least one pixel inside: with a panel ending at x = 470, a row may reach
      // 469.
      EXPECT_LE(row.box.x + row.box.width, right - 1) << name << " at scale " << scale;
      EXPECT_GE(row.box.x, panel.box.x) << name;
    }
  }
}
