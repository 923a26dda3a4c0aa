// The turn clock box's texts, colours and controls.
#include "tabletop/tt_clock.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

// Drives the turn clock without stepping frames: it writes the tools' state directly, calls the
// controls and reads back text, colour and flags. One world carries mode, pause and expiry through
// the whole test, so the order of the steps matters.
TEST(TableClock, TextsColoursAndControls) {
  SaveWorld f;
  TtToolsState* t = tt_tools_init(f.w, nullptr);
  struct Case {
    f32 seconds;
    const char* text;
    u32 color;
  } cases[] = {{300.0f, "5:00", 0x7CE8B2FFu}, {59.2f, "1:00", 0x7CE8B2FFu}, {9.4f, "0:10", 0xFCCC58FFu},
               {0.3f, "0:01", 0xFCCC58FFu}, {0.0f, "0:00", 0xFF6666FFu},  {-2.0f, "0:00", 0xFF6666FFu}};
  char line[96];
  tt_clock_line(f.w, line, sizeof line);
  EXPECT_STREQ(line, "");
  t->clock_mode = 1;
  // Seconds round up, so 59.2 reads 1:00 and 0.3 still reads 0:01; zero and below share 0:00 and
  // one colour.
  for (const Case& c : cases) {
    t->clock_turn_left = c.seconds;
    tt_clock_line(f.w, line, sizeof line);
    EXPECT_EQ(std::string(line), std::string("Turn clock \xc2\xb7 ") + c.text) << c.seconds;
    EXPECT_EQ(tt_clock_status_color(tt_clock_remaining(f.w)), c.color) << c.seconds;
  }
  t->clock_mode = 2;
  tt_table_turns(f.w)->turn_seat = 2;
  t->clock_chess_left[2] = 125.0f;
  tt_clock_toggle_pause(f.w);
  tt_clock_line(f.w, line, sizeof line);
  EXPECT_STREQ(line, "North \xc2\xb7 2:05 \xc2\xb7 Paused");
  t->clock_expired = 1;
  // Reset refills the budget to 300 s and clears the expiry, but a paused clock stays paused.
  tt_clock_reset(f.w);
  EXPECT_EQ(t->clock_chess_left[2], 300.0f);
  EXPECT_EQ(t->clock_paused, 1u);
  EXPECT_EQ(t->clock_expired, 0u);
  // Mode 2 wraps to 0 and drops the pause.
  tt_clock_cycle_mode(f.w);
  EXPECT_EQ(t->clock_mode, 0u);
  EXPECT_EQ(t->clock_paused, 0u);
  tt_clock_cycle_mode(f.w);
  EXPECT_STREQ(tt_clock_mode_label(t->clock_mode), "Clock: 60s");
  t->curtain_up = 1;
  tt_hotseat_toggle(f.w);
  EXPECT_EQ(t->hotseat_on, 1u);
  EXPECT_EQ(t->curtain_up, 0u);
  EXPECT_STREQ(f.toast(), "Hotseat pass-and-play ON");
  tt_hotseat_toggle(f.w);
  EXPECT_STREQ(f.toast(), "Hotseat pass-and-play OFF");
  tt_tools_release(f.w);
}

}  // namespace
