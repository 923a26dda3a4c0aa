// Runs an asset system's loads on the calling lane until none is in flight (a few seconds at most).
#pragma once

#include <unistd.h>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_system.h"

static inline void rt_asset_settle(AssetSystem* s) {
  for (u32 i = 0; i < 4000; i++) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    if (!asset_loads_in_flight(s)) return;
    usleep(1000);
  }
}
