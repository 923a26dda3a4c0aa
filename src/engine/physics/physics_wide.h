// Rows a vector at a time, one row per vector lane, for the per-level passes that must give each
// row the bits of their one-row forms: PHYS_WIDE lanes (8 where the level has AVX, 4 below), and
// the few operations those passes share. Each operation is the one-row operation's arithmetic in
// the same order (contraction stays off in the physics; division and square root round exactly).
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "lib/base/base_types.h"

#include <immintrin.h>

QX_PHYS_NS_BEGIN

#if defined(__AVX__)
enum : u32 { PHYS_WIDE = 8 };
typedef f32 PhysWideF __attribute__((vector_size(32)));
typedef i32 PhysWideI __attribute__((vector_size(32)));
static inline PhysWideF phys_wide_sqrt(PhysWideF a) { return (PhysWideF)_mm256_sqrt_ps((__m256)a); }
#else
enum : u32 { PHYS_WIDE = 4 };
typedef f32 PhysWideF __attribute__((vector_size(16)));
typedef i32 PhysWideI __attribute__((vector_size(16)));
static inline PhysWideF phys_wide_sqrt(PhysWideF a) { return (PhysWideF)_mm_sqrt_ps((__m128)a); }
#endif

namespace {

struct PhysWideV3 {
  PhysWideF x, y, z;
};

inline PhysWideF phys_wide_abs(PhysWideF a) { return (PhysWideF)((PhysWideI)a & 0x7fffffff); }
inline PhysWideV3 phys_wide_add(PhysWideV3 a, PhysWideV3 b) { return PhysWideV3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline PhysWideV3 phys_wide_sub(PhysWideV3 a, PhysWideV3 b) { return PhysWideV3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline PhysWideV3 phys_wide_scale(PhysWideV3 a, PhysWideF s) { return PhysWideV3{a.x * s, a.y * s, a.z * s}; }
inline PhysWideF phys_wide_dot(PhysWideV3 a, PhysWideV3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline PhysWideV3 phys_wide_cross(PhysWideV3 a, PhysWideV3 b) {
  return PhysWideV3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

QX_PHYS_NS_END
