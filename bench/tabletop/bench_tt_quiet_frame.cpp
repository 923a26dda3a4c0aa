// A quiet starter-table frame on lavapipe: the game started in this process with its renderer (320 x
// 180), the starter set at rest and the game camera settled; then frames in which nothing changes.
// Measured per frame, as the game's frame calls them: the style update and the board update, and the
// renderer binding's systems (one flush of only them). Printed beside the goal: the three together
// within 0.2 ms.
#include "bench_tt_game.h"

#include "engine/ecs/ecs.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct QuietFrame {
  BenchGame game;
  TtAppState* s = nullptr;
  AssetSystem* assets = nullptr;
  char dir[32] = "/tmp/tt_quiet_frame_XXXXXX";
  f64 update_s = 0, systems_s = 0;
  u64 runs = 0;
};
QuietFrame g;

bool setup() {
  if (g.s) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  if (!mkdtemp(g.dir)) return false;
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt"};
  BenchGameDesc d;
  d.width = 320, d.height = 180;
  d.args = args, d.arg_count = 3;
  d.data_dir = g.dir, d.work_dir = g.dir;
  if (!bench_game_start(&g.game, d)) return false;
  g.s = g.game.s;
  g.assets = (AssetSystem*)ecs_resource_get(g.s->world, ecs_resource_find(g.s->world, ASSET_RESOURCE_NAME));
  // The pieces come to rest, the camera settles and the missing style models end failed.
  for (u32 i = 0; i < 120; ++i) bench_game_frame(&g.game);
  return true;
}

void BM_QuietStarterFrame(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no GPU device");
    return;
  }
  EcsWorld* w = g.s->world;
  RendererState* r = g.s->renderer;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tt_style_update_materials(&g.s->meshes, w, r, g.assets, g.s->piece_query);
    tt_board_update(w, r, g.assets, &g.s->meshes, &g.s->asset_store);
    auto t1 = Clock::now();
    ecs_begin(w);
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
    ecs_end(w);
    auto t2 = Clock::now();
    tctx_reset_temp();
    g.update_s += std::chrono::duration<f64>(t1 - t0).count();
    g.systems_s += std::chrono::duration<f64>(t2 - t1).count();
    g.runs++;
  }
}
BENCHMARK(BM_QuietStarterFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g.runs) {
    f64 update = 1e3 * g.update_s / (f64)g.runs, systems = 1e3 * g.systems_s / (f64)g.runs;
    printf("quiet starter-table frame: style and board updates %.4f ms + renderer binding systems %.4f ms = %.4f ms, "
           "%.3f of the 0.2 ms goal\n",
           update, systems, update + systems, (update + systems) / 0.2);
  }
  benchmark::Shutdown();
  if (g.s) (void)system((std::string("rm -rf '") + g.dir + "'").c_str());
  return 0;
}
