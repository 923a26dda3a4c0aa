// The qx/1 UDP carrier: sessions through the loopback network, the handshake's refusals, the
// cookie's binding and retirement, the replay window, plaintext grants, the hello schedule, frame
// parsing edge cases, acknowledgements and path MTU probes.
#include <gtest/gtest.h>

#include "lib/crypto/crypto_random.h"
#include "endpoint_test_util.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/wire/wire.h"

using namespace eptest;

namespace {

struct UdpWorld : World {
  u8 session_key[32];
  Side* connect_udp(u64 client_id, u16 port = 0, const NetEndpointConfig* config = nullptr) {
    std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
    net_connect_token_write(token_key(), kProtocol, client_id, "player", 6, kUnixStart + 3600, &rng, t.data(),
                            session_key);
    clients.push_back(std::make_unique<Side>());
    Side* c = clients.back().get();
    NetDatagramIo* io = bind(port ? port : (u16)(1000 + port_count));
    NetAddress server_addr = loop_addr(1);
    net_endpoint_connect_udp(&c->ep, config ? config : &client_config, tlstest::heap(), io, nullptr, &server_addr,
                             t.data(), (u32)t.size(), session_key, now, kUnixStart);
    c->live = true;
    return c;
  }
  bool connected(Side* c) { return c->event(NET_EVENT_CONNECTED) && server.event(NET_EVENT_CONNECTED); }
};

NetUdpConn* client_conn(Side* c) { return net_session_get(&c->ep, c->ep.main_session)->udp; }

// A sealed client data packet (header 7) with the given frames, numbered `number`.
std::vector<u8> client_packet(const NetUdpConn* c, u64 number, const std::vector<u8>& frames) {
  std::vector<u8> p(7 + frames.size() + 16);
  p[0] = UDP_DATA;
  p[1] = (u8)(c->connection_id >> 24);
  p[2] = (u8)(c->connection_id >> 16);
  p[3] = (u8)(c->connection_id >> 8);
  p[4] = (u8)c->connection_id;
  p[5] = (u8)(number >> 8);
  p[6] = (u8)number;
  memcpy(p.data() + 7, frames.data(), frames.size());
  net_udp_seal(&c->send_keys, number, p.data(), 7, (u32)frames.size());
  return p;
}

std::vector<u8> hello_of(UdpWorld& w, u8 version, u8 cipher, u8 plain, u64 expiry = kUnixStart + 3600) {
  std::vector<u8> h(NET_UDP_HELLO_SIZE);
  h[0] = UDP_HELLO;
  h[2] = version;
  h[3] = cipher;
  h[4] = plain;
  net_connect_token_write(token_key(), kProtocol, 9, "x", 1, expiry, &w.rng, h.data() + 5, w.session_key);
  return h;
}

}  // namespace

TEST(NetUdp, SessionCarriesLanesAndDatagrams) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(42);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  const u32 cid = c->ep.main_session, sid = w.server.event(NET_EVENT_CONNECTED)->session;
  EXPECT_EQ(c->event(NET_EVENT_CONNECTED)->client_id, 42u);
  EXPECT_EQ(net_session_get(&c->ep, cid)->kind, (u32)NET_KIND_UDP);
  // Both sides sealed, with the cipher the processor suits; the largest datagram messages at a
  // 1200-byte packet: 1173 from the client, 1177 from the server.
  EXPECT_EQ(net_session_max_message(&c->ep, cid), 1173u);
  EXPECT_EQ(net_session_max_message(&w.server.ep, sid), 1177u);
  // Reliable messages on several lanes both ways (larger than one packet too) and datagrams.
  std::vector<u8> big(70000);
  for (u32 i = 0; i < big.size(); i++) big[i] = (u8)(i * 7);
  for (u32 lane = 0; lane < 4; lane++) {
    for (u32 k = 0; k < 5; k++) {
      u8 msg[2] = {(u8)lane, (u8)k};
      ASSERT_TRUE(net_session_send(&c->ep, cid, lane, msg, 2, 1));
      ASSERT_TRUE(net_session_send(&w.server.ep, sid, lane, msg, 2, 1));
    }
  }
  ASSERT_TRUE(net_session_send(&c->ep, cid, 9, big.data(), (u32)big.size(), 1));
  std::vector<u8> full(1173, 0x5A), over(1174, 0x5A);
  EXPECT_TRUE(net_session_send(&c->ep, cid, 3, full.data(), 1173, 0));
  EXPECT_FALSE(net_session_send(&c->ep, cid, 3, over.data(), 1174, 0));
  auto count = [](Side* s, u32 reliable) {
    u32 n = 0;
    for (auto& m : s->messages) n += m.reliable == reliable;
    return n;
  };
  ASSERT_TRUE(w.run_until([&] { return count(&w.server, 1) == 21 && count(c, 1) == 20; }));
  u32 next[16] = {};
  for (auto& m : w.server.messages) {
    if (!m.reliable) {
      EXPECT_EQ(m.bytes.size(), 1173u);
      continue;
    }
    if (m.lane == 9) {
      EXPECT_EQ(m.bytes, big);
      continue;
    }
    ASSERT_EQ(m.bytes.size(), 2u);
    EXPECT_EQ(m.bytes[0], m.lane);
    EXPECT_EQ(m.bytes[1], next[m.lane]++);
  }
  EXPECT_EQ(count(&w.server, 0), 1u);
  NetAddress peer;
  ASSERT_TRUE(net_session_address(&w.server.ep, sid, &peer));
  EXPECT_TRUE(net_address_same(&peer, &w.lb.ports[1].address));
  // A local close: GOODBYE, then the carrier's close; both sides report it.
  net_session_close(&c->ep, cid, "bye");
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CLOSED) && w.server.event(NET_EVENT_CLOSED); }));
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->code, 0u);
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->remote, 1u);
  ASSERT_TRUE(w.run_until([&] { return w.server.ep.udp_sessions == 0; }));
}

TEST(NetUdp, HelloRefusalsAndChallengeLayout) {
  UdpWorld w;
  w.listen();
  NetEndpoint* ep = &w.server.ep;
  const NetAddress from = loop_addr(7);
  struct Case {
    u32 length;
    u8 version, cipher;
    u64 expiry;
    u32 answered;
  } cases[] = {
      {168, 1, 0, kUnixStart + 3600, 0}, {169, 2, 0, kUnixStart + 3600, 0}, {169, 1, 2, kUnixStart + 3600, 0},
      {169, 1, 1, kUnixStart + 3600, 1}, {169, 1, 0, kUnixStart - 10, 1},   {200, 1, 0, kUnixStart + 3600, 1},
  };
  for (const Case& k : cases) {
    std::vector<u8> h = hello_of(w, k.version, k.cipher, 0, k.expiry);
    h.resize(k.length, 0);
    const u32 before = ep->udp->reply_count;
    net_udp_on_hello(ep, &from, h.data(), k.length);
    EXPECT_EQ(ep->udp->reply_count - before, k.answered) << k.length << " " << (u32)k.version << " " << (u32)k.cipher;
  }
  // A token under another key gets nothing.
  std::vector<u8> h = hello_of(w, 1, 0, 0);
  h[40] ^= 1;
  const u32 before = ep->udp->reply_count;
  net_udp_on_hello(ep, &from, h.data(), 169);
  EXPECT_EQ(ep->udp->reply_count, before);
  h = hello_of(w, 1, 0, 0);
  net_udp_on_hello(ep, &from, h.data(), 169);
  ASSERT_EQ(ep->udp->reply_count, before + 1);
  // The challenge opens under the challenge key: connection id with the server's index byte on
  // top, no plaintext, and a cookie the client cannot read.
  const NetUdpReply* r = &ep->udp->replies[(ep->udp->reply_head + ep->udp->reply_count - 1) % ep->udp->reply_capacity];
  u8 key[32], body[99];
  net_udp_challenge_key(w.session_key, key);
  ASSERT_TRUE(xchacha20_poly1305_open(key, r->bytes + 1, r->bytes, 1, r->bytes + 25, 99, r->bytes + 124, body));
  EXPECT_EQ(r->bytes[0], UDP_CHALLENGE);
  EXPECT_EQ(body[0], 0u);  // endpoint index 0
  EXPECT_EQ(body[4], 0u);
  EXPECT_TRUE(net_address_same(&r->to, &from));
}

// Plaintext is granted to loopback senders only, unless the endpoint grants it to any address;
// never when the endpoint does not allow it.
TEST(NetUdp, PlaintextGrantedToLoopbackOnly) {
  struct Case {
    u8 a0, a1;
    u32 allow, any, granted;
  } cases[] = {
      {127, 0, 1, 0, 1}, {10, 0, 1, 0, 0}, {192, 168, 1, 0, 0}, {172, 16, 1, 0, 0},
      {10, 0, 1, 1, 1},  {127, 0, 0, 0, 0}, {8, 8, 1, 1, 1},
  };
  for (const Case& k : cases) {
    UdpWorld w;
    w.server_config.udp_allow_plaintext = k.allow;
    w.server_config.udp_plaintext_any = k.any;
    w.listen();
    NetAddress from = loop_addr(9);
    from.address[0] = k.a0;
    from.address[1] = k.a1;
    std::vector<u8> h = hello_of(w, 1, 0, 1);
    net_udp_on_hello(&w.server.ep, &from, h.data(), 169);
    ASSERT_EQ(w.server.ep.udp->reply_count, 1u);
    const NetUdpReply* r = &w.server.ep.udp->replies[w.server.ep.udp->reply_head];
    u8 key[32], body[99];
    net_udp_challenge_key(w.session_key, key);
    ASSERT_TRUE(xchacha20_poly1305_open(key, r->bytes + 1, r->bytes, 1, r->bytes + 25, 99, r->bytes + 124, body));
    EXPECT_EQ(body[4], k.granted) << (u32)k.a0 << "." << (u32)k.a1 << " allow " << k.allow << " any " << k.any;
  }
  // net_address_is_local keeps its meaning for other callers.
  NetAddress a = loop_addr(1);
  a.address[0] = 192;
  a.address[1] = 168;
  EXPECT_TRUE(net_address_is_local(&a));
  EXPECT_FALSE(net_address_is_loopback(&a));
}

TEST(NetUdp, PlaintextSessionEndToEnd) {
  UdpWorld w;
  w.server_config.udp_allow_plaintext = 1;
  w.listen();
  NetEndpointConfig cc = w.client_config;
  cc.udp_allow_plaintext = 1;
  Side* c = w.connect_udp(3, 0, &cc);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  EXPECT_EQ(client_conn(c)->plaintext, 1u);
  EXPECT_EQ(net_session_max_message(&c->ep, c->ep.main_session), 1189u);
  u8 m[3] = {1, 2, 3};
  ASSERT_TRUE(net_session_send(&c->ep, c->ep.main_session, 2, m, 3, 1));
  ASSERT_TRUE(w.run_until([&] { return !w.server.messages.empty(); }));
  EXPECT_EQ(w.server.messages[0].bytes, std::vector<u8>(m, m + 3));
}

TEST(NetUdp, ChallengeSizesAndHelloSchedule) {
  UdpWorld w;
  w.listen();
  w.step = 100000;  // 100 ms
  // A client whose server never answers: hellos at 0, 200, 600, 1400, 3000, 4600 ms.
  Side* c = w.connect_udp(5, 0);
  w.server.live = false;
  net_endpoint_free(&w.server.ep);
  const u64 start = w.now;
  std::vector<u64> sent;
  u32 seen = 0;
  for (u32 i = 0; i < 50; i++) {
    net_endpoint_update(&c->ep, w.now);
    const u32 n = client_conn(c)->hellos_sent;
    if (n != seen) {
      sent.push_back((w.now - start) / 1000);
      seen = n;
    }
    w.now += w.step;
  }
  EXPECT_EQ(sent, (std::vector<u64>{0, 200, 600, 1400, 3000, 4600}));
  // Challenges of 139 or 141 bytes are ignored; so is any challenge once the client left state 0.
  NetAddress server = loop_addr(1);
  for (u32 len : {139u, 141u}) {
    std::vector<u8> d(len, 0);
    d[0] = UDP_CHALLENGE;
    net_udp_on_datagram(&c->ep, &server, d.data(), len);
    EXPECT_EQ(client_conn(c)->state, 0u);
  }
}

// The cookie binds the confirm to the hello's address and expires; a connection's id stays
// retired until its cookie expires, so a replayed confirm makes no second session.
TEST(NetUdp, ConfirmReplayAddressAndExpiry) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(8);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetUdpConn* cc = client_conn(c);
  // The client's first confirm, rebuilt: number 0, a PING, sealed with its keys.
  std::vector<u8> confirm(101 + 1 + 16);
  confirm[0] = UDP_CONFIRM;
  for (u32 i = 0; i < 4; i++) confirm[1 + i] = (u8)(cc->connection_id >> (24 - 8 * i));
  memcpy(confirm.data() + 5, cc->cookie, 94);
  confirm[101] = UDP_FRAME_PING;
  net_udp_seal(&cc->send_keys, 0, confirm.data(), 101, 1);
  const NetAddress client_addr = w.lb.ports[1].address;
  NetEndpoint* sep = &w.server.ep;
  const u32 id = cc->connection_id;
  // From another address: the address hash fails (the live session is found by its id first,
  // so the check runs on the cookie path directly).
  NetAddress other = client_addr;
  other.port ^= 1;
  std::vector<u8> copy = confirm;
  EXPECT_EQ(net_udp_on_confirm(sep, &other, id, copy.data(), (u32)copy.size()), nullptr);
  // The session ends; its id is retired until the cookie's expiry.
  net_session_close(&c->ep, c->ep.main_session, "done");
  ASSERT_TRUE(w.run_until([&] { return sep->udp_sessions == 0; }));
  EXPECT_EQ(quic_map_find(&sep->udp->conns, id), nullptr);
  EXPECT_NE(quic_map_find(&sep->udp->retired, id), nullptr);
  copy = confirm;
  net_udp_on_datagram(sep, &client_addr, copy.data(), (u32)copy.size());
  EXPECT_EQ(sep->udp_sessions, 0u);
  // After the expiry (10 s handshake timeout) it fails on the expiry check.
  w.now += 11000000;
  net_endpoint_update(sep, w.now);
  copy = confirm;
  EXPECT_EQ(net_udp_on_confirm(sep, &client_addr, id, copy.data(), (u32)copy.size()), nullptr);
  EXPECT_EQ(sep->udp->retired_count, 0u);
  EXPECT_EQ(sep->udp_sessions, 0u);
}

TEST(NetUdp, ReplayWindow) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(11);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetUdpConn* cc = client_conn(c);
  NetSession* ss = w.server_session();
  NetUdpConn* sc = ss->udp;
  const NetAddress from = sc->peer;
  const u64 top = cc->next_number + 100;
  const std::vector<u8> ping = {UDP_FRAME_PING};
  auto feed = [&](u64 n) {
    std::vector<u8> p = client_packet(cc, n, ping);
    const u64 before = sc->packets_received;
    net_udp_on_datagram(&w.server.ep, &from, p.data(), (u32)p.size());
    return sc->packets_received - before;
  };
  EXPECT_EQ(feed(top), 1u);
  EXPECT_EQ(feed(top), 0u);       // the largest again
  EXPECT_EQ(feed(top - 63), 0u);  // too old
  EXPECT_EQ(feed(top - 62), 1u);
  EXPECT_EQ(feed(top - 62), 0u);  // once only
  // A forged tag is dropped silently.
  std::vector<u8> p = client_packet(cc, top + 1, ping);
  p.back() ^= 1;
  const u64 before = sc->packets_received;
  net_udp_on_datagram(&w.server.ep, &from, p.data(), (u32)p.size());
  EXPECT_EQ(sc->packets_received, before);
  // Plaintext packets on a sealed connection are dropped.
  p = client_packet(cc, top + 1, ping);
  p[0] = UDP_DATA_PLAIN;
  net_udp_on_datagram(&w.server.ep, &from, p.data(), (u32)p.size());
  EXPECT_EQ(sc->packets_received, before);
  // The full number is rebuilt across a wrap of the low 16 bits.
  const u64 wrap = (sc->largest_received | 0xFFFF) + 1;
  EXPECT_EQ(feed(wrap - 1), 1u);
  EXPECT_EQ(feed(wrap + 3), 1u);
  EXPECT_EQ(sc->largest_received, wrap + 3);
  EXPECT_EQ(feed(wrap + 1), 1u);
}

// Frames that close the session, frames that are ignored, and out-of-order stream data.
TEST(NetUdp, FrameEdgeCases) {
  struct Case {
    std::vector<u8> frames;
    u32 closed;
    const char* reason;
  } cases[] = {
      {{10}, 1, "malformed UDP carrier frame"},
      {{UDP_FRAME_STREAM, 1, 0, 0x40, 1, 0xAA}, 1, "bad stream"},
      {{UDP_FRAME_STREAM, 0x40, 64, 0, 0x40, 1, 0xAA}, 1, "bad stream"},
      {{UDP_FRAME_STREAM, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 1, 0xAA}, 1,
       "malformed UDP carrier frame"},
      {{UDP_FRAME_DATAGRAM, 2, 16, 1}, 0, ""},
      {{UDP_FRAME_DATAGRAM, 0}, 0, ""},
      {{UDP_FRAME_PADDING, 10, 10}, 0, ""},
      {{UDP_FRAME_ACK, 0}, 1, "malformed UDP carrier frame"},
  };
  for (const Case& k : cases) {
    UdpWorld w;
    w.listen();
    Side* c = w.connect_udp(12);
    ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
    NetSession* ss = w.server_session();
    u32 eliciting = 0;
    const u32 msgs = w.server.ep.message_count;
    net_udp_parse_frames(&w.server.ep, ss, &ss->udp->peer, k.frames.data(), (u32)k.frames.size(), &eliciting);
    EXPECT_EQ(ss->state == NET_SESSION_CLOSED, k.closed == 1) << k.reason;
    if (k.closed) {
      EXPECT_EQ(ss->local_code, (u32)NET_CLOSE_PROTOCOL);
      EXPECT_STREQ(ss->reason, k.reason);
    } else {
      EXPECT_EQ(w.server.ep.message_count, msgs);
    }
  }
  // Segments at 100 and then 0 are delivered in order once bytes 0 to 99 arrive.
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(13);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetSession* ss = w.server_session();
  std::vector<u8> stream;  // lane 4, then messages of 50 bytes
  stream.push_back(4);
  for (u32 m = 0; m < 3; m++) {
    stream.push_back(50);
    for (u32 i = 0; i < 50; i++) stream.push_back((u8)(m * 50 + i));
  }
  const u64 id = 2 | 15 << 2;  // the client's 16th stream: unused so far
  ASSERT_TRUE(net_udp_on_stream_frame(&w.server.ep, ss, id, 100, stream.data() + 100, (u32)stream.size() - 100));
  EXPECT_EQ(ss->udp->held_bytes, stream.size() - 100);
  const u32 before = w.server.ep.message_count;
  ASSERT_TRUE(net_udp_on_stream_frame(&w.server.ep, ss, id, 0, stream.data(), 100));
  EXPECT_EQ(ss->udp->held_bytes, 0u);
  ASSERT_EQ(w.server.ep.message_count - before, 3u);
  for (u32 m = 0; m < 3; m++) {
    const NetMessage* msg = &w.server.ep.messages[before + m];
    EXPECT_EQ(msg->lane, 4u);
    ASSERT_EQ(msg->length, 50u);
    EXPECT_EQ(msg->bytes[0], (u8)(m * 50));
  }
}

TEST(NetUdp, AcknowledgementsAndMtuProbes) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(14);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  // The loopback path takes every probe: the size climbs 1326, 1389, ... up to 1452.
  NetUdpConn* cc = client_conn(c);
  ASSERT_TRUE(w.run_until([&] { return cc->probe_size == 0 && cc->max_packet > 1400; }));
  EXPECT_LE(cc->max_packet, 1452u);
  // Probes lost three times: 1326 lowers the upper bound to 1325 and the next probe is 1263.
  NetUdpConn probe{};
  probe.endpoint = &c->ep;
  recovery_init(&probe.recovery, 1200, 1000000, 16667, 25000);
  probe.ring_capacity = 64;
  std::vector<NetUdpSentPacket> ring(64);
  probe.ring = ring.data();
  net_udp_mtu_start(&probe);
  EXPECT_EQ(probe.probe_size, 1326u);
  for (u32 loss = 0; loss < 3; loss++) {
    NetUdpSentPacket slot{};
    slot.mtu_probe = 1;
    slot.in_use = 1;
    slot.packet.number = probe.probe_number = loss;
    probe.probe_in_flight = 1;
    net_udp_on_packet_lost(&probe, &slot);
  }
  EXPECT_EQ(probe.probe_upper, 1325u);
  EXPECT_EQ(probe.probe_size, 1263u);
  NetUdpSentPacket ok{};
  ok.mtu_probe = 1;
  ok.in_use = 1;
  ok.packet.number = probe.probe_number = 9;
  probe.probe_size = 1326;
  probe.probe_upper = 1452;
  net_udp_on_packet_acked(&probe, &ok);
  EXPECT_EQ(probe.max_packet, 1326u);
  EXPECT_EQ(probe.probe_size, 1389u);
  // An acknowledgement naming a packet not yet sent is ignored; a zero missing mask acknowledges
  // the largest and the tracked packets below it.
  NetSession* ss = w.server_session();
  NetUdpConn* sc = ss->udp;
  const u64 acked = sc->packets_acked;
  net_udp_on_ack(sc, sc->next_number + 5, ~0ull >> 2, 0, 0);
  EXPECT_EQ(sc->packets_acked, acked);
}

TEST(NetUdp, PeerThatVanishesIsClosedIdle) {
  UdpWorld w;
  w.listen();
  w.step = 200000;
  Side* c = w.connect_udp(15);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  c->live = false;
  net_endpoint_free(&c->ep);
  ASSERT_TRUE(w.run_until([&] { return w.server.event(NET_EVENT_CLOSED) != nullptr; }, 200));
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->code, (u32)NET_CLOSE_IDLE);
  ASSERT_TRUE(w.run_until([&] { return w.server.ep.udp_sessions == 0; }, 200));
}

TEST(NetUdp, WrongTokenSizeClosesAtOnce) {
  UdpWorld w;
  w.listen();
  Side c;
  NetDatagramIo* io = w.bind(2000);
  NetAddress server_addr = loop_addr(1);
  u8 token[100] = {};
  net_endpoint_connect_udp(&c.ep, &w.client_config, tlstest::heap(), io, nullptr, &server_addr, token, 100,
                           w.session_key, w.now, kUnixStart);
  net_endpoint_update(&c.ep, w.now + 1000);
  c.drain();
  ASSERT_NE(c.event(NET_EVENT_CLOSED), nullptr);
  EXPECT_EQ(c.event(NET_EVENT_CLOSED)->code, (u32)NET_CLOSE_TOKEN);
  EXPECT_EQ(std::string((const char*)c.event(NET_EVENT_CLOSED)->reason, c.event(NET_EVENT_CLOSED)->reason_length),
            "connect token of the wrong size");
  net_endpoint_free(&c.ep);
}

namespace {

// The server's datagram provider with every datagram written to a capture: "c HEX" for what it
// receives, "s HEX" for what it sends.
struct Capture {
  NetDatagramIo inner;
  std::string text;
  static void line(std::string* out, char dir, const u8* bytes, u32 length) {
    static const char* hex = "0123456789abcdef";
    out->push_back(dir);
    out->push_back(' ');
    for (u32 i = 0; i < length; i++) {
      out->push_back(hex[bytes[i] >> 4]);
      out->push_back(hex[bytes[i] & 15]);
    }
    out->push_back('\n');
  }
  static u32 recv(void* user, NetDatagram* d, u32 capacity) {
    Capture* c = (Capture*)user;
    const u32 n = c->inner.recv_batch(c->inner.user, d, capacity);
    for (u32 i = 0; i < n; i++) line(&c->text, 'c', d[i].data, d[i].length);
    return n;
  }
  static u32 send(void* user, const NetDatagram* d, u32 count) {
    Capture* c = (Capture*)user;
    for (u32 i = 0; i < count; i++) {
      const u32 seg = d[i].segment_size ? d[i].segment_size : d[i].length;
      for (u32 at = 0; at < d[i].length; at += seg)
        line(&c->text, 's', d[i].data + at, d[i].length - at < seg ? d[i].length - at : seg);
    }
    return c->inner.send_batch(c->inner.user, d, count);
  }
};

std::string run_oracle(const std::string& capture) {
  char path[] = "/tmp/qx_udp_capture_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(capture.data(), 1, capture.size(), f);
  fclose(f);
  std::string key;
  for (u32 i = 0; i < 32; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", token_key()[i]);
    key += b;
  }
  const std::string cmd = std::string(qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/lib/net/endpoint/udp_oracle.py ")) +
                          path + " " + key + " " + std::to_string(kProtocol) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  unlink(path);
  return out;
}

}  // namespace

// A capture of a whole session (handshake, lanes both ways, datagrams, MTU probes, close) read by
// an independent reader: every key re-derived from the token key, every packet opened, every
// frame's layout checked; once with each cipher.
TEST(NetUdp, CaptureReadByIndependentOracle) {
  for (u32 cipher = 0; cipher < 2; cipher++) {
    UdpWorld w;
    Capture cap;
    cap.inner = *w.bind(1);
    NetDatagramIo io = cap.inner;
    io.user = &cap;
    io.recv_batch = Capture::recv;
    io.send_batch = Capture::send;
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    Side* c = w.connect_udp(21);
    client_conn(c)->cipher = cipher;
    ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
    const u32 cid = c->ep.main_session, sid = w.server.event(NET_EVENT_CONNECTED)->session;
    std::vector<u8> blob(5000, 0x33);
    for (u32 lane = 0; lane < 3; lane++) {
      ASSERT_TRUE(net_session_send(&c->ep, cid, lane, blob.data(), (u32)blob.size(), 1));
      ASSERT_TRUE(net_session_send(&w.server.ep, sid, lane, blob.data(), 100, 1));
      ASSERT_TRUE(net_session_send(&w.server.ep, sid, lane, blob.data(), 64, 0));
    }
    ASSERT_TRUE(w.run_until([&] { return w.server.messages.size() == 3 && c->messages.size() == 6; }));
    ASSERT_TRUE(w.run_until([&] { return client_conn(c)->probe_size == 0; }));
    net_session_close(&w.server.ep, sid, "end");
    ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CLOSED) != nullptr; }));
    const std::string out = run_oracle(cap.text);
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    EXPECT_NE(out.find("cipher=" + std::to_string(cipher)), std::string::npos) << out;
    EXPECT_EQ(out.find("large=0"), std::string::npos) << out;
  }
}

// Loss (5 % and 20 %), delay, reordering and duplicates from the seeded simulator on the
// client's whole traffic: every lane's bytes arrive whole and in order, datagrams at most once.
TEST(NetUdp, LossReorderAndDuplicates) {
  for (u32 loss : {50000u, 200000u}) {
    UdpWorld w;
    w.listen();
    NetSim settings{};
    for (NetSimDirection* d : {&settings.up, &settings.down}) {
      d->lag = 20;
      d->jitter = 5;
      d->loss = loss;
      d->reorder = 100000;
      d->reorder_delay = 15;
      d->duplicate = 50000;
    }
    NetSimulator sim;
    net_sim_init(&sim, &settings, 1234 + loss, tlstest::heap());
    std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
    net_connect_token_write(token_key(), kProtocol, 31, "p", 1, kUnixStart + 3600, &w.rng, t.data(), w.session_key);
    w.clients.push_back(std::make_unique<Side>());
    Side* c = w.clients.back().get();
    NetAddress server_addr = loop_addr(1);
    net_endpoint_connect_udp(&c->ep, &w.client_config, tlstest::heap(), w.bind(2000), &sim, &server_addr, t.data(),
                             (u32)t.size(), w.session_key, w.now, kUnixStart);
    c->live = true;
    ASSERT_TRUE(w.run_until([&] { return w.connected(c); }, 20000));
    const u32 cid = c->ep.main_session;
    std::vector<u8> sent[4];
    for (u32 lane = 0; lane < 4; lane++) {
      for (u32 k = 0; k < 20; k++) {
        std::vector<u8> m(300 + lane * 500 + k * 37);
        for (u32 i = 0; i < m.size(); i++) m[i] = (u8)(lane * 31 + k * 7 + i);
        ASSERT_TRUE(net_session_send(&c->ep, cid, lane, m.data(), (u32)m.size(), 1));
        sent[lane].insert(sent[lane].end(), m.begin(), m.end());
      }
    }
    for (u32 k = 0; k < 100; k++) {
      u8 d[4] = {(u8)k, 1, 2, 3};
      net_session_send(&c->ep, cid, 5, d, 4, 0);
    }
    std::vector<u8> got[4];
    std::vector<u32> seen(100, 0);
    u32 reliable = 0;
    ASSERT_TRUE(w.run_until(
        [&] {
          for (auto& m : w.server.messages) {
            if (m.reliable) {
              got[m.lane].insert(got[m.lane].end(), m.bytes.begin(), m.bytes.end());
              reliable++;
            } else {
              seen[m.bytes[0]]++;
            }
          }
          w.server.messages.clear();
          return reliable == 80;
        },
        60000));
    for (u32 lane = 0; lane < 4; lane++) EXPECT_EQ(got[lane], sent[lane]) << "lane " << lane << " loss " << loss;
    for (u32 k = 0; k < 100; k++) EXPECT_LE(seen[k], 1u);
    NetSessionStats st;
    ASSERT_TRUE(net_session_stats(&c->ep, cid, &st));
    EXPECT_GT(st.counters[1], 0u);  // packets declared lost
    c->live = false;
    net_endpoint_free(&c->ep);
    net_sim_free(&sim);
  }
}

// Valid hellos from many addresses fill the challenge queue and no more: the 1025th is counted
// as dropped; forged hellos get nothing; no session is made without a confirm.
TEST(NetUdp, HelloFloodGetsStatelessChallengesOnly) {
  UdpWorld w;
  w.listen();
  NetEndpoint* ep = &w.server.ep;
  std::vector<u8> h = hello_of(w, 1, 0, 0);
  // A tenth of a second apart: the per-address rate slots are hashed with a random seed, so two
  // addresses can share one; spaced like this every slot has refilled before its next hello and
  // only the queue refuses.
  for (u32 i = 0; i < 1030; i++) {
    NetAddress from = loop_addr((u16)(2000 + i));
    from.address[2] = (u8)(i >> 8);
    ep->now = w.now + (u64)i * 100000;
    net_udp_on_hello(ep, &from, h.data(), 169);
  }
  EXPECT_EQ(ep->udp->reply_count, 1024u);
  EXPECT_EQ(ep->udp->hellos_dropped, 6u);
  EXPECT_EQ(ep->server.counters.rate_limited, 0u);
  EXPECT_EQ(ep->udp_sessions, 0u);
  // The queue drains through the send step, one challenge per datagram.
  net_endpoint_update(ep, ep->now + 1000);
  EXPECT_EQ(ep->udp->reply_count, 0u);
  h[100] ^= 0x80;
  NetAddress from = loop_addr(9);
  for (u32 i = 0; i < 100; i++) net_udp_on_hello(ep, &from, h.data(), 169);
  EXPECT_EQ(ep->udp->reply_count, 0u);
  EXPECT_EQ(ep->udp->reply_capacity, 1024u);  // grew to the cap once, never beyond
}

// A packet from a new address starts a path probe: the challenge goes to the new address while
// data keeps going to the old one until the response comes back.
TEST(NetUdp, PathChallengeKeepsTheOldAddressUntilAnswered) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(16);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetUdpConn* cc = client_conn(c);
  NetSession* ss = w.server_session();
  NetUdpConn* sc = ss->udp;
  const NetAddress old = sc->peer;
  NetAddress moved = old;
  moved.port = 4444;
  std::vector<u8> p = client_packet(cc, cc->next_number + 10, {UDP_FRAME_PING});
  net_udp_on_datagram(&w.server.ep, &moved, p.data(), (u32)p.size());
  EXPECT_TRUE(sc->probe_pending);
  u8 data[2] = {1, 2};
  ASSERT_TRUE(net_session_send(&w.server.ep, net_session_id(ss), 0, data, 2, 1));
  net_session_open_lanes(&w.server.ep, ss);
  u8 out[2048];
  NetAddress to;
  ASSERT_GT(net_udp_build_packet(&w.server.ep, sc, out, &to), 0u);
  EXPECT_TRUE(net_address_same(&to, &moved));  // the challenge
  ASSERT_GT(net_udp_build_packet(&w.server.ep, sc, out, &to), 0u);
  EXPECT_TRUE(net_address_same(&to, &old));  // data: still the old address
  EXPECT_TRUE(net_address_same(&sc->peer, &old));
  // The response from the new address moves the peer there.
  std::vector<u8> frames = {UDP_FRAME_PATH_RESPONSE};
  frames.insert(frames.end(), sc->challenge_data, sc->challenge_data + 8);
  p = client_packet(cc, cc->next_number + 11, frames);
  net_udp_on_datagram(&w.server.ep, &moved, p.data(), (u32)p.size());
  EXPECT_FALSE(sc->probe_pending);
  EXPECT_TRUE(net_address_same(&sc->peer, &moved));
}

// After the peer's close the connection sends nothing, not even an acknowledgement.
TEST(NetUdp, NothingAfterThePeersClose) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(17);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetUdpConn* cc = client_conn(c);
  NetSession* ss = w.server_session();
  const u32 sid = net_session_id(ss);
  std::vector<u8> p = client_packet(cc, cc->next_number + 20, {UDP_FRAME_PING, UDP_FRAME_CLOSE, 0x41, 0x02, 2, 'o', 'k'});
  net_udp_on_datagram(&w.server.ep, &ss->udp->peer, p.data(), (u32)p.size());
  EXPECT_EQ(ss->state, (u32)NET_SESSION_CLOSED);
  EXPECT_TRUE(ss->udp->finished);
  EXPECT_TRUE(ss->udp->ack_pending);
  u8 out[2048];
  NetAddress to;
  EXPECT_EQ(net_udp_build_packet(&w.server.ep, ss->udp, out, &to), 0u);
  w.tick();
  const NetEvent* e = w.server.event(NET_EVENT_CLOSED);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->session, sid);
  EXPECT_EQ(e->code, 258u);
  EXPECT_EQ(e->remote, 1u);
  EXPECT_EQ(std::string((const char*)e->reason, e->reason_length), "ok");
}

// A server's simulation applies to its UDP sessions too: their datagrams pass through the
// session's simulator both ways (found by connection id on the way in), and lanes stay whole.
TEST(NetUdp, ServerSimulationCoversUdpSessions) {
  UdpWorld w;
  w.listen();
  // The session's simulator takes its seed from the server's generator: fixed, its losses are the
  // same on every run.
  u8 seed[32] = {1};
  crypto_rng_init_seed(&w.server.ep.rng, seed);
  NetSim sim{};
  sim.up.lag = sim.down.lag = 10;
  sim.up.loss = sim.down.loss = 100000;
  net_server_set_sim(&w.server.ep, &sim);
  Side* c = w.connect_udp(18);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }, 20000));
  NetSession* ss = w.server_session();
  ASSERT_NE(ss->sim, nullptr);
  std::vector<u8> m(20000, 0x21);
  ASSERT_TRUE(net_session_send(&c->ep, c->ep.main_session, 2, m.data(), (u32)m.size(), 1));
  ASSERT_TRUE(w.run_until([&] { return !w.server.messages.empty(); }, 20000));
  EXPECT_EQ(w.server.messages[0].bytes, m);
  EXPECT_GT(ss->sim->stats[0].offered, 0u);
  EXPECT_GT(ss->sim->stats[1].offered, 0u);
  EXPECT_GT(ss->sim->stats[0].lost + ss->sim->stats[1].lost, 0u);
}

// The per-session queries the transport links use, on a UDP session: an allowance from the
// connection's recovery state, the datagram room after framing (at most the largest message),
// and nothing for a stale id.
TEST(NetUdp, SessionQueries) {
  UdpWorld w;
  w.listen();
  Side* c = w.connect_udp(19);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  const u32 id = c->ep.main_session;
  const u32 max = net_session_max_message(&c->ep, id);
  EXPECT_EQ(max, 1173u);
  const u32 allowance = net_session_send_allowance(&c->ep, id, 0);
  EXPECT_GT(allowance, 0u);
  const u32 room = net_session_datagram_room(&c->ep, id, 0);
  EXPECT_GT(room, 0u);
  EXPECT_LE(room, max);
  NetUdpConn* cc = client_conn(c);
  const u64 a = recovery_send_allowance(&cc->recovery, c->ep.now, 0);
  EXPECT_EQ(room, a > 7 + 4 + 16 ? (u32)std::min<u64>(a - 27, max) : 0u);
  // Queued datagrams take their bytes and framing off the room.
  std::vector<u8> d(100, 1);
  ASSERT_TRUE(net_session_send(&c->ep, id, 1, d.data(), 100, 0));
  const u64 over = 7 + 103 + 4 + 16 + (22 + 4);
  EXPECT_EQ(net_session_datagram_room(&c->ep, id, 0), a > over ? (u32)std::min<u64>(a - over, max) : 0u);
  net_session_mark_app_limited(&c->ep, id);
  EXPECT_NE(cc->recovery.cc.app_limited_until, 0u);
  const u32 stale = id + (1u << 16);
  EXPECT_EQ(net_session_send_allowance(&c->ep, stale, 0), 0u);
  EXPECT_EQ(net_session_datagram_room(&c->ep, stale, 0), 0u);
  EXPECT_EQ(net_session_max_message(&c->ep, stale), 0u);
}

// The packet builder's edge cases: with five streams holding data a packet carries at most four
// stream frames; an acknowledgement with no missing packets acknowledges the largest and every
// tracked packet below it.
TEST(NetUdp, FourStreamFramesAndFullAcknowledgement) {
  UdpWorld w;
  w.server_config.udp_allow_plaintext = 1;
  w.listen();
  NetEndpointConfig cc = w.client_config;
  cc.udp_allow_plaintext = 1;
  Side* c = w.connect_udp(20, 0, &cc);
  ASSERT_TRUE(w.run_until([&] { return w.connected(c); }));
  NetSession* ss = w.server_session();
  NetUdpConn* sc = ss->udp;
  ASSERT_EQ(sc->plaintext, 1u);
  std::vector<u8> m(50, 9);
  for (u32 lane = 0; lane < 5; lane++)
    ASSERT_TRUE(net_session_send(&w.server.ep, net_session_id(ss), lane, m.data(), 50, 1));
  net_session_open_lanes(&w.server.ep, ss);
  u8 out[2048];
  NetAddress to;
  const u64 first = sc->next_number;
  const u32 n = net_udp_build_packet(&w.server.ep, sc, out, &to);
  ASSERT_GT(n, 3u);
  ASSERT_EQ(out[0], UDP_DATA_PLAIN);
  u32 streams = 0;
  for (u32 at = 3; at < n;) {  // walk the frames: only ACK, STREAM, DATAGRAM and PING are expected here
    const u8 t = out[at++];
    WireReader r = wire_reader(out + at, n - at);
    if (t == UDP_FRAME_ACK) {
      wire_read_u16(&r), wire_read_varint(&r), wire_read_varint(&r), wire_read_u24(&r);
    } else if (t == UDP_FRAME_STREAM) {
      wire_read_varint(&r), wire_read_varint(&r);
      wire_read_bytes(&r, (u32)wire_read_varint(&r));
      streams++;
    } else {
      ASSERT_EQ(t, UDP_FRAME_PING);
    }
    ASSERT_FALSE(r.failed);
    at = (u32)(r.pos - out);
  }
  EXPECT_EQ(streams, 4u);
  ASSERT_GT(net_udp_build_packet(&w.server.ep, sc, out, &to), 0u);  // the fifth stream's frame
  const u64 last = sc->next_number - 1;
  EXPECT_EQ(last, first + 1);
  // Zero missing mask: both packets (and anything tracked below) acknowledged at once.
  const u64 acked = sc->packets_acked;
  net_udp_on_ack(sc, last, ~0ull >> 2, 0, 0);
  EXPECT_GE(sc->packets_acked, acked + 2);
  EXPECT_EQ(sc->largest_acked, last);
  for (u64 k = sc->ring_base; k <= last; k++) {
    if (last - k <= 62) {
      EXPECT_FALSE(sc->ring[k & (sc->ring_capacity - 1)].in_use) << k;
    }
  }
  for (u32 i = 1; i < NET_UDP_SEND_STREAMS; i++) EXPECT_EQ(sc->send[i].in_flight.count, 0u);
}
