// Entry point of the crypto benchmarks. Benchmarks come in pairs named "<Name>_Ours/<arg>" and
// "<Name>_OpenSsl/<arg>"; after the run a table gives each pair's speed ratio.
#include "bench_openssl_pairs.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OpenSslPairReporter reporter("pair", 40, 1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
