#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/core/os_log.h"
#include "os/lanes/lanes_harness.h"
#include "os/lanes/os_lane_plan.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures: fake topologies in topology order (fastest class first, SMT siblings of a core
// next to each other).

struct ClassShape {
  u32 cores;
  u32 smt;  // logical processors per core
};

struct FakeTopology {
  std::vector<CpuLogicalProcessor> logical;
  CpuTopology topo{};
};

void make_topology(FakeTopology* t, std::vector<ClassShape> classes, bool known) {
  t->logical.clear();
  t->topo = CpuTopology{};
  u32 core = 0;
  for (u32 r = 0; r < classes.size(); r++) {
    for (u32 c = 0; c < classes[r].cores; c++, core++) {
      for (u32 s = 0; s < classes[r].smt; s++) {
        CpuLogicalProcessor p{};
        p.core = core;
        p.number = (u32)t->logical.size();
        p.cpu_set_id = known ? p.number : 0;
        p.class_rank = (u8)r;
        p.smt_index = (u8)s;
        t->logical.push_back(p);
      }
    }
    t->topo.cores_per_class[r] = classes[r].cores;
  }
  t->topo.logical = t->logical.data();
  t->topo.logical_count = (u32)t->logical.size();
  t->topo.core_count = core;
  t->topo.cache_domain_count = 1;
  t->topo.class_count = (u32)classes.size();
  t->topo.cpu_sets_known = known ? 1 : 0;
}

// Collects the log lines written while it is alive.
struct LogCapture {
  std::mutex mutex;
  std::string text;
  LogCapture() {
    os_log_set_sink(
        [](const LogSinkRecord* r, void* user) {
          LogCapture* self = (LogCapture*)user;
          std::lock_guard<std::mutex> lock(self->mutex);
          self->text.append(r->message, r->message_len);
          self->text.push_back('\n');
        },
        this);
  }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    out.swap(text);
    return out;
  }
};

std::string describe(const LanePlan& plan, const CpuTopology* topo) {
  char line[LANE_PLAN_LINE_SIZE];
  lane_plan_describe(&plan, topo, line);
  return line;
}

// ---------------------------------------------------------------------------------------------
// Plan

TEST(LanePlan, ParseCountTable) {
  struct Case {
    const char* text;
    bool ok;
    u32 count;
  } cases[] = {
      {"auto", true, 0},      {"1", true, 1},        {"128", true, 128},   {"999999999", true, 999999999},
      {"0", false, 0},        {"1234567890", false, 0}, {"", false, 0},    {nullptr, false, 0},
      {"-1", false, 0},       {"4x", false, 0},      {" 4", false, 0},     {"Auto", false, 0},
      {"007", true, 7},
  };
  for (const Case& c : cases) {
    u32 count = 12345;
    EXPECT_EQ(lane_plan_parse_count(c.text, &count), c.ok) << (c.text ? c.text : "(null)");
    if (c.ok) {
      EXPECT_EQ(count, c.count) << c.text;
    }
  }
}

// The processor shapes: lane and thread counts, preferred processors and the plan line.
TEST(LanePlan, BuildTable) {
  FakeTopology smt4, hybrid, fallback, single;
  make_topology(&smt4, {{4, 2}}, true);                 // 4 cores, 8 logical
  make_topology(&hybrid, {{8, 2}, {16, 1}}, true);      // 8 fast cores with SMT + 16 efficient
  make_topology(&fallback, {{6, 1}}, false);            // no CPU-set information
  make_topology(&single, {{1, 1}}, true);
  struct Case {
    const char* name;
    const CpuTopology* topo;
    u32 requested, origin, limit;
    u32 threads, lanes;
    std::vector<u32> lp;  // first slots
    const char* line;
  } cases[] = {
      {"4 cores SMT, auto", &smt4.topo, 0, 0, 0xFFFFFFFFu, 8, 4, {0, 2, 4, 6, 1, 3, 5, 7},
       "lanes: 4 (auto) of 8 threads, 4 on class-0 cores, placement off"},
      {"4 cores SMT, 12 lanes", &smt4.topo, 12, 3, 0xFFFFFFFFu, 12, 12, {0, 2, 4, 6, 1, 3, 5, 7, 0, 2, 4, 6},
       "lanes: 12 (--lanes) of 12 threads, 8 on class-0 cores, 4 on SMT siblings, placement off"},
      {"4 cores SMT, 6 lanes", &smt4.topo, 6, 2, 0xFFFFFFFFu, 8, 6, {0, 2, 4, 6, 1, 3},
       "lanes: 6 (QX_LANES) of 8 threads, 4 on class-0 cores, 2 on SMT siblings, placement off"},
      {"hybrid, auto", &hybrid.topo, 0, 0, 0xFFFFFFFFu, 32, 8, {0, 2, 4, 6, 8, 10, 12, 14, 16, 17},
       "lanes: 8 (auto) of 32 threads, 8 on class-0 cores, placement off"},
      {"hybrid, 20 lanes", &hybrid.topo, 20, 1, 0xFFFFFFFFu, 32, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16},
       "lanes: 20 (QxAppConfig.lanes) of 32 threads, 8 on class-0 cores, 12 on class-1 cores, placement off"},
      {"fallback, auto", &fallback.topo, 0, 0, 0xFFFFFFFFu, 6, 6, {0, 1, 2, 3, 4, 5},
       "lanes: 6 (auto) of 6 threads, 6 on class-0 cores, placement off"},
      {"single, auto", &single.topo, 0, 0, 0xFFFFFFFFu, 1, 1, {0}, "lanes: 1 (auto) of 1 threads, 1 on class-0 cores, placement off"},
      {"single, 3 lanes", &single.topo, 3, 3, 0xFFFFFFFFu, 3, 3, {0, 0, 0},
       "lanes: 3 (--lanes) of 3 threads, 3 on class-0 cores, placement off"},
      {"platform limit 2", &smt4.topo, 0, 0, 2, 2, 2, {0, 2}, "lanes: 2 (auto) of 2 threads, 2 on class-0 cores, placement off"},
      {"platform limit 0", &smt4.topo, 5, 3, 0, 1, 1, {0}, "lanes: 1 (--lanes) of 1 threads, 1 on class-0 cores, placement off"},
      {"no topology", nullptr, 0, 0, 0xFFFFFFFFu, 1, 1, {0}, "lanes: 1 (auto) of 1 threads, 1 on class-0 cores, placement off"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    LanePlan plan;
    lane_plan_build(&plan, c.topo, c.requested, c.origin, c.limit);
    EXPECT_EQ(plan.threads, c.threads) << c.name;
    EXPECT_EQ(plan.lanes, c.lanes) << c.name;
    EXPECT_EQ(plan.requested, c.requested) << c.name;
    EXPECT_EQ(plan.origin, c.origin) << c.name;
    EXPECT_EQ(plan.placement, 0) << c.name;
    for (u32 i = 0; i < c.lp.size(); i++) EXPECT_EQ(plan.lp[i], c.lp[i]) << c.name << ", slot " << i;
    EXPECT_EQ(describe(plan, c.topo), c.line) << c.name;
  }
  EXPECT_NE(log.take().find("5 lanes requested, running 1 (the most this platform can start)"), std::string::npos);

  // 200 lanes on any machine: the warning names QX_MAX_LANES and the plan runs 128.
  LanePlan plan;
  lane_plan_build(&plan, &smt4.topo, 200, 2, os_thread_limit());
  EXPECT_EQ(plan.lanes, 128u);
  EXPECT_EQ(plan.threads, 128u);
  EXPECT_EQ(plan.requested, 200u);
  EXPECT_EQ(plan.lp[127], plan.lp[127 % 8]);
  EXPECT_NE(log.take().find("200 lanes requested, running 128 (QX_MAX_LANES)"), std::string::npos);

  // The plan line is logged as is.
  lane_plan_build(&plan, &smt4.topo, 0, 0, os_thread_limit());
  lane_plan_log(&plan, &smt4.topo);
  EXPECT_EQ(log.take(), "lanes: 4 (auto) of 8 threads, 4 on class-0 cores, placement off\n");
}

// Option, QX_LANES, the configuration and QX_LANE_PLACEMENT, with the warnings for bad values.
TEST(LanePlan, ParseTable) {
  FakeTopology smt4;
  make_topology(&smt4, {{4, 2}}, true);
  struct Case {
    const char* option;
    const char* env_lanes;
    const char* env_placement;
    u32 config;
    u32 requested, origin, lanes;
    i32 placement;
    const char* warning;  // expected log text, or "" for none
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, 0, 0, 4, 0, ""},
      {"6", "3", nullptr, 2, 6, 3, 6, 0, ""},
      {"auto", "3", nullptr, 2, 0, 3, 4, 0, ""},
      {nullptr, "3", nullptr, 2, 3, 2, 3, 0, ""},
      {nullptr, "auto", nullptr, 2, 0, 2, 4, 0, ""},
      {nullptr, nullptr, nullptr, 2, 2, 1, 2, 0, ""},
      {"0", nullptr, nullptr, 0, 0, 0, 4, 0, "--lanes \"0\" is neither a positive count nor \"auto\"; ignoring it"},
      {"1234567890", "5", nullptr, 0, 5, 2, 5, 0,
       "--lanes \"1234567890\" is neither a positive count nor \"auto\"; ignoring it"},
      {nullptr, "many", nullptr, 3, 3, 1, 3, 0, "QX_LANES=\"many\" is neither a positive count nor \"auto\"; ignoring it"},
      {nullptr, nullptr, "on", 0, 0, 0, 4, 1, ""},
      {nullptr, nullptr, "off", 0, 0, 0, 4, 0, ""},
      {nullptr, nullptr, "yes", 0, 0, 0, 4, 0, "QX_LANE_PLACEMENT=\"yes\" is neither \"on\" nor \"off\"; keeping off"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    LanePlanEnv env{c.env_lanes, c.env_placement};
    LanePlan plan;
    lane_plan_parse_ex(&plan, c.option, c.config, &env, &smt4.topo);
    std::string where = std::string(c.option ? c.option : "-") + " / " + (c.env_lanes ? c.env_lanes : "-") + " / " +
                        (c.env_placement ? c.env_placement : "-");
    EXPECT_EQ(plan.requested, c.requested) << where;
    EXPECT_EQ(plan.origin, c.origin) << where;
    EXPECT_EQ(plan.lanes, c.lanes) << where;
    EXPECT_EQ(plan.placement, c.placement) << where;
    std::string text = log.take();
    if (c.warning[0])
      EXPECT_NE(text.find(c.warning), std::string::npos) << where << ": " << text;
    else
      EXPECT_EQ(text, "") << where;
  }
}

// lane_plan_parse reads the real environment.
TEST(LanePlan, ParseReadsTheEnvironment) {
  setenv("QX_LANES", "3", 1);
  setenv("QX_LANE_PLACEMENT", "on", 1);
  LanePlan plan;
  lane_plan_parse(&plan, nullptr, 0);
  EXPECT_EQ(plan.requested, 3u);
  EXPECT_EQ(plan.origin, (u32)LANE_PLAN_ORIGIN_ENV);
  EXPECT_EQ(plan.lanes, 3u);
  EXPECT_EQ(plan.placement, 1);
  // A value longer than 31 bytes counts as unset.
  setenv("QX_LANES", "00000000000000000000000000000003", 1);
  unsetenv("QX_LANE_PLACEMENT");
  lane_plan_parse(&plan, "2", 0);
  EXPECT_EQ(plan.origin, (u32)LANE_PLAN_ORIGIN_OPTION);
  lane_plan_parse(&plan, nullptr, 5);
  EXPECT_EQ(plan.origin, (u32)LANE_PLAN_ORIGIN_CONFIG);
  EXPECT_EQ(plan.placement, 0);
  unsetenv("QX_LANES");
}

// With placement on a lane thread ends up on its preferred processor; off leaves it alone.
TEST(LanePlan, ApplyPlacesTheCallingThread) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  FakeTopology t;
  for (u32 cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    CpuLogicalProcessor p{};
    p.core = (u32)t.logical.size();
    p.number = cpu;
    t.logical.push_back(p);
  }
  t.topo.logical = t.logical.data();
  t.topo.logical_count = (u32)t.logical.size();
  t.topo.core_count = t.topo.logical_count;
  LanePlan plan;
  lane_plan_build(&plan, &t.topo, 0, 0, os_thread_limit());
  u32 slot = plan.threads > 1 ? 1 : 0;
  u32 want = t.logical[plan.lp[slot]].number;

  struct Ctx {
    LanePlan* plan;
    const CpuTopology* topo;
    u32 slot;
    cpu_set_t after;
  } ctx{&plan, &t.topo, slot, {}};
  auto run = [](void* user) {
    Ctx* c = (Ctx*)user;
    lane_plan_apply_ex(c->plan, c->topo, c->slot);
    sched_getaffinity(0, sizeof c->after, &c->after);
  };
  plan.placement = 0;
  ASSERT_TRUE(os_thread_join(os_thread_start(run, &ctx), 0));
  EXPECT_TRUE(CPU_EQUAL(&ctx.after, &mine));
  plan.placement = 1;
  ASSERT_TRUE(os_thread_join(os_thread_start(run, &ctx), 0));
  EXPECT_EQ(CPU_COUNT(&ctx.after), 1);
  EXPECT_TRUE(CPU_ISSET(want, &ctx.after));

  // The OS call itself: every allowed processor, bound to the last one.
  struct Direct {
    const CpuTopology* topo;
    std::vector<u32> allowed;
    u32 ideal;
    bool ok;
    cpu_set_t after;
  } d{&t.topo, {}, t.topo.logical_count - 1, false, {}};
  for (u32 i = 0; i < t.topo.logical_count; i++) d.allowed.push_back(i);
  auto place = [](void* user) {
    Direct* c = (Direct*)user;
    c->ok = os_thread_set_placement_ex(c->topo, c->allowed.data(), (u32)c->allowed.size(), c->ideal);
    sched_getaffinity(0, sizeof c->after, &c->after);
  };
  ASSERT_TRUE(os_thread_join(os_thread_start(place, &d), 0));
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(CPU_COUNT(&d.after), 1);
  EXPECT_TRUE(CPU_ISSET(t.logical.back().number, &d.after));
}

// ---------------------------------------------------------------------------------------------
// Watchdog

struct WatchdogDefaults {
  ~WatchdogDefaults() { lane_watchdog_configure_ex(LANE_WATCHDOG_UNCONFIGURED_S, 0, nullptr); }
};

TEST(LaneWatchdog, ConfigureTable) {
  WatchdogDefaults restore;
  EXPECT_EQ(lane_watchdog_seconds(), LANE_WATCHDOG_UNCONFIGURED_S);
  EXPECT_EQ(lane_watchdog_abort_on(), 0u);
  struct Case {
    const char* value;
    u32 seconds;
    const char* warning;
  } cases[] = {
      {nullptr, 10, ""}, {"off", 0, ""}, {"15s", 15, ""}, {" \t\n7", 7, ""}, {"0", 0, ""}, {"3", 3, ""},
      {"abc", 10, "QX_WATCHDOG_S=\"abc\" is neither seconds nor \"off\"; keeping 10 s"},
      {"OFF", 10, "QX_WATCHDOG_S=\"OFF\" is neither seconds nor \"off\"; keeping 10 s"},
      {"99999999999", 0xFFFFFFFFu, ""},
  };
  LogCapture log;
  for (const Case& c : cases) {
    lane_watchdog_configure_ex(10, 1, c.value);
    EXPECT_EQ(lane_watchdog_seconds(), c.seconds) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(lane_watchdog_abort_on(), 1u);
    std::string text = log.take();
    if (c.warning[0])
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
  }
  setenv("QX_WATCHDOG_S", "off", 1);
  lane_watchdog_configure(10, 1);
  EXPECT_EQ(lane_watchdog_seconds(), 0u);
  unsetenv("QX_WATCHDOG_S");
  lane_watchdog_configure(10, 0);
  EXPECT_EQ(lane_watchdog_seconds(), 10u);
  EXPECT_EQ(lane_watchdog_abort_on(), 0u);
}

// Kept small in every build: the address and undefined-behaviour checks are left out of it (with
// them it grew past the 256 bytes the test looks in), so the sampled instruction lies near its start.
// ThreadSanitizer still instruments it: its signals arrive only at its own calls.
__attribute__((noinline, no_sanitize("address", "undefined"))) void spin_until(const u32* flag) {
  while (__atomic_load_n(flag, __ATOMIC_RELAXED) == 0) __asm__ volatile("pause");
}

TEST(LaneWatchdog, ThreadFacts) {
  static u32 stop;
  static std::atomic<u64> tid;
  __atomic_store_n(&stop, 0u, __ATOMIC_RELAXED);
  tid = 0;
  OsThread* t = os_thread_start(
      [](void*) {
        tid = os_current_thread_id();
        spin_until(&stop);
      },
      nullptr);
  while (tid.load() == 0) os_sleep_precise(100);
  os_sleep_precise(30000);
  u64 user = 0, kernel = 0;
  EXPECT_TRUE(os_thread_cpu_times(tid, &user, &kernel));
  u64 addresses[LANE_WATCHDOG_STACK_MAX];
  u32 n = os_thread_sample_stack(tid, addresses, LANE_WATCHDOG_STACK_MAX);
  EXPECT_GT(n, 0u);
  // The sample shows the thread inside the spinning function (the interrupted instruction is
  // the first address; under ThreadSanitizer the signal arrives in its runtime, called from there).
  u64 fn = (u64)(uintptr_t)&spin_until;
  bool inside = false;
  for (u32 i = 0; i < n; i++) inside |= addresses[i] >= fn && addresses[i] < fn + 256;
  EXPECT_TRUE(inside);
  __atomic_store_n(&stop, 1u, __ATOMIC_RELAXED);
  os_thread_join(t, 0);
  // A thread that is gone, and the caller itself, give nothing. The join wakes when the kernel
  // clears the thread's id, a moment before it releases the task, so the task may still be
  // listed for that moment.
  bool gone = false;
  for (int i = 0; i < 5000 && !gone; i++) {
    gone = !os_thread_cpu_times(tid, &user, &kernel);
    if (!gone) os_sleep_precise(1000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(os_thread_sample_stack(tid, addresses, LANE_WATCHDOG_STACK_MAX), 0u);
  EXPECT_EQ(os_thread_sample_stack(os_current_thread_id(), addresses, LANE_WATCHDOG_STACK_MAX), 0u);
  EXPECT_TRUE(os_thread_cpu_times(os_current_thread_id(), &user, &kernel));
}

// A lane that never reaches the barrier: after QX_WATCHDOG_S seconds the waiters' report names
// it with its CPU use and a stack sampled a second earlier, and the run ends.
TEST(LaneWatchdogDeathTest, NamesTheStuckLaneAndEndsTheRun) {
  EXPECT_EXIT(
      {
        setenv("QX_WATCHDOG_S", "2", 1);
        lane_watchdog_configure(LANE_WATCHDOG_ENGINE_S, 1);
        lane_harness_run_fn(3, 3, [](ThreadContext* ctx) {
          static u32 never;
          if (ctx->lane == 1) spin_until(&never);
          lane_sync(ctx);
        });
      },
      testing::KilledBySignal(SIGABRT),
      "lane watchdog: the waiter \\(lane [02]\\) discounted 0 ms as frozen; its largest slice gap [0-9]+ ms \\(slice "
      "1000 ms\\).*"
      "lane watchdog: lane 1 has not arrived after [23] s waiting on the all-lane barrier -- the frame is stuck in that "
      "lane's code.*"
      "lane watchdog: lane 1 cpu over the last [0-9]+ ms: user [0-9]+ ms, kernel [0-9]+ ms.*"
      "lane watchdog: lane 1 stack [0-9]+ ms before this report \\([1-9][0-9]* frames\\): 0x.*"
      "lane watchdog: thread [0-9]+ state Running \\(R\\)");
}

// Lanes parked in the task runtime while a task never ends: nobody is missing from the wait.
TEST(LaneWatchdogDeathTest, ReportsAWaitWithNoLaneMissing) {
  EXPECT_EXIT(
      {
        setenv("QX_WATCHDOG_S", "1", 1);
        lane_watchdog_configure(LANE_WATCHDOG_ENGINE_S, 1);
        static LaneGroup inner;
        lane_harness_run_fn(2, 2, [](ThreadContext* ctx) {
          static u32 never;
          if (ctx->lane == 0) spin_until(&never);
          // Lane 1 waits at a barrier of a group that is not its context's group.
          lane_barrier_wait(&inner, 2, "a test barrier", nullptr, 0);
        });
      },
      testing::KilledBySignal(SIGABRT),
      "lane watchdog: [12] s waiting on a test barrier with no lane missing from it -- whatever is running has not "
      "finished");
}

// Waits that the watchdog must not count: a wide-only lane between scopes and frame lanes
// before the host began the frame, however long they last.
TEST(LaneWatchdogDeathTest, IdleWaitsAreNeverReported) {
  EXPECT_EXIT(
      {
        setenv("QX_WATCHDOG_S", "1", 1);
        lane_watchdog_configure(LANE_WATCHDOG_ENGINE_S, 1);
        lane_harness_run_fn(3, 4, [](ThreadContext* ctx) {
          LaneGroup* g = ctx->group;
          u32 seen = (u32)__atomic_load_n(&g->host_word, __ATOMIC_ACQUIRE);
          if (ctx->lane == 0) {
            os_sleep_precise(2600000);
            __atomic_add_fetch(&g->host_word, 1, __ATOMIC_SEQ_CST);
          }
          lane_frame_start_sync(g, 3, (const volatile u32*)&g->host_word, seen);
        });
        fprintf(stderr, "no report\n");
        exit(0);
      },
      testing::ExitedWithCode(0), "^no report\n$");
}

// A process that was not running while its lanes waited (here stopped for 2.5 s, as a suspended
// machine would be) does not count that time: the barrier opens after 3 s of wall time without a
// report, where counting the stop would have reported (and ended the run) at 2 s.
TEST(LaneWatchdog, TimeTheProcessWasStoppedCountsAsFrozen) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QX_WATCHDOG_S", "2", 1);
    lane_watchdog_configure(LANE_WATCHDOG_ENGINE_S, 1);
    static u64 start;
    start = os_time_ns();
    lane_harness_run_fn(2, 2, [](ThreadContext* ctx) {
      if (ctx->lane == 1) {
        while (os_time_ns() - start < 3000000000ull) os_sleep_precise(20000);
      }
      lane_sync(ctx);
    });
    _exit(0);
  }
  os_sleep_precise(200000);
  kill(child, SIGSTOP);
  os_sleep_precise(2500000);
  kill(child, SIGCONT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
