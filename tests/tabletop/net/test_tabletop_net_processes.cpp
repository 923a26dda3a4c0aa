// Two real program instances on one machine, headless: a host that writes its invite with
// net_invite and a guest that joins with --join @file, asks for West and rolls the host's dice
// with a table intent. Both net_status reports must list the same face for every die. Also: faults
// of the network (the netcode's simulator, nftables loss in a namespace of the test's own), killed
// processes and a guest claiming a seat another holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tabletop/tt_process_namespace.h"

namespace {

std::string dir_made() {
  char tmpl[] = "/tmp/tt_net_procs_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

using tt_test::lossy_namespace;
using tt_test::start;
using tt_test::last_dice;
using tt_test::read_all;

}  // namespace

TEST(TtNetProcesses, GuestRollsTheHostsDiceAndBothSeeTheSameFaces) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  const std::string port = std::to_string(22000 + getpid() % 20000);
  const std::string invite = dir + "/invite.hex";
  {
    std::ofstream host_cmds(dir + "/host.cmd");
    host_cmds << "wait 10\nnet_invite " << invite << "\n";
    for (int i = 0; i < 400; ++i) host_cmds << "wait 60\nnet_status\n";
    host_cmds << "quit\n";
    std::ofstream guest_cmds(dir + "/guest.cmd");
    guest_cmds << "wait 120\ntable_intent roll_all_dice 1\nwait 360\nnet_status\nwait 5\nquit\n";
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  pid_t host = start({QX_PELLIMORE_PATH, "--no-gpu", "--host", "--port", port, "--bind", "127.0.0.1", "--name", "Ann",
                      "--commands", dir + "/host.cmd"},
                     dir + "/host.log");
  ASSERT_GT(host, 0);
  struct stat st{};
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = stat(invite.c_str(), &st) == 0 && st.st_size > 0;
    if (!ready) usleep(100000);
  }
  ASSERT_TRUE(ready) << read_all(dir + "/host.log");
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pid_t guest = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + invite, "--seat", "West", "--name", "Bob",
                       "--commands", dir + "/guest.cmd"},
                      dir + "/guest.log");
  ASSERT_GT(guest, 0);
  int status = 0;
  ASSERT_EQ(waitpid(guest, &status, 0), guest);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string guest_log = read_all(dir + "/guest.log");
  // The host's next report after the guest's.
  std::string host_log;
  const size_t before = read_all(dir + "/host.log").size();
  for (int i = 0; i < 600; ++i) {
    host_log = read_all(dir + "/host.log");
    if (host_log.find("net_status: role ", before) != std::string::npos &&
        host_log.find("net_status: die ", host_log.find("net_status: role ", before)) != std::string::npos)
      break;
    usleep(100000);
  }
  kill(host, SIGTERM);
  waitpid(host, &status, 0);
  EXPECT_NE(guest_log.find("tt_net: local table cleared for the host's"), std::string::npos) << guest_log;
  EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
  EXPECT_NE(host_log.find("tt_net: conn 1 table action 1"), std::string::npos) << host_log;
  bool guest_rolling = false, host_rolling = false;
  auto gd = last_dice(guest_log, &guest_rolling);
  auto hd = last_dice(host_log, &host_rolling);
  ASSERT_FALSE(gd.empty()) << guest_log;
  EXPECT_FALSE(guest_rolling);
  EXPECT_FALSE(host_rolling);
  EXPECT_EQ(gd, hd) << guest_log << "\n----\n" << host_log;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(TtNetProcesses, DedicatedServerSeatsTwoGuests) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  const std::string port = std::to_string(22000 + (getpid() + 7919) % 20000);
  const std::string first = dir + "/first.hex", second = dir + "/second.hex";
  {
    std::ofstream server_cmds(dir + "/server.cmd");
    server_cmds << "wait 10\nnet_invite " << first << "\nwait 10\nnet_invite " << second << "\n";
    for (int i = 0; i < 400; ++i) server_cmds << "wait 60\nnet_status\n";
    server_cmds << "quit\n";
    std::ofstream a(dir + "/a.cmd");
    a << "wait 240\ntable_intent roll_all_dice 1\nwait 360\nnet_status\nwait 5\nquit\n";
    std::ofstream b(dir + "/b.cmd");
    b << "wait 480\nnet_status\nwait 5\nquit\n";
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  pid_t server = start({QX_PELLIMORE_PATH, "--no-gpu", "--server", "--port", port, "--bind", "127.0.0.1", "--commands",
                        dir + "/server.cmd"},
                       dir + "/server.log");
  ASSERT_GT(server, 0);
  struct stat st{};
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = stat(second.c_str(), &st) == 0 && st.st_size > 0;
    if (!ready) usleep(100000);
  }
  ASSERT_TRUE(ready) << read_all(dir + "/server.log");
  pid_t a = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + first, "--name", "Ann", "--commands", dir + "/a.cmd"},
                  dir + "/a.log");
  usleep(2000000);
  pid_t b = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + second, "--name", "Bob", "--commands", dir + "/b.cmd"},
                  dir + "/b.log");
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  ASSERT_EQ(waitpid(b, &status, 0), b);
  kill(server, SIGTERM);
  waitpid(server, &status, 0);
  const std::string a_log = read_all(dir + "/a.log"), b_log = read_all(dir + "/b.log");
  const std::string s_log = read_all(dir + "/server.log");
  EXPECT_NE(s_log.find("joined as South (Host)"), std::string::npos) << s_log;
  EXPECT_NE(s_log.find("joined as West (Player)"), std::string::npos) << s_log;
  EXPECT_NE(a_log.find("net_status: local seat 0 role 3"), std::string::npos) << a_log;
  EXPECT_NE(b_log.find("net_status: local seat 1 role 1"), std::string::npos) << b_log;
  EXPECT_NE(s_log.find("table action 1"), std::string::npos) << s_log;
  bool rolling = false;
  auto ad = last_dice(a_log, &rolling);
  EXPECT_FALSE(ad.empty());
  EXPECT_FALSE(rolling);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// A host with the starter table that writes its invite and reports net_status every second.
struct HostProcess {
  std::string dir, invite, log;
  pid_t pid = -1;
  // `invites` invites, the first in `invite`, the next ones in `invite` + "2", "3", ...
  HostProcess(const std::string& d, const std::string& name, unsigned salt, unsigned invites = 1) : dir(d) {
    invite = dir + "/" + name + ".hex";
    log = dir + "/" + name + ".log";
    std::ofstream cmds(dir + "/" + name + ".cmd");
    for (unsigned i = invites; i > 0; --i)
      cmds << "wait 10\nnet_invite " << invite << (i > 1 ? std::to_string(i) : std::string()) << "\n";
    for (int i = 0; i < 400; ++i) cmds << "wait 60\nnet_status\n";
    cmds << "quit\n";
    const std::string port = std::to_string(22000 + (getpid() * 13 + salt * 211) % 20000);
    pid = start({QX_PELLIMORE_PATH, "--no-gpu", "--host", "--port", port, "--bind", "127.0.0.1", "--name", "Ann",
                 "--commands", dir + "/" + name + ".cmd"},
                log);
  }
  bool wait_invite() {
    struct stat st{};
    for (int i = 0; i < 1200; ++i) {
      if (stat(invite.c_str(), &st) == 0 && st.st_size > 0) return true;
      usleep(100000);
    }
    return false;
  }
  // Waits until the log holds `what` after byte `from`; false after about a minute.
  bool wait_for(const std::string& what, size_t from = 0) {
    for (int i = 0; i < 600; ++i) {
      std::string text = read_all(log);
      if (text.size() > from && text.find(what, from) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    int status = 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

}  // namespace

// The guest's packets lost (20 %), reordered or repeated by the netcode's simulator while it rolls
// the host's dice: the roll arrives as one table action, and once the simulator is off again both
// sides list the same face for every die. The three runs share the machine at once.
TEST(TtNetProcesses, RollUnderLossReorderAndDuplicatesActsOnceAndTheTablesAgree) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  const char* profiles[3] = {"loss20", "reorder", "duplicate"};
  std::vector<HostProcess*> hosts;
  for (unsigned i = 0; i < 3; ++i) hosts.push_back(new HostProcess(dir, std::string("host_") + profiles[i], i + 1));
  std::vector<pid_t> guests;
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_TRUE(hosts[i]->wait_invite()) << read_all(hosts[i]->log);
    const std::string name = std::string("guest_") + profiles[i];
    std::ofstream cmds(dir + "/" + name + ".cmd");
    cmds << "wait 60\nnet_sim " << profiles[i] << "\nwait 30\ntable_intent roll_all_dice 1\nwait 200\nnet_sim none\n"
         << "wait 60\nnet_status\nwait 5\nquit\n";
    cmds.close();
    guests.push_back(start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + hosts[i]->invite, "--seat", "West", "--name",
                            "Bob", "--commands", dir + "/" + name + ".cmd"},
                           dir + "/" + name + ".log"));
  }
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(profiles[i]);
    int status = 0;
    ASSERT_EQ(waitpid(guests[i], &status, 0), guests[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string guest_log = read_all(dir + "/guest_" + profiles[i] + ".log");
    const size_t before = read_all(hosts[i]->log).size();
    // The host's next complete report after the guest's.
    EXPECT_TRUE(hosts[i]->wait_for("net_status: die ", before));
    hosts[i]->stop();
    const std::string host_log = read_all(hosts[i]->log);
    EXPECT_NE(guest_log.find(std::string("net_sim: ") + profiles[i]), std::string::npos) << guest_log;
    EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
    EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
    bool guest_rolling = false, host_rolling = false;
    auto gd = last_dice(guest_log, &guest_rolling);
    auto hd = last_dice(host_log, &host_rolling);
    ASSERT_FALSE(gd.empty()) << guest_log;
    EXPECT_FALSE(guest_rolling);
    EXPECT_FALSE(host_rolling);
    EXPECT_EQ(gd, hd) << guest_log << "\n----\n" << host_log;
  }
  for (HostProcess* h : hosts) {
    h->stop();
    delete h;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// SIGKILL on either side: a host whose guest was killed frees the guest's seat (its next report
// lists no West player); a guest whose host was killed goes offline and says why in net_status.
TEST(TtNetProcesses, AKilledGuestFreesItsSeatAndAKilledHostLeavesItsGuestOffline) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  HostProcess keeps(dir, "keeps", 5), dies(dir, "dies", 6);
  ASSERT_TRUE(keeps.wait_invite()) << read_all(keeps.log);
  ASSERT_TRUE(dies.wait_invite()) << read_all(dies.log);
  {
    std::ofstream a(dir + "/killed.cmd");
    a << "wait 100000\nquit\n";
    std::ofstream b(dir + "/stays.cmd");
    for (int i = 0; i < 300; ++i) b << "wait 60\nnet_status\n";
    b << "quit\n";
  }
  pid_t killed = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + keeps.invite, "--seat", "West", "--name", "Bob",
                        "--commands", dir + "/killed.cmd"},
                       dir + "/killed.log");
  pid_t stays = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + dies.invite, "--seat", "West", "--name", "Cy",
                       "--commands", dir + "/stays.cmd"},
                      dir + "/stays.log");
  EXPECT_TRUE(keeps.wait_for("joined as West")) << read_all(keeps.log);
  EXPECT_TRUE(dies.wait_for("joined as West")) << read_all(dies.log);
  // The guest that stays has the host's table before its host dies.
  for (int i = 0; i < 600 && read_all(dir + "/stays.log").find("net_status: local seat 1") == std::string::npos; ++i)
    usleep(100000);
  int status = 0;
  kill(killed, SIGKILL);
  waitpid(killed, &status, 0);
  kill(dies.pid, SIGKILL);
  waitpid(dies.pid, &status, 0);
  dies.pid = -1;
  EXPECT_TRUE(keeps.wait_for("tt_net: player conn 1 left")) << read_all(keeps.log);
  const size_t left_at = read_all(keeps.log).find("tt_net: player conn 1 left");
  EXPECT_TRUE(keeps.wait_for("net_status: role ", left_at));
  bool offline = false;
  std::string stays_log;
  for (int i = 0; i < 600 && !offline; ++i) {
    stays_log = read_all(dir + "/stays.log");
    offline = stays_log.find("offline, status Disconnected from host: ") != std::string::npos;
    if (!offline) usleep(100000);
  }
  kill(stays, SIGTERM);
  waitpid(stays, &status, 0);
  keeps.stop();
  EXPECT_TRUE(offline) << stays_log;
  // After the leave the host lists only its own player.
  const std::string keeps_log = read_all(keeps.log);
  const size_t report = keeps_log.find("net_status: role ", left_at);
  ASSERT_NE(report, std::string::npos);
  const size_t next = keeps_log.find("net_status: role ", report + 1);
  const std::string after = keeps_log.substr(report, next == std::string::npos ? std::string::npos : next - report);
  EXPECT_EQ(after.find(" seat 1 role "), std::string::npos) << after;
  EXPECT_NE(after.find(" seat 0 role 3 name Ann"), std::string::npos) << after;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// A second guest asking for the seat the first one holds: the host refuses the claim and the second
// guest keeps the seat it was given on joining (North, the next free one after West).
TEST(TtNetProcesses, AClaimForASeatAnotherGuestHoldsIsRefused) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  // An invite admits one guest: the host writes one for each.
  HostProcess host(dir, "host", 9, 2);
  ASSERT_TRUE(host.wait_invite()) << read_all(host.log);
  {
    std::ofstream first(dir + "/first.cmd");
    first << "wait 100000\nquit\n";
    std::ofstream second(dir + "/second.cmd");
    for (int i = 0; i < 300; ++i) second << "wait 60\nnet_status\n";
    second << "quit\n";
  }
  pid_t first = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + host.invite, "--seat", "West", "--name", "Bob",
                       "--commands", dir + "/first.cmd"},
                      dir + "/first.log");
  EXPECT_TRUE(host.wait_for("tt_net: conn 1 claimed seat West")) << read_all(host.log);
  pid_t second = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + host.invite + "2", "--seat", "West", "--name", "Cy",
                        "--commands", dir + "/second.cmd"},
                       dir + "/second.log");
  EXPECT_TRUE(host.wait_for("tt_net: conn 2 refused seat West")) << read_all(host.log);
  // The second guest's next report after the refusal.
  const size_t from = read_all(dir + "/second.log").size();
  std::string second_log;
  for (int i = 0; i < 600; ++i) {
    second_log = read_all(dir + "/second.log");
    if (second_log.find("net_status: local seat ", from) != std::string::npos) break;
    usleep(100000);
  }
  int status = 0;
  kill(first, SIGTERM);
  waitpid(first, &status, 0);
  kill(second, SIGTERM);
  waitpid(second, &status, 0);
  host.stop();
  const std::string host_log = read_all(host.log);
  EXPECT_NE(host_log.find("tt_net: player conn 2 joined as North (Player)"), std::string::npos) << host_log;
  EXPECT_EQ(host_log.find("tt_net: conn 2 claimed seat"), std::string::npos) << host_log;
  EXPECT_NE(second_log.find("net_status: local seat 2 role 1", from), std::string::npos) << second_log;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// The game itself under 5 % and 20 % loss of every UDP datagram both ways (nftables in a network
// namespace of the test's own, one for each rate, both runs at once): the guest joins, takes West
// and rolls once; the roll acts once on the host and both reports list the same face for every die.
TEST(TtNetProcesses, RollUnderNftablesLossInANamespaceActsOnceAndTheTablesAgree) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  const int rates[2] = {5, 20};
  pid_t spaces[2] = {};
  for (int i = 0; i < 2; ++i) spaces[i] = lossy_namespace(dir, rates[i]);
  if (!spaces[0] || !spaces[1]) {
    for (pid_t ns : spaces)
      if (ns > 0) {
        int status = 0;
        kill(ns, SIGKILL);
        waitpid(ns, &status, 0);
      }
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no user and network namespace with nftables here";
  }
  struct Run {
    std::string host_log, guest_log;
    pid_t host = -1, guest = -1;
  } runs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = "loss" + std::to_string(rates[i]);
    const std::string invite = dir + "/" + name + ".hex";
    runs[i].host_log = dir + "/" + name + "_host.log";
    runs[i].guest_log = dir + "/" + name + "_guest.log";
    std::ofstream host_cmds(dir + "/" + name + "_host.cmd");
    host_cmds << "wait 10\nnet_invite " << invite << "\n";
    for (int k = 0; k < 400; ++k) host_cmds << "wait 60\nnet_status\n";
    host_cmds << "quit\n";
    host_cmds.close();
    // The roll waits five seconds of frames: joining under loss takes retransmissions.
    std::ofstream guest_cmds(dir + "/" + name + "_guest.cmd");
    guest_cmds << "wait 300\ntable_intent roll_all_dice 1\nwait 420\nnet_status\nwait 5\nquit\n";
    guest_cmds.close();
    runs[i].host = start({QX_PELLIMORE_PATH, "--no-gpu", "--host", "--port", "4433", "--bind", "127.0.0.1", "--name",
                          "Ann", "--commands", dir + "/" + name + "_host.cmd"},
                         runs[i].host_log, spaces[i]);
    struct stat st{};
    bool ready = false;
    for (int k = 0; k < 1200 && !ready; ++k) {
      ready = stat(invite.c_str(), &st) == 0 && st.st_size > 0;
      if (!ready) usleep(100000);
    }
    ASSERT_TRUE(ready) << read_all(runs[i].host_log);
    runs[i].guest = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + invite, "--seat", "West", "--name", "Bob",
                           "--commands", dir + "/" + name + "_guest.cmd"},
                          runs[i].guest_log, spaces[i]);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rates[i]);
    int status = 0;
    ASSERT_EQ(waitpid(runs[i].guest, &status, 0), runs[i].guest);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string guest_log = read_all(runs[i].guest_log);
    // The host's next complete report after the guest's.
    const size_t before = read_all(runs[i].host_log).size();
    std::string host_log;
    for (int k = 0; k < 600; ++k) {
      host_log = read_all(runs[i].host_log);
      const size_t report = host_log.find("net_status: role ", before);
      if (report != std::string::npos && host_log.find("net_status: die ", report) != std::string::npos) break;
      usleep(100000);
    }
    kill(runs[i].host, SIGTERM);
    waitpid(runs[i].host, &status, 0);
    host_log = read_all(runs[i].host_log);
    kill(spaces[i], SIGKILL);
    waitpid(spaces[i], &status, 0);
    EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
    EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
    bool guest_rolling = false, host_rolling = false;
    auto gd = last_dice(guest_log, &guest_rolling);
    auto hd = last_dice(host_log.substr(before), &host_rolling);
    ASSERT_FALSE(gd.empty()) << guest_log;
    EXPECT_FALSE(guest_rolling);
    EXPECT_FALSE(host_rolling);
    EXPECT_EQ(gd, hd) << guest_log << "\n----\n" << host_log;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}
