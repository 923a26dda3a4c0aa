// The grid programs' block and their line pattern: thin lines every cell, the second colour on
// every tenth line, the third on the two lines through the centre, each about one pixel wide
// (screen derivatives) and faded out with the distance from the camera over `extent`.
#ifndef GIZMOS_GRID_PARAMS_GLSL
#define GIZMOS_GRID_PARAMS_GLSL
#include "gizmos_common.glsl"

QX_UNIFORM(0) uniform qx_grid_params {
  mat4 model;
  mat4 view_proj[2];
  vec4 line_color;
  vec4 second_color;
  vec4 third_color;
  vec4 plane_origin;
  vec4 plane_tangent;
  vec4 plane_bitangent;
  vec4 camera_pos[2];
  float cell_size;
  float extent;
  float grid_param;
  float pad;
} grid;

#ifdef GIZMO_GRID_FRAGMENT
// Coverage of a line family at coordinate u (in cells) with lines every `period` cells.
float grid_lines(float u, float period) {
  float x = u / period;
  float w = max(fwidth(x), 1e-6);
  float d = abs(fract(x - 0.5) - 0.5) / w;
  return 1.0 - min(d, 1.0);
}

vec4 grid_shade(vec3 world) {
  vec3 rel = world - grid.plane_origin.xyz;
  vec2 uv = vec2(dot(rel, grid.plane_tangent.xyz), dot(rel, grid.plane_bitangent.xyz)) / grid.cell_size;
  float minor = max(grid_lines(uv.x, 1.0), grid_lines(uv.y, 1.0));
  float major = max(grid_lines(uv.x, 10.0), grid_lines(uv.y, 10.0));
  vec2 w = max(fwidth(uv), vec2(1e-6));
  float axis = max(1.0 - min(abs(uv.x) / w.x, 1.0), 1.0 - min(abs(uv.y) / w.y, 1.0));
  vec4 c = vec4(grid.line_color.rgb, grid.line_color.a * minor);
  if (major > 0.0 && grid.second_color.a > 0.0) c = mix(c, grid.second_color, major);
  if (axis > 0.0 && grid.third_color.a > 0.0) c = mix(c, grid.third_color, axis);
  float dist = length(world - grid.camera_pos[GIZMO_VIEW].xyz);
  c.a *= 1.0 - smoothstep(0.5 * grid.extent, grid.extent, dist);
  return c;
}
#endif
#endif
