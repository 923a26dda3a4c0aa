// Lanes that outnumber the processors they may run on still cross their barriers and run their
// task graphs.
#include <gtest/gtest.h>

#include <atomic>

#include "os/lanes/lanes_harness.h"
#include "os/lanes/os_lanes.h"
#include "os/lanes/os_tasks.h"

namespace {

// Eight lanes on two processors (one on a one-processor machine) cross many barriers and run
// task graphs with lock-step tasks: they finish, every crossing holds (no lane leaves early), and
// every task runs once (lock-step tasks once per lane) after its dependencies.
TEST(LaneSharedProcessor, EightLanesOnTwoProcessorsCrossBarriersAndRunGraphs) {
  constexpr u32 kLanes = 8, kRounds = 2000, kGraphEvery = 100, kTasks = 256;
  // Two processors, or the one the test may run on (lanes outnumber it all the more).
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  ProcessorPin pin(CPU_COUNT(&allowed) < 2 ? 1 : 2);
  ASSERT_TRUE(pin.pinned);
  struct Run {
    u32 seen[kLanes];
    std::atomic<u32> errors;
    std::atomic<u32> runs[kTasks];
    std::atomic<u32> order_errors;
    u32 finished[kTasks];
    Arena* arena;
    Allocator allocator;
    MCRTaskQueue queue;
  };
  static Run* run;
  run = new Run();
  run->arena = ARENA_CREATE(MB(16), KB(64));
  arena_allocator(&run->allocator, run->arena);
  mcr_init(&run->queue, &run->allocator, kTasks);
  struct Arg {
    u32 index;
    u32 dep;  // index + 1 of the task it depends on, 0 = none
  };
  static Arg args[kTasks];
  for (u32 t = 0; t < kTasks; t++) args[t] = {t, t >= 8 ? t - 8 + 1 : 0};
  lane_harness_run_fn(kLanes, kLanes, [](ThreadContext* ctx) {
    Run* r = run;
    u32 lane = ctx->group_lane;
    for (u32 round = 1; round <= kRounds; round++) {
      __atomic_store_n(&r->seen[lane], round, __ATOMIC_RELAXED);
      lane_sync(ctx);
      for (u32 other = 0; other < kLanes; other++)
        if (__atomic_load_n(&r->seen[other], __ATOMIC_RELAXED) != round) r->errors.fetch_add(1);
      lane_sync(ctx);
      if (round % kGraphEvery != 0) continue;
      if (lane_is_first()) {
        for (u32 t = 0; t < kTasks; t++) {
          r->runs[t] = 0;
          r->finished[t] = 0;
        }
        for (u32 t = 0; t < kTasks; t++) {
          MCRTaskHandle dep = (MCRTaskHandle)(args[t].dep - 1);
          mcr_task_add_ex(
              &r->queue,
              [](void* raw) {
                Arg* a = (Arg*)raw;
                if (a->dep && __atomic_load_n(&run->finished[a->dep - 1], __ATOMIC_ACQUIRE) == 0)
                  run->order_errors.fetch_add(1);
                run->runs[a->index].fetch_add(1);
                __atomic_store_n(&run->finished[a->index], 1u, __ATOMIC_RELEASE);
              },
              &args[t], args[t].dep ? &dep : nullptr, args[t].dep ? 1 : 0, t % 37 == 5);
        }
      }
      mcr_run(&r->queue);
      lane_sync(ctx);
      for (u32 t = 0; t < kTasks; t++)
        if (r->runs[t].load() != (t % 37 == 5 ? kLanes : 1u)) r->errors.fetch_add(1);
      lane_sync(ctx);
    }
  });
  EXPECT_EQ(run->errors.load(), 0u);
  EXPECT_EQ(run->order_errors.load(), 0u);
  arena_destroy(run->arena);
  delete run;
}

}  // namespace
