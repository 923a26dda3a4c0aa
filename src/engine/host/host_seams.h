// The engine host's connections to the subsystems it drives but does not own: the GPU layer,
// XR, video recording, crash and telemetry uploads, and the asset system's load counters. Each
// is a table of operations with a user pointer that the subsystem's own module installs before
// qx_init; a table that was never installed means the subsystem is not in this program, and
// the host then takes the path the engine specifies for its absence (no GPU device, no XR
// runtime, no recorder, no uploads).
#pragma once

#include "lib/base/base_types.h"

struct InputEvents;

// ---------------------------------------------------------------------------------------------
// GPU layer

// What the host hands gpu_init.
struct QxGpuInitDesc {
  void* window;
  void* display;
  void* surface;
  u32 offscreen;
  u32 composed;
  u32 width, height;  // physical pixels
  u32 threads;
  u32 vsync;
  void* xr_binding;
  u32 max_render_targets;
  u32 max_textures;
  u32 max_anisotropy;
  u32 max_frame_latency;
  char* error_text;  // the layer's own message on failure (NUL-terminated)
  u32 error_capacity;
};

struct QxGpuOps {
  void* user;
  bool (*init)(void* user, const QxGpuInitDesc* desc);  // creates the device
  void (*resize_swapchain)(void* user, u32 width, u32 height);
  void (*begin_frame)(void* user);
  void (*end_frame)(void* user);  // submit and present
  bool (*device_lost)(void* user);
  void (*device_lost_hint)(void* user);
  const char* (*device_lost_reason)(void* user);
  const char* (*adapter_info)(void* user);  // adapter description; "" when none
  const char* (*driver_info)(void* user);
  f32 (*frame_time_ms)(void* user);           // GPU time of the last completed frame
  u32 (*present_interval)(void* user);        // measured refreshes per present
  bool (*set_present_interval)(void* user, u32 refreshes);
  void (*set_vsync)(void* user, bool on);
  bool (*vsync_available)(void* user);
  bool (*uploads_pending)(void* user);
  void (*mipgen_stop)(void* user);
  void (*pipeline_cache_save)(void* user);
  void (*memory_report)(void* user);  // logs the GPU memory report (`gpumem`)
  // Frames the native swapchain has presented; 0 without a swapchain or when the query fails.
  u64 (*present_count)(void* user);
  // The editor's composition: the reserved surface size (device pixels), then the view's offset
  // in the editor's surface and its size (device pixels).
  void (*swapchain_reserve)(void* user, u32 width, u32 height);
  void (*swapchain_set_composition)(void* user, f32 x, f32 y, u32 width, u32 height);
};

// ---------------------------------------------------------------------------------------------
// XR

struct QxXrInitDesc {
  const char* app_name;
  u32 reference_space;  // 0 default, 2 stage
  u32 no_depth;
  f32 resolution_scale;
  u32 simulator;
  u32* status;  // out: 1 no runtime, 2 no headset
};

struct QxXrOps {
  void* user;
  void* (*init)(void* user, const QxXrInitDesc* desc);  // the XR state or null
  void* (*gpu_binding)(void* user, void* xr);
  bool (*session_create)(void* user, void* xr);
  void (*session_destroy)(void* user, void* xr);
  void (*shutdown)(void* user, void* xr);
  void (*pump_events)(void* user, void* xr);
  bool (*exit_pending)(void* user, void* xr);
  bool (*instance_lost)(void* user, void* xr);
  bool (*wait_frame)(void* user, void* xr, bool non_blocking);  // true when a frame is available
  f32 (*predicted_period)(void* user, void* xr);                // seconds; <= 0 unknown
  void (*begin_frame)(void* user, void* xr);
  void (*end_frame)(void* user, void* xr);
  bool (*session_running)(void* user, void* xr);
  bool (*is_simulator)(void* user, void* xr);
  void (*request_exit)(void* user, void* xr);
  void (*mirror_draw)(void* user, void* xr, u32 width, u32 height);
  void (*sim_update_input)(void* user, void* xr, const InputEvents* input, f32 dt);
  // The headset simulation driven by hand (the xr_* console commands).
  bool (*replay_holds)(void* user, void* xr);  // a replay drives the head and hands
  void (*pose_track)(void* user, void* xr);    // the head follows tracking again
  void (*pose_override)(void* user, void* xr, const f32 pose[5]);  // x, y, z (m), yaw, pitch (degrees)
  // Holds a button of hand 0 (left) or 1 (right) down or up; false when the layer knows no such button.
  bool (*button_override)(void* user, void* xr, u32 hand, const char* button, bool down);
  void (*buttons_clear)(void* user, void* xr);
  void (*eye_select)(void* user, void* xr, u32 eyes);  // 0 none, 1 left, 2 right, 3 both
  bool (*recenter)(void* user, void* xr);              // false when the head is not tracked
  bool (*raise_event)(void* user, void* xr, u32 event);  // false when the runtime refuses now
};

// ---------------------------------------------------------------------------------------------
// Video recording

struct QxRecordVideoDesc;

struct QxVideoOps {
  void* user;
  // Starts a recording of the program's output (with the audio mix when not null); null when the
  // recorder could not start (it logs why).
  void* (*begin)(void* user, const QxRecordVideoDesc* desc, void* audio_mix);
  // Queues the last `seconds` of a ring recording into `path`; false when refused (logged).
  bool (*save)(void* user, void* recording, const char* path, f32 seconds);
  void (*capture_frame)(void* user, void* recording, f32 dt);
  void (*end)(void* user, void* recording);
  bool (*failed)(void* user, void* recording);
};

// ---------------------------------------------------------------------------------------------
// Crash reports, reports and telemetry uploads

struct QxTelemetrySession {
  u32 app_kind;
  const char* build_version;
  const char* adapter;  // "" without a GPU
  u32 width, height;
  u32 scale_percent;
  const char* product;
  const char* build_tag;
};

struct QxServicesOps {
  void* user;
  void* (*telemetry_start)(void* user, const char* upload_key, bool enabled);
  void (*telemetry_session_begin)(void* user, void* telemetry, const QxTelemetrySession* session);
  void (*telemetry_update)(void* user, void* telemetry);
  void (*telemetry_close)(void* user, void* telemetry, u32 reason);  // closes, flushes and frees
  void* (*crash_upload_start)(void* user, const char* upload_key, void* telemetry);
  i32 (*crash_upload_update)(void* user, void* uploader);  // non-zero when finished
  void (*crash_upload_stop)(void* user, void* uploader);
  void* (*report_upload_start)(void* user, const char* endpoint, const char* upload_key);
  i32 (*report_upload_update)(void* user, void* uploader);  // 0 when finished
  void (*report_upload_stop)(void* user, void* uploader);
};

// ---------------------------------------------------------------------------------------------
// Asset system (read through the engine system registry entry "AssetSystem")

struct QxAssetOps {
  void* user;
  // True when the asset system has loads queued, waiting for dependencies, in progress or reading.
  bool (*loads_pending)(void* user, void* asset_system);
};

// ---------------------------------------------------------------------------------------------
// Installation (before qx_init; null uninstalls)

void qx_host_install_gpu(const QxGpuOps* ops);
void qx_host_install_xr(const QxXrOps* ops);
void qx_host_install_video(const QxVideoOps* ops);
void qx_host_install_services(const QxServicesOps* ops);
void qx_host_install_assets(const QxAssetOps* ops);
// The GPU layer's timers and counters for the performance statistics (copied; the host adds the
// engine's frame dt).
struct PerfSources;
void qx_host_install_perf(const PerfSources* sources);
