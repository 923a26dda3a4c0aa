// Systems: definition and rebuilding, refusals, the four run modes (lane split, single, claimed,
// lock-step), term access inside bodies, and per-table change detection of system runs.
#include <atomic>
#include <mutex>

#include "ecs_test_util.h"

namespace {

// The components here hold only f32 or i32 members, so registrations pass 4 as the alignment. Hp
// and Armor are 4 bytes in size as well, which is why a bare 4 can stand for their size in the
// access test.
struct Pos {
  f32 x, y, z;
};
struct Vel {
  f32 x, y, z;
};
struct Hp {
  i32 value;
};
struct Armor {
  i32 value;
};
struct Config {
  i32 calls;
};

using EcsSystemTest = EcsWorldTest;

// The bodies are empty because the tests that use them look only at definition. What matters is
// that the three addresses differ, as a system is looked up by its body function.
void body_a(EcsSystemRun*) {}
void body_b(EcsSystemRun*) {}
void body_c(EcsSystemRun*) {}

// Everything a body saw, collected under a lock (bodies run on several lanes).
struct Seen {
  // Guards calls. A vector cannot take push_back from several lanes at once.
  std::mutex lock;
  struct Call {
    u32 part, lanes;
    // first_row counts within the table, while row_base is the number of rows in the tables before
    // it, so row_base + first_row is the position over the whole query.
    i32 first_row, count, row_base;
    bool entities_offset;  // entities[0] is the table's row first_row
    EcsTable* table;
    i32 table_rows;
  };
  std::vector<Call> calls;
  void add(const EcsSystemRun* run) {
    std::lock_guard<std::mutex> g(lock);
    // Runs without a table have nothing to compare, and entities[0] exists only when the slice has
    // rows, so both are tested before the read. In those cases the flag stays false.
    bool offset = run->table && run->count > 0 && run->entities[0] == run->table->entities[run->first_row];
    calls.push_back({run->part, run->lane_count, run->first_row, run->count, run->row_base, offset, run->table,
                     run->table ? run->table->count : 0});
  }
};
// Bodies are plain functions and cannot capture, so the test hands over its collector here. It
// must be set before the flush, and the Seen must outlive it.
Seen* g_seen;

void record_body(EcsSystemRun* run) { g_seen->add(run); }

// A second define with a known body returns the existing system and ignores the new name, terms
// and mode; only redefine replaces them. The access lists and the query count must then show no
// trace of the old terms.
TEST_F(EcsSystemTest, DefineFindsTheBodyAndRedefineReplacesTerms) {
  EcsTerm t1[] = {EcsIn(Pos)};
  EcsTerm t2[] = {EcsIn(Vel), EcsOut(Hp)};
  EcsSystem* a = ecs_system_define(world, body_a, t1, 1, ECS_RUN_SINGLE, 0, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->index, 0);
  EXPECT_TRUE(ecs_is_alive(world, a->entity));
  EXPECT_EQ(ecs_system_define(world, body_a, t2, 2, ECS_RUN_LANE_SPLIT, 1, "other"), a);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->query->term_count, 1);
  // Registering under a name already in use yields the existing id, so this is also the way to
  // look up what the term macros registered.
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  u64 hp = ecs_component_register(world, sizeof(Hp), 4, "Hp");
  // Still one reader: the repeated define added no second entry for the same system.
  EXPECT_EQ(ecs_component_record(world, pos)->access.reader_count, 1);
  EcsSystem* b = ecs_system_define(world, body_b, t1, 1, ECS_RUN_SINGLE, 0, "b");
  EXPECT_EQ(b->index, 1);

  // The slot is marked valid by hand, so that the check after the redefine proves the cached
  // schedule was dropped. A schedule built from the old terms would order systems by accesses that
  // no longer hold.
  world->schedule_cache[3].valid = 1;
  i32 cached_before = world->cached_query_count;
  EXPECT_EQ(ecs_system_redefine(world, body_a, t2, 2, ECS_RUN_LANE_SPLIT, 0, "a2"), a);
  EXPECT_STREQ(a->name, "a2");
  EXPECT_EQ(a->query->term_count, 2);
  EXPECT_EQ(a->mode, ECS_RUN_LANE_SPLIT);
  EXPECT_EQ(world->schedule_cache[3].valid, 0);
  // The old query leaves the cache as the new one enters, so the count stays level instead of
  // growing with each redefine.
  EXPECT_EQ(world->cached_query_count, cached_before);
  // Pos lost system a as a reader (b remains); Hp gained it as a writer.
  const EcsAccessLists* pl = &ecs_component_record(world, pos)->access;
  ASSERT_EQ(pl->reader_count, 1);
  // Access lists hold system indices, so 1 means b. System a has index 0 and now appears only as
  // the writer of Hp.
  EXPECT_EQ(pl->readers[0], 1);
  const EcsAccessLists* hl = &ecs_component_record(world, hp)->access;
  ASSERT_EQ(hl->writer_count, 1);
  EXPECT_EQ(hl->writers[0], 0);
  EXPECT_EQ(hl->reader_count, 0);
  // The old query's matches went to the free list for reuse.
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  EcsSystem* c = ecs_system_define(world, body_c, t1, 1, ECS_RUN_SINGLE, 0, "c");
  // The table holding Pos existed before c was defined, so a new query must match the present
  // tables as well as later ones.
  EXPECT_EQ(c->query->match_count, 1);
}

TEST_F(EcsSystemTest, AccessRegistrationAndOrderingBit) {
  // The terms mix the ways of naming a component. Pos is both walked and extern, which is the case
  // where one system gets two reader entries for the same component.
  EcsTerm terms[] = {EcsInOut(Pos), EcsIn(Vel), EcsNot(Hp), EcsExternIn(Pos), EcsExternOut(Armor), EcsResIn(Config)};
  ecs_resource_add(world, sizeof(Config), 4, "Config");
  EcsSystem* s = ecs_system_define(world, body_a, terms, 6, ECS_RUN_LANE_SPLIT, 0, "s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->extern_count, 2);
  EXPECT_EQ(s->resource_term_count, 1);
  EXPECT_EQ(s->barrier, 1);  // an EcsExternOut term
  auto lists = [&](const char* name, u32 size) { return &ecs_component_record(world, ecs_component_register(world, size, 4, name))->access; };
  const EcsAccessLists* pos = lists("Pos", sizeof(Pos));
  // The component term carries the ordering bit (Pos is also an extern term); the extern term
  // registers again with it.
  ASSERT_EQ(pos->writer_count, 1);
  // The system's index is 0, so its entry with the bit set equals the bit alone. For index 5 it
  // would be 5 | ECS_ACCESS_ORDERING_BIT.
  EXPECT_EQ(pos->writers[0], ECS_ACCESS_ORDERING_BIT);
  // InOut registers Pos as read and written, and the extern In adds a second read: two readers,
  // one writer.
  ASSERT_EQ(pos->reader_count, 2);
  EXPECT_EQ(pos->readers[1], ECS_ACCESS_ORDERING_BIT);
  EXPECT_EQ(lists("Vel", sizeof(Vel))->readers[0], 0);
  // A Not term only filters tables and touches no data, so it must not order this system against
  // others that use Hp.
  EXPECT_EQ(lists("Hp", 4)->reader_count + lists("Hp", 4)->writer_count, 0);
  EXPECT_EQ(lists("Armor", 4)->writers[0], ECS_ACCESS_ORDERING_BIT);
  const EcsAccessLists* config = &ecs_resource_entry(world, 1)->access;
  EXPECT_EQ(config->reader_count, 1);
  EXPECT_EQ(config->writer_count, 0);

  // The last two arguments are write and read. After the four adds the writers are 3, 5 with the
  // bit, 3 with the bit, and 7; the readers are 3 and 7. Removing 3 must ignore the ordering bit,
  // so both of its writer entries go, and the rest keep their order.
  EcsAccessLists l = {};
  ecs_access_lists_add(world, &l, 3, 1, 1);
  ecs_access_lists_add(world, &l, 5 | ECS_ACCESS_ORDERING_BIT, 1, 0);
  ecs_access_lists_add(world, &l, 3 | ECS_ACCESS_ORDERING_BIT, 1, 0);
  ecs_access_lists_add(world, &l, 7, 1, 1);
  ecs_access_lists_remove(&l, 3);
  ASSERT_EQ(l.writer_count, 2);
  EXPECT_EQ(l.writers[0], 5 | ECS_ACCESS_ORDERING_BIT);
  EXPECT_EQ(l.writers[1], 7);
  EXPECT_EQ(l.reader_count, 1);
}

TEST_F(EcsSystemTest, RefusalsAndAssertions) {
  // One term over the limit of 16 walked terms.
  EcsTerm walked[17];
  for (auto& t : walked) t = EcsIn(Pos);
  // Nine terms fit the limit of 16, so only the separate limit of 8 for resources and arrays can
  // refuse them.
  EcsTerm resources[9];
  for (auto& t : resources) t = EcsResIn(Config);
  // Sixteen walked terms fill the limit exactly and four externs follow, so counting externs by
  // mistake would make this define fail.
  EcsTerm externs[20];
  for (u32 i = 0; i < 20; i++) externs[i] = i < 16 ? EcsIn(Pos) : EcsExternIn(Vel);
  {
    EcsLogCapture log;
    EXPECT_EQ(ecs_system_define(world, body_a, walked, 17, 0, 0, "wide"), nullptr);
    EXPECT_TRUE(log.contains("ecs: system 'wide' has 17 walked terms (at most 16), 0 of them resources or arrays (at most 8): refused"));
    EXPECT_EQ(ecs_system_define(world, body_a, resources, 9, 0, 0, "res"), nullptr);
    EXPECT_TRUE(log.contains("ecs: system 'res' has 9 walked terms (at most 16), 9 of them resources or arrays (at most 8): refused"));
    // A refused define must leave no half-made system behind.
    EXPECT_EQ(world->system_count, 0);
  }
  // Extern terms do not count toward the 16.
  EXPECT_NE(ecs_system_define(world, body_a, externs, 20, 0, 0, "externs"), nullptr);
  EcsTerm lockstep_and[] = {EcsIn(Pos), EcsResIn(Config)};
  // Too many terms are logged and answered with null, but a component term in a lock-step system
  // is an assertion. EXPECT_DEATH runs the statement in a child process, so this world is
  // unaffected.
  EXPECT_DEATH(ecs_system_define(world, body_b, lockstep_and, 2, ECS_RUN_LOCKSTEP, 0, "ls"),
               "assert triggered: ecs: lock-step system 'ls' must be resource/array-only");
  EcsSystem* s = ecs_system_find(world, body_a);
  // An enqueue epoch equal to the flush epoch marks the system as part of the schedule being
  // built, without running a real flush. The single term passed below is valid, so the epoch is
  // what triggers the assertion.
  s->enqueue_epoch = world->flush_epoch;
  EXPECT_DEATH(ecs_system_redefine(world, body_a, walked, 1, 0, 0, "again"),
               "assert triggered: _ecs_system_redefine: 'externs' is in the schedule being built");
}

// Runs one flush with the given systems enqueued, on `lanes` lane threads.
template <typename Setup, typename Check>
void run_flush_on_lanes(u32 lanes, Setup setup, Check check, i32 flushes = 1) {
  // The world pointer lives outside the lane function and is shared by reference. Lane 0 alone
  // creates, checks and destroys the world, so setup and check need no locking.
  EcsWorld* w = nullptr;
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      setup(w);
    }
    // The other lanes must not read w before lane 0 has stored it and finished the setup.
    lane_sync(tctx_get());
    // Every lane enters each flush, since the lanes carry it out together.
    for (i32 f = 0; f < flushes; f++) ecs_flush(w, 0.5f);
    lane_sync(tctx_get());  // lanes still add flush statistics after a flush returns
    if (lane == 0) {
      check(w);
      ecs_world_destroy(w);
    }
  });
}

// Few rows: the parts run one after another in one task, with the slices the parts would have.
// Three tables of 10, 0 (emptied) and 5 rows: each part gets its slice of every non-empty table,
// with the rows of the tables before it as its base.
TEST(EcsSystemModes, LaneSplitGivesEachLaneItsSlice) {
  Seen seen;
  g_seen = &seen;
  run_flush_on_lanes(
      4,
      [](EcsWorld* w) {
        u64 pos = ecs_component_register(w, sizeof(Pos), 4, "Pos");
        u64 vel = ecs_component_register(w, sizeof(Vel), 4, "Vel");
        u64 hp = ecs_component_register(w, sizeof(Hp), 4, "Hp");
        for (u32 i = 0; i < 10; i++) ecs_add(w, ecs_entity_new(w), pos);
        // This entity creates the Pos + Hp table and then leaves it empty. The table still matches
        // the query, so the test shows that it yields no calls and adds nothing to row_base.
        u64 gone = ecs_entity_new(w);
        ecs_add(w, gone, pos);
        ecs_add(w, gone, hp);
        ecs_entity_destroy(w, gone);
        for (u32 i = 0; i < 5; i++) {
          u64 e = ecs_entity_new(w);
          ecs_add(w, e, pos);
          ecs_add(w, e, vel);
        }
        EcsTerm terms[] = {EcsIn(Pos)};
        ecs_system_define(w, record_body, terms, 1, ECS_RUN_LANE_SPLIT, 0, "split");
      },
      [](EcsWorld*) {});
  struct Expect {
    u32 part;
    i32 first_row, count, row_base, table_rows;
  };
  // The remainder goes to the first parts, one row each. 10 rows over 4 parts give 3, 3, 2, 2,
  // starting at 0, 3, 6, 8; 5 rows give 2, 1, 1, 1, starting at 0, 2, 3, 4, with a base of 10.
  const Expect expect[] = {{0, 0, 3, 0, 10}, {1, 3, 3, 0, 10}, {2, 6, 2, 0, 10}, {3, 8, 2, 0, 10},
                           {0, 0, 2, 10, 5}, {1, 2, 1, 10, 5}, {2, 3, 1, 10, 5}, {3, 4, 1, 10, 5}};
  // Two non-empty tables times four parts make 8 calls. The assertion also keeps the index into
  // expect in range below.
  ASSERT_EQ(seen.calls.size(), sizeof(expect) / sizeof(expect[0]));
  // Calls are stored in the order they happened to run, so they are sorted by table and part
  // before the comparison.
  std::sort(seen.calls.begin(), seen.calls.end(),
            [](auto& a, auto& b) { return a.row_base != b.row_base ? a.row_base < b.row_base : a.part < b.part; });
  for (u32 k = 0; k < seen.calls.size(); k++) {
    const Seen::Call& c = seen.calls[k];
    EXPECT_EQ(c.part, expect[k].part) << k;
    EXPECT_EQ(c.lanes, 4u) << k;
    EXPECT_EQ(c.first_row, expect[k].first_row) << k;
    EXPECT_EQ(c.count, expect[k].count) << k;
    EXPECT_EQ(c.row_base, expect[k].row_base) << k;
    EXPECT_EQ(c.table_rows, expect[k].table_rows) << k;
    EXPECT_TRUE(c.entities_offset) << k;
  }
}

// Adds one to each row it is given, so a row visited twice or missed shows up as a wrong value
// afterwards. The increment takes no lock, because pieces must not overlap.
void claim_body(EcsSystemRun* run) {
  g_seen->add(run);
  Hp* hp = (Hp*)ecs_iter_column(run, 0);
  for (i32 i = 0; i < run->count; i++) hp[i].value += 1;
}

// Every row of every table with Hp holds `value`.
void expect_every_hp(EcsWorld* w, i32 value) {
  // Reads through a query of its own, separate from the system under test. A failed ASSERT_EQ
  // leaves only this helper, not the calling test.
  EcsTerm terms[] = {EcsIn(Hp)};
  EcsQuery q;
  ecs_query_init(&q, w, terms, 1);
  EcsIter it;
  ecs_query_iter(&it, &q);
  while (ecs_iter_next(&it)) {
    Hp* hp = (Hp*)ecs_iter_column(&it, 0);
    for (i32 i = 0; i < it.count; i++) ASSERT_EQ(hp[i].value, value);
  }
}

TEST(EcsSystemModes, ClaimedCoversEveryRowOnce) {
  Seen seen;
  g_seen = &seen;
  run_flush_on_lanes(
      4,
      [](EcsWorld* w) {
        u64 hp = ecs_component_register(w, sizeof(Hp), 4, "Hp");
        u64 pos = ecs_component_register(w, sizeof(Pos), 4, "Pos");
        u64 vel = ecs_component_register(w, sizeof(Vel), 4, "Vel");
        // Three tables of 700, 0 (emptied) and 1300 rows.
        for (u32 i = 0; i < 2000; i++) {
          u64 e = ecs_entity_new(w);
          ecs_add(w, e, hp);
          // The first 700 entities stay in the Hp table; the other 1300 move on to Hp + Vel, which
          // becomes the second table.
          if (i >= 700) ecs_add(w, e, vel);
        }
        u64 gone = ecs_entity_new(w);
        ecs_add(w, gone, hp);
        ecs_add(w, gone, pos);
        ecs_entity_destroy(w, gone);
        EcsTerm terms[] = {EcsInOut(Hp)};
        ecs_system_define(w, claim_body, terms, 1, ECS_RUN_CLAIMED, 0, "claimed");
      },
      [](EcsWorld* w) { expect_every_hp(w, 2); },
      2);
  // Pieces never cross a table; row_base is the rows of the tables before.
  for (auto& c : seen.calls) {
    EXPECT_LE(c.first_row + c.count, c.table_rows);
    EXPECT_TRUE(c.entities_offset);
    // The emptied third table would have a base of 2000; that value must not turn up, since a
    // table without rows gets no piece.
    EXPECT_TRUE(c.row_base == 0 || c.row_base == 700);
  }
}

// On every lane count each row is visited once, over table borders too; with several lanes the
// rows are handed out in pieces that fall in size, so the last piece of the rows is at most one
// 64-row unit and no piece is much more than a quarter of a lane's share.
TEST(EcsSystemModes, ClaimedPiecesCoverEveryRowOnceAndEndSmall) {
  // The cases cover a single lane, fewer rows than lanes, tables just over a multiple of 64 rows,
  // and splits over two tables of very different size.
  struct Case {
    u32 lanes, rows_a, rows_b;
  } cases[] = {{1, 10000, 0}, {2, 1, 0}, {3, 65, 130}, {4, 10000, 0}, {4, 700, 1300}, {8, 3000, 7}};
  // Static, so that the setup lambda can read them without a capture. They are set anew before
  // each case runs.
  static u32 g_rows_a, g_rows_b;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes, " << c.rows_a << " + " << c.rows_b << " rows");
    Seen seen;
    g_seen = &seen;
    g_rows_a = c.rows_a, g_rows_b = c.rows_b;
    run_flush_on_lanes(
        c.lanes,
        [](EcsWorld* w) {
          u64 hp = ecs_component_register(w, sizeof(Hp), 4, "Hp");
          u64 vel = ecs_component_register(w, sizeof(Vel), 4, "Vel");
          for (u32 i = 0; i < g_rows_a + g_rows_b; i++) {
            u64 e = ecs_entity_new(w);
            ecs_add(w, e, hp);
            if (i >= g_rows_a) ecs_add(w, e, vel);
          }
          EcsTerm terms[] = {EcsInOut(Hp)};
          ecs_system_define(w, claim_body, terms, 1, ECS_RUN_CLAIMED, 0, "claimed");
        },
        [](EcsWorld* w) { expect_every_hp(w, 1); });
    const u32 total = c.rows_a + c.rows_b;
    std::vector<std::pair<u32, u32>> pieces;  // (first row, rows) over all tables
    for (auto& k : seen.calls) {
      EXPECT_LE(k.first_row + k.count, k.table_rows);
      // Adding row_base turns the row within the table into a position over both tables, so one
      // sorted list can show gaps and overlaps.
      pieces.push_back({(u32)(k.row_base + k.first_row), (u32)k.count});
    }
    std::sort(pieces.begin(), pieces.end());
    u32 next = 0;
    for (auto& p : pieces) {
      // Each piece must start where the one before it ended: a gap makes first larger than next,
      // an overlap makes it smaller.
      ASSERT_EQ(p.first, next);
      next += p.second;
    }
    EXPECT_EQ(next, total);
    // Small totals are left out, as they give too few units for the sizes to fall. With 4 lanes
    // the threshold is 1024 rows, so 700 + 1300 is checked, while 65 + 130 on 3 lanes (threshold
    // 768) is not.
    if (c.lanes > 1 && total >= 64 * 4 * c.lanes) {
      EXPECT_LE(pieces.back().second, 64u);
      const u32 share = total / c.lanes;
      // For 10000 rows on 4 lanes the share is 2500, so a piece may have at most 625 + 64 = 689
      // rows. For 2000 rows it is 125 + 64 = 189.
      for (auto& p : pieces) EXPECT_LE(p.second, share / 4 + 64);
    }
  }
}

// One bit per part. It shows which parts ran, but not how often; the counter below gives a number
// of calls instead. Both are atomic because the lanes run the bodies at the same time.
std::atomic<u32> g_lockstep_mask;
std::atomic<i32> g_once_calls;
void lockstep_body(EcsSystemRun* run) {
  // With no rows to walk, count is 1, so a body that loops over count still does its work once.
  EXPECT_EQ(run->count, 1);
  EXPECT_EQ(run->resource_count, 1);
  ((Config*)run->resources[0])->calls += 0;
  g_lockstep_mask.fetch_or(1u << run->part);
}
void once_body(EcsSystemRun* run) {
  EXPECT_EQ(run->count, 1);
  // A system with only resource terms walks no table, so a body must not use run->table here.
  EXPECT_EQ(run->table, nullptr);
  g_once_calls.fetch_add(1);
}

TEST(EcsSystemModes, LockStepAndResourceOnlySystems) {
  g_lockstep_mask = 0;
  g_once_calls = 0;
  run_flush_on_lanes(
      3,
      [](EcsWorld* w) {
        ecs_resource_add(w, sizeof(Config), 4, "Config");
        ecs_component_register(w, sizeof(Pos), 4, "Pos");
        // The Not term names a component but walks no column, so it is allowed in a lock-step
        // system and leaves runs_once set.
        EcsTerm ls[] = {EcsResInOut(Config), EcsNot(Pos)};
        EcsSystem* l = ecs_system_define(w, lockstep_body, ls, 2, ECS_RUN_LOCKSTEP, 0, "lockstep");
        EXPECT_EQ(l->runs_once, 1);
        // Resource-only, claimed: becomes lane-split and runs once per part.
        EcsTerm once[] = {EcsResIn(Config)};
        EcsSystem* o = ecs_system_define(w, once_body, once, 1, ECS_RUN_CLAIMED, 0, "once");
        EXPECT_EQ(o->mode, ECS_RUN_LANE_SPLIT);
        EXPECT_EQ(o->runs_once, 1);
      },
      [](EcsWorld*) {});
  // Three lanes give parts 0, 1 and 2, hence bits 1, 2 and 4.
  EXPECT_EQ(g_lockstep_mask.load(), 0b111u);
  EXPECT_EQ(g_once_calls.load(), 3);
}

i32 g_changed_reads;
void single_changed_body(EcsSystemRun* run) {
  // Adds 1 when the table changed since this system last looked and 0 otherwise, so the sum counts
  // the changes seen.
  g_changed_reads += ecs_run_table_changed(run);
}

TEST_F(EcsSystemTest, SingleModeSeesEachChangeOnce) {
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  EcsTerm terms[] = {EcsIn(Pos)};
  ecs_system_define(world, single_changed_body, terms, 1, ECS_RUN_SINGLE, 0, "single");
  g_changed_reads = 0;
  ecs_flush(world, 0);
  EXPECT_EQ(g_changed_reads, 1);  // first look
  ecs_flush(world, 0);
  EXPECT_EQ(g_changed_reads, 1);
  Pos p = {1, 1, 1};
  // Writing through ecs_set marks the table as changed. The next flush sees that once, and the
  // flush after it finds nothing new.
  ecs_set(world, e, pos, &p);
  ecs_flush(world, 0);
  EXPECT_EQ(g_changed_reads, 2);
  ecs_flush(world, 0);
  EXPECT_EQ(g_changed_reads, 2);
}

i32 g_null_resource_calls;
void null_resource_body(EcsSystemRun*) { g_null_resource_calls++; }

TEST_F(EcsSystemTest, MissingResourceSkipsTheBodyAndMarksNothing) {
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  ecs_add(world, ecs_entity_new(world), pos);
  // Declaring gives the resource an id but no value, so the system can be defined while its data
  // is still missing.
  u32 res = ecs_resource_declare(world, "Config");
  EcsTerm terms[] = {EcsIn(Pos), EcsResIn(Config)};
  EcsSystem* s = ecs_system_define(world, null_resource_body, terms, 2, ECS_RUN_LANE_SPLIT, 0, "needs config");
  g_null_resource_calls = 0;
  ecs_flush(world, 0);
  EXPECT_EQ(g_null_resource_calls, 0);
  // The skipped run must leave the table unseen. If it counted as seen, the first real run would
  // miss a change that no body ever handled.
  EXPECT_EQ(ecs_query_changed(s->query), 1);
  Config config = {};
  ecs_resource_set(world, res, &config);
  ecs_flush(world, 0);
  EXPECT_EQ(g_null_resource_calls, 1);
  EXPECT_EQ(ecs_query_changed(s->query), 0);
}

// The term table of the fetch test: resources, an extern, an Or run, Optional and Not.
const EcsTerm fetch_terms[] = {EcsResIn(Config), EcsInOut(Pos),  EcsExternIn(Vel), EcsOr(Hp),
                               EcsOr(Armor),     EcsOptional(Vel), EcsNot(Armor)};
// p has one slot for each entry of fetch_terms, in the same order, so its length must follow that
// table.
struct FetchResult {
  void* p[7];
  u64 entity;
  i32 first_row;
};
std::vector<FetchResult>* g_fetch;
void fetch_body(EcsSystemRun* run) {
  FetchResult r;
  ecs_run_fetch(run, fetch_terms, 7, r.p);
  r.entity = run->entities[0];
  r.first_row = run->first_row;
  g_fetch->push_back(r);
  // One written flag per term: Pos and the optional Vel. The Vel flag is set even for the table
  // without Vel, where there is no column to mark.
  i32 written[7] = {0, 1, 0, 0, 0, 1, 0};
  ecs_run_release(run, fetch_terms, 7, written);
}

TEST_F(EcsSystemTest, FetchAndReleaseInsideABody) {
  Config config = {};
  // The resource keeps the address it is given, as the check of p[0] against &config shows, so
  // config must stay alive through the flush.
  ecs_resource_set(world, ecs_resource_declare(world, "Config"), &config);
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  u64 vel = ecs_component_register(world, sizeof(Vel), 4, "Vel");
  u64 hp = ecs_component_register(world, sizeof(Hp), 4, "Hp");
  u64 armor = ecs_component_register(world, sizeof(Armor), 4, "Armor");
  // Table 1: Pos Hp (no Vel); table 2: Pos Armor Vel -> rejected by Not Armor; table 3: Pos Hp Vel.
  u64 a = ecs_entity_new(world), b = ecs_entity_new(world), c = ecs_entity_new(world);
  ecs_add(world, a, pos);
  ecs_add(world, a, hp);
  ecs_add(world, b, pos);
  ecs_add(world, b, armor);
  ecs_add(world, b, vel);
  ecs_add(world, c, pos);
  ecs_add(world, c, hp);
  ecs_add(world, c, vel);
  std::vector<FetchResult> results;
  g_fetch = &results;
  ecs_system_define(world, fetch_body, fetch_terms, 7, ECS_RUN_SINGLE, 0, "fetch");
  // Column ticks start at index 1, hence the offset. The value is read after the setup is done, so
  // a later difference comes from the flush.
  u64 before = ecs_entity_record(world, c)->table->ticks[1 + ecs_table_column_index(ecs_entity_record(world, c)->table, vel)];
  ecs_flush(world, 0);
  // Entities a and c each sit alone in a matching table, which makes two calls and lets
  // entities[0] identify the table.
  ASSERT_EQ(results.size(), 2u);
  for (const FetchResult& r : results) {
    EcsTable* t = ecs_entity_record(world, r.entity)->table;
    EXPECT_EQ(r.p[0], &config);
    EXPECT_EQ(r.p[1], ecs_get(world, r.entity, pos));
    // An extern term yields no pointer even for c, whose table does have Vel; it declares access
    // to other entities' data rather than a column to walk.
    EXPECT_EQ(r.p[2], nullptr);
    EXPECT_EQ(r.p[3], ecs_get(world, r.entity, hp));
    EXPECT_EQ(r.p[4], nullptr);  // the Or member's own component is absent
    EXPECT_EQ(r.p[5], ecs_get(world, r.entity, vel));
    EXPECT_EQ(r.p[6], nullptr);
    // The comparison with ecs_get would also pass if both sides were wrongly null, so this pins
    // down that c, and only c, has a Vel pointer.
    EXPECT_EQ(r.p[5] != nullptr, r.entity == c);
    QX_UNUSED(t);
  }
  EcsTable* tc = ecs_entity_record(world, c)->table;
  // The system only declared Vel as optional, so it is the written flag given to the release that
  // must move this tick.
  EXPECT_NE(tc->ticks[1 + ecs_table_column_index(tc, vel)], before);
  EXPECT_GT(tc->ticks[1 + ecs_table_column_index(tc, pos)], 2u);
}

}  // namespace
