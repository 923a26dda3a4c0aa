// The association ours with ours: set-up (crossing INITs), packets and tags, data both ways with
// loss, partial reliability, stream resets, the peer's shutdown and the timers giving up.
#include <gtest/gtest.h>

#include "lib/net/sctp/sctp_test_util.h"

namespace {

// A packet to `to` from its peer (ports 5000), with the given tag and chunks, checksummed.
std::vector<u8> make_packet(u32 tag, std::vector<u8> chunks, bool checksum = true) {
  std::vector<u8> p(12);
  // 0x13 0x88 is 5000 in network order, once for the source port and once for the destination.
  p[0] = 0x13, p[1] = 0x88, p[2] = 0x13, p[3] = 0x88;
  p[4] = (u8)(tag >> 24), p[5] = (u8)(tag >> 16), p[6] = (u8)(tag >> 8), p[7] = (u8)tag;
  p.insert(p.end(), chunks.begin(), chunks.end());
  if (checksum) {
    // The sum is taken while its own field is still zero, then stored lowest byte first, unlike
    // the other header fields.
    u32 crc = crc32c_update(0, p.data(), p.size());
    p[8] = (u8)crc, p[9] = (u8)(crc >> 8), p[10] = (u8)(crc >> 16), p[11] = (u8)(crc >> 24);
  }
  return p;
}

// Most significant byte first, as SCTP fields are: 0x01020304 is appended as 1, 2, 3, 4. The
// counter is signed so that the loop can end below zero.
void put32(std::vector<u8>& v, u32 x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back((u8)(x >> s));
}
void put16(std::vector<u8>& v, u16 x) {
  v.push_back((u8)(x >> 8));
  v.push_back((u8)x);
}

void feed(SctpSide& s, const std::vector<u8>& p, u64 now) { sctp_input(s.assoc, p.data(), (u32)p.size(), now); }

// The chunk types of the next packet the side builds.
std::vector<u8> next_chunk_types(SctpSide& s, u64 now) {
  u8 buf[2048];
  u32 n = sctp_output(s.assoc, buf, sizeof buf, now);
  std::vector<u8> types;
  for (u32 at = 12; at + 4 <= n;) {
    types.push_back(buf[at]);
    u32 len = (u32)buf[at + 2] << 8 | buf[at + 3];
    at += (len + 3) & ~3u;
  }
  return types;
}

// Starts each test with both sides in public state 1, established; 0 is still setting up and 2 is
// closed. A failed assertion here keeps the test body from running.
struct Established : ::testing::Test {
  SctpLink link;
  void SetUp() override {
    link.run(50);
    ASSERT_EQ(sctp_assoc_state(link.a.assoc), 1u);
    ASSERT_EQ(sctp_assoc_state(link.b.assoc), 1u);
  }
  SctpAssoc* a() { return link.a.assoc; }
  SctpAssoc* b() { return link.b.assoc; }
};

TEST(SctpAssoc, CreatedAssociationHasOddTagStreamArraysAndFirstTimeout) {
  SctpSide s;
  s.create(7, 1000, 18);
  ASSERT_NE(s.assoc, nullptr);
  // An odd tag can never be 0, the value reserved for packets that carry an INIT.
  EXPECT_EQ(s.assoc->own_tag & 1u, 1u);
  EXPECT_EQ(s.assoc->config.stream_count, 18);
  EXPECT_EQ(s.assoc->config.local_port, 5000);
  EXPECT_EQ(s.assoc->config.max_message, 262144u);
  // One below the first TSN means that nothing has been acknowledged yet.
  EXPECT_EQ(s.assoc->cum_ack, s.assoc->own_initial_tsn - 1);
  EXPECT_EQ(sctp_next_timeout(s.assoc), 1000u + 500000u);
  EXPECT_EQ(sctp_assoc_state(s.assoc), 0u);
  EXPECT_EQ(sctp_max_piece(s.assoc), 1169u);
  EXPECT_EQ(sctp_send(s.assoc, 1, 51, "x", 1, 0, -1), 0);  // not established
  // The first packet is an INIT with tag 0, 52 bytes, always checksummed.
  u8 buf[2048];
  u32 n = sctp_output(s.assoc, buf, sizeof buf, 1000);
  ASSERT_EQ(n, 52u);
  EXPECT_EQ(buf[12], 1);
  EXPECT_EQ(buf[4] | buf[5] | buf[6] | buf[7], 0);
  // Reads the checksum lowest byte first, then clears the field, because the sum was computed with
  // zeros there.
  u32 sum = buf[8] | buf[9] << 8 | buf[10] << 16 | (u32)buf[11] << 24;
  buf[8] = buf[9] = buf[10] = buf[11] = 0;
  EXPECT_EQ(sum, crc32c_update(0, buf, n));
}

TEST(SctpAssoc, Crc32cVectors) {
  // The well-known CRC-32C check value. A start value of 0 gives it directly, so callers do no
  // inversion of their own.
  EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
  u8 zeros[32] = {};
  EXPECT_EQ(crc32c_update(0, zeros, 32), 0x8A9136AAu);
}

TEST(SctpAssoc, CrossingInitsEstablishAndZeroChecksumIsAgreed) {
  SctpLink link;
  link.run(50);
  EXPECT_EQ(sctp_assoc_state(link.a.assoc), 1u);
  EXPECT_EQ(sctp_assoc_state(link.b.assoc), 1u);
  // Each side must stamp its packets with the tag the other chose, so the pairs have to match
  // crosswise.
  EXPECT_EQ(link.a.assoc->peer_tag, link.b.assoc->own_tag);
  EXPECT_EQ(link.b.assoc->peer_tag, link.a.assoc->own_tag);
  EXPECT_EQ(link.a.assoc->zero_checksum, 1u);
  EXPECT_EQ(link.a.assoc->peer_partial, 1u);
  // Zero means the set-up timer is off; left running, it could close an established association.
  EXPECT_EQ(link.a.assoc->setup_deadline, 0u);
}

TEST(SctpAssoc, SetUpGivesUpAfterEightResends) {
  SctpSide s;
  s.create(3, 0);
  u8 buf[2048];
  u32 inits = 0;
  u64 now = 0;
  for (int i = 0; i < 20 && sctp_assoc_state(s.assoc) != 2; i++) {
    while (sctp_output(s.assoc, buf, sizeof buf, now) != 0) inits += buf[12] == 1;
    // Jumps straight to the next deadline, so each pass of the loop lets one timer expire without
    // any waiting.
    now = sctp_next_timeout(s.assoc);
    if (now == ~0ull) break;
    sctp_tick(s.assoc, now);
  }
  // The first INIT plus eight resends. Byte 12 is the type of the first chunk, so other packets
  // are not counted.
  EXPECT_EQ(inits, 9u);
  EXPECT_STREQ(sctp_close_reason(s.assoc), "peer never answered INIT");
  EXPECT_EQ(sctp_next_timeout(s.assoc), ~0ull);
  EXPECT_EQ(s.closed, 1);
}

TEST_F(Established, LargeOrderedMessageIsCutInto172PiecesAndDeliveredWhole) {
  std::string big(200000, 0);
  // The pattern repeats every 256 bytes while a piece has 1169, so neighbouring pieces start at
  // different points and a swap would be noticed.
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 31 + 7);
  ASSERT_EQ(sctp_send(a(), 3, 53, big.data(), (u32)big.size(), 0, -1), 1);
  ASSERT_EQ(sctp_send(b(), 4, 51, "back", 4, 1, -1), 1);
  // Marks where the set-up traffic ends, so only packets sent from here on are counted.
  size_t before = link.captured.size();
  link.run();
  u32 pieces = 0, first_b = 0, last_e = 0;
  for (size_t i = before; i < link.captured.size(); i++) {
    const std::vector<u8>& p = link.captured[i];
    for (u32 at = 12; at + 4 <= p.size();) {
      u32 len = (u32)p[at + 2] << 8 | p[at + 3];
      // Type 0 is DATA and bytes 8 and 9 of the chunk are its stream; the check leaves out the
      // reply on stream 4.
      if (p[at] == 0 && ((u32)p[at + 8] << 8 | p[at + 9]) == 3) {
        pieces++;
        // Flag 2 marks the first piece of a message and flag 1 the last one.
        if (pieces == 1) first_b = p[at + 1] & 2;
        last_e = p[at + 1] & 1;
      }
      at += (len + 3) & ~3u;
    }
  }
  // 171 pieces of 1169 bytes hold 199899, and the last piece carries the remaining 101.
  EXPECT_EQ(pieces, 172u);
  EXPECT_TRUE(first_b);
  EXPECT_TRUE(last_e);
  ASSERT_EQ(link.b.received.size(), 1u);
  EXPECT_EQ(link.b.received[0].stream, 3);
  EXPECT_EQ(link.b.received[0].ppid, 53u);
  EXPECT_TRUE(link.b.received[0].data == big);
  ASSERT_EQ(link.a.received.size(), 1u);
  EXPECT_EQ(link.a.received[0].data, "back");
  EXPECT_EQ(sctp_buffered_bytes(a()), 0u);
}

// Messages of three pieces each: under loss later ones are complete before earlier ones and wait
// (copied out of the receiver's joining buffer, which the next message reuses); every byte counts.
TEST_F(Established, ReliableMessagesUnderLossArriveOnceAndInOrder) {
  link.drop_every = 5;
  auto message = [](int i) {
    std::string m(3000, 'q');
    // The term k / 1000 breaks the 256-byte period of k * 13, so misplaced data inside a message
    // shows. The message depends on i alone and can be rebuilt for the comparison below.
    for (size_t k = 0; k < m.size(); k++) m[k] = (char)(i * 7 + k * 13 + k / 1000);
    return m;
  };
  for (int i = 0; i < 60; i++) {
    const std::string msg = message(i);
    ASSERT_EQ(sctp_send(a(), 1, 51, msg.data(), (u32)msg.size(), 0, -1), 1);
  }
  link.run();
  ASSERT_EQ(link.b.received.size(), 60u);
  for (int i = 0; i < 60; i++) EXPECT_TRUE(link.b.received[i].data == message(i)) << "message " << i;
  SctpStats stats;
  sctp_assoc_stats(a(), &stats);
  EXPECT_GT(stats.chunks_retransmitted, 0u);
  EXPECT_EQ(sctp_buffered_bytes(a()), 0u);
  EXPECT_EQ(sctp_assoc_state(a()), 1u);
}

TEST_F(Established, PieceMissingFromThreeGapReportsIsResentBeforeT3) {
  // The first DATA packet is lost; four later ones each bring a SACK with a gap.
  link.drop_every = 1;
  ASSERT_EQ(sctp_send(a(), 1, 51, "lost", 4, 0, -1), 1);
  link.pump_once();
  link.drop_every = 0;
  // In each round the packet reaches b and its SACK returns to a within the same pump. The clock
  // moves by only 4000 in all and no tick is made, so the resend has to come from the gap reports.
  for (int i = 0; i < 4; i++) {
    link.now += 1000;
    std::string m = "m" + std::to_string(i);
    ASSERT_EQ(sctp_send(a(), 1, 51, m.data(), (u32)m.size(), 0, -1), 1);
    link.pump_once();
  }
  // Leaves room for the resent piece to arrive and be acknowledged.
  for (int i = 0; i < 4; i++) link.pump_once();
  SctpStats stats;
  sctp_assoc_stats(a(), &stats);
  EXPECT_EQ(stats.chunks_retransmitted, 1u);
  EXPECT_EQ(stats.retransmission_timeouts, 0u);
  ASSERT_EQ(link.b.received.size(), 5u);
  // The stream is ordered, so the four later messages waited for the resent one.
  EXPECT_EQ(link.b.received[0].data, "lost");
  EXPECT_EQ(link.b.received[4].data, "m3");
}

TEST_F(Established, PartiallyReliableLossIsAbandonedAndForwardTsnMovesTheReceiver) {
  // Every second DATA packet is lost; limit-0 messages are never resent.
  link.drop_every = 2;
  // The final argument is the resend limit: 0 here, where the reliable messages pass -1.
  for (int i = 0; i < 10; i++) {
    char c = (char)('a' + i);
    ASSERT_EQ(sctp_send(a(), 17, 51, &c, 1, 0, 0), 1);
    link.pump_once();
  }
  link.drop_every = 0;
  // Lets the timers run, so losses with no later packet to reveal them are also given up.
  link.run();
  SctpStats stats;
  sctp_assoc_stats(a(), &stats);
  EXPECT_GT(stats.messages_abandoned, 0u);
  EXPECT_EQ(stats.chunks_retransmitted, 0u);
  EXPECT_EQ(b()->cum_received, a()->next_tsn - 1);  // FORWARD-TSN carried the receiver past the gaps
  // The messages that did arrive, held behind the lost ones, are delivered in order, not dropped.
  ASSERT_EQ(link.b.received.size() + stats.messages_abandoned, 10u);
  // The letters were sent in rising order, so a strict increase proves both order and absence of
  // repeats.
  for (size_t i = 1; i < link.b.received.size(); i++) {
    EXPECT_LT(link.b.received[i - 1].data, link.b.received[i].data);
  }
  // A later ordered message of that stream is delivered.
  ASSERT_EQ(sctp_send(a(), 17, 51, "z", 1, 0, 0), 1);
  link.run();
  EXPECT_EQ(link.b.received.back().data, "z");
  EXPECT_EQ(sctp_buffered_bytes(a()), 0u);
}

TEST_F(Established, UnorderedMessagesAreDeliveredInArrivalOrderOrderedOnesWait) {
  // Hand-made DATA chunks to b: ordered SSN 1 before SSN 0, unordered in between.
  u32 tsn = a()->next_tsn;
  // Flags 3 mark a whole message in one chunk; 7 adds the unordered bit.
  auto data = [&](u32 t, u8 flags, u16 stream, u16 ssn, const char* text) {
    std::vector<u8> c = {0, flags};
    // The length leaves out the padding: "second" gives 16 + 6 = 22, and the chunk is then filled
    // to 24 bytes.
    put16(c, (u16)(16 + strlen(text)));
    put32(c, t);
    put16(c, stream);
    put16(c, ssn);
    put32(c, 51);
    c.insert(c.end(), text, text + strlen(text));
    while (c.size() % 4) c.push_back(0);
    return make_packet(b()->own_tag, c);
  };
  // Sequence number 1 arrives first and is held, as both TSN tsn and number 0 are still to come.
  feed(link.b, data(tsn + 1, 3, 2, 1, "second"), link.now);
  feed(link.b, data(tsn + 2, 7, 2, 0, "u1"), link.now);
  ASSERT_EQ(link.b.received.size(), 1u);
  EXPECT_EQ(link.b.received[0].data, "u1");
  // Fills the gap: this message is delivered, then the held one, and the cumulative TSN jumps over
  // all three.
  feed(link.b, data(tsn, 3, 2, 0, "first"), link.now);
  ASSERT_EQ(link.b.received.size(), 3u);
  EXPECT_EQ(link.b.received[1].data, "first");
  EXPECT_EQ(link.b.received[2].data, "second");
  EXPECT_EQ(b()->cum_received, tsn + 2);
  // A repeat is a duplicate reported in the next SACK, never delivered again.
  feed(link.b, data(tsn, 3, 2, 0, "first"), link.now);
  EXPECT_EQ(link.b.received.size(), 3u);
  EXPECT_EQ(b()->dup_count, 1u);
  // Stream 18 is beyond the configured count: counted, acknowledged, not delivered.
  u64 dropped = b()->dropped;
  feed(link.b, data(tsn + 3, 3, 18, 0, "x"), link.now);
  EXPECT_EQ(b()->dropped, dropped + 1);
  // Acknowledged in spite of the drop, so the sender will not resend a message that can never be
  // delivered.
  EXPECT_EQ(b()->cum_received, tsn + 3);
}

TEST_F(Established, PacketChecksTagsAndUnknownChunks) {
  u32 tag = b()->own_tag;
  // A HEARTBEAT of 12 bytes: the chunk header, then a parameter of type 1 and length 8 with four
  // bytes of content.
  std::vector<u8> hb = {4, 0, 0, 12, 0, 1, 0, 8, 'p', 'i', 'n', 'g'};
  u64 dropped = b()->dropped;
  // Zero checksum accepted even when not required; a wrong non-zero checksum dropped.
  feed(link.b, make_packet(tag, hb, false), link.now);
  EXPECT_EQ(b()->pend_heartbeat_ack, 1);
  // Clears the pending reply by hand, so that a value of 0 below proves the bad packets were
  // ignored.
  b()->pend_heartbeat_ack = 0;
  std::vector<u8> bad = make_packet(tag, hb);
  bad[8] ^= 1;
  feed(link.b, bad, link.now);
  EXPECT_EQ(b()->pend_heartbeat_ack, 0);
  // Wrong tag: dropped.
  feed(link.b, make_packet(tag ^ 2, hb), link.now);
  EXPECT_EQ(b()->pend_heartbeat_ack, 0);
  // One for the wrong checksum and one for the wrong tag.
  EXPECT_EQ(b()->dropped, dropped + 2);
  // Chunk 200 is skipped, chunk 64 stops the packet.
  std::vector<u8> skip = {200, 0, 0, 4};
  skip.insert(skip.end(), hb.begin(), hb.end());
  feed(link.b, make_packet(tag, skip), link.now);
  EXPECT_EQ(b()->pend_heartbeat_ack, 1);
  // Type 5 is HEARTBEAT ACK. Building the packet also clears the pending reply, ready for the next
  // case.
  EXPECT_EQ(next_chunk_types(link.b, link.now), std::vector<u8>{5});
  std::vector<u8> stop = {64, 0, 0, 4};
  stop.insert(stop.end(), hb.begin(), hb.end());
  feed(link.b, make_packet(tag, stop), link.now);
  EXPECT_EQ(b()->pend_heartbeat_ack, 0);
  // An INIT packed with another chunk is dropped; a lone INIT with tag 0 in it is malformed.
  std::vector<u8> init = {1, 0, 0, 20};
  put32(init, 0);
  put32(init, 65536);
  put16(init, 4);
  put16(init, 4);
  put32(init, 99);
  std::vector<u8> packed = init;
  packed.insert(packed.end(), hb.begin(), hb.end());
  dropped = b()->dropped;
  // The packing is judged before the content: the association stays up here, while the same INIT
  // alone closes it below.
  feed(link.b, make_packet(0, packed), link.now);
  EXPECT_EQ(b()->dropped, dropped + 1);
  EXPECT_EQ(sctp_assoc_state(b()), 1u);
  feed(link.b, make_packet(0, init), link.now);
  EXPECT_STREQ(sctp_close_reason(b()), "malformed INIT");
  // Type 6 is ABORT. It is still sent after the close, but no timer stays armed.
  EXPECT_EQ(next_chunk_types(link.b, link.now), std::vector<u8>{6});
  EXPECT_EQ(sctp_next_timeout(b()), ~0ull);
}

TEST_F(Established, CookieEchoOfWrongSizeOrMagicIsIgnoredAndInitAckInStateOneToo) {
  // Type 10 is COOKIE ECHO. This one is 48 bytes against 44 for the next, which instead has a
  // wrong last letter in its marker.
  std::vector<u8> echo = {10, 0, 0, 48};
  echo.resize(48, 0);
  memcpy(echo.data() + 4, "qxsctpck", 8);
  feed(link.b, make_packet(b()->own_tag, echo), link.now);
  EXPECT_EQ(b()->pend_cookie_ack, 0);
  std::vector<u8> wrong = {10, 0, 0, 44};
  wrong.resize(44, 0);
  memcpy(wrong.data() + 4, "qxsctpcX", 8);
  feed(link.b, make_packet(b()->own_tag, wrong), link.now);
  EXPECT_EQ(b()->pend_cookie_ack, 0);
  EXPECT_EQ(sctp_assoc_state(b()), 1u);
}

TEST(SctpAssoc, InitAckWithoutCookieIsMalformed) {
  SctpSide s;
  s.create(9, 0);
  // Type 2 is INIT ACK, and 20 bytes cover only the fixed fields. Their values are plausible,
  // which leaves the absent cookie as the reason for the refusal.
  std::vector<u8> ack = {2, 0, 0, 20};
  put32(ack, 12345);
  put32(ack, 65536);
  put16(ack, 4);
  put16(ack, 4);
  put32(ack, 77);
  feed(s, make_packet(s.assoc->own_tag, ack), 0);
  EXPECT_STREQ(sctp_close_reason(s.assoc), "malformed INIT ACK");
}

TEST_F(Established, ElevenRetransmissionTimeoutsClose) {
  ASSERT_EQ(sctp_send(a(), 1, 51, "lost", 4, 0, -1), 1);
  u8 buf[2048];
  u64 now = link.now;
  int timeouts = 0;
  for (int i = 0; i < 40 && sctp_assoc_state(a()) != 2; i++) {
    // Packets are built and thrown away, so b never acknowledges anything and each deadline leads
    // to another timeout.
    while (sctp_output(a(), buf, sizeof buf, now) != 0) {
    }
    u64 next = sctp_next_timeout(a());
    if (next == ~0ull) break;
    // Always moves time forward, even for a deadline that is already due, so the loop cannot stand
    // still.
    now = next > now ? next : now + 1;
    u64 before = a()->retransmission_timeouts;
    sctp_tick(a(), now);
    timeouts += (int)(a()->retransmission_timeouts - before);
  }
  // Ten timeouts are survived and the eleventh closes the association.
  EXPECT_EQ(timeouts, 11);
  EXPECT_STREQ(sctp_close_reason(a()), "peer stopped acknowledging");
  // The ABORT is still waiting, since the loop ends on the closed state before draining the output
  // again.
  EXPECT_EQ(next_chunk_types(link.a, now), std::vector<u8>{6});
}

TEST_F(Established, QueueLimitRefusesPastFourMebibytes) {
  std::vector<u8> chunk(1 << 20, 1);
  for (int i = 0; i < 4; i++) ASSERT_EQ(sctp_send(a(), 1, 53, chunk.data(), (u32)chunk.size(), 0, -1), 1);
  // Four messages of 1048576 bytes reach 4194304 exactly and are accepted; one more byte is
  // refused.
  EXPECT_EQ(sctp_buffered_bytes(a()), 4194304u);
  EXPECT_EQ(sctp_send(a(), 1, 53, "x", 1, 0, -1), 0);
  EXPECT_EQ(sctp_send(a(), 18, 53, "x", 1, 0, -1), 0);  // no such stream either
  // Partially reliable bytes waiting reduce the send allowance, never below 0.
  SctpLink other;
  other.run(50);
  for (int i = 0; i < 4; i++) sctp_send(other.a.assoc, 1, 53, chunk.data(), (u32)chunk.size(), 0, 0);
  // The value is unsigned, so a subtraction going below zero would show up as a huge allowance.
  EXPECT_EQ(sctp_send_allowance(other.a.assoc, other.now, 0), 0u);
}

TEST_F(Established, StreamResetRequestsGetTheirResults) {
  // Returns the result of the RE-CONFIG response b sends to a request.
  auto request = [&](u32 seq, u32 last_tsn, std::vector<u16> streams) -> u32 {
    // Chunk type 130 is RE-CONFIG, and parameter 13 asks to reset the sender's outgoing streams.
    // With one stream the parameter is 18 bytes and the chunk 22, padded to 24 but not counted so.
    std::vector<u8> c = {130, 0};
    put16(c, (u16)(4 + 16 + 2 * streams.size()));
    put16(c, 13);
    put16(c, (u16)(16 + 2 * streams.size()));
    put32(c, seq);
    put32(c, 0);
    put32(c, last_tsn);
    for (u16 s : streams) put16(c, s);
    while (c.size() % 4) c.push_back(0);
    feed(link.b, make_packet(b()->own_tag, c), link.now);
    u8 buf[2048];
    u32 n = sctp_output(b(), buf, sizeof buf, link.now);
    // Returns 0 when no response comes, which differs from the results 1, 5 and 6 expected below.
    // In the packet the echoed number is at byte 20 and the result at byte 24.
    if (n < 28 || buf[12] != 130) return 0;
    EXPECT_EQ(((u32)buf[20] << 24 | (u32)buf[21] << 16 | (u32)buf[22] << 8 | buf[23]), seq);
    return (u32)buf[24] << 24 | (u32)buf[25] << 16 | (u32)buf[26] << 8 | buf[27];
  };
  ASSERT_EQ(sctp_send(a(), 5, 51, "m", 1, 0, -1), 1);
  link.run();
  EXPECT_EQ(b()->in_ssn[5], 1);
  u32 first = b()->reset_expected;
  u32 c = b()->cum_received;
  EXPECT_EQ(request(first + 7, c, {5}), 5u);      // unknown sequence number
  // This answer does not use up the sequence number: the same one is accepted on the next line
  // once the TSN condition holds.
  EXPECT_EQ(request(first, c + 1, {5}), 6u);      // last assigned TSN not yet received
  EXPECT_EQ(request(first, c, {5}), 1u);          // performed
  // The stream counts from 0 again, so the sender's next message there must also start at 0.
  EXPECT_EQ(b()->in_ssn[5], 0);
  ASSERT_EQ(link.b.resets.size(), 1u);
  EXPECT_EQ(link.b.resets[0], (std::pair<u16, u16>{5, 5}));
  EXPECT_EQ(request(first, c, {5}), 1u);          // the previous number: the previous answer again
  // The repeated request gets its answer without resetting again, so a lost response does no harm
  // and the callback runs once.
  EXPECT_EQ(link.b.resets.size(), 1u);
}

TEST_F(Established, SackOrForwardTsnBeyondWhatWasSentAborts) {
  std::vector<u8> sack = {3, 0, 0, 16};
  // next_tsn has not been assigned to a chunk yet, so acknowledging it is one past the last TSN
  // sent.
  put32(sack, a()->next_tsn);
  put32(sack, 65536);
  put32(sack, 0);
  feed(link.a, make_packet(a()->own_tag, sack), link.now);
  EXPECT_STREQ(sctp_close_reason(a()), "SACK for TSNs never sent");
  EXPECT_EQ(next_chunk_types(link.a, link.now), std::vector<u8>{6});
  // Association b is still open, because the ABORT of a was only read above and never passed on.
  std::vector<u8> fwd = {192, 0, 0, 8};
  put32(fwd, b()->cum_received + 16385);
  feed(link.b, make_packet(b()->own_tag, fwd), link.now);
  EXPECT_STREQ(sctp_close_reason(b()), "FORWARD-TSN beyond what was sent");
}

TEST_F(Established, DataWithoutUserDataAborts) {
  // Length 16 is the DATA header alone. The TSN is the next one expected, so the chunk is not
  // turned away as a duplicate.
  std::vector<u8> data = {0, 3, 0, 16};
  put32(data, b()->cum_received + 1);
  put32(data, 0);
  put32(data, 51);
  feed(link.b, make_packet(b()->own_tag, data), link.now);
  EXPECT_STREQ(sctp_close_reason(b()), "DATA chunk without user data");
}

TEST_F(Established, PeerShutdownIsAnsweredAndCompletes) {
  ASSERT_EQ(sctp_send(a(), 1, 51, "last", 4, 0, -1), 1);
  // Type 7 is SHUTDOWN, with the last TSN received from a as its only field. It is made by hand; b
  // itself never asked to close.
  std::vector<u8> shutdown = {7, 0, 0, 8};
  put32(shutdown, a()->cum_received);
  feed(link.a, make_packet(a()->own_tag, shutdown), link.now);
  // The state waits here until the queue is empty; sending SHUTDOWN ACK at once would lose the
  // message.
  EXPECT_EQ(a()->state, (u32)SCTP_STATE_SHUTDOWN_RECEIVED);  // data still queued
  // The queued message drains first, then SHUTDOWN ACK.
  for (int i = 0; i < 4; i++) {
    link.now += 1000;
    link.pump_once();
  }
  EXPECT_EQ(link.b.received.size(), 1u);
  EXPECT_EQ(a()->state, (u32)SCTP_STATE_SHUTDOWN_ACK_SENT);
  // Type 14 is SHUTDOWN COMPLETE, the last step, which closes a and calls on_closed once.
  std::vector<u8> complete = {14, 0, 0, 4};
  feed(link.a, make_packet(a()->own_tag, complete), link.now);
  EXPECT_EQ(sctp_assoc_state(a()), 2u);
  EXPECT_EQ(link.a.closed, 1);
}

TEST(SctpAssoc, FreeReleasesEveryBlock) {
  // A baseline, because the counter is shared with the other tests of the program.
  int live = SctpHeap::live();
  {
    SctpLink link;
    link.run(50);
    link.drop_every = 3;
    std::vector<u8> big(50000, 5);
    // Covers the four combinations of the last two arguments: i = 2 passes 0 and 0, i = 3 passes 1
    // and 0.
    for (int i = 0; i < 5; i++) sctp_send(link.a.assoc, 2, 53, big.data(), (u32)big.size(), i & 1, i & 2 ? 0 : -1);
    // Five rounds with every third DATA packet lost can leave messages unsent, unacknowledged or
    // half joined when the scope ends, so freeing has to cope with those too.
    for (int i = 0; i < 5; i++) link.pump_once();
  }
  EXPECT_EQ(SctpHeap::live(), live);
}

}  // namespace
