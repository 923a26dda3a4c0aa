// A quiet starter-table frame on lavapipe: the game started in this process with its renderer (320 x
// 180), the starter set at rest and the game camera settled; then frames in which nothing changes.
// Measured per frame, as the game's frame calls them: the style update and the board update, and the
// renderer binding's systems (one flush of only them). Printed beside the goal: the three together
// within 0.2 ms.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/host/host_args.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

void quiet(const LogSinkRecord*, void*) {}

struct QuietFrame {
  QxEngine* e = nullptr;
  TtAppState* s = nullptr;
  AssetSystem* assets = nullptr;
  ThreadContext ctx;
  LaneGroup group{};
  char dir[32] = "/tmp/tt_quiet_frame_XXXXXX";
  f64 update_s = 0, systems_s = 0;
  u64 runs = 0;
};
QuietFrame g;

void frame() {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  g.e->dt = 1.0f / 60.0f;
  gpu_begin_frame();
  tt_app_frame(g.e);
  tctx_reset_temp();
  gpu_end_frame();
  g.e->time += g.e->dt;
  g.e->frame++;
}

bool setup() {
  if (g.s) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  char* dir = g.dir;
  if (!mkdtemp(dir)) return false;
  setenv("HOME", dir, 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
  if (chdir(dir) != 0) return false;
  gpu_test_environment();
  setenv("QX_GPU_VALIDATION", "0", 1);
  GpuInitDesc gd = gpu_test_desc();
  gd.width = 320, gd.height = 180;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  os_log_set_sink(quiet, nullptr);
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt"};
  qx_args_set(3, (char**)args);
  g.e = (QxEngine*)calloc(1, sizeof(QxEngine));
  g.e->width = 320, g.e->height = 180;
  g.e->graphics = QX_GRAPHICS_OFFSCREEN;
  g.e->app_state_size = tt_app_state_size();
  g.e->app_state = calloc(1, g.e->app_state_size);
  tctx_create(&g.ctx, 0, 1, &g.group, nullptr, MB(256), KB(64));
  tctx_set_current(&g.ctx);
  tt_app_init(g.e);
  g.s = (TtAppState*)g.e->app_state;
  if (!g.s->renderer) return false;
  g.s->renderer->output_width = 320, g.s->renderer->output_height = 180;
  renderer_request_resize(g.s->renderer);
  g.assets = (AssetSystem*)ecs_resource_get(g.s->world, ecs_resource_find(g.s->world, ASSET_RESOURCE_NAME));
  // The pieces come to rest, the camera settles and the missing style models end failed.
  for (u32 i = 0; i < 120; ++i) frame();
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
