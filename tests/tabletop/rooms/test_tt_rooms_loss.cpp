// A room under loss: the stand-in room service, a hosting program and a guest program, all real
// processes in a user and network namespace of the test's own where nftables drops 5 % (one
// namespace) or 20 % (another) of every UDP datagram from before anything starts, so that both the
// ICE checks and the play over QUIC on the ICE path meet the loss. The guest joins through the
// service, takes West and rolls the host's dice once; the roll acts once on the host, and once the
// network is quiet both net_status reports list the same face for every die, none rolling.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tabletop/tt_process_namespace.h"

namespace {

using tt_test::last_dice;
using tt_test::read_all;

using tt_test::count_of;

// Waits until the log holds `what` after byte `from` and returns where, or npos after about two
// minutes (a generous bound: every step here is a few seconds even under 20 % loss).
size_t wait_for(const std::string& log, const std::string& what, size_t from = 0) {
  for (int i = 0; i < 1200; ++i) {
    const std::string text = read_all(log);
    const size_t at = text.size() > from ? text.find(what, from) : std::string::npos;
    if (at != std::string::npos) return at;
    usleep(100000);
  }
  return std::string::npos;
}

// The dice of the last complete net_status report after byte `from` of a log (the last report
// followed by another, so that none is read half written), or none when one of them rolls.
std::map<std::string, std::string> settled_dice(const std::string& log, size_t from) {
  const size_t newest = log.rfind("net_status: role ");
  if (from == std::string::npos || newest == std::string::npos || newest <= from) return {};
  bool rolling = false;
  std::map<std::string, std::string> dice = last_dice(log.substr(from, newest - from), &rolling);
  if (rolling) dice.clear();
  return dice;
}

// One room in its own lossy namespace: the service, the host and the guest. Both programs report
// net_status every ten frames (a second: a program without a GPU runs ten frames a second).
struct Room {
  int rate = 0;
  pid_t ns = 0, service = -1, host = -1, guest = -1;
  std::string dir, name, service_log, host_log, guest_log, code;
  Room(const std::string& d, int r) : rate(r), dir(d) {
    name = "loss" + std::to_string(rate);
    service_log = dir + "/" + name + "_service.log";
    host_log = dir + "/" + name + "_host.log";
    guest_log = dir + "/" + name + "_guest.log";
  }
  ~Room() {
    tt_test::end(guest);
    tt_test::end(host);
    tt_test::end(service);
    tt_test::end(ns);
  }
  // The service and the hosting program, then the guest once the host holds a room code.
  bool open() {
    service = tt_test::start({"/usr/bin/python3", QX_ROOMS_SERVICE, "--port", "0"}, service_log, ns);
    const size_t at = wait_for(service_log, "listening ");
    int port = 0;
    if (at == std::string::npos || sscanf(read_all(service_log).c_str() + at, "listening %d", &port) != 1) return false;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    {
      std::ofstream cmds(dir + "/" + name + "_host.cmd");
      for (int k = 0; k < 1500; ++k) cmds << "wait 10\nnet_status\n";
      cmds << "quit\n";
    }
    host = tt_test::start({QX_PELLIMORE_PATH, "--no-gpu", "--rooms-url", url, "--host-room", "--name", "Ann", "--port",
                           "4433", "--commands", dir + "/" + name + "_host.cmd"},
                          host_log, ns);
    const size_t hosting = wait_for(host_log, "rooms: hosting ");
    if (hosting == std::string::npos) return false;
    code = read_all(host_log).substr(hosting + 15, 8);
    // The roll comes fifteen seconds of frames after the guest's start: joining takes one to four
    // even under 20 % loss. (A roll before the guest holds a seat never reaches the host, whose log
    // would then show no table action.)
    {
      std::ofstream cmds(dir + "/" + name + "_guest.cmd");
      cmds << "wait 150\ntable_intent roll_all_dice 1\n";
      for (int k = 0; k < 1500; ++k) cmds << "wait 10\nnet_status\n";
      cmds << "quit\n";
    }
    guest = tt_test::start({QX_PELLIMORE_PATH, "--no-gpu", "--rooms-url", url, "--room", code, "--name", "Bob",
                            "--commands", dir + "/" + name + "_guest.cmd"},
                           guest_log, ns);
    return guest > 0;
  }
};

}  // namespace

TEST(TtRoomsLoss, AGuestMeetsTheHostThroughTheServiceOverIceUnderNftablesLossAndItsRollActsOnce) {
  char tmpl[] = "/tmp/tt_rooms_loss_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  Room rooms[2] = {Room(dir, 5), Room(dir, 20)};
  for (Room& r : rooms) r.ns = tt_test::lossy_namespace(dir, r.rate, true);
  if (!rooms[0].ns || !rooms[1].ns) {
    for (Room& r : rooms) tt_test::end(r.ns), r.ns = 0;
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no user and network namespace with nftables and a veth pair here";
  }
  // Both rooms at once, each under its loss from the service's first datagram on.
  for (Room& r : rooms) ASSERT_TRUE(r.open()) << read_all(r.service_log) << "\n----\n" << read_all(r.host_log);
  for (Room& r : rooms) {
    SCOPED_TRACE(r.name);
    // The roll acts on the host; then both programs' reports show the dice rolling and coming to
    // rest with the same faces (the reports before the roll began list the old faces at rest).
    const size_t acted = wait_for(r.host_log, "tt_net: conn 1 table action 1");
    std::map<std::string, std::string> gd, hd;
    for (int i = 0; i < 1200 && acted != std::string::npos; ++i) {
      const std::string guest_log = read_all(r.guest_log), host_log = read_all(r.host_log);
      tt_test::Report guest_rest, host_rest;
      const bool guest_rested =
          tt_test::rest_after_roll(guest_log, guest_log.find("tt_net: local table cleared for the host's"), &guest_rest);
      if (guest_rested && tt_test::rest_after_roll(host_log, acted, &host_rest)) {
        gd = guest_rest.dice, hd = host_rest.dice;
        if (gd == hd) break;
      }
      usleep(100000);
    }
    // A late repeat of the roll would show in the next reports: two more of the guest's.
    const size_t agreed = read_all(r.guest_log).size();
    const size_t next = wait_for(r.guest_log, "net_status: role ", agreed);
    if (next != std::string::npos) wait_for(r.guest_log, "net_status: role ", next + 1);
    tt_test::end(r.guest, SIGTERM);
    tt_test::end(r.host, SIGTERM);
    r.guest = r.host = -1;
    const std::string guest_log = read_all(r.guest_log), host_log = read_all(r.host_log);
    // Joined through the service, ICE chose a path, and the table came over QUIC on it (a join over
    // ICE never falls back to a WebSocket, which here would reach the host around the loss).
    EXPECT_NE(guest_log.find("rooms: bundle ready, requesting host ticket"), std::string::npos) << guest_log;
    EXPECT_NE(guest_log.find("net_ice: peer "), std::string::npos) << guest_log;
    EXPECT_NE(guest_log.find("rooms: carrier 0 ICE path "), std::string::npos) << guest_log;  // QUIC
    EXPECT_NE(guest_log.find("tt_net: local table cleared for the host's"), std::string::npos) << guest_log;
    EXPECT_NE(guest_log.find("net_status: local seat 1 role 1"), std::string::npos) << guest_log;
    EXPECT_EQ(count_of(host_log, "tt_net: conn 1 table action 1"), 1u) << host_log;
    EXPECT_FALSE(gd.empty()) << guest_log;
    EXPECT_EQ(gd, hd) << guest_log << "\n----\n" << host_log;
    gd = settled_dice(guest_log, agreed);
    EXPECT_EQ(gd, hd) << guest_log;
    // The rule did drop datagrams in this room.
    EXPECT_GT(tt_test::dropped_datagrams(dir, r.ns), 0);
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}
