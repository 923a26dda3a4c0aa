// The local lights feature without a device: descriptions validated into records (every message
// once), sRGB colours, rect lights and barn doors, kind changes, and the renderer's local-light
// calls reaching the registered "qx_lights" feature.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/features/local_lights.h"
#include "renderer_test_util.h"

namespace {

// Tests how local light descriptions become light records, and how the renderer's light calls
// reach the feature, by reading back record fields and captured log lines. light_desc gives a
// valid point light that the tests then alter field by field, and the same description is reused
// from case to case, so a field left unset keeps its earlier value. Bad input must give one
// matching message and either a simpler light or one that is not drawn.
RendererLocalLightDesc light_desc() {
  RendererLocalLightDesc d = {};
  d.position = {1, 2, 3};
  d.radius = 5.0f;
  d.color = {1.0f, 0.5f, 0.0f};
  d.intensity = 3.0f;
  return d;
}

TEST(LocalLights, PointAndSpotBuild) {
  RenderLogCapture log;
  log.install();
  ClusterLightRecord r;
  RendererLocalLightDesc d = light_desc();
  d.direction = {0, -2, 0};
  local_light_build(&r, &d);  // cone_outer 0: a point light even with a direction
  EXPECT_EQ(r.w, 0.0f);
  EXPECT_EQ(r.direction[1], 0.0f);
  EXPECT_EQ(r.color[0], 1.0f);
  // Colours are converted from sRGB to linear: 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4 = 0.214,
  // while 0 and 1 stay as they are.
  EXPECT_NEAR(r.color[1], 0.214041f, 1e-5f);
  EXPECT_EQ(r.color[2], 0.0f);
  EXPECT_EQ(r.intensity, 3.0f);
  // want_w is cos(outer) / (cos(inner) - cos(outer)) + 1, or 0 for a point. In the fourth case the
  // inner angle exceeds the outer, so the divisor is held at 0.0001 and w is about 8777, without a
  // message. A radius of 0 is reported but still encodes the cone.
  struct Case {
    f32 outer, inner, radius;
    v3 dir;
    const char* message;
    f32 want_w;
  } cases[] = {
      {-0.1f, 0.0f, 5.0f, {0, -1, 0}, "cone_outer -0.1 must be > 0 (0 = a point light); drawn as a point", 0.0f},
      {0.5f, 0.2f, 5.0f, {0, 0, 0}, "a spot needs a non-zero direction; drawn as a point", 0.0f},
      {2.0f, 0.0f, 5.0f, {0, -1, 0}, "cone_outer 2 past pi/2, clamped", cosf(1.5707964f) / (1.0f - cosf(1.5707964f)) + 1.0f},
      {0.5f, 0.9f, 5.0f, {0, -1, 0}, nullptr, cosf(0.5f) / 0.0001f + 1.0f},
      {0.5f, 0.2f, 0.0f, {0, -1, 0}, "radius 0 must be > 0; the light is not drawn", cosf(0.5f) / (cosf(0.2f) - cosf(0.5f)) + 1.0f},
  };
  for (const Case& c : cases) {
    // Clears the earlier messages, so the count of 1 belongs to this case alone.
    log.lines.clear();
    d.outer_angle = c.outer, d.inner_angle = c.inner, d.radius = c.radius, d.direction = c.dir;
    local_light_build(&r, &d);
    if (c.message) {
      EXPECT_EQ(log.count(c.message), 1u) << c.message;
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
    // The tolerance grows with the value: about 0.09 at 8777, and 1e-6 where w should be 0.
    EXPECT_NEAR(r.w, c.want_w, fabsf(c.want_w) * 1e-5f + 1e-6f) << c.outer;
    EXPECT_EQ(r.radius, c.radius);
  }
  log.remove();
}

TEST(LocalLights, RectBuild) {
  RenderLogCapture log;
  log.install();
  ClusterLightRecord m;
  ClusterLightExtra x;
  RendererLocalLightDesc d = light_desc();
  d.kind = 1;
  d.direction = {0, -3, 0};
  // Removing the part along the direction (0, -1, 0) leaves (0, 1, 1) + (0, -1, 0) = (0, 0, 1).
  d.up = {0, 1, 1};  // not orthogonal: made so
  d.width = 2.0f, d.height = 1.0f;
  d.barn_door_angle = 0.5f, d.barn_door_length = 0.25f;
  EXPECT_EQ(local_light_build_rect(&m, &x, &d), 1u);
  EXPECT_EQ(m.direction[1], -1.0f);
  EXPECT_EQ(x.up[2], 1.0f);
  EXPECT_EQ(x.up[1], 0.0f);
  // right = direction x up = (0, -1, 0) x (0, 0, 1) = (-1, 0, 0)
  EXPECT_EQ(x.right[0], -1.0f);
  EXPECT_EQ(x.half_width, 1.0f);
  EXPECT_EQ(x.half_height, 0.5f);
  EXPECT_NEAR(x.barn_cos, cosf(0.5f), 1e-6f);
  EXPECT_EQ(x.barn_length, 0.25f);
  // With no door angle the length is dropped too, so both barn fields come out 0.
  d.barn_door_angle = 0.0f, d.barn_door_length = 1.0f;
  EXPECT_EQ(local_light_build_rect(&m, &x, &d), 1u);
  EXPECT_EQ(x.barn_cos, 0.0f);
  EXPECT_EQ(x.barn_length, 0.0f);
  struct Case {
    f32 width;
    v3 up, dir;
    const char* message;
  } cases[] = {
      {0.0f, {0, 0, 1}, {0, -1, 0}, "a rect needs size > 0 (got 0, 1); the light is not drawn"},
      {2.0f, {0, -1, 0}, {0, -1, 0}, "a rect's up must not be parallel to its direction; the light is not drawn"},
      {2.0f, {0, 0, 1}, {0, 0, 0}, "a rect needs a non-zero direction; the light is not drawn"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    d.width = c.width, d.up = c.up, d.direction = c.dir;
    EXPECT_EQ(local_light_build_rect(&m, &x, &d), 0u);
    EXPECT_EQ(log.count(c.message), 1u) << c.message;
    // m still holds the record from the successful builds, so the failing call itself has to write
    // radius 0.
    EXPECT_EQ(m.radius, 0.0f);
  }
  log.remove();
}

TEST(LocalLights, RendererCallsReachTheFeature) {
  Arena* arena;
  RendererState* r = renderer_test_state(&arena);
  RenderLogCapture log;
  log.install();
  RendererLocalLightDesc d = light_desc();
  // Without the feature, creation gives handle 0 and logs the reason.
  EXPECT_EQ(renderer_create_local_light(r, &d), 0u);
  EXPECT_TRUE(log.has("renderer_create_local_light: no qx_lights feature"));
  u32 h = renderer_lights_add(r, 4);
  ASSERT_NE(h, 0u);
  LocalLightsFeature* f = (LocalLightsFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "qx_lights"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->clusters.max_lights, 4u);
  d.kind = 1;
  d.direction = {0, -1, 0};
  d.up = {0, 0, 1};
  d.width = d.height = 1.0f;
  d.view_mask = 2;
  u64 light = renderer_create_local_light(r, &d);
  ASSERT_NE(light, 0u);
  ClusterLightRecord row;
  cluster_lights_read_row(&f->clusters, (u32)light, &row);
  // The low 32 bits of the handle are the light's row. A rect's w is negative and points to its
  // extra record, stored after the 4 light rows and offset by 1: row 0 gives -(4 + 0 + 1) = -5.
  EXPECT_EQ(row.w, -(f32)(4 + (u32)light + 1));
  EXPECT_EQ(f->clusters.lights.items[0].view_mask, 2u);
  // Rect to spot: the extra record goes.
  d.kind = 0;
  // The outer angle is what makes this a spot rather than a point. With inner angle 0, w is about
  // 5.7, so the negative rect value must be gone.
  d.outer_angle = 0.6f;
  renderer_set_local_light(r, light, &d);
  EXPECT_EQ(f->clusters.lights.items[0].has_extra, 0u);
  cluster_lights_read_row(&f->clusters, (u32)light, &row);
  EXPECT_GT(row.w, 1.0f);
  renderer_destroy_local_light(r, light);
  EXPECT_EQ(f->clusters.lights.count, 0u);
  renderer_destroy_local_light(r, light);  // stale: nothing
  renderer_remove_feature(r, h);
  log.remove();
  arena_destroy(arena);
}

}  // namespace
