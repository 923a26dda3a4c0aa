// The engine host's process state, shared by its source files (not part of the API).
#pragma once

#include "engine/host/host_args.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_pacing.h"
#include "engine/host/host_queries.h"
#include "engine/host/host_seams.h"
#include "engine/perf/perf.h"
#include "engine/splash/splash.h"
#include "lib/embed/embed_progress.h"
#include "os/lanes/os_lane_plan.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_env.h"

struct QxRecordingTable {
  void* items[QX_MAX_RECORDINGS];
  u32 count;
};

struct QxHostState {
  // Start-up and the run (engine start-up).
  volatile u32 running;
  volatile u32 exit_requested;  // written from signal handlers
  i32 exit_code;
  u32 started;                  // qx_engine answers
  u32 startup_complete;
  u32 gpu_wanted;
  u32 graphics;
  u32 gpu_created;
  u32 gpu_lost;                 // the device was lost (teardown is skipped)
  f32 fixed_dt;
  u64 start_ns;
  f32 dpr_device, dpr_capped;
  i32 xr_mode;
  void* xr;
  u32 xr_session;
  void* host_channel;
  volatile u32 host_channel_lock;
  void* window;
  OsWindowRef window_ref;  // the display and window id for refresh-rate queries
  u32 windowed;
  u32 embedded;
  u32 lanes, threads;
  LanePlan plan;
  ThreadContext contexts[QX_MAX_LANES];
  OsThread* thread_handles[QX_MAX_LANES];
  volatile u32 lanes_waiting;
  void* telemetry;
  void* crash_uploader;
  void* report_uploader;
  QxProgress progress;

  // Frame tick.
  u32 tick_enabled;
  u32 gpu_frame_open;
  u32 xr_frame_waited, xr_frame_begun, xr_app_exit, xr_vsync_off;
  u32 exit_drain_copy;
  u32 focus, prev_focus;
  u32 dpr_change_pending;
  u64 ticks;
  u64 prev_tick_start;
  u32 frames_started;
  u32 record_attempted;
  QxRecordingTable recordings;
  QxRecordingTable ending;
  void* current_recording;  // the recording of --record-video or video_start
  u32 record_failed;
  PerfFrameRing history;
  SplashState splash;
  u64 splash_clock_ns;  // the wall clock at the previous splash frame (0 before the first)
  u32 hold_frames;
  u32 hold_given_up;
  u64 hold_start_ns;

  // Pacing.
  u64 host_interval_ns;
  u64 max_fps_interval_ns;
  u64 app_interval_ns;
  u64 last_deadline;
  u64 paced_frames;
  u32 steady_disabled, steady_started;
  u64 refresh_query_ns;
  f32 frame_rate;
  u32 frame_rate_calls;

  // Command line and display settings.
  i32 argc;
  char** argv;
  QxHostDisplay display;

  // Small services.
  InputEvents live_input;
  i32 text_input;
  QxWindowTitleTable* title_table;
  u32 shot_requested, shot_pending, shot_written;
  char shot_path[QX_SCREENSHOT_PATH_SIZE];
  u8 key_labels[QX_KEY_LABEL_COUNT];
  QxLayoutCharFn layout_fn;
  void* layout_user;
  u32 view_width, view_height;
  f32 insets_raw[4];
};

extern QxHostState g_qx;
// The QxEngine record (static storage) and its frame epoch word lives in the main group.
extern QxEngine g_qx_engine;
extern LaneGroup g_qx_main_group;
extern LaneWide g_qx_wide;

// Installed subsystem tables (null = absent).
extern const QxGpuOps* g_qx_gpu;
extern const QxXrOps* g_qx_xr;
extern const QxVideoOps* g_qx_video;
extern const QxServicesOps* g_qx_services;
extern const QxAssetOps* g_qx_assets;

// The pacing state's start-up step (governor and frame rate from the application).
void qx_pacing_init(const QxAppConfig* app);
// Ends the run's XR session and state.
void qx_xr_end(void);
// Registers the engine's own console commands that exist in this build.
void qx_register_engine_commands(void);

// Recording control and the engine's video and XR console commands (host_video.cpp).
// The audio mix to record ("AudioMixOutput"), or null without one or with --record-video-no-audio.
void* qx_video_audio_mix(void);
// Starts a recording and adds it to the active table; null when refused (logged).
void* qx_video_record_begin(const QxRecordVideoDesc* desc, void* audio_mix);
// The command-line recording, attempted once at the first frame on the first lane with a GPU.
void qx_record_video_start(void);
// Stops the current recording (a failed --record-video recording makes the exit code 1).
void qx_video_stop(void);
// Ends a recording (first lane only): after the present when a GPU frame is open, else at once.
void qx_video_record_end(void* recording);
void qx_register_video_commands(void);
void qx_register_xr_commands(void);
