// Content uploads beside plain peers, ratios printed at the end of one run (needs a device:
// VK_DRIVER_FILES naming lavapipe):
// - the texture upload worker copying eight begun KTX uploads (2 MiB of texels each) into staging
//   memory on 1 lane beside memcpy of the same bytes (goal: at least 0.8x), and on 4 lanes beside
//   1 lane;
// - the calling thread's time for a cooked 200,000-vertex submesh uploaded deferred (the pool
//   reserves its ranges and queues it for the drain) beside immediate (decoded and packed at once)
//   (goal: at least 10x cheaper).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "engine/commands/commands_registry.h"

std::vector<u8> bench_geometry_blob(u32 vertices, u32 flags, std::vector<std::vector<u8>>* streams, std::vector<u32>* counts);

namespace {

struct {
  RendererState* r = nullptr;
  ThreadContext ctx;
  std::vector<std::vector<u8>> ktx;
  std::vector<u8> blob;
  u64 frame = 0;
  // memcpy on its own, worker on 1 lane, worker on 4 lanes, memcpy run just before each 1-lane run
  f64 copy_ns[4] = {};
  std::vector<u8> peer_dst;
  f64 upload_ns[2] = {};  // immediate, deferred
} g;

void quiet(const LogSinkRecord*, void*) {}

std::vector<u8> ktx_rgba8(u32 w, u32 h, u32 seed) {
  std::vector<u8> out(68 + 4ull * w * h);
  const u32 header[16] = {0x58544BABu, 0xBB313120u, 0x0A1A0A0Du, 0x04030201u, 0x1401, 1, 0x1908, 0x8058, 0x1908, w, h, 0, 0, 1, 1, 0};
  memcpy(out.data(), header, 64);
  u32 n = 4 * w * h;
  memcpy(out.data() + 64, &n, 4);
  for (u32 i = 0; i < n; i++) out[68 + i] = (u8)(i * 7 + seed);
  return out;
}

bool setup() {
  static int state = 0;
  if (state) return state == 1;
  state = 2;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  tctx_create(&g.ctx, 0, 1, nullptr, nullptr, 1ull << 30, 64ull << 10);
  tctx_set_current(&g.ctx);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = gd.height = 64;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = od.height = 64;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = d.output_height = 64;
  d.dynamic_quality_off = 1;
  g.r = renderer_init(&d);
  for (u32 i = 0; i < 8; i++) g.ktx.push_back(ktx_rgba8(512, 1024, i));
  std::vector<std::vector<u8>> streams;
  std::vector<u32> counts;
  g.blob = bench_geometry_blob(200000, 0, &streams, &counts);
  state = 1;
  return true;
}

// Begins the eight uploads as the drain does, runs the worker on `lanes` threads (timed), then
// finishes them inside a GPU frame and destroys the textures.
f64 worker_once(u32 lanes) {
  RendererState* r = g.r;
  RendererFrameState* f = r->frame;
  std::vector<GpuTexture> textures(g.ktx.size());
  for (u32 i = 0; i < g.ktx.size(); i++) renderer_queue_texture_upload(r, g.ktx[i].data(), (u32)g.ktx[i].size(), &textures[i]);
  static GpuTextureUpload* begun[8];
  for (u32 i = 0; i < g.ktx.size(); i++) {
    begun[i] = gpu_texture_upload_begin(g.ktx[i].data(), (u32)g.ktx[i].size(), &r->allocator);
    textures[i] = begun[i] ? begun[i]->texture : 0;
  }
  GpuTextureUpload** saved = f->begun;
  f->begun = begun;
  f->stamps[3] = g.ktx.size();
  f->copy_counter = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; i++) threads.emplace_back([r] { renderer_texture_upload_worker(r); });
  renderer_texture_upload_worker(r);
  for (auto& t : threads) t.join();
  auto t1 = std::chrono::steady_clock::now();
  gpu_begin_frame();
  renderer_flush_texture_uploads(r);
  gpu_end_frame();
  f->begun = saved;
  gpu_wait_idle();
  for (GpuTexture t : textures)
    if (t) gpu_destroy_texture(t);
  return std::chrono::duration<f64, std::nano>(t1 - t0).count();
}

// The peer: the same texel bytes copied into one buffer of the peer's own, reused every time.
f64 memcpy_once() {
  std::vector<u8>& dst = g.peer_dst;
  if (dst.empty()) dst.resize(g.ktx[0].size() * g.ktx.size());
  auto t0 = std::chrono::steady_clock::now();
  for (u32 i = 0; i < g.ktx.size(); i++) memcpy(dst.data() + i * g.ktx[i].size(), g.ktx[i].data() + 68, g.ktx[i].size() - 68);
  benchmark::DoNotOptimize(dst.data());
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<f64, std::nano>(t1 - t0).count();
}

void BM_TextureCopyMemcpy(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  f64 best = 1e30;
  for (auto _ : state) {
    f64 ns = memcpy_once();
    if (ns < best) best = ns;
    state.SetIterationTime(ns * 1e-9);
  }
  g.copy_ns[0] = best;
}
BENCHMARK(BM_TextureCopyMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_TextureUploadWorker(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  u32 lanes = (u32)state.range(0);
  f64 best = 1e30, peer = 1e30;
  for (auto _ : state) {
    // On one lane the peer runs right before each run, so that both meet the same load on a
    // shared machine.
    if (lanes == 1) {
      f64 p = memcpy_once();
      if (p < peer) peer = p;
    }
    f64 ns = worker_once(lanes);
    if (ns < best) best = ns;
    state.SetIterationTime(ns * 1e-9);
  }
  g.copy_ns[lanes == 1 ? 1 : 2] = best;
  if (lanes == 1) g.copy_ns[3] = peer;
}
BENCHMARK(BM_TextureUploadWorker)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_SubmeshUpload(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  u32 deferred = (u32)state.range(0);
  f64 best = 1e30;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    u64 h = renderer_upload_submesh_asset(g.r, (const SubMeshBlobAsset*)g.blob.data(), nullptr, deferred);
    auto t1 = std::chrono::steady_clock::now();
    f64 ns = std::chrono::duration<f64, std::nano>(t1 - t0).count();
    if (ns < best) best = ns;
    state.SetIterationTime(ns * 1e-9);
    state.PauseTiming();
    if (deferred) geometry_pool_drain_serial(g.r->geometry);
    renderer_destroy_submesh(g.r, h);
    g.frame += 4;
    geometry_pool_retire(g.r->geometry, g.frame);
    tctx_reset_temp();
    state.ResumeTiming();
  }
  g.upload_ns[deferred] = best;
}
BENCHMARK(BM_SubmeshUpload)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_ContentRatios(benchmark::State& state) {
  for (auto _ : state) {
  }
  if (g.copy_ns[0] > 0 && g.copy_ns[1] > 0 && g.copy_ns[2] > 0 && g.copy_ns[3] > 0)
    printf("texture worker copy, best runs: 1 lane %.0f us, memcpy run beside it %.0f us (alone %.0f us): %.2fx memcpy's speed "
           "(goal >= 0.8x); 4 lanes %.0f us: %.2fx of 1 lane\n",
           g.copy_ns[1] / 1e3, g.copy_ns[3] / 1e3, g.copy_ns[0] / 1e3, g.copy_ns[3] / g.copy_ns[1], g.copy_ns[2] / 1e3,
           g.copy_ns[1] / g.copy_ns[2]);
  if (g.upload_ns[0] > 0 && g.upload_ns[1] > 0)
    printf("200k-vertex submesh, calling thread: immediate %.0f us, deferred %.0f us: deferred %.1fx cheaper (goal >= 10x)\n",
           g.upload_ns[0] / 1e3, g.upload_ns[1] / 1e3, g.upload_ns[0] / g.upload_ns[1]);
}
BENCHMARK(BM_ContentRatios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
