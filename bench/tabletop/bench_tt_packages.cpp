// Table packages: writing a 64 MiB package of 64 one-MiB assets (the writer computing every
// entry's digest) and importing it into an empty asset store (every entry checked against its
// digest and copied into the store, then the whole file's digest), beside OpenSSL's SHA-256 of the
// same 64 MiB. Goal: the import within 1.5x the digest time. Our own SHA-256 of the bytes is
// listed too, to show what one pass of our digest costs here.
#include "tabletop/tabletop.h"

#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// 64 blobs of 1,048,576 bytes make 67,108,864 bytes. import_bench also expects exactly this many
// assets in the store afterwards.
constexpr u32 kAssets = 64;
constexpr u32 kAssetBytes = 1u << 20;
const char kTable[] = "{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"}]}";
const char kManifest[] = "{\"id\":\"local.bench\",\"name\":\"Bench\"}";

// entries holds raw pointers into names, assets and the two constant texts, so neither vector may
// change once the constructor is done, and a Package must not be copied.
struct Package {
  std::vector<u8> assets;  // kAssets blobs of kAssetBytes, back to back
  std::vector<std::string> names;
  std::vector<TtPackageEntry> entries;
  std::vector<u8> file;
  Package() {
    assets.resize((size_t)kAssets * kAssetBytes);
    // A xorshift generator with a fixed seed gives the same bytes in every run. The seed must not
    // be zero, because shifts and xors would keep it zero. The total size is a multiple of 4, so
    // the last memcpy ends exactly at the end.
    u32 x = 0x9E3779B9u;
    for (size_t i = 0; i < assets.size(); i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      memcpy(&assets[i], &x, 4);
    }
    // strlen leaves the terminating zero out of the entry.
    entries.push_back(TtPackageEntry{"manifest.json", 0, nullptr, kManifest, (u32)strlen(kManifest)});
    entries.push_back(TtPackageEntry{"table.json", 0, nullptr, kTable, (u32)strlen(kTable)});
    for (u32 i = 0; i < kAssets; ++i) {
      const u8* blob = &assets[(size_t)i * kAssetBytes];
      names.push_back(std::string("assets/sha256/") + tt_sha256(blob, kAssetBytes).text);
    }
    // A second loop, because c_str() pointers may only be taken once names has stopped growing: a
    // reallocation moves the strings.
    for (u32 i = 0; i < kAssets; ++i)
      entries.push_back(TtPackageEntry{names[i].c_str(), 0, nullptr, &assets[(size_t)i * kAssetBytes], kAssetBytes});
    Arena* a = ARENA_CREATE(MB(128), MB(2));
    Allocator alloc;
    arena_allocator(&alloc, a);
    u32 size = 0;
    u8* bytes = tt_package_write("TTGAME01", entries.data(), (u32)entries.size(), &alloc, &size);
    // The written bytes belong to the arena, so they are copied out before it is destroyed.
    file.assign(bytes, bytes + size);
    arena_destroy(a);
  }
};

// Benchmark functions receive only their State, so they reach main's Package through this pointer.
// It must be set before the benchmarks run.
Package* g_package;

struct Table {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Table() {
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  // The history is fetched from the world, so it is released while the world still exists.
  ~Table() {
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
};

void write_bench(benchmark::State& s) {
  Arena* a = ARENA_CREATE(MB(128), MB(2));
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (auto _ : s) {
    u32 size = 0;
    u8* bytes = tt_package_write("TTGAME01", g_package->entries.data(), (u32)g_package->entries.size(), &alloc, &size);
    benchmark::DoNotOptimize(bytes);
    // Compares lengths only; the contents are not checked against the reference package.
    if (size != g_package->file.size()) s.SkipWithError("size differs");
    // Without the reset packages would pile up: each is a little over 64 MiB, so two already
    // exceed 128 MiB.
    arena_reset(a);
  }
  s.SetBytesProcessed((i64)s.iterations() * (i64)g_package->file.size());
  arena_destroy(a);
}

void import_bench(benchmark::State& s) {
  Table t;
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = ARENA_CREATE(MB(256), MB(2));
  arena_allocator(&store->allocator, store->arena);
  for (auto _ : s) {
    // Emptying the store is not timed. Every import must start from a count of zero, or the check
    // against kAssets below would fail. The table itself is not rebuilt between iterations.
    s.PauseTiming();
    arena_reset(store->arena);
    store->count = 0;
    s.ResumeTiming();
    if (!tt_package_import(t.w, &t.meshes, store, &t.pieces, g_package->file.data(), (u32)g_package->file.size(),
                           TT_IMPORT_TABLE) ||
        store->count != kAssets)
      s.SkipWithError("import failed");
    tctx_reset_temp();
  }
  s.SetBytesProcessed((i64)s.iterations() * (i64)g_package->file.size());
  arena_destroy(store->arena);
  free(store);
}

// The yardstick for the ratios: one digest over the whole package file, including its small header
// part and the two texts.
void openssl_bench(benchmark::State& s) {
  u8 digest[32];
  for (auto _ : s) {
    SHA256(g_package->file.data(), g_package->file.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  s.SetBytesProcessed((i64)s.iterations() * (i64)g_package->file.size());
}

void ours_bench(benchmark::State& s) {
  for (auto _ : s) {
    TtSha256Digest d = tt_sha256(g_package->file.data(), (u32)g_package->file.size());
    benchmark::DoNotOptimize(d);
  }
  s.SetBytesProcessed((i64)s.iterations() * (i64)g_package->file.size());
}

struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // function_name leaves out the "/real_time" suffix that UseRealTime adds to the full name, so
    // main can look up plain names such as "packages/import".
    for (const Run& r : runs) ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(512), KB(64));
  tctx_set_current(&ctx);
  os_log_set_info_to_stderr(1);  // the import's log lines stay off the table of figures
  Package package;
  g_package = &package;
  benchmark::RegisterBenchmark("packages/sha256/openssl", openssl_bench)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("packages/sha256/ours", ours_bench)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("packages/write", write_bench)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("packages/import", import_bench)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double peer = reporter.ns["packages/sha256/openssl"];
  // operator[] yields 0 for a benchmark that was filtered out, so the ratios are skipped when
  // either time is missing.
  if (peer > 0) {
    const char* names[3] = {"sha256/ours", "write", "import"};
    for (const char* n : names) {
      double ours = reporter.ns[std::string("packages/") + n];
      // With OpenSSL at 40 ms, an import of 60 ms prints 1.50x and still meets the goal; 61 ms
      // misses it.
      if (ours > 0)
        printf("RATIO packages %s of %.0f MiB: %.2fx OpenSSL's SHA-256 time%s\n", n,
               (double)package.file.size() / (1 << 20), ours / peer,
               strcmp(n, "import") == 0 ? (ours <= 1.5 * peer ? " (goal <= 1.5x: met)" : " (goal <= 1.5x: missed)")
                                        : "");
    }
  }
  benchmark::Shutdown();
  // The context is detached before its arenas go, so that no current context points at released
  // memory.
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}
