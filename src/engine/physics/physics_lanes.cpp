#include "engine/physics/physics_lanes.h"

#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"

void phys_lane_sync(void) {
  ThreadContext* ctx = tctx_get();
  if (ctx && ctx->group_lanes > 1) lane_sync(ctx);
}

void phys_thread_yield(void) { os_yield(); }
