// The draw bar: the drawing mode, the ink swatches and the two clear buttons. Main lane, inside the
// UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the bar while it is open; its buttons set the mode and the ink and clear strokes.
void tt_draw_bar(TtUiKit* kit, const InputSnapshot* input);
