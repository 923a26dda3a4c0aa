// A still screen (the test card plus 20 panels of a title and three buttons with text) drawn
// with UI layers against the same screen drawn directly, on the CPU side without a device: the
// direct frame's walk, and the layered frame's recording walk with its layer-item hashing, the
// hash diff against the last frame and the damage (nothing changes, so nothing is redrawn). The
// layered/direct ratio and the layered path's cost beyond the walk are printed after the runs.
// Then the same screen on the device (lavapipe under VK_DRIVER_FILES) at 1280 x 720: GPU time of
// the UI's work per frame (layer redraws, composites and direct batches) layered against direct.
// And the layer-item hash (wyhash through ui_hash_bytes) beside XXH3_64bits (libxxhash-dev) over
// the same 80- to 160-byte items, as the walk hashes them (each item from the item seed: the
// goal's figure) and each seeded with the last result (one hash's latency from seed to result),
// timed in alternating passes (thread CPU time, best of the passes) so both meet the same load.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <xxhash.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_layer.h"
#include "engine/ui/ui_test_card.h"
#include "engine/ui/ui_text_layout.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"

namespace {

UISystem* bench_ui() {
  static UISystem* ui = [] {
    UIInitDesc desc = {};
    desc.max_elements = 8192;
    desc.initial_quad_instances = 16384;
    return ui_create(&desc, nullptr);
  }();
  return ui;
}

void text(const char* s, f32 size) {
  UITextConfig t = {};
  t.text_color = UIColor{230, 232, 240, 255};
  t.font_size = size;
  lay_open_text_element(lay_string(s), lay_store_text_config(t));
}

void still_screen(UISystem* ui) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1;
  ui->width = 1280, ui->height = 720;
  lay_set_layout_dimensions(1280, 720);
  ui_test_card_declare(0);
  lay_open_element();
  UIElementDesc root = {};
  root.id = ui_id("BenchPanels");
  root.layout_direction = LAY_WRAP_ROW;
  root.floating.attach_to = LAY_ATTACH_TO_ROOT;
  root.floating.offset = UIVec2{0, 300};
  root.width = UISizingAxis{1280, 1280, LAY_SIZING_FIXED};
  ui_configure(&root);
  static const char* labels[3] = {"Roll", "Deal", "Shuffle"};
  for (u32 p = 0; p < 20; p++) {
    lay_open_element();
    UIElementDesc panel = {};
    panel.id = ui_idi("BenchPanel", p);
    panel.layout_direction = LAY_TOP_TO_BOTTOM;
    panel.padding_left = panel.padding_right = panel.padding_top = panel.padding_bottom = 8;
    panel.child_gap = 6;
    panel.background_color = UIColor{30, 34, 44, 230};
    panel.corner_radius = UICornerRadii{8, 8, 8, 8};
    panel.margin_left = panel.margin_top = 6;
    ui_configure(&panel);
    text("Player panel", 16);
    for (u32 b = 0; b < 3; b++) {
      lay_open_element();
      UIElementDesc button = {};
      button.id = ui_idi("BenchButton", p * 3 + b);
      button.padding_left = button.padding_right = 10;
      button.padding_top = button.padding_bottom = 4;
      button.background_color = UIColor{70, 90, 140, 255};
      button.corner_radius = UICornerRadii{5, 5, 5, 5};
      button.border_color = UIColor{120, 140, 200, 255};
      button.border_left = button.border_right = button.border_top = button.border_bottom = 1;
      ui_configure(&button);
      text(labels[b], 14);
      lay_close_element();
    }
    lay_close_element();
  }
  lay_close_element();
  ui_end_frame(ui);
}

std::map<std::string, double> g_ns;
std::map<std::string, double> g_cpu_ns;  // CPU time per iteration of every run
u64 g_items = 0;                         // layer items of the still screen

void BM_StillScreen_Direct(benchmark::State& state) {
  UISystem* ui = bench_ui();
  ui_layering_set(ui, false);
  u64 total = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    still_screen(ui);
    state.ResumeTiming();
    u64 t0 = os_time_ns();
    ui_render_overlay(ui);  // nothing prepared: the frame's walk
    total += os_time_ns() - t0;
    frames++;
  }
  g_ns["direct"] = frames ? (double)total / frames : 0;
}

void BM_StillScreen_Layered(benchmark::State& state) {
  UISystem* ui = bench_ui();
  UILayerCache* c = ui_layer_cache(ui);
  c->without_gpu = 1;
  ui_layering_set(ui, true);
  u64 total = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    still_screen(ui);
    state.ResumeTiming();
    u64 t0 = os_time_ns();
    ui_render_layers(ui);  // recording walk, item hashes, diff, damage
    ui_render_overlay(ui);  // composites (counted) and the direct batches
    total += os_time_ns() - t0;
    frames++;
  }
  state.counters["layers"] = c->layer_count;
  state.counters["redrawn_px"] = c->stats.frame_area;
  state.counters["composites"] = c->stats.frame_composites;
  g_ns["layered"] = frames ? (double)total / frames : 0;
}

// The walk alone, plain and recording layer items (the items' content hashes are what the
// recording adds).
void still_walk(benchmark::State& state, bool recording, const char* key) {
  UISystem* ui = bench_ui();
  ui_layering_set(ui, false);
  u64 total = 0, frames = 0, items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    still_screen(ui);
    state.ResumeTiming();
    ui->record_layers = recording ? 1 : 0;
    ui_draw_commands(ui, ui->commands);
    ui->record_layers = 0;
    frames++;
    state.PauseTiming();
    items = ui_walk_result(ui)->layer_item_count;
    ui_render_overlay(ui);  // nothing prepared: clears the frame
    state.ResumeTiming();
  }
  state.counters["items"] = (double)items;
  g_items = items;
  (void)key;
  (void)total;
}
void BM_StillWalk_Plain(benchmark::State& state) { still_walk(state, false, "walk"); }
void BM_StillWalk_Recording(benchmark::State& state) { still_walk(state, true, "recording"); }

BENCHMARK(BM_StillScreen_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StillScreen_Layered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StillWalk_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StillWalk_Recording)->Unit(benchmark::kMicrosecond);

// Items as the walk hashes them: 80 to 160 bytes of quad words, one buffer, 4096 items.
struct HashItems {
  std::vector<u8> bytes;
  std::vector<u32> offset, size;
  HashItems() {
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u32 i = 0; i < 4096; i++) {
      u32 n = 80 + (u32)(i * 7919u % 81u);
      offset.push_back((u32)bytes.size());
      size.push_back(n);
      for (u32 k = 0; k < n; k++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        bytes.push_back((u8)(k % 4 == 3 ? 0x3F : x));  // floats: a common exponent byte
      }
    }
  }
};
const HashItems& hash_items() {
  static HashItems items;
  return items;
}

void BM_ItemHash_Wyhash(benchmark::State& state) {
  const HashItems& h = hash_items();
  u64 acc = 0;
  for (auto _ : state)
    for (u32 i = 0; i < h.offset.size(); i++) acc ^= ui_hash_bytes(acc, &h.bytes[h.offset[i]], h.size[i]);
  benchmark::DoNotOptimize(acc);
  state.SetBytesProcessed((i64)state.iterations() * (i64)h.bytes.size());
}

void BM_ItemHash_XXH3(benchmark::State& state) {
  const HashItems& h = hash_items();
  u64 acc = 0;
  for (auto _ : state)
    for (u32 i = 0; i < h.offset.size(); i++) acc ^= XXH3_64bits_withSeed(&h.bytes[h.offset[i]], h.size[i], acc);
  benchmark::DoNotOptimize(acc);
  state.SetBytesProcessed((i64)state.iterations() * (i64)h.bytes.size());
}

BENCHMARK(BM_ItemHash_Wyhash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemHash_XXH3)->Unit(benchmark::kMicrosecond);

// The same items, each hashed from one fixed seed (as the walk starts each item's hash): the
// items' hashes do not wait for one another, so this is the hashes' throughput where the runs
// above, each seed being the last result, time the chain from seed to result.
void BM_ItemHashFixedSeed_Wyhash(benchmark::State& state) {
  const HashItems& h = hash_items();
  u64 acc = 0;
  for (auto _ : state)
    for (u32 i = 0; i < h.offset.size(); i++) acc ^= ui_hash_bytes(0x9E3779B97F4A7C15ull, &h.bytes[h.offset[i]], h.size[i]);
  benchmark::DoNotOptimize(acc);
  state.SetBytesProcessed((i64)state.iterations() * (i64)h.bytes.size());
}

void BM_ItemHashFixedSeed_XXH3(benchmark::State& state) {
  const HashItems& h = hash_items();
  u64 acc = 0;
  for (auto _ : state)
    for (u32 i = 0; i < h.offset.size(); i++)
      acc ^= XXH3_64bits_withSeed(&h.bytes[h.offset[i]], h.size[i], 0x9E3779B97F4A7C15ull);
  benchmark::DoNotOptimize(acc);
  state.SetBytesProcessed((i64)state.iterations() * (i64)h.bytes.size());
}

BENCHMARK(BM_ItemHashFixedSeed_Wyhash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemHashFixedSeed_XXH3)->Unit(benchmark::kMicrosecond);

// Microseconds of thread CPU time of one pass over the items: each hash seeded with the last
// result (`chained`) or from the item seed the walk starts every item's hash with.
template <bool chained, typename Hash>
f64 hash_pass_us(const HashItems& h, Hash hash) {
  timespec t0, t1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  u64 acc = 0;
  for (u32 i = 0; i < h.offset.size(); i++) acc ^= hash(chained ? acc : 0x9E3779B97F4A7C15ull, &h.bytes[h.offset[i]], h.size[i]);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  benchmark::DoNotOptimize(acc);
  return (f64)(t1.tv_sec - t0.tv_sec) * 1e6 + (f64)(t1.tv_nsec - t0.tv_nsec) * 1e-3;
}

// The two hashes in alternating passes, each figure the best of its passes: a shared machine's
// load falls on both alike (the runs above each time one hash after the other).
void hash_compare() {
  const HashItems& h = hash_items();
  auto ours = [](u64 seed, const void* p, u64 n) { return ui_hash_bytes(seed, p, n); };
  auto xxh3 = [](u64 seed, const void* p, u64 n) { return (u64)XXH3_64bits_withSeed(p, n, seed); };
  f64 best[4] = {1e30, 1e30, 1e30, 1e30};
  for (u32 pass = 0; pass < 400; pass++) {
    const f64 t[4] = {hash_pass_us<false>(h, ours), hash_pass_us<false>(h, xxh3), hash_pass_us<true>(h, ours),
                      hash_pass_us<true>(h, xxh3)};
    for (u32 k = 0; k < 4; k++) best[k] = t[k] < best[k] ? t[k] : best[k];
  }
  printf("layer-item hash over 4096 items of 80-160 bytes, each from the item seed as the walk hashes them: wyhash %.1f us, "
         "XXH3_64bits %.1f us (XXH3/wyhash %.2fx, goal at least 1x)\n",
         best[0], best[1], best[1] / best[0]);
  printf("  each seeded with the last result (one hash's latency, a chain of 128-bit products in wyhash): wyhash %.1f us, "
         "XXH3_64bits %.1f us (%.2fx); best of 400 alternating passes, thread CPU time\n",
         best[2], best[3], best[3] / best[2]);
}

// Collects the hash runs' times per iteration for the ratio line.
struct RatioReporter : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime(), g_cpu_ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// GPU milliseconds of the UI's work per frame over `frames` frames after a warm-up (median).
f64 gpu_still_frames(UISystem* ui, GpuRenderTarget target, bool layered, u32 frames) {
  GpuTimer timer = gpu_create_timer(layered ? "ui layered" : "ui direct");
  ui_layering_set(ui, layered);
  std::vector<f64> ms;
  for (u32 f = 0; f < frames + 8; f++) {
    gpu_begin_frame();
    still_screen(ui);
    ui_render_font_pages_serial(ui);
    gpu_timer_begin(timer);
    ui_render_layers(ui);
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.load_color = 1;
    gpu_begin_pass(&pass);
    ui_set_draw_region(ui, 1280, 720, 0, 0);
    ui->in_overlay = 1;
    ui_render_overlay(ui);
    ui->in_overlay = 0;
    gpu_end_pass();
    gpu_timer_end(timer);
    gpu_end_frame();
    gpu_wait_idle();
    if (f >= 8) ms.push_back(gpu_timer_result(timer));
  }
  gpu_destroy_timer(timer);
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

void gpu_compare() {
  qx_main_thread_set();
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&ctx);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 1280, gd.height = 720;
  gpu_init(&gd);
  if (!gpu_created()) {
    printf("still screen GPU time: no device\n");
    return;
  }
  UIInitDesc desc = {};
  desc.max_elements = 8192;
  desc.initial_quad_instances = 16384;
  UISystem* ui = ui_create(&desc, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  GpuRenderTargetDesc rd = {};
  rd.name = "bench ui output";
  rd.width = 1280, rd.height = 720;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  f64 direct = gpu_still_frames(ui, target, false, 24);
  f64 layered = gpu_still_frames(ui, target, true, 24);
  UILayerCache* c = ui_layer_cache(ui);
  printf("still screen GPU per frame at 1280 x 720: direct %.3f ms, layered %.3f ms (ratio %.2fx, goal at most 0.3x; "
         "%u layers, %u composites, %.0f px redrawn)\n",
         direct, layered, direct > 0 ? layered / direct : 0.0, c->layer_count, c->stats.frame_composites, c->stats.frame_area);
  gpu_wait_idle();
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
  gpu_shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double direct = g_ns["direct"], layered = g_ns["layered"];
  if (direct > 0 && layered > 0) {
    printf("still screen CPU per frame: direct walk %.1f us, layered %.1f us (ratio %.2fx)\n", direct / 1e3, layered / 1e3,
           layered / direct);
    printf("layer bookkeeping beyond the walk (item hashing, diff, damage): %.1f us\n", (layered - direct) / 1e3);
  }
  // The still screen's item hashing: the recording walk less the plain walk (CPU time), and the
  // measured per-item cost of the hash times the screen's items.
  double walk = g_cpu_ns["BM_StillWalk_Plain"], recording = g_cpu_ns["BM_StillWalk_Recording"];
  double per_item = g_cpu_ns["BM_ItemHash_Wyhash"] / 4096.0;
  if (walk > 0 && recording > 0)
    printf("still screen layer-item hashing, %llu items: recording walk %.1f us less plain walk %.1f us = %.1f us; "
           "%llu x %.1f ns per item = %.1f us (goal under 20 us)\n",
           (unsigned long long)g_items, recording, walk, recording - walk, (unsigned long long)g_items, per_item * 1e3,
           (double)g_items * per_item);
  hash_compare();
  gpu_compare();
  return 0;
}
