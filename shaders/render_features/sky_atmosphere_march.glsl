// The atmosphere's march along a view ray, shared by the sky-view and aerial-perspective tables.
// The including program declares the `atmo` block (the _QxAtmosphere fields by these names), the
// textures transmittance_lut and multi_scattering_lut and linear_sampler.
#ifndef SKY_ATMOSPHERE_MARCH_GLSL
#define SKY_ATMOSPHERE_MARCH_GLSL

const float PI = 3.14159265359;

vec3 transmittance(float r, float mu) {
  vec2 uv = sky_transmittance_uv(atmo.rayleigh_scattering_bottom.w, atmo.mie_scattering_top.w, r, mu);
  return textureLod(sampler2D(transmittance_lut, linear_sampler), uv, 0.0).rgb;
}

// The multiple-scattering table's texels sit at mu_s = -1 + 2 x / (n - 1) and the altitude
// (top - bottom) y / (n - 1).
vec3 multi_scattering(float r, float mu_s) {
  float bottom = atmo.rayleigh_scattering_bottom.w, top = atmo.mie_scattering_top.w;
  float n = atmo.lut_sizes.z;
  vec2 f = clamp(vec2(mu_s * 0.5 + 0.5, (r - bottom) / (top - bottom)), 0.0, 1.0);
  return textureLod(sampler2D(multi_scattering_lut, linear_sampler), (0.5 + f * (n - 1.0)) / n, 0.0).rgb;
}

// `steps` equal segments of the ray origin + t dir, t in 0..len: each adds the single scattering
// of the sun (Rayleigh and Cornette-Shanks Mie phases, the planet's shadow, the transmittance
// table) and the multiple scattering of its table, times the sun's illuminance, attenuated by the
// air before it; `throughput` is the ray's transmittance at its end.
void sky_march(vec3 origin, vec3 dir, vec3 sun, float len, uint steps, out vec3 luminance, out vec3 throughput) {
  float bottom = atmo.rayleigh_scattering_bottom.w;
  float dt = len / float(steps);
  float nu = dot(dir, sun);
  float g = atmo.mie_extinction_g.w;
  float rayleigh_phase = 3.0 / (16.0 * PI) * (1.0 + nu * nu);
  float mie_phase = 3.0 / (8.0 * PI) * (1.0 - g * g) / (2.0 + g * g) * (1.0 + nu * nu) /
                    pow(max(1.0 + g * g - 2.0 * g * nu, 1e-6), 1.5);
  vec4 t = atmo.absorption_terms;
  luminance = vec3(0.0);
  throughput = vec3(1.0);
  for (uint i = 0u; i < steps; i++) {
    vec3 p = origin + dir * ((float(i) + 0.5) * dt);
    float pr = length(p);
    float h = pr - bottom;
    float rayleigh = exp(atmo.mie_absorption_rayleigh_exp.w * h);
    float mie = exp(atmo.absorption_extinction_mie_exp.w * h);
    float ozone = clamp(h < atmo.ground_albedo_layer_width.w ? t.x * h + t.y : t.z * h + t.w, 0.0, 1.0);
    vec3 s_rayleigh = atmo.rayleigh_scattering_bottom.xyz * rayleigh;
    vec3 s_mie = atmo.mie_scattering_top.xyz * mie;
    vec3 extinction = s_rayleigh + atmo.mie_extinction_g.xyz * mie + atmo.absorption_extinction_mie_exp.xyz * ozone;
    vec3 step_t = exp(-extinction * dt);
    float mu_p = dot(p / pr, sun);
    float q = bottom / pr;
    vec3 sun_t = mu_p < -sqrt(max(1.0 - q * q, 0.0)) ? vec3(0.0) : transmittance(pr, mu_p);
    vec3 source = (sun_t * (s_rayleigh * rayleigh_phase + s_mie * mie_phase) +
                   multi_scattering(pr, mu_p) * (s_rayleigh + s_mie)) * atmo.sun_illuminance_radius.xyz;
    luminance += throughput * (source - source * step_t) / max(extinction, vec3(1e-9));
    throughput *= step_t;
  }
}

#endif
