// The clouds' layers, block, shadow-map centre, march order and cascades, and the feature's
// registration and per-frame blocks.
#include "engine/rendering/features/clouds.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Describes the cloud layers, prepares their GPU data and drives the passes that shadow and draw
// them. clouds_record_frame runs before the shadows: it builds the block from parameters, sun and
// camera, generates the noise once and updates the shadow map. clouds_record_march then uses that
// block after the depth prepass, drawing the shadow cascades, marching at quarter size and
// resolving to full size over the history. CloudNoise and CloudMarch hold the textures and
// counters, and clouds_configure refits the march when quality or render size changes.
// clouds_shadow_depth_cpu and clouds_march_ray_cpu do such sums in doubles on the CPU.
static constexpr const char* k_clouds = "qx_clouds";
static constexpr u32 k_shadow_size = 512;

// Starts from zeros, so wind, ground height, absorption and anything else not set below stay 0.
// The layers span 750 to 1400 m, 1000 to 2200 m and 7500 to 8000 m; the fourth has no height and
// is therefore absent, though its other values are ready for use.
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

// A layer is switched off by giving it no height, so the rest of the code needs no separate flag.
static bool layer_present(const CloudLayerParams& l) { return l.height > 0.0f; }

// Finds the lowest bottom and highest top of the present layers, 750 and 8000 for the defaults.
// The flag lets the first layer set both ends; starting a minimum from 0 would pin the bottom to
// the ground. Without layers both are 0.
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

// Finds the empty height ranges between layers, which a march can jump over. For the defaults the
// first two layers overlap and merge into 750 to 2200, leaving one gap from 2200 to 7500. Four
// layers can leave at most three gaps, and unused slots keep lo equal to hi, which readers take as
// empty.
u32 clouds_layer_intervals(const CloudsParams* p, f32 lo[4], f32 hi[4]) {
  f32 a[4], b[4];
  u32 n = 0;
  for (const CloudLayerParams& l : p->layers)
    if (layer_present(l)) a[n] = l.altitude, b[n] = l.altitude + l.height, n++;
  for (u32 i = 1; i < n; i++)  // insertion sort by bottom
    for (u32 j = i; j > 0 && a[j] < a[j - 1]; j--) {
      // Bottom and top are swapped together so each pair still describes one layer.
      f32 t = a[j]; a[j] = a[j - 1]; a[j - 1] = t;
      t = b[j]; b[j] = b[j - 1]; b[j - 1] = t;
    }
  u32 count = 0;
  for (u32 i = 0; i < 4; i++) lo[i] = hi[i] = 0.0f;
  if (!n) return 0;
  // The highest top so far, not the previous layer's top: a tall low layer may reach past the ones
  // that start above it.
  f32 top = b[0];
  for (u32 i = 1; i < n; i++) {
    // The comparison is strict, so layers that just touch leave no zero-height gap.
    if (a[i] > top) lo[count] = top, hi[count] = a[i], count++;
    top = fmaxf(top, b[i]);
  }
  return count;
}

// Flattens the four layers into per-field arrays and adds the frame's sun, camera and wind. The
// tile sizes are divisors and must not be zero. The texture indices are left at 0 for the caller
// to fill.
CloudsBlock clouds_params_build(const CloudsParams* p, const CloudsFrameInput* in) {
  CloudsBlock b = {};
  for (u32 i = 0; i < 4; i++) {
    const CloudLayerParams& l = p->layers[i];
    const bool on = layer_present(l);
    b.min_layer_heights[i] = l.altitude;
    b.max_layer_heights[i] = l.altitude + l.height;
    // An absent layer gets zero density, which the density loops test to skip it, so its heights
    // and profile need no cleaning.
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
  // Turns the world height into a distance from the planet's centre, at least one metre above the
  // ground sphere. With ground_height 20 and a radius of 6360000 m, a camera at y = 100 gets
  // 6360080. The horizontal axes stay in world space.
  b.camera[1] = fmaxf(in->camera[1] - p->ground_height, 1.0f) + in->bottom_radius_m;
  b.camera[2] = in->camera[2];
  b.coverage = p->coverage;
  b.scattering_coefficient = p->scattering_coefficient;
  b.absorption_coefficient = p->absorption_coefficient;
  b.turbulence_displacement = p->turbulence_displacement;
  clouds_layer_bounds(p, &b.min_height, &b.max_height);
  b.weather_repeat[0] = b.weather_repeat[1] = 1.0f / p->weather_tile_size;
  // The offset runs against the wind so that the pattern drifts with it: 10 m/s for 100 s over a
  // 100000 m tile gives -0.01, and a point then shows what lay 1000 m upwind.
  b.weather_offset[0] = -p->wind[0] * in->time / p->weather_tile_size;
  b.weather_offset[1] = -p->wind[1] * in->time / p->weather_tile_size;
  b.turbulence_repeat[0] = b.turbulence_repeat[1] = p->turbulence_tiles;
  b.sky_light_scale = p->sky_light_scale;
  // clouds_record_march does its work only for mode 2.
  b.mode = in->marching ? 2u : 1u;
  b.pixel_angle = in->pixel_angle;
  b.weather_texels = 512.0f;
  b.ground_bounce_scale = p->ground_bounce_scale;
  b.multi_scattering_octaves = p->multi_scattering_octaves;
  return b;
}

// Snaps the map's centre to whole texels, so its samples stay at fixed world places while the
// camera moves and the shadows do not shimmer. With 512 texels a cell is 32 units: x = 100 gives
// 96. floorf rounds downwards for negatives too, so -10 gives -32 and the grid has no double cell
// at zero.
void clouds_shadow_center(f32 x, f32 z, u32 size, f32 out[2]) {
  const f32 cell = 16384.0f / (f32)(size ? size : k_shadow_size);
  out[0] = floorf(x / cell) * cell;
  out[1] = floorf(z / cell) * cell;
}

// Mixes the low four bits of the frame number into a position in a 4 x 4 block. Frames 0 to 3 give
// (0, 0), (2, 2), (2, 0) and (0, 2), so early samples are spread out, and 16 frames visit each
// position once before the order repeats.
void clouds_sub_pixel(u32 f, u32* x, u32* y) {
  const u32 a = 2 * (f & 1) + ((f >> 2) & 1);
  *x = a ^ (2 * ((f >> 1) & 1) + ((f >> 3) & 1));
  *y = a;
}

// Blends a logarithmic split, weighted 0.6, with an even one, weighted 0.4. From 1 to 1000 in
// three parts the first split is 0.6 * 10 + 0.4 * 334 = 139.6. Index 0 gives the near plane and
// index n the far plane. near_plane must be above 0 because it divides.
f32 clouds_cascade_split(f32 near_plane, f32 far_plane, u32 i, u32 n) {
  const f32 t = (f32)i / (f32)(n ? n : 1);
  return 0.6f * (near_plane * powf(far_plane / near_plane, t)) + 0.4f * (near_plane + (far_plane - near_plane) * t);
}

void clouds_sun_illuminance(const SkyAtmosphereParams* a, const f32 color[3], f32 intensity, f32 exposure, f32 mid_altitude_m,
                            f32 sun_y, f32 out[3]) {
  // Altitudes come in metres and the atmosphere works in kilometres. The floor of 0.001 km keeps
  // the point above the ground sphere.
  const f32 r = a->bottom_radius_km + fmaxf(mid_altitude_m * 0.001f, 0.001f);
  f32 t[3];
  atmosphere_transmittance_cpu(a, r, sun_y, 40, t);
  const f32 v = atmosphere_sun_disk_visibility(a, r, sun_y);
  for (u32 i = 0; i < 3; i++) out[i] = color[i] * intensity * exposure * t[i] * v;
}


// ---- the noise set and the shadow map on the GPU ---------------------------------------------------

static const u32 clouds_generate_shape_words[] = {
#include "clouds_generate_shape.comp.inc"
};
static const u32 clouds_generate_detail_words[] = {
#include "clouds_generate_detail.comp.inc"
};
static const u32 clouds_generate_weather_words[] = {
#include "clouds_generate_weather.comp.inc"
};
static const u32 clouds_generate_turbulence_words[] = {
#include "clouds_generate_turbulence.comp.inc"
};
static const u32 clouds_weather_mip_words[] = {
#include "clouds_weather_mip.comp.inc"
};
static const u32 clouds_shadow_words[] = {
#include "clouds_shadow.comp.inc"
};

// The table is indexed by the program constants, so its rows must keep their order. The group
// sizes here are what the dispatch counts elsewhere divide by, for example size / 4 for the shape
// and size / 8 for the weather.
static GpuComputePipeline clouds_program(u32 which) {
  struct Program {
    const char* name;
    const u32* words;
    u32 bytes;
    u32 gx, gy, gz;
    u32 images;
  };
  static const Program programs[CLOUDS_PROGRAM_COUNT] = {
      {"clouds_generate_shape", clouds_generate_shape_words, sizeof(clouds_generate_shape_words), 4, 4, 4, 1},
      {"clouds_generate_detail", clouds_generate_detail_words, sizeof(clouds_generate_detail_words), 4, 4, 4, 1},
      {"clouds_generate_weather", clouds_generate_weather_words, sizeof(clouds_generate_weather_words), 8, 8, 1, 1},
      {"clouds_generate_turbulence", clouds_generate_turbulence_words, sizeof(clouds_generate_turbulence_words), 4, 4, 12, 1},
      {"clouds_weather_mip", clouds_weather_mip_words, sizeof(clouds_weather_mip_words), 8, 8, 1, 2},
      {"clouds_shadow", clouds_shadow_words, sizeof(clouds_shadow_words), 8, 8, 1, 1},
  };
  const Program& p = programs[which];
  GpuComputePipelineDesc cd = {};
  cd.name = p.name;
  cd.cs_code = p.words;
  cd.cs_code_len = p.bytes;
  cd.uniform_block_count = 1;
  // The shadow program differs from the rest: it samples the four noise textures, writes RGBA16F
  // and takes a full CloudsShadowParams, where the others take four words.
  const bool shadow = which == CLOUDS_PROGRAM_SHADOW;
  const char* block = shadow ? "_CloudsShadowParams" : which == CLOUDS_PROGRAM_WEATHER_MIP ? "_CloudsMipParams" : "_CloudsGenerateParams";
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, shadow ? (u32)sizeof(CloudsShadowParams) : 16u, 0, 0, renderer_fnv1a32(block)};
  cd.storage_image_count = p.images;
  const u32 format = which == CLOUDS_PROGRAM_SHADOW ? GPU_TEXTURE_FORMAT_RGBA16F : GPU_TEXTURE_FORMAT_RGBA8;
  for (u32 i = 0; i < p.images; i++) cd.storage_images[i] = {i, format, {0, 0, 0}};
  if (shadow) {
    cd.texture_binding_count = 4;
    for (u32 i = 0; i < 4; i++) cd.texture_bindings[i].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[i].texture_binding = i;
    cd.sampler_binding_count = 1;
    cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR, 0, 0, 0};
  }
  cd.thread_group_x = p.gx, cd.thread_group_y = p.gy, cd.thread_group_z = p.gz;
  // Compilation may finish later, so users test gpu_compute_pipeline_status before dispatching.
  cd.compile_async = 1;
  return gpu_make_compute_pipeline(&cd);
}

// Makes only what is still missing, so it can be called again after a partial failure. True means
// that all textures and programs have handles, not that they are ready for use.
bool clouds_noise_init(CloudNoise* n) {
  const GpuStorageTextureDesc shape = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA8, CLOUDS_SHAPE_SIZE, CLOUDS_SHAPE_SIZE, CLOUDS_SHAPE_SIZE, 1, 1};
  const GpuStorageTextureDesc detail = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA8, CLOUDS_DETAIL_SIZE, CLOUDS_DETAIL_SIZE, CLOUDS_DETAIL_SIZE, 1, 1};
  const GpuStorageTextureDesc weather = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, CLOUDS_WEATHER_SIZE, CLOUDS_WEATHER_SIZE, 1, 1, CLOUDS_WEATHER_LEVELS};
  const GpuStorageTextureDesc turbulence = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, CLOUDS_TURBULENCE_SIZE, CLOUDS_TURBULENCE_SIZE, 1, 1, 1};
  const GpuStorageTextureDesc shadow = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, CLOUDS_SHADOW_SIZE, CLOUDS_SHADOW_SIZE, 1, 1, 1};
  if (!n->shape) n->shape = gpu_make_storage_texture(&shape);
  if (!n->shape_detail) n->shape_detail = gpu_make_storage_texture(&detail);
  if (!n->weather) n->weather = gpu_make_storage_texture(&weather);
  if (!n->turbulence) n->turbulence = gpu_make_storage_texture(&turbulence);
  if (!n->shadow) n->shadow = gpu_make_storage_texture(&shadow);
  bool ok = n->shape && n->shape_detail && n->weather && n->turbulence && n->shadow;
  for (u32 i = 0; i < CLOUDS_PROGRAM_COUNT; i++) {
    if (!n->programs[i]) n->programs[i] = clouds_program(i);
    ok = ok && n->programs[i];
  }
  return ok;
}

static void clouds_dispatch_generate(GpuComputePipeline p, GpuTexture t, u32 mip, u32 size, u32 gx, u32 gy, u32 gz) {
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {t, mip};
  gpu_apply_compute_bindings(&b);
  const u32 params[4] = {size, 0, 0, 0};
  gpu_apply_compute_uniforms(0, params, sizeof(params));
  gpu_dispatch(gx, gy, gz);
}

// Returns true in the one call that records the work, and false both before everything is ready
// and afterwards. Callers who want to know whether the noise exists must read n->generated
// instead.
bool clouds_generate_noise(CloudNoise* n) {
  if (n->generated) return false;
  for (u32 i = 0; i < CLOUDS_PROGRAM_COUNT; i++)
    if (!n->programs[i] || gpu_compute_pipeline_status(n->programs[i]) != 1) return false;
  const GpuTexture textures[] = {n->shape, n->shape_detail, n->weather, n->turbulence};
  for (GpuTexture t : textures)
    if (!t || !gpu_texture_is_ready(t)) return false;
  for (GpuTexture t : textures) gpu_texture_barrier(t, GPU_ACCESS_STORAGE);
  clouds_dispatch_generate(n->programs[CLOUDS_PROGRAM_SHAPE], n->shape, 0, CLOUDS_SHAPE_SIZE, CLOUDS_SHAPE_SIZE / 4, CLOUDS_SHAPE_SIZE / 4,
                           CLOUDS_SHAPE_SIZE / 4);
  clouds_dispatch_generate(n->programs[CLOUDS_PROGRAM_DETAIL], n->shape_detail, 0, CLOUDS_DETAIL_SIZE, CLOUDS_DETAIL_SIZE / 4,
                           CLOUDS_DETAIL_SIZE / 4, CLOUDS_DETAIL_SIZE / 4);
  clouds_dispatch_generate(n->programs[CLOUDS_PROGRAM_TURBULENCE], n->turbulence, 0, CLOUDS_TURBULENCE_SIZE, CLOUDS_TURBULENCE_SIZE / 4,
                           CLOUDS_TURBULENCE_SIZE / 4, 1);
  // Writes weather level 0, which the loop below reduces step by step, so it has to come first.
  clouds_dispatch_generate(n->programs[CLOUDS_PROGRAM_WEATHER], n->weather, 0, CLOUDS_WEATHER_SIZE, CLOUDS_WEATHER_SIZE / 8,
                           CLOUDS_WEATHER_SIZE / 8, 1);
  for (u32 j = 1; j < CLOUDS_WEATHER_LEVELS; j++) {
    // Small levels are kept at one texel or more, and the group count rounds up: a level 4 texels
    // wide needs (4 + 7) / 8 = 1 group, where plain division would give none.
    const u32 d = CLOUDS_WEATHER_SIZE >> j ? CLOUDS_WEATHER_SIZE >> j : 1;
    gpu_apply_compute_pipeline(n->programs[CLOUDS_PROGRAM_WEATHER_MIP]);
    GpuComputeBindings b = {};
    b.image_count = 2;
    b.images[0] = {n->weather, j - 1};
    b.images[1] = {n->weather, j};
    gpu_apply_compute_bindings(&b);
    const u32 params[4] = {j - 1, 0, 0, 0};
    gpu_apply_compute_uniforms(0, params, sizeof(params));
    gpu_dispatch((d + 7) / 8, (d + 7) / 8, 1);
  }
  for (GpuTexture t : textures) gpu_texture_barrier(t, GPU_ACCESS_READ);
  // Set after the barriers are recorded; the shadow map, the march and the cascades all refuse to
  // run until then.
  n->generated = 1;
  return true;
}

bool clouds_update_shadow(CloudNoise* n, const CloudsBlock* block, const f32 center[2], u32 volumetric) {
  const GpuComputePipeline p = n->programs[CLOUDS_PROGRAM_SHADOW];
  // The noise must have been generated because this pass samples it. On false the map keeps its
  // earlier contents, and shadow_dispatches tells the caller whether there are any.
  if (!n->generated || !p || gpu_compute_pipeline_status(p) != 1 || !n->shadow || !gpu_texture_is_ready(n->shadow)) return false;
  CloudsShadowParams sp = {};
  sp.block = *block;
  sp.center[0] = center[0], sp.center[1] = center[1];
  sp.extent = CLOUDS_SHADOW_EXTENT;
  sp.size = CLOUDS_SHADOW_SIZE;
  sp.volumetric = volumetric ? 1u : 0u;
  sp.steps = CLOUDS_SHADOW_STEPS;
  gpu_texture_barrier(n->shadow, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {n->shadow, 0};
  b.texture_count = 4;
  b.textures[0] = n->weather, b.textures[1] = n->shape, b.textures[2] = n->shape_detail, b.textures[3] = n->turbulence;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, &sp, sizeof(sp));
  gpu_dispatch((CLOUDS_SHADOW_SIZE + 7) / 8, (CLOUDS_SHADOW_SIZE + 7) / 8, 1);
  gpu_texture_barrier(n->shadow, GPU_ACCESS_READ);
  n->shadow_dispatches++;
  return true;
}

void clouds_noise_destroy(CloudNoise* n) {
  for (GpuComputePipeline& p : n->programs)
    if (p) gpu_destroy_compute_pipeline(p);
  const GpuTexture textures[] = {n->shape, n->shape_detail, n->weather, n->turbulence, n->shadow};
  for (GpuTexture t : textures)
    if (t) gpu_destroy_texture(t);
  *n = {};
}

CloudShadowBlock clouds_shadow_block(const CloudsBlock* block, const f32 center[2], u32 tex_idx, u32 present) {
  CloudShadowBlock sb = {};
  // Without a shadow map the block is all zeros, so enabled is 0 and the index points nowhere in
  // particular.
  if (!present) return sb;
  memcpy(sb.sun_direction, block->sun_direction, sizeof(sb.sun_direction));
  sb.enabled = 1;
  sb.center[0] = center[0], sb.center[1] = center[1];
  sb.inv_extent = 1.0f / CLOUDS_SHADOW_EXTENT;
  sb.tex_idx = tex_idx;
  sb.min_height = block->min_height, sb.max_height = block->max_height;
  return sb;
}

// The edges must differ, since their distance divides. Callers ensure this by keeping the filter
// width at 1e-3 or more.
static f64 smoothstep64(f64 a, f64 b, f64 x) {
  const f64 t = fmin(fmax((x - a) / (b - a), 0.0), 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Sums the extinction that sunlight meets on its way to the ground point (x, z). It steps evenly
// in height and samples the middle of each step: four steps from 1000 to 2000 m sample 1125, 1375,
// 1625 and 1875. Each sample is moved sideways along the sun's slope, and dividing by sun_y turns
// height into path length.
f64 clouds_shadow_depth_cpu(const CloudsBlock* b, f32 x, f32 z, u32 steps, f64 (*weather_r)(void*, f64, f64), void* user) {
  // The floor of 0.05 limits the slant path to 20 times the height, so a sun at or below the
  // horizon gives neither a division by zero nor a negative length.
  const f64 sun_y = fmax(b->sun_direction[1], 0.05);
  const f64 sx = b->sun_direction[0] / sun_y, sz = b->sun_direction[2] / sun_y;
  const f64 lo = b->min_height, hi = b->max_height;
  const f64 extinction = (f64)b->scattering_coefficient + b->absorption_coefficient;
  const u32 n = steps ? steps : 1;
  const f64 dh = (hi - lo) / n;
  f64 depth = 0.0;
  // The second condition leaves the depth at 0 when there are no layers.
  for (u32 i = 0; i < n && hi > lo; i++) {
    const f64 h = lo + (i + 0.5) * dh;
    const f64 px = x + sx * h, pz = z + sz * h;
    const f64 w = weather_r(user, px * b->weather_repeat[0] + b->weather_offset[0], pz * b->weather_repeat[1] + b->weather_offset[1]);
    f64 density = 0.0;
    for (u32 l = 0; l < 4; l++) {
      const f64 bottom = b->min_layer_heights[l], top = b->max_layer_heights[l];
      if (b->density_scales[l] <= 0.0f || h < bottom || h > top) continue;
      const f64 t = (h - bottom) / fmax(top - bottom, 1e-3);
      const f64 profile = fmax(b->profile_exp_terms[l] * exp(b->profile_exponents[l] * t) + b->profile_linear_terms[l] * t + b->profile_constant_terms[l], 0.0);
      const f64 fw = fmax(b->coverage_filter_widths[l], 1e-3);
      // Coverage moves the window that turns weather into cloud. With coverage 0.3, width 0.6 and
      // weather 0.6 this is smoothstep(0.7, 1.3, 0.78), about 0.049. At coverage 0 weather up to 1
      // gives nothing, and at coverage 1 weather from 0 upwards is fully cloudy.
      const f64 mask = smoothstep64(1.0 - b->coverage, 1.0 - b->coverage + fw, w + fw * b->coverage);
      density += b->density_scales[l] * pow(mask, fmax(b->weather_exponents[l], 1e-3)) * profile;
    }
    depth += density * extinction * dh / sun_y;
  }
  return depth;
}

CloudsFeature* renderer_clouds_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_clouds) : 0;
  return h ? (CloudsFeature*)renderer_feature_user_data(r, h) : nullptr;
}

// After creation, a resize and a quality change: the march on at HIGH and ULTRA at the render size
// (else none), `qx_clouds` the resolved image while marching (else the weather map) and the
// programs the frame needs.
static void clouds_configure(RendererState* r, CloudsFeature* f) {
  // Computed before the early return, so the flag is right even without a GPU or before the
  // feature has its handle.
  f->marching = f->quality == RENDERER_QUALITY_HIGH || f->quality == RENDERER_QUALITY_ULTRA ? 1u : 0u;
  if (!gpu_created() || !f->feature) return;
  CloudMarchTier tier;
  clouds_march_tier(f->quality, &tier);
  // A zero size makes clouds_march_resize drop the march textures, which is how lower qualities
  // release them.
  clouds_march_resize(&f->march, f->marching ? r->render_width : 0u, f->marching ? r->render_height : 0u, &tier);
  const GpuTexture shown = f->march.resolved ? f->march.resolved : f->noise.generated ? f->noise.weather : 0;
  if (shown) renderer_feature_publish(r, f->feature, "qx_clouds", shown);
  // Both program sets are packed into f->required without gaps, so the array needs room for all of
  // them together.
  u32 n = 0;
  for (GpuComputePipeline p : f->noise.programs)
    if (p) f->required[n++] = p;
  for (GpuComputePipeline p : f->march.programs)
    if (p) f->required[n++] = p;
  renderer_feature_require(r, f->feature, nullptr, 0, f->required, n);
}

void clouds_quality_changed(RendererState* r, u32 quality, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  f->quality = quality;
  clouds_configure(r, f);
}

static void clouds_resize(RendererState* r, u32, u32, u32, u32, void* user) { clouds_configure(r, (CloudsFeature*)user); }

// Leaves the textures alone; the next march is told to ignore the history and sets the flag again
// when done.
static void clouds_reset_history(RendererState*, u32, void* user) { ((CloudsFeature*)user)->march.history_valid = 0; }

// Once a frame before the shadows: the sun, the bounds, the shadow map's centre and the blocks.
static void clouds_record_frame(RendererState* r, const RendererRecordContext* ctx, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  if (!ctx->camera) return;
  RendererMainLight light;
  renderer_main_light_info(&light, r);
  CloudsFrameInput in = {};
  // Without a usable light the sun points straight down, below the horizon, while its colour and
  // intensity stay zero.
  in.sun_direction[1] = -1.0f;
  f32 color[3] = {0, 0, 0};
  f32 intensity = 0.0f;
  if (light.valid) {
    const v3 d = light.direction;
    const f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    // The light's direction is the way it travels, so it is negated to point at the sun. A zero
    // vector keeps the downward default instead of dividing by zero.
    if (len > 0.0f) in.sun_direction[0] = -d.x / len, in.sun_direction[1] = -d.y / len, in.sun_direction[2] = -d.z / len;
    color[0] = light.color.x, color[1] = light.color.y, color[2] = light.color.z;
    intensity = light.intensity;
  }
  SkyAtmosphereParams defaults;
  const AtmosphereFeature* atm = renderer_atmosphere_feature(r);
  // Even without an atmosphere feature the planet's radius is needed for the curved layers, so the
  // default parameters supply it.
  if (!atm) sky_atmosphere_params_default(&defaults);
  const SkyAtmosphereParams* ap = atm ? &atm->params : &defaults;
  in.bottom_radius_m = ap->bottom_radius_km * 1000.0f;
  f32 lo, hi;
  clouds_layer_bounds(&f->params, &lo, &hi);
  // With an atmosphere the raw light is dimmed by the air above the middle of the cloud range.
  // Otherwise renderer_main_light supplies the colour and intensity used directly.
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
  // Tests the texture and not the quality, so the block does not ask for marching when the march
  // targets could not be made.
  in.marching = f->march.quarter_color ? 1u : 0u;
  f->block = clouds_params_build(&f->params, &in);
  clouds_shadow_center(in.camera[0], in.camera[2], k_shadow_size, f->shadow_center);
  // The noise once, then the shadow map every frame around the snapped centre.
  if (clouds_generate_noise(&f->noise) && !f->marching) renderer_feature_publish(r, f->feature, "qx_clouds", f->noise.weather);
  f->block.weather_idx = f->noise.generated ? gpu_get_descriptor_index(f->noise.weather) : 0u;
  // The resolved image has no contents before the first march, so its index is held back until
  // then.
  f->block.color_idx = f->march.marches ? gpu_get_descriptor_index(f->march.resolved) : 0u;
  // The noise has to be generated first, as the map samples it. An earlier map stays in use when
  // this frame's update could not run.
  const bool shadowed = clouds_update_shadow(&f->noise, &f->block, f->shadow_center, 0) || f->noise.shadow_dispatches > 0;
  f->block.shadow_idx = shadowed ? gpu_get_descriptor_index(f->noise.shadow) : 0u;
  renderer_set_uniforms(r, f->feature, "_QxClouds", &f->block, sizeof(f->block));
  const CloudShadowBlock sb = clouds_shadow_block(&f->block, f->shadow_center, f->block.shadow_idx, shadowed ? 1u : 0u);
  renderer_set_uniforms(r, f->feature, "_QxCloudShadow", &sb, sizeof(sb));
}

// After the depth prepass while marching: the quarter-size march against the scene's depth (when
// the pass left one) and the reconstruction over the history.
static void clouds_record_march(RendererState* r, const RendererRecordContext* ctx, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  // Mode 2 comes from the block built earlier in the frame, so the march depends on
  // clouds_record_frame having run with a camera.
  if (!ctx->camera || f->block.mode != 2 || !clouds_march_ready(&f->march, &f->noise)) return;
  CloudsMarchParams mp = {};
  mp.clouds = f->block;
  const SceneParams& s = r->scene;
  const u32 history = f->march.history_valid;
  memcpy(mp.inv_view_proj_rot, s.inv_view_proj_rot.m, sizeof(mp.inv_view_proj_rot));
  // Without usable history the current matrix stands in for the previous one, so the camera
  // appears not to have moved.
  memcpy(mp.prev_view_proj, history ? s.prev_view_proj.m : s.view_proj.m, sizeof(mp.prev_view_proj));
  mp.camera_world[0] = s.camera_pos.x, mp.camera_world[1] = s.camera_pos.y, mp.camera_world[2] = s.camera_pos.z;
  mp.depth_a = s.near_plane, mp.depth_b = s.far_plane;
  const f32 ambient = s.lights.ambient_intensity;
  mp.flat_ambient[0] = s.lights.ambient.x * ambient, mp.flat_ambient[1] = s.lights.ambient.y * ambient;
  mp.flat_ambient[2] = s.lights.ambient.z * ambient;
  // The shadow cascades along the sun over this view, then the march reads them.
  f32 band_bottom, band_top;
  clouds_shadow_band(&f->block, &band_bottom, &band_top);
  const f32 camera[3] = {s.camera_pos.x, s.camera_pos.y, s.camera_pos.z};
  // Layer heights count from the clouds' ground, while the cascades work in world space, so
  // ground_height is added to the band's top.
  clouds_bsm_cascades(&f->march, f->block.sun_direction, camera, s.inv_view_proj_rot.m, s.near_plane, f->params.shadow_far,
                      f->params.ground_height + band_top);
  // A cascade count of 0 keeps the march from reading an atlas that was not drawn. This must
  // happen before clouds_march_params_fill, which copies the count.
  if (!clouds_bsm_record(&f->march, &f->noise, &f->block, camera)) f->march.cascade_count = 0;
  clouds_march_params_fill(&f->march, &f->params, &mp);
  // A multisampled scene depth is not passed on; clouds_march_record then binds its own 1 x 1
  // depth.
  const GpuTexture depth = r->sample_count <= 1 ? ctx->depth_image : 0;
  mp.has_depth = depth ? 1u : 0u;
  if (clouds_march_record(&f->march, &f->noise, &mp, depth, history)) {
    // The block was already set once this frame, with index 0 if no march had run yet, so it is
    // set again to show the image just made.
    f->block.color_idx = gpu_get_descriptor_index(f->march.resolved);
    renderer_set_uniforms(r, f->feature, "_QxClouds", &f->block, sizeof(f->block));
  }
}

static int clouds_is_active(void* user) { return ((CloudsFeature*)user)->enabled ? 1 : 0; }

static void clouds_destroy(RendererState*, void* user) {
  CloudsFeature* f = (CloudsFeature*)user;
  clouds_march_destroy(&f->march);
  clouds_noise_destroy(&f->noise);
  // The allocator lives inside f, so it is copied out before f is freed.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

u32 renderer_clouds_add(RendererState* r, const Allocator* allocator, const CloudsParams* params) {
  CloudsFeature* f = (CloudsFeature*)allocator->alloc(allocator->ctx, sizeof(CloudsFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  // A weather tile size that is not above zero marks the parameters as unfilled and selects the
  // defaults; clouds_params_build divides by it.
  if (params && params->weather_tile_size > 0.0f) f->params = *params;
  else clouds_params_default(&f->params);
  f->enabled = 1;
  RendererFeatureDesc fd = {};
  fd.name = k_clouds;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_BEFORE_SHADOWS] = clouds_record_frame;
  fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = clouds_record_march;
  fd.resize = clouds_resize;
  fd.reset_history = clouds_reset_history;
  fd.reads = renderer_output_mode(r) == 0 ? RENDERER_RESOURCE_SCENE_DEPTH : 0u;
  fd.destroy = clouds_destroy;
  fd.quality_changed = clouds_quality_changed;
  fd.ready = clouds_is_active;
  fd.outputs[0] = {"qx_clouds", 0, 3};
  fd.outputs[1] = {"qx_cloud_shadow", 0, 1};
  fd.order = -999998;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  // No GPU objects exist yet at this point, so freeing the memory is enough.
  if (!h) {
    allocator->free(allocator->ctx, f);
    return 0;
  }
  // clouds_configure returns early while this is 0, so the handle has to be stored before the
  // quality call below does the first real set-up.
  f->feature = h;
  // A failure only warns. The feature stays registered, and the noise, shadow and march steps keep
  // declining to run.
  if (gpu_created() && !clouds_noise_init(&f->noise)) LOG_WARN("clouds", "clouds: the noise textures or programs could not be made");
  if (f->noise.shadow) renderer_feature_publish(r, h, "qx_cloud_shadow", f->noise.shadow);
  if (r->quality_level < RENDERER_QUALITY_COUNT) clouds_quality_changed(r, r->quality_level, f);
  return h;
}

// ---- the march, its reconstruction and the shadow cascades ----------------------------------------

static const u32 clouds_march_words[] = {
#include "clouds_march.comp.inc"
};
static const u32 clouds_resolve_words[] = {
#include "clouds_resolve.comp.inc"
};
static const u32 clouds_bsm_words[] = {
#include "clouds_bsm.comp.inc"
};

// Ultra differs from the other qualities in two values: a smaller least step and larger cascades.
// Whether there is a march at all is decided in clouds_configure.
void clouds_march_tier(u32 quality, CloudMarchTier* t) {
  const bool ultra = quality == RENDERER_QUALITY_ULTRA;
  *t = {};
  t->max_iterations = 500;
  t->min_step = ultra ? 10.0f : 50.0f;
  t->max_step = 1000.0f;
  t->max_ray_distance = 200000.0f;
  t->perspective_step_scale = 1.01f;
  t->min_density = 0.00001f, t->min_extinction = 0.00001f, t->min_transmittance = 0.01f;
  t->iterations_to_sun = 2, t->iterations_to_ground = 3;
  t->min_secondary_step = 100.0f, t->secondary_step_scale = 2.0f;
  t->shadow_cascades = 3;
  t->cascade_shadow_size = ultra ? 1024 : 512;
  t->cascade_shadow_max_iterations = 50;
  t->cascade_shadow_min_step = 100.0f, t->cascade_shadow_max_step = 1000.0f;
  t->volumetric_shadow_map = 1;
}

// Copies the tier, the look parameters and the cascade state into the block. It must run after the
// cascades are fitted and drawn, and before clouds_march_record advances m->frame, since the frame
// picks the sub-pixel.
void clouds_march_params_fill(const CloudMarch* m, const CloudsParams* p, CloudsMarchParams* out) {
  const CloudMarchTier& t = m->tier;
  out->full_size[0] = m->width, out->full_size[1] = m->height;
  clouds_sub_pixel(m->frame, &out->sub_pixel[0], &out->sub_pixel[1]);
  out->max_iterations = t.max_iterations;
  out->min_step = t.min_step, out->max_step = t.max_step, out->max_ray_distance = t.max_ray_distance;
  out->step_scale = t.perspective_step_scale;
  out->min_density = t.min_density, out->min_extinction = t.min_extinction, out->min_transmittance = t.min_transmittance;
  out->iterations_to_sun = t.iterations_to_sun, out->iterations_to_ground = t.iterations_to_ground;
  out->min_secondary_step = t.min_secondary_step, out->secondary_step_scale = t.secondary_step_scale;
  out->powder_scale = p->powder_scale, out->powder_exponent = p->powder_exponent;
  out->frame = m->frame;
  out->aerial_slices = 32.0f, out->aerial_km_per_slice = 4.0f;
  out->cascade_count = m->cascade_count;
  memcpy(out->cascade_splits, m->cascade_splits, sizeof(out->cascade_splits));
  memcpy(out->light_view_proj, m->cascade_view_proj, sizeof(out->light_view_proj));
  memcpy(out->ambient_overcast, p->ambient_overcast, sizeof(out->ambient_overcast));
}

// Texture and image counts must agree with what the record functions bind: six and two for the
// march, three and one for the resolve, four and one for the cascades. All use 8 x 8 groups, which
// the dispatches divide by.
static GpuComputePipeline clouds_march_program(u32 which) {
  GpuComputePipelineDesc cd = {};
  cd.uniform_block_count = 1;
  cd.sampler_binding_count = 1;
  cd.thread_group_x = 8, cd.thread_group_y = 8, cd.thread_group_z = 1;
  cd.compile_async = 1;
  if (which == CLOUDS_MARCH_PROGRAM_MARCH) {
    cd.name = "clouds_march";
    cd.cs_code = clouds_march_words, cd.cs_code_len = sizeof(clouds_march_words);
    cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(CloudsMarchParams), 0, 0, renderer_fnv1a32("_CloudsMarchParams")};
    cd.texture_binding_count = 6;
    cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR, 0, 0, 0};
    cd.storage_image_count = 2;
  } else if (which == CLOUDS_MARCH_PROGRAM_RESOLVE) {
    cd.name = "clouds_resolve";
    cd.cs_code = clouds_resolve_words, cd.cs_code_len = sizeof(clouds_resolve_words);
    // 32 bytes is the size of the eight-word struct that clouds_march_record fills for the
    // resolve.
    cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, 32u, 0, 0, renderer_fnv1a32("_CloudsResolveParams")};
    cd.texture_binding_count = 3;
    cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
    cd.storage_image_count = 1;
  } else {
    cd.name = "clouds_bsm";
    cd.cs_code = clouds_bsm_words, cd.cs_code_len = sizeof(clouds_bsm_words);
    cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(CloudsBsmParams), 0, 0, renderer_fnv1a32("_CloudsBsmParams")};
    cd.texture_binding_count = 4;
    cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR, 0, 0, 0};
    cd.storage_image_count = 1;
  }
  for (u32 i = 0; i < cd.texture_binding_count; i++) cd.texture_bindings[i].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[i].texture_binding = i;
  for (u32 i = 0; i < cd.storage_image_count; i++) cd.storage_images[i] = {i, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  return gpu_make_compute_pipeline(&cd);
}

static void clouds_march_drop_textures(CloudMarch* m) {
  GpuTexture* textures[] = {&m->quarter_color, &m->quarter_depth_velocity, &m->resolved, &m->history, &m->cascades};
  for (GpuTexture* t : textures)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  // New textures hold no past frame, and a zero dispatch count forces the cascades to be drawn
  // again even when their parameters have not changed.
  m->history_valid = 0;
  m->bsm_dispatches = 0;
}

// Rebuilds the march textures when the size or the cascade layout changes, and returns whether it
// dropped or remade them. Programs, the fallback depth and the buffer do not depend on size, so
// they are made once and kept.
bool clouds_march_resize(CloudMarch* m, u32 w, u32 h, const CloudMarchTier* tier) {
  const bool same = m->width == w && m->height == h && (!w || (m->tier.cascade_shadow_size == tier->cascade_shadow_size &&
                                                               m->tier.shadow_cascades == tier->shadow_cascades));
  // Stored before the early return, so changes such as the step length take effect without
  // remaking any texture.
  m->tier = *tier;
  // An unchanged size still goes on when the first texture is missing, which retries a failed
  // creation.
  if (same && (!w || m->quarter_color)) return false;
  clouds_march_drop_textures(m);
  m->width = w, m->height = h;
  if (!w || !h) {
    // Both sides are zeroed when either is, so testing the width alone is enough to tell that
    // there is no march.
    m->width = m->height = 0;
    return true;
  }
  // Rounds up so edge pixels have a quarter texel too: 1920 gives 480, while 1081 gives 271.
  const u32 qw = (w + 3) / 4, qh = (h + 3) / 4;
  const u32 cs = tier->cascade_shadow_size, cn = tier->shadow_cascades ? tier->shadow_cascades : 1;
  const GpuStorageTextureDesc quarter = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, qw, qh, 1, 1, 1};
  const GpuStorageTextureDesc full = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, 1, 1};
  // The cascades lie side by side in one texture: three of 512 make 1536 x 512.
  const GpuStorageTextureDesc atlas = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, cn * cs, cs, 1, 1, 1};
  m->quarter_color = gpu_make_storage_texture(&quarter);
  m->quarter_depth_velocity = gpu_make_storage_texture(&quarter);
  m->resolved = gpu_make_storage_texture(&full);
  m->history = gpu_make_storage_texture(&full);
  m->cascades = gpu_make_storage_texture(&atlas);
  for (u32 i = 0; i < CLOUDS_MARCH_PROGRAM_COUNT; i++)
    if (!m->programs[i]) m->programs[i] = clouds_march_program(i);
  if (!m->fallback_depth) {
    GpuRenderTargetDesc rd = {};
    rd.name = "clouds fallback depth";
    rd.width = rd.height = 1;
    rd.needs_depth = 1;
    rd.depth_output = 1;
    m->fallback_depth = gpu_make_render_target(&rd);
  }
  if (!m->zero_sh) {
    static const f32 zeros[36] = {};
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE, bd.stride = 16, bd.size = sizeof(zeros), bd.data = zeros, bd.label = "clouds zero sky SH";
    m->zero_sh = gpu_make_buffer(&bd);
  }
  if (!m->quarter_color || !m->quarter_depth_velocity || !m->resolved || !m->history || !m->cascades)
    LOG_WARN("clouds", "clouds: the march textures could not be made at % x %", w, h);
  return true;
}

// The cascade program is not among those required: while it is not ready the march can run with a
// cascade count of 0.
bool clouds_march_ready(const CloudMarch* m, const CloudNoise* n) {
  if (!m->width || !n->generated) return false;
  const GpuTexture textures[] = {m->quarter_color, m->quarter_depth_velocity, m->resolved, m->history, m->cascades};
  for (GpuTexture t : textures)
    if (!t || !gpu_texture_is_ready(t)) return false;
  const u32 used[] = {CLOUDS_MARCH_PROGRAM_MARCH, CLOUDS_MARCH_PROGRAM_RESOLVE};
  for (u32 i : used)
    if (!m->programs[i] || gpu_compute_pipeline_status(m->programs[i]) != 1) return false;
  return true;
}

bool clouds_march_record(CloudMarch* m, const CloudNoise* n, CloudsMarchParams* params, GpuTexture depth, u32 history_valid) {
  if (!clouds_march_ready(m, n)) return false;
  // The march program has a depth binding that must be filled, so the 1 x 1 target takes the
  // scene's place and has_depth is cleared to say so.
  if (!depth) {
    depth = m->fallback_depth ? gpu_get_render_target_depth(m->fallback_depth) : 0;
    params->has_depth = 0;
  }
  if (!depth) return false;
  const u32 w = m->width, h = m->height, qw = (w + 3) / 4, qh = (h + 3) / 4;
  gpu_texture_barrier(m->quarter_color, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(m->quarter_depth_velocity, GPU_ACCESS_STORAGE);
  // The atlas is bound even when no cascade was drawn this frame, so it needs the read state
  // either way.
  gpu_texture_barrier(m->cascades, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(m->programs[CLOUDS_MARCH_PROGRAM_MARCH]);
  GpuComputeBindings b = {};
  b.texture_count = 6;
  b.textures[0] = n->weather, b.textures[1] = n->shape, b.textures[2] = n->shape_detail, b.textures[3] = n->turbulence;
  b.textures[4] = depth;
  b.textures[5] = m->cascades;
  if (!m->cascade_count) params->cascade_count = 0;
  b.image_count = 2;
  b.images[0] = {m->quarter_color, 0};
  b.images[1] = {m->quarter_depth_velocity, 0};
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, params, sizeof(*params));
  // Group counts cover the quarter image rounded up: 480 x 270 gives 60 x 34 groups.
  gpu_dispatch((qw + 7) / 8, (qh + 7) / 8, 1);
  // The resolve samples what the march has just written, so both quarter textures must change
  // state between the two dispatches.
  gpu_texture_barrier(m->quarter_color, GPU_ACCESS_READ);
  gpu_texture_barrier(m->quarter_depth_velocity, GPU_ACCESS_READ);
  gpu_texture_barrier(m->history, GPU_ACCESS_READ);
  gpu_texture_barrier(m->resolved, GPU_ACCESS_STORAGE);
  struct {
    u32 full_size[2], sub_pixel[2];
    f32 variance_gamma;
    // Takes the sub-pixel from the march's own parameters, so the resolve places the new samples
    // where the march took them.
    u32 history_valid, pad0, pad1;
  } rp = {{w, h}, {params->sub_pixel[0], params->sub_pixel[1]}, 2.0f, history_valid ? 1u : 0u, 0, 0};
  gpu_apply_compute_pipeline(m->programs[CLOUDS_MARCH_PROGRAM_RESOLVE]);
  b = {};
  b.texture_count = 3;
  b.textures[0] = m->quarter_color, b.textures[1] = m->quarter_depth_velocity, b.textures[2] = m->history;
  b.image_count = 1;
  b.images[0] = {m->resolved, 0};
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, &rp, sizeof(rp));
  gpu_dispatch((w + 7) / 8, (h + 7) / 8, 1);
  gpu_texture_barrier(m->resolved, GPU_ACCESS_READ);
  // Keeps the resolved image as the history for the next frame. Both textures are then put back
  // into the read state for later users.
  gpu_copy_texture(m->history, m->resolved);
  gpu_texture_barrier(m->resolved, GPU_ACCESS_READ);
  gpu_texture_barrier(m->history, GPU_ACCESS_READ);
  // Moves on to the next of the 16 sub-pixel positions, after both passes have used the current
  // one.
  m->frame++;
  m->history_valid = 1;
  m->marches++;
  return true;
}

void clouds_march_destroy(CloudMarch* m) {
  clouds_march_drop_textures(m);
  for (GpuComputePipeline& p : m->programs)
    if (p) gpu_destroy_compute_pipeline(p);
  if (m->fallback_depth) gpu_destroy_render_target(m->fallback_depth);
  if (m->zero_sh) gpu_destroy_buffer(m->zero_sh);
  *m = {};
}

// The CPU twin of the march for height-only layers, in doubles.
static bool sphere_roots64(f64 r0, f64 dy, f64 radius, f64* t0, f64* t1) {
  // Solves t * t + 2 * b * t + c = 0 for a ray starting r0 up the Y axis with unit direction.
  // Writing c as a product avoids subtracting two huge squares. For r0 = 5, radius = 3 and dy =
  // -1, b is -5 and c is 16, so the roots are 2 and 8.
  const f64 b = r0 * dy, c = (r0 - radius) * (r0 + radius), disc = b * b - c;
  if (disc < 0.0) return false;
  // The sign is chosen so that b and the root add up instead of cancelling; the second solution
  // then follows from c / q. q is 0 only when both solutions are 0.
  const f64 q = -(b + (b >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  const f64 x0 = q, x1 = q != 0.0 ? c / q : 0.0;
  *t0 = fmin(x0, x1), *t1 = fmax(x0, x1);
  return true;
}

// Finds the first stretch of the ray inside the shell between inner and outer. From below it runs
// from leaving the inner sphere to leaving the outer one: with ground 100, inner 110, outer 120
// and r0 = 101, a ray straight up gets 9 to 19. Later re-entries behind the inner sphere are not
// covered.
static bool band_interval64(f64 r0, f64 dy, f64 ground, f64 inner, f64 outer, f64* ts, f64* te) {
  f64 a0, a1, g0, g1, i0, i1;
  *ts = *te = 0.0;
  if (!sphere_roots64(r0, dy, outer, &a0, &a1) || a1 <= 0.0) return false;
  // A camera exactly on the ground or beneath it counts as not hitting it, and a sphere behind the
  // ray is ignored by requiring a positive near root.
  const bool hits_ground = r0 > ground && sphere_roots64(r0, dy, ground, &g0, &g1) && g0 > 0.0;
  const bool hits_inner = sphere_roots64(r0, dy, inner, &i0, &i1);
  if (r0 < inner) {
    // From below the layers, a ray that meets the ground first can never reach them.
    if (hits_ground || !hits_inner) return false;
    *ts = i1, *te = a1;
  } else if (r0 <= outer) {
    *te = hits_inner && i0 > 0.0 ? i0 : a1;
  } else {
    *ts = fmax(a0, 0.0);
    *te = hits_inner && i0 > 0.0 ? i0 : a1;
  }
  return *te > *ts;
}

// Gives the height over the sphere as (d * d - R * R) / (d + R), which equals d - R without losing
// small heights between two huge distances. With a ground radius of 4, hc = 0 and v = (3, 0, 0),
// it is 9 / (5 + 4) = 1.
static f64 height64(const f64 v[3], f64 hc, f64 ground) {
  const f64 a = hc + v[1], num = v[0] * v[0] + v[2] * v[2] + a * (2.0 * ground + a);
  return num / (sqrt(v[0] * v[0] + (ground + a) * (ground + a) + v[2] * v[2]) + ground);
}

// The Henyey-Greenstein phase function, normalised over the sphere: g = 0 scatters evenly at 1 /
// (4 * pi), about 0.08. g must stay inside -1..1, as the divisor reaches 0 at g = 1 looking
// straight at the light.
static f64 hg64(f64 g, f64 c) {
  const f64 k = 1.0 + g * g - 2.0 * g * c;
  return (1.0 - g * g) / (4.0 * 3.14159265358979 * k * sqrt(k));
}

// Uses the same coverage and profile formula as clouds_shadow_depth_cpu, so a change to one needs
// the same change in the other. Heights outside all layers return 0 before the weather is sampled.
static f64 density64(const CloudsBlock* b, f64 x, f64 z, f64 h, f64 (*weather_r)(void*, f64, f64), void* user) {
  if (h < b->min_height || h > b->max_height) return 0.0;
  const f64 w = weather_r(user, x * b->weather_repeat[0] + b->weather_offset[0], z * b->weather_repeat[1] + b->weather_offset[1]);
  f64 density = 0.0;
  for (u32 l = 0; l < 4; l++) {
    const f64 bottom = b->min_layer_heights[l], top = b->max_layer_heights[l];
    if (b->density_scales[l] <= 0.0f || h < bottom || h > top) continue;
    const f64 t = (h - bottom) / fmax(top - bottom, 1e-3);
    const f64 profile = fmax(b->profile_exp_terms[l] * exp(b->profile_exponents[l] * t) + b->profile_linear_terms[l] * t + b->profile_constant_terms[l], 0.0);
    const f64 fw = fmax(b->coverage_filter_widths[l], 1e-3);
    const f64 mask = smoothstep64(1.0 - b->coverage, 1.0 - b->coverage + fw, w + fw * b->coverage);
    density += b->density_scales[l] * pow(mask, fmax(b->weather_exponents[l], 1e-3)) * profile;
  }
  return density;
}

// Integrates one view ray from front to back. out receives the scattered light and, in its last
// element, the transmittance; a ray that misses the layers returns no light and full
// transmittance. dir must have unit length.
void clouds_march_ray_cpu(const CloudsMarchParams* p, const f64 dir[3], f64 (*weather_r)(void*, f64, f64), void* user, f64 out[4]) {
  const CloudsBlock* c = &p->clouds;
  const f64 ground = c->bottom_radius, r0 = c->camera[1];
  f64 light[3] = {0, 0, 0}, trans = 1.0, ts, te;
  out[0] = out[1] = out[2] = 0.0, out[3] = 1.0;
  if (!band_interval64(r0, dir[1], ground, ground + c->min_height, ground + c->max_height, &ts, &te)) return;
  te = fmin(te, p->max_ray_distance);
  const f64 k = (f64)c->scattering_coefficient + c->absorption_coefficient;
  const f64 cos_theta = dir[0] * c->sun_direction[0] + dir[1] * c->sun_direction[1] + dir[2] * c->sun_direction[2];
  const u32 octaves = c->multi_scattering_octaves ? c->multi_scattering_octaves : 1;
  f64 t = ts;
  for (u32 i = 0; i < p->max_iterations && t < te; i++) {
    // Steps lengthen with distance, where detail matters less: with a least step of 50 and a scale
    // of 1.01, the step at 20000 m is 50 + 200 = 250, up to max_step.
    const f64 step = fmin(fmax(p->min_step + t * (p->step_scale - 1.0), p->min_step), p->max_step);
    f64 t_next = fmin(t + step, te);
    const f64 dt = t_next - t, tm = t + 0.5 * dt;
    const f64 pt[3] = {dir[0] * tm, r0 + dir[1] * tm, dir[2] * tm};
    // pt is measured from the planet's centre and v from the camera; height64 takes the latter to
    // keep small heights exact.
    const f64 v[3] = {dir[0] * tm, dir[1] * tm, dir[2] * tm};
    const f64 rp = sqrt(pt[0] * pt[0] + pt[1] * pt[1] + pt[2] * pt[2]), h = height64(v, r0 - ground, ground);
    bool skipped = false;
    for (u32 j = 0; j < 3; j++) {
      const f64 lo = c->min_interval_heights[j], hi = c->max_interval_heights[j];
      if (hi > lo && h > lo && h < hi) {
        const f64 up = (pt[0] * dir[0] + pt[1] * dir[1] + pt[2] * dir[2]) / rp;
        f64 a0, a1, across = -1.0;
        // Inside a gap the ray heads for the gap's top when climbing and its bottom when falling.
        // The nearest root in front of the camera is taken, or -1 when that sphere is missed.
        if (sphere_roots64(r0, dir[1], ground + (up >= 0.0 ? hi : lo), &a0, &a1)) across = a0 > 0.0 ? a0 : (a1 > 0.0 ? a1 : -1.0);
        // Jumps only forwards. A crossing that lies behind the sample leaves the normal step in
        // place, so the loop always advances.
        if (across > t_next) t_next = fmin(across, te);
        skipped = true;
      }
    }
    if (!skipped) {
      const f64 density = density64(c, c->camera[0] + pt[0], c->camera[2] + pt[2], h, weather_r, user);
      if (density > p->min_density) {
        // The floor on extinction matters because it divides in the step's integral further down.
        const f64 ext = fmax(density * k, (f64)p->min_extinction), sca = density * c->scattering_coefficient;
        f64 depth_sun = 0.0, s = 0.0, ds = p->min_secondary_step;
        // Estimates the cloud between the sample and the sun with a few growing steps. For a first
        // step of 100 and a scale of 2, two steps sample at 50 and 200 and cover 300 m.
        for (u32 j = 0; j < p->iterations_to_sun; j++) {
          const f64 u = s + 0.5 * ds;
          const f64 ps[3] = {v[0] + c->sun_direction[0] * u, v[1] + c->sun_direction[1] * u, v[2] + c->sun_direction[2] * u};
          const f64 hs = height64(ps, r0 - ground, ground);
          depth_sun += density64(c, c->camera[0] + ps[0], c->camera[2] + ps[2], hs, weather_r, user) * k * ds;
          s += ds, ds *= p->secondary_step_scale;
        }
        f64 sun = 0.0, ka = 1.0, kb = 1.0, kc = 1.0;
        // Approximates multiple scattering: each octave halves the strength, the extinction and
        // the anisotropy, so later octaves reach deeper and spread more evenly.
        for (u32 o = 0; o < octaves; o++) {
          const f64 g0 = c->scatter_anisotropy[0] * kc, g1 = c->scatter_anisotropy[1] * kc, blend = c->scatter_anisotropy[2];
          sun += ka * (hg64(g0, cos_theta) * (1.0 - blend) + hg64(g1, cos_theta) * blend) * exp(-kb * depth_sun);
          ka *= 0.5, kb *= 0.5, kc *= 0.5;
        }
        // Darkens thin parts: with scale 0.8 and exponent 150 the factor is 0.2 near zero
        // extinction and about 0.82 at 0.01.
        const f64 powder = 1.0 - p->powder_scale * exp(-ext * p->powder_exponent);
        const f64 step_t = exp(-ext * dt);
        for (u32 ch = 0; ch < 3; ch++) {
          const f64 source = (c->sun_illuminance[ch] * sun * powder + p->flat_ambient[ch] * c->sky_light_scale) * sca;
          // Integrates the source across the step exactly for constant extinction, so long steps
          // in dense cloud do not gain too much light. trans is reduced afterwards, as this term
          // already includes the step's own fading.
          light[ch] += trans * source * (1.0 - step_t) / ext;
        }
        trans *= step_t;
        // Little light from further back could still get through, so the ray ends early.
        if (trans < p->min_transmittance) break;
      }
    }
    t = t_next;
  }
  out[0] = light[0], out[1] = light[1], out[2] = light[2], out[3] = trans;
}

// Like clouds_layer_bounds, but over the layers that cast shadows. The defaults give 750 to 2200,
// since the high layer casts none; with no such layer both ends are 0.
void clouds_shadow_band(const CloudsBlock* b, f32* bottom, f32* top) {
  bool any = false;
  *bottom = *top = 0.0f;
  for (u32 l = 0; l < 4; l++) {
    if (b->shadow_layer_mask[l] <= 0.0f) continue;
    *bottom = any ? fminf(*bottom, b->min_layer_heights[l]) : b->min_layer_heights[l];
    *top = any ? fmaxf(*top, b->max_layer_heights[l]) : b->max_layer_heights[l];
    any = true;
  }
}

static void normalize3(f32 v[3]) {
  const f32 l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero vector is left as it is.
  if (l > 0.0f) v[0] /= l, v[1] /= l, v[2] /= l;
}

// Fits an orthographic box along the sun around each slice of the view, and writes its matrix, the
// inverse and the split distance. The slice's bounding sphere sets the box's width, so turning the
// camera does not resize it much. inv is used without translation, so positions stay relative to
// the camera until it is added.
void clouds_bsm_cascades(CloudMarch* m, const f32 sun[3], const f32 camera[3], const f32 inv[16], f32 near_plane, f32 shadow_far, f32 top_y) {
  const u32 count = m->tier.shadow_cascades < 3 ? m->tier.shadow_cascades : 3;
  const u32 size = m->tier.cascade_shadow_size ? m->tier.cascade_shadow_size : 512;
  // A near plane above 0 and a far plane at least twice as distant keep the ratio in
  // clouds_cascade_split valid.
  const f32 n = fmaxf(near_plane, 0.01f), far_plane = fmaxf(shadow_far, 2.0f * n);
  // The light basis: f along the light's travel, r and u across it.
  f32 f[3] = {-sun[0], -sun[1], -sun[2]};
  normalize3(f);
  // The Y axis serves as reference unless the light is nearly vertical, where the cross product
  // would collapse to zero; X is used then.
  const f32 ref[3] = {fabsf(f[1]) > 0.99f ? 1.0f : 0.0f, fabsf(f[1]) > 0.99f ? 0.0f : 1.0f, 0.0f};
  f32 r[3] = {f[1] * ref[2] - f[2] * ref[1], f[2] * ref[0] - f[0] * ref[2], f[0] * ref[1] - f[1] * ref[0]};
  normalize3(r);
  const f32 u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
  // The view's corner rays and its forward ray (camera-relative).
  auto ray = [&](f32 x, f32 y, f32 out[3]) {
    f32 a[4], b[4];
    for (u32 i = 0; i < 4; i++) {
      a[i] = inv[i] * x + inv[4 + i] * y + inv[8 + i] + inv[12 + i];
      b[i] = inv[i] * x + inv[4 + i] * y + inv[8 + i] * 0.5f + inv[12 + i];
    }
    // Subtracts the point at depth 1 from the point at depth 0.5. This faces forwards only if
    // depth 1 is the nearer of the two, which is the reversed depth convention.
    for (u32 i = 0; i < 3; i++) out[i] = b[i] / b[3] - a[i] / a[3];
    normalize3(out);
  };
  f32 corners[4][3], fwd[3];
  ray(-1, -1, corners[0]), ray(1, -1, corners[1]), ray(-1, 1, corners[2]), ray(1, 1, corners[3]), ray(0, 0, fwd);
  memset(m->cascade_splits, 0, sizeof(m->cascade_splits));
  for (u32 c = 0; c < count; c++) {
    const f32 d0 = clouds_cascade_split(n, far_plane, c, count), d1 = clouds_cascade_split(n, far_plane, c + 1, count);
    f32 pts[8][3], centre[3] = {0, 0, 0};
    for (u32 k = 0; k < 8; k++) {
      const f32* d = corners[k & 3];
      const f32 along = d[0] * fwd[0] + d[1] * fwd[1] + d[2] * fwd[2];
      // Dividing by the cosine to the forward ray puts the corner on the plane at that view depth;
      // using the distance itself would pull the corners in.
      const f32 s = (k < 4 ? d0 : d1) / fmaxf(along, 1e-4f);
      for (u32 i = 0; i < 3; i++) pts[k][i] = d[i] * s, centre[i] += pts[k][i] / 8.0f;
    }
    f32 rho = 0.0f;
    for (u32 k = 0; k < 8; k++) {
      const f32 dx = pts[k][0] - centre[0], dy = pts[k][1] - centre[1], dz = pts[k][2] - centre[2];
      rho = fmaxf(rho, sqrtf(dx * dx + dy * dy + dz * dz));
    }
    // Rounding the radius up to a whole unit hides tiny changes from frame to frame, so the texel
    // size below stays steady.
    rho = fmaxf(ceilf(rho), 1.0f);
    for (u32 i = 0; i < 3; i++) centre[i] += camera[i];
    // Snapped to the texel grid across the light.
    const f32 texel = 2.0f * rho / (f32)size;
    const f32 cr = floorf((centre[0] * r[0] + centre[1] * r[1] + centre[2] * r[2]) / texel) * texel;
    const f32 cu = floorf((centre[0] * u[0] + centre[1] * u[1] + centre[2] * u[2]) / texel) * texel;
    const f32 cf = centre[0] * f[0] + centre[1] * f[1] + centre[2] * f[2];
    f32 cc[3];
    for (u32 i = 0; i < 3; i++) cc[i] = r[i] * cr + u[i] * cu + f[i] * cf;
    const f32 sun_y = fmaxf(-f[1], 0.05f);
    // Moves the box's start back towards the sun far enough to include the cloud tops. With tops
    // at 2200, the centre at 200, sun_y = 0.5 and a radius of 256, near_d is 256 + 4000 = 4256 and
    // the depth 4512.
    const f32 near_d = rho + fmaxf(top_y - cc[1], 0.0f) / sun_y, depth = near_d + rho;
    f32* vp = m->cascade_view_proj[c];
    f32* iv = m->cascade_inv_view_proj[c];
    memset(vp, 0, 64);
    memset(iv, 0, 64);
    for (u32 i = 0; i < 3; i++) {
      // The two matrices are written together as exact inverses, so a change to one must be
      // carried into the other. Depth runs from 0 at the start nearest the sun to 1 at the far
      // side.
      vp[i * 4 + 0] = r[i] / rho, vp[i * 4 + 1] = u[i] / rho, vp[i * 4 + 2] = f[i] / depth;
      iv[0 + i] = r[i] * rho, iv[4 + i] = u[i] * rho, iv[8 + i] = f[i] * depth, iv[12 + i] = cc[i] - f[i] * near_d;
    }
    vp[12] = -cr / rho, vp[13] = -cu / rho, vp[14] = (near_d - cf) / depth, vp[15] = 1.0f;
    iv[15] = 1.0f;
    // Stores the far end of the slice; entries past the count stay 0 from the memset above.
    m->cascade_splits[c] = d1;
  }
  m->cascade_count = count;
}

// Draws the cascades into the atlas, or returns true without drawing when the atlas is already
// right for these parameters. False means that the atlas must not be read.
bool clouds_bsm_record(CloudMarch* m, const CloudNoise* n, const CloudsBlock* block, const f32 camera[3]) {
  const GpuComputePipeline p = m->programs[CLOUDS_MARCH_PROGRAM_BSM];
  if (!m->cascade_count || !n->generated || !p || gpu_compute_pipeline_status(p) != 1 || !m->cascades || !gpu_texture_is_ready(m->cascades))
    return false;
  CloudsBsmParams bp = {};
  bp.clouds = *block;
  memcpy(bp.inv_light_view_proj, m->cascade_inv_view_proj, sizeof(bp.inv_light_view_proj));
  bp.cascade_count = m->cascade_count;
  bp.size = m->tier.cascade_shadow_size;
  clouds_shadow_band(block, &bp.shadow_bottom, &bp.shadow_top);
  bp.max_iterations = m->tier.cascade_shadow_max_iterations;
  bp.min_step = m->tier.cascade_shadow_min_step, bp.max_step = m->tier.cascade_shadow_max_step;
  bp.camera_world[0] = camera[0], bp.camera_world[1] = camera[1], bp.camera_world[2] = camera[2];
  // color_idx changes after the first march, so clearing it keeps such a change from forcing a
  // redraw through the comparison below.
  bp.clouds.color_idx = 0, bp.clouds.lit_apply = 0;  // not read by the cascades
  static_assert(sizeof(bp) == sizeof(m->bsm_last), "bsm_last");
  // Skips the dispatch when nothing in the block moved, for instance with a still camera, a still
  // sun and no wind. The count must be non-zero, because after a resize the new atlas is empty
  // although bsm_last still matches.
  if (m->bsm_dispatches && !memcmp(&bp, m->bsm_last, sizeof(bp))) return true;
  memcpy(m->bsm_last, &bp, sizeof(bp));
  m->bsm_dispatches++;
  gpu_texture_barrier(m->cascades, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b = {};
  b.texture_count = 4;
  b.textures[0] = n->weather, b.textures[1] = n->shape, b.textures[2] = n->shape_detail, b.textures[3] = n->turbulence;
  b.image_count = 1;
  b.images[0] = {m->cascades, 0};
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, &bp, sizeof(bp));
  // Covers the full strip of cascades: three of 512 give 192 x 64 groups.
  gpu_dispatch((m->cascade_count * bp.size + 7) / 8, (bp.size + 7) / 8, 1);
  gpu_texture_barrier(m->cascades, GPU_ACCESS_READ);
  return true;
}
