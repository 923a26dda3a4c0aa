// The field message read back bit-exactly by an independent Python reader (net_field_reader.py):
// the 361-bit configuration, entries cut at 8000 bits, far keyframes and deltas, mid-tile chains
// and ghost lists.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_field_codec.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

struct CodecFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  NetField* f = nullptr;
  CodecFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("CBody", 0x3501, "iiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_connections = 1;
    desc.max_ghosts = 1024;
    desc.play_space[3] = 1000.0f, desc.play_space[4] = 10.0f, desc.play_space[5] = 1000.0f;
    desc.field.enable = 1;
    server = netcode_server_create(&desc);
    f = server->field;
  }
  ~CodecFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
};

// One update's bytes: its writer's output plus the eight zero bytes after it.
struct Update {
  std::vector<u8> bytes = std::vector<u8>(4096);
  BitWriter w;
  Update() { bit_writer_init(&w, bytes.data(), (u32)bytes.size() - 8); }
  u32 bits() const { return bit_writer_bits_written(&w); }
  const u8* data() {
    bit_writer_finish(&w);
    return bytes.data();
  }
};

std::vector<std::string> read(const std::string& input) {
  std::string out = net_test_python("net_field_reader.py", "", input);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

TEST(NetFieldCodec, TheConfigurationIs361BitsAndRepeatsUntilAcknowledged) {
  CodecFixture fx;
  std::vector<u8> buf(256);
  BitWriter w;
  bit_writer_init(&w, buf.data(), 256);
  net_field_write_config(&w, fx.f);
  EXPECT_EQ(bit_writer_bits_written(&w), NET_FIELD_CONFIG_BITS);
  std::string input;
  for (u32 seq = 1; seq <= 2; ++seq) {
    bit_writer_init(&w, buf.data(), 256);
    NetFieldMessage m;
    net_field_message_begin(&m, &w, fx.f, seq, 100, seq == 1);
    u32 n = net_field_message_close(&m, buf.data());
    if (seq == 2) {
      EXPECT_EQ(n, 12u);  // the count in bytes 10-11 without the configuration
    }
    input += "msg " + net_test_hex(buf.data(), n) + "\n";
  }
  std::vector<std::string> got = read(input);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "msg kind 6 seq 1 tick 100 config 1");
  EXPECT_EQ(got[1],
            "config origin 0 0 0 fine 0.03125 coarse 0.25 tile 16 far 17 units 512 tiles 63 63 periods 12 60 "
            "shifts 6 9 coarse bits 12 12 tile bits 10 margin 33");
  EXPECT_EQ(got[2], "msg kind 6 seq 2 tick 100 config 0");
}

TEST(NetFieldCodec, EntriesSplitPast8000BitsAndRowsStepFromZeroInEveryMessage) {
  CodecFixture fx;
  std::vector<u8> zeros(2000, 0);
  std::vector<u8> buf(8192);
  std::string input = "config 17 10\n";
  for (u32 msg = 0; msg < 2; ++msg) {
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    NetFieldMessage m;
    net_field_message_begin(&m, &w, fx.f, msg + 1, 500, false);
    if (msg == 0) {
      EXPECT_EQ(net_field_message_entry(&m, NET_FIELD_GHOST_LIST, 0, 498, 0, zeros.data(), 8000), 1u);
      EXPECT_EQ(net_field_message_entry(&m, NET_FIELD_GHOST_LIST, 0, 499, 0, zeros.data(), 8001), 2u);
    } else {
      // Far keyframe of an empty chain on row 12, then a delta of row 5 from its tick 440.
      Update key;
      net_field_write_far_keyframe(&key.w, fx.server, fx.f, 0, nullptr, 450, nullptr);
      EXPECT_EQ(key.bits(), 64u);
      u32 kb = key.bits();
      net_field_message_entry(&m, NET_FIELD_KEYFRAME, 12, 450, 0, key.data(), kb);
      Update delta;
      net_field_write_far_delta(&delta.w, fx.server, fx.f, 0x6, 0x6, nullptr, nullptr, 0, 0, nullptr, 460, nullptr);
      EXPECT_EQ(delta.bits(), 5u);  // an unchanged mask is one 0 bit, then two empty counts
      u32 db = delta.bits();
      net_field_message_entry(&m, NET_FIELD_DELTA, 5, 460, 440, delta.data(), db);
    }
    u32 n = net_field_message_close(&m, buf.data());
    ASSERT_GT(n, 0u);
    input += "msg " + net_test_hex(buf.data(), n) + "\n";
  }
  std::vector<std::string> got = read(input);
  ASSERT_EQ(got.size(), 8u) << input.size();
  EXPECT_EQ(got[1], "entry kind 2 age 2 bits 8000: list removed");
  EXPECT_EQ(got[2], "entry kind 2 age 1 part 0/2 bits 8000 of 8001");
  EXPECT_EQ(got[3], "entry kind 2 age 1 part 1/2 bits 1 of 8001");
  EXPECT_EQ(got[4], "entry kind 2 age 1 joined 8001: list removed");
  EXPECT_EQ(got[6], "entry kind 1 row 12 age 50 bits 64: far-key mask 0");
  EXPECT_EQ(got[7], "entry kind 0 row 5 age 40 base 20 bits 5: far-delta changed 0 moved 0 words 0");
}

TEST(NetFieldCodec, StatesDeltasMidTileChainsAndGhostListsReadBack) {
  CodecFixture fx;
  NetField* f = fx.f;
  // Mid-tile chain of tile (2, 3): base (2 x 512 - 33, 0, 3 x 512 - 33).
  u32 slots[3] = {4, 9, 70};
  NetFieldGhostState st[3] = {
      {1000, 40, 1500, 0, 0, 0, 90},     // at rest: no age
      {1100, 41, 1600, 64, 0, -64, 100}, // moving, age 0 still written
      {1200, 42, 1700, 0, 3, 0, 95},
  };
  Update key;
  net_field_write_mid_keyframe(&key.w, &fx.server->codebook, f, 2, 3, slots, st, 3, 100);
  // Next update: 4 left, 9 moved off its prediction, 70 unchanged, 12 is new.
  u32 slots2[3] = {9, 12, 70};
  NetFieldGhostState st2[3] = {{1111, 41, 1590, 70, 0, -64, 110}, {1050, 44, 1560, 0, 0, 0, 110}, st[2]};
  Update delta;
  net_field_write_mid_delta(&delta.w, &fx.server->codebook, f, 2, 3, slots, st, 3, slots2, st2, 3, 110);
  // Ghost list: slots 5 and 9 removed, spawned 30 and 7 ticks before.
  u32 removed[2] = {5, 9}, ages[2] = {30, 7};
  Update list;
  net_field_write_ghost_list(&list.w, fx.server, f, nullptr, nullptr, 0, removed, ages, 2, 110, nullptr);
  std::vector<u8> buf(4096);
  BitWriter w;
  bit_writer_init(&w, buf.data(), (u32)buf.size());
  NetFieldMessage m;
  net_field_message_begin(&m, &w, f, 7, 110, true);
  u32 row = f->far_chains + 2 * f->tiles_z + 3;
  u32 kb = key.bits(), db = delta.bits(), lb = list.bits();
  net_field_message_entry(&m, NET_FIELD_KEYFRAME, row, 100, 0, key.data(), kb);
  net_field_message_entry(&m, NET_FIELD_DELTA, row, 110, 100, delta.data(), db);
  net_field_message_entry(&m, NET_FIELD_GHOST_LIST, 0, 110, 0, list.data(), lb);
  u32 n = net_field_message_close(&m, buf.data());
  std::vector<std::string> got = read("msg " + net_test_hex(buf.data(), n) + "\n");
  ASSERT_EQ(got.size(), 5u);
  // Offsets from the tile's base (991, 0, 1503), masked to the tile bits (-3 is 1021).
  EXPECT_EQ(got[2], "entry kind 1 row " + std::to_string(row) + " age 10 bits " + std::to_string(kb) +
                        ": mid-key 3 4: 9,40,1021 v 0,0,0 9: 109,41,97 v 64,0,-64 age 0 70: 209,42,197 v 0,3,0 age 5");
  // 9 predicted at tick 110 from tick 100: 1100 + (32 + 640) >> 6 = 1110, 1600 + (32 - 640) >> 6 = 1590.
  EXPECT_EQ(got[3], "entry kind 0 row " + std::to_string(row) + " age 0 base 10 bits " + std::to_string(db) +
                        ": mid-delta left 1 at+0 moved 1 skip 0 e 1,0,0 dv 6,0,0 new 1 12: 59,44,57 v 0,0,0");
  EXPECT_EQ(got[4], "entry kind 2 age 0 bits " + std::to_string(lb) + ": list removed 5@30 9@7");
  // The gaps on the wire are 5 and 4.
  BitReader r;
  const u8* lbytes = list.data();
  bit_reader_init(&r, lbytes, 16);
  EXPECT_EQ(net_v1_read(&r), 0u);
  EXPECT_EQ(net_v1_read(&r), 2u);
  EXPECT_EQ(net_v1_read(&r), 5u);
  EXPECT_EQ(net_v1_read(&r), 30u);
  EXPECT_EQ(net_v1_read(&r), 4u);
}

namespace {

struct SendFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  NetField* f = nullptr;
  u64 body = 0;
  u32 tick = 0, row = 0;
  SendFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* b = types.desc("SBody5", 0x3601, "iiiii", 2);
    NetGhostType* piece = types.type("piece", {b});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_connections = 1;
    desc.max_ghosts = 256;  // 5 far chains
    desc.play_space[3] = 320.0f, desc.play_space[4] = 10.0f, desc.play_space[5] = 320.0f;
    desc.field.enable = 1;
    desc.field.counts[NET_FIELD_FAR_PERIOD] = 4;
    desc.field.counts[NET_FIELD_TILE_PERIOD] = 2;
    server = netcode_server_create(&desc);
    f = server->field;
    body = ecs_component_register(world, 20, 4, "SBody5");
    for (u32 i = 0; i < 3; ++i) {
      u64 e = ecs_entity_new(world);
      NetGhost g{0, 0, 0, 0};
      ecs_set(world, e, server->ghost_id, &g);
      f32 p[5] = {100.0f + 20.0f * (f32)i, 1.0f, 100.0f, 0, 0};
      ecs_set(world, e, body, p);
    }
    row = netcode_server_accept(server);
    u8 m[9];
    net_hello_write(m, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, m, 9), 0u);
    f32 at[3] = {100.0f, 1.0f, 100.0f};
    netcode_server_set_view(server, row, at, 20.0f);
  }
  ~SendFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(world);
  }
  std::vector<std::string> send() {
    std::vector<u8> buf(4 * 1200);
    u32 lengths[4];
    u32 n = net_field_send_chains(server, row, buf.data(), 1200, 4, 4800, lengths);
    std::string input;
    for (u32 i = 0; i < n; ++i) input += "msg " + net_test_hex(buf.data() + 1200 * i, lengths[i]) + "\n";
    std::vector<std::string> out;
    for (const std::string& l : read(input))
      if (l.rfind("entry", 0) == 0) out.push_back(l.substr(0, l.find(" age")));
    return out;
  }
};

}  // namespace

TEST(NetFieldCodec, ANewConnectionGetsEveryFarKeyframeFirstThenDeltasWhenCheaper) {
  SendFixture fx;
  for (u32 i = 0; i < 8; ++i) fx.gather();
  std::vector<std::string> first = fx.send();
  // The mid tiles in reach, then every far chain as a keyframe, in order (the queue at accept).
  std::vector<std::string> far, lists;
  for (const std::string& l : first) {
    if (l.rfind("entry kind 2", 0) == 0) lists.push_back(l);
    else if (std::stoul(l.substr(l.rfind(' ') + 1)) < 5) far.push_back(l);
  }
  // The ghost list of the tick the three ghosts were given their slots.
  EXPECT_EQ(lists.size(), 1u);
  ASSERT_EQ(far.size(), 5u);
  for (u32 r = 0; r < 5; ++r) EXPECT_EQ(far[r], "entry kind 1 row " + std::to_string(r)) << r;
  EXPECT_GT(first.size(), 5u);
  EXPECT_EQ(fx.f->connections[fx.row].acks[0].client_tick, fx.f->chains[0].ring[1].tick);
  // Four ticks on every far chain has one new update: a 5-bit delta is cheaper than a keyframe.
  for (u32 i = 0; i < 4; ++i) fx.gather();
  std::vector<std::string> next = fx.send();
  u32 far_deltas = 0, far_keys = 0;
  for (const std::string& l : next) {
    u32 r = (u32)std::stoul(l.substr(l.rfind(' ') + 1));
    if (r >= 5) continue;
    far_deltas += l.rfind("entry kind 0", 0) == 0;
    far_keys += l.rfind("entry kind 1", 0) == 0;
  }
  EXPECT_EQ(far_deltas, 5u);
  EXPECT_EQ(far_keys, 0u);
  // A client whose tick the ring no longer holds gets the keyframe.
  fx.f->connections[fx.row].acks[0].client_tick = 2;
  fx.f->connections[fx.row].last_schedule_tick = 0;
  std::vector<std::string> again = fx.send();
  ASSERT_FALSE(again.empty());
  bool key0 = false;
  for (const std::string& l : again) key0 |= l == "entry kind 1 row 0";
  EXPECT_TRUE(key0);
}

TEST(NetFieldCodec, MidTilesEnterAtTheRadiusAndLeaveEightUnitsBeyond) {
  SendFixture fx;
  NetFieldConnection* c = &fx.f->connections[fx.row];
  NetField* f = fx.f;
  // Radius 64, tiles of 16: tile column 10 (x 160..176) is 60 units from x 100 on the tile row of z 100.
  u32 tile = f->far_chains + 10 * f->tiles_z + 6;
  f32 v0[3] = {100.0f, 1.0f, 100.0f};
  net_field_mid_tiles(fx.server, c, v0);
  EXPECT_EQ(c->acks[tile].in_reach, 1u);
  EXPECT_EQ(c->acks[tile].queued, 1u);
  f32 v1[3] = {90.0f, 1.0f, 100.0f};  // 70 units: beyond the radius, within radius + 8
  net_field_mid_tiles(fx.server, c, v1);
  EXPECT_EQ(c->acks[tile].in_reach, 1u);
  f32 v2[3] = {87.0f, 1.0f, 100.0f};  // 73: gone
  net_field_mid_tiles(fx.server, c, v2);
  EXPECT_EQ(c->acks[tile].in_reach, 0u);
  net_field_mid_tiles(fx.server, c, v1);  // 70 but not in reach before: stays out
  EXPECT_EQ(c->acks[tile].in_reach, 0u);
  // The sender recomputes the reach only after a move of more than 2 units.
  fx.gather();
  f32 at[3] = {101.5f, 1.0f, 100.0f};
  c->has_viewpoint = 1;
  memcpy(c->viewpoint, v1, 12);
  netcode_server_set_view(fx.server, fx.row, v1, 20.0f);
  fx.send();
  EXPECT_EQ(c->viewpoint[0], 90.0f);
  netcode_server_set_view(fx.server, fx.row, at, 20.0f);
  fx.send();
  EXPECT_EQ(c->viewpoint[0], 101.5f);
}
