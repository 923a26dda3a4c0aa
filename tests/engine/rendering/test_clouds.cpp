// The clouds without a device: the default layers, a layer of height 0 contributing nothing (no
// density, no shadow mask, outside the bounds and the empty intervals), the intervals of
// overlapping and separate layers, the block's derived words (camera radius at least 1 m above the
// ground, weather offset from the wind), the sixteen-frame march order covering each 4 x 4 block
// once, the shadow map's centre kept for moves under 32 m, the cascade splits, the sun's
// illuminance through the atmosphere and the march switched on only at HIGH and ULTRA. On lavapipe,
// among others: the ground in the renderer's picture under a dense layer darker by its shadow.
#include <gtest/gtest.h>
#include <math.h>

#include <set>
#include <vector>

#include <unistd.h>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "renderer_test_util.h"
#include "test_sky_compile.h"

TEST(Clouds, DefaultLayersBoundsAndIntervals) {
  CloudsParams p;
  clouds_params_default(&p);
  EXPECT_EQ(p.layers[0].altitude, 750.0f);
  EXPECT_EQ(p.layers[1].height, 1200.0f);
  EXPECT_EQ(p.layers[2].density_scale, 0.003f);
  EXPECT_EQ(p.layers[2].shadow, 0u);
  EXPECT_EQ(p.layers[3].height, 0.0f);
  EXPECT_EQ(p.layers[1].density_profile.linear_term, 0.75f);
  EXPECT_EQ(p.layers[0].shape_altering_bias, 0.35f);
  EXPECT_EQ(p.multi_scattering_octaves, 8u);
  f32 lo, hi;
  clouds_layer_bounds(&p, &lo, &hi);
  EXPECT_EQ(lo, 750.0f);
  EXPECT_EQ(hi, 8000.0f);
  f32 a[4], b[4];
  // Layers 0 and 1 overlap (750..1400, 1000..2200): one empty interval up to layer 2.
  EXPECT_EQ(clouds_layer_intervals(&p, a, b), 1u);
  EXPECT_EQ(a[0], 2200.0f);
  EXPECT_EQ(b[0], 7500.0f);
  EXPECT_EQ(a[1], 0.0f);
  // Four separate layers out of order: three intervals, sorted.
  CloudsParams q = p;
  q.layers[0] = p.layers[2];                                  // 7500..8000
  q.layers[1].altitude = 100, q.layers[1].height = 100;       // 100..200
  q.layers[2].altitude = 3000, q.layers[2].height = 500;      // 3000..3500
  q.layers[3] = p.layers[0];                                  // 750..1400
  EXPECT_EQ(clouds_layer_intervals(&q, a, b), 3u);
  EXPECT_TRUE(a[0] == 200.0f && b[0] == 750.0f && a[1] == 1400.0f && b[1] == 3000.0f && a[2] == 3500.0f && b[2] == 7500.0f);
  // No layers: bounds (0, 0), no intervals.
  CloudsParams none = p;
  for (CloudLayerParams& l : none.layers) l.height = 0.0f;
  clouds_layer_bounds(&none, &lo, &hi);
  EXPECT_TRUE(lo == 0.0f && hi == 0.0f);
  EXPECT_EQ(clouds_layer_intervals(&none, a, b), 0u);
}

TEST(Clouds, BlockWords) {
  CloudsParams p;
  clouds_params_default(&p);
  // A layer of height 0 contributes nothing even with a density and a shadow flag.
  p.layers[3].altitude = 20000.0f;
  p.layers[3].shadow = 1;
  p.wind[0] = 10.0f, p.wind[1] = -4.0f;
  p.ground_height = 5.0f;
  CloudsFrameInput in = {};
  in.sun_direction[1] = 1.0f;
  in.camera[0] = 12.0f, in.camera[1] = 3.0f, in.camera[2] = -7.0f;  // below ground + 1 m
  in.bottom_radius_m = 6360000.0f;
  in.time = 50.0f;
  const CloudsBlock b = clouds_params_build(&p, &in);
  EXPECT_EQ(b.density_scales[3], 0.0f);
  EXPECT_EQ(b.shadow_layer_mask[3], 0.0f);
  EXPECT_EQ(b.shadow_layer_mask[0], 1.0f);
  EXPECT_EQ(b.shadow_layer_mask[2], 0.0f);
  EXPECT_EQ(b.max_height, 8000.0f);  // not the absent layer's 20000
  EXPECT_EQ(b.max_interval_heights[1], 0.0f);
  EXPECT_EQ(b.min_layer_heights[1], 1000.0f);
  EXPECT_EQ(b.max_layer_heights[1], 2200.0f);
  EXPECT_EQ(b.camera[1], 6360001.0f);
  EXPECT_EQ(b.camera[0], 12.0f);
  EXPECT_FLOAT_EQ(b.weather_offset[0], -10.0f * 50.0f / 100000.0f);
  EXPECT_FLOAT_EQ(b.weather_offset[1], 4.0f * 50.0f / 100000.0f);
  EXPECT_FLOAT_EQ(b.weather_repeat[0], 1.0f / 100000.0f);
  EXPECT_FLOAT_EQ(b.shape_repeat[0], 1.0f / 3333.333f);
  EXPECT_EQ(b.turbulence_repeat[1], 20.0f);
  EXPECT_EQ(b.mode, 1u);
  EXPECT_EQ(b.weather_texels, 512.0f);
  EXPECT_EQ(b.multi_scattering_octaves, 8u);
  in.marching = 1;
  EXPECT_EQ(clouds_params_build(&p, &in).mode, 2u);
}

TEST(Clouds, MarchOrderShadowCentreAndCascades) {
  std::set<u32> seen;
  for (u32 f = 0; f < 16; f++) {
    u32 x, y;
    clouds_sub_pixel(f, &x, &y);
    EXPECT_LT(x, 4u);
    EXPECT_LT(y, 4u);
    seen.insert(y * 4 + x);
    u32 x2, y2;
    clouds_sub_pixel(f + 16, &x2, &y2);
    EXPECT_TRUE(x2 == x && y2 == y);  // the order repeats every sixteen frames
  }
  EXPECT_EQ(seen.size(), 16u);  // a permutation of the sixteen offsets
  f32 c0[2], c1[2];
  clouds_shadow_center(100.0f, -50.0f, 512, c0);
  EXPECT_EQ(c0[0], 96.0f);
  EXPECT_EQ(c0[1], -64.0f);
  clouds_shadow_center(127.9f, -32.1f, 512, c1);  // moved under 32 m inside the cell
  EXPECT_TRUE(c1[0] == c0[0] && c1[1] == c0[1]);
  clouds_shadow_center(128.0f, -50.0f, 512, c1);
  EXPECT_EQ(c1[0], 128.0f);
  EXPECT_FLOAT_EQ(clouds_cascade_split(0.5f, 50000.0f, 0, 3), 0.5f);
  EXPECT_FLOAT_EQ(clouds_cascade_split(0.5f, 50000.0f, 3, 3), 50000.0f);
  const f32 mid = clouds_cascade_split(0.5f, 50000.0f, 1, 3);
  EXPECT_NEAR(mid, 0.6f * 0.5f * powf(100000.0f, 1.0f / 3.0f) + 0.4f * (0.5f + 49999.5f / 3.0f), 0.01f);
}

TEST(Clouds, SunIlluminanceAndQuality) {
  SkyAtmosphereParams a;
  sky_atmosphere_params_default(&a);
  const f32 white[3] = {1, 1, 1};
  f32 noon[3], low[3];
  clouds_sun_illuminance(&a, white, 2.0f, 0.5f, 1500.0f, 1.0f, noon);
  f32 t[3];
  atmosphere_transmittance_cpu(&a, a.bottom_radius_km + 1.5f, 1.0f, 40, t);
  EXPECT_FLOAT_EQ(noon[0], t[0]);
  clouds_sun_illuminance(&a, white, 2.0f, 0.5f, 1500.0f, 0.05f, low);
  EXPECT_LT(low[2] / low[0], noon[2] / noon[0]);  // redder low
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  r->quality_level = RENDERER_QUALITY_MEDIUM;
  CloudsParams bad = {};  // weather tile size 0: the defaults
  const u32 h = renderer_clouds_add(r, &r->allocator, &bad);
  ASSERT_NE(h, 0u);
  CloudsFeature* f = renderer_clouds_feature(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->params.weather_tile_size, 100000.0f);
  EXPECT_EQ(f->marching, 0u);
  EXPECT_EQ(renderer_feature_get(r, h)->order, -999998);
  const u32 march[4] = {0, 0, 1, 1};
  for (u32 q = 0; q < 4; q++) {
    clouds_quality_changed(r, q, f);
    EXPECT_EQ(f->marching, march[q]) << q;
  }
  arena_destroy(arena);
}

// ---- the noise set and the shadow map on lavapipe ---------------------------------------------------

namespace {

struct WeatherMap {
  const std::vector<u8>* texels;
  f64 shift;  // added to every read (the filter's 8-bit result is within one code)
};

// The weather map's R as the linear wrapping sampler reads level 0.
f64 weather_bilinear(void* user, f64 u, f64 v) {
  const std::vector<u8>& t = *((WeatherMap*)user)->texels;
  const i64 n = CLOUDS_WEATHER_SIZE;
  const f64 x = u * n - 0.5, y = v * n - 0.5, fx = floor(x), fy = floor(y), ax = x - fx, ay = y - fy;
  auto at = [&](i64 xi, i64 yi) { return t[(size_t)((((yi % n) + n) % n) * n + (((xi % n) + n) % n)) * 4] / 255.0; };
  return (at((i64)fx, (i64)fy) * (1 - ax) + at((i64)fx + 1, (i64)fy) * ax) * (1 - ay) + (at((i64)fx, (i64)fy + 1) * (1 - ax) + at((i64)fx + 1, (i64)fy + 1) * ax) * ay +
         ((WeatherMap*)user)->shift;
}

f32 half_at(const std::vector<u8>& v, size_t i) {
  const u32 h = (u32)v[i] | (u32)v[i + 1] << 8;
  const u32 e = (h >> 10) & 31u, m = h & 1023u;
  const f32 x = e == 0 ? ldexpf((f32)m, -24) : ldexpf((f32)(m | 1024u), (i32)e - 25);
  return h & 0x8000u ? -x : x;
}

// How well a square RGBA8 slice tiles: the mean step across its wrap seam (last column to the
// first) over the mean step between neighbouring columns inside it, channel c.
f64 seam_ratio(const std::vector<u8>& t, u32 n, u32 c) {
  f64 seam = 0, inside = 0;
  for (u32 y = 0; y < n; y++) {
    seam += fabs((f64)t[((size_t)y * n + n - 1) * 4 + c] - t[((size_t)y * n) * 4 + c]);
    for (u32 x = 1; x < n; x++) inside += fabs((f64)t[((size_t)y * n + x) * 4 + c] - t[((size_t)y * n + x - 1) * 4 + c]);
  }
  return (seam / n) / fmax(inside / ((f64)n * (n - 1)), 1e-9);
}

// The noise generated once (varied, tiling across the seam of each plane and slice, the weather
// levels averaging the level above), then the non-volumetric shadow map for a sun 30 degrees from
// the zenith, one case per row: every checked texel's transmittance equals exp(-depth) of the CPU's
// height steps over the device's weather map within one code of its filtered read (0.01, and the
// depth within 1 % where below 20); full
// coverage leaves the ground under the layers dark, none and absent layers leave it lit, part
// coverage over a weather map seen whole some of each.
void clouds_noise_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  CloudNoise n = {};
  CK(clouds_noise_init(&n));
  bool generated = false;
  for (u32 i = 0; i < 10 && !generated; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    generated = clouds_generate_noise(&n);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(generated && n.generated == 1 && !clouds_generate_noise(&n));
  const std::vector<u8> shape = gpu_test_read_texture(n.shape, 0, 0, 4), detail = gpu_test_read_texture(n.shape_detail, 0, 0, 4);
  const std::vector<u8> weather = gpu_test_read_texture(n.weather, 0, 0, 4), weather1 = gpu_test_read_texture(n.weather, 1, 0, 4);
  const std::vector<u8> weather_top = gpu_test_read_texture(n.weather, CLOUDS_WEATHER_LEVELS - 1, 0, 4);
  const std::vector<u8> turbulence = gpu_test_read_texture(n.turbulence, 0, 0, 4);
  struct Plane {
    const std::vector<u8>* t;
    u32 size, channels;
  } planes[] = {{&shape, CLOUDS_SHAPE_SIZE, 4}, {&detail, CLOUDS_DETAIL_SIZE, 3}, {&weather, CLOUDS_WEATHER_SIZE, 2}, {&turbulence, CLOUDS_TURBULENCE_SIZE, 2}};
  for (const Plane& p : planes) {
    CK(p.t->size() == (size_t)p.size * p.size * 4);
    if (p.t->size() != (size_t)p.size * p.size * 4) continue;
    for (u32 c = 0; c < p.channels; c++) {
      u32 lo = 255, hi = 0;
      for (size_t i = c; i < p.t->size(); i += 4) lo = (*p.t)[i] < lo ? (*p.t)[i] : lo, hi = (*p.t)[i] > hi ? (*p.t)[i] : hi;
      const f64 ratio = seam_ratio(*p.t, p.size, c);
      if (!(hi - lo > 60 && ratio < 2.5)) fprintf(stderr, "noise %u channel %u: range %u..%u, seam ratio %g\n", p.size, c, lo, hi, ratio);
      CK(hi - lo > 60 && ratio < 2.5);
    }
  }
  if (weather.size() == (size_t)CLOUDS_WEATHER_SIZE * CLOUDS_WEATHER_SIZE * 4 && weather1.size() == weather.size() / 4 && weather_top.size() == 4) {
    u32 off = 0;
    f64 mean = 0;
    const u32 h = CLOUDS_WEATHER_SIZE / 2;
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < h; x++) {
        f64 box = 0;
        for (u32 k = 0; k < 4; k++) box += weather[((size_t)(2 * y + k / 2) * CLOUDS_WEATHER_SIZE + 2 * x + k % 2) * 4] / 4.0;
        off += fabs(box - weather1[((size_t)y * h + x) * 4]) > 1.0;
      }
    for (size_t i = 0; i < weather.size(); i += 4) mean += weather[i];
    mean /= (f64)CLOUDS_WEATHER_SIZE * CLOUDS_WEATHER_SIZE;
    CK(off == 0 && fabs(weather_top[0] - mean) <= 4.0);
  }
  // The shadow map's cases.
  struct Case {
    f32 coverage;
    bool absent;
    f32 least_lit, most_dark;  // fractions of checked texels with T > 0.9 and T < 0.1 at least
    f32 weather_tile;
  } cases[] = {{1.0f, false, 0.0f, 1.0f, 100000.0f}, {0.0f, false, 1.0f, 0.0f, 100000.0f}, {1.0f, true, 1.0f, 0.0f, 100000.0f},
               {0.35f, false, 0.1f, 0.1f, 16384.0f}};
  WeatherMap wm = {&weather, 0.0};
  for (const Case& k : cases) {
    CloudsParams cp;
    clouds_params_default(&cp);
    cp.coverage = k.coverage;
    cp.weather_tile_size = k.weather_tile;
    if (k.absent)
      for (CloudLayerParams& l : cp.layers) l.height = 0.0f;
    CloudsFrameInput in = {};
    const f32 z = 30.0f * 3.14159265f / 180.0f;
    in.sun_direction[0] = sinf(z) * 0.6f, in.sun_direction[1] = cosf(z), in.sun_direction[2] = sinf(z) * 0.8f;
    in.camera[0] = 1000.0f, in.camera[1] = 2.0f, in.camera[2] = -3000.0f;
    in.bottom_radius_m = 6360000.0f;
    const CloudsBlock block = clouds_params_build(&cp, &in);
    f32 center[2];
    clouds_shadow_center(in.camera[0], in.camera[2], CLOUDS_SHADOW_SIZE, center);
    gpu_begin_frame();
    const bool ran = clouds_update_shadow(&n, &block, center, 0);
    gpu_end_frame();
    gpu_wait_idle();
    CK(ran);
    const std::vector<u8> map = gpu_test_read_texture(n.shadow, 0, 0, 8);
    CK(map.size() == (size_t)CLOUDS_SHADOW_SIZE * CLOUDS_SHADOW_SIZE * 8);
    if (map.size() != (size_t)CLOUDS_SHADOW_SIZE * CLOUDS_SHADOW_SIZE * 8) continue;
    u32 bad = 0, lit = 0, dark = 0, checked = 0;
    for (u32 i = 0; i < CLOUDS_SHADOW_SIZE * CLOUDS_SHADOW_SIZE; i += 97, checked++) {
      const u32 x = i % CLOUDS_SHADOW_SIZE, y = i / CLOUDS_SHADOW_SIZE;
      const f32 wx = center[0] + ((x + 0.5f) / CLOUDS_SHADOW_SIZE * 2.0f - 1.0f) * CLOUDS_SHADOW_EXTENT;
      const f32 wz = center[1] + ((y + 0.5f) / CLOUDS_SHADOW_SIZE * 2.0f - 1.0f) * CLOUDS_SHADOW_EXTENT;
      // The depth for the weather read exactly and one code either side (lavapipe filters RGBA8
      // to 8 bits).
      f64 depth[3];
      for (u32 j = 0; j < 3; j++) {
        wm.shift = ((f64)j - 1.0) / 255.0;
        depth[j] = clouds_shadow_depth_cpu(&block, wx, wz, CLOUDS_SHADOW_STEPS, weather_bilinear, &wm);
      }
      const f64 dlo = fmin(depth[0], depth[2]), dhi = fmax(depth[0], depth[2]);
      const f32 t = half_at(map, (size_t)i * 8), d = half_at(map, (size_t)i * 8 + 2);
      const bool ok = t >= exp(-dhi) - 0.01 && t <= exp(-dlo) + 0.01 && (dlo >= 20.0 || (d >= dlo * 0.99 - 1e-3 && d <= dhi * 1.01 + 1e-3));
      if (!ok && bad++ < 4) fprintf(stderr, "coverage %g texel %u,%u: T %g depth %g, cpu depth %g..%g\n", k.coverage, x, y, t, d, dlo, dhi);
      lit += t > 0.9f, dark += t < 0.1f;
    }
    CK(bad == 0);
    if (!(lit >= k.least_lit * checked && dark >= k.most_dark * checked))
      fprintf(stderr, "coverage %g: %u lit and %u dark of %u\n", k.coverage, lit, dark, checked);
    CK(lit >= k.least_lit * checked && dark >= k.most_dark * checked);
  }
  CK(n.shadow_dispatches == 4);
  // Forward shading's cloud shadow over the last map (part coverage): ground points inside the
  // square read the map's transmittance as the linear sampler does (2e-3); points outside it, a
  // light other than the clouds' sun and a disabled block give 1.
  const std::vector<u32> words = test_compile_program("test_cloud_shadow_eval.comp");
  CK(!words.empty());
  GpuComputePipelineDesc pd = {};
  pd.name = "test_cloud_shadow_eval";
  pd.cs_code = words.data();
  pd.cs_code_len = (u32)words.size() * 4;
  pd.uniform_block_count = 2;
  pd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, 1360, 1, 0, renderer_fnv1a32("_QxLighting")};
  pd.uniform_blocks[1] = {GPU_STAGE_COMPUTE, 16, 4, 0, renderer_fnv1a32("_CloudShadowEvalParams")};
  pd.srv_buffer_count = 1;
  pd.srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 16, 0};
  pd.uav_buffer_count = 1;
  pd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, 0};
  pd.has_srv_heap = 1;
  pd.thread_group_x = 64, pd.thread_group_y = 1, pd.thread_group_z = 1;
  GpuComputePipeline prog = words.empty() ? 0 : gpu_make_compute_pipeline(&pd);
  for (int spin = 0; spin < 20000 && prog && gpu_compute_pipeline_status(prog) == 0; spin++) usleep(1000);
  CK(prog && gpu_compute_pipeline_status(prog) == 1);
  const std::vector<u8> map = gpu_test_read_texture(n.shadow, 0, 0, 8);
  if (prog && map.size() == (size_t)CLOUDS_SHADOW_SIZE * CLOUDS_SHADOW_SIZE * 8) {
    CloudsParams cp;
    clouds_params_default(&cp);
    CloudsFrameInput in = {};
    const f32 z = 30.0f * 3.14159265f / 180.0f;
    in.sun_direction[0] = sinf(z) * 0.6f, in.sun_direction[1] = cosf(z), in.sun_direction[2] = sinf(z) * 0.8f;
    in.camera[0] = 1000.0f, in.camera[1] = 2.0f, in.camera[2] = -3000.0f;
    const CloudsBlock block = clouds_params_build(&cp, &in);
    f32 center[2];
    clouds_shadow_center(in.camera[0], in.camera[2], CLOUDS_SHADOW_SIZE, center);
    const f32 light[3] = {-in.sun_direction[0], -in.sun_direction[1], -in.sun_direction[2]};
    std::vector<f32> pts;
    std::vector<f64> want;
    u32 seed = 12345;
    auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0; };
    for (u32 i = 0; i < 200; i++) {
      const bool outside = i % 10 == 9, other_light = i % 10 == 8;
      const f64 span = outside ? 3.0 : 0.98;
      f64 x = center[0] + (rnd() * 2 - 1) * span * CLOUDS_SHADOW_EXTENT, zz = center[1] + (rnd() * 2 - 1) * span * CLOUDS_SHADOW_EXTENT;
      if (outside && fabs(x - center[0]) < 1.1 * CLOUDS_SHADOW_EXTENT) x = center[0] + 1.5 * CLOUDS_SHADOW_EXTENT;
      const f32 p[8] = {(f32)x, 0.3f, (f32)zz, 0.0f, other_light ? 0.0f : light[0], other_light ? -1.0f : light[1], other_light ? 0.0f : light[2], 0.0f};
      pts.insert(pts.end(), p, p + 8);
      f64 w = 1.0;
      if (!outside && !other_light) {
        const f64 u = ((f32)x - center[0]) * (1.0 / CLOUDS_SHADOW_EXTENT) * 0.5 + 0.5, v = ((f32)zz - center[1]) * (1.0 / CLOUDS_SHADOW_EXTENT) * 0.5 + 0.5;
        const i64 s = CLOUDS_SHADOW_SIZE;
        const f64 fx = u * s - 0.5, fy = v * s - 0.5, x0 = floor(fx), y0 = floor(fy), ax = fx - x0, ay = fy - y0;
        auto at = [&](i64 xi, i64 yi) {
          xi = xi < 0 ? 0 : (xi >= s ? s - 1 : xi), yi = yi < 0 ? 0 : (yi >= s ? s - 1 : yi);
          return (f64)half_at(map, (size_t)(yi * s + xi) * 8);
        };
        w = (at((i64)x0, (i64)y0) * (1 - ax) + at((i64)x0 + 1, (i64)y0) * ax) * (1 - ay) + (at((i64)x0, (i64)y0 + 1) * (1 - ax) + at((i64)x0 + 1, (i64)y0 + 1) * ax) * ay;
      }
      want.push_back(w);
    }
    const u32 count = (u32)want.size();
    auto run = [&](u32 present) {
      std::vector<u8> lighting(1360, 0);
      const CloudShadowBlock sb = clouds_shadow_block(&block, center, gpu_get_descriptor_index(n.shadow), present);
      memcpy(lighting.data() + 1184, &sb, sizeof(sb));
      GpuBufferDesc bd = {};
      bd.type = GPU_BUFFER_STORAGE, bd.usage = GPU_USAGE_GPU_WRITE, bd.stride = 16;
      bd.size = count * 32, bd.data = pts.data(), bd.label = "cloud shadow eval points";
      GpuBuffer inb = gpu_make_buffer(&bd);
      bd.size = count * 16, bd.data = nullptr, bd.allow_readback = 1, bd.label = "cloud shadow eval results";
      GpuBuffer out = gpu_make_buffer(&bd);
      gpu_begin_frame();
      gpu_apply_compute_pipeline(prog);
      GpuComputeBindings b = {};
      b.srv_buffer_count = 1, b.srv_buffers[0] = inb;
      b.uav_buffer_count = 1, b.uav_buffers[0] = out;
      gpu_apply_compute_bindings(&b);
      gpu_apply_compute_uniforms(1, lighting.data(), (u32)lighting.size());
      const u32 params[4] = {count, 0, 0, 0};
      gpu_apply_compute_uniforms(4, params, sizeof(params));
      gpu_dispatch((count + 63) / 64, 1, 1);
      gpu_buffer_barrier(out, GPU_ACCESS_READ);
      gpu_queue_buffer_read(out);
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<f32> r(count * 4);
      CK(gpu_get_buffer_read(out, 0, r.data(), (u32)r.size() * 4) == 1);
      gpu_destroy_buffer(inb);
      gpu_destroy_buffer(out);
      return r;
    };
    const std::vector<f32> got = run(1), off = run(0);
    u32 bad = 0, dark = 0, lit = 0;
    for (u32 i = 0; i < count; i++) {
      if (!(fabs(got[i * 4] - want[i]) <= 2e-3) && bad++ < 4) fprintf(stderr, "cloud shadow point %u: %g, want %g\n", i, got[i * 4], want[i]);
      if (off[i * 4] != 1.0f) bad++;
      dark += got[i * 4] < 0.1f, lit += got[i * 4] > 0.9f && i % 10 < 8;
    }
    CK(bad == 0 && dark > 5 && lit > 5);
  }
  if (prog) gpu_destroy_compute_pipeline(prog);
  clouds_noise_destroy(&n);
  tctx_set_current(previous);
}

f64 weather_half(void*, f64, f64) { return 0.5; }

// The march's ray for a pixel of a w x h target as the program forms it (two points of the pixel's
// ray through the inverse view-projection, doubles).
void ndc_ray(const f32 inv[16], f64 nx, f64 ny, f64 dir[3]) {
  const f64 ndc[2] = {nx, ny};
  f64 a[4], b[4];
  for (u32 r = 0; r < 4; r++) {
    a[r] = inv[r] * ndc[0] + inv[4 + r] * ndc[1] + inv[8 + r] * 1.0 + inv[12 + r];
    b[r] = inv[r] * ndc[0] + inv[4 + r] * ndc[1] + inv[8 + r] * 0.5 + inv[12 + r];
  }
  f64 len = 0;
  for (u32 i = 0; i < 3; i++) dir[i] = b[i] / b[3] - a[i] / a[3], len += dir[i] * dir[i];
  for (u32 i = 0; i < 3; i++) dir[i] /= sqrt(len);
}

// Pixel rows run down, clip space's y up.
void pixel_ray(const f32 inv[16], u32 x, u32 y, u32 w, u32 h, f64 dir[3]) { ndc_ray(inv, (x + 0.5) / w * 2.0 - 1.0, 1.0 - (y + 0.5) / h * 2.0, dir); }

// The quarter-resolution march and its sixteen-frame reconstruction on a 64 x 64 target, a camera on
// the ground looking up into one layer 1000..1400 m (full coverage, density 1 - the height in it,
// three scattering octaves, powder and an ambient): after sixteen frames of a still camera every
// resolved pixel equals the CPU march of its own ray (light within 2 % + 0.002, transmittance within
// 0.01), and the CPU march's transmittance is exp(-extinction x half the path through the layer); with
// the history dropped every pixel shows the fresh sample of its 4 x 4 block.
void clouds_march_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  CloudNoise n = {};
  CloudMarch m = {};
  CK(clouds_noise_init(&n));
  CloudMarchTier tier;
  clouds_march_tier(RENDERER_QUALITY_HIGH, &tier);
  EXPECT_EQ(tier.min_step, 50.0f);
  constexpr u32 W = 64, H = 64;
  CK(clouds_march_resize(&m, W, H, &tier));
  CK(!clouds_march_resize(&m, W, H, &tier));  // unchanged: nothing to do
  bool generated = false;
  for (u32 i = 0; i < 10 && !generated; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    generated = clouds_generate_noise(&n);
    gpu_end_frame();
  }
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  gpu_wait_idle();
  CK(generated && clouds_march_ready(&m, &n));
  CloudsParams cp;
  clouds_params_default(&cp);
  for (CloudLayerParams& l : cp.layers) l.height = 0.0f;
  cp.layers[0].altitude = 1000.0f, cp.layers[0].height = 400.0f, cp.layers[0].density_scale = 0.004f;
  cp.layers[0].shape_amount = 0.0f, cp.layers[0].shape_detail_amount = 0.0f;
  // Density falling linearly to 0 at the top: the steps toward the sun leave the layer without a
  // jump in density.
  cp.layers[0].density_profile = {0.0f, 0.0f, -1.0f, 1.0f};
  cp.coverage = 1.0f;
  cp.absorption_coefficient = 0.1f;
  cp.multi_scattering_octaves = 3;
  CloudsFrameInput in = {};
  const f32 sl = sqrtf(0.3f * 0.3f + 0.9f * 0.9f + 0.2f * 0.2f);
  in.sun_direction[0] = 0.3f / sl, in.sun_direction[1] = 0.9f / sl, in.sun_direction[2] = 0.2f / sl;
  in.sun_illuminance[0] = 3.0f, in.sun_illuminance[1] = 2.5f, in.sun_illuminance[2] = 2.0f;
  in.camera[1] = 1.5f;
  in.bottom_radius_m = 6360000.0f;
  in.marching = 1;
  const CloudsBlock block = clouds_params_build(&cp, &in);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{3.0f, 10.0f, 1.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  auto params = [&]() {
    CloudsMarchParams mp = {};
    mp.clouds = block;
    clouds_march_params_fill(&m, &cp, &mp);
    memcpy(mp.inv_view_proj_rot, cam.inv_view_proj.m, sizeof(mp.inv_view_proj_rot));
    memcpy(mp.prev_view_proj, cam.view_proj.m, sizeof(mp.prev_view_proj));
    mp.flat_ambient[0] = 0.2f, mp.flat_ambient[1] = 0.25f, mp.flat_ambient[2] = 0.3f;
    return mp;
  };
  const CloudsMarchParams model = params();
  std::vector<f64> want((size_t)W * H * 4);
  const f64 k = (f64)block.scattering_coefficient + block.absorption_coefficient, R = block.bottom_radius, r0 = block.camera[1];
  u32 analytic_bad = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 dir[3];
      pixel_ray(cam.inv_view_proj.m, x, y, W, H, dir);
      clouds_march_ray_cpu(&model, dir, weather_half, nullptr, &want[((size_t)y * W + x) * 4]);
      // The path through the layer between the spheres R + 1000 and R + 1400 from below.
      auto far_root = [&](f64 radius) { const f64 b = r0 * dir[1]; return -b + sqrt(b * b - (r0 - radius) * (r0 + radius)); };
      const f64 path = far_root(R + 1400.0) - far_root(R + 1000.0), t = exp(-k * 0.004 * 0.5 * path);
      const f64 got = want[((size_t)y * W + x) * 4 + 3];
      if (t > 0.011 && !(fabs(got - t) < 2e-4) && analytic_bad++ < 3) fprintf(stderr, "cpu march %u,%u: T %g, analytic %g\n", x, y, got, t);
    }
  CK(analytic_bad == 0);
  auto check = [&](const std::vector<u8>& img, bool fresh_only, u32 sx, u32 sy) {
    u32 bad = 0;
    f64 lit = 0;
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        const u32 mx = fresh_only ? (x / 4) * 4 + sx : x, my = fresh_only ? (y / 4) * 4 + sy : y;
        const f64* w = &want[((size_t)my * W + mx) * 4];
        const size_t at = ((size_t)y * W + x) * 8;
        bool ok = fabs(half_at(img, at + 6) - w[3]) <= 0.01;
        for (u32 c = 0; c < 3; c++) ok = ok && fabs(half_at(img, at + 2 * c) - w[c]) <= 0.02 * w[c] + 0.002;
        lit += w[0];
        if (!ok && bad++ < 4)
          fprintf(stderr, "clouds pixel %u,%u: %g %g %g T %g, want %g %g %g T %g\n", x, y, half_at(img, at), half_at(img, at + 2),
                  half_at(img, at + 4), half_at(img, at + 6), w[0], w[1], w[2], w[3]);
      }
    CK(bad == 0 && lit > 0.01 * W * H);
  };
  bool ran = true;
  for (u32 f = 0; f < 16; f++) {
    CloudsMarchParams mp = params();
    gpu_begin_frame();
    ran = clouds_march_record(&m, &n, &mp, 0, f > 0) && ran;
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(ran && m.frame == 16 && m.history_valid == 1);
  std::vector<u8> img = gpu_test_read_texture(m.resolved, 0, 0, 8);
  CK(img.size() == (size_t)W * H * 8);
  if (img.size() == (size_t)W * H * 8) check(img, false, 0, 0);
  CloudsMarchParams mp = params();  // frame 16: the sub-pixel of frame 0 again
  gpu_begin_frame();
  CK(clouds_march_record(&m, &n, &mp, 0, 0));
  gpu_end_frame();
  gpu_wait_idle();
  img = gpu_test_read_texture(m.resolved, 0, 0, 8);
  if (img.size() == (size_t)W * H * 8) check(img, true, mp.sub_pixel[0], mp.sub_pixel[1]);
  clouds_march_destroy(&m);
  clouds_noise_destroy(&n);
  tctx_set_current(previous);
}

// The shadow cascades of one uniform layer 1000..1400 m for a camera looking across the ground
// with the sun 37 degrees from the zenith: three cascades split as the formula gives, every slice
// corner inside its cascade's light volume and each inverse undoing its matrix; on the device
// (64-texel cascades) every checked texel's optical depth equals extinction x the chord of its light
// ray through the layer (1 % + 0.02), texels whose ray misses the layer hold none.
void clouds_bsm_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  CloudNoise n = {};
  CloudMarch m = {};
  CK(clouds_noise_init(&n));
  CloudMarchTier tier;
  clouds_march_tier(RENDERER_QUALITY_HIGH, &tier);
  tier.cascade_shadow_size = 64;
  CK(clouds_march_resize(&m, 16, 16, &tier));
  bool generated = false;
  for (u32 i = 0; i < 10 && !generated; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    generated = clouds_generate_noise(&n);
    gpu_end_frame();
  }
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  CK(generated);
  CloudsParams cp;
  clouds_params_default(&cp);
  for (CloudLayerParams& l : cp.layers) l.height = 0.0f;
  cp.layers[0].altitude = 1000.0f, cp.layers[0].height = 400.0f, cp.layers[0].density_scale = 0.004f;
  cp.layers[0].shape_amount = 0.0f, cp.layers[0].shape_detail_amount = 0.0f;
  cp.layers[0].density_profile = {0.0f, 0.0f, 0.0f, 1.0f};
  cp.layers[0].shadow = 1;
  cp.coverage = 1.0f;
  CloudsFrameInput in = {};
  const f32 sl = sqrtf(0.5f * 0.5f + 0.8f * 0.8f + 0.33f * 0.33f);
  in.sun_direction[0] = 0.5f / sl, in.sun_direction[1] = 0.8f / sl, in.sun_direction[2] = 0.33f / sl;
  const f32 cam_world[3] = {100.0f, 1.5f, -40.0f};
  in.camera[0] = cam_world[0], in.camera[1] = cam_world[1], in.camera[2] = cam_world[2];
  in.bottom_radius_m = 6360000.0f;
  in.marching = 1;
  const CloudsBlock block = clouds_params_build(&cp, &in);
  f32 band_bottom, band_top;
  clouds_shadow_band(&block, &band_bottom, &band_top);
  CK(band_bottom == 1000.0f && band_top == 1400.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{1.0f, 0.1f, 0.4f};
  cd.fov = 60.0f;

  camera_init(&cam, &cd);
  camera_update(&cam, 64, 64);
  clouds_bsm_cascades(&m, block.sun_direction, cam_world, cam.inv_view_proj.m, 0.1f, 50000.0f, band_top);
  CK(m.cascade_count == 3);
  for (u32 c = 0; c < 3; c++) {
    EXPECT_FLOAT_EQ(m.cascade_splits[c], clouds_cascade_split(0.1f, 50000.0f, c + 1, 3));
    const f32* vp = m.cascade_view_proj[c];
    const f32* iv = m.cascade_inv_view_proj[c];
    // Inverse: world -> light -> world.
    const f64 w[3] = {cam_world[0] + 300.0, 900.0, cam_world[2] - 200.0};
    f64 l[4], back[3];
    for (u32 i = 0; i < 4; i++) l[i] = vp[i] * w[0] + vp[4 + i] * w[1] + vp[8 + i] * w[2] + vp[12 + i];
    for (u32 i = 0; i < 3; i++) back[i] = iv[i] * l[0] + iv[4 + i] * l[1] + iv[8 + i] * l[2] + iv[12 + i];
    CK(fabs(back[0] - w[0]) < 0.05 && fabs(back[1] - w[1]) < 0.05 && fabs(back[2] - w[2]) < 0.05);
    // The slice's corners lie inside the light volume.
    const f32 d0 = clouds_cascade_split(0.1f, 50000.0f, c, 3) * 1.001f, d1 = m.cascade_splits[c];
    u32 outside = 0;
    for (u32 k = 0; k < 8; k++) {
      f64 dir[3], fwd[3];
      ndc_ray(cam.inv_view_proj.m, (k & 1) ? 1.0 : -1.0, (k & 2) ? 1.0 : -1.0, dir);
      ndc_ray(cam.inv_view_proj.m, 0.0, 0.0, fwd);
      const f64 along = dir[0] * fwd[0] + dir[1] * fwd[1] + dir[2] * fwd[2], dist = (k < 4 ? d0 : d1 * 0.999) / along;
      const f64 p[3] = {cam_world[0] + dir[0] * dist, cam_world[1] + dir[1] * dist, cam_world[2] + dir[2] * dist};
      for (u32 i = 0; i < 3; i++) l[i] = vp[i] * p[0] + vp[4 + i] * p[1] + vp[8 + i] * p[2] + vp[12 + i];
      outside += !(fabs(l[0]) <= 1.0 && fabs(l[1]) <= 1.0 && l[2] >= 0.0 && l[2] <= 1.0);
    }
    CK(outside == 0);
  }
  gpu_begin_frame();
  const bool ran = clouds_bsm_record(&m, &n, &block, cam_world);
  gpu_end_frame();
  gpu_begin_frame();
  const bool kept = clouds_bsm_record(&m, &n, &block, cam_world);  // the same parameters: nothing recorded
  gpu_end_frame();
  gpu_wait_idle();
  CK(ran && kept && m.bsm_dispatches == 1);
  const std::vector<u8> atlas = gpu_test_read_texture(m.cascades, 0, 0, 8);
  CK(atlas.size() == (size_t)3 * 64 * 64 * 8);
  if (atlas.size() == (size_t)3 * 64 * 64 * 8) {
    const f64 R = block.bottom_radius, r0 = block.camera[1], k = (f64)block.scattering_coefficient + block.absorption_coefficient;
    u32 bad = 0, shaded = 0, checked = 0;
    for (u32 i = 0; i < 3 * 64 * 64; i += 5, checked++) {
      const u32 x = i % (3 * 64), y = i / (3 * 64), c = x / 64;
      const f64 ndc[2] = {((x % 64) + 0.5) / 64.0 * 2.0 - 1.0, (y + 0.5) / 64.0 * 2.0 - 1.0};
      const f32* iv = m.cascade_inv_view_proj[c];
      f64 p0[3], p1[3];
      for (u32 j = 0; j < 3; j++) {
        p0[j] = iv[j] * ndc[0] + iv[4 + j] * ndc[1] + iv[12 + j];
        p1[j] = p0[j] + iv[8 + j];
      }
      f64 d[3], len = 0;
      for (u32 j = 0; j < 3; j++) d[j] = p1[j] - p0[j], len += d[j] * d[j];
      len = sqrt(len);
      for (u32 j = 0; j < 3; j++) d[j] /= len;
      const f64 q0[3] = {p0[0] - cam_world[0], p0[1] - cam_world[1] + r0, p0[2] - cam_world[2]};
      auto roots = [&](f64 radius, f64* t0, f64* t1) {
        const f64 b = q0[0] * d[0] + q0[1] * d[1] + q0[2] * d[2];
        const f64 cc = q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] - radius * radius, disc = b * b - cc;
        if (disc < 0) return false;
        *t0 = -b - sqrt(disc), *t1 = -b + sqrt(disc);
        return true;
      };
      f64 o0, o1, i0, i1, chord = 0.0;
      if (roots(R + 1400.0, &o0, &o1)) {
        f64 ts = fmax(o0, 0.0), te = fmin(o1, len);
        if (roots(R + 1000.0, &i0, &i1) && i0 > ts) te = fmin(te, i0);
        chord = fmax(te - ts, 0.0);
      }
      const f64 want = k * 0.004 * chord;
      const f32 front = half_at(atlas, (size_t)i * 8), depth = half_at(atlas, (size_t)i * 8 + 2);
      const bool ok = fabs(depth - want) <= 0.01 * want + 0.02 && (want > 0.05 ? front < 1.0f : (want > 0.0 || front == 1.0f));
      if (!ok && bad++ < 4) fprintf(stderr, "cascade texel %u,%u: front %g depth %g, want depth %g (chord %g)\n", x, y, front, depth, want, chord);
      shaded += want > 0.5;
    }
    CK(bad == 0 && shaded > checked / 4);
  }
  clouds_march_destroy(&m);
  clouds_noise_destroy(&n);
  tctx_set_current(previous);
}

}  // namespace

namespace {

// The cloud shadow in the picture: the ground seen from 20 m up under a high sun, drawn by the
// whole renderer at HIGH with one uniform dense layer 1000..1400 m casting shadow, then with the
// clouds removed (the ground in the open), then with the sun off (the ambient light alone). Every
// ground pixel under the layer is darker than in the open, and its sunlight (the picture less the
// ambient-only one) is the open ground's times the shadow map's transmittance at that point as
// the CPU integrates it (5 % of the open ground's sunlight).
void cloud_shadow_picture_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 128ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  constexpr u32 W = 32, H = 32;
  GpuRenderTargetDesc od = {};
  od.name = "cloud shadow picture";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  CloudsParams cp;
  clouds_params_default(&cp);
  for (CloudLayerParams& l : cp.layers) l.height = 0.0f;
  cp.layers[0].altitude = 1000.0f, cp.layers[0].height = 400.0f, cp.layers[0].density_scale = 0.003f;
  cp.layers[0].shape_amount = 0.0f, cp.layers[0].shape_detail_amount = 0.0f;
  cp.layers[0].density_profile = {0.0f, 0.0f, 0.0f, 1.0f};
  cp.layers[0].shadow = 1;
  cp.coverage = 1.0f;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.clouds_enabled = 1;
  memcpy(d.cloud_settings.words, &cp, sizeof(cp));
  RendererState* r = renderer_init(&d);
  CloudsFeature* f = renderer_clouds_feature(r);
  CK(f != nullptr);
  if (!f) return;
  RendererDirectionalLight sun = {};
  const f32 sl = sqrtf(0.3f * 0.3f + 0.9f * 0.9f + 0.3f * 0.3f);
  sun.direction = v3{-0.3f / sl, -0.9f / sl, -0.3f / sl};
  sun.color = v3{1.0f, 1.0f, 1.0f};
  sun.intensity = 20000.0f;
  renderer_set_directional_lights(r, &sun, 1);
  CK(rt_instantiate_ground(r, 0.0f) != 0);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 20.0f, 10.0f};
  cd.target = v3{0.0f, 0.0f, -10.0f};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  auto picture = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 8);
    CK(img.size() == (size_t)W * H * 8);
    std::vector<f64> g(W * H, 0.0);
    for (u32 i = 0; i < W * H && img.size() == (size_t)W * H * 8; i++) g[i] = half_at(img, (size_t)i * 8 + 2);  // green
    return g;
  };
  const std::vector<f64> clouded = picture(6);
  const CloudsBlock block = f->block;
  renderer_remove_feature(r, renderer_find_feature(r, "qx_clouds"));
  const std::vector<f64> open = picture(2);
  sun.intensity = 0.0f;
  renderer_set_directional_lights(r, &sun, 1);
  const std::vector<f64> ambient = picture(2);
  u32 ground = 0, lighter = 0, off = 0;
  f64 mean_t = 0.0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 dir[3];
      pixel_ray(cam.inv_view_proj.m, x, y, W, H, dir);
      if (dir[1] >= -0.05) continue;
      const f64 t = -20.0 / dir[1], gx = dir[0] * t, gz = 10.0 + dir[2] * t;
      if (fabs(gx) > 190.0 || fabs(gz) > 190.0) continue;
      const u32 i = y * W + x;
      ground++;
      lighter += !(clouded[i] < open[i]);
      const f64 want = exp(-clouds_shadow_depth_cpu(&block, (f32)gx, (f32)gz, 64, [](void*, f64, f64) { return 1.0; }, nullptr));
      const f64 sunlit = open[i] - ambient[i], got = clouded[i] - ambient[i];
      mean_t += want;
      if (!(fabs(got - sunlit * want) <= 0.05 * sunlit) && off++ < 4)
        fprintf(stderr, "  ground pixel %u,%u: sunlight %g under the layer, %g in the open, transmittance %g\n", x, y, got, sunlit, want);
    }
  fprintf(stderr, "cloud shadow picture: %u ground pixels, mean transmittance %.3f, %u not darker, %u off\n", ground, ground ? mean_t / ground : 0.0, lighter, off);
  CK(ground > W * H / 2 && lighter == 0 && off == 0 && mean_t / ground < 0.7 && mean_t / ground > 0.05);
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

}  // namespace

TEST(Clouds, NoiseAndShadowMapOnTheDevice) { EXPECT_EQ(renderer_child(clouds_noise_on_device), 0); }
TEST(Clouds, QuarterMarchAndReconstructionOnTheDevice) { EXPECT_EQ(renderer_child(clouds_march_on_device), 0); }
TEST(Clouds, ShadowCascadesOnTheDevice) { EXPECT_EQ(renderer_child(clouds_bsm_on_device), 0); }
TEST(Clouds, GroundUnderADenseLayerDarkerByItsShadow) { EXPECT_EQ(renderer_child(cloud_shadow_picture_on_device), 0); }
