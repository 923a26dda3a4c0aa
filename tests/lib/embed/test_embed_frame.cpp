// Editor channel framing: the frame layout, partial and batched arrival, the size and direction
// refusals, and the send queue's payload and room rules.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/embed/embed_frame.h"

namespace {

// A raw frame as the other side writes it.
std::vector<u8> frame(u16 type, u16 size, u32 a = 0, u32 b = 0, u64 h = 0, u32 c = 0, u32 d = 0, u32 payload = 0) {
  std::vector<u8> f(4 + (size_t)(size < 24 ? 24 : size) + 0, 0);
  // The header is 28 bytes: type and size at two bytes each, then 24 bytes of parameters. This
  // resize fixes the real length at 28 + payload, while the size field is written exactly as
  // passed. A test can therefore build a head that disagrees with the bytes after it.
  f.resize(28 + payload);
  auto put = [&](size_t at, u64 v, int n) {
    // Shifting out the low byte first gives little-endian fields whatever the byte order of the
    // host.
    for (int i = 0; i < n; ++i) f[at + i] = (u8)(v >> (8 * i));
  };
  put(0, type, 2);
  put(2, size, 2);
  put(4, a, 4);
  put(8, b, 4);
  put(12, h, 8);
  put(20, c, 4);
  put(24, d, 4);
  for (u32 i = 0; i < payload; ++i) f[28 + i] = (u8)(i * 7);
  return f;
}

// Copies bytes into the receiver's own buffer and commits them, as a read from the channel would.
// A failed ASSERT leaves only this helper, not the test that called it.
void feed(EmbedRx* rx, const u8* data, u32 n) {
  u32 room = 0;
  u8* at = embed_rx_space(rx, &room);
  ASSERT_LE(n, room);
  memcpy(at, data, n);
  embed_rx_commit(rx, n);
}

}  // namespace

TEST(EmbedFrame, LayoutIsLittleEndianAtTheTableOffsets) {
  u8 buf[64];
  EmbedTx tx;
  embed_tx_init(&tx, buf, sizeof buf);
  EmbedMessage m{};
  m.type = 33;
  // The parameter bytes count up from 1 to 0x18 in wire order, so a swapped field or a reversed
  // byte order shows up in the comparison. The expected size is 24 because it leaves out the
  // 4-byte head.
  m.param_a = 0x04030201;
  m.param_b = 0x08070605;
  m.handle = 0x100F0E0D0C0B0A09ull;
  m.param_c = 0x14131211;
  m.param_d = 0x18171615;
  ASSERT_TRUE(embed_tx_push(&tx, &m));
  ASSERT_EQ(tx.length, 28u);
  const u8 expect[28] = {33, 0, 24, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(memcmp(buf, expect, 28), 0);
}

TEST(EmbedFrame, RoundTripsEveryTypeWithPayloadsInBothDirections) {
  u8 tx_mem[EMBED_GAME_TX_CAPACITY];
  u8 rx_mem[EMBED_GAME_RX_CAPACITY];
  for (u32 direction : {EMBED_DIRECTION_FROM_EDITOR, EMBED_DIRECTION_FROM_GAME}) {
    // Each direction has its own range of types: 1 to 17 from the editor and 32 to 38 from the
    // game.
    u32 first = direction == 0 ? 1 : 32, last = direction == 0 ? 17 : 38;
    EmbedTx tx;
    embed_tx_init(&tx, tx_mem, sizeof tx_mem);
    std::vector<u8> payload(EMBED_MAX_PAYLOAD);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (u8)(i ^ 0x5A);
    for (u32 t = first; t <= last; ++t) {
      // Every message offers t * 27 payload bytes, whether or not its type may carry them. Types
      // without a payload must arrive with length 0, while type 37, for example, keeps all 999
      // bytes.
      EmbedMessage m{t, t * 3, ~t, 0xFEDCBA9876543210ull ^ t, 0x3F800000u, t + 100, payload.data(), t * 27};
      ASSERT_TRUE(embed_tx_push(&tx, &m));
    }
    EmbedRx rx;
    embed_rx_init(&rx, rx_mem, sizeof rx_mem, direction);
    // Deliver the queue in uneven pieces, decoding as the host does after each read.
    u32 sent = 0, next_type = first;
    u32 piece = 1;
    while (sent < tx.length || next_type <= last) {
      u32 room = 0;
      u8* at = embed_rx_space(&rx, &room);
      u32 n = tx.length - sent < room ? tx.length - sent : room;
      if (n > piece) n = piece;
      memcpy(at, tx_mem + sent, n);
      embed_rx_commit(&rx, n);
      sent += n;
      // The pieces grow as 1, 4, 13, 40, 121 and 364, then restart at 5 because 1093 is over the
      // limit. The cuts therefore fall at changing places inside heads, parameters and payloads.
      piece = piece * 3 + 1;
      if (piece > 700) piece = 5;
      EmbedMessage m;
      i32 r;
      // One read can complete several frames, so decoding repeats until it returns 0, which asks
      // for more bytes. A corrupt stream would give -1 and fail the check after the loop.
      while ((r = embed_rx_next(&rx, &m)) == 1) {
        u32 t = next_type++;
        EXPECT_EQ(m.type, t);
        EXPECT_EQ(m.param_a, t * 3);
        EXPECT_EQ(m.param_b, ~t);
        EXPECT_EQ(m.handle, 0xFEDCBA9876543210ull ^ t);
        EXPECT_EQ(m.param_c, 0x3F800000u);
        EXPECT_EQ(m.param_d, t + 100);
        u32 plen = embed_type_has_payload(t) ? t * 27 : 0;
        ASSERT_EQ(m.payload_len, plen);
        EXPECT_EQ(memcmp(m.payload, payload.data(), plen), 0);
      }
      ASSERT_EQ(r, 0);
      ASSERT_LE(next_type, last + 1);
    }
  }
}

TEST(EmbedFrame, PartialFramesWaitAndBatchedFramesDecodeInTurn) {
  u8 mem[EMBED_GAME_RX_CAPACITY];
  EmbedRx rx;
  embed_rx_init(&rx, mem, sizeof mem, 0);
  std::vector<u8> f = frame(3, 24, 42);
  EmbedMessage m;
  // Three bytes are less than the 4-byte head, so not even the size is known yet. The next 25
  // complete the 28-byte frame.
  feed(&rx, f.data(), 3);
  EXPECT_EQ(embed_rx_next(&rx, &m), 0);
  feed(&rx, f.data() + 3, 25);
  ASSERT_EQ(embed_rx_next(&rx, &m), 1);
  EXPECT_EQ(m.param_a, 42u);
  // Two frames in one read.
  std::vector<u8> two = frame(1, 24, 1);
  std::vector<u8> g = frame(10, 24 + 5, 2, 0, 0, 0, 0, 5);
  two.insert(two.end(), g.begin(), g.end());
  feed(&rx, two.data(), (u32)two.size());
  ASSERT_EQ(embed_rx_next(&rx, &m), 1);
  EXPECT_EQ(m.param_a, 1u);
  ASSERT_EQ(embed_rx_next(&rx, &m), 1);
  EXPECT_EQ(m.param_a, 2u);
  EXPECT_EQ(m.payload_len, 5u);
  EXPECT_EQ(embed_rx_next(&rx, &m), 0);
  // Commits beyond the room are capped.
  EmbedRx small;
  u8 tiny[8];
  embed_rx_init(&small, tiny, sizeof tiny, 0);
  embed_rx_commit(&small, 100);
  EXPECT_EQ(small.filled, 8u);
}

TEST(EmbedFrame, BadHeadersCorruptTheStreamForGood) {
  // The rows sit on the edges of the rules: types just inside and outside each direction's range,
  // and payloads of 1024 and 1025 bytes. Type 3 carries no payload, so 24 is the only size it may
  // have.
  struct Case {
    u16 type, size;
    u32 direction;
    i32 expect;
  } cases[] = {
      {10, 24 + 1024, 0, 1},  // the largest payload
      {10, 24 + 1025, 0, -1},
      {10, 23, 0, -1},
      {3, 25, 0, -1},
      {3, 23, 0, -1},
      {33, 24, 0, -1},  // a game type on the game's own receive side
      {3, 24, 1, -1},
      {0, 24, 0, -1},
      {18, 24, 0, -1},
      {31, 24, 1, -1},
      {39, 24, 1, -1},
      {37, 24 + 1024, 1, 1},
      {38, 24, 1, 1},
      {17, 24, 0, 1},
  };
  for (const Case& c : cases) {
    u8 mem[EMBED_GAME_RX_CAPACITY];
    EmbedRx rx;
    embed_rx_init(&rx, mem, sizeof mem, c.direction);
    u32 payload = c.size > 24 && c.size <= 24 + 1024 ? c.size - 24 : 0;
    std::vector<u8> f = frame(c.type, c.size, 0, 0, 0, 0, 0, payload);
    // Only the 4-byte head decides a refusal: feed just that first.
    feed(&rx, f.data(), 4);
    EmbedMessage m;
    i32 r = embed_rx_next(&rx, &m);
    if (c.expect == -1) {
      EXPECT_EQ(r, -1) << c.type << " " << c.size;
      // The start value 99 shows that the 0 checked below was really written by embed_rx_space.
      // With no room and a lasting -1, a refused stream cannot be resumed.
      u32 room = 99;
      embed_rx_space(&rx, &room);
      EXPECT_EQ(room, 0u);
      EXPECT_EQ(embed_rx_next(&rx, &m), -1);
    } else {
      // The head is acceptable but the parameters have not arrived, so the answer is to wait.
      EXPECT_EQ(r, 0);
      feed(&rx, f.data() + 4, (u32)f.size() - 4);
      EXPECT_EQ(embed_rx_next(&rx, &m), 1) << c.type << " " << c.size;
    }
  }
}

TEST(EmbedFrame, SendQueueDropsStrayPayloadsAndRefusesWhatDoesNotFit) {
  u8 mem[256];
  u8 payload[1025] = {};
  EmbedTx tx;
  embed_tx_init(&tx, mem, sizeof mem);
  // Type 36 has no payload, so the push succeeds but drops the 100 bytes: the frame is 28 bytes
  // long and its size field says 24.
  EmbedMessage m{36, 0, 0, 0, 0, 0, payload, 100};
  ASSERT_TRUE(embed_tx_push(&tx, &m));
  EXPECT_EQ(tx.length, 28u);
  EXPECT_EQ(mem[2], 24);
  m.type = 37;
  m.payload_len = 1025;
  EXPECT_FALSE(embed_tx_push(&tx, &m));
  // The last value would become 1, a valid type, if cut to the 16-bit wire field, so the range
  // check has to look at all 32 bits.
  for (u32 bad : {0u, 18u, 31u, 39u, 0x10001u}) {
    m.type = bad;
    m.payload_len = 0;
    EXPECT_FALSE(embed_tx_push(&tx, &m));
  }
  EXPECT_EQ(tx.length, 28u);
  // With 27 bytes of room left any push is refused and nothing changes.
  embed_tx_init(&tx, mem, 28 + 27);
  m.type = 5;
  ASSERT_TRUE(embed_tx_push(&tx, &m));
  u8 before[64];
  // The copy covers the whole 55-byte capacity, including the 27 unused bytes, so a header partly
  // written before the refusal would be noticed.
  memcpy(before, mem, 55);
  EXPECT_FALSE(embed_tx_push(&tx, &m));
  EXPECT_EQ(tx.length, 28u);
  EXPECT_EQ(memcmp(before, mem, 55), 0);
  // Consuming part of the queue moves the rest to the front.
  embed_tx_init(&tx, mem, sizeof mem);
  m = EmbedMessage{1, 11, 0, 0, 0, 0, nullptr, 0};
  ASSERT_TRUE(embed_tx_push(&tx, &m));
  m.param_a = 22;
  ASSERT_TRUE(embed_tx_push(&tx, &m));
  embed_tx_consume(&tx, 28);
  EXPECT_EQ(tx.length, 28u);
  // Offset 4 is the low byte of param_a in the frame at the front, so 22 shows that the second
  // message has moved there.
  EXPECT_EQ(mem[4], 22);
  // Consuming more than is queued empties the queue; the unsigned length must not wrap below zero.
  embed_tx_consume(&tx, 1000);
  EXPECT_EQ(tx.length, 0u);
}
