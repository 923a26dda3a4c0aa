// The lane services the physics step uses: the all-lane barrier of the calling lane's group and
// yielding inside the step's spin waits.
#pragma once

#include "lib/base/base_types.h"

// Waits at the all-lane barrier of the calling lane's group (nothing on a single lane or a thread
// without a lane context).
void phys_lane_sync(void);
// Gives up the rest of the calling thread's time slice.
void phys_thread_yield(void);
