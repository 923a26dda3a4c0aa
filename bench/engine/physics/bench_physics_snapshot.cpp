// World snapshots: save and restore of a 10k-body awake pile on 1 and 8 lanes beside one memcpy of
// the same bytes, and the snapshot hash beside a plain FNV-1a loop over as many bytes. Counters:
// bytes copied, GB/s, and the ratio to the peer measured in the same run. Both sides of a ratio
// are the best of their runs (the hash and its peer run in turns), so that a run that lost its
// core to another process on a busy machine does not decide it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string.h>
#include <thread>
#include <vector>

#include "engine/physics/physics.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

Allocator heap_allocator() {
  Allocator a = {};
  a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    void* p = aligned_alloc(align, (size + align - 1) / align * align);
    if (p && zero) memset(p, 0, size);
    return p;
  };
  a.free = [](void*, void* p) { free(p); };
  return a;
}

// Lanes that run one operation together on order; lane 0 also builds the world.
struct Lanes {
  u32 lanes;
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx;
  std::vector<std::thread> threads;
  std::atomic<u32> order{0}, done{0};
  std::atomic<i32> op{0};
  PhysicsWorld* w = nullptr;
  PhysSnapshot* snap = nullptr;
  i64 reps = 0;
  void build();
  explicit Lanes(u32 n) : lanes(n), ctx(n) {
    for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, group, nullptr, 256ull << 20, 64ull << 10);
    for (u32 i = 0; i < n; ++i)
      threads.emplace_back([this, i] {
        tctx_set_current(&ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
  }
  void body(u32 lane) {
    u32 seen = 0;
    for (;;) {
      order.wait(seen);
      seen = order.load();
      i32 o = op.load();
      if (o < 0) return;
      if (o == 3) {
        if (lane == 0) build();
        lane_sync(tctx_get());
        if (lane == 0) {
          done++;
          done.notify_all();
        }
        continue;
      }
      lane_sync(tctx_get());
      const PhysicsBackend* b = physics_world_backend(w);
      for (i64 i = 0; i < reps; ++i) {
        if (o == 0) physics_step_dt(w, 1.0f / 60.0f);
        else if (o == 1) b->snapshot_save(w, snap);
        else b->snapshot_restore(w, snap);
      }
      lane_sync(tctx_get());
      if (lane == 0) {
        done++;
        done.notify_all();
      }
    }
  }
  f64 run(i32 o, i64 n) {
    u32 d = done.load();
    op = o;
    reps = n;
    u64 t0 = os_time_ns();
    order++;
    order.notify_all();
    done.wait(d);
    return (f64)(os_time_ns() - t0) / 1e9;
  }
  ~Lanes() {
    op = -1;
    order++;
    order.notify_all();
    for (auto& t : threads) t.join();
    for (u32 i = 0; i < lanes; ++i) {
      arena_destroy(ctx[i].temp[0]);
      arena_destroy(ctx[i].temp[1]);
    }
    delete group;
  }
};

// A pile of 10,000 awake boxes on a floor (sleeping off), stepped until its contacts exist.
void Lanes::build() {
  Lanes* l = this;
  PhysicsWorldDesc d = {};
  d.gravity = {0, -9.81f, 0};
  d.sleep_disabled = 1;
  d.body_capacity = 10240;
  l->w = physics_world_create(&d);
  PhysicsBodyShapeDesc floor = {};
  floor.collider.type = ColliderType_Box;
  floor.collider.box.half_size = {100, 0.5f, 100};
  PhysicsBodyDesc fd = {};
  fd.type = PHYSICS_BODY_STATIC;
  fd.position = {0, -0.5f, 0};
  fd.shapes = &floor;
  fd.shape_count = 1;
  physics_body_create(l->w, &fd);
  PhysicsBodyShapeDesc box = {};
  box.collider.type = ColliderType_Box;
  box.collider.box.half_size = {0.2f, 0.2f, 0.2f};
  box.density = 500.0f;
  box.friction = 0.5f;
  for (u32 i = 0; i < 10000; ++i) {
    PhysicsBodyDesc bd = {};
    bd.type = PHYSICS_BODY_DYNAMIC;
    bd.position = {-25.0f + 0.5f * (f32)(i % 100), 0.2f + 0.41f * (f32)(i / 2500), -25.0f + 0.5f * (f32)((i / 100) % 25)};
    bd.shapes = &box;
    bd.shape_count = 1;
    physics_body_create(l->w, &bd);
  }
  Allocator a = heap_allocator();
  l->snap = physics_world_backend(l->w)->snapshot_create(l->w, &a);
}

// Seconds per memcpy of `bytes`, the best of a few.
f64 memcpy_seconds(u64 bytes) {
  std::vector<u8> from(bytes, 1), to(bytes);
  f64 best = 1e9;
  for (u32 r = 0; r < 5; ++r) {
    u64 t0 = os_time_ns();
    memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    f64 s = (f64)(os_time_ns() - t0) / 1e9;
    if (s < best) best = s;
  }
  return best;
}

void BM_SnapshotCopy(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  i32 op = (i32)state.range(1);  // 1 save, 2 restore
  Lanes l(lanes);
  l.run(3, 0);
  l.run(0, 3);
  l.run(1, 1);
  f64 total = 0, best = 1e9;
  i64 n = 0;
  for (auto _ : state) {
    // Ten operations per order, so that waking the lanes is not what is measured.
    f64 s = l.run(op, 10) / 10.0;
    state.SetIterationTime(s);
    total += s;
    best = s < best ? s : best;
    ++n;
  }
  const PhysicsBackend* b = physics_world_backend(l.w);
  u64 bytes = b->snapshot_stats(l.w, l.snap)->copied_total;
  state.counters["copies"] = (f64)b->snapshot_stats(l.w, l.snap)->copy_count;
  f64 per = total / (f64)(n ? n : 1);
  f64 peer = memcpy_seconds(bytes);
  state.counters["bytes"] = (f64)bytes;
  state.counters["GB_per_s"] = (f64)bytes / per / 1e9;
  state.counters["best_GB_per_s"] = (f64)bytes / best / 1e9;
  state.counters["memcpy_GB_per_s"] = (f64)bytes / peer / 1e9;
  state.counters["vs_memcpy"] = peer / best;
  b->snapshot_destroy(l.w, l.snap);
  physics_world_destroy(l.w);
}
BENCHMARK(BM_SnapshotCopy)->ArgsProduct({{1, 8}, {1, 2}})->ArgNames({"lanes", "op"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnapshotHash(benchmark::State& state) {
  Lanes l(1);
  l.run(3, 0);
  l.run(0, 3);
  l.run(1, 1);
  const PhysicsBackend* b = physics_world_backend(l.w);
  ThreadContext ctx;
  LaneGroup* group = new LaneGroup();
  tctx_create(&ctx, 0, 1, group, nullptr, 256ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  // The bytes the hash feeds: the held sections and also the version groups' data that the world
  // still holds (written out for the hash).
  benchmark::DoNotOptimize(b->snapshot_hash(l.w, l.snap));
  u64 bytes = b->snapshot_stats(l.w, l.snap)->hashed_total;
  // The peer: a plain FNV-1a loop over as many bytes, run once after each hash.
  std::vector<u8> data(bytes, 7);
  f64 best = 1e9, peer = 1e9;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    benchmark::DoNotOptimize(b->snapshot_hash(l.w, l.snap));
    f64 s = (f64)(os_time_ns() - t0) / 1e9;
    state.SetIterationTime(s);
    best = s < best ? s : best;
    t0 = os_time_ns();
    u64 h = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < bytes; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    benchmark::DoNotOptimize(h);
    f64 p = (f64)(os_time_ns() - t0) / 1e9;
    peer = p < peer ? p : peer;
  }
  f64 per = best;
  state.counters["bytes"] = (f64)bytes;
  state.counters["GB_per_s"] = (f64)bytes / per / 1e9;
  state.counters["fnv_loop_GB_per_s"] = (f64)bytes / peer / 1e9;
  state.counters["vs_fnv_loop"] = peer / per;
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  delete group;
  b->snapshot_destroy(l.w, l.snap);
  physics_world_destroy(l.w);
}
BENCHMARK(BM_SnapshotHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
