// Clock helpers of the benchmarks that time by hand: a clock in milliseconds (the monotonic one
// unless named; a thread's CPU clock leaves out the time it waited for a core on a shared machine)
// and the best of a few runs of a step.
#pragma once

#include <time.h>

#include "lib/base/base_types.h"

inline f64 now_ms(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t;
  clock_gettime(clock, &t);
  return (f64)t.tv_sec * 1e3 + (f64)t.tv_nsec * 1e-6;
}

template <typename F>
f64 best_ms(u32 runs, F f, clockid_t clock = CLOCK_MONOTONIC) {
  f64 best = 1e30;
  for (u32 i = 0; i < runs; ++i) {
    f64 t0 = now_ms(clock);
    f();
    f64 t = now_ms(clock) - t0;
    best = t < best ? t : best;
  }
  return best;
}
