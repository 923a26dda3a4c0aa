/*
 * Checks collider bounds, in-place scaling, shape copies and mass properties against results small
 * enough to work out by hand. The bounds test builds its colliders on the stack and passes every
 * one, with a pose and a scale, to three builds of the same bounds function, which must all meet
 * the same expected box. Empty shapes are checked apart from the table because their bounds are
 * infinite. The scale, copy and mass tests call the SSE4.2 build alone.
 */
#include "physics_test_util.h"

#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics/physics_mass.h"

#include <gtest/gtest.h>

using namespace phys_test;

namespace {

// A function type rather than a pointer type, so the table holds BoundsFn* and an entry with
// another signature fails to compile.
typedef aabb* BoundsFn(aabb*, const Collider*, v3, quat, f32);
struct Level {
  const char* name;
  BoundsFn* bounds;
};
const Level kLevels[] = {{"sse42", phys_sse42::phys_shape_bounds},
                         {"avx", phys_avx::phys_shape_bounds},
                         {"avx2", phys_avx2::phys_shape_bounds}};

// Quaternions are x, y, z, w; 0.7071068 is the sine and cosine of 45 degrees, half the turn. This
// one takes +x to -z, the next takes +x to +y.
const quat kQuarterY = {0, 0.7071068f, 0, 0.7071068f};
const quat kQuarterZ = {0, 0, 0.7071068f, 0.7071068f};
const f32 kInf = INFINITY;

void expect_box(aabb b, v3 lo, v3 hi, f32 tol = 1e-5f) {
  EXPECT_NEAR(b.min.x, lo.x, tol);
  EXPECT_NEAR(b.min.y, lo.y, tol);
  EXPECT_NEAR(b.min.z, lo.z, tol);
  EXPECT_NEAR(b.max.x, hi.x, tol);
  EXPECT_NEAR(b.max.y, hi.y, tol);
  EXPECT_NEAR(b.max.z, hi.z, tol);
}

TEST(PhysicsShape, BoundsOfEveryKind) {
  Collider sphere = {};
  sphere.type = ColliderType_Sphere;
  // The centre is off the origin so that rotation shows: a quarter turn about y takes (1, 0, 0) to
  // (0, 0, -1), and at z = 5 the sphere spans z 3 to 5. A zero quaternion turns the offset into
  // zero, which leaves the sphere centred on the position.
  sphere.sphere = {{1, 0, 0}, 1};
  Collider capsule = {};
  capsule.type = ColliderType_Capsule;
  capsule.capsule = {{0, -1, 0}, 0.5f, {0, 1, 2}};
  Collider box = {};
  box.type = ColliderType_Box;
  box.box = {{0, 0, 0}, {1, 2, 3}};
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  // All three corners have y = 0, and the expected box is flat there too: bounds add no margin.
  tri.triangle = {{0, 0, 0}, {2, 0, 1}, {-1, 0, 3}};
  PhysicsMeshBlob mesh = {};
  // Only the bounds are filled in, so the result has to come from this stored box: x from -1 to 3,
  // scaled by 2 and moved by 1, gives -1 to 7.
  mesh.bounds = {{-1, -2, -3}, {3, 2, 1}};
  Collider trimesh = {};
  trimesh.type = ColliderType_TriMesh;
  trimesh.trimesh = &mesh;
  HullBlob hull = {};
  hull.bounds = {{-1, -1, -1}, {1, 1, 3}};
  Collider hullc = {};
  hullc.type = ColliderType_Hull;
  // The hull's own scale multiplies the one passed in: z up to 3 becomes 6 at a passed scale of 1.
  hullc.hull = {&hull, 2.0f};
  // Terrain: 2 × 3 cells, heights from the samples when there are no patches.
  i16 heights[12] = {0, 5, -3, 2, 7, 1, 0, 0, 4, 2, 1, 0};
  Collider terrain = {};
  terrain.type = ColliderType_Terrain;
  terrain.terrain.heights = heights;
  terrain.terrain.rows = 2;
  terrain.terrain.cols = 3;
  // Columns run along x and rows along z: 3 × 1 = 3 and 2 × 2 = 4. Samples from -3 to 7 at 0.5
  // give heights -1.5 to 3.5.
  terrain.terrain.scale = {1, 0.5f, 2};
  // The same terrain with patch records: the height range comes from the patches alone.
  u8 patches[2 * TERRAIN_PATCH_BYTES] = {};
  // Each record starts with its lowest and highest sample as two i16. The range over both, -10 to
  // 20, is wider than that of the samples, so at 0.5 the expected -5 to 10 can't come from the
  // heights, which stay set.
  i16 p0[2] = {-10, 4}, p1[2] = {-2, 20};
  memcpy(patches, p0, 4);
  memcpy(patches + TERRAIN_PATCH_BYTES, p1, 4);
  Collider patched = terrain;
  patched.terrain.patches = patches;
  patched.terrain.patch_rows = 1;
  patched.terrain.patches_per_row = 2;
  // Copied from the terrain without patches, so clearing the samples leaves no source of heights
  // at all.
  Collider empty_terrain = terrain;
  empty_terrain.terrain.heights = nullptr;
  PhysCompoundChild kids[2] = {};
  kids[0].collider = box;
  kids[0].position = {10, 0, 0};
  kids[0].rotation = {0, 0, 0, 1};
  kids[1].collider = sphere;
  kids[1].position = {0, 0, 0};
  kids[1].rotation = {0, 0, 0, 1};
  PhysCompound compound = {};
  compound.child_count = 2;
  compound.children = kids;
  PhysCompound no_children = {};
  Collider comp = {};
  comp.type = ColliderType_Compound;
  // 0.5 here times the 2 passed in gives 1, so the children keep their size: the box spans x 9 to
  // 11, the sphere 0 to 2, and their union 0 to 11.
  comp.compound = {&compound, 0.5f};
  Collider comp0 = {};
  comp0.type = ColliderType_Compound;
  comp0.compound = {&no_children, 1};
  Collider bad = {};
  bad.type = (ColliderType)8;

  // The expected corners lo and hi are in world space, after scale, rotation and position. The
  // unknown kind is the exception: a zero box at the origin, wherever it is placed.
  struct Case {
    const char* what;
    const Collider* c;
    v3 pos;
    quat rot;
    f32 scale;
    v3 lo, hi;
  } cases[] = {
      {"sphere rotated", &sphere, {0, 0, 5}, kQuarterY, 1, {-1, -1, 3}, {1, 1, 5}},
      {"sphere scaled", &sphere, {0, 0, 5}, kQuarterY, 2, {-2, -2, 1}, {2, 2, 5}},
      {"sphere zero rotation", &sphere, {1, 2, 3}, {0, 0, 0, 0}, 1, {0, 1, 2}, {2, 3, 4}},
      {"capsule", &capsule, {0, 0, 0}, {0, 0, 0, 1}, 1, {-0.5f, -1.5f, -0.5f}, {0.5f, 1.5f, 2.5f}},
      {"box quarter z", &box, {0, 0, 0}, kQuarterZ, 1, {-2, -1, -3}, {2, 1, 3}},
      {"triangle flat", &tri, {0, 0, 0}, {0, 0, 0, 1}, 1, {-1, 0, 0}, {2, 0, 3}},
      {"trimesh", &trimesh, {1, 1, 1}, {0, 0, 0, 1}, 2, {-1, -3, -5}, {7, 5, 3}},
      {"hull", &hullc, {0, 0, 0}, {0, 0, 0, 1}, 1, {-2, -2, -2}, {2, 2, 6}},
      {"terrain samples", &terrain, {0, 0, 0}, {0, 0, 0, 1}, 1, {0, -1.5f, 0}, {3, 3.5f, 4}},
      {"terrain patches", &patched, {0, 0, 0}, {0, 0, 0, 1}, 1, {0, -5, 0}, {3, 10, 4}},
      {"compound", &comp, {0, 0, 0}, {0, 0, 0, 1}, 2, {0, -2, -3}, {11, 2, 3}},
      {"unknown kind", &bad, {5, 5, 5}, {0, 0, 0, 1}, 1, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Level& lv : kLevels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lv.name) + " " + c.what);
      aabb b;
      lv.bounds(&b, c.c, c.pos, c.rot, c.scale);
      expect_box(b, c.lo, c.hi);
    }
    // Empty results keep +infinity to -infinity exactly.
    aabb e;
    lv.bounds(&e, &comp0, v3{0, 0, 0}, quat{0, 0, 0, 1}, 1);
    // With min above max, a union by min and max with a real box returns that box unchanged.
    EXPECT_EQ(e.min.x, kInf);
    EXPECT_EQ(e.max.z, -kInf);
    lv.bounds(&e, &empty_terrain, v3{0, 0, 0}, quat{0, 0, 0, 1}, 1);
    EXPECT_EQ(e.min.y, kInf);
    EXPECT_EQ(e.max.y, -kInf);
  }
  aabb empty = aabb_empty();
  EXPECT_EQ(empty.min.x, kInf);
  EXPECT_EQ(empty.max.x, -kInf);
}

TEST(PhysicsShape, ScaleAndCopy) {
  Collider s = {};
  s.type = ColliderType_Capsule;
  s.capsule = {{1, 2, 3}, 0.5f, {4, 5, 6}};
  Collider out = {};
  phys_sse42::phys_shape_scale(&out, &s, 2);
  // Scaling a capsule writes the source as well as out: 6 × 2 = 12 is read from s itself, the
  // radius from out.
  EXPECT_FLOAT_EQ(s.capsule.point_b.z, 12);
  EXPECT_FLOAT_EQ(out.capsule.radius, 1);
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  tri.triangle = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  Collider before = tri;
  phys_sse42::phys_shape_scale(&out, &tri, 3);
  // Unlike the capsule, a triangle must come through the call with its source untouched.
  EXPECT_EQ(memcmp(&tri, &before, sizeof(tri)), 0);
  Collider h = {};
  h.type = ColliderType_Hull;
  h.hull = {nullptr, 1.5f};
  phys_sse42::phys_shape_scale(&out, &h, 2);
  EXPECT_FLOAT_EQ(out.hull.scale, 3);

  // A stored trimesh copies only its type.
  PhysShape stored = {};
  stored.type = ColliderType_TriMesh;
  Collider marker;
  // The fill pattern exposes writes: the last byte must still be 0xAB after the trimesh copy.
  memset(&marker, 0xAB, sizeof(marker));
  phys_sse42::phys_shape_copy(&marker, nullptr, &stored);
  EXPECT_EQ(marker.type, ColliderType_TriMesh);
  EXPECT_EQ(((u8*)&marker)[sizeof(Collider) - 1], 0xAB);
  stored.type = ColliderType_Box;
  stored.geom.box = {{1, 0, 0}, {1, 1, 1}};
  phys_sse42::phys_shape_copy(&marker, nullptr, &stored);
  EXPECT_FLOAT_EQ(marker.box.center.x, 1);
}

TEST(PhysicsShape, MassProperties) {
  PhysicsBodyShapeDesc s[2] = {sphere_shape(1, 1, {-1, 0, 0}), sphere_shape(1, 1, {1, 0, 0})};
  PhysMassProperties m;
  phys_sse42::phys_mass_from_shapes(&m, s, 1, 0);
  EXPECT_NEAR(m.mass, 4.1887903f, 1e-5f);
  phys_sse42::phys_mass_from_shapes(&m, s, 2, 0);
  EXPECT_NEAR(m.mass, 8.3775806f, 1e-5f);
  // Each unit sphere has 0.4 × 4.18879 about its own centre, together 3.35103; both centres lie on
  // the x axis, so nothing is added. About y each also adds its mass times 1², which gives
  // 11.7286.
  EXPECT_NEAR(m.inertia[0][0], 3.3510323f, 1e-4f);
  EXPECT_NEAR(m.inertia[1][1], 11.728613f, 1e-4f);
  // Half extents 1, 2, 3 give a volume of 2 × 4 × 6 = 48. Inertia about x is 48 / 3 × (2² + 3²) =
  // 208.
  PhysicsBodyShapeDesc b = box_shape(v3{1, 2, 3});
  phys_sse42::phys_mass_from_shapes(&m, &b, 1, 0);
  EXPECT_FLOAT_EQ(m.mass, 48);
  EXPECT_NEAR(m.inertia[0][0], 208, 1e-3f);
  EXPECT_NEAR(m.inertia[1][1], 160, 1e-3f);
  EXPECT_NEAR(m.inertia[2][2], 80, 1e-3f);
  b.density = 0;
  // With the last argument 1, a box of zero density still weighs 48, as it did at density 1.
  phys_sse42::phys_mass_from_shapes(&m, &b, 1, 1);
  EXPECT_FLOAT_EQ(m.mass, 48);
  quat q;
  // Opposite vectors have a zero cross product and so give no axis; the half turn needs a chosen
  // one. The checks fix that choice and its sign: z for a start along y, y for a start along x.
  phys_sse42::phys_quat_from_to(&q, v3{0, 1, 0}, v3{0, -1, 0});
  EXPECT_NEAR(q.z, 1, 1e-6f);
  phys_sse42::phys_quat_from_to(&q, v3{1, 0, 0}, v3{-1, 0, 0});
  EXPECT_NEAR(q.y, 1, 1e-6f);
}

}  // namespace
