// The notebook's panel: the rules page and the four seats' private pages, their lines (the first
// nine), the privacy note on another seat's page and the add/clear row. Main lane, inside the UI
// frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the panel while the notebook is open; the tabs choose the page for the next frame, "Add"
// (or Enter in the focused field) adds the field's text as a line, "Clear" empties the page.
void tt_notebook_panel(TtUiKit* kit, const InputSnapshot* input, f32 frame_time);
