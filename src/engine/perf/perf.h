// Performance statistics: one process-wide record of named CPU and GPU timing scopes, short rings
// of per-frame times for overlays and dynamic quality, and a measurement window that collects
// per-frame values for N frames and then logs one report with averages, extremes and medians.
// Every operation acts only on the first lane of the current lane group and returns at once
// elsewhere, so the record needs no locks. The GPU is reached through an installed table of
// operations; without one, GPU scopes stay untimed and GPU values read 0.
#pragma once

#include "lib/base/base_types.h"

struct Arena;
struct StringBuilder;

static constexpr u32 PERF_CPU_SCOPES = 32;         // registered CPU scope names
static constexpr u32 PERF_CPU_DEPTH = 32;          // nesting stack entries
static constexpr u32 PERF_CPU_TIMED_DEPTH = 8;     // only these first levels are timed
static constexpr u32 PERF_GPU_SCOPES = 48;         // registered GPU scope names
static constexpr u32 PERF_GPU_SCOPE_USES = 20;     // timers (uses) per GPU scope and frame
static constexpr u32 PERF_GPU_TIMER_BUDGET = 60;   // timer creations per profiling level
static constexpr u32 PERF_GPU_EXTRA_TIMERS = 64;   // live GPU timers outside every scope
static constexpr u32 PERF_NAME_SIZE = 64;          // names of 64 characters or more are refused
static constexpr u32 PERF_RING_FRAMES = 96;
static constexpr u32 PERF_WINDOW_MAX = 3000;
static constexpr u32 PERF_FRAME_RING_SIZE = 1024;

// The renderer's settings of the last frame, kept for the device-lost report.
struct PerfRenderInfo {
  u32 quality;
  u32 render_width, render_height;
  u32 display_width, display_height;
  const char* upscaler;  // NUL-terminated; may be null
};

// A caller-owned ring of frames (milliseconds): column 1 frame time, 2 interval, 3 GPU time.
struct PerfFrameRing {
  f32 frame_ms[PERF_FRAME_RING_SIZE];
  f32 interval_ms[PERF_FRAME_RING_SIZE];
  f32 gpu_ms[PERF_FRAME_RING_SIZE];
  u64 count;  // frames pushed so far
};

struct PerfFrameRingStats {
  u32 frames;            // frames summarised
  u32 over_threshold;    // frames whose column-1 value is above the threshold
  f32 mean, median, p99, max;  // of column 1
  f32 gpu_mean;          // mean of column 3
  f32 interval_mean;     // mean of column 2
};

struct PerfFrameSummary {
  u32 frames;
  u64 total_frames;
  f32 dt_mean, dt_p99;
  f32 fps;  // 1000 / mean dt when that is above 0.001, else 0
  f32 cpu_mean, gpu_mean;
};

// What the statistics read of the GPU layer and the engine's clock. Timers are the GPU layer's
// handles (0 = none). `timer_stats` fills start, vertex and end stamps in milliseconds and
// returns false when the timer has no valid measurement; a layer without a vertex stamp gives the
// start stamp there. Any entry may be null.
struct PerfSources {
  void* user;
  u64 (*timer_create)(void* user, const char* name);
  void (*timer_destroy)(void* user, u64 timer);
  void (*timer_begin)(void* user, u64 timer);
  void (*timer_end)(void* user, u64 timer);
  bool (*timer_stats)(void* user, u64 timer, f32* start, f32* vertex, f32* end);
  u32 (*timer_count)(void* user);                       // live timers
  u64 (*timer_at)(void* user, u32 index);
  const char* (*timer_name)(void* user, u64 timer);
  f32 (*timer_result)(void* user, u64 timer);           // last measured milliseconds
  f32 (*frame_time_ms)(void* user);                     // GPU time of the last frame
  void (*frame_stats)(void* user, u64* draws, u64* triangles, u64* pipeline_binds);
  u64 (*memory_total)(void* user);                      // bytes held by the GPU memory tracker
  void (*memory_report)(void* user);                    // logs the `gpumem` report
  f32 (*frame_dt_s)(void* user);                        // the engine's frame dt in seconds
};

// Installs the table (copied); null removes it. Resets nothing else.
void perf_set_sources(const PerfSources* sources);
// Back to the starting state (N = 100, W = 100, level 0, nothing registered); keeps the sources.
// GPU timers still held are not destroyed: call with the GPU layer gone or idle.
void perf_reset(void);

// CPU scopes.
void perf_scope_begin(const char* name);
void perf_scope_end(void);

// GPU scopes at the profiling level (0 off, 1, 2).
u32 perf_gpu_profile_mode(void);
void perf_gpu_profile_set(u32 level);
void perf_gpu_scope_begin(const char* name);
void perf_gpu_scope_end(void);

// The application frame's first and last step.
void perf_frame_begin(void);
void perf_frame_end(void);
// The engine's frame tick, after the application frame.
void perf_frame_tick(f32 dt_ms, f32 cpu_ms, f32 gpu_ms);
// Starts a measurement window of `frames` (1..3000) with no warm-up; false (and the ERROR line)
// outside that range.
bool perf_window_begin(u32 frames);

void perf_frame_ring_push(PerfFrameRing* ring, f32 frame_ms, f32 interval_ms, f32 gpu_ms);
PerfFrameRingStats perf_frame_ring_stats(const PerfFrameRing* ring, u32 count, f32 threshold);
PerfFrameSummary perf_frame_summary(u32 count);

void perf_render_info_set(const PerfRenderInfo* info);
PerfRenderInfo perf_render_info_get(void);

// Registers `perf_window`, `gpumem` and `gpu_profile`.
void perf_register_commands(void);

// Value at index `k` of `values` once sorted ascending, by selection on a copy in `scratch`.
f32 perf_select(const f32* values, u32 count, u32 k, Arena* scratch);
