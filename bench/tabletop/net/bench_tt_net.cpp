// The shared table's cost, with a host and its guests in one process over UDP on 127.0.0.1:
// - the host's replication and a guest's apply per frame at 568 pieces (the stress scene's
//   composition) and at 1024 (the most a table shares); goal under 1 ms each on one lane;
// - bytes per second per guest at rest and while 20 dice roll, and the host's network CPU per
//   second, beside the naive form: the table's JSON document compressed with zstd level 3 every
//   100 ms (goal: at most 0.2x its bytes and 1.0x its CPU);
// - a dedicated server with 8 guests: its CPU per frame and the tables one machine can run at
//   60 Hz, one table per process.
// The host's network CPU is every net step of its frame: the socket passes, the server's gather
// and snapshots for both connections (the guest's and the host's own player's, which joins over
// the in-process loopback), the own player's client, the replication and the input pass; it is
// printed split by step. The naive form is timed twice: in a loop of 50 documents back to back
// (warm), and like ours, once every 100 ms in the same paced frames on the live table, at rest and
// while the dice roll, with its bytes sent to a loopback UDP socket in 1200-byte datagrams.
// Run: bench_tabletop_net (the figures are printed after the benchmark table).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/netcode/net_runtime.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_table_doc.h"

namespace {

ThreadContext* lane() {
  static LaneGroup group{};
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
  return &ctx;
}

u64 thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (u64)t.tv_sec * 1000000000ull + (u64)t.tv_nsec;
}

struct Table {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Table() {
    lane();
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    d.linear_damping = 0.12f;
    d.angular_damping = 0.35f;
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  ~Table() {
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
};

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  Args(std::initializer_list<const char*> a) {
    text.push_back("pellimore");
    for (const char* s : a) text.push_back(s);
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// One side: the game's record over its own table; frame() is the game's net steps in its order,
// with the host's replication and the guest's apply timed apart from the rest.
struct Side {
  Args args;
  TtNet net{};
  Table table;
  bool physics = false;
  u64 table_ns = 0, net_ns = 0;  // last frame: replicate/apply alone; every net step
  bool split = false;             // time the steps apart (a few more clock reads inside the frame)
  u64 step_ns[5] = {};            // with split, running totals: intake, input pass, replicate/apply, update, send
  explicit Side(Args a) : args(std::move(a)) { tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data()); }
  ~Side() { tt_net_release(&net); }
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    if (physics) ecs_rigidbody_step(table.w, dt);
    u64 a = thread_cpu_ns();
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    u64 a1 = split ? thread_cpu_ns() : 0;
    TtNetLocalInput local{};
    local.dt = dt;
    if (net.online && net.is_client) tt_net_client_input(&net, table.w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    u64 b = 0, c = 0;
    if (net.online && net.runtime && net.world) {
      if (net.is_client) {
        b = thread_cpu_ns();
        tt_net_apply_table(&net, table.w, &table.pieces, &table.meshes);
        c = thread_cpu_ns();
      } else {
        tt_net_track_connections(&net);
        tt_net_rpc_filter(&net);
        tt_net_apply_inputs(&net, table.w, &table.pieces, &table.meshes, dt);
        b = thread_cpu_ns();
        tt_net_replicate_table(&net, table.w, &table.pieces, dt);
        c = thread_cpu_ns();
      }
    }
    u64 d0 = split ? thread_cpu_ns() : 0;
    tt_net_sync_update(&net);
    u64 d1 = split ? thread_cpu_ns() : 0;
    tt_net_sync_send(&net, dt, true);
    u64 d2 = thread_cpu_ns();
    net_ns = d2 - a;
    table_ns = c - b;
    if (split) {
      step_ns[0] += a1 - a;
      step_ns[1] += (b ? b : d0) - a1;
      step_ns[2] += c - b;
      step_ns[3] += d1 - d0;
      step_ns[4] += d2 - d1;
    }
    tctx_reset_temp();
  }
};

std::string port_text(u32 salt) { return std::to_string(23000 + (getpid() * 7 + salt) % 19000); }

// The stress scene's pieces (200 coins, 208 cards, 60 dice, 100 chips) and, past 568, more chips.
// Every piece rests asleep where it was placed, as the stress scene's do, on the stress scene's table.
std::vector<u64> spawn_scene(Table* t, u32 count) {
  EcsWorld* w = t->w;
  TtMeshes* m = &t->meshes;
  std::vector<u64> dice;
  // The stress scene's table (its size and its slab and rim colliders): without it a rolled die
  // falls through where the table should be and keeps falling, with the pieces it knocked.
  TableStyle* style = tt_table_style(w);
  style->shape = 0;
  style->size = 3;
  style->width = 3;
  style->depth = 1.8f;
  tt_table_build(w, m, style, 1);
  u32 n = 0;
  for (i32 r = -5; r <= 4; ++r)
    for (i32 c = -10; c <= 9; ++c, ++n)
      tt_spawn_coin(w, m, v3{((f32)c + ((r & 1) ? 0.5f : 0.0f)) * 0.05f, 0.004f, (f32)r * 0.0433f}, 6, "Tile");
  for (u32 d = 0; d < 4; ++d)
    for (u32 k = 0; k < 52; ++k, ++n)
      tt_spawn_card(w, m,
                    v3{(f32)(k & 3) * 0.006f + (f32)(d & 1) * 0.14f + 0.78f, (f32)k * 0.00303f + 0.0019f,
                       (f32)(k >> 2) * 0.016f + (f32)(d >> 1) * 0.36f - 0.34f},
                    (k & 1) == 0, k, d);
  static const u32 kSides[6] = {4, 6, 8, 10, 12, 20};
  for (u32 k = 0; k < 60; ++k, ++n) {
    u32 j = k % 6;
    dice.push_back(tt_spawn_die(w, m, v3{-0.78f - (f32)j * 0.048f, 0.03f, (f32)(k / 6) * 0.082f - 0.4f}, kSides[j], j + 4,
                                "Stress Die"));
  }
  for (u32 k = 0; n < count; ++k, ++n)
    tt_spawn_chip(w, m, v3{(f32)(k % 40) * 0.04f - 0.8f, (f32)(k / 40 % 10) * 0.003434f + 0.0022f, 0.44f + (f32)(k / 400) * 0.05f},
                  (k / 10) % 5, "Stress Chip");
  EcsIter it;
  ecs_query_iter(&it, &t->pieces);
  std::vector<u64> all;
  while (ecs_iter_next(&it))
    for (i32 r = 0; r < it.count; ++r) all.push_back(it.entities[r]);
  for (u64 e : all) ecs_rigidbody_set_awake(w, e, 0);
  return dice;
}

// A host with `pieces` pieces and `guests` guests joined and mirroring every piece.
struct Room {
  std::string port;
  Side host;
  std::vector<Side*> guests;
  std::vector<u64> dice;
  Room(u32 pieces, u32 guests_wanted, bool dedicated, u32 salt)
      : port(port_text(salt)),
        host(dedicated ? Args{"--server", "--port", port.c_str(), "--bind", "127.0.0.1"}
                       : Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"}) {
    dice = spawn_scene(&host.table, pieces);
    host.physics = true;
    for (u32 g = 0; g < guests_wanted; ++g) {
      host.net.invite_len = 0;
      for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
      std::string invite = host.net.invite;
      Side* s = new Side(Args{"--join", invite.c_str(), "--name", "Bob"});
      guests.push_back(s);
      for (u32 i = 0; i < 3000 && s->net.mirror_count != host.net.piece_count; ++i) frame();
    }
  }
  ~Room() {
    for (Side* s : guests) delete s;
  }
  void frame() {
    host.frame();
    for (Side* s : guests) s->frame();
  }
  bool joined() {
    for (Side* s : guests)
      if (s->net.mirror_count != host.net.piece_count || s->net.mirror_count == 0) return false;
    return true;
  }
  void roll(u32 n) {
    for (u32 i = 0; i < n && i < dice.size(); ++i) tt_die_roll(host.table.w, dice[i]);
  }
  u64 host_bytes_out() {
    NetcodeStats st{};
    netcode_stats(&st, host.net.runtime);
    return st.host_bytes_out;
  }
};

std::map<u32, f64> g_replicate_ms, g_apply_ms;

void BM_ReplicateAndApply(benchmark::State& st) {
  const u32 pieces = (u32)st.range(0);
  Room room(pieces, 1, false, pieces);
  if (!room.joined()) {
    st.SkipWithError("the guest did not mirror the table");
    return;
  }
  Side& g = *room.guests[0];
  u64 rep = 0, app = 0, frames = 0;
  for (auto _ : st) {
    room.frame();
    rep += room.host.table_ns;
    app += g.table_ns;
    frames++;
    st.SetIterationTime((f64)room.host.table_ns * 1e-9);
  }
  g_replicate_ms[pieces] = (f64)rep / (f64)frames * 1e-6;
  g_apply_ms[pieces] = (f64)app / (f64)frames * 1e-6;
  st.counters["replicate_ms"] = g_replicate_ms[pieces];
  st.counters["apply_ms"] = g_apply_ms[pieces];
  st.counters["mirrored"] = (f64)g.net.mirror_count;
}
BENCHMARK(BM_ReplicateAndApply)->Arg(568)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

struct Bytes {
  f64 rest_bps = 0, roll_bps = 0, net_cpu_ms_per_s = 0;
  f64 naive_bps = 0, naive_cpu_ms_per_s = 0;
  f64 paced_naive_cpu_ms_per_s = 0, paced_net_cpu_ms_per_s = 0;
  f64 step_ms_per_s[5] = {};
  u32 doc_bytes = 0, zstd_bytes = 0;
} g_bytes;

// The naive form's work for one document: the table's JSON save in scratch memory, compressed
// with zstd level 3 into `packed`; the sizes of both (0 for the compressed one on an error).
struct NaiveDoc {
  u32 doc_bytes, zstd_bytes;
};
NaiveDoc naive_pack(Table* t, std::vector<u8>* packed) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(t->w, &t->pieces, &alloc);
  packed->resize(ZSTD_compressBound(doc.len));
  size_t z = ZSTD_compress(packed->data(), packed->size(), doc.value, doc.len, 3);
  temp_scope_end(&scope);
  return NaiveDoc{(u32)doc.len, ZSTD_isError(z) ? 0u : (u32)z};
}

// The naive form as a host would run it: the table's JSON document, its zstd -3 and the datagrams
// that carry it, sent to a loopback socket of our own (drained outside the timed part).
struct Naive {
  int out = -1, in = -1;
  sockaddr_in to{};
  std::vector<u8> packed;
  std::vector<u8> drain = std::vector<u8>(2048);
  Naive() {
    out = socket(AF_INET, SOCK_DGRAM, 0);
    in = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    if (in >= 0 && (bind(in, (sockaddr*)&to, sizeof to) != 0 || getsockname(in, (sockaddr*)&to, &len) != 0)) {
      close(in);
      in = -1;
    }
  }
  ~Naive() {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
  // One document: returns the thread CPU it took.
  u64 send(Table* t) {
    u64 a = thread_cpu_ns();
    const NaiveDoc d = naive_pack(t, &packed);
    if (d.zstd_bytes && out >= 0 && in >= 0)
      for (size_t at = 0; at < d.zstd_bytes; at += 1200)
        sendto(out, packed.data() + at, d.zstd_bytes - at < 1200 ? d.zstd_bytes - at : 1200, 0, (const sockaddr*)&to,
               sizeof to);
    u64 ns = thread_cpu_ns() - a;
    while (in >= 0 && recv(in, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    return ns;
  }
};

// Runs the room for `seconds` at 60 frames per second of wall time; returns the host's bytes out
// per second and adds the host's net CPU (and, with `naive`, the naive form's CPU, every sixth
// frame after the room's).
f64 paced(Room* room, f64 seconds, u64* host_cpu_ns, bool rolling, Naive* naive = nullptr, u64* naive_ns = nullptr) {
  const u64 start = os_time_ns();
  const u64 bytes0 = room->host_bytes_out();
  const u32 frames = (u32)(seconds * 60.0);
  for (u32 f = 0; f < frames; ++f) {
    if (rolling && f % 90 == 0) room->roll(20);
    room->frame();
    *host_cpu_ns += room->host.net_ns;
    if (naive && f % 6 == 5) *naive_ns += naive->send(&room->host.table);
    const u64 due = start + (u64)(f + 1) * 16666667ull;
    const u64 now = os_time_ns();
    if (due > now) usleep((useconds_t)((due - now) / 1000));
  }
  const f64 wall = (f64)(os_time_ns() - start) * 1e-9;
  return (f64)(room->host_bytes_out() - bytes0) / wall;
}

void BM_BytesPerGuest(benchmark::State& st) {
  Room room(568, 1, false, 77);
  if (!room.joined()) {
    st.SkipWithError("the guest did not mirror the table");
    return;
  }
  // The naive form's cost: the JSON document of the same table and its zstd -3, timed over 50 runs.
  for (auto _ : st) {
    u64 cpu = 0;
    paced(&room, 1.0, &cpu, false);  // settle after the join
    cpu = 0;
    g_bytes.rest_bps = paced(&room, 4.0, &cpu, false);
    u64 roll_cpu = 0;
    g_bytes.roll_bps = paced(&room, 4.0, &roll_cpu, true);
    g_bytes.net_cpu_ms_per_s = (f64)(cpu + roll_cpu) * 1e-6 / 8.0;
    std::vector<u8> out;
    u64 naive = 0;
    const u32 runs = 50;
    for (u32 i = 0; i < runs; ++i) {
      u64 a = thread_cpu_ns();
      const NaiveDoc d = naive_pack(&room.host.table, &out);
      naive += thread_cpu_ns() - a;
      g_bytes.doc_bytes = d.doc_bytes;
      g_bytes.zstd_bytes = d.zstd_bytes;
    }
    g_bytes.naive_bps = 10.0 * g_bytes.zstd_bytes;
    g_bytes.naive_cpu_ms_per_s = 10.0 * (f64)naive / runs * 1e-6;
    // The naive form beside ours in the same paced frames, 2 s at rest and 2 s rolling, our
    // frame timed by step.
    Naive sender;
    u64 ours = 0, theirs = 0;
    room.host.split = true;
    paced(&room, 2.0, &ours, false, &sender, &theirs);
    paced(&room, 2.0, &ours, true, &sender, &theirs);
    room.host.split = false;
    g_bytes.paced_net_cpu_ms_per_s = (f64)ours * 1e-6 / 4.0;
    g_bytes.paced_naive_cpu_ms_per_s = (f64)theirs * 1e-6 / 4.0;
    for (u32 i = 0; i < 5; ++i) g_bytes.step_ms_per_s[i] = (f64)room.host.step_ns[i] * 1e-6 / 4.0;
  }
  st.counters["rest_Bps"] = g_bytes.rest_bps;
  st.counters["roll_Bps"] = g_bytes.roll_bps;
  st.counters["naive_Bps"] = g_bytes.naive_bps;
}
BENCHMARK(BM_BytesPerGuest)->Iterations(1)->Unit(benchmark::kSecond);

f64 g_server_ms = 0;
u32 g_server_guests = 0;

void BM_DedicatedServerEightGuests(benchmark::State& st) {
  Room room(568, 8, true, 99);
  g_server_guests = 0;
  for (Side* s : room.guests) g_server_guests += s->net.mirror_count == room.host.net.piece_count;
  u64 cpu = 0, frames = 0;
  for (auto _ : st) {
    if (frames % 90 == 0) room.roll(20);
    u64 a = thread_cpu_ns();
    if (room.host.physics) ecs_rigidbody_step(room.host.table.w, 1.0f / 60.0f);
    room.host.physics = false;
    room.host.frame();
    room.host.physics = true;
    u64 t = thread_cpu_ns() - a;
    for (Side* s : room.guests) s->frame();
    cpu += t;
    frames++;
    st.SetIterationTime((f64)t * 1e-9);
  }
  g_server_ms = (f64)cpu / (f64)frames * 1e-6;
  st.counters["server_ms"] = g_server_ms;
  st.counters["guests_mirroring"] = g_server_guests;
}
BENCHMARK(BM_DedicatedServerEightGuests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(180);

}  // namespace

int main(int argc, char** argv) {
  lane();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (auto& [n, ms] : g_replicate_ms)
    printf("%u pieces: replicate %.3f ms, apply %.3f ms per frame (goal under 1 ms each): %s\n", n, ms, g_apply_ms[n],
           ms < 1.0 && g_apply_ms[n] < 1.0 ? "met" : "missed");
  if (g_bytes.naive_bps > 0) {
    printf("bytes per second per guest: %.0f at rest, %.0f while 20 dice roll; naive JSON (%u B) + zstd -3 (%u B) every "
           "100 ms: %.0f B/s; ratio %.3f at rest, %.3f rolling (goal at most 0.2): %s\n",
           g_bytes.rest_bps, g_bytes.roll_bps, g_bytes.doc_bytes, g_bytes.zstd_bytes, g_bytes.naive_bps,
           g_bytes.rest_bps / g_bytes.naive_bps, g_bytes.roll_bps / g_bytes.naive_bps,
           g_bytes.roll_bps <= 0.2 * g_bytes.naive_bps ? "met" : "missed");
    printf("host net CPU per second %.2f ms; naive %.2f ms; ratio %.3f (goal at most 1.0): %s\n", g_bytes.net_cpu_ms_per_s,
           g_bytes.naive_cpu_ms_per_s, g_bytes.net_cpu_ms_per_s / g_bytes.naive_cpu_ms_per_s,
           g_bytes.net_cpu_ms_per_s <= g_bytes.naive_cpu_ms_per_s ? "met" : "missed");
    const f64* st = g_bytes.step_ms_per_s;
    printf("in the same paced frames (the naive form every 100 ms on the live table, its bytes sent as datagrams; 2 s "
           "at rest, 2 s rolling): host net CPU per second %.2f ms; naive %.2f ms; ratio %.3f; ours by step: intake "
           "%.2f ms (sockets in, the own player's client), input pass %.2f, replicate %.2f, update %.2f, send %.2f "
           "(gather, snapshots, sockets out)\n",
           g_bytes.paced_net_cpu_ms_per_s, g_bytes.paced_naive_cpu_ms_per_s,
           g_bytes.paced_net_cpu_ms_per_s / g_bytes.paced_naive_cpu_ms_per_s, st[0], st[1], st[2], st[3], st[4]);
  }
  if (g_server_ms > 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    printf("dedicated server, 8 guests (%u mirroring): %.3f ms CPU per frame; %.0f tables per machine at 60 Hz on %ld "
           "cores (one table per process)\n",
           g_server_guests, g_server_ms, floor((f64)cores * (1000.0 / 60.0) / g_server_ms), cores);
  }
  benchmark::Shutdown();
  return 0;
}
