// The player name panel: on the first run with the settings read and no confirmed name it asks for
// a display name in a small modal panel (layer 23); offline it also sets the four hot-seat names.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// What the panel keeps across frames.
struct TtNamesPanel {
  u32 checked;       // the first-run test has been made
  u32 focus;         // give the field the keyboard on the next draw
  u32 field_loaded;  // the field holds the current target's name
  u32 target;        // 0 the player's own display name, 1..4 the hot-seat name of seat 0..3
  u32 was_open;      // the panel was shown last frame
  UITextField field; // capacity 96
};

// The run's circumstances the first-run test and the target row depend on.
struct TtNamesPanelRun {
  u32 online;        // in an online room: only the display name
  u32 dedicated;     // a dedicated server never asks
  u32 commands_run;  // "--commands" was given
  u32 names_flag;    // "--names" was given
};

void tt_names_panel_init(TtNamesPanel* panel, Allocator* allocator);
// Draws and runs the panel while the shell's names_open is set (after the first-run test). An
// Escape close (names_open cleared elsewhere) before any confirmed name confirms the empty name,
// so the prompt does not come back.
void tt_names_panel(TtUiKit* kit, TtNamesPanel* panel, const TtNamesPanelRun* run, const InputSnapshot* input,
                    f32 frame_time);
