// The WebRTC-style carrier relay-only through coturn (Debian's turnserver) on 127.0.0.1: the host
// and the joining client each on an ICE endpoint over a UDP socket whose only candidate is a TURN
// allocation, the test carrying the ICE and rtc lines. Skips when coturn is not installed.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "../ice/ice_test_coturn.h"
#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/ice/net_ice.h"
#include "rtc_test_io.h"

using namespace eptest;

namespace {

// Monotonic microseconds, so wall-clock changes cannot move the test's time: 2 s and 5000 ns give
// 2000005. Real time is used because coturn is a separate process that does not follow a simulated
// clock.
u64 clock_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// One ICE endpoint together with its socket. It must stay where it was created, because the ICE
// description is given a pointer to the fd_io inside it.
struct RelaySide {
  FdIo fd_io;
  NetIce ice{};
  bool live = false;
  NetDatagramIo io{};
  u32 peer = 0;
  NetAddress peer_address{};

  // A failed ASSERT here returns from create alone, so the caller has to check for a fatal failure
  // before using the side.
  void create(const IceServerDesc* turn, u32 controlling, u8 seed_byte) {
    fd_io.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_io.fd, (sockaddr*)&a, sizeof a), 0);
    socklen_t n = sizeof a;
    // The bind asked for port 0, so the kernel picked one. It is read back because both the local
    // address and the agent need the real port.
    getsockname(fd_io.fd, (sockaddr*)&a, &n);
    u8 seed[32] = {seed_byte};
    NetIceDesc desc{};
    desc.io.user = &fd_io;
    desc.io.recv_batch = FdIo::recv;
    desc.io.send_batch = FdIo::send;
    desc.io.local_address = loop_addr(ntohs(a.sin_port));
    desc.io.max_datagram_size = 2048;
    desc.agent.port = ntohs(a.sin_port);
    desc.agent.servers = turn;
    desc.agent.server_count = 1;
    desc.agent.max_peers = 2;
    desc.agent.rng_seed = seed;
    ASSERT_TRUE(net_ice_create(&ice, &desc, (Allocator*)tlstest::heap(), clock_us()));
    live = true;
    net_ice_bind_io(&io, &ice);
    peer_address = net_ice_accept(&ice, controlling, 1, &peer);
  }
  ~RelaySide() {
    // live is set only after net_ice_create succeeded, so a side that failed earlier skips this
    // and just closes its socket.
    if (live) net_ice_free_peers(&ice);
    if (fd_io.fd >= 0) close(fd_io.fd);
  }
};

TEST(RtcTurn, RelayOnlySessionThroughCoturn) {
  if (access(kIceTestTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed (package coturn)";
  IceTestCoturn coturn;
  ASSERT_TRUE(coturn.start(3));
  const IceServerDesc turn = {ICE_SERVER_TURN, ICE_TRANSPORT_UDP, loop_addr(coturn.port), "user", 4, "pass", 4};
  RelaySide host_ice, client_ice;
  // The host is the controlling side and the client is not. Their seeds differ in the first byte,
  // so the two agents do not start from the same random state.
  host_ice.create(&turn, 1, 71);
  client_ice.create(&turn, 0, 72);
  if (testing::Test::HasFatalFailure()) return;
  World w;
  // The endpoints start on the same clock that the ICE endpoints were created with, and the loop
  // below keeps both on it.
  w.now = clock_us();
  net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &host_ice.io, nullptr, w.now, kUnixStart);
  w.server.live = true;
  Side client;
  const std::vector<u8> tok = w.token(9);
  const u32 client_id = net_endpoint_connect_rtc(&client.ep, &w.client_config, tlstest::heap(), &client_ice.io,
                                                 nullptr, tok.data(), (u32)tok.size(), w.now, kUnixStart);
  client.live = true;
  char line[200];
  u32 n = net_rtc_make_offer(1, 5000, 262144, net_endpoint_rtc_fingerprint(&client.ep), line, sizeof line);
  NetRtcOffer offer;
  ASSERT_EQ(net_rtc_parse_offer(line, n, &offer), 1);
  // The address is filled in locally: it is the one the host's own ICE endpoint returned for this
  // peer, and the slot lookup at the end uses it again. The answer gets the client's counterpart.
  offer.address = host_ice.peer_address;
  const u32 server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
  n = net_rtc_make_offer(2, 5000, 262144, net_endpoint_rtc_fingerprint(&w.server.ep), line, sizeof line);
  NetRtcOffer answer;
  ASSERT_EQ(net_rtc_parse_offer(line, n, &answer), 1);
  answer.address = client_ice.peer_address;
  ASSERT_EQ(net_endpoint_rtc_answer(&client.ep, &answer), 1);

  bool sent = false;
  // The loop gets at most 15 s of real time and ends early once each side holds a message.
  const u64 end = clock_us() + 15000000;
  while (clock_us() < end && !(w.server.messages.size() && client.messages.size())) {
    w.now = clock_us();
    net_ice_tick(&host_ice.ice, w.now);
    net_ice_tick(&client_ice.ice, w.now);
    NetIceSignal s;
    while (net_ice_poll_signal(&host_ice.ice, &s)) net_ice_add_signal(&client_ice.ice, client_ice.peer, s.line);
    while (net_ice_poll_signal(&client_ice.ice, &s)) net_ice_add_signal(&host_ice.ice, host_ice.peer, s.line);
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    net_endpoint_update(&client.ep, w.now);
    client.drain();
    // Sending waits until both sides report the connection, and sent keeps later rounds from
    // repeating it, since exactly one message per side is expected below.
    if (!sent && client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED)) {
      // 4000 bytes exceed the 2048-byte datagram limit set in create, so this message has to cross
      // the relay in pieces and be put together again.
      std::vector<u8> big(4000, 0x3C);
      ASSERT_EQ(net_session_send(&client.ep, client_id, 1, big.data(), (u32)big.size(), 1), 1);
      ASSERT_EQ(net_session_send(&w.server.ep, server_id, 2, "relayed", 7, 1), 1);
      sent = true;
    }
    usleep(1000);
  }
  ASSERT_TRUE(sent) << "the session did not come up through the relay";
  ASSERT_EQ(w.server.messages.size(), 1u);
  EXPECT_EQ(w.server.messages[0].bytes.size(), 4000u);
  ASSERT_EQ(client.messages.size(), 1u);
  EXPECT_EQ(std::string(client.messages[0].bytes.begin(), client.messages[0].bytes.end()), "relayed");
  const i32 slot = net_ice_slot_of(&host_ice.ice, &host_ice.peer_address);
  ASSERT_GE(slot, 0);
  const u32 kind = host_ice.ice.slots[slot].path.kind;
  EXPECT_TRUE(kind == 2 || kind == 3) << "path kind " << kind;
  // The client endpoint is freed while the ICE endpoint and socket it was given still exist;
  // client_ice is destroyed only when the test returns.
  net_endpoint_free(&client.ep);
  client.live = false;
}

}  // namespace
