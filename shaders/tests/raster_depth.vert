// Triangles given in pixels (x right, y down) with a depth and a shade per vertex (x, y, z, shade)
// from a read-only buffer; the shade reaches the fragment unchanged.
#version 450
#include "../qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer Points { vec4 points[]; } src;
QX_ROOT_CONSTANTS({ vec2 size; });

layout(location = 0) flat out float shade;

void main() {
  vec4 p = src.points[gl_VertexIndex];
  gl_Position = vec4(p.x * 2.0 / qx_root.size.x - 1.0, 1.0 - p.y * 2.0 / qx_root.size.y, p.z, 1.0);
  shade = p.w;
}
