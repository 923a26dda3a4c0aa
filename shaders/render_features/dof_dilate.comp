#version 450
// Depth of field tile dilation along one axis: each tile takes the min of the mins and the max
// of the maxes of the tiles within `radius` along `axis` (0 x, 1 y).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _DofTileParams {
  uint columns, rows, radius, axis;
  uint pad0, pad1, pad2, pad3;
} params;

QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rg32f) uniform writeonly image2D dst;

void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(params.columns, params.rows);
  if (any(greaterThanEqual(t, size))) return;
  ivec2 step = params.axis == 0u ? ivec2(1, 0) : ivec2(0, 1);
  vec2 r = vec2(1e30, -1e30);
  for (int k = -int(params.radius); k <= int(params.radius); k++) {
    ivec2 q = t + step * k;
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) continue;
    vec2 v = imageLoad(src, q).xy;
    r = vec2(min(r.x, v.x), max(r.y, v.y));
  }
  imageStore(dst, t, vec4(r, 0.0, 0.0));
}
