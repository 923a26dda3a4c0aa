// Spawns and set blocks.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>
#include <set>

#include "ecs_test_util.h"

namespace {

struct EcsSpawnTest : EcsWorldTest {
  u64 pos = 0, vel = 0, hp = 0, tag = 0;
  void SetUp() override {
    EcsWorldTest::SetUp();
    pos = ecs_component_register(world, sizeof(Vec3), 4, "Pos");
    vel = ecs_component_register(world, sizeof(Vec3), 4, "Vel");
    hp = ecs_component_register(world, 4, 4, "Hp");
    tag = ecs_component_register(world, 0, 0, "Tag");
  }
};

TEST_F(EcsSpawnTest, DirectSpawnColumns) {
  u64 ids[5];
  Vec3 v = {1, 2, 3};
  i32 hps[5] = {10, 11, 12, 13, 14};
  EcsSpawnColumn cols[3] = {};
  cols[0] = {hp, hps, 0, nullptr, nullptr};
  cols[1] = {vel, &v, 1, nullptr, nullptr};  // broadcast
  cols[2] = {tag, nullptr, 0, nullptr, nullptr};
  EcsSpawnDesc d = {nullptr, ids, 5, cols, 3};
  ecs_spawn(world, &d);
  EcsTable* t = ecs_entity_record(world, ids[0])->table;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 5);
  EXPECT_EQ(t->type_count, 3);
  for (u32 i = 0; i < 5; i++) {
    ASSERT_TRUE(ecs_is_alive(world, ids[i]));
    EXPECT_EQ(ecs_entity_record(world, ids[i])->row, i);
    EXPECT_EQ(t->entities[i], ids[i]);
    EXPECT_EQ(*(i32*)ecs_get(world, ids[i], hp), 10 + (i32)i);
    EXPECT_EQ(((Vec3*)ecs_get(world, ids[i], vel))->z, 3.0f);
    EXPECT_TRUE(ecs_has(world, ids[i], tag));
  }
  // No columns: alive without a table. Zero entities: no entity, the table still exists.
  u64 bare[2];
  EcsSpawnDesc d2 = {nullptr, bare, 2, nullptr, 0};
  ecs_spawn(world, &d2);
  EXPECT_TRUE(ecs_is_alive(world, bare[1]));
  EXPECT_EQ(ecs_entity_record(world, bare[1])->table, nullptr);
  i32 alive = world->alive_count;
  EcsSpawnColumn pcol = {pos, nullptr, 0, nullptr, nullptr};
  EcsSpawnDesc d3 = {nullptr, nullptr, 0, &pcol, 1};
  ecs_spawn(world, &d3);
  EXPECT_EQ(world->alive_count, alive);
  EXPECT_NE(ecs_table_map_find(world->table_map, &pos, 1), nullptr);
}

TEST_F(EcsSpawnTest, SpawnsReuseFreedIdsAndKeepTheRestFreed) {
  std::vector<u64> made;
  for (i32 i = 0; i < 6; i++) made.push_back(ecs_entity_new(world));
  for (i32 i = 0; i < 6; i += 2) ecs_entity_destroy(world, made[i]);  // three freed ids
  u64 ids[2];
  EcsSpawnDesc d = {nullptr, ids, 2, nullptr, 0};
  ecs_spawn(world, &d);
  EXPECT_EQ(ids[0], made[0] + (1ull << 32));  // oldest freed first
  EXPECT_EQ(ids[1], made[2] + (1ull << 32));
  // The remaining freed id is still reused, and every record points back at its position.
  EXPECT_EQ(ecs_entity_new(world), made[4] + (1ull << 32));
  for (i32 p = 1; p < world->entity_id_count; p++)
    EXPECT_EQ(ecs_test_index_record(world, world->entity_ids[p])->dense, p) << p;
}

TEST_F(EcsSpawnTest, QueuedSpawnsAndSetsApplyInOrder) {
  u64 a[3], b[2];
  i32 ha[3] = {1, 2, 3}, hb[2] = {4, 5};
  EcsSpawnColumn ca = {hp, ha, 0, nullptr, nullptr}, cb = {hp, hb, 0, nullptr, nullptr};
  EcsSpawnDesc da = {nullptr, a, 3, &ca, 1}, db = {nullptr, b, 2, &cb, 1};
  EcsSpawnDesc empty = {nullptr, nullptr, 0, &ca, 1};
  ecs_begin(world);
  ecs_spawn(world, &da);
  ecs_spawn(world, &db);
  ecs_spawn(world, &empty);
  EXPECT_EQ(world->pending_spawns, 3u);
  EXPECT_NE(a[0], 0u);
  EXPECT_FALSE(ecs_is_alive(world, a[0]));
  i32 later = 99;
  ecs_set(world, b[1], hp, &later);  // applied after the spawn
  ecs_add(world, a[2], tag);
  ecs_end(world);
  EXPECT_EQ(world->pending_spawns, 0u);
  EcsTable* t = ecs_entity_record(world, a[0])->table;
  // Both spawns landed in one table, in consecutive rows (a[2] moved on to the tagged table).
  EXPECT_EQ(ecs_entity_record(world, b[0])->table, t);
  EXPECT_EQ(t->count, 4);
  EXPECT_EQ(*(i32*)ecs_get(world, a[1], hp), 2);
  EXPECT_EQ(*(i32*)ecs_get(world, b[0], hp), 4);
  EXPECT_EQ(*(i32*)ecs_get(world, b[1], hp), 99);
  EXPECT_EQ(*(i32*)ecs_get(world, a[2], hp), 3);
  EXPECT_TRUE(ecs_has(world, a[2], tag));
}

TEST_F(EcsSpawnTest, ApplySpawnsReportsTheQueuedRecords) {
  EXPECT_EQ(ecs_apply_spawns(world), 0u);  // nothing queued
  u64 a[4];
  EcsSpawnDesc d = {nullptr, a, 2, nullptr, 0};
  ecs_begin(world);
  ecs_spawn(world, &d);
  d.out_ids = a + 2;
  ecs_spawn(world, &d);
  EXPECT_FALSE(ecs_is_alive(world, a[3]));
  EXPECT_EQ(ecs_apply_spawns(world), 2u);
  for (u64 e : a) EXPECT_TRUE(ecs_is_alive(world, e));
  ecs_end(world);
  EXPECT_EQ(world->spawn_reserved_ids, 0);
}

TEST_F(EcsSpawnTest, CallerGivenIds) {
  // Reserved ids and ids that sit among the freed ids may both be given.
  u64 reserved[2];
  ecs_entity_new_n(world, reserved, 2);
  u64 gone = ecs_entity_new(world);
  u64 other = ecs_entity_new(world);
  ecs_entity_destroy(world, gone);
  ecs_entity_destroy(world, other);
  u64 given[3] = {reserved[0], gone + (1ull << 32), reserved[1]};
  u64 out[3];
  i32 h[3] = {7, 8, 9};
  EcsSpawnColumn c = {hp, h, 0, nullptr, nullptr};
  EcsSpawnDesc d = {given, out, 3, &c, 1};
  ecs_spawn(world, &d);
  for (u32 i = 0; i < 3; i++) {
    EXPECT_EQ(out[i], given[i]);
    EXPECT_TRUE(ecs_is_alive(world, given[i]));
    EXPECT_EQ(*(i32*)ecs_get(world, given[i], hp), 7 + (i32)i);
  }
  // The given freed id left the freed region: the next reuse is the other freed id, once.
  EXPECT_EQ(ecs_entity_new(world), other + (1ull << 32));
  u64 fresh = ecs_entity_new(world);
  EXPECT_EQ(ecs_id_generation(fresh), 0u);
  for (i32 p = 1; p < world->entity_id_count; p++)
    EXPECT_EQ(ecs_test_index_record(world, world->entity_ids[p])->dense, p) << p;
}

using EcsSpawnDeathTest = EcsSpawnTest;

TEST_F(EcsSpawnDeathTest, RefusedIds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  u64 alive = ecs_entity_new(world);
  u64 r[2];
  ecs_entity_new_n(world, r, 2);
  u64 twice[3] = {r[0], r[1], r[0]};
  EcsSpawnDesc d_alive = {&alive, nullptr, 1, nullptr, 0};
  EcsSpawnDesc d_alive_gen = {nullptr, nullptr, 1, nullptr, 0};
  u64 other_gen = alive + (1ull << 32);
  d_alive_gen.ids = &other_gen;
  EcsSpawnDesc d_twice = {twice, nullptr, 3, nullptr, 0};
  u64 zero = 1ull << 32;
  EcsSpawnDesc d_zero = {&zero, nullptr, 1, nullptr, 0};
  EXPECT_DEATH(ecs_spawn(world, &d_alive), "assert triggered: ecs_spawn: id .* is already alive");
  EXPECT_DEATH(ecs_spawn(world, &d_alive_gen), "assert triggered: ecs_spawn: id .* is already alive");
  EXPECT_DEATH(ecs_spawn(world, &d_twice), "assert triggered: ecs_spawn: id .* is given twice");
  EXPECT_DEATH(ecs_spawn(world, &d_zero), "has index 0");
  // Two queued spawns naming one id.
  EcsSpawnDesc d_one = {r, nullptr, 1, nullptr, 0};
  EXPECT_DEATH(
      {
        ecs_begin(world);
        ecs_spawn(world, &d_one);
        ecs_spawn(world, &d_one);
        ecs_end(world);
      },
      "is given twice");
  EcsSpawnColumn bad = {300, nullptr, 0, nullptr, nullptr};
  EcsSpawnDesc d_bad = {nullptr, nullptr, 1, &bad, 1};
  EXPECT_DEATH(ecs_spawn(world, &d_bad), "assert triggered: ecs_spawn_block: column 0 is not a registered component");
  EcsBlockColumn bcol = {300, nullptr};
  EcsSetBlockDesc sb = {&alive, 1, &bcol, 1};
  EXPECT_DEATH(
      {
        ecs_begin(world);
        ecs_set_block(world, &sb);
      },
      "assert triggered: ecs_set_block: column 0 is not a registered component");
}

// A queued spawn that names an id another queued spawn took from the freed ids is refused.
TEST_F(EcsSpawnDeathTest, NamingATakenFreedIdIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  u64 e = ecs_entity_new(world);
  ecs_entity_destroy(world, e);
  u64 taken = 0;
  EcsSpawnDesc fresh = {nullptr, &taken, 1, nullptr, 0};
  EcsSpawnDesc named = {&taken, nullptr, 1, nullptr, 0};
  EXPECT_DEATH(
      {
        ecs_begin(world);
        ecs_spawn(world, &fresh);
        ecs_spawn(world, &named);
        ecs_end(world);
      },
      "assert triggered: ecs_spawn: id .* is given twice");
}

TEST_F(EcsSpawnTest, SetBlockGrowsEachTargetOnce) {
  // 40 entities spread over three tables: {Hp}, {Hp, Tag}, {Vel}.
  std::vector<u64> ids;
  for (i32 i = 0; i < 40; i++) {
    u64 e = ecs_entity_new(world);
    i32 h = 1000 + i;
    if (i % 3 == 2) {
      Vec3 v = {1, 1, 1};
      ecs_set(world, e, vel, &v);
    } else {
      ecs_set(world, e, hp, &h);
      if (i % 3 == 1) ecs_add(world, e, tag);
    }
    ids.push_back(e);
  }
  std::vector<Vec3> p(40);
  for (i32 i = 0; i < 40; i++) p[i] = {(f32)i, 0, 0};
  EcsBlockColumn cols[2] = {{pos, p.data()}, {hp, nullptr}};  // Hp: add where missing, keep elsewhere
  EcsSetBlockDesc d = {ids.data(), 40, cols, 2};
  ecs_set_block(world, &d);
  u64 t1[2] = {hp, pos}, t2[3] = {hp, tag, pos}, t3[3] = {pos, vel, hp};
  std::sort(t1, t1 + 2);
  std::sort(t2, t2 + 3);
  std::sort(t3, t3 + 3);
  const std::pair<u64*, i32> targets[3] = {{t1, 2}, {t2, 3}, {t3, 3}};
  const i32 counts[3] = {14, 13, 13};
  for (i32 k = 0; k < 3; k++) {
    EcsTable* t = ecs_table_map_find(world->table_map, targets[k].first, targets[k].second);
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(t->count, counts[k]) << k;
    EXPECT_EQ(t->capacity, counts[k]) << k;  // grown once, for the whole group
  }
  for (i32 i = 0; i < 40; i++) {
    EXPECT_EQ(((Vec3*)ecs_get(world, ids[i], pos))->x, (f32)i);
    EXPECT_EQ(*(i32*)ecs_get(world, ids[i], hp), i % 3 == 2 ? 0 : 1000 + i) << i;
  }
  // Outside a region an unregistered component is added like a tag.
  EcsBlockColumn unreg = {300, nullptr};
  EcsSetBlockDesc d2 = {ids.data(), 1, &unreg, 1};
  ecs_set_block(world, &d2);
  EXPECT_TRUE(ecs_has(world, ids[0], 300));
  // Dead ids are skipped.
  ecs_entity_destroy(world, ids[1]);
  i32 h = 5;
  EcsBlockColumn hc = {hp, &h};
  EcsSetBlockDesc d3 = {&ids[1], 1, &hc, 1};
  ecs_set_block(world, &d3);
  EXPECT_FALSE(ecs_is_alive(world, ids[1]));
}

// ---------------------------------------------------------------------------------------------
// Lanes: a spawn with a fill callback and set blocks on 4 lanes builds the same world as 1 lane.

struct FillCall {
  u32 record;
  u32 first;
  u32 count;
};
std::mutex g_fill_mutex;
std::vector<FillCall> g_fill_calls;

void fill_pos(void* user, void* rows, const void* data, u32 first, u32 count, const u64* ids) {
  Vec3* out = (Vec3*)rows;
  f32 scale = *(const f32*)data;
  for (u32 i = 0; i < count; i++) out[i] = {(f32)(u32)ids[i] * scale, (f32)(first + i), (f32)(uintptr_t)user};
  std::lock_guard<std::mutex> lock(g_fill_mutex);
  g_fill_calls.push_back({(u32)(uintptr_t)user, first, count});
}

constexpr u32 GROUP = 5000;
constexpr u32 GROUPS = 4;

struct Scenario {
  u64 pos, vel, hp, tag, extra;
  u64 ids[GROUP * GROUPS];
  i32 hps[GROUP * GROUPS];
  i32 extras[GROUP * GROUPS];
  f32 scale = 0.5f;
  Vec3 v = {7, 8, 9};
};

void scenario_setup(EcsWorld* w, Scenario* s) {
  s->pos = ecs_component_register(w, sizeof(Vec3), 4, "Pos");
  s->vel = ecs_component_register(w, sizeof(Vec3), 4, "Vel");
  s->hp = ecs_component_register(w, 4, 4, "Hp");
  s->tag = ecs_component_register(w, 0, 0, "Tag");
  s->extra = ecs_component_register(w, 4, 4, "Extra");
  ecs_entity_new_n(w, s->ids, GROUP * GROUPS);
  for (u32 i = 0; i < GROUP * GROUPS; i++) {
    s->hps[i] = (i32)i;
    s->extras[i] = (i32)(i * 3);
  }
}

// What lane `group` queues inside the region.
void scenario_queue(EcsWorld* w, Scenario* s, u32 group) {
  u64* ids = s->ids + group * GROUP;
  EcsSpawnColumn cols[4] = {};
  cols[0] = {s->pos, &s->scale, 0, fill_pos, (void*)(uintptr_t)group};
  cols[1] = {s->vel, &s->v, 1, nullptr, nullptr};
  cols[2] = {s->hp, s->hps + group * GROUP, 0, nullptr, nullptr};
  cols[3] = {s->tag, nullptr, 0, nullptr, nullptr};
  EcsSpawnDesc d = {ids, nullptr, GROUP, cols, group % 2 ? 4u : 3u};
  ecs_spawn(w, &d);
  // A set block over the first 1000 of this group: new Extra values, Vel kept, Hp rewritten.
  EcsBlockColumn bc[3] = {{s->extra, s->extras + group * GROUP}, {s->vel, nullptr}, {s->hp, s->extras}};
  EcsSetBlockDesc b = {ids, 1000, bc, 3};
  ecs_set_block(w, &b);
  // A few single commands.
  i32 v = -(i32)group;
  ecs_set(w, ids[GROUP - 1], s->extra, &v);
  ecs_remove(w, ids[GROUP - 2], s->vel);
  ecs_entity_destroy(w, ids[GROUP - 3]);
}

void scenario_run(u32 lanes, Scenario* s, EcsWorld** out) {
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      *out = ecs_world_create();
      scenario_setup(*out, s);
    }
    lane_sync(tctx_get());
    EcsWorld* w = *out;
    ecs_begin(w);
    if (lanes == 1) {
      for (u32 g = 0; g < GROUPS; g++) scenario_queue(w, s, g);
    } else {
      scenario_queue(w, s, lane);
    }
    ecs_end(w);
  });
}

std::string describe_entity(EcsWorld* w, u64 e) {
  EcsEntityRecord* r = ecs_entity_record(w, e);
  if (!r) return "dead";
  std::string out;
  EcsTable* t = r->table;
  if (!t) return "no table";
  for (i32 i = 0; i < t->type_count; i++) {
    u64 c = t->type[i];
    EcsComponentInfo* info = ecs_component_info_try(w, c);
    out += std::string(info->name) + "=";
    i32 col = ecs_table_column_index(t, c);
    if (col >= 0) {
      const u8* p = (const u8*)ecs_table_column_row(t, r->row, col);
      for (u32 k = 0; k < info->size; k++) out += std::to_string(p[k]) + ".";
    }
    out += " ";
  }
  return out + "row " + std::to_string(r->row);
}

TEST(EcsSpawnLanes, FourLanesBuildTheSameWorldAsOne) {
  static Scenario s1, s4;
  EcsWorld* w1 = nullptr;
  EcsWorld* w4 = nullptr;
  g_fill_calls.clear();
  scenario_run(1, &s1, &w1);
  std::vector<FillCall> one = g_fill_calls;
  g_fill_calls.clear();
  scenario_run(4, &s4, &w4);
  std::vector<FillCall> four = g_fill_calls;
  EcsTestContext context;
  // One fill call per record on one lane; one per lane share on four.
  EXPECT_EQ(one.size(), 4u);
  ASSERT_EQ(four.size(), 16u);
  std::set<std::tuple<u32, u32, u32>> shares;
  for (const FillCall& c : four) shares.insert({c.record, c.first, c.count});
  for (u32 r = 0; r < 4; r++)
    for (u32 l = 0; l < 4; l++) EXPECT_TRUE(shares.count({r, l * 1250, 1250})) << r << " " << l;

  ASSERT_EQ(0, memcmp(s1.ids, s4.ids, sizeof(s1.ids)));
  EXPECT_EQ(w1->alive_count, w4->alive_count);
  EXPECT_EQ(w1->table_count, w4->table_count);
  u32 alive = 0;
  for (u32 i = 0; i < GROUP * GROUPS; i++) {
    std::string a = describe_entity(w1, s1.ids[i]);
    std::string b = describe_entity(w4, s4.ids[i]);
    ASSERT_EQ(a, b) << i;
    alive += ecs_is_alive(w1, s1.ids[i]);
  }
  EXPECT_EQ(alive, GROUP * GROUPS - GROUPS);
  for (i32 t = 0; t < w1->table_count; t++) {
    EcsTable* a = ecs_world_table_at(w1, t);
    EcsTable* b = ecs_world_table_at(w4, t);
    ASSERT_EQ(a->count, b->count) << t;
    if (a->count > 0) {
      ASSERT_EQ(0, memcmp(a->entities, b->entities, sizeof(u64) * (u64)a->count)) << t;
    }
  }
  // Spot checks of the values.
  EXPECT_EQ(*(i32*)ecs_get(w4, s4.ids[GROUP + 5], s4.extra), (i32)(GROUP + 5) * 3);
  EXPECT_EQ(*(i32*)ecs_get(w4, s4.ids[GROUP + 5], s4.hp), 15);
  EXPECT_EQ(*(i32*)ecs_get(w4, s4.ids[2 * GROUP + 2000], s4.hp), (i32)(2 * GROUP + 2000));
  EXPECT_EQ(((Vec3*)ecs_get(w4, s4.ids[3 * GROUP + 7], s4.pos))->y, 7.0f);
  EXPECT_EQ(*(i32*)ecs_get(w4, s4.ids[4 * GROUP - 1], s4.extra), -3);
  EXPECT_FALSE(ecs_has(w4, s4.ids[2 * GROUP - 2], s4.vel));
  EXPECT_TRUE(ecs_has(w4, s4.ids[GROUP + 10], s4.tag));
  ecs_world_destroy(w1);
  ecs_world_destroy(w4);
}

// Spawns with taken ids, enough of them that every lane claims a share: each lane queues one
// (one lane queues all four), a caller-given spawn comes with them, and every entity ends up
// alive, once, with its values.
// Queued spawns take freed ids first (their records are claimed when the spawns are applied, by
// every lane or by the first alone) and new ids after them; nothing taken is alive before the
// application, everything is after it, and every record points back at its position.
TEST(EcsSpawnLanes, QueuedSpawnsTakeFreedIds) {
  constexpr u32 kFreed = 20000, kA = 12000, kB = 10000;  // 20000 freed ids and 2000 new between them
  for (u32 lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    static std::vector<u64> a, b, kept;
    static std::vector<u32> va, vb;
    a.assign(kA, 0);
    b.assign(kB, 0);
    va.resize(kA);
    vb.resize(kB);
    for (u32 i = 0; i < kA; i++) va[i] = 7 * i + 1;
    for (u32 i = 0; i < kB; i++) vb[i] = 5 * i + 3;
    static EcsWorld* w;
    static u64 hp;
    static bool alive_before;
    static i32 base;
    alive_before = false;
    ecs_run_lanes(lanes, [&](u32 lane) {
      if (lane == 0) {
        w = ecs_world_create();
        hp = ecs_component_register(w, 4, 4, "Hp");
        std::vector<u64> made(kFreed);
        for (u64& e : made) e = ecs_entity_new(w);
        kept.clear();
        for (u32 i = 0; i < 100; i++) kept.push_back(ecs_entity_new(w));
        for (u64 e : made) ecs_entity_destroy(w, e);
        base = w->alive_count;
      }
      lane_sync(tctx_get());
      ecs_begin(w);
      if (lane == 0) {
        EcsSpawnColumn col = {hp, va.data(), 0, nullptr, nullptr};
        EcsSpawnDesc d = {nullptr, a.data(), kA, &col, 1};
        ecs_spawn(w, &d);
      }
      if (lane == lanes - 1) {
        EcsSpawnColumn col = {hp, vb.data(), 0, nullptr, nullptr};
        EcsSpawnDesc d = {nullptr, b.data(), kB, &col, 1};
        ecs_spawn(w, &d);
        for (u64 e : b)
          if (ecs_is_alive(w, e)) alive_before = true;
      }
      ecs_end(w);
    });
    EcsTestContext context;
    EXPECT_FALSE(alive_before);
    std::set<u64> seen(kept.begin(), kept.end());
    u32 reused = 0;
    for (u32 i = 0; i < kA; i++) {
      ASSERT_TRUE(ecs_is_alive(w, a[i])) << i;
      ASSERT_EQ(*(const u32*)ecs_get(w, a[i], hp), va[i]);
      seen.insert(a[i]);
      reused += (a[i] >> 32) != 0;
    }
    for (u32 i = 0; i < kB; i++) {
      ASSERT_TRUE(ecs_is_alive(w, b[i])) << i;
      ASSERT_EQ(*(const u32*)ecs_get(w, b[i], hp), vb[i]);
      seen.insert(b[i]);
      reused += (b[i] >> 32) != 0;
    }
    EXPECT_EQ(reused, kFreed);
    EXPECT_EQ(seen.size(), (size_t)(100 + kA + kB));
    EXPECT_EQ(w->alive_count, base + (i32)(kA + kB));
    EXPECT_EQ(w->entity_id_count, w->alive_count);  // every freed id was taken
    for (i32 p = 1; p < w->entity_id_count; p++)
      ASSERT_EQ(ecs_test_index_record(w, w->entity_ids[p])->dense, p) << p;
    ecs_world_destroy(w);
  }
}

TEST(EcsSpawnLanes, TakenIdsClaimedOnEveryLane) {
  constexpr u32 kPer = 3000, kGroups = 4;
  static_assert(kPer * kGroups >= ECS_SPAWN_CLAIM_TOGETHER_MIN, "the shared claim must be taken");
  for (u32 lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    static u64 ids[kGroups][kPer];
    static u64 given[16];
    static u32 values[kGroups][kPer];
    EcsWorld* w = nullptr;
    u64 hp = 0;
    i32 before = 0;
    ecs_run_lanes(lanes, [&](u32 lane) {
      if (lane == 0) {
        w = ecs_world_create();
        hp = ecs_component_register(w, 4, 4, "Hp");
        ecs_entity_new_n(w, given, 16);
        before = w->alive_count;
        for (u32 g = 0; g < kGroups; g++)
          for (u32 i = 0; i < kPer; i++) values[g][i] = g * 100000 + i;
      }
      lane_sync(tctx_get());
      ecs_begin(w);
      for (u32 g = 0; g < kGroups; g++) {
        if (lanes > 1 && g != lane) continue;
        EcsSpawnColumn col = {hp, values[g], 0, nullptr, nullptr};
        EcsSpawnDesc d = {nullptr, ids[g], kPer, &col, 1};
        ecs_spawn(w, &d);
      }
      if (lane == 0) {
        EcsSpawnDesc d = {given, nullptr, 16, nullptr, 0};
        ecs_spawn(w, &d);
      }
      ecs_end(w);
    });
    EcsTestContext context;
    std::set<u64> seen;
    for (u32 g = 0; g < kGroups; g++) {
      for (u32 i = 0; i < kPer; i++) {
        ASSERT_TRUE(ecs_is_alive(w, ids[g][i])) << g << " " << i;
        ASSERT_EQ(*(const u32*)ecs_get(w, ids[g][i], hp), values[g][i]);
        seen.insert(ids[g][i]);
      }
    }
    for (u64 e : given) {
      EXPECT_TRUE(ecs_is_alive(w, e));
      seen.insert(e);
    }
    EXPECT_EQ(seen.size(), (size_t)(kPer * kGroups + 16));
    EXPECT_EQ(w->alive_count, before + (i32)(kPer * kGroups + 16));
    ecs_world_destroy(w);
  }
}


// Spawns that all took their ids are filled in chunks of fixed size that the lanes take as they
// arrive: the world, the ids and the fill calls are the same on 1, 3 and 8 lanes, also when one
// lane comes to the application late (the others fill its part).
struct ChunkFill {
  u32 spawn, first, count;
  bool operator<(const ChunkFill& o) const {
    return std::tie(spawn, first, count) < std::tie(o.spawn, o.first, o.count);
  }
};
std::mutex g_chunk_mutex;
std::vector<ChunkFill> g_chunk_calls;

void fill_chunk(void* user, void* rows, const void*, u32 first, u32 count, const u64* ids) {
  u32* out = (u32*)rows;
  for (u32 i = 0; i < count; i++) out[i] = (u32)ids[i] * 7 + first + i;
  std::lock_guard<std::mutex> lock(g_chunk_mutex);
  g_chunk_calls.push_back({(u32)(uintptr_t)user, first, count});
}

struct ChunkWorld {
  std::vector<u64> ids;              // every spawn's ids in order
  std::vector<u64> dense;            // entity_ids of the alive region
  std::vector<u64> rows;             // per id: table entities and the row's two values
  std::vector<ChunkFill> calls;
};

ChunkWorld chunk_spawns_run(u32 lanes, u32 late_lane) {
  static const u32 sizes[4] = {5000, 1, 4096, 2049};  // the first takes 3000 freed ids and new ones
  static u64 ids[4][5000];
  static u32 hps[5000];
  for (u32 i = 0; i < 5000; i++) hps[i] = i * 3 + 1;
  EcsWorld* w = nullptr;
  u64 pos = 0, hp = 0;
  g_chunk_calls.clear();
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      pos = ecs_component_register(w, 4, 4, "Fill");
      hp = ecs_component_register(w, 4, 4, "Hp");
      std::vector<u64> made(3000);
      for (u64& e : made) e = ecs_entity_new(w);
      for (u32 i = 0; i < 3000; i += 2) ecs_entity_destroy(w, made[i]);
      for (u32 i = 1; i < 3000; i += 2) ecs_entity_destroy(w, made[i]);
    }
    lane_sync(tctx_get());
    ecs_begin(w);
    if (lane == 0)
      for (u32 k = 0; k < 4; k++) {
        EcsSpawnColumn cols[2] = {{pos, nullptr, 0, fill_chunk, (void*)(uintptr_t)k}, {hp, hps, 0, nullptr, nullptr}};
        EcsSpawnDesc d = {nullptr, ids[k], sizes[k], cols, 2};
        ecs_spawn(w, &d);
      }
    if (lane == late_lane) os_sleep_precise(5000);
    ecs_end(w);
  });
  EcsTestContext context;
  ChunkWorld out;
  for (u32 k = 0; k < 4; k++) {
    for (u32 i = 0; i < sizes[k]; i++) {
      u64 e = ids[k][i];
      out.ids.push_back(e);
      EXPECT_TRUE(ecs_is_alive(w, e));
      EcsEntityRecord* r = ecs_entity_record(w, e);
      out.rows.push_back(((u64)r->row << 32) | (u64)(u32)r->dense);
      out.rows.push_back(*(const u32*)ecs_get(w, e, pos));
      out.rows.push_back(*(const u32*)ecs_get(w, e, hp));
      EXPECT_EQ(*(const u32*)ecs_get(w, e, hp), hps[i]);
      EXPECT_EQ(*(const u32*)ecs_get(w, e, pos), (u32)e * 7 + i);
    }
  }
  for (i32 p = 1; p < w->alive_count; p++) out.dense.push_back(w->entity_ids[p]);
  for (i32 p = 1; p < w->entity_id_count; p++)
    EXPECT_EQ(ecs_test_index_record(w, w->entity_ids[p])->dense, p) << p;
  out.calls = g_chunk_calls;
  std::sort(out.calls.begin(), out.calls.end());
  ecs_world_destroy(w);
  return out;
}

TEST(EcsSpawnLanes, TakenIdSpawnsFillInChunksOnAnyLaneCount) {
  ChunkWorld one = chunk_spawns_run(1, ~0u);
  // 5000 rows: three chunks; 1 row: one; 4096: two; 2049: two (the last of one row).
  ASSERT_EQ(one.calls.size(), 8u);
  EXPECT_EQ(one.calls[2].first, 4096u);
  EXPECT_EQ(one.calls[2].count, 904u);
  EXPECT_EQ(one.calls[7].count, 1u);
  for (u32 lanes : {3u, 8u}) {
    for (u32 late : {~0u, 0u, lanes - 1}) {
      SCOPED_TRACE(lanes * 100 + late);
      ChunkWorld other = chunk_spawns_run(lanes, late);
      EXPECT_TRUE(one.ids == other.ids);
      EXPECT_TRUE(one.dense == other.dense);
      EXPECT_TRUE(one.rows == other.rows);
      ASSERT_EQ(one.calls.size(), other.calls.size());
      for (size_t i = 0; i < one.calls.size(); i++) {
        EXPECT_EQ(one.calls[i].spawn, other.calls[i].spawn);
        EXPECT_EQ(one.calls[i].first, other.calls[i].first);
        EXPECT_EQ(one.calls[i].count, other.calls[i].count);
      }
    }
  }
}

// Spawns that take freed ids leave them in their slots past the end of the dense array until the
// spawn is applied; a spawn whose slots are its own positions reads them from there (in mirrored
// pairs of pieces), any other copies them first. Every case gives the ids the batch allocation
// names (the freed ids from the end), alive with their values, the dense array in list order with
// the untaken freed ids after it, records that match, and the same world and fill calls on 1, 3
// and 8 lanes where one lane spawns.
struct TakenSpawn {
  u32 lane;      // the lane that queues it (modulo the lane count)
  u32 count;
  bool out_ids;  // false: the ids are seen through the fill callback only
  bool columns;  // false: no columns (no target table)
};
struct TakenCase {
  const char* name;
  u32 freed;
  std::vector<TakenSpawn> spawns;
  bool register_after;  // a component is registered after the spawns, inside the region
};
struct TakenSeen {
  std::vector<u64> ids;
  std::vector<ChunkFill> calls;
};
std::mutex g_taken_mutex;

void fill_taken(void* user, void* rows, const void*, u32 first, u32 count, const u64* ids) {
  TakenSeen* seen = (TakenSeen*)user;
  u32* out = (u32*)rows;
  for (u32 i = 0; i < count; i++) {
    out[i] = (u32)ids[i] * 7 + first + i;
    seen->ids[first + i] = ids[i];
  }
  std::lock_guard<std::mutex> lock(g_taken_mutex);
  seen->calls.push_back({0, first, count});
}

struct TakenResult {
  std::vector<u64> dense;  // the whole dense array
  std::vector<std::vector<ChunkFill>> calls;
};

void taken_spawns_run(const TakenCase& c, u32 lanes, TakenResult* result) {
  const u32 n = (u32)c.spawns.size();
  std::vector<std::vector<u64>> out(n);
  std::vector<TakenSeen> seen(n);
  std::vector<std::vector<u32>> hps(n);
  for (u32 s = 0; s < n; s++) {
    out[s].assign(c.spawns[s].count, 0);
    seen[s].ids.assign(c.spawns[s].count, 0);
    hps[s].resize(c.spawns[s].count);
    for (u32 i = 0; i < c.spawns[s].count; i++) hps[s][i] = s * 100000 + i;
  }
  EcsWorld* w = nullptr;
  u64 fill = 0, hp = 0, late = 0;
  std::vector<u64> freed_before;
  i32 alive_before = 0;
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      fill = ecs_component_register(w, 4, 4, "Fill");
      hp = ecs_component_register(w, 4, 4, "Hp");
      std::vector<u64> made(c.freed + 50);
      for (u64& e : made) e = ecs_entity_new(w);
      for (u32 i = 0; i < c.freed; i++) ecs_entity_destroy(w, made[i]);
      alive_before = w->alive_count;
      freed_before.assign(w->entity_ids + w->alive_count, w->entity_ids + w->entity_id_count);
    }
    lane_sync(tctx_get());
    ecs_begin(w);
    for (u32 s = 0; s < n; s++) {
      if (c.spawns[s].lane % lanes != lane) continue;
      EcsSpawnColumn cols[2] = {{fill, nullptr, 0, fill_taken, &seen[s]}, {hp, hps[s].data(), 0, nullptr, nullptr}};
      EcsSpawnDesc d = {nullptr, c.spawns[s].out_ids ? out[s].data() : nullptr, c.spawns[s].count,
                        c.spawns[s].columns ? cols : nullptr, c.spawns[s].columns ? 2u : 0u};
      ecs_spawn(w, &d);
    }
    if (c.register_after && lane == 0) late = ecs_component_register(w, 8, 8, "LateComponent");
    ecs_end(w);
  });
  EcsTestContext context;
  TakenResult& r = *result;
  // The list order: by lane, then queue order.
  std::vector<u32> order(n);
  for (u32 s = 0; s < n; s++) order[s] = s;
  std::stable_sort(order.begin(), order.end(),
                   [&](u32 a, u32 b) { return c.spawns[a].lane % lanes < c.spawns[b].lane % lanes; });
  std::set<u64> taken;
  i32 p = alive_before + (c.register_after ? 1 : 0);  // the component is made alive first
  for (u32 s : order) {
    const TakenSpawn& sp = c.spawns[s];
    const std::vector<u64>& ids = sp.out_ids ? out[s] : seen[s].ids;
    if (!sp.columns && !sp.out_ids) {
      p += (i32)sp.count;
      continue;
    }
    for (u32 i = 0; i < sp.count; i++, p++) {
      u64 e = ids[i];
      ASSERT_TRUE(ecs_is_alive(w, e)) << s << " " << i;
      ASSERT_EQ(w->entity_ids[p], e) << s << " " << i;
      if (e >> 32) taken.insert(e);
      if (!sp.columns) continue;
      if (sp.out_ids) {
        ASSERT_EQ(seen[s].ids[i], e);
      }
      ASSERT_EQ(*(const u32*)ecs_get(w, e, hp), hps[s][i]);
      ASSERT_EQ(*(const u32*)ecs_get(w, e, fill), (u32)e * 7 + i);
    }
  }
  // A single spawn takes the freed ids from the end of the dense array, last first.
  if (n == 1 && c.spawns[0].out_ids) {
    for (u32 i = 0; i < c.spawns[0].count && i < c.freed; i++) ASSERT_EQ(out[0][i], freed_before[c.freed - 1 - i]) << i;
  }
  // The untaken freed ids follow the alive region.
  std::multiset<u64> rest, expected;
  for (i32 q = w->alive_count; q < w->entity_id_count; q++) rest.insert(w->entity_ids[q]);
  for (u64 e : freed_before)
    if (!taken.count(e)) expected.insert(e);
  EXPECT_TRUE(rest == expected);
  for (i32 q = 1; q < w->entity_id_count; q++) {
    ASSERT_EQ(ecs_test_index_record(w, w->entity_ids[q])->dense, q) << q;
  }
  if (c.register_after) {
    EXPECT_TRUE(ecs_is_alive(w, late));
  }
  r.dense.assign(w->entity_ids + 1, w->entity_ids + w->entity_id_count);
  for (TakenSeen& t : seen) {
    std::sort(t.calls.begin(), t.calls.end());
    r.calls.push_back(t.calls);
  }
  ecs_world_destroy(w);
}

TEST(EcsSpawnLanes, TakenIdsStayInTheirSlotsUntilApplied) {
  const TakenCase cases[] = {
      {"every freed id, odd count, new ids after", 5001, {{0, 7000, true, true}}, false},
      {"every freed id, no out_ids", 4096, {{0, 4096, false, true}}, false},
      {"fewer than were freed", 5001, {{0, 3000, false, true}}, false},
      {"two spawns on two lanes", 5001, {{0, 2000, true, true}, {7, 4000, true, true}}, false},
      {"a component registered after", 5001, {{0, 6000, true, true}}, true},
      {"no columns", 3000, {{0, 3000, true, false}, {0, 10, true, true}}, false},
  };
  for (const TakenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TakenResult one;
    taken_spawns_run(c, 1, &one);
    for (u32 lanes : {3u, 8u}) {
      SCOPED_TRACE(lanes);
      TakenResult other;
      taken_spawns_run(c, lanes, &other);
      bool one_spawner = true;
      for (const TakenSpawn& sp : c.spawns) one_spawner = one_spawner && sp.lane % lanes == c.spawns[0].lane % lanes;
      if (!one_spawner) continue;  // lanes racing for the freed ids take them in any order
      EXPECT_TRUE(one.dense == other.dense);
      ASSERT_EQ(one.calls.size(), other.calls.size());
      for (size_t s = 0; s < one.calls.size(); s++) {
        ASSERT_EQ(one.calls[s].size(), other.calls[s].size());
        for (size_t i = 0; i < one.calls[s].size(); i++) {
          EXPECT_EQ(one.calls[s][i].first, other.calls[s][i].first);
          EXPECT_EQ(one.calls[s][i].count, other.calls[s][i].count);
        }
      }
    }
  }
}

}  // namespace
