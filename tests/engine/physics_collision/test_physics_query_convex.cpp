// The convex shape queries: cast, overlap, ray and closest point on one target, their start-inside
// and max-fraction rules, refused kinds, null cooked hulls and non-finite input.
#include "collision_test_util.h"
#include "engine/physics_collision/physics_query.h"

#include <gtest/gtest.h>

using namespace coll_test;
using namespace phys_sse42;

namespace {

Collider sphere(v3 c, f32 r) {
  Collider k = {};
  k.type = ColliderType_Sphere;
  k.sphere = {c, r};
  return k;
}
Collider capsule(v3 a, v3 b, f32 r) {
  Collider k = {};
  k.type = ColliderType_Capsule;
  k.capsule.point_a = a, k.capsule.point_b = b, k.capsule.radius = r;
  return k;
}
// c is the centre and h the half extents, so box(kZero, {1, 1, 1}) has its faces at -1 and 1.
Collider box(v3 c, v3 h) {
  Collider k = {};
  k.type = ColliderType_Box;
  k.box = {c, h};
  return k;
}

// Builds a hull from the eight corners at -1 and 1 and owns its blob. Colliders made from it only
// point at that blob, so the Cube has to outlive them.
struct Cube {
  CountingHeap heap;
  HullBlob* blob = nullptr;
  Cube() {
    LaneScope lane;
    std::vector<v3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back(v3{i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
    HullBuildDesc d = {pts.data(), 8, 0, 0};
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(hull_build(&d, &heap.a, &blob), HULL_BUILD_OK);
  }
  ~Cube() { heap.a.free(heap.a.ctx, blob); }
  // The scale is applied by the collider, so one blob serves several sizes: scale 2 puts the faces
  // at -2 and 2.
  Collider collider(f32 scale) const {
    Collider k = {};
    k.type = ColliderType_Hull;
    k.hull = {blob, scale};
    return k;
  }
};

// All zeros rather than the identity (0, 0, 0, 1). The expected results below treat it as no
// rotation.
const quat kNone = {0, 0, 0, 0};
const v3 kZero = {0, 0, 0};

// A tolerance of 0 asks for exact equality, used where a result should be copied or zeroed rather
// than computed.
void expect_v3(v3 a, v3 b, f32 tol = 1e-5f) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

TEST(PhysQueryConvex, SphereCastsStartingInContact) {
  // The radii add up to 1.5, the centre distance at which the two spheres touch.
  Collider t = sphere(kZero, 1.0f), q = sphere(kZero, 0.5f);
  PhysicsShapeHit h;
  // Strictly overlapping: fraction 0, zero normal, the query centre, whatever the translation.
  for (v3 tr : {v3{1, 0, 0}, v3{-3, 2, 0}}) {
    ASSERT_EQ(physics_cast_convex(&t, &q, v3{1, 0.2f, 0}, kNone, tr, 1, &h), 1);
    EXPECT_EQ(h.fraction, 0.0f);
    expect_v3(h.normal, kZero, 0);
    expect_v3(h.point, v3{1, 0.2f, 0}, 0);
    // No triangle is involved with a convex target, which the record reports as -1.
    EXPECT_EQ(h.triangle_index, -1);
  }
  // Exactly touching: moving together hits at 0 with the contact normal; moving apart misses.
  ASSERT_EQ(physics_cast_convex(&t, &q, v3{1.5f, 0, 0}, kNone, v3{-1, 0, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  expect_v3(h.normal, v3{1, 0, 0});
  EXPECT_EQ(physics_cast_convex(&t, &q, v3{1.5f, 0, 0}, kNone, v3{1, 0, 0}, 1, &h), 0);
  // A hit: the point on the target's surface; exactly at the max fraction it counts.
  ASSERT_EQ(physics_cast_convex(&t, &q, v3{-4, 0, 0}, kNone, v3{5, 0, 0}, 0.5f, &h), 1);
  // The centre travels from -4 to the contact at -1.5, which is 2.5 of 5.
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
  expect_v3(h.normal, v3{-1, 0, 0});
  expect_v3(h.point, v3{-1, 0, 0});

  Collider b = box(kZero, v3{1, 1, 1});
  // The sphere centre is 0.2 from the face, closer than its radius of 0.5. Moving along the face
  // does not lead out, so this still counts as a hit.
  ASSERT_EQ(physics_cast_convex(&b, &q, v3{1.2f, 0.3f, 0}, kNone, v3{0, 1, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  expect_v3(h.normal, kZero, 0);
  // With a box target the point is the nearest one on the box, not the query centre as in the
  // sphere pair above.
  expect_v3(h.point, v3{1, 0.3f, 0}, 0);
  // Moving away from the face misses despite the overlap, unlike the overlapping spheres, which
  // hit for any translation.
  EXPECT_EQ(physics_cast_convex(&b, &q, v3{1.2f, 0.3f, 0}, kNone, v3{1, 0, 0}, 1, &h), 0);
  ASSERT_EQ(physics_cast_convex(&b, &q, v3{-4, 0, 0}, kNone, v3{5, 0, 0}, 0.5f, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
}

TEST(PhysQueryConvex, SupportShapeCasts) {
  Cube cube;
  Collider t = cube.collider(1.0f), q = box(kZero, v3{0.5f, 0.5f, 0.5f});
  PhysicsShapeHit h;
  ASSERT_EQ(physics_cast_convex(&t, &q, v3{-4, 0.2f, 0}, kNone, v3{5, 0, 0}, 1, &h), 1);
  // The faces meet when the box centre is at -1 - 0.5 = -1.5, again 2.5 along a path of 5.
  EXPECT_NEAR(h.fraction, 2.5f / 5.0f, 1e-4f);
  expect_v3(h.normal, v3{-1, 0, 0}, 1e-3f);
  EXPECT_NEAR(h.point.x, -1.0f, 1e-4f);
  // Exactly at the max fraction: a miss on this path.
  EXPECT_EQ(physics_cast_convex(&t, &q, v3{-4, 0.2f, 0}, kNone, v3{5, 0, 0}, 0.5f, &h), 0);
  // Overlapping at the start: fraction 0 with a zero normal, or no hit when leading out.
  ASSERT_EQ(physics_cast_convex(&t, &q, v3{1.2f, 0, 0}, kNone, v3{-1, 0, 0}, 1, &h), 1);
  EXPECT_EQ(h.fraction, 0.0f);
  expect_v3(h.normal, kZero, 0);
  EXPECT_EQ(physics_cast_convex(&t, &q, v3{1.2f, 0, 0}, kNone, v3{1, 0, 0}, 1, &h), 0);
  // A capsule falling on a box, rotated 90 degrees about z so that it lies along x.
  Collider c = capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.25f), b = box(kZero, v3{2, 0.5f, 2});
  // Sine and cosine of 45 degrees, the half angle, so quat{0, 0, s, s} turns by 90 degrees about
  // z.
  f32 s = sqrtf(0.5f);
  ASSERT_EQ(physics_cast_convex(&b, &c, v3{0.3f, 3, 0}, quat{0, 0, s, s}, v3{0, -4, 0}, 1, &h), 1);
  // The lying capsule touches when its axis is 0.5 + 0.25 = 0.75 above the box centre, giving 2.25
  // / 4 = 0.5625.
  EXPECT_NEAR(h.fraction, (3.0f - 0.75f) / 4.0f, 1e-4f);
  expect_v3(h.normal, v3{0, 1, 0}, 1e-3f);
}

TEST(PhysQueryConvex, OverlapPairs) {
  Cube cube;
  f32 s = sqrtf(0.5f);
  // Most rows sit just on one side of a limit. A sphere at (1.3, 1.3) is 0.424 from the box's edge
  // and overlaps, at (1.4, 1.4) it is 0.566 away and does not. The box turned by 45 degrees
  // reaches 1.414, so 2.42 just clears 1 + 1.414.
  struct Case {
    Collider target, shape;
    // Moves the shape on top of any offset in its own collider: the sphere centred at (1, 0, 0)
    // and placed at (0, 0.5, 0) ends at (1, 0.5, 0).
    v3 position;
    quat rotation;
    bool overlap;
  } cases[] = {
      {sphere(kZero, 1), sphere(kZero, 0.5f), v3{1.5f, 0, 0}, kNone, true},  // touching
      {sphere(kZero, 1), sphere(kZero, 0.5f), v3{1.5001f, 0, 0}, kNone, false},
      {capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f), sphere(v3{1, 0, 0}, 0.5f), v3{0, 0.5f, 0}, kNone, true},
      {sphere(v3{0, 0, 0}, 0.5f), capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f), v3{1.01f, 0, 0}, kNone, false},
      {box(kZero, v3{1, 1, 1}), sphere(kZero, 0.5f), v3{1.3f, 1.3f, 0}, kNone, true},
      {box(kZero, v3{1, 1, 1}), sphere(kZero, 0.5f), v3{1.4f, 1.4f, 0}, kNone, false},
      // A rotated query box around a sphere target (the sphere in the box's frame).
      {sphere(kZero, 0.5f), box(kZero, v3{2, 0.1f, 0.1f}), v3{0.65f, 0, 0}, quat{0, 0, s, s}, false},
      {sphere(kZero, 0.5f), box(kZero, v3{2, 0.1f, 0.1f}), v3{0.55f, 0, 0}, quat{0, 0, s, s}, true},
      {capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f), capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f), v3{1, 0, 0},
       quat{0, 0, s, s}, true},
      {box(kZero, v3{1, 1, 1}), box(kZero, v3{1, 1, 1}), v3{2, 0.5f, 0}, kNone, true},  // sharing a face
      {box(kZero, v3{1, 1, 1}), box(kZero, v3{1, 1, 1}), v3{2.42f, 0, 0}, quat{0, 0, sinf(0.3927f), cosf(0.3927f)},
       false},
      {cube.collider(1), box(kZero, v3{0.5f, 0.5f, 0.5f}), v3{1.5f, 0, 0}, kNone, true},
      {cube.collider(1), sphere(kZero, 0.5f), v3{1.51f, 0, 0}, kNone, false},
      {box(kZero, v3{1, 1, 1}), capsule(v3{-1, 0, 0}, v3{1, 0, 0}, 0.25f), v3{0, 1.25f, 0}, kNone, true},
      {cube.collider(2), cube.collider(1), v3{3.01f, 0, 0}, kNone, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(physics_overlap_convex(&c.target, &c.shape, c.position, c.rotation), c.overlap) << "case " << i;
  }
}

TEST(PhysQueryConvex, RaysAndClosestPoints) {
  Cube cube;
  Collider h = cube.collider(2);
  PhysicsShapeHit hit;
  ASSERT_EQ(physics_ray_convex(&h, v3{-5, 0, 0}, v3{6, 0, 0}, 1, &hit), 1);
  // Scale 2 puts the near face at -2, so the ray covers 3 of its 6 units.
  EXPECT_NEAR(hit.fraction, 0.5f, 1e-6f);
  Collider cap = capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f);
  ASSERT_EQ(physics_ray_convex(&cap, v3{-5, 0.5f, 0}, v3{10, 0, 0}, 1, &hit), 1);
  // The capsule's side is at -0.5, reached after 4.5 of 10 units.
  EXPECT_NEAR(hit.fraction, 0.45f, 1e-6f);

  // The box row is a 3-4-5 case: from (4, 6, 0) to the corner region at (1, 2, 0) the offset is
  // (3, 4, 0), length 5. The capsule with equal end points must behave like a sphere.
  struct Case {
    Collider target;
    v3 p;
    f32 distance;
    v3 point;
  } cases[] = {
      {sphere(v3{1, 0, 0}, 1), v3{4, 0, 0}, 2, v3{2, 0, 0}},
      {capsule(v3{0, -1, 0}, v3{0, 1, 0}, 0.5f), v3{0, 3, 0}, 1.5f, v3{0, 1.5f, 0}},
      {capsule(v3{0, 0, 0}, v3{0, 0, 0}, 0.5f), v3{0, 0, 2}, 1.5f, v3{0, 0, 0.5f}},
      {box(kZero, v3{1, 2, 3}), v3{4, 6, 0}, 5, v3{1, 2, 0}},
      {h, v3{0, 5, 0}, 3, v3{0, 2, 0}},
      {h, v3{3, 3, 0}, sqrtf(2.0f), v3{2, 2, 0}},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(physics_closest_point_convex(&c.target, c.p, 10, &hit)) << "case " << i;
    // For closest-point queries the fraction field carries a distance, not a share of a path.
    EXPECT_NEAR(hit.fraction, c.distance, 1e-5f) << "case " << i;
    expect_v3(hit.point, c.point);
    // The normal points from the surface towards the query point; dividing by the distance makes
    // it unit length.
    expect_v3(hit.normal, v3_scale(v3_sub(c.p, c.point), 1.0f / c.distance));
    EXPECT_EQ(hit.triangle_index, -1);
    // The same query with a limit 1 percent short of the true distance must find nothing.
    EXPECT_FALSE(physics_closest_point_convex(&c.target, c.p, c.distance * 0.99f, &hit)) << "case " << i;
  }
  // Inside a hull: distance 0 and the point itself; a negative max distance answers false but the
  // record is written.
  ASSERT_TRUE(physics_closest_point_convex(&h, v3{0.5f, 1, -1}, 0, &hit));
  EXPECT_EQ(hit.fraction, 0.0f);
  expect_v3(hit.point, v3{0.5f, 1, -1}, 0);
  // A value the query would not produce here, so the check below proves that the record was
  // written.
  hit.fraction = 7;
  EXPECT_FALSE(physics_closest_point_convex(&h, v3{0.5f, 1, -1}, -1, &hit));
  EXPECT_EQ(hit.fraction, 0.0f);
}

TEST(PhysQueryConvex, RefusedKindsNullHullsAndNonFiniteInput) {
  LogCapture log;
  Cube cube;
  Collider good = sphere(kZero, 1);
  Collider null_hull = cube.collider(1);
  // The kind is one the queries accept, so the refusal has to come from the missing blob.
  null_hull.hull.hull = nullptr;
  Collider refused[5] = {};
  refused[0].type = ColliderType_Triangle;
  refused[1].type = ColliderType_Terrain;
  refused[2].type = ColliderType_TriMesh;
  refused[3].type = ColliderType_Compound;
  refused[4] = null_hull;
  PhysicsShapeHit hit = {};
  // A marker that must survive both halves of this test: a refused query leaves the record
  // untouched.
  hit.fraction = 42;
  for (const Collider& t : refused) {
    EXPECT_EQ(physics_ray_convex(&t, v3{-5, 0, 0}, v3{10, 0, 0}, 1, &hit), 0);
    EXPECT_FALSE(physics_closest_point_convex(&t, v3{3, 0, 0}, 10, &hit));
    EXPECT_FALSE(physics_overlap_convex(&t, &good, kZero, kNone));
    // The refused collider is also tried in the role of the moving shape, here and in the second
    // cast, since both arguments are checked.
    EXPECT_FALSE(physics_overlap_convex(&good, &t, kZero, kNone));
    EXPECT_EQ(physics_cast_convex(&t, &good, v3{-5, 0, 0}, kNone, v3{10, 0, 0}, 1, &hit), 0);
    EXPECT_EQ(physics_cast_convex(&good, &t, v3{-5, 0, 0}, kNone, v3{10, 0, 0}, 1, &hit), 0);
  }
  EXPECT_EQ(hit.fraction, 42.0f);
  EXPECT_TRUE(log.has("physics_ray_convex: a sphere, capsule, box or hull target"));
  EXPECT_TRUE(log.has("physics_closest_point_convex: a sphere, capsule, box or hull target"));
  EXPECT_TRUE(log.has("physics_overlap_convex: sphere, capsule, box or hull shapes and targets"));
  EXPECT_TRUE(log.has("physics_cast_convex: sphere, capsule, box or hull shapes and targets"));
  // Five refused colliders times six calls, with exactly one message per call.
  EXPECT_EQ(log.messages.size(), 5u * 6u);

  // Only the messages are cleared, so the second count starts from zero.
  log.messages.clear();
  const f32 nan = NAN, inf = INFINITY;
  // Here the bad number is inside the collider, which must be checked as well as the positions,
  // rotations and limits.
  Collider nan_sphere = sphere(v3{0, nan, 0}, 1);
  EXPECT_EQ(physics_ray_convex(&good, v3{nan, 0, 0}, v3{10, 0, 0}, 1, &hit), 0);
  EXPECT_EQ(physics_ray_convex(&good, v3{-5, 0, 0}, v3{inf, 0, 0}, 1, &hit), 0);
  EXPECT_EQ(physics_ray_convex(&good, v3{-5, 0, 0}, v3{10, 0, 0}, nan, &hit), 0);
  EXPECT_FALSE(physics_closest_point_convex(&good, v3{3, inf, 0}, 10, &hit));
  EXPECT_FALSE(physics_closest_point_convex(&good, v3{3, 0, 0}, nan, &hit));
  EXPECT_FALSE(physics_overlap_convex(&good, &good, v3{nan, 0, 0}, kNone));
  EXPECT_FALSE(physics_overlap_convex(&good, &good, kZero, quat{nan, 0, 0, 1}));
  EXPECT_FALSE(physics_overlap_convex(&nan_sphere, &good, kZero, kNone));
  EXPECT_EQ(physics_cast_convex(&good, &good, v3{-5, 0, 0}, kNone, v3{nan, 0, 0}, 1, &hit), 0);
  EXPECT_EQ(physics_cast_convex(&good, &nan_sphere, v3{-5, 0, 0}, kNone, v3{1, 0, 0}, 1, &hit), 0);
  EXPECT_EQ(hit.fraction, 42.0f);
  // Three rays, two closest points, three overlaps and two casts, each logging once.
  EXPECT_EQ(log.messages.size(), 10u);
  EXPECT_TRUE(log.has("physics_ray_convex: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_closest_point_convex: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_overlap_convex: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_cast_convex: the query input is not finite"));
  // The levels were not cleared with the messages, so this covers the refusals of the first half
  // too.
  for (i32 level : log.levels) EXPECT_EQ(level, (i32)LOG_LEVEL_ERROR);
}

}  // namespace
