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

using tt_test::count_of;
using tt_test::dice_text;
using tt_test::lossy_namespace;
using tt_test::read_all;
using tt_test::Report;
using tt_test::reports;
using tt_test::rest_after_roll;
using tt_test::start;


// A net_status report every half second (five frames: a program without a GPU runs ten a second)
// for ten minutes, far longer than a test runs: the test ends the program once what it waits for
// is logged.
std::string reports_every_half_second() {
  std::string s;
  for (int i = 0; i < 1200; ++i) s += "wait 5\nnet_status\n";
  return s + "quit\n";
}

// Where the log at `path` holds `what` at or after byte `from`, or npos after about two minutes.
size_t wait_for(const std::string& path, const std::string& what, size_t from = 0) {
  for (int i = 0; i < 1200; ++i) {
    const std::string text = read_all(path);
    const size_t at = text.size() > from ? text.find(what, from) : std::string::npos;
    if (at != std::string::npos) return at;
    usleep(100000);
  }
  return std::string::npos;
}

// Waits (about two minutes at most) until `pred` holds for the text of the log at `path`.
template <typename Pred>
bool wait_log(const std::string& path, Pred pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred(read_all(path))) return true;
    usleep(100000);
  }
  return false;
}

// A guest's roll on its host, once the roll has ended: the host's first report with every die at
// rest after one with a die rolling, from byte `acted` of its log (its table action), and the
// guest's first report from byte `from` of its log with every die at rest and the host's faces;
// then, two reports of each later, both programs' newest (a late repeat of the roll or a change
// that came afterwards would show there).
struct RollEnd {
  Report host, guest, host_later, guest_later;
};

// Every report of a roll's end is at rest and lists the host's faces.
void expect_reports_agree_at_rest(const RollEnd& end) {
  for (const Report* r : {&end.host, &end.guest, &end.host_later, &end.guest_later}) {
    EXPECT_FALSE(r->rolling) << r->text;
    EXPECT_EQ(dice_text(r->dice), dice_text(end.host.dice)) << r->text << "\n----\n" << end.host.text;
  }
}

void roll_end(const std::string& host_log, size_t acted, const std::string& guest_log, size_t from, RollEnd* out) {
  ASSERT_TRUE(wait_log(host_log, [&](const std::string& t) { return rest_after_roll(t, acted, &out->host); }))
      << "the host's dice never rolled and came to rest\n" << read_all(host_log);
  ASSERT_TRUE(wait_log(guest_log, [&](const std::string& t) {
    for (const Report& r : reports(t, from))
      if (!r.dice.empty() && !r.rolling && r.dice == out->host.dice) {
        out->guest = r;
        return true;
      }
    return false;
  })) << "the guest never listed the host's faces " << dice_text(out->host.dice) << "\n" << read_all(guest_log);
  const std::string* logs[2] = {&host_log, &guest_log};
  Report* later[2] = {&out->host_later, &out->guest_later};
  const size_t marks[2] = {read_all(host_log).size(), read_all(guest_log).size()};
  for (int k = 0; k < 2; ++k) {
    const size_t mark = marks[k];
    ASSERT_TRUE(wait_log(*logs[k], [&](const std::string& t) {
      std::vector<Report> rs = reports(t, mark);
      if (rs.size() < 2) return false;
      *later[k] = rs.back();
      return true;
    })) << read_all(*logs[k]);
  }
}

// Ends a program with SIGTERM (a close request) and returns whether it then exited with status 0.
bool ends_cleanly(pid_t pid) {
  int status = 0;
  if (pid <= 0 || kill(pid, SIGTERM) != 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A host with the starter table that writes its invite and reports net_status every half second.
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
    cmds << reports_every_half_second();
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
  // Waits until the log holds `what` after byte `from`; false after about two minutes.
  bool wait_for(const std::string& what, size_t from = 0) { return ::wait_for(log, what, from) != std::string::npos; }
  void stop() {
    if (pid <= 0) return;
    int status = 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// A guest's script: `before` (its waits until it holds its seat), a marker line and the roll,
// then a report every half second.
std::string roll_script(const std::string& before) {
  return before + "log info test rolling every die\ntable_intent roll_all_dice 1\n" + reports_every_half_second();
}

}  // namespace

TEST(TtNetProcesses, GuestRollsTheHostsDiceAndBothSeeTheSameFaces) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  HostProcess host(dir, "host", 0);
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(host.wait_invite()) << read_all(host.log);
  struct stat st{};
  ASSERT_EQ(stat(host.invite.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string guest_log = dir + "/guest.log";
  {
    // The roll eight seconds in: a join over loopback takes about one.
    std::ofstream guest_cmds(dir + "/guest.cmd");
    guest_cmds << roll_script("wait 80\nnet_status\n");
  }
  pid_t guest = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + host.invite, "--seat", "West", "--name", "Bob",
                       "--commands", dir + "/guest.cmd"},
                      guest_log);
  ASSERT_GT(guest, 0);
  const size_t acted = wait_for(host.log, "tt_net: conn 1 table action 1");
  EXPECT_NE(acted, std::string::npos) << read_all(host.log) << "\n----\n" << read_all(guest_log);
  RollEnd end;
  if (acted != std::string::npos) roll_end(host.log, acted, guest_log, wait_for(guest_log, "rolling every die"), &end);
  EXPECT_TRUE(ends_cleanly(guest));
  host.stop();
  const std::string g_log = read_all(guest_log), host_log = read_all(host.log);
  EXPECT_NE(g_log.find("tt_net: local table cleared for the host's"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("net_status: local seat 1 role 1"), std::string::npos) << g_log;
  EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
  ASSERT_FALSE(end.guest.dice.empty()) << g_log;
  expect_reports_agree_at_rest(end);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(TtNetProcesses, DedicatedServerSeatsTwoGuests) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  const std::string port = std::to_string(22000 + (getpid() + 7919) % 20000);
  const std::string first = dir + "/first.hex", second = dir + "/second.hex";
  const std::string server_log = dir + "/server.log", a_log = dir + "/a.log", b_log = dir + "/b.log";
  {
    std::ofstream server_cmds(dir + "/server.cmd");
    server_cmds << "wait 10\nnet_invite " << first << "\nwait 10\nnet_invite " << second << "\n"
                << reports_every_half_second();
    std::ofstream a(dir + "/a.cmd");
    a << roll_script("wait 80\nnet_status\n");
    std::ofstream b(dir + "/b.cmd");
    b << reports_every_half_second();
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  pid_t server = start({QX_PELLIMORE_PATH, "--no-gpu", "--server", "--port", port, "--bind", "127.0.0.1", "--commands",
                        dir + "/server.cmd"},
                       server_log);
  ASSERT_GT(server, 0);
  struct stat st{};
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = stat(second.c_str(), &st) == 0 && st.st_size > 0;
    if (!ready) usleep(100000);
  }
  ASSERT_TRUE(ready) << read_all(server_log);
  pid_t a = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + first, "--name", "Ann", "--commands", dir + "/a.cmd"},
                  a_log);
  // The second guest once the first holds the host's seat.
  EXPECT_NE(wait_for(server_log, "joined as South (Host)"), std::string::npos) << read_all(server_log);
  pid_t b = start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + second, "--name", "Bob", "--commands", dir + "/b.cmd"},
                  b_log);
  // The first guest's roll acts on the server and comes to rest there; then the first guest's own
  // report at rest after it, and the second guest's seat in its report.
  const size_t acted = wait_for(server_log, "table action 1");
  EXPECT_NE(acted, std::string::npos) << read_all(server_log) << "\n----\n" << read_all(a_log);
  Report rest;
  const size_t rolled = wait_for(a_log, "rolling every die");
  EXPECT_TRUE(acted != std::string::npos &&
              wait_log(a_log, [&](const std::string& t) { return rest_after_roll(t, rolled, &rest); }))
      << read_all(a_log);
  EXPECT_NE(wait_for(b_log, "net_status: local seat 1 role 1"), std::string::npos) << read_all(b_log);
  int status = 0;
  for (pid_t p : {a, b, server}) {
    kill(p, SIGTERM);
    ASSERT_EQ(waitpid(p, &status, 0), p);
  }
  const std::string a_text = read_all(a_log), b_text = read_all(b_log), s_log = read_all(server_log);
  EXPECT_NE(s_log.find("joined as South (Host)"), std::string::npos) << s_log;
  EXPECT_NE(s_log.find("joined as West (Player)"), std::string::npos) << s_log;
  EXPECT_NE(a_text.find("net_status: local seat 0 role 3"), std::string::npos) << a_text;
  EXPECT_NE(b_text.find("net_status: local seat 1 role 1"), std::string::npos) << b_text;
  EXPECT_NE(s_log.find("table action 1"), std::string::npos) << s_log;
  EXPECT_FALSE(rest.dice.empty()) << a_text;
  EXPECT_FALSE(rest.rolling);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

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
         << reports_every_half_second();
    cmds.close();
    guests.push_back(start({QX_PELLIMORE_PATH, "--no-gpu", "--join", "@" + hosts[i]->invite, "--seat", "West", "--name",
                            "Bob", "--commands", dir + "/" + name + ".cmd"},
                           dir + "/" + name + ".log"));
  }
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(profiles[i]);
    const std::string guest_path = dir + "/guest_" + profiles[i] + ".log";
    // Once the simulator is off again: the host's faces once the roll ended, and the guest's
    // reports after the simulator went off coming to list them.
    const size_t acted = wait_for(hosts[i]->log, "tt_net: conn 1 table action 1");
    EXPECT_NE(acted, std::string::npos) << read_all(hosts[i]->log) << "\n----\n" << read_all(guest_path);
    RollEnd end;
    if (acted != std::string::npos) roll_end(hosts[i]->log, acted, guest_path, wait_for(guest_path, "net_sim: none"), &end);
    EXPECT_TRUE(ends_cleanly(guests[i]));
    guests[i] = -1;
    hosts[i]->stop();
    const std::string guest_log = read_all(guest_path), host_log = read_all(hosts[i]->log);
    EXPECT_NE(guest_log.find(std::string("net_sim: ") + profiles[i]), std::string::npos) << guest_log;
    EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
    EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
    EXPECT_FALSE(end.guest.dice.empty()) << guest_log;
    expect_reports_agree_at_rest(end);
  }
  for (HostProcess* h : hosts) {
    h->stop();
    delete h;
  }
  for (pid_t g : guests) tt_test::end(g);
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
    b << reports_every_half_second();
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
    second << reports_every_half_second();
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
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "two hosts and two guests under 5 % and 20 % loss: release build only (under AddressSanitizer "
                  "the guest's handshake through 20 % loss can outlast the host's handshake timeout on a loaded "
                  "machine)";
#endif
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
    host_cmds << "wait 10\nnet_invite " << invite << "\n" << reports_every_half_second();
    host_cmds.close();
    // The roll fifteen seconds of frames after the guest's start: joining under loss takes
    // retransmissions (one to four seconds under 20 %).
    std::ofstream guest_cmds(dir + "/" + name + "_guest.cmd");
    guest_cmds << roll_script("wait 150\nnet_status\n");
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
    // The roll acts on the host and ends there; the guest's reports after its roll come to list
    // the same faces.
    const size_t acted = wait_for(runs[i].host_log, "tt_net: conn 1 table action 1");
    EXPECT_NE(acted, std::string::npos) << read_all(runs[i].host_log) << "\n----\n" << read_all(runs[i].guest_log);
    RollEnd end;
    if (acted != std::string::npos)
      roll_end(runs[i].host_log, acted, runs[i].guest_log, wait_for(runs[i].guest_log, "rolling every die"), &end);
    EXPECT_TRUE(ends_cleanly(runs[i].guest));
    runs[i].guest = -1;
    tt_test::end(runs[i].host, SIGTERM);
    runs[i].host = -1;
    const std::string guest_log = read_all(runs[i].guest_log), host_log = read_all(runs[i].host_log);
    tt_test::end(spaces[i]);
    spaces[i] = 0;
    EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
    EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
    EXPECT_FALSE(end.guest.dice.empty()) << guest_log;
    expect_reports_agree_at_rest(end);
  }
  for (int i = 0; i < 2; ++i) {
    tt_test::end(runs[i].guest);
    tt_test::end(runs[i].host);
    tt_test::end(spaces[i]);
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}
