// The inspector's frame work with a piece selected, the panel open and the gizmo on (the choice of
// the inspected piece, the gizmo's hover over the pointer, the network step with no room, the panel
// and the gizmo bar declared, laid out and drawn in a UI frame of their own, the gizmo's drawing and
// its flush) at 568 pieces, beside the table interaction of the same frame with its overlays; once
// without the panel's UI frame and once with it. The UI frame measures texts with the OS font's
// advances and stages their glyph instances (text drawn without textures, the glyphs rasterized
// before the timed frames) as the other panel benches do. The UI frame's time is printed in two
// parts: the inspector's own declaration calls (tt_inspector_panel) and the UI engine's frame
// around them (ui_begin_frame, ui_end_frame's layout and the walk that stages quads and glyphs).
// Goal: the inspector's own work at most 0.25x the interaction on one lane. Beside it, a Dear ImGui
// program (libimgui-dev) declaring the same bar and panel for the same piece, from NewFrame to its
// draw data: how long a mature immediate-mode UI takes for those widgets.
#include "tabletop/tabletop.h"

#include "tabletop/app/tt_app.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_inspector_net.h"
#include "tabletop/ui/tt_inspector_panel.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/gizmos/gizmos.h"
#include "engine/host/host_engine.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include "bench_tt_glyphs.h"
#include "bench_tt_imgui.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

extern QxEngine g_qx_engine;

namespace {

struct Scene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces, dice;
  InputSnapshot in;
  Camera camera;
  TtInteractFrame frame = {};
  GizmoSystem* gizmos;
  explicit Scene(u32 n) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    ecs_transform_register(w, nullptr);
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    ecs_physics_init(w);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    tt_table_build(w, &meshes, tt_table_style(w), 1);
    const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    memset(&dice, 0, sizeof(dice));
    ecs_query_init(&pieces, w, p, 2);
    ecs_query_cache(&pieces);
    ecs_query_init(&dice, w, q, 3);
    ecs_query_cache(&dice);
    // A table of cards, chips and coins with one die in ten, spread over the felt in rows.
    for (u32 i = 0; i < n; ++i) {
      f32 x = -0.8f + 1.6f * (f32)(i % 71) / 70.0f, z = -0.5f + 1.0f * (f32)(i / 71 % 71) / 70.0f;
      f32 y = 0.01f + 0.004f * (f32)(i / (71 * 71));
      v3 at = {x, y, z};
      if (i % 10 == 0) tt_spawn_die(w, &meshes, at, 6, 8, "d6");
      else if (i % 3 == 0) tt_spawn_chip(w, &meshes, at, i % 4, "Chip");
      else tt_spawn_card(w, &meshes, at, true, i % 52, 0);
    }
    ecs_rigidbody_step(w, 1.0f / 60.0f);
    memset(&in, 0, sizeof(in));
    in.pointer_x = 700;
    in.pointer_y = 380;
    CameraDesc cd = {};
    cd.pos = v3{0, 1.2f, 1.3f};
    cd.fov = 42;
    camera_init(&camera, &cd);
    camera_update(&camera, 1280, 720);
    frame.camera = &camera;
    frame.input = &in;
    frame.width = 1280;
    frame.height = 720;
    GizmoInitDesc gd = {};
    gizmos = gizmos_create(&gd);  // kept until the program ends (the system has no release)
    TableSelection* sel = tt_table_selection(w);
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it) && sel->count < 16)
      for (i32 i = 0; i < it.count && sel->count < 16; ++i) sel->ids[sel->count++] = it.entities[i];
  }
  ~Scene() {
    ecs_physics_destroy(w);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

std::map<std::string, double> g_ns;
// The panel cases' split of a frame (best repetition of each): the declaration calls and the UI
// engine's frame around them, nanoseconds a frame.
std::map<std::string, double> g_declare_ns, g_engine_ns;
u32 g_glyphs = 0;
bool g_drawn = true;
const u32 kPieces = 568;

void interaction(benchmark::State& s) {
  Scene scene(kPieces);
  for (auto _ : s) {
    tt_interact_update(scene.w, &scene.meshes, &scene.frame, &scene.pieces, &scene.dice, 1.0f / 60.0f);
    gizmos_flush(scene.gizmos, nullptr);  // empties the queues as a frame's flush does
    tt_visuals_update(scene.gizmos, scene.w);
    tctx_reset_temp();
  }
}

void inspector(benchmark::State& s, u32 mode, bool panel) {
  Scene scene(kPieces);
  TtInspectorState* st = tt_inspector_init(scene.w);
  st->panel_open = 1;
  st->gizmo_mode = mode;
  st->selected = tt_table_selection(scene.w)->ids[0];
  // The pointer over the selected piece, so the gizmo's handles are tested against its ray.
  const WorldTransform* t = (const WorldTransform*)ecs_get(
      scene.w, st->selected, ecs_component_register(scene.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  f32 at[2] = {640, 360};
  if (t) camera_world_to_screen(&scene.camera.view_proj, t->position, 1280, 720, at);
  scene.in.pointer_x = at[0] + 12;
  scene.in.pointer_y = at[1] - 9;
  TtInspectorFrame f = {};
  f.camera = &scene.camera;
  f.input = &scene.in;
  f.width = 1280;
  f.height = 720;
  f.history_pieces = &scene.pieces;
  // The panel's UI: a headless UI system the size of the window, texts measured by the OS font.
  g_qx_engine.width = 1280, g_qx_engine.height = 720;
  UIInitDesc ud = {};
  ud.font_cache_dir = "";
  static UISystem* ui = ui_create(&ud, nullptr);  // one for the program (the system has no release)
  ui_text_draw_without_textures(ui, true);
  if (panel) f.ui = ui;  // the pointer's hit test and the keyboard's owner, as the game's frame has them
  std::unique_ptr<TtAccess> owned(new TtAccess());
  TtAccess& access = *owned;
  access.ui_scale = 1, access.window_width = 1280, access.window_height = 720;
  TtUiKit kit = {};
  kit.access = &access, kit.ui = ui, kit.world = scene.w;
  TtInspectorPanelRun run = {};
  run.meshes = &scene.meshes;
  run.history_pieces = &scene.pieces;
  run.frame_time = 1.0f / 60.0f;
  tt_inspector_load_texts(st, scene.w, st->selected);
  u64 declare_ns = 0, engine_ns = 0;
  auto frame = [&] {
    tt_inspector_update(scene.w, &f);
    tt_inspector_net_update(nullptr, scene.w, nullptr, &scene.meshes, &scene.pieces);
    if (panel) {
      access.layer_mask = access.layer_request;
      access.layer_request = 0;
      access.focus_count = 0;
      u64 t0 = os_time_ns();
      ui_begin_frame(ui, &scene.in, 1.0f / 60.0f);
      u64 t1 = os_time_ns();
      tt_inspector_panel(&kit, &scene.in, &run);
      u64 t2 = os_time_ns();
      ui_end_frame(ui);
      ui->buffers[UI_BUFFER_QUAD].used = 0;  // each frame stands for a GPU frame of its own
      ui_draw_commands(ui, ui_render_commands(ui));
      u64 t3 = os_time_ns();
      declare_ns += t2 - t1;
      engine_ns += (t1 - t0) + (t3 - t2);
    }
    tt_gizmo_draw(scene.gizmos, scene.w, &scene.camera);
    gizmos_flush(scene.gizmos, nullptr);
    tctx_reset_temp();
  };
  if (panel) {
    g_glyphs = bench_settle_glyphs(ui, frame);
    s.counters["glyphs"] = (double)g_glyphs;
    // The panel and the bar are on screen.
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (const char* name : {"InspectorPanel", "GizmoBar"}) {
      bool drawn = false;
      for (i32 i = 0; i < cmds.length && !drawn; i++) drawn = cmds.items[i].id == ui_id(name).id;
      if (!drawn) g_drawn = false;
    }
  } else {
    for (int i = 0; i < 5; i++) frame();
  }
  declare_ns = engine_ns = 0;
  u64 frames = 0;
  for (auto _ : s) {
    frame();
    frames++;
    if (panel && (!st->panel_open || st->edit_pending)) s.SkipWithError("the panel closed or edited the piece");
  }
  if (panel && frames) {
    s.counters["declare_ns"] = (double)declare_ns / (double)frames;
    s.counters["ui_engine_ns"] = (double)engine_ns / (double)frames;
  }
  tt_inspector_release(scene.w);
}

// The gizmo bar and the panel of the selected die in Dear ImGui: the same texts, buttons, fields,
// value boxes and swatches, each number formatted with two decimals every frame as ours are.
void imgui_inspector(Scene* scene, u64 e, char (*fields)[128]) {
  EcsWorld* w = scene->w;
  const WorldTransform* t = (const WorldTransform*)ecs_get(
      w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  const DiePiece* die = (const DiePiece*)ecs_get(w, e, tt_die_piece_id(w));
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  const ImGuiWindowFlags f = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  ImGui::SetNextWindowPos(ImVec2(640, 54), 0, ImVec2(0.5f, 0));
  ImGui::Begin("GizmoBar", nullptr, f);
  ImGui::Text("GIZMO (G):");
  for (const char* label : {"Move", "Rotate", "Scale", "Off"}) ImGui::SameLine(), ImGui::Button(label);
  ImGui::SameLine(), ImGui::Text("Hold Shift to snap (15 deg rot / 5cm move)");
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(16, 152));
  ImGui::SetNextWindowSize(ImVec2(264, 0));
  ImGui::Begin("InspectorPanel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("INSPECTOR (I)");
  for (const char* label : {"M", "R", "S", "X"}) ImGui::SameLine(), ImGui::Button(label);
  ImGui::Text("%s  #%llu", tt_piece_kind_name(p->kind % 9), (unsigned long long)p->piece_id);
  auto text_row = [&](const char* label, const char* id, const char* hint, char* field) {
    ImGui::Text("%s", label);
    ImGui::PushID(id);
    ImGui::SetNextItemWidth(190);
    ImGui::InputTextWithHint("##edit", hint, field, 128);
    ImGui::SameLine(), ImGui::Button("Set");
    ImGui::PopID();
  };
  auto number_row = [&](const char* label, const char* id, f32 value) {
    ImGui::PushID(id);
    ImGui::Text("%s", label);
    ImGui::SameLine(120), ImGui::Button("--"), ImGui::SameLine(), ImGui::Button("-");
    char text[32];
    snprintf(text, sizeof text, "%.2f##v", (double)value);
    ImGui::SameLine(), ImGui::Button(text, ImVec2(48, 22));
    ImGui::SameLine(), ImGui::Button("+"), ImGui::SameLine(), ImGui::Button("++");
    ImGui::PopID();
  };
  text_row("Name", "InsName", "Piece name...", fields[0]);
  ImGui::Text("Position (m)");
  number_row("X", "InsPosX", t->position.x), number_row("Y", "InsPosY", t->position.y), number_row("Z", "InsPosZ", t->position.z);
  ImGui::Text("Rotation (deg)");
  const v3 euler = tt_inspector_euler_deg(t->rotation);
  number_row("RX", "InsRotX", euler.x), number_row("RY", "InsRotY", euler.y), number_row("RZ", "InsRotZ", euler.z);
  number_row("Scale", "InsScale", p->user_scale > 0 ? p->user_scale : 1.0f);
  ImGui::Text("Tint");
  for (u32 i = 0; i < 8; ++i) {
    const u32 c = tt_inspector_tint_color(i);
    ImGui::PushID((int)i);
    ImGui::SameLine();
    ImGui::ColorButton("##tint", ImVec4((f32)(u8)(c >> 24) / 255, (f32)(u8)(c >> 16) / 255, (f32)(u8)(c >> 8) / 255, 1),
                       ImGuiColorEditFlags_NoTooltip, ImVec2(20, 18));
    ImGui::PopID();
  }
  ImGui::Button(p->locked ? "Locked: ON" : "Locked: OFF");
  if (die) {
    char face[32];
    snprintf(face, sizeof face, "Face %u/%u", (unsigned)die->value, (unsigned)die->sides);
    ImGui::SameLine(), ImGui::Button(face);
  }
  ImGui::Text("States: 1");
  ImGui::SameLine(), ImGui::Button("Set+");
  text_row("Tags", "InsTags", "tag1, tag2...", fields[1]);
  text_row("Notes", "InsNotes", "Custom piece notes...", fields[2]);
  ImGui::End();
  ImGui::Render();
}

void imgui_panel(benchmark::State& s) {
  Scene scene(kPieces);
  const u64 e = tt_table_selection(scene.w)->ids[0];
  bench_imgui_ready();
  char fields[3][128] = {};
  for (int i = 0; i < 5; i++) imgui_inspector(&scene, e, fields);
  for (auto _ : s) imgui_inspector(&scene, e, fields);
  ImDrawData* d = ImGui::GetDrawData();
  s.counters["vertices"] = d ? (double)d->TotalVtxCount : 0;
}

// Each side's best repetition: on a busy machine the slow runs are other programs' time.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string& name = r.run_name.function_name;
      double ns = r.GetAdjustedCPUTime();
      if (!g_ns.count(name) || ns < g_ns[name]) g_ns[name] = ns;
      auto least = [&](std::map<std::string, double>& m, const char* key) {
        auto c = r.counters.find(key);
        if (c != r.counters.end() && (!m.count(name) || c->second.value < m[name])) m[name] = c->second.value;
      };
      least(g_declare_ns, "declare_ns");
      least(g_engine_ns, "ui_engine_ns");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The camera math comes with the renderer, which needs the engine's application record: the
  // game's start-up unit provides it.
  benchmark::DoNotOptimize(tt_app_state_size());
  const char* modes[4] = {"off", "move", "rotate", "scale"};
  benchmark::RegisterBenchmark("inspector/interaction", interaction)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  const char* parts[2] = {"frame", "frame+panel"};
  for (u32 with = 0; with < 2; ++with)
    for (u32 m = TT_GIZMO_MOVE; m <= TT_GIZMO_SCALE; ++m)
      benchmark::RegisterBenchmark((std::string("inspector/") + parts[with] + "/" + modes[m]).c_str(),
                                   [=](benchmark::State& s) { inspector(s, m, with != 0); })
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(3);
  benchmark::RegisterBenchmark("inspector/imgui_panel", imgui_panel)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string base = "inspector/interaction";
  if (!g_ns.count(base) || g_ns[base] <= 0) return 1;
  const double ia = g_ns[base];  // microseconds, as every case's best repetition
  printf("the panel's UI frame: %u glyphs staged, panel and gizmo bar %s\n", g_glyphs, g_drawn ? "drawn" : "NOT DRAWN");
  for (u32 m = TT_GIZMO_MOVE; m <= TT_GIZMO_SCALE; ++m) {
    std::string a = std::string("inspector/frame/") + modes[m], b = std::string("inspector/frame+panel/") + modes[m];
    if (!g_ns.count(a)) continue;
    printf("inspector (%s gizmo) at %u pieces: update and gizmo %.2f us, %.3fx the interaction's %.1f us\n", modes[m], kPieces,
           g_ns[a], g_ns[a] / ia, ia);
    if (!g_ns.count(b) || !g_declare_ns.count(b) || !g_engine_ns.count(b)) continue;
    double declare = g_declare_ns[b] / 1e3, engine = g_engine_ns[b] / 1e3, own = g_ns[a] + declare;
    printf("  with the panel's UI frame: %.2f us, %.3fx; of it the panel's declaration %.2f us (%.3fx), the UI engine's "
           "frame (layout, drawing) %.2f us (%.3fx)\n",
           g_ns[b], g_ns[b] / ia, declare, declare / ia, engine, engine / ia);
    printf("  the inspector's own work (update, gizmo, declaration): %.2f us, %.3fx the interaction (goal: at most 0.25x)\n",
           own, own / ia);
  }
  const std::string im = "inspector/imgui_panel";
  if (g_ns.count(im))
    printf("Dear ImGui, the same bar and panel (its whole frame, NewFrame to draw data): %.2f us, %.3fx the interaction\n",
           g_ns[im], g_ns[im] / ia);
  benchmark::Shutdown();
  return 0;
}
