#version 450
// `exposure_average`: one 8 x 8 tile of the half-resolution grid per group (z the view); writes the
// tile's metered sums (sum of weight x EV, sum of weight) as two floats (exposure_common.glsl).
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/exposure_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#ifdef EXPOSURE_LAYERED
QX_TEXTURE(0) uniform texture2DArray exposure_color;
#else
QX_TEXTURE(0) uniform texture2D exposure_color;
#endif
QX_BUFFER_RW(0) buffer Tiles { vec2 sums[]; } tiles;

shared vec2 s_sum[64];

void main() {
  uint i = gl_LocalInvocationIndex;
  vec2 half_size = vec2(floor((ex.width + 1.0) * 0.5), floor((ex.height + 1.0) * 0.5));
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  vec2 v = vec2(0.0);
  if (float(p.x) < half_size.x && float(p.y) < half_size.y) {
    float w = exposure_weight(vec2(p) + 0.5, half_size);
    v = vec2(w * exposure_pixel_ev(exposure_half_color(exposure_color, p, int(gl_WorkGroupID.z))), w);
  }
  s_sum[i] = v;
  barrier();
  for (uint n = 32u; n > 0u; n >>= 1) {
    if (i < n) s_sum[i] += s_sum[i + n];
    barrier();
  }
  if (i == 0u) tiles.sums[gl_WorkGroupID.z * ex.tiles_per_view + gl_WorkGroupID.y * ex.tiles_x + gl_WorkGroupID.x] = s_sum[0];
}
