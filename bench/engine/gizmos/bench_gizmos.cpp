// Gizmo queuing from many lanes: 8 lanes queue 65,536 lines at once (8,192 each, into the scene
// and overlay layers alternately) through gizmos_line, beside the same 48-byte records built the
// same way and pushed into one std::vector behind a std::mutex. Each frame's queues are taken by
// the flush outside the timed part. Microseconds a frame and the ratio printed in one run; goal:
// the queue at least 4x faster. No device is needed (the flush keeps the records on the CPU).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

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

// Runs `work(lane)` on 8 threads for every frame; the seconds of the frames' parallel parts.
template <typename Work, typename Between>
f64 frames_on_lanes(u32 frames, Work work, Between between) {
  std::barrier<> start(LANES + 1), done(LANES + 1);
  bool stop = false;
  std::vector<std::thread> lanes;
  for (u32 l = 0; l < LANES; l++)
    lanes.emplace_back([&, l] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) break;
        work(l);
        done.arrive_and_wait();
      }
    });
  f64 seconds = 0;
  for (u32 f = 0; f < frames; f++) {
    const auto t0 = Clock::now();
    start.arrive_and_wait();
    done.arrive_and_wait();
    seconds += std::chrono::duration<f64>(Clock::now() - t0).count();
    between();
  }
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : lanes) t.join();
  return seconds;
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
  f64 queue_s = 0, mutex_s = 0;
  u32 frames = 0, kept = 0;
  for (auto _ : state) {
    const u32 n = 20;
    queue_s += frames_on_lanes(
        n,
        [&](u32 lane) {
          f32 a[3], b[3];
          for (u32 i = 0; i < PER_LANE; i++) {
            line_of(lane, i, a, b);
            gizmos_line(s, a, b, color, 2.0f, i & 1);
          }
        },
        [&] {
          GizmoFlushDesc fd = {};
          gizmos_flush(s, &fd);
          u32 scene = 0, overlay = 0;
          gizmos_flushed_lines(s, 1, &scene);
          gizmos_flushed_lines(s, 0, &overlay);
          kept = scene + overlay;
        });
    mutex_s += frames_on_lanes(
        n,
        [&](u32 lane) {
          f32 a[3], b[3];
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
        },
        [&] { plain.clear(); });
    frames += n;
    state.SetIterationTime(queue_s);
  }
  const f64 queue_us = queue_s / frames * 1e6, mutex_us = mutex_s / frames * 1e6;
  state.counters["queue_us"] = queue_us;
  state.counters["mutex_vector_us"] = mutex_us;
  printf("65,536 lines from 8 lanes: gizmo queue %.1f us a frame (%u kept), mutex-guarded vector %.1f us; %.1fx faster "
         "(goal: at least 4x)\n",
         queue_us, kept, mutex_us, mutex_us / queue_us);
}
BENCHMARK(BM_QueueLinesFrom8LanesBesideMutexVector)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
