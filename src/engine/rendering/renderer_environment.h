// Lighting and environment features: local lights, decals, reflection probes, sky and fog.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Lighting and environment features: clustered local lights ("qx_lights"), decals ("qx_decals"),
// reflection probes ("qx_reflection_probes"), the sky ("qx_sky") and fog ("qx_fog"). Each is a
// renderer feature of that name whose user data starts with a pointer to its operations record
// below. Every call here does nothing, or answers 0, when the renderer (or null) has no such
// feature; a local light made without one is reported and dropped.

struct RendererLocalLightDesc {
  v3 position;
  f32 radius;
  v3 color;
  f32 intensity;
  v3 direction;
  f32 outer_angle, inner_angle;  // radians
  u32 kind;                      // 0 point or spot, 1 rect
  v3 up;
  f32 width, height;
  f32 barn_door_angle;  // radians
  f32 barn_door_length;
  u8 view_mask;  // the views that see the light; 0: every view
};

struct RendererDecalDesc {
  v3 position;
  f32 rotation[4];  // quaternion x, y, z, w
  v3 size;
  u64 albedo, normal, orm;  // texture asset handles
  f32 color[4];
  f32 emission_intensity, fade_upper, fade_lower, normal_fade, normal_strength;
  u8 layer_mask;
  u8 priority;   // higher draws first
  u8 view_mask;  // the views that see the decal; 0: every view
  u8 zero;
};

enum RendererReflectionProbeAmbient : u32 {
  RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT = 0,
  RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED = 1,
  RENDERER_REFLECTION_PROBE_AMBIENT_COLOR = 2,
};
enum RendererReflectionProbeUpdate : u32 {
  RENDERER_REFLECTION_PROBE_UPDATE_ONCE = 0,
  RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS = 1,
};

struct RendererReflectionProbeDesc {
  v3 position;
  v3 size;
  v3 origin_offset;
  f32 intensity;
  f32 fade;  // 0: fully on; a probe at 1 or more is left out of the block
  f32 blend_distance, max_distance;
  v3 projection_size;
  u32 box_projection, interior, enable_shadows;
  u32 ambient_mode;  // RendererReflectionProbeAmbient
  v3 ambient_color;
  f32 ambient_color_energy;
  u32 cull_mask;    // 0: every render list
  u32 update_mode;  // RendererReflectionProbeUpdate
  u32 locked;
  GpuTexture background_cube;  // drawn as the capture background instead of the environment
  f32 background_intensity;
};

// The submesh instances of one render list handed to the probes.
struct RendererCaptureList {
  const u64* handles;
  u32 count;
  u32 reserved;
};
static constexpr u32 RENDERER_CAPTURE_LIST_BITS = 32;

enum RendererFogMode : u32 { RENDERER_FOG_OFF = 0, RENDERER_FOG_LINEAR = 1, RENDERER_FOG_EXP = 2, RENDERER_FOG_EXP2 = 3 };

struct RendererFogDesc {
  u32 mode;  // RendererFogMode
  ColorF32 color;
  f32 density, start, end;
  u32 sky_unfogged;
};

struct RendererEnvironmentDesc {
  u64 asset;  // an HdrEnvironmentBlobAsset, or 0
  f32 intensity;
};

// Operations records, each taking the feature's user data first.
struct RendererLocalLightOps {
  u64 (*create)(void* feature, const RendererLocalLightDesc* desc);
  void (*set)(void* feature, u64 light, const RendererLocalLightDesc* desc);
  void (*destroy)(void* feature, u64 light);
};
struct RendererSkyOps {
  u64 (*environment_asset)(void* feature);
  void (*set_environment)(void* feature, AssetSystem* assets, const RendererEnvironmentDesc* env);
  u64 (*sky_material)(void* feature);
  void (*set_skybox_material)(void* feature, const u64* material);
};
struct RendererFogOps {
  void (*set_fog)(void* feature, const RendererFogDesc* desc);
};

// Local lights: the handle, or 0 (with an ERROR on "features") without the lights feature.
u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc);
void renderer_set_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc);
void renderer_destroy_local_light(RendererState* r, u64 light);
// Decals. Pending: 0 resident (the decal can be made), 1 textures still loading, 2 no decal
// feature, other values: it cannot be made. get: the description the decal holds, or null.
u32 renderer_decal_textures_pending(RendererState* r, const RendererDecalDesc* desc);
u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc);
void renderer_set_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc);
const RendererDecalDesc* renderer_get_decal(RendererState* r, u64 decal);
void renderer_decal_set_visible(RendererState* r, u64 decal, u32 visible);
void renderer_destroy_decal(RendererState* r, u64 decal);
// Reflection probes and the render lists they capture (bit 0..31; a later bit is refused with an
// ERROR on "features"): the probe feature's own calls (features/probes.cpp).
u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc);
void renderer_set_reflection_probe(RendererState* r, u64 probe, const RendererReflectionProbeDesc* desc);
void renderer_destroy_reflection_probe(RendererState* r, u64 probe);
void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const RendererCaptureList* list);
// Sky and fog.
u64 renderer_environment_asset(RendererState* r);
void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironmentDesc* env);
u64 renderer_sky_material(RendererState* r);
// material: the skybox material, or null / a pointer to 0 to clear it.
void renderer_set_skybox_material(RendererState* r, const u64* material);
void renderer_set_fog(RendererState* r, const RendererFogDesc* desc);
