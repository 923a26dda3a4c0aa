// The WebRTC-style carrier ours with ours through the loopback network: the rtc line, offer and
// answer, DTLS and the SCTP association up to HELLO/WELCOME, lane messages cut into pieces,
// unreliable messages, the data channel rules and the close.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"

using namespace eptest;

namespace {

// Builds 32 consecutive byte values from first, wrapping at 256, so different starting values give
// different fingerprints. dtls_fingerprint_hex returns the length it wrote, which is where the
// terminator goes; the array has one extra byte for it.
std::string fingerprint_text(u8 first) {
  u8 fp[32];
  for (u32 i = 0; i < 32; i++) fp[i] = (u8)(first + i);
  char hex[DTLS_FINGERPRINT_TEXT + 1];
  hex[dtls_fingerprint_hex(fp, hex)] = 0;
  return hex;
}

TEST(NetRtcLine, GrammarTable) {
  const std::string fp = fingerprint_text(0xA0);
  // The expected values spell out the grammar: leading and repeated spaces and a line ending pass,
  // the port runs from 1 to 65535, and a maximum of 0 reads as 0xFFFFFFFF. Words are
  // case-sensitive; a plus sign, trailing text, a missing or shortened fingerprint and a maximum
  // over 32 bits (4294967296 is one too many) are refused.
  struct Case {
    std::string line;
    int ok;
    u32 role, port, max;
  } cases[] = {
      {"rtc actpass 5000 262144 " + fp + "\r\n", 1, 1, 5000, 262144},
      {"  rtc   active 1 0 " + fp, 1, 2, 1, 0xFFFFFFFFu},
      {"rtc passive 65535 4294967295 " + fp + "\n", 1, 3, 65535, 0xFFFFFFFFu},
      {"rtc actpass 0 262144 " + fp, 0, 0, 0, 0},
      {"rtc actpass 65536 262144 " + fp, 0, 0, 0, 0},
      {"rtc actpass 5000 12345678901 " + fp, 0, 0, 0, 0},
      {"rtc actpass 5000 4294967296 " + fp, 0, 0, 0, 0},
      {"rtc actpass 5000 262144 " + fp + " extra", 0, 0, 0, 0},
      {"rtc ACTPASS 5000 262144 " + fp, 0, 0, 0, 0},
      {"RTC actpass 5000 262144 " + fp, 0, 0, 0, 0},
      {"rtc actpass 5000 262144", 0, 0, 0, 0},
      {"rtc actpass 5000 262144 " + fp.substr(0, 94), 0, 0, 0, 0},
      {"rtc actpass +5000 262144 " + fp, 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    NetRtcOffer o;
    // Filled with 0xEE so that the zeros expected after a refused line prove the parser cleared
    // these fields, not that they happened to start at zero.
    memset(&o, 0xEE, sizeof o);
    EXPECT_EQ(net_rtc_parse_offer(c.line.data(), (u32)c.line.size(), &o), c.ok) << c.line;
    EXPECT_EQ(o.role, c.role) << c.line;
    EXPECT_EQ(o.sctp_port, c.port) << c.line;
    EXPECT_EQ(o.max_message, c.max) << c.line;
  }
}

TEST(NetRtcLine, MadeLinesReadBackAndRolesAnswer) {
  u8 fp[32];
  for (u32 i = 0; i < 32; i++) fp[i] = (u8)(i * 7);
  char line[200];
  EXPECT_EQ(net_rtc_make_offer(1, 5000, 262144, fp, line, 159), 0u);
  // Role 9 and port 0 are out of range and fall back to actpass and 5000, while the maximum is
  // written as the 0 it was given. The twentieth character compared below is the first digit of
  // the fingerprint, whose first byte is 0.
  const u32 n = net_rtc_make_offer(9, 0, 0, fp, line, sizeof line);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(line, 20), "rtc actpass 5000 0 0");
  NetRtcOffer o;
  ASSERT_EQ(net_rtc_parse_offer(line, n, &o), 1);
  EXPECT_EQ(o.role, 1u);
  // The 0 written above comes back as the largest u32, so a maximum of 0 means no limit to the
  // reader.
  EXPECT_EQ(o.max_message, 0xFFFFFFFFu);
  EXPECT_EQ(memcmp(o.fingerprint, fp, 32), 0);
  EXPECT_EQ(std::string(line, net_rtc_make_offer(2, 7, 9, fp, line, sizeof line)).substr(0, 14), "rtc active 7 9");
  EXPECT_EQ(std::string(line, net_rtc_make_offer(3, 7, 9, fp, line, sizeof line)).substr(0, 15), "rtc passive 7 9");
  // An answer must settle on one DTLS direction: actpass (1) and passive (3) are answered with
  // active (2), and active with passive.
  EXPECT_EQ(net_rtc_answer_role(1), 2u);
  EXPECT_EQ(net_rtc_answer_role(2), 3u);
  EXPECT_EQ(net_rtc_answer_role(3), 2u);
}

// A host (server endpoint) and a joining client on the loopback network; the test carries the
// rtc lines between them.
struct RtcPair : ::testing::Test {
  World w;
  Side client;
  u32 client_id = NET_SESSION_NONE;
  u32 server_id = NET_SESSION_NONE;
  NetAddress client_address = loop_addr(2);
  std::vector<u8> tok;

  // Leaves the host listening and the client created but unsignalled: each still lacks the other's
  // rtc line until signal() or the test itself passes it on.
  void SetUp() override {
    w.server_config.congestion_rate = 8u << 20;
    w.client_config.congestion_rate = 8u << 20;
    w.listen();
    tok = w.token(77);
    // Bound at 2 to agree with client_address, which the tests put in the offer as the place where
    // the host finds the client.
    NetDatagramIo* io = w.bind(2);
    client_id = net_endpoint_connect_rtc(&client.ep, &w.client_config, tlstest::heap(), io, nullptr, tok.data(),
                                         (u32)tok.size(), w.now, kUnixStart);
    client.live = true;
  }
  void TearDown() override {
    if (client.live) net_endpoint_free(&client.ep);
  }
  std::string client_line() {
    char line[200];
    const u32 n = net_rtc_make_offer(1, 5000, 262144, net_endpoint_rtc_fingerprint(&client.ep), line, sizeof line);
    return std::string(line, n);
  }
  // The offer reaches the host, the answer the client; the host's session id.
  u32 signal() {
    const std::string offer_line = client_line();
    NetRtcOffer offer;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // signal() returns the session id.
    EXPECT_EQ(net_rtc_parse_offer(offer_line.data(), (u32)offer_line.size(), &offer), 1);
    // The rtc line carries role, port, maximum and fingerprint but no address, so whoever delivers
    // it has to fill that in before the endpoint takes it.
    offer.address = client_address;
    server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
    char line[200];
    // The role follows from the offer: actpass (1) gives active (2), which makes the host start
    // the DTLS handshake.
    const u32 n = net_rtc_make_offer(net_rtc_answer_role(offer.role), 5000, 262144,
                                     net_endpoint_rtc_fingerprint(&w.server.ep), line, sizeof line);
    NetRtcOffer answer;
    EXPECT_EQ(net_rtc_parse_offer(line, n, &answer), 1);
    answer.address = loop_addr(1);
    EXPECT_EQ(net_endpoint_rtc_answer(&client.ep, &answer), 1);
    return server_id;
  }
  // The client belongs to this fixture, so it is driven here, on the same clock as the host.
  // Draining gathers its events and messages into client, where event() and got() look for them.
  void tick() {
    w.tick();
    if (client.live) {
      net_endpoint_update(&client.ep, w.now);
      client.drain();
      net_endpoint_flush(&client.ep, w.now);
    }
  }
  // Tests the condition before each tick and once more after the last, so a condition that already
  // holds costs no tick and one met by the final tick still counts. False means the limit ran out.
  bool run_until(const std::function<bool()>& done, u32 limit = 20000) {
    for (u32 i = 0; i < limit; i++) {
      if (done()) return true;
      tick();
    }
    return done();
  }
  void connect() {
    ASSERT_NE(signal(), NET_SESSION_NONE);
    ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  }
  // Looks the session up by id at each call; server_id has to be set first, by signal() or by the
  // test.
  NetSession* server_session() { return net_session_get(&w.server.ep, server_id); }
  // Keeps arrival order, so entry i can be compared with the i-th message sent on that lane.
  std::vector<Received> got(Side& side, u32 lane, u32 reliable) {
    std::vector<Received> out;
    for (const Received& r : side.messages)
      if (r.lane == lane && r.reliable == reliable) out.push_back(r);
    return out;
  }
};

TEST_F(RtcPair, HelloWelcomeLanesBothWaysAndClose) {
  connect();
  const NetEvent* welcome = client.event(NET_EVENT_CONNECTED);
  EXPECT_EQ(welcome->client_id, 77u);
  NetSession* ss = server_session();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->kind, (u32)NET_KIND_RTC);
  EXPECT_EQ(ss->rtc->role, 1u);  // the client offered actpass: the host is the DTLS client
  // These are DTLS roles, numbered differently from those of the rtc line: the host answered
  // active, which is 2 on the line, yet holds 1 here, and the client holds 2.
  EXPECT_EQ(net_session_get(&client.ep, client_id)->rtc->role, 2u);
  NetAddress peer;
  ASSERT_EQ(net_session_address(&w.server.ep, server_id, &peer), 1);
  EXPECT_TRUE(net_address_same(&peer, &client_address));

  // A piece limit below the datagram: a 3000-byte message crosses in several pieces, a 200000
  // byte one in about 175; each arrives once, whole and in order behind the small ones.
  const u32 room = net_session_max_message(&client.ep, client_id);
  EXPECT_GT(room, 1000u);
  EXPECT_LT(room, 1200u);
  std::vector<std::vector<u8>> sent;
  // The sizes straddle the piece limit: empty, tiny, exactly one full piece, one byte over, then
  // many pieces. The size is mixed into the pattern, so the messages start differently: 5 bytes
  // start with 5, 3000 bytes with 184.
  for (u32 size : {0u, 5u, room, room + 1, 3000u, 200000u}) {
    std::vector<u8> m(size);
    for (u32 i = 0; i < size; i++) m[i] = (u8)(i * 13 + size);
    sent.push_back(m);
    ASSERT_EQ(net_session_send(&client.ep, client_id, 3, m.data(), size, 1), 1);
    ASSERT_EQ(net_session_send(&w.server.ep, server_id, 15, m.data(), size, 1), 1);
  }
  u8 small[4] = {1, 2, 3, 4};
  ASSERT_EQ(net_session_send(&client.ep, client_id, 9, small, 4, 0), 1);
  std::vector<u8> too_big(room + 1);
  // Unreliable messages are not cut into pieces, so one byte over the limit is refused at the
  // send, whereas a reliable message of the same size was accepted above.
  EXPECT_EQ(net_session_send(&client.ep, client_id, 9, too_big.data(), room + 1, 0), 0);
  ASSERT_TRUE(run_until(
      [&] { return got(w.server, 3, 1).size() == sent.size() && got(client, 15, 1).size() == sent.size(); }));
  for (u32 i = 0; i < sent.size(); i++) {
    EXPECT_EQ(got(w.server, 3, 1)[i].bytes, sent[i]) << i;
    EXPECT_EQ(got(client, 15, 1)[i].bytes, sent[i]) << i;
  }
  ASSERT_TRUE(run_until([&] { return got(w.server, 9, 0).size() == 1; }, 200));
  EXPECT_EQ(got(w.server, 9, 0)[0].bytes, std::vector<u8>(small, small + 4));

  net_session_close(&client.ep, client_id, "bye now");
  // Waits for both ends, since the closing client gets its own closed event as well as the host.
  ASSERT_TRUE(run_until([&] { return w.server.event(NET_EVENT_CLOSED) && client.event(NET_EVENT_CLOSED); }));
  const NetEvent* closed = w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->remote, 1u);
  EXPECT_EQ(closed->code, (u32)NET_CLOSE_NORMAL);
  // The reason is read by its stored length rather than up to a terminator.
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "bye now");
  EXPECT_EQ(w.server.ep.rtc_sessions, 0u);  // freed with its peer
}

TEST_F(RtcPair, SameOfferTwiceGivesTheSameSessionAnotherFingerprintIsRefused) {
  const std::string line = client_line();
  NetRtcOffer offer;
  ASSERT_EQ(net_rtc_parse_offer(line.data(), (u32)line.size(), &offer), 1);
  offer.address = client_address;
  const u32 first = net_endpoint_rtc_offer(&w.server.ep, &offer);
  ASSERT_NE(first, NET_SESSION_NONE);
  // A repeated offer, with the same address and fingerprint, must not open a second session or
  // disturb the first, so it gets the same id back.
  EXPECT_EQ(net_endpoint_rtc_offer(&w.server.ep, &offer), first);
  // One flipped bit makes it another certificate at an address already taken, which is refused.
  // The same fingerprint from port 3 is then accepted, so the refusal came from the clash at that
  // address; the count of 2 shows the refused offer left no session behind.
  offer.fingerprint[0] ^= 1;
  EXPECT_EQ(net_endpoint_rtc_offer(&w.server.ep, &offer), NET_SESSION_NONE);
  offer.address.port = 3;
  EXPECT_NE(net_endpoint_rtc_offer(&w.server.ep, &offer), NET_SESSION_NONE);
  EXPECT_EQ(w.server.ep.rtc_sessions, 2u);
  // A client takes one answer only.
  offer.address = loop_addr(1);
  // The altered offer stands in for an answer. No tick runs in this test, so no handshake ever
  // compares its fingerprint, and the second call is refused purely for coming second.
  EXPECT_EQ(net_endpoint_rtc_answer(&client.ep, &offer), 1);
  EXPECT_EQ(net_endpoint_rtc_answer(&client.ep, &offer), 0);
}

TEST_F(RtcPair, WrongFingerprintFailsDtlsAndClosesWith267) {
  const std::string line = client_line();
  NetRtcOffer offer;
  ASSERT_EQ(net_rtc_parse_offer(line.data(), (u32)line.size(), &offer), 1);
  offer.address = client_address;
  offer.fingerprint[5] ^= 0x40;  // the host expects another certificate
  server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
  char answer_line[200];
  // The client gets the host's true fingerprint, so the host is the one side that can find a
  // mismatch. signal() is not used because it would hand over the unaltered offer.
  const u32 n = net_rtc_make_offer(2, 5000, 262144, net_endpoint_rtc_fingerprint(&w.server.ep), answer_line, 200);
  NetRtcOffer answer;
  ASSERT_EQ(net_rtc_parse_offer(answer_line, n, &answer), 1);
  answer.address = loop_addr(1);
  ASSERT_EQ(net_endpoint_rtc_answer(&client.ep, &answer), 1);
  ASSERT_TRUE(run_until([&] { return w.server.event(NET_EVENT_CLOSED) != nullptr; }));
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->code, (u32)NET_CLOSE_CARRIER);
  // The fingerprint check has to end the session before HELLO/WELCOME completes, so the host must
  // never have reported a connection.
  EXPECT_EQ(w.server.event(NET_EVENT_CONNECTED), nullptr);
}

// Messages the peer's association hands up, fed to the host's handlers directly.
TEST_F(RtcPair, DataChannelRulesCloseTheSession) {
  // Payload protocol id 53 is WebRTC binary data and 51 is text. An empty message is refused like
  // text, even with id 53. Stream 0 carries control messages, and a lane piece must begin with a
  // valid first byte, which 2 is not.
  struct Case {
    u16 stream;
    u32 ppid;
    std::vector<u8> bytes;
    u32 code;
    const char* reason;
  } cases[] = {
      {18, 53, {0, 1}, NET_CLOSE_PROTOCOL, "bad data channel message"},
      {3, 53, {2, 1}, NET_CLOSE_PROTOCOL, "bad data channel message"},
      {4, 51, {0, 1}, NET_CLOSE_PROTOCOL, "data channel message is not binary"},
      {4, 53, {}, NET_CLOSE_PROTOCOL, "data channel message is not binary"},
      {0, 53, {0x40}, NET_CLOSE_PROTOCOL, "bad control message"},
  };
  // One connection; each case puts the host session back to established before it is fed.
  connect();
  NetSession* ss = server_session();
  for (const Case& c : cases) {
    // Undoes the previous close. Without this the state check would pass on the last case's
    // result, and an old reason could be mistaken for the new one.
    ss->state = NET_SESSION_ESTABLISHED;
    ss->closed_locally = 0;
    ss->reason_length = 0;
    // No tick runs between the cases, so the endpoint cannot move the closing session on or free
    // it, and ss stays usable throughout.
    net_rtc_on_message(ss->rtc, c.stream, c.ppid, c.bytes.data(), (u32)c.bytes.size());
    EXPECT_EQ(ss->state, (u32)NET_SESSION_CLOSING) << c.reason;
    EXPECT_EQ(ss->local_code, c.code) << c.reason;
    EXPECT_EQ(std::string(ss->reason, ss->reason_length), c.reason);
  }
  // A stream-17 message for lane 16 is ignored; a reset of stream 5 closes.
  ss->state = NET_SESSION_ESTABLISHED;
  // On stream 17 the first byte names the lane. 16 is one past lane 15, the highest used in these
  // tests, and such a message is dropped without ending the session.
  const u8 lane16[2] = {16, 1};
  net_rtc_on_message(ss->rtc, 17, 53, lane16, 2);
  EXPECT_EQ(ss->state, (u32)NET_SESSION_ESTABLISHED);
  net_rtc_on_stream_reset(ss->rtc, 5, 5);
  // A stream reset counts as the carrier failing, not as a protocol error like the cases above.
  EXPECT_EQ(ss->local_code, (u32)NET_CLOSE_CARRIER);
  EXPECT_EQ(std::string(ss->reason, ss->reason_length), "the peer closed a data channel");
}

TEST_F(RtcPair, LanePiecesOverTheLimitCloseWithMessageTooBig) {
  // Set on the endpoint's own config because SetUp has already started the host, and before
  // connect() so that the session opens under the limit.
  w.server.ep.config.max_message_size = 1000;
  connect();
  NetSession* ss = server_session();
  std::vector<u8> piece(601, 0);
  // A first byte of 1 says more pieces follow. Each 601-byte piece adds 600 bytes of message: the
  // first leaves 600, within the limit of 1000, and the second makes 1200, so the session closes
  // without waiting for a last piece.
  piece[0] = 1;
  net_rtc_on_message(ss->rtc, 2, 53, piece.data(), (u32)piece.size());
  EXPECT_EQ(ss->state, (u32)NET_SESSION_ESTABLISHED);
  net_rtc_on_message(ss->rtc, 2, 53, piece.data(), (u32)piece.size());
  EXPECT_EQ(ss->local_code, (u32)NET_CLOSE_TOO_BIG);
  EXPECT_EQ(std::string(ss->reason, ss->reason_length), "message too big");
}

}  // namespace

namespace {

// Loss, reordering and duplicates on the host's session (both directions, seeded simulator):
// every reliable message arrives once and in order on its lane, unreliable ones at most once.
struct RtcLossy : RtcPair, ::testing::WithParamInterface<u32> {};

TEST_P(RtcLossy, ReliableOnceInOrderUnreliableAtMostOnce) {
  NetSim sim;
  memset(&sim, 0, sizeof sim);
  for (NetSimDirection* d : {&sim.up, &sim.down}) {
    d->loss = GetParam();
    d->reorder = 50000;
    d->reorder_delay = 20;
    d->duplicate = 20000;
    d->lag = 5;
  }
  // Attached before connect(), so the DTLS handshake, the association setup and HELLO/WELCOME also
  // run through the losses.
  net_server_set_sim(&w.server.ep, &sim);
  connect();
  // The first four bytes hold the index i, which lets a receiver identify a message and rebuild
  // the expected bytes. Callers pass at least 4 as the size.
  auto message = [](u32 i, u32 size) {
    std::vector<u8> m(size);
    for (u32 k = 0; k < size; k++) m[k] = (u8)(i + k * 7);
    if (size >= 4) memcpy(m.data(), &i, 4);
    return m;
  };
  const u32 count = 60;
  for (u32 i = 0; i < count; i++) {
    // Sizes vary between 4 and 2603 bytes, so some messages fit in one piece and others need
    // several: i = 0 gives 4, i = 6 gives 2386, i = 7 gives 183.
    const std::vector<u8> m = message(i, 4 + (i * 397) % 2600);
    ASSERT_EQ(net_session_send(&client.ep, client_id, i % 3, m.data(), (u32)m.size(), 1), 1);
    ASSERT_EQ(net_session_send(&w.server.ep, server_id, i % 3, m.data(), (u32)m.size(), 1), 1);
    const std::vector<u8> u = message(i, 8);
    // The result is left unchecked because an unreliable message may be lost anyway; the test only
    // requires that none arrives twice.
    net_session_send(&client.ep, client_id, 9, u.data(), 8, 0);
  }
  auto reliable = [](Side& side) {
    u32 n = 0;
    for (const Received& r : side.messages) n += r.reliable;
    return n;
  };
  // Allows three times the usual number of ticks, as lost pieces have to wait for retransmission.
  ASSERT_TRUE(run_until([&] { return reliable(w.server) == count && reliable(client) == count; }, 60000));
  SctpStats st;
  sctp_assoc_stats(server_session()->rtc->sctp, &st);
  // Proves that the simulator really cost the host's association some data; otherwise the order
  // checks below could pass without recovery being exercised.
  EXPECT_GT(st.chunks_retransmitted, 0u);
  for (Side* side : {&w.server, &client}) {
    std::vector<u32> next(3, 0);
    for (const Received& r : side->messages) {
      if (!r.reliable) continue;
      u32 i;
      memcpy(&i, r.bytes.data(), 4);
      EXPECT_EQ(i % 3, r.lane);
      // Lanes take turns, so the n-th message on a lane, counted from 0, has index n * 3 + lane:
      // the third on lane 1 is 2 * 3 + 1 = 7. A gap, repeat or swap breaks the equality.
      EXPECT_EQ(i, next[r.lane] * 3 + r.lane) << "lane " << r.lane;
      next[r.lane]++;
      EXPECT_EQ(r.bytes, message(i, 4 + (i * 397) % 2600));
    }
  }
  // Checked on the host alone, since only the client sends unreliable messages here. A count left
  // at 0 is a permitted loss.
  std::vector<u32> seen(count, 0);
  for (const Received& r : w.server.messages) {
    if (r.reliable) continue;
    u32 i;
    memcpy(&i, r.bytes.data(), 4);
    // Fatal, because i comes from received bytes and indexes seen on the next line.
    ASSERT_LT(i, count);
    EXPECT_EQ(++seen[i], 1u) << "unreliable message " << i << " twice";
  }
}

// Runs the same test at two loss settings, the second four times the first.
INSTANTIATE_TEST_SUITE_P(Loss, RtcLossy, ::testing::Values(50000u, 200000u));

}  // namespace
