// X25519 on ten signed 32-bit limbs in radix 2^25.5 (limb i weighs 2^ceil(25.5 i)).
#include "lib/crypto/crypto_x25519.h"

#include "lib/crypto/crypto_random.h"

namespace {

typedef i32 Fe[10];

// Bit position where each limb starts; limb i holds bits [kLimbStart[i], kLimbStart[i + 1]).
const u32 kLimbStart[11] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230, 255};

// Passes a mask through memory the compiler must treat as volatile, so that it stays a mask.
inline i32 value_barrier_i32(i32 v) {
  volatile i32 x = v;
  return x;
}

void wipe_fe(Fe f) { crypto_wipe(f, sizeof(Fe)); }

void fe_copy(Fe h, const Fe f) {
  for (int i = 0; i < 10; i++) h[i] = f[i];
}
void fe_zero(Fe h) {
  for (int i = 0; i < 10; i++) h[i] = 0;
}
void fe_one(Fe h) {
  fe_zero(h);
  h[0] = 1;
}
void fe_add(Fe h, const Fe f, const Fe g) {
  for (int i = 0; i < 10; i++) h[i] = f[i] + g[i];
}
void fe_sub(Fe h, const Fe f, const Fe g) {
  for (int i = 0; i < 10; i++) h[i] = f[i] - g[i];
}

// Conditional swap of f and g when swap is 1, by masking every limb.
void fe_cswap(Fe f, Fe g, i32 swap) {
  i32 mask = value_barrier_i32(-swap);
  for (int i = 0; i < 10; i++) {
    i32 x = mask & (f[i] ^ g[i]);
    f[i] ^= x;
    g[i] ^= x;
  }
}

// Conditional move g into f when flag is 1.
void fe_cmov(Fe f, const Fe g, i32 flag) {
  i32 mask = value_barrier_i32(-flag);
  for (int i = 0; i < 10; i++) f[i] ^= mask & (f[i] ^ g[i]);
}

// Carry chain with rounding: every limb ends signed and within 26 (even) or 25 (odd) bits.
void fe_carry(Fe out, i64 h[10]) {
  i64 c;
  c = (h[0] + ((i64)1 << 25)) >> 26; h[1] += c; h[0] -= c * ((i64)1 << 26);
  c = (h[4] + ((i64)1 << 25)) >> 26; h[5] += c; h[4] -= c * ((i64)1 << 26);
  c = (h[1] + ((i64)1 << 24)) >> 25; h[2] += c; h[1] -= c * ((i64)1 << 25);
  c = (h[5] + ((i64)1 << 24)) >> 25; h[6] += c; h[5] -= c * ((i64)1 << 25);
  c = (h[2] + ((i64)1 << 25)) >> 26; h[3] += c; h[2] -= c * ((i64)1 << 26);
  c = (h[6] + ((i64)1 << 25)) >> 26; h[7] += c; h[6] -= c * ((i64)1 << 26);
  c = (h[3] + ((i64)1 << 24)) >> 25; h[4] += c; h[3] -= c * ((i64)1 << 25);
  c = (h[7] + ((i64)1 << 24)) >> 25; h[8] += c; h[7] -= c * ((i64)1 << 25);
  c = (h[4] + ((i64)1 << 25)) >> 26; h[5] += c; h[4] -= c * ((i64)1 << 26);
  c = (h[8] + ((i64)1 << 25)) >> 26; h[9] += c; h[8] -= c * ((i64)1 << 26);
  c = (h[9] + ((i64)1 << 24)) >> 25; h[0] += c * 19; h[9] -= c * ((i64)1 << 25);
  c = (h[0] + ((i64)1 << 25)) >> 26; h[1] += c; h[0] -= c * ((i64)1 << 26);
  for (int i = 0; i < 10; i++) out[i] = (i32)h[i];
}

// h = f * g. Products of two odd limbs carry a factor 2; those that wrap past 2^255 a factor 19.
void fe_mul(Fe out, const Fe f, const Fe g) {
  i64 g19[10], f2[10];
  for (int i = 0; i < 10; i++) {
    g19[i] = 19 * (i64)g[i];
    f2[i] = (i & 1) ? 2 * (i64)f[i] : (i64)f[i];
  }
  i64 h[10] = {0};
#pragma GCC unroll 10
  for (int i = 0; i < 10; i++) {
#pragma GCC unroll 10
    for (int j = 0; j < 10; j++) {
      i64 fi = (j & 1) ? f2[i] : (i64)f[i];
      i64 gj = (i + j >= 10) ? g19[j] : (i64)g[j];
      int k = (i + j >= 10) ? i + j - 10 : i + j;
      h[k] += fi * gj;
    }
  }
  fe_carry(out, h);
}

void fe_sq(Fe out, const Fe f) {
  // Each cross product appears twice; the diagonal once.
  i64 f19[10];
  for (int i = 0; i < 10; i++) f19[i] = 19 * (i64)f[i];
  i64 h[10] = {0};
#pragma GCC unroll 10
  for (int i = 0; i < 10; i++) {
#pragma GCC unroll 10
    for (int j = i; j < 10; j++) {
      i64 a = (i64)f[i];
      if ((i & 1) && (j & 1)) a *= 2;
      if (j != i) a *= 2;
      i64 b = (i + j >= 10) ? f19[j] : (i64)f[j];
      int k = (i + j >= 10) ? i + j - 10 : i + j;
      h[k] += a * b;
    }
  }
  fe_carry(out, h);
}

void fe_mul_small(Fe out, const Fe f, i32 n) {
  i64 h[10];
  for (int i = 0; i < 10; i++) h[i] = (i64)f[i] * n;
  fe_carry(out, h);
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
  w[3] &= 0x7fffffffffffffffull;
  for (int i = 0; i < 10; i++) {
    u32 start = kLimbStart[i], len = kLimbStart[i + 1] - start;
    u32 word = start / 64, shift = start % 64;
    u64 v = w[word] >> shift;
    if (shift + len > 64) v |= w[word + 1] << (64 - shift);
    h[i] = (i32)(v & (((u64)1 << len) - 1));
  }
  crypto_wipe(w, sizeof(w));
}

// Full reduction modulo p and 32 little-endian bytes with bit 255 clear.
void fe_to_bytes(u8 s[32], const Fe f) {
  i32 h[10];
  fe_copy(h, f);
  // Quotient of (h + 19) by 2^255, by one carry pass.
  i32 q = (19 * h[9] + ((i32)1 << 24)) >> 25;
  for (int i = 0; i < 10; i++) q = (h[i] + q) >> ((i & 1) ? 25 : 26);
  h[0] += 19 * q;
  for (int i = 0; i < 9; i++) {
    int bits = (i & 1) ? 25 : 26;
    i32 c = h[i] >> bits;
    h[i + 1] += c;
    h[i] -= c * ((i32)1 << bits);
  }
  h[9] &= ((i32)1 << 25) - 1;
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 10; i++) {
    u32 start = kLimbStart[i], word = start / 64, shift = start % 64;
    u64 v = (u64)(u32)h[i];
    w[word] |= v << shift;
    if (shift != 0 && shift + (kLimbStart[i + 1] - start) > 64) w[word + 1] |= v >> (64 - shift);
  }
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 8; b++) s[8 * i + b] = (u8)(w[i] >> (8 * b));
  crypto_wipe(h, sizeof(h));
  crypto_wipe(w, sizeof(w));
}

// 1 when the canonical encodings of f and g agree, read without early exit.
i32 fe_equal(const Fe f, const Fe g) {
  u8 a[32], b[32];
  fe_to_bytes(a, f);
  fe_to_bytes(b, g);
  u32 acc = 0;
  for (int i = 0; i < 32; i++) acc |= (u32)(a[i] ^ b[i]);
  crypto_wipe(a, 32);
  crypto_wipe(b, 32);
  return (i32)(1 & ((acc - 1) >> 8));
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
const Fe kSqrtM1 = {-32595792, -7943725, 9377950, 3500415, 12389472,
                    -272473,   -25146209, -2005654, 326686, 11406482};

// Inverse square root of x: r with r^2 * x = 1 when x is a non-zero square. Returns 1 when x was
// a square or zero.
i32 fe_invsqrt(Fe out, const Fe x) {
  Fe t, q, minus_one, minus_sqrt_m1, ts, one, zero;
  fe_pow22523(t, x);
  fe_sq(q, t);
  fe_mul(q, q, x);  // x^((p - 1) / 4)
  fe_one(one);
  fe_zero(zero);
  fe_sub(minus_one, zero, one);
  fe_sub(minus_sqrt_m1, zero, kSqrtM1);
  i32 is_m1 = fe_equal(q, minus_one);
  i32 is_msq = fe_equal(q, minus_sqrt_m1);
  i32 is_one = fe_equal(q, one);
  i32 is_zero = fe_equal(q, zero);
  fe_mul(ts, t, kSqrtM1);
  fe_copy(out, t);
  fe_cmov(out, ts, is_m1 | is_msq);
  i32 square = is_one | is_m1 | is_zero;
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
  Fe x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb;
  fe_from_bytes(x1, u);
  fe_one(x2);
  fe_zero(z2);
  fe_copy(x3, x1);
  fe_one(z3);
  i32 swap = 0;
  for (i32 pos = (i32)bit_count - 1; pos >= 0; pos--) {
    i32 bit = (scalar[pos >> 3] >> (pos & 7)) & 1;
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
