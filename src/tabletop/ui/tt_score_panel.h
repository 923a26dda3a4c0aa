// The score tracker's panel: a row per counter with -5, -1, the value, +1, +5 (and "X" from the
// fifth counter on), Reset, and the new-counter row. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the panel while the tracker is open. The score buttons of a frame play one chip clack.
void tt_score_panel(TtUiKit* kit, const InputSnapshot* input, f32 frame_time);
