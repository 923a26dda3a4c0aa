// The toolbar's Table and Pieces drop menus: rows that request table actions through TableIntent,
// flip panel flags or open the welcome panel's game list. The kit docks them under the button
// that opened them. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Builds the Table menu when open_menu is 1, the Pieces menu when it is 2, else nothing. A client
// of another host has no "Choose a game..." row.
void tt_table_menu(TtUiKit* kit, const InputSnapshot* input, u32 is_client);
