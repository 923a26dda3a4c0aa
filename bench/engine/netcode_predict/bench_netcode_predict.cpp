// Prediction and lag compensation load figures, printed before the benchmark runs:
// - a 63-tick re-simulation of 256 predicted entities (rollback, restore, 63 steps in one flush,
//   saves) beside the same 63 ECS steps of the same system without prediction, commands applied
//   after every step as a game's ticks apply them (goal at most 1.3x);
// - saving and restoring one entity's predicted state beside a plain copy of the same bytes
//   between the same places (goal at most 2x);
// - a lag-compensated query beside a brute-force rewind over 80 gathers at 4,096 ghosts (goal at
//   least 10x);
// - the replay recorder on a client of a server with 1,000 pieces, a tenth of them moving each
//   tick, for 10 s of play: bytes per second of play and the recorder's write rate.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "../../../tests/qx_source_dir.h"  // the netcode test helpers name it
#include "../../../tests/engine/netcode/net_test_util.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"

namespace {

template <typename F>
f64 best_of(u32 rounds, F fn) {
  f64 best = 1e300;
  for (u32 r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn());
    f64 ns = (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    best = ns < best ? ns : best;
  }
  return best;
}

// Two measures taken in alternating rounds (which goes first alternates too), so that both see
// the same machine state; each round times `reps` calls. Figures are per call.
struct Figures {
  f64 median, low, high;
};
Figures figures_of(std::vector<f64> v) {
  std::sort(v.begin(), v.end());
  u64 n = v.size();
  f64 m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Figures{m, v.front(), v.back()};
}
template <typename A, typename B>
void interleaved(u32 rounds, u32 reps, A a, B b, Figures* fa, Figures* fb) {
  std::vector<f64> ta, tb;
  auto time = [&](auto& fn) {
    auto t0 = std::chrono::steady_clock::now();
    for (u32 i = 0; i < reps; ++i) benchmark::DoNotOptimize(fn());
    return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() /
           reps;
  };
  for (u32 r = 0; r < rounds; ++r) {
    if (r % 2) {
      ta.push_back(time(a));
      tb.push_back(time(b));
    } else {
      tb.push_back(time(b));
      ta.push_back(time(a));
    }
  }
  *fa = figures_of(ta);
  *fb = figures_of(tb);
}

// ---------------------------------------------------------------------------------------------
// Prediction: 256 drones, each moved one unit a tick by a game system.

const EcsTerm kDroneTerms[1] = {
    EcsTerm{8, 4, "BDrone", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};

void move_drones(EcsSystemRun* run) {
  void* cols[1] = {};
  ecs_run_fetch(run, kDroneTerms, 1, cols);
  i32* d = (i32*)cols[0];
  for (i32 i = 0; i < run->count; ++i) d[2 * i] += 1;
  i32 written[1] = {1};
  ecs_run_release(run, kDroneTerms, 1, written);
}

void tick_hook(void* user, EcsWorld* w) { ecs_system_enqueue(w, *(i32*)user); }

constexpr u32 kDrones = 256;

struct Prediction {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* world;
  NetcodeClient* client;
  NetPredict* p;
  i32 system;
  u32 tick = 100;

  Prediction() {
    world = ecs_world_create();
    NetComponentDesc* drone = types.desc("BDrone", 0x7102, "ii", 2);
    NetGhostType* d = types.type("drone", {drone});
    d->mask_mode = 1;  // predicted by every client
    NetcodeClientDesc desc{};
    desc.world = world;
    desc.alloc = &heap.alloc;
    desc.max_ghosts = kDrones + 1;
    desc.min_input_delay = 1;
    desc.always_resimulate = 1;
    desc.registry = types.reg();
    client = netcode_client_create(&desc);
    p = net_predict_of(client);
    system = ecs_system_define(world, move_drones, kDroneTerms, 1, ECS_RUN_LANE_SPLIT, 0, "bench_move_drones")->index;
    client->time_state.started = 1;
    client->time_state.input_delay = 1;
    for (u32 g = 1; g <= kDrones; ++g) server(g, tick, 0);
    advance(tick);
    advance(tick + 63);
  }
  ~Prediction() {
    netcode_client_free(client);
    ecs_world_destroy(world);
  }
  // A committed server state of drone g at tick t, as the client's commit stores it.
  void server(u32 g, u32 t, i32 x) {
    GhostMirrorEntry* m = &client->mirror[g];
    if (!m->in_use) {
      memset(m, 0, sizeof *m);
      m->in_use = 1;
      m->spawn_tick = 1;
      m->history = net_client_take_history(client, 0);
      net_ghost_bind_entity(client, m, g, client->ghost_types[0].all_components);
    }
    u32 words[2] = {(u32)x, 0};
    net_client_history_store(client, m, t, words);
    if (m->component_mask != client->ghost_types[0].all_components) net_ghost_sync_components(client, m, words);
    net_predict_ghost_update(client, g);
    client->snapshot_tick = t;
  }
  void advance(u32 predicted) {
    tick = predicted;
    client->time_state.predicted_tick = predicted;
    client->time_state.predicted_frac = 0.0f;
    netcode_client_tick(client, tick_hook, &system, 1.0f / 60.0f, 1.0f / 60.0f);
  }
  // One client tick that re-simulates 63 ticks: a server state 63 ticks back, then one tick on.
  u32 resimulate() {
    server(1, tick - 62, (i32)(tick - 62 - 100));
    advance(tick + 1);
    return p->resim_ticks;
  }
};

// The same 256 drones in a plain world, stepped 63 times in one flush.
struct PlainWorld {
  EcsWorld* world;
  i32 system;
  PlainWorld() {
    world = ecs_world_create();
    u64 id = ecs_component_register(world, 8, 4, "BDrone");
    for (u32 i = 0; i < kDrones; ++i) {
      u64 e = ecs_entity_new(world);
      i32 v[2] = {0, 0};
      ecs_set(world, e, id, v);
    }
    system = ecs_system_define(world, move_drones, kDroneTerms, 1, ECS_RUN_LANE_SPLIT, 0, "bench_move_drones")->index;
  }
  ~PlainWorld() { ecs_world_destroy(world); }
  // commands_per_step: commands applied after every step, as the re-simulation's flush does.
  u32 steps(i32 commands_per_step = 0) {
    ecs_system_enqueue(world, system);
    EcsFlushDesc fd{1.0f / 60.0f, 63, commands_per_step};
    ecs_flush_ex(world, &fd);
    return 63;
  }
};

// Saving and restoring every entry's state against copying the same bytes between the same places:
// each entity's component bytes from its row into the ring slot of the tick with the presence
// word, then from the slot back into the row. The plain copy knows every address beforehand and
// copies with the sizes of the type's layout; saving and restoring find the rows themselves.
struct SaveRestore {
  Prediction* pr;
  struct Span {
    u8* row;
    u8* state;
    u32 offset, size, bit;
  };
  std::vector<Span> spans;  // per entry and component
  std::vector<u8> whole;    // the older measure: whole states out to a buffer and back
  u32 bytes;
  explicit SaveRestore(Prediction* p) : pr(p) { bytes = pr->client->ghost_types[0].storage_size; }
  // The addresses of the current tick (the same slots save_restore uses).
  void prepare() {
    NetPredict* q = pr->p;
    whole.resize((u64)bytes * q->entry_count * 2);
    spans.clear();
    for (u32 i = 0; i < q->entry_count; ++i) {
      NetPredictEntry* e = &q->entries[i];
      const NetPredictLayout* l = &q->layouts[e->ghost_type];
      net_predict_capture(q, e, pr->tick);
      for (u32 k = 0; k < l->all; ++k) {
        u8* row = (u8*)ecs_get(pr->world, e->entity, l->ids[k]);
        if (row) spans.push_back(Span{row, net_predict_saved(q, e, pr->tick), l->offsets[k], l->sizes[k], l->bits[k]});
      }
    }
  }
  u32 save_restore() {
    NetPredict* p = pr->p;
    u32 t = pr->tick;
    for (u32 i = 0; i < p->entry_count; ++i) net_predict_capture(p, &p->entries[i], t);
    for (u32 i = 0; i < p->entry_count; ++i) {
      NetPredictEntry* e = &p->entries[i];
      net_predict_restore_state(p, e, net_predict_saved(p, e, t), false, false);
    }
    return p->entry_count;
  }
  u32 plain_copy() {
    for (const Span& s : spans) {
      memcpy(s.state + s.offset, s.row, s.size);
      u32 presence;
      memcpy(&presence, s.state, 4);
      presence |= s.bit;
      memcpy(s.state, &presence, 4);
    }
    benchmark::ClobberMemory();
    for (const Span& s : spans) memcpy(s.row, s.state + s.offset, s.size);
    benchmark::ClobberMemory();
    return pr->p->entry_count;
  }
  // Whole states of the tick out to a buffer, then from there to a second one.
  u32 whole_copy() {
    NetPredict* p = pr->p;
    u8* a = whole.data();
    u8* b = a + (u64)bytes * p->entry_count;
    u32 t = pr->tick;
    for (u32 i = 0; i < p->entry_count; ++i)
      memcpy(a + (u64)i * bytes, net_predict_saved(p, &p->entries[i], t), bytes);
    for (u32 i = 0; i < p->entry_count; ++i) memcpy(b + (u64)i * bytes, a + (u64)i * bytes, bytes);
    benchmark::ClobberMemory();
    return p->entry_count;
  }
};

// ---------------------------------------------------------------------------------------------
// Lag compensation: 4,096 ghosts wandering for 80 gathers.

constexpr u32 kGhosts = 4096;
constexpr u32 kGathers = 80;

struct Lag {
  CountingHeap heap;
  NetTestTypes types;
  EcsWorld* world;
  NetcodeServer* server;
  u32 row;
  std::vector<std::array<f32, 3>> trail;  // kGathers per ghost
  std::vector<NetLagShape> shots;
  std::vector<NetLagHit> hits;

  Lag() {
    world = ecs_world_create();
    NetGhostType* t = types.type("target", {types.desc("BLagPos", 0x7201, "rrr", 3)});
    t->positioned = 1;
    t->lag_compensated = 1;
    NetcodeServerDesc d{};
    d.world = world;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.max_ghosts = kGhosts;
    d.max_connections = 2;
    d.play_space[3] = d.play_space[4] = 1024.0f;
    d.play_space[5] = 64.0f;
    server = netcode_server_create(&d);
    row = netcode_server_accept(server);
    NetLagCompensation* lag = server->lag;
    std::mt19937 rng(1);
    auto unit = [&] { return (f32)(rng() % 100000) / 100000.0f; };
    trail.resize((u64)kGhosts * kGathers);
    std::vector<std::array<f32, 3>> at(kGhosts + 1);
    for (u32 g = 1; g <= kGhosts; ++g) at[g] = {unit() * 1000, unit() * 1000, unit() * 60};
    for (u32 i = 0; i < kGathers; ++i) {
      server->gather_counter++;
      server->gather_tick++;
      for (u32 g = 1; g <= kGhosts; ++g) {
        if (g % 3)
          for (u32 a = 0; a < 3; ++a) at[g][a] += (unit() - 0.5f) * 0.4f;
        NetGhostSlot* s = &server->slots[g];
        s->state = NET_GHOST_LIVE;
        s->type = 0;
        s->change_tick = server->gather_tick;
        memcpy(server->positions + 3ull * g, at[g].data(), 12);
        trail[(u64)(g - 1) * kGathers + i] = at[g];
      }
      net_lag_ids(lag, 0, kGhosts, 0, 1);
      net_lag_grid_input(lag);
      for (u32 ph = 0; ph < 4; ++ph) net_lag_grid_phase(lag, ph, 0, 1);
    }
    for (u32 q = 0; q < 64; ++q) {
      NetLagShape s{};
      s.kind = NET_LAG_BOX;
      for (u32 a = 0; a < 3; ++a) s.a[a] = unit() * (a == 2 ? 60 : 1000), s.b[a] = 2.0f;
      shots.push_back(s);
    }
    hits.resize(kGhosts);
  }
  ~Lag() {
    netcode_server_free(server);
    ecs_world_destroy(world);
  }
  u32 queries() {
    u32 n = 0;
    for (const NetLagShape& s : shots)
      n += netcode_server_lag_query(server->lag, row, server->gather_tick, &s, hits.data(), kGhosts, nullptr);
    return n;
  }
  // Every ghost's 80 kept positions tested against each shot.
  u32 brute_force() {
    u32 n = 0;
    for (const NetLagShape& s : shots) {
      for (u32 g = 0; g < kGhosts; ++g) {
        const std::array<f32, 3>* p = &trail[(u64)g * kGathers];
        for (u32 i = 0; i < kGathers; ++i) {
          if (fabsf(p[i][0] - s.a[0]) <= s.b[0] && fabsf(p[i][1] - s.a[1]) <= s.b[1] &&
              fabsf(p[i][2] - s.a[2]) <= s.b[2]) {
            n++;
            break;
          }
        }
      }
    }
    return n;
  }
};

// ---------------------------------------------------------------------------------------------
// Replay: 10 s of a client recording what its server sends.

struct ReplayFigures {
  u64 file_bytes, recorder_ns, received_bytes;
  f64 seconds;
};

ReplayFigures record_ten_seconds(const char* path) {
  CountingHeap heap;
  NetTestTypes types;
  types.type("piece", {types.desc("BPiece", 0x7301, "iiii", 4)});
  EcsWorld* sw = ecs_world_create();
  EcsWorld* cw = ecs_world_create();
  NetcodeServerDesc sd{};
  sd.world = sw;
  sd.registry = types.reg();
  sd.alloc = &heap.alloc;
  sd.max_ghosts = 2048;
  sd.max_connections = 2;
  NetcodeServer* server = netcode_server_create(&sd);
  u64 piece_id = ecs_component_register(sw, 16, 4, "BPiece");
  NetcodeClientDesc cd{};
  cd.world = cw;
  cd.registry = types.reg();
  cd.alloc = &heap.alloc;
  cd.max_ghosts = 2048;
  NetcodeClient* client = netcode_client_create(&cd);
  u32 row = netcode_server_accept(server);
  u8 hello[NET_HELLO_SIZE];
  net_hello_write(hello, client->registry_hash);
  netcode_server_on_message(server, row, hello, sizeof hello);
  std::mt19937 rng(4);
  std::vector<u64> pieces;
  for (u32 i = 0; i < 1000; ++i) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, 0};
    ecs_set(sw, e, server->ghost_id, &g);
    u32 v[4] = {i, i * 3, i * 7, 0};
    ecs_set(sw, e, piece_id, v);
    pieces.push_back(e);
  }
  NetReplayDesc rd{};
  rd.path = path;
  rd.trim_window_us = 60000000ull;
  NetReplayRecorder* rec = net_replay_create(client, &rd);
  std::vector<u8> buf(1 << 20), in_flight;
  u64 received = 0;
  const u32 ticks = 600;
  for (u32 tick = 1; tick <= ticks; ++tick) {
    for (u32 k = 0; k < 100; ++k) {
      u64 e = pieces[rng() % pieces.size()];
      u32 v[4] = {(u32)(rng() % 4096), (u32)(rng() % 4096), (u32)(rng() % 64), tick};
      ecs_set(sw, e, piece_id, v);
    }
    netcode_server_gather(server, tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(sw);
    if (!in_flight.empty()) {
      net_replay_client_received(client, in_flight.data(), (u32)in_flight.size());
      netcode_client_on_message(client, in_flight.data(), (u32)in_flight.size());
      received += in_flight.size();
    }
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), (u32)buf.size());
    in_flight.assign(buf.data(), buf.data() + n);
    client->frame_dt = 1.0f / 60.0f;
    client->now_us += 16667;
    netcode_client_run_phases(client, 0, 1);
    u8 packet[1200];
    u32 k = netcode_client_write_commands(client, packet, sizeof packet);
    if (k) netcode_server_on_message(server, row, packet, k);
  }
  u64 recorder_ns = rec ? rec->time_ns : 0;
  net_replay_free(rec);
  netcode_client_free(client);
  netcode_server_free(server);
  ecs_world_destroy(sw);
  ecs_world_destroy(cw);
  struct stat st{};
  u64 size = stat(path, &st) == 0 ? (u64)st.st_size : 0;
  return ReplayFigures{size, recorder_ns, received, ticks / 60.0};
}

Prediction* g_prediction;
PlainWorld* g_plain;
SaveRestore* g_save;
Lag* g_lag;

void BM_Resimulate63Ticks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_prediction->resimulate());
}
BENCHMARK(BM_Resimulate63Ticks)->Unit(benchmark::kMicrosecond);

void BM_Plain63Steps(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_plain->steps());
}
BENCHMARK(BM_Plain63Steps)->Unit(benchmark::kMicrosecond);

void BM_SaveRestore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_save->save_restore());
}
BENCHMARK(BM_SaveRestore)->Unit(benchmark::kMicrosecond);

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_save->plain_copy());
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

void BM_LagQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_lag->queries());
}
BENCHMARK(BM_LagQuery)->Unit(benchmark::kMicrosecond);

void BM_LagBruteForce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_lag->brute_force());
}
BENCHMARK(BM_LagBruteForce)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  net_test_enter_lane();
  Prediction prediction;
  PlainWorld plain;
  SaveRestore save(&prediction);
  Lag lag;
  g_prediction = &prediction;
  g_plain = &plain;
  g_save = &save;
  g_lag = &lag;

  u32 resim = prediction.resimulate();
  Figures resim_f, plain_f, resim_c, per_step_f;
  interleaved(101, 1, [&] { return prediction.resimulate(); }, [&] { return plain.steps(); }, &resim_f, &plain_f);
  interleaved(101, 1, [&] { return prediction.resimulate(); }, [&] { return plain.steps(1); }, &resim_c, &per_step_f);
  // A game without prediction that runs 63 ticks applies its commands after each of them, as the
  // re-simulation's flush does: that is the peer of the goal. The same steps in one flush that
  // applies commands only at its end are printed beside it.
  printf("re-simulation of %u ticks of %u predicted drones %.1f us (%.1f-%.1f), the same %u ECS steps without "
         "prediction, commands applied after every step as in the re-simulation, %.1f us (%.1f-%.1f): %.2fx (goal at "
         "most 1.3x); %.2f ns per drone and tick beyond those steps; the steps in one flush applying commands at its "
         "end %.1f us (%.1f-%.1f): %.2fx; medians of 101 rounds\n",
         resim, prediction.p->entry_count, resim_c.median / 1000, resim_c.low / 1000, resim_c.high / 1000, 63u,
         per_step_f.median / 1000, per_step_f.low / 1000, per_step_f.high / 1000, resim_c.median / per_step_f.median,
         (resim_c.median - per_step_f.median) / (63.0 * prediction.p->entry_count), plain_f.median / 1000,
         plain_f.low / 1000, plain_f.high / 1000, resim_f.median / plain_f.median);

  Figures sr, copy, whole, sr_whole;
  save.prepare();
  interleaved(401, 20, [&] { return save.save_restore(); }, [&] { return save.whole_copy(); }, &sr_whole, &whole);
  interleaved(401, 20, [&] { return save.save_restore(); }, [&] { return save.plain_copy(); }, &sr, &copy);
  u32 entries = prediction.p->entry_count;
  printf("save + restore %.2f ns per entity (%.2f-%.2f), a plain copy of the same bytes between the entity's row "
         "and its saved state, there and back, %.2f ns (%.2f-%.2f): %.2fx (goal at most 2x); the whole %u-byte "
         "states copied out and on %.2f ns: %.2fx; medians of 401 rounds\n",
         sr.median / entries, sr.low / entries, sr.high / entries, copy.median / entries, copy.low / entries,
         copy.high / entries, sr.median / copy.median, save.bytes, whole.median / entries, sr_whole.median / whole.median);

  u32 ours = lag.queries(), theirs = lag.brute_force();
  f64 q_ns = best_of(20, [&] { return lag.queries(); });
  f64 bf_ns = best_of(5, [&] { return lag.brute_force(); });
  printf("lag query at %u ghosts over %u gathers: %zu box shots %.1f us (%u hits), brute-force rewind %.1f us (%u "
         "ghosts touched): %.1fx (goal at least 10x)\n",
         kGhosts, kGathers, lag.shots.size(), q_ns / 1000, ours, bf_ns / 1000, theirs, bf_ns / q_ns);

  char dir[] = "/tmp/qx_replay_benchXXXXXX";
  if (mkdtemp(dir)) {
    std::string path = std::string(dir) + "/play.replay";
    ReplayFigures r = record_ten_seconds(path.c_str());
    printf("replay of %.0f s at 60 ticks a second, 1,000 pieces with 100 moving a tick: %.0f bytes per second of play "
           "(%.0f received), recorder %.1f ms in all: %.1f MB/s written\n",
           r.seconds, r.file_bytes / r.seconds, r.received_bytes / r.seconds, r.recorder_ns / 1e6,
           r.recorder_ns ? r.file_bytes / (r.recorder_ns / 1e9) / 1e6 : 0.0);
    unlink(path.c_str());
    rmdir(dir);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
