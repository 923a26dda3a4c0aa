// Broadphase trees against brute force: random inserts, removals, moves and batches with the
// invariant checker after every operation; the three queries against brute-force oracles; the
// rebuild and refit, and a parallel rebuild that gives the same nodes on 1 to 8 lanes.
#include "engine/physics/physics_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

using namespace phys_test;
namespace pt = phys_sse42;

namespace {

// Wraps the C heap as an Allocator for the trees under test. Both callbacks ignore their context
// argument, so the struct carries no state beyond the two function pointers, and a tree's blocks
// can be freed one by one, which an arena does not offer.
struct MallocHeap {
  Allocator a = {};
  static void* alloc(void*, u64 size, u64 align, i32 zero) {
    // aligned_alloc asks for a size that is a multiple of the alignment, so the size is rounded up
    // to a multiple of 64, which covers power-of-two alignments up to 64. A request of 100 bytes
    // with alignment 8 becomes 128 bytes with alignment 16.
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    // Clears the requested bytes; the tail added by the rounding keeps whatever it held.
    if (zero) memset(p, 0, size);
    return p;
  }
  static void release(void*, void* p) { free(p); }
  MallocHeap() {
    a.alloc = &MallocHeap::alloc;
    a.free = &MallocHeap::release;
  }
};

// Owns an arena for the working memory of refits, rebuilds and batches. The arena member is
// initialised before the constructor body wraps it in the allocator, and whatever was taken from
// it dies with this object.
struct ScratchArena {
  Arena* arena = arena_create(64ull << 20, 0);
  Allocator a;
  ScratchArena() { arena_allocator(&a, arena); }
  ~ScratchArena() { arena_destroy(arena); }
};

// A lane context so that queries and grafts take their stacks from roomy temporary arenas.
struct TreeTest : ::testing::Test {
  ThreadContext ctx;
  ThreadContext* before = nullptr;
  MallocHeap heap;
  void SetUp() override {
    before = tctx_get();
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  void TearDown() override {
    // The old context goes back first, so that the thread's current context never refers to
    // destroyed arenas.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Centre within ±world per axis and half size 0.1 to 3, so min stays below max and a box can reach
// 3 past the world limit. Braced initialisers are evaluated left to right, so a seed gives the
// same boxes on every run.
aabb random_box(std::mt19937& rng, f32 world = 50.0f) {
  std::uniform_real_distribution<f32> p(-world, world), s(0.1f, 3.0f);
  v3 c = {p(rng), p(rng), p(rng)};
  v3 h = {s(rng), s(rng), s(rng)};
  return aabb{v3_sub(c, h), v3_add(c, h)};
}

// Returning true keeps the walk going. The set merges repeated reports, so a proxy offered twice
// would not show up in the comparison.
bool collect_aabb(u32 proxy, u64, void* ctx) {
  ((std::set<u32>*)ctx)->insert(proxy);
  return true;
}

// The brute-force oracle: the live proxies' boxes by proxy index.
using Boxes = std::map<u32, aabb>;

// Compares whole sets, so a missed proxy and a wrongly reported one both fail. The oracle uses the
// exact boxes handed to the tree; the full mask lets through any proxy with at least one category
// bit.
void expect_aabb_query(const PhysTree& t, const Boxes& boxes, aabb q) {
  std::set<u32> got;
  pt::phys_tree_query_aabb(&t, q, ~0ull, 0, collect_aabb, &got);
  std::set<u32> want;
  for (auto& [id, b] : boxes)
    if (aabb_overlaps(b, q)) want.insert(id);
  EXPECT_EQ(got, want);
}

// Segment from p along d (fractions 0..1) against a box: slab test.
bool segment_hits(v3 p, v3 d, aabb b, f32* t_enter) {
  // The interval starts as the whole segment and each axis narrows it. An origin inside the box
  // therefore yields an entry of 0. With p.x = -5, d.x = 10 and a box from 0 to 1, the x axis
  // leaves 0.5 to 0.6.
  f32 t0 = 0, t1 = 1;
  f32 pp[3] = {p.x, p.y, p.z}, dd[3] = {d.x, d.y, d.z}, lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  for (int a = 0; a < 3; ++a) {
    // On an axis with almost no movement the division would blow up. The origin must then already
    // lie within the slab, faces included, and the axis does not narrow the interval.
    if (std::fabs(dd[a]) < 1e-12f) {
      if (pp[a] < lo[a] || pp[a] > hi[a]) return false;
      continue;
    }
    f32 inv = 1.0f / dd[a];
    f32 ta = (lo[a] - pp[a]) * inv, tb = (hi[a] - pp[a]) * inv;
    // A negative direction meets the high face first, so the two fractions are swapped into entry
    // and exit.
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  *t_enter = t0;
  return true;
}

// Shared by the two runs of expect_cast. The origin, half size and translation repeat those given
// to the cast, because the callback works out the entry fraction itself from the proxy's box.
struct CastCtx {
  std::set<u32> seen;
  const Boxes* boxes;
  v3 origin, half, d;
  bool clip;  // shrink the fraction to each hit's entry
};

// Without clipping it returns -1, which leaves the fraction alone, so the walk offers all it
// meets. With clipping it returns a nearer entry: a hit at 0.4 shortens a cast of 1.0 to 0.4, and
// a later one at 0.7 returns -1.
f32 cast_cb(f32 max_fraction, u32 proxy, u64, void* c) {
  CastCtx* ctx = (CastCtx*)c;
  ctx->seen.insert(proxy);
  if (!ctx->clip) return -1.0f;
  aabb b = ctx->boxes->at(proxy);
  f32 t;
  // A box swept against a box is the same as its centre's segment against the box grown by the
  // half size. An entry of 0 must not be returned, since 0 stops the cast.
  if (segment_hits(ctx->origin, ctx->d, aabb{v3_sub(b.min, ctx->half), v3_add(b.max, ctx->half)}, &t) && t > 0 && t < max_fraction)
    return t;
  return -1.0f;
}

void expect_cast(const PhysTree& t, const Boxes& boxes, std::mt19937& rng) {
  std::uniform_real_distribution<f32> p(-60.0f, 60.0f), s(0.0f, 1.5f);
  v3 origin = {p(rng), p(rng), p(rng)}, to = {p(rng), p(rng), p(rng)};
  // About half of the casts have zero size and are plain rays.
  v3 half = rng() % 2 ? v3{0, 0, 0} : v3{s(rng), s(rng), s(rng)};
  v3 d = v3_sub(to, origin);
  CastCtx ctx{{}, &boxes, origin, half, d, false};
  pt::phys_tree_cast(&t, origin, half, d, 1.0f, ~0ull, 0, cast_cb, &ctx);
  // Every box the swept box meets (with a hair of slack either way) and nothing else.
  for (auto& [id, b] : boxes) {
    f32 tt;
    // Inner shrinks the grown box by 1e-3 per side and outer enlarges it by as much. A hit on
    // inner must be reported and a miss of outer must not be; between them rounding decides and
    // either answer passes.
    bool inner = segment_hits(origin, d, aabb{v3_sub(b.min, v3_add(half, v3{-1e-3f, -1e-3f, -1e-3f})), v3_add(b.max, v3_add(half, v3{-1e-3f, -1e-3f, -1e-3f}))}, &tt);
    bool outer = segment_hits(origin, d, aabb{v3_sub(b.min, v3_add(half, v3{1e-3f, 1e-3f, 1e-3f})), v3_add(b.max, v3_add(half, v3{1e-3f, 1e-3f, 1e-3f}))}, &tt);
    if (inner) {
      EXPECT_TRUE(ctx.seen.count(id)) << "cast missed proxy " << id;
    }
    if (!outer) {
      EXPECT_FALSE(ctx.seen.count(id)) << "cast reported proxy " << id;
    }
  }
  // Clipping to the first hit: the nearest entry among all boxes is found.
  CastCtx clip{{}, &boxes, origin, half, d, true};
  // Starts at the full length, so a cast that meets nothing gives 1 here and in found below. Boxes
  // containing the origin are left out on both sides, as cast_cb does not clip to them.
  f32 best = 1.0f;
  for (auto& [id, b] : boxes) {
    f32 tt;
    if (segment_hits(origin, d, aabb{v3_sub(b.min, half), v3_add(b.max, half)}, &tt) && tt > 0) best = std::min(best, tt);
  }
  pt::phys_tree_cast(&t, origin, half, d, 1.0f, ~0ull, 0, cast_cb, &clip);
  // The clipped walk may offer farther boxes before it reaches the nearest, depending on its
  // order. So the test takes the least entry among the seen boxes rather than checking which ones
  // were seen.
  f32 found = 1.0f;
  for (u32 id : clip.seen) {
    f32 tt;
    aabb b = boxes.at(id);
    if (segment_hits(origin, d, aabb{v3_sub(b.min, half), v3_add(b.max, half)}, &tt) && tt > 0) found = std::min(found, tt);
  }
  EXPECT_NEAR(found, best, 1e-4f);
}

// Sums the squared gap on each axis, where an axis on which the point lies between the faces adds
// 0. For a box from 0 to 1 and the point (3, 0.5, -2) that is 4 + 0 + 4 = 8.
f32 box_dist_sq(aabb b, v3 p) {
  f32 s = 0;
  for (int a = 0; a < 3; ++a) {
    f32 v = v3_get(p, a), lo = v3_get(b.min, a), hi = v3_get(b.max, a);
    f32 d = v < lo ? lo - v : (v > hi ? v - hi : 0);
    s += d * d;
  }
  return s;
}

struct NearCtx {
  const Boxes* boxes;
  v3 point;
  u32 calls = 0;
  bool pruned_ok = true;
};

// The returned squared distance becomes the walk's new maximum. Every offered box must be strictly
// nearer than the current maximum, which is recorded here and asserted by expect_nearest.
f32 nearest_cb(f32 max_sq, u32 proxy, u64, void* c) {
  NearCtx* ctx = (NearCtx*)c;
  ++ctx->calls;
  f32 d = box_dist_sq(ctx->boxes->at(proxy), ctx->point);
  if (!(d < max_sq)) ctx->pruned_ok = false;  // a box at or beyond the max must never be offered
  return d;
}

void expect_nearest(const PhysTree& t, const Boxes& boxes, std::mt19937& rng) {
  std::uniform_real_distribution<f32> p(-60.0f, 60.0f);
  NearCtx ctx{&boxes, {p(rng), p(rng), p(rng)}};
  // The maximum is a squared distance too. With no boxes it comes back unchanged, and the brute
  // force starts from the same 1e30.
  f32 got = pt::phys_tree_query_nearest(&t, ctx.point, 1e30f, ~0ull, 0, nearest_cb, &ctx);
  f32 want = 1e30f;
  for (auto& [id, b] : boxes) want = std::min(want, box_dist_sq(b, ctx.point));
  EXPECT_FLOAT_EQ(got, want);
  EXPECT_TRUE(ctx.pruned_ok);
  // Guards the pruning: a walk that visited every leaf would still find the right distance. With
  // 200 boxes fewer than 100 may be offered. Small trees are exempt, as they leave little to
  // prune.
  if (boxes.size() > 64) {
    EXPECT_LT(ctx.calls, boxes.size() / 2);
  }
}

TEST_F(TreeTest, RandomOperationsAgreeWithBruteForce) {
  for (u32 seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    PhysTree t;
    pt::phys_tree_init(&t, 0, &heap.a);
    Boxes boxes;
    ScratchArena scratch;
    for (int op = 0; op < 1500; ++op) {
      // Half of the operations create, a fifth destroy, a fifth reinsert and a tenth grow a leaf,
      // so the tree gains about 0.3 proxies per operation. An empty tree gets a creation whatever
      // was drawn.
      u32 r = rng() % 10;
      if (boxes.empty() || r < 5) {
        aabb b = random_box(rng);
        u32 id = pt::phys_tree_create_proxy(&t, b, 1, 1000 + op);
        // A freed index may come back, but never one that is still live.
        ASSERT_EQ(boxes.count(id), 0u);
        boxes[id] = b;
      } else if (r < 7) {
        auto it = std::next(boxes.begin(), rng() % boxes.size());
        pt::phys_tree_destroy_proxy(&t, it->first);
        boxes.erase(it);
      } else if (r < 9) {
        // A move as the world makes it: remove and insert again under the same proxy record.
        auto it = std::next(boxes.begin(), rng() % boxes.size());
        aabb b = random_box(rng);
        pt::phys_tree_remove_leaf(&t, it->first);
        // The leaf is built by hand: flags and proxy index share one word, and the low 32 bits of
        // the user value ride along. The proxy record outlives remove_leaf, so its user value can
        // still be read here.
        PhysTreeNode leaf = {b.min, PHYS_TREE_LEAF | PHYS_TREE_MOVED | it->first, b.max, (u32)t.proxies[it->first].user};
        pt::phys_tree_insert_leaf(&t, &leaf, rng() % 2);
        it->second = b;
      } else {
        // A stage-7 write: the leaf grows in place and the refit repairs the unions.
        auto it = std::next(boxes.begin(), rng() % boxes.size());
        aabb b = aabb_grow(it->second, 0.5f);
        pt::phys_tree_move_proxy(&t, it->first, b);
        it->second = b;
        pt::phys_tree_refit_moved(&t, &scratch.a);
      }
      ASSERT_TRUE(pt::phys_tree_check(&t, 1)) << "seed " << seed << " op " << op;
      if (op % 25 == 0) {
        expect_aabb_query(t, boxes, random_box(rng));
        expect_cast(t, boxes, rng);
        expect_nearest(t, boxes, rng);
      }
      if (op % 300 == 299) {
        pt::phys_tree_rebuild_serial(&t, &scratch.a);
        ASSERT_TRUE(pt::phys_tree_check(&t, 0));
        EXPECT_EQ(t.ordered, 1);
        // Empty slots are recognised by their whole word first, so that the bits of the empty
        // marker are not read as flags. In the remaining nodes the rebuild must have cleared the
        // moved flag.
        for (u32 n = 0; n < t.node_count; ++n) EXPECT_FALSE(t.nodes[n].word != PHYS_TREE_EMPTY_WORD && (t.nodes[n].word & PHYS_TREE_MOVED));
        // Drops the working memory of the refits and the rebuild. The nodes came from the heap, so
        // the query after the reset must still work.
        arena_reset(scratch.arena);
        expect_aabb_query(t, boxes, random_box(rng));
      }
    }
    // A balanced insertion: the height stays logarithmic.
    EXPECT_LT(pt::phys_tree_height(&t), 40u);
    pt::phys_tree_free(&t);
  }
}

TEST_F(TreeTest, QueryEdgeCasesAndMasks) {
  PhysTree t;
  pt::phys_tree_init(&t, 0, &heap.a);
  std::set<u32> got;
  pt::phys_tree_query_aabb(&t, aabb{{-1e9, -1e9, -1e9}, {1e9, 1e9, 1e9}}, ~0ull, 0, collect_aabb, &got);
  EXPECT_TRUE(got.empty());
  // A single leaf at the root; boxes that only touch overlap.
  u32 a = pt::phys_tree_create_proxy(&t, aabb{{0, 0, 0}, {1, 1, 1}}, 0b011, 7);
  // The set is still empty from the query on the empty tree, so it needs no clearing.
  pt::phys_tree_query_aabb(&t, aabb{{1, 1, 1}, {2, 2, 2}}, ~0ull, 0, collect_aabb, &got);
  EXPECT_EQ(got, std::set<u32>{a});
  // Removing the only leaf empties the root; the next insertion is the root again.
  pt::phys_tree_destroy_proxy(&t, a);
  EXPECT_TRUE(pt::phys_tree_is_empty(&t));
  a = pt::phys_tree_create_proxy(&t, aabb{{0, 0, 0}, {1, 1, 1}}, 0b011, 7);
  EXPECT_EQ(t.proxies[a].node, 0u);
  // Same box as the first proxy with a different category, so that the masks alone tell the two
  // apart.
  u32 b = pt::phys_tree_create_proxy(&t, aabb{{0, 0, 0}, {1, 1, 1}}, 0b100, 8);
  // Masks: with all bits every mask bit must be present; without, one common bit suffices.
  struct {
    u64 mask;
    u32 all;
    std::set<u32> want;
  } cases[] = {{0b001, 0, {a}}, {0b111, 0, {a, b}}, {0b011, 1, {a}}, {0b111, 1, {}}, {0b100, 1, {b}}, {0, 0, {}}};
  // Proxy a carries bits 0 and 1, b carries bit 2. Mask 0b011 with all set finds a alone, 0b111
  // finds neither because no proxy has three bits, and mask 0 shares no bit with anything.
  for (auto& c : cases) {
    got.clear();
    pt::phys_tree_query_aabb(&t, aabb{{0, 0, 0}, {1, 1, 1}}, c.mask, c.all, collect_aabb, &got);
    EXPECT_EQ(got, c.want) << c.mask << " " << c.all;
  }
  // A cast callback that returns 0 stops at once; negative or larger values leave the fraction.
  struct Calls {
    u32 n = 0;
    f32 ret;
    f32 seen_max = -1;
  } calls;
  auto cb = [](f32 max_fraction, u32, u64, void* c) -> f32 {
    Calls* k = (Calls*)c;
    ++k->n;
    k->seen_max = max_fraction;
    return k->ret;
  };
  calls.ret = 0.0f;
  // The segment runs from x = -5 to 5 through both boxes, which coincide. A walk that ignored the
  // 0 would therefore call back twice.
  pt::phys_tree_cast(&t, {-5, 0.5f, 0.5f}, {0, 0, 0}, {10, 0, 0}, 1.0f, ~0ull, 0, cb, &calls);
  EXPECT_EQ(calls.n, 1u);
  for (f32 r : {-1.0f, 2.0f}) {
    calls = Calls{};
    calls.ret = r;
    pt::phys_tree_cast(&t, {-5, 0.5f, 0.5f}, {0, 0, 0}, {10, 0, 0}, 1.0f, ~0ull, 0, cb, &calls);
    EXPECT_EQ(calls.n, 2u);
    EXPECT_EQ(calls.seen_max, 1.0f);
  }
  pt::phys_tree_free(&t);
}

// Builds the same tree twice over: random inserts, removals and grown leaves, then batches.
void build_tree(PhysTree* t, Allocator* heap, u32 seed, u32 count) {
  // Everything random comes from the seed, so two calls with the same arguments make the same
  // calls in the same order. The tests rely on that when they compare two trees byte for byte.
  std::mt19937 rng(seed);
  pt::phys_tree_init(t, 0, heap);
  std::vector<u32> live;
  for (u32 i = 0; i < count; ++i) {
    live.push_back(pt::phys_tree_create_proxy(t, random_box(rng, 200), 1, i));
    if (i % 7 == 3) {
      u32 k = rng() % live.size();
      pt::phys_tree_destroy_proxy(t, live[k]);
      live.erase(live.begin() + k);
    }
  }
  // Every third live leaf gets an unrelated new box while the unions above stay as they were.
  // Callers must refit or rebuild before they check or query the tree.
  for (u32 k = 0; k < live.size(); k += 3) pt::phys_tree_move_proxy(t, live[k], random_box(rng, 200));
}

TEST_F(TreeTest, RebuildPlansTasksAndKeepsInvariants) {
  ScratchArena scratch;
  // 128 build leaves make one task, 129 one split over two tasks.
  for (u32 n : {1u, 2u, 128u, 129u, 1000u}) {
    PhysTree t;
    std::mt19937 rng(n);
    pt::phys_tree_init(&t, 0, &heap.a);
    for (u32 i = 0; i < n; ++i) pt::phys_tree_create_proxy(&t, random_box(rng), 1, i);
    // The order matters: reserve, plan with rebuild, arm, then run until armed drops to 0. The
    // plan returns the number of build leaves, here all n because every leaf is new.
    pt::phys_tree_rebuild_reserve(&t);
    u32 leaves = pt::phys_tree_rebuild(&t, &scratch.a);
    EXPECT_EQ(leaves, n);
    if (n == 128) {
      EXPECT_EQ(t.task_count, 1u);
    }
    if (n == 129) {
      EXPECT_EQ(t.split_count, 1u);
      EXPECT_EQ(t.task_count, 2u);
    }
    pt::phys_tree_rebuild_arm(&t);
    while (t.armed) pt::phys_tree_rebuild_run(&t, &scratch.a);
    ASSERT_TRUE(pt::phys_tree_check(&t, 0));
    EXPECT_EQ(t.ordered, 1);
    if (n == 1) {
      EXPECT_EQ(t.proxies[0].node, 0u);
    }
    // Nothing moved since: nothing to plan.
    pt::phys_tree_rebuild_reserve(&t);
    EXPECT_EQ(pt::phys_tree_rebuild(&t, &scratch.a), 0u);
    pt::phys_tree_free(&t);
    arena_reset(scratch.arena);
  }
  // Equal centres: every partition falls back to halves and the tree is balanced.
  PhysTree t;
  pt::phys_tree_init(&t, 0, &heap.a);
  for (u32 i = 0; i < 512; ++i) pt::phys_tree_create_proxy(&t, aabb{{0, 0, 0}, {1, 1, 1}}, 1, i);
  pt::phys_tree_rebuild_serial(&t, &scratch.a);
  ASSERT_TRUE(pt::phys_tree_check(&t, 0));
  // 512 leaves halved nine times come down to single leaves, hence height 9.
  EXPECT_EQ(pt::phys_tree_height(&t), 9u);
  pt::phys_tree_free(&t);
  // A partly moved tree keeps its unmoved subtrees and refits in index order.
  build_tree(&t, &heap.a, 5, 600);
  pt::phys_tree_rebuild_serial(&t, &scratch.a);
  ASSERT_TRUE(pt::phys_tree_check(&t, 0));
  std::mt19937 rng(9);
  for (u32 k = 0; k < 50; ++k) {
    // The index may hit a freed slot, which has no node and is skipped, or the same proxy again,
    // which then grows a second time.
    u32 p = rng() % t.proxy_high;
    if (t.proxies[p].node == PHYS_TREE_NONE) continue;
    const PhysTreeNode& n = t.nodes[t.proxies[p].node];
    pt::phys_tree_move_proxy(&t, p, aabb_grow(aabb{n.min, n.max}, 1.0f));
  }
  EXPECT_FALSE(pt::phys_tree_check(&t, 0));  // unions are stale until the refit
  pt::phys_tree_refit_moved(&t, &scratch.a);
  EXPECT_TRUE(pt::phys_tree_check(&t, 0));
  EXPECT_GT(pt::phys_tree_rebuild_serial(&t, &scratch.a), 0u);
  EXPECT_TRUE(pt::phys_tree_check(&t, 0));
  pt::phys_tree_free(&t);
}

// The refit shared out among lanes (subtrees a few levels down, then the levels above) gives the
// nodes of the one-lane refit, bit for bit, ordered or not, at every split depth.
TEST_F(TreeTest, SharedRefitGivesTheNodesOfTheSerialRefit) {
  ScratchArena scratch;
  for (u32 ordered = 0; ordered < 2; ++ordered) {
    for (u32 depth : {0u, 1u, 3u, 5u, 40u}) {
      PhysTree one, shared;
      build_tree(&one, &heap.a, 11, 700);
      build_tree(&shared, &heap.a, 11, 700);
      if (ordered) {
        pt::phys_tree_rebuild_serial(&one, &scratch.a);
        pt::phys_tree_rebuild_serial(&shared, &scratch.a);
      }
      ASSERT_EQ(one.node_count, shared.node_count);
      std::mt19937 rng(depth + 17);
      for (u32 k = 0; k < 60; ++k) {
        u32 p = rng() % one.proxy_high;
        if (one.proxies[p].node == PHYS_TREE_NONE) continue;
        // The box is read from one tree and written to both, so both refits start from the same
        // input. The growth cycles through 0.5, 1.5 and 2.5.
        aabb b = aabb_grow(aabb{one.nodes[one.proxies[p].node].min, one.nodes[one.proxies[p].node].max}, 0.5f + (f32)(k % 3));
        pt::phys_tree_move_proxy(&one, p, b);
        pt::phys_tree_move_proxy(&shared, p, b);
      }
      pt::phys_tree_refit_moved(&one, &scratch.a);
      u32 roots[64];
      // Depth is capped at 6, where a binary tree has at most 2^6 = 64 subtrees, the size of
      // roots. The depth of 40 thus runs as 6, and refit_above must be given the same value.
      u32 n = pt::phys_tree_refit_roots(&shared, depth < 6 ? depth : 6, roots, 64);
      if (depth == 0) {
        EXPECT_EQ(n, 1u);
      }
      // Subtrees do not depend on each other, but the levels above take their unions from the
      // subtree roots, so refit_above has to wait for the last of them.
      for (u32 k = n; k-- > 0;) pt::phys_tree_refit_below(&shared, roots[k], &scratch.a);  // any order
      pt::phys_tree_refit_above(&shared, depth < 6 ? depth : 6);
      EXPECT_TRUE(pt::phys_tree_check(&shared, 0)) << ordered << " " << depth;
      EXPECT_EQ(memcmp(one.nodes, shared.nodes, sizeof(PhysTreeNode) * one.node_count), 0) << ordered << " " << depth;
      pt::phys_tree_free(&one);
      pt::phys_tree_free(&shared);
      arena_reset(scratch.arena);
    }
  }
}

TEST_F(TreeTest, BatchesJoinTheTree) {
  ScratchArena scratch;
  std::mt19937 rng(4);
  for (u32 at_root = 0; at_root < 2; ++at_root) {
    PhysTree t;
    pt::phys_tree_init(&t, 0, &heap.a);
    Boxes boxes;
    for (u32 round = 0; round < 3; ++round) {
      // Rounds of 1, 41 and 81 boxes: the first is a single leaf joining an empty tree.
      u32 n = 1 + round * 40;
      std::vector<aabb> bx(n);
      std::vector<u64> cats(n, 1), users(n);
      for (u32 i = 0; i < n; ++i) bx[i] = random_box(rng), users[i] = round * 1000 + i;
      PhysTreeBatch batch;
      pt::phys_tree_build_from_boxes(&batch, bx.data(), cats.data(), users.data(), n, &scratch.a);
      std::vector<u32> proxies(n);
      // Has to be read before the batch joins, since the tree is not empty afterwards.
      bool was_empty = pt::phys_tree_is_empty(&t);
      if (at_root) {
        pt::phys_tree_add_batch_at_root(&t, &batch, cats.data(), users.data(), proxies.data());
        if (!was_empty) {
          EXPECT_EQ(t.needs_rebuild, 1u);
          EXPECT_EQ(t.ordered, 0);
        }
      } else {
        pt::phys_tree_insert_batch(&t, &batch, cats.data(), users.data(), 1, proxies.data());
      }
      for (u32 i = 0; i < n; ++i) {
        // proxies[i] must belong to the i-th input box, whatever order the batch builder put the
        // leaves in. The moved flag makes the next rebuild pick them up.
        boxes[proxies[i]] = bx[i];
        EXPECT_EQ(t.proxies[proxies[i]].user, users[i]);
        EXPECT_TRUE(t.nodes[t.proxies[proxies[i]].node].word & PHYS_TREE_MOVED);
      }
      ASSERT_TRUE(pt::phys_tree_check(&t, 0));
      expect_aabb_query(t, boxes, random_box(rng));
    }
    pt::phys_tree_rebuild_serial(&t, &scratch.a);
    EXPECT_EQ(t.needs_rebuild, 0u);
    ASSERT_TRUE(pt::phys_tree_check(&t, 0));
    for (int q = 0; q < 20; ++q) expect_aabb_query(t, boxes, random_box(rng));
    pt::phys_tree_free(&t);
  }
}

TEST_F(TreeTest, ParallelRebuildGivesTheSameNodesOnOneToEightLanes) {
  std::vector<PhysTreeNode> reference;
  std::vector<u32> reference_links;
  for (u32 lanes = 1; lanes <= 8; ++lanes) {
    PhysTree t;
    build_tree(&t, &heap.a, 77, 3000);
    pt::phys_tree_rebuild_reserve(&t);
    // The plan's memory is used by the running tasks, so this arena has to live until all lanes
    // are done.
    ScratchArena plan;
    ASSERT_GT(pt::phys_tree_rebuild(&t, &plan.a), 0u);
    // More tasks than lanes, so that even eight lanes have work to share.
    ASSERT_GT(t.task_count, 8u);
    pt::phys_tree_rebuild_arm(&t);
    std::atomic<u32> finished{0};
    run_lanes(lanes, [&](u32) {
      Arena* a = tctx_get()->temp[0];
      Allocator alloc;
      arena_allocator(&alloc, a);
      // A lane keeps asking for work until the tree is disarmed; one that arrives late may do
      // nothing. Its scratch comes from its own temporary arena and is given back after each run.
      while (__atomic_load_n(&t.armed, __ATOMIC_ACQUIRE)) {
        TempScope s;
        temp_scope_begin(&s, a);
        if (pt::phys_tree_rebuild_run(&t, &alloc) & PHYS_TREE_RUN_FINISHED) finished++;
        temp_scope_end(&s);
      }
    });
    EXPECT_EQ(finished.load(), 1u);
    ASSERT_TRUE(pt::phys_tree_check(&t, 0));
    std::vector<PhysTreeNode> nodes(t.nodes, t.nodes + t.node_count);
    std::vector<u32> links;
    // Proxy-to-node and parent links live outside the node array, so they are gathered and
    // compared as well.
    for (u32 p = 0; p < t.proxy_high; ++p) links.push_back(t.proxies[p].node);
    for (u32 n = 0; n < t.node_count; ++n) links.push_back(t.parents[n]);
    if (lanes == 1) {
      reference = nodes;
      reference_links = links;
    } else {
      ASSERT_EQ(nodes.size(), reference.size());
      EXPECT_EQ(memcmp(nodes.data(), reference.data(), nodes.size() * sizeof(PhysTreeNode)), 0) << lanes << " lanes";
      EXPECT_EQ(links, reference_links) << lanes << " lanes";
    }
    pt::phys_tree_free(&t);
  }
}

}  // namespace
