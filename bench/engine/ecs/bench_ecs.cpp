// ECS world benchmarks, each beside a reference, with the ratios printed after the runs:
// - creating and destroying 10^6 entities, against a plain generational free list;
// - reading a component of 10^6 entities by id, against a plain array indexed by entity;
// - 10^5 deferred sets and the ecs_end that applies them, against the same sets done directly;
// - a lane-parallel spawn of 10^5 entities on 1, 2, 4 and 8 lanes;
// - and those of bench_ecs_systems.cpp (queries, flushes, transform propagation).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/ecs/ecs.h"
#include "os/lanes/os_lanes.h"

namespace {

constexpr u32 ENTITIES = 1000000;
constexpr u32 SETS = 100000;
constexpr u32 SPAWN = 100000;

struct Vec3 {
  f32 x, y, z;
};

// The benchmark thread's one-lane context.
struct MainContext {
  ThreadContext ctx;
  LaneGroup group{};
  MainContext(u32 lanes = 1) {
    tctx_create(&ctx, 0, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
  }
  ~MainContext() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// ---------------------------------------------------------------------------------------------
// Entity creation and destruction

void BM_EcsCreateDestroy(benchmark::State& state) {
  MainContext main;
  EcsWorld* w = ecs_world_create();
  std::vector<u64> ids(ENTITIES);
  for (auto _ : state) {
    for (u32 i = 0; i < ENTITIES; i++) ids[i] = ecs_entity_new(w);
    for (u32 i = 0; i < ENTITIES; i++) ecs_entity_destroy(w, ids[i]);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(state.iterations() * ENTITIES);
  ecs_world_destroy(w);
}
BENCHMARK(BM_EcsCreateDestroy)->Unit(benchmark::kMillisecond);

// The reference: generations in a plain array and a stack of free indexes.
void BM_PlainCreateDestroy(benchmark::State& state) {
  std::vector<u32> generation(ENTITIES + 1, 0);
  std::vector<u32> free_list;
  free_list.reserve(ENTITIES);
  u32 next = 1;
  std::vector<u64> ids(ENTITIES);
  for (auto _ : state) {
    for (u32 i = 0; i < ENTITIES; i++) {
      u32 index;
      if (!free_list.empty()) {
        index = free_list.back();
        free_list.pop_back();
      } else {
        index = next++;
      }
      ids[i] = ((u64)generation[index] << 32) | index;
    }
    for (u32 i = 0; i < ENTITIES; i++) {
      u32 index = (u32)ids[i];
      if (generation[index] == (u32)(ids[i] >> 32)) {
        generation[index]++;
        free_list.push_back(index);
      }
    }
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(state.iterations() * ENTITIES);
}
BENCHMARK(BM_PlainCreateDestroy)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Component access by entity id

void BM_EcsGet(benchmark::State& state) {
  MainContext main;
  EcsWorld* w = ecs_world_create();
  u64 pos = ecs_component_register(w, sizeof(Vec3), 4, "Pos");
  std::vector<u64> ids(ENTITIES);
  std::vector<Vec3> values(ENTITIES);
  for (u32 i = 0; i < ENTITIES; i++) values[i] = {(f32)i, 1, 2};
  EcsSpawnColumn col = {pos, values.data(), 0, nullptr, nullptr};
  EcsSpawnDesc d = {nullptr, ids.data(), ENTITIES, &col, 1};
  ecs_spawn(w, &d);
  for (auto _ : state) {
    f32 sum = 0;
    for (u32 i = 0; i < ENTITIES; i++) sum += ((const Vec3*)ecs_get(w, ids[i], pos))->x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * ENTITIES);
  ecs_world_destroy(w);
}
BENCHMARK(BM_EcsGet)->Unit(benchmark::kMillisecond);

void BM_PlainGet(benchmark::State& state) {
  std::vector<Vec3> values(ENTITIES);
  std::vector<u64> ids(ENTITIES);
  for (u32 i = 0; i < ENTITIES; i++) {
    values[i] = {(f32)i, 1, 2};
    ids[i] = i;
  }
  for (auto _ : state) {
    f32 sum = 0;
    for (u32 i = 0; i < ENTITIES; i++) sum += values[(u32)ids[i]].x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * ENTITIES);
}
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Deferred sets

// 10^5 entities that each get two components: deferred (queued, then applied by ecs_end) or
// direct. One world serves every iteration (its memory is warm); the components are removed
// again outside the timed part.
void deferred_sets(benchmark::State& state, bool deferred) {
  MainContext main;
  EcsWorld* w = ecs_world_create();
  u64 pos = ecs_component_register(w, sizeof(Vec3), 4, "Pos");
  u64 hp = ecs_component_register(w, 4, 4, "Hp");
  std::vector<u64> ids(SETS);
  for (u32 i = 0; i < SETS; i++) ids[i] = ecs_entity_new(w);
  for (auto _ : state) {
    if (deferred) ecs_begin(w);
    for (u32 i = 0; i < SETS; i++) {
      Vec3 v = {(f32)i, 0, 0};
      u32 h = i;
      ecs_set(w, ids[i], pos, &v);
      ecs_set(w, ids[i], hp, &h);
    }
    if (deferred) ecs_end(w);
    state.PauseTiming();
    for (u32 i = 0; i < SETS; i++) {
      ecs_remove(w, ids[i], pos);
      ecs_remove(w, ids[i], hp);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * SETS);
  ecs_world_destroy(w);
}
void BM_DeferredSetsAndFlush(benchmark::State& state) { deferred_sets(state, true); }
void BM_DirectSets(benchmark::State& state) { deferred_sets(state, false); }
BENCHMARK(BM_DeferredSetsAndFlush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSets)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Lane-parallel spawn

void fill_positions(void*, void* rows, const void*, u32 first, u32 count, const u64* ids) {
  Vec3* out = (Vec3*)rows;
  for (u32 i = 0; i < count; i++) out[i] = {(f32)(u32)ids[i], (f32)(first + i), 0.5f};
}

struct SpawnControl {
  LaneGroup* group;
  EcsWorld* world;
  u32 stop;
  u32 awake;  // 1: lanes cross until lane 0 sees them all running (go) before each spawn
  u32 go;     // the number of those crossings, set by lane 0 before the last of them (0: not yet)
};

// Crossings until one takes under this long as lane 0 sees it (every lane was running), at most
// SPAWN_AWAKE_ROUNDS: a lane that waited out the destruction slept, and lanes woken late by the
// first crossing can nap again in the next while they wait for the last one.
constexpr u64 SPAWN_AWAKE_CROSSING_NS = 5000;
constexpr u32 SPAWN_AWAKE_ROUNDS = 64;

// The crossings before a spawn on a lane other than 0 (lane 0: spawn_cross_lane0).
void spawn_cross_worker(SpawnControl* c, ThreadContext* ctx) {
  if (!c->awake) {
    lane_sync(ctx);
    return;
  }
  // Lane 0 may decide on the last crossing before this lane has read `go` after the one before:
  // the count, not a flag, says which crossing is the last.
  u32 crossings = 0;
  do {
    lane_sync(ctx);
    crossings++;
  } while (__atomic_load_n(&c->go, __ATOMIC_ACQUIRE) != crossings);
}
void spawn_cross_lane0(SpawnControl* c, ThreadContext* ctx) {
  if (!c->awake) {
    lane_sync(ctx);
    return;
  }
  // The other lanes have read `go` for the last time after the last crossing of the previous
  // spawn (before the spawn's own crossings); lane 0 clears it before the first.
  __atomic_store_n(&c->go, 0u, __ATOMIC_RELAXED);
  bool quick = false;
  for (u32 round = 0;; round++) {
    const bool last = quick || round + 1 >= SPAWN_AWAKE_ROUNDS || __atomic_load_n(&c->stop, __ATOMIC_RELAXED);
    if (last) __atomic_store_n(&c->go, round + 1, __ATOMIC_RELEASE);
    const u64 t0 = os_time_ns();
    lane_sync(ctx);
    quick = os_time_ns() - t0 < SPAWN_AWAKE_CROSSING_NS;
    if (last) return;
  }
}

void spawn_worker(SpawnControl* c, u32 lane, u32 lanes) {
  ThreadContext ctx;
  tctx_create(&ctx, lane, lanes, c->group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  for (;;) {
    spawn_cross_worker(c, &ctx);
    if (__atomic_load_n(&c->stop, __ATOMIC_ACQUIRE)) break;
    ecs_begin(c->world);
    ecs_end(c->world);
  }
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

// One world serves every iteration (its memory is warm): the spawned entities are destroyed
// again outside the timed part, and the next spawn takes their freed ids. With awake = 1 the
// lanes cross barriers after the destruction, outside the timed part, until a crossing finds
// every lane running (spawn_cross_lane0), so the spawn starts with every lane running as it does
// inside a frame (two crossings were not enough on a virtual machine: lanes woken late by the
// first napped again in the second, and ecs_begin's crossing inside the timed part took 26-51 us
// of a 330 us spawn); with awake = 0 the timed part begins with waking the lanes that slept
// through the destruction (the barrier's wake-up, measured by bench/os/lanes).
void BM_LaneSpawn(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  bool awake = state.range(1) != 0;
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, lanes, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  EcsWorld* w = ecs_world_create();
  u64 pos_id = ecs_component_register(w, sizeof(Vec3), 4, "Pos");
  u64 vel_id = ecs_component_register(w, sizeof(Vec3), 4, "Vel");
  u64 hp_id = ecs_component_register(w, 4, 4, "Hp");
  SpawnControl control = {&group, w, 0, awake ? 1u : 0u, 0};
  std::vector<std::thread> workers;
  for (u32 l = 1; l < lanes; l++) workers.emplace_back(spawn_worker, &control, l, lanes);
  std::vector<u32> hp(SPAWN);
  for (u32 i = 0; i < SPAWN; i++) hp[i] = i;
  std::vector<u64> ids(SPAWN);
  Vec3 vel = {0, -9.8f, 0};
  EcsSpawnColumn cols[3] = {{pos_id, nullptr, 0, fill_positions, nullptr},
                            {vel_id, &vel, 1, nullptr, nullptr},
                            {hp_id, hp.data(), 0, nullptr, nullptr}};
  u64 call_ns = 0, end_ns = 0;
  for (auto _ : state) {
    // The row's time is this span, read by the lane's clock: the benchmark's own pause and resume
    // read the process's CPU time (a system call that visits every running thread), 40-60 us an
    // iteration here, more with more lanes running, which is none of the spawn's.
    u64 s0 = os_time_ns();
    spawn_cross_lane0(&control, &ctx);
    if (awake) s0 = os_time_ns();
    ecs_begin(w);
    EcsSpawnDesc d = {nullptr, ids.data(), SPAWN, cols, 3};
    const u64 c0 = os_time_ns();
    ecs_spawn(w, &d);
    const u64 c1 = os_time_ns();
    call_ns += c1 - c0;
    ecs_end(w);
    const u64 c2 = os_time_ns();
    end_ns += c2 - c1;
    state.SetIterationTime((double)(c2 - s0) * 1e-9);
    for (u64 e : ids) ecs_entity_destroy(w, e);
  }
  __atomic_store_n(&control.stop, 1, __ATOMIC_RELEASE);
  spawn_cross_lane0(&control, &ctx);
  for (auto& t : workers) t.join();
  ecs_world_destroy(w);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  state.SetItemsProcessed(state.iterations() * SPAWN);
  // Lane 0's ecs_spawn call (taking the ids and queueing the spawn): the part no other lane shares;
  // and its ecs_end call (the lanes filling the rows, with the crossings around them). The rest of
  // a row's time is ecs_begin (and, with awake = 0, waking the lanes).
  const double iterations = (double)(state.iterations() ? state.iterations() : 1);
  state.counters["call_us"] = (double)call_ns * 1e-3 / iterations;
  state.counters["end_us"] = (double)end_ns * 1e-3 / iterations;
}
BENCHMARK(BM_LaneSpawn)
    ->ArgNames({"lanes", "awake"})
    ->ArgsProduct({{1, 2, 4, 8}, {1}})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Forwards to the console and keeps each benchmark's time per iteration for the ratio lines:
// with --benchmark_repetitions the best repetition (on a machine shared with other work the best
// is the one least disturbed).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::map<std::string, double> frame_us;  // the frame_us counter of the same (best) repetition
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      double t = r.GetAdjustedRealTime();
      auto it = ns.find(r.benchmark_name());
      if (it == ns.end() || t < it->second) {
        ns[r.benchmark_name()] = t;
        auto c = r.counters.find("frame_us");
        if (c != r.counters.end()) frame_us[r.benchmark_name()] = c->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  auto ratio = [&](const char* text, const char* a, const char* b) {
    if (t.count(a) && t.count(b)) printf("%s: %.2f\n", text, t[a] / t[b]);
  };
  ratio("ratio ecs/plain create+destroy of 10^6 entities (time, 1 = as fast as the plain free list)",
        "BM_EcsCreateDestroy", "BM_PlainCreateDestroy");
  ratio("ratio ecs_get/plain array read of 10^6 components (time)", "BM_EcsGet", "BM_PlainGet");
  ratio("ratio deferred (queue + ecs_end)/direct for 10^5 entities x 2 sets (time)", "BM_DeferredSetsAndFlush",
        "BM_DirectSets");
  const char* lanes[] = {"BM_LaneSpawn/lanes:1/awake:1/manual_time", "BM_LaneSpawn/lanes:2/awake:1/manual_time",
                         "BM_LaneSpawn/lanes:4/awake:1/manual_time", "BM_LaneSpawn/lanes:8/awake:1/manual_time"};
  for (u32 i = 1; i < 4; i++) {
    char text[112];
    snprintf(text, sizeof(text), "speed-up of a 10^5-entity spawn on %u lanes over 1 lane%s", 1u << i,
             i == 3 ? " (goal >= 1.5)" : "");
    ratio(text, lanes[0], lanes[i]);
  }
  ratio("speed-up of a 10^5-entity spawn on 8 lanes over 1 lane, lanes woken inside the timed part",
        "BM_LaneSpawn/lanes:1/awake:0/manual_time", "BM_LaneSpawn/lanes:8/awake:0/manual_time");
  ratio("query iteration of 10^6 rows x 2 components, speed relative to plain arrays (goal >= 0.7)",
        "BM_PlainIterate", "BM_QueryIterate");
  ratio("flush of 200 systems on 1 lane, schedule rebuilt/cached (time)", "BM_Flush200/lanes:1/miss:1/manual_time",
        "BM_Flush200/lanes:1/miss:0/manual_time");
  ratio("flush of 200 systems on 8 lanes, schedule rebuilt/cached (time)", "BM_Flush200/lanes:8/miss:1/manual_time",
        "BM_Flush200/lanes:8/miss:0/manual_time");
  ratio("speed-up of propagation over a 100k-node forest on 8 lanes over 1 lane", "BM_Propagate100k/lanes:1/real_time",
        "BM_Propagate100k/lanes:8/real_time");
  ratio("flush of 200 systems, cached schedule: 1 lane time / 8 lanes time (goal >= 1)",
        "BM_Flush200/lanes:1/miss:0/manual_time", "BM_Flush200/lanes:8/miss:0/manual_time");
  {
    auto& f = reporter.frame_us;
    const char* a = "BM_Flush200/lanes:1/miss:0/manual_time";
    const char* b = "BM_Flush200/lanes:8/miss:0/manual_time";
    if (f.count(a) && f.count(b))
      printf("flush of 200 systems, cached schedule, whole frame with the driver's two crossings: 1 lane / 8 lanes: %.2f\n",
             f[a] / f[b]);
  }
  ratio("speed-up of a flush of 200 independent systems x 20 us on 8 lanes over 1 lane (goal >= 5)",
        "BM_Flush200Work/lanes:1/real_time", "BM_Flush200Work/lanes:8/real_time");
  benchmark::Shutdown();
  return 0;
}
