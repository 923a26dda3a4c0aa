// Dynamic quality: a fixed level, or a controller that keeps the frame's GPU time inside budget.
#pragma once

#include "lib/base/base_types.h"

struct RendererBeginFrameDesc;
struct RendererInitDesc;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Dynamic quality: a fixed level, or a controller that measures the GPU time of every frame and
// keeps its median inside the per-frame budget.

static constexpr u32 QUALITY_MAX_SAMPLES = 600;

struct QualityController {
  i32 level;    // 4 = unset
  i32 ceiling;  // 4 = none
  i32 state;    // 0 calibrate, 1 probation, 2 watch
  f32 budget_ms;
  f32 ratio[4];
  f64 phase_start_ms;
  u32 frames;
  u32 skip;
  f64 disturbed_ms;
  i32 active;
  i32 display_w, display_h;
  f32 dispatch_avg;  // -1: none yet
  u32 no_timer_frames;
  i32 no_timer_mode;
  f32 samples[QUALITY_MAX_SAMPLES];
  f32 cpu_samples[QUALITY_MAX_SAMPLES];
  f32 scratch[QUALITY_MAX_SAMPLES];
  u32 sample_count;
  f64 window_start_ms;
  f32 baseline_ms;
  i32 stepped_from;
  f32 down_median_ms;
  i32 recheck_pending;
  f64 recheck_at_ms;
  u32 over_count;
  f32 median_ms;
  const char* reason;
};

struct QualitySample {
  f64 now_ms;
  f32 frame_ms, cpu_ms, gpu_ms;
  i32 active, window_ok, drew, pipelines_ok, compiling;
  u64 uploaded;
  u32 dispatches;
  i32 busy;
  i32 display_w, display_h;
};

struct RendererQualityStatus {
  i32 fixed, level, ceiling;
  f32 median_ms, budget_ms;
  const char* reason;
};

// What the hardware start reads of the adapter and the display.
struct QualityHardware {
  u32 adapter_kind;  // GpuAdapterKind
  u64 memory;        // bytes, 0 unknown
  u32 tier;          // 0..4 (0 unknown)
  u32 display_w, display_h;
};

struct RendererQualityState {
  i32 upscaler_preset;
  u32 fixed;
  u32 changing;
  u32 dynamic_active;
  u32 follow_app;
  u64 start_ns, last_update_ns;
  u32 updates;  // controller updates run (one per frame)
  QualityController* controller;
  // Test and host overrides of the frame's facts (0 / null: the engine's own).
  const QualitySample* sample_override;
  const QualityHardware* hardware_override;
};

// The controller's step on one frame sample: 0 nothing, 1 a decision, 2 stepped down, 3 up.
void quality_controller_reset(QualityController* c, f32 budget_ms);
i32 quality_controller_step(QualityController* c, const QualitySample* s);
// The frame sample the controller measures (CPU time from the engine's frame statistics; drawn
// when the frame had a camera and the prepare stage counted items).
void renderer_quality_frame_sample(RendererState* r, const RendererBeginFrameDesc* frame, QualitySample* s, f64 now, f32 frame_ms);
// The rate the budget follows: the application's cap, lowered to a known display refresh; 60
// without a cap.
f32 renderer_quality_app_rate(f32 cap, f32 refresh);
// The hardware start level of an adapter and display.
i32 quality_hardware_level(const QualityHardware* hw);
const char* renderer_quality_name(i32 level);
void renderer_quality_start(RendererState* r, const RendererInitDesc* desc);
void renderer_quality_update(RendererState* r, const RendererBeginFrameDesc* frame);
void renderer_set_quality(RendererState* r, i32 level, i32 upscaler_preset);
i32 renderer_quality_level(RendererState* r);
void renderer_set_quality_mode(RendererState* r, u32 mode);
i32 renderer_set_quality_target_fps(RendererState* r, f32 fps);
void renderer_set_quality_preset(RendererState* r, i32 index);
void renderer_quality_apply_app_level(RendererState* r, i32 level, i32 upscaler_preset);
RendererQualityStatus* renderer_quality_status(RendererQualityStatus* out, RendererState* r);
i32 renderer_pipelines_ready(RendererState* r);
