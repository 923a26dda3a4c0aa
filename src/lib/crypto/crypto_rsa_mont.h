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

// A three-limb accumulator (t0, t1, t2) += x y.
#define MONT_ACC(x, y)                                   \
  do {                                                   \
    mont_u128 p_ = (mont_u128)(x) * (y);                 \
    mont_u128 s_ = ((mont_u128)t1 << 64 | t0) + p_;      \
    t2 += (u64)(s_ < p_);                                \
    t0 = (u64)s_;                                        \
    t1 = (u64)(s_ >> 64);                                \
  } while (0)

// out = a b R^-1 mod m by product scanning: column by column, the products of a and b and of
// the reduction multiples u and m summed in one accumulator (short carry chains, no stores of a
// running row).
template <u32 N>
inline void mont_mul_fixed(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  u64 u[N], r[N + 1];
  u64 t0 = 0, t1 = 0, t2 = 0;
#pragma GCC unroll 64
  for (u32 i = 0; i < N; i++) {
#pragma GCC unroll 64
    for (u32 j = 0; j < i; j++) {
      MONT_ACC(a[j], b[i - j]);
      MONT_ACC(u[j], m[i - j]);
    }
    MONT_ACC(a[i], b[0]);
    u[i] = t0 * m0;
    MONT_ACC(u[i], m[0]);
    t0 = t1, t1 = t2, t2 = 0;
  }
#pragma GCC unroll 64
  for (u32 i = N; i < 2 * N - 1; i++) {
#pragma GCC unroll 64
    for (u32 j = i - N + 1; j < N; j++) {
      MONT_ACC(a[j], b[i - j]);
      MONT_ACC(u[j], m[i - j]);
    }
    r[i - N] = t0;
    t0 = t1, t1 = t2, t2 = 0;
  }
  r[N - 1] = t0;
  r[N] = t1;
  mont_cond_sub<N>(out, r, m);
}

// (c0, c1, c2) += x y, a second accumulator for the squaring's cross products.
#define MONT_ACC_C(x, y)                                 \
  do {                                                   \
    mont_u128 p_ = (mont_u128)(x) * (y);                 \
    mont_u128 s_ = ((mont_u128)c1 << 64 | c0) + p_;      \
    c2 += (u64)(s_ < p_);                                \
    c0 = (u64)s_;                                        \
    c1 = (u64)(s_ >> 64);                                \
  } while (0)

// The doubled cross products of one column into (t0, t1, t2).
#define MONT_ADD_DOUBLED()                                        \
  do {                                                            \
    c2 = c2 << 1 | c1 >> 63;                                      \
    c1 = c1 << 1 | c0 >> 63;                                      \
    c0 <<= 1;                                                     \
    mont_u128 s_ = ((mont_u128)t1 << 64 | t0) + ((mont_u128)c1 << 64 | c0); \
    t2 += c2 + (u64)(s_ < ((mont_u128)c1 << 64 | c0));            \
    t0 = (u64)s_;                                                 \
    t1 = (u64)(s_ >> 64);                                         \
  } while (0)

// out = a^2 R^-1 mod m by product scanning: each column's cross products once, doubled, the
// square on the diagonal, and the reduction's products.
template <u32 N>
inline void mont_sqr_fixed(u64* out, const u64* a, const u64* m, u64 m0) {
  u64 u[N], r[N + 1];
  u64 t0 = 0, t1 = 0, t2 = 0;
#pragma GCC unroll 64
  for (u32 i = 0; i < 2 * N - 1; i++) {
    u64 c0 = 0, c1 = 0, c2 = 0;
    const u32 lo = i < N ? 0 : i - N + 1;
#pragma GCC unroll 64
    for (u32 j = lo; 2 * j < i; j++) MONT_ACC_C(a[j], a[i - j]);
    MONT_ADD_DOUBLED();
    if (i % 2 == 0) MONT_ACC(a[i / 2], a[i / 2]);
#pragma GCC unroll 64
    for (u32 j = lo; j < i && j < N; j++) MONT_ACC(u[j], m[i - j]);
    if (i < N) {
      u[i] = t0 * m0;
      MONT_ACC(u[i], m[0]);
    } else {
      r[i - N] = t0;
    }
    t0 = t1, t1 = t2, t2 = 0;
  }
  r[N - 1] = t0;
  r[N] = t1;
  mont_cond_sub<N>(out, r, m);
}

}  // namespace
