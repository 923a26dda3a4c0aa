// The whole headless game frame beside the bare rigid-body step of the same bodies: 500 and 2,000
// resting chips plus 100 dice that are thrown again in turn, on 1 and 8 lanes. Goal: the frame
// costs at most 1.5x the step. Run: bench_tabletop_frame (prints the ratio of each pair).
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <thread>
#include <vector>

namespace {

const u32 kDice = 100;
// Untimed frames before measuring, 2.5 s of simulated time at 60 Hz.
const u32 kWarmup = 150;

// Mean milliseconds keyed by {lanes, pieces}, so main can pair each frame result with the step on
// the same scene.
std::map<std::pair<u32, u32>, f64> g_frame_ms, g_step_ms;

// Runs the scene on `lanes` lanes; each iteration is one frame (full = the game's frame, else one
// rigid-body step of 1/60 s).
void run(benchmark::State& bs, u32 lanes, u32 pieces, bool full) {
  QxEngine* e = (QxEngine*)calloc(1, sizeof(QxEngine));
  e->width = 1280;
  e->height = 720;
  e->graphics = QX_GRAPHICS_NONE;
  e->app_state_size = tt_app_state_size();
  e->app_state = calloc(1, e->app_state_size);
  TtAppState* state = (TtAppState*)e->app_state;
  LaneGroup group{};
  // Tells the other lanes whether another timed frame follows. Lane 0 writes it before a sync and
  // they read it after that sync.
  volatile u32 go = 1;
  std::vector<u64> dice;
  u64 measured_ns = 0, frames = 0;
  // Throws each die once every 90 frames, staggered by index. Frame 0 throws dice 0, 30, 60 and
  // 90, frame 3 throws 29, 59 and 89, and frames not divisible by 3 throw none. Only lane 0 calls
  // it, while the others wait at a sync.
  auto before = [&](u32 f) {
    for (u32 i = 0; i < dice.size(); ++i)
      if ((f + i * 3) % 90 == 0) tt_die_roll(state->world, dice[i]);
  };
  auto frame = [&]() {
    if (full) tt_app_frame(e);
    else ecs_rigidbody_step(state->world, 1.0f / 60.0f);
    tctx_reset_temp();
  };
  // The whole life of one lane: context, game start, warm-up, timed frames, teardown. The lanes
  // must reach the same number of syncs in the same order, so a sync added to one branch needs its
  // match in the other.
  auto body = [&](u32 lane) {
    ThreadContext ctx;
    tctx_create(&ctx, lane, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    lane_sync(&ctx);
    tt_app_init(e);
    // Lane 0 alone builds the scene; the sync after this block holds the others until the world is
    // complete.
    if (lane == 0) {
      EcsWorld* w = state->world;
      TableStyle* style = tt_table_style(w);
      style->width = 3.2f;
      style->depth = 2.2f;
      tt_table_build(w, &state->meshes, style, 0);
      // Chips lie in rows of 70, 0.042 apart. With 2000 pieces the last one is in row 28, at z =
      // -1.0 + 0.042 * 28 = 0.176.
      for (u32 i = 0; i < pieces; ++i)
        tt_spawn_chip(w, &state->meshes, v3{-1.5f + 0.042f * (f32)(i % 70), 0.01f, -1.0f + 0.042f * (f32)(i / 70)}, i,
                      "Chip");
      for (u32 i = 0; i < kDice; ++i) {
        static const u32 kSides[4] = {6, 20, 8, 4};
        dice.push_back(tt_spawn_die(w, &state->meshes, v3{-0.5f + 0.1f * (f32)(i % 10), 0.05f, -0.45f + 0.1f * (f32)(i / 10)},
                                    kSides[i % 4], 8, "Die"));
      }
    }
    lane_sync(&ctx);
    u32 f = 0;
    for (; f < kWarmup; ++f) {
      if (lane == 0) {
        e->dt = 1.0f / 60.0f;
        before(f);
      }
      lane_sync(&ctx);
      frame();
      lane_sync(&ctx);
    }
    if (lane == 0) {
      for (auto _ : bs) {
        // The frame number carries on from the warm-up, so the throwing schedule does not restart:
        // the first timed frame is 150 and throws dice 10, 40 and 70.
        before(f++);
        go = 1;
        // The time spans both syncs, from releasing the lanes until the slowest has finished; the
        // dice throws come before it.
        u64 t0 = os_time_ns();
        lane_sync(&ctx);
        frame();
        lane_sync(&ctx);
        measured_ns += os_elapsed_ns(os_time_ns(), t0);
        frames++;
      }
      // Cleared before the sync that releases the other lanes, so they leave their loop instead of
      // starting a frame that lane 0 would not join.
      go = 0;
      lane_sync(&ctx);
    } else {
      for (;;) {
        lane_sync(&ctx);
        if (!go) break;
        frame();
        lane_sync(&ctx);
      }
    }
    // Every lane is out of its last frame past this point, so lane 0 can destroy the shared world
    // and arenas.
    lane_sync(&ctx);
    if (lane == 0) {
      ecs_physics_destroy(state->world);
      ecs_rigidbody_destroy(state->world);
      ecs_world_destroy(state->world);
      arena_destroy(state->meshes.arena);
      arena_destroy(state->asset_store.arena);
      arena_destroy(state->audio.arena);
    }
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  };
  std::vector<std::thread> threads;
  // Lane 0 runs on the calling thread because it drives the benchmark's iteration loop.
  for (u32 l = 1; l < lanes; ++l) threads.emplace_back(body, l);
  body(0);
  for (auto& t : threads) t.join();
  f64 ms = frames ? (f64)measured_ns / 1e6 / (f64)frames : 0;
  (full ? g_frame_ms : g_step_ms)[{lanes, pieces}] = ms;
  bs.counters["ms_per_frame"] = ms;
  free(e->app_state);
  free(e);
}

}  // namespace

int main(int argc, char** argv) {
  for (u32 lanes : {1u, 8u})
    for (u32 pieces : {500u, 2000u}) {
      // The lambda copies lanes and pieces, since it runs after these loops have ended. A fixed
      // 120 iterations gives the frame and the step the same numbered frames, 150 to 269, and so
      // the same throws.
      benchmark::RegisterBenchmark(("frame/lanes:" + std::to_string(lanes) + "/pieces:" + std::to_string(pieces)).c_str(),
                                   [=](benchmark::State& s) { run(s, lanes, pieces, true); })
          ->Iterations(120)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("step/lanes:" + std::to_string(lanes) + "/pieces:" + std::to_string(pieces)).c_str(),
                                   [=](benchmark::State& s) { run(s, lanes, pieces, false); })
          ->Iterations(120)
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (auto& [key, frame] : g_frame_ms) {
    // A step that was filtered out reads as 0 here, and the ratio then prints as 0.00 instead of
    // dividing by zero.
    f64 step = g_step_ms[key];
    printf("lanes %u pieces %u: frame %.3f ms, bare step %.3f ms, ratio %.2f (goal <= 1.5)\n", key.first, key.second,
           frame, step, step > 0 ? frame / step : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
