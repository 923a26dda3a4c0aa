// Kernels of the pitch analysis built for wider vector units than the baseline, and the check of
// the processor that picks them.
#pragma once

#include "lib/base/base_types.h"

static inline i32 celt_pitch_avx_available(void) { return __builtin_cpu_supports("avx"); }
i32 celt_pitch_correlate_avx(const f32* x, const f32* y, f32* xcorr, i32 len, i32 max_pitch);
