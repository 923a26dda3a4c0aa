// Camera math against Eigen (view as the inverse of translate · rotate, the inverse of view_proj),
// frustum planes against projected points, the reversed-depth closed form, the two screen
// mappings, the edge cases under both clip conventions, and the jitter source.
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <math.h>

#include <random>

#include "renderer_test_util.h"

namespace {

using Mat4 = Eigen::Matrix4d;

Mat4 to_eigen(const mat4& m) {
  Mat4 e;
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) e(r, c) = m.m[c * 4 + r];
  return e;
}

struct ClipScope {
  explicit ClipScope(CameraClipConventions c) { camera_override_clip_conventions(&c); }
  ~ClipScope() { camera_override_clip_conventions(nullptr); }
};

const CameraClipConventions kConventions[4] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};

Camera random_camera(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Camera c;
  camera_init(&c, nullptr);
  Eigen::Quaternionf q(u(rng), u(rng), u(rng), u(rng));
  q.normalize();
  c.rot = quat{q.x(), q.y(), q.z(), q.w()};
  c.pos = v3{u(rng) * 20, u(rng) * 20, u(rng) * 20};
  c.fov = 30.0f + 60.0f * (u(rng) + 1.0f) * 0.5f;
  c.near_plane = 0.1f + (u(rng) + 1.0f);
  c.far_plane = 50.0f + 100.0f * (u(rng) + 1.0f);
  c.lens_shift_x = u(rng) * 0.2f;
  c.lens_shift_y = u(rng) * 0.2f;
  camera_update(&c, 640 + (u32)(200 * (u(rng) + 1)), 360 + (u32)(100 * (u(rng) + 1)));
  return c;
}

TEST(RendererCamera, MatricesAgainstEigen) {
  std::mt19937 rng(7);
  for (const CameraClipConventions& cc : kConventions) {
    ClipScope scope(cc);
    for (int i = 0; i < 200; i++) {
      Camera c = random_camera(rng);
      Eigen::Affine3d pose = Eigen::Translation3d(c.pos.x, c.pos.y, c.pos.z) *
                             Eigen::Quaterniond(c.rot.w, c.rot.x, c.rot.y, c.rot.z).normalized();
      Mat4 view = pose.matrix().inverse();
      EXPECT_LT((to_eigen(c.view) - view).cwiseAbs().maxCoeff(), 2e-5);
      Mat4 vp = to_eigen(c.view_proj);
      EXPECT_LT((to_eigen(c.proj) * to_eigen(c.view) - vp).cwiseAbs().maxCoeff(), 1e-4);
      Mat4 inv = vp.inverse();
      EXPECT_LT((to_eigen(c.inv_view_proj) - inv).cwiseAbs().maxCoeff(), 1e-3 * inv.cwiseAbs().maxCoeff());
      EXPECT_FLOAT_EQ(c.lod_origin.x, c.pos.x);
    }
  }
}

TEST(RendererCamera, FrustumPlanesAgreeWithProjection) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const CameraClipConventions& cc : kConventions) {
    ClipScope scope(cc);
    int checked = 0, inside_count = 0;
    for (int i = 0; i < 30; i++) {
      Camera c = random_camera(rng);
      Mat4 vp = to_eigen(c.view_proj);
      for (int k = 0; k < 200; k++) {
        // A point around the camera's view at random distance.
        Eigen::Vector4d p(c.pos.x + 60 * u(rng), c.pos.y + 60 * u(rng), c.pos.z + 60 * u(rng), 1.0);
        Eigen::Vector4d clip = vp * p;
        // Inside the clip volume: -w <= x, y <= w and the depth between its two bounds.
        double lo = cc.depth_zero_to_one ? 0.0 : -clip.w();
        bool inside = fabs(clip.x()) <= clip.w() && fabs(clip.y()) <= clip.w() && clip.z() >= lo && clip.z() <= clip.w();
        double margin = 1e-3 * clip.w();
        if (fabs(fabs(clip.x()) - clip.w()) < margin || fabs(fabs(clip.y()) - clip.w()) < margin ||
            fabs(clip.z() - lo) < margin || fabs(clip.z() - clip.w()) < margin)
          continue;  // too near a plane for single precision
        if (fabs(fabs(clip.z()) - clip.w()) < margin) continue;
        bool all = true;
        for (int pl = 0; pl < 4; pl++) {
          const v4& q = c.frustum.planes[pl];
          all &= q.x * p.x() + q.y * p.y() + q.z * p.z() + q.w >= 0.0;
        }
        bool in_xy = fabs(clip.x()) <= clip.w() && fabs(clip.y()) <= clip.w() && clip.w() > 0;
        EXPECT_EQ(all, in_xy) << "point " << k;
        // The two depth planes: r3 + r2 and r3 - r2 (z >= -w and z <= w).
        const v4& p4 = c.frustum.planes[4];
        const v4& p5 = c.frustum.planes[5];
        EXPECT_EQ(p4.x * p.x() + p4.y * p.y() + p4.z * p.z() + p4.w >= 0.0, clip.z() >= -clip.w());
        EXPECT_EQ(p5.x * p.x() + p5.y * p.y() + p5.z * p.z() + p5.w >= 0.0, clip.z() <= clip.w());
        checked++;
        inside_count += inside;
      }
      for (int pl = 0; pl < 6; pl++) {
        const v4& q = c.frustum.planes[pl];
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-5);
      }
    }
    EXPECT_GT(checked, 5000);
    EXPECT_GT(inside_count, 100);  // both sides of the planes are seen
  }
}

// Clip depth 0..1: z_clip = A·z + B, w = -z with z = -d, so depth = (−A·d + B)/d = n/(f−n) · (1 + f/d).
TEST(RendererCamera, ReversedDepthClosedForm) {
  ClipScope scope({0, 1});
  Camera c;
  camera_init(&c, nullptr);
  c.near_plane = 0.5f;
  c.far_plane = 500.0f;
  camera_update(&c, 1280, 720);
  const double n = 0.5, f = 500.0;
  for (double d : {0.5, 1.0, 7.0, 100.0, 500.0, 5000.0}) {
    // A point straight ahead of the camera (the origin view from (0,0,3) down -Z).
    Eigen::Vector4d p(0, 0, 3 - d, 1);
    Eigen::Vector4d clip = to_eigen(c.view_proj) * p;
    EXPECT_NEAR(clip.z() / clip.w(), n / (f - n) * (1 + f / d), 1e-5) << d;
  }
  // The near and far distances land where the edge-case list says.
  Eigen::Vector4d near_clip = to_eigen(c.view_proj) * Eigen::Vector4d(0, 0, 3 - n, 1);
  EXPECT_NEAR(near_clip.z() / near_clip.w(), (n + f) / (f - n), 1e-5);
  Eigen::Vector4d far_clip = to_eigen(c.view_proj) * Eigen::Vector4d(0, 0, 3 - f, 1);
  EXPECT_NEAR(far_clip.z() / far_clip.w(), 2 * n / (f - n), 1e-6);
}

TEST(RendererCamera, ScreenMappingsRoundTrip) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const CameraClipConventions& cc : kConventions) {
    ClipScope scope(cc);
    for (int i = 0; i < 50; i++) {
      Camera c = random_camera(rng);
      u32 w = (u32)(c.aspect * 1000.0f), h = 1000;
      camera_update(&c, w, h);
      for (int k = 0; k < 20; k++) {
        f32 x = u(rng) * w, y = u(rng) * h;
        v3 point, dir;
        v3 ret = camera_screen_to_ray(&c, x, y, w, h, &point, &dir);
        EXPECT_EQ(ret.x, dir.x);
        EXPECT_NEAR(v3_dot(dir, dir), 1.0f, 1e-5f);
        // A point further along the ray maps back to the same pixel.
        v3 far = v3_add(c.pos, v3_scale(dir, 5.0f + 30.0f * u(rng)));
        f32 px[2];
        camera_world_to_screen(&c.view_proj, far, (f32)w, (f32)h, px);
        EXPECT_NEAR(px[0], x, 0.05f);
        EXPECT_NEAR(px[1], y, 0.05f);
      }
    }
  }
}

TEST(RendererCamera, EdgeCasesUnderBothConventions) {
  for (const CameraClipConventions& cc : kConventions) {
    ClipScope scope(cc);
    SCOPED_TRACE(testing::Message() << "y_down " << cc.ndc_y_down << " depth01 " << cc.depth_zero_to_one);
    Camera c;
    camera_init(&c, nullptr);
    EXPECT_EQ(c.pos.z, 3.0f);
    EXPECT_EQ(c.fov, 60.0f);
    EXPECT_FLOAT_EQ(c.near_plane, 0.3f);
    EXPECT_EQ(c.far_plane, 10000.0f);
    EXPECT_FLOAT_EQ(c.aspect, 16.0f / 9.0f);
    // Looking at the origin from +Z is the identity orientation.
    EXPECT_NEAR(fabsf(c.rot.w), 1.0f, 1e-6f);

    struct FovRow {
      f32 fov, behaves_as;
    } fovs[] = {{0.0f, 60.0f}, {-5.0f, 60.0f}, {200.0f, 179.0f}, {90.0f, 90.0f}};
    for (const FovRow& row : fovs) {
      Camera k = c;
      k.fov = row.fov;
      f32 e[4];
      camera_projection_extents(&k, 2.0f, e);
      f32 t = tanf(row.behaves_as * 3.14159265358979f / 360.0f);
      EXPECT_FLOAT_EQ(e[3], t) << row.fov;
      EXPECT_FLOAT_EQ(e[1], 2.0f * t) << row.fov;
    }
    // Any non-zero tangent switches to explicit extents; aspect is ignored.
    Camera k = c;
    k.tan_top = 0.5f;
    f32 e[4];
    camera_projection_extents(&k, 3.0f, e);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_EQ(e[3], 0.5f);
    // lens_shift_x = 1: left becomes the old centre.
    Camera s = c;
    s.lens_shift_x = 1.0f;
    camera_projection_extents(&s, 1.5f, e);
    EXPECT_NEAR(e[0], 0.0f, 1e-7f);
    // The viewport centre's ray is the forward axis (−Z of rot).
    Camera f = c;
    f.rot = quat_normalize(quat{0.2f, 0.5f, -0.1f, 0.8f});
    camera_update(&f, 800, 600);
    v3 dir;
    camera_screen_to_ray(&f, 400, 300, 800, 600, nullptr, &dir);
    v3 fwd = quat_rotate(f.rot, v3{0, 0, -1});
    EXPECT_NEAR(dir.x, fwd.x, 1e-5f);
    EXPECT_NEAR(dir.y, fwd.y, 1e-5f);
    EXPECT_NEAR(dir.z, fwd.z, 1e-5f);
    // A point at c.w = 0 (on the camera plane) maps to the centre.
    f32 px[2];
    camera_world_to_screen(&f.view_proj, f.pos, 800, 600, px);
    EXPECT_EQ(px[0], 400.0f);
    EXPECT_EQ(px[1], 300.0f);
    // A vertical look-at has no right axis: the orientation stays as it was.
    for (f32 dy : {10.0f, -10.0f}) {
      Camera v = f;
      camera_look_at(&v, v3{f.pos.x, f.pos.y + dy, f.pos.z});
      EXPECT_EQ(memcmp(&v.rot, &f.rot, sizeof(quat)), 0);
    }
    // A zero height counts as 1; a zero quaternion gives a zero rotation and no NaN.
    Camera z = c;
    z.rot = quat{0, 0, 0, 0};
    camera_update(&z, 100, 0);
    EXPECT_EQ(z.aspect, 100.0f);
    for (f32 x : z.view.m) EXPECT_FALSE(isnan(x));
    for (f32 x : z.inv_view_proj.m) EXPECT_EQ(x, 0.0f);  // singular
    // A picked pixel's ray hits what world_to_screen placed there (top-left origin, y down on screen).
    Camera g;
    camera_init(&g, nullptr);
    camera_update(&g, 1600, 900);
    camera_world_to_screen(&g.view_proj, v3{0, 0.5f, 0}, 1600, 900, px);
    EXPECT_NEAR(px[0], 800.0f, 1e-3f);
    EXPECT_LT(px[1], 450.0f);  // above the centre on screen
  }
}

TEST(RendererCamera, EulerAndLookAtMatchEigen) {
  CameraDesc d = {};
  d.pos = v3{1, 2, 3};
  d.euler = v3{0.3f, -0.7f, 1.1f};
  d.use_euler = 1;
  Camera c;
  camera_init(&c, &d);
  // qx(a) · qy(b) · qz(c): rotations about the world axes.
  Eigen::Quaterniond e = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitZ());
  EXPECT_NEAR(c.rot.x, e.x(), 1e-6);
  EXPECT_NEAR(c.rot.y, e.y(), 1e-6);
  EXPECT_NEAR(c.rot.z, e.z(), 1e-6);
  EXPECT_NEAR(c.rot.w, e.w(), 1e-6);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  for (int i = 0; i < 100; i++) {
    v3 target = {u(rng), u(rng), u(rng)};
    camera_look_at(&c, target);
    v3 fwd = quat_rotate(c.rot, v3{0, 0, -1});
    v3 want = v3_sub(target, c.pos);
    want = v3_scale(want, 1.0f / sqrtf(v3_dot(want, want)));
    EXPECT_NEAR(fwd.x, want.x, 1e-5f);
    EXPECT_NEAR(fwd.y, want.y, 1e-5f);
    EXPECT_NEAR(fwd.z, want.z, 1e-5f);
    v3 right = quat_rotate(c.rot, v3{1, 0, 0});
    EXPECT_NEAR(right.y, 0.0f, 1e-5f);  // no roll
  }
}

// View parameters: inv_view_proj_rot against Eigen, frustum corners on the NDC corners, the
// history step (reset, kept, re-expressed in another origin cell) and the capture view's extents.
TEST(RendererCamera, ViewParamsCornersAndHistory) {
  std::mt19937 rng(21);
  Camera c = random_camera(rng);
  c.lens_shift_x = 0.1f;
  camera_update(&c, 1280, 720);
  RendererViewHistory h = {};
  RendererViewParams v;
  renderer_build_scene_params(&v, &c, nullptr, 1280, 720, 0, &h);
  EXPECT_EQ(v.history_reset, 1u);
  EXPECT_EQ(memcmp(&v.prev_view_proj, &c.view_proj, sizeof(mat4)), 0);
  Mat4 rot = to_eigen(c.view);
  rot(0, 3) = rot(1, 3) = rot(2, 3) = 0;
  Mat4 want = (to_eigen(c.proj) * rot).inverse();
  EXPECT_LT((to_eigen(v.inv_view_proj_rot) - want).cwiseAbs().maxCoeff(), 1e-3 * want.cwiseAbs().maxCoeff());
  v3 corners[8];
  renderer_view_frustum_corners(&v, 2.0f, 40.0f, corners);
  const f32 ndc[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
  for (u32 i = 0; i < 8; i++) {
    Eigen::Vector4d clip = to_eigen(c.view_proj) * Eigen::Vector4d(corners[i].x, corners[i].y, corners[i].z, 1);
    EXPECT_NEAR(clip.x() / clip.w(), ndc[i % 4][0], 1e-3) << i;
    EXPECT_NEAR(clip.y() / clip.w(), ndc[i % 4][1], 1e-3) << i;
    EXPECT_NEAR(clip.w(), i < 4 ? 2.0 : 40.0, 1e-3) << i;
  }
  // The next frame keeps the history; a reset does not.
  Camera moved = c;
  moved.pos.x += 1.0f;
  camera_update(&moved, 1280, 720);
  renderer_build_scene_params(&v, &moved, nullptr, 1280, 720, 0, &h);
  EXPECT_EQ(v.history_reset, 0u);
  EXPECT_EQ(memcmp(&v.prev_view_proj, &c.view_proj, sizeof(mat4)), 0);
  renderer_build_scene_params(&v, &moved, nullptr, 1280, 720, 1, &h);
  EXPECT_EQ(v.history_reset, 1u);

  // A capture view two cells over: last frame's matrix applied to a point in the new cell's
  // coordinates equals the old matrix applied to the point in the old cell's.
  RendererCaptureView cv = {};
  cv.view = c.view;
  cv.proj = c.proj;
  cv.near_plane = c.near_plane;
  cv.far_plane = c.far_plane;
  RendererViewHistory ch = {};
  renderer_build_scene_params_for_view(&v, &cv, &ch);
  EXPECT_NEAR(v.extents[0], tanf(c.fov * 3.14159265f / 360.0f) * -c.aspect + (v.extents[1] - v.extents[0]) * 0.05f, 1e-4f);
  cv.cell[0] = 2;
  renderer_build_scene_params_for_view(&v, &cv, &ch);
  EXPECT_EQ(v.history_reset, 0u);
  Eigen::Vector4d p_new(0.5, 1.0, -3.0, 1.0), p_old(2.5, 1.0, -3.0, 1.0);
  Eigen::Vector4d a = to_eigen(v.prev_view_proj) * p_new, b = to_eigen(c.view_proj) * p_old;
  EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-3);
}

f32 g_shift = 0.25f;
RendererJitter test_jitter(void* user, mat4* p) {
  (*(int*)user)++;
  p->m[8] += g_shift;
  return RendererJitter{g_shift, -g_shift};
}

TEST(RendererCamera, JitterSource) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  RendererFeatureDesc fd = {};
  fd.name = "qx_taa";
  u32 h = renderer_add_feature(r, &fd);
  ASSERT_NE(h, 0u);
  RenderLogCapture log;
  log.install();
  int calls = 0;
  renderer_set_jitter_source(r, h + (1u << 16), test_jitter, &calls);  // another generation
  renderer_set_jitter_source(r, 0, test_jitter, &calls);
  EXPECT_EQ(log.count("renderer_set_jitter_source: stale feature handle"), 2u);
  EXPECT_EQ(r->jitter_fn, nullptr);
  Camera c;
  camera_init(&c, nullptr);
  mat4 p = renderer_jitter_projection(r, &c, 1);
  EXPECT_EQ(memcmp(&p, &c.proj, sizeof(p)), 0);
  EXPECT_EQ(renderer_frame_jitter(r).x, 0.0f);
  renderer_set_jitter_source(r, h, test_jitter, &calls);
  p = renderer_jitter_projection(r, &c, 1);
  EXPECT_EQ(p.m[8], c.proj.m[8] + 0.25f);
  EXPECT_EQ(renderer_frame_jitter(r).y, -0.25f);
  g_shift = 0.5f;
  renderer_jitter_projection(r, &c, 0);  // a further view: not kept
  EXPECT_EQ(renderer_frame_jitter(r).x, 0.25f);
  EXPECT_EQ(calls, 2);
  renderer_remove_feature(r, h);
  EXPECT_EQ(renderer_frame_jitter(r).x, 0.0f);
  renderer_jitter_projection(r, &c, 1);
  EXPECT_EQ(calls, 2);
  log.remove();
  arena_destroy(a);
}

TEST(RendererCameraDeath, JitterSourceInsideDrawFrame) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  r->inside_draw_frame = 1;
  EXPECT_DEATH(renderer_set_jitter_source(r, 1, test_jitter, nullptr), "assert triggered: renderer_set_jitter_source: outside draw_frame");
}

}  // namespace
