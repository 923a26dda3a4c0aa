// The qx/1 UDP carrier on real sockets in two network namespaces joined by a veth pair (needs
// root): the client's source address vanishes, its socket reports the lost path, reopens on a
// new port with the remaining address, and the server follows the client there after path
// validation; the session goes on.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "endpoint_test_util.h"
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

}  // namespace

TEST(NetUdpNetns, LostSourceAddressReopensTheSocket) {
  TwoNamespaces ns;
  ASSERT_TRUE(ns.up) << "network namespaces need root and iproute2";
  World w;
  // The server's socket in S, the client's in C (the thread stays in C for the reopen).
  ASSERT_TRUE(ns.enter(ns.s));
  NetSocket* server_socket = nullptr;
  NetDatagramIo server_io{};
  NetSocketDesc sd{};
  ASSERT_TRUE(os_addr_parse((ns.net + "2").c_str(), 0, &sd.local));
  ASSERT_EQ(net_udp_socket_open(&server_socket, &sd, tlstest::heap(), &server_io), 1);
  ASSERT_TRUE(ns.enter(ns.c));
  NetUdpSocketHolder holder;
  NetDatagramIo client_io{};
  NetSocketDesc cd{};
  ASSERT_TRUE(os_addr_parse("0.0.0.0", 0, &cd.local));
  cd.local.family = NET_FAMILY_IPV4;
  cd.remote = server_io.local_address;
  cd.flags = OS_NET_SOCK_CONNECTED;
  ASSERT_EQ(net_udp_socket_open_holder(&holder, &cd, NET_UDP_SOCKET_REOPEN, tlstest::heap(), &client_io), 1);
  net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &server_io, nullptr, w.now, kUnixStart);
  w.server.live = true;
  u8 key[32];
  std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
  net_connect_token_write(token_key(), kProtocol, 77, "p", 1, kUnixStart + 3600, &w.rng, t.data(), key);
  w.clients.push_back(std::make_unique<Side>());
  Side* c = w.clients.back().get();
  net_endpoint_connect_udp(&c->ep, &w.client_config, tlstest::heap(), &client_io, nullptr, &server_io.local_address,
                           t.data(), (u32)t.size(), key, w.now, kUnixStart);
  c->live = true;
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }, 20000));
  NetUdpConn* sc = w.server_session()->udp;
  NetAddress first = sc->peer;
  EXPECT_EQ(first.address[3], 1u);
  // The client's address goes away; its next sends fail, the socket reopens from .3.
  ASSERT_EQ(sh("ip addr del " + ns.net + "1/24 dev " + ns.link_c), 0);
  u8 m[4] = {1, 2, 3, 4};
  ASSERT_TRUE(net_session_send(&c->ep, c->ep.main_session, 1, m, 4, 1));
  ASSERT_TRUE(w.run_until([&] { return !w.server.messages.empty() && sc->peer.address[3] == 3; }, 20000));
  EXPECT_EQ(holder.reopened, 1u);
  EXPECT_EQ(w.server.messages[0].bytes, std::vector<u8>(m, m + 4));
  EXPECT_NE(sc->peer.port, 0u);
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED), nullptr);
  w.server.live = false;
  c->live = false;
  net_endpoint_free(&c->ep);
  net_endpoint_free(&w.server.ep);
  net_udp_socket_close_holder(&holder);
  net_udp_socket_close(&server_socket);
}
