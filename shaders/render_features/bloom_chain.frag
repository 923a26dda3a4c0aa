#version 450
// The bloom chain's four full-screen programs, one per define (t0 the input, t1 the lower level of
// the upsample, s0 a linear clamp sampler):
//   BLOOM_PREFILTER `bloom_prefilter`: four bilinear taps at +-1/4 of an output texel (the exact
//     box average of the 2 x 2 or 4 x 4 input texels under it); each tap c is first clamped at
//     `clamp_value` (not above 0: no clamp), then kept by the knee curve of brightness
//     b = max(r, g, b), threshold t and knee k = t / 2:
//       soft = clamp(b - t + k, 0, 2 k)^2 / (4 k + 1e-5)
//       c x max(soft, b - t) / max(b, 1e-5)
//     so that well above the threshold a tap keeps exactly its energy above t (b - t), and the
//     knee eases the cut around t;
//   BLOOM_BLUR_H `bloom_blur_h`: a 9-tap binomial blur (weights 1 8 28 56 70 56 28 8 1 / 256) along
//     x at the input's texel size, drawn into a target of half the input's size (the bilinear
//     read between two rows averages them);
//   BLOOM_BLUR_V `bloom_blur_v`: the same blur along y at the target's own size;
//   BLOOM_UPSAMPLE `bloom_upsample`: mix(current level, bilinear lower level, s);
//   BLOOM_COMPOSITE `bloom_composite`: the scene colour t0 texel for texel (the target has its
//     size) plus the chain's result t1, read bilinearly, times tint x intensity (values.rgb):
//       out = scene + tint x intensity x bloom
//     The result is an average over its texels' area, so summed over the picture the bloom adds
//     intensity times the prefiltered energy.
// Every filter's weights sum to 1, so the chain moves the prefiltered energy around without
// changing its sum over the picture's area.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D bloom_input;
#if defined(BLOOM_UPSAMPLE) || defined(BLOOM_COMPOSITE)
QX_TEXTURE(1) uniform texture2D bloom_lower;
#endif
QX_SAMPLER(0) uniform sampler bloom_linear;

#ifdef BLOOM_PREFILTER
QX_UNIFORM(0) uniform _BloomPrefilterParams {
  vec2 inv_size;
  float clamp_value;
  float threshold;
  float knee;
  float pad0, pad1, pad2;
} bloom;
#else
QX_UNIFORM(0) uniform _BloomParams {
  vec4 values;  // blurs: 1 / width, 1 / height of the input's level; upsample: s; composite: tint x intensity
} bloom;
#endif

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

vec3 tap(vec2 p) { return max(textureLod(sampler2D(bloom_input, bloom_linear), p, 0.0).rgb, vec3(0.0)); }

#ifdef BLOOM_PREFILTER
vec3 keep_bright(vec3 c) {
  if (bloom.clamp_value > 0.0) c = min(c, vec3(bloom.clamp_value));
  float b = max(c.r, max(c.g, c.b));
  float t = bloom.threshold, k = bloom.knee;
  float soft = clamp(b - t + k, 0.0, 2.0 * k);
  soft = soft * soft / (4.0 * k + 1e-5);
  return c * (max(soft, b - t) / max(b, 1e-5));
}
#endif

void main() {
#ifdef BLOOM_PREFILTER
  vec2 o = 0.25 * vec2(dFdx(uv).x, dFdy(uv).y);
  vec3 c = keep_bright(tap(uv + vec2(-o.x, -o.y))) + keep_bright(tap(uv + vec2(o.x, -o.y))) + keep_bright(tap(uv + vec2(-o.x, o.y))) +
           keep_bright(tap(uv + vec2(o.x, o.y)));
  out_color = vec4(0.25 * c, 1.0);
#elif defined(BLOOM_COMPOSITE)
  vec4 scene = texelFetch(sampler2D(bloom_input, bloom_linear), ivec2(gl_FragCoord.xy), 0);
  vec3 glow = max(textureLod(sampler2D(bloom_lower, bloom_linear), uv, 0.0).rgb, vec3(0.0));
  out_color = vec4(scene.rgb + bloom.values.rgb * glow, scene.a);
#elif defined(BLOOM_UPSAMPLE)
  vec3 lower = max(textureLod(sampler2D(bloom_lower, bloom_linear), uv, 0.0).rgb, vec3(0.0));
  out_color = vec4(mix(tap(uv), lower, bloom.values.x), 1.0);
#else
  const float w[5] = float[5](70.0 / 256.0, 56.0 / 256.0, 28.0 / 256.0, 8.0 / 256.0, 1.0 / 256.0);
#ifdef BLOOM_BLUR_H
  vec2 step_uv = vec2(bloom.values.x, 0.0);
#else
  vec2 step_uv = vec2(0.0, bloom.values.y);
#endif
  vec3 c = tap(uv) * w[0];
  for (int k = 1; k < 5; k++) c += (tap(uv + step_uv * float(k)) + tap(uv - step_uv * float(k))) * w[k];
  out_color = vec4(c, 1.0);
#endif
}
