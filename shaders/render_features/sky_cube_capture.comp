#version 450
// The atmosphere's capture cube: each texel of the six faces (dispatch z is the face) holds the sky
// radiance of its centre's direction, looked up in the sky-view table by the inverse of the
// table's mapping (no sun disk: the cube serves image-based ambient light), rescaled from the sun
// illuminance the table was computed for to the block's, which is the light's colour: the skybox
// feature scales the cube by the light's intensity.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/env_cube.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 rest0[6];
  vec4 sun_direction_ms_factor;          // xyz, multiple-scattering factor
  vec4 sun_illuminance_radius;           // xyz, sun angular radius
  vec4 camera_position_inv_solid_angle;  // xyz (km), the sun disk's inverse solid angle
  vec4 rest1[4];
} atmo;

// The inverse of the sun illuminance the sky-view table was computed for (0 where that was 0).
QX_UNIFORM(1) uniform _SkyLutScale {
  vec4 inv_illuminance;
} lut_scale;

QX_TEXTURE(0) uniform texture2D sky_view_lut;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2DArray capture;

void main() {
  uvec3 id = gl_GlobalInvocationID;
  uint size = uint(imageSize(capture).x);
  if (id.x >= size || id.y >= size || id.z >= 6u) return;
  vec3 dir = env_texel_dir(id, size, vec2(0.5));
  float r = length(atmo.camera_position_inv_solid_angle.xyz);
  vec2 uv = sky_view_uv(atmo.rayleigh_scattering_bottom.w, r, atmo.sun_direction_ms_factor.xyz, dir);
  imageStore(capture, ivec3(id), vec4(textureLod(sampler2D(sky_view_lut, linear_sampler), uv, 0.0).rgb * lut_scale.inv_illuminance.rgb * atmo.sun_illuminance_radius.xyz, 1.0));
}
