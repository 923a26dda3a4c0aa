// Entry point of the crypto benchmarks. Benchmarks come in pairs named "<Name>_Ours/<arg>" and
// "<Name>_OpenSsl/<arg>"; after the run a table gives each pair's speed ratio (OpenSSL time /
// our time: 1.0 = as fast, above 1 = faster than OpenSSL).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>

namespace {

struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ours, theirs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      double t = r.GetAdjustedRealTime();
      size_t at;
      if ((at = name.find("_Ours")) != std::string::npos) ours[name.substr(0, at) + name.substr(at + 5)] = t;
      if ((at = name.find("_OpenSsl")) != std::string::npos) theirs[name.substr(0, at) + name.substr(at + 8)] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-40s %12s %12s %8s\n", "pair", "ours", "openssl", "ratio");
    for (const auto& [name, t] : ours) {
      auto it = theirs.find(name);
      if (it == theirs.end()) continue;
      printf("%-40s %12.1f %12.1f %8.2f\n", name.c_str(), t, it->second, it->second / t);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
