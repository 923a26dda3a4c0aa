// Gizmo queuing from many lanes: 8 lanes queue 65,536 lines at once (8,192 each, into the scene
// and overlay layers alternately) through gizmos_line, beside the same 48-byte records built the
// same way and pushed into one std::vector behind a std::mutex. Each frame's queues are taken by
// the flush outside the timed part. Microseconds a frame and the ratios printed in one run; goal:
// the queue at least 4x faster. No device is needed (the flush keeps the records on the CPU).
// The same 8 threads serve both sides for the whole run, the sides' frames taken in turns of 20.
// The figures are per frame: the median frame (the goal's figure), the best and the mean. On a
// shared machine a lane that loses its core for a time slice adds milliseconds to that frame
// alone, which the mean carries and the median not.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/gizmos/gizmos.h"
#include "os/core/os_thread_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 LANES = 8, LINES = 65536, PER_LANE = LINES / LANES;

// 8 lanes kept for the whole run, as the job runtime keeps its lanes: each frame they run the
// side's work at once (woken together by a barrier); the seconds of each frame's parallel part
// are appended to the side's list.
struct Lanes {
  std::barrier<> start{LANES + 1}, done{LANES + 1};
  u32 side = 0;  // 0 the gizmo queue, 1 the mutex-guarded vector; 2 ends the lanes
  std::vector<std::thread> threads;

  template <typename Work>
  void begin(Work work) {
    for (u32 l = 0; l < LANES; l++)
      threads.emplace_back([this, work, l] {
        for (;;) {
          start.arrive_and_wait();
          if (side == 2) break;
          work(side, l);
          done.arrive_and_wait();
        }
      });
  }
  template <typename Between>
  void frames(u32 which, u32 count, std::vector<f64>* times, Between between) {
    side = which;
    for (u32 f = 0; f < count; f++) {
      const auto t0 = Clock::now();
      start.arrive_and_wait();
      done.arrive_and_wait();
      times->push_back(std::chrono::duration<f64>(Clock::now() - t0).count());
      between();
    }
  }
  void end() {
    side = 2;
    start.arrive_and_wait();
    for (std::thread& t : threads) t.join();
  }
};

struct FrameFigures {
  f64 median_us, best_us, mean_us;
};
FrameFigures figures(std::vector<f64> t) {
  std::sort(t.begin(), t.end());
  f64 sum = 0;
  for (f64 x : t) sum += x;
  const size_t n = t.size();
  return FrameFigures{(n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2) * 1e6, t[0] * 1e6, sum / (f64)n * 1e6};
}

void BM_QueueLinesFrom8LanesBesideMutexVector(benchmark::State& state) {
  ThreadContext ctx;
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  GizmoInitDesc d = {};
  d.max_line_segments = LINES;
  GizmoSystem* s = gizmos_create(&d);
  const f32 color[4] = {0.2f, 0.6f, 1.0f, 1.0f};
  auto line_of = [](u32 lane, u32 i, f32 a[3], f32 b[3]) {
    a[0] = (f32)lane, a[1] = (f32)i, a[2] = 0.0f;
    b[0] = (f32)lane + 1.0f, b[1] = (f32)i, b[2] = 0.5f;
  };
  std::vector<GizmoSegment> plain;
  plain.reserve(LINES);
  std::mutex mutex;
  std::vector<f64> queue_t, mutex_t;
  u32 kept = 0;
  Lanes lanes;
  lanes.begin([&](u32 side, u32 lane) {
    f32 a[3], b[3];
    if (side == 0)
      for (u32 i = 0; i < PER_LANE; i++) {
        line_of(lane, i, a, b);
        gizmos_line(s, a, b, color, 2.0f, i & 1);
      }
    else
      for (u32 i = 0; i < PER_LANE; i++) {
        line_of(lane, i, a, b);
        GizmoSegment seg;
        memcpy(seg.start, a, 12);
        seg.width = 2.0f;
        memcpy(seg.end, b, 12);
        seg.zero = 0;
        gizmos_linear_color(color, seg.color);
        std::lock_guard<std::mutex> lock(mutex);
        plain.push_back(seg);
      }
  });
  for (auto _ : state) {
    const u32 n = 20;
    lanes.frames(0, n, &queue_t, [&] {
      GizmoFlushDesc fd = {};
      gizmos_flush(s, &fd);
      u32 scene = 0, overlay = 0;
      gizmos_flushed_lines(s, 1, &scene);
      gizmos_flushed_lines(s, 0, &overlay);
      kept = scene + overlay;
    });
    lanes.frames(1, n, &mutex_t, [&] { plain.clear(); });
    f64 queue_s = 0;  // this iteration's frames of the queue
    for (size_t f = queue_t.size() - n; f < queue_t.size(); f++) queue_s += queue_t[f];
    state.SetIterationTime(queue_s);
  }
  lanes.end();
  const FrameFigures q = figures(queue_t), m = figures(mutex_t);
  state.counters["queue_us"] = q.median_us;
  state.counters["mutex_vector_us"] = m.median_us;
  printf("65,536 lines from 8 lanes, median frame of %zu: gizmo queue %.1f us (%u kept), mutex-guarded vector %.1f us; "
         "%.1fx faster (goal: at least 4x)\n",
         queue_t.size(), q.median_us, kept, m.median_us, m.median_us / q.median_us);
  printf("  best frame: %.1f us against %.1f us (%.1fx); mean frame: %.1f us against %.1f us (%.1fx)\n", q.best_us,
         m.best_us, m.best_us / q.best_us, q.mean_us, m.mean_us, m.mean_us / q.mean_us);
}
BENCHMARK(BM_QueueLinesFrom8LanesBesideMutexVector)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
