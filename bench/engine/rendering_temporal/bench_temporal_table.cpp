// The starter table at 1280 x 720 on lavapipe, one process per render mode: the game started in the
// process with QX_RENDER_FEATURES naming the mode, the starter set at rest and the camera settled,
// then the median GPU time of 60 quiet frames (the frame timers). The modes run in rounds
// (QX_TEMPORAL_BENCH_ROUNDS, 3 unless set), every mode once a round and the order reversed every
// other round, so that a swing of the machine's load falls on every mode alike; each mode's figure
// is the median of its rounds, printed with their range, and each ratio is also given as the median
// of the rounds' own ratios. QX_TEMPORAL_BENCH_MODES (a comma list of mode names) runs only those
// modes; taau_half_no_upscaler, the upscaled frame with the temporal feature switched off once the
// set is at rest (as `rperf taau 0` does), runs only when named there, and shows the floor under
// the upscaler's goal and the upscaler's own share. The parent prints the ratios beside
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
#include "../../tabletop/bench_tt_game.h"

#include "engine/ecs/ecs.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_phase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 kW = 1280, kH = 720;

struct Mode {
  const char* name;
  const char* features;
  bool half_size;   // the upscaler's Performance preset (half the output size)
  bool no_shadows;  // the sun's shadow switched off once the set is at rest
  // The temporal feature switched off once the set is at rest (as `rperf taau 0` does): the
  // upscaled frame's work without the upscaler's passes. Run only when QX_TEMPORAL_BENCH_MODES
  // names it.
  bool no_upscaler = false;
};
const Mode kModes[] = {{"forward", "", false, false},
                       {"gbuffer", "gbuffer", false, false},
                       {"taau_half", "taau", true, false},
                       {"gbuffer_exposure", "gbuffer,auto_exposure", false, false},
                       {"gbuffer_bloom", "gbuffer,bloom", false, false},
                       {"forward_no_shadow", "", false, true},
                       {"taau_half_no_upscaler", "taau", true, false, true}};
constexpr u32 kModeCount = sizeof(kModes) / sizeof(kModes[0]);

// The median of the values (they are reordered); 0 for none.
f64 median(f64* v, u32 n) {
  if (!n) return 0;
  std::sort(v, v + n);
  return n & 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One mode in this process: the median frame GPU time in milliseconds, below 0 without a device.
f64 run_mode(const Mode& mode) {
  char dir[] = "/tmp/qx_temporal_bench_XXXXXX";
  if (!mkdtemp(dir)) return -1;
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt"};
  BenchGameDesc d;
  d.width = kW, d.height = kH;
  d.args = args, d.arg_count = 3;
  d.data_dir = dir, d.program = QX_PELLIMORE_PATH;
  BenchGame g;
  if (!bench_game_start(&g, d)) return -1;
  RendererState* r = g.s->renderer;
  // The pieces come to rest and the camera settles; the graphics quality is applied on the way.
  for (u32 i = 0; i < 120; ++i) bench_game_frame(&g);
  // The upscaler's Performance preset (half the output size) at the same quality level.
  if (mode.half_size) renderer_set_quality(r, renderer_quality_level(r), 3);
  if (mode.no_upscaler) renderer_taa_set_enabled(r, 0);
  if (mode.no_shadows) {
    if (!renderer_shadows_feature(r)) return -1;
    renderer_shadows_set_enabled(r, 0);
  }
  for (u32 i = 0; i < 16; ++i) bench_game_frame(&g);
  // QX_TEMPORAL_BENCH_ZONES=1: the frame's GPU profile zones (finer ones at 2) are measured beside
  // the frame time and their means printed (the zones' own timestamps add a little to the frame).
  const u32 zones = getenv("QX_TEMPORAL_BENCH_ZONES") ? (u32)atoi(getenv("QX_TEMPORAL_BENCH_ZONES")) : 0;
  if (zones) {
    perf_set_sources(gpu_host_perf_sources());
    perf_gpu_profile_set(zones);
    for (u32 i = 0; i < 4; ++i) bench_game_frame(&g);
  }
  f64 times[60] = {}, zone_sum[64] = {};
  u32 n = 0;
  const RendererPhaseState* ps = renderer_phase_state(r);
  // The phase counts only grow: their change over the measured frames.
  const u32 copies0 = ps->restore_copies, rects0 = ps->restore_rect_count, opaque0 = ps->bucket_draws, prepass0 = ps->prepass_draws,
            transparent0 = ps->transparent_draws, casters0 = ps->shadow_draws, kept0 = ps->shadow_reuses;
  for (u32 i = 0; i < 60; ++i) {
    bench_game_frame(&g);
    f64 t = gpu_frame_time();
    if (t > 0) times[n++] = t;
    for (u32 k = 0; zones && k < gpu_timer_count() && k < 64; k++) zone_sum[k] += gpu_timer_result(gpu_timer_at(k));
  }
  for (u32 k = 0; zones && n && k < gpu_timer_count() && k < 64; k++)
    fprintf(stderr, "zone %-28s %9.3f ms\n", gpu_timer_name(gpu_timer_at(k)), zone_sum[k] / 60);
  gpu_wait_idle();
  fprintf(stderr, "render size %ux%u, output %ux%u, mode %u, samples %u, quality %d\n", r->render_width, r->render_height, kW, kH,
          r->render_mode, r->sample_count, renderer_quality_level(r));
  // The sizes the upscaler and the scene target really have: the renderer's render size alone once
  // read the preset's size while both stayed at the old one.
  if (const TemporalFeature* tf = renderer_temporal_feature(r); tf && tf->is_taau) {
    GpuTextureInfo dilated = {};
    gpu_get_texture_desc(tf->taau.dilated[0], &dilated);
    fprintf(stderr, "upscaler %ux%u -> %ux%u (%s), its render-size textures %ux%u\n", tf->taau.render_width, tf->taau.render_height,
            tf->taau.output_width, tf->taau.output_height, tf->taau.hardware_active ? "hardware" : tf->taau.mobile ? "mobile" : "desktop",
            dilated.width, dilated.height);
  }
  if (const ShadowsFeature* f = renderer_shadows_feature(r))
    fprintf(stderr, "shadow: %u cascades of %u texels, filter kernel %u, soft shadows %s, atlas slot %u\n", f->system.input.cascade_count,
            f->system.resolution, f->system.input.shadow_filter, f->system.pcss_off ? "off" : "on", f->system.input.shadow_map_idx);
  fprintf(stderr, "draws over the 60 measured frames: %u opaque, %u depth pre-pass, %u transparent, %u shadow casters\n",
          ps->bucket_draws - opaque0, ps->prepass_draws - prepass0, ps->transparent_draws - transparent0, ps->shadow_draws - casters0);
  fprintf(stderr, "shadow restores over the 60 measured frames: %u whole copies of the static cache, %u rectangles\n",
          ps->restore_copies - copies0, ps->restore_rect_count - rects0);
  fprintf(stderr, "shadow passes that kept the atlas of the frame before (nothing it draws changed): %u of the 60 measured frames\n",
          ps->shadow_reuses - kept0);
  // QX_TEMPORAL_BENCH_SCREENSHOT=path (absolute): the next frame after the measured ones is written
  // there as a PNG, so that two builds' pictures can be compared.
  if (const char* shot = getenv("QX_TEMPORAL_BENCH_SCREENSHOT"); shot && *shot && qx_request_screenshot(shot))
    for (u32 i = 0; i < 16 && (i == 0 || qx_screenshot_pending()); ++i) bench_game_frame(&g);
  (void)system((std::string("rm -rf '") + dir + "'").c_str());
  return n ? median(times, n) : -1;
}

// One run of a mode in a process of its own: its median frame GPU time, 0 when not measured.
f64 run_child(const char* exe, const Mode& mode) {
  std::string line = std::string("QX_TEMPORAL_BENCH_MODE=") + mode.name + " QX_RENDER_FEATURES=" + mode.features + " '" + exe + "'";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return 0;
  char text[256] = {};
  f64 ms = 0;
  while (fgets(text, sizeof(text), p))
    if (sscanf(text, "gpu_ms %lf", &ms) == 1) break;
  pclose(p);
  return ms > 0 ? ms : 0;
}

// Whether the mode is in the comma list (without one, every mode but the upscaler-less one).
bool mode_wanted(const char* list, const char* name) {
  if (!list || !*list) return strcmp(name, "taau_half_no_upscaler") != 0;
  const size_t len = strlen(name);
  for (const char* at = list; *at;) {
    const char* end = strchr(at, ',');
    const size_t n = end ? (size_t)(end - at) : strlen(at);
    if (n == len && strncmp(at, name, n) == 0) return true;
    if (!end) break;
    at = end + 1;
  }
  return false;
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
  u32 rounds = getenv("QX_TEMPORAL_BENCH_ROUNDS") ? (u32)atoi(getenv("QX_TEMPORAL_BENCH_ROUNDS")) : 3;
  if (rounds < 1) rounds = 1;
  if (rounds > 32) rounds = 32;
  const char* wanted = getenv("QX_TEMPORAL_BENCH_MODES");
  // runs[k][r]: mode k's figure in round r, 0 when that run measured nothing.
  std::vector<std::vector<f64>> runs(kModeCount, std::vector<f64>(rounds, 0.0));
  for (u32 r = 0; r < rounds; ++r)
    for (u32 i = 0; i < kModeCount; ++i) {
      const u32 k = r & 1 ? kModeCount - 1 - i : i;
      if (mode_wanted(wanted, kModes[k].name)) runs[k][r] = run_child(exe, kModes[k]);
    }
  // A mode's median over the rounds that measured it, with their range and count.
  f64 ms[kModeCount] = {};
  for (u32 k = 0; k < kModeCount; ++k) {
    if (!mode_wanted(wanted, kModes[k].name)) continue;
    std::vector<f64> v;
    for (f64 t : runs[k])
      if (t > 0) v.push_back(t);
    if (v.empty()) {
      printf("%-17s not measured (no device, no frame timers, or the mode's runs ended early; their output is above)\n", kModes[k].name);
      continue;
    }
    ms[k] = median(v.data(), (u32)v.size());
    printf("%-17s GPU %.3f ms per frame at %ux%u (median of %zu runs, range %.3f .. %.3f)\n", kModes[k].name, ms[k], kW, kH, v.size(),
           v.front(), v.back());
  }
  // The median of the rounds' own ratios a / b, with their range, beside the ratio of the medians.
  auto ratio = [&](u32 a, u32 b, const char* what, const char* goal) {
    if (!(ms[a] > 0 && ms[b] > 0)) return;
    std::vector<f64> v;
    for (u32 r = 0; r < rounds; ++r)
      if (runs[a][r] > 0 && runs[b][r] > 0) v.push_back(runs[a][r] / runs[b][r]);
    if (v.empty()) {
      printf("%s: %.3f (goal %s; no round measured both)\n", what, ms[a] / ms[b], goal);
      return;
    }
    const f64 m = median(v.data(), (u32)v.size());
    printf("%s: %.3f (goal %s; per round median %.3f, range %.3f .. %.3f over %zu rounds)\n", what, ms[a] / ms[b], goal, m, v.front(),
           v.back(), v.size());
  };
  ratio(1, 0, "gbuffer with TAA and sharpening / forward 4x MSAA", "at most 1.0");
  ratio(2, 1, "TAAU from half size / gbuffer TAA at full size", "at most 0.6");
  // What the upscaled frame costs without its upscaler, beside the G-buffer frame: the floor under
  // the 0.6 goal, and the upscaler's own share.
  ratio(6, 1, "TAAU from half size without its upscaler / gbuffer TAA at full size", "the floor under 0.6");
  if (ms[2] > 0 && ms[6] > 0) printf("the upscaler's passes add %.3f ms per frame\n", ms[2] - ms[6]);
  (void)argv;
  if (ms[1] > 0 && ms[3] > 0) printf("exposure metering adds %.3f ms per frame\n", ms[3] - ms[1]);
  if (ms[1] > 0 && ms[4] > 0) printf("the bloom chain adds %.3f ms per frame\n", ms[4] - ms[1]);
  if (ms[0] > 0 && ms[5] > 0)
    printf("the sun's shadow adds %.3f ms per starter frame (%.0f %%)\n", ms[0] - ms[5], 100.0 * (ms[0] - ms[5]) / ms[0]);
  if (const char* base = getenv("QX_STARTER_BASELINE_MS")) {
    const f64 b = atof(base);
    if (b > 0 && ms[0] > 0) printf("starter frame speed-up over the baseline %.3f ms: %.2fx (goal at least 3x)\n", b, b / ms[0]);
  }
  // The forward and G-buffer modes, when asked for, must have been measured.
  for (u32 k = 0; k < 2; ++k)
    if (mode_wanted(wanted, kModes[k].name) && !(ms[k] > 0)) return 1;
  return 0;
}
