// The client's frame for 1024 and 16,384 moving ghosts on 1, 2, 4 and 8 lanes: one snapshot's
// scan, decode and commit, the frame phase and the apply phase (interpolation into the entities),
// with the share of records that reach the serial commit; beside it the encoding of the same
// messages with the delta coder and zstd decompression of the same message bytes; and the
// command packet's microseconds and bytes with 1, 8 and 64 owned ghosts. Load figures are
// printed before the Google Benchmark run.
#include <benchmark/benchmark.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "bench_netcode_lanes.h"

namespace {

constexpr u32 TICKS = 24, WARM = 4;

f64 now_ns() { return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}
void lerp_pose(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  i32* o = (i32*)out;
  for (u32 i = 0; i < 6; ++i) o[i] = (i32)a[i] + (i32)lroundf((f32)((i32)b[i] - (i32)a[i]) * f);
}

// A pose of 6 integer words (position and a packed rotation) in 2 fields, and an input of 2 words.
struct Types {
  u8 fields[6] = {0, 0, 0, 1, 1, 1}, kinds[6] = {0, 0, 0, 0, 0, 0}, ifields[2] = {0, 1}, ikinds[2] = {0, 0};
  u8 counters[2] = {0, 1};
  NetComponentDesc pose{}, steer{};
  NetGhostType piece{}, avatar{};
  const NetGhostType* list[2] = {&piece, &avatar};
  NetRegistry reg{};
  Types() {
    pose = NetComponentDesc{};
    pose.name = "BPose";
    pose.type_hash = 0x91;
    pose.size = 24;
    pose.align = 4;
    pose.words = 6;
    pose.fields = 2;
    pose.word_fields = fields;
    pose.word_kinds = kinds;
    pose.to_wire = to_wire<6>;
    pose.from_wire = from_wire<6>;
    pose.lerp = lerp_pose;
    steer.name = "BSteer";
    steer.type_hash = 0x92;
    steer.size = 8;
    steer.align = 4;
    steer.words = 2;
    steer.fields = 2;
    steer.word_fields = ifields;
    steer.word_kinds = ikinds;
    steer.to_wire = to_wire<2>;
    steer.from_wire = from_wire<2>;
    steer.input_marker = NET_INPUT;
    steer.input_counter_words = counters;
    piece.name = "piece";
    piece.components[0] = &pose;
    piece.component_count = 1;
    avatar = piece;
    avatar.name = "avatar";
    avatar.input = &steer;
    reg.ghost_types = list;
    reg.ghost_type_count = 2;
  }
};

void pose_at(u32 g, u32 tick, u32* w) {
  for (u32 i = 0; i < 6; ++i) w[i] = g * 1000 + i * 7 + (i < 3 ? tick * (1 + g % 5) : (tick / 4) * (g % 3));
}

// Messages of TICKS ticks for n ghosts: tick 1 spawns them all, each later tick moves every ghost
// (a delta against the tick before). Also returns the nanoseconds the encoding took per message.
std::vector<std::vector<u8>> make_messages(const NetcodeClient* c, u32 n, f64* encode_ns) {
  std::vector<std::vector<u8>> out;
  const NetGhostCodec* codec = &c->ghost_types[0];
  std::vector<u8> payload(64);
  u32 mask[4], predicted[4];
  NetGhostScratch scratch{mask, predicted};
  f64 total = 0;
  for (u32 tick = 1; tick <= TICKS + WARM; ++tick) {
    std::vector<u8> m((size_t)n * 64 + 64);
    f64 t0 = now_ns();
    BitWriter w;
    bit_writer_init(&w, m.data(), (u32)m.size());
    bit_writer_write(&w, NET_MSG_SNAPSHOT, 8);
    bit_writer_write(&w, tick, 32);
    bit_writer_write(&w, 0, 8);
    bit_writer_write(&w, 0, 2);
    for (u32 i = 0; i < 3; ++i) net_v1_write(&w, 0);
    bit_writer_write(&w, n, 16);
    u32 age = tick == 1 ? 0 : 1;
    bit_writer_write(&w, 1, 1);
    net_v1_write(&w, age);
    net_v1_write(&w, 0);
    net_v1_write(&w, 0);
    net_v1_write(&w, n);
    for (u32 g = 1; g <= n; ++g) {
      BitWriter p;
      bit_writer_init(&p, payload.data(), (u32)payload.size());
      if (age == 0) {
        net_v1_write(&p, 0);
        net_v1_write(&p, 0);
        bit_writer_write(&p, 0, 1);
      }
      u32 now[6], before[6];
      pose_at(g, tick, now);
      pose_at(g, tick - 1, before);
      NetGhostBaselines b{};
      if (age) b.baseline = before;
      net_ghost_encode_delta(codec, 0, now, &b, &p, &scratch);
      u32 bits = bit_writer_bits_written(&p);
      bit_writer_finish(&p);
      net_v1_write(&w, 0);
      net_v1_write(&w, bits);
      BitReader r;
      bit_reader_init(&r, payload.data(), (bits + 7) / 8);
      for (u32 left = bits; left;) {
        u32 k = left < 32 ? left : 32;
        bit_writer_write(&w, bit_reader_read(&r, k), k);
        left -= k;
      }
    }
    m.resize(bit_writer_finish(&w));
    if (tick > WARM) total += now_ns() - t0;
    out.push_back(std::move(m));
  }
  *encode_ns = total / TICKS;
  return out;
}

// Busy and stolen time (clock ticks) of the processors this process may run on, from /proc/stat:
// stolen time is what the host of a virtual machine gave to others while a processor had work.
struct CpuTimes {
  f64 busy, stolen;
};
CpuTimes cpu_times() {
  CpuTimes t{0, 0};
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return t;
  FILE* f = fopen("/proc/stat", "r");
  if (!f) return t;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    int cpu = -1;
    f64 v[8] = {0};
    if (sscanf(line, "cpu%d %lf %lf %lf %lf %lf %lf %lf %lf", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
               &v[7]) != 9 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;
    t.busy += v[0] + v[1] + v[2] + v[5] + v[6];  // user, nice, system, irq, softirq
    t.stolen += v[7];
  }
  fclose(f);
  return t;
}

// The median of a few values (sorts them).
f64 median(std::vector<f64>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct FrameResult {
  f64 ms_per_frame;
  f64 serial_share;
  f64 bytes;
  f64 naps, sleeps;  // the lanes' barrier naps and sleeps per measured frame, all lanes together
  f64 median_ms;     // the median frame
};

FrameResult run_frames(u32 n, u32 lanes, f64* encode_ns, f64* zstd_ns) {
  Types types;
  Arena* arena = arena_create(GB(4), MB(4));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  ThreadContext main_ctx;
  tctx_create(&main_ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&main_ctx);
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types.reg;
  d.alloc = &alloc;
  d.max_ghosts = n;
  NetcodeClient* c = netcode_client_create(&d);
  std::vector<std::vector<u8>> messages = make_messages(c, n, encode_ns);
  f64 bytes = 0;
  if (zstd_ns) {
    f64 t = 0;
    size_t largest = 0;
    for (const auto& m : messages) largest = m.size() > largest ? m.size() : largest;
    std::vector<u8> packed(ZSTD_compressBound(largest)), unpacked(largest);
    for (u32 i = WARM; i < messages.size(); ++i) {
      size_t k = ZSTD_compress(packed.data(), packed.size(), messages[i].data(), messages[i].size(), 1);
      if (ZSTD_isError(k)) continue;
      f64 t0 = now_ns();
      size_t back = ZSTD_decompress(unpacked.data(), unpacked.size(), packed.data(), k);
      t += now_ns() - t0;
      if (ZSTD_isError(back) || back != messages[i].size()) printf("zstd round trip failed\n");
    }
    *zstd_ns = t / TICKS;
  }
  // The first tick spawns every ghost: its frame runs before the lanes start. On the lanes its
  // serial commit (milliseconds at 16,384 ghosts) would put the other lanes to sleep at a barrier,
  // and every frame after it would then start with wake-ups that cost a virtual machine a
  // millisecond or two each, which is not what the moving ghosts' frame costs.
  auto deliver = [&](u32 tick) {
    netcode_client_on_message(c, messages[tick - 1].data(), (u32)messages[tick - 1].size());
    c->frame_dt = 1.0f / 60.0f;
    c->now_us += 16667;
  };
  deliver(1);
  netcode_client_run_phases(c, 0, 1);
  ecs_tick_advance(world);
  tctx_set_current(before);

  f64 total = 0;
  std::vector<f64> frames;
  u64 serial_before = 0, direct_before = 0;
  std::vector<LaneWaitCounts> waits_before(lanes), waits_after(lanes);
  u32 started = 0;
  bench_on_lanes(lanes, 256ull << 20, [&](u32 lane, ThreadContext* ctx) {
    // The lanes start together, spinning until the last thread runs: starting a thread can take a
    // virtual machine milliseconds, and lanes that waited that long at a barrier would sleep, and
    // their late wake-ups would keep the others sleeping (a wake-up costs about what the barrier
    // waits before it sleeps), frame after frame.
    __atomic_add_fetch(&started, 1u, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&started, __ATOMIC_ACQUIRE) != lanes) os_spin_pause();
    for (u32 tick = 2; tick <= TICKS + WARM; ++tick) {
      // Lane 0 takes the message, then the lanes meet: a lane may still be reading the last
      // frame's phase choice after its final barrier, which lane 0 would otherwise overwrite with
      // this frame's (the runtime's systems meet between frames too). Not timed.
      if (lane == 0) {
        deliver(tick);
        if (tick == WARM + 1) serial_before = c->commits, direct_before = c->direct_stores;
      }
      lane_sync(ctx);
      if (tick == WARM + 1) waits_before[lane] = lane_wait_counts();
      f64 t0 = now_ns();
      netcode_client_run_phases(c, lane, lanes);
      if (lane == 0 && tick > WARM) {
        f64 t = now_ns() - t0;
        total += t;
        frames.push_back(t);
        bytes += (f64)messages[tick - 1].size();
      }
      if (lane == 0) ecs_tick_advance(world);
    }
    waits_after[lane] = lane_wait_counts();
  });
  f64 naps = 0, sleeps = 0;
  for (u32 l = 0; l < lanes; ++l) {
    naps += (f64)(waits_after[l].naps - waits_before[l].naps);
    sleeps += (f64)(waits_after[l].sleeps - waits_before[l].sleeps);
  }
  u64 serial = c->commits - serial_before, direct = c->direct_stores - direct_before;
  tctx_set_current(&main_ctx);
  netcode_client_free(c);
  ecs_world_destroy(world);
  tctx_set_current(before);
  arena_destroy(main_ctx.temp[0]), arena_destroy(main_ctx.temp[1]);
  arena_destroy(arena);
  return {total / TICKS / 1e6, serial + direct ? (f64)serial / (f64)(serial + direct) : 0.0, bytes / TICKS,
          naps / TICKS, sleeps / TICKS, median(frames) / 1e6};
}

// Microseconds of a frame of the phase table with no message waiting and no ghost: what the
// table costs by itself on `lanes` lanes (the gated-off triples, the frame phase, an empty apply
// and the lanes' barriers).
f64 idle_frame_us(u32 lanes) {
  Types types;
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types.reg;
  d.alloc = &alloc;
  d.max_ghosts = 64;
  ThreadContext main_ctx;
  tctx_create(&main_ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&main_ctx);
  NetcodeClient* c = netcode_client_create(&d);
  tctx_set_current(before);
  const u32 frames = 2000, warm = 200;
  f64 t0 = 0, t1 = 0;
  // Every frame here chooses the same (no) phase, so the lanes need not meet between calls.
  bench_on_lanes(lanes, 64ull << 20, [&](u32 lane, ThreadContext*) {
    for (u32 f = 0; f < frames + warm; ++f) {
      if (lane == 0 && f == warm) t0 = now_ns();
      netcode_client_run_phases(c, lane, lanes);
    }
    if (lane == 0) t1 = now_ns();
  });
  tctx_set_current(&main_ctx);
  netcode_client_free(c);
  ecs_world_destroy(world);
  tctx_set_current(before);
  arena_destroy(main_ctx.temp[0]), arena_destroy(main_ctx.temp[1]);
  arena_destroy(arena);
  return (t1 - t0) / frames / 1000.0;
}

// Microseconds and bytes of one command packet with `owned` owned ghosts.
void command_packet(u32 owned, f64* us, u32* bytes) {
  Types types;
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types.reg;
  d.alloc = &alloc;
  d.max_ghosts = 128;
  NetcodeClient* c = netcode_client_create(&d);
  // Owned avatars arrive in one full snapshot.
  std::vector<u8> m(65536);
  BitWriter w;
  bit_writer_init(&w, m.data(), (u32)m.size());
  bit_writer_write(&w, NET_MSG_SNAPSHOT, 8);
  bit_writer_write(&w, 10, 32);
  bit_writer_write(&w, 0, 8);
  bit_writer_write(&w, 0, 2);
  for (u32 i = 0; i < 3; ++i) net_v1_write(&w, 0);
  bit_writer_write(&w, owned, 16);
  bit_writer_write(&w, 1, 1);
  for (u32 i = 0; i < 3; ++i) net_v1_write(&w, 0);
  net_v1_write(&w, owned);
  u32 mask[4], predicted[4];
  NetGhostScratch scratch{mask, predicted};
  for (u32 g = 1; g <= owned; ++g) {
    u8 payload[64];
    BitWriter p;
    bit_writer_init(&p, payload, sizeof payload);
    net_v1_write(&p, 1);
    net_v1_write(&p, 0);
    bit_writer_write(&p, 1, 1);
    u32 now[6];
    pose_at(g, 10, now);
    NetGhostBaselines b{};
    net_ghost_encode_delta(&c->ghost_types[1], net_ghost_mask_set(&c->ghost_types[1], true), now, &b, &p, &scratch);
    u32 bits = bit_writer_bits_written(&p);
    bit_writer_finish(&p);
    net_v1_write(&w, 0);
    net_v1_write(&w, bits);
    BitReader r;
    bit_reader_init(&r, payload, (bits + 7) / 8);
    for (u32 left = bits; left;) {
      u32 k = left < 32 ? left : 32;
      bit_writer_write(&w, bit_reader_read(&r, k), k);
      left -= k;
    }
  }
  u32 length = bit_writer_finish(&w);
  netcode_client_on_message(c, m.data(), length);
  netcode_client_run_phases(c, 0, 1);
  c->time_state.started = 1;
  u8 packet[1200];
  const u32 rounds = 2000;
  f64 t0 = now_ns();
  u32 n = 0;
  for (u32 i = 0; i < rounds; ++i) {
    c->time_state.predicted_tick = 20 + i;
    n = netcode_client_write_commands(c, packet, sizeof packet);
  }
  *us = (now_ns() - t0) / rounds / 1000.0;
  *bytes = n;
  netcode_client_free(c);
  ecs_world_destroy(world);
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]), arena_destroy(ctx.temp[1]);
  arena_destroy(arena);
}

// Milliseconds of each phase of one frame on one lane: scan, decode, commit, frame, apply, and
// the encoding of the same messages (measured in the same process, moments before).
void phase_split(u32 n, f64 out[6]) {
  Types types;
  Arena* arena = arena_create(GB(4), MB(4));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types.reg;
  d.alloc = &alloc;
  d.max_ghosts = n;
  NetcodeClient* c = netcode_client_create(&d);
  f64 enc = 0;
  std::vector<std::vector<u8>> messages = make_messages(c, n, &enc);
  for (u32 i = 0; i < 5; ++i) out[i] = 0;
  out[5] = enc / 1e6;
  for (u32 tick = 1; tick <= TICKS + WARM; ++tick) {
    netcode_client_on_message(c, messages[tick - 1].data(), (u32)messages[tick - 1].size());
    c->frame_dt = 1.0f / 60.0f;
    c->now_us += 16667;
    f64 t[6];
    t[0] = now_ns();
    net_client_scan(c);
    t[1] = now_ns();
    if (c->decode_gates[0]) net_client_decode(c, 0, 1);
    t[2] = now_ns();
    net_client_commit(c);
    t[3] = now_ns();
    net_client_frame(c);
    t[4] = now_ns();
    net_client_apply(c, 0, 1);
    t[5] = now_ns();
    if (tick > WARM)
      for (u32 i = 0; i < 5; ++i) out[i] += (t[i + 1] - t[i]) / TICKS / 1e6;
    ecs_tick_advance(world);
  }
  netcode_client_free(c);
  ecs_world_destroy(world);
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]), arena_destroy(ctx.temp[1]);
  arena_destroy(arena);
}

void BM_ClientFrame(benchmark::State& state) {
  for (auto _ : state) {
    f64 enc = 0;
    FrameResult r = run_frames((u32)state.range(0), (u32)state.range(1), &enc, nullptr);
    state.SetIterationTime(r.ms_per_frame / 1000.0);
  }
}
BENCHMARK(BM_ClientFrame)->Args({1024, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each figure is the median of `rounds` runs in this process (QX_BENCH_ROUNDS, default 5): the
  // frames are short, and a shared machine moves single runs by a third.
  const char* env = getenv("QX_BENCH_ROUNDS");
  u32 rounds = env && atoi(env) > 0 ? (u32)atoi(env) : 5;
  printf("client frame: one snapshot of moving ghosts (scan, decode, commit), frame and apply phases\n");
  printf("medians of %u runs\n", rounds);
  // ms/frame is a run's mean frame, median ms its median frame (a frame in which the host took a
  // lane's processor away moves the mean, not the median). Naps and sleeps: the lanes' barrier
  // waits per frame (all lanes together) that went past their spin; a sleep costs its lane a
  // wake-up, on a virtual machine often a millisecond or more. stolen %: the share of the busy
  // time of this process's processors during the runs that the host of a virtual machine gave to
  // others (from /proc/stat; the whole machine's, not this program's alone). A lane whose processor
  // is taken away holds every other lane at the next barrier.
  printf("%-7s %-6s %12s %10s %14s %14s %14s %14s %11s %13s %8s\n", "ghosts", "lanes", "ms/frame", "median ms",
         "serial share", "bytes/message", "encode ms", "zstd -d ms", "naps/frame", "sleeps/frame", "stolen %");
  // The lane counts take turns round by round, so that a change in the host's speed over the run
  // (other programs on the machine) moves every count's figures alike instead of one count's.
  const u32 counts[4] = {1, 2, 4, 8};
  for (u32 n : {1024u, 16384u}) {
    std::vector<f64> ms[4], encs[4], zstds, naps[4], sleeps[4], medians[4];
    FrameResult r[4]{};
    CpuTimes used[4] = {};
    for (u32 k = 0; k < rounds; ++k)
      for (u32 i = 0; i < 4; ++i) {
        f64 enc = 0, zstd = 0;
        CpuTimes t0 = cpu_times();
        r[i] = run_frames(n, counts[i], &enc, counts[i] == 1 ? &zstd : nullptr);
        CpuTimes t1 = cpu_times();
        used[i].busy += t1.busy - t0.busy;
        used[i].stolen += t1.stolen - t0.stolen;
        ms[i].push_back(r[i].ms_per_frame);
        encs[i].push_back(enc / 1e6);
        if (counts[i] == 1) zstds.push_back(zstd / 1e6);
        medians[i].push_back(r[i].median_ms);
        naps[i].push_back(r[i].naps);
        sleeps[i].push_back(r[i].sleeps);
      }
    f64 one = median(ms[0]), one_median = median(medians[0]);
    for (u32 i = 0; i < 4; ++i) {
      u32 lanes = counts[i];
      f64 frame = median(ms[i]), middle = median(medians[i]);
      f64 stolen = used[i].busy + used[i].stolen > 0 ? 100.0 * used[i].stolen / (used[i].busy + used[i].stolen) : 0.0;
      printf("%-7u %-6u %12.3f %10.3f %14.4f %14.0f %14.3f %14s %11.2f %13.2f %8.1f\n", n, lanes, frame, middle,
             r[i].serial_share, r[i].bytes, median(encs[i]), lanes == 1 ? std::to_string(median(zstds)).c_str() : "",
             median(naps[i]), median(sleeps[i]), stolen);
      if (lanes == 2) printf("  lane scaling 2 vs 1: %.2fx (median frames %.2fx)\n", one / frame, one_median / middle);
      if (lanes == 8)
        printf("  lane scaling 8 vs 1 (goal >= 3x at 16384): %.2fx (median frames %.2fx)\n", one / frame,
               one_median / middle);
    }
  }
  printf("  goal: 1024 ghosts under 0.5 ms per frame on one lane; decoding at least as fast as encoding\n");
  for (u32 n : {1024u, 16384u}) {
    std::vector<f64> split[6];
    for (u32 k = 0; k < rounds; ++k) {
      f64 one[6];
      phase_split(n, one);
      for (u32 i = 0; i < 6; ++i) split[i].push_back(one[i]);
    }
    f64 m[6];
    for (u32 i = 0; i < 6; ++i) m[i] = median(split[i]);
    printf("  one lane, %u ghosts, ms: scan %.3f decode %.3f commit %.3f frame %.3f apply %.3f\n", n, m[0], m[1], m[2],
           m[3], m[4]);
    printf("    decode %.3f against encode %.3f of the same messages: decode/encode %.2f (goal <= 1)\n", m[1], m[5],
           m[1] / m[5]);
  }
  printf("phase table with no message and no ghost, us per frame:");
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    std::vector<f64> us;
    for (u32 k = 0; k < rounds; ++k) us.push_back(idle_frame_us(lanes));
    printf(" %u lanes %.2f%s", lanes, median(us), lanes == 8 ? "\n" : ",");
  }
  printf("command packet:\n%-7s %10s %8s\n", "owned", "us", "bytes");
  for (u32 owned : {1u, 8u, 64u}) {
    f64 us = 0;
    u32 bytes = 0;
    command_packet(owned, &us, &bytes);
    printf("%-7u %10.2f %8u\n", owned, us, bytes);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
