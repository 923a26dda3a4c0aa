// Real programs for the tabletop's process tests: starting one with its output in a log, inside
// the user and network namespaces of another process when asked, and a namespace of the test's
// own (a process of `unshare -rn` that sleeps) whose loopback is up and where nftables drops a
// share of the UDP datagrams sent; reading the programs' logs and their net_status reports (the
// dice of each, and the faces once a roll has ended).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tt_test {

// Starts a program with its standard output and error in `log` and no standard input; inside the
// user and network namespaces of process `ns` when it is not 0.
inline pid_t start(const std::vector<std::string>& args, const std::string& log, pid_t ns = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ns > 0) {
      const char* kinds[2] = {"user", "net"};
      const int flags[2] = {CLONE_NEWUSER, CLONE_NEWNET};
      for (int k = 0; k < 2; ++k) {
        int fd = open(("/proc/" + std::to_string(ns) + "/ns/" + kinds[k]).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, flags[k]) != 0) _exit(126);
        close(fd);
      }
    }
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    setenv("QX_AUDIO", "null", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Ends a process the test started and reaps it.
inline void end(pid_t pid, int sig = SIGKILL) {
  if (pid <= 0) return;
  int status = 0;
  kill(pid, sig);
  waitpid(pid, &status, 0);
}

// A user and network namespace of the test's own (a process of `unshare -rn` that sleeps, its log
// `name`.log in `dir`) with its loopback up; 0 when the machine allows none.
inline pid_t own_namespace(const std::string& dir, const std::string& name = "ns") {
  if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0) return 0;
  pid_t ns = start({"/usr/bin/unshare", "-rn", "/bin/sleep", "600"}, dir + "/" + name + ".log");
  if (ns <= 0) return 0;
  struct stat own{}, other{};
  stat("/proc/self/ns/net", &own);
  // Until unshare has entered its namespace or ended (a machine that allows none): a loaded machine
  // may take seconds to get there, and giving up early would skip the test where it can run.
  bool entered = false, ended = false;
  for (int i = 0; i < 6000 && !entered && !ended; ++i) {
    entered = stat(("/proc/" + std::to_string(ns) + "/ns/net").c_str(), &other) == 0 && other.st_ino != own.st_ino;
    int status = 0;
    ended = !entered && waitpid(ns, &status, WNOHANG) == ns;
    if (!entered && !ended) usleep(10000);
  }
  if (ended) return 0;
  int status = 0;
  if (entered) {
    pid_t p = start({"/usr/sbin/ip", "link", "set", "lo", "up"}, dir + "/" + name + "_lo.log", ns);
    entered = waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!entered) {
    end(ns);
    return 0;
  }
  return ns;
}

// A user and network namespace of the test's own with its loopback up and nftables dropping
// `percent` % of the UDP datagrams sent in it (both ways, since both ends are inside), counting
// them (dropped_datagrams). With
// `link`, a veth pair inside it too, one end holding 10.77.0.1/24: an address that is not
// loopback, for programs that offer only such addresses as their own (ICE host candidates); the
// traffic to it stays inside and meets the same rule. pid 0 when the machine allows no such
// namespace or lacks unshare, ip, nft or the veth link type.
inline pid_t lossy_namespace(const std::string& dir, int percent, bool link = false) {
  if (access("/usr/sbin/nft", X_OK) != 0) return 0;
  const std::string name = "ns" + std::to_string(percent);
  pid_t ns = own_namespace(dir, name);
  if (ns <= 0) return 0;
  {
    std::ofstream rules(dir + "/" + name + ".nft");
    rules << "table inet loss {\n  chain out {\n    type filter hook output priority 0; policy accept;\n"
          << "    meta l4proto udp numgen random mod 100 < " << percent << " counter drop\n  }\n}\n";
  }
  bool ok = true;
  std::vector<std::vector<std::string>> setup;
  if (link) {
    setup.push_back({"/usr/sbin/ip", "link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
    setup.push_back({"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "ve0"});
    setup.push_back({"/usr/sbin/ip", "link", "set", "ve1", "up"});
    setup.push_back({"/usr/sbin/ip", "link", "set", "ve0", "up"});
  }
  setup.push_back({"/usr/sbin/nft", "-f", dir + "/" + name + ".nft"});
  for (size_t i = 0; i < setup.size() && ok; ++i) {
    int status = 0;
    pid_t p = start(setup[i], dir + "/" + name + "_setup" + std::to_string(i) + ".log", ns);
    ok = waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The veth end counts as an address of its own once its carrier is on (LOWER_UP), which the
  // kernel reports a moment after both ends are up.
  for (int i = 0; link && ok && i < 200; ++i) {
    const std::string log = dir + "/" + name + "_link.log";
    int status = 0;
    pid_t p = start({"/usr/sbin/ip", "-o", "link", "show", "ve0"}, log, ns);
    ok = waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream f(log);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.find("LOWER_UP") != std::string::npos) break;
    ok = ok && i + 1 < 200;
    usleep(10000);
  }
  if (!ok) {
    end(ns);
    return 0;
  }
  return ns;
}

// The UDP datagrams the rule of lossy_namespace `ns` has dropped so far, or -1 when nft cannot say.
inline long dropped_datagrams(const std::string& dir, pid_t ns) {
  const std::string log = dir + "/ns" + std::to_string(ns) + "_counter.log";
  int status = 0;
  pid_t p = start({"/usr/sbin/nft", "list", "table", "inet", "loss"}, log, ns);
  if (p <= 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream f(log);
  std::string word;
  while (f >> word)
    if (word == "packets") {
      long n = -1;
      f >> n;
      return n;
    }
  return -1;
}

// The whole of a file (a program's log), empty when it cannot be read.
inline std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The dice of the last net_status report in a log: id -> face, and whether one of them rolls.
inline std::map<std::string, std::string> last_dice(const std::string& log, bool* rolling) {
  std::map<std::string, std::string> out;
  std::istringstream in(log);
  std::string line;
  *rolling = false;
  while (std::getline(in, line)) {
    if (line.find("net_status: role ") != std::string::npos) {
      out.clear();
      *rolling = false;
    }
    const size_t at = line.find("net_status: die ");
    if (at == std::string::npos) continue;
    std::istringstream w(line.substr(at + 16));
    std::string id, sides, shows, face, state;
    w >> id >> sides >> shows >> face >> state;
    out[id] = face;
    if (state == "rolling") *rolling = true;
  }
  return out;
}

// One net_status report of a log: its text and its dice (id -> face), whether any die rolls.
struct Report {
  size_t at = 0;  // byte offset of its first line
  std::string text;
  std::map<std::string, std::string> dice;
  bool rolling = false;
};

// The complete reports of a log that begin at or after byte `from` (a report is complete once the
// next one has begun).
inline std::vector<Report> reports(const std::string& log, size_t from) {
  std::vector<Report> out;
  const std::string head = "net_status: role ";
  size_t at = log.find(head, from);
  while (at != std::string::npos) {
    size_t next = log.find(head, at + head.size());
    if (next == std::string::npos) break;
    size_t line_start = log.rfind('\n', at);
    Report r;
    r.at = line_start == std::string::npos ? 0 : line_start + 1;
    r.text = log.substr(at, next - at);
    std::istringstream in(r.text);
    std::string line;
    while (std::getline(in, line)) {
      size_t d = line.find("net_status: die ");
      if (d == std::string::npos) continue;
      std::istringstream w(line.substr(d + 16));
      std::string id, sides, shows, face, state;
      w >> id >> sides >> shows >> face >> state;
      r.dice[id] = face;
      if (state == "rolling") r.rolling = true;
    }
    out.push_back(r);
    at = next;
  }
  return out;
}

// The first complete report with every die at rest that follows one with a die rolling, both at or
// after byte `from`: the faces once a roll has ended.
inline bool rest_after_roll(const std::string& log, size_t from, Report* out) {
  bool rolled = false;
  for (const Report& r : reports(log, from)) {
    rolled = rolled || r.rolling;
    if (rolled && !r.dice.empty() && !r.rolling) {
      *out = r;
      return true;
    }
  }
  return false;
}

// How many times `what` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

inline std::string dice_text(const std::map<std::string, std::string>& dice) {
  std::string s;
  for (const auto& [id, face] : dice) s += id + ":" + face + " ";
  return s;
}

}  // namespace tt_test
