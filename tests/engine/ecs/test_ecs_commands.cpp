// Deferred commands: order, conflicts, batching and pre-sizing.
#include "ecs_test_util.h"

namespace {

// Entries gathered by dtor_i32. The list is shared by the whole file, so SetUp and each row of the
// order table clear it before looking at it.
std::vector<std::string> g_log;

// Logs one entry per value in the batch, such as "dtor X=9", which shows both that the destructor
// ran and what the value was at that moment. It reads the values as i32, so it fits only 4-byte
// components.
void dtor_i32(void* values, i32 count, const EcsComponentInfo* info, EcsWorld*) {
  for (i32 i = 0; i < count; i++) g_log.push_back(std::string("dtor ") + info->name + "=" + std::to_string(((i32*)values)[i]));
}

// Fixture with two 4-byte components. Only X has the logging destructor, so removing or destroying
// Y leaves no entry in g_log.
struct EcsCommandTest : EcsWorldTest {
  u64 x = 0, y = 0;
  void SetUp() override {
    EcsWorldTest::SetUp();
    x = ecs_component_register(world, 4, 4, "X");
    y = ecs_component_register(world, 4, 4, "Y");
    ecs_component_set_dtor(world, x, dtor_i32);
    g_log.clear();
  }
  // Returns -1 when the entity lacks the component, so a test that uses this must not store -1 as
  // a real value.
  i32 value(u64 e, u64 c) {
    i32* p = (i32*)ecs_get(world, e, c);
    return p ? *p : -1;
  }
};

// One-lane cases: the commands queued in a region and what the world holds after ecs_end.
TEST_F(EcsCommandTest, OneLaneOrderTable) {
  // Each row starts from a live entity that already holds X = 1, which is where the "dtor X=1"
  // entries come from. The expected log is the entries joined by commas.
  struct Case {
    const char* name;
    void (*queue)(EcsCommandTest* t, u64 e);
    i32 alive;
    i32 x_value;  // -1 = X absent
    const char* log;
  } cases[] = {
      {"set", [](EcsCommandTest* t, u64 e) { i32 v = 7; ecs_set(t->world, e, t->x, &v); }, 1, 7, ""},
      {"destroy then set is dropped",
       [](EcsCommandTest* t, u64 e) {
         ecs_entity_destroy(t->world, e);
         i32 v = 7;
         ecs_set(t->world, e, t->x, &v);
       },
       0, -1, "dtor X=1"},
      {"set then destroy: the destructor sees the set value",
       [](EcsCommandTest* t, u64 e) {
         // The 9 replaces the starting 1 without a destructor call: the log holds only "dtor X=9".
         i32 v = 9;
         ecs_set(t->world, e, t->x, &v);
         ecs_entity_destroy(t->world, e);
       },
       0, -1, "dtor X=9"},
      {"add, remove, add: present and zero",
       [](EcsCommandTest* t, u64 e) {
         // X is already present, so the first add leaves the 1 in place. The remove then destroys
         // that 1, and the second add brings X back zeroed.
         ecs_add(t->world, e, t->x);
         ecs_remove(t->world, e, t->x);
         ecs_add(t->world, e, t->x);
       },
       1, 0, "dtor X=1"},
      {"set, remove, set",
       [](EcsCommandTest* t, u64 e) {
         i32 a = 3, b = 4;
         ecs_set(t->world, e, t->x, &a);
         ecs_remove(t->world, e, t->x);
         ecs_set(t->world, e, t->x, &b);
       },
       1, 4, "dtor X=3"},
      {"later set of a pair wins",
       [](EcsCommandTest* t, u64 e) {
         i32 a = 3, b = 4;
         ecs_set(t->world, e, t->x, &a);
         ecs_set(t->world, e, t->x, &b);
       },
       1, 4, ""},
  };
  for (const Case& c : cases) {
    // Drops what earlier rows logged, so the joined log belongs to this row alone.
    g_log.clear();
    u64 e = ecs_entity_new(world);
    i32 one = 1;
    ecs_set(world, e, x, &one);
    ecs_begin(world);
    c.queue(this, e);
    ecs_end(world);
    EXPECT_EQ(world->deferring, 0) << c.name;
    EXPECT_EQ(ecs_is_alive(world, e), c.alive) << c.name;
    EXPECT_EQ(value(e, x), c.x_value) << c.name;
    std::string log;
    for (auto& s : g_log) log += (log.empty() ? "" : ",") + s;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST_F(EcsCommandTest, CreateThenSetOnOneLane) {
  ecs_begin(world);
  u64 e = ecs_entity_new(world);
  // The id is handed out at once, but the entity only becomes alive when ecs_end applies the
  // creation.
  EXPECT_FALSE(ecs_is_alive(world, e));
  i32 v = 12;
  ecs_set(world, e, x, &v);
  EXPECT_EQ(*(i32*)ecs_get(world, e, x), 12);  // the lane sees its pending set
  ecs_end(world);
  EXPECT_TRUE(ecs_is_alive(world, e));
  EXPECT_EQ(value(e, x), 12);
  // Deferred ids come from the counter, never from the freed ids.
  ecs_entity_destroy(world, e);
  ecs_begin(world);
  u64 f = ecs_entity_new(world);
  ecs_end(world);
  EXPECT_EQ((u32)f, (u32)e + 1);
}

TEST_F(EcsCommandTest, ManySetsOfOneEntityMoveItOnce) {
  u64 c[10];
  char names[10][8];
  for (i32 i = 0; i < 10; i++) {
    snprintf(names[i], sizeof(names[i]), "M%d", i);
    c[i] = ecs_component_register(world, 4, 4, names[i]);
  }
  u64 e = ecs_entity_new(world);
  // X is 4 bytes wide, so only the first half of the 8-byte id is stored; the last check therefore
  // compares with (i32)e.
  ecs_set(world, e, x, &e);
  EcsTable* start = ecs_entity_record(world, e)->table;
  // Tables with an index from this count upward are the ones created by the region below.
  i32 tables = world->table_count;
  ecs_begin(world);
  for (i32 i = 0; i < 10; i++) ecs_set(world, e, c[i], &i);
  ecs_end(world);
  EcsTable* end = ecs_entity_record(world, e)->table;
  // X plus the ten M components.
  EXPECT_EQ(end->type_count, 11);
  EXPECT_EQ(world->table_count, tables + 10);  // the tables in between exist ...
  for (i32 i = tables; i < world->table_count; i++) {
    EcsTable* t = ecs_world_table_at(world, i);
    if (t != end) {
      EXPECT_EQ(t->capacity, 0) << i;  // ... but never held its row
    }
  }
  EXPECT_EQ(start->count, 0);
  for (i32 i = 0; i < 10; i++) EXPECT_EQ(value(e, c[i]), i);
  EXPECT_EQ(value(e, x), (i32)e);
}

TEST_F(EcsCommandTest, DeferredCallsRunInTheirPlace) {
  struct Ctx {
    i32 calls;
    i32 seen;
    u64 e, x;
  };
  // Static because a lambda passed as a plain function pointer cannot capture a local. The initial
  // seen of -2 differs from the -1 that the call stores when X is absent.
  static Ctx ctx;
  ctx = {0, -2, ecs_entity_new(world), x};
  auto fn = [](EcsWorld* w, void* data) {
    ctx.calls++;
    i32* p = (i32*)ecs_get(w, ctx.e, ctx.x);
    ctx.seen = p ? *p + *(i32*)data : -1;
  };
  i32 add = 100;
  ecs_defer_call(world, fn, &add, sizeof(add));  // outside: at once
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ctx.seen, -1);
  ecs_begin(world);
  i32 v = 5;
  ecs_set(world, ctx.e, x, &v);
  // The expected 1005 is 5 + 1000. Reading the local after it is zeroed would give 5, and running
  // after the second set would give 1006.
  i32 local = 1000;
  ecs_defer_call(world, fn, &local, sizeof(local));
  local = 0;  // the call gets the copy
  i32 w2 = 6;
  ecs_set(world, ctx.e, x, &w2);
  EXPECT_EQ(ctx.calls, 1);
  ecs_end(world);
  EXPECT_EQ(ctx.calls, 2);
  EXPECT_EQ(ctx.seen, 1005);  // after the first set, before the second
  EXPECT_EQ(value(ctx.e, x), 6);
}

TEST_F(EcsCommandTest, PreSizingOnlyFromTheThreshold) {
  // Below the threshold the column grows in steps, so 100 entities end at capacity 128. Above it
  // the table is sized to the exact count, 300 for 300.
  struct Case {
    i32 entities;
    i32 capacity;
  } cases[] = {{100, 128}, {300, 300}};
  for (const Case& c : cases) {
    // A new component for each case sends the entities to a table that has no capacity left over
    // from the previous case.
    u64 z = ecs_component_register(world, 8, 8, c.entities == 100 ? "Z100" : "Z300");
    std::vector<u64> ids;
    for (i32 i = 0; i < c.entities; i++) ids.push_back(ecs_entity_new(world));
    ecs_begin(world);
    for (u64 e : ids) ecs_set(world, e, z, &e);
    ecs_end(world);
    EcsTable* t = ecs_entity_record(world, ids[0])->table;
    EXPECT_EQ(t->count, c.entities);
    EXPECT_EQ(t->capacity, c.capacity) << c.entities;
    for (u64 e : ids) ASSERT_EQ(*(u64*)ecs_get(world, e, z), e);
  }
}

TEST_F(EcsCommandTest, WriteMarksStampAndSnapshot) {
  u64 e = ecs_entity_new(world);
  ecs_set(world, e, x, &e);
  ecs_set(world, e, y, &e);
  EcsTable* t = ecs_entity_record(world, e)->table;
  u64 seen[3] = {};
  EcsMatch m = {};
  m.table = t;
  // -1 marks a slot without a column. Slots 0 and 1 are filled in next, and slot 2 keeps the -1
  // that the second mark relies on.
  for (i16& c : m.columns) c = -1;
  m.columns[0] = (i16)ecs_table_column_index(t, y);
  m.columns[1] = (i16)ecs_table_column_index(t, x);
  m.seen = seen;
  // One entry for the table's own tick, then one per column, hence the 1 + column indexing below.
  m.seen_capacity = 3;
  // The two ticks start apart so the checks can tell them apart: columns are stamped with 50, and
  // the world then advances to 60 + 1 = 61.
  world->current_tick = 50;
  world->tick_counter = 60;
  ecs_begin(world);
  // The second member of a mark is a bit mask of match slots: 1 is slot 0 and 4 is slot 2. Both
  // marks point at m, so m and seen must outlive ecs_end.
  EcsLaneCommands* lane = ecs_lane_commands(world);
  *(EcsWriteMark*)ecs_array_push(&lane->write_marks, sizeof(EcsWriteMark)) = {&m, 1};
  *(EcsWriteMark*)ecs_array_push(&lane->write_marks, sizeof(EcsWriteMark)) = {&m, 4};  // merged, slot 2 has no column
  ecs_end(world);
  EXPECT_EQ(t->ticks[1 + m.columns[0]], 50u);
  // X sits in slot 1, which neither mask includes, so its column keeps its older tick.
  EXPECT_NE(t->ticks[1 + m.columns[1]], 50u);
  EXPECT_EQ(seen[0], t->ticks[0]);
  EXPECT_EQ(seen[1 + m.columns[0]], 50u);
  EXPECT_EQ(world->current_tick, 61u);  // advanced once for the one merged mark
  EXPECT_EQ(lane->write_marks.count, 0u);
}

// Two lanes: commands apply lane by lane, in queue order within a lane.
TEST(EcsCommandLanes, CrossLaneOrder) {
  EcsWorld* world = nullptr;
  u64 x = 0, e_lane1 = 0, e_lane0 = 0, shared = 0;
  bool alive_in_region[2] = {true, true};
  bool deferring_after = true;
  ecs_run_lanes(2, [&](u32 lane) {
    // Only lane 0 builds the world; the barrier that follows keeps lane 1 from using the pointer
    // before it is set.
    if (lane == 0) {
      world = ecs_world_create();
      x = ecs_component_register(world, 4, 4, "X");
      shared = ecs_entity_new(world);
    }
    lane_sync(tctx_get());
    ecs_begin(world);
    if (lane == 1) e_lane1 = ecs_entity_new(world);
    if (lane == 0) e_lane0 = ecs_entity_new(world);
    // Lane 0 reads e_lane1 below, so it has to wait here until lane 1 has written it.
    lane_sync(tctx_get());
    i32 v = (i32)lane + 10;
    if (lane == 0) {
      ecs_set(world, e_lane1, x, &v);  // created on a later lane: dropped
      ecs_set(world, e_lane0, x, &v);
    }
    ecs_set(world, shared, x, &v);  // lane 1's set comes last
    // Even lane 0, which created the entity, sees it as not alive until the region ends.
    alive_in_region[lane] = ecs_is_alive(world, e_lane0);
    ecs_end(world);
    // An empty region still passes both barriers.
    ecs_begin(world);
    ecs_end(world);
    if (lane == 0) deferring_after = world->deferring != 0;
  });
  EcsTestContext context;
  EXPECT_FALSE(alive_in_region[0]);
  EXPECT_FALSE(alive_in_region[1]);
  EXPECT_FALSE(deferring_after);
  EXPECT_TRUE(ecs_is_alive(world, e_lane1));
  EXPECT_FALSE(ecs_has(world, e_lane1, x));
  EXPECT_EQ(*(i32*)ecs_get(world, e_lane0, x), 10);
  // Lane 1 queued 1 + 10 = 11, which replaces lane 0's 10 because its commands are applied later.
  EXPECT_EQ(*(i32*)ecs_get(world, shared, x), 11);
  ecs_world_destroy(world);
}

}  // namespace
