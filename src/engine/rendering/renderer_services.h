// The shadow provider, the main-light source and the size services (output size and mode,
// stereo views).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_scene.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct Camera;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Shadow provider, main-light source and size services

// Lighting slots of features (bit = 1 << slot).
enum RendererLightingSlot : u32 { RENDERER_LIGHTING_SHADOW = 1, RENDERER_LIGHTING_MAIN_LIGHT = 2 };

struct RendererShadowSetup;
typedef void (*RendererShadowFitFn)(void* user, const Camera* camera, const SceneDirectionalLight* light,
                                    RendererShadowSetup* setup, void* work);
typedef void (*RendererShadowApplyFn)(void* user, void* work);
typedef void (*RendererShadowStaticFn)(void* user, const f32 box[6]);
typedef void (*RendererShadowInvalidateFn)(void* user, u32 view_mask);

struct RendererShadowProviderDesc {
  void* user;
  GpuRenderTarget atlas;
  u32 atlas_format;  // GpuTextureFormat
  u32 view_count;    // 1..4
  u32 work_size;
  RendererShadowFitFn fit;
  RendererShadowApplyFn apply;
  void* own;
  RendererShadowStaticFn static_changed;
  RendererShadowInvalidateFn invalidate;
};

struct RendererShadowView {
  v4 planes[6];
  u32 rect[4];
};
struct RendererShadowViews {
  u32 count;  // at most 32
  RendererShadowView views[32];
};

struct RendererStereoViews {
  u32 view_count;
  mat4 view_proj[RENDERER_MAX_VIEWS];
  v3 camera_pos[RENDERER_MAX_VIEWS];
};

u32 renderer_set_shadow_provider(RendererState* r, u32 feature, const RendererShadowProviderDesc* desc);
i32 renderer_shadow_provider_active(RendererState* r);
GpuTexture renderer_shadow_provider_depth(RendererState* r);
RendererShadowViews* renderer_shadow_views(RendererState* r);
u32 renderer_shadow_views_visible(const RendererShadowViews* views, const f32 box[6]);
void renderer_apply_resize(RendererState* r);
f32 renderer_output_size(RendererState* r, u32* out_width, u32* out_height);
u32 renderer_output_mode(RendererState* r);
i32 renderer_multiview_output(RendererState* r);
void renderer_stereo_view_matrices(RendererState* r, RendererStereoViews* out);
// Called when a feature is removed: the hooks it installed are cleared.
void renderer_services_feature_removed(RendererState* r, u32 handle);
