// Eigen-decomposition of a symmetric 3x3 matrix by cyclic Jacobi rotations, for inertia tensors.
#pragma once

#include <cmath>

#include "lib/base/base_types.h"

// Diagonalises the symmetric A in place (its diagonal becomes the eigenvalues) and fills V with the
// eigenvectors as columns, turned into a proper rotation (determinant +1). Internal linkage on
// purpose: the physics code compiles it once per CPU level, and each level keeps its own copy.
template <typename T>
static inline void math_sym3_eigen(T A[3][3], T V[3][3]) {
  for (u32 r = 0; r < 3; ++r)
    for (u32 c = 0; c < 3; ++c) V[r][c] = r == c ? T(1) : T(0);
  for (u32 sweep = 0; sweep < 32; ++sweep) {
    T off = A[1][0] * A[1][0] + A[2][0] * A[2][0] + A[2][1] * A[2][1];
    T diag = A[0][0] * A[0][0] + A[1][1] * A[1][1] + A[2][2] * A[2][2];
    if (T(1e-14) * diag >= off || off < T(1e-30)) break;
    static const u32 pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (u32 k = 0; k < 3; ++k) {
      u32 p = pairs[k][0], q = pairs[k][1];
      if (A[q][p] == T(0)) continue;
      T theta = (A[q][q] - A[p][p]) / (T(2) * A[q][p]);
      T t = (theta >= T(0) ? T(1) : T(-1)) / (std::fabs(theta) + std::sqrt(theta * theta + T(1)));
      T cs = T(1) / std::sqrt(t * t + T(1)), sn = t * cs;
      for (u32 r = 0; r < 3; ++r) {
        T ap = A[r][p], aq = A[r][q];
        A[r][p] = cs * ap - sn * aq;
        A[r][q] = sn * ap + cs * aq;
      }
      for (u32 r = 0; r < 3; ++r) {
        T ap = A[p][r], aq = A[q][r];
        A[p][r] = cs * ap - sn * aq;
        A[q][r] = sn * ap + cs * aq;
      }
      for (u32 r = 0; r < 3; ++r) {
        T vp = V[r][p], vq = V[r][q];
        V[r][p] = cs * vp - sn * vq;
        V[r][q] = sn * vp + cs * vq;
      }
    }
  }
  T det = V[0][0] * (V[1][1] * V[2][2] - V[1][2] * V[2][1]) - V[0][1] * (V[1][0] * V[2][2] - V[1][2] * V[2][0]) +
          V[0][2] * (V[1][0] * V[2][1] - V[1][1] * V[2][0]);
  if (det < T(0))
    for (u32 r = 0; r < 3; ++r) V[r][2] = -V[r][2];
}
