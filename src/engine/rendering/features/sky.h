// The sky feature "qx_sky": the scene's environment lighting. It owns the environment cube (from an
// HdrEnvironmentBlobAsset, from the scene settings' cube, or captured by the atmosphere), its
// prefiltered mip chain (published as "qx_env", the lighting slots 3 and 4), the ambient block
// _QxAmbientInput that forward shading reads, and the skybox drawn behind the scene. The
// renderer's sky calls (renderer_set_environment, renderer_environment_asset,
// renderer_sky_material, renderer_set_skybox_material) reach it through the operations record its
// user data starts with.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/features/environment_ibl.h"
#include "engine/rendering/renderer_environment.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct AssetSystem;
struct RendererState;

// `_QxAmbientInput`, 32 bytes (member of _QxLighting at byte 224).
struct SkyAmbientBlock {
  u32 cubemap_idx;  // 0xFFFFFFFF: no environment
  f32 intensity;
  f32 specular_intensity;
  u32 irradiance_sh;
  f32 irradiance_scale[3];
  u32 pad0;
};
static_assert(sizeof(SkyAmbientBlock) == 32, "_QxAmbientInput");

static constexpr u32 SKY_NO_CUBE = 0xFFFFFFFFu;
static constexpr f32 SKY_DEFAULT_INTENSITY = 39321.6f;  // 1.2 x 2^15: one over the exposure at EV100 15

// The feature's user record.
struct SkyFeature {
  const RendererSkyOps* ops;  // first: the renderer's sky calls find the feature through it
  IblPrefilter ibl;
  RendererState* renderer;
  Allocator allocator;
  u32 feature;
  // The skybox: the material set by renderer_set_skybox_material (0: nothing drawn), whether it
  // draws in the opaque phase (far-plane depth test), the built-in skybox's pipeline and tint.
  u64 skybox_material;
  u32 draw_in_opaque;
  // The built-in skybox draws after the opaque geometry with the far plane's test (only where
  // nothing nearer was drawn) in the forward mode without a depth prepass; else behind the scene.
  u32 skybox_far, far_known;
  u64 default_material;  // the built-in skybox's handle (a value of the feature's own)
  GpuPipeline skybox_pipeline;
  f32 tint[4];
  f32 skybox_intensity;
  u32 said_multiview, said_custom;
  f32 env_intensity, specular_intensity;
  // Environment: pending (waiting for residency and the prefilter), current, owned (made from the
  // asset) cubes; the asset, and an asset asked for before it finished loading.
  GpuTexture pending_cube;
  u32 pending_direct;
  GpuTexture current_cube;
  u32 current_direct;
  GpuTexture owned_cube;
  u64 env_asset;
  AssetSystem* assets;
  u64 waiting_asset;
  f32 waiting_intensity;
  u32 cubemap_idx;
  GpuTexture env_texture, published;  // qx_env as it should be and as the renderer holds it
  // The atmosphere's irradiance and capture.
  u32 irradiance_sh;
  f32 irradiance_scale[3];
  GpuTexture capture_cube;
  u32 capture_pending;
  f32 capture_intensity;
  SkyAmbientBlock last_block;  // the block set in the last recorded frame
};

u32 renderer_skybox_add(RendererState* r, const Allocator* allocator);
// `_SkyboxParams`, 400 bytes: per view (two at most) the inverse view-projection, the unjittered
// view-projection and last frame's; tint x intensity x exposure and the far distance.
struct SkyboxDraw {
  f32 inv_view_proj[2][16];
  f32 view_proj[2][16];
  f32 prev_view_proj[2][16];
  f32 scale[4];
};
static_assert(sizeof(SkyboxDraw) == 400, "_SkyboxParams");
// The skybox program ("sky_skybox": the full-screen triangle, the block, the cube) for a render
// mode (RendererRenderMode: the forward colour, the G-buffer's or the upscaler's outputs), with
// its multiview twin; the caller sets the targets and the view count.
void sky_skybox_pipeline_desc(GpuPipelineDesc* d, u32 render_mode);
// Draws the skybox (3 vertices) into the current pass once the pipeline is ready; false when not.
bool sky_skybox_draw(GpuPipeline pipeline, GpuTexture cube, const SkyboxDraw* draw);
// The feature record behind the renderer (null without the feature).
SkyFeature* renderer_sky_feature(RendererState* r);
void renderer_sky_set_environment(RendererState* r, GpuTexture cube, f32 env_intensity, f32 specular_intensity, f32 skybox_intensity);
u64 renderer_skybox_default_material(RendererState* r);
// The atmosphere's capture cube (0: dropped) and its intensity; force prefilters it again.
void sky_set_capture(RendererState* r, GpuTexture cube, f32 intensity, u32 force);
// The atmosphere's irradiance inputs of the ambient block.
void sky_set_irradiance(RendererState* r, u32 use_sh, const f32 scale[3]);
// Skybox pipelines that pass the feature's check: no culling, no depth write, and no depth test
// (drawn behind the scene in the background phase) or the far plane's test (greater-or-equal
// against the cleared depth, drawn after the opaque geometry).
void renderer_finalize_skybox_material_pipeline(GpuPipelineDesc* pipeline);
void renderer_finalize_far_skybox_material_pipeline(GpuPipelineDesc* pipeline);
// The ambient block for the feature's state and the frame's exposure.
SkyAmbientBlock sky_ambient_block(const SkyFeature* f, f32 exposure);
