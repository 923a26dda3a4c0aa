// Arena allocation against malloc on the same allocation pattern: batches of small blocks of
// mixed sizes, each written once, released together (arena reset; free of every block).
// Prints the ratios.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base/base_arena.h"

namespace {

// Blocks per batch: 256 (about 26 KiB, malloc stays on its thread cache and free lists) and 4096
// (about 420 KiB, where freeing a batch also trims and regrows malloc's heap).
const u32 kMaxBatch = 4096;
const u32 kSizes[8] = {16, 24, 40, 64, 96, 128, 200, 256};

void BM_ArenaAlloc(benchmark::State& state) {
  const u32 batch = (u32)state.range(0);
  Arena* a = arena_create(MB(64), 0);
  for (auto _ : state) {
    for (u32 i = 0; i < batch; i++) {
      u64* p = (u64*)arena_alloc(a, kSizes[i & 7], 16, 0);
      *p = i;  // every block is used, as real callers do
      benchmark::DoNotOptimize(p);
    }
    arena_reset(a);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  arena_destroy(a);
}
BENCHMARK(BM_ArenaAlloc)->Arg(256)->Arg(kMaxBatch);

void BM_Malloc(benchmark::State& state) {
  const u32 batch = (u32)state.range(0);
  static void* blocks[kMaxBatch];
  for (auto _ : state) {
    for (u32 i = 0; i < batch; i++) {
      u64* p = (u64*)malloc(kSizes[i & 7]);
      *p = i;
      blocks[i] = p;
      benchmark::DoNotOptimize(p);
    }
    for (u32 i = 0; i < batch; i++) free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Malloc)->Arg(256)->Arg(kMaxBatch);

// Collects the time per allocation of each run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  double arena_ns[2] = {0, 0}, malloc_ns[2] = {0, 0};
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      int slot = name.find("/256") != std::string::npos ? 0 : 1;
      double ns = r.GetAdjustedRealTime() / (slot == 0 ? 256.0 : (double)kMaxBatch);
      if (name.rfind("BM_ArenaAlloc", 0) == 0) arena_ns[slot] = ns;
      if (name.rfind("BM_Malloc", 0) == 0) malloc_ns[slot] = ns;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const u32 batches[2] = {256, kMaxBatch};
  for (int i = 0; i < 2; i++) {
    if (reporter.arena_ns[i] > 0 && reporter.malloc_ns[i] > 0) {
      printf("batch %u: arena allocation is %.1fx faster than malloc+free (%.2f ns vs %.2f ns per block)\n", batches[i],
             reporter.malloc_ns[i] / reporter.arena_ns[i], reporter.arena_ns[i], reporter.malloc_ns[i]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
