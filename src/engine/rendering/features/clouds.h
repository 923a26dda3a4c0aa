// The volumetric clouds "qx_clouds": up to four cloud layers over the scene. This module holds the
// layers and their defaults, the 448-byte _QxClouds block (per-layer lanes, the empty altitude
// intervals between the layers, the bounds, the sun and repeats), the cloud shadow map's snapped
// centre, the sixteen-frame sub-pixel order of the quarter-resolution march, the shadow cascades'
// splits, the sun's illuminance at the clouds and the march switch per quality level; the noise set
// and the shadow map on the GPU; at HIGH and ULTRA the quarter-resolution march, its sixteen-frame
// reconstruction and the shadow cascades along the sun (the atmosphere's sky lays the resolved
// clouds over itself).
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;
struct SkyAtmosphereParams;

struct CloudDensityProfile {
  f32 exp_term, exponent, linear_term, constant_term;
};

// CloudLayerParams, 52 bytes.
struct CloudLayerParams {
  f32 altitude;  // metres above ground_height
  f32 height;    // thickness; a layer of height <= 0 is absent
  f32 density_scale, shape_amount, shape_detail_amount, weather_exponent, shape_altering_bias, coverage_filter_width;
  CloudDensityProfile density_profile;
  u32 shadow;
};
static_assert(sizeof(CloudLayerParams) == 52, "CloudLayerParams");

// CloudsParams, 304 bytes.
struct CloudsParams {
  CloudLayerParams layers[4];
  f32 coverage;
  f32 scattering_coefficient;
  f32 absorption_coefficient;
  f32 weather_tile_size;
  f32 wind[2];
  f32 shape_tile_size;
  f32 shape_detail_tile_size;
  f32 turbulence_tiles;
  f32 turbulence_displacement;
  f32 scatter_anisotropy[3];
  f32 sky_light_scale;
  f32 ground_bounce_scale;
  u32 multi_scattering_octaves;
  f32 powder_scale;
  f32 powder_exponent;
  f32 shadow_far;
  f32 ground_height;
  f32 ambient_overcast[4];
};
static_assert(sizeof(CloudsParams) == 304, "CloudsParams");

// `_QxClouds`, 448 bytes.
struct CloudsBlock {
  f32 min_layer_heights[4], max_layer_heights[4];
  f32 density_scales[4], shape_amounts[4], shape_detail_amounts[4], weather_exponents[4];
  f32 shape_altering_biases[4], coverage_filter_widths[4];
  f32 profile_exp_terms[4], profile_exponents[4], profile_linear_terms[4], profile_constant_terms[4];
  f32 shadow_layer_mask[4];
  f32 min_interval_heights[4], max_interval_heights[4];
  f32 scatter_anisotropy[3], zero0;
  f32 sun_direction[3], bottom_radius;
  f32 camera[3], coverage;
  f32 sun_illuminance[3], scattering_coefficient;
  f32 shape_repeat[3], absorption_coefficient;
  f32 shape_offset[3], turbulence_displacement;
  f32 shape_detail_repeat[3], min_height;
  f32 shape_detail_offset[3], max_height;
  f32 weather_repeat[2], weather_offset[2];
  f32 turbulence_repeat[2], sky_light_scale;
  u32 mode;  // 1 shadow map only, 2 marching
  u32 weather_idx, shadow_idx, shape_idx, shape_detail_idx;
  f32 pixel_angle, weather_texels, ground_bounce_scale;
  u32 multi_scattering_octaves;
  u32 color_idx, lit_apply, pad0, pad1;
};
static_assert(sizeof(CloudsBlock) == 448, "_QxClouds");

// What a frame gives the block.
struct CloudsFrameInput {
  f32 sun_direction[3];  // toward the sun
  f32 sun_illuminance[3];
  f32 camera[3];         // world metres
  f32 bottom_radius_m;
  f32 time;
  u32 marching;
  f32 pixel_angle;
};

// The noise set on the GPU, generated once: the base shape (3D 128^3 RGBA8), its detail (3D 32^3),
// the weather map (512^2 RGBA8, 10 levels), the turbulence (128^2 RGBA8), and the top-down cloud
// shadow map (512^2 RGBA16F: R the transmittance toward the sun, G the optical depth), with the six
// programs in the order generate shape, detail, weather, turbulence, weather level, shadow.
enum : u32 {
  CLOUDS_PROGRAM_SHAPE,
  CLOUDS_PROGRAM_DETAIL,
  CLOUDS_PROGRAM_WEATHER,
  CLOUDS_PROGRAM_TURBULENCE,
  CLOUDS_PROGRAM_WEATHER_MIP,
  CLOUDS_PROGRAM_SHADOW,
  CLOUDS_PROGRAM_COUNT
};
static constexpr u32 CLOUDS_SHAPE_SIZE = 128, CLOUDS_DETAIL_SIZE = 32, CLOUDS_WEATHER_SIZE = 512, CLOUDS_WEATHER_LEVELS = 10;
static constexpr u32 CLOUDS_TURBULENCE_SIZE = 128, CLOUDS_SHADOW_SIZE = 512, CLOUDS_SHADOW_STEPS = 32;
static constexpr f32 CLOUDS_SHADOW_EXTENT = 8192.0f;
struct CloudNoise {
  GpuTexture shape, shape_detail, weather, turbulence, shadow;
  GpuComputePipeline programs[CLOUDS_PROGRAM_COUNT];
  u32 generated;
  u32 shadow_dispatches;
};

// `_CloudsShadowParams`, 480 bytes: the block, the map's centre (world x, z), its half extent, size,
// the volumetric switch and the height steps.
struct CloudsShadowParams {
  CloudsBlock block;
  f32 center[2];
  f32 extent;
  u32 size, volumetric, steps, pad0, pad1;
};
static_assert(sizeof(CloudsShadowParams) == 480, "_CloudsShadowParams");

// `_QxCloudShadow`, 48 bytes: the sun direction, enabled, the map's centre, 1 / 8192, its
// descriptor index and the cloud band's bounds.
struct CloudShadowBlock {
  f32 sun_direction[3];
  u32 enabled;
  f32 center[2];
  f32 inv_extent;
  u32 tex_idx;
  f32 min_height, max_height;
  u32 pad[2];
};
static_assert(sizeof(CloudShadowBlock) == 48, "_QxCloudShadow");

// The march's settings per quality (the HIGH and ULTRA columns).
struct CloudMarchTier {
  u32 max_iterations;
  f32 min_step, max_step, max_ray_distance, perspective_step_scale;
  f32 min_density, min_extinction, min_transmittance;
  u32 iterations_to_sun, iterations_to_ground;
  f32 min_secondary_step, secondary_step_scale;
  u32 shadow_cascades, cascade_shadow_size, cascade_shadow_max_iterations;
  f32 cascade_shadow_min_step, cascade_shadow_max_step;
  u32 volumetric_shadow_map;
};
// The tier of a quality level: ULTRA's column for ULTRA, HIGH's otherwise.
void clouds_march_tier(u32 quality, CloudMarchTier* out);

// `_CloudsMarchParams`, 1024 bytes: the block, the camera's rotation-only inverse view-projection
// (camera-relative rays and the depth's distance), last frame's view-projection (world), the
// cascades, the lights, the sizes and the tier's march values; then the camera's world position.
struct CloudsMarchParams {
  CloudsBlock clouds;
  f32 inv_view_proj_rot[16];
  f32 prev_view_proj[16];
  f32 light_view_proj[3][16];
  f32 cascade_splits[4];
  f32 camera_forward[3], depth_a;  // depth_a, depth_b: the near and far planes
  f32 flat_ambient[3], depth_b;
  f32 sh_scale[3];
  u32 cascade_count;
  f32 aerial_sun[3], aerial_km_per_slice;
  u32 full_size[2], sub_pixel[2];
  u32 max_iterations;
  f32 min_step, max_step, max_ray_distance;
  f32 step_scale, min_density, min_extinction, min_transmittance;
  u32 iterations_to_sun, iterations_to_ground;
  f32 min_secondary_step, secondary_step_scale;
  f32 powder_scale, powder_exponent, shadow_top, max_shadow_filter;
  u32 has_depth, frame;
  f32 aerial_slices, pad0;
  f32 ambient_overcast[4];
  f32 camera_world[4];
  u32 pad[12];
};
static_assert(sizeof(CloudsMarchParams) == 1024, "_CloudsMarchParams");

enum : u32 { CLOUDS_MARCH_PROGRAM_MARCH, CLOUDS_MARCH_PROGRAM_BSM, CLOUDS_MARCH_PROGRAM_RESOLVE, CLOUDS_MARCH_PROGRAM_COUNT };

// The march state: quarter-size colour (light, transmittance) and depth-velocity, the full-size
// resolved image and its history, the cascade shadow atlas, all RGBA16F; 0 x 0 when not marching.
struct CloudMarch {
  u32 width, height;
  GpuTexture quarter_color, quarter_depth_velocity, resolved, history, cascades;
  CloudMarchTier tier;
  GpuComputePipeline programs[CLOUDS_MARCH_PROGRAM_COUNT];
  GpuRenderTarget fallback_depth;
  GpuBuffer zero_sh;
  u32 frame;
  u32 history_valid;
  u32 cascade_count;
  f32 cascade_view_proj[3][16];
  f32 cascade_inv_view_proj[3][16];
  f32 cascade_splits[4];
  u32 marches;
  u32 bsm_dispatches;
  u8 bsm_last[688];  // the parameters the atlas holds (a frame with the same ones records nothing)
};

// Fills the tier's march values, the sizes and this frame's sub-pixel into the parameters.
void clouds_march_params_fill(const CloudMarch* m, const CloudsParams* p, CloudsMarchParams* out);
// Resets the march state to w x h with the tier (0 x 0 drops the textures); the programs, the
// fallback depth and the zero SH buffer are made on the first non-zero size. Answers whether the
// textures changed (the history is then invalid).
bool clouds_march_resize(CloudMarch* m, u32 w, u32 h, const CloudMarchTier* tier);
bool clouds_march_ready(const CloudMarch* m, const CloudNoise* n);
// Records the quarter-size march and the resolve (history_valid as given), copies the resolved
// image into the history and advances the frame; `depth` null: the fallback depth. Answers
// whether it ran.
bool clouds_march_record(CloudMarch* m, const CloudNoise* n, CloudsMarchParams* params, GpuTexture depth, u32 history_valid);
void clouds_march_destroy(CloudMarch* m);
// The shadow cascades of the clouds along the sun (toward the sun): near = max(near_plane, 0.01),
// far = max(shadow_far, 2 near), split i of the tier's count by clouds_cascade_split; each slice of
// the camera's view (camera-relative rays through inv_view_proj_rot, from `camera` in world
// metres) bounded by a sphere whose centre snaps to the cascade's texel grid in light space; an
// orthographic light view-projection (world to x, y in -1..1, depth 0 at the sun's side above
// the band's top at world height top_y, 1 behind the sphere). Fills the march state's matrices,
// their inverses and splits (far end of each cascade).
void clouds_bsm_cascades(CloudMarch* m, const f32 sun[3], const f32 camera[3], const f32 inv_view_proj_rot[16], f32 near_plane,
                         f32 shadow_far, f32 top_y);
// `_CloudsBsmParams`, 688 bytes: the block, the cascades' inverse light view-projections, the
// count, the cascade size, the shadow band (heights above the ground), the march limits, then the
// camera's world position.
struct CloudsBsmParams {
  CloudsBlock clouds;
  f32 inv_light_view_proj[3][16];
  u32 cascade_count, size;
  f32 shadow_top, shadow_bottom;
  u32 max_iterations;
  f32 min_step, max_step, tail_scale;
  f32 camera_world[4];
};
static_assert(sizeof(CloudsBsmParams) == 688, "_CloudsBsmParams");
// The lowest bottom and highest top of the present layers that cast shadow ((0, 0) without any).
void clouds_shadow_band(const CloudsBlock* block, f32* bottom, f32* top);
// Records the cascades' optical depths into the atlas once the noise and the program are ready,
// unless the atlas already holds them for the same parameters; answers whether the atlas holds
// them.
bool clouds_bsm_record(CloudMarch* m, const CloudNoise* n, const CloudsBlock* block, const f32 camera[3]);
// The march's light and transmittance along one ray on the CPU for layers whose density depends on
// height only (shape and detail amounts 0; the weather's coverage read by `weather_r`), with the
// same steps: dir a unit world direction; out rgb light, a transmittance.
void clouds_march_ray_cpu(const CloudsMarchParams* p, const f64 dir[3], f64 (*weather_r)(void* user, f64 u, f64 v), void* user,
                          f64 out[4]);

struct CloudsFeature {
  CloudsParams params;
  Allocator allocator;
  u32 feature;
  u32 enabled;
  u32 quality;
  u32 marching;  // HIGH or ULTRA
  f32 shadow_center[2];
  u32 frame;
  CloudsBlock block;
  CloudNoise noise;
  CloudMarch march;
  GpuComputePipeline required[(u32)CLOUDS_PROGRAM_COUNT + (u32)CLOUDS_MARCH_PROGRAM_COUNT];  // the renderer keeps the pointer
};

void clouds_params_default(CloudsParams* out);
// The lowest bottom and highest top of the present layers ((0, 0) without any).
void clouds_layer_bounds(const CloudsParams* p, f32* min_height, f32* max_height);
// The empty altitude intervals between the present layers (sorted, overlaps merged): up to three,
// lower bounds in lo and upper bounds in hi, zeros past the last; answers their count.
u32 clouds_layer_intervals(const CloudsParams* p, f32 lo[4], f32 hi[4]);
CloudsBlock clouds_params_build(const CloudsParams* p, const CloudsFrameInput* in);
// The shadow map's centre for a camera: x and z snapped down to multiples of 16384 / size metres.
void clouds_shadow_center(f32 camera_x, f32 camera_z, u32 size, f32 out[2]);
// The march's sub-pixel inside each 4 x 4 block for frame f.
void clouds_sub_pixel(u32 frame, u32* x, u32* y);
// Split i of n of the shadow cascades between near and far (0.6 logarithmic, 0.4 uniform).
f32 clouds_cascade_split(f32 near_plane, f32 far_plane, u32 i, u32 n);
// The sun's illuminance at the clouds' mid altitude: light colour x intensity x exposure x the
// atmosphere's transmittance and sun-disk visibility there (sun_y: the sun's zenith cosine).
void clouds_sun_illuminance(const SkyAtmosphereParams* atmosphere, const f32 color[3], f32 intensity, f32 exposure,
                            f32 mid_altitude_m, f32 sun_y, f32 out[3]);

// Makes the textures and the programs (compiled asynchronously); false when any is missing.
bool clouds_noise_init(CloudNoise* n);
// Once every program and texture is ready records the generation (shape, detail, turbulence,
// weather level 0 and its nine levels) and answers true; does nothing once generated.
bool clouds_generate_noise(CloudNoise* n);
// Records the shadow map for the block around `center` once the noise exists and the program is
// ready; answers whether it ran.
bool clouds_update_shadow(CloudNoise* n, const CloudsBlock* block, const f32 center[2], u32 volumetric);
void clouds_noise_destroy(CloudNoise* n);
// The shadow block for the block's sun and bounds, the map's centre and descriptor index (`present`
// 0: all zero, no cloud shadow).
CloudShadowBlock clouds_shadow_block(const CloudsBlock* block, const f32 center[2], u32 tex_idx, u32 present);
// The optical depth the shadow map holds at a ground point (world x, z) for the non-volumetric map,
// with the weather map's coverage read by `weather_r` (world x, z -> R): the same height steps.
f64 clouds_shadow_depth_cpu(const CloudsBlock* block, f32 x, f32 z, u32 steps, f64 (*weather_r)(void* user, f64 u, f64 v), void* user);

// Added by renderer start-up (null params or a weather tile size <= 0: the defaults).
u32 renderer_clouds_add(RendererState* r, const Allocator* allocator, const CloudsParams* params);
CloudsFeature* renderer_clouds_feature(RendererState* r);
void clouds_quality_changed(RendererState* r, u32 quality, void* user);
