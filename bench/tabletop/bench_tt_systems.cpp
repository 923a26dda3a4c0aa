// The three scheduled table systems in an ECS flush over 500, 2,000 and 5,000 pieces (a quarter of
// them flying, every tenth a rolling die, one hidden zone) beside a bare loop over the same
// columns calling the same row steps. Goal: at most 2x the loop, under 0.5 ms at 2,000 on one lane.
#include "tabletop/tabletop.h"

#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// Builds a populated world for each benchmark run and measures the same work in two ways. flush()
// re-arms some flights with the clock paused, then times system registration and an ECS flush.
// loop() copies the starting rows out of an identical world into plain arrays and calls the row
// steps on those, so that world is never flushed. Both step by 1/60 s and re-arm the same rows in
// the same order, which is what makes their times comparable at one piece count.
struct Scene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  std::vector<u64> pieces;
  explicit Scene(u32 n) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_sim_init(w);
    TableZone z = {TT_ZONE_HIDDEN, 1, {0.3f, 0.2f}, {0.1f, 0.1f}, 0, {}, 0};
    tt_table_zones(w)->zones[0] = z;
    tt_table_zones(w)->zone_count = 1;
    u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    u64 rb = ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
    for (u32 i = 0; i < n; ++i) {
      u64 e = ecs_entity_new(w);
      WorldTransform t = {v3{-0.8f + 0.0003f * (f32)i, 0.01f, 0.2f}, quat{0, 0, 0, 1}, v3{1, 1, 1}};
      TablePiece p;
      tt_piece_init(&p);
      p.kind = i % 10 == 0 ? PIECE_KIND_DIE : PIECE_KIND_CARD;
      RigidBody body = {};
      ecs_set(w, e, wt, &t);
      ecs_set(w, e, rb, &body);
      ecs_set(w, e, tt_table_piece_id(w), &p);
      if (p.kind == PIECE_KIND_DIE) {
        // Rolling is set once, at build time; restart() re-arms flights only, so a die that comes
        // to rest is not rolled again.
        DiePiece d = {};
        d.sides = 6;
        d.rolling = 1;
        ecs_set(w, e, tt_die_piece_id(w), &d);
      }
      pieces.push_back(e);
    }
  }
  ~Scene() {
    // The world goes while the thread context is still current; the context is then cleared before
    // its temp arenas are freed.
    ecs_world_destroy(w);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // A quarter of the pieces start a flight again.
  void restart(u32 frame) {
    // The first row moves with the frame: frame 0 takes rows 0, 4, 8 and frame 1 takes 1, 5, 9, so
    // a piece is re-armed once in four iterations.
    for (u32 i = frame % 4; i < pieces.size(); i += 4) {
      TablePiece* p = (TablePiece*)ecs_get(w, pieces[i], tt_table_piece_id(w));
      p->flying = 1;
      p->fly_to = v3{0.3f, 0.01f, 0.2f};
      p->fly_rot = quat{0, 0.38268343f, 0, 0.9238795f};
    }
  }
};

void flush(benchmark::State& s, u32 n) {
  Scene scene(n);
  u32 f = 0;
  for (auto _ : s) {
    s.PauseTiming();
    scene.restart(f++);
    s.ResumeTiming();
    // Registration is repeated before each flush inside the timed part, so its cost is in this
    // figure.
    tt_sim_register_systems(scene.w);
    ecs_flush(scene.w, 1.0f / 60.0f);
  }
}

void loop(benchmark::State& s, u32 n) {
  Scene scene(n);
  // The ids were locals of the Scene constructor; registering the same names again has to yield
  // the same ids, because the reads below dereference the result unchecked.
  u64 wt = ecs_component_register(scene.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  u64 rb = ecs_component_register(scene.w, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  // The same columns, gathered once into plain arrays.
  std::vector<TablePiece> pieces(n);
  std::vector<WorldTransform> ts(n);
  std::vector<RigidBody> bodies(n);
  std::vector<DiePiece> dice;
  // Maps a die to its piece row, since only every tenth piece has a DiePiece: die 3 belongs to row
  // 30.
  std::vector<u32> die_rows;
  for (u32 i = 0; i < n; ++i) {
    pieces[i] = *(TablePiece*)ecs_get(scene.w, scene.pieces[i], tt_table_piece_id(scene.w));
    ts[i] = *(WorldTransform*)ecs_get(scene.w, scene.pieces[i], wt);
    bodies[i] = *(RigidBody*)ecs_get(scene.w, scene.pieces[i], rb);
    DiePiece* d = (DiePiece*)ecs_get(scene.w, scene.pieces[i], tt_die_piece_id(scene.w));
    if (d) {
      dice.push_back(*d);
      die_rows.push_back(i);
    }
  }
  const TtSimShapes* shapes = tt_sim_shapes_get(scene.w);
  const TableZones* zones = tt_table_zones(scene.w);
  u32 f = 0;
  for (auto _ : s) {
    s.PauseTiming();
    for (u32 i = f % 4; i < n; i += 4) {
      pieces[i].flying = 1;
      pieces[i].fly_to = v3{0.3f, 0.01f, 0.2f};
      pieces[i].fly_rot = quat{0, 0.38268343f, 0, 0.9238795f};
    }
    ++f;
    s.ResumeTiming();
    for (u32 i = 0; i < n; ++i)
      if (pieces[i].flying) tt_fly_row(&pieces[i], &ts[i], nullptr, &bodies[i], nullptr, 1.0f / 60.0f);
    bool changed = false;
    for (u32 k = 0; k < dice.size(); ++k)
      tt_settle_row(&dice[k], &bodies[die_rows[k]], &ts[die_rows[k]], shapes, false, 1.0f / 60.0f, &changed);
    // Runs after the flights and dice so that it tests the positions they have just written.
    for (u32 i = 0; i < n; ++i) {
      bool visible = !tt_zone_contains(&zones->zones[0], ts[i].position.x, ts[i].position.z);
      if (pieces[i].hidden != (visible ? 0u : 1u)) pieces[i].hidden = visible ? 0 : 1;
    }
    benchmark::DoNotOptimize(pieces.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (u32 n : {500u, 2000u, 5000u}) {
    // The lambda takes n by value because it runs long after this loop has ended.
    benchmark::RegisterBenchmark(("systems/flush/" + std::to_string(n)).c_str(), [=](benchmark::State& s) { flush(s, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("systems/bare_loop/" + std::to_string(n)).c_str(), [=](benchmark::State& s) { loop(s, n); })
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
