// The auto exposure feature "qx_exposure": meters each frame's HDR scene colour on the GPU (a
// luminance histogram with percentile clipping, or at LOW quality a per-tile average) and adapts
// an EV100 toward it; the EV100 reaches the renderer through a readback one or more frames later
// (renderer_set_exposure_ev100). Publishes the state buffer "_QxExposureState" and the
// _QxExposureInput block.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

enum AutoExposureMetering : u32 {
  AUTO_EXPOSURE_METER_AVERAGE = 0,
  AUTO_EXPOSURE_METER_SPOT = 1,
  AUTO_EXPOSURE_METER_CENTER = 2,
};

struct AutoExposureParams {
  f32 limit_min_ev;         // -1
  f32 limit_max_ev;         // 16
  f32 compensation_ev;      // 0
  f32 speed_dark_to_light;  // 3
  f32 speed_light_to_dark;  // 1
  f32 percentile_low;       // 0.4
  f32 percentile_high;      // 0.9
  u32 metering;             // AUTO_EXPOSURE_METER_CENTER
};
static_assert(sizeof(AutoExposureParams) == 32, "AutoExposureParams");

// The measuring programs' block, 80 bytes.
struct AutoExposureBlock {
  f32 width, height;
  f32 inv_exposure;
  f32 dt;
  f32 limit_min_ev, limit_max_ev, compensation_ev, speed_dark_to_light, speed_light_to_dark;
  f32 hist_scale, hist_offset;
  f32 percentile_low, percentile_high;
  u32 metering;
  u32 first_frame;
  u32 tiles_x, tile_count, tiles_per_view;
  f32 weight_scale;
  u32 zero;
};
static_assert(sizeof(AutoExposureBlock) == 80, "_ExposureParams");

struct AutoExposure {
  u32 mode;  // 1 histogram, 0 tile average
  AutoExposureParams params;
  GpuBuffer state;      // "auto exposure state", 4 f32, readback allowed
  GpuBuffer histogram;  // "auto exposure histogram", 128 u32
  GpuBuffer tiles;      // "auto exposure tiles"
  u32 tile_capacity;
  GpuComputePipeline pipelines[2][2];  // [mode][measure, reduce]; mode 0 tile average, 1 histogram
  u32 pipelines_made[2];               // times each method's pair was made (tests)
  u32 first_frame;
  u32 view_count;
  u32 handle;
  Allocator allocator;
  u32 readback_pending;
  u32 has_prev_time;
  f32 prev_time;
  u32 measured;  // frames measured (statistics and tests)
  u32 applied;   // readbacks handed to the renderer, the last of them below
  f32 applied_ev100;
};

AutoExposureParams auto_exposure_defaults(void);
// The measuring core (without the feature): buffers and the current method's pipelines.
void auto_exposure_init(AutoExposure* e, const Allocator* allocator, const AutoExposureParams* params, u32 view_count);
void auto_exposure_release(AutoExposure* e);
// Mode 1 histogram, 0 tile average; a change restarts adaptation and makes the method's pipelines
// once.
void auto_exposure_set_mode(AutoExposure* e, u32 mode);
// The block of one measurement.
AutoExposureBlock auto_exposure_block(const AutoExposure* e, u32 width, u32 height, f32 exposure_factor, f32 dt, u32 views);
// Records one measurement of `color` (inside a frame, outside passes); false when skipped (a zero
// size, or pipelines not ready).
bool auto_exposure_measure(AutoExposure* e, GpuTexture color, u32 width, u32 height, f32 exposure_factor, f32 dt);

u32 renderer_exposure_add(RendererState* r, const Allocator* allocator, const AutoExposureParams* params);
AutoExposure* renderer_exposure_feature(RendererState* r);
