// The physics benchmarks' lane harness: `lanes` threads, each with its lane context, step one
// world together; lane 0 builds it (`build`, returning the world) at the first run. After `settle`
// steps every benchmark iteration times `timed` steps and reports the time per step. `finish`
// receives the world after the threads have joined, while the lane contexts still exist, and
// destroys it. Lanes wait for orders (a step count, or the stop word) sleeping, so the waiting
// thread takes no processor from them. Returns the mean milliseconds per step (also the counter
// "ms_per_step"); `step_ms`, when given, receives every timed step's milliseconds as lane 0 saw
// them; `stage_ms`, when given (PHYS_TIME_COUNT values), receives the sum over the timed steps of
// the step's own stage times (physics_world_get_step_times).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/physics/physics.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

template <typename Build, typename Finish>
inline f64 bench_physics_on_lanes(benchmark::State& state, u32 lanes, f32 dt, i64 settle, i64 timed, Build build,
                                  Finish finish, std::vector<f64>* step_ms = nullptr, f64* stage_ms = nullptr) {
  PhysicsWorld* w = nullptr;
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 256ull << 20, 64ull << 10);
  std::atomic<u32> order{0}, done{0};
  std::atomic<i64> steps_wanted{0};
  std::atomic<bool> timing{false};
  auto lane_body = [&](u32 lane) {
    u32 seen = 0;
    for (;;) {
      order.wait(seen);
      seen = order.load();
      i64 n = steps_wanted.load();
      if (n < 0) return;
      if (lane == 0 && !w) w = build();
      lane_sync(tctx_get());
      bool stamp = lane == 0 && step_ms && timing.load();
      for (i64 i = 0; i < n; ++i) {
        u64 t0 = stamp ? os_time_ns() : 0;
        physics_step_dt(w, dt);
        if (stamp) step_ms->push_back((f64)(os_time_ns() - t0) / 1e6);
        if (lane == 0 && stage_ms && timing.load()) {
          const f64* st = physics_world_get_step_times(w);
          for (u32 k = 0; k < PHYS_TIME_COUNT; ++k) stage_ms[k] += st[k];
        }
      }
      lane_sync(tctx_get());
      if (lane == 0) {
        done++;
        done.notify_all();
      }
    }
  };
  std::vector<std::thread> threads;
  for (u32 i = 0; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      lane_body(i);
      tctx_set_current(nullptr);
    });
  auto run = [&](i64 n) {
    u32 d = done.load();
    steps_wanted = n;
    order++;
    order.notify_all();
    done.wait(d);
  };
  run(settle);
  timing = true;
  f64 total = 0;
  u64 steps = 0;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    run(timed);
    f64 elapsed = (f64)(os_time_ns() - t0) / 1e9;
    state.SetIterationTime(elapsed / (f64)timed);
    total += elapsed;
    steps += (u64)timed;
  }
  steps_wanted = -1;
  order++;
  order.notify_all();
  for (auto& t : threads) t.join();
  f64 ms = steps ? total * 1e3 / (f64)steps : 0;
  state.counters["ms_per_step"] = ms;
  finish(w);
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
  return ms;
}
