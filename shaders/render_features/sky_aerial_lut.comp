#version 450
// The atmosphere's aerial-perspective table: 32 slices of 32 x 32 side by side (1024 x 32). Texel
// (x, y) of slice s looks along the camera ray through the tile's texel centre (x direction right,
// y down, through the rotation-only inverse view-projection) and holds the light the air scatters
// toward the camera up to the view depth (s + 1) km_per_slice (distance along the ray: that depth
// over the cosine with the camera's forward, stopped at the ground), with 16 equal segments, in
// RGB, and the mean transmittance of that stretch in A.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SkyAerialParams {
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
  vec4 sky_view_size_spp;
  vec4 stars_rotation;
  vec4 stars;
  mat4 inv_view_proj_rot;
  vec4 camera_forward_km_per_slice;
  vec4 slice_count_pad;
} atmo;

QX_TEXTURE(0) uniform texture2D transmittance_lut;
QX_TEXTURE(1) uniform texture2D multi_scattering_lut;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D lut;

#include "render_features/sky_atmosphere_march.glsl"

const uint TILE = 32u, STEPS = 16u;

void main() {
  uvec3 id = gl_GlobalInvocationID;
  if (id.x >= TILE || id.y >= TILE || float(id.z) >= atmo.slice_count_pad.x) return;
  vec2 ndc = vec2(2.0 * (float(id.x) + 0.5) / float(TILE) - 1.0, 1.0 - 2.0 * (float(id.y) + 0.5) / float(TILE));
  vec4 a = atmo.inv_view_proj_rot * vec4(ndc, 1.0, 1.0);
  vec4 b = atmo.inv_view_proj_rot * vec4(ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  float bottom = atmo.rayleigh_scattering_bottom.w;
  vec3 origin = atmo.camera_position_inv_solid_angle.xyz;
  float depth = (float(id.z) + 1.0) * atmo.camera_forward_km_per_slice.w;
  float len = depth / max(dot(dir, atmo.camera_forward_km_per_slice.xyz), 0.05);
  float ground = sky_ray_sphere(origin, dir, bottom);
  if (ground >= 0.0) len = min(len, ground);
  vec3 luminance, throughput;
  sky_march(origin, dir, atmo.sun_direction_ms_factor.xyz, len, STEPS, luminance, throughput);
  imageStore(lut, ivec2(id.z * TILE + id.x, id.y), vec4(luminance, dot(throughput, vec3(1.0 / 3.0))));
}
