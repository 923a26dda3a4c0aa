// The infinite grid: a full-screen triangle; the fragment program finds the plane under each pixel.
#version 450
#include "gizmos_grid_params.glsl"

layout(location = 0) out vec2 v_ndc;

void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2)) * 2.0 - 1.0;
  v_ndc = p;
  gl_Position = vec4(p, 0.0, 1.0);
}
