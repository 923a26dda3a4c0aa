// The draw bar's actions.
#include "tabletop/tt_draw.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

namespace {

// Applies the draw bar's choices to the tools state. Clearing strokes takes two steps: the local
// store is emptied first, then queue_clear puts the matching operation in the outbox with a zeroed
// stroke that carries only the seat, and marks the table history dirty.
void queue_clear(EcsWorld* world, TtToolsState* t, u32 op, u32 seat) {
  t->draw_outbox.pending = 1;
  t->draw_outbox.op = op;
  memset(&t->draw_outbox.stroke, 0, sizeof(TtStroke));
  t->draw_outbox.stroke.seat = seat;
  tt_table_history(world)->dirty = 1;
}

}  // namespace

void tt_draw_bar_toggle(EcsWorld* world) { tt_tools_panel_toggle(world, TT_TOOL_PANEL_DRAW); }

void tt_draw_set_mode(EcsWorld* world, u32 mode) {
  TtToolsState* t = tt_tools_state(world);
  if (t && mode <= TT_DRAW_ERASE) t->draw_mode = mode;
}

void tt_draw_set_ink(EcsWorld* world, u32 ink) {
  TtToolsState* t = tt_tools_state(world);
  if (t && ink <= 6) t->draw_color = ink;
}

void tt_draw_clear_mine(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  // A seatless player of a room has no strokes to clear.
  u32 seat = tt_tools_own_seat(world);
  if (seat == TT_TOOLS_NO_SEAT) return;
  tt_strokes_clear_seat(t, (i32)seat);
  queue_clear(world, t, TT_DRAW_OP_CLEAR_SEAT, seat);
}

void tt_draw_clear_all(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  // A seat of -1 stands for all seats; the queued operation says the same through its op, so its
  // seat is simply 0.
  tt_strokes_clear_seat(t, -1);
  queue_clear(world, t, TT_DRAW_OP_CLEAR_ALL, 0);
}
