// The finite grid's lines.
#version 450
#define GIZMO_GRID_FRAGMENT
#include "gizmos_grid_params.glsl"

layout(location = 0) in vec3 v_world;
layout(location = 0) out vec4 out_color;

void main() {
  vec4 c = grid_shade(v_world);
  if (c.a <= 0.0) discard;
  out_color = c;
}
