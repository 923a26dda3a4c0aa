// Gives the fuzzing thread a lane context with temp arenas, as the engine's lanes have.
#pragma once

#include "os/core/os_thread_context.h"

static inline void fuzz_netcode_enter_lane() {
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    made = true;
  }
}
