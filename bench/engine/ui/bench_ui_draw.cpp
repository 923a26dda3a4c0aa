// A frame of rounded, bordered rectangles in nested panels: our layout end (ui_end_frame) plus the
// walk that stages quads and builds batches (no GPU submission), beside Dear ImGui's draw-list
// generation for the same rectangles (ImDrawList::AddRectFilled + AddRect, same radii). Ratios
// printed after the runs (goal >= 4 at both sizes); heap allocations per frame after warm-up are
// counted. The whole frame, with the frame's start and the declarations, is measured beside it for
// information.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench_ui_digest.h"
#include "engine/host/host_internal.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "lib/algo/algo_random.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<u64> g_heap_allocations{0};
void* operator new(size_t n) {
  g_heap_allocations++;
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

const u32 PER_PANEL = 50;
const f32 RADIUS = 4;

UISystem* bench_ui() {
  static UISystem* ui = [] {
    // The window the UI is laid out in (there is none here): every frame's root is 1280 x 720, so
    // the panels wrap ten to a row as ImGui's rectangles below are placed.
    g_qx_engine.width = 1280, g_qx_engine.height = 720;
    UIInitDesc desc = {};
    desc.max_elements = 20000;  // configs and render commands share the element capacity: 2 per rectangle
    desc.initial_quad_instances = 32768;
    return ui_create(&desc, nullptr);
  }();
  return ui;
}

// The frame's start and its declarations.
void our_declarations(UISystem* ui, u32 count) {
  ui_begin_frame(ui, nullptr, 0.016f);
  lay_open_element();
  UIElementDesc root = {};
  root.id = ui_id("BenchRoot");
  root.layout_direction = LAY_WRAP_ROW;
  ui_configure(&root);
  // One descriptor each for the panels and the rectangles, only the id changed per element (the
  // declaration reads its descriptor and keeps nothing of it): clearing the 880-byte descriptor
  // for every rectangle is the caller's cost, not the layout's or the walk's.
  UIElementDesc panel = {};
  panel.layout_direction = LAY_WRAP_ROW;
  panel.width = UISizingAxis{120, 120, LAY_SIZING_FIXED};
  UIElementDesc d = {};
  d.width = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.height = UISizingAxis{12, 12, LAY_SIZING_FIXED};
  d.background_color = UIColor{40, 60, 90, 255};
  d.corner_radius = UICornerRadii{RADIUS, RADIUS, RADIUS, RADIUS};
  d.border_color = UIColor{200, 200, 220, 255};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  for (u32 p = 0; p * PER_PANEL < count; p++) {
    lay_open_element();
    panel.id = ui_idi("BenchPanel", p);
    ui_configure(&panel);
    for (u32 i = 0; i < PER_PANEL && p * PER_PANEL + i < count; i++) {
      lay_open_element();
      d.id = ui_idi("BenchRect", p * PER_PANEL + i);
      ui_configure(&d);
      lay_close_element();
    }
    lay_close_element();
  }
  lay_close_element();
}

// The layout end and the walk.
void our_end(UISystem* ui) {
  ui_end_frame(ui);
  ui_draw_commands(ui, ui_render_commands(ui));
}

void our_frame(UISystem* ui, u32 count) {
  our_declarations(ui, count);
  our_end(ui);
}

// The layout end and the walk, timed alone: the frame's start and the declarations before them
// run with the timer paused.
void BM_UiEndFrame(benchmark::State& state) {
  UISystem* ui = bench_ui();
  u32 count = (u32)state.range(0);
  for (int i = 0; i < 3; i++) our_frame(ui, count);
  u64 allocations = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    our_declarations(ui, count);
    u64 before = g_heap_allocations.load();
    state.ResumeTiming();
    our_end(ui);
    allocations += g_heap_allocations.load() - before;
    frames++;
  }
  state.counters["heap_allocs_per_frame"] = frames ? (double)allocations / (double)frames : 0;
  state.SetItemsProcessed(state.iterations() * count);
}

// The whole frame: its start, the declarations, the layout end and the walk.
void BM_UiFrame(benchmark::State& state) {
  UISystem* ui = bench_ui();
  u32 count = (u32)state.range(0);
  for (int i = 0; i < 3; i++) our_frame(ui, count);
  u64 before = g_heap_allocations.load();
  u64 frames = 0;
  for (auto _ : state) {
    our_frame(ui, count);
    frames++;
  }
  state.counters["heap_allocs_per_frame"] = frames ? (double)(g_heap_allocations.load() - before) / (double)frames : 0;
  state.SetItemsProcessed(state.iterations() * count);
}

// The walk alone over one frame's commands (the frame storage rewound between walks).
void BM_UiWalk(benchmark::State& state) {
  UISystem* ui = bench_ui();
  u32 count = (u32)state.range(0);
  our_frame(ui, count);
  u64 mark = ui->frame_arena->position;
  for (auto _ : state) {
    ui->frame_arena->position = mark;
    ui->buffers[UI_BUFFER_QUAD].used = 0;  // each walk stands for a GPU frame of its own
    ui_draw_commands(ui, ui_render_commands(ui));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void imgui_shared_data(ImDrawListSharedData* shared) {
  shared->SetCircleTessellationMaxError(0.30f);
  shared->InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  shared->ClipRectFullscreen = ImVec4(0, 0, 1280, 720);
}

void imgui_frame(ImDrawList* dl, u32 count) {
  dl->_ResetForNewFrame();
  dl->PushTextureID(nullptr);
  dl->PushClipRectFullScreen();
  for (u32 i = 0; i < count; i++) {
    f32 x = (f32)((i % PER_PANEL) % 6) * 20 + (f32)(i / PER_PANEL % 10) * 120;
    f32 y = (f32)((i % PER_PANEL) / 6) * 12 + (f32)(i / PER_PANEL / 10) * 108;
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 20, y + 12), IM_COL32(40, 60, 90, 255), RADIUS);
    dl->AddRect(ImVec2(x, y), ImVec2(x + 20, y + 12), IM_COL32(200, 200, 220, 255), RADIUS, 0, 1.0f);
  }
  benchmark::DoNotOptimize(dl->VtxBuffer.Data);
}

void BM_ImGuiDrawList(benchmark::State& state) {
  u32 count = (u32)state.range(0);
  ImDrawListSharedData shared;
  imgui_shared_data(&shared);
  ImDrawList dl(&shared);
  for (auto _ : state) imgui_frame(&dl, count);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_UiEndFrame)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiFrame)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiWalk)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImGuiDrawList)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// A digest of one frame at a size: the shared part (bench_ui_frame_digest), and with layers
// recorded its layer items.
u64 frame_digest(u32 count, bool layers) {
  UISystem* ui = bench_ui();
  ui_set_layer_recording(ui, layers);
  our_frame(ui, count);
  ui_set_layer_recording(ui, false);
  u64 h = bench_ui_frame_digest(ui, 1);
  const UIWalkResult* r = ui_walk_result(ui);
  h = wyhash(r->layer_items, (u64)r->layer_item_count * sizeof(UILayerItem), h);
  return wyhash(&r->staging_overflows, sizeof(r->staging_overflows), h);
}

f64 thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (f64)t.tv_sec + (f64)t.tv_nsec * 1e-9;
}

f64 median(std::vector<f64>& v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The same comparison with the frames taken in turn (an ImGui frame, then one of ours, and so on)
// and the medians of each kind compared: on a machine whose speed drifts over seconds the runs
// above, made one after the other, can be measured at different speeds.
void alternating_ratios(u32 count, u32 rounds) {
  UISystem* ui = bench_ui();
  ImDrawListSharedData shared;
  imgui_shared_data(&shared);
  ImDrawList dl(&shared);
  for (int i = 0; i < 3; i++) our_frame(ui, count), imgui_frame(&dl, count);
  std::vector<f64> imgui, end, whole;
  for (u32 r = 0; r < rounds; r++) {
    f64 t0 = thread_seconds();
    imgui_frame(&dl, count);
    f64 t1 = thread_seconds();
    our_declarations(ui, count);
    f64 t2 = thread_seconds();
    our_end(ui);
    f64 t3 = thread_seconds();
    imgui.push_back(t1 - t0), end.push_back(t3 - t2), whole.push_back(t3 - t1);
  }
  f64 m_imgui = median(imgui), m_end = median(end), m_whole = median(whole);
  printf("in turn, %u rectangles: ImGui %.3f ms, UI frame (layout end + walk) %.3f ms, whole UI frame %.3f ms (medians of %u)\n",
         count, m_imgui * 1e3, m_end * 1e3, m_whole * 1e3, rounds);
  printf("in turn: speed of a UI frame (layout end + walk) over ImGui draw lists, %u rectangles (goal >= 4): %.2f\n", count,
         m_imgui / m_end);
  printf("in turn, for information: speed of the whole UI frame over ImGui draw lists, %u rectangles: %.2f\n", count,
         m_imgui / m_whole);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--digest") == 0) {
    for (u32 count : {2000u, 8000u})
      for (bool layers : {false, true})
        printf("digest %u%s: %016llx\n", count, layers ? " (layers)" : "", (unsigned long long)frame_digest(count, layers));
    for (u32 count : {2000u, 8000u}) {
      our_frame(bench_ui(), count);
      UIRenderCommandArray cmds = ui_render_commands(bench_ui());
      i32 rects = 0, borders = 0;
      for (i32 i = 0; i < cmds.length; i++) {
        rects += cmds.items[i].command_type == UI_RENDER_COMMAND_RECTANGLE;
        borders += cmds.items[i].command_type == UI_RENDER_COMMAND_BORDER;
      }
      printf("%u rectangles: %d commands, %d fills, %d borders (on screen), %u quads\n", count, cmds.length, rects, borders,
             ui_walk_result(bench_ui())->quad_count);
    }
    return 0;
  }
  // Frames alone, ours or ImGui's, for instruction counts under a simulator (valgrind
  // --tool=cachegrind) where the machine has no counters: the difference of two frame counts is the
  // cost of the frames between.
  if (argc > 3 && strcmp(argv[1], "--frames") == 0) {
    u32 count = (u32)atoi(argv[2]), frames = (u32)atoi(argv[3]);
    for (u32 i = 0; i < frames; i++) our_frame(bench_ui(), count);
    return 0;
  }
  if (argc > 3 && strcmp(argv[1], "--imgui-frames") == 0) {
    u32 count = (u32)atoi(argv[2]), frames = (u32)atoi(argv[3]);
    ImDrawListSharedData shared;
    imgui_shared_data(&shared);
    ImDrawList dl(&shared);
    for (u32 i = 0; i < frames; i++) imgui_frame(&dl, count);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  auto ratio = [&](const char* text, const char* a, const char* b) {
    if (t.count(a) && t.count(b)) printf("%s: %.2f\n", text, t[a] / t[b]);
  };
  ratio("speed of a UI frame (layout end + walk) over ImGui draw lists, 2000 rectangles (goal >= 4)", "BM_ImGuiDrawList/2000",
        "BM_UiEndFrame/2000");
  ratio("speed of a UI frame (layout end + walk) over ImGui draw lists, 8000 rectangles (goal >= 4)", "BM_ImGuiDrawList/8000",
        "BM_UiEndFrame/8000");
  ratio("for information: speed of the whole UI frame (start + declarations + layout end + walk) over ImGui draw lists, 2000 rectangles",
        "BM_ImGuiDrawList/2000", "BM_UiFrame/2000");
  ratio("for information: speed of the whole UI frame (start + declarations + layout end + walk) over ImGui draw lists, 8000 rectangles",
        "BM_ImGuiDrawList/8000", "BM_UiFrame/8000");
  ratio("for information: speed of the walk alone over ImGui draw lists, 2000 rectangles", "BM_ImGuiDrawList/2000",
        "BM_UiWalk/2000");
  ratio("for information: speed of the walk alone over ImGui draw lists, 8000 rectangles", "BM_ImGuiDrawList/8000",
        "BM_UiWalk/8000");
  if (t.count("BM_ImGuiDrawList/2000") && t.count("BM_UiEndFrame/2000")) alternating_ratios(2000, 301);
  if (t.count("BM_ImGuiDrawList/8000") && t.count("BM_UiEndFrame/8000")) alternating_ratios(8000, 101);
  return 0;
}
