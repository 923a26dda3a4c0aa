// The guide a new table runs: the welcome panel's classic games start their opening guides, the
// VOREL terrain table and the blank table their own (kept when the classic game leaves the table),
// a finished tutorial starts none, and "Show opening guide" starts the game's guide over another.
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"
#include "tabletop/ui/tt_welcome_panel.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct GuideScene : HudScene {
  TtUxState* ux = tt_ux_state(w);
  TtTutorialState* t = tt_tutorial_state(w);
  TtTableServices services = {};
  TtWelcomeRun run = {};
  TtToolbarRun bar = {};
  GuideScene() : HudScene(1280, 1000) {
    services.world = w, services.meshes = &meshes, services.pieces = &pieces;
    run.services = &services;
    draw = [this] {
      tt_top_toolbar(&kit, &bar, &in);
      tt_welcome_panel(&kit, &run, &in);
      tt_tutorial_card(&kit, &in);
    };
  }
  // One game frame: the step check, the shell's copy of the flag, then the UI pass.
  void play() {
    tt_tutorial_step_update(w, &in);
    access->tutorial_open = ux->tutorial;
    frame();
  }
  // Opens the welcome panel (its classics list too) and picks a row.
  void choose(UIElementId row) {
    access->welcome_open = 1, access->welcome_classics_open = 1;
    play();
    play();
    click(row);
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    in.pointer_x = 4, in.pointer_y = 996;
  }
  std::string title() { return texts(ui_id("TutorialCard")).empty() ? "" : texts(ui_id("TutorialCard"))[0]; }
};

}  // namespace

TEST(PanelsGuides, WelcomeChoicesStartTheirGuides) {
  struct Case {
    const char* row;
    u32 index;  // for the classic games' rows
    u32 guide;
    const char* title;
  } cases[] = {
      {"WelcomeGame", 0, 1, "1/3  Chess: White opens"},
      {"WelcomeGame", 3, 4, "1/3  Go: take a black stone"},
      {"WelcomeVorel", 0, TT_GUIDE_TERRAIN, "1/3  Open your pieces"},
      {"WelcomeBlank", 0, TT_GUIDE_BLANK, "1/3  Open your pieces"},
  };
  for (const Case& c : cases) {
    GuideScene s;
    // A chess game was on the table with its guide at its second step.
    tt_table_turns(s.w)->classic = 1;
    s.play();
    s.ux->tutorial_step = 1;
    s.choose(strcmp(c.row, "WelcomeGame") == 0 ? ui_idi(c.row, c.index) : ui_id(c.row));
    EXPECT_EQ(s.access->welcome_open, 0u) << c.row;
    EXPECT_EQ(s.t->opening_guide, c.guide) << c.row << " " << c.index;
    EXPECT_EQ(s.ux->tutorial, 1u);
    EXPECT_EQ(s.ux->tutorial_step, 0u);
    s.play();
    s.play();
    EXPECT_EQ(s.title(), c.title) << c.row << " " << c.index;
    // The chosen game arrives (or the classic game leaves the table): the guide goes on.
    tt_table_turns(s.w)->classic = c.guide <= 6 ? c.guide : 0;
    s.play();
    s.play();
    EXPECT_EQ(s.t->opening_guide, c.guide) << c.row;
    EXPECT_EQ(s.ux->tutorial, 1u) << c.row;
    EXPECT_EQ(s.title(), c.title) << c.row;
  }
}

TEST(PanelsGuides, TerrainGuideStepsAndFinishedTutorial) {
  GuideScene s;
  s.choose(ui_id("WelcomeVorel"));
  EXPECT_EQ(tt_table_intent(s.w)->terrain_demo_load, 1u);
  TableHudState* hud = tt_table_hud(s.w);
  hud->piece_count = 2;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 0u) << "waits for the library";
  hud->library_open = 1;
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "2/3  Add a piece");
  EXPECT_EQ(s.texts(ui_id("TutorialCard"))[1], "Search for a hex tile and select it to add terrain.");
  hud->piece_count = 3;
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "3/3  Explore your table");
  s.in.keys[QX_KEY_SPACE] = KeyState{1, 1, 0};
  s.play();
  s.in.keys[QX_KEY_SPACE] = KeyState{};
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(tt_settings(s.w)->tutorial_done, 1u);
  // Done: another new table names its guide but shows no card.
  s.choose(ui_id("WelcomeBlank"));
  EXPECT_EQ(s.t->opening_guide, (u32)TT_GUIDE_BLANK);
  EXPECT_EQ(s.ux->tutorial, 0u);
  s.play();
  EXPECT_FALSE(s.drawn(ui_id("TutorialCard")));
}

TEST(PanelsGuides, ShowOpeningGuideReplacesTheRunningGuide) {
  GuideScene s;
  s.choose(ui_id("WelcomeBlank"));
  tt_table_hud(s.w)->library_open = 1;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 1u);
  // A checkers game arrives after the tutorial was skipped: no guide on its own...
  tt_settings(s.w)->tutorial_done = 1;
  s.ux->tutorial = 0;
  tt_table_turns(s.w)->classic = 2;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 0u);
  // ... but the Table menu's row starts the checkers guide from its first step.
  s.t->opening_guide = TT_GUIDE_BLANK;
  s.ux->tutorial_step = 2;
  s.ux->open_menu = TT_MENU_TABLE;
  s.play();
  s.play();
  s.click(ui_id("BtnOpeningGuide"));
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  EXPECT_EQ(s.t->opening_guide, 2u);
  EXPECT_EQ(s.ux->tutorial, 1u);
  EXPECT_EQ(s.ux->tutorial_step, 0u);
  s.in.pointer_x = 4, s.in.pointer_y = 996;
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "1/3  Checkers: pick a checker");
}
