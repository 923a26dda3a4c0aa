// The handshake transport against scripted messages: fragmentation and reassembly, the
// message_seq window, retransmission on the peer's resend and on the backed-off timer, DTLS 1.3
// ACKs, KeyUpdate in both directions and the rules for messages after the handshake.
#include "lib/net/dtls/dtls_test_util.h"

using namespace dtlstest;

namespace {

// One handshake message of `size` bytes (byte i = i * 7) as a started flight.
void send_message(DtlsConn* c, u8 type, u64 epoch, u32 size, u64 now, u32 timer = 1) {
  dtls_flight_reset(c);
  WireWriter w = dtls_flight_begin(c, 22, type, epoch, size);
  for (u32 i = 0; i < size; ++i) wire_write_u8(&w, (u8)(i * 7));
  ASSERT_TRUE(dtls_flight_finish(c, &w));
  dtls_flight_start(c, now, timer);
}

std::vector<u8> pattern(u32 size) {
  std::vector<u8> v(size);
  for (u32 i = 0; i < size; ++i) v[i] = (u8)(i * 7);
  return v;
}

u32 fragment_length(const Datagram& d) { return (d[13 + 9] << 16) | (d[13 + 10] << 8) | d[13 + 11]; }

TEST(DtlsTransport, LargeMessageFragmentsAndReassemblesInAnyOrder) {
  Conn client(0), server(1);
  dtls_transcript_restart(client.c);
  client.c->next_send_seq = 0;
  send_message(client.c, 1, 0, 3000, 0);
  std::vector<Datagram> out = drain(client.c);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(fragment_length(out[0]), 1175u);
  EXPECT_EQ(fragment_length(out[1]), 1175u);
  EXPECT_EQ(fragment_length(out[2]), 650u);
  EXPECT_EQ(out[0].size(), 1200u);
  for (int i : {2, 0, 2, 1, 0}) deliver(server.c, out[i], 0);
  ASSERT_EQ(server.sink.messages.size(), 1u);
  EXPECT_EQ(server.sink.messages[0].type, 1);
  EXPECT_EQ(server.sink.messages[0].body, pattern(3000));
  // The message entered the sender's transcripts in both forms.
  Sha256Ctx t12, t13;
  sha256_init(&t12);
  sha256_init(&t13);
  u8 h[12] = {1, 0, 0x0B, 0xB8, 0, 0, 0, 0, 0, 0, 0x0B, 0xB8};
  sha256_update(&t12, h, 12);
  sha256_update(&t13, h, 4);
  std::vector<u8> body = pattern(3000);
  sha256_update(&t12, body.data(), 3000);
  sha256_update(&t13, body.data(), 3000);
  u8 a[32], b[32];
  sha256_final(&t12, a);
  client.c->version = DTLS_VERSION_12;
  dtls_transcript_hash(client.c, b);
  EXPECT_EQ(0, memcmp(a, b, 32));
  sha256_final(&t13, a);
  client.c->version = DTLS_VERSION_13;
  dtls_transcript_hash(client.c, b);
  EXPECT_EQ(0, memcmp(a, b, 32));
}

TEST(DtlsTransport, SmallMessagesShareADatagramWithoutTinyTrailingFragments) {
  Conn client(0, 0, 1, 300);
  dtls_flight_reset(client.c);
  for (u32 size : {100u, 200u, 40u}) {
    WireWriter w = dtls_flight_begin(client.c, 22, 11, 0, size);
    for (u32 i = 0; i < size; ++i) wire_write_u8(&w, 1);
    ASSERT_TRUE(dtls_flight_finish(client.c, &w));
  }
  dtls_flight_start(client.c, 0, 1);
  std::vector<Datagram> out = drain(client.c);
  // 300-byte datagrams: 25 + 100, then 25 + 150 of the second message (more than 64 bytes);
  // the rest of it (50) and the third message follow.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 125u + 175u);
  EXPECT_EQ(out[1].size(), 25u + 50u + 25u + 40u);
}

TEST(DtlsTransport, MessageSeqWindowDuplicatesAndOverlaps) {
  Conn client(0);
  u8 bytes[100];
  memset(bytes, 9, sizeof bytes);
  DtlsConn* c = client.c;
  EXPECT_FALSE(dtls_reassemble(c, 2, 100, 8, 0, 10, bytes, 0, 0));  // expected + 8
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 7, 0, 10, bytes, 0, 0));   // expected + 7 is buffered
  EXPECT_FALSE(dtls_reassemble(c, 2, 100, 0, 95, 10, bytes, 0, 0));  // past the message
  EXPECT_FALSE(dtls_reassemble(c, 2, 16385, 0, 0, 10, bytes, 0, 0));
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 0, 0, 50, bytes, 0, 0));
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 0, 0, 50, bytes, 0, 0));  // duplicate
  EXPECT_FALSE(dtls_reassemble(c, 3, 100, 0, 50, 10, bytes, 0, 0));  // type differs
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 0, 40, 20, bytes, 0, 0));   // overlap adds 10
  const DtlsReassemblySlot* slot = nullptr;
  for (const DtlsReassemblySlot& s : c->slots)
    if (s.in_use && s.message_seq == 0) slot = &s;
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->received, 60u);
  EXPECT_TRUE(client.sink.messages.empty());
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 0, 60, 40, bytes, 0, 0));
  ASSERT_EQ(client.sink.messages.size(), 1u);
  // Messages 1 to 6 fill the gap; message 7 follows them out of its slot.
  for (u16 seq = 1; seq <= 6; ++seq) EXPECT_TRUE(dtls_reassemble(c, 2, 0, seq, 0, 0, bytes, 0, 0));
  EXPECT_TRUE(dtls_reassemble(c, 2, 100, 7, 10, 90, bytes, 0, 0));
  ASSERT_EQ(client.sink.messages.size(), 8u);
  EXPECT_EQ(client.sink.messages[7].seq, 7);
  EXPECT_EQ(c->next_receive_seq, 8);
  // A server takes nothing before a ClientHello, then numbers from it.
  Conn server(1);
  EXPECT_FALSE(dtls_reassemble(server.c, 2, 0, 0, 0, 0, bytes, 0, 0));
  EXPECT_TRUE(dtls_reassemble(server.c, 1, 0, 5, 0, 0, bytes, 0, 0));
  EXPECT_EQ(server.c->next_receive_seq, 6);
}

TEST(DtlsTransport, PeerResendRetransmitsOnlyAfterHalfTheInitialTimeout) {
  Conn client(0), server(1);
  send_message(client.c, 1, 0, 50, 0);
  Datagram hello = drain(client.c)[0];
  deliver(server.c, hello, 0);
  send_message(server.c, 2, 0, 80, 1000);  // the answer, sent at 1 ms
  ASSERT_EQ(drain(server.c).size(), 1u);
  deliver(server.c, hello, 50000);  // 49 ms later: too soon
  EXPECT_TRUE(drain(server.c).empty());
  deliver(server.c, hello, 101000);
  EXPECT_EQ(drain(server.c).size(), 1u);
  EXPECT_EQ(server.c->current_timeout, 200000u);  // not doubled
  EXPECT_EQ(server.sink.messages.size(), 1u);
  // A flight without a timer (the DTLS 1.2 server's final one) goes out again only on a resend.
  send_message(server.c, 20, 0, 12, 200000, 0);
  ASSERT_EQ(drain(server.c).size(), 1u);
  for (u64 t = 200000; t < 5000000; t += 100000) {
    dtls_check_timeout(server.c, t);
    EXPECT_TRUE(drain(server.c).empty());
  }
  deliver(server.c, hello, 5000000);
  EXPECT_EQ(drain(server.c).size(), 1u);
  EXPECT_FALSE(server.c->timer_armed);
}

TEST(DtlsTransport, UnansweredFlightBacksOffThenTimesOut) {
  Conn client(0);
  send_message(client.c, 1, 0, 100, 0);
  std::vector<u64> sent_ms;
  u64 now = 0;
  for (int guard = 0; guard < 100 && dtls_state(client.c) == DTLS_STATE_HANDSHAKING; ++guard) {
    if (!drain(client.c).empty()) sent_ms.push_back(now / 1000);
    now = dtls_next_timeout(client.c);
    dtls_check_timeout(client.c, now);
  }
  std::vector<u64> expect = {0, 200, 600, 1400, 3000, 6200, 12600, 20600, 28600, 36600};
  EXPECT_EQ(sent_ms, expect);
  EXPECT_EQ(now, 40000000u);
  EXPECT_EQ(dtls_state(client.c), DTLS_STATE_FAILED);
  EXPECT_STREQ(dtls_error_text(client.c), "handshake timed out");
  EXPECT_FALSE(client.c->alert_pending);
  EXPECT_EQ(dtls_next_timeout(client.c), ~0ull);
}

TEST(DtlsTransport, FlightLimits) {
  Conn client(0);
  dtls_flight_reset(client.c);
  WireWriter w = dtls_flight_begin(client.c, 22, 1, 0, 4);
  wire_write_u32(&w, 1);
  wire_write_u8(&w, 1);  // one byte more than reserved
  EXPECT_FALSE(dtls_flight_finish(client.c, &w));
  EXPECT_STREQ(dtls_error_text(client.c), "flight message overflow");
  EXPECT_EQ(client.c->alert_to_send, 80);
  Conn other(0);
  dtls_flight_reset(other.c);
  for (int i = 0; i < 9; ++i) {
    WireWriter m = dtls_flight_begin(other.c, 22, 1, 0, 1);
    wire_write_u8(&m, 0);
    dtls_flight_finish(other.c, &m);
  }
  EXPECT_STREQ(dtls_error_text(other.c), "flight has too many messages");
}

// A connected DTLS 1.3 pair.
struct Pair13 {
  Conn a{0}, b{1};
  explicit Pair13(u32 chacha = 0) {
    connect(a.c, DTLS_VERSION_13, chacha);
    connect(b.c, DTLS_VERSION_13, chacha);
  }
  // Moves every datagram both ways until both are quiet.
  void pump(u64 now) {
    for (int round = 0; round < 10; ++round) {
      std::vector<Datagram> x = drain(a.c), y = drain(b.c);
      if (x.empty() && y.empty()) return;
      for (Datagram& d : x) deliver(b.c, d, now);
      for (Datagram& d : y) deliver(a.c, d, now);
    }
  }
};

std::vector<u8> ack_body(const std::vector<std::pair<u64, u64>>& records) {
  std::vector<u8> body(2 + 16 * records.size());
  WireWriter w = wire_writer(body.data(), (u32)body.size());
  wire_write_u16(&w, 16 * (u32)records.size());
  for (auto& r : records) {
    wire_write_u32(&w, (u32)(r.first >> 32));
    wire_write_u32(&w, (u32)r.first);
    wire_write_u32(&w, (u32)(r.second >> 32));
    wire_write_u32(&w, (u32)r.second);
  }
  return body;
}

TEST(DtlsTransport, AcksStopRetransmissionAndPartialAcksResendWholeMessages) {
  Pair13 p;
  DtlsConn* c = p.a.c;
  c->handshake_state = 5;  // a flight of the handshake in epoch 2
  send_message(c, 20, 2, 3000, 0);
  ASSERT_EQ(drain(c).size(), 3u);
  ASSERT_EQ(c->sent_count, 3u);
  std::vector<u8> bad = ack_body({{2, 0}});
  bad[1] = 15;  // not a multiple of 16
  dtls_process_ack(c, bad.data(), 17, 0);
  EXPECT_FALSE(c->sent[0].acked);
  std::vector<u8> some = ack_body({{2, 0}, {2, 2}});
  dtls_process_ack(c, some.data(), (u32)some.size(), 0);
  EXPECT_EQ(c->entry_count, 1u);
  EXPECT_FALSE(c->entries[0].acked);
  dtls_check_timeout(c, dtls_next_timeout(c));
  std::vector<Datagram> again = drain(c);
  ASSERT_EQ(again.size(), 3u);  // the whole message again
  ASSERT_EQ(c->sent_count, 6u);
  std::vector<u8> all = ack_body({{2, 3}, {2, 4}, {2, 5}});
  dtls_process_ack(c, all.data(), (u32)all.size(), 0);
  EXPECT_EQ(c->entry_count, 0u);
  EXPECT_FALSE(c->timer_armed);
  EXPECT_EQ(c->current_timeout, 200000u);
}

TEST(DtlsTransport, KeyUpdateBothWaysKeepsLateRecords) {
  for (u32 chacha : {0u, 1u}) {
    Pair13 p(chacha);
    Datagram late = seal(p.a.c, "late epoch 3");
    dtls_key_update_start(p.a.c, 0);
    EXPECT_TRUE(p.a.c->key_update_outstanding);
    p.pump(0);  // KeyUpdate, then b's ACK
    EXPECT_FALSE(p.a.c->key_update_outstanding);
    EXPECT_EQ(p.a.c->send_app.epoch, 4u);
    EXPECT_EQ(p.b.c->recv_cur.epoch, 4u);
    dtls_key_update_start(p.b.c, 0);
    p.pump(0);
    EXPECT_EQ(p.b.c->send_app.epoch, 4u);
    EXPECT_EQ(p.a.c->recv_cur.epoch, 4u);
    Datagram d1 = seal(p.a.c, "a4"), d2 = seal(p.b.c, "b4");
    EXPECT_EQ(d1[0], 0x2C);
    deliver(p.b.c, d1, 0);
    deliver(p.a.c, d2, 0);
    deliver(p.b.c, late, 0);  // epoch 3 through the previous key set
    ASSERT_EQ(p.b.sink.data.size(), 2u);
    EXPECT_EQ(text_of(p.b.sink.data[0]), "a4");
    EXPECT_EQ(text_of(p.b.sink.data[1]), "late epoch 3");
    ASSERT_EQ(p.a.sink.data.size(), 1u);
    EXPECT_EQ(dtls_state(p.a.c), DTLS_STATE_CONNECTED);
    EXPECT_EQ(dtls_state(p.b.c), DTLS_STATE_CONNECTED);
    EXPECT_FALSE(p.b.c->recv_handshake.installed);  // wiped once the receive epoch passed 3
  }
}

TEST(DtlsTransport, RecordFromTheNextEpochRotatesTheReceiveKeys) {
  Pair13 p;
  // a moves to epoch 4 without b seeing the KeyUpdate (lost); b's ACK is never needed for this.
  dtls_key_update_start(p.a.c, 0);
  drain(p.a.c);
  std::vector<u8> ack = ack_body({{3, p.a.c->sent[0].number}});
  dtls_process_ack(p.a.c, ack.data(), (u32)ack.size(), 0);
  ASSERT_EQ(p.a.c->send_app.epoch, 4u);
  deliver(p.b.c, seal(p.a.c, "x"), 0);
  ASSERT_EQ(p.b.sink.data.size(), 1u);
  EXPECT_EQ(p.b.c->recv_cur.epoch, 4u);
  EXPECT_EQ(p.b.c->recv_next.epoch, 5u);
}

TEST(DtlsTransport, RequestedKeyUpdateWaitsForTheFlightInProgress) {
  Pair13 p;
  send_message(p.b.c, 20, 3, 10, 0);  // b has a flight out (never acknowledged yet)
  p.b.c->sent_count = 0;
  drain(p.b.c);
  // a asks for an update: b marks it pending behind its flight.
  dtls_key_update_start(p.a.c, 0);
  p.a.c->flight[p.a.c->entries[0].offset] = 1;  // update_requested
  drain(p.a.c);
  p.a.c->transmission++;
  dtls_check_timeout(p.a.c, 0);
  p.a.c->cursor_entry = 0;
  p.a.c->sending = 1;
  for (Datagram& d : drain(p.a.c)) deliver(p.b.c, d, 0);
  EXPECT_TRUE(p.b.c->key_update_pending);
  EXPECT_FALSE(p.b.c->key_update_outstanding);
  // Completing b's flight starts the update.
  p.b.c->entries[0].acked = 1;
  std::vector<u8> none = ack_body({});
  dtls_process_ack(p.b.c, none.data(), 2, 0);
  EXPECT_TRUE(p.b.c->key_update_outstanding);
  EXPECT_FALSE(p.b.c->key_update_pending);
  EXPECT_EQ(p.b.c->entries[0].message_type, 24);
}

// Delivers one handshake message from a (sealed in `epoch`) to b.
void send_handshake(Conn& a, Conn& b, u64 epoch, u8 type, u16 seq, const std::vector<u8>& body) {
  u8 buf[512];
  u32 h = dtls_header_size(a.c, epoch);
  u8* c = buf + h;
  u32 n = (u32)body.size();
  u8 head[12] = {type, 0, (u8)(n >> 8), (u8)n, (u8)(seq >> 8), (u8)seq, 0, 0, 0, 0, (u8)(n >> 8), (u8)n};
  memcpy(c, head, 12);
  if (n) memcpy(c + 12, body.data(), n);
  u32 len = dtls_seal_record(a.c, epoch, 22, buf, 12 + n, nullptr);
  dtls_input(b.c, buf, len, 0);
}

TEST(DtlsTransport, MessagesAfterTheHandshake) {
  struct PostCase {
    u64 epoch;
    u8 type;
    std::vector<u8> body;
    const char* failure;
  } cases[] = {
      {3, 24, {2}, "malformed KeyUpdate"},
      {3, 24, {0, 0}, "malformed KeyUpdate"},
      {3, 4, {1, 2, 3}, nullptr},
      {3, 1, {}, "unexpected post-handshake message"},
      {2, 24, {0}, "post-handshake message outside the application epoch"},
      // A plaintext message with a new message_seq is dropped: anyone on the path could send it.
      {0, 24, {0}, nullptr},
      {0, 1, {}, nullptr},
  };
  for (const PostCase& t : cases) {
    Pair13 p;
    send_handshake(p.a, p.b, t.epoch, t.type, 0, t.body);
    EXPECT_STREQ(dtls_error_text(p.b.c), t.failure) << t.epoch << " " << (int)t.type;
    if (!t.failure) {
      EXPECT_EQ(dtls_state(p.b.c), DTLS_STATE_CONNECTED);
      deliver(p.b.c, seal(p.a.c, "still up"), 0);
      EXPECT_EQ(p.b.sink.data.size(), 1u);
    }
  }
  // DTLS 1.2 ignores them all.
  Conn a(0), b(1);
  connect(a.c, DTLS_VERSION_12, 0);
  connect(b.c, DTLS_VERSION_12, 0);
  send_handshake(a, b, 1, 1, 0, {});
  EXPECT_EQ(dtls_state(b.c), DTLS_STATE_CONNECTED);
}

TEST(DtlsTransport, OldPlaintextMessageAfterTheHandshakeStillTriggersTheResend) {
  Pair13 p;
  // b completed with a final flight of its own outstanding; a resends its old message 0.
  p.b.c->next_receive_seq = 3;
  send_message(p.b.c, 20, 3, 10, 0);
  drain(p.b.c);
  send_handshake(p.a, p.b, 0, 1, 0, {});
  EXPECT_TRUE(drain(p.b.c).empty());  // too soon
  u8 buf[64] = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0, 12, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  dtls_input(p.b.c, buf, 25, 150000);
  EXPECT_EQ(drain(p.b.c).size(), 1u);
  EXPECT_EQ(dtls_state(p.b.c), DTLS_STATE_CONNECTED);
}

TEST(DtlsTransport, HandshakeAndAckRecordsInOneDatagramAreBothProcessed) {
  Pair13 p;
  DtlsConn* a = p.a.c;
  a->handshake_state = 5;
  send_message(a, 20, 2, 10, 0);
  Datagram flight = drain(a)[0];
  std::vector<u8> ack = ack_body({{2, a->sent[0].number}});
  // b's datagram: a KeyUpdate-free handshake record of its own plus the ACK.
  u8 buf[512];
  u32 h = dtls_header_size(p.b.c, 3);
  memcpy(buf + h, ack.data(), ack.size());
  u32 n = dtls_seal_record(p.b.c, 3, 26, buf, (u32)ack.size(), nullptr);
  u8 hs[64];
  u32 hh = dtls_header_size(p.b.c, 3);
  u8 msg[13] = {4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7};
  memcpy(hs + hh, msg, 13);
  u32 m = dtls_seal_record(p.b.c, 3, 22, hs, 13, nullptr);
  Datagram d(hs, hs + m);
  d.insert(d.end(), buf, buf + n);
  a->handshake_state = DTLS_HS_COMPLETE;
  a->next_receive_seq = 0;
  deliver(a, d, 0);
  EXPECT_EQ(a->entry_count, 0u);  // the ACK was processed
  EXPECT_EQ(a->next_receive_seq, 1);  // and the NewSessionTicket before it
  EXPECT_TRUE(a->ack_due);
  (void)flight;
}

}  // namespace
