// God rays: light shafts from the main directional light. The sun is projected onto the screen,
// the part of its disc that sees sky is measured into a 1 x 1 target, the bright sky pixels around
// it are masked and blurred radially towards it in two passes at a quarter of the output size (half
// at ULTRA). The final chain adds the result through _QxGodRaysInput; the texture is published as
// "qx_god_rays".
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

struct GodRaysParams {
  f32 intensity;       // 1; 0 or less: off for the frame
  f32 density;         // 0.85
  f32 decay;           // 0.96
  u32 samples;         // 32 per blur pass before the quality divisor
  f32 falloff_radius;  // 0.75
  f32 sky_distance;    // 0: only the far plane counts as sky
  f32 luma_min;        // 0
  f32 luma_max;        // 0
  f32 clamp_max;       // 12
};
static_assert(sizeof(GodRaysParams) == 36, "GodRaysParams");

GodRaysParams god_rays_default_params(void);

// The pass uniforms (slot 0 of every pass).
struct GodRaysPassParams {
  f32 sun_u, sun_v;
  f32 aspect;
  f32 step_scale;
  f32 density, decay;
  u32 samples;
  f32 strength;
  f32 sky_depth;
  f32 falloff;
  f32 luma_min, luma_max;
  f32 clamp_value;
  f32 final_pass;
  u32 zero[2];
};
static_assert(sizeof(GodRaysPassParams) == 64, "god rays pass uniforms");

struct GodRaysInputBlock {
  f32 strength;
  u32 texture_index;  // 0xFFFFFFFF: nothing drawn this frame
  u32 zero[2];
};
static_assert(sizeof(GodRaysInputBlock) == 16, "_QxGodRaysInput");

enum GodRaysProgram : u32 {
  GOD_RAYS_MASK = 0, GOD_RAYS_MASK_R32F, GOD_RAYS_BLUR, GOD_RAYS_SUN, GOD_RAYS_SUN_R32F, GOD_RAYS_PROGRAM_COUNT
};

struct GodRays {
  u32 width, height;
  u32 divisor;         // 4, or 2 at ULTRA
  u32 sample_divisor;  // 2, or 1 at ULTRA
  GpuRenderTarget rays_a, rays_b, sun_visibility;
  GpuPipeline programs[GOD_RAYS_PROGRAM_COUNT];
  GodRaysParams params;
  u32 feature;
  Allocator allocator;
  u32 low_quality;
  u32 draws;       // chains drawn
  u32 draws_r32f;  // of them from the renderer's R32F depth copy
};

// The frame's pass uniforms from the view-projection and projection matrices (column-major), the
// direction towards the sun and the viewport's aspect. False (nothing to draw) when the intensity
// is not positive, the sun is behind the camera or its fade is 0.001 or less.
bool god_rays_frame_params(const GodRays* g, const f32 view_proj[16], const f32 proj[16], const f32 to_sun[3], f32 aspect,
                           GodRaysPassParams* out);
// Sizes, targets and programs; false when a GPU object could not be made.
bool god_rays_init(GodRays* g, const Allocator* allocator, u32 width, u32 height, const GodRaysParams* params);
void god_rays_release(GodRays* g);
void god_rays_set_quality(GodRays* g, u32 level);
void god_rays_resize(GodRays* g, u32 width, u32 height);
// The four passes (sun visibility, mask, two blurs); false while a program compiles or an input is
// missing. The result is the colour texture of "god rays a".
bool god_rays_draw(GodRays* g, GpuTexture hdr, GpuTexture depth, u32 r32f, const GodRaysPassParams* frame);
GpuTexture god_rays_result(const GodRays* g);

u32 renderer_god_rays_add(RendererState* r, const Allocator* allocator, const GodRaysParams* params);
GodRays* renderer_god_rays_feature(RendererState* r);
