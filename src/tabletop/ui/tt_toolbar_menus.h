// The toolbar's four drop menus. Table and Pieces: rows that request table actions through
// TableIntent, flip panel flags, open the welcome panel's game list or the deck and bag search.
// Tools: the table tools' switches (drawing, gizmo, inspector, chat, notebook, voice, hot-seat,
// turn clock, scores, picker) and, on a compact toolbar, the entries the toolbar hides. View: the
// camera, the seat whose view is taken, the nine camera bookmarks, the tutorial, the stress scene
// and the performance HUD. The kit docks each under the button that opened it. Main lane, inside
// the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtToolbarRun;

// Builds the Table menu when open_menu is 1, the Pieces menu when it is 2, else nothing. A client
// of another host has no "Choose a game..." row.
void tt_table_menu(TtUiKit* kit, const TtToolbarRun* run, const InputSnapshot* input);
// Builds the Tools menu when open_menu is 4, the View menu when it is 3, else nothing; `compact`
// adds the command palette, settings and help entries the compact toolbar hides.
void tt_tools_menu(TtUiKit* kit, const InputSnapshot* input, bool compact);
// The name of the key bound to the action whose default key is `letter` ('A'..'Z').
const char* tt_bound_key_name(EcsWorld* world, char letter);
// The same from the settings record (null: the default key).
const char* tt_key_name_of(const TtSettings* settings, char letter);
