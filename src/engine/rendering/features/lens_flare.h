// Lens flares for the sun: up to 32 elements (discs, rings, polygons, streaks) along the line from
// the sun's screen position through the screen centre. A compute pass measures on the GPU how much
// of each emitter the scene depth hides (smoothed from frame to frame, never read back); the
// elements are drawn as one instanced draw of quads into a half-resolution target that the final
// chain adds through _QxLensFlareInput ("qx_lens_flare"). Height fog between the camera and the
// sun dims the sun's flare.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;
struct HeightFogParams;

enum LensFlareShape : u32 {
  LENS_FLARE_SHAPE_CIRCLE = 0, LENS_FLARE_SHAPE_RING = 1, LENS_FLARE_SHAPE_POLYGON = 2, LENS_FLARE_SHAPE_STREAK = 3
};

struct LensFlareElement {
  u32 shape;  // LensFlareShape
  f32 color[4];  // display-referred
  f32 intensity;
  f32 position;  // along the sun-to-centre axis: 0 at the sun, 1 at the centre
  f32 size;
  f32 aspect;
  f32 rotation;  // degrees
  u32 auto_rotate;
  f32 edge_offset;
  f32 falloff;
  f32 rim;
  f32 thickness;
  u32 sides;
  f32 roundness;
  f32 streak_falloff;
};
static_assert(sizeof(LensFlareElement) == 72, "LensFlareElement");

static constexpr u32 LENS_FLARE_MAX_ELEMENTS = 32;
static constexpr u32 LENS_FLARE_MAX_EMITTERS = 8;

struct LensFlareParams {
  f32 intensity;         // 1; 0 or less: off
  u32 sun_disabled;
  f32 occlusion_radius;  // 0.018 (NDC units of the vertical axis)
  u32 allow_off_screen;
  f32 edge_fade_start;   // 1.1
  f32 edge_fade_end;     // 1.8
  u32 element_count;     // at most 32
  LensFlareElement elements[LENS_FLARE_MAX_ELEMENTS];
};
static_assert(sizeof(LensFlareParams) == 2332, "LensFlareParams");

struct LensFlareEmitter {
  f32 position[3];  // a position, or the direction towards the emitter
  f32 w;            // 0 direction, 1 position
  f32 color[3];
};
static_assert(sizeof(LensFlareEmitter) == 28, "emitter");

struct LensFlareInputBlock {
  f32 intensity;
  u32 texture_index;  // 0xFFFFFFFF: nothing drawn this frame
  u32 zero[2];
};
static_assert(sizeof(LensFlareInputBlock) == 16, "_QxLensFlareInput");

static constexpr u32 LENS_FLARE_OCCLUSION_BYTES = 176;
static constexpr u32 LENS_FLARE_DRAW_WORDS = 548;

// The emitters of a frame after projection: NDC position and depth, faded colour.
struct LensFlareProjected {
  u32 count;
  f32 ndc[LENS_FLARE_MAX_EMITTERS][3];
  f32 color[LENS_FLARE_MAX_EMITTERS][3];
  u32 visible_mask;
};

struct LensFlare {
  u32 width, height;
  u32 divisor;  // 2, or 4 at LOW
  u32 samples;  // 32; 16 at LOW, 64 at ULTRA
  GpuRenderTarget target;  // "lens flare"
  GpuBuffer state;         // "lens flare state"
  GpuComputePipeline occlusion_programs[2];  // lens_flare_occlusion, lens_flare_occlusion_r32f
  GpuPipeline draw;
  u32 previous_mask, previous_frame, history_valid;
  LensFlareParams params;
  u32 feature;
  Allocator allocator;
  u32 draws;       // frames drawn
  u32 draws_r32f;  // of them with the occlusion read from the renderer's R32F depth copy
};

void lens_flare_default_params(LensFlareParams* out);
// The defaults with the given parameters over them; element_count limited to 32 with a log line.
void lens_flare_set_params(LensFlare* f, const LensFlareParams* params);
// Projects the emitters (column-major view-projection; positions relative to the camera position)
// with the edge fade; an emitter behind the camera, at the end of the fade, off screen (unless
// allowed) or black is left out.
void lens_flare_project(const LensFlare* f, const LensFlareEmitter* emitters, u32 count, const f32 view_proj[16], const f32 camera_pos[3],
                        f32 aspect, LensFlareProjected* out);
// Fog transmittance of the sun: max(1 - max_opacity, exp(-d)) for the optical depth d along the
// sun direction from the camera height.
f32 lens_flare_fog_transmittance(const HeightFogParams* fog, f32 camera_height, const f32 to_sun[3]);
void lens_flare_draw_uniforms(const LensFlare* f, const LensFlareProjected* p, f32 aspect, f32 out[LENS_FLARE_DRAW_WORDS]);
void lens_flare_occlusion_uniforms(const LensFlare* f, const LensFlareProjected* p, u32 frame_index, u32 flags, f32 aspect,
                                   u8 out[LENS_FLARE_OCCLUSION_BYTES]);
bool lens_flare_init(LensFlare* f, const Allocator* allocator, u32 width, u32 height, const LensFlareParams* params);
void lens_flare_release(LensFlare* f);
void lens_flare_set_quality(LensFlare* f, u32 level);
void lens_flare_resize(LensFlare* f, u32 width, u32 height);
// Occlusion and the instanced draw; false when nothing was drawn.
bool lens_flare_draw(LensFlare* f, const LensFlareProjected* p, GpuTexture depth, u32 r32f, u32 gbuffer, u32 frame_index, f32 aspect);
GpuTexture lens_flare_result(const LensFlare* f);

u32 renderer_lens_flare_add(RendererState* r, const Allocator* allocator, const LensFlareParams* params);
LensFlare* renderer_lens_flare_feature(RendererState* r);
