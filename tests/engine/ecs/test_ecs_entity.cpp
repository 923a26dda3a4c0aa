// Entity operations, outside and inside deferred regions.
#include "ecs_test_util.h"

namespace {

std::vector<std::string> g_events;

void on_remove_log(EcsWorld*, u64 e, const EcsComponentInfo* info) {
  g_events.push_back(std::string("remove ") + info->name + " " + std::to_string(e));
}
void dtor_log(void* values, i32 count, const EcsComponentInfo* info, EcsWorld*) {
  g_events.push_back(std::string("dtor ") + info->name + " " + std::to_string(*(i32*)values) + " x" +
                     std::to_string(count));
}

struct EcsEntityTest : EcsWorldTest {
  u64 pos = 0, vel = 0, tag = 0;
  void SetUp() override {
    EcsWorldTest::SetUp();
    pos = ecs_component_register(world, sizeof(Vec3), 4, "Pos");
    vel = ecs_component_register(world, sizeof(Vec3), 4, "Vel");
    tag = ecs_component_register(world, 0, 0, "Tag");
    g_events.clear();
  }
};

TEST_F(EcsEntityTest, AddSetGetHas) {
  u64 e = ecs_entity_new(world);
  EXPECT_EQ(ecs_entity_record(world, e)->table, nullptr);
  Vec3 v = {1, 2, 3};
  ecs_set(world, e, pos, &v);
  Vec3* p = (Vec3*)ecs_get(world, e, pos);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->y, 2.0f);
  EXPECT_TRUE(ecs_has(world, e, pos));
  EXPECT_FALSE(ecs_has(world, e, vel));
  EXPECT_EQ(ecs_get(world, e, vel), nullptr);
  // A null value adds with zeroes and stamps the column.
  world->current_tick = 40;
  ecs_set(world, e, vel, nullptr);
  Vec3* z = (Vec3*)ecs_get(world, e, vel);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->x, 0.0f);
  EcsTable* t = ecs_entity_record(world, e)->table;
  EXPECT_EQ(t->ticks[1 + ecs_table_column_index(t, vel)], 40u);
  EXPECT_EQ(((Vec3*)ecs_get(world, e, pos))->z, 3.0f);  // moved with its value
  // ensure returns the value, adding when absent; a tag gives null.
  EXPECT_EQ(ecs_ensure(world, e, pos), ecs_get(world, e, pos));
  EXPECT_EQ(ecs_ensure(world, e, tag), nullptr);
  EXPECT_TRUE(ecs_has(world, e, tag));
  // modified stamps the column with the current tick.
  world->current_tick = 77;
  t = ecs_entity_record(world, e)->table;
  ecs_modified(world, e, pos);
  EXPECT_EQ(t->ticks[1 + ecs_table_column_index(t, pos)], 77u);
}

TEST_F(EcsEntityTest, AddOfPresentComponentChangesNothing) {
  ecs_component_on_remove(world, pos, on_remove_log);
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  EcsTable* t = ecs_entity_record(world, e)->table;
  u64 ticks[2] = {t->ticks[0], t->ticks[1]};
  u64 version = world->version;
  ecs_add(world, e, pos);
  EXPECT_EQ(t->ticks[0], ticks[0]);
  EXPECT_EQ(t->ticks[1], ticks[1]);
  EXPECT_EQ(world->version, version);
  ecs_remove(world, e, vel);  // absent: nothing
  EXPECT_EQ(world->version, version);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(EcsEntityTest, RemovingTheLastComponentLeavesARootRow) {
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  ecs_remove(world, e, pos);
  EXPECT_TRUE(ecs_is_alive(world, e));
  EXPECT_EQ(ecs_entity_record(world, e)->table, world->root_table);
  EXPECT_EQ(world->root_table->count, 1);
  EXPECT_FALSE(ecs_has(world, e, pos));
  EXPECT_FALSE(ecs_has(world, e, tag));
  ecs_add(world, e, vel);
  EXPECT_EQ(world->root_table->count, 0);  // no row left behind
  EXPECT_TRUE(ecs_has(world, e, vel));
}

TEST_F(EcsEntityTest, RemoveAndDestroyRunHooksInColumnOrder) {
  u64 ci = ecs_component_register(world, 4, 4, "I");
  u64 cj = ecs_component_register(world, 4, 4, "J");
  for (u64 c : {ci, cj, tag}) {
    ecs_component_on_remove(world, c, on_remove_log);
    ecs_component_set_dtor(world, c, dtor_log);
  }
  u64 e = ecs_entity_new(world);
  i32 a = 5, b = 6;
  ecs_set(world, e, cj, &b);
  ecs_set(world, e, ci, &a);
  ecs_add(world, e, tag);
  ecs_remove(world, e, cj);
  ecs_entity_destroy(world, e);
  std::string id = std::to_string(e);
  // Tags have no column: their hooks never run.
  std::vector<std::string> expected = {"remove J " + id, "dtor J 6 x1", "remove I " + id, "dtor I 5 x1"};
  EXPECT_EQ(g_events, expected);
  EXPECT_FALSE(ecs_is_alive(world, e));
  EXPECT_EQ(ecs_entity_new(world), e + (1ull << 32));
}

TEST_F(EcsEntityTest, DeadIdsDoNothing) {
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, pos);
  ecs_entity_destroy(world, e);
  u64 version = world->version;
  i32 alive = world->alive_count;
  for (u64 id : {(u64)0, e, (u64)999999}) {
    Vec3 v = {1, 1, 1};
    ecs_add(world, id, vel);
    ecs_set(world, id, pos, &v);
    ecs_remove(world, id, pos);
    ecs_modified(world, id, pos);
    ecs_entity_destroy(world, id);
    EXPECT_EQ(ecs_get(world, id, pos), nullptr);
    EXPECT_EQ(ecs_ensure(world, id, pos), nullptr);
    EXPECT_EQ(ecs_has(world, id, pos), 0);
  }
  EXPECT_EQ(world->version, version);
  EXPECT_EQ(world->alive_count, alive);
}

TEST_F(EcsEntityTest, UnregisteredComponentIsATagWithoutValue) {
  u64 e = ecs_entity_new(world);
  u64 v = 5;
  ecs_set(world, e, 200, &v);  // no component has id 200
  EXPECT_TRUE(ecs_has(world, e, 200));
  EXPECT_EQ(ecs_get(world, e, 200), nullptr);
}

TEST_F(EcsEntityTest, DeferredReadsSeeOwnPendingCommands) {
  u64 have = ecs_entity_new(world);
  Vec3 old = {1, 1, 1};
  ecs_set(world, have, pos, &old);
  u64 lacks = ecs_entity_new(world);
  ecs_begin(world);
  Vec3 nv = {9, 9, 9};
  ecs_set(world, lacks, pos, &nv);
  ecs_set(world, have, pos, &nv);
  Vec3* q = (Vec3*)ecs_get(world, lacks, pos);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->x, 9.0f);                                     // the queued copy
  EXPECT_EQ(((Vec3*)ecs_get(world, have, pos))->x, 1.0f);  // the table value, not the queued one
  EXPECT_TRUE(ecs_has(world, lacks, pos));
  // ensure queues one add and returns null; a second ensure queues nothing.
  u32 before = world->lanes[0].command_count;
  EXPECT_EQ(ecs_ensure(world, lacks, vel), nullptr);
  EXPECT_EQ(world->lanes[0].command_count, before + 1);
  EXPECT_EQ(ecs_ensure(world, lacks, vel), nullptr);
  EXPECT_EQ(world->lanes[0].command_count, before + 1);
  EXPECT_TRUE(ecs_has(world, lacks, vel));
  // A pending remove does not change the answer; the index then names the remove.
  ecs_remove(world, have, pos);
  EXPECT_TRUE(ecs_has(world, have, pos));
  ecs_remove(world, lacks, pos);
  EXPECT_FALSE(ecs_has(world, lacks, pos));
  EXPECT_EQ(ecs_get(world, lacks, pos), nullptr);
  // modified acts at once.
  world->current_tick = 55;
  ecs_modified(world, have, pos);
  EcsTable* t = ecs_entity_record(world, have)->table;
  EXPECT_EQ(t->ticks[1 + ecs_table_column_index(t, pos)], 55u);
  ecs_end(world);
  EXPECT_FALSE(ecs_has(world, have, pos));
  EXPECT_FALSE(ecs_has(world, lacks, pos));
  EXPECT_TRUE(ecs_has(world, lacks, vel));
}

TEST_F(EcsEntityTest, AddSeveralMovesTheRowOnce) {
  ecs_component_on_remove(world, pos, on_remove_log);
  // One add after another: the tables that path makes and reaches.
  u64 f = ecs_entity_new(world);
  Vec3 v = {1, 2, 3};
  ecs_set(world, f, pos, &v);
  EcsTable* from = ecs_entity_record(world, f)->table;
  ecs_add(world, f, vel);
  EcsTable* middle = ecs_entity_record(world, f)->table;
  ecs_add(world, f, tag);
  EcsTable* full = ecs_entity_record(world, f)->table;

  u64 e = ecs_entity_new(world);
  ecs_set(world, e, pos, &v);
  u64 from_ticks = from->ticks[0], middle_ticks = middle->ticks[0], full_ticks = full->ticks[0];
  const u64 adds[3] = {vel, tag, pos};  // pos is there already
  ecs_add_n(world, e, adds, 3);
  EXPECT_EQ(ecs_entity_record(world, e)->table, full);
  EXPECT_EQ(from->ticks[0], from_ticks + 1);  // the row left once
  EXPECT_EQ(middle->ticks[0], middle_ticks);  // and never passed through
  EXPECT_EQ(full->ticks[0], full_ticks + 1);
  EXPECT_EQ(((Vec3*)ecs_get(world, e, pos))->y, 2.0f);  // moved with its value, no hook
  EXPECT_EQ(((Vec3*)ecs_get(world, e, vel))->x, 0.0f);
  EXPECT_TRUE(g_events.empty());
  // Everything present: nothing moves.
  ecs_add_n(world, e, adds, 2);
  EXPECT_EQ(full->ticks[0], full_ticks + 1);
  // A fresh entity goes straight to the target; one component takes its edge's map.
  u64 g = ecs_entity_new(world);
  ecs_add_n(world, g, adds, 3);
  EXPECT_EQ(ecs_entity_record(world, g)->table, full);
  EXPECT_EQ(middle->ticks[0], middle_ticks);
  u64 h = ecs_entity_new(world);
  ecs_set(world, h, pos, &v);
  ecs_add_n(world, h, &vel, 1);
  EXPECT_EQ(ecs_entity_record(world, h)->table, middle);
  EXPECT_EQ(((Vec3*)ecs_get(world, h, pos))->z, 3.0f);
  // Deferred: an add is queued per component and applied at the end.
  u64 d = ecs_entity_new(world);
  ecs_begin(world);
  u32 before = world->lanes[0].command_count;
  ecs_add_n(world, d, adds, 3);
  EXPECT_EQ(world->lanes[0].command_count, before + 3);
  ecs_end(world);
  EXPECT_EQ(ecs_entity_record(world, d)->table, full);
}

TEST_F(EcsEntityTest, SetSeveralLeavesWhatSetsOneAfterAnotherLeave) {
  Vec3 a = {1, 2, 3}, b = {4, 5, 6};
  u64 f = ecs_entity_new(world);
  ecs_set(world, f, pos, &a);
  ecs_add(world, f, vel);
  ecs_add(world, f, tag);
  EcsTable* full = ecs_entity_record(world, f)->table;
  // A fresh entity: values copied and stamped; a null value adds zeroes unstamped; a tag has none.
  world->current_tick = 60;
  full->ticks[1 + ecs_table_column_index(full, vel)] = 5;
  u64 e = ecs_entity_new(world);
  const EcsSetValue values[3] = {{pos, &b}, {vel, nullptr}, {tag, &a}};
  ecs_set_n(world, e, values, 3);
  EXPECT_EQ(ecs_entity_record(world, e)->table, full);
  EXPECT_EQ(((Vec3*)ecs_get(world, e, pos))->y, 5.0f);
  EXPECT_EQ(((Vec3*)ecs_get(world, e, vel))->z, 0.0f);
  EXPECT_EQ(full->ticks[1 + ecs_table_column_index(full, pos)], 60u);
  EXPECT_EQ(full->ticks[1 + ecs_table_column_index(full, vel)], 5u);
  // An entity with a row keeps the values it has unless given new ones.
  u64 g = ecs_entity_new(world);
  ecs_set(world, g, vel, &a);
  const EcsSetValue more[2] = {{pos, &b}, {tag, nullptr}};
  ecs_set_n(world, g, more, 2);
  EXPECT_EQ(ecs_entity_record(world, g)->table, full);
  EXPECT_EQ(((Vec3*)ecs_get(world, g, vel))->x, 1.0f);
  EXPECT_EQ(((Vec3*)ecs_get(world, g, pos))->x, 4.0f);
  // Deferred: queued, then applied.
  u64 d = ecs_entity_new(world);
  ecs_begin(world);
  ecs_set_n(world, d, values, 3);
  EXPECT_EQ(((Vec3*)ecs_get(world, d, pos))->z, 6.0f);  // the queued copy
  ecs_end(world);
  EXPECT_EQ(ecs_entity_record(world, d)->table, full);
  EXPECT_EQ(((Vec3*)ecs_get(world, d, pos))->z, 6.0f);
}

TEST(EcsEntityLanes, PendingSetsAreSeenOnlyByTheirLane) {
  EcsWorld* world = nullptr;
  u64 pos = 0, e = 0;
  const void* seen[2] = {};
  ecs_run_lanes(2, [&](u32 lane) {
    if (lane == 0) {
      world = ecs_world_create();
      pos = ecs_component_register(world, sizeof(Vec3), 4, "Pos");
      e = ecs_entity_new(world);
    }
    lane_sync(tctx_get());
    ecs_begin(world);
    if (lane == 0) {
      Vec3 v = {3, 4, 5};
      ecs_set(world, e, pos, &v);
    }
    lane_sync(tctx_get());
    seen[lane] = ecs_get(world, e, pos);
    ecs_end(world);
  });
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[1], nullptr);
  EcsTestContext context;
  EXPECT_EQ(((Vec3*)ecs_get(world, e, pos))->y, 4.0f);
  ecs_world_destroy(world);
}

}  // namespace
