// Radix sort of 10^6 random u32 keys against std::sort; prints the speed ratio after the runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/algo/algo_radix.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_thread_context.h"

namespace {

// Sorts the same million random u32 keys with radix_sort_auto_u32 and with std::sort. Each
// iteration first copies the shared input() into a working buffer, so each sort meets unsorted
// keys and both times include the same memcpy. RatioReporter notes the times by benchmark name as
// they are reported, and main divides the two after the runs.
constexpr u32 COUNT = 1000000;

const std::vector<u32>& input() {
  static std::vector<u32> keys = [] {
    std::vector<u32> k(COUNT);
    Pcg32 rng;
    pcg32_seed(&rng, 5, 5);
    for (u32& x : k) x = pcg32_next(&rng);
    return k;
  }();
  return keys;
}

void BM_RadixSortU32(benchmark::State& state) {
  // Static because it stays the thread's current context after this function returns; on a later
  // call tctx_get finds it and creation is skipped.
  static ThreadContext ctx;
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  const std::vector<u32>& in = input();
  std::vector<u32> keys(COUNT), scratch(COUNT), values(COUNT), scratch_values(COUNT);
  for (auto _ : state) {
    memcpy(keys.data(), in.data(), COUNT * sizeof(u32));
    RadixSortResult r = radix_sort_auto_u32(keys.data(), nullptr, scratch.data(), nullptr, COUNT, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * COUNT);
}
BENCHMARK(BM_RadixSortU32)->Unit(benchmark::kMillisecond);

void BM_StdSortU32(benchmark::State& state) {
  const std::vector<u32>& in = input();
  std::vector<u32> keys(COUNT);
  for (auto _ : state) {
    memcpy(keys.data(), in.data(), COUNT * sizeof(u32));
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * COUNT);
}
BENCHMARK(BM_StdSortU32)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is in the run's own unit, milliseconds for both cases here, which cancels out in
    // the ratio.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // A benchmark filter can leave either case out, and operator[] would then insert a zero.
  if (t.count("BM_RadixSortU32") && t.count("BM_StdSortU32"))
    printf("ratio std::sort/radix_sort_auto_u32 (10^6 u32 keys): %.2f (target >= 3)\n", t["BM_StdSortU32"] / t["BM_RadixSortU32"]);
  benchmark::Shutdown();
  return 0;
}
