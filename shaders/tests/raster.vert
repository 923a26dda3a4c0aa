// Triangles given in pixels (x right, y down) from a read-only buffer; under the layer's flipped
// viewport pixel (x, y) lands at framebuffer (x, y) exactly for power-of-two target sizes.
#version 450
#include "../qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer Points { vec2 points[]; } src;
QX_ROOT_CONSTANTS({ vec2 size; });

void main() {
  vec2 p = src.points[gl_VertexIndex];
  gl_Position = vec4(p.x * 2.0 / qx_root.size.x - 1.0, 1.0 - p.y * 2.0 / qx_root.size.y, 0.5, 1.0);
}
