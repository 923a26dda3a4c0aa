// The lane services the physics step uses: the all-lane barrier of the calling lane's group and
// yielding inside the step's spin waits.
#pragma once

#include "lib/base/base_types.h"

// Waits at the all-lane barrier of the calling lane's group (nothing on a single lane or a thread
// without a lane context).
void phys_lane_sync(void);
// Gives up the rest of the calling thread's time slice.
void phys_thread_yield(void);

// A spin wait's pacing: the first PHYS_SPIN_NS of a wait only pause (a crossing of the step's
// stages usually ends within a microsecond, and a yield costs a system call and, when another
// thread is runnable, the rest of the time slice); after that the wait also yields, so that
// lanes outnumbering the processors still let the lane being waited for run, its offers spaced
// by their cost (os_offer_spaced). A wait still going
// after PHYS_NAP_AFTER_NS (far longer than any crossing of a running step) most likely waits for a
// lane that another program took off its processor: it then naps PHYS_NAP_US at a time, leaving
// its processor idle, where the scheduler can move the held-up lane instead of leaving it queued
// for the rest of the other program's time slice.
static constexpr u64 PHYS_SPIN_NS = 2000;
static constexpr u64 PHYS_NAP_AFTER_NS = 100000;
static constexpr u64 PHYS_NAP_US = 20;
struct PhysSpin {
  u64 start;    // os_time_ns of the first time check, 0 before it
  u64 offered;  // os_time_ns after the last offer (start before the first)
  u32 pauses;
};
static inline void phys_spin_begin(PhysSpin* s) { s->start = 0, s->offered = 0, s->pauses = 0; }
// Called after each failed check of the awaited condition.
void phys_spin_pause(PhysSpin* s);
