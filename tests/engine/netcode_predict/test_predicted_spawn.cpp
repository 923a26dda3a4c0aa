// A predicted spawn claimed by the server's ghost. A client running ahead of its server spawns an
// owned body of its own at its predicted tick (its first predicted entity: it becomes an entry
// although nothing else is predicted yet); when the server's ghost for it carries a spawn tick
// within 4 ticks, the client's commit hands the ghost that entity and its prediction (no second
// entity appears); 5 ticks apart the ghost gets an entity of its own and the predicted spawn
// expires once the interpolation tick passes it.
#include <gtest/gtest.h>

#include <vector>

#include "../netcode/net_test_util.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"

namespace {

void no_systems(void*, EcsWorld*) {}

struct SpawnWorld {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* sw;
  EcsWorld* cw;
  NetcodeServer* server;
  NetcodeClient* client;
  u32 row = 0, tick = 0;
  u64 body_id;
  // Messages in flight one tick each way.
  std::vector<std::vector<u8>> down, up;

  SpawnWorld() {
    net_test_enter_lane();
    sw = ecs_world_create();
    cw = ecs_world_create();
    NetComponentDesc* body = types.desc("SBody", 0x5301, "ii", 2);
    NetGhostType* t = types.type("body", {body});
    t->mask_mode = 2;  // predicted by its owner
    NetcodeServerDesc sd{};
    sd.world = sw;
    sd.registry = types.reg();
    sd.alloc = &heap.alloc;
    sd.max_ghosts = 64;
    sd.max_connections = 2;
    server = netcode_server_create(&sd);
    body_id = ecs_component_register(sw, 8, 4, "SBody");
    NetcodeClientDesc cd{};
    cd.world = cw;
    cd.registry = types.reg();
    cd.alloc = &heap.alloc;
    cd.max_ghosts = 64;
    client = netcode_client_create(&cd);
    row = netcode_server_accept(server);
    u8 hello[NET_HELLO_SIZE];
    net_hello_write(hello, client->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, hello, sizeof hello), 0u);
  }
  ~SpawnWorld() {
    netcode_client_free(client);
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(sw);
    ecs_world_destroy(cw);
  }
  void step() {
    ++tick;
    netcode_server_gather(server, tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(sw);
    std::vector<u8> buf(65536);
    std::vector<std::vector<u8>> arriving = std::move(down);
    down.clear();
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), (u32)buf.size());
    if (n) down.emplace_back(buf.data(), buf.data() + n);
    for (auto& m : arriving) netcode_client_on_message(client, m.data(), (u32)m.size());
    client->frame_dt = 1.0f / 60.0f;
    client->now_us += 16667;
    netcode_client_run_phases(client, 0, 1);
    netcode_client_tick(client, no_systems, nullptr, 1.0f / 60.0f, 1.0f / 60.0f);
    u8 packet[1200];
    u32 k = netcode_client_write_commands(client, packet, sizeof packet);
    std::vector<std::vector<u8>> back = std::move(up);
    up.clear();
    if (k) up.emplace_back(packet, packet + k);
    for (auto& m : back) netcode_server_on_message(server, row, m.data(), (u32)m.size());
  }
  // The client's own body, spawned at its predicted tick.
  u64 predicted_spawn(u32 at) {
    u64 e = ecs_entity_new(cw);
    NetClientGhost g{0, 0, 0, 1};
    ecs_set(cw, e, client->ghost_component, &g);
    ecs_set(cw, e, client->predicted_spawn_component, &at);
    i32 v[2] = {7, 8};
    ecs_set(cw, e, client->ghost_types[0].component_ids[0], v);
    return e;
  }
  // The server's ghost for it, given its index (and spawn tick) at the next gather.
  u64 server_body() {
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, row + 1};
    ecs_set(sw, e, server->ghost_id, &g);
    i32 v[2] = {7, 8};
    ecs_set(sw, e, body_id, v);
    return e;
  }
  u32 client_entities_of_type() {
    u32 n = 0;
    for (u32 g = 1; g <= client->max_ghosts; ++g) n += client->mirror[g].in_use;
    return n;
  }
};

TEST(NetPredictedSpawn, AServerGhostWithinFourTicksClaimsItAndFiveApartDoesNot) {
  for (i32 apart : {3, -3, 5}) {
    SpawnWorld w;
    for (u32 i = 0; i < 40; ++i) w.step();
    const NetTimeState& ts = w.client->time_state;
    ASSERT_TRUE(ts.started);
    u32 P = ts.predicted_tick;
    ASSERT_GT(net_tick_diff(P, w.tick), 0) << "the client runs ahead of its server";
    u64 mine = w.predicted_spawn(P);
    // The server's ghost gets spawn tick P + apart: the tick it gathers the body first.
    u32 gather_at = net_tick_add(P, apart);
    ASSERT_GT(net_tick_diff(gather_at, w.tick), 0) << "the server is " << w.tick << ", the client " << P;
    NetPredict* p = net_predict_of(w.client);
    // The client's first predicted entity is its own spawn: after one client tick it is an entry
    // without a ghost.
    bool adopted = false;
    auto next = [&] {
      w.step();
      if (adopted) return;
      adopted = true;
      ASSERT_EQ(p->entry_count, 1u) << apart;
      EXPECT_EQ(p->entries[0].entity, mine);
      EXPECT_EQ(p->entries[0].ghost_index, 0u);
      EXPECT_EQ(p->entries[0].spawn_tick, P);
    };
    while (net_tick_diff(gather_at, w.tick + 1) > 0) next();
    u64 theirs = w.server_body();
    next();
    u32 g = ((const NetGhost*)ecs_get(w.sw, theirs, w.server->ghost_id))->index;
    ASSERT_NE(g, 0u);
    ASSERT_EQ(w.server->slots[g].generation, gather_at);
    for (u32 i = 0; i < 12; ++i) w.step();
    const GhostMirrorEntry& m = w.client->mirror[g];
    ASSERT_TRUE(m.in_use) << apart;
    if (apart != 5) {
      // The ghost took the predicted entity, which now names it and is no longer a predicted spawn.
      EXPECT_EQ(m.entity, mine) << apart;
      EXPECT_EQ(p->stats[NET_PREDICT_SPAWNS_CLAIMED], 1u);
      EXPECT_EQ(p->stats[NET_PREDICT_SPAWNS_DROPPED], 0u);
      EXPECT_TRUE(ecs_is_alive(w.cw, mine));
      EXPECT_FALSE(ecs_has(w.cw, mine, w.client->predicted_spawn_component));
      const NetClientGhost* v = (const NetClientGhost*)ecs_get(w.cw, mine, w.client->ghost_component);
      EXPECT_EQ(v->index, g);
      EXPECT_EQ(v->spawn_tick, gather_at);
      ASSERT_NE(m.prediction, 0u);
      EXPECT_EQ(p->entries[m.prediction - 1].entity, mine);
      EXPECT_EQ(p->entries[m.prediction - 1].ghost_index, g);
      EXPECT_EQ(p->entry_count, 1u);
    } else {
      // An entity of its own; the unclaimed spawn expired behind the interpolation tick.
      EXPECT_NE(m.entity, mine);
      EXPECT_EQ(p->stats[NET_PREDICT_SPAWNS_CLAIMED], 0u);
      EXPECT_EQ(p->stats[NET_PREDICT_SPAWNS_DROPPED], 1u);
      EXPECT_FALSE(ecs_is_alive(w.cw, mine));
      EXPECT_EQ(p->entry_count, 1u);
    }
    EXPECT_EQ(w.client_entities_of_type(), 1u);
    EXPECT_TRUE(ecs_is_alive(w.cw, m.entity));
  }
}

}  // namespace
