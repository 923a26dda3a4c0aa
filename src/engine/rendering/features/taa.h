// Temporal anti-aliasing at the render size: each frame the jittered scene colour is blended into
// an accumulated history (two targets written in turn), optionally sharpened by a compute pass,
// and handed back as the colour the final pass reads. Where the GPU layer has the hardware
// temporal upscaler, it runs that at 1:1 instead and makes no targets or programs of its own; if
// the upscaler cannot be made again at a resize, it falls back to its own resolve. It also supplies
// the frame's jitter (a Halton (2, 3) sequence). The temporal feature owns one in the gbuffer mode.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct TaaDesc {
  Allocator* allocator;  // for the transient pipeline descriptions (required with a device)
  u32 width, height;     // render size
  u32 jitter_phases;     // 0: 16; above 256: 256
  f32 sharpness;         // not above 0: 0.4
  u32 no_sharpen;        // no sharpening pass (the cas pipeline is still made)
  u32 no_hardware;       // never the hardware upscaler
  u32 view_count;        // 0 and 1: one view
};

struct TaaState {
  Allocator* allocator;
  u32 width, height;
  u32 view_count;
  u32 jitter_phases;
  GpuTemporalUpscaler hardware;
  u32 hardware_active;
  GpuRenderTarget history[2];  // "taa history", R11G11B10F
  u32 history_index;
  u32 history_valid;
  GpuTexture cas_out;          // "taa: cas_out", RGBA16F storage
  GpuPipeline pipeline;        // `taa`
  GpuComputePipeline cas_pipeline;  // `cas`
  u32 frame_count;
  u32 history_frames;  // frames accumulated since the history restarted (saturates at 65535)
  f32 jitter_x, jitter_y;
  f32 last_exposure;
  f32 first_exposure;
  f32 sharpness;
  u32 sharpen_enabled;
  f32 tuning[4];
  f32 tuning_low, tuning_high;
  u32 resolves;  // software resolves recorded (for tests and statistics)
};

// What the temporal feature hands in each frame.
struct TaaInput {
  GpuTexture color, motion, gbuffer, depth;
  f32 exposure;  // not above 0: 1
};

// The resolve program's uniform block (48 bytes).
struct TaaParams {
  f32 reset;
  f32 blend_min, blend_max;
  f32 variance_gamma, clip_blend, velocity_scale, deviation_floor;
  f32 history_scale;
  u32 phase;
  u32 history_frames;  // frames accumulated in the history read (0 after a reset; saturates)
  u32 zero[2];
};
static_assert(sizeof(TaaParams) == 48, "_TaaParams");

void taa_init(TaaState* s, const TaaDesc* desc);
// Frame `frame_count`'s jitter among `phases` Halton (2, 3) phases: moves the projection (16 floats,
// column-major: elements 8 and 9 are the third column's x and y) by the sub-pixel offset for a
// width x height target and answers the offset in pixels from the pixel's centre.
void taa_jitter_offset(u32 frame_count, u32 phases, u32 width, u32 height, f32* projection, f32* out_x, f32* out_y);
// The jitter callback's body: taa_jitter_offset with this state's phases and size.
void taa_jitter(TaaState* s, f32* projection, f32* out_x, f32* out_y);
// Records the frame's resolve inside a GPU frame (outside passes) and answers the anti-aliased
// colour: the hardware upscaler's output, cas_out, or the written history's colour.
GpuTexture taa_resolve(TaaState* s, const TaaInput* in);
void taa_resize(TaaState* s, u32 width, u32 height);
// The feature's history reset: the next frame starts over (reset 1) at jitter index 1.
void taa_reset_history(TaaState* s);
void taa_destroy(TaaState* s);
// The uniform block of the next software resolve with exposure e (already defaulted).
TaaParams taa_params(const TaaState* s, f32 history_scale);
// Radical inverse of n in `base` (the Halton sequence's coordinate).
f32 taa_radical_inverse(u32 n, u32 base);
