// Checksums and digests beside the outside libraries that do the same job: CRC-32 beside zlib's
// crc32, SHA-512 and MD5 beside OpenSSL. Prints the throughput ratios (ours / theirs) first, then
// runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "lib/codec/codec_checksum.h"

// Runs each checksum or digest and its library counterpart over the same pseudo-random bytes.
// Small adapters give them the one DigestFn signature and return a value taken from the result,
// which the callers consume so the work is not optimized away. The 1 MiB buffer is filled once
// from a fixed start value and read from its beginning, so no tested size may exceed it. main
// prints the ratios from rate first, then runs the registered cases.
static std::vector<u8>& bench_data() {
  static std::vector<u8> data = [] {
    std::vector<u8> v(1 << 20);
    u32 x = 1;
    for (auto& b : v) b = (u8)((x = x * 1664525u + 1013904223u) >> 24);
    return v;
  }();
  return data;
}

static u32 ours_crc(const u8* p, size_t n) { return crc32(0u, (const void*)p, (u64)n); }
static u32 zlib_crc(const u8* p, size_t n) {
  // The pointer's type selects zlib's overload, apart from the codec's own crc32 that ours_crc
  // calls.
  uLong (*f)(uLong, const Bytef*, uInt) = ::crc32;
  return (u32)f(0, p, (uInt)n);
}
static u32 ours_sha512(const u8* p, size_t n) {
  u8 d[64];
  sha512(d, p, n);
  return d[0];
}
static u32 ossl_sha512(const u8* p, size_t n) {
  u8 d[64];
  unsigned len;
  EVP_Digest(p, n, d, &len, EVP_sha512(), nullptr);
  return d[0];
}
static u32 ours_md5(const u8* p, size_t n) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, p, n);
  u8 d[16];
  md5_final(&ctx, d);
  return d[0];
}
static u32 ossl_md5(const u8* p, size_t n) {
  u8 d[16];
  unsigned len;
  EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
  return d[0];
}

typedef u32 (*DigestFn)(const u8*, size_t);

static void run(benchmark::State& state, DigestFn fn) {
  const u8* p = bench_data().data();
  size_t n = (size_t)state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(fn(p, n));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// The capture name and size form the case name: crc32_ours at 64 bytes is run/crc32_ours/64.
#define CODEC_BENCH(name, fn) BENCHMARK_CAPTURE(run, name, fn)->Arg(64)->Arg(4096)->Arg(1 << 20)
CODEC_BENCH(crc32_ours, ours_crc);
CODEC_BENCH(crc32_zlib, zlib_crc);
CODEC_BENCH(sha512_ours, ours_sha512);
CODEC_BENCH(sha512_openssl, ossl_sha512);
CODEC_BENCH(md5_ours, ours_md5);
CODEC_BENCH(md5_openssl, ossl_md5);

// Bytes per second of fn over n bytes, timed for about 0.2 s.
static double rate(DigestFn fn, size_t n) {
  const u8* p = bench_data().data();
  // Volatile, so the compiler has to keep each addition and the result it needs.
  volatile u32 sink = 0;
  u64 rounds = 0, bytes = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < 0.2) {
    // Batches of 64 keep the clock's cost small for short inputs. At 1 MiB a batch covers 64 MiB,
    // so the last one can run well past 0.2 s.
    for (int i = 0; i < 64; i++) sink = sink + fn(p, n);
    rounds += 64;
    bytes += 64 * n;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (void)rounds;
  return (double)bytes / elapsed;
}

int main(int argc, char** argv) {
  struct Pair { const char* name; DigestFn ours, theirs; const char* who; };
  const Pair pairs[] = {{"crc32", ours_crc, zlib_crc, "zlib"},
                        {"sha512", ours_sha512, ossl_sha512, "OpenSSL"},
                        {"md5", ours_md5, ossl_md5, "OpenSSL"}};
  for (const Pair& pair : pairs)
    for (size_t n : {(size_t)64, (size_t)4096, (size_t)1 << 20}) {
      double a = rate(pair.ours, n), b = rate(pair.theirs, n);
      // Ratios above 1 mean ours is faster: 600 against 400 MB/s gives 1.50.
      printf("%-7s %8zu B: ours %8.1f MB/s, %-7s %8.1f MB/s, ratio %.2f\n", pair.name, n, a / 1e6, pair.who, b / 1e6,
             a / b);
    }
  fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
