// Tiles: leaf lists sorted by ghost, one removal record for a ghost that moves to the next tile
// (chained from its old tile), the phases that run with tiles, and the level proposed every 60
// gathers and taken on the second proposal in a row.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_tiles.h"
#include "net_test_util.h"

namespace {

struct TileFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  u64 body_id = 0;
  u32 tick = 0;
  u32 runs[NET_SERVER_PHASES] = {};
  TileFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("TBody", 0x3001, "iiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 2048;
    desc.max_connections = 2;
    desc.tile_size = 10.0f;
    desc.play_space[3] = 320.0f, desc.play_space[4] = 50.0f, desc.play_space[5] = 320.0f;
    server = netcode_server_create(&desc);
    body_id = ecs_component_register(world, 16, 4, "TBody");
    u32 row = netcode_server_accept(server);
    f32 at[3] = {0, 0, 0};
    netcode_server_set_view(server, row, at, 30.0f);
  }
  ~TileFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  u64 spawn(f32 x, f32 z) {
    u64 e = ecs_entity_new(world);
    NetGhost g{0, 0, 0, 0};
    ecs_set(world, e, server->ghost_id, &g);
    place(e, x, z);
    return e;
  }
  void place(u64 e, f32 x, f32 z) {
    f32 p[4] = {x, 1.0f, z, 0.0f};
    ecs_set(world, e, body_id, p);
  }
  u32 index(u64 e) { return ((const NetGhost*)ecs_get(world, e, server->ghost_id))->index; }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, runs);
    ecs_tick_advance(world);
  }
};

TEST(NetServerTiles, LeavesAreSortedAndAMoveLeavesOneRemovalChainedFromTheOldTile) {
  TileFixture fx;
  NetTiles* t = fx.server->tile_state;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tiles_x, 32u);
  EXPECT_EQ(t->tiles_z, 32u);
  // 40 ghosts in one cell (radix sorted) and 3 in the next one (insertion sorted).
  std::vector<u64> es;
  for (u32 i = 0; i < 40; ++i) es.push_back(fx.spawn(5.0f, 5.0f));
  u64 mover = fx.spawn(15.0f, 5.0f);
  fx.spawn(15.0f, 6.0f);
  fx.gather();
  EXPECT_EQ(fx.runs[14], 1u);  // tiles
  EXPECT_EQ(fx.runs[15], 1u);  // tile leaves
  EXPECT_EQ(fx.runs[16] + fx.runs[18], 0u);  // no field, no lag compensation
  u32 a = net_tile_of_cell(fx.server, 0, 0, 0), b = net_tile_of_cell(fx.server, 0, 1, 0);
  ASSERT_EQ(t->leaf_counts[a], 40u);
  ASSERT_EQ(t->leaf_counts[b], 2u);
  for (u32 i = 1; i < 40; ++i) EXPECT_LT(t->leaves[a][i - 1].ghost, t->leaves[a][i].ghost);
  EXPECT_EQ(t->records[a].leaf_count, 40u);
  EXPECT_EQ(t->records[a].newest_entry, 1u);
  EXPECT_EQ(t->records[a].sub_level, 1u);  // 24 < 40 <= 48
  EXPECT_TRUE(t->nonempty[a / 64] >> (a % 64) & 1);
  EXPECT_EQ(t->change_count, 0u);  // first leaves: nothing was left
  // The mover goes from tile b to tile a: one removal record for b, linked into b's chain.
  fx.place(mover, 5.0f, 6.0f);
  fx.gather();
  ASSERT_EQ(t->change_count, 1u);
  const NetTileTickBuffer* buf = &t->buffers[2];
  ASSERT_EQ(buf->count, 1u);
  EXPECT_EQ(buf->tick, 2u);
  EXPECT_EQ(buf->records[0].leaf, b);
  EXPECT_EQ(buf->records[0].ghost, fx.index(mover));
  EXPECT_EQ(t->records[b].chain_tick, 2u);
  EXPECT_EQ(t->records[b].chain_index, 0u);
  EXPECT_EQ(t->leaf_counts[a], 41u);
  EXPECT_EQ(t->leaf_of[fx.index(mover)], a + 1);
  EXPECT_EQ(t->previous_leaf[fx.index(mover)], b + 1);
  EXPECT_EQ(t->entered[fx.index(mover)], 2u);
  EXPECT_EQ(t->records[a].newest_entry, 2u);
  // Staying put makes no more records.
  fx.gather();
  EXPECT_EQ(t->change_count, 0u);
}

TEST(NetServerTiles, ALevelIsProposedEvery60GathersAndTakenOnTheSecondProposal) {
  TileFixture fx;
  NetTiles* t = fx.server->tile_state;
  // One ghost per cell over 16 x 16 cells: occupancy 1 at level 0 and 4 at level 1.
  for (u32 x = 0; x < 16; ++x)
    for (u32 z = 0; z < 16; ++z) fx.spawn(5.0f + 10.0f * (f32)x, 5.0f + 10.0f * (f32)z);
  while (fx.tick < 60) fx.gather();
  EXPECT_DOUBLE_EQ(net_server_lane_ratio(fx.server, 0), 1.0);
  EXPECT_DOUBLE_EQ(net_server_lane_ratio(fx.server, 1), 4.0);
  EXPECT_DOUBLE_EQ(net_server_lane_ratio(fx.server, 2), 16.0);
  EXPECT_EQ(t->last_proposed, 1u);
  EXPECT_EQ(t->repeats, 1u);
  EXPECT_EQ(t->pending, NET_TILE_NO_LEVEL);
  while (fx.tick < 120) fx.gather();
  EXPECT_EQ(t->level, 0u);
  EXPECT_EQ(t->pending, 1u);
  fx.gather();  // the next prepass takes it; every tile starts from a zero record
  EXPECT_EQ(t->level, 1u);
  EXPECT_EQ(t->level_start, 121u);
  EXPECT_EQ(t->tiles_x, 16u);
  u32 first = net_tile_of_cell(fx.server, 1, 0, 0);
  EXPECT_EQ(t->leaf_counts[first & 0xFFFFF], 4u);
  EXPECT_EQ(t->records[first & 0xFFFFF].newest_entry, 121u);
}

}  // namespace
