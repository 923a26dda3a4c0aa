// Cascade fitting without a device: the light basis (straight down takes the X axis), every corner
// of each cascade's frustum slice inside its sampling projection, snapped edges on whole texels
// with right and top 2 x radius further, the stable radius rounded up to sixteenths, the fit-bounds
// radius with its guard band, the fades, the pass setup's viewports and biases, no light giving no
// views, skip rectangles inside the previous cascade's middle, and the polygon clipping.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "engine/rendering/features/shadow_fit.h"
#include "engine/rendering/renderer_camera.h"

namespace {

void apply(const f32 m[16], const f32 p[3], f32 out[4]) {
  for (u32 j = 0; j < 4; j++) out[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j];
}

ShadowCameraParams camera(const f32 pos[3], const f32 fwd[3]) {
  ShadowCameraParams c = {};
  memcpy(c.position, pos, 12);
  f32 f[3] = {fwd[0], fwd[1], fwd[2]};
  f32 l = sqrtf(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  for (f32& x : f) x /= l;
  memcpy(c.forward, f, 12);
  // right = forward x world up, up = right x forward
  f32 r[3] = {-f[2], 0, f[0]};
  l = sqrtf(r[0] * r[0] + r[2] * r[2]);
  r[0] /= l, r[2] /= l;
  memcpy(c.right, r, 12);
  c.up[0] = r[1] * f[2] - r[2] * f[1], c.up[1] = r[2] * f[0] - r[0] * f[2], c.up[2] = r[0] * f[1] - r[1] * f[0];
  c.near_plane = 0.1f, c.far_plane = 1000.0f;
  const f32 t = tanf(30.0f * 3.14159265f / 180.0f);
  c.extents[0] = -t * 16 / 9, c.extents[1] = t * 16 / 9, c.extents[2] = -t, c.extents[3] = t;
  return c;
}

TEST(ShadowFit, LightBasis) {
  const f32 down[3] = {0, -1, 0};
  f32 m[16];
  shadow_light_basis(down, m);
  // right = (0, -1, 0) x X = (0, 0, 1); up = right x L = (1, 0, 0)
  EXPECT_EQ(m[0], 0.0f);
  EXPECT_EQ(m[8], 1.0f);
  EXPECT_EQ(m[1], 1.0f);
  const f32 dirs[3][3] = {{0.3f, -0.8f, 0.2f}, {1, 0, 0}, {-0.05f, -1, 0.05f}};
  for (const auto& d : dirs) {
    shadow_light_basis(d, m);
    for (u32 a = 0; a < 3; a++)
      for (u32 b = 0; b < 3; b++) {
        f32 dot = m[a] * m[b] + m[4 + a] * m[4 + b] + m[8 + a] * m[8 + b];
        EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-6f);
      }
    f32 out[4];
    apply(m, d, out);  // the light direction looks down -z
    f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    EXPECT_NEAR(out[2], -len, 1e-5f);
    EXPECT_NEAR(out[0], 0.0f, 1e-5f);
  }
}

struct Fit {
  ShadowSystem s;
  std::unique_ptr<ShadowViewsRecord> v{new ShadowViewsRecord()};
  RendererShadowPassSetup setup;
  Fit() { shadow_atlas_init(&s, nullptr, nullptr); }
};

TEST(ShadowFit, CascadesCoverTheirSlicesOnSnappedTexels) {
  Fit f;
  const f32 sun[3] = {0.4f, -0.8f, 0.3f};
  const f32 fwds[3][3] = {{0, -0.3f, -1}, {1, -0.1f, 0.2f}, {-0.5f, -0.7f, 0.4f}};
  const f32 pos[3] = {3.3f, 1.7f, -12.1f};
  for (u32 stable = 0; stable < 2; stable++)
    for (const auto& fwd : fwds) {
      f.s.stable_mask = stable ? 0xFu : 0u;
      ShadowCameraParams cam = camera(pos, fwd);
      shadows_provider_fit(&f.s, &cam, sun, &f.setup, f.v.get());
      ShadowViewsRecord& v = *f.v;
      ASSERT_EQ(v.count, 4u);
      EXPECT_EQ(f.setup.count, 4u);
      for (u32 i = 0; i < 4; i++) {
        const ShadowFitRecord& fr = v.fit[i];
        const f64 w = 2.0 * fr.radius / 1024.0;
        EXPECT_EQ(fr.left, floor(fr.left));
        EXPECT_EQ(fr.bottom, floor(fr.bottom));
        if (stable) {
          EXPECT_EQ(fr.depth, floor(fr.depth));
          EXPECT_EQ(fr.radius, ceilf(16.0f * fr.radius) / 16.0f);
        }
        EXPECT_FLOAT_EQ(v.texel[i], (f32)w);
        EXPECT_FLOAT_EQ(v.slab[i], 8.0f * v.radius[i]);
        EXPECT_FLOAT_EQ(v.slab_again[i], v.slab[i]);
        // The left edge maps to -1 and, snapped, the right edge (2 r further) to +1.
        const f32 lx = (f32)(fr.left * w), by = (f32)(fr.bottom * w);
        f32 lp_left[3] = {lx, by, 0}, world[3];
        for (u32 k = 0; k < 3; k++) world[k] = lp_left[0] * v.light_view[k * 4] + lp_left[1] * v.light_view[k * 4 + 1];
        f32 clip[4];
        apply(v.view_proj[i], world, clip);
        EXPECT_NEAR(clip[0], -1.0f, 1e-3f);
        EXPECT_NEAR(clip[1], -1.0f, 1e-3f);
        if (stable) {
          for (u32 k = 0; k < 3; k++) world[k] += 2.0f * fr.radius * (v.light_view[k * 4] + v.light_view[k * 4 + 1]);
          apply(v.view_proj[i], world, clip);
          EXPECT_NEAR(clip[0], 1.0f, 1e-3f);
          EXPECT_NEAR(clip[1], 1.0f, 1e-3f);
        }
        // Every corner of the slice lies inside the sampling volume (within a texel of the edge).
        f32 corners[8][3];
        shadow_frustum_corners(&cam, i == 0 ? cam.near_plane : v.split[i - 1], v.split[i], corners);
        const f32 tol = 2.0f / 1024.0f + 1e-4f;
        for (const auto& c : corners) {
          apply(v.view_proj[i], c, clip);
          EXPECT_LE(fabsf(clip[0]), 1.0f + tol);
          EXPECT_LE(fabsf(clip[1]), 1.0f + tol);
          EXPECT_GE(clip[2], 0.0f);
          EXPECT_LE(clip[2], 1.0f);
        }
        // Viewports tile the 2 x 2 atlas; biases scale with the texel.
        EXPECT_EQ(f.setup.viewport[i][0], 1024.0f * (i % 2));
        EXPECT_EQ(f.setup.viewport[i][1], 1024.0f * (i / 2));
        EXPECT_EQ(f.setup.viewport[i][2], 1024.0f);
        EXPECT_FLOAT_EQ(f.setup.biases[i][0], v.texel[i] * 0.05f * 2.0f);
        EXPECT_FLOAT_EQ(f.setup.biases[i][1], v.texel[i] * 0.4f * 2.0f);
        EXPECT_EQ(v.atlas[i][2], 0.5f * (i % 2));
        EXPECT_EQ(v.atlas[i][3], 0.5f * (i / 2));
        // The caster volume is the planes' inside: the slice's corners pass every plane.
        for (const auto& c : corners)
          for (u32 p = 0; p < 6; p++) EXPECT_GE(v.planes[i][p][0] * c[0] + v.planes[i][p][1] * c[1] + v.planes[i][p][2] * c[2] + v.planes[i][p][3], -0.05f);
      }
      // Skip rectangles: none for cascade 0; each lies inside the previous cascade's middle.
      EXPECT_EQ(v.skip_mask & 1u, 0u);
      EXPECT_EQ(v.skip_rects[0][0], 0.0f);
      for (u32 j = 1; j < 4; j++) {
        if (!((v.skip_mask >> j) & 1u)) continue;
        const f64 w = 2.0 * v.fit[j - 1].radius / 1024.0;
        const f64 l = v.fit[j - 1].left * w, b = v.fit[j - 1].bottom * w;
        EXPECT_GT(v.skip_rects[j][0], l);
        EXPECT_GT(v.skip_rects[j][1], b);
        EXPECT_LT(v.skip_rects[j][2], l + 2 * v.radius[j - 1] + w);
        EXPECT_LT(v.skip_rects[j][0], v.skip_rects[j][2]);
      }
      // The fade rises from 0 at 0.8 of the last split to 1 at it.
      const f32 h = v.split[3], lo = 0.8f * h;
      EXPECT_NEAR(lo * lo * v.camera_fade[3] + v.fade_bias, 0.0f, 1e-5f);
      EXPECT_NEAR(h * h * v.camera_fade[3] + v.fade_bias, 1.0f, 1e-5f);
      EXPECT_NEAR(160.0f * 160.0f * v.caster_fade[0] + v.caster_fade[1], 0.0f, 1e-5f);
    }
  // A level camera under a high sun: the frustum inside a cascade's middle lies well within that
  // cascade's slab, so the next cascade may skip it.
  const f32 level[3] = {0, 0, -1}, high_sun[3] = {0.1f, -1, 0.05f};
  ShadowCameraParams cam = camera(pos, level);
  f.s.stable_mask = 0;
  shadows_provider_fit(&f.s, &cam, high_sun, &f.setup, f.v.get());
  EXPECT_NE(f.v->skip_mask, 0u);
  EXPECT_EQ(f.setup.skip_mask, f.v->skip_mask);
  // One cascade: no skip rectangles.
  shadow_set_cascade_limit(&f.s, 1);
  shadows_provider_fit(&f.s, &cam, high_sun, &f.setup, f.v.get());
  EXPECT_EQ(f.v->count, 1u);
  EXPECT_EQ(f.v->skip_mask, 0u);
}

TEST(ShadowFit, FitBoundsBox) {
  Fit f;
  f.s.fit_bounds_mode = 1;
  f.s.pcss_off = 1;
  const f32 box[6] = {-5, -1, -5, 5, 1, 5};
  memcpy(f.s.fit_bounds, box, sizeof(box));
  const f32 down[3] = {0, -1, 0};
  shadows_provider_fit(&f.s, nullptr, down, &f.setup, f.v.get());
  const ShadowViewsRecord& v = *f.v;
  ASSERT_EQ(v.count, 1u);
  EXPECT_EQ(v.radius[0], 5.0625f);  // ceil(16 x 5 x 1024 / 1016) / 16
  EXPECT_EQ(v.split[0], 200.0f);
  EXPECT_GE(v.depth_ref[0], 0.0f);
  EXPECT_LE(v.depth_ref[0], 1.0f);
  EXPECT_NEAR(v.depth_ref[0], 0.5f, 2.0f * 5.0625f / 1024.0f / 8.0f / 5.0625f + 1e-4f);
  shadows_provider_apply(&f.s, f.v.get());
  EXPECT_EQ(f.s.input.cascade_count, 1u);
  EXPECT_EQ(f.s.pcss_terms[0][0], 2.0f * 5.0625f);
  EXPECT_EQ(f.s.pcss_terms[0][3], v.slab[0]);
  EXPECT_EQ(f.s.pcss_terms[1][0], 1.0f);
  EXPECT_EQ(f.s.pcss_terms[1][3], 0.0f);
}

TEST(ShadowFit, NoLightGivesNoViews) {
  Fit f;
  const f32 pos[3] = {0, 2, 5}, fwd[3] = {0, -0.2f, -1}, sun[3] = {0.2f, -1, 0.1f};
  ShadowCameraParams cam = camera(pos, fwd);
  shadows_provider_fit(&f.s, &cam, sun, &f.setup, f.v.get());
  shadows_provider_apply(&f.s, f.v.get());
  EXPECT_EQ(f.s.input.cascade_count, 4u);
  EXPECT_EQ(f.s.fit_applied, 1u);
  EXPECT_NEAR(f.s.input.shadow_atlas_resolution_rcp[0], 1.0f / 2048.0f, 1e-9f);
  shadows_provider_fit(&f.s, &cam, nullptr, &f.setup, f.v.get());
  EXPECT_EQ(f.setup.count, 0u);
  shadows_provider_apply(&f.s, nullptr);
  EXPECT_EQ(f.s.input.cascade_count, 0u);
}

TEST(ShadowFit, PolygonClipping) {
  const f32 square[4][3] = {{0, 0, 1}, {1, 0, 2}, {1, 1, 3}, {0, 1, 2}};
  f32 out[8][3];
  EXPECT_EQ(shadow_clip_polygon(square, 4, 0, 0.5f, 1, out), 4u);
  for (u32 k = 0; k < 4; k++) EXPECT_GE(out[k][0], 0.5f);
  EXPECT_EQ(shadow_clip_polygon(square, 4, 0, 2.0f, 1, out), 0u);
  EXPECT_EQ(shadow_clip_polygon(square, 4, 1, 2.0f, 0, out), 4u);
  // A unit box at depths 0..1 cut by a rectangle over half of it; one beside it keeps nothing.
  f32 box[8][3];
  for (u32 c = 0; c < 8; c++) box[c][0] = (c == 1 || c == 2 || c == 5 || c == 6) ? 1.0f : 0.0f, box[c][1] = (c & 3) >= 2 ? 1.0f : 0.0f, box[c][2] = c < 4 ? 0.0f : 1.0f;
  f32 lo, hi;
  const f32 half[4] = {0.5f, -1, 2, 2}, beside[4] = {3, 3, 4, 4};
  EXPECT_EQ(shadow_clip_box_depth_range(box, half, &lo, &hi), 1u);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 1.0f);
  EXPECT_EQ(shadow_clip_box_depth_range(box, beside, &lo, &hi), 0u);
}

}  // namespace

namespace {

TEST(ShadowFit, CameraParamsFromTheRendererCamera) {
  Camera c = {};
  CameraDesc d = {};
  d.pos = v3{1, 5, 9};
  d.target = v3{1, 1, 6};  // forward (0, -0.8, -0.6)
  d.fov = 50.0f;
  camera_init(&c, &d);
  camera_update(&c, 160, 90);
  ShadowCameraParams p;
  shadow_camera_params(&c, &p);
  EXPECT_NEAR(p.forward[0], 0.0f, 1e-5f);
  EXPECT_NEAR(p.forward[1], -0.8f, 1e-5f);
  EXPECT_NEAR(p.forward[2], -0.6f, 1e-5f);
  EXPECT_NEAR(p.right[0] * p.forward[0] + p.right[1] * p.forward[1] + p.right[2] * p.forward[2], 0.0f, 1e-5f);
  EXPECT_EQ(p.position[1], 5.0f);
  EXPECT_NEAR(p.extents[3], tanf(25.0f * 3.14159265f / 180.0f), 1e-5f);
  // The frustum corners at depth 2 project to the screen's corners.
  f32 corners[8][3];
  shadow_frustum_corners(&p, 1.0f, 2.0f, corners);
  for (u32 k = 4; k < 8; k++) {
    f32 s[2];
    camera_world_to_screen(&c.view_proj, v3{corners[k][0], corners[k][1], corners[k][2]}, 160, 90, s);
    EXPECT_NEAR(s[0], (k == 5 || k == 6) ? 160.0f : 0.0f, 0.05f) << k;
    EXPECT_NEAR(s[1], k >= 6 ? 0.0f : 90.0f, 0.05f) << k;
  }
}

}  // namespace
