// Gathering: indices and slots for new ghosts, captured state words, change ticks, page images
// shared between history entries, deaths and index release, and the 64-entry history.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "net_test_util.h"

namespace {

struct GatherFixture {
  CountingHeap arena;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  u64 body_id = 0, other_id = 0;
  explicit GatherFixture(u32 max_ghosts = 256, bool positioned = true) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("GBody", 0x1001, "iiii", 2);
    NetComponentDesc* other = types.desc("GOther", 0x1002, "ii", 1);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = positioned ? 1 : 0;
    piece->position_component = 0;
    piece->position_offset = 4;
    types.type("token", {other});
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &arena.alloc;
    desc.max_ghosts = max_ghosts;
    desc.max_connections = 4;
    desc.play_space[3] = desc.play_space[4] = desc.play_space[5] = 100.0f;
    server = netcode_server_create(&desc);
    body_id = ecs_component_register(world, 16, 4, "GBody");
    other_id = ecs_component_register(world, 8, 4, "GOther");
  }
  ~GatherFixture() {
    netcode_server_free(server);
    EXPECT_EQ(arena.live, 0);  // pages, images, rings and chunks all went back
    ecs_world_destroy(world);
  }
  u64 spawn(u32 type, u32 v, u32 owner = 0) {
    u64 e = ecs_entity_new(world);
    NetGhost g{type, 0, 0, owner};
    ecs_set(world, e, server->ghost_id, &g);
    u32 words[4] = {v, v + 1, v + 2, v + 3};
    ecs_set(world, e, type == 0 ? body_id : other_id, words);
    return e;
  }
  void set_body(u64 e, u32 v) {
    u32 words[4] = {v, v + 1, v + 2, v + 3};
    ecs_set(world, e, body_id, words);
  }
  const NetGhost& ghost(u64 e) { return *(const NetGhost*)ecs_get(world, e, server->ghost_id); }
  void gather(u32 tick, u32 lanes = 1) {
    netcode_server_gather(server, tick);
    netcode_server_prepass(server);
    grid_run_lanes(lanes, [&](u32 lane) {
      ThreadContext* ctx = tctx_get();
      netcode_server_scan(server, lane, lanes);
      lane_sync(ctx);
      if (lane == 0) netcode_server_assign(server);
      lane_sync(ctx);
      netcode_server_items(server, lane, lanes);
      lane_sync(ctx);
      netcode_server_pages(server, lane, lanes);
      lane_sync(ctx);
      if (lane == 0) netcode_server_commit(server);
      lane_sync(ctx);
      netcode_server_kill(server, lane, lanes);
      lane_sync(ctx);
      netcode_server_ids(server, lane, lanes);
    });
    ecs_tick_advance(world);
  }
};

TEST(NetServerGather, FirstGatherMakesTheFirstEntryAndIndicesFollowTheTypes) {
  GatherFixture fx;
  fx.gather(10);
  EXPECT_EQ(fx.server->history_valid, 1u);
  EXPECT_GE(fx.server->ghost_set_version, 1u);
  EXPECT_NE(netcode_server_history_find(fx.server, 10), nullptr);
  u64 a = fx.spawn(0, 100), b = fx.spawn(1, 200), c = fx.spawn(0, 300);
  // An entity whose NetGhost names the token type is never given an index by the piece type.
  u64 wrong = ecs_entity_new(fx.world);
  NetGhost g{1, 0, 0, 0};
  ecs_set(fx.world, wrong, fx.server->ghost_id, &g);
  u32 words[4] = {7, 7, 7, 7};
  ecs_set(fx.world, wrong, fx.body_id, words);
  fx.gather(11, 2);
  EXPECT_EQ(fx.ghost(a).index, 1u);
  EXPECT_EQ(fx.ghost(c).index, 2u);
  EXPECT_EQ(fx.ghost(b).index, 3u);
  EXPECT_EQ(fx.ghost(a).generation, 11u);
  EXPECT_EQ(fx.ghost(wrong).index, 0u);
  EXPECT_EQ(fx.server->slots[1].type, 0u);
  EXPECT_EQ(fx.server->slots[3].type, 1u);
  // State words are the captured components; the position came along.
  const u32* w = netcode_server_ghost_words_at(fx.server, 2, 11);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 300u);
  EXPECT_EQ(w[3], 303u);
  u32 bits = 101;
  EXPECT_EQ(memcmp(&fx.server->positions[3], &bits, 4), 0);
  // Change words: live ghosts carry their type in the high half.
  EXPECT_EQ(fx.server->change_words[3] >> 32, 0x80000001ull);
  EXPECT_EQ((u32)fx.server->change_words[1], 11u);
  EXPECT_EQ(fx.server->lane_ranges[1] + fx.server->lane_ranges[4], 3u);
}

TEST(NetServerGather, UnchangedPagesShareImagesAndChangesRaiseTheChangeTick) {
  GatherFixture fx;
  u64 a = fx.spawn(0, 100);
  fx.spawn(0, 500);
  fx.gather(20);
  fx.gather(21);
  fx.gather(22);
  NetHistoryEntry* e20 = netcode_server_history_find(fx.server, 20);
  NetHistoryEntry* e22 = netcode_server_history_find(fx.server, 22);
  ASSERT_TRUE(e20 && e22);
  u32 page = fx.server->pools[0].first_page;
  EXPECT_EQ(e20->pages[page], e22->pages[page]);
  EXPECT_EQ(e22->pages[page]->references, 3);
  EXPECT_EQ(fx.server->slots[1].change_tick, 20u);
  fx.set_body(a, 900);
  fx.gather(23);
  NetHistoryEntry* e23 = netcode_server_history_find(fx.server, 23);
  EXPECT_NE(e23->pages[page], e22->pages[page]);
  EXPECT_EQ(fx.server->slots[1].change_tick, 23u);
  EXPECT_EQ(fx.server->slots[2].change_tick, 20u);
  EXPECT_EQ(netcode_server_ghost_words_at(fx.server, 1, 22)[0], 100u);
  EXPECT_EQ(netcode_server_ghost_words_at(fx.server, 1, 23)[0], 900u);
}

TEST(NetServerGather, OutOfIndicesAndReleaseOnlyWhenNothingHoldsTheGhost) {
  GatherFixture fx(2);
  u64 a = fx.spawn(0, 1), b = fx.spawn(0, 2);
  fx.gather(30);
  NetTestLog log;
  u64 c = fx.spawn(0, 3);
  fx.gather(31);
  EXPECT_EQ(fx.ghost(c).index, 0u);
  char want[128];
  snprintf(want, sizeof want, "netcode: 2 ghosts in use, raise max_ghosts; entity %llu is not replicated",
           (unsigned long long)c);
  EXPECT_TRUE(log.has(want));
  // A connection item holds ghost 1: destroyed, it waits in state 3 and its index is not reused.
  fx.server->slots[1].references = 1;
  ecs_entity_destroy(fx.world, a);
  fx.set_body(c, 4);
  fx.gather(32);
  EXPECT_EQ(fx.server->slots[1].state, (u32)NET_GHOST_RELEASING);
  EXPECT_EQ(fx.ghost(c).index, 0u);
  // Released by the item, the index is freed and taken by the waiting entity.
  fx.server->slots[1].references = 0;
  EXPECT_TRUE(netcode_server_release_ghost(fx.server, 1));
  EXPECT_FALSE(netcode_server_release_ghost(fx.server, 1));
  fx.set_body(c, 5);
  fx.gather(33);
  EXPECT_EQ(fx.ghost(c).index, 1u);
  EXPECT_EQ(fx.server->slots[1].generation, 33u);
  EXPECT_EQ(fx.ghost(b).index, 2u);
}

TEST(NetServerGather, SixtyFiveGathersOverwriteTheOldestEntry) {
  GatherFixture fx;
  fx.spawn(0, 1);
  for (u32 t = 1; t <= 65; ++t) fx.gather(t);
  EXPECT_EQ(fx.server->history_valid, 64u);
  EXPECT_EQ(netcode_server_history_find(fx.server, 1), nullptr);
  EXPECT_NE(netcode_server_history_find(fx.server, 2), nullptr);
  EXPECT_NE(netcode_server_history_find(fx.server, 65), nullptr);
  // A tick older than the oldest entry reads from it when its image was made by then (the page
  // never changed since tick 1).
  const u32* w = netcode_server_ghost_words_at(fx.server, 1, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 1u);
  EXPECT_DEATH(netcode_server_gather(fx.server, 0), "netcode_server_gather: tick 0 is not a tick");
}

// The body words of every ghost follow its component whichever way it was written: rows that
// ecs_set wrote alone, a write the ECS only knows by its column, rows moved by a removal, and a
// new ghost; only ghosts whose words changed take the gather's tick as their change tick.
TEST(NetServerGather, WordsFollowEveryWayTheComponentsChange) {
  GatherFixture fx;
  std::vector<u64> es;
  std::vector<u32> value, changed;
  for (u32 i = 0; i < 200; ++i) es.push_back(fx.spawn(0, 1000 * i)), value.push_back(1000 * i), changed.push_back(40);
  enum Way { SET, MODIFIED, REMOVAL, SPAWN, NONE };
  struct Step {
    Way way;
    u32 first, count;  // the ghosts written (every third from `first`)
  } steps[] = {{NONE, 0, 0}, {SET, 1, 20}, {SET, 2, 1}, {MODIFIED, 5, 10}, {SET, 0, 40}, {REMOVAL, 3, 5},
               {SPAWN, 7, 4}, {NONE, 0, 0}, {SET, 4, 60}};
  fx.gather(40);
  u32 tick = 40;
  for (const Step& st : steps) {
    ++tick;
    SCOPED_TRACE(testing::Message() << "tick " << tick);
    if (st.way == REMOVAL) {
      // The ghost in the table's first row goes: the last row moves into its place.
      ecs_entity_destroy(fx.world, es[0]);
      es.erase(es.begin()), value.erase(value.begin()), changed.erase(changed.begin());
    }
    if (st.way == SPAWN) es.push_back(fx.spawn(0, 77)), value.push_back(77), changed.push_back(tick);
    for (u32 k = 0; k < st.count; ++k) {
      u32 i = (st.first + 3 * k) % (u32)es.size();
      u32 v = value[i] + 1 + k % 2;
      if (st.way == MODIFIED) {
        u32* w = (u32*)ecs_get(fx.world, es[i], fx.body_id);
        for (u32 j = 0; j < 4; ++j) w[j] = v + j;
        ecs_modified(fx.world, es[i], fx.body_id);
      } else {
        fx.set_body(es[i], v);
      }
      if (v != value[i]) value[i] = v, changed[i] = tick;
    }
    // A row written to what it was keeps its change tick.
    if (st.way == SET) fx.set_body(es[st.first + 1], value[st.first + 1]);
    fx.gather(tick);
    for (u32 i = 0; i < es.size(); ++i) {
      u32 g = fx.ghost(es[i]).index;
      ASSERT_NE(g, 0u);
      const u32* w = netcode_server_ghost_words_at(fx.server, g, tick);
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w[0] == value[i] && w[1] == value[i] + 1 && w[3] == value[i] + 3) << "ghost " << i;
      ASSERT_EQ(memcmp(&fx.server->positions[3 * g], &w[1], 4), 0) << "ghost " << i;
      ASSERT_EQ(fx.server->slots[g].change_tick, changed[i]) << "ghost " << i;
    }
  }
}

// Thousands of rows of two types, in many chunks per lane: every changed row of every chunk is
// packed and compared, and every unchanged one keeps its words and change tick, on 1 and 2 lanes.
// Each type's rows hold a run of indices; at the last tick the first and the last token go while
// the pieces' table only changes values, and both are found dead.
TEST(NetServerGather, ManyChunksOfTwoTypesEachPackTheirChangedRows) {
  for (u32 lanes : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << lanes << " lanes");
    GatherFixture fx(8192);
    std::vector<u64> es;
    std::vector<u32> value, changed;
    for (u32 i = 0; i < 6000; ++i) {
      u32 type = i % 4 == 3 ? 1 : 0;
      es.push_back(fx.spawn(type, 10 * i)), value.push_back(10 * i), changed.push_back(1);
    }
    fx.gather(1, lanes);
    const u32 first_token = fx.ghost(es[3]).index, last_token = fx.ghost(es[5999]).index;
    EXPECT_EQ(first_token, 4501u);  // pieces take indices first, in row order
    for (u32 tick = 2; tick <= 5; ++tick) {
      // A different spread of rows each tick, of both types, sparse and dense.
      for (u32 i = 0; i < es.size(); ++i) {
        if (!es[i] || (i * 2654435761u >> (tick * 3)) % (tick == 3 ? 2 : 9) != 0) continue;
        u32 v = value[i] + tick;
        u32 words[4] = {v, v + 1, v + 2, v + 3};
        ecs_set(fx.world, es[i], i % 4 == 3 ? fx.other_id : fx.body_id, words);
        value[i] = v, changed[i] = tick;
      }
      if (tick == 5) {
        ecs_entity_destroy(fx.world, es[3]);
        ecs_entity_destroy(fx.world, es[5999]);
        es[3] = es[5999] = 0;
      }
      fx.gather(tick, lanes);
      for (u32 i = 0; i < es.size(); ++i) {
        if (!es[i]) continue;
        u32 g = fx.ghost(es[i]).index;
        ASSERT_NE(g, 0u);
        const u32* w = netcode_server_ghost_words_at(fx.server, g, tick);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w[0] == value[i] && w[1] == value[i] + 1) << "ghost " << i << " tick " << tick;
        ASSERT_EQ(fx.server->slots[g].change_tick, changed[i]) << "ghost " << i << " tick " << tick;
        if (i % 4 != 3) {
          ASSERT_EQ(memcmp(&fx.server->positions[3 * g], &w[1], 4), 0) << "ghost " << i;
        }
      }
    }
    EXPECT_NE(fx.server->slots[first_token].state, (u32)NET_GHOST_LIVE);
    EXPECT_NE(fx.server->slots[last_token].state, (u32)NET_GHOST_LIVE);
    EXPECT_EQ(fx.server->slots[first_token - 1].state, (u32)NET_GHOST_LIVE);
  }
}

// A removal moves the last row into the first: the table's rows no longer hold a run of indices,
// and a later gather that only changes its values must not take them for one (a token that dies
// meanwhile, whose index such a run would cover, is found dead).
TEST(NetServerGather, ARemovalEndsATablesRunOfIndices) {
  GatherFixture fx;
  std::vector<u64> pieces, tokens;
  for (u32 i = 0; i < 100; ++i) pieces.push_back(fx.spawn(0, i));
  for (u32 i = 0; i < 100; ++i) tokens.push_back(fx.spawn(1, i));
  fx.gather(1);
  ASSERT_EQ(fx.ghost(pieces[99]).index, 100u);
  ASSERT_EQ(fx.ghost(tokens[49]).index, 150u);
  fx.set_body(pieces[5], 1000);
  fx.gather(2);
  ecs_entity_destroy(fx.world, pieces[0]);
  fx.set_body(pieces[6], 1000);
  fx.gather(3);
  fx.set_body(pieces[7], 1000);
  fx.gather(4);  // the death changed the live set: every row is looked at once more
  fx.set_body(pieces[8], 1000);
  ecs_entity_destroy(fx.world, tokens[49]);
  fx.gather(5);
  EXPECT_NE(fx.server->slots[150].state, (u32)NET_GHOST_LIVE);
  EXPECT_EQ(fx.server->slots[151].state, (u32)NET_GHOST_LIVE);
  EXPECT_EQ(netcode_server_ghost_words_at(fx.server, fx.ghost(pieces[8]).index, 5)[0], 1000u);
}

// A page whose slots do not hold a run of indices (a piece made after a hundred tokens) is looked
// at ghost by ghost: its dead ghost is found though every index from the page's first on was packed.
TEST(NetServerGather, APageOfScatteredIndicesFindsItsDeadGhost) {
  GatherFixture fx;
  u64 a = fx.spawn(0, 1);
  fx.gather(1);
  std::vector<u64> tokens;
  for (u32 i = 0; i < 100; ++i) tokens.push_back(fx.spawn(1, i));
  fx.gather(2);
  u64 b = fx.spawn(0, 2);
  fx.gather(3);
  ASSERT_EQ(fx.ghost(b).index, 102u);
  ASSERT_EQ(fx.server->slots[102].slot, 1u);
  fx.set_body(a, 50);
  for (u64 t : tokens) {
    u32 words[2] = {7, 8};
    ecs_set(fx.world, t, fx.other_id, words);
  }
  ecs_entity_destroy(fx.world, b);
  fx.gather(4);
  EXPECT_NE(fx.server->slots[102].state, (u32)NET_GHOST_LIVE);
  EXPECT_EQ(fx.server->slots[1].state, (u32)NET_GHOST_LIVE);
}

// A row waiting for an index is looked at again whenever its table changes, though only another
// row of it was written: it takes the index a ghost of another table left.
TEST(NetServerGather, AWaitingRowTakesAFreedIndexWhenAnotherRowOfItsTableChanges) {
  GatherFixture fx(2);
  u64 token = fx.spawn(1, 1), piece = fx.spawn(0, 2);
  fx.gather(60);
  u64 waiting = fx.spawn(0, 3);
  fx.gather(61);
  fx.set_body(piece, 20);
  fx.gather(62);
  EXPECT_EQ(fx.ghost(waiting).index, 0u);
  ecs_entity_destroy(fx.world, token);
  fx.set_body(piece, 30);
  fx.gather(63);  // the token's index is freed after this gather's assignment
  EXPECT_EQ(fx.ghost(waiting).index, 0u);
  fx.set_body(piece, 40);
  fx.gather(64);
  // Pieces take indices before tokens: the token had index 2.
  EXPECT_EQ(fx.ghost(piece).index, 1u);
  EXPECT_EQ(fx.ghost(waiting).index, 2u);
  EXPECT_EQ(netcode_server_ghost_words_at(fx.server, 2, 64)[0], 3u);
  EXPECT_EQ(netcode_server_ghost_words_at(fx.server, 1, 64)[0], 40u);
}

// A component's rows are tracked for one user: ecs_set marks the row it writes, any other change
// stamp the column's bulk mark.
TEST(NetServerGather, TheEcsTracksRowsForOneUser) {
  GatherFixture fx;
  int other = 0;
  EXPECT_FALSE(ecs_component_track_rows(fx.world, fx.body_id, &other));
  EXPECT_TRUE(fx.server->pools[0].rows_tracked);
  u64 a = fx.spawn(0, 1), b = fx.spawn(0, 2);
  fx.gather(50);
  const EcsEntityRecord* ra = ecs_entity_record(fx.world, a);
  const EcsEntityRecord* rb = ecs_entity_record(fx.world, b);
  EcsColumn* column = &ra->table->columns[ecs_table_column_index(ra->table, fx.body_id)];
  fx.set_body(b, 5);
  ASSERT_GT(column->row_mark_capacity, rb->row);
  EXPECT_EQ(column->row_marks[rb->row], 1);
  EXPECT_EQ(column->row_marks[ra->row], 0);
  EXPECT_EQ(column->bulk_mark, 0u);
  ecs_modified(fx.world, a, fx.body_id);
  EXPECT_EQ(column->bulk_mark, 1u);
  fx.gather(51);
  EXPECT_EQ(column->row_marks[rb->row], 0);
  EXPECT_EQ(column->bulk_mark, 0u);
  netcode_server_free(fx.server);
  EXPECT_TRUE(ecs_component_track_rows(fx.world, fx.body_id, &other));
  ecs_component_untrack_rows(fx.world, fx.body_id, &other);
  fx.server = netcode_server_create(&fx.desc);
}

// The phase table on 1, 2, 4 and 8 lanes: the same indices, state and grid; phases run only when
// their tests hold.
TEST(NetServerPhases, TableRunsTheSameOnEveryLaneCount) {
  std::vector<std::vector<u64>> first_cells;
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    GatherFixture fx;
    ASSERT_STREQ(netcode_server_phases(fx.server)[0].name, "prepass");
    ASSERT_STREQ(netcode_server_phases(fx.server)[22].name, "lag grid scatter");
    u32 row = netcode_server_accept(fx.server);
    fx.server->connections[row].has_view = 1;
    fx.server->connections_with_view = 1;
    std::vector<u64> ents;
    for (u32 i = 0; i < 150; ++i) ents.push_back(fx.spawn(i % 3 == 0 ? 1 : 0, i * 7));
    u32 runs[NET_SERVER_PHASES] = {};
    auto gather = [&](u32 tick) {
      netcode_server_gather(fx.server, tick);
      grid_run_lanes(lanes, [&](u32 lane) { netcode_server_run_phases(fx.server, lane, lanes, runs); });
      ecs_tick_advance(fx.world);
    };
    gather(1);
    EXPECT_EQ(runs[2], 1u);  // assign
    EXPECT_EQ(runs[6], 0u);  // nothing died
    EXPECT_EQ(runs[8], 1u);  // grid input: positioned ghosts and a view
    EXPECT_EQ(runs[14] + runs[15] + runs[16] + runs[17] + runs[18] + runs[22], 0u);
    EXPECT_EQ(fx.server->grid.entry_count, 100u);
    ecs_entity_destroy(fx.world, ents[1]);
    gather(2);
    EXPECT_EQ(runs[2], 1u);  // no new entities: assign skipped
    EXPECT_EQ(runs[6], 1u);  // one death
    EXPECT_EQ(fx.server->grid.entry_count, 99u);
    std::vector<u64> cells;
    for (u32 i = 0; i < fx.server->grid.entry_count; ++i) cells.push_back(fx.server->grid.entries[i].id);
    std::sort(cells.begin(), cells.end());
    std::vector<u64> indices;
    for (u64 e : ents)
      if (e != ents[1]) indices.push_back(fx.ghost(e).index);
    cells.insert(cells.end(), indices.begin(), indices.end());
    if (lanes == 1) {
      first_cells.push_back(cells);
    } else {
      EXPECT_EQ(cells, first_cells[0]) << lanes << " lanes";
    }
  }
  // Without positioned types only the first eight phases can run.
  GatherFixture fx(256, false);
  fx.spawn(0, 1);
  u32 runs[NET_SERVER_PHASES] = {};
  netcode_server_gather(fx.server, 1);
  netcode_server_run_phases(fx.server, 0, 1, runs);
  for (u32 i = 8; i < NET_SERVER_PHASES; ++i) EXPECT_EQ(runs[i], 0u) << i;
  EXPECT_EQ(runs[0] + runs[1] + runs[3] + runs[4] + runs[5] + runs[7], 6u);
}

}  // namespace
