// The settings panel and the recovery banner. The panel edits the player's settings: interface
// scale, graphics quality, visual style, mouse sensitivity and orbit inversion, the three volumes
// and mute, the display name and the hot-seat names, reduced motion, the colour-blind palette and
// the auto-save interval, and writes a recovery snapshot on demand. Every change of a saved value
// asks the settings saver for a write. The banner offers the auto-saved table of an unfinished
// last run. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtMeshes;

// What the panel keeps across frames: the display-name field (an unapplied name is dropped when
// the panel closes).
struct TtSettingsPanel {
  u32 was_open;
  UITextField name_field;  // capacity 96
};

struct TtSettingsRun {
  TtMeshes* meshes;       // the restore's piece meshes
  EcsQuery* pieces;       // the table's pieces (restore, snapshot)
  const char* saves_dir;  // where the auto-save lives; null: Restore and Snapshot do nothing
  f32 frame_time;
};

// What the panel asks of panels it does not own.
struct TtSettingsResult {
  u32 names_open;    // open the player-name panel
  u32 names_target;  // 0 the player's own name, 1..4 the hot-seat name of seat 0..3
  u32 controls_open; // open the keyboard controls page
  u32 restored;      // the banner's Restore loaded the auto-saved table
};

void tt_settings_panel_init(TtSettingsPanel* panel, Allocator* allocator);
// The interface scale after u: floor(4u) / 4 + 0.25 up to 2; from 2 or more, 0.75.
f32 tt_settings_scale_step(f32 scale);
// The auto-save interval after m minutes: 0, 1, 2, 5, 10, then 0 (any other value goes to 0).
u32 tt_settings_autosave_step(u32 minutes);
// The banner while a recovery is offered: the note, Restore (loads the auto-save) and Dismiss.
// True when Restore loaded the table.
bool tt_recovery_banner(TtUiKit* kit, const TtSettingsRun* run, const InputSnapshot* input);
// The banner, then the panel while the settings' panel_open is set.
TtSettingsResult tt_settings_panel(TtUiKit* kit, TtSettingsPanel* panel, const TtSettingsRun* run,
                                   const InputSnapshot* input);
