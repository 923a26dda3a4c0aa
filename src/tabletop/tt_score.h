// The score tracker's counters: steps, reset, adding and removing. Every change marks the table
// changed (the counters are saved with it). Values wrap in 32 bits.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

// Adds `step` to counter `index` (wrapping in 32 bits); false for an index not in use.
bool tt_score_step(EcsWorld* world, u32 index, i32 step);
// Every counter in use back to 0; names stay.
void tt_score_reset(EcsWorld* world);
// Adds a counter named by the first 30 bytes of `name`, or "Counter %" (score_count - 3 from four
// counters on, else score_count + 1) when empty; false with 8 counters.
bool tt_score_add(EcsWorld* world, const char* name, u32 length);
// Removes counter `index` (4 and above only); the later ones move down in order.
bool tt_score_remove(EcsWorld* world, u32 index);
