// The classic rules panel: the rules of the classic game on the table in four short pages (a
// title, the game's subtitle, Back / Next / Close and the page's heading and two paragraphs).
// Shown while the UX state's rules_open is set and a classic game is on the table. Main lane,
// inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

enum : u32 { TT_RULES_GAMES = 6, TT_RULES_TEXTS = 13, TT_RULES_PAGES = 4 };

// Text i of game g's block: 0 the subtitle; for page p, 1 + 3p its heading, 2 + 3p and 3 + 3p its
// paragraphs. Null outside the table.
const char* tt_rules_text(u32 game, u32 index);
// The classic game changed since the last call: the rules close and start again on page 1.
// Returns whether it changed.
bool tt_ux_classic_watch(EcsWorld* world);
void tt_rules_panel(TtUiKit* kit, const InputSnapshot* input);
