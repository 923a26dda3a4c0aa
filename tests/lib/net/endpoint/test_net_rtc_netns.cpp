// The WebRTC-style carrier ours with ours on real UDP sockets in two network namespaces joined by a
// veth pair: a host and a joining client, each an endpoint on its own ICE endpoint, the test
// carrying the ICE and rtc lines. Loss made by the kernel (nftables drops every 20th, then every
// 5th UDP datagram entering each namespace), and a client whose link goes down. The endpoints run
// on a clock that goes 20 ms a step while each step waits 0.5 ms for the kernel (none once the link
// is down). About two seconds each with the namespaces' set-up: the release build only. Needs root
// and `ip netns`; skips and says why otherwise.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../ice/ice_test_netns.h"
#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/ice/net_ice.h"
#include "rtc_test_io.h"

using namespace eptest;
using namespace ice_netns;

namespace {

constexpr u64 kStep = 20000;

struct NsIce {
  FdIo fd_io;
  NetIce ice{};
  bool live = false;
  NetAddress host{};
  NetDatagramIo io{};
  u32 peer = 0;
  NetAddress peer_address{};

  void create(const std::string& ns, const std::string& address, u32 controlling, u64 now) {
    ASSERT_EQ(ice_address_parse(address.c_str(), 0, &host), 1);
    u16 port = 0;
    fd_io.fd = socket_in(ns, host, &port);
    ASSERT_GE(fd_io.fd, 0);
    host.port = port;
    u8 seed[32] = {(u8)(controlling + 1)};
    NetIceDesc desc{};
    desc.io.user = &fd_io;
    desc.io.recv_batch = FdIo::recv;
    desc.io.send_batch = FdIo::send;
    desc.io.local_address = host;
    desc.io.max_datagram_size = 2048;
    desc.agent.host_addresses = &host;
    desc.agent.host_count = 1;
    desc.agent.port = port;
    desc.agent.max_peers = 2;
    desc.agent.rng_seed = seed;
    ASSERT_TRUE(net_ice_create(&ice, &desc, (Allocator*)tlstest::heap(), now));
    live = true;
    net_ice_bind_io(&io, &ice);
    peer_address = net_ice_accept(&ice, controlling, 0, &peer);
  }
  ~NsIce() {
    if (live) net_ice_free_peers(&ice);
    if (fd_io.fd >= 0) close(fd_io.fd);
  }
};

struct RtcNetns : ::testing::Test {
  Namespaces ns;
  NsIce host_ice, client_ice;
  World w;
  Side client;
  u32 client_id = NET_SESSION_NONE, server_id = NET_SESSION_NONE;
  bool wait_for_kernel = true;  // off once nothing can arrive any more

  void SetUp() override {
#if defined(QX_SANITIZE)
    GTEST_SKIP() << "real-time namespace runs are for the release build";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (run("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable (package iproute2)";
    ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
    host_ice.create(ns.ours, ns.subnet + "1", 1, w.now);
    client_ice.create(ns.theirs, ns.subnet + "2", 0, w.now);
    if (HasFatalFailure()) return;
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &host_ice.io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    const std::vector<u8> tok = w.token(8);
    client_id = net_endpoint_connect_rtc(&client.ep, &w.client_config, tlstest::heap(), &client_ice.io, nullptr,
                                         tok.data(), (u32)tok.size(), w.now, kUnixStart);
    client.live = true;
    char line[200];
    u32 n = net_rtc_make_offer(1, 5000, 262144, net_endpoint_rtc_fingerprint(&client.ep), line, sizeof line);
    NetRtcOffer offer;
    ASSERT_EQ(net_rtc_parse_offer(line, n, &offer), 1);
    offer.address = host_ice.peer_address;
    server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
    ASSERT_NE(server_id, NET_SESSION_NONE);
    n = net_rtc_make_offer(net_rtc_answer_role(offer.role), 5000, 262144, net_endpoint_rtc_fingerprint(&w.server.ep),
                           line, sizeof line);
    NetRtcOffer answer;
    ASSERT_EQ(net_rtc_parse_offer(line, n, &answer), 1);
    answer.address = client_ice.peer_address;
    ASSERT_EQ(net_endpoint_rtc_answer(&client.ep, &answer), 1);
    ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); },
                          2000));
  }
  void TearDown() override {
    if (client.live) net_endpoint_free(&client.ep);
    client.live = false;
    if (w.server.live) net_endpoint_free(&w.server.ep);
    w.server.live = false;
  }
  void tick() {
    if (wait_for_kernel) usleep(500);
    w.now += kStep;
    for (NsIce* side : {&host_ice, &client_ice}) net_ice_tick(&side->ice, w.now);
    NetIceSignal s;
    while (net_ice_poll_signal(&host_ice.ice, &s)) net_ice_add_signal(&client_ice.ice, client_ice.peer, s.line);
    while (net_ice_poll_signal(&client_ice.ice, &s)) net_ice_add_signal(&host_ice.ice, host_ice.peer, s.line);
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    net_endpoint_flush(&w.server.ep, w.now);
    if (client.live) {
      net_endpoint_update(&client.ep, w.now);
      client.drain();
      net_endpoint_flush(&client.ep, w.now);
    }
  }
  bool run_until(const std::function<bool()>& done, u32 steps) {
    for (u32 i = 0; i < steps; i++) {
      if (done()) return true;
      tick();
    }
    return done();
  }
  // Every `every`th UDP datagram entering each namespace is dropped (the first one included); one
  // nft run per namespace.
  void drop_every(u32 every) {
    const std::string rules = "table ip qxloss\ndelete table ip qxloss\ntable ip qxloss {\nchain in {\ntype filter hook "
                              "input priority 0;\nmeta l4proto udp numgen inc mod " +
                              std::to_string(every) + " == 0 drop\n}\n}\n";
    for (const std::string& n : {ns.ours, ns.theirs})
      ASSERT_EQ(run("printf '" + rules + "' | ip netns exec " + n + " nft -f -"), 0) << "nftables is unavailable";
  }
};

std::vector<u8> message(u32 i, u32 size) {
  std::vector<u8> m(size);
  for (u32 k = 0; k < size; k++) m[k] = (u8)(i + k * 7);
  memcpy(m.data(), &i, 4);
  return m;
}

// 5 % and 20 % loss made by the kernel in both directions: every reliable message arrives once
// and in order on its lane (some cut into pieces), unreliable ones at most once, and the
// association found the drops.
TEST_F(RtcNetns, KernelLossKeepsLanesInOrderAndDatagramsAtMostOnce) {
  if (IsSkipped() || HasFatalFailure()) return;
  u32 base = 0;
  for (u32 every : {20u, 5u}) {
    drop_every(every);
    if (HasFatalFailure()) return;
    SctpStats before;
    sctp_assoc_stats(net_session_get(&w.server.ep, server_id)->rtc->sctp, &before);
    const u32 count = 48;
    w.server.messages.clear();
    client.messages.clear();
    for (u32 i = base; i < base + count; i++) {
      const std::vector<u8> m = message(i, 4 + (i * 397) % 3000);
      ASSERT_EQ(net_session_send(&client.ep, client_id, i % 4, m.data(), (u32)m.size(), 1), 1);
      ASSERT_EQ(net_session_send(&w.server.ep, server_id, i % 4, m.data(), (u32)m.size(), 1), 1);
      const std::vector<u8> u = message(i, 8);
      net_session_send(&client.ep, client_id, 9, u.data(), 8, 0);
    }
    auto reliable = [](Side& side) {
      u32 n = 0;
      for (const Received& r : side.messages) n += r.reliable;
      return n;
    };
    ASSERT_TRUE(run_until([&] { return reliable(w.server) == count && reliable(client) == count; }, 20000))
        << "one in " << every << " dropped";
    for (Side* side : {&w.server, &client}) {
      std::vector<u32> next(4, 0);
      for (const Received& r : side->messages) {
        if (!r.reliable) continue;
        u32 i;
        memcpy(&i, r.bytes.data(), 4);
        EXPECT_EQ(i % 4, r.lane);
        EXPECT_EQ(i, base + next[r.lane] * 4 + r.lane) << "lane " << r.lane << ", one in " << every << " dropped";
        next[r.lane]++;
        EXPECT_EQ(r.bytes, message(i, 4 + (i * 397) % 3000));
      }
    }
    std::vector<u32> seen(count, 0);
    for (const Received& r : w.server.messages) {
      if (r.reliable) continue;
      u32 i;
      memcpy(&i, r.bytes.data(), 4);
      ASSERT_GE(i, base);
      ASSERT_LT(i, base + count);
      EXPECT_EQ(++seen[i - base], 1u) << "unreliable message " << i << " twice";
    }
    SctpStats after;
    sctp_assoc_stats(net_session_get(&w.server.ep, server_id)->rtc->sctp, &after);
    EXPECT_GT(after.chunks_retransmitted, before.chunks_retransmitted) << "one in " << every << " dropped";
    base += count;
  }
}

// The client's link goes down while the host has a reliable message in flight; the host's idle
// timeout is longer than ICE's 30 s consent: the association gives up after its eleventh
// retransmission timeout, the session closes with 267 and the host's ICE slot is freed.
TEST_F(RtcNetns, LinkDownClosesTheHostSessionAndFreesItsSlot) {
  if (IsSkipped() || HasFatalFailure()) return;
  w.server.ep.config.quic.idle_timeout = 120000;
  const i32 slot = net_ice_slot_of(&host_ice.ice, &host_ice.peer_address);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(host_ice.ice.slots[slot].session_open, 1u);
  // The client's end of the veth pair (named as Namespaces names it).
  ASSERT_EQ(run("ip -n " + ns.theirs + " link set qxb" + std::to_string(getpid()) + " down"), 0);
  // The client is gone with its link: only the host runs from here.
  net_endpoint_free(&client.ep);
  client.live = false;
  wait_for_kernel = false;
  ASSERT_EQ(net_session_send(&w.server.ep, server_id, 3, "after", 5, 1), 1);
  ASSERT_TRUE(run_until([&] { return w.server.event(NET_EVENT_CLOSED) != nullptr; }, 6000));
  const NetEvent* closed = w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->code, (u32)NET_CLOSE_CARRIER);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "peer stopped acknowledging");
  EXPECT_EQ(host_ice.ice.slots[slot].in_use, 0u);
  EXPECT_EQ(net_ice_slot_of(&host_ice.ice, &host_ice.peer_address), -1);
}

}  // namespace
