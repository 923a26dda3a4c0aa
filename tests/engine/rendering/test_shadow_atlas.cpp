// The shadow atlas and cascade splits: start-up defaults and clamps, the atlas grid per cascade
// count (made on lavapipe at its size), the depth-format choice with and without linear
// filtering, the split table (logarithmic, start-up distances kept, scene fractions, a bad
// fraction set warned once and replaced by the logarithmic splits), the cascade count's bounds,
// the setters' ranges and the filter kernel.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/features/shadow_atlas.h"
#include "engine/rendering/renderer_scene.h"
#include "renderer_child.h"

namespace {

ShadowSystem make(const RendererShadowsDesc* d) {
  ShadowSystem s;
  shadow_atlas_init(&s, d, nullptr);
  return s;
}

TEST(ShadowAtlas, StartUpDefaultsAndClamps) {
  ShadowSystem s = make(nullptr);
  EXPECT_EQ(s.resolution, 1024u);
  EXPECT_EQ(s.startup_count, 4u);
  EXPECT_EQ(s.columns, 2u);
  EXPECT_EQ(s.rows, 2u);
  EXPECT_EQ(s.depth_format, (u32)GPU_DEPTH_FORMAT_D16_UNORM);
  EXPECT_EQ(s.max_distance, 200.0f);
  EXPECT_EQ(s.filter_radius_texels, 2.0f);
  EXPECT_EQ(s.reach, 0.5f);
  EXPECT_EQ(s.strength, 1.0f);
  EXPECT_EQ(s.bias, 0.05f);
  EXPECT_EQ(s.normal_bias, 0.4f);
  EXPECT_EQ(s.input.shadow_filter, 1u);
  RendererShadowsDesc d = {};
  d.resolution = 512;
  d.cascade_resolution[1] = 256;
  d.cascade_resolution[2] = 4096;  // above the tile: the tile
  d.depth_precision = 2;
  d.filter = SHADOW_FILTER_HIGH;
  for (u32 count : {0u, 7u, 1u, 2u, 3u}) {
    d.cascade_count = count;
    s = make(&d);
    u32 want = count >= 1 && count <= 4 ? count : 4;
    EXPECT_EQ(s.startup_count, want) << count;
    EXPECT_EQ(s.columns, want < 2 ? 1u : 2u) << count;
    EXPECT_EQ(s.rows, want < 3 ? 1u : 2u) << count;
  }
  EXPECT_EQ(s.cascade_resolution[0], 512u);
  EXPECT_EQ(s.cascade_resolution[1], 256u);
  EXPECT_EQ(s.cascade_resolution[2], 512u);
  EXPECT_EQ(s.depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
  EXPECT_EQ(s.input.shadow_filter, 2u);
  const u32 kernels[4][2] = {{SHADOW_FILTER_DEFAULT, 1}, {SHADOW_FILTER_HARD, 0}, {SHADOW_FILTER_LOW, 1}, {SHADOW_FILTER_HIGH, 2}};
  for (const auto& k : kernels) {
    shadow_set_filter_kernel(&s, k[0]);
    EXPECT_EQ(s.input.shadow_filter, k[1]);
  }
}

TEST(ShadowAtlas, DepthFormatChoice) {
  RenderLogCapture log;
  log.install();
  const u32 all[4] = {1, 1, 1, 1}, only24[4] = {0, 0, 1, 0}, none[4] = {0, 0, 0, 0};
  u32 linear = 9;
  EXPECT_EQ(shadow_pick_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT, all, &linear), (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
  EXPECT_EQ(linear, 1u);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(shadow_pick_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT, only24, &linear), (u32)GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(linear, 1u);
  EXPECT_EQ(log.count("shadows: depth format D32_FLOAT is not filterable here; the atlas uses D24_UNORM_S8_UINT"), 1u);
  // Lavapipe's case: no depth format filters linearly; the atlas keeps the format and the lookup
  // filters point compares itself (an INFO line, not an error).
  EXPECT_EQ(shadow_pick_depth_format(GPU_DEPTH_FORMAT_D16_UNORM, none, &linear), (u32)GPU_DEPTH_FORMAT_D16_UNORM);
  EXPECT_EQ(linear, 0u);
  EXPECT_EQ(log.count("the atlas keeps D16_UNORM and the shadow lookup filters its own point compares"), 1u);
  log.remove();
}

TEST(ShadowAtlas, SplitTable) {
  RenderLogCapture log;
  log.install();
  ShadowSystem s = make(nullptr);
  shadow_update_splits(&s);
  const f32 log_splits[4] = {3.7606f, 14.1421f, 53.1829f, 300.0f};
  for (u32 i = 0; i < 4; i++) EXPECT_NEAR(s.splits[i], log_splits[i], 1e-3f) << i;
  // Scene fractions (0.1, 0.3, 0.6) at 200: 20, 60, 120 and 300.
  const f32 good[3] = {0.1f, 0.3f, 0.6f};
  shadow_set_cascade_splits(&s, 4, good);
  const f32 want[4] = {20, 60, 120, 300};
  for (u32 i = 0; i < 4; i++) EXPECT_NEAR(s.splits[i], want[i], 1e-4f) << i;
  // A bad set warns once and falls back to the logarithmic splits.
  const f32 bad[3] = {0.3f, 0.2f, 0.6f};
  shadow_set_cascade_splits(&s, 4, bad);
  EXPECT_EQ(log.count("shadows: cascade splits must increase strictly inside (0,1); using log split"), 1u);
  for (u32 i = 0; i < 4; i++) EXPECT_NEAR(s.splits[i], log_splits[i], 1e-3f) << i;
  EXPECT_EQ(s.scene_fractions[0], 0.0f);
  // Reach 0: the last split is the max distance; reach below 0 counts as 0.
  shadow_set_reach(&s, -1.0f);
  EXPECT_EQ(s.reach, 0.0f);
  EXPECT_NEAR(s.splits[3], 200.0f, 1e-4f);
  // Max distance takes only positive values.
  shadow_set_max_distance(&s, -5.0f);
  EXPECT_EQ(s.max_distance, 200.0f);
  shadow_set_max_distance(&s, 100.0f);
  EXPECT_NEAR(s.splits[3], 100.0f, 1e-4f);
  // Start-up distances (5, 15, 40, 100) stand whatever reach and max distance say.
  RendererShadowsDesc d = {};
  d.split_distances[0] = 5, d.split_distances[1] = 15, d.split_distances[2] = 40, d.split_distances[3] = 100;
  ShadowSystem k = make(&d);
  shadow_set_reach(&k, 2.0f);
  shadow_set_max_distance(&k, 500.0f);
  const f32 kept[4] = {5, 15, 40, 100};
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(k.splits[i], kept[i]);
  // ... unless the scene gives valid fractions.
  shadow_set_cascade_splits(&k, 0, good);
  EXPECT_NEAR(k.splits[0], 50.0f, 1e-4f);
  EXPECT_NEAR(k.splits[3], 1500.0f, 1e-2f);
  EXPECT_EQ(log.count("using log split"), 1u);
  log.remove();
}

TEST(ShadowAtlas, CascadeCountBounds) {
  RendererShadowsDesc d = {};
  d.cascade_count = 2;
  ShadowSystem s = make(&d);
  const f32 none[3] = {0, 0, 0};
  shadow_set_cascade_splits(&s, 4, none);  // the start-up count bounds the scene's
  EXPECT_EQ(shadow_cascade_count(&s), 2u);
  ShadowSystem f = make(nullptr);
  shadow_set_cascade_limit(&f, 2);  // the quality limit
  EXPECT_EQ(shadow_cascade_count(&f), 2u);
  EXPECT_NEAR(f.splits[0], 14.1421f, 1e-3f);
  EXPECT_NEAR(f.splits[1], 300.0f, 1e-3f);
  shadow_set_cascade_splits(&f, 1, none);
  EXPECT_EQ(shadow_cascade_count(&f), 1u);
  shadow_set_cascade_splits(&f, 9, none);
  EXPECT_EQ(f.scene_count, 4u);
  EXPECT_EQ(shadow_cascade_count(&f), 2u);
}

void atlas_on_device() {
  ShadowSystem s = make(nullptr);
  CK(s.atlas != 0);
  GpuExtent e = gpu_get_render_target_extent(s.atlas, 0);
  CK(e.width == 2048.0f && e.height == 2048.0f);
  CK(shadow_atlas_ensure_grid(&s, 4) == 0);
  CK(shadow_atlas_ensure_grid(&s, 2) == 1);
  e = gpu_get_render_target_extent(s.atlas, 0);
  CK(e.width == 2048.0f && e.height == 1024.0f);
  shadow_atlas_destroy(&s);
  CK(s.atlas == 0);
}

TEST(ShadowAtlas, AtlasMadeAtItsGridOnTheDevice) { EXPECT_EQ(renderer_child(atlas_on_device), 0); }

}  // namespace
