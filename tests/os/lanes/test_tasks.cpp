#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "os/lanes/lanes_harness.h"
#include "os/lanes/os_tasks.h"

namespace {

// The next value of a xorshift64 sequence (its state must not be 0).
u64 xorshift_next(u64* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

// A queue on its own arena.
struct QueueFixture {
  Arena* arena;
  Allocator allocator;
  MCRTaskQueue queue;
  explicit QueueFixture(u32 capacity) {
    arena = ARENA_CREATE(MB(64), KB(64));
    arena_allocator(&allocator, arena);
    mcr_init(&queue, &allocator, capacity);
  }
  ~QueueFixture() { arena_destroy(arena); }
};

void expect_empty(const MCRTaskQueue* q) {
  EXPECT_EQ(q->task_count, 0u);
  EXPECT_EQ(q->edge_count, 0u);
  EXPECT_EQ(q->counters->ready_count, 0u);
  EXPECT_EQ(q->counters->ready_cursor, 0u);
  EXPECT_EQ(q->counters->lockstep_count, 0u);
  EXPECT_EQ(q->counters->wake, 0u);
  EXPECT_EQ(q->counters->parked, 0u);
  EXPECT_EQ(q->counters->wake_sleepers, 0u);
  EXPECT_EQ(q->counters->over, 0u);
  EXPECT_EQ(q->counters->pinned_count, 0u);
  EXPECT_EQ(q->unsettled, 0u);
  EXPECT_EQ(q->group->host_word, 0);
  // The lanes' lines are tagged with the run they were written in (run * 2 + 1): none may count a
  // task of the next run yet.
  for (u32 i = 0; i < QX_MAX_LANES; i++) EXPECT_NE((u32)(q->done[i].done >> 32), (q->run << 1) | 1u);
}

// Each task records when it started and finished on a shared sequence, and on which lane.
struct Trace {
  std::atomic<u32> seq{0};
  std::vector<std::atomic<u32>> start, finish, runs;
  explicit Trace(u32 n) : start(n), finish(n), runs(n) {}
};
struct TaskArg {
  Trace* trace;
  u32 index;
};
void traced_task(void* raw) {
  TaskArg* a = (TaskArg*)raw;
  a->trace->start[a->index] = a->trace->seq.fetch_add(1) + 1;
  a->trace->runs[a->index].fetch_add(1);
  a->trace->finish[a->index] = a->trace->seq.fetch_add(1) + 1;
}

TEST(Tasks, InitSizesAndCapacityZero) {
  QueueFixture f(0);
  EXPECT_EQ(f.queue.task_capacity, 1u);
  EXPECT_EQ(f.queue.edge_capacity, 32u);
  EXPECT_EQ((uintptr_t)f.queue.group % 64, 0u);
  EXPECT_EQ((uintptr_t)f.queue.counters % 64, 0u);
  EXPECT_EQ((uintptr_t)f.queue.done % 64, 0u);
  QueueFixture g(100);
  EXPECT_EQ(g.queue.edge_capacity, 3200u);
  // Growing changes only what grows; smaller requests change nothing.
  LaneGroup* group = g.queue.group;
  mcr_queue_create_ex(&g.queue, &g.allocator, 50, 5000);
  EXPECT_EQ(g.queue.task_capacity, 100u);
  EXPECT_EQ(g.queue.edge_capacity, 5000u);
  mcr_queue_create_ex(&g.queue, &g.allocator, 200, 10);
  EXPECT_EQ(g.queue.task_capacity, 200u);
  EXPECT_EQ(g.queue.edge_capacity, 5000u);
  EXPECT_EQ(g.queue.group, group);
}

// On a thread without a context (one lane) the caller runs the whole graph, lock-step included.
TEST(Tasks, OneLaneRunsTheWholeGraph) {
  QueueFixture f(16);
  Trace trace(4);
  TaskArg args[4] = {{&trace, 0}, {&trace, 1}, {&trace, 2}, {&trace, 3}};
  MCRTaskHandle a = mcr_task_add(&f.queue, traced_task, &args[0], nullptr, 0);
  MCRTaskHandle b = mcr_task_add_lockstep(&f.queue, traced_task, &args[1], &a, 1);
  MCRTaskHandle c = mcr_task_add(&f.queue, traced_task, &args[2], &a, 1);
  MCRTaskHandle bc[2] = {b, c};
  mcr_task_add(&f.queue, traced_task, &args[3], bc, 2);
  mcr_run(&f.queue);
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(trace.runs[i].load(), 1u) << i;
  EXPECT_LT(trace.finish[0], trace.start[1]);
  EXPECT_LT(trace.finish[0], trace.start[2]);
  EXPECT_LT(trace.finish[1], trace.start[3]);
  EXPECT_LT(trace.finish[2], trace.start[3]);
  expect_empty(&f.queue);
}

struct GraphRun {
  QueueFixture* f;
  Trace* trace;
  std::vector<TaskArg>* args;
  std::vector<std::vector<MCRTaskHandle>>* deps;
  std::vector<u8>* lockstep;
};

// Random graphs on 8 lanes: every task runs once (lock-step tasks once per lane) and only after
// its dependencies finished; the queue is empty after each run and is filled again.
TEST(Tasks, EightLanesRunRandomGraphs) {
  constexpr u32 kTasks = 3000, kGraphs = 6, kLanes = 8;
  QueueFixture f(kTasks);
  u64 rng = 0x9E3779B97F4A7C15ull;
  auto next = [&rng]() { return xorshift_next(&rng); };
  for (u32 graph = 0; graph < kGraphs; graph++) {
    Trace trace(kTasks);
    std::vector<TaskArg> args(kTasks);
    std::vector<std::vector<MCRTaskHandle>> deps(kTasks);
    std::vector<u8> lockstep(kTasks);
    for (u32 t = 0; t < kTasks; t++) {
      args[t] = {&trace, t};
      u32 n = t ? (u32)(next() % 4) : 0;
      for (u32 i = 0; i < n; i++) deps[t].push_back((MCRTaskHandle)(next() % t));
      lockstep[t] = next() % 97 == 0;
    }
    GraphRun run{&f, &trace, &args, &deps, &lockstep};
    static GraphRun* current;
    current = &run;
    lane_harness_run_fn(kLanes, kLanes, [](ThreadContext* ctx) {
      GraphRun* r = current;
      if (lane_is_first()) {
        for (u32 t = 0; t < kTasks; t++) {
          const auto& d = (*r->deps)[t];
          MCRTaskHandle h = mcr_task_add_ex(&r->f->queue, traced_task, &(*r->args)[t], d.data(), (u16)d.size(),
                                            (*r->lockstep)[t] != 0);
          EXPECT_EQ(h, t);
        }
      }
      mcr_run(&r->f->queue);
    });
    for (u32 t = 0; t < kTasks; t++) {
      ASSERT_EQ(trace.runs[t].load(), lockstep[t] ? kLanes : 1u) << "task " << t;
      // start/finish hold the last lane's stamps for lock-step tasks; dependents start after
      // the last lane finished, so the check holds for them too.
      for (MCRTaskHandle d : deps[t]) ASSERT_LT(trace.finish[d].load(), trace.start[t].load()) << t << " after " << d;
    }
    expect_empty(&f.queue);
  }
}

// A lock-step task runs once on every lane, and its dependent starts only after the last one.
TEST(Tasks, LockstepRunsOnEveryLaneBeforeItsDependents) {
  static QueueFixture* f;
  QueueFixture fixture(8);
  f = &fixture;
  static std::atomic<u32> per_lane[4];
  static std::atomic<u32> finished, seen_at_dependent;
  for (auto& p : per_lane) p = 0;
  finished = 0;
  seen_at_dependent = 0;
  lane_harness_run_fn(4, 4, [](ThreadContext*) {
    if (lane_is_first()) {
      MCRTaskHandle ls = mcr_task_add_lockstep(
          &f->queue,
          [](void*) {
            per_lane[tctx_get()->lane].fetch_add(1);
            os_sleep_precise(2000);
            finished.fetch_add(1);
          },
          nullptr, nullptr, 0);
      mcr_task_add(
          &f->queue, [](void*) { seen_at_dependent = finished.load(); }, nullptr, &ls, 1);
    }
    mcr_run(&f->queue);
  });
  for (auto& p : per_lane) EXPECT_EQ(p.load(), 1u);
  EXPECT_EQ(seen_at_dependent.load(), 4u);
  expect_empty(&fixture.queue);
}

// A task that depends on two others runs after both, whichever lanes ran them; one task with no
// dependencies runs once while every lane returns.
TEST(Tasks, SmallGraphsOnFourLanes) {
  static QueueFixture* f;
  QueueFixture fixture(8);
  f = &fixture;
  Trace t(3);
  static TaskArg args[3];
  for (u32 i = 0; i < 3; i++) args[i] = {&t, i};
  static std::atomic<u32> returned;
  returned = 0;
  lane_harness_run_fn(4, 4, [](ThreadContext*) {
    if (lane_is_first()) mcr_task_add(&f->queue, traced_task, &args[0], nullptr, 0);
    mcr_run(&f->queue);
    returned.fetch_add(1);
  });
  EXPECT_EQ(returned.load(), 4u);
  EXPECT_EQ(t.runs[0].load(), 1u);

  t.runs[0] = 0;
  lane_harness_run_fn(4, 4, [](ThreadContext*) {
    if (lane_is_first()) {
      MCRTaskHandle a = mcr_task_add(
          &f->queue, [](void* p) { os_sleep_precise(3000), traced_task(p); }, &args[0], nullptr, 0);
      MCRTaskHandle b = mcr_task_add(&f->queue, traced_task, &args[1], nullptr, 0);
      MCRTaskHandle ab[2] = {a, b};
      mcr_task_add(&f->queue, traced_task, &args[2], ab, 2);
    }
    mcr_run(&f->queue);
  });
  EXPECT_LT(t.finish[0], t.start[2]);
  EXPECT_LT(t.finish[1], t.start[2]);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(t.runs[i].load(), 1u);
}

void noop_task(void*) {}

TEST(TasksDeathTest, CapacityAssertions) {
  EXPECT_DEATH(
      {
        QueueFixture f(4);
        for (u32 i = 0; i < 5; i++) mcr_task_add(&f.queue, noop_task, nullptr, nullptr, 0);
      },
      "assert triggered: MCRTaskQueue tasks overflow: task_id=4 >= 4");
  EXPECT_DEATH(
      {
        QueueFixture f(4);
        mcr_queue_create_ex(&f.queue, &f.allocator, 4, 2);  // smaller: nothing changes
        MCRTaskHandle a = mcr_task_add(&f.queue, noop_task, nullptr, nullptr, 0);
        MCRTaskHandle deps[50];
        for (auto& d : deps) d = a;
        for (u32 i = 0; i < 3; i++) mcr_task_add(&f.queue, noop_task, nullptr, deps, 50);
      },
      "assert triggered: MCRTaskQueue edge overflow: 129 edges \\(capacity 128\\); size the queue with "
      "mcr_queue_create_ex");
  EXPECT_DEATH(
      {
        QueueFixture f(4);
        MCRTaskHandle d = 9;
        mcr_task_add(&f.queue, noop_task, nullptr, &d, 1);
      },
      "assert triggered: MCRTaskQueue dependency handle 9 >= capacity 4");
  EXPECT_DEATH(
      {
        QueueFixture f(70000);
        for (u32 i = 0; i <= 65536; i++) mcr_task_add(&f.queue, noop_task, nullptr, nullptr, 0);
      },
      "assert triggered: MCRTaskHandle overflow: task_id=65536 exceeds u16 max");
}

// Growing the queue before filling avoids the overflow.
TEST(Tasks, GrowingBeforeFillingAvoidsOverflow) {
  QueueFixture f(4);
  mcr_queue_create_ex(&f.queue, &f.allocator, 64, 64 * 64);
  std::atomic<u32> runs{0};
  MCRTaskHandle first = mcr_task_add(
      &f.queue, [](void* p) { ((std::atomic<u32>*)p)->fetch_add(1); }, &runs, nullptr, 0);
  for (u32 i = 1; i < 64; i++) {
    MCRTaskHandle deps[40];
    for (auto& d : deps) d = first;
    mcr_task_add(
        &f.queue, [](void* p) { ((std::atomic<u32>*)p)->fetch_add(1); }, &runs, deps, 40);
  }
  mcr_run(&f.queue);
  EXPECT_EQ(runs.load(), 64u);
  expect_empty(&f.queue);
}

// A kept graph runs again and again without a refill: every run takes each task once (lock-step
// tasks once per lane) after its dependencies, and leaves the roots queued again; the last run
// before mcr_clear ends with the graph still in place, mcr_clear empties the queue, and a new graph
// can then be filled. Growing drops a kept graph.
TEST(Tasks, KeptGraphRunsAgainUntilCleared) {
  constexpr u32 kTasks = 2000, kRuns = 5, kLanes = 6;
  static QueueFixture* f;
  QueueFixture fixture(kTasks);
  f = &fixture;
  static std::vector<TaskArg>* args;
  static std::vector<std::vector<MCRTaskHandle>>* deps;
  static std::vector<u8>* lockstep;
  std::vector<TaskArg> a(kTasks);
  std::vector<std::vector<MCRTaskHandle>> d(kTasks);
  std::vector<u8> l(kTasks);
  args = &a;
  deps = &d;
  lockstep = &l;
  u64 rng = 0x2545F4914F6CDD1Dull;
  auto next = [&rng]() { return xorshift_next(&rng); };
  for (u32 t = 0; t < kTasks; t++) {
    u32 n = t >= 16 ? 1 + (u32)(next() % 3) : 0;  // 16 roots
    for (u32 i = 0; i < n; i++) d[t].push_back((MCRTaskHandle)(next() % t));
    l[t] = t >= 16 && next() % 89 == 0;
  }
  for (u32 run = 0; run < kRuns; run++) {
    SCOPED_TRACE(run);
    Trace tr(kTasks);
    for (u32 t = 0; t < kTasks; t++) a[t] = {&tr, t};
    lane_harness_run_fn(kLanes, kLanes, [](ThreadContext*) {
      if (lane_is_first() && !f->queue.kept) {
        for (u32 t = 0; t < kTasks; t++) {
          const auto& dd = (*deps)[t];
          mcr_task_add_ex(&f->queue, traced_task, &(*args)[t], dd.data(), (u16)dd.size(), (*lockstep)[t] != 0);
        }
        mcr_keep(&f->queue);
      }
      mcr_run(&f->queue);
    });
    for (u32 t = 0; t < kTasks; t++) {
      ASSERT_EQ(tr.runs[t].load(), l[t] ? kLanes : 1u) << "task " << t;
      for (MCRTaskHandle dep : d[t]) ASSERT_LT(tr.finish[dep].load(), tr.start[t].load()) << t << " after " << dep;
    }
    // Ready for the next run: the graph, its restored counts and the 16 roots queued.
    EXPECT_EQ(fixture.queue.kept, 1u);
    EXPECT_EQ(fixture.queue.task_count, kTasks);
    EXPECT_EQ(fixture.queue.counters->ready_count, 16u);
    EXPECT_EQ(fixture.queue.counters->ready_cursor, 0u);
    EXPECT_EQ(fixture.queue.counters->lockstep_count, 0u);
    for (u32 t = 0; t < kTasks; t++) ASSERT_EQ(fixture.queue.pending[t * MCR_PENDING_STRIDE], (u32)d[t].size()) << t;
    for (u32 s = 0; s < 16; s++) EXPECT_EQ(fixture.queue.ready_published[s], 1u) << s;
    EXPECT_EQ(fixture.queue.group->host_word, 0);
  }
  mcr_clear(&fixture.queue);
  EXPECT_EQ(fixture.queue.kept, 0u);
  expect_empty(&fixture.queue);
  for (u32 t = 0; t < kTasks; t++) ASSERT_EQ(fixture.queue.pending[t * MCR_PENDING_STRIDE], 0u);
  mcr_clear(&fixture.queue);  // nothing kept: nothing happens

  // A new graph after the clear; then a kept one that growing drops.
  std::atomic<u32> runs{0};
  auto count = [](void* p) { ((std::atomic<u32>*)p)->fetch_add(1); };
  MCRTaskHandle first = mcr_task_add(&fixture.queue, count, &runs, nullptr, 0);
  mcr_task_add(&fixture.queue, count, &runs, &first, 1);
  mcr_keep(&fixture.queue);
  mcr_run(&fixture.queue);
  mcr_run(&fixture.queue);
  EXPECT_EQ(runs.load(), 4u);
  mcr_queue_create_ex(&fixture.queue, &fixture.allocator, kTasks, 64 * kTasks);
  EXPECT_EQ(fixture.queue.kept, 0u);
  expect_empty(&fixture.queue);
  EXPECT_EQ(fixture.queue.tasks[0].edge_head, 0u);
  mcr_run(&fixture.queue);  // an empty graph
  EXPECT_EQ(runs.load(), 4u);
}

// The roots queued while filling go to the lanes by slot: root l runs on lane l (here each root
// waits until every root has started, so no lane can reach another's root first).
TEST(Tasks, RootsGoToTheLanesBySlot) {
  constexpr u32 kLanes = 4;
  static QueueFixture* f;
  QueueFixture fixture(16);
  f = &fixture;
  static std::atomic<u32> started;
  static u32 ran_on[kLanes];
  static u32 ids[kLanes];
  for (u32 run = 0; run < 3; run++) {
    started = 0;
    for (u32 i = 0; i < kLanes; i++) ran_on[i] = 99, ids[i] = i;
    lane_harness_run_fn(kLanes, kLanes, [](ThreadContext*) {
      if (lane_is_first()) {
        for (u32 i = 0; i < kLanes; i++) {
          mcr_task_add(
              &f->queue,
              [](void* p) {
                ran_on[*(u32*)p] = tctx_get()->group_lane;
                started.fetch_add(1);
                while (started.load() < kLanes) os_yield();
              },
              &ids[i], nullptr, 0);
        }
      }
      mcr_run(&f->queue);
    });
    for (u32 i = 0; i < kLanes; i++) EXPECT_EQ(ran_on[i], i) << "root " << i;
    expect_empty(&fixture.queue);
  }
}

// A lane that comes late to a run entered without a barrier (mcr_run_entered) finds its root taken
// by a lane that ran out of work; in the runs before and after, each lane takes its own root.
TEST(Tasks, ALateLanesRootIsTakenByAnother) {
  constexpr u32 kLanes = 4;
  static QueueFixture* f;
  QueueFixture fixture(16);
  f = &fixture;
  static std::atomic<u32> started;
  static std::atomic<u32> ran_on[kLanes];
  static u32 ids[kLanes];
  static bool late;
  for (u32 i = 0; i < kLanes; i++) {
    ids[i] = i;
    mcr_task_add(
        &f->queue,
        [](void* p) {
          ran_on[*(u32*)p] = tctx_get()->group_lane;
          started.fetch_add(1);
          // On time, each root waits until every root has started: no lane can reach another's.
          while (!late && started.load() < kLanes) os_yield();
        },
        &ids[i], nullptr, 0);
  }
  mcr_keep(&f->queue);
  for (u32 run = 0; run < 3; run++) {
    late = run == 1;
    started = 0;
    for (u32 i = 0; i < kLanes; i++) ran_on[i] = 99;
    lane_harness_run_fn(kLanes, kLanes, [](ThreadContext* ctx) {
      if (late && ctx->group_lane == kLanes - 1) {
        const u64 start = os_time_ns();
        while (ran_on[kLanes - 1].load() == 99 && os_time_ns() - start < 10000000000ull) os_yield();
      }
      mcr_run_entered(&f->queue);
    });
    if (late) {
      // (Lanes that start late with the harness's threads may lose their roots as well.)
      EXPECT_NE(ran_on[kLanes - 1].load(), kLanes - 1);
      EXPECT_LT(ran_on[kLanes - 1].load(), kLanes);
    } else {
      for (u32 i = 0; i < kLanes; i++) EXPECT_EQ(ran_on[i].load(), i) << "run " << run << " root " << i;
    }
  }
  mcr_clear(&fixture.queue);
  expect_empty(&fixture.queue);
}

// Pinned tasks run on lane 0 whichever lane releases them, after their dependencies, in kept
// graphs run again and again; with lane 0's exit deferred, each run ends with the queue owing its
// reset, which the next run (or a clear) settles first. Cases: a random graph whose pinned tasks
// are mostly released by other lanes while lane 0 is busy or looking for work; and a pinned task
// released 3 ms after lane 0 ran out of work, so that lane 0 has gone to sleep and must be woken.
TEST(Tasks, PinnedTasksRunOnLaneZeroAndDeferredExitsSettle) {
  constexpr u32 kTasks = 600, kLanes = 6;
  struct Case {
    const char* name;
    bool sleeper;  // the small graph whose pinned task comes late
    bool deferred;
  };
  const Case cases[] = {{"random graph", false, false}, {"random graph, deferred exit", false, true},
                        {"late pinned task", true, false}, {"late pinned task, deferred exit", true, true}};
  static QueueFixture* f;
  static std::vector<TaskArg>* args;
  static std::vector<std::atomic<u32>>* lane_of;
  static const Case* current;
  static std::vector<std::vector<MCRTaskHandle>> deps;
  static std::vector<u8> pinned;
  static u32 tasks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture fixture(kTasks);
    f = &fixture;
    current = &c;
    u64 rng = 0x9E3779B97F4A7C15ull;
    auto next = [&rng]() { return xorshift_next(&rng); };
    deps.assign(kTasks, {});
    pinned.assign(kTasks, 0);
    if (c.sleeper) {
      // Root 0 (lane 0's) and root 1, which sleeps before it releases task 2, pinned.
      tasks = 3;
      deps[2] = {1};
      pinned[2] = 1;
    } else {
      tasks = kTasks;
      for (u32 t = 0; t < kTasks; t++) {
        u32 n = t >= 8 ? 1 + (u32)(next() % 3) : 0;  // 8 roots
        for (u32 i = 0; i < n; i++) deps[t].push_back((MCRTaskHandle)(next() % t));
        pinned[t] = t >= 8 && next() % 5 == 0;
      }
      pinned[3] = 1;  // a root: it goes by slot (to lane 3) as every root does
    }
    std::vector<TaskArg> a(kTasks);
    std::vector<std::atomic<u32>> lanes(kTasks);
    args = &a;
    lane_of = &lanes;
    for (u32 run = 0; run < 4; run++) {
      SCOPED_TRACE(run);
      Trace tr(kTasks);
      for (u32 t = 0; t < kTasks; t++) a[t] = {&tr, t}, lanes[t] = 99;
      lane_harness_run_fn(kLanes, kLanes, [](ThreadContext*) {
        if (lane_is_first() && !f->queue.kept) {
          mcr_defer_exit(&f->queue, current->deferred);
          for (u32 t = 0; t < tasks; t++) {
            auto fn = [](void* p) {
              TaskArg* ta = (TaskArg*)p;
              if (current->sleeper && ta->index == 1) os_sleep_precise(3000);
              (*lane_of)[ta->index] = tctx_get()->group_lane;
              traced_task(p);
            };
            MCRTaskHandle h = mcr_task_add(&f->queue, fn, &(*args)[t], deps[t].data(), (u16)deps[t].size());
            if (pinned[t]) mcr_task_pin_first(&f->queue, h);
          }
          mcr_keep(&f->queue);
        }
        mcr_run(&f->queue);
      });
      for (u32 t = 0; t < tasks; t++) {
        ASSERT_EQ(tr.runs[t].load(), 1u) << "task " << t;
        for (MCRTaskHandle dep : deps[t]) ASSERT_LT(tr.finish[dep].load(), tr.start[t].load()) << t << " after " << dep;
        if (pinned[t] && !deps[t].empty()) {
          ASSERT_EQ(lanes[t].load(), 0u) << "pinned task " << t;
        }
      }
      // A deferred exit leaves the reset owed until the next run or a settle.
      EXPECT_EQ(fixture.queue.unsettled, c.deferred ? 1u : 0u);
      if (run == 2) {
        mcr_settle(&fixture.queue);
        EXPECT_EQ(fixture.queue.unsettled, 0u);
        EXPECT_EQ(fixture.queue.counters->pinned_count, 0u);
        EXPECT_EQ(fixture.queue.counters->ready_cursor, 0u);
        for (u32 t = 0; t < tasks; t++)
          ASSERT_EQ(fixture.queue.pending[t * MCR_PENDING_STRIDE], (u32)deps[t].size()) << t;
      }
    }
    mcr_clear(&fixture.queue);
    expect_empty(&fixture.queue);
    for (u32 t = 0; t < tasks; t++) ASSERT_EQ(fixture.queue.pinned[t], 0u);
  }
}

TEST(TasksDeathTest, AddingToAKeptGraphAsserts) {
  EXPECT_DEATH(
      {
        QueueFixture f(4);
        mcr_task_add(&f.queue, noop_task, nullptr, nullptr, 0);
        mcr_keep(&f.queue);
        mcr_task_add(&f.queue, noop_task, nullptr, nullptr, 0);
      },
      "assert triggered: mcr_task_add: the queue keeps a graph; mcr_clear it before filling another");
}

}  // namespace
