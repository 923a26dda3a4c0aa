// The asset library's frame with a one-letter query ("e") over the catalogue, 128 VOREL items, the
// classic games and the saved objects (the store's 32; the search alone over 200 names): CPU from
// ui_begin_frame to ui_end_frame plus the walk that stages quads and glyphs (no GPU submission;
// texts measured with fixed advances, no font loaded). Beside it a Dear ImGui program
// (libimgui-dev) declaring the same window, widgets and texts (a VOREL card's two lines) and producing
// its draw data. Then the
// search alone per keystroke. Ratios and heap allocations per frame after warm-up are printed.
// Goals: at most 2x ImGui's frame; the search under 20 us per keystroke; no heap allocations.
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
#include "tabletop/ui/tt_library_panel.h"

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
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The layout root takes its size from this engine global, so Scene fills in width and height
// before it creates the UI.
extern QxEngine g_qx_engine;

// Counts calls to the replaced operator new across the whole process. Only the difference between
// two reads is used, so what setup allocates does not matter. Memory taken with malloc directly is
// not seen here.
static std::atomic<u64> g_heap_allocations{0};
// The standard array form forwards here, so it is counted too. A zero size asks malloc for one
// byte because operator new must not return null, and a failed allocation aborts instead of
// throwing.
void* operator new(size_t n) {
  g_heap_allocations++;
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  return p;
}
// Blocks handed out above come from malloc, so the plain and the sized form must both give them
// back to free.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

const f32 W = 1280, H = 720;

// Width grows by 7 per unit of length and the height stays 16, so "Pine" measures 28 by 16 and the
// layout does not depend on a font.
UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

// The name loops in Scene index this with a modulus of 12; changing the number of words needs the
// same change there.
const char* const kWords[] = {"Grass", "Hex", "Pine", "Lava", "Rock", "Orc", "Tower", "Moss", "Cliff", "Sand", "Bridge", "Keep"};

// Holds what a library frame reads. run points at members, and the current thread context is ctx
// itself, so a Scene must stay where it was built.
struct Scene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TtAccess* access;
  TtUiKit kit = {};
  UISystem* ui;
  InputSnapshot in = {};
  Allocator alloc = {};
  TtLibraryPanel panel = {};
  TtLibraryRun run = {};
  TtVorelBundle* vorel;
  TtAssetStore* store;
  // The search benchmark goes over all 200; the panel gets only the first 32, through store.
  String64Bytes saved[200];
  // The order follows the dependencies: the thread context owns the temp arena that alloc is built
  // on, the panel is initialised with alloc, and the layout needs the measuring callback before
  // the first frame.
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
    g_qx_engine.width = (u32)W, g_qx_engine.height = (u32)H;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(measure, ui);
    ui_text_draw_without_textures(ui, true);
    access = new TtAccess();
    access->ui_scale = 1, access->window_width = W, access->window_height = H;
    kit.access = access, kit.ui = ui, kit.world = w;
    arena_allocator(&alloc, ctx.temp[1]);
    tt_library_panel_init(&panel, &alloc);
    vorel = new TtVorelBundle();
    store = new TtAssetStore();
    char name[64];
    vorel->item_count = 128;
    for (u32 i = 0; i < 128; i++) {
      // The first word changes with every item, the second after every twelve, and the index keeps
      // names unique: item 14 is "Pine Hex 14", item 127 "Moss Bridge 127".
      snprintf(name, sizeof(name), "%s %s %u", kWords[i % 12], kWords[(i / 12) % 12], i);
      string64_set(&vorel->items[i].name, name);
      vorel->items[i].biome = i % 7;
    }
    for (u32 i = 0; i < 200; i++) {
      // 7 and 12 share no factor, so all twelve words come up before one repeats: 0 gives Grass, 1
      // Moss, 2 Pine, and 12 is back at Grass.
      snprintf(name, sizeof(name), "%s band %u", kWords[(i * 7) % 12], i);
      string64_set(&saved[i], name);
      // This bound and the saved_object_count set after the loop must stay equal, or the count
      // would not match the names filled in.
      if (i < 32) store->saved_object_names[i] = saved[i];
    }
    store->saved_object_count = 32;
    run.meshes = &meshes, run.vorel = vorel, run.store = store, run.dt = 1.0f / 60.0f;
    tt_table_hud(w)->library_open = 1;
    // The query is written straight into the field, not typed through input events. It comes after
    // the panel's init so that init cannot overwrite it, and length must match the text.
    panel.search.text[0] = 'e';
    panel.search.length = 1;
    in.pointer_x = 900, in.pointer_y = 500;
  }
};

// Built on the first call and shared by main and the benchmarks. It is not freed, so the thread
// context stays valid until the process ends.
Scene* scene() {
  static Scene* s = new Scene();
  return s;
}

void our_frame(Scene* s) {
  s->access->focus_count = 0;
  // Layers requested during the previous frame become this frame's mask, and the request is
  // cleared to be gathered anew. A layer first requested in frame 1 reaches the mask in frame 2,
  // so a single frame is not yet a settled one.
  s->access->layer_mask = s->access->layer_request;
  s->access->layer_request = 0;
  ui_begin_frame(s->ui, &s->in, 1.0f / 60.0f);
  tt_spawn_panel(&s->kit, &s->panel, &s->run, &s->in);
  ui_end_frame(s->ui);
  s->ui->buffers[UI_BUFFER_QUAD].used = 0;  // each frame stands for a GPU frame of its own
  ui_draw_commands(s->ui, ui_render_commands(s->ui));
}

void BM_LibraryFrame(benchmark::State& state) {
  Scene* s = scene();
  state.counters["glyphs"] = (double)bench_settle_glyphs(s->ui, [s] { our_frame(s); });
  // Read after the glyphs have settled, so warm-up allocations stay out. 500 allocations over 1000
  // frames would be reported as 0.5.
  u64 before = g_heap_allocations.load(), frames = 0;
  for (auto _ : state) {
    our_frame(s);
    frames++;
  }
  state.counters["heap_allocs_per_frame"] = frames ? (double)(g_heap_allocations.load() - before) / (double)frames : 0;
  state.counters["commands"] = (double)ui_render_commands(s->ui).length;
}

void count_hit(const TtLibraryHit*, void* user) { ++*(u32*)user; }

// One keystroke's search over the catalogue, 128 VOREL items, the classic games and 200 saved names.
void BM_LibrarySearch(benchmark::State& state) {
  Scene* s = scene();
  TtLibrarySearchSources src = {s->vorel, s->saved, 200};
  // The queries rotate, so the reported time is a mean over this mix and not the cost of one
  // query. The modulus below must equal the number of entries.
  static const char* const queries[] = {"e", "Gr", "and", "Tow", "x", "band 1"};
  u32 q = 0, hits = 0;
  for (auto _ : state) {
    const char* text = queries[q++ % 6];
    u32 n = tt_library_search(String{text, (u32)strlen(text)}, &src, count_hit, &hits);
    benchmark::DoNotOptimize(n);
  }
  // Mean hits per query, since hits adds up over the whole run: 300 hits in 6 queries give 50. The
  // fallback to 1 avoids dividing by zero.
  state.counters["hits"] = (double)hits / (double)(q ? q : 1);
}

// The same window in Dear ImGui: header, search field, tabs, and the results for "e".
struct ImGuiLists {
  // Names are copied out once, so ImGui's timed frames only walk finished lists and contain no
  // search.
  std::vector<std::string> builtin, vorel, classic, saved;
};

// Searches the store's 32 saved names, not the 200 of the search benchmark, so that both programs
// work from the same saved objects.
ImGuiLists* imgui_lists() {
  static ImGuiLists* l = nullptr;
  if (l) return l;
  l = new ImGuiLists();
  Scene* s = scene();
  TtLibrarySearchSources src = {s->vorel, s->store->saved_object_names, s->store->saved_object_count};
  struct Ctx {
    ImGuiLists* l;
    Scene* s;
  } c = {l, s};
  tt_library_search(
      String{"e", 1}, &src,
      [](const TtLibraryHit* h, void* user) {
        Ctx* c = (Ctx*)user;
        // An index counts within its own kind, so kind must be tested before the index is used to
        // look up a name.
        if (h->kind == 0) c->l->builtin.push_back(tt_library_item_name(h->index));
        else if (h->kind == 1) {
          // The card's two lines: the name, then the biome and the height class.
          const TtVorelItem* item = &c->s->vorel->items[h->index];
          // A null biome name becomes an empty string, because appending a null pointer to a
          // std::string is undefined.
          const char* biome = tt_vorel_biome_name(item->biome);
          c->l->vorel.push_back(std::string(item->name.value) + "\n" + (biome ? biome : "") + " \xc2\xb7 Full \xc2\xb7 12.6mm");
        }
        else if (h->kind == 2) c->l->classic.push_back(tt_library_classic_name(h->index));
        else c->l->saved.push_back(c->s->store->saved_object_names[h->index].value);
      },
      &c);
  return l;
}

void imgui_frame() {
  ImGuiLists* l = imgui_lists();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(W, H);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 60));
  ImGui::SetNextWindowSize(ImVec2(326, 0));
  ImGui::Begin("SpawnPanel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("ASSET LIBRARY"), ImGui::SameLine(), ImGui::Button("Real"), ImGui::SameLine(), ImGui::Button("Modern"),
      ImGui::SameLine(), ImGui::Button("X");
  static char query[64] = "e";
  ImGui::InputTextWithHint("##search", "Search all pieces and games", query, sizeof(query));
  for (const char* tab : {"Built-in", "VOREL", "Builders", "Games", "Saved"}) ImGui::Button(tab), ImGui::SameLine();
  ImGui::NewLine();
  ImGui::BeginChild("SpawnBodyScroll", ImVec2(0, 464));
  // Runs on through all four lists. The "##thumb" label repeats on every card, so the pushed
  // number is what keeps the widget IDs distinct.
  int id = 0;
  for (const std::string& n : l->builtin) {
    ImGui::PushID(id++);
    ImGui::BeginGroup();
    ImGui::Button("##thumb", ImVec2(52, 52));
    ImGui::TextUnformatted(n.c_str());
    ImGui::EndGroup();
    ImGui::PopID();
  }
  for (const std::string& n : l->vorel) {
    ImGui::PushID(id++);
    ImGui::BeginGroup();
    ImGui::Button("##thumb", ImVec2(52, 52));
    ImGui::SameLine();
    ImGui::TextUnformatted(n.c_str());  // the name, then the biome and height line
    ImGui::EndGroup();
    ImGui::PopID();
  }
  for (const std::string& n : l->classic) ImGui::PushID(id++), ImGui::Button(n.c_str()), ImGui::PopID();
  for (const std::string& n : l->saved) ImGui::PushID(id++), ImGui::Button(n.c_str()), ImGui::PopID();
  ImGui::EndChild();
  ImGui::End();
  ImGui::Render();
}

void BM_ImGuiLibrary(benchmark::State& state) {
  bench_imgui_ready();
  // These untimed frames let ImGui's windows and buffers reach their lasting sizes before the loop
  // starts.
  for (int i = 0; i < 5; i++) imgui_frame();
  for (auto _ : state) imgui_frame();
  ImDrawData* d = ImGui::GetDrawData();
  state.counters["vertices"] = d ? (double)d->TotalVtxCount : 0;
}

BENCHMARK(BM_LibraryFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImGuiLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibrarySearch)->Unit(benchmark::kMicrosecond);

class Ratios : public benchmark::ConsoleReporter {
 public:
  // Keyed by benchmark name. The adjusted time is in the unit the benchmark was registered with,
  // here microseconds, so main prints it without converting.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Scene* s = scene();
  for (int i = 0; i < 3; i++) our_frame(s);
  UIRenderCommandArray cmds = ui_render_commands(s->ui);
  i32 texts = 0;
  for (i32 i = 0; i < cmds.length; i++) texts += cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT;
  ImGuiLists* l = imgui_lists();
  printf("results for \"e\": %zu built-in, %zu VOREL, %zu classic, %zu saved; render commands %d, texts %d\n",
         l->builtin.size(), l->vorel.size(), l->classic.size(), l->saved.size(), cmds.length, texts);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // A benchmark left out by a command-line filter has no entry. Testing with count first keeps
  // operator[] from inserting a zero and the ratio from dividing by it.
  if (t.count("BM_LibraryFrame") && t.count("BM_ImGuiLibrary")) {
    printf("Library frame: %.1f us CPU\n", t["BM_LibraryFrame"]);
    printf("Library frame over ImGui's frame of the same window: %.2f (goal at most 2)\n",
           t["BM_LibraryFrame"] / t["BM_ImGuiLibrary"]);
  }
  if (t.count("BM_LibrarySearch")) printf("Search per keystroke: %.2f us (goal under 20)\n", t["BM_LibrarySearch"]);
  return 0;
}
