// X25519 on four 64-bit limbs for processors with BMI2 and ADX: field elements are kept below
// 2^256 (not fully reduced; 2^256 = 38 mod p), products are MULX rows summed by two carry chains
// at once (ADCX through the carry flag, ADOX through the overflow flag), and the upper half of a
// product folds back times 38. Called only after crypto_cpu_features reported CRYPTO_CPU_MULX.
// Constant time: no branch or address depends on the operands.
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_x25519.h"

namespace {

typedef u64 Fe4[4];
typedef unsigned __int128 u128;

inline u64 value_barrier(u64 v) {
  volatile u64 x = v;
  return x;
}

// h = f g mod p (h below 2^256). h may alias f or g: the low limbs wait in `lo` until the end.
__attribute__((always_inline)) inline void fe4_mul(Fe4 h, const Fe4 f, const Fe4 g) {
  u64 c0, c1, c2, c3, c4, a, b, z;
  u64 lo[3];
  __asm__(
      // Row 0: limbs 0..4 in c0..c4.
      "movq 0(%[g]), %%rdx\n\t"
      "mulxq 0(%[f]), %[c0], %[c1]\n\t"
      "mulxq 8(%[f]), %[a], %[c2]\n\t"
      "addq %[a], %[c1]\n\t"
      "mulxq 16(%[f]), %[a], %[c3]\n\t"
      "adcq %[a], %[c2]\n\t"
      "mulxq 24(%[f]), %[a], %[c4]\n\t"
      "adcq %[a], %[c3]\n\t"
      "adcq $0, %[c4]\n\t"
      "movq %[c0], %[lo]\n\t"
      // Row 1: limbs 1..5 in c1 c2 c3 c4 c0.
      "movq 8(%[g]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c1]\n\t"
      "adoxq %[b], %[c2]\n\t"
      "mulxq 8(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c2]\n\t"
      "adoxq %[b], %[c3]\n\t"
      "mulxq 16(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c3]\n\t"
      "adoxq %[b], %[c4]\n\t"
      "mulxq 24(%[f]), %[a], %[c0]\n\t"
      "adcxq %[a], %[c4]\n\t"
      "adoxq %[z], %[c0]\n\t"
      "adcxq %[z], %[c0]\n\t"
      "movq %[c1], 8+%[lo]\n\t"
      // Row 2: limbs 2..6 in c2 c3 c4 c0 c1.
      "movq 16(%[g]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c2]\n\t"
      "adoxq %[b], %[c3]\n\t"
      "mulxq 8(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c3]\n\t"
      "adoxq %[b], %[c4]\n\t"
      "mulxq 16(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c4]\n\t"
      "adoxq %[b], %[c0]\n\t"
      "mulxq 24(%[f]), %[a], %[c1]\n\t"
      "adcxq %[a], %[c0]\n\t"
      "adoxq %[z], %[c1]\n\t"
      "adcxq %[z], %[c1]\n\t"
      "movq %[c2], 16+%[lo]\n\t"
      // Row 3: limbs 3..7 in c3 c4 c0 c1 c2.
      "movq 24(%[g]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c3]\n\t"
      "adoxq %[b], %[c4]\n\t"
      "mulxq 8(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c4]\n\t"
      "adoxq %[b], %[c0]\n\t"
      "mulxq 16(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c0]\n\t"
      "adoxq %[b], %[c1]\n\t"
      "mulxq 24(%[f]), %[a], %[c2]\n\t"
      "adcxq %[a], %[c1]\n\t"
      "adoxq %[z], %[c2]\n\t"
      "adcxq %[z], %[c2]\n\t"
      // Fold: limbs 0..3 (lo, c3) + 38 x limbs 4..7 (c4 c0 c1 c2).
      "movl $38, %%edx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq %[c4], %[a], %[b]\n\t"
      "adcxq %[lo], %[a]\n\t"
      "movq %[a], %[lo]\n\t"
      "mulxq %[c0], %[a], %[c4]\n\t"
      "adcxq 8+%[lo], %[a]\n\t"
      "adoxq %[b], %[a]\n\t"
      "movq %[a], 8+%[lo]\n\t"
      "mulxq %[c1], %[a], %[c0]\n\t"
      "adcxq 16+%[lo], %[a]\n\t"
      "adoxq %[c4], %[a]\n\t"
      "movq %[a], 16+%[lo]\n\t"
      "mulxq %[c2], %[a], %[c1]\n\t"
      "adcxq %[c3], %[a]\n\t"
      "adoxq %[c0], %[a]\n\t"
      "adcxq %[z], %[c1]\n\t"
      "adoxq %[z], %[c1]\n\t"
      // The top limb (at most 39) times 38 into limb 0; a carry past 2^256 adds 38 once more.
      "imulq $38, %[c1], %[c1]\n\t"
      "movq %[lo], %[c2]\n\t"
      "movq 8+%[lo], %[c3]\n\t"
      "movq 16+%[lo], %[c4]\n\t"
      "addq %[c1], %[c2]\n\t"
      "adcq $0, %[c3]\n\t"
      "adcq $0, %[c4]\n\t"
      "adcq $0, %[a]\n\t"
      "sbbq %[c1], %[c1]\n\t"
      "andq $38, %[c1]\n\t"
      "addq %[c1], %[c2]\n\t"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [a] "=&r"(a),
        [b] "=&r"(b), [z] "=&r"(z), [lo] "=&m"(*(u64(*)[3])lo)
      : [f] "r"(f), [g] "r"(g), "m"(*(const u64(*)[4])f), "m"(*(const u64(*)[4])g)
      : "rdx", "cc");
  h[0] = c2;
  h[1] = c3;
  h[2] = c4;
  h[3] = a;
}

// h = f^2 mod p: the six cross products once, doubled, then the four squares.
__attribute__((always_inline)) inline void fe4_sq(Fe4 h, const Fe4 f) {
  u64 c0, c1, c2, c3, c4, c5, c6, c7, a, b;
  __asm__(
      // Cross products f0 (f1 f2 f3) into limbs 1..4, then f1 (f2 f3) and f2 f3.
      "movq 0(%[f]), %%rdx\n\t"
      "mulxq 8(%[f]), %[c1], %[c2]\n\t"
      "mulxq 16(%[f]), %[a], %[c3]\n\t"
      "addq %[a], %[c2]\n\t"
      "mulxq 24(%[f]), %[a], %[c4]\n\t"
      "adcq %[a], %[c3]\n\t"
      "adcq $0, %[c4]\n\t"
      "movq 8(%[f]), %%rdx\n\t"
      "xorl %k[c5], %k[c5]\n\t"
      "mulxq 16(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c3]\n\t"
      "adoxq %[b], %[c4]\n\t"
      "mulxq 24(%[f]), %[a], %[b]\n\t"
      "adcxq %[a], %[c4]\n\t"
      "adoxq %[b], %[c5]\n\t"
      "movq 16(%[f]), %%rdx\n\t"
      "mulxq 24(%[f]), %[a], %[c6]\n\t"
      "movl $0, %k[b]\n\t"
      "adcxq %[a], %[c5]\n\t"
      "adoxq %[b], %[c6]\n\t"
      "adcxq %[b], %[c6]\n\t"
      // Doubled: limbs 1..6 shifted left once, the bit out into limb 7.
      "xorl %k[c7], %k[c7]\n\t"
      "addq %[c1], %[c1]\n\t"
      "adcq %[c2], %[c2]\n\t"
      "adcq %[c3], %[c3]\n\t"
      "adcq %[c4], %[c4]\n\t"
      "adcq %[c5], %[c5]\n\t"
      "adcq %[c6], %[c6]\n\t"
      "adcq $0, %[c7]\n\t"
      // The squares on the diagonal.
      "movq 0(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[c0], %[a]\n\t"
      "addq %[a], %[c1]\n\t"
      "movq 8(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[a], %[b]\n\t"
      "adcq %[a], %[c2]\n\t"
      "adcq %[b], %[c3]\n\t"
      "movq 16(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[a], %[b]\n\t"
      "adcq %[a], %[c4]\n\t"
      "adcq %[b], %[c5]\n\t"
      "movq 24(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[a], %[b]\n\t"
      "adcq %[a], %[c6]\n\t"
      "adcq %[b], %[c7]\n\t"
      // Fold: limbs 0..3 + 38 x limbs 4..7.
      "movl $38, %%edx\n\t"
      "xorl %k[b], %k[b]\n\t"
      "mulxq %[c4], %[a], %[c4]\n\t"
      "adcxq %[a], %[c0]\n\t"
      "adoxq %[c4], %[c1]\n\t"
      "mulxq %[c5], %[a], %[c5]\n\t"
      "adcxq %[a], %[c1]\n\t"
      "adoxq %[c5], %[c2]\n\t"
      "mulxq %[c6], %[a], %[c6]\n\t"
      "adcxq %[a], %[c2]\n\t"
      "adoxq %[c6], %[c3]\n\t"
      "mulxq %[c7], %[a], %[c7]\n\t"
      "adcxq %[a], %[c3]\n\t"
      "adoxq %[b], %[c7]\n\t"
      "adcxq %[b], %[c7]\n\t"
      "imulq $38, %[c7], %[c7]\n\t"
      "addq %[c7], %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "adcq $0, %[c3]\n\t"
      "sbbq %[c7], %[c7]\n\t"
      "andq $38, %[c7]\n\t"
      "addq %[c7], %[c0]\n\t"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [c6] "=&r"(c6), [c7] "=&r"(c7), [a] "=&r"(a), [b] "=&r"(b)
      : [f] "r"(f), "m"(*(const u64(*)[4])f)
      : "rdx", "cc");
  h[0] = c0;
  h[1] = c1;
  h[2] = c2;
  h[3] = c3;
}

// h = f + g mod p (below 2^256): a carry past 2^256 adds 38, at most twice.
__attribute__((always_inline)) inline void fe4_add(Fe4 h, const Fe4 f, const Fe4 g) {
  u64 r0 = f[0], r1 = f[1], r2 = f[2], r3 = f[3], m;
  __asm__(
      "addq 0(%[g]), %[r0]\n\t"
      "adcq 8(%[g]), %[r1]\n\t"
      "adcq 16(%[g]), %[r2]\n\t"
      "adcq 24(%[g]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "addq %[m], %[r0]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
      : [g] "r"(g), "m"(*(const u64(*)[4])g)
      : "cc");
  h[0] = r0;
  h[1] = r1;
  h[2] = r2;
  h[3] = r3;
}

// h = f - g mod p (below 2^256): a borrow past 0 takes 38 off (2^256 = 38), at most twice.
__attribute__((always_inline)) inline void fe4_sub(Fe4 h, const Fe4 f, const Fe4 g) {
  u64 r0 = f[0], r1 = f[1], r2 = f[2], r3 = f[3], m;
  __asm__(
      "subq 0(%[g]), %[r0]\n\t"
      "sbbq 8(%[g]), %[r1]\n\t"
      "sbbq 16(%[g]), %[r2]\n\t"
      "sbbq 24(%[g]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "subq %[m], %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "subq %[m], %[r0]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
      : [g] "r"(g), "m"(*(const u64(*)[4])g)
      : "cc");
  h[0] = r0;
  h[1] = r1;
  h[2] = r2;
  h[3] = r3;
}

// h = 121666 f mod p ((A + 2) / 4 of the curve).
__attribute__((always_inline)) inline void fe4_mul_a24(Fe4 h, const Fe4 f) {
  u64 r0, r1, r2, r3, r4, a;
  __asm__(
      "movl $121666, %%edx\n\t"
      "mulxq 0(%[f]), %[r0], %[r1]\n\t"
      "mulxq 8(%[f]), %[a], %[r2]\n\t"
      "addq %[a], %[r1]\n\t"
      "mulxq 16(%[f]), %[a], %[r3]\n\t"
      "adcq %[a], %[r2]\n\t"
      "mulxq 24(%[f]), %[a], %[r4]\n\t"
      "adcq %[a], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      "imulq $38, %[r4], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      "sbbq %[r4], %[r4]\n\t"
      "andq $38, %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [a] "=&r"(a)
      : [f] "r"(f), "m"(*(const u64(*)[4])f)
      : "rdx", "cc");
  h[0] = r0;
  h[1] = r1;
  h[2] = r2;
  h[3] = r3;
}

void fe4_sq_n(Fe4 h, const Fe4 f, int n) {
  fe4_sq(h, f);
  for (int i = 1; i < n; i++) fe4_sq(h, h);
}

// 1 / z = z^(p - 2) by the usual chain of 254 squarings and 11 multiplications; 0 maps to 0.
void fe4_invert(Fe4 out, const Fe4 z) {
  Fe4 z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t;
  fe4_sq(z2, z);
  fe4_sq_n(t, z2, 2);
  fe4_mul(z9, t, z);
  fe4_mul(z11, z9, z2);
  fe4_sq(t, z11);
  fe4_mul(z2_5_0, t, z9);
  fe4_sq_n(t, z2_5_0, 5);
  fe4_mul(z2_10_0, t, z2_5_0);
  fe4_sq_n(t, z2_10_0, 10);
  fe4_mul(z2_20_0, t, z2_10_0);
  fe4_sq_n(t, z2_20_0, 20);
  fe4_mul(t, t, z2_20_0);
  fe4_sq_n(t, t, 10);
  fe4_mul(z2_50_0, t, z2_10_0);
  fe4_sq_n(t, z2_50_0, 50);
  fe4_mul(z2_100_0, t, z2_50_0);
  fe4_sq_n(t, z2_100_0, 100);
  fe4_mul(t, t, z2_100_0);
  fe4_sq_n(t, t, 50);
  fe4_mul(t, t, z2_50_0);
  fe4_sq_n(t, t, 5);
  fe4_mul(out, t, z11);
  Fe4* temps[] = {&z2, &z9, &z11, &z2_5_0, &z2_10_0, &z2_20_0, &z2_50_0, &z2_100_0, &t};
  for (u32 i = 0; i < array_count(temps); i++) crypto_wipe(*temps[i], sizeof(Fe4));
}

void fe4_cswap(Fe4 f, Fe4 g, u64 swap) {
  u64 mask = value_barrier(0 - swap);
  for (int i = 0; i < 4; i++) {
    u64 x = mask & (f[i] ^ g[i]);
    f[i] ^= x;
    g[i] ^= x;
  }
}

// 32 little-endian bytes to limbs; bit 255 is ignored (the value may still be p or above).
void fe4_from_bytes(Fe4 h, const u8 s[32]) {
  for (int i = 0; i < 4; i++) {
    u64 v = 0;
    for (int b = 7; b >= 0; b--) v = (v << 8) | s[8 * i + b];
    h[i] = v;
  }
  h[3] &= ~((u64)1 << 63);
}

// Full reduction modulo p and 32 little-endian bytes.
void fe4_to_bytes(u8 s[32], const Fe4 f) {
  // Bit 255 folds in as 19: the value is then below 2^255 + 19 < 2p.
  u64 h[4];
  u128 c = (u128)f[0] + 19 * (f[3] >> 63);
  h[0] = (u64)c;
  c = (u128)f[1] + (u64)(c >> 64);
  h[1] = (u64)c;
  c = (u128)f[2] + (u64)(c >> 64);
  h[2] = (u64)c;
  h[3] = (f[3] & ~((u64)1 << 63)) + (u64)(c >> 64);
  // h >= p exactly when h + 19 reaches 2^255; then h - p = h + 19 - 2^255.
  u64 w[4];
  c = (u128)h[0] + 19;
  w[0] = (u64)c;
  c = (u128)h[1] + (u64)(c >> 64);
  w[1] = (u64)c;
  c = (u128)h[2] + (u64)(c >> 64);
  w[2] = (u64)c;
  w[3] = h[3] + (u64)(c >> 64);
  u64 take_w = value_barrier(0 - (w[3] >> 63));
  w[3] &= ~((u64)1 << 63);
  for (int i = 0; i < 4; i++) {
    u64 v = (w[i] & take_w) | (h[i] & ~take_w);
    for (int b = 0; b < 8; b++) s[8 * i + b] = (u8)(v >> (8 * b));
  }
  crypto_wipe(h, sizeof(h));
  crypto_wipe(w, sizeof(w));
}

}  // namespace

void x25519_ladder_adx(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count) {
  Fe4 x1, x2 = {1}, z2 = {0}, x3, z3 = {1}, a, aa, b, bb, e, c, d, da, cb;
  fe4_from_bytes(x1, u);
  for (int i = 0; i < 4; i++) x3[i] = x1[i];
  u64 swap = 0;
  for (i32 pos = (i32)bit_count - 1; pos >= 0; pos--) {
    u64 bit = (scalar[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe4_cswap(x2, x3, swap);
    fe4_cswap(z2, z3, swap);
    swap = bit;
    fe4_add(a, x2, z2);
    fe4_sub(b, x2, z2);
    fe4_add(c, x3, z3);
    fe4_sub(d, x3, z3);
    fe4_sq(aa, a);
    fe4_sq(bb, b);
    fe4_mul(da, d, a);
    fe4_mul(cb, c, b);
    fe4_sub(e, aa, bb);
    fe4_add(x3, da, cb);
    fe4_sq(x3, x3);
    fe4_sub(z3, da, cb);
    fe4_sq(z3, z3);
    fe4_mul(z3, x1, z3);
    fe4_mul(x2, aa, bb);
    fe4_mul_a24(z2, e);
    fe4_add(z2, z2, bb);
    fe4_mul(z2, e, z2);
  }
  fe4_cswap(x2, x3, swap);
  fe4_cswap(z2, z3, swap);
  fe4_invert(z2, z2);
  fe4_mul(x2, x2, z2);
  fe4_to_bytes(out, x2);
  Fe4* temps[] = {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb};
  for (u32 i = 0; i < array_count(temps); i++) crypto_wipe(*temps[i], sizeof(Fe4));
  crypto_wipe(&swap, sizeof(swap));
}
