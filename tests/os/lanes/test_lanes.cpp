#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "os/lanes/lanes_harness.h"
#include "os/lanes/os_lanes.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Splits

TEST(LaneSplit, Table) {
  struct Case {
    u32 count, lanes;
    std::vector<std::pair<u32, u32>> ranges;
  } cases[] = {
      {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {7, 1, {{0, 7}}},
      {8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
  };
  for (const Case& c : cases) {
    for (u32 lane = 0; lane < c.lanes; lane++) {
      u64 r = lane_split_range(lane, c.lanes, c.count);
      EXPECT_EQ(lane_range_begin(r), c.ranges[lane].first) << c.count << " over " << c.lanes << ", lane " << lane;
      EXPECT_EQ(lane_range_end(r), c.ranges[lane].second) << c.count << " over " << c.lanes << ", lane " << lane;
    }
  }
  // Any count over any lane count tiles [0, count) in lane order with shares one apart at most.
  for (u32 lanes = 1; lanes <= 9; lanes++) {
    for (u32 count = 0; count < 40; count++) {
      u32 at = 0;
      for (u32 lane = 0; lane < lanes; lane++) {
        u64 r = lane_split_range(lane, lanes, count);
        ASSERT_EQ(lane_range_begin(r), at);
        u32 size = lane_range_end(r) - lane_range_begin(r);
        ASSERT_TRUE(size == count / lanes || size == count / lanes + 1);
        at = lane_range_end(r);
      }
      ASSERT_EQ(at, count);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Claims

std::vector<std::pair<u32, u32>> claim_all(u64* cursor, u32 pass, u32 count, u32 chunk, u32* used_chunk = nullptr) {
  LaneClaim claim;
  lane_claim_begin(&claim, cursor, pass, count, chunk);
  if (used_chunk) *used_chunk = claim.chunk;
  std::vector<std::pair<u32, u32>> out;
  LaneRange r;
  while (lane_claim_next(&claim, &r)) out.push_back({r.begin, r.end});
  return out;
}

TEST(LaneClaim, Table) {
  u64 cursor = 0;
  u32 chunk = 0;
  auto a = claim_all(&cursor, 1, 1000, 0, &chunk);
  EXPECT_EQ(chunk, 125u);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.front(), (std::pair<u32, u32>{0, 125}));
  EXPECT_EQ(a.back(), (std::pair<u32, u32>{875, 1000}));

  auto b = claim_all(&cursor, 2, 100, 0, &chunk);
  EXPECT_EQ(chunk, 64u);
  EXPECT_EQ(b, (std::vector<std::pair<u32, u32>>{{0, 64}, {64, 100}}));

  // A cursor left at pass 5 and claimed in pass 6 restarts at item 0.
  cursor = (5ull << 32) | 77;
  auto c = claim_all(&cursor, 6, 10, 4);
  EXPECT_EQ(c, (std::vector<std::pair<u32, u32>>{{0, 4}, {4, 8}, {8, 10}}));
  EXPECT_EQ(cursor >> 32, 6u);

  // Nothing to claim in a new pass, and nothing once the items are used up.
  EXPECT_TRUE(claim_all(&cursor, 7, 0, 4).empty());
  EXPECT_TRUE(claim_all(&cursor, 7, 0, 4).empty());

  // The default chunk follows the calling context's lane count.
  ThreadContext ctx{};
  ctx.group_lanes = 4;
  tctx_set_current(&ctx);
  LaneClaim claim;
  lane_claim_begin(&claim, &cursor, 8, 100000, 0);
  tctx_set_current(nullptr);
  EXPECT_EQ(claim.chunk, 100000u / 32);
}

TEST(LaneClaimDeathTest, MisuseStops) {
  u64 cursor = 0;
  LaneClaim claim;
  EXPECT_DEATH(lane_claim_begin(&claim, &cursor, 0, 10, 0), "assert triggered: lane_claim_begin: pass 0 is the never-used state");
  cursor = (5ull << 32) | 3;
  EXPECT_DEATH(claim_all(&cursor, 4, 10, 2),
               "assert triggered: lane_claim_next: cursor already at pass 5, claiming pass 4; passes must grow");
  u32 words[2] = {};
  LaneBlocks blocks;
  EXPECT_DEATH(lane_blocks_begin(&blocks, words, 2, 0, 0, 1),
               "assert triggered: lane_blocks_begin: pass 0 is the never-claimed state");
}

// Eight lanes claim over many passes of one cursor; every item is taken once per pass.
TEST(LaneClaim, EightLanesTakeEveryItemOncePerPass) {
  constexpr u32 kItems = 20000, kPasses = 40;
  static std::atomic<u32> hits[kItems];
  for (auto& h : hits) h = 0;
  static u64 cursor;
  cursor = 0;
  lane_harness_run_fn(8, 8, [](ThreadContext* ctx) {
    for (u32 pass = 1; pass <= kPasses; pass++) {
      LaneClaim claim;
      // Odd passes use the default chunk, even ones a small chunk for more contention.
      lane_claim_begin(&claim, &cursor, pass, kItems - pass, pass % 2 ? 0 : 7);
      LaneRange r;
      while (lane_claim_next(&claim, &r))
        for (u32 i = r.begin; i < r.end; i++) hits[i].fetch_add(1, std::memory_order_relaxed);
      lane_sync(ctx);
    }
  });
  for (u32 i = 0; i < kItems; i++) {
    u32 expected = 0;
    for (u32 pass = 1; pass <= kPasses; pass++) expected += i < kItems - pass ? 1 : 0;
    ASSERT_EQ(hits[i].load(), expected) << "item " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Block walks

TEST(LaneBlocks, Table) {
  struct Case {
    u32 count, lanes, lane, start;
  } cases[] = {{4, 2, 1, 2}, {4, 2, 0, 0}, {10, 4, 3, 8}, {3, 4, 3, 0}, {5, 3, 2, 4}, {0, 2, 1, 0}, {6, 0, 0, 0}};
  for (const Case& c : cases) {
    u32 words[16] = {};
    LaneBlocks b;
    lane_blocks_begin(&b, words, c.count, 3, c.lane, c.lanes);
    EXPECT_EQ(b.start, c.start) << c.count << " blocks, lane " << c.lane << " of " << c.lanes;
  }
  // Two lanes, pass 3 over four blocks: together they take each block exactly once.
  u32 words[4] = {};
  LaneBlocks lane0, lane1;
  lane_blocks_begin(&lane0, words, 4, 3, 0, 2);
  lane_blocks_begin(&lane1, words, 4, 3, 1, 2);
  u32 taken[4] = {};
  u32 index;
  ASSERT_TRUE(lane_blocks_next(&lane1, &index));
  EXPECT_EQ(index, 2u);
  taken[index]++;
  while (lane_blocks_next(&lane0, &index)) taken[index]++;
  while (lane_blocks_next(&lane1, &index)) taken[index]++;
  for (u32 t : taken) EXPECT_EQ(t, 1u);
  // In the next pass every block is free again.
  lane_blocks_begin(&lane0, words, 4, 4, 0, 2);
  u32 n = 0;
  while (lane_blocks_next(&lane0, &index)) n++;
  EXPECT_EQ(n, 4u);
}

TEST(LaneBlocks, EightLanesClaimEachBlockOncePerPass) {
  constexpr u32 kBlocks = 997, kPasses = 50;
  static u32 words[kBlocks];
  static std::atomic<u32> hits[kBlocks];
  for (u32 i = 0; i < kBlocks; i++) words[i] = 0, hits[i] = 0;
  lane_harness_run_fn(8, 8, [](ThreadContext* ctx) {
    for (u32 pass = 1; pass <= kPasses; pass++) {
      LaneBlocks b;
      lane_blocks_begin(&b, words, kBlocks, pass, ctx->group_lane, ctx->group_lanes);
      u32 index;
      while (lane_blocks_next(&b, &index)) hits[index].fetch_add(1, std::memory_order_relaxed);
      lane_sync(ctx);
    }
  });
  for (u32 i = 0; i < kBlocks; i++) ASSERT_EQ(hits[i].load(), kPasses) << "block " << i;
}

// ---------------------------------------------------------------------------------------------
// Barriers

// Every lane writes its round number, meets the others, and checks that every lane wrote the same
// round: a lane that left a barrier early would see an older number.
TEST(LaneBarrier, EightLanesCrossAHundredThousandBarriers) {
  constexpr u32 kLanes = 8, kRounds = 50000;  // two barriers per round
  static u32 seen[kLanes];
  static std::atomic<u32> errors;
  for (u32& s : seen) s = 0;
  errors = 0;
  lane_harness_run_fn(kLanes, kLanes, [](ThreadContext* ctx) {
    u32 lane = ctx->group_lane;
    for (u32 round = 1; round <= kRounds; round++) {
      __atomic_store_n(&seen[lane], round, __ATOMIC_RELAXED);
      lane_sync(ctx);
      for (u32 other = 0; other < kLanes; other++)
        if (__atomic_load_n(&seen[other], __ATOMIC_RELAXED) != round) errors.fetch_add(1);
      lane_group_sync(ctx->group, ctx->group_lanes);
    }
  });
  EXPECT_EQ(errors.load(), 0u);
}

// Lane counts whose arrivals meet in trees of every shape (pairs, a lane alone at a leaf or node,
// leaves of several lanes, levels above the leaves), and the same lanes meeting at a group that
// is not their context's (each adds itself to the arrival counter). In every round one lane comes
// late, by a spin or by long enough that the others fall asleep, so each lane in turn is the last
// to arrive and opens the barrier (waking the sleepers); nobody leaves before every lane has
// written the round, and the counters are back at 0 after the last barrier.
TEST(LaneBarrier, AnyLaneMayBeLastOnEveryLaneCount) {
  struct Case {
    u32 lanes;
    bool own_group;  // the lanes' contexts run in the barrier's group
    u32 rounds;
    u64 late_ns;  // how long the late lane of a round waits before it arrives
  };
  static const Case cases[] = {
      {8, true, 3000, 2000},  {9, true, 2000, 2000},     {13, true, 1000, 2000}, {16, true, 1000, 2000},
      {17, true, 1000, 2000}, {40, true, 200, 2000},     {8, false, 2000, 2000}, {8, true, 16, 3000000},
      {17, true, 17, 3000000}, {5, true, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes, own group " << c.own_group << ", late " << c.late_ns);
    static u32 seen[64];
    static std::atomic<u32> errors;
    static LaneGroup other;
    memset(seen, 0, sizeof(seen));
    memset((void*)&other, 0, sizeof(other));
    errors = 0;
    lane_harness_run_fn(c.lanes, c.lanes, [&c](ThreadContext* ctx) {
      LaneGroup* group = c.own_group ? ctx->group : &other;
      u32 lane = ctx->group_lane;
      for (u32 round = 1; round <= c.rounds; round++) {
        __atomic_store_n(&seen[lane], round, __ATOMIC_RELAXED);
        if (round % c.lanes == lane) {
          u64 start = os_time_ns();
          while (os_elapsed_ns(os_time_ns(), start) < c.late_ns) os_spin_pause();
        }
        lane_group_sync(group, c.lanes);
        for (u32 i = 0; i < c.lanes; i++)
          if (__atomic_load_n(&seen[i], __ATOMIC_RELAXED) != round) errors.fetch_add(1);
        lane_group_sync(group, c.lanes);
      }
      lane_group_sync(group, c.lanes);
      EXPECT_EQ(__atomic_load_n(&group->arrived, __ATOMIC_ACQUIRE), 0);
      for (const LaneTreeNode& node : group->tree) EXPECT_EQ(__atomic_load_n(&node.arrived, __ATOMIC_ACQUIRE), 0u);
      EXPECT_EQ(__atomic_load_n(&group->generation, __ATOMIC_ACQUIRE), (i32)(2 * c.rounds + 1));
    });
    EXPECT_EQ(errors.load(), 0u);
  }
}

// With a spin budget longer than any arrival gap nobody sleeps, so release_ns is never written.
TEST(LaneBarrier, ArrivalsWithinTheSpinBudgetNeverSleep) {
  lane_harness_run_fn(2, 2, [](ThreadContext* ctx) {
    ctx->spin_ns = 4000000000u;
    LaneGroup* group = ctx->group;
    for (u32 i = 0; i < 200; i++) lane_sync(ctx);
    EXPECT_EQ(__atomic_load_n(&group->release_ns, __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(__atomic_load_n(&group->sleepers, __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(ctx->spin_ns, 4000000000u);
  });
}

// A lane that arrives late makes the others sleep: the opening is timed, the sleepers adapt
// their spin budget within its bounds, and each lane's wait is recorded in its slot.
TEST(LaneBarrier, LateArrivalWakesSleepersAndAdaptsTheSpin) {
  lane_harness_run_fn(3, 3, [](ThreadContext* ctx) {
    u32 gen = (u32)__atomic_load_n(&ctx->group->generation, __ATOMIC_ACQUIRE);
    if (ctx->group_lane == 2) {
      // Late: it arrives once the other two have stopped spinning and announced themselves as
      // nappers or sleepers (an event, not a time, so a loaded machine cannot reorder it).
      for (;;) {
        u32 s = __atomic_load_n(&ctx->group->sleepers, __ATOMIC_ACQUIRE);
        if ((s / LANE_NAPPER) + (s & LANE_SLEEPER_MASK) == 2) break;
        os_yield();
      }
    }
    lane_sync(ctx);
    if (ctx->group_lane != 2) {
      EXPECT_NE(__atomic_load_n(&ctx->group->release_ns, __ATOMIC_ACQUIRE), 0u);
      EXPECT_GE(ctx->spin_ns, LANE_SPIN_MIN_NS);
      EXPECT_LE(ctx->spin_ns, LANE_SPIN_MAX_NS);
    }
    LaneSlot* slot = tctx_lane_slot(ctx->lane);
    EXPECT_EQ(slot->wait_word, (volatile u32*)&ctx->group->generation);
    EXPECT_EQ(slot->wait_generation, gen);
    EXPECT_EQ(lane_native_thread_id(ctx->lane), os_current_thread_id());
    EXPECT_EQ(lane_count(), 3u);
  });
}

// A lane that waits past its spin budget naps first: it counts in the napper part of the sleepers
// word, never as a sleeper, so the last lane opens the barrier without a wake-up call; the opening
// is still timed for it and it adapts its spin budget; the word is 0 again afterwards. (The wait
// is long: with its processor to itself a lane spins for the quiet budget before it naps.)
TEST(LaneBarrier, WaitsPastTheSpinBudgetNapBeforeSleeping) {
  static std::atomic<u32> seen, polling;
  static std::atomic<u64> waited;
  seen = 0;
  polling = 0;
  lane_harness_run_fn(2, 2, [](ThreadContext* ctx) {
    LaneGroup* group = ctx->group;
    if (ctx->group_lane == 1) {
      polling = 1;
      u64 start = os_time_ns();
      u32 v = 0;
      while ((v = __atomic_load_n(&group->sleepers, __ATOMIC_ACQUIRE)) == 0 && os_time_ns() - start < 1000000000ull)
        os_spin_pause();
      seen = v;
      lane_sync(ctx);
    } else {
      while (!polling.load()) os_yield();
      u64 t0 = os_time_ns();
      lane_sync(ctx);
      waited = os_time_ns() - t0;
      // Its naps were timed without the default 50 us timer slack of an ordinary thread.
      EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0ul, 0ul, 0ul, 0ul), 1);
      EXPECT_NE(__atomic_load_n(&group->release_ns, __ATOMIC_ACQUIRE), 0u);
      if (waited.load() < LANE_NAP_WINDOW_NS) {
        EXPECT_GE(ctx->spin_ns, LANE_SPIN_MIN_NS);
        EXPECT_LE(ctx->spin_ns, LANE_SPIN_MAX_NS);
      }
    }
  });
  // Only a wait longer than the nap window (a busy machine) ends asleep.
  EXPECT_NE(seen.load(), 0u);
  if (waited.load() < LANE_NAP_WINDOW_NS) {
    EXPECT_EQ(seen.load(), LANE_NAPPER);
  }
}

// A nap that oversleeps holds the lane's naps: its next wait spins through the nap window instead
// of napping and still ends asleep and is woken; offers that ran another thread end the hold. The
// waiting lane runs on a clock of the test's own (each reading 10 us after the last, a nap's end
// 300 us after its start while naps are meant to oversleep) with offers that come straight back
// or slow as each step asks, so every step happens on any load. Lane 0 opens each wait only once
// the waiter sleeps in it.
struct FakeWaitClock {
  u64 t;
  u64 naps_seen;
  bool oversleep;   // the reading after a nap is 300 us on
  bool slow_offer;  // offers ran another thread
};
u64 fake_wait_now(void* user) {
  FakeWaitClock* c = (FakeWaitClock*)user;
  const u64 naps = lane_wait_counts().naps;
  c->t += c->oversleep && naps != c->naps_seen ? 300000 : 10000;
  c->naps_seen = naps;
  return c->t;
}
u64 fake_wait_offer(void* user, u64* last_offer, u64 now, bool) {
  *last_offer = now;
  return ((FakeWaitClock*)user)->slow_offer ? 1 + 100000 : 1;
}

TEST(LaneBarrier, ANapThatOversleepsHoldsTheNextNaps) {
  static std::atomic<u32> armed;
  static LaneWaitCounts delta[3];
  static bool held[3];
  armed = 0;
  lane_harness_run_fn(2, 2, [](ThreadContext* ctx) {
    LaneGroup* group = ctx->group;
    if (ctx->group_lane == 1) {
      FakeWaitClock fake = {os_time_ns(), lane_wait_counts().naps, false, false};
      LaneWaitClock clock = {&fake, fake_wait_now, fake_wait_offer};
      lane_wait_clock_set(&clock);
      // Steps: 0 a nap oversleeps; 1 the held lane spins through the window; 2 slow offers end
      // the hold and the lane naps again.
      for (u32 step = 0; step < 3; step++) {
        fake.oversleep = step == 0;
        fake.slow_offer = step == 2;
        const LaneWaitCounts before = lane_wait_counts();
        armed.store(step + 1);
        lane_sync(ctx);
        const LaneWaitCounts after = lane_wait_counts();
        delta[step] = {after.naps - before.naps, after.naps_overslept - before.naps_overslept,
                       after.naps_spun - before.naps_spun, after.sleeps - before.sleeps};
        held[step] = lane_naps_held();
      }
      lane_wait_clock_set(nullptr);
    } else {
      for (u32 step = 0; step < 3; step++) {
        while (armed.load() != step + 1) os_spin_pause();
        while ((__atomic_load_n(&group->sleepers, __ATOMIC_ACQUIRE) & LANE_SLEEPER_MASK) == 0) os_spin_pause();
        lane_sync(ctx);
      }
    }
  });
  // 0: the first nap overslept and held the rest of the window.
  EXPECT_EQ(delta[0].naps, 1u);
  EXPECT_EQ(delta[0].naps_overslept, 1u);
  EXPECT_GT(delta[0].naps_spun, 0u);
  EXPECT_EQ(delta[0].sleeps, 1u);
  EXPECT_TRUE(held[0]);
  // 1: no nap at all while held, yet the wait ends asleep and woken.
  EXPECT_EQ(delta[1].naps, 0u);
  EXPECT_EQ(delta[1].sleeps, 1u);
  EXPECT_TRUE(held[1]);
  // 2: slow offers release the hold: naps again, none overslept.
  EXPECT_GT(delta[2].naps, 0u);
  EXPECT_EQ(delta[2].naps_overslept, 0u);
  EXPECT_EQ(delta[2].sleeps, 1u);
  EXPECT_FALSE(held[2]);
}

// The frame-start barrier holds the frame lanes until the host has begun the frame and arrived.
TEST(LaneBarrier, FrameStartWaitsForTheHost) {
  static std::atomic<u32> passed;
  passed = 0;
  lane_harness_run_fn(4, 4, [](ThreadContext* ctx) {
    LaneGroup* group = ctx->group;
    lane_sync(ctx);
    u32 seen = (u32)__atomic_load_n(&group->host_word, __ATOMIC_ACQUIRE);
    if (ctx->group_lane == 0) {
      os_sleep_precise(20000);
      EXPECT_EQ(passed.load(), 0u);
      __atomic_add_fetch(&group->host_word, 1, __ATOMIC_SEQ_CST);
    }
    lane_frame_start_sync(group, 4, (const volatile u32*)&group->host_word, seen);
    passed.fetch_add(1);
  });
  EXPECT_EQ(passed.load(), 4u);
}

TEST(LaneQueries, WithoutAContext) {
  EXPECT_EQ(lane_count(), 1u);
  EXPECT_DEATH(lane_native_thread_id(128), "assert triggered: lane_native_thread_id: slot 128 is past QX_MAX_LANES \\(128\\)");
}

// ---------------------------------------------------------------------------------------------
// Wide scopes

struct WideRecord {
  std::atomic<u32> runs[8];
  std::atomic<u32> bad;
};

void wide_body(u64 user) {
  WideRecord* rec = (WideRecord*)user;
  ThreadContext* ctx = tctx_get();
  if (ctx->in_wide_scope != 1 || ctx->group_lanes != 5 || ctx->group != &ctx->wide->group) rec->bad.fetch_add(1);
  rec->runs[ctx->lane].fetch_add(1);
  // Leave something on the temp arena without a scope, as a wide task may.
  arena_alloc(ctx->temp[0], 256, 16, 0);
  // The wide group is a real barrier of all five lanes.
  lane_sync(ctx);
}

TEST(LaneWide, ScopesRunOnEveryLaneThread) {
  static WideRecord rec;
  for (auto& r : rec.runs) r = 0;
  rec.bad = 0;
  constexpr u32 kScopes = 300;
  lane_harness_run_fn(3, 5, [](ThreadContext* ctx) {
    LaneGroup* frame = ctx->group;
    for (u32 i = 0; i < kScopes; i++) {
      lane_scope_run(wide_body, (u64)(uintptr_t)&rec);
      EXPECT_EQ(ctx->group, frame);
      EXPECT_EQ(ctx->group_lanes, 3u);
      EXPECT_EQ(ctx->in_wide_scope, 0u);
      if (i % 50 == 49) {
        // The wide-only lanes are parked: lane 0 rewinds their temp arenas.
        lane_sync(ctx);
        if (ctx->lane == 0) {
          lane_wide_reset_temp_arenas();
          for (u32 slot = 3; slot < 5; slot++) EXPECT_EQ(tctx_lane_context(slot)->temp[0]->position, 0u);
          EXPECT_NE(ctx->temp[0]->position, 0u);
        }
        lane_sync(ctx);
      }
    }
  });
  for (u32 lane = 0; lane < 5; lane++) EXPECT_EQ(rec.runs[lane].load(), kScopes) << "lane " << lane;
  EXPECT_EQ(rec.bad.load(), 0u);
}

// A wide-only lane that starts after the frame lanes dispatched the first scope still joins it.
TEST(LaneWide, WorkerThatStartsLateJoinsTheFirstScope) {
  static std::atomic<u32> runs;
  runs = 0;
  g_lane_harness_worker_delay_us = 20000;
  lane_harness_run_fn(2, 3, [](ThreadContext*) {
    for (u32 i = 0; i < 3; i++)
      lane_scope_run([](u64 user) { ((std::atomic<u32>*)user)->fetch_add(1); }, (u64)(uintptr_t)&runs);
  });
  g_lane_harness_worker_delay_us = 0;
  EXPECT_EQ(runs.load(), 9u);
}

// Without wide-only lanes a scope runs on the frame lanes alone.
TEST(LaneWide, ScopeWithoutWideOnlyLanes) {
  static std::atomic<u32> runs;
  runs = 0;
  lane_harness_run_fn(3, 3, [](ThreadContext* ctx) {
    lane_scope_run([](u64 user) { ((std::atomic<u32>*)user)->fetch_add(1); }, (u64)(uintptr_t)&runs);
  });
  EXPECT_EQ(runs.load(), 3u);
}

TEST(LaneWideDeathTest, MisuseStops) {
  EXPECT_DEATH(lane_harness_run_fn(1, 1,
                                   [](ThreadContext*) {
                                     lane_scope_run([](u64) { lane_scope_run([](u64) {}, 0); }, 0);
                                   }),
               "assert triggered: lane_scope_run: wide scopes start from the default scope and do not nest");
  EXPECT_DEATH(lane_harness_run_fn(2, 2,
                                   [](ThreadContext* ctx) {
                                     if (ctx->lane == 1) lane_wide_reset_temp_arenas();
                                     for (;;) os_sleep_precise(1000);
                                   }),
               "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
}

}  // namespace
