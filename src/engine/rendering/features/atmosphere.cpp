// The atmosphere model on the CPU and the qx_atmosphere feature's registration, main-light factor
// and per-frame block.
#include "engine/rendering/features/atmosphere.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Computes sky scattering twice: CPU functions evaluate the integrals for single rays or texels,
// and GPU programs fill tables of the same quantities. Each frame packs the parameters, sun and
// camera height into one block, then records the tables in dependency order: transmittance,
// multiple scattering, sky view, and from those the sky's SH, the capture cube and the aerial
// table. A record function returns false until its program, output and inputs are ready, so
// callers keep flags and retry on later frames. The sky draw and the skybox feature's inputs read
// these results, and distances are in kilometres from the planet's centre.
static constexpr const char* k_atmosphere = "qx_atmosphere";
static constexpr f32 k_pi = 3.14159265358979f;

// The memset matters beyond tidiness: ground_albedo is not assigned below and so stays zero, which
// makes the ground bounce in atmosphere_multi_scattering_cpu add nothing with these defaults.
void sky_atmosphere_params_default(SkyAtmosphereParams* p) {
  memset(p, 0, sizeof(*p));
  p->bottom_radius_km = 6360.0f;
  p->top_radius_km = 6460.0f;
  p->rayleigh_scattering[0] = 0.005802f, p->rayleigh_scattering[1] = 0.013558f, p->rayleigh_scattering[2] = 0.0331f;
  p->rayleigh_scale_height_km = 8.0f;
  for (u32 i = 0; i < 3; i++) p->mie_scattering[i] = 0.003996f, p->mie_absorption[i] = 0.000444f;
  p->mie_scale_height_km = 1.2f;
  p->mie_phase_g = 0.8f;
  p->ozone_absorption[0] = 0.00065f, p->ozone_absorption[1] = 0.001881f, p->ozone_absorption[2] = 0.000085f;
  // Centre 25 and width 30 describe a tent of density: the half width is 15, so ozone peaks at 25
  // km and reaches zero at 10 km and at 40 km.
  p->ozone_center_km = 25.0f;
  p->ozone_width_km = 30.0f;
  p->multi_scattering_factor = 1.0f;
  p->sun_angular_diameter = 0.00930842f;
}

// Converts metres above the ground to a radius in kilometres and holds the camera at least 1 m
// above the surface. With the default radius, 500 m gives 6360.5 and -20 m gives 6360.001, so rays
// do not start on or inside the ground sphere.
static f32 camera_radius(const SkyAtmosphereParams* p, f32 height_m) { return p->bottom_radius_km + fmaxf(height_m * 0.001f, 0.001f); }

// Derives the shader-side constants from the parameters. Fields that are not assigned keep the
// zero of the initialiser, among them the x and z of the camera position, so the camera sits on
// the y axis above the planet's centre.
AtmosphereBlock atmosphere_block(const SkyAtmosphereParams* p, const f32 sun_direction[3], const f32 sun_illuminance[3],
                                 f32 camera_height_m, const AtmosphereSkyView* sv, f32 time) {
  AtmosphereBlock b = {};
  for (u32 i = 0; i < 3; i++) {
    b.rayleigh_scattering[i] = p->rayleigh_scattering[i];
    b.mie_scattering[i] = p->mie_scattering[i];
    // Extinction is what leaves a ray by scattering and by absorption together, so it has to be
    // derived again whenever either of the two changes.
    b.mie_extinction[i] = p->mie_scattering[i] + p->mie_absorption[i];
    b.mie_absorption[i] = p->mie_absorption[i];
    b.absorption_extinction[i] = p->ozone_absorption[i];
    b.ground_albedo[i] = p->ground_albedo[i];
    b.sun_direction[i] = sun_direction[i];
    b.sun_illuminance[i] = sun_illuminance[i];
  }
  b.bottom_radius = p->bottom_radius_km;
  b.top_radius = p->top_radius_km;
  b.mie_phase_g = p->mie_phase_g;
  // The scale heights become negative reciprocals, so density is exp(scale * altitude). A height
  // of 8 km gives -0.125, and at 8 km of altitude the density is exp(-1).
  b.rayleigh_density_exp_scale = -1.0f / p->rayleigh_scale_height_km;
  b.mie_density_exp_scale = -1.0f / p->mie_scale_height_km;
  // Despite its name this takes the ozone centre: it is the altitude where the rising line of the
  // tent hands over to the falling one.
  b.absorption_layer_width = p->ozone_center_km;
  // Each side of the tent is a line, linear * altitude + constant. With centre 25 and h = 15 the
  // lower one is altitude / 15 - 10 / 15, which is 0 at 10 km and 1 at 25 km; the upper one is 40
  // / 15 - altitude / 15, which is 1 at 25 km and 0 at 40 km. The floor on h keeps a zero width
  // from dividing by zero.
  const f32 h = fmaxf(p->ozone_width_km * 0.5f, 0.001f);
  b.absorption_linear0 = 1.0f / h;
  b.absorption_constant0 = (h - p->ozone_center_km) / h;
  b.absorption_linear1 = -1.0f / h;
  b.absorption_constant1 = (p->ozone_center_km + h) / h;
  b.multi_scattering_factor = p->multi_scattering_factor;
  b.sun_angular_radius = p->sun_angular_diameter * 0.5f;
  b.camera_position[1] = camera_radius(p, camera_height_m);
  // 1 - cos a as 2 sin^2(a / 2): the difference of two floats near 1 loses the small disk's size.
  const f32 half = sinf(b.sun_angular_radius * 0.5f);
  // The solid angle of a disk of angular radius a is 2 pi (1 - cos a), which equals 4 pi sin^2(a /
  // 2). The default diameter gives about 6.8e-5 sr, so the inverse below is about 14700.
  const f32 solid = 2.0f * k_pi * 2.0f * half * half;
  // A sun of zero diameter gets 0 here instead of an infinite value.
  b.sun_disk_inv_solid_angle = solid > 0.0f ? 1.0f / solid : 0.0f;
  // The textures are created from the ATMOSPHERE_* size constants, not from these literals, so
  // both have to be changed together.
  b.transmittance_size[0] = 256.0f, b.transmittance_size[1] = 64.0f;
  b.multi_scattering_size[0] = 32.0f, b.multi_scattering_size[1] = 32.0f;
  // This size also drives the texture itself: atmosphere_sky_view_lut_record reads it back from
  // the block to create or replace the table.
  b.sky_view_size[0] = (f32)sv->width, b.sky_view_size[1] = (f32)sv->height;
  b.sky_view_min_spp = sv->min_spp, b.sky_view_max_spp = sv->max_spp;
  b.stars[1] = time;
  return b;
}

// Nearest hit at distance >= 0 of the ray (0, r, 0) + t d with a sphere of `radius` at the
// origin, -1 when missed.
static f32 ray_sphere_nearest(f32 r, f32 mu, f32 radius) {
  // Solves t^2 + 2 b t + c = 0 with b = r mu. The squares are near 4e7 and almost cancel, which is
  // why this runs in f64. For r = 6361, mu = -1 and radius 6360, b is -6361, c is 12721 and the
  // discriminant is 6360^2, so t0 = 6361 - 6360 = 1 km.
  const f64 b = (f64)r * mu, c = (f64)r * r - (f64)radius * radius;
  const f64 disc = b * b - c;
  if (disc < 0.0) return -1.0f;
  const f64 s = sqrt(disc), t0 = -b - s, t1 = -b + s;
  // t0 is the entry point. When it lies behind the origin but t1 does not, the origin is inside
  // the sphere and t1 is the exit, which is the usual case for the top of the atmosphere.
  if (t0 >= 0.0) return (f32)t0;
  if (t1 >= 0.0) return (f32)t1;
  return -1.0f;
}

// Integrates extinction along a ray from radius r with zenith cosine mu and returns exp(-optical
// depth) per channel. It ignores whether the ray ends on the ground, so callers that need a
// blocked sun test for the horizon separately.
void atmosphere_transmittance_cpu(const SkyAtmosphereParams* p, f32 r, f32 mu, u32 samples, f32 out[3]) {
  const f32 ground = ray_sphere_nearest(r, mu, p->bottom_radius_km);
  // The ray stops at the ground if it meets it, otherwise at the top of the atmosphere. If it
  // meets neither, the length becomes 0 and the transmittance 1.
  const f32 len = ground >= 0.0f ? ground : fmaxf(ray_sphere_nearest(r, mu, p->top_radius_km), 0.0f);
  const f32 sin_t = sqrtf(fmaxf(1.0f - mu * mu, 0.0f));
  const f32 half_width = fmaxf(p->ozone_width_km * 0.5f, 0.001f);
  f64 od[3] = {0, 0, 0};
  const u32 n = samples ? samples : 1;
  for (u32 i = 0; i < n; i++) {
    const f64 a = (f64)i / n, b = (f64)(i + 1) / n;
    // Segment borders grow with the square of the index, which puts short segments near the start.
    // With n = 40 the first covers 1/1600 of the length and the last 79/1600. Density is sampled
    // at the middle of each segment.
    const f64 t0 = len * a * a, t1 = len * b * b, t = 0.5 * (t0 + t1), seg = t1 - t0;
    // Only the distance to the planet's centre matters for density, so the ray is followed in a
    // plane: x is horizontal and y is along the vertical at the start.
    const f64 x = t * sin_t, y = r + t * mu;
    const f64 h = sqrt(x * x + y * y) - p->bottom_radius_km;
    const f64 ozone = fmin(fmax(1.0 - fabs(h - p->ozone_center_km) / half_width, 0.0), 1.0);
    for (u32 c = 0; c < 3; c++) {
      const f64 e = (p->mie_scattering[c] + p->mie_absorption[c]) * exp(-h / p->mie_scale_height_km) +
                    p->rayleigh_scattering[c] * exp(-h / p->rayleigh_scale_height_km) + p->ozone_absorption[c] * ozone;
      od[c] += e * seg;
    }
  }
  for (u32 c = 0; c < 3; c++) out[c] = (f32)exp(-od[c]);
}

// Returns the share of the sun disk above the geometric horizon, from 0 to 1, for a viewer at
// radius r. It uses a linear ramp over the disk's diameter, not the exact area of a cut circle.
f32 atmosphere_sun_disk_visibility(const SkyAtmosphereParams* p, f32 r, f32 mu) {
  const f32 q = p->bottom_radius_km / r;
  // The zenith angle of the horizon: 90 degrees on the surface, where q = 1, and growing with
  // height. The fmaxf keeps the root real if r falls below the ground radius.
  const f32 horizon = acosf(-sqrtf(fmaxf(1.0f - q * q, 0.0f)));
  const f32 z = acosf(fminf(fmaxf(mu, -1.0f), 1.0f));
  const f32 a = p->sun_angular_diameter * 0.5f;
  // A sun without size becomes a hard step, which also keeps the division by the diameter further
  // down from seeing zero.
  if (a <= 0.0f) return z >= horizon ? 0.0f : 1.0f;
  if (z + a <= horizon) return 1.0f;
  if (z - a >= horizon) return 0.0f;
  // A sun centred exactly on the horizon gives 0.5. A quarter of the diameter above it gives 0.75,
  // and the ramp meets the two early returns at 1 and 0 without a jump.
  return fminf(fmaxf((horizon - z) / p->sun_angular_diameter + 0.5f, 0.0f), 1.0f);
}

// The colour factor for direct sunlight at the camera: air transmittance times the visible part of
// the disk. Both are needed, because the transmittance of a ray that runs into the ground is still
// above zero.
v3 atmosphere_light_factor(const SkyAtmosphereParams* p, v3 d, f32 camera_height_m) {
  const f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
  // d is the direction the light travels, so the cosine towards the sun is -d.y. A zero vector is
  // treated as a sun at the horizon.
  const f32 mu = len > 0.0f ? -d.y / len : 0.0f;
  const f32 r = camera_radius(p, camera_height_m);
  f32 t[3];
  atmosphere_transmittance_cpu(p, r, mu, 40, t);
  const f32 v = atmosphere_sun_disk_visibility(p, r, mu);
  return v3{t[0] * v, t[1] * v, t[2] * v};
}

// Returns table width, table height and the minimum and maximum number of march steps. Every level
// other than LOW shares the second set.
AtmosphereSkyView atmosphere_sky_view_for_quality(u32 quality) {
  if (quality == RENDERER_QUALITY_LOW) return AtmosphereSkyView{96, 50, 4.0f, 8.0f};
  return AtmosphereSkyView{192, 108, 4.0f, 14.0f};
}

// Exact comparison on purpose of its callers: they ask whether an input is unchanged since it was
// stored, not whether it is close.
static bool same3(const f32 a[3], const f32 b[3]) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Decides whether the capture must be taken again. It overwrites the prev_* fields on each call,
// so it should be called once a frame; a second call in the same frame would make a moving sun
// look settled. It does not mark anything as captured, so the answer stays true until
// atmosphere_capture_taken follows a successful recording.
bool atmosphere_capture_due(AtmosphereCapture* c, const SkyAtmosphereParams* p, f32 r, f32 mu, const f32 color[3]) {
  // Has to be evaluated before the prev_* fields are replaced below, otherwise it would compare
  // the inputs with themselves.
  const bool stable = c->has_prev && r == c->prev_r && mu == c->prev_mu && same3(color, c->prev_c);
  c->prev_r = r, c->prev_mu = mu;
  memcpy(c->prev_c, color, sizeof(c->prev_c));
  c->has_prev = 1;
  if (!c->captured_once) return true;
  if (r == c->cap_r && mu == c->cap_mu && same3(color, c->cap_c)) return false;
  // Inputs that differ from the capture but have stopped changing are captured even inside the
  // tolerances. If the sun moves 0.3 degrees and stops, the first frame at rest still differs from
  // the capture but equals the previous frame, so the final position is captured.
  if (stable) return true;
  // While the inputs keep moving, a change of up to half a degree is tolerated. A sun moving 0.2
  // degrees a frame therefore triggers on the third frame, at 0.6 degrees.
  const f32 deg = fabsf(acosf(fminf(fmaxf(mu, -1.0f), 1.0f)) - acosf(fminf(fmaxf(c->cap_mu, -1.0f), 1.0f))) * 180.0f / k_pi;
  bool within = deg <= 0.5f;
  // The height tolerance is 2% of the larger altitude, counted as at least 1 km: 20 m near the
  // ground and 200 m at 10 km.
  const f32 base = fmaxf(fmaxf(fabsf(r - p->bottom_radius_km), fabsf(c->cap_r - p->bottom_radius_km)), 1.0f);
  within = within && fabsf(r - c->cap_r) <= 0.02f * base;
  // Each channel may differ by 2% of the larger value. The floor of 0.001 keeps near-black colours
  // from triggering on tiny differences.
  for (u32 i = 0; i < 3; i++) within = within && fabsf(color[i] - c->cap_c[i]) <= 0.02f * fmaxf(fmaxf(fabsf(color[i]), fabsf(c->cap_c[i])), 0.001f);
  return !within;
}

// Stores the inputs the cube now shows. Call it only after the recording succeeded; otherwise the
// next atmosphere_capture_due would compare against a picture that was not made.
void atmosphere_capture_taken(AtmosphereCapture* c, f32 r, f32 mu, const f32 color[3]) {
  c->cap_r = r, c->cap_mu = mu;
  memcpy(c->cap_c, color, sizeof(c->cap_c));
  c->captured_once = 1;
}

// ---- the feature ------------------------------------------------------------------------------------

AtmosphereFeature* renderer_atmosphere_feature(RendererState* r) {
  // Looks the feature up by name. The result is null both for a null renderer and for a renderer
  // without this feature, so callers need one test.
  const u32 h = r ? renderer_find_feature(r, k_atmosphere) : 0;
  return h ? (AtmosphereFeature*)renderer_feature_user_data(r, h) : nullptr;
}

// The main-light callback registered in renderer_atmosphere_add. The camera height is the one the
// last atmosphere_record_frame stored, not a value passed in.
static v3 atmosphere_main_light_factor(void* user, v3 direction, v3, f32) {
  const AtmosphereFeature* f = (const AtmosphereFeature*)user;
  return atmosphere_light_factor(&f->params, direction, f->camera_height_m);
}

// Applies a quality level: sets the sky-view size, drops what the level does not use and
// invalidates what must be recomputed. It is called through the feature description and once
// directly from renderer_atmosphere_add.
void atmosphere_quality_changed(RendererState* r, u32 quality, void* user) {
  AtmosphereFeature* f = (AtmosphereFeature*)user;
  f->sky_view = atmosphere_sky_view_for_quality(quality);
  // Makes the next frame recompute the table at the new size. Until that succeeds,
  // atmosphere_draw_sky draws nothing.
  f->sky_view_valid = 0;
  // The upper bound keeps out-of-range values from counting as high quality.
  const u32 high = quality >= RENDERER_QUALITY_HIGH && quality < RENDERER_QUALITY_COUNT;
  f->has_capture = high;
  f->has_aerial = high;
  if (!high && f->capture_cube.texture) {
    // The skybox feature drops the capture and falls back to its own environment (or none).
    sky_set_capture(r, 0, 0.0f, 0);
    atmosphere_capture_cube_destroy(&f->capture_cube);
  }
  if (!high && f->aerial.texture) {
    // Clearing aerial_published goes with the destruction: it stops the per-frame block from using
    // the old texture and lets a later table be published again.
    atmosphere_aerial_lut_destroy(&f->aerial);
    f->aerial_published = 0;
    // The handle is still 0 if this runs before renderer_atmosphere_add has stored it, and there
    // is nothing to publish under then.
    if (f->feature) renderer_feature_publish(r, f->feature, "qx_sky_aerial", 0);
  }
  // Forces a new capture at the next chance, whatever the tolerances say.
  f->capture.captured_once = 0;
}

// Once a frame before the shadows: the sun from the main light, the camera height, the blocks, and
// the skybox feature's irradiance inputs.
static void atmosphere_record_frame(RendererState* r, const RendererRecordContext* ctx, void* user) {
  AtmosphereFeature* f = (AtmosphereFeature*)user;
  RendererMainLight light;
  renderer_main_light_info(&light, r);
  // Without a valid main light the sun points straight down with zero illuminance, so the block
  // stays well defined and the sky receives no sunlight.
  f32 sun[3] = {0.0f, -1.0f, 0.0f}, illum[3] = {0.0f, 0.0f, 0.0f};
  if (light.valid) {
    const v3 d = light.direction;
    const f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    // Turns the light's travel direction into the unit direction towards the sun. A zero-length
    // direction stays a zero vector instead of dividing by zero.
    sun[0] = len > 0.0f ? -d.x / len : 0.0f, sun[1] = len > 0.0f ? -d.y / len : 0.0f, sun[2] = len > 0.0f ? -d.z / len : 0.0f;
    illum[0] = light.color.x * light.intensity, illum[1] = light.color.y * light.intensity, illum[2] = light.color.z * light.intensity;
  }
  f->camera_height_m = ctx->camera ? ctx->camera->pos.y : 0.0f;
  f->block = atmosphere_block(&f->params, sun, illum, f->camera_height_m, &f->sky_view, ctx->time);
  renderer_set_uniforms(r, f->feature, "_QxAtmosphere", &f->block, sizeof(f->block));
  // Transmittance is recorded once, not per frame. The flag is set only when the record call
  // reports that it dispatched, so a program still compiling is tried again next frame. The table
  // keeps the parameters of the frame that built it.
  if (!f->transmittance_built && atmosphere_transmittance_lut_record(&f->transmittance, &f->block)) {
    f->transmittance_built = 1;
    renderer_feature_publish(r, f->feature, "qx_sky_transmittance_lut", f->transmittance.texture);
  }
  // Each table's program is made on the first frame (a table whose input is missing records
  // nothing), so all compile at once.
  const GpuTexture transmittance = f->transmittance_built ? f->transmittance.texture : 0;
  // The handle above is read after the transmittance step, so both tables can be recorded in the
  // same frame, in this order, once their programs are ready.
  if (!f->multi_scattering_built && atmosphere_multi_scattering_lut_record(&f->multi_scattering, transmittance, &f->block)) {
    f->multi_scattering_built = 1;
    renderer_feature_publish(r, f->feature, "qx_sky_multi_scattering_lut", f->multi_scattering.texture);
  }
  {
    const GpuTexture multi = f->multi_scattering_built ? f->multi_scattering.texture : 0;
    const f32* c = f->block.camera_position;
    // Radius and sun cosine, with the illuminance, are the whole key of the sky-view table. The
    // sun's compass direction is left out because the table's u axis is measured from it. An f32
    // near 6360 km has steps of about 0.5 m, so smaller camera movements can leave the key equal
    // and the table untouched.
    const f32 cr = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const f32 mu = (c[0] * f->block.sun_direction[0] + c[1] * f->block.sun_direction[1] + c[2] * f->block.sun_direction[2]) / cr;
    // A new sun illuminance (the light's colour or intensity) recomputes it too: the sky drawn and
    // captured follows the light.
    const bool same = f->sky_view_valid && cr == f->sky_view_r && mu == f->sky_view_mu && same3(f->block.sun_illuminance, f->sky_view_illuminance);
    // A new size replaces the texture: the old one is no longer offered while the new one waits.
    const AtmosphereSkyViewLut& sv = f->sky_view_lut;
    // Must come before the record call below, which destroys a texture of the wrong size.
    // Withdrawing it first keeps the published handle from outliving the texture.
    if (sv.texture && (sv.width != (u32)f->block.sky_view_size[0] || sv.height != (u32)f->block.sky_view_size[1]))
      renderer_feature_publish(r, f->feature, "qx_sky_view_lut", 0);
    // The key is stored only after a successful recording. On failure the old key stays, the
    // comparison fails again next frame and the work is retried.
    if (!same && atmosphere_sky_view_lut_record(&f->sky_view_lut, transmittance, multi, &f->block)) {
      f->sky_view_valid = 1, f->sky_view_r = cr, f->sky_view_mu = mu;
      memcpy(f->sky_view_illuminance, f->block.sun_illuminance, sizeof(f->sky_view_illuminance));
      // The SH is derived from this table, so each new table makes it stale. The flag stays set
      // across frames until the projection has been recorded.
      f->sh_due = 1;
      renderer_feature_publish(r, f->feature, "qx_sky_view_lut", f->sky_view_lut.texture);
    }
  }
  // The sky's SH after each sky-view computation (the ambient's diffuse part once it exists).
  if (f->sh_due && f->sky_view_valid && atmosphere_sky_sh_record(&f->sky_sh, f->sky_view_lut.texture, &f->block, f->sky_view_illuminance)) {
    f->sh_due = 0;
    // The buffer is created once and rewritten in place, so publishing its handle the first time
    // is enough. While a newer projection is pending, sh_valid stays set and the earlier one
    // remains in use.
    if (!f->sh_valid) renderer_feature_publish_buffer(r, f->feature, "_QxSkySh", f->sky_sh.buffer);
    f->sh_valid = 1;
  }
  const f32 scale[3] = {illum[0], illum[1], illum[2]};
  // Sent every frame, also when nothing was projected, so that the irradiance follows the light's
  // current colour and intensity.
  sky_set_irradiance(r, f->sh_valid, scale);
  // The capture cube (HIGH and ULTRA) as the skybox feature's environment: taken again past the
  // tolerances or once a change settles, for the light's colour; the skybox scales it by the
  // light's intensity.
  if (f->has_capture && f->sky_view_valid) {
    // The colour goes in without the intensity. A light that only changes in brightness therefore
    // does not trigger a new capture; the intensity is passed to sky_set_capture instead.
    const f32 color[3] = {light.valid ? light.color.x : 0.0f, light.valid ? light.color.y : 0.0f, light.valid ? light.color.z : 0.0f};
    bool captured = false;
    if (atmosphere_capture_due(&f->capture, &f->params, f->sky_view_r, f->sky_view_mu, color)) {
      // A copy of the block carries the plain colour as the illuminance. The sky-view table was
      // computed with colour times intensity, so that value is passed along as well to be divided
      // out.
      AtmosphereBlock cb = f->block;
      memcpy(cb.sun_illuminance, color, sizeof(cb.sun_illuminance));
      captured = atmosphere_capture_cube_record(&f->capture_cube, f->sky_view_lut.texture, &cb, f->sky_view_illuminance);
      if (captured) atmosphere_capture_taken(&f->capture, f->sky_view_r, f->sky_view_mu, color);
    }
    // An existing cube is offered every frame, since the intensity may have changed. The last
    // argument is 1 only in frames where its contents were recorded anew.
    if (f->capture.captured_once && f->capture_cube.texture)
      sky_set_capture(r, f->capture_cube.texture, light.valid ? light.intensity : 0.0f, captured ? 1u : 0u);
  }
  // Unlike the other tables this one has no key and is recorded every frame, as it depends on
  // where the camera looks.
  if (f->has_aerial && ctx->camera) {
    const GpuTexture multi = f->multi_scattering_built ? f->multi_scattering.texture : 0;
    mat4 view = ctx->camera->view;
    // Elements 12 to 14 hold the translation of the column-major view matrix. Without it the
    // inverse turns screen positions into directions from the camera instead of world positions.
    view.m[12] = view.m[13] = view.m[14] = 0.0f;
    const mat4 vp = mat4_mul(&ctx->camera->proj, &view);
    const mat4 inv = mat4_inverse(&vp);
    // The forward direction through the picture's centre, as the program finds its rays.
    f32 pt[2][3];
    for (u32 k = 0; k < 2; k++) {
      // Two points on the ray through the picture's centre, at depths 1 and 0.5. Their difference
      // points forward only if depth 1 is the nearer one, that is, with reversed depth. With x = y
      // = 0 the product with the inverse reduces to column 2 times z plus column 3.
      const f32 z = k ? 0.5f : 1.0f;
      f32 o[4];
      for (u32 i = 0; i < 4; i++) o[i] = inv.m[8 + i] * z + inv.m[12 + i];
      for (u32 i = 0; i < 3; i++) pt[k][i] = o[3] != 0.0f ? o[i] / o[3] : 0.0f;
    }
    f32 fwd[3] = {pt[1][0] - pt[0][0], pt[1][1] - pt[0][1], pt[1][2] - pt[0][2]};
    const f32 len = sqrtf(fwd[0] * fwd[0] + fwd[1] * fwd[1] + fwd[2] * fwd[2]);
    for (f32& e : fwd) e = len > 0.0f ? e / len : 0.0f;
    const AtmosphereAerialParams params = atmosphere_aerial_params(&f->block, inv.m, fwd);
    // The record call has to stand first in this condition. If aerial_published were tested first,
    // the table would stop being updated after the first frame.
    if (atmosphere_aerial_lut_record(&f->aerial, transmittance, multi, &params) && !f->aerial_published) {
      f->aerial_published = 1;
      renderer_feature_publish(r, f->feature, "qx_sky_aerial", f->aerial.texture);
    }
  }
  // The forward shading's aerial perspective: on with a view once the table has been computed.
  {
    const u32 present = ctx->camera && f->has_aerial && f->aerial_published && f->aerial.texture ? 1u : 0u;
    const AtmosphereAerialBlock ab =
        atmosphere_aerial_block(&f->block, renderer_get_exposure(r), present ? gpu_get_descriptor_index(f->aerial.texture) : 0u, present);
    // Set also when the table is absent. The block is then all zero, so its enabled field turns
    // the effect off instead of keeping last frame's values.
    renderer_set_uniforms(r, f->feature, "_QxAerialPerspective", &ab, sizeof(ab));
  }
}

// The sky behind the scene, once the sky view has been computed, in the frame's render mode and
// view count, with the marched clouds over a one-view sky.
static void atmosphere_draw_sky(RendererState* r, const RendererRecordContext* ctx, void* user) {
  AtmosphereFeature* f = (AtmosphereFeature*)user;
  // The pipeline below is not even created before the first valid sky view, so the sky appears at
  // the earliest one compile after it.
  if (!ctx->camera || !f->sky_view_valid) return;
  if (!f->sky_pipeline) {
    GpuPipelineDesc* d = (GpuPipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
    if (!d) return;
    atmosphere_sky_pipeline_desc(d, r->render_mode);
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_BACKGROUND, d);
    // Set again after the phase has filled in the description, so the sky does not write depth
    // whatever the phase chose.
    d->depth_write = 0;
    // In a pass of two views each eye looks its own directions up: the program's multiview twin.
    if (d->view_count >= 2) gpu_pipeline_desc_set_view_count(d, d->view_count);
    f->sky_pipeline = gpu_make_pipeline(d);
    // The description is a temporary: it is returned to the allocator as soon as the pipeline has
    // been made, and only the handle is kept.
    f->allocator.free(f->allocator.ctx, d);
  }
  const CloudsFeature* clouds = renderer_clouds_feature(r);
  const u32 views = ctx->view_count > 1 ? 2u : 1u;
  // Clouds are taken only for a single view, and only in mode 2 with a march to show. In other
  // cases the handle is 0, and atmosphere_sky_draw then draws the sky without them.
  const GpuTexture resolved = views == 1 && clouds && clouds->block.mode == 2 && clouds->march.marches ? clouds->march.resolved : 0;
  AtmosphereSkyDraw draw = {};
  for (u32 v = 0; v < views; v++) {
    mat4 vp;
    // 64 bytes is one 4 x 4 matrix of f32.
    memcpy(vp.m, ctx->view_view_proj[v], 64);
    const mat4 inv = views == 1 ? ctx->camera->inv_view_proj : mat4_inverse(&vp);
    memcpy(draw.inv_view_proj[v], inv.m, 64);
    // The current matrix is the one without jitter. It is stored next to the previous frame's
    // matrix for the same view.
    memcpy(draw.view_proj[v], views == 1 ? r->scene.view_proj_unjittered.m : r->scene_views[v].view_proj_unjittered.m, 64);
    memcpy(draw.prev_view_proj[v], views == 1 ? r->scene.prev_view_proj.m : r->scene_views[v].prev_view_proj.m, 64);
  }
  if (views == 1) {
    // One view in a pass of two layers (the tile output) shows it in both.
    memcpy(draw.inv_view_proj[1], draw.inv_view_proj[0], 64);
    memcpy(draw.view_proj[1], draw.view_proj[0], 64);
    memcpy(draw.prev_view_proj[1], draw.prev_view_proj[0], 64);
  }
  draw.scale[0] = renderer_get_exposure(r);
  // scale[1] is left out here because atmosphere_sky_draw sets it from whether clouds are bound.
  draw.scale[2] = r->scene.far_plane;
  // The counter advances only when a draw was issued, not while the pipeline is still compiling.
  if (atmosphere_sky_draw(f->sky_pipeline, f->sky_view_lut.texture, f->transmittance.texture, &f->block, &draw, resolved))
    f->sky_draws++;
}

static int atmosphere_is_active(void* user) { return ((AtmosphereFeature*)user)->enabled ? 1 : 0; }

// Frees the GPU objects and then the feature record itself. The skybox feature's references are
// withdrawn before the objects behind them are destroyed: the irradiance first, the capture just
// before its cube.
static void atmosphere_destroy(RendererState* r, void* user) {
  AtmosphereFeature* f = (AtmosphereFeature*)user;
  sky_set_irradiance(r, 0, nullptr);
  atmosphere_transmittance_lut_destroy(&f->transmittance);
  atmosphere_multi_scattering_lut_destroy(&f->multi_scattering);
  atmosphere_sky_view_lut_destroy(&f->sky_view_lut);
  if (f->sky_pipeline) gpu_destroy_pipeline(f->sky_pipeline);
  atmosphere_aerial_lut_destroy(&f->aerial);
  if (f->capture_cube.texture) sky_set_capture(r, 0, 0.0f, 0);
  atmosphere_capture_cube_destroy(&f->capture_cube);
  atmosphere_sky_sh_destroy(&f->sky_sh);
  // The allocator is stored inside the block being freed, so it is copied out before the call.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

// Creates and registers the feature and returns its handle, or 0 if the allocation or the
// registration fails. The record keeps its own copy of the allocator and of the parameters. After
// success it belongs to the feature and atmosphere_destroy releases it.
u32 renderer_atmosphere_add(RendererState* r, const Allocator* allocator, const SkyAtmosphereParams* params) {
  AtmosphereFeature* f = (AtmosphereFeature*)allocator->alloc(allocator->ctx, sizeof(AtmosphereFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  f->enabled = 1;
  // The parameters are taken whole or not at all: a null pointer, or a ground radius not below the
  // top radius, selects the complete default set.
  if (params && params->bottom_radius_km < params->top_radius_km) f->params = *params;
  else sky_atmosphere_params_default(&f->params);
  // A starting value so the size is set before registration. The renderer's own level replaces it
  // below if it is in range.
  f->sky_view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_MEDIUM);
  RendererFeatureDesc fd = {};
  fd.name = k_atmosphere;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_BEFORE_SHADOWS] = atmosphere_record_frame;
  fd.record[RENDERER_PHASE_HDR_BACKGROUND] = atmosphere_draw_sky;
  fd.destroy = atmosphere_destroy;
  fd.quality_changed = atmosphere_quality_changed;
  fd.ready = atmosphere_is_active;
  fd.lighting_slots = 1u << 2;
  fd.outputs[0] = {"qx_sky_transmittance_lut", 0, 1};
  fd.outputs[1] = {"qx_sky_multi_scattering_lut", 0, 3};
  fd.outputs[2] = {"qx_sky_view_lut", 0, 3};
  fd.outputs[3] = {"qx_sky_aerial", 0, 3};
  fd.order = -999999;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  // Handle 0 means the registration failed, and the record is released here.
  if (!h) {
    allocator->free(allocator->ctx, f);
    return 0;
  }
  f->feature = h;
  renderer_set_main_light_source(r, h, atmosphere_main_light_factor, f);
  // Runs after f->feature is set, because the quality change may publish under that handle. It
  // also decides whether the capture cube and the aerial table are used at all.
  if (r->quality_level < RENDERER_QUALITY_COUNT) atmosphere_quality_changed(r, r->quality_level, f);
  return h;
}

// ---- the transmittance table on the GPU ------------------------------------------------------------

static const u32 sky_transmittance_lut_words[] = {
#include "sky_transmittance_lut.comp.inc"
};

// A table program: the _QxAtmosphere block (or the one named) in slot 0, one RGBA16F storage
// image, `textures` sampled tables with one linear clamping sampler, compiled asynchronously.
static GpuComputePipeline atmosphere_table_pipeline(const char* name, const u32* words, u32 bytes, u32 textures, u32 gx, u32 gy, u32 gz,
                                                    const char* block = "_QxAtmosphere", u32 block_bytes = sizeof(AtmosphereBlock)) {
  // Shared by the transmittance, multiple-scattering, sky-view and aerial tables. gx, gy and gz
  // are threads per group and must agree with the group counts in each table's gpu_dispatch.
  GpuComputePipelineDesc cd = {};
  cd.name = name;
  cd.cs_code = words;
  cd.cs_code_len = bytes;
  cd.uniform_block_count = 1;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, block_bytes, 0, 0, renderer_fnv1a32(block)};
  cd.storage_image_count = 1;
  cd.storage_images[0] = {0, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  cd.texture_binding_count = textures;
  for (u32 i = 0; i < textures; i++) cd.texture_bindings[i].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[i].texture_binding = i;
  // One sampler serves all the input tables. The transmittance program has no inputs and gets
  // none.
  if (textures) cd.sampler_binding_count = 1, cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  cd.thread_group_x = gx, cd.thread_group_y = gy, cd.thread_group_z = gz;
  // The handle returned is not usable at once. The record functions check that
  // gpu_compute_pipeline_status is 1 before they dispatch.
  cd.compile_async = 1;
  return gpu_make_compute_pipeline(&cd);
}

// Maps table coordinates in 0..1 to a radius and a zenith cosine. v picks the radius through rho,
// the distance to the horizon, and u picks the ray by its distance d to the top of the atmosphere.
// With the default radii, v = 0 is the ground: u = 0 gives d = 100 km and mu = 1, u = 1 gives d of
// about 1132 km and mu = 0.
void atmosphere_transmittance_lut_coords(const SkyAtmosphereParams* p, f32 u, f32 v, f32* r, f32* mu) {
  const f32 bottom = p->bottom_radius_km, top = p->top_radius_km;
  const f32 h = sqrtf(fmaxf(top * top - bottom * bottom, 0.0f));
  const f32 rho = h * v;
  *r = sqrtf(rho * rho + bottom * bottom);
  // d_min is the way straight up and d_max the way past the horizon to the top. At v = 1 and u = 0
  // the distance is 0, and the next line returns mu = 1 instead of dividing by it.
  const f32 d_min = top - *r, d_max = rho + h, d = d_min + u * (d_max - d_min);
  *mu = d == 0.0f ? 1.0f : fminf(fmaxf((h * h - rho * rho - d * d) / (2.0f * *r * d), -1.0f), 1.0f);
}

// Creates the program and texture on first use, then records the table once both are ready. False
// means nothing was recorded and the call may simply be repeated.
bool atmosphere_transmittance_lut_record(AtmosphereTransmittanceLut* t, const AtmosphereBlock* block) {
  if (!t->pipeline) {
    t->pipeline = atmosphere_table_pipeline("sky_transmittance_lut", sky_transmittance_lut_words, sizeof(sky_transmittance_lut_words), 0, 8, 8, 1);
  }
  if (!t->texture) {
    const GpuStorageTextureDesc d = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, ATMOSPHERE_TRANSMITTANCE_W, ATMOSPHERE_TRANSMITTANCE_H, 1, 1, 1};
    t->texture = gpu_make_storage_texture(&d);
  }
  if (!t->pipeline || !t->texture || gpu_compute_pipeline_status(t->pipeline) != 1 || !gpu_texture_is_ready(t->texture))
    return false;
  gpu_apply_compute_pipeline(t->pipeline);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {t->texture, 0};
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, block, sizeof(*block));
  // The groups are 8 x 8 threads and this division drops any remainder, so both table sizes have
  // to be multiples of 8.
  gpu_dispatch(ATMOSPHERE_TRANSMITTANCE_W / 8, ATMOSPHERE_TRANSMITTANCE_H / 8, 1);
  // Makes the written texels visible to the passes that sample the table afterwards, including
  // those later in the same frame.
  gpu_texture_barrier(t->texture, GPU_ACCESS_READ);
  t->dispatches++;
  return true;
}

// Works on a partly created table. The final reset clears the handles, so a second call does
// nothing and a later record call starts afresh.
void atmosphere_transmittance_lut_destroy(AtmosphereTransmittanceLut* t) {
  if (t->pipeline) gpu_destroy_compute_pipeline(t->pipeline);
  if (t->texture) gpu_destroy_texture(t->texture);
  *t = {};
}

// ---- the multiple-scattering table ------------------------------------------------------------------

static const u32 sky_multi_scattering_lut_words[] = {
#include "sky_multi_scattering_lut.comp.inc"
};

void atmosphere_multi_scattering_lut_coords(const SkyAtmosphereParams* p, u32 x, u32 y, f32* r, f32* mu_s) {
  // Size minus one, so the first and last texels land exactly on the ends of the range. Column 0
  // is a sun cosine of -1 and column 31 of a 32-wide table is +1. The radius is then held 1 m
  // inside both shells.
  const f32 n = (f32)(ATMOSPHERE_MULTI_SCATTERING_SIZE - 1);
  const f32 bottom = p->bottom_radius_km, top = p->top_radius_km;
  *r = fminf(fmaxf(bottom + (top - bottom) * (f32)y / n, bottom + 0.001f), top - 0.001f);
  *mu_s = -1.0f + 2.0f * (f32)x / n;
}

// The sun's transmittance at radius r for a sun of zenith cosine mu: none below the horizon.
static void sun_transmittance_cpu(const SkyAtmosphereParams* p, f64 r, f64 mu, f64 out[3]) {
  // Below the horizon the planet blocks the sun, so the result is zero there. On the surface q is
  // 1 and the limit is mu = 0. The sun counts as a point here, unlike in
  // atmosphere_sun_disk_visibility.
  const f64 q = p->bottom_radius_km / r;
  if (mu < -sqrt(fmax(1.0 - q * q, 0.0))) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  f32 t[3];
  // The 1 m lift is needed for points on the ground. Exactly on the sphere an upward ray would
  // report a ground hit at distance 0, the path would be empty and the transmittance 1.
  atmosphere_transmittance_cpu(p, (f32)fmax(r, (f64)p->bottom_radius_km + 1e-3), (f32)mu, 200, t);
  for (u32 c = 0; c < 3; c++) out[c] = t[c];
}

// Estimates light scattered more than once at radius r, for a sun of unit illuminance. It averages
// 64 directions into lum, the light after one further scattering, and transfer, the share passed
// on by each bounce, and then sums all later bounces in closed form. steps = 0 counts as 1.
void atmosphere_multi_scattering_cpu(const SkyAtmosphereParams* p, f32 r, f32 mu_s, u32 steps, f32 out[3]) {
  const f64 bottom = p->bottom_radius_km, top = p->top_radius_km;
  const f64 sun[3] = {sqrt(fmax(1.0 - (f64)mu_s * mu_s, 0.0)), mu_s, 0.0};
  const f64 half_width = fmax(p->ozone_width_km * 0.5, 0.001);
  const u32 n = steps ? steps : 1;
  f64 lum[3] = {0, 0, 0}, transfer[3] = {0, 0, 0};
  for (u32 k = 0; k < 64; k++) {
    // An 8 x 8 grid with even steps in the cosine and in phi, so each direction covers the same
    // solid angle and a plain average is correct. k = 0 gives a cosine of 0.9375 and phi of 22.5
    // degrees; k = 63 gives -0.9375 and 337.5 degrees.
    const f64 cos_t = 1.0 - 2.0 * ((k / 8) + 0.5) / 8.0, phi = 2.0 * k_pi * ((k % 8) + 0.5) / 8.0;
    const f64 sin_t = sqrt(fmax(1.0 - cos_t * cos_t, 0.0));
    const f64 dir[3] = {sin_t * cos(phi), cos_t, sin_t * sin(phi)};
    const f32 ground = ray_sphere_nearest(r, (f32)cos_t, (f32)bottom);
    const f64 len = ground >= 0.0f ? ground : fmax(ray_sphere_nearest(r, (f32)cos_t, (f32)top), 0.0f);
    const f64 dt = len / n;
    f64 thr[3] = {1, 1, 1};
    for (u32 i = 0; i < n; i++) {
      const f64 t = (i + 0.5) * dt;
      const f64 pos[3] = {dir[0] * t, r + dir[1] * t, dir[2] * t};
      const f64 pr = sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
      const f64 h = pr - bottom;
      const f64 ray = exp(-h / p->rayleigh_scale_height_km), mie = exp(-h / p->mie_scale_height_km);
      const f64 ozone = fmin(fmax(1.0 - fabs(h - p->ozone_center_km) / half_width, 0.0), 1.0);
      f64 sun_t[3];
      sun_transmittance_cpu(p, pr, (pos[0] * sun[0] + pos[1] * sun[1]) / pr, sun_t);
      for (u32 c = 0; c < 3; c++) {
        const f64 sc = p->rayleigh_scattering[c] * ray + p->mie_scattering[c] * mie;
        // The floor keeps the divisions by ext below finite where the air has practically no
        // density.
        const f64 ext = fmax(sc + p->mie_absorption[c] * mie + p->ozone_absorption[c] * ozone, 1e-9);
        const f64 st = exp(-ext * dt);
        // (1 - st) / ext integrates the light scattered in the segment including its own
        // attenuation, which stays accurate for long segments. 1 / (4 pi) is the phase function of
        // even scattering in all directions.
        lum[c] += thr[c] * sun_t[c] * sc / (4.0 * k_pi) * (1.0 - st) / ext;
        transfer[c] += thr[c] * sc * (1.0 - st) / ext;
        thr[c] *= st;
      }
    }
    // A ray that ends on the ground also picks up sunlight reflected there, spread as albedo / pi
    // and weakened by the air along the ray (thr).
    if (ground >= 0.0f) {
      const f64 g[3] = {dir[0] * len, r + dir[1] * len, dir[2] * len};
      const f64 gl = sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      const f64 lit = (g[0] * sun[0] + g[1] * sun[1]) / gl;
      if (lit > 0.0) {
        f64 sun_t[3];
        sun_transmittance_cpu(p, bottom, lit, sun_t);
        for (u32 c = 0; c < 3; c++) lum[c] += thr[c] * sun_t[c] * lit * p->ground_albedo[c] / k_pi;
      }
    }
  }
  for (u32 c = 0; c < 3; c++) {
    // Each bounce passes on the share f, so all of them add up to 1 + f + f^2 + ... = 1 / (1 - f).
    // f = 0.5 doubles the light. The floor of 1e-3 caps the gain at 1000 when f comes close to 1.
    const f64 f = transfer[c] / 64.0;
    out[c] = (f32)(lum[c] / 64.0 / fmax(1.0 - f, 1e-3) * p->multi_scattering_factor);
  }
}

// The program and texture are created before the transmittance input is tested, so compiling
// starts even while that table is missing.
bool atmosphere_multi_scattering_lut_record(AtmosphereMultiScatteringLut* m, GpuTexture transmittance, const AtmosphereBlock* block) {
  if (!m->pipeline) {
    m->pipeline = atmosphere_table_pipeline("sky_multi_scattering_lut", sky_multi_scattering_lut_words, sizeof(sky_multi_scattering_lut_words), 1, 1, 1, 64);
  }
  if (!m->texture) {
    const GpuStorageTextureDesc d = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, ATMOSPHERE_MULTI_SCATTERING_SIZE, ATMOSPHERE_MULTI_SCATTERING_SIZE, 1, 1, 1};
    m->texture = gpu_make_storage_texture(&d);
  }
  if (!transmittance || !m->pipeline || !m->texture || gpu_compute_pipeline_status(m->pipeline) != 1 ||
      !gpu_texture_is_ready(m->texture) || !gpu_texture_is_ready(transmittance))
    return false;
  gpu_apply_compute_pipeline(m->pipeline);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {m->texture, 0};
  b.texture_count = 1;
  b.textures[0] = transmittance;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, block, sizeof(*block));
  // The program was made with 1 x 1 x 64 threads per group, so there is one group per texel and no
  // division by the group size.
  gpu_dispatch(ATMOSPHERE_MULTI_SCATTERING_SIZE, ATMOSPHERE_MULTI_SCATTERING_SIZE, 1);
  gpu_texture_barrier(m->texture, GPU_ACCESS_READ);
  m->dispatches++;
  return true;
}

void atmosphere_multi_scattering_lut_destroy(AtmosphereMultiScatteringLut* m) {
  if (m->pipeline) gpu_destroy_compute_pipeline(m->pipeline);
  if (m->texture) gpu_destroy_texture(m->texture);
  *m = {};
}

// ---- the sky-view table -----------------------------------------------------------------------------

static const u32 sky_view_lut_words[] = {
#include "sky_view_lut.comp.inc"
};

// Maps table coordinates to a view direction relative to the sun. u = 0 looks towards the sun's
// azimuth, u = 0.5 is 60 degrees away and u = 1 is opposite. atmosphere_sky_view_lut_uv is the
// inverse, so the two must change together, along with the programs that use the mapping.
void atmosphere_sky_view_lut_direction(const SkyAtmosphereParams* p, f32 r, f32 u, f32 v, f32* cos_zenith, f32* cos_azimuth) {
  const f32 bottom = p->bottom_radius_km;
  // beta is the angle between straight down and the horizon: 90 degrees on the ground and smaller
  // higher up. The horizon's zenith angle is pi - beta.
  const f32 beta = acosf(fminf(fmaxf(sqrtf(fmaxf(r * r - bottom * bottom, 0.0f)) / r, -1.0f), 1.0f));
  const f32 horizon = k_pi - beta;
  f32 zenith;
  // The upper half of the table holds the sky and the lower half the ground, with the horizon at v
  // = 0.5. The squares crowd rows around it: on the ground v = 0 is the zenith, v = 0.25 is
  // already 67.5 degrees and v = 0.5 is 90.
  if (v < 0.5f) {
    const f32 c = 1.0f - 2.0f * v;
    zenith = horizon * (1.0f - c * c);
  } else {
    const f32 c = 2.0f * v - 1.0f;
    zenith = horizon + beta * c * c;
  }
  *cos_zenith = cosf(zenith);
  *cos_azimuth = 1.0f - 2.0f * u * u;
}

// Bilinear read of the 32 x 32 multiple-scattering table at (r, mu_s), texel centres at its
// coordinates.
static void multi_scattering_read(const SkyAtmosphereParams* p, const f32* table, f64 r, f64 mu_s, f64 out[3]) {
  const f64 n = ATMOSPHERE_MULTI_SCATTERING_SIZE - 1;
  const f64 fx = fmin(fmax(mu_s * 0.5 + 0.5, 0.0), 1.0) * n;
  const f64 fy = fmin(fmax((r - p->bottom_radius_km) / (p->top_radius_km - p->bottom_radius_km), 0.0), 1.0) * n;
  // The lower corner is capped one short of the last texel so that x0 + 1 and y0 + 1 stay inside
  // the table. At mu_s = 1, fx is 31, x0 is 30 and the weight ax is 1, which reads column 31
  // exactly.
  const u32 x0 = (u32)fmin(floor(fx), n - 1), y0 = (u32)fmin(floor(fy), n - 1);
  const f64 ax = fx - x0, ay = fy - y0;
  for (u32 c = 0; c < 3; c++) {
    // The table is tightly packed with three floats per texel, one row per radius.
    auto at = [&](u32 x, u32 y) { return (f64)table[(y * ATMOSPHERE_MULTI_SCATTERING_SIZE + x) * 3 + c]; };
    out[c] = (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) + (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
  }
}

// The march shared by the sky-view and aerial tables (the programs' sky_march): `steps` equal
// segments of the ray from (0, r, 0) along the unit `dir` to `len`, under the unit `sun`.
static void atmosphere_march_cpu(const SkyAtmosphereParams* p, const AtmosphereBlock* block, const f32* ms, f64 r, const f64 dir[3],
                                 const f64 sun[3], f64 len, u32 steps, f64 lum[3], f64 thr[3]) {
  // steps must be at least 1 because of this division; both callers guarantee it. nu, the cosine
  // between ray and sun, is constant along the ray, so the two phase functions are computed once
  // outside the loop.
  const f64 dt = len / steps, nu = dir[0] * sun[0] + dir[1] * sun[1] + dir[2] * sun[2], g = p->mie_phase_g;
  const f64 phase_r = 3.0 / (16.0 * k_pi) * (1.0 + nu * nu);
  // The forward-peaked phase function for the Mie part, shaped by g. The floor of 1e-6 avoids a
  // zero denominator when g is 1 and the ray points at the sun.
  const f64 phase_m = 3.0 / (8.0 * k_pi) * (1.0 - g * g) / (2.0 + g * g) * (1.0 + nu * nu) / pow(fmax(1.0 + g * g - 2.0 * g * nu, 1e-6), 1.5);
  const f64 half_width = fmax(p->ozone_width_km * 0.5, 0.001);
  for (u32 c = 0; c < 3; c++) lum[c] = 0.0, thr[c] = 1.0;
  for (u32 i = 0; i < steps; i++) {
    const f64 t = (i + 0.5) * dt;
    const f64 pos[3] = {dir[0] * t, r + dir[1] * t, dir[2] * t};
    const f64 pr = sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
    // The sun's height is measured against the vertical at the sample, not at the camera, since
    // the vertical turns along a long ray.
    const f64 h = pr - p->bottom_radius_km, mu_p = (pos[0] * sun[0] + pos[1] * sun[1] + pos[2] * sun[2]) / pr;
    const f64 ray = exp(-h / p->rayleigh_scale_height_km), mie = exp(-h / p->mie_scale_height_km);
    const f64 ozone = fmin(fmax(1.0 - fabs(h - p->ozone_center_km) / half_width, 0.0), 1.0);
    f64 sun_t[3], multi[3];
    sun_transmittance_cpu(p, pr, mu_p, sun_t);
    multi_scattering_read(p, ms, pr, mu_p, multi);
    for (u32 c = 0; c < 3; c++) {
      const f64 sr = p->rayleigh_scattering[c] * ray, sm = p->mie_scattering[c] * mie;
      const f64 ext = fmax(sr + sm + p->mie_absorption[c] * mie + p->ozone_absorption[c] * ozone, 1e-9);
      const f64 st = exp(-ext * dt);
      // Single scattering is weighted by the phase functions and the sun's transmittance. The
      // multiple-scattering term has no phase factor because its table already includes even
      // scattering. That table was built for unit illuminance, so the sun's illuminance is applied
      // to both here.
      const f64 source = (sun_t[c] * (sr * phase_r + sm * phase_m) + multi[c] * (sr + sm)) * block->sun_illuminance[c];
      lum[c] += thr[c] * source * (1.0 - st) / ext;
      thr[c] *= st;
    }
  }
}

// Computes one texel of the sky-view table on the CPU. ms is the multiple-scattering table in the
// layout multi_scattering_read expects.
void atmosphere_sky_view_cpu(const SkyAtmosphereParams* p, const AtmosphereBlock* block, const f32* ms, f32 u, f32 v, f32 out[3]) {
  const f32* cp = block->camera_position;
  const f32 r = sqrtf(cp[0] * cp[0] + cp[1] * cp[1] + cp[2] * cp[2]);
  const f32 mu_s = (cp[0] * block->sun_direction[0] + cp[1] * block->sun_direction[1] + cp[2] * block->sun_direction[2]) / r;
  f32 cos_z = 0, cos_az = 0;
  atmosphere_sky_view_lut_direction(p, r, u, v, &cos_z, &cos_az);
  const f64 sin_z = sqrt(fmax(1.0 - (f64)cos_z * cos_z, 0.0)), sin_az = sqrt(fmax(1.0 - (f64)cos_az * cos_az, 0.0));
  const f64 dir[3] = {sin_z * cos_az, cos_z, sin_z * sin_az};
  // The sun is placed in the x-y plane whatever its real azimuth, because the view direction was
  // built relative to it. The stored radiance therefore stays valid when the sun only turns around
  // the vertical.
  const f64 sun[3] = {sqrt(fmax(1.0 - (f64)mu_s * mu_s, 0.0)), mu_s, 0.0};
  const f32 ground = ray_sphere_nearest(r, cos_z, p->bottom_radius_km);
  const f32 len = ground >= 0.0f ? ground : fmaxf(ray_sphere_nearest(r, cos_z, p->top_radius_km), 0.0f);
  const f32 lo = block->sky_view_min_spp, hi = block->sky_view_max_spp;
  // The step count grows with path length up to 100 km and is cut to a whole number. With limits 4
  // and 14 a 50 km ray takes 9 steps and anything from 100 km takes 14. At least one step is kept
  // for atmosphere_march_cpu.
  const u32 steps = (u32)fmaxf((f32)(u32)(lo + (hi - lo) * fminf(len / 100.0f, 1.0f)), 1.0f);
  f64 lum[3], thr[3];
  atmosphere_march_cpu(p, block, ms, r, dir, sun, len, steps, lum, thr);
  for (u32 c = 0; c < 3; c++) out[c] = (f32)lum[c];
}

bool atmosphere_sky_view_lut_record(AtmosphereSkyViewLut* s, GpuTexture transmittance, GpuTexture multi_scattering, const AtmosphereBlock* block) {
  if (!s->pipeline) {
    s->pipeline = atmosphere_table_pipeline("sky_view_lut", sky_view_lut_words, sizeof(sky_view_lut_words), 2, 8, 8, 1);
  }
  const u32 w = (u32)block->sky_view_size[0], h = (u32)block->sky_view_size[1];
  if (!w || !h) return false;
  // A changed size destroys the texture at once and a new one follows below. Anyone still offering
  // the old handle must withdraw it beforehand, as atmosphere_record_frame does.
  if (s->texture && (s->width != w || s->height != h)) gpu_destroy_texture(s->texture), s->texture = 0;
  if (!s->texture) {
    const GpuStorageTextureDesc d = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, 1, 1};
    s->texture = gpu_make_storage_texture(&d);
    s->width = w, s->height = h;
  }
  if (!transmittance || !multi_scattering || !s->pipeline || !s->texture || gpu_compute_pipeline_status(s->pipeline) != 1 ||
      !gpu_texture_is_ready(s->texture) || !gpu_texture_is_ready(transmittance) || !gpu_texture_is_ready(multi_scattering))
    return false;
  gpu_apply_compute_pipeline(s->pipeline);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {s->texture, 0};
  b.texture_count = 2;
  b.textures[0] = transmittance;
  b.textures[1] = multi_scattering;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, block, sizeof(*block));
  // Rounds up so that partly filled groups are dispatched too: a height of 108 needs 14 groups of
  // 8, and 50 needs 7.
  gpu_dispatch((w + 7) / 8, (h + 7) / 8, 1);
  gpu_texture_barrier(s->texture, GPU_ACCESS_READ);
  s->dispatches++;
  return true;
}

// Resets the stored width and height with the handles, so the next recording creates its texture
// from the block's size.
void atmosphere_sky_view_lut_destroy(AtmosphereSkyViewLut* s) {
  if (s->pipeline) gpu_destroy_compute_pipeline(s->pipeline);
  if (s->texture) gpu_destroy_texture(s->texture);
  *s = {};
}

// ---- the sky draw -----------------------------------------------------------------------------------

static const u32 sky_atmosphere_vert_words[] = {
#include "sky_skybox.vert.inc"
};
// The fragment programs come in pairs, one for a single view and one for two views, with a pair
// for each branch of atmosphere_sky_pipeline_desc. All of them share the vertex program above.
static const u32 sky_atmosphere_frag_words[] = {
#include "sky_atmosphere.frag.inc"
};
static const u32 sky_atmosphere_mv_frag_words[] = {
#include "sky_atmosphere_mv.frag.inc"
};
static const u32 sky_atmosphere_gbuffer_frag_words[] = {
#include "sky_atmosphere_gbuffer.frag.inc"
};
static const u32 sky_atmosphere_gbuffer_mv_frag_words[] = {
#include "sky_atmosphere_gbuffer_mv.frag.inc"
};
static const u32 sky_atmosphere_taau_frag_words[] = {
#include "sky_atmosphere_taau.frag.inc"
};
static const u32 sky_atmosphere_taau_mv_frag_words[] = {
#include "sky_atmosphere_taau_mv.frag.inc"
};

// Finds where a world direction falls in the sky-view table; dir must have unit length because
// dir[1] is used as the zenith cosine. On the ground a zenith angle of 67.5 degrees gives 0.5 * (1
// - sqrt(0.25)) = 0.25, the row atmosphere_sky_view_lut_direction maps back to that angle.
void atmosphere_sky_view_lut_uv(const SkyAtmosphereParams* p, const AtmosphereBlock* block, const f32 dir[3], f32* u, f32* v) {
  const f32* c = block->camera_position;
  const f32 r = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), bottom = p->bottom_radius_km;
  const f32 beta = acosf(fminf(fmaxf(sqrtf(fmaxf(r * r - bottom * bottom, 0.0f)) / r, -1.0f), 1.0f));
  const f32 horizon = k_pi - beta;
  const f32 zenith = acosf(fminf(fmaxf(dir[1], -1.0f), 1.0f));
  *v = zenith < horizon ? 0.5f * (1.0f - sqrtf(fmaxf(1.0f - zenith / horizon, 0.0f)))
                        : 0.5f * (1.0f + sqrtf(fminf(fmaxf((zenith - horizon) / fmaxf(beta, 1e-6f), 0.0f), 1.0f)));
  const f32* s = block->sun_direction;
  const f32 dl = dir[0] * dir[0] + dir[2] * dir[2], sl = s[0] * s[0] + s[2] * s[2];
  // A view straight up or down, or a sun straight overhead, has no azimuth. The cosine then
  // defaults to 1, which gives u = 0, instead of dividing by a length near zero.
  const f32 cos_az = dl > 1e-12f && sl > 1e-12f ? (dir[0] * s[0] + dir[2] * s[2]) / sqrtf(dl * sl) : 1.0f;
  *u = sqrtf(fminf(fmaxf(0.5f * (1.0f - cos_az), 0.0f), 1.0f));
}

// Fills in only the sky's own part of the description. The caller adds the phase's settings
// afterwards. Modes other than GBUFFER and TAAU use the plain pair of programs.
void atmosphere_sky_pipeline_desc(GpuPipelineDesc* d, u32 render_mode) {
  d->name = "sky_atmosphere";
  d->vs_code = sky_atmosphere_vert_words;
  d->vs_code_len = sizeof(sky_atmosphere_vert_words);
  if (render_mode == RENDERER_MODE_GBUFFER) {
    d->fs_code = sky_atmosphere_gbuffer_frag_words, d->fs_code_len = sizeof(sky_atmosphere_gbuffer_frag_words);
    d->multiview_fs_code = sky_atmosphere_gbuffer_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_atmosphere_gbuffer_mv_frag_words);
  } else if (render_mode == RENDERER_MODE_TAAU) {
    d->fs_code = sky_atmosphere_taau_frag_words, d->fs_code_len = sizeof(sky_atmosphere_taau_frag_words);
    d->multiview_fs_code = sky_atmosphere_taau_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_atmosphere_taau_mv_frag_words);
  } else {
    d->fs_code = sky_atmosphere_frag_words, d->fs_code_len = sizeof(sky_atmosphere_frag_words);
    d->multiview_fs_code = sky_atmosphere_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_atmosphere_mv_frag_words);
  }
  d->uniform_block_count = 2;
  // Slot 0 holds the atmosphere block and slot 1 the per-draw data. atmosphere_sky_draw uploads
  // them under these numbers with the same struct sizes.
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, sizeof(AtmosphereBlock), 0, 0, renderer_fnv1a32("_QxAtmosphere")};
  d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, sizeof(AtmosphereSkyDraw), 1, 0, renderer_fnv1a32("_SkyAtmosphereDraw")};
  d->texture_binding_count = 3;
  for (u32 i = 0; i < 3; i++) d->texture_bindings[i].stage = GPU_STAGE_FRAGMENT, d->texture_bindings[i].texture_binding = i;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  d->cull_mode = GPU_CULL_NONE;
  d->depth_write = 0;
  d->compile_async = 1;
}

bool atmosphere_sky_draw(GpuPipeline pipeline, GpuTexture sky_view, GpuTexture transmittance, const AtmosphereBlock* block,
                         const AtmosphereSkyDraw* draw, GpuTexture clouds) {
  // Returning false before touching any state lets the caller skip the sky for this frame while
  // the pipeline still compiles.
  if (!pipeline || !sky_view || !transmittance || gpu_pipeline_status(pipeline) != 1) return false;
  // The input is const, so the cloud switch is written into a copy.
  AtmosphereSkyDraw params = *draw;
  params.scale[1] = clouds ? 1.0f : 0.0f;
  gpu_apply_pipeline(pipeline);
  gpu_apply_uniform_data(0, block, sizeof(*block));
  gpu_apply_uniform_data(1, &params, sizeof(params));
  GpuBindings b = {};
  b.texture_count = 3;
  b.textures[0] = sky_view;
  b.textures[1] = transmittance;
  // The pipeline declares three textures, so the third slot is filled even without clouds. The sky
  // view stands in there, and scale[1] = 0 marks that no clouds are present.
  b.textures[2] = clouds ? clouds : sky_view;
  if (!gpu_apply_bindings(&b)) return false;
  // Three vertices without a vertex buffer: the vertex program has to produce the triangle from
  // the vertex index.
  gpu_draw(3, 1);
  return true;
}

// ---- the aerial-perspective table ------------------------------------------------------------------

static const u32 sky_aerial_lut_words[] = {
#include "sky_aerial_lut.comp.inc"
};

// Packs the inputs of the aerial table. The slice spacing and count come from the same constants
// as in atmosphere_aerial_block, so the table is read with the spacing it was written with.
AtmosphereAerialParams atmosphere_aerial_params(const AtmosphereBlock* block, const f32 inv_view_proj_rot[16], const f32 camera_forward[3]) {
  AtmosphereAerialParams a = {};
  a.block = *block;
  memcpy(a.inv_view_proj_rot, inv_view_proj_rot, sizeof(a.inv_view_proj_rot));
  memcpy(a.camera_forward, camera_forward, sizeof(a.camera_forward));
  a.km_per_slice = ATMOSPHERE_AERIAL_KM_PER_SLICE;
  a.slice_count = (f32)ATMOSPHERE_AERIAL_SLICES;
  return a;
}

// Computes one texel of one slice: rgb is the light scattered in between the camera and the slice,
// and the fourth value is the transmittance over that path.
void atmosphere_aerial_cpu(const SkyAtmosphereParams* p, const AtmosphereAerialParams* a, const f32* ms, u32 x, u32 y, u32 slice, f32 out[4]) {
  const f32 n = (f32)ATMOSPHERE_AERIAL_TILE;
  // Texel centres become clip coordinates from -1 to 1, with y flipped so that row 0 is the top of
  // the picture.
  const f32 nx = 2.0f * (x + 0.5f) / n - 1.0f, ny = 1.0f - 2.0f * (y + 0.5f) / n;
  f64 pt[2][3];
  for (u32 k = 0; k < 2; k++) {
    // The ray is found from two depths as in atmosphere_record_frame, here through the texel
    // instead of the picture's centre.
    const f64 q[4] = {nx, ny, k ? 0.5 : 1.0, 1.0};
    f64 o[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < 4; i++)
      for (u32 j = 0; j < 4; j++) o[i] += a->inv_view_proj_rot[j * 4 + i] * q[j];
    for (u32 i = 0; i < 3; i++) pt[k][i] = o[i] / o[3];
  }
  f64 dir[3] = {pt[1][0] - pt[0][0], pt[1][1] - pt[0][1], pt[1][2] - pt[0][2]};
  const f64 dl = sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  for (f64& e : dir) e /= dl;
  const f32* cp = a->block.camera_position;
  const f64 r = sqrt((f64)cp[0] * cp[0] + (f64)cp[1] * cp[1] + (f64)cp[2] * cp[2]);
  // The real sun direction is used here, not one turned into the x-y plane, because the view rays
  // are already world directions.
  const f64 sun[3] = {a->block.sun_direction[0], a->block.sun_direction[1], a->block.sun_direction[2]};
  const f64 fw = dir[0] * a->camera_forward[0] + dir[1] * a->camera_forward[1] + dir[2] * a->camera_forward[2];
  // Slices are spaced by depth along the camera's forward axis, so a slanted ray runs further to
  // reach the same slice. At fw = 0.5 the first slice ends after 2 * km_per_slice. The floor of
  // 0.05 limits the stretch to 20 times.
  f64 len = (slice + 1.0) * a->km_per_slice / fmax(fw, 0.05);
  // The ground along a direction from (0, r, 0) depends on its vertical component only.
  const f32 ground = ray_sphere_nearest((f32)r, (f32)dir[1], p->bottom_radius_km);
  if (ground >= 0.0f) len = fmin(len, ground);
  f64 lum[3], thr[3];
  atmosphere_march_cpu(p, &a->block, ms, r, dir, sun, len, 16, lum, thr);
  for (u32 c = 0; c < 3; c++) out[c] = (f32)lum[c];
  // One value has to stand for three channels, so the transmittance is stored as their mean.
  out[3] = (f32)((thr[0] + thr[1] + thr[2]) / 3.0);
}

bool atmosphere_aerial_lut_record(AtmosphereAerialLut* l, GpuTexture transmittance, GpuTexture multi_scattering, const AtmosphereAerialParams* a) {
  if (!l->pipeline) {
    l->pipeline = atmosphere_table_pipeline("sky_aerial_lut", sky_aerial_lut_words, sizeof(sky_aerial_lut_words), 2, 8, 8, 1,
                                            "_SkyAerialParams", sizeof(AtmosphereAerialParams));
  }
  if (!l->texture) {
    // The slices lie side by side in one wide 2D texture, each a square tile.
    const GpuStorageTextureDesc d = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, ATMOSPHERE_AERIAL_TILE * ATMOSPHERE_AERIAL_SLICES, ATMOSPHERE_AERIAL_TILE, 1, 1, 1};
    l->texture = gpu_make_storage_texture(&d);
  }
  if (!transmittance || !multi_scattering || !l->pipeline || !l->texture || gpu_compute_pipeline_status(l->pipeline) != 1 ||
      !gpu_texture_is_ready(l->texture) || !gpu_texture_is_ready(transmittance) || !gpu_texture_is_ready(multi_scattering))
    return false;
  gpu_apply_compute_pipeline(l->pipeline);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {l->texture, 0};
  b.texture_count = 2;
  b.textures[0] = transmittance;
  b.textures[1] = multi_scattering;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, a, sizeof(*a));
  // The z count of the dispatch runs over the slices with one thread each. The tile size has to be
  // a multiple of 8, as the division drops a remainder.
  gpu_dispatch(ATMOSPHERE_AERIAL_TILE / 8, ATMOSPHERE_AERIAL_TILE / 8, ATMOSPHERE_AERIAL_SLICES);
  gpu_texture_barrier(l->texture, GPU_ACCESS_READ);
  l->dispatches++;
  return true;
}

void atmosphere_aerial_lut_destroy(AtmosphereAerialLut* l) {
  if (l->pipeline) gpu_destroy_compute_pipeline(l->pipeline);
  if (l->texture) gpu_destroy_texture(l->texture);
  *l = {};
}

// ---- the capture cube and the sky's SH --------------------------------------------------------------

static const u32 sky_cube_capture_words[] = {
#include "sky_cube_capture.comp.inc"
};
static const u32 sky_sh_project_words[] = {
#include "sky_sh_project.comp.inc"
};

// Builds the block that forward shading reads. Without a table it returns all zeros, and enabled =
// 0 then tells the reader to leave the table alone.
AtmosphereAerialBlock atmosphere_aerial_block(const AtmosphereBlock* block, f32 exposure, u32 lut_idx, u32 present) {
  AtmosphereAerialBlock b = {};
  if (!present) return b;
  // Exposure is applied here on the CPU, so the illuminance in this block is already in exposed
  // units, unlike the one in the atmosphere block.
  for (u32 c = 0; c < 3; c++) b.sun_illuminance[c] = block->sun_illuminance[c] * exposure;
  b.enabled = 1;
  b.lut_idx = lut_idx;
  b.km_per_slice = ATMOSPHERE_AERIAL_KM_PER_SLICE;
  b.slice_count = (f32)ATMOSPHERE_AERIAL_SLICES;
  return b;
}

// Gives the factors that undo the illuminance a table was computed with: (2, 0.5, 0) becomes (0.5,
// 2, 0). A dark channel gets 0, not infinity, and so stays dark.
void atmosphere_inverse_illuminance(const f32 illuminance[3], f32 out[4]) {
  for (u32 c = 0; c < 3; c++) out[c] = illuminance[c] > 0.0f ? 1.0f / illuminance[c] : 0.0f;
  out[3] = 0.0f;
}

// The sky-view readers: the block in slot 0, the table's inverse illuminance ("_SkyLutScale") in
// slot 1, the sky view with the linear clamping sampler, and a cube face image or the SH buffer.
static GpuComputePipeline atmosphere_sky_reader_pipeline(const char* name, const u32* words, u32 bytes, u32 group_x, u32 group_y, bool sh) {
  GpuComputePipelineDesc cd = {};
  cd.name = name;
  cd.cs_code = words;
  cd.cs_code_len = bytes;
  cd.uniform_block_count = 2;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, sizeof(AtmosphereBlock), 0, 0, renderer_fnv1a32("_QxAtmosphere")};
  cd.uniform_blocks[1] = {GPU_STAGE_COMPUTE, 16, 1, 0, renderer_fnv1a32("_SkyLutScale")};
  // The two readers differ in their output only: the projection writes a buffer with entries of 16
  // bytes, the capture writes a storage image.
  if (sh) {
    cd.uav_buffer_count = 1;
    cd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, renderer_fnv1a32("_QxSkySh")};
  } else {
    cd.storage_image_count = 1;
    cd.storage_images[0] = {0, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  }
  cd.texture_binding_count = 1;
  cd.texture_bindings[0].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[0].texture_binding = 0;
  cd.sampler_binding_count = 1, cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  cd.thread_group_x = group_x, cd.thread_group_y = group_y, cd.thread_group_z = 1;
  cd.compile_async = 1;
  return gpu_make_compute_pipeline(&cd);
}

bool atmosphere_capture_cube_record(AtmosphereCaptureCube* c, GpuTexture sky_view, const AtmosphereBlock* block,
                                    const f32 table_illuminance[3]) {
  // table_illuminance must be the value the sky-view table was computed with, which can differ
  // from the one in the block. The caller passes the copy it stored when that table was recorded.
  if (!c->pipeline)
    c->pipeline = atmosphere_sky_reader_pipeline("sky_cube_capture", sky_cube_capture_words, sizeof(sky_cube_capture_words), 8, 8, false);
  if (!c->texture) {
    const GpuStorageTextureDesc d = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, ATMOSPHERE_CAPTURE_SIZE, ATMOSPHERE_CAPTURE_SIZE, 1, 6, 1};
    c->texture = gpu_make_storage_texture(&d);
  }
  if (!sky_view || !c->pipeline || !c->texture || gpu_compute_pipeline_status(c->pipeline) != 1 || !gpu_texture_is_ready(c->texture) ||
      !gpu_texture_is_ready(sky_view))
    return false;
  f32 scale[4];
  atmosphere_inverse_illuminance(table_illuminance, scale);
  // After an earlier capture the cube was left readable, so it has to return to storage access
  // before it is written again.
  gpu_texture_barrier(c->texture, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(c->pipeline);
  GpuComputeBindings b = {};
  b.image_count = 1;
  b.images[0] = {c->texture, 0};
  b.texture_count = 1;
  b.textures[0] = sky_view;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, block, sizeof(*block));
  gpu_apply_compute_uniforms(1, scale, sizeof(scale));
  // One z group for each of the six cube faces. The face size has to be a multiple of 8.
  gpu_dispatch(ATMOSPHERE_CAPTURE_SIZE / 8, ATMOSPHERE_CAPTURE_SIZE / 8, 6);
  gpu_texture_barrier(c->texture, GPU_ACCESS_READ);
  c->dispatches++;
  return true;
}

// The skybox feature may still hold this texture, so callers withdraw it with sky_set_capture
// first.
void atmosphere_capture_cube_destroy(AtmosphereCaptureCube* c) {
  if (c->pipeline) gpu_destroy_compute_pipeline(c->pipeline);
  if (c->texture) gpu_destroy_texture(c->texture);
  *c = {};
}

bool atmosphere_sky_sh_record(AtmosphereSkySh* s, GpuTexture sky_view, const AtmosphereBlock* block, const f32 table_illuminance[3]) {
  if (!s->pipeline) s->pipeline = atmosphere_sky_reader_pipeline("sky_sh_project", sky_sh_project_words, sizeof(sky_sh_project_words), 64, 1, true);
  if (!s->buffer) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_GPU_WRITE;
    // 144 bytes are nine entries of 16 bytes, matching the nine coefficients of SH up to the
    // second order.
    bd.size = 144;
    bd.stride = 16;
    bd.allow_readback = 1;
    bd.label = "sky SH";
    s->buffer = gpu_make_buffer(&bd);
  }
  if (!sky_view || !s->pipeline || !s->buffer || gpu_compute_pipeline_status(s->pipeline) != 1 || !gpu_texture_is_ready(sky_view))
    return false;
  f32 scale[4];
  atmosphere_inverse_illuminance(table_illuminance, scale);
  // The buffer was left readable by the previous projection and is rewritten in place, so it needs
  // storage access first.
  gpu_buffer_barrier(s->buffer, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(s->pipeline);
  GpuComputeBindings b = {};
  b.uav_buffer_count = 1;
  b.uav_buffers[0] = s->buffer;
  b.texture_count = 1;
  b.textures[0] = sky_view;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(0, block, sizeof(*block));
  gpu_apply_compute_uniforms(1, scale, sizeof(scale));
  // A single group does the whole projection, with the 64 threads the pipeline was created with.
  gpu_dispatch(1, 1, 1);
  gpu_buffer_barrier(s->buffer, GPU_ACCESS_READ);
  s->dispatches++;
  return true;
}

void atmosphere_sky_sh_destroy(AtmosphereSkySh* s) {
  if (s->pipeline) gpu_destroy_compute_pipeline(s->pipeline);
  if (s->buffer) gpu_destroy_buffer(s->buffer);
  *s = {};
}
