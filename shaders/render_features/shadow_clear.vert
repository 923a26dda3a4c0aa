// Clears one tile of a shadow atlas: a triangle covering the viewport (the tile) at depth 0, the
// far end under reversed depth, drawn with the depth test always passing. Vertex v lies at
// x = 2 ((2 v) & 2) - 1, y = 1 - 2 (v & 2): (-1, 1), (3, 1), (-1, -3). No inputs and no pixel
// stage: the atlas keeps depth only.
#version 450

void main() {
  uint v = uint(gl_VertexIndex);
  gl_Position = vec4(float((2u * v) & 2u) * 2.0 - 1.0, 1.0 - 2.0 * float(v & 2u), 0.0, 1.0);
}
