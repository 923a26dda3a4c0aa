#version 450
// `taau_depthclip`: per render pixel p, with (m, d) = dilated[d](p) and q = p + 0.5 + m size its
// previous place:
//   disocclusion o = taau_disocclusion(d, max of prev_depth over the 2 x 2 texels around q) (1 on
//     a reset or outside the picture);
//   motion change c = saturate(|m - m'| size / 2) with m' the previous dilated motion at q;
//   accumulation = o > 0.5 ? 0 : min(accumulation'(q) + 1, 64) (frames the surface stayed seen);
//   prepared = (colour, l / (l + a)) with a the adapted luminance exposure[view].x;
//   dilated_reactive = (gen_reactive, o, c, 0).
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauDepthClipParams {
  uint rw, rh;
  float near_plane, far_plane, fov_factor;
  float ow, oh;
  float reset;
  uint view;
  uint z0, z1, z2;
} u;
QX_BUFFER_RW(0) buffer TaauPrevDepth { uint words[]; } prev_depth;
QX_BUFFER_RW(1) buffer TaauExposure { vec2 values[]; } exposure;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly TAAU_IMG prepared;
QX_STORAGE_IMAGE(1, rgba8) uniform writeonly TAAU_IMG dilated_reactive;
QX_STORAGE_IMAGE(2, r32f) uniform writeonly TAAU_IMG accumulation;
QX_TEXTURE(0) uniform TAAU_TEX color_tex;
QX_TEXTURE(1) uniform TAAU_TEX dilated_tex;
QX_TEXTURE(2) uniform TAAU_TEX motion_tex;
QX_TEXTURE(3) uniform TAAU_TEX gen_reactive_tex;
QX_TEXTURE(4) uniform TAAU_TEX prev_dilated_tex;
QX_TEXTURE(5) uniform TAAU_TEX prev_accumulation_tex;

float prev_depth_at(ivec2 q, ivec2 size) {
  q = clamp(q, ivec2(0), size - 1);
  return uintBitsToFloat(prev_depth.words[(u.view * u.rh + uint(q.y)) * u.rw + uint(q.x)]);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(u.rw, u.rh);
  if (p.x >= size.x || p.y >= size.y) return;
  vec3 c = max(texelFetch(color_tex, TAAU_AT(p), 0).rgb, vec3(0.0));
  vec4 dil = texelFetch(dilated_tex, TAAU_AT(p), 0);
  vec2 q = vec2(p) + 0.5 + dil.rg * vec2(size);
  bool outside = any(lessThan(q, vec2(0.0))) || any(greaterThanEqual(q, vec2(size)));
  float o = 1.0, change = 0.0, acc = 0.0;
  if (u.reset < 0.5 && !outside) {
    ivec2 b = ivec2(floor(q - 0.5));
    float pd = max(max(prev_depth_at(b, size), prev_depth_at(b + ivec2(1, 0), size)),
                   max(prev_depth_at(b + ivec2(0, 1), size), prev_depth_at(b + ivec2(1, 1), size)));
    o = taau_disocclusion(dil.b, pd, u.near_plane, u.far_plane, u.fov_factor);
    ivec2 qi = ivec2(floor(q));
    change = clamp(length((dil.rg - texelFetch(prev_dilated_tex, TAAU_AT(qi), 0).rg) * vec2(size)) * 0.5, 0.0, 1.0);
    acc = o > 0.5 ? 0.0 : min(texelFetch(prev_accumulation_tex, TAAU_AT(qi), 0).r + 1.0, 64.0);
  }
  float a = max(exposure.values[u.view].x, 1e-6);
  float l = taau_luma(c);
  imageStore(prepared, TAAU_AT(p), vec4(c, l / (l + a)));
  imageStore(dilated_reactive, TAAU_AT(p), vec4(texelFetch(gen_reactive_tex, TAAU_AT(p), 0).r, o, change, 0.0));
  imageStore(accumulation, TAAU_AT(p), vec4(acc));
}
