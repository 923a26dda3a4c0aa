// The random picker's actions.
#include "tabletop/tt_picker.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

// Edits the picker fields in the world's TtToolsState. A start clears the done flag, which
// withholds the turn action until a pick is marked finished. The option list and the turn action
// reject a world without that state.
void tt_picker_start(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  t->picker_spinning = 1;
  t->picker_spin_left = 0.95f;
  t->picker_tick_left = 0.0f;
  t->picker_ticks = 0;
  t->picker_done = 0;
}

bool tt_picker_add_option(EcsWorld* world, const char* text, u32 length) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !text || length == 0 || t->picker_option_count >= TT_PICKER_OPTIONS) return false;
  char option[32];
  // At most 30 bytes are kept: a 45-byte text is cut to bytes 0 to 29, with the terminator at
  // option[30].
  u32 n = length < 30 ? length : 30;
  memcpy(option, text, n);
  option[n] = 0;
  string32_set(&t->picker_options[t->picker_option_count++], option);
  return true;
}

bool tt_picker_remove_option(EcsWorld* world, u32 index) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || t->picker_option_count < 2 || index >= t->picker_option_count) return false;
  // Closes the gap while keeping the order: removing index 1 of 5 moves three entries down;
  // removing the last moves none.
  memmove(&t->picker_options[index], &t->picker_options[index + 1],
          sizeof(t->picker_options[0]) * (t->picker_option_count - index - 1));
  t->picker_option_count--;
  return true;
}

bool tt_picker_can_set_turn(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  return t && t->picker_done && (t->picker_mode == 0 || t->picker_mode == 1);
}

bool tt_picker_set_turn(EcsWorld* world) {
  if (!tt_picker_can_set_turn(world)) return false;
  TtToolsState* t = tt_tools_state(world);
  tt_table_turns(world)->turn_seat = t->picker_seat & 3u;
  tt_hud_toast(world, tt_seat_label(world, t->picker_seat & 3u));
  return true;
}
