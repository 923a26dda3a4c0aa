// A server world and a client world exchanging real messages: the server's snapshots (whole or in
// fragments) reach the client's intake and phases, the client's command packets reach the
// server's intake. On a quiet network the mirror matches the server every tick; through lossy,
// bursty, reordering, duplicating, jittery and bit-flipping links it converges once the link is
// quiet again, with every failed message resynchronising once.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "net_test_util.h"

namespace {

// A link that loses, delays, reorders, duplicates and flips bits of whole messages, in ticks.
struct Link {
  // A chance is tested per offered message against a draw of 0 to 999999, so 50000 loses one in
  // twenty. The burst fields form a two-state switch: with burst_start 20000 and burst_end 250000
  // a burst opens on one message in fifty and then lasts four messages on average.
  u32 loss = 0, burst_start = 0, burst_end = 0, burst_loss = 0, reorder = 0, duplicate = 0, flip = 0;  // millionths
  u32 lag = 1, jitter = 0;  // ticks
  bool in_burst = false;
  std::mt19937 rng{7};
  std::multimap<u32, std::vector<u8>> queue;
  u64 offered = 0, dropped = 0, flipped = 0, doubled = 0;
  bool chance(u32 ppm) { return ppm && rng() % 1000000u < ppm; }
  void offer(u32 now, const u8* bytes, u32 n) {
    offered++;
    // The burst state moves once per message, not per tick, so the fragments of one snapshot can
    // start or end a burst between them.
    if (burst_start) in_burst = in_burst ? !chance(burst_end) : chance(burst_start);
    if (chance(loss) || (in_burst && chance(burst_loss))) {
      dropped++;
      return;
    }
    std::vector<u8> m(bytes, bytes + n);
    if (chance(flip) && n) {
      u32 bit = rng() % (n * 8);
      m[bit / 8] ^= (u8)(1u << (bit % 8));
      flipped++;
    }
    // With lag 1 and jitter 4 a message offered at tick 10 falls due at 11 to 15. The two extra
    // ticks of a reordered one can let the next tick's messages overtake it.
    u32 due = now + lag + (jitter ? rng() % (jitter + 1) : 0) + (chance(reorder) ? 2 : 0);
    // The copy goes in before m is moved from, carries the same flipped bit if there is one, and
    // falls due one tick after the first.
    if (chance(duplicate)) {
      queue.emplace(due + 1, m);
      doubled++;
    }
    queue.emplace(due, std::move(m));
  }
  std::vector<std::vector<u8>> take(u32 now) {
    std::vector<std::vector<u8>> out;
    while (!queue.empty() && queue.begin()->first <= now) {
      out.push_back(std::move(queue.begin()->second));
      queue.erase(queue.begin());
    }
    return out;
  }
  // in_burst has to be cleared along with burst_start: offer() no longer updates it once
  // burst_start is 0, and a link left inside a burst would go on losing messages at burst_loss.
  // Messages already queued still arrive, and lag stays.
  void quiet() { loss = burst_start = reorder = duplicate = flip = jitter = 0, in_burst = false; }
};

struct Profile {
  const char* name;
  u32 loss, burst_start, burst_end, burst_loss, reorder, duplicate, flip, jitter;
};
// The endpoint simulator's profiles of the same names, in ticks of 60 per second.
const Profile kProfiles[] = {
    {"loss5", 50000, 0, 0, 0, 0, 0, 0, 0},
    {"loss20", 200000, 0, 0, 0, 0, 0, 0, 0},
    {"bursts", 0, 20000, 250000, 800000, 0, 0, 0, 0},
    {"reorder", 0, 0, 0, 0, 200000, 0, 0, 0},
    {"duplicate", 0, 0, 0, 0, 0, 200000, 0, 0},
    {"jitter", 0, 0, 0, 0, 0, 0, 0, 4},
    {"bitflip", 0, 0, 0, 0, 0, 0, 50000, 0},
    {"hell", 100000, 10000, 300000, 700000, 50000, 20000, 5000, 3},
};

// Both ends share one registry and one counting heap, so their registry hashes can agree and the
// destructor can check both ends' allocations at once.
struct World2 {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* sw;  // server world
  EcsWorld* cw;  // client world
  NetcodeServer* server = nullptr;
  NetcodeClient* client = nullptr;
  u32 row = 0;
  u64 body_id, extra_id, pos_id, steer_id;
  u32 tick = 0;
  std::mt19937 rng{11};
  std::vector<u64> live;  // server entities
  Link down, up;
  u32 warns = 0;

  World2() {
    net_test_enter_lane();
    sw = ecs_world_create();
    cw = ecs_world_create();
    NetComponentDesc* pos = types.desc("XPos", 0x7001, "iiir", 3);
    NetComponentDesc* body = types.desc("XBody", 0x7002, "ii", 2);
    NetComponentDesc* extra = types.desc("XExtra", 0x7003, "i", 1);
    NetComponentDesc* steer = types.input("XSteer", 0x7004, "ii", {0, 1});
    // The order of these calls fixes the type numbers the helpers use: 0 piece, 1 card, 2 avatar.
    // The card's 0x2 makes its second component, XExtra, optional.
    types.type("piece", {pos});
    types.type("card", {body, extra}, 0x2);
    NetGhostType* avatar = types.type("avatar", {body});
    avatar->input = steer;
    NetcodeServerDesc sd{};
    sd.world = sw;
    sd.registry = types.reg();
    sd.alloc = &heap.alloc;
    sd.max_ghosts = 2048;
    sd.max_connections = 2;
    server = netcode_server_create(&sd);
    NetcodeClientDesc cd{};
    cd.world = cw;
    cd.registry = types.reg();
    cd.alloc = &heap.alloc;
    cd.max_ghosts = 2048;
    client = netcode_client_create(&cd);
    pos_id = ecs_component_register(sw, 16, 4, "XPos");
    body_id = ecs_component_register(sw, 8, 4, "XBody");
    extra_id = ecs_component_register(sw, 4, 4, "XExtra");
    steer_id = ecs_component_register(sw, 8, 4, "XSteer");
    row = netcode_server_accept(server);
    // The hello is handed over directly, not through the link, so the connection is set up before
    // loss or bit flips can start.
    u8 hello[NET_HELLO_SIZE];
    net_hello_write(hello, client->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, hello, sizeof hello), 0u);
  }
  ~World2() {
    netcode_client_free(client);
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(sw);
    ecs_world_destroy(cw);
  }
  void set_state(u64 e, u32 type, u32 v) {
    if (type == 0) {
      u32 w[4] = {v, v * 3, v + 7, v ^ 0x5555u};
      ecs_set(sw, e, pos_id, w);
    } else {
      u32 w[2] = {v, v + 1};
      ecs_set(sw, e, body_id, w);
    }
  }
  // owner is a connection row plus one, with 0 for no owner. About half the cards get XExtra, so
  // both presence patterns are in play from the start.
  void spawn(u32 type, u32 owner = 0) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{type, 0, 0, owner};
    ecs_set(sw, e, server->ghost_id, &g);
    set_state(e, type, rng() % 100000);
    if (type == 1 && rng() % 2) {
      u32 x = rng();
      ecs_set(sw, e, extra_id, &x);
    }
    if (type == 2) {
      u32 s[2] = {0, 0};
      ecs_set(sw, e, steer_id, s);
    }
    live.push_back(e);
  }
  void populate(u32 n) {
    // For n of 12 or more this makes four avatars, at i = 2, 5, 8 and 11, owned by the one
    // connection; the rest are pieces for even i and cards for odd i.
    for (u32 i = 0; i < n; ++i) spawn(i % 3 == 2 && i < 12 ? 2 : i % 2, i % 3 == 2 && i < 12 ? row + 1 : 0);
  }
  // Moves some ghosts, kills and spawns a few, and changes some cards' component sets.
  void mutate() {
    for (u32 i = 0; i < 30; ++i) {
      u64 e = live[rng() % live.size()];
      const NetGhost* g = (const NetGhost*)ecs_get(sw, e, server->ghost_id);
      set_state(e, g->type, rng() % 100000);
    }
    for (u32 i = 0; i < 3; ++i) {
      // Entries are drawn from 12 on, and spawn() appends, so the first twelve keep their places.
      // live must hold more than 12 entries, or the modulus is zero.
      u32 at = 12 + rng() % (u32)(live.size() - 12);  // owned avatars live on
      ecs_entity_destroy(sw, live[at]);
      live.erase(live.begin() + at);
      spawn(rng() % 2);
    }
    for (u32 i = 0; i < 3; ++i) {
      u64 e = live[rng() % live.size()];
      if (((const NetGhost*)ecs_get(sw, e, server->ghost_id))->type != 1) continue;
      if (ecs_has(sw, e, extra_id)) {
        ecs_remove(sw, e, extra_id);
      } else {
        u32 x = rng();
        ecs_set(sw, e, extra_id, &x);
      }
    }
  }
  // One tick: server gather and snapshot, the link, the client's frame, its command packet back.
  void step(u32 lanes) {
    // The order matters for the mirror checks. The link is drained right after the offer, so at
    // lag 0 a snapshot reaches the client in the tick that wrote it, and the client's command
    // packet is at the server before the next snapshot.
    ++tick;
    netcode_server_gather(server, tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(sw);
    std::vector<u8> buf(65536);
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), (u32)buf.size());
    if (n) {
      u32 parts = net_fragment_count(n, 1200);
      // A snapshot that fits one part, or needs more than NET_FRAGMENT_MAX, goes as one message.
      // Otherwise each fragment meets the link's faults by itself, tagged with the low 16 bits of
      // the tick.
      if (parts >= 2 && parts <= NET_FRAGMENT_MAX) {
        for (u32 i = 0; i < parts; ++i) {
          u8 part[1200];
          u32 len = net_fragment_write(part, buf.data(), n, 1200, (u16)tick, i, parts);
          down.offer(tick, part, len);
        }
      } else {
        down.offer(tick, buf.data(), n);
      }
    }
    // The client is expected to return 1 even for a flipped or repeated message; such failures are
    // read from the log lines and counters instead.
    for (auto& m : down.take(tick)) EXPECT_EQ(netcode_client_on_message(client, m.data(), (u32)m.size()), 1);
    client->frame_dt = 1.0f / 60.0f;
    client->now_us += 16667;
    // The log lives for one step and starts after the intake, so warns counts the lines written
    // while the phases run.
    NetTestLog log;
    if (lanes == 1)
      netcode_client_run_phases(client, 0, 1);
    else
      grid_run_lanes(lanes, [&](u32 lane) { netcode_client_run_phases(client, lane, lanes); });
    net_test_enter_lane();
    for (auto& l : log.lines) warns += l.find("resynchronizing every ghost") != std::string::npos;
    u8 packet[1200];
    u32 k = netcode_client_write_commands(client, packet, sizeof packet);
    if (k) up.offer(tick, packet, k);
    for (auto& m : up.take(tick)) netcode_server_on_message(server, row, m.data(), (u32)m.size());
  }
  // Empty when the client's mirror holds exactly the server's live ghosts with their states.
  std::string mismatch() {
    u32 held = 0;
    for (u64 e : live) {
      const NetGhost* g = (const NetGhost*)ecs_get(sw, e, server->ghost_id);
      // An index of 0 means the ghost has no number yet, so the client is not expected to hold it.
      if (g->index == 0) continue;
      const GhostMirrorEntry& m = client->mirror[g->index];
      if (!m.in_use) return "ghost " + std::to_string(g->index) + " missing";
      if (m.spawn_tick != g->generation) return "ghost " + std::to_string(g->index) + " of another incarnation";
      if (!ecs_is_alive(cw, m.entity)) return "ghost " + std::to_string(g->index) + " without entity";
      const u32* s = m.history + (u64)m.history_head * client->ghost_types[g->type].W;
      if (g->type == 0) {
        const u32* w = (const u32*)ecs_get(sw, e, pos_id);
        if (memcmp(s, w, 16) != 0) return "ghost " + std::to_string(g->index) + " stale";
      } else {
        // A card's state starts with its presence word, so XBody is at words 1 and 2 and XExtra at
        // word 3; an avatar has no optional component and starts at word 0.
        u32 base = g->type == 1 ? 1 : 0;
        const u32* w = (const u32*)ecs_get(sw, e, body_id);
        if (memcmp(s + base, w, 8) != 0) return "ghost " + std::to_string(g->index) + " stale";
        if (g->type == 1) {
          bool has = ecs_has(sw, e, extra_id);
          if (s[0] != (has ? 3u : 1u)) return "ghost " + std::to_string(g->index) + " component set";
          if (has && s[3] != *(const u32*)ecs_get(sw, e, extra_id)) return "extra stale";
          if (m.component_mask != s[0]) return "entity component set";
        }
        if (g->type == 2 && !m.owned) return "avatar not owned";
      }
      held++;
    }
    // The loop above finds missing ghosts; this count finds ghosts the client kept after the
    // server destroyed them.
    u32 in_use = 0;
    for (u32 g = 1; g <= client->max_ghosts; ++g) in_use += client->mirror[g].in_use;
    if (in_use != held) return "client holds " + std::to_string(in_use) + " ghosts, server " + std::to_string(held);
    return "";
  }
};

TEST(NetClientServer, TheMirrorMatchesTheServerEveryTickOfAQuietNetwork) {
  for (u32 lanes : {1u, 2u, 8u}) {
    World2 w;
    // No lag in either direction, so a change made before step() must be in the mirror when step()
    // returns.
    w.down.lag = w.up.lag = 0;
    w.populate(300);
    // The server's per-connection records grow over the first snapshots; then every tick matches.
    for (u32 t = 0; t < 10 && (t == 0 || w.mismatch() != ""); ++t) w.step(lanes);
    for (u32 t = 0; t < (lanes == 1 ? 20u : 8u); ++t) {
      w.mutate();
      w.step(lanes);
      ASSERT_EQ(w.mismatch(), "") << "lanes " << lanes << " tick " << w.tick;
    }
    EXPECT_EQ(w.warns, 0u);
    EXPECT_EQ(w.client->generation, 0u);
    EXPECT_GT(w.client->direct_stores, 0u);  // plain updates never reached the serial commit
    EXPECT_EQ(w.client->input_ring_count, 4u);
    // The server took the client's acknowledgements and inputs.
    EXPECT_NE(w.server->connections[w.row].newest_ack, 0u);
    EXPECT_NE(w.server->connections[w.row].newest_input_tick, 0u);
  }
}

TEST(NetClientServer, TheMirrorConvergesAfterEveryNetworkProfile) {
  for (const Profile& p : kProfiles) {
    World2 w;
    w.down.loss = w.up.loss = p.loss;
    w.down.burst_start = w.up.burst_start = p.burst_start;
    w.down.burst_end = w.up.burst_end = p.burst_end;
    w.down.burst_loss = w.up.burst_loss = p.burst_loss;
    w.down.reorder = w.up.reorder = p.reorder;
    w.down.duplicate = w.up.duplicate = p.duplicate;
    w.down.flip = w.up.flip = p.flip;
    w.down.jitter = w.up.jitter = p.jitter;
    w.populate(100);
    for (u32 t = 0; t < 50; ++t) {
      w.mutate();
      w.step(1);
    }
    u64 applied = w.client->counters[NET_CLIENT_APPLIED];
    w.down.quiet();
    w.up.quiet();
    u32 quiet = 0;
    // No more changes are made from here on. The loop may run to 60 steps although fewer than 30
    // are required, so slow convergence is told apart from none.
    while (quiet < 60 && w.mismatch() != "") {
      w.step(1);
      quiet++;
    }
    EXPECT_EQ(w.mismatch(), "") << p.name;
    EXPECT_LT(quiet, 30u) << p.name;
    // Snapshots applied never exceed the distinct ones taken: duplicates were counted and dropped.
    EXPECT_LE(w.client->counters[NET_CLIENT_APPLIED], (u64)w.tick) << p.name;
    if (p.duplicate) {
      // A copy falls due a tick after the first, by when a newer snapshot may have been taken, so
      // it can count as stale as well as duplicate.
      EXPECT_GT(w.client->counters[NET_CLIENT_DUPLICATE] + w.client->counters[NET_CLIENT_STALE], 0u) << p.name;
    }
    // One WARN per resynchronisation, each raising the generation by one.
    EXPECT_EQ(w.warns % 256, (u32)w.client->generation) << p.name;
    // Loss, reordering, duplicates and jitter alone must be absorbed without a resynchronisation;
    // a flipped bit is the fault allowed to cause one.
    if (!p.flip) {
      EXPECT_EQ(w.warns, 0u) << p.name;
    }
    (void)applied;
  }
}

}  // namespace
