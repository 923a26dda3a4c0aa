// Stage 1 of a tile pass without coverage: the in-tile colour at this pixel with red and green
// swapped.
#version 450
#include "../qx_bindings.glsl"

QX_TILE_COLOR uniform texture2DArray qx_tile_color;

layout(location = 0) out vec4 target;

void main() {
  vec4 c = texelFetch(sampler2DArray(qx_tile_color, qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), ivec3(ivec2(gl_FragCoord.xy), 0), 0);
  target = vec4(c.g, c.r, c.b, c.a);
}
