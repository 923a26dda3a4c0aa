// The renderer's shared uniform blocks, byte-exact with the CPU records of rendering.h:
//   _SceneParams (880 bytes per view), with LightParams (152, padded to 160 inside the block),
//   DirectionalLight (32) and QxProjectionOverride (224);
//   _QxLighting (1360): the 14 feature input blocks at fixed offsets;
//   _QxWaterInput (192) and _QxProbes (6176), frame blocks of their own.
// std140 throughout: a scalar after a vec3 shares its 16 bytes, structs align to 16, matrices are
// column-major. Every block member carries its offset.
//
// _SceneParams is read as QX_SCENE. With QX_MULTIVIEW the block is an array of views indexed by
// gl_ViewIndex (the program enables GL_EXT_multiview itself); with QX_SCENE_VIEW_COUNT (no multiview) it is that array, read as qx_scene_views.views[i].
#ifndef QX_SCENE_GLSL
#define QX_SCENE_GLSL

#ifndef QX_SCENE_PARAMS_BINDING
#define QX_SCENE_PARAMS_BINDING 0
#endif
#ifndef QX_LIGHTING_BINDING
#define QX_LIGHTING_BINDING 1
#endif
#ifndef QX_WATER_INPUT_BINDING
#define QX_WATER_INPUT_BINDING 2
#endif
#ifndef QX_PROBES_BINDING
#define QX_PROBES_BINDING 3
#endif

struct DirectionalLight {
  vec3 direction;
  float _dl_pad0;
  vec3 color;       // linear
  float intensity;  // already × pre_exposure / pi
};

struct LightParams {
  DirectionalLight directional[4];
  vec3 ambient;
  float ambient_intensity;
  uint directional_count;
  uint _lp_pad0;
};

struct QxProjectionOverride {
  mat4 view_proj;
  mat4 view_proj_unjittered;
  mat4 prev_view_proj;
  vec4 band;
  vec4 remap;
};

// One view of _SceneParams (the array form; std140 gives the same offsets as the block form).
struct QxSceneView {
  mat4 view_proj;
  mat4 view;
  mat4 view_proj_unjittered;
  mat4 prev_view_proj;
  vec3 camera_pos;
  float time;
  uint scene_color_idx;
  uint scene_depth_idx;
  uint xform_count;
  uint bone_cur_base;
  uint bone_prev_base;
  uint bs_weights_cur_base;
  uint bs_weights_prev_base;
  float texture_lod_bias;
  float pre_exposure;
  uint render_width;
  uint render_height;
  float near_plane;
  float far_plane;
  uint sample_count;
  uint view_flags;
  uint view_mode;
  float prev_time;
  uint _st_pad0;
  uint _st_pad1;
  uint _st_pad2;
  vec4 lod_origin;
  mat4 inv_view_proj_rot;
  mat4 volume_view_proj_rot;
  LightParams lights;
  QxProjectionOverride projection_override;
};

#if defined(QX_MULTIVIEW) || defined(QX_SCENE_VIEW_COUNT)
#ifndef QX_SCENE_VIEW_COUNT
#define QX_SCENE_VIEW_COUNT 2
#endif
layout(std140, set = 1, binding = QX_SCENE_PARAMS_BINDING) uniform _SceneParams {
  layout(offset = 0) QxSceneView views[QX_SCENE_VIEW_COUNT];
} qx_scene_views;
#ifdef QX_MULTIVIEW
#define QX_SCENE qx_scene_views.views[gl_ViewIndex]
#endif
#else
layout(std140, set = 1, binding = QX_SCENE_PARAMS_BINDING) uniform _SceneParams {
  layout(offset = 0) mat4 view_proj;
  layout(offset = 64) mat4 view;
  layout(offset = 128) mat4 view_proj_unjittered;
  layout(offset = 192) mat4 prev_view_proj;
  layout(offset = 256) vec3 camera_pos;
  layout(offset = 268) float time;
  layout(offset = 272) uint scene_color_idx;
  layout(offset = 276) uint scene_depth_idx;
  layout(offset = 280) uint xform_count;
  layout(offset = 284) uint bone_cur_base;
  layout(offset = 288) uint bone_prev_base;
  layout(offset = 292) uint bs_weights_cur_base;
  layout(offset = 296) uint bs_weights_prev_base;
  layout(offset = 300) float texture_lod_bias;
  layout(offset = 304) float pre_exposure;
  layout(offset = 308) uint render_width;
  layout(offset = 312) uint render_height;
  layout(offset = 316) float near_plane;
  layout(offset = 320) float far_plane;
  layout(offset = 324) uint sample_count;
  layout(offset = 328) uint view_flags;
  layout(offset = 332) uint view_mode;
  layout(offset = 336) float prev_time;
  layout(offset = 340) uint _st_pad0;
  layout(offset = 344) uint _st_pad1;
  layout(offset = 348) uint _st_pad2;
  layout(offset = 352) vec4 lod_origin;
  layout(offset = 368) mat4 inv_view_proj_rot;
  layout(offset = 432) mat4 volume_view_proj_rot;
  layout(offset = 496) LightParams lights;
  layout(offset = 656) QxProjectionOverride projection_override;
} qx_scene;
#define QX_SCENE qx_scene
#endif

// The feature input blocks: their words belong to the features that fill them.
struct QxFogInput { uvec4 words[7]; };
struct QxAerialPerspective { uvec4 words[2]; };
struct QxClusters { uvec4 words[3]; };
struct QxDecals { uvec4 words[2]; };
struct QxAmbientInput { uvec4 words[2]; };
struct QxReflectionInput { uvec4 words[2]; };
struct QxClouds { uvec4 words[28]; };
struct QxShadowInput { uvec4 words[28]; };
struct QxCloudShadow { uvec4 words[3]; };
struct QxAoInput { uvec4 words[3]; };
struct QxBloomInput { uvec4 words[2]; };
struct QxExposureInput { uvec4 words[1]; };
struct QxLensFlareInput { uvec4 words[1]; };
struct QxGodRaysInput { uvec4 words[1]; };

layout(std140, set = 1, binding = QX_LIGHTING_BINDING) uniform _QxLighting {
  layout(offset = 0) QxFogInput _QxFogInput;
  layout(offset = 112) QxAerialPerspective _QxAerialPerspective;
  layout(offset = 144) QxClusters _QxClusters;
  layout(offset = 192) QxDecals _QxDecals;
  layout(offset = 224) QxAmbientInput _QxAmbientInput;
  layout(offset = 256) QxReflectionInput _QxReflectionInput;
  layout(offset = 288) QxClouds _QxClouds;
  layout(offset = 736) QxShadowInput _QxShadowInput;
  layout(offset = 1184) QxCloudShadow _QxCloudShadow;
  layout(offset = 1232) QxAoInput _QxAoInput;
  layout(offset = 1280) QxBloomInput _QxBloomInput;
  layout(offset = 1312) QxExposureInput _QxExposureInput;
  layout(offset = 1328) QxLensFlareInput _QxLensFlareInput;
  layout(offset = 1344) QxGodRaysInput _QxGodRaysInput;
} qx_lighting;

layout(std140, set = 1, binding = QX_WATER_INPUT_BINDING) uniform _QxWaterInput {
  layout(offset = 0) uvec4 words[12];
} qx_water_input;

layout(std140, set = 1, binding = QX_PROBES_BINDING) uniform _QxProbes {
  layout(offset = 0) uvec4 words[386];
} qx_probes;

#endif
