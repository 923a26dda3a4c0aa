#pragma once
// Network namespaces joined by a veth pair, UDP sockets bound inside them, and aioice peers (Debian's
// python3-aioice, tests/data/ice/aioice_peer.py) run in a namespace and spoken to by lines, for
// the ICE interop tests and benchmarks. Everything here needs root.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/net/os_net_address.h"

namespace ice_netns {

inline u64 monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

inline int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair: ours at 10.231.N.1, the peer's at 10.231.N.2.
struct Namespaces {
  std::string ours, theirs, subnet, ours_link;
  bool up = false;
  bool create() {
    int n = getpid() % 250 + 1;
    ours = "qxice_a" + std::to_string(getpid());
    theirs = "qxice_b" + std::to_string(getpid());
    subnet = "10.231." + std::to_string(n) + ".";
    std::string va = ours_link = "qxa" + std::to_string(getpid()), vb = "qxb" + std::to_string(getpid());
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
inline int socket_in(const std::string& ns, const NetAddress& address, u16* port) {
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

inline bool start_peer(Child* child, const char* source_dir, const std::string& ns, const char* role, const char* mode) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return false;
  child->pid = fork();
  if (child->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string script = std::string(source_dir) + "/tests/data/ice/aioice_peer.py";
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", script.c_str(), role, mode, (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child->to = in[1];
  child->from = out[0];
  fcntl(child->from, F_SETFL, O_NONBLOCK);
  return child->pid > 0;
}

inline bool say(Child* child, const std::string& line) {
  std::string l = line + "\n";
  return write(child->to, l.data(), l.size()) == (ssize_t)l.size();
}

// The lines the peer has printed so far.
inline std::vector<std::string> hear(Child* child) {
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

}  // namespace ice_netns
