// The toolbox panel: the toolbox's items with Spawn and default-scale buttons, and saving or
// loading the default bundle; every click a table request. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtToolboxItem;
struct TableIntent;

// Draws while the HUD state's toolbox_open is set, listing the first `item_count` of `items`.
void tt_toolbox_panel(TtUiKit* kit, const TtToolboxItem* items, u32 item_count, const InputSnapshot* input);
// One item's row under the open list element.
void tt_toolbox_rows(TtUiKit* kit, const TtToolboxItem* item, u32 index, const InputSnapshot* input, TableIntent* intent);
