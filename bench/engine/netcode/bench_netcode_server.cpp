// One server tick: the gather phases plus one snapshot per connection (1400-byte buffers, every
// snapshot acknowledged at once), for 16,384 positioned ghosts of which 10 % change per tick, at
// 8 and 64 connections (each seeing the ghosts within 120 units), on 1, 2, 4 and 8 lanes.
// Printed: milliseconds per tick, bytes per snapshot, bytes per second per player at 60 Hz.
// Anchor: a plain server that copies each connection's changed ghosts' words (those within the
// same radius) and compresses them with zstd level 1 per connection. Goals: our tick at least 2x
// faster than the anchor, our bytes at most 0.5x, and 8 lanes at least 3x faster than 1.
// The machine floor: one all-lane barrier crossing, as the lanes benchmark measures it.
// "--digest": a hash of every snapshot's bytes (each connection's in tick order, warm-up included)
// for 8 and 64 connections on 1 and 2 lanes, to show that a change to the server keeps its output.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "bench_netcode_lanes.h"

namespace {

constexpr u32 WORDS = 8, WARM = 70;
u32 GHOSTS = 16384, BUFFER = 1400, TICKS = 20;
bool g_detail = false;
constexpr f32 SPACE = 1000.0f;
f32 RADIUS = 120.0f;

f64 now_ns() {
  return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void to_wire(const NetEntityMap*, const void* c, u32* w) { memcpy(w, c, 4 * WORDS); }
void from_wire(const NetEntityMap*, const u32* w, void* c) { memcpy(c, w, 4 * WORDS); }

// The world's ghosts: position (3 floats) then five integers, kept beside the world for the anchor.
struct World {
  EcsWorld* world;
  NetComponentDesc desc{};
  NetGhostType type{};
  const NetGhostType* types[1];
  NetRegistry registry{};
  u8 kinds[WORDS], fields[WORDS];
  u64 body_id;
  std::vector<u64> entities;
  std::vector<u32> words;  // GHOSTS x WORDS
  std::vector<f32> views;  // 3 per connection
  std::mt19937 rng{7};
  World(u32 connections) {
    world = ecs_world_create();
    for (u32 k = 0; k < WORDS; ++k) kinds[k] = k < 3 ? NET_WORD_RAW : NET_WORD_INTEGER, fields[k] = (u8)k;
    desc.name = "BenchBody";
    desc.type_hash = 0x5151;
    desc.size = 4 * WORDS;
    desc.align = 4;
    desc.words = WORDS;
    desc.fields = WORDS;
    desc.word_fields = fields;
    desc.word_kinds = kinds;
    desc.to_wire = to_wire;
    desc.from_wire = from_wire;
    desc.second_hash = 77;
    type.name = "bench";
    type.components[0] = &desc;
    type.component_count = 1;
    type.positioned = 1;
    types[0] = &type;
    registry.ghost_types = types;
    registry.ghost_type_count = 1;
    body_id = ecs_component_register(world, 4 * WORDS, 4, "BenchBody");
    std::uniform_real_distribution<f32> u(0.0f, SPACE);
    words.resize((u64)GHOSTS * WORDS);
    for (u32 i = 0; i < GHOSTS; ++i) {
      f32 p[3] = {u(rng), u(rng) * 0.05f, u(rng)};
      u32* w = &words[(u64)i * WORDS];
      memcpy(w, p, 12);
      for (u32 k = 3; k < WORDS; ++k) w[k] = rng() % 1000;
    }
    for (u32 c = 0; c < connections; ++c) views.insert(views.end(), {u(rng), 1.0f, u(rng)});
  }
  ~World() { ecs_world_destroy(world); }
  void spawn(u64 ghost_id) {
    for (u32 i = 0; i < GHOSTS; ++i) {
      u64 e = ecs_entity_new(world);
      NetGhost g{0, 0, 0, 0};
      ecs_set(world, e, ghost_id, &g);
      ecs_set(world, e, body_id, &words[(u64)i * WORDS]);
      entities.push_back(e);
    }
  }
  // Moves 10 % of the ghosts a little and changes a counter; returns the changed indices.
  std::vector<u32> change(bool apply) {
    std::vector<u32> changed;
    for (u32 i = 0; i < GHOSTS; ++i) {
      if (rng() % 10) continue;
      u32* w = &words[(u64)i * WORDS];
      f32 p[3];
      memcpy(p, w, 12);
      p[0] += 0.5f, p[2] -= 0.25f;
      memcpy(w, p, 12);
      w[3 + rng() % (WORDS - 3)] += 1 + rng() % 5;
      if (apply) ecs_set(world, entities[i], body_id, w);
      changed.push_back(i);
    }
    return changed;
  }
};

struct Result {
  f64 ms_per_tick;
  f64 bytes_per_snapshot;
  u64 digest;  // of every snapshot, connection by connection
};

// FNV-1a (64 bits) of a snapshot's length and bytes, continuing from h.
u64 digest_bytes(u64 h, const u8* p, u32 n) {
  for (u32 k = 0; k < 4; ++k) h = (h ^ ((n >> (8 * k)) & 0xFFu)) * 0x100000001B3ull;
  for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

Result run_ours(u32 connections, u32 lanes) {
  World wd(connections);
  Arena* arena = arena_create(4ull << 30, 1ull << 20);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  NetcodeServerDesc d{};
  d.world = wd.world;
  d.registry = &wd.registry;
  d.alloc = &alloc;
  d.max_ghosts = GHOSTS;
  d.max_connections = connections;
  d.max_relevant = 512;
  d.play_space[3] = SPACE, d.play_space[4] = 50.0f, d.play_space[5] = SPACE;
  NetcodeServer* s = netcode_server_create(&d);
  wd.spawn(s->ghost_id);
  for (u32 c = 0; c < connections; ++c) {
    u32 row = netcode_server_accept(s);
    u8 hello[9];
    net_hello_write(hello, s->registry_hash);
    netcode_server_on_message(s, row, hello, 9);
    if (RADIUS > 0.0f) netcode_server_set_view(s, row, &wd.views[3ull * c], RADIUS);
  }
  f64 total = 0;
  u64 bytes = 0, messages = 0;
  // Each connection's snapshots are written by one lane in tick order: its hash chain is the same
  // whatever the lane count.
  std::vector<u64> digests(connections, 0xCBF29CE484222325ull);
  bench_on_lanes(lanes, 256ull << 20, [&](u32 lane, ThreadContext* ctx) {
    std::vector<u8> buf(BUFFER);
    u64 mask[2] = {0, 0};
    for (u32 tick = 1; tick <= WARM + TICKS; ++tick) {
      if (lane == 0) {
        if (tick > 1) wd.change(true);
        netcode_server_gather(s, tick);
      }
      lane_sync(ctx);
      f64 t0 = now_ns();
      netcode_server_run_phases(s, lane, lanes, nullptr);
      for (u32 c = lane; c < connections; c += lanes) {
        u32 n = netcode_server_write_snapshot(s, c, buf.data(), BUFFER);
        digests[c] = digest_bytes(digests[c], buf.data(), n);
        net_server_apply_acks(s, c, tick, mask, 0, false);
        if (tick > WARM && n) __atomic_fetch_add(&bytes, n, __ATOMIC_RELAXED), __atomic_fetch_add(&messages, 1, __ATOMIC_RELAXED);
      }
      lane_sync(ctx);
      if (lane == 0) {
        if (tick > WARM) total += now_ns() - t0;
        ecs_tick_advance(wd.world);
      }
    }
  });
  if (g_detail) {
    // The writer's steps (all lanes, all ticks, warm-up included) and the encodings' sources.
    static const char* names[] = {"acknowledgement", "planning", "merge", "individual", "page encoding",
                                  "page selection", "page writing", "recording"};
    f64 ticks = WARM + TICKS;
    for (u32 k = 0; k < 8; ++k) {
      u64 ns = 0;
      for (u32 l = 0; l < lanes; ++l) ns += s->stats[(u64)l * NET_SERVER_STATS + k];
      printf("  %-16s %8.3f ms/tick (summed over lanes)\n", names[k], (f64)ns / ticks / 1e6);
    }
    u64 listed = 0;
    for (u32 c = 0; c < connections; ++c) listed += s->connections[c].ghost_count;
    printf("  ghosts listed per connection: %.1f\n", (f64)listed / connections);
    u64 reused = 0, stored = 0, uncached = 0, sent = 0;
    for (u32 c = 0; c < connections; ++c) {
      reused += s->connections[c].reused, stored += s->connections[c].stored;
      uncached += s->connections[c].uncached, sent += s->connections[c].updates_sent;
    }
    printf("  updates sent %.1f/snapshot; encodings reused %llu, stored %llu, uncached %llu\n",
           (f64)sent / ticks / connections, (unsigned long long)reused, (unsigned long long)stored,
           (unsigned long long)uncached);
  }
  netcode_server_free(s);
  arena_destroy(arena);
  u64 digest = 0xCBF29CE484222325ull;
  for (u64 d : digests) digest = digest_bytes(digest, (const u8*)&d, 8);
  return {total / TICKS / 1e6, messages ? (f64)bytes / (f64)messages : 0.0, digest};
}

// The plain server: per tick, the changed ghosts' words copied per connection (within the radius)
// and compressed with zstd level 1.
Result run_anchor(u32 connections) {
  World wd(connections);
  ZSTD_CCtx* z = ZSTD_createCCtx();
  std::vector<u32> frame;
  std::vector<u8> out(ZSTD_compressBound((u64)GHOSTS * (WORDS + 1) * 4));
  std::vector<u32> gathered((u64)GHOSTS * WORDS);
  f64 total = 0;
  u64 bytes = 0, messages = 0;
  for (u32 tick = 1; tick <= WARM + TICKS; ++tick) {
    std::vector<u32> changed = wd.change(false);
    f64 t0 = now_ns();
    for (u32 i : changed) memcpy(&gathered[(u64)i * WORDS], &wd.words[(u64)i * WORDS], 4 * WORDS);
    for (u32 c = 0; c < connections; ++c) {
      frame.clear();
      const f32* v = &wd.views[3ull * c];
      for (u32 i : changed) {
        f32 p[3];
        memcpy(p, &gathered[(u64)i * WORDS], 12);
        f32 dx = p[0] - v[0], dy = p[1] - v[1], dz = p[2] - v[2];
        if (dx * dx + dy * dy + dz * dz > RADIUS * RADIUS) continue;
        frame.push_back(i);
        frame.insert(frame.end(), &gathered[(u64)i * WORDS], &gathered[(u64)i * WORDS] + WORDS);
      }
      size_t n = ZSTD_compressCCtx(z, out.data(), out.size(), frame.data(), frame.size() * 4, 1);
      if (tick > WARM) bytes += n, messages++;
    }
    if (tick > WARM) total += now_ns() - t0;
  }
  ZSTD_freeCCtx(z);
  return {total / TICKS / 1e6, messages ? (f64)bytes / (f64)messages : 0.0, 0};
}

// One crossing of an all-lane barrier on `lanes` threads (the machine's floor for any wide phase).
f64 barrier_floor_ns(u32 lanes) {
  constexpr u32 CROSSINGS = 2000;
  f64 took = 0;
  bench_on_lanes(lanes, 1ull << 20, [&](u32 lane, ThreadContext* ctx) {
    lane_sync(ctx);
    f64 t0 = now_ns();
    for (u32 i = 0; i < CROSSINGS; ++i) lane_sync(ctx);
    if (lane == 0) took = now_ns() - t0;
  });
  return took / CROSSINGS;
}

void BM_ServerTick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ours((u32)state.range(0), (u32)state.range(1)));
}
BENCHMARK(BM_ServerTick)->Args({64, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // "--only CONNECTIONS LANES TICKS": one configuration alone (for a profiler).
  // "--only CONNECTIONS LANES TICKS GHOSTS RADIUS BUFFER": another world (radius 0: no views, every
  // ghost relevant to every connection, as the runtime bench has it).
  if ((argc == 5 || argc == 8) && strcmp(argv[1], "--only") == 0) {
    TICKS = (u32)atoi(argv[4]);
    if (argc == 8) GHOSTS = (u32)atoi(argv[5]), RADIUS = (f32)atof(argv[6]), BUFFER = (u32)atoi(argv[7]);
    g_detail = true;
    Result r = run_ours((u32)atoi(argv[2]), (u32)atoi(argv[3]));
    printf("%.3f ms/tick, %.1f bytes/snapshot, digest %016llx\n", r.ms_per_tick, r.bytes_per_snapshot,
           (unsigned long long)r.digest);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--digest") == 0) {
    for (u32 conns : {8u, 64u}) {
      for (u32 lanes : {1u, 2u}) {
        Result r = run_ours(conns, lanes);
        printf("conns %u lanes %u: %.1f bytes/snapshot, digest %016llx\n", conns, lanes, r.bytes_per_snapshot,
               (unsigned long long)r.digest);
      }
    }
    return 0;
  }
  printf("server tick: %u ghosts, 10%% changing, %u-byte snapshots, views of radius %.0f\n", GHOSTS, BUFFER, RADIUS);
  printf("machine floor: %u processors; one all-lane barrier crossing %.0f ns on 8 lanes\n",
         std::thread::hardware_concurrency(), barrier_floor_ns(8));
  printf("%-6s %-6s %12s %16s %20s\n", "conns", "lanes", "ms/tick", "bytes/snapshot", "bytes/s/player@60Hz");
  for (u32 conns : {8u, 64u}) {
    Result one{};
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
      Result r = run_ours(conns, lanes);
      if (lanes == 1) one = r;
      printf("%-6u %-6u %12.3f %16.1f %20.0f\n", conns, lanes, r.ms_per_tick, r.bytes_per_snapshot,
             r.bytes_per_snapshot * 60.0);
      if (lanes == 8) printf("  lane scaling 8 vs 1 (goal >= 3x): %.2fx\n", one.ms_per_tick / r.ms_per_tick);
    }
    Result a = run_anchor(conns);
    printf("  anchor (copy + zstd -1 per connection): %.3f ms/tick, %.1f bytes/snapshot\n", a.ms_per_tick,
           a.bytes_per_snapshot);
    printf("  ours (1 lane) vs anchor: tick %.2fx faster (goal >= 2x), bytes %.2fx (goal <= 0.5x)\n",
           a.ms_per_tick / one.ms_per_tick, one.bytes_per_snapshot / (a.bytes_per_snapshot ? a.bytes_per_snapshot : 1));
  }
  fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
