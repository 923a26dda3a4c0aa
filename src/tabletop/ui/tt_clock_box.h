// The turn clock box inside the turn tracker: the clock line in its status colour, the seats'
// chess clocks and the clock's controls, the mode and hot-seat switches and the score and picker
// toggles. Main lane, inside the turn tracker's open container.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// With the details closed: the clock (when a mode is on) and "Hotseat on"; with them open the
// controls too.
void tt_turn_clock_box(TtUiKit* kit, const InputSnapshot* input, bool details);
// The seats whose chess clocks are shown, as a mask: all four on a free table, else the two seats
// of a two-seat active mask, else South and North.
u32 tt_clock_box_seats(EcsWorld* world);
