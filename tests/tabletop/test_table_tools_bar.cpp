// The draw bar's actions and the score tracker's counters.
#include "tabletop/tt_draw.h"
#include "tabletop/tt_score.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

struct BarWorld : SaveWorld {
  TtToolsState* t;
  BarWorld() { t = tt_tools_init(w, nullptr); }
  ~BarWorld() { tt_tools_release(w); }
  void add(u32 seat) {
    TtStroke s = {};
    s.kind = 1;
    s.seat = seat;
    s.count = 2;
    s.points[1][0] = 0.1f;
    tt_stroke_add(t, &s);
  }
};

TEST(TableDrawBar, ToggleModesAndClearsMarkTheTableChanged) {
  BarWorld f;
  tt_draw_bar_toggle(f.w);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_PEN);
  tt_draw_set_mode(f.w, TT_DRAW_CIRCLE);
  tt_draw_set_mode(f.w, 9);
  tt_draw_set_ink(f.w, 5);
  tt_draw_set_ink(f.w, 7);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_CIRCLE);
  EXPECT_EQ(f.t->draw_color, 5u);
  tt_draw_bar_toggle(f.w);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_OFF);
  f.t->draw_mode = TT_DRAW_LINE;  // set while hidden: opening keeps it
  tt_draw_bar_toggle(f.w);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_LINE);
  // "Clear Mine" as West: only West's strokes; queued with West's seat; the table changed.
  tt_table_turns(f.w)->view_seat = 1;
  f.add(1);
  f.add(2);
  f.add(1);
  tt_table_history(f.w)->dirty = 0;
  tt_draw_clear_mine(f.w);
  ASSERT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->strokes[0].seat, 2u);
  EXPECT_EQ(f.t->draw_outbox.op, (u32)TT_DRAW_OP_CLEAR_SEAT);
  EXPECT_EQ(f.t->draw_outbox.stroke.seat, 1u);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);
  // "Clear All" offline: the store empties, the queued clear goes with the next network step.
  tt_table_history(f.w)->dirty = 0;
  tt_draw_clear_all(f.w);
  EXPECT_EQ(f.t->stroke_count, 0u);
  EXPECT_EQ(f.t->draw_outbox.op, (u32)TT_DRAW_OP_CLEAR_ALL);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);
  tt_tools_net_update(nullptr, f.w);
  EXPECT_EQ(f.t->draw_outbox.pending, 0u);
  // A reload of the saved table keeps the strokes cleared.
  std::string doc = f.doc();
  f.add(3);
  ASSERT_TRUE(f.load(doc));
  EXPECT_EQ(f.t->stroke_count, 0u);
}

TEST(TableScores, StepsNamesAndRemoval) {
  BarWorld f;
  EXPECT_TRUE(tt_score_step(f.w, 2, -5));
  EXPECT_TRUE(tt_score_step(f.w, 2, 2));
  EXPECT_EQ(f.t->scores[2].value, -3);
  EXPECT_FALSE(tt_score_step(f.w, 4, 1));
  f.t->scores[0].value = INT32_MIN;
  tt_score_step(f.w, 0, -5);
  EXPECT_EQ(f.t->scores[0].value, INT32_MAX - 4);
  EXPECT_TRUE(tt_score_add(f.w, nullptr, 0));
  EXPECT_TRUE(tt_score_add(f.w, "", 0));
  EXPECT_STREQ(f.t->scores[4].name.value, "Counter 1");
  EXPECT_STREQ(f.t->scores[5].name.value, "Counter 2");
  std::string long_name(40, 'q');
  EXPECT_TRUE(tt_score_add(f.w, long_name.c_str(), 40));
  EXPECT_EQ(f.t->scores[6].name.len, 30u);
  // Removing index 4 of 7: the later ones move down in order.
  tt_score_step(f.w, 5, 7);
  EXPECT_FALSE(tt_score_remove(f.w, 3));
  EXPECT_TRUE(tt_score_remove(f.w, 4));
  EXPECT_EQ(f.t->score_count, 6u);
  EXPECT_STREQ(f.t->scores[4].name.value, "Counter 2");
  EXPECT_EQ(f.t->scores[4].value, 7);
  EXPECT_EQ(f.t->scores[5].name.len, 30u);
  EXPECT_TRUE(tt_score_add(f.w, "A", 1));
  EXPECT_TRUE(tt_score_add(f.w, "B", 1));
  EXPECT_FALSE(tt_score_add(f.w, "C", 1));  // eight at most
  // Below four counters (a document may hold fewer) the number is score_count + 1.
  f.t->score_count = 2;
  EXPECT_TRUE(tt_score_add(f.w, nullptr, 0));
  EXPECT_STREQ(f.t->scores[2].name.value, "Counter 3");
  tt_table_history(f.w)->dirty = 0;
  tt_score_reset(f.w);
  EXPECT_EQ(f.t->scores[2].value, 0);
  EXPECT_STREQ(f.t->scores[1].name.value, "West");
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);
}

}  // namespace

namespace {

// The panels' opening calls the menus use: each panel's flag, the chat read, the draw bar's mode.
TEST(TableToolPanels, OpeningCallsSetEachPanel) {
  BarWorld f;
  u32* flags[TT_TOOL_PANEL_COUNT] = {&f.t->chat_open, &f.t->notebook_open, &f.t->draw_bar_open, &f.t->picker_open,
                                     &f.t->score_open};
  for (u32 p = 0; p < TT_TOOL_PANEL_COUNT; p++) {
    EXPECT_TRUE(tt_tools_panel_toggle(f.w, p));
    EXPECT_EQ(*flags[p], 1u) << p;
    EXPECT_TRUE(tt_tools_panel_is_open(f.w, p));
    EXPECT_TRUE(tt_tools_panel_set(f.w, p, false));
    EXPECT_EQ(*flags[p], 0u) << p;
  }
  EXPECT_FALSE(tt_tools_panel_set(f.w, TT_TOOL_PANEL_COUNT, true));
  f.t->chat_unread = 3;
  tt_tools_panel_set(f.w, TT_TOOL_PANEL_CHAT, true);
  EXPECT_EQ(f.t->chat_unread, 0u);
  tt_tools_panel_set(f.w, TT_TOOL_PANEL_DRAW, true);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_PEN);
  tt_tools_panel_toggle(f.w, TT_TOOL_PANEL_DRAW);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_OFF);
}

}  // namespace
