#version 450
// `taau_tcr_autogen`: the reactive mask from the transparent surfaces. With t = colour - colour
// before the transparent surfaces (this frame) and t' the same difference of the previous frame at
// the pixel's previous place (prev_post_alpha - prev_pre_alpha):
//   change = max component |t - t'|;
//   reactive = min(reactive_max, max(change > cutoff ? binary_value : 0, scale max(luma|t| - cutoff, 0)));
// stored in gen_reactive.r; this frame's pre- and post-transparency colours go to the pair's
// entries for the next frame.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauAutogenParams {
  float cutoff;
  float scale;
  float binary_value;
  float reactive_max;
  uint view;
  uint z0, z1, z2;
} u;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly TAAU_IMG gen_reactive;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly TAAU_IMG pre_alpha_out;
QX_STORAGE_IMAGE(2, rgba16f) uniform writeonly TAAU_IMG post_alpha_out;
QX_TEXTURE(0) uniform TAAU_TEX pre_alpha_color;
QX_TEXTURE(1) uniform TAAU_TEX color_tex;
QX_TEXTURE(2) uniform TAAU_TEX motion_tex;
QX_TEXTURE(3) uniform TAAU_TEX prev_pre_alpha_tex;
QX_TEXTURE(4) uniform TAAU_TEX prev_post_alpha_tex;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(gen_reactive).xy;
  if (p.x >= size.x || p.y >= size.y) return;
  vec3 pre = max(texelFetch(pre_alpha_color, TAAU_AT(p), 0).rgb, vec3(0.0));
  vec3 post = max(texelFetch(color_tex, TAAU_AT(p), 0).rgb, vec3(0.0));
  ivec2 q = ivec2(floor(vec2(p) + 0.5 + texelFetch(motion_tex, TAAU_AT(p), 0).rg * vec2(size)));
  float r = 0.0;
  vec3 t = post - pre;
  if (q.x >= 0 && q.y >= 0 && q.x < size.x && q.y < size.y) {
    vec3 tp = texelFetch(prev_post_alpha_tex, TAAU_AT(q), 0).rgb - texelFetch(prev_pre_alpha_tex, TAAU_AT(q), 0).rgb;
    vec3 d = abs(t - tp);
    if (max(d.x, max(d.y, d.z)) > u.cutoff) r = u.binary_value;
  }
  r = max(r, u.scale * max(taau_luma(abs(t)) - u.cutoff, 0.0));
  imageStore(gen_reactive, TAAU_AT(p), vec4(min(r, u.reactive_max), 0.0, 0.0, 0.0));
  imageStore(pre_alpha_out, TAAU_AT(p), vec4(pre, 1.0));
  imageStore(post_alpha_out, TAAU_AT(p), vec4(post, 1.0));
}
