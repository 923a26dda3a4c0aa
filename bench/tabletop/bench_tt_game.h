// The game started inside a benchmark's own process, offscreen: its data folders (HOME and the XDG
// folders) under a folder of the bench's, the device made at the measured size, the host's window
// record filled with that size before the game starts (the renderer takes its output size from it
// when there is no window), and the game's log kept quiet. Shared by the benchmarks that measure
// the game's own frames (the starter table's quiet frame and render modes, the stress scene's
// shadows, the recordings).
#pragma once

#include "tabletop/app/tt_app.h"

#include "engine/gpu/gpu_test_util.h"
#include "engine/host/host_args.h"
#include "engine/host/host_internal.h"
#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

struct BenchGame {
  QxEngine* e = nullptr;
  TtAppState* s = nullptr;
  ThreadContext ctx;
  LaneGroup group{};
};

struct BenchGameDesc {
  u32 width = 0, height = 0;
  const char* const* args = nullptr;  // the command line, its program name first
  u32 arg_count = 0;
  const char* data_dir = nullptr;  // HOME and the XDG folders go under it
  // The folder the game works in: null for the program's own folder (`program`, its cooked
  // content and asset bundles are read from there, as scripts/run.sh starts it).
  const char* work_dir = nullptr;
  const char* program = nullptr;  // the program's path, for its folder
  const GpuInitDesc* gpu = nullptr;  // null: the tests' lavapipe device description
};

inline void bench_game_quiet_log(const LogSinkRecord*, void*) {}

// False without a device, without the folder or without a renderer.
inline bool bench_game_start(BenchGame* g, const BenchGameDesc& d) {
  const std::string data = d.data_dir;
  setenv("HOME", data.c_str(), 1);
  setenv("XDG_DATA_HOME", (data + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (data + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (data + "/state").c_str(), 1);
  std::string work = d.work_dir ? d.work_dir : "";
  if (!d.work_dir) {
    const std::string program = d.program ? d.program : "";
    if (program.find('/') == std::string::npos) return false;
    work = program.substr(0, program.rfind('/'));
  }
  if (chdir(work.c_str()) != 0) return false;
  setenv("QX_GPU_VALIDATION", "0", 1);
  GpuInitDesc gd;
  if (d.gpu) {
    gd = *d.gpu;
  } else {
    gpu_test_environment();
    gd = gpu_test_desc();
  }
  gd.width = d.width, gd.height = d.height;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  os_log_set_sink(bench_game_quiet_log, nullptr);
  qx_args_set((int)d.arg_count, (char**)d.args);
  g->e = &g_qx_engine;
  g->e->width = d.width, g->e->height = d.height;
  g->e->dpr = 1.0f;
  g->e->graphics = QX_GRAPHICS_OFFSCREEN;
  g->e->app_state_size = tt_app_state_size();
  g->e->app_state = calloc(1, g->e->app_state_size);
  tctx_create(&g->ctx, 0, 1, &g->group, nullptr, MB(256), KB(64));
  tctx_set_current(&g->ctx);
  // The layouts the host registers before the game starts: cooked blobs of a type without one are
  // refused (the table's sounds, primitives and fog material among them).
  tt_app_register_types();
  type_table_finalize();
  tt_app_init(g->e);
  os_log_set_sink(bench_game_quiet_log, nullptr);  // the game's start installs its own
  g->s = (TtAppState*)g->e->app_state;
  RendererState* r = g->s->renderer;
  if (!r) return false;
  r->output_width = d.width, r->output_height = d.height;
  renderer_request_resize(r);
  return true;
}

// One frame of the game at 60 Hz, as the host runs it, once the pipelines it waits on are made.
inline void bench_game_frame(BenchGame* g) {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  g->e->dt = 1.0f / 60.0f;
  gpu_begin_frame();
  tt_app_frame(g->e);
  tctx_reset_temp();
  gpu_end_frame();
  g->e->time += g->e->dt;
  g->e->frame++;
}
