// Collision throughput at each CPU level beside Bullet on the same inputs: tree box queries and
// refits (btDbvt), GJK distance pairs (btGjkPairDetector) and hull-versus-hull manifolds. Each of
// our benchmarks reports "vs_bullet": Bullet's time per operation over ours (above 1 = faster).
#include "engine/physics_collision/physics_convex.h"
#include "engine/physics_collision/physics_tree.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_thread_context.h"

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

// The AVX and AVX2 copies of the functions measured.
#define BENCH_LEVEL_DECLS(ns)                                                                                          \
  namespace ns {                                                                                                       \
  void phys_tree_query_aabb(const PhysTree*, aabb, u64, u32, PhysTreeQueryFn*, void*);                                 \
  void phys_tree_refit_moved(PhysTree*, Allocator*);                                                                   \
  PhysGjkResult* phys_gjk_distance(PhysGjkResult*, const PhysGjkShape*, const PhysGjkShape*, PhysGjkCache*);           \
  void phys_collide_hull_hull(const HullView*, const HullView*, v3, quat, f32, PhysHullCache*, PhysKernelManifold*);   \
  }
// Runs each measured function through a table of per-level pointers and times Bullet on the same
// random inputs. Scenes and hull sets are built once, on first use, and kept for the whole
// process, so every CPU level works on the same data. After the benchmark library's own loop, each
// benchmark times our lambda and Bullet's again with ns_per_op, so both sides of a ratio come from
// the same clock and the same stopping rule.
BENCH_LEVEL_DECLS(phys_avx)
BENCH_LEVEL_DECLS(phys_avx2)

namespace {

// One pointer for each measured function. The signatures must match those in BENCH_LEVEL_DECLS,
// since the table is filled straight from those declarations.
struct LevelOps {
  void (*query)(const PhysTree*, aabb, u64, u32, PhysTreeQueryFn*, void*);
  void (*refit)(PhysTree*, Allocator*);
  PhysGjkResult* (*gjk)(PhysGjkResult*, const PhysGjkShape*, const PhysGjkShape*, PhysGjkCache*);
  void (*hull_hull)(const HullView*, const HullView*, v3, quat, f32, PhysHullCache*, PhysKernelManifold*);
};
// Indexed by a benchmark's first argument, as kLevelNames is, so the two arrays must keep the same
// order.
const LevelOps kLevels[] = {
    {phys_sse42::phys_tree_query_aabb, phys_sse42::phys_tree_refit_moved, phys_sse42::phys_gjk_distance, phys_sse42::phys_collide_hull_hull},
    {phys_avx::phys_tree_query_aabb, phys_avx::phys_tree_refit_moved, phys_avx::phys_gjk_distance, phys_avx::phys_collide_hull_hull},
    {phys_avx2::phys_tree_query_aabb, phys_avx2::phys_tree_refit_moved, phys_avx2::phys_gjk_distance, phys_avx2::phys_collide_hull_hull},
};
const char* kLevelNames[] = {"sse42", "avx", "avx2"};

void ensure_lane() {
  static ThreadContext ctx;
  // Created once per process; BM_TreeRefit borrows temp[0] from this context for its scratch
  // memory.
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
}

// Wraps the C heap as an Allocator. It is static because the trees and hull blobs built with it
// live until the process ends.
Allocator* heap() {
  static Allocator a;
  static bool ready = false;
  if (!ready) {
    a = {};
    a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
      // Rounds the size up to a multiple of 64, so 100 becomes 128. That is also a multiple of
      // every power-of-two alignment from 16 to 64, as aligned_alloc traditionally requires.
      void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
      if (zero) memset(p, 0, size);
      return p;
    };
    a.free = [](void*, void* p) { free(p); };
    ready = true;
  }
  return &a;
}

// Repeats fn until 200 ms have passed, and at least once. One call to fn must do `ops` operations:
// 50 rounds of 1024 queries in 200 ms give 200e6 / 51200, about 3906 ns each.
template <typename F>
double ns_per_op(u32 ops, F fn) {
  auto t0 = std::chrono::steady_clock::now();
  u32 rounds = 0;
  do {
    fn();
    ++rounds;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / ((double)rounds * ops);
}

// ---- trees ---------------------------------------------------------------------------------------

struct Scene {
  std::vector<aabb> boxes;
  std::vector<aabb> queries;
  PhysTree tree;
  btDbvt dbvt;
  std::vector<btDbvtNode*> leaves;
};

// Returns the cached scene of n boxes or builds it. Seeding with n makes the boxes repeatable, and
// BM_TreeQuery and BM_TreeRefit share the 10000 and 100000 scenes.
Scene* scene(u32 n) {
  static std::vector<std::pair<u32, Scene*>> cache;
  for (auto& [k, s] : cache)
    if (k == n) return s;
  ensure_lane();
  Scene* s = new Scene();
  std::mt19937 rng(n);
  // Growing the range with the cube root of n keeps the density constant. For n = 1000 the centres
  // span 80 units a side, 512 cubic units per box, and larger scenes get the same.
  f32 world = std::cbrt((f32)n) * 4.0f;
  std::uniform_real_distribution<f32> p(-world, world), e(0.2f, 1.0f);
  phys_sse42::phys_tree_init(&s->tree, n, heap());
  for (u32 i = 0; i < n; ++i) {
    v3 c = {p(rng), p(rng), p(rng)}, h = {e(rng), e(rng), e(rng)};
    aabb b = {v3_sub(c, h), v3_add(c, h)};
    s->boxes.push_back(b);
    // BM_TreeRefit uses one index i for both proxies and leaves, so the two inserts must stay
    // paired and in this order.
    phys_sse42::phys_tree_create_proxy(&s->tree, b, 1, i);
    s->leaves.push_back(s->dbvt.insert(btDbvtVolume::FromMM(btVector3(b.min.x, b.min.y, b.min.z), btVector3(b.max.x, b.max.y, b.max.z)),
                                       (void*)(uintptr_t)i));
  }
  // Scratch memory for the rebuild alone, released right after it; the tree was initialised with
  // heap().
  Arena* a = arena_create(256ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  phys_sse42::phys_tree_rebuild_serial(&s->tree, &alloc);
  arena_destroy(a);
  // Bullet's tree is rebuilt too, so neither side is measured in the shape that one-by-one
  // insertion left.
  s->dbvt.optimizeTopDown();
  for (u32 i = 0; i < 1024; ++i) {
    v3 c = {p(rng), p(rng), p(rng)};
    s->queries.push_back(aabb{v3_sub(c, v3{2, 2, 2}), v3_add(c, v3{2, 2, 2})});
  }
  cache.push_back({n, s});
  return s;
}

// The context pointer must be a u64 counter owned by the caller.
bool count_hit(u32, u64, void* c) {
  ++*(u64*)c;
  return true;
}

// Does the same small amount of work per hit as count_hit, to keep the callback costs alike.
struct DbvtCount : btDbvt::ICollide {
  u64 hits = 0;
  void Process(const btDbvtNode*) override { ++hits; }
};

void BM_TreeQuery(benchmark::State& state) {
  const LevelOps& ops = kLevels[state.range(0)];
  Scene* s = scene((u32)state.range(1));
  u64 hits = 0;
  auto ours = [&] {
    for (const aabb& q : s->queries) ops.query(&s->tree, q, ~0ull, 0, count_hit, &hits);
  };
  for (auto _ : state) {
    ours();
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * s->queries.size());
  // `hits` has grown over however many rounds the library chose, so a separate single pass gives
  // the count behind hits_per_query.
  u64 our_hits = 0;
  for (const aabb& q : s->queries) ops.query(&s->tree, q, ~0ull, 0, count_hit, &our_hits);
  DbvtCount bullet;
  auto theirs = [&] {
    for (const aabb& q : s->queries)
      s->dbvt.collideTV(s->dbvt.m_root, btDbvtVolume::FromMM(btVector3(q.min.x, q.min.y, q.min.z), btVector3(q.max.x, q.max.y, q.max.z)), bullet);
  };
  double t_ours = ns_per_op((u32)s->queries.size(), ours), t_bullet = ns_per_op((u32)s->queries.size(), theirs);
  state.counters["vs_bullet"] = t_bullet / t_ours;
  state.counters["hits_per_query"] = (double)our_hits / s->queries.size();
  state.SetLabel(kLevelNames[state.range(0)]);
}

void BM_TreeRefit(benchmark::State& state) {
  const LevelOps& ops = kLevels[state.range(0)];
  Scene* s = scene((u32)state.range(1));
  ensure_lane();
  // The lane's own temp arena; the scope inside `ours` rewinds it each round, so memory use does
  // not grow with the number of rounds.
  Arena* a = tctx_get()->temp[0];
  Allocator alloc;
  arena_allocator(&alloc, a);
  std::mt19937 rng(1);
  // A tenth of the leaves move a little every round, as awake bodies do between steps.
  u32 moving = (u32)s->boxes.size() / 10;
  auto ours = [&] {
    for (u32 k = 0; k < moving; ++k) {
      // 7919 shares no factor with 10000 or 100000, so the stride visits distinct leaves scattered
      // over the array: 0, 7919, 5838 and so on for 10000 boxes.
      u32 i = (k * 7919u) % (u32)s->boxes.size();
      const PhysTreeNode& n = s->tree.nodes[s->tree.proxies[i].node];
      // Builds the box by value from the node's present bounds, so the argument does not alias the
      // node while the call changes the tree.
      phys_sse42::phys_tree_move_proxy(&s->tree, i, aabb{n.min, n.max});
    }
    TempScope sc;
    temp_scope_begin(&sc, a);
    // One refit handles the whole batch of moves. Both the moves and the refit are timed, to match
    // Bullet's updates below.
    ops.refit(&s->tree, &alloc);
    temp_scope_end(&sc);
  };
  for (auto _ : state) ours();
  state.SetItemsProcessed(state.iterations() * moving);
  btDbvtVolume vol;
  auto theirs = [&] {
    for (u32 k = 0; k < moving; ++k) {
      u32 i = (k * 7919u) % (u32)s->boxes.size();
      // Copied out first because update takes the volume by reference, removes the leaf, writes
      // its volume and inserts it again, so Bullet pays for the tree change leaf by leaf.
      vol = s->leaves[i]->volume;
      s->dbvt.update(s->leaves[i], vol);
    }
  };
  // Both sides are divided by the number of moved leaves, not by the size of the tree.
  state.counters["vs_bullet"] = ns_per_op(moving, theirs) / ns_per_op(moving, ours);
  state.SetLabel(kLevelNames[state.range(0)]);
}

// ---- GJK and hull contacts -------------------------------------------------------------------------

struct HullPair {
  HullView a, b;
  quat q;
  v3 t;
  std::vector<v3> bw;  // B's vertices in A's frame
};

struct HullSet {
  std::vector<HullBlob*> blobs;
  std::vector<HullPair> pairs;
  std::vector<btConvexHullShape*> shapes;
  std::vector<std::pair<u32, u32>> shape_of;  // per pair: the two Bullet shapes
};

// Builds 64 random hulls and 256 posed pairs on first use, one set for touching pairs and one for
// separated pairs; the flag is also the index into `sets`.
HullSet* hulls(bool overlapping) {
  static HullSet* sets[2];
  if (sets[overlapping]) return sets[overlapping];
  ensure_lane();
  HullSet* s = new HullSet();
  std::mt19937 rng(overlapping ? 11 : 12);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  std::normal_distribution<f32> g(0, 1);
  for (u32 i = 0; i < 64; ++i) {
    std::vector<v3> pts;
    for (u32 k = 0; k < 40; ++k) pts.push_back({u(rng), 0.8f * u(rng), 0.6f * u(rng)});
    HullBuildDesc d = {pts.data(), (u32)pts.size(), 32, 0};
    HullBlob* blob = nullptr;
    hull_build(&d, heap(), &blob);
    s->blobs.push_back(blob);
    btConvexHullShape* shape = new btConvexHullShape();
    // Passing false puts off the bounds update, which recalcLocalAabb then does once for all 40
    // points.
    for (const v3& p : pts) shape->addPoint(btVector3(p.x, p.y, p.z), false);
    shape->recalcLocalAabb();
    // Bullet pads convex shapes by a default margin; zero makes it measure the bare hull.
    shape->setMargin(0);
    s->shapes.push_back(shape);
  }
  for (u32 i = 0; i < 256; ++i) {
    HullPair p;
    // The two indices differ by 6i + 3, which is odd and so never a multiple of 64: no hull is
    // paired with itself. For i = 10 the pair is 10 and 9.
    u32 ia = i % 64, ib = (i * 7 + 3) % 64;
    phys_sse42::hull_view_init(&p.a, s->blobs[ia]);
    phys_sse42::hull_view_init(&p.b, s->blobs[ib]);
    // Four normally distributed numbers, normalised, give evenly spread random rotations.
    p.q = quat_normalize(quat{g(rng), g(rng), g(rng), g(rng)});
    // Hull points lie within about 1.41 of their origin (the corner at 1, 0.8, 0.6). At 2.6 two
    // hulls could meet only if near-corners faced each other, while 1.3 brings them well within
    // reach.
    f32 reach = overlapping ? 1.3f : 2.6f;
    v3 dir = {g(rng), g(rng), g(rng)};
    p.t = v3_scale(dir, reach / std::sqrt(v3_len_sq(dir)));
    // Done once here, so the timed GJK loop does not pay for moving B's vertices.
    for (u32 k = 0; k < p.b.vertex_count; ++k) p.bw.push_back(v3_add(quat_rotate(p.q, p.b.vertices[k]), p.t));
    s->pairs.push_back(p);
    s->shape_of.push_back({ia, ib});
  }
  sets[overlapping] = s;
  return s;
}

// Times Bullet's closest-point query over every pair, with EPA taking over for penetrating ones.
// BM_GjkDistance and BM_HullHull both use it as their baseline.
double bullet_gjk_ns(HullSet* s) {
  btVoronoiSimplexSolver simplex;
  btGjkEpaPenetrationDepthSolver epa;
  btPointCollector out;
  return ns_per_op((u32)s->pairs.size(), [&] {
    for (u32 i = 0; i < s->pairs.size(); ++i) {
      const HullPair& p = s->pairs[i];
      // The detector is made anew for each pair and resets the shared simplex solver, so Bullet
      // carries nothing over from one pass to the next.
      btGjkPairDetector det(s->shapes[s->shape_of[i].first], s->shapes[s->shape_of[i].second], &simplex, &epa);
      btGjkPairDetector::ClosestPointInput in;
      in.m_transformA.setIdentity();
      in.m_transformB.setIdentity();
      in.m_transformB.setRotation(btQuaternion(p.q.x, p.q.y, p.q.z, p.q.w));
      in.m_transformB.setOrigin(btVector3(p.t.x, p.t.y, p.t.z));
      det.getClosestPoints(in, out, nullptr);
    }
  });
}

void BM_GjkDistance(benchmark::State& state) {
  const LevelOps& ops = kLevels[state.range(0)];
  HullSet* s = hulls(false);
  std::vector<PhysGjkCache> caches(s->pairs.size());
  PhysGjkResult r;
  auto ours = [&] {
    for (u32 i = 0; i < s->pairs.size(); ++i) {
      const HullPair& p = s->pairs[i];
      // B's vertices are already in A's frame, so B goes without a hull view: p.b still describes
      // them in B's own frame.
      PhysGjkShape a = {p.a.vertices, p.a.vertex_count, &p.a}, b = {p.bw.data(), (u32)p.bw.size(), nullptr};
      PhysGjkCache cache = {};
      // A warm run starts from what the pair's previous query left, a cold one from zeros. Both
      // write the cache back, so they differ in the starting point alone.
      if (state.range(1)) cache = caches[i];
      ops.gjk(&r, &a, &b, &cache);
      caches[i] = cache;
    }
  };
  for (auto _ : state) {
    ours();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * s->pairs.size());
  // The warm runs are also held against Bullet's uncached queries.
  state.counters["vs_bullet"] = bullet_gjk_ns(s) / ns_per_op((u32)s->pairs.size(), ours);
  state.SetLabel(std::string(kLevelNames[state.range(0)]) + (state.range(1) ? " warm cache" : " cold"));
}

void BM_HullHull(benchmark::State& state) {
  const LevelOps& ops = kLevels[state.range(0)];
  HullSet* s = hulls(true);
  std::vector<PhysHullCache> caches(s->pairs.size());
  PhysKernelManifold m;
  auto ours = [&] {
    for (u32 i = 0; i < s->pairs.size(); ++i) {
      const HullPair& p = s->pairs[i];
      PhysHullCache cache = {};
      // As in BM_GjkDistance: the first warm pass still starts from zeros, because the vector is
      // value-initialised.
      if (state.range(1)) cache = caches[i];
      ops.hull_hull(&p.a, &p.b, p.t, p.q, PHYS_CONTACT_MARGIN, &cache, &m);
      caches[i] = cache;
    }
  };
  for (auto _ : state) {
    ours();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * s->pairs.size());
  // Named apart from "vs_bullet" because the work differs: ours fills a contact manifold, while
  // Bullet's side finds closest points or penetration.
  state.counters["vs_bullet_gjk_epa"] = bullet_gjk_ns(s) / ns_per_op((u32)s->pairs.size(), ours);
  state.SetLabel(std::string(kLevelNames[state.range(0)]) + (state.range(1) ? " warm cache" : " cold"));
}

}  // namespace

BENCHMARK(BM_TreeQuery)->ArgsProduct({{0, 1, 2}, {1000, 10000, 100000}});
BENCHMARK(BM_TreeRefit)->ArgsProduct({{0, 1, 2}, {10000, 100000}});
// The second argument picks cold (0) or warm (1) caches.
BENCHMARK(BM_GjkDistance)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_HullHull)->ArgsProduct({{0, 1, 2}, {0, 1}});
