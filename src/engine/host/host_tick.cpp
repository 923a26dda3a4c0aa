// The frame tick, the --fixed-dt load hold and the lane routines.
#include "engine/commands/commands_registry.h"
#include "engine/host_channel/host_channel.h"
#include "engine/host/host_internal.h"
#include "lib/crash/crash_capture.h"
#include "os/core/os_log.h"

#include <string.h>

// ---------------------------------------------------------------------------------------------
// Load hold

// Asset loads or texture uploads still in flight.
static bool tick_loads_in_flight(void) {
  void* assets = qx_system_find("AssetSystem");
  if (assets && g_qx_assets && g_qx_assets->loads_pending(g_qx_assets->user, assets)) return true;
  return g_qx.gpu_created && g_qx_gpu && g_qx_gpu->uploads_pending(g_qx_gpu->user);
}

bool qx_fixed_dt_hold(void) {
  bool loads = tick_loads_in_flight();
  u64 now = os_time_ns();
  if (!loads) {
    if (g_qx.hold_start_ns && !g_qx.hold_given_up)
      LOG_INFO("entrypoint", "--fixed-dt: game time held % frames (% ms) for loads", g_qx.hold_frames,
               (u64)os_ns_to_ms(os_elapsed_ns(now, g_qx.hold_start_ns)));
    g_qx.hold_frames = 0;
    g_qx.hold_given_up = 0;
    g_qx.hold_start_ns = 0;
    return false;
  }
  if (g_qx.hold_given_up) return false;
  if (!g_qx.hold_start_ns) g_qx.hold_start_ns = now;
  if (os_ns_to_ms(os_elapsed_ns(now, g_qx.hold_start_ns)) > (f64)QX_FIXED_DT_HOLD_LIMIT_MS) {
    LOG_WARN("entrypoint", "--fixed-dt: loads still in flight after % ms; game time runs on until they settle",
             QX_FIXED_DT_HOLD_LIMIT_MS);
    g_qx.hold_given_up = 1;
    return false;
  }
  g_qx.hold_frames++;
  return true;
}

const PerfFrameRing* qx_frame_history(void) { return &g_qx.history; }


// ---------------------------------------------------------------------------------------------
// Tick

static bool tick_xr_session(void) { return g_qx.xr && g_qx_xr && g_qx.xr_session; }

// Delivers one host record to the application as the message it declared.
static void tick_host_message(void* user, const HostMessageView* m) {
  QxHostMessage message = {m->tag, m->payload, m->attachment, m->attachment_length};
  tt_app_on_host_message((QxEngine*)user, &message);
}

static void tick_end_queued_recordings(void) {
  if (g_qx_video)
    for (u32 i = 0; i < g_qx.ending.count; i++) g_qx_video->end(g_qx_video->user, g_qx.ending.items[i]);
  g_qx.ending.count = 0;
}

// Ratio changes (the swapchain follows a new capped ratio) and the upload services.
static void tick_ratio_and_services(QxEngine* e) {
  if (g_qx.dpr_change_pending) {
    g_qx.dpr_change_pending = 0;
    f32 capped = qx_dpr_cap(g_qx.dpr_device, e->width, e->height);
    if (capped != g_qx.dpr_capped) {
      g_qx.dpr_capped = capped;
      e->dpr = capped;
      if (g_qx.gpu_created)
        g_qx_gpu->resize_swapchain(g_qx_gpu->user, (u32)((f32)e->width * capped), (u32)((f32)e->height * capped));
    }
  }
  if (g_qx_services) {
    const QxServicesOps* s = g_qx_services;
    if (g_qx.telemetry) s->telemetry_update(s->user, g_qx.telemetry);
    if (g_qx.crash_uploader && s->crash_upload_update(s->user, g_qx.crash_uploader) != 0) {
      s->crash_upload_stop(s->user, g_qx.crash_uploader);
      g_qx.crash_uploader = nullptr;
    }
    if (g_qx.report_uploader && s->report_upload_update(s->user, g_qx.report_uploader) == 0) {
      s->report_upload_stop(s->user, g_qx.report_uploader);
      g_qx.report_uploader = nullptr;
    }
  }
}

// XR events and the XR frame: a session the runtime ends stops XR (and the run when XR is
// required or the application asked to exit); otherwise the frame is waited for and begun, its
// predicted period becoming the frame time.
static void tick_xr_frame(f32* frame_seconds) {
  const QxXrOps* x = g_qx_xr;
  g_qx.xr_frame_waited = 0;
  x->pump_events(x->user, g_qx.xr);
  bool lost = x->instance_lost(x->user, g_qx.xr);
  if (x->exit_pending(x->user, g_qx.xr) || lost) {
    if (g_qx.xr_mode == QX_XR_REQUIRED || g_qx.xr_app_exit) __atomic_store_n(&g_qx.running, 0, __ATOMIC_RELEASE);
    if (lost && g_qx.xr_mode == QX_XR_REQUIRED && !g_qx.xr_app_exit) {
      LOG_ERROR("entrypoint", "xr: the runtime instance was lost; QxAppConfig.xr is REQUIRED, exiting");
      g_qx.exit_code = 1;
    }
    LOG_INFO("entrypoint", "xr: the runtime ended the session; %", qx_running() ? "continuing flat" : "quitting");
    qx_xr_end();
  } else if (x->wait_frame(x->user, g_qx.xr, true)) {
    g_qx.xr_frame_waited = 1;
    f32 period = x->predicted_period(x->user, g_qx.xr);
    if (period > 0) *frame_seconds = period;
    x->begin_frame(x->user, g_qx.xr);
    g_qx.xr_frame_begun = 1;
  }
}

// Window vsync is off exactly while a headset session paces frames.
static void tick_xr_vsync(void) {
  u32 want_off = (tick_xr_session() && !g_qx_xr->is_simulator(g_qx_xr->user, g_qx.xr)) ? 1 : 0;
  if (want_off != g_qx.xr_vsync_off && qx_running()) {
    g_qx.xr_vsync_off = want_off;
    g_qx_gpu->set_vsync(g_qx_gpu->user, want_off == 0);
    if (g_qx_gpu->vsync_available(g_qx_gpu->user))
      LOG_INFO("entrypoint", "xr: window vsync %", want_off ? "off while the session paces frames" : "on (session stopped)");
  }
}

// The frame's input from the live record: pads read as idle (but connected) without focus; then
// the XR simulator's input, and the live record's per-frame parts cleared.
static void tick_input(QxEngine* e, f32 frame_seconds) {
  u32 focus = g_qx.focus;
  memcpy(&e->input, &g_qx.live_input, sizeof(InputEvents));
  e->key_labels = g_qx.key_labels;
  e->focused = focus;
  e->input.focus_lost = (g_qx.prev_focus && !focus) ? 1 : 0;
  if (!focus)
    for (u32 p = 0; p < QX_PAD_COUNT; p++) {
      u32 connected = e->input.pads[p].connected;
      memset(&e->input.pads[p], 0, sizeof(PadState));
      e->input.pads[p].connected = connected;
    }
  g_qx.prev_focus = focus;

  // The XR simulator's input.
  if (tick_xr_session() && g_qx_xr->is_simulator(g_qx_xr->user, g_qx.xr))
    g_qx_xr->sim_update_input(g_qx_xr->user, g_qx.xr, &e->input, frame_seconds);

  // The live record's per-frame parts.
  g_qx.live_input.event_count = 0;
  g_qx.live_input.motion_x = g_qx.live_input.motion_y = 0;
}

// A stopped run only closes its GPU and XR frames.
static void tick_close_stopped_frame(void) {
  if (g_qx.gpu_created) {
    g_qx_gpu->end_frame(g_qx_gpu->user);
    g_qx.gpu_frame_open = 0;
    tick_end_queued_recordings();
  }
  if (g_qx.xr_frame_begun && g_qx.xr) g_qx_xr->end_frame(g_qx_xr->user, g_qx.xr);
  g_qx.xr_frame_begun = 0;
}

// GPU work after the frame: the splash, the XR mirror, recordings, the end of the GPU and XR
// frames, pacing and a device loss.
static void tick_gpu_after_frame(QxEngine* e, f32 frame_seconds, bool first_lane) {
  if (g_qx.splash.active) {
    bool none = g_qx.graphics == QX_GRAPHICS_NONE;
    // The splash counts wall time, not the (capped or fixed) frame time: its first frame counts
    // from nothing, each later one for as long as the frame before it was on screen.
    u64 now = os_time_ns();
    f32 wall = g_qx.splash_clock_ns ? (f32)((f64)os_elapsed_ns(now, g_qx.splash_clock_ns) * 1e-9) : 0.0f;
    g_qx.splash_clock_ns = now;
    splash_frame(&g_qx.splash, wall, tick_loads_in_flight(), tick_xr_session() ? g_qx.xr : nullptr,
                 none ? 0 : (u32)((f32)e->width * e->dpr), none ? 0 : (u32)((f32)e->height * e->dpr));
  }
  if (tick_xr_session() && !qx_app_config.xr_no_mirror && g_qx.graphics == QX_GRAPHICS_WINDOWED)
    g_qx_xr->mirror_draw(g_qx_xr->user, g_qx.xr, (u32)((f32)e->width * e->dpr), (u32)((f32)e->height * e->dpr));
  if (g_qx_video)
    for (u32 i = 0; i < g_qx.recordings.count; i++)
      g_qx_video->capture_frame(g_qx_video->user, g_qx.recordings.items[i], frame_seconds);
  g_qx_gpu->end_frame(g_qx_gpu->user);
  g_qx.gpu_frame_open = 0;
  tick_end_queued_recordings();
  if (g_qx.xr_frame_begun && g_qx.xr) g_qx_xr->end_frame(g_qx_xr->user, g_qx.xr);
  g_qx.xr_frame_begun = 0;
  if (qx_app_config.frame_pacing == 1 && g_qx.graphics == QX_GRAPHICS_WINDOWED &&
      (!tick_xr_session() || g_qx_xr->is_simulator(g_qx_xr->user, g_qx.xr)))
    qx_frame_pacing_update();
  if (first_lane && qx_running() && g_qx_gpu->device_lost(g_qx_gpu->user)) qx_device_lost();
}

// An exit request that was already set at the drain ends the run (through XR first).
static void tick_exit_request(void) {
  if (g_qx.exit_drain_copy && __atomic_load_n(&g_qx.exit_requested, __ATOMIC_ACQUIRE)) {
    if (tick_xr_session() && g_qx_xr->session_running(g_qx_xr->user, g_qx.xr)) {
      if (!g_qx.xr_app_exit) {
        g_qx.xr_app_exit = 1;
        g_qx_xr->request_exit(g_qx_xr->user, g_qx.xr);
      }
    } else {
      __atomic_store_n(&g_qx.running, 0, __ATOMIC_RELEASE);
    }
  }
}

// The frame's entry in the history: its length, the interval since the last frame's start and
// the GPU time.
static void tick_history(u64 t0) {
  u64 now = os_time_ns();
  f32 interval = g_qx.prev_tick_start ? (f32)os_ns_to_ms(os_elapsed_ns(t0, g_qx.prev_tick_start)) : 0.0f;
  g_qx.prev_tick_start = t0;
  f32 gpu = g_qx.gpu_created ? g_qx_gpu->frame_time_ms(g_qx_gpu->user) : 0.0f;
  perf_frame_ring_push(&g_qx.history, (f32)os_ns_to_ms(os_elapsed_ns(now, t0)), interval, gpu);
}

void qx_frame_tick(f32 frame_seconds) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  QxEngine* e = &g_qx_engine;
  // 1.
  if (!__atomic_load_n(&g_qx.tick_enabled, __ATOMIC_ACQUIRE)) return;
  // 2. Frame start and the epoch the worker lanes watch.
  u64 t0 = os_time_ns();
  __atomic_store_n(&g_qx_main_group.host_word, g_qx_main_group.host_word + 1, __ATOMIC_RELEASE);
  bool first_lane = lane_is_first();

  if (first_lane) tick_ratio_and_services(e);   // 3.
  if (tick_xr_session()) tick_xr_frame(&frame_seconds);  // 4.
  if (g_qx.gpu_created) tick_xr_vsync();        // 5.

  // 6. Frames have started; the command-line recording starts at the first frame.
  g_qx.frames_started = 1;
  if (!g_qx.record_attempted && first_lane && g_qx.gpu_created) qx_record_video_start();

  // 7. Fixed step.
  if (g_qx.fixed_dt != 0) frame_seconds = qx_fixed_dt_hold() ? 0.0f : g_qx.fixed_dt;

  // 8. Console commands.
  e->dt = frame_seconds;
  QxCommandContext cc = {&g_qx.live_input, e->time, e->width, e->height, e->dpr};
  qx_command_drain(&cc);

  // 9. The exit request as it stood at the drain.
  g_qx.exit_drain_copy = __atomic_load_n(&g_qx.exit_requested, __ATOMIC_ACQUIRE);

  tick_input(e, frame_seconds);                 // 10-12.

  // 13. The GPU frame.
  if (g_qx.gpu_created) {
    g_qx_gpu->begin_frame(g_qx_gpu->user);
    g_qx.gpu_frame_open = 1;
    if (qx_running() && g_qx_gpu->device_lost(g_qx_gpu->user)) qx_device_lost();
  }

  // 14. Whether the lanes run this frame.
  u32 run = qx_running() ? 1 : 0;
  __atomic_store_n(&g_qx.tick_enabled, run, __ATOMIC_RELEASE);

  // 15. Host messages: the host's records of the last frame reach the application.
  if (run && g_qx.host_channel)
    host_channel_receive((HostChannel*)g_qx.host_channel, tick_host_message, e);

  // 16. The worker lanes start their frame here.
  lane_group_sync(&g_qx_main_group, g_qx.lanes);
  g_qx.lanes_waiting = 0;

  // 17. A stopped run only closes its GPU and XR frames.
  if (!run) {
    tick_close_stopped_frame();
    return;
  }

  // 18. The application's frame, timed, then the performance statistics.
  u64 app_start = os_time_ns();
  tt_app_frame(e);
  perf_frame_tick(frame_seconds * 1000.0f, (f32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), app_start)),
                  g_qx.gpu_created ? g_qx_gpu->frame_time_ms(g_qx_gpu->user) : 0.0f);

  // 19. Temporary arenas, then the second barrier (the worker lanes finish here).
  tctx_reset_temp();
  lane_wide_reset_temp_arenas();
  lane_group_sync(&g_qx_main_group, g_qx.lanes);
  g_qx.lanes_waiting = g_qx.lanes > 1 ? 1 : 0;

  // 20. Host messages: this frame's records go to the host.
  if (g_qx.host_channel) host_channel_flush((HostChannel*)g_qx.host_channel);

  if (g_qx.gpu_created) tick_gpu_after_frame(e, frame_seconds, first_lane);  // 21.

  // 22. The first frame's report.
  g_qx.ticks++;
  if (g_qx.ticks == 1 && first_lane)
    qx_progress_update(&g_qx.progress, QX_PROGRESS_STAGE_FIRST_FRAME, 1, 1,
                       (u32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), g_qx.start_ns)), 0, "first_frame");

  // 23. Clock and frame counter.
  e->time += frame_seconds;
  e->frame += 1;

  tick_exit_request();                          // 24.
  if (first_lane) tick_history(t0);             // 25.
}

// ---------------------------------------------------------------------------------------------
// Lane routines

void qx_lane_main(void* context) {
  ThreadContext* ctx = (ThreadContext*)context;
  crash_thread_altstack_prepare();
  tctx_set_current(ctx);
  os_thread_set_priority(0);
  lane_plan_apply(&g_qx.plan, ctx->lane);
  QxEngine* e = &g_qx_engine;
  u32 lanes = ctx->group_lanes;
  lane_group_sync(&g_qx_main_group, lanes);
  tt_app_init(e);
  tctx_reset_temp();
  lane_group_sync(&g_qx_main_group, lanes);
  u32 frame = 0;
  lane_frame_start_sync(&g_qx_main_group, lanes, (const volatile u32*)&g_qx_main_group.host_word, frame);
  while (__atomic_load_n(&g_qx.tick_enabled, __ATOMIC_ACQUIRE)) {
    frame++;
    tt_app_frame(e);
    tctx_reset_temp();
    lane_group_sync(&g_qx_main_group, lanes);
    lane_frame_start_sync(&g_qx_main_group, lanes, (const volatile u32*)&g_qx_main_group.host_word, frame);
  }
}

void qx_extra_worker_main(void* context) {
  ThreadContext* ctx = (ThreadContext*)context;
  crash_thread_altstack_prepare();
  tctx_set_current(ctx);
  os_thread_set_priority(0);
  lane_plan_apply(&g_qx.plan, ctx->lane);
  lane_worker_loop();
}
