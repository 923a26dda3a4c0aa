// Sending 64-byte records into the host channel from 1 and 8 threads at once, beside the same
// appends into one buffer under a mutex. Each round the threads wait at a start line, send 4,096
// records each and the round's time runs from the start to the last thread's end; the buffer is
// flushed between rounds, outside the time (the flush closes the gaps between the senders'
// stretches; its time per record is printed beside). The ratio table at the end is the mutex's
// time over the channel's (above 1 = the channel is faster), also with the flush counted in.
#include <benchmark/benchmark.h>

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
// release to the last one's end.
template <typename F>
static double timed_round(u32 threads, F work) {
  std::atomic<u32> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<std::chrono::steady_clock::time_point> ends(threads);
  for (u32 t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {}
      work(t);
      ends[t] = std::chrono::steady_clock::now();
    });
  while (ready.load() != threads) {}
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  auto last = start;
  for (auto& e : ends) last = e > last ? e : last;
  return std::chrono::duration<double>(last - start).count();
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
  for (auto _ : state) {
    std::atomic<u64> failed{0};
    double s = timed_round(threads, [&](u32) {
      for (u32 i = 0; i < kRecords; i++)
        if (!host_channel_send(channel, kTag, payload, 64, nullptr, 0, 0, 0)) failed.fetch_add(1);
    });
    state.SetIterationTime(s);
    refused += failed.load();
    auto t0 = std::chrono::steady_clock::now();
    host_channel_flush(channel);
    flush_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  host_channel_destroy(channel);
  state.counters["refused"] = (double)refused;
  state.counters["flush_ns_per_rec"] = flush_s * 1e9 / ((double)state.iterations() * threads * kRecords);
  state.SetItemsProcessed(state.iterations() * threads * kRecords);
}
BENCHMARK(BM_Send_Channel)->Arg(1)->Arg(8)->UseManualTime();

static void BM_Send_Mutex(benchmark::State& state) {
  u32 threads = (u32)state.range(0);
  std::vector<u8> buffer(8u << 20);
  u64 cursor = 0;
  std::mutex lock;
  u8 payload[64] = {1, 2, 3};
  for (auto _ : state) {
    double s = timed_round(threads, [&](u32) {
      for (u32 i = 0; i < kRecords; i++) {
        u8 record[HOST_RECORD_HEADER + 64] = {};
        u32 header[6] = {kTag, 0, 0, 64, 0, 0};
        memcpy(record, header, sizeof(header));
        memcpy(record + HOST_RECORD_HEADER, payload, 64);
        std::lock_guard<std::mutex> g(lock);
        memcpy(buffer.data() + cursor, record, sizeof(record));
        cursor += sizeof(record);
      }
    });
    state.SetIterationTime(s);
    cursor = 0;
  }
  state.SetItemsProcessed(state.iterations() * threads * kRecords);
}
BENCHMARK(BM_Send_Mutex)->Arg(1)->Arg(8)->UseManualTime();

// Prints the channel-to-mutex ratio per thread count after the usual table.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> channel, mutex, flush;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      std::string threads = slash == std::string::npos ? "" : name.substr(slash + 1);
      threads = threads.substr(0, threads.find('/'));
      if (name.rfind("BM_Send_Channel", 0) == 0) {
        channel[threads] = r.GetAdjustedRealTime();
        auto f = r.counters.find("flush_ns_per_rec");
        flush[threads] = f == r.counters.end() ? 0.0 : (double)f->second;
      }
      if (name.rfind("BM_Send_Mutex", 0) == 0) mutex[threads] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-8s %14s %14s %8s %14s %12s\n", "threads", "channel ns/rec", "mutex ns/rec", "ratio", "flush ns/rec",
           "with flush");
    for (const auto& [threads, t] : channel) {
      auto it = mutex.find(threads);
      if (it == mutex.end()) continue;
      double per = 1.0 / ((double)kRecords * std::stoi(threads));
      double f = flush[threads];
      printf("%-8s %14.1f %14.1f %8.2f %14.2f %12.2f\n", threads.c_str(), t * per, it->second * per, it->second / t, f,
             it->second * per / (t * per + f));
    }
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
