// The flush and its schedule: enqueueing, the dependency rules and their task edges after the
// transitive reduction, steps and per-step application, the schedule cache, equal results on 1 to
// 8 lanes, world-owned allocators and the statistics snapshot.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "ecs_test_util.h"

namespace {

struct X {
  f32 v;
};
struct Y {
  f32 v;
};
struct Z {
  f32 v;
};
struct R {
  i32 v;
};

void body_a(EcsSystemRun*) {}
void body_b(EcsSystemRun*) {}
void body_c(EcsSystemRun*) {}

// The reduced task dependencies of (step, enqueued position, part), sorted.
std::vector<u32> task_deps(EcsWorld* w, i32 step, i32 position, u32 part) {
  const EcsSchedule* s = &w->schedule;
  i32 per_step = 0, offset = 0;
  for (i32 j = 0; j < w->enqueue_count; j++) {
    if (j < position) offset += s->parts[j];
    per_step += s->parts[j];
  }
  i64 slot = (i64)step * per_step + offset + part;
  std::vector<u32> out(s->task_deps[slot], s->task_deps[slot] + s->task_dep_counts[slot]);
  std::sort(out.begin(), out.end());
  return out;
}

// A world on a 4-lane context with one entity holding X and Y (so cached queries share its table).
struct ScheduleFixture : ::testing::Test {
  EcsLanesContext lanes{4};
  EcsWorld* world = nullptr;
  void SetUp() override {
    world = ecs_world_create();
    u64 e = ecs_entity_new(world);
    ecs_add(world, e, ecs_component_register(world, sizeof(X), 4, "X"));
    ecs_add(world, e, ecs_component_register(world, sizeof(Y), 4, "Y"));
    ecs_resource_add(world, sizeof(R), 4, "R");
  }
  void TearDown() override { ecs_world_destroy(world); }
  EcsSystem* def(EcsSystemFn body, std::vector<EcsTerm> terms, i32 mode, i32 barrier = 0) {
    return ecs_system_define(world, body, terms.data(), (i32)terms.size(), mode, barrier, "s");
  }
  void build(std::vector<EcsSystem*> order, i32 steps = 1) {
    for (EcsSystem* s : order) ecs_system_enqueue(world, s->index);
    ecs_schedule_build(world, steps);
  }
};

TEST_F(ScheduleFixture, LaneSplitPairsWaitPartByPart) {
  // A writes X, B reads X, lane-split on 4 lanes: ids A 0..3 + join 4, B 5..8 + join 9.
  EcsSystem* a = def(body_a, {EcsOut(X)}, ECS_RUN_LANE_SPLIT);
  EcsSystem* b = def(body_b, {EcsIn(X)}, ECS_RUN_LANE_SPLIT);
  build({a, b});
  ASSERT_EQ(world->schedule.dep_counts[1], 1);
  EXPECT_EQ(world->schedule.deps[1][0], a->index);
  for (u32 k = 0; k < 4; k++) {
    EXPECT_TRUE(task_deps(world, 0, 0, k).empty());
    EXPECT_EQ(task_deps(world, 0, 1, k), std::vector<u32>{k});
  }
}

TEST_F(ScheduleFixture, ClaimedOrBarrierWaitsForTheJoin) {
  struct Case {
    i32 mode_b;
    i32 barrier_a;
  } cases[] = {{ECS_RUN_CLAIMED, 0}, {ECS_RUN_LANE_SPLIT, 1}, {ECS_RUN_SINGLE, 0}};
  for (const Case& c : cases) {
    EcsWorld* w = world;
    EcsSystem* a = ecs_system_redefine(w, body_a, std::vector<EcsTerm>{EcsOut(X)}.data(), 1, ECS_RUN_LANE_SPLIT,
                                       c.barrier_a, "a");
    EcsSystem* b = ecs_system_redefine(w, body_b, std::vector<EcsTerm>{EcsIn(X)}.data(), 1, c.mode_b, 0, "b");
    build({a, b});
    u32 parts = c.mode_b == ECS_RUN_SINGLE ? 1 : 4;
    for (u32 k = 0; k < parts; k++) EXPECT_EQ(task_deps(w, 0, 1, k), std::vector<u32>{4});
    // Start the next case with a fresh enqueue list.
    w->flush_epoch++;
    w->enqueue_count = 0;
    w->enqueue_chunk_count = 0;
    w->enqueue_key = 0;
  }
}

TEST_F(ScheduleFixture, NoCommonTableNoEdgeUnlessExtern) {
  ecs_component_register(world, sizeof(Z), 4, "Z");
  EcsSystem* a = def(body_a, {EcsOut(X), EcsNot(Y)}, ECS_RUN_LANE_SPLIT);  // matches no table
  EcsSystem* b = def(body_b, {EcsIn(X), EcsIn(Y)}, ECS_RUN_LANE_SPLIT);
  EcsSystem* c = def(body_c, {EcsIn(Z), EcsExternIn(X)}, ECS_RUN_LANE_SPLIT);
  build({a, b, c});
  EXPECT_EQ(world->schedule.dep_counts[1], 0);
  for (u32 k = 0; k < 4; k++) EXPECT_TRUE(task_deps(world, 0, 1, k).empty());
  // The extern term orders c after a (a hard dependency: every part waits for a's join).
  ASSERT_EQ(world->schedule.dep_counts[2], 1);
  EXPECT_EQ(world->schedule.deps[2][0], a->index);
  for (u32 k = 0; k < 4; k++) EXPECT_EQ(task_deps(world, 0, 2, k), std::vector<u32>{4});
}

TEST_F(ScheduleFixture, ResourceRules) {
  struct Case {
    const char* what;
    u16 access_a, access_b;
    i32 mode_a;
    bool edge;
  } cases[] = {
      {"both only write", ECS_ACCESS_OUT, ECS_ACCESS_OUT, ECS_RUN_LANE_SPLIT, false},
      {"second reads", ECS_ACCESS_OUT, ECS_ACCESS_IN, ECS_RUN_LANE_SPLIT, true},
      {"first reads and writes", ECS_ACCESS_INOUT, ECS_ACCESS_OUT, ECS_RUN_LANE_SPLIT, true},
      {"first single", ECS_ACCESS_OUT, ECS_ACCESS_OUT, ECS_RUN_SINGLE, true},
      {"both only read", ECS_ACCESS_IN, ECS_ACCESS_IN, ECS_RUN_LANE_SPLIT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EcsTerm ta[] = {EcsTerm{0, 0, "R", c.access_a, ECS_OPER_AND, ECS_TERM_RESOURCE}};
    EcsTerm tb[] = {EcsTerm{0, 0, "R", c.access_b, ECS_OPER_AND, ECS_TERM_RESOURCE}};
    EcsSystem* a = ecs_system_redefine(world, body_a, ta, 1, c.mode_a, 0, "a");
    EcsSystem* b = ecs_system_redefine(world, body_b, tb, 1, ECS_RUN_LANE_SPLIT, 0, "b");
    build({a, b});
    EXPECT_EQ(world->schedule.dep_counts[1], c.edge ? 1 : 0);
    world->flush_epoch++;
    world->enqueue_count = 0;
    world->enqueue_chunk_count = 0;
    world->enqueue_key = 0;
  }
}

TEST_F(ScheduleFixture, StepsChainAndReduce) {
  // a (single) -> b (lane split, reads what a writes) -> c (single, reads b's output), 3 steps.
  EcsSystem* a = def(body_a, {EcsOut(X)}, ECS_RUN_SINGLE);
  EcsSystem* b = def(body_b, {EcsIn(X), EcsOut(Y)}, ECS_RUN_LANE_SPLIT);
  EcsSystem* c = def(body_c, {EcsIn(Y)}, ECS_RUN_SINGLE);
  build({a, b, c}, 3);
  // Per step: a 0, b 1..4 + join 5, c 6: T = 7.
  const u32 T = 7;
  for (i32 i = 0; i < 3; i++) {
    u32 base = (u32)i * T;
    // a waits for the readers of X (b's join) of the previous step, which imply its own previous step.
    if (i == 0) {
      EXPECT_TRUE(task_deps(world, i, 0, 0).empty());
    } else {
      EXPECT_EQ(task_deps(world, i, 0, 0), std::vector<u32>{base - T + 5});
    }
    for (u32 k = 0; k < 4; k++) {
      std::vector<u32> d = task_deps(world, i, 1, k);
      // b's part k: a of this step, and c of the previous step (which b's previous step, also
      // waited for through a, precedes).
      std::vector<u32> expected = {base};
      if (i > 0) expected = {base - T + 6, base};
      EXPECT_EQ(d, expected);
    }
    EXPECT_EQ(task_deps(world, i, 2, 0), std::vector<u32>{base + 5});
  }
}

TEST_F(ScheduleFixture, TooManyTasksForU16Handles) {
  EcsLanesContext sixteen(16);
  EcsWorld* w = ecs_world_create();
  ecs_add(w, ecs_entity_new(w), ecs_component_register(w, 4, 4, "X"));
  EcsTerm terms[] = {EcsIn(X)};
  EcsQueryTerm normal[1];
  ecs_terms_normalize(w, terms, 1, normal);
  EcsSystemDesc desc = {normal, 1, nullptr, 0, body_a, "many", ECS_RUN_LANE_SPLIT, 0};
  for (u32 i = 0; i < 200; i++) ecs_system_enqueue(w, ecs_system_create(w, &desc)->index);
  EXPECT_DEATH(ecs_schedule_build(w, 20), "assert triggered: ecs schedule: 200 systems x 20 steps = 68000 tasks exceeds u16 handles");
  ecs_world_destroy(w);
}

TEST_F(ScheduleFixture, EnqueueKeysOnceAndOverflow) {
  EcsSystem* a = def(body_a, {EcsIn(X)}, ECS_RUN_SINGLE);
  EcsSystem* b = def(body_b, {EcsIn(Y)}, ECS_RUN_SINGLE);
  EXPECT_EQ(ecs_system_enqueue(world, a->index), 1);
  EXPECT_EQ(ecs_system_enqueue(world, a->index), 1);
  EXPECT_EQ(ecs_system_enqueue(world, b->index), 2);
  u64 ab = world->enqueue_key;
  u64 expected = ((0ull << 17) + (u32)(a->index + 0x9E3779B1u)) * 0x100000001B3ull;
  expected = (((1ull << 17) + (u32)(b->index + 0x9E3779B1u)) ^ expected) * 0x100000001B3ull;
  EXPECT_EQ(ab, expected);
  world->flush_epoch++;
  world->enqueue_count = 0;
  world->enqueue_chunk_count = 0;
  world->enqueue_key = 0;
  ecs_system_enqueue(world, b->index);
  ecs_system_enqueue(world, a->index);
  EXPECT_NE(world->enqueue_key, ab);

  EcsQueryTerm none[1];
  EcsSystemDesc desc = {none, 0, nullptr, 0, body_c, "filler", ECS_RUN_SINGLE, 0};
  EXPECT_DEATH(
      {
        for (i32 i = 0; i < ECS_MAX_ENQUEUED + 1; i++) ecs_system_enqueue(world, ecs_system_create(world, &desc)->index);
      },
      "assert triggered: ecs_system_enqueue: 'filler' would be system 4097 of this flush; the enqueue list holds 4096 "
      "\\(64 chunks of 64\\)");
}

TEST_F(ScheduleFixture, CacheHitsMissesAndEviction) {
  EcsSystem* a = def(body_a, {EcsOut(X)}, ECS_RUN_LANE_SPLIT);
  EcsSystem* b = def(body_b, {EcsIn(X)}, ECS_RUN_LANE_SPLIT);
  auto frame = [&](i32 steps) {
    world->flush_epoch++;
    world->enqueue_count = 0;
    world->enqueue_chunk_count = 0;
    world->enqueue_key = 0;
    build({a, b}, steps);
    return world->schedule.task_deps;
  };
  u16** first = frame(1);
  EXPECT_EQ(frame(1), first);  // an unchanged frame reuses the cached copy
  // A new archetype table changes the key.
  ecs_add(world, ecs_entity_new(world), ecs_component_register(world, sizeof(Z), 4, "Z"));
  u16** after_table = frame(1);
  EXPECT_NE(after_table, first);
  i32 valid = 0;
  for (auto& e : world->schedule_cache) valid += e.valid;
  EXPECT_EQ(valid, 2);
  // Fill the cache with steps 2 ... 15 (16 entries), touch steps 2, then a 17th evicts the least
  // recently used: the first schedule (old table count), not steps 2.
  for (i32 s = 2; s <= 15; s++) frame(s);
  u64 old_key = 0;
  for (auto& e : world->schedule_cache)
    if (e.schedule.task_deps == first) old_key = e.key;
  ASSERT_NE(old_key, 0u);
  u16** two = frame(2);
  frame(16);
  bool old_present = false, two_present = false;
  for (auto& e : world->schedule_cache) {
    old_present |= e.valid && e.key == old_key;
    two_present |= e.valid && e.schedule.task_deps == two;
  }
  EXPECT_FALSE(old_present);
  EXPECT_TRUE(two_present);
  EXPECT_EQ(frame(2), two);
  // Rebuilding a system invalidates every entry.
  world->flush_epoch++;
  world->enqueue_count = 0;
  ecs_system_redefine(world, body_b, std::vector<EcsTerm>{EcsIn(Y)}.data(), 1, ECS_RUN_LANE_SPLIT, 0, "b");
  for (auto& e : world->schedule_cache) EXPECT_EQ(e.valid, 0);
}

// ---------------------------------------------------------------------------------------------
// Running flushes

std::mutex g_order_lock;
std::vector<i32> g_order;
template <int N>
void tagged_body(EcsSystemRun* run) {
  std::lock_guard<std::mutex> g(g_order_lock);
  g_order.push_back(N + 10 * run->step);
}

TEST(EcsFlush, FirstFlushRunsEverySystemNotHeldBack) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  EcsTerm res[] = {EcsResIn(R)};
  ecs_resource_add(w, sizeof(R), 4, "R");
  ecs_system_define(w, tagged_body<1>, res, 1, ECS_RUN_SINGLE, 0, "one");
  ecs_system_define(w, tagged_body<2>, res, 1, ECS_RUN_SINGLE, 0, "two")->held_back = 1;
  ecs_system_define(w, tagged_body<3>, res, 1, ECS_RUN_SINGLE, 0, "three");
  g_order.clear();
  ecs_flush(w, 0.25f);
  EXPECT_EQ(g_order, (std::vector<i32>{1, 3}));
  // Enqueued twice in a frame: runs once; steps number from 0.
  g_order.clear();
  ecs_system_enqueue(w, 1);
  ecs_system_enqueue(w, 1);
  EcsFlushDesc d = {0.25f, 3, 0};
  ecs_flush_ex(w, &d);
  EXPECT_EQ(g_order, (std::vector<i32>{2, 12, 22}));
  EXPECT_EQ(w->enqueue_count, 0);
  ecs_world_destroy(w);
}

struct Flag {
  u8 unused;
};
std::atomic<i32> g_flag_calls;
void add_flag_body(EcsSystemRun* run) {
  g_flag_calls.fetch_add(1);
  u64 flag = ecs_component_register(run->world, 1, 1, "Flag");
  for (i32 i = 0; i < run->count; i++) ecs_add(run->world, run->entities[i], flag);
}

TEST(EcsFlush, PerStepApplication) {
  EcsTestContext context;
  for (i32 per_step = 0; per_step < 2; per_step++) {
    EcsWorld* w = ecs_world_create();
    u64 x = ecs_component_register(w, sizeof(X), 4, "X");
    for (u32 i = 0; i < 5; i++) ecs_add(w, ecs_entity_new(w), x);
    EcsTerm terms[] = {EcsIn(X), EcsNot(Flag)};
    ecs_system_define(w, add_flag_body, terms, 2, ECS_RUN_SINGLE, 0, "flag");
    g_flag_calls = 0;
    EcsFlushDesc d = {0.1f, 3, per_step};
    ecs_flush_ex(w, &d);
    // Without per-step application the adds land after all three steps; with it, after the first.
    EXPECT_EQ(g_flag_calls.load(), per_step ? 1 : 3);
    EcsTerm flagged[] = {EcsIn(X), EcsWith(Flag)};
    EcsQuery q;
    ecs_query_init(&q, w, flagged, 2);
    EXPECT_EQ(ecs_query_count(&q), 5);
    ecs_world_destroy(w);
  }
  // Inside a deferred region per-step application is refused and the region's end applies.
  EcsWorld* w = ecs_world_create();
  u64 x = ecs_component_register(w, sizeof(X), 4, "X");
  ecs_add(w, ecs_entity_new(w), x);
  EcsTerm terms[] = {EcsIn(X), EcsNot(Flag)};
  ecs_system_define(w, add_flag_body, terms, 2, ECS_RUN_SINGLE, 0, "flag");
  g_flag_calls = 0;
  EcsLogCapture log;
  ecs_begin(w);
  EcsFlushDesc d = {0.1f, 2, 1};
  ecs_flush_ex(w, &d);
  EXPECT_TRUE(log.contains("ecs_flush_ex: apply_commands_per_step inside ecs_begin/ecs_end; the region's ecs_end applies them"));
  EcsTerm flagged[] = {EcsWith(Flag)};
  EcsQuery q;
  ecs_query_init(&q, w, flagged, 1);
  EXPECT_EQ(ecs_query_count(&q), 0);
  ecs_end(w);
  EXPECT_EQ(ecs_query_count(&q), 1);
  EXPECT_EQ(g_flag_calls.load(), 2);
  ecs_world_destroy(w);
}

TEST(EcsFlush, FlushInsideAWideScopeAsserts) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  context.ctx.in_wide_scope = 1;
  EXPECT_DEATH(ecs_flush(w, 0), "assert triggered: ecs_flush inside lane_scope_run: flush from the default scope");
  context.ctx.in_wide_scope = 0;
  ecs_world_destroy(w);
}

// A small simulation with every run mode, structural changes and resources; the results must not
// depend on the lane count.
struct Pos3 {
  f32 x, y, z;
};
struct Vel3 {
  f32 x, y, z;
};
struct Life {
  i32 frames;
};
struct Spin {
  f32 v;
  i32 visits;
};
struct Totals {
  i64 sum;  // of values rounded to 1/64: the same whatever order the rows are in
  i32 lockstep_runs;
  i32 reaped;
};
struct Dead {
  u8 unused;
};

void sim_accelerate(EcsSystemRun* run) {  // lane split
  Vel3* v = (Vel3*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) v[i].y -= 9.81f * run->delta_time;
}
// Lane split over a table too small to be spread (its parts run in one task): every row is
// visited once per run, with its row number in the table.
void sim_spin(EcsSystemRun* run) {
  Spin* s = (Spin*)ecs_iter_column(run, 0);
  EXPECT_LT((u32)run->part, (u32)run->lane_count);
  for (i32 i = 0; i < run->count; i++) {
    s[i].v = s[i].v * 1.25f + (f32)(run->first_row + i);
    s[i].visits++;
  }
}
void sim_move(EcsSystemRun* run) {  // claimed
  const Vel3* v = (const Vel3*)ecs_iter_column(run, 0);
  Pos3* p = (Pos3*)ecs_iter_column(run, 1);
  for (i32 i = 0; i < run->count; i++) {
    p[i].x += v[i].x * run->delta_time;
    p[i].y += v[i].y * run->delta_time;
    p[i].z += v[i].z * run->delta_time;
  }
}
void sim_age(EcsSystemRun* run) {  // lane split, structural changes at the end
  Life* l = (Life*)ecs_iter_column(run, 0);
  u64 dead = ecs_component_register(run->world, 1, 1, "Dead");
  for (i32 i = 0; i < run->count; i++)
    if (--l[i].frames == 0) ecs_add(run->world, run->entities[i], dead);
}
void sim_sum(EcsSystemRun* run) {  // single, per table in match order
  Totals* t = (Totals*)run->resources[0];
  const Pos3* p = (const Pos3*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) t->sum += llroundf(64.0f * (p[i].x + 2.0f * p[i].y + 3.0f * p[i].z));
}
void sim_lockstep(EcsSystemRun* run) {  // every lane; only the first writes
  if (run->part == 0) ((Totals*)run->resources[0])->lockstep_runs++;
}
void sim_reap(EcsSystemRun* run) {  // single: destroys the dead (counted once per step they are seen)
  Totals* t = (Totals*)run->resources[0];
  for (i32 i = 0; i < run->count; i++) {
    ecs_entity_destroy(run->world, run->entities[i]);
    t->reaped++;
  }
}

struct SimResult {
  std::vector<f32> values;
  std::vector<f32> spins;
  i32 spin_visits;
  i64 sum;
  i32 lockstep_runs;
  i32 reaped;
  i32 alive;
};

SimResult simulate(u32 lanes) {
  SimResult out = {};
  EcsWorld* w = nullptr;
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      u64 pos = ecs_component_register(w, sizeof(Pos3), 4, "Pos3");
      u64 vel = ecs_component_register(w, sizeof(Vel3), 4, "Vel3");
      u64 life = ecs_component_register(w, sizeof(Life), 4, "Life");
      ecs_resource_add(w, sizeof(Totals), 8, "Totals");
      for (u32 i = 0; i < 3000; i++) {
        u64 e = ecs_entity_new(w);
        Pos3 p = {(f32)i, (f32)(i % 17), (f32)(i % 5)};
        Vel3 v = {(f32)(i % 7) - 3.0f, 0.0f, 1.0f};
        ecs_set(w, e, pos, &p);
        if (i % 3) ecs_set(w, e, vel, &v);
        Life l = {(i32)(2 + i % 11)};
        if (i % 4) ecs_set(w, e, life, &l);
      }
      u64 spin = ecs_component_register(w, sizeof(Spin), 4, "Spin");
      for (u32 i = 0; i < 90; i++) {
        Spin sp = {(f32)(i % 13), 0};
        ecs_set(w, ecs_entity_new(w), spin, &sp);
      }
      EcsTerm spin_terms[] = {EcsInOut(Spin)};
      EcsTerm accelerate[] = {EcsInOut(Vel3)};
      EcsTerm move[] = {EcsIn(Vel3), EcsInOut(Pos3)};
      EcsTerm age[] = {EcsInOut(Life)};
      EcsTerm sum[] = {EcsIn(Pos3), EcsResInOut(Totals)};
      EcsTerm lockstep[] = {EcsResInOut(Totals)};
      EcsTerm reap[] = {EcsWith(Dead), EcsResInOut(Totals)};
      ecs_system_define(w, sim_accelerate, accelerate, 1, ECS_RUN_LANE_SPLIT, 0, "accelerate");
      ecs_system_define(w, sim_move, move, 2, ECS_RUN_CLAIMED, 0, "move");
      ecs_system_define(w, sim_spin, spin_terms, 1, ECS_RUN_LANE_SPLIT, 0, "spin");
      ecs_system_define(w, sim_age, age, 1, ECS_RUN_LANE_SPLIT, 0, "age");
      ecs_system_define(w, sim_sum, sum, 2, ECS_RUN_SINGLE, 0, "sum");
      ecs_system_define(w, sim_lockstep, lockstep, 1, ECS_RUN_LOCKSTEP, 0, "lockstep");
      ecs_system_define(w, sim_reap, reap, 2, ECS_RUN_SINGLE, 0, "reap");
    }
    lane_sync(tctx_get());
    for (i32 f = 0; f < 6; f++) {
      EcsFlushDesc d = {1.0f / 60.0f, 1 + f % 3, f % 2};
      ecs_flush_ex(w, &d);
    }
    lane_sync(tctx_get());  // every lane has added its last flush time
    if (lane == 0) {
      EcsTerm all[] = {EcsIn(Pos3), EcsOptional(Vel3), EcsOptional(Life)};
      EcsQuery q;
      ecs_query_init(&q, w, all, 3);
      EcsIter it;
      ecs_query_iter(&it, &q);
      std::vector<std::pair<u64, std::vector<f32>>> rows;
      while (ecs_iter_next(&it)) {
        Pos3* p = (Pos3*)ecs_iter_column(&it, 0);
        Vel3* v = (Vel3*)ecs_iter_column(&it, 1);
        Life* l = (Life*)ecs_iter_column(&it, 2);
        for (i32 i = 0; i < it.count; i++)
          rows.push_back({it.entities[i], {p[i].x, p[i].y, p[i].z, v ? v[i].y : -1.0f, l ? (f32)l[i].frames : -1.0f}});
      }
      std::sort(rows.begin(), rows.end());
      for (auto& r : rows) out.values.insert(out.values.end(), r.second.begin(), r.second.end());
      EcsTerm spins[] = {EcsIn(Spin)};
      EcsQuery sq;
      ecs_query_init(&sq, w, spins, 1);
      ecs_query_iter(&it, &sq);
      while (ecs_iter_next(&it)) {
        const Spin* sp = (const Spin*)ecs_iter_column(&it, 0);
        for (i32 i = 0; i < it.count; i++) {
          out.spins.push_back(sp[i].v);
          out.spin_visits += sp[i].visits;
        }
      }
      Totals* t = (Totals*)ecs_resource_get(w, ecs_resource_find(w, "Totals"));
      out.sum = t->sum;
      out.lockstep_runs = t->lockstep_runs;
      out.reaped = t->reaped;
      out.alive = (i32)rows.size();
      EcsWorldStats stats;
      ecs_world_stats(&stats, w);
      EXPECT_EQ(stats.flushes, 6u);
      EXPECT_EQ(stats.lanes_active, lanes);
      EXPECT_GT(stats.systems_ns, 0u);
      // Tasks that are a whole entry (every task on one lane) count in the single-part time.
      EXPECT_GT(stats.single_part_ns, 0u);
      if (lanes == 1) {
        EXPECT_EQ(stats.single_part_ns, stats.systems_ns);
      } else {
        EXPECT_LE(stats.single_part_ns, stats.systems_ns);
      }
      EXPECT_GE(stats.flush_ns, stats.flush_ns_max);
      ecs_world_stats(&stats, w);
      EXPECT_EQ(stats.flushes, 0u);
      EXPECT_EQ(stats.flush_ns + stats.tasks_ns + stats.systems_ns + stats.build_ns + stats.commands_ns, 0u);
      EXPECT_EQ(stats.lanes_active, 0u);
      ecs_world_destroy(w);
    }
  });
  return out;
}

TEST(EcsFlush, SameResultsOnOneToEightLanes) {
  SimResult one = simulate(1);
  EXPECT_EQ(one.lockstep_runs, 1 + 2 + 3 + 1 + 2 + 3);
  EXPECT_GT(one.reaped, 0);
  EXPECT_LT(one.alive, 3000);
  EXPECT_GT(one.alive, 0);
  EXPECT_EQ(one.spin_visits, 90 * (1 + 2 + 3 + 1 + 2 + 3));  // each row once per step
  for (u32 lanes = 2; lanes <= 8; lanes++) {
    SCOPED_TRACE(lanes);
    SimResult r = simulate(lanes);
    EXPECT_EQ(r.values, one.values);
    EXPECT_EQ(r.spins, one.spins);
    EXPECT_EQ(r.spin_visits, one.spin_visits);
    EXPECT_EQ(r.sum, one.sum);
    EXPECT_EQ(r.lockstep_runs, one.lockstep_runs);
    EXPECT_EQ(r.reaped, one.reaped);
    EXPECT_EQ(r.alive, one.alive);
  }
}

// The task graph the world keeps between flushes runs again only while nothing it was filled from
// changed: each flush's delta time, steps and change ticks reach the systems, a claimed system
// claims every row in every flush, rows that grow past the fused size are still each visited
// once, and a flush of another set of systems runs only those.
struct Count {
  i32 n;
};
struct Claimed {
  i32 n;
};
struct Log {
  u8 unused;
};
struct Extra {
  u8 unused;
};
struct RunRecord {
  i32 step;
  f32 delta_time;
  u64 tick;
};
std::mutex g_kept_lock;
std::vector<RunRecord> g_kept_runs;
void kept_visit(EcsSystemRun* run) {  // lane split
  Count* c = (Count*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) c[i].n++;
}
void kept_claimed(EcsSystemRun* run) {
  Claimed* c = (Claimed*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) c[i].n++;
}
void kept_record(EcsSystemRun* run) {  // single, runs once
  std::lock_guard<std::mutex> g(g_kept_lock);
  g_kept_runs.push_back({run->step, run->delta_time, ecs_tick_next(run->world)});
}

struct KeptResult {
  std::vector<i32> counts, claimed;
  std::vector<RunRecord> runs;
};

KeptResult run_kept_flushes(u32 lanes) {
  static EcsWorld* w;
  static u64 count_id;
  KeptResult out;
  g_kept_runs.clear();
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      count_id = ecs_component_register(w, sizeof(Count), 4, "Count");
      u64 claimed = ecs_component_register(w, sizeof(Claimed), 4, "Claimed");
      ecs_resource_add(w, sizeof(Log), 1, "Log");
      for (u32 i = 0; i < 40; i++) ecs_add(w, ecs_entity_new(w), count_id);
      for (u32 i = 0; i < 3000; i++) ecs_add(w, ecs_entity_new(w), claimed);
      EcsTerm visit[] = {EcsInOut(Count)};
      EcsTerm claim[] = {EcsInOut(Claimed)};
      EcsTerm record[] = {EcsResInOut(Log)};
      ecs_system_define(w, kept_visit, visit, 1, ECS_RUN_LANE_SPLIT, 0, "visit");
      ecs_system_define(w, kept_claimed, claim, 1, ECS_RUN_CLAIMED, 0, "claimed");
      ecs_system_define(w, kept_record, record, 1, ECS_RUN_SINGLE, 0, "record");
    }
    for (i32 f = 0; f < 9; f++) {
      lane_sync(tctx_get());
      if (lane == 0) {
        // Rows past the fused size (on 4 lanes), in a table the schedule already knew, and a
        // second table of claimed rows (the claimed blocks then span two tables).
        if (f == 4) {
          for (u32 i = 0; i < 1000; i++) ecs_add(w, ecs_entity_new(w), count_id);
          u64 claimed = ecs_component_register(w, sizeof(Claimed), 4, "Claimed");
          u64 extra = ecs_component_register(w, sizeof(Extra), 1, "Extra");
          for (u32 i = 0; i < 500; i++) {
            u64 e = ecs_entity_new(w);
            ecs_add(w, e, extra);
            ecs_add(w, e, claimed);
          }
        }
        if (f == 6) ecs_system_enqueue(w, ecs_system_find(w, kept_record)->index);
      }
      EcsFlushDesc d = {0.5f * (f32)(f + 1), f == 3 || f == 7 ? 2 : 1, f == 7};
      ecs_flush_ex(w, &d);
    }
    lane_sync(tctx_get());
    if (lane == 0) {
      EcsTerm terms[] = {EcsIn(Count)};
      EcsQuery q;
      ecs_query_init(&q, w, terms, 1);
      EcsIter it;
      ecs_query_iter(&it, &q);
      while (ecs_iter_next(&it))
        for (i32 i = 0; i < it.count; i++) out.counts.push_back(((Count*)ecs_iter_column(&it, 0))[i].n);
      EcsTerm cterms[] = {EcsIn(Claimed)};
      EcsQuery cq;
      ecs_query_init(&cq, w, cterms, 1);
      ecs_query_iter(&it, &cq);
      while (ecs_iter_next(&it))
        for (i32 i = 0; i < it.count; i++) out.claimed.push_back(((Claimed*)ecs_iter_column(&it, 0))[i].n);
      ecs_world_destroy(w);
    }
  });
  out.runs = g_kept_runs;
  return out;
}

TEST(EcsFlush, KeptGraphFollowsWhatChangesBetweenFlushes) {
  for (u32 lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    KeptResult r = run_kept_flushes(lanes);
    // Nine flushes, two of them of two steps; the flush of "record" alone visits nothing.
    ASSERT_EQ(r.counts.size(), 1040u);
    for (u32 i = 0; i < 1040; i++) ASSERT_EQ(r.counts[i], i < 40 ? 10 : 5) << i;
    // The rows claimed from the fifth flush on: five steps (the flush of "record" alone has none).
    ASSERT_EQ(r.claimed.size(), 3500u);
    EXPECT_EQ(std::count(r.claimed.begin(), r.claimed.end(), 10), 3000);
    EXPECT_EQ(std::count(r.claimed.begin(), r.claimed.end(), 5), 500);
    std::vector<std::pair<i32, f32>> expected = {{0, 0.5f}, {0, 1.0f}, {0, 1.5f}, {0, 2.0f}, {1, 2.0f}, {0, 2.5f},
                                                 {0, 3.0f}, {0, 3.5f}, {0, 4.0f}, {1, 4.0f}, {0, 4.5f}};
    ASSERT_EQ(r.runs.size(), expected.size());
    for (u32 i = 0; i < expected.size(); i++) {
      EXPECT_EQ(r.runs[i].step, expected[i].first) << i;
      EXPECT_EQ(r.runs[i].delta_time, expected[i].second) << i;
      if (i) {
        EXPECT_GT(r.runs[i].tick, r.runs[i - 1].tick) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Task times: a chain shares its boundary stamps; a system that matches no table stays untimed

struct Unmatched {
  f32 v;
};
std::atomic<i32> g_timed_calls[6];
template <int K>
void timed_body(EcsSystemRun* run) {
  g_timed_calls[K].fetch_add(1);
  X* x = (X*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) x[i].v += 1.0f;
}
template <int K>
void timed_reader(EcsSystemRun*) {
  g_timed_calls[K].fetch_add(1);
}

TEST(EcsFlush, TaskTimesChainAndUnmatchedSystemsStayUntimed) {
  for (u32 lanes : {1u, 2u}) {
    SCOPED_TRACE(lanes);
    for (auto& c : g_timed_calls) c = 0;
    static EcsWorld* w;
    static u64 unmatched_id;
    ecs_run_lanes(lanes, [&](u32 lane) {
      if (lane == 0) {
        w = ecs_world_create();
        u64 x = ecs_component_register(w, sizeof(X), 4, "X");
        unmatched_id = ecs_component_register(w, sizeof(Unmatched), 4, "Unmatched");
        ecs_resource_add(w, sizeof(R), 4, "R");
        for (u32 i = 0; i < 1000; i++) ecs_add(w, ecs_entity_new(w), x);
        EcsTerm write_x[] = {EcsInOut(X), EcsResInOut(R)};
        EcsTerm read_x[] = {EcsIn(X), EcsResInOut(R)};
        EcsTerm none[] = {EcsIn(Unmatched), EcsResInOut(R)};
        EcsTerm none_claimed[] = {EcsInOut(Unmatched)};
        EcsTerm split[] = {EcsInOut(X)};
        // a -> b -> (nothing matched) -> c form a chain through R; then a claimed system that
        // matches nothing and a lane-split one of two 500-row parts on two lanes.
        ecs_system_define(w, timed_body<0>, write_x, 2, ECS_RUN_SINGLE, 0, "a");
        ecs_system_define(w, timed_reader<1>, read_x, 2, ECS_RUN_SINGLE, 0, "b");
        ecs_system_define(w, timed_reader<2>, none, 2, ECS_RUN_SINGLE, 0, "unmatched");
        ecs_system_define(w, timed_reader<3>, read_x, 2, ECS_RUN_SINGLE, 0, "c");
        ecs_system_define(w, timed_reader<4>, none_claimed, 1, ECS_RUN_CLAIMED, 0, "unmatched claimed");
        ecs_system_define(w, timed_body<5>, split, 1, ECS_RUN_LANE_SPLIT, 0, "split");
      }
      lane_sync(tctx_get());
      ecs_flush(w, 0.0f);  // builds the schedule and fills the graph; the second flush reuses it
      lane_sync(tctx_get());
      EcsWorldStats stats;
      static u64 before;
      if (lane == 0) {
        ecs_world_stats(&stats, w);
        w->graph_last_run_ns = 0;  // a cheap last run, so that one lane chains in sanitizer builds too
        before = os_time_ns();
      }
      lane_sync(tctx_get());
      ecs_flush(w, 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        ecs_world_stats(&stats, w);
        // The records of the kept graph, entry after entry (a: 1 part, ..., split: `lanes` parts).
        const EcsSystemTask* r = w->graph_records;
        const EcsSystemTask *a = &r[0], *b = &r[1], *none = &r[2], *c = &r[3], *claimed = &r[4], *parts = &r[4 + lanes];
        EXPECT_EQ(none->start_ns, 0u);
        EXPECT_EQ(none->end_ns, 0u);
        for (u32 k = 0; k < lanes; k++) {
          EXPECT_EQ(claimed[k].start_ns + claimed[k].end_ns, 0u) << k;
          EXPECT_GT(parts[k].start_ns, 0u) << k;
          EXPECT_LE(parts[k].start_ns, parts[k].end_ns) << k;
        }
        u64 timed = 0;
        for (const EcsSystemTask* t : {a, b, c}) {
          EXPECT_GT(t->start_ns, 0u);
          EXPECT_LE(t->start_ns, t->end_ns);
          timed += t->end_ns - t->start_ns;
        }
        for (u32 k = 0; k < lanes; k++) timed += parts[k].end_ns - parts[k].start_ns;
        if (lanes == 1) {
          // The filling lane runs the graph alone, task after task: b and c start at the end
          // stamps of a and b (c waited for the unmatched system, which has no task).
          EXPECT_EQ(b->start_ns, a->end_ns);
          EXPECT_EQ(c->start_ns, b->end_ns);
          EXPECT_EQ(stats.systems_ns, timed);
          EXPECT_EQ(stats.single_part_ns, timed);
          // The chain starts at the build's end stamp, taken in this flush, and its last end stamp
          // ends the run: the run's time is its tasks' time, within the flush's.
          EXPECT_GE(a->start_ns, before);
          EXPECT_EQ(stats.tasks_ns, timed);
          EXPECT_LE(stats.build_ns + stats.tasks_ns + stats.commands_ns, stats.flush_ns);
        }
        // The two unmatched systems have no task in the kept graph: a, b, c and the split
        // system's parts and join only. On one lane that is a chain of four, which the filling
        // lane runs alone without the task queue.
        if (lanes == 1) {
          EXPECT_EQ(w->graph_is_serial, 1u);
          EXPECT_EQ(w->graph_serial_count, 4u);
          EXPECT_EQ(w->tasks.task_count, 0u);
        } else {
          EXPECT_EQ(w->graph_is_serial, 0u);
          EXPECT_EQ(w->tasks.task_count, 3u + lanes + 1);
        }
        // The untimed claimed entry takes no part in the spread statistics: a gap measured from
        // its zero stamps would be the whole clock.
        EXPECT_LE(stats.spread_gap_ns, stats.flush_ns_max * lanes);
        EXPECT_LE(stats.spread_head_skew_ns, stats.flush_ns_max * lanes);
        // A table that the unmatched systems match makes them run.
        ecs_add(w, ecs_entity_new(w), unmatched_id);
      }
      lane_sync(tctx_get());
      ecs_flush(w, 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        EXPECT_GT(w->graph_records[2].start_ns, 0u);
        ecs_world_destroy(w);
      }
    });
    EXPECT_EQ(g_timed_calls[0].load(), 3);
    EXPECT_EQ(g_timed_calls[1].load(), 3);
    EXPECT_EQ(g_timed_calls[2].load(), 1);
    EXPECT_EQ(g_timed_calls[3].load(), 3);
    EXPECT_EQ(g_timed_calls[4].load(), 1);
    EXPECT_EQ(g_timed_calls[5].load(), 3 * (i32)lanes);
  }
}

// ---------------------------------------------------------------------------------------------
// A graph of whole entries that is no chain runs on the filling lane alone while its tasks took
// little time in their last run, and through the task queue once they took longer

std::atomic<i32> g_slow_ns;
std::atomic<i32> g_cheap_lane[2];
template <int K>
void cheap_or_slow(EcsSystemRun*) {
  g_cheap_lane[K] = (i32)tctx_get()->group_lane;
  u64 until = os_time_ns() + (u64)g_slow_ns.load();
  while (os_time_ns() < until) {
  }
}

TEST(EcsFlush, WholeEntriesRunAloneWhileTheirLastRunWasCheap) {
  static EcsWorld* w;
  ecs_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      u64 x = ecs_component_register(w, sizeof(X), 4, "X");
      ecs_add(w, ecs_entity_new(w), x);
      // Two readers of X: no edge between them, so the graph is no chain.
      EcsTerm read_x[] = {EcsIn(X)};
      ecs_system_define(w, cheap_or_slow<0>, read_x, 1, ECS_RUN_SINGLE, 0, "first");
      ecs_system_define(w, cheap_or_slow<1>, read_x, 1, ECS_RUN_SINGLE, 0, "second");
      g_slow_ns = 0;
    }
    // Per flush: how long each body takes at least (ns). Whether a flush runs alone follows
    // from its graph's records as the run before left them (a graph just filled counts as
    // cheap): a slow run is followed by one through the task queue.
    const i32 slow[] = {0, 6000, 0, 0};
    u32 expect = 1;
    for (i32 f = 0; f < 4; f++) {
      lane_sync(tctx_get());
      if (lane == 0) {
        g_slow_ns = slow[f];
        if (f > 0) {
          u64 sum = 0;
          for (u32 t = 0; t < w->graph_serial_count; t++) {
            const EcsSystemTask* r = (const EcsSystemTask*)w->graph_serial[t].arg;
            sum += r->end_ns - r->start_ns;
          }
          expect = sum < 8000 ? 1 : 0;
          if (slow[f - 1]) { EXPECT_EQ(expect, 0u); }
        }
      }
      lane_sync(tctx_get());
      ecs_flush(w, 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        SCOPED_TRACE(f);
        EXPECT_EQ(w->graph_is_serial, 0u);
        EXPECT_EQ(w->graph_serial_whole, 1u);
        EXPECT_EQ(w->graph_serial_count, 2u);
        EXPECT_EQ(w->run_serial, expect);
        if (expect) {
          EXPECT_EQ(g_cheap_lane[0].load(), 0);
          EXPECT_EQ(g_cheap_lane[1].load(), 0);
        }
      }
    }
    lane_sync(tctx_get());
    if (lane == 0) ecs_world_destroy(w);
  });
}

// ---------------------------------------------------------------------------------------------
// Runs the filling lane made alone: its own commands and spawns are applied once (spawns by that
// lane alone when the others were let go before the run, by every lane after a run that spawned
// last time), the other lanes' buffers (filled in earlier runs through the task queue) never
// again; lanes that sat out flushes of a smaller group agree on the run numbers when they join
// again

std::atomic<i32> g_alone_calls;
u64 g_alone_x;
void alone_count(EcsWorld*, void*) { g_alone_calls.fetch_add(1); }
void alone_per_part(EcsSystemRun* run) {  // lane split: one call per part that has rows
  ecs_defer_call(run->world, alone_count, nullptr, 0);
}
void alone_single(EcsSystemRun* run) {  // once per flush: a call and a spawned X
  ecs_defer_call(run->world, alone_count, nullptr, 0);
  static const X value = {1.0f};
  const EcsSpawnColumn column = {g_alone_x, &value, 1, nullptr, nullptr};
  EcsSpawnDesc d = {};
  d.count = 1;
  d.columns = &column;
  d.column_count = 1;
  ecs_spawn(run->world, &d);
}

// A world of 1,000 rows of Y and the resource R with two systems: `per part` (lane split over Y)
// and `alone` (single, one deferred call and no spawn: its runs go alone and let the other lanes
// go first). Their indices go to *spread and *single.
EcsWorld* alone_world(i32* spread, i32* single) {
  EcsWorld* w = ecs_world_create();
  g_alone_x = ecs_component_register(w, sizeof(X), 4, "X");
  u64 y = ecs_component_register(w, sizeof(Y), 4, "Y");
  for (u32 i = 0; i < 1000; i++) ecs_add(w, ecs_entity_new(w), y);
  EcsTerm visit_y[] = {EcsIn(Y)};
  EcsTerm none[] = {EcsResInOut(R)};
  ecs_resource_add(w, sizeof(R), 4, "R");
  *spread = ecs_system_define(w, alone_per_part, visit_y, 1, ECS_RUN_LANE_SPLIT, 0, "per part")->index;
  *single = ecs_system_define(w, [](EcsSystemRun* run) { ecs_defer_call(run->world, alone_count, nullptr, 0); },
                              none, 1, ECS_RUN_SINGLE, 0, "alone")->index;
  return w;
}

TEST(EcsFlush, RunsAloneApplyTheirOwnCommandsOnceAndLanesJoiningLaterAgree) {
  static EcsWorld* w;
  static i32 spread, single;
  static i32 expected_calls;
  static u32 expected_x;
  // Per flush: the lane-split system (1,000 rows: a part per lane, run through the task queue on
  // more than one lane) or the single one (a graph of one entry: run alone on lane 0).
  const bool spread_flush[] = {true, false, false, true, false, true, true, false};
  static std::vector<u64> ys;
  static bool few_rows;  // 300 rows: the lane-split system's parts are fused into one task
  g_alone_calls = 0;
  expected_calls = 0;
  few_rows = false;
  ys.clear();
  auto flushes = [&](u32 lanes, u32 lane, std::initializer_list<bool> which) {
    for (bool s : which) {
      lane_sync(tctx_get());
      if (lane == 0) {
        ecs_system_enqueue(w, s ? spread : single);
        expected_calls += s ? (i32)lanes : 1;
        expected_x += s ? 0 : 1;
      }
      ecs_flush(w, 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        EXPECT_EQ(w->run_serial, s && lanes > 1 && !few_rows ? 0u : 1u);
        // A run alone that spawned is followed, for the same graph, by runs that let the other
        // lanes go only after it and apply the spawns together.
        if (!s) { EXPECT_EQ(w->graph_last_spawned, 1u); }
        EXPECT_EQ(g_alone_calls.load(), expected_calls);
      }
    }
  };
  ecs_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      g_alone_x = ecs_component_register(w, sizeof(X), 4, "X");
      u64 y = ecs_component_register(w, sizeof(Y), 4, "Y");
      for (u32 i = 0; i < 1000; i++) {
        ys.push_back(ecs_entity_new(w));
        ecs_add(w, ys.back(), y);
      }
      expected_x = 0;
      EcsTerm visit_y[] = {EcsIn(Y)};
      EcsTerm none[] = {EcsResInOut(R)};
      ecs_resource_add(w, sizeof(R), 4, "R");
      spread = ecs_system_define(w, alone_per_part, visit_y, 1, ECS_RUN_LANE_SPLIT, 0, "per part")->index;
      single = ecs_system_define(w, alone_single, none, 1, ECS_RUN_SINGLE, 0, "alone")->index;
    }
    flushes(4, lane, {spread_flush[0], spread_flush[1], spread_flush[2], spread_flush[3]});
  });
  // Lanes 1 to 3 sit out flushes of one lane, then join again.
  ecs_run_lanes(1, [&](u32 lane) { flushes(1, lane, {false, true, false}); });
  ecs_run_lanes(4, [&](u32 lane) {
    flushes(4, lane, {spread_flush[4], spread_flush[5]});
    // Fewer rows in the same tables (the same schedule): the parts are fused from then on.
    lane_sync(tctx_get());
    if (lane == 0) {
      for (u32 i = 0; i < 700; i++) ecs_entity_destroy(w, ys[i]);
      few_rows = true;
    }
    flushes(4, lane, {spread_flush[6], spread_flush[7]});
    lane_sync(tctx_get());
    if (lane == 0) {
      EcsTerm terms[] = {EcsIn(X)};
      EcsQuery q;
      ecs_query_init(&q, w, terms, 1);
      EcsIter it;
      ecs_query_iter(&it, &q);
      u32 spawned = 0;
      while (ecs_iter_next(&it)) spawned += (u32)it.count;
      EXPECT_EQ(spawned, expected_x);
      ecs_world_destroy(w);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// A flush whose last run the filling lane made alone ends without the all-lane barrier: that lane
// goes on while another lane has not even entered the flush, the late lane leaves flushes the
// filling lane has ended (one of them already followed by the next), every lane leaving sees the
// flush's commands applied, and a run through the task queue afterwards takes every lane. Flushes
// run through the task queue end so as well: back to back, every lane leaving one sees its
// commands applied

TEST(EcsFlush, FlushEndedAloneLetsTheFillingLaneGoOnAndLateLanesCatchUp) {
  static EcsWorld* w;
  static i32 single, spread;
  static std::atomic<u32> released;
  static std::atomic<u32> late_gave_up;
  static std::atomic<i32> seen_late[2];
  g_alone_calls = 0;
  released = 0;
  late_gave_up = 0;
  ecs_run_lanes(4, [&](u32 lane) {
    if (lane == 0) w = alone_world(&spread, &single);
    lane_sync(tctx_get());
    if (lane == 0) ecs_system_enqueue(w, single);
    ecs_flush(w, 0.0f);
    lane_sync(tctx_get());
    if (lane == 0) { EXPECT_EQ(g_alone_calls.load(), 1); }
    lane_sync(tctx_get());
    // Lane 1 enters the next two flushes only once lane 0 is through both (a lane 0 held at an
    // all-lane barrier would never let it go: after ten seconds it goes anyway and the test fails).
    if (lane == 1) {
      for (u32 i = 0; !released.load() && i < 100000; i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (!released.load()) late_gave_up = 1;
    }
    for (i32 f = 0; f < 2; f++) {
      if (lane == 0) {
        ecs_system_enqueue(w, single);
        // The last run counts as cheap whatever this build's speed (a sanitizer's, say).
        w->graph_last_run_ns = 0;
      }
      ecs_flush(w, 0.0f);
      // Whoever leaves the flush sees its deferred call applied.
      EXPECT_GE(g_alone_calls.load(), 2 + f);
      if (lane == 1) seen_late[f] = g_alone_calls.load();
    }
    if (lane == 0) {
      EXPECT_EQ(w->run_serial, 1u);
      EXPECT_EQ(g_alone_calls.load(), 3);
      released = 1;
    }
    lane_sync(tctx_get());
    if (lane == 0) {
      EXPECT_EQ(late_gave_up.load(), 0u);
      EXPECT_EQ(seen_late[0].load(), 3);
      EXPECT_EQ(seen_late[1].load(), 3);
    }
    // Through the task queue: a part on every lane, back to back (lane 0 may enqueue and fill the
    // next flush while the other lanes are still leaving this one).
    for (i32 f = 0; f < 50; f++) {
      if (lane == 0) ecs_system_enqueue(w, spread);
      ecs_flush(w, 0.0f);
      EXPECT_EQ(g_alone_calls.load() >= 3 + 4 * (f + 1), true) << "flush " << f << " on lane " << lane;
      if (lane == 0) { EXPECT_EQ(w->run_serial, 0u); }
    }
    lane_sync(tctx_get());
    if (lane == 0) {
      EXPECT_EQ(g_alone_calls.load(), 3 + 4 * 50);
      ecs_world_destroy(w);
    }
  });
}

// After a flush that ended without the closing barrier the gate is quiet: the other lanes wait at
// the next gate in timed naps, and the filling lane ends a run it makes alone with the end alone.
// Lanes that have napped at the gate for milliseconds (lane 0 arriving late) leave on that end and
// see its commands applied; they are let in by an opening for a run through the task queue; a
// flush that ends at the barrier (spawns applied together) makes the gate sleep again, and the
// lanes sleeping there are let go by the gate's opening

TEST(EcsFlush, LanesWaitingLongAtAQuietGateLeaveOnTheEndOrJoinTheRun) {
  static EcsWorld* w;
  static i32 single, spread, spawning;
  static i32 expected;
  static bool quiet_before;  // the gate was quiet as the flush began
  g_alone_calls = 0;
  expected = 0;
  quiet_before = false;
  // Per flush: the system lane 0 enqueues, whether it arrives 3 ms after the others, and whether
  // the gate is quiet afterwards. The first spawn makes a table (a new schedule and graph, which
  // has not spawned yet); the graph's run after one that spawned lets the lanes go only after it
  // and applies the spawns with every lane.
  struct Flush {
    const char* what;
    bool late;
    u32 quiet_after;
  };
  static const Flush flushes[] = {
      {"alone", false, 1},    {"alone", true, 1},  {"alone", true, 1},  {"spread", true, 1},
      {"spawning", false, 1}, {"spawning", false, 1}, {"spawning", false, 0}, {"alone", true, 1},
      {"alone", true, 1},
  };
  ecs_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      w = alone_world(&spread, &single);
      EcsTerm none[] = {EcsResInOut(R)};
      spawning = ecs_system_define(w, alone_single, none, 1, ECS_RUN_SINGLE, 0, "spawning")->index;
    }
    for (const Flush& f : flushes) {
      lane_sync(tctx_get());
      const bool spread_run = strcmp(f.what, "spread") == 0;
      if (lane == 0) {
        if (f.late) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ecs_system_enqueue(w, spread_run ? spread : strcmp(f.what, "alone") == 0 ? single : spawning);
        // The last run counts as cheap whatever this build's speed (a sanitizer's, say).
        w->graph_last_run_ns = 0;
        expected += spread_run ? 4 : 1;
      }
      ecs_flush(w, 0.0f);
      // Whoever leaves the flush sees its deferred calls applied.
      EXPECT_GE(g_alone_calls.load(), expected) << f.what << " on lane " << lane;
      lane_sync(tctx_get());
      if (lane == 0) {
        EXPECT_EQ(g_alone_calls.load(), expected) << f.what;
        EXPECT_EQ(w->run_gate->quiet, f.quiet_after) << f.what;
        EXPECT_EQ(w->run_gate->sleepers, 0u) << f.what;
        // A run made alone at a quiet gate is timed by its task's own stamps: it starts at the
        // build's end and ends at the task's end, so the run took exactly the task's time (the
        // other lanes keep no statistics of it).
        EcsWorldStats st;
        ecs_world_stats(&st, w);
        if (strcmp(f.what, "alone") == 0 && quiet_before) { EXPECT_EQ(st.tasks_ns, st.systems_ns) << f.what; }
        quiet_before = f.quiet_after != 0;
      }
    }
    lane_sync(tctx_get());
    if (lane == 0) ecs_world_destroy(w);
  });
}

// ---------------------------------------------------------------------------------------------
// Changed-only systems: left out of a flush in which nothing they read changed, run in one in
// which a table of theirs changed or a running system declares a write to what they read

struct Unwritten {
  f32 v;
};
std::atomic<i32> g_gated_rows, g_gated_unchanged;
void gated_reader(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) {
    g_gated_unchanged.fetch_add(1);
    return;
  }
  g_gated_rows.fetch_add(run->count);
}
void x_writer(EcsSystemRun* run) {
  static constexpr EcsTerm terms[] = {EcsInOut(X)};
  X* x = (X*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) x[i].v += 1.0f;
  const i32 written[] = {1};
  ecs_run_release(run, terms, 1, written);
}
void y_visit(EcsSystemRun*) {}

// The work after a claimed system goes to the filling lane when nothing can run beside it: its
// join is pinned there, so the single systems after it run on lane 0 in every flush. A single
// system that can run beside the claimed one (another table, another resource) leaves the join
// unpinned. The flushes alternate between the two graphs (each kept between its flushes).
struct PinRows {
  u32 n;
};
struct PinOther {
  u32 n;
};
struct PinLog {
  u32 lane;
};
std::atomic<u32> g_pin_tail_lanes[2];
void pin_lead(EcsSystemRun*) {}
void pin_rows(EcsSystemRun* run) {
  PinRows* r = (PinRows*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) r[i].n = r[i].n * 3 + 1;
}
template <int K>
void pin_tail(EcsSystemRun*) {
  g_pin_tail_lanes[K] = tctx_get()->group_lane;
}
void pin_beside(EcsSystemRun* run) {
  PinOther* o = (PinOther*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) o[i].n++;
}

TEST(EcsFlush, WorkAfterAClaimedSystemThatNothingRunsBesideRunsOnTheFillingLane) {
  static EcsWorld* w;
  static i32 lead, rows, tail0, tail1, beside;
  ecs_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      const u64 rows_id = ecs_component_register(w, sizeof(PinRows), 4, "PinRows");
      const u64 other_id = ecs_component_register(w, sizeof(PinOther), 4, "PinOther");
      ecs_resource_add(w, sizeof(PinLog), 4, "PinLog");
      for (u32 i = 0; i < 6000; i++) ecs_add(w, ecs_entity_new(w), rows_id);
      for (u32 i = 0; i < 10; i++) ecs_add(w, ecs_entity_new(w), other_id);
      EcsTerm lead_terms[] = {EcsResInOut(PinLog)};
      EcsTerm rows_terms[] = {EcsInOut(PinRows), EcsResIn(PinLog)};
      EcsTerm beside_terms[] = {EcsInOut(PinOther)};
      lead = ecs_system_define(w, pin_lead, lead_terms, 1, ECS_RUN_SINGLE, 0, "lead")->index;
      rows = ecs_system_define(w, pin_rows, rows_terms, 2, ECS_RUN_CLAIMED, 0, "rows")->index;
      beside = ecs_system_define(w, pin_beside, beside_terms, 1, ECS_RUN_SINGLE, 0, "beside")->index;
      tail0 = ecs_system_define(w, pin_tail<0>, lead_terms, 1, ECS_RUN_SINGLE, 0, "tail 0")->index;
      tail1 = ecs_system_define(w, pin_tail<1>, lead_terms, 1, ECS_RUN_SINGLE, 0, "tail 1")->index;
    }
    for (u32 f = 0; f < 12; f++) {
      const bool with_beside = f % 3 == 2;
      lane_sync(tctx_get());
      if (lane == 0) {
        for (i32 s : {lead, rows, beside, tail0, tail1})
          if (s != beside || with_beside) ecs_system_enqueue(w, s);
        g_pin_tail_lanes[0] = g_pin_tail_lanes[1] = 99;
      }
      ecs_flush(w, 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        u32 pins = 0, joins_pinned = 0;
        for (u32 t = 0; t < w->tasks.task_count; t++) {
          pins += w->tasks.pinned[t];
          if (w->tasks.pinned[t] && w->tasks.tasks[t].fn == ecs_system_join_task) joins_pinned++;
        }
        if (with_beside) {
          EXPECT_EQ(pins, 0u) << "flush " << f;
        } else {
          EXPECT_EQ(pins, 1u) << "flush " << f;
          EXPECT_EQ(joins_pinned, 1u) << "flush " << f;
          EXPECT_EQ(g_pin_tail_lanes[0].load(), 0u) << "flush " << f;
          EXPECT_EQ(g_pin_tail_lanes[1].load(), 0u) << "flush " << f;
        }
        EXPECT_LT(g_pin_tail_lanes[0].load(), 4u) << "flush " << f;
      }
    }
    lane_sync(tctx_get());
    if (lane == 0) {
      // Every row was visited once per flush.
      EcsTerm terms[] = {EcsIn(PinRows)};
      EcsQuery q;
      ecs_query_init(&q, w, terms, 1);
      EcsIter it;
      ecs_query_iter(&it, &q);
      u32 expected = 0;
      for (u32 f = 0; f < 12; f++) expected = expected * 3 + 1;
      while (ecs_iter_next(&it))
        for (i32 i = 0; i < it.count; i++) ASSERT_EQ(((PinRows*)ecs_iter_column(&it, 0))[i].n, expected) << i;
      ecs_world_destroy(w);
    }
  });
}

TEST(EcsFlush, ChangedOnlySystemsAreLeftOutWhenNothingTheyReadChanged) {
  for (u32 lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    static EcsWorld* w;
    static u64 first_x, x_id;
    static i32 gated, writer, idle_writer, other;
    struct Step {
      const char* what;
      bool modify;       // ecs_modified on one row of X before the flush
      bool writer;       // the X writer (declared, matched) runs before the gated system
      bool idle_writer;  // a declared X writer without a table is enqueued before it
      bool flag;         // the gated system is changed-only
      i32 rows;          // rows the gated body pushes
      bool left_out;     // no task for the gated system (its body is not even called)
    } steps[] = {
        {"a new table", false, false, false, true, 2000, false},
        {"nothing changed", false, false, false, true, 0, true},
        {"one row stamped", true, false, false, true, 2000, false},
        {"a running writer", false, true, false, true, 2000, false},
        {"a writer without a table", false, false, true, true, 0, true},
        {"not changed-only", false, false, false, false, 0, false},
    };
    ecs_run_lanes(lanes, [&](u32 lane) {
      if (lane == 0) {
        w = ecs_world_create();
        u64 x = x_id = ecs_component_register(w, sizeof(X), 4, "X");
        u64 y = ecs_component_register(w, sizeof(Y), 4, "Y");
        ecs_component_register(w, sizeof(Unwritten), 4, "Unwritten");
        for (u32 i = 0; i < 2000; i++) {
          u64 e = ecs_entity_new(w);
          ecs_add(w, e, x);
          if (i == 0) first_x = e;
        }
        for (u32 i = 0; i < 10; i++) ecs_add(w, ecs_entity_new(w), y);
        EcsTerm write_x[] = {EcsInOut(X)};
        EcsTerm write_x_idle[] = {EcsInOut(X), EcsWith(Unwritten)};
        EcsTerm read_x[] = {EcsIn(X)};
        EcsTerm visit_y[] = {EcsInOut(Y)};
        writer = ecs_system_define(w, x_writer, write_x, 1, ECS_RUN_SINGLE, 0, "x writer")->index;
        idle_writer = ecs_system_define(w, y_visit, write_x_idle, 2, ECS_RUN_SINGLE, 0, "idle x writer")->index;
        EcsSystem* g = ecs_system_define(w, gated_reader, read_x, 1, ECS_RUN_CLAIMED, 0, "gated");
        ecs_system_set_changed_only(g, 1);
        gated = g->index;
        other = ecs_system_define(w, [](EcsSystemRun*) {}, visit_y, 1, ECS_RUN_SINGLE, 0, "y")->index;
      }
      for (const Step& st : steps) {
        lane_sync(tctx_get());
        if (lane == 0) {
          g_gated_rows = 0;
          g_gated_unchanged = 0;
          if (st.modify) ecs_modified(w, first_x, x_id);
          if (st.writer) ecs_system_enqueue(w, writer);
          if (st.idle_writer) ecs_system_enqueue(w, idle_writer);
          ecs_system_set_changed_only(ecs_system_at(w, gated), st.flag ? 1 : 0);
          ecs_system_enqueue(w, gated);
          ecs_system_enqueue(w, other);
        }
        ecs_flush(w, 0.0f);
        lane_sync(tctx_get());
        if (lane == 0) {
          SCOPED_TRACE(st.what);
          EXPECT_EQ(g_gated_rows.load(), st.rows);
          if (st.left_out) {
            EXPECT_EQ(g_gated_unchanged.load(), 0);
          } else if (st.rows == 0) {
            EXPECT_GT(g_gated_unchanged.load(), 0);
          }
        }
      }
      lane_sync(tctx_get());
      if (lane == 0) ecs_world_destroy(w);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// World-owned allocators and the checks

using EcsOwnedTest = EcsWorldTest;

TEST(EcsOwned, ReserveFollowsTheWorldsBridgeSetting) {
  EcsTestContext context;
  struct Case {
    u64 bridge, asked, expected;
  } cases[] = {{MB(16), MB(8), MB(16)}, {0, MB(8), MB(8)}};
  for (const Case& c : cases) {
    EcsWorldInitDesc d = {};
    d.bridge_alloc_reserved = c.bridge;
    EcsWorld* w = ecs_world_create_ex(&d);
    u32 res = ecs_resource_add(w, 4, 4, "Pool");
    Allocator a;
    ecs_owned_allocator(&a, w, res, c.asked);
    EXPECT_GE(a.size_reserved(a.ctx), c.expected);
    EXPECT_LT(a.size_reserved(a.ctx), c.expected + MB(1));
    void* p = a.alloc(a.ctx, 1000, 16, 1);
    ASSERT_NE(p, nullptr);
    p = a.realloc(a.ctx, p, 5000, 0);
    EXPECT_GE(a.size_used(a.ctx), 5000u);
    a.free(a.ctx, p);
    EXPECT_EQ(w->owned_allocators->resource, res);
    ecs_world_destroy(w);  // releases the heap without the destroy slot's assertion
  }
}

TEST_F(EcsOwnedTest, DestroySlotAndChecksAreFatal) {
  u32 pool = ecs_resource_add(world, 4, 4, "Pool");
  ecs_resource_add(world, 4, 4, "Other");
  Allocator a;
  ecs_owned_allocator(&a, world, pool, MB(1));
  EXPECT_DEATH(a.destroy(a.ctx), "assert triggered: ecs_owned_allocator: the world owns it; ecs_world_destroy destroys its backing");
  const EcsOwnedAllocator* owned = (const EcsOwnedAllocator*)a.ctx;
  // No running system: both checks pass.
  ecs_owned_check_resource(owned);
  ecs_world_arena_check(world);
  EcsTerm declares[] = {EcsResInOut(Pool)};
  EcsTerm other[] = {EcsResInOut(Other)};
  EcsSystem* good = ecs_system_define(world, body_a, declares, 1, ECS_RUN_SINGLE, 0, "declares");
  EcsSystem* bad = ecs_system_define(world, body_b, other, 1, ECS_RUN_SINGLE, 0, "forgets");
  world->lane_running_system[0] = good;
  ecs_owned_check_resource(owned);
  world->lane_running_system[0] = bad;
  EXPECT_DEATH(ecs_owned_check_resource(owned),
               "assert triggered: system 'forgets' allocated from an allocator owned by resource 'Pool' without "
               "declaring it: add EcsResInOut\\(Pool\\) to its terms");
  EXPECT_DEATH(ecs_world_arena_check(world),
               "assert triggered: system 'forgets' allocated from the world arena. That arena is main-lane structure");
  world->lane_running_system[0] = nullptr;
}

}  // namespace
