#version 450
// Depth of field tile distance, separable: a tile is blurred when its dilated confusion range
// reaches |coc| >= 0.5 (half pixels). Horizontal pass (axis 0): the column distance to the
// nearest blurred tile in the row within `radius`, else radius + 1. Vertical pass (axis 1): the
// min over rows within `radius` of max(|dy|, that row's horizontal distance), the Chebyshev
// distance in tiles.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _DofTileParams {
  uint columns, rows, radius, axis;
  uint pad0, pad1, pad2, pad3;
} params;

QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D tiles;
QX_STORAGE_IMAGE(1, r32f) uniform readonly image2D dist_x;
QX_STORAGE_IMAGE(2, r32f) uniform writeonly image2D dst;

void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(params.columns, params.rows);
  if (any(greaterThanEqual(t, size))) return;
  int R = int(params.radius);
  float best = float(R + 1);
  for (int k = -R; k <= R; k++) {
    ivec2 q = t + (params.axis == 0u ? ivec2(k, 0) : ivec2(0, k));
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) continue;
    if (params.axis == 0u) {
      vec2 v = imageLoad(tiles, q).xy;
      if (max(abs(v.x), abs(v.y)) >= 0.5) best = min(best, float(abs(k)));
    } else {
      best = min(best, max(float(abs(k)), imageLoad(dist_x, q).x));
    }
  }
  imageStore(dst, t, vec4(best));
}
