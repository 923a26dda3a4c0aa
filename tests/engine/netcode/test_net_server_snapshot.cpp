// The snapshot writer with relevance, priority and acknowledgement: every message written here is
// read by the independent Python reader (net_reference.py), which checks the layout, the update
// count of the header, the run counts and the states against the baselines it holds.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "net_test_util.h"

namespace {

struct SnapFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  u64 body_id = 0, other_id = 0;
  u32 tick = 0;
  std::string lines;  // what the Python reader is given, in order
  explicit SnapFixture(u32 max_relevant = 0, u32 relevant_hold = 0, u32 max_connections = 4) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("SBody", 0x2001, "iiir", 3);
    NetComponentDesc* other = types.desc("SOther", 0x2002, "ii", 1);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    piece->position_component = 0;
    piece->position_offset = 0;
    types.type("token", {other});
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 1024;
    desc.max_connections = max_connections;
    desc.max_relevant = max_relevant;
    desc.relevant_hold = relevant_hold;
    desc.play_space[3] = desc.play_space[4] = desc.play_space[5] = 1000.0f;
    server = netcode_server_create(&desc);
    body_id = ecs_component_register(world, 16, 4, "SBody");
    other_id = ecs_component_register(world, 8, 4, "SOther");
    for (u32 t = 0; t < server->type_count; ++t) {
      lines += "type " + std::to_string(server->types[t].type.mask_mode);
      for (u32 set = 0; set < 4; ++set) lines += " " + net_test_type_spec(server->types[t], set);
      lines += "\n";
    }
  }
  ~SnapFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  u32 connect() {
    u32 row = netcode_server_accept(server);
    u8 m[9];
    net_hello_write(m, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, m, 9), 0u);
    return row;
  }
  u64 spawn(u32 type, u32 v, u32 owner = 0) {
    u64 e = ecs_entity_new(world);
    NetGhost g{type, 0, 0, owner};
    ecs_set(world, e, server->ghost_id, &g);
    set(e, type, v);
    return e;
  }
  void set(u64 e, u32 type, u32 v) {
    u32 words[4] = {v, v + 1, v + 2, v * 7};
    ecs_set(world, e, type == 0 ? body_id : other_id, words);
  }
  void place(u64 e, f32 x, f32 y, f32 z) {
    f32 p[4] = {x, y, z, 0.0f};
    ecs_set(world, e, body_id, p);
  }
  u32 index(u64 e) { return ((const NetGhost*)ecs_get(world, e, server->ghost_id))->index; }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(world);
  }
  // Writes one snapshot and hands it to the reader's input.
  std::vector<u8> write(u32 row, u32 length = 1400) {
    std::vector<u8> buf(length);
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), length);
    buf.resize(n);
    if (n) lines += "msg " + net_test_hex(buf.data(), n) + "\n";
    return buf;
  }
  void ack(u32 row, u32 newest, u64 mask_low = 0) {
    u64 mask[2] = {mask_low, 0};
    net_server_apply_acks(server, row, newest, mask, server->connections[row].resync_epoch, false);
  }
  std::vector<std::string> read() {
    std::string out = net_test_python("net_reference.py", "snapshots", lines);
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
  }
  u32 entry_priority(u32 row, u32 g) {
    const NetServerConnection* c = &server->connections[row];
    u32 at = net_server_find_entry(c, g);
    return at == NET_RELEVANT_END ? 0xFFFFFFFFu : net_entry_priority(c->ghost_states[at]);
  }
  u32 entry_state(u32 row, u32 g) {
    const NetServerConnection* c = &server->connections[row];
    u32 at = net_server_find_entry(c, g);
    return at == NET_RELEVANT_END ? 0xFFFFFFFFu : net_entry_state(c->ghost_states[at]);
  }
  const NetBaselineRecord* baseline(u32 row, u32 g) {
    const NetServerConnection* c = &server->connections[row];
    u32 at = net_server_find_entry(c, g);
    return at == NET_RELEVANT_END ? nullptr : (const NetBaselineRecord*)(c->baselines + 28ull * at);
  }
  // The server's words of ghost g at the tick, dotted as the reader prints them.
  std::string words(u32 g, u32 at_tick) {
    const u32* w = netcode_server_ghost_words_at(server, g, at_tick);
    std::string s;
    for (u32 k = 0; w && k < server->types[server->slots[g].type].W; ++k) s += (k ? "." : "") + std::to_string(w[k]);
    return s;
  }
};

// The ids and words of a reader line's updates.
std::vector<std::pair<u32, std::string>> updates_of(const std::string& line) {
  std::vector<std::pair<u32, std::string>> out;
  size_t at = line.find(" updates ");
  if (at == std::string::npos) return out;
  std::string rest = line.substr(at + 9);
  if (rest == "-") return out;
  std::istringstream in(rest);
  for (std::string item; std::getline(in, item, ';');) {
    size_t colon = item.find(':');
    out.emplace_back((u32)std::stoul(item.substr(0, colon)), item.substr(colon + 1));
  }
  return out;
}

TEST(NetServerSnapshot, EmptyMessageAndBufferLimitsAndResync) {
  SnapFixture fx;
  u32 row = fx.connect();
  u8 buf[64];
  // No history for the tick yet: nothing.
  EXPECT_EQ(netcode_server_write_snapshot(fx.server, row, buf, 64), 0u);
  fx.gather();
  EXPECT_EQ(netcode_server_write_snapshot(fx.server, row, buf, 15), 0u);
  EXPECT_EQ(fx.server->connections[row].caught_up, 0u);
  // kind, tick, epoch, no feedback, no resync, three zero counts, the zero update count: 72 bits.
  u32 n = netcode_server_write_snapshot(fx.server, row, buf, 16);
  ASSERT_EQ(n, 9u);
  const u8 want[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, want, 9), 0);
  EXPECT_EQ(fx.server->connections[row].caught_up, 1u);
  // A free row writes nothing.
  EXPECT_EQ(netcode_server_write_snapshot(fx.server, 3, buf, 64), 0u);
  // The resync message is 9 bytes whatever the buffer.
  fx.server->connections[row].resync = 1;
  fx.server->connections[row].resync_epoch = 5;
  for (u32 len : {16u, 64u}) {
    n = netcode_server_write_snapshot(fx.server, row, buf, len);
    ASSERT_EQ(n, 9u);
    const u8 resync[9] = {1, 1, 0, 0, 0, 5, 2, 0, 0};
    EXPECT_EQ(memcmp(buf, resync, 9), 0);
  }
}

TEST(NetServerSnapshot, CreationsThenDeltasAgainstAcknowledgedBaselinesReadBackExactly) {
  SnapFixture fx;
  u32 row = fx.connect();
  std::vector<u64> es;
  for (u32 i = 0; i < 6; ++i) es.push_back(fx.spawn(i % 2, 100 * i + 1, i == 4 ? row + 1 : 0));
  for (u32 round = 0; round < 6; ++round) {
    if (round > 0) fx.set(es[round % 6], round % 2, 5000 + round);
    fx.gather();
    fx.write(row);
    fx.ack(row, fx.tick);  // every message arrives
  }
  std::vector<std::string> got = fx.read();
  ASSERT_EQ(got.size(), 6u);
  u32 first_total = 0;
  for (u32 i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].rfind("tick " + std::to_string(i + 1) + " ", 0), 0u) << got[i];
    auto ups = updates_of(got[i]);
    if (i == 0) first_total = (u32)ups.size();
    for (auto& u : ups) EXPECT_EQ(u.second, fx.words(u.first, i + 1)) << got[i];
  }
  EXPECT_EQ(first_total, 6u);
  // The writer's steps were timed into lane 0's counters.
  const u64* stats = fx.server->stats;
  EXPECT_GT(stats[NET_TIME_MERGE] + stats[NET_TIME_INDIVIDUAL] + stats[NET_TIME_RECORDING], 0u);
  // Once the second-newest acknowledged baseline is as new as a ghost's last change, it earns
  // nothing: only the ghosts changed at the last two ticks go.
  auto last = updates_of(got[5]);
  ASSERT_EQ(last.size(), 2u) << got[5];
  EXPECT_EQ(last[0].first, fx.index(es[4]));
  EXPECT_EQ(last[1].first, fx.index(es[5]));
  const NetBaselineRecord* b = fx.baseline(row, fx.index(es[0]));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->ticks[0], 0u);
  EXPECT_NE(b->ticks[1], 0u);
}

TEST(NetServerSnapshot, LostUpdatesRaisePriorityAndComeBack) {
  SnapFixture fx;
  u32 row = fx.connect();
  u64 e = fx.spawn(1, 10);
  fx.gather();
  fx.write(row);  // tick 1, lost
  u32 g = fx.index(e);
  EXPECT_EQ(fx.entry_state(row, g), (u32)NET_ENTRY_LIVE);
  EXPECT_EQ(fx.entry_priority(row, g), 0u);
  fx.gather();
  fx.ack(row, 2);  // tick 2 acknowledged, tick 1 not in the mask: lost
  net_server_resolve_snapshots(fx.server, row);
  EXPECT_EQ(fx.entry_priority(row, g), NET_PRIORITY_LOST);
  // Saturation: from 65280 on a loss gives 0xFFFF.
  NetServerConnection* c = &fx.server->connections[row];
  u32 at = net_server_find_entry(c, g);
  for (u32 p : {65000u, 65280u, 65535u}) {
    c->ghost_states[at] = net_entry_make(p, NET_ENTRY_LIVE, 0, 0);
    NetSnapshotRecord r{};
    r.tick = 1;
    r.ghost_words = 1;
    r.log_start = c->item_log_written;
    c->item_log[c->item_log_written % c->item_log_capacity] = g;
    c->item_log_written++;
    net_server_apply_outcome(fx.server, row, &r, false);
    EXPECT_EQ(net_entry_priority(c->ghost_states[at]), p == 65000u ? 65256u : 65535u);
    EXPECT_EQ(r.resolved, 1u);
  }
  c->ghost_states[at] = net_entry_make(100, NET_ENTRY_LIVE, 0, 0);
  fx.write(row);
  auto got = fx.read();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(updates_of(got[1]).size(), 1u) << got[1];
}

TEST(NetServerSnapshot, ASendIntervalSpacesAGhostsUpdatesAndLeavesTheOtherTypesAlone) {
  // Every ghost changes every tick and every snapshot is acknowledged: a ghost of the type with an
  // interval of 3 goes every third tick, the others every tick. The types are interleaved in the
  // list, with and without a radius (then only the positioned pieces are spawned).
  struct Case {
    u32 slow_type;
    f32 radius;
    bool tokens;
  };
  for (Case k : {Case{1, 0.0f, true}, Case{0, 0.0f, true}, Case{0, 400.0f, false}}) {
    SnapFixture fx;
    fx.server->types[k.slow_type].type.send_interval = 3;
    u32 row = fx.connect();
    f32 view[3] = {500, 5, 500};
    if (k.radius > 0.0f) netcode_server_set_view(fx.server, row, view, k.radius);
    std::vector<u64> es;
    std::vector<u32> types;
    for (u32 i = 0; i < 24; ++i) {
      u32 type = k.tokens ? i % 3 == 0 : 0;
      u64 e = fx.spawn(type, i);
      if (type == 0) fx.place(e, 480.0f + (f32)i, 5.0f, 500.0f);
      es.push_back(e);
      types.push_back(type);
    }
    std::vector<std::vector<u32>> sends(es.size());
    for (u32 round = 0; round < 12; ++round) {
      for (u32 i = 0; i < es.size(); ++i) {
        if (types[i] == 0) fx.place(es[i], 480.0f + (f32)i, 5.0f + (f32)round, 500.0f);
        else fx.set(es[i], 1, 100 * round + i);
      }
      fx.gather();
      fx.write(row, 4000);
      fx.ack(row, fx.tick);
      for (u32 i = 0; i < es.size(); ++i) {
        const NetBaselineRecord* b = fx.baseline(row, fx.index(es[i]));
        ASSERT_NE(b, nullptr);
        if (b->last_sent == fx.tick) sends[i].push_back(fx.tick);
      }
    }
    for (u32 i = 0; i < es.size(); ++i) {
      u32 step = types[i] == k.slow_type ? 3 : 1;
      ASSERT_EQ(sends[i].size(), 12u / step) << "ghost " << i << " type " << types[i] << " radius " << k.radius;
      for (u32 j = 1; j < sends[i].size(); ++j) EXPECT_EQ(sends[i][j] - sends[i][j - 1], step) << "ghost " << i;
    }
    auto got = fx.read();
    EXPECT_EQ(got.size(), 12u);
  }
}

TEST(NetServerSnapshot, DestroysGoAtMostTwiceInFlightAndAgainAfterLoss) {
  SnapFixture fx;
  u32 row = fx.connect();
  u64 a = fx.spawn(1, 10), b = fx.spawn(1, 20);
  fx.gather();
  fx.write(row);
  fx.ack(row, fx.tick);
  u32 ga = fx.index(a);
  ecs_entity_destroy(fx.world, a);
  (void)b;
  fx.gather();
  // The dead ghost is held (the connection references it) until its destroy is delivered.
  EXPECT_EQ(fx.server->slots[ga].state, (u32)NET_GHOST_RELEASING);
  for (u32 i = 0; i < 3; ++i) fx.write(row);  // ticks 2, 2, 2: the third carries no destroy
  auto got = fx.read();
  ASSERT_EQ(got.size(), 4u);
  std::string d = "destroys " + std::to_string(ga) + " ";
  EXPECT_NE(got[1].find(d), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(d), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("destroys - "), std::string::npos) << got[3];
  EXPECT_EQ(fx.baseline(row, ga)->destroy_sends, 2u);
  // One lost: one more may go.
  fx.gather();
  fx.ack(row, 3);  // ticks 2 not in the mask: both lost
  fx.write(row);
  EXPECT_EQ(fx.entry_state(row, ga), (u32)NET_ENTRY_DESTROYING);
  // Delivered: the entry goes, and the last reference frees the index.
  fx.ack(row, 3);
  fx.gather();
  fx.ack(row, 3);
  net_server_resolve_snapshots(fx.server, row);
  EXPECT_EQ(fx.entry_state(row, ga), (u32)NET_ENTRY_GONE);
  EXPECT_EQ(fx.server->slots[ga].state, (u32)NET_GHOST_FREE);
}

TEST(NetServerSnapshot, AFullRingResolvesItsOldestRecordAsLost) {
  SnapFixture fx;
  u32 row = fx.connect();
  u64 e = fx.spawn(1, 1);
  fx.gather();
  u32 g = fx.index(e);
  NetServerConnection* c = &fx.server->connections[row];
  for (u32 i = 0; i < NET_SERVER_SNAPSHOTS; ++i) {
    fx.set(e, 1, 100 + i);
    fx.gather();
    ASSERT_GT(fx.write(row).size(), 0u);
  }
  EXPECT_EQ(c->snapshot_count, NET_SERVER_SNAPSHOTS);
  u32 before = fx.entry_priority(row, g);
  fx.set(e, 1, 999);
  fx.gather();
  // The oldest (a send of the ghost) resolves as lost before its slot is overwritten.
  NetSnapshotRecord* oldest = &c->snapshots[c->snapshot_write];
  ASSERT_EQ(oldest->resolved, 0u);
  u32 old_tick = oldest->tick;
  fx.write(row);
  EXPECT_EQ(c->snapshot_count, NET_SERVER_SNAPSHOTS);
  EXPECT_NE(c->snapshots[(c->snapshot_write + 63) % 64].tick, old_tick);
  EXPECT_EQ(c->updates_lost, 1u);
  (void)before;
}

TEST(NetServerSnapshot, EpochChangeResetsAndReleasesTheConnectionsGhosts) {
  SnapFixture fx;
  u32 row = fx.connect();
  u64 e = fx.spawn(1, 1);
  fx.gather();
  fx.write(row);
  u32 g = fx.index(e);
  EXPECT_EQ(fx.server->slots[g].references, 1);
  u64 mask[2] = {0, 0};
  net_server_apply_acks(fx.server, row, 1, mask, 9, false);
  NetServerConnection* c = &fx.server->connections[row];
  EXPECT_EQ(c->ghost_count, 0u);
  EXPECT_EQ(c->newest_ack, 0u);  // the rest of that acknowledgement is ignored
  EXPECT_EQ(c->snapshot_count, 0u);
  EXPECT_EQ(fx.server->slots[g].references, 0);
  EXPECT_EQ(c->reset, 1u);
  // The next message starts again with a creation under the new epoch.
  fx.gather();
  fx.write(row);
  auto got = fx.read();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].rfind("tick 2 epoch 9 ", 0), 0u) << got[1];
  EXPECT_EQ(updates_of(got[1]).size(), 1u);
}

TEST(NetServerSnapshot, BaselinesStayUsableForThirtyTwoSends) {
  NetBaselineRecord b{};
  net_baseline_insert(&b, 10, 1);
  net_baseline_insert(&b, 12, 3);
  net_baseline_insert(&b, 11, 2);
  EXPECT_EQ(b.ticks[0], 12u);
  EXPECT_EQ(b.ticks[1], 11u);
  EXPECT_EQ(b.ticks[2], 10u);
  net_baseline_insert(&b, 9, 0);  // older than all three full slots
  EXPECT_EQ(b.ticks[2], 10u);
  net_baseline_insert(&b, 12, 7);  // equal: nothing changes
  EXPECT_EQ(b.counters[0], 3u);
  // Writer side: a baseline sent with counter c is used while the counter is at most c + 32.
  SnapFixture fx;
  u32 row = fx.connect();
  u64 e = fx.spawn(1, 1);
  fx.gather();
  fx.write(row);
  fx.ack(row, 1);
  u32 g = fx.index(e);
  for (u32 i = 0; i < 33; ++i) {
    fx.set(e, 1, 50 + i);
    fx.gather();
    fx.write(row);  // never acknowledged again
  }
  auto got = fx.read();
  ASSERT_EQ(got.size(), 34u);
  for (u32 i = 1; i < got.size(); ++i) {
    ASSERT_EQ(updates_of(got[i]).size(), 1u) << got[i];
    EXPECT_EQ(updates_of(got[i])[0].second, fx.words(g, i + 1));
  }
  // Send 33 (counter 33) no longer uses the baseline of counter 0: it is a creation again.
  EXPECT_EQ(fx.baseline(row, g)->ticks[0], 0u);
}

// Writes the connection's next message into every buffer length from 16 bytes to its whole
// length, each from the same state: every send is forgotten again (its record resolves as lost,
// which puts the ghosts back). The messages join the fixture's lines; *messages counts them.
void write_at_every_length(SnapFixture& fx, u32 row, u32* messages) {
  NetServerConnection* conn = &fx.server->connections[row];
  auto forget = [&] {
    u32 last = (conn->snapshot_write + NET_SERVER_SNAPSHOTS - 1) % NET_SERVER_SNAPSHOTS;
    net_server_apply_outcome(fx.server, row, &conn->snapshots[last], false);
  };
  std::vector<u8> whole(4000);
  u32 full = netcode_server_write_snapshot(fx.server, row, whole.data(), 4000);
  ASSERT_GT(full, 100u);
  forget();
  *messages = 0;
  for (u32 len = 16; len <= full; len += 1) {
    std::vector<u8> buf(len);
    u32 n = netcode_server_write_snapshot(fx.server, row, buf.data(), len);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, len);
    fx.lines += "msg " + net_test_hex(buf.data(), n) + "\n";
    (*messages)++;
    forget();
  }
}

TEST(NetServerSnapshot, RunCountsMatchTheUpdatesUnderOverflowAtEveryLength) {
  SnapFixture fx;
  u32 row = fx.connect();
  std::mt19937 rng(5);
  std::vector<u64> es;
  for (u32 i = 0; i < 40; ++i) es.push_back(fx.spawn(i % 2, rng() % 100000, 0));
  fx.gather();
  // One acknowledged round so that later messages mix runs of different baseline ages.
  fx.write(row, 4000);
  fx.ack(row, fx.tick);
  for (u32 i = 0; i < 40; i += 3) fx.set(es[i], i % 2, rng());
  fx.gather();
  // Every length below starts from the same acknowledged state.
  u32 messages = 0;
  write_at_every_length(fx, row, &messages);
  if (HasFatalFailure()) return;
  auto got = fx.read();
  ASSERT_EQ(got.size(), messages + 1);
  for (u32 i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].rfind("tick 2 ", 0), 0u) << "length " << 15 + i << ": " << got[i];
    for (auto& u : updates_of(got[i])) ASSERT_EQ(u.second, fx.words(u.first, 2)) << got[i];
  }
}

TEST(NetServerSnapshot, RunsOfOneUpdateEachAreCutAtTheBufferAtEveryLength) {
  // Ghosts changed at random ticks, every message acknowledged, lossy now and then: neighbours in
  // id order hold different baseline ticks, so the runs are mostly of one update, whose heads
  // outgrow the room the selection keeps per update. At the tighter lengths the runs are cut where
  // the buffer ends; every message still reads back the server's words.
  SnapFixture fx;
  u32 row = fx.connect();
  std::mt19937 rng(11);
  std::vector<u64> es;
  for (u32 i = 0; i < 48; ++i) es.push_back(fx.spawn(i % 2, rng() % 100000, 0));
  for (u32 round = 0; round < 12; ++round) {
    for (u32 i = 0; i < es.size(); ++i)
      if (rng() % 3 == 0) fx.set(es[i], i % 2, rng() % 100000);
    fx.gather();
    fx.write(row, 4000);
    if (rng() % 4 != 0) fx.ack(row, fx.tick);
  }
  for (u32 i = 0; i < es.size(); ++i) fx.set(es[i], i % 2, rng() % 100000);
  fx.gather();
  u32 messages = 0;
  write_at_every_length(fx, row, &messages);
  if (HasFatalFailure()) return;
  auto got = fx.read();
  ASSERT_EQ(got.size(), 12 + messages);
  for (u32 i = 12; i < got.size(); ++i) {
    ASSERT_EQ(got[i].rfind("tick 13 ", 0), 0u) << "length " << 4 + i << ": " << got[i];
    for (auto& u : updates_of(got[i])) ASSERT_EQ(u.second, fx.words(u.first, 13)) << got[i];
  }
}

TEST(NetServerSnapshot, DestroysTakeAtMostAThirdOfTheBits) {
  SnapFixture fx;
  u32 row = fx.connect();
  std::vector<u64> es;
  for (u32 i = 0; i < 300; ++i) es.push_back(fx.spawn(1, i));
  fx.gather();
  for (u32 i = 0; i < 8; ++i) {
    fx.write(row, 4000);
    fx.ack(row, fx.tick);
    fx.gather();
  }
  for (u64 e : es) ecs_entity_destroy(fx.world, e);
  fx.gather();
  auto m = fx.write(row, 64);
  ASSERT_GT(m.size(), 0u);
  NetServerConnection* c = &fx.server->connections[row];
  const NetSnapshotRecord* r = &c->snapshots[(c->snapshot_write + 63) % 64];
  u32 bits = 0;
  for (u32 k = 0; k < r->ghost_words; ++k) bits += net_v1_bits(c->item_log[(r->log_start + k) % c->item_log_capacity] & 0x7FFFFF);
  EXPECT_LE(bits, 64u * 8 / 3);
  EXPECT_GT(r->ghost_words, 0u);
  EXPECT_EQ(c->caught_up, 0u);
  auto got = fx.read();
  EXPECT_EQ(got.back().find("fail"), std::string::npos) << got.back();
}

TEST(NetServerSnapshot, RadiusRelevanceWithHoldAndTheCutMargin) {
  SnapFixture fx(/*max_relevant=*/8, /*relevant_hold=*/3);
  u32 row = fx.connect();
  f32 at[3] = {500, 500, 500};
  netcode_server_set_view(fx.server, row, at, 50.0f);
  // Ghosts A0..A9 at distances 10, 11, ... along x; the query keeps the 8 nearest.
  std::vector<u64> a;
  for (u32 i = 0; i < 10; ++i) {
    u64 e = fx.spawn(0, 0);
    fx.place(e, 510.0f + (f32)i, 500, 500);
    a.push_back(e);
  }
  u64 token = fx.spawn(1, 3);  // unpositioned: always relevant
  fx.gather();
  fx.write(row, 4000);
  auto got = fx.read();
  EXPECT_EQ(updates_of(got.back()).size(), 9u) << got.back();  // A0..A7 and the token
  EXPECT_EQ(fx.entry_state(row, fx.index(a[8])), 0xFFFFFFFFu);
  fx.ack(row, fx.tick);
  // Ghosts B0..B7 on the other side, and the view moved to x = 496: the 8 nearest are now A0..A4
  // and B0..B2 (farthest 18.5); A5..A7 (19..21) lie within 1.25 x 18.5, but one ghost per merge
  // (max_relevant / 8) is kept by that margin: A5. A6 and A7 start counting merges out of relevance.
  for (u32 j = 0; j < 8; ++j) fx.place(fx.spawn(0, 0), 479.5f - (f32)j, 500, 500);
  at[0] = 496.0f;
  netcode_server_set_view(fx.server, row, at, 50.0f);
  fx.gather();
  fx.write(row, 4000);
  const NetServerConnection* c = &fx.server->connections[row];
  auto far = [&](u64 e) { return net_entry_far(c->ghost_states[net_server_find_entry(c, fx.index(e))]); };
  EXPECT_EQ(far(a[4]), 0u);
  EXPECT_EQ(far(a[5]), 0u);
  EXPECT_EQ(far(a[6]), 1u);
  EXPECT_EQ(far(a[7]), 1u);
  // Out of the radius entirely: destroyed after relevant_hold merges; coming back resets the count.
  at[0] = 100.0f;
  netcode_server_set_view(fx.server, row, at, 50.0f);
  for (u32 i = 0; i < 2; ++i) {
    fx.gather();
    fx.write(row, 4000);
    EXPECT_EQ(fx.entry_state(row, fx.index(a[0])), (u32)NET_ENTRY_LIVE) << i;
  }
  EXPECT_EQ(far(a[0]), 2u);
  at[0] = 500.0f;
  netcode_server_set_view(fx.server, row, at, 50.0f);
  fx.gather();
  fx.write(row, 4000);
  EXPECT_EQ(far(a[0]), 0u);
  at[0] = 100.0f;
  netcode_server_set_view(fx.server, row, at, 50.0f);
  for (u32 i = 0; i < 3; ++i) {
    fx.gather();
    fx.write(row, 4000);
  }
  EXPECT_EQ(fx.entry_state(row, fx.index(a[0])), (u32)NET_ENTRY_DESTROYING);
  EXPECT_EQ(fx.entry_state(row, fx.index(token)), (u32)NET_ENTRY_LIVE);
  got = fx.read();
  for (auto& l : got) EXPECT_EQ(l.find("fail"), std::string::npos) << l;
}

TEST(NetServerSnapshot, AConnectionDroppedInTheMiddleOfAGatherLetsItsDeadGhostsGo) {
  SnapFixture fx;
  u32 first = fx.connect(), second = fx.connect();
  u64 a = fx.spawn(1, 1), b = fx.spawn(1, 2);
  fx.gather();
  fx.write(first);
  fx.write(second);
  u32 ga = fx.index(a), gb = fx.index(b);
  EXPECT_EQ(fx.server->slots[ga].references, 2);
  netcode_server_drop_connection(fx.server, second);
  ecs_entity_destroy(fx.world, a);
  ecs_entity_destroy(fx.world, b);
  // Run the table by hand and drop the first connection between "commit" and "kill ghosts".
  netcode_server_gather(fx.server, ++fx.tick);
  const NetServerPhase* table = netcode_server_phases(fx.server);
  for (u32 i = 0; i < NET_SERVER_PHASES; ++i) {
    if (i == 6) netcode_server_drop_connection(fx.server, first);
    if (table[i].enabled && !table[i].enabled(fx.server)) continue;
    table[i].body(fx.server, 0, 1);
  }
  ecs_tick_advance(fx.world);
  // Nothing holds the dead ghosts any more: their indices are free again.
  EXPECT_EQ(fx.server->slots[ga].state, (u32)NET_GHOST_FREE);
  EXPECT_EQ(fx.server->slots[gb].state, (u32)NET_GHOST_FREE);
  EXPECT_EQ(fx.server->slots[ga].references, 0);
  // A connection that holds a dead ghost past its gather frees it when it is dropped.
  u32 third = fx.connect();
  u64 c = fx.spawn(1, 3);
  fx.gather();
  fx.write(third);
  u32 gc = fx.index(c);
  ecs_entity_destroy(fx.world, c);
  fx.gather();
  EXPECT_EQ(fx.server->slots[gc].state, (u32)NET_GHOST_RELEASING);
  netcode_server_drop_connection(fx.server, third);
  EXPECT_EQ(fx.server->slots[gc].state, (u32)NET_GHOST_FREE);
}

TEST(NetServerSnapshot, UpdatesTooLargeForASnapshotGoAsBlocksAndTheirAcknowledgementMakesABaseline) {
  net_test_enter_lane();
  // A registry with one large type: five components of 60 raw words.
  NetTestTypes big;
  std::vector<NetComponentDesc*> parts;
  for (u32 i = 0; i < 5; ++i) parts.push_back(big.desc(("Big" + std::to_string(i)).c_str(), 0x4000 + i, std::string(60, 'r'), 1));
  big.type("slab", parts);
  EcsWorld* world = ecs_world_create();
  CountingHeap heap;
  NetcodeServerDesc d{};
  d.world = world;
  d.registry = big.reg();
  d.alloc = &heap.alloc;
  d.max_ghosts = 8;
  d.max_connections = 1;
  NetcodeServer* s = netcode_server_create(&d);
  ASSERT_EQ(s->has_blocks, 1u);
  std::string lines = "type 0";
  for (u32 set = 0; set < 4; ++set) lines += " " + net_test_type_spec(s->types[0], set);
  lines += "\n";
  std::vector<u64> ids;
  for (u32 i = 0; i < 5; ++i) ids.push_back(ecs_component_register(world, 240, 4, ("Big" + std::to_string(i)).c_str()));
  u64 e = ecs_entity_new(world);
  NetGhost g{0, 0, 0, 0};
  ecs_set(world, e, s->ghost_id, &g);
  std::mt19937 rng(3);
  std::vector<u32> words(60);
  for (u32 i = 0; i < 5; ++i) {
    for (u32& v : words) v = rng();
    ecs_set(world, e, ids[i], words.data());
  }
  u32 tick = 0;
  auto gather = [&] {
    netcode_server_gather(s, ++tick);
    netcode_server_run_phases(s, 0, 1, nullptr);
    ecs_tick_advance(world);
  };
  auto write = [&] {
    std::vector<u8> buf(1400);
    u32 n = netcode_server_write_snapshot(s, 0, buf.data(), 1400);
    lines += "msg " + net_test_hex(buf.data(), n) + "\n";
  };
  u32 row = netcode_server_accept(s);
  u8 hello[9];
  net_hello_write(hello, s->registry_hash);
  ASSERT_EQ(netcode_server_on_message(s, row, hello, 9), 0u);
  gather();
  write();  // the creation goes as a block
  NetBlockConnection* ring = &s->blocks.connections[row];
  ASSERT_EQ(ring->count, 1u);
  lines += "msg " + net_test_hex(ring->buffer + ring->ring[ring->head].offset, ring->ring[ring->head].length) + "\n";
  NetServerConnection* c = &s->connections[row];
  const NetBaselineRecord* b = (const NetBaselineRecord*)c->baselines;
  EXPECT_EQ(b->in_block, 1u);
  gather();
  write();  // in flight: not sent again
  EXPECT_EQ(ring->count, 1u);
  // A count covering a block not yet handed to the session changes nothing; once sent, it is a baseline.
  net_server_apply_block_acks(s, row, 1);
  EXPECT_EQ(ring->count, 1u);
  ring->ring[ring->head].sent = 1;
  net_server_apply_block_acks(s, row, 1);
  EXPECT_EQ(ring->count, 0u);
  EXPECT_EQ(b->in_block, 0u);
  EXPECT_EQ(b->ticks[0], 1u);
  u64 mask[2] = {0, 0};
  net_server_apply_acks(s, row, 2, mask, 0, false);
  // A small change now goes in the snapshot against the block's tick.
  words[0] ^= 1;
  ecs_set(world, e, ids[4], words.data());
  gather();
  write();
  EXPECT_EQ(ring->count, 0u);
  std::string out = net_test_python("net_reference.py", "snapshots", lines);
  std::istringstream in(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << out;
  EXPECT_NE(got[0].find("updates -"), std::string::npos) << got[0];
  EXPECT_EQ(got[1].rfind("block tick 1 ", 0), 0u) << got[1];
  EXPECT_NE(got[2].find("updates -"), std::string::npos) << got[2];
  auto ups = updates_of(got[3]);
  ASSERT_EQ(ups.size(), 1u) << got[3];
  const u32* now = netcode_server_ghost_words_at(s, 1, 3);
  std::string want;
  for (u32 k = 0; k < s->types[0].W; ++k) want += (k ? "." : "") + std::to_string(now[k]);
  EXPECT_EQ(ups[0].second, want);
  netcode_server_free(s);
  EXPECT_EQ(heap.live, 0);
  ecs_world_destroy(world);
}

TEST(NetServerSnapshot, AConnectionThatTookEverythingWritesWhatThePriorityOrderWrites) {
  // Two servers over equal worlds and equal acknowledgements: the second forgets before every
  // message that its connection took everything the last time, so it always selects in priority
  // order. Buffers from roomy to tight (and a lossy acknowledgement pattern) make the first try
  // its id-order selection, keep it, and give it up; every message and state word is the same.
  std::vector<std::vector<std::string>> sent(2);
  std::vector<std::vector<u64>> states(2);
  u32 tried = 0;
  const u32 lengths[] = {1400, 1400, 90, 1400, 200, 64, 1400, 1400, 120, 1400, 300, 1400};
  for (u32 run = 0; run < 2; ++run) {
    SnapFixture fx(0, 0, 2);
    fx.server->types[1].type.priority_weight = 3.0f;  // tokens before pieces: not the id order
    std::mt19937 rng(23);
    std::vector<u64> es;
    for (u32 i = 0; i < 120; ++i) es.push_back(fx.spawn(i % 4 == 0, rng() % 1000));
    u32 row = fx.connect();
    for (u32 round = 0; round < 12; ++round) {
      for (u32 i = round % 5; i < es.size(); i += 5) fx.set(es[i], i % 4 == 0, rng() % 100000);
      fx.gather();
      NetServerConnection* c = &fx.server->connections[row];
      if (run == 1) c->caught_up = 0;
      else if (c->caught_up) tried++;
      std::vector<u8> m = fx.write(row, lengths[round]);
      sent[run].push_back(net_test_hex(m.data(), (u32)m.size()));
      if (round % 3 != 1) fx.ack(row, fx.tick, round % 2 ? 0x5ull : 0);
      for (u32 k = 0; k < c->ghost_count; ++k) states[run].push_back(c->ghost_states[k]);
    }
  }
  EXPECT_GT(tried, 3u);
  ASSERT_EQ(sent[0].size(), sent[1].size());
  for (u32 i = 0; i < sent[0].size(); ++i) EXPECT_EQ(sent[0][i], sent[1][i]) << "message " << i;
  EXPECT_EQ(states[0], states[1]);
}

TEST(NetServerSnapshot, MessagesAreTheSameOnOneAndFourLanes) {
  // Two servers over equal worlds: one gathers and writes on one lane, the other on four lanes
  // (the gather phases wide, each lane writing its share of the connections at once).
  std::vector<std::vector<std::string>> sent(2);
  for (u32 run = 0; run < 2; ++run) {
    u32 lanes = run ? 4 : 1;
    SnapFixture fx(16, 2, 4);
    std::mt19937 rng(11);
    std::vector<u64> es;
    for (u32 i = 0; i < 300; ++i) {
      u64 e = fx.spawn(i % 3 == 0, 0);
      if (i % 3) fx.place(e, (f32)(rng() % 200), 5.0f, (f32)(rng() % 200));
      es.push_back(e);
    }
    std::vector<u32> rows;
    for (u32 c = 0; c < 4; ++c) {
      rows.push_back(fx.connect());
      f32 at[3] = {50.0f * (f32)c, 5.0f, 60.0f};
      if (c < 3) netcode_server_set_view(fx.server, rows[c], at, 40.0f);
    }
    for (u32 round = 0; round < 6; ++round) {
      for (u32 i = 0; i < es.size(); i += 7) {
        if (i % 3) fx.place(es[i], (f32)(rng() % 200), 5.0f, (f32)(rng() % 200));
        else fx.set(es[i], 1, rng() % 100);
      }
      netcode_server_gather(fx.server, ++fx.tick);
      std::vector<std::vector<u8>> out(4, std::vector<u8>(300));
      std::vector<u32> len(4);
      grid_run_lanes(lanes, [&](u32 lane) {
        netcode_server_run_phases(fx.server, lane, lanes, nullptr);
        for (u32 c = lane; c < 4; c += lanes) len[c] = netcode_server_write_snapshot(fx.server, rows[c], out[c].data(), 300);
      });
      ecs_tick_advance(fx.world);
      for (u32 c = 0; c < 4; ++c) {
        if (round == 0) {
          EXPECT_GT(len[c], 100u);  // full of creations
        }
        sent[run].push_back(net_test_hex(out[c].data(), len[c]));
        if (round % 2 == 0) fx.ack(rows[c], fx.tick);
      }
    }
  }
  ASSERT_EQ(sent[0].size(), sent[1].size());
  for (u32 i = 0; i < sent[0].size(); ++i) EXPECT_EQ(sent[0][i], sent[1][i]) << "message " << i;
}

TEST(NetServerSnapshot, SixtyFourLossyConnectionsConvergeOnceLossStops) {
  const u32 conns = 64, ghosts = 10;
  SnapFixture fx(0, 0, conns);
  std::mt19937 rng(17);
  std::vector<u32> rows;
  for (u32 i = 0; i < conns; ++i) rows.push_back(fx.connect());
  std::vector<u64> es;
  for (u32 i = 0; i < ghosts; ++i) es.push_back(fx.spawn(i % 2, i));
  std::vector<std::vector<u32>> received(conns);
  std::vector<u32> order;  // connection of each message given to the reader
  u64 lost_updates = 0;
  for (u32 round = 0; round < 16; ++round) {
    bool lossy = round < 12;
    if (lossy)
      for (u32 i = 0; i < ghosts; ++i)
        if (rng() % 3 == 0) fx.set(es[i], i % 2, rng() % 1000);
    fx.gather();
    for (u32 c = 0; c < conns; ++c) {
      std::vector<u8> buf(1400);
      u32 n = netcode_server_write_snapshot(fx.server, rows[c], buf.data(), 1400);
      ASSERT_GT(n, 0u);
      if (lossy && rng() % 5 == 0) continue;  // lost on the way
      fx.lines += "conn " + std::to_string(c) + "\nmsg " + net_test_hex(buf.data(), n) + "\n";
      order.push_back(c);
      received[c].push_back(fx.tick);
      // The client acknowledges what it received (newest tick and the mask of older ones) in a
      // command packet.
      NetCommandHeader h{};
      h.tick = fx.tick + 2;
      h.ack_tick = fx.tick;
      for (u32 t : received[c]) {
        i32 d = (i32)(fx.tick - t);
        if (d >= 1 && d <= 128) h.ack_mask[(d - 1) / 64] |= 1ull << ((d - 1) % 64);
      }
      u8 packet[64];
      BitWriter w;
      bit_writer_init(&w, packet, sizeof packet);
      net_command_header_write(&w, &h);
      net_command_inputs_write(&w, nullptr, 0, h.tick);
      u32 bytes = bit_writer_finish(&w);
      ASSERT_EQ(netcode_server_on_message(fx.server, rows[c], packet, bytes), 0u);
    }
  }
  for (u32 c = 0; c < conns; ++c) lost_updates += fx.server->connections[rows[c]].updates_lost;
  EXPECT_GT(lost_updates, 0u);
  auto got = fx.read();
  ASSERT_EQ(got.size(), order.size());
  // Each client's newest state of each ghost is the server's current state.
  std::vector<std::map<u32, std::string>> view(conns);
  for (u32 i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].find("fail"), std::string::npos) << got[i];
    for (auto& u : updates_of(got[i])) view[order[i]][u.first] = u.second;
  }
  for (u32 c = 0; c < conns; ++c) {
    ASSERT_EQ(view[c].size(), ghosts) << c;
    for (u64 e : es) EXPECT_EQ(view[c][fx.index(e)], fx.words(fx.index(e), fx.tick)) << "connection " << c;
  }
}

}  // namespace
