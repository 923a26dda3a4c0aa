// Unit tables of the codec's pieces: range coder, shared helpers, PVQ, band coding in both
// directions, coarse energy, allocation, and the LPC and pitch tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/codec/opus/celt_alloc.h"
#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/celt_energy.h"
#include "lib/codec/opus/celt_mode.h"
#include "lib/codec/opus/celt_pitch.h"
#include "lib/codec/opus/opus_encoder.h"
#include "lib/codec/opus/opus_range.h"
#include "opus_test_util.h"

namespace {

// Owns one scratch arena for the length of a test. The destructor also runs when an ASSERT returns
// early. Tests that make several large calls reset the arena in between.
struct ScratchArena {
  Arena* arena = arena_create(8 << 20, 64 << 10);
  ~ScratchArena() { arena_destroy(arena); }
};

// A repeatable linear congruential generator: the same seed gives the same case on each run, so a
// failing trial can be replayed from its number. The constructor multiplies the seed so that
// neighbouring trial numbers start far apart.
struct Rand {
  u32 s;
  explicit Rand(u32 seed) : s(seed * 747796405u + 1) {}
  // The low bits of such a generator repeat after short cycles, so the lowest eight are dropped.
  // Results are therefore below 2^24, even where below() is given a larger n.
  u32 next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  // n must not be 0.
  u32 below(u32 n) { return next() % n; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Range coder

TEST(OpusRange, DecoderEdgeCases) {
  RangeCoder c;
  range_dec_init(&c, nullptr, 0);
  // A fresh coder already counts one bit as used. range_tell_frac measures in eighths of a bit,
  // hence 8 for the same position.
  EXPECT_EQ(range_tell(&c), 1);
  EXPECT_EQ(range_tell_frac(&c), 8u);
  // With no bytes at all, reads must keep working without touching the null buffer; the raw bits
  // then come out as 0.
  for (int i = 0; i < 20; i++) {
    range_dec_bit(&c, 1);
    range_dec_raw_bits(&c, 7);
  }
  EXPECT_EQ(range_dec_raw_bits(&c, 9), 0u);
  u8 buf[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  range_dec_init(&c, buf, sizeof(buf));
  EXPECT_EQ(range_tell(&c), 1);
  EXPECT_EQ(range_tell_frac(&c), 8u);
  // A zero-width read must not move the position.
  i32 before = range_tell(&c);
  EXPECT_EQ(range_dec_raw_bits(&c, 0), 0u);
  EXPECT_EQ(range_tell(&c), before);
  // ft = 2^20 with raw bits forming a value above ft - 1: clamped, error flag set.
  u8 ones[4] = {0xff, 0xff, 0xff, 0xff};
  range_dec_init(&c, ones, sizeof(ones));
  // The total is 1048573, so the largest legal value is 1048572. Twenty one-bits would make
  // 1048575, which is why the clamp comes into play.
  EXPECT_EQ(range_dec_uint(&c, (1u << 20) - 3), (1u << 20) - 4);
  EXPECT_EQ(c.error, 1);
}

// A buffer too small: error -1, and the bytes that fit are those a larger buffer gets.
TEST(OpusRange, EncoderOverflow) {
  u8 big[64], small[6];
  // The fill pattern makes a byte that was never written show up in the comparisons with big.
  memset(small, 0xAA, sizeof(small));
  RangeCoder e1, e2;
  range_enc_init(&e1, big, sizeof(big));
  range_enc_init(&e2, small, sizeof(small));
  // Each round costs about 8 bits for the value and 0.2 or 3 for the flag, some 19 bytes in total:
  // far over 6, well under 64. The largest value is 123 + 7 * 15 = 228, still below the total of
  // 250.
  for (int i = 0; i < 16; i++) {
    range_enc_uint(&e1, 123 + 7 * i, 250);
    range_enc_bit(&e1, i & 1, 3);
    range_enc_uint(&e2, 123 + 7 * i, 250);
    range_enc_bit(&e2, i & 1, 3);
  }
  EXPECT_EQ(e2.error, -1);
  EXPECT_EQ(memcmp(big, small, sizeof(small)), 0);
  // Finishing after an overflow must neither clear the error nor disturb the bytes already in
  // place.
  range_enc_finish(&e2);
  EXPECT_EQ(e2.error, -1);
  EXPECT_EQ(memcmp(big, small, sizeof(small)), 0);
  // Only raw bits, with the leftover bits having no room at all.
  u8 one[1] = {0};
  RangeCoder c;
  range_enc_init(&c, one, 1);
  // Eight raw bits fill the single byte, so the three that follow can only be discovered as
  // homeless when the coder flushes.
  range_enc_raw_bits(&c, 0xff, 8);
  range_enc_raw_bits(&c, 1, 3);
  range_enc_finish(&c);
  EXPECT_EQ(c.error, -1);
}

// Every symbol kind written and read back over random streams, tell equal on both sides.
TEST(OpusRange, RoundTripEverySymbolKind) {
  static const u8 icdf[11] = {126, 124, 119, 109, 87, 41, 19, 9, 4, 2, 0};
  for (u32 trial = 0; trial < 40; trial++) {
    Rand r(trial);
    struct Sym {
      // kind selects the coder call, a is its size parameter (total, width or log probability) and
      // v the value. tell and tellf hold the encoder's position just after the symbol, for the
      // decoder to reproduce.
      int kind;
      u32 a, b, v;
      i32 tell;
      u32 tellf;
    };
    std::vector<Sym> syms;
    std::vector<u8> buf(2000);
    RangeCoder e;
    range_enc_init(&e, buf.data(), (u32)buf.size());
    // A symbol takes about 25 bits at most, so 300 of them need under 950 of the 2000 bytes and
    // overflow cannot blur the result.
    for (int i = 0; i < 300; i++) {
      Sym s = {(int)r.below(6), 0, 0, 0, 0, 0};
      switch (s.kind) {
        // The flag is 1 with probability 2^-a, the probability it is coded with: for a = 3, one
        // time in eight.
        case 0: s.a = 1 + r.below(15); s.v = r.below(1u << s.a) == 0; range_enc_bit(&e, (i32)s.v, s.a); break;
        case 1: s.v = r.below(11); range_enc_symbol(&e, (i32)s.v, icdf, 7); break;
        // Totals up to 256 fit one range-coded symbol. Larger ones, as in kind 3, send their low
        // bits raw, which exercises both ends of the buffer.
        case 2: s.a = 2 + r.below(255); s.v = r.below(s.a); range_enc_uint(&e, s.v, s.a); break;
        case 3: s.a = 256 + r.below(1u << 24); s.v = r.below(s.a); range_enc_uint(&e, s.v, s.a); break;
        case 4: s.a = r.below(26); s.v = s.a ? r.below(1u << s.a) : 0; range_enc_raw_bits(&e, s.v, s.a); break;
        default: {
          s.a = 2 + r.below(1000);
          s.v = r.below(s.a);
          range_enc_freq(&e, s.v, s.v + 1, s.a);
          break;
        }
      }
      s.tell = range_tell(&e);
      s.tellf = range_tell_frac(&e);
      syms.push_back(s);
    }
    range_enc_finish(&e);
    ASSERT_EQ(e.error, 0);
    RangeCoder d;
    range_dec_init(&d, buf.data(), (u32)buf.size());
    for (const Sym& s : syms) {
      u32 got = 0;
      switch (s.kind) {
        case 0: got = (u32)range_dec_bit(&d, s.a); break;
        case 1: got = (u32)range_dec_symbol(&d, icdf, 7); break;
        case 2:
        case 3: got = range_dec_uint(&d, s.a); break;
        case 4: got = range_dec_raw_bits(&d, s.a); break;
        default:
          // Decoding by frequency takes two calls: the first finds where the value lies, the
          // second consumes the interval. Without the update, the next symbol would be read from
          // the old state. Each value here has an interval of width 1, so got and got + 1 bound
          // it.
          got = range_dec_freq(&d, s.a);
          range_dec_update(&d, got, got + 1, s.a);
          break;
      }
      ASSERT_EQ(got, s.v) << "kind " << s.kind;
      // The codec makes bit budget decisions from these positions on both sides, so a difference
      // of an eighth of a bit could send the decoder down another branch.
      ASSERT_EQ(range_tell(&d), s.tell);
      ASSERT_EQ(range_tell_frac(&d), s.tellf);
    }
    EXPECT_EQ(d.error, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

TEST(OpusHelpers, Pow2LcgRenormalise) {
  // The approximation lands one float step below 1 at whole exponents. The exact comparison pins
  // that value, and the case of 3 shows that the exponent scales it without further rounding.
  EXPECT_EQ(celt_pow2_approx(0.f), 0.99999994f);
  EXPECT_EQ(celt_pow2_approx(-50.5f), 0.f);
  EXPECT_EQ(celt_pow2_approx(3.f), 8.f * 0.99999994f);
  EXPECT_NEAR(celt_pow2_approx(0.5f), 1.41421356f, 1e-5);
  // From state 0 the multiplier drops out and the additive constant is left.
  EXPECT_EQ(celt_lcg_next(0), 1013904223u);
  // An all-zero band has no direction to scale; it must stay zero and not become NaN.
  float z[4] = {0, 0, 0, 0};
  celt_band_renormalise(z, 4, 1.f);
  for (float v : z) EXPECT_EQ(v, 0.f);
  float x[3] = {3, 0, 4};
  // The norm of (3, 0, 4) is 5, so gain 2 scales by 2/5: 3 becomes 1.2 and 4 becomes 1.6.
  celt_band_renormalise(x, 3, 2.f);
  EXPECT_NEAR(x[0], 1.2f, 1e-6);
  EXPECT_NEAR(x[2], 1.6f, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// PVQ

TEST(OpusPvq, CountsFollowTheRecurrence) {
  // bounds[r] is the largest second argument checked for row r. Later rows stop earlier because
  // the counts grow faster there.
  static const int bounds[15] = {176, 176, 176, 176, 176, 176, 96, 54, 37, 28, 24, 19, 18, 16, 14};
  // V(N, K) by the recurrence in 128 bits over the table's range.
  const int maxn = 178;
  std::vector<unsigned __int128> V((maxn + 1) * (maxn + 2), 0);
  // Entries far from the small rows wrap around in 128 bits. This does not reach the checked ones,
  // since an entry depends on smaller indices alone.
  auto at = [&](int n, int k) -> unsigned __int128& { return V[n * (maxn + 2) + k]; };
  for (int n = 0; n <= maxn; n++)
    for (int k = 0; k <= maxn; k++) {
      if (k == 0) at(n, k) = 1;
      else if (n == 0) at(n, k) = 0;
      else at(n, k) = at(n - 1, k) + at(n, k - 1) + at(n - 1, k - 1);
    }
  for (int r = 0; r < 15; r++)
    for (int mx = r; mx <= bounds[r]; mx++) {
      int n = r, k = mx;
      // The second pass swaps the arguments, because U(n, k) = U(k, n) and the lookup has to
      // accept either order.
      for (int pass = 0; pass < 2; pass++, std::swap(n, k)) {
        // U is half the sum of two neighbouring V counts. For n = k = 2: V(2,1) = 4 and V(1,1) =
        // 2, so U = 3. The cases with a zero argument are set by hand, as k - 1 or n - 1 would
        // leave the table.
        unsigned __int128 u = (n == 0 && k == 0) ? 1 : (k == 0 || n == 0) ? 0 : (at(n, k - 1) + at(n - 1, k - 1)) / 2;
        ASSERT_EQ((unsigned __int128)celt_pvq_u(n, k), u) << n << "," << k;
      }
    }
}

// Walks each index of the small codebooks, decodes it to a pulse vector and encodes that back.
// Getting the same index each time proves that no two indices share a vector. For n = 2, k = 1 the
// count is 4: one pulse, on either bin, with either sign.
TEST(OpusPvq, CodewordIdentityForSmallCodebooks) {
  for (int n = 2; n <= 7; n++)
    for (int k = 1; k <= 6; k++) {
      u32 count = celt_pvq_v(n, k);
      for (u32 i = 0; i < count; i++) {
        i32 y[16];
        // The decoder returns the vector's squared length along with the pulses. Both sums are
        // small whole numbers, so floats hold them exactly and can be compared for equality.
        f32 yy = celt_pvq_decode_codeword(n, k, i, y);
        int sum = 0;
        f32 sq = 0;
        for (int j = 0; j < n; j++) {
          sum += abs(y[j]);
          sq += (f32)(y[j] * y[j]);
        }
        ASSERT_EQ(sum, k);
        ASSERT_EQ(yy, sq);
        ASSERT_EQ(celt_pvq_encode_codeword(y, n), i) << n << " " << k;
      }
    }
}

TEST(OpusPvq, PulseSearchEdgeCases) {
  ScratchArena s;
  // An all-zero band puts every pulse on bin 0, with and without the projection pre-search.
  for (int K : {2, 9}) {
    f32 x[8] = {0};
    // The output buffer needs three entries beyond the band, room the vector search may use as
    // padding.
    i32 y[11];
    f32 yy = celt_pulse_search(s.arena, x, y, K, 8);
    EXPECT_EQ(y[0], K);
    for (int j = 1; j < 8; j++) EXPECT_EQ(y[j], 0);
    EXPECT_EQ(yy, (f32)(K * K));
  }
  // By the projection of the serial reference below, the magnitudes sum to 1.5 and the scale is
  // 3.8 / 1.5 = 2.53. The floors are 0, 2, 1 and 0, which places all three pulses; the sign of
  // -0.4 then returns on bin 2.
  f32 x[4] = {-0.1f, 0.9f, -0.4f, 0.1f};
  i32 y[7];
  celt_pulse_search(s.arena, x, y, 3, 4);
  EXPECT_EQ(y[1], 2);
  EXPECT_EQ(y[2], -1);
}

// The vector pulse search against the one-by-one search it replaces (cross-multiplied
// comparisons, first position on ties) over band sizes around the vector width, with and without
// the projection pre-search; pulses stay in bounds and the buffer's padding is never written past.
TEST(OpusPvq, PulseSearchMatchesSerialSearch) {
  ScratchArena s;
  // X is taken by value because the search replaces it with its magnitudes; the signs are put back
  // at the end.
  auto reference = [](std::vector<f32> X, int K, int N, std::vector<i32>& iy) {
    std::vector<f32> y(N, 0.f);
    std::vector<int> neg(N);
    iy.assign(N, 0);
    for (int j = 0; j < N; j++) {
      neg[j] = X[j] < 0;
      X[j] = fabsf(X[j]);
    }
    f32 xy = 0, yy = 0;
    int left = K;
    if (K > (N >> 1)) {
      f32 sum = 0;
      for (int j = 0; j < N; j++) sum += X[j];
      // The scaled magnitudes add up to K + 0.8, so their floors cannot exceed K in total and left
      // does not go negative.
      f32 r = ((f32)K + 0.8f) / sum;
      for (int j = 0; j < N; j++) {
        iy[j] = (int)floorf(r * X[j]);
        y[j] = (f32)iy[j];
        yy += y[j] * y[j];
        xy += X[j] * y[j];
        // From here y holds twice the pulse count. One more pulse on bin j raises the energy by 2
        // * count + 1, which is then just y[j] plus the 1 added for all bins at the top of the
        // loop.
        y[j] *= 2;
        left -= iy[j];
      }
    }
    for (int i = 0; i < left; i++) {
      yy += 1;
      int best = 0;
      f32 bn = (xy + X[0]) * (xy + X[0]), bd = yy + y[0];
      for (int j = 1; j < N; j++) {
        f32 r = (xy + X[j]) * (xy + X[j]), d = yy + y[j];
        // Compares r / d with bn / bd without dividing, which holds because both energies are
        // positive. The strict sign keeps the earlier bin on a tie.
        if (bd * r > d * bn) {
          bn = r;
          bd = d;
          best = j;
        }
      }
      xy += X[best];
      yy += y[best];
      // Adding 2 for one pulse keeps y at twice the count.
      y[best] += 2;
      iy[best]++;
    }
    for (int j = 0; j < N; j++) iy[j] = neg[j] ? -iy[j] : iy[j];
  };
  int cases = 0, same = 0;
  for (int N : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 36, 64, 176})
    for (int K : {1, 2, 5, 9, 32}) {
      for (int trial = 0; trial < 4; trial++) {
        Rand r(N * 100 + K * 7 + trial);
        std::vector<f32> X(N);
        for (int j = 0; j < N; j++) X[j] = ((f32)r.below(20001) - 10000.f) / 10000.f;
        std::vector<i32> want;
        reference(X, K, N, want);
        // N entries of result, three of permitted padding, then four sentinels that must survive.
        std::vector<i32> got(N + 3 + 4, 12345);
        std::vector<f32> x = X;
        celt_pulse_search(s.arena, x.data(), got.data(), K, N);
        int sum = 0;
        for (int j = 0; j < N; j++) {
          sum += abs(got[j]);
          // A bin without pulses has no sign to compare.
          if (got[j]) {
            EXPECT_EQ(got[j] < 0, X[j] < 0) << N << " " << K;
          }
          // The search leaves magnitudes in x, so a caller that still needs the signs must keep
          // its own copy.
          EXPECT_EQ(x[j], fabsf(X[j]));
        }
        EXPECT_EQ(sum, K) << N << " " << K;
        for (int j = N + 3; j < N + 7; j++) EXPECT_EQ(got[j], 12345);
        cases++;
        same += std::equal(want.begin(), want.end(), got.begin());
      }
    }
  // Sums taken in another order may round differently, so near-ties may rarely go the other way.
  EXPECT_GE(same, cases * 95 / 100) << same << " of " << cases;
}

// The encoder's forward spreading rotation, the first-order filter scan and the DC filter (mono
// and interleaved stereo, state carried across calls) against the serial loops (the decoder's
// inverse rotation is the serial loop itself).
TEST(OpusPvq, ForwardRotationAndFiltersMatchSerialLoops) {
  for (int channels = 1; channels <= 2; channels++) {
    const int n = 700;  // more than one block of the filter, not a multiple of eight
    Rand r(channels);
    std::vector<f32> in(n * channels), out(n * channels), want(n * channels);
    for (f32& v : in) v = 0.3f + ((f32)r.below(2001) - 1000.f) / 2000.f;
    // The filter keeps a channel's state in mem[2 * c]; the reference has one slot per channel,
    // started from the same values.
    f32 mem[4] = {0.1f, 0, -0.2f, 0}, ref[2] = {0.1f, -0.2f};
    // The second call repeats the input but starts from the state the first one left, so a filter
    // that reset its memory would fail here.
    for (int call = 0; call < 2; call++) {
      f32 a = 6.3f * 3.f / 48000.f;
      for (int c = 0; c < channels; c++)
        for (int i = 0; i < n; i++) {
          f32 x = in[i * channels + c];
          want[i * channels + c] = x - ref[c];
          // The output uses the state from before this update, so the order of the two lines
          // matters. The 1e-30 keeps a decaying state out of the slow denormal range.
          ref[c] = a * x + 1e-30f + (1.f - a) * ref[c];
        }
      opus_dc_reject(in.data(), 3.f, out.data(), mem, n, channels, 48000);
      for (int i = 0; i < n * channels; i++) ASSERT_NEAR(out[i], want[i], 1e-5f) << channels << " " << i;
      for (int c = 0; c < channels; c++) EXPECT_NEAR(mem[2 * c], ref[c], 1e-5f);
    }
  }
  // Length 0 must leave everything alone, and the other lengths lie on both sides of whole
  // vectors.
  for (int m : {0, 1, 3, 4, 5, 8, 13, 17, 100})
    for (f32 a : {0.9375f, -0.7f}) {
      Rand r(m + 17);
      std::vector<f32> u(m), y(m), want(m);
      for (int i = 0; i < m; i++) u[i] = ((f32)r.below(2001) - 1000.f) / 1000.f;
      f32 prev = 0.5f;
      // Each output feeds the next, with 0.5 standing in for the output before the first. The scan
      // has to reproduce this chain although it works on several values at once.
      for (int i = 0; i < m; i++) prev = want[i] = u[i] + a * prev;
      celt_first_order_scan(u.data(), y.data(), m, a, 0.5f);
      for (int i = 0; i < m; i++) EXPECT_NEAR(y[i], want[i], 1e-5f) << m << " " << i;
    }
  const int factors[3] = {15, 10, 5};
  for (int len : {4, 8, 9, 16, 24, 36, 72, 176})
    for (int B : {1, 2, 4})
      for (int spread = 1; spread <= 3; spread++) {
        // A band must split evenly into B blocks; 9 with B = 2 or 4 is passed over.
        if (len % B) continue;
        int K = 1 + len / 8;
        Rand r(len * 13 + B + spread);
        std::vector<f32> X(len);
        for (int i = 0; i < len; i++) X[i] = ((f32)r.below(2001) - 1000.f) / 1000.f;
        std::vector<f32> want = X;
        // The serial rotation: per interleaved block, a unit-stride pass then a stride2 pass.
        f32 gain = (f32)len / (f32)(len + factors[spread - 1] * K);
        // The angle is pi/4 times the squared gain. For len 16, K 3 and spread 3, the gain is 16 /
        // (16 + 15) = 0.516 and the angle about 0.21 radians. More pulses mean a smaller turn.
        f32 theta = 0.7853982f * gain * gain;
        // The cosine of pi/2 - theta is the sine of theta.
        f32 c = cosf(theta), sn = cosf(1.5707964f - theta);
        int stride2 = 0;
        if (len >= 8 * B) {
          // The search ends near the square root of the block length: for len 72 and B 1, 7 * 7 +
          // 7 = 56 is below 72 but 8 * 8 + 8 is not, so stride2 is 8. Blocks shorter than 8
          // samples keep 0 and get no second pass.
          stride2 = 1;
          while ((stride2 * stride2 + stride2) * B + (B >> 2) < len) stride2++;
        }
        int n = len / B;
        // Rotates pairs st apart, first upwards, then downwards. Each step reads values the
        // previous ones changed, so neither the order nor the direction can be altered. For short
        // blocks the downward start is negative and that loop does not run.
        auto pass = [&](f32* x, int st, f32 pc, f32 ps) {
          for (int i = 0; i < n - st; i++) {
            f32 x1 = x[i], x2 = x[i + st];
            x[i + st] = pc * x2 + ps * x1;
            x[i] = pc * x1 - ps * x2;
          }
          for (int i = n - 2 * st - 1; i >= 0; i--) {
            f32 x1 = x[i], x2 = x[i + st];
            x[i + st] = pc * x2 + ps * x1;
            x[i] = pc * x1 - ps * x2;
          }
        };
        // A band with many pulses is left as it is. K = 1 + len / 8 keeps the lengths here on the
        // rotating side: for len 4, 2 * 1 < 4.
        if (2 * K < len) {
          for (int b = 0; b < B; b++) {
            // The negated second factors turn the angle the forward way, and the unit stride comes
            // first. The inverse has to undo the two passes in the opposite order.
            pass(want.data() + b * n, 1, c, -sn);
            if (stride2) pass(want.data() + b * n, stride2, sn, -c);
          }
        }
        celt_spread_rotation(X.data(), len, 1, B, K, spread);
        for (int i = 0; i < len; i++) EXPECT_NEAR(X[i], want[i], 1e-5f) << len << " " << B << " " << spread;
      }
}

// The encoder with reconstruction (stereo, complexity >= 8) and the decoder give identical shapes,
// collapse masks and seeds for the same bitstream.
TEST(OpusBands, EncoderReconstructionMatchesDecoder) {
  const CeltConfig* m = celt_mode_get();
  ScratchArena s;
  for (int trial = 0; trial < 24; trial++) {
    Rand r(trial + 100);
    // LM runs through the four frame sizes, 120 to 960 bins per channel; the second channel starts
    // at offset N in the same vector.
    int LM = trial % 4, M = 1 << LM, N = 120 * M;
    int end = trial % 3 == 0 ? 17 : 21;
    int short_blocks = (trial % 5 == 1 && LM > 0) ? M : 0;
    int bytes = 40 + (int)r.below(300);
    std::vector<f32> X(2 * N), amp(42);
    for (int i = 0; i < 42; i++) amp[i] = 1.f + (f32)r.below(1000);
    for (f32& v : X) v = ((int)r.below(2000) - 1000) / 1000.f;
    // Band shapes must have unit length before they are quantised. band_edges are given for the
    // shortest frame, so they are multiplied by M.
    for (int i = 0; i < end; i++) {
      celt_band_renormalise(&X[M * m->band_edges[i]], M * (m->band_edges[i + 1] - m->band_edges[i]), 1.f);
      celt_band_renormalise(&X[N + M * m->band_edges[i]], M * (m->band_edges[i + 1] - m->band_edges[i]), 1.f);
    }
    i32 tf[21];
    int tf_select = (int)r.below(2);
    // The table row holds four entries for long blocks, then four for short ones, each as two
    // pairs chosen by tf_select. Short blocks with tf_select 1 and a random bit of 0 read entry 6.
    for (int i = 0; i < 21; i++) tf[i] = celt_tf_select_table[LM][4 * (short_blocks != 0) + 2 * tf_select + (int)r.below(2)];
    i32 offsets[21] = {0}, cap[21], pulses[21], fq[21], fp[21], pulses2[21], fq2[21], fp2[21];
    celt_alloc_caps(m, cap, LM, 2);
    std::vector<u8> buf(bytes);
    RangeCoder e;
    range_enc_init(&e, buf.data(), (u32)bytes);
    // The budget is in eighths of a bit: 64 per byte.
    i32 total = bytes * 64 - 1;
    i32 intensity = end - 2, dual = 0, balance = 0;
    i32 coded = celt_alloc_compute(m, 0, end, offsets, cap, 5, &intensity, &dual, total - (i32)range_tell_frac(&e), &balance,
                                   pulses, fq, fp, 2, LM, &e, 1, end, end);
    std::vector<f32> XE = X;
    std::vector<u8> cm_e(42), cm_d(42);
    // Both sides must start from one seed, since it is part of the state they have to reproduce.
    u32 seed_e = 1234 + trial, seed_d = 1234 + trial;
    arena_reset(s.arena);
    // XE goes in as the target shapes and comes out as what the decoder should rebuild. A copy is
    // passed so that X stays unchanged.
    celt_quant_bands(s.arena, 1, m, 0, end, XE.data(), XE.data() + N, cm_e.data(), amp.data(), pulses, short_blocks,
                     2, dual, intensity, tf, bytes * 64, balance, &e, LM, coded, &seed_e, 10, 0);
    range_enc_finish(&e);
    ASSERT_EQ(e.error, 0);
    RangeCoder d;
    range_dec_init(&d, buf.data(), (u32)bytes);
    // The decoder starts with zeros here and must recover the values from the stream.
    i32 intensity2 = 0, dual2 = 0, balance2 = 0;
    i32 coded2 = celt_alloc_compute(m, 0, end, offsets, cap, 5, &intensity2, &dual2, total - (i32)range_tell_frac(&d),
                                    &balance2, pulses2, fq2, fp2, 2, LM, &d, 0, 0, 0);
    ASSERT_EQ(coded2, coded);
    ASSERT_EQ(intensity2, intensity);
    ASSERT_EQ(balance2, balance);
    std::vector<f32> XD(2 * N, 0.f);
    arena_reset(s.arena);
    // No band amplitudes are passed on decoding, and XD starts at zero: the shapes can come from
    // the bitstream and the seed alone.
    celt_quant_bands(s.arena, 0, m, 0, end, XD.data(), XD.data() + N, cm_d.data(), nullptr, pulses2, short_blocks, 2,
                     dual2, intensity2, tf, bytes * 64, balance2, &d, LM, coded2, &seed_d, 0, 0);
    EXPECT_EQ(seed_e, seed_d);
    for (int i = 0; i < 42; i++) ASSERT_EQ(cm_e[i], cm_d[i]) << "trial " << trial << " band " << i / 2;
    // Bins at or above the edge of end are not coded and are left out. The comparison is exact,
    // because a rounding difference would show that the two sides run different arithmetic.
    for (int i = 0; i < M * m->band_edges[end]; i++) {
      ASSERT_EQ(XE[i], XD[i]) << "trial " << trial << " bin " << i;
      ASSERT_EQ(XE[N + i], XD[N + i]) << "trial " << trial << " bin " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Energy

TEST(OpusEnergy, LaplaceRoundTrip) {
  // The first number is the share of the value 0 out of 32768, the second sets how fast the shares
  // fall: 72 << 7 = 9216 gives 0 about 28 percent.
  const int fs_decay[4][2] = {{72 << 7, 127 << 6}, {24 << 7, 179 << 6}, {177 << 7, 11 << 6}, {42 << 7, 121 << 6}};
  for (const auto& p : fs_decay) {
    std::vector<u8> buf(4000);
    RangeCoder e;
    range_enc_init(&e, buf.data(), (u32)buf.size());
    std::vector<int> coded;
    for (int v = -40; v <= 40; v++) {
      int q = v;
      // Far out in the tail the encoder may have to settle for a smaller magnitude, and it writes
      // the value it really coded back to q. That value is the one the decoder is held to.
      celt_laplace_encode(&e, &q, (u32)p[0], p[1]);
      EXPECT_LE(abs(q), abs(v));
      coded.push_back(q);
    }
    range_enc_finish(&e);
    RangeCoder d;
    range_dec_init(&d, buf.data(), (u32)buf.size());
    for (int q : coded) EXPECT_EQ(celt_laplace_decode(&d, (u32)p[0], p[1]), q);
  }
}

// Coarse energy with 14, 1 and 0 bits left: the small table (-1..1), one bit (0 or -1), nothing (-1).
TEST(OpusEnergy, CoarseBudgetRules) {
  const CeltConfig* m = celt_mode_get();
  struct Case {
    int skip_bits, lo, hi;
  } cases[] = {{1, -1, 1}, {14, -1, 0}, {15, -1, -1}};
  for (const Case& c : cases) {
    for (int v = -3; v <= 3; v++) {
      u8 buf[2] = {0, 0};
      RangeCoder e;
      range_enc_init(&e, buf, 2);
      // Filler raw bits use up the 16-bit budget. One bit is counted from the start, so 1, 14 and
      // 15 of them leave 14, 1 and 0.
      range_enc_raw_bits(&e, 0, (u32)c.skip_bits);
      f32 energies[42] = {0}, log_e[42] = {0}, err[42];
      // The previous energy is 0, so v is also the step to be coded.
      energies[0] = (f32)v;
      celt_energy_coarse_pass(m, 0, 1, energies, log_e, 16, range_tell(&e), celt_energy_prob_model[0][0], err, &e, 1, 0,
                              0, 16.f, 0);
      range_enc_finish(&e);
      RangeCoder d;
      range_dec_init(&d, buf, 2);
      range_dec_raw_bits(&d, (u32)c.skip_bits);
      // The flag that leads the coarse energies is present only if its three bits still fit. It
      // has to be read under the same condition or the following symbols would be out of step.
      if (range_tell(&d) + 3 <= 16) range_dec_bit(&d, 3);
      f32 log_d[42] = {0};
      celt_energy_coarse_decode(m, 0, 1, log_d, 0, &d, 1, 0);
      EXPECT_EQ(log_d[0], log_e[0]) << c.skip_bits << " " << v;
      EXPECT_GE(log_d[0], (f32)c.lo);
      EXPECT_LE(log_d[0], (f32)c.hi);
      // A step within the budget's range comes back unchanged; one outside is pulled in to the
      // range checked above.
      if (v >= c.lo && v <= c.hi) {
        EXPECT_EQ(log_d[0], (f32)v);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation

TEST(OpusAlloc, Invariants) {
  const CeltConfig* m = celt_mode_get();
  for (int trial = 0; trial < 400; trial++) {
    Rand r(trial + 7);
    int LM = (int)r.below(4), C = 1 + (int)r.below(2);
    int end = (int[]){13, 17, 19, 21}[r.below(4)];
    int bytes = 2 + (int)r.below(300);
    i32 cap[21], offsets[21] = {0}, pulses[21], fq[21], fp[21];
    celt_alloc_caps(m, cap, LM, C);
    int boosted = -1;
    if (r.below(2)) {
      boosted = (int)r.below(end);
      // Boosts are in eighths of a bit, so this is 1 to 40 whole bits for a single band.
      offsets[boosted] = 8 * (1 + (int)r.below(40));
    }
    int trim = (int)r.below(11);
    std::vector<u8> buf(bytes);
    RangeCoder e;
    range_enc_init(&e, buf.data(), (u32)bytes);
    i32 total = bytes * 64 - 1 - 8;
    i32 intensity = end, dual = (int)r.below(2), balance = 0;
    // The encoder's last two inputs are drawn at random, because they may steer its choice of
    // coded bands but must not break the budget or the agreement with the decoder.
    i32 coded = celt_alloc_compute(m, 0, end, offsets, cap, trim, &intensity, &dual, total, &balance, pulses, fq, fp, C,
                                   LM, &e, 1, (int)r.below(22), (int)r.below(21));
    // pulses and balance are in eighths of a bit, while fq counts whole bits per channel, hence C
    // * fq * 8. The sum, with the unspent balance, may not pass the total.
    i32 used = balance;
    for (int j = 0; j < end; j++) {
      EXPECT_LE(fq[j], 8);
      EXPECT_GE(fq[j], 0);
      used += pulses[j] + C * fq[j] * 8;
    }
    EXPECT_LE(used, total);
    if (boosted >= 0) {
      // A boosted band must not be among those dropped from the top, or the bits signalled for it
      // would be lost.
      EXPECT_GT(coded, boosted);
    }
    range_enc_finish(&e);
    RangeCoder d;
    range_dec_init(&d, buf.data(), (u32)bytes);
    i32 pulses2[21], fq2[21], fp2[21], intensity2 = 0, dual2 = 0, balance2 = 0;
    // The decoder gets the same offsets, caps, trim and total, but zeros for the encoder's
    // choices. Equal results mean that those choices travel in the stream.
    i32 coded2 = celt_alloc_compute(m, 0, end, offsets, cap, trim, &intensity2, &dual2, total, &balance2, pulses2, fq2,
                                    fp2, C, LM, &d, 0, 0, 0);
    EXPECT_EQ(coded2, coded);
    EXPECT_EQ(intensity2, intensity);
    EXPECT_EQ(dual2, dual);
    EXPECT_EQ(balance2, balance);
    for (int j = 0; j < end; j++) {
      EXPECT_EQ(pulses2[j], pulses[j]);
      EXPECT_EQ(fq2[j], fq[j]);
      EXPECT_EQ(fp2[j], fp[j]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// LPC and pitch

TEST(OpusPitch, LevinsonAndBestTwo) {
  ScratchArena s;
  f32 zero[256] = {0}, ac[25], lpc[24];
  // Silence has zero energy at lag 0, and the recursion must return zeros without dividing by it.
  celt_lpc_autocorrelate(s.arena, zero, ac, nullptr, 0, 24, 256);
  celt_lpc_levinson(lpc, ac, 24);
  for (f32 v : lpc) EXPECT_EQ(v, 0.f);
  // The autocorrelation of a pure sinusoid: two coefficients predict it, then the error is below
  // 0.1 % and the recursion stops, leaving the later coefficients 0.
  for (int k = 0; k <= 24; k++) ac[k] = cosf(0.05f * k);
  celt_lpc_levinson(lpc, ac, 24);
  // A sinusoid obeys x[n] = 2 cos(w) x[n-1] - x[n-2]. The coefficients are stored with the sign
  // reversed, so the first is about -1.9975 and the second 1.
  EXPECT_NEAR(lpc[0], -2 * cosf(0.05f), 1e-3);
  EXPECT_NEAR(lpc[1], 1.f, 1e-2);
  for (int k = 2; k < 24; k++) EXPECT_EQ(lpc[k], 0.f);
  f32 xc[8] = {-1, -2, -3, 0, -1, -5, -1, -2}, y[16] = {0};
  i32 best[2];
  celt_pitch_best_two(xc, y, 8, 8, best);
  // No correlation is positive, so no lag qualifies and the starting answers 0 and 1 remain.
  EXPECT_EQ(best[0], 0);
  EXPECT_EQ(best[1], 1);
  f32 xc2[8] = {1, 5, 2, 0, 9, 1, 0, 0};
  // Equal energy at each lag leaves the correlation to decide: 9 at lag 4, then 5 at lag 1.
  for (int i = 0; i < 16; i++) y[i] = 1;
  celt_pitch_best_two(xc2, y, 8, 8, best);
  EXPECT_EQ(best[0], 4);
  EXPECT_EQ(best[1], 1);
  // A periodic signal's lag is found.
  std::vector<f32> x(1024 + 620);
  for (size_t i = 0; i < x.size(); i++) x[i] = sinf(2 * 3.14159265f * i / 150.f) + 0.3f * sinf(2 * 3.14159265f * i / 75.f);
  i32 pitch = 0;
  celt_pitch_lag_search(s.arena, x.data() + 310, x.data(), 1024, 620, &pitch);
  // The result is a lag at twice x's rate; x repeats every 150 samples from lag 310.
  int lag = pitch / 2, d = (310 - lag) % 150;
  if (d < 0) d += 150;
  EXPECT_TRUE(d <= 1 || d >= 149) << pitch;
}

// Pitch doubling removal keeps the period at or above min_period and the gain at most 1.
// The Haar step in vectors equals the one-by-one form bit for bit at strides 1 to 8 and pair
// counts around the vector width.
TEST(OpusHelpers, HaarStepMatchesSerialLoop) {
  // count is the number of values in each of the interleaved lanes, so count / 2 pairs are
  // combined per lane.
  for (int stride : {1, 2, 3, 4, 5, 8})
    for (int count : {2, 6, 8, 10, 16, 22}) {
      Rand r(stride * 31 + count);
      std::vector<f32> x(count * stride), want;
      for (f32& v : x) v = ((f32)r.below(2001) - 1000.f) / 1000.f;
      want = x;
      const f32 s = 0.70710677f;
      for (int j = 0; j < stride; j++)
        for (int i = 0; i < count / 2; i++) {
          f32 a = want[stride * 2 * i + j], b = want[stride * (2 * i + 1) + j];
          want[stride * 2 * i + j] = (a + b) * s;
          // The products are taken before the subtraction, while the line above adds first. (a -
          // b) * s could round differently and fail the exact comparison.
          want[stride * (2 * i + 1) + j] = a * s - b * s;
        }
      celt_haar_step(x.data(), count, stride);
      for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(x[i], want[i]) << stride << " " << count << " " << i;
    }
}

// The whitening filter, vectors from the end backwards, equals the one-by-one loop bit for bit
// (each output adds its terms in the same order) at lengths around the vector width.
TEST(OpusPitch, WhitenMatchesSerialLoop) {
  const f32 b[5] = {0.7f, -0.3f, 0.2f, 0.05f, -0.01f};
  for (int n : {0, 1, 4, 5, 8, 9, 10, 12, 13, 101}) {
    Rand r(n + 3);
    std::vector<f32> x(n), want(n);
    for (f32& v : x) v = ((f32)r.below(2001) - 1000.f) / 1000.f;
    // The filter treats the samples before the first as zeros.
    f32 m[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < n; i++) {
      want[i] = x[i] + b[0] * m[0] + b[1] * m[1] + b[2] * m[2] + b[3] * m[3] + b[4] * m[4];
      // The history moves oldest first, so no value is overwritten before it is passed on. It
      // stores inputs, not outputs; a filter working in place must therefore read its earlier
      // neighbours before changing them.
      m[4] = m[3];
      m[3] = m[2];
      m[2] = m[1];
      m[1] = m[0];
      m[0] = x[i];
    }
    celt_pitch_whiten5(x.data(), b, n);
    for (int i = 0; i < n; i++) EXPECT_EQ(x[i], want[i]) << n << " " << i;
  }
}

// Feeds noisy sines of random period, with a random previous period, and checks ranges alone: the
// period found may be a fraction of the one given.
TEST(OpusPitch, UndoubleBounds) {
  ScratchArena s;
  for (int trial = 0; trial < 20; trial++) {
    Rand r(trial + 40);
    const int max_period = 1024, min_period = 30, n = 960;
    // The buffer is at half the rate of the periods, so it holds (1024 + 960) / 2 = 992 samples
    // and the sine below repeats every period / 2.
    std::vector<f32> x((max_period + n) / 2);
    int period = 40 + (int)r.below(900);
    for (size_t i = 0; i < x.size(); i++)
      x[i] = sinf(6.2831853f * (f32)i / (f32)(period / 2)) + 0.2f * (((int)r.below(2000) - 1000) / 1000.f);
    i32 T = period;
    f32 g = celt_pitch_undouble(s.arena, x.data(), max_period, min_period, n, &T, (int)r.below(1000), 0.5f);
    EXPECT_GE(T, min_period);
    // Values up to 1025 are accepted, one above max_period.
    EXPECT_LT(T, max_period + 2);
    EXPECT_LE(g, 1.f);
    EXPECT_GE(g, 0.f);
  }
}

// The encoder's three energy layers (coarse with its intra/inter choice, fine, final) read back by
// the decoder give the encoder's quantised energies.
TEST(OpusEnergy, EncoderDecoderRoundTrip) {
  const CeltConfig* m = celt_mode_get();
  ScratchArena s;
  for (int trial = 0; trial < 40; trial++) {
    Rand r(trial + 300);
    int LM = trial % 4, C = 1 + trial % 2, end = 21, bytes = 30 + (int)r.below(200);
    f32 energies[42], log_e[42], log_d[42], error[42];
    for (int i = 0; i < 42; i++) {
      energies[i] = ((int)r.below(4000) - 1000) / 300.f;
      // Both sides need the same previous energies, because the coarse layer codes differences
      // from a prediction made with them.
      log_e[i] = log_d[i] = ((int)r.below(2000) - 1000) / 200.f;
    }
    i32 fq[21], fp[21];
    for (int i = 0; i < 21; i++) {
      // Fine widths of 0 to 8 bits per band and a random priority flag stand in for the
      // allocator's output.
      fq[i] = (int)r.below(9);
      fp[i] = (int)r.below(2);
    }
    std::vector<u8> buf(bytes);
    RangeCoder e;
    range_enc_init(&e, buf.data(), (u32)bytes);
    f32 delayed = (f32)r.below(50);
    arena_reset(s.arena);
    celt_energy_coarse_encode(s.arena, m, 0, end, end, energies, log_e, (u32)bytes * 8, error, &e, C, LM, bytes,
                              trial % 7 == 0, &delayed, trial % 3 != 0, 0, 0);
    // The layers must run in this order: each one refines log_e and passes the remaining error on
    // to the next.
    celt_energy_fine_encode(m, 0, end, log_e, error, fq, &e, C);
    // Taken after the fine layer, so that the final one spends what is really left.
    i32 left = bytes * 8 - range_tell(&e);
    celt_energy_final_encode(m, 0, end, log_e, error, fq, fp, left, &e, C);
    range_enc_finish(&e);
    ASSERT_EQ(e.error, 0);
    RangeCoder d;
    range_dec_init(&d, buf.data(), (u32)bytes);
    // The intra flag is read here, not inside the coarse decoder, and counts as 0 when its three
    // bits would not fit.
    i32 intra = range_tell(&d) + 3 <= bytes * 8 ? range_dec_bit(&d, 3) : 0;
    celt_energy_coarse_decode(m, 0, end, log_d, intra, &d, C, LM);
    celt_energy_fine_decode(m, 0, end, log_d, fq, &d, C);
    // The leftover is worked out from the decoder's own position, which equals the encoder's if
    // the earlier layers were read correctly.
    celt_energy_final_decode(m, 0, end, log_d, fq, fp, bytes * 8 - range_tell(&d), &d, C);
    // Mono fills the first 21 entries alone.
    for (int i = 0; i < 21 * C; i++) ASSERT_EQ(log_d[i], log_e[i]) << "trial " << trial << " band " << i;
  }
}

// Shrinking the frame after coding moves the raw bits to the new end; the stream still decodes.
TEST(OpusRange, ShrinkKeepsRawBits) {
  std::vector<u8> buf(100);
  RangeCoder e;
  range_enc_init(&e, buf.data(), 100);
  // The values take about 20 bytes at the front and the 100 raw bits 13 at the back, so both fit
  // the 60 bytes kept below.
  for (int i = 0; i < 20; i++) {
    range_enc_uint(&e, (u32)(i * 37) % 200, 200);
    range_enc_raw_bits(&e, (u32)(i * 5) & 31, 5);
  }
  // Shrinking comes before finishing, while the coder can still place its last bytes by the new
  // size.
  range_enc_shrink(&e, 60);
  range_enc_finish(&e);
  ASSERT_EQ(e.error, 0);
  RangeCoder d;
  // The decoder must be given the shrunken length, since it reads raw bits backwards from the end
  // it is told.
  range_dec_init(&d, buf.data(), 60);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(range_dec_uint(&d, 200), (u32)(i * 37) % 200);
    EXPECT_EQ(range_dec_raw_bits(&d, 5), (u32)(i * 5) & 31);
  }
}
