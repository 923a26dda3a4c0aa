// The local lights feature "qx_lights": point, spot and rect lights from RendererLocalLightDesc,
// clustered every frame, with the _QxClusters block and the _ClusterLights and _ClusterBitmask
// buffers published for forward shading.
#pragma once

#include "engine/rendering/features/lighting_cluster.h"
#include "engine/rendering/renderer_environment.h"

struct RendererState;

// The feature's user data. It starts with the operations record through which the renderer's
// local-light calls reach the feature (renderer_lighting.cpp).
struct LocalLightsFeature {
  const RendererLocalLightOps* ops;
  ClusterLightsGpu clusters;  // its allocator points at `allocator` below
  Allocator allocator;
  Arena* arena;
  u32 feature;
  GpuTexture ltc_mat, ltc_amp;
};

// The two LTC tables (local_lights_ltc.cpp): 64 x 64 texels of four half floats each.
static constexpr u32 LOCAL_LIGHTS_LTC_VALUES = 64 * 64 * 4;
extern const u16 k_ltc_mat_half[LOCAL_LIGHTS_LTC_VALUES];
extern const u16 k_ltc_amp_half[LOCAL_LIGHTS_LTC_VALUES];
// IEEE 754 binary16 to binary32 (subnormals, infinities and NaNs included).
f32 local_light_half_to_float(u16 h);
// A table as a 64 x 64 texture of four 32-bit floats per texel, converted in a temporary scope of
// `arena` (0 without a device).
GpuTexture ltc_table_texture_create(const u16* halves, Arena* arena);

// Adds the feature (renderer start-up, when max_lights is non-zero); 0 on failure.
u32 renderer_lights_add(RendererState* r, u32 max_lights);

// IEC 61966-2-1 decoding of one sRGB channel.
f32 local_light_srgb_to_linear(f32 c);
// A point or spot light's record (kind != 1); logs what it corrects on "features".
void local_light_build(ClusterLightRecord* out, const RendererLocalLightDesc* desc);
// A rect light's records; 0 (and the main record's radius 0: not drawn) when it cannot be built.
u32 local_light_build_rect(ClusterLightRecord* main, ClusterLightExtra* extra, const RendererLocalLightDesc* desc);

struct Camera;
// The camera of stereo view k (its matrices, position, planes and projection extents).
void local_lights_view_camera(const RendererState* r, const Camera* main, u32 k, Camera* out);

u64 local_lights_create(LocalLightsFeature* f, const RendererLocalLightDesc* desc);
void local_lights_set(LocalLightsFeature* f, u64 light, const RendererLocalLightDesc* desc);
void local_lights_destroy_light(LocalLightsFeature* f, u64 light);
