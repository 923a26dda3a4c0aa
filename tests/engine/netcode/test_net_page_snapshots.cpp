// Pages in real snapshots: a server with tiles writes each connection's subscribed tile shards as
// shared page runs with page removals, and clients decode them. Connections with the same view
// share every page encoding; ghosts that leave the subscribed tiles leave the client through page
// removals, ghosts moving between two subscribed tiles never do; an owned ghost goes individually
// and is left out of its page. Over lossy links every client converges on the server once the
// links are quiet. Every message is also read by the independent Python reader.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/netcode/net_server_tiles.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "lib/base/base_arena.h"
#include "net_test_util.h"

namespace {

// Whole messages lost, delayed and reordered, in ticks.
struct PageLink {
  u32 loss = 0, reorder = 0;  // millionths
  u32 lag = 1;                // ticks
  std::mt19937 rng{5};
  std::multimap<u32, std::vector<u8>> queue;
  void offer(u32 now, const u8* bytes, u32 n) {
    if (loss && rng() % 1000000u < loss) return;
    u32 due = now + lag + (reorder && rng() % 1000000u < reorder ? 2 : 0);
    queue.emplace(due, std::vector<u8>(bytes, bytes + n));
  }
  std::vector<std::vector<u8>> take(u32 now) {
    std::vector<std::vector<u8>> out;
    while (!queue.empty() && queue.begin()->first <= now) {
      out.push_back(std::move(queue.begin()->second));
      queue.erase(queue.begin());
    }
    return out;
  }
};

struct PageClient {
  EcsWorld* world = nullptr;
  NetcodeClient* client = nullptr;
  u32 row = 0;
  PageLink down, up;
};

// Tiles of 10 x 10 units over a 160 x 160 play space.
struct PageWorld {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* sw;
  NetcodeServer* server = nullptr;
  u64 body_id = 0;
  u32 tick = 0;
  std::vector<PageClient> clients;
  std::vector<u64> live;
  std::mt19937 rng{3};
  std::string lines;     // for the Python reader
  u32 buffer = 1200;     // snapshot budget in bytes
  explicit PageWorld(u32 connections, u32 max_relevant = 0) {
    net_test_enter_lane();
    sw = ecs_world_create();
    NetComponentDesc* body = types.desc("PgBody", 0x3401, "iiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    NetcodeServerDesc sd{};
    sd.world = sw;
    sd.registry = types.reg();
    sd.alloc = &heap.alloc;
    sd.max_ghosts = 1024;
    sd.max_connections = connections;
    sd.max_relevant = max_relevant;
    sd.relevant_hold = 4;
    sd.tile_size = 10.0f;
    sd.play_space[3] = 160.0f, sd.play_space[4] = 20.0f, sd.play_space[5] = 160.0f;
    server = netcode_server_create(&sd);
    body_id = ecs_component_register(sw, 16, 4, "PgBody");
    for (u32 t = 0; t < server->type_count; ++t) {
      lines += "type " + std::to_string(server->types[t].type.mask_mode);
      for (u32 set = 0; set < 4; ++set) lines += " " + net_test_type_spec(server->types[t], set);
      lines += "\n";
    }
    clients.resize(connections);
    for (PageClient& pc : clients) {
      pc.world = ecs_world_create();
      NetcodeClientDesc cd{};
      cd.world = pc.world;
      cd.registry = types.reg();
      cd.alloc = &heap.alloc;
      cd.max_ghosts = 1024;
      pc.client = netcode_client_create(&cd);
      pc.row = netcode_server_accept(server);
      u8 hello[NET_HELLO_SIZE];
      net_hello_write(hello, pc.client->registry_hash);
      EXPECT_EQ(netcode_server_on_message(server, pc.row, hello, sizeof hello), 0u);
    }
  }
  ~PageWorld() {
    for (PageClient& pc : clients) {
      netcode_client_free(pc.client);
      ecs_world_destroy(pc.world);
    }
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(sw);
  }
  void view(u32 c, f32 x, f32 z, f32 radius) {
    f32 at[3] = {x, 1.0f, z};
    netcode_server_set_view(server, clients[c].row, at, radius);
  }
  void place(u64 e, f32 x, f32 z, i32 w) {
    i32 p[4];
    f32 fx = x, fy = 1.0f, fz = z;
    memcpy(&p[0], &fx, 4), memcpy(&p[1], &fy, 4), memcpy(&p[2], &fz, 4);
    p[3] = w;
    ecs_set(sw, e, body_id, p);
  }
  u64 spawn(f32 x, f32 z, u32 owner = 0) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, owner};
    ecs_set(sw, e, server->ghost_id, &g);
    place(e, x, z, (i32)(rng() % 1000));
    live.push_back(e);
    return e;
  }
  u32 index(u64 e) { return ((const NetGhost*)ecs_get(sw, e, server->ghost_id))->index; }
  const f32* at(u64 e) { return (const f32*)ecs_get(sw, e, body_id); }
  // Moves a few ghosts a little (some across tile borders) and changes some words.
  void mutate(u32 moves) {
    for (u32 i = 0; i < moves; ++i) {
      u64 e = live[rng() % live.size()];
      const f32* p = at(e);
      f32 x = p[0] + (f32)((i32)(rng() % 7) - 3), z = p[2] + (f32)((i32)(rng() % 7) - 3);
      x = x < 1.0f ? 1.0f : (x > 159.0f ? 159.0f : x);
      z = z < 1.0f ? 1.0f : (z > 159.0f ? 159.0f : z);
      place(e, x, z, (i32)(rng() % 1000));
    }
  }
  // One tick: gather, every connection's snapshot on `lanes` lanes, the links, each client's frame
  // and its acknowledgements back.
  void step(u32 lanes) {
    ++tick;
    netcode_server_gather(server, tick);
    u32 n = (u32)clients.size();
    std::vector<std::vector<u8>> out(n, std::vector<u8>(buffer));
    std::vector<u32> len(n);
    grid_run_lanes(lanes, [&](u32 lane) {
      netcode_server_run_phases(server, lane, lanes, nullptr);
      for (u32 c = lane; c < n; c += lanes) len[c] = netcode_server_write_snapshot(server, clients[c].row, out[c].data(), buffer);
    });
    net_test_enter_lane();
    ecs_tick_advance(sw);
    for (u32 c = 0; c < n; ++c) {
      PageClient& pc = clients[c];
      if (len[c]) {
        pc.down.offer(tick, out[c].data(), len[c]);
        lines += "conn " + std::to_string(c) + "\nmsg " + net_test_hex(out[c].data(), len[c]) + "\n";
      }
      for (auto& m : pc.down.take(tick)) EXPECT_EQ(netcode_client_on_message(pc.client, m.data(), (u32)m.size()), 1);
      pc.client->frame_dt = 1.0f / 60.0f;
      pc.client->now_us += 16667;
      netcode_client_run_phases(pc.client, 0, 1);
      net_test_enter_lane();
      u8 packet[1200];
      u32 k = netcode_client_write_commands(pc.client, packet, sizeof packet);
      if (k) pc.up.offer(tick, packet, k);
      for (auto& m : pc.up.take(tick)) netcode_server_on_message(server, pc.row, m.data(), (u32)m.size());
    }
  }
  // The tile id of a ghost now.
  u32 tile_of(u64 e) { return server->tile_state->leaf_of[index(e)] - 1; }
  bool subscribed(u32 c, u32 tile) {
    const NetSubscriptionList* l = server->connections[clients[c].row].subscriptions;
    for (u32 i = 0; l && i < l->count; ++i)
      if (net_subscription_tile(&l->items[i]) == tile && l->items[i].state == NET_SUB_LIVE) return true;
    return false;
  }
  // Empty when client c holds exactly the ghosts of its live subscribed tiles with their states.
  std::string mismatch(u32 c) {
    const NetcodeClient* cl = clients[c].client;
    u32 wanted = 0;
    for (u64 e : live) {
      u32 g = index(e);
      if (!subscribed(c, tile_of(e))) continue;
      wanted++;
      const GhostMirrorEntry& m = cl->mirror[g];
      std::string name = "client " + std::to_string(c) + " ghost " + std::to_string(g);
      if (!m.in_use) return name + " missing";
      const u32* s = m.history + (u64)m.history_head * cl->ghost_types[0].W;
      if (memcmp(s, ecs_get(sw, e, body_id), 16) != 0) return name + " stale";
    }
    u32 in_use = 0;
    for (u32 g = 1; g <= cl->max_ghosts; ++g) in_use += cl->mirror[g].in_use;
    if (in_use != wanted) return "client " + std::to_string(c) + " holds " + std::to_string(in_use) + " of " + std::to_string(wanted);
    return "";
  }
  void read_all_with_python() {
    std::string out = net_test_python("net_reference.py", "snapshots", lines);
    u32 messages = 0, fails = 0;
    for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) messages++;
    for (size_t at = 0; (at = out.find("fail", at)) != std::string::npos; ++at) fails++;
    EXPECT_GT(messages, 0u);
    EXPECT_EQ(fails, 0u) << out.substr(0, out.find('\n', out.find("fail")));
  }
};

}  // namespace

TEST(NetPageSnapshots, ConnectionsWithOneViewShareEveryPageAndMovesBetweenSubscribedTilesRemoveNothing) {
  for (u32 lanes : {1u, 4u}) {
    PageWorld w(4);
    for (u32 i = 0; i < 200; ++i) w.spawn(1.0f + (f32)(w.rng() % 60), 1.0f + (f32)(w.rng() % 60));
    for (u32 c = 0; c < 4; ++c) w.view(c, 30.0f, 30.0f, 60.0f);
    for (PageClient& pc : w.clients) pc.down.lag = pc.up.lag = 0;
    w.buffer = 8000;
    for (u32 t = 0; t < 12 && (t < 2 || w.mismatch(0) != ""); ++t) w.step(lanes);
    ASSERT_EQ(w.mismatch(0), "");
    // The client entity of every ghost: a removal and a new creation would change it.
    std::vector<std::vector<u64>> entities(4);
    for (u32 c = 0; c < 4; ++c)
      for (u64 e : w.live) entities[c].push_back(w.clients[c].client->mirror[w.index(e)].entity);
    u64 reused = 0, stored = 0, uncached = 0, moved_tiles = 0;
    std::vector<u32> first_tile;
    for (u64 e : w.live) first_tile.push_back(w.tile_of(e));
    // Pages of farther tiles earn priority more slowly: each client catches up within a few
    // quiet ticks.
    for (u32 t = 0; t < 30; ++t) {
      w.mutate(20);
      w.step(lanes);
    }
    for (u32 t = 0; t < 8 && w.mismatch(0) != ""; ++t) w.step(lanes);
    for (u32 c = 0; c < 4; ++c) EXPECT_EQ(w.mismatch(c), "") << "lanes " << lanes;
    for (u32 c = 0; c < 4; ++c) {
      const NetServerConnection* sc = &w.server->connections[w.clients[c].row];
      reused += sc->reused, stored += sc->stored, uncached += sc->uncached;
      for (u32 i = 0; i < w.live.size(); ++i)
        EXPECT_EQ(w.clients[c].client->mirror[w.index(w.live[i])].entity, entities[c][i]) << "ghost " << i;
      EXPECT_EQ(sc->ghost_count, 0u);  // every ghost came in pages
      EXPECT_GT(sc->subscriptions->pages_considered, 0u);
      EXPECT_EQ(w.clients[c].client->generation, 0u);
    }
    // On one lane: one encoding per page and baseline set, taken by the other three connections
    // (lanes writing at once may each build a copy of the same page).
    EXPECT_GT(stored, 0u);
    if (lanes == 1) {
      EXPECT_GE(reused, 3 * stored - stored / 8);
    }
    // Ghosts moved between subscribed tiles all along and none was removed (same entities above).
    for (u32 i = 0; i < w.live.size(); ++i) moved_tiles += w.tile_of(w.live[i]) != first_tile[i];
    EXPECT_GT(moved_tiles, 10u);
    if (lanes == 1) w.read_all_with_python();
    (void)uncached;
  }
}

TEST(NetPageSnapshots, GhostsLeavingTheSubscribedTilesLeaveTheClientAndAnOwnedGhostGoesIndividually) {
  PageWorld w(1);
  u32 row = w.clients[0].row;
  std::vector<u64> near, far;
  for (u32 i = 0; i < 40; ++i) near.push_back(w.spawn(2.0f + (f32)(i % 18), 2.0f + (f32)(i / 2)));
  for (u32 i = 0; i < 20; ++i) far.push_back(w.spawn(140.0f + (f32)(i % 10), 140.0f + (f32)(i / 2)));
  u64 owned = w.spawn(5.0f, 5.0f, row + 1);
  w.clients[0].down.lag = w.clients[0].up.lag = 0;
  w.view(0, 10.0f, 10.0f, 25.0f);
  for (u32 t = 0; t < 8; ++t) w.step(1);
  ASSERT_EQ(w.mismatch(0), "");
  const NetcodeClient* cl = w.clients[0].client;
  for (u64 e : far) EXPECT_FALSE(cl->mirror[w.index(e)].in_use);
  // The owned ghost is held individually, its page leaves it out, and the client knows it owns it.
  const NetServerConnection* sc = &w.server->connections[row];
  EXPECT_EQ(sc->ghost_count, 1u);
  EXPECT_NE(net_server_find_entry(sc, w.index(owned)), NET_RELEVANT_END);
  EXPECT_TRUE(cl->mirror[w.index(owned)].owned);
  // Ten near ghosts walk to the far corner: page removals take them off the client.
  for (u32 i = 0; i < 10; ++i) w.place(near[i], 150.0f, 20.0f + (f32)i, 1);
  for (u32 t = 0; t < 4; ++t) w.step(1);
  ASSERT_EQ(w.mismatch(0), "");
  for (u32 i = 0; i < 10; ++i) EXPECT_FALSE(cl->mirror[w.index(near[i])].in_use) << i;
  // The view moves to the far corner: the old tiles leave after the hold, their ghosts go, the far
  // ones arrive.
  w.view(0, 145.0f, 145.0f, 25.0f);
  for (u32 t = 0; t < 12; ++t) w.step(1);
  ASSERT_EQ(w.mismatch(0), "");
  for (u32 i = 10; i < near.size(); ++i) EXPECT_FALSE(cl->mirror[w.index(near[i])].in_use) << i;
  for (u64 e : far) EXPECT_TRUE(cl->mirror[w.index(e)].in_use);
  // Leaving subscriptions are gone once their leave was delivered.
  const NetSubscriptionList* l = sc->subscriptions;
  for (u32 i = 0; i < l->count; ++i) EXPECT_NE(l->items[i].state, NET_SUB_LEAVING) << i;
  EXPECT_EQ(cl->generation, 0u);
  w.read_all_with_python();
}

TEST(NetPageSnapshots, LossyLinksConvergeOnceQuietOnOneAndFourLanes) {
  struct Case {
    const char* name;
    u32 loss, reorder, lanes;
  };
  const Case cases[] = {{"loss20", 200000, 0, 1}, {"reorder", 0, 200000, 1}, {"loss20", 200000, 100000, 4}};
  for (const Case& k : cases) {
    PageWorld w(2);
    for (u32 i = 0; i < 150; ++i) w.spawn(1.0f + (f32)(w.rng() % 100), 1.0f + (f32)(w.rng() % 100));
    w.view(0, 30.0f, 30.0f, 40.0f);
    w.view(1, 60.0f, 60.0f, 40.0f);
    for (PageClient& pc : w.clients) pc.down.loss = pc.up.loss = k.loss, pc.down.reorder = pc.up.reorder = k.reorder;
    for (u32 t = 0; t < 60; ++t) {
      w.mutate(15);
      if (t == 30) w.view(0, 70.0f, 40.0f, 40.0f);
      w.step(k.lanes);
    }
    for (PageClient& pc : w.clients) pc.down.loss = pc.up.loss = pc.down.reorder = pc.up.reorder = 0;
    u32 quiet = 0;
    while (quiet < 40 && (w.mismatch(0) != "" || w.mismatch(1) != "")) w.step(k.lanes), quiet++;
    EXPECT_EQ(w.mismatch(0), "") << k.name << " lanes " << k.lanes;
    EXPECT_EQ(w.mismatch(1), "") << k.name << " lanes " << k.lanes;
  }
}

TEST(NetPageSnapshots, RemovalsReach255TicksBackAnd256ResynchronisesTheConnection) {
  PageWorld w(1);
  u32 row = w.clients[0].row;
  std::vector<u64> es;
  for (u32 i = 0; i < 8; ++i) es.push_back(w.spawn(2.0f + (f32)i, 3.0f));
  w.clients[0].down.lag = w.clients[0].up.lag = 0;
  w.view(0, 5.0f, 5.0f, 12.0f);
  for (u32 t = 0; t < 4; ++t) w.step(1);
  ASSERT_EQ(w.mismatch(0), "");
  NetcodeServer* s = w.server;
  NetServerConnection* c = &s->connections[row];
  u32 tile = w.tile_of(es[0]);
  // Gathers alone up to tick 300; at tick 299 one ghost leaves the tile for the far corner.
  while (w.tick < 300) {
    if (w.tick == 298) w.place(es[0], 150.0f, 150.0f, 5);
    netcode_server_gather(s, ++w.tick);
    netcode_server_run_phases(s, 0, 1, nullptr);
    ecs_tick_advance(w.sw);
  }
  u32 T = w.tick, g = w.index(es[0]);
  NetSubscription* sub = net_connection_find_subscription(c, tile, g);
  ASSERT_NE(sub, nullptr);
  Arena* arena = arena_create(MB(4), KB(64));
  // The ghost left at tick 299: a removal tick of 299 already covers it.
  struct Case {
    u32 back, removals;
    bool built;
  };
  for (Case k : {Case{1, 0, true}, Case{2, 1, true}, Case{255, 1, true}, Case{256, 0, false}}) {
    NetSubscription copy = *sub;
    copy.removal_tick = T - k.back;
    NetRemovalList list = {nullptr, 0, 0, arena};
    EXPECT_EQ(net_subscription_removals(s, c, &copy, T, &list), k.built) << k.back;
    ASSERT_EQ(list.count, k.removals) << k.back;
    if (k.removals) {
      EXPECT_EQ(list.items[0].ghost, g);
      EXPECT_EQ(list.items[0].generation, s->slots[g].generation);
    }
  }
  arena_destroy(arena);
  // Through the writer: a subscription 256 ticks behind answers with the resync message.
  sub->removal_tick = T - 256;
  std::vector<u8> out(1200);
  EXPECT_EQ(netcode_server_write_snapshot(s, row, out.data(), 1200), NET_SNAPSHOT_RESYNC_BYTES);
  EXPECT_EQ(c->resync, 1u);
}

TEST(NetPageSnapshots, APageLargerThanHalfTheMessageGoesInStretches) {
  PageWorld w(1);
  for (u32 i = 0; i < 60; ++i) w.spawn(1.0f + (f32)(i % 8), 1.0f + (f32)(i / 8));
  w.clients[0].down.lag = w.clients[0].up.lag = 0;
  w.buffer = 320;
  w.view(0, 5.0f, 5.0f, 8.0f);
  NetServerConnection* c = &w.server->connections[w.clients[0].row];
  std::vector<u32> cursors;
  u32 t = 0;
  for (; t < 40 && (t < 2 || w.mismatch(0) != ""); ++t) {
    w.step(1);
    const NetSubscriptionList* l = c->subscriptions;
    if (l && l->count) cursors.push_back(l->items[0].cursor);
  }
  EXPECT_EQ(w.mismatch(0), "");
  // Several stretches, each starting where the previous one stopped.
  ASSERT_GE(cursors.size(), 3u);
  EXPECT_GT(t, 3u);
  u32 moves = 0;
  for (u32 i = 1; i < cursors.size(); ++i) moves += cursors[i] != cursors[i - 1];
  EXPECT_GE(moves, 2u);
  w.read_all_with_python();
}

TEST(NetPageSnapshots, ATileLevelChangeSupersedesTheSubscriptionsAndTheClientFollows) {
  PageWorld w(1);
  // Ghosts in a crowd first, then spread thinly: the occupancy asks for larger tiles.
  std::vector<u64> es;
  for (u32 i = 0; i < 120; ++i) es.push_back(w.spawn(30.0f + (f32)(i % 12), 30.0f + (f32)(i / 12)));
  w.clients[0].down.lag = w.clients[0].up.lag = 0;
  w.view(0, 40.0f, 40.0f, 50.0f);
  u32 first_level = 0xFF, changes = 0, superseded = 0;
  for (u32 t = 0; t < 260; ++t) {
    if (t == 10)
      for (u32 i = 0; i < es.size(); ++i) w.place(es[i], 1.0f + (f32)(w.rng() % 150), 1.0f + (f32)(w.rng() % 150), 3);
    w.step(1);
    u32 level = w.server->tile_state->level;
    if (first_level == 0xFF) first_level = level;
    changes += level != first_level;
    first_level = level;
    const NetSubscriptionList* l = w.server->connections[w.clients[0].row].subscriptions;
    for (u32 i = 0; i < l->count; ++i) superseded += l->items[i].state == NET_SUB_SUPERSEDED;
  }
  for (u32 t = 0; t < 20 && w.mismatch(0) != ""; ++t) w.step(1);
  EXPECT_GE(changes, 1u);
  EXPECT_GT(superseded, 0u);
  EXPECT_EQ(w.mismatch(0), "");
  // The superseded subscriptions were dropped once their removals were known.
  const NetSubscriptionList* l = w.server->connections[w.clients[0].row].subscriptions;
  for (u32 i = 0; i < l->count; ++i) {
    EXPECT_NE(l->items[i].state, NET_SUB_SUPERSEDED) << i;
    EXPECT_EQ(net_tile_level(net_subscription_tile(&l->items[i])), w.server->tile_state->level) << i;
  }
  EXPECT_EQ(w.clients[0].client->generation, 0u);
}

TEST(NetPageSnapshots, AGhostGivenUpByItsOwnerIsHandedToItsPageAndKeepsItsEntity) {
  PageWorld w(1);
  u32 row = w.clients[0].row;
  for (u32 i = 0; i < 12; ++i) w.spawn(1.0f + (f32)i, 4.0f);
  u64 owned = w.spawn(6.0f, 6.0f, row + 1);
  w.clients[0].down.lag = w.clients[0].up.lag = 0;
  w.view(0, 5.0f, 5.0f, 12.0f);
  for (u32 t = 0; t < 6; ++t) w.step(1);
  ASSERT_EQ(w.mismatch(0), "");
  const NetcodeClient* cl = w.clients[0].client;
  const NetServerConnection* sc = &w.server->connections[row];
  u32 g = w.index(owned);
  ASSERT_NE(net_server_find_entry(sc, g), NET_RELEVANT_END);
  u64 entity = cl->mirror[g].entity;
  // The owner lets go: the entry leaves the connection's list and the page carries the ghost.
  NetGhost ng = *(const NetGhost*)ecs_get(w.sw, owned, w.server->ghost_id);
  ng.owner = 0;
  ecs_set(w.sw, owned, w.server->ghost_id, &ng);
  for (u32 t = 0; t < 8; ++t) {
    w.mutate(3);
    w.step(1);
  }
  EXPECT_EQ(net_server_find_entry(sc, g), NET_RELEVANT_END);
  EXPECT_EQ(sc->ghost_count, 0u);
  EXPECT_EQ(w.mismatch(0), "");
  EXPECT_TRUE(cl->mirror[g].in_use);
  EXPECT_FALSE(cl->mirror[g].owned);
  EXPECT_EQ(cl->mirror[g].entity, entity);
  EXPECT_EQ(cl->generation, 0u);
  w.read_all_with_python();
}

TEST(NetPageSnapshots, MessagesAreTheSameWithAndWithoutTheEncodingCaches) {
  // Three connections share one walking view, three walk their own ways, two of them over lossy
  // links: every message of the server with the caches (and the lanes' recent pages and page
  // runs) equals the one written by the server that encodes everything for each connection.
  for (u32 lanes : {1u, 4u}) {
    PageWorld with(6), without(6);
    net_page_cache_free(without.server->page_cache, &without.heap.alloc);
    without.server->page_cache = nullptr;
    for (PageWorld* w : {&with, &without}) {
      for (u32 i = 0; i < 300; ++i) w->spawn(1.0f + (f32)(w->rng() % 158), 1.0f + (f32)(w->rng() % 158));
      w->clients[4].down.loss = w->clients[5].up.loss = 200000;
      w->clients[5].down.reorder = 300000;
    }
    for (u32 t = 0; t < 80; ++t) {
      for (PageWorld* w : {&with, &without}) {
        f32 a = 0.05f * (f32)t;
        for (u32 c = 0; c < 3; ++c) w->view(c, 80.0f + 30.0f * cosf(a), 80.0f + 30.0f * sinf(a), 35.0f);
        for (u32 c = 3; c < 6; ++c)
          w->view(c, 20.0f + 25.0f * (f32)(c - 3) + 0.8f * (f32)t, 140.0f - 0.9f * (f32)t, 30.0f + 5.0f * (f32)(c - 3));
        w->mutate(25);
        w->step(lanes);
      }
      ASSERT_EQ(with.lines.size(), without.lines.size()) << "lanes " << lanes << " tick " << t;
      ASSERT_TRUE(with.lines == without.lines) << "lanes " << lanes << " tick " << t << ": first difference at "
                                               << std::mismatch(with.lines.begin(), with.lines.end(), without.lines.begin()).first - with.lines.begin();
    }
    u64 reused = 0, uncached = 0;
    for (u32 c = 0; c < 6; ++c) {
      reused += with.server->connections[with.clients[c].row].reused;
      uncached += without.server->connections[without.clients[c].row].uncached;
    }
    EXPECT_GT(reused, 0u);
    EXPECT_GT(uncached, 0u);
    if (lanes == 1) with.read_all_with_python();
  }
}
