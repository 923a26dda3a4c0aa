// Rooms through the stand-in room service (tests/tabletop/rooms/room_service.py) on 127.0.0.1: the
// time from a guest's join to playing (its netcode running and the host counting it), direct and
// relayed through coturn (--relay-only), the signalling lines host and guest send per join, the
// bytes per second of a guest's play on each path, and how many guests one room takes (its peer
// slots). Goals: a join under 2 s direct and 3 s relayed with no loss; 8 guests per room.
// The stand-in's own capacity is no product figure. Prints the load (uptime) with the figures.
#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_runtime.h"
#include "os/core/os_thread_context.h"
#include "os/http/os_websocket.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tt_net.h"

#include "qx_source_dir.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Service {
  FILE* pipe = nullptr;
  int port = 0;
  pid_t pid = 0;
  Service() {
    const std::string cmd = std::string("exec /usr/bin/python3 ") + qx_source_dir() +
                            "/tests/tabletop/rooms/room_service.py --port 0 & echo $!";
    pipe = popen(cmd.c_str(), "r");
    char line[128];
    if (pipe && fgets(line, sizeof line, pipe)) pid = atoi(line);
    if (pipe && fgets(line, sizeof line, pipe)) sscanf(line, "listening %d", &port);
  }
  ~Service() {
    if (pid > 0) kill(pid, SIGTERM);
    if (pipe) pclose(pipe);
  }
};

struct Coturn {
  pid_t pid = -1;
  Coturn() {
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=3478", "--min-port=49160", "--max-port=49199",
                                     "--use-auth-secret", "--static-auth-secret=pellimore-test-turn-secret",
                                     "--realm=pellimore.test", "--allow-loopback-peers", "--no-dtls", "--no-tls",
                                     "--no-cli", "--log-file=/dev/null", "--no-stdout-log",
                                     "--pidfile=/tmp/bench_tt_rooms_coturn_" + std::to_string(getpid()) + ".pid"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    fflush(stdout);  // the child's freopen would write our buffered lines again
    pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(300000);  // coturn opens its listener before serving; allocations are retried anyway
  }
  ~Coturn() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One player: its options, its netcode record, and the signalling lines it sent.
struct Game {
  std::vector<std::string> text;
  std::vector<char*> argv;
  TtNet net{};
  u32 lines = 0;
  explicit Game(std::vector<std::string> args) : text(std::move(args)) {
    text.insert(text.begin(), "pellimore");
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
    tt_net_parse_options(&net, (i32)text.size(), argv.data());
    TtRooms* r = tt_rooms_of(&net);
    r->send = count_send;
    r->send_user = this;
  }
  ~Game() {
    tt_rooms_close(&net);
    tt_net_release(&net);
  }
  static bool count_send(void* user, const char* text, u32 length) {
    Game* g = (Game*)user;
    TtRooms* r = tt_rooms_of(&g->net);
    if (!r->socket || os_ws_state(r->socket) != WS_STATE_OPEN) return false;
    ++g->lines;
    return os_ws_send_text(r->socket, text, length);
  }
  void frame() {
    tt_rooms_update(&net);
    tt_rooms_restore(&net, nullptr);
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, 1.0f / 60.0f, true);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, 1.0f / 60.0f, true);
  }
  bool playing() const { return net.runtime && netcode_state(net.runtime) == NETCODE_RUNNING; }
};

std::vector<std::string> with(std::vector<std::string> a, bool relay) {
  if (relay) a.push_back("--relay-only");
  return a;
}

std::unique_ptr<Game> start_host(const std::string& url, bool relay, u32 port) {
  auto host = std::make_unique<Game>(with({"--rooms-url", url, "--host-room", "--stun-host", "127.0.0.1",
                                           "--turn-host", "127.0.0.1", "--port", std::to_string(port)},
                                          relay));
  for (u32 i = 0; i < 5000 && !(host->net.runtime && host->net.room_code.len == 8); ++i) {
    host->frame();
    usleep(1000);
  }
  return host->net.room_code.len == 8 ? std::move(host) : nullptr;
}

struct Join {
  u32 path = 0;  // the guest's ICE path once playing
  double seconds = -1;
  u32 lines = 0;
  double sent_per_s = 0, received_per_s = 0;
};

// One guest joins a fresh room: the time to playing, the lines sent by both sides meanwhile, then
// two seconds of play at 60 frames a second for the guest's byte rates.
Join join_once(const std::string& url, bool relay, u32 port) {
  Join out;
  std::unique_ptr<Game> host = start_host(url, relay, port);
  if (!host) return out;
  const u32 host_lines = host->lines;
  const double t0 = now_s();
  Game guest(with({"--rooms-url", url, "--room", host->net.room_code.value}, relay));
  for (u32 i = 0; i < 40000 && !(guest.playing() && host->net.runtime->connection_count >= 2); ++i) {
    host->frame();
    guest.frame();
    usleep(200);
  }
  if (!guest.playing()) return out;
  out.seconds = now_s() - t0;
  out.lines = guest.lines + host->lines - host_lines;
  IcePeerInfo info{};
  for (u32 i = 0; i < 2000 && !netcode_ice_peer_info(guest.net.runtime, NETCODE_NONE, &info); ++i) {
    host->frame();
    guest.frame();
    usleep(500);
  }
  out.path = info.path;
  NetcodeStats a{}, b{};
  netcode_stats(&a, guest.net.runtime);
  const double p0 = now_s();
  for (u32 i = 0; i < 120; ++i) {
    const double next = p0 + (i + 1) / 60.0;
    host->frame();
    guest.frame();
    const double wait = next - now_s();
    if (wait > 0) usleep((useconds_t)(wait * 1e6));
  }
  netcode_stats(&b, guest.net.runtime);
  const double span = now_s() - p0;
  out.sent_per_s = (double)(b.session.counters[2] - a.session.counters[2]) / span;
  out.received_per_s = (double)((b.recv_unreliable_bytes + b.recv_field_bytes) -
                                (a.recv_unreliable_bytes + a.recv_field_bytes)) /
                       span;
  return out;
}

void report(const char* name, std::vector<Join>& runs, double goal, u32 path) {
  std::vector<double> t;
  u32 lines = 0, other_path = 0;
  double sent = 0, received = 0;
  for (const Join& j : runs)
    if (j.seconds >= 0) {
      t.push_back(j.seconds);
      other_path += j.path != path;
      lines = std::max(lines, j.lines);
      sent += j.sent_per_s;
      received += j.received_per_s;
    }
  if (t.empty()) {
    printf("%-8s no join succeeded\n", name);
    return;
  }
  std::sort(t.begin(), t.end());
  printf("%-8s join to playing: median %.3f s, range %.3f..%.3f s over %zu of %zu joins (goal < %.0f s: %s)\n", name,
         t[t.size() / 2], t.front(), t.back(), t.size(), runs.size(), goal, t.back() < goal ? "met" : "missed");
  printf("%-8s joins on another ICE path than %s: %u\n", name, path == ICE_PATH_TURN_UDP ? "TURN over UDP" : "direct",
         other_path);
  printf("%-8s signalling lines per join (host and guest sent): %u\n", name, lines);
  printf("%-8s guest bytes per second: %.0f QUIC sent, %.0f payload received\n", name, sent / (double)t.size(),
         received / (double)t.size());
}

}  // namespace

int main() {
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  {
    FILE* up = popen("uptime", "r");
    char line[256];
    if (up && fgets(line, sizeof line, up)) printf("uptime:%s", line);
    if (up) pclose(up);
  }
  Service service;
  if (service.port <= 0) {
    printf("room_service.py did not start\n");
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  const u32 base_port = 20000 + (u32)getpid() % 20000;
  const u32 runs = 5;
  std::vector<Join> direct;
  for (u32 i = 0; i < runs; ++i) direct.push_back(join_once(url, false, base_port + i));
  report("direct", direct, 2, ICE_PATH_DIRECT);
  if (access("/usr/bin/turnserver", X_OK) == 0) {
    Coturn turn;
    std::vector<Join> relayed;
    for (u32 i = 0; i < runs; ++i) relayed.push_back(join_once(url, true, base_port + 10 + i));
    report("relayed", relayed, 3, ICE_PATH_TURN_UDP);
  } else {
    printf("relayed  coturn is not installed (package coturn)\n");
  }
  // Players per room: nine guests ask to join one host; the room holds eight players, the host
  // among them.
  std::unique_ptr<Game> host = start_host(url, false, base_port + 20);
  if (host) {
    std::vector<std::unique_ptr<Game>> guests;
    for (u32 i = 0; i < 9; ++i)
      guests.push_back(std::make_unique<Game>(std::vector<std::string>{"--rooms-url", url, "--room",
                                                                         host->net.room_code.value}));
    const double t0 = now_s();
    u32 playing = 0;
    for (u32 i = 0; i < 60000 && playing < 8 && now_s() - t0 < 20; ++i) {
      host->frame();
      playing = 0;
      for (auto& g : guests) {
        g->frame();
        playing += g->playing();
      }
      usleep(200);
    }
    // A little longer for a ninth that should never come in.
    for (u32 i = 0; i < 300; ++i) {
      host->frame();
      playing = 0;
      for (auto& g : guests) {
        g->frame();
        playing += g->playing();
      }
      usleep(1000);
    }
    printf("room     %u players in one room (the host and %u of 9 guests) after %.2f s (goal: 8, the peer slots)\n",
           playing + 1, playing, now_s() - t0);
  }
  return 0;
}
