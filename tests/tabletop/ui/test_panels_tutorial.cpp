// The tutorial and the opening guides: the scripts' steps completed by the table's state and the
// frame's keys strictly in order, the drawing step counted from where it started, the classic
// guides' start rules, and the coach card's texts and buttons.
#include "tabletop/ui/tt_tutorial.h"

#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_toolbar.h"

namespace {

struct TutorialScene : HudScene {
  TtUxState* ux = tt_ux_state(w);
  TtTutorialState* t = tt_tutorial_state(w);
  TutorialScene() {
    draw = [this] { tt_tutorial_card(&kit, &in); };
  }
  // One game frame: the step check, the shell's copy of the flag, then the UI pass.
  void play() {
    tt_tutorial_step_update(w, &in);
    access->tutorial_open = ux->tutorial;
    frame();
  }
  void press(u32 key) {
    in.keys[key] = KeyState{1, 1, 0};
    play();
    in.keys[key] = KeyState{0, 0, 1};
  }
  std::string title() { return texts(ui_id("TutorialCard")).empty() ? "" : texts(ui_id("TutorialCard"))[0]; }
  const char* toast() { return tt_table_hud(w)->toast.value; }
};

u32 key(char c) { return QX_KEY_A + (u32)(c - 'A'); }

}  // namespace

TEST(PanelsTutorial, GeneralStepsStrictlyInOrder) {
  TutorialScene s;
  tt_tutorial_start(s.w, TT_GUIDE_GENERAL);
  s.play();
  EXPECT_EQ(s.title(), "1/6  Grab & Move");
  EXPECT_TRUE(s.drawn(ui_id("TutorialCard")));
  s.press(key('Q'));
  EXPECT_EQ(s.ux->tutorial_step, 0u) << "rotating does not pass the grab step";
  u64 die = tt_spawn_die(s.w, &s.meshes, v3{0, 0.05f, 0}, 6, 0, "d6");
  tt_table_grab(s.w)->held = die;
  s.play();
  tt_table_grab(s.w)->held = 0;
  EXPECT_EQ(s.ux->tutorial_step, 1u);
  s.press(key('E'));
  EXPECT_EQ(s.ux->tutorial_step, 2u);
  s.press(key('R'));
  EXPECT_EQ(s.ux->tutorial_step, 2u) << "R before F does not skip the flip step";
  s.press(key('F'));
  s.press(key('R'));
  EXPECT_EQ(s.ux->tutorial_step, 4u);
  s.play();
  EXPECT_EQ(s.title(), "5/6  Draw & Deal Cards");
  // The starter table's one deck: 52 down to 49 is not enough, 48 is.
  TableHudState* hud = tt_table_hud(s.w);
  hud->deck_card_count = 52;
  s.play();
  hud->deck_card_count = 49;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 4u);
  hud->deck_card_count = 48;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 5u);
  EXPECT_STREQ(s.toast(), "");
  tt_table_camera(s.w)->orbiting = 1;
  s.play();
  tt_table_camera(s.w)->orbiting = 0;
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(tt_settings(s.w)->tutorial_done, 1u);
  EXPECT_EQ(tt_settings(s.w)->save_requested, 1u);
  EXPECT_STREQ(s.toast(), "Tutorial complete \xE2\x80\x94 press F1 anytime for controls");
  s.play();
  EXPECT_FALSE(s.drawn(ui_id("TutorialCard"))) << "the card hides when the tutorial ends";
}

// The drawing step completes when four cards have left the decks since it started, whatever the
// count was: not at once on a table without decks, and still on one with two full decks.
TEST(PanelsTutorial, DrawingStepCountsFromItsStart) {
  struct Case {
    u32 start, after, done;
  };
  const Case cases[] = {{0, 0, 0}, {104, 101, 0}, {104, 100, 1}, {52, 48, 1}, {30, 20, 1}};
  for (const Case& c : cases) {
    TutorialScene s;
    tt_tutorial_start(s.w, TT_GUIDE_GENERAL);
    s.ux->tutorial_step = 4;
    tt_table_hud(s.w)->deck_card_count = c.start;
    s.play();
    s.play();
    EXPECT_EQ(s.ux->tutorial_step, 4u) << c.start;
    tt_table_hud(s.w)->deck_card_count = c.after;
    s.play();
    EXPECT_EQ(s.ux->tutorial_step, 4u + c.done) << c.start << " -> " << c.after;
  }
  // A deck put on the table during the step counts from the larger count.
  TutorialScene s;
  tt_tutorial_start(s.w, TT_GUIDE_GENERAL);
  s.ux->tutorial_step = 4;
  s.play();
  tt_table_hud(s.w)->deck_card_count = 52;
  s.play();
  tt_table_hud(s.w)->deck_card_count = 47;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 5u);
}

TEST(PanelsTutorial, ChessGuideFollowsThePlay) {
  TutorialScene s;
  tt_table_turns(s.w)->classic = 1;
  s.play();
  s.play();
  EXPECT_EQ(s.ux->tutorial, 1u);
  EXPECT_EQ(s.t->opening_guide, 1u);
  EXPECT_EQ(s.title(), "1/3  Chess: White opens");
  EXPECT_TRUE(s.drawn(ui_id("BtnGuideRules")));
  u64 rook = tt_spawn_figure(s.w, &s.meshes, v3{0, 0.05f, 0}, 0, 0, "White Rook");
  u64 pawn = tt_spawn_figure(s.w, &s.meshes, v3{0.1f, 0.05f, 0}, 0, 0, "White Pawn");
  TableGrab* grab = tt_table_grab(s.w);
  grab->held = rook;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 0u) << "another piece does nothing";
  grab->held = pawn;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 1u);
  s.play();
  EXPECT_EQ(s.title(), "2/3  Advance the pawn");
  grab->held = 0;
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "3/3  Pass the turn");
  EXPECT_STREQ(s.toast(), "");
  tt_table_turns(s.w)->turn_seat = 1;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_STREQ(s.toast(), "Tutorial complete \xE2\x80\x94 press F1 anytime for controls");

  // Done: another classic game no longer starts its guide; starting it by hand still does.
  tt_table_turns(s.w)->classic = 2;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 0u);
  tt_tutorial_start(s.w, 2);
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "1/3  Checkers: pick a checker");
}

TEST(PanelsTutorial, PuzzleAndClearedGames) {
  TutorialScene s;
  // A chess puzzle starts no guide, and the rules close on the change.
  s.ux->rules_open = 1;
  tt_table_turns(s.w)->puzzle = 1;
  tt_table_turns(s.w)->classic = 1;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(s.ux->rules_open, 0u);
  // A classic guide ends with its game; a blank-table guide survives the change.
  tt_table_turns(s.w)->puzzle = 0;
  tt_table_turns(s.w)->classic = 4;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 1u);
  tt_table_turns(s.w)->classic = 0;
  s.play();
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(s.t->opening_guide, 0u);
  tt_tutorial_start(s.w, TT_GUIDE_BLANK);
  tt_table_turns(s.w)->classic = 5;
  s.play();
  tt_table_turns(s.w)->classic = 0;
  tt_tutorial_start(s.w, TT_GUIDE_BLANK);
  s.play();
  s.play();
  EXPECT_EQ(s.ux->tutorial, 1u);
  EXPECT_EQ(s.title(), "1/3  Open your pieces");
  EXPECT_FALSE(s.drawn(ui_id("BtnGuideRules"))) << "no Rules without a classic game";
  // The blank table's steps: the library, a new piece, then the camera.
  TableHudState* hud = tt_table_hud(s.w);
  hud->piece_count = 3;
  hud->library_open = 1;
  s.play();
  EXPECT_EQ(s.ux->tutorial_step, 1u);
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "2/3  Add a piece");
  EXPECT_EQ(s.texts(ui_id("TutorialCard"))[1], "Select any piece to add it to the blank table.");
  hud->piece_count = 4;
  s.play();
  s.press(QX_KEY_SPACE);
  EXPECT_EQ(s.ux->tutorial, 0u);
}

TEST(PanelsTutorial, CardButtons) {
  TutorialScene s;
  tt_table_turns(s.w)->classic = 6;
  s.play();
  s.play();
  EXPECT_EQ(s.title(), "1/3  Mahjong: dealer opens");
  s.click(ui_id("BtnGuideRules"));
  EXPECT_EQ(s.ux->rules_open, 1u);
  EXPECT_EQ(s.ux->rules_page, 0u);
  s.click(ui_id("BtnTutNext"));
  s.click(ui_id("BtnTutNext"));
  EXPECT_EQ(s.ux->tutorial_step, 2u);
  s.play();
  EXPECT_EQ(s.title(), "3/3  Pass the turn");
  EXPECT_NE(s.text(ui_id("TutBtnRow")).find("Finish"), std::string::npos);
  s.click(ui_id("BtnTutNext"));
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(tt_settings(s.w)->tutorial_done, 1u);
  EXPECT_STREQ(s.toast(), "") << "Next on the last step shows no toast";
  // Skip ends a run and marks it done.
  tt_settings(s.w)->tutorial_done = 0;
  tt_tutorial_start(s.w, 6);
  s.play();
  s.play();
  s.click(ui_id("BtnTutSkip"));
  EXPECT_EQ(s.ux->tutorial, 0u);
  EXPECT_EQ(tt_settings(s.w)->tutorial_done, 1u);
}

TEST(PanelsTutorial, GuideTexts) {
  struct Case {
    u32 guide, step;
    const char *title, *body;
  };
  const Case cases[] = {
      {0, 9, "6/6  Camera & Controls", "Right-drag to orbit, scroll to zoom, Space for top-down, Ctrl+1..9 for bookmarks."},
      {3, 2, "3/3  Finish your opening", "Use any remaining legal move, then choose End Turn."},
      {5, 0, "1/3  Dominoes: match a six", "Pick up the face-up 0\xE2\x80\x93" "6 tile from the south row."},
      {7, 1, "2/3  Add a piece", "Search for a hex tile and select it to add terrain."},
      {9, 2, "3/3  Explore your table", "Right-drag to orbit or press Space for a top view."},
      {9, 0, "", ""},
  };
  for (const Case& c : cases) {
    const char *title, *body;
    tt_tutorial_texts(c.guide, c.step, &title, &body);
    EXPECT_STREQ(title, c.title) << c.guide << "/" << c.step;
    EXPECT_STREQ(body, c.body) << c.guide << "/" << c.step;
  }
}
