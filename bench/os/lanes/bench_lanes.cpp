// Lane runtime benchmarks: barrier latency (p50 to p999) beside pthread_barrier and a plain spin
// barrier, barrier crossings and task graphs of 8 lanes held to 2 processors, claim-based parallel
// loops beside a static split, and the per-task cost of a 10k-task graph beside oneTBB's flow
// graph of the same shape on as many threads; main prints the ratios.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "../../../tests/os/lanes/lanes_harness.h"
#include "os/lanes/os_lanes.h"
#include "os/lanes/os_tasks.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Barrier latency: lane 0 times every crossing of a tight loop of barriers. A crossing cannot end
// before every lane has arrived, so any lane whose processor another thread takes shows in lane
// 0's time: each lane also counts how often that happened during the timed crossings (the kernel's
// involuntary context switches of the thread, which include offers another thread took), and the
// run reports the sum beside its percentiles. A quiet machine gives close to none.

// Before the timed crossings come crossings that are not timed: threads starting, caches and
// processors waking, and the kernel spreading the new lane threads. A kernel may start several new
// threads on one processor (three of eight on one virtual machine here, with other processors
// idle), where lanes wait out each other's time slices at every crossing until its load balancer
// moves them apart, tens of milliseconds later: a short warm-up times that start (a p99 of
// 4 to 10 us with thousands of preemptions), not the barrier. An engine's lanes live for the whole
// run; 30,000 crossings give the balancer that time (45 ms once spread, longer while packed).
constexpr u32 kWarmup = 30000;
constexpr u32 kCrossings = kWarmup + 20000;

struct BarrierRun {
  bool use_pthread;
  bool plain_spin;                // a textbook barrier instead: one counter, a spin that never yields
  bool realtime;                  // lanes ask for real-time priority first
  std::atomic<u32> realtime_refused;
  pthread_barrier_t pbarrier;
  std::vector<u64> samples;
  std::atomic<u64> preempted;
  u32 lanes;
  alignas(64) std::atomic<u32> spin_arrived;
  alignas(64) std::atomic<u32> spin_generation;
};

// The plain spin barrier: the last of `lanes` arrivals resets the counter and advances the
// generation; the others spin on it with a pause and never give up their processor.
void plain_spin_barrier(BarrierRun* run) {
  const u32 g = run->spin_generation.load(std::memory_order_acquire);
  if (run->spin_arrived.fetch_add(1, std::memory_order_acq_rel) == run->lanes - 1) {
    run->spin_arrived.store(0, std::memory_order_relaxed);
    run->spin_generation.store(g + 1, std::memory_order_release);
    return;
  }
  while (run->spin_generation.load(std::memory_order_acquire) == g) os_spin_pause();
}

void cross(BarrierRun* run, ThreadContext* ctx) {
  if (run->use_pthread)
    pthread_barrier_wait(&run->pbarrier);
  else if (run->plain_spin)
    plain_spin_barrier(run);
  else
    lane_sync(ctx);
}
BarrierRun* g_barrier_run;

u64 thread_involuntary_switches() {
  struct rusage usage;
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? (u64)usage.ru_nivcsw : 0;
}

// The clock around a crossing, read once every earlier instruction has completed. A bare cycle
// counter read is not ordered with the loads before it: once the branch predictor has learnt how
// long the spin usually runs, the processor may read the counter on the predicted way out, before
// the load that sees the barrier open has brought its line from the opening lane's core (0.2-0.6
// us here). Reads that land early at either end of a crossing make it look shorter or longer by
// up to that transfer, which spreads the distribution well beyond the crossing's own spread.
inline u64 crossing_clock() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_lfence();
#endif
  return os_time_ns();
}

void barrier_body(ThreadContext* ctx) {
  BarrierRun* run = g_barrier_run;
  bool timed = ctx->group_lane == 0;
  u64 switches = 0;
  if (run->realtime) {
    // At the lowest real-time priority no ordinary thread can take the lane's processor: what is
    // left in the tail is the barrier's own, the kernel's and the processor's.
    struct sched_param param = {};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) run->realtime_refused.store(1);
  }
  for (u32 i = 0; i < kCrossings; i++) {
    if (i == kWarmup) {
      // Every lane reads its count, then one more crossing that is not timed: the reads are
      // system calls that would otherwise delay the first timed crossing.
      switches = thread_involuntary_switches();
      cross(run, ctx);
    }
    u64 t0 = timed ? crossing_clock() : 0;
    cross(run, ctx);
    if (timed) run->samples[i] = crossing_clock() - t0;
  }
  run->preempted.fetch_add(thread_involuntary_switches() - switches, std::memory_order_relaxed);
}

void barrier_latency(benchmark::State& state, bool plain_spin) {
  u32 lanes = (u32)state.range(0);
  BarrierRun run;
  run.use_pthread = !plain_spin && state.range(1) != 0;
  run.plain_spin = plain_spin;
  run.realtime = !plain_spin && state.range(2) != 0;
  run.lanes = lanes;
  run.spin_arrived.store(0);
  run.spin_generation.store(0);
  run.realtime_refused.store(0);
  if (run.realtime && os_processor_count() < lanes) {
    // Real-time lanes that outnumber the processors would keep every ordinary thread off them.
    state.SkipWithError("fewer processors than lanes: real-time lanes not run");
    return;
  }
  run.samples.assign(kCrossings, 0);
  run.preempted.store(0);
  pthread_barrier_init(&run.pbarrier, nullptr, lanes);
  g_barrier_run = &run;
  std::vector<u64> all;
  for (auto _ : state) {
    lane_harness_run_fn(lanes, lanes, barrier_body);
    all.insert(all.end(), run.samples.begin() + kWarmup, run.samples.end());
  }
  pthread_barrier_destroy(&run.pbarrier);
  if (run.realtime_refused.load()) {
    state.SkipWithError("real-time priority refused (needs CAP_SYS_NICE or an RLIMIT_RTPRIO above 0)");
    return;
  }
  std::sort(all.begin(), all.end());
  // The body of the distribution beside its tail: where p99 sits relative to p50 tells whether
  // the crossing itself or a rarer delay sets it.
  state.counters["p50_ns"] = (double)all[all.size() / 2];
  state.counters["p75_ns"] = (double)all[all.size() * 75 / 100];
  state.counters["p90_ns"] = (double)all[all.size() * 90 / 100];
  state.counters["p95_ns"] = (double)all[all.size() * 95 / 100];
  state.counters["p99_ns"] = (double)all[all.size() * 99 / 100];
  // The far tail: a lane that is late sends the others into naps, which show here first.
  state.counters["p999_ns"] = (double)all[all.size() * 999 / 1000];
  // Times other threads took a lane's processor during the timed crossings, all runs together.
  state.counters["preempted"] = (double)run.preempted.load();
  state.SetLabel(run.use_pthread ? "pthread_barrier"
                 : plain_spin    ? "plain spin barrier"
                 : run.realtime  ? "lane_barrier, real-time lanes"
                                 : "lane_barrier");
}

void BM_BarrierLatency(benchmark::State& state) { barrier_latency(state, false); }
BENCHMARK(BM_BarrierLatency)
    ->ArgsProduct({{2, 4, 8}, {0, 1}, {0}})
    ->ArgNames({"lanes", "pthread", "realtime"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The 8-lane crossings again with the lanes at real-time priority, where permitted.
BENCHMARK(BM_BarrierLatency)
    ->Args({8, 0, 1})
    ->ArgNames({"lanes", "pthread", "realtime"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same crossings through the plain spin barrier: the floor the machine sets for any barrier
// whose waiters spin (a line handed between processors, and whatever pauses them).
void BM_PlainSpinBarrierLatency(benchmark::State& state) { barrier_latency(state, true); }
BENCHMARK(BM_PlainSpinBarrierLatency)->Arg(8)->ArgName("threads")->Iterations(3)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Lanes that outnumber their processors: 8 lanes held to the first 2 processors the benchmark may
// run on (the lane threads inherit the starting thread's processors), crossing barriers in a tight
// loop. Each crossing needs every lane to have run since the last one, so its time is that of
// handing the two processors round all eight lanes.

constexpr u32 kSharedCrossings = 4000;

void BM_SharedProcessorsBarrier(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  ProcessorPin pin((u32)state.range(1));
  if (!pin.pinned) {
    state.SkipWithError("too few processors to hold the lanes to");
    return;
  }
  for (auto _ : state)
    lane_harness_run_fn(lanes, lanes, [](ThreadContext* ctx) {
      for (u32 i = 0; i < kSharedCrossings; i++) lane_sync(ctx);
    });
  state.counters["ns_per_crossing"] = benchmark::Counter((double)state.iterations() * kSharedCrossings,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["crossings_per_s"] =
      benchmark::Counter((double)state.iterations() * kSharedCrossings, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SharedProcessorsBarrier)
    ->Args({8, 2})
    ->ArgNames({"lanes", "processors"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Parallel loops: items whose cost grows along the range, split statically or claimed in chunks.

constexpr u32 kItems = 1 << 18;
constexpr u32 kPasses = 20;
std::vector<u64> g_out(kItems);
u64 g_cursor;
bool g_claimed;

inline u64 item_work(u32 i) {
  u64 x = i;
  u32 rounds = 8 + (i >> 12);  // later items cost up to ~8x more
  for (u32 r = 0; r < rounds; r++) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

void loop_body(ThreadContext* ctx) {
  static u32 pass_base;
  for (u32 p = 1; p <= kPasses; p++) {
    if (g_claimed) {
      LaneClaim claim;
      lane_claim_begin(&claim, &g_cursor, pass_base + p, kItems, 0);
      LaneRange r;
      while (lane_claim_next(&claim, &r))
        for (u32 i = r.begin; i < r.end; i++) g_out[i] = item_work(i);
    } else {
      u64 r = lane_split_range(ctx->group_lane, ctx->group_lanes, kItems);
      for (u32 i = lane_range_begin(r); i < lane_range_end(r); i++) g_out[i] = item_work(i);
    }
    lane_sync(ctx);
  }
  lane_sync(ctx);
  if (ctx->group_lane == 0) pass_base += kPasses;
}

void BM_ParallelLoop(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  g_claimed = state.range(1) != 0;
  for (auto _ : state) lane_harness_run_fn(lanes, lanes, loop_body);
  state.SetItemsProcessed((i64)state.iterations() * kItems * kPasses);
  state.SetLabel(g_claimed ? "claimed chunks" : "static split");
}
BENCHMARK(BM_ParallelLoop)
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->ArgNames({"lanes", "claimed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Task graph: 10k small tasks, each depending on up to two earlier ones; fill on lane 0, run on all.

constexpr u32 kGraphTasks = 10000;
constexpr u32 kGraphs = 20;
MCRTaskQueue g_queue;
std::atomic<u64> g_task_sink;

void tiny_task(void* arg) { g_task_sink.fetch_add((u64)(uintptr_t)arg, std::memory_order_relaxed); }

void graph_body(ThreadContext* ctx) {
  for (u32 g = 0; g < kGraphs; g++) {
    if (lane_is_first()) {
      for (u32 t = 0; t < kGraphTasks; t++) {
        MCRTaskHandle deps[2];
        u16 n = 0;
        if (t >= 64) deps[n++] = (MCRTaskHandle)(t - 64);
        if (t >= 1000) deps[n++] = (MCRTaskHandle)(t * 7 % (t - 1));
        mcr_task_add(&g_queue, tiny_task, (void*)(uintptr_t)t, deps, n);
      }
    }
    mcr_run(&g_queue);
  }
}

void BM_TaskGraph(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  Arena* arena = ARENA_CREATE(MB(64), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  mcr_init(&g_queue, &allocator, kGraphTasks);
  for (auto _ : state) lane_harness_run_fn(lanes, lanes, graph_body);
  arena_destroy(arena);
  state.counters["ns_per_task"] = benchmark::Counter((double)state.iterations() * kGraphTasks * kGraphs,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskGraph)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("lanes")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same graphs with the lanes held to fewer processors.
void BM_SharedProcessorsTaskGraph(benchmark::State& state) {
  ProcessorPin pin((u32)state.range(1));
  if (!pin.pinned) {
    state.SkipWithError("too few processors to hold the lanes to");
    return;
  }
  BM_TaskGraph(state);
}
BENCHMARK(BM_SharedProcessorsTaskGraph)
    ->Args({8, 2})
    ->ArgNames({"lanes", "processors"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same graphs on oneTBB: one continue_node per task with the same edges and body, in an arena
// of as many threads. range(1) = 0: the graph is built for every run, as the lanes fill theirs;
// 1: it is built once and run again (a cost the lanes' runtime never gets to skip).
void graph_deps(u32 t, u32* deps, u32* n) {
  *n = 0;
  if (t >= 64) deps[(*n)++] = t - 64;
  if (t >= 1000) deps[(*n)++] = t * 7 % (t - 1);
}

struct TbbGraph {
  tbb::flow::graph g;
  std::vector<tbb::flow::continue_node<tbb::flow::continue_msg>*> nodes;
  std::vector<u32> roots;
  TbbGraph() {
    nodes.reserve(kGraphTasks);
    for (u32 t = 0; t < kGraphTasks; t++) {
      nodes.push_back(new tbb::flow::continue_node<tbb::flow::continue_msg>(
          g, [t](const tbb::flow::continue_msg&) { tiny_task((void*)(uintptr_t)t); }));
      u32 deps[2], n;
      graph_deps(t, deps, &n);
      for (u32 i = 0; i < n; i++) tbb::flow::make_edge(*nodes[deps[i]], *nodes[t]);
      if (n == 0) roots.push_back(t);
    }
  }
  void run() {
    for (u32 r : roots) nodes[r]->try_put(tbb::flow::continue_msg());
    g.wait_for_all();
  }
  ~TbbGraph() {
    for (auto* n : nodes) delete n;
  }
};

void BM_TbbTaskGraph(benchmark::State& state) {
  u32 threads = (u32)state.range(0);
  bool prebuilt = state.range(1) != 0;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena((int)threads);
  arena.execute([&] {
    TbbGraph* kept = prebuilt ? new TbbGraph() : nullptr;
    for (auto _ : state) {
      for (u32 g = 0; g < kGraphs; g++) {
        if (kept) {
          kept->run();
        } else {
          TbbGraph graph;
          graph.run();
        }
      }
    }
    delete kept;
  });
  state.counters["ns_per_task"] = benchmark::Counter((double)state.iterations() * kGraphTasks * kGraphs,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(prebuilt ? "oneTBB flow graph, built once" : "oneTBB flow graph, built per run");
}
BENCHMARK(BM_TbbTaskGraph)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "prebuilt"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Forwards to the console and keeps each benchmark's time per iteration and p99 for the ratios:
// with --benchmark_repetitions the best repetition (on a machine shared with other work the best
// is the one least disturbed).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::map<std::string, double> p99;
  std::map<std::string, double> preempted;  // of the run whose p99 is kept
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      const std::string name = r.benchmark_name();
      double t = r.GetAdjustedRealTime();
      if (!ns.count(name) || t < ns[name]) ns[name] = t;
      auto it = r.counters.find("p99_ns");
      if (it != r.counters.end() && (!p99.count(name) || it->second.value < p99[name])) {
        p99[name] = it->second.value;
        auto pre = r.counters.find("preempted");
        if (pre != r.counters.end()) preempted[name] = pre->second.value;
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
  const char* b8 = "BM_BarrierLatency/lanes:8/pthread:0/realtime:0/iterations:3";
  const char* b8rt = "BM_BarrierLatency/lanes:8/pthread:0/realtime:1/iterations:3";
  if (reporter.p99.count(b8))
    printf("barrier crossing p99 on 8 lanes (goal < 2000 ns): %.0f ns; other threads took a lane's processor %.0f times "
           "in the timed crossings (a quiet machine: close to 0)\n",
           reporter.p99[b8], reporter.preempted[b8]);
  const char* spin8 = "BM_PlainSpinBarrierLatency/threads:8/iterations:3";
  if (reporter.p99.count(spin8))
    printf(
        "barrier crossing p99 of a plain spin barrier on 8 threads (one counter, waiters never yield): %.0f ns; "
        "other threads took one's processor %.0f times\n",
        reporter.p99[spin8], reporter.preempted[spin8]);
  if (reporter.p99.count(b8rt))
    printf("barrier crossing p99 on 8 real-time lanes (no other program can take their processors): %.0f ns\n",
           reporter.p99[b8rt]);
  ratio("10k-task graph per-task cost, 8 lanes / oneTBB flow graph built per run on 8 threads (goal <= 1)",
        "BM_TaskGraph/lanes:8/real_time", "BM_TbbTaskGraph/threads:8/prebuilt:0/real_time");
  ratio("10k-task graph per-task cost, 8 lanes / oneTBB flow graph built once on 8 threads",
        "BM_TaskGraph/lanes:8/real_time", "BM_TbbTaskGraph/threads:8/prebuilt:1/real_time");
  ratio("10k-task graph per-task cost, 1 lane / oneTBB flow graph built per run on 1 thread",
        "BM_TaskGraph/lanes:1/real_time", "BM_TbbTaskGraph/threads:1/prebuilt:0/real_time");
  ratio("speed-up of the 10k-task graph on 8 lanes over 1 lane", "BM_TaskGraph/lanes:1/real_time",
        "BM_TaskGraph/lanes:8/real_time");
  const char* shared = "BM_SharedProcessorsBarrier/lanes:8/processors:2/real_time";
  if (t.count(shared))
    printf("barrier crossing of 8 lanes held to 2 processors: %.0f ns (%.0f crossings per second)\n",
           t[shared] * 1e6 / kSharedCrossings, 1e9 * kSharedCrossings / (t[shared] * 1e6));
  ratio("10k-task graph, 8 lanes held to 2 processors / 8 lanes on every processor",
        "BM_SharedProcessorsTaskGraph/lanes:8/processors:2/real_time", "BM_TaskGraph/lanes:8/real_time");
  // The graph's tasks take a few nanoseconds and each adds to one shared counter: no runtime gains
  // from more threads on it (oneTBB's own ratio is printed beside). With lanes that outnumber their
  // processors what counts is that none starves: test_shared_processors and the lane, ECS and physics
  // tests run under `taskset -c 0,1` show that.
  ratio("10k-task graph, 8 lanes held to 2 processors / 1 lane",
        "BM_SharedProcessorsTaskGraph/lanes:8/processors:2/real_time", "BM_TaskGraph/lanes:1/real_time");
  ratio("10k-task graph, oneTBB flow graph built once on 8 threads / on 1 thread",
        "BM_TbbTaskGraph/threads:8/prebuilt:1/real_time", "BM_TbbTaskGraph/threads:1/prebuilt:1/real_time");
  benchmark::Shutdown();
  return 0;
}
