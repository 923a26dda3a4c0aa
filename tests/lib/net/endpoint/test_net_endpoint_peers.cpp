// The endpoint on real UDP sockets of 127.0.0.1 against outside traffic: the seeded relay of the
// QUIC tests (10 % loss, 0-200 ms jitter, 1 % duplicates) between our client and our server, and
// ngtcp2's gtlsclient asking for a plain HTTP/3 GET, which is refused and leaves no session.
#include "endpoint_test_util.h"

#include "lib/crypto/crypto_sha256.h"
#include "lib/quic/conn/quic_udp_harness.h"

using namespace eptest;

namespace {

// Drives a server endpoint and its clients from one thread, each side on its own loopback socket,
// and checks what arrives. The fixture opens both sockets, puts them on one poller and starts the
// server; connect() adds a client aimed at a port the test picks, which lets a relay sit in
// between. The endpoints are ticked only inside run_until(), so each wait in a test is a condition
// passed to it. The relay and the external client run beside that loop, in a thread and a child
// process.
bool connected(Side* s) { return s->event(NET_EVENT_CONNECTED) != nullptr; }

struct UdpWorld {
  World w;
  NetSocket* server_socket = nullptr;
  NetSocket* client_socket = nullptr;
  NetDatagramIo server_io{}, client_io{};
  NetPoller* poller = nullptr;
  UdpWorld() {
    NetSocketDesc desc{};
    os_addr_parse("127.0.0.1", 0, &desc.local);
    EXPECT_EQ(net_udp_socket_open(&server_socket, &desc, tlstest::heap(), &server_io), 1);
    EXPECT_EQ(net_udp_socket_open(&client_socket, &desc, tlstest::heap(), &client_io), 1);
    poller = os_net_poller_create(tlstest::heap());
    os_net_poller_add(poller, server_socket);
    os_net_poller_add(poller, client_socket);
    w.now = quictest::wall_us();
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &server_io, nullptr, w.now, kUnixStart);
    w.server.live = true;
  }
  // The endpoints go before the sockets whose datagram interfaces they were given. w itself is
  // destroyed only after this body, so the live flags are cleared to mark its endpoints as already
  // freed.
  ~UdpWorld() {
    if (w.server.live) net_endpoint_free(&w.server.ep);
    for (auto& c : w.clients)
      if (c->live) net_endpoint_free(&c->ep);
    w.server.live = false;
    for (auto& c : w.clients) c->live = false;
    os_net_poller_remove(poller, server_socket);
    os_net_poller_remove(poller, client_socket);
    os_net_poller_destroy(poller);
    net_udp_socket_close(&server_socket);
    net_udp_socket_close(&client_socket);
  }
  Side* connect(u16 port, u64 client_id) {
    // Each Side has its own heap allocation, so the returned pointer stays valid when the vector
    // grows.
    w.clients.push_back(std::make_unique<Side>());
    Side* c = w.clients.back().get();
    std::vector<u8> tok = w.token(client_id);
    NetAddress to = server_io.local_address;
    to.port = port;
    net_endpoint_connect_quic(&c->ep, &w.client_config, tlstest::heap(), &client_io, nullptr, &to, tok.data(),
                              (u32)tok.size(), w.now, kUnixStart);
    c->live = true;
    return c;
  }
  // Real time: wait up to 2 ms for a datagram, then one tick at the wall clock.
  bool run_until(const std::function<bool()>& done, u64 limit_us) {
    const u64 end = quictest::wall_us() + limit_us;
    // done() runs once per pass and before the deadline check, so it may consume messages as it
    // looks, and a condition already met wins over an expired limit.
    while (!done()) {
      if (quictest::wall_us() > end) return false;
      NetSocket* ready[2];
      // The result is ignored: the tick must run even when no datagram came, or timers would stand
      // still.
      os_net_poller_wait(poller, 2000, ready, 2);
      w.step = 0;
      const u64 t = quictest::wall_us();
      // Time never steps back: with w.now at 1000 and a reading of 990, it stays 1000.
      w.now = t > w.now ? t : w.now;
      w.tick();
    }
    return true;
  }
};

TEST(NetEndpointPeers, ThroughLossyRelay) {
  UdpWorld u;
  quictest::Relay relay;
  const u16 front = relay.open(u.server_io.local_address.port);
  Side* c = u.connect(front, 55);
  ASSERT_TRUE(u.run_until([&] { return connected(c) && connected(&u.w.server); }, 20000000));
  const u32 cid = c->ep.main_session;
  const u32 count = 30;
  Sha256Ctx sent[2], got[2];
  for (u32 l = 0; l < 2; l++) {
    sha256_init(&sent[l]);
    sha256_init(&got[l]);
  }
  for (u32 i = 0; i < count; i++) {
    // % binds before +, so sizes run from 100 bytes (i = 0) to 1555 (i = 15), then drop to 152 at
    // i = 16.
    std::vector<u8> m(100 + i * 97 % 1500);
    for (u32 k = 0; k < m.size(); k++) m[k] = (u8)(i * 5 + k);
    // The first byte carries the message number for the receiving side; 30 messages fit in a byte.
    m[0] = (u8)i;
    ASSERT_EQ(net_session_send(&c->ep, cid, i % 2, m.data(), (u32)m.size(), 1), 1);
    sha256_update(&sent[i % 2], m.data(), m.size());
    u8 d[3] = {(u8)i, 9, 9};
    net_session_send(&c->ep, cid, 3, d, 3, 0);
  }
  u32 reliable = 0;
  std::vector<u32> unreliable(count);
  // Even numbers travel on lane 0 and odd ones on lane 1, so lane 1 must deliver 1, 3, 5 up to 29.
  u32 next[2] = {0, 1};
  ASSERT_TRUE(u.run_until(
      [&] {
        for (const Received& r : u.w.server.messages) {
          if (!r.reliable) {
            unreliable[r.bytes[0]]++;
            continue;
          }
          EXPECT_EQ(r.bytes[0], next[r.lane]);
          next[r.lane] += 2;
          sha256_update(&got[r.lane], r.bytes.data(), r.bytes.size());
          reliable++;
        }
        // The condition runs again on each pass; messages left here would be hashed and counted
        // twice.
        u.w.server.messages.clear();
        return reliable == count;
      },
      30000000));
  for (u32 l = 0; l < 2; l++) {
    u8 a[32], b[32];
    sha256_final(&sent[l], a);
    sha256_final(&got[l], b);
    EXPECT_EQ(memcmp(a, b, 32), 0) << "lane " << l;
  }
  // Zero is allowed, since a lost datagram is not awaited; two would mean a duplicate got through.
  for (u32 v : unreliable) EXPECT_LE(v, 1u);
  relay.stop = 1;  // its counters are read once its thread has ended
  relay.thread.join();
  EXPECT_GT(relay.dropped, 0u);
}

TEST(NetEndpointPeers, PlainHttp3GetIsRefused) {
  if (system("command -v gtlsclient >/dev/null 2>&1") != 0) GTEST_SKIP() << "gtlsclient is not installed";
  UdpWorld u;
  const std::string dir = quictest::temp_dir();
  const std::string url = "https://127.0.0.1:" + std::to_string(u.server_io.local_address.port) + "/";
  quictest::Child client({"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "127.0.0.1",
                          std::to_string(u.server_io.local_address.port), url},
                         dir + "/client.log");
  int code = -1;
  // The child is polled rather than waited for, because the server answers it only while this loop
  // ticks.
  ASSERT_TRUE(u.run_until([&] { return (code = client.wait(0)) >= 0; }, 20000000))
      << quictest::read_text(dir + "/client.log").substr(0, 2000);
  // The connection is gone once its close has drained: no session slot stays taken, none was
  // ever admitted.
  EXPECT_TRUE(u.run_until(
      [&] {
        for (u32 i = 0; i < u.w.server.ep.slot_count; i++)
          if (net_session_at(&u.w.server.ep, i)->state != NET_SESSION_FREE) return false;
        return true;
      },
      10000000));
  EXPECT_EQ(u.w.server.event(NET_EVENT_CONNECTED), nullptr);
  EXPECT_EQ(u.w.server.ep.established, 0u);
  // The GET itself is answered with 404, nothing else.
  const std::string log = quictest::read_text(dir + "/client.log");
  EXPECT_NE(log.find("[:status: 404]"), std::string::npos) << log.substr(0, 4000);
  // The missing closing bracket makes this match any status starting with 2, such as 200 or 204.
  EXPECT_EQ(log.find("[:status: 2"), std::string::npos);
  (void)!system(("rm -rf " + dir).c_str());
}

}  // namespace
