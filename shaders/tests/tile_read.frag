// Stage 1 of a tile pass: the in-tile colour at this pixel, its red and green swapped, and the
// coverage in alpha.
#version 450
#include "../qx_bindings.glsl"

QX_TILE_COLOR uniform texture2DArray qx_tile_color;
QX_TILE_COVERAGE uniform texture2DArray qx_tile_coverage;

layout(location = 0) out vec4 target;

void main() {
  ivec3 at = ivec3(ivec2(gl_FragCoord.xy), 0);
  vec4 c = texelFetch(sampler2DArray(qx_tile_color, qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), at, 0);
  float coverage = texelFetch(sampler2DArray(qx_tile_coverage, qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), at, 0).r;
  target = vec4(c.g, c.r, c.b, coverage);
}
