// The starter table's frame at 1280 x 720 on lavapipe in the game's default render mode, by the
// GPU frame timers: the game started in a process of its own, the starter set at rest and the
// camera settled, then the mean GPU time of 60 quiet frames. A second process draws the same
// frames with the sun's shadow switched off after the set comes to rest, which shows the shadow's
// share (its atlas passes and the lit pass's shadow filter). A baseline measured on the same
// machine at an earlier commit (QX_STARTER_BASELINE_MS, milliseconds) is printed beside the frame as
// a speed-up with its goal of at least 3x. lavapipe runs on the processor: LP_NUM_THREADS sets its
// rasteriser threads, and the figures show the shape, not a GPU's. The game works in the program's
// folder, as scripts/run.sh starts it, so that the table's cooked content loads.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/host/host_args.h"
#include "engine/host/host_internal.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

constexpr u32 kW = 1280, kH = 720;

void quiet(const LogSinkRecord*, void*) {}

struct Game {
  QxEngine* e = nullptr;
  TtAppState* s = nullptr;
  ThreadContext ctx;
  LaneGroup group{};
};

void frame(Game* g) {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  g->e->dt = 1.0f / 60.0f;
  gpu_begin_frame();
  tt_app_frame(g->e);
  tctx_reset_temp();
  gpu_end_frame();
  g->e->time += g->e->dt;
  g->e->frame++;
}

// One run in this process: the mean frame GPU time in milliseconds, below 0 without a device.
f64 run(bool shadows) {
  char dir[] = "/tmp/qx_starter_bench_XXXXXX";
  if (!mkdtemp(dir)) return -1;
  setenv("HOME", dir, 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
  const std::string program = QX_PELLIMORE_PATH;
  if (chdir(program.substr(0, program.rfind('/')).c_str()) != 0) return -1;
  gpu_test_environment();
  setenv("QX_GPU_VALIDATION", "0", 1);
  GpuInitDesc gd = gpu_test_desc();
  gd.width = kW, gd.height = kH;
  gpu_init(&gd);
  if (!gpu_created()) return -1;
  os_log_set_sink(quiet, nullptr);
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt"};
  qx_args_set(3, (char**)args);
  Game g;
  g.e = &g_qx_engine;  // the window record the renderer reads its output size from
  g.e->width = kW, g.e->height = kH;
  g.e->dpr = 1.0f;
  g.e->graphics = QX_GRAPHICS_OFFSCREEN;
  g.e->app_state_size = tt_app_state_size();
  g.e->app_state = calloc(1, g.e->app_state_size);
  tctx_create(&g.ctx, 0, 1, &g.group, nullptr, MB(256), KB(64));
  tctx_set_current(&g.ctx);
  tt_app_init(g.e);
  g.s = (TtAppState*)g.e->app_state;
  RendererState* r = g.s->renderer;
  if (!r) return -1;
  r->output_width = kW, r->output_height = kH;
  renderer_request_resize(r);
  // The pieces come to rest and the camera settles; the graphics quality is applied on the way.
  for (u32 i = 0; i < 120; ++i) frame(&g);
  if (!shadows) {
    if (!renderer_shadows_feature(r)) return -1;
    renderer_shadows_set_enabled(r, 0);
  }
  for (u32 i = 0; i < 16; ++i) frame(&g);
  f64 sum = 0;
  u32 n = 0;
  for (u32 i = 0; i < 60; ++i) {
    frame(&g);
    f64 t = gpu_frame_time();
    if (t > 0) sum += t, n++;
  }
  gpu_wait_idle();
  fprintf(stderr, "render size %ux%u, output %ux%u, mode %u, samples %u\n", r->render_width, r->render_height, kW, kH,
          r->render_mode, r->sample_count);
  (void)!system((std::string("rm -rf '") + dir + "'").c_str());
  return n ? sum / n : -1;
}

// Runs this program again with `mode` and returns the figure it prints, 0 when it printed none.
f64 child(const char* exe, const char* mode) {
  std::string line = std::string("QX_STARTER_BENCH_MODE=") + mode + " '" + exe + "'";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return 0;
  char text[256] = {};
  f64 ms = 0;
  while (fgets(text, sizeof(text), p))
    if (sscanf(text, "gpu_ms %lf", &ms) == 1) break;
  pclose(p);
  return ms;
}

}  // namespace

int main() {
  if (const char* mode = getenv("QX_STARTER_BENCH_MODE")) {
    f64 ms = run(strcmp(mode, "no_shadows") != 0);
    printf("gpu_ms %.4f\n", ms);
    fflush(stdout);
    _exit(ms > 0 ? 0 : 1);  // the game is left running; the process ends here
  }
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return 1;
  const char* threads = getenv("LP_NUM_THREADS");
  f64 frame_ms = child(exe, "default"), plain_ms = child(exe, "no_shadows");
  if (frame_ms > 0)
    printf("starter frame              GPU %.3f ms per frame at %ux%u (LP_NUM_THREADS %s)\n", frame_ms, kW, kH, threads ? threads : "unset");
  else
    printf("starter frame              not measured (no device, no frame timers, or the run ended early; its output is above)\n");
  if (plain_ms > 0) printf("starter frame, no shadow   GPU %.3f ms per frame\n", plain_ms);
  if (frame_ms > 0 && plain_ms > 0) printf("the sun's shadow adds %.3f ms per frame (%.0f %%)\n", frame_ms - plain_ms, 100.0 * (frame_ms - plain_ms) / frame_ms);
  if (const char* base = getenv("QX_STARTER_BASELINE_MS")) {
    f64 b = atof(base);
    if (b > 0 && frame_ms > 0) printf("speed-up over the baseline %.3f ms: %.2fx (goal at least 3x)\n", b, b / frame_ms);
  }
  return frame_ms > 0 ? 0 : 1;
}
