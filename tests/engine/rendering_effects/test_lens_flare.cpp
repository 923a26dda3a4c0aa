// Lens flare: the element limit (40 become 32), the emitter projection (the sun behind the camera
// or past the edge fade draws nothing), the fog dimming floor, the draw uniforms (colour decoding,
// a two-sided polygon drawn as a hexagon); on lavapipe the elements' centres on the line from the
// sun through the screen centre at their offsets within 1 pixel, and a box covering the sun driving
// its smoothed visibility to 0 within the smoothing frames.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

// Clip (x, y, w) = the direction's (x, y, z): NDC = (x / z, y / z).
void axis_matrix(f32 m[16]) {
  memset(m, 0, 16 * sizeof(f32));
  m[0] = 1.0f, m[5] = 1.0f, m[11] = 1.0f;
}

LensFlareEmitter sun_towards(f32 x, f32 y, f32 z) {
  LensFlareEmitter e = {};
  const f32 l = sqrtf(x * x + y * y + z * z);
  e.position[0] = x / l, e.position[1] = y / l, e.position[2] = z / l;
  e.color[0] = e.color[1] = e.color[2] = 1.0f;
  return e;
}

}  // namespace

TEST(LensFlare, ParamsProjectionFogAndUniforms) {
  LensFlare f = {};
  LensFlareParams p;
  lens_flare_default_params(&p);
  p.element_count = 40;
  lens_flare_set_params(&f, &p);
  EXPECT_EQ(f.params.element_count, 32u);
  lens_flare_set_params(&f, nullptr);
  EXPECT_FLOAT_EQ(f.params.intensity, 1.0f);
  EXPECT_FLOAT_EQ(f.params.occlusion_radius, 0.018f);
  // Projection: on screen, behind the camera, past the fade's end, in the fade.
  f32 M[16];
  axis_matrix(M);
  const f32 cam[3] = {0, 0, 0};
  struct Case {
    f32 x, y, z;
    u32 count;
    f32 fade;
  } cases[] = {{0.4f, 0.3f, 1.0f, 1, 1.0f}, {0.0f, 0.0f, -1.0f, 0, 0.0f}, {1.8f, 0.0f, 1.0f, 0, 0.0f}, {1.45f, 0.0f, 1.0f, 1, 0.5f}};
  f.params.allow_off_screen = 1;
  for (const Case& c : cases) {
    LensFlareEmitter e = sun_towards(c.x, c.y, c.z);
    LensFlareProjected out;
    lens_flare_project(&f, &e, 1, M, cam, 1.0f, &out);
    EXPECT_EQ(out.count, c.count) << c.x;
    if (out.count) {
      EXPECT_NEAR(out.ndc[0][0], c.x / c.z, 1e-5f);
      EXPECT_NEAR(out.color[0][0], c.fade, 1e-4f);
    }
  }
  // Off screen without permission: left out.
  f.params.allow_off_screen = 0;
  LensFlareEmitter e = sun_towards(1.2f, 0.0f, 1.0f);
  LensFlareProjected out;
  lens_flare_project(&f, &e, 1, M, cam, 1.0f, &out);
  EXPECT_EQ(out.count, 0u);
  // Fog: dense fog towards the sun dims to its floor 1 - max_opacity, thin fog to exp(-d).
  HeightFogParams fog;
  fog_desc_defaults(&fog);
  fog.max_opacity = 0.7f, fog.start_distance = 0.0f, fog.max_distance = 1000.0f;
  const f32 to_sun[3] = {0.0f, 0.2f, -0.98f};
  fog.density = 5.0f;
  EXPECT_NEAR(lens_flare_fog_transmittance(&fog, 1.0f, to_sun), 0.3f, 1e-6f);
  fog.density = 1e-4f;
  const f32 d = height_fog_optical_depth(&fog, 1.0f, 0.2f, 1000.0f);
  const f32 t = lens_flare_fog_transmittance(&fog, 1.0f, to_sun);
  EXPECT_NEAR(t, fmaxf(0.3f, expf(-d)), 1e-6f);
  EXPECT_LT(t, 1.0f);
  EXPECT_GE(t, 0.3f);
  // Uniforms: display colour decoded, a 2-sided polygon as 6, the counts.
  f.params.element_count = 2;
  f.params.elements[0] = {};
  f.params.elements[0].shape = LENS_FLARE_SHAPE_POLYGON;
  f.params.elements[0].sides = 2;
  f.params.elements[0].color[0] = 0.5f;
  f.params.elements[0].intensity = 2.0f;
  f.params.elements[0].size = 0.1f, f.params.elements[0].aspect = 2.0f;
  f.params.elements[1] = {};
  f.params.elements[1].shape = LENS_FLARE_SHAPE_CIRCLE;
  f.params.elements[1].rim = 0.5f;
  f32 w[LENS_FLARE_DRAW_WORDS];
  LensFlareProjected one = {};
  one.count = 1;
  lens_flare_draw_uniforms(&f, &one, 1.5f, w);
  EXPECT_NEAR(w[32], powf((0.5f + 0.055f) / 1.055f, 2.4f) * 2.0f, 1e-6f);
  EXPECT_FLOAT_EQ(w[291], 6.0f);
  EXPECT_FLOAT_EQ(w[161], 0.2f);
  EXPECT_FLOAT_EQ(w[167], 1.1f);  // the rimmed circle's glow scale
  EXPECT_FLOAT_EQ(w[544], 1.5f);
  EXPECT_FLOAT_EQ(w[546], 1.0f);
  EXPECT_FLOAT_EQ(w[547], 2.0f);
}

namespace {

f32 uf11(u32 v, u32 mbits) {
  const u32 m = v & ((1u << mbits) - 1), e = v >> mbits;
  if (e == 0) return ldexpf((f32)m, -14 - (i32)mbits);
  if (e == 31) return INFINITY;
  return ldexpf(1.0f + (f32)m / (f32)(1u << mbits), (i32)e - 15);
}

f32 r11(u32 packed) { return uf11(packed & 0x7FF, 6); }

struct FlareRig {
  LensFlare f;
  Arena* arena;
  u32 w, h;
};

void flare_positions_on_device() {
  const u32 w = 320, h = 192;
  Arena* arena = arena_create(8ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  LensFlareParams p;
  lens_flare_default_params(&p);
  p.element_count = 1;
  p.elements[0].shape = LENS_FLARE_SHAPE_CIRCLE;
  p.elements[0].color[0] = p.elements[0].color[1] = p.elements[0].color[2] = 1.0f;
  p.elements[0].intensity = 1.0f;
  p.elements[0].size = 0.05f;
  p.elements[0].falloff = 1.0f;
  LensFlare f;
  CK(lens_flare_init(&f, &al, w, h, &p));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  std::vector<f32> sky(w * h * 4, 0.0f);
  const GpuTexture depth = gpu_make_texture_rgba_float(w, h, sky.data(), true);
  f32 M[16];
  axis_matrix(M);
  const f32 cam[3] = {0, 0, 0};
  const f32 aspect = (f32)w / (f32)h;
  LensFlareEmitter sun = sun_towards(0.4f, 0.3f, 1.0f);
  LensFlareProjected proj;
  lens_flare_project(&f, &sun, 1, M, cam, aspect, &proj);
  CK(proj.count == 1);
  const u32 tw = w / 2, th = h / 2;
  const f32 offsets[4] = {0.0f, 0.5f, 1.0f, 1.6f};
  u32 frame = 1;
  for (f32 at : offsets) {
    f.params.elements[0].position = at;
    gpu_begin_frame();
    CK(lens_flare_draw(&f, &proj, depth, 0, 0, frame++, aspect));
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> raw = gpu_test_read_texture(lens_flare_result(&f), 0, 0, 4);
    CK(raw.size() == (size_t)tw * th * 4);
    if (raw.size() != (size_t)tw * th * 4) break;
    f64 sx = 0, sy = 0, sum = 0;
    for (u32 y = 0; y < th; y++)
      for (u32 x = 0; x < tw; x++) {
        u32 v;
        memcpy(&v, &raw[((size_t)y * tw + x) * 4], 4);
        const f64 e = r11(v);
        sx += e * ((f64)x + 0.5), sy += e * ((f64)y + 0.5), sum += e;
      }
    CK(sum > 0.0);
    if (sum <= 0.0) continue;
    // Centre c = sun x (1 - offset) in NDC, in the target's pixels (rows downwards).
    const f64 cx = 0.4 * (1.0 - at), cy = 0.3 * (1.0 - at);
    const f64 px = (cx * 0.5 + 0.5) * tw, py = (0.5 - cy * 0.5) * th;
    const f64 err = hypot(sx / sum - px, sy / sum - py);
    fprintf(stderr, "element at %.1f: centre off by %.3f pixels (%.2f %.2f want %.2f %.2f)\n", at, err, sx / sum, sy / sum, px, py);
    CK(err <= 1.0);
  }
  // A box covering the sun (depth nearer than the far plane all round it): the smoothed
  // visibility falls to 0 within ten frames.
  std::vector<f32> box(w * h * 4, 0.0f);
  for (u32 i = 0; i < w * h; i++) box[i * 4] = 0.5f;
  const GpuTexture covered = gpu_make_texture_rgba_float(w, h, box.data(), true);
  f32 state[12] = {};
  for (u32 k = 0; k < 10; k++) {
    gpu_begin_frame();
    CK(lens_flare_draw(&f, &proj, covered, 0, 0, frame++, aspect));
    gpu_queue_buffer_read(f.state);
    gpu_end_frame();
    gpu_wait_idle();
    CK(gpu_get_buffer_read(f.state, 0, state, sizeof(state)) == 1);
    if (k == 0) CK(state[0] > 0.4f && state[0] < 0.6f && state[1] == 0.0f);  // half way after one frame
  }
  CK(state[0] == 0.0f);
  // After a reset of the history the emitter restarts at its raw visibility.
  f.history_valid = 0;
  gpu_begin_frame();
  CK(lens_flare_draw(&f, &proj, depth, 0, 0, frame++, aspect));
  gpu_queue_buffer_read(f.state);
  gpu_end_frame();
  gpu_wait_idle();
  CK(gpu_get_buffer_read(f.state, 0, state, sizeof(state)) == 1);
  CK(state[0] == 1.0f);
  lens_flare_release(&f);
  gpu_destroy_texture(depth);
  gpu_destroy_texture(covered);
  arena_destroy(arena);
}

}  // namespace

TEST(LensFlare, ElementsOnTheSunLineAndOcclusionOnTheDevice) { EXPECT_EQ(renderer_child(flare_positions_on_device), 0); }
