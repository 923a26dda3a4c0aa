#version 450
// The sky's radiance in second-order spherical harmonics per unit sun illuminance: c_lm = integral
// of L(w) Y_lm(w) dw over the sphere, L read from the sky-view table by the inverse of its mapping
// and divided by the sun illuminance the table was computed for. One group of 64
// threads: thread t takes the azimuth column t of a 64 x 32 grid of equal solid angles (32 bands
// of equal height in cos(zenith)); the columns' sums are reduced in group-shared memory in a fixed
// order. Element i of the buffer holds coefficient i (RGB in xyz) in the order Y00, Y1-1, Y10,
// Y11, Y2-2, Y2-1, Y20, Y21, Y22 of the real basis.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/sky_atmosphere_common.glsl"

layout(local_size_x = 64) in;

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
QX_BUFFER_RW(0) buffer _QxSkySh { vec4 coeffs[]; } sh;

const uint COLUMNS = 64u, BANDS = 32u;
shared vec3 partial[64][9];

void main() {
  const float pi = 3.14159265359;
  uint t = gl_LocalInvocationID.x;
  float bottom = atmo.rayleigh_scattering_bottom.w;
  float r = length(atmo.camera_position_inv_solid_angle.xyz);
  vec3 sun = atmo.sun_direction_ms_factor.xyz;
  vec3 acc[9];
  for (uint k = 0u; k < 9u; k++) acc[k] = vec3(0.0);
  float phi = 2.0 * pi * (float(t) + 0.5) / float(COLUMNS);
  for (uint b = 0u; b < BANDS; b++) {
    float y = 1.0 - 2.0 * (float(b) + 0.5) / float(BANDS);
    float s = sqrt(max(1.0 - y * y, 0.0));
    vec3 d = vec3(s * cos(phi), y, s * sin(phi));
    vec3 L = textureLod(sampler2D(sky_view_lut, linear_sampler), sky_view_uv(bottom, r, sun, d), 0.0).rgb * lut_scale.inv_illuminance.rgb;
    acc[0] += L * 0.282095;
    acc[1] += L * (0.488603 * d.y);
    acc[2] += L * (0.488603 * d.z);
    acc[3] += L * (0.488603 * d.x);
    acc[4] += L * (1.092548 * d.x * d.y);
    acc[5] += L * (1.092548 * d.y * d.z);
    acc[6] += L * (0.315392 * (3.0 * d.z * d.z - 1.0));
    acc[7] += L * (1.092548 * d.x * d.z);
    acc[8] += L * (0.546274 * (d.x * d.x - d.y * d.y));
  }
  for (uint k = 0u; k < 9u; k++) partial[t][k] = acc[k];
  barrier();
  if (t < 9u) {
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < COLUMNS; i++) sum += partial[i][t];
    sh.coeffs[t] = vec4(sum * (4.0 * pi / float(COLUMNS * BANDS)), 0.0);
  }
}
