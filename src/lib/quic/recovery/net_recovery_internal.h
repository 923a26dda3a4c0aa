#pragma once
// Arithmetic shared by the recovery files: products that may pass 64 bits before their division.

#include "lib/base/base_types.h"

// a * b / c with a 128-bit product; c = 0 gives 0; a quotient past 64 bits saturates.
static inline u64 net_mul_div(u64 a, u64 b, u64 c) {
  if (c == 0) return 0;
  unsigned __int128 q = (unsigned __int128)a * b / c;
  return q > 0xFFFFFFFFFFFFFFFFull ? 0xFFFFFFFFFFFFFFFFull : (u64)q;
}

static inline u64 net_sub_floor(u64 a, u64 b) { return a > b ? a - b : 0; }
