// Loading throughput of the asset pipeline on 8 lanes (10,000 small blobs and 100 large ones),
// beside a plain open/read/close loop over the same files, with the worst frame time seen while
// loading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_system.h"
#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"

namespace {

// Both benchmarks read the same set of files, which files() writes on its first call before making
// their folder the working one, so the relative paths work for either. The pipeline run requests
// every file, then drives LanePool frames until no load is in flight; the calling thread is lane 0
// and the other lanes wait at a barrier between frames. The plain loop reads the files one by one
// on the calling thread.
constexpr u32 kSmall = 10000;
constexpr u32 kSmallSize = 512;
constexpr u32 kLarge = 100;
constexpr u32 kLargeSize = 1 << 20;
constexpr u32 kLanes = 8;

struct Files {
  std::string dir;
  std::vector<std::string> paths;  // relative to dir
  u64 bytes = 0;
};

void write_blob(const std::string& path, u32 size) {
  std::string b(size, '\x5a');
  BlobAssetHeader h{};
  blob_header_fill(&h, "BenchBlob", size);
  memcpy(b.data(), &h, sizeof(h));
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || write(fd, b.data(), b.size()) != (ssize_t)b.size()) abort();
  close(fd);
}

// The files, made once in a temporary folder that becomes the working folder.
Files& files() {
  static Files f;
  // A filled dir marks the files as made, so the second benchmark reuses them.
  if (!f.dir.empty()) return f;
  char tmpl[] = "/tmp/qx_asset_bench_XXXXXX";
  f.dir = mkdtemp(tmpl);
  if (chdir(f.dir.c_str()) != 0) abort();
  std::filesystem::create_directories("cooked/s");
  std::filesystem::create_directories("cooked/l");
  for (u32 i = 0; i < kSmall; ++i) {
    f.paths.push_back("cooked/s/" + std::to_string(i) + ".qxa");
    write_blob(f.paths.back(), kSmallSize);
    f.bytes += kSmallSize;
  }
  for (u32 i = 0; i < kLarge; ++i) {
    f.paths.push_back("cooked/l/" + std::to_string(i) + ".qxa");
    write_blob(f.paths.back(), kLargeSize);
    f.bytes += kLargeSize;
  }
  return f;
}

// Lane threads that stay up between frames.
struct LanePool {
  explicit LanePool(u32 n) : n(n), group{} {
    for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, &group, nullptr, MB(256), KB(64));
    // The constructing thread becomes lane 0, so only n - 1 threads are started and frame() must
    // be called from this thread.
    tctx_set_current(&ctx[0]);
    for (u32 i = 1; i < n; ++i) {
      threads.emplace_back([this, i] {
        tctx_set_current(&ctx[i]);
        for (;;) {
          lane_group_sync(&group, this->n);
          if (stop.load()) break;
          body(i);
        }
      });
    }
  }
  ~LanePool() {
    // Set before the barrier, so the released workers see it and leave instead of starting another
    // frame; only then can they be joined.
    stop = true;
    lane_group_sync(&group, n);
    for (std::thread& t : threads) t.join();
  }
  void body(u32 lane) {
    asset_load_step(system, lane);
    // Every lane must finish its load step before lane 0 commits, and the second barrier holds
    // them all until the commit is done.
    lane_group_sync(&group, n);
    if (lane == 0) asset_commit(system, n);
    lane_group_sync(&group, n);
    tctx_reset_temp();
  }
  void frame() {
    // Meets the workers at the barrier where they wait between frames, which sets them going on
    // body().
    lane_group_sync(&group, n);
    body(0);
  }
  u32 n;
  LaneGroup group;
  ThreadContext ctx[kLanes];
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  // Must be set before the first frame, as every lane uses it in body().
  AssetSystem* system = nullptr;
};

void BM_AssetLoad8Lanes(benchmark::State& state) {
  Files& f = files();
  LanePool pool(kLanes);
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 1;
  d.reserve_size = MB(256);
  d.lane_reserve_size = MB(512);
  pool.system = asset_system_create(&d);
  std::vector<u64> handles(f.paths.size());
  double worst_ms = 0;
  u64 frames = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < f.paths.size(); ++i) {
      AssetLoadDesc load{};
      load.path = f.paths[i].c_str();
      handles[i] = asset_load(pool.system, &load);
    }
    do {
      u64 t0 = os_time_ns();
      pool.frame();
      double ms = os_ns_to_ms(os_elapsed_ns(os_time_ns(), t0));
      if (ms > worst_ms) worst_ms = ms;
      ++frames;
    } while (asset_loads_in_flight(pool.system));
    // The ready check and the unloads are kept out of the measured time; unloading makes the next
    // iteration load everything again.
    state.PauseTiming();
    for (u64 h : handles) {
      if (!asset_is_ready(pool.system, h)) state.SkipWithError("an asset did not load");
      asset_unload(pool.system, h);
    }
    state.ResumeTiming();
  }
  // One pass covers 10,000 * 512 + 100 * 1,048,576 = 109,977,600 bytes.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.bytes);
  state.counters["worst_frame_ms"] = worst_ms;
  state.counters["frames_per_load"] = (double)frames / (double)state.iterations();
}

void BM_PlainReadLoop(benchmark::State& state) {
  Files& f = files();
  // As large as the biggest file, so one read call can take in any of them.
  std::vector<u8> buf(kLargeSize);
  for (auto _ : state) {
    for (const std::string& p : f.paths) {
      int fd = open(p.c_str(), O_RDONLY);
      ssize_t n = read(fd, buf.data(), buf.size());
      benchmark::DoNotOptimize(n);
      close(fd);
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.bytes);
}

}  // namespace

// Wall time is used because most lanes are other threads, whose work the calling thread's CPU time
// would not show.
BENCHMARK(BM_AssetLoad8Lanes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
