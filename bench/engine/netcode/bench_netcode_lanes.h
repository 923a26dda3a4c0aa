// Lanes for the netcode benches: fn(lane, ctx) on `lanes` threads, each a lane of one group (the
// caller is lane 0), every lane with a temporary arena of `temp_reserve` bytes.
#pragma once

#include <thread>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

template <typename F>
void bench_on_lanes(u32 lanes, u64 temp_reserve, F fn) {
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, temp_reserve, 64ull << 10);
  auto work = [&](u32 lane) {
    tctx_set_current(&ctx[lane]);
    fn(lane, &ctx[lane]);
    tctx_set_current(nullptr);
  };
  std::vector<std::thread> threads;
  for (u32 l = 1; l < lanes; ++l) threads.emplace_back(work, l);
  ThreadContext* before = tctx_get();
  work(0);
  tctx_set_current(before);
  for (auto& t : threads) t.join();
  for (u32 i = 0; i < lanes; ++i) arena_destroy(ctx[i].temp[0]), arena_destroy(ctx[i].temp[1]);
  delete group;
}
