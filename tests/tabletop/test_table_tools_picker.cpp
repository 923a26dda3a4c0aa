// The random picker's options and "Set Turn".
#include "tabletop/tt_picker.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

// Edits the picker's option list up to both its limits, then hands a picked seat to the turn
// state, with the spin's result written by hand instead of stepped through frames.
TEST(TablePicker, OptionsAndSetTurn) {
  SaveWorld f;
  TtToolsState* t = tt_tools_init(f.w, nullptr);
  std::string forty(40, 'o');
  EXPECT_FALSE(tt_picker_add_option(f.w, "", 0));
  EXPECT_TRUE(tt_picker_add_option(f.w, forty.c_str(), 40));
  // Four options exist at the start, so the new one lands at index 4, cut from 40 characters to
  // 30.
  EXPECT_EQ(t->picker_options[4].len, 30u);
  for (u32 i = 5; i < 12; ++i) EXPECT_TRUE(tt_picker_add_option(f.w, "x", 1));
  EXPECT_FALSE(tt_picker_add_option(f.w, "13th", 4));
  EXPECT_TRUE(tt_picker_remove_option(f.w, 0));
  EXPECT_STREQ(t->picker_options[0].value, "Defend");
  EXPECT_EQ(t->picker_option_count, 11u);
  while (t->picker_option_count > 1) EXPECT_TRUE(tt_picker_remove_option(f.w, 0));
  EXPECT_FALSE(tt_picker_remove_option(f.w, 0));  // never empty
  // "Set Turn" only after a finished seat pick.
  t->picker_mode = 1;
  EXPECT_FALSE(tt_picker_set_turn(f.w));
  tt_picker_start(f.w);
  EXPECT_EQ(t->picker_spinning, 1u);
  t->picker_done = 1;
  t->picker_seat = 2;
  // A finished pick with a seat set is still refused in mode 2; mode 1 accepts the same result.
  t->picker_mode = 2;
  EXPECT_FALSE(tt_picker_can_set_turn(f.w));
  t->picker_mode = 1;
  EXPECT_TRUE(tt_picker_set_turn(f.w));
  EXPECT_EQ(tt_table_turns(f.w)->turn_seat, 2u);
  EXPECT_STREQ(f.toast(), "North");
  tt_tools_release(f.w);
}

}  // namespace
