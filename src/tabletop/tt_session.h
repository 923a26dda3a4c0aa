// Session start and the recovery offer.
#pragma once

#include "lib/math/math_base.h"
#include "tabletop/tt_settings.h"

// ---- session start and recovery -------------------------------------------------------------------

// The settings singleton of `world` (found or added, zeroed on creation).
TtSettings* tt_settings(EcsWorld* world);
// The start-up step: settings from "<saves>/settings.json" over the defaults (files of more than 2
// and fewer than 8192 bytes), temporary files of dead writers swept from <saves> and its sibling
// "saved_objects", recovery offered when the start marker "<saves>/.session_active" (left by a run
// that did not exit cleanly) and "<saves>/autosave_recovery.json" both exist, or when
// test_recovery is set; then the marker is written atomically and removed again at a clean exit.
// The table audio volume takes the settings' master volume. Returns the settings singleton.
TtSettings* tt_session_start(EcsWorld* world, const char* saves_dir, bool test_recovery);
// Removes the start marker of tt_session_start (what a clean exit does).
void tt_session_end(void);
// Writes "<saves>/settings.json" when the settings ask for it (the flag is cleared first); a failed
// write shows "Could not save settings on this device". True when a write happened and succeeded.
bool tt_settings_save_if_requested(EcsWorld* world, const char* saves_dir);
// The recovery banner's Dismiss: the offer ends; the recovery file stays, or this run's own
// auto-save (when it wrote one) takes its place.
void tt_recovery_dismiss(EcsWorld* world);
enum : u32 { TT_RECOVERY_RESTORED = 0, TT_RECOVERY_DISMISSED = 1, TT_RECOVERY_CLOSED = 2 };
// The player decided on the offer (a start's offer is kept across clean exits until then):
// restored drops this run's own auto-save file, dismissed moves it over the recovery file,
// closed leaves both.
void tt_recovery_decided(const char* saves_dir, u32 decision);
