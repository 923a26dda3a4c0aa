#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The atmosphere's sky behind the scene: the pixel's view direction (two points of its ray through
// the inverse view-projection) looked up in the sky-view table by the inverse of the table's
// mapping (zenith angle crowded at the horizon, azimuth from the sun), plus the sun's disk through
// the transmittance table where the direction lies within the disk above the horizon; times the
// exposure. With the clouds (scale.y 1) the pixel's resolved clouds lie over it: the sky times
// their transmittance plus their light.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 mie_scattering_top;               // xyz, top radius (km)
  vec4 rest0[5];
  vec4 sun_direction_ms_factor;          // xyz, multiple-scattering factor
  vec4 sun_illuminance_radius;           // xyz, sun angular radius
  vec4 camera_position_inv_solid_angle;  // xyz (km), the sun disk's inverse solid angle
  vec4 rest1[4];
} atmo;

QX_UNIFORM(1) uniform _SkyAtmosphereDraw {
  mat4 inv_view_proj;
  vec4 scale;  // x: exposure, y: 1 with the clouds
} draw;

QX_TEXTURE(0) uniform texture2D sky_view_lut;
QX_TEXTURE(1) uniform texture2D transmittance_lut;
QX_TEXTURE(2) uniform texture2D clouds;
QX_SAMPLER(0) uniform sampler linear_sampler;

const float PI = 3.14159265359;

vec3 transmittance(float r, float mu) {
  vec2 uv = sky_transmittance_uv(atmo.rayleigh_scattering_bottom.w, atmo.mie_scattering_top.w, r, mu);
  return textureLod(sampler2D(transmittance_lut, linear_sampler), uv, 0.0).rgb;
}

void main() {
  vec4 a = draw.inv_view_proj * vec4(v_ndc, 1.0, 1.0);
  vec4 b = draw.inv_view_proj * vec4(v_ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  float bottom = atmo.rayleigh_scattering_bottom.w;
  vec3 cam = atmo.camera_position_inv_solid_angle.xyz;
  float r = length(cam);
  vec3 sun = atmo.sun_direction_ms_factor.xyz;
  float beta = acos(clamp(sqrt(max(r * r - bottom * bottom, 0.0)) / r, -1.0, 1.0));
  float horizon = PI - beta;
  float zenith = acos(clamp(dir.y, -1.0, 1.0));
  vec2 uv = sky_view_uv(bottom, r, sun, dir);
  vec3 c = textureLod(sampler2D(sky_view_lut, linear_sampler), uv, 0.0).rgb;
  float ground = zenith >= horizon ? 1.0 : 0.0;
  if (ground == 0.0 && dot(dir, sun) >= cos(atmo.sun_illuminance_radius.w))
    c += transmittance(r, dir.y) * atmo.sun_illuminance_radius.xyz * atmo.camera_position_inv_solid_angle.w;
  c *= draw.scale.x;
  if (draw.scale.y > 0.0) {
    vec4 cl = texelFetch(clouds, min(ivec2(gl_FragCoord.xy), textureSize(clouds, 0) - 1), 0);
    c = c * cl.a + cl.rgb;
  }
  out_color = vec4(c, 1.0);
}
