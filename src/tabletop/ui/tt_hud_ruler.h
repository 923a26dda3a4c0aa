// The selection marquee (the box the player drags) and the ruler's label next to the pointer with
// the length in centimetres and, on a square or hex grid, in cells. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TableGrid;

// Draws the marquee while the selection's marquee is active and the ruler label while the ruler is.
void tt_marquee_ruler(TtUiKit* kit, const InputSnapshot* input);

// "50.0 cm", "50.0 cm  |  4 sq" or "50.0 cm  |  1 hex" for a ruler between two table points
// (metres; the height is ignored) on the grid (null: no grid). Returns the length written.
u32 tt_ruler_label(char* out, u32 size, const TableGrid* grid, v3 start, v3 end);
