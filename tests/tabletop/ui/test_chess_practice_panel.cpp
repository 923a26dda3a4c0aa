// The puzzle panel of a chess exercise: its buttons by circumstance, and their effects on the
// exercise fields (hint, reveal, free play) or the exercise asked for next.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_history.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_puzzle_panel.h"

// Draws the chess exercise panel in a real UI and world with synthetic input, and checks which
// buttons appear and what a click changes. A scene writes an exercise into the world's turn
// record, then runs frames that pass input to the panel and keep its result. Some clicks change
// the world directly (hint, reveal, free play), while others only return a request in the result,
// such as the next exercise id, which the test must apply itself through start(). Boxes and render
// commands come from the last frame, so a frame has to run after a state change before a button is
// looked up or clicked.
extern QxEngine g_qx_engine;

namespace {

// Fixed metrics keep the layout independent of fonts: a 10-character label is 70 wide and 16 high.
UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct PanelScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  TtPuzzlePanelRun run = {};
  InputSnapshot in = {};
  TtPuzzlePanelResult result = {};
  explicit PanelScene(u32 id) {
    g_qx_engine.width = 1280, g_qx_engine.height = 900;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(measure, ui);
    world = ecs_world_create();
    tt_table_hud(world);
    tt_table_history(world);
    tt_settings(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 900;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    start(id);
    // A constant clock gives the panel the same time on every run.
    run.clock_ns = 0x123456789ull;
  }
  ~PanelScene() { ecs_world_destroy(world); }
  // What tt_chess_practice_setup leaves in the turn record, without the figures.
  void start(u32 id) {
    TableTurns* turns = tt_table_turns(world);
    turns->classic = 1;
    turns->puzzle = id;
    turns->puzzle_solved = 0;
    u8 board[64];
    TtChessPractice practice = {};
    tt_chess_exercise_board(id, board, &practice.from, &practice.to);
    // Ids below the practice range carry no from and to squares here, so whatever the board lookup
    // filled in is cleared; hint and reveal start at 0 from the initializer.
    if (id < TT_CHESS_PRACTICE_FIRST) practice.from = practice.to = 0;
    tt_chess_practice_set(turns, &practice);
  }
  TtChessPractice practice() { return tt_chess_practice_get(tt_table_turns(world)); }
  void frame() {
    // Layers requested during one frame become the mask of the next, so a newly shown panel needs
    // a second frame before its own request counts.
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    result = tt_puzzle_panel(&kit, &run, &in);
    ui_end_frame(ui);
    // Key states last a single frame; a press has to be set again before each frame that should
    // see it.
    memset(in.keys, 0, sizeof(in.keys));
  }
  bool drawn(const char* name) {
    UIElementId id = ui_id(name);
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id) return true;
    return false;
  }
  // A click in the middle of an element's box; the result of the clicked frame.
  TtPuzzlePanelResult click(const char* name) {
    // Element lookup reads the current layout context, which may still be that of another scene.
    lay_set_current_context(ui->layout);
    UIElementData e = lay_get_element_data(ui_id(name));
    EXPECT_TRUE(e.found) << name;
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    // Copied now because the release frame below overwrites the result. That last frame also
    // redraws the panel, so callers can check the effect straight away.
    TtPuzzlePanelResult clicked = result;
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    frame();
    return clicked;
  }
};

}  // namespace

TEST(TtPuzzlePanel, ButtonsByCircumstance) {
  struct Case {
    u32 id;
    bool solved, hint;
    bool reveal_button, hint_button, next_button;
  } cases[] = {
      {3, false, false, false, true, false},        {3, true, false, false, false, true},
      {0x800000, false, false, false, true, false}, {0x800000, false, true, true, true, false},
      {0x800000, true, true, false, false, false},
  };
  // Reveal needs an unsolved practice position with its hint showing, and Next needs a solved
  // puzzle: id 3 solved offers Next, while 0x800000 solved offers neither, even with the hint on.
  for (const Case& c : cases) {
    PanelScene s(c.id);
    tt_table_turns(s.world)->puzzle_solved = c.solved;
    TtChessPractice p = s.practice();
    p.hint = c.hint;
    tt_chess_practice_set(tt_table_turns(s.world), &p);
    s.frame();
    s.frame();
    EXPECT_TRUE(s.drawn("PuzzlePanel"));
    EXPECT_EQ(s.drawn("PracticeReveal"), c.reveal_button) << c.id << c.solved << c.hint;
    EXPECT_EQ(s.drawn("PuzzleHint"), c.hint_button) << c.id << c.solved << c.hint;
    EXPECT_EQ(s.drawn("PuzzleNext"), c.next_button) << c.id << c.solved << c.hint;
    for (const char* always : {"PuzzleFrameBoard", "PracticeNew", "PuzzleRetry", "PuzzleExit"})
      EXPECT_TRUE(s.drawn(always)) << always;
  }
  PanelScene none(0);
  none.frame();
  EXPECT_FALSE(none.drawn("PuzzlePanel")) << "no exercise, no panel";
}

TEST(TtPuzzlePanel, ClicksChangeTheExercise) {
  PanelScene s(3);
  s.frame();
  // A new_id of 0 means that no other exercise was asked for.
  EXPECT_EQ(s.click("PuzzleHint").new_id, 0u);
  EXPECT_EQ(s.practice().hint, 1u);
  s.click("PuzzleHint");
  EXPECT_EQ(s.practice().hint, 0u);
  EXPECT_EQ(s.click("PuzzleFrameBoard").frame_board, 1u);
  EXPECT_EQ(s.click("PuzzleRetry").new_id, 3u);
  tt_table_turns(s.world)->puzzle_solved = 1;
  // Lays out the Next button, which the unsolved puzzle did not have, so that the click can find
  // its box.
  s.frame();
  EXPECT_EQ(s.click("PuzzleNext").new_id, 1u) << "Play again on puzzle 3 leads back to puzzle 1";
  const u32 practice = s.click("PracticeNew").new_id;
  EXPECT_GE(practice, (u32)TT_CHESS_PRACTICE_FIRST);
  EXPECT_LE(practice, (u32)TT_CHESS_PRACTICE_LAST);

  // Four "New position" clicks from a pattern 0 position walk the patterns 1, 2, 3 and 0.
  s.start(0x800000);
  s.frame();
  for (u32 expect : {1u, 2u, 3u, 0u}) {
    const u32 id = s.click("PracticeNew").new_id;
    // The low two bits of a practice id are its pattern: 0x800000 gives 0, so the first click
    // expects 1, and pattern 3 wraps back to 0.
    EXPECT_EQ(id & 3, expect);
    EXPECT_GE(id, (u32)TT_CHESS_PRACTICE_FIRST);
    s.start(id);
    s.frame();
  }

  // Hint, then the move itself, on a practice position.
  s.start(0x800000);
  s.frame();
  s.click("PuzzleHint");
  // Reachable only after the hint click, whose closing frame drew this button.
  s.click("PracticeReveal");
  EXPECT_EQ(s.practice().reveal, 1u);

  // Free play: the exercise ends, the table is recorded, the toast says so; the panel goes.
  tt_table_history(s.world)->dirty = 0;
  s.click("PuzzleExit");
  EXPECT_EQ(tt_table_turns(s.world)->puzzle, 0u);
  EXPECT_EQ(tt_table_history(s.world)->dirty, 1u);
  EXPECT_STREQ(tt_table_hud(s.world)->toast.value, "Free play");
  EXPECT_FALSE(s.drawn("PuzzlePanel"));
}
