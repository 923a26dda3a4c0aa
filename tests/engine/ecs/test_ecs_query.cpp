// Queries: term normalisation, matching (and, not, optional, or), access masks, cached and
// uncached walks, counting, and change detection through the change ticks.
#include "ecs_test_util.h"

namespace {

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
struct Frozen {
  u8 unused;
};
struct Stats {
  i32 frames;
};
struct Rare {
  i32 value;
};

using EcsQueryTest = EcsWorldTest;

// Entities of every combination of Pos / Vel / Hp / Armor, `per` each, with Pos.x = entity order.
struct Population {
  u64 pos, vel, hp, armor;
  std::vector<u64> ids;
  std::vector<u32> masks;
};

Population populate(EcsWorld* w, u32 per) {
  Population p;
  p.pos = ecs_component_register(w, sizeof(Pos), alignof(Pos), "Pos");
  p.vel = ecs_component_register(w, sizeof(Vel), alignof(Vel), "Vel");
  p.hp = ecs_component_register(w, sizeof(Hp), alignof(Hp), "Hp");
  p.armor = ecs_component_register(w, sizeof(Armor), alignof(Armor), "Armor");
  u64 comps[4] = {p.pos, p.vel, p.hp, p.armor};
  for (u32 mask = 1; mask < 16; mask++) {
    for (u32 i = 0; i < per; i++) {
      u64 e = ecs_entity_new(w);
      for (u32 c = 0; c < 4; c++)
        if (mask & (1u << c)) ecs_add(w, e, comps[c]);
      if (mask & 1) ((Pos*)ecs_get(w, e, p.pos))->x = (f32)p.ids.size();
      p.ids.push_back(e);
      p.masks.push_back(mask);
    }
  }
  return p;
}

// Rows the query walks (uncached and cached must agree).
i32 walk_rows(EcsQuery* q) {
  EcsIter it;
  ecs_query_iter(&it, q);
  i32 rows = 0;
  while (ecs_iter_next(&it)) rows += it.count;
  return rows;
}

TEST_F(EcsQueryTest, OperatorsMatchTheExpectedTables) {
  Population p = populate(world, 3);
  // Bits: 1 Pos, 2 Vel, 4 Hp, 8 Armor. Each row: terms, then the predicate on the entity's mask.
  struct Case {
    const char* what;
    std::vector<EcsTerm> terms;
    bool (*accepts)(u32 mask);
  };
  std::vector<Case> cases = {
      {"and", {EcsIn(Pos), EcsIn(Vel)}, [](u32 m) { return (m & 3) == 3; }},
      {"not", {EcsIn(Pos), EcsNot(Vel)}, [](u32 m) { return (m & 1) && !(m & 2); }},
      {"optional", {EcsIn(Hp), EcsOptional(Armor)}, [](u32 m) { return (m & 4) != 0; }},
      {"or", {EcsOr(Hp), EcsOr(Armor)}, [](u32 m) { return (m & 12) != 0; }},
      {"or with and", {EcsIn(Pos), EcsOr(Hp), EcsOr(Armor), EcsNot(Vel)},
       [](u32 m) { return (m & 1) && (m & 12) && !(m & 2); }},
      {"presence only", {EcsWith(Armor)}, [](u32 m) { return (m & 8) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i32 expected = 0;
    for (u32 m : p.masks) expected += c.accepts(m) ? 1 : 0;
    EcsQuery q;
    ecs_query_init(&q, world, c.terms.data(), (i32)c.terms.size());
    EXPECT_EQ(ecs_query_count(&q), expected);
    EXPECT_EQ(walk_rows(&q), expected);
    EcsQuery cached;
    ecs_query_init(&cached, world, c.terms.data(), (i32)c.terms.size());
    ecs_query_cache(&cached);
    EXPECT_EQ(ecs_query_count(&cached), expected);
    EXPECT_EQ(walk_rows(&cached), expected);
  }
}

TEST_F(EcsQueryTest, SlotsColumnsAndAccessMasks) {
  Population p = populate(world, 2);
  EcsTerm terms[] = {EcsIn(Pos), EcsNot(Vel), EcsOut(Hp), EcsOptional(Armor), EcsWith(Frozen), EcsInOut(Stats)};
  EcsQuery q;
  ecs_query_init(&q, world, terms, 6);
  ASSERT_EQ(q.term_count, 6);
  // Not takes no slot; the others take 0, 1, 2, 3, 4 in order.
  EXPECT_EQ(q.terms[0].slot, 0);
  EXPECT_EQ(q.terms[1].slot, -1);
  EXPECT_EQ(q.terms[1].access, ECS_ACCESS_NONE);
  EXPECT_EQ(q.terms[2].slot, 1);
  EXPECT_EQ(q.terms[3].slot, 2);
  EXPECT_EQ(q.terms[3].access, ECS_ACCESS_DEFAULT);
  EXPECT_EQ(q.column_count, 5);
  EXPECT_EQ(q.terms[4].slot, 3);
  EXPECT_EQ(q.terms[5].slot, 4);
  EXPECT_EQ(q.read_mask, 0b10101u);   // In, Optional (default access), InOut
  EXPECT_EQ(q.write_mask, 0b10110u);  // Out, Optional, InOut
  u64 frozen = ecs_component_register(world, 1, 1, "Frozen");
  u64 stats = ecs_component_register(world, 4, 4, "Stats");
  EXPECT_EQ(q.required_mask, (1ull << (p.pos & 63)) | (1ull << (p.hp & 63)) | (1ull << (frozen & 63)) |
                                 (1ull << (stats & 63)));

  // Optional slot: null pointer in tables without the component, valid with it.
  EcsTerm opt_terms[] = {EcsIn(Pos), EcsOptional(Armor)};
  EcsQuery opt;
  ecs_query_init(&opt, world, opt_terms, 2);
  EcsIter it;
  ecs_query_iter(&it, &opt);
  u32 with = 0, without = 0;
  while (ecs_iter_next(&it)) {
    ASSERT_NE(ecs_iter_column(&it, 0), nullptr);
    if (ecs_table_has(it.table, p.armor)) {
      EXPECT_NE(ecs_iter_column(&it, 1), nullptr);
      with++;
    } else {
      EXPECT_EQ(ecs_iter_column(&it, 1), nullptr);
      without++;
    }
  }
  EXPECT_EQ(with, 4u);
  EXPECT_EQ(without, 4u);

  // Or run of two: the column comes from the first member present; the second slot stays -1.
  EcsTerm or_terms[] = {EcsOr(Hp), EcsOr(Armor)};
  EcsQuery oq;
  ecs_query_init(&oq, world, or_terms, 2);
  EXPECT_EQ(oq.terms[0].or_count, 2);
  EXPECT_EQ(oq.terms[1].or_count, 0);
  ecs_query_iter(&it, &oq);
  while (ecs_iter_next(&it)) {
    EXPECT_EQ(it.columns[1], -1);
    u64 expected = ecs_table_has(it.table, p.hp) ? p.hp : p.armor;
    EXPECT_EQ(it.columns[0], ecs_table_column_index(it.table, expected));
  }
}

TEST_F(EcsQueryTest, RefusedQueriesMatchNothing) {
  populate(world, 1);
  EcsTerm many[17];
  for (auto& t : many) t = EcsIn(Pos);
  EcsTerm with_extern[] = {EcsIn(Pos), EcsExternOut(Vel)};
  struct Case {
    const EcsTerm* terms;
    i32 count;
  } cases[] = {{many, 17}, {with_extern, 2}, {many, 0}};
  for (const Case& c : cases) {
    EcsLogCapture log;
    EcsQuery q;
    memset(&q, 0xAB, sizeof(q));
    ecs_query_init(&q, world, c.terms, c.count);
    EXPECT_TRUE(log.contains("ecs: a query takes 1 to 16 terms and no EcsExtern* (they order systems), got " +
                             std::to_string(c.count) + ": it matches nothing"));
    EXPECT_EQ(q.world, world);
    EXPECT_EQ(q.term_count, 0);
    EXPECT_EQ(ecs_query_count(&q), 0);
    EXPECT_EQ(walk_rows(&q), 0);
    ecs_query_cache(&q);
    EXPECT_EQ(ecs_query_count(&q), 0);
    EXPECT_EQ(walk_rows(&q), 0);
  }
  EcsQuery q;
  EcsQueryTerm none[1] = {};
  EXPECT_DEATH(ecs_query_build(&q, world, none, 0), "assert triggered: ecs: a query takes 1 to 16 terms, got 0");
}

TEST_F(EcsQueryTest, ResourceTermsAndUnknownComponents) {
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  ecs_resource_add(world, 4, 4, "Stats");
  EcsTerm terms[] = {EcsIn(Pos), EcsResIn(Stats), EcsResIn(Missing)};
  EcsQueryTerm out[3];
  ecs_terms_normalize(world, terms, 3, out);
  EXPECT_EQ(out[1].id, 1u);
  EXPECT_EQ(out[1].is_resource, 1);
  EXPECT_EQ(out[2].id, 0u);
  EcsQuery q;
  ecs_query_init(&q, world, terms, 3);
  EXPECT_EQ(q.column_count, 1);
  EXPECT_EQ(ecs_query_count(&q), 1);

  // The only And term names a component that no table holds: nothing until such a table exists.
  EcsTerm rare[] = {EcsIn(Pos), EcsIn(Vel)};
  EcsQuery uncached, cached;
  ecs_query_init(&uncached, world, rare, 2);
  ecs_query_init(&cached, world, rare, 2);
  ecs_query_cache(&cached);
  EXPECT_EQ(ecs_query_count(&uncached), 0);
  EXPECT_EQ(cached.match_count, 0);
  ecs_add(world, e, ecs_component_register(world, sizeof(Vel), 4, "Vel"));
  EXPECT_EQ(cached.match_count, 1);
  EXPECT_EQ(ecs_query_count(&cached), 1);
  EXPECT_EQ(ecs_query_count(&uncached), 1);
}

TEST_F(EcsQueryTest, ChangeDetection) {
  u64 pos = ecs_component_register(world, sizeof(Pos), 4, "Pos");
  u64 vel = ecs_component_register(world, sizeof(Vel), 4, "Vel");
  u64 hp = ecs_component_register(world, sizeof(Hp), 4, "Hp");
  u64 a = ecs_entity_new(world);
  ecs_add(world, a, pos);
  ecs_add(world, a, vel);
  ecs_add(world, a, hp);
  EcsTerm terms[] = {EcsIn(Pos), EcsOut(Vel), EcsWith(Hp)};
  EcsQuery q;
  ecs_query_init(&q, world, terms, 3);
  EXPECT_EQ(ecs_query_changed(&q), 1);  // uncached: always changed
  ecs_query_cache(&q);
  EXPECT_EQ(ecs_query_changed(&q), 1);  // a table with rows reads as changed on first look
  ecs_query_mark_seen(&q);
  EXPECT_EQ(ecs_query_changed(&q), 0);
  Pos v = {1, 2, 3};
  // Written-only and presence-only columns do not count; a read column and new rows do.
  ecs_set(world, a, vel, &v);
  EXPECT_EQ(ecs_query_changed(&q), 0);
  ecs_modified(world, a, hp);
  EXPECT_EQ(ecs_query_changed(&q), 0);
  ecs_set(world, a, pos, &v);
  EXPECT_EQ(ecs_query_changed(&q), 1);
  EXPECT_EQ(ecs_match_changed(&q, q.match_head), 1);
  ecs_match_mark_seen(world, q.match_head);
  EXPECT_EQ(ecs_query_changed(&q), 0);
  // A second write in a row gets a fresh tick, so it is seen too.
  ecs_set(world, a, pos, &v);
  EXPECT_EQ(ecs_query_changed(&q), 1);
  ecs_query_mark_seen(&q);
  u64 b = ecs_entity_new(world);
  ecs_add(world, b, pos);
  ecs_add(world, b, vel);
  ecs_add(world, b, hp);
  EXPECT_EQ(ecs_query_changed(&q), 1);
  ecs_query_mark_seen(&q);

  // Column change bits against a caller snapshot; a column stamped with own_tick is not reported.
  EcsIter it;
  ecs_query_iter(&it, &q);
  ASSERT_TRUE(ecs_iter_next(&it));
  u64 snapshot[17] = {};
  EXPECT_EQ(ecs_iter_changed_columns(&it, snapshot, 0), 0b11u);  // structure and Pos
  EXPECT_EQ(ecs_iter_changed_columns(&it, snapshot, 0), 0u);
  ecs_set(world, a, pos, &v);
  u64 tick = it.table->ticks[ecs_table_column_index(it.table, pos) + 1];
  u64 again[17];
  memcpy(again, snapshot, sizeof(again));
  EXPECT_EQ(ecs_iter_changed_columns(&it, snapshot, tick), 0u);
  EXPECT_EQ(ecs_iter_changed_columns(&it, again, 0), 0b10u);
  EcsQuery uncached;
  ecs_query_init(&uncached, world, terms, 3);
  ecs_query_iter(&it, &uncached);
  ASSERT_TRUE(ecs_iter_next(&it));
  EXPECT_EQ(ecs_iter_changed_columns(&it, snapshot, 0), 0xFFFFFFFFu);
}

TEST_F(EcsQueryTest, UncachedWalkDrivesFromTheRarestComponent) {
  Population p = populate(world, 2);
  EcsTerm terms[] = {EcsIn(Pos), EcsIn(Armor), EcsIn(Vel)};
  u64 rare = ecs_component_register(world, sizeof(Rare), alignof(Rare), "Rare");
  u64 e = p.ids[p.ids.size() - 1];  // holds all four
  ecs_add(world, e, rare);
  EcsTerm with_rare[] = {EcsIn(Pos), EcsWith(Rare)};
  EcsQuery q;
  ecs_query_init(&q, world, with_rare, 2);
  EcsIter it;
  ecs_query_iter(&it, &q);
  ASSERT_TRUE(ecs_iter_next(&it));
  EXPECT_EQ(it.walk_node->table, it.table);
  EXPECT_EQ(it.count, 1);
  EXPECT_EQ(it.entities[0], e);
  EXPECT_EQ(((Pos*)ecs_iter_column(&it, 0))->x, (f32)(p.ids.size() - 1));
  EXPECT_FALSE(ecs_iter_next(&it));
  EcsQuery three;
  ecs_query_init(&three, world, terms, 3);
  EXPECT_EQ(ecs_query_count(&three), 2 * 2);  // Pos|Vel|Armor with or without Hp (one moved on)
  u64 t1 = ecs_tick_next(world);
  u64 t2 = ecs_tick_next(world);
  EXPECT_EQ(t1 + 1, t2);
  u64 before = world->current_tick;
  ecs_tick_advance(world);
  EXPECT_GT(world->current_tick, before);
}

}  // namespace
