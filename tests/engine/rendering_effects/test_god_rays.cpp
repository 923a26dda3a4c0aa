// God rays: the frame's pass uniforms (edge fade: full strength at |x'| 0.55, none at 0.9; the sun
// behind the camera; samples divided by quality and raised to 8; the defaults of a null parameter
// record), and on lavapipe the radial blur: a bright sky spot smears along the line from the sun
// through it, at ten places around the sun, the streak's direction within 2 degrees.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

// A view-projection whose clip (x, y, w) is the direction's (x, y, z): x' = 0.5 x / z.
void axis_matrix(f32 m[16]) {
  memset(m, 0, 16 * sizeof(f32));
  m[0] = 1.0f, m[5] = 1.0f, m[11] = 1.0f;
}

void normalized(f32 v[3]) {
  const f32 l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}

}  // namespace

TEST(GodRays, FrameParams) {
  GodRays g = {};
  g.params = god_rays_default_params();
  g.sample_divisor = 2;  // HIGH
  f32 M[16], P[16] = {};
  axis_matrix(M);
  P[10] = 0.0f, P[14] = 0.1f, P[11] = -1.0f;  // reversed depth: z_ndc = 0.1 / -z
  struct Case {
    f32 x, z;
    bool drawn;
    f32 strength;
  } cases[] = {
      {1.1f, 1.0f, true, 1.0f},    // |x'| 0.55: full strength
      {1.8f, 1.0f, false, 0.0f},   // |x'| 0.9: nothing
      {0.0f, -1.0f, false, 0.0f},  // behind the camera
      {0.2f, 1.0f, true, 1.0f},
  };
  for (const Case& c : cases) {
    f32 s[3] = {c.x, 0.0f, c.z};
    normalized(s);
    GodRaysPassParams u;
    EXPECT_EQ(god_rays_frame_params(&g, M, P, s, 16.0f / 9.0f, &u), c.drawn) << c.x << " " << c.z;
    if (c.drawn) {
      EXPECT_NEAR(u.strength, c.strength, 1e-5f);
      EXPECT_NEAR(u.sun_u, 0.5f + 0.5f * c.x / c.z, 1e-5f);
      EXPECT_EQ(u.samples, 16u);  // 32 / 2
      EXPECT_FLOAT_EQ(u.density, 0.85f);
      EXPECT_FLOAT_EQ(u.decay, 0.96f);
      EXPECT_FLOAT_EQ(u.falloff, 0.75f);
      EXPECT_FLOAT_EQ(u.clamp_value, 12.0f);
      EXPECT_FLOAT_EQ(u.sky_depth, 1e-5f);
    }
  }
  // Between the two: a partial fade (smoothstep of the edge term).
  f32 s[3] = {1.45f, 0.0f, 1.0f};
  normalized(s);
  GodRaysPassParams u;
  ASSERT_TRUE(god_rays_frame_params(&g, M, P, s, 1.0f, &u));
  EXPECT_NEAR(u.strength, 0.5f, 1e-4f);  // e = 0.5
  // Samples: 10 at HIGH gives 8 (10 / 2 = 5, raised); at ULTRA 10.
  g.params.samples = 10;
  s[0] = 0.0f, s[2] = 1.0f;
  ASSERT_TRUE(god_rays_frame_params(&g, M, P, s, 1.0f, &u));
  EXPECT_EQ(u.samples, 8u);
  g.sample_divisor = 1;
  ASSERT_TRUE(god_rays_frame_params(&g, M, P, s, 1.0f, &u));
  EXPECT_EQ(u.samples, 10u);
  // Sky distance: the depth of the point 10 m down the view axis.
  g.params.sky_distance = 10.0f;
  ASSERT_TRUE(god_rays_frame_params(&g, M, P, s, 1.0f, &u));
  EXPECT_NEAR(u.sky_depth, 0.01f, 1e-6f);
  g.params.intensity = 0.0f;
  EXPECT_FALSE(god_rays_frame_params(&g, M, P, s, 1.0f, &u));
}

namespace {

f32 half_value(u16 h) {
  const u32 sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  f32 v = e == 0 ? ldexpf((f32)m, -24) : e == 31 ? INFINITY : ldexpf((f32)(m | 1024), (i32)e - 25);
  return sign ? -v : v;
}

void god_rays_direction_on_device() {
  const u32 w = 320, h = 192;
  Arena* arena = arena_create(8ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  GodRays g;
  GodRaysParams params = god_rays_default_params();
  params.falloff_radius = 4.0f;  // the mask nearly flat over the screen
  CK(god_rays_init(&g, &al, w, h, &params));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  std::vector<f32> depth(w * h * 4, 0.0f);  // all sky (the far plane)
  const GpuTexture dtex = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  const f32 sun_u = 0.45f, sun_v = 0.55f;
  const u32 qw = (w + 3) / 4, qh = (h + 3) / 4;
  for (u32 i = 0; i < 10; i++) {
    // A spot of 8 x 8 pixels (two by two texels of the rays' targets) at 0.3 of the screen height from the sun, at ten angles.
    const f32 a = 6.2831853f * ((f32)i + 0.25f) / 10.0f;
    const f32 su = sun_u + 0.3f * cosf(a) * (f32)h / (f32)w, sv = sun_v + 0.3f * sinf(a);
    const i32 cx = 4 * (i32)lroundf(su * (f32)w / 4.0f), cy = 4 * (i32)lroundf(sv * (f32)h / 4.0f);  // on the quarter grid
    std::vector<f32> color(w * h * 4, 0.0f);
    for (i32 y = cy - 4; y < cy + 4; y++)
      for (i32 x = cx - 4; x < cx + 4; x++)
        for (u32 c = 0; c < 3; c++) color[((u32)y * w + (u32)x) * 4 + c] = 10.0f;
    const GpuTexture ctex = gpu_make_texture_rgba_float(w, h, color.data(), true);
    GodRaysPassParams u = {};
    u.sun_u = sun_u, u.sun_v = sun_v, u.aspect = (f32)w / (f32)h;
    u.density = 0.85f, u.decay = 0.96f, u.samples = 16, u.strength = 1.0f;
    u.sky_depth = 1e-5f, u.falloff = 4.0f, u.clamp_value = 12.0f;
    gpu_begin_frame();
    CK(god_rays_draw(&g, ctex, dtex, 0, &u));
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> raw = gpu_test_read_texture(god_rays_result(&g), 0, 0, 8);
    CK(raw.size() == (size_t)qw * qh * 8);
    if (raw.size() != (size_t)qw * qh * 8) break;
    // The streak's energy centroid, seen from the spot, in full pixels.
    f64 sx = 0, sy = 0, sum = 0;
    for (u32 y = 0; y < qh; y++)
      for (u32 x = 0; x < qw; x++) {
        u16 v;
        memcpy(&v, &raw[((size_t)y * qw + x) * 8], 2);
        const f64 e = half_value(v);
        sx += e * ((f64)x + 0.5) * 4.0, sy += e * ((f64)y + 0.5) * 4.0, sum += e;
      }
    CK(sum > 0.0);
    if (sum <= 0.0) continue;
    const f64 dx = sx / sum - (f64)cx, dy = sy / sum - (f64)cy;
    const f64 want = atan2((f64)cy - sun_v * h, (f64)cx - sun_u * w);
    f64 err = fabs(atan2(dy, dx) - want) * 57.29578;
    if (err > 180.0) err = 360.0 - err;
    fprintf(stderr, "spot %u: streak at %.2f degrees from the sun's line\n", i, err);
    CK(err <= 2.0);
    gpu_destroy_texture(ctex);
  }
  god_rays_release(&g);
  gpu_destroy_texture(dtex);
  arena_destroy(arena);
}

}  // namespace

TEST(GodRays, RadialBlurPointsAtTheSunOnTheDevice) { EXPECT_EQ(renderer_child(god_rays_direction_on_device), 0); }
