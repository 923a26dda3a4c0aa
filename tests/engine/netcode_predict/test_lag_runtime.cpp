// Lag compensation end to end: a dedicated server runtime with lag-compensated targets and a
// client runtime joined over loopback UDP through the simulated network (a fifth of the datagrams
// lost and a tenth doubled, both ways). The client's command packets carry its view records; the server keeps a
// rewind for every simulated tick, judges most from them, and no judged rewind reaches behind
// the window from the gather at which its view arrived.
#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "../netcode/net_test_util.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_internal.h"
#include "os/lanes/os_lanes.h"

namespace {

struct LagMatch {
  CountingHeap heap;
  NetTestTypes types;
  std::vector<EcsWorld*> worlds;
  NetcodeRuntime* server = nullptr;
  NetcodeRuntime* client = nullptr;
  EcsWorld* sw = nullptr;
  u64 pos_id = 0;
  std::vector<u64> targets;

  LagMatch() {
    NetComponentDesc* pos = types.desc("RlPos", 0x9b01, "rrr", 3);
    NetGhostType* t = types.type("target", {pos});
    t->positioned = 1;
    t->lag_compensated = 1;
  }
  ~LagMatch() {
    if (client) netcode_close(client);
    if (server) netcode_close(server);
    for (EcsWorld* w : worlds) ecs_world_destroy(w);
  }
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585255ull;
    d.server_desc.max_ghosts = 128;
    d.server_desc.max_connections = 4;
    d.server_desc.play_space[3] = d.server_desc.play_space[4] = d.server_desc.play_space[5] = 128.0f;
    return d;
  }
  void start() {
    sw = ecs_world_create();
    worlds.push_back(sw);
    worlds.push_back(ecs_world_create());
    NetcodeDesc d = desc(NETCODE_SERVER, sw);
    d.server.bind_address = "127.0.0.1";
    server = netcode_init(&d);
  }
  void join() {
    pos_id = ecs_component_register(sw, 12, 4, "RlPos");
    u64 ghost_id = ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost");
    for (u32 i = 0; i < 20; ++i) {
      u64 e = ecs_entity_new(sw);
      NetGhost gh{0, 0, 0, 0};
      ecs_set(sw, e, ghost_id, &gh);
      f32 p[3] = {10.0f + 5.0f * (f32)i, 64.0f, 64.0f};
      ecs_set(sw, e, pos_id, p);
      targets.push_back(e);
    }
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 11;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    NetcodeDesc cd = desc(NETCODE_CLIENT, worlds[1]);
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    cd.client.network_sim = 1;
    client = netcode_init(&cd);
  }
  void step(u32 frame) {
    for (u32 i = 0; i < targets.size(); ++i) {
      f32* p = (f32*)ecs_get(sw, targets[i], pos_id);
      p[1] = 64.0f + 8.0f * sinf((f32)frame * 0.05f + (f32)i);
      ecs_modified(sw, targets[i], pos_id);
    }
  }
  void frame() {
    for (NetcodeRuntime* rt : {server, client}) {
      if (!rt) continue;
      netcode_begin_frame(rt, 1.0f / 60.0f);
      netcode_run_list(rt, 0, 0, 1);
      netcode_update(rt);
      netcode_run_list(rt, 1, 0, 1);
    }
  }
  u32 row() const {
    for (u32 r = 0; r < server->server->max_connections; ++r)
      if (server->server->connections[r].in_use && server->server->connections[r].admitted) return r;
    return NET_SERVER_NO_ROW;
  }
};

TEST(NetLagRuntime, ViewsThroughASimulatedLossyNetworkJudgeEverySimulatedTick) {
  LagMatch m;
  net_test_enter_lane();
  m.start();
  ASSERT_NE(m.server, nullptr);
  ASSERT_NE(m.server->server->lag, nullptr);
  m.frame();
  m.join();
  ASSERT_NE(m.client, nullptr);
  NetSim sim{};
  u32 conn = 0;
  // Loss and duplicates only: delays in milliseconds would be many frames here, where frames run as
  // fast as the machine allows (jitter and reordering in ticks are the in-process link's tests).
  ASSERT_TRUE(net_sim_parse("loss=20,dup=10", &conn, &sim));
  u32 frames = 0;
  // Joined and receiving first, then the lossy stretch.
  for (; frames < 3000 && !(m.row() != NET_SERVER_NO_ROW && m.client->client && m.client->client->ack_tick); ++frames) {
    m.step(frames);
    m.frame();
  }
  ASSERT_NE(m.row(), NET_SERVER_NO_ROW);
  netcode_set_sim(m.server, NETCODE_NONE, &sim);
  netcode_set_sim(m.client, NETCODE_NONE, &sim);
  for (u32 i = 0; i < 600; ++i, ++frames) {
    m.step(frames);
    m.frame();
  }
  // Frames run faster than the clock here, so a link paced in real time (a congestion window waiting
  // for acknowledgements, the send budget) falls behind the ticks and the client's views with it:
  // the judged ticks come from a stretch of frames paced at the tick rate that the link served
  // (still lossy), longer than the 120 ticks read back, once the client's views have caught up with
  // the newest ticks: on a loaded machine the pacing slips and the views its commands carry can
  // trail the server by more than the 20 newest ticks left out below.
  auto caught_up = [&m] {
    const NetcodeServer* s = m.server->server;
    for (u32 back = 0; back < 20; ++back)
      if (net_tick_ring_find(s->lag->connections[m.row()].views, net_tick_add(s->input_tick, -(i32)back))) return true;
    return false;
  };
  NetcodeStats st{};
  for (u32 calm = 0, extra = 0; (calm < 130 || !caught_up()) && extra < 6000; ++extra, ++frames) {
    const u64 starved = netcode_stats(&st, m.server)->starved;
    m.step(frames);
    m.frame();
    usleep(16667);
    calm = netcode_stats(&st, m.server)->starved == starved ? calm + 1 : 0;
  }
  const NetcodeServer* s = m.server->server;
  const NetLagCompensation* lag = s->lag;
  u32 row = m.row();
  u32 judged = 0, as_seen = 0, ticks = 0;
  for (u32 back = 0; back < 120; ++back) {
    u32 t = net_tick_add(s->input_tick, -(i32)back);
    const NetLagTickView* tv = net_lag_tick_view(lag, row, t);
    ASSERT_NE(tv, nullptr) << t;  // every simulated tick keeps its rewind
    ticks++;
    // The newest commands may still be on their way; views older than 64 ticks are gone.
    if (back < 20 || back >= 60) continue;
    NetLagQuery q = net_lag_query(lag, row, t);
    if (q.outcome == NET_LAG_UNKNOWN) continue;
    judged++;
    as_seen += q.outcome == NET_LAG_AS_SEEN;
    const NetLagView* found = net_tick_ring_find(lag->connections[row].views, t);
    ASSERT_NE(found, nullptr);
    EXPECT_LE(net_tick_diff(found->gather_tick, q.rewind_tick), (i32)(lag->window + lag->longest_span)) << t;
    // A view the client could have shown is taken as it was seen (or moved to the window's edge);
    // one it could not is replaced. Under loss on a loaded machine the snapshots the client
    // interpolates between can lie further apart than the longest span, so how many views are
    // plausible depends on the run; which outcome each one gets does not.
    const u32 S = found->shown_tick, R = found->from_tick, g = found->gather_tick;
    const bool plausible = !(g != 0 && net_tick_diff(S, g) > 0) && net_tick_diff(R, S) <= 0 &&
                           net_tick_diff(S, R) <= (i32)lag->longest_span && !(S == R && found->fraction != 0);
    if (plausible)
      EXPECT_NE(q.outcome, (u32)NET_LAG_SUBSTITUTED) << t;
    else
      EXPECT_NE(q.outcome, (u32)NET_LAG_AS_SEEN) << t;
  }
  EXPECT_EQ(ticks, 120u);
  EXPECT_EQ(judged, 40u);
  EXPECT_GT(as_seen, 0u);
}

}  // namespace
