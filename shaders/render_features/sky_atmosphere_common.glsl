// Shared pieces of the atmosphere's programs (planet centre at the origin, kilometres).
#ifndef SKY_ATMOSPHERE_COMMON_GLSL
#define SKY_ATMOSPHERE_COMMON_GLSL

// The transmittance table's coordinates of radius r and zenith cosine mu: the inverse of its
// texel mapping (distance to the top between its least and greatest, radius by rho / H).
vec2 sky_transmittance_uv(float bottom, float top, float r, float mu) {
  float H = sqrt(max(top * top - bottom * bottom, 0.0));
  float rho = sqrt(max(r * r - bottom * bottom, 0.0));
  float d = max(-r * mu + sqrt(max(r * r * (mu * mu - 1.0) + top * top, 0.0)), 0.0);
  float d_min = top - r, d_max = rho + H;
  return vec2((d - d_min) / max(d_max - d_min, 1e-6), rho / H);
}

// Nearest hit at t >= 0 of the ray o + t d with a sphere of `radius`, -1 when missed.
float sky_ray_sphere(vec3 o, vec3 d, float radius) {
  float b = dot(o, d), c = dot(o, o) - radius * radius;
  float disc = b * b - c;
  if (disc < 0.0) return -1.0;
  float s = sqrt(disc);
  if (-b - s >= 0.0) return -b - s;
  if (-b + s >= 0.0) return -b + s;
  return -1.0;
}

// The sky-view table's coordinates of a unit view direction seen from radius r under a sun: the
// inverse of its texel mapping (zenith angle crowded at the horizon, azimuth from the sun's).
vec2 sky_view_uv(float bottom, float r, vec3 sun, vec3 dir) {
  const float pi = 3.14159265359;
  float beta = acos(clamp(sqrt(max(r * r - bottom * bottom, 0.0)) / r, -1.0, 1.0));
  float horizon = pi - beta;
  float zenith = acos(clamp(dir.y, -1.0, 1.0));
  float v = zenith < horizon ? 0.5 * (1.0 - sqrt(max(1.0 - zenith / horizon, 0.0)))
                             : 0.5 * (1.0 + sqrt(clamp((zenith - horizon) / max(beta, 1e-6), 0.0, 1.0)));
  vec2 dh = dir.xz, sh = sun.xz;
  float cos_az = dot(dh, dh) > 1e-12 && dot(sh, sh) > 1e-12 ? dot(normalize(dh), normalize(sh)) : 1.0;
  return vec2(sqrt(clamp(0.5 * (1.0 - cos_az), 0.0, 1.0)), v);
}

#endif
