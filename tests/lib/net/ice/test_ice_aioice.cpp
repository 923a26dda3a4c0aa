// The agent against an independent ICE implementation: aioice (Debian's python3-aioice) in its
// own network namespace, joined to ours by a veth pair (the agent drops loopback addresses, so
// loopback cannot carry this). Needs root and `ip netns`; skips and says why otherwise. Both
// roles: connected, the selected pair agreed, data both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../quic/quic_test_heap.h"
#include "ice_test_netns.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stun.h"

namespace {

using namespace ice_netns;

// One agent with one aioice peer over the veth pair, pumped by hand: peer lines, datagrams, the
// tick, events and output. Data: "hello" every 100 ms until its echo is back, then "bye" until the
// peer is done (the link may lose either); pump with `hello` set again to ask for a fresh echo.
struct Session {
  Child peer;
  int fd = -1;
  CountingHeap heap;
  IceAgent* agent = nullptr;
  u32 handle = 0;
  std::string their_pair;
  IceEvent path = {};
  bool sent = false, echoed = false, done = false, path_lost = false;
  u64 last_data = 0, connected_at = 0, start = 0;
  u32 conflicts_received = 0, conflicts_sent = 0;  // 487 error responses

  ~Session() {
    if (agent) ice_agent_destroy(agent);
    if (fd >= 0) close(fd);
  }

  // Our consent timers: zero takes the agent's defaults.
  void open(const Namespaces& ns, bool we_control, const char* mode, const char* their_role = nullptr,
            u32 consent_interval_us = 0, u32 consent_timeout_us = 0) {
    if (!their_role) their_role = we_control ? "controlled" : "controlling";
    ASSERT_TRUE(start_peer(&peer, QX_SOURCE_DIR, ns.theirs, their_role, mode));
    NetAddress host;
    ASSERT_EQ(ice_address_parse((ns.subnet + "1").c_str(), 0, &host), 1);
    u16 port = 0;
    fd = socket_in(ns.ours, host, &port);
    ASSERT_GE(fd, 0);
    counting_heap_init(&heap);
    IceAgentConfig config = {};
    config.host_addresses = &host;
    config.host_count = 1;
    config.port = port;
    config.consent_interval_us = consent_interval_us;
    config.consent_timeout_us = consent_timeout_us;
    start = monotonic_us();
    agent = ice_agent_create(&config, &heap.allocator, start);
    ASSERT_NE(agent, nullptr);
    handle = (u32)ice_agent_add_peer(agent, we_control, 0);
    char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
    ice_agent_local_credentials(agent, handle, ufrag, password);
    ASSERT_TRUE(say(&peer, std::string("ice-credentials ") + ufrag + " " + password));
    IceCandidate local[16];
    u32 count = ice_agent_local_candidates(agent, handle, local, 16);
    for (u32 i = 0; i < count; ++i) {
      char line[ICE_LINE_CAPACITY];
      ASSERT_GT(ice_candidate_format(&local[i], line, sizeof(line)), 0u);
      ASSERT_TRUE(say(&peer, line));
    }
    ASSERT_TRUE(say(&peer, "end-of-candidates"));
  }

  void pump() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {peer.from, POLLIN, 0}};
    poll(fds, 2, 5);
    u64 now = monotonic_us();
    for (const std::string& line : hear(&peer)) {
      if (line.rfind("ice-credentials ", 0) == 0) {
        size_t space = line.find(' ', 16);
        ASSERT_NE(space, std::string::npos);
        ice_agent_set_remote_credentials(agent, handle, line.substr(16, space - 16).c_str(),
                                         line.substr(space + 1).c_str());
      } else if (line.rfind("candidate:", 0) == 0) {
        IceCandidate c;
        if (ice_candidate_parse(line.c_str(), &c)) ice_agent_add_remote_candidate(agent, handle, &c);
      } else if (line == "end-of-candidates") {
        ice_agent_remote_end_of_candidates(agent, handle);
      } else if (line.rfind("connected ", 0) == 0) {
        their_pair = line.substr(10);
      } else if (line == "done") {
        done = true;
      }
    }
    u8 buf[2048];
    sockaddr_in from;
    socklen_t from_length = sizeof(from);
    ssize_t n;
    while ((n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr*)&from, &from_length)) > 0) {
      IceInput in = {};
      os_addr_from_sockaddr(&from, &in.address);
      in.data = buf;
      in.length = (u32)n;
      conflicts_received += is_conflict(buf, (u32)n);
      IceDelivery d;
      if (ice_agent_input(agent, &in, now, &d) == ICE_INPUT_DATA) {
        EXPECT_EQ(d.peer, handle);
        EXPECT_EQ(std::string((const char*)d.data, d.length), "echo:hello");
        echoed = true;
      }
      from_length = sizeof(from);
    }
    ice_agent_tick(agent, now);
    IceEvent e;
    while (ice_agent_poll_event(agent, &e)) {
      if (e.kind != ICE_EVENT_PATH) continue;
      path_lost = e.local.address.port == 0 && e.remote.address.port == 0;
      if (!path_lost) path = e;
    }
    if (!connected_at && ice_agent_peer_state(agent, handle) == ICE_PEER_CONNECTED) connected_at = now;
    IceSendPath sp;
    if (ice_agent_peer_state(agent, handle) == ICE_PEER_CONNECTED && ice_agent_send_path(agent, handle, &sp) &&
        now - last_data >= 100000 && !(echoed && done)) {
      u8 sa[NET_SOCKADDR_BUFFER_SIZE];
      u32 sl = os_addr_to_sockaddr(&sp.address, false, sa);
      if (!echoed) sendto(fd, "hello", 5, 0, (sockaddr*)sa, sl);
      else sendto(fd, "bye", 3, 0, (sockaddr*)sa, sl);
      sent = true;
      last_data = now;
    }
    IceOutput o;
    while (ice_agent_poll_output(agent, &o)) {
      conflicts_sent += is_conflict(o.data, o.length);
      u8 sa[NET_SOCKADDR_BUFFER_SIZE];
      u32 sl = os_addr_to_sockaddr(&o.address, false, sa);
      sendto(fd, o.data, o.length, 0, (sockaddr*)sa, sl);
    }
  }

  static bool is_conflict(const u8* data, u32 length) {
    StunMessage m;
    return stun_parse(data, length, &m) && m.message_class == STUN_CLASS_ERROR && m.error_code == 487;
  }

  // Connected, data echoed and the selected pair the same on both sides.
  void expect_connected() {
    while (!done && monotonic_us() - start < 25000000) pump();
    EXPECT_TRUE(done) << "aioice did not finish; its selected pair: " << their_pair;
    EXPECT_TRUE(sent);
    // Connected within the 8-second check window (the peer's start-up included).
    EXPECT_NE(connected_at, 0u);
    EXPECT_LE(connected_at - start, 8000000u);
    char ours_local[64], ours_remote[64];
    ice_address_format(&path.local.address, ours_local, sizeof(ours_local));
    ice_address_format(&path.remote.address, ours_remote, sizeof(ours_remote));
    std::string expect = std::string(ours_remote) + " " + std::to_string(path.remote.address.port) + " " +
                         ours_local + " " + std::to_string(path.local.address.port);
    EXPECT_EQ(their_pair, expect);
  }
};

void interop(const Namespaces& ns, bool we_control) {
  Session s;
  s.open(ns, we_control, "once");
  if (testing::Test::HasFatalFailure()) return;
  s.expect_connected();
  ice_agent_destroy(s.agent);
  s.agent = nullptr;
  EXPECT_EQ(s.heap.live, 0);
}

bool have_peer_tools(std::string* why) {
  if (geteuid() != 0) *why = "needs root for network namespaces (run the tests with sudo)";
  else if (run("ip netns list") != 0) *why = "`ip netns` is unavailable (package iproute2)";
  else if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0)
    *why = "aioice is not installed (package python3-aioice)";
  return why->empty();
}

}  // namespace

TEST(IceAioice, ConnectsInBothRoles) {
  std::string why;
  if (!have_peer_tools(&why)) GTEST_SKIP() << why;
  Namespaces ns;
  ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
  for (bool we_control : {true, false}) {
    SCOPED_TRACE(we_control ? "we control" : "aioice controls");
    interop(ns, we_control);
  }
}

// Both sides start controlling: one side switches and they connect on one pair. The side that
// first receives a conflicting check either switches at once (its tie-breaker is the smaller) or
// answers 487 and the other switches; so at most one 487 passes, and it decides who switched.
TEST(IceAioice, BothControllingResolveOnce) {
  std::string why;
  if (!have_peer_tools(&why)) GTEST_SKIP() << why;
  Namespaces ns;
  ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
  Session s;
  s.open(ns, true, "once", "controlling");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  s.expect_connected();
  EXPECT_LE(s.conflicts_received + s.conflicts_sent, 1u);
  if (s.conflicts_received) {
    EXPECT_EQ(ice_agent_peer_controlling(s.agent, s.handle), 0u);
  }
  if (s.conflicts_sent) {
    EXPECT_EQ(ice_agent_peer_controlling(s.agent, s.handle), 1u);
  }
}

// Random loss of 5 % and 20 % of the datagrams arriving in our namespace (nftables): the checks'
// retransmissions still find the pair within the check window.
TEST(IceAioice, ConnectsUnderLoss) {
  std::string why;
  if (!have_peer_tools(&why)) GTEST_SKIP() << why;
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed (package nftables)";
  Namespaces ns;
  ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
  ASSERT_EQ(run("ip netns exec " + ns.ours + " nft add table inet qxloss"), 0);
  ASSERT_EQ(run("ip netns exec " + ns.ours +
                " nft add chain inet qxloss input '{ type filter hook input priority 0; }'"),
            0);
  for (int percent : {5, 20}) {
    SCOPED_TRACE(percent);
    run("ip netns exec " + ns.ours + " nft flush chain inet qxloss input");
    ASSERT_EQ(run("ip netns exec " + ns.ours + " nft add rule inet qxloss input meta l4proto udp numgen random mod 100 '<' " +
                  std::to_string(percent) + " drop"),
              0);
    interop(ns, true);
  }
}

// Consent freshness against aioice in real time, with both sides' consent timers a fifth of their
// defaults (the timer values themselves are tested on a simulated clock in the agent's tests):
// each side checks every second on average; we drop a path after 6 s without a good check and
// aioice after 6 unanswered checks (about 9 s). Both keep the path for 15 s, the peer still echoes
// at the end; then our end of the veth link goes down and the path is reported lost after 6 s, not
// before.
TEST(IceAioice, ConsentHoldsThenLinkDownLosesPath) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "half a minute of real time with nothing new for the sanitizers: run by the release build";
#endif
  std::string why;
  if (!have_peer_tools(&why)) GTEST_SKIP() << why;
  Namespaces ns;
  ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
  const u64 interval = 1000000, timeout = 6000000;
  Session s;
  s.open(ns, true, "hold:1", nullptr, (u32)interval, (u32)timeout);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  s.expect_connected();
  ASSERT_TRUE(s.done);
  u64 held_from = monotonic_us();
  while (monotonic_us() - held_from < 15000000) s.pump();
  EXPECT_FALSE(s.path_lost);
  EXPECT_EQ(ice_agent_peer_state(s.agent, s.handle), ICE_PEER_CONNECTED);
  // A fresh echo: aioice kept the path too.
  s.echoed = false;
  s.done = false;
  u64 asked = monotonic_us();
  while (!s.echoed && monotonic_us() - asked < 5000000) s.pump();
  EXPECT_TRUE(s.echoed) << "aioice no longer answers after 15 s";

  ASSERT_EQ(run("ip -n " + ns.ours + " link set " + ns.ours_link + " down"), 0);
  u64 down_at = monotonic_us();
  while (!s.path_lost && monotonic_us() - down_at < timeout + 10 * interval) s.pump();
  u64 lost_after = monotonic_us() - down_at;
  EXPECT_TRUE(s.path_lost);
  // The last good check may have come up to one interval (1.2 times the mean) before the link
  // went down; half a second either way for the pumping.
  EXPECT_GE(lost_after, timeout - interval * 6 / 5 - 500000);
  EXPECT_LE(lost_after, timeout + 500000);
}
