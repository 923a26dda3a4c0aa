// Montgomery multiplication kernels of fixed limb counts, included by the portable build
// (crypto_rsa.cpp) and by the BMI2/ADX build (crypto_rsa_mulx.cpp); every copy has internal
// linkage, so each file keeps the instructions it was compiled for. Constant time: no branch or
// address depends on the operands.
#pragma once

#include "lib/base/base_types.h"

namespace {

typedef unsigned __int128 mont_u128;

inline u64 mont_barrier(u64 v) {
  volatile u64 x = v;
  return x;
}

// out = t - m when t (N + 1 limbs) >= m, else t; t < 2m.
template <u32 N>
inline void mont_cond_sub(u64* out, const u64* t, const u64* m) {
  u64 s[N];
  u64 borrow = 0;
#pragma GCC unroll 64
  for (u32 i = 0; i < N; i++) {
    mont_u128 d = (mont_u128)t[i] - m[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  u64 top_zero = 1 & ~((t[N] | (0 - t[N])) >> 63);
  u64 keep_t = mont_barrier(0 - (borrow & top_zero));
#pragma GCC unroll 64
  for (u32 i = 0; i < N; i++) out[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
}

// out = a b R^-1 mod m (interleaved product and reduction, one limb of b per round).
template <u32 N>
inline void mont_mul_fixed(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  u64 t[N + 2];
#pragma GCC unroll 64
  for (u32 j = 0; j < N + 2; j++) t[j] = 0;
  for (u32 i = 0; i < N; i++) {
    const u64 bi = b[i];
    u64 carry = 0;
#pragma GCC unroll 64
    for (u32 j = 0; j < N; j++) {
      mont_u128 v = (mont_u128)a[j] * bi + t[j] + carry;
      t[j] = (u64)v;
      carry = (u64)(v >> 64);
    }
    mont_u128 v = (mont_u128)t[N] + carry;
    t[N] = (u64)v;
    t[N + 1] = (u64)(v >> 64);
    const u64 u = m0 * t[0];
    v = (mont_u128)u * m[0] + t[0];
    carry = (u64)(v >> 64);
#pragma GCC unroll 64
    for (u32 j = 1; j < N; j++) {
      v = (mont_u128)u * m[j] + t[j] + carry;
      t[j - 1] = (u64)v;
      carry = (u64)(v >> 64);
    }
    v = (mont_u128)t[N] + carry;
    t[N - 1] = (u64)v;
    t[N] = t[N + 1] + (u64)(v >> 64);
  }
  mont_cond_sub<N>(out, t, m);
}

// out = a^2 R^-1 mod m: the cross products once and doubled, then N rounds of reduction.
template <u32 N>
inline void mont_sqr_fixed(u64* out, const u64* a, const u64* m, u64 m0) {
  u64 w[2 * N + 1];
#pragma GCC unroll 64
  for (u32 j = 0; j < 2 * N + 1; j++) w[j] = 0;
  // Cross products a[i] a[j], i < j.
  for (u32 i = 0; i + 1 < N; i++) {
    const u64 ai = a[i];
    u64 carry = 0;
    for (u32 j = i + 1; j < N; j++) {
      mont_u128 v = (mont_u128)ai * a[j] + w[i + j] + carry;
      w[i + j] = (u64)v;
      carry = (u64)(v >> 64);
    }
    w[i + N] = carry;
  }
  // Doubled, plus the squares.
  u64 top = 0;
#pragma GCC unroll 64
  for (u32 j = 0; j < 2 * N; j++) {
    u64 v = w[j];
    w[j] = v << 1 | top;
    top = v >> 63;
  }
  u64 carry = 0;
#pragma GCC unroll 64
  for (u32 i = 0; i < N; i++) {
    mont_u128 sq = (mont_u128)a[i] * a[i];
    mont_u128 v = (mont_u128)w[2 * i] + (u64)sq + carry;
    w[2 * i] = (u64)v;
    v = (mont_u128)w[2 * i + 1] + (u64)(sq >> 64) + (u64)(v >> 64);
    w[2 * i + 1] = (u64)v;
    carry = (u64)(v >> 64);
  }
  // Reduction: N rounds, each clearing the lowest limb; carries collect in `extra`.
  u64 extra = 0;
  for (u32 i = 0; i < N; i++) {
    const u64 u = m0 * w[i];
    u64 c = 0;
#pragma GCC unroll 64
    for (u32 j = 0; j < N; j++) {
      mont_u128 v = (mont_u128)u * m[j] + w[i + j] + c;
      w[i + j] = (u64)v;
      c = (u64)(v >> 64);
    }
    mont_u128 v = (mont_u128)w[i + N] + c + extra;
    w[i + N] = (u64)v;
    extra = (u64)(v >> 64);
  }
  w[2 * N] = extra;
  mont_cond_sub<N>(out, w + N, m);
}

}  // namespace
