#version 450
// The atmosphere's sky-view table: the sky's luminance around the camera. Texel (x, y) of a
// W x H table, (u, v) its centre in 0..1, looks along the view zenith angle
//   v < 0.5: (pi - beta) (1 - (1 - 2 v)^2),  else (pi - beta) + beta (2 v - 1)^2,
// beta = acos(sqrt(r^2 - bottom^2) / r) the horizon's dip, and the azimuth from the sun whose
// cosine is 1 - 2 u^2 (texels crowd near the horizon and the sun). The march to the ground or the
// top of the atmosphere takes min_spp + (max_spp - min_spp) min(length / 100 km, 1) equal
// segments (whole); each adds the single scattering of the sun (Rayleigh and Cornette-Shanks Mie
// phases, the planet's shadow, the transmittance table) and the multiple scattering of its
// table, times the sun's illuminance.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 mie_scattering_top;               // xyz, top radius (km)
  vec4 mie_extinction_g;                 // xyz, phase g
  vec4 mie_absorption_rayleigh_exp;      // xyz, Rayleigh density exponent scale
  vec4 absorption_extinction_mie_exp;    // xyz, Mie density exponent scale
  vec4 ground_albedo_layer_width;        // xyz, ozone tent's break height
  vec4 absorption_terms;                 // linear0, constant0, linear1, constant1
  vec4 sun_direction_ms_factor;          // xyz, multiple-scattering factor
  vec4 sun_illuminance_radius;           // xyz, sun angular radius
  vec4 camera_position_inv_solid_angle;  // xyz (km, planet centre at the origin)
  vec4 lut_sizes;                        // transmittance, multiple scattering
  vec4 sky_view_size_spp;                // width, height, min spp, max spp
  vec4 rest[2];
} atmo;

QX_TEXTURE(0) uniform texture2D transmittance_lut;
QX_TEXTURE(1) uniform texture2D multi_scattering_lut;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D lut;

#include "render_features/sky_atmosphere_march.glsl"

void main() {
  ivec2 size = imageSize(lut);
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (id.x >= size.x || id.y >= size.y) return;
  vec2 uv = (vec2(id) + 0.5) / vec2(size);
  float bottom = atmo.rayleigh_scattering_bottom.w, top = atmo.mie_scattering_top.w;
  vec3 cam = atmo.camera_position_inv_solid_angle.xyz;
  float r = length(cam);
  float mu_s = dot(cam / r, atmo.sun_direction_ms_factor.xyz);
  float beta = acos(clamp(sqrt(max(r * r - bottom * bottom, 0.0)) / r, -1.0, 1.0));
  float horizon = PI - beta;
  float zenith;
  if (uv.y < 0.5) {
    float c = 1.0 - 2.0 * uv.y;
    zenith = horizon * (1.0 - c * c);
  } else {
    float c = 2.0 * uv.y - 1.0;
    zenith = horizon + beta * c * c;
  }
  float cos_az = 1.0 - 2.0 * uv.x * uv.x;
  float sin_az = sqrt(max(1.0 - cos_az * cos_az, 0.0));
  float cos_z = cos(zenith), sin_z = sin(zenith);
  vec3 sun = vec3(sqrt(max(1.0 - mu_s * mu_s, 0.0)), mu_s, 0.0);
  vec3 dir = vec3(sin_z * cos_az, cos_z, sin_z * sin_az);
  vec3 origin = vec3(0.0, r, 0.0);

  float ground = sky_ray_sphere(origin, dir, bottom);
  float len = ground >= 0.0 ? ground : max(sky_ray_sphere(origin, dir, top), 0.0);
  float min_spp = atmo.sky_view_size_spp.z, max_spp = atmo.sky_view_size_spp.w;
  uint steps = max(uint(min_spp + (max_spp - min_spp) * min(len / 100.0, 1.0)), 1u);
  vec3 luminance, throughput;
  sky_march(origin, dir, sun, len, steps, luminance, throughput);
  imageStore(lut, id, vec4(luminance, 1.0));
}
