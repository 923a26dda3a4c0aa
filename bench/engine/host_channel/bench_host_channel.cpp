// Sending 64-byte records into the host channel from 1 and 8 threads at once, beside the same
// appends into one buffer under a mutex. Each round the threads wait at a start line, send 4,096
// records each and the round's time runs from the start to the last thread's end; the buffer is
// flushed between rounds, outside the time (the flush closes the gaps between the senders'
// stretches; its time per record is printed beside). The ratio table at the end is the mutex's
// time over the channel's (above 1 = the channel is faster), also with the flush counted in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/host_channel/host_channel.h"

static constexpr u32 kRecords = 4096;  // per thread and round
static constexpr u32 kTag = 7;

static void discard_sink(const void*, u32, void*) {}

// Runs `work(thread)` on `threads` threads released together; returns the seconds from the
// release to the last one's end. `own` receives the longest time one thread took from its own
// start to its end: on a busy machine threads start late, and this part still shows what the
// sends cost while they run together.
template <typename F>
static double timed_round(u32 threads, F work, double* own) {
  std::atomic<u32> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<std::chrono::steady_clock::time_point> starts(threads), ends(threads);
  for (u32 t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {}
      starts[t] = std::chrono::steady_clock::now();
      work(t);
      ends[t] = std::chrono::steady_clock::now();
    });
  while (ready.load() != threads) {}
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  auto last = start;
  *own = 0;
  for (u32 t = 0; t < threads; t++) {
    last = ends[t] > last ? ends[t] : last;
    double d = std::chrono::duration<double>(ends[t] - starts[t]).count();
    *own = d > *own ? d : *own;
  }
  return std::chrono::duration<double>(last - start).count();
}

// The median of the rounds' longest own times, per record of all threads.
static double own_ns_per_record(std::vector<double>& own, u32 threads) {
  std::sort(own.begin(), own.end());
  return own.empty() ? 0.0 : own[own.size() / 2] * 1e9 / ((double)threads * kRecords);
}

static void BM_Send_Channel(benchmark::State& state) {
  u32 threads = (u32)state.range(0);
  static HostMessageEntry entry = {kTag, 64, 0};
  HostChannelSettings settings = {};
  settings.outbound_size = 8u << 20;
  settings.schema_hash = 1;
  settings.entries = &entry;
  settings.entry_count = 1;
  settings.sink = discard_sink;
  HostChannel* channel = host_channel_create(&settings);
  u8 payload[64] = {1, 2, 3};
  u64 refused = 0;
  f64 flush_s = 0;
  std::vector<double> own;
  for (auto _ : state) {
    std::atomic<u64> failed{0};
    double o;
    double s = timed_round(
        threads,
        [&](u32) {
          for (u32 i = 0; i < kRecords; i++)
            if (!host_channel_send(channel, kTag, payload, 64, nullptr, 0, 0, 0)) failed.fetch_add(1);
        },
        &o);
    own.push_back(o);
    state.SetIterationTime(s);
    refused += failed.load();
    auto t0 = std::chrono::steady_clock::now();
    host_channel_flush(channel);
    flush_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  host_channel_destroy(channel);
  state.counters["refused"] = (double)refused;
  state.counters["flush_ns_per_rec"] = flush_s * 1e9 / ((double)state.iterations() * threads * kRecords);
  state.counters["own_ns_per_rec"] = own_ns_per_record(own, threads);
  state.SetItemsProcessed(state.iterations() * threads * kRecords);
}
BENCHMARK(BM_Send_Channel)->Arg(1)->Arg(8)->UseManualTime();

static void BM_Send_Mutex(benchmark::State& state) {
  u32 threads = (u32)state.range(0);
  std::vector<u8> buffer(8u << 20);
  u64 cursor = 0;
  std::mutex lock;
  u8 payload[64] = {1, 2, 3};
  std::vector<double> own;
  for (auto _ : state) {
    double o;
    double s = timed_round(
        threads,
        [&](u32) {
          for (u32 i = 0; i < kRecords; i++) {
            u8 record[HOST_RECORD_HEADER + 64] = {};
            u32 header[6] = {kTag, 0, 0, 64, 0, 0};
            memcpy(record, header, sizeof(header));
            memcpy(record + HOST_RECORD_HEADER, payload, 64);
            std::lock_guard<std::mutex> g(lock);
            memcpy(buffer.data() + cursor, record, sizeof(record));
            cursor += sizeof(record);
          }
        },
        &o);
    own.push_back(o);
    state.SetIterationTime(s);
    cursor = 0;
  }
  state.counters["own_ns_per_rec"] = own_ns_per_record(own, threads);
  state.SetItemsProcessed(state.iterations() * threads * kRecords);
}
BENCHMARK(BM_Send_Mutex)->Arg(1)->Arg(8)->UseManualTime();

// Prints the channel-to-mutex ratio per thread count after the usual table.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> channel, mutex, flush, channel_own, mutex_own;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      std::string threads = slash == std::string::npos ? "" : name.substr(slash + 1);
      threads = threads.substr(0, threads.find('/'));
      auto counter = [&](const char* key) {
        auto f = r.counters.find(key);
        return f == r.counters.end() ? 0.0 : (double)f->second;
      };
      if (name.rfind("BM_Send_Channel", 0) == 0) {
        channel[threads] = r.GetAdjustedRealTime();
        flush[threads] = counter("flush_ns_per_rec");
        channel_own[threads] = counter("own_ns_per_rec");
      }
      if (name.rfind("BM_Send_Mutex", 0) == 0) {
        mutex[threads] = r.GetAdjustedRealTime();
        mutex_own[threads] = counter("own_ns_per_rec");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-8s %14s %14s %8s %14s %12s %10s\n", "threads", "channel ns/rec", "mutex ns/rec", "ratio", "flush ns/rec",
           "with flush", "own times");
    for (const auto& [threads, t] : channel) {
      auto it = mutex.find(threads);
      if (it == mutex.end()) continue;
      double per = 1.0 / ((double)kRecords * std::stoi(threads));
      double f = flush[threads];
      double own = channel_own[threads] > 0 ? mutex_own[threads] / channel_own[threads] : 0.0;
      printf("%-8s %14.1f %14.1f %8.2f %14.2f %12.2f %10.2f\n", threads.c_str(), t * per, it->second * per,
             it->second / t, f, it->second * per / (t * per + f), own);
    }
    printf("own times: the ratio of the median longest time one thread took from its own start\n");
    printf("goal: ratio >= 2 at 8 threads\n");
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
