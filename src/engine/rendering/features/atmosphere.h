// The sky atmosphere "qx_atmosphere": a planet-scale atmosphere (Rayleigh and Mie scattering with
// an ozone layer) that turns the scene's main directional light into a sun. This module holds the
// model on the CPU: the parameters and their defaults, the _QxAtmosphere block, the transmittance
// toward the sun and the sun disk's visibility above the horizon (the main light's factor), the
// capture tolerances and the table sizes per quality level; the feature provides the renderer's
// MAIN_LIGHT slot and tints the main light by the air between the camera and the sun.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct RendererState;

// SkyAtmosphereParams, 96 bytes: distances in kilometres, coefficients per kilometre.
struct SkyAtmosphereParams {
  f32 bottom_radius_km;
  f32 top_radius_km;
  f32 rayleigh_scattering[3];
  f32 rayleigh_scale_height_km;
  f32 mie_scattering[3];
  f32 mie_absorption[3];
  f32 mie_scale_height_km;
  f32 mie_phase_g;
  f32 ozone_absorption[3];
  f32 ozone_center_km;
  f32 ozone_width_km;
  f32 ground_albedo[3];
  f32 multi_scattering_factor;
  f32 sun_angular_diameter;  // radians
};
static_assert(sizeof(SkyAtmosphereParams) == 96, "SkyAtmosphereParams");

// `_QxAtmosphere`, 224 bytes.
struct AtmosphereBlock {
  f32 rayleigh_scattering[3], bottom_radius;
  f32 mie_scattering[3], top_radius;
  f32 mie_extinction[3], mie_phase_g;
  f32 mie_absorption[3], rayleigh_density_exp_scale;
  f32 absorption_extinction[3], mie_density_exp_scale;
  f32 ground_albedo[3], absorption_layer_width;
  f32 absorption_linear0, absorption_constant0, absorption_linear1, absorption_constant1;
  f32 sun_direction[3], multi_scattering_factor;
  f32 sun_illuminance[3], sun_angular_radius;
  f32 camera_position[3], sun_disk_inv_solid_angle;
  f32 transmittance_size[2], multi_scattering_size[2];
  f32 sky_view_size[2], sky_view_min_spp, sky_view_max_spp;
  f32 stars_rotation[4];
  f32 stars[4];
};
static_assert(sizeof(AtmosphereBlock) == 224, "_QxAtmosphere");

// The sky-view table's size and samples for a quality level.
struct AtmosphereSkyView {
  u32 width, height;
  f32 min_spp, max_spp;
};

// What the capture check remembers.
struct AtmosphereCapture {
  f32 prev_r, prev_mu, prev_c[3];
  f32 cap_r, cap_mu, cap_c[3];
  u32 captured_once;
  u32 has_prev;
};

// The transmittance table on the GPU: 256 x 64 RGBA16F, texel (x, y) the transmittance from the
// radius and zenith cosine of atmosphere_transmittance_lut_coords to the top of the atmosphere.
struct AtmosphereTransmittanceLut {
  GpuComputePipeline pipeline;
  GpuTexture texture;
  u32 dispatches;
};
static constexpr u32 ATMOSPHERE_TRANSMITTANCE_W = 256, ATMOSPHERE_TRANSMITTANCE_H = 64;

// The multiple-scattering table on the GPU: 32 x 32 RGBA16F, texel (x, y) the luminance of all
// scattering orders past the second per unit sun illuminance at the radius and sun zenith cosine of
// atmosphere_multi_scattering_lut_coords, times the multiple-scattering factor.
struct AtmosphereMultiScatteringLut {
  GpuComputePipeline pipeline;
  GpuTexture texture;
  u32 dispatches;
};
static constexpr u32 ATMOSPHERE_MULTI_SCATTERING_SIZE = 32;

// The sky-view table on the GPU: the block's sky-view width x height, RGBA16F, texel (u, v) the
// sky's luminance seen from the camera along the direction of atmosphere_sky_view_lut_direction.
struct AtmosphereSkyViewLut {
  GpuComputePipeline pipeline;
  GpuTexture texture;
  u32 width, height;
  u32 dispatches;
};

// The capture cube (HIGH and ULTRA): 256 x 256 RGBA16F faces, each texel the sky-view table's
// radiance along its direction for a sun of illuminance equal to the light's colour (the skybox
// feature scales it by the light's intensity).
struct AtmosphereCaptureCube {
  GpuComputePipeline pipeline;
  GpuTexture texture;
  u32 dispatches;
};
static constexpr u32 ATMOSPHERE_CAPTURE_SIZE = 256;

// The sky's radiance in second-order spherical harmonics ("_QxSkySh", nine float4 in the basis
// order of the probes: Y00, Y1-1 (y), Y10 (z), Y11 (x), Y2-2 (xy), Y2-1 (yz), Y20 (3z^2 - 1),
// Y21 (xz), Y22 (x^2 - y^2)) per unit sun illuminance: shading multiplies by the ambient block's
// irradiance scale (the light's colour times its intensity times the exposure).
struct AtmosphereSkySh {
  GpuComputePipeline pipeline;
  GpuBuffer buffer;
  u32 dispatches;
};
static constexpr u32 ATMOSPHERE_SH_COLUMNS = 64, ATMOSPHERE_SH_BANDS = 32;

// `_SkyAerialParams`, 320 bytes: the block, the inverse of the rotation-only view-projection, the
// camera's forward, kilometres per slice and the slice count.
struct AtmosphereAerialParams {
  AtmosphereBlock block;
  f32 inv_view_proj_rot[16];
  f32 camera_forward[3], km_per_slice;
  f32 slice_count, pad[3];
};
static_assert(sizeof(AtmosphereAerialParams) == 320, "_SkyAerialParams");
static constexpr u32 ATMOSPHERE_AERIAL_TILE = 32, ATMOSPHERE_AERIAL_SLICES = 32;
static constexpr f32 ATMOSPHERE_AERIAL_KM_PER_SLICE = 4.0f;

// `_QxAerialPerspective`, 32 bytes (the forward shading's aerial perspective): the sun illuminance
// times the exposure, enabled (1), the aerial table's descriptor index, kilometres per slice and the
// slice count; all zero without a view or a table.
struct AtmosphereAerialBlock {
  f32 sun_illuminance[3];
  u32 enabled;
  u32 lut_idx;
  f32 km_per_slice, slice_count;
  u32 pad;
};
static_assert(sizeof(AtmosphereAerialBlock) == 32, "_QxAerialPerspective");

// The aerial-perspective table on the GPU: 32 slices of 32 x 32 side by side (1024 x 32 RGBA16F);
// texel (x, y) of slice s: the light scattered toward the camera along its ray through the tile
// texel up to the view depth (s + 1) x 4 km (RGB) and that stretch's mean transmittance (A).
struct AtmosphereAerialLut {
  GpuComputePipeline pipeline;
  GpuTexture texture;
  u32 dispatches;
};

struct AtmosphereFeature {
  SkyAtmosphereParams params;
  Allocator allocator;
  u32 feature;
  u32 enabled;
  AtmosphereSkyView sky_view;
  u32 has_capture, has_aerial;  // the capture cube and the aerial table exist (HIGH and ULTRA)
  f32 camera_height_m;          // the last view's camera height
  AtmosphereBlock block;        // as last built
  AtmosphereCapture capture;
  // The transmittance table ("qx_sky_transmittance_lut"), built once its program is ready (the
  // parameters do not change while the feature lives).
  AtmosphereTransmittanceLut transmittance;
  u32 transmittance_built;
  // The multiple-scattering table ("qx_sky_multi_scattering_lut"), built once after the
  // transmittance table.
  AtmosphereMultiScatteringLut multi_scattering;
  u32 multi_scattering_built;
  // The sky-view table ("qx_sky_view_lut"), computed again only when the camera radius or the
  // sun's zenith cosine changes (exact comparison) or the quality level changes its size.
  AtmosphereSkyViewLut sky_view_lut;
  u32 sky_view_valid;
  f32 sky_view_r, sky_view_mu;
  // The sky's full-screen draw in the background phase (made for that phase's targets).
  GpuPipeline sky_pipeline;
  u32 sky_draws;
  f32 sky_view_illuminance[3];  // the sun illuminance the sky view was computed for
  // The sky's SH, projected after every sky-view computation (due until its program ran).
  AtmosphereSkySh sky_sh;
  u32 sh_due, sh_valid;
  // The capture cube handed to the skybox feature as its environment (HIGH and ULTRA).
  AtmosphereCaptureCube capture_cube;
  // The aerial-perspective table ("qx_sky_aerial", HIGH and ULTRA), rebuilt every frame with a view.
  AtmosphereAerialLut aerial;
  u32 aerial_published;
};

void sky_atmosphere_params_default(SkyAtmosphereParams* out);
// The block for a sun (unit direction toward it), its illuminance, a camera height in metres, the
// sky-view settings and the time.
AtmosphereBlock atmosphere_block(const SkyAtmosphereParams* p, const f32 sun_direction[3], const f32 sun_illuminance[3],
                                 f32 camera_height_m, const AtmosphereSkyView* sky_view, f32 time);
// Transmittance from radius r (km) toward a direction of zenith cosine mu, to the ground or the top
// of the atmosphere, with `samples` quadratically spaced segments.
void atmosphere_transmittance_cpu(const SkyAtmosphereParams* p, f32 r, f32 mu, u32 samples, f32 out[3]);
// Fraction of the sun disk above the horizon seen from radius r for a sun of zenith cosine mu.
f32 atmosphere_sun_disk_visibility(const SkyAtmosphereParams* p, f32 r, f32 mu);
// The main light's colour factor for a light direction (pointing from the sun) and a camera height.
v3 atmosphere_light_factor(const SkyAtmosphereParams* p, v3 direction, f32 camera_height_m);
AtmosphereSkyView atmosphere_sky_view_for_quality(u32 quality);
// The capture check: true when a capture is due for (r, mu, colour c); remembers what it saw.
bool atmosphere_capture_due(AtmosphereCapture* c, const SkyAtmosphereParams* p, f32 r, f32 mu, const f32 color[3]);
// Remembers (r, mu, c) as the last capture's.
void atmosphere_capture_taken(AtmosphereCapture* c, f32 r, f32 mu, const f32 color[3]);

// Added by renderer start-up (null params, or a bottom radius not below the top: the defaults).
u32 renderer_atmosphere_add(RendererState* r, const Allocator* allocator, const SkyAtmosphereParams* params);
AtmosphereFeature* renderer_atmosphere_feature(RendererState* r);
void atmosphere_quality_changed(RendererState* r, u32 quality, void* user);

// Makes the program (compiled asynchronously) and the table on the first call; once both are ready
// records the table's dispatch for the block (the table then readable by shaders) and answers true.
bool atmosphere_transmittance_lut_record(AtmosphereTransmittanceLut* t, const AtmosphereBlock* block);
void atmosphere_transmittance_lut_destroy(AtmosphereTransmittanceLut* t);
// The radius (km) and zenith cosine of the table coordinates (u, v) in 0..1.
void atmosphere_transmittance_lut_coords(const SkyAtmosphereParams* p, f32 u, f32 v, f32* r, f32* mu);

// Makes the program and the table on the first call; once both and the transmittance table are
// ready records the table's dispatch (reading the transmittance table) and answers true.
bool atmosphere_multi_scattering_lut_record(AtmosphereMultiScatteringLut* m, GpuTexture transmittance,
                                            const AtmosphereBlock* block);
void atmosphere_multi_scattering_lut_destroy(AtmosphereMultiScatteringLut* m);
// The radius (km) and sun zenith cosine of table texel (x, y): mu_s = -1 + 2 x / 31 and the
// altitude (top - bottom) y / 31, kept 1 m inside the atmosphere.
void atmosphere_multi_scattering_lut_coords(const SkyAtmosphereParams* p, u32 x, u32 y, f32* r, f32* mu_s);
// The same quantity on the CPU: 64 directions of an 8 x 8 stratified sphere, `steps` equal
// segments each, the sun's transmittance integrated finely (no table).
void atmosphere_multi_scattering_cpu(const SkyAtmosphereParams* p, f32 r, f32 mu_s, u32 steps, f32 out[3]);

// Makes the program and (at the block's sky-view size, again when it changes) the table; once
// they and both tables it reads are ready records the table's dispatch and answers true.
bool atmosphere_sky_view_lut_record(AtmosphereSkyViewLut* s, GpuTexture transmittance, GpuTexture multi_scattering,
                                    const AtmosphereBlock* block);
void atmosphere_sky_view_lut_destroy(AtmosphereSkyViewLut* s);
// The view direction of sky-view coordinates (u, v) in 0..1 from radius r (km), in the frame whose
// y axis points up and whose sun lies in the x-y plane toward +x: the view zenith cosine and the
// cosine of the azimuth from the sun.
void atmosphere_sky_view_lut_direction(const SkyAtmosphereParams* p, f32 r, f32 u, f32 v, f32* cos_zenith, f32* cos_azimuth);
// The same luminance on the CPU for the block's camera, sun and samples: the sun's transmittance
// integrated finely, the multiple scattering read bilinearly from `multi_scattering` (32 x 32 RGB
// floats, rows by altitude).
void atmosphere_sky_view_cpu(const SkyAtmosphereParams* p, const AtmosphereBlock* block, const f32* multi_scattering,
                             f32 u, f32 v, f32 out[3]);

// The sky draw's program ("sky_atmosphere": the full-screen triangle, _QxAtmosphere and the draw's
// block, the sky-view and transmittance tables and the resolved clouds) for a render mode
// (RendererRenderMode: the forward colour, the G-buffer's or the upscaler's outputs), with its
// multiview twin; the caller sets the target formats and the view count.
void atmosphere_sky_pipeline_desc(GpuPipelineDesc* d, u32 render_mode);
// `_SkyAtmosphereDraw`, 400 bytes: per view (two at most) the inverse view-projection, the
// unjittered view-projection and last frame's; the exposure, 1 with clouds, the far distance.
struct AtmosphereSkyDraw {
  f32 inv_view_proj[2][16];
  f32 view_proj[2][16];
  f32 prev_view_proj[2][16];
  f32 scale[4];
};
static_assert(sizeof(AtmosphereSkyDraw) == 400, "_SkyAtmosphereDraw");
// Draws the sky (3 vertices) into the current pass once the pipeline and both tables are ready,
// with the resolved clouds (render size, light and transmittance) over it when `clouds` is not
// null (one view only); false when not drawn.
bool atmosphere_sky_draw(GpuPipeline pipeline, GpuTexture sky_view, GpuTexture transmittance, const AtmosphereBlock* block,
                         const AtmosphereSkyDraw* draw, GpuTexture clouds);
// Sky-view coordinates (u, v) of a unit world direction (y up) for the block's camera and sun: the
// inverse of atmosphere_sky_view_lut_direction.
void atmosphere_sky_view_lut_uv(const SkyAtmosphereParams* p, const AtmosphereBlock* block, const f32 dir[3], f32* u, f32* v);

// The aerial block for the block's sun, an exposure and the aerial table's descriptor index
// (`present` 0: no view or no table, all zero).
AtmosphereAerialBlock atmosphere_aerial_block(const AtmosphereBlock* block, f32 exposure, u32 lut_idx, u32 present);
// The inverse of a table's sun illuminance per channel (0 where it is not positive): the factor
// that takes the sky-view table to a unit sun.
void atmosphere_inverse_illuminance(const f32 illuminance[3], f32 out[4]);
// Makes the program and the cube on the first call; once they and the sky view are ready records
// the capture of all six faces for the block's sun illuminance (the light's colour) from a sky view
// computed for `table_illuminance`, and answers true.
bool atmosphere_capture_cube_record(AtmosphereCaptureCube* c, GpuTexture sky_view, const AtmosphereBlock* block,
                                    const f32 table_illuminance[3]);
void atmosphere_capture_cube_destroy(AtmosphereCaptureCube* c);
// Makes the program and the 144-byte buffer (zeros) on the first call; once the program and the sky
// view are ready records the projection (one group of 64 threads: a 64 x 32 grid of equal solid
// angles) per unit sun illuminance and answers true.
bool atmosphere_sky_sh_record(AtmosphereSkySh* s, GpuTexture sky_view, const AtmosphereBlock* block, const f32 table_illuminance[3]);
void atmosphere_sky_sh_destroy(AtmosphereSkySh* s);

AtmosphereAerialParams atmosphere_aerial_params(const AtmosphereBlock* block, const f32 inv_view_proj_rot[16], const f32 camera_forward[3]);
bool atmosphere_aerial_lut_record(AtmosphereAerialLut* l, GpuTexture transmittance, GpuTexture multi_scattering,
                                  const AtmosphereAerialParams* a);
void atmosphere_aerial_lut_destroy(AtmosphereAerialLut* l);
// The same texel on the CPU (16 segments, the sun's transmittance integrated finely, the multiple
// scattering read from `multi_scattering` as in atmosphere_sky_view_cpu): RGB and A.
void atmosphere_aerial_cpu(const SkyAtmosphereParams* p, const AtmosphereAerialParams* a, const f32* multi_scattering, u32 x, u32 y,
                           u32 slice, f32 out[4]);
