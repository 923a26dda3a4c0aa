// The clouds' shared words: the _QxClouds block as a record (448 bytes, the first member of the
// march's, the shadow cascades' and the shadow map's parameter blocks), the ray's interval through
// the cloud band over a spherical ground, the layers' density at a point and the phase function.
// Needs `weather`, `shape`, `shape_detail`, `turbulence` and `wrap_sampler` declared before it.
struct QxCloudsData {
  vec4 min_layer_heights, max_layer_heights;
  vec4 density_scales, shape_amounts, shape_detail_amounts, weather_exponents;
  vec4 shape_altering_biases, coverage_filter_widths;
  vec4 profile_exp_terms, profile_exponents, profile_linear_terms, profile_constant_terms;
  vec4 shadow_layer_mask;
  vec4 min_interval_heights, max_interval_heights;
  vec4 scatter_anisotropy;
  vec4 sun_direction_bottom_radius;
  vec4 camera_coverage;
  vec4 sun_illuminance_scattering;
  vec4 shape_repeat_absorption;
  vec4 shape_offset_turbulence_displacement;
  vec4 shape_detail_repeat_min_height;
  vec4 shape_detail_offset_max_height;
  vec4 weather_repeat_offset;
  vec4 turbulence_repeat_sky_light_mode;       // xy repeat, z sky-light scale, w the mode's bits
  uvec4 indices;                               // weather, shadow, shape, shape detail
  vec4 pixel_angle_texels_bounce_octaves;      // w the octave count's bits
  uvec4 color_lit;                             // resolved colour index, lit apply
};

// Both roots of |o + t d| = radius for o = (0, r0, 0), in order; false when the ray misses. The
// quadratic's constant is formed as (r0 - radius)(r0 + radius) and the roots in the stable form,
// so metres stay exact at planet radii.
bool clouds_sphere_roots(float r0, float dy, float radius, out float t0, out float t1) {
  float b = r0 * dy;
  float c = (r0 - radius) * (r0 + radius);
  float disc = b * b - c;
  if (disc < 0.0) return false;
  float q = -(b + (b >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  float x0 = q, x1 = q != 0.0 ? c / q : 0.0;
  t0 = min(x0, x1), t1 = max(x0, x1);
  return true;
}

// The height above the ground sphere (radius `ground`) of the point v metres from a camera at
// height hc above it (v relative to the camera, y up): (|p|^2 - ground^2) / (|p| + ground) with
// the numerator formed from small terms, so heights keep centimetres at planet radii.
float clouds_height(vec3 v, float hc, float ground) {
  float a = hc + v.y;
  float num = dot(v.xz, v.xz) + a * (2.0 * ground + a);
  return num / (length(vec3(v.x, ground + a, v.z)) + ground);
}

// The interval [t_start, t_end] of the ray from height radius r0 along a unit direction with
// vertical component dy that lies between the spheres `inner` and `outer`, cut where the ray
// meets the ground sphere; false when there is none.
bool clouds_band_interval(float r0, float dy, float ground, float inner, float outer, out float t_start, out float t_end) {
  float a0, a1, g0, g1, i0, i1;
  t_start = 0.0, t_end = 0.0;
  if (!clouds_sphere_roots(r0, dy, outer, a0, a1) || a1 <= 0.0) return false;
  bool hits_ground = r0 > ground && clouds_sphere_roots(r0, dy, ground, g0, g1) && g0 > 0.0;
  bool hits_inner = clouds_sphere_roots(r0, dy, inner, i0, i1);
  if (r0 < inner) {
    if (hits_ground || !hits_inner) return false;
    t_start = i1, t_end = a1;
  } else if (r0 <= outer) {
    t_start = 0.0;
    t_end = hits_inner && i0 > 0.0 ? i0 : a1;
  } else {
    t_start = max(a0, 0.0);
    t_end = hits_inner && i0 > 0.0 ? i0 : a1;
  }
  return t_end > t_start;
}

// The layers' density at a height above the ground (h) over the world point (x, z): each present
// layer adds density_scale x the weather coverage mask ^ weather_exponent x its height profile,
// shaped (when `shaped`) by the base shape volume and eroded by the detail volume.
float clouds_density(QxCloudsData c, vec2 xz, float h, bool shaped) {
  if (h < c.shape_detail_repeat_min_height.w || h > c.shape_detail_offset_max_height.w) return 0.0;
  vec4 w = textureLod(sampler2D(weather, wrap_sampler), xz * c.weather_repeat_offset.xy + c.weather_repeat_offset.zw, 0.0);
  float coverage = c.camera_coverage.w;
  float density = 0.0;
  for (uint l = 0u; l < 4u; l++) {
    float bottom = c.min_layer_heights[l], top = c.max_layer_heights[l];
    if (c.density_scales[l] <= 0.0 || h < bottom || h > top) continue;
    float t = (h - bottom) / max(top - bottom, 1e-3);
    float profile = max(c.profile_exp_terms[l] * exp(c.profile_exponents[l] * t) + c.profile_linear_terms[l] * t + c.profile_constant_terms[l], 0.0);
    float fw = max(c.coverage_filter_widths[l], 1e-3);
    float mask = smoothstep(1.0 - coverage, 1.0 - coverage + fw, w.r + fw * coverage);
    float d = c.density_scales[l] * pow(mask, max(c.weather_exponents[l], 1e-3)) * profile;
    if (shaped && d > 0.0 && (c.shape_amounts[l] > 0.0 || c.shape_detail_amounts[l] > 0.0)) {
      vec2 turb = textureLod(sampler2D(turbulence, wrap_sampler), xz * c.turbulence_repeat_sky_light_mode.xy * c.weather_repeat_offset.xy, 0.0).rg;
      vec3 p = vec3(xz.x, h, xz.y) + vec3(turb.x - 0.5, 0.0, turb.y - 0.5) * c.shape_offset_turbulence_displacement.w;
      float base = textureLod(sampler3D(shape, wrap_sampler), p * c.shape_repeat_absorption.xyz + c.shape_offset_turbulence_displacement.xyz, 0.0).r;
      d *= mix(1.0, base, clamp(c.shape_amounts[l], 0.0, 1.0));
      if (c.shape_detail_amounts[l] > 0.0) {
        float detail = textureLod(sampler3D(shape_detail, wrap_sampler), p * c.shape_detail_repeat_min_height.xyz, 0.0).r;
        d *= mix(1.0, detail, 0.5 * clamp(c.shape_detail_amounts[l], 0.0, 1.0));
      }
    }
    density += d;
  }
  return density;
}

float clouds_hg(float g, float cos_theta) {
  float k = 1.0 + g * g - 2.0 * g * cos_theta;
  return (1.0 - g * g) / (4.0 * 3.14159265359 * k * sqrt(k));
}

// Two Henyey-Greenstein lobes (forward g0, backward g1) mixed by the blend, every eccentricity
// scaled by `scale` (the multiple-scattering octave's).
float clouds_phase(vec3 anisotropy, float cos_theta, float scale) {
  return mix(clouds_hg(anisotropy.x * scale, cos_theta), clouds_hg(anisotropy.y * scale, cos_theta), anisotropy.z);
}
