#version 450
// The atmosphere's transmittance table: texel (x, y) of the table holds the transmittance from
// radius r toward zenith cosine mu to the top of the atmosphere, with
//   H = sqrt(top^2 - bottom^2), rho = H v, r = sqrt(rho^2 + bottom^2),
//   d = (top - r) + u ((rho + H) - (top - r)), mu = (H^2 - rho^2 - d^2) / (2 r d) (1 for d = 0),
// (u, v) the texel centre in 0..1. The optical depth sums the Rayleigh and Mie extinctions (their
// exponential densities) and the ozone tent over 40 quadratically spaced segments.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _QxAtmosphere {
  vec4 rayleigh_scattering_bottom;       // xyz, bottom radius (km)
  vec4 mie_scattering_top;               // xyz, top radius (km)
  vec4 mie_extinction_g;                 // xyz, phase g
  vec4 mie_absorption_rayleigh_exp;      // xyz, Rayleigh density exponent scale
  vec4 absorption_extinction_mie_exp;    // xyz, Mie density exponent scale
  vec4 ground_albedo_layer_width;        // xyz, ozone tent's break height
  vec4 absorption_terms;                 // linear0, constant0, linear1, constant1
  vec4 rest[7];
} atmo;

QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D lut;

const uint SEGMENTS = 40u;

vec3 extinction(float h) {
  float rayleigh = exp(atmo.mie_absorption_rayleigh_exp.w * h);
  float mie = exp(atmo.absorption_extinction_mie_exp.w * h);
  vec4 t = atmo.absorption_terms;
  float ozone = clamp(h < atmo.ground_albedo_layer_width.w ? t.x * h + t.y : t.z * h + t.w, 0.0, 1.0);
  return atmo.rayleigh_scattering_bottom.xyz * rayleigh + atmo.mie_extinction_g.xyz * mie +
         atmo.absorption_extinction_mie_exp.xyz * ozone;
}

void main() {
  ivec2 size = imageSize(lut);
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (id.x >= size.x || id.y >= size.y) return;
  vec2 uv = (vec2(id) + 0.5) / vec2(size);
  float bottom = atmo.rayleigh_scattering_bottom.w, top = atmo.mie_scattering_top.w;
  float H = sqrt(max(top * top - bottom * bottom, 0.0));
  float rho = H * uv.y;
  float r = sqrt(rho * rho + bottom * bottom);
  float d_min = top - r, d_max = rho + H;
  float d = d_min + uv.x * (d_max - d_min);
  float mu = d == 0.0 ? 1.0 : clamp((H * H - rho * rho - d * d) / (2.0 * r * d), -1.0, 1.0);
  // The distance to the top of the atmosphere along the ray.
  float b = r * mu, c = r * r - top * top;
  float len = max(-b + sqrt(max(b * b - c, 0.0)), 0.0);
  float sin_t = sqrt(max(1.0 - mu * mu, 0.0));
  vec3 depth = vec3(0.0);
  for (uint i = 0u; i < SEGMENTS; i++) {
    float a0 = float(i) / float(SEGMENTS), a1 = float(i + 1u) / float(SEGMENTS);
    float t0 = len * a0 * a0, t1 = len * a1 * a1, t = 0.5 * (t0 + t1);
    float x = t * sin_t, y = r + t * mu;
    float h = sqrt(x * x + y * y) - bottom;
    depth += extinction(h) * (t1 - t0);
  }
  imageStore(lut, id, vec4(exp(-depth), 1.0));
}
