// TLSF heap against glibc malloc on the same alloc/free churn, and the offset allocator's churn.
// Prints the time ratios after the runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/heap/heap_offset.h"
#include "lib/heap/heap_tlsf.h"

namespace {

constexpr u32 SLOTS = 4096;
constexpr u32 OPS = 1 << 16;

// One churn script shared by every allocator: per step a slot; an empty slot allocates the size,
// a full one frees. Sizes: mostly small, log-uniform from 8 bytes to 64 KiB.
struct Script {
  std::vector<u32> slot;
  std::vector<u32> size;
  Script() : slot(OPS), size(OPS) {
    Pcg32 rng;
    pcg32_seed(&rng, 77, 1);
    for (u32 i = 0; i < OPS; i++) {
      slot[i] = pcg32_next(&rng) % SLOTS;
      u32 bits = 3 + pcg32_next(&rng) % 14;
      if (pcg32_next(&rng) % 4) bits = 3 + pcg32_next(&rng) % 6;  // 3 in 4 below 512 bytes
      size[i] = (1u << bits) + pcg32_next(&rng) % (1u << bits);
    }
  }
};
const Script& script() {
  static Script s;
  return s;
}

void BM_TlsfChurn(benchmark::State& state) {
  const Script& s = script();
  Tlsf* heap = tlsf_create(MB(512), MB(1));
  std::vector<void*> live(SLOTS, nullptr);
  for (auto _ : state) {
    for (u32 i = 0; i < OPS; i++) {
      void*& p = live[s.slot[i]];
      if (p) {
        tlsf_allocator_free(heap, p);
        p = nullptr;
      } else {
        p = tlsf_alloc(heap, s.size[i], 8, 0);
        *(volatile u8*)p = 1;
      }
    }
  }
  for (void* p : live) tlsf_allocator_free(heap, p);
  tlsf_destroy(heap);
  state.SetItemsProcessed(state.iterations() * OPS);
}
BENCHMARK(BM_TlsfChurn);

void BM_MallocChurn(benchmark::State& state) {
  const Script& s = script();
  std::vector<void*> live(SLOTS, nullptr);
  for (auto _ : state) {
    for (u32 i = 0; i < OPS; i++) {
      void*& p = live[s.slot[i]];
      if (p) {
        free(p);
        p = nullptr;
      } else {
        p = malloc(s.size[i]);
        *(volatile u8*)p = 1;
      }
    }
  }
  for (void* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * OPS);
}
BENCHMARK(BM_MallocChurn);

void BM_OffsetAllocatorChurn(benchmark::State& state) {
  const Script& s = script();
  Arena* arena = arena_create(MB(16), 0);
  Allocator a;
  arena_allocator(&a, arena);
  OffsetAllocator oa;
  oa_init(&oa, 1u << 30, SLOTS * 2, &a);
  std::vector<OffsetAllocation> live(SLOTS, OA_NO_SPACE);
  for (auto _ : state) {
    for (u32 i = 0; i < OPS; i++) {
      OffsetAllocation& r = live[s.slot[i]];
      if (r != OA_NO_SPACE) {
        oa_free(&oa, r);
        r = OA_NO_SPACE;
      } else {
        r = oa_alloc(&oa, s.size[i]);
        benchmark::DoNotOptimize(r);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * OPS);
  arena_destroy(arena);
}
BENCHMARK(BM_OffsetAllocatorChurn);

// Forwards to the console and keeps each run's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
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
  if (t.count("BM_TlsfChurn") && t.count("BM_MallocChurn"))
    printf("ratio malloc/tlsf alloc+free churn: %.2f (>= 1 means TLSF is at least as fast)\n",
           t["BM_MallocChurn"] / t["BM_TlsfChurn"]);
  if (t.count("BM_OffsetAllocatorChurn") && t.count("BM_MallocChurn"))
    printf("ratio malloc/offset-allocator churn: %.2f\n", t["BM_MallocChurn"] / t["BM_OffsetAllocatorChurn"]);
  benchmark::Shutdown();
  return 0;
}
