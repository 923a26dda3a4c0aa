// The server's relevancy grid: one rebuild plus one query per connection (the 256 nearest within
// 60 units, 64 connections) over 16,384 ghosts in a 1000 x 50 x 1000 play space, beside nanoflann's
// k-d tree build and the same queries on the same points, on one lane. The ratio is printed
// before the Google Benchmark runs (goal: at least 1.0x).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <nanoflann.hpp>
#include <random>
#include <vector>

#include "engine/spatial_grid/spatial_grid.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

constexpr u32 GHOSTS = 16384, CONNECTIONS = 64, K = 256;
constexpr f32 RADIUS = 60.0f;

// The kdtree_ methods are the interface nanoflann calls on its data set, so the tree reads xyz in
// place. Point i has its coordinates at xyz[3 * i] to xyz[3 * i + 2] and its id at ids[i].
struct Points {
  std::vector<f32> xyz;
  std::vector<u64> ids;
  std::vector<v3> views;
  size_t kdtree_get_point_count() const { return ids.size(); }
  f32 kdtree_get_pt(size_t i, size_t d) const { return xyz[3 * i + d]; }
  // False makes nanoflann compute the bounding box from the points itself.
  template <class B>
  bool kdtree_get_bbox(B&) const { return false; }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<f32, Points>, Points, 3, u32>;

// Filled on the first call and unchanged afterwards, so both contenders see the same points and
// the pointers the grid's input takes stay valid.
Points& points() {
  static Points p;
  if (!p.ids.empty()) return p;
  std::mt19937 rng(5);
  std::uniform_real_distribution<f32> u(0.0f, 1.0f);
  // Half spread over the table, half around 32 gathering spots.
  for (u32 i = 0; i < GHOSTS; ++i) {
    if (i % 2) {
      p.xyz.insert(p.xyz.end(), {u(rng) * 1000, u(rng) * 50, u(rng) * 1000});
    } else {
      // Spot 2, for example, covers x 60 to 68 and z 850 to 858, with heights up to 4.
      u32 spot = i % 32;
      p.xyz.insert(p.xyz.end(), {30.0f * spot + u(rng) * 8, u(rng) * 4, 900.0f - 25.0f * spot + u(rng) * 8});
    }
    p.ids.push_back(i + 1);
  }
  // Drawn from the same generator after the points, so changing GHOSTS or the draws above moves
  // the views too.
  for (u32 c = 0; c < CONNECTIONS; ++c) p.views.push_back(v3{u(rng) * 1000, 2.0f, u(rng) * 1000});
  return p;
}

struct Grid {
  Arena* arena;
  Allocator alloc;
  SpatialGrid grid;
  SpatialGridInput input{};
  Grid() {
    arena = arena_create(256ull << 20, 64ull << 10);
    arena_allocator(&alloc, arena);
    SpatialGridDesc d{};
    d.min = {0, 0, 0};
    d.max = {1000, 50, 1000};
    // Over 1000 units, 32 cells are 31.25 units wide each; a single layer takes the whole height.
    d.cells[0] = 32, d.cells[1] = 1, d.cells[2] = 32;
    d.refine_above = 32;
    spatial_grid_init(&grid, &d, (i32)GHOSTS, 8, &alloc);
    Points& p = points();
    input.positions = p.xyz.data();
    input.position_stride = 12;
    input.ids = p.ids.data();
    input.count = GHOSTS;
  }
};

f32 count_visit(SpatialGridEntry, void* user) {
  ++*(u32*)user;
  return 0.0f;
}

// Repeats the whole rebuild although the points never move, so that its cost is in every timing.
// The steps run in this order as lane 0 of 1, with no other lane to wait for between them.
u32 grid_round(Grid& g) {
  spatial_grid_input(&g.grid, &g.input, 1);
  spatial_grid_count(&g.grid, 0, 1);
  spatial_grid_prefix(&g.grid, 0, 1);
  spatial_grid_starts(&g.grid, 0, 1);
  spatial_grid_scatter(&g.grid, 0, 1);
  spatial_grid_refine(&g.grid, 0, 1);
  u32 found = 0;
  for (const v3& v : points().views) spatial_grid_query_radius(&g.grid, v, RADIUS, K, count_visit, &found);
  return found;
}

u32 nanoflann_round() {
  Points& p = points();
  Tree tree(3, p, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  u32 found = 0;
  std::vector<u32> idx(K);
  std::vector<f32> d2(K);
  for (const v3& v : p.views) {
    f32 q[3] = {v.x, v.y, v.z};
    size_t n = tree.knnSearch(q, K, idx.data(), d2.data());
    // The search is bounded by K alone, so results beyond the radius are dropped here. nanoflann
    // gives squared distances, hence the limit of 3600: a point 50 away (2500) counts, one 61 away
    // (3721) does not.
    for (size_t i = 0; i < n; ++i) found += d2[i] <= RADIUS * RADIUS ? 1 : 0;
  }
  return found;
}

// The context and its arenas are made once; later calls only make it current again.
void enter_lane() {
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    made = true;
  }
  tctx_set_current(&ctx);
}

f64 now_ns() {
  return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the fastest round, as interruptions only add time: 510, 480 and 900 give 480. With zero
// rounds the result stays 1e300.
template <typename F>
f64 best_of(u32 rounds, F fn) {
  f64 best = 1e300;
  for (u32 r = 0; r < rounds; ++r) {
    f64 t0 = now_ns();
    benchmark::DoNotOptimize(fn());
    f64 t = now_ns() - t0;
    if (t < best) best = t;
  }
  return best;
}

void BM_GridRebuildAndQueries(benchmark::State& state) {
  enter_lane();
  // Static because the library may call this function several times while it settles the iteration
  // count; setup stays outside the timed loop.
  static Grid g;
  for (auto _ : state) benchmark::DoNotOptimize(grid_round(g));
}
BENCHMARK(BM_GridRebuildAndQueries)->Unit(benchmark::kMicrosecond);

void BM_NanoflannBuildAndQueries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nanoflann_round());
}
BENCHMARK(BM_NanoflannBuildAndQueries)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  enter_lane();
  Grid g;
  // One untimed round of each warms up the data and gives the result counts printed side by side,
  // a check that both do the same work.
  u32 ours = grid_round(g), theirs = nanoflann_round();
  f64 grid_ns = best_of(20, [&] { return grid_round(g); });
  f64 kd_ns = best_of(20, nanoflann_round);
  printf("relevancy grid: %u ghosts, %u queries of the %u nearest within %.0f: %u results (nanoflann %u)\n", GHOSTS,
         CONNECTIONS, K, RADIUS, ours, theirs);
  // The tree's time is divided by the grid's, so above 1.0x the grid is faster: 1000 us against
  // 2000 us prints 2.00x.
  printf("grid rebuild + queries %.1f us, nanoflann build + queries %.1f us: %.2fx (goal at least 1.0x)\n",
         grid_ns / 1000, kd_ns / 1000, kd_ns / grid_ns);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
