// The QUIC containers beside the standard ones on the same keys and ranges, and the cost of one
// acknowledged packet through each congestion controller. Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/base/base_arena.h"
#include "lib/quic/map/quic_map.h"
#include "lib/quic/ranges/quic_range_set.h"
#include "lib/quic/recovery/net_recovery.h"

namespace {

// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
// bytes at alignment 64 become 128. Zeroing covers just the bytes asked for and is skipped when
// the allocation fails, so a null result goes back to the caller untouched.
void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align, (size + align - 1) / align * align);
  if (p && zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
// The hooks ignore their first argument, so no context has to be set; the empty initializer leaves
// it zero.
Allocator heap_allocator() {
  Allocator a = {};
  a.alloc = heap_alloc;
  a.free = heap_free;
  return a;
}

constexpr u32 KEYS = 4096;

// Stream-id-like keys (a step of 4) and connection-id hashes (random), half of the finds missing.
std::vector<u64> make_keys(bool random, u32 n = KEYS) {
  // The first n keys get stored and the second n never do, which is what makes half of the finds
  // miss. With n = 24 and stream ids, 0 to 92 are stored and 96 to 188 are looked up in vain.
  std::vector<u64> keys(2 * n);
  Pcg32 rng;
  // Fixed seed arguments give both containers the same keys on every run.
  pcg32_seed(&rng, 5, random);
  for (u32 i = 0; i < 2 * n; i++)
    keys[i] = random ? ((u64)pcg32_next(&rng) << 32 | pcg32_next(&rng)) : 4ull * i;
  return keys;
}

// Args: key kind (0 stream ids, 1 random), number of stored keys.
void BM_QuicMapFind(benchmark::State& state) {
  u32 n = (u32)state.range(1);
  std::vector<u64> keys = make_keys(state.range(0), n);
  Allocator a = heap_allocator();
  QuicMap map;
  quic_map_init(&map, &a, 64);
  // The map holds pointers into keys, so the vector must not be resized while the map is in use.
  for (u32 i = 0; i < n; i++) quic_map_put(&map, keys[i], &keys[i]);
  u64 found = 0;
  for (auto _ : state)
    for (u64 k : keys) found += quic_map_find(&map, k) != nullptr;
  benchmark::DoNotOptimize(found);
  // One iteration looks up all 2 * n keys, so the item rate is per find, hit or miss.
  state.SetItemsProcessed(state.iterations() * keys.size());
  quic_map_free(&map);
}
BENCHMARK(BM_QuicMapFind)->Args({0, 24})->Args({1, 24})->Args({0, KEYS})->Args({1, KEYS});

void BM_StdMapFind(benchmark::State& state) {
  u32 n = (u32)state.range(1);
  std::vector<u64> keys = make_keys(state.range(0), n);
  std::unordered_map<u64, void*> map;
  for (u32 i = 0; i < n; i++) map[keys[i]] = &keys[i];
  u64 found = 0;
  for (auto _ : state)
    for (u64 k : keys) found += map.find(k) != map.end();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_StdMapFind)->Args({0, 24})->Args({1, 24})->Args({0, KEYS})->Args({1, KEYS});

// Every iteration starts and ends with an empty map: 4096 puts, then removal in the same order.
void BM_QuicMapPutRemove(benchmark::State& state) {
  std::vector<u64> keys = make_keys(true);
  Allocator a = heap_allocator();
  QuicMap map;
  quic_map_init(&map, &a, 64);
  for (auto _ : state) {
    for (u32 i = 0; i < KEYS; i++) quic_map_put(&map, keys[i], &keys[i]);
    for (u32 i = 0; i < KEYS; i++) quic_map_remove(&map, keys[i]);
  }
  state.SetItemsProcessed(state.iterations() * 2 * KEYS);
  quic_map_free(&map);
}
BENCHMARK(BM_QuicMapPutRemove);

void BM_StdMapPutRemove(benchmark::State& state) {
  std::vector<u64> keys = make_keys(true);
  std::unordered_map<u64, void*> map;
  // Buckets for all the keys are set aside before the timing, so the loop does not rehash.
  map.reserve(KEYS);
  for (auto _ : state) {
    for (u32 i = 0; i < KEYS; i++) map[keys[i]] = &keys[i];
    for (u32 i = 0; i < KEYS; i++) map.erase(keys[i]);
  }
  state.SetItemsProcessed(state.iterations() * 2 * KEYS);
}
BENCHMARK(BM_StdMapPutRemove);

// Range adds: arg 0 in order (packet numbers arriving one by one), arg 1 with gaps (every third
// number missing, then filled).
void BM_RangeSetAdd(benchmark::State& state) {
  Allocator a = heap_allocator();
  for (auto _ : state) {
    // The set is built and freed inside the timed loop, so its allocations count, just as node
    // allocation and destruction count in BM_StdSetAdd.
    QuicRangeSet set = {};
    set.allocator = &a;
    if (state.range(0) == 0) {
      for (u64 i = 0; i < 4096; i++) quic_range_set_add(&set, i, i + 1);
    } else {
      // Numbers 1, 2, 4, 5, 7, 8 and so on go in first (2730 adds), then 0, 3, 6 and so on fill
      // the holes (1366 adds). That makes 4096 adds, the same as the in-order case, so one item
      // count serves both.
      for (u64 i = 0; i < 4096; i++)
        if (i % 3) quic_range_set_add(&set, i, i + 1);
      for (u64 i = 0; i < 4096; i += 3) quic_range_set_add(&set, i, i + 1);
    }
    benchmark::DoNotOptimize(set.count);
    quic_range_set_free(&set);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_RangeSetAdd)->Arg(0)->Arg(1);

void BM_StdSetAdd(benchmark::State& state) {
  for (auto _ : state) {
    std::set<u64> set;
    if (state.range(0) == 0) {
      for (u64 i = 0; i < 4096; i++) set.insert(i);
    } else {
      for (u64 i = 0; i < 4096; i++)
        if (i % 3) set.insert(i);
      for (u64 i = 0; i < 4096; i += 3) set.insert(i);
    }
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_StdSetAdd)->Arg(0)->Arg(1);

// One acknowledged packet: congestion_on_packet_acked then congestion_on_ack_event.
void BM_AckedPacket(benchmark::State& state) {
  u32 algorithm = (u32)state.range(0);
  NetRecovery r;
  recovery_init(&r, 1200, 2500000, 0, 25000);
  // CONGESTION_RATE keeps the controller that recovery_init has set up; the other two replace it
  // here, so this has to come after recovery_init.
  if (algorithm != CONGESTION_RATE) congestion_init(&r.cc, algorithm, 1200, 0, 0);
  r.rtt.smoothed_rtt = 50000;
  u64 now = 1000000, number = 0;
  for (auto _ : state) {
    NetSentPacket p = {};
    p.number = ++number;
    p.size = 1200;
    p.send_time = now;
    recovery_on_sent(&r, &p, now);
    // One 1200-byte packet leaves every 480 time units. Its acknowledgment is dated 50000 after
    // the advanced clock, so a packet sent at 1000000 is acknowledged at 1050480, close to the
    // smoothed_rtt set above.
    now += 480;
    recovery_reset_rate_sample(&r);
    congestion_on_packet_acked(&r.cc, &r.rtt, &p, now + 50000);
    congestion_on_ack_event(&r.cc, &r.rtt, now + 50000, now + 50000, 50000, p.queue_bytes, 25000);
    // No packet is ever reported lost here, so the window is capped by hand to keep it from
    // growing without end over a long run.
    if (r.cc.window > 50000000) r.cc.window = 50000000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckedPacket)->Arg(CONGESTION_CUBIC)->Arg(CONGESTION_NEWRENO)->Arg(CONGESTION_RATE);

// Prints as the console reporter does and also keeps each run's time by benchmark name, for main
// to compare afterwards. A later run with the same name overwrites the earlier one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // Prints a ratio only if both benchmarks ran, so a filtered run skips the rest. Above 1 means
  // our container took less time: 30 ns against 20 ns prints 1.50.
  auto ratio = [&](const char* label, const char* theirs, const char* ours) {
    if (t.count(theirs) && t.count(ours)) printf("ratio %s: %.2f (std / ours)\n", label, t[theirs] / t[ours]);
  };
  // These strings must match the argument part of the names the library builds from Args, such as
  // BM_StdMapFind/0/24. The label skips the first two characters to show just the count, 24.
  for (const char* arg : {"0/24", "1/24", "0/4096", "1/4096"}) {
    std::string label = std::string("map find (") + (arg[0] == '0' ? "stream ids" : "random keys") + ", " +
                        (arg + 2) + " stored, half the finds missing)";
    ratio(label.c_str(), (std::string("BM_StdMapFind/") + arg).c_str(), (std::string("BM_QuicMapFind/") + arg).c_str());
  }
  ratio("map put+remove", "BM_StdMapPutRemove", "BM_QuicMapPutRemove");
  ratio("range adds in order", "BM_StdSetAdd/0", "BM_RangeSetAdd/0");
  ratio("range adds with gaps", "BM_StdSetAdd/1", "BM_RangeSetAdd/1");
  // The order must follow the numeric values of the CONGESTION_ constants, since the argument in
  // the benchmark name is used as the index.
  const char* names[] = {"cubic", "newreno", "rate"};
  for (int a = 0; a < 3; a++) {
    std::string key = "BM_AckedPacket/" + std::to_string(a);
    if (t.count(key)) printf("ns per acknowledged packet, %s: %.1f\n", names[a], t[key]);
  }
  benchmark::Shutdown();
  return 0;
}
