// X25519 on five unsigned 64-bit limbs in radix 2^51, multiplied with 64 x 64 -> 128-bit products
// (the portable ladder); processors with BMI2 and ADX take the four-limb ladder of
// crypto_x25519_adx.cpp.
#include "lib/crypto/crypto_x25519.h"

#include "lib/crypto/crypto_random.h"

namespace {

typedef u64 Fe[5];
typedef unsigned __int128 u128;

const u64 kMask51 = ((u64)1 << 51) - 1;

// Passes a mask through memory the compiler must treat as volatile, so that it stays a mask.
inline u64 value_barrier_u64(u64 v) {
  volatile u64 x = v;
  return x;
}

void wipe_fe(Fe f) { crypto_wipe(f, sizeof(Fe)); }

void fe_copy(Fe h, const Fe f) {
  for (int i = 0; i < 5; i++) h[i] = f[i];
}
void fe_zero(Fe h) {
  for (int i = 0; i < 5; i++) h[i] = 0;
}
void fe_one(Fe h) {
  fe_zero(h);
  h[0] = 1;
}
// Limbs of the inputs below 2^52 give limbs below 2^53: products of such limbs still fit.
void fe_add(Fe h, const Fe f, const Fe g) {
  for (int i = 0; i < 5; i++) h[i] = f[i] + g[i];
}
// f + 4p - g, limb by limb, so that no limb goes negative (g's limbs below 2^53).
void fe_sub(Fe h, const Fe f, const Fe g) {
  h[0] = f[0] + 0x1FFFFFFFFFFFB4ull - g[0];
  for (int i = 1; i < 5; i++) h[i] = f[i] + 0x1FFFFFFFFFFFFCull - g[i];
}

// Conditional swap of f and g when swap is 1, by masking every limb.
void fe_cswap(Fe f, Fe g, u64 swap) {
  u64 mask = value_barrier_u64(0 - swap);
  for (int i = 0; i < 5; i++) {
    u64 x = mask & (f[i] ^ g[i]);
    f[i] ^= x;
    g[i] ^= x;
  }
}

// Conditional move g into f when flag is 1.
void fe_cmov(Fe f, const Fe g, u64 flag) {
  u64 mask = value_barrier_u64(0 - flag);
  for (int i = 0; i < 5; i++) f[i] ^= mask & (f[i] ^ g[i]);
}

// Carries 128-bit column sums into limbs below 2^51 (plus a small excess in limb 1); the carry
// out of limb 4 wraps with a factor 19 (2^255 = 19 mod p).
inline void fe_carry_wide(Fe out, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  u128 t = (u128)((u64)r0 & kMask51) + (r4 >> 51) * 19;
  out[0] = (u64)t & kMask51;
  out[1] = ((u64)r1 & kMask51) + (u64)(t >> 51);
  out[2] = (u64)r2 & kMask51;
  out[3] = (u64)r3 & kMask51;
  out[4] = (u64)r4 & kMask51;
}

// h = f * g. Products that wrap past 2^255 carry a factor 19.
void fe_mul(Fe out, const Fe f, const Fe g) {
  const u64 f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const u64 g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_carry_wide(out, r0, r1, r2, r3, r4);
}

void fe_sq(Fe out, const Fe f) {
  // Each cross product appears twice; the diagonal once.
  const u64 f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const u64 f0_2 = 2 * f0, f1_2 = 2 * f1;
  const u64 f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)(2 * f2) * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_carry_wide(out, r0, r1, r2, r3, r4);
}

void fe_mul_small(Fe out, const Fe f, u32 n) {
  fe_carry_wide(out, (u128)f[0] * n, (u128)f[1] * n, (u128)f[2] * n, (u128)f[3] * n, (u128)f[4] * n);
}

void fe_sq_n(Fe out, const Fe f, int n) {
  fe_sq(out, f);
  for (int i = 1; i < n; i++) fe_sq(out, out);
}

// 32 little-endian bytes to limbs; bit 255 is ignored.
void fe_from_bytes(Fe h, const u8 s[32]) {
  u64 w[4];
  for (int i = 0; i < 4; i++) {
    u64 v = 0;
    for (int b = 7; b >= 0; b--) v = (v << 8) | s[8 * i + b];
    w[i] = v;
  }
  h[0] = w[0] & kMask51;
  h[1] = (w[0] >> 51 | w[1] << 13) & kMask51;
  h[2] = (w[1] >> 38 | w[2] << 26) & kMask51;
  h[3] = (w[2] >> 25 | w[3] << 39) & kMask51;
  h[4] = (w[3] >> 12) & kMask51;
  crypto_wipe(w, sizeof(w));
}

// Full reduction modulo p and 32 little-endian bytes with bit 255 clear.
void fe_to_bytes(u8 s[32], const Fe f) {
  u64 h[5];
  fe_copy(h, f);
  // Limbs below 2^51 (two passes: the wrap may carry once more).
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 4; i++) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask51;
  }
  // Quotient of (h + 19) by 2^255: 1 when h >= p.
  u64 q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;
  u64 w[4] = {h[0] | h[1] << 51, h[1] >> 13 | h[2] << 38, h[2] >> 26 | h[3] << 25, h[3] >> 39 | h[4] << 12};
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 8; b++) s[8 * i + b] = (u8)(w[i] >> (8 * b));
  crypto_wipe(h, sizeof(h));
  crypto_wipe(w, sizeof(w));
}

// 1 when the canonical encodings of f and g agree, read without early exit.
u64 fe_equal(const Fe f, const Fe g) {
  u8 a[32], b[32];
  fe_to_bytes(a, f);
  fe_to_bytes(b, g);
  u32 acc = 0;
  for (int i = 0; i < 32; i++) acc |= (u32)(a[i] ^ b[i]);
  crypto_wipe(a, 32);
  crypto_wipe(b, 32);
  return (u64)(1 & ((acc - 1) >> 8));
}

// x^((p - 5) / 8) = x^(2^252 - 3) by the usual fixed chain.
void fe_pow22523(Fe out, const Fe z) {
  Fe t0, t1, t2;
  fe_sq(t0, z);
  fe_sq_n(t1, t0, 2);
  fe_mul(t1, z, t1);
  fe_mul(t0, t0, t1);
  fe_sq(t0, t0);
  fe_mul(t0, t1, t0);
  fe_sq_n(t1, t0, 5);
  fe_mul(t0, t1, t0);
  fe_sq_n(t1, t0, 10);
  fe_mul(t1, t1, t0);
  fe_sq_n(t2, t1, 20);
  fe_mul(t1, t2, t1);
  fe_sq_n(t1, t1, 10);
  fe_mul(t0, t1, t0);
  fe_sq_n(t1, t0, 50);
  fe_mul(t1, t1, t0);
  fe_sq_n(t2, t1, 100);
  fe_mul(t1, t2, t1);
  fe_sq_n(t1, t1, 50);
  fe_mul(t0, t1, t0);
  fe_sq_n(t0, t0, 2);
  fe_mul(out, t0, z);
  wipe_fe(t0);
  wipe_fe(t1);
  wipe_fe(t2);
}

// sqrt(-1) = 2^((p - 1) / 4) mod p, as limbs.
const Fe kSqrtM1 = {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d};

// Inverse square root of x: r with r^2 * x = 1 when x is a non-zero square. Returns 1 when x was
// a square or zero.
u64 fe_invsqrt(Fe out, const Fe x) {
  Fe t, q, minus_one, minus_sqrt_m1, ts, one, zero;
  fe_pow22523(t, x);
  fe_sq(q, t);
  fe_mul(q, q, x);  // x^((p - 1) / 4)
  fe_one(one);
  fe_zero(zero);
  fe_sub(minus_one, zero, one);
  fe_sub(minus_sqrt_m1, zero, kSqrtM1);
  u64 is_m1 = fe_equal(q, minus_one);
  u64 is_msq = fe_equal(q, minus_sqrt_m1);
  u64 is_one = fe_equal(q, one);
  u64 is_zero = fe_equal(q, zero);
  fe_mul(ts, t, kSqrtM1);
  fe_copy(out, t);
  fe_cmov(out, ts, is_m1 | is_msq);
  u64 square = is_one | is_m1 | is_zero;
  wipe_fe(t);
  wipe_fe(q);
  wipe_fe(ts);
  return square;
}

// 1 / z as z * r^2 with r the inverse square root of z^2; 0 maps to 0.
void fe_invert(Fe out, const Fe z) {
  Fe z2, r;
  fe_sq(z2, z);
  fe_invsqrt(r, z2);
  fe_sq(r, r);
  fe_mul(out, z, r);
  wipe_fe(z2);
  wipe_fe(r);
}

}  // namespace

void x25519_ladder(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count) {
  if (crypto_cpu_features() & CRYPTO_CPU_MULX) x25519_ladder_adx(out, scalar, u, bit_count);
  else x25519_ladder_portable(out, scalar, u, bit_count);
}

void x25519_ladder_portable(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count) {
  Fe x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb;
  fe_from_bytes(x1, u);
  fe_one(x2);
  fe_zero(z2);
  fe_copy(x3, x1);
  fe_one(z3);
  u64 swap = 0;
  for (i32 pos = (i32)bit_count - 1; pos >= 0; pos--) {
    u64 bit = (scalar[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;
    fe_add(a, x2, z2);
    fe_sq(aa, a);
    fe_sub(b, x2, z2);
    fe_sq(bb, b);
    fe_sub(e, aa, bb);
    fe_add(c, x3, z3);
    fe_sub(d, x3, z3);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_add(x3, da, cb);
    fe_sq(x3, x3);
    fe_sub(z3, da, cb);
    fe_sq(z3, z3);
    fe_mul(z3, x1, z3);
    fe_mul(x2, aa, bb);
    fe_mul_small(z2, e, 121666);  // (A + 2) / 4
    fe_add(z2, z2, bb);
    fe_mul(z2, e, z2);
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_to_bytes(out, x2);
  Fe* temps[] = {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb};
  for (u32 i = 0; i < array_count(temps); i++) wipe_fe(*temps[i]);
  crypto_wipe(&swap, sizeof(swap));
}

static void x25519_clamp(u8 k[32], const u8 private_key[32]) {
  for (int i = 0; i < 32; i++) k[i] = private_key[i];
  k[0] &= 0xF8;
  k[31] &= 0x3F;
  k[31] |= 0x40;
}

void x25519_public_key(u8 public_out[32], const u8 private_key[32]) {
  static const u8 base[32] = {9};
  u8 k[32];
  x25519_clamp(k, private_key);
  x25519_ladder(public_out, k, base, 255);
  crypto_wipe(k, 32);
}

int x25519_shared(u8 shared_out[32], const u8 private_key[32], const u8 peer_public[32]) {
  u8 k[32];
  x25519_clamp(k, private_key);
  x25519_ladder(shared_out, k, peer_public, 255);
  crypto_wipe(k, 32);
  u32 acc = 0;
  for (int i = 0; i < 32; i++) acc |= shared_out[i];
  // acc is 0..255: (acc - 1) >> 8 has bit 0 set only when acc was 0.
  return (int)(1 & ~((acc - 1) >> 8));
}
