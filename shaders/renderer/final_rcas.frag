#version 450
// The RCAS pre-pass: robust contrast-adaptive sharpening of the HDR colour before the final. The
// four cross neighbours n, w, e, s and the centre c are first mapped to 0..1 by x / (1 + x) (and
// back by t / (1 - t) at the end), so that the sharpening sees display-like values. Per channel:
//   mn = min(n, w, e, s), mx = max(n, w, e, s)
//   hit_min = mn / (4 mx), hit_max = (1 - mx) / (4 mn - 4)   (denominators kept away from 0)
//   lobe = clamp(max over the channels of max(-hit_min, hit_max), -0.1875, 0) * sharpness
//   result = (lobe (n + w + e + s) + c) / (4 lobe + 1)
// The negative lobe never takes a channel outside its neighbours' range, so the pass adds no halos.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D rcas_color;
QX_SAMPLER(0) uniform sampler rcas_point;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

QX_UNIFORM(0) uniform _FSUniforms {
  layout(offset = 0) float fs_uniforms_sharpness;
  layout(offset = 4) float fs_uniforms_pad0;
  layout(offset = 8) float fs_uniforms_pad1;
  layout(offset = 12) float fs_uniforms_pad2;
};

vec3 tap(ivec2 q, ivec2 size) {
  vec3 v = max(texelFetch(sampler2D(rcas_color, rcas_point), clamp(q, ivec2(0), size - 1), 0).rgb, vec3(0.0));
  return v / (1.0 + v);
}

void main() {
  ivec2 size = textureSize(sampler2D(rcas_color, rcas_point), 0);
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec3 c = tap(p, size);
  vec3 n = tap(p + ivec2(0, -1), size), w = tap(p + ivec2(-1, 0), size), e = tap(p + ivec2(1, 0), size), s = tap(p + ivec2(0, 1), size);
  vec3 mn = min(min(n, w), min(e, s)), mx = max(max(n, w), max(e, s));
  vec3 hit_min = mn / max(4.0 * mx, vec3(1e-6));
  vec3 hit_max = (1.0 - mx) / min(4.0 * mn - 4.0, vec3(-1e-6));
  vec3 l = max(-hit_min, hit_max);
  float lobe = clamp(max(l.r, max(l.g, l.b)), -0.1875, 0.0) * clamp(fs_uniforms_sharpness, 0.0, 1.0);
  vec3 t = clamp((lobe * (n + w + e + s) + c) / (4.0 * lobe + 1.0), 0.0, 0.99951171875);
  out_color = vec4(t / (1.0 - t), 1.0);
}
