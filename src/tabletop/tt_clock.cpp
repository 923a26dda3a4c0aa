// The turn clock box's texts and controls.
#include "tabletop/tt_clock.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

// The seat is masked to 0..3, so it always indexes one of the four chess clocks, and seat 0 stands
// in when the world has no turns. Mode 0 also returns the turn countdown, so whoever needs to know
// that the clock is off must look at the mode, as tt_clock_line does.
f32 tt_clock_remaining(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return 0.0f;
  if (t->clock_mode == 2) {
    const TableTurns* turns = tt_table_turns_find(world);
    return t->clock_chess_left[turns ? (turns->turn_seat & 3u) : 0u];
  }
  return t->clock_turn_left;
}

u32 tt_clock_status_color(f32 seconds) {
  if (seconds >= 15.0f) return 0x7CE8B2FFu;
  if (seconds > 0.0f) return 0xFCCC58FFu;
  return 0xFF6666FFu;
}

void tt_clock_line(EcsWorld* world, char* out, u32 size) {
  TtToolsState* t = tt_tools_state(world);
  // Ended before the early return, so a missing state or a clock that is off leaves an empty text.
  out[0] = 0;
  if (!t || t->clock_mode == 0) return;
  char time[16];
  tt_turn_clock_text(time, sizeof(time), tt_clock_remaining(world));
  const TableTurns* turns = tt_table_turns_find(world);
  const char* head = t->clock_mode == 1 ? "Turn clock" : tt_seat_label(world, turns ? turns->turn_seat & 3u : 0u);
  // The two adjacent % are two placeholders, the time and the pause suffix, not an escaped percent
  // sign.
  format_textf(out, size, "% \xc2\xb7 %%", head, time, t->clock_paused ? " \xc2\xb7 Paused" : "");
}

const char* tt_clock_mode_label(u32 mode) {
  static const char* const kLabels[3] = {"Clock: Off", "Clock: 60s", "Chess: 5m"};
  return kLabels[mode % 3u];
}

void tt_clock_toggle_pause(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  // Only the lowest bit counts, so the result is 0 or 1 whatever was stored.
  if (t) t->clock_paused = 1u - (t->clock_paused & 1u);
}

void tt_clock_reset(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  t->clock_turn_left = t->clock_turn_limit;
  for (u32 i = 0; i < 4; ++i) t->clock_chess_left[i] = t->clock_chess_limit;
  t->clock_expired = 0;
}

void tt_clock_cycle_mode(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  t->clock_mode = (t->clock_mode + 1) % 3u;
  tt_clock_reset(world);
  // tt_clock_reset leaves the pause alone, so a new mode has to clear it here to start running.
  t->clock_paused = 0;
}

void tt_hotseat_toggle(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  t->curtain_up = 0;
  t->hotseat_on = 1u - (t->hotseat_on & 1u);
  tt_hud_toast(world, t->hotseat_on ? "Hotseat pass-and-play ON" : "Hotseat pass-and-play OFF");
}
