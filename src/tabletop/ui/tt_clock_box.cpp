// The turn clock box.
#include "tabletop/ui/tt_clock_box.h"

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_clock.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// Draws the turn clock box and, with details on, the buttons for the clock, the hotseat, the
// scores and the picker. Clicks are collected while the elements are being built and applied at
// the end, so one frame shows one consistent state. The clock's status colour is unpacked from a
// number with red in the highest byte (0xFF8000FF becomes 255, 128, 0, 255) and tints the border,
// the main line and the current seat.
UIColor rgba(u32 c) { return UIColor{(f32)(c >> 24), (f32)((c >> 16) & 255u), (f32)((c >> 8) & 255u), (f32)(c & 255u)}; }

void chess_lines(TtUiKit* kit, const TtToolsState* t, u32 current, UIColor status) {
  static const char* const kSeats[4] = {"South", "West", "North", "East"};
  u32 seats = tt_clock_box_seats(kit->world);
  for (u32 s = 0; s < 4; s++) {
    // Bit s stands for seat s: a mask of 5 lists South and North.
    if (!((seats >> s) & 1u)) continue;
    char time[16], line[48];
    tt_turn_clock_text(time, sizeof(time), t->clock_chess_left[s]);
    format_textf(line, sizeof(line), "%  %", kSeats[s], time);
    bool now = s == current;
    tt_tool_text(kit, line, 10, now ? 700 : 400, now ? status : UIColor{172, 182, 198, 255});
  }
}

}  // namespace

u32 tt_clock_box_seats(EcsWorld* world) {
  const TableTurns* turns = tt_table_turns_find(world);
  // Without turn state all four seats count as active.
  return turns ? tt_turns_active_mask(turns) : 0xFu;
}

void tt_turn_clock_box(TtUiKit* kit, const InputSnapshot* in, bool details) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t) return;
  EcsWorld* world = kit->world;
  const TableTurns* turns = tt_table_turns_find(world);
  u32 current = turns ? turns->turn_seat & 3u : 0u;
  bool pause = false, reset = false;
  // Mode 0 leaves out the box, while the buttons below are still drawn so that a clock can be
  // switched on.
  if (t->clock_mode != 0) {
    UIColor status = rgba(tt_clock_status_color(tt_clock_remaining(world)));
    UIElementDesc d = {};
    d.id = ui_id("TurnClockBox");
    d.layout_direction = LAY_TOP_TO_BOTTOM;
    d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    const TtToolBox box = {7, 7, 5, 5, 4, UIColor{24, 30, 40, 235}, 6, status, 1};
    tt_tool_box_apply(&d, &box);
    lay_open_element();
    tt_ui_open(kit, &d);
    char line[64];
    tt_clock_line(world, line, sizeof(line));
    tt_tool_text(kit, line, 13, 700, status);
    if (details && t->clock_mode == 2) chess_lines(kit, t, current, status);
    if (details) {
      tt_tool_row_open(kit, ui_id("ClockCtrlRow"), 4, false);
      // Both variants share one id, so it stays the same button while its label changes.
      pause = t->clock_paused ? tt_ui_button(kit, in, ui_id("BtnClockPause"), "Go", false) != 0
                              : tt_ui_button(kit, in, ui_id("BtnClockPause"), "Pause", true) != 0;
      reset = tt_ui_button(kit, in, ui_id("BtnClockReset"), "Reset", false) != 0;
      lay_close_element();
    }
    lay_close_element();
  }
  // Returning here loses no click, because pause and reset can be set only when details is on.
  if (!details) {
    if (t->hotseat_on) {
      TtUiTheme theme;
      tt_ui_theme(&theme, world);
      tt_tool_text(kit, "Hotseat on", 11, 400, theme.colors[18]);
    }
    return;
  }
  bool mode = tt_ui_button(kit, in, ui_id("BtnClockMode"), tt_clock_mode_label(t->clock_mode), t->clock_mode != 0) != 0;
  bool hotseat = tt_ui_button(kit, in, ui_id("BtnHotseat"), t->hotseat_on ? "Hotseat: ON" : "Hotseat: OFF", t->hotseat_on != 0) != 0;
  tt_tool_row_open(kit, ui_id("TurnToolRow"), 4, false);
  bool scores = tt_ui_button(kit, in, ui_id("BtnScoresToggle"), "Scores", t->score_open != 0) != 0;
  bool picker = tt_ui_button(kit, in, ui_id("BtnPickerToggle"), "Picker", t->picker_open != 0) != 0;
  lay_close_element();
  if (pause) tt_clock_toggle_pause(world);
  if (reset) tt_clock_reset(world);
  if (mode) tt_clock_cycle_mode(world);
  if (hotseat) tt_hotseat_toggle(world);
  // The scores and the picker are only requested through the table's intent; their open flags are
  // not changed here.
  if (scores) tt_table_intent(world)->scores_toggle = 1;
  if (picker) tt_table_intent(world)->picker_toggle = 1;
}
