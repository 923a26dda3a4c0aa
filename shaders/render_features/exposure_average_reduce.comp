#version 450
// `exposure_average_reduce` (256 threads): the metered EV is the weighted mean over every tile of
// every view (the per-view weight_scale cancels in the mean); then the adaptation of
// exposure_common.glsl.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/exposure_common.glsl"

layout(local_size_x = 256) in;

QX_BUFFER_RO(0) buffer Tiles { vec2 sums[]; } tiles;
QX_BUFFER_RW(0) buffer State { float values[4]; } state;

shared vec2 s_sum[256];

void main() {
  uint i = gl_LocalInvocationIndex;
  vec2 v = vec2(0.0);
  for (uint t = i; t < ex.tile_count; t += 256u) v += tiles.sums[t] * ex.weight_scale;
  s_sum[i] = v;
  barrier();
  for (uint n = 128u; n > 0u; n >>= 1) {
    if (i < n) s_sum[i] += s_sum[i + n];
    barrier();
  }
  if (i != 0u || s_sum[0].y <= 0.0) return;
  float s[4] = float[4](state.values[0], state.values[1], state.values[2], state.values[3]);
  exposure_adapt(s, s_sum[0].x / s_sum[0].y, s_sum[0].y);
  for (int k = 0; k < 4; k++) state.values[k] = s[k];
}
