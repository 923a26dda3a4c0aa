// The start-up content build on one lane with the GPU layer's uploads: tt_assets_init (palette,
// court portraits, piece atlas, fog noise, shape meshes and chess sets, cards and decks),
// tt_poly_atlas_build (dice shapes, dice atlas, dice, chip and counter meshes) and
// tt_proc_textures_build (six texture sets with their chains, the baize). Each stage is timed on
// its own and the three together are printed beside the one-second goal.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"

namespace {

using Clock = std::chrono::steady_clock;

void quiet(const LogSinkRecord*, void*) {}

struct ContentBench {
  RendererState* r = nullptr;
  EcsWorld* world = nullptr;
  ThreadContext ctx;
  LaneGroup group{};
  f64 seconds[3] = {};
  u32 runs[3] = {};
};
ContentBench g;

bool setup() {
  if (g.r) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  tctx_create(&g.ctx, 0, 1, &g.group, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&g.ctx);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 64;
  gd.height = 64;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  RendererInitDesc d = {};
  d.output_width = 64;
  d.output_height = 64;
  g.r = renderer_init(&d);
  g.world = ecs_world_create();
  ecs_renderer_register_resources(g.world, g.r, 0);
  return g.r != nullptr;
}

// One stage per benchmark: a fresh library each run (its arena and kept textures dropped
// afterwards; meshes and materials stay, as they do for the whole run of the game).
void run_stage(benchmark::State& state, u32 stage) {
  if (!setup()) {
    state.SkipWithError("no GPU device");
    return;
  }
  for (auto _ : state) {
    TtMeshes library = {};
    library.arena = arena_create_loc(0x800000, 0x40000, __FILE__, __LINE__);
    auto t0 = Clock::now();
    if (stage == 0) tt_assets_init(&library, g.r, g.world);
    if (stage == 1) tt_poly_atlas_build(&library, g.r);
    if (stage == 2) tt_proc_textures_build(&library, g.r);
    gpu_wait_idle();
    g.seconds[stage] += std::chrono::duration<f64>(Clock::now() - t0).count();
    g.runs[stage]++;
    tctx_reset_temp();
    // The kept textures go again (the device's bindless table is small on lavapipe).
    for (u64 t : {library.piece_atlas, library.fog_noise, library.dice_atlas, library.baize_texture})
      if (t >> 32) gpu_destroy_texture(t);
    for (u32 k = 0; k < 5; ++k)
      for (u64 t : {library.proc_albedo[k], library.proc_normal[k], library.proc_orm[k]})
        if (t >> 32) gpu_destroy_texture(t);
    arena_destroy(library.arena);
  }
}

void BM_AssetsInit(benchmark::State& state) { run_stage(state, 0); }
void BM_PolyAtlasBuild(benchmark::State& state) { run_stage(state, 1); }
void BM_ProcTexturesBuild(benchmark::State& state) { run_stage(state, 2); }

BENCHMARK(BM_AssetsInit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PolyAtlasBuild)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ProcTexturesBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const char* names[3] = {"tt_assets_init", "tt_poly_atlas_build", "tt_proc_textures_build"};
  f64 total = 0;
  for (u32 i = 0; i < 3; ++i) {
    if (!g.runs[i]) continue;
    f64 ms = 1000 * g.seconds[i] / g.runs[i];
    total += ms;
    printf("%-24s %8.1f ms\n", names[i], ms);
  }
  printf("start-up content total   %8.1f ms (goal: under 1000 ms)\n", total);
  benchmark::Shutdown();
  return 0;
}
