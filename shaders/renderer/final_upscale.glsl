// What the two spatial upscalers share: the split result (the graded image at render size, its
// values sRGB-encoded in RGBA8), the 48-byte block, the mapping of an output pixel's centre into
// the source, and the noise effects applied at output size (the split final leaves them out).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D upscale_source;
QX_SAMPLER(0) uniform sampler upscale_point;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

QX_UNIFORM(0) uniform _FSUniforms {
  layout(offset = 0) vec4 fs_uniforms_source;  // 1 / width, 1 / height, width, height
  layout(offset = 16) vec2 fs_uniforms_output_size;
  layout(offset = 24) float fs_uniforms_grain;
  layout(offset = 28) float fs_uniforms_dither;
  layout(offset = 32) float fs_uniforms_time;
  layout(offset = 36) float fs_uniforms_pad0;
  layout(offset = 40) float fs_uniforms_pad1;
  layout(offset = 44) float fs_uniforms_pad2;
};

vec3 src_texel(ivec2 q) {
  ivec2 size = ivec2(fs_uniforms_source.zw);
  return texelFetch(sampler2D(upscale_source, upscale_point), clamp(q, ivec2(0), size - 1), 0).rgb;
}

// The source position (in texels, texel centres at integers) of this output pixel's centre.
vec2 source_position() { return (gl_FragCoord.xy) * fs_uniforms_source.zw / max(fs_uniforms_output_size, vec2(1.0)) - 0.5; }

vec3 bilinear(vec2 pos) {
  vec2 i = floor(pos), f = pos - i;
  ivec2 q = ivec2(i);
  vec3 top = mix(src_texel(q), src_texel(q + ivec2(1, 0)), f.x);
  vec3 bottom = mix(src_texel(q + ivec2(0, 1)), src_texel(q + ivec2(1, 1)), f.x);
  return mix(top, bottom, f.y);
}

vec3 srgb_decode(vec3 s) { return mix(s / 12.92, pow((s + 0.055) / 1.055, vec3(2.4)), greaterThan(s, vec3(0.04045))); }

// The final's noise effects, the same as its noise variants: grain scales a centred hash of the
// pixel and the time, dither adds +-0.5 / 255 of a second hash.
float hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }
vec3 noise_effects(vec3 c, ivec2 p) {
  if (fs_uniforms_grain > 0.0) c = max(c + c * (hash(vec2(p) + fract(fs_uniforms_time) * 17.0) - 0.5) * fs_uniforms_grain, vec3(0.0));
  if (fs_uniforms_dither > 0.0) c += (hash(vec2(p) * 1.37 + 3.1) - 0.5) / 255.0 * fs_uniforms_dither;
  return c;
}

// The output's view is sRGB: the upscalers write linear values.
void upscale_write(vec3 encoded) { out_color = vec4(noise_effects(srgb_decode(clamp(encoded, 0.0, 1.0)), ivec2(gl_FragCoord.xy)), 1.0); }
