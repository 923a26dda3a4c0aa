// The shell's reading and settings panels in one UI frame: help with its two groups of lines, the
// settings panel (every row, the name field, the recovery banner above it) and the tutorial card;
// CPU from ui_begin_frame to ui_end_frame plus the walk that stages quads and glyphs (no GPU
// submission; texts measured with fixed advances, no font loaded). Beside it a Dear ImGui program
// (libimgui-dev) declaring the same windows, widgets and texts and producing its draw data. The ratio and heap allocations per frame after warm-up
// are printed. Goals: at most 2x ImGui's frame; no heap allocations.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/host/host_engine.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_field.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/ui/tt_help_panel.h"
#include "tabletop/ui/tt_settings_panel.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"

#include "bench_tt_glyphs.h"
#include "bench_tt_imgui.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <new>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern QxEngine g_qx_engine;

// Only growth between two reads counts, which keeps the many allocations of Scene's constructor
// out of the result. It is atomic because operator new may be called from any thread.
static std::atomic<u64> g_heap_allocations{0};
// Every new expression without its own allocator ends up here, including those inside the standard
// containers. malloc may return null for a size of zero, so at least one byte is requested.
void* operator new(size_t n) {
  g_heap_allocations++;
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  return p;
}
// Must stay paired with the malloc above: the default delete is not guaranteed to match it.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// Both programs lay out for this size, and ImGui's window positions below are derived from it.
const f32 W = 1280, H = 720;

// Fixed advances (no font is loaded here): every text is measured, laid out, wrapped and emitted.
UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

// run and the thread context refer to members by address, so the object is built once on the heap
// and not moved.
struct Scene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAccess* access;
  TtUiKit kit = {};
  UISystem* ui;
  InputSnapshot in = {};
  Allocator alloc = {};
  TtSettingsPanel settings = {};
  TtSettingsRun run = {};
  // Goes from the outside in: thread context, world and its singletons, then the UI, then the
  // panel's own state. The settings are switched on last, after tt_settings_defaults, so the
  // defaults cannot undo them.
  Scene() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    ecs_transform_register(w, nullptr);
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_settings_defaults(tt_settings(w));
    tt_meshes_init(&meshes, w);
    const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    // The query starts from all zero bytes before init fills it in for entities that have both a
    // TablePiece and a WorldTransform.
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, p, 2);

    // The layout's root takes the engine's window size.
    g_qx_engine.width = (u32)W, g_qx_engine.height = (u32)H;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    // ui arrives in measure as the user pointer, which measure ignores.
    Lay_SetMeasureTextFunction(measure, ui);
    ui_text_draw_without_textures(ui, true);
    access = new TtAccess();
    access->ui_scale = 1, access->window_width = W, access->window_height = H;
    kit.access = access, kit.ui = ui, kit.world = w;
    // The settings panel's allocator sits on the thread's second temp arena. This program does not
    // reset that arena between frames; a reset added to our_frame would also affect what the panel
    // has taken from it.
    arena_allocator(&alloc, ctx.temp[1]);
    tt_settings_panel_init(&settings, &alloc);
    run.meshes = &meshes, run.pieces = &pieces, run.saves_dir = nullptr, run.frame_time = 1.0f / 60.0f;

    // Opens everything at once so that one frame carries the full load: settings, the recovery
    // banner, help and the tutorial card. main then checks that each of them really was drawn.
    TtSettings* s = tt_settings(w);
    s->panel_open = 1;
    s->recovery_offered = 1;
    // The second argument is the text's length and must match it. Seat 2 is the third one, which
    // is why the ImGui program labels its third seat button "North: Ben".
    s->display_name = tt_player_name_sanitize("Ada", 3);
    s->hotseat_names[2] = tt_player_name_sanitize("Ben", 3);
    tt_ux_state(w)->help_open = 1;
    tt_tutorial_start(w, TT_GUIDE_GENERAL);
    // Set by hand beside tt_tutorial_start, since access is a separate object that the start call
    // is not given.
    access->tutorial_open = 1;
    in.pointer_x = 900, in.pointer_y = 500;
  }
};

// The first call comes from main, so building the scene falls outside any timed loop.
Scene* scene() {
  static Scene* s = new Scene();
  return s;
}

// One complete frame. The access bookkeeping is rolled over first, the panels are declared between
// begin and end, and only then are the finished render commands walked.
void our_frame(Scene* s) {
  // The focus count starts again from zero each frame; otherwise it would carry over from the
  // frame before.
  s->access->focus_count = 0;
  // This frame works with the layers requested in the last one, then the request is emptied for
  // the next. From a cold start the mask therefore lags one frame behind, which the frames run in
  // main make up for.
  s->access->layer_mask = s->access->layer_request;
  s->access->layer_request = 0;
  ui_begin_frame(s->ui, &s->in, 1.0f / 60.0f);
  tt_settings_panel(&s->kit, &s->settings, &s->run, &s->in);
  tt_tutorial_card(&s->kit, &s->in);
  tt_help_panel(&s->kit, &s->in);
  ui_end_frame(s->ui);
  s->ui->buffers[UI_BUFFER_QUAD].used = 0;  // each frame stands for a GPU frame of its own
  ui_draw_commands(s->ui, ui_render_commands(s->ui));
}

void BM_PanelsFrame(benchmark::State& state) {
  Scene* s = scene();
  state.counters["glyphs"] = (double)bench_settle_glyphs(s->ui, [s] { our_frame(s); });
  // Taken after bench_settle_glyphs has run its frames, so only allocations inside the timed loop
  // are divided by the frame count. The goal is a result of 0.
  u64 before = g_heap_allocations.load(), frames = 0;
  for (auto _ : state) {
    our_frame(s);
    frames++;
  }
  state.counters["heap_allocs_per_frame"] = frames ? (double)(g_heap_allocations.load() - before) / (double)frames : 0;
  state.counters["commands"] = (double)ui_render_commands(s->ui).length;
}

// The same windows, widgets and texts in Dear ImGui.
void imgui_frame() {
  // No platform backend feeds ImGui here, so the display size and time step are set by hand before
  // each NewFrame.
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(W, H);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  const ImGuiWindowFlags f = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  // The pivot of 0.5 centres the banner on x = 640 whatever width its contents give it.
  ImGui::SetNextWindowPos(ImVec2(W / 2, 6), 0, ImVec2(0.5f, 0));
  ImGui::Begin("RecoveryBanner", nullptr, f);
  ImGui::Text("Unsaved session detected from last run");
  ImGui::Button("Restore"), ImGui::SameLine(), ImGui::Button("Dismiss");
  ImGui::End();
  // A pivot of 1 makes x the right edge: 1280 - 10 = 1270, so with a width of 300 the panel covers
  // 970 to 1270. A height of 0 fits the contents.
  ImGui::SetNextWindowPos(ImVec2(W - 10, 60), 0, ImVec2(1, 0));
  ImGui::SetNextWindowSize(ImVec2(300, 0));
  ImGui::Begin("SettingsPanel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("SETTINGS"), ImGui::SameLine(), ImGui::Button("X");
  ImGui::Button("UI Scale: 1.00x"), ImGui::SameLine(), ImGui::Button("Graphics: High");
  ImGui::Text("Theme"), ImGui::SameLine(), ImGui::Button("Realistic"), ImGui::SameLine(), ImGui::Button("Clean Modern");
  ImGui::Button("-"), ImGui::SameLine(), ImGui::Text("Sens 1.00x"), ImGui::SameLine(), ImGui::Button("+"), ImGui::SameLine(),
      ImGui::Button("Invert: OFF");
  ImGui::Text("Audio Mix");
  ImGui::Button("-"), ImGui::SameLine(), ImGui::Text("Master 80"), ImGui::SameLine(), ImGui::Button("+"), ImGui::SameLine(),
      ImGui::Button("Mute");
  ImGui::Button("-"), ImGui::SameLine(), ImGui::Text("SFX 100"), ImGui::SameLine(), ImGui::Button("+"), ImGui::SameLine(),
      ImGui::Button("-"), ImGui::SameLine(), ImGui::Text("Amb 25"), ImGui::SameLine(), ImGui::Button("+");
  ImGui::Text("Player & Hotseat Names");
  // The buffer stays empty so that the hint "Ada" is shown. It is static because the field edits
  // it in place across frames.
  static char name[64] = "";
  ImGui::InputTextWithHint("##name", "Ada", name, sizeof(name)), ImGui::SameLine(), ImGui::Button("Set");
  for (const char* seat : {"South", "West", "North: Ben", "East"}) {
    ImGui::Button(seat);
    ImGui::SameLine();
  }
  // Ends the row, since the loop also leaves a SameLine behind the last seat button.
  ImGui::NewLine();
  ImGui::Button("Edit Player / Hotseat Names..."), ImGui::Button("Keyboard controls"), ImGui::Button("Reduced motion: off");
  ImGui::Button("Colorblind Palette: OFF");
  ImGui::Button("Auto-save: 2m"), ImGui::SameLine(), ImGui::Button("Snapshot Now");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W / 2, 56), 0, ImVec2(0.5f, 0));
  // 1280 - 40 = 1240 wide and centred on 640, so the card spans 20 to 1260.
  ImGui::SetNextWindowSize(ImVec2(W - 40, 0));
  ImGui::Begin("TutorialCard", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("1/6  Grab & Move");
  ImGui::TextWrapped("Left-click and drag any miniature, token, or card across the board.");
  ImGui::Button("Next Step"), ImGui::SameLine(), ImGui::Button("Skip");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(10, 60));
  ImGui::SetNextWindowSize(ImVec2(420, 0));
  ImGui::Begin("HelpPanel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("KEYBOARD SHORTCUTS & CONTROLS (F1)"), ImGui::SameLine(), ImGui::Button("Close");
  // The lines go through "%s" so that a percent sign in a text would not be read as a format.
  for (const char* line :
       {"Ctrl+K   Commands and keyboard controls", "F6   Board cursor · Arrows move · Shift takes smaller steps",
        "Enter   Pick up or drop · End   Pass turn · Tab   Return to menus", "Tab / Shift+Tab   Move focus; Enter   Activate",
        "PIECES & TABLE", "LMB Drag       Grab & move piece / draw card", "RMB Click      Open piece context menu",
        "Q / E  Rotate piece +/- 45 deg", "F  Flip card or piece", "R  Roll die / shuffle deck / roll all",
        "L  Lock or unlock piece", "[ / ]          Scale piece down / up", "C / Ctrl+D  Clone piece",
        "Del / Bksp     Delete piece", "Ctrl+Z / Y     Undo / Redo"})
    ImGui::TextWrapped("%s", line);
  for (const char* line :
       {"CAMERA & VIEW", "RMB Drag       Orbit camera", "MMB / W A S D  Pan camera", "Scroll Wheel   Zoom in / out",
        "Space          Toggle Top-Down / 3D view", "Double-Click   Smooth focus on piece", "Alt / Z  Read face / Camera zoom",
        "Ctrl+1..9      Save camera bookmark", "1..9           Recall camera bookmark", "Shift+Drag     Marquee multi-select",
        "P / T / N  Ping / Chat / Notebook", "Tab / F1 / F3  Ruler / Help / Perf HUD"})
    ImGui::TextWrapped("%s", line);
  ImGui::End();
  ImGui::Render();
}

void BM_ImGuiPanels(benchmark::State& state) {
  bench_imgui_ready();
  // Auto-sized windows need an earlier frame to learn their size, so a few frames run before
  // timing starts.
  for (int i = 0; i < 5; i++) imgui_frame();
  for (auto _ : state) imgui_frame();
  // Draw data stays valid until the next NewFrame, so this reads the last timed frame.
  ImDrawData* d = ImGui::GetDrawData();
  state.counters["vertices"] = d ? (double)d->TotalVtxCount : 0;
}

BENCHMARK(BM_PanelsFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImGuiPanels)->Unit(benchmark::kMicrosecond);

class Ratios : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Values come in the registered unit, microseconds here. With repetitions, aggregates get
    // their own suffixed names and the plain name keeps the last repetition.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The frame holds every window it stands for.
  Scene* s = scene();
  // Several frames, because layer requests only take effect one frame later; the checks below look
  // at the last one.
  for (int i = 0; i < 3; i++) our_frame(s);
  UIRenderCommandArray cmds = ui_render_commands(s->ui);
  for (const char* name : {"RecoveryBanner", "SettingsPanel", "TutorialCard", "HelpPanel"}) {
    bool drawn = false;
    // A window counts as drawn when a render command carries its id. A miss is only printed; the
    // exit code stays 0.
    for (i32 i = 0; i < cmds.length && !drawn; i++) drawn = cmds.items[i].id == ui_id(name).id;
    printf("%s %s\n", name, drawn ? "drawn" : "NOT DRAWN");
  }
  // Help's two groups are laid out (they draw no background of their own).
  lay_set_current_context(s->ui->layout);
  // The lookup reads the layout context made current just above, so that call must come first.
  for (const char* name : {"HelpColL", "HelpColR"})
    printf("%s %s\n", name, lay_get_element_data(ui_id(name)).found ? "laid out" : "NOT LAID OUT");
  i32 texts = 0;
  for (i32 i = 0; i < cmds.length; i++) texts += cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT;
  printf("render commands %d, texts %d\n", cmds.length, texts);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // Both times are needed for the ratio, and a filtered run may have only one of them.
  if (t.count("BM_PanelsFrame") && t.count("BM_ImGuiPanels")) {
    printf("Panels frame: %.1f us CPU\n", t["BM_PanelsFrame"]);
    printf("Panels frame over ImGui's frame of the same windows: %.2f (goal at most 2)\n",
           t["BM_PanelsFrame"] / t["BM_ImGuiPanels"]);
  }
  return 0;
}
