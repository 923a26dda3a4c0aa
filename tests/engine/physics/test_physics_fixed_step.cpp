#include "physics_test_util.h"

#include <gtest/gtest.h>

using namespace phys_test;

namespace {

TEST(PhysicsFixedStep, StepsPerFrame) {
  PhysicsFixedStep clock;
  physics_fixed_step_init(&clock, 60.0f, 4);
  EXPECT_FLOAT_EQ(clock.step, 1.0f / 60.0f);
  EXPECT_FLOAT_EQ(clock.max_frame, 4.0f / 60.0f);
  EXPECT_EQ(physics_fixed_step_count(&clock, 1.0f / 60.0f), 1u);
  EXPECT_NEAR(clock.accumulators[0], 0.0f, 1e-6f);
  // A one-second frame is cut to four steps and carries at most one step of time.
  EXPECT_EQ(physics_fixed_step_count(&clock, 1.0f), 4u);
  EXPECT_LE(clock.accumulators[0], clock.step);
  EXPECT_EQ(physics_fixed_step_count(&clock, 0.0f), 0u);
  // Half steps add up to one step every other frame.
  physics_fixed_step_init(&clock, 60.0f, 4);
  u32 total = 0;
  for (int i = 0; i < 10; ++i) total += physics_fixed_step_count(&clock, 0.5f / 60.0f + 1e-7f);
  EXPECT_EQ(total, 5u);
}

TEST(PhysicsFixedStep, LanesKeepTheirOwnAccumulators) {
  PhysicsFixedStep clock;
  physics_fixed_step_init(&clock, 60.0f, 4);
  u32 counts[4] = {};
  run_lanes(4, [&](u32 lane) { counts[lane] = physics_fixed_step_count(&clock, (f32)(lane + 1) / 60.0f + 1e-6f); });
  for (u32 lane = 0; lane < 4; ++lane) EXPECT_EQ(counts[lane], lane + 1);
}

}  // namespace
