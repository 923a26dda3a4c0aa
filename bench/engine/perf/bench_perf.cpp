// A CPU timing scope's begin/end pair with 32 names registered (the scope looked up last among
// them), beside the two clock reads any scope needs. Goal: the pair costs at most 3x the reads.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include "engine/perf/perf.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

static double g_scope_ns, g_clock_ns;

static void BM_ScopePair(benchmark::State& state) {
  static char names[32][16];
  for (u32 i = 0; i < 32; i++) {
    snprintf(names[i], sizeof(names[i]), "scope_%02u", i);
    perf_scope_begin(names[i]);
    perf_scope_end();
  }
  for (auto _ : state) {
    perf_scope_begin(names[31]);
    perf_scope_end();
  }
  perf_frame_tick(16, 1, 1);  // clears the accumulators
}
BENCHMARK(BM_ScopePair);

static void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    u64 a = os_time_ns();
    u64 b = os_time_ns();
    benchmark::DoNotOptimize(b - a);
  }
}
BENCHMARK(BM_TwoClockReads);

struct RatioReporter : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.benchmark_name() == "BM_ScopePair") g_scope_ns = r.GetAdjustedCPUTime();
      if (r.benchmark_name() == "BM_TwoClockReads") g_clock_ns = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (g_clock_ns > 0)
      printf("\nscope pair %.1f ns, two clock reads %.1f ns: %.2fx (goal at most 3x)\n", g_scope_ns, g_clock_ns,
             g_scope_ns / g_clock_ns);
  }
};

int main(int argc, char** argv) {
  // Scopes act on the first lane only: run the benchmarks as lane 0 of a one-lane group.
  static LaneGroup group;
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(4), KB(64));
  tctx_set_current(&ctx);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
