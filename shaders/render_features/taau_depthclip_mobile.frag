#version 450
// `taau_depthclip_mobile`: the desktop depth clip (taau_depthclip.comp) as one full-screen pass
// for both views: per render pixel with (m, d) = dilated[d](p) and q = p + 0.5 + m size,
//   o = taau_disocclusion(d, max of prev_depth over the 2 x 2 texels around q) (1 on a reset or
//     outside), c = saturate(|m - m'| size / 2),
//   accumulation = o > 0.5 ? 0 : min(acc'(q) + 1 / 64, 1) (in 64ths, carried in colour 1's alpha);
//   colour 0 = (colour, l / (l + a)), colour 1 = (scene reactive, o, c, accumulation).
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

struct TaauMobileView { float near_plane, far_plane, fov_factor, z0; };
QX_UNIFORM(0) uniform _TaauMobileClipParams {
  TaauMobileView views[2];
  uint rw, rh;
  float ow, oh;
  float reset, z1, z2, z3;
} u;
QX_BUFFER_RO(0) readonly buffer TaauPrevDepth { uint words[]; } prev_depth;
QX_BUFFER_RO(1) readonly buffer TaauExposure { vec2 values[]; } exposure;
#ifdef QX_MULTIVIEW
#define TEX texture2DArray
#define IAT(p) ivec3(p, int(gl_ViewIndex))
#define VIEW uint(gl_ViewIndex)
#else
#define TEX texture2D
#define IAT(p) (p)
#define VIEW 0u
#endif
QX_TEXTURE(0) uniform TEX color_tex;
QX_TEXTURE(1) uniform TEX dilated_tex;
QX_TEXTURE(2) uniform TEX motion_tex;
QX_TEXTURE(3) uniform TEX reactive_tex;
QX_TEXTURE(4) uniform TEX prev_dilated_tex;
QX_TEXTURE(5) uniform TEX prev_clip_tex;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_prepared;
layout(location = 1) out vec4 out_clip;

float prev_depth_at(ivec2 q, ivec2 size) {
  q = clamp(q, ivec2(0), size - 1);
  return uintBitsToFloat(prev_depth.words[(VIEW * u.rh + uint(q.y)) * u.rw + uint(q.x)]);
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = ivec2(u.rw, u.rh);
  TaauMobileView v = u.views[VIEW];
  vec3 c = max(texelFetch(color_tex, IAT(p), 0).rgb, vec3(0.0));
  vec4 dil = texelFetch(dilated_tex, IAT(p), 0);
  vec2 q = vec2(p) + 0.5 + dil.rg * vec2(size);
  bool outside = any(lessThan(q, vec2(0.0))) || any(greaterThanEqual(q, vec2(size)));
  float o = 1.0, change = 0.0, acc = 0.0;
  if (u.reset < 0.5 && !outside) {
    ivec2 b = ivec2(floor(q - 0.5));
    float pd = max(max(prev_depth_at(b, size), prev_depth_at(b + ivec2(1, 0), size)),
                   max(prev_depth_at(b + ivec2(0, 1), size), prev_depth_at(b + ivec2(1, 1), size)));
    o = taau_disocclusion(dil.b, pd, v.near_plane, v.far_plane, v.fov_factor);
    ivec2 qi = ivec2(floor(q));
    change = clamp(length((dil.rg - texelFetch(prev_dilated_tex, IAT(qi), 0).rg) * vec2(size)) * 0.5, 0.0, 1.0);
    acc = o > 0.5 ? 0.0 : min(texelFetch(prev_clip_tex, IAT(qi), 0).a + 1.0 / 64.0, 1.0);
  }
  float a = max(exposure.values[VIEW].x, 1e-6);
  float l = taau_luma(c);
  out_prepared = vec4(c, l / (l + a));
  out_clip = vec4(texelFetch(reactive_tex, IAT(p), 0).r, o, change, acc);
}
