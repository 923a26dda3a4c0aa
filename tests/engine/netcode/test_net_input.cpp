// Inputs: the ring, the input block's costs and round trip, late inputs, rejected blocks, the
// application of counters, and the ECS system that applies a tick's input.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_input.h"
#include "net_test_util.h"

namespace {

struct InputFixture {
  NetTestArena arena;
  NetTestTypes t;
  NetComponentDesc* in;
  NetInputRing ring{};
  InputFixture(const std::string& kinds = "iri", std::vector<u8> counters = {}) {
    net_test_enter_lane();
    in = t.input("Pad", 7, kinds, counters);
    net_input_ring_init(&ring, in->words, &arena.alloc);
  }
  void put(u32 tick, std::vector<u32> w) { net_input_ring_store(&ring, in->words, tick, w.data()); }
  // Encodes for packet tick T; returns bits (0 when nothing was written) and the bytes.
  u32 encode(u32 T, u32 most, std::vector<u8>* bytes) {
    u8 buf[4096];
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    if (!net_input_encode(in, nullptr, nullptr, &ring, T, most, &w)) return 0;
    u32 bits = bit_writer_bits_written(&w);
    u32 len = bit_writer_finish(&w);
    bytes->assign(buf, buf + len);
    return bits;
  }
};

TEST(NetInput, RingFindAndTickRule) {
  InputFixture f;
  f.put(10, {1, 2, 3});
  f.put(12, {4, 5, 6});
  u32 t = 0;
  EXPECT_EQ(net_input_ring_find(&f.ring, 3, 12, &t)[0], 4u);
  EXPECT_EQ(t, 12u);
  EXPECT_EQ(net_input_ring_find(&f.ring, 3, 11, &t)[0], 1u);
  EXPECT_EQ(t, 10u);
  EXPECT_EQ(net_input_ring_find(&f.ring, 3, 9, &t), nullptr);
  EXPECT_EQ(net_tick_add(0xFFFFFFFFu, 1), 1u);
  EXPECT_EQ(net_tick_add(1, -1), 0xFFFFFFFFu);
  EXPECT_EQ(net_tick_add(1, -2), 0xFFFFFFFEu);
}

TEST(NetInput, RingTooOldContributesNothing) {
  InputFixture f;
  f.put(100, {1, 2, 3});
  std::vector<u8> bytes;
  EXPECT_EQ(f.encode(164, 4, &bytes), 0u);
  EXPECT_GT(f.encode(163, 4, &bytes), 0u);
}

TEST(NetInput, GapCostsAndRoundTrip) {
  // Equal entries: the newest costs its words; every older one its gap and one flag bit.
  InputFixture f;
  u32 T = 200;
  std::vector<u32> e = {5, 0, 7};
  u32 ticks[] = {200, 199, 197, 194, 190, 185};  // gaps 1, 2, 3, 4, 5
  for (u32 t : ticks) f.put(t, e);
  std::vector<u8> bytes;
  u32 head = 5 + 2 /* zz-free distance 0 */ + net_v1_bits(net_zz(-5)) + 1 + net_v1_bits(net_zz(-7));
  u32 gaps = 2 + 2 + 2 + (2 + 2) + (2 + 3);
  EXPECT_EQ(f.encode(T, 31, &bytes), head + gaps + 5 * 1);
  // A changed older entry is coded against the newest; so is the one after it, which now differs
  // from its newer neighbour (2 + 1 + 2 bits for words equal to the newest).
  f.put(197, {5, 9, 6});
  u32 bits = f.encode(T, 31, &bytes);
  EXPECT_EQ(bits, head + gaps + 5 + 2 + 33 + net_v1_bits(net_zz(1)) + 5);
  InputFixture g;
  BitReader r;
  bit_reader_init(&r, bytes.data(), (u32)bytes.size());
  ASSERT_TRUE(net_input_decode(g.in, nullptr, nullptr, &r, T, 0, &g.ring, bits));
  u32 t = 0;
  for (u32 tick : ticks) {
    const u32* got = net_input_ring_find(&g.ring, 3, tick, &t);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(t, tick);
    std::vector<u32> want = tick == 197 ? std::vector<u32>{5, 9, 6} : e;
    EXPECT_EQ(std::vector<u32>(got, got + 3), want) << tick;
  }
}

TEST(NetInput, LateEntriesLandOnTheFirstOpenTick) {
  InputFixture f;
  f.put(50, {1, 0, 1});
  f.put(49, {2, 0, 2});
  f.put(48, {3, 0, 3});
  std::vector<u8> bytes;
  u32 bits = f.encode(50, 2, &bytes);
  InputFixture g;
  BitReader r;
  bit_reader_init(&r, bytes.data(), (u32)bytes.size());
  ASSERT_TRUE(net_input_decode(g.in, nullptr, nullptr, &r, 50, 50, &g.ring, bits));
  u32 t;
  EXPECT_EQ(net_input_ring_find(&g.ring, 3, 50, &t)[0], 1u);  // the newest wins
  EXPECT_EQ(net_input_ring_find(&g.ring, 3, 49, &t), nullptr);
}

TEST(NetInput, RejectedBlocksLeaveTheRingUnchanged) {
  InputFixture f;
  f.put(20, {1, 2, 3});
  f.put(19, {4, 5, 6});
  std::vector<u8> bytes;
  u32 bits = f.encode(20, 4, &bytes);
  InputFixture g;
  BitReader r;
  bit_reader_init(&r, bytes.data(), (u32)bytes.size());
  EXPECT_FALSE(net_input_decode(g.in, nullptr, nullptr, &r, 20, 0, &g.ring, bits + 1));
  bytes.resize(bytes.size() - 1);
  bit_reader_init(&r, bytes.data(), (u32)bytes.size());
  EXPECT_FALSE(net_input_decode(g.in, nullptr, nullptr, &r, 20, 0, &g.ring, 0));
  for (u32 s = 0; s < NET_INPUT_RING; ++s) EXPECT_EQ(g.ring.ticks[s], 0u);
}

TEST(NetInput, CountersApplyTheirRise) {
  InputFixture f("ii", {1, 0});
  f.put(10, {5, 1});
  f.put(11, {7, 1});
  u32 comp[2] = {0, 0};
  bool sanitized;
  EXPECT_TRUE(net_input_apply(f.in, &f.ring, 11, nullptr, comp, &sanitized));
  EXPECT_EQ(comp[0], 2u);
  EXPECT_EQ(comp[1], 1u);
  // Tick 12 never arrived: 11's entry is used twice and its counter adds nothing.
  EXPECT_TRUE(net_input_apply(f.in, &f.ring, 12, nullptr, comp, &sanitized));
  EXPECT_EQ(comp[0], 0u);
  // A counter that went down applies 0; no ring gives zeros.
  f.put(13, {3, 4});
  net_input_apply(f.in, &f.ring, 13, nullptr, comp, &sanitized);
  EXPECT_EQ(comp[0], 0u);
  EXPECT_EQ(comp[1], 4u);
  EXPECT_TRUE(net_input_apply(f.in, nullptr, 13, nullptr, comp, &sanitized));
  EXPECT_EQ(comp[1], 0u);
  EXPECT_FALSE(net_input_apply(f.in, nullptr, 13, nullptr, comp, &sanitized));
}

}  // namespace

// ---- the input system ------------------------------------------------------------------------------

namespace {

const NetComponentDesc* g_pad;
void pad_gather(EcsIter* run) { netcode_gather_inputs(run, g_pad); }

struct Side {
  NetInputRing* ring;
  u32 reports = 0;
};

bool lookup(void* context, const void* ghost, u64, NetInputRing** out_ring) {
  u32 index;
  memcpy(&index, ghost, 4);
  if (index == 0) return false;                             // not a ghost of this side
  *out_ring = index == 1 ? ((Side*)context)->ring : nullptr;  // ghost 2 has no input owner
  return true;
}
void report(void* context, const void*) { ((Side*)context)->reports++; }
bool clamp_first(void* component) {
  u32* w = (u32*)component;
  if (w[1] <= 100) return false;
  w[1] = 100;
  return true;
}

TEST(NetInput, GatherSystemAppliesTheTicksInput) {
  InputFixture f("ii", {1, 0});
  f.in->input_gather = pad_gather;
  f.in->sanitize = clamp_first;
  g_pad = f.in;
  NetGhostType* type = f.t.type("Pawn", {f.t.desc("Pos", 3, "ii", 1)});
  type->input = f.in;
  f.put(40, {5, 300});
  f.put(41, {7, 3});
  Side side{&f.ring};
  NetInputSource source{41, &side, lookup, report, {}};
  u64 entities[3];
  u32 values[3][2];
  ecs_run_lanes(1, [&](u32) {
    EcsWorld* world = ecs_world_create();
    NetGhostCodec codec;
    net_ghost_types_init(&codec, f.t.reg()->ghost_types, 1, world, &f.arena.alloc);
    i32 ids[1];
    net_input_register_types(world, &source, &codec, 1, ids);
    ASSERT_GE(ids[0], 0);
    u64 ghost_id = ecs_component_register(world, NET_GHOST_COMPONENT_SIZE, 4, "NetGhost");
    for (u32 i = 0; i < 3; ++i) {
      entities[i] = ecs_entity_new(world);
      u32 ghost[4] = {i == 0 ? 1u : i == 1 ? 0u : 2u, 0, 0, 0};
      ecs_set(world, entities[i], ghost_id, ghost);
      u32 start[2] = {9, 9};
      ecs_set(world, entities[i], codec.input_id, start);
    }
    // Tick 41: the counter rose by 2 and the second word is 3.
    ecs_system_enqueue(world, ids[0]);
    ecs_flush(world, 0.0f);
    for (u32 i = 0; i < 3; ++i) memcpy(values[i], ecs_get(world, entities[i], codec.input_id), 8);
    EXPECT_EQ(values[0][0], 2u);
    EXPECT_EQ(values[0][1], 3u);
    EXPECT_EQ(values[1][0], 9u);  // not a ghost of this side: left alone
    EXPECT_EQ(values[2][0], 0u);  // no ring: zeros
    // Tick 40: no older entry, so the counter applies as it is; sanitize clamps 300 and reports.
    source.base_tick = 40;
    ecs_system_enqueue(world, ids[0]);
    ecs_flush(world, 0.0f);
    memcpy(values[0], ecs_get(world, entities[0], codec.input_id), 8);
    EXPECT_EQ(values[0][0], 5u);
    EXPECT_EQ(values[0][1], 100u);
    EXPECT_EQ(side.reports, 1u);
    ecs_world_destroy(world);
  });
}

}  // namespace
