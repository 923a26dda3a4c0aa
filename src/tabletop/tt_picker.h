// The random picker's actions: starting a pick, the custom options and setting the turn.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

// Starts a pick (also while one runs); the tools' frame runs the spin and announces the result.
void tt_picker_start(EcsWorld* world);
// Adds an option of the first 30 bytes of `text`; false for an empty text or with 12 options.
bool tt_picker_add_option(EcsWorld* world, const char* text, u32 length);
// Removes option `index`; the list never becomes empty (false with one option).
bool tt_picker_remove_option(EcsWorld* world, u32 index);
// Whether "Set Turn" is offered: a finished pick of the "1st Seat" or "Seat" mode.
bool tt_picker_can_set_turn(EcsWorld* world);
// Makes the picked seat the current seat and toasts its label; false when not offered.
bool tt_picker_set_turn(EcsWorld* world);
