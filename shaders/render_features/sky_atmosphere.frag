#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The atmosphere's sky behind the scene: the pixel's view direction (two points of its ray through
// the inverse view-projection) looked up in the sky-view table by the inverse of the table's
// mapping (zenith angle crowded at the horizon, azimuth from the sun), plus the sun's disk through
// the transmittance table where the direction lies within the disk above the horizon; times the
// exposure. With the clouds (scale.y 1) the pixel's resolved clouds lie over it: the sky times
// their transmittance plus their light.
// Forms: one view or two (SKY_MULTIVIEW, SKY_GBUFFER_MV, SKY_TAAU_MV: each view's matrices by
// gl_ViewIndex; the clouds are not laid over a multiview sky), and the G-buffer and upscaling
// modes' outputs (SKY_GBUFFER*, SKY_TAAU*): the motion of the direction at infinity between last
// frame's and this frame's unjittered view-projections (UV, y down), an upward normal of
// roughness 1; for upscaling also the octahedral normal, the far distance as depth and no emission.
// SKY_PER_PIXEL_MARCH (the benchmark's peer): each pixel marches its own view ray through the same
// model with the sky-view table's segment counts instead of reading the table; texture 0 is then
// the multiple-scattering table.
#if defined(SKY_MULTIVIEW) || defined(SKY_GBUFFER_MV) || defined(SKY_TAAU_MV)
#extension GL_EXT_multiview : require
#define SKY_VIEW gl_ViewIndex
#else
#define SKY_VIEW 0
#endif
#if defined(SKY_GBUFFER) || defined(SKY_GBUFFER_MV)
#define SKY_MOTION
#define SKY_NORMAL_ROUGHNESS
#elif defined(SKY_TAAU) || defined(SKY_TAAU_MV)
#define SKY_MOTION
#define SKY_TAAU_OUTPUTS
#endif
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;
#ifdef SKY_MOTION
layout(location = 1) out vec2 out_motion;
#endif
#ifdef SKY_NORMAL_ROUGHNESS
layout(location = 2) out vec4 out_normal_roughness;
#endif
#ifdef SKY_TAAU_OUTPUTS
layout(location = 2) out vec2 out_normal_oct;
layout(location = 3) out float out_depth;
layout(location = 4) out float out_roughness;
layout(location = 5) out vec4 out_emission;
#endif

#ifdef SKY_PER_PIXEL_MARCH
QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;
  vec4 mie_scattering_top;
  vec4 mie_extinction_g;
  vec4 mie_absorption_rayleigh_exp;
  vec4 absorption_extinction_mie_exp;
  vec4 ground_albedo_layer_width;
  vec4 absorption_terms;
  vec4 sun_direction_ms_factor;
  vec4 sun_illuminance_radius;
  vec4 camera_position_inv_solid_angle;
  vec4 lut_sizes;
  vec4 sky_view_size_spp;  // width, height, min spp, max spp
  vec4 rest1[2];
} atmo;
#else
QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 mie_scattering_top;               // xyz, top radius (km)
  vec4 rest0[5];
  vec4 sun_direction_ms_factor;          // xyz, multiple-scattering factor
  vec4 sun_illuminance_radius;           // xyz, sun angular radius
  vec4 camera_position_inv_solid_angle;  // xyz (km), the sun disk's inverse solid angle
  vec4 rest1[4];
} atmo;
#endif

QX_UNIFORM(1) uniform _SkyAtmosphereDraw {
  mat4 inv_view_proj[2];
  mat4 view_proj[2];       // unjittered
  mat4 prev_view_proj[2];  // last frame's, unjittered
  vec4 scale;  // x: exposure, y: 1 with the clouds, z: the far distance
} draw;

#ifdef SKY_PER_PIXEL_MARCH
QX_TEXTURE(0) uniform texture2D multi_scattering_lut;
#else
QX_TEXTURE(0) uniform texture2D sky_view_lut;
#endif
QX_TEXTURE(1) uniform texture2D transmittance_lut;
QX_TEXTURE(2) uniform texture2D clouds;
QX_SAMPLER(0) uniform sampler linear_sampler;

#ifdef SKY_PER_PIXEL_MARCH
#include "render_features/sky_atmosphere_march.glsl"
#else
const float PI = 3.14159265359;

vec3 transmittance(float r, float mu) {
  vec2 uv = sky_transmittance_uv(atmo.rayleigh_scattering_bottom.w, atmo.mie_scattering_top.w, r, mu);
  return textureLod(sampler2D(transmittance_lut, linear_sampler), uv, 0.0).rgb;
}
#endif

void main() {
  vec4 a = draw.inv_view_proj[SKY_VIEW] * vec4(v_ndc, 1.0, 1.0);
  vec4 b = draw.inv_view_proj[SKY_VIEW] * vec4(v_ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  float bottom = atmo.rayleigh_scattering_bottom.w;
  vec3 cam = atmo.camera_position_inv_solid_angle.xyz;
  float r = length(cam);
  vec3 sun = atmo.sun_direction_ms_factor.xyz;
  float beta = acos(clamp(sqrt(max(r * r - bottom * bottom, 0.0)) / r, -1.0, 1.0));
  float horizon = PI - beta;
  float zenith = acos(clamp(dir.y, -1.0, 1.0));
#ifdef SKY_PER_PIXEL_MARCH
  vec3 c;
  {
    float ground_t = sky_ray_sphere(cam, dir, bottom);
    float len = ground_t >= 0.0 ? ground_t : max(sky_ray_sphere(cam, dir, atmo.mie_scattering_top.w), 0.0);
    float min_spp = atmo.sky_view_size_spp.z, max_spp = atmo.sky_view_size_spp.w;
    uint steps = max(uint(min_spp + (max_spp - min_spp) * min(len / 100.0, 1.0)), 1u);
    vec3 throughput;
    sky_march(cam, dir, sun, len, steps, c, throughput);
  }
#else
  vec2 uv = sky_view_uv(bottom, r, sun, dir);
  vec3 c = textureLod(sampler2D(sky_view_lut, linear_sampler), uv, 0.0).rgb;
#endif
  float ground = zenith >= horizon ? 1.0 : 0.0;
  if (ground == 0.0 && dot(dir, sun) >= cos(atmo.sun_illuminance_radius.w))
    c += transmittance(r, dir.y) * atmo.sun_illuminance_radius.xyz * atmo.camera_position_inv_solid_angle.w;
  c *= draw.scale.x;
  if (draw.scale.y > 0.0) {
    vec4 cl = texelFetch(clouds, min(ivec2(gl_FragCoord.xy), textureSize(clouds, 0) - 1), 0);
    c = c * cl.a + cl.rgb;
  }
  out_color = vec4(c, 1.0);
#ifdef SKY_MOTION
  vec4 cur_clip = draw.view_proj[SKY_VIEW] * vec4(dir, 0.0);
  vec4 prev_clip = draw.prev_view_proj[SKY_VIEW] * vec4(dir, 0.0);
  vec2 cur = cur_clip.w != 0.0 ? vec2(0.5 + 0.5 * cur_clip.x / cur_clip.w, 0.5 - 0.5 * cur_clip.y / cur_clip.w) : vec2(0.0);
  vec2 prev = prev_clip.w != 0.0 ? vec2(0.5 + 0.5 * prev_clip.x / prev_clip.w, 0.5 - 0.5 * prev_clip.y / prev_clip.w) : cur;
  out_motion = prev - cur;
#endif
#ifdef SKY_NORMAL_ROUGHNESS
  out_normal_roughness = vec4(0.5, 1.0, 0.5, 1.0);
#endif
#ifdef SKY_TAAU_OUTPUTS
  out_normal_oct = vec2(0.5, 1.0);  // up, octahedral
  out_depth = draw.scale.z;
  out_roughness = 1.0;
  out_emission = vec4(0.0, 0.0, 0.0, 1.0);
#endif
}
