/*
 * Builds the inverted box that leaves the other operand of aabb_union unchanged.
 */
#include "lib/math/math_base.h"

#include <math.h>

aabb aabb_empty(void) {
  f32 inf = __builtin_inff();
  return aabb{v3{inf, inf, inf}, v3{-inf, -inf, -inf}};
}
