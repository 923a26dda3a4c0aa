// Wall-clock helpers of the benchmarks that time by hand: the monotonic clock in milliseconds and
// the best of a few runs of a step.
#pragma once

#include <time.h>

#include "lib/base/base_types.h"

inline f64 now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (f64)t.tv_sec * 1e3 + (f64)t.tv_nsec * 1e-6;
}

template <typename F>
f64 best_ms(u32 runs, F f) {
  f64 best = 1e30;
  for (u32 i = 0; i < runs; ++i) {
    f64 t0 = now_ms();
    f();
    f64 t = now_ms() - t0;
    best = t < best ? t : best;
  }
  return best;
}
