// The table interaction of one frame (requests, the pointer's ray cast over the real query world,
// the hover, upkeep, counts and dice watch) with the overlays, at 568 and 5,000 pieces, beside a
// bare query pass over the same components (pieces with their transforms, dice with their bodies).
// Goal: at most 4x the pass, under 0.5 ms at 568 pieces on one lane.
#include "tabletop/tabletop.h"

#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/gizmos/gizmos.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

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

void interact(benchmark::State& s, u32 n) {
  Scene scene(n);
  for (auto _ : s) {
    tt_interact_update(scene.w, &scene.meshes, &scene.frame, &scene.pieces, &scene.dice, 1.0f / 60.0f);
    gizmos_flush(scene.gizmos, nullptr);  // empties the queues as a frame's flush does
    tt_visuals_update(scene.gizmos, scene.w);
    tctx_reset_temp();
  }
}

void bare(benchmark::State& s, u32 n) {
  Scene scene(n);
  for (auto _ : s) {
    f32 sum = 0;
    u32 count = 0;
    EcsIter it;
    ecs_query_iter(&it, &scene.pieces);
    while (ecs_iter_next(&it)) {
      const TablePiece* p = (const TablePiece*)ecs_iter_column(&it, 0);
      const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 1);
      for (i32 i = 0; i < it.count; ++i) {
        sum += t[i].position.x * p[i].grab_radius;
        count += p[i].stack_count;
      }
    }
    ecs_query_iter(&it, &scene.dice);
    while (ecs_iter_next(&it)) {
      const DiePiece* d = (const DiePiece*)ecs_iter_column(&it, 0);
      const RigidBody* b = (const RigidBody*)ecs_iter_column(&it, 1);
      for (i32 i = 0; i < it.count; ++i) {
        sum += b[i].velocity.linear.y;
        count += d[i].value;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(count);
  }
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
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The camera math comes with the renderer, which needs the engine's application record: the
  // game's start-up unit provides it.
  benchmark::DoNotOptimize(tt_app_state_size());
  const u32 sizes[2] = {568, 5000};
  for (u32 n : sizes) {
    benchmark::RegisterBenchmark(("interact/update_and_overlays/" + std::to_string(n)).c_str(),
                                 [=](benchmark::State& s) { interact(s, n); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(3);
    benchmark::RegisterBenchmark(("interact/bare_query_pass/" + std::to_string(n)).c_str(),
                                 [=](benchmark::State& s) { bare(s, n); })
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(3);
  }
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (u32 n : sizes) {
    std::string a = "interact/update_and_overlays/" + std::to_string(n), b = "interact/bare_query_pass/" + std::to_string(n);
    if (g_ns.count(a) && g_ns.count(b) && g_ns[b] > 0)
      printf("interaction at %u pieces: %.1f us, %.2fx the bare query pass, best of 3 each (goal: at most 4x%s)\n",
             n, g_ns[a], g_ns[a] / g_ns[b], n == 568 ? ", under 500 us" : "");
  }
  benchmark::Shutdown();
  return 0;
}
