// format_text_ex against snprintf producing the same text from integers and strings (a typical
// log message). Prints the ratio snprintf time / format_text_ex time (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "lib/base/base_format.h"

namespace {

// Times format_text_ex and snprintf writing the same log line, with arguments that change on each
// iteration. main first runs same_output, and a mismatch ends the program with code 1 before
// anything is timed. RatioReporter then keeps one time for each function, from which main prints
// the ratio.
const char* const kNames[4] = {"textures/board_oak.qxa", "main", "ecs: components", "a"};

void BM_FormatTextEx(benchmark::State& state) {
  char out[256];
  u64 i = 0;
  for (auto _ : state) {
    const char* name = kNames[i & 3];
    // The arguments fill the % marks in order. For i = 3 the text is "load a took 3000000021 us
    // (delta -3), state done, frame 3".
    FmtArgList<const char*, u64, i32, const char*, u32> list(name, (u64)(1000000007ull * i), -(i32)(i & 0xFFFF), "done", (u32)i);
    FmtArgs args = list.args();
    u64 n = format_text_ex(out, sizeof(out), "load % took % us (delta %), state %, frame %", &args, nullptr);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
    i++;
  }
}
BENCHMARK(BM_FormatTextEx);

void BM_Snprintf(benchmark::State& state) {
  char out[256];
  u64 i = 0;
  for (auto _ : state) {
    const char* name = kNames[i & 3];
    // Must stay in step with the arguments and wording in BM_FormatTextEx and same_output, or the
    // two timings cover different texts.
    int n = snprintf(out, sizeof(out), "load %s took %" PRIu64 " us (delta %d), state %s, frame %u", name, (u64)(1000000007ull * i),
                     -(i32)(i & 0xFFFF), "done", (u32)i);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
    i++;
  }
}
BENCHMARK(BM_Snprintf);

// Keeps the time per call of each run so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Zero means the case has not run; main prints the ratio only when both are above zero.
  double ours_ns = 0, theirs_ns = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions, mean, median and similar rows arrive here too, and would overwrite the
      // measured time.
      if (r.run_type != Run::RT_Iteration) continue;
      double ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("FormatTextEx") != std::string::npos) ours_ns = ns;
      if (r.benchmark_name().find("Snprintf") != std::string::npos) theirs_ns = ns;
    }
  }
};

// Both produce the same text before anything is timed.
bool same_output() {
  char a[256], b[256];
  // Covers each name 250 times and deltas from 0 down to -999.
  for (u64 i = 0; i < 1000; i++) {
    FmtArgList<const char*, u64, i32, const char*, u32> list(kNames[i & 3], (u64)(1000000007ull * i), -(i32)(i & 0xFFFF), "done", (u32)i);
    FmtArgs args = list.args();
    format_text_ex(a, sizeof(a), "load % took % us (delta %), state %, frame %", &args, nullptr);
    snprintf(b, sizeof(b), "load %s took %" PRIu64 " us (delta %d), state %s, frame %u", kNames[i & 3], (u64)(1000000007ull * i),
             -(i32)(i & 0xFFFF), "done", (u32)i);
    if (strcmp(a, b) != 0) {
      fprintf(stderr, "outputs differ:\n  %s\n  %s\n", a, b);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_output()) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Their time over ours: 100 ns against 50 ns prints 2.00x.
  if (reporter.ours_ns > 0 && reporter.theirs_ns > 0)
    printf("format_text_ex vs snprintf (same output): %.2fx as fast (%.1f ns vs %.1f ns per call)\n",
           reporter.theirs_ns / reporter.ours_ns, reporter.ours_ns, reporter.theirs_ns);
  return 0;
}
