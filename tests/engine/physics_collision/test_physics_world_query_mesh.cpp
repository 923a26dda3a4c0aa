// World queries on a scene holding a cooked mesh and a terrain among convex bodies: rays, casts,
// overlaps and closest points equal a brute-force loop over every shape (each placed in its own
// frame and asked with its shape-level routine), and the query batch is bitwise the single
// answers on 1, 2, 4 and 8 lanes.
#include "collision_test_util.h"
#include "terrain_test_util.h"

#include "engine/physics/physics.h"
#include "engine/physics/physics_world.h"
#include "engine/physics/physics_world_query.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_query.h"
#include "os/lanes/os_lanes.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace coll_test;
using namespace terrain_test;
namespace P = phys_sse42;

namespace {

// Runs fn(lane) on `lanes` threads, each a lane of one group; lane 0 is the caller.
template <typename F>
void on_lanes(u32 lanes, F fn) {
  // Neither the group nor the contexts may move or go away while a worker runs: workers reach them
  // by reference, so the vector gets its full size here and is never grown.
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 64ull << 20, 64ull << 10);
  // Lane 0 borrows the calling thread, so the context that thread had is saved here and put back
  // once fn(0) returns.
  ThreadContext* before = tctx_get();
  std::vector<std::thread> threads;
  // Starts at 1 because the caller serves as lane 0. The index is captured by value, since the
  // loop may have moved on before the new thread reads it.
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      fn(i);
      tctx_set_current(nullptr);
    });
  tctx_set_current(&ctx[0]);
  fn(0u);
  tctx_set_current(before);
  for (auto& t : threads) t.join();
  // The temp arenas are released after the joins, because a lane's fn may still be using its own
  // until its thread ends.
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
}

// One body with one shape, as the brute force sees it. The loops test mesh first, then terrain,
// and fall back to the convex collider, so at most one of the two pointers is set. The pose is
// overwritten after the step with what the world reports.
struct Placed {
  PhysicsHandle body;
  Collider collider;  // convex kinds
  const PhysicsMeshBlob* mesh;
  const TerrainCollider* terrain;
  v3 position;
  quat rotation;  // unit
};

// Heights stay within ±60, well inside i16, and the cast truncates towards zero: c = 5, r = 0
// gives 59.85, stored as 59.
i16 hills(i32 c, i32 r) { return (i16)(60.0f * sinf(0.3f * (f32)c) * cosf(0.41f * (f32)r)); }

}  // namespace

// Each of the 400 rounds asks the world four questions, checks them against loops over placed, and
// queues the matching four batch queries. The 1600 queued queries then run on one lane, and that
// result is the bitwise reference for the runs on 2, 4 and 8 lanes.
TEST(PhysWorldQueryMesh, ScenesWithMeshesAndTerrainsEqualBruteForceAndTheBatch) {
  LaneScope lane;
  Arena* arena = arena_create(64ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  // A bumpy mesh, tilted and moved; a terrain beside it; spheres and boxes above both.
  std::vector<v3> verts;
  std::vector<u32> tris;
  const u32 n = 24;
  for (u32 j = 0; j <= n; ++j)
    for (u32 i = 0; i <= n; ++i)
      verts.push_back(v3{-6 + 12.0f * i / n, 0.4f * sinf((f32)i) * cosf(0.7f * (f32)j), -6 + 12.0f * j / n});
  for (u32 j = 0; j < n; ++j)
    for (u32 i = 0; i < n; ++i) {
      // Corners of one grid cell: b is one step along x, c one row along z, d both. The first cell
      // gives 0, 1, 25, 26, as a row has n + 1 = 25 vertices. The order a, c, b turns from +z to
      // +x, so the faces point up; b, c, d keeps the same winding.
      u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      tris.insert(tris.end(), {a, c, b, b, c, d});
    }
  PhysicsMeshBlob* mesh = physics_mesh_cook(verts.data(), (u32)verts.size(), tris.data(), n * n * 2, 0, &alloc);
  ASSERT_NE(mesh, nullptr);
  TestTerrain tt;
  terrain_build(&tt, 40, 30, v3{0.4f, 0.01f, 0.4f}, hills);

  PhysicsWorldDesc wd = {};
  PhysicsWorld* w = nullptr;
  // Set around world creation and cleared right after. The brute force calls the phys_sse42
  // routines directly, and the ray test below compares fractions for exact equality, so both sides
  // have to run the same arithmetic.
  setenv("QX_CPU_LEVEL", "sse42", 1);
  on_lanes(8, [&](u32 l) {
    if (l == 0) w = physics_world_create(&wd);
  });
  unsetenv("QX_CPU_LEVEL");
  std::vector<Placed> placed;
  // Creates a one-shape body and records it under the next index of placed. The descriptor points
  // at the local s, which lives until the create call has returned. An all-zero rotation goes
  // through quat_or_identity before it is normalised, since a zero quaternion has no direction to
  // normalise.
  auto add = [&](i32 type, v3 p, quat q, const Collider& c, const void* m) {
    PhysicsBodyShapeDesc s = {};
    s.collider = c;
    s.mesh = m;
    s.density = 1;
    PhysicsBodyDesc d = {};
    d.type = type;
    d.position = p;
    d.rotation = q;
    d.no_gravity = 1;
    d.shapes = &s;
    d.shape_count = 1;
    PhysicsHandle h = physics_body_create(w, &d);
    ASSERT_NE(h, 0u);
    placed.push_back(Placed{h, c, (const PhysicsMeshBlob*)m, nullptr, p, quat_normalize(quat_or_identity(q))});
  };
  Collider none = {};
  none.type = ColliderType_TriMesh;
  // The mesh has to be added first and the terrain second: the hit counters below recognise them
  // as indices 0 and 1 of placed.
  add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, quat_normalize(quat{0.05f, 0.3f, -0.04f, 1}), none, mesh);
  Collider terrain = {};
  terrain.type = ColliderType_Terrain;
  terrain.terrain = tt.t;
  add(PHYSICS_BODY_STATIC, v3{8, -0.5f, -6}, quat{0, 0, 0, 0}, terrain, nullptr);
  // add leaves the terrain pointer null, so it is filled in here; without it the brute force would
  // send this entry to the convex routines. It points into tt, which lives to the end of the test.
  placed.back().terrain = &tt.t;
  std::mt19937 rng(21);
  std::uniform_real_distribution<f32> ux(-7, 24), uy(-1, 3), uz(-7, 8), ur(0.2f, 0.7f), ua(-1, 1);
  // Odd rounds make a box and even ones a sphere, ten of each.
  for (u32 i = 0; i < 20; ++i) {
    Collider c = {};
    if (i & 1) {
      c.type = ColliderType_Box;
      c.box.half_size = v3{ur(rng), ur(rng), ur(rng)};
    } else {
      c.type = ColliderType_Sphere;
      c.sphere.radius = ur(rng);
    }
    add(PHYSICS_BODY_DYNAMIC, v3{ux(rng), uy(rng) + 1.5f, uz(rng)}, quat_normalize(quat{ua(rng), ua(rng), ua(rng), 1}), c,
        nullptr);
  }
  PhysicsStepDesc sd = {};
  on_lanes(1, [&](u32) { physics_step(w, &sd); });  // the bodies enter the trees
  // The poses after the step, for the brute force.
  for (Placed& p : placed) {
    // Read back rather than assumed, so that the brute force places the shapes where the world now
    // holds them.
    ASSERT_TRUE(physics_body_get_pose(w, p.body, &p.position, &p.rotation));
    p.rotation = quat_normalize(p.rotation);
  }
  // The conjugate is the inverse for a unit quaternion alone, hence the normalising above. Points
  // are shifted and rotated, directions just rotated. Lengths survive both, so a fraction found in
  // a shape's own frame compares directly with one from the world.
  auto to_local = [](const Placed& p, v3 v) { return quat_rotate(quat_conj(p.rotation), v3_sub(v, p.position)); };
  auto dir_local = [](const Placed& p, v3 v) { return quat_rotate(quat_conj(p.rotation), v); };

  std::vector<PhysicsQuery> qs;
  std::uniform_real_distribution<f32> fx(-8, 25), fz(-8, 9);
  u32 kinds_hit[4] = {}, mesh_hits = 0, terrain_hits = 0;
  for (u32 i = 0; i < 400; ++i) {
    // The segment always falls from y = 4 to y = -2, and d keeps its full length, so fraction 1
    // means the end point e. The x and z ranges reach past the scene to give misses as well.
    v3 o = {fx(rng), 4.0f, fz(rng)}, e = {fx(rng), -2.0f, fz(rng)};
    v3 d = v3_sub(e, o);
    // World ray against the brute force.
    PhysicsQueryHit wh;
    i32 got = physics_world_ray_cast(w, &o, &d, 0, nullptr, nullptr, &wh);
    // 2 lies above the largest fraction a query with limit 1 can return, so the first hit always
    // replaces it; who stays -1 when nothing is hit.
    f32 best = 2;
    i32 who = -1;
    for (u32 k = 0; k < placed.size(); ++k) {
      const Placed& p = placed[k];
      PhysicsShapeHit h;
      v3 lo = to_local(p, o), ld = dir_local(p, d);
      i32 r = p.mesh      ? P::physics_ray_mesh(p.mesh, lo, ld, 1, &h)
              : p.terrain ? P::physics_ray_terrain(p.terrain, lo, ld, 1, &h)
                          : P::physics_ray_convex(&p.collider, lo, ld, 1, &h);
      if (r && h.fraction < best) best = h.fraction, who = (i32)k;
    }
    // Has to be fatal: the checks below index placed with who, which is still -1 if the world
    // reports a hit the loop did not find.
    ASSERT_EQ(got != 0, who >= 0) << i;
    if (got) {
      EXPECT_EQ(wh.fraction, best) << i;
      EXPECT_EQ(wh.shape.body_index, physics_handle_index(placed[(u32)who].body)) << i;
      mesh_hits += who == 0, terrain_hits += who == 1;
    }
    // Sphere casts, overlaps (count) and closest points.
    Collider s = {};
    s.type = ColliderType_Sphere;
    s.sphere.radius = ur(rng);
    quat q0 = {0, 0, 0, 0};
    got = w->backend->world_cast(w, &s, &o, &q0, &d, 0, nullptr, nullptr, &wh);
    best = 2, who = -1;
    for (u32 k = 0; k < placed.size(); ++k) {
      const Placed& p = placed[k];
      PhysicsShapeHit h;
      v3 lo = to_local(p, o), ld = dir_local(p, d);
      // The query shape is unrotated in the world, so its rotation in the body's frame is just the
      // inverse of the body's.
      quat lq = quat_conj(p.rotation);
      i32 r = p.mesh      ? P::physics_cast_mesh(p.mesh, &s, lo, lq, ld, 1, &h)
              : p.terrain ? P::physics_cast_terrain(p.terrain, &s, lo, lq, ld, 1, &h)
                          : P::physics_cast_convex(&p.collider, &s, lo, lq, ld, 1, &h);
      if (r && h.fraction < best) best = h.fraction, who = (i32)k;
    }
    ASSERT_EQ(got != 0, who >= 0) << i;
    if (got) { EXPECT_NEAR(wh.fraction, best, 1e-6f) << i; }
    // The middle of the segment, at y = 1: close enough to the surfaces and bodies for overlaps
    // and closest points to have both outcomes.
    v3 c = v3_add(o, v3_scale(d, 0.5f));
    u32 count = 0;
    for (const Placed& p : placed) {
      v3 lc = to_local(p, c);
      quat lq = quat_conj(p.rotation);
      bool r = p.mesh      ? P::physics_overlap_mesh(p.mesh, &s, lc, lq) != 0
               : p.terrain ? P::physics_overlap_terrain(p.terrain, &s, lc, lq) != 0
                           : P::physics_overlap_convex(&p.collider, &s, lc, lq);
      count += r;
    }
    // With no output array and a capacity of 0 the call still has to return the full count.
    EXPECT_EQ(w->backend->world_overlap_collect(w, &s, &c, &q0, 0, nullptr, 0), count) << i;
    got = w->backend->world_closest_points(w, &c, 1.5f, 0, nullptr, nullptr, &wh);
    // 2 also exceeds the search radius of 1.5, so it still means nothing found yet.
    best = 2, who = -1;
    for (u32 k = 0; k < placed.size(); ++k) {
      const Placed& p = placed[k];
      PhysicsShapeHit h;
      v3 lc = to_local(p, c);
      i32 r = p.mesh      ? P::physics_closest_point_mesh(p.mesh, lc, 1.5f, &h)
              : p.terrain ? P::physics_closest_point_terrain(p.terrain, lc, 1.5f, &h)
                          : (i32)P::physics_closest_point_convex(&p.collider, lc, 1.5f, &h);
      if (r && h.fraction < best) best = h.fraction, who = (i32)k;
    }
    ASSERT_EQ(got != 0, who >= 0) << i;
    if (got) { EXPECT_NEAR(wh.fraction, best, 1e-6f) << i; }
    // The batch's queries: one of each kind.
    PhysicsQuery bq = {};
    bq.position = o;
    bq.direction = d;
    bq.max_distance = 1;
    bq.kind = PHYSICS_QUERY_RAY;
    qs.push_back(bq);
    bq.kind = PHYSICS_QUERY_CAST;
    bq.shape = s;
    qs.push_back(bq);
    bq.kind = PHYSICS_QUERY_OVERLAP;
    bq.position = c;
    qs.push_back(bq);
    bq.kind = PHYSICS_QUERY_CLOSEST_POINT;
    bq.radius = 1.5f;
    qs.push_back(bq);
  }
  printf("world queries: %u ray hits on the mesh, %u on the terrain\n", mesh_hits, terrain_hits);
  // Without a minimum number of hits the comparisons could pass on a scene where nearly all rays
  // miss.
  EXPECT_GT(mesh_hits, 50u);
  EXPECT_GT(terrain_hits, 50u);
  u32 nq = (u32)qs.size();
  std::vector<PhysicsQueryResult> single(nq);
  // A claim serves one batch run. It is initialised before the lanes start, shared by all of them,
  // and deleted after on_lanes has joined the threads.
  PhysicsQueryBatchClaim* claim = new PhysicsQueryBatchClaim;
  physics_query_batch_claim_init(claim);
  on_lanes(1, [&](u32) { w->backend->world_query_batch(w, claim, qs.data(), nq, single.data()); });
  delete claim;
  for (u32 i = 0; i < nq; ++i) kinds_hit[qs[i].kind] += single[i].has_hit != 0;
  for (u32 k = 0; k < 4; ++k) EXPECT_GT(kinds_hit[k], 10u) << k;
  for (u32 lanes : {2u, 4u, 8u}) {
    claim = new PhysicsQueryBatchClaim;
    physics_query_batch_claim_init(claim);
    std::vector<PhysicsQueryResult> out(nq);
    // single started out zeroed, so a byte that the batch fails to write, padding included, would
    // be 0 there and 0xab here, and memcmp would report it.
    memset(out.data(), 0xab, sizeof(PhysicsQueryResult) * nq);
    on_lanes(lanes, [&](u32) { w->backend->world_query_batch(w, claim, qs.data(), nq, out.data()); });
    EXPECT_EQ(memcmp(out.data(), single.data(), sizeof(PhysicsQueryResult) * nq), 0) << lanes << " lanes";
    delete claim;
  }
  // The world goes before the arena, because the cooked mesh its static body was given lives in
  // that arena.
  physics_world_destroy(w);
  arena_destroy(arena);
}

// ---- one named shape; capsule overlap and cast --------------------------------------------------

namespace {

// A small world for the tests below, which add bodies, call step once and then query. The arena
// backs the meshes made by floor, so it is destroyed after the world.
struct World {
  PhysicsWorld* w = nullptr;
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator alloc;
  World() {
    arena_allocator(&alloc, arena);
    PhysicsWorldDesc wd = {};
    setenv("QX_CPU_LEVEL", "sse42", 1);
    on_lanes(1, [&](u32) { w = physics_world_create(&wd); });
    unsetenv("QX_CPU_LEVEL");
  }
  ~World() {
    physics_world_destroy(w);
    arena_destroy(arena);
  }
  // Returns a reference to the body's single shape, key 0, built from the index and generation in
  // the handle. The rotation is left all zero.
  PhysicsShapeRef add(i32 type, v3 p, const Collider& c, const void* mesh = nullptr) {
    PhysicsBodyShapeDesc s = {};
    s.collider = c;
    s.mesh = mesh;
    s.density = 1;
    PhysicsBodyDesc d = {};
    d.type = type;
    d.position = p;
    d.no_gravity = 1;
    d.shapes = &s;
    d.shape_count = 1;
    PhysicsHandle h = physics_body_create(w, &d);
    return PhysicsShapeRef{physics_handle_index(h), physics_handle_generation(h), 0};
  }
  void step() {
    PhysicsStepDesc sd = {};
    on_lanes(1, [&](u32) { physics_step(w, &sd); });
  }
  // A flat square of 2 × 2 triangles over [-1, 1]² at height y, facing up.
  const PhysicsMeshBlob* floor(f32 y) {
    // Vertices run row by row, index = 3 * row + column. The point (0.3, 0.2) used by the tests
    // lies in the last cell, where x + z < 1 puts it inside triangle 4, 7, 5, clear of the edges.
    const v3 v[9] = {{-1, y, -1}, {0, y, -1}, {1, y, -1}, {-1, y, 0}, {0, y, 0}, {1, y, 0}, {-1, y, 1}, {0, y, 1}, {1, y, 1}};
    const u32 t[24] = {0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5, 3, 6, 4, 4, 6, 7, 4, 7, 5, 5, 7, 8};
    const PhysicsMeshBlob* m = nullptr;
    on_lanes(1, [&](u32) { m = physics_mesh_cook(v, 9, t, 8, 0, &alloc); });
    return m;
  }
};

Collider sphere_c(f32 r, v3 c = {0, 0, 0}) {
  Collider s = {};
  s.type = ColliderType_Sphere;
  s.sphere.center = c;
  s.sphere.radius = r;
  return s;
}
Collider box_c(v3 h) {
  Collider s = {};
  s.type = ColliderType_Box;
  s.box.half_size = h;
  return s;
}

}  // namespace

// Each call names its target by reference, and the targets stand 10 units apart. The expected
// values follow from the radii and faces by hand.
TEST(PhysShapeQuery, DistanceAndCastAgainstOneShape) {
  World wo;
  PhysicsWorld* w = wo.w;
  PhysicsShapeRef ball = wo.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, sphere_c(1));
  PhysicsShapeRef box = wo.add(PHYSICS_BODY_STATIC, v3{10, 0, 0}, box_c(v3{1, 1, 1}));
  const PhysicsMeshBlob* m = wo.floor(0);
  ASSERT_NE(m, nullptr);
  PhysicsShapeRef floor = wo.add(PHYSICS_BODY_STATIC, v3{20, 0, 0}, Collider{}, m);
  wo.step();
  Collider q = sphere_c(1);
  quat none = {0, 0, 0, 0};
  PhysicsShapeHit h;
  v3 p = {3, 0, 0};
  ASSERT_EQ(w->backend->shape_distance(w, ball, &q, &p, &none, 10, &h), 1);
  // Centres 3 apart less two radii of 1 leave a gap of 1. The normal points from the named shape
  // to the query, and the point lies on the named shape. With a limit of 0.5 the same gap is out
  // of reach.
  EXPECT_NEAR(h.fraction, 1.0f, 1e-6f);
  EXPECT_NEAR(h.normal.x, 1.0f, 1e-6f);
  EXPECT_NEAR(h.point.x, 1.0f, 1e-6f);
  EXPECT_EQ(w->backend->shape_distance(w, ball, &q, &p, &none, 0.5f, &h), 0);
  Collider small = sphere_c(0.25f);
  // The box covers x from 9 to 11. The first centre is inside it, so the result is minus the
  // radius with a zero normal. The second is 0.15 outside the face: 0.15 - 0.25 = -0.1. A limit of
  // 0 still reports both overlaps.
  v3 in = {10.2f, 0.1f, 0}, out = {11.15f, 0.2f, 0.3f};
  ASSERT_EQ(w->backend->shape_distance(w, box, &small, &in, &none, 0, &h), 1);
  EXPECT_NEAR(h.fraction, -0.25f, 1e-6f);
  EXPECT_EQ(v3_len_sq(h.normal), 0.0f);
  ASSERT_EQ(w->backend->shape_distance(w, box, &small, &out, &none, 0, &h), 1);
  EXPECT_NEAR(h.fraction, -0.1f, 1e-5f);
  EXPECT_NEAR(h.normal.x, 1.0f, 1e-5f);
  // Against a mesh: above the floor, then with the core touching it.
  v3 above = {20.3f, 0.75f, 0.2f}, touching = {20.3f, 0.0f, 0.2f};
  ASSERT_EQ(w->backend->shape_distance(w, floor, &small, &above, &none, 1, &h), 1);
  EXPECT_NEAR(h.fraction, 0.5f, 1e-5f);
  EXPECT_NEAR(h.normal.y, 1.0f, 1e-5f);
  EXPECT_GE(h.triangle_index, 0);
  ASSERT_EQ(w->backend->shape_distance(w, floor, &small, &touching, &none, 1, &h), 1);
  EXPECT_NEAR(h.fraction, -0.25f, 1e-6f);
  // The cast: a translation that never reaches leaves the record; one that does hits the surface.
  PhysicsShapeHit keep = {9, {0, 0, 0}, {0, 0, 0}, 7};
  v3 far = {5, 5, 0}, side = {1, 0, 0}, at = {-4, 0, 0};
  EXPECT_EQ(w->backend->shape_cast(w, ball, &small, &far, &none, &side, &keep), 0);
  EXPECT_EQ(keep.fraction, 9.0f);
  ASSERT_EQ(w->backend->shape_cast(w, ball, &small, &at, &none, &side, &h), 0);  // 1 unit: short of it
  v3 longer = {4, 0, 0};
  ASSERT_EQ(w->backend->shape_cast(w, ball, &small, &at, &none, &longer, &h), 1);
  // The surfaces meet with the centres 1.25 apart, so the sphere travels 2.75 of 4 units: 0.6875.
  // The 1-unit move above ends at x = -3, too early.
  EXPECT_NEAR(h.fraction, (4 - 1.25f) / 4, 1e-5f);
  v3 drop_from = {20.3f, 2, 0.2f}, drop = {0, -4, 0};
  ASSERT_EQ(w->backend->shape_cast(w, floor, &small, &drop_from, &none, &drop, &h), 1);
  EXPECT_NEAR(h.fraction, 1.75f / 4, 1e-5f);
  // Refusals and stale references.
  Collider null_hull = {};
  null_hull.type = ColliderType_Hull;
  LogCapture log;
  EXPECT_EQ(w->backend->shape_distance(w, ball, &null_hull, &p, &none, 10, &h), 0);
  EXPECT_TRUE(log.has("physics_shape_distance: a sphere, capsule, box or hull shape"));
  EXPECT_EQ(w->backend->shape_cast(w, ball, &null_hull, &p, &none, &side, &h), 0);
  EXPECT_TRUE(log.has("physics_shape_cast: a sphere, capsule, box or hull shape"));
  // First the generation no longer matches the body, then the key names a shape that a one-shape
  // body does not have. Either way the answer is 0.
  PhysicsShapeRef stale = ball;
  stale.body_generation += 1;
  EXPECT_EQ(w->backend->shape_distance(w, stale, &q, &p, &none, 10, &h), 0);
  stale = ball;
  stale.shape_key = 3;
  EXPECT_EQ(w->backend->shape_distance(w, stale, &q, &p, &none, 10, &h), 0);
}

TEST(PhysCapsuleQuery, OverlapContactsAndCastFractions) {
  World wo;
  PhysicsWorld* w = wo.w;
  const PhysicsMeshBlob* m = wo.floor(0);
  PhysicsShapeRef floor = wo.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, Collider{}, m);
  wo.add(PHYSICS_BODY_STATIC, v3{10, 0, 0}, sphere_c(1));
  wo.add(PHYSICS_BODY_STATIC, v3{20, 0, 0}, box_c(v3{1, 1, 1}));
  wo.step();
  PhysicsQueryContact c[8];
  // 0.499 above a face, projected inside: one contact of depth 0.001 (the fast test); 0.5005: none.
  PhysicsQueryCapsule cap = {{0, 0, 0}, {0, 1, 0}, 0.5f};
  v3 p = {0.3f, 0.499f, 0.2f};
  ASSERT_EQ(w->backend->world_overlap_capsule(w, &p, &cap, 0, nullptr, nullptr, c, 8), 1u);
  EXPECT_EQ(c[0].shape.body_index, floor.body_index);
  EXPECT_NEAR(c[0].depth, 0.001f, 1e-6f);
  EXPECT_NEAR(c[0].normal.y, 1.0f, 1e-6f);
  EXPECT_NEAR(c[0].point.x, 0.3f, 1e-6f);
  EXPECT_NEAR(c[0].point.y, 0.0f, 1e-6f);
  EXPECT_GE(c[0].triangle_index, 0);
  p.y = 0.5005f;
  EXPECT_EQ(w->backend->world_overlap_capsule(w, &p, &cap, 0, nullptr, nullptr, c, 8), 0u);
  // An axis through a sphere's centre: depth R + r, normal the normalised u × (1, 0, 0).
  v3 ps = {10, -0.5f, 0};
  ASSERT_EQ(w->backend->world_overlap_capsule(w, &ps, &cap, 0, nullptr, nullptr, c, 8), 1u);
  EXPECT_NEAR(c[0].depth, 1.5f, 1e-6f);
  EXPECT_NEAR(c[0].normal.z, -1.0f, 1e-6f);
  // An axis piercing a box: no contact; one beside it: one.
  v3 pb = {20, -0.5f, 0}, beside = {21.2f, -0.5f, 0};
  EXPECT_EQ(w->backend->world_overlap_capsule(w, &pb, &cap, 0, nullptr, nullptr, c, 8), 0u);
  ASSERT_EQ(w->backend->world_overlap_capsule(w, &beside, &cap, 0, nullptr, nullptr, c, 8), 1u);
  EXPECT_NEAR(c[0].depth, 0.3f, 1e-5f);
  EXPECT_NEAR(c[0].normal.x, 1.0f, 1e-5f);
  // The cast: radius 0.5, axis 2 from a box face, straight at it over 4 units: 0.37625.
  PhysicsQueryCapsule vert = {{0, -0.5f, 0}, {0, 0.5f, 0}, 0.5f};
  v3 from = {23, 0, 0}, t = {-4, 0, 0};
  // The move ends with the axis 0.495 from the face, the radius less 0.005: (2 - 0.495) / 4 =
  // 0.37625.
  EXPECT_NEAR(w->backend->world_cast_capsule(w, &from, &vert, &t, 0, nullptr, nullptr), 0.37625f, 1e-6f);
  v3 zero = {0, 0, 0};
  // 1 means the whole translation is free, and a zero translation gives the same answer.
  EXPECT_EQ(w->backend->world_cast_capsule(w, &from, &vert, &zero, 0, nullptr, nullptr), 1.0f);
  // Deep inside a box at the start: that box is ignored; 0.3 from a face: target 0.295.
  v3 deep = {20.5f, 0, 0}, up = {0, 0, 3};
  EXPECT_EQ(w->backend->world_cast_capsule(w, &deep, &vert, &up, 0, nullptr, nullptr), 1.0f);
  // This start is already closer than the radius, so the target comes from the starting distance:
  // 0.3 - 0.005 = 0.295. That allows 0.005 of the 1-unit move.
  v3 near_face = {21.3f, 0, 0}, in = {-1, 0, 0};
  EXPECT_NEAR(w->backend->world_cast_capsule(w, &near_face, &vert, &in, 0, nullptr, nullptr), 0.005f, 1e-4f);
  // Down onto the mesh floor and onto the sphere: the lower core end stops 0.005 short of touching.
  v3 over = {0.3f, 3, 0.2f}, down = {0, -4, 0};
  f32 f = w->backend->world_cast_capsule(w, &over, &vert, &down, 0, nullptr, nullptr);
  // The lower core end starts at y = 2.5 and stops at 0.495. Over the ball it starts at 3.5 and
  // stops at 1 + 0.495. Both travel 2.005 of 4 units, or 0.50125.
  EXPECT_NEAR(f, (2.5f - 0.495f) / 4, 1e-5f);
  v3 over_ball = {10, 4, 0};
  f = w->backend->world_cast_capsule(w, &over_ball, &vert, &down, 0, nullptr, nullptr);
  EXPECT_NEAR(f, (3.5f - 1.495f) / 4, 1e-5f);
}

namespace {

// Keeps the deepest of the points Bullet reports. Bullet's distance is negative in penetration,
// hence the sign change. The first point is taken whatever its sign, so any separates no report at
// all from a depth of 0.
struct BulletDeepest : btCollisionWorld::ContactResultCallback {
  btScalar depth = 0;
  bool any = false;
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper*, int, int, const btCollisionObjectWrapper*,
                           int, int) override {
    if (-cp.getDistance() > depth || !any) depth = -cp.getDistance();
    any = true;
    return 0;
  }
};

}  // namespace

// Capsule contacts against spheres, capsules and boxes agree with Bullet's contactTest on
// btCapsuleShape, outside the blind case (an axis that meets a box's core gives no contact).
TEST(PhysCapsuleQuery, ContactsAgreeWithBulletContactTest) {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld bw(&dispatcher, &broadphase, &config);
  std::mt19937 rng(17);
  std::uniform_real_distribution<f32> u(-1.2f, 1.2f), ur(0.2f, 0.6f), uh(0.3f, 1.0f);
  u32 compared = 0;
  for (u32 i = 0; i < 600; ++i) {
    // A new world per round holds one target, so the expected number of contacts is 0 or 1.
    World wo;
    PhysicsWorld* w = wo.w;
    u32 kind = i % 3;
    f32 R = ur(rng);
    v3 half = {uh(rng), uh(rng), uh(rng)};
    Collider target = kind == 0 ? sphere_c(R) : box_c(half);
    if (kind == 2) {
      target = {};
      target.type = ColliderType_Capsule;
      // The core lies along x with length 0.8, matching btCapsuleShapeX(R, 0.8f), whose height is
      // measured between the cap centres.
      target.capsule.point_a = v3{-0.4f, 0, 0}, target.capsule.point_b = v3{0.4f, 0, 0}, target.capsule.radius = R;
    }
    wo.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, target);
    wo.step();
    f32 r = ur(rng), hh = ur(rng);
    // Symmetric about the query position, because btCapsuleShape is centred on its origin; its
    // height argument is likewise the core length 2 * hh.
    PhysicsQueryCapsule cap = {{0, -hh, 0}, {0, hh, 0}, r};
    v3 p = {u(rng) * 1.5f, u(rng) * 1.5f, u(rng) * 1.5f};
    PhysicsQueryContact c[4];
    u32 n = w->backend->world_overlap_capsule(w, &p, &cap, 0, nullptr, nullptr, c, 4);
    btSphereShape bs(R);
    btBoxShape bb(btVector3(half.x, half.y, half.z));
    // Brought down to the size of the depth tolerance used below, so that the margin cannot decide
    // a comparison.
    bb.setMargin(1e-4f);
    btCapsuleShapeX bc(R, 0.8f);
    btCollisionShape* shape = kind == 0 ? (btCollisionShape*)&bs : kind == 1 ? (btCollisionShape*)&bb : &bc;
    btCapsuleShape query(r, 2 * hh);
    btCollisionObject ta, qa;
    ta.setCollisionShape(shape);
    qa.setCollisionShape(&query);
    qa.setWorldTransform(btTransform(btQuaternion(0, 0, 0, 1), btVector3(p.x, p.y, p.z)));
    BulletDeepest cb;
    bw.contactPairTest(&qa, &ta, cb);
    // Exact for this setup: the box is axis-aligned at the origin and the core is vertical, so
    // they meet when x and z are inside the box and the two y intervals overlap.
    bool blind = kind == 1 && fabsf(p.x) < half.x && fabsf(p.z) < half.z && p.y - hh < half.y && p.y + hh > -half.y;
    if (blind) {
      EXPECT_EQ(n, 0u) << i;
      continue;
    }
    bool theirs = cb.any && cb.depth > 1e-4f;
    // The order of these filters matters: blind cases are checked and left first, then rounds
    // where both sides find nothing, then near-touching ones. In what remains both sides must
    // report a contact.
    if (!theirs && !n) continue;
    if (cb.any && fabsf(cb.depth) < 2e-4f) continue;  // touching: either side may call it
    ASSERT_EQ(n, 1u) << i << " kind " << kind << " bullet depth " << cb.depth;
    ASSERT_TRUE(theirs) << i;
    EXPECT_NEAR(c[0].depth, cb.depth, 1e-4f) << i << " kind " << kind;
    ++compared;
  }
  printf("capsule contacts: %u compared with Bullet's contactTest\n", compared);
  // Guards against the filters above skipping so many rounds that the agreement proves little.
  EXPECT_GT(compared, 70u);
}
