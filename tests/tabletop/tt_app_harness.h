// The game run as the engine runs it, for the tabletop tests: start-up and frames on a lane group.
#pragma once

#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>

#include <functional>
#include <thread>
#include <vector>

namespace tt_test {

struct AppRun {
  QxEngine* engine;
  TtAppState* state;
  AppRun() {
    engine = (QxEngine*)calloc(1, sizeof(QxEngine));
    engine->width = 1280;
    engine->height = 720;
    engine->graphics = QX_GRAPHICS_NONE;
    engine->app_state_size = tt_app_state_size();
    engine->app_state = calloc(1, engine->app_state_size);
    state = (TtAppState*)engine->app_state;
  }
  ~AppRun() {
    free(engine->app_state);
    free(engine);
  }
};

// Runs start-up and `frames` frames of `dt` on `lanes` lanes; lane 0 calls before(frame) ahead of
// each frame and after(frame) after it. The world is torn down at the end.
inline void run_app(AppRun* run, u32 lanes, u32 frames, f32 dt, std::function<void(u32)> before,
             std::function<void(u32)> after) {
  LaneGroup group{};
  QxEngine* e = run->engine;
  auto body = [&](u32 lane) {
    ThreadContext ctx;
    tctx_create(&ctx, lane, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    lane_sync(&ctx);
    tt_app_init(e);
    // The runs compare outcomes across lane counts and with fixed expectations: the table's
    // generator starts from one fixed value (a start seeds it anew; --seed fixes it).
    if (lane == 0) tt_table_hud(run->state->world)->rng = 0x54545331u;
    lane_sync(&ctx);
    for (u32 f = 0; f < frames; ++f) {
      if (lane == 0) {
        e->dt = dt;
        if (before) before(f);
      }
      lane_sync(&ctx);
      tt_app_frame(e);
      tctx_reset_temp();
      lane_sync(&ctx);
      if (lane == 0) {
        if (after) after(f);
        e->time += dt;
        e->frame++;
      }
      lane_sync(&ctx);
    }
    if (lane == 0) {
      tt_app_shutdown(run->state);
      EcsWorld* w = run->state->world;
      ecs_physics_destroy(w);
      ecs_rigidbody_destroy(w);
      ecs_world_destroy(w);
      arena_destroy(run->state->meshes.arena);
      arena_destroy(run->state->asset_store.arena);
      arena_destroy(run->state->audio.arena);
      if (run->state->vorel.arena) arena_destroy(run->state->vorel.arena);
    }
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  };
  std::vector<std::thread> threads;
  for (u32 l = 1; l < lanes; ++l) threads.emplace_back(body, l);
  body(0);
  for (auto& t : threads) t.join();
}

}  // namespace tt_test
