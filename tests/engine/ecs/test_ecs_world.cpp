// World creation, entity ids, the component registry and the archetype tables.
#include "ecs_test_util.h"

// An id keeps its index in the low 32 bits and its generation above them, so adding GEN1 turns a
// freed id into the one its index gets next: 385 becomes 0x100000181.
static constexpr u64 GEN1 = 1ull << 32;

// ---------------------------------------------------------------------------------------------
// Entity ids

TEST_F(EcsWorldTest, FirstIdsAndGenerations) {
  // The count starts at 1 without an entity: position 0 of the dense array is taken, which leaves
  // a dense value of 0 free to mean "in no position".
  EXPECT_EQ(world->alive_count, 1);
  EXPECT_EQ(world->world_id > 0, true);
  // A component takes 8 from the range of small ids and leaves the entity counter alone, so the
  // first entity still gets 385.
  u64 c = ecs_component_register(world, 4, 4, "First");
  EXPECT_EQ(c, 8u);
  u64 a = ecs_entity_new(world);
  u64 b = ecs_entity_new(world);
  EXPECT_EQ(a, 385u);
  EXPECT_EQ(b, 386u);
  EXPECT_TRUE(ecs_is_alive(world, a));
  ecs_entity_destroy(world, a);
  EXPECT_FALSE(ecs_is_alive(world, a));
  // A lookup through the id answers only for the living generation, so the freed record has to be
  // read by index with the test helper.
  EXPECT_EQ(ecs_entity_record(world, a), nullptr);
  // The freed record points at its place in the freed region, which holds the next generation.
  EcsEntityRecord* r = ecs_test_index_record(world, a);
  // Positions below alive_count hold living ids and those from there on hold freed ones. The
  // generation is already raised when the entity is destroyed, so reuse just hands out what lies
  // in the freed region.
  EXPECT_GE(r->dense, world->alive_count);
  EXPECT_EQ(world->entity_ids[r->dense], a + GEN1);
  u64 again = ecs_entity_new(world);
  EXPECT_EQ(again, a + GEN1);
  EXPECT_TRUE(ecs_is_alive(world, again));
  EXPECT_TRUE(ecs_is_alive(world, b));
  ecs_entity_destroy(world, again);
  EXPECT_EQ(ecs_entity_new(world), a + 2 * GEN1);
}

// Stale or made-up ids must be answered with 0 and a null record, and the two functions have to
// agree on each value.
TEST_F(EcsWorldTest, AliveTestAcceptsAnyValue) {
  u64 e = ecs_entity_new(world);
  struct Case {
    u64 id;
    i32 alive;
  } cases[] = {
      {0, 0},                         // no entity
      {e, 1},                         // alive
      {e + GEN1, 0},                  // other generation
      {5000000, 0},                   // index past the page table
      {2000, 0},                      // page that exists in no table slot
      {384, 0},                       // never handed out
      {ECS_ID_INDEX_MAX | GEN1, 0},   // largest index
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ecs_is_alive(world, c.id), c.alive) << c.id;
    EXPECT_EQ(ecs_entity_record(world, c.id) != nullptr, c.alive != 0) << c.id;
  }
}

TEST_F(EcsWorldTest, BatchIds) {
  u64 none[1] = {123};
  // A count of 0 writes nothing, so the marker 123 stays in the array.
  ecs_entity_new_n(world, none, 0);
  EXPECT_EQ(none[0], 123u);
  u64 e[5];
  for (u64& id : e) id = ecs_entity_new(world);  // 385 ... 389
  ecs_entity_destroy(world, e[1]);                 // freed first (oldest)
  ecs_entity_destroy(world, e[3]);
  u64 out[4];
  // A batch hands ids out without making them alive. It empties the freed region from its oldest
  // end, the opposite of ecs_entity_new, and takes 390 and 391 from the counter once both freed
  // ids are used.
  ecs_entity_new_n(world, out, 4);
  // Freed ids oldest first, then consecutive fresh ids; none alive or in the dense array.
  const u64 expected[4] = {e[1] + GEN1, e[3] + GEN1, 390, 391};
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_FALSE(ecs_is_alive(world, out[i]));
    EXPECT_EQ(ecs_test_index_record(world, out[i])->dense, 0) << i;
  }
  // Equal counts mean an empty freed region: both reused ids have left the dense array although
  // they are not alive yet.
  EXPECT_EQ(world->entity_id_count, world->alive_count);
  // Fresh single ids continue after the batch.
  EXPECT_EQ(ecs_entity_new(world), 392u);
}

TEST_F(EcsWorldTest, DenseArrayAndPagesGrow) {
  std::vector<u64> ids;
  for (u32 i = 0; i < 5000; i++) ids.push_back(ecs_entity_new(world));
  // 5000 entities and the position taken from the start need room for 5001.
  EXPECT_GE(world->entity_id_capacity, 5001);
  for (u32 i = 0; i < 5000; i += 2) ecs_entity_destroy(world, ids[i]);
  for (u32 i = 0; i < 5000; i++) EXPECT_EQ(ecs_is_alive(world, ids[i]), (i32)(i % 2)) << i;
  // Reuse takes the most recently freed id first.
  EXPECT_EQ(ecs_entity_new(world), ids[4998] + GEN1);
}

using EcsWorldDeathTest = EcsWorldTest;

// Each EXPECT_DEATH body runs in a child process, so the counter it changes is still untouched for
// the next one, and four ways of taking a fresh id can be tried on one world.
TEST_F(EcsWorldDeathTest, IdsExhaustedOnEveryPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the counter at the largest index, the next fresh id would no longer fit into the index
  // bits.
  auto limit = [](EcsWorld* w) { w->last_entity_id = ECS_ID_INDEX_MAX; };
  EXPECT_DEATH((limit(world), ecs_entity_new(world)), "assert triggered: ecs: entity ids exhausted");
  EXPECT_DEATH(
      {
        limit(world);
        u64 out[2];
        ecs_entity_new_n(world, out, 2);
      },
      "assert triggered: ecs: entity ids exhausted");
  // After ecs_begin the id is still taken at once, before ecs_end is reached, so the limit has to
  // be checked on this path too.
  EXPECT_DEATH(
      {
        limit(world);
        ecs_begin(world);
        ecs_entity_new(world);
      },
      "assert triggered: ecs: entity ids exhausted");
  // Components fall back to the entity counter once the small ids are used up; setting
  // next_small_component_id to its limit gets there without 248 registrations.
  EXPECT_DEATH(
      {
        limit(world);
        world->next_small_component_id = ECS_SMALL_ID_LIMIT;
        ecs_component_register(world, 4, 4, "Late");
      },
      "assert triggered: ecs: entity ids exhausted");
}

TEST(EcsWorldCreate, DescriptionDefaultsAndWorldIds) {
  EcsTestContext context;
  EcsWorldInitDesc desc = {};
  desc.table_arena_threshold = 4096;
  desc.bridge_alloc_reserved = MB(16);
  EcsWorld* a = ecs_world_create_ex(&desc);
  EcsWorld* b = ecs_world_create();
  EXPECT_EQ(a->table_arena_threshold, 4096u);
  EXPECT_EQ(a->bridge_alloc_reserved, MB(16));
  // A world created without a description takes the default threshold; the values given to the
  // first world must not leak into it.
  EXPECT_EQ(b->table_arena_threshold, ECS_DEFAULT_TABLE_ARENA_THRESHOLD);
  EXPECT_EQ(b->world_id, a->world_id + 1);
  EXPECT_EQ(a->tick_counter, 2u);
  EXPECT_EQ(a->current_tick, 2u);
  EXPECT_EQ(a->flush_epoch, 1);
  EXPECT_EQ(a->table_count, 1);
  EXPECT_EQ(ecs_world_table_at(a, 0), a->root_table);
  EXPECT_STREQ(a->lanes[0].buffer_arena->name, "ecs: cmd buffer");
  EXPECT_STREQ(a->lanes[0].index_arena->name, "ecs: cmd index");
  EXPECT_STREQ(a->component_arena->name, "ecs: components");
  ecs_world_destroy(a);
  ecs_world_destroy(b);
}

// ---------------------------------------------------------------------------------------------
// Component registry

TEST_F(EcsWorldTest, SmallThenLargeComponentIds) {
  char names[260][16];
  // Ids 8 to 255 are 248 small ones, so the loop uses them all and its last turn, i = 248, has to
  // take a large id from the entity counter.
  for (u32 i = 0; i < 249; i++) {
    snprintf(names[i], sizeof(names[i]), "C%u", i);
    u64 id = ecs_component_register(world, 8, 8, names[i]);
    if (i < 248) ASSERT_EQ(id, 8u + i);
    else EXPECT_EQ(id, 385u);  // the counter's next value in a world without entities
  }
  EXPECT_EQ(world->component_count, 249);
  EcsComponentEntry* e = ecs_component_record_find(world, 385);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->info.id, 385u);
  EXPECT_EQ(ecs_component_info(world, 385), &e->info);
  EXPECT_TRUE(ecs_is_alive(world, 8));
  EXPECT_TRUE(ecs_is_alive(world, 255));
  EXPECT_TRUE(ecs_is_alive(world, 385));
  EXPECT_EQ(ecs_entity_new(world), 386u);
  // Found again by name, lock-free.
  EXPECT_EQ(ecs_component_register(world, 8, 8, "C248"), 385u);
  // C7 was the eighth registration, so its id is 8 + 7 = 15; an unknown hash gives 0, which is no
  // id.
  EXPECT_EQ(ecs_component_find_hash(world, ecs_name_hash("C7")), 15u);
  EXPECT_EQ(ecs_component_find_hash(world, ecs_name_hash("nope")), 0u);
  // Unregistered large ids: the logged lookup and the silent one.
  EcsLogCapture log;
  EXPECT_EQ(ecs_component_info(world, 999), nullptr);
  EXPECT_TRUE(log.contains("ecs: entity 999 is not a registered component"));
  EXPECT_EQ(ecs_component_info_try(world, 999), nullptr);
}

TEST_F(EcsWorldTest, SmallIdSkipsIdsAlreadyAlive) {
  // An id below 256 made alive by someone else is passed over.
  ecs_entity_make_alive(world, 8, world->id_allocator);
  EXPECT_EQ(ecs_component_register(world, 4, 4, "A"), 9u);
  EXPECT_EQ(ecs_name_hash(""), 0x811C9DC5u);
  // One FNV-1a round: 0x811C9DC5 xor 0x61, times 0x01000193, cut to 32 bits.
  EXPECT_EQ(ecs_name_hash("a"), 0xE40C292Cu);
  EXPECT_EQ(ecs_component_info_try(world, 200), nullptr);  // a direct entry nobody took
  // A small id has an entry whether or not it is registered, so ecs_component_info gives a pointer
  // even for 200. Of the two lookups, ecs_component_info_try is the one that tells the cases
  // apart.
  EXPECT_NE(ecs_component_info(world, 200), nullptr);
}

TEST_F(EcsWorldTest, SameNameSameLayoutIsOneComponent) {
  u64 a = ecs_component_register(world, 12, 4, "Position");
  char copy[] = "Position";
  EXPECT_EQ(ecs_component_register(world, 12, 4, copy), a);
  EXPECT_EQ(world->component_count, 1);
}

// Components are found by a 32-bit hash of their name. A second name with the same hash, or the
// same name with another layout, would share an id with data of another meaning or size, so
// registration stops the program.
TEST_F(EcsWorldDeathTest, CollidingNamesAndChangedLayoutsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ecs_component_register(world, 12, 4, "Position");
  ecs_component_register(world, 4, 4, "costarring");
  EXPECT_DEATH(ecs_component_register(world, 16, 4, "Position"),
               "assert triggered: ecs: component 'Position' registered again with size 16 and alignment 4 "
               "\\(it has size 12 and alignment 4\\)");
  EXPECT_DEATH(ecs_component_register(world, 12, 8, "Position"), "registered again with size 12 and alignment 8");
  // FNV-1a 32 ("costarring") == FNV-1a 32 ("liquid").
  EXPECT_DEATH(ecs_component_register(world, 4, 4, "liquid"),
               "assert triggered: ecs: component names 'costarring' and 'liquid' have the same hash");
}

// The bodies are empty because the test only compares addresses; a and b must be distinct
// functions for the second to count as another hook.
static void hook_a(EcsWorld*, u64, const EcsComponentInfo*) {}
static void hook_b(EcsWorld*, u64, const EcsComponentInfo*) {}
static void batch_a(EcsWorld*, const u64*, i32, const EcsComponentInfo*) {}
static void batch_b(EcsWorld*, const u64*, i32, const EcsComponentInfo*) {}
static void dtor_a(void*, i32, const EcsComponentInfo*, EcsWorld*) {}

TEST_F(EcsWorldTest, HookRefusals) {
  u64 c = ecs_component_register(world, 4, 4, "Hooked");
  u64 e = ecs_entity_new(world);
  // The table exists before a hook is set, so the checks below show that setting or clearing one
  // updates has_hooks in a table already built.
  ecs_add(world, e, c);
  EcsTable* t = ecs_entity_record(world, e)->table;
  EXPECT_EQ(t->has_hooks, 0);
  EcsLogCapture log;
  ecs_component_on_remove(world, c, hook_a);
  EXPECT_EQ(t->has_hooks, 1);
  ecs_component_on_remove(world, c, hook_a);  // same hook: accepted silently
  EXPECT_TRUE(log.lines.empty());
  ecs_component_on_remove(world, c, hook_b);
  EXPECT_TRUE(log.contains("ecs: component Hooked already has a removal hook; the second is refused"));
  EXPECT_EQ(ecs_component_info(world, c)->on_remove, hook_a);
  ecs_component_on_remove(world, c, nullptr);  // null clears
  EXPECT_EQ(ecs_component_info(world, c)->on_remove, nullptr);
  EXPECT_EQ(t->has_hooks, 0);
  // The batch hook has a slot of its own under the same rule: the first stays, a different second
  // is logged and dropped.
  ecs_component_on_remove_batch(world, c, batch_a);
  ecs_component_on_remove_batch(world, c, batch_b);
  EXPECT_TRUE(log.contains("ecs: component Hooked already has a batch removal hook; the second is refused"));
  EXPECT_EQ(ecs_component_info(world, c)->on_remove_batch, batch_a);
  EXPECT_EQ(ecs_component_set_dtor(world, c, dtor_a), 1);
  EXPECT_EQ(t->has_hooks, 1);
  log.lines.clear();
  EXPECT_EQ(ecs_component_set_dtor(world, 4000, dtor_a), 0);
  ecs_component_on_remove(world, 4000, hook_a);
  EXPECT_TRUE(log.contains("ecs: entity 4000 is not a registered component"));
}

// ---------------------------------------------------------------------------------------------
// Tables

TEST_F(EcsWorldTest, TagsHaveNoColumn) {
  u64 tag = ecs_component_register(world, 0, 0, "Tag");
  u64 pos = ecs_component_register(world, 12, 4, "Pos");
  u64 e = ecs_entity_new(world);
  ecs_add(world, e, tag);
  ecs_add(world, e, pos);
  EcsTable* t = ecs_entity_record(world, e)->table;
  ASSERT_EQ(t->type_count, 2);
  EXPECT_EQ(t->column_count, 1);
  // The id is taken modulo 64: 8 sets bit 8, and so would 72. A clear bit therefore rules a
  // component out, while a set bit alone does not prove that it is there.
  EXPECT_TRUE(t->component_mask & (1ull << (tag & 63)));
  i32 col = 7;
  EXPECT_EQ(ecs_table_column(t, tag, &col), nullptr);
  EXPECT_EQ(col, -1);
  EXPECT_EQ(ecs_table_has(t, tag), 1);
  EXPECT_NE(ecs_table_column(t, pos, &col), nullptr);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(ecs_table_record_column(t, tag), -1);
  EXPECT_EQ(ecs_table_record_column(t, pos), 0);
  // Null from ecs_get does not mean absent: a tag has no value to point at, so presence needs
  // ecs_has.
  EXPECT_EQ(ecs_get(world, e, tag), nullptr);
  EXPECT_TRUE(ecs_has(world, e, tag));
}

TEST_F(EcsWorldTest, AppendGrowsByDoublingAndZeroes) {
  u64 c = ecs_component_register(world, 16, 8, "Sixteen");
  // The target table is made without an entity; it has no room for rows until the first append.
  EcsTable* t = ecs_table_add_target(world, world->root_table, c);
  EXPECT_EQ(t->capacity, 0);
  // Capacity after each append: 8 from the first on, doubled to 16 by the ninth.
  const i32 caps[] = {8, 8, 8, 8, 8, 8, 8, 8, 16, 16};
  for (i32 i = 0; i < 10; i++) {
    u64 e = ecs_entity_new(world);
    u32 row = ecs_table_append(world, t, e);
    EXPECT_EQ(row, (u32)i);
    EXPECT_EQ(t->capacity, caps[i]);
    u8* v = (u8*)ecs_table_column_row(t, row, 0);
    for (u32 k = 0; k < 16; k++) ASSERT_EQ(v[k], 0);
    memset(v, 0xAB, 16);
    EXPECT_EQ(ecs_entity_record(world, e)->table, t);
    EXPECT_EQ(ecs_entity_record(world, e)->row, row);
  }
  for (i32 i = 0; i < 7; i++) ecs_table_append(world, t, ecs_entity_new(world));
  EXPECT_EQ(t->capacity, 32);
}

TEST_F(EcsWorldTest, DeleteRowMovesTheLastRow) {
  u64 c = ecs_component_register(world, 4, 4, "Int");
  u64 e[3];
  for (i32 i = 0; i < 3; i++) {
    e[i] = ecs_entity_new(world);
    i32 v = 10 + i;
    ecs_set(world, e[i], c, &v);
  }
  EcsTable* t = ecs_entity_record(world, e[0])->table;
  u64 structure = t->ticks[0];
  ecs_table_delete_row(world, t, 2, 0);  // the last row: nothing moves
  EXPECT_EQ(t->count, 2);
  EXPECT_EQ(t->ticks[0], structure + 1);
  EXPECT_EQ(*(i32*)ecs_get(world, e[1], c), 11);
  // Row 1 is now the last. Its entity fills the hole and its record must be set to row 0, or
  // ecs_get would read a row past the end.
  ecs_table_delete_row(world, t, 0, 0);  // the last entity moves into row 0
  EXPECT_EQ(t->count, 1);
  EXPECT_EQ(t->entities[0], e[1]);
  EXPECT_EQ(ecs_entity_record(world, e[1])->row, 0u);
  EXPECT_EQ(*(i32*)ecs_get(world, e[1], c), 11);
}

TEST_F(EcsWorldTest, TransitionsAreCached) {
  u64 a = ecs_component_register(world, 4, 4, "A");
  u64 b = ecs_component_register(world, 4, 4, "B");
  EcsTable* ta = ecs_table_add_target(world, world->root_table, a);
  EXPECT_EQ(ecs_table_add_target(world, ta, a), ta);  // already in the type
  EcsTable* tab = ecs_table_add_target(world, ta, b);
  EXPECT_EQ(tab->type_count, 2);
  EXPECT_EQ(ecs_table_map_find(world->table_map, tab->type, 2), tab);
  i32 before = world->table_count;
  EcsColumnMap* map = nullptr;
  // Removing B from {A, B} must find the existing {A}. The map says where each column of the
  // source goes: A stays column 0, B is dropped, which is -1.
  EXPECT_EQ(ecs_table_remove_target(world, tab, b, &map), ta);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->count, 2);
  EXPECT_EQ(map->columns[0], 0);
  EXPECT_EQ(map->columns[1], -1);
  // Removing a component that is not in the type answers the table itself, and caches it.
  EXPECT_EQ(ecs_table_remove_target(world, ta, b, &map), ta);
  EXPECT_EQ(ta->remove_edges.direct[b].target, ta);
  EXPECT_EQ(ecs_table_remove_target(world, ta, a, &map), world->root_table);
  EXPECT_EQ(world->table_count, before);
  EXPECT_EQ(ecs_world_table_at(world, -1), nullptr);
  EXPECT_EQ(ecs_world_table_at(world, world->table_count), nullptr);
  EXPECT_EQ(ecs_world_table_at(world, world->table_count - 1), tab);
}

TEST_F(EcsWorldTest, LargeIdComponentsInTables) {
  for (u32 i = 0; i < 248; i++) {
    char* n = (char*)arena_alloc(context.ctx.temp[0], 8, 1, 1);
    snprintf(n, 8, "S%u", i);
    ecs_component_register(world, 0, 0, n);
  }
  u64 big = ecs_component_register(world, 8, 8, "Big");
  u64 big_tag = ecs_component_register(world, 0, 0, "BigTag");
  // S3 is registered already, so this only looks up its id, 8 + 3 = 11.
  u64 small = ecs_component_register(world, 0, 0, "S3");
  EXPECT_EQ(big, 385u);
  EXPECT_EQ(big_tag, 386u);
  u64 e = ecs_entity_new(world);
  u64 v = 0x1122334455667788ull;
  ecs_set(world, e, big, &v);
  ecs_add(world, e, big_tag);
  ecs_add(world, e, small);
  EXPECT_EQ(*(u64*)ecs_get(world, e, big), v);
  EXPECT_TRUE(ecs_has(world, e, big_tag));
  EXPECT_TRUE(ecs_has(world, e, small));
  EcsTable* t = ecs_entity_record(world, e)->table;
  EXPECT_EQ(ecs_table_column_index(t, big), 0);
  EXPECT_EQ(ecs_table_column_index(t, big_tag), -1);
  EXPECT_EQ(t->type_count, 3);
  ecs_remove(world, e, big_tag);
  EXPECT_FALSE(ecs_has(world, e, big_tag));
  EXPECT_EQ(*(u64*)ecs_get(world, e, big), v);
  // The record of a component links the tables that contain it, also those left empty when the
  // entity moved on.
  EcsComponentRecord* rec = ecs_component_record(world, big);
  ASSERT_NE(rec, nullptr);
  // {Big}, {Big, BigTag}, {S3, Big, BigTag}, {S3, Big}, in creation order.
  ASSERT_EQ(rec->table_count, 4);
  EXPECT_EQ(rec->first->table->type_count, 1);
  EXPECT_EQ(rec->last->table, ecs_entity_record(world, e)->table);
}

TEST_F(EcsWorldTest, ArenaTablesGiveTheirStorageBack) {
  // The threshold comes from the description, so the fixture's world is replaced by one created
  // with 4096.
  ecs_world_destroy(world);
  EcsWorldInitDesc desc = {};
  desc.table_arena_threshold = 4096;
  world = ecs_world_create_ex(&desc);
  u64 c = ecs_component_register(world, 24, 8, "Big24");
  std::vector<u64> ids;
  // 1000 rows of 24 bytes are 24000 bytes, well past 4096, so the table changes to arena storage
  // on the way.
  for (i32 i = 0; i < 1000; i++) {
    u64 e = ecs_entity_new(world);
    u64 v[3] = {(u64)i, (u64)i * 2, (u64)i * 3};
    ecs_set(world, e, c, v);
    ids.push_back(e);
  }
  EcsTable* t = ecs_entity_record(world, ids[0])->table;
  ASSERT_EQ(world->arena_table_count, 1);
  EXPECT_EQ(world->arena_tables[0], t);
  ASSERT_NE(t->columns[0].arena, nullptr);
  EXPECT_STREQ(t->columns[0].arena->name, "ecs: table column");
  for (i32 i = 0; i < 1000; i++) ASSERT_EQ(((u64*)ecs_get(world, ids[i], c))[2], (u64)i * 3);
  ecs_begin(world);
  for (u64 e : ids) ecs_entity_destroy(world, e);
  ecs_end(world);
  EXPECT_EQ(t->count, 0);
  EXPECT_EQ(t->entities, nullptr);
  EXPECT_EQ(t->capacity, 0);
  EXPECT_EQ(t->columns[0].data, nullptr);
  EXPECT_NE(t->columns[0].arena, nullptr);  // kept for the next use
  u64 e = ecs_entity_new(world);
  u64 v[3] = {7, 8, 9};
  // The emptied table is used again and has to build its storage up from capacity 0.
  ecs_set(world, e, c, v);
  EXPECT_EQ(ecs_entity_record(world, e)->table, t);
  EXPECT_EQ(((u64*)ecs_get(world, e, c))[1], 8u);
}
