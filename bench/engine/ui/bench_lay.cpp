// Layout benchmarks. A HUD-like tree: a wrapping root of panels (padding, gaps), each a column of
// rows, each row a line of fixed and grow cells; 2,021 elements (20 panels x 10 rows x 9 cells) and
// 8,041 (40 x 20 x 9). Each iteration declares the tree, ends the layout and produces the command
// list. Also: the pointer scan over the 8,041-element tree, heap allocations per pass (a counting
// operator new; the engine itself takes no memory after creation), and yoga-layout's
// calculateLayout on the same trees run by node, with the ratio printed at the end.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "engine/ui/lay.h"

static long g_allocations = 0;
void* operator new(size_t n) {
  ++g_allocations;
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  return p;
}
// The replaced operator new takes its memory from malloc, so free is its matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

struct HudShape {
  int panels, rows, cells;
  int elements() const { return 1 + panels * (1 + rows * (1 + cells)); }
};
static const HudShape kSmall = {20, 10, 9};
static const HudShape kLarge = {40, 20, 9};

static void declare_hud(const HudShape& s) {
  UIElementDecl root = {};
  root.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  root.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  root.layout_direction = LAY_WRAP_ROW;
  root.child_gap = 4;
  lay_open_element();
  lay_configure_open_element(root);
  for (int p = 0; p < s.panels; ++p) {
    UIElementDecl panel = {};
    panel.layout_direction = LAY_TOP_TO_BOTTOM;
    panel.padding_left = panel.padding_right = panel.padding_top = panel.padding_bottom = 6;
    panel.child_gap = 3;
    panel.background_color = UIColor{20, 20, 30, 200};
    lay_open_element();
    lay_configure_open_element(panel);
    for (int r = 0; r < s.rows; ++r) {
      UIElementDecl row = {};
      row.width = UISizingAxis{180, 180, LAY_SIZING_FIXED};
      row.child_gap = 2;
      lay_open_element();
      lay_configure_open_element(row);
      for (int c = 0; c < s.cells; ++c) {
        UIElementDecl cell = {};
        cell.height = UISizingAxis{14, 14, LAY_SIZING_FIXED};
        if (c % 3 == 0) cell.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
        else cell.width = UISizingAxis{12, 12, LAY_SIZING_FIXED};
        cell.background_color = UIColor{90, 140, 200, 255};
        lay_open_element();
        lay_configure_open_element(cell);
        lay_close_element();
      }
      lay_close_element();
    }
    lay_close_element();
  }
  lay_close_element();
}

struct BenchContext {
  void* block;
  UILayoutContext* ctx;
  BenchContext() {
    u32 bytes = lay_min_memory_size();
    block = aligned_alloc(64, (bytes + 63) & ~63u);
    ctx = Lay_Initialize(lay_create_arena(bytes, block), 1920, 1080, UILayoutErrorHandler{});
  }
  ~BenchContext() {
    lay_set_current_context(nullptr);
    free(block);
  }
};

static double g_ours_ms[2];

static void run_pass(const HudShape& s, i32* commands) {
  lay_begin_layout();
  declare_hud(s);
  UIRenderCommandArray cmds = lay_end_layout();
  *commands = cmds.length;
}

static void BM_LayoutHud(benchmark::State& state) {
  const HudShape& s = state.range(0) == 0 ? kSmall : kLarge;
  BenchContext bc;
  i32 commands = 0;
  run_pass(s, &commands);  // the first pass fills the per-id table
  long before = g_allocations;
  i64 passes = 0;
  for (auto _ : state) {
    run_pass(s, &commands);
    benchmark::DoNotOptimize(commands);
    ++passes;
  }
  state.counters["elements"] = s.elements();
  state.counters["commands"] = commands;
  state.counters["allocs_per_pass"] = passes ? (double)(g_allocations - before) / (double)passes : 0.0;
}
BENCHMARK(BM_LayoutHud)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_PointerScan8041(benchmark::State& state) {
  BenchContext bc;
  i32 commands = 0;
  run_pass(kLarge, &commands);
  run_pass(kLarge, &commands);
  float x = 0;
  for (auto _ : state) {
    lay_set_pointer_state(UIVec2{x, 300}, false);
    x = x > 1800 ? 0 : x + 37;
  }
  state.counters["elements"] = kLarge.elements();
}
BENCHMARK(BM_PointerScan8041)->Unit(benchmark::kMicrosecond);

// Our mean pass time per size, measured outside Google Benchmark for the ratio line.
static void measure_ours() {
  const HudShape shapes[2] = {kSmall, kLarge};
  for (int i = 0; i < 2; ++i) {
    BenchContext bc;
    i32 commands = 0;
    run_pass(shapes[i], &commands);
    int n = 0;
    double total = 0;
    while (total < 1000.0 || n < 20) {
      timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      run_pass(shapes[i], &commands);
      clock_gettime(CLOCK_MONOTONIC, &b);
      total += (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
      ++n;
    }
    g_ours_ms[i] = total / n;
  }
}

// yoga-layout through node: QX_YOGA_MODULES, else <build>/yoga/node_modules beside this program.
static void compare_with_yoga() {
  char exe[PATH_MAX] = {};
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) return;
  char root[PATH_MAX + 64];
  snprintf(root, sizeof(root), "%s", exe);
  for (int up = 0; up < 4; ++up) *strrchr(root, '/') = 0;  // <build>/bench/engine/ui/bench_engine_ui
  const char* env = getenv("QX_YOGA_MODULES");
  char modules[2 * PATH_MAX];
  snprintf(modules, sizeof(modules), "%s/yoga/node_modules", root);
  if (env && *env) snprintf(modules, sizeof(modules), "%s", env);
  char cmd[4 * PATH_MAX];
  snprintf(cmd, sizeof(cmd), "node %s/bench/engine/ui/yoga_hud.mjs %s %d,%d,%d %d,%d,%d", QX_SOURCE_ROOT, modules,
           kSmall.panels, kSmall.rows, kSmall.cells, kLarge.panels, kLarge.rows, kLarge.cells);
  FILE* f = popen(cmd, "r");
  if (!f) return;
  double yoga_ms[2] = {0, 0};
  char line[256];
  int i = 0;
  while (i < 2 && fgets(line, sizeof(line), f)) {
    int elements = 0;
    if (sscanf(line, "yoga %d %lf", &elements, &yoga_ms[i]) == 2) ++i;
  }
  pclose(f);
  const HudShape shapes[2] = {kSmall, kLarge};
  for (int k = 0; k < 2; ++k) {
    if (yoga_ms[k] > 0)
      printf("HUD %d elements: ours %.4f ms (declare + end + commands), yoga calculateLayout %.4f ms, %.1fx ahead\n",
             shapes[k].elements(), g_ours_ms[k], yoga_ms[k], yoga_ms[k] / g_ours_ms[k]);
    else
      printf("HUD %d elements: ours %.4f ms; yoga-layout not found in %s\n", shapes[k].elements(), g_ours_ms[k], modules);
  }
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  measure_ours();
  compare_with_yoga();
  benchmark::Shutdown();
  return 0;
}
