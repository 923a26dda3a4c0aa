// Entry point of the crypto benchmarks. Benchmarks come in pairs named "<Name>_Ours/<arg>" and
// "<Name>_OpenSsl/<arg>"; after the run a table gives each pair's speed ratio.
//
// The paths of a processor without AVX-512 IFMA (x86-64-v3: MULX and ADX) are measured on one that
// has it by hiding IFMA from both sides: QX_BENCH_CRYPTO_NO_IFMA=1 for ours (the benchmarks run on
// the main thread) and OPENSSL_ia32cap=:~0x200000 for OpenSSL's, which it reads when it loads.
#include <stdlib.h>

#include "bench_openssl_pairs.h"
#include "lib/crypto/crypto_random.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (getenv("QX_BENCH_CRYPTO_NO_IFMA")) crypto_cpu_features_set(crypto_cpu_features_probe() & ~CRYPTO_CPU_IFMA);
  OpenSslPairReporter reporter("pair", 40, 1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
