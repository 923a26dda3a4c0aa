#version 450
// The atmosphere's multiple-scattering table (32 x 32): texel (x, y) holds the luminance that all
// orders of scattering past the second add at altitude h = (top - bottom) y / 31 (kept 1 m inside
// the atmosphere) for a sun of zenith cosine mu_s = -1 + 2 x / 31, per unit sun illuminance, times
// the multiple-scattering factor. One group per texel: its 64 threads each march one direction of
// an 8 x 8 stratified sphere (20 equal segments to the ground or the top of the atmosphere, sun
// light through the transmittance table, an isotropic phase, the lit ground's albedo), and the
// group sums the second-order luminance L and the transfer f in shared memory; the answer is the
// geometric series L / (1 - f).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(local_size_x = 1, local_size_y = 1, local_size_z = 64) in;

QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 mie_scattering_top;               // xyz, top radius (km)
  vec4 mie_extinction_g;                 // xyz, phase g
  vec4 mie_absorption_rayleigh_exp;      // xyz, Rayleigh density exponent scale
  vec4 absorption_extinction_mie_exp;    // xyz, Mie density exponent scale
  vec4 ground_albedo_layer_width;        // xyz, ozone tent's break height
  vec4 absorption_terms;                 // linear0, constant0, linear1, constant1
  vec4 sun_direction_ms_factor;          // xyz, multiple-scattering factor
  vec4 rest[6];
} atmo;

QX_TEXTURE(0) uniform texture2D transmittance_lut;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D lut;

const float PI = 3.14159265359;
const uint STEPS = 20u;

shared vec3 s_luminance[64];
shared vec3 s_transfer[64];

// The sun's transmittance from the table.
vec3 transmittance(float r, float mu) {
  vec2 uv = sky_transmittance_uv(atmo.rayleigh_scattering_bottom.w, atmo.mie_scattering_top.w, r, mu);
  return textureLod(sampler2D(transmittance_lut, linear_sampler), uv, 0.0).rgb;
}

// The sun's light reaching radius r under a sun of zenith cosine mu: none below the horizon.
vec3 sun_transmittance(float r, float mu) {
  float q = atmo.rayleigh_scattering_bottom.w / r;
  if (mu < -sqrt(max(1.0 - q * q, 0.0))) return vec3(0.0);
  return transmittance(r, mu);
}

void main() {
  ivec2 size = imageSize(lut);
  ivec2 id = ivec2(gl_WorkGroupID.xy);
  uint k = gl_LocalInvocationID.z;
  float bottom = atmo.rayleigh_scattering_bottom.w, top = atmo.mie_scattering_top.w;
  float r = clamp(bottom + (top - bottom) * float(id.y) / float(size.y - 1), bottom + 0.001, top - 0.001);
  float mu_s = -1.0 + 2.0 * float(id.x) / float(size.x - 1);
  vec3 sun = vec3(sqrt(max(1.0 - mu_s * mu_s, 0.0)), mu_s, 0.0);
  vec3 origin = vec3(0.0, r, 0.0);
  float cos_t = 1.0 - 2.0 * (float(k / 8u) + 0.5) / 8.0;
  float phi = 2.0 * PI * (float(k % 8u) + 0.5) / 8.0;
  float sin_t = sqrt(max(1.0 - cos_t * cos_t, 0.0));
  vec3 dir = vec3(sin_t * cos(phi), cos_t, sin_t * sin(phi));

  float ground = sky_ray_sphere(origin, dir, bottom);
  float len = ground >= 0.0 ? ground : max(sky_ray_sphere(origin, dir, top), 0.0);
  float dt = len / float(STEPS);
  vec3 luminance = vec3(0.0), transfer = vec3(0.0), throughput = vec3(1.0);
  vec4 t = atmo.absorption_terms;
  for (uint i = 0u; i < STEPS; i++) {
    vec3 p = origin + dir * ((float(i) + 0.5) * dt);
    float pr = length(p);
    float h = pr - bottom;
    float rayleigh = exp(atmo.mie_absorption_rayleigh_exp.w * h);
    float mie = exp(atmo.absorption_extinction_mie_exp.w * h);
    float ozone = clamp(h < atmo.ground_albedo_layer_width.w ? t.x * h + t.y : t.z * h + t.w, 0.0, 1.0);
    vec3 scattering = atmo.rayleigh_scattering_bottom.xyz * rayleigh + atmo.mie_scattering_top.xyz * mie;
    vec3 extinction = atmo.rayleigh_scattering_bottom.xyz * rayleigh + atmo.mie_extinction_g.xyz * mie +
                      atmo.absorption_extinction_mie_exp.xyz * ozone;
    vec3 step_t = exp(-extinction * dt);
    vec3 safe = max(extinction, vec3(1e-9));
    vec3 source = sun_transmittance(pr, dot(p / pr, sun)) * scattering / (4.0 * PI);
    luminance += throughput * (source - source * step_t) / safe;
    transfer += throughput * (scattering - scattering * step_t) / safe;
    throughput *= step_t;
  }
  if (ground >= 0.0) {
    vec3 n = normalize(origin + dir * ground);
    float lit = clamp(dot(n, sun), 0.0, 1.0);
    luminance += throughput * transmittance(bottom, dot(n, sun)) * lit * atmo.ground_albedo_layer_width.xyz / PI;
  }
  s_luminance[k] = luminance;
  s_transfer[k] = transfer;
  barrier();
  for (uint half_n = 32u; half_n > 0u; half_n >>= 1) {
    if (k < half_n) {
      s_luminance[k] += s_luminance[k + half_n];
      s_transfer[k] += s_transfer[k + half_n];
    }
    barrier();
  }
  if (k == 0u) {
    vec3 l2 = s_luminance[0] / 64.0, f = s_transfer[0] / 64.0;
    vec3 psi = l2 / max(vec3(1.0) - f, vec3(1e-3));
    imageStore(lut, id, vec4(psi * atmo.sun_direction_ms_factor.w, 1.0));
  }
}
