// The starter table at 1280 x 720 on lavapipe, one process per render mode: the game started in the
// process with QX_RENDER_FEATURES naming the mode, the starter set at rest and the camera settled,
// then the mean GPU time of 60 quiet frames (the frame timers). The parent prints the ratios beside
// their goals: the G-buffer frame with temporal anti-aliasing and sharpening at most 1.0x the
// forward frame with 4x multisampling; the temporal upscaler's frame from half the output size at
// most 0.6x the full-size G-buffer frame; and the time exposure metering and the bloom chain add to
// the G-buffer frame. The forward frame is the game's default one, the starter frame: it is also
// drawn with the sun's shadow switched off once the set is at rest, which shows the shadow's share,
// and given a baseline measured on the same machine at an earlier commit (QX_STARTER_BASELINE_MS,
// milliseconds) the speed-up over it is printed beside its goal of at least 3x. lavapipe runs on the
// processor (LP_NUM_THREADS sets its rasteriser threads): the numbers show the shape, not a GPU's. A
// mode whose run ends early is named as not measured. Without a window the renderer takes its
// output size from the host's window record, which the bench fills with the measured size before
// the game starts (a zero size refused the upscaler's and the bloom's targets). A mode run alone
// (QX_TEMPORAL_BENCH_MODE=name) with QX_TEMPORAL_BENCH_ZONES=1 or 2 also prints the frame's GPU
// profile zones, and every mode names its quality level and the sun's shadow settings. The game works in
// the program's folder, as scripts/run.sh starts it, so that the table's cooked content loads.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/host/host_args.h"
#include "engine/host/host_internal.h"
#include "engine/perf/perf.h"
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

struct Mode {
  const char* name;
  const char* features;
  bool half_size;   // the upscaler's Performance preset (half the output size)
  bool no_shadows;  // the sun's shadow switched off once the set is at rest
};
const Mode kModes[] = {{"forward", "", false, false},
                       {"gbuffer", "gbuffer", false, false},
                       {"taau_half", "taau", true, false},
                       {"gbuffer_exposure", "gbuffer,auto_exposure", false, false},
                       {"gbuffer_bloom", "gbuffer,bloom", false, false},
                       {"forward_no_shadow", "", false, true}};
constexpr u32 kModeCount = sizeof(kModes) / sizeof(kModes[0]);

// One mode in this process: the mean frame GPU time in milliseconds, below 0 without a device.
f64 run_mode(const Mode& mode) {
  char dir[] = "/tmp/qx_temporal_bench_XXXXXX";
  if (!mkdtemp(dir)) return -1;
  setenv("HOME", dir, 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
  // The program's own folder, as it runs in (its cooked content, asset bundles and scripts' host
  // are read from there); its data folders stay in the temporary one.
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
  // The upscaler's Performance preset (half the output size) at the same quality level.
  if (mode.half_size) renderer_set_quality(r, renderer_quality_level(r), 3);
  if (mode.no_shadows) {
    if (!renderer_shadows_feature(r)) return -1;
    renderer_shadows_set_enabled(r, 0);
  }
  for (u32 i = 0; i < 16; ++i) frame(&g);
  // QX_TEMPORAL_BENCH_ZONES=1: the frame's GPU profile zones (finer ones at 2) are measured beside
  // the frame time and their means printed (the zones' own timestamps add a little to the frame).
  const u32 zones = getenv("QX_TEMPORAL_BENCH_ZONES") ? (u32)atoi(getenv("QX_TEMPORAL_BENCH_ZONES")) : 0;
  if (zones) {
    perf_set_sources(gpu_host_perf_sources());
    perf_gpu_profile_set(zones);
    for (u32 i = 0; i < 4; ++i) frame(&g);
  }
  f64 sum = 0, zone_sum[64] = {};
  u32 n = 0;
  for (u32 i = 0; i < 60; ++i) {
    frame(&g);
    f64 t = gpu_frame_time();
    if (t > 0) sum += t, n++;
    for (u32 k = 0; zones && k < gpu_timer_count() && k < 64; k++) zone_sum[k] += gpu_timer_result(gpu_timer_at(k));
  }
  for (u32 k = 0; zones && n && k < gpu_timer_count() && k < 64; k++)
    fprintf(stderr, "zone %-28s %9.3f ms\n", gpu_timer_name(gpu_timer_at(k)), zone_sum[k] / 60);
  gpu_wait_idle();
  fprintf(stderr, "render size %ux%u, output %ux%u, mode %u, samples %u, quality %d\n", r->render_width, r->render_height, kW, kH,
          r->render_mode, r->sample_count, renderer_quality_level(r));
  if (const ShadowsFeature* f = renderer_shadows_feature(r))
    fprintf(stderr, "shadow: %u cascades of %u texels, filter kernel %u, soft shadows %s, atlas slot %u\n", f->system.input.cascade_count,
            f->system.resolution, f->system.input.shadow_filter, f->system.pcss_off ? "off" : "on", f->system.input.shadow_map_idx);
  (void)system((std::string("rm -rf '") + dir + "'").c_str());
  return n ? sum / n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = getenv("QX_TEMPORAL_BENCH_MODE")) {
    const Mode* m = &kModes[0];
    for (const Mode& k : kModes)
      if (strcmp(mode, k.name) == 0) m = &k;
    f64 ms = run_mode(*m);
    printf("gpu_ms %.4f\n", ms);
    fflush(stdout);
    _exit(ms > 0 ? 0 : 1);  // the game is left running; the process ends here
  }
  (void)argc;
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return 1;
  f64 ms[kModeCount] = {};
  for (u32 k = 0; k < kModeCount; ++k) {
    std::string line = std::string("QX_TEMPORAL_BENCH_MODE=") + kModes[k].name + " QX_RENDER_FEATURES=" + kModes[k].features +
                       " '" + exe + "'";
    FILE* p = popen(line.c_str(), "r");
    if (!p) return 1;
    char text[256] = {};
    while (fgets(text, sizeof(text), p))
      if (sscanf(text, "gpu_ms %lf", &ms[k]) == 1) break;
    pclose(p);
    if (ms[k] > 0)
      printf("%-17s GPU %.3f ms per frame at %ux%u\n", kModes[k].name, ms[k], kW, kH);
    else
      printf("%-17s not measured (no device, no frame timers, or the mode's run ended early; its output is above)\n", kModes[k].name);
  }
  (void)argv;
  if (ms[0] > 0 && ms[1] > 0) printf("gbuffer with TAA and sharpening / forward 4x MSAA: %.3f (goal at most 1.0)\n", ms[1] / ms[0]);
  if (ms[1] > 0 && ms[2] > 0) printf("TAAU from half size / gbuffer TAA at full size: %.3f (goal at most 0.6)\n", ms[2] / ms[1]);
  if (ms[1] > 0 && ms[3] > 0) printf("exposure metering adds %.3f ms per frame\n", ms[3] - ms[1]);
  if (ms[1] > 0 && ms[4] > 0) printf("the bloom chain adds %.3f ms per frame\n", ms[4] - ms[1]);
  if (ms[0] > 0 && ms[5] > 0)
    printf("the sun's shadow adds %.3f ms per starter frame (%.0f %%)\n", ms[0] - ms[5], 100.0 * (ms[0] - ms[5]) / ms[0]);
  if (const char* base = getenv("QX_STARTER_BASELINE_MS")) {
    const f64 b = atof(base);
    if (b > 0 && ms[0] > 0) printf("starter frame speed-up over the baseline %.3f ms: %.2fx (goal at least 3x)\n", b, b / ms[0]);
  }
  return ms[0] > 0 && ms[1] > 0 ? 0 : 1;
}
