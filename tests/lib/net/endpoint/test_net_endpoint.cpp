// Endpoints through the loopback network: admission, lanes, closes and the close codes of the
// session protocol, slots with generations, and the datagram path's batching.
#include "endpoint_test_util.h"

#include <algorithm>

#include "lib/crypto/crypto_sha256.h"

using namespace eptest;

namespace {

// Searches the Side's whole history, so it stays true once the event has been seen.
bool connected(Side* s) { return s->event(NET_EVENT_CONNECTED) != nullptr; }
bool closed(Side* s) { return s->event(NET_EVENT_CLOSED) != nullptr; }

TEST(NetEndpoint, AdmitsExchangesAndCloses) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(0xABCDEF, kUnixStart + 3600, "user-data"));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  const NetEvent* se = w.server.event(NET_EVENT_CONNECTED);
  EXPECT_EQ(se->client_id, 0xABCDEFu);
  EXPECT_EQ(memcmp(se->user_data, "user-data", 9), 0);
  EXPECT_EQ(c->event(NET_EVENT_CONNECTED)->client_id, 0xABCDEFu);
  // Both name the same session, but each id is good only on its own endpoint. They are copied out
  // because se goes stale when more events arrive.
  const u32 sid = se->session, cid = c->ep.main_session;
  EXPECT_TRUE(net_session_is_open(&w.server.ep, sid));
  EXPECT_GT(net_session_max_message(&c->ep, cid), 1000u);
  // Reliable messages on several lanes in both directions, in order; unreliable ones too.
  for (u32 i = 0; i < 20; i++) {
    u8 m[3] = {(u8)i, (u8)(i * 3), 7};
    // Index i travels on lane i % 3, so lane 1 carries 1, 4, 7 and so on.
    ASSERT_EQ(net_session_send(&c->ep, cid, i % 3, m, 3, 1), 1);
    // Lengths run 0, 1, 2, 3 and repeat, so five of the twenty messages are empty.
    ASSERT_EQ(net_session_send(&w.server.ep, sid, 15, m, i % 4, 1), 1);
  }
  ASSERT_EQ(net_session_send(&c->ep, cid, 9, "dgram", 5, 0), 1);
  // 21 is the twenty reliable messages plus the one datagram.
  ASSERT_TRUE(w.run_until([&] { return w.server.messages.size() == 21 && c->messages.size() == 20; }));
  // The index expected next on each lane, rising by 3. Order is checked within a lane and not
  // between lanes.
  u32 next[3] = {0, 1, 2};
  for (const Received& m : w.server.messages) {
    EXPECT_EQ(m.session, sid);
    if (!m.reliable) {
      EXPECT_EQ(m.lane, 9u);
      EXPECT_EQ(m.bytes, std::vector<u8>({'d', 'g', 'r', 'a', 'm'}));
      continue;
    }
    ASSERT_EQ(m.bytes.size(), 3u);
    EXPECT_EQ(m.bytes[0], next[m.lane]);
    EXPECT_EQ(m.lane, m.bytes[0] % 3u);
    next[m.lane] += 3;
  }
  for (u32 i = 0; i < 20; i++) {
    EXPECT_EQ(c->messages[i].lane, 15u);
    EXPECT_EQ(c->messages[i].bytes.size(), i % 4);
  }
  // Refusals: lane 16, a bad id, a message above the max size.
  u8 big[1] = {0};
  EXPECT_EQ(net_session_send(&c->ep, cid, 16, big, 1, 1), 0);
  // Flips the lowest bit of the generation, above the 16 bits of the slot index: the right slot
  // with the wrong generation.
  EXPECT_EQ(net_session_send(&c->ep, cid ^ 0x10000, 0, big, 1, 1), 0);
  EXPECT_EQ(net_session_send(&c->ep, NET_SESSION_NONE, 0, big, 1, 1), 0);
  // The buffer holds a single byte, so the length must be refused before any bytes are read.
  EXPECT_EQ(net_session_send(&c->ep, cid, 0, big, c->ep.config.max_message_size + 1, 1), 0);
  // Messages of a frame are gone after the next update.
  NetMessage m;
  EXPECT_EQ(net_endpoint_poll_message(&w.server.ep, &m), 0);
  // The client closes: the server hears GOODBYE with the code 0 and the reason.
  const std::string reason(100, 'r');
  net_session_close(&c->ep, cid, reason.c_str());
  net_session_close(&c->ep, cid, "again");  // closing twice changes nothing
  // 63 of the 100 bytes are kept, and the second close has not put its own shorter text in their
  // place.
  EXPECT_EQ(c->ep.blocks[0][0].reason_length, 63u);
  ASSERT_TRUE(w.run_until([&] { return closed(&w.server) && closed(c); }));
  const NetEvent* sc = w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(sc->code, 0u);
  // remote is 1 on the side that was told of the close and 0 on the side that asked for it.
  EXPECT_EQ(sc->remote, 1u);
  EXPECT_EQ(std::string((const char*)sc->reason, sc->reason_length), reason.substr(0, 63));
  const NetEvent* cc = c->event(NET_EVENT_CLOSED);
  EXPECT_EQ(cc->code, 0u);
  EXPECT_EQ(cc->remote, 0u);
  EXPECT_EQ(w.server.ep.established, 0u);
}

// A client's close carries code 0, a server's 264. Both ends report the same code, and remote
// tells who closed.
TEST(NetEndpoint, ServerCloseSendsCode264) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(5));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  net_session_close(&w.server.ep, w.server.event(NET_EVENT_CONNECTED)->session, "bye");
  ASSERT_TRUE(w.run_until([&] { return closed(c) && closed(&w.server); }));
  EXPECT_EQ(c->event(NET_EVENT_CLOSED)->code, 264u);
  EXPECT_EQ(c->event(NET_EVENT_CLOSED)->remote, 1u);
  EXPECT_EQ(std::string((const char*)c->event(NET_EVENT_CLOSED)->reason, 3), "bye");
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->code, 264u);
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->remote, 0u);
}

// The close a refused client must report. The name also picks the set-up in the test below.
struct AdmissionCase {
  const char* name;
  u32 code;
  const char* reason;
};

TEST(NetEndpoint, AdmissionRefusals) {
  const AdmissionCase cases[] = {
      {"forged", 258, "invalid connect token"},
      {"expired", 259, "connect token expired"},
      {"reused", 260, "connect token already used"},
      {"game", 257, "game version: server 7, client 8"},
      {"full", 261, "server full"},
  };
  for (const AdmissionCase& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    const std::string name = k.name;
    if (name == "full") {
      // One place, which the first client takes before the client under test arrives.
      w.server_config.max_sessions = 1;
    }
    w.listen();
    // An expiry equal to the server's starting second already counts as expired; the other cases
    // get 60 s.
    std::vector<u8> tok = w.token(9, name == "expired" ? kUnixStart : kUnixStart + 60);
    // A single changed bit is enough to make the token invalid.
    if (name == "forged") tok[60] ^= 0x20;
    // A copy, so that the first client in the other cases still connects with the plain config.
    NetEndpointConfig cfg = w.client_config;
    if (name == "game") cfg.game_version = 8;
    if (name == "reused" || name == "full") {
      // For "reused" both clients hold the same token and differ in their port. The first must be
      // connected before the second starts, so that the token is already spent.
      Side* first = w.connect(name == "reused" ? tok : w.token(10), 500);
      ASSERT_TRUE(w.run_until([&] { return connected(first); }));
    }
    Side* c = w.connect(tok, 600, &cfg);
    ASSERT_TRUE(w.run_until([&] { return closed(c); }));
    const NetEvent* e = c->event(NET_EVENT_CLOSED);
    EXPECT_EQ(e->code, k.code);
    EXPECT_EQ(e->remote, 1u);
    EXPECT_EQ(std::string((const char*)e->reason, e->reason_length), k.reason);
    // A refused client sees the close and never a connected event before it.
    EXPECT_EQ(c->event(NET_EVENT_CONNECTED), nullptr);
  }
}

// A server session in the handshaking or established state, fed records directly.
struct Direct {
  World w;
  Side* c = nullptr;
  NetSession* s = nullptr;
  // Goes through a real handshake either way, so that the session has a live QUIC connection whose
  // close reason can be read.
  explicit Direct(bool establish) {
    w.listen();
    c = w.connect(w.token(77));
    // EXPECT and not ASSERT, which would need to return from the constructor. Tests check s for
    // null where it matters.
    EXPECT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
    s = w.server_session(0);
    if (!establish) {
      // Back to the state before HELLO: handshaking and not counted.
      s->state = NET_SESSION_HANDSHAKING;
      s->counted_established = 0;
      // The endpoint's count is taken back along with the session's own flag, so the two still
      // agree.
      w.server.ep.established--;
    }
  }
  // Frames a control record as type, length and payload, the first two as varints: type 4 with two
  // bytes of payload starts 04 02. Sixteen bytes are room for two varints of the greatest size,
  // eight bytes each.
  std::vector<u8> record(u64 type, const std::vector<u8>& payload) {
    std::vector<u8> r(16);
    u32 n = net_put_varint(r.data(), type);
    n += net_put_varint(r.data() + n, payload.size());
    r.resize(n);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
  }
  // Hands the bytes straight to the control stream's parser, past the network. Gives 1 while the
  // session stays open and 0 once the bytes have closed it.
  int feed_control(const std::vector<u8>& bytes) {
    return net_session_stream_bytes(&w.server.ep, s, &s->control_in, bytes.data(), (u32)bytes.size());
  }
  // The reason text set on the QUIC connection, which is how a test sees what our side closed
  // with.
  std::string quic_reason() { return std::string((const char*)s->quic->reason, s->quic->reason_len); }
};

// Appends x with its high byte first, so 7 becomes 00 00 00 07. It works on a copy and returns it,
// hence the p = be32(p, ...) chains.
std::vector<u8> be32(std::vector<u8> v, u32 x) {
  for (int i = 3; i >= 0; i--) v.push_back((u8)(x >> (8 * i)));
  return v;
}

// Builds a HELLO payload: 24 bytes of versions and hashes, the token's length as a varint, then
// the token. The 64-bit hashes go high half first. With extra set, one byte follows the token,
// where the payload should end.
std::vector<u8> hello(u32 version, u32 game, u64 rpc, u64 schema, const std::vector<u8>& token, bool extra) {
  std::vector<u8> p;
  p = be32(p, version);
  p = be32(p, game);
  p = be32(p, (u32)(rpc >> 32));
  p = be32(p, (u32)rpc);
  p = be32(p, (u32)(schema >> 32));
  p = be32(p, (u32)schema);
  u8 v[8];
  u32 n = net_put_varint(v, token.size());
  p.insert(p.end(), v, v + n);
  p.insert(p.end(), token.begin(), token.end());
  if (extra) p.push_back(0);
  return p;
}

TEST(NetSessionProtocol, HelloCases) {
  struct Case {
    const char* name;
    u32 version, game;
    bool extra;
    u32 code;
    const char* reason;
  } cases[] = {
      {"extra byte", 1, 7, true, 262, "malformed HELLO"},
      {"version 2, all differ", 2, 8, false, 257, "qx/1 version: server 1, client 2"},
      {"game", 1, 9, false, 257, "game version: server 7, client 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Direct d(false);
    ASSERT_NE(d.s, nullptr);
    ASSERT_EQ(d.s->state, NET_SESSION_HANDSHAKING);
    // In the version 2 case the game version and this hash differ as well, yet the reason names
    // the qx/1 version: it is compared first.
    const u64 rpc = k.version == 2 ? 1 : d.w.server_config.rpc_hash;
    EXPECT_EQ(d.feed_control(d.record(1, hello(k.version, k.game, rpc, d.w.server_config.schema_hash,
                                                d.w.token(1), k.extra))),
              0);
    // The code our side closes with, as opposed to one received from the peer.
    EXPECT_EQ(d.s->local_code, k.code);
    EXPECT_EQ(d.quic_reason(), k.reason);
  }
  // A second HELLO after admission is malformed.
  Direct d(true);
  // Every field matches the server here, so the refusal comes from the session's state and not
  // from the content.
  EXPECT_EQ(d.feed_control(d.record(1, hello(1, 7, d.w.server_config.rpc_hash, d.w.server_config.schema_hash,
                                              d.w.token(1), false))),
            0);
  EXPECT_EQ(d.quic_reason(), "malformed HELLO");
}

TEST(NetSessionProtocol, ControlRecordCases) {
  // Payloads are raw varints, whose top two bits give the length. In "quality", 0x80 announces
  // four bytes, 0x004C4B40 or 5000000. In "truncated goodbye", 0x40 announces two bytes and just
  // one is there. Unknown types, a short ping and an impossible pong are ignored without closing.
  struct Case {
    const char* name;
    u32 type;
    std::vector<u8> payload;
    u32 code;  // 0: stays open
    const char* reason;
  } cases[] = {
      {"quality", 3, {0x80, 0x4C, 0x4B, 0x40, 0x01, 0x02}, 0, ""},  // loss 5000000
      {"quality with a fourth varint", 3, {1, 2, 3, 4}, 262, "malformed QUALITY"},
      {"empty goodbye", 4, {}, 262, "malformed GOODBYE"},
      {"truncated goodbye", 4, {0x40}, 262, "malformed GOODBYE"},
      {"unexpected welcome", 2, {1, 2, 3, 4, 5, 6, 7, 8}, 262, "unexpected WELCOME"},
      {"unknown type", 40, {1, 2, 3}, 0, ""},
      {"short ping", 5, {1, 2, 3}, 0, ""},
      {"pong from the future", 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Direct d(true);
    const int open = d.feed_control(d.record(k.type, k.payload));
    EXPECT_EQ(open, k.code == 0 ? 1 : 0);
    if (k.code) {
      EXPECT_EQ(d.s->local_code, k.code);
      EXPECT_EQ(d.quic_reason(), k.reason);
    } else {
      EXPECT_EQ(d.s->state, NET_SESSION_ESTABLISHED);
    }
    if (k.type == 3 && !k.code) {
      // The reported loss of 5000000 is held to the top of the scale, 1000000.
      EXPECT_EQ(d.s->stats.peer_loss, 1000000u);
    }
    if (k.type == 6) {
      // A pong whose time lies ahead of the clock gives no round trip, so nothing is recorded.
      EXPECT_EQ(d.s->has_rtt, 0u);
    }
  }
  // GOODBYE with a 100-byte reason keeps 64; the server reports it at once.
  Direct d(true);
  // A two-byte varint: 0x41 is the length mark 01 with the high bits 1, so the value is 0x0105.
  std::vector<u8> bye = {0x41, 0x05};  // code 261
  bye.insert(bye.end(), 100, 'x');
  EXPECT_EQ(d.feed_control(d.record(4, bye)), 0);
  EXPECT_EQ(d.s->peer_reason_length, 64u);
  const NetEvent* e = nullptr;
  NetEvent ev;
  // Polled straight from the endpoint with no tick in between, since the event has to be there as
  // soon as the record is read.
  while (net_endpoint_poll_event(&d.w.server.ep, &ev))
    if (ev.type == NET_EVENT_CLOSED) e = &ev;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 261u);
  EXPECT_EQ(e->remote, 1u);
  EXPECT_EQ(e->reason_length, 64u);
  // A record length of max message + 1 closes before its bytes arrive.
  Direct big(true);
  std::vector<u8> head(16);
  u32 n = net_put_varint(head.data(), 3);
  // Just the type and the length are fed, with no payload behind them, so the session must judge
  // by the announced length.
  n += net_put_varint(head.data() + n, big.w.server.ep.config.max_message_size + 1ull);
  head.resize(n);
  EXPECT_EQ(big.feed_control(head), 0);
  EXPECT_EQ(big.s->local_code, 265u);
  EXPECT_EQ(big.quic_reason(), "message too big");
}

TEST(NetSessionProtocol, LaneStreamCases) {
  // A lane stream starts with its lane, then, when ids are on, the id of its first message; after
  // that come messages as length and bytes. The "plain" stream holds "a", an empty message and
  // "bc", so three. In "ids 7, 7, 8" the second stream starts at 7 again, its copy of 7 is skipped
  // and "b" counts as 8, so two arrive. In "ids 7, 9" the session waits for 8, and closes.
  struct Case {
    const char* name;
    bool ids;
    std::vector<std::vector<u8>> streams;  // whole lane streams, fed in order
    u32 delivered;
    u32 code;
    const char* reason;
  } cases[] = {
      {"lane 16", false, {{16, 1, 'a'}}, 0, 262, "bad channel"},
      {"plain", false, {{3, 1, 'a', 0, 2, 'b', 'c'}}, 3, 0, ""},
      {"ids 7, 7, 8", true, {{3, 7, 1, 'a'}, {3, 7, 1, 'a', 1, 'b'}}, 2, 0, ""},
      {"ids 7, 9", true, {{3, 7, 1, 'a'}, {3, 9, 1, 'z'}}, 1, 262, "message id gap"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Direct d(true);
    d.s->message_ids = k.ids ? 1 : 0;
    // Matches the first id the streams carry on lane 3.
    d.s->expected_id[3] = 7;
    // No update runs while the streams are fed, so the counter is not reset and the difference is
    // what was delivered.
    const u32 before = d.w.server.ep.message_count;
    int open = 1;
    u64 stream = 2;  // the client's unidirectional streams: 2, 6, 10...
    for (const std::vector<u8>& bytes : k.streams) {
      NetStreamIn* in = net_session_stream_in(&d.w.server.ep, d.s, stream);
      ASSERT_NE(in, nullptr);
      open = net_session_stream_bytes(&d.w.server.ep, d.s, in, bytes.data(), (u32)bytes.size());
      // The low two bits of a QUIC stream id give its kind, so the next stream of the same kind is
      // 4 higher.
      stream += 4;
    }
    EXPECT_EQ(d.w.server.ep.message_count - before, k.delivered);
    EXPECT_EQ(open, k.code ? 0 : 1);
    if (k.code) {
      EXPECT_EQ(d.s->local_code, k.code);
      EXPECT_EQ(d.quic_reason(), k.reason);
    }
  }
  // A DATAGRAM of only the lane byte is an empty message; lane 16 is dropped.
  Direct d(true);
  const u32 before = d.w.server.ep.message_count;
  // The first byte is the lane. Lanes end at 15, so 16 is the first bad one.
  const u8 only_lane[] = {4}, bad_lane[] = {16, 1};
  net_session_on_datagram(&d.w.server.ep, d.s, only_lane, 1);
  net_session_on_datagram(&d.w.server.ep, d.s, bad_lane, 2);
  // One new message for two datagrams. Unlike a bad lane on a stream, the bad datagram does not
  // close the session.
  ASSERT_EQ(d.w.server.ep.message_count - before, 1u);
  EXPECT_EQ(d.w.server.ep.messages[before].length, 0u);
  EXPECT_EQ(d.w.server.ep.messages[before].lane, 4u);
  EXPECT_EQ(d.w.server.ep.messages[before].reliable, 0u);
}

TEST(NetEndpoint, IdleTimeoutReportsClosed) {
  World w;
  w.server_config.quic.idle_timeout = 2000;
  w.client_config.quic.idle_timeout = 2000;
  w.listen();
  Side* c = w.connect(w.token(3));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  // The client vanishes: no more updates, nothing sent.
  c->live = false;
  // Longer ticks: 200 of 50 ms give the timeout 10 s of virtual time to pass.
  w.step = 50000;
  EXPECT_TRUE(w.run_until([&] { return closed(&w.server); }, 200));
  // Guards the pointer below, so that a failed wait still gets to free the client at the end.
  if (closed(&w.server)) {
    const NetEvent* e = w.server.event(NET_EVENT_CLOSED);
    EXPECT_EQ(e->code, 266u);
    EXPECT_EQ(std::string((const char*)e->reason, e->reason_length), "idle timeout");
  }
  EXPECT_EQ(w.server.ep.established, 0u);
  // The client is no longer live, so ~World() leaves it to this test.
  net_endpoint_free(&c->ep);
}

TEST(NetEndpoint, SlotsAndGenerations) {
  World w;
  w.server_config.max_sessions = 0;
  w.listen();
  // Zero is raised to one session.
  EXPECT_EQ(w.server.ep.config.max_sessions, 1u);
  // The one allowed session plus 16 further slots.
  EXPECT_EQ(w.server.ep.slot_limit, 17u);
  NetEndpoint* ep = &w.server.ep;
  NetSession* s = net_session_alloc(ep, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->index, 0u);
  EXPECT_EQ(s->generation, 1u);
  // The index sits in the low 16 bits and the generation above, so slot 0 at generation 1 has the
  // id 0x10000.
  const u32 id = net_session_id(s);
  EXPECT_EQ(net_session_get(ep, id), s);
  EXPECT_EQ(net_session_get(ep, id & 0xFFFF), nullptr);  // generation 0 never matches
  net_session_free(ep, s);
  // The slot's generation no longer answers to an id handed out before the free.
  EXPECT_EQ(net_session_get(ep, id), nullptr);
  // Reached by index, as a free slot has no valid id. Setting the generation to its highest 16-bit
  // value makes the next allocation wrap, and it must skip 0.
  s = net_session_at(ep, 0);
  s->generation = 65535;
  s = net_session_alloc(ep, nullptr);
  EXPECT_EQ(s->index, 0u);
  EXPECT_EQ(s->generation, 1u);  // wraps from 65535 to 1
  std::vector<NetSession*> taken = {s};
  while (NetSession* t = net_session_alloc(ep, nullptr)) taken.push_back(t);
  // Allocation gives null exactly at slot_limit, counting the session taken before the loop.
  EXPECT_EQ(taken.size(), 17u);
  // These sessions were made by hand, so they are given back before the World goes on to use the
  // server.
  for (NetSession* t : taken) net_session_free(ep, t);
  // A client has one slot, plus a spare with a fall-back URL.
  Side* c = w.connect(w.token(1));
  EXPECT_EQ(c->ep.slot_limit, 1u);
  NetEndpointConfig cfg = w.client_config;
  // The address is never dialled here; that it is set at all is what adds the second slot.
  cfg.fallback_url = "wss://localhost/qx";
  Side* f = w.connect(w.token(2), 0, &cfg);
  EXPECT_EQ(f->ep.slot_limit, 2u);
}

TEST(NetEndpoint, HandshakeTimeout) {
  World w;
  w.listen();
  NetEndpoint* ep = &w.server.ep;
  // Allocated by hand without a connection; its handshake time counts from the endpoint's current
  // now.
  NetSession* s = net_session_alloc(ep, nullptr);
  ep->now += 10000000;  // exactly the timeout: still waiting
  net_session_tick(ep, s);
  EXPECT_EQ(s->state, NET_SESSION_HANDSHAKING);
  ep->now += 1;
  net_session_tick(ep, s);
  EXPECT_EQ(s->state, NET_SESSION_CLOSED);
  // Called by hand because no endpoint update runs here to turn the closed state into an event.
  net_session_report_closed(ep, s);
  NetEvent e;
  ASSERT_EQ(net_endpoint_poll_event(ep, &e), 1);
  EXPECT_EQ(e.code, 263u);
  EXPECT_EQ(std::string((const char*)e.reason, e.reason_length), "handshake timeout");
  net_session_free(ep, s);
}

TEST(NetEndpointDeathTest, TooManySessions) {
  NetEndpointConfig config;
  net_quic_config_defaults(&config);
  // One above the limit. 65520 sessions and the 16 further slots seen in SlotsAndGenerations make
  // 65536, as many as a 16-bit index can name.
  config.max_sessions = 65521;
  NetDatagramIo io{};
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(
      {
        NetEndpoint ep;
        net_endpoint_init(&ep, &config, tlstest::heap(), &io, nullptr, 1, 1, 1);
      },
      "net: max_sessions 65521 above 65520");
}

// A provider that records send batches and hands out prepared receive entries; each send takes
// at most `take` entries (a full kernel buffer).
struct FakeIo {
  // All bits set, so in effect no limit.
  u32 take = ~0u;
  std::vector<NetDatagram> sent;
  // Copies of the bytes. The entries in sent still point into the endpoint's send buffer, which is
  // used again after the flush.
  std::vector<std::vector<u8>> payloads;
  std::vector<std::pair<std::vector<u8>, u32>> incoming;  // bytes, segment size
  NetAddress from{};
  static u32 recv(void* user, NetDatagram* d, u32 cap) {
    FakeIo* f = (FakeIo*)user;
    u32 n = 0;
    while (n < cap && !f->incoming.empty()) {
      auto& [bytes, seg] = f->incoming.front();
      memcpy(d[n].data, bytes.data(), bytes.size());
      d[n].length = (u32)bytes.size();
      d[n].segment_size = seg;
      d[n].peer = f->from;
      f->incoming.erase(f->incoming.begin());
      n++;
    }
    return n;
  }
  static u32 send(void* user, const NetDatagram* d, u32 count) {
    FakeIo* f = (FakeIo*)user;
    // Returning less than was asked tells the endpoint which entries from the front were taken;
    // the rest stay its own.
    if (count > f->take) count = f->take;
    for (u32 i = 0; i < count; i++) {
      f->sent.push_back(d[i]);
      f->payloads.emplace_back(d[i].data, d[i].data + d[i].length);
    }
    return count;
  }
  // Points user at this object, so the FakeIo must stay in place as long as the endpoint uses the
  // result. In these tests flags 1 turns offload on and 0 leaves it off.
  NetDatagramIo io(u32 flags, u32 max_datagram) {
    NetDatagramIo io{};
    io.user = this;
    io.recv_batch = recv;
    io.send_batch = send;
    io.flags = flags;
    io.max_datagram_size = max_datagram;
    return io;
  }
};

TEST(NetEndpointPath, OffloadCoalescing) {
  // Datagrams to one peer share an entry while their size equals the first one's. A shorter one
  // may still join but ends the entry, since a receiver cuts at whole segments: 1200, 1200, 700 is
  // 3100 bytes cut at 1200, and the next 1200 starts afresh. A longer one, such as 1300 after
  // 1200, never joins.
  struct Case {
    std::vector<u32> lengths;
    std::vector<std::pair<u32, u32>> entries;  // length, segment size
  } cases[] = {
      {{1200, 1200, 1300}, {{2400, 1200}, {1300, 1300}}},
      {{1200, 1200, 700, 1200}, {{3100, 1200}, {1200, 1200}}},
      {{1200, 1300}, {{1200, 1200}, {1300, 1300}}},
  };
  for (const Case& k : cases) {
    FakeIo fake;
    NetDatagramIo io = fake.io(1, 0);
    NetEndpointConfig config;
    net_quic_config_defaults(&config);
    NetEndpoint ep;
    net_endpoint_init(&ep, &config, tlstest::heap(), &io, nullptr, 1, 1, 0);
    NetAddress to = loop_addr(9);
    u8 bytes[2048] = {};
    for (u32 n : k.lengths) net_endpoint_queue_datagram(&ep, &to, bytes, n);
    ASSERT_EQ(ep.send_queued, k.entries.size());
    for (u32 i = 0; i < k.entries.size(); i++) {
      EXPECT_EQ(ep.send_entries[i].length, k.entries[i].first);
      EXPECT_EQ(ep.send_entries[i].segment_size, k.entries[i].second);
    }
    // Another peer always starts a new entry; without offload nothing is joined.
    NetAddress other = loop_addr(10);
    net_endpoint_queue_datagram(&ep, &other, bytes, 100);
    EXPECT_EQ(ep.send_queued, k.entries.size() + 1);
    // Empties the queue by hand, as nothing is flushed in this test.
    ep.send_queued = ep.send_used = 0;
    ep.io.flags = 0;
    for (u32 n : k.lengths) net_endpoint_queue_datagram(&ep, &to, bytes, n);
    EXPECT_EQ(ep.send_queued, k.lengths.size());
    // With offload off the segment size is 0, which marks a plain single datagram.
    EXPECT_EQ(ep.send_entries[0].segment_size, 0u);
    ep.send_queued = ep.send_used = 0;
    net_endpoint_free(&ep);
  }
}

// A flush over several threads: the queue goes out in chunks of at least eight entries that
// close only where the peer changes; what a chunk's provider call did not take stays queued in
// queue order (and goes first at the next send), and everything leaves exactly once.
TEST(NetEndpointPath, FlushChunksKeepPeerRunsTogetherAndRequeueTheUntaken) {
  // A chunk closes at the first change of peer once it has eight entries. Runs of 7, 3 and 2 reach
  // eight inside the second run, so the chunk goes on to 10 and the last two form their own. Two
  // runs of 8 to the same port count as one run of 16. A remainder below eight is still sent, as
  // in [16, 19).
  struct Case {
    std::vector<std::pair<u16, u32>> runs;  // peer port, datagrams of 900 bytes (no offload: one entry each)
    std::vector<std::pair<u32, u32>> chunks;  // [begin, end)
    u32 take;                                 // entries one provider call takes
  } cases[] = {
      {{{1, 1}, {2, 1}, {3, 1}}, {{0, 3}}, ~0u},
      {{{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 3}}, {{0, 8}, {8, 16}, {16, 19}}, ~0u},
      {{{1, 10}, {2, 5}}, {{0, 10}, {10, 15}}, 3},
      {{{1, 7}, {2, 3}, {3, 2}}, {{0, 10}, {10, 12}}, 4},
      {{{1, 8}, {1, 8}, {2, 1}}, {{0, 16}, {16, 17}}, 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chunks.size());
    FakeIo fake;
    fake.take = k.take;
    NetDatagramIo io = fake.io(0, 0);
    // Lets the endpoint call the provider for several chunks at once.
    io.concurrent_send = 1;
    NetEndpointConfig config;
    net_quic_config_defaults(&config);
    NetEndpoint ep;
    net_endpoint_init(&ep, &config, tlstest::heap(), &io, nullptr, 1, 1, 0);
    std::vector<std::vector<u8>> want;
    for (const auto& [port, count] : k.runs) {
      NetAddress to = loop_addr(port);
      for (u32 i = 0; i < count; i++) {
        // Filled with the datagram's place in the queue plus one, so that each can be told apart
        // later.
        std::vector<u8> bytes(900, (u8)(want.size() + 1));
        net_endpoint_queue_datagram(&ep, &to, bytes.data(), (u32)bytes.size());
        want.push_back(bytes);
      }
    }
    // The steps of a flush, called one at a time on this thread so that the chunks can be checked
    // before they are sent.
    net_endpoint_flush_open(&ep);
    net_endpoint_build_chunks(&ep);
    ASSERT_EQ(ep.flush_published, (u32)k.chunks.size());
    for (u32 c = 0; c < k.chunks.size(); c++) {
      EXPECT_EQ(ep.flush_chunks[c].begin, k.chunks[c].first) << c;
      EXPECT_EQ(ep.flush_chunks[c].end, k.chunks[c].second) << c;
    }
    net_endpoint_flush_send(&ep);
    net_endpoint_flush_finish(&ep);
    // Works out what should stay queued, one provider call per chunk. With take 3 and chunks [0,
    // 10) and [10, 15), entries 3 to 9 and 13 to 14 are left, nine in all. A chunk shorter than
    // take leaves none.
    std::vector<u32> untaken;
    for (const auto& [begin, end] : k.chunks)
      for (u32 i = begin + (end - begin < k.take ? end - begin : k.take); i < end; i++) untaken.push_back(i);
    ASSERT_EQ(ep.send_queued, (u32)untaken.size());
    // The kept entries have moved to the front of the queue, so sending starts from 0 again.
    EXPECT_EQ(ep.send_sent, 0u);
    for (u32 i = 0; i < untaken.size(); i++)
      EXPECT_EQ(ep.send_entries[i].data[0], (u8)(untaken[i] + 1)) << "kept entry " << i;
    // With the limit lifted, a plain send must clear what was kept.
    fake.take = ~0u;
    net_endpoint_send_datagrams(&ep);
    EXPECT_EQ(ep.send_queued, 0u);
    std::vector<std::vector<u8>> got = fake.payloads;
    // Sorted, because the kept entries leave later than their neighbours. As every payload is
    // different, a lost or doubled datagram would still show.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    net_endpoint_free(&ep);
  }
}

TEST(NetEndpointPath, ReceivedSegmentsAndForeignSenders) {
  FakeIo fake;
  NetDatagramIo io = fake.io(1, 65536);
  NetEndpointConfig config;
  net_quic_config_defaults(&config);
  NetEndpoint ep;
  NetAddress server = loop_addr(1);
  // A client takes datagrams from its server's address alone, so the three segments of the first
  // entry are counted as foreign.
  fake.from = loop_addr(2);  // not the server
  u8 token[4] = {};
  net_endpoint_connect_quic(&ep, &config, tlstest::heap(), &io, nullptr, &server, token, 4, 1, 1);
  EXPECT_EQ(ep.recv_entry_count, 16u);
  // A 3000-byte entry with segment size 1200 is three datagrams: 1200, 1200 and 600.
  fake.incoming.push_back({std::vector<u8>(3000, 0x40), 1200});
  fake.incoming.push_back({std::vector<u8>(5, 0x05), 0});  // first byte 5: the qx/1 UDP carrier
  net_endpoint_update(&ep, 2);
  // Three and not four: the datagram starting with 5 also came from a stranger, but is counted as
  // having no carrier.
  EXPECT_EQ(ep.dropped_foreign, 3u);
  EXPECT_EQ(ep.dropped_no_carrier, 1u);
  net_endpoint_free(&ep);
}

// Six peers send 1 MiB reliable messages at once while the server's message room holds only a
// few of them: nothing stops, reads wait for later updates, and every lane's bytes arrive whole
// and in order.
TEST(NetEndpoint, ManyPeersBulkArriveOverLaterUpdates) {
  World w;
  // 3 MiB of room against twelve messages of 1 MiB, so they cannot all be held in one update.
  w.server_config.message_arena_reserve = 3u << 20;
  w.server_config.max_message_size = 1u << 20;
  w.listen();
  const u32 peers = 6, per_peer = 2;
  std::vector<Side*> cs;
  for (u32 i = 0; i < peers; i++) cs.push_back(w.connect(w.token(100 + i)));
  ASSERT_TRUE(w.run_until([&] { return w.server.ep.established == peers; }));
  std::vector<u8> sent_hash(32 * peers);
  for (u32 i = 0; i < peers; i++) {
    Sha256Ctx h;
    // One running hash over a peer's messages in sending order; the receiving side hashes in order
    // of arrival, so a swap or a damaged byte changes the digest.
    sha256_init(&h);
    for (u32 k = 0; k < per_peer; k++) {
      std::vector<u8> m(1u << 20);
      // Marks one byte in each 4096 with a value that depends on peer, message and position; the
      // others stay zero.
      for (u32 b = 0; b < m.size(); b += 4096) m[b] = (u8)(i * 31 + k * 7 + b / 4096);
      sha256_update(&h, m.data(), m.size());
      // Everything is queued before the first tick of the loop below, so that the peers compete
      // for the room.
      ASSERT_EQ(net_session_send(&cs[i]->ep, cs[i]->ep.main_session, 2, m.data(), (u32)m.size(), 1), 1);
    }
    sha256_final(&h, &sent_hash[32 * i]);
  }
  std::vector<Sha256Ctx> got(peers);
  std::vector<u32> count(peers);
  for (auto& h : got) sha256_init(&h);
  u32 total = 0;
  for (u32 t = 0; t < 20000 && total < peers * per_peer; t++) {
    w.tick();
    for (const Received& m : w.server.messages) {
      // Finds which client a server session belongs to through its connected event: client ids are
      // 100 + i, so no slot order is assumed.
      const NetEvent* e = nullptr;
      for (const NetEvent& x : w.server.events)
        if (x.type == NET_EVENT_CONNECTED && x.session == m.session) e = &x;
      ASSERT_NE(e, nullptr);
      const u32 p = (u32)(e->client_id - 100);
      sha256_update(&got[p], m.bytes.data(), m.bytes.size());
      count[p]++;
      total++;
    }
    // Cleared each tick, so that no message is hashed or counted twice.
    w.server.messages.clear();
  }
  ASSERT_EQ(total, peers * per_peer);
  // Shows that the room really did run short. Without this the test could pass and never touch the
  // deferred path.
  EXPECT_GT(w.server.ep.deferred_reads, 0u);
  for (u32 i = 0; i < peers; i++) {
    u8 digest[32];
    sha256_final(&got[i], digest);
    EXPECT_EQ(memcmp(digest, &sent_hash[32 * i], 32), 0) << "peer " << i;
    EXPECT_EQ(count[i], per_peer);
  }
}

}  // namespace

namespace {

TEST(NetEndpoint, SharedDtlsCertificate) {
  World w;
  w.listen();
  NetEndpoint* ep = &w.server.ep;
  // With 1 the endpoint may make or renew the certificate; with 0 it returns the one it has, even
  // when renewal is due.
  NetDtlsCert* a = net_endpoint_dtls_cert(ep, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_GT(a->identity.certificate_length, 0u);
  EXPECT_EQ(a->renew_at, kUnixStart + NET_DTLS_CERT_RENEW_S);
  EXPECT_EQ(net_endpoint_dtls_cert(ep, 1), a);
  net_dtls_cert_retain(a);  // a peer holds it
  // Fourteen days on: renewal replaces it only when asked.
  ep->now += (u64)NET_DTLS_CERT_RENEW_S * 1000000;
  EXPECT_EQ(net_endpoint_dtls_cert(ep, 0), a);
  NetDtlsCert* b = net_endpoint_dtls_cert(ep, 1);
  ASSERT_NE(b, a);
  EXPECT_NE(memcmp(a->identity.fingerprint, b->identity.fingerprint, 32), 0);
  // The endpoint has let go of its own reference, and the one retained above remains.
  EXPECT_EQ(a->refs, 1u);  // the peer's reference keeps the old one
  // Gives back that last reference, with the same allocator the endpoint was made with.
  net_dtls_cert_release(tlstest::heap(), a);
}

}  // namespace

namespace {

// With the message room used up, unreliable messages are dropped and counted, never asserted.
TEST(NetEndpoint, UnreliableDroppedWithoutMessageRoom) {
  World w;
  w.server_config.message_arena_reserve = 1u << 20;  // raised to the least that holds two messages
  w.listen();
  // A reserve of 1 MiB is too little, so the endpoint uses twice the greatest message plus 262144
  // bytes.
  EXPECT_EQ(arena_size_reserved(w.server.ep.arena), 2ull * w.server_config.max_message_size + 262144);
  Side* c = w.connect(w.token(2));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  NetEndpoint* ep = &w.server.ep;
  NetSession* s = w.server_session(0);
  std::vector<u8> chunk(60000, 1);
  u32 pushed = 0;
  // Fills the room with ever smaller messages until even one byte is refused. Stopping after the
  // 60000-byte ones could leave space enough for the small datagram below.
  for (u32 size : {60000u, 1000u, 1u})
    while (net_endpoint_push_message(ep, net_session_id(s), 0, 1, chunk.data(), size)) pushed++;
  EXPECT_GT(pushed, 30u);
  const u32 before = ep->message_count;
  // Lane 2 with the two bytes "ab".
  const u8 datagram[] = {2, 'a', 'b'};
  net_session_on_datagram(ep, s, datagram, sizeof datagram);
  EXPECT_EQ(ep->message_count, before);
  EXPECT_EQ(ep->dropped_unreliable, 1u);
  // The next update starts with an empty room.
  w.tick();
  net_session_on_datagram(ep, s, datagram, sizeof datagram);
  // One, so the messages that filled the room are gone as well.
  EXPECT_EQ(ep->message_count, 1u);
}

}  // namespace
