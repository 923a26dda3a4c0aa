// The table tools between real programs over 127.0.0.1: a host (South) and one or two guests
// (West, North), headless with a fixed frame time and driven by --commands scripts. The guests'
// scripts repeat their actions (a programme cannot wait for the room), and the test waits on the
// "tools status" lines each program logs: a stroke drawn on West shows on the host and on North, and
// West's "Clear Mine" later removes it everywhere while the host's own stroke stays; a stroke from
// North shows on West; a ping from North is shown by the host and West, the host's ping by the
// guests. Every wait is bounded; the programs are ended by the test. Each program runs two lanes:
// with a lane per processor, the frames of programs beside a loaded machine's other tests went to
// the barriers' waits for lanes to be woken (a host frame took 440 ms in one run, and West's stroke
// never reached it within the two minutes), which the test is not about.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir_made() {
  char tmpl[] = "/tmp/tt_tools_procs_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

pid_t start(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin() + 1, {"--lanes", "2"});
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(log.c_str(), "w", stdout);
    (void)f;
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    setenv("QX_AUDIO", "null", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One "tools status" line: strokes and the newest stroke's ink per seat, live pings per seat (the
// fifth: players without a seat).
struct Status {
  int strokes[4];
  char inks[4];
  int pings[5];
};

std::vector<Status> statuses(const std::string& log) {
  std::vector<Status> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("tools status: strokes ");
    if (at == std::string::npos) continue;
    Status s{};
    char inks[8] = {};
    if (sscanf(line.c_str() + at, "tools status: strokes %d %d %d %d inks %4s pings %d %d %d %d %d", &s.strokes[0],
               &s.strokes[1], &s.strokes[2], &s.strokes[3], inks, &s.pings[0], &s.pings[1], &s.pings[2], &s.pings[3],
               &s.pings[4]) == 10) {
      memcpy(s.inks, inks, 4);
      out.push_back(s);
    }
  }
  return out;
}

struct Program {
  std::string name, log;
  pid_t pid = -1;
  void stop() {
    if (pid <= 0) return;
    int status = 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Waits until `ok` holds for a program's status lines; false after about two minutes.
bool wait_until(const Program& p, const std::function<bool(const std::vector<Status>&)>& ok) {
  for (int i = 0; i < 1200; ++i) {
    if (ok(statuses(read_all(p.log)))) return true;
    usleep(100000);
  }
  return false;
}

bool any(const std::vector<Status>& v, const std::function<bool(const Status&)>& f) {
  for (const Status& s : v)
    if (f(s)) return true;
  return false;
}

// A status with West's ink-5 stroke, and a later one where West has none while the host's one stroke stays.
bool west_drew_then_cleared(const std::vector<Status>& v) {
  size_t i = 0;
  while (i < v.size() && !(v[i].strokes[1] >= 1 && v[i].inks[1] == '5')) i++;
  for (; i < v.size(); ++i)
    if (v[i].strokes[1] == 0 && v[i].strokes[0] == 1) return true;
  return false;
}

// A host and `guests` guests (1: West; 2: West and North) exchanging strokes, clears and pings.
void run_room(unsigned guests, unsigned salt) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  const std::string invite = dir + "/invite.hex", invite2 = dir + "/invite.hex2";
  const std::string port = std::to_string(22000 + (getpid() * 7 + salt * 389) % 20000);
  {
    // The host draws one white line at once, then pings and reports for the rest of its run.
    std::ofstream h(dir + "/host.cmd");
    h << "wait 5\nnet_invite " << invite << "\n";
    if (guests > 1) h << "wait 5\nnet_invite " << invite2 << "\n";
    h << "tools draw line 4 0.3 -0.3 0.5 -0.3\n";
    for (int i = 0; i < 3000; ++i) h << "wait 30\ntools status\n" << (i % 4 == 0 ? "tools ping -0.3 0.2\n" : "");
    h << "quit\n";
    // West draws a gold pen stroke, reports, clears its own strokes, reports; again and again. The
    // programs run frames as fast as they can (over a thousand a second here), so each state holds
    // for 400 frames: with the next stroke 40 frames after each clear, North's 2,000 reports of a
    // two-processor run all showed West's stroke, the clears never seen between the strokes.
    std::ofstream a(dir + "/west.cmd");
    for (int i = 0; i < 200; ++i) {
      a << "tools draw pen 5 -0.2 0.1 -0.1 0.15 0 0.1\n";
      for (int k = 0; k < 10; ++k) a << "wait 40\ntools status\n";
      a << "tools clear mine\n";
      for (int k = 0; k < 10; ++k) a << "wait 40\ntools status\n";
    }
    a << "quit\n";
    // North pings and draws a near-black circle, clearing its own strokes in between.
    std::ofstream b(dir + "/north.cmd");
    for (int i = 0; i < 1000; ++i)
      b << "tools ping 0.1 0.2\ntools draw circle 6 0.2 0.2 0.25 0.2\nwait 40\ntools status\nwait 40\n"
           "tools clear mine\nwait 40\ntools status\n";
    b << "quit\n";
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  Program host{"host", dir + "/host.log"}, west{"west", dir + "/west.log"}, north{"north", dir + "/north.log"};
  host.pid = start({QX_PELLIMORE_PATH, "--no-gpu", "--fixed-dt", "--host", "--port", port, "--bind", "127.0.0.1",
                    "--name", "Ann", "--commands", dir + "/host.cmd"},
                   host.log);
  ASSERT_GT(host.pid, 0);
  struct stat st{};
  bool ready = false;
  const std::string& last = guests > 1 ? invite2 : invite;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = stat(last.c_str(), &st) == 0 && st.st_size > 0;
    if (!ready) usleep(100000);
  }
  ASSERT_TRUE(ready) << read_all(host.log);
  west.pid = start({QX_PELLIMORE_PATH, "--no-gpu", "--fixed-dt", "--join", "@" + invite, "--seat", "West", "--name",
                    "Bob", "--commands", dir + "/west.cmd"},
                   west.log);
  if (guests > 1) {
    // North joins once West sits: two guests joining at once may each be given the seat the other asks for.
    bool seated = false;
    for (int i = 0; i < 1200 && !seated; ++i) {
      seated = read_all(host.log).find("joined as West") != std::string::npos;
      if (!seated) usleep(100000);
    }
    ASSERT_TRUE(seated) << read_all(host.log);
    north.pid = start({QX_PELLIMORE_PATH, "--no-gpu", "--fixed-dt", "--join", "@" + invite2, "--seat", "North",
                       "--name", "Cy", "--commands", dir + "/north.cmd"},
                      north.log);
  }
  // West's stroke reaches the host; West's clear removes it there, the host's own line stays.
  EXPECT_TRUE(wait_until(host, west_drew_then_cleared)) << read_all(host.log);
  // The host's ping reaches West.
  EXPECT_TRUE(wait_until(west, [](const std::vector<Status>& v) {
    return any(v, [](const Status& s) { return s.pings[0] >= 1; });
  })) << read_all(west.log);
  if (guests > 1) {
    // West's stroke reaches North through the host, and is cleared there too.
    EXPECT_TRUE(wait_until(north, [](const std::vector<Status>& v) {
      size_t i = 0;
      while (i < v.size() && !(v[i].strokes[1] >= 1 && v[i].inks[1] == '5')) i++;
      for (; i < v.size(); ++i)
        if (v[i].strokes[1] == 0) return true;
      return false;
    })) << read_all(north.log);
    // North's circle reaches West; North's ping is shown by the host and by West.
    EXPECT_TRUE(wait_until(west, [](const std::vector<Status>& v) {
      return any(v, [](const Status& s) { return s.strokes[2] >= 1 && s.inks[2] == '6'; });
    })) << read_all(west.log);
    for (const Program* p : {&host, &west})
      EXPECT_TRUE(wait_until(*p, [](const std::vector<Status>& v) {
        return any(v, [](const Status& s) { return s.pings[2] >= 1; });
      })) << p->name << "\n" << read_all(p->log);
    // North itself comes to show its ping under its own seat once its seatless first ping faded.
    EXPECT_TRUE(wait_until(north, [](const std::vector<Status>& v) {
      return any(v, [](const Status& s) { return s.pings[2] >= 1 && s.pings[4] == 0; });
    })) << read_all(north.log);
  }
  // The host never held a guest's stroke under its own seat; nobody saw a seatless ping. North pings
  // from its first frame, before the host's seat reaches it: that ping is its own, shown as seatless
  // until it fades, so North's reports count from its first one with its own seat's ping alone.
  for (const Program* p : {&host, &west, &north}) {
    if (p->pid <= 0) continue;
    bool seated = p != &north;
    for (const Status& s : statuses(read_all(p->log))) {
      if (p == &host) {
        EXPECT_LE(s.strokes[0], 1);
      }
      if (!seated) seated = s.pings[2] >= 1 && s.pings[4] == 0;
      if (seated) { EXPECT_EQ(s.pings[4], 0) << p->name; }
    }
    EXPECT_TRUE(seated) << p->name;
  }
  north.stop();
  west.stop();
  host.stop();
  // Under the address and undefined-behaviour sanitizers the programs report nothing either.
  for (const Program* p : {&host, &west, &north}) {
    const std::string log = read_all(p->log);
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
      EXPECT_EQ(log.find(report), std::string::npos) << p->name << "\n" << log;
  }
  const std::string host_log = read_all(host.log);
  EXPECT_NE(host_log.find("conn 1 joined as West"), std::string::npos) << host_log;
  if (guests > 1) {
    EXPECT_NE(host_log.find("conn 2 joined as North"), std::string::npos) << host_log;
  }
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace

TEST(TtToolsProcesses, HostAndOneGuestShareStrokesClearsAndPings) { run_room(1, 1); }

TEST(TtToolsProcesses, HostAndTwoGuestsRelayStrokesClearsAndPings) { run_room(2, 2); }
