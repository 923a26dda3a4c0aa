// The help panel: the quick reference of the keyboard and mouse controls, in two groups one above
// the other, with the keys the player has bound in place of the defaults. Shown while the UX
// state's help_open is set; its Close clears it. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// One line under the open element; a heading is bold and green.
void tt_help_line(TtUiKit* kit, const char* text, bool heading);
// The general and piece keys, then the camera keys.
void tt_help_left(TtUiKit* kit);
void tt_help_right(TtUiKit* kit);
void tt_help_panel(TtUiKit* kit, const InputSnapshot* input);
