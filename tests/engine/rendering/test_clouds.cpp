// The clouds without a device: the default layers, a layer of height 0 contributing nothing (no
// density, no shadow mask, outside the bounds and the empty intervals), the intervals of
// overlapping and separate layers, the block's derived words (camera radius at least 1 m above the
// ground, weather offset from the wind), the sixteen-frame march order covering each 4 x 4 block
// once, the shadow map's centre kept for moves under 32 m, the cascade splits, the sun's
// illuminance through the atmosphere and the march switched on only at HIGH and ULTRA.
#include <gtest/gtest.h>
#include <math.h>

#include <set>

#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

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
