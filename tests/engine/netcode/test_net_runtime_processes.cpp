// The runtime's roles as processes of their own: the test runs itself again as a dedicated server,
// as a host whose own player joins through the in-process loopback network, and as clients that
// join the server with "--join @<ticket file>", one over QUIC and one over the qx/1 UDP carrier,
// all on the real loopback network. The server's ghosts move, die and are born again
// while the clients join, then stand still; each client's mirror must then equal them. The server
// sees both connections join and leave as entities. Further runs: clients and a server killed with
// SIGKILL, and, inside network namespaces the tests make, nftables dropping a client's QUIC (the
// WebSocket fall-back and the move back) or a share of the server's UDP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/netcode/net_runtime.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "net_test_util.h"

extern char** environ;

namespace {

constexpr u32 kGhosts = 300;
constexpr u32 kStill = 7777;    // the second word of every ghost once they stand still
constexpr u32 kMoveTicks = 90;  // ticks of movement after both clients joined

u64 clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

struct Proc {
  NetTestTypes types;
  NetComponentDesc* pos;
  CountingHeap heap;
  Proc() {
    pos = types.desc("RtPos", 0x9101, "iii", 3);
    types.type("piece", {pos});
  }
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585254ull;
    d.server_desc.max_ghosts = 1024;
    d.server_desc.max_connections = 8;
    return d;
  }
};

// The server: writes one ticket file per client, moves its ghosts until both clients joined and
// kMoveTicks more ticks ran (every tenth ghost dies and a new one is born each 15 ticks), then
// holds them still until both clients left.
struct ServerRun {
  Proc p;
  EcsWorld* w = nullptr;
  NetcodeRuntime* rt = nullptr;
  u64 pos_id = 0, ghost_id = 0;
  std::vector<u64> ghosts;
  u32 tick = 0, both_at = 0;
  u32 joined_seen = 0, left_seen = 0, most = 0, expected = 2;
  std::set<u64> joined_entities, left_entities;
  // Faults: every connection gets a ghost it owns (first word 1000 + slot); once the connection of
  // client 1 left, the file "left" says whether its ghost went with it.
  bool fault = false, reported = false;
  std::string dir;
  u64 owned[8] = {};
  u64 first_entity = 0;
  u32 first_slot = 0;

  void set(u64 e, u32 i, bool still) {
    u32 v[3] = {i, still ? kStill : tick, still ? i + 5 : i * 3 + tick};
    ecs_set(w, e, pos_id, v);
  }
  u64 spawn(u32 i) {
    u64 e = ecs_entity_new(w);
    NetGhost g{0, 0, 0, 0};
    ecs_set(w, e, ghost_id, &g);
    set(e, i, false);
    return e;
  }
  static void on_tick(void* user, EcsWorld*) { ((ServerRun*)user)->step(); }
  void step() {
    tick++;
    for (u32 k = 0; k < rt->max_connections; ++k) {
      u64 e = rt->slot_entity[k];
      if (e && ecs_get(w, e, rt->ids.joined) && joined_entities.insert(e).second) {
        joined_seen++;
        if (fault && k < 8) {
          owned[k] = ecs_entity_new(w);
          NetGhost g{0, 0, 0, k + 1};
          ecs_set(w, owned[k], ghost_id, &g);
          u32 v[3] = {1000 + k, kStill, 1005 + k};
          ecs_set(w, owned[k], pos_id, v);
          if (rt->slot_client[k] == 1) {  // the client that will be killed
            first_entity = e;
            first_slot = k;
          }
        }
      }
    }
    for (u64 e : joined_entities)
      if (ecs_is_alive(w, e) && ecs_get(w, e, rt->ids.left) && left_entities.insert(e).second) left_seen++;
    if (fault && !reported && first_entity && left_entities.count(first_entity)) {
      reported = true;
      const bool gone = !ecs_is_alive(w, owned[first_slot]);
      std::string text = gone && rt->connection_count == 1 ? "ok" : "kept";
      // Written whole under another name first: the test reads it as soon as the name appears.
      const std::string tmp = dir + "/left.tmp";
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0 && write(fd, text.data(), text.size()) < 0) text.clear();
      if (fd >= 0) close(fd);
      rename(tmp.c_str(), (dir + "/left").c_str());
    }
    if (rt->connection_count > most) most = rt->connection_count;
    if (!both_at && most >= expected) both_at = tick;
    bool still = both_at && tick > both_at + kMoveTicks;
    for (u32 i = 0; i < kGhosts; ++i) {
      if (!still && i % 10 == 0 && tick % 15 == 0) {
        ecs_entity_destroy(w, ghosts[i]);
        ghosts[i] = spawn(i);
      }
      set(ghosts[i], i, still);
    }
  }
  int run(const std::string& dir_path, u32 clients, u16 websocket_port) {
    net_test_enter_lane();
    dir = dir_path;
    expected = clients;
    w = ecs_world_create();
    NetcodeDesc d = p.desc(NETCODE_SERVER, w);
    d.server.bind_address = "127.0.0.1";
    d.server.websocket_port = websocket_port;
    d.tick = on_tick;
    d.tick_user = this;
    rt = netcode_init(&d);
    if (!rt) return 2;
    pos_id = ecs_component_register(w, 12, 4, "RtPos");
    ghost_id = rt->server->ghost_id;
    for (u32 i = 0; i < kGhosts; ++i) ghosts.push_back(spawn(i));
    for (u32 f = 0; f < 1000 && netcode_state(rt) != 2; ++f) netcode_frame(rt, 1.0f / 60.0f);
    if (netcode_state(rt) != 2) return 3;
    for (u64 id = 1; id <= clients; ++id) {
      u8 ticket[NETCODE_TICKET_MAX];
      NetcodeTicketDesc td{};
      td.client_id = id;
      u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
      char hex[2 * NETCODE_TICKET_MAX + 1];
      netcode_hex_encode(ticket, n, hex, sizeof hex);
      std::string path = dir + "/c" + std::to_string(id) + ".ticket", tmp = path + ".tmp";
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || write(fd, hex, 2 * n) != (ssize_t)(2 * n)) return 4;
      close(fd);
      rename(tmp.c_str(), path.c_str());
    }
    std::string port = std::to_string(rt->udp_port);
    int fd = open((dir + "/port.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, port.data(), port.size()) != (ssize_t)port.size()) return 4;
    close(fd);
    rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
    // Frames at about 60 a second until both clients joined and left again.
    const u64 start = clock_ms();
    while (clock_ms() - start < 60000 && !(left_seen >= clients && rt->connection_count == 0)) {
      netcode_frame(rt, 1.0f / 60.0f);
      poll(nullptr, 0, 4);
    }
    fprintf(stderr, "server: %u joined, %u left, %u ticks\n", joined_seen, left_seen, tick);
    int rc = joined_seen == clients && left_seen == clients && rt->connection_count == 0 ? 0 : 5;
    netcode_close(rt);
    ecs_world_destroy(w);
    return rc;
  }
};

// A client: joins from its ticket file, waits until its mirror holds exactly the server's still
// ghosts for 30 frames in a row, then leaves. With `websocket_first` its QUIC is blocked at first:
// once it mirrors over the WebSocket it says so in the file "ws" and goes on until it mirrors over
// QUIC again (the block lifted).
// A `victim` says "ready<id>" once it mirrors and then runs until it is killed; a `survivor` says
// so too and runs on until its session ends (the server killed), which must be logged.
// A `lossy` client says "joined<id>" once its session runs (the loss starts then).
enum ClientMode : u32 { CLIENT_PLAIN, CLIENT_WEBSOCKET_FIRST, CLIENT_VICTIM, CLIENT_SURVIVOR, CLIENT_LOSSY };
int client_run(const std::string& dir, u32 id, u32 udp_carrier, u32 mode = CLIENT_PLAIN) {
  const bool websocket_first = mode == CLIENT_WEBSOCKET_FIRST;
  NetTestLog log;
  net_test_enter_lane();
  Proc p;
  std::string path = dir + "/c" + std::to_string(id) + ".ticket";
  for (u32 i = 0; i < 20000 && access(path.c_str(), R_OK) != 0; ++i) poll(nullptr, 0, 1);
  std::string at = "@" + path;
  char prog[] = "probe", join[] = "--join";
  char* argv[] = {prog, join, at.data(), nullptr};
  NetcodeRoleOptions o;
  if (!netcode_parse_role_options(3, argv, &o, &p.heap.alloc) || o.role != NETCODE_CLIENT) return 10;
  EcsWorld* w = ecs_world_create();
  NetcodeDesc d = p.desc(NETCODE_CLIENT, w);
  d.client.ticket = o.ticket;
  d.client.ticket_len = o.ticket_len;
  d.client.udp_carrier = udp_carrier;
  NetcodeRuntime* rt = netcode_init(&d);
  memset(o.ticket, 0, NETCODE_TICKET_MAX);
  p.heap.alloc.free(p.heap.alloc.ctx, o.ticket);
  if (!rt) return 11;
  auto matches = [&] {
    NetcodeClient* c = rt->client;
    if (!c || netcode_state(rt) != 2) return false;
    std::vector<u8> seen(kGhosts, 0);
    u32 count = 0;
    for (u32 g = 0; g <= c->max_ghosts; ++g) {
      const GhostMirrorEntry& m = c->mirror[g];
      if (!m.in_use) continue;
      if (!m.history) return false;
      const u32* s = m.history + (u64)m.history_head * c->ghost_types[0].W;
      if (s[0] >= 1000 && s[1] == kStill && s[2] == s[0] + 5) continue;  // a connection's own ghost
      if (s[0] >= kGhosts || seen[s[0]] || s[1] != kStill || s[2] != s[0] + 5) return false;
      seen[s[0]] = 1;
      count++;
    }
    return count == kGhosts;
  };
  u32 in_row = 0;
  u64 websocket_after = 0;
  bool said_joined = false;
  NetcodeStats st;
  const u64 start = clock_ms();
  while (clock_ms() - start < 40000 && in_row < 30 && netcode_state(rt) != 3) {
    netcode_frame(rt, 1.0f / 60.0f);
    netcode_stats(&st, rt);
    if (mode == CLIENT_LOSSY && !said_joined && netcode_state(rt) == 2) {
      said_joined = true;
      int jfd = open((dir + "/joined" + std::to_string(id)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (jfd >= 0) close(jfd);
    }
    bool same = matches();
    if (websocket_first && !websocket_after && same && st.carrier == (u32)NET_KIND_WEBSOCKET) {
      websocket_after = clock_ms() - start;
      int fd = open((dir + "/ws").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) close(fd);
    }
    const bool moved_back = websocket_after && st.carrier == (u32)NET_KIND_QUIC;
    in_row = same && (!websocket_first || moved_back) ? in_row + 1 : 0;
    if (in_row == 30 && (mode == CLIENT_VICTIM || mode == CLIENT_SURVIVOR)) {
      int fd = open((dir + "/ready" + std::to_string(id)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) close(fd);
      for (; mode == CLIENT_VICTIM;) {  // until killed
        netcode_frame(rt, 1.0f / 60.0f);
        poll(nullptr, 0, 4);
      }
      while (clock_ms() - start < 60000 && netcode_state(rt) != 3) {
        netcode_frame(rt, 1.0f / 60.0f);
        poll(nullptr, 0, 4);
      }
      fprintf(stderr, "client %u: state %u, '%s'\n", id, netcode_state(rt), rt->error_text ? rt->error_text : "");
      int rc = netcode_state(rt) == 3 && log.has("netcode: disconnected: error 266 by us 'idle timeout'") &&
                       rt->error_text && strcmp(rt->error_text, "idle timeout") == 0
                   ? 0
                   : 13;
      netcode_close(rt);
      ecs_world_destroy(w);
      return rc;
    }
    poll(nullptr, 0, 4);
  }
  netcode_stats(&st, rt);
  if (websocket_first) {
    fprintf(stderr, "client %u: on the WebSocket after %llu ms\n", id, (unsigned long long)websocket_after);
    if (websocket_after < 1500) in_row = 0;  // the fall-back waits for its delay
  }
  fprintf(stderr, "client %u: carrier %u, state %u, mirror %s\n", id, st.carrier, st.state,
          in_row >= 30 ? "equal" : "different");
  int rc = in_row >= 30 && st.carrier == (udp_carrier ? (u32)NET_KIND_UDP : (u32)NET_KIND_QUIC) ? 0 : 12;
  netcode_close(rt);
  ecs_world_destroy(w);
  return rc;
}

// A host: its own player joins its server world through the loopback network (the host also
// listens on UDP) and mirrors the server world's still ghosts.
int host_run() {
  net_test_enter_lane();
  Proc p;
  EcsWorld* pw = ecs_world_create();
  EcsWorld* sw = ecs_world_create();
  NetcodeDesc d = p.desc(NETCODE_HOST, pw);
  d.server_world = sw;
  d.server.bind_address = "127.0.0.1";
  NetcodeRuntime* rt = netcode_init(&d);
  if (!rt) return 30;
  u64 pos_id = ecs_component_register(sw, 12, 4, "RtPos");
  for (u32 i = 0; i < 50; ++i) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, 0};
    ecs_set(sw, e, rt->server->ghost_id, &g);
    u32 v[3] = {i, kStill, i + 5};
    ecs_set(sw, e, pos_id, v);
  }
  auto mirrored = [&] {
    NetcodeClient* c = rt->client;
    if (!c || netcode_state(rt) != 2) return false;
    u32 count = 0;
    for (u32 g = 0; g <= c->max_ghosts; ++g) {
      const GhostMirrorEntry& m = c->mirror[g];
      if (!m.in_use) continue;
      const u32* v = m.history ? m.history + (u64)m.history_head * c->ghost_types[0].W : nullptr;
      if (!v || v[1] != kStill || v[2] != v[0] + 5) return false;
      count++;
    }
    return count == 50;
  };
  const u64 start = clock_ms();
  while (clock_ms() - start < 40000 && !mirrored()) {
    netcode_frame(rt, 1.0f / 60.0f);
    poll(nullptr, 0, 4);
  }
  const u32 local = netcode_local_connection(rt);
  fprintf(stderr, "host: own player in slot %u, mirror %s\n", local, mirrored() ? "equal" : "different");
  int rc = mirrored() && local != NETCODE_NONE && rt->connection_count == 1 ? 0 : 31;
  netcode_close(rt);
  ecs_world_destroy(pw);
  ecs_world_destroy(sw);
  return rc;
}

std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return self;
}

pid_t spawn_role(const std::string& role, const std::string& dir, const std::string& test) {
  std::string exe = self_path();
  std::string filter = "--gtest_filter=NetRuntimeProcesses." + test;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)  // this process's own role is not passed on
    if (strncmp(*e, "QX_NETCODE_ROLE=", 16) != 0 && strncmp(*e, "QX_NETCODE_DIR=", 15) != 0) env_text.emplace_back(*e);
  env_text.push_back("QX_NETCODE_ROLE=" + role);
  env_text.push_back("QX_NETCODE_DIR=" + dir);
  std::vector<char*> env;
  for (std::string& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

// The exit status of a child, killed after the deadline.
int wait_child(pid_t pid, u64 deadline_ms) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    if (clock_ms() > deadline_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return 101;
    }
    poll(nullptr, 0, 10);
  }
}

int sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

bool wait_file(const std::string& path, u64 deadline_ms) {
  while (access(path.c_str(), F_OK) != 0) {
    if (clock_ms() > deadline_ms) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

void remove_dir(const std::string& dir) {
  for (const char* f : {"/c1.ticket", "/c2.ticket", "/port", "/ws", "/ready1", "/ready2", "/left", "/left.tmp", "/joined1"})
    unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

// Inside a network namespace of its own: a server with a WebSocket listener and a client whose
// QUIC an nftables rule drops; the rule goes once the client mirrors over the WebSocket.
void websocket_run_inside() {
  char dir_text[] = "/tmp/qx_netcode_wsXXXXXX";
  ASSERT_NE(mkdtemp(dir_text), nullptr);
  std::string dir = dir_text;
  const char* test = "AClientFallsBackToTheWebSocketAndMovesBackToQuic";
  pid_t server = spawn_role("ws-server", dir, test);
  ASSERT_GT(server, 0);
  const u64 deadline = clock_ms() + 90000;
  ASSERT_TRUE(wait_file(dir + "/port", deadline));
  char port[16] = {};
  int fd = open((dir + "/port").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GT(read(fd, port, sizeof port - 1), 0);
  close(fd);
  ASSERT_EQ(sh("nft add table inet qxnetcode"), 0);
  ASSERT_EQ(sh("nft 'add chain inet qxnetcode input { type filter hook input priority 0 ; }'"), 0);
  ASSERT_EQ(sh(std::string("nft add rule inet qxnetcode input udp dport ") + port + " drop"), 0);
  pid_t client = spawn_role("ws-client", dir, test);
  bool on_websocket = wait_file(dir + "/ws", deadline);
  EXPECT_TRUE(on_websocket);
  sh("nft delete table inet qxnetcode");  // QUIC gets through from now on
  EXPECT_EQ(client > 0 ? wait_child(client, deadline) : -1, 0);
  EXPECT_EQ(wait_child(server, deadline), 0);
  remove_dir(dir);
}

// Inside a network namespace of its own: a server and a client over QUIC; once the client joined,
// nftables drops 5 %, then 20 %, of the server's UDP both ways while the ghosts move; the client's
// mirror must still come to equal the ghosts once they stand still.
void loss_run_inside() {
  for (u32 percent : {5u, 20u}) {
    SCOPED_TRACE(percent);
    char dir_text[] = "/tmp/qx_netcode_lossXXXXXX";
    ASSERT_NE(mkdtemp(dir_text), nullptr);
    std::string dir = dir_text;
    const char* test = "ClientsConvergeThroughNftablesLoss";
    pid_t server = spawn_role("loss-server", dir, test);
    ASSERT_GT(server, 0);
    const u64 deadline = clock_ms() + 90000;
    ASSERT_TRUE(wait_file(dir + "/port", deadline));
    char port[16] = {};
    int fd = open((dir + "/port").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GT(read(fd, port, sizeof port - 1), 0);
    close(fd);
    pid_t client = spawn_role("lossy", dir, test);
    EXPECT_TRUE(wait_file(dir + "/joined1", deadline));
    // The loss starts once the client joined, while the ghosts still move.
    const std::string drop = " numgen random mod 100 lt " + std::to_string(percent) + " drop";
    ASSERT_EQ(sh("nft add table inet qxloss"), 0);
    ASSERT_EQ(sh("nft 'add chain inet qxloss input { type filter hook input priority 0 ; }'"), 0);
    ASSERT_EQ(sh(std::string("nft add rule inet qxloss input udp dport ") + port + drop), 0);
    ASSERT_EQ(sh(std::string("nft add rule inet qxloss input udp sport ") + port + drop), 0);
    EXPECT_EQ(client > 0 ? wait_child(client, deadline) : -1, 0);
    EXPECT_EQ(wait_child(server, deadline), 0);
    sh("nft delete table inet qxloss");
    remove_dir(dir);
  }
}

// The role of a child process, when this process is one; false otherwise.
bool run_role() {
  const char* role = getenv("QX_NETCODE_ROLE");
  if (!role) return false;
  std::string r = role, dir = getenv("QX_NETCODE_DIR") ? getenv("QX_NETCODE_DIR") : "";
  int rc = 1;
  if (r == "server") {
    ServerRun s;
    rc = s.run(dir, 2, 0);
  } else if (r == "quic") {
    rc = client_run(dir, 1, 0);
  } else if (r == "udp") {
    rc = client_run(dir, 2, 1);
  } else if (r == "host") {
    rc = host_run();
  } else if (r == "ws-server") {
    ServerRun s;
    rc = s.run(dir, 1, (u16)(20000 + getpid() % 20000));
  } else if (r == "ws-client") {
    rc = client_run(dir, 1, 0, CLIENT_WEBSOCKET_FIRST);
  } else if (r == "fault-server") {
    ServerRun s;
    s.fault = true;
    rc = s.run(dir, 2, 0);
  } else if (r == "victim") {
    rc = client_run(dir, 1, 0, CLIENT_VICTIM);
  } else if (r == "survivor") {
    rc = client_run(dir, 2, 0, CLIENT_SURVIVOR);
  } else if (r == "lossy") {
    rc = client_run(dir, 1, 0, CLIENT_LOSSY);
  } else if (r == "loss-server") {
    ServerRun s;
    rc = s.run(dir, 1, 0);
  } else if (r == "netns-loss") {
    net_test_enter_lane();
    loss_run_inside();
    rc = ::testing::Test::HasFailure() ? 20 : 0;
  } else if (r == "netns") {
    net_test_enter_lane();
    websocket_run_inside();
    rc = ::testing::Test::HasFailure() ? 20 : 0;
  }
  fflush(stderr);
  _exit(rc);  // the role ends the process: its parent reads the status
}

}  // namespace

TEST(NetRuntimeProcesses, AServerAHostAndTwoClientsInProcessesOfTheirOwn) {
  if (run_role()) return;
  char dir_text[] = "/tmp/qx_netcode_procXXXXXX";
  ASSERT_NE(mkdtemp(dir_text), nullptr);
  std::string dir = dir_text;
  const char* test = "AServerAHostAndTwoClientsInProcessesOfTheirOwn";
  pid_t server = spawn_role("server", dir, test);
  ASSERT_GT(server, 0);
  pid_t host = spawn_role("host", dir, test);
  pid_t quic = spawn_role("quic", dir, test);
  pid_t udp = spawn_role("udp", dir, test);
  const u64 deadline = clock_ms() + 90000;
  int host_rc = host > 0 ? wait_child(host, deadline) : -1;
  int quic_rc = quic > 0 ? wait_child(quic, deadline) : -1;
  int udp_rc = udp > 0 ? wait_child(udp, deadline) : -1;
  int server_rc = wait_child(server, deadline);
  EXPECT_EQ(host_rc, 0);
  EXPECT_EQ(quic_rc, 0);
  EXPECT_EQ(udp_rc, 0);
  EXPECT_EQ(server_rc, 0);
  remove_dir(dir);
}

// A client whose UDP an nftables rule drops in a network namespace falls back to the WebSocket
// after the fall-back delay, mirrors there, and moves back onto QUIC once the rule goes (needs
// root, iproute2 and nftables; the test runs itself again inside the namespace it made).
TEST(NetRuntimeProcesses, AClientFallsBackToTheWebSocketAndMovesBackToQuic) {
  if (run_role()) return;
  if (geteuid() != 0 || sh("command -v nft") != 0 || sh("command -v ip") != 0)
    GTEST_SKIP() << "needs root, iproute2 and nftables";
  const std::string ns = "qxnetcode" + std::to_string(getpid());
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  sh("ip -n " + ns + " link set lo up");
  const std::string command = "QX_NETCODE_ROLE=netns ip netns exec " + ns + " " + self_path() +
                              " --gtest_filter=NetRuntimeProcesses.AClientFallsBackToTheWebSocketAndMovesBackToQuic";
  const int rc = system(command.c_str());
  sh("ip netns del " + ns);
  EXPECT_EQ(rc, 0);
}

// Faults between processes: a client killed with SIGKILL leaves after the idle timeout and the
// ghost it owned goes with it; then the server is killed, and the other client's session ends
// with its reason logged (state 3).
TEST(NetRuntimeProcesses, AKilledClientLeavesAndAKilledServerEndsItsClients) {
  if (run_role()) return;
  char dir_text[] = "/tmp/qx_netcode_killXXXXXX";
  ASSERT_NE(mkdtemp(dir_text), nullptr);
  std::string dir = dir_text;
  const char* test = "AKilledClientLeavesAndAKilledServerEndsItsClients";
  pid_t server = spawn_role("fault-server", dir, test);
  ASSERT_GT(server, 0);
  pid_t victim = spawn_role("victim", dir, test);
  pid_t survivor = spawn_role("survivor", dir, test);
  const u64 deadline = clock_ms() + 90000;
  EXPECT_TRUE(wait_file(dir + "/ready1", deadline));
  EXPECT_TRUE(wait_file(dir + "/ready2", deadline));
  if (victim > 0) {
    kill(victim, SIGKILL);
    wait_child(victim, deadline);
  }
  EXPECT_TRUE(wait_file(dir + "/left", deadline));
  char text[8] = {};
  int fd = open((dir + "/left").c_str(), O_RDONLY);
  if (fd >= 0) {
    EXPECT_GT(read(fd, text, sizeof text - 1), 0);
    close(fd);
  }
  EXPECT_STREQ(text, "ok");  // the owned ghost was destroyed, the other connection stays
  kill(server, SIGKILL);
  wait_child(server, deadline);
  EXPECT_EQ(survivor > 0 ? wait_child(survivor, deadline) : -1, 0);
  remove_dir(dir);
}

// nftables in a network namespace of the test's own drops 5 %, then 20 %, of the server's UDP in
// both directions from the moment a client joined over QUIC: it still mirrors the server's ghosts
// once they stand still (needs root, iproute2 and nftables).
TEST(NetRuntimeProcesses, ClientsConvergeThroughNftablesLoss) {
  if (run_role()) return;
  if (geteuid() != 0 || sh("command -v nft") != 0 || sh("command -v ip") != 0)
    GTEST_SKIP() << "needs root, iproute2 and nftables";
  const std::string ns = "qxnetloss" + std::to_string(getpid());
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  sh("ip -n " + ns + " link set lo up");
  const std::string command = "QX_NETCODE_ROLE=netns-loss ip netns exec " + ns + " " + self_path() +
                              " --gtest_filter=NetRuntimeProcesses.ClientsConvergeThroughNftablesLoss";
  const int rc = system(command.c_str());
  sh("ip netns del " + ns);
  EXPECT_EQ(rc, 0);
}
