// The two CRT exponentiations of an RSA-2048 signature side by side on AVX-512 IFMA: numbers of
// 1024 bits as twenty 52-bit digits in 64-bit lanes, almost-Montgomery products (results below
// twice the modulus) with R = 2^1040, the two halves' products interleaved so that each hides the
// other's latency, and the same fixed 5-bit windows with a table read whole as the portable path.
// Called only after crypto_cpu_features reported CRYPTO_CPU_IFMA. Constant time: no branch or
// address depends on the operands.
#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_rsa.h"

namespace {

constexpr u32 kDigits = 20;  // 52-bit digits of a 1024-bit number (1040 bits)
constexpr u32 kLimbs = 16;   // 64-bit limbs of the same number
constexpr u64 kMask52 = ((u64)1 << 52) - 1;
constexpr u32 kWindow = 5;
constexpr u32 kTable = 1u << kWindow;

inline u64 value_barrier(u64 v) {
  volatile u64 x = v;
  return x;
}

void to_digits(u64 out[kDigits], const u64 in[kLimbs]) {
  for (u32 i = 0; i < kDigits; i++) {
    u32 bit = 52 * i, limb = bit / 64, shift = bit % 64;
    u64 v = limb < kLimbs ? in[limb] >> shift : 0;
    if (shift > 12 && limb + 1 < kLimbs) v |= in[limb + 1] << (64 - shift);
    out[i] = v & kMask52;
  }
}

// Normalized digits (each below 2^52) of a number below 2^1024 back to limbs.
void from_digits(u64 out[kLimbs], const u64 in[kDigits]) {
  for (u32 l = 0; l < kLimbs; l++) {
    u32 bit = 64 * l, digit = bit / 52, shift = bit % 52;
    u64 v = in[digit] >> shift;
    if (digit + 1 < kDigits) v |= in[digit + 1] << (52 - shift);
    if (shift > 40 && digit + 2 < kDigits) v |= in[digit + 2] << (104 - shift);
    out[l] = v;
  }
}

// One half's operands of a product: a (in registers), the digits of b, the modulus and -m^-1 mod 2^52.
struct AmmHalf {
  __m256i a[5], m[5], r[5];
  const u64* b;
  u64 k0;
};

__attribute__((always_inline)) inline void amm_load(AmmHalf* h, const u64* a, const u64* b, const u64* m, u64 k0) {
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) {
    h->a[k] = _mm256_loadu_si256((const __m256i*)(a + 4 * k));
    h->m[k] = _mm256_loadu_si256((const __m256i*)(m + 4 * k));
    h->r[k] = _mm256_setzero_si256();
  }
  h->b = b;
  h->k0 = k0;
}

// One digit step: r = (r + a b_i + y m) / 2^52 with y making the low digit vanish. The low halves
// of the products go in before the one-digit shift, the high halves after it.
__attribute__((always_inline)) inline void amm_step(AmmHalf* h, u32 i) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i bi = _mm256_set1_epi64x((i64)h->b[i]);
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) h->r[k] = _mm256_madd52lo_epu64(h->r[k], h->a[k], bi);
  u64 low = (u64)_mm_cvtsi128_si64(_mm256_castsi256_si128(h->r[0]));
  __m256i y = _mm256_set1_epi64x((i64)((low * h->k0) & kMask52));
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) h->r[k] = _mm256_madd52lo_epu64(h->r[k], h->m[k], y);
  u64 carry = (u64)_mm_cvtsi128_si64(_mm256_castsi256_si128(h->r[0])) >> 52;
#pragma GCC unroll 4
  for (u32 k = 0; k < 4; k++) h->r[k] = _mm256_alignr_epi64(h->r[k + 1], h->r[k], 1);
  h->r[4] = _mm256_alignr_epi64(zero, h->r[4], 1);
  h->r[0] = _mm256_add_epi64(h->r[0], _mm256_set_epi64x(0, 0, 0, (i64)carry));
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) {
    h->r[k] = _mm256_madd52hi_epu64(h->r[k], h->a[k], bi);
    h->r[k] = _mm256_madd52hi_epu64(h->r[k], h->m[k], y);
  }
}

// The lanes' carries into normalized digits; the result is below 2m < 2^1040, so nothing is left.
__attribute__((always_inline)) inline void amm_store(const AmmHalf* h, u64* out) {
  alignas(32) u64 t[kDigits];
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) _mm256_store_si256((__m256i*)(t + 4 * k), h->r[k]);
  u64 carry = 0;
  for (u32 j = 0; j < kDigits; j++) {
    u64 v = t[j] + carry;
    out[j] = v & kMask52;
    carry = v >> 52;
  }
}

// Both halves' a b R^-1 (almost: below 2m for a, b below 2m). Outputs may alias inputs.
void amm_pair(u64* out_p, const u64* a_p, const u64* b_p, const u64* m_p, u64 k_p, u64* out_q, const u64* a_q,
              const u64* b_q, const u64* m_q, u64 k_q) {
  AmmHalf p, q;
  amm_load(&p, a_p, b_p, m_p, k_p);
  amm_load(&q, a_q, b_q, m_q, k_q);
  for (u32 i = 0; i < kDigits; i++) {
    amm_step(&p, i);
    amm_step(&q, i);
  }
  amm_store(&p, out_p);
  amm_store(&q, out_q);
}

// x - m when x >= m, else x (16 limbs), without a branch on the values.
void cond_sub(u64* x, const u64* m) {
  u64 s[kLimbs], borrow = 0;
  for (u32 i = 0; i < kLimbs; i++) {
    unsigned __int128 d = (unsigned __int128)x[i] - m[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  u64 keep_x = value_barrier(0 - borrow);
  for (u32 i = 0; i < kLimbs; i++) x[i] = (x[i] & keep_x) | (s[i] & ~keep_x);
  crypto_zero(s, sizeof(s));
}

// The window of exponent bits at bit (past the exponent's 1024 bits: zeros).
u64 window_digit(const u64* exponent, u32 bit) {
  u32 limb = bit / 64, shift = bit % 64;
  u64 digit = exponent[limb] >> shift;
  if (shift + kWindow > 64 && limb + 1 < kLimbs) digit |= exponent[limb + 1] << (64 - shift);
  return digit & (kTable - 1);
}

// The table entry of digit, every entry read (five vectors of four digits per entry).
void table_pick(u64 out[kDigits], const u64 (*table)[kDigits], u64 digit) {
  __m256i v[5];
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) v[k] = _mm256_setzero_si256();
  for (u64 e = 0; e < kTable; e++) {
    __m256i mask = _mm256_set1_epi64x((i64)value_barrier(0 - (1 & (((e ^ digit) - 1) >> 63))));
#pragma GCC unroll 5
    for (u32 k = 0; k < 5; k++)
      v[k] = _mm256_or_si256(v[k], _mm256_and_si256(mask, _mm256_load_si256((const __m256i*)(table[e] + 4 * k))));
  }
#pragma GCC unroll 5
  for (u32 k = 0; k < 5; k++) _mm256_store_si256((__m256i*)(out + 4 * k), v[k]);
}

struct ExpHalf {
  alignas(32) u64 m[kDigits];
  alignas(32) u64 rr[kDigits];
  alignas(32) u64 base[kDigits];
  alignas(32) u64 table[kTable][kDigits];
  alignas(32) u64 acc[kDigits];
  alignas(32) u64 pick[kDigits];
  u64 k0;
};

}  // namespace

void rsa_exp_pair_ifma(u64* out_p, const u64* base_p, const u64* exp_p, const u64* p, const u64* rr_p, u64 p0,
                       u64* out_q, const u64* base_q, const u64* exp_q, const u64* q, const u64* rr_q, u64 q0) {
  ExpHalf h[2];
  alignas(32) u64 one[kDigits] = {1};
  const u64* bases[2] = {base_p, base_q};
  const u64* moduli[2] = {p, q};
  const u64* rrs[2] = {rr_p, rr_q};
  const u64 k0s[2] = {p0 & kMask52, q0 & kMask52};
  for (u32 s = 0; s < 2; s++) {
    to_digits(h[s].m, moduli[s]);
    to_digits(h[s].rr, rrs[s]);
    to_digits(h[s].base, bases[s]);
    h[s].k0 = k0s[s];
  }
  ExpHalf &a = h[0], &b = h[1];
  amm_pair(a.table[0], one, a.rr, a.m, a.k0, b.table[0], one, b.rr, b.m, b.k0);
  amm_pair(a.table[1], a.base, a.rr, a.m, a.k0, b.table[1], b.base, b.rr, b.m, b.k0);
  for (u32 i = 2; i < kTable; i++) {
    const u32 x = i % 2 == 0 ? i / 2 : i - 1, y = i % 2 == 0 ? i / 2 : 1;
    amm_pair(a.table[i], a.table[x], a.table[y], a.m, a.k0, b.table[i], b.table[x], b.table[y], b.m, b.k0);
  }
  memcpy(a.acc, a.table[0], sizeof(a.acc));
  memcpy(b.acc, b.table[0], sizeof(b.acc));
  const u32 windows = (64 * kLimbs + kWindow - 1) / kWindow;
  for (u32 w = windows; w-- > 0;) {
    for (u32 s = 0; s < kWindow; s++) amm_pair(a.acc, a.acc, a.acc, a.m, a.k0, b.acc, b.acc, b.acc, b.m, b.k0);
    table_pick(a.pick, a.table, window_digit(exp_p, kWindow * w));
    table_pick(b.pick, b.table, window_digit(exp_q, kWindow * w));
    amm_pair(a.acc, a.acc, a.pick, a.m, a.k0, b.acc, b.acc, b.pick, b.m, b.k0);
  }
  // Out of the Montgomery form: at most m, then fully reduced.
  amm_pair(a.acc, a.acc, one, a.m, a.k0, b.acc, b.acc, one, b.m, b.k0);
  from_digits(out_p, a.acc);
  from_digits(out_q, b.acc);
  cond_sub(out_p, p);
  cond_sub(out_q, q);
  crypto_zero(h, sizeof(h));
}
