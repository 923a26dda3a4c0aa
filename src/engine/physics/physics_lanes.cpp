/*
 * Paces the physics step's waits; a spin wait escalates from pausing through spaced offers to
 * naps, on state the caller keeps in PhysSpin.
 */
#include "engine/physics/physics_lanes.h"

#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"

void phys_lane_sync(void) {
  ThreadContext* ctx = tctx_get();
  if (ctx && ctx->group_lanes > 1) lane_sync(ctx);
}

void phys_thread_yield(void) { os_yield(); }

void phys_spin_pause(PhysSpin* s) {
  os_spin_pause();
  // Only every 16th call reads the clock, so elapsed time counts from the 16th pause.
  if ((++s->pauses & 15) != 0) return;
  u64 now = os_time_ns();
  if (s->start == 0) {
    s->start = s->offered = now;
  } else if (os_elapsed_ns(now, s->start) >= PHYS_NAP_AFTER_NS) {
    os_sleep_precise(PHYS_NAP_US);
  } else if (os_elapsed_ns(now, s->start) >= PHYS_SPIN_NS) {
    os_offer_spaced(&s->offered, now, false);
  }
}
