// World queries and the query batch on random scenes: rays, casts, overlaps, closest points and box
// queries against a brute-force loop over every shape, rays against Bullet's rayTest on the same
// scene, the filter and callback rules, the static-wins tie, stale references, refused input and
// the batch on 1, 2, 4 and 8 lanes.
#include "collision_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics/physics.h"
#include "engine/physics/physics_world.h"
#include "engine/physics/physics_world_query.h"
#include "os/lanes/os_lanes.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

using namespace coll_test;
using namespace phys_sse42;

namespace {

// Runs fn(lane) on `lanes` threads, each a lane of one group; lane 0 is the caller.
template <typename F>
void run_lanes(u32 lanes, F fn) {
  // The group is shared by all lanes and the context vector is sized once, so the pointers the
  // threads hold stay valid. All contexts exist before the first thread starts.
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      fn(i);
      tctx_set_current(nullptr);
    });
  tctx_set_current(&ctx[0]);
  fn(0u);
  // The caller gets its own context back, then waits for the others. Arenas and group go after the
  // joins, because a lane may still be using them until its thread has ended.
  tctx_set_current(before);
  for (auto& t : threads) t.join();
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
}

struct Rng {
  std::mt19937 g;
  explicit Rng(u32 seed) : g(seed) {}
  f32 uni(f32 lo, f32 hi) { return std::uniform_real_distribution<f32>(lo, hi)(g); }
  v3 vec(f32 lo, f32 hi) { return v3{uni(lo, hi), uni(lo, hi), uni(lo, hi)}; }
  // Four normal deviates scaled to unit length give rotations spread evenly over all orientations.
  quat rot() {
    std::normal_distribution<f32> n(0, 1);
    return quat_normalize(quat{n(g), n(g), n(g), n(g)});
  }
  u32 below(u32 n) { return (u32)(g() % n); }
};

// Four hulls from clouds of 16, 24, 32 and 40 points, shared by all scenes. A collider stores just
// a pointer to its blob, so the blobs have to outlive the worlds that use them.
struct Hulls {
  CountingHeap heap;
  std::vector<HullBlob*> blobs;
  Hulls() {
    LaneScope lane;
    for (u32 i = 0; i < 4; ++i) {
      std::vector<v3> pts = random_cloud(16 + 8 * i, 300 + i, i % 2);
      HullBuildDesc d = {pts.data(), (u32)pts.size(), 0, 0};
      HullBlob* b = nullptr;
      EXPECT_EQ(hull_build(&d, &heap.a, &b), HULL_BUILD_OK);
      blobs.push_back(b);
    }
  }
  ~Hulls() {
    for (HullBlob* b : blobs) heap.a.free(heap.a.ctx, b);
  }
};

// Built at the first call and deliberately left on the heap: the destructor never runs, so no
// world can be left with a freed hull at exit.
const Hulls& hulls() {
  static Hulls* h = new Hulls();
  return *h;
}

// Kinds 0 to 2 are sphere, capsule and box; any other value gives a hull. The Bullet test depends
// on two choices here: capsules lie along y, symmetric about the origin, and boxes are centred on
// it.
Collider random_collider(Rng& r, u32 kind) {
  Collider c = {};
  switch (kind) {
    case 0:
      c.type = ColliderType_Sphere;
      c.sphere = {r.vec(-0.1f, 0.1f), r.uni(0.2f, 0.8f)};
      break;
    case 1: {
      c.type = ColliderType_Capsule;
      f32 h = r.uni(0.1f, 0.6f);
      c.capsule.point_a = {0, -h, 0};
      c.capsule.point_b = {0, h, 0};
      c.capsule.radius = r.uni(0.1f, 0.5f);
      break;
    }
    case 2:
      c.type = ColliderType_Box;
      c.box = {v3{0, 0, 0}, r.vec(0.15f, 0.7f)};
      break;
    default:
      c.type = ColliderType_Hull;
      c.hull.hull = hulls().blobs[r.below((u32)hulls().blobs.size())];
      c.hull.scale = r.uni(0.4f, 0.8f);
      break;
  }
  return c;
}

// Owns its world and destroys it at scope end, so candidates and handles taken from a scene must
// not be used past that.
struct Scene {
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> handles;
  f32 extent = 0;
  ~Scene() { physics_world_destroy(w); }
};

// n bodies of one or two shapes: a third static, some asleep, the rest awake; filters from a
// small table (all-zero ones included). Bodies stay where they are put (a step of dt 0).
// Worlds at the baseline level, so that the brute force (baseline functions) computes bit for bit
// what the world's own table does.
PhysicsWorld* create_world() {
  PhysicsWorldDesc d = {};
  PhysicsWorld* w = nullptr;
  // The level is picked up while the world is created, so the variable is set just around that and
  // removed again. The check on the backend's level below shows that it took effect.
  setenv("QX_CPU_LEVEL", "sse42", 1);
  run_lanes(8, [&](u32 lane) {
    if (lane == 0) w = physics_world_create(&d);
  });
  unsetenv("QX_CPU_LEVEL");
  EXPECT_EQ(physics_world_backend(w)->level, 0u);
  return w;
}

void make_scene(Scene* s, u32 n, u32 seed) {
  s->w = create_world();
  Rng r(seed);
  // The half extent grows with the cube root of n, which keeps the crowding similar from one scene
  // size to the next: about 5.2 for 10 bodies, 12 for 300 and 34 for 10000.
  s->extent = 1.5f * cbrtf((f32)n) + 2.0f;
  // Pairs of category and mask. The last row is seen only by queries whose own category contains
  // bit 1 or bit 4, so the shape's side of the filter gets tested too.
  static const u32 cats[4][2] = {{0, 0}, {1, 0xffffffffu}, {2, 0xffffffffu}, {4, 1u | 4u}};
  // Both vectors get their final size here because each body description points into shapes;
  // growing them later would leave those pointers dangling.
  std::vector<PhysicsBodyDesc> descs(n);
  std::vector<std::array<PhysicsBodyShapeDesc, 2>> shapes(n);
  for (u32 i = 0; i < n; ++i) {
    u32 count = r.below(4) == 0 ? 2 : 1;
    for (u32 k = 0; k < count; ++k) {
      PhysicsBodyShapeDesc& sd = shapes[i][k];
      sd = {};
      sd.collider = random_collider(r, r.below(4));
      sd.density = 1.0f;
      sd.position = k ? r.vec(-0.6f, 0.6f) : v3{0, 0, 0};
      sd.rotation = k ? r.rot() : quat{0, 0, 0, 0};
      const u32* cm = cats[r.below(4)];
      sd.category = cm[0];
      sd.mask = cm[1];
      // The brute force does not look at this flag, so the queries are expected to find sensors
      // like any other shape.
      sd.sensor = r.below(16) == 0;
    }
    // Out of ten values, 0 to 2 give a static body, 3 to 7 an awake dynamic one and 8 to 9 a
    // sleeping dynamic one.
    u32 t = r.below(10);
    PhysicsBodyDesc& bd = descs[i];
    bd = {};
    bd.type = t < 3 ? PHYSICS_BODY_STATIC : PHYSICS_BODY_DYNAMIC;
    bd.start_asleep = t >= 8;
    bd.no_gravity = 1;
    bd.position = r.vec(-s->extent, s->extent);
    bd.rotation = r.rot();
    bd.shapes = shapes[i].data();
    bd.shape_count = count;
  }
  s->handles.resize(n);
  EXPECT_EQ(physics_add_batch(s->w, descs.data(), n, s->handles.data()), n);
  // New bodies are not found by queries until a step has taken them in. The time step stays 0, so
  // they do not move.
  PhysicsStepDesc sd = {};
  run_lanes(1, [&](u32) { physics_step(s->w, &sd); });
}

// ---- brute force -----------------------------------------------------------------------------

struct Candidate {
  const PhysShape* shape;
  PhysicsShapeRef ref;
  bool in_static_tree;
  v3 position;
  quat rotation;
  Collider collider;
};

// The low half of a filter is the query's category and the high half its mask; 0 stands for
// category 1 and a full mask. Both directions must agree: category 2 with mask 2 | 4 finds a {2,
// all} shape, but not {4, 1 | 4}, whose mask 5 lacks bit 2.
bool filter_passes(PhysicsQueryFilter filter, const PhysShape* s) {
  u32 qc = filter ? (u32)filter : 1u, qm = filter ? (u32)(filter >> 32) : 0xffffffffu;
  u32 c = s->category, m = s->mask;
  // Applies when both values are zero; a shape with only one of them zero keeps it.
  if (c == 0 && m == 0) c = 1, m = 0xffffffffu;
  return (m & qc) && (c & qm);
}

// Lists what a query may find by scanning the shape array instead of the trees, passing each shape
// through the same filter and callback as the query.
std::vector<Candidate> candidates(const PhysicsWorld* w, PhysicsQueryFilter filter, PhysicsShapeFilterFn* cb = nullptr,
                                  void* user = nullptr) {
  std::vector<Candidate> out;
  for (u32 i = 0; i < w->shape_high; ++i) {
    const PhysShape* s = &w->shapes[i];
    // Skips free shape records and shapes without a tree proxy, which no query can reach.
    if (s->body == 0xffffffffu || s->proxy == 0xffffffffu) continue;
    const PhysBodySlot* slot = &w->slots[s->body];
    if (slot->set < 0 || !filter_passes(filter, s)) continue;
    Candidate c;
    c.shape = s;
    c.ref = {s->body, slot->generation, (i32)s->key};
    if (cb && !cb(&c.ref, user)) continue;
    c.in_static_tree = (s->proxy & PHYS_PROXY_STATIC) != 0;
    const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
    // The poses are later compared through exact equality of fractions, so the normalisations and
    // their order matter: even an equivalent formula could differ in the last bit.
    quat body = quat_normalize(row->rotation);
    c.position = v3_add(row->position, quat_rotate(body, s->position));
    c.rotation = quat_normalize(quat_mul(body, quat_normalize(s->rotation)));
    phys_shape_copy(&c.collider, w, s);
    // The convex routines used by the brute force handle these four types, so anything else is
    // left out.
    if (s->type != ColliderType_Sphere && s->type != ColliderType_Capsule && s->type != ColliderType_Box &&
        s->type != ColliderType_Hull)
      continue;
    out.push_back(c);
  }
  return out;
}

// For points only. Directions are just rotated by the conjugate at the call sites, without
// subtracting the position.
v3 to_local(const Candidate& c, v3 p) { return quat_rotate(quat_conj(c.rotation), v3_sub(p, c.position)); }

// The generation is part of the comparison, since a body index can be used again after its body is
// destroyed.
bool same_ref(PhysicsShapeRef a, PhysicsShapeRef b) {
  return a.body_index == b.body_index && a.body_generation == b.body_generation && a.shape_key == b.shape_key;
}

// Best of a brute-force search: the lowest value, static tree first on exact ties. `tie` is set when
// two shapes share the best value (the walk order then decides).
struct Best {
  bool found = false, tie = false, in_static = false;
  f32 value = 0;
  PhysicsShapeRef ref = {};
  PhysicsShapeHit hit = {};
  const Candidate* c = nullptr;
  // A dynamic shape at 0.4 is replaced by a static one at 0.4; a second static one at 0.4 only
  // sets tie; a shape at 0.3 then takes over and clears it. The stored pointer refers to the
  // caller's candidate, so that list must outlive this object.
  void offer(const Candidate& cand, const PhysicsShapeHit& h) {
    if (found && h.fraction == value) {
      if (cand.in_static_tree && !in_static) {
        in_static = true, ref = cand.ref, hit = h, c = &cand;
      } else if (cand.in_static_tree == in_static) {
        tie = true;
      }
      return;
    }
    if (found && !(h.fraction < value)) return;
    found = true, tie = false, value = h.fraction, ref = cand.ref, hit = h, in_static = cand.in_static_tree, c = &cand;
  }
};

// Values are compared exactly, as both sides run the same functions on the same numbers. After a
// tie the shape depends on the walk order, so only the fraction is checked. The brute-force hit is
// in the shape's frame and is turned into the world first.
void expect_hit_equal(const PhysicsQueryHit& got, const Best& b, const char* what, int i) {
  EXPECT_EQ(got.fraction, b.value) << what << " " << i;
  if (b.tie) return;
  EXPECT_TRUE(same_ref(got.shape, b.ref)) << what << " " << i;
  v3 n = quat_rotate(b.c->rotation, b.hit.normal), p = v3_add(quat_rotate(b.c->rotation, b.hit.point), b.c->position);
  EXPECT_EQ(got.normal.x, n.x) << what << " " << i;
  EXPECT_EQ(got.point.y, p.y) << what << " " << i;
  EXPECT_EQ(got.triangle_index, -1);
}

// Nonzero keeps the shape. The answer depends on the body index alone, so the world and the brute
// force drop the same shapes however often they ask.
i32 drop_odd_bodies(const PhysicsShapeRef* shape, void*) { return (shape->body_index & 1) == 0; }

// The last entry has mask 0 and finds nothing. The batch test cycles through the first four only,
// so each of its filters can produce hits.
const PhysicsQueryFilter kFilters[] = {0, physics_query_filter(1, 0xffffffffu), physics_query_filter(2, 2u | 4u),
                                       physics_query_filter(4, 0xffffffffu), physics_query_filter(1, 0)};

// ---- tests -----------------------------------------------------------------------------------

TEST(PhysWorldQuery, RandomScenesAgainstBruteForce) {
  // Counts the queries that met something. Without the minimums at the end the test would also
  // pass if everything missed on both sides.
  struct Counts {
    int rays = 0, casts = 0, overlaps = 0, closest = 0;
  } hits;
  for (u32 n : {10u, 300u, 10000u}) {
    Scene scene;
    make_scene(&scene, n, 7 + n);
    PhysicsWorld* w = scene.w;
    EXPECT_EQ(physics_world_proxy_count(w), w->trees[0].proxy_count + (u32)w->trees[1].proxy_count);
    EXPECT_GT(w->trees[0].proxy_count, 0);
    EXPECT_GT(w->trees[1].proxy_count, 0);
    Rng r(n);
    // Each query also loops over every shape, so the largest scene gets fewer of them.
    int queries = n >= 10000 ? 40 : 120;
    // A point near a random body, so that most queries meet something.
    auto near_body = [&]() {
      v3 p;
      quat q;
      physics_body_get_pose(w, scene.handles[r.below((u32)scene.handles.size())], &p, &q);
      return v3_add(p, r.vec(-0.5f, 0.5f));
    };
    for (int i = 0; i < queries; ++i) {
      PhysicsQueryFilter filter = kFilters[i % 5];
      // The callback switches every five queries while the filter changes with each one, so ten
      // queries in a row cover every filter with and without it.
      bool with_cb = (i / 5) % 2 == 1;
      PhysicsShapeFilterFn* cb = with_cb ? drop_odd_bodies : nullptr;
      std::vector<Candidate> cs = candidates(w, filter, cb);
      f32 e = scene.extent;
      // Ray.
      v3 o = r.vec(-e, e), d = v3_scale(v3_sub(near_body(), o), 1.2f);
      Best b;
      for (const Candidate& c : cs) {
        PhysicsShapeHit h;
        // A rotation and a shift keep lengths, so the fraction found in the shape's frame is the
        // world's fraction and needs no conversion.
        if (physics_ray_convex(&c.collider, to_local(c, o), quat_rotate(quat_conj(c.rotation), d), 1.0f, &h)) b.offer(c, h);
      }
      PhysicsQueryHit got;
      ASSERT_EQ(physics_world_ray_cast(w, &o, &d, filter, cb, nullptr, &got), b.found ? 1 : 0) << "ray " << i;
      if (b.found) expect_hit_equal(got, b, "ray", i), hits.rays++;
      // Shape cast.
      Collider shape = random_collider(r, r.below(4));
      quat rot = r.rot();
      quat unit = quat_normalize(rot);  // what the world places the shape with
      Best bc;
      for (const Candidate& c : cs) {
        PhysicsShapeHit h;
        // The cast shape's rotation relative to the target is the conjugate of the target's
        // rotation times its own. Position and translation go into the same frame.
        if (physics_cast_convex(&c.collider, &shape, to_local(c, o), quat_mul(quat_conj(c.rotation), unit),
                                quat_rotate(quat_conj(c.rotation), d), 1.0f, &h))
          bc.offer(c, h);
      }
      ASSERT_EQ(w->backend->world_cast(w, &shape, &o, &rot, &d, filter, cb, nullptr, &got), bc.found ? 1 : 0)
          << "cast " << i;
      if (bc.found) expect_hit_equal(got, bc, "cast", i), hits.casts++;
      // Overlap: the count past the capacity and the stored refs.
      v3 p = near_body();
      // Holds each shape once, so comparing its size with the returned count also catches a shape
      // that was counted twice.
      std::set<std::tuple<u32, i32, i32>> expect;
      for (const Candidate& c : cs)
        if (physics_overlap_convex(&c.collider, &shape, to_local(c, p), quat_mul(quat_conj(c.rotation), unit)))
          expect.insert({c.ref.body_index, c.ref.body_generation, c.ref.shape_key});
      PhysicsShapeRef refs[64];
      u32 count = w->backend->world_overlap(w, &shape, &p, &rot, filter, cb, nullptr, refs, 64);
      ASSERT_EQ(count, (u32)expect.size()) << "overlap " << i;
      // The array holds 64 references at most, while the count covers all overlaps.
      for (u32 k = 0; k < std::min(count, 64u); ++k)
        EXPECT_TRUE(expect.count({refs[k].body_index, refs[k].body_generation, refs[k].shape_key})) << "overlap " << i;
      // With room for one reference, or with no array at all, the count must still be the full
      // one.
      EXPECT_EQ(w->backend->world_overlap(w, &shape, &p, &rot, filter, cb, nullptr, refs, 1), count);
      EXPECT_EQ(w->backend->world_overlap(w, &shape, &p, &rot, filter, cb, nullptr, nullptr, 64), count);
      if (count) hits.overlaps++;
      // Closest point.
      f32 maxd = r.uni(0.0f, 3.0f);
      Best bp;
      for (const Candidate& c : cs) {
        PhysicsShapeHit h;
        if (physics_closest_point_convex(&c.collider, to_local(c, p), maxd, &h)) bp.offer(c, h);
      }
      // Boxes strictly nearer than the maximum are walked: a shape exactly at the maximum may be missed.
      i32 found = w->backend->world_closest_points(w, &p, maxd, filter, cb, nullptr, &got);
      // For closest points the fraction field holds a distance, not a part of a translation. The
      // exact limit is skipped because either answer is allowed there.
      if (!(bp.found && bp.value == maxd)) {
        ASSERT_EQ(found, bp.found ? 1 : 0) << "closest " << i;
        if (bp.found) expect_hit_equal(got, bp, "closest", i), hits.closest++;
      }
      // Box query: every proxy whose fat box overlaps, filter but no geometry.
      aabb box = {v3_sub(p, v3{1, 1, 1}), v3_add(p, v3{2, 1.5f, 1})};
      std::set<std::tuple<u32, i32, i32>> in_box;
      for (u32 k = 0; k < w->shape_high; ++k) {
        const PhysShape* s = &w->shapes[k];
        if (s->body == 0xffffffffu || s->proxy == 0xffffffffu || !filter_passes(filter, s)) continue;
        // Uses the stored fat box, which the tree holds, and not the tight bounds of the shape; a
        // shape can be reported although its geometry lies outside the query box.
        if (aabb_overlaps(s->fat, box)) in_box.insert({s->body, w->slots[s->body].generation, (i32)s->key});
      }
      struct Visit {
        std::set<std::tuple<u32, i32, i32>> seen;
        // With 0 the visitor asks to go on for ever; otherwise it returns 0 once that many shapes
        // are seen, which must end the walk.
        u32 stop_after = 0;
        static i32 fn(const PhysicsShapeRef* s, void* u) {
          Visit* v = (Visit*)u;
          v->seen.insert({s->body_index, s->body_generation, s->shape_key});
          return v->stop_after == 0 || v->seen.size() < v->stop_after;
        }
      } visit;
      w->backend->world_query_aabb(w, &box, filter, Visit::fn, &visit);
      EXPECT_EQ(visit.seen, in_box) << "box " << i;
      Visit first;
      first.stop_after = 1;
      w->backend->world_query_aabb(w, &box, filter, Visit::fn, &first);
      // One shape if the box holds any, none if it holds nothing: a walk that ignored the stop
      // would collect more.
      EXPECT_EQ(first.seen.size(), in_box.empty() ? 0u : 1u);
    }
  }
  printf("world queries with hits: rays %d, casts %d, overlaps %d, closest points %d\n", hits.rays, hits.casts,
         hits.overlaps, hits.closest);
  EXPECT_GT(hits.rays, 50);
  EXPECT_GT(hits.casts, 50);
  EXPECT_GT(hits.overlaps, 20);
  EXPECT_GT(hits.closest, 20);
}

// ---- Bullet ----------------------------------------------------------------------------------

TEST(PhysWorldQuery, RaysNameTheSameBodyAsBullet) {
  Scene scene;
  make_scene(&scene, 600, 99);
  PhysicsWorld* w = scene.w;
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btCollisionWorld bw(&dispatcher, &broadphase, &config);
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btTriangleMesh>> meshes;
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  // The Bullet objects carry pointers to these elements, so the vector must not change after this
  // point.
  std::vector<Candidate> cs = candidates(w, 0);
  for (const Candidate& c : cs) {
    btTransform t(btQuaternion(c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w),
                  btVector3(c.position.x, c.position.y, c.position.z));
    const Collider& k = c.collider;
    if (k.type == ColliderType_Sphere) {
      shapes.push_back(std::make_unique<btSphereShape>(k.sphere.radius));
      // Bullet's sphere is centred on its own origin, so the collider's offset goes into the
      // transform.
      t = t * btTransform(btQuaternion::getIdentity(), btVector3(k.sphere.center.x, k.sphere.center.y, k.sphere.center.z));
    } else if (k.type == ColliderType_Capsule) {
      // Bullet's capsule lies along y about the origin and takes the distance between the cap
      // centres as its height, which fits because random_collider builds capsules that way.
      shapes.push_back(std::make_unique<btCapsuleShape>(k.capsule.radius, k.capsule.point_b.y - k.capsule.point_a.y));
    } else {
      // Boxes and hulls as meshes of their faces: Bullet's triangle ray test is exact, its convex
      // cast of a zero-margin polyhedron is not.
      auto mesh = std::make_unique<btTriangleMesh>();
      auto add = [&](v3 a, v3 b, v3 d) {
        mesh->addTriangle(btVector3(a.x, a.y, a.z), btVector3(b.x, b.y, b.z), btVector3(d.x, d.y, d.z));
      };
      if (k.type == ColliderType_Box) {
        v3 h = k.box.half_size, p[8];
        // The bits of the index choose the signs: corner 5 has bits 0 and 2 set and is (+x, -y,
        // +z). The table below lists the corners of each face, and each face is split into two
        // triangles.
        for (int i = 0; i < 8; ++i) p[i] = v3{i & 1 ? h.x : -h.x, i & 2 ? h.y : -h.y, i & 4 ? h.z : -h.z};
        const int q[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
        for (auto& f : q) add(p[f[0]], p[f[1]], p[f[2]]), add(p[f[0]], p[f[2]], p[f[3]]);
      } else {
        HullView view;
        hull_view_init(&view, k.hull.hull);
        for (u32 f = 0; f < view.face_count; ++f) {
          u32 e0 = view.face_edges[f];
          v3 a = v3_scale(view.vertices[view.half_edges[e0].vertex], k.hull.scale);
          // Fans the face out from its first vertex. For a four-sided face the triangles are (v0,
          // v1, v2) and (v0, v2, v3); the loop ends when the next edge is the first one again, so
          // n vertices give n - 2 triangles.
          for (u32 e = view.half_edges[e0].next; view.half_edges[e].next != e0; e = view.half_edges[e].next)
            add(a, v3_scale(view.vertices[view.half_edges[e].vertex], k.hull.scale),
                v3_scale(view.vertices[view.half_edges[view.half_edges[e].next].vertex], k.hull.scale));
        }
      }
      shapes.push_back(std::make_unique<btBvhTriangleMeshShape>(mesh.get(), true));
      // Bullet's mesh shape refers to the triangle mesh instead of copying it, so the mesh is kept
      // along with the shape.
      meshes.push_back(std::move(mesh));
    }
    auto o = std::make_unique<btCollisionObject>();
    o->setCollisionShape(shapes.back().get());
    o->setWorldTransform(t);
    o->setUserPointer((void*)&c);
    bw.addCollisionObject(o.get());
    objects.push_back(std::move(o));
  }
  bw.updateAabbs();
  Rng r(5);
  int compared = 0, same = 0, ambiguous = 0;
  f32 e = scene.extent;
  for (int i = 0; i < 1000; ++i) {
    v3 o = r.vec(-e, e), d = v3_scale(v3_sub(r.vec(-e, e), o), 1.2f);
    PhysicsQueryHit got;
    i32 found = physics_world_ray_cast(w, &o, &d, 0, nullptr, nullptr, &got);
    btVector3 from(o.x, o.y, o.z), to(o.x + d.x, o.y + d.y, o.z + d.z);
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    cb.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    bw.rayTest(from, to, cb);
    // Rays that start inside a shape (ours: fraction 0) and rays whose best two shapes lie within
    // Bullet's 1e-3 cast tolerance of each other are not comparable.
    f32 dl = sqrtf(v3_len_sq(d));
    // Entry fractions of every shape on the ray, sorted to compare the nearest with the runner-up.
    std::vector<f32> fr;
    for (const Candidate& c : cs) {
      PhysicsShapeHit h;
      if (physics_ray_convex(&c.collider, to_local(c, o), quat_rotate(quat_conj(c.rotation), d), 1.0f, &h))
        fr.push_back(h.fraction);
    }
    std::sort(fr.begin(), fr.end());
    // Gaps are measured as lengths along the ray. With a translation of 20 and entries at 0.5 and
    // 0.5001 the gap is 0.002, below 4e-3, so Bullet could name either shape. A first hit that
    // close to the ray's end may be missed, so it is skipped too.
    if ((found && got.fraction == 0.0f) || (fr.size() > 1 && (fr[1] - fr[0]) * dl < 4e-3f) ||
        (!fr.empty() && (1.0f - fr[0]) * dl < 4e-3f)) {
      ambiguous++;
      continue;
    }
    compared++;
    ASSERT_EQ(found != 0, cb.hasHit()) << "ray " << i;
    if (!found) continue;
    const Candidate* c = (const Candidate*)cb.m_collisionObject->getUserPointer();
    EXPECT_TRUE(same_ref(got.shape, c->ref)) << "ray " << i;
    // Bullet's convex cast stops about 1e-3 short of a sphere or capsule: along the ray that is
    // 1e-3 over the cosine of the incidence.
    bool convex = c->collider.type == ColliderType_Sphere || c->collider.type == ColliderType_Capsule;
    f32 cosine = fabsf(v3_dot(d, got.normal)) / dl;
    // Dividing by the length turns the distance tolerance into a fraction. For length 20 and
    // cosine 0.5 it is 1e-5 + 2e-3 / 10, or 2.1e-4. The floor of 0.05 keeps grazing rays from
    // making the bound arbitrarily loose.
    f32 tol = convex ? 1e-5f + 2e-3f / (dl * (cosine > 0.05f ? cosine : 0.05f)) : 1e-5f;
    EXPECT_NEAR(cb.m_closestHitFraction, got.fraction, tol) << "ray " << i;
    same += same_ref(got.shape, c->ref);
  }
  printf("world rays against Bullet's rayTest: %d compared, %d with the same shape, %d ambiguous\n", compared, same,
         ambiguous);
  // Shows that enough rays were comparable and hit something for the agreement to mean anything.
  EXPECT_GT(same, 300);
}

// ---- rules -----------------------------------------------------------------------------------

struct SmallWorld {
  PhysicsWorld* w = nullptr;
  SmallWorld() { w = create_world(); }
  ~SmallWorld() { physics_world_destroy(w); }
  PhysicsHandle add(i32 type, v3 position, Collider c, u32 category = 0, u32 mask = 0, u32 asleep = 0,
                    const void* mesh = nullptr) {
    PhysicsBodyShapeDesc s = {};
    s.collider = c;
    s.mesh = mesh;
    s.density = 1;
    s.category = category;
    s.mask = mask;
    PhysicsBodyDesc d = {};
    d.type = type;
    d.position = position;
    d.no_gravity = 1;
    d.start_asleep = asleep;
    d.shapes = &s;
    d.shape_count = 1;
    return physics_body_create(w, &d);
  }
  void step() {
    // All fields zero, so the step takes in added and destroyed bodies without moving anything.
    PhysicsStepDesc sd = {};
    run_lanes(1, [&](u32) { physics_step(w, &sd); });
  }
};

Collider sphere_collider(f32 r) {
  Collider c = {};
  c.type = ColliderType_Sphere;
  c.sphere.radius = r;
  return c;
}

TEST(PhysWorldQuery, TiesFiltersAndEdgeCases) {
  // The cooked mesh outlives the world.
  struct MeshArena {
    Arena* arena = arena_create(1 << 20, 0);
    ~MeshArena() { arena_destroy(arena); }
  } mesh_arena;
  // Declared after the mesh arena, so it is destroyed before it: locals go in reverse order.
  SmallWorld sw;
  PhysicsWorld* w = sw.w;
  // Two equal spheres in the same place, one dynamic and one static, so any query meets both at
  // exactly the same value.
  PhysicsHandle dyn = sw.add(PHYSICS_BODY_DYNAMIC, v3{0, 0, 0}, sphere_collider(1));
  PhysicsHandle stat = sw.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, sphere_collider(1));
  PhysicsHandle sleeper = sw.add(PHYSICS_BODY_DYNAMIC, v3{10, 0, 0}, sphere_collider(1), 2, 0xffffffffu, 1);
  // A cooked quad across z = 20 whose front faces -z.
  const v3 quad[4] = {{-2, -1, 20}, {2, -1, 20}, {2, 1, 20}, {-2, 1, 20}};
  // The winding sets the front side. For 0, 2, 1 the edges are (4, 2, 0) and (4, 0, 0), and their
  // cross product is (0, 0, -8), which points to -z.
  const u32 quad_tris[6] = {0, 2, 1, 0, 3, 2};
  Allocator mesh_alloc;
  arena_allocator(&mesh_alloc, mesh_arena.arena);
  PhysicsMeshBlob* quad_mesh;
  {
    LaneScope lane;
    quad_mesh = physics_mesh_cook(quad, 4, quad_tris, 2, 0, &mesh_alloc);
  }
  ASSERT_NE(quad_mesh, nullptr);
  Collider mesh = {};
  mesh.type = ColliderType_TriMesh;
  PhysicsHandle mesh_body = sw.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, mesh, 0, 0, 0, quad_mesh);
  // Not added before the next step: never found.
  PhysicsHandle pending = 0;
  sw.step();
  // Created after the step, so the proxy count below stays at 4 and the queries must not see it.
  pending = sw.add(PHYSICS_BODY_STATIC, v3{0, 5, 0}, sphere_collider(1));
  ASSERT_NE(mesh_body, 0u);
  EXPECT_EQ(physics_world_proxy_count(w), 4u);
  EXPECT_EQ(physics_world_proxy_count(nullptr), 0u);

  // The static shape wins a tie with the dynamic one; a ray starting inside the static shape stops
  // there at fraction 0.
  v3 o = {-5, 0, 0}, d = {10, 0, 0};
  PhysicsQueryHit hit;
  ASSERT_EQ(physics_world_ray_cast(w, &o, &d, 0, nullptr, nullptr, &hit), 1);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(stat));
  // The ray starts at x = -5, covers 10 and enters the sphere at x = -1, after 4 units: fraction
  // 0.4.
  EXPECT_NEAR(hit.fraction, 0.4f, 1e-6f);
  EXPECT_NEAR(hit.normal.x, -1.0f, 1e-6f);
  v3 inside = {0.2f, 0, 0};
  ASSERT_EQ(physics_world_ray_cast(w, &inside, &d, 0, nullptr, nullptr, &hit), 1);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(stat));
  EXPECT_EQ(hit.fraction, 0.0f);
  // Filters: 0 finds every category; mask 0 finds nothing; the all-zero shape filter is category 1.
  v3 o2 = {5, 0, 0}, d2 = {10, 0, 0};
  ASSERT_EQ(physics_world_ray_cast(w, &o2, &d2, 0, nullptr, nullptr, &hit), 1);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(sleeper));
  EXPECT_EQ(physics_world_ray_cast(w, &o2, &d2, physics_query_filter(1, 0), nullptr, nullptr, &hit), 0);
  // The sleeper has category 2, so mask 1 misses it and mask 2 finds it. The spheres at the origin
  // were added with zeros, count as category 1 and are found with mask 1.
  EXPECT_EQ(physics_world_ray_cast(w, &o2, &d2, physics_query_filter(1, 1), nullptr, nullptr, &hit), 0);
  EXPECT_EQ(physics_world_ray_cast(w, &o2, &d2, physics_query_filter(1, 2), nullptr, nullptr, &hit), 1);
  EXPECT_EQ(physics_world_ray_cast(w, &o, &d, physics_query_filter(1, 1), nullptr, nullptr, &hit), 1);
  // The filter callback drops the static body: the dynamic one is found instead.
  struct Drop {
    // Returns 0 for the body whose index the user pointer names, which makes the query act as if
    // that body were not there.
    static i32 fn(const PhysicsShapeRef* s, void* u) { return s->body_index != *(u32*)u; }
  };
  u32 drop = physics_handle_index(stat);
  ASSERT_EQ(physics_world_ray_cast(w, &o, &d, 0, Drop::fn, &drop, &hit), 1);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(dyn));
  // Nothing hit: the record stays as it was.
  v3 up = {0, 100, 0};
  // A value no query would write, so a record touched by a miss shows up.
  hit.fraction = 9;
  EXPECT_EQ(physics_world_ray_cast(w, &up, &d, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(hit.fraction, 9.0f);
  // The mesh body answers rays (front face only), overlaps and closest points through the mesh
  // routines; the box query reports it too.
  v3 mo = {0, 0, 15}, md = {0, 0, 10};
  ASSERT_EQ(physics_world_ray_cast(w, &mo, &md, 0, nullptr, nullptr, &hit), 1);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(mesh_body));
  // From z = 15 along 10 to the quad at z = 20 is exactly half of the way. The triangle index is 0
  // or more for a mesh, whereas convex shapes report -1.
  EXPECT_EQ(hit.fraction, 0.5f);
  EXPECT_EQ(hit.normal.z, -1.0f);
  EXPECT_GE(hit.triangle_index, 0);
  // Approaches the quad from behind and ends at z = 15, far from the spheres, so the mesh is all
  // it could hit.
  v3 back_o = {0, 0, 25}, back_d = {0, 0, -10};
  EXPECT_EQ(physics_world_ray_cast(w, &back_o, &back_d, 0, nullptr, nullptr, &hit), 0);
  Collider big = sphere_collider(3);
  v3 mp = {0, 0, 20};
  // An all-zero rotation is accepted and does not trigger the refusal that non-finite input gets.
  quat none = {0, 0, 0, 0};
  EXPECT_EQ(w->backend->world_overlap_collect(w, &big, &mp, &none, 0, nullptr, 0), 1u);
  ASSERT_EQ(w->backend->world_closest_point(w, &mp, 5, 0, &hit), 1);
  EXPECT_EQ(hit.fraction, 0.0f);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(mesh_body));
  struct Count {
    static i32 fn(const PhysicsShapeRef*, void* u) { return ++*(u32*)u, 1; }
  };
  u32 seen = 0;
  aabb mb = {v3{-1, -1, 19}, v3{1, 1, 21}};
  w->backend->world_query_aabb(w, &mb, 0, Count::fn, &seen);
  EXPECT_EQ(seen, 1u);
  // Overlap counts past the capacity; closest point with distance 0 or negative.
  Collider probe = sphere_collider(0.5f);
  v3 c0 = {0.5f, 0, 0};
  PhysicsShapeRef refs[1];
  // The probe touches both spheres at the origin: the count is 2 although there is room for one
  // reference.
  EXPECT_EQ(w->backend->world_overlap_collect(w, &probe, &c0, &none, 0, refs, 1), 2u);
  EXPECT_EQ(refs[0].body_index, physics_handle_index(stat));  // the static tree is walked first
  // Half a unit above the spheres' surface. A maximum of 0 or below finds nothing, while a maximum
  // of 1 reports the distance 0.5, again from the static sphere.
  v3 near = {0, 1.5f, 0};
  EXPECT_EQ(w->backend->world_closest_point(w, &near, 0, 0, &hit), 0);
  EXPECT_EQ(w->backend->world_closest_point(w, &near, -1, 0, &hit), 0);
  ASSERT_EQ(w->backend->world_closest_point(w, &near, 1, 0, &hit), 1);
  EXPECT_NEAR(hit.fraction, 0.5f, 1e-6f);
  EXPECT_EQ(hit.shape.body_index, physics_handle_index(stat));
  // Shape bounds: live, pending, stale.
  aabb bounds = {};
  PhysicsShapeRef sr = {physics_handle_index(sleeper), physics_handle_generation(sleeper), 0};
  ASSERT_EQ(w->backend->shape_get_bounds(w, sr, &bounds), 1);
  EXPECT_NEAR(bounds.min.x, 9.0f, 1e-5f);
  EXPECT_NEAR(bounds.max.y, 1.0f, 1e-5f);
  // The body has a single shape with key 0, so key 1 names nothing. The call returns 0.
  sr.shape_key = 1;
  EXPECT_EQ(w->backend->shape_get_bounds(w, sr, &bounds), 0);
  PhysicsShapeRef pr = {physics_handle_index(pending), physics_handle_generation(pending), 0};
  EXPECT_EQ(w->backend->shape_get_bounds(w, pr, &bounds), 0);
  // Straight down through the pending sphere, whose top is at y = 6. The ray must pass it and hit
  // a body at the origin instead.
  v3 po = {0, 10, 0}, pd = {0, -10, 0};
  ASSERT_EQ(physics_world_ray_cast(w, &po, &pd, 0, nullptr, nullptr, &hit), 1);
  EXPECT_NE(hit.shape.body_index, physics_handle_index(pending));
  physics_body_destroy(w, dyn);
  sw.step();
  // The handle still holds the old index and generation, but its body is gone after the step, so
  // the reference must be refused.
  PhysicsShapeRef stale = {physics_handle_index(dyn), physics_handle_generation(dyn), 0};
  EXPECT_EQ(w->backend->shape_get_bounds(w, stale, &bounds), 0);
  EXPECT_EQ(w->backend->shape_get_bounds(nullptr, stale, &bounds), 0);
}

TEST(PhysWorldQuery, RefusedShapesAndNonFiniteInput) {
  SmallWorld sw;
  PhysicsWorld* w = sw.w;
  sw.add(PHYSICS_BODY_STATIC, v3{0, 0, 0}, sphere_collider(1));
  sw.step();
  LogCapture log;
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  Collider null_hull = {};
  null_hull.type = ColliderType_Hull;
  null_hull.hull.scale = 1;
  v3 p = {0, 0, 0}, t = {1, 0, 0};
  quat q = {0, 0, 0, 1};
  PhysicsQueryHit hit;
  // A marker that has to survive every refused query down to the end of the test.
  hit.fraction = 5;
  for (const Collider* c : {&tri, &null_hull}) {
    EXPECT_EQ(w->backend->world_cast(w, c, &p, &q, &t, 0, nullptr, nullptr, &hit), 0);
    EXPECT_EQ(w->backend->world_overlap(w, c, &p, &q, 0, nullptr, nullptr, nullptr, 0), 0u);
  }
  // Two refused shapes, each tried with a cast and an overlap, log one message apiece: four in
  // all.
  EXPECT_EQ(log.messages.size(), 4u);
  EXPECT_TRUE(log.has("physics_world_cast: a sphere, capsule, box or hull shape"));
  EXPECT_TRUE(log.has("physics_world_overlap: a sphere, capsule, box or hull shape"));
  log.messages.clear();
  const f32 nan = NAN, inf = INFINITY;
  v3 bad = {nan, 0, 0}, far = {inf, 0, 0};
  quat badq = {0, nan, 0, 1};
  // Non-finite numbers are placed in turn in the origin, the translation, the rotation, the shape
  // itself, the maximum distance and the box, since each reaches the query through a different
  // argument.
  Collider s = sphere_collider(1), bad_sphere = sphere_collider(nan);
  EXPECT_EQ(physics_world_ray_cast(w, &bad, &t, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(physics_world_ray_cast(w, &p, &far, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(w->backend->world_cast(w, &s, &p, &badq, &t, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(w->backend->world_cast(w, &bad_sphere, &p, &q, &t, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(w->backend->world_overlap(w, &s, &bad, &q, 0, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(w->backend->world_closest_points(w, &p, nan, 0, nullptr, nullptr, &hit), 0);
  EXPECT_EQ(w->backend->world_closest_points(w, &far, 1, 0, nullptr, nullptr, &hit), 0);
  aabb box = {v3{-1, -1, -1}, v3{nan, 1, 1}};
  u32 seen = 0;
  w->backend->world_query_aabb(w, &box, 0, [](const PhysicsShapeRef*, void* u) { return ++*(u32*)u, (i32)1; }, &seen);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(hit.fraction, 5.0f);
  // Two rays, two casts, one overlap, two closest points and one box query make eight messages,
  // one for each refused call.
  EXPECT_EQ(log.messages.size(), 8u);
  EXPECT_TRUE(log.has("physics_world_ray_cast: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_world_cast: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_world_overlap: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_world_closest_point: the query input is not finite"));
  EXPECT_TRUE(log.has("physics_world_query_aabb: the query input is not finite"));
  for (i32 level : log.levels) EXPECT_EQ(level, (i32)LOG_LEVEL_ERROR);
}

// ---- batch -----------------------------------------------------------------------------------

TEST(PhysWorldQuery, BatchIsTheSameOnAnyLaneCount) {
  Scene scene;
  make_scene(&scene, 2000, 31);
  PhysicsWorld* w = scene.w;
  Rng r(8);
  const u32 n = 3000;
  std::vector<PhysicsQuery> qs(n);
  f32 e = scene.extent;
  for (u32 i = 0; i < n; ++i) {
    PhysicsQuery& q = qs[i];
    q = {};
    // The kinds alternate: 0 is a ray, 1 a cast, 2 an overlap and 3 a closest point. The loops
    // below start at the kind they check and step by 4.
    q.kind = i % 4;
    q.shape = random_collider(r, r.below(4));
    q.position = r.vec(-e, e);
    q.rotation = r.below(3) ? r.rot() : quat{0, 0, 0, 0};
    v3 d = v3_sub(r.vec(-e, e), q.position);
    f32 l = sqrtf(v3_len_sq(d));
    q.direction = v3_scale(d, 1.0f / l);
    // Two ways to give a length: a unit direction with a distance, or a distance of 0 with the
    // whole translation as the direction. Every seventh query uses the second.
    q.max_distance = i % 7 == 0 ? 0.0f : l;
    if (i % 7 == 0) q.direction = d;
    // A negative radius must find nothing for closest points, which is checked for those queries
    // below.
    q.radius = i % 11 == 0 ? -1.0f : r.uni(0.0f, 2.0f);
    q.filter = kFilters[i % 4];
  }
  // Query 17 would have been a cast; its kind is now unknown and must give a cleared result with
  // one log message instead of stopping the rest.
  qs[17].kind = 7;
  // Single queries.
  std::vector<PhysicsQueryResult> single(n);
  LogCapture log;
  run_lanes(1, [&](u32) {
    // Answers the queries one at a time on a single lane; these results are the reference for the
    // batches.
    for (u32 i = 0; i < n; ++i) phys_query_batch_run(w, &qs[i], &single[i]);
  });
  EXPECT_TRUE(log.has("physics_world_query_batch: unknown query kind 7"));
  EXPECT_EQ(single[17].has_hit, 0);
  EXPECT_EQ(single[17].hit.triangle_index, -1);
  u32 kinds_hit[4] = {};
  // The mask keeps the index in range for the unknown kind: 7 & 3 is 3. It adds nothing there
  // because that query has no hit.
  for (u32 i = 0; i < n; ++i) kinds_hit[qs[i].kind & 3] += single[i].has_hit != 0;
  for (u32 k = 0; k < 4; ++k) EXPECT_GT(kinds_hit[k], 20u) << "kind " << k;
  // The ray of a query equals the world ray with the translation direction × length; the batch
  // reports the distance travelled.
  for (u32 i = 0; i < n; i += 4) {
    // A distance of 0 means length 1, so the direction is used as it stands and the reported
    // distance equals the fraction.
    f32 l = qs[i].max_distance > 0 ? qs[i].max_distance : 1.0f;
    v3 t = v3_scale(qs[i].direction, l);
    PhysicsQueryHit h;
    i32 f = physics_world_ray_cast(w, &qs[i].position, &t, qs[i].filter, nullptr, nullptr, &h);
    ASSERT_EQ(f, single[i].has_hit);
    if (f) { EXPECT_EQ(single[i].hit.fraction, h.fraction * l); }
  }
  for (u32 i = 2; i < n; i += 4) {
    EXPECT_EQ(single[i].overlap_count, w->backend->world_overlap(w, &qs[i].shape, &qs[i].position, &qs[i].rotation,
                                                                 qs[i].filter, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(single[i].hit.fraction, 0.0f);
  }
  for (u32 i = 3; i < n; i += 4)
    if (qs[i].radius < 0) { EXPECT_EQ(single[i].has_hit, 0); }
  // The batch on 1, 2, 4 and 8 lanes: bitwise the single answers; two batches on one claim
  // record run as passes 1 and 2; an empty batch still advances the passes.
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    // One claim record shared by all lanes, through which they divide the queries of a batch.
    PhysicsQueryBatchClaim* claim = new PhysicsQueryBatchClaim;
    physics_query_batch_claim_init(claim);
    std::vector<PhysicsQueryResult> out(n), again(n);
    // Filled with a pattern so that a result nobody wrote, or wrote only in part, differs in the
    // byte comparison.
    memset(out.data(), 0xab, sizeof(PhysicsQueryResult) * n);
    run_lanes(lanes, [&](u32) {
      // Every lane makes the same three calls in the same order, because each call counts as one
      // pass on the shared record.
      w->backend->world_query_batch(w, claim, qs.data(), n, out.data());
      w->backend->world_query_batch(w, claim, qs.data(), n, again.data());
      w->backend->world_query_batch(w, claim, qs.data(), 0, nullptr);
    });
    EXPECT_EQ(memcmp(out.data(), single.data(), sizeof(PhysicsQueryResult) * n), 0) << lanes << " lanes";
    EXPECT_EQ(memcmp(again.data(), single.data(), sizeof(PhysicsQueryResult) * n), 0) << lanes << " lanes";
    for (u32 l = 0; l < lanes; ++l) EXPECT_EQ(claim->passes[l], 3);
    // The entry after the last lane taking part still has its initial value, so lanes that did not
    // run left no trace.
    EXPECT_EQ(claim->passes[lanes], -1);
    // The upper half of the cursor carries the pass number, which keeps the claims of one batch
    // apart from those of the next.
    EXPECT_EQ((u32)(claim->cursor >> 32), 3u);  // the empty third pass only resets the cursor
    delete claim;
  }
}

}  // namespace
