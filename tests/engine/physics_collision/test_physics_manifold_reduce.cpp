// Reducing a clipped contact polygon to four points keeps the same points whatever the order of
// the candidates (which follows a hull's vertex and face numbering).
#include "engine/physics/physics_test_util.h"

#include "engine/physics_collision/physics_hull_contact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

namespace pc = phys_sse42;

std::vector<u32> reduced_ids(std::vector<PhysClipPoint> c, v3 n, f32 margin, f32 tolerance) {
  PhysKernelPoint out[4];
  u32 kept = pc::phys_manifold_reduce(c.data(), (u32)c.size(), n, margin, tolerance, out);
  std::vector<u32> ids;
  for (u32 i = 0; i < kept; ++i) ids.push_back(out[i].feature_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Polygons of 5 to 12 points around a centre (a die's face cut by its bevels is an octagon), with
// small separations, under normals along and off the axes: every rotation and reversal of the
// candidate list, and shuffles, keep the same points. The picks used to let a later candidate win
// only when 5 % better, so the kept points followed the numbering: a resting face's support leaned
// to its lowest-numbered corners and thrown bevelled dice showed some faces 10 % less often.
TEST(PhysicsManifoldReduce, KeptPointsDoNotDependOnTheCandidatesOrder) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  const v3 normals[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0.6f, 0.8f, 0}, {0.48f, 0.6f, 0.64f}};
  u32 cases = 0, differ = 0;
  for (u32 trial = 0; trial < 400; ++trial) {
    v3 n = normals[trial % 5];
    v3 t1 = std::fabs(n.x) > 0.5f ? v3{n.y, -n.x, 0} : v3{0, n.z, -n.y};
    t1 = v3_scale(t1, 1.0f / std::sqrt(v3_len_sq(t1)));
    v3 t2 = v3_cross(n, t1);
    u32 count = 5 + trial % 8;
    f32 size = trial % 3 == 0 ? 0.008f : (trial % 3 == 1 ? 0.02f : 0.2f);
    std::vector<PhysClipPoint> c;
    for (u32 i = 0; i < count; ++i) {
      // A regular polygon with a little noise, turned by a random angle.
      f32 a = 6.2831853f * ((f32)i + 0.2f * u(rng)) / (f32)count + 3.0f * (f32)trial;
      f32 r = size * (1.0f + 0.05f * u(rng));
      v3 p = v3_add(v3_scale(t1, r * std::cos(a)), v3_scale(t2, r * std::sin(a)));
      f32 s = 0.0005f * u(rng);
      c.push_back(PhysClipPoint{v3_add(p, v3_scale(n, s)), s, 0x10000u + i});
    }
    std::vector<u32> want = reduced_ids(c, n, 0.002f, 0.0004f);
    ASSERT_EQ(want.size(), 4u);
    for (u32 shift = 0; shift < count; ++shift)
      for (u32 flip = 0; flip < 2; ++flip) {
        std::vector<PhysClipPoint> order(c);
        std::rotate(order.begin(), order.begin() + shift, order.end());
        if (flip) std::reverse(order.begin(), order.end());
        cases++;
        differ += reduced_ids(order, n, 0.002f, 0.0004f) != want;
      }
    for (u32 k = 0; k < 4; ++k) {
      std::vector<PhysClipPoint> order(c);
      std::shuffle(order.begin(), order.end(), rng);
      cases++;
      differ += reduced_ids(order, n, 0.002f, 0.0004f) != want;
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << cases << " orders";
}

}  // namespace
