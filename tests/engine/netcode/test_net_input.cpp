// Inputs: the ring, the input block's costs and round trip, late inputs, rejected blocks, and the
// application of counters.
#include <gtest/gtest.h>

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
