// The draw bar's actions: opening and closing the drawing tools, mode and ink, and clearing strokes.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

// Toggles the bar: opening selects Pen when no mode is set, closing sets the mode to Off.
void tt_draw_bar_toggle(EcsWorld* world);
void tt_draw_set_mode(EcsWorld* world, u32 mode);  // 0..5; others ignored
void tt_draw_set_ink(EcsWorld* world, u32 ink);    // 0..6; others ignored
// "Clear Mine": removes the viewer seat's strokes, queues the clear for the room and marks the
// table changed (undo and auto-save see the clear). Nothing for a seatless player of a room.
void tt_draw_clear_mine(EcsWorld* world);
// "Clear All": empties the store, queues the clear and marks the table changed.
void tt_draw_clear_all(EcsWorld* world);
