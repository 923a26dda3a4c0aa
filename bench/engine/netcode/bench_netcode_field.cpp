// Large worlds: the shared encodings and the field of far ghosts under load.
//
// 1. The snapshot phase (every connection's snapshot written, each acknowledged at once) for
//    16,384 positioned ghosts and 64 connections that look from one point and so share their
//    baselines, with the shared encoding caches and without them (goal: at least 4x faster with
//    them), with the caches' reused, stored and unshared counters; seven runs of each, alternating,
//    compared by their median ticks, and a digest of every message (the same with and without the
//    caches).
// 2. The field: its server phases ("field prep" and "field chains") in milliseconds per tick, as
//    the difference between ticks with and without the field; `net_field_send_chains` in
//    microseconds per connection; the field's bytes per second per connection beside zstd level 3
//    of the raw quantised coarse positions of every ghost once per far period (goal: at most 1.0x
//    its bytes). At 16,384 and 100,000 ghosts, 64 connections with views spread over the space,
//    on 1 and 4 lanes.
#include <stdio.h>
#include <stdlib.h>
#include <math.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_field_codec.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "bench_netcode_lanes.h"

namespace {

constexpr u32 WORDS = 8, CONNECTIONS = 64, BUFFER = 1400, WARM = 70;
u32 TICKS = 60;
bool MOVING = false;  // --snapshots only: every view walks (its own way) each tick
constexpr f32 SPACE = 1000.0f, RADIUS = 60.0f;
f32 TILE = 32.0f;

f64 now_ns() {
  return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void to_wire(const NetEntityMap*, const void* c, u32* w) { memcpy(w, c, 4 * WORDS); }
void from_wire(const NetEntityMap*, const u32* w, void* c) { memcpy(c, w, 4 * WORDS); }

// Ghosts with a position (3 floats) and five integers; a tenth of them walk steadily, turning
// every five seconds, and change a counter now and then.
struct World {
  EcsWorld* world;
  NetComponentDesc desc{};
  NetGhostType type{};
  const NetGhostType* types[1];
  NetRegistry registry{};
  u8 kinds[WORDS], fields[WORDS];
  u64 body_id;
  u32 ghosts;
  std::vector<u64> entities;
  std::vector<u32> words;
  std::vector<f32> velocity;
  std::mt19937 rng{11};
  explicit World(u32 n) : ghosts(n) {
    world = ecs_world_create();
    for (u32 k = 0; k < WORDS; ++k) kinds[k] = k < 3 ? NET_WORD_RAW : NET_WORD_INTEGER, fields[k] = (u8)k;
    desc.name = "FieldBody";
    desc.type_hash = 0x5152;
    desc.size = 4 * WORDS;
    desc.align = 4;
    desc.words = WORDS;
    desc.fields = WORDS;
    desc.word_fields = fields;
    desc.word_kinds = kinds;
    desc.to_wire = to_wire;
    desc.from_wire = from_wire;
    desc.second_hash = 78;
    type.name = "walker";
    type.components[0] = &desc;
    type.component_count = 1;
    type.positioned = 1;
    types[0] = &type;
    registry.ghost_types = types;
    registry.ghost_type_count = 1;
    body_id = ecs_component_register(world, 4 * WORDS, 4, "FieldBody");
    std::uniform_real_distribution<f32> u(0.0f, SPACE), v(-0.08f, 0.08f);
    words.resize((u64)n * WORDS);
    velocity.resize(2ull * n);
    for (u32 i = 0; i < n; ++i) {
      f32 p[3] = {u(rng), 1.0f, u(rng)};
      memcpy(&words[(u64)i * WORDS], p, 12);
      for (u32 k = 3; k < WORDS; ++k) words[(u64)i * WORDS + k] = rng() % 1000;
      velocity[2 * i] = v(rng), velocity[2 * i + 1] = v(rng);
    }
  }
  ~World() { ecs_world_destroy(world); }
  void spawn(u64 ghost_id) {
    for (u32 i = 0; i < ghosts; ++i) {
      u64 e = ecs_entity_new(world);
      NetGhost g{0, 0, 0, 0};
      ecs_set(world, e, ghost_id, &g);
      ecs_set(world, e, body_id, &words[(u64)i * WORDS]);
      entities.push_back(e);
    }
  }
  void step(u32 tick) {
    for (u32 i = 0; i < ghosts; i += 10) {
      u32* w = &words[(u64)i * WORDS];
      f32 p[3];
      memcpy(p, w, 12);
      if (tick % 300 == 0) velocity[2 * i] = -velocity[2 * i], velocity[2 * i + 1] = -velocity[2 * i + 1];
      p[0] += velocity[2 * i], p[2] += velocity[2 * i + 1];
      for (u32 k : {0u, 2u}) p[k] = p[k] < 0.0f ? 0.0f : (p[k] > SPACE - 1.0f ? SPACE - 1.0f : p[k]);
      memcpy(w, p, 12);
      if (rng() % 20 == 0) w[3 + rng() % (WORDS - 3)] += 1;
      ecs_set(world, entities[i], body_id, w);
    }
  }
};

struct Run {
  f64 snapshot_ms = 0, snapshot_median_ms = 0, phases_ms = 0, send_us_per_connection = 0, field_bytes_per_second = 0;
  f64 zstd_bytes_per_second = 0;
  u64 reused = 0, stored = 0, uncached = 0;
  u64 digest = 0;  // of every snapshot message (each hashed with its tick and connection, summed)
  f64 section_us[8] = {};  // the writer's sections in microseconds per snapshot
  u64 arena_peak = 0;  // largest chain-update bytes of one lane in one generation
  u32 spills = 0;      // spill arenas the lanes made beyond their first 16 MiB
};

// One server on `lanes` lanes: `shared` puts every connection at one viewpoint; `caches` keeps
// the shared encoding caches; `field` runs the field and sends its chains each tick.
Run run(u32 ghosts, bool shared, bool caches, bool field, u32 lanes) {
  World wd(ghosts);
  Arena* arena = arena_create(8ull << 30, 1ull << 20);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  NetcodeServer* s = nullptr;
  Run r;
  u64 field_bytes = 0;
  f64 snap = 0, phases = 0, send = 0;
  u64 sections_at_warm[8] = {};
  // Each connection's message of the tick, hashed into the digest after the timed phase.
  std::vector<u8> messages((u64)CONNECTIONS * BUFFER);
  std::vector<u32> lengths(CONNECTIONS);
  std::vector<f64> snapshot_ticks;  // each measured tick's snapshot phase, for its median
  bench_on_lanes(lanes, 1ull << 30, [&](u32 lane, ThreadContext* ctx) {
    if (lane == 0) {
      // Made on lane 0 of the lanes it runs on (the field keeps an arena per lane).
      NetcodeServerDesc d{};
      d.world = wd.world;
      d.registry = &wd.registry;
      d.alloc = &alloc;
      d.max_ghosts = ghosts;
      d.max_connections = CONNECTIONS;
      d.max_relevant = 512;
      d.play_space[3] = SPACE, d.play_space[4] = 10.0f, d.play_space[5] = SPACE;
      d.field.enable = field ? 1 : 0;
      d.tile_size = TILE;  // tiles on: connections take their tiles as shared pages
      s = netcode_server_create(&d);
      if (!caches) {
        net_page_cache_free(s->page_cache, &alloc);
        s->page_cache = nullptr;
      }
      wd.spawn(s->ghost_id);
      std::mt19937 rng{5};
      std::uniform_real_distribution<f32> u(0.0f, SPACE);
      for (u32 c = 0; c < CONNECTIONS; ++c) {
        u32 row = netcode_server_accept(s);
        u8 hello[9];
        net_hello_write(hello, s->registry_hash);
        netcode_server_on_message(s, row, hello, 9);
        f32 at[3] = {500.0f, 1.0f, 500.0f};
        if (!shared) at[0] = u(rng), at[2] = u(rng);
        netcode_server_set_view(s, row, at, RADIUS);
      }
    }
    lane_sync(ctx);
    std::vector<u8> fbuf(4 * 1200);
    u64 mask[2] = {0, 0};
    for (u32 tick = 1; tick <= WARM + TICKS; ++tick) {
      if (lane == 0) {
        if (tick > 1) wd.step(tick);
        if (MOVING) {
          // Views circle at 0.4 units a tick around where they started: they cross tiles, join and leave.
          for (u32 c = 0; c < CONNECTIONS; ++c) {
            f32 at[3];
            memcpy(at, s->connections[c].view, 12);
            f32 a = 0.004f * (f32)tick + (shared ? 0.0f : 0.1f * (f32)c);
            at[0] += 0.4f * cosf(a), at[2] += 0.4f * sinf(a);
            netcode_server_set_view(s, c, at, RADIUS);
          }
        }
        netcode_server_gather(s, tick);
      }
      lane_sync(ctx);
      f64 t0 = now_ns();
      netcode_server_run_phases(s, lane, lanes, nullptr);
      lane_sync(ctx);
      f64 t1 = now_ns();
      for (u32 c = lane; c < CONNECTIONS; c += lanes) {
        // As the link's snapshot phase does: the next connections' lines are asked for first.
        for (u32 ahead = 1; ahead <= 3; ++ahead)
          if (c + ahead * lanes < CONNECTIONS) netcode_server_prefetch_snapshot(s, c + ahead * lanes, 3 - ahead);
        lengths[c] = netcode_server_write_snapshot(s, c, &messages[(u64)c * BUFFER], BUFFER);
        net_server_apply_acks(s, c, tick, mask, 0, false);
      }
      lane_sync(ctx);
      f64 t2 = now_ns();
      if (field) {
        for (u32 c = lane; c < CONNECTIONS; c += lanes) {
          u32 lengths[4];
          u32 n = net_field_send_chains(s, c, fbuf.data(), 1200, 4, 4800, lengths);
          for (u32 i = 0; i < n; ++i)
            if (tick > WARM) __atomic_fetch_add(&field_bytes, (u64)lengths[i], __ATOMIC_RELAXED);
          net_field_ack(s, c, s->field->connections[c].sequence, ~0ull, nullptr, 0);
        }
      }
      lane_sync(ctx);
      f64 t3 = now_ns();
      if (lane == 0) {
        for (u32 c = 0; c < CONNECTIONS; ++c) {
          u64 h = 1469598103934665603ull ^ ((u64)tick << 32 | c);
          for (u32 i = 0; i < lengths[c]; ++i) h = (h ^ messages[(u64)c * BUFFER + i]) * 1099511628211ull;
          r.digest += h;
        }
        if (tick > WARM) phases += t1 - t0, snap += t2 - t1, send += t3 - t2, snapshot_ticks.push_back(t2 - t1);
        if (tick == WARM)
          for (u32 k = 0; k < 8; ++k)
            for (u32 l = 0; l < lanes; ++l) sections_at_warm[k] += s->stats[(u64)l * NET_SERVER_STATS + k];
        ecs_tick_advance(wd.world);
      }
    }
  });
  for (u32 k = 0; k < 8; ++k) {
    u64 total = 0;
    for (u32 l = 0; l < lanes; ++l) total += s->stats[(u64)l * NET_SERVER_STATS + k];
    r.section_us[k] = (f64)(total - sections_at_warm[k]) / TICKS / CONNECTIONS / 1e3;
  }
  r.snapshot_ms = snap / TICKS / 1e6;
  std::sort(snapshot_ticks.begin(), snapshot_ticks.end());
  r.snapshot_median_ms = snapshot_ticks.empty() ? 0.0 : snapshot_ticks[snapshot_ticks.size() / 2] / 1e6;
  r.phases_ms = phases / TICKS / 1e6;
  r.send_us_per_connection = send / TICKS / CONNECTIONS * lanes / 1e3;  // per connection on its lane
  r.field_bytes_per_second = (f64)field_bytes / CONNECTIONS / ((f64)TICKS / 60.0);
  for (u32 c = 0; c < CONNECTIONS; ++c) {
    r.reused += s->connections[c].reused;
    r.stored += s->connections[c].stored;
    r.uncached += s->connections[c].uncached;
  }
  if (field) {
    // The anchor: every ghost's coarse position quantised as the far chains do (three u16), packed
    // in slot order and compressed with zstd level 3 once per far period.
    const NetField* f = s->field;
    std::vector<u16> raw;
    for (u32 g = 1; g <= s->high_water; ++g) {
      const f32* p = &s->positions[3ull * g];
      for (u32 k = 0; k < 3; ++k) raw.push_back((u16)(i32)((p[k] - f->coarse.origin[k]) / f->coarse.step + 0.5f));
    }
    std::vector<u8> out(ZSTD_compressBound(raw.size() * 2));
    size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size() * 2, 3);
    r.zstd_bytes_per_second = (f64)n * 60.0 / (f64)f->far_period;
    for (u32 i = 0; i < f->lane_count * f->generation_count; ++i) {
      const NetFieldLaneArenas* la = &f->arenas[i];
      u64 used = 0;
      for (u32 k = 0; k < la->count; ++k) used += la->arenas[k] ? arena_size_used(la->arenas[k]) : 0;
      if (used > r.arena_peak) r.arena_peak = used;
      r.spills += la->count - 1;
    }
  }
  netcode_server_free(s);
  arena_destroy(arena);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // "--snapshots 0|1 [tile size] [ticks] [spread]": the snapshot phase alone, without or with the
  // caches (for a profiler), with the views spread over the space when the fifth word is "spread"
  // and walking each tick when it holds "moving" ("moving", "spread-moving");
  // "--caches": only the comparison of the snapshot phase with and without the caches.
  if (argc >= 3 && strcmp(argv[1], "--snapshots") == 0) {
    if (argc >= 4) TILE = (f32)atof(argv[3]);
    if (argc >= 5) TICKS = (u32)atoi(argv[4]);
    bool spread = argc >= 6 && strncmp(argv[5], "spread", 6) == 0;
    MOVING = argc >= 6 && strstr(argv[5], "moving") != nullptr;
    Run r = run(16384, !spread, atoi(argv[2]) != 0, false, 1);
    printf("%.3f ms/tick (median tick %.4f ms), messages digest %016llx\n", r.snapshot_ms, r.snapshot_median_ms,
           (unsigned long long)r.digest);
    return 0;
  }
  printf("snapshot phase: 16384 positioned ghosts, %u connections at one viewpoint (shared baselines), radius %.0f\n",
         CONNECTIONS, RADIUS);
  // Seven runs of each over the same ticks and views, alternating (the first of a pair swaps every
  // round), so that a burst of load on the machine meets both. Each run gives its median tick; the
  // kinds are compared by the median of those, and each round's ratio is shown.
  constexpr u32 ROUNDS = 7;
  std::vector<Run> with_runs, without_runs;
  std::vector<f64> ratios;
  for (u32 k = 0; k < ROUNDS; ++k) {
    Run a, b;
    if (k % 2 == 0) a = run(16384, true, true, false, 1), b = run(16384, true, false, false, 1);
    else b = run(16384, true, false, false, 1), a = run(16384, true, true, false, 1);
    ratios.push_back(b.snapshot_median_ms / (a.snapshot_median_ms > 0 ? a.snapshot_median_ms : 1e-9));
    printf("  run %u: median tick %.4f ms with the caches, %.4f without (%.2fx); means %.4f and %.4f\n", k + 1,
           a.snapshot_median_ms, b.snapshot_median_ms, ratios.back(), a.snapshot_ms, b.snapshot_ms);
    with_runs.push_back(a), without_runs.push_back(b);
  }
  // The run of each kind whose median tick is the median of its kind's runs.
  auto middle = [](std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.snapshot_median_ms < y.snapshot_median_ms; });
    return runs[runs.size() / 2];
  };
  Run with = middle(with_runs), without = middle(without_runs);
  std::sort(ratios.begin(), ratios.end());
  bool same = true;
  for (u32 k = 0; k < ROUNDS; ++k) same = same && with_runs[k].digest == without_runs[k].digest && with_runs[k].digest == with.digest;
  printf("  with the caches    %8.4f ms/tick  reused %llu stored %llu unshared %llu\n", with.snapshot_median_ms,
         (unsigned long long)with.reused, (unsigned long long)with.stored, (unsigned long long)with.uncached);
  printf("  without the caches %8.4f ms/tick  reused %llu stored %llu unshared %llu\n", without.snapshot_median_ms,
         (unsigned long long)without.reused, (unsigned long long)without.stored,
         (unsigned long long)without.uncached);
  printf("  messages %s with and without the caches (digest %016llx)\n", same ? "identical" : "DIFFERENT",
         (unsigned long long)with.digest);
  printf("  caches: %.2fx faster, median against median (rounds %.2fx to %.2fx; goal >= 4x)\n",
         without.snapshot_median_ms / (with.snapshot_median_ms > 0 ? with.snapshot_median_ms : 1e-9), ratios.front(),
         ratios.back());
  const char* names[8] = {"acknowledgement", "planning", "merge", "individual", "page builds", "page choice",
                          "page writing", "recording"};
  printf("  the writer's sections, us per snapshot with / without the caches:");
  for (u32 k = 0; k < 8; ++k) printf("%s %s %.2f / %.2f", k ? "," : "", names[k], with.section_us[k], without.section_us[k]);
  printf("\n");
  if (argc >= 2 && strcmp(argv[1], "--caches") == 0) return 0;  // the snapshot phase's comparison alone
  for (u32 ghosts : {16384u, 100000u}) {
    for (u32 lanes : {1u, 4u}) {
      Run on = run(ghosts, false, true, true, lanes), off = run(ghosts, false, true, false, lanes);
      printf("field: %u ghosts, %u connections with views spread over the space, %u lane%s\n", ghosts, CONNECTIONS,
             lanes, lanes > 1 ? "s" : "");
      printf("  server phases %.3f ms/tick with the field, %.3f without: field encoding %.3f ms/tick\n", on.phases_ms,
             off.phases_ms, on.phases_ms - off.phases_ms);
      printf("  net_field_send_chains %.2f us per connection per tick\n", on.send_us_per_connection);
      printf("  field %.0f B/s per connection; zstd -3 of the quantised positions per period %.0f B/s: %.2fx (goal <= "
             "1.0x)\n",
             on.field_bytes_per_second, on.zstd_bytes_per_second,
             on.field_bytes_per_second / (on.zstd_bytes_per_second > 0 ? on.zstd_bytes_per_second : 1));
      printf("  chain updates: at most %.1f MiB on one lane in one generation, %u spill arenas beyond the first 16 MiB\n",
             (f64)on.arena_peak / 1048576.0, on.spills);
      f64 tick_ms = on.phases_ms + on.snapshot_ms + on.send_us_per_connection * CONNECTIONS / lanes / 1e3;
      printf("  ghosts per server: %u in %.3f ms/tick of server phases, snapshots and field sends (%.0f%% of a 60 Hz "
             "tick)\n",
             ghosts, tick_ms, tick_ms / (1000.0 / 60.0) * 100.0);
    }
  }
  fflush(stdout);
  return 0;
}
