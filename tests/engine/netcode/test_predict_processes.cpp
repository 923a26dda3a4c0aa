// Prediction and lag compensation against a server in a process of its own: the test runs itself
// again as a dedicated server (an owned body moved by its owner's input, lag-compensated targets)
// and joins it over loopback as a predicting client whose simulated network loses a fifth of the
// datagrams, delays them with jitter and reorders them, both ways. The client's view records lie
// about what it showed: most claim snapshots the server has not sent yet, some claim snapshots far
// behind the rewind window. Frames on both sides run at the tick rate, so the simulated delays in
// milliseconds are the ticks they stand for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "net_test_util.h"
#include "net_test_body.h"

extern char** environ;

namespace {

constexpr u32 kTargets = 8;
constexpr u32 kNoisyFrames = 540;  // frames of the client under the simulated faults
constexpr u32 kPushEvery = 120;    // server frames between pushes of the body the client cannot foresee
constexpr i32 kFuture = 30;        // ticks a lying view claims beyond what the client acknowledged
constexpr i32 kPast = 40;          // ticks a lying view claims behind it

u64 clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

// Frames at the tick rate: each waits for its slot; a process that fell far behind starts afresh.
struct Pace {
  timespec next{};
  Pace() { clock_gettime(CLOCK_MONOTONIC, &next); }
  void wait() {
    next.tv_nsec += 16666667;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const i64 behind = (i64)(now.tv_sec - next.tv_sec) * 1000000000 + (now.tv_nsec - next.tv_nsec);
    if (behind > 100000000) next = now;
    else if (behind < 0) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
};

// What each side registers: the owned body (predicted by its owner) and the targets.
struct Game {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* world = nullptr;
  i32 move_system = -1;
  Game() {
    NetComponentDesc* body = types.desc("PredBody", 0x9d01, "r", 1);
    body->lerp = net_test_lerp_body;
    body->delta = net_test_delta_body;
    body->add_scaled = net_test_add_scaled_body;
    NetGhostType* b = types.type("body", {body});
    NetComponentDesc* move = types.input("PredMove", 0x9d02, "ii", {0, 1});
    move->input_gather = net_test_gather_move;
    g_net_test_move = move;
    b->mask_mode = 2;
    b->input = move;
    NetComponentDesc* pos = types.desc("PpPos", 0x9d03, "rrr", 3);
    NetGhostType* t = types.type("target", {pos});
    t->positioned = 1;
    t->lag_compensated = 1;
    world = ecs_world_create();
  }
  ~Game() { ecs_world_destroy(world); }
  static void tick(void* user, EcsWorld* w) { ecs_system_enqueue(w, ((Game*)user)->move_system); }
  NetcodeDesc desc(u32 role) {
    NetcodeDesc d{};
    d.role = role;
    d.world = world;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585257ull;
    d.tick = tick;
    d.tick_user = this;
    d.server_desc.max_ghosts = 64;
    d.server_desc.max_connections = 2;
    d.server_desc.play_space[3] = d.server_desc.play_space[4] = d.server_desc.play_space[5] = 128.0f;
    d.client.min_input_delay = 1;
    return d;
  }
};

// What the server judged of the client's view records, tick by tick as it simulated them.
struct ViewCounts {
  u32 judged = 0, future = 0, future_substituted = 0, past = 0, past_clamped = 0, as_seen = 0, wrong = 0;
};

struct ServerRun {
  Game g;
  NetcodeRuntime* rt = nullptr;
  u64 body = 0, body_id = 0, move_id = 0, pos_id = 0;
  std::vector<u64> targets;
  ViewCounts views;

  u32 row() const {
    const NetcodeServer* s = rt->server;
    for (u32 r = 0; r < s->max_connections; ++r)
      if (s->connections[r].in_use && s->connections[r].admitted) return r;
    return NET_SERVER_NO_ROW;
  }
  // Each simulated tick: how the view the client claims for it is taken.
  static void on_tick(void* user, EcsWorld* w) {
    ServerRun* s = (ServerRun*)user;
    Game::tick(&s->g, w);
    s->judge();
  }
  void judge() {
    const NetcodeServer* s = rt->server;
    const u32 r = row();
    if (r == NET_SERVER_NO_ROW || !s->lag) return;
    const NetLagCompensation* lag = s->lag;
    const u32 t = s->input_tick;
    NetLagQuery q = net_lag_query(lag, r, t);
    if (q.outcome == NET_LAG_UNKNOWN) return;
    const NetLagView* v = net_tick_ring_find(lag->connections[r].views, t);
    if (!v) return;
    views.judged++;
    const u32 arrived = v->gather_tick ? v->gather_tick : t;
    // No claim rewinds behind the window (and the interpolation span shown) from its arrival.
    if (net_tick_diff(arrived, q.rewind_tick) > (i32)(lag->window + lag->longest_span)) views.wrong++;
    const bool future = v->gather_tick && net_tick_diff(v->shown_tick, v->gather_tick) > 0;
    const i32 depth = net_tick_diff(arrived, v->shown_tick) + net_tick_diff(t, v->input_tick);
    if (future) {
      views.future++;
      // Replaced by the default interpolation delay behind the gather at which it arrived.
      if (q.outcome == NET_LAG_SUBSTITUTED && q.shown_tick == v->gather_tick &&
          q.rewind_tick == net_tick_add(v->gather_tick, -2))
        views.future_substituted++;
      else if (q.outcome != NET_LAG_CLAMPED)  // a record that came very late is also clamped
        views.wrong++;
    } else if (depth > (i32)lag->window) {
      views.past++;
      if (q.outcome == NET_LAG_CLAMPED) views.past_clamped++;
      else views.wrong++;
    } else {
      views.as_seen += q.outcome == NET_LAG_AS_SEEN;
    }
  }
  void spawn_body() {
    const u32 r = row();
    if (body || r == NET_SERVER_NO_ROW) return;
    body = ecs_entity_new(g.world);
    NetGhost gh{0, 0, 0, r + 1};
    ecs_set(g.world, body, rt->server->ghost_id, &gh);
    f32 zero = 0.0f;
    i32 still[2] = {0, 0};
    ecs_set(g.world, body, body_id, &zero);
    ecs_set(g.world, body, move_id, still);
  }
  f32 body_pos() const { return *(const f32*)ecs_get(g.world, body, body_id); }

  // Serves one client: writes its ticket, pushes its body now and then until the client says the
  // network is quiet, then, once the body stood still for 60 frames, writes what it simulated to
  // "server" and runs until the client left.
  int run(const std::string& dir) {
    net_test_enter_lane();
    NetcodeDesc d = g.desc(NETCODE_SERVER);
    d.server.bind_address = "127.0.0.1";
    d.tick = on_tick;
    d.tick_user = this;
    rt = netcode_init(&d);
    if (!rt || !rt->server->lag) return 2;
    g.move_system = ecs_system_define(g.world, net_test_move_and_count, kNetTestBodyTerms, 2, ECS_RUN_SINGLE, 0, "pp_move")->index;
    body_id = ecs_component_register(g.world, 4, 4, "PredBody");
    move_id = ecs_component_register(g.world, 8, 4, "PredMove");
    pos_id = ecs_component_register(g.world, 12, 4, "PpPos");
    for (u32 i = 0; i < kTargets; ++i) {
      u64 e = ecs_entity_new(g.world);
      NetGhost gh{0, 0, 0, 0};
      ecs_set(g.world, e, rt->server->ghost_id, &gh);
      f32 p[3] = {16.0f + 10.0f * (f32)i, 64.0f, 64.0f};
      ecs_set(g.world, e, pos_id, p);
      targets.push_back(e);
    }
    for (u32 f = 0; f < 1000 && netcode_state(rt) != 2; ++f) netcode_frame(rt, 1.0f / 60.0f);
    if (netcode_state(rt) != 2) return 3;
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 21;
    u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
    char hex[2 * NETCODE_TICKET_MAX + 1];
    netcode_hex_encode(ticket, n, hex, sizeof hex);
    const std::string path = dir + "/ticket", tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, hex, 2 * n) != (ssize_t)(2 * n)) return 4;
    close(fd);
    rename(tmp.c_str(), path.c_str());
    bool quiet = false, reported = false, joined = false;
    u32 frame = 0, still = 0;
    f32 last = 0.0f;
    Pace pace;
    const u64 start = clock_ms();
    while (clock_ms() - start < 90000) {
      spawn_body();
      if (body && ++frame % kPushEvery == 0 && !quiet) {
        f32* x = (f32*)ecs_get(g.world, body, body_id);
        *x += 20.0f;
        ecs_modified(g.world, body, body_id);
      }
      for (u32 i = 0; i < kTargets; ++i) {
        f32* p = (f32*)ecs_get(g.world, targets[i], pos_id);
        p[1] = 64.0f + 8.0f * sinf((f32)frame * 0.05f + (f32)i);
        ecs_modified(g.world, targets[i], pos_id);
      }
      netcode_frame(rt, 1.0f / 60.0f);
      joined |= rt->connection_count > 0;
      if (joined && rt->connection_count == 0) break;  // the client left
      if (!quiet) quiet = access((dir + "/quiet").c_str(), F_OK) == 0;
      if (quiet && !reported && body) {
        still = body_pos() == last ? still + 1 : 0;
        last = body_pos();
        if (still == 60) {
          reported = true;
          char text[256];
          u32 bits;
          f32 x = body_pos();
          memcpy(&bits, &x, 4);
          int len = snprintf(text, sizeof text, "%u %llu %u %u %u %u %u %u %u", bits, (unsigned long long)g_net_test_server_jumps,
                             views.judged, views.future, views.future_substituted, views.past, views.past_clamped,
                             views.as_seen, views.wrong);
          fd = open((dir + "/server.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (fd < 0 || write(fd, text, (size_t)len) != len) return 4;
          close(fd);
          rename((dir + "/server.tmp").c_str(), (dir + "/server").c_str());
        }
      }
      pace.wait();
    }
    fprintf(stderr, "server: %u frames, reported %d, connections %u\n", frame, reported, rt->connection_count);
    const int rc = reported && rt->connection_count == 0 ? 0 : 5;
    netcode_close(rt);
    return rc;
  }
};

// The client: the test's own process.
struct ClientRun {
  Game g;
  NetcodeRuntime* rt = nullptr;
  u64 jumps = 0;
  ~ClientRun() {
    if (rt) netcode_close(rt);
  }
  const GhostMirrorEntry* owned() const {
    const NetcodeClient* c = rt ? rt->client : nullptr;
    if (!c) return nullptr;
    for (u32 i = 1; i <= c->max_ghosts; ++i)
      if (c->mirror[i].in_use && c->mirror[i].owned && c->mirror[i].entity) return &c->mirror[i];
    return nullptr;
  }
  const NetPredictEntry* entry() const {
    const GhostMirrorEntry* m = owned();
    return m && m->prediction ? &net_predict_of(rt->client)->entries[m->prediction - 1] : nullptr;
  }
  f32 pos() const {
    const GhostMirrorEntry* m = owned();
    return *(const f32*)ecs_get(g.world, m->entity, rt->client->ghost_types[m->type].component_ids[0]);
  }
  // One frame; the player writes its input during its own simulation. Afterwards every view record
  // kept for the next command packets is made a lie: two ticks in three claim a snapshot kFuture
  // ticks newer than the one acknowledged, the third one kPast ticks older (the record of the
  // newest command tick goes out once as it was sampled, its later copies lie).
  void frame(i32 dx, i32 jump) {
    netcode_begin_frame(rt, 1.0f / 60.0f);
    netcode_run_list(rt, 0, 0, 1);
    const GhostMirrorEntry* m = owned();
    if (m && m->prediction) {
      const u64 input_id = rt->client->ghost_types[m->type].input_id;
      if (ecs_get(g.world, m->entity, input_id)) {
        i32 input[2] = {dx, jump};
        ecs_set(g.world, m->entity, input_id, input);
        jumps += (u32)jump;
      }
    }
    netcode_update(rt);
    netcode_run_list(rt, 1, 0, 1);
    NetcodeClient* c = rt->client;
    if (!c || !c->view_ring) return;
    for (u32 i = 0; i < NET_CLIENT_VIEW_RING; ++i) {
      NetClientView* v = &c->view_ring[i];
      if (v->tick == 0 || v->ack_tick == 0 || v->spare) continue;
      const i32 by = v->tick % 3 ? kFuture : -kPast;
      v->ack_tick = net_tick_add(v->ack_tick, by);
      v->interp_tick = net_tick_add(v->interp_tick, by);
      v->spare = 1;
    }
  }
};

std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return self;
}

pid_t spawn_server(const std::string& dir, const char* test) {
  std::string exe = self_path();
  std::string filter = std::string("--gtest_filter=NetPredictProcesses.") + test;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "QX_PREDICT_SERVER_DIR=", 22) != 0) env_text.emplace_back(*e);
  env_text.push_back("QX_PREDICT_SERVER_DIR=" + dir);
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

std::string read_text(const std::string& path) {
  char text[512] = {};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::string(text, (size_t)n) : std::string();
}

}  // namespace

// The three faults share one run. Under loss, jitter and reordering the body the player sees stays
// within the fading correction of its simulation whenever the server pushes it, and once the
// network is quiet it comes to rest where the server's body is, no correction left running.
// Commands that arrive late or twice (each packet repeats the last inputs, the jumps as running
// totals) give the server's simulation each jump exactly once. Every view record claiming a
// snapshot the server had not gathered when it arrived is substituted, every one deeper than the
// window is clamped to it, and no judged rewind reaches behind the window.
TEST(NetPredictProcesses, AClientOfAServerProcessThroughLossJitterAndReordering) {
  if (const char* dir = getenv("QX_PREDICT_SERVER_DIR")) {
    ServerRun s;
    const int rc = s.run(dir);
    fflush(stderr);
    _exit(rc);
  }
  char dir_text[] = "/tmp/qx_predict_procXXXXXX";
  ASSERT_NE(mkdtemp(dir_text), nullptr);
  const std::string dir = dir_text;
  pid_t server = spawn_server(dir, "AClientOfAServerProcessThroughLossJitterAndReordering");
  ASSERT_GT(server, 0);
  const u64 deadline = clock_ms() + 120000;
  [&] {
    net_test_enter_lane();
    const std::string ticket = dir + "/ticket";
    while (access(ticket.c_str(), R_OK) != 0 && clock_ms() < deadline) poll(nullptr, 0, 5);
    ClientRun c;
    std::string at = "@" + ticket;
    char prog[] = "probe", join[] = "--join";
    char* argv[] = {prog, join, at.data(), nullptr};
    NetcodeRoleOptions o;
    ASSERT_TRUE(netcode_parse_role_options(3, argv, &o, &c.g.heap.alloc));
    ASSERT_EQ(o.role, (u32)NETCODE_CLIENT);
    NetcodeDesc d = c.g.desc(NETCODE_CLIENT);
    d.client.ticket = o.ticket;
    d.client.ticket_len = o.ticket_len;
    d.client.network_sim = 1;
    c.rt = netcode_init(&d);
    c.g.heap.alloc.free(c.g.heap.alloc.ctx, o.ticket);
    ASSERT_NE(c.rt, nullptr);
    c.g.move_system = ecs_system_define(c.g.world, net_test_move_bodies, kNetTestBodyTerms, 2, ECS_RUN_SINGLE, 0, "pp_move")->index;
    Pace pace;
    // Joined, with the owned body predicted, on a quiet network.
    while (clock_ms() < deadline && !(c.entry() && c.rt->client->last_predicted_tick)) {
      c.frame(0, 0);
      pace.wait();
    }
    ASSERT_NE(c.entry(), nullptr) << "the owned body is never predicted";
    // loss20, jitter and reorder at once, both ways.
    const u32 loss20 = 6, jitter = 9, reorder = 10;
    NetSim sim = net_sim_profile(loss20);
    const NetSim j = net_sim_profile(jitter), o2 = net_sim_profile(reorder);
    for (NetSimDirection* dir_sim : {&sim.up, &sim.down}) {
      const NetSimDirection& jd = dir_sim == &sim.up ? j.up : j.down;
      const NetSimDirection& rd = dir_sim == &sim.up ? o2.up : o2.down;
      dir_sim->lag = jd.lag;
      dir_sim->jitter = jd.jitter;
      dir_sim->reorder = rd.reorder;
      dir_sim->reorder_delay = rd.reorder_delay;
    }
    ASSERT_EQ(strcmp(net_sim_profile_name(loss20), "loss20"), 0);
    ASSERT_GT(sim.up.jitter, 0u);
    ASSERT_GT(sim.down.reorder, 0u);
    ASSERT_TRUE(netcode_set_sim(c.rt, NETCODE_NONE, &sim));
    const u32 offset = c.rt->client->ghost_types[c.owned()->type].storage_offsets[0];
    u32 corrected = 0, checked = 0;
    for (u32 i = 0; i < kNoisyFrames; ++i) {
      c.frame((i / 40) % 2 ? -1 : 1, i % 9 == 0 ? 1 : 0);
      pace.wait();
      // What the player sees is the simulated state plus at most a tick's blend and what is left
      // of the running correction.
      const NetPredictEntry* e = c.entry();
      if (!e) continue;
      const u8* now = net_predict_saved(net_predict_of(c.rt->client), e, e->state_tick);
      if (!now) continue;
      f32 sim_x, left = 0.0f;
      memcpy(&sim_x, now + offset, 4);
      if (e->correction_active) {
        memcpy(&left, e->correction + offset, 4);
        left = fabsf(left) * net_predict_correction_factor(0.0f, e->correction_timer - 1.0f / 60.0f);
      }
      EXPECT_LE(fabsf(c.pos() - sim_x), 1.0f + left + 0.05f) << i;
      corrected += e->correction_active;
      checked++;
    }
    const NetSimStats* up = &c.rt->sim_state->stats[0];
    EXPECT_GT(up->lost, 0u);
    EXPECT_GT(up->reordered, 0u);
    NetSim quiet{};
    ASSERT_TRUE(netcode_set_sim(c.rt, NETCODE_NONE, &quiet));
    int fd = open((dir + "/quiet").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The server says where its body stands once it stood still; the shown body comes to rest there.
    std::string report;
    while (clock_ms() < deadline && (report = read_text(dir + "/server")).empty()) {
      c.frame(0, 0);
      pace.wait();
    }
    u32 bits = 0;
    unsigned long long server_jumps = 0;
    ViewCounts v;
    ASSERT_EQ(sscanf(report.c_str(), "%u %llu %u %u %u %u %u %u %u", &bits, &server_jumps, &v.judged, &v.future,
                     &v.future_substituted, &v.past, &v.past_clamped, &v.as_seen, &v.wrong),
              9)
        << report;
    f32 server_x;
    memcpy(&server_x, &bits, 4);
    for (u32 i = 0; i < 600 && (c.pos() != server_x || c.entry()->correction_active); ++i) {
      c.frame(0, 0);
      pace.wait();
    }
    EXPECT_EQ(c.pos(), server_x);
    EXPECT_EQ(c.entry()->correction_active, 0u);
    EXPECT_GT(net_predict_of(c.rt->client)->stats[NET_PREDICT_MISPREDICTIONS], 0u);
    EXPECT_GT(corrected, 0u);
    EXPECT_GT(checked, kNoisyFrames / 2);
    // Each jump once.
    EXPECT_GT(c.jumps, 40u);
    EXPECT_EQ(server_jumps, c.jumps);
    // The lying views.
    fprintf(stderr, "views: %u judged, %u future (%u substituted), %u past (%u clamped), %u as seen\n", v.judged,
            v.future, v.future_substituted, v.past, v.past_clamped, v.as_seen);
    EXPECT_EQ(v.wrong, 0u);
    EXPECT_GT(v.future_substituted, kNoisyFrames / 6);
    EXPECT_GT(v.past_clamped, kNoisyFrames / 12);
  }();
  EXPECT_EQ(wait_child(server, deadline), 0);
  for (const char* f : {"/ticket", "/quiet", "/server"}) unlink((dir + f).c_str());
  rmdir(dir_text);
}
