// Page subscriptions: tiles join as soon as they are in reach and leave after relevant_hold plans
// beyond the leave distance, the unwanted tiles kept are capped at max_relevant / 8 ghosts, and
// shards follow a tile's sub-level (a split keeps the baselines, a merge starts without them).
#include <gtest/gtest.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_tiles.h"
#include "lib/base/base_arena.h"
#include "net_test_util.h"

namespace {

// Tiles of 10 x 10 units over 320 x 320.
struct SubFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  u64 body_id = 0;
  u32 tick = 0, row = 0;
  Arena* arena;
  explicit SubFixture(u32 max_relevant = 0) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("SSBody", 0x3301, "iiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 256;
    desc.max_connections = 2;
    desc.max_relevant = max_relevant;
    desc.tile_size = 10.0f;
    desc.play_space[3] = 320.0f, desc.play_space[4] = 50.0f, desc.play_space[5] = 320.0f;
    server = netcode_server_create(&desc);
    body_id = ecs_component_register(world, 16, 4, "SSBody");
    row = netcode_server_accept(server);
    arena = arena_create(MB(8), KB(64));
  }
  ~SubFixture() {
    arena_destroy(arena);
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  void spawn(f32 x, f32 z, u32 n = 1) {
    for (u32 i = 0; i < n; ++i) {
      u64 e = ecs_entity_new(world);
      NetGhost g{0, 0, 0, 0};
      ecs_set(world, e, server->ghost_id, &g);
      f32 p[4] = {x, 1.0f, z, 0.0f};
      ecs_set(world, e, body_id, p);
    }
  }
  void view(f32 x, f32 z, f32 radius) {
    f32 at[3] = {x, 1.0f, z};
    netcode_server_set_view(server, row, at, radius);
  }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(world);
  }
  void plan() { net_server_plan_subscriptions(server, row, tick, true, arena); }
  u32 tile_at(f32 x, f32 z) {
    i32 cx = (i32)(x * server->grid.cells_per_unit.x), cz = (i32)(z * server->grid.cells_per_unit.z);
    return net_tile_of_cell(server, server->tile_state->level, cx, cz);
  }
  NetSubscriptionList* list() { return server->connections[row].subscriptions; }
  std::vector<NetSubscription> of(u32 tile) {
    std::vector<NetSubscription> out;
    for (u32 i = 0; list() && i < list()->count; ++i)
      if (net_subscription_tile(&list()->items[i]) == tile) out.push_back(list()->items[i]);
    return out;
  }
};

}  // namespace

TEST(NetPageSubscriptions, TileDistanceAndRange) {
  SubFixture fx;
  fx.spawn(5, 5);
  fx.gather();
  ASSERT_EQ(fx.server->tile_state->level, 0u);
  u32 t = fx.tile_at(25, 15);  // x 20..30, z 10..20
  EXPECT_FLOAT_EQ(net_tile_distance(fx.server, t, 25, 15), 0.0f);
  EXPECT_FLOAT_EQ(net_tile_distance(fx.server, t, 17, 15), 3.0f);
  EXPECT_FLOAT_EQ(net_tile_distance(fx.server, t, 33, 24), 5.0f);
  u32 r[4];
  net_tile_range(r, fx.server, 25, 15, 6);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 3u);
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(r[3], 2u);
  net_tile_range(r, fx.server, -50, 400, 6);  // clamped to the space
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], 31u);
  EXPECT_EQ(r[3], 31u);
}

TEST(NetPageSubscriptions, ATileJoinsAtOnceAndLeavesAfterRelevantHoldPlans) {
  SubFixture fx;
  fx.spawn(5, 5);
  fx.spawn(65, 5);
  fx.view(5, 5, 30);
  fx.gather();
  fx.plan();
  u32 home = fx.tile_at(5, 5), away = fx.tile_at(65, 5);
  ASSERT_EQ(fx.of(home).size(), 1u);
  EXPECT_EQ(fx.of(home)[0].state, NET_SUB_LIVE);
  EXPECT_EQ(fx.of(home)[0].removal_tick, fx.tick);
  EXPECT_TRUE(fx.of(away).empty());
  // The connection moves: the new tile joins in the same plan, the old one counts its plans away.
  fx.view(65, 5, 30);
  for (u32 k = 1; k <= 8; ++k) {
    fx.gather();
    fx.plan();
    ASSERT_EQ(fx.of(away).size(), 1u);
    EXPECT_EQ(fx.of(away)[0].state, NET_SUB_LIVE);
    ASSERT_EQ(fx.of(home).size(), 1u);
    EXPECT_EQ(fx.of(home)[0].state, k < 8 ? NET_SUB_LIVE : NET_SUB_LEAVING) << k;
    EXPECT_EQ(fx.of(home)[0].far_count, k);
  }
  // Coming back before the hold ends resets the count.
  fx.view(5, 5, 30);
  fx.gather();
  fx.plan();
  EXPECT_EQ(fx.of(home)[0].state, NET_SUB_LEAVING);  // leaving stays leaving
  ASSERT_EQ(fx.of(away).size(), 1u);
  EXPECT_EQ(fx.of(away)[0].far_count, 1u);
}

TEST(NetPageSubscriptions, UnwantedTilesKeptWithinTheLeaveDistanceAreCappedAtAnEighthOfMaxRelevant) {
  SubFixture fx(16);  // the cap is 2 ghosts
  // View at (1, 0): A (row 0) d 0, B (row 1) d 9, C (row 2) d 19, E (row 2, col 1) d 21.5, F (row 1, col 2) d 21.9.
  fx.spawn(5, 5, 2);
  fx.spawn(15, 5, 1);
  fx.spawn(25, 5, 1);
  fx.spawn(25, 15, 2);
  fx.spawn(15, 25, 3);
  fx.view(1, 0, 100);
  fx.gather();
  fx.plan();
  u32 E = fx.tile_at(25, 15), F = fx.tile_at(15, 25);
  EXPECT_EQ(fx.list()->count, 5u);  // nine ghosts: everything in reach
  // A fills up: reach shrinks to C's distance, the leave distance to 1.25 x 19 = 23.75, which holds E
  // and F, but E's two ghosts already reach the cap: F goes beyond.
  fx.spawn(5, 5, 11);
  for (u32 k = 0; k < 4; ++k) fx.gather();
  fx.plan();
  EXPECT_NEAR(fx.list()->reach, 19.0f, 1e-4f);
  ASSERT_EQ(fx.of(E).size(), 1u);
  ASSERT_EQ(fx.of(F).size(), 1u);
  EXPECT_EQ(fx.of(E)[0].far_count, 0u);
  EXPECT_EQ(fx.of(F)[0].far_count, 1u);
}

TEST(NetPageSubscriptions, ASplitKeepsBaselinesAndAMergeStartsWithout) {
  SubFixture fx;
  fx.spawn(5, 5, 4);
  fx.view(5, 5, 30);
  fx.gather();
  fx.plan();
  u32 A = fx.tile_at(5, 5);
  ASSERT_EQ(fx.of(A).size(), 1u);
  NetSubscription* s0 = &fx.list()->items[0];
  s0->ticks[0] = 1, s0->ticks[1] = 0, s0->send_counter = 3, s0->priority = 40;
  u32 serial = s0->serial;
  NetTileRecord* rec = &fx.server->tile_state->records[A & 0xFFFFF];
  fx.gather();
  rec->sub_level = 2;
  fx.plan();
  std::vector<NetSubscription> split = fx.of(A);
  ASSERT_EQ(split.size(), 4u);
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_EQ(split[j].key, net_page_key(A, 2, j));
    EXPECT_EQ(split[j].ticks[0], 1u);
    EXPECT_EQ(split[j].send_counter, 3u);
    EXPECT_EQ(split[j].priority, 40u);
    EXPECT_GT(split[j].serial, serial);
  }
  fx.list()->items[1].priority = 90;
  fx.gather();
  rec->sub_level = 1;
  fx.plan();
  std::vector<NetSubscription> merged = fx.of(A);
  ASSERT_EQ(merged.size(), 2u);
  for (u32 j = 0; j < 2; ++j) {
    EXPECT_EQ(merged[j].key, net_page_key(A, 1, j));
    EXPECT_EQ(merged[j].ticks[0], 0u);
    EXPECT_EQ(merged[j].send_counter, 1u);
    EXPECT_EQ(merged[j].state, NET_SUB_LIVE);
  }
  EXPECT_EQ(merged[0].priority, 90u);
  EXPECT_EQ(merged[1].priority, 40u);
  // The live shard of a ghost is found by its hash.
  for (u32 g = 1; g < 5; ++g) {
    NetSubscription* sub = net_connection_find_subscription(&fx.server->connections[fx.row], A, g);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->key & 15u, net_page_shard(g, 1));
  }
}
