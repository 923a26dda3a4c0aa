// The binding's systems over 10,000 submesh entities in one table, 1,000 of them given a new
// WorldTransform each frame, on 1, 4 and 8 lanes, beside (a) a hand-written loop over SoA arrays
// of the same transforms and visibility calling the same five setters per instance on one lane
// (goals: within 1.3x of it on one lane, at least 2.5x faster on four) and (b) a memcpy of the
// 10,000 transforms into transform records; a frame where nothing moved (goal: under 2 % of a
// moving one); and the render-list rebuild of 100,000 handles beside a plain counting sort of the
// same pairs (goal: within 2x). Every ratio is printed in one run. Beside the still frame, the
// floor the ECS itself sets: a flush of 46 systems (the binding's count) whose bodies only ask
// whether their table changed; and where the frames' time goes by the world's flush statistics.
// Beside the four-lane goal: (a) split evenly over four plain threads, against (a) on one, which
// shows how much four of the machine's processors speed up the same setters at all (on a virtual
// machine whose processors run at different speeds, or pause, less than four times).
// (a) runs right after each 1-lane frame, so that the ratios compare figures taken on the same
// machine state; it also runs on its own. On a loaded machine the lanes wait for cores: the bench
// counts the moving frames in which two lanes started on one processor, and `chrt -f 5 taskset -c
// 2-5` (four otherwise idle cores at a real-time priority) shows the four-lane figures apart from
// that load.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 N = 10000, MOVED = 1000;

void quiet(const LogSinkRecord*, void*) {}

struct Bench {
  RendererState* r = nullptr;
  u64 submesh = 0;
  ThreadContext ctx;
};
Bench g;

bool setup() {
  if (g.r) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  if (!tctx_get()) {
    tctx_create(&g.ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&g.ctx);
  }
  if (!gpu_created()) {
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = 64;
    gd.height = 64;
    gpu_init(&gd);
    if (!gpu_created()) return false;
  }
  RendererInitDesc d = {};
  d.output_width = 64;
  d.output_height = 64;
  d.max_submesh_instances = 4 * N;
  d.dynamic_quality_off = 1;
  g.r = renderer_init(&d);
  MaterialDesc md = {};
  material_desc_from_shader_blob(&md, builtin_standard_material_shader());
  md.pipeline.name = "bench_binding";
  u64 material = renderer_create_material(g.r, &md);
  v3 pos[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, nrm[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  u16 idx[3] = {0, 1, 2};
  SubMeshDesc sd = {};
  sd.vertex_count = 3;
  sd.positions = pos, sd.normals = nrm;
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx;
  sd.index_count = 3;
  g.submesh = renderer_upload_submesh(g.r, &sd);
  RendererSubmesh* s = renderer_get_submesh(g.r, g.submesh);
  if (!s) return false;
  s->material = material ? material : renderer_default_material(g.r);
  return true;
}

// Lane threads that run `frame` whenever lane 0 starts one.
struct Lanes {
  LaneGroup group{};
  ThreadContext ctx;
  std::vector<std::thread> workers;
  std::function<void()> frame;  // read by every lane each frame: nothing on its line is written then
  u32 stop = 0, n;
  explicit Lanes(u32 lanes) : n(lanes) {
    tctx_create(&ctx, 0, n, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    for (u32 l = 1; l < n; l++)
      workers.emplace_back([this, l] {
        ThreadContext c;
        tctx_create(&c, l, n, &group, nullptr, MB(256), KB(64));
        tctx_set_current(&c);
        for (;;) {
          lane_sync(&c);
          if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) break;
          frame();
          lane_sync(&c);
          tctx_reset_temp();
        }
        tctx_set_current(nullptr);
        arena_destroy(c.temp[0]);
        arena_destroy(c.temp[1]);
      });
  }
  // Lane 0: `first` alone (untimed), then `frame` on every lane; returns the frame's seconds until
  // lane 0 is through it. A flush ends in an all-lane barrier, so every lane has finished its work
  // by then; the crossing after it only holds lane 0 until the others have returned as well.
  // A flush whose last run lane 0 made alone ends without waiting for the other lanes: the time
  // until every lane is through the frame (the crossing after it) is kept apart in `crossed`, on a
  // line of its own (lane 0 writes it after each frame; on the line of `frame` and `stop`, which
  // the other lanes read as the next frame starts, lane 0 had to fetch that line back to call
  // `frame`).
  alignas(64) f64 crossed = 0;
  f64 run(const std::function<void()>& first) {
    lane_sync(&ctx);
    if (first) first();
    auto t0 = Clock::now();
    frame();
    f64 s = std::chrono::duration<f64>(Clock::now() - t0).count();
    lane_sync(&ctx);
    crossed = std::chrono::duration<f64>(Clock::now() - t0).count();
    tctx_reset_temp();
    return s;
  }
  ~Lanes() {
    __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
    lane_sync(&ctx);
    for (auto& t : workers) t.join();
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// The median of the timed repetitions: a frame that lost its core to another process (the lanes
// spin and wait on each other) does not move it.
f64 median(std::vector<f64> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

EcsTransform pose(u32 i, u32 frame) {
  return EcsTransform{{(f32)(i % 100), (f32)(i / 100), 0.001f * (f32)frame}, {0, 0, 0, 1}, {1, 1, 1}};
}

struct Results {
  f64 moving[9] = {}, still[9] = {}, floor[9] = {};
  f64 still_crossed[9] = {};  // still frames until every lane was through them
  EcsWorldStats moving_stats[9] = {}, still_stats[9] = {};  // the world's flush statistics of those frames
  f64 loop = 0, copy = 0, rebuild = 0, sort = 0;
  f64 loop_beside = 0;   // (a) measured alternately with the binding's frames on 1 lane
  f64 split = 0, split_one = 0;  // (a) split over 4 plain threads, and on one thread beside it
  u32 shared_cpu[9] = {};  // moving frames in which two lanes started on one processor
};
Results g_res;

// (a) the same five setters per instance from SoA arrays, and (b) the memcpy, over instances of
// their own.
struct HandLoop {
  std::vector<u64> handles;
  std::vector<RendererTransform> transforms;
  std::vector<u32> visible, casts, hidden;
  std::vector<i16> sort;
  std::vector<u8> records;
  u32 frame = 0;
  HandLoop() : handles(N), transforms(N), visible(N, 1), casts(N, 1), hidden(N, 0), sort(N, 0), records((size_t)N * 48) {
    for (u32 i = 0; i < N; i++) {
      RendererSubmeshInstanceDesc d = {};
      d.submesh = g.submesh;
      d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
      handles[i] = renderer_instantiate_submesh(g.r, &d);
    }
  }
  ~HandLoop() {
    for (u64 h : handles) renderer_destroy_submesh_instance(g.r, h);
  }
  // The frame's 1,000 new transforms.
  void advance() {
    for (u32 k = 0; k < MOVED; k++) {
      u32 i = (frame * 7919u + k * 10u) % N;
      EcsTransform t = pose(i, frame);
      memcpy(&transforms[i], &t, sizeof(t));
    }
    frame++;
  }
  // (a) over the instances [lo, hi).
  void set(u32 lo, u32 hi) {
    for (u32 i = lo; i < hi; i++) {
      renderer_submesh_instance_set_visible(g.r, handles[i], visible[i]);
      renderer_submesh_instance_set_casts_shadow(g.r, handles[i], casts[i]);
      renderer_submesh_instance_set_hidden_shadow(g.r, handles[i], hidden[i]);
      renderer_submesh_instance_set_sort_priority(g.r, handles[i], sort[i]);
      renderer_submesh_instance_set_transform(g.r, handles[i], &transforms[i]);
    }
  }
  // One frame: 1,000 new transforms, then (a) and (b), timed apart (seconds).
  void run(f64* loop, f64* copy) {
    advance();
    auto t0 = Clock::now();
    set(0, N);
    auto t1 = Clock::now();
    for (u32 i = 0; i < N; i++) memcpy(records.data() + (size_t)i * 48, &transforms[i], sizeof(RendererTransform));
    benchmark::DoNotOptimize(records.data());
    auto t2 = Clock::now();
    *loop = std::chrono::duration<f64>(t1 - t0).count();
    *copy = std::chrono::duration<f64>(t2 - t1).count();
  }
};

// (a) split evenly over `threads` plain threads that spin between frames (no ECS, no lanes), with
// (a) on one thread over instances of its own timed after each frame: how much faster the same
// setters run on that many of this machine's processors (medians, seconds).
void split_hand_loop(u32 threads, f64* split, f64* one) {
  HandLoop h, alone;
  alignas(64) std::atomic<u32> go{0};
  alignas(64) std::atomic<u32> done{0};
  std::vector<std::thread> workers;
  for (u32 t = 1; t < threads; t++)
    workers.emplace_back([&, t] {
      for (u32 seen = 0;;) {
        u32 now;
        while ((now = go.load(std::memory_order_acquire)) == seen) {
        }
        if (now == ~0u) return;
        seen = now;
        h.set(N * t / threads, N * (t + 1) / threads);
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  std::vector<f64> s, a;
  for (u32 rep = 0; rep < 5 + 41; rep++) {
    h.advance();
    done.store(0, std::memory_order_relaxed);
    auto t0 = Clock::now();
    go.fetch_add(1, std::memory_order_acq_rel);
    h.set(0, N / threads);
    while (done.load(std::memory_order_acquire) != threads - 1) {
    }
    const f64 frame = std::chrono::duration<f64>(Clock::now() - t0).count();
    f64 l, c;
    alone.run(&l, &c);
    if (rep < 5) continue;  // the workers' first frames
    s.push_back(frame);
    a.push_back(l);
  }
  go.store(~0u, std::memory_order_release);
  for (auto& t : workers) t.join();
  *split = median(s);
  *one = median(a);
}

// The binding's frames on `lanes` lanes: seconds per moving frame and per still frame.
void binding_frames(u32 lanes, f64* moving, f64* still) {
  Lanes L(lanes);
  EcsWorld* w = ecs_world_create();
  ecs_renderer_register_resources(w, g.r, 0);
  std::vector<u64> ents(N);
  for (u32 i = 0; i < N; i++) {
    EcsRendererSpawnDesc d = {};
    d.submesh = g.submesh;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    ents[i] = ecs_renderer_spawn(w, g.r, &d);
  }
  const u64 world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
  // The processor each lane starts a frame on: lanes that share one wait for each other's time
  // slices (another process's load, or lane threads the scheduler has not spread yet). Each lane
  // notes its own on a line of its own: on one line shared by every lane, lane 0's note had to
  // fetch the line from the lane that wrote it last, and the flush's first locked instruction
  // waited for that store (0.1-0.15 us of a still frame on 4 and 8 lanes).
  struct alignas(64) LaneCpu {
    i32 cpu;
  };
  LaneCpu cpus[8] = {};
  // The world is copied into the frame: taken by reference, every lane read it from this stack
  // frame, on a line lane 0 writes after each frame (the vectors of figures beside it), so lane 0
  // fetched that line back from the lane that read it last before its flush could start (0.15-0.25
  // us of a still frame on 4 and 8 lanes, none on one lane).
  L.frame = [&cpus, w] {
    cpus[tctx_get()->lane & 7].cpu = sched_getcpu();
    ecs_flush(w, 1.0f / 60.0f);
  };
  u32 frame = 0;
  auto move = [&] {
    for (u32 k = 0; k < MOVED; k++) {
      u32 i = (frame * 7919u + k * 10u) % N;
      EcsTransform t = pose(i, frame);
      ecs_set(w, ents[i], world_id, &t);
    }
    frame++;
    ecs_renderer_register_systems(w);
  };
  for (u32 i = 0; i < 5; i++) L.run(move);
  const u32 reps = 41;
  std::vector<f64> m, s;
  EcsWorldStats before;
  ecs_world_stats(&before, w);
  // On one lane, (a) runs right after each frame: both see the same machine (a ratio of figures
  // taken seconds apart also measures how the machine's load changed in between).
  HandLoop* hand = lanes == 1 ? new HandLoop() : nullptr;
  std::vector<f64> loop;
  u32 shared = 0;
  for (u32 i = 0; i < reps; i++) {
    m.push_back(L.run(move));
    bool twice = false;
    for (u32 a = 0; a < lanes; a++)
      for (u32 b = a + 1; b < lanes; b++) twice |= cpus[a].cpu == cpus[b].cpu;
    shared += twice ? 1 : 0;
    if (hand) {
      f64 l, c;
      hand->run(&l, &c);
      loop.push_back(l);
    }
  }
  delete hand;
  if (!loop.empty()) g_res.loop_beside = median(loop);
  g_res.shared_cpu[lanes] = shared;
  ecs_world_stats(&g_res.moving_stats[lanes], w);
  std::vector<f64> crossed;
  for (u32 i = 0; i < reps; i++) {
    s.push_back(L.run([&] { ecs_renderer_register_systems(w); }));
    crossed.push_back(L.crossed);
  }
  g_res.still_crossed[lanes] = median(crossed);
  ecs_world_stats(&g_res.still_stats[lanes], w);
  *moving = median(m);
  *still = median(s);
  for (u64 e : ents) ecs_entity_destroy(w, e);
  ecs_world_destroy(w);
}

void BM_BindingSystems(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device");
    return;
  }
  const u32 lanes = (u32)state.range(0);
  for (auto _ : state) {
    binding_frames(lanes, &g_res.moving[lanes], &g_res.still[lanes]);
    state.SetIterationTime(g_res.moving[lanes]);
  }
  state.counters["moving_us"] = g_res.moving[lanes] * 1e6;
  state.counters["still_us"] = g_res.still[lanes] * 1e6;
  state.counters["still_crossed_us"] = g_res.still_crossed[lanes] * 1e6;
}
BENCHMARK(BM_BindingSystems)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime();

void BM_HandLoopAndCopy(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device");
    return;
  }
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  std::vector<f64> loop, copy;
  {
    HandLoop h;
    const u32 reps = 41;
    for (auto _ : state) {
      for (u32 rep = 0; rep < reps; rep++) {
        f64 l, c;
        h.run(&l, &c);
        loop.push_back(l);
        copy.push_back(c);
      }
      state.SetIterationTime(median(loop));
    }
  }
  g_res.loop = median(loop);
  g_res.copy = median(copy);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  state.counters["loop_us"] = g_res.loop * 1e6;
  state.counters["memcpy_us"] = g_res.copy * 1e6;
}
BENCHMARK(BM_HandLoopAndCopy)->Iterations(1)->UseManualTime();

void BM_HandLoopSplit(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    split_hand_loop(4, &g_res.split, &g_res.split_one);
    state.SetIterationTime(g_res.split);
  }
  state.counters["split_us"] = g_res.split * 1e6;
  state.counters["one_thread_us"] = g_res.split_one * 1e6;
}
BENCHMARK(BM_HandLoopSplit)->Iterations(1)->UseManualTime();

// The ECS's own cost of a still frame of 46 systems: each reads the 10,000-row table and returns
// when it did not change.
template <int K>
void gate_only(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  benchmark::DoNotOptimize(run->count);
}
template <int... K>
void define_gates(EcsWorld* w, std::integer_sequence<int, K...>, std::vector<i32>* out) {
  static constexpr EcsTerm terms[] = {EcsIn(WorldTransform), EcsResInOut(RendererState)};
  const EcsSystemFn bodies[] = {gate_only<K>...};
  for (EcsSystemFn body : bodies) out->push_back(ecs_system_define(w, body, terms, 2, ECS_RUN_SINGLE, 0, "gate")->index);
}

void BM_EcsStillFloor(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device");
    return;
  }
  const u32 lanes = (u32)state.range(0);
  Lanes L(lanes);
  EcsWorld* w = ecs_world_create();
  ecs_renderer_register_resources(w, g.r, 0);
  std::vector<u64> ents(N);
  for (u32 i = 0; i < N; i++) {
    EcsRendererSpawnDesc d = {};
    d.submesh = g.submesh;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    ents[i] = ecs_renderer_spawn(w, g.r, &d);
  }
  std::vector<i32> systems;
  define_gates(w, std::make_integer_sequence<int, 46>(), &systems);
  L.frame = [w] { ecs_flush(w, 1.0f / 60.0f); };  // the world copied in, as above
  auto enqueue = [&] {
    for (i32 index : systems) ecs_system_enqueue(w, index);
  };
  for (u32 i = 0; i < 5; i++) L.run(enqueue);
  std::vector<f64> t;
  for (auto _ : state) {
    for (u32 i = 0; i < 41; i++) t.push_back(L.run(enqueue));
    state.SetIterationTime(median(t));
  }
  g_res.floor[lanes] = median(t);
  state.counters["floor_us"] = g_res.floor[lanes] * 1e6;
  for (u64 e : ents) ecs_entity_destroy(w, e);
  ecs_world_destroy(w);
}
BENCHMARK(BM_EcsStillFloor)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime();


// The rebuild of 100,000 handles (10,000 entities in ten lists each) beside a counting sort.
void BM_RenderListRebuild(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device");
    return;
  }
  Lanes L(1);
  EcsWorld* w = ecs_world_create();
  ecs_renderer_register_resources(w, g.r, 0);
  auto* res = (EcsRenderListsResource*)ecs_resource_get(w, ecs_resource_find(w, "EcsRenderListsResource"));
  const u64 lists_id = ecs_component_register(w, sizeof(EcsRenderLists), alignof(EcsRenderLists), "EcsRenderLists");
  std::vector<u64> ents(N);
  struct Pair {
    u32 list;
    u64 handle;
  };
  std::vector<Pair> pairs;
  for (u32 i = 0; i < N; i++) {
    EcsRendererSpawnDesc d = {};
    d.submesh = g.submesh;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    ents[i] = ecs_renderer_spawn(w, g.r, &d);
    EcsRenderLists m = {0x3FFu << (i % 22)};
    ecs_set(w, ents[i], lists_id, &m);
    const u64 h = ((EcsSubMeshInstance*)ecs_get(w, ents[i], ecs_renderer_component(w, ERC_SUBMESH_INSTANCE)))->instance;
    for (u32 b = 0; b < 32; b++)
      if (m.mask >> b & 1) pairs.push_back(Pair{b, h});
  }
  const u32 reps = 21;
  std::vector<f64> rebuild, sort;
  std::vector<u64> out(pairs.size());
  for (auto _ : state) {
    for (u32 rep = 0; rep < reps; rep++) {
      ecs_modified(w, ents[rep], lists_id);
      res->built = 0;
      auto t0 = Clock::now();
      ecs_render_lists_rebuild(w, res, g.r);
      auto t1 = Clock::now();
      u32 starts[33] = {};
      for (const Pair& p : pairs) starts[p.list + 1]++;
      for (u32 b = 0; b < 32; b++) starts[b + 1] += starts[b];
      for (const Pair& p : pairs) out[starts[p.list]++] = p.handle;
      benchmark::DoNotOptimize(out.data());
      auto t2 = Clock::now();
      rebuild.push_back(std::chrono::duration<f64>(t1 - t0).count());
      sort.push_back(std::chrono::duration<f64>(t2 - t1).count());
      tctx_reset_temp();
    }
    state.SetIterationTime(median(rebuild));
  }
  g_res.rebuild = median(rebuild);
  g_res.sort = median(sort);
  state.counters["handles"] = (f64)pairs.size();
  for (u64 e : ents) ecs_entity_destroy(w, e);
  ecs_world_destroy(w);
}
BENCHMARK(BM_RenderListRebuild)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Results& r = g_res;
  if (r.loop > 0 && r.moving[1] > 0) {
    // The hand loop run alternately with the 1-lane frames is (a) in every ratio when it ran.
    const f64 loop = r.loop_beside > 0 ? r.loop_beside : r.loop;
    printf("binding on 1 lane / hand loop (a): %.2fx (goal: at most 1.3x)\n", r.moving[1] / loop);
    if (r.moving[4] > 0) printf("hand loop (a) / binding on 4 lanes: %.2fx (goal: at least 2.5x)\n", loop / r.moving[4]);
    if (r.moving[8] > 0) printf("hand loop (a) / binding on 8 lanes: %.2fx\n", loop / r.moving[8]);
    if (r.split > 0)
      printf(
          "hand loop (a) on one thread / (a) split evenly over 4 plain threads: %.2fx (what four of this machine's "
          "processors give the same setters without the ECS)\n",
          r.split_one / r.split);
    printf("memcpy of the transforms (b): %.1f us; hand loop (a): %.1f us beside the 1-lane frames, %.1f us on its own\n",
           r.copy * 1e6, r.loop_beside * 1e6, r.loop * 1e6);
    for (u32 l : {4u, 8u})
      if (r.moving[l] > 0)
        printf("moving frames on %u lanes in which two lanes started on one processor: %u of 41\n", l, r.shared_cpu[l]);
    for (u32 l : {1u, 4u, 8u})
      if (r.moving[l] > 0)
        printf("still frame / moving frame on %u lanes: %.2f %% (goal: under 2 %%); until every lane is through it: "
               "%.2f us\n", l, 100.0 * r.still[l] / r.moving[l], r.still_crossed[l] * 1e6);
    // Where a frame's time goes, from the world's flush statistics: means per frame, so a frame that
    // lost its core counts here, unlike in the medians above.
    for (u32 l : {1u, 4u, 8u})
      for (const EcsWorldStats* st : {&r.moving_stats[l], &r.still_stats[l]})
        if (st->flushes)
          printf("%s frame on %u lanes: system bodies %.2f us summed over the lanes (%.2f us in systems run whole on "
                 "one lane), waits at the ends of split systems %.2f us, slowest lane's task graph %.2f us and flush "
                 "%.2f us\n",
                 st == &r.moving_stats[l] ? "moving" : "still", l, 1e-3 * (f64)st->systems_ns / st->flushes,
                 1e-3 * (f64)st->single_part_ns / st->flushes, 1e-3 * (f64)st->spread_tail_wait_ns / st->flushes,
                 1e-3 * (f64)st->tasks_ns_max / st->flushes, 1e-3 * (f64)st->flush_ns_max / st->flushes);
    for (u32 l : {1u, 4u})
      if (r.floor[l] > 0 && r.moving[l] > 0)
        printf("ECS floor (46 gate-only systems) on %u lanes: %.2f us = %.2f %% of a moving frame; still frame / floor: %.2fx\n",
               l, r.floor[l] * 1e6, 100.0 * r.floor[l] / r.moving[l], r.still[l] / r.floor[l]);
  }
  if (r.sort > 0) printf("render-list rebuild / counting sort: %.2fx (goal: at most 2x)\n", r.rebuild / r.sort);
  return 0;
}
