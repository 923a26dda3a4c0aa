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
#include "lib/net/ice/ice_agent.h"

namespace {

u64 monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair: ours at 10.231.N.1, the peer's at 10.231.N.2.
struct Namespaces {
  std::string ours, theirs, subnet;
  bool up = false;
  bool create() {
    int n = getpid() % 250 + 1;
    ours = "qxice_a" + std::to_string(getpid());
    theirs = "qxice_b" + std::to_string(getpid());
    subnet = "10.231." + std::to_string(n) + ".";
    std::string va = "qxa" + std::to_string(getpid()), vb = "qxb" + std::to_string(getpid());
    up = run("ip netns add " + ours) == 0 && run("ip netns add " + theirs) == 0 &&
         run("ip link add " + va + " netns " + ours + " type veth peer name " + vb + " netns " + theirs) == 0 &&
         run("ip -n " + ours + " addr add " + subnet + "1/24 dev " + va) == 0 &&
         run("ip -n " + theirs + " addr add " + subnet + "2/24 dev " + vb) == 0 &&
         run("ip -n " + ours + " link set " + va + " up") == 0 && run("ip -n " + theirs + " link set " + vb + " up") == 0 &&
         run("ip -n " + ours + " link set lo up") == 0 && run("ip -n " + theirs + " link set lo up") == 0;
    return up;
  }
  ~Namespaces() {
    run("ip netns del " + ours);
    run("ip netns del " + theirs);
  }
};

// A UDP socket bound in the namespace (the socket keeps it after this thread returns to its own).
int socket_in(const std::string& ns, const NetAddress& address, u16* port) {
  int self = open("/proc/self/ns/net", O_RDONLY);
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  int fd = -1;
  if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, address.address, 4);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
    socklen_t n = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &n);
    *port = ntohs(a.sin_port);
    setns(self, CLONE_NEWNET);
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  return fd;
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string pending;
  ~Child() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_peer(Child* child, const std::string& ns, const char* role) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return false;
  child->pid = fork();
  if (child->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string script = std::string(QX_SOURCE_DIR) + "/tests/data/ice/aioice_peer.py";
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", script.c_str(), role, (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child->to = in[1];
  child->from = out[0];
  fcntl(child->from, F_SETFL, O_NONBLOCK);
  return child->pid > 0;
}

void say(Child* child, const std::string& line) {
  std::string l = line + "\n";
  ASSERT_EQ(write(child->to, l.data(), l.size()), (ssize_t)l.size());
}

// The lines the peer has printed so far.
std::vector<std::string> hear(Child* child) {
  char buf[4096];
  ssize_t n;
  while ((n = read(child->from, buf, sizeof(buf))) > 0) child->pending.append(buf, (size_t)n);
  std::vector<std::string> lines;
  size_t at;
  while ((at = child->pending.find('\n')) != std::string::npos) {
    lines.push_back(child->pending.substr(0, at));
    child->pending.erase(0, at + 1);
  }
  return lines;
}

void interop(const Namespaces& ns, bool we_control) {
  Child peer;
  ASSERT_TRUE(start_peer(&peer, ns.theirs, we_control ? "controlled" : "controlling"));
  NetAddress host;
  ASSERT_EQ(ice_address_parse((ns.subnet + "1").c_str(), 0, &host), 1);
  u16 port = 0;
  int fd = socket_in(ns.ours, host, &port);
  ASSERT_GE(fd, 0);
  CountingHeap heap;
  counting_heap_init(&heap);
  IceAgentConfig config = {};
  config.host_addresses = &host;
  config.host_count = 1;
  config.port = port;
  IceAgent* agent = ice_agent_create(&config, &heap.allocator, monotonic_us());
  ASSERT_NE(agent, nullptr);
  u32 handle = (u32)ice_agent_add_peer(agent, we_control, 0);
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(agent, handle, ufrag, password);
  say(&peer, std::string("ice-credentials ") + ufrag + " " + password);
  IceCandidate local[16];
  u32 count = ice_agent_local_candidates(agent, handle, local, 16);
  for (u32 i = 0; i < count; ++i) {
    char line[ICE_LINE_CAPACITY];
    ASSERT_GT(ice_candidate_format(&local[i], line, sizeof(line)), 0u);
    say(&peer, line);
  }
  say(&peer, "end-of-candidates");

  std::string their_pair;
  IceEvent path = {};
  bool sent = false, echoed = false, done = false;
  u64 last_data = 0, connected_at = 0;
  u64 start = monotonic_us();
  while (!done && monotonic_us() - start < 25000000) {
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
    while (ice_agent_poll_event(agent, &e))
      if (e.kind == ICE_EVENT_PATH) path = e;
    // "hello" until the echo is back, then "bye" until the peer is done, every 100 ms (the link
    // may lose either).
    if (!connected_at && ice_agent_peer_state(agent, handle) == ICE_PEER_CONNECTED) connected_at = now;
    IceSendPath sp;
    if (ice_agent_peer_state(agent, handle) == ICE_PEER_CONNECTED && ice_agent_send_path(agent, handle, &sp) &&
        now - last_data >= 100000) {
      u8 sa[NET_SOCKADDR_BUFFER_SIZE];
      u32 sl = os_addr_to_sockaddr(&sp.address, false, sa);
      if (!echoed) sendto(fd, "hello", 5, 0, (sockaddr*)sa, sl);
      else sendto(fd, "bye", 3, 0, (sockaddr*)sa, sl);
      sent = true;
      last_data = now;
    }
    IceOutput o;
    while (ice_agent_poll_output(agent, &o)) {
      u8 sa[NET_SOCKADDR_BUFFER_SIZE];
      u32 sl = os_addr_to_sockaddr(&o.address, false, sa);
      sendto(fd, o.data, o.length, 0, (sockaddr*)sa, sl);
    }
  }
  EXPECT_TRUE(done) << "aioice did not finish; its selected pair: " << their_pair;
  EXPECT_TRUE(sent);
  // Connected within the 8-second check window (the peer's start-up included).
  EXPECT_NE(connected_at, 0u);
  EXPECT_LE(connected_at - start, 8000000u);
  // The pair both sides selected is the same pair.
  char ours_local[64], ours_remote[64];
  ice_address_format(&path.local.address, ours_local, sizeof(ours_local));
  ice_address_format(&path.remote.address, ours_remote, sizeof(ours_remote));
  std::string expect = std::string(ours_remote) + " " + std::to_string(path.remote.address.port) + " " + ours_local +
                       " " + std::to_string(path.local.address.port);
  EXPECT_EQ(their_pair, expect);
  ice_agent_destroy(agent);
  close(fd);
  EXPECT_EQ(heap.live, 0);
}

}  // namespace

TEST(IceAioice, ConnectsInBothRoles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (run the tests with sudo)";
  if (run("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable (package iproute2)";
  if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "aioice is not installed (package python3-aioice)";
  Namespaces ns;
  ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
  for (bool we_control : {true, false}) {
    SCOPED_TRACE(we_control ? "we control" : "aioice controls");
    interop(ns, we_control);
  }
}

// Random loss of 5 % and 20 % of the datagrams arriving in our namespace (nftables): the checks'
// retransmissions still find the pair within the check window.
TEST(IceAioice, ConnectsUnderLoss) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (run the tests with sudo)";
  if (run("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable (package iproute2)";
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed (package nftables)";
  if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "aioice is not installed (package python3-aioice)";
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
