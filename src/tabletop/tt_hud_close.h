// Closing and opening the game's panels by their panel index (1..26): the one place that knows
// which record keeps each panel open. Escape closes the topmost panel through it; the console
// command ui_open_panel opens one through its mirror. Main lane.
#pragma once

#include "engine/ecs/ecs.h"

struct TtAccess;

// Clears the flag that keeps panel `index` open (and its keyboard layer); indices outside 1..26,
// and panels whose owner does not exist yet, close nothing.
void tt_ui_close_panel(EcsWorld* world, TtAccess* access, u32 index);
// Sets the flag that opens panel `index`; false for a panel that cannot be opened this way (the
// context menu and the search need a piece; panels whose owner does not exist yet).
bool tt_ui_open_panel(EcsWorld* world, TtAccess* access, u32 index);
