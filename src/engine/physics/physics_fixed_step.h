// Fixed-rate step clock: turns variable frame times into a whole number of fixed steps per frame,
// capped so that a long frame does not spiral into catch-up work. One accumulator per lane.
#pragma once

#include "lib/base/base_types.h"

enum : u32 { PHYSICS_FIXED_STEP_LANES = 128 };

struct PhysicsFixedStep {
  f32 step;       // seconds per step (1 / rate)
  i32 max_steps;  // most steps per call
  f32 max_frame;  // step × max_steps: the most frame time one call accepts
  f32 accumulators[PHYSICS_FIXED_STEP_LANES];  // unconsumed time per lane
};

// Zeroes the accumulators and sets step = 1 / rate, max_frame = step × max_steps.
PhysicsFixedStep* physics_fixed_step_init(PhysicsFixedStep* clock, f32 rate, i32 max_steps);
// Steps to run now on the calling lane for a frame of frame_time seconds.
u32 physics_fixed_step_count(PhysicsFixedStep* clock, f32 frame_time);
