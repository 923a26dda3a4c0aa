// Scene parameters, lights and exposure: the byte-exact GPU blocks of every view, the scene
// settings, named uniform blocks, feature inputs and the neutral textures.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct RendererState;

// ---------------------------------------------------------------------------------------------
// Scene parameters, lights and exposure. The GPU blocks are byte-exact (std140 in the programs,
// shaders/renderer/qx_scene.glsl); matrices are column-major.

struct SceneDirectionalLight {
  v3 direction;
  f32 _pad0;
  v3 color;       // linear
  f32 intensity;  // raw intensity × pre_exposure / π
};
struct SceneLightParams {
  SceneDirectionalLight directional[4];
  v3 ambient;  // linear
  f32 ambient_intensity;
  u32 directional_count;
  u32 _lp_pad0;
};
struct QxProjectionOverride {
  mat4 view_proj, view_proj_unjittered, prev_view_proj;
  v4 band, remap;
};
// _SceneParams: one per view, 880 bytes.
struct SceneParams {
  mat4 view_proj, view, view_proj_unjittered, prev_view_proj;
  v3 camera_pos;
  f32 time;
  u32 scene_color_idx, scene_depth_idx, xform_count;
  u32 bone_cur_base, bone_prev_base, bs_weights_cur_base, bs_weights_prev_base;
  f32 texture_lod_bias, pre_exposure;
  u32 render_width, render_height;
  f32 near_plane, far_plane;
  u32 sample_count, view_flags, view_mode;
  f32 prev_time;
  u32 _st_pad0, _st_pad1, _st_pad2;
  v4 lod_origin;
  mat4 inv_view_proj_rot, volume_view_proj_rot;
  SceneLightParams lights;
  u32 _pad_lights[2];
  QxProjectionOverride projection_override;
};
static_assert(sizeof(SceneDirectionalLight) == 32, "DirectionalLight is 32 bytes");
static_assert(sizeof(SceneLightParams) == 152, "LightParams is 152 bytes");
static_assert(sizeof(QxProjectionOverride) == 224, "QxProjectionOverride is 224 bytes");
static_assert(sizeof(SceneParams) == 880, "_SceneParams is 880 bytes");
static_assert(__builtin_offsetof(SceneParams, camera_pos) == 256 && __builtin_offsetof(SceneParams, time) == 268, "");
static_assert(__builtin_offsetof(SceneParams, texture_lod_bias) == 300 && __builtin_offsetof(SceneParams, prev_time) == 336, "");
static_assert(__builtin_offsetof(SceneParams, lod_origin) == 352 && __builtin_offsetof(SceneParams, inv_view_proj_rot) == 368, "");
static_assert(__builtin_offsetof(SceneParams, volume_view_proj_rot) == 432 && __builtin_offsetof(SceneParams, lights) == 496, "");
static_assert(__builtin_offsetof(SceneParams, projection_override) == 656, "");
static_assert(__builtin_offsetof(SceneLightParams, ambient) == 128 && __builtin_offsetof(SceneLightParams, directional_count) == 144, "");

// What differs per view of a multi-view frame (the rest is the shared image).
struct SceneViewRecord {
  mat4 view_proj, view, view_proj_unjittered, prev_view_proj;
  v3 camera_pos;
  f32 near_plane, far_plane;
  mat4 inv_view_proj_rot;
  QxProjectionOverride projection_override;
};

static constexpr u32 RENDERER_SCENE_PARAMS_SIZE = 880;
static constexpr u32 RENDERER_QX_LIGHTING_SIZE = 1360;
static constexpr u32 RENDERER_QX_LIGHTING_MEMBERS = 14;
static constexpr u32 RENDERER_MAX_VIEWS = 4;

struct RendererLightingMember {
  const char* name;
  u32 offset, size;
};
// The 14 member blocks of _QxLighting in order.
extern const RendererLightingMember renderer_lighting_members[RENDERER_QX_LIGHTING_MEMBERS];

struct RendererDirectionalLight {
  v3 direction;
  v3 color;  // sRGB
  f32 intensity;
  u32 cast_shadows;
  f32 shadow_strength, shadow_bias, shadow_normal_bias, source_angle_deg;
};

enum ShadowFilterQuality : u32 { SHADOW_FILTER_DEFAULT = 0, SHADOW_FILTER_HARD = 1, SHADOW_FILTER_LOW = 2, SHADOW_FILTER_HIGH = 3 };

struct RendererSceneSettings {
  ColorF32 ambient;  // sRGB
  f32 ambient_intensity;
  ColorF32 shadow_color;  // sRGB + alpha
  f32 max_shadow_distance;
  GpuTexture env_cubemap;
  f32 env_intensity;
  u32 env_specular_override;
  f32 env_specular_intensity;
  f32 skybox_intensity;
  u32 shadow_cascade_count;
  v3 shadow_cascade_splits;
  u32 shadow_filter;  // ShadowFilterQuality
  aabb shadow_fit_bounds;
  f32 shadow_fade_fraction, shadow_reach_fraction;
};

struct RendererMainLight {
  u32 valid;
  v3 direction;
  v3 color;
  f32 intensity;
};

// The main-light hook: answers an RGB tint for directional light 0.
typedef v3 (*RendererMainLightFn)(void* user, v3 direction, v3 color, f32 intensity);

// A named uniform block set by a feature (or added at start-up, then with a fallback copy).
struct RendererUniformBlock {
  u32 hash;
  u32 capacity;
  u32 owner;  // feature index, 0xFFFFFFFF for none
  void* data;
  void* fallback;
  char name[64];
};

void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count);
void renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* settings);
u32 renderer_set_exposure_ev100(RendererState* r, f32 ev100);
f32 renderer_get_exposure(RendererState* r);
// One view's parameters, built each frame for the main view and for each capture view.
struct RendererViewParams {
  i32 cell[3];
  v3 pos;
  v3 right, up, back;
  f32 extents[4];  // tangents: left, right, bottom, top
  mat4 view, jitter_proj, jittered_view_proj, proj, view_proj, inv_view_proj_rot;
  mat4 prev_view_proj;
  v3 prev_pos;
  f32 near_plane, far_plane;
  u32 render_width, render_height;
  u32 history_reset;
};
struct RendererViewHistory {
  u32 valid;
  i32 cell[3];
  mat4 view_proj;
  v3 pos;
};
struct RendererCaptureView {
  i32 cell[3];
  v3 pos;
  mat4 view, proj;
  f32 jitter[2];  // added to the x and y of the projection's third column
  f32 near_plane, far_plane;
  u32 render_width, render_height;
  u32 reset_history;
};
RendererViewParams* renderer_build_scene_params(RendererViewParams* out, const Camera* camera, const mat4* jitter_proj, u32 render_width,
                                                u32 render_height, u32 reset_history, RendererViewHistory* history);
RendererViewParams* renderer_build_scene_params_for_view(RendererViewParams* out, const RendererCaptureView* view,
                                                         RendererViewHistory* history);
// Eight corners: at d0 then d1, (right, top), (left, top), (left, bottom), (right, bottom).
void renderer_view_frustum_corners(const RendererViewParams* view, f32 d0, f32 d1, v3 out[8]);
// The frame's exposure and light constants (pre_exposure, light intensities, the main-light tint).
void renderer_update_exposure(RendererState* r);
RendererMainLight* renderer_main_light_info(RendererMainLight* out, RendererState* r);
RendererMainLight* renderer_main_light(RendererMainLight* out, RendererState* r);
void renderer_set_main_light_source(RendererState* r, u32 feature, RendererMainLightFn fn, void* user);
// The bytes of _SceneParams for view i (the base image, with the per-view record when several).
void renderer_scene_params_for_view(RendererState* r, u32 view, SceneParams* out);
GpuUniformRange renderer_upload_scene_params(RendererState* r);
u32 renderer_multiview_count(RendererState* r);
void* renderer_set_uniforms(RendererState* r, u32 feature, const char* name, const void* data, u32 length);
void* renderer_set_uniforms_entry(RendererState* r, u32 feature, const char* name, const void* data, u32 length);
void renderer_add_uniform_block(RendererState* r, const char* name, const void* data, u32 length);
RendererUniformBlock* renderer_uniform_block_for_pipeline(RendererState* r, u32 name_hash, u32 size);
// Feature inputs: the neutral blocks and storage names, the _QxLighting assembly and its binding.
void renderer_feature_inputs_init(RendererState* r);
void renderer_feature_inputs_gather(RendererState* r);
GpuUniformRange renderer_feature_inputs_binding(RendererState* r);
// The 1 × 1 neutral textures: four 2D (white, flat normal, black, magenta), five 2D-array and
// five 3D by default-texture code, and five cubes (a cube-kind property samples a cube).
void renderer_neutral_textures_create(RendererState* r);
// texture kind: 0 2D, 1 cube, 2 2D array, 3 3D; codes above 4 count as 1.
GpuTexture renderer_default_texture_for(RendererState* r, u32 kind, u32 code);
// Scene defaults of start-up: EV100 15, one white directional light, the dark blue ambient.
void renderer_scene_defaults(RendererState* r);
