// The keyboard cursor: F6 puts a point on the table that the arrows move in steps suited to the
// game in play; Enter is its button (pick up or drop) and End passes the turn.
#include "tabletop/tabletop.h"

#include "engine/input/input_snapshot.h"

#include <math.h>

namespace {

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Slots lie 0.032 apart along the seat's own edge. Seat 0 is centred on slot 6.5 and the others on
// slot 6, so slot 0 of seat 0 is at x = -0.208 and slot 0 of seat 1 at z = 0.192.
v3 tt_rack_slot_position(u32 seat, u32 slot) {
  f32 n = (f32)slot;
  switch (seat) {
    case 0: return v3{(n - 6.5f) * 0.032f, 0.01f, 0.37f};
    case 1: return v3{-0.37f, 0.01f, -(n - 6.0f) * 0.032f};
    case 2: return v3{-(n - 6.0f) * 0.032f, 0.01f, -0.37f};
    case 3: return v3{0.37f, 0.01f, (n - 6.0f) * 0.032f};
    default: return v3{(n - 6.0f) * 0.032f, 0.01f, 0.37f};
  }
}

// The pressed, released and leaving flags are cleared on entry and so describe this call alone,
// while kbd_active, kbd_down and kbd_cursor carry over to the next one.
void tt_keyboard_cursor_update(EcsWorld* world, InputSnapshot* in, bool enabled, u64* focus) {
  TableGrab* g = tt_table_grab(world);
  g->kbd_leaving = 0;
  g->kbd_pressed = 0;
  g->kbd_released = 0;
  if (g->kbd_active) {
    bool leave = !enabled || in->keys[QX_KEY_F1 + 5].pressed || in->keys[QX_KEY_ESCAPE].pressed ||
                 in->keys[QX_KEY_TAB].pressed || in->keys[QX_KEY_MOUSE_LEFT].pressed ||
                 in->keys[QX_KEY_MOUSE_RIGHT].pressed;
    if (leave) {
      // A button still down is released on the way out, so a pick-up never stays without its
      // release. These two lines must read kbd_down before it is cleared.
      g->kbd_leaving = g->kbd_down;
      g->kbd_released = g->kbd_down;
      g->kbd_down = 0;
      g->kbd_active = 0;
      return;
    }
  } else if (!enabled) {
    return;
  }
  const TableGrid* grid = tt_table_grid(world);
  const TableTurns* turns = tt_table_turns(world);
  const TableCamera* cam = tt_table_camera(world);
  // The floor keeps the arrows moving when the grid's cell is zero or tiny.
  f32 step = fmaxf(grid->cell, 0.01f);
  if (!g->kbd_active) {
    // The cursor does not start while something is held or the left button is down, so two
    // pointers never carry at once.
    if (!in->keys[QX_KEY_F1 + 5].pressed || g->held || in->keys[QX_KEY_MOUSE_LEFT].down) return;
    g->kbd_active = 1;
    if (focus) *focus = 0;
    if (turns->classic == 1 || turns->classic == 2) {
      g->kbd_cursor = v3{0.045f, 0.008f, turns->view_seat == 2 ? -0.225f : 0.225f};
    } else if (turns->classic == 6) {
      g->kbd_cursor = tt_rack_slot_position(turns->view_seat & 3, 0);
    } else {
      v3 p = tt_grid_snap(grid, cam->focus_goal);
      g->kbd_cursor = v3{p.x, 0.008f, p.z};
    }
  }
  // The camera's yaw is rounded to the nearest quarter turn so that the arrows follow the table's
  // axes as seen on screen. A yaw of 1.0 gives 0.64 quarters, rounded to 1, hence s = 1 and c = 0.
  f32 q = roundf(cam->yaw * (2.0f / 3.14159265358979f)) * 1.57079632679f;
  f32 s = roundf(sinf(q)), c = roundf(cosf(q));
  if (turns->classic == 1 || turns->classic == 2) step = 0.09f;
  else if (turns->classic == 6) step = 0.032f;
  // Applied after the game's own step is chosen, so Shift refines that too: 0.09 becomes 0.0225.
  if (in->keys[QX_KEY_LEFT_SHIFT].down || in->keys[QX_KEY_RIGHT_SHIFT].down) step *= 0.25f;
  f32 dv = (f32)((in->keys[QX_KEY_DOWN].pressed ? 1 : 0) - (in->keys[QX_KEY_UP].pressed ? 1 : 0));
  f32 dh = (f32)((in->keys[QX_KEY_RIGHT].pressed ? 1 : 0) - (in->keys[QX_KEY_LEFT].pressed ? 1 : 0));
  f32 w, d;
  tt_table_half_extents(tt_table_style_find(world), &w, &d);
  // With s = 1 and c = 0, Right leaves x alone and lowers z by one step. The clamp keeps the
  // cursor 0.04 inside the table's edges.
  g->kbd_cursor.x = clampf(g->kbd_cursor.x + (dv * s + dh * c) * step, 0.04f - w, w - 0.04f);
  g->kbd_cursor.z = clampf(g->kbd_cursor.z + (dv * c - dh * s) * step, 0.04f - d, d - 0.04f);
  if (in->keys[QX_KEY_ENTER].pressed) {
    // Enter is a toggle: the first press sets down and pressed, the next clears down and sets
    // released.
    u32 old = g->kbd_down;
    g->kbd_down = old ? 0u : 1u;
    g->kbd_pressed = g->kbd_down;
    g->kbd_released = old;
  }
  if (in->keys[QX_KEY_END].pressed && !g->kbd_down && !turns->puzzle) tt_table_intent(world)->turn_advance = 1;
  const u32 used[5] = {QX_KEY_UP, QX_KEY_DOWN, QX_KEY_LEFT, QX_KEY_RIGHT, QX_KEY_ENTER};
  // The cursor's keys are blanked in the shared snapshot so that later readers do not act on them
  // as well. End is not among them.
  for (u32 k : used) in->keys[k] = KeyState{0, 0, 0};
}
