// The server's creation defaults and limits, its connection rows, and teardown.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_server.h"
#include "net_test_util.h"

namespace {

struct ServerFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  ServerFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("Body", 0x1001, "iiiir", 3);
    NetComponentDesc* score = types.desc("Score", 0x1002, "ii", 1);
    NetGhostType* piece = types.type("piece", {body, score});
    piece->positioned = 1;
    piece->position_component = 0;
    piece->position_offset = 4;
    types.type("table", {score});
    types.rpc("Roll", 0x2001, "ii", 5);
    types.rpc("Chat", 0x2002, "iii");
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 1024;
    desc.play_space[3] = desc.play_space[4] = desc.play_space[5] = 100.0f;
  }
  ~ServerFixture() { ecs_world_destroy(world); }
};

TEST(NetServer, CreationDefaultsAndTeardownReturnEveryBuffer) {
  ServerFixture fx;
  fx.desc.max_ghosts = 0;
  fx.desc.tile_near = 3.0f;  // ignored: tile_far is 0
  fx.desc.tile_near_scale = 9.0f;
  NetcodeServer* s = netcode_server_create(&fx.desc);
  EXPECT_EQ(s->max_ghosts, 16384u);
  EXPECT_EQ(s->max_connections, 64u);
  ASSERT_EQ(s->type_count, 2u);
  EXPECT_EQ(s->pools[0].pages, 256u);
  EXPECT_EQ(s->pools[1].first_page, 256u);
  EXPECT_EQ(s->page_count, 512u);
  EXPECT_EQ(s->page_type[300], 1u);
  EXPECT_EQ(s->tile_near, 10.0f);
  EXPECT_EQ(s->tile_far, 50.0f);
  EXPECT_EQ(s->tile_near_scale, 1.0f);
  EXPECT_FLOAT_EQ(s->tile_far_scale, 0.2f);
  EXPECT_FLOAT_EQ(s->tile_beyond_scale, 0.1f);
  EXPECT_EQ(s->relevant_hold, 8u);
  EXPECT_EQ(s->max_relevant, 256u);
  EXPECT_EQ(s->tick_entry[0], 255);
  EXPECT_EQ(s->tick_entry[127], 255);
  EXPECT_TRUE(s->positioned);
  EXPECT_GE(s->rpcs_done_system, 0);
  EXPECT_EQ(s->rpcs.count, 2u);
  // The hello hash is the codebook's registry hash for these types.
  NetCodebook other{};
  net_codes_init(&other, fx.desc.registry, nullptr, false, &fx.heap.alloc);
  EXPECT_EQ(s->registry_hash, net_registry_hash(&other));
  net_codes_free(&other, &fx.heap.alloc);
  // Every row in use: accept refuses; rows are reused after a drop.
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(netcode_server_accept(s), i);
  EXPECT_EQ(netcode_server_accept(s), NET_SERVER_NO_ROW);
  netcode_server_drop_connection(s, 17);
  EXPECT_EQ(netcode_server_accept(s), 17u);
  // Freeing with connections still in use drops them and leaves nothing allocated.
  netcode_server_free(s);
  EXPECT_EQ(fx.heap.live, 0);
}

TEST(NetServer, MaxGhostsLimit) {
  ServerFixture fx;
  fx.types.types[0]->positioned = 0;  // no grid: only the ghost tables grow
  fx.desc.max_ghosts = NET_SERVER_MAX_GHOSTS;
  NetcodeServer* s = netcode_server_create(&fx.desc);
  EXPECT_EQ(s->max_ghosts, 8388607u);
  EXPECT_EQ(s->pools[0].pages, 131072u);
  netcode_server_free(s);
  EXPECT_EQ(fx.heap.live, 0);
  fx.desc.max_ghosts = NET_SERVER_MAX_GHOSTS + 1;
  EXPECT_DEATH(netcode_server_create(&fx.desc), "netcode: max_ghosts 8388608 above 8388607");
}

TEST(NetServer, BrokenRulesOfUseAssert) {
  ServerFixture fx;
  NetcodeServerDesc d = fx.desc;
  d.alloc = nullptr;
  EXPECT_DEATH(netcode_server_create(&d), "netcode_server_create: world, registry and alloc are required");
  d = fx.desc;
  d.play_space[4] = 0.0f;
  EXPECT_DEATH(netcode_server_create(&d), "netcode: positioned ghost types need NetcodeServerDesc.play_space");
  fx.types.types[0]->position_offset = 12;  // 12 + 12 bytes: past the 20-byte component
  EXPECT_DEATH(netcode_server_create(&fx.desc), "netcode: ghost type piece names a position outside its components");
}

TEST(NetServer, RelevancyGridCellsGrowUntilTheyFit) {
  struct Case {
    f32 space[6];
    f32 edge;
    bool tiles;
    u32 max_ghosts;
    f32 want_edge;
    i32 want[3];
  };
  const Case cases[] = {
      // 1000 x 10 x 1000 at 32: 32 x 1 x 32 cells already fit.
      {{0, 0, 0, 1000, 10, 1000}, 32.0f, false, 16384, 32.0f, {32, 1, 32}},
      // 10000 x 10 x 10000 at 32 is 313 x 1 x 313 = 97969 cells over 32768: 40, 50, then 62.5 (160 x 1 x 160).
      {{0, 0, 0, 10000, 10, 10000}, 32.0f, false, 16384, 62.5f, {160, 1, 160}},
      // With tiles the vertical count is 1 whatever the height.
      {{0, 0, 0, 640, 640, 640}, 10.0f, true, 1024, 10.0f, {64, 1, 64}},
      // A long thin space keeps each count within 1..1024 (4096 cells are always allowed).
      {{0, 0, 0, 4000, 1, 1}, 1.0f, false, 16, 1.0f, {1024, 1, 1}},
  };
  for (const Case& c : cases) {
    i32 counts[3];
    f32 edge = netcode_server_grid_cells(c.space, c.edge, c.tiles, c.max_ghosts, counts);
    EXPECT_FLOAT_EQ(edge, c.want_edge);
    EXPECT_EQ(counts[0], c.want[0]);
    EXPECT_EQ(counts[1], c.want[1]);
    EXPECT_EQ(counts[2], c.want[2]);
  }
  ServerFixture fx;
  fx.desc.max_ghosts = 16384;
  fx.desc.play_space[3] = 1000, fx.desc.play_space[4] = 10, fx.desc.play_space[5] = 1000;
  NetcodeServer* s = netcode_server_create(&fx.desc);
  EXPECT_EQ(s->grid.cells_x, 32);
  EXPECT_EQ(s->grid.cells_y, 1);
  EXPECT_EQ(s->grid.cells_z, 32);
  EXPECT_EQ(s->grid.max_bodies, 16384);
  netcode_server_free(s);
}

// Each connection keeps its own RPC queue: dropping one empties it and leaves the others' records
// in order.
TEST(NetServer, DropEmptiesOnlyTheDroppedConnectionsRpcQueue) {
  ServerFixture fx;
  NetcodeServer* s = netcode_server_create(&fx.desc);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(netcode_server_accept(s), i);
  for (u8 k = 0; k < 4; ++k)
    for (u32 row = 0; row < 3; ++row) {
      u8 record[6] = {(u8)row, k, 1, 2, 3, (u8)(row * 16 + k)};
      ASSERT_TRUE(netcode_server_queue_rpc(s, row, record, sizeof record));
    }
  netcode_server_drop_connection(s, 1);
  netcode_server_drop_connection(s, 1);  // harmless
  EXPECT_EQ(s->connections[1].rpc_queue.length, 0u);
  NetTestLog log;
  u8 stray[2] = {9, 9};
  EXPECT_FALSE(netcode_server_queue_rpc(s, 1, stray, 2));
  EXPECT_TRUE(log.has("netcode: RPC for connection 1 refused: the row is not in use"));
  for (u32 row : {0u, 2u}) {
    const NetRpcQueue& q = s->connections[row].rpc_queue;
    ASSERT_EQ(q.length, 24u);
    for (u8 k = 0; k < 4; ++k) {
      EXPECT_EQ(q.data[6 * k], row);
      EXPECT_EQ(q.data[6 * k + 1], k);
      EXPECT_EQ(q.data[6 * k + 5], row * 16 + k);
    }
  }
  EXPECT_EQ(netcode_server_accept(s), 1u);
  EXPECT_EQ(s->connections[1].rpc_queue.length, 0u);
  netcode_server_free(s);
  EXPECT_EQ(fx.heap.live, 0);
}

TEST(NetServer, AcceptGivesFullRpcCreditAndFreshBuffers) {
  ServerFixture fx;
  fx.desc.max_connections = 2;
  fx.desc.tick_rate = 30;
  NetcodeServer* s = netcode_server_create(&fx.desc);
  ASSERT_EQ(netcode_server_accept(s), 0u);
  // RPC ids follow ascending type hash: Roll (rate 5) is 0, Chat (no rate) is 1.
  EXPECT_EQ(s->limiter.credit[0], 150u);
  EXPECT_EQ(s->limiter.credit[1], 0u);
  const NetServerConnection& c = s->connections[0];
  EXPECT_EQ(c.in_use, 1u);
  EXPECT_EQ(c.admitted, 0u);
  EXPECT_EQ(c.ghost_capacity, 128u);
  EXPECT_EQ(c.item_log_capacity, 1024u);
  EXPECT_NE(c.identity, nullptr);
  ASSERT_EQ(netcode_server_accept(s), 1u);
  EXPECT_EQ(netcode_server_accept(s), NET_SERVER_NO_ROW);
  netcode_server_free(s);
  EXPECT_EQ(fx.heap.live, 0);
}

}  // namespace
