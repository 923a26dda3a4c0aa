// A full-target triangle for the material tests (no vertex input).
#version 450
#include "../qx_bindings.glsl"

layout(location = 0) out vec2 uv;

void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  uv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
