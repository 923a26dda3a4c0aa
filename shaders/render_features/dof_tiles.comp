#version 450
// Depth of field tile reduction: each destination texel keeps the min and max confusion of its
// 2 x 2 source texels (clamped to the source): half into quarter, quarter into the tile grid.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rg32f) uniform writeonly image2D dst;

void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(t, imageSize(dst)))) return;
  ivec2 top = imageSize(src) - 1;
  vec2 r = vec2(1e30, -1e30);
  for (int k = 0; k < 4; k++) {
    vec2 v = imageLoad(src, min(t * 2 + ivec2(k & 1, k >> 1), top)).xy;
    r = vec2(min(r.x, v.x), max(r.y, v.y));
  }
  imageStore(dst, t, vec4(r, 0.0, 0.0));
}
