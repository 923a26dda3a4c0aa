// Band shape coding (RFC 6716 section 4.3.4) and denormalisation (section 4.3.6).
#include "lib/codec/opus/celt_bands.h"

#include <float.h>
#include <math.h>
#include <string.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include "lib/base/base_arena.h"
#include "lib/codec/opus/opus_range.h"

// Codes the unit-energy shapes of the bands: celt_quant_bands walks them upward, gives each a
// share of the remaining bits and hands it to the mono or stereo coder. Those reshape the
// time/frequency layout, split the band recursively by a coded angle and end in pulse vectors
// written as one integer. Encoder and decoder share this path through CeltBandContext, whose range
// coder, bits_left and seed must advance identically on both sides, so the integer arithmetic here
// decides how the stream is parsed. Decoded shapes are kept as history for folding into later
// bands without pulses; celt_bands_to_spectrum finally applies the band energies.
static const i32 celt_spread_factors[3] = {15, 10, 5};
// Entry i is 16384 * 2^(i/8), the fractional part of a power of two for a bit count held in
// eighths.
static const i16 celt_angle_res_table[8] = {16384, 17866, 19483, 21247, 23170, 25267, 27554, 30048};
// Merges neighbouring block flags: output bit 0 is set if input bit 0 or 1 is, output bit 1 if
// input bit 2 or 3 is. For example 0b0100 gives 0b10.
static const u8 celt_mask_merge_table[16] = {0, 1, 1, 1, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3};
// The reverse direction of the merge: each of four flags is copied to two neighbouring bits, so
// 0b0010 becomes 0b1100.
static const u8 celt_mask_split_table[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                             0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};
// Block permutations for 2, 4, 8 and 16 blocks laid end to end. The one for a given stride starts
// at index stride - 2, so stride 4 reads {3, 0, 2, 1}.
static const i32 celt_hadamard_order[30] = {1, 0, 3, 0, 2, 1, 7, 0, 4, 3, 6, 1, 5, 2, 15,
                                            0, 8, 7, 12, 3, 11, 4, 14, 1, 9, 6, 13, 2, 10, 5};

static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }
// Number of significant bits: 0 for 0, 1 for 1, 4 for 8. The zero test is needed because
// __builtin_clz is undefined for 0.
static inline i32 celt_ilog(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }
// Rounded Q15 product. Both operands are cut to 16 bits first, so a value of 32768 would turn
// negative; callers have to keep their arguments within i16.
static inline i32 frac_mul16(i32 a, i32 b) { return (16384 + (i32)(i16)a * (i32)(i16)b) >> 15; }

// The scalar and vector paths group the partial sums differently, so their results can differ in
// the last bits. The value feeds only float decisions and scaling, not the integer arithmetic that
// the stream depends on.
f32 celt_inner_product(const f32* x, const f32* y, i32 n) {
  i32 i = 0;
#ifdef __SSE__
  // Eight partial sums in two vectors (two independent additions per step).
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    b = _mm_add_ps(b, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(y + i + 4)));
  }
  // At most one group of four is left after the loop above; the remaining zero to three products
  // are added one by one below.
  if (i + 4 <= n) {
    a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    i += 4;
  }
  a = _mm_add_ps(a, b);
  f32 lanes[4];
  _mm_storeu_ps(lanes, a);
  f32 s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
  f32 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  f32 s = (s0 + s1) + (s2 + s3);
#endif
  for (; i < n; i++) s += x[i] * y[i];
  return s;
}

// ---------------------------------------------------------------------------------------------
// Bit-exact integer functions

i32 celt_exact_cos(i32 x) {
  i32 tmp = (4096 + x * x) >> 13;
  i32 x2 = tmp;
  x2 = (32767 - x2) + frac_mul16(x2, (-7651 + frac_mul16(x2, (8277 + frac_mul16(-626, x2)))));
  return 1 + x2;
}

// log2(isin / icos) in units of 1/2048. Both inputs must be positive and below 32768: they are
// shifted up to exactly 15 bits, the difference in length gives the whole octaves and a quadratic
// gives each fraction. With isin twice icos the fractions cancel and the result is 2048.
i32 celt_exact_log2_tan(i32 isin, i32 icos) {
  i32 ls = celt_ilog((u32)isin);
  i32 lc = celt_ilog((u32)icos);
  icos <<= 15 - lc;
  isin <<= 15 - ls;
  return (ls - lc) * (1 << 11) + frac_mul16(isin, frac_mul16(isin, -2597) + 7932) -
         frac_mul16(icos, frac_mul16(icos, -2597) + 7932);
}

// Floor of the square root, one result bit per round from the top. v holds what remains after
// subtracting g * g, and t is the cost of adding b to g, (g + b)^2 - g^2. For 10: b = 2 costs 4
// and leaves 6, b = 1 costs 5 and leaves 1, so the result is 3.
u32 celt_int_sqrt(u32 v) {
  // Zero has no top bit, so the shift computed below would be negative.
  if (v == 0) return 0;
  i32 shift = (celt_ilog(v) - 1) >> 1;
  u32 b = 1u << shift;
  u32 g = 0;
  do {
    u32 t = ((g << 1) + b) << shift;
    if (t <= v) {
      g += b;
      v -= t;
    }
    b >>= 1;
    shift--;
  } while (shift >= 0);
  return g;
}

// ---------------------------------------------------------------------------------------------
// PVQ codewords

f32 celt_pvq_decode_codeword(i32 n, i32 k, u32 i, i32* y) {
  f32 yy = 0;
  while (n > 2) {
    u32 p;
    i32 s, k0, val;
    if (k >= n) {
      // Many pulses: row n holds U(n, m) for every m >= n.
      const u32* row = celt_pvq_row(n);
      p = row[k + 1];
      // s is 0 or -1, which makes the subtraction below conditional without a branch; (v + s) ^ s
      // later negates v when s is -1.
      s = -(i32)(i >= p);
      i -= p & (u32)s;
      k0 = k;
      u32 q = row[n];
      // If even U(n, n) exceeds i, the remaining k is below n, where row n has no entries by the
      // rule above; the search then uses the symmetry and reads U(k, n) instead.
      if (q > i) {
        k = n;
        do p = celt_pvq_row(--k)[n];
        while (p > i);
      } else {
        for (p = row[k]; p > i; p = row[k]) k--;
      }
      i -= p;
      val = (k0 - k + s) ^ s;
    } else {
      // Many dimensions: U(k, n) with k < n is row k at n.
      p = celt_pvq_row(k)[n];
      u32 q = celt_pvq_row(k + 1)[n];
      // Indices in [U(k, n), U(k + 1, n)) are those with no pulse at this position, so k stays as
      // it is and the search is skipped.
      if (p <= i && i < q) {
        i -= p;
        val = 0;
      } else {
        s = -(i32)(i >= q);
        i -= q & (u32)s;
        k0 = k;
        do p = celt_pvq_row(--k)[n];
        while (p > i);
        i -= p;
        val = (k0 - k + s) ^ s;
      }
    }
    *y++ = val;
    yy += (f32)(val * val);
    n--;
  }
  // Two positions are left, where the table has closed forms: U(2, k + 1) = 2k + 1 and U(2, k) =
  // 2k - 1 for k > 0. No lookup or search is needed.
  u32 p = 2 * (u32)k + 1;
  i32 s = -(i32)(i >= p);
  i -= p & (u32)s;
  i32 k0 = k;
  k = (i32)((i + 1) >> 1);
  if (k) i -= 2 * (u32)k - 1;
  i32 val = (k0 - k + s) ^ s;
  *y++ = val;
  yy += (f32)(val * val);
  // For the last position i has come down to 0 or 1 and is just the sign; its magnitude is the k
  // pulses still left.
  s = -(i32)i;
  val = (k + s) ^ s;
  *y = val;
  yy += (f32)(val * val);
  return yy;
}

// The sign term is looked up for every position and masked (signs are as often negative as not,
// so a branch on them is mispredicted half the time); the entry is one a vector with that sign
// negative would use, so it is always inside the table.
u32 celt_pvq_encode_codeword(const i32* y, i32 n) {
  i32 j = n - 1;
  u32 i = y[j] < 0;
  i32 k = abs(y[j]);
  do {
    j--;
    i += celt_pvq_u(n - j, k);
    k += abs(y[j]);
    i += celt_pvq_u(n - j, k + 1) & (0u - (u32)(y[j] < 0));
  } while (j > 0);
  return i;
}

// Rotates the pairs (i, i + stride) in place, upward and then back down, so a single pulse is
// smeared along the band. Each step works on a value its predecessor has just changed, so the
// order of the pairs is part of the result. With c^2 + s^2 = 1 the energy is kept.
static void celt_spread_rotation_pass(f32* X, i32 len, i32 stride, f32 c, f32 s) {
  f32* xp = X;
  f32 ms = -s;
  for (i32 i = 0; i < len - stride; i++) {
    f32 x1 = xp[0], x2 = xp[stride];
    xp[stride] = c * x2 + s * x1;
    *xp++ = c * x1 + ms * x2;
  }
  // The way back starts one stride lower, because the topmost pairs have already had their single
  // turn at the end of the upward sweep.
  xp = &X[len - 2 * stride - 1];
  for (i32 i = len - 2 * stride - 1; i >= 0; i--) {
    f32 x1 = xp[0], x2 = xp[stride];
    xp[stride] = c * x2 + s * x1;
    *xp-- = c * x1 + ms * x2;
  }
}

// y[i] = u[i] + a * y[i - 1] (y[-1] = y0), eight at a time: within a vector the recurrence is
// unrolled (two shifted additions), the upper vector takes the lower one's last partial sum, and
// from one group of eight to the next only the last value carries (one multiply and one add).
void celt_first_order_scan(const f32* u, f32* y, i32 m, f32 a, f32 y0) {
  i32 i = 0;
  f32 prev = y0;
#ifdef __SSE2__
  if (m >= 8) {
    const f32 a2 = a * a, a4 = a2 * a2;
    const __m128 va = _mm_set1_ps(a), va2 = _mm_set1_ps(a2);
    // Weights of the carried value: it reaches the four lanes of lo as a^1 to a^4 and those of hi
    // as a^5 to a^8.
    const __m128 pow_lo = _mm_setr_ps(a, a2, a2 * a, a4);
    const __m128 pow_hi = _mm_mul_ps(pow_lo, _mm_set1_ps(a4));
    // Solves the recurrence inside one vector as if nothing came before: the first step adds a
    // times the lane below, the second a^2 times the lane two below, so lane 3 ends as u3 + a u2 +
    // a^2 u1 + a^3 u0.
    auto within = [&](__m128 p) {
      p = _mm_add_ps(p, _mm_mul_ps(va, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(p), 4))));
      return _mm_add_ps(p, _mm_mul_ps(va2, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(p), 8))));
    };
    __m128 vprev = _mm_set1_ps(y0);
    for (; i + 8 <= m; i += 8) {
      __m128 lo = within(_mm_loadu_ps(u + i));
      __m128 hi = within(_mm_loadu_ps(u + i + 4));
      // hi must take the top lane of lo before vprev is added to lo. pow_hi already brings the
      // carried value into hi, which would otherwise count it twice.
      hi = _mm_add_ps(hi, _mm_mul_ps(pow_lo, _mm_shuffle_ps(lo, lo, 0xFF)));
      lo = _mm_add_ps(lo, _mm_mul_ps(pow_lo, vprev));
      hi = _mm_add_ps(hi, _mm_mul_ps(pow_hi, vprev));
      _mm_storeu_ps(y + i, lo);
      _mm_storeu_ps(y + i + 4, hi);
      vprev = _mm_shuffle_ps(hi, hi, 0xFF);
    }
    prev = _mm_cvtss_f32(vprev);
  }
#endif
  for (; i < m; i++) prev = y[i] = u[i] + a * prev;
}

// The same result as celt_spread_rotation_pass with a stride of one (up to rounding), for the
// encoder's forward rotation: each sweep is a first-order recurrence, solved by
// celt_first_order_scan instead of one dependent multiply-add per coefficient.
static void celt_spread_rotation_pass_unit(f32* X, i32 n, f32 c, f32 s) {
  enum { MAX_N = 256 };
  // Short blocks gain nothing from the vector scan, and longer ones would overrun the stack
  // buffers; both take the plain pass.
  if (n < 8 || n > MAX_N) {
    celt_spread_rotation_pass(X, n, 1, c, s);
    return;
  }
  f32 u[MAX_N], Y[MAX_N], F[MAX_N], R[MAX_N];
  // Forward sweep: Y[i] = c X[i] + s Y[i - 1], then F[i] = c Y[i] - s X[i + 1].
  for (i32 i = 1; i < n; i++) u[i - 1] = c * X[i];
  Y[0] = X[0];
  celt_first_order_scan(u, Y + 1, n - 1, s, X[0]);
  for (i32 i = 0; i < n - 1; i++) F[i] = c * Y[i] - s * X[i + 1];
  F[n - 1] = Y[n - 1];
  // Backward sweep: Z[i] = c F[i] - s Z[i + 1] from Z[n - 2] = F[n - 2], kept reversed in R
  // (R[k] = Z[n - 3 - k]).
  for (i32 k = 0; k < n - 2; k++) u[k] = c * F[n - 3 - k];
  celt_first_order_scan(u, R, n - 2, -s, F[n - 2]);
  // X is written only now, since the forward sweep read its old values. The final X[j] combines
  // Z[j] with F[j - 1], the last rotation that touches that bin.
  X[0] = R[n - 3];
  for (i32 j = 1; j < n - 2; j++) X[j] = c * R[n - 3 - j] + s * F[j - 1];
  X[n - 2] = c * F[n - 2] + s * F[n - 3];
  X[n - 1] = F[n - 1];
}

// Spreads the pulses before the search (dir > 0) or undoes that after decoding (dir < 0),
// separately in each of the stride blocks. The angle shrinks with the pulse density: len 16, K 2
// and factor 5 give a gain of 16/26 and theta of about 0.30. Bands with 2K >= len are left alone.
// Both ends must pass the same K, stride and spread.
void celt_spread_rotation(f32* X, i32 len, i32 dir, i32 stride, i32 K, i32 spread) {
  if (2 * K >= len || spread == CELT_SPREAD_NONE) return;
  i32 factor = celt_spread_factors[spread - 1];
  f32 gain = (f32)len / (f32)(len + factor * K);
  f32 theta = 0.7853982f * gain * gain;
  f32 c = cosf(theta);
  // cos(pi/2 - theta), which is sin(theta).
  f32 s = cosf(1.5707964f - theta);
  i32 stride2 = 0;
  // With at least 8 bins per block a second, wider rotation is added, whose step is about sqrt(len
  // / stride) rounded to nearest: 16 bins in one block give 4.
  if (len >= 8 * stride) {
    stride2 = 1;
    while ((stride2 * stride2 + stride2) * stride + (stride >> 2) < len) stride2++;
  }
  len /= stride;
  for (i32 i = 0; i < stride; i++) {
    // The inverse runs the two passes in the opposite order with the signs of the sines changed. A
    // pass reads the same backwards, apart from top pairs that share no bins, so negating the
    // angle is enough to undo it.
    if (dir < 0) {
      if (stride2) celt_spread_rotation_pass(X + i * len, len, stride2, s, c);
      celt_spread_rotation_pass(X + i * len, len, 1, c, s);
    } else {
      celt_spread_rotation_pass_unit(X + i * len, len, c, -s);
      if (stride2) celt_spread_rotation_pass(X + i * len, len, stride2, s, -c);
    }
  }
}

// One bit per short block, set when the block received a pulse; y must hold the blocks end to end.
// With N = 8, B = 4 and a single pulse at y[5], block 2 is hit and the mask is 0b100. A single
// block reports 1 without looking at y.
u32 celt_collapse_mask(const i32* y, i32 N, i32 B) {
  if (B <= 1) return 1;
  i32 N0 = N / B;
  u32 mask = 0;
  for (i32 i = 0; i < B; i++) {
    i32 any = 0;
    for (i32 j = 0; j < N0; j++) any |= y[i * N0 + j];
    mask |= (u32)(any != 0) << i;
  }
  return mask;
}

// The position where one more pulse raises the correlation most: the largest (xy + X[j])^2 /
// (yy + y[j]), the first such position on ties. X and y are padded to a multiple of four with
// entries that never win (X 0, y the largest float). The quotients go to q while two vectors keep
// running maxima (no compare-and-blend chain from one position to the next); a second pass finds
// the first position holding the maximum.
static i32 celt_pulse_best(const f32* X, const f32* y, f32* q, i32 N, f32 xy, f32 yy) {
#ifdef __SSE4_1__
  const i32 n4 = (N + 3) & ~3;
  const __m128 vxy = _mm_set1_ps(xy), vyy = _mm_set1_ps(yy);
  __m128 m0 = _mm_setzero_ps(), m1 = m0;
  i32 k = 0;
  for (; k + 8 <= n4; k += 8) {
    __m128 r0 = _mm_add_ps(vxy, _mm_load_ps(X + k)), r1 = _mm_add_ps(vxy, _mm_load_ps(X + k + 4));
    __m128 q0 = _mm_div_ps(_mm_mul_ps(r0, r0), _mm_add_ps(vyy, _mm_load_ps(y + k)));
    __m128 q1 = _mm_div_ps(_mm_mul_ps(r1, r1), _mm_add_ps(vyy, _mm_load_ps(y + k + 4)));
    _mm_store_ps(q + k, q0);
    _mm_store_ps(q + k + 4, q1);
    m0 = _mm_max_ps(m0, q0);
    m1 = _mm_max_ps(m1, q1);
  }
  if (k < n4) {
    __m128 r0 = _mm_add_ps(vxy, _mm_load_ps(X + k));
    __m128 q0 = _mm_div_ps(_mm_mul_ps(r0, r0), _mm_add_ps(vyy, _mm_load_ps(y + k)));
    _mm_store_ps(q + k, q0);
    m0 = _mm_max_ps(m0, q0);
  }
  // Folds the eight running maxima into one value and copies it to the four lanes, ready for the
  // comparison below.
  m0 = _mm_max_ps(m0, m1);
  m0 = _mm_max_ps(m0, _mm_shuffle_ps(m0, m0, 0x4E));
  m0 = _mm_max_ps(m0, _mm_shuffle_ps(m0, m0, 0xB1));
  // Where the maximum sits, as one bit per position (no branch on where it was found).
  for (k = 0; k < n4; k += 32) {
    u32 hits = 0;
    // Exact float equality works here because the maximum is one of the stored quotients, not a
    // recomputed value. The lowest set bit is the first position, which settles ties in favour of
    // the lower index.
    for (i32 j = k; j < n4 && j < k + 32; j += 4)
      hits |= (u32)_mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(q + j), m0)) << (j - k);
    if (hits) {
      i32 j = k + __builtin_ctz(hits);
      return j < N ? j : 0;
    }
  }
  return 0;  // no finite maximum (a NaN input): the first position
#else
  i32 best = 0;
  // Starting below zero lets the first position win even when its quotient is 0.
  f32 best_q = -1.f;
  for (i32 j = 0; j < N; j++) {
    f32 r = xy + X[j];
    f32 v = r * r / (yy + y[j]);
    q[j] = v;
    if (v > best_q) {
      best_q = v;
      best = j;
    }
  }
  return best;
#endif
}

// X leaves with its magnitudes (all on bin 0 when the band had no usable energy), as the shape
// search saw them.
f32 celt_pulse_search(Arena* arena, f32* X, i32* iy, i32 K, i32 N) {
#ifdef __SSE4_1__
  // Four bins at a time over copies padded to a multiple of four (padding: X 0, y the largest
  // float, so it never wins a pulse and adds nothing to the sums).
  const i32 n4 = (N + 3) & ~3;
  f32* ax = (f32*)arena_alloc(arena, sizeof(f32) * 3 * n4, 16, 0);
  f32* y = ax + n4;
  f32* q = y + n4;
  __m128i* neg = (__m128i*)arena_alloc(arena, sizeof(__m128i) * (n4 >> 2), 16, 0);
  memcpy(ax, X, sizeof(f32) * N);
  for (i32 j = N; j < n4; j++) ax[j] = 0;
  const __m128 sign_bit = _mm_set1_ps(-0.f);
  __m128 vsum = _mm_setzero_ps();
  for (i32 k = 0; k < n4; k += 4) {
    __m128 v = _mm_load_ps(ax + k);
    // Remembers the signs as masks of 0 or -1 before the magnitudes replace the values.
    neg[k >> 2] = _mm_castps_si128(_mm_cmplt_ps(v, _mm_setzero_ps()));
    v = _mm_andnot_ps(sign_bit, v);
    _mm_store_ps(ax + k, v);
    vsum = _mm_add_ps(vsum, v);
  }
  f32 xy = 0, yy = 0;
  i32 left = K;
  // With many pulses most are placed at once. The scale (K + 0.8) / sum makes the rounded-down
  // counts add up to at most K. For magnitudes 0.8, 0.4, 0.2, 0.4 and K = 3 the scale is 2.11,
  // giving 1, 0, 0, 0; the search then adds pulses to bins 1 and 3.
  if (K > (N >> 1)) {
    // Projection onto the pyramid, rounded down, before the pulse-by-pulse search.
    f32 lanes[4];
    _mm_storeu_ps(lanes, vsum);
    f32 sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    // Written as a negated range so that a NaN sum also lands here. The band is then replaced by a
    // single unit bin, which keeps the scale finite.
    if (!(sum > 1e-15f && sum < 64.f)) {
      ax[0] = 1.f;
      for (i32 j = 1; j < N; j++) ax[j] = 0;
      sum = 1.f;
    }
    const __m128 r = _mm_set1_ps(((f32)K + 0.8f) / sum);
    __m128 vxy = _mm_setzero_ps(), vyy = _mm_setzero_ps();
    __m128i vn = _mm_setzero_si128();
    for (i32 k = 0; k < n4; k += 4) {
      __m128 a = _mm_load_ps(ax + k);
      __m128 f = _mm_floor_ps(_mm_mul_ps(r, a));
      __m128i fi = _mm_cvttps_epi32(f);
      _mm_storeu_si128((__m128i*)(iy + k), fi);
      vn = _mm_add_epi32(vn, fi);
      vyy = _mm_add_ps(vyy, _mm_mul_ps(f, f));
      vxy = _mm_add_ps(vxy, _mm_mul_ps(a, f));
      // y holds twice the pulse count, because raising v to v + 1 adds 2v + 1 to the energy.
      _mm_store_ps(y + k, _mm_add_ps(f, f));
    }
    _mm_storeu_ps(lanes, vyy);
    yy = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    _mm_storeu_ps(lanes, vxy);
    xy = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    vn = _mm_add_epi32(vn, _mm_shuffle_epi32(vn, 0x4E));
    vn = _mm_add_epi32(vn, _mm_shuffle_epi32(vn, 0xB1));
    left -= _mm_cvtsi128_si32(vn);
  } else {
    for (i32 k = 0; k < n4; k += 4) {
      _mm_storeu_si128((__m128i*)(iy + k), _mm_setzero_si128());
      _mm_store_ps(y + k, _mm_setzero_ps());
    }
  }
  // Limits the work of the loop below: more leftover pulses than N + 3 go to bin 0 in one step.
  // The energy grows by t^2 + 2vt, and y[0] already is 2v.
  if (left > N + 3) {
    f32 t = (f32)left;
    yy += t * t;
    yy += t * y[0];
    iy[0] += left;
    left = 0;
  }
  if (left > 0) {
    // Has to follow the placement above, which stores zeros in the padding of y.
    for (i32 j = N; j < n4; j++) y[j] = FLT_MAX;
    for (i32 i = 0; i < left; i++) {
      // The 1 of 2v + 1 is the same for each candidate, so it is added before the comparison; the
      // 2v part follows once the bin is chosen.
      yy += 1;
      i32 best = celt_pulse_best(ax, y, q, N, xy, yy);
      xy += ax[best];
      yy += y[best];
      y[best] += 2;
      iy[best]++;
    }
  }
  for (i32 k = 0; k < n4; k += 4) {
    __m128i v = _mm_loadu_si128((const __m128i*)(iy + k));
    __m128i m = _mm_load_si128(neg + (k >> 2));
    // (v ^ m) - m negates v where m is -1 and leaves it alone where m is 0.
    _mm_storeu_si128((__m128i*)(iy + k), _mm_sub_epi32(_mm_xor_si128(v, m), m));
  }
  memcpy(X, ax, sizeof(f32) * N);
  return yy;
#else
  f32* y = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  f32* q = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  i32* signx = (i32*)arena_alloc(arena, sizeof(i32) * N, 16, 0);
  for (i32 j = 0; j < N; j++) {
    signx[j] = X[j] < 0;
    X[j] = fabsf(X[j]);
    iy[j] = 0;
    y[j] = 0;
  }
  f32 xy = 0, yy = 0;
  i32 left = K;
  if (K > (N >> 1)) {
    f32 sum = 0;
    for (i32 j = 0; j < N; j++) sum += X[j];
    if (!(sum > 1e-15f && sum < 64.f)) {
      X[0] = 1.f;
      for (i32 j = 1; j < N; j++) X[j] = 0;
      sum = 1.f;
    }
    f32 r = ((f32)K + 0.8f) / sum;
    // Same projection as the vector path, one bin at a time: the energy and correlation use the
    // plain count before y is doubled.
    for (i32 j = 0; j < N; j++) {
      iy[j] = (i32)floorf(r * X[j]);
      y[j] = (f32)iy[j];
      yy += y[j] * y[j];
      xy += X[j] * y[j];
      y[j] *= 2;
      left -= iy[j];
    }
  }
  if (left > N + 3) {
    f32 t = (f32)left;
    yy += t * t;
    yy += t * y[0];
    iy[0] += left;
    left = 0;
  }
  for (i32 i = 0; i < left; i++) {
    yy += 1;
    i32 best = celt_pulse_best(X, y, q, N, xy, yy);
    xy += X[best];
    yy += y[best];
    y[best] += 2;
    iy[best]++;
  }
  // iy ^ -1 plus 1 is -iy, so bins that were negative get their sign back and the others are
  // unchanged.
  for (i32 j = 0; j < N; j++) iy[j] = (iy[j] ^ -signx[j]) + signx[j];
  return yy;
#endif
}

// Encodes one partition and returns its collapse mask. K must be above 0, or yy would be 0. X is
// used up: rotated, then reduced to magnitudes, and it holds a meaningful shape again only when
// ctx->reconstruct rebuilds it from the pulses.
static u32 celt_pvq_quant(CeltBandContext* ctx, f32* X, i32 N, i32 K, i32 B, f32 gain) {
  // The three extra entries take the whole groups of four that celt_pulse_search writes.
  i32* iy = (i32*)arena_alloc(ctx->arena, sizeof(i32) * (N + 3), 16, 0);
  celt_spread_rotation(X, N, 1, B, K, ctx->spread);
  f32 yy = celt_pulse_search(ctx->arena, X, iy, K, N);
  range_enc_uint(ctx->coder, celt_pvq_encode_codeword(iy, N), celt_pvq_v(N, K));
  if (ctx->reconstruct) {
    // Dividing by the length of the pulse vector makes the norm of the shape equal to gain, as in
    // celt_pvq_dequant.
    f32 g = gain / sqrtf(yy);
    for (i32 j = 0; j < N; j++) X[j] = g * (f32)iy[j];
    celt_spread_rotation(X, N, -1, B, K, ctx->spread);
  }
  return celt_collapse_mask(iy, N, B);
}

// Decoder side of celt_pvq_quant: the size of the codebook for N and K bounds the index, so K must
// match the encoder's. The mask is taken from the pulses, not from the spread-out shape.
static u32 celt_pvq_dequant(CeltBandContext* ctx, f32* X, i32 N, i32 K, i32 B, f32 gain) {
  i32* iy = (i32*)arena_alloc(ctx->arena, sizeof(i32) * N, 16, 0);
  u32 index = range_dec_uint(ctx->coder, celt_pvq_v(N, K));
  f32 yy = celt_pvq_decode_codeword(N, K, index, iy);
  f32 g = gain / sqrtf(yy);
  for (i32 j = 0; j < N; j++) X[j] = g * (f32)iy[j];
  celt_spread_rotation(X, N, -1, B, K, ctx->spread);
  return celt_collapse_mask(iy, N, B);
}

// ---------------------------------------------------------------------------------------------
// Stereo helpers

static i32 celt_stereo_angle(const f32* X, const f32* Y, i32 stereo, i32 N) {
  f32 emid = 0, eside = 0;
  if (stereo) {
    for (i32 i = 0; i < N; i++) {
      f32 m = X[i] + Y[i], s = X[i] - Y[i];
      emid += m * m;
      eside += s * s;
    }
  } else {
    emid = celt_inner_product(X, X, N);
    eside = celt_inner_product(Y, Y, N);
  }
  if (emid + eside < 1e-18f) return 0;
  f32 m = sqrtf(emid), s = sqrtf(eside);
  const f32 K = 683565275.58f;  // 2^30 * 2 / pi
  f32 t, v;
  // The polynomial is used only for ratios up to 1, so the larger value goes below the line and
  // the angle is mirrored at the quarter turn afterwards. This also keeps the divisor above zero.
  i32 flip = !(m > s);
  t = flip ? m / s : s / m;
  f32 z = t * t;
  f32 P = -0.3333166f +
          z * (0.19962704f + z * (-0.13976583f + z * (0.097942345f + z * (-0.05777359f + z * (0.023040136f - 0.004355406f * z)))));
  v = K * (t + t * z * P);
  if (flip) v = 1073741824.f - v;
  return (i32)floorf(v + 0.5f);
}

// Orthonormal rotation in place, so the total energy stays the same. The side is right minus left;
// celt_mid_side_to_lr relies on that sign when it forms left as mid - side.
static void celt_lr_to_mid_side(f32* X, f32* Y, i32 N) {
  for (i32 j = 0; j < N; j++) {
    f32 l = 0.70710677f * X[j], r = 0.70710677f * Y[j];
    X[j] = l + r;
    Y[j] = r - l;
  }
}

// Expects X with unit norm and Y already scaled by the side gain. The energies of mid * X - Y and
// mid * X + Y follow from the two inner products, and each channel is brought back to unit norm,
// since the band energies are applied separately.
static void celt_mid_side_to_lr(f32* X, f32* Y, f32 mid, i32 N) {
  f32 xp = celt_inner_product(Y, X, N);
  f32 side = celt_inner_product(Y, Y, N);
  xp = mid * xp;
  f32 mid2 = mid;
  f32 el = mid2 * mid2 + side - 2 * xp;
  f32 er = mid2 * mid2 + side + 2 * xp;
  // One channel has almost cancelled and its normalising factor would blow up, so both channels
  // get the mid shape.
  if (er < 6e-4f || el < 6e-4f) {
    memcpy(Y, X, sizeof(f32) * N);
    return;
  }
  f32 lg = 1.f / sqrtf(el);
  f32 rg = 1.f / sqrtf(er);
  for (i32 j = 0; j < N; j++) {
    f32 l = mid * X[j], r = Y[j];
    X[j] = (l - r) * lg;
    Y[j] = (r + l) * rg;
  }
}

// Reduces a pair to one shape in X, each channel weighted by its share of the amplitude. The
// second channel's amplitudes start 21 entries after the first's. The small constants keep the
// division finite when both are 0.
static void celt_intensity_mix(const CeltBandContext* ctx, f32* X, const f32* Y, i32 N) {
  i32 i = ctx->band;
  f32 l = ctx->band_amplitudes[i], r = ctx->band_amplitudes[21 + i];
  f32 n = sqrtf(l * l + 1e-15f + r * r) + 1e-15f;
  f32 a1 = l / n, a2 = r / n;
  for (i32 j = 0; j < N; j++) X[j] = a2 * Y[j] + a1 * X[j];
}

// Gathers interleaved bins so that each block lies contiguously; a later cut in half then
// separates earlier from later blocks. With hadamard set, stride must be 2, 4, 8 or 16, the sizes
// the order table covers, and the blocks are also permuted. celt_blocks_to_freq_order undoes it
// with the same arguments.
static void celt_blocks_to_time_order(Arena* arena, f32* X, i32 N0, i32 stride, i32 hadamard) {
  i32 N = N0 * stride;
  f32* tmp = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  if (hadamard) {
    const i32* order = celt_hadamard_order + stride - 2;
    for (i32 i = 0; i < stride; i++)
      for (i32 j = 0; j < N0; j++) tmp[order[i] * N0 + j] = X[j * stride + i];
  } else {
    for (i32 i = 0; i < stride; i++)
      for (i32 j = 0; j < N0; j++) tmp[i * N0 + j] = X[j * stride + i];
  }
  memcpy(X, tmp, sizeof(f32) * N);
}

static void celt_blocks_to_freq_order(Arena* arena, f32* X, i32 N0, i32 stride, i32 hadamard) {
  i32 N = N0 * stride;
  f32* tmp = (f32*)arena_alloc(arena, sizeof(f32) * N, 16, 0);
  if (hadamard) {
    const i32* order = celt_hadamard_order + stride - 2;
    for (i32 i = 0; i < stride; i++)
      for (i32 j = 0; j < N0; j++) tmp[j * stride + i] = X[order[i] * N0 + j];
  } else {
    for (i32 i = 0; i < stride; i++)
      for (i32 j = 0; j < N0; j++) tmp[j * stride + i] = X[i * N0 + j];
  }
  memcpy(X, tmp, sizeof(f32) * N);
}

// ---------------------------------------------------------------------------------------------
// Splits

static i32 celt_split_levels(i32 N, i32 b, i32 offset, i32 pulse_cap, i32 stereo) {
  i32 n2 = 2 * N - 1;
  if (stereo && N == 2) n2--;
  i32 qb = (b + n2 * offset) / n2;
  // Keeps back pulse_cap and four whole bits for the shapes; the next line caps the angle itself
  // at 8 bits, or 256 steps.
  qb = imin(b - pulse_cap - (4 << CELT_BITRES), qb);
  qb = imin(8 << CELT_BITRES, qb);
  if (qb < (1 << CELT_BITRES >> 1)) return 1;
  i32 qn = celt_angle_res_table[qb & 7] >> (14 - (qb >> CELT_BITRES));
  return (qn + 1) >> 1 << 1;
}

// Codes how the energy divides between two halves or two channels and derives the gains and bit
// split from it. *b is lowered by the bits spent and *fill loses the flags of a half with no
// energy; ctx->bits_left is left for the caller to reduce by bits_spent. Apart from the estimate,
// both ends compute from the decoded angle only, so they agree exactly.
static CeltSplitResult celt_split_angle(CeltBandContext* ctx, f32* X, f32* Y, i32 N, i32* b, i32 B, i32 B0, i32 LM,
                                        i32 stereo, i32* fill) {
  const CeltConfig* m = ctx->mode;
  i32 i = ctx->band;
  RangeCoder* ec = ctx->coder;
  i32 encode = ctx->encode;
  i32 itheta = 0, inv = 0, imid, iside, delta;
  i32 pulse_cap = m->log_n[i] + LM * (1 << CELT_BITRES);
  i32 offset = (pulse_cap >> 1) - (stereo && N == 2 ? 16 : 4);
  i32 qn = celt_split_levels(N, *b, offset, pulse_cap, stereo);
  // From the intensity band on the channels share one shape, so at most an inversion flag is coded
  // instead of an angle.
  if (stereo && i >= ctx->intensity) qn = 1;
  i32 estimate = 0;
  if (encode) {
    estimate = celt_stereo_angle(X, Y, stereo, N) >> 16;
    itheta = estimate;
  }
  i32 tell = (i32)range_tell_frac(ec);
  if (qn != 1) {
    if (encode) {
      if (!stereo || ctx->angle_rounding == 0) {
        // Nearest of the qn steps, as 16384 stands for a quarter turn.
        itheta = (itheta * qn + 8192) >> 14;
        // If the resulting bias would give one half the whole budget, the angle snaps to that
        // half, so the other gets gain 0 rather than energy without pulses.
        if (!stereo && ctx->guard_split_noise && itheta > 0 && itheta < qn) {
          i32 unq = (i32)((u32)itheta * 16384u / (u32)qn);
          imid = celt_exact_cos(unq);
          iside = celt_exact_cos(16384 - unq);
          delta = frac_mul16((N - 1) << 7, celt_exact_log2_tan(iside, imid));
          if (delta > *b) itheta = qn;
          else if (delta < -*b) itheta = 0;
        }
      } else {
        // The two trials of celt_quant_bands take the step below and the one above. The bias leans
        // away from 45 degrees: qn = 8 and an angle of 5000 give (40000 - 4095) >> 14 = 2, so the
        // trials code 2 and 3. The clamp keeps both within 0 to qn.
        i32 bias = itheta > 8192 ? 32767 / qn : -32767 / qn;
        i32 down = imin(qn - 1, imax(0, (itheta * qn + bias) >> 14));
        itheta = ctx->angle_rounding < 0 ? down : down + 1;
      }
    }
    if (stereo && N > 2) {
      // Steps up to the middle weigh 3, those above it weigh 1, as the side is seldom louder than
      // the mid. For qn = 8 that is 5 * 3 + 4 = 19 in total, and step 6 occupies [16, 17).
      i32 p0 = 3, x = itheta, x0 = qn / 2;
      u32 ft = (u32)(p0 * (x0 + 1) + x0);
      if (encode) {
        range_enc_freq(ec, (u32)(x <= x0 ? p0 * x : (x - 1 - x0) + (x0 + 1) * p0),
                       (u32)(x <= x0 ? p0 * (x + 1) : (x - x0) + (x0 + 1) * p0), ft);
      } else {
        i32 fs = (i32)range_dec_freq(ec, ft);
        if (fs < (x0 + 1) * p0) x = fs / p0;
        else x = x0 + 1 + (fs - (x0 + 1) * p0);
        range_dec_update(ec, (u32)(x <= x0 ? p0 * x : (x - 1 - x0) + (x0 + 1) * p0),
                         (u32)(x <= x0 ? p0 * (x + 1) : (x - x0) + (x0 + 1) * p0), ft);
        itheta = x;
      }
    } else if (B0 > 1 || stereo) {
      if (encode) range_enc_uint(ec, (u32)itheta, (u32)qn + 1);
      else itheta = (i32)range_dec_uint(ec, (u32)qn + 1);
    } else {
      // A triangular distribution for the halves of a long block: the weights rise by one to the
      // middle and fall again. For qn = 4 they are 1, 2, 3, 2, 1, a total of (2 + 1)^2 = 9.
      i32 ft = ((qn >> 1) + 1) * ((qn >> 1) + 1);
      i32 fs, fl;
      if (encode) {
        fs = itheta <= (qn >> 1) ? itheta + 1 : qn + 1 - itheta;
        fl = itheta <= (qn >> 1) ? itheta * (itheta + 1) >> 1 : ft - ((qn + 1 - itheta) * (qn + 2 - itheta) >> 1);
        range_enc_freq(ec, (u32)fl, (u32)(fl + fs), (u32)ft);
      } else {
        i32 fm = (i32)range_dec_freq(ec, (u32)ft);
        // The decoder inverts the triangular sums with an integer square root, from the bottom in
        // the lower part and from the top in the other. With qn = 4, fm = 4 is past 3, so the step
        // is (10 - 5) >> 1 = 2, covering [3, 6).
        if (fm < ((qn >> 1) * ((qn >> 1) + 1) >> 1)) {
          itheta = (i32)(celt_int_sqrt(8 * (u32)fm + 1) - 1) >> 1;
          fs = itheta + 1;
          fl = itheta * (itheta + 1) >> 1;
        } else {
          itheta = (2 * (qn + 1) - (i32)celt_int_sqrt(8 * (u32)(ft - fm - 1) + 1)) >> 1;
          fs = qn + 1 - itheta;
          fl = ft - ((qn + 1 - itheta) * (qn + 2 - itheta) >> 1);
        }
        range_dec_update(ec, (u32)fl, (u32)(fl + fs), (u32)ft);
      }
    }
    // Back to the scale where 16384 is a quarter turn: step 3 of 8 becomes 6144.
    itheta = (i32)((u32)itheta * 16384u / (u32)qn);
    if (encode && stereo) {
      // An angle of 0 leaves no side, so the channels are mixed by amplitude; otherwise they are
      // rotated. This waits until now because the choice depends on the quantised angle.
      if (itheta == 0) celt_intensity_mix(ctx, X, Y, N);
      else celt_lr_to_mid_side(X, Y, N);
    }
  } else if (stereo) {
    if (encode) {
      // An angle over 45 degrees means the difference outweighs the sum. Flipping the second
      // channel keeps the mix from cancelling, and the decoder flips it back.
      inv = estimate > 8192 && !ctx->disable_inversion;
      if (inv)
        for (i32 j = 0; j < N; j++) Y[j] = -Y[j];
      celt_intensity_mix(ctx, X, Y, N);
    }
    // The flag is sent only with more than two bits in both budgets. The decoder makes the same
    // test, so neither expects a flag the other leaves out.
    if (*b > 2 << CELT_BITRES && ctx->bits_left > 2 << CELT_BITRES) {
      if (encode) range_enc_bit(ec, inv, 2);
      else inv = range_dec_bit(ec, 2);
    } else {
      inv = 0;
    }
    if (ctx->disable_inversion) inv = 0;
    itheta = 0;
  }
  i32 qalloc = (i32)range_tell_frac(ec) - tell;
  *b -= qalloc;
  // fill holds B flags for the first half and B for the second. At either end of the range only
  // the flags of the half with energy survive, and the bias is large enough to push the bits to
  // that half.
  if (itheta == 0) {
    imid = 32767;
    iside = 0;
    *fill &= (1 << B) - 1;
    delta = -16384;
  } else if (itheta == 16384) {
    imid = 0;
    iside = 32767;
    *fill &= ((1 << B) - 1) << B;
    delta = 16384;
  } else {
    imid = celt_exact_cos(itheta);
    iside = celt_exact_cos(16384 - itheta);
    // (N - 1) * log2(side / mid) in 1/8 bit. With N = 9 and the side twice as strong: (1024 *
    // 2048) >> 15 = 64, so the side gets 8 bits more than the mid.
    delta = frac_mul16((N - 1) << 7, celt_exact_log2_tan(iside, imid));
  }
  CeltSplitResult r;
  r.inversion = inv;
  r.mid_q15 = imid;
  r.side_q15 = iside;
  r.split_bias = delta;
  r.angle = itheta;
  r.bits_spent = qalloc;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Bands

static u32 celt_code_band_one_bin(CeltBandContext* ctx, f32* X, f32* Y, f32* fold_out) {
  i32 stereo = Y != nullptr;
  f32* x = X;
  for (i32 c = 0; c < 1 + stereo; c++) {
    i32 sign = 0;
    if (ctx->bits_left >= 1 << CELT_BITRES) {
      if (ctx->encode) {
        sign = x[0] < 0;
        range_enc_raw_bits(ctx->coder, (u32)sign, 1);
      } else {
        sign = (i32)range_dec_raw_bits(ctx->coder, 1);
      }
      ctx->bits_left -= 1 << CELT_BITRES;
    }
    if (ctx->reconstruct) x[0] = sign ? -1.f : 1.f;
    x = Y;
  }
  if (fold_out) fold_out[0] = X[0];
  return 1;
}

// Picks the table entry whose cost is nearest to bits; a tie takes the cheaper one. row[0] is the
// last index and the other entries hold cost - 1, hence the decrement and the -1 for zero pulses.
// Six halvings are enough for an index range of up to 64.
static i32 celt_bits_to_pulses(const u8* row, i32 bits) {
  i32 lo = 0, hi = row[0];
  bits--;
  for (i32 i = 0; i < 6; i++) {
    i32 mid = (lo + hi + 1) >> 1;
    if ((i32)row[mid] >= bits) hi = mid;
    else lo = mid;
  }
  if (bits - (lo == 0 ? -1 : (i32)row[lo]) <= (i32)row[hi] - bits) return lo;
  return hi;
}

static inline i32 celt_pulses_to_bits(const u8* row, i32 q) { return q == 0 ? 0 : row[q] + 1; }
// Pulse counts are exact below 16, then coarser with eight values per doubling: q = 16, 17 and 19
// give 16, 18 and 22.
static inline i32 celt_pulse_count(i32 q) { return q < 8 ? q : (8 + (q & 7)) << ((q >> 3) - 1); }

// Codes N bins with b eighths of a bit. A budget beyond the largest codebook is split in two
// halves with a coded angle, recursively; otherwise the bins get pulses, folded history or noise.
// gain is the norm the result should have, multiplied down by mid and side on the way. Returns one
// flag per block that holds energy.
static u32 celt_code_partition(CeltBandContext* ctx, f32* X, i32 N, i32 b, i32 B, f32* fold_in, i32 LM, f32 gain,
                               i32 fill) {
  const CeltConfig* m = ctx->mode;
  i32 i = ctx->band;
  i32 B0 = B;
  u32 cm = 0;
  const u8* row = m->pulse_cache.bits + m->pulse_cache.index[(LM + 1) * CELT_BANDS + i];
  // Splits only when b passes the dearest entry by more than 12 eighths. An LM of -1 is the lowest
  // table level and two bins are not divided further.
  if (LM != -1 && b > row[row[0]] + 12 && N > 2) {
    N >>= 1;
    f32* Y = X + N;
    LM -= 1;
    // A long block has one flag, which both halves inherit; with short blocks the upper flags
    // already belong to the second half.
    if (B == 1) fill = (fill & 1) | (fill << 1);
    B = (B + 1) >> 1;
    CeltSplitResult sr = celt_split_angle(ctx, X, Y, N, &b, B, B0, LM, 0, &fill);
    f32 mid = (f32)sr.mid_q15 * (1.f / 32768.f);
    f32 side = (f32)sr.side_q15 * (1.f / 32768.f);
    i32 delta = sr.split_bias;
    // With several blocks the halves follow each other in time, and both branches pull the bias
    // towards an even split: a louder second half gives some bits back, and a louder first half
    // passes some on, though not beyond equality.
    if (B0 > 1 && (sr.angle & 0x3fff)) {
      if (sr.angle > 8192) delta -= delta >> (4 - LM);
      else delta = imin(0, delta + (N << CELT_BITRES >> (5 - LM)));
    }
    // Solves mbits + sbits = b with sbits - mbits = delta, clamped to the budget: b = 200 and
    // delta = 64 give 68 and 132.
    i32 mbits = imax(0, imin(b, (b - delta) / 2));
    i32 sbits = b - mbits;
    ctx->bits_left -= sr.bits_spent;
    f32* fold_in2 = fold_in ? fold_in + N : nullptr;
    i32 rebalance = ctx->bits_left;
    // The richer half goes first, so that bits it cannot use reach the other: of 100 allotted and
    // 60 spent 40 remain, and the part above three bits, 16, moves over. Nothing moves to a half
    // whose gain is 0. The decoder has to follow the same order.
    if (mbits >= sbits) {
      cm = celt_code_partition(ctx, X, N, mbits, B, fold_in, LM, gain * mid, fill);
      rebalance = mbits - (rebalance - ctx->bits_left);
      if (rebalance > 3 << CELT_BITRES && sr.angle != 0) sbits += rebalance - (3 << CELT_BITRES);
      // Flags of the second half go above those of the first. For a single block the shift is 0
      // and both share bit 0.
      cm |= celt_code_partition(ctx, Y, N, sbits, B, fold_in2, LM, gain * side, fill >> B) << (B0 >> 1);
    } else {
      cm = celt_code_partition(ctx, Y, N, sbits, B, fold_in2, LM, gain * side, fill >> B) << (B0 >> 1);
      rebalance = sbits - (rebalance - ctx->bits_left);
      if (rebalance > 3 << CELT_BITRES && sr.angle != 16384) mbits += rebalance - (3 << CELT_BITRES);
      cm |= celt_code_partition(ctx, X, N, mbits, B, fold_in, LM, gain * mid, fill);
    }
    return cm;
  }
  i32 q = celt_bits_to_pulses(row, b);
  i32 curr = celt_pulses_to_bits(row, q);
  ctx->bits_left -= curr;
  // The nearest entry may cost more than is left in the frame, so the count drops until it fits.
  // Zero pulses cost nothing, which ends the loop.
  while (ctx->bits_left < 0 && q > 0) {
    ctx->bits_left += curr;
    q--;
    curr = celt_pulses_to_bits(row, q);
    ctx->bits_left -= curr;
  }
  if (q != 0) {
    i32 K = celt_pulse_count(q);
    if (ctx->encode) return celt_pvq_quant(ctx, X, N, K, B, gain);
    return celt_pvq_dequant(ctx, X, N, K, B, gain);
  }
  if (ctx->reconstruct) {
    u32 all = (1u << B) - 1;
    // No pulses here: blocks whose source had no energy stay silent, otherwise the shape is
    // borrowed or random. The seed moves once per bin, so both ends must fill the same bins to
    // stay in step.
    fill &= (i32)all;
    if (!fill) {
      memset(X, 0, sizeof(f32) * N);
    } else {
      if (!fold_in) {
        for (i32 j = 0; j < N; j++) {
          ctx->seed = celt_lcg_next(ctx->seed);
          // The top 12 bits as a signed number, -2048 to 2047; the scale does not matter because
          // the band is renormalised below.
          X[j] = (f32)((i32)ctx->seed >> 20);
        }
        cm = all;
      } else {
        for (i32 j = 0; j < N; j++) {
          ctx->seed = celt_lcg_next(ctx->seed);
          // A tiny random offset keeps a history made of zeros from yielding a shape that cannot
          // be normalised.
          f32 t = (ctx->seed & 0x8000) ? 1.f / 256 : -1.f / 256;
          X[j] = fold_in[j] + t;
        }
        cm = (u32)fill;
      }
      celt_band_renormalise(X, N, gain);
    }
  }
  return cm;
}

// Codes one channel of a band. A positive tf_change merges short blocks, a negative one divides
// the bins further in time; the partition then works on contiguous blocks, and the steps are
// undone in reverse order when the shape is rebuilt. Only the encoder transforms X beforehand, as
// the decoder has nothing in it yet.
static u32 celt_code_band(CeltBandContext* ctx, f32* X, i32 N, i32 b, i32 B, f32* fold_in, i32 LM, f32* fold_out,
                          f32 gain, f32* scratch, i32 fill) {
  i32 N0 = N;
  i32 N_B = N / B;
  i32 long_blocks = B == 1;
  i32 time_divide = 0;
  if (N == 1) return celt_code_band_one_bin(ctx, X, nullptr, fold_out);
  i32 tf_change = ctx->tf_change;
  i32 recombine = imax(0, tf_change);
  // The steps below change fold_in in place, but it points into the history that later bands still
  // read, so they work on a copy. Without scratch the history itself is changed.
  if (scratch && fold_in && (recombine || ((N_B & 1) == 0 && tf_change < 0) || B > 1)) {
    memcpy(scratch, fold_in, sizeof(f32) * N);
    fold_in = scratch;
  }
  for (i32 k = 0; k < recombine; k++) {
    if (ctx->encode) celt_haar_step(X, N >> k, 1 << k);
    if (fold_in) celt_haar_step(fold_in, N >> k, 1 << k);
    // Each merge halves the number of blocks, so the flags are joined in pairs, four bits at a
    // time for up to eight blocks.
    fill = celt_mask_merge_table[fill & 0xF] | celt_mask_merge_table[fill >> 4] << 2;
  }
  B >>= recombine;
  N_B <<= recombine;
  while ((N_B & 1) == 0 && tf_change < 0) {
    if (ctx->encode) celt_haar_step(X, N_B, B);
    if (fold_in) celt_haar_step(fold_in, N_B, B);
    // Each block becomes two, and both inherit its flag.
    fill |= fill << B;
    B <<= 1;
    N_B >>= 1;
    time_divide++;
    tf_change++;
  }
  i32 B0 = B;
  i32 N_B0 = N_B;
  if (B0 > 1) {
    if (ctx->encode) celt_blocks_to_time_order(ctx->arena, X, N_B >> recombine, B0 << recombine, long_blocks);
    if (fold_in) celt_blocks_to_time_order(ctx->arena, fold_in, N_B >> recombine, B0 << recombine, long_blocks);
  }
  u32 cm = celt_code_partition(ctx, X, N, b, B, fold_in, LM, gain, fill);
  if (ctx->reconstruct) {
    if (B0 > 1) celt_blocks_to_freq_order(ctx->arena, X, N_B >> recombine, B0 << recombine, long_blocks);
    N_B = N_B0;
    B = B0;
    for (i32 k = 0; k < time_divide; k++) {
      B >>= 1;
      N_B <<= 1;
      // The two blocks rejoin, so the merged one counts as filled if either was.
      cm |= cm >> B;
      celt_haar_step(X, N_B, B);
    }
    for (i32 k = 0; k < recombine; k++) {
      cm = celt_mask_split_table[cm];
      celt_haar_step(X, N0 >> k, 1 << k);
    }
    B <<= recombine;
    if (fold_out) {
      // A unit-norm shape has a mean square of 1/N0 per bin. Scaling by sqrt(N0) gives the history
      // one level for bands of any width, so a fold may cross a band edge.
      f32 n = sqrtf((f32)N0);
      for (i32 j = 0; j < N0; j++) fold_out[j] = n * X[j];
    }
    cm &= (1u << B) - 1;
  }
  return cm;
}

// Codes two channels jointly as mid and side. The mid is coded at unit gain and supplies the
// folding history, the side is coded with its own gain, and left and right are rebuilt at the end.
// Two-bin bands take a shorter way, because there the side follows from the mid except for a sign.
static u32 celt_code_band_pair(CeltBandContext* ctx, f32* X, f32* Y, i32 N, i32 b, i32 B, f32* fold_in, i32 LM,
                               f32* fold_out, f32* scratch, i32 fill) {
  if (N == 1) return celt_code_band_one_bin(ctx, X, Y, fold_out);
  // celt_split_angle trims fill by the angle, while the two-bin case codes a single vector and
  // needs the flags untouched.
  i32 orig_fill = fill;
  if (ctx->encode) {
    f32 a0 = ctx->band_amplitudes[ctx->band], a1 = ctx->band_amplitudes[21 + ctx->band];
    // A channel with next to no energy has no usable shape, so it takes that of the louder one
    // before the angle is measured.
    if (!(a0 >= 1e-10f) || !(a1 >= 1e-10f)) {
      if (a0 > a1) memcpy(Y, X, sizeof(f32) * N);
      else memcpy(X, Y, sizeof(f32) * N);
    }
  }
  CeltSplitResult sr = celt_split_angle(ctx, X, Y, N, &b, B, B, LM, 1, &fill);
  f32 mid = (f32)sr.mid_q15 * (1.f / 32768.f);
  f32 side = (f32)sr.side_q15 * (1.f / 32768.f);
  u32 cm;
  if (N == 2) {
    i32 sbits = (sr.angle != 0 && sr.angle != 16384) ? 1 << CELT_BITRES : 0;
    i32 mbits = b - sbits;
    // The stronger of mid and side is coded with pulses; the other is the perpendicular vector.
    i32 c = sr.angle > 8192;
    ctx->bits_left -= sr.bits_spent + sbits;
    f32* x2 = c ? Y : X;
    f32* y2 = c ? X : Y;
    i32 sign = 0;
    if (sbits) {
      if (ctx->encode) {
        // The sign of the cross product tells on which side of x2 the other vector lies. Setting
        // y2 = sign * (-x2[1], x2[0]) gives a cross product of that same sign.
        sign = x2[0] * y2[1] - x2[1] * y2[0] < 0;
        range_enc_raw_bits(ctx->coder, (u32)sign, 1);
      } else {
        sign = (i32)range_dec_raw_bits(ctx->coder, 1);
      }
    }
    sign = 1 - 2 * sign;
    cm = celt_code_band(ctx, x2, N, mbits, B, fold_in, LM, fold_out, 1.f, scratch, orig_fill);
    y2[0] = -(f32)sign * x2[1];
    y2[1] = (f32)sign * x2[0];
    if (ctx->reconstruct) {
      // Mid and side are perpendicular with squared gains adding up to about 1, so both sums come
      // out near unit norm and celt_mid_side_to_lr is not needed.
      X[0] *= mid;
      X[1] *= mid;
      Y[0] *= side;
      Y[1] *= side;
      f32 t = X[0];
      X[0] = t - Y[0];
      Y[0] = t + Y[0];
      t = X[1];
      X[1] = t - Y[1];
      Y[1] = t + Y[1];
    }
  } else {
    i32 mbits = imax(0, imin(b, (b - sr.split_bias) / 2));
    i32 sbits = b - mbits;
    ctx->bits_left -= sr.bits_spent;
    i32 rebalance = ctx->bits_left;
    // The same order and hand-over as in celt_code_partition. The side gets no folding source:
    // without pulses it is noise or silence, depending on fill >> B.
    if (mbits >= sbits) {
      cm = celt_code_band(ctx, X, N, mbits, B, fold_in, LM, fold_out, 1.f, scratch, fill);
      rebalance = mbits - (rebalance - ctx->bits_left);
      if (rebalance > 3 << CELT_BITRES && sr.angle != 0) sbits += rebalance - (3 << CELT_BITRES);
      cm |= celt_code_band(ctx, Y, N, sbits, B, nullptr, LM, nullptr, side, nullptr, fill >> B);
    } else {
      cm = celt_code_band(ctx, Y, N, sbits, B, nullptr, LM, nullptr, side, nullptr, fill >> B);
      rebalance = sbits - (rebalance - ctx->bits_left);
      if (rebalance > 3 << CELT_BITRES && sr.angle != 16384) mbits += rebalance - (3 << CELT_BITRES);
      cm |= celt_code_band(ctx, X, N, mbits, B, fold_in, LM, fold_out, 1.f, scratch, fill);
    }
  }
  if (ctx->reconstruct) {
    if (N != 2) celt_mid_side_to_lr(X, Y, mid, N);
    // The flip comes last, after the channels have been rebuilt, as the encoder inverted Y before
    // mixing.
    if (sr.inversion)
      for (i32 j = 0; j < N; j++) Y[j] = -Y[j];
  }
  return cm;
}

// Codes or decodes bands start to end - 1 in X_ and, for stereo, Y_. balance carries bits that
// earlier bands left over or overspent, norm keeps decoded shapes for folding, and collapse_masks
// records which blocks got energy. The plain encoder does not rebuild shapes; only the trial mode
// does, since it compares results. *seed is read at the start and written back at the end.
void celt_quant_bands(Arena* arena, i32 encode, const CeltConfig* m, i32 start, i32 end, f32* X_, f32* Y_,
                      u8* collapse_masks, const f32* band_amplitudes, const i32* pulses, i32 short_blocks,
                      i32 spread, i32 dual_stereo, i32 intensity, const i32* tf_res, i32 total_bits, i32 balance,
                      RangeCoder* ec, i32 LM, i32 coded_bands, u32* seed, i32 complexity, i32 disable_inversion) {
  const i16* eb = m->band_edges;
  i32 M = 1 << LM;
  i32 B = short_blocks ? M : 1;
  i32 C = Y_ ? 2 : 1;
  i32 norm_offset = M * eb[start];
  i32 trial = encode && Y_ && !dual_stereo && complexity >= 8;
  i32 resynth = !encode || trial;
  // The history stops before the top band, which has nothing above it to fold into; in stereo the
  // second channel follows directly behind the first.
  i32 norm_len = M * eb[CELT_BANDS - 1] - norm_offset;
  f32* norm = (f32*)arena_alloc(arena, sizeof(f32) * (C * norm_len + 1), 16, 1);
  f32* norm2 = norm + norm_len;
  i32 resynth_len = (encode && resynth) ? M * (eb[CELT_BANDS] - eb[CELT_BANDS - 1]) : 1;
  f32* scratch_buf = nullptr;
  f32 *save_x = nullptr, *save_y = nullptr, *save_x1 = nullptr, *save_y1 = nullptr, *save_norm = nullptr;
  u8* save_bytes = nullptr;
  if (encode && resynth) {
    scratch_buf = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
    save_x = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
    save_y = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
    save_x1 = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
    save_y1 = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
    save_norm = (f32*)arena_alloc(arena, sizeof(f32) * resynth_len, 16, 0);
  } else {
    // Without separate buffers the top band's place in X_ serves as scratch: it is filled last,
    // and scratch is dropped before the last band is coded.
    scratch_buf = X_ + M * eb[CELT_BANDS - 1];
  }
  if (trial) save_bytes = (u8*)arena_alloc(arena, 1275, 16, 0);
  f32* scratch = scratch_buf;

  CeltBandContext ctx;
  memset(&ctx, 0, sizeof(ctx));
  ctx.encode = encode;
  ctx.reconstruct = resynth;
  ctx.mode = m;
  ctx.intensity = intensity;
  ctx.spread = spread;
  ctx.coder = ec;
  ctx.band_amplitudes = band_amplitudes;
  ctx.seed = *seed;
  ctx.angle_rounding = 0;
  ctx.disable_inversion = disable_inversion;
  // Active for the first coded band only and only with short blocks; it is cleared at the end of
  // the first round.
  ctx.guard_split_noise = B > 1;
  ctx.arena = arena;
  i32 lowband_offset = 0;
  i32 update_lowband = 1;

  for (i32 i = start; i < end; i++) {
    ctx.band = i;
    i32 last = i == end - 1;
    f32* X = X_ + M * eb[i];
    f32* Y = Y_ ? Y_ + M * eb[i] : nullptr;
    i32 N = M * eb[i + 1] - M * eb[i];
    i32 tell = (i32)range_tell_frac(ec);
    // Together with the addition at the end of the loop this adds, per band, its allotment minus
    // the bits it really used.
    if (i != start) balance -= tell;
    i32 remaining = total_bits - tell - 1;
    ctx.bits_left = remaining;
    i32 b = 0;
    if (i <= coded_bands - 1) {
      // The surplus or debt is spread over up to three coming bands: 60 spare eighths with three
      // or more bands left add 20 to this one. The limit below also keeps b within what the frame
      // still holds.
      i32 curr_balance = balance / imin(3, coded_bands - i);
      b = imax(0, imin(16383, imin(remaining + 1, pulses[i] + curr_balance)));
    }
    // The folding source moves up only after a band that got more than one bit per bin, and only
    // once N bins of history exist. The second band is let through regardless, helped by the copy
    // below.
    if (resynth && (M * eb[i] - N >= M * eb[start] || i == start + 1) && (update_lowband || lowband_offset == 0))
      lowband_offset = i;
    if (i == start + 1) {
      i32 n1 = M * (eb[start + 1] - eb[start]);
      i32 n2 = M * (eb[start + 2] - eb[start + 1]);
      i32 off = M * eb[start];
      // The second band may be wider than the history, so the tail of the first band is repeated:
      // widths 8 and 12 copy norm[4..7] to norm[8..11].
      if (n2 > n1) {
        memcpy(&norm[n1], &norm[2 * n1 - n2], sizeof(f32) * (n2 - n1));
        if (dual_stereo) memcpy(&norm2[n1], &norm2[2 * n1 - n2], sizeof(f32) * (n2 - n1));
      }
      (void)off;
    }
    ctx.tf_change = tf_res[i];
    if (last && !trial) scratch = nullptr;
    i32 effective_lowband = -1;
    u32 x_cm, y_cm;
    // Strong spreading on a long block without a time split skips folding; the null source then
    // makes empty partitions use noise.
    if (lowband_offset != 0 && (spread != CELT_SPREAD_AGGRESSIVE || B > 1 || ctx.tf_change < 0)) {
      effective_lowband = imax(0, M * eb[lowband_offset] - norm_offset - N);
      i32 fold_start = lowband_offset;
      // Finds the bands that overlap the N source bins and joins their flags, so a block that was
      // empty throughout the source is not filled. The search down stops at start at the latest,
      // because the source begins no lower.
      while (M * eb[--fold_start] > effective_lowband + norm_offset) {
      }
      i32 fold_end = lowband_offset - 1;
      while (++fold_end < i && M * eb[fold_end] < effective_lowband + norm_offset + N) {
      }
      x_cm = y_cm = 0;
      i32 fold_i = fold_start;
      do {
        x_cm |= collapse_masks[fold_i * C + 0];
        y_cm |= collapse_masks[fold_i * C + C - 1];
      } while (++fold_i < fold_end);
    } else {
      x_cm = y_cm = (1u << B) - 1;
    }
    if (dual_stereo && i == intensity) {
      // From here on the channels are coded together, so their two histories are averaged into
      // one.
      dual_stereo = 0;
      if (resynth)
        for (i32 j = 0; j < M * eb[i] - norm_offset; j++) norm[j] = 0.5f * (norm[j] + norm2[j]);
    }
    f32* fold_in1 = effective_lowband != -1 ? norm + effective_lowband : nullptr;
    f32* fold_out1 = last ? nullptr : norm + M * eb[i] - norm_offset;
    if (dual_stereo) {
      x_cm = celt_code_band(&ctx, X, N, b / 2, B, fold_in1, LM, fold_out1, 1.f, scratch, (i32)x_cm);
      y_cm = celt_code_band(&ctx, Y, N, b / 2, B, effective_lowband != -1 ? norm2 + effective_lowband : nullptr, LM,
                            last ? nullptr : norm2 + M * eb[i] - norm_offset, 1.f, scratch, (i32)y_cm);
    } else {
      if (Y) {
        if (trial && i < intensity) {
          f32 ex = band_amplitudes[i], ey = band_amplitudes[21 + i];
          // Each channel's match counts by its amplitude plus a third of the smaller one, so the
          // quieter channel keeps some say: 3 and 1 become about 3.33 and 1.33.
          f32 mm = (ex < ey ? ex : ey) / 3.f;
          f32 w0 = ex + mm, w1 = ey + mm;
          u32 fillm = x_cm | y_cm;
          // The band is coded twice, with the angle rounded down and then up, and the better one
          // is kept. Coder state and context are copied, as both passes must start with the same
          // budget and seed.
          RangeCoder ec_save = *ec;
          CeltBandContext ctx_save = ctx;
          memcpy(save_x, X, sizeof(f32) * N);
          memcpy(save_y, Y, sizeof(f32) * N);
          ctx.angle_rounding = -1;
          x_cm = celt_code_band_pair(&ctx, X, Y, N, b, B, fold_in1, LM, fold_out1, scratch, (i32)fillm);
          // Correlation with the original shapes; both sides have about unit norm, so larger means
          // closer.
          f32 dist0 = w0 * celt_inner_product(save_x, X, N) + w1 * celt_inner_product(save_y, Y, N);
          u32 cm0 = x_cm;
          RangeCoder ec_save2 = *ec;
          CeltBandContext ctx_save2 = ctx;
          memcpy(save_x1, X, sizeof(f32) * N);
          memcpy(save_y1, Y, sizeof(f32) * N);
          if (!last) memcpy(save_norm, fold_out1, sizeof(f32) * N);
          // The coder struct refers to its bytes through buf, so copying it does not preserve
          // them. The region from the current position to the end of storage is saved, which
          // covers data written at both ends, before the second pass overwrites it.
          u32 nstart = range_bytes(&ec_save);
          u32 nend = ec_save.storage;
          u32 nbytes = nend > nstart ? nend - nstart : 0;
          if (nbytes > 1275) nbytes = 1275;
          memcpy(save_bytes, ec_save.buf + nstart, nbytes);
          *ec = ec_save;
          ctx = ctx_save;
          memcpy(X, save_x, sizeof(f32) * N);
          memcpy(Y, save_y, sizeof(f32) * N);
          // The first pass wrote its own shape over the repeated tail, so that is built again
          // before the second pass folds from it.
          if (i == start + 1) {
            i32 n1 = M * (eb[start + 1] - eb[start]);
            i32 n2 = M * (eb[start + 2] - eb[start + 1]);
            if (n2 > n1) memcpy(&norm[n1], &norm[2 * n1 - n2], sizeof(f32) * (n2 - n1));
          }
          ctx.angle_rounding = 1;
          x_cm = celt_code_band_pair(&ctx, X, Y, N, b, B, fold_in1, LM, fold_out1, scratch, (i32)fillm);
          f32 dist1 = w0 * celt_inner_product(save_x, X, N) + w1 * celt_inner_product(save_y, Y, N);
          // On a tie rounding down wins. Then shapes, history, context, coder and bytes all have
          // to return together, or the stream would not match the state.
          if (dist0 >= dist1) {
            x_cm = cm0;
            *ec = ec_save2;
            ctx = ctx_save2;
            memcpy(X, save_x1, sizeof(f32) * N);
            memcpy(Y, save_y1, sizeof(f32) * N);
            if (!last) memcpy(fold_out1, save_norm, sizeof(f32) * N);
            memcpy(ec_save.buf + nstart, save_bytes, nbytes);
          }
        } else {
          ctx.angle_rounding = 0;
          x_cm = celt_code_band_pair(&ctx, X, Y, N, b, B, fold_in1, LM, fold_out1, scratch, (i32)(x_cm | y_cm));
        }
      } else {
        x_cm = celt_code_band(&ctx, X, N, b, B, fold_in1, LM, fold_out1, 1.f, scratch, (i32)(x_cm | y_cm));
      }
      y_cm = x_cm;
    }
    collapse_masks[i * C + 0] = (u8)x_cm;
    collapse_masks[i * C + C - 1] = (u8)y_cm;
    balance += pulses[i] + tell;
    // More than one bit per bin makes this band good enough to serve as a source for the next.
    update_lowband = b > (N << CELT_BITRES);
    ctx.guard_split_noise = 0;
  }
  *seed = ctx.seed;
}

// Scales the unit shapes by the band energies and writes a full spectrum of M * short_mdct_size
// bins, with zeros below start and above the bound. band_log is relative to celt_band_means and
// works as a power of two. out needs room for the bins up to band end, even when downsampling
// clears part of them afterwards.
void celt_bands_to_spectrum(const CeltConfig* m, const f32* X, f32* out, const f32* band_log, i32 start, i32 end,
                            i32 M, i32 downsample, i32 silence) {
  const i16* eb = m->band_edges;
  i32 N = M * m->short_mdct_size;
  i32 bound = M * eb[end];
  if (downsample != 1) bound = imin(bound, N / downsample);
  // An empty band range with bound 0 lets the last loop clear the whole spectrum.
  if (silence) {
    bound = 0;
    start = end = 0;
  }
  f32* f = out;
  const f32* x = X + M * eb[start];
  for (i32 i = 0; i < M * eb[start]; i++) *f++ = 0;
  for (i32 i = start; i < end; i++) {
    i32 j = M * eb[i];
    i32 band_end = M * eb[i + 1];
    f32 lg = band_log[i] + celt_band_means[i];
    // The exponent is capped at 32, so a wild energy value cannot produce an infinite gain.
    f32 g = celt_pow2_approx(lg < 32.f ? lg : 32.f);
    do *f++ = *x++ * g;
    while (++j < band_end);
  }
  for (i32 i = bound; i < N; i++) out[i] = 0;
}
