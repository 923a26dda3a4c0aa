// The turn clock box's texts and controls: the remaining time and its status colour, pause, reset,
// the mode cycle (Off, 60 s per turn, 5 min chess clocks) and the hot-seat switch.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

// The running count: the turn's countdown in mode 1, the current seat's chess clock in mode 2.
f32 tt_clock_remaining(EcsWorld* world);
// 0xRRGGBBAA: green at 15 s or more, amber above 0, red at 0 or less.
u32 tt_clock_status_color(f32 seconds);
// "Turn clock · 0:10" (mode 1) or "North · 2:05" (mode 2), with " · Paused" while paused; empty when off.
void tt_clock_line(EcsWorld* world, char* out, u32 size);
// The mode button's label for the current mode.
const char* tt_clock_mode_label(u32 mode);
void tt_clock_toggle_pause(EcsWorld* world);
// Countdown and chess clocks back to their limits, expiry cleared; the pause stays.
void tt_clock_reset(EcsWorld* world);
// Off -> 60s -> Chess -> Off, then a reset and the pause cleared.
void tt_clock_cycle_mode(EcsWorld* world);
// Takes the curtain down and flips hot-seat play, with its toast.
void tt_hotseat_toggle(EcsWorld* world);
