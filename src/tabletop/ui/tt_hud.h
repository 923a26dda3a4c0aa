// The heads-up display over the table view: the toast banner, the dice tray, the hotkey bar and the
// status chip. It reads TableHudState (rebuilt by the interaction update) and the table's records;
// the only thing it writes is the dice tray's collapse flag. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the HUD for this frame (`input` is the frame's input: pointer and the Alt keys).
void tt_hud_draw(TtUiKit* kit, const InputSnapshot* input);

// A text element of the HUD: the text copied into the UI frame's storage, its size raised to 11 and
// scaled by the UI scale (rounded), a weight (0 for the default) and a colour (0..255).
void tt_hud_text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color);
// The same for a text that lives for the run, kept by its pointer without a copy.
void tt_hud_text(TtUiKit* kit, TtLasting text, f32 size, u16 weight, UIColor color);

// The hotkey bar's hint for the keyboard board mode, the classic game, the chess puzzle and the UI
// scale (1.5 and above is compact).
const char* tt_hud_hotkey_text(EcsWorld* world, f32 ui_scale);

// The status chip's text for the piece under the hand (held, else hovered), the board square on
// chess, or the table's totals; at most size - 1 bytes (128 in the HUD). Returns its length.
u32 tt_hud_status_text(EcsWorld* world, const InputSnapshot* input, char* out, u32 size);

// The chess square under a table point ("e1"; +z is rank 1's side); false off the board.
bool tt_hud_board_square(f32 x, f32 z, char out[3]);

// The face label of a die, or null when its sides are not a die kind or its value is not one of
// its faces (a table document may hold anything there).
const char* tt_hud_die_label(u32 sides, u32 value);

// One cell of the dice tray: the kind 0..7 (coin, d4 ... d100; taken modulo 8), how many dice of
// it lie on the table, their face sum, whether one rolls, and whether it is the last-rolled kind.
void tt_dice_tray_groups(TtUiKit* kit, u32 kind, u32 count, i32 sum, u32 rolling, bool last_rolled);

// The performance HUD's panel "PerfHud" (docked by the kit at the bottom right): line 1 in the FPS
// colour (0xRRGGBBAA), line 2 with the "STRESS f%" badge while the stress scene runs, line 3.
void tt_perf_hud_draw(TtUiKit* kit, const char* const lines[3], u32 fps_color, u32 stress_active, u32 stress_frame);
