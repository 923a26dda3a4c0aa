// Benchmarks of queries, flushes and the transform propagation (ratios printed by main in
// bench_ecs.cpp):
// - iterating 10^6 rows of two components through a cached query, beside a hand-written loop over
//   plain arrays (goal: the query at least 0.7 of the loop's speed);
// - a flush of 200 lane-split systems whose schedule is cached (hit) or rebuilt (miss), on 1 and
//   8 lanes (lane 0's flush call; the whole frame with the driver's crossings as frame_us);
// - a flush of 200 independent systems that each do about 20 us of work, on 1 and 8 lanes;
// - a still flush of 46 systems over a table nothing wrote (the flush's own cost per system), on
//   1 and 4 lanes;
// - propagating world transforms over a 100,000-node forest after its roots moved, on 1 and 8 lanes.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/lanes/os_lanes.h"

namespace {

constexpr u32 ROWS = 1000000;
constexpr u32 SYSTEMS = 200;
constexpr u32 FOREST = 100000;

struct Position {
  f32 x, y, z;
};
struct Velocity {
  f32 x, y, z;
};

// Lane threads 1 ... lanes - 1 that run `frame` each time lane 0 (the benchmark thread, see
// frame_on_lanes) starts a frame, until the driver is destroyed.
struct LaneDriver {
  LaneGroup group{};
  ThreadContext ctx;
  std::vector<std::thread> workers;
  std::function<void()> frame;
  u32 stop = 0;
  u32 lanes;
  explicit LaneDriver(u32 n) : lanes(n) {
    tctx_create(&ctx, 0, n, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    for (u32 l = 1; l < n; l++) {
      workers.emplace_back([this, l] {
        ThreadContext c;
        tctx_create(&c, l, lanes, &group, nullptr, MB(256), KB(64));
        tctx_set_current(&c);
        for (;;) {
          lane_sync(&c);
          if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) break;
          frame();
          lane_sync(&c);  // lanes still add flush statistics after a flush returns
          tctx_reset_temp();
        }
        tctx_set_current(nullptr);
        arena_destroy(c.temp[0]);
        arena_destroy(c.temp[1]);
      });
    }
  }
  // Lane 0's part of one frame: `first` alone, then `frame` on every lane. Returns how long
  // lane 0's `frame` took.
  u64 run(const std::function<void()>& first) {
    lane_sync(&ctx);
    if (first) first();
    const u64 t0 = os_time_ns();
    frame();
    const u64 took = os_time_ns() - t0;
    lane_sync(&ctx);
    tctx_reset_temp();
    return took;
  }
  ~LaneDriver() {
    __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
    lane_sync(&ctx);
    for (auto& t : workers) t.join();
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// ---------------------------------------------------------------------------------------------
// Query iteration

// The one loop both rows run, out of line. Written into each benchmark, the same body compiled
// differently inside the query's loop: its calls clobber every vector register, and the compiler
// then loaded dt from memory twice per row instead of once before the loop, which made that copy
// a quarter slower than the plain arrays' on the same columns.
__attribute__((noinline)) void move_rows(Position* __restrict p, const Velocity* __restrict v, u32 count, f32 dt) {
  for (u32 i = 0; i < count; i++) {
    p[i].x += v[i].x * dt;
    p[i].y += v[i].y * dt;
    p[i].z += v[i].z * dt;
  }
}

void BM_QueryIterate(benchmark::State& state) {
  LaneDriver lanes(1);
  EcsWorld* w = ecs_world_create();
  u64 pos = ecs_component_register(w, sizeof(Position), 4, "Position");
  u64 vel = ecs_component_register(w, sizeof(Velocity), 4, "Velocity");
  std::vector<u64> ids(ROWS);
  Velocity v = {1, 2, 3};
  Position zero = {};
  EcsSpawnColumn cols[2] = {{pos, &zero, 1, nullptr, nullptr}, {vel, &v, 1, nullptr, nullptr}};
  EcsSpawnDesc d = {nullptr, ids.data(), ROWS, cols, 2};
  ecs_spawn(w, &d);
  EcsTerm terms[] = {EcsInOut(Position), EcsIn(Velocity)};
  EcsQuery q;
  ecs_query_init(&q, w, terms, 2);
  ecs_query_cache(&q);
  const f32 dt = 1.0f / 60.0f;
  for (auto _ : state) {
    EcsIter it;
    ecs_query_iter(&it, &q);
    while (ecs_iter_next(&it))
      move_rows((Position*)ecs_iter_column(&it, 0), (const Velocity*)ecs_iter_column(&it, 1), (u32)it.count, dt);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  ecs_world_destroy(w);
}
BENCHMARK(BM_QueryIterate)->Unit(benchmark::kMicrosecond);

void BM_PlainIterate(benchmark::State& state) {
  std::vector<Position> p(ROWS, Position{0, 0, 0});
  std::vector<Velocity> v(ROWS, Velocity{1, 2, 3});
  const f32 dt = 1.0f / 60.0f;
  for (auto _ : state) {
    move_rows(p.data(), v.data(), ROWS, dt);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_PlainIterate)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Flush of 200 systems

void touch_body(EcsSystemRun* run) {
  Position* p = (Position*)ecs_iter_column(run, 0);
  const i32 count = run->count;
  for (i32 i = 0; i < count; i++) p[i].x += 1.0f;
}

// state.range(0): lanes; state.range(1): 1 = every flush rebuilds its schedule. The time is lane
// 0's ecs_flush call (from its entry until the flush's effects are applied); the driver's two
// crossings around each frame, which one lane does not pay, are left out of it (frame_us, the
// whole frame on lane 0, keeps them).
void BM_Flush200(benchmark::State& state) {
  u32 n = (u32)state.range(0);
  bool miss = state.range(1) != 0;
  LaneDriver lanes(n);
  EcsWorld* w = ecs_world_create();
  // Eight tables of 64 rows; each system reads one of eight components and writes Position, so
  // neighbours conflict and the schedule has real edges.
  u64 pos = ecs_component_register(w, sizeof(Position), 4, "Position");
  char names[8][8];
  u64 tags[8];
  for (u32 t = 0; t < 8; t++) {
    snprintf(names[t], sizeof(names[t]), "C%u", t);
    tags[t] = ecs_component_register(w, 4, 4, names[t]);
    for (u32 r = 0; r < 64; r++) {
      u64 e = ecs_entity_new(w);
      ecs_add(w, e, pos);
      ecs_add(w, e, tags[t]);
    }
  }
  for (u32 s = 0; s < SYSTEMS; s++) {
    EcsTerm terms[] = {EcsInOut(Position), EcsTerm{4, 4, names[s % 8], ECS_ACCESS_IN, ECS_OPER_AND, ECS_TERM_COMPONENT}};
    EcsQueryTerm normal[2];
    ecs_terms_normalize(w, terms, 2, normal);
    EcsSystemDesc desc = {normal, 2, nullptr, 0, touch_body, "touch", ECS_RUN_LANE_SPLIT, 0};
    ecs_system_create(w, &desc);
  }
  lanes.frame = [&] { ecs_flush(w, 0.0f); };
  lanes.run(nullptr);  // builds and caches the schedule
  const u64 frames_start = os_time_ns();
  for (auto _ : state) {
    const u64 ns = lanes.run([&] {
      if (miss)
        for (auto& e : w->schedule_cache) e.valid = 0;
    });
    state.SetIterationTime((double)ns * 1e-9);
  }
  state.counters["frame_us"] = (double)(os_time_ns() - frames_start) / 1000.0 / (double)state.iterations();
  state.SetItemsProcessed(state.iterations() * SYSTEMS);
  // Lane 0's share per flush: building or fetching the schedule and filling the graph, and the run.
  u64 flushes = (u64)state.iterations() + 1;
  state.counters["fill_us"] = (double)w->lane_stats[0].build_ns / 1000.0 / (double)flushes;
  state.counters["run_us"] = (double)w->lane_stats[0].tasks_ns / 1000.0 / (double)flushes;
  lanes.frame = [] {};
  ecs_world_destroy(w);
}
BENCHMARK(BM_Flush200)
    ->ArgNames({"lanes", "miss"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// ---------------------------------------------------------------------------------------------
// Flush of 200 systems that each do about 20 us of independent work

// Rounds of the work loop that take about 20 us on this machine (measured once on one thread).
u32 g_work_rounds;
u64 g_work_sink;

inline u64 work_loop(u64 seed, u32 rounds) {
  u64 x = seed;
  for (u32 r = 0; r < rounds; r++) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

void work_calibrate() {
  if (g_work_rounds) return;
  u32 rounds = 1 << 12;
  for (;;) {
    u64 t0 = os_time_ns();
    benchmark::DoNotOptimize(work_loop(t0, rounds));
    u64 ns = os_time_ns() - t0;
    if (ns >= 2000000) {
      g_work_rounds = (u32)((u64)rounds * 20000 / ns);
      return;
    }
    rounds *= 2;
  }
}

// Each system reads Position (readers do not conflict, so the schedule has no edges); the results
// are summed, which does not depend on the order the systems ran in.
void work_body(EcsSystemRun* run) {
  __atomic_fetch_add(&g_work_sink, work_loop((u64)(uintptr_t)run->query, g_work_rounds), __ATOMIC_RELAXED);
}

void BM_Flush200Work(benchmark::State& state) {
  work_calibrate();
  u32 n = (u32)state.range(0);
  LaneDriver lanes(n);
  EcsWorld* w = ecs_world_create();
  u64 pos = ecs_component_register(w, sizeof(Position), 4, "Position");
  u64 e = ecs_entity_new(w);
  ecs_add(w, e, pos);
  for (u32 s = 0; s < SYSTEMS; s++) {
    EcsTerm terms[] = {EcsIn(Position)};
    EcsQueryTerm normal[1];
    ecs_terms_normalize(w, terms, 1, normal);
    EcsSystemDesc desc = {normal, 1, nullptr, 0, work_body, "work", ECS_RUN_SINGLE, 0};
    ecs_system_create(w, &desc);
  }
  lanes.frame = [&] { ecs_flush(w, 0.0f); };
  lanes.run(nullptr);
  for (auto _ : state) lanes.run(nullptr);
  state.SetItemsProcessed(state.iterations() * SYSTEMS);
  state.counters["work_us_per_system"] = 20;
  lanes.frame = [] {};
  ecs_world_destroy(w);
}
BENCHMARK(BM_Flush200Work)->ArgName("lanes")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// A still flush: 46 systems over one 10,000-row table that nothing wrote, each asking only whether
// its table changed (the per-system cost of the flush itself: task dispatch, run record, gate)

struct StillState {
  u32 frames;
};

// One body per system (a system is found again by its body).
template <int K>
void gate_body(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  benchmark::DoNotOptimize(run->count);
}

template <int... K>
void define_gates(EcsWorld* w, std::integer_sequence<int, K...>) {
  EcsTerm terms[] = {EcsIn(Position), EcsResInOut(StillState)};
  const EcsSystemFn bodies[] = {gate_body<K>...};
  for (EcsSystemFn body : bodies) ecs_system_define(w, body, terms, 2, ECS_RUN_SINGLE, 0, "gate");
}

void BM_StillFlush46(benchmark::State& state) {
  u32 n = (u32)state.range(0);
  LaneDriver lanes(n);
  EcsWorld* w = ecs_world_create();
  static StillState still;
  ecs_resource_set(w, ecs_resource_declare(w, "StillState"), &still);
  u64 pos = ecs_component_register(w, sizeof(Position), 4, "Position");
  for (u32 r = 0; r < 10000; r++) ecs_add(w, ecs_entity_new(w), pos);
  define_gates(w, std::make_integer_sequence<int, 46>());
  lanes.frame = [&] { ecs_flush(w, 0.0f); };
  for (u32 f = 0; f < 3; f++) lanes.run(nullptr);
  for (auto _ : state) lanes.run(nullptr);
  state.SetItemsProcessed(state.iterations() * 46);
  lanes.frame = [] {};
  ecs_world_destroy(w);
}
BENCHMARK(BM_StillFlush46)->ArgName("lanes")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Transform propagation over a 100k-node forest

void BM_Propagate100k(benchmark::State& state) {
  u32 n = (u32)state.range(0);
  LaneDriver lanes(n);
  EcsWorld* w = ecs_world_create();
  ecs_transform_register(w, nullptr);
  ParentChangeCollector* c = ecs_transform_collector(w);
  u64 parent_id = ecs_component_register(w, sizeof(EcsParent), 8, "EcsParent");
  // 1,000 roots, each with a subtree of 100 nodes: 4 children of the root, their children, and
  // so on breadth first (about four levels).
  std::vector<u64> roots;
  EcsTransform local = {{0.5f, 0.0f, 0.25f}, {0.0f, 0.0998f, 0.0f, 0.995f}, {1.0f, 1.0f, 1.0f}};
  for (u32 r = 0; r < FOREST / 100; r++) {
    std::vector<u64> tree;
    u64 root = ecs_entity_new(w);
    EcsTransform at = {{(f32)r, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, root, c->local_id, &at);
    ecs_set(w, root, c->world_id, &at);
    tree.push_back(root);
    roots.push_back(root);
    for (u32 i = 1; i < 100; i++) {
      u64 e = ecs_entity_new(w);
      ecs_set(w, e, c->local_id, &local);
      ecs_set(w, e, c->world_id, &local);
      EcsParent p = {tree[(i - 1) / 4]};
      ecs_set(w, e, parent_id, &p);
      tree.push_back(e);
    }
  }
  lanes.frame = [&] { ecs_flush(w, 0.0f); };
  for (u32 f = 0; f < 3; f++) lanes.run([&] { ecs_transform_enqueue_systems(w); });
  f32 shift = 0;
  for (auto _ : state) {
    lanes.run([&] {
      shift += 0.01f;
      for (u64 root : roots) {
        EcsTransform* t = (EcsTransform*)ecs_get(w, root, c->world_id);
        t->position.y = shift;
      }
      // One stamp marks the roots' column changed (all roots share a table).
      ecs_modified(w, roots[0], c->world_id);
      ecs_transform_enqueue_systems(w);
    });
  }
  state.SetItemsProcessed(state.iterations() * FOREST);
  lanes.frame = [] {};
  ecs_world_destroy(w);
}
BENCHMARK(BM_Propagate100k)->ArgName("lanes")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
