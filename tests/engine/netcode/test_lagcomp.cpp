// Lag compensation: the window, view records stored and judged (outcomes 0 to 3), movement
// buckets and boxes, large boxes, and the lag grid's query against a brute-force scan. The
// server's gathers are stood in for by writing what a gather leaves (slots, positions, counter).
#include <gtest/gtest.h>

#include <array>
#include <math.h>
#include <set>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

struct LagFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  NetLagCompensation* lag = nullptr;
  u32 row = 0;
  explicit LagFixture(u32 interval = 1, u32 max_ghosts = 512) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("LBody", 0x3001, "rrr", 3);
    NetGhostType* t = types.type("target", {body});
    t->positioned = 1;
    t->lag_compensated = 1;
    types.type("prop", {types.desc("LProp", 0x3002, "i", 1)});
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = max_ghosts;
    desc.max_connections = 4;
    desc.net_interval = interval;
    desc.play_space[3] = desc.play_space[4] = desc.play_space[5] = 256.0f;
    server = netcode_server_create(&desc);
    lag = server->lag;  // the server made it: it has a lag-compensated type
    row = netcode_server_accept(server);
  }
  ~LagFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  void place(u32 g, f32 x, f32 y, f32 z, u32 type = 0) {
    NetGhostSlot* s = &server->slots[g];
    s->state = NET_GHOST_LIVE;
    s->type = type;
    f32* p = server->positions + 3ull * g;
    if (p[0] != x || p[1] != y || p[2] != z) s->change_tick = server->gather_tick + 1;
    p[0] = x, p[1] = y, p[2] = z;
  }
  // What one gather leaves for the lag phases, then those phases on `lanes` lanes.
  void gather(u32 lanes = 1) {
    server->gather_counter++;
    server->gather_tick++;
    if (lanes == 1) {
      net_lag_ids(lag, 0, server->max_ghosts, 0, 1);
      net_lag_grid_input(lag);
      for (u32 ph = 0; ph < 4; ++ph) net_lag_grid_phase(lag, ph, 0, 1);
      return;
    }
    grid_run_lanes(lanes, [&](u32 lane) {
      ThreadContext* ctx = tctx_get();
      u64 r = lane_split_range(lane, lanes, server->max_ghosts);
      net_lag_ids(lag, lane_range_begin(r), lane_range_end(r), lane, lanes);
      lane_sync(ctx);
      if (lane == 0) net_lag_grid_input(lag);
      for (u32 ph = 0; ph < 4; ++ph) {
        lane_sync(ctx);
        net_lag_grid_phase(lag, ph, lane, lanes);
      }
    });
    net_test_enter_lane();
  }
  std::set<u32> query(const NetLagShape& s, u32 tick = 0) {
    std::vector<NetLagHit> hits(server->max_ghosts);
    u32 n = netcode_server_lag_query(lag, row, tick, &s, hits.data(), (u32)hits.size(), nullptr);
    std::set<u32> out;
    for (u32 i = 0; i < n; ++i) out.insert(hits[i].ghost);
    EXPECT_EQ(out.size(), n);  // each ghost once
    return out;
  }
};

NetViewRecord view(u32 input, u32 shown, u32 from, u16 fraction) { return NetViewRecord{input, shown, from, fraction}; }

TEST(NetLag, TheWindowFollowsTheRateAndTheInterpolationSpan) {
  EXPECT_EQ(LagFixture(1).lag->window, 17u);
  EXPECT_EQ(LagFixture(6).lag->window, 14u);
  // Without a lag-compensated type there is nothing.
  CountingHeap heap;
  NetTestTypes types;
  types.type("prop", {types.desc("LProp", 0x3002, "i", 1)});
  net_test_enter_lane();
  EcsWorld* w = ecs_world_create();
  NetcodeServerDesc d{};
  d.world = w;
  d.registry = types.reg();
  d.alloc = &heap.alloc;
  d.max_ghosts = 16;
  NetcodeServer* s = netcode_server_create(&d);
  EXPECT_EQ(s->lag, nullptr);
  netcode_server_free(s);
  ecs_world_destroy(w);
}

TEST(NetLag, ViewRecordsAreStoredUnderTheirTickOrTheScheduledOne) {
  LagFixture fx;
  fx.server->gather_tick = 100;
  // Newest first: 104 and 103 are both older than the scheduled 105; only 104 stands for 105.
  NetViewRecord a[] = {view(104, 102, 101, 0), view(103, 101, 100, 0)};
  net_lag_store_views(fx.lag, fx.row, a, 2, 105);
  const NetLagView* ring = fx.lag->connections[fx.row].views;
  EXPECT_EQ(ring[105 % 64].input_tick, 105u);
  EXPECT_EQ(ring[105 % 64].shown_tick, 102u);
  EXPECT_EQ(ring[103 % 64].shown_tick, 0u);
  EXPECT_EQ(ring[104 % 64].shown_tick, 0u);
  // An older record followed by one newer than the scheduled tick is stored under it too.
  NetViewRecord b[] = {view(110, 108, 107, 0), view(107, 105, 104, 0)};
  net_lag_store_views(fx.lag, fx.row, b, 2, 108);
  EXPECT_EQ(ring[108 % 64].shown_tick, 105u);
  EXPECT_EQ(ring[110 % 64].shown_tick, 108u);
  // The ring finds the newest record not newer than a tick, within 64 ticks.
  EXPECT_EQ(net_tick_ring_find(ring, 109)->input_tick, 108u);
  EXPECT_EQ(net_tick_ring_find(ring, 104), nullptr);
  EXPECT_EQ(net_tick_ring_find(ring, 110 + 64), nullptr);
  // A command packet's records read back from the client's writer.
  u8 bytes[512];
  BitWriter w;
  bit_writer_init(&w, bytes, sizeof bytes);
  NetViewRecord c[] = {view(130, 127, 126, 0x4000), view(129, 126, 125, 0x2000)};
  net_command_views_write(&w, c, 2, 131, 128);
  bit_writer_finish(&w);
  BitReader r;
  bit_reader_init(&r, bytes, sizeof bytes);
  ASSERT_TRUE(net_lag_read_views(fx.lag, fx.row, &r, 128, 131, 0));
  EXPECT_EQ(ring[130 % 64].shown_tick, 127u);
  EXPECT_EQ(ring[129 % 64].from_tick, 125u);
  EXPECT_EQ(ring[129 % 64].fraction, 0x2000u);
  // More than 32 records make the packet malformed.
  bit_writer_init(&w, bytes, sizeof bytes);
  net_v1_write(&w, 33);
  bit_writer_finish(&w);
  bit_reader_init(&r, bytes, sizeof bytes);
  EXPECT_FALSE(net_lag_read_views(fx.lag, fx.row, &r, 128, 131, 0));
}

TEST(NetLag, QueriesJudgeTheViewAndClampToTheWindow) {
  LagFixture fx;
  struct Case {
    NetViewRecord v;
    u32 gather, asked;
    u32 outcome, shown, rewind;
    f32 fraction;
  } cases[] = {
      {view(100, 98, 97, 0x8000), 99, 100, NET_LAG_AS_SEEN, 98, 97, 0.5f},
      {view(100, 101, 100, 0x8000), 99, 100, NET_LAG_SUBSTITUTED, 99, 97, 0.0f},  // shows a tick not yet sent
      {view(100, 98, 99, 0), 99, 100, NET_LAG_SUBSTITUTED, 98, 96, 0.0f},         // R newer than S
      {view(100, 98, 80, 0), 99, 100, NET_LAG_SUBSTITUTED, 98, 96, 0.0f},         // span above 8 intervals
      {view(100, 98, 98, 5), 99, 100, NET_LAG_SUBSTITUTED, 98, 96, 0.0f},         // S = R with a fraction
      {view(100, 70, 69, 0), 99, 100, NET_LAG_CLAMPED, 70, 81, 0.0f},             // 29 deep, window 17
      {view(100, 98, 97, 0), 99, 300, NET_LAG_UNKNOWN, 0, 0, 0.0f},               // nothing within 64 ticks
  };
  for (const Case& k : cases) {
    net_lag_connection_reset(fx.lag, fx.row);
    fx.server->gather_tick = k.gather;
    net_lag_store_views(fx.lag, fx.row, &k.v, 1, 0);
    NetLagQuery q = net_lag_query(fx.lag, fx.row, k.asked);
    EXPECT_EQ(q.outcome, k.outcome) << k.v.shown_tick << " " << k.v.from_tick;
    EXPECT_EQ(q.shown_tick, k.shown);
    EXPECT_EQ(q.rewind_tick, k.rewind);
    EXPECT_FLOAT_EQ(q.fraction, k.fraction);
  }
  // A client claiming views in the future or far in the past never rewinds past the window.
  for (u32 shown : {5000u, 1u, 60u}) {
    net_lag_connection_reset(fx.lag, fx.row);
    fx.server->gather_tick = 200;
    NetViewRecord v = view(200, shown, shown - 1, 0);
    net_lag_store_views(fx.lag, fx.row, &v, 1, 0);
    NetLagQuery q = net_lag_query(fx.lag, fx.row, 200);
    EXPECT_GE(q.outcome, (u32)NET_LAG_SUBSTITUTED) << shown;
    EXPECT_LE(net_tick_diff(200, q.rewind_tick), (i32)(fx.lag->window + 2)) << shown;
    EXPECT_GE(net_tick_diff(200, q.rewind_tick), 0) << shown;
  }
  // The per-tick ring keeps each simulated tick's rewind.
  net_lag_schedule(fx.lag, 201);
  ASSERT_NE(net_lag_tick_view(fx.lag, fx.row, 201), nullptr);
  EXPECT_EQ(net_lag_tick_view(fx.lag, fx.row, 201)->rewind_tick, net_lag_query(fx.lag, fx.row, 201).rewind_tick);
  // A free row knows nothing.
  EXPECT_EQ(net_lag_query(fx.lag, 3, 200).outcome, (u32)NET_LAG_UNKNOWN);
}

TEST(NetLag, BoxesCoverRecentMovementAndLargeOnesStayOutOfTheGrid) {
  LagFixture fx;
  fx.place(1, 10, 10, 10);  // at rest
  fx.place(2, 50, 10, 10);  // moves a tenth of a unit a gather along x
  fx.place(3, 100, 10, 10); // jumps a unit a gather: its margin makes it wider than a cell
  fx.place(4, 200, 10, 10, 1);  // not lag-compensated
  for (u32 i = 0; i < 80; ++i) {
    fx.place(2, 50.0f + 0.125f * (f32)i, 10, 10);
    fx.place(3, 100.0f + (f32)(i % 2), 10, 10);
    fx.gather();
  }
  f32 mn[3], mx[3], movement;
  ASSERT_TRUE(net_lag_bounds(&fx.lag->ghosts[1], fx.server->gather_counter, mn, mx, &movement));
  EXPECT_EQ(movement, 0.0f);
  EXPECT_EQ(mn[0], 10.0f);
  EXPECT_EQ(mx[0], 10.0f);
  // The at-rest ghost's box has half extents 0.001 around its position.
  std::set<u32> at_rest = fx.query(NetLagShape{NET_LAG_BOX, {10.0009f, 10, 10}, {0.0f, 0.0f, 0.0f}, 0});
  EXPECT_EQ(at_rest, std::set<u32>{1});
  EXPECT_TRUE(fx.query(NetLagShape{NET_LAG_BOX, {10.0012f, 10, 10}, {0.0f, 0.0f, 0.0f}, 0}).empty());
  // Large: listed apart, still found.
  EXPECT_EQ(fx.lag->lanes[0].large_count, 1u);
  EXPECT_EQ(fx.lag->large[0], 3u);
  EXPECT_EQ(fx.query(NetLagShape{NET_LAG_RAY, {100, 0, 10}, {0, 1, 0}, 30}), std::set<u32>{3});
  // The moving ghost's box covers the gathers of its recent buckets (at least the last 65).
  ASSERT_TRUE(net_lag_bounds(&fx.lag->ghosts[2], fx.server->gather_counter, mn, mx, &movement));
  EXPECT_LE(mn[0], 50.0f + 0.125f * (80 - 65));
  EXPECT_EQ(mx[0], 50.0f + 0.125f * 79);
  EXPECT_FLOAT_EQ(movement, 0.125f);
  EXPECT_EQ(fx.query(NetLagShape{NET_LAG_BOX, {60, 10, 10}, {0.5f, 0.5f, 0.5f}, 0}), std::set<u32>{2});
  EXPECT_TRUE(fx.query(NetLagShape{NET_LAG_BOX, {200, 10, 10}, {1, 1, 1}, 0}).empty());
  // A dead ghost stays queryable while its buckets are recent, and forgotten when its index is given again.
  // A view from before the death sees it; the latest gather does not.
  fx.server->slots[1].state = NET_GHOST_FREE;
  net_lag_ghost_died(fx.lag, 1);
  u32 died = fx.server->gather_tick;
  fx.gather();
  u32 shot = fx.server->gather_tick + 1;
  NetViewRecord before = view(shot, died, died - 1, 1000);
  net_lag_store_views(fx.lag, fx.row, &before, 1, shot);
  EXPECT_EQ(fx.query(NetLagShape{NET_LAG_BOX, {10, 10, 10}, {0.5f, 0.5f, 0.5f}, 0}, shot), std::set<u32>{1});
  EXPECT_TRUE(fx.query(NetLagShape{NET_LAG_BOX, {10, 10, 10}, {0.5f, 0.5f, 0.5f}, 0}).empty());
  for (u32 i = 0; i < 80; ++i) fx.gather();
  EXPECT_TRUE(fx.query(NetLagShape{NET_LAG_BOX, {10, 10, 10}, {0.5f, 0.5f, 0.5f}, 0}, shot).empty());
  net_lag_forget_ghost(fx.lag, 1);
  EXPECT_EQ(fx.lag->ghosts[1].last_set, 0u);
}

TEST(NetLag, TheGridQueryEqualsABruteForceRewindOverEightyGathers) {
  for (u32 lanes : {1u, 4u}) {
    LagFixture fx(1, 600);
    u64 seed = 12345;
    auto rnd = [&]() {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return (f32)((seed >> 33) % 100000) / 100000.0f;
    };
    const u32 n = 300;
    std::vector<std::vector<std::array<f32, 3>>> trail(n + 1);
    std::vector<std::array<f32, 3>> at(n + 1);
    for (u32 g = 1; g <= n; ++g) at[g] = {rnd() * 250, rnd() * 250, rnd() * 250};
    for (u32 i = 0; i < 80; ++i) {
      for (u32 g = 1; g <= n; ++g) {
        if (g % 3) {
          for (u32 a = 0; a < 3; ++a) at[g][a] += (rnd() - 0.5f) * 0.5f;
        }
        fx.place(g, at[g][0], at[g][1], at[g][2]);
        trail[g].push_back(at[g]);
      }
      fx.gather(i == 79 ? lanes : 1);
    }
    for (u32 q = 0; q < 40; ++q) {
      NetLagShape s{};
      if (q % 2) {
        s.kind = NET_LAG_BOX;
        for (u32 a = 0; a < 3; ++a) s.a[a] = rnd() * 250, s.b[a] = 1.0f + rnd() * 6;
      } else {
        s.kind = NET_LAG_RAY;
        f32 d[3] = {rnd() - 0.5f, rnd() - 0.5f, rnd() - 0.5f};
        f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (u32 a = 0; a < 3; ++a) s.a[a] = rnd() * 250, s.b[a] = d[a] / len;
        s.length = 40.0f;
      }
      std::set<u32> got = fx.query(s);
      // Brute force over every record's recent box equals the grid's answer...
      std::set<u32> scan;
      for (u32 g = 1; g <= n; ++g) {
        f32 mn[3], mx[3], mv;
        if (!net_lag_bounds(&fx.lag->ghosts[g], fx.server->gather_counter, mn, mx, &mv)) continue;
        NetLagShape point = s;
        bool hit = true;
        f32 half[3];
        for (u32 a = 0; a < 3; ++a) half[a] = (mx[a] - mn[a]) * 0.5f + 21.0f * mv + 0.001f;
        if (s.kind == NET_LAG_BOX) {
          for (u32 a = 0; a < 3; ++a)
            hit = hit && fabsf(s.a[a] - (mn[a] + mx[a]) * 0.5f) <= s.b[a] + half[a];
        } else {
          // A walk of the segment in steps of 0.1: a point inside the box is a sure hit, and no
          // point within a step of it a sure miss.
          hit = false;
          bool near = false;
          for (u32 k = 0; k <= 400 && !hit; ++k) {
            f32 t = s.length * (f32)k / 400.0f;
            bool inside = true, close = true;
            for (u32 a = 0; a < 3; ++a) {
              f32 d = fabsf(s.a[a] + s.b[a] * t - (mn[a] + mx[a]) * 0.5f);
              inside = inside && d <= half[a];
              close = close && d <= half[a] + 0.1f;
            }
            hit = inside;
            near = near || close;
          }
          if (got.count(g)) {
            EXPECT_TRUE(near) << g;
          }
        }
        (void)point;
        if (hit) scan.insert(g);
        // ...and every position of the last 65 gathers that the shape touches is among the hits.
        for (u32 i = 80 - 65; i < 80; ++i) {
          const auto& p = trail[g][i];
          if (s.kind == NET_LAG_BOX && fabsf(p[0] - s.a[0]) <= s.b[0] && fabsf(p[1] - s.a[1]) <= s.b[1] &&
              fabsf(p[2] - s.a[2]) <= s.b[2]) {
            EXPECT_TRUE(got.count(g)) << g;
          }
        }
      }
      if (s.kind == NET_LAG_BOX) {
        EXPECT_EQ(got, scan) << lanes << " " << q;
      } else {
        for (u32 g : scan) {
          EXPECT_TRUE(got.count(g)) << g;  // the walk may miss a grazing touch
        }
      }
    }
  }
}

}  // namespace
