// Ray queries beside Bullet: 100k rays through the query batch on a 10k-body scene (spheres,
// boxes, capsules and die hulls) on 1, 2, 4 and 8 lanes against btCollisionWorld::rayTest with
// ClosestRayResultCallback on one thread ("vs_bullet": Bullet's time per ray over ours, above 1 =
// faster); and single-shape rays per shape kind at each CPU level against
// btCollisionWorld::rayTestSingle ("vs_bullet_single").
#include "engine/physics/physics.h"
#include "engine/physics/physics_world_query.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <btBulletCollisionCommon.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

// The AVX and AVX2 copies of the convex ray query.
namespace phys_avx {
i32 physics_ray_convex(const Collider*, v3, v3, f32, PhysicsShapeHit*);
}
namespace phys_avx2 {
i32 physics_ray_convex(const Collider*, v3, v3, f32, PhysicsShapeHit*);
}

namespace {

typedef i32 RayFn(const Collider*, v3, v3, f32, PhysicsShapeHit*);
// Indexed by CPU level, in the same order as kLevelNames. An entry may only be called when
// physics_cpu_level() is at least its index, which BM_ShapeRays checks first.
RayFn* const kRayLevels[] = {phys_sse42::physics_ray_convex, phys_avx::physics_ray_convex, phys_avx2::physics_ray_convex};
const char* kLevelNames[] = {"sse42", "avx", "avx2"};
// The order follows the kinds in make_collider, so the two must change together.
const char* kKindNames[] = {"sphere", "capsule", "box", "die hull"};

// Repeats fn until at least 300 ms have passed and divides by all operations done; fn runs at
// least once. Three rounds of 100,000 rays in 330 ms give 1100 ns per operation. ops must be the
// number of operations in one call of fn.
template <typename F>
double ns_per_op(u32 ops, F fn) {
  auto t0 = std::chrono::steady_clock::now();
  u32 rounds = 0;
  do {
    fn();
    ++rounds;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / ((double)rounds * ops);
}

// A lane group of `lanes` threads that run fn(lane) each time run() is called; lane 0 is the caller.
struct Lanes {
  u32 count;
  LaneGroup* group = new LaneGroup();
  // Sized once in the constructor and not resized afterwards, so the pointers to its elements that
  // the threads use stay valid.
  std::vector<ThreadContext> ctx;
  explicit Lanes(u32 n) : count(n), ctx(n) {
    for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, group, nullptr, 64ull << 20, 64ull << 10);
  }
  ~Lanes() {
    // run() joins its threads before it returns, so no lane is using these arenas by now.
    for (u32 i = 0; i < count; ++i) {
      arena_destroy(ctx[i].temp[0]);
      arena_destroy(ctx[i].temp[1]);
    }
    delete group;
  }
  template <typename F>
  void run(F fn) {
    ThreadContext* before = tctx_get();
    std::vector<std::thread> threads;
    // Threads are started and joined on every run(), so that cost is part of a timed batch. The
    // lane index is captured by value because i changes while the threads start.
    for (u32 i = 1; i < count; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&ctx[i]);
        fn(i);
        tctx_set_current(nullptr);
      });
    tctx_set_current(&ctx[0]);
    // Lane 0 runs here while the other lanes are already going, so fn is entered by all lanes
    // together.
    fn(0u);
    tctx_set_current(before);
    // The threads refer to fn and ctx by reference, so they must finish before this call returns.
    for (auto& t : threads) t.join();
  }
};

// A die: a cube with its corners cut off, 24 points.
HullBlob* die_hull() {
  // Built on the first call and kept for the life of the process, so all hull colliders share one
  // blob and differ only in scale.
  static HullBlob* blob = nullptr;
  if (blob) return blob;
  static ThreadContext ctx;
  ThreadContext* before = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
  tctx_set_current(&ctx);
  std::vector<v3> pts;
  // Each of the 8 cube corners yields three points, each pulled in along one axis from 0.5 to 0.4.
  // Corner s = 7 becomes (0.4, 0.5, 0.5), (0.5, 0.4, 0.5) and (0.5, 0.5, 0.4), the triangle left
  // where the corner was cut.
  for (int axis = 0; axis < 3; ++axis)
    for (int s = 0; s < 8; ++s) {
      f32 c[3] = {s & 1 ? 0.5f : -0.5f, s & 2 ? 0.5f : -0.5f, s & 4 ? 0.5f : -0.5f};
      c[axis] *= 0.8f;
      pts.push_back(v3{c[0], c[1], c[2]});
    }
  static Allocator heap = {};
  heap.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    // aligned_alloc wants a size that is a multiple of the alignment. Rounding up to 64 meets that
    // for powers of two up to 64: a request for 100 bytes takes 128.
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (zero) memset(p, 0, size);
    return p;
  };
  heap.free = [](void*, void* p) { free(p); };
  HullBuildDesc d = {pts.data(), (u32)pts.size(), 0, 0};
  hull_build(&d, &heap, &blob);
  tctx_set_current(before);
  return blob;
}

// Draws a random size for the given kind; 3 and above give the hull. The generator is passed by
// reference, so a fixed seed and call order reproduce the same shapes.
Collider make_collider(u32 kind, std::mt19937& rng) {
  std::uniform_real_distribution<f32> u(0.2f, 0.6f);
  Collider c = {};
  switch (kind) {
    case 0:
      c.type = ColliderType_Sphere;
      c.sphere.radius = u(rng);
      break;
    case 1:
      c.type = ColliderType_Capsule;
      c.capsule.radius = 0.5f * u(rng);
      c.capsule.point_a = {0, -u(rng), 0};
      // Mirrors point_a so the capsule is centred on the origin, which bullet_shape needs when it
      // takes the height from point_b alone.
      c.capsule.point_b = {0, -c.capsule.point_a.y, 0};
      break;
    case 2:
      c.type = ColliderType_Box;
      c.box.half_size = {u(rng), u(rng), u(rng)};
      break;
    default:
      c.type = ColliderType_Hull;
      c.hull.hull = die_hull();
      // The die is 0.5 from centre to face, so a scale of 0.4 to 1.2 gives 0.2 to 0.6, the same
      // range as the box half sizes.
      c.hull.scale = 2.0f * u(rng);
      break;
  }
  return c;
}

// Makes the Bullet shape with the same dimensions as the collider. The caller owns it and must
// keep it alive while a collision object points to it.
std::unique_ptr<btCollisionShape> bullet_shape(const Collider& c) {
  switch (c.type) {
    case ColliderType_Sphere:
      return std::make_unique<btSphereShape>(c.sphere.radius);
    case ColliderType_Capsule:
      // Bullet's capsule height is the distance between the two cap centres, without the caps:
      // point_b.y = 0.4 gives 0.8.
      return std::make_unique<btCapsuleShape>(c.capsule.radius, 2.0f * c.capsule.point_b.y);
    case ColliderType_Box:
      return std::make_unique<btBoxShape>(btVector3(c.box.half_size.x, c.box.half_size.y, c.box.half_size.z));
    default: {
      auto h = std::make_unique<btConvexHullShape>();
      const HullBlob* b = c.hull.hull;
      // The offset is counted from the address of the vertices field itself, not from the start of
      // the blob.
      const v3* vs = (const v3*)((const u8*)&b->vertices + b->vertices.offset);
      // Passing false puts off the bounds update for each point; recalcLocalAabb below does it
      // once for all of them.
      for (u32 i = 0; i < b->vertex_count; ++i)
        h->addPoint(btVector3(vs[i].x * c.hull.scale, vs[i].y * c.hull.scale, vs[i].z * c.hull.scale), false);
      h->recalcLocalAabb();
      // Bullet puts a default collision margin around a convex hull; zero keeps its size equal to
      // ours.
      h->setMargin(0);
      return h;
    }
  }
}

// Four independent normal values, once normalised, give rotations spread evenly over all
// orientations.
quat random_rotation(std::mt19937& rng) {
  std::normal_distribution<f32> n(0, 1);
  quat q = {n(rng), n(rng), n(rng), n(rng)};
  return quat_normalize(q);
}

// ---- the world scene ---------------------------------------------------------------------------

struct WorldScene {
  PhysicsWorld* world = nullptr;
  std::vector<PhysicsQuery> rays;
  btDefaultCollisionConfiguration config;
  // The dispatcher, broadphase and world are built from the addresses of earlier members, so the
  // declaration order here matters.
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btCollisionWorld bullet{&dispatcher, &broadphase, &config};
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  double bullet_ns = 0;
};

// Builds both scenes once, measures Bullet once, and hands the same data to each lane count, so
// their ratios share one baseline. The fixed seed repeats the same scene in later runs.
WorldScene* world_scene() {
  static WorldScene* s = nullptr;
  if (s) return s;
  s = new WorldScene();
  const u32 bodies = 10000, rays = 100000;
  std::mt19937 rng(11);
  f32 extent = 40.0f;
  std::uniform_real_distribution<f32> p(-extent, extent);
  PhysicsWorldDesc wd = {};
  Lanes lanes(8);
  // The world is created by lane 0 inside a group of eight, the largest lane count registered for
  // BM_WorldRayBatch.
  lanes.run([&](u32 lane) {
    if (lane == 0) s->world = physics_world_create(&wd);
  });
  std::vector<PhysicsBodyDesc> descs(bodies);
  // Sized up front because the body descs point into it until physics_add_batch has run; growing
  // it in the loop would break those pointers.
  std::vector<PhysicsBodyShapeDesc> shape_descs(bodies);
  for (u32 i = 0; i < bodies; ++i) {
    PhysicsBodyShapeDesc& sd = shape_descs[i];
    sd = {};
    sd.collider = make_collider(i % 4, rng);
    sd.density = 1;
    PhysicsBodyDesc& d = descs[i];
    d = {};
    // Kinds repeat every 4 bodies and dynamic ones every 3, so over 12 bodies each kind comes up
    // once as dynamic and twice as static. Body 6 is a dynamic box.
    d.type = i % 3 == 0 ? PHYSICS_BODY_DYNAMIC : PHYSICS_BODY_STATIC;
    d.no_gravity = 1;
    // Bodies fill a slab 80 m wide and deep but only 20 m high, which leaves the ray starts at y =
    // 30 above all centres.
    d.position = {p(rng), p(rng) * 0.25f, p(rng)};
    d.rotation = random_rotation(rng);
    d.shapes = &sd;
    d.shape_count = 1;
    auto shape = bullet_shape(sd.collider);
    auto o = std::make_unique<btCollisionObject>();
    o->setCollisionShape(shape.get());
    o->setWorldTransform(btTransform(btQuaternion(d.rotation.x, d.rotation.y, d.rotation.z, d.rotation.w),
                                     btVector3(d.position.x, d.position.y, d.position.z)));
    // The Bullet world keeps raw pointers, so the scene takes ownership of shape and object below;
    // moving a unique_ptr leaves the object's address unchanged.
    s->bullet.addCollisionObject(o.get());
    s->shapes.push_back(std::move(shape));
    s->objects.push_back(std::move(o));
  }
  std::vector<PhysicsHandle> handles(bodies);
  physics_add_batch(s->world, descs.data(), bodies, handles.data());
  PhysicsStepDesc step = {};
  Lanes one(1);
  one.run([&](u32) { physics_step(s->world, &step); });
  s->bullet.updateAabbs();
  // Picking rays: from above the table towards a random body, 60 units long.
  for (u32 i = 0; i < rays; ++i) {
    PhysicsQuery q = {};
    q.kind = PHYSICS_QUERY_RAY;
    q.position = {p(rng), 30.0f, p(rng)};
    v3 target = descs[rng() % bodies].position;
    v3 d = v3_sub(target, q.position);
    // Targets lie at y = 10 or lower, at least 20 below the start, so the length is not zero. A
    // far target can be more than 60 away, and its ray then ends short of it.
    q.direction = v3_scale(d, 1.0f / sqrtf(v3_len_sq(d)));
    q.max_distance = 60.0f;
    s->rays.push_back(q);
  }
  // Bullet: rayTest with ClosestRayResultCallback, one thread.
  u32 sample = 20000;
  // A fifth of the rays is enough for a baseline because the result is a time per ray.
  s->bullet_ns = ns_per_op(sample, [&] {
    for (u32 i = 0; i < sample; ++i) {
      const PhysicsQuery& q = s->rays[i];
      btVector3 from(q.position.x, q.position.y, q.position.z);
      btVector3 to = from + btVector3(q.direction.x, q.direction.y, q.direction.z) * q.max_distance;
      btCollisionWorld::ClosestRayResultCallback cb(from, to);
      s->bullet.rayTest(from, to, cb);
      benchmark::DoNotOptimize(cb.m_closestHitFraction);
    }
  });
  return s;
}

void BM_WorldRayBatch(benchmark::State& state) {
  WorldScene* s = world_scene();
  u32 lane_count = (u32)state.range(0);
  Lanes lanes(lane_count);
  PhysicsQueryBatchClaim* claim = new PhysicsQueryBatchClaim;
  physics_query_batch_claim_init(claim);
  // One slot per ray, shared by all lanes, which are each given the full ray and result arrays.
  std::vector<PhysicsQueryResult> results(s->rays.size());
  const PhysicsBackend* b = physics_world_backend(s->world);
  auto batch = [&] {
    lanes.run([&](u32) { b->world_query_batch(s->world, claim, s->rays.data(), (u32)s->rays.size(), results.data()); });
  };
  for (auto _ : state) {
    batch();
    benchmark::DoNotOptimize(results.data());
  }
  u32 hits = 0;
  for (const PhysicsQueryResult& r : results) hits += r.has_hit != 0;
  state.SetItemsProcessed(state.iterations() * s->rays.size());
  // Runs the batch again under the same timer as Bullet's baseline instead of using the library's
  // own timing. 2000 ns against 500 ns gives 4.
  state.counters["vs_bullet"] = s->bullet_ns / ns_per_op((u32)s->rays.size(), batch);
  state.counters["hit_share"] = (double)hits / (double)results.size();
  // Levels beyond the name table use index 0 so the lookup stays in range.
  state.SetLabel(std::to_string(lane_count) + " lanes, 100k rays, 10k bodies, level " +
                 kLevelNames[b->level < 3 ? b->level : 0]);
  delete claim;
}

// ---- single shapes -----------------------------------------------------------------------------

struct ShapeRays {
  std::vector<Collider> targets;
  std::vector<std::unique_ptr<btCollisionShape>> bullet;
  std::vector<v3> origins, translations;
  double bullet_ns = 0;
};

// Builds 64 shapes of one kind and 4096 rays, cached per kind, so all CPU levels are measured on
// the same data and against the same Bullet time. kind must be below 4.
ShapeRays* shape_rays(u32 kind) {
  static ShapeRays* cache[4] = {};
  if (cache[kind]) return cache[kind];
  ShapeRays* s = cache[kind] = new ShapeRays();
  std::mt19937 rng(kind + 1);
  std::uniform_real_distribution<f32> u(-3, 3), aim(-0.6f, 0.6f);
  for (u32 i = 0; i < 64; ++i) {
    s->targets.push_back(make_collider(kind, rng));
    s->bullet.push_back(bullet_shape(s->targets.back()));
  }
  for (u32 i = 0; i < 4096; ++i) {
    v3 o = {u(rng), u(rng), u(rng)};
    // Doubling moves a close origin outwards, from 1.5 to 3 for instance, so fewer rays start
    // inside a shape.
    if (v3_len_sq(o) < 4) o = v3_scale(o, 2.0f);
    s->origins.push_back(o);
    // The ray passes its aim point near the centre at two thirds of its length and carries on
    // beyond it.
    s->translations.push_back(v3_scale(v3_sub(v3{aim(rng), aim(rng), aim(rng)}, o), 1.5f));
  }
  btCollisionObject obj;
  btTransform id;
  id.setIdentity();
  s->bullet_ns = ns_per_op(4096, [&] {
    for (u32 i = 0; i < 4096; ++i) {
      // The mask cycles through the 64 shapes, so ray 70 meets shape 6. Our loop in BM_ShapeRays
      // uses the same pairing.
      btCollisionShape* shape = s->bullet[i & 63].get();
      obj.setCollisionShape(shape);
      btVector3 from(s->origins[i].x, s->origins[i].y, s->origins[i].z);
      btVector3 to = from + btVector3(s->translations[i].x, s->translations[i].y, s->translations[i].z);
      btCollisionWorld::ClosestRayResultCallback cb(from, to);
      btTransform tf(btQuaternion::getIdentity(), from), tt(btQuaternion::getIdentity(), to);
      btCollisionWorld::rayTestSingle(tf, tt, &obj, shape, id, cb);
      benchmark::DoNotOptimize(cb.m_closestHitFraction);
    }
  });
  return s;
}

void BM_ShapeRays(benchmark::State& state) {
  u32 level = (u32)state.range(0), kind = (u32)state.range(1);
  // Must come before any call through kRayLevels, since running instructions the CPU lacks would
  // crash the program.
  if (level > physics_cpu_level()) {
    state.SkipWithError("CPU level not available");
    return;
  }
  ShapeRays* s = shape_rays(kind);
  RayFn* ray = kRayLevels[level];
  PhysicsShapeHit h;
  u32 hits = 0;
  auto ours = [&] {
    // The translation holds the whole segment, so a limit of 1 covers the same stretch as Bullet's
    // from and to.
    for (u32 i = 0; i < 4096; ++i) hits += ray(&s->targets[i & 63], s->origins[i], s->translations[i], 1.0f, &h);
  };
  for (auto _ : state) {
    ours();
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
  state.counters["vs_bullet_single"] = s->bullet_ns / ns_per_op(4096, ours);
  state.SetLabel(std::string(kLevelNames[level]) + " " + kKindNames[kind]);
}

}  // namespace

// Wall time is used because most lanes run on other threads, whose work the main thread's CPU time
// would miss.
BENCHMARK(BM_WorldRayBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
// The first list is the CPU level and the second the shape kind, giving 12 combinations in the
// order BM_ShapeRays reads them.
BENCHMARK(BM_ShapeRays)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}});
BENCHMARK_MAIN();
