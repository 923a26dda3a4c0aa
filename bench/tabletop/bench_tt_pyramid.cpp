// Pyramid solitaire over 10,000 deals: random play traced with the game's rules (deal, playable
// cards, "moves remain", pairing and drawing) and replayed by the independent Python model of the
// rules (tests/tabletop/classic/pyramid_model.py), too long for the test run, which checks 300.
// Prints the model's verdict; exits non-zero when the model disagrees.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "tabletop/classic/pyramid_trace.h"

namespace {

constexpr u32 kDeals = 10000;
std::string g_verdict;

void BM_PyramidModelOverTenThousandDeals(benchmark::State& state) {
  for (auto _ : state) {
    std::string trace;
    if (!tt_pyramid_trace_random_play(1, kDeals, &trace)) {
      state.SkipWithError("the stock refused a draw the game offered");
      return;
    }
    g_verdict = tt_pyramid_trace_verdict(std::string(QX_SOURCE_DIR) + "/tests/tabletop/classic/pyramid_model.py", trace);
    if (g_verdict.compare(0, 9, "ok 10000 ") != 0) state.SkipWithError("the model disagrees");
  }
}
BENCHMARK(BM_PyramidModelOverTenThousandDeals)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("pyramid model over %u deals: %s\n", kDeals, g_verdict.empty() ? "(did not run)" : g_verdict.c_str());
  benchmark::Shutdown();
  return g_verdict.compare(0, 9, "ok 10000 ") == 0 ? 0 : 1;
}
