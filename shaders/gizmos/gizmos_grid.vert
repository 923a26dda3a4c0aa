// The finite grid: a quad of the local XZ square -0.5..0.5 placed by the grid's model matrix.
#version 450
#include "gizmos_grid_params.glsl"

layout(location = 0) out vec3 v_world;

void main() {
  const vec2 corners[6] = vec2[6](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(-0.5, 0.5), vec2(0.5, -0.5), vec2(0.5, 0.5),
                                  vec2(-0.5, 0.5));
  vec2 c = corners[gl_VertexIndex % 6];
  vec4 world = grid.model * vec4(c.x, 0.0, c.y, 1.0);
  v_world = world.xyz;
  gl_Position = grid.view_proj[GIZMO_VIEW] * world;
}
