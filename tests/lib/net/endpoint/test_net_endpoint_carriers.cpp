// The endpoint over WebTransport ("h3") and over UDP sockets on 127.0.0.1; the full used-token
// table; carrier socket groups.
#include "endpoint_test_util.h"

#include <unistd.h>

using namespace eptest;

namespace {

bool connected(Side* s) { return s->event(NET_EVENT_CONNECTED) != nullptr; }
bool closed(Side* s) { return s->event(NET_EVENT_CLOSED) != nullptr; }

TEST(NetEndpointCarriers, WebTransportSession) {
  World w;
  w.listen();
  NetEndpointConfig cfg = w.client_config;
  cfg.webtransport = 1;
  // This replaces the first ALPN entry in a copy of the client configuration, so the setup in w
  // stays as it was. The length 2 leaves out the literal's terminating zero.
  cfg.quic.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  Side* c = w.connect(w.token(42), 0, &cfg);
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  // Each endpoint numbers its own sessions: sid is valid only in calls on the server's endpoint,
  // cid only on the client's.
  const u32 sid = w.server.event(NET_EVENT_CONNECTED)->session, cid = c->ep.main_session;
  EXPECT_EQ(w.server_session(0)->kind, (u32)NET_KIND_WEBTRANSPORT);
  EXPECT_EQ(c->ep.blocks[0][0].kind, (u32)NET_KIND_WEBTRANSPORT);
  for (u32 i = 0; i < 10; i++) {
    // The first byte carries the send index, which lets the check after the wait prove that the
    // server got the messages in order.
    u8 m[2] = {(u8)i, 0x55};
    ASSERT_EQ(net_session_send(&c->ep, cid, 4, m, 2, 1), 1);
    ASSERT_EQ(net_session_send(&w.server.ep, sid, 1, m, 2, 1), 1);
  }
  // The last argument 0 makes this the one unreliable message. It is why the client waits for 11
  // messages (10 + 1) and the server for 10.
  ASSERT_EQ(net_session_send(&w.server.ep, sid, 7, "u", 1, 0), 1);
  ASSERT_TRUE(w.run_until([&] { return w.server.messages.size() == 10 && c->messages.size() == 11; }));
  for (u32 i = 0; i < 10; i++) EXPECT_EQ(w.server.messages[i].bytes[0], i);
  bool unreliable = false;
  for (const Received& m : c->messages)
    if (!m.reliable) unreliable = m.lane == 7 && m.bytes == std::vector<u8>{'u'};
  EXPECT_TRUE(unreliable);
  net_session_close(&c->ep, cid, "done");
  ASSERT_TRUE(w.run_until([&] { return closed(c) && closed(&w.server); }));
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->code, 0u);
  // The client closed the session, so the server must report the close as coming from its peer.
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED)->remote, 1u);
  EXPECT_EQ(c->event(NET_EVENT_CLOSED)->code, 0u);
}

TEST(NetEndpointCarriers, FullTokenTableMeansServerFull) {
  World w;
  // A table of 16 slots, filled with tokens of other sessions that are still valid.
  net_locked_map_free(&w.used);
  net_locked_map_init(&w.used, tlstest::heap(), 1);
  NetAddress elsewhere = loop_addr(4000);
  for (u32 i = 0; i < 16; i++) {
    // The tokens differ in tag byte 0, so each claim takes a slot of its own. With an expiry 3600
    // past the claim time, none of them can be dropped as expired to make room.
    NetConnectToken t{};
    t.expiry = kUnixStart + 3600;
    t.tag[0] = (u8)i;
    t.tag[9] = 1;
    ASSERT_EQ(net_used_tokens_claim(&w.used, &t, &elsewhere, kUnixStart, nullptr), 1);
  }
  w.listen();
  // This token has not been used before, so the refusal comes from the lack of a free slot and not
  // from a replay.
  Side* c = w.connect(w.token(11));
  ASSERT_TRUE(w.run_until([&] { return closed(c); }));
  EXPECT_EQ(c->event(NET_EVENT_CLOSED)->code, 261u);
  EXPECT_EQ(std::string((const char*)c->event(NET_EVENT_CLOSED)->reason, c->event(NET_EVENT_CLOSED)->reason_length),
            "server full");
  EXPECT_EQ(w.server.ep.full_table_logged, 1u);
}

TEST(NetEndpointCarriers, UdpSocketsOnLoopback) {
  World w;
  NetSocket* server_socket = nullptr;
  NetSocket* client_socket = nullptr;
  NetSocketDesc desc{};
  // Port 0 lets the kernel pick a free port for each socket. The port really bound is read back
  // from local_address, which the client then connects to.
  ASSERT_TRUE(os_addr_parse("127.0.0.1", 0, &desc.local));
  NetDatagramIo server_io, client_io;
  ASSERT_EQ(net_udp_socket_open(&server_socket, &desc, tlstest::heap(), &server_io), 1);
  ASSERT_EQ(net_udp_socket_open(&client_socket, &desc, tlstest::heap(), &client_io), 1);
  EXPECT_NE(server_io.local_address.port, 0);
  net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &server_io, nullptr, w.now, kUnixStart);
  // The flag is set by hand because this endpoint is started without w.listen(); it is cleared
  // again once the endpoint is freed.
  w.server.live = true;
  w.clients.push_back(std::make_unique<Side>());
  Side* c = w.clients.back().get();
  std::vector<u8> tok = w.token(21);
  net_endpoint_connect_quic(&c->ep, &w.client_config, tlstest::heap(), &client_io, nullptr, &server_io.local_address,
                            tok.data(), (u32)tok.size(), w.now, kUnixStart);
  c->live = true;
  // The kernel delivers on loopback before the next tick in practice; allow short waits.
  auto pump = [&](const std::function<bool()>& done) {
    for (u32 i = 0; i < 3000 && !done(); i++) {
      w.tick();
      // Sleeps 1 ms after every 50th tick, so 3000 ticks add at most 60 sleeps, about 60 ms of
      // real time for the kernel to deliver.
      if (i % 50 == 49) usleep(1000);
    }
    // Tested once more, so that a condition met by the very last tick still counts.
    return done();
  };
  ASSERT_TRUE(pump([&] { return connected(c) && connected(&w.server); }));
  std::vector<u8> big(200000);
  // The pattern repeats every 256 bytes (i = 20 gives 260, stored as 4), so a lost or swapped
  // piece shows up unless it is shifted by a multiple of 256.
  for (u32 i = 0; i < big.size(); i++) big[i] = (u8)(i * 13);
  ASSERT_EQ(net_session_send(&c->ep, c->ep.main_session, 0, big.data(), (u32)big.size(), 1), 1);
  ASSERT_TRUE(pump([&] { return !w.server.messages.empty(); }));
  EXPECT_EQ(w.server.messages[0].bytes, big);
  // The endpoints go first because they send and receive through the sockets closed below.
  net_endpoint_free(&c->ep);
  net_endpoint_free(&w.server.ep);
  c->live = w.server.live = false;
  net_udp_socket_close(&server_socket);
  net_udp_socket_close(&client_socket);
}

TEST(NetEndpointCarriers, SocketGroupOfSeveralFailsAndClosesAll) {
  NetSocket* slots[3] = {};
  NetDatagramIo ios[3];
  NetSocketDesc desc{};
  ASSERT_TRUE(os_addr_parse("127.0.0.1", 0, &desc.local));
  EXPECT_EQ(net_udp_socket_open_group(slots, 3, &desc, tlstest::heap(), ios), 0);
  // After a failed call no slot may hold a socket, so the caller has nothing to close.
  for (NetSocket* s : slots) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(net_udp_socket_open_group(slots, 0, &desc, tlstest::heap(), ios), 0);
  ASSERT_EQ(net_udp_socket_open_group(slots, 1, &desc, tlstest::heap(), ios), 1);
  EXPECT_NE(slots[0], nullptr);
  net_udp_socket_close(&slots[0]);
}

}  // namespace

namespace {

// The QUIC server hands out the identity of the certificate store it is given.
TEST(NetEndpointCarriers, CertificateStoreIdentity) {
  World w;
  NetCertConfig cc{};
  cc.mode = NET_CERT_SELF_SIGNED;
  NetCert* store = net_cert_init(&cc, full_heap(), 1000000, kUnixStart);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(net_cert_has_identity(store));
  w.server_config.cert = store;
  // With the chain and key removed from the configuration, the store is the only source of an
  // identity.
  w.server_config.quic.tls.cert_chain = nullptr;
  w.server_config.quic.tls.cert_count = 0;
  w.server_config.quic.tls.ecdsa_key = nullptr;
  // The client pins the digest of the store's self-signed certificate, which no authority vouches
  // for. It has to be in place before the connect.
  memcpy(w.client_config.quic.tls.pinned_digests[0], store->current->digest, 32);
  w.listen();
  EXPECT_EQ(w.server.ep.cert.cert_identity, store->current);
  // Listening alone takes one reference, before any client arrives.
  EXPECT_EQ(store->current->refs, 1u);
  Side* c = w.connect(w.token(31));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  NetCertIdentity* id = store->current;
  net_endpoint_free(&w.server.ep);
  w.server.live = false;
  // Freeing the endpoint gives its reference back. The identity can still be read here because the
  // store is freed last.
  EXPECT_EQ(id->refs, 0u);
  net_endpoint_free(&c->ep);
  c->live = false;
  net_cert_free(store);
}

}  // namespace

namespace {

// A WebTransport CONNECT the server does not serve is refused with its HTTP status.
TEST(NetEndpointCarriers, WebTransportRefusedWithStatus) {
  World w;
  w.listen();
  NetEndpointConfig cfg = w.client_config;
  cfg.webtransport = 1;
  // Only the path differs from what the server serves, so the refusal comes as an HTTP answer, and
  // its status ends up in the close reason.
  cfg.h3.path = "/elsewhere";
  Side* c = w.connect(w.token(43), 0, &cfg);
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CLOSED) != nullptr; }));
  const NetEvent* e = c->event(NET_EVENT_CLOSED);
  EXPECT_EQ(e->code, 262u);
  EXPECT_EQ(std::string((const char*)e->reason, e->reason_length), "WebTransport refused: status 404");
  EXPECT_EQ(w.server.event(NET_EVENT_CONNECTED), nullptr);
}

// A provider with on_session hears of an established session's peer address, and of its end.
TEST(NetEndpointCarriers, PeerAddressAnnouncements) {
  World w;
  // Static, because a lambda without captures, as used for the hook, cannot reach a local
  // variable. It is cleared first in case the test runs again in the same process.
  static std::vector<std::pair<u16, u32>> calls;
  calls.clear();
  w.listen();
  // Installed after w.listen(), which is what gives the endpoint its io.
  w.server.ep.io.on_session = [](void*, const NetAddress* a, u32 open) { calls.push_back({a->port, open}); };
  Side* c = w.connect(w.token(44), 700);
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  w.tick();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<u16, u32>{700, 1}));
  net_session_close(&c->ep, c->ep.main_session, "");
  ASSERT_TRUE(w.run_until([&] { return w.server.event(NET_EVENT_CLOSED) != nullptr; }));
  // The end may be announced later than the closed event, so it gets a wait of its own. The result
  // is ignored because the size check below reports a timeout.
  w.run_until([&] { return calls.size() == 2; }, 2000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::pair<u16, u32>{700, 0}));
}

}  // namespace
