#include <gtest/gtest.h>
#include <math.h>

#include "lib/algo/algo_quat.h"
#include "lib/algo/algo_random.h"

namespace {

void normalize(f32 q[4]) {
  f64 n = sqrt((f64)q[0] * q[0] + (f64)q[1] * q[1] + (f64)q[2] * q[2] + (f64)q[3] * q[3]);
  for (u32 i = 0; i < 4; i++) q[i] = (f32)(q[i] / n);
}

TEST(QuatPacking, IdentityAndNegativeLargest) {
  const f32 identity[4] = {0, 0, 0, 1};
  PackedQuat p;
  quat_encode_smallest3(&p, identity, 10);
  EXPECT_EQ(p.index, 3u);
  EXPECT_EQ(p.values[0], 512u);
  EXPECT_EQ(p.values[1], 512u);
  EXPECT_EQ(p.values[2], 512u);
  f32 d[4];
  quat_decode_smallest3(d, &p, 10);
  EXPECT_NEAR(d[3], 1.0f, 1e-5f);
  for (u32 i = 0; i < 3; i++) EXPECT_NEAR(d[i], 0.0f, 1.0f / 1023);

  // Equal magnitudes drop the lowest index; the signs flip so the dropped one is positive.
  const f32 neg[4] = {-0.5f, -0.5f, -0.5f, -0.5f};
  quat_encode_smallest3(&p, neg, 12);
  EXPECT_EQ(p.index, 0u);
  quat_decode_smallest3(d, &p, 12);
  for (u32 i = 0; i < 4; i++) EXPECT_NEAR(d[i], 0.5f, 2.0f / 4095) << i;
}

TEST(QuatPacking, NearTiesKeepTheirIndexThroughRoundTrips) {
  Pcg32 rng;
  pcg32_seed(&rng, 9, 1);
  for (u32 bits : {4u, 7u, 10u, 16u}) {
    for (u32 n = 0; n < 2000; n++) {
      // Two largest components equal up to a hair.
      f32 q[4];
      u32 a = pcg32_next(&rng) % 4, b = (a + 1 + pcg32_next(&rng) % 3) % 4;
      for (u32 i = 0; i < 4; i++) q[i] = ((f32)(pcg32_next(&rng) % 1000) / 1000.0f - 0.5f) * 0.3f;
      q[a] = 0.8f;
      q[b] = (pcg32_next(&rng) & 1 ? 0.8f : -0.8f) + ((f32)(pcg32_next(&rng) % 200) - 100.0f) * 1e-6f;
      normalize(q);
      PackedQuat p, p2;
      quat_encode_smallest3(&p, q, bits);
      f32 d[4];
      quat_decode_smallest3(d, &p, bits);
      quat_encode_smallest3(&p2, d, bits);
      ASSERT_EQ(p2.index, p.index) << "bits " << bits;
    }
  }
}

// Over many random rotations, every decoded component lies within three quantisation half-steps
// (1/(sqrt(2) m) each) of the input, taken with the sign that makes the dropped component positive.
TEST(QuatPacking, RandomRotationsStayWithinTheErrorBound) {
  Pcg32 rng;
  pcg32_seed(&rng, 2024, 3);
  for (u32 bits : {6u, 8u, 10u, 12u, 16u}) {
    f64 m = (f64)((1u << bits) - 1);
    f64 bound = 3.0 * 0.70710678 / m + 1e-6;
    f64 worst = 0;
    for (u32 n = 0; n < 20000; n++) {
      f32 q[4];
      f64 len2;
      do {
        for (u32 i = 0; i < 4; i++) q[i] = (f32)((f64)pcg32_next(&rng) / 2147483648.0 - 1.0);
        len2 = (f64)q[0] * q[0] + (f64)q[1] * q[1] + (f64)q[2] * q[2] + (f64)q[3] * q[3];
      } while (len2 > 1.0 || len2 < 1e-4);
      normalize(q);
      PackedQuat p;
      quat_encode_smallest3(&p, q, bits);
      ASSERT_LT(p.index, 4u);
      for (u32 k = 0; k < 3; k++) ASSERT_LE(p.values[k], (u32)m);
      f32 d[4];
      quat_decode_smallest3(d, &p, bits);
      f32 sign = q[p.index] < 0 ? -1.0f : 1.0f;
      for (u32 i = 0; i < 4; i++) {
        f64 err = fabs((f64)d[i] - (f64)sign * q[i]);
        if (err > worst) worst = err;
      }
    }
    EXPECT_LE(worst, bound) << "bits " << bits;
  }
}

TEST(QuatPacking, CorrectionEndsAtEveryWidth) {
  const f32 q[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  for (u32 bits = QUAT_PACK_MIN_BITS; bits <= QUAT_PACK_MAX_BITS; bits++) {
    PackedQuat p;
    quat_encode_smallest3(&p, q, bits);
    EXPECT_EQ(p.index, 0u);
    f32 d[4];
    quat_decode_smallest3(d, &p, bits);
    if (bits >= 3) {
      // Wide enough for the correction to succeed: no other component decodes as large.
      for (u32 i = 1; i < 4; i++) EXPECT_LE(fabsf(d[i]), d[0]) << bits;
    }
  }
}

TEST(QuatPacking, DecodeIgnoresIndexBitsBeyondTwo) {
  PackedQuat p = {7, {3, 3, 3}};
  f32 d[4] = {9, 9, 9, 9};
  quat_decode_smallest3(d, &p, 2);
  EXPECT_EQ(d[3], 0.0f);  // 2*9 - 27 < 0: the dropped component (index 3) is 0
  EXPECT_NEAR(d[0], 0.70710678f, 1e-6f);
}

}  // namespace
