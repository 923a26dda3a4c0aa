// A still screen (the test card plus 20 panels of a title and three buttons with text) drawn
// with UI layers against the same screen drawn directly, on the CPU side without a device: the
// direct frame's walk, and the layered frame's recording walk with its layer-item hashing, the
// hash diff against the last frame and the damage (nothing changes, so nothing is redrawn). The
// layered/direct ratio and the layered path's cost beyond the walk are printed after the runs.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>

#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_layer.h"
#include "engine/ui/ui_test_card.h"
#include "engine/ui/ui_text_layout.h"
#include "os/core/os_core.h"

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

BENCHMARK(BM_StillScreen_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StillScreen_Layered)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double direct = g_ns["direct"], layered = g_ns["layered"];
  if (direct > 0 && layered > 0) {
    printf("still screen CPU per frame: direct walk %.1f us, layered %.1f us (ratio %.2fx)\n", direct / 1e3, layered / 1e3,
           layered / direct);
    printf("layer bookkeeping beyond the walk (item hashing, diff, damage): %.1f us (goal for the hashing: under 20 us)\n",
           (layered - direct) / 1e3);
  }
  return 0;
}
