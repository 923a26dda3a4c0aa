// Geometry: packing 2M vertices (32 submeshes of 65,535 with positions, normals, tangents and
// UVs) beside memcpy of the same input arrays (goal: at least 0.15x memcpy's speed); decoding and
// packing cooked submeshes on one lane beside the ANS decoder alone on the same streams (goal: at
// most 3x); the geometry pool's drain of 64 queued cooked submeshes on 1, 2 and 4 lanes (goal: 4
// lanes at least 2.5x faster than one, where four cores exist; needs a device, VK_DRIVER_FILES
// naming lavapipe). Each prints its ratio in one run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "lib/codec/codec_ans.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Declared by hand here, so it must match the definition in the blob file or the benchmark fails
// to link. The builder appends to streams and counts in step and writes every entry of streams
// into the blob, so callers pass both vectors empty. Afterwards streams[s] holds counts[s] coded
// values, which lets the decoder-alone side run on the same bytes as the full path.
std::vector<u8> bench_geometry_blob(u32 vertices, u32 flags, std::vector<std::vector<u8>>* streams, std::vector<u32>* counts);

namespace {

using Clock = std::chrono::steady_clock;

// One submesh's input is packed 32 times into separate output ranges, 32 x 65,535 = 2,097,120
// vertices per iteration, and then the same input is copied as many times.
void BM_PackWordsBesideMemcpy(benchmark::State& state) {
  const u32 per = 65535, parts = 32;
  std::vector<v3> pos(per), nrm(per);
  std::vector<v4> tan(per);
  std::vector<v2> uv(per);
  for (u32 i = 0; i < per; i++) {
    f32 t = (f32)i / per;
    pos[i] = v3{t, 1 - t, t * t};
    nrm[i] = v3{t - 0.5f, 0.3f, -t};
    tan[i] = v4{0.6f, t - 0.5f, 0.2f, i % 2 ? 1.0f : -1.0f};
    uv[i] = v2{t, t * 0.5f};
  }
  MeshPackVerticesDesc d = {};
  d.vertex_count = per;
  d.positions = pos.data(), d.normals = nrm.data(), d.tangents = tan.data(), d.uvs = uv.data();
  // The positions t, 1 - t and t * t and both UV components lie within 0 to 1, so an extent of 1
  // covers each axis.
  d.pos_extent[0] = d.pos_extent[1] = d.pos_extent[2] = 1;
  d.uv_extent[0] = d.uv_extent[1] = 1;
  std::vector<u32> words((u64)per * 4 * parts);
  // 48 bytes are one vertex's inputs: 12 position, 12 normal, 16 tangent and 8 UV. The packed side
  // writes four u32 words, 16 bytes.
  std::vector<u8> copy((u64)per * 48 * parts);
  f64 pack_s = 0, copy_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (u32 p = 0; p < parts; p++) mesh_pack_vertex_words(words.data() + (u64)p * per * 4, &d);
    auto t1 = Clock::now();
    for (u32 p = 0; p < parts; p++) {
      u8* o = copy.data() + (u64)p * per * 48;
      memcpy(o, pos.data(), per * 12ull);
      memcpy(o + per * 12ull, nrm.data(), per * 12ull);
      memcpy(o + per * 24ull, tan.data(), per * 16ull);
      memcpy(o + per * 40ull, uv.data(), per * 8ull);
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(words.data());
    benchmark::DoNotOptimize(copy.data());
    pack_s += std::chrono::duration<f64>(t1 - t0).count();
    copy_s += std::chrono::duration<f64>(t2 - t1).count();
  }
  f64 verts = (f64)per * parts * state.iterations();
  state.counters["pack_Mvert_s"] = verts / pack_s / 1e6;
  // Both sides handle the same vertices, so the speed ratio is the inverse of the time ratio:
  // copying in 10 ms and packing in 50 ms gives 0.2x.
  state.counters["ratio_vs_memcpy"] = copy_s / pack_s;
  printf("packing 2M vertices: %.1f M vertices/s, %.3fx memcpy of the inputs (goal >= 0.15x)\n", verts / pack_s / 1e6, copy_s / pack_s);
}
BENCHMARK(BM_PackWordsBesideMemcpy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecodeAndPackBesideAns(benchmark::State& state) {
  // Static, because the context stays current after this function returns; a later benchmark on
  // this thread finds it through tctx_get and makes none of its own.
  static ThreadContext ctx;
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  // Flags 0 gives the four base streams, 3 + 3 + 4 + 2 = 12 values a vertex. Flags 11 is 8 + 2 + 1
  // and adds streams of 4, 2 and twice 4 values, 26 a vertex in eight streams.
  const u32 flags = (u32)state.range(0);
  std::vector<std::vector<u8>> streams;
  std::vector<u32> counts;
  std::vector<u8> blob = bench_geometry_blob(65535, flags, &streams, &counts);
  Arena* arena = arena_create(2ull << 30, 1 << 20);
  Allocator a;
  arena_allocator(&a, arena);
  // The widest stream has four values a vertex, so this one buffer fits each stream in turn, and
  // each decode overwrites the one before.
  std::vector<i16> values(65535 * 4);
  f64 full_s = 0, ans_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    TempScope scope;
    // The packed vertices come from this arena and last only until the scope ends, so they are
    // used before that. Opening and closing the scope is part of the timed work.
    temp_scope_begin(&scope, arena);
    MeshPackedVertices p = mesh_pack_vertices((const SubMeshBlobAsset*)blob.data(), nullptr, &a);
    benchmark::DoNotOptimize(p.vertices);
    temp_scope_end(&scope);
    auto t1 = Clock::now();
    for (u32 s = 0; s < streams.size(); s++) ans_decode_i16_scratch(streams[s].data(), streams[s].size(), values.data(), counts[s], &a);
    auto t2 = Clock::now();
    full_s += std::chrono::duration<f64>(t1 - t0).count();
    ans_s += std::chrono::duration<f64>(t2 - t1).count();
  }
  f64 n = 65535.0 * state.iterations();
  state.counters["ns_per_vertex"] = full_s / n * 1e9;
  state.counters["ratio_vs_ans"] = full_s / ans_s;
  printf("decode and pack, flags %u: %.1f ns a vertex, ANS alone %.1f ns, ratio %.2fx (goal <= 3x)\n", flags, full_s / n * 1e9,
         ans_s / n * 1e9, full_s / ans_s);
  arena_destroy(arena);
}
BENCHMARK(BM_DecodeAndPackBesideAns)->Arg(0)->Arg(11)->Unit(benchmark::kMillisecond)->Iterations(10);

void drain_quiet(const LogSinkRecord*, void*) {}

// 64 cooked submeshes of 16,384 vertices queued (deferred) in a pool, drained by 1, 2 and 4 lanes
// of real threads; the pool's ranges are freed and retired between rounds.
void BM_DrainOnLanes(benchmark::State& state) {
  static ThreadContext ctx;
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  if (!gpu_created()) {
    os_log_set_sink(drain_quiet, nullptr);
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = gd.height = 64;
    gpu_init(&gd);
    if (!gpu_created()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  }
  const u32 kBlobs = 64, kVertices = 16384;
  std::vector<std::vector<u8>> blobs;
  for (u32 i = 0; i < kBlobs; i++) {
    std::vector<std::vector<u8>> streams;
    std::vector<u32> counts;
    // Even submeshes carry only the base streams and odd ones the flags 11 set, so the lanes get
    // work of uneven size.
    blobs.push_back(bench_geometry_blob(kVertices, i % 2 ? 11 : 0, &streams, &counts));
  }
  Arena* arena = arena_create(64ull << 20, 0);
  Allocator a;
  arena_allocator(&a, arena);
  GeometryPoolDesc d = {};
  // One round holds 64 x 16,384 = 1,048,576 vertices, so 128 MiB leaves 128 bytes for each. The
  // initial and reserve sizes are equal.
  d.vertex_initial_bytes = 128ull << 20;
  d.index_initial_bytes = 32ull << 20;
  d.vertex_reserve_bytes = 128ull << 20;
  d.index_reserve_bytes = 32ull << 20;
  GeometryPool* pool = geometry_pool_init(&d, &a);
  const u32 lane_counts[3] = {1, 2, 4};
  f64 seconds[3] = {};
  std::vector<GeometryRange> ranges(kBlobs);
  // No frame is drawn in the loop, so the frame number is advanced by hand from the device's
  // current one.
  u64 frame = gpu_get_frame_index();
  for (auto _ : state) {
    for (u32 k = 0; k < 3; k++) {
      const u32 lanes = lane_counts[k];
      // Queueing happens before the clock starts, so only the drain and its threads are timed.
      for (u32 i = 0; i < kBlobs; i++) geometry_pool_add_blob(&ranges[i], pool, (const SubMeshBlobAsset*)blobs[i].data(), 1);
      // All lanes of a round share this group through their contexts. It must outlive them, which
      // the joins below ensure.
      LaneGroup group{};
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (u32 l = 0; l < lanes; l++)
        threads.emplace_back([&, l] {
          ThreadContext me;
          tctx_create(&me, l, lanes, &group, nullptr, 64ull << 20, 64 << 10);
          tctx_set_current(&me);
          geometry_pool_drain(pool);
          // The context is unset before its two temp arenas are destroyed, so the thread's current
          // context never points at freed memory. This teardown and the thread start count in the
          // measured time.
          tctx_set_current(nullptr);
          arena_destroy(me.temp[0]);
          arena_destroy(me.temp[1]);
        });
      for (auto& t : threads) t.join();
      seconds[k] += std::chrono::duration<f64>(Clock::now() - t0).count();
      for (u32 i = 0; i < kBlobs; i++) geometry_pool_free(pool, &ranges[i]);
      // Each round retires with a frame number three higher than the last, after its ranges are
      // freed, so that the next round can reuse the space.
      frame += 3;
      geometry_pool_retire(pool, frame);
    }
  }
  const f64 n = (f64)state.iterations();
  state.counters["lane1_ms"] = seconds[0] / n * 1e3;
  state.counters["speedup_2"] = seconds[0] / seconds[1];
  state.counters["speedup_4"] = seconds[0] / seconds[2];
  printf("drain of %u cooked submeshes (%u vertices each): 1 lane %.2f ms, 2 lanes %.2fx, 4 lanes %.2fx faster (goal >= 2.5x on "
         "4 lanes; %u cores here)\n",
         kBlobs, kVertices, seconds[0] / n * 1e3, seconds[0] / seconds[1], seconds[0] / seconds[2], std::thread::hardware_concurrency());
  // The pool was built with the allocator over this arena, so it goes first.
  geometry_pool_destroy(pool);
  arena_destroy(arena);
}
BENCHMARK(BM_DrainOnLanes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
