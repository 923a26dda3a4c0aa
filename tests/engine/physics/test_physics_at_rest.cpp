// Piles at rest over long runs: a pyramid of boxes stays where it was built and falls asleep, tall
// columns of cards and chips placed by hand stand.
#include "physics_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

struct PyramidResult {
  f32 worst_drift;   // largest horizontal distance of a box from where it was placed (m)
  f32 worst_sink;    // largest vertical distance from where it rests once the gaps close (m)
  u32 awake;         // boxes awake at the end
  u32 asleep_step;   // first step after which every box sleeps; ~0u: never
  std::vector<u8> bits;  // the poses after `bits_step` steps, then each box's awake flag
};

void append_pose_bits(PhysicsWorld* w, PhysicsHandle b, std::vector<u8>* out) {
  v3 p;
  quat q;
  physics_body_get_pose(w, b, &p, &q);
  const u8* pb = (const u8*)&p;
  const u8* qb = (const u8*)&q;
  out->insert(out->end(), pb, pb + sizeof(p));
  out->insert(out->end(), qb, qb + sizeof(q));
}

PhysicsWorld* build_pyramid(u32 rows, std::vector<PhysicsHandle>* out_boxes, std::vector<v3>* out_placed);

// A pyramid of `rows` rows of 0.1 m boxes of 1 kg, friction 0.6, placed with 0.5 mm gaps, stepped
// `steps` times on `lanes` lanes; the poses' bits are kept after `bits_step` steps.
PyramidResult run_pyramid(u32 lanes, u32 rows, u32 steps, u32 bits_step) {
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> boxes;
  std::vector<v3> placed;
  PyramidResult out = {0, 0, 0, ~0u, {}};
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) w = build_pyramid(rows, &boxes, &placed);
    lane_barrier_sync();
    for (u32 k = 0; k < steps; ++k) {
      physics_step_dt(w, kDt);
      if (lane) continue;
      u32 awake = 0;
      for (PhysicsHandle b : boxes) awake += physics_body_is_awake(w, b);
      if (!awake && out.asleep_step == ~0u) out.asleep_step = k + 1;
      if (awake) out.asleep_step = ~0u;
      if (k + 1 == bits_step) {
        for (PhysicsHandle b : boxes) append_pose_bits(w, b, &out.bits);
        for (PhysicsHandle b : boxes) out.bits.push_back((u8)physics_body_is_awake(w, b));
      }
    }
  });
  for (u32 i = 0; i < boxes.size(); ++i) {
    v3 p;
    quat q;
    physics_body_get_pose(w, boxes[i], &p, &q);
    v3 d = v3_sub(p, placed[i]);
    out.worst_sink = std::max(out.worst_sink, std::fabs(d.y));
    d.y = 0;
    out.worst_drift = std::max(out.worst_drift, std::sqrt(v3_len_sq(d)));
    out.awake += physics_body_is_awake(w, boxes[i]);
  }
  physics_world_destroy(w);
  return out;
}

PhysicsWorld* build_pyramid(u32 rows, std::vector<PhysicsHandle>* out_boxes, std::vector<v3>* out_placed) {
  std::vector<PhysicsHandle>& boxes = *out_boxes;
  std::vector<v3>& placed = *out_placed;
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc ground = box_shape(v3{20.0f, 0.5f, 20.0f});
  ground.friction = 0.6f;
  PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &ground, 1);
  physics_body_create(w, &gd);
  const f32 h = 0.05f, gap = 0.0005f;
  PhysicsBodyShapeDesc s = box_shape(v3{h, h, h}, 1.0f / (8 * h * h * h));
  s.friction = 0.6f;
  for (u32 r = 0; r < rows; ++r) {
    u32 n = rows - r;
    for (u32 i = 0; i < n; ++i) {
      v3 p = {((f32)i - 0.5f * (f32)(n - 1)) * (2 * h + gap), h + (f32)r * (2 * h + gap), 0};
      PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
      boxes.push_back(physics_body_create(w, &d));
      placed.push_back(v3{p.x, h + (f32)r * 2 * h, p.z});  // where it rests once the gaps close
    }
  }
  return w;
}

// A 20-row pyramid of 210 boxes stays where it was built (its top rows used to slide 70 mm
// sideways, where no force acts, and it never slept) and falls asleep within 4 s (Bullet at four
// substeps: 2.0-2.4 s), still asleep at 10 s. On 8 lanes it settles with the same bits and the same
// boxes asleep, compared at 190 steps (it sleeps after 181; a sleeping pile costs one lane little,
// while 8 lanes still meet at every step, so that run stops there).
TEST(PhysicsAtRest, PyramidStaysWhereBuiltAndSleeps) {
  PyramidResult one = run_pyramid(1, 20, 600, 190);
  PyramidResult eight = run_pyramid(8, 20, 190, 190);
  EXPECT_LT(one.worst_drift, 0.005f) << one.worst_drift * 1e3f << " mm";
  EXPECT_LT(one.worst_sink, 0.006f) << one.worst_sink * 1e3f << " mm";
  EXPECT_EQ(one.awake, 0u);
  EXPECT_LE(one.asleep_step, 240u);
  ASSERT_EQ(one.bits.size(), 210u * (sizeof(v3) + sizeof(quat) + 1));
  EXPECT_TRUE(one.bits == eight.bits);
}

struct ColumnResult {
  f32 height;       // top of the column over its placed height
  f32 worst_drift;  // largest distance of a piece from where it was placed (m)
};

// A column of `count` boxes of half size `half` and `mass` kg stacked flush on a box floor, every
// piece turned by `rotation`, stepped for `steps` on one lane.
ColumnResult run_column(v3 half, f32 mass, u32 count, quat rotation, u32 steps) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc ground = box_shape(v3{2.0f, 0.5f, 2.0f});
  ground.friction = 0.5f;
  PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &ground, 1);
  physics_body_create(w, &gd);
  PhysicsBodyShapeDesc s = box_shape(half, mass / (8 * half.x * half.y * half.z));
  s.friction = 0.5f;
  std::vector<PhysicsHandle> pieces;
  std::vector<v3> placed;
  for (u32 i = 0; i < count; ++i) {
    v3 p = {0, half.y + (f32)i * 2 * half.y, 0};
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &s, 1);
    d.rotation = rotation;
    pieces.push_back(physics_body_create(w, &d));
    placed.push_back(p);
  }
  run_lanes(1, [&](u32) {
    for (u32 k = 0; k < steps; ++k) physics_step_dt(w, kDt);
  });
  ColumnResult out = {0, 0};
  f32 top = 0;
  for (u32 i = 0; i < count; ++i) {
    v3 p;
    quat q;
    physics_body_get_pose(w, pieces[i], &p, &q);
    top = std::max(top, p.y + half.y);
    out.worst_drift = std::max(out.worst_drift, std::sqrt(v3_len_sq(v3_sub(p, placed[i]))));
  }
  out.height = top / ((f32)count * 2 * half.y);
  physics_world_destroy(w);
  return out;
}

// Tall columns of cards (63 x 88 x 3 mm, 15 g) and of chip-sized boxes placed flush stand for 2 s,
// whether the pieces carry the identity rotation or the same rotation with negative zeros in it
// (a box-box tie decided by the sign of a zero must not tip a column).
TEST(PhysicsAtRest, TallColumnsStandAtEitherSignOfZero) {
  const struct {
    v3 half;
    f32 mass;
    u32 count;
  } columns[] = {{{0.0315f, 0.0015f, 0.044f}, 0.015f, 50}, {{0.0195f, 0.00165f, 0.0195f}, 0.010f, 30}};
  const quat rotations[] = {{0, 0, 0, 1}, {-0.0f, 0, -0.0f, 1}};
  for (const auto& c : columns)
    for (const quat& r : rotations) {
      ColumnResult res = run_column(c.half, c.mass, c.count, r, 120);
      EXPECT_GT(res.height, 0.95f) << c.count << " pieces, x sign " << std::signbit(r.x);
      EXPECT_LT(res.height, 1.05f) << c.count << " pieces, x sign " << std::signbit(r.x);
      EXPECT_LT(res.worst_drift, 0.005f) << c.count << " pieces, x sign " << std::signbit(r.x) << ": "
                                         << res.worst_drift * 1e3f << " mm";
    }
}

}  // namespace
