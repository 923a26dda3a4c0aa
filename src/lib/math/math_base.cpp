#include "lib/math/math_base.h"

#include <math.h>

quat quat_normalize(quat q) {
  f32 sq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!(sq > 0.0f)) return quat{0, 0, 0, 0};
  f32 inv = 1.0f / sqrtf(sq);
  return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

aabb aabb_empty(void) {
  f32 inf = __builtin_inff();
  return aabb{v3{inf, inf, inf}, v3{-inf, -inf, -inf}};
}
