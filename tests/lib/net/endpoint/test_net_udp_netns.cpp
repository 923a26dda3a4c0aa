// The qx/1 UDP carrier on real sockets in two network namespaces joined by a veth pair (needs
// root): the client's source address vanishes, its socket reports the lost path, reopens on a
// new port with the remaining address, and the server follows the client there after path
// validation; the session goes on.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "endpoint_test_util.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/net/endpoint/net_udp.h"
#include "os/net/os_net_address.h"

using namespace eptest;

namespace {

int sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Client namespace C (10.77.N.1 and .3 on one link, secondaries promoted) and server namespace S
// (10.77.N.2); the calling thread moves into C until the record goes away.
struct TwoNamespaces {
  std::string c, s, link_c, net;
  int home = -1;
  bool up = false;
  TwoNamespaces() {
    const int n = getpid() % 250 + 1;
    c = "qxudpc" + std::to_string(getpid());
    s = "qxudps" + std::to_string(getpid());
    link_c = "qxuc" + std::to_string(getpid());
    const std::string link_s = "qxus" + std::to_string(getpid());
    net = "10.77." + std::to_string(n) + ".";
    up = sh("ip netns add " + c) == 0 && sh("ip netns add " + s) == 0 &&
         sh("ip link add " + link_c + " netns " + c + " type veth peer name " + link_s + " netns " + s) == 0 &&
         sh("ip netns exec " + c + " sysctl -qw net.ipv4.conf.all.promote_secondaries=1") == 0 &&
         sh("ip netns exec " + c + " sysctl -qw net.ipv4.conf." + link_c + ".promote_secondaries=1") == 0 &&
         sh("ip -n " + c + " addr add " + net + "1/24 dev " + link_c) == 0 &&
         sh("ip -n " + c + " addr add " + net + "3/24 dev " + link_c) == 0 &&
         sh("ip -n " + s + " addr add " + net + "2/24 dev " + link_s) == 0 &&
         sh("ip -n " + c + " link set " + link_c + " up") == 0 && sh("ip -n " + s + " link set " + link_s + " up") == 0;
    // "link set up" returns before the pair has its carrier: a datagram sent before then is lost
    // and the handshake, stepped faster than the clock, runs out first. Wait for both ends.
    for (int i = 0; up && i < 500; i++) {
      if (sh("ip -n " + c + " link show " + link_c + " | grep -q LOWER_UP") == 0 &&
          sh("ip -n " + s + " link show " + link_s + " | grep -q LOWER_UP") == 0)
        break;
      usleep(10000);
    }
    home = open("/proc/self/ns/net", O_RDONLY);
  }
  bool enter(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  ~TwoNamespaces() {
    if (home >= 0) {
      setns(home, CLONE_NEWNET);
      close(home);
    }
    sh("ip netns del " + c);
    sh("ip netns del " + s);
  }
};

// A server endpoint on a socket in S and a client endpoint in C on a socket that reopens itself;
// the thread stays in C.
struct Sessions {
  World w;
  NetSocket* server_socket = nullptr;
  NetDatagramIo server_io{}, client_io{};
  NetUdpSocketHolder holder{};
  Side* c = nullptr;
  bool open(TwoNamespaces* ns) {
    if (!ns->enter(ns->s)) return false;
    NetSocketDesc sd{};
    if (!os_addr_parse((ns->net + "2").c_str(), 0, &sd.local)) return false;
    if (!net_udp_socket_open(&server_socket, &sd, tlstest::heap(), &server_io)) return false;
    if (!ns->enter(ns->c)) return false;
    NetSocketDesc cd{};
    os_addr_parse("0.0.0.0", 0, &cd.local);
    cd.local.family = NET_FAMILY_IPV4;
    cd.remote = server_io.local_address;
    cd.flags = OS_NET_SOCK_CONNECTED;
    if (!net_udp_socket_open_holder(&holder, &cd, NET_UDP_SOCKET_REOPEN, tlstest::heap(), &client_io)) return false;
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &server_io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    u8 key[32];
    std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
    net_connect_token_write(token_key(), kProtocol, 77, "p", 1, kUnixStart + 3600, &w.rng, t.data(), key);
    w.clients.push_back(std::make_unique<Side>());
    c = w.clients.back().get();
    net_endpoint_connect_udp(&c->ep, &w.client_config, tlstest::heap(), &client_io, nullptr,
                             &server_io.local_address, t.data(), (u32)t.size(), key, w.now, kUnixStart);
    c->live = true;
    return w.run_until([&] { return c->event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }, 20000);
  }
  ~Sessions() {
    if (c && c->live) net_endpoint_free(&c->ep);
    if (c) c->live = false;
    if (w.server.live) net_endpoint_free(&w.server.ep);
    w.server.live = false;
    if (holder.socket) net_udp_socket_close_holder(&holder);
    if (server_socket) net_udp_socket_close(&server_socket);
  }
};

}  // namespace

TEST(NetUdpNetns, LostSourceAddressReopensTheSocket) {
  TwoNamespaces ns;
  ASSERT_TRUE(ns.up) << "network namespaces need root and iproute2";
  Sessions x;
  ASSERT_TRUE(x.open(&ns));
  World& w = x.w;
  Side* c = x.c;
  NetUdpConn* sc = w.server_session()->udp;
  EXPECT_EQ(sc->peer.address[3], 1u);
  // The client's address goes away; its next sends fail, the socket reopens from .3.
  ASSERT_EQ(sh("ip addr del " + ns.net + "1/24 dev " + ns.link_c), 0);
  u8 m[4] = {1, 2, 3, 4};
  ASSERT_TRUE(net_session_send(&c->ep, c->ep.main_session, 1, m, 4, 1));
  ASSERT_TRUE(w.run_until([&] { return !w.server.messages.empty() && sc->peer.address[3] == 3; }, 20000));
  EXPECT_EQ(x.holder.reopened, 1u);
  EXPECT_EQ(w.server.messages[0].bytes, std::vector<u8>(m, m + 4));
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED), nullptr);
}

// Loss made by the kernel: nftables drops every 20th and then every 5th UDP packet entering each
// namespace, the first one included (a count, not a chance, so that every round loses packets
// whatever their number: a send batch crosses the veth pair as one packet); every lane's bytes
// arrive whole (equal SHA-256) and datagrams at most once.
TEST(NetUdpNetns, KernelLossKeepsStreamsWhole) {
  TwoNamespaces ns;
  ASSERT_TRUE(ns.up) << "network namespaces need root and iproute2";
  Sessions x;
  ASSERT_TRUE(x.open(&ns));
  World& w = x.w;
  Side* c = x.c;
  for (u32 percent : {5u, 20u}) {
    const u32 every = 100 / percent;
    const std::string rules = "table ip qxloss\ndelete table ip qxloss\ntable ip qxloss {\nchain in {\ntype filter hook "
                              "input priority 0;\nmeta l4proto udp numgen inc mod " +
                              std::to_string(every) + " == 0 drop\n}\n}\n";
    for (const std::string& n : {ns.c, ns.s}) ASSERT_EQ(sh("printf '" + rules + "' | ip netns exec " + n + " nft -f -"), 0);
    Sha256Ctx sent_hash[4], got_hash[4];
    for (u32 lane = 0; lane < 4; lane++) {
      sha256_init(&sent_hash[lane]);
      sha256_init(&got_hash[lane]);
      for (u32 k = 0; k < 25; k++) {
        std::vector<u8> m(500 + lane * 900 + k * 53);
        for (u32 i = 0; i < m.size(); i++) m[i] = (u8)(percent + lane * 31 + k * 7 + i);
        ASSERT_TRUE(net_session_send(&c->ep, c->ep.main_session, lane, m.data(), (u32)m.size(), 1));
        sha256_update(&sent_hash[lane], m.data(), m.size());
      }
    }
    std::vector<u32> seen(200, 0);
    for (u32 k = 0; k < 200; k++) {
      u8 d[2] = {(u8)k, (u8)percent};
      net_session_send(&c->ep, c->ep.main_session, 6, d, 2, 0);
    }
    u32 reliable = 0;
    w.server.messages.clear();
    ASSERT_TRUE(w.run_until(
        [&] {
          for (auto& m : w.server.messages) {
            if (m.reliable) {
              sha256_update(&got_hash[m.lane], m.bytes.data(), m.bytes.size());
              reliable++;
            } else if (m.bytes.size() == 2 && m.bytes[1] == percent) {
              seen[m.bytes[0]]++;
            }
          }
          w.server.messages.clear();
          return reliable == 100;
        },
        60000))
        << percent << "% loss";
    for (u32 lane = 0; lane < 4; lane++) {
      u8 a[32], b[32];
      sha256_final(&sent_hash[lane], a);
      sha256_final(&got_hash[lane], b);
      EXPECT_EQ(memcmp(a, b, 32), 0) << "lane " << lane << " at " << percent << "%";
    }
    for (u32 k = 0; k < 200; k++) EXPECT_LE(seen[k], 1u);
  }
  NetSessionStats st;
  ASSERT_TRUE(net_session_stats(&c->ep, c->ep.main_session, &st));
  EXPECT_GT(st.counters[1], 0u);  // the kernel's drops were found as losses
}
