#version 450
// Depth of field confusion: each thread covers the 2 x 2 full pixels of one half pixel. A pixel's
// signed confusion radius (half-resolution pixels, negative in front of the focus):
// physical: coc = -(d x scale + bias) with d the device depth, which equals
//   f H p11 (z - F) / (8 N (F - f) z) for the linear depth z = proj32 / (d + proj22);
// range: z = proj32 / (d + proj22); -R clamp((start - z) / start, 0, 1) before the range,
//   R clamp((z - end) / end, 0, 1) past it, 0 inside.
// Both limited to [-R, R]; no drawn pixel (d = 0) counts as the far plane: R in physical mode and
// range mode alike. "coc_minmax_half" keeps the min and max of the four.
// DOF_COC_R32F: the same from the renderer's R32F depth copy. The layered twins (DOF_COC_LAYERED,
// DOF_COC_R32F_LAYERED; several views drawn together) read the depth array's layer of the
// block's view index.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _DofParams {
  vec2 full_size;
  vec2 half_size;
  vec2 full_rcp;
  vec2 half_rcp;
  vec2 tiles;
  vec2 tiles_rcp;
  float coc_scale;
  float coc_bias;
  float max_radius;
  float mode;
  float range_start;
  float range_end;
  float range_radius;
  float pad76;
  float proj32;
  float proj22;
  vec2 render_scale;
  float blades;
  float blade_straightness;
  float blade_rotation;
  float blade_cos;
  float rings;
  uint debug_view;
  uint color_mips;
  float max_radius2;
  vec2 frame_scale;
  uint pad136, pad140;
  uint view_index;
  uint pad148, pad152, pad156;
} dof;

#if defined(DOF_COC_LAYERED) || defined(DOF_COC_R32F_LAYERED)
QX_TEXTURE(0) uniform texture2DArray depth_tex;
#define DOF_DEPTH(p) texelFetch(sampler2DArray(depth_tex, point_sampler), ivec3(p, int(dof.view_index)), 0).r
#else
QX_TEXTURE(0) uniform texture2D depth_tex;
#define DOF_DEPTH(p) texelFetch(sampler2D(depth_tex, point_sampler), p, 0).r
#endif
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly image2D coc_out;
QX_STORAGE_IMAGE(1, rg32f) uniform writeonly image2D minmax_out;

float coc_of(float d) {
  float R = dof.max_radius;
  if (d <= 0.0) return R;
  if (dof.mode > 1.5) {
    float z = dof.proj32 / max(d + dof.proj22, 1e-9);
    if (z < dof.range_start) return -R * clamp((dof.range_start - z) / max(dof.range_start, 1e-6), 0.0, 1.0);
    if (z > dof.range_end) return R * clamp((z - dof.range_end) / max(dof.range_end, 1e-6), 0.0, 1.0);
    return 0.0;
  }
  return clamp(-(d * dof.coc_scale + dof.coc_bias), -R, R);
}

void main() {
  ivec2 h = ivec2(gl_GlobalInvocationID.xy);
  if (h.x >= int(dof.half_size.x) || h.y >= int(dof.half_size.y)) return;
  ivec2 full = ivec2(dof.full_size);
  float lo = 1e30, hi = -1e30;
  for (int k = 0; k < 4; k++) {
    ivec2 p = h * 2 + ivec2(k & 1, k >> 1);
    if (p.x >= full.x || p.y >= full.y) continue;
    float c = coc_of(DOF_DEPTH(p));
    imageStore(coc_out, p, vec4(c));
    lo = min(lo, c);
    hi = max(hi, c);
  }
  imageStore(minmax_out, h, vec4(lo, hi, 0.0, 0.0));
}
