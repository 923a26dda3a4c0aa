/*
 * Adds each frame's time, cut to max_frame, to the calling lane's accumulator and pays it out in
 * whole steps, keeping the remainder for that lane's next call.
 */
#include "engine/physics/physics_fixed_step.h"

#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <string.h>

PhysicsFixedStep* physics_fixed_step_init(PhysicsFixedStep* c, f32 rate, i32 max_steps) {
  memset(c->accumulators, 0, sizeof(c->accumulators));
  c->max_steps = max_steps;
  c->step = 1.0f / rate;
  c->max_frame = c->step * (f32)max_steps;
  return c;
}

u32 physics_fixed_step_count(PhysicsFixedStep* c, f32 frame_time) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->group_lane : 0;
  QX_ASSERTF(lane < PHYSICS_FIXED_STEP_LANES, "physics_fixed_step_count: lane % is past % lanes", lane,
             (u32)PHYSICS_FIXED_STEP_LANES);
  f32* a = &c->accumulators[lane];
  *a += frame_time < c->max_frame ? frame_time : c->max_frame;
  u32 count = 0;
  while (*a >= c->step && (i32)count < c->max_steps) {
    *a -= c->step;
    ++count;
  }
  // When max_steps ended the loop, rounding can leave slightly over a step; the carry is held to
  // one.
  if (*a > c->step) *a = c->step;
  return count;
}
