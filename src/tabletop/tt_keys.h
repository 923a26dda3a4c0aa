// The keyboard layer: bound letters, hotkeys, panels and the keyboard cursor.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct InputSnapshot;
struct TtAccess;

// The labels of the sixteen bound letters in the controls page order and their letters.
enum : u32 { TT_KEY_ACTIONS = 16 };
const char* tt_key_action_label(u32 row, u32* out_letter);
// Presets of the controls page: 0 restores the identity, 1 the TTS layout (logical M and Z swap).
void tt_key_preset_apply(EcsWorld* world, u32 preset);

// What the keyboard layer needs from outside the input: the window, the interface's and room's
// answers.
struct TtHotkeyFrame {
  u32 width, height;
  u32 text;              // a text field has the keyboard
  u32 client;            // the player is a client of a hosted room
  u32 hotseat_curtain;   // the hot-seat curtain is up
  u32 deck_search_open;  // the deck search panel is open
};
// One frame of the keyboard layer: the filtered copy of `raw` in access->input (bindings applied,
// the interface's keys removed), layers, Escape, Ctrl+K / Ctrl+S / Home, the focus ring, a key
// capture for a binding, and the keyboard cursor. Returns &access->input.
InputSnapshot* tt_hotkeys_run(EcsWorld* world, TtAccess* access, const InputSnapshot* raw, const TtHotkeyFrame* frame);
// Closes the panel of a layer as far as the shell's record goes (welcome 14, palette 15, names 23).
void tt_ui_close_panels(TtAccess* access, u32 layer);

// The point in front of a seat's tile rack (slot pitch 0.032 m, 0.37 m out, height 0.01).
v3 tt_rack_slot_position(u32 seat, u32 slot);
// One frame of the keyboard cursor; clears the keys it used from `input`. focus (may be null) is
// cleared when the cursor starts.
void tt_keyboard_cursor_update(EcsWorld* world, InputSnapshot* input, bool enabled, u64* focus);
