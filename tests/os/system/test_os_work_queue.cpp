// The worker queue shared by the file-read pool and the secret store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/system/os_work_queue.h"

namespace {

// Pushes jobs through worker queues and checks that a single worker keeps push order and that a
// pool runs each job exactly once. Callbacks step from the embedded work item back to its job,
// record the run, then raise a shared counter. The test thread spins on that counter before
// reading results.
struct Job {
  OsWorkItem work;
  u32 index;
  std::atomic<u32> runs;
};

std::atomic<u32> g_done;
std::vector<u32> g_order;  // written by the one worker of the ordered queue only

Job* job_of(OsWorkItem* item) { return (Job*)((u8*)item - offsetof(Job, work)); }

void run_counted(OsWorkItem* item) {
  job_of(item)->runs.fetch_add(1);
  g_done.fetch_add(1);
}

void run_ordered(OsWorkItem* item) {
  g_order.push_back(job_of(item)->index);
  // Counted last, so once the waiter sees the full total, every append to the unlocked vector is
  // finished and visible.
  g_done.fetch_add(1);
}

void wait_done(u32 n) {
  while (g_done.load() < n) os_yield();
}

}  // namespace

TEST(OsWorkQueue, OneWorkerRunsJobsInOrder) {
  static OsWorkQueue queue = {run_ordered, "qx-test-order", 1};
  g_done = 0;
  std::vector<Job> jobs(200);
  for (u32 i = 0; i < jobs.size(); ++i) {
    jobs[i].index = i;
    ASSERT_TRUE(os_work_queue_push(&queue, &jobs[i].work));
  }
  wait_done((u32)jobs.size());
  EXPECT_EQ(queue.workers, 1u);
  ASSERT_EQ(g_order.size(), jobs.size());
  for (u32 i = 0; i < jobs.size(); ++i) EXPECT_EQ(g_order[i], i);
}

TEST(OsWorkQueue, EveryJobPushedFromManyThreadsRunsOnce) {
  static OsWorkQueue queue = {run_counted, "qx-test-pool", 4};
  g_done = 0;
  const u32 per_thread = 500, threads = 4;
  std::vector<Job> jobs(per_thread * threads);
  std::vector<std::thread> pushers;
  for (u32 t = 0; t < threads; ++t) {
    pushers.emplace_back([&, t] {
      // Each thread pushes its own range, so thread 2 covers jobs 1000 to 1499 and none is queued
      // twice.
      for (u32 i = 0; i < per_thread; ++i) os_work_queue_push(&queue, &jobs[t * per_thread + i].work);
    });
  }
  for (std::thread& p : pushers) p.join();
  wait_done((u32)jobs.size());
  EXPECT_GE(queue.workers, 1u);
  EXPECT_LE(queue.workers, 4u);
  for (const Job& j : jobs) EXPECT_EQ(j.runs.load(), 1u);
}
