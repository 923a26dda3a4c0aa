// The table's look on lavapipe (CPU time of the calls, the GPU uploads they queue included): the
// table build of each shape with the furnished room on, a visual-style switch with its table
// defaults (a rebuild), and a quiet starter-table frame's style and board updates with both
// styles' models requested and missing, as in this program. Each is printed beside its goal: a
// style switch within one 60 Hz frame (16.7 ms), the quiet frame's updates within 0.2 ms.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>

#include <chrono>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "os/core/os_log.h"
#include "tabletop/tabletop.h"

namespace {

using Clock = std::chrono::steady_clock;

void quiet(const LogSinkRecord*, void*) {}

struct StyleBench {
  InstanceFixture* fx = nullptr;
  EcsWorld* w = nullptr;
  AssetSystem* assets = nullptr;
  TtMeshes L = {};
  EcsQuery pieces = {};
  f64 seconds[3] = {};
  u32 runs[3] = {};
};
StyleBench g;

// What a frame does for freed geometry: ranges freed three frames ago go back to the pool.
void retire() {
  static u64 frame = 0;
  frame += 4;
  geometry_pool_retire(g.fx->r->geometry, frame);
  tctx_reset_temp();
}

bool setup() {
  if (g.fx) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  gpu_test_environment();
  setenv("QX_GPU_VALIDATION", "0", 1);
  GpuInitDesc gd = gpu_test_desc();
  gpu_init(&gd);
  if (!gpu_created()) return false;
  g.fx = new InstanceFixture();
  os_log_set_sink(quiet, nullptr);
  g.fx->r->default_material = g.fx->material;
  g.w = ecs_world_create();
  ecs_renderer_register_resources(g.w, g.fx->r, 0);
  for (u32 i = 0; i < 17; ++i) g.L.palette[i] = g.fx->material2;
  const EcsTerm terms[1] = {EcsIn(TablePiece)};
  ecs_query_init(&g.pieces, g.w, terms, 1);
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  g.assets = asset_system_create(&ad);
  tt_builtin_model_load(&g.L, g.assets);
  for (u32 i = 0; i < 2000 && asset_loads_in_flight(g.assets); ++i) {
    asset_load_step(g.assets, 0);
    asset_commit(g.assets, 1);
  }
  TableStyle* ts = tt_table_style(g.w);
  ts->width = 1.8f;
  ts->depth = 1.2f;
  tt_table_build(g.w, &g.L, ts, 0);
  return true;
}

void BM_TableBuild(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no GPU device");
    return;
  }
  TableStyle s = *tt_table_style(g.w);
  s.shape = (u32)state.range(0);
  s.room = 0;
  for (auto _ : state) {
    tt_table_build(g.w, &g.L, &s, 0);
    state.PauseTiming();
    retire();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TableBuild)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_StyleSwitch(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no GPU device");
    return;
  }
  u32 style = 0;
  for (auto _ : state) {
    style ^= 1;
    auto t0 = Clock::now();
    tt_style_apply(g.w, g.fx->r, &g.L, &g.pieces, style, 1);
    g.seconds[0] += std::chrono::duration<f64>(Clock::now() - t0).count();
    g.runs[0]++;
    retire();
  }
}
BENCHMARK(BM_StyleSwitch)->Unit(benchmark::kMillisecond);

void BM_QuietFrame(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no GPU device");
    return;
  }
  tt_style_update_materials(&g.L, g.w, g.fx->r, g.assets, &g.pieces);  // the missing models end failed
  for (auto _ : state) {
    auto t0 = Clock::now();
    tt_style_update_materials(&g.L, g.w, g.fx->r, g.assets, &g.pieces);
    tt_board_update(g.w, g.fx->r, g.assets, &g.L, nullptr);
    g.seconds[1] += std::chrono::duration<f64>(Clock::now() - t0).count();
    g.runs[1]++;
  }
}
BENCHMARK(BM_QuietFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g.runs[0]) {
    f64 ms = 1e3 * g.seconds[0] / g.runs[0];
    printf("style switch with table rebuild: %.3f ms, %.2f of the 16.7 ms goal\n", ms, ms / 16.7);
  }
  if (g.runs[1]) {
    f64 ms = 1e3 * g.seconds[1] / g.runs[1];
    printf("quiet frame, style and board updates: %.5f ms, %.4f of the 0.2 ms goal\n", ms, ms / 0.2);
  }
  benchmark::Shutdown();
  return 0;
}
