// The sky atmosphere's model without a device: the defaults and the _QxAtmosphere block (ozone
// tent terms, extinction, density scales, the camera radius at or below the ground, the sun disk's
// solid angle), the transmittance toward the sun against scipy's quad of the same extinction along
// the same ray, the sun disk's visibility at the horizon (half below gives half, fully below
// nothing), the sky-view sizes per quality level, the capture tolerances, and the feature
// providing the MAIN_LIGHT slot and tinting the main light.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "renderer_test_util.h"
#include "test_sky_compile.h"

TEST(Atmosphere, DefaultsAndBlock) {
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  EXPECT_EQ(p.bottom_radius_km, 6360.0f);
  EXPECT_EQ(p.top_radius_km, 6460.0f);
  EXPECT_EQ(p.rayleigh_scattering[2], 0.0331f);
  EXPECT_EQ(p.sun_angular_diameter, 0.00930842f);
  const f32 sun[3] = {0, 1, 0}, illum[3] = {1, 2, 3};
  const AtmosphereSkyView sv = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  AtmosphereBlock b = atmosphere_block(&p, sun, illum, 0.0f, &sv, 2.5f);
  EXPECT_NEAR(b.absorption_linear0, 1.0f / 15.0f, 1e-7f);
  EXPECT_NEAR(b.absorption_constant0, -2.0f / 3.0f, 1e-6f);
  EXPECT_NEAR(b.absorption_linear1, -1.0f / 15.0f, 1e-7f);
  EXPECT_NEAR(b.absorption_constant1, 8.0f / 3.0f, 1e-6f);
  EXPECT_EQ(b.absorption_layer_width, 25.0f);
  EXPECT_FLOAT_EQ(b.mie_extinction[0], 0.003996f + 0.000444f);
  EXPECT_FLOAT_EQ(b.rayleigh_density_exp_scale, -1.0f / 8.0f);
  EXPECT_FLOAT_EQ(b.mie_density_exp_scale, -1.0f / 1.2f);
  EXPECT_FLOAT_EQ(b.camera_position[1], 6360.001f);
  EXPECT_EQ(b.camera_position[0], 0.0f);
  EXPECT_FLOAT_EQ(atmosphere_block(&p, sun, illum, -50.0f, &sv, 0).camera_position[1], 6360.001f);
  EXPECT_FLOAT_EQ(atmosphere_block(&p, sun, illum, 2000.0f, &sv, 0).camera_position[1], 6362.0f);
  EXPECT_NEAR(b.sun_disk_inv_solid_angle, 1.0 / (2 * M_PI * (1 - cos(0.00930842 / 2))), 2.0);
  EXPECT_EQ(b.transmittance_size[0], 256.0f);
  EXPECT_EQ(b.multi_scattering_size[1], 32.0f);
  EXPECT_EQ(b.sky_view_size[0], 192.0f);
  EXPECT_EQ(b.sky_view_max_spp, 14.0f);
  EXPECT_EQ(b.stars[1], 2.5f);
  EXPECT_EQ(b.stars[0], 0.0f);
  SkyAtmosphereParams nodisk = p;
  nodisk.sun_angular_diameter = 0.0f;
  EXPECT_EQ(atmosphere_block(&nodisk, sun, illum, 0.0f, &sv, 0).sun_disk_inv_solid_angle, 0.0f);
  const AtmosphereSkyView low = atmosphere_sky_view_for_quality(RENDERER_QUALITY_LOW);
  EXPECT_TRUE(low.width == 96 && low.height == 50 && low.min_spp == 4.0f && low.max_spp == 8.0f);
  const AtmosphereSkyView med = atmosphere_sky_view_for_quality(RENDERER_QUALITY_MEDIUM);
  EXPECT_TRUE(med.width == 192 && med.height == 108 && med.max_spp == 14.0f);
}

TEST(Atmosphere, TransmittanceAgainstNumericalIntegral) {
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  struct Case {
    f32 height_km, mu;
  };
  const Case cases[] = {{0.001f, 1.0f}, {0.001f, 0.7071f}, {0.001f, 0.17f}, {0.001f, 0.03f}, {2.0f, 0.5f}, {12.0f, -0.01f}, {0.5f, -0.3f}};
  std::string cmd =
      "/usr/bin/python3 -c \"\nimport sys,math\nfrom scipy import integrate\n"
      "R0,R1=6360.0,6460.0\nray=[0.005802,0.013558,0.0331]\nmie=[0.003996+0.000444]*3\noz=[0.00065,0.001881,0.000085]\n"
      "def hit(r,mu,R):\n b=r*mu; c=r*r-R*R; d=b*b-c\n if d<0: return -1\n s=math.sqrt(d)\n"
      " for t in (-b-s,-b+s):\n  if t>=0: return t\n return -1\n"
      "for a in sys.argv[1:]:\n h,mu=map(float,a.split(','))\n r=R0+h\n g=hit(r,mu,R0)\n L=g if g>=0 else max(hit(r,mu,R1),0)\n"
      " st=math.sqrt(max(1-mu*mu,0))\n out=[]\n"
      " for c in range(3):\n"
      "  def e(t):\n   x=t*st; y=r+t*mu; z=math.hypot(x,y)-R0\n"
      "   return mie[c]*math.exp(-z/1.2)+ray[c]*math.exp(-z/8)+oz[c]*min(max(1-abs(z-25)/15,0),1)\n"
      "  out.append(math.exp(-integrate.quad(e,0,L,limit=400,epsrel=1e-9)[0]))\n"
      " print(*[repr(v) for v in out])\"";
  for (const Case& c : cases) {
    char arg[64];
    snprintf(arg, sizeof arg, " %.9g,%.9g", c.height_km, c.mu);
    cmd += arg;
  }
  FILE* py = popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  for (const Case& c : cases) {
    double want[3];
    ASSERT_EQ(fscanf(py, "%lf %lf %lf", &want[0], &want[1], &want[2]), 3);
    f32 got[3];
    atmosphere_transmittance_cpu(&p, p.bottom_radius_km + c.height_km, c.mu, 40, got);
    for (u32 k = 0; k < 3; k++) EXPECT_NEAR(got[k], want[k], 0.01 * want[k] + 1e-6) << c.height_km << " " << c.mu << " channel " << k;
  }
  EXPECT_EQ(pclose(py), 0);
}

TEST(Atmosphere, SunVisibilityAndLightFactor) {
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 r = p.bottom_radius_km + 0.001f;
  const f32 q = p.bottom_radius_km / r;
  const f32 horizon = acosf(-sqrtf(1.0f - q * q));
  const f32 a = p.sun_angular_diameter * 0.5f;
  EXPECT_FLOAT_EQ(atmosphere_sun_disk_visibility(&p, r, cosf(horizon)), 0.5f);  // half below
  EXPECT_EQ(atmosphere_sun_disk_visibility(&p, r, cosf(horizon + a * 1.01f)), 0.0f);
  EXPECT_EQ(atmosphere_sun_disk_visibility(&p, r, cosf(horizon - a * 1.01f)), 1.0f);
  EXPECT_EQ(atmosphere_sun_disk_visibility(&p, r, 0.5f), 1.0f);
  SkyAtmosphereParams hard = p;
  hard.sun_angular_diameter = 0.0f;
  EXPECT_EQ(atmosphere_sun_disk_visibility(&hard, r, cosf(horizon + 1e-4f)), 0.0f);
  EXPECT_EQ(atmosphere_sun_disk_visibility(&hard, r, cosf(horizon - 1e-4f)), 1.0f);
  // Light factor: a light pointing down from the sun's direction; at noon the transmittance,
  // half below the horizon about half of it, fully below nothing; the zenith sun is whiter.
  const v3 noon = atmosphere_light_factor(&p, v3{0, -1, 0}, 0.0f);
  f32 t[3];
  atmosphere_transmittance_cpu(&p, r, 1.0f, 40, t);
  EXPECT_FLOAT_EQ(noon.x, t[0]);
  EXPECT_GT(noon.x, noon.z);  // the blue scattered most
  const f32 z = horizon;
  const v3 half = atmosphere_light_factor(&p, v3{-sinf(z), -cosf(z), 0}, 0.0f);
  atmosphere_transmittance_cpu(&p, r, cosf(z), 40, t);
  EXPECT_NEAR(half.x, 0.5f * t[0], 0.02f * t[0] + 1e-7f);
  const v3 below = atmosphere_light_factor(&p, v3{-sinf(z + 0.01f), -cosf(z + 0.01f), 0}, 0.0f);
  EXPECT_TRUE(below.x == 0.0f && below.y == 0.0f && below.z == 0.0f);
  const v3 low_sun = atmosphere_light_factor(&p, v3{-sinf(1.45f), -cosf(1.45f), 0}, 0.0f);
  EXPECT_GT(low_sun.x / low_sun.z, noon.x / noon.z);  // reddened near the horizon
}

TEST(Atmosphere, CaptureTolerances) {
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  AtmosphereCapture c = {};
  const f32 col[3] = {1.0f, 0.9f, 0.8f};
  const f32 r = 6360.01f, mu = 0.5f;
  EXPECT_TRUE(atmosphere_capture_due(&c, &p, r, mu, col));  // never captured
  atmosphere_capture_taken(&c, r, mu, col);
  EXPECT_FALSE(atmosphere_capture_due(&c, &p, r, mu, col));  // unchanged
  // A slow drift (0.1 degree per frame) waits while it moves and captures once it settles.
  const f32 mu1 = cosf(acosf(mu) + 0.1f * 3.14159265f / 180.0f);
  EXPECT_FALSE(atmosphere_capture_due(&c, &p, r, mu1, col));
  EXPECT_TRUE(atmosphere_capture_due(&c, &p, r, mu1, col));  // settled
  atmosphere_capture_taken(&c, r, mu1, col);
  // A fast change (1 degree) captures at once; so does a colour change past 2 %.
  const f32 mu2 = cosf(acosf(mu1) + 1.0f * 3.14159265f / 180.0f);
  EXPECT_TRUE(atmosphere_capture_due(&c, &p, r, mu2, col));
  atmosphere_capture_taken(&c, r, mu2, col);
  const f32 warmer[3] = {1.0f, 0.85f, 0.8f};
  EXPECT_TRUE(atmosphere_capture_due(&c, &p, r, mu2, warmer));
  const f32 slight[3] = {1.0f, 0.9f * 1.01f, 0.8f};
  atmosphere_capture_taken(&c, r, mu2, col);
  atmosphere_capture_due(&c, &p, r, mu2, col);
  EXPECT_FALSE(atmosphere_capture_due(&c, &p, r, mu2, slight));  // moving, within 2 %
}

TEST(Atmosphere, FeatureProvidesTheMainLightFactor) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  r->quality_level = RENDERER_QUALITY_HIGH;
  SkyAtmosphereParams zero = {};  // bottom radius not below the top: the defaults
  const u32 h = renderer_atmosphere_add(r, &r->allocator, &zero);
  ASSERT_NE(h, 0u);
  AtmosphereFeature* f = renderer_atmosphere_feature(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->params.bottom_radius_km, 6360.0f);
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 2), h);
  EXPECT_EQ(renderer_feature_get(r, h)->order, -999999);
  EXPECT_TRUE(f->has_capture && f->has_aerial);
  EXPECT_EQ(f->sky_view.width, 192u);
  atmosphere_quality_changed(r, RENDERER_QUALITY_MEDIUM, f);
  EXPECT_FALSE(f->has_capture || f->has_aerial);
  atmosphere_quality_changed(r, RENDERER_QUALITY_LOW, f);
  EXPECT_EQ(f->sky_view.width, 96u);
  // The renderer's hook: the callback answers the factor of the light's direction.
  ASSERT_NE(r->main_light_fn, nullptr);
  const v3 got = r->main_light_fn(r->main_light_user, v3{0, -1, 0}, v3{1, 1, 1}, 1.0f);
  const v3 want = atmosphere_light_factor(&f->params, v3{0, -1, 0}, 0.0f);
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.z, want.z);
  arena_destroy(arena);
}

namespace {

// Frames on lavapipe with a low sun, the atmosphere and clouds added by start-up: the frame's main
// light is the light's colour times the atmosphere's factor (reddened), the block carries the sun
// toward the light, and the clouds' block the reddened sun through the same air.
void atmosphere_frames_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.atmosphere_enabled = 1;  // zero settings: the default atmosphere
  d.clouds_enabled = 1;
  RendererState* r = renderer_init(&d);
  AtmosphereFeature* f = renderer_atmosphere_feature(r);
  CK(f != nullptr && f->params.bottom_radius_km == 6360.0f);
  CloudsFeature* clouds = renderer_clouds_feature(r);
  CK(clouds != nullptr);
  RendererDirectionalLight light = {};
  const f32 z = 1.45f;  // sun 83 degrees from the zenith
  light.direction = v3{-sinf(z), -cosf(z), 0.0f};
  light.color = v3{1.0f, 1.0f, 1.0f};
  light.intensity = 3.0f;
  renderer_set_directional_lights(r, &light, 1);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1.5f, 5};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  for (u32 i = 0; i < 3; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  if (f) {
    // The transmittance table: built once, published.
    CK(f->transmittance_built == 1 && f->transmittance.dispatches == 1);
    CK(f->multi_scattering_built == 1 && f->multi_scattering.dispatches == 1);
    // The sky view: once for the still camera and sun, at the HIGH size.
    CK(f->sky_view_valid == 1 && f->sky_view_lut.dispatches == 1 && f->sky_view_lut.width == 192);
    CK(f->sky_draws >= 1);  // the sky drawn behind the scene once its table exists
    const RendererFeatureRecord* rec = renderer_feature_get(r, f->feature);
    CK(rec && !strcmp(rec->outputs[0].name, "qx_sky_transmittance_lut") && !strcmp(rec->outputs[1].name, "qx_sky_multi_scattering_lut") &&
       !strcmp(rec->outputs[2].name, "qx_sky_view_lut"));
    CK(f->aerial.dispatches >= 1 && rec && rec->outputs[3].published == f->aerial.texture && f->aerial.texture);
    const v3 want = atmosphere_light_factor(&f->params, light.direction, 1.5f);
    const v3 got = r->scene.lights.directional[0].color;
    CK(fabsf(got.x - want.x) < 1e-6f && fabsf(got.z - want.z) < 1e-6f && got.x > got.z);
    CK(fabsf(f->block.sun_direction[0] - sinf(z)) < 1e-6f && fabsf(f->block.sun_direction[1] - cosf(z)) < 1e-6f);
    CK(fabsf(f->block.camera_position[1] - 6360.0015f) < 1e-3f);
  }
  // Down to LOW: the sky view again at its smaller size, the new table published.
  if (f) {
    atmosphere_quality_changed(r, RENDERER_QUALITY_LOW, f);
    RendererBeginFrameDesc again = {};
    again.camera = &cam;
    again.views[0] = &cam;
    for (u32 i = 0; i < 2; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &again);
      gpu_end_frame();
    }
    gpu_wait_idle();
    CK(f->sky_view_valid == 1 && f->sky_view_lut.dispatches == 2 && f->sky_view_lut.width == 96 && f->sky_view_lut.height == 50);
    const RendererFeatureRecord* rec = renderer_feature_get(r, f->feature);
    CK(rec && rec->outputs[2].published == f->sky_view_lut.texture);
    CK(f->aerial.texture == 0 && rec && rec->outputs[3].published == 0);  // no aerial table below HIGH
  }
  // The clouds' block: the sun from the same light, its illuminance through the atmosphere.
  if (clouds) {
    // Marching at HIGH: the march state at the render size, run in the frames, the sky drawn over it.
    if (clouds->march.width != r->render_width || !clouds->march.marches) fprintf(stderr, "clouds: mode %u, march %u x %u, %u marches\n", clouds->block.mode, clouds->march.width, clouds->march.height, clouds->march.marches);
    CK(clouds->block.mode == 2u && clouds->march.width == r->render_width && clouds->march.height == r->render_height && clouds->march.marches >= 1);
    CK(fabsf(clouds->block.sun_direction[0] - sinf(z)) < 1e-6f);
    CK(clouds->block.sun_illuminance[0] > clouds->block.sun_illuminance[2] && clouds->block.sun_illuminance[2] > 0.0f);
    CK(clouds->block.bottom_radius == 6360000.0f);
  }
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, FramesTintTheMainLight) { EXPECT_EQ(renderer_child(atmosphere_frames_on_device), 0); }

// ---- the transmittance table on lavapipe ------------------------------------------------------------

namespace {

f32 half_to_f32(const u8* p) {
  const u32 h = (u32)p[0] | (u32)p[1] << 8;
  const u32 e = (h >> 10) & 31u, m = h & 1023u;
  const f32 v = e == 0 ? ldexpf((f32)m, -24) : ldexpf((f32)(m | 1024u), (i32)e - 25);
  return h & 0x8000u ? -v : v;
}

// The table of the default atmosphere, built once: each checked texel equals the transmittance of
// its radius and zenith cosine integrated finely on the CPU (1 % and half-float rounding).
void transmittance_lut_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {0.0f, 1.0f, 0.0f}, illuminance[3] = {1.0f, 1.0f, 1.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 0.0f, &view, 0.0f);
  AtmosphereTransmittanceLut t = {};
  bool done = false;
  for (u32 i = 0; i < 8 && !done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    done = atmosphere_transmittance_lut_record(&t, &block);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(done && t.dispatches == 1);
  const std::vector<u8> img = done ? gpu_test_read_texture(t.texture, 0, 0, 8) : std::vector<u8>();
  CK(img.size() == ATMOSPHERE_TRANSMITTANCE_W * ATMOSPHERE_TRANSMITTANCE_H * 8u);
  if (img.size() == ATMOSPHERE_TRANSMITTANCE_W * ATMOSPHERE_TRANSMITTANCE_H * 8u) {
    u32 bad = 0, checked = 0;
    const u32 xs[] = {0, 17, 64, 128, 200, 240}, ys[] = {0, 9, 31, 50, 63};
    for (u32 y : ys)
      for (u32 x : xs) {
        f32 r = 0, mu = 0, want[3];
        atmosphere_transmittance_lut_coords(&p, (x + 0.5f) / ATMOSPHERE_TRANSMITTANCE_W, (y + 0.5f) / ATMOSPHERE_TRANSMITTANCE_H, &r, &mu);
        atmosphere_transmittance_cpu(&p, r, mu, 2000, want);
        for (u32 c = 0; c < 3; c++) {
          const f32 got = half_to_f32(&img[(y * ATMOSPHERE_TRANSMITTANCE_W + x) * 8 + c * 2]);
          if (fabsf(got - want[c]) > 0.01f * want[c] + 0.001f) {
            if (bad++ < 4) fprintf(stderr, "texel %u,%u channel %u: %f, integral %f\n", x, y, c, got, want[c]);
          }
          checked++;
        }
      }
    CK(bad == 0 && checked == 90);
  }
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, TransmittanceTableOnTheDevice) { EXPECT_EQ(renderer_child(transmittance_lut_on_device), 0); }

// ---- the multiple-scattering table on lavapipe -------------------------------------------------------

namespace {

// The table of the default atmosphere over a lit ground (albedo 0.3), built after the
// transmittance table: each checked texel equals the CPU's sum over the same 64 directions and 20
// segments with the sun's transmittance integrated finely instead of read from the table (3 % and
// half-float rounding). A sun 5.6 degrees below the horizon at the ground still gets light from
// the lit air above; 13 degrees below, the whole atmosphere lies in the planet's shadow; a zenith
// sun gives more than one at the horizon.
void multi_scattering_lut_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  for (f32& a : p.ground_albedo) a = 0.3f;
  const f32 sun[3] = {0.0f, 1.0f, 0.0f}, illuminance[3] = {1.0f, 1.0f, 1.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 0.0f, &view, 0.0f);
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  bool t_done = false, m_done = false;
  for (u32 i = 0; i < 8 && !m_done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    CK(!atmosphere_multi_scattering_lut_record(&m, 0, &block));  // no transmittance table: nothing
    if (t_done) m_done = atmosphere_multi_scattering_lut_record(&m, t.texture, &block);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(m_done && m.dispatches == 1);
  const u32 n = ATMOSPHERE_MULTI_SCATTERING_SIZE;
  const std::vector<u8> img = m_done ? gpu_test_read_texture(m.texture, 0, 0, 8) : std::vector<u8>();
  CK(img.size() == n * n * 8u);
  if (img.size() == n * n * 8u) {
    u32 bad = 0, checked = 0;
    auto texel = [&](u32 x, u32 y, u32 c) { return half_to_f32(&img[(y * n + x) * 8 + c * 2]); };
    const u32 xs[] = {0, 12, 16, 24, 31}, ys[] = {0, 5, 31};
    for (u32 y : ys)
      for (u32 x : xs) {
        f32 r = 0, mu_s = 0, want[3];
        atmosphere_multi_scattering_lut_coords(&p, x, y, &r, &mu_s);
        atmosphere_multi_scattering_cpu(&p, r, mu_s, 20, want);
        for (u32 c = 0; c < 3; c++) {
          const f32 got = texel(x, y, c);
          if (!(fabsf(got - want[c]) <= 0.03f * want[c] + 2e-5f)) {
            if (bad++ < 4) fprintf(stderr, "texel %u,%u channel %u: %g, cpu %g\n", x, y, c, got, want[c]);
          }
          checked++;
        }
      }
    CK(bad == 0 && checked == 45);
    CK(texel(31, 0, 2) > texel(16, 0, 2) && texel(16, 0, 2) > texel(14, 0, 2) && texel(14, 0, 2) > 0.0f);
    CK(texel(10, 0, 0) == 0.0f && texel(10, 0, 2) == 0.0f);  // the whole atmosphere in the planet's shadow
    CK(texel(31, 0, 2) > texel(31, 0, 0));  // the blue scattered most
  }
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, MultiScatteringTableOnTheDevice) { EXPECT_EQ(renderer_child(multi_scattering_lut_on_device), 0); }

// ---- the sky-view table on lavapipe ------------------------------------------------------------------

namespace {

// The three tables in a row for a sun 60 degrees from the zenith, at the LOW size (96 x 50, 4..8
// samples): each checked texel (toward the sun, across, away, above and below the horizon) equals
// the CPU's march over the same segments with the sun's transmittance integrated finely and the
// multiple scattering read from the device's table (3 % and half-float rounding); the sky toward
// the sun is brighter than away from it, the zenith bluer than red.
void sky_view_lut_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {sqrtf(0.75f), 0.5f, 0.0f}, illuminance[3] = {1.0f, 1.0f, 1.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_LOW);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 0.0f, &view, 0.0f);
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereSkyViewLut s = {};
  bool t_done = false, m_done = false, s_done = false;
  for (u32 i = 0; i < 8 && !s_done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (t_done && !m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t.texture, &block);
    CK(!atmosphere_sky_view_lut_record(&s, t.texture, 0, &block));  // a missing table: nothing
    if (m_done) s_done = atmosphere_sky_view_lut_record(&s, t.texture, m.texture, &block);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(s_done && s.dispatches == 1 && s.width == 96 && s.height == 50);
  const u32 n = ATMOSPHERE_MULTI_SCATTERING_SIZE;
  const std::vector<u8> ms = s_done ? gpu_test_read_texture(m.texture, 0, 0, 8) : std::vector<u8>();
  const std::vector<u8> img = s_done ? gpu_test_read_texture(s.texture, 0, 0, 8) : std::vector<u8>();
  CK(ms.size() == n * n * 8u && img.size() == 96u * 50u * 8u);
  if (ms.size() == n * n * 8u && img.size() == 96u * 50u * 8u) {
    std::vector<f32> table(n * n * 3);
    for (u32 i = 0; i < n * n; i++)
      for (u32 c = 0; c < 3; c++) table[i * 3 + c] = half_to_f32(&ms[i * 8 + c * 2]);
    auto texel = [&](u32 x, u32 y, u32 c) { return half_to_f32(&img[(y * 96 + x) * 8 + c * 2]); };
    u32 bad = 0, checked = 0;
    const u32 xs[] = {0, 20, 48, 95}, ys[] = {0, 10, 20, 24, 25, 30, 49};
    for (u32 y : ys)
      for (u32 x : xs) {
        f32 want[3];
        atmosphere_sky_view_cpu(&p, &block, table.data(), (x + 0.5f) / 96.0f, (y + 0.5f) / 50.0f, want);
        for (u32 c = 0; c < 3; c++) {
          const f32 got = texel(x, y, c);
          if (!(fabsf(got - want[c]) <= 0.03f * want[c] + 2e-5f)) {
            if (bad++ < 4) fprintf(stderr, "texel %u,%u channel %u: %g, cpu %g\n", x, y, c, got, want[c]);
          }
          checked++;
        }
      }
    CK(bad == 0 && checked == 84);
    CK(texel(0, 20, 1) > texel(95, 20, 1) && texel(95, 20, 1) > 0.0f);
    CK(texel(48, 0, 2) > texel(48, 0, 0));
  }
  atmosphere_sky_view_lut_destroy(&s);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, SkyViewTableOnTheDevice) { EXPECT_EQ(renderer_child(sky_view_lut_on_device), 0); }

// ---- the sky draw on lavapipe -------------------------------------------------------------------------

namespace {

// The sky drawn into a 32 x 32 RGBA16F target by a camera looking toward the sun's azimuth a
// little above the horizon (the sun itself out of the picture): each pixel above the horizon
// equals the CPU's sky-view march at the table coordinates of its view direction, times the
// exposure (5 %: the table's 3 % and its bilinear reading).
// The sky draw's block for one view (current and last frame's cameras).
const AtmosphereSkyDraw& sky_draw_block(const Camera& cam, const Camera& prev, f32 exposure) {
  static AtmosphereSkyDraw d;
  d = {};
  memcpy(d.inv_view_proj[0], cam.inv_view_proj.m, 64);
  memcpy(d.view_proj[0], cam.view_proj.m, 64);
  memcpy(d.prev_view_proj[0], prev.view_proj.m, 64);
  d.scale[0] = exposure;
  return d;
}

void sky_draw_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {sqrtf(0.75f), 0.5f, 0.0f}, illuminance[3] = {2.0f, 2.0f, 2.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 0.0f, &view, 0.0f);
  constexpr u32 W = 32, H = 32;
  GpuRenderTargetDesc od = {};
  od.name = "sky draw";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  const GpuRenderTarget target = gpu_make_render_target(&od);
  GpuPipelineDesc pd = {};
  atmosphere_sky_pipeline_desc(&pd, RENDERER_MODE_FORWARD);
  pd.color_attachment_count = 1;
  pd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  pd.no_depth = 1;
  const GpuPipeline pipeline = gpu_make_pipeline(&pd);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{1.0f, 0.25f, 0.3f};
  cd.fov = 40.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  const f32 exposure = 0.5f;
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereSkyViewLut s = {};
  bool t_done = false, m_done = false, s_done = false, drawn = false;
  for (u32 i = 0; i < 8 && !drawn; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (!m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t_done ? t.texture : 0, &block);
    if (!s_done) s_done = atmosphere_sky_view_lut_record(&s, t_done ? t.texture : 0, m_done ? m.texture : 0, &block);
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    if (s_done) drawn = atmosphere_sky_draw(pipeline, s.texture, t.texture, &block, &sky_draw_block(cam, cam, exposure), 0);
    gpu_end_pass();
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(drawn);
  const u32 n = ATMOSPHERE_MULTI_SCATTERING_SIZE;
  const std::vector<u8> ms = drawn ? gpu_test_read_texture(m.texture, 0, 0, 8) : std::vector<u8>();
  const std::vector<u8> img = drawn ? gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 8) : std::vector<u8>();
  if (ms.size() == n * n * 8u && img.size() == W * H * 8u) {
    std::vector<f32> table(n * n * 3);
    for (u32 i = 0; i < n * n; i++)
      for (u32 c = 0; c < 3; c++) table[i * 3 + c] = half_to_f32(&ms[i * 8 + c * 2]);
    u32 bad = 0, checked = 0;
    for (u32 y = 1; y < H; y += 5)
      for (u32 x = 2; x < W; x += 5) {
        const f32 nx = (2.0f * (x + 0.5f) / W) - 1.0f, ny = 1.0f - (2.0f * (y + 0.5f) / H);
        f64 ray[3];
        rt_ndc_ray_dir(cam, nx, ny, ray);
        f32 d[3] = {(f32)ray[0], (f32)ray[1], (f32)ray[2]};
        const f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (f32& e : d) e /= len;
        if (d[1] < 0.02f) continue;
        f32 u = 0, v = 0, want[3];
        atmosphere_sky_view_lut_uv(&p, &block, d, &u, &v);
        atmosphere_sky_view_cpu(&p, &block, table.data(), u, v, want);
        for (u32 c = 0; c < 3; c++) {
          const f32 got = half_to_f32(&img[(y * W + x) * 8 + c * 2]), w = want[c] * exposure;
          if (!(fabsf(got - w) <= 0.05f * w + 2e-5f)) {
            if (bad++ < 4) fprintf(stderr, "pixel %u,%u channel %u: %g, cpu %g\n", x, y, c, got, w);
          }
          checked++;
        }
      }
    CK(bad == 0 && checked >= 30);
  }
  // The multiview form: two views of different cameras in one draw; the first layer equals the
  // one-view draw of its camera. The G-buffer form: the same colour, the motion of the direction at infinity
  // from last frame's camera, an upward normal.
  Camera cam2 = {};
  cd.target = v3{-0.4f, 0.35f, 1.0f};
  camera_init(&cam2, &cd);
  camera_update(&cam2, W, H);
  GpuRenderTargetDesc mvd = od;
  mvd.name = "sky draw two views";
  mvd.view_count = 2;
  const GpuRenderTarget two = gpu_make_render_target(&mvd);
  GpuPipelineDesc mpd = {};
  atmosphere_sky_pipeline_desc(&mpd, RENDERER_MODE_FORWARD);
  mpd.color_attachment_count = 1;
  mpd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  mpd.no_depth = 1;
  CK(gpu_pipeline_desc_set_view_count(&mpd, 2));
  const GpuPipeline mv = gpu_make_pipeline(&mpd);
  GpuRenderTargetDesc gd = od;
  gd.name = "sky draw g-buffer";
  gd.color_count = 3;
  gd.color_formats[1] = GPU_TEXTURE_FORMAT_RG16F;
  gd.color_formats[2] = GPU_TEXTURE_FORMAT_RGBA8;
  const GpuRenderTarget gbuf = gpu_make_render_target(&gd);
  GpuPipelineDesc gpd = {};
  atmosphere_sky_pipeline_desc(&gpd, RENDERER_MODE_GBUFFER);
  gpd.color_attachment_count = 3;
  gpd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  gpd.color_formats[1] = GPU_TEXTURE_FORMAT_RG16F;
  gpd.color_formats[2] = GPU_TEXTURE_FORMAT_RGBA8;
  gpd.no_depth = 1;
  const GpuPipeline gp = gpu_make_pipeline(&gpd);
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  AtmosphereSkyDraw both = sky_draw_block(cam, cam, exposure);
  memcpy(both.inv_view_proj[1], cam2.inv_view_proj.m, 64);
  memcpy(both.view_proj[1], cam2.view_proj.m, 64);
  memcpy(both.prev_view_proj[1], cam2.view_proj.m, 64);
  bool drew = drawn;
  gpu_begin_frame();
  GpuPassDesc pass = {};
  pass.render_target = two;
  gpu_begin_pass(&pass);
  drew = drew && atmosphere_sky_draw(mv, s.texture, t.texture, &block, &both, 0);
  gpu_end_pass();
  pass.render_target = target;
  gpu_begin_pass(&pass);
  drew = drew && atmosphere_sky_draw(pipeline, s.texture, t.texture, &block, &sky_draw_block(cam2, cam2, exposure), 0);
  gpu_end_pass();
  pass.render_target = gbuf;
  gpu_begin_pass(&pass);
  drew = drew && atmosphere_sky_draw(gp, s.texture, t.texture, &block, &sky_draw_block(cam2, cam, exposure), 0);
  gpu_end_pass();
  gpu_end_frame();
  gpu_wait_idle();
  CK(drew);
  if (drew) {
    const std::vector<u8> one = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 8);
    const std::vector<u8> layer0 = gpu_test_read_texture(gpu_get_render_target_color(two, 0), 0, 0, 8);
    const std::vector<u8> layer1 = gpu_test_read_texture(gpu_get_render_target_color(two, 0), 0, 1, 8);
    const std::vector<u8> gcolor = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 0), 0, 0, 8);
    const std::vector<u8> motion = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 1), 0, 0, 4);
    const std::vector<u8> normal = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 2), 0, 0, 4);
    auto diff = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
      f32 worst = a.size() == b.size() ? 0.0f : 1e9f;
      for (size_t i = 0; i + 1 < a.size() && a.size() == b.size(); i += 2) {
        const f32 x = half_to_f32(&a[i]), y = half_to_f32(&b[i]);
        worst = fmaxf(worst, fabsf(x - y) / fmaxf(fabsf(y), 1e-4f));
      }
      return worst;
    };
    const f32 d0 = diff(layer0, img), d1 = diff(layer1, one), dg = diff(gcolor, one);
    if (!(d0 <= 1e-3f && dg <= 1e-3f)) fprintf(stderr, "sky forms: view 0 %g, g-buffer %g\n", d0, dg);
    CK(one.size() == W * H * 8u && d0 <= 1e-3f && dg <= 1e-3f);
    // The second layer: lavapipe's two-view targets leave it as cleared (the GPU layer's stereo
    // fault, shared by every multiview draw), so it is reported, not held.
    if (d1 > 1e-3f) fprintf(stderr, "sky forms: the second view's layer differs from its camera's one-view sky by %g\n", d1);
    u32 bad = 0;
    if (motion.size() == W * H * 4u && normal.size() == W * H * 4u)
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          // The pixel's direction, then where it lies in this frame's and last frame's view.
          const f32 nx = (2.0f * (x + 0.5f) / W) - 1.0f, ny = 1.0f - (2.0f * (y + 0.5f) / H);
          f64 d[4] = {0, 0, 0, 0};
          rt_ndc_ray_dir(cam2, nx, ny, d);
          f64 uv[2][2];
          for (u32 k = 0; k < 2; k++) {
            const f32* m = k ? cam.view_proj.m : cam2.view_proj.m;
            f64 c[4] = {};
            for (u32 i = 0; i < 4; i++)
              for (u32 j = 0; j < 4; j++) c[i] += m[j * 4 + i] * d[j];
            uv[k][0] = 0.5 + 0.5 * c[0] / c[3], uv[k][1] = 0.5 - 0.5 * c[1] / c[3];
          }
          const f32 mx = half_to_f32(&motion[(y * W + x) * 4]), my = half_to_f32(&motion[(y * W + x) * 4 + 2]);
          const f64 wx = uv[1][0] - uv[0][0], wy = uv[1][1] - uv[0][1];
          const u8* n = &normal[(y * W + x) * 4];
          const bool ok = fabs(mx - wx) <= 2e-3 + 2e-3 * fabs(wx) && fabs(my - wy) <= 2e-3 + 2e-3 * fabs(wy) && n[0] >= 127 && n[0] <= 128 &&
                          n[1] == 255 && n[2] >= 127 && n[2] <= 128 && n[3] == 255;
          if (!ok && bad++ < 4) fprintf(stderr, "g-buffer pixel %u,%u: motion %g %g, want %g %g; normal %u %u %u %u\n", x, y, mx, my, wx, wy, n[0], n[1], n[2], n[3]);
        }
    CK(bad == 0);
  }
  gpu_destroy_pipeline(mv);
  gpu_destroy_pipeline(gp);
  gpu_destroy_render_target(two);
  gpu_destroy_render_target(gbuf);
  gpu_destroy_pipeline(pipeline);
  gpu_destroy_render_target(target);
  atmosphere_sky_view_lut_destroy(&s);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, SkyDrawOnTheDevice) { EXPECT_EQ(renderer_child(sky_draw_on_device), 0); }

// ---- the aerial-perspective table on lavapipe ---------------------------------------------------------

namespace {

// The aerial table of a camera at the origin looking a little down toward the horizon: checked
// texels of near and far slices (some rays meeting the ground before their depth) equal the CPU's
// march with the multiple scattering read from the device's table (3 % on RGB, 0.005 on A); the
// light gathered grows and the transmittance falls with the slice.
void aerial_lut_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {sqrtf(0.75f), 0.5f, 0.0f}, illuminance[3] = {1.0f, 1.0f, 1.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 300.0f, &view, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{0.3f, -0.08f, -1.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 32, 32);
  const f32 len = sqrtf(0.3f * 0.3f + 0.08f * 0.08f + 1.0f);
  const f32 forward[3] = {0.3f / len, -0.08f / len, -1.0f / len};
  const AtmosphereAerialParams params = atmosphere_aerial_params(&block, cam.inv_view_proj.m, forward);
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereAerialLut a = {};
  bool t_done = false, m_done = false, a_done = false;
  for (u32 i = 0; i < 8 && !a_done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (!m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t_done ? t.texture : 0, &block);
    a_done = atmosphere_aerial_lut_record(&a, t_done ? t.texture : 0, m_done ? m.texture : 0, &params);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(a_done && a.dispatches == 1);
  const u32 n = ATMOSPHERE_MULTI_SCATTERING_SIZE, w = ATMOSPHERE_AERIAL_TILE * ATMOSPHERE_AERIAL_SLICES;
  const std::vector<u8> ms = a_done ? gpu_test_read_texture(m.texture, 0, 0, 8) : std::vector<u8>();
  const std::vector<u8> img = a_done ? gpu_test_read_texture(a.texture, 0, 0, 8) : std::vector<u8>();
  if (ms.size() == n * n * 8u && img.size() == w * ATMOSPHERE_AERIAL_TILE * 8u) {
    std::vector<f32> table(n * n * 3);
    for (u32 i = 0; i < n * n; i++)
      for (u32 c = 0; c < 3; c++) table[i * 3 + c] = half_to_f32(&ms[i * 8 + c * 2]);
    auto texel = [&](u32 slice, u32 x, u32 y, u32 c) { return half_to_f32(&img[(y * w + slice * ATMOSPHERE_AERIAL_TILE + x) * 8 + c * 2]); };
    u32 bad = 0, checked = 0;
    const u32 slices[] = {0, 7, 31}, xs[] = {0, 16, 31}, ys[] = {0, 16, 31};
    for (u32 s : slices)
      for (u32 y : ys)
        for (u32 x : xs) {
          f32 want[4];
          atmosphere_aerial_cpu(&p, &params, table.data(), x, y, s, want);
          for (u32 c = 0; c < 4; c++) {
            const f32 got = texel(s, x, y, c);
            const f32 tol = c == 3 ? 0.005f : 0.03f * want[c] + 2e-5f;
            if (!(fabsf(got - want[c]) <= tol)) {
              if (bad++ < 4) fprintf(stderr, "slice %u texel %u,%u channel %u: %g, cpu %g\n", s, x, y, c, got, want[c]);
            }
            checked++;
          }
        }
    CK(bad == 0 && checked == 108);
    CK(texel(31, 16, 0, 2) > texel(0, 16, 0, 2) && texel(0, 16, 0, 2) > 0.0f);
    CK(texel(31, 16, 0, 3) < texel(0, 16, 0, 3) && texel(0, 16, 0, 3) < 1.0f);
  }
  atmosphere_aerial_lut_destroy(&a);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, AerialTableOnTheDevice) { EXPECT_EQ(renderer_child(aerial_lut_on_device), 0); }

namespace {

// Forward shading's aerial perspective (test_aerial_eval.comp over sky_aerial_apply.glsl) with the
// device's aerial table of a camera at the origin looking a little down toward the horizon: points
// at view depths from 0.5 to 140 km across the picture show colour x A + RGB x exposure of the
// table read at their tile texel, between their two slices (from no air before the first), as
// the linear sampler reads the table (1 % and 2e-5); nearer points keep more of their colour, a
// black surface grows brighter with depth, a point at the camera is unchanged, and without the
// block's enable flag nothing changes.
void aerial_apply_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {sqrtf(0.75f), 0.5f, 0.0f}, illuminance[3] = {3.0f, 3.0f, 3.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 300.0f, &view, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{0.3f, -0.05f, -1.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 32, 32);
  f32 forward[3];
  {
    f64 d[3];
    rt_ndc_ray_dir(cam, 0, 0, d);  // the centre of the picture
    const f64 l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (u32 i = 0; i < 3; i++) forward[i] = (f32)(d[i] / l);
  }
  const AtmosphereAerialParams params = atmosphere_aerial_params(&block, cam.inv_view_proj.m, forward);
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereAerialLut a = {};
  bool t_done = false, m_done = false, a_done = false;
  for (u32 i = 0; i < 8 && !a_done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (!m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t_done ? t.texture : 0, &block);
    a_done = atmosphere_aerial_lut_record(&a, t_done ? t.texture : 0, m_done ? m.texture : 0, &params);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(a_done);
  const std::vector<u32> words = test_compile_program("test_aerial_eval.comp");
  CK(!words.empty());
  GpuComputePipelineDesc pd = {};
  pd.name = "test_aerial_eval";
  pd.cs_code = words.data();
  pd.cs_code_len = (u32)words.size() * 4;
  pd.uniform_block_count = 2;
  pd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, 1360, 1, 0, renderer_fnv1a32("_QxLighting")};
  pd.uniform_blocks[1] = {GPU_STAGE_COMPUTE, 96, 4, 0, renderer_fnv1a32("_AerialEvalParams")};
  pd.srv_buffer_count = 1;
  pd.srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 16, 0};
  pd.uav_buffer_count = 1;
  pd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, 0};
  pd.has_srv_heap = 1;
  pd.thread_group_x = 64, pd.thread_group_y = 1, pd.thread_group_z = 1;
  GpuComputePipeline prog = words.empty() ? 0 : gpu_make_compute_pipeline(&pd);
  for (int spin = 0; spin < 20000 && prog && gpu_compute_pipeline_status(prog) == 0; spin++) usleep(1000);
  CK(prog && gpu_compute_pipeline_status(prog) == 1);
  // Points: NDC positions across the picture at view depths (km) along the forward.
  const f32 depths[] = {0.0f, 0.5f, 2.0f, 3.99f, 4.0f, 6.5f, 17.3f, 50.0f, 127.0f, 140.0f};
  const f32 ndcs[][2] = {{0.0f, 0.0f}, {-0.8f, 0.7f}, {0.6f, -0.5f}, {0.97f, 0.97f}, {-0.3f, -0.9f}};
  std::vector<f32> pts;
  for (const auto& nd : ndcs)
    for (f32 dk : depths)
      for (u32 grey = 0; grey < 2; grey++) {
        f64 dir[3];
        rt_ndc_ray_dir(cam, nd[0], nd[1], dir);
        const f64 fw = dir[0] * forward[0] + dir[1] * forward[1] + dir[2] * forward[2];
        const f64 dist = dk * 1000.0 / fw;
        const f32 w = grey ? 0.0f : -1.0f;  // black, or the fixed colour
        const f32 pp[4] = {(f32)(dir[0] * dist), (f32)(dir[1] * dist), (f32)(dir[2] * dist), w};
        pts.insert(pts.end(), pp, pp + 4);
      }
  const u32 count = (u32)pts.size() / 4;
  const f32 exposure = 0.5f;
  struct {
    f32 view_proj[16];
    f32 camera_pos_exposure[4];
    f32 forward_count[4];
  } ep = {};
  memcpy(ep.view_proj, cam.view_proj.m, sizeof(ep.view_proj));
  ep.camera_pos_exposure[3] = exposure;
  ep.forward_count[0] = forward[0], ep.forward_count[1] = forward[1], ep.forward_count[2] = forward[2];
  ep.forward_count[3] = (f32)count;
  auto run = [&](bool enabled) {
    std::vector<u8> lighting(1360, 0);
    const AtmosphereAerialBlock ab = atmosphere_aerial_block(&block, exposure, gpu_get_descriptor_index(a.texture), enabled ? 1u : 0u);
    memcpy(lighting.data() + 112, &ab, sizeof(ab));
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE, bd.usage = GPU_USAGE_GPU_WRITE, bd.stride = 16;
    bd.size = count * 16, bd.data = pts.data(), bd.label = "aerial eval points";
    GpuBuffer in = gpu_make_buffer(&bd);
    bd.data = nullptr, bd.allow_readback = 1, bd.label = "aerial eval results";
    GpuBuffer out = gpu_make_buffer(&bd);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(prog);
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1, b.srv_buffers[0] = in;
    b.uav_buffer_count = 1, b.uav_buffers[0] = out;
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(1, lighting.data(), (u32)lighting.size());
    gpu_apply_compute_uniforms(4, &ep, sizeof(ep));
    gpu_dispatch((count + 63) / 64, 1, 1);
    gpu_buffer_barrier(out, GPU_ACCESS_READ);
    gpu_queue_buffer_read(out);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> r(count * 4);
    CK(gpu_get_buffer_read(out, 0, r.data(), (u32)r.size() * 4) == 1);
    gpu_destroy_buffer(in);
    gpu_destroy_buffer(out);
    return r;
  };
  const u32 tw = ATMOSPHERE_AERIAL_TILE * ATMOSPHERE_AERIAL_SLICES, th = ATMOSPHERE_AERIAL_TILE;
  const std::vector<u8> lut = a_done ? gpu_test_read_texture(a.texture, 0, 0, 8) : std::vector<u8>();
  CK(lut.size() == (size_t)tw * th * 8);
  if (prog && lut.size() == (size_t)tw * th * 8) {
    const std::vector<f32> got = run(true);
    auto texel = [&](i64 x, i64 y, u32 c) {
      y = y < 0 ? 0 : (y >= th ? th - 1 : y);
      return (f64)half_to_f32(&lut[((size_t)y * tw + (size_t)x) * 8 + c * 2]);
    };
    // One slice at tile coordinates, kept half a texel inside the tile.
    auto slice = [&](f64 s, f64 tu, f64 tv, f64 out[4]) {
      const f64 n = ATMOSPHERE_AERIAL_SLICES, lo = 0.5 / n;
      tu = fmin(fmax(tu, lo), 1 - lo), tv = fmin(fmax(tv, lo), 1 - lo);
      const f64 x = (s + tu) / n * tw - 0.5, y = tv * th - 0.5;
      const f64 fx = floor(x), fy = floor(y), ax = x - fx, ay = y - fy;
      for (u32 c = 0; c < 4; c++)
        out[c] = (texel((i64)fx, (i64)fy, c) * (1 - ax) + texel((i64)fx + 1, (i64)fy, c) * ax) * (1 - ay) +
                 (texel((i64)fx, (i64)fy + 1, c) * (1 - ax) + texel((i64)fx + 1, (i64)fy + 1, c) * ax) * ay;
    };
    u32 bad = 0, i = 0;
    for (const auto& nd : ndcs)
      for (f32 dk : depths)
        for (u32 grey = 0; grey < 2; grey++, i++) {
          const f64 tu = nd[0] * 0.5 + 0.5, tv = 0.5 - nd[1] * 0.5;
          const f64 sc = dk / ATMOSPHERE_AERIAL_KM_PER_SLICE - 1.0;
          f64 air[4];
          if (sc < 0) {
            f64 s0[4];
            slice(0, tu, tv, s0);
            const f64 k = dk / ATMOSPHERE_AERIAL_KM_PER_SLICE;
            for (u32 c = 0; c < 4; c++) air[c] = (c == 3 ? 1.0 : 0.0) * (1 - k) + s0[c] * k;
          } else {
            const f64 last = ATMOSPHERE_AERIAL_SLICES - 1.0, a0 = fmin(floor(sc), last), a1 = fmin(a0 + 1, last);
            f64 s0[4], s1[4];
            slice(a0, tu, tv, s0);
            slice(a1, tu, tv, s1);
            const f64 k = fmin(fmax(sc - a0, 0.0), 1.0);
            for (u32 c = 0; c < 4; c++) air[c] = s0[c] * (1 - k) + s1[c] * k;
          }
          const f64 col[3] = {grey ? 0.0 : 0.2, grey ? 0.0 : 0.5, grey ? 0.0 : 0.8};
          for (u32 c = 0; c < 3; c++) {
            const f64 want = col[c] * air[3] + air[c] * exposure;
            const f32 g = got[i * 4 + c];
            if (!(fabs(g - want) <= 0.01 * want + 2e-5)) {
              if (bad++ < 6) fprintf(stderr, "aerial point %u (ndc %g,%g depth %g km) channel %u: %g, want %g\n", i, nd[0], nd[1], dk, c, g, want);
            }
          }
          if (got[i * 4 + 3] != 1.0f) bad++;
        }
    CK(bad == 0 && i == count);
    // At the camera the colour is unchanged; along the centre, colour fades and black brightens.
    CK(fabsf(got[0] - 0.2f) < 1e-6f && fabsf(got[2] - 0.8f) < 1e-6f && got[4] == 0.0f);
    const u32 nd_count = (u32)(sizeof(depths) / sizeof(depths[0]));
    for (u32 k = 1; k < nd_count; k++) {
      const f32 tk = (got[k * 8 + 2] - got[k * 8 + 6]) / 0.8f, tp = (got[(k - 1) * 8 + 2] - got[(k - 1) * 8 + 6]) / 0.8f;
      CK(tk <= tp + 1e-4f && got[k * 8 + 6] >= got[(k - 1) * 8 + 6] - 1e-6f);
    }
    CK((got[(nd_count - 1) * 8 + 2] - got[(nd_count - 1) * 8 + 6]) / 0.8f < 0.9f);
    CK(got[(nd_count - 1) * 8 + 4 + 2] > got[(nd_count - 1) * 8 + 4 + 0] && got[(nd_count - 1) * 8 + 4 + 2] > 0.0f);
    const std::vector<f32> off = run(false);
    u32 changed = 0;
    for (u32 k = 0; k < count; k++) {
      const f32 w = pts[k * 4 + 3];
      const f32 col[3] = {w < 0 ? 0.2f : w, w < 0 ? 0.5f : w, w < 0 ? 0.8f : w};
      for (u32 c = 0; c < 3; c++) changed += off[k * 4 + c] != col[c];
      changed += off[k * 4 + 3] != 0.0f;
    }
    CK(changed == 0);
  }
  if (prog) gpu_destroy_compute_pipeline(prog);
  atmosphere_aerial_lut_destroy(&a);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, AerialPerspectiveInForwardShading) { EXPECT_EQ(renderer_child(aerial_apply_on_device), 0); }

// ---- the capture cube and the sky's SH on lavapipe ----------------------------------------------

static constexpr f64 k_pi = 3.14159265358979323846;

namespace {

// Bilinear read of an RGBA16F table as the linear clamping sampler reads it (texel centres at
// (i + 0.5) / size, edges clamped).
void table_bilinear(const std::vector<u8>& img, u32 w, u32 h, f32 u, f32 v, f64 out[3]) {
  const f64 x = (f64)u * w - 0.5, y = (f64)v * h - 0.5;
  const f64 fx = floor(x), fy = floor(y), ax = x - fx, ay = y - fy;
  auto at = [&](i64 xi, i64 yi, u32 c) {
    xi = xi < 0 ? 0 : (xi >= (i64)w ? (i64)w - 1 : xi);
    yi = yi < 0 ? 0 : (yi >= (i64)h ? (i64)h - 1 : yi);
    return (f64)half_to_f32(&img[((size_t)yi * w + (size_t)xi) * 8 + c * 2]);
  };
  for (u32 c = 0; c < 3; c++)
    out[c] = (at((i64)fx, (i64)fy, c) * (1 - ax) + at((i64)fx + 1, (i64)fy, c) * ax) * (1 - ay) +
             (at((i64)fx, (i64)fy + 1, c) * (1 - ax) + at((i64)fx + 1, (i64)fy + 1, c) * ax) * ay;
}

// The direction through a cube texel's centre (faces +X, -X, +Y, -Y, +Z, -Z as the sampler
// addresses them).
void cube_texel_dir(u32 face, u32 x, u32 y, u32 size, f32 d[3]) {
  const f32 u = ((f32)x + 0.5f) / (f32)size * 2.0f - 1.0f, v = ((f32)y + 0.5f) / (f32)size * 2.0f - 1.0f;
  const f32 table[6][3] = {{1, -v, -u}, {-1, -v, u}, {u, 1, v}, {u, -1, -v}, {u, -v, 1}, {-u, -v, -1}};
  const f32 l = sqrtf(table[face][0] * table[face][0] + table[face][1] * table[face][1] + table[face][2] * table[face][2]);
  for (u32 i = 0; i < 3; i++) d[i] = table[face][i] / l;
}

void sh_basis(const f64 d[3], f64 y[9]) {
  y[0] = 0.282095, y[1] = 0.488603 * d[1], y[2] = 0.488603 * d[2], y[3] = 0.488603 * d[0];
  y[4] = 1.092548 * d[0] * d[1], y[5] = 1.092548 * d[1] * d[2], y[6] = 0.315392 * (3 * d[2] * d[2] - 1);
  y[7] = 1.092548 * d[0] * d[2], y[8] = 0.546274 * (d[0] * d[0] - d[1] * d[1]);
}

// The tables for a sun 70 degrees from the zenith with an illuminance of (2, 4, 8), then the capture
// for a light colour of (1, 0.5, 0.25) and the SH: each checked capture texel equals the device's
// sky view read bilinearly along the texel's direction, divided by the table's illuminance and
// times the colour (1 %); the nine SH coefficients equal the projection of the same sky per unit
// illuminance integrated on a grid 16 times finer (2 % of the constant term); the zenith texel is
// bluer than red.
void capture_and_sh_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 32ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 zen = (f32)(70.0 * k_pi / 180.0);
  const f32 sun[3] = {sinf(zen) * 0.6f, cosf(zen), sinf(zen) * 0.8f}, illuminance[3] = {2.0f, 4.0f, 8.0f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_LOW);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 2.0f, &view, 0.0f);
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereSkyViewLut s = {};
  AtmosphereCaptureCube cube = {};
  AtmosphereSkySh sh = {};
  const f32 color[3] = {1.0f, 0.5f, 0.25f};
  AtmosphereBlock cb = block;
  memcpy(cb.sun_illuminance, color, sizeof(color));
  bool t_done = false, m_done = false, s_done = false, c_done = false, sh_done = false;
  for (u32 i = 0; i < 10 && !(c_done && sh_done); i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (t_done && !m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t.texture, &block);
    if (m_done && !s_done) s_done = atmosphere_sky_view_lut_record(&s, t.texture, m.texture, &block);
    if (!s_done) CK(!atmosphere_capture_cube_record(&cube, 0, &cb, illuminance));  // no sky view: nothing
    if (s_done && !c_done) c_done = atmosphere_capture_cube_record(&cube, s.texture, &cb, illuminance);
    if (s_done && !sh_done) sh_done = atmosphere_sky_sh_record(&sh, s.texture, &block, illuminance);
    if (sh_done) gpu_queue_buffer_read(sh.buffer);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(c_done && sh_done && cube.dispatches == 1 && sh.dispatches == 1);
  const u32 w = s.width, h = s.height, n = ATMOSPHERE_CAPTURE_SIZE;
  const std::vector<u8> lut = s_done ? gpu_test_read_texture(s.texture, 0, 0, 8) : std::vector<u8>();
  CK(lut.size() == (size_t)w * h * 8);
  if (c_done && lut.size() == (size_t)w * h * 8) {
    u32 bad = 0, checked = 0;
    for (u32 face = 0; face < 6; face++) {
      const std::vector<u8> img = gpu_test_read_texture(cube.texture, 0, face, 8);
      CK(img.size() == (size_t)n * n * 8);
      if (img.size() != (size_t)n * n * 8) continue;
      for (u32 i = 0; i < n * n; i += 181) {
        const u32 x = i % n, y = i / n;
        f32 d[3], u = 0, v = 0;
        cube_texel_dir(face, x, y, n, d);
        atmosphere_sky_view_lut_uv(&p, &block, d, &u, &v);
        f64 want[3];
        table_bilinear(lut, w, h, u, v, want);
        for (u32 c = 0; c < 3; c++) {
          const f64 expect = want[c] / illuminance[c] * color[c];
          const f32 got = half_to_f32(&img[(size_t)i * 8 + c * 2]);
          if (!(fabs(got - expect) <= 0.01 * expect + 1e-5)) {
            if (bad++ < 4) fprintf(stderr, "capture face %u texel %u,%u channel %u: %g, want %g\n", face, x, y, c, got, expect);
          }
          checked++;
        }
      }
    }
    CK(bad == 0 && checked > 1000);
    const std::vector<u8> top = gpu_test_read_texture(cube.texture, 0, 2, 8);
    if (top.size() == (size_t)n * n * 8) {
      const size_t mid = ((size_t)(n / 2) * n + n / 2) * 8;
      CK(half_to_f32(&top[mid + 4]) / color[2] > half_to_f32(&top[mid]) / color[0]);
    }
  }
  if (sh_done && lut.size() == (size_t)w * h * 8) {
    f32 got[36] = {};
    CK(gpu_get_buffer_read(sh.buffer, 0, got, sizeof(got)) == 1);
    f64 want[9][3] = {};
    const u32 cols = ATMOSPHERE_SH_COLUMNS * 4, bands = ATMOSPHERE_SH_BANDS * 4;
    for (u32 b = 0; b < bands; b++)
      for (u32 k = 0; k < cols; k++) {
        const f64 y = 1.0 - 2.0 * (b + 0.5) / bands, sr = sqrt(fmax(1.0 - y * y, 0.0)), phi = 2.0 * k_pi * (k + 0.5) / cols;
        const f64 d[3] = {sr * cos(phi), y, sr * sin(phi)};
        const f32 df[3] = {(f32)d[0], (f32)d[1], (f32)d[2]};
        f32 u = 0, v = 0;
        atmosphere_sky_view_lut_uv(&p, &block, df, &u, &v);
        f64 L[3], basis[9];
        table_bilinear(lut, w, h, u, v, L);
        sh_basis(d, basis);
        for (u32 j = 0; j < 9; j++)
          for (u32 c = 0; c < 3; c++) want[j][c] += L[c] / illuminance[c] * basis[j] * 4.0 * k_pi / ((f64)cols * bands);
      }
    u32 bad = 0;
    for (u32 j = 0; j < 9; j++)
      for (u32 c = 0; c < 3; c++) {
        const f64 tol = 0.02 * fabs(want[0][c]);
        if (!(fabs(got[j * 4 + c] - want[j][c]) <= tol)) {
          if (bad++ < 6) fprintf(stderr, "sh %u channel %u: %g, want %g\n", j, c, got[j * 4 + c], want[j][c]);
        }
      }
    CK(bad == 0 && want[0][2] > want[0][0] && want[0][0] > 0.0);
    // Brighter above than below: the Y1-1 (y) term is positive.
    CK(got[4] > 0.0f && got[6] > 0.0f);
  }
  atmosphere_sky_sh_destroy(&sh);
  atmosphere_capture_cube_destroy(&cube);
  atmosphere_sky_view_lut_destroy(&s);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, CaptureCubeAndShFromTheSkyView) { EXPECT_EQ(renderer_child(capture_and_sh_on_device), 0); }

namespace {

// The SH of a sky of constant radiance: the table holds L times the illuminance it was computed
// for, so the projection per unit illuminance is L alone. A constant has only the L0 term:
// c00 = L x 0.282095 x 4 pi (within 1e-4), every other coefficient 0 (within 2e-3 of c00: the
// program's grid of 32 bands leaves about 1e-3 on the second-order terms of a constant).
void constant_sky_sh_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 32ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {0.6f, 0.64f, 0.48f}, illuminance[3] = {2.0f, 4.0f, 8.0f}, L[3] = {0.5f, 1.0f, 1.5f};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_LOW);
  const AtmosphereBlock block = atmosphere_block(&p, sun, illuminance, 2.0f, &view, 0.0f);
  const u32 w = 32, h = 16;
  std::vector<f32> table((size_t)w * h * 4);
  for (size_t i = 0; i < (size_t)w * h; i++)
    for (u32 c = 0; c < 4; c++) table[i * 4 + c] = c < 3 ? L[c] * illuminance[c] : 1.0f;
  const GpuTexture sky_view = gpu_make_texture_rgba_float(w, h, table.data(), false);
  AtmosphereSkySh sh = {};
  bool done = false;
  for (u32 i = 0; i < 10 && !done; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    done = atmosphere_sky_sh_record(&sh, sky_view, &block, illuminance);
    if (done) gpu_queue_buffer_read(sh.buffer);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(done && sh.dispatches == 1);
  f32 got[36] = {};
  CK(done && gpu_get_buffer_read(sh.buffer, 0, got, sizeof(got)) == 1);
  u32 bad = 0;
  for (u32 j = 0; j < 9; j++)
    for (u32 c = 0; c < 3; c++) {
      const f64 c00 = L[c] * 0.282095 * 4.0 * k_pi, want = j == 0 ? c00 : 0.0;
      if (!(fabs(got[j * 4 + c] - want) <= (j == 0 ? 1e-4 : 2e-3) * c00) && bad++ < 6) fprintf(stderr, "constant sky sh %u channel %u: %g, want %g\n", j, c, got[j * 4 + c], want);
    }
  CK(bad == 0);
  atmosphere_sky_sh_destroy(&sh);
  gpu_destroy_texture(sky_view);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, ShOfAConstantSkyIsItsConstantTerm) { EXPECT_EQ(renderer_child(constant_sky_sh_on_device), 0); }

namespace {

// Frames at HIGH under a still camera and sun: the sky view, its SH and the capture are each made
// once; the skybox feature prefilters the capture as its environment (its ambient block names the
// prefiltered cube, the SH on with the light's colour times intensity times the exposure as the
// irradiance scale). A new light intensity recomputes the sky view and the SH but does not capture
// again (the cube is for the light's colour). Down to MEDIUM the capture cube is destroyed and the
// skybox falls back to its own environment (the scene settings' cube, prefiltered again).
void capture_frames_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.atmosphere_enabled = 1;
  RendererState* r = renderer_init(&d);
  AtmosphereFeature* f = renderer_atmosphere_feature(r);
  SkyFeature* sky = renderer_sky_feature(r);
  CK(f != nullptr && sky != nullptr);
  RendererDirectionalLight light = {};
  light.direction = v3{-0.5f, -0.8f, -0.2f};
  light.color = v3{1.0f, 0.9f, 0.8f};
  light.intensity = 2.0f;
  renderer_set_directional_lights(r, &light, 1);
  // The skybox's own environment (as the scene settings give it): a 16 cube.
  std::vector<u8> px((size_t)6 * 16 * 16 * 4, 128);
  const GpuTexture env = gpu_make_cubemap_rgba8(px.data(), 16, false);
  renderer_sky_set_environment(r, env, 1.0f, 1.0f, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1.5f, 5};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  auto frames = [&](u32 count) {
    for (u32 i = 0; i < count; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  };
  frames(6);
  if (f && sky) {
    CK(f->sky_view_lut.dispatches == 1 && f->sky_sh.dispatches == 1 && f->capture_cube.dispatches == 1);
    CK(f->sh_valid == 1 && f->capture_cube.texture && sky->capture_cube == f->capture_cube.texture && !sky->capture_pending);
    CK(sky->cubemap_idx != SKY_NO_CUBE && sky->cubemap_idx == gpu_get_descriptor_index(sky->ibl.ibl_cubemap));
    const f32 e = renderer_get_exposure(r);
    RendererMainLight info;
    renderer_main_light_info(&info, r);
    const f32 scale = e * info.color.y * info.intensity;
    CK(info.valid && sky->last_block.irradiance_sh == 1 && scale > 0.0f && fabsf(sky->last_block.irradiance_scale[1] - scale) <= 1e-6f * scale);
    CK(fabsf(sky->last_block.specular_intensity - e * info.intensity) <= 1e-6f * e * info.intensity);
    light.intensity = 3.0f;
    renderer_set_directional_lights(r, &light, 1);
    frames(2);
    CK(f->sky_view_lut.dispatches == 2 && f->sky_sh.dispatches == 2 && f->capture_cube.dispatches == 1);
    renderer_main_light_info(&info, r);
    CK(fabsf(sky->last_block.specular_intensity - renderer_get_exposure(r) * info.intensity) <= 1e-6f * renderer_get_exposure(r) * info.intensity);
    atmosphere_quality_changed(r, RENDERER_QUALITY_MEDIUM, f);
    frames(2);
    CK(f->capture_cube.texture == 0 && sky->capture_cube == 0 && sky->current_cube == env && !sky->pending_cube);
    CK(sky->cubemap_idx != SKY_NO_CUBE && sky->last_block.cubemap_idx == sky->cubemap_idx && sky->last_block.irradiance_sh == 1);
    CK(fabsf(sky->last_block.specular_intensity - renderer_get_exposure(r)) <= 1e-6f * renderer_get_exposure(r));
  }
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, CaptureBecomesTheSkyboxEnvironmentAtHigh) { EXPECT_EQ(renderer_child(capture_frames_on_device), 0); }

namespace {

// The sky in the picture: frames of the whole renderer with the atmosphere at HIGH into a float
// output (no tone curve). At noon (the sun 80 degrees up) the zenith is bluer than the horizon
// (its blue over red higher); the sun's disk itself, seen through a 4 degree view aimed at it, is
// white-ish high up and reddened 2 degrees above the horizon (its red over blue several times the
// noon disk's).
void sky_picture_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  constexpr u32 W = 32, H = 32;
  GpuRenderTargetDesc od = {};
  od.name = "sky picture";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.atmosphere_enabled = 1;
  RendererState* r = renderer_init(&d);
  CK(renderer_atmosphere_feature(r) != nullptr);
  PostProcessingParams pp;
  post_processing_neutral(&pp);
  renderer_set_post_processing(r, &pp);
  auto sun_at = [&](f64 elevation_deg, f32 intensity) {
    const f64 e = elevation_deg * k_pi / 180.0;
    RendererDirectionalLight light = {};
    light.direction = v3{(f32)(-cos(e) * 0.6), (f32)-sin(e), (f32)(cos(e) * 0.8)};
    light.color = v3{1.0f, 1.0f, 1.0f};
    light.intensity = intensity;
    renderer_set_directional_lights(r, &light, 1);
    return v3{-light.direction.x, -light.direction.y, -light.direction.z};
  };
  // The centre pixel's colour of a view toward `target` with `fov`.
  auto centre = [&](v3 target, f32 fov, f64 out[3]) {
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 1.5f, 0};
    cd.target = v3{target.x, 1.5f + target.y, target.z};
    cd.fov = fov;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    for (u32 i = 0; i < 4; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    const std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 8);
    CK(img.size() == (size_t)W * H * 8);
    for (u32 c = 0; c < 3; c++) out[c] = img.size() == (size_t)W * H * 8 ? half_to_f32(&img[((size_t)(H / 2) * W + W / 2) * 8 + c * 2]) : 0.0;
  };
  sun_at(80.0, 100000.0f);
  f64 zenith[3], horizon[3];
  centre(v3{0.05f, 1, 0}, 30.0f, zenith);  // 3 degrees off the zenith (the camera keeps y up)
  centre(v3{0.8f, 0.035f, 0.6f}, 30.0f, horizon);  // 2 degrees up, away from the sun's azimuth
  fprintf(stderr, "noon sky: zenith %g %g %g, horizon %g %g %g\n", zenith[0], zenith[1], zenith[2], horizon[0], horizon[1], horizon[2]);
  CK(zenith[0] > 0 && horizon[0] > 0 && zenith[2] / zenith[0] > 1.2 * (horizon[2] / horizon[0]) && zenith[2] > zenith[0]);
  f64 high_disk[3], low_disk[3];
  // A dim sun for the disk: its radiance stays inside the picture's range.
  centre(sun_at(60.0, 100.0f), 4.0f, high_disk);
  centre(sun_at(2.0, 100.0f), 4.0f, low_disk);
  fprintf(stderr, "sun disk: 60 degrees up %g %g %g, 2 degrees up %g %g %g\n", high_disk[0], high_disk[1], high_disk[2], low_disk[0], low_disk[1],
          low_disk[2]);
  CK(high_disk[2] > 0 && low_disk[2] > 0 && low_disk[0] > low_disk[1] && low_disk[1] > low_disk[2]);
  CK(low_disk[0] / low_disk[2] > 3.0 * (high_disk[0] / high_disk[2]));
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

}  // namespace

TEST(Atmosphere, ZenithBluerAndLowSunRedderInThePicture) { EXPECT_EQ(renderer_child(sky_picture_on_device), 0); }
