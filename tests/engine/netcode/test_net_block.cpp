// Block messages: the layout and size, the ring of blocks in flight, old baselines forgotten, and
// the acknowledgement's compaction.
#include <gtest/gtest.h>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_msg.h"
#include "net_test_util.h"

namespace {

// Drives the block writer and its acknowledgement directly, without a server, and checks the
// bytes, ring entries and item records they leave. The fixture builds streams for one type of 200
// words and two connections out of a test arena. A test fills a NetItemRecord and a NetBlockItem,
// hands net_block_write a ready payload, then reads the connection's ring and buffer. Once an
// acknowledgement has moved the head, entries have to be found relative to it.
struct BlockFixture {
  NetTestArena arena;
  NetTestTypes t;
  NetGhostCodec codec;
  NetBlockStreams s{};
  BlockFixture() {
    net_test_enter_lane();
    // 200 words: worst case (7 + 200) x 44 / 8 + 16 bytes, over 1024 and needing blocks.
    t.type("Board", {t.desc("Cells", 1, std::string(200, 'i'), 200)});
    net_ghost_types_init(&codec, t.reg()->ghost_types, 1, nullptr, &arena.alloc);
    EXPECT_TRUE(net_block_streams_create(&s, &codec, 1, 2, &arena.alloc));
  }
};

// Takes the low bit of each byte first, so the leftmost character is the bit that was written
// first.
std::string bits_at(const u8* b, u32 from, u32 n) {
  std::string s;
  for (u32 i = from; i < from + n; ++i) s += (b[i / 8] >> (i % 8) & 1) ? '1' : '0';
  return s;
}

TEST(NetBlock, LayoutAndSize) {
  BlockFixture f;
  EXPECT_EQ(f.s.type_needs_block[0], 1u);
  EXPECT_EQ(f.s.largest_block, net_block_worst_item(f.codec.F, f.codec.W) + 48);
  std::vector<u8> item(400);
  for (u32 i = 0; i < item.size(); ++i) item[i] = (u8)(i * 13 + 1);
  for (u32 n : {1u, 31u, 32u, 1000u, 3001u}) {
    // A fresh fixture for each length puts the block in ring entry 0, at the start of the buffer.
    BlockFixture g;
    NetItemRecord rec{};
    NetBlockItem it{1, 0, {0, 0, 0}};
    net_block_write(&g.s, nullptr, 0, &rec, &it, 3, item.data(), n, 77, 5);
    NetBlockConnection& c = g.s.connections[0];
    // The three ages of 0 take two bits each, the run count 1 takes three and the index step 0
    // two: 11 bits before the length field. The offsets 6 and 9 checked below follow from these
    // widths.
    u32 coded = 2 + 2 + 2 + 3 + 2 + net_v1_bits(n);
    EXPECT_EQ(c.ring[0].length, (NET_BLOCK_HEAD_BITS + coded + n + 7) / 8) << n;
    const u8* m = c.buffer;
    EXPECT_EQ(m[0], NET_MSG_BLOCK);
    EXPECT_EQ(m[1] | m[2] << 8 | m[3] << 16 | (u32)m[4] << 24, 77u);
    EXPECT_EQ(m[5], 5u);
    EXPECT_EQ(bits_at(m, NET_BLOCK_HEAD_BITS + 6, 3), "010");  // the run count 1
    EXPECT_EQ(bits_at(m, NET_BLOCK_HEAD_BITS + 9, 2), "00");   // the index step 0
    EXPECT_EQ(bits_at(m, NET_BLOCK_HEAD_BITS + coded, n), bits_at(item.data(), 0, n));
  }
}

TEST(NetBlock, RingAndAcknowledgement) {
  BlockFixture f;
  u8 item[64] = {1, 2, 3};
  NetItemRecord recs[5] = {};
  for (u32 i = 0; i < 4; ++i) {
    ASSERT_TRUE(net_block_can_start(&f.s, 1));
    NetBlockItem it{10 + i, i, {1, 2, 3}};
    net_block_write(&f.s, nullptr, 1, &recs[i], &it, 9, item, 100 + i, 50 + i, 0);
  }
  NetBlockConnection& c = f.s.connections[1];
  EXPECT_FALSE(net_block_can_start(&f.s, 1));
  EXPECT_EQ(c.blocks_written, 4u);
  // Copied before the acknowledgement, which moves these bytes to the front of the buffer.
  u32 third = c.ring[2].offset;
  std::vector<u8> third_bytes(c.buffer + third, c.buffer + third + c.ring[2].length);
  // Retires the blocks of ghosts 10 and 11, so 12 becomes the head with 13 behind it.
  net_block_acknowledge(&f.s, 1, 2);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.ring[c.head].offset, 0u);
  EXPECT_EQ(c.ring[c.head].ghost, 12u);
  EXPECT_EQ(std::vector<u8>(c.buffer, c.buffer + third_bytes.size()), third_bytes);
  EXPECT_TRUE(net_block_can_start(&f.s, 1));
  NetBlockItem it{20, 4, {0, 0, 0}};
  net_block_write(&f.s, nullptr, 1, &recs[4], &it, 9, item, 8, 60, 0);
  // The two survivors sit at head and head + 1, so the new block lands at head + 2, wrapped to the
  // ring size.
  EXPECT_EQ(c.ring[(c.head + 2) % NET_BLOCK_RING].ghost, 20u);
}

TEST(NetBlock, OldBaselinesAreForgotten) {
  BlockFixture f;
  u8 item[8] = {};
  NetItemRecord rec{};
  rec.initialised = 1;
  rec.send_sequence = 40;
  rec.baseline_sequence[0] = 39;
  rec.baseline_sequence[1] = 9;   // 31 behind: kept
  rec.baseline_sequence[2] = 8;   // 32 behind: forgotten
  rec.baseline_valid[0] = rec.baseline_valid[1] = rec.baseline_valid[2] = 1;
  rec.pending = 3;
  NetBlockItem it{1, 0, {1, 31, 32}};
  net_block_write(&f.s, nullptr, 0, &rec, &it, 1, item, 8, 9, 0);
  EXPECT_EQ(rec.baseline_valid[0], 1u);
  EXPECT_EQ(rec.baseline_valid[1], 1u);
  EXPECT_EQ(rec.baseline_valid[2], 0u);
  EXPECT_EQ(rec.send_sequence, 41u);
  EXPECT_EQ(rec.pending, 0u);
  EXPECT_EQ(rec.sent_as_block, 1u);
  EXPECT_EQ(rec.last_sent_tick, 9u);
  // The ring entry keeps sequence 40, under which the block went out, while the record has already
  // moved on to 41.
  EXPECT_EQ(f.s.connections[0].ring[0].send_sequence, 40u);
}

TEST(NetBlock, SmallTypesNeedNoStreams) {
  net_test_enter_lane();
  NetTestArena arena;
  NetTestTypes t;
  t.type("Die", {t.desc("Pose", 1, "iiiiiii", 2)});
  NetGhostCodec c;
  net_ghost_types_init(&c, t.reg()->ghost_types, 1, nullptr, &arena.alloc);
  NetBlockStreams s;
  EXPECT_FALSE(net_block_streams_create(&s, &c, 1, 4, &arena.alloc));
}

TEST(NetBlockDeath, OutgrowingTheBufferStops) {
  BlockFixture f;
  std::vector<u8> item(NET_BLOCK_BUFFER_LIMIT + 16);
  NetItemRecord rec{};
  NetBlockItem it{1, 0, {0, 0, 0}};
  EXPECT_DEATH(net_block_write(&f.s, nullptr, 0, &rec, &it, 1, item.data(), NET_BLOCK_BUFFER_LIMIT * 8, 1, 0),
               "a block outgrew its bound");
}

}  // namespace
