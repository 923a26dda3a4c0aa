// The clouds' layers, block, shadow-map centre, march order and cascades, and the feature's
// registration and per-frame blocks.
#include "engine/rendering/features/clouds.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

static constexpr const char* k_clouds = "qx_clouds";
static constexpr u32 k_shadow_size = 512;

void clouds_params_default(CloudsParams* p) {
  memset(p, 0, sizeof(*p));
  struct Row {
    f32 altitude, height, density, shape, detail, filter;
    u32 shadow;
  };
  const Row rows[4] = {{750, 650, 0.2f, 1.0f, 1.0f, 0.6f, 1},
                       {1000, 1200, 0.2f, 1.0f, 1.0f, 0.6f, 1},
                       {7500, 500, 0.003f, 0.4f, 0.0f, 0.5f, 0},
                       {0, 0, 0.2f, 1.0f, 1.0f, 0.6f, 0}};
  for (u32 i = 0; i < 4; i++) {
    CloudLayerParams& l = p->layers[i];
    l.altitude = rows[i].altitude, l.height = rows[i].height;
    l.density_scale = rows[i].density, l.shape_amount = rows[i].shape, l.shape_detail_amount = rows[i].detail;
    l.weather_exponent = 1.0f, l.shape_altering_bias = 0.35f, l.coverage_filter_width = rows[i].filter;
    l.density_profile = {0.0f, 0.0f, 0.75f, 0.25f};
    l.shadow = rows[i].shadow;
  }
  p->coverage = 0.3f;
  p->scattering_coefficient = 1.0f;
  p->weather_tile_size = 100000.0f;
  p->shape_tile_size = 3333.333f;
  p->shape_detail_tile_size = 166.6667f;
  p->turbulence_tiles = 20.0f;
  p->turbulence_displacement = 350.0f;
  p->scatter_anisotropy[0] = 0.7f, p->scatter_anisotropy[1] = -0.2f, p->scatter_anisotropy[2] = 0.5f;
  p->sky_light_scale = 1.0f;
  p->ground_bounce_scale = 1.0f;
  p->multi_scattering_octaves = 8;
  p->powder_scale = 0.8f;
  p->powder_exponent = 150.0f;
  p->shadow_far = 50000.0f;
}

static bool layer_present(const CloudLayerParams& l) { return l.height > 0.0f; }

void clouds_layer_bounds(const CloudsParams* p, f32* lo, f32* hi) {
  bool any = false;
  *lo = *hi = 0.0f;
  for (const CloudLayerParams& l : p->layers) {
    if (!layer_present(l)) continue;
    const f32 a = l.altitude, b = l.altitude + l.height;
    *lo = any ? fminf(*lo, a) : a;
    *hi = any ? fmaxf(*hi, b) : b;
    any = true;
  }
}

u32 clouds_layer_intervals(const CloudsParams* p, f32 lo[4], f32 hi[4]) {
  f32 a[4], b[4];
  u32 n = 0;
  for (const CloudLayerParams& l : p->layers)
    if (layer_present(l)) a[n] = l.altitude, b[n] = l.altitude + l.height, n++;
  for (u32 i = 1; i < n; i++)  // insertion sort by bottom
    for (u32 j = i; j > 0 && a[j] < a[j - 1]; j--) {
      f32 t = a[j]; a[j] = a[j - 1]; a[j - 1] = t;
      t = b[j]; b[j] = b[j - 1]; b[j - 1] = t;
    }
  u32 count = 0;
  for (u32 i = 0; i < 4; i++) lo[i] = hi[i] = 0.0f;
  if (!n) return 0;
  f32 top = b[0];
  for (u32 i = 1; i < n; i++) {
    if (a[i] > top) lo[count] = top, hi[count] = a[i], count++;
    top = fmaxf(top, b[i]);
  }
  return count;
}

CloudsBlock clouds_params_build(const CloudsParams* p, const CloudsFrameInput* in) {
  CloudsBlock b = {};
  for (u32 i = 0; i < 4; i++) {
    const CloudLayerParams& l = p->layers[i];
    const bool on = layer_present(l);
    b.min_layer_heights[i] = l.altitude;
    b.max_layer_heights[i] = l.altitude + l.height;
    b.density_scales[i] = on ? l.density_scale : 0.0f;
    b.shape_amounts[i] = l.shape_amount;
    b.shape_detail_amounts[i] = l.shape_detail_amount;
    b.weather_exponents[i] = l.weather_exponent;
    b.shape_altering_biases[i] = l.shape_altering_bias;
    b.coverage_filter_widths[i] = l.coverage_filter_width;
    b.profile_exp_terms[i] = l.density_profile.exp_term;
    b.profile_exponents[i] = l.density_profile.exponent;
    b.profile_linear_terms[i] = l.density_profile.linear_term;
    b.profile_constant_terms[i] = l.density_profile.constant_term;
    b.shadow_layer_mask[i] = on && l.shadow ? 1.0f : 0.0f;
  }
  clouds_layer_intervals(p, b.min_interval_heights, b.max_interval_heights);
  for (u32 i = 0; i < 3; i++) {
    b.scatter_anisotropy[i] = p->scatter_anisotropy[i];
    b.sun_direction[i] = in->sun_direction[i];
    b.sun_illuminance[i] = in->sun_illuminance[i];
    b.shape_repeat[i] = 1.0f / p->shape_tile_size;
    b.shape_detail_repeat[i] = 1.0f / p->shape_detail_tile_size;
  }
  b.bottom_radius = in->bottom_radius_m;
  b.camera[0] = in->camera[0];
  b.camera[1] = fmaxf(in->camera[1] - p->ground_height, 1.0f) + in->bottom_radius_m;
  b.camera[2] = in->camera[2];
  b.coverage = p->coverage;
  b.scattering_coefficient = p->scattering_coefficient;
  b.absorption_coefficient = p->absorption_coefficient;
  b.turbulence_displacement = p->turbulence_displacement;
  clouds_layer_bounds(p, &b.min_height, &b.max_height);
  b.weather_repeat[0] = b.weather_repeat[1] = 1.0f / p->weather_tile_size;
  b.weather_offset[0] = -p->wind[0] * in->time / p->weather_tile_size;
  b.weather_offset[1] = -p->wind[1] * in->time / p->weather_tile_size;
  b.turbulence_repeat[0] = b.turbulence_repeat[1] = p->turbulence_tiles;
  b.sky_light_scale = p->sky_light_scale;
  b.mode = in->marching ? 2u : 1u;
  b.pixel_angle = in->pixel_angle;
  b.weather_texels = 512.0f;
  b.ground_bounce_scale = p->ground_bounce_scale;
  b.multi_scattering_octaves = p->multi_scattering_octaves;
  return b;
}

void clouds_shadow_center(f32 x, f32 z, u32 size, f32 out[2]) {
  const f32 cell = 16384.0f / (f32)(size ? size : k_shadow_size);
  out[0] = floorf(x / cell) * cell;
  out[1] = floorf(z / cell) * cell;
}

void clouds_sub_pixel(u32 f, u32* x, u32* y) {
  const u32 a = 2 * (f & 1) + ((f >> 2) & 1);
  *x = a ^ (2 * ((f >> 1) & 1) + ((f >> 3) & 1));
  *y = a;
}

f32 clouds_cascade_split(f32 near_plane, f32 far_plane, u32 i, u32 n) {
  const f32 t = (f32)i / (f32)(n ? n : 1);
  return 0.6f * (near_plane * powf(far_plane / near_plane, t)) + 0.4f * (near_plane + (far_plane - near_plane) * t);
}

void clouds_sun_illuminance(const SkyAtmosphereParams* a, const f32 color[3], f32 intensity, f32 exposure, f32 mid_altitude_m,
                            f32 sun_y, f32 out[3]) {
  const f32 r = a->bottom_radius_km + fmaxf(mid_altitude_m * 0.001f, 0.001f);
  f32 t[3];
  atmosphere_transmittance_cpu(a, r, sun_y, 40, t);
  const f32 v = atmosphere_sun_disk_visibility(a, r, sun_y);
  for (u32 i = 0; i < 3; i++) out[i] = color[i] * intensity * exposure * t[i] * v;
}

// ---- the feature ------------------------------------------------------------------------------------

CloudsFeature* renderer_clouds_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_clouds) : 0;
  return h ? (CloudsFeature*)renderer_feature_user_data(r, h) : nullptr;
}

void clouds_quality_changed(RendererState*, u32 quality, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  f->quality = quality;
  f->marching = quality == RENDERER_QUALITY_HIGH || quality == RENDERER_QUALITY_ULTRA ? 1u : 0u;
}

// Once a frame before the shadows: the sun, the bounds, the shadow map's centre and the blocks.
static void clouds_record_frame(RendererState* r, const RendererRecordContext* ctx, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  if (!ctx->camera) return;
  RendererMainLight light;
  renderer_main_light_info(&light, r);
  CloudsFrameInput in = {};
  in.sun_direction[1] = -1.0f;
  f32 color[3] = {0, 0, 0};
  f32 intensity = 0.0f;
  if (light.valid) {
    const v3 d = light.direction;
    const f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    if (len > 0.0f) in.sun_direction[0] = -d.x / len, in.sun_direction[1] = -d.y / len, in.sun_direction[2] = -d.z / len;
    color[0] = light.color.x, color[1] = light.color.y, color[2] = light.color.z;
    intensity = light.intensity;
  }
  SkyAtmosphereParams defaults;
  const AtmosphereFeature* atm = renderer_atmosphere_feature(r);
  if (!atm) sky_atmosphere_params_default(&defaults);
  const SkyAtmosphereParams* ap = atm ? &atm->params : &defaults;
  in.bottom_radius_m = ap->bottom_radius_km * 1000.0f;
  f32 lo, hi;
  clouds_layer_bounds(&f->params, &lo, &hi);
  if (atm) {
    clouds_sun_illuminance(ap, color, intensity, renderer_get_exposure(r), 0.5f * (lo + hi), light.valid ? in.sun_direction[1] : 0.0f,
                           in.sun_illuminance);
  } else {
    RendererMainLight lit;
    renderer_main_light(&lit, r);
    in.sun_illuminance[0] = lit.color.x * lit.intensity, in.sun_illuminance[1] = lit.color.y * lit.intensity;
    in.sun_illuminance[2] = lit.color.z * lit.intensity;
  }
  in.camera[0] = ctx->camera->pos.x, in.camera[1] = ctx->camera->pos.y, in.camera[2] = ctx->camera->pos.z;
  in.time = ctx->time;
  in.marching = 0;  // the march's textures and programs are not made here: the shadow-map mode
  f->block = clouds_params_build(&f->params, &in);
  clouds_shadow_center(in.camera[0], in.camera[2], k_shadow_size, f->shadow_center);
  renderer_set_uniforms(r, f->feature, "_QxClouds", &f->block, sizeof(f->block));
}

static int clouds_is_active(void* user) { return ((CloudsFeature*)user)->enabled ? 1 : 0; }

static void clouds_destroy(RendererState*, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

u32 renderer_clouds_add(RendererState* r, const Allocator* allocator, const CloudsParams* params) {
  CloudsFeature* f = (CloudsFeature*)allocator->alloc(allocator->ctx, sizeof(CloudsFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  if (params && params->weather_tile_size > 0.0f) f->params = *params;
  else clouds_params_default(&f->params);
  f->enabled = 1;
  RendererFeatureDesc fd = {};
  fd.name = k_clouds;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_BEFORE_SHADOWS] = clouds_record_frame;
  fd.destroy = clouds_destroy;
  fd.quality_changed = clouds_quality_changed;
  fd.ready = clouds_is_active;
  fd.outputs[0] = {"qx_clouds", 0, 3};
  fd.outputs[1] = {"qx_cloud_shadow", 0, 1};
  fd.order = -999998;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    allocator->free(allocator->ctx, f);
    return 0;
  }
  f->feature = h;
  if (r->quality_level < RENDERER_QUALITY_COUNT) clouds_quality_changed(r, r->quality_level, f);
  return h;
}
