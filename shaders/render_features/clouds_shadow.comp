#version 450
// The clouds' top-down shadow map: texel (x, y) of a size x size map covers the ground point
// centre + ((x, y) + 0.5) / size x 2 extent - extent (world x and z) and holds the transmittance of
// the cloud band toward the sun above it (R; G the optical depth). The path from the band's bottom
// to its top along the sun is cut into `steps` equal height steps; at each the layers' densities
// add: density_scale x the weather coverage mask ^ weather_exponent x the height profile (exp_term
// exp(exponent t) + linear_term t + constant_term, t the height in the layer from 0 to 1), with the
// coverage mask smoothstep(1 - coverage, 1 - coverage + w, weather.r + w coverage) for the layer's
// filter width w (coverage 0: none, 1: everywhere); with `volumetric` the base shape (the shape volume's R, turbulence-displaced)
// scales it by its shape amount. Extinction is the density times the scattering plus the absorption
// coefficient.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _CloudsShadowParams {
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
  vec4 turbulence_repeat_sky_light;
  uvec4 mode_indices;
  vec4 pixel_angle_rest;
  uvec4 color_rest;
  vec2 center;
  float extent;
  uint size;
  uint volumetric;
  uint steps;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D weather;
QX_TEXTURE(1) uniform texture3D shape;
QX_TEXTURE(2) uniform texture3D shape_detail;
QX_TEXTURE(3) uniform texture2D turbulence;
QX_SAMPLER(0) uniform sampler wrap_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D shadow_map;

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.size || id.y >= params.size) return;
  vec2 ground = params.center + ((vec2(id) + 0.5) / float(params.size) * 2.0 - 1.0) * params.extent;
  vec3 sun = params.sun_direction_bottom_radius.xyz;
  float sun_y = max(sun.y, 0.05);
  vec2 slope = sun.xz / sun_y;
  float lo = params.shape_detail_repeat_min_height.w, hi = params.shape_detail_offset_max_height.w;
  float coverage = params.camera_coverage.w;
  float extinction = params.sun_illuminance_scattering.w + params.shape_repeat_absorption.w;
  uint steps = max(params.steps, 1u);
  float dh = (hi - lo) / float(steps);
  float depth = 0.0;
  for (uint i = 0u; i < steps && hi > lo; i++) {
    float h = lo + (float(i) + 0.5) * dh;
    vec2 xz = ground + slope * h;
    vec4 w = textureLod(sampler2D(weather, wrap_sampler), xz * params.weather_repeat_offset.xy + params.weather_repeat_offset.zw, 0.0);
    float density = 0.0;
    for (uint l = 0u; l < 4u; l++) {
      float bottom = params.min_layer_heights[l], top = params.max_layer_heights[l];
      if (params.density_scales[l] <= 0.0 || h < bottom || h > top) continue;
      float t = (h - bottom) / max(top - bottom, 1e-3);
      float profile = max(params.profile_exp_terms[l] * exp(params.profile_exponents[l] * t) + params.profile_linear_terms[l] * t +
                              params.profile_constant_terms[l], 0.0);
      float fw = max(params.coverage_filter_widths[l], 1e-3);
      float mask = smoothstep(1.0 - coverage, 1.0 - coverage + fw, w.r + fw * coverage);
      float d = params.density_scales[l] * pow(mask, max(params.weather_exponents[l], 1e-3)) * profile;
      if (params.volumetric != 0u && d > 0.0) {
        vec2 turb = textureLod(sampler2D(turbulence, wrap_sampler), xz * params.turbulence_repeat_sky_light.xy * params.weather_repeat_offset.xy, 0.0).rg;
        vec3 p = vec3(xz.x, h, xz.y) + vec3(turb.x - 0.5, 0.0, turb.y - 0.5) * params.shape_offset_turbulence_displacement.w;
        float base = textureLod(sampler3D(shape, wrap_sampler), p * params.shape_repeat_absorption.xyz, 0.0).r;
        d *= mix(1.0, base, clamp(params.shape_amounts[l], 0.0, 1.0));
      }
      density += d;
    }
    depth += density * extinction * dh / sun_y;
  }
  imageStore(shadow_map, ivec2(id), vec4(exp(-depth), depth, 0.0, 1.0));
}
