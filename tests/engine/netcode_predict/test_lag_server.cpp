// Lag compensation inside a running server. A client's view records travel in its command
// packets over a quiet and over a lossy link (loss, jitter, reordering) and the server judges each
// command tick as the client showed it; hostile view claims (a shown tick in the future, a view
// far in the past) are substituted or clamped so that no rewind reaches behind the window; the
// lag grid built by the server's own gathers on 1 and 4 lanes answers shots at where a moving
// target was, equal to a brute-force rewind over the kept gathers; a dead target's box stays while
// its history lasts, its index not given out again meanwhile; and a shot hits only ghosts that
// existed in the view it was aimed in.
#include <gtest/gtest.h>

#include <map>
#include <math.h>
#include <random>
#include <set>

#include "../netcode/net_test_util.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "lib/codec/codec_bits.h"

namespace {

// Whole messages lost, delayed by whole ticks with jitter and reordered.
struct Link {
  u32 loss = 0, reorder = 0;  // millionths
  u32 lag = 1, jitter = 0;    // ticks
  std::mt19937 rng{5};
  std::multimap<u32, std::vector<u8>> queue;
  bool chance(u32 ppm) { return ppm && rng() % 1000000u < ppm; }
  void offer(u32 now, const u8* bytes, u32 n) {
    if (chance(loss)) return;
    u32 due = now + lag + (jitter ? rng() % (jitter + 1) : 0) + (chance(reorder) ? 2 : 0);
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

constexpr u32 kTargets = 40;

struct LagWorld {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* sw;
  EcsWorld* cw = nullptr;
  NetcodeServer* server = nullptr;
  NetcodeClient* client = nullptr;
  u32 row = 0, tick = 0, lanes = 1;
  u64 pos_id, prop_id;
  std::vector<u64> targets;
  // Per ghost index, its position at each gather tick.
  std::map<u32, std::map<u32, std::array<f32, 3>>> trail;
  // The client's view record of every command tick it sent.
  std::map<u32, NetClientView> sent;
  Link down, up;

  explicit LagWorld(bool with_client, u32 max_ghosts = 256) {
    net_test_enter_lane();
    sw = ecs_world_create();
    NetComponentDesc* pos = types.desc("LagPos", 0x5101, "rrr", 3);
    NetGhostType* target = types.type("target", {pos});
    target->positioned = 1;
    target->lag_compensated = 1;
    types.type("prop", {types.desc("LagProp", 0x5102, "i", 1)});
    NetcodeServerDesc sd{};
    sd.world = sw;
    sd.registry = types.reg();
    sd.alloc = &heap.alloc;
    sd.max_ghosts = max_ghosts;
    sd.max_connections = 2;
    sd.play_space[3] = sd.play_space[4] = sd.play_space[5] = 256.0f;
    server = netcode_server_create(&sd);
    pos_id = ecs_component_register(sw, 12, 4, "LagPos");
    prop_id = ecs_component_register(sw, 4, 4, "LagProp");
    row = netcode_server_accept(server);
    u8 hello[NET_HELLO_SIZE];
    net_hello_write(hello, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, hello, sizeof hello), 0u);
    if (with_client) {
      cw = ecs_world_create();
      NetcodeClientDesc cd{};
      cd.world = cw;
      cd.registry = types.reg();
      cd.alloc = &heap.alloc;
      cd.max_ghosts = max_ghosts;
      client = netcode_client_create(&cd);
    }
  }
  ~LagWorld() {
    if (client) netcode_client_free(client);
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(sw);
    if (cw) ecs_world_destroy(cw);
  }
  std::array<f32, 3> place_of(u32 i, u32 t) const {
    // Each target circles at its own speed around its own centre; every fourth stands still.
    f32 cx = 20.0f + (f32)(i % 8) * 28.0f, cy = 20.0f + (f32)(i / 8) * 40.0f, cz = 64.0f;
    if (i % 4 == 3) return {cx, cy, cz};
    f32 a = (f32)t * (0.02f + 0.004f * (f32)i);
    return {cx + 6.0f * cosf(a), cy + 6.0f * sinf(a), cz};
  }
  void spawn_targets() {
    for (u32 i = 0; i < kTargets; ++i) {
      u64 e = ecs_entity_new(sw);
      NetGhost g{0, 0, 0, 0};
      ecs_set(sw, e, server->ghost_id, &g);
      auto p = place_of(i, 0);
      ecs_set(sw, e, pos_id, p.data());
      targets.push_back(e);
    }
  }
  u32 index_of(u64 e) const { return ((const NetGhost*)ecs_get(sw, e, server->ghost_id))->index; }
  // One server tick: inputs scheduled, targets moved, gathered on `lanes` lanes; then the snapshot
  // over the down link, the client's frame and its command packet over the up link.
  void step() {
    ++tick;
    netcode_server_schedule_inputs(server, tick);
    for (u32 i = 0; i < targets.size(); ++i) {
      if (!ecs_is_alive(sw, targets[i])) continue;
      auto p = place_of(i, tick);
      ecs_set(sw, targets[i], pos_id, p.data());
    }
    netcode_server_gather(server, tick);
    if (lanes == 1) {
      netcode_server_run_phases(server, 0, 1, nullptr);
    } else {
      grid_run_lanes(lanes, [&](u32 lane) { netcode_server_run_phases(server, lane, lanes, nullptr); });
      net_test_enter_lane();
    }
    ecs_tick_advance(sw);
    for (u32 i = 0; i < targets.size(); ++i) {
      if (!ecs_is_alive(sw, targets[i])) continue;
      u32 g = index_of(targets[i]);
      if (g) trail[g][tick] = place_of(i, tick);
    }
    if (!client) return;
    std::vector<u8> buf(65536);
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), (u32)buf.size());
    if (n) down.offer(tick, buf.data(), n);
    for (auto& m : down.take(tick)) netcode_client_on_message(client, m.data(), (u32)m.size());
    client->frame_dt = 1.0f / 60.0f;
    client->now_us += 16667;
    netcode_client_run_phases(client, 0, 1);
    u8 packet[1200];
    u32 k = netcode_client_write_commands(client, packet, sizeof packet);
    if (k && client->last_command_tick) {
      u32 K = client->last_command_tick;
      sent[K] = client->view_ring[K % NET_CLIENT_VIEW_RING];
    }
    if (k) up.offer(tick, packet, k);
    for (auto& m : up.take(tick)) netcode_server_on_message(server, row, m.data(), (u32)m.size());
  }
};

// The deepest rewind a query may give, from the gather at which the view arrived: the window plus
// one interpolation span.
u32 deepest(const NetLagCompensation* lag) { return lag->window + lag->longest_span; }

TEST(NetLagServer, TheServerJudgesEachCommandTickAsTheClientShowedIt) {
  for (bool lossy : {false, true}) {
    LagWorld w(true);
    ASSERT_NE(w.server->lag, nullptr);
    w.spawn_targets();
    if (lossy) {
      for (Link* l : {&w.down, &w.up}) l->loss = 200000, l->jitter = 3, l->reorder = 100000;
    }
    for (u32 i = 0; i < 240; ++i) w.step();
    const NetLagCompensation* lag = w.server->lag;
    const NetLagView* ring = lag->connections[w.row].views;
    u32 judged = 0, own = 0;
    u32 newest = w.sent.rbegin()->first;
    for (auto& [K, first] : w.sent) {
      // The client samples a command tick again while it stays current and sends the record again
      // with the next tick's packet: its ring holds what went last. The newest two may not have
      // arrived yet.
      const NetClientView& v = w.client->view_ring[K % NET_CLIENT_VIEW_RING];
      if (first.ack_tick == 0 || v.tick != K || net_tick_diff(newest, K) > 40 || net_tick_diff(newest, K) < 2) continue;
      NetLagQuery q = net_lag_query(lag, w.row, K);
      const NetLagView* found = net_tick_ring_find(ring, K);
      // Every recent command tick is judged, never deeper than the window allows from the gather
      // at which its view arrived.
      ASSERT_NE(q.outcome, (u32)NET_LAG_UNKNOWN) << K;
      ASSERT_NE(found, nullptr);
      EXPECT_LE(net_tick_diff(found->gather_tick, q.rewind_tick), (i32)deepest(lag)) << K;
      EXPECT_LE(net_tick_diff(q.rewind_tick, w.server->gather_tick), 0) << K;
      judged++;
      if (!found || found->input_tick != K) {
        EXPECT_TRUE(lossy) << "the record of " << K << " never arrived on a quiet link";
        continue;
      }
      // The record the client sent for K arrived: the server saw what the client showed.
      own++;
      EXPECT_EQ(found->shown_tick, v.ack_tick) << K;
      EXPECT_EQ(found->from_tick, v.interp_tick) << K;
      EXPECT_EQ(found->fraction, v.fraction) << K;
      if (!lossy) {
        EXPECT_EQ(q.outcome, (u32)NET_LAG_AS_SEEN) << K;
        EXPECT_EQ(q.rewind_tick, v.interp_tick) << K;
        EXPECT_EQ(q.fraction, (f32)v.fraction / 65536.0f) << K;
      }
    }
    EXPECT_GE(judged, 30u);
    EXPECT_GT(own, lossy ? judged / 2 : judged - 1);
    // Each simulated tick kept the rewind its command asked for.
    for (u32 t = w.tick - 30; t <= w.tick; ++t) {
      const NetLagTickView* tv = net_lag_tick_view(lag, w.row, t);
      ASSERT_NE(tv, nullptr) << t;
      const NetLagView* found = net_tick_ring_find(ring, t);
      if (tv->rewind_tick) { EXPECT_LE(net_tick_diff(found->gather_tick, tv->rewind_tick), (i32)deepest(lag)) << t; }
    }
    if (!lossy) {
      const NetLagTickView* tv = net_lag_tick_view(lag, w.row, w.tick);
      NetLagQuery q = net_lag_query(lag, w.row, w.tick);
      EXPECT_EQ(tv->rewind_tick, q.rewind_tick);
    }
  }
}

// Command packets of a hostile client: view records with chosen shown and older ticks.
u32 hostile_packet(u8* out, u32 capacity, u32 command_tick, u32 ack_tick, const std::vector<NetViewRecord>& views) {
  BitWriter w;
  bit_writer_init(&w, out, capacity);
  NetCommandHeader h{};
  h.tick = command_tick;
  h.final = 1;
  h.ack_tick = ack_tick;
  net_command_header_write(&w, &h);
  net_command_views_write(&w, views.data(), (u32)views.size(), command_tick, ack_tick);
  net_command_inputs_write(&w, nullptr, 0, command_tick);
  return bit_writer_finish(&w);
}

TEST(NetLagServer, HostileViewClaimsAreSubstitutedOrClampedToTheWindow) {
  LagWorld w(false);
  w.spawn_targets();
  for (u32 i = 0; i < 100; ++i) w.step();
  const NetLagCompensation* lag = w.server->lag;
  ASSERT_EQ(lag->window, 17u);
  std::mt19937 rng(3);
  u32 counts[4] = {};
  for (u32 k = 0; k < 400; ++k) {
    u32 g = w.server->gather_tick;
    u32 K = g + 1;  // the tick the server simulates next
    i32 shown = (i32)(rng() % 120) - 80;  // from far in the past to beyond the gather tick
    i32 span = (i32)(rng() % 30) - 5;     // the older tick, sometimes newer than the shown one
    u32 S = net_tick_add(g, shown), R = net_tick_add(S, -span);
    u16 fraction = (u16)(rng() % 3 == 0 ? 0 : rng());
    u8 p[256];
    u32 n = hostile_packet(p, sizeof p, K, g, {NetViewRecord{K, S, R, fraction}});
    EXPECT_EQ(netcode_server_on_message(w.server, w.row, p, n), 0u);
    NetLagQuery q = net_lag_query(lag, w.row, K);
    ASSERT_NE(q.outcome, (u32)NET_LAG_UNKNOWN);
    counts[q.outcome]++;
    // No claim rewinds behind the window (and the interpolation span the client may show) from
    // the gather at which it arrived, nor looks past what the server had gathered.
    EXPECT_LE(net_tick_diff(g, q.rewind_tick), (i32)deepest(lag)) << shown << " " << span;
    EXPECT_LE(net_tick_diff(q.rewind_tick, g), 0) << shown << " " << span;
    if (shown > 0) {
      // A shown tick the server never sent is replaced by the default interpolation delay.
      EXPECT_EQ(q.outcome, (u32)NET_LAG_SUBSTITUTED);
      EXPECT_EQ(q.shown_tick, g);
      EXPECT_EQ(q.rewind_tick, net_tick_add(g, -2));
      EXPECT_EQ(q.fraction, 0.0f);
    }
    if (shown < -(i32)lag->window - 1) { EXPECT_EQ(q.outcome, (u32)NET_LAG_CLAMPED) << shown; }
    w.step();  // the server moves on; the next claim is a newer command tick
  }
  EXPECT_GT(counts[NET_LAG_AS_SEEN], 0u);
  EXPECT_GT(counts[NET_LAG_SUBSTITUTED], 0u);
  EXPECT_GT(counts[NET_LAG_CLAMPED], 0u);
  // More than 32 records drop the packet: nothing of it is stored.
  u32 K = w.server->gather_tick + 1;
  std::vector<NetViewRecord> many;
  for (u32 i = 0; i < 33; ++i) many.push_back(NetViewRecord{K - i, w.server->gather_tick - 1, w.server->gather_tick - 3, 0});
  u8 p[1024];
  u32 n = hostile_packet(p, sizeof p, K, w.server->gather_tick - 1, many);
  netcode_server_on_message(w.server, w.row, p, n);
  const NetLagView* own = &lag->connections[w.row].views[K % NET_LAG_VIEW_RING];
  EXPECT_NE(own->input_tick, K);
}

std::set<u32> hits_of(const NetcodeServer* s, u32 row, u32 tick, const NetLagShape& shape) {
  std::vector<NetLagHit> hits(s->max_ghosts);
  NetLagQuery q;
  u32 n = netcode_server_lag_query(s->lag, row, tick, &shape, hits.data(), (u32)hits.size(), &q);
  std::set<u32> out;
  for (u32 i = 0; i < n; ++i) out.insert(hits[i].ghost);
  EXPECT_EQ(out.size(), n);
  return out;
}

TEST(NetLagServer, ShotsAtWhereTargetsWereHitThemOnOneAndFourLanes) {
  std::vector<std::vector<std::set<u32>>> answers;
  for (u32 lanes : {1u, 4u}) {
    LagWorld w(false);
    w.spawn_targets();
    for (u32 i = 0; i < 120; ++i) {
      w.lanes = i >= 112 ? lanes : 1;  // the last gathers on the lanes under test (threads are dear)
      w.step();
    }
    const NetLagCompensation* lag = w.server->lag;
    ASSERT_TRUE(lag->grid_built);
    std::vector<std::set<u32>> got;
    // Every target, shot at where it stood 1 to 60 gathers ago, is among the hits.
    for (u32 i = 0; i < kTargets; ++i) {
      u32 g = w.index_of(w.targets[i]);
      ASSERT_NE(g, 0u);
      for (u32 back : {1u, 17u, 40u, 60u}) {
        auto p = w.trail[g][w.tick - back];
        NetLagShape box{};
        box.kind = NET_LAG_BOX;
        for (u32 a = 0; a < 3; ++a) box.a[a] = p[a], box.b[a] = 0.05f;
        std::set<u32> hits = hits_of(w.server, w.row, w.tick, box);
        EXPECT_TRUE(hits.count(g)) << i << " " << back;
        got.push_back(hits);
        NetLagShape ray{};
        ray.kind = NET_LAG_RAY;
        ray.a[0] = p[0], ray.a[1] = p[1], ray.a[2] = 0.0f;
        ray.b[2] = 1.0f;
        ray.length = 200.0f;
        std::set<u32> along = hits_of(w.server, w.row, w.tick, ray);
        EXPECT_TRUE(along.count(g)) << i << " " << back;
        got.push_back(along);
      }
    }
    // The grid's answers equal a brute-force rewind: each ghost's box over its kept gathers.
    std::mt19937 rng(9);
    for (u32 k = 0; k < 60; ++k) {
      NetLagShape box{};
      box.kind = NET_LAG_BOX;
      for (u32 a = 0; a < 3; ++a) box.a[a] = (f32)(rng() % 256), box.b[a] = 1.0f + (f32)(rng() % 12);
      box.a[2] = 60.0f + (f32)(rng() % 8);
      std::set<u32> scan;
      for (auto& [g, at] : w.trail) {
        f32 mn[3] = {1e9f, 1e9f, 1e9f}, mx[3] = {-1e9f, -1e9f, -1e9f}, move = 0.0f;
        const std::array<f32, 3>* last = nullptr;
        u32 counter0 = w.server->gather_counter - w.tick;  // the counter before the first gather
        u32 oldest_bucket = (w.server->gather_counter / 16 + 1) - 4;
        for (auto& [t, p] : at) {
          if ((counter0 + t) / 16 + 1 < oldest_bucket) {
            last = &p;
            continue;
          }
          for (u32 a = 0; a < 3; ++a) mn[a] = fminf(mn[a], p[a]), mx[a] = fmaxf(mx[a], p[a]);
          if (last) {
            f32 dx = p[0] - (*last)[0], dy = p[1] - (*last)[1], dz = p[2] - (*last)[2];
            move = fmaxf(move, sqrtf(dx * dx + dy * dy + dz * dz));
          }
          last = &p;
        }
        bool hit = true;
        for (u32 a = 0; a < 3; ++a) {
          f32 c = (mn[a] + mx[a]) * 0.5f, h = (mx[a] - mn[a]) * 0.5f + 21.0f * move + 0.001f;
          hit = hit && fabsf(box.a[a] - c) <= box.b[a] + h;
        }
        if (hit) scan.insert(g);
      }
      std::set<u32> hits = hits_of(w.server, w.row, w.tick, box);
      EXPECT_EQ(hits, scan) << k;
      got.push_back(hits);
    }
    answers.push_back(got);
  }
  EXPECT_EQ(answers[0], answers[1]);
}

TEST(NetLagServer, ADeadTargetsBoxStaysWhileItsHistoryLastsAndItsIndexWaits) {
  LagWorld w(false);
  w.spawn_targets();
  for (u32 i = 0; i < 20; ++i) w.step();
  u32 victim = 3;  // one standing still
  u32 g = w.index_of(w.targets[victim]);
  ecs_entity_destroy(w.sw, w.targets[victim]);
  u32 hittable = 0;
  bool taken = false;
  for (u32 steps = 0; steps < 120 && !taken; ++steps) {
    // A new ghost every tick: none may take the dead target's index while its box is kept.
    u64 e = ecs_entity_new(w.sw);
    NetGhost ng{1, 0, 0, 0};
    ecs_set(w.sw, e, w.server->ghost_id, &ng);
    u32 word = steps;
    ecs_set(w.sw, e, w.prop_id, &word);
    w.step();
    // Its box stays in the lag grid for views that reach back to it.
    const SpatialGrid* grid = &w.server->lag->grid;
    bool hit = false;
    for (u32 i = 0; i < grid->entry_count; ++i) hit = hit || grid->entries[i].id == g;
    taken = w.index_of(e) == g;
    EXPECT_NE(hit, taken) << steps;  // the index is given out at the first gather it is not kept
    hittable += hit;
  }
  EXPECT_TRUE(taken);
  // Hittable from its death through at least 64 gathers (its buckets of 16 within the last five).
  EXPECT_GE(hittable, 64u);
  EXPECT_LE(hittable, 80u);
}

}  // namespace

namespace {

TEST(NetLagServer, OnlyGhostsThatExistedInTheViewAreHit) {
  LagWorld w(false);
  w.spawn_targets();
  for (u32 i = 0; i < 30; ++i) w.step();
  // At tick 31 a new target appears and a standing one dies.
  u64 e = ecs_entity_new(w.sw);
  NetGhost ng{0, 0, 0, 0};
  ecs_set(w.sw, e, w.server->ghost_id, &ng);
  auto born_at = w.place_of(kTargets, 31);
  ecs_set(w.sw, e, w.pos_id, born_at.data());
  w.targets.push_back(e);
  u32 victim = 3;
  u32 dead = w.index_of(w.targets[victim]);
  auto dead_at = w.place_of(victim, 0);
  ecs_entity_destroy(w.sw, w.targets[victim]);
  for (u32 i = 0; i < 10; ++i) w.step();
  u32 born = w.index_of(e);
  ASSERT_NE(born, 0u);
  NetLagShape near_born{}, near_dead{};
  for (u32 a = 0; a < 3; ++a) {
    near_born.a[a] = a == 2 ? born_at[a] : (a == 0 ? 20.0f : 220.0f), near_born.b[a] = 7.0f;
    near_dead.a[a] = dead_at[a], near_dead.b[a] = 0.01f;
  }
  struct Case {
    i32 shown, from;  // the view, relative to tick 31
    bool born_hit, dead_hit;
  } cases[] = {
      {4, 2, true, false},    // both after the change: the newcomer is there, the dead one gone
      {-1, -3, false, true},  // both before it: the reverse
      {0, -2, true, true},    // across it: the newcomer shown, the dead one still in the older tick
  };
  for (const Case& c : cases) {
    u32 g = w.server->gather_tick, K = g + 1;
    u8 p[256];
    u32 n = hostile_packet(p, sizeof p, K, g, {NetViewRecord{K, 31u + c.shown, 31u + c.from, 1000}});
    EXPECT_EQ(netcode_server_on_message(w.server, w.row, p, n), 0u);
    NetLagQuery q = net_lag_query(w.server->lag, w.row, K);
    ASSERT_EQ(q.outcome, (u32)NET_LAG_AS_SEEN);
    EXPECT_EQ(hits_of(w.server, w.row, K, near_born).count(born) != 0, c.born_hit) << c.shown;
    EXPECT_EQ(hits_of(w.server, w.row, K, near_dead).count(dead) != 0, c.dead_hit) << c.shown;
    w.step();
  }
  // Without a view for the tick, the latest gather stands: the newcomer is hit, the dead one not.
  u32 unknown = w.server->gather_tick + 200;
  EXPECT_TRUE(hits_of(w.server, w.row, unknown, near_born).count(born));
  EXPECT_FALSE(hits_of(w.server, w.row, unknown, near_dead).count(dead));
}

}  // namespace

namespace {

TEST(NetLagServer, EachTargetKeepsTheNewestSnapshotThatReachedTheClient) {
  LagWorld w(true);
  w.spawn_targets();
  std::vector<u64> props;
  for (u32 i = 0; i < 3; ++i) {
    u64 e = ecs_entity_new(w.sw);
    NetGhost ng{1, 0, 0, 0};
    ecs_set(w.sw, e, w.server->ghost_id, &ng);
    ecs_set(w.sw, e, w.prop_id, &i);
    props.push_back(e);
  }
  for (u32 i = 0; i < 60; ++i) w.step();
  const NetServerConnection* c = &w.server->connections[w.row];
  auto shown = [&](u64 e) { return net_lag_shown_tick(w.server, w.row, w.index_of(e)); };
  std::vector<u32> before;
  for (u32 i = 0; i < kTargets; ++i) {
    u32 t = shown(w.targets[i]);
    EXPECT_NE(t, 0u) << i;
    EXPECT_LE(net_tick_diff(t, c->newest_ack), 0) << i;
    if (i % 4 != 3) { EXPECT_LE(net_tick_diff(c->newest_ack, t), 3) << i; }  // moving: in every snapshot
    before.push_back(t);
  }
  for (u64 e : props) EXPECT_EQ(shown(e), 0u);  // not lag-compensated
  // With the client's packets lost the server learns of no delivery: nothing moves past what was
  // acknowledged already.
  w.up.loss = 1000000;
  for (u32 i = 0; i < 3; ++i) w.step();  // the packets already on their way arrive
  u32 acked = c->newest_ack;
  for (u32 i = 0; i < kTargets; ++i) before[i] = shown(w.targets[i]);
  for (u32 i = 0; i < 20; ++i) w.step();
  EXPECT_EQ(c->newest_ack, acked);
  for (u32 i = 0; i < kTargets; ++i) {
    EXPECT_EQ(shown(w.targets[i]), before[i]) << i;
    EXPECT_LE(net_tick_diff(before[i], acked), 0) << i;
  }
  w.up.loss = 0;
  for (u32 i = 0; i < 10; ++i) w.step();
  for (u32 i = 0; i < kTargets; ++i)
    if (i % 4 != 3) { EXPECT_GT(net_tick_diff(shown(w.targets[i]), before[i]), 20) << i; }
}

}  // namespace
