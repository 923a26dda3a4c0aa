// The random picker's panel: the mode, the banner with the spin or its result, the custom options
// and the pick and set-turn buttons. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the panel while the picker is open (left of the score tracker while that one is open).
void tt_picker_panel(TtUiKit* kit, const InputSnapshot* input, f32 frame_time);
