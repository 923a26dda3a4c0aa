// The game's full HUD in one UI frame on a 568-piece table: the toolbar with the Pieces menu open,
// the turn tracker with four seats, the dice tray over 12 dice, the status chip, the hotkey bar,
// a toast, the context menu on a deck, the deck search over 52 cards with a query and the
// performance HUD; CPU from ui_begin_frame to ui_end_frame plus the walk that stages quads and
// glyphs (no GPU submission). Beside it a Dear ImGui program (libimgui-dev) declaring the same
// windows, widgets and texts and producing its draw data. Ratios and heap allocations per frame
// after warm-up are printed, and after the timed runs the frame's three parts apart (the
// declarations: the game's HUD code and the engine's declaring; the layout, ui_end_frame; the walk)
// and the two frames timed in turns, the ratio that holds on a machine whose speed drifts. Goals:
// at most 2x ImGui's frame; under 0.5 ms; no heap allocations.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_field.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_internal.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/ui/tt_context_menu.h"
#include "tabletop/ui/tt_deck_search.h"
#include "tabletop/ui/tt_hud.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_turn_tracker.h"

#include "../engine/ui/bench_ui_digest.h"
#include "bench_tt_glyphs.h"
#include "bench_tt_imgui.h"

#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <string>

extern QxEngine g_qx_engine;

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

const f32 W = 1280, H = 720;

struct Scene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces, dice;
  TtAccess* access;
  TtUiKit kit = {};
  UISystem* ui;
  InputSnapshot in = {};
  Allocator alloc = {};
  UITextField field = {};
  TtToolbarRun toolbar = {};
  TtContextRun context = {};
  TtSearchRun search = {};
  u64 deck = 0;
  Scene() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    ecs_transform_register(w, nullptr);
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_settings(w);
    tt_meshes_init(&meshes, w);
    const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    memset(&dice, 0, sizeof(dice));
    ecs_query_init(&pieces, w, p, 2);
    ecs_query_init(&dice, w, q, 3);
    // 568 pieces: a 52-card deck, 12 dice (d6, d20 and d100 among them), cards and chips.
    u8 cards[52];
    for (u32 i = 0; i < 52; i++) cards[i] = (u8)i;
    deck = tt_spawn_deck_of_cards(w, &meshes, v3{0, 0.02f, 0}, cards, 52, 0, "Deck");
    static const u32 kSides[12] = {6, 6, 6, 6, 20, 20, 8, 10, 12, 4, 100, 2};
    for (u32 i = 0; i < 12; i++) tt_spawn_die(w, &meshes, v3{-0.6f + 0.1f * (f32)i, 0.02f, 0.4f}, kSides[i], i % 8, "Die");
    for (u32 i = 0; i < 555; i++) {
      v3 at = {-0.8f + 1.6f * (f32)(i % 37) / 36.0f, 0.01f + 0.004f * (f32)(i / 555), -0.5f + 0.8f * (f32)(i / 37) / 15.0f};
      if (i % 3 == 0) tt_spawn_chip(w, &meshes, at, i % 4, "Chip");
      else tt_spawn_card(w, &meshes, at, true, i % 52, 0);
    }
    ecs_rigidbody_step(w, 1.0f / 60.0f);
    tt_dice_watch(w, &meshes, &pieces, &dice, 1.0f / 60.0f, 1.0f / 60.0f);

    // The layout's root takes the engine's window size (without it the root has no room and
    // the HUD lays out nothing).
    g_qx_engine.width = (u32)W, g_qx_engine.height = (u32)H;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    ui_text_draw_without_textures(ui, true);
    access = new TtAccess();
    access->ui_scale = 1, access->window_width = W, access->window_height = H;
    kit.access = access, kit.ui = ui, kit.world = w;
    arena_allocator(&alloc, ctx.temp[1]);
    ui_text_field_init(&field, &alloc, 256);

    TableTurns* t = tt_table_turns(w);
    t->seat_mask = 15, t->turn_seat = 1, t->round = 3;
    kit.turn_details = 1;
    tt_ux_state(w)->open_menu = TT_MENU_PIECES;
    tt_ux_state(w)->perf_hud = 1;
    tt_hud_toast(w, "Rolled 12 dice!");
    tt_table_hud(w)->toast_time = 1e9f;
    tt_deck_search_open(w, &field, deck, 0);
    TtContextMenu* m = tt_context_menu(w);  // after the search, which takes the menu's place
    m->open = 1, m->target = deck, m->screen_x = 640, m->screen_y = 400;
    ui_text_field_set_text(&field, "hearts", 6);
    toolbar.pieces = &pieces;
    toolbar.search_field = &field;
    context.meshes = &meshes, context.pieces = &pieces, context.search_field = &field;
    search.meshes = &meshes, search.field = &field, search.frame_time = 1.0f / 60.0f;
    search.cache = new TtSearchCache();  // as the game keeps it
    in.pointer_x = 900, in.pointer_y = 500;
  }
};

Scene* scene() {
  static Scene* s = new Scene();
  return s;
}

f64 now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (f64)t.tv_sec * 1e6 + (f64)t.tv_nsec / 1e3;
}

// `marks` (null in the timed runs): the times before the declarations, the layout and the walk,
// and after the walk.
void our_frame(Scene* s, f64* marks = nullptr) {
  static const char* const kPerf[3] = {"FPS 60 (16.7 ms)  CPU 3.1 ms  GPU 9.8 ms", "Draws 412  Tris 1.2M  Pieces 568",
                                       "UI 0.21 ms  Physics 0.9 ms  Net -"};
  if (marks) marks[0] = now_us();
  s->access->focus_count = 0;
  s->access->layer_mask = s->access->layer_request;
  s->access->layer_request = 0;
  ui_begin_frame(s->ui, &s->in, 1.0f / 60.0f);
  tt_top_toolbar(&s->kit, &s->toolbar, &s->in);
  tt_turn_tracker(&s->kit, nullptr, &s->in);
  tt_hud_draw(&s->kit, &s->in);
  tt_context_menu_panel(&s->kit, &s->context, &s->in);
  tt_deck_search_panel(&s->kit, &s->search, &s->in);
  tt_perf_hud_draw(&s->kit, kPerf, 0, 0, 0);
  if (marks) marks[1] = now_us();
  ui_end_frame(s->ui);
  if (marks) marks[2] = now_us();
  s->ui->buffers[UI_BUFFER_QUAD].used = 0;  // each frame stands for a GPU frame of its own
  ui_draw_commands(s->ui, ui_render_commands(s->ui));
  if (marks) marks[3] = now_us();
}

// The frame's parts apart: each part's median over a run of frames.
void print_parts(Scene* s) {
  enum { FRAMES = 2001 };
  static f64 parts[3][FRAMES];
  for (u32 i = 0; i < FRAMES; i++) {
    f64 m[4];
    our_frame(s, m);
    for (u32 k = 0; k < 3; k++) parts[k][i] = m[k + 1] - m[k];
  }
  f64 median[3], sum = 0;
  for (u32 k = 0; k < 3; k++) {
    std::sort(parts[k], parts[k] + FRAMES);
    median[k] = parts[k][FRAMES / 2];
    sum += median[k];
  }
  printf("HUD frame parts (medians): declarations %.1f us (%.0f%%), layout %.1f us (%.0f%%), walk %.1f us (%.0f%%)\n", median[0],
         100 * median[0] / sum, median[1], 100 * median[1] / sum, median[2], 100 * median[2] / sum);
}

void BM_HudFrame(benchmark::State& state) {
  Scene* s = scene();
  state.counters["glyphs"] = (double)bench_settle_glyphs(s->ui, [s] { our_frame(s); });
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
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(W, H);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  const ImGuiWindowFlags f = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  ImGui::SetNextWindowPos(ImVec2(W / 2, 10), 0, ImVec2(0.5f, 0));
  ImGui::Begin("TopToolbar", nullptr, f);
  for (const char* b : {"Table v", "Pieces v", "Tools v", "View v", "Spawn", "Roll", "Realistic", "Modern", "Settings", "Cmd", "?"}) {
    ImGui::Button(b);
    ImGui::SameLine();
  }
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W / 2 - 150, 56));
  ImGui::Begin("DropPieces", nullptr, f);
  // Menu rows with their key hints, as the game's rows show them.
  ImGui::MenuItem("Spawn Menu"), ImGui::MenuItem("Custom 3D Toolbox"), ImGui::MenuItem("Draw Top Card", "Drag");
  ImGui::MenuItem("Shuffle Deck", "R");
  ImGui::Button("-"), ImGui::SameLine(), ImGui::Button("Deal 5"), ImGui::SameLine(), ImGui::Button("+"), ImGui::SameLine(),
      ImGui::Button("to Table");
  ImGui::MenuItem("Search Deck / Bag..."), ImGui::MenuItem("Roll All Dice", "R");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W - 16, 70), 0, ImVec2(1, 0));
  ImGui::Begin("TurnTracker", nullptr, f);
  // The seat playing is West; the viewer's own seat has no mute button.
  ImGui::Text("Round 3");
  ImGui::Text("West to play");
  ImGui::Text("South (you)");
  for (const char* seat : {"West", "North", "East"}) {
    ImGui::Text("%s", seat);
    ImGui::SameLine();
    ImGui::PushID(seat);
    ImGui::SmallButton("Mute");
    ImGui::PopID();
  }
  ImGui::Button("End Turn"), ImGui::SameLine(), ImGui::Button("Hide details");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(16, 70));
  ImGui::Begin("DiceTray", nullptr, f);
  // No roll yet: no last-roll badge. One group per kind of die on the table, in one row.
  ImGui::Button("v"), ImGui::SameLine(), ImGui::Text("DICE (12)"), ImGui::SameLine(), ImGui::Text("= 95");
  static const char* const groups[8][2] = {{"coin", "1c"}, {"d4", "1"},   {"4xd6", "24"},  {"d8", "8"},
                                           {"d10", "10"},  {"d12", "12"}, {"2xd20", "40"}, {"d100", "0"}};
  for (int i = 0; i < 8; i++) {
    ImGui::BeginGroup();
    ImGui::Text("%s", groups[i][0]);
    ImGui::Text("%s", groups[i][1]);
    ImGui::EndGroup();
    if (i != 7) ImGui::SameLine();
  }
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W - 16, H - 14), 0, ImVec2(1, 1));
  ImGui::Begin("StatusChip", nullptr, f);
  ImGui::Text("Pieces: 568  |  Deck: 52");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(16, H - 14), 0, ImVec2(0, 1));
  ImGui::Begin("HotkeyBar", nullptr, f);
  ImGui::Text("Drag to move · Right-drag to orbit · F6 board keys · Ctrl+K commands");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W / 2, H - 56), 0, ImVec2(0.5f, 1));
  ImGui::Begin("ToastBanner", nullptr, f);
  ImGui::Text("Rolled 12 dice!");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(640, 400));
  ImGui::Begin("ContextMenu", nullptr, f);
  ImGui::Text("Deck (deck)");
  static const char* const rows[13][2] = {
      {"Shuffle Deck", "R"}, {"Deal 5 to Seat...", ">"}, {"Cut Deck", nullptr}, {"Search Deck...", nullptr},
      {"Spread Cards", nullptr}, {"Gather Loose Cards", nullptr}, {"Flip", "F"}, {"Rotate +45 deg", "Q / E"},
      {"Lock", "L"}, {"Clone", "C"}, {"Tint Color...", ">"}, {"Set State (Next Style)", nullptr}, {"Delete", "Del"}};
  for (const auto& r : rows) ImGui::MenuItem(r[0], r[1]);
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W / 2, H / 2), 0, ImVec2(0.5f, 0.5f));
  ImGui::Begin("SearchModal", nullptr, f);
  ImGui::Text("SEARCH DECK (Deck)"), ImGui::SameLine(), ImGui::Button("Close");
  static char query[64] = "hearts";
  ImGui::InputText("##q", query, sizeof(query));
  // The tag buttons in the rows they wrap into.
  static const char* const tags[8] = {"All", "Number", "Clubs", "Diamonds", "Hearts", "Spades", "Face", "Ace"};
  for (int i = 0; i < 8; i++) {
    ImGui::SmallButton(tags[i]);
    if (i != 2 && i != 5 && i != 7) ImGui::SameLine();
  }
  ImGui::Text("Showing 1-8 of 13 (total 52)");
  // Each result is one clickable row with its hint, as the game's menu rows are.
  static const char* const cards[8] = {"K of Hearts",  "Q of Hearts", "J of Hearts", "10 of Hearts",
                                       "9 of Hearts", "8 of Hearts", "7 of Hearts", "6 of Hearts"};
  for (const char* c : cards) ImGui::MenuItem(c, "Draw");
  ImGui::Button("< Prev"), ImGui::SameLine(), ImGui::Text("Page 1 / 2"), ImGui::SameLine(), ImGui::Button("Next >");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(W - 16, H - 60), 0, ImVec2(1, 1));
  ImGui::Begin("PerfHud", nullptr, f);
  ImGui::Text("FPS 60 (16.7 ms)  CPU 3.1 ms  GPU 9.8 ms");
  ImGui::Text("Draws 412  Tris 1.2M  Pieces 568");
  ImGui::Text("UI 0.21 ms  Physics 0.9 ms  Net -");
  ImGui::End();
  ImGui::Render();
}

void BM_ImGuiHud(benchmark::State& state) {
  bench_imgui_ready();
  for (int i = 0; i < 5; i++) imgui_frame();
  for (auto _ : state) imgui_frame();
  ImDrawData* d = ImGui::GetDrawData();
  state.counters["vertices"] = d ? (double)d->TotalVtxCount : 0;
}

// The two frames taken in turns: blocks of our frames and of ImGui's, one after the other, each
// round's ratio of the block means. A machine whose speed drifts during the run (other work on it)
// slows both blocks of a round alike, where the two benchmarks above, run minutes apart, see it
// apart.
void print_paired(Scene* s) {
  enum { ROUNDS = 31, FRAMES = 200 };
  f64 ours[ROUNDS], theirs[ROUNDS], ratio[ROUNDS];
  for (u32 r = 0; r < ROUNDS; r++) {
    f64 t0 = now_us();
    for (u32 i = 0; i < FRAMES; i++) our_frame(s);
    f64 t1 = now_us();
    for (u32 i = 0; i < FRAMES; i++) imgui_frame();
    f64 t2 = now_us();
    ours[r] = (t1 - t0) / (f64)FRAMES, theirs[r] = (t2 - t1) / (f64)FRAMES, ratio[r] = ours[r] / theirs[r];
  }
  std::sort(ours, ours + ROUNDS), std::sort(theirs, theirs + ROUNDS), std::sort(ratio, ratio + ROUNDS);
  printf("HUD frame and ImGui's in turns (%u rounds of %u frames, medians): %.1f us and %.1f us, ratio %.2f (goal at most 2)\n",
         (u32)ROUNDS, (u32)FRAMES, ours[ROUNDS / 2], theirs[ROUNDS / 2], ratio[ROUNDS / 2]);
}

// A digest of a frame: the shared part (bench_ui_frame_digest), then the text's glyph draws and
// staged glyphs.
u64 frame_digest(Scene* s) {
  our_frame(s);
  u64 h = bench_ui_frame_digest(s->ui, 1);
  const UIWalkResult* r = ui_walk_result(s->ui);
  u32 draws = 0, glyphs = 0;
  const UIGlyphDraw* const* d = ui_text_frame_draws(s->ui, &draws);
  for (u32 i = 0; i < draws; i++) {  // the fields, not the record's padding
    h = wyhash(d[i], offsetof(UIGlyphDraw, offset_y) + sizeof(f32), h);
    h = wyhash(&d[i]->uniforms, sizeof(UITextUniforms), h);
  }
  const UIGlyphInstance* g = ui_text_frame_glyphs(s->ui, &glyphs);
  h = wyhash(g, (u64)glyphs * sizeof(UIGlyphInstance), h);
  printf("commands %d, quads %u, batches %u, glyph draws %u, glyphs %u\n", ui_render_commands(s->ui).length, r->quad_count, r->batch_count, draws,
         glyphs);
  return wyhash(&r->staging_overflows, sizeof(r->staging_overflows), h);
}

BENCHMARK(BM_HudFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImGuiHud)->Unit(benchmark::kMicrosecond);

class Ratios : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The digest of a settled frame, and frames alone for instruction counts under a simulator
  // (valgrind --tool=cachegrind): the difference of two frame counts is the cost of the frames
  // between.
  if (argc > 1 && strcmp(argv[1], "--digest") == 0) {
    Scene* s = scene();
    bench_settle_glyphs(s->ui, [s] { our_frame(s); });
    for (int i = 0; i < 3; i++) printf("digest: %016llx\n", (unsigned long long)frame_digest(s));
    return 0;
  }
  if (argc > 2 && strcmp(argv[1], "--frames") == 0) {
    Scene* s = scene();
    bench_settle_glyphs(s->ui, [s] { our_frame(s); });
    for (u32 i = 0, n = (u32)atoi(argv[2]); i < n; i++) our_frame(s);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  // The frame holds every window it stands for.
  Scene* s = scene();
  for (int i = 0; i < 3; i++) our_frame(s);
  UIRenderCommandArray cmds = ui_render_commands(s->ui);
  for (const char* name : {"TopToolbar", "DropPieces", "TurnTracker", "DiceTray", "StatusChip", "HotkeyBar", "ToastBanner",
                           "ContextMenu", "SearchModal", "PerfHud"}) {
    bool drawn = false;
    for (i32 i = 0; i < cmds.length && !drawn; i++) drawn = cmds.items[i].id == ui_id(name).id;
    printf("%s %s\n", name, drawn ? "drawn" : "NOT DRAWN");
  }
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  if (t.count("BM_HudFrame") && t.count("BM_ImGuiHud")) {
    printf("HUD frame: %.1f us CPU (goal under 500 us on one lane)\n", t["BM_HudFrame"]);
    printf("HUD frame over ImGui's frame of the same windows: %.2f (goal at most 2)\n", t["BM_HudFrame"] / t["BM_ImGuiHud"]);
  }
  if (t.count("BM_HudFrame")) print_parts(s);
  if (t.count("BM_HudFrame") && t.count("BM_ImGuiHud")) print_paired(s);
  return 0;
}
