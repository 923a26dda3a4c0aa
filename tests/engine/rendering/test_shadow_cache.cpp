// The shadow's static cache without a device: static views drawn once and then restored, a static
// caster moving inside one cascade's caster volume dirtying only that view, at most one valid view
// redrawn per frame (the other reusing its cached projection that frame), a new static view mask
// or view count invalidating everything, and the anchors (re-anchored past margin x split).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "engine/rendering/features/shadow_cache.h"

namespace {

// A narrow camera (so that the cascades' caster volumes do not all nest) at (x, 1.7, z).
ShadowCameraParams camera_at(f32 x, f32 z) {
  ShadowCameraParams c = {};
  c.position[0] = x, c.position[1] = 1.7f, c.position[2] = z;
  c.forward[2] = -1, c.right[0] = 1, c.up[1] = 1;
  c.near_plane = 0.1f, c.far_plane = 500.0f;
  c.extents[0] = -0.1f, c.extents[1] = 0.1f, c.extents[2] = -0.06f, c.extents[3] = 0.06f;
  return c;
}

bool inside(const f32 planes[6][4], const f32 p[3]) {
  for (u32 k = 0; k < 6; k++)
    if (planes[k][0] * p[0] + planes[k][1] * p[1] + planes[k][2] * p[2] + planes[k][3] < 0.0f) return false;
  return true;
}

struct Frames {
  ShadowSystem s;
  std::unique_ptr<ShadowViewsRecord> v{new ShadowViewsRecord()};
  RendererShadowPassSetup setup;
  const f32 sun[3] = {0.3f, -0.9f, 0.2f};
  Frames() {
    RendererShadowsDesc d = {};
    d.split_distances[0] = 5, d.split_distances[1] = 15, d.split_distances[2] = 40, d.split_distances[3] = 100;
    shadow_atlas_init(&s, &d, nullptr);
    s.stable_mask = 0xE;
    shadow_static_cache_set_views(&s.cache, 0xE, 1);  // every cascade but the first
  }
  void frame(const ShadowCameraParams& cam) {
    shadows_provider_fit(&s, &cam, sun, &setup, v.get());
    shadows_provider_apply(&s, v.get());
  }
};

TEST(ShadowCache, DrawnOnceThenRestoredAndDirtiedByMovingCasters) {
  Frames f;
  ShadowCameraParams cam = camera_at(0, 0);
  f.frame(cam);
  // Invalid views are always redrawn, whatever the budget.
  EXPECT_EQ(f.setup.rebuild_mask, 0xEu);
  EXPECT_EQ(f.setup.restore_mask, 0u);
  EXPECT_EQ(f.s.cache.valid_mask, 0xEu);
  f.frame(cam);
  EXPECT_EQ(f.setup.rebuild_mask, 0u);
  EXPECT_EQ(f.setup.restore_mask, 0xEu);
  // A point inside cascade 2's caster volume and outside those of 1 and 3.
  f32 found[3] = {0, 0, 0};
  bool have = false;
  for (f32 z = -2; z > -120 && !have; z -= 0.5f)
    for (f32 x = -20; x <= 20 && !have; x += 1)
      for (f32 y = -10; y <= 10 && !have; y += 1) {
        const f32 p[3] = {x, y, z};
        if (inside(f.s.cache.views[2].planes, p) && !inside(f.s.cache.views[1].planes, p) && !inside(f.s.cache.views[3].planes, p)) {
          memcpy(found, p, 12);
          have = true;
        }
      }
  ASSERT_TRUE(have);
  const f32 lo[3] = {found[0] - 0.01f, found[1] - 0.01f, found[2] - 0.01f}, hi[3] = {found[0] + 0.01f, found[1] + 0.01f, found[2] + 0.01f};
  shadow_static_cache_caster_moved(&f.s.cache, lo, hi);
  EXPECT_EQ(f.s.cache.dirty_mask, 0x4u);
  f.frame(cam);
  EXPECT_EQ(f.setup.rebuild_mask, 0x4u);
  EXPECT_EQ(f.setup.restore_mask, 0xAu);
  EXPECT_EQ(f.s.cache.dirty_mask, 0u);
  f.frame(cam);
  EXPECT_EQ(f.setup.rebuild_mask, 0u);
  // A box far outside every volume dirties nothing; the invalidate hook dirties what it names.
  const f32 far_lo[3] = {5000, 5000, 5000}, far_hi[3] = {5001, 5001, 5001};
  shadow_static_cache_caster_moved(&f.s.cache, far_lo, far_hi);
  EXPECT_EQ(f.s.cache.dirty_mask, 0u);
  shadow_static_cache_invalidate(&f.s.cache, 0x8);
  f.frame(cam);
  EXPECT_EQ(f.setup.rebuild_mask, 0x8u);
}

TEST(ShadowCache, OneValidViewRedrawnPerFrame) {
  Frames f;
  f.frame(camera_at(0, 0));
  f.frame(camera_at(0, 0));
  // A camera move changes the fits of the static views: one is redrawn, the others take their
  // cached projection back for this frame and follow on the next ones.
  const ShadowCameraParams moved = camera_at(7.3f, -11.9f);
  f.frame(moved);
  EXPECT_EQ(f.setup.rebuild_mask, 0x2u);
  EXPECT_EQ(memcmp(&f.v->fit[2], &f.s.cache.views[2].fit, sizeof(ShadowFitRecord)), 0);
  EXPECT_EQ(memcmp(f.setup.view_proj[2], f.s.cache.views[2].view_proj, 64), 0);
  f.frame(moved);
  EXPECT_EQ(f.setup.rebuild_mask, 0x4u);
  f.frame(moved);
  EXPECT_EQ(f.setup.rebuild_mask, 0x8u);
  f.frame(moved);
  EXPECT_EQ(f.setup.rebuild_mask, 0u);
  EXPECT_EQ(f.setup.restore_mask, 0xEu);
  // A new static view mask invalidates every view; so does a new view count.
  shadow_static_cache_set_views(&f.s.cache, 0xC, 1);
  EXPECT_EQ(f.s.cache.valid_mask, 0u);
  f.frame(moved);
  EXPECT_EQ(f.setup.rebuild_mask, 0xCu);
  shadow_set_cascade_limit(&f.s, 3);
  f.frame(moved);
  EXPECT_EQ(f.v->count, 3u);
  EXPECT_EQ(f.setup.rebuild_mask, 0x4u);
  EXPECT_EQ(f.setup.restore_mask, 0u);
}

TEST(ShadowCache, AnchorsFollowTheCameraPastTheirMargin) {
  ShadowSystem s;
  shadow_atlas_init(&s, nullptr, nullptr);
  s.splits[1] = 10.0f;
  shadow_static_anchors_set(&s, 0x2, 0.25f, 100.0f);
  const f32 two[3] = {2, 0, 0}, three[3] = {0, 3, 0};
  EXPECT_EQ(shadow_static_anchors_moved(&s, two), 0u);
  EXPECT_EQ(shadow_static_anchors_moved(&s, three), 0x2u);
  shadow_static_anchors_update(&s, 0x2, three);
  EXPECT_EQ(s.anchors[1][1], 3.0f);
  EXPECT_EQ(s.anchors[0][1], 0.0f);
  // In the frame's fit the anchored cascade sits on its anchor with 1.25 x its split, and the
  // apply step keeps the new anchor.
  ShadowSystem t;
  shadow_atlas_init(&t, nullptr, nullptr);
  shadow_static_anchors_set(&t, 0x4, 0.25f, 100.0f);
  std::unique_ptr<ShadowViewsRecord> v(new ShadowViewsRecord());
  RendererShadowPassSetup setup;
  const f32 sun[3] = {0, -1, 0.2f};
  ShadowCameraParams cam = camera_at(40, 0);
  shadows_provider_fit(&t, &cam, sun, &setup, v.get());
  EXPECT_EQ(v->center[2][0], 40.0f);
  EXPECT_FLOAT_EQ(v->radius[2], 1.25f * t.splits[2]);
  EXPECT_FLOAT_EQ(v->fit[2].reach_away, v->radius[2]);
  EXPECT_EQ(t.anchors[2][0], 0.0f);
  shadows_provider_apply(&t, v.get());
  EXPECT_EQ(t.anchors[2][0], 40.0f);
  // Within the margin the view does not move.
  ShadowViewsRecord* first = new ShadowViewsRecord(*v);
  ShadowCameraParams near = camera_at(41, 1);
  shadows_provider_fit(&t, &near, sun, &setup, v.get());
  EXPECT_EQ(memcmp(&v->fit[2], &first->fit[2], sizeof(ShadowFitRecord)), 0);
  delete first;
}

}  // namespace
