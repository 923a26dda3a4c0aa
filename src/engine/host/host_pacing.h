// When the next frame starts: the main loop's deadline wait (qx_pace_next) for runs paced by a
// frame interval, and the STEADY mode in which the swapchain presents every N display refreshes,
// with N (1..4) chosen by the pacing governor from missed presents and GPU frame times.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 PACE_SAMPLE_CAPACITY = 1024;  // a power of two (indices are masked)
static constexpr u32 PACE_GPU_CAPACITY = 60;
static constexpr u32 PACE_MAX_INTERVAL = 4;
static constexpr f64 PACE_BACKOFF_START_MS = 8000.0;
static constexpr f64 PACE_BACKOFF_MAX_MS = 120000.0;
static constexpr f64 PACE_UNKNOWN_MS = 1e300;
static constexpr f64 PACE_WARMUP_MS = 1000.0;
static constexpr f64 PACE_TRIAL_MS = 10000.0;
static constexpr f64 PACE_MIN_SPILL_FPS = 39.5;
// Host frame intervals (nanoseconds).
static constexpr u64 QX_HOST_FRAME_INTERVAL_NS = 16666666;
static constexpr u64 QX_HOST_FRAME_INTERVAL_NO_GPU_NS = 100000000;
// The windowed wait sleeps until this long before the deadline, then spins.
static constexpr u64 QX_PACE_SPIN_NS = 1000000;

struct PaceSample {
  f64 t_ms;
  u32 missed;
  u32 heavy;
  u32 one;  // always 1
};

struct PaceGovernor {
  i32 enabled;
  u32 interval;     // N: display refreshes per frame, 1..4
  f64 cap_ms;       // the application's cap as ms per frame, 0 for none
  f64 refresh_ms;   // display refresh period
  i32 refresh_known;
  f64 first_ms, last_ms;
  f64 decided_ms;
  f32 scratch[PACE_GPU_CAPACITY];
  PaceSample samples[PACE_SAMPLE_CAPACITY];
  u32 sample_start, sample_count;
  f32 gpu_ms[PACE_GPU_CAPACITY];
  u32 gpu_start, gpu_count;
  i32 trial;        // a lighter interval is being tried
  i32 probe;        // the trial came from the back-off timer, not from a lighter GPU
  f64 baseline_ms;  // GPU median when the trial began
  u32 trial_heavy, trial_frames;
  f64 backoff_ms[PACE_MAX_INTERVAL + 1];
  f64 fail_gpu_ms[PACE_MAX_INTERVAL + 1];
  u32 last_failed;
  const char* reason;  // "misses", "spilling", "try failed", "lighter" or "try"
};

// What qx_display_refresh answers (both members the same rate).
struct QxRefreshRate {
  f32 numerator;
  f32 denominator;
};

// ---------------------------------------------------------------------------------------------
// Governor

// Everything 0, interval 1, back-offs 8000 ms, failure medians unknown.
void pace_governor_init(PaceGovernor* g);
void pace_governor_set_refresh(PaceGovernor* g, f64 refresh_ms);
// Adds a GPU frame time (values <= 0 are ignored; the oldest of 60 is dropped).
void pace_governor_add_gpu(PaceGovernor* g, f64 gpu_ms);
// One present: `refreshes` display refreshes since the last one. True when the interval changed.
bool pace_governor_update(PaceGovernor* g, f64 now_ms, u32 refreshes);
// The decision step of an update.
void pace_governor_decide(PaceGovernor* g, f64 now_ms);
// Quantile q of `count` GPU times starting at ring index `first`.
f32 pace_governor_gpu_quantile(PaceGovernor* g, u32 first, u32 count, f64 q);

// ---------------------------------------------------------------------------------------------
// Deadlines and the main loop's wait

// The next deadline after `previous` (now when more than two intervals behind).
u64 qx_pace_deadline(u64 previous, u64 now, u64 interval);
// The main loop's wait (main thread only).
void qx_pace_next(void);
// The STEADY step after each GPU frame.
void qx_frame_pacing_update(void);
// The interval qx_pace_next waits for with the current settings (0 = no wait).
u64 qx_pace_interval(void);
// Frames whose deadline lay in the future, and the last deadline.
u64 qx_paced_frames(void);
u64 qx_pace_last_deadline(void);
// The engine's governor record.
PaceGovernor* qx_pace_governor(void);

// ---------------------------------------------------------------------------------------------
// Frame rate

// Sets the application's frame-rate cap (0 = the display's maximum); negative rates are refused.
bool qx_set_frame_rate(f32 rate);
f32 qx_frame_rate(void);
// The window monitor's refresh rate per second, else the governor's, else 0.
QxRefreshRate qx_display_refresh(void);
